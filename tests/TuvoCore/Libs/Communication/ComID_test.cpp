#include "Communication/ComID.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Uuid/Uuid.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};

// The controller's own identity: device-type prefix, index and the MAC.
ComID ControllerId(uint16_t index) {
  ComID id;
  ComID_Clear(&id);
  const uint8_t prefix[4] = {0xa3, 0xd1, 0xe7, 0x33};
  memcpy(id.typePrefix, prefix, 4);
  id.index = index;
  memcpy(id.address, kMac, 6);
  return id;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(ComID, RecordAndTextForms) {
  EXPECT_EQ(sizeof(ComID), 24u);
  ComID id = ControllerId(0);
  EXPECT_STREQ(ComID_ToString(&id), "a3d1e733-0000-0000-0000-0254564f0001");
  EXPECT_STREQ(ComID_ToShortString(&id), "a3d1e733-0254564f0001");
  EXPECT_EQ(ComID_ToString(&id), g_ComID_StringBuffer);
  ComID i258 = ControllerId(258);
  EXPECT_STREQ(ComID_ToString(&i258), "a3d1e733-0102-0000-0000-0254564f0001");

  ComID full = ControllerId(0xBEEF);
  full.kind = 9;
  full.valueType = 17;
  full.flag1 = 1;
  full.reserved = 0x77;  // not packed
  uint8_t packed[16];
  ComID_Pack(&full, packed);
  std::string text = ComID_ToString(&full);
  EXPECT_EQ(text, "a3d1e733-beef-0911-0002-0254564f0001");

  // Python's uuid module shows the same 16 bytes the same way.
  std::string hex;
  for (uint8_t b : packed) {
    char h[3];
    snprintf(h, sizeof(h), "%02x", b);
    hex += h;
  }
  std::string out;
  ASSERT_EQ(tuvotest::RunCommand("/usr/bin/python3 -c \"import uuid; print(uuid.UUID(bytes=bytes.fromhex('" + hex +
                                     "')))\"",
                                 &out),
            0);
  EXPECT_EQ(out, text + "\n");

  uuid u;
  ComID_ToUUID(&full, &u);
  EXPECT_EQ(std::string(u.text), text);
  EXPECT_EQ(memcmp(u.data, packed, 16), 0);
}

TEST(ComID, ParseBackAndRefuseMalformedText) {
  ComID id = ControllerId(258);
  std::string text = ComID_ToString(&id);
  ComID back;
  ComID_Clear(&back);
  ASSERT_EQ(ComID_Parse(text.c_str(), &back), 1);
  EXPECT_EQ(ComID_Compare(&back, &id), 1);
  ComID upper;
  EXPECT_EQ(ComID_Parse("A3D1E733-0102-0000-0000-0254564F0001", &upper), 1);
  EXPECT_EQ(ComID_Compare(&upper, &id), 1);
  const char* bad[] = {
      "a3d1e733-0102-0000-0000-0254564f00011",  // one more character
      "a3d1e733-0102-0000-0000-0254564f000",    // one fewer
      "a3d1e7330-102-0000-0000-0254564f0001",   // dash moved
      "a3d1e733-0102-0000-0000-0254564f00g1",   // not hex
      "a3d1e733-0102-0000-0000- 254564f0001",   // blank in a pair
      "a3d1e733-0102-0a00-0000-0254564f0001",   // kind 10 is refused after the text parses
      "",
  };
  for (const char* t : bad) EXPECT_EQ(ComID_Parse(t, &back), 0) << t;
  EXPECT_EQ(ComID_Parse(nullptr, &back), 0);
}

TEST(ComID, UnpackChecks) {
  struct Case {
    const char* hex;
    int accepted;
    const char* what;
  } cases[] = {
      {"a3d1e73300000a000000025456400001", 0, "kind 10"},
      {"a3d1e733000000030000025456400001", 0, "kind 0 with value type 3"},
      {"a3d1e733000001030000025456400001", 1, "kind 1 with value type 3"},
      {"a3d1e733000009110000025456400001", 1, "kind 9 with value type 17"},
      {"a3d1e733000001120000025456400001", 0, "value type 18"},
      {"a3d1e733000001000100025456400001", 0, "byte 8 not zero"},
      {"a3d1e733000001000008025456400001", 0, "flag byte 08"},
      {"a3d1e733000001000007025456400001", 1, "flag byte 07"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in = Bytes(c.hex);
    ComID id;
    ComID_Clear(&id);
    EXPECT_EQ(ComID_Unpack(in.data(), &id), c.accepted) << c.what;
    if (c.accepted) {
      uint8_t again[16];
      ComID_Pack(&id, again);
      EXPECT_EQ(memcmp(again, in.data(), 16), 0) << c.what;
    }
  }
  ComID id;
  std::vector<uint8_t> flags = Bytes("a3d1e733000001000007025456400001");
  ASSERT_EQ(ComID_Unpack(flags.data(), &id), 1);
  EXPECT_EQ(id.flag0 + id.flag1 + id.flag2, 3);
  EXPECT_EQ(id.kind, 1u);
}

TEST(ComID, ComValueCompareAndCopy) {
  ComID id = ControllerId(7);
  id.kind = 2;
  ComValue v;
  EXPECT_EQ(ComID_ToComValue(&id, &v), 42);
  EXPECT_EQ(v.type, ComValue_Type_UUID);
  std::string expectedText = std::string("UUID(") + ComID_ToString(&id) + ")";
  EXPECT_EQ(std::string(ComValue_ToString(&v)), expectedText);

  ComID back;
  ComID_Clear(&back);
  EXPECT_EQ(ComID_FromComValue(&back, &v), 0);
  EXPECT_EQ(ComID_Compare(&back, &id), 1);
  ComValue s;
  ComValue_SetString(&s, "x", 0);
  EXPECT_EQ(ComID_FromComValue(&back, &s), -2);
  EXPECT_EQ(ComID_FromComValue(nullptr, &v), -1);
  EXPECT_EQ(ComID_FromComValue(&back, nullptr), -1);
  v.payload.uuid[6] = 10;  // kind 10
  EXPECT_EQ(ComID_FromComValue(&back, &v), -3);

  EXPECT_EQ(ComID_Compare(&id, &id), 1);
  ComID other = id;
  other.reserved = 5;
  EXPECT_EQ(ComID_Compare(&id, &other), 1) << "reserved is not part of the packed form";
  other.address[5] ^= 1;
  EXPECT_EQ(ComID_Compare(&id, &other), 0);

  ComID dst;
  ComID_Clear(&dst);
  ComID_Copy(&id, &dst);  // source first
  EXPECT_EQ(ComID_Compare(&dst, &id), 1);
  ComID_Clear(&dst);
  ComID_Set(&dst, &other);  // destination first
  EXPECT_EQ(ComID_Compare(&dst, &other), 1);
  ComID_Set(&dst, nullptr);
  ComID_Copy(nullptr, &dst);
  EXPECT_EQ(ComID_Compare(&dst, &other), 1);
  ComID_Printf(&dst);
}

}  // namespace
