#include "Communication/ComValue.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "NLog/NLog.h"
#include "NetTestSupport.h"
#include "Uuid/Uuid.h"

namespace {

using tuvotest::LogCapture;

ComValue Make(int type) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = (uint8_t)type;
  return v;
}

ComValue F(float f) {
  ComValue v;
  ComValue_SetFloat(&v, f, 1);
  return v;
}

ComValue D(double d) {
  ComValue v;
  ComValue_SetDouble(&v, d, 1);
  return v;
}

ComValue S(const char* s) {
  ComValue v;
  EXPECT_EQ(ComValue_SetString(&v, s, 0), 0);
  return v;
}

ComValue Parsed(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

TEST(ComValueTypes, NamesAndWidthsFollowTheTable) {
  const char* names[] = {"NONE", "UI8",    "UI16",   "UI32",   "UI64", "I8",    "I16", "I32", "I64",
                         "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
  const int bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32};
  for (int i = 0; i < 18; i++) {
    EXPECT_STREQ(ComValue_Type_ToString(i), names[i]);
    EXPECT_EQ(ComValue_Type_Parse(names[i]), i);
    EXPECT_EQ(ComValue_GetBitSize(i), bits[i]);
  }
  EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
  EXPECT_STREQ(ComValue_Type_ToString(255), "UNKNOWN");
  EXPECT_EQ(ComValue_Type_Parse("ui8"), 0);
  EXPECT_EQ(ComValue_Type_Parse("UI8 "), 0);
}

TEST(ComValueTypes, IsNumberAndGetSize) {
  for (int t = 0; t < 20; t++) {
    ComValue v = Make(t);
    bool number = (t >= 1 && t <= 8) || t == 10 || t == 11;
    EXPECT_EQ(ComValue_IsNumber(&v), number ? 1 : 0) << t;
  }
  struct Case {
    int type;
    int expected;
  } cases[] = {{ComValue_Type_NONE, 0}, {ComValue_Type_BOOL, 1},  {ComValue_Type_UI16, 2}, {ComValue_Type_I64, 8},
               {ComValue_Type_UUID, 16}, {ComValue_Type_MAC, 6}, {ComValue_Type_IP, 4},   {30, 0}};
  for (const Case& c : cases) {
    ComValue v = Make(c.type);
    EXPECT_EQ(ComValue_GetSize(&v), c.expected) << c.type;
    if (c.type != ComValue_Type_BOOL && c.type < 18) {
      EXPECT_EQ(v.size, c.expected) << "size stored for " << c.type;
    }
  }
  ComValue s = S("abc");
  EXPECT_EQ(ComValue_GetSize(&s), 4);
  // A text that fills the whole area is read only up to 128 characters.
  ComValue full = Make(ComValue_Type_STRING);
  memset(full.payload.text, 'x', sizeof(full.payload.text));
  EXPECT_EQ(ComValue_GetSize(&full), 129);
  ComValue buf = Make(ComValue_Type_BUFFER);
  buf.size = 5;
  EXPECT_EQ(ComValue_GetSize(&buf), 5);
}

struct ParseCase {
  const char* text;
  int result;           // characters consumed or error code
  const char* printed;  // ToString of the parsed value (success only)
};

TEST(ComValueParse, TextFormsAndErrorCodes) {
  const ParseCase cases[] = {
      // Outside its type an integer is refused, never wrapped.
      {"UI8(300)", -6, nullptr},
      {"UI8(-1)", -6, nullptr},
      {"UI8(255)", 8, "UI8(255)"},
      {"UI16(65536)", -8, nullptr},
      {"UI32(4294967296)", -10, nullptr},
      {"UI32(-1)", -10, nullptr},
      {"UI64(18446744073709551616)", -12, nullptr},
      {"UI64(-1)", -12, nullptr},
      {"I8(128)", -14, nullptr},
      {"I8(-129)", -14, nullptr},
      {"I16(32768)", -16, nullptr},
      {"I32(4294967297)", -18, nullptr},
      {"I32(2147483647)", 15, "I32(2147483647)"},
      {"I32(-2147483648)", 16, "I32(-2147483648)"},
      {"I32(0x10)", 9, "I32(16)"},
      {"I64(9223372036854775808)", -20, nullptr},
      {"IP(300.1.1.1)", -35, nullptr},
      {"UI8( 12)", 8, "UI8(12)"},
      {"UI8(12 )", -7, nullptr},
      {"UI8()", -6, nullptr},
      {"UI8(x)", -6, nullptr},
      {"UI16(65535)", 11, "UI16(65535)"},
      {"UI16(1x)", -9, nullptr},
      {"UI16(y)", -8, nullptr},
      {"UI32(4294967295)", 16, "UI32(4294967295)"},
      {"UI32(abc)", -10, nullptr},
      {"UI32(1.5)", -11, nullptr},
      {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
      {"UI64()", -12, nullptr},
      {"UI64(5 )", -13, nullptr},
      {"I8(-128)", 8, "I8(-128)"},
      {"I8(q)", -14, nullptr},
      {"I8(1q)", -15, nullptr},
      {"I16(-32768)", 11, "I16(-32768)"},
      {"I16()", -16, nullptr},
      {"I16(3-)", -17, nullptr},
      {"I32(-5)", 7, "I32(-5)"},
      {"I32(--5)", -18, nullptr},
      {"I32(7z)", -19, nullptr},
      {"I64(-9223372036854775808)", 25, "I64(-9223372036854775808)"},
      {"I64(z)", -20, nullptr},
      {"I64(1 2)", -21, nullptr},
      {"BOOL(true)", 10, "BOOL(True)"},
      {"BOOL(True)", 10, "BOOL(True)"},
      {"BOOL(false)", 11, "BOOL(False)"},
      {"BOOL(False)", 11, "BOOL(False)"},
      {"BOOL(TRUE)", -22, nullptr},
      {"BOOL(FALSE)", -23, nullptr},
      {"BOOL(yes)", -24, nullptr},
      {"BOOL()", -24, nullptr},
      {"FLOAT(1.5)", 10, "FLOAT(1.50)"},
      {"FLOAT(x)", -25, nullptr},
      {"FLOAT(1.5f)", -26, nullptr},
      // Past the float range a number would scan as an infinity: refused.
      {"FLOAT(1e39)", -25, nullptr},
      {"FLOAT(-1e39)", -25, nullptr},
      {"FLOAT(1e300)", -25, nullptr},
      {"FLOAT(0x1p200)", -25, nullptr},
      {"FLOAT(3.4e38)", 13, "FLOAT(339999995214436424907732413799364296704.00)"},
      {"FLOAT(inf)", 10, "FLOAT(inf)"},  // the printed infinity reads back
      {"FLOAT(-inf)", 11, "FLOAT(-inf)"},
      {"DOUBLE(-2.25)", 13, "DOUBLE(-2.2500)"},
      {"DOUBLE()", -27, nullptr},
      {"DOUBLE(1..2)", -28, nullptr},
      {"STRING(Core)", 12, "STRING(Core)"},
      {"STRING()", 8, "STRING()"},
      {"STRING(a)b", 9, "STRING(a)"},
      {"BUFFER(0a0b)", -29, nullptr},
      {"BUFFER()", -29, nullptr},
      {"UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)", 42, "UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)"},
      {"UUID(A3227D12-EA9C-7D54-E05C-83BCC24DD7E5)", 42, "UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)"},
      {"UUID(a3227d12)", -30, nullptr},
      {"UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7zz)", -30, nullptr},
      {"E48ID(0102030405ff)", 19, "E48ID(0102030405ff)"},
      {"E48ID(01:02:03:04:05:ff)", 24, "E48ID(0102030405ff)"},
      {"E48ID(0102030405)", -31, nullptr},
      {"E48ID(0102030405ff00)", -32, nullptr},
      {"MAC(aa:bb:cc:dd:ee:ff)", 22, "MAC(aabbccddeeff)"},
      {"MAC(aabbccddeeff)", 17, "MAC(aabbccddeeff)"},
      {"MAC(aabbccddee)", -33, nullptr},
      {"MAC(gg:bb:cc:dd:ee:ff)", -33, nullptr},
      {"MAC(aabbccddeeff:)", -34, nullptr},
      {"IP(192.168.1.20)", 16, "IP(192.168.1.20)"},
      {"IP(1.2.3)", -35, nullptr},
      {"IP(1.2.3.4.5)", -36, nullptr},
      {"NONE(anything)", 14, "NONE()"},
      {"NONE()", 6, "NONE()"},
      {"ui8(1)", -4, nullptr},
      {"UNKNOWN(1)", -4, nullptr},
      {"NULL()", -4, nullptr},
      {"ABCDEFGHIJKLMNO(1)", -4, nullptr},
      {"ABCDEFGHIJKLMNOP(1)", -3, nullptr},
      {"(1)", -3, nullptr},
      {"UI8", -2, nullptr},
      {"", -2, nullptr},
      {"UI8(1", -5, nullptr},
  };
  for (const ParseCase& c : cases) {
    ComValue out = S("untouched");
    int r = ComValue_Parse(c.text, &out);
    EXPECT_EQ(r, c.result) << c.text;
    if (c.printed) {
      EXPECT_STREQ(ComValue_ToString(&out), c.printed) << c.text;
      // Parsing without an output reports the same count.
      EXPECT_EQ(ComValue_Parse(c.text, nullptr), c.result) << c.text;
    } else {
      EXPECT_STREQ(ComValue_ToString(&out), "STRING(untouched)") << "out changed by failing " << c.text;
    }
  }
  EXPECT_EQ(ComValue_Parse(nullptr, nullptr), -1);
}

TEST(ComValueParse, SizesAndLongText) {
  EXPECT_EQ(Parsed("STRING(ab)").size, 128);
  EXPECT_EQ(Parsed("BOOL(true)").size, 0);
  EXPECT_EQ(Parsed("UI16(1)").size, 2);
  EXPECT_EQ(Parsed("UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)").size, 16);

  std::string text = "STRING(" + std::string(200, 'z') + ")";
  ComValue v = Parsed(text.c_str());
  EXPECT_EQ(strlen(v.payload.text), 128u);
  EXPECT_EQ(ComValue_Parse(text.c_str(), nullptr), (int)text.size());

  // Many separators still count as consumed characters of a MAC.
  std::string mac = "MAC(" + std::string(300, ':') + "aabbccddeeff)";
  EXPECT_STREQ(ComValue_ToString(&(v = Parsed(mac.c_str()))), "MAC(aabbccddeeff)");
}

struct PrintCase {
  ComValue value;
  const char* full;
  const char* bare;
};

TEST(ComValuePrint, EveryTypePrintsAsTheTableSays) {
  ComValue buf;
  const uint8_t ab[] = {0x0a, 0x0b};
  ComValue_SetBuffer(&buf, ab, 2);
  ComValue emptyBuf;
  ComValue_SetBuffer(&emptyBuf, nullptr, 0);
  ComValue uuidv = Parsed("UUID(0511f1e8-0000-4000-8000-00000000abcd)");
  const uint8_t six[] = {0x00, 0x11, 0xaa, 0xbb, 0xcc, 0xff};
  ComValue e48, mac, ip, b1, b0, b2, ui64, i64, i16, f, d, s, none, unknown;
  ComValue_SetE48ID(&e48, six);
  ComValue_SetMAC(&mac, six);
  ComValue_SetIP(&ip, 10, 0, 0, 255);
  ComValue_SetBool(&b1, 1);
  ComValue_SetBool(&b0, 0);
  b2 = Make(ComValue_Type_BOOL);
  b2.payload.b = 2;
  ComValue_SetUInt64(&ui64, std::numeric_limits<uint64_t>::max());
  ComValue_SetInt64(&i64, std::numeric_limits<int64_t>::min());
  ComValue_SetInt16(&i16, -300);
  f = F(3.14159f);
  d = D(2.5);
  s = S("hello");
  none = Make(ComValue_Type_NONE);
  unknown = Make(42);
  const PrintCase cases[] = {
      {buf, "BUFFER(0a0b)", "0a0b"},
      {emptyBuf, "BUFFER()", ""},
      {uuidv, "UUID(0511f1e8-0000-4000-8000-00000000abcd)", "0511f1e8-0000-4000-8000-00000000abcd"},
      {e48, "E48ID(0011aabbccff)", "0011aabbccff"},
      {mac, "MAC(0011aabbccff)", "0011aabbccff"},
      {ip, "IP(10.0.0.255)", "10.0.0.255"},
      {b1, "BOOL(True)", "true"},
      {b0, "BOOL(False)", "false"},
      {b2, "BOOL(False)", "false"},
      {ui64, "UI64(18446744073709551615)", "18446744073709551615"},
      {i64, "I64(-9223372036854775808)", "-9223372036854775808"},
      {i16, "I16(-300)", "-300"},
      {f, "FLOAT(3.14)", "3.14"},
      {d, "DOUBLE(2.5000)", "2.5000"},
      {s, "STRING(hello)", "hello"},
      {none, "NONE()", ""},
      {unknown, "UNKNOWN()", ""},
  };
  for (const PrintCase& c : cases) {
    EXPECT_STREQ(ComValue_ToString(&c.value), c.full);
    EXPECT_STREQ(ComValue_ToString_ex(&c.value), c.bare) << c.full;
  }
  EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");

  // A text area without terminator prints 128 characters, never more.
  ComValue full = Make(ComValue_Type_STRING);
  memset(full.payload.text, 'q', sizeof(full.payload.text));
  EXPECT_EQ(std::string(ComValue_ToString_ex(&full)), std::string(128, 'q'));
  // A malformed BUFFER size is held to the byte area.
  ComValue big = Make(ComValue_Type_BUFFER);
  big.size = 250;
  EXPECT_EQ(strlen(ComValue_ToString_ex(&big)), 2u * 129u);
}

TEST(ComValuePrint, PrintedFormsParseBack) {
  const char* texts[] = {"UI8(255)",     "UI16(1)",      "UI32(7)",       "UI64(12345678901234)",
                         "I8(-1)",       "I16(-2)",      "I32(-3)",       "I64(-4)",
                         "BOOL(True)",   "FLOAT(1.25)",  "DOUBLE(0.1250)", "STRING(Core)",
                         "UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)", "E48ID(010203040506)",
                         "MAC(0a0b0c0d0e0f)", "IP(127.0.0.1)", "NONE()"};
  for (const char* t : texts) {
    ComValue a = Parsed(t);
    std::string printed = ComValue_ToString(&a);
    ComValue b = Parsed(printed.c_str());
    EXPECT_EQ(ComValue_Compare(&a, &b), 0) << t << " -> " << printed;
  }
  for (int t = 1; t <= 17; t++) {
    if (t == ComValue_Type_BUFFER || t == ComValue_Type_STRING) continue;
    std::string text = ComValue_RandomizeToString(t);
    ComValue back;
    EXPECT_GT(ComValue_Parse(text.c_str(), &back), 0) << text;
    EXPECT_EQ(back.type, t) << text;
  }
}

struct CompareCase {
  ComValue a, b;
  int expected;
  const char* what;
};

TEST(ComValueCompare, TypeAwareTolerance) {
  ComValue u8a, u8b, i8, buf1, buf2, buf3;
  ComValue_SetUInt8(&u8a, 1);
  ComValue_SetUInt8(&u8b, 2);
  ComValue_SetInt8(&i8, 1);
  const uint8_t x[] = {1, 2, 3};
  const uint8_t y[] = {1, 2, 4};
  ComValue_SetBuffer(&buf1, x, 3);
  ComValue_SetBuffer(&buf2, x, 2);
  ComValue_SetBuffer(&buf3, y, 3);
  ComValue u8c = u8a;
  u8c.size = 0;  // size plays no part for numbers
  const CompareCase cases[] = {
      {F(1.004f), F(1.0f), 0, "float within 0.01"},
      {F(1.02f), F(1.0f), 1, "float beyond 0.01"},
      {D(1.00005), D(1.0), 0, "double within 0.0001"},
      {D(1.0002), D(1.0), 1, "double beyond 0.0001"},
      {F(1.0f), D(1.0), 0, "float vs double"},
      {D(1.0), F(1.0f), 0, "double vs float"},
      {F(1.0f), D(1.5), 1, "float vs distant double"},
      {u8a, i8, 1, "UI8 1 vs I8 1"},
      {u8a, u8b, 1, "UI8 1 vs 2"},
      {u8a, u8c, 0, "UI8 equal"},
      {S("Core"), S("Core"), 0, "same text"},
      {S("Core"), S("core"), 1, "case differs"},
      {buf1, buf1, 0, "same buffer"},
      {buf1, buf2, 1, "buffer sizes differ"},
      {buf1, buf3, 1, "buffer bytes differ"},
      {Make(0), Make(0), 0, "two NONE"},
      {Make(40), Make(40), 0, "same unknown code"},
      {Make(0), S(""), 1, "NONE vs empty STRING"},
      {Parsed("IP(1.2.3.4)"), Parsed("IP(1.2.3.5)"), 1, "IP"},
      {Parsed("MAC(aabbccddeeff)"), Parsed("MAC(aa:bb:cc:dd:ee:ff)"), 0, "MAC"},
      {D(std::nan("")), D(std::nan("")), 1, "NaN is never equal"},
      // Found by fuzzing: inf - inf is not a number, yet equal infinities are equal.
      {F(-INFINITY), F(-INFINITY), 0, "equal float infinities"},
      {D(INFINITY), D(INFINITY), 0, "equal double infinities"},
      {F(INFINITY), D(INFINITY), 0, "float vs double infinity"},
      {D(-INFINITY), F(-INFINITY), 0, "double vs float infinity"},
      {D(INFINITY), D(-INFINITY), 1, "opposite infinities"},
  };
  for (const CompareCase& c : cases) EXPECT_EQ(ComValue_Compare(&c.a, &c.b), c.expected) << c.what;
}

struct ConversionCase {
  ComValue v;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  double d;
  int b;
  const char* what;
};

TEST(ComValueConvert, NumbersFromEveryType) {
  ComValue u8, u64, i8, i64, bool1, bool2, uuidv;
  ComValue_SetUInt8(&u8, 200);
  ComValue_SetUInt64(&u64, 0x100000005ULL);
  ComValue_SetInt8(&i8, -1);
  ComValue_SetInt64(&i64, -4294967297LL);
  ComValue_SetBool(&bool1, 1);
  bool2 = Make(ComValue_Type_BOOL);
  bool2.payload.b = 2;
  uuidv = Parsed("UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)");
  const int32_t I32MAX = std::numeric_limits<int32_t>::max(), I32MIN = std::numeric_limits<int32_t>::min();
  const int64_t I64MAX = std::numeric_limits<int64_t>::max(), I64MIN = std::numeric_limits<int64_t>::min();
  const uint64_t U64MAX = std::numeric_limits<uint64_t>::max();
  const ConversionCase cases[] = {
      {u8, 200, 200, 200, 200, 200.0, 1, "UI8"},
      {u64, 5, 5, 0x100000005LL, 0x100000005ULL, 4294967301.0, 1, "UI64 keeps its low 32 bits"},
      {i8, -1, 0xFFFFFFFFu, -1, U64MAX, -1.0, 0, "I8 -1 sign-extends, not true"},
      {i64, -1, 0xFFFFFFFFu, -4294967297LL, (uint64_t)-4294967297LL, -4294967297.0, 0, "I64 low bits"},
      {bool1, 1, 1, 1, 1, 1.0, 1, "BOOL true"},
      {bool2, 0, 0, 0, 0, 0.0, 0, "BOOL byte 2 is not true"},
      {F(0.99f), 0, 0, 0, 0, (double)0.99f, 0, "FLOAT 0.99"},
      {F(-2.7f), -2, 0, -2, 0, (double)-2.7f, 0, "negative FLOAT into unsigned saturates at 0"},
      {F(1e20f), I32MAX, 0xFFFFFFFFu, I64MAX, U64MAX, (double)1e20f, 1, "large FLOAT saturates"},
      {D(-1e30), I32MIN, 0, I64MIN, 0, -1e30, 0, "large negative DOUBLE saturates"},
      {D(std::nan("")), 0, 0, 0, 0, std::nan(""), 0, "NaN gives 0"},
      {D(3.99), 3, 3, 3, 3, 3.99, 1, "fraction dropped"},
      {D(4294967295.5), I32MAX, 0xFFFFFFFFu, 4294967295LL, 4294967295ULL, 4294967295.5, 1, "edge of 32 bits"},
      {S("True"), 0, 0, 0, 0, 0.0, 1, "STRING True"},
      {S("true"), 0, 0, 0, 0, 0.0, 1, "STRING true"},
      {S("false"), 0, 0, 0, 0, 0.0, 0, "STRING false"},
      {S("TRUE"), 0, 0, 0, 0, 0.0, 0, "STRING TRUE"},
      {S("trueish"), 0, 0, 0, 0, 0.0, 0, "STRING trueish"},
      {uuidv, 0, 0, 0, 0, 0.0, 0, "UUID"},
      {Make(0), 0, 0, 0, 0, 0.0, 0, "NONE"},
      {Make(99), 0, 0, 0, 0, 0.0, 0, "unknown code"},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_EQ(ComValue_ToInt32(&c.v), c.i32) << c.what;
    EXPECT_EQ(ComValue_ToUInt32(&c.v), c.u32) << c.what;
    EXPECT_EQ(ComValue_ToInt64(&c.v), c.i64) << c.what;
    EXPECT_EQ(ComValue_ToUInt64(&c.v), c.u64) << c.what;
    if (std::isnan(c.d)) {
      EXPECT_TRUE(std::isnan(ComValue_ToDouble(&c.v))) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(ComValue_ToDouble(&c.v), c.d) << c.what;
      EXPECT_FLOAT_EQ(ComValue_ToFloat(&c.v), (float)c.d) << c.what;
    }
    EXPECT_EQ(ComValue_ToBool(&c.v), c.b) << c.what;
  }
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&bool1), 1.0f);
}

