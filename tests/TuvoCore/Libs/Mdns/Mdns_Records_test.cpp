// DNS message builder and reader: exact bytes for hand-made messages, messages
// read back by Python's dnspython and messages built by it read here, and
// malformed input (truncation at every length, pointer loops, over-long names).
#include "Mdns/Mdns_Records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "CryptoTestSupport.h"
#include "TestSupport.h"

using tuvotest::Bytes;
using tuvotest::FromHex;
using tuvotest::ToHex;

namespace {

struct Built {
  std::unique_ptr<DNS_Builder> b{new DNS_Builder()};
  uint8_t out[1500];
};

std::string Python(const std::string& program, const Bytes& stdinBytes = Bytes()) {
  tuvotest::TempDir dir;
  tuvotest::WriteBytes(dir.file("in"), stdinBytes);
  tuvotest::WriteFile(dir.file("p.py"), program);
  std::string out;
  EXPECT_TRUE(tuvotest::Sh(std::string(TUVO_TEST_PYTHON) + " " + dir.file("p.py") + " < " + dir.file("in"), &out))
      << program;
  return out;
}

std::vector<DNS_Record> ReadAll(const uint8_t* m, uint32_t n, int* last) {
  DNS_Reader r;
  std::vector<DNS_Record> recs;
  *last = DNS_Query_Begin(&r, m, n);
  if (*last != 0) return recs;
  auto rec = std::make_unique<DNS_Record>();
  while ((*last = DNS_Reader_NextRecord(&r, rec.get())) == 1) recs.push_back(*rec);
  return recs;
}

}  // namespace

TEST(DNS_Builder, QueryHeaderAndCompressedNames) {
  Built m;
  ASSERT_EQ(0, DNS_Builder_BeginQuery(m.b.get(), m.out, sizeof(m.out), 0x1234));
  ASSERT_EQ(0, DNS_AppendQuestion(m.b.get(), "_shelly._tcp.local", DNS_TYPE_PTR, DNS_CLASS_IN, 0));
  ASSERT_EQ(0, DNS_AppendQuestion(m.b.get(), "_http._TCP.local", DNS_TYPE_PTR, DNS_CLASS_IN, 1));
  int n = DNS_Builder_Finish(m.b.get());
  // Second name: "_http" then a pointer to "_tcp.local" at offset 12 + 8 (case ignored).
  EXPECT_EQ(
      "123400000002000000000000"
      "075f7368656c6c79045f746370056c6f63616c00000c0001"
      "055f68747470c014000c8001",
      ToHex(m.out, (size_t)n));

  ASSERT_EQ(0, DNS_Builder_BeginResponse(m.b.get(), m.out, sizeof(m.out), 0));
  EXPECT_EQ(12, DNS_Builder_Finish(m.b.get()));
  EXPECT_EQ("000084000000000000000000", ToHex(m.out, 12));
  EXPECT_EQ(-1, DNS_Builder_BeginQuery(m.b.get(), m.out, 11, 0));
  EXPECT_EQ(-1, DNS_Builder_BeginQuery(m.b.get(), NULL, 100, 0));
}

