// P-256 and symmetric wrappers checked against published vectors (FIPS 180-2,
// RFC 4231, RFC 5869, RFC 7914, RFC 3610, RFC 6979) and against openssl and
// Python's cryptography package as independent peers.
#include "MatterCrypto/MatterCrypto.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cstring>
#include <string>

#include "CryptoTestSupport.h"
#include "TestSupport.h"

using tuvotest::Bytes;
using tuvotest::FromHex;
using tuvotest::ToHex;

namespace {

const char* kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* kGHex =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315"
    "ececbb6406837bf51f5";

Bytes Point(const char* hex) { return FromHex(hex); }

// SEC 1 ECPrivateKey DER of a P-256 key, the layout openssl writes with the
// named-curve parameters and the public key.
const char* kSec1Head = "30770201010420";
const char* kSec1Mid = "a00a06082a8648ce3d030107a144034200";
const char* kSpkiHead = "3059301306072a8648ce3d020106082a8648ce3d030107034200";

Bytes Sec1Der(const uint8_t* keypair97) {
  Bytes der = FromHex(kSec1Head);
  der.insert(der.end(), keypair97, keypair97 + 32);
  Bytes mid = FromHex(kSec1Mid);
  der.insert(der.end(), mid.begin(), mid.end());
  der.insert(der.end(), keypair97 + 32, keypair97 + 97);
  return der;
}

Bytes SpkiDer(const uint8_t* point65) {
  Bytes der = FromHex(kSpkiHead);
  der.insert(der.end(), point65, point65 + 65);
  return der;
}

// A key made by openssl: private scalar and public point from its SEC 1 DER.
bool OpensslKey(const std::string& dir, const std::string& name, Bytes* priv, Bytes* pub) {
  std::string base = dir + "/" + name;
  if (!tuvotest::Sh("openssl ecparam -name prime256v1 -genkey -noout -out " + base + ".pem") ||
      !tuvotest::Sh("openssl ec -in " + base + ".pem -outform DER -out " + base + ".der") ||
      !tuvotest::Sh("openssl ec -in " + base + ".pem -pubout -out " + base + ".pub.pem"))
    return false;
  Bytes der = tuvotest::ReadBytes(base + ".der");
  if (der.size() != 121 || ToHex(Bytes(der.begin(), der.begin() + 7)) != kSec1Head) return false;
  priv->assign(der.begin() + 7, der.begin() + 39);
  pub->assign(der.begin() + 56, der.end());
  return true;
}

// ECDSA r || s to DER and back (integers with a leading zero when the top bit is set).
Bytes DerInt(const uint8_t* v) {
  size_t i = 0;
  while (i < 31 && v[i] == 0) i++;
  Bytes out;
  if (v[i] & 0x80) out.push_back(0);
  out.insert(out.end(), v + i, v + 32);
  Bytes t = {0x02, (uint8_t)out.size()};
  t.insert(t.end(), out.begin(), out.end());
  return t;
}
Bytes SigToDer(const uint8_t* sig64) {
  Bytes r = DerInt(sig64), s = DerInt(sig64 + 32);
  Bytes der = {0x30, (uint8_t)(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}
bool DerToSig(const Bytes& der, uint8_t* sig64) {
  if (der.size() < 8 || der[0] != 0x30) return false;
  size_t pos = 2;
  for (int k = 0; k < 2; k++) {
    if (pos + 2 > der.size() || der[pos] != 0x02) return false;
    size_t encoded = der[pos + 1];
    pos += 2;
    if (pos + encoded > der.size()) return false;
    const uint8_t* v = der.data() + pos;
    size_t len = encoded;
    while (len > 32 && *v == 0) v++, len--;
    if (len > 32) return false;
    memset(sig64 + 32 * k, 0, 32);
    memcpy(sig64 + 32 * k + 32 - len, v, len);
    // Step over the integer as encoded, leading zero included.
    pos += encoded;
  }
  return true;
}

}  // namespace

TEST(MatterCrypto, RandomBytesArgumentsAndLimit) {
  EXPECT_EQ(0, MatterCrypto_RandomBytes(NULL, 0));
  EXPECT_EQ(-1, MatterCrypto_RandomBytes(NULL, 1));
  uint8_t a[1024] = {0}, b[1024] = {0}, zero[1024] = {0};
  ASSERT_EQ(0, MatterCrypto_RandomBytes(a, sizeof(a)));
  ASSERT_EQ(0, MatterCrypto_RandomBytes(b, sizeof(b)));
  EXPECT_NE(0, memcmp(a, zero, sizeof(a)));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  uint8_t big[1025];
  EXPECT_EQ(-2, MatterCrypto_RandomBytes(big, sizeof(big)));
  // Disposing and using again reseeds.
  MatterCrypto_Dispose();
  EXPECT_EQ(0, MatterCrypto_RandomBytes(a, 16));
  EXPECT_EQ(0, MatterCrypto_Initialize());
}

TEST(MatterCrypto, HashesMatchPublishedVectors) {
  uint8_t out[64];
  ASSERT_EQ(0, MatterCrypto_SHA256((const uint8_t*)"abc", 3, out));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ToHex(out, 32));
  EXPECT_EQ(-1, MatterCrypto_SHA256(NULL, 1, out));
  EXPECT_EQ(0, MatterCrypto_SHA256(NULL, 0, out));
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ToHex(out, 32));