TEST(ComValueConvert, ToUUID) {
  ComValue v = Parsed("UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)");
  uuid u;
  EXPECT_EQ(ComValue_ToUUID(&v, &u), 0);
  EXPECT_STREQ(u.text, "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5");
  EXPECT_EQ(ComValue_ToUUID(&v, nullptr), -1);
  ComValue s = S("a3227d12-ea9c-7d54-e05c-83bcc24dd7e5");
  EXPECT_EQ(ComValue_ToUUID(&s, &u), -2);
}

struct ArithmeticCase {
  const char* start;
  bool multiply;
  double operand;
  const char* result;
};

TEST(ComValueArithmetic, IncrementAndMultiplyWrapInTheirWidth) {
  const ArithmeticCase cases[] = {
      {"UI16(65535)", false, 1, "UI16(0)"},
      {"UI8(255)", false, 1, "UI8(0)"},
      {"UI8(250)", false, 10, "UI8(4)"},
      {"I8(127)", false, 1, "I8(-128)"},
      {"I16(-32768)", false, -1, "I16(32767)"},
      {"UI32(4294967295)", false, 1, "UI32(4294967295)"},  // beyond 32 bits: saturates
      {"I32(2147483647)", false, 1, "I32(2147483647)"},
      {"UI8(0)", false, -1, "UI8(0)"},  // below 0 into an unsigned target: 0
      {"UI64(10)", false, 0.9, "UI64(10)"},
      {"I64(-5)", false, 2.5, "I64(-2)"},
      {"DOUBLE(1.5)", false, 1, "DOUBLE(2.5000)"},
      {"FLOAT(1.25)", false, 1, "FLOAT(2.25)"},
      {"BOOL(true)", false, 1, "BOOL(True)"},
      {"STRING(7)", false, 1, "STRING(7)"},
      {"UI8(100)", true, 3, "UI8(44)"},
      {"I16(1000)", true, -2, "I16(-2000)"},
      {"FLOAT(1.5)", true, 2, "FLOAT(3.00)"},
      {"UI32(7)", true, std::nan(""), "UI32(0)"},
  };
  for (const ArithmeticCase& c : cases) {
    ComValue v = Parsed(c.start);
    if (c.multiply) ComValue_Multiply(&v, c.operand);
    else ComValue_Increment(&v, c.operand);
    EXPECT_STREQ(ComValue_ToString(&v), c.result) << c.start << (c.multiply ? " * " : " + ") << c.operand;
  }
  ComValue v = Parsed("UI16(0)");
  ComValue_Decrement(&v, -3);
  EXPECT_STREQ(ComValue_ToString(&v), "UI16(3)");
  ComValue_Decrement(&v, 1);
  EXPECT_STREQ(ComValue_ToString(&v), "UI16(2)");
}