TEST(DNS_Builder, NameErrorsAndOverflow) {
  Built m;
  ASSERT_EQ(0, DNS_Builder_BeginQuery(m.b.get(), m.out, sizeof(m.out), 0));
  std::string label64(64, 'a');
  EXPECT_EQ(-3, DNS_Builder_WriteName(m.b.get(), (label64 + ".local").c_str()));
  EXPECT_EQ(-4, DNS_Builder_WriteName(m.b.get(), "a..local"));
  EXPECT_EQ(-4, DNS_Builder_WriteName(m.b.get(), ".local"));
  // A refused record leaves nothing behind: the message is still just a header.
  EXPECT_EQ(-3, DNS_AppendPTR(m.b.get(), "x.local", (label64 + ".local").c_str(), 10, 0));
  EXPECT_EQ(12, DNS_Builder_Finish(m.b.get()));
  ASSERT_EQ(0, DNS_AppendPTR(m.b.get(), "x.local", "y.x.local", 10, 0));
  int n = DNS_Builder_Finish(m.b.get());
  // The target's suffix points back at the owner name.
  EXPECT_EQ("000000000000000100000000" "0178056c6f63616c00" "000c0001" "0000000a" "0004" "0179c00c",
            ToHex(m.out, (size_t)n));

  // A 12-byte buffer takes the header and nothing more; the builder stays failed.
  uint8_t small[12];
  ASSERT_EQ(0, DNS_Builder_BeginQuery(m.b.get(), small, sizeof(small), 7));
  EXPECT_EQ(-2, DNS_AppendQuestion(m.b.get(), "_shelly._tcp.local", DNS_TYPE_PTR, DNS_CLASS_IN, 0));
  EXPECT_EQ(-2, DNS_Builder_Finish(m.b.get()));
  EXPECT_EQ(-2, DNS_Builder_WriteName(m.b.get(), ""));
  uint8_t addr[4] = {1, 2, 3, 4};
  EXPECT_EQ(-2, DNS_AppendA(m.b.get(), "a", addr, 1, 0));

  // Texts over 255 characters and NSEC types over 255.
  ASSERT_EQ(0, DNS_Builder_BeginResponse(m.b.get(), m.out, sizeof(m.out), 0));
  std::string t256(256, 't');
  const char* texts[] = {"a=1", t256.c_str()};
  EXPECT_EQ(-5, DNS_AppendTXT(m.b.get(), "x.local", texts, 2, 10, 0));
  uint16_t types[] = {1, 256};
  EXPECT_EQ(-5, DNS_AppendNSEC(m.b.get(), "x.local", types, 2, 10, 0));
  EXPECT_EQ(12, DNS_Builder_Finish(m.b.get()));
}

TEST(DNS_Builder, ResponseReadByDnspython) {
  Built m;
  ASSERT_EQ(0, DNS_Builder_BeginResponse(m.b.get(), m.out, sizeof(m.out), 0));
  const char* inst = "shellyplug-s-AB12CD._shelly._tcp.local";
  const char* host = "shellyplug-s-AB12CD.local";
  uint8_t a4[4] = {192, 0, 2, 77};
  uint8_t a6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  const char* texts[] = {"gen=2", "app=PlugS", "ver=1.0.0"};
  uint16_t types[] = {DNS_TYPE_A, DNS_TYPE_AAAA};
  ASSERT_EQ(0, DNS_AppendPTR(m.b.get(), "_shelly._tcp.local", inst, 4500, 0));
  ASSERT_EQ(0, DNS_AppendSRV(m.b.get(), inst, 0, 0, 80, host, 120, 0));
  ASSERT_EQ(0, DNS_AppendTXT(m.b.get(), inst, texts, 3, 4500, 0));
  ASSERT_EQ(0, DNS_AppendTXT(m.b.get(), "empty.local", NULL, 0, 1, 1));
  ASSERT_EQ(0, DNS_AppendA(m.b.get(), host, a4, 120, 1));
  ASSERT_EQ(0, DNS_AppendAAAA(m.b.get(), host, a6, 120, 1));
  ASSERT_EQ(0, DNS_AppendNSEC(m.b.get(), host, types, 2, 120, 1));
  int n = DNS_Builder_Finish(m.b.get());
  ASSERT_GT(n, 0);
  std::string out = Python(
      // dnspython knows no cache-flush bit: note it per record, clear it, then parse.
      "import sys, struct, dns.message, dns.name, dns.rdatatype\n"
      "w = bytearray(sys.stdin.buffer.read())\n"
      "qd, an, ns, ar = struct.unpack('>4H', w[4:12])\n"
      "pos, flush = 12, []\n"
      "for i in range(an + ns + ar):\n"
      "    name, used = dns.name.from_wire(bytes(w), pos)\n"
      "    pos += used\n"
      "    cls = struct.unpack('>H', w[pos + 2:pos + 4])[0]\n"
      "    flush.append(cls >> 15)\n"
      "    w[pos + 2] &= 0x7f\n"
      "    pos += 10 + struct.unpack('>H', w[pos + 8:pos + 10])[0]\n"
      "assert pos == len(w)\n"
      "m = dns.message.from_wire(bytes(w))\n"
      "print(hex(m.flags), len(m.answer), len(m.additional))\n"
      "for s, f in zip(m.answer + m.additional, flush):\n"
      "    for r in s: print(s.name, s.ttl, f, dns.rdatatype.to_text(s.rdtype), r.to_text())\n",
      Bytes(m.out, m.out + n));
  EXPECT_EQ(
      "0x8400 3 4\n"
      "_shelly._tcp.local. 4500 0 PTR shellyplug-s-AB12CD._shelly._tcp.local.\n"
      "shellyplug-s-AB12CD._shelly._tcp.local. 120 1 SRV 0 0 80 shellyplug-s-AB12CD.local.\n"
      "shellyplug-s-AB12CD._shelly._tcp.local. 4500 1 TXT \"gen=2\" \"app=PlugS\" \"ver=1.0.0\"\n"
      "empty.local. 1 1 TXT \"\"\n"
      "shellyplug-s-AB12CD.local. 120 1 A 192.0.2.77\n"
      "shellyplug-s-AB12CD.local. 120 1 AAAA fe80::42\n"
      "shellyplug-s-AB12CD.local. 120 1 NSEC shellyplug-s-AB12CD.local. A AAAA\n",
      out);

  // Our reader gets the same back.
  int last = 0;
  std::vector<DNS_Record> recs = ReadAll(m.out, (uint32_t)n, &last);
  EXPECT_EQ(0, last);
  ASSERT_EQ(7u, recs.size());
  EXPECT_STREQ(inst, recs[0].target);
  EXPECT_EQ(0, recs[0].cacheFlush);
  EXPECT_EQ(80, recs[1].port);
  EXPECT_STREQ(host, recs[1].target);
  EXPECT_EQ(1, recs[1].cacheFlush);
  EXPECT_EQ(1, recs[1].rrclass);
  const char* v = NULL;
  uint32_t vlen = 0;
  ASSERT_EQ(0, DNS_TXT_Find(recs[2].txt, recs[2].txtLength, "APP", &v, &vlen));
  EXPECT_EQ("PlugS", std::string(v, vlen));
  EXPECT_EQ(1, recs[3].txtLength);
  EXPECT_EQ(0, memcmp(recs[4].address, a4, 4));
  EXPECT_EQ(0, memcmp(recs[5].address, a6, 16));
  EXPECT_EQ(DNS_TYPE_NSEC, recs[6].type);
}

