#include "Buffer/Buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "TestSupport.h"
#include "WAllocator/WAllocator.h"

namespace {

using tuvotest::FromHex;
using tuvotest::ToHex;

std::string Written(const Buffer& b) { return ToHex(b.data, b.length); }
std::string Unread(const Buffer& b) { return ToHex(b.readPtr, b.unread); }

// The positions and counters agree with each other.
void ExpectConsistent(const Buffer& b) {
  EXPECT_LE(b.data, b.readPtr);
  EXPECT_LE(b.readPtr, b.writePtr);
  EXPECT_EQ(b.writePtr, b.data + b.length);
  EXPECT_LE(b.length, b.capacity);
  EXPECT_EQ(b.unread, (uint32_t)(b.writePtr - b.readPtr));
}

struct Owned {
  Buffer b;
  explicit Owned(uint32_t size, int grow = 1) { EXPECT_EQ(Buffer_Allocate(&b, size, grow), 0); }
  ~Owned() { Buffer_Free(&b); }
};

struct Wrapped {
  std::vector<uint8_t> mem;
  Buffer b;
  explicit Wrapped(size_t n, const std::string& hex = "") : mem(n, 0xEE) {
    EXPECT_EQ(Buffer_Set(&b, mem.data(), (uint32_t)n), 0);
    std::vector<uint8_t> init = FromHex(hex);
    if (!init.empty()) {
      EXPECT_EQ(Buffer_AddBuffer(&b, init.data(), (uint32_t)init.size()), 0);
    }
  }
};

// Every typed append, one case per line: a struct format character, the value
// as C++ sees it and as Python reads it.
struct TypedCase {
  char fmt;
  uint64_t u;
  int64_t i;
  double d;
  const char* py;
};

const TypedCase kTyped[] = {
    {'B', 0, 0, 0, "0"},
    {'B', 255, 0, 0, "255"},
    {'b', 0, -128, 0, "-128"},
    {'H', 258, 0, 0, "258"},
    {'H', 65535, 0, 0, "65535"},
    {'h', 0, -2, 0, "-2"},
    {'I', 0xdeadbeef, 0, 0, "0xdeadbeef"},
    {'i', 0, std::numeric_limits<int32_t>::min(), 0, "-2**31"},
    {'Q', std::numeric_limits<uint64_t>::max(), 0, 0, "2**64-1"},
    {'Q', 0x0102030405060708ULL, 0, 0, "0x0102030405060708"},
    {'q', 0, -2, 0, "-2"},
    {'q', 0, std::numeric_limits<int64_t>::min(), 0, "-2**63"},
    {'f', 0, 0, 1.0, "1.0"},
    {'f', 0, 0, -0.1, "-0.1"},
    {'f', 0, 0, 3.4e38, "3.4e38"},
    {'f', 0, 0, INFINITY, "float('inf')"},
    {'d', 0, 0, 1e-300, "1e-300"},
    {'d', 0, 0, -2.5, "-2.5"},
    {'d', 0, 0, 3.141592653589793, "3.141592653589793"},
    {'d', 0, 0, -INFINITY, "float('-inf')"},
};

int Add(Buffer* b, const TypedCase& c) {
  switch (c.fmt) {
    case 'B': return Buffer_AddUInt8(b, (uint8_t)c.u);
    case 'b': return Buffer_AddInt8(b, (int8_t)c.i);
    case 'H': return Buffer_AddUInt16(b, (uint16_t)c.u);
    case 'h': return Buffer_AddInt16(b, (int16_t)c.i);
    case 'I': return Buffer_AddUInt32(b, (uint32_t)c.u);
    case 'i': return Buffer_AddInt32(b, (int32_t)c.i);
    case 'Q': return Buffer_AddUInt64(b, c.u);
    case 'q': return Buffer_AddInt64(b, c.i);
    case 'f': return Buffer_AddFloat(b, (float)c.d);
    case 'd': return Buffer_AddDouble(b, c.d);
  }
  return -100;
}

int WriteAt(Buffer* b, uint32_t offset, const TypedCase& c) {
  switch (c.fmt) {
    case 'B': return Buffer_WriteUInt8(b, offset, (uint8_t)c.u);
    case 'b': return Buffer_WriteInt8(b, offset, (int8_t)c.i);
    case 'H': return Buffer_WriteUInt16(b, offset, (uint16_t)c.u);
    case 'h': return Buffer_WriteInt16(b, offset, (int16_t)c.i);
    case 'I': return Buffer_WriteUInt32(b, offset, (uint32_t)c.u);
    case 'i': return Buffer_WriteInt32(b, offset, (int32_t)c.i);
    case 'Q': return Buffer_WriteUInt64(b, offset, c.u);
    case 'q': return Buffer_WriteInt64(b, offset, c.i);
    case 'f': return Buffer_WriteFloat(b, offset, (float)c.d);
    case 'd': return Buffer_WriteDouble(b, offset, c.d);
  }
  return -100;
}

// Reads one field back and checks it equals the case's value.
void ExpectReadBack(Buffer* b, const TypedCase& c) {
  switch (c.fmt) {
    case 'B': { uint8_t v; ASSERT_EQ(Buffer_ReadUInt8(b, &v), 0); EXPECT_EQ(v, (uint8_t)c.u); break; }
    case 'b': { int8_t v; ASSERT_EQ(Buffer_ReadInt8(b, &v), 0); EXPECT_EQ(v, (int8_t)c.i); break; }
    case 'H': { uint16_t v; ASSERT_EQ(Buffer_ReadUInt16(b, &v), 0); EXPECT_EQ(v, (uint16_t)c.u); break; }
    case 'h': { int16_t v; ASSERT_EQ(Buffer_ReadInt16(b, &v), 0); EXPECT_EQ(v, (int16_t)c.i); break; }
    case 'I': { uint32_t v; ASSERT_EQ(Buffer_ReadUInt32(b, &v), 0); EXPECT_EQ(v, (uint32_t)c.u); break; }
    case 'i': { int32_t v; ASSERT_EQ(Buffer_ReadInt32(b, &v), 0); EXPECT_EQ(v, (int32_t)c.i); break; }
    case 'Q': { uint64_t v; ASSERT_EQ(Buffer_ReadUInt64(b, &v), 0); EXPECT_EQ(v, c.u); break; }
    case 'q': { int64_t v; ASSERT_EQ(Buffer_ReadInt64(b, &v), 0); EXPECT_EQ(v, c.i); break; }
    case 'f': { float v; ASSERT_EQ(Buffer_ReadFloat(b, &v), 0); EXPECT_EQ(v, (float)c.d); break; }
    case 'd': { double v; ASSERT_EQ(Buffer_ReadDouble(b, &v), 0); EXPECT_EQ(v, c.d); break; }
  }
}

// One hex line per case from Python's struct module, in the given byte order.
std::vector<std::string> PythonPack(char order) {
  std::string script = "import struct\ncases = [";
  for (const TypedCase& c : kTyped) script += std::string("('") + c.fmt + "', " + c.py + "),";
  script += "]\nfor f, v in cases:\n    print(struct.pack('";
  script += order;
  script += "' + f, v).hex())\n";
  std::string out;
  EXPECT_EQ(0, tuvotest::RunPython(script, &out));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\n') {
      lines.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

TEST(BufferTyped, AppendsAreBigEndianAsPythonStructPacks) {
  std::vector<std::string> expected = PythonPack('>');
  ASSERT_EQ(expected.size(), std::size(kTyped));
  Owned all(8, 1);
  for (size_t k = 0; k < std::size(kTyped); k++) {
    const TypedCase& c = kTyped[k];
    Owned one(0, 1);
    ASSERT_EQ(Add(&one.b, c), 0) << c.fmt << " " << c.py;
    EXPECT_EQ(Written(one.b), expected[k]) << c.fmt << " " << c.py;
    // In-place writes put the same bytes at the offset and move nothing.
    Wrapped w(12);
    EXPECT_EQ(WriteAt(&w.b, 3, c), (int)expected[k].size() / 2);
    EXPECT_EQ(ToHex(w.mem.data() + 3, expected[k].size() / 2), expected[k]);
    EXPECT_EQ(w.b.length, 0u);
    EXPECT_EQ(Add(&all.b, c), 0);
  }
  ExpectConsistent(all.b);
  for (const TypedCase& c : kTyped) ExpectReadBack(&all.b, c);
  EXPECT_EQ(all.b.unread, 0u);
}

TEST(BufferTyped, LittleEndianFlagChangesIntegerAndFloatReadsOnly) {
  std::vector<std::string> le = PythonPack('<');
  std::vector<std::string> be = PythonPack('>');
  ASSERT_EQ(le.size(), std::size(kTyped));
  for (size_t k = 0; k < std::size(kTyped); k++) {
    const TypedCase& c = kTyped[k];
    // Doubles are always read big-endian.
    std::vector<uint8_t> bytes = FromHex(c.fmt == 'd' ? be[k] : le[k]);
    Wrapped w(bytes.size());
    ASSERT_EQ(Buffer_AddBuffer(&w.b, bytes.data(), (uint32_t)bytes.size()), 0);
    w.b.littleEndian = 1;
    ExpectReadBack(&w.b, c);
  }
}

TEST(BufferTyped, BoolAndSingleBytes) {
  Owned o(0);
  EXPECT_EQ(Buffer_AddBool(&o.b, 1), 0);
  EXPECT_EQ(Buffer_AddBool(&o.b, 2), 0);
  EXPECT_EQ(Buffer_AddBool(&o.b, 0), 0);
  EXPECT_EQ(Buffer_AddChar(&o.b, 'A'), 0);
  EXPECT_EQ(Buffer_AddUChar(&o.b, 0xFE), 0);
  EXPECT_EQ(Written(o.b), "01000041fe");
  EXPECT_EQ(Buffer_WriteBool(&o.b, 2, 1), 1);
  uint8_t v = 9;
  ASSERT_EQ(Buffer_ReadBool(&o.b, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(Buffer_ReadBool(&o.b, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(Buffer_ReadBool(&o.b, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(Buffer_ReadBool(&o.b, &v), 0);
  EXPECT_EQ(v, 0) << "0x41 is not exactly 1";
}

TEST(BufferRead, PastTheEndFailsWithoutConsuming) {
  Wrapped w(8, "010203");
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int64_t i64;
  float f;
  double d;
  EXPECT_EQ(Buffer_ReadUInt32(&w.b, &u32), 1);
  EXPECT_EQ(Buffer_ReadUInt64(&w.b, &u64), 1);
  EXPECT_EQ(Buffer_ReadInt64(&w.b, &i64), 1);
  EXPECT_EQ(Buffer_ReadFloat(&w.b, &f), 1);
  EXPECT_EQ(Buffer_ReadDouble(&w.b, &d), 1);
  EXPECT_EQ(w.b.unread, 3u);
  ASSERT_EQ(Buffer_ReadUInt16(&w.b, &u16), 0);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(Buffer_ReadUInt16(&w.b, &u16), 1);
  EXPECT_EQ(Unread(w.b), "03");
  uint8_t dst[8] = {0};
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&w.b, dst, 8), 1u);
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&w.b, dst, 0), 0u);
  EXPECT_EQ(w.b.unread, 1u);
  EXPECT_EQ(Buffer_ReadBuffer(&w.b, dst, 8), 1u);
  EXPECT_EQ(dst[0], 3);
  EXPECT_EQ(Buffer_ReadBuffer(&w.b, dst, 8), 0u);
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&w.b, dst, 8), 0u);
  uint8_t u8;
  EXPECT_EQ(Buffer_ReadUInt8(&w.b, &u8), 1);
  ExpectConsistent(w.b);
}

TEST(BufferGrowth, StepsOfAtLeastTheExpandSize) {
  Owned full(64, 1);
  std::vector<uint8_t> bytes(300, 0x5A);
  ASSERT_EQ(Buffer_AddBuffer(&full.b, bytes.data(), 64), 0);
  EXPECT_EQ(full.b.capacity, 64u);
  ASSERT_EQ(Buffer_AddUInt8(&full.b, 1), 0);
  EXPECT_EQ(full.b.capacity, 128u);

  Owned empty(64, 1);
  ASSERT_EQ(Buffer_AddBuffer(&empty.b, bytes.data(), 200), 0);
  EXPECT_EQ(empty.b.capacity, 264u);
  EXPECT_EQ(empty.b.length, 200u);

  Owned wide(16, 1);
  Buffer_SetExandSize(&wide.b, 1000);
  ASSERT_EQ(Buffer_AddUInt32(&wide.b, 7), 0);
  ASSERT_EQ(Buffer_AddBuffer(&wide.b, bytes.data(), 13), 0);
  EXPECT_EQ(wide.b.capacity, 1016u);

  // Positions keep their offsets across a growth; the bytes come along.
  Owned keep(4, 1);
  ASSERT_EQ(Buffer_AddUInt32(&keep.b, 0x01020304), 0);
  uint8_t u8;
  ASSERT_EQ(Buffer_ReadUInt8(&keep.b, &u8), 0);
  ASSERT_EQ(Buffer_AddUInt16(&keep.b, 0x0506), 0);
  EXPECT_EQ(keep.b.capacity, 68u);
  EXPECT_EQ(Buffer_GetReadAddress(&keep.b), 1u);
  EXPECT_EQ(Unread(keep.b), "0203040506");
  ExpectConsistent(keep.b);

  EXPECT_EQ(Buffer_ExpandTo(&keep.b, 10), 0);
  EXPECT_EQ(keep.b.capacity, 68u);
  EXPECT_EQ(Buffer_ExpandTo(&keep.b, 200), 0);
  EXPECT_EQ(keep.b.capacity, 200u);
  EXPECT_EQ(Buffer_ValidateSize(&keep.b, 190, 20), 0);
  EXPECT_EQ(keep.b.capacity, 264u);
}

TEST(BufferGrowth, RefusalsWriteNothing) {
  Wrapped w(4);
  EXPECT_EQ(Buffer_AddUInt32(&w.b, 1), 0);
  EXPECT_EQ(Buffer_AddUInt32(&w.b, 2), -1);
  EXPECT_EQ(Buffer_AddUInt8(&w.b, 2), -1);
  EXPECT_EQ(w.b.length, 4u);
  EXPECT_EQ(Buffer_Expand(&w.b, 10), -2);
  EXPECT_EQ(Buffer_ValidateSize(&w.b, 2, 3), -1);
  EXPECT_EQ(Buffer_WriteUInt16(&w.b, 3, 1), -1);
  EXPECT_EQ(Buffer_WriteUInt16(&w.b, 2, 0xAABB), 2);
  EXPECT_EQ(Written(w.b), "0000aabb");

  Owned fixed(3, 0);
  const uint8_t abc[] = {1, 2, 3, 4};
  EXPECT_EQ(Buffer_AddBuffer(&fixed.b, abc, 4), -1);
  EXPECT_EQ(fixed.b.length, 0u);
  EXPECT_EQ(Buffer_AddBufferFill(&fixed.b, abc, 4), 3u);
  EXPECT_EQ(Written(fixed.b), "010203");
  EXPECT_EQ(Buffer_AddBufferFill(&fixed.b, abc, 4), 0u);
  EXPECT_EQ(Buffer_AddBuffer(&fixed.b, abc, 0), 0) << "nothing to append";

  // An exhausted heap: the old block and its bytes stay.
  Owned grow(2, 1);
  ASSERT_EQ(Buffer_AddUInt16(&grow.b, 0x1234), 0);
  uint8_t* before = grow.b.data;
  WAllocator_FailAfter(0);
  EXPECT_EQ(Buffer_AddBuffer(&grow.b, abc, 4), -2);
  EXPECT_EQ(Buffer_AddUInt8(&grow.b, 1), -1);
  EXPECT_EQ(Buffer_Addsprintf(&grow.b, "%d", 12345), -3);
  EXPECT_EQ(Buffer_PushDataForward(&grow.b, 2), -2);
  WAllocator_FailAfter(-1);
  EXPECT_EQ(grow.b.data, before);
  EXPECT_EQ(Written(grow.b), "1234");
  EXPECT_EQ(grow.b.capacity, 2u);

  Buffer none;
  WAllocator_FailAfter(0);
  EXPECT_EQ(Buffer_Allocate(&none, 16, 1), -1);
  WAllocator_FailAfter(-1);

  uint8_t mem[2];
  Buffer b;
  EXPECT_EQ(Buffer_Set(&b, nullptr, 4), -2);
  EXPECT_EQ(Buffer_Set(&b, mem, 2), 0);
  EXPECT_EQ(b.owned, 0);
  EXPECT_EQ(b.autoGrow, 0);
  EXPECT_EQ(b.expandSize, 0u);
}

TEST(BufferLifeCycle, FreeAndReset) {
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 10, 0), 0);
  EXPECT_EQ(b.expandSize, 64u);
  EXPECT_EQ(b.owned, 1);
  ASSERT_EQ(Buffer_AddUInt32(&b, 5), 0);
  Buffer_Reset(&b);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_EQ(b.capacity, 10u);
  Buffer_Free(&b);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(Buffer_AddUInt8(&b, 1), -1) << "a freed buffer has no memory";
  Buffer_Free(&b);  // twice is harmless