  // RFC 4231 test case 2.
  const char* data = "what do ya want for nothing?";
  ASSERT_EQ(0, MatterCrypto_HMAC_SHA256((const uint8_t*)"Jefe", 4, (const uint8_t*)data, strlen(data), out));
  EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", ToHex(out, 32));
  EXPECT_EQ(-1, MatterCrypto_HMAC_SHA256(NULL, 4, (const uint8_t*)data, 1, out));
  EXPECT_EQ(-1, MatterCrypto_HMAC_SHA256((const uint8_t*)"k", 1, (const uint8_t*)data, 1, NULL));

  EXPECT_EQ(-1, MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)"p", 1, (const uint8_t*)"s", 1, 0, out, 32));
  EXPECT_EQ(-1, MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)"p", 1, (const uint8_t*)"s", 1, 1, out, 0));
  EXPECT_EQ(-1, MatterCrypto_PBKDF2_HMAC_SHA256(NULL, 1, (const uint8_t*)"s", 1, 1, out, 32));
  EXPECT_EQ(-1, MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)"p", 1, NULL, 1, 1, out, 32));
}

// Published PBKDF2-HMAC-SHA256 vectors: RFC 7914 section 11, and the SHA-256
// forms of the RFC 6070 cases (as Python's hashlib computes them too).
TEST(MatterCrypto, Pbkdf2MatchesPublishedVectors) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    const char* dk;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e3"
       "0bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1"
       "d078478f62b397f33c8d"},
      {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
  };
  for (const Case& c : cases) {
    Bytes dk(strlen(c.dk) / 2);
    ASSERT_EQ(0, MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)c.password.data(), c.password.size(),
                                                 (const uint8_t*)c.salt.data(), c.salt.size(), c.iterations,
                                                 dk.data(), dk.size()));
    EXPECT_EQ(c.dk, ToHex(dk.data(), dk.size())) << c.password << " " << c.iterations;
  }
}

// Keys stored under the earlier derivation (mbedtls's PBKDF2) must come out byte
// for byte the same: passwords around and above the 64-byte HMAC block (hashed
// first), empty ones, salts of 0 to 100 bytes, and outputs that end inside a block.
TEST(MatterCrypto, Pbkdf2AgreesWithMbedtlsAcrossShapes) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  ASSERT_EQ(0, mbedtls_md_setup(&md, info, 1));
  Bytes material(200);
  for (size_t i = 0; i < material.size(); i++) material[i] = (uint8_t)(i * 37 + 11);
  for (size_t passwordLength : {0, 1, 28, 63, 64, 65, 200})
    for (size_t saltLength : {0, 16, 55, 64, 100})
      for (uint32_t iterations : {1u, 2u, 3u, 1000u})
        for (size_t outLength : {1, 31, 32, 33, 80}) {
          const uint8_t* password = passwordLength > 0 ? material.data() : NULL;
          const uint8_t* salt = saltLength > 0 ? material.data() + 50 : NULL;
          static const uint8_t empty[1] = {0};
          Bytes mine(outLength), theirs(outLength);
          ASSERT_EQ(0, MatterCrypto_PBKDF2_HMAC_SHA256(password, passwordLength, salt, saltLength, iterations,
                                                       mine.data(), outLength));
          ASSERT_EQ(0, mbedtls_pkcs5_pbkdf2_hmac(&md, password ? password : empty, passwordLength,
                                                 salt ? salt : empty, saltLength, iterations, (uint32_t)outLength,
                                                 theirs.data()));
          EXPECT_EQ(ToHex(theirs.data(), outLength), ToHex(mine.data(), outLength))
              << passwordLength << " " << saltLength << " " << iterations << " " << outLength;
        }
  mbedtls_md_free(&md);
}