TEST(DNS_Reader, ReadsDnspythonPackets) {
  // A response with a question, compressed names and an unknown record type.
  std::string hex = Python(
      "import dns.message, dns.rrset, dns.rdatatype, dns.flags\n"
      "q = dns.message.make_query('_http._tcp.local.', 'PTR')\n"
      "r = dns.message.make_response(q)\n"
      "r.id = 0xbeef\n"
      "r.answer.append(dns.rrset.from_text('_http._tcp.local.', 300, 'IN', 'PTR', 'Printer\\\\ Room._http._tcp.local.'))\n"
      "r.answer.append(dns.rrset.from_text('Printer\\\\ Room._http._tcp.local.', 120, 'IN', 'SRV', '0 5 631 prn.local.'))\n"
      "r.authority.append(dns.rrset.from_text('prn.local.', 60, 'IN', 'HINFO', 'x86 linux'))\n"
      "r.additional.append(dns.rrset.from_text('prn.local.', 120, 'IN', 'A', '192.0.2.9'))\n"
      "print(r.to_wire().hex())\n");
  Bytes m = FromHex(hex);
  ASSERT_GT(m.size(), 12u);
  DNS_Reader r;
  ASSERT_EQ(0, DNS_Query_Begin(&r, m.data(), (uint32_t)m.size()));
  EXPECT_EQ(0xbeef, r.id);
  DNS_Question q;
  ASSERT_EQ(1, DNS_Query_NextQuestion(&r, &q));
  EXPECT_STREQ("_http._tcp.local", q.name);
  EXPECT_EQ(DNS_TYPE_PTR, q.type);
  EXPECT_EQ(0, DNS_Query_NextQuestion(&r, &q));
  int last = 0;
  std::vector<DNS_Record> recs = ReadAll(m.data(), (uint32_t)m.size(), &last);
  EXPECT_EQ(0, last);
  ASSERT_EQ(4u, recs.size());
  EXPECT_STREQ("Printer Room._http._tcp.local", recs[0].target);
  EXPECT_EQ(300u, recs[0].ttl);
  EXPECT_STREQ("Printer Room._http._tcp.local", recs[1].name);
  EXPECT_EQ(631, recs[1].port);
  EXPECT_EQ(5, recs[1].weight);
  EXPECT_STREQ("prn.local", recs[1].target);
  EXPECT_EQ(13, recs[2].type);
  EXPECT_STREQ("prn.local", recs[3].name);
  EXPECT_EQ(9, recs[3].address[3]);
}

