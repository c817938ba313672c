#include "md5/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "TestSupport.h"
#include "hex/hex.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) { return hex_toString(p, n); }

TEST(md5, Rfc1321TestSuite) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.digest, MD5_HashToString(c.text.data(), c.text.size())) << c.text;
    // Fed one byte at a time the digest is the same.
    MD5_Context ctx;
    ASSERT_EQ(0, MD5_Init(&ctx));
    for (char ch : c.text) MD5_Update(&ctx, &ch, 1);
    uint8_t d[16];
    ASSERT_EQ(0, MD5_Final(d, &ctx));
    EXPECT_EQ(c.digest, Hex(d, 16));
  }
}

TEST(md5, FinalWipesTheContext) {
  MD5_Context ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, "secret material", 15);
  uint8_t d[16];
  MD5_Final(d, &ctx);
  const uint8_t* p = (const uint8_t*)&ctx;
  for (size_t i = 0; i < sizeof ctx; i++) ASSERT_EQ(0, p[i]) << i;
}

class md5Files : public ::testing::Test {
 protected:
  tuvotest::TempDir dir;
  std::string Make(const std::string& name, size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s = tuvotest::RandomBytes(rng, size);
    std::string path = dir.file(name);
    EXPECT_TRUE(tuvotest::WriteFile(path, s));
    return path;
  }
  static std::string Md5sum(const std::string& path) {
    std::string out;
    EXPECT_EQ(0, tuvotest::RunCommand("md5sum '" + path + "'", &out));
    return out.substr(0, 32);
  }
};

TEST_F(md5Files, MatchMd5sum) {
  for (size_t size : {0ul, 1ul, 63ul, 64ul, 65ul, 8191ul, 8192ul, 8193ul, 100000ul}) {
    std::string path = Make("f" + std::to_string(size), size, (unsigned)size);
    std::string want = Md5sum(path);
    EXPECT_EQ(want, std::string(MD5_HashFileToString(path.c_str()))) << size;
    uint8_t expected[16];
    ASSERT_EQ(16, hex_parse(want.c_str(), 32, expected, 16));
    EXPECT_EQ(1, MD5_ValidateFile(path.c_str(), expected)) << size;
    expected[15] ^= 1;
    EXPECT_EQ(0, MD5_ValidateFile(path.c_str(), expected)) << size;
  }
}

TEST_F(md5Files, UnreadableFiles) {
  std::string missing = dir.file("missing");
  uint8_t zero[16] = {0};
  EXPECT_EQ(255, MD5_ValidateFile(missing.c_str(), zero));
  EXPECT_STREQ("00000000000000000000000000000000", MD5_HashFileToString(missing.c_str()));
  std::string a = Make("a", 5000, 1);
  std::string a2 = Make("a2", 5000, 1);
  std::string b = Make("b", 5000, 2);
  EXPECT_EQ(0, MD5_CompareFiles(a.c_str(), a2.c_str()));
  EXPECT_NE(0, MD5_CompareFiles(a.c_str(), b.c_str()));
  // Nothing is known about a file that cannot be read: never "equal".
  EXPECT_EQ(-1, MD5_CompareFiles(missing.c_str(), dir.file("missing2").c_str()));
  EXPECT_EQ(-1, MD5_CompareFiles(a.c_str(), missing.c_str()));
}

}  // namespace