TEST(MatterCrypto, HkdfMatchesRfc5869) {
  struct Case {
    const char *ikm, *salt, *info, *okm;
  } cases[] = {
      // Test case 1.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 2: longer inputs and output.
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Test case 3: no salt, no info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Bytes ikm = FromHex(c.ikm), salt = FromHex(c.salt), info = FromHex(c.info), okm = FromHex(c.okm);
    Bytes out(okm.size());
    ASSERT_EQ(0, MatterCrypto_HKDF_SHA256(ikm.data(), ikm.size(), salt.empty() ? NULL : salt.data(), salt.size(),
                                          info.empty() ? NULL : info.data(), info.size(), out.data(), out.size()));
    EXPECT_EQ(c.okm, ToHex(out));
  }
  uint8_t out[8];
  EXPECT_EQ(-1, MatterCrypto_HKDF_SHA256((const uint8_t*)"k", 1, NULL, 0, NULL, 0, out, 0));
  EXPECT_EQ(-1, MatterCrypto_HKDF_SHA256((const uint8_t*)"k", 1, NULL, 3, NULL, 0, out, 8));
  static uint8_t big[255 * 32 + 1];
  EXPECT_EQ(0, MatterCrypto_HKDF_SHA256((const uint8_t*)"k", 1, NULL, 0, NULL, 0, big, 255 * 32));
  EXPECT_EQ(-2, MatterCrypto_HKDF_SHA256((const uint8_t*)"k", 1, NULL, 0, NULL, 0, big, sizeof(big)));
}

TEST(MatterCrypto, CcmMatchesRfc3610AndRefusesTampering) {
  // RFC 3610 packet vector #1: 8 header bytes, 23 payload bytes, 8-byte tag.
  Bytes key = FromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
  Bytes nonce = FromHex("00000003020100a0a1a2a3a4a5");
  Bytes aad = FromHex("0001020304050607");
  Bytes pt = FromHex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
  Bytes ct(pt.size()), tag(8);
  ASSERT_EQ(0, MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                              pt.data(), pt.size(), ct.data(), tag.data(), tag.size()));
  EXPECT_EQ("588c979a61c663d2f066d0c2c0f989806d5f6b61dac384", ToHex(ct));
  EXPECT_EQ("17e8d12cfdf926e0", ToHex(tag));

  Bytes back(pt.size());
  ASSERT_EQ(0, MatterCrypto_AES128CCM_Decrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                              ct.data(), ct.size(), tag.data(), tag.size(), back.data()));
  EXPECT_EQ(pt, back);

  // One flipped bit in the ciphertext, the tag or the header: -4 and nothing released.
  for (int which = 0; which < 3; which++) {
    Bytes c2 = ct, t2 = tag, a2 = aad;
    (which == 0 ? c2[5] : which == 1 ? t2[7] : a2[0]) ^= 0x01;
    Bytes out(pt.size(), 0xEE);
    EXPECT_EQ(-4, MatterCrypto_AES128CCM_Decrypt(key.data(), nonce.data(), nonce.size(), a2.data(), a2.size(),
                                                 c2.data(), c2.size(), t2.data(), t2.size(), out.data()))
        << which;
    EXPECT_EQ(Bytes(pt.size(), 0), out) << which;
  }
  // Lengths CCM does not allow, and missing arguments.
  EXPECT_EQ(-2, MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), 6, NULL, 0, pt.data(), pt.size(),
                                               ct.data(), tag.data(), 8));
  EXPECT_EQ(-2, MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), 13, NULL, 0, pt.data(), pt.size(),
                                               ct.data(), tag.data(), 5));
  EXPECT_EQ(-1, MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), 13, NULL, 1, pt.data(), pt.size(),
                                               ct.data(), tag.data(), 8));
  EXPECT_EQ(-1, MatterCrypto_AES128CCM_Encrypt(NULL, nonce.data(), 13, NULL, 0, pt.data(), pt.size(), ct.data(),
                                               tag.data(), 8));
  EXPECT_EQ(-1, MatterCrypto_AES128CCM_Decrypt(key.data(), nonce.data(), 13, NULL, 0, ct.data(), ct.size(), NULL, 8,
                                               back.data()));
}

