#include "Communication/ComKey.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestSupport.h"
#include "TestSupport.h"
#include "ZQM_RSA/ZQM_RSA.h"

using namespace tuvotest;

// GNU MP's descriptor as Debian ships it (both are in Debian's libtomcrypt).
extern "C" const ltc_math_descriptor gmp_desc;

namespace {

// One openssl key pair per size for the whole suite (key generation is slow).
class ComKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ok_ = MakeOpensslKey(dir_->path(), "k2048", 2048) && MakeOpensslKey(dir_->path(), "k1024", 1024);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_); }

  static std::string F(const std::string& name) { return dir_->file(name); }
  static void Load(ComKey* key, const std::string& file) {
    Bytes der = ReadBytes(F(file));
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(0, ComKey_Initialize(key));
    ASSERT_EQ(0, ComKey_FromBytes(key, der.data(), der.size()));
  }
  static Bytes Export(const ComKey* key, int kind) {
    Bytes out(4096);
    size_t n = 0;
    EXPECT_EQ(0, ComKey_ToBytes(key, kind, out.data(), out.size(), &n));
    out.resize(n);
    return out;
  }

  static TempDir* dir_;
  static bool ok_;
};
TempDir* ComKeyTest::dir_ = nullptr;
bool ComKeyTest::ok_ = false;

}  // namespace

// Every import form gives back openssl's own PKCS#1 DER; the private form too.
TEST_F(ComKeyTest, ImportsOpensslFormsAndExportsPkcs1) {
  for (const char* bits : {"1024", "2048"}) {
    std::string k = std::string("k") + bits;
    SCOPED_TRACE(k);
    Bytes pub = ReadBytes(F(k + ".pub.der"));
    for (const char* form : {".priv.der", ".pub.der", ".spki.der"}) {
      SCOPED_TRACE(form);
      ComKey key;
      Load(&key, k + form);
      EXPECT_EQ(ToHex(pub), ToHex(Export(&key, COMKEY_KIND_PUBLIC)));
      EXPECT_EQ(std::string(bits) == "1024" ? 1 : 2, ComKey_GetSizeIndex(&key));
      EXPECT_EQ(std::string(form) == ".priv.der", ComKey_IsPrivate(&key) == 1);
      ComKey_Dispose(&key);
    }
    ComKey key;
    Load(&key, k + ".priv.der");
    EXPECT_EQ(ToHex(ReadBytes(F(k + ".priv.der"))), ToHex(Export(&key, COMKEY_KIND_PRIVATE)));
    ComKey_Dispose(&key);
  }
}

TEST_F(ComKeyTest, ExportAndImportFailures) {
  ComKey key;
  ASSERT_EQ(0, ComKey_Initialize(&key));
  uint8_t out[600];
  size_t n = 0;
  EXPECT_EQ(-2, ComKey_ToBytes(&key, COMKEY_KIND_PUBLIC, out, sizeof out, &n));
  Load(&key, "k2048.pub.der");
  EXPECT_EQ(-1, ComKey_ToBytes(&key, 3, out, sizeof out, &n));
  EXPECT_EQ(-1, ComKey_ToBytes(&key, 0, out, sizeof out, &n));
  EXPECT_EQ(-3, ComKey_ToBytes(&key, COMKEY_KIND_PUBLIC, out, 100, &n));      // too small
  EXPECT_EQ(-3, ComKey_ToBytes(&key, COMKEY_KIND_PRIVATE, out, sizeof out, &n));  // no private part

  // Garbage and a truncated key leave the object empty.
  Bytes der = ReadBytes(F("k2048.priv.der"));
  EXPECT_EQ(-1, ComKey_FromBytes(&key, der.data(), der.size() / 2));
  EXPECT_EQ(1, ComKey_IsEmpty(&key));
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_EQ(-1, ComKey_FromBytes(&key, junk, sizeof junk));
  EXPECT_EQ(-1, ComKey_FromBytes(&key, NULL, 0));
  EXPECT_EQ(1, ComKey_IsEmpty(&key));
  ComKey_Dispose(&key);
}

