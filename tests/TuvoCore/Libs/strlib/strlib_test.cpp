#include "strlib/strlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkedList/LinkedList.h"
#include "WAllocator/WAllocator.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(strlib, CaseInsensitiveComparisons) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int cmpi;   // sign of strcmpi
    int ncmpi;  // sign of strncmpi(a, b, n)
  } cases[] = {
      {"Hello", "hELLO", 5, 0, 0},
      {"abc", "abd", 3, -1, -1},
      {"abc", "abd", 2, -1, 0},
      {"abc", "ab", 3, 1, 1},
      {"ÅÄÖ", "åäö", 6, -1, 0},  // only strncmpi folds the Swedish letters
      {"xÖ", "Xö", 4, -1, 0},
      {"same", "other", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(Sign(strcmpi(c.a, c.b)), c.cmpi);
    EXPECT_EQ(Sign(strncmpi(c.a, c.b, c.n)), c.ncmpi);
  }
  char lower[] = "MiXeD 12";
  EXPECT_STREQ(strToLower(lower), "mixed 12");
  EXPECT_EQ(strEndsWith("config.json", ".json"), 1);
  EXPECT_EQ(strEndsWith("json", ".json"), 0);
}

TEST(strlib, WholeCharactersOfACut) {
  struct Case {
    const char* text;
    size_t n;
    size_t whole;
  } cases[] = {
      {"abc", 3, 3},
      {"", 0, 0},
      {"a\xC3\xA4", 3, 3},                 // "aä" whole
      {"a\xC3\xA4", 2, 1},                 // cut after the lead byte
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, 3},  // "€€" cut inside the second
      {"\xE2\x82\xAC", 1, 0},
      {"ab\xF0\x9F\x98\x80", 5, 2},        // a four-byte character cut after 3
      {"ab\xF0\x9F\x98\x80", 6, 6},
      {"ab\xFF", 3, 3},                     // no character start: left for a UTF-8 check
      {"a\x80\x80\x80\x80", 5, 5},
      {"ab\xE2\xE2\xE2", 5, 2},              // unfinished ones at the end all go
      {"ab\xE2\x82\xF0", 5, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.whole, strWholeChars(c.text, c.n)) << c.text << " " << c.n;
    EXPECT_EQ(c.whole, strWholeChars(c.text, c.whole)) << "a second cut of " << c.text;
  }
}

TEST(strlib, TrimTable) {
  struct Case {
    const char* text;
    const char* part;
    const char* all;   // strtrim_all
    const char* ends;  // strtrim
  } cases[] = {
      {"  a b  ", " ", "ab", "a b"},
      {"--x--y--", "--", "xy", "x--y"},
      {"ababab", "ab", "", ""},
      {"abc", "z", "abc", "abc"},
      {"", " ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string a = c.text, e = c.text;
    EXPECT_EQ(strtrim_all(a.data(), c.part), (int)strlen(c.all));
    EXPECT_STREQ(a.c_str(), c.all);
    EXPECT_EQ(strtrim(e.data(), c.part), (int)strlen(c.ends));
    EXPECT_STREQ(e.c_str(), c.ends);
  }
}

TEST(strlib, SplitInPlace) {
  struct Case {
    const char* text;
    const char* separator;
    std::vector<std::string> parts;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"one", ",", {"one"}},
      {"k=>v=>", "=>", {"k", "v", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    LinkedList list;
    LinkedList_Initialize(&list);
    EXPECT_EQ(strspl(text.data(), c.separator, &list), (int)c.parts.size());
    std::vector<std::string> got;
    for (LinkedListNode* n = list.first; n != NULL; n = n->next) got.push_back((const char*)n->item);
    EXPECT_EQ(got, c.parts);
    LinkedList_Dispose(&list);
  }
}

TEST(strlib, HeapCopies) {
  char* s = strdup_("first");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "first");
  strset(&s, "second");
  EXPECT_STREQ(s, "second");
  strset(&s, NULL);
  EXPECT_STREQ(s, "second");
  strset(NULL, "x");
  EXPECT_EQ(strdup_(NULL), nullptr);
  WAllocator_Free(s);
}

}  // namespace
