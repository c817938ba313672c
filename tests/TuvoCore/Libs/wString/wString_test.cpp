#include "wString/wString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Every view and both lengths agree, the text ends at length and the block
// past it is zero.
void ExpectConsistent(const wString& s) {
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(s.data, s.text);
  EXPECT_EQ((void*)s.data, (void*)s.bytes);
  EXPECT_EQ(s.length, s.size);
  EXPECT_LE(s.length, s.capacity);
  EXPECT_EQ(s.data[s.length], 0);
  EXPECT_EQ(strlen(s.data) <= s.length, true);
  EXPECT_EQ(s.capacity % s.growthStep, 0u);
  for (uint32_t i = s.length; i <= s.capacity; i++) ASSERT_EQ(s.data[i], 0) << "byte " << i;
}

TEST(wStringCore, AppendFormatClear) {
  wString s;
  ASSERT_EQ(wString_Initialize(&s, 16), 0);
  ExpectConsistent(s);
  EXPECT_EQ(wString_Append(&s, "abc", 0), 0);
  EXPECT_EQ(wString_sprintf(&s, "-%d-%s", 42, "x"), 0);
  EXPECT_STREQ(s.data, "abc-42-x");
  ExpectConsistent(s);
  wString_Clear(&s);
  EXPECT_EQ(s.length, 0u);
  ExpectConsistent(s);
  wString_Dispose(&s);
  EXPECT_EQ(s.data, nullptr);
}

}  // namespace