TEST(ComValueArithmetic, DeltaOfSameTypes) {
  struct Case {
    const char* a;
    const char* b;
    const char* delta;  // out printed with a's type
  } cases[] = {
      {"UI8(5)", "UI8(10)", "UI8(251)"},
      {"I16(-30000)", "I16(10000)", "I16(25536)"},
      {"UI64(0)", "UI64(1)", "UI64(18446744073709551615)"},
      {"I32(10)", "I32(-5)", "I32(15)"},
      {"BOOL(true)", "BOOL(false)", "BOOL(True)"},
      {"BOOL(true)", "BOOL(true)", "BOOL(False)"},
      {"FLOAT(2.5)", "FLOAT(1)", "FLOAT(1.50)"},
      {"DOUBLE(1)", "DOUBLE(0.25)", "DOUBLE(0.7500)"},
  };
  for (const auto& c : cases) {
    ComValue a = Parsed(c.a), b = Parsed(c.b), out = Make(a.type);
    out.payload.ui64 = 0x5a5a5a5a5a5a5a5aULL;
    EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 0) << c.a;
    EXPECT_STREQ(ComValue_ToString(&out), c.delta) << c.a << " - " << c.b;
  }
  ComValue a = Parsed("UI8(1)"), b = Parsed("I8(1)"), out = S("keep");
  EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 1);
  ComValue s1 = S("x"), s2 = S("y");
  EXPECT_EQ(ComValue_GetDelta(&s1, &s2, &out), 0);
  EXPECT_STREQ(ComValue_ToString(&out), "STRING(keep)");
}