// DER of an RSAPublicKey with the given INTEGER contents (two's complement).
static Bytes PublicDer(const Bytes& n, const Bytes& e) {
  Bytes body;
  for (const Bytes* v : {&n, &e}) {
    body.push_back(0x02);
    if (v->size() >= 128) {
      body.push_back(0x82);
      body.push_back((uint8_t)(v->size() >> 8));
    }
    body.push_back((uint8_t)v->size());
    body.insert(body.end(), v->begin(), v->end());
  }
  Bytes der = {0x30, 0x82, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

// A key a peer hands over with a zero, negative or even modulus, or a zero,
// negative or even exponent, is refused at import: the arithmetic back end
// would otherwise divide by zero (a process abort) or compute nonsense.
TEST_F(ComKeyTest, RefusesKeysWithImpossibleNumbers) {
  ComKey good;
  Load(&good, "k2048.pub.der");
  Bytes pub = Export(&good, COMKEY_KIND_PUBLIC);
  ComKey_Dispose(&good);
  // The modulus of the real key: its INTEGER starts at byte 4 (02 82 01 01 00 ...).
  ASSERT_EQ(0x02, pub[4]);
  Bytes modulus(pub.begin() + 8, pub.begin() + 8 + 257);
  Bytes evenModulus = modulus;
  evenModulus.back() &= 0xFE;
  Bytes negativeModulus(modulus.begin() + 1, modulus.end());  // top bit set: negative
  Bytes smallerModulus(modulus.begin(), modulus.end() - 1);  // 2040 bits, odd
  smallerModulus.back() |= 1;
  const Bytes f4 = {0x01, 0x00, 0x01};
  struct Case {
    const char* what;
    Bytes n, e;
  } cases[] = {
      {"zero modulus", {0x00}, f4},
      {"modulus one", {0x01}, f4},
      {"negative modulus", negativeModulus, f4},
      {"even modulus", evenModulus, f4},
      {"zero exponent", modulus, {0x00}},
      {"exponent one", modulus, {0x01}},
      {"negative exponent", modulus, {0xFF}},
      {"even exponent", modulus, {0x01, 0x00, 0x00}},
      {"exponent above the modulus", smallerModulus, modulus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes der = PublicDer(c.n, c.e);
    ComKey key;
    ASSERT_EQ(0, ComKey_Initialize(&key));
    int rc = ComKey_FromBytes(&key, der.data(), der.size());
    if (rc == 0) {
      // Were it imported, using it must still fail cleanly.
      Bytes sig(ComKey_GetSizeIndex(&key) == 2 ? 256 : 1, 0x00);
      const uint8_t data[] = "x";
      EXPECT_NE(0, ComKey_VerifySignature(&key, data, 1, sig.data(), sig.size()));
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(1, ComKey_IsEmpty(&key));
    ComKey_Dispose(&key);
  }
  // The well-formed key in the same coding still imports.
  Bytes der = PublicDer(modulus, f4);
  ComKey key;
  ASSERT_EQ(0, ComKey_Initialize(&key));
  EXPECT_EQ(0, ComKey_FromBytes(&key, der.data(), der.size()));
  EXPECT_EQ(ToHex(pub), ToHex(Export(&key, COMKEY_KIND_PUBLIC)));
  ComKey_Dispose(&key);
}

// The signature is PKCS#1 v1.5 over the bare digest: openssl's raw pkeyutl
// signature of the 32 digest bytes is identical, and verifyrecover returns them.
TEST_F(ComKeyTest, SignatureMatchesOpensslRawDigestSignature) {
  Bytes data = ToBytes("the signed bytes of a public-key record \x01\x02\x03");
  WriteBytes(F("data"), data);
  ASSERT_TRUE(Sh("openssl dgst -sha256 -binary -out " + F("digest") + " " + F("data")));
  Bytes digest = ReadBytes(F("digest"));
  ASSERT_EQ(32u, digest.size());
  for (const char* k : {"k1024", "k2048"}) {
    SCOPED_TRACE(k);
    ComKey priv, pub;
    Load(&priv, std::string(k) + ".priv.der");
    Load(&pub, std::string(k) + ".pub.der");
    Bytes sig(256);
    size_t n = sig.size();
    ASSERT_EQ(0, ComKey_CreateSignature(&priv, data.data(), data.size(), sig.data(), &n));
    sig.resize(n);
    EXPECT_EQ(std::string(k) == "k1024" ? 128u : 256u, n);

    ASSERT_TRUE(Sh("openssl pkeyutl -sign -inkey " + F(std::string(k) + ".pem") + " -in " + F("digest") + " -out " +
                   F("sig")));
    EXPECT_EQ(ToHex(ReadBytes(F("sig"))), ToHex(sig));
    WriteBytes(F("oursig"), sig);
    ASSERT_TRUE(Sh("openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey " + F(std::string(k) + ".spki.der") +
                   " -in " + F("oursig") + " -out " + F("recovered")));
    EXPECT_EQ(ToHex(digest), ToHex(ReadBytes(F("recovered"))));

    EXPECT_EQ(0, ComKey_VerifySignature(&pub, data.data(), data.size(), sig.data(), sig.size()));
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(-6, ComKey_VerifySignature(&pub, other.data(), other.size(), sig.data(), sig.size()));
    Bytes bad = sig;
    bad[bad.size() / 2] ^= 0x40;
    EXPECT_EQ(-6, ComKey_VerifySignature(&pub, data.data(), data.size(), bad.data(), bad.size()));
    EXPECT_EQ(-5, ComKey_VerifySignature(&pub, data.data(), data.size(), sig.data(), sig.size() - 1));
    // A private key object is refused for verification, a public one for signing.
    EXPECT_EQ(-1, ComKey_VerifySignature(&priv, data.data(), data.size(), sig.data(), sig.size()));
    n = 256;
    EXPECT_EQ(-1, ComKey_CreateSignature(&pub, data.data(), data.size(), sig.data(), &n));
    ComKey_Dispose(&priv);
    ComKey_Dispose(&pub);
  }
}

// A signature over the digest with a DigestInfo (the usual openssl form) must
// not verify: the record formats sign the bare digest only.
TEST_F(ComKeyTest, RefusesDigestInfoSignature) {
  Bytes data = ToBytes("payload");
  WriteBytes(F("d2"), data);
  ASSERT_TRUE(Sh("openssl dgst -sha256 -sign " + F("k2048.pem") + " -out " + F("s2") + " " + F("d2")));
  Bytes sig = ReadBytes(F("s2"));
  ComKey pub;
  Load(&pub, "k2048.pub.der");
  EXPECT_EQ(-6, ComKey_VerifySignature(&pub, data.data(), data.size(), sig.data(), sig.size()));
  ComKey_Dispose(&pub);
}

TEST_F(ComKeyTest, EncryptionInteroperatesWithOpenssl) {
  ComKey priv, pub;
  Load(&priv, "k2048.priv.der");
  Load(&pub, "k2048.spki.der");
  Bytes secret(48);
  for (size_t i = 0; i < secret.size(); i++) secret[i] = (uint8_t)(i * 13 + 1);

  // Ours to openssl; PKCS#1 v1.5 padding is random, so two encryptions differ.
  Bytes c1(256), c2(256);
  size_t n1 = c1.size(), n2 = c2.size();
  ASSERT_EQ(0, ComKey_Encrypt(&pub, secret.data(), secret.size(), c1.data(), &n1));
  ASSERT_EQ(0, ComKey_Encrypt(&pub, secret.data(), secret.size(), c2.data(), &n2));
  ASSERT_EQ(256u, n1);
  EXPECT_NE(c1, c2);
  WriteBytes(F("c1"), c1);
  ASSERT_TRUE(Sh("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + F("k2048.pem") + " -in " +
                 F("c1") + " -out " + F("p1")));
  EXPECT_EQ(secret, ReadBytes(F("p1")));

  // Openssl to ours.
  WriteBytes(F("secret"), secret);
  ASSERT_TRUE(Sh("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 -pubin -keyform DER -inkey " +
                 F("k2048.spki.der") + " -in " + F("secret") + " -out " + F("c3")));
  Bytes c3 = ReadBytes(F("c3"));
  Bytes plain(256);
  size_t n = plain.size();
  ASSERT_EQ(0, ComKey_Decrypt(&priv, c3.data(), c3.size(), plain.data(), &n));
  plain.resize(n);
  EXPECT_EQ(secret, plain);

  // A block without the encryption padding (made raw by openssl) is bad padding.
  Bytes raw(256, 0x41);
  raw[0] = 0x00;
  raw[1] = 0x01;  // signature block type, not encryption
  WriteBytes(F("raw"), raw);
  ASSERT_TRUE(Sh("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:none -pubin -keyform DER -inkey " +
                 F("k2048.spki.der") + " -in " + F("raw") + " -out " + F("c4")));
  Bytes c4 = ReadBytes(F("c4"));
  n = plain.size();
  EXPECT_EQ(-3, ComKey_Decrypt(&priv, c4.data(), c4.size(), plain.data(), &n));
  // Wrong length, a public key object, an empty key.
  n = plain.size();
  EXPECT_EQ(-2, ComKey_Decrypt(&priv, c3.data(), c3.size() - 1, plain.data(), &n));
  n = plain.size();
  EXPECT_EQ(-2, ComKey_Decrypt(&pub, c3.data(), c3.size(), plain.data(), &n));
  ComKey empty;
  ASSERT_EQ(0, ComKey_Initialize(&empty));
  n = plain.size();
  EXPECT_EQ(-1, ComKey_Decrypt(&empty, c3.data(), c3.size(), plain.data(), &n));
  EXPECT_EQ(-1, ComKey_Encrypt(&empty, secret.data(), secret.size(), plain.data(), &n));
  // Output capacity below the modulus size.
  n = 100;
  EXPECT_EQ(-2, ComKey_Encrypt(&pub, secret.data(), secret.size(), plain.data(), &n));
  ComKey_Dispose(&priv);
  ComKey_Dispose(&pub);
}

TEST_F(ComKeyTest, GeneratesKeysOpensslAccepts) {
  ComKey* key = nullptr;
  ASSERT_EQ(0, ComKey_InitializePtr(&key));
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(1, key->heapOwned);
  EXPECT_EQ(-2, ComKey_Generate(key, 0));
  EXPECT_EQ(-1, ComKey_Generate(key, 3));
  ASSERT_EQ(0, ComKey_Generate(key, 1));
  EXPECT_EQ(1, ComKey_GetSizeIndex(key));
  WriteBytes(F("gen.der"), Export(key, COMKEY_KIND_PRIVATE));
  std::string text;
  ASSERT_TRUE(Sh("openssl rsa -inform DER -in " + F("gen.der") + " -check -noout -text", &text));
  EXPECT_NE(std::string::npos, text.find("RSA key ok"));
  EXPECT_NE(std::string::npos, text.find("Private-Key: (1024 bit, 2 primes)"));
  EXPECT_NE(std::string::npos, text.find("publicExponent: 65537"));
  ComKey_DisposePtr(&key);
  EXPECT_EQ(nullptr, key);
}

// Public exponents 3 and 65537, both directions against openssl: its raw
// signature of the digest verifies here and ours verifies with
// `openssl pkeyutl -verify`; and signature values the key cannot have made
// (0, 1, n-1, n, n+1, all ones, a byte short) are refused, with the codes the
// library's own power (mpz_powm over GNU MP) gives them.
TEST_F(ComKeyTest, VerifiesBothWaysWithSmallExponentsAndRefusesHostileValues) {
  ASSERT_TRUE(Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out " +
                 F("e3.pem")));
  ASSERT_TRUE(Sh("openssl rsa -in " + F("e3.pem") + " -traditional -outform DER -out " + F("e3.priv.der")));
  ASSERT_TRUE(Sh("openssl rsa -in " + F("e3.pem") + " -pubout -outform DER -out " + F("e3.spki.der")));
  Bytes data = ToBytes("an owner's signed request");
  WriteBytes(F("vdata"), data);
  ASSERT_TRUE(Sh("openssl dgst -sha256 -binary -out " + F("vdigest") + " " + F("vdata")));
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  bool gmp = strcmp(ltc_mp.name, "GNU MP") == 0;
  for (const char* k : {"e3", "k2048", "k1024"}) {
    SCOPED_TRACE(k);
    std::string name = k;
    ComKey priv, pub;
    Load(&priv, name + ".priv.der");
    Load(&pub, name + ".spki.der");
    ASSERT_TRUE(Sh("openssl pkeyutl -sign -inkey " + F(name + ".pem") + " -in " + F("vdigest") + " -out " +
                   F("vtheirs")));
    Bytes theirs = ReadBytes(F("vtheirs"));
    EXPECT_EQ(0, ComKey_VerifySignature(&pub, data.data(), data.size(), theirs.data(), theirs.size()));
    Bytes ours(256);
    size_t n = ours.size();
    ASSERT_EQ(0, ComKey_CreateSignature(&priv, data.data(), data.size(), ours.data(), &n));
    ours.resize(n);
    WriteBytes(F("vours"), ours);
    EXPECT_TRUE(Sh("openssl pkeyutl -verify -pubin -keyform DER -inkey " + F(name + ".spki.der") + " -in " +
                   F("vdigest") + " -sigfile " + F("vours")));

    // The modulus as big-endian bytes, and values around it.
    Bytes modulus(n);
    ASSERT_EQ(n, (size_t)ltc_mp.unsigned_size(pub.rsa.N));
    ASSERT_EQ(CRYPT_OK, ltc_mp.unsigned_write(pub.rsa.N, modulus.data()));
    auto plus = [&](int delta) {  // modulus + delta for a small delta, as n bytes
      Bytes v = modulus;
      int carry = delta;
      for (size_t i = v.size(); i-- > 0 && carry != 0;) {
        int x = v[i] + carry;
        v[i] = (uint8_t)(x & 0xFF);
        carry = x < 0 ? -1 : x >> 8;
      }
      return v;
    };
    Bytes zero(n, 0), one(n, 0), ones(n, 0xFF);
    one[n - 1] = 1;
    const Bytes hostile[] = {zero, one, plus(-1), plus(0), plus(1), ones};
    for (size_t i = 0; i < sizeof hostile / sizeof hostile[0]; i++) {
      int rc = ComKey_VerifySignature(&pub, data.data(), data.size(), hostile[i].data(), hostile[i].size());
      EXPECT_TRUE(rc == -5 || rc == -6) << i << ": " << rc;
      if (gmp) {
        ltc_math_descriptor kept = ltc_mp;
        ltc_mp.exptmod = gmp_desc.exptmod;
        int before = ComKey_VerifySignature(&pub, data.data(), data.size(), hostile[i].data(), hostile[i].size());
        ltc_mp = kept;
        EXPECT_EQ(before, rc) << i;
      }
    }
    EXPECT_EQ(-5, ComKey_VerifySignature(&pub, data.data(), data.size(), ours.data(), ours.size() - 1));
    ComKey_Dispose(&priv);
    ComKey_Dispose(&pub);
  }
}

TEST(ComKeyTypes, ReconcileRule) {
  struct Case {
    uint8_t stored, expected;
    int result;
    uint8_t after;
  } cases[] = {
      {0, 1, 0, 1}, {0, 0, 0, 0}, {4, 0, 0, 4}, {1, 1, 0, 1}, {255, 255, 0, 255}, {1, 2, -1, 1}, {255, 1, -1, 255},
  };
  for (const Case& c : cases) {
    uint8_t t = c.stored;
    EXPECT_EQ(c.result, ComKey_KeyType_Reconcile(&t, c.expected)) << int(c.stored) << "/" << int(c.expected);
    EXPECT_EQ(c.after, t);
  }
}
