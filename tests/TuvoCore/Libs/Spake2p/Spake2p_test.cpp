// SPAKE2+ checked against RFC 9383's P-256 test vector (points M and N, shares,
// Z and V through the key schedule, transcript and confirmation keys) and a key
// schedule computed independently in Python.
#include "Spake2p/Spake2p.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestSupport.h"
#include "MatterCrypto/MatterCrypto.h"

using tuvotest::Bytes;
using tuvotest::FromHex;
using tuvotest::ToHex;

namespace {

// RFC 9383 Appendix C, SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256.
struct Rfc {
  const char* context = "SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256 Test Vectors";
  const char* idProver = "client";
  const char* idVerifier = "server";
  const char* M = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
  const char* N = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";
  const char* w0 = "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3";
  const char* w1 = "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba";
  const char* L =
      "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064ef31dfaa903b91"
      "d1faea7093d835966efd";
  const char* x = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
  const char* X =
      "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b5966afadfdd95a6e4591d171056b333"
      "dab97a79c7193e341727";
  const char* y = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";
  const char* Y =
      "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab4"
      "6742c798a9a68437b048";
  const char* Z =
      "04bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd"
      "559946ab474356c41839";
  const char* V =
      "0458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da8a46e664f23db7c01edc87faa530db01c2"
      "ee405230b18997f16b68";
  const char* TT =
      "38000000000000005350414b45322b2d503235362d5348413235362d484b44462d5348413235362d484d41432d5348413235362054657374"
      "20566563746f72730600000000000000636c69656e740600000000000000736572766572410000000000000004886e2f97ace46e55ba9dd7"
      "242579f2993b64e16ef3dcab95afd497333d8fa12f5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20410000"
      "000000000004d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b4907d60aa6bfade45008a636337f5168c64d9b"
      "d36034808cd564490b1e656edbe7410000000000000004ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de"
      "127727f418b5966afadfdd95a6e4591d171056b333dab97a79c7193e341727410000000000000004c0f65da0d11927bdf5d560c69e1d7d93"
      "9a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab46742c798a9a68437b04841000000000000"
      "0004bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd"
      "559946ab474356c4183941000000000000000458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da"
      "8a46e664f23db7c01edc87faa530db01c2ee405230b18997f16b682000000000000000bb8e1bbcf3c48f62c08db243652ae55d3e55860"
      "53fca77102994f23ad95491b3";
  const char* K_main = "4c59e1ccf2cfb961aa31bd9434478a1089b56cd11542f53d3576fb6c2a438a29";
  const char* K_confirmP = "871ae3f7b78445e34438fb284504240239031c39d80ac23eb5ab9be5ad6db58a";
  const char* K_confirmV = "ccd53c7c1fa37b64a462b40db8be101cedcf838950162902054e644b400f1680";
  const char* confirmP = "926cc713504b9b4d76c9162ded04b5493e89109f6d89462cd33adc46fda27527";
  const char* confirmV = "9747bcc4f8fe9f63defee53ac9b07876d907d55047e6ff2def2e7529089d3e68";
  const char* K_shared = "0c5f8ccd1413423a54f6c1fb26ff01534a87f893779c6e68666d772bfd91f3e7";
} rfc;

void Append(Bytes* tt, const Bytes& field) {
  uint64_t n = field.size();
  for (int i = 0; i < 8; i++) tt->push_back((uint8_t)(n >> (8 * i)));
  tt->insert(tt->end(), field.begin(), field.end());
}

std::string Python(const std::string& program) {
  std::string out;
  EXPECT_TRUE(tuvotest::Sh(std::string(TUVO_TEST_PYTHON) + " -c \"" + program + "\"", &out)) << program;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Ke, cA, cB and the session keys as the commissioning key schedule gives them,
// written in Python from the transcript layout alone.
std::string PythonSchedule(const Bytes& context, const char* X, const char* Y, const char* Z, const char* V,
                           const char* w0) {
  std::string prog =
      "import hashlib,hmac,struct\n"
      "h=bytes.fromhex\n"
      "def f(b): return struct.pack('<Q',len(b))+b\n"
      "def hkdf(ikm,info,L):\n"
      " prk=hmac.new(bytes(32),ikm,'sha256').digest(); t=b''; o=b''; i=1\n"
      " while len(o)<L: t=hmac.new(prk,t+info+bytes([i]),'sha256').digest(); o+=t; i+=1\n"
      " return o[:L]\n"
      "M=h('" + ToHex(Spake2p_M, 65) + "'); N=h('" + ToHex(Spake2p_N, 65) + "')\n"
      "X=h('" + X + "'); Y=h('" + Y + "')\n"
      "tt=f(h('" + ToHex(context) + "'))+f(b'')+f(b'')+f(M)+f(N)+f(X)+f(Y)+f(h('" + Z + "'))+f(h('" + V +
      "'))+f(h('" + w0 + "'))\n"
      "H=hashlib.sha256(tt).digest(); Ka=H[:16]; Ke=H[16:]\n"
      "kc=hkdf(Ka,b'ConfirmationKeys',32)\n"
      "cA=hmac.new(kc[:16],Y,'sha256').digest(); cB=hmac.new(kc[16:],X,'sha256').digest()\n"
      "print(Ke.hex(),cA.hex(),cB.hex(),hkdf(Ke,b'SessionKeys',48).hex())";
  return Python(prog);
}

}  // namespace

TEST(Spake2p, PointsMAndNAreTheRfcConstants) {
  // The compressed forms: same X, and the Y parity the prefix byte gives.
  Bytes M = FromHex(rfc.M), N = FromHex(rfc.N);
  EXPECT_EQ(0, memcmp(Spake2p_M + 1, M.data() + 1, 32));
  EXPECT_EQ(M[0] - 2, Spake2p_M[64] & 1);
  EXPECT_EQ(0, memcmp(Spake2p_N + 1, N.data() + 1, 32));
  EXPECT_EQ(N[0] - 2, Spake2p_N[64] & 1);
  EXPECT_EQ(0, MatterCrypto_P256_PointValid(Spake2p_M));
  EXPECT_EQ(0, MatterCrypto_P256_PointValid(Spake2p_N));
}

TEST(Spake2p, RfcTranscriptAndConfirmationKeys) {
  // The RFC's own transcript, laid out as this module lays its fields, with the
  // module's M and N, and the RFC key schedule over the wrappers used here.
  Bytes tt;
  Append(&tt, tuvotest::ToBytes(rfc.context));
  Append(&tt, tuvotest::ToBytes(rfc.idProver));
  Append(&tt, tuvotest::ToBytes(rfc.idVerifier));
  Append(&tt, Bytes(Spake2p_M, Spake2p_M + 65));
  Append(&tt, Bytes(Spake2p_N, Spake2p_N + 65));
  for (const char* f : {rfc.X, rfc.Y, rfc.Z, rfc.V, rfc.w0}) Append(&tt, FromHex(f));
  EXPECT_EQ(rfc.TT, ToHex(tt));

  uint8_t kmain[32], kc[64], c[32], ks[32];
  ASSERT_EQ(0, MatterCrypto_SHA256(tt.data(), tt.size(), kmain));
  EXPECT_EQ(rfc.K_main, ToHex(kmain, 32));
  ASSERT_EQ(0, MatterCrypto_HKDF_SHA256(kmain, 32, NULL, 0, (const uint8_t*)"ConfirmationKeys", 16, kc, 64));
  EXPECT_EQ(rfc.K_confirmP, ToHex(kc, 32));
  EXPECT_EQ(rfc.K_confirmV, ToHex(kc + 32, 32));
  Bytes X = FromHex(rfc.X), Y = FromHex(rfc.Y);
  ASSERT_EQ(0, MatterCrypto_HMAC_SHA256(kc, 32, Y.data(), Y.size(), c));
  EXPECT_EQ(rfc.confirmP, ToHex(c, 32));
  ASSERT_EQ(0, MatterCrypto_HMAC_SHA256(kc + 32, 32, X.data(), X.size(), c));
  EXPECT_EQ(rfc.confirmV, ToHex(c, 32));
  ASSERT_EQ(0, MatterCrypto_HKDF_SHA256(kmain, 32, NULL, 0, (const uint8_t*)"SharedKey", 9, ks, 32));
  EXPECT_EQ(rfc.K_shared, ToHex(ks, 32));
}

TEST(Spake2p, RfcVectorSharesAndKeySchedule) {
  Bytes w0 = FromHex(rfc.w0), w1 = FromHex(rfc.w1), L = FromHex(rfc.L), x = FromHex(rfc.x), y = FromHex(rfc.y);
  uint8_t L2[65];
  ASSERT_EQ(0, MatterCrypto_P256_MulG(w1.data(), L2));
  EXPECT_EQ(rfc.L, ToHex(L2, 65));

  Bytes context(32);
  const char* ctxText = "commissioning context for the RFC vector";
  ASSERT_EQ(0, Spake2p_Context((const uint8_t*)ctxText, strlen(ctxText), NULL, 0, context.data()));

  Spake2p_Prover prover;
  Spake2p_Verifier verifier;
  uint8_t X[65], Y[65], cB[32], cA[32];
  ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, context.data(), w0.data(), w1.data()));
  ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, x.data(), X));
  EXPECT_EQ(rfc.X, ToHex(X, 65));

  ASSERT_EQ(0, Spake2p_Verifier_Begin(&verifier, context.data(), w0.data(), L.data()));
  ASSERT_EQ(0, Spake2p_Verifier_Process(&verifier, X, y.data(), Y, cB));
  EXPECT_EQ(rfc.Y, ToHex(Y, 65));

  // With the RFC's Z and V in the transcript, Python's schedule gives the same
  // keys: so Z and V came out as the vector's.
  std::string expect = PythonSchedule(context, rfc.X, rfc.Y, rfc.Z, rfc.V, rfc.w0);
  uint8_t skV[48], skP[48];
  ASSERT_EQ(0, Spake2p_Prover_Process(&prover, Y, cB, cA));
  ASSERT_EQ(0, Spake2p_Verifier_SessionKeys(&verifier, skV));
  ASSERT_EQ(0, Spake2p_Prover_SessionKeys(&prover, skP));
  EXPECT_EQ(expect, ToHex(verifier.Ke, 16) + " " + ToHex(cA, 32) + " " + ToHex(cB, 32) + " " + ToHex(skV, 48));
  EXPECT_EQ(ToHex(verifier.Ke, 16), ToHex(prover.Ke, 16));
  EXPECT_EQ(ToHex(skV, 48), ToHex(skP, 48));
  EXPECT_EQ(0, Spake2p_Verifier_Confirm(&verifier, cA));
}