TEST(ComValueSet, StringLimits) {
  std::string t128(128, 'a'), t129(129, 'b');
  ComValue v = S("before");
  EXPECT_EQ(ComValue_SetString(&v, t128.c_str(), 0), 0);
  EXPECT_EQ(v.size, 129);
  EXPECT_EQ(std::string(v.payload.text), t128);
  ComValue w = S("before");
  EXPECT_EQ(ComValue_SetString(&w, t129.c_str(), 0), -1);
  EXPECT_STREQ(w.payload.text, "before");
  EXPECT_EQ(ComValue_SetString(&w, t129.c_str(), 1), 0);
  EXPECT_EQ(std::string(w.payload.text), std::string(128, 'b'));
  // A cut never splits a character, so the text still goes into JSON.
  std::string wide = std::string(127, 'c') + "\u00e5";
  EXPECT_EQ(ComValue_SetString(&w, wide.c_str(), 1), 0);
  EXPECT_EQ(std::string(w.payload.text), std::string(127, 'c'));
  json_t* j = json_string(w.payload.text);
  EXPECT_NE(j, nullptr);
  json_decref(j);
  // The value's own text (or the shared scratch buffer) may be the source.
  ComValue x = S("self");
  EXPECT_EQ(ComValue_SetString(&x, x.payload.text, 0), 0);
  EXPECT_STREQ(x.payload.text, "self");
  EXPECT_EQ(x.size, 5);
}

