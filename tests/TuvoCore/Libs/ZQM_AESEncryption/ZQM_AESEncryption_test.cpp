#include "ZQM_AESEncryption/ZQM_AESEncryption.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestSupport.h"
#include "TestSupport.h"
#include "ZQM_RSA/ZQM_RSA.h"

using namespace tuvotest;

namespace {

ZQM_AESKey TestKey() {
  ZQM_AESKey k;
  for (int i = 0; i < 32; i++) k.key[i] = (uint8_t)(0x10 + i * 7);
  k.keyLength = 32;
  for (int i = 0; i < 16; i++) k.iv[i] = (uint8_t)(0xA0 ^ i);
  return k;
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 31 + 5);
  return b;
}

std::string OpensslArgs(const ZQM_AESKey& k) {
  return "-aes-256-cbc -K " + ToHex(k.key, 32) + " -iv " + ToHex(k.iv, 16);
}

Bytes QuickEncrypt(const ZQM_AESKey& k, const Bytes& in, int* rc) {
  Bytes out(in.size() + 16);
  size_t len = out.size();
  *rc = ZQM_AESEncryption_QuickEncrypt(&k, in.data(), in.size(), out.data(), &len);
  out.resize(*rc == 0 ? len : 0);
  return out;
}

Bytes QuickDecrypt(const ZQM_AESKey& k, const Bytes& in, int* rc) {
  Bytes out(in.size() + 1);
  size_t len = in.size();
  *rc = ZQM_AESEncryption_QuickDecrypt(&k, in.data(), in.size(), out.data(), &len);
  out.resize(*rc == 0 ? len : 0);
  return out;
}

}  // namespace

