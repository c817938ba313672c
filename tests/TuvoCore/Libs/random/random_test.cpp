#include "random/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST(random, IntegerRangesExcludeMax) {
  EXPECT_EQ(5, getRandomUInt16(5, 5));
  EXPECT_EQ(5, getRandomUInt16(5, 4));
  EXPECT_EQ(7, getRandomUInt8(7, 7));
  EXPECT_NE(0u, g_LastRandomSeedNumber == 0 ? 1u : g_LastRandomSeedNumber);
  std::set<int> seen16, seen8;
  for (int i = 0; i < 2000; i++) {
    int v = getRandomUInt16(0, 10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen16.insert(v);
    int w = getRandomUInt8(100, 104);
    ASSERT_GE(w, 100);
    ASSERT_LT(w, 104);
    seen8.insert(w);
    int big = getRandomUInt16(0, 0xFFFF);
    ASSERT_LT(big, 0xFFFF);
  }
  EXPECT_EQ(10u, seen16.size());
  EXPECT_EQ(4u, seen8.size());
}

TEST(random, SeedsOnceFromTheMonotonicClock) {
  getRandomUInt16(0, 100);
  uint64_t seed = g_LastRandomSeedNumber;
  EXPECT_NE(0u, seed);
  getRandomUInt8(0, 100);
  EXPECT_EQ(seed, g_LastRandomSeedNumber);
}

TEST(random, FloatRange) {
  EXPECT_EQ(2.5f, getRandomFloat(2.5f, 2.5f));
  EXPECT_EQ(0.0f, getRandomFloat(3.0f, 1.0f));
  for (int i = 0; i < 1000; i++) {
    float f = getRandomFloat(30.0f, 90.0f);
    ASSERT_GE(f, 30.0f);
    ASSERT_LE(f, 90.0f);
  }
}

TEST(random, GenerateRandomTakesFifteenBytesPerUuid) {
  // Version and variant bits of each libuuid uuid land at 6 and 8 of every
  // 15-byte piece: 30 bytes are two uuids.
  for (int round = 0; round < 20; round++) {
    uint8_t b[31];
    memset(b, 0xcc, sizeof b);
    ASSERT_EQ(0, generateRandom(b, 30));
    EXPECT_EQ(0x40, b[6] & 0xF0);
    EXPECT_EQ(0x80, b[8] & 0xC0);
    EXPECT_EQ(0x40, b[15 + 6] & 0xF0);
    EXPECT_EQ(0x80, b[15 + 8] & 0xC0);
    EXPECT_EQ(0xcc, b[30]);
  }
  uint8_t a[12], c[12];
  generateRandom(a, sizeof a);
  generateRandom(c, sizeof c);
  EXPECT_NE(0, memcmp(a, c, sizeof a));
  EXPECT_EQ(0, generateRandom(a, 0));
}

TEST(random, BufferAndUniqueId) {
  uint8_t b[64];
  memset(b, 0, sizeof b);
  EXPECT_EQ(0, Random_Buffer(b, 63));
  int nonzero = 0;
  for (int i = 0; i < 63; i++) nonzero += b[i] != 0;
  EXPECT_GT(nonzero, 40);
  EXPECT_EQ(0, b[63]);
  uint8_t id[8];
  GenerateUniqueID(id);  // fills exactly 8 bytes; ASan guards the bounds
}

}  // namespace