TEST(MatterCrypto, CcmAgreesWithPythonCryptography) {
  // The enrolment's shape: 13-byte nonce, 16-byte tag.
  Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
  Bytes nonce = FromHex("101112131415161718191a1b1c");
  Bytes aad = tuvotest::ToBytes("header");
  Bytes pt = tuvotest::ToBytes("the quick brown fox jumps over the lazy dog, twice over");
  Bytes ct(pt.size()), tag(16);
  ASSERT_EQ(0, MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                              pt.data(), pt.size(), ct.data(), tag.data(), tag.size()));
  std::string out;
  ASSERT_TRUE(tuvotest::Sh(std::string(TUVO_TEST_PYTHON) +
                               " -c \"from cryptography.hazmat.primitives.ciphers.aead import AESCCM;"
                               "print(AESCCM(bytes.fromhex('" +
                               ToHex(key) + "'),16).encrypt(bytes.fromhex('" + ToHex(nonce) + "'),bytes.fromhex('" +
                               ToHex(pt) + "'),bytes.fromhex('" + ToHex(aad) + "')).hex())\"",
                           &out));
  EXPECT_EQ(ToHex(ct) + ToHex(tag) + "\n", out);
}

TEST(MatterCrypto, PointChecksAndArithmetic) {
  Bytes G = Point(kGHex);
  EXPECT_EQ(0, MatterCrypto_P256_PointValid(G.data()));
  EXPECT_EQ(-1, MatterCrypto_P256_PointValid(NULL));
  Bytes bad = G;
  bad[0] = 0x05;
  EXPECT_EQ(-1, MatterCrypto_P256_PointValid(bad.data()));
  bad = G;
  bad[64] ^= 1;  // Y off the curve
  EXPECT_EQ(-1, MatterCrypto_P256_PointValid(bad.data()));
  Bytes zeros(65, 0);
  EXPECT_EQ(-1, MatterCrypto_P256_PointValid(zeros.data()));

  uint8_t one[32] = {0}, two[32] = {0}, three[32] = {0}, out[65], p2[65], p3[65], back[65];
  one[31] = 1;
  two[31] = 2;
  three[31] = 3;
  ASSERT_EQ(0, MatterCrypto_P256_MulG(one, out));
  EXPECT_EQ(ToHex(G), ToHex(out, 65));
  ASSERT_EQ(0, MatterCrypto_P256_MulG(two, p2));
  ASSERT_EQ(0, MatterCrypto_P256_MulG(three, p3));
  // 2G = G + G; 3G = 2G + G; 3G - G = 2G; 3 x G via Mul equals MulG.
  ASSERT_EQ(0, MatterCrypto_P256_PointAdd(G.data(), G.data(), out));
  EXPECT_EQ(ToHex(p2, 65), ToHex(out, 65));
  ASSERT_EQ(0, MatterCrypto_P256_PointAdd(p2, G.data(), out));
  EXPECT_EQ(ToHex(p3, 65), ToHex(out, 65));
  ASSERT_EQ(0, MatterCrypto_P256_PointSub(out, G.data(), back));
  EXPECT_EQ(ToHex(p2, 65), ToHex(back, 65));
  ASSERT_EQ(0, MatterCrypto_P256_Mul(three, G.data(), out));
  EXPECT_EQ(ToHex(p3, 65), ToHex(out, 65));
  // The neutral element cannot be written: a - a and 0 x G fail.
  EXPECT_EQ(-2, MatterCrypto_P256_PointSub(p3, p3, out));
  uint8_t zero[32] = {0};
  EXPECT_EQ(-2, MatterCrypto_P256_MulG(zero, out));
  // n x G is the neutral element too (and n is no scalar).
  Bytes n = FromHex(kOrderHex);
  EXPECT_EQ(-2, MatterCrypto_P256_MulG(n.data(), out));
  // Points off the curve are refused before any arithmetic.
  bad = G;
  bad[64] ^= 1;
  EXPECT_EQ(-1, MatterCrypto_P256_Mul(three, bad.data(), out));
  EXPECT_EQ(-1, MatterCrypto_P256_PointAdd(G.data(), bad.data(), out));
  EXPECT_EQ(-1, MatterCrypto_P256_PointSub(bad.data(), G.data(), out));
  EXPECT_EQ(-1, MatterCrypto_P256_MulG(NULL, out));
  EXPECT_EQ(-1, MatterCrypto_P256_Mul(three, G.data(), NULL));

  // Random a, b: (a + b) - b = a.
  uint8_t s1[32], s2[32], A[65], B[65], sum[65];
  ASSERT_EQ(0, MatterCrypto_P256_RandomScalar(s1));
  ASSERT_EQ(0, MatterCrypto_P256_RandomScalar(s2));
  ASSERT_EQ(0, MatterCrypto_P256_MulG(s1, A));
  ASSERT_EQ(0, MatterCrypto_P256_MulG(s2, B));
  ASSERT_EQ(0, MatterCrypto_P256_PointAdd(A, B, sum));
  ASSERT_EQ(0, MatterCrypto_P256_PointSub(sum, B, back));
  EXPECT_EQ(ToHex(A, 65), ToHex(back, 65));
}