TEST(ComValueSet, FloatAndDoubleIntoPresentType) {
  struct Case {
    const char* start;
    bool isDouble;
    double value;
    const char* result;
  } cases[] = {
      {"UI8(0)", false, 300.7, "UI8(44)"},
      {"I16(0)", false, -12.9, "I16(-12)"},
      {"UI32(5)", false, -1.0, "UI32(0)"},
      {"I64(0)", true, 1e300, "I64(9223372036854775807)"},
      {"BOOL(false)", false, 0.99, "BOOL(False)"},
      {"BOOL(false)", false, 1.0, "BOOL(True)"},
      {"DOUBLE(0)", false, 0.5, "DOUBLE(0.5000)"},
      {"FLOAT(0)", true, 2.125, "FLOAT(2.12)"},
      {"STRING(x)", false, 1.5, "STRING(1.50)"},
      {"STRING(x)", true, 1.5, "STRING(1.5000)"},
      {"UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)", true, 3.0, "UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)"},
  };
  for (const auto& c : cases) {
    ComValue v = Parsed(c.start);
    if (c.isDouble) ComValue_SetDouble(&v, c.value, 0);
    else ComValue_SetFloat(&v, (float)c.value, 0);
    EXPECT_STREQ(ComValue_ToString(&v), c.result) << c.start << " <- " << c.value;
  }
  ComValue v = Parsed("UI8(3)");
  ComValue_SetFloat(&v, 2.5f, 1);
  EXPECT_EQ(v.type, ComValue_Type_FLOAT);
  ComValue_SetDouble(&v, 2.5, 1);
  EXPECT_EQ(v.type, ComValue_Type_DOUBLE);
}