  // A wrapped array is never given to the allocator (ASan would report it).
  Wrapped w(4, "0102");
  Buffer_Free(&w.b);
  EXPECT_EQ(w.b.capacity, 0u);
  EXPECT_EQ(w.b.length, 0u);
  EXPECT_EQ(w.mem[0], 1);
}

TEST(BufferPositions, ReadAndWritePositions) {
  Wrapped w(8, "0a0b0c0d");
  EXPECT_EQ(Buffer_ForwardRead(&w.b, 5), 1);
  EXPECT_EQ(w.b.unread, 4u);
  EXPECT_EQ(Buffer_ForwardRead(&w.b, 2), 0);
  EXPECT_EQ(Buffer_GetReadAddress(&w.b), 2u);
  EXPECT_EQ(Buffer_ReverseRead(&w.b, 10), 0);
  EXPECT_EQ(w.b.readPtr, w.b.data) << "stops at the start";
  EXPECT_EQ(w.b.unread, 4u);

  EXPECT_EQ(Buffer_SetReadPtr(&w.b, w.b.data + 3), 0);
  EXPECT_EQ(Unread(w.b), "0d");
  EXPECT_EQ(Buffer_SetReadPtr(&w.b, w.b.data + 5), -2);
  EXPECT_EQ(Buffer_SetReadPtr(&w.b, w.b.data - 1), -1);
  EXPECT_EQ(Unread(w.b), "0d") << "position unchanged on refusal";
  EXPECT_EQ(Buffer_SetReadPtr(&w.b, w.b.data + 4), 0);
  EXPECT_EQ(w.b.unread, 0u);
  EXPECT_EQ(Buffer_SetReadAddress(&w.b, 1), 0);
  EXPECT_EQ(Unread(w.b), "0b0c0d");
  EXPECT_EQ(Buffer_SetReadAddress(&w.b, 99), 0);
  EXPECT_EQ(w.b.unread, 0u) << "held at the written bytes";
  Buffer_ResetRead(&w.b);
  EXPECT_EQ(w.b.unread, 4u);
  EXPECT_EQ(Buffer_GetWriteAddress(&w.b), 4u);

  // Filled directly behind writePtr, then counted.
  w.b.writePtr[0] = 0xee;
  EXPECT_EQ(Buffer_ForwardWrite(&w.b, 1), 0);
  EXPECT_EQ(Buffer_ForwardWrite(&w.b, 4), -1);
  EXPECT_EQ(Written(w.b), "0a0b0c0dee");
  EXPECT_EQ(Buffer_ReverseWrite(&w.b, 6), -1);
  ASSERT_EQ(Buffer_SetReadAddress(&w.b, 4), 0);
  EXPECT_EQ(Buffer_ReverseWrite(&w.b, 3), 0);
  EXPECT_EQ(w.b.length, 2u);
  EXPECT_EQ(w.b.unread, 0u);
  ExpectConsistent(w.b);
}