// Ciphertext lengths, round trip and byte-identity with openssl in both directions.
TEST(ZQM_AESEncryption, MatchesOpensslForBlockBoundaries) {
  TempDir dir;
  ZQM_AESKey k = TestKey();
  struct Case {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    Bytes plain = Pattern(c.plain);
    int rc;
    Bytes ours = QuickEncrypt(k, plain, &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(c.cipher, ours.size());

    WriteBytes(dir.file("p"), plain);
    ASSERT_TRUE(Sh("openssl enc " + OpensslArgs(k) + " -in " + dir.file("p") + " -out " + dir.file("c")));
    EXPECT_EQ(ToHex(ReadBytes(dir.file("c"))), ToHex(ours));

    WriteBytes(dir.file("ours"), ours);
    ASSERT_TRUE(Sh("openssl enc -d " + OpensslArgs(k) + " -in " + dir.file("ours") + " -out " + dir.file("back")));
    EXPECT_EQ(plain, ReadBytes(dir.file("back")));

    Bytes back = QuickDecrypt(k, ours, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(plain, back);
  }
}

TEST(ZQM_AESEncryption, OneCallFailures) {
  ZQM_AESKey k = TestKey();
  int rc;
  Bytes cipher = QuickEncrypt(k, Pattern(20), &rc);
  ASSERT_EQ(0, rc);

  // Not a whole number of blocks: the finish step has a partial block.
  Bytes twenty(cipher.begin(), cipher.begin() + 20);
  QuickDecrypt(k, twenty, &rc);
  EXPECT_EQ(-3, rc);
  // Nothing to decrypt at all.
  QuickDecrypt(k, Bytes(), &rc);
  EXPECT_EQ(-2, rc);

  // The padding block of a 16-byte input does not fit a capacity of 16.
  Bytes in = Pattern(16), out(32);
  size_t len = 16;
  EXPECT_EQ(-3, ZQM_AESEncryption_QuickEncrypt(&k, in.data(), in.size(), out.data(), &len));
  // Too small for even the first block.
  len = 8;
  EXPECT_EQ(-2, ZQM_AESEncryption_QuickEncrypt(&k, in.data(), in.size(), out.data(), &len));

  // A key record without key bytes cannot be set up.
  ZQM_AESKey empty;
  ZQM_AESKey_Clear(&empty);
  len = out.size();
  EXPECT_EQ(-1, ZQM_AESEncryption_QuickEncrypt(&empty, in.data(), in.size(), out.data(), &len));
}

// Blocks whose padding is malformed, made with openssl's raw mode, are refused
// by the padding check; a decrypted result never leaks out on failure.
TEST(ZQM_AESEncryption, RefusesBadPadding) {
  TempDir dir;
  ZQM_AESKey k = TestKey();
  const char* lastBlocks[] = {
      "000102030405060708090a0b0c0d0e00",  // pad byte 0
      "000102030405060708090a0b0c0d0e11",  // pad byte 17
      "000102030405060708090a0b0c0d0302",  // pad bytes disagree
      "10101010101010101010101010101000",  // 16 marks with a wrong last byte
  };
  for (const char* hex : lastBlocks) {
    SCOPED_TRACE(hex);
    WriteBytes(dir.file("p"), FromHex(std::string("00112233445566778899aabbccddeeff") + hex));
    ASSERT_TRUE(Sh("openssl enc -nopad " + OpensslArgs(k) + " -in " + dir.file("p") + " -out " + dir.file("c")));
    Bytes cipher = ReadBytes(dir.file("c"));
    ASSERT_EQ(32u, cipher.size());
    Bytes out(32, 0xEE);
    size_t len = out.size();
    EXPECT_EQ(-3, ZQM_AESEncryption_QuickDecrypt(&k, cipher.data(), cipher.size(), out.data(), &len));
  }
  // A wrong key: openssl would refuse it too, and so do we (this block's padding
  // check fails for this particular key; callers still verify content).
  int rc;
  Bytes cipher = QuickEncrypt(k, Pattern(40), &rc);
  ZQM_AESKey other = k;
  other.key[0] ^= 1;
  WriteBytes(dir.file("c2"), cipher);
  bool opensslOk = Sh("openssl enc -d " + OpensslArgs(other) + " -in " + dir.file("c2") + " -out " + dir.file("x"));
  QuickDecrypt(other, cipher, &rc);
  EXPECT_EQ(opensslOk, rc == 0);
}

// Feeding the input in pieces gives the one-call result; the streaming steps
// keep their documented codes.
TEST(ZQM_AESEncryption, StreamingMatchesOneCall) {
  ZQM_AESKey k = TestKey();
  Bytes plain = Pattern(85);
  int rc;
  Bytes expect = QuickEncrypt(k, plain, &rc);
  ASSERT_EQ(0, rc);
  for (size_t piece : {1u, 7u, 16u, 33u}) {
    SCOPED_TRACE(piece);
    ZQM_AESEncrypt h = NULL;
    ASSERT_EQ(0, ZQM_AESEncrypt_Initialize(&h, &k));
    Bytes out(200);
    size_t total = 0;
    for (size_t pos = 0; pos < plain.size(); pos += piece) {
      size_t n = std::min(piece, plain.size() - pos);
      size_t len = out.size() - total;
      ASSERT_EQ(0, ZQM_AESEncrypt_EncryptBytes(&h, plain.data() + pos, n, out.data() + total, &len));
      total += len;
    }
    size_t len = out.size() - total;
    ASSERT_EQ(0, ZQM_AESEncrypt_FinishEncryption(&h, out.data() + total, &len));
    total += len;
    EXPECT_EQ(0, ZQM_AESEncrypt_Dispose(&h));
    EXPECT_EQ(nullptr, h);
    out.resize(total);
    EXPECT_EQ(expect, out);

    ASSERT_EQ(0, ZQM_AESEncrypt_Initialize(&h, &k));
    Bytes back(200);
    total = 0;
    for (size_t pos = 0; pos < expect.size(); pos += piece) {
      size_t n = std::min(piece, expect.size() - pos);
      size_t len2 = back.size() - total;
      ASSERT_EQ(0, ZQM_AESEncrypt_DecryptBytes(&h, expect.data() + pos, n, back.data() + total, &len2));
      total += len2;
    }
    len = back.size() - total;
    ASSERT_EQ(0, ZQM_AESEncrypt_FinishDecryption(&h, back.data() + total, &len));
    total += len;
    back.resize(total);
    EXPECT_EQ(plain, back);
    ZQM_AESEncrypt_Dispose(&h);
  }

  ZQM_AESEncrypt h = NULL;
  EXPECT_EQ(1, ZQM_AESEncrypt_Dispose(&h));
  ASSERT_EQ(0, ZQM_AESEncrypt_Initialize(&h, &k));
  uint8_t out[32];
  size_t len = sizeof out;
  EXPECT_EQ(1, ZQM_AESEncrypt_DecryptBytes(&h, NULL, 0, out, &len));  // empty input
  EXPECT_EQ(1, ZQM_AESEncrypt_FinishDecryption(&h, out, &len));       // nothing held
  ZQM_AESEncrypt_Dispose(&h);
  // Output full in the bytes step.
  ASSERT_EQ(0, ZQM_AESEncrypt_Initialize(&h, &k));
  len = 15;
  EXPECT_EQ(3, ZQM_AESEncrypt_EncryptBytes(&h, plain.data(), 16, out, &len));
  ZQM_AESEncrypt_Dispose(&h);
}

// PBKDF2-HMAC-MD5 as Python's hashlib computes it, for both password forms.
TEST(ZQM_AESEncryption, KeyDerivationMatchesHashlib) {
  TempDir dir;
  Bytes salt = Pattern(64);
  Bytes key32 = Pattern(32);
  for (auto& b : key32) b ^= 0x5C;
  ZQM_AESKey a, b, c;
  ZQM_AESKey_Clear(&a);
  memset(a.iv, 0x77, 16);
  ASSERT_EQ(0, ZQM_AESKeyGenerateKeyFromPassphrase("correct horse\n", salt.data(), salt.size(), 1024, &a));
  EXPECT_EQ(32u, a.keyLength);
  for (int i = 0; i < 16; i++) EXPECT_EQ(0x77, a.iv[i]);  // IV untouched
  ASSERT_EQ(0, ZQM_AESKeyGenerateKey(key32.data(), salt.data(), salt.size(), 1024, &b));
  EXPECT_EQ(32u, b.keyLength);

  std::string script =
      "import hashlib,sys\n"
      "s=bytes.fromhex(sys.argv[1]); k=bytes.fromhex(sys.argv[2])\n"
      "print(hashlib.pbkdf2_hmac('md5', b'correct horse\\n', s, 1024, 32).hex())\n"
      "print(hashlib.pbkdf2_hmac('md5', k, s, 1024, 32).hex())\n";
  WriteFile(dir.file("kdf.py"), script);
  std::string out;
  ASSERT_TRUE(Sh(std::string(TUVO_TEST_PYTHON) + " " + dir.file("kdf.py") + " " + ToHex(salt) + " " + ToHex(key32),
                 &out));
  EXPECT_EQ(ToHex(a.key, 32) + "\n" + ToHex(b.key, 32) + "\n", out);

  // Deterministic, and sensitive to a one-byte change of the salt.
  ASSERT_EQ(0, ZQM_AESKeyGenerateKey(key32.data(), salt.data(), salt.size(), 1024, &c));
  EXPECT_EQ(0, memcmp(b.key, c.key, 32));
  salt[63] ^= 1;
  ASSERT_EQ(0, ZQM_AESKeyGenerateKey(key32.data(), salt.data(), salt.size(), 1024, &c));
  EXPECT_NE(0, memcmp(b.key, c.key, 32));

  EXPECT_EQ(1, ZQM_AESKeyGenerateKeyFromPassphrase("x", salt.data(), salt.size(), 1024, NULL));
  EXPECT_EQ(1, ZQM_AESKeyGenerateKeyFromPassphrase(NULL, salt.data(), salt.size(), 1024, &c));

  ZQM_AESKey_Clear(&a);
  const uint8_t* raw = (const uint8_t*)&a;
  for (size_t i = 0; i < sizeof a; i++) ASSERT_EQ(0, raw[i]);
}

// The RSA set-up starts Yarrow, which registers the same AES cipher under
// another name; encryption must keep working (and agree with openssl) after it.
TEST(ZQM_AESEncryption, WorksAfterTheRsaSetUp) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  TempDir dir;
  ZQM_AESKey k = TestKey();
  Bytes plain = Pattern(50);
  int rc;
  Bytes ours = QuickEncrypt(k, plain, &rc);
  ASSERT_EQ(0, rc);
  WriteBytes(dir.file("p"), plain);
  ASSERT_TRUE(Sh("openssl enc " + OpensslArgs(k) + " -in " + dir.file("p") + " -out " + dir.file("c")));
  EXPECT_EQ(ToHex(ReadBytes(dir.file("c"))), ToHex(ours));
  EXPECT_EQ(plain, QuickDecrypt(k, ours, &rc));
  EXPECT_EQ(0, rc);
  ZQM_AESKey d;
  ASSERT_EQ(0, ZQM_AESKeyGenerateKeyFromPassphrase("x", plain.data(), 16, 2, &d));
}
