#include "wString/wString.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "WAllocator/WAllocator.h"

namespace {

// Every view and both lengths agree, the text ends at length, the block past it
// is zero and the capacity is a whole multiple of the growth step.
void ExpectConsistent(const wString& s) {
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(s.data, s.text);
  EXPECT_EQ((void*)s.data, (void*)s.bytes);
  EXPECT_EQ(s.length, s.size);
  EXPECT_LE(s.length, s.capacity);
  EXPECT_EQ(s.capacity % s.growthStep, 0u);
  for (uint32_t i = s.length; i <= s.capacity; i++) ASSERT_EQ(s.data[i], 0) << "byte " << i << " of " << s.capacity;
}

std::string Text(const wString& s) { return std::string(s.data, s.length); }

struct Str {
  wString s;
  explicit Str(uint32_t n = 64) { EXPECT_EQ(wString_Initialize(&s, n), 0); }
  ~Str() { wString_Dispose(&s); }
  wString* operator&() { return &s; }
};

// ---------------------------------------------------------------------------
// growth

struct GrowthStep {
  uint32_t append;   // characters appended
  uint32_t capacity; // capacity expected afterwards
};
struct GrowthCase {
  const char* name;
  uint32_t initial;
  std::vector<GrowthStep> steps;
};

TEST(wStringGrowth, WholeStepsOfTheInitialCapacity) {
  const GrowthCase cases[] = {
      {"62 fits in 64", 64, {{62, 64}}},
      {"63 needs a step", 64, {{63, 128}}},
      {"10 then 60 grows once, then 200 adds four steps", 64, {{10, 64}, {60, 128}, {200, 384}}},
      {"exactly one step appended", 64, {{64, 192}}},
      {"small pieces", 4, {{1, 4}, {1, 4}, {1, 8}, {1, 8}, {1, 8}, {1, 8}, {1, 12}}},
      {"step of one", 1, {{1, 3}, {1, 5}, {5, 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Str s(c.initial);
    std::string expect;
    for (const auto& st : c.steps) {
      std::string piece(st.append, 'x');
      for (size_t i = 0; i < piece.size(); i++) piece[i] = (char)('a' + (expect.size() + i) % 26);
      ASSERT_EQ(wString_Append(&s, piece.data(), st.append), 0);
      expect += piece;
      EXPECT_EQ(s.s.capacity, st.capacity);
      EXPECT_EQ(s.s.growthStep, c.initial);
      EXPECT_EQ(Text(s.s), expect);
      ExpectConsistent(s.s);
    }
  }
}

TEST(wStringGrowth, SprintfGrowsOnceAndHoldsEverything) {
  Str s(16);
  std::string hundred(100, 'q');
  ASSERT_EQ(wString_sprintf(&s, "%s", hundred.c_str()), 0);
  EXPECT_EQ(s.s.capacity, 16u + 16u * 7u);
  EXPECT_EQ(Text(s.s), hundred);
  ExpectConsistent(s.s);
  // Appending formats after existing text, growing as often as needed.
  for (int i = 0; i < 200; i++) ASSERT_EQ(wString_sprintf(&s, "<%d>", i), 0);
  std::string expect = hundred;
  for (int i = 0; i < 200; i++) expect += "<" + std::to_string(i) + ">";
  EXPECT_EQ(Text(s.s), expect);
  ExpectConsistent(s.s);
}

TEST(wStringGrowth, AppendOfItsOwnTextSurvivesGrowth) {
  Str s(4);
  wString_Put(&s, "abc");
  for (int i = 0; i < 5; i++) ASSERT_EQ(wString_Append(&s, s.s.data, s.s.length), 0);
  EXPECT_EQ(s.s.length, 3u * 32u);
  std::string expect;
  for (int i = 0; i < 32; i++) expect += "abc";
  EXPECT_EQ(Text(s.s), expect);
  ExpectConsistent(s.s);
  ASSERT_EQ(wString_Concat(&s, &s.s), 0);
  EXPECT_EQ(Text(s.s), expect + expect);
}

// ---------------------------------------------------------------------------
// set, clear, trims

TEST(wStringCore, SetClearTrim) {
  Str s(8);
  wString_Put(&s, "hello world");
  EXPECT_EQ(wString_Set(&s, NULL), 0);
  EXPECT_EQ(Text(s.s), "hello world");
  EXPECT_EQ(wString_Set(&s, "hi"), 0);
  EXPECT_EQ(Text(s.s), "hi");
  ExpectConsistent(s.s);
  EXPECT_EQ(wString_Set(&s, ""), 0);
  EXPECT_EQ(s.s.length, 0u);
  ExpectConsistent(s.s);
  EXPECT_EQ(wString_SetBuffer(&s, "abcdef", 3), 0);
  EXPECT_EQ(Text(s.s), "abc");
  EXPECT_EQ(wString_SetBuffer(&s, NULL, 3), 0);
  EXPECT_EQ(Text(s.s), "abc");
  EXPECT_EQ(wString_Append(&s, NULL, 0), 0);
  EXPECT_EQ(wString_Put(&s, NULL), 0);
  EXPECT_EQ(Text(s.s), "abc");

  wString_Set(&s, "0123456789");
  uint32_t cap = s.s.capacity;
  wString_TrimStart(&s, 3);
  EXPECT_EQ(Text(s.s), "3456789");
  ExpectConsistent(s.s);
  wString_TrimEnd(&s, 2);
  EXPECT_EQ(Text(s.s), "34567");
  ExpectConsistent(s.s);
  wString_TrimEnd(&s, 100);
  EXPECT_EQ(s.s.length, 0u);
  wString_Set(&s, "xy");
  wString_TrimStart(&s, 100);
  EXPECT_EQ(s.s.length, 0u);
  ExpectConsistent(s.s);
  wString_Clear(&s);
  EXPECT_EQ(s.s.capacity, cap);
  ExpectConsistent(s.s);
}

// ---------------------------------------------------------------------------
// split, replace, search

struct SplitCase {
  const char* text;
  const char* separator;
  int count;  // wString_SplitCount
  std::vector<std::string> parts;
};

TEST(wStringSplit, Table) {
  const SplitCase cases[] = {
      {"a,,b,", ",", 4, {"a", "", "b"}},
      {"", ",", 1, {}},
      {"abc", ",", 1, {"abc"}},
      {",a", ",", 2, {"", "a"}},
      {"a--b--", "--", 3, {"a", "b"}},
      {"one two  three", " ", 4, {"one", "two", "", "three"}},
      {"aaa", "aa", 3, {"", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Str s;
    wString_Put(&s, c.text);
    EXPECT_EQ(wString_SplitCount(&s.s, c.separator), c.count);
    wString* parts = NULL;
    int n = wString_Split(&s.s, c.separator, &parts);
    ASSERT_EQ(n, (int)c.parts.size());
    ASSERT_LE(n, c.count);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(Text(parts[i]), c.parts[i]) << "part " << i;
      ExpectConsistent(parts[i]);
      EXPECT_EQ(parts[i].growthStep, 64u);
      wString_Dispose(&parts[i]);
    }
    WAllocator_Free(parts);
  }
}

TEST(wStringReplace, CharTable) {
  struct Case {
    const char* text;
    char from, to;
    int which;
    int result;
    const char* after;
  } cases[] = {
      {"a.b.c.d", '.', '/', 0, 3, "a/b/c/d"},
      {"a.b.c.d", '.', '/', 2, 3, "a.b/c.d"},
      {"a.b.c.d", '.', '/', 4, -1, "a.b.c.d"},
      {"a.b.c.d", '.', '/', -1, 5, "a.b.c/d"},
      {"abc", '.', '/', -1, -1, "abc"},
      {"abc", '.', '/', 0, 0, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " which " + std::to_string(c.which));
    Str s;
    wString_Put(&s, c.text);
    EXPECT_EQ(wString_ReplaceChar(&s.s, c.from, c.to, c.which), c.result);
    EXPECT_EQ(Text(s.s), c.after);
  }
}

TEST(wStringReplace, AllTable) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* after;
  } cases[] = {
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"x.y.z", ".", "::", "x::y::z"},
      {"abc", "", "z", "abc"},
      {"abc", "d", "z", "abc"},
      {"{name} and {name}", "{name}", "a much longer replacement text than the string had room for",
       "a much longer replacement text than the string had room for and a much longer replacement text than the "
       "string had room for"},
      {"remove-me-", "-", "", "removeme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Str s(8);
    wString_Put(&s, c.text);
    EXPECT_GE(wString_ReplaceAll(&s.s, c.pattern, c.replacement), 0);
    EXPECT_EQ(Text(s.s), c.after);
    ExpectConsistent(s.s);
  }
}

TEST(wStringSearch, CompareAndFind) {
  Str s;
  wString_Put(&s, "Hello World");
  EXPECT_EQ(wString_FindChar(&s.s, 'o'), 4);
  EXPECT_EQ(wString_FindChar(&s.s, 'z'), -1);
  EXPECT_EQ(wString_Compare(&s.s, "Hello World"), 0);
  EXPECT_LT(wString_Compare(&s.s, "Hello Worle"), 0);
  EXPECT_GT(wString_Compare(&s.s, "Hello"), 0);
  EXPECT_EQ(wString_CaseCompare(&s.s, "hello"), 0);
  EXPECT_EQ(wString_CaseCompare(&s.s, "HELLO WORLD"), 0);
  EXPECT_EQ(wString_CaseCompare(&s.s, "help"), 4);
  EXPECT_EQ(wString_CaseCompare(&s.s, "Hello World and more"), 12);
  EXPECT_EQ(wString_Contains(&s.s, "lo W"), 1);
  EXPECT_EQ(wString_Contains(&s.s, "low"), 0);
  EXPECT_EQ(wString_StartsWith(&s.s, "Hell"), 1);
  EXPECT_EQ(wString_StartsWith(&s.s, "ello"), 0);
  Str t;
  wString_Put(&t, "abc");
  EXPECT_EQ(wString_EndsWith(&t.s, "bc"), 1);
  EXPECT_EQ(wString_EndsWith(&t.s, "abcd"), 0);
  EXPECT_EQ(wString_EndsWith(&t.s, ""), 1);
}

TEST(wStringSearch, CaseConversionIncludesSwedishLetters) {
  Str s;
  wString_Put(&s, "åäö and Abc");
  EXPECT_EQ(wString_toUpper(&s.s), 3 + 3 + 2);
  EXPECT_EQ(Text(s.s), "ÅÄÖ AND ABC");
  EXPECT_EQ(wString_toLower(&s.s), 3 + 3 + 3);
  EXPECT_EQ(Text(s.s), "åäö and abc");
  ExpectConsistent(s.s);
}

TEST(wStringSearch, JavaScriptDeclarations) {
  Str page;
  wString_Put(&page,
              "<script>\n"
              "var token = \"a\"b\";\n"
              "\tvar count = 42;\n"
              " var empty = \"\";\n"
              "var first = 1;\n"
              "</script>");
  Str out;
  EXPECT_EQ(wString_GetJSStringValue(&page.s, "token", &out.s), 0);
  EXPECT_EQ(Text(out.s), "a\"b");
  EXPECT_EQ(wString_GetJSStringValue(&page.s, "empty", &out.s), 0);
  EXPECT_EQ(Text(out.s), "");
  EXPECT_EQ(wString_GetJSStringValue(&page.s, "missing", &out.s), 1);
  int v = 0;
  EXPECT_EQ(wString_GetJSIntValue(&page.s, "count", &v), 0);
  EXPECT_EQ(v, 42);
  // The declaration must follow a blank, tab or newline.
  Str start;
  wString_Put(&start, "var first = 1;  and more text after");
  EXPECT_EQ(wString_GetJSIntValue(&start.s, "first", &v), 1);
}

// ---------------------------------------------------------------------------
// encodings

TEST(wStringEncoding, JSONSafeEscapesTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"say \"hi\"/bye\n", "say \\\"hi\\\"\\/bye\\n"},
      {std::string("\b\t\n\f\r\"/\\", 8), "\\b\\t\\n\\f\\r\\\"\\/\\\\"},
      {"plain åäö", "plain åäö"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Str s(4);
    wString_Append(&s, c.in.data(), (uint32_t)c.in.size());
    EXPECT_EQ(wString_ToJSONSafe(&s.s), 0);
    EXPECT_EQ(Text(s.s), c.out);
    ExpectConsistent(s.s);
  }
}

TEST(wStringEncoding, RemoveJSONUnsafeKeepsTheSafeBytes) {
  Str s;
  std::string in = "a\"b\\c\x01\x7f{x: 1}°ÅÄÖåäö\ttab";
  wString_Append(&s, in.data(), (uint32_t)in.size());
  wString_RemoveJSONUnsafe(&s.s);
  EXPECT_EQ(Text(s.s), "abc{x: 1}°ÅÄÖåäötab");
  ExpectConsistent(s.s);
}

TEST(wStringEncoding, Base64AgainstPublishedVectors) {
  // RFC 4648 section 10.
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v[0]);
    Str enc(4);
    ASSERT_EQ(wString_AppendAsBase64(&enc.s, v[0], (uint32_t)strlen(v[0])), 0);
    EXPECT_EQ(Text(enc.s), v[1]);
    ExpectConsistent(enc.s);
    Str dec(4);
    ASSERT_EQ(wString_AppendBase64(&dec.s, v[1], (uint32_t)strlen(v[1])), 0);
    EXPECT_EQ(Text(dec.s), v[0]);
    ExpectConsistent(dec.s);
  }
  // Binary round trip, decoding stops at the padding.
  std::string bin;
  for (int i = 0; i < 256; i++) bin += (char)i;
  Str enc;
  wString_AppendAsBase64(&enc.s, bin.data(), (uint32_t)bin.size());
  std::string py;
  ASSERT_EQ(tuvotest::RunCommand("/usr/bin/python3 -c \"import base64,sys;"
                                 "sys.stdout.write(base64.b64encode(bytes(range(256))).decode())\"",
                                 &py),
            0);
  EXPECT_EQ(Text(enc.s), py);
  Str dec;
  wString_AppendBase64(&dec.s, enc.s.data, enc.s.length);
  EXPECT_EQ(Text(dec.s), bin);
  Str partial;
  wString_AppendBase64(&partial.s, "aGk", 3);
  EXPECT_EQ(Text(partial.s), "hi");
}

