#include "ZQM_RSA/ZQM_RSA.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ZQM_RSA, SetsUpOnceWithYarrowAndSha1) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  EXPECT_EQ(1, g_ZQM_RSALib_Initialized);
  EXPECT_EQ(find_prng("yarrow"), g_ZQM_Internal.yarrowIndex);
  EXPECT_EQ(find_hash("sha1"), g_ZQM_Internal.sha1Index);
  EXPECT_GE(g_ZQM_Internal.yarrowIndex, 0);
  EXPECT_GE(g_ZQM_Internal.sha1Index, 0);
  EXPECT_NE(nullptr, ltc_mp.name);
  // The generator is ready: it yields bytes, and a second set-up keeps its state.
  uint8_t a[32] = {0}, b[32] = {0};
  ASSERT_EQ(sizeof a, yarrow_read(a, sizeof a, &g_ZQM_Internal.yarrow));
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  ASSERT_EQ(sizeof b, yarrow_read(b, sizeof b, &g_ZQM_Internal.yarrow));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

TEST(ZQM_RSA, RandomSourceFillsWholeBuffer) {
  // Two draws of 64 bytes agreeing, or a byte position staying at its marker in
  // every one of several draws, would mean the buffer was not (fully) filled.
  uint8_t first[64], second[64];
  memset(first, 0, sizeof first);
  memset(second, 0, sizeof second);
  EXPECT_EQ(0, s_read_ZQM_ChosenRandomFunc(first, sizeof first));
  EXPECT_EQ(0, s_read_ZQM_ChosenRandomFunc(second, sizeof second));
  EXPECT_NE(0, memcmp(first, second, sizeof first));
  int untouched[64] = {0};
  for (int round = 0; round < 8; round++) {
    uint8_t buf[64];
    memset(buf, 0xA5, sizeof buf);
    s_read_ZQM_ChosenRandomFunc(buf, sizeof buf);
    for (int i = 0; i < 64; i++) untouched[i] += (buf[i] == 0xA5);
  }
  for (int i = 0; i < 64; i++) EXPECT_LT(untouched[i], 8) << i;
  EXPECT_EQ(0, s_read_ZQM_ChosenRandomFunc(NULL, 0));
}
