#include "sha1/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "hex/hex.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) { return hex_toString(p, n); }

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> v(hex.size() / 2);
  hex_parse(hex.c_str(), (int)hex.size(), v.data(), (int)v.size());
  return v;
}

std::string Sha1(const std::string& s) {
  sha1_context c;
  sha1_init(&c);
  sha1_update(&c, s.data(), s.size());
  uint8_t d[20];
  sha1_final(&c, d);
  return Hex(d, 20);
}

TEST(sha1, Fips180Vectors) {
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Sha1("abc"));
  EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
            Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Sha1(""));
  sha1_context c;
  sha1_init(&c);
  std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; i++) sha1_update(&c, chunk.data(), chunk.size());
  uint8_t d[20];
  sha1_final(&c, d);
  EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", Hex(d, 20));
}

TEST(sha1, TransformIsOneCompressionOfTheBlockBuffer) {
  sha1_context c;
  sha1_init(&c);
  // "abc" padded to one block by hand.
  memset(c.ctx.buffer, 0, 64);
  memcpy(c.ctx.buffer, "abc", 3);
  c.ctx.buffer[3] = 0x80;
  c.ctx.buffer[63] = 24;
  ASSERT_EQ(0, sha1_transform(&c));
  uint8_t d[20];
  for (int i = 0; i < 5; i++)
    for (int k = 0; k < 4; k++) d[4 * i + k] = (uint8_t)(c.ctx.state[i] >> (24 - 8 * k));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(d, 20));
}

TEST(sha1, HmacRfc2202) {
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    uint8_t out[20];
    ASSERT_EQ(0, TuvoCore_hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out, 20));
    EXPECT_EQ(c.mac, Hex(out, 20)) << c.data;
  }
}

TEST(sha1, HmacOutputLength) {
  const char* key = "Jefe";
  const char* data = "what do ya want for nothing?";
  uint8_t out[40];
  memset(out, 0xcc, sizeof out);
  ASSERT_EQ(0, TuvoCore_hmac_sha1(key, 4, data, strlen(data), out, 8));
  EXPECT_EQ("effcdf6ae5eb2fa2", Hex(out, 8));
  EXPECT_EQ(0xcc, out[8]);
  memset(out, 0xcc, sizeof out);
  ASSERT_EQ(0, TuvoCore_hmac_sha1(key, 4, data, strlen(data), out, 32));
  EXPECT_EQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79000000000000000000000000", Hex(out, 32));
  EXPECT_EQ(0xcc, out[32]);
}

TEST(sha1, HmacKeyLengthsAgainstPython) {
  // Around the 64-byte block: a longer key is replaced by its digest, a key of
  // exactly 64 bytes is used as it is.
  std::mt19937 rng(21);
  std::vector<size_t> lengths = {0, 1, 20, 63, 64, 65, 200};
  std::vector<std::string> keys, datas;
  std::string script = "import hmac, hashlib\n";
  for (size_t n : lengths) {
    size_t dataLength = rng() % 300;
    std::string k = tuvotest::RandomBytes(rng, n);
    std::string d = tuvotest::RandomBytes(rng, dataLength);
    keys.push_back(k);
    datas.push_back(d);
    script += "print(hmac.new(bytes.fromhex('" + Hex((const uint8_t*)k.data(), k.size()) + "'), bytes.fromhex('" +
              Hex((const uint8_t*)d.data(), d.size()) + "'), hashlib.sha1).hexdigest())\n";
  }
  std::string out;
  ASSERT_EQ(0, tuvotest::RunPython(script, &out));
  std::istringstream lines(out);
  for (size_t i = 0; i < keys.size(); i++) {
    std::string want;
    ASSERT_TRUE(lines >> want);
    uint8_t mac[20];
    ASSERT_EQ(0, TuvoCore_hmac_sha1(keys[i].data(), keys[i].size(), datas[i].data(), datas[i].size(), mac, 20));
    EXPECT_EQ(want, Hex(mac, 20)) << "key length " << keys[i].size();
  }
  // A 65-byte key gives the MAC of its 20-byte digest used as the key.
  std::string k65(65, 'k');
  uint8_t digest[20];
  sha1_context c;
  sha1_init(&c);
  sha1_update(&c, k65.data(), k65.size());
  sha1_final(&c, digest);
  uint8_t m1[20], m2[20];
  TuvoCore_hmac_sha1(k65.data(), 65, "data", 4, m1, 20);
  TuvoCore_hmac_sha1(digest, 20, "data", 4, m2, 20);
  EXPECT_EQ(0, memcmp(m1, m2, 20));
}

}  // namespace
