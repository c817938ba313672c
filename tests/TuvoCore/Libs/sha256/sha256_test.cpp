#include "sha256/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "TestSupport.h"
#include "hex/hex.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) { return hex_toString(p, n); }

TEST(sha256, Fips180Vectors) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const Case& c : cases) {
    sha256_hash_context ctx;
    ASSERT_EQ(0, sha256_hash_init(&ctx));
    // Uneven pieces across block borders.
    size_t pos = 0, step = 1;
    while (pos < c.text.size()) {
      size_t n = std::min(step, c.text.size() - pos);
      sha256_hash_update(&ctx, c.text.data() + pos, n);
      pos += n;
      step = step * 3 + 1;
    }
    uint8_t d[32];
    ASSERT_EQ(0, sha256_hash_final(&ctx, d));
    EXPECT_EQ(c.digest, Hex(d, 32)) << c.text;
  }
  sha256_hash_context ctx;
  sha256_hash_init(&ctx);
  std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; i++) sha256_hash_update(&ctx, chunk.data(), chunk.size());
  uint8_t d[32];
  sha256_hash_final(&ctx, d);
  EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", Hex(d, 32));
}

TEST(sha256, TransformIsTheCompressionStep) {
  uint8_t block[64] = {0};
  memcpy(block, "abc", 3);
  block[3] = 0x80;
  block[63] = 24;
  sha256_hash_context ctx;
  sha256_hash_init(&ctx);
  ASSERT_EQ(0, sha256_hash_transform(&ctx, block));
  uint8_t d[32];
  for (int i = 0; i < 8; i++)
    for (int k = 0; k < 4; k++) d[4 * i + k] = (uint8_t)(ctx.ctx.state[i] >> (24 - 8 * k));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(d, 32));
}

TEST(sha256, FilesMatchSha256sum) {
  tuvotest::TempDir dir;
  for (size_t size : {0ul, 1ul, 55ul, 63ul, 64ul, 65ul, 1000ul, 100003ul}) {
    std::mt19937 rng((unsigned)size);
    std::string s = tuvotest::RandomBytes(rng, size);
    std::string path = dir.file("f" + std::to_string(size));
    ASSERT_TRUE(tuvotest::WriteFile(path, s));
    std::string out;
    ASSERT_EQ(0, tuvotest::RunCommand("sha256sum '" + path + "'", &out));
    uint8_t d[32];
    ASSERT_EQ(0, sha256_hash_file(path.c_str(), d)) << size;
    EXPECT_EQ(out.substr(0, 64), Hex(d, 32)) << size;
  }
  uint8_t d[32];
  EXPECT_EQ(-1, sha256_hash_file(dir.file("missing").c_str(), d));
  EXPECT_EQ(-1, sha256_hash_file(dir.path().c_str(), d));  // a folder does not open for update
}

}  // namespace