TEST(ComValueSet, SmartConversion) {
  uint8_t bytes[129];
  for (int i = 0; i < 129; i++) bytes[i] = (uint8_t)i;
  ComValue buf;
  ASSERT_EQ(ComValue_SetBuffer(&buf, bytes, 129), 0);
  ComValue dst = S("");
  EXPECT_EQ(ComValue_SetSmart(&dst, &buf), 0);
  std::string hex;
  for (int i = 0; i < 64; i++) {
    char h[3];
    snprintf(h, sizeof(h), "%02x", i);
    hex += h;
  }
  EXPECT_EQ(std::string(dst.payload.text), hex);

  struct Case {
    const char* dst;
    const char* src;
    const char* result;
  } cases[] = {
      {"UI8(0)", "UI32(4660)", "UI8(52)"},
      {"I8(0)", "FLOAT(-3.7)", "I8(-3)"},
      {"BOOL(false)", "STRING(True)", "BOOL(True)"},
      {"DOUBLE(0)", "I32(-5)", "DOUBLE(-5.0000)"},
      {"UI64(0)", "I64(-1)", "UI64(18446744073709551615)"},
      {"STRING(x)", "BOOL(true)", "STRING(true)"},
      {"STRING(x)", "IP(1.2.3.4)", "STRING(1.2.3.4)"},
  };
  for (const auto& c : cases) {
    ComValue d = Parsed(c.dst), s = Parsed(c.src);
    EXPECT_EQ(ComValue_SetSmart(&d, &s), 0);
    EXPECT_STREQ(ComValue_ToString(&d), c.result) << c.dst << " <- " << c.src;
  }
  ComValue u = Parsed("UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)"), s = Parsed("UI8(1)");
  EXPECT_EQ(ComValue_SetSmart(&u, &s), -1);
  EXPECT_STREQ(ComValue_ToString(&u), "UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)");
}

