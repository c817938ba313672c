#include "strcase/strcase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(strcase, ConversionTable) {
  struct Case {
    const char* in;
    const char* upper;
    int upperChanged;
    const char* lower;
    int lowerChanged;
  } cases[] = {
      {"åäö", "ÅÄÖ", 3, "åäö", 0},
      {"ÅÄÖ", "ÅÄÖ", 0, "åäö", 3},
      {"Mixed Case 123", "MIXED CASE 123", 7, "mixed case 123", 2},
      {"Ångström", "ÅNGSTRÖM", 7, "ångström", 1},
      {"é ü", "é ü", 0, "é ü", 0},  // only Å Ä Ö / å ä ö are mapped outside ASCII
      {"", "", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string u = c.in, l = c.in;
    EXPECT_EQ(toUpperCase(u.data()), c.upperChanged);
    EXPECT_EQ(u, c.upper);
    EXPECT_EQ(toLowerCase(l.data()), c.lowerChanged);
    EXPECT_EQ(l, c.lower);
  }
  EXPECT_EQ(toUpperCase(NULL), 0);
}

TEST(strcase, LookupAdvancesByCharacter) {
  char text[] = "Äb";
  char* p = text;
  int changed = 0;
  caseLowerLookupChar(&p, &changed);
  EXPECT_EQ(p, text + 2);
  caseLowerLookupChar(&p, NULL);
  EXPECT_EQ(p, text + 3);
  EXPECT_EQ(changed, 1);
  EXPECT_STREQ(text, "äb");
}

}  // namespace