TEST(DNS_Reader, TruncationAtEveryLengthIsAnErrorNotACrash) {
  Built m;
  ASSERT_EQ(0, DNS_Builder_BeginResponse(m.b.get(), m.out, sizeof(m.out), 0));
  uint8_t a4[4] = {10, 0, 0, 1};
  const char* texts[] = {"k=v"};
  ASSERT_EQ(0, DNS_AppendQuestion(m.b.get(), "_x._tcp.local", DNS_TYPE_PTR, 1, 0));
  ASSERT_EQ(0, DNS_AppendPTR(m.b.get(), "_x._tcp.local", "i._x._tcp.local", 10, 0));
  ASSERT_EQ(0, DNS_AppendSRV(m.b.get(), "i._x._tcp.local", 1, 2, 3, "h.local", 10, 0));
  ASSERT_EQ(0, DNS_AppendTXT(m.b.get(), "i._x._tcp.local", texts, 1, 10, 0));
  ASSERT_EQ(0, DNS_AppendA(m.b.get(), "h.local", a4, 10, 1));
  int n = DNS_Builder_Finish(m.b.get());
  for (int len = 1; len < n; len++) {
    // A copy of exactly len bytes, so ASan sees any read past the end.
    std::vector<uint8_t> cut(m.out, m.out + len);
    int last = 0;
    std::vector<DNS_Record> recs = ReadAll(cut.data(), (uint32_t)len, &last);
    EXPECT_EQ(-4, last) << len;
    EXPECT_LT(recs.size(), 4u) << len;
  }
  int last = 0;
  EXPECT_EQ(4u, ReadAll(m.out, (uint32_t)n, &last).size());
  EXPECT_EQ(0, last);
}

TEST(DNS_Reader, MalformedNames) {
  char out[256];
  struct Case {
    const char* what;
    const char* hex;  // a name at offset 12 of a message with one question
    int result;
  } cases[] = {
      {"pointer to itself", "c00c", -4},
      {"two pointers to each other", "c00e c00c", -4},
      {"pointer past the end", "c0ff", -4},
      {"pointer cut in half", "c0", -4},
      {"label type 01", "41 61 00", -4},
      {"label type 10", "81 61 00", -4},
      {"label past the end", "05 616263", -4},
      {"no final zero", "03 616263", -4},
      {"plain name", "03 616263 056c6f63616c 00", 11},
      {"name then pointer", "01 78 c00c", -4},  // back to its own start: a loop
      {"forward pointer", "c00e 01 79 00", 2},
  };
  for (const Case& c : cases) {
    Bytes m = FromHex("000084000001000000000000");
    Bytes name = FromHex(c.hex);
    m.insert(m.end(), name.begin(), name.end());
    EXPECT_EQ(c.result, DNS_ParseName(m.data(), (uint32_t)m.size(), 12, out, sizeof(out))) << c.what;
    DNS_Reader r;
    DNS_Question q;
    ASSERT_EQ(0, DNS_Query_Begin(&r, m.data(), (uint32_t)m.size()));
    EXPECT_EQ(-4, DNS_Query_NextQuestion(&r, &q)) << c.what;  // no type and class follow
  }
  // 16 pointer jumps are followed, the 17th is refused.
  Bytes chain = FromHex("000000000000000000000000");
  for (int i = 0; i < 16; i++) {
    uint16_t next = (uint16_t)(12 + 2 * (i + 1));
    chain.push_back((uint8_t)(0xC0 | (next >> 8)));
    chain.push_back((uint8_t)next);
  }
  chain.push_back(0x01);
  chain.push_back('z');
  chain.push_back(0x00);
  // Starting at the second pointer: 15 jumps then the name.
  EXPECT_EQ(2, DNS_ParseName(chain.data(), (uint32_t)chain.size(), 14, out, sizeof(out)));
  EXPECT_STREQ("z", out);
  EXPECT_EQ(2, DNS_ParseName(chain.data(), (uint32_t)chain.size(), 12, out, sizeof(out)));
  chain[12 + 31] = 0x0C;  // the last pointer goes back to the first: a loop
  EXPECT_EQ(-4, DNS_ParseName(chain.data(), (uint32_t)chain.size(), 12, out, sizeof(out)));

  // Over-long names: five labels of 63 (319 characters) do not fit 255.
  Bytes longName = FromHex("000000000000000000000000");
  for (int i = 0; i < 5; i++) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  EXPECT_EQ(-4, DNS_ParseName(longName.data(), (uint32_t)longName.size(), 12, out, sizeof(out)));
  // ...nor a small output buffer.
  Bytes abc = FromHex("000000000000000000000000 03616263 00");
  char four[4], three[3];
  EXPECT_EQ(5, DNS_ParseName(abc.data(), (uint32_t)abc.size(), 12, four, sizeof(four)));
  EXPECT_EQ(-4, DNS_ParseName(abc.data(), (uint32_t)abc.size(), 12, three, sizeof(three)));
}

