#include "BitHelper/BitHelper.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(BitHelper, GetBit) {
  struct Case {
    int32_t value;
    int n;
    int bit;
  } cases[] = {{1, 0, 1}, {1, 1, 0}, {0x80, 7, 1}, {(int32_t)0x80000000, 31, 1}, {-1, 31, 1}, {-2, 0, 0},
               {0x40000000, 30, 1}, {0x40000000, 29, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.bit, BitHelper_GetBit(c.value, c.n)) << c.value << " " << c.n;
  EXPECT_EQ(1, BitHelper_GetBit16(0x8000, 15));
  EXPECT_EQ(0, BitHelper_GetBit16(0x7FFF, 15));
  EXPECT_EQ(1, BitHelper_GetBit16(0x0200, 9));
}

TEST(BitHelper, SetBitOnlyForExactlyOne) {
  struct Case {
    uint8_t before;
    int n;
    int on;
    uint8_t after;
  } cases[] = {{0x00, 0, 1, 0x01}, {0x00, 7, 1, 0x80}, {0xFF, 3, 0, 0xF7}, {0xFF, 3, 2, 0xF7},
               {0xFF, 3, -1, 0xF7}, {0x10, 4, 1, 0x10}, {0x00, 4, 0, 0x00}};
  for (const Case& c : cases) {
    uint8_t b = c.before;
    BitHelper_SetBit(&b, c.n, c.on);
    EXPECT_EQ(c.after, b) << (int)c.before << " " << c.n << " " << c.on;
  }
  uint16_t w = 0;
  BitHelper_SetBit16(&w, 9, 1);
  EXPECT_EQ(512, w);
  w = 0xFFFF;
  BitHelper_SetBit16(&w, 9, 0);
  EXPECT_EQ(0xFFFF & ~512, w);
  w = 0xFFFF;
  BitHelper_SetBit16(&w, 15, 5);
  EXPECT_EQ(0x7FFF, w);
}

TEST(BitHelper, PrintBitsAndByteOrderProbe) {
  uint8_t data[64];
  memset(data, 0xA5, sizeof data);
  BitHelper_printfBits(data, sizeof data);  // no output, must not overrun its text
  const uint32_t probe = 0x01020304;
  uint8_t first;
  memcpy(&first, &probe, 1);
  EXPECT_EQ(first == 0x04 ? 1 : 0, isLittleEndian());
}

}  // namespace