TEST(BufferPositions, PushDataForwardMakesRoomForAHeader) {
  Owned o(2, 1);
  const uint8_t ab[] = {0xAA, 0xBB};
  ASSERT_EQ(Buffer_AddBuffer(&o.b, ab, 2), 0);
  EXPECT_EQ(Buffer_PushDataForward(&o.b, 3), 0);
  EXPECT_EQ(Written(o.b), "000000aabb");
  EXPECT_EQ(Unread(o.b), "000000aabb");
  ExpectConsistent(o.b);

  Wrapped w(4, "aabb");
  EXPECT_EQ(Buffer_PushDataForward(&w.b, 3), -1);
  EXPECT_EQ(Written(w.b), "aabb");
  uint8_t u8;
  ASSERT_EQ(Buffer_ReadUInt8(&w.b, &u8), 0);
  EXPECT_EQ(Buffer_PushDataForward(&w.b, 2), 0);
  EXPECT_EQ(Written(w.b), "0000aabb");
  EXPECT_EQ(Buffer_GetReadAddress(&w.b), 1u) << "the read position stays";
  ExpectConsistent(w.b);
}

TEST(BufferText, StringsAndFormattedText) {
  Owned o(0, 1);
  EXPECT_EQ(Buffer_AddString(&o.b, "hi"), 0);
  EXPECT_EQ(Buffer_AddString_Debug(&o.b, "", "here"), 0);
  EXPECT_EQ(Buffer_AddBuffer_Debug(&o.b, "xyz", 3, "here"), 0);
  EXPECT_EQ(Written(o.b), "68690000" "78797a");
  const char* text = nullptr;
  ASSERT_EQ(Buffer_ReadString(&o.b, &text), 0);
  EXPECT_STREQ(text, "hi");
  ASSERT_EQ(Buffer_ReadString(&o.b, &text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(Buffer_ReadString(&o.b, &text), 1) << "three letters, no terminator";
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(o.b.unread, 0u);

  Wrapped w(16);
  ASSERT_EQ(Buffer_AddString(&w.b, "abcdef"), 0);
  char small[4];
  EXPECT_EQ(Buffer_ReadStringBuffer(&w.b, small, sizeof(small)), 1);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(Unread(w.b), "64656600");
  char big[16];
  EXPECT_EQ(Buffer_ReadStringBuffer(&w.b, big, sizeof(big)), 0);
  EXPECT_STREQ(big, "def");
  EXPECT_EQ(Buffer_ReadStringBuffer(&w.b, big, sizeof(big)), 1);
  EXPECT_STREQ(big, "");

  EXPECT_EQ(Buffer_WriteString(&w.b, 10, "QR"), 3);
  EXPECT_EQ(Buffer_WriteString(&w.b, 14, "QR"), -1);
  EXPECT_EQ(memcmp(w.mem.data() + 10, "QR", 3), 0);
}

TEST(BufferText, Addsprintf) {
  Wrapped exact(5);
  EXPECT_EQ(Buffer_Addsprintf(&exact.b, "%d", 12345), -2) << "the terminator does not fit";
  EXPECT_EQ(exact.b.length, 0u);
  Wrapped room(6);
  EXPECT_EQ(Buffer_Addsprintf(&room.b, "%d", 12345), 5);
  EXPECT_EQ(room.b.length, 5u);
  EXPECT_EQ(room.mem[5], 0) << "terminator written into the free room";

  Owned grow(4, 1);
  ASSERT_EQ(Buffer_AddUInt16(&grow.b, 0x4142), 0);
  std::string long_text(150, 'x');
  EXPECT_EQ(Buffer_Addsprintf(&grow.b, "%s=%d", long_text.c_str(), 7), 152);
  EXPECT_EQ(std::string((char*)grow.b.data, grow.b.length), "AB" + long_text + "=7");
  EXPECT_GE(grow.b.capacity, 4u + 153u);

  // A conversion the C locale cannot encode is a format error.
  const wchar_t bad[] = {(wchar_t)0x20AC, 0};
  EXPECT_EQ(Buffer_Addsprintf(&grow.b, "%ls", bad), -1);
}

TEST(BufferSearch, FindEndsWithAndHash) {
  Owned o(0, 1);
  const char* req = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  ASSERT_EQ(Buffer_AddBuffer(&o.b, req, (uint32_t)strlen(req)), 0);
  EXPECT_EQ(Buffer_FindString(&o.b, "nothere"), nullptr);
  EXPECT_EQ(Buffer_GetReadAddress(&o.b), 0u);
  uint8_t* hit = Buffer_FindString(&o.b, "\r\n\r\n");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit, o.b.data + strlen(req) - 4) << "found where the unread bytes end";
  EXPECT_EQ(o.b.readPtr, hit);
  EXPECT_EQ(Buffer_FindString(&o.b, "\r\n\r\n\r"), nullptr);
  EXPECT_EQ(Buffer_EndsWith(&o.b, "\r\n\r\n", 4), 1);
  EXPECT_EQ(Buffer_EndsWith(&o.b, "x\r\n", 3), 0);
  EXPECT_EQ(Buffer_EndsWith(&o.b, "", 0), 1);
  Wrapped two(4, "0d0a");
  EXPECT_EQ(Buffer_EndsWith(&two.b, "\r\n\r\n", 4), 0);

  Wrapped abc(3);
  ASSERT_EQ(Buffer_AddBuffer(&abc.b, "abc", 3), 0);
  uint8_t md5[16];
  Buffer_GetHash(&abc.b, md5);
  EXPECT_EQ(ToHex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
  Buffer_Print(&abc.b);
}

TEST(BufferFiles, WriteAndReadBack) {
  tuvotest::TempDir dir;
  Owned o(0, 1);
  std::string content;
  for (int i = 0; i < 1000; i++) content += (char)(i * 7);
  ASSERT_EQ(Buffer_AddBuffer(&o.b, content.data(), (uint32_t)content.size()), 0);
  std::string path = dir.file("blob.bin");
  EXPECT_EQ(Buffer_WriteToFile(&o.b, path.c_str()), 0);
  std::string onDisk;
  ASSERT_TRUE(tuvotest::ReadFile(path, &onDisk));
  EXPECT_EQ(onDisk, content);

  Owned in(0, 1);
  EXPECT_EQ(Buffer_ReadFromFile(&in.b, path.c_str()), 0);
  EXPECT_EQ(std::string((char*)in.b.data, in.b.length), content);

  Wrapped tooSmall(100);
  EXPECT_EQ(Buffer_ReadFromFile(&tooSmall.b, path.c_str()), -3);
  EXPECT_EQ(Buffer_ReadFromFile(&in.b, dir.file("missing").c_str()), -1);
  EXPECT_EQ(Buffer_WriteToFile(&o.b, dir.file("no/such/folder").c_str()), -1);
  if (tuvotest::FileExists("/dev/full")) {
    EXPECT_LT(Buffer_WriteToFile(&o.b, "/dev/full"), 0) << "a full disk is a failure, not a loop";
  }
}

// --- ComValue and ComID wire forms ---------------------------------------

ComValue V(const char* text) {
  ComValue v;
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

struct WireCase {
  ComValue value;
  const char* hex;
  const char* readBack;  // text form after reading the bytes back
};

TEST(BufferComValue, WireFormMatchesHandMadeBytes) {
  ComValue buf0, buf3, buf129, b2, s128;
  ComValue_SetBuffer(&buf0, nullptr, 0);
  ComValue_SetBuffer(&buf3, "\xaa\xbb\xcc", 3);
  std::vector<uint8_t> many(129, 0x11);
  ComValue_SetBuffer(&buf129, many.data(), 129);
  ComValue_SetBool(&b2, 0);
  b2.payload.b = 2;
  std::string t128(128, 'a');
  ComValue_SetString(&s128, t128.c_str(), 0);
  const std::string a127hex = [] {
    std::string s;
    for (int i = 0; i < 127; i++) s += "61";
    return s;
  }();
  const std::string c12 = "0c" + a127hex + "00";
  const std::string b129 = "0d81" + std::string(258, '1');
  const WireCase cases[] = {
      {V("STRING(hello)"), "0c68656c6c6f00", "STRING(hello)"},
      {V("STRING()"), "0c00", "STRING()"},
      {V("UI16(258)"), "020102", "UI16(258)"},
      {buf0, "0d00", "BUFFER()"},
      {buf3, "0d03aabbcc", "BUFFER(aabbcc)"},
      {V("IP(1.2.3.4)"), "11", "IP(0.0.0.0)"},
      {V("NONE()"), "00", "NONE()"},
      {V("UI8(7)"), "0107", "UI8(7)"},
      {V("I8(-1)"), "05ff", "I8(-1)"},
      {V("UI32(16909060)"), "0301020304", "UI32(16909060)"},
      {V("UI64(72623859790382856)"), "040102030405060708", "UI64(72623859790382856)"},
      {V("I16(-2)"), "06fffe", "I16(-2)"},
      {V("I32(-2)"), "07fffffffe", "I32(-2)"},
      {V("I64(-2)"), "08fffffffffffffffe", "I64(-2)"},
      {V("BOOL(true)"), "0901", "BOOL(True)"},
      {b2, "0900", "BOOL(False)"},
      {V("FLOAT(1.0)"), "0a3f800000", "FLOAT(1.00)"},
      {V("DOUBLE(1.0)"), "0b3ff0000000000000", "DOUBLE(1.0000)"},
      {V("UUID(00112233-4455-6677-8899-aabbccddeeff)"), "0e00112233445566778899aabbccddeeff",
       "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
      {V("E48ID(010203040506)"), "0f010203040506", "E48ID(010203040506)"},
      {V("MAC(a1a2a3a4a5a6)"), "10a1a2a3a4a5a6", "MAC(a1a2a3a4a5a6)"},
  };
  for (const WireCase& c : cases) {
    Owned o(0, 1);
    ASSERT_EQ(Buffer_AddComValue(&o.b, &c.value), 0) << c.hex;
    EXPECT_EQ(Written(o.b), c.hex);
    ComValue back;
    ASSERT_EQ(Buffer_ReadComValue(&o.b, &back), 0) << c.hex;
    EXPECT_STREQ(ComValue_ToString(&back), c.readBack);
    EXPECT_EQ(o.b.unread, 0u) << c.hex;
  }
  // 128 characters: the 128th is not sent.
  Owned o(0, 1);
  ASSERT_EQ(Buffer_AddComValue(&o.b, &s128), 0);
  EXPECT_EQ(Written(o.b), c12);
  ComValue back;
  ASSERT_EQ(Buffer_ReadComValue(&o.b, &back), 0);
  EXPECT_EQ(std::string(back.payload.text), std::string(127, 'a'));
  EXPECT_EQ(back.size, 128);
  // A 129-byte BUFFER travels whole.
  Owned p(0, 1);
  ASSERT_EQ(Buffer_AddComValue(&p.b, &buf129), 0);
  EXPECT_EQ(Written(p.b), b129);
  ASSERT_EQ(Buffer_ReadComValue(&p.b, &back), 0);
  EXPECT_EQ(ComValue_Compare(&back, &buf129), 0);
}

TEST(BufferComValue, NumberPayloadsAgreeWithPythonStruct) {
  struct Case {
    const char* value;
    const char* py;  // struct arguments
  } cases[] = {
      {"FLOAT(3.14)", "'>Bf', 10, 3.14"},
      {"FLOAT(-1e-3)", "'>Bf', 10, -1e-3"},
      {"DOUBLE(6.02214076e23)", "'>Bd', 11, 6.02214076e23"},
      {"DOUBLE(-0.1)", "'>Bd', 11, -0.1"},
      {"I64(-1234567890123)", "'>Bq', 8, -1234567890123"},
      {"UI32(3735928559)", "'>BI', 3, 3735928559"},
  };
  std::string script = "import struct\n";
  for (const auto& c : cases) script += std::string("print(struct.pack(") + c.py + ").hex())\n";
  std::string out;
  ASSERT_EQ(0, tuvotest::RunPython(script, &out));
  Owned o(0, 1);
  std::string expected;
  for (const auto& c : cases) {
    ComValue v = V(c.value);
    ASSERT_EQ(Buffer_AddComValue(&o.b, &v), 0);
  }
  for (char ch : out) {
    if (ch != '\n') expected += ch;
  }
  EXPECT_EQ(Written(o.b), expected);
}

TEST(BufferComValue, RefusedAppendWritesNothing) {
  Wrapped w(6);
  ComValue s = V("STRING(hello)");
  EXPECT_EQ(Buffer_AddComValue(&w.b, &s), -1) << "7 bytes into 6";
  EXPECT_EQ(w.b.length, 0u);
  ComValue u = V("UI32(1)");
  EXPECT_EQ(Buffer_AddComValue(&w.b, &u), 0);
  EXPECT_EQ(Buffer_AddComValue(&w.b, &u), -1);
  EXPECT_EQ(w.b.length, 5u);
  ComValue unknown;
  ComValue_Clear(&unknown);
  unknown.type = 18;
  Owned o(0, 1);
  EXPECT_LT(Buffer_AddComValue(&o.b, &unknown), 0);
  ComValue big;
  ComValue_SetBuffer(&big, nullptr, 0);
  big.size = 200;
  EXPECT_LT(Buffer_AddComValue(&o.b, &big), 0);
  EXPECT_EQ(o.b.length, 0u);
}

struct MalformedCase {
  const char* hex;
  int result;
  uint32_t unreadAfter;
  const char* what;
};

TEST(BufferComValue, MalformedWireInputGivesACode) {
  const std::string longText = "0c" + std::string(400, '7') /* 200 x 'w' */ + "00";
  const std::string buf129 = "0d81" + std::string(258, 'a');
  const std::string buf5 = "0d05" "6162";
  const MalformedCase cases[] = {
      {"", -2, 0, "nothing unread"},
      {"12", -3, 0, "type 18, byte consumed"},
      {"ff01", -3, 1, "type 255"},
      {"0201", 1, 1, "UI16 cut short: only the type byte is consumed"},
      {"0b00000000000000", 1, 7, "DOUBLE cut short"},
      {"0a3f80", 1, 2, "FLOAT cut short"},
      {"09", -1, 0, "BOOL without its byte"},
      {"0905", 0, 0, "any nonzero BOOL byte is true"},
      {"0c6162", -1, 0, "STRING without terminator"},
      {"0d", -1, 0, "BUFFER without length"},
      {"0dc8", 1, 0, "BUFFER length 200"},
      {"0d82", 1, 0, "BUFFER length 130"},
      {buf5.c_str(), -1, 2, "BUFFER shorter than its length"},
      {buf129.c_str(), 0, 0, "BUFFER of 129"},
      {"0e00112233445566778899aabbccddee", -1, 15, "UUID of 15"},
      {"0f0102030405", -1, 5, "E48ID of 5"},
      {"100102030405", -1, 5, "MAC of 5"},
      {longText.c_str(), 0, 72, "over-long STRING: 128 characters, one more taken as the end"},
  };
  for (const MalformedCase& c : cases) {
    std::vector<uint8_t> bytes = FromHex(c.hex);
    Wrapped w(bytes.size() + 1);
    if (!bytes.empty()) {
      ASSERT_EQ(Buffer_AddBuffer(&w.b, bytes.data(), (uint32_t)bytes.size()), 0);
    }
    ComValue v;
    ComValue_SetString(&v, "stale", 0);
    EXPECT_EQ(Buffer_ReadComValue(&w.b, &v), c.result) << c.what;
    EXPECT_EQ(w.b.unread, c.unreadAfter) << c.what;
    EXPECT_LE(v.size, COMVALUE_DATA_SIZE) << c.what;
    ExpectConsistent(w.b);
    if (bytes.size() > 1 && bytes[0] == ComValue_Type_STRING) {
      if (c.result == 0) {
        EXPECT_EQ(strlen(v.payload.text), 128u) << c.what;
        EXPECT_EQ(v.size, 129) << c.what;
      } else {
        EXPECT_STREQ(v.payload.text, "") << c.what;
        EXPECT_EQ(v.size, 0) << c.what;
      }
    }
    if (bytes.size() == 2 && bytes[0] == ComValue_Type_BOOL) {
      EXPECT_EQ(v.payload.b, 1);
    }
  }
}

TEST(BufferComValue, RandomBytesNeverCrashTheReader) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> bytes(rng() % 48);
    for (auto& x : bytes) x = (uint8_t)(rng() % 4 == 0 ? rng() % 18 : rng());
    // An exact-size heap block, so ASan sees any read past it.
    Buffer b;
    ASSERT_EQ(Buffer_Allocate(&b, (uint32_t)bytes.size(), 0), 0);
    if (!bytes.empty()) {
      ASSERT_EQ(Buffer_AddBuffer(&b, bytes.data(), (uint32_t)bytes.size()), 0);
    }
    for (int k = 0; k < 64; k++) {
      ComValue v;
      uint32_t before = b.unread;
      int r = Buffer_ReadComValue(&b, &v);
      ASSERT_LE(v.size, COMVALUE_DATA_SIZE);
      if (r == -2) break;
      ASSERT_LT(b.unread, before) << "every read that is not refused outright consumes at least the type byte";
      Owned out(0, 1);
      if (r == 0) {
        ASSERT_EQ(Buffer_AddComValue(&out.b, &v), 0);
      }
    }
    ExpectConsistent(b);
    Buffer_Free(&b);
  }
}

TEST(BufferComID, PackedSixteenBytes) {
  ComID id;
  ComID_Clear(&id);
  const uint8_t prefix[] = {0xa3, 0xd1, 0xe7, 0x33};
  memcpy(id.typePrefix, prefix, 4);
  id.index = 258;
  id.kind = 1;
  id.valueType = 3;
  id.flag0 = 1;
  id.flag2 = 1;
  const uint8_t mac[] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};
  memcpy(id.address, mac, 6);
  Owned o(0, 1);
  ASSERT_EQ(Buffer_AddComID(&o.b, &id), 0);
  EXPECT_EQ(Written(o.b), "a3d1e733010201030005025456" "4f0001");
  ComID back;
  ComID_Clear(&back);
  ASSERT_EQ(Buffer_ReadComID(&o.b, &back), 0);
  EXPECT_EQ(ComID_Compare(&back, &id), 1);

  Wrapped shortBytes(16, "a3d1e73300000000000002545640");
  EXPECT_EQ(Buffer_ReadComID(&shortBytes.b, &back), -1);
  EXPECT_EQ(shortBytes.b.unread, 14u);
  Wrapped refused(16, "a3d1e73300000a000000025456400001");
  EXPECT_EQ(Buffer_ReadComID(&refused.b, &back), -3);
  EXPECT_EQ(refused.b.unread, 16u) << "a refused identity is not consumed";
  Wrapped wrapped(15);
  EXPECT_EQ(Buffer_AddComID(&wrapped.b, &id), -1);
  EXPECT_EQ(wrapped.b.length, 0u);
}

}  // namespace
