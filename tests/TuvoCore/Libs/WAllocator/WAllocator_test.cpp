#include "WAllocator/WAllocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct ReallocCase {
  size_t oldLength, newSize;
  bool replaced;
};

class WAllocatorRealloc : public ::testing::TestWithParam<ReallocCase> {};

// Grow-only: a new block only when the wanted size is above the bytes in use,
// and then the bytes in use are carried over.
TEST_P(WAllocatorRealloc, GrowsOnlyAndKeepsTheBytesInUse) {
  const ReallocCase& c = GetParam();
  char* block = (char*)WAllocator_Alloc(64);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; i++) block[i] = (char)(i + 1);
  void* p = block;
  ASSERT_EQ(WAllocator_Realloc(&p, c.oldLength, c.newSize), 0);
  EXPECT_EQ(p != block, c.replaced);
  if (c.replaced) {
    EXPECT_EQ(memcmp(p, "\x01\x02\x03\x04\x05\x06\x07\x08", c.oldLength < 8 ? c.oldLength : 8), 0);
  }
  WAllocator_Free(p);
}

INSTANTIATE_TEST_SUITE_P(Table, WAllocatorRealloc,
                         ::testing::Values(ReallocCase{16, 16, false}, ReallocCase{32, 16, false},
                                           ReallocCase{8, 4096, true}, ReallocCase{0, 1, true}));

TEST(WAllocator, ReallocWithoutMemoryKeepsBlockAndPointer) {
  void* block = WAllocator_Alloc(8);
  void* p = block;
  WAllocator_FailAfter(0);
  EXPECT_EQ(WAllocator_Realloc(&p, 8, 100), -1);
  WAllocator_FailAfter(-1);
  EXPECT_EQ(p, block);
  WAllocator_Free(p);
}

TEST(WAllocator, CallocZeroesAndChecksTheProduct) {
  unsigned char* z = (unsigned char*)WAllocator_Calloc(33);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 33; i++) EXPECT_EQ(z[i], 0);
  WAllocator_Free(z);
  void* w = wCalloc(4, 8);
  ASSERT_NE(w, nullptr);
  wFree(w);
  // Products above 32 bits, including ones that wrap a 64-bit multiplication.
  EXPECT_EQ(wCalloc(0x10000, 0x10000), nullptr);
  EXPECT_EQ(wCalloc((size_t)1 << 33, (size_t)1 << 31), nullptr);
  wFree(NULL);
  WAllocator_Free(NULL);
}

TEST(WAllocator, FailAfterGrantsThenFails) {
  WAllocator_FailAfter(2);
  void* a = WAllocator_Alloc(4);
  void* b = wAlloc(4);
  void* c = WAllocator_Calloc(4);
  void* d = wRealloc(NULL, 4);
  WAllocator_FailAfter(-1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);
  WAllocator_Free(a);
  WAllocator_Free(b);
}

}  // namespace
