#include "memory/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "TestSupport.h"

namespace {

using tuvotest::FromHex;
using tuvotest::ToHex;

// Python's struct module packs every value; each line of its output is compared
// with what the writers produce and fed back to the readers.
TEST(memory, WritersAndReadersAgreeWithPythonStruct) {
  const int64_t ints[] = {0, 1, -1, 2, 127, -128, 255, 258, 32767, -32768, 65534, 65535, 0x123456, 0xAABBCCDD,
                          -2, 2147483647, (int64_t)-2147483647 - 1, 0x0102030405060708LL,
                          std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  const double reals[] = {0.0, 1.0, -1.0, 0.5, 3.14159265358979, -2.5e-10, 1e30, 65504.0, -0.0};
  std::string script =
      "import struct\n"
      "def p(f,v): print(struct.pack(f,v).hex())\n"
      "def u(bits,v): return v & ((1<<bits)-1)\n"
      "def s(bits,v):\n"
      "  v=u(bits,v)\n"
      "  return v-(1<<bits) if v>>(bits-1) else v\n";
  for (int64_t v : ints) {
    std::string x = std::to_string(v);
    script += "v=" + x +
              "\n"
              "p('>B',u(8,v)); p('>b',s(8,v)); p('>H',u(16,v)); p('<H',u(16,v)); p('>h',s(16,v)); p('<h',s(16,v))\n"
              "print(struct.pack('>I',u(32,v))[1:].hex()); print(struct.pack('<I',u(32,v))[:3].hex())\n"
              "p('>I',u(32,v)); p('<I',u(32,v)); p('>i',s(32,v)); p('<i',s(32,v))\n"
              "p('>Q',u(64,v)); p('<Q',u(64,v)); p('>q',s(64,v)); p('<q',s(64,v))\n";
  }
  for (double r : reals) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", r);
    script += std::string("r=float('") + buf + "')\np('>f',r); p('<f',r); p('>d',r)\n";
  }
  std::string out;
  ASSERT_EQ(0, tuvotest::RunPython(script, &out));
  std::istringstream lines(out);
  auto next = [&]() {
    std::string l;
    std::getline(lines, l);
    return l;
  };
  uint8_t b[8];
  for (int64_t v : ints) {
    SCOPED_TRACE(v);
    uint64_t uv = (uint64_t)v;
    uint8_t u8 = (uint8_t)uv, pu8;
    int8_t s8 = (int8_t)u8, ps8;
    uint16_t u16 = (uint16_t)uv, pu16;
    int16_t s16 = (int16_t)u16, ps16;
    uint32_t u32 = (uint32_t)uv, pu32;
    int32_t s32 = (int32_t)u32, ps32;
    uint64_t pu64;
    int64_t ps64;

    std::string l = next();
    EXPECT_EQ(1, Memory_UInt8ToBuffer(&u8, b));
    EXPECT_EQ(l, ToHex(b, 1));
    EXPECT_EQ(1, Memory_ParseUInt8(FromHex(l).data(), &pu8));
    EXPECT_EQ(u8, pu8);
    l = next();
    EXPECT_EQ(1, Memory_Int8ToBuffer(&s8, b));
    EXPECT_EQ(l, ToHex(b, 1));
    EXPECT_EQ(1, Memory_ParseInt8(FromHex(l).data(), &ps8));
    EXPECT_EQ(s8, ps8);

    l = next();
    EXPECT_EQ(2, Memory_UInt16ToBuffer(&u16, b));
    EXPECT_EQ(l, ToHex(b, 2));
    EXPECT_EQ(2, Memory_ParseUInt16(FromHex(l).data(), &pu16));
    EXPECT_EQ(u16, pu16);
    l = next();
    EXPECT_EQ(2, Memory_UInt16ToBufferLE(&u16, b));
    EXPECT_EQ(l, ToHex(b, 2));
    EXPECT_EQ(2, Memory_ParseUInt16LE(FromHex(l).data(), &pu16));
    EXPECT_EQ(u16, pu16);
    l = next();
    EXPECT_EQ(2, Memory_Int16ToBuffer(&s16, b));
    EXPECT_EQ(l, ToHex(b, 2));
    EXPECT_EQ(2, Memory_ParseInt16(FromHex(l).data(), &ps16));
    EXPECT_EQ(s16, ps16);
    l = next();
    EXPECT_EQ(2, Memory_Int16ToBufferLE(&s16, b));
    EXPECT_EQ(l, ToHex(b, 2));
    EXPECT_EQ(2, Memory_ParseInt16LE(FromHex(l).data(), &ps16));
    EXPECT_EQ(s16, ps16);

    memset(b, 0xee, sizeof b);
    l = next();
    EXPECT_EQ(3, Memory_UInt24ToBuffer(&u32, b));
    EXPECT_EQ(l, ToHex(b, 3));
    EXPECT_EQ(0xee, b[3]);
    l = next();
    EXPECT_EQ(3, Memory_UInt24ToBufferLE(&u32, b));
    EXPECT_EQ(l, ToHex(b, 3));
    EXPECT_EQ(0xee, b[3]);

    l = next();
    EXPECT_EQ(4, Memory_UInt32ToBuffer(&u32, b));
    EXPECT_EQ(l, ToHex(b, 4));
    EXPECT_EQ(4, Memory_ParseUInt32(FromHex(l).data(), &pu32));
    EXPECT_EQ(u32, pu32);
    l = next();
    EXPECT_EQ(4, Memory_UInt32ToBufferLE(&u32, b));
    EXPECT_EQ(l, ToHex(b, 4));
    EXPECT_EQ(4, Memory_ParseUInt32LE(FromHex(l).data(), &pu32));
    EXPECT_EQ(u32, pu32);
    l = next();
    EXPECT_EQ(4, Memory_Int32ToBuffer(&s32, b));
    EXPECT_EQ(l, ToHex(b, 4));
    EXPECT_EQ(4, Memory_ParseInt32(FromHex(l).data(), &ps32));
    EXPECT_EQ(s32, ps32);
    l = next();
    EXPECT_EQ(4, Memory_Int32ToBufferLE(&s32, b));
    EXPECT_EQ(l, ToHex(b, 4));
    EXPECT_EQ(4, Memory_ParseInt32LE(FromHex(l).data(), &ps32));
    EXPECT_EQ(s32, ps32);

    l = next();
    EXPECT_EQ(8, Memory_UInt64ToBuffer(&uv, b));
    EXPECT_EQ(l, ToHex(b, 8));
    EXPECT_EQ(8, Memory_ParseUInt64(FromHex(l).data(), &pu64));
    EXPECT_EQ(uv, pu64);
    l = next();
    EXPECT_EQ(8, Memory_UInt64ToBufferLE(&uv, b));
    EXPECT_EQ(l, ToHex(b, 8));
    EXPECT_EQ(8, Memory_ParseUInt64LE(FromHex(l).data(), &pu64));
    EXPECT_EQ(uv, pu64);
    l = next();
    EXPECT_EQ(8, Memory_Int64ToBuffer(&v, b));
    EXPECT_EQ(l, ToHex(b, 8));
    EXPECT_EQ(8, Memory_ParseInt64(FromHex(l).data(), &ps64));
    EXPECT_EQ(v, ps64);
    l = next();
    EXPECT_EQ(8, Memory_Int64ToBufferLE(&v, b));
    EXPECT_EQ(l, ToHex(b, 8));
    EXPECT_EQ(8, Memory_ParseInt64LE(FromHex(l).data(), &ps64));
    EXPECT_EQ(v, ps64);
  }
  for (double r : reals) {
    SCOPED_TRACE(r);
    float f = (float)r, pf;
    double pd;
    std::string l = next();
    EXPECT_EQ(4, Memory_Float32ToBuffer(&f, b));
    EXPECT_EQ(l, ToHex(b, 4));
    EXPECT_EQ(4, Memory_ParseFloat32(FromHex(l).data(), &pf));
    EXPECT_EQ(0, memcmp(&f, &pf, 4));
    l = next();
    EXPECT_EQ(4, Memory_ParseRealFloat32LE(FromHex(l).data(), &pf));
    EXPECT_EQ(0, memcmp(&f, &pf, 4));
    l = next();
    EXPECT_EQ(8, Memory_Double64ToBuffer(&r, b));
    EXPECT_EQ(l, ToHex(b, 8));
    EXPECT_EQ(8, Memory_ParseDouble64(FromHex(l).data(), &pd));
    EXPECT_EQ(0, memcmp(&r, &pd, 8));
  }
}

TEST(memory, HandPackedImages) {
  uint8_t b[8];
  uint32_t v258 = 258;
  EXPECT_EQ(4, Memory_UInt32ToBuffer(&v258, b));
  EXPECT_EQ("00000102", ToHex(b, 4));
  EXPECT_EQ(4, Memory_UInt32ToBufferLE(&v258, b));
  EXPECT_EQ("02010000", ToHex(b, 4));
  const uint8_t fffe[] = {0xFF, 0xFE};
  int16_t s;
  uint16_t u;
  Memory_ParseInt16(fffe, &s);
  Memory_ParseUInt16(fffe, &u);
  EXPECT_EQ(-2, s);
  EXPECT_EQ(65534, u);
  uint32_t aabbccdd = 0xAABBCCDD;
  EXPECT_EQ(3, Memory_UInt24ToBuffer(&aabbccdd, b));
  EXPECT_EQ("bbccdd", ToHex(b, 3));
  uint64_t seq = 0x0102030405060708ull;
  Memory_UInt64ToBuffer(&seq, b);
  EXPECT_EQ("0102030405060708", ToHex(b, 8));
  Memory_UInt64ToBufferLE(&seq, b);
  EXPECT_EQ("0807060504030201", ToHex(b, 8));
  float one = 1.0f, got = 0;
  Memory_Float32ToBuffer(&one, b);
  EXPECT_EQ("3f800000", ToHex(b, 4));
  const uint8_t le1[] = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(4, Memory_ParseRealFloat32LE(le1, &got));
  EXPECT_EQ(1.0f, got);
  float nan = std::numeric_limits<float>::quiet_NaN();
  Memory_Float32ToBuffer(&nan, b);
  Memory_ParseFloat32(b, &got);
  EXPECT_TRUE(std::isnan(got));
}

TEST(memory, Blocks) {
  uint8_t a[16];
  EXPECT_EQ(16u, Memory_Set(a, 0x7a, sizeof a));
  EXPECT_EQ(0x7a, a[15]);
  EXPECT_EQ(8u, Memory_SetZero(a, 8));
  EXPECT_EQ(0, a[7]);
  EXPECT_EQ(0x7a, a[8]);
  EXPECT_EQ(8, Memory_Find(a, 0x7a, 16));
  EXPECT_EQ(-1, Memory_Find(a, 0x55, 16));
  EXPECT_EQ(-1, Memory_Find(a, 0, 0));
  const uint8_t src[] = {1, 2, 3, 4};
  EXPECT_EQ(4u, Memory_Copy(a, src, 4));
  EXPECT_EQ(0, memcmp(a, src, 4));
  uint8_t d[8] = {0};
  Memory_CopyS(d, 3, src, 1, 3);
  const uint8_t wantD[] = {0, 0, 0, 2, 3, 4, 0, 0};
  EXPECT_EQ(0, memcmp(d, wantD, 8));
  // Forward byte-by-byte copy inside one block repeats the leading bytes.
  uint8_t rep[6] = {9, 8, 0, 0, 0, 0};
  Memory_CopyS(rep, 2, rep, 0, 4);
  const uint8_t wantRep[] = {9, 8, 9, 8, 9, 8};
  EXPECT_EQ(0, memcmp(rep, wantRep, 6));
}

}  // namespace