TEST(ComValueSet, RandomizeFillsByType) {
  ComValue a, b;
  ComValue_Randomize(&a, ComValue_Type_UUID);
  ComValue_Randomize(&b, ComValue_Type_UUID);
  EXPECT_EQ(a.type, ComValue_Type_UUID);
  EXPECT_NE(ComValue_Compare(&a, &b), 0);
  for (int i = 0; i < 32; i++) {
    ComValue_Randomize(&a, ComValue_Type_BOOL);
    EXPECT_TRUE(a.payload.b == 0 || a.payload.b == 1);
  }
  ComValue_Randomize(&a, ComValue_Type_STRING);
  EXPECT_STREQ(ComValue_ToString(&a), "STRING()");
  ComValue_Randomize(&a, ComValue_Type_UI8);
  for (int i = 1; i < 129; i++) ASSERT_EQ(a.payload.bytes[i], 0) << "UI8 fills one byte only";
}

struct FixedCase {
  const char* value;
  std::vector<uint8_t> bytes;
};

TEST(ComValueFixedForm, BytesAndRoundTrip) {
  const FixedCase cases[] = {
      {"NONE()", {}},
      {"UI8(200)", {0xc8}},
      {"I8(-2)", {0xfe}},
      {"UI16(258)", {0x01, 0x02}},
      {"I16(-2)", {0xff, 0xfe}},
      {"UI32(16909060)", {0x01, 0x02, 0x03, 0x04}},
      {"I32(-2)", {0xff, 0xff, 0xff, 0xfe}},
      {"UI64(72623859790382856)", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"I64(-2)", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {"BOOL(true)", {0x01}},
      {"FLOAT(1.0)", {0x3f, 0x80, 0x00, 0x00}},
      {"DOUBLE(-2.0)", {0xc0, 0x00, 0, 0, 0, 0, 0, 0}},
      {"UUID(00112233-4455-6677-8899-aabbccddeeff)",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"E48ID(010203040506)", {1, 2, 3, 4, 5, 6}},
      {"MAC(a1a2a3a4a5a6)", {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}},
      {"IP(192.168.0.1)", {192, 168, 0, 1}},
  };
  for (const FixedCase& c : cases) {
    ComValue v = Parsed(c.value);
    uint8_t out[200];
    memset(out, 0xEE, sizeof(out));
    int n = ComValue_WriteToBuffer(&v, out, sizeof(out));
    ASSERT_EQ(n, (int)c.bytes.size()) << c.value;
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
    if (n > 0) {
      EXPECT_EQ(ComValue_WriteToBuffer(&v, out, (size_t)n - 1), -2) << c.value;
    }
    ComValue back = Make(v.type);
    EXPECT_EQ(ComValue_ReadFromBuffer(&back, c.bytes.data(), c.bytes.size()), n) << c.value;
    EXPECT_EQ(ComValue_Compare(&back, &v), 0) << c.value;
    if (n > 0) {
      EXPECT_EQ(ComValue_ReadFromBuffer(&back, c.bytes.data(), (size_t)n - 1), -2) << c.value;
    }
  }
  // BOOL: only the byte 1 is true, in both directions.
  ComValue b2 = Make(ComValue_Type_BOOL);
  b2.payload.b = 2;
  uint8_t one = 0xEE;
  EXPECT_EQ(ComValue_WriteToBuffer(&b2, &one, 1), 1);
  EXPECT_EQ(one, 0);
  const uint8_t two = 2;
  EXPECT_EQ(ComValue_ReadFromBuffer(&b2, &two, 1), 1);
  EXPECT_EQ(b2.payload.b, 0);
  // STRING and BUFFER carry their whole 129-byte area.
  ComValue s = S("abc");
  uint8_t area[129];
  EXPECT_EQ(ComValue_WriteToBuffer(&s, area, 128), -2);
  EXPECT_EQ(ComValue_WriteToBuffer(&s, area, 129), 129);
  EXPECT_EQ(memcmp(area, "abc\0\0", 5), 0);
  ComValue s2 = Make(ComValue_Type_STRING);
  EXPECT_EQ(ComValue_ReadFromBuffer(&s2, area, 129), 129);
  EXPECT_EQ(ComValue_Compare(&s, &s2), 0);
  ComValue bad = Make(18);
  EXPECT_EQ(ComValue_WriteToBuffer(&bad, area, 129), -1);
  EXPECT_EQ(ComValue_ReadFromBuffer(&bad, area, 129), -1);
}

TEST(ComValueJSON, ParseMemberAndQuickParse) {
  json_t* obj = json_pack("{s:s, s:i, s:s}", "ch", "STRING(BASH)", "n", 5, "bad", "UI8(x)");
  ComValue v = S("junk");
  EXPECT_EQ(ComValue_ParseJSON(obj, "ch", &v), 12);
  EXPECT_STREQ(ComValue_ToString(&v), "STRING(BASH)");
  EXPECT_EQ(ComValue_ParseJSON(obj, "missing", &v), -1);
  EXPECT_EQ(v.type, ComValue_Type_NONE) << "out is cleared first";
  EXPECT_EQ(ComValue_ParseJSON(obj, "n", &v), -1);
  EXPECT_EQ(ComValue_ParseJSON(obj, "bad", &v), -6);
  EXPECT_EQ(ComValue_ParseJSON(nullptr, "ch", &v), -1);
  json_decref(obj);

  LogCapture log;
  ComValue* q = ComValue_QuickParse("STRING(Services)");
  ASSERT_EQ(q, &g_ComValue);
  EXPECT_STREQ(ComValue_ToString(q), "STRING(Services)");
  EXPECT_TRUE(log.levelLines().empty());
  EXPECT_EQ(ComValue_QuickParse("STRING(Services"), nullptr);
  ASSERT_EQ(log.levelLines().size(), 1u);
  EXPECT_EQ(log.levelLines()[0], "ComValue|ERR|ComValue_QuickParse: Failed to parse string: \"STRING(Services\" error: -5");
}

}  // namespace