TEST(wStringEncoding, Latin1ToUtf8MatchesPython) {
  // Every byte 1..255, converted in place, against Python's own codecs.
  std::string latin;
  for (int i = 1; i < 256; i++) latin += (char)i;
  std::string expect;
  ASSERT_EQ(tuvotest::RunCommand("/usr/bin/python3 -c \"import sys;"
                                 "sys.stdout.buffer.write(bytes(range(1,256)).decode('latin-1').encode('utf-8'))\"",
                                 &expect),
            0);
  ASSERT_EQ(expect.size(), 255u + 128u);
  for (uint32_t initial : {16u, 255u, 400u}) {
    SCOPED_TRACE(initial);
    Str s(initial);
    wString_Append(&s, latin.data(), (uint32_t)latin.size());
    EXPECT_EQ(wString_ConvertEncoding(&s.s, 0), 1);  // encoding 0: nothing done
    s.s.encoding = 1;
    EXPECT_EQ(wString_ConvertEncoding(&s.s, 1), 1);  // flag set: nothing done
    EXPECT_EQ(Text(s.s), latin);
    EXPECT_EQ(wString_ConvertEncoding(&s.s, 0), 0);
    EXPECT_EQ(Text(s.s), expect);
    ExpectConsistent(s.s);
    // Converted text is UTF-8 now; a second call leaves it alone.
    EXPECT_EQ(wString_ConvertEncoding(&s.s, 0), 1);
    EXPECT_EQ(Text(s.s), expect);
  }
}