TEST(Spake2p, ProverAndVerifierAgreeOnlyWithTheSamePasscode) {
  const uint8_t salt[] = "SPAKE2P Key Salt";
  uint8_t context[32], w0[32], w1[32], w0v[32], L[65];
  ASSERT_EQ(0, Spake2p_Context((const uint8_t*)"request", 7, (const uint8_t*)"response", 8, context));
  ASSERT_EQ(0, Spake2p_DeriveW0W1(20202021, salt, 16, 1000, w0, w1));
  ASSERT_EQ(0, Spake2p_DeriveW0L(20202021, salt, 16, 1000, w0v, L));
  EXPECT_EQ(ToHex(w0, 32), ToHex(w0v, 32));

  struct Case {
    uint32_t verifierPasscode;
    int proverResult;
  } cases[] = {{20202021, 0}, {20202022, -3}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, Spake2p_DeriveW0L(c.verifierPasscode, salt, 16, 1000, w0v, L));
    Spake2p_Prover prover;
    Spake2p_Verifier verifier;
    uint8_t X[65], Y[65], cB[32], cA[32] = {0}, bad[32];
    ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, context, w0, w1));
    ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, NULL, X));
    ASSERT_EQ(0, Spake2p_Verifier_Begin(&verifier, context, w0v, L));
    EXPECT_EQ(-4, Spake2p_Verifier_Confirm(&verifier, cA));
    ASSERT_EQ(0, Spake2p_Verifier_Process(&verifier, X, NULL, Y, cB));
    EXPECT_EQ(c.proverResult, Spake2p_Prover_Process(&prover, Y, cB, cA)) << c.verifierPasscode;
    if (c.proverResult == 0) {
      EXPECT_EQ(0, Spake2p_Verifier_Confirm(&verifier, cA));
      EXPECT_EQ(ToHex(verifier.Ke, 16), ToHex(prover.Ke, 16));
      memcpy(bad, cA, 32);
      bad[17] ^= 0x04;
      EXPECT_EQ(-3, Spake2p_Verifier_Confirm(&verifier, bad));
    } else {
      // A prover with the wrong passcode has no agreed keys, and whatever it
      // would send as cA fails the verifier's check.
      uint8_t keys[48];
      EXPECT_EQ(-4, Spake2p_Prover_SessionKeys(&prover, keys));
      EXPECT_EQ(-3, Spake2p_Verifier_Confirm(&verifier, prover.cA));
      EXPECT_EQ(-3, Spake2p_Verifier_Confirm(&verifier, cA));
      EXPECT_NE(ToHex(verifier.Ke, 16), ToHex(prover.Ke, 16));
    }
  }
}