TEST(DNS_Reader, RecordDataChecks) {
  struct Case {
    const char* what;
    const char* record;  // owner "a" (01 61 00), type, class, ttl, length, data
    int result;
  } cases[] = {
      {"A with 3 bytes", "016100 0001 0001 00000001 0003 0a0000", -4},
      {"AAAA with 8 bytes", "016100 001c 0001 00000001 0008 0000000000000000", -4},
      {"SRV with 5 bytes", "016100 0021 0001 00000001 0005 0000000050", -4},
      {"data past the end", "016100 0010 0001 00000001 0009 0161", -4},
      {"PTR target past its data", "016100 000c 0001 00000001 0001 0162 00", -4},
      {"A with 6 bytes", "016100 0001 8001 00000001 0006 0a0000010000", 1},
      {"unknown type", "016100 00ff 0001 00000001 0002 abcd", 1},
  };
  for (const Case& c : cases) {
    Bytes m = FromHex("000084000000000100000000");
    Bytes rec = FromHex(c.record);
    m.insert(m.end(), rec.begin(), rec.end());
    DNS_Reader r;
    DNS_Record out;
    ASSERT_EQ(0, DNS_Query_Begin(&r, m.data(), (uint32_t)m.size()));
    EXPECT_EQ(c.result, DNS_Reader_NextRecord(&r, &out)) << c.what;
  }
  DNS_Reader r;
  EXPECT_EQ(-4, DNS_Query_Begin(&r, (const uint8_t*)"short", 5));
  EXPECT_EQ(-1, DNS_Query_Begin(&r, NULL, 12));
  EXPECT_EQ(-1, DNS_Reader_NextRecord(&r, NULL));
}

TEST(DNS_TXT, FindKeys) {
  Bytes txt = FromHex("07 4d41433d414243 04 62617265 00 05 6b3d3d3d3d");  // MAC=ABC, bare, "", k===
  const char* v = NULL;
  uint32_t len = 99;
  ASSERT_EQ(0, DNS_TXT_Find(txt.data(), (uint32_t)txt.size(), "mac", &v, &len));
  EXPECT_EQ("ABC", std::string(v, len));
  ASSERT_EQ(0, DNS_TXT_Find(txt.data(), (uint32_t)txt.size(), "BARE", &v, &len));
  EXPECT_EQ(0u, len);
  ASSERT_EQ(0, DNS_TXT_Find(txt.data(), (uint32_t)txt.size(), "k", &v, &len));
  EXPECT_EQ("===", std::string(v, len));
  EXPECT_EQ(-6, DNS_TXT_Find(txt.data(), (uint32_t)txt.size(), "ma", &v, &len));
  EXPECT_EQ(-6, DNS_TXT_Find(txt.data(), (uint32_t)txt.size(), "", &v, &len));
  // A length byte running past the data.
  Bytes over = FromHex("03 613d31 09 623d32");
  EXPECT_EQ(-6, DNS_TXT_Find(over.data(), (uint32_t)over.size(), "b", &v, &len));
  EXPECT_EQ(0, DNS_TXT_Find(over.data(), (uint32_t)over.size(), "a", &v, &len));
  EXPECT_EQ(-1, DNS_TXT_Find(NULL, 3, "a", &v, &len));
  EXPECT_EQ(-1, DNS_TXT_Find(over.data(), 3, NULL, &v, &len));
}
