#include "base64/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

TEST(base64, AgreesWithPythonIncludingUrlEscaping) {
  tuvotest::TempDir dir;
  std::mt19937 rng(9);
  std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "hi", "\xfb\xff\xfe",
                                     std::string(3, '\0')};
  for (int i = 0; i < 20; i++) inputs.push_back(tuvotest::RandomBytes(rng, rng() % 400));
  std::vector<std::string> paths = tuvotest::WriteInputFiles(dir, inputs);
  ASSERT_EQ(inputs.size(), paths.size());
  std::string script = "import base64\n";
  for (const std::string& path : paths)
    script += "e=base64.b64encode(open('" + path +
              "','rb').read()).decode()\n"
              "print('='+e, '='+e.translate(str.maketrans('+/=', '-._')))\n";
  std::string out;
  ASSERT_EQ(0, tuvotest::RunPython(script, &out));
  std::istringstream lines(out);
  for (const std::string& in : inputs) {
    std::string want, wantUrl;
    ASSERT_TRUE(lines >> want >> wantUrl);
    want = want.substr(1);
    wantUrl = wantUrl.substr(1);
    int n = (int)in.size();
    EXPECT_EQ((int)want.size(), base64_length(n));
    std::vector<char> enc(base64_length(n) + 1, '#');
    ASSERT_EQ((int)want.size(), base64_encode_s(in.data(), n, enc.data(), (int)enc.size()));
    EXPECT_EQ(want, std::string(enc.data()));
    std::vector<char> url(enc.size());
    EXPECT_EQ(url.data(), base64_escape_url(url.data(), enc.data()));
    EXPECT_EQ(wantUrl, std::string(url.data()));
    std::vector<char> plain(enc.size());
    base64_unescape_url(plain.data(), url.data());
    EXPECT_EQ(want, std::string(plain.data()));
    // Decoding Python's text gives the bytes back, into a buffer of exact size.
    std::vector<uint8_t> dec(in.size() + 1, 0xcc);
    int size = n > 0 ? n : 1;
    ASSERT_EQ(n, base64_decode_s(want.c_str(), (int)want.size(), dec.data(), size));
    EXPECT_EQ(0, memcmp(dec.data(), in.data(), in.size()));
    EXPECT_EQ(0xcc, dec[in.size()]) << "wrote past the decoded bytes";
  }
}

TEST(base64, LengthAndSizeChecks) {
  const int lengths[][2] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}};
  for (auto& l : lengths) EXPECT_EQ(l[1], base64_length(l[0])) << l[0];

  char out[8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(-1, base64_encode_s("hi", 2, out, 4));  // no room for the NUL
  EXPECT_EQ('#', out[0]);
  EXPECT_EQ(4, base64_encode_s("hi", 2, out, 5));
  EXPECT_STREQ("aGk=", out);
  EXPECT_EQ(4, base64_encode_w("hi", 2, out));
  EXPECT_STREQ("aGk=", out);
}

TEST(base64, DecodeStopsAtPaddingOrForeignCharacterAndNeverOverruns) {
  struct Case {
    const char* text;
    int n;
    int result;
    const char* bytes;
  } cases[] = {
      {"aGk=", 4, 2, "hi"},   {"aGk", 3, 2, "hi"},         {"aGk=aGk=", 8, 2, "hi"},
      {"aGk!", 4, 2, "hi"},   {"aGkx", 2, 1, "h"},         {"a", 1, 0, ""},
      {"Zm9vYmFy", 8, 6, "foobar"}, {"Zm9v\nYmFy", 9, 3, "foo"}, {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    memset(out, 0, sizeof out);
    EXPECT_EQ(c.result, base64_decode_w(c.text, c.n, out)) << c.text;
    EXPECT_EQ(0, memcmp(out, c.bytes, strlen(c.bytes))) << c.text;
  }
  uint8_t small[4] = {0, 0xcc, 0xcc, 0xcc};
  EXPECT_EQ(-1, base64_decode_s("aGk=", 4, small, 1));
  EXPECT_EQ('h', small[0]);
  EXPECT_EQ(0xcc, small[1]);
  uint8_t three[4] = {0, 0, 0, 0xcc};
  EXPECT_EQ(-1, base64_decode_s("Zm9vYmFy", 8, three, 3));
  EXPECT_EQ(0xcc, three[3]);
  EXPECT_EQ(2, base64_decode_s("aGk=", 4, small, 2));
}

TEST(base64, Alphabet) {
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", global_base64_chars);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(1, base64_is_base64(global_base64_chars[i]));
    EXPECT_EQ(i, base64_findChar(global_base64_chars[i]));
  }
  for (int c : {(int)'=', (int)'-', (int)'.', (int)'_', (int)' ', 0, 0x80}) {
    EXPECT_EQ(0, base64_is_base64(c)) << c;
    EXPECT_EQ(0, base64_findChar(c)) << c;
  }
  char out[16];
  EXPECT_STREQ("a-b.c_", base64_escape_url(out, "a+b/c="));
  EXPECT_STREQ("a+b/c=", base64_unescape_url(out, "a-b.c_"));
  char inPlace[] = "+/==";
  EXPECT_STREQ("-.__", base64_escape_url(inPlace, inPlace));
}

}  // namespace