TEST(Spake2p, PasscodeDerivationAgreesWithPython) {
  const uint8_t salt[] = "SPAKE2P Key Salt";
  uint8_t w0[32], w1[32];
  ASSERT_EQ(0, Spake2p_DeriveW0W1(20202021, salt, 16, 1000, w0, w1));
  std::string py = Python(
      "import hashlib,struct\n"
      "n=0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551\n"
      "ws=hashlib.pbkdf2_hmac('sha256',struct.pack('<I',20202021),b'SPAKE2P Key Salt',1000,80)\n"
      "print((int.from_bytes(ws[:40],'big')%n).to_bytes(32,'big').hex(),"
      "(int.from_bytes(ws[40:],'big')%n).to_bytes(32,'big').hex())");
  EXPECT_EQ(py, ToHex(w0, 32) + " " + ToHex(w1, 32));
  EXPECT_EQ(-1, Spake2p_DeriveW0W1(1, salt, 16, 0, w0, w1));
  EXPECT_EQ(-1, Spake2p_DeriveW0W1(1, NULL, 16, 10, w0, w1));
  EXPECT_EQ(-1, Spake2p_DeriveW0W1(1, salt, 16, 10, NULL, w1));
}

TEST(Spake2p, RefusesSharesOffTheCurveAndStepsOutOfOrder) {
  Bytes w0 = FromHex(rfc.w0), w1 = FromHex(rfc.w1), L = FromHex(rfc.L), X = FromHex(rfc.X);
  uint8_t context[32] = {1}, Y[65], cB[32], cA[32] = {0};
  Spake2p_Verifier verifier;
  ASSERT_EQ(0, Spake2p_Verifier_Begin(&verifier, context, w0.data(), L.data()));
  Bytes bad = X;
  bad[0] = 0x02;
  EXPECT_EQ(-1, Spake2p_Verifier_Process(&verifier, bad.data(), NULL, Y, cB));
  bad = X;
  bad[30] ^= 0x01;
  EXPECT_EQ(-1, Spake2p_Verifier_Process(&verifier, bad.data(), NULL, Y, cB));
  EXPECT_EQ(-4, Spake2p_Verifier_Confirm(&verifier, cA));
  uint8_t keys[48];
  EXPECT_EQ(-4, Spake2p_Verifier_SessionKeys(&verifier, keys));
  EXPECT_EQ(-1, Spake2p_Verifier_Process(&verifier, X.data(), NULL, NULL, cB));
  EXPECT_EQ(-1, Spake2p_Verifier_Begin(&verifier, NULL, w0.data(), L.data()));
  EXPECT_EQ(-1, Spake2p_Verifier_Confirm(NULL, cA));

  Spake2p_Prover prover;
  ASSERT_EQ(0, Spake2p_Prover_Begin(&prover, context, w0.data(), w1.data()));
  Bytes Yv = FromHex(rfc.Y);
  EXPECT_EQ(-4, Spake2p_Prover_Process(&prover, Yv.data(), cB, cA));
  bad = Yv;
  bad[64] ^= 0x01;
  uint8_t Xo[65];
  ASSERT_EQ(0, Spake2p_Prover_MakeShare(&prover, NULL, Xo));
  EXPECT_EQ(-1, Spake2p_Prover_Process(&prover, bad.data(), cB, cA));
  EXPECT_EQ(-4, Spake2p_Prover_SessionKeys(&prover, keys));
}

TEST(Spake2p, ContextHashAndItsLimit) {
  static uint8_t data[743];
  for (size_t i = 0; i < sizeof(data); i++) data[i] = (uint8_t)(i * 7);
  uint8_t out[32];
  ASSERT_EQ(0, Spake2p_Context(data, 700, data + 700, 42, out));
  std::string py = Python("import hashlib\nprint(hashlib.sha256(b'CHIP PAKE V1 Commissioning'+bytes((i*7)%256 for i in range(742))).hexdigest())");
  EXPECT_EQ(py, ToHex(out, 32));
  EXPECT_EQ(-1, Spake2p_Context(data, 700, data + 700, 43, out));
  EXPECT_EQ(-1, Spake2p_Context(data, 743, NULL, 0, out));
  EXPECT_EQ(-1, Spake2p_Context(NULL, 1, NULL, 0, out));
  EXPECT_EQ(-1, Spake2p_Context(data, 1, NULL, 0, NULL));
}
