#include "Uuid/Uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

bool IsLowerUuidText(const char* t) {
  if (strlen(t) != 36) return false;
  for (int i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!isxdigit((unsigned char)t[i]) || isupper((unsigned char)t[i])) {
      return false;
    }
  }
  return true;
}

std::string PythonLines(const std::string& script) {
  std::string out;
  EXPECT_EQ(0, tuvotest::RunPython(script, &out));
  return out;
}

TEST(Uuid, Version5MatchesPythonUuid5) {
  struct Case {
    const char* nameSpace;
    std::string name;
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"},  // the DNS namespace
      {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://example.com/a?b=c"},
      {"a3d1e733-06cb-4741-8570-15393e262402", "02:54:56:4f:00:01"},
      {"00000000-0000-0000-0000-000000000000", "x"},
      {"a3d1e733-06cb-4741-8570-15393e262402", ""},
      {"a3d1e733-06cb-4741-8570-15393e262402", std::string("bin\0\xff", 5)},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", std::string(300, 'n')},
  };
  std::string script = "import uuid, hashlib\n";
  for (const Case& c : cases) {
    std::string hex;
    for (unsigned char ch : c.name) {
      char b[3];
      snprintf(b, sizeof b, "%02x", ch);
      hex += b;
    }
    bool ascii = true;
    for (unsigned char ch : c.name) ascii = ascii && ch >= 0x20 && ch < 0x7f;
    std::string ns = std::string("uuid.UUID('") + c.nameSpace + "')";
    std::string name = "bytes.fromhex('" + hex + "')";
    if (ascii)
      script += "print(uuid.uuid5(" + ns + ", " + name + ".decode()))\n";
    else  // uuid5 of this Python takes text only: the same steps by hand
      script += "print(uuid.UUID(bytes=hashlib.sha1(" + ns + ".bytes + " + name + ").digest()[:16], version=5))\n";
  }
  // Plain text names also go through uuid.uuid5 itself.
  script += "print(uuid.uuid5(uuid.NAMESPACE_DNS, 'python.org'))\n";
  std::istringstream lines(PythonLines(script));
  for (const Case& c : cases) {
    std::string want;
    ASSERT_TRUE(lines >> want);
    uuid ns, u;
    ASSERT_EQ(0, uuid_Parse(&ns, c.nameSpace));
    ASSERT_EQ(0, uuid_GenerateV5(&u, ns.data, c.name.data(), (int)c.name.size()));
    EXPECT_EQ(want, std::string(u.text)) << c.name;
    EXPECT_EQ(0x50, u.data[6] & 0xF0);
    EXPECT_EQ(0x80, u.data[8] & 0xC0);
  }
  std::string direct;
  ASSERT_TRUE(lines >> direct);
  uuid ns, u;
  uuid_Parse(&ns, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  uuid_GenerateV5(&u, ns.data, "python.org", 10);
  EXPECT_EQ(direct, std::string(u.text));
  EXPECT_EQ("886313e1-3b8a-5372-9b90-0c9aee199e5d", direct);

  EXPECT_EQ(-1, uuid_GenerateV5(nullptr, ns.data, "a", 1));
  EXPECT_EQ(-1, uuid_GenerateV5(&u, nullptr, "a", 1));
  EXPECT_EQ(-1, uuid_GenerateV5(&u, ns.data, "a", -1));
  EXPECT_EQ(-1, uuid_GenerateV5(&u, ns.data, nullptr, 3));
  EXPECT_EQ(0, uuid_GenerateV5(&u, ns.data, nullptr, 0));
}

TEST(Uuid, RandomVersion4) {
  uuid a, b;
  uuid_Generate(&a);
  uuid_Generate(&b);
  for (const uuid* u : {&a, &b}) {
    EXPECT_TRUE(IsLowerUuidText(u->text)) << u->text;
    EXPECT_EQ(0x40, u->data[6] & 0xF0);
    EXPECT_EQ(0x80, u->data[8] & 0xC0);
    EXPECT_EQ(1, uuid_Validate(u->text));
  }
  EXPECT_NE(0, uuid_Compare(&a, &b));
}

TEST(Uuid, HashOfTextIsItsMd5Unchanged) {
  const char* texts[] = {"", "metrics-device", "cdb-a3d1e733-06cb-4741-8570-15393e262402-temp"};
  std::string script = "import hashlib\n";
  for (const char* t : texts) script += std::string("print('='+hashlib.md5(b'") + t + "').hexdigest())\n";
  std::istringstream lines(PythonLines(script));
  for (const char* t : texts) {
    std::string want;
    ASSERT_TRUE(lines >> want);
    uuid u, again;
    uuid_GenerateHash(&u, t);
    uuid_GenerateHash(&again, t);
    char ex[33];
    uuid_ToStringEx(u.data, ex);
    EXPECT_EQ(want.substr(1), std::string(ex)) << t;
    EXPECT_EQ(0, uuid_Compare(&u, &again));
    EXPECT_TRUE(IsLowerUuidText(u.text));
  }
}

TEST(Uuid, Parse) {
  struct Case {
    const char* text;
    int parseL;
    const char* back;  // text after a successful parse
  } cases[] = {
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7e5", 36, "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5"},
      {"A3227D12-EA9C-7D54-E05C-83BCC24DD7E5", 36, "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5"},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7e5trailing", 36, "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5"},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7e", -1, nullptr},
      {"a3227d12xea9cx7d54xe05cx83bcc24dd7e5", -2, nullptr},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7zz", -3, nullptr},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7+5", -3, nullptr},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7 5", -3, nullptr},
      {"", -1, nullptr},
  };
  for (const Case& c : cases) {
    uuid u;
    uuid_Parse(&u, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(c.parseL, uuid_ParseL(&u, c.text)) << c.text;
    if (c.back) {
      EXPECT_STREQ(c.back, u.text);
    } else {
      // A refused text leaves the uuid as it was, bytes and text alike.
      EXPECT_STREQ("11111111-2222-3333-4444-555555555555", u.text) << c.text;
      char t[37];
      uuid_ToString(u.data, t);
      EXPECT_STREQ(u.text, t);
    }
    uuid v;
    EXPECT_EQ(c.parseL == 36 ? 0 : 1, uuid_Parse(&v, c.text)) << c.text;
    EXPECT_EQ(c.parseL == 36 ? 1 : 0, uuid_tryParse(&v, c.text)) << c.text;
  }
}

TEST(Uuid, Validate) {
  struct Case {
    const char* text;
    int valid;
  } cases[] = {
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7e5", 1}, {"A3227D12-EA9C-7D54-E05C-83BCC24DD7E5", 1},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7eg", 0}, {"a3227d12-ea9c-7d54-e05c-83bcc24dd7e", 0},
      {"a3227d12-ea9c-7d54-e05c-83bcc24dd7e55", 0}, {"a3227d12ea9c-7d54-e05c-83bcc24dd7e5-", 0},
      {"a3227d12-ea9c-7d54-e05c 83bcc24dd7e5", 0},  {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.valid, uuid_Validate(c.text)) << c.text;
  EXPECT_EQ(0, uuid_Validate(nullptr));
}

TEST(Uuid, BytesAndTextStayTogether) {
  uuid u;
  uuid_Clear(&u);
  EXPECT_STREQ("00000000-0000-0000-0000-000000000000", u.text);
  EXPECT_EQ(1, uuid_IsEmpty(&u));
  EXPECT_EQ(0, uuid_ValidateData(u.data, 16));
  const uint8_t raw[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  uuid_Set(&u, raw);
  EXPECT_STREQ("00112233-4455-6677-8899-aabbccddeeff", u.text);
  EXPECT_EQ(0, uuid_IsEmpty(&u));
  EXPECT_EQ(1, uuid_ValidateData(u.data, 16));
  EXPECT_EQ(0, uuid_ValidateData(u.data, 15));
  EXPECT_EQ(u.data, uuid_GetData(&u));
  char ex[33];
  uuid_ToStringEx(u.data, ex);
  EXPECT_STREQ("00112233445566778899aabbccddeeff", ex);

  const uint8_t head[3] = {0xde, 0xad, 0xbe};
  uuid_SetData(&u, head, 3);
  EXPECT_STREQ("deadbe33-4455-6677-8899-aabbccddeeff", u.text);
  uint8_t many[20];
  memset(many, 0x01, sizeof many);
  uuid_SetData(&u, many, sizeof many);
  EXPECT_STREQ("01010101-0101-0101-0101-010101010101", u.text);

  uuid c;
  uuid_Copy(&c, &u);
  EXPECT_EQ(0, uuid_Compare(&c, &u));
  EXPECT_STREQ(u.text, c.text);
  uint8_t out[16];
  uuid_Export(out, &c);
  EXPECT_EQ(0, memcmp(out, u.data, 16));
  uuid_Set(&c, raw);
  EXPECT_EQ(-1, uuid_Compare(&c, &u));
  EXPECT_EQ(1, uuid_Compare(&u, &c));
  // The raw bytes open the record, so a uuid passes as its 16 bytes.
  EXPECT_EQ(0, memcmp(&c, raw, 16));
}

}  // namespace