TEST(MatterCrypto, ScalarReduceModuloOrder) {
  Bytes n = FromHex(kOrderHex);
  uint8_t out[32];
  ASSERT_EQ(0, MatterCrypto_P256_ScalarReduce(n.data(), n.size(), out));
  EXPECT_EQ(std::string(64, '0'), ToHex(out, 32));
  Bytes n1 = n;
  n1[31] += 1;
  ASSERT_EQ(0, MatterCrypto_P256_ScalarReduce(n1.data(), n1.size(), out));
  EXPECT_EQ(std::string(62, '0') + "01", ToHex(out, 32));
  // A 40-byte value, as the passcode derivation reduces, checked against Python.
  Bytes v = FromHex("f1e2d3c4b5a697887766554433221100ffeeddccbbaa99887766554433221100deadbeefcafebabe");
  ASSERT_EQ(0, MatterCrypto_P256_ScalarReduce(v.data(), v.size(), out));
  std::string py;
  ASSERT_TRUE(tuvotest::Sh(std::string(TUVO_TEST_PYTHON) + " -c \"print((int('" + ToHex(v) + "',16)%int('" +
                               kOrderHex + "',16)).to_bytes(32,'big').hex())\"",
                           &py));
  EXPECT_EQ(py, ToHex(out, 32) + "\n");
  EXPECT_EQ(0, MatterCrypto_P256_ScalarReduce(NULL, 0, out));
  EXPECT_EQ(std::string(64, '0'), ToHex(out, 32));
  EXPECT_EQ(-1, MatterCrypto_P256_ScalarReduce(NULL, 1, out));
}

TEST(MatterCrypto, EcdhAgreesWithOpenssl) {
  tuvotest::TempDir dir;
  Bytes peerPriv, peerPub;
  ASSERT_TRUE(OpensslKey(dir.path(), "peer", &peerPriv, &peerPub));
  uint8_t kp[97], shared[32], shared2[32];
  ASSERT_EQ(0, MatterCrypto_P256_GenerateKeypair(kp));
  EXPECT_EQ(0, MatterCrypto_P256_PointValid(kp + 32));
  ASSERT_TRUE(tuvotest::WriteBytes(dir.file("own.der"), Sec1Der(kp)));
  ASSERT_TRUE(tuvotest::WriteBytes(dir.file("own.spki.der"), SpkiDer(kp + 32)));
  ASSERT_TRUE(tuvotest::Sh("openssl pkey -pubin -inform DER -in " + dir.file("own.spki.der") + " -out " +
                           dir.file("own.pub.pem")));

  // Ours with the peer's public key; openssl with the peer's private key and ours.
  ASSERT_EQ(0, MatterCrypto_P256_ECDH(kp, peerPub.data(), shared));
  ASSERT_TRUE(tuvotest::Sh("openssl pkeyutl -derive -inkey " + dir.file("peer.pem") + " -peerkey " +
                           dir.file("own.pub.pem") + " -out " + dir.file("z1")));
  EXPECT_EQ(ToHex(tuvotest::ReadBytes(dir.file("z1"))), ToHex(shared, 32));
  // openssl with our private key (as SEC 1 DER) agrees too.
  ASSERT_TRUE(tuvotest::Sh("openssl ec -inform DER -in " + dir.file("own.der") + " -out " + dir.file("own.pem")));
  ASSERT_TRUE(tuvotest::Sh("openssl pkeyutl -derive -inkey " + dir.file("own.pem") + " -peerkey " +
                           dir.file("peer.pub.pem") + " -out " + dir.file("z2")));
  EXPECT_EQ(ToHex(shared, 32), ToHex(tuvotest::ReadBytes(dir.file("z2"))));
  ASSERT_EQ(0, MatterCrypto_P256_ECDH(peerPriv.data(), kp + 32, shared2));
  EXPECT_EQ(ToHex(shared, 32), ToHex(shared2, 32));

  Bytes bad = peerPub;
  bad[40] ^= 0x10;
  EXPECT_EQ(-1, MatterCrypto_P256_ECDH(kp, bad.data(), shared));
  uint8_t zero[32] = {0};
  EXPECT_EQ(-2, MatterCrypto_P256_ECDH(zero, peerPub.data(), shared));
}