TEST(wStringEncoding, Latin1ToUtf8Internal) {
  struct Case {
    std::string in;
    uint32_t capacity;
    uint32_t result;
    std::string out;
  } cases[] = {
      {"\xE5", 8, 0, "\xC3\xA5"},
      {"abc", 4, 0, "abc"},
      {"ab\xE5", 4, 5, "ab\xE5"},  // needs 4 + NUL: untouched
      {"ab\xE5", 5, 0, "ab\xC3\xA5"},
      {"\xC5r\xF6", 6, 0, "\xC3\x85r\xC3\xB6"},
      {"", 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char block[16] = {0};
    memcpy(block, c.in.data(), c.in.size());
    EXPECT_EQ(Internal_wString_iso8859_1_to_utf8(block, c.capacity), c.result);
    EXPECT_EQ(std::string(block), c.out);
  }
  // iconv is a second independent reference.
  std::string viaIconv;
  ASSERT_EQ(tuvotest::RunCommand("printf 'K\\366k \\344r \\345t' | iconv -f ISO-8859-1 -t UTF-8", &viaIconv), 0);
  char block[32] = "K\xF6k \xE4r \xE5t";
  EXPECT_EQ(Internal_wString_iso8859_1_to_utf8(block, sizeof(block)), 0u);
  EXPECT_EQ(std::string(block), viaIconv);
}

// ---------------------------------------------------------------------------
// files, in a temporary storage root (the working folder)

class wStringFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
  tuvotest::TempDir dir_;
  char old_[4096];
};

