#include "hex/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "wString/wString.h"

namespace {

TEST(hex, ToStringMatchesPythonHexlify) {
  tuvotest::TempDir dir;
  std::mt19937 rng(5);
  std::vector<std::string> inputs = {"", std::string(1, '\0'), "\x01\xab\xff", std::string(2047, '\x5a')};
  for (int i = 0; i < 6; i++) inputs.push_back(tuvotest::RandomBytes(rng, rng() % 2048));
  std::vector<std::string> paths = tuvotest::WriteInputFiles(dir, inputs);
  ASSERT_EQ(inputs.size(), paths.size());
  std::string script = "import binascii\n";
  for (const std::string& path : paths)
    script += "print('=' + binascii.hexlify(open('" + path + "','rb').read()).decode())\n";
  std::string out;
  ASSERT_EQ(0, tuvotest::RunPython(script, &out));
  std::istringstream lines(out);
  for (const std::string& in : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    const char* got = hex_toString(in.data(), in.size());
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(got, g_StringBuffer);
    EXPECT_EQ(want.substr(1), std::string(got)) << in.size();
    // Round trip through the parser.
    std::vector<uint8_t> back(in.size() + 1);
    EXPECT_EQ((int)in.size(), hex_parse_string(got, back.data(), (int)back.size(), nullptr));
    EXPECT_EQ(0, memcmp(back.data(), in.data(), in.size()));
  }
}

TEST(hex, ToStringRefusesWhatDoesNotFitTheSharedBuffer) {
  std::vector<uint8_t> data(2048, 0xee);
  const char* t = hex_toString(data.data(), 2047);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(4094u, strlen(t));
  EXPECT_EQ(nullptr, hex_toString(data.data(), 2048));
  EXPECT_EQ(nullptr, hex_toString(nullptr, 4));
}

TEST(hex, ParseString) {
  struct Case {
    const char* text;
    int maximum;
    int result;
    int consumed;  // -1: must stay untouched
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0a:ff:10", 8, 3, 8, {0x0a, 0xff, 0x10}},
      {"0aff10", 2, 2, 4, {0x0a, 0xff}},  // stops at the maximum
      {"DEADbeef", 8, 4, 8, {0xde, 0xad, 0xbe, 0xef}},
      {"abc", 8, 1, 2, {0xab}},  // a lone last character is not parsed
      {"", 8, 0, 0, {}},
      {"zz", 8, -1, -1, {}},
      {"00:zz", 8, -1, -1, {}},
      {"a:bc", 8, 2, 4, {0x0a, 0xbc}},  // one digit before a separator
      {"+1", 8, -1, -1, {}},            // no sign, blank or prefix
      {" 1", 8, -1, -1, {}},
      {"-1", 8, -1, -1, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[16] = {0};
    int consumed = -1;
    EXPECT_EQ(c.result, hex_parse_string(c.text, out, c.maximum, &consumed)) << c.text;
    EXPECT_EQ(c.consumed, consumed) << c.text;
    if (c.result > 0) {
      EXPECT_EQ(0, memcmp(out, c.bytes.data(), c.bytes.size())) << c.text;
    }
  }
  uint8_t out[4];
  EXPECT_EQ(2, hex_parse_string("0102", out, 4, nullptr));
}

TEST(hex, ParseWithLengthLimitAndSeparators) {
  struct Case {
    const char* text;
    int length;
    bool ex;
    int result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"01020304", 4, false, 2, {1, 2}},
      {"01020304", 5, false, 2, {1, 2}},  // rounded down to even
      {"01020304", 0, false, 4, {1, 2, 3, 4}},
      {"01020304", 1, false, 4, {1, 2, 3, 4}},
      {"01:02:03", 8, false, 3, {1, 2, 3}},
      {"01-02-03", 0, false, -1, {}},  // '-' is only skipped by the _ex form
      {"01-02-03", 0, true, 3, {1, 2, 3}},
      {"01:02-03", 0, true, 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    uint8_t out[8] = {0};
    int r = c.ex ? hex_parse_ex(c.text, c.length, out, 8) : hex_parse(c.text, c.length, out, 8);
    EXPECT_EQ(c.result, r) << c.text << " " << c.length;
    if (r > 0) {
      EXPECT_EQ(0, memcmp(out, c.bytes.data(), c.bytes.size())) << c.text;
    }
  }
}

TEST(hex, DebugDumpsHaveNoEffect) {
  uint8_t data[400];
  memset(data, 0x11, sizeof data);
  hex_printf(data, sizeof data);
  hex_printf2(data, sizeof data);
  hex_printf_ex(data, sizeof data, "label");
  hex_printf_ex(nullptr, 5, nullptr);
}

}  // namespace
