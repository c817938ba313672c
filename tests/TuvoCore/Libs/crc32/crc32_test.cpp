#include "crc32/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(crc32, CheckValueAndTable) {
  EXPECT_EQ(0xCBF43926u, crc32(0, "123456789", 9));
  EXPECT_EQ(0u, crc32(0, "", 0));
  EXPECT_EQ(0x00000000u, crc32_table[0]);
  EXPECT_EQ(0x77073096u, crc32_table[1]);
  EXPECT_EQ(0x2D02EF8Du, crc32_table[255]);
}

TEST(crc32, ChainsOverPiecesAndAgreesWithZlib) {
  std::mt19937 rng(3);
  for (int round = 0; round < 100; round++) {
    std::vector<uint8_t> data(rng() % 5000);
    for (auto& b : data) b = (uint8_t)rng();
    // zlib declares its own crc32 too; a void pointer picks this one.
    const void* p = data.data();
    uint32_t whole = crc32(0, p, data.size());
    EXPECT_EQ((uint32_t)crc32_z(0, data.data(), data.size()), whole) << data.size();
    // Any split point, continued from the first half's result.
    size_t cut = data.empty() ? 0 : rng() % (data.size() + 1);
    uint32_t first = crc32(0, p, cut);
    EXPECT_EQ(whole, crc32(first, (const void*)(data.data() + cut), data.size() - cut)) << cut;
  }
}

}  // namespace