TEST_F(wStringFiles, ReadFromFile) {
  std::string big;
  for (int i = 0; i < 3000; i++) big += (char)('A' + i % 50);
  ASSERT_TRUE(tuvotest::WriteFile(dir_.file("big.txt"), big));
  ASSERT_TRUE(tuvotest::WriteFile(dir_.file("empty.txt"), ""));
  mkdir(dir_.file("folder").c_str(), 0777);
  struct Case {
    const char* path;
    int result;
  } cases[] = {{"big.txt", 0}, {"empty.txt", -2}, {"missing.txt", -1}, {"folder", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Str s(64);
    EXPECT_EQ(wString_ReadFromFile(&s.s, c.path, 0), c.result);
    ExpectConsistent(s.s);
    if (c.result == 0) {
      EXPECT_EQ(Text(s.s), big);
    }
  }
  // An absolute path is used as it is.
  Str s(64);
  EXPECT_EQ(wString_ReadFromFile(&s.s, dir_.file("big.txt").c_str(), 1), 0);
  EXPECT_EQ(s.s.length, 3000u);
  // A read-only file can be read.
  chmod(dir_.file("big.txt").c_str(), 0444);
  Str ro(64);
  EXPECT_EQ(wString_ReadFromFilename(&ro.s, ".", "big.txt", 0), 0);
  EXPECT_EQ(Text(ro.s), big);
}

TEST_F(wStringFiles, SaveAppendAndFilename) {
  Str s(8);
  std::string body(5000, 'z');
  body += "end";
  wString_Append(&s, body.data(), (uint32_t)body.size());
  EXPECT_EQ(wString_SaveToFile(&s.s, "out.txt", 0), 0);
  std::string got;
  ASSERT_TRUE(tuvotest::ReadFile(dir_.file("out.txt"), &got));
  EXPECT_EQ(got, body);
  EXPECT_EQ(wString_AppendToFile(&s.s, "out.txt", 0), 0);
  ASSERT_TRUE(tuvotest::ReadFile(dir_.file("out.txt"), &got));
  EXPECT_EQ(got, body + body);
  EXPECT_EQ(wString_SaveToFile(&s.s, "out.txt", 0), 0);  // "w": replaced
  ASSERT_TRUE(tuvotest::ReadFile(dir_.file("out.txt"), &got));
  EXPECT_EQ(got, body);
  mkdir(dir_.file("sub").c_str(), 0777);
  EXPECT_EQ(wString_SaveToFilename(&s.s, "sub", "named.txt", 0), 0);
  ASSERT_TRUE(tuvotest::ReadFile(dir_.file("sub/named.txt"), &got));
  EXPECT_EQ(got, body);
  EXPECT_EQ(wString_SaveToFile(&s.s, "nofolder/x.txt", 0), -2);
  std::string longName(2100, 'n');
  EXPECT_EQ(wString_SaveToFilename(&s.s, "sub", longName.c_str(), 0), -2);
}

TEST_F(wStringFiles, ReadLineHandlesEveryLineEnd) {
  // CRLF, LFCR, CR, LF, LF (empty line), then a last line without an end.
  ASSERT_TRUE(tuvotest::WriteFile(dir_.file("lines.txt"), "a\r\nbb\n\rccc\rd\n\nlast"));
  Str s;
  ASSERT_EQ(wString_OpenFile(&s.s, "lines.txt"), 0);
  EXPECT_EQ(wString_OpenFile(&s.s, "lines.txt"), 1);
  struct Expect {
    int result;
    const char* text;
  } lines[] = {{1, "a"}, {2, "bb"}, {3, "ccc"}, {1, "d"}, {0, ""}, {-1, "last"}, {-1, ""}};
  for (const auto& l : lines) {
    wString_Clear(&s.s);
    EXPECT_EQ(wString_ReadLine(&s.s), l.result);
    EXPECT_EQ(Text(s.s), l.text);
  }
  EXPECT_EQ(wString_CloseFile(&s.s), 0);
  EXPECT_EQ(wString_CloseFile(&s.s), 1);
  EXPECT_EQ(wString_OpenFile(&s.s, "missing.txt"), -1);
  EXPECT_EQ(wString_ReadLine(&s.s), -2);
}

}  // namespace