TEST(MatterCrypto, EcdsaIsDeterministicPerRfc6979) {
  // RFC 6979 A.2.5, P-256 with SHA-256, message "sample".
  Bytes d = FromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  uint8_t sig[64], pub[65];
  ASSERT_EQ(0, MatterCrypto_P256_ECDSA_Sign(d.data(), (const uint8_t*)"sample", 6, sig));
  EXPECT_EQ("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716", ToHex(sig, 32));
  EXPECT_EQ("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8", ToHex(sig + 32, 32));
  ASSERT_EQ(0, MatterCrypto_P256_MulG(d.data(), pub));
  EXPECT_EQ(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f"
      "5177a3c294d4462299",
      ToHex(pub, 65));
  EXPECT_EQ(0, MatterCrypto_P256_ECDSA_Verify(pub, (const uint8_t*)"sample", 6, sig));
  EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(pub, (const uint8_t*)"samplf", 6, sig));
  sig[63] ^= 1;
  EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(pub, (const uint8_t*)"sample", 6, sig));
  uint8_t zeros[64] = {0};
  EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(pub, (const uint8_t*)"sample", 6, zeros));
  pub[64] ^= 1;
  EXPECT_EQ(-1, MatterCrypto_P256_ECDSA_Verify(pub, (const uint8_t*)"sample", 6, sig));
  EXPECT_EQ(-1, MatterCrypto_P256_ECDSA_Sign(NULL, (const uint8_t*)"x", 1, sig));
  EXPECT_EQ(-1, MatterCrypto_P256_ECDSA_Sign(d.data(), NULL, 1, sig));
}

TEST(MatterCrypto, EcdsaInteroperatesWithOpenssl) {
  tuvotest::TempDir dir;
  const std::string msg = "enrolment request body\n";
  ASSERT_TRUE(tuvotest::WriteFile(dir.file("msg"), msg));

  // Our signature verified by openssl.
  uint8_t kp[97], sig[64];
  ASSERT_EQ(0, MatterCrypto_P256_GenerateKeypair(kp));
  ASSERT_EQ(0, MatterCrypto_P256_ECDSA_Sign(kp, (const uint8_t*)msg.data(), msg.size(), sig));
  ASSERT_TRUE(tuvotest::WriteBytes(dir.file("own.spki.der"), SpkiDer(kp + 32)));
  ASSERT_TRUE(tuvotest::WriteBytes(dir.file("own.sig"), SigToDer(sig)));
  EXPECT_TRUE(tuvotest::Sh("openssl dgst -sha256 -verify " + dir.file("own.spki.der") + " -keyform DER -signature " +
                           dir.file("own.sig") + " " + dir.file("msg")));
  // ...and refused by it for another message.
  ASSERT_TRUE(tuvotest::WriteFile(dir.file("msg2"), msg + "x"));
  EXPECT_FALSE(tuvotest::Sh("openssl dgst -sha256 -verify " + dir.file("own.spki.der") +
                            " -keyform DER -signature " + dir.file("own.sig") + " " + dir.file("msg2")));

  // openssl's signature verified by us.
  Bytes priv, pub;
  ASSERT_TRUE(OpensslKey(dir.path(), "peer", &priv, &pub));
  ASSERT_TRUE(tuvotest::Sh("openssl dgst -sha256 -sign " + dir.file("peer.pem") + " -out " + dir.file("peer.sig") +
                           " " + dir.file("msg")));
  uint8_t theirs[64];
  ASSERT_TRUE(DerToSig(tuvotest::ReadBytes(dir.file("peer.sig")), theirs));
  EXPECT_EQ(0, MatterCrypto_P256_ECDSA_Verify(pub.data(), (const uint8_t*)msg.data(), msg.size(), theirs));
  EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(pub.data(), (const uint8_t*)msg.data(), msg.size() - 1, theirs));
  EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(kp + 32, (const uint8_t*)msg.data(), msg.size(), theirs));
}
