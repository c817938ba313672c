// Setup codes, the verifier record and file, and the PAKE session against the
// independent Python prover tests/support/spake2p_prover.py.
#include "OwnerTrust/OwnerTrustPasscode.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "Communication/ComID.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "crc16/crc16.h"

using namespace tuvotest;

namespace {

const char kCode[] = "0123456789ABCDEF";
const char kSalt[] = "000102030405060708090a0b0c0d0e0f";
// PBKDF2 and w1 x G of kCode, kSalt and 10000 iterations, by Python's hashlib and python3-cryptography.
const char kW0[] = "a8942e490770aed7f3f6d193e46fad38571ce00eb7b769c6a2975fea6af5625e";
const char kL[] =
    "0469ffa7f0d8c375ecf3e0e9dc31666c12998a9bdfe2e847bf2f18b3bed2e08bc5"
    "90bb2a8294400fc7fa574d9d43ecbf98aab0b7b3d8ef024473927908c2aabb6e";
const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";

json_t* Prover(const std::string& cmd, const std::string& desc) {
  std::string out;
  if (!Sh(std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR + "/support/spake2p_prover.py " + cmd + " '" +
              desc + "'",
          &out))
    return nullptr;
  json_error_t e;
  return json_loads(out.c_str(), 0, &e);
}

std::string Desc(const std::string& code, const std::string& extra = "") {
  return "{\"code\":\"" + code + "\",\"salt\":\"" + kSalt + "\",\"iterations\":10000" + extra + "}";
}

OwnerTrust_PasscodeVerifier TestVerifier() {
  OwnerTrust_PasscodeVerifier v;
  memset(&v, 0, sizeof v);
  v.version = 1;
  v.scheme = 1;
  v.saltLength = 16;
  v.iterations = 10000;
  Bytes salt = FromHex(kSalt), w0 = FromHex(kW0), L = FromHex(kL);
  memcpy(v.salt, salt.data(), 16);
  memcpy(v.w0, w0.data(), 32);
  memcpy(v.L, L.data(), 65);
  return v;
}

class PasscodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ComID_Copy(&g_TuvoCore.deviceId, &saved_);
    ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
  }
  void TearDown() override { ComID_Copy(&saved_, &g_TuvoCore.deviceId); }
  OwnerTrustRoot root_;
  ComID saved_;
};

TEST_F(PasscodeTest, CodesNormaliseToTheirSixteenCanonicalCharacters) {
  struct Case {
    const char* text;
    int rc;
    const char* out;
  } cases[] = {
      {" 0123-4567-89ab-cdef ", 0, "0123456789ABCDEF"},
      {"\t0123456789abcdef\r\n", 0, "0123456789ABCDEF"},
      {"ilo0-IL0O-1234-5678", 0, "1100110012345678"},
      {"0123456789ABCDEU", -1, ""},
      {"0123456789ABCDE", -1, ""},
      {"0123456789ABCDEF0", -1, ""},
      {"0123456789ABCDE!", -1, ""},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    char out[17];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(c.rc, OwnerTrust_Passcode_Normalize(c.text, out)) << c.text;
    EXPECT_EQ(std::string(c.out), std::string(out, strnlen(out, 17))) << c.text;
  }
  EXPECT_EQ(1, OwnerTrust_Passcode_IsCanonical("0123456789ABCDEF"));
  EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("0123456789abcdef"));
  EXPECT_EQ(0, OwnerTrust_Passcode_IsCanonical("0123-4567-89AB-CD"));
}

TEST_F(PasscodeTest, DerivationMatchesThePythonReferenceAndNeedsTenThousandIterations) {
  json_t* ref = Prover("derive", Desc(kCode));
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ(kW0, JsonText(ref, "w0"));
  EXPECT_EQ(kL, JsonText(ref, "L"));
  json_decref(ref);
  Bytes salt = FromHex(kSalt);
  uint8_t w0[32], L[65];
  ASSERT_EQ(0, OwnerTrust_Passcode_Derive(kCode, salt.data(), 16, 10000, w0, L));
  EXPECT_EQ(kW0, ToHex(w0, 32));
  EXPECT_EQ(kL, ToHex(L, 65));
  // 9999 iterations are refused everywhere.
  EXPECT_EQ(-1, OwnerTrust_Passcode_Derive(kCode, salt.data(), 16, 9999, w0, L));
  EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode(kCode, 9999));
  OwnerTrust_PasscodeVerifier v = TestVerifier();
  v.iterations = 9999;
  EXPECT_EQ(-5, OwnerTrust_Passcode_Validate(&v));
  EXPECT_EQ(-1, OwnerTrust_Passcode_ArmSessionVerifier(&v));
  EXPECT_EQ(-1, OwnerTrust_Passcode_WriteVerifier(&v));
  OwnerTrust_PasscodeSession s;
  EXPECT_EQ(-3, OwnerTrust_Passcode_BeginSessionWith(&s, &v));
  // Other arguments the derivation refuses.
  EXPECT_EQ(-1, OwnerTrust_Passcode_Derive("0123456789abcdef", salt.data(), 16, 10000, w0, L));
  EXPECT_EQ(-1, OwnerTrust_Passcode_Derive(kCode, salt.data(), 15, 10000, w0, L));
  EXPECT_EQ(-1, OwnerTrust_Passcode_ArmFromCode("0123-4567", 10000));
}

TEST_F(PasscodeTest, TheVerifierFileIsCheckedWholeAndTheArmedVerifierWins) {
  OwnerTrust_PasscodeVerifier v = TestVerifier();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ASSERT_EQ(0, OwnerTrust_Passcode_IsProvisioned());
  OwnerTrust_PasscodeVerifier got;
  EXPECT_EQ(-2, OwnerTrust_Passcode_LoadVerifier(&got));
  ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));
  std::string path = root_.Etc("certs/commissioning.verifier");
  Bytes file = ReadBytes(path);
  ASSERT_EQ(123u, file.size());
  EXPECT_EQ("0101100010270000", ToHex(file.data(), 8));
  EXPECT_EQ(kW0, ToHex(file.data() + 8, 32));
  EXPECT_EQ(kL, ToHex(file.data() + 40, 65));
  EXPECT_EQ(kSalt, ToHex(file.data() + 105, 16));
  EXPECT_EQ("0240", ToHex(file.data() + 121, 2));
  uint16_t crc = crc16(0x5AC3, file.data(), 121);
  EXPECT_EQ(crc, file[121] | (file[122] << 8));
  ASSERT_EQ(0, OwnerTrust_Passcode_LoadVerifier(&got));
  EXPECT_EQ(0, memcmp(&v.w0, &got.w0, 32));
  EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes salt17 = file;
  salt17[2] = 17;
  Bytes flipped = file;
  flipped[60] ^= 0x08;
  Bytes longer = file;
  longer.resize(140, 0);
  Case bad[] = {{"122 bytes", Bytes(file.begin(), file.end() - 1)},
                {"140 bytes", longer},
                {"salt length 17 in 123 bytes", salt17},
                {"one flipped bit", flipped}};
  for (const Case& c : bad) {
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    EXPECT_EQ(-3, OwnerTrust_Passcode_LoadVerifier(&got)) << c.name;
    EXPECT_EQ(0, OwnerTrust_Passcode_IsProvisioned()) << c.name;
    OwnerTrust_PasscodeSession s;
    EXPECT_EQ(-3, OwnerTrust_Passcode_BeginSession(&s)) << c.name;
  }
  // An armed session verifier wins over the file, damaged or not.
  ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode("zzzz-zzzz-zzzz-zzzz", 10000));
  EXPECT_EQ(1, OwnerTrust_Passcode_IsProvisioned());
  OwnerTrust_PasscodeSession s;
  EXPECT_EQ(0, OwnerTrust_Passcode_BeginSession(&s));
  EXPECT_NE(0, memcmp(s.verifier.w0, v.w0, 32));
  OwnerTrust_Passcode_EndSession(&s);
  OwnerTrust_Passcode_DisarmSessionVerifier();
  EXPECT_EQ(0, OwnerTrust_Passcode_IsProvisioned());

  // Once provisioned and owned, the file stays.
  ASSERT_EQ(0, OwnerTrust_Passcode_WriteVerifier(&v));
  TestOwner owner(3, "verifier@example.test");
  {
    ParsedKey k(owner.record());
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(k.p));
  }
  OwnerTrust_PasscodeVerifier other = v;
  other.salt[0] ^= 1;
  EXPECT_EQ(-7, OwnerTrust_Passcode_WriteVerifier(&other));
  EXPECT_EQ(file, ReadBytes(path));
}

// One exchange with the Python prover holding code (the controller holds kCode's verifier).
struct Exchange {
  int shareRc = 99, confirmRc = 99, keyRc = 99;
  bool proverAccepted = false;
  std::string proverKey, key;
  int state = -1;
};

Exchange RunExchange(const std::string& code) {
  Exchange e;
  OwnerTrust_PasscodeVerifier v = TestVerifier();
  OwnerTrust_PasscodeSession s;
  if (OwnerTrust_Passcode_BeginSessionWith(&s, &v) != 0) return e;
  json_t* share = Prover("share", Desc(code));
  if (share == nullptr) return e;
  Bytes X = FromHex(JsonText(share, "X"));
  std::string x = JsonText(share, "x");
  json_decref(share);
  uint8_t out[97];
  int n = -1;
  e.shareRc = OwnerTrust_Passcode_Step(&s, X.data(), (int)X.size(), out, &n);
  if (e.shareRc != 0 || n != 97) return e;
  std::string extra = ",\"label\":\"" OWNERTRUST_PAKE_CONTEXT_LABEL "\",\"id\":\"" +
                      std::string(ComID_ToShortString(&g_TuvoCore.deviceId)) + "\",\"info\":\"" +
                      OWNERTRUST_PAKE_KEY_INFO + "\",\"x\":\"" + x + "\",\"Y\":\"" + ToHex(out, 65) +
                      "\",\"cB\":\"" + ToHex(out + 65, 32) + "\"";
  json_t* fin = Prover("finish", Desc(code, extra));
  if (fin == nullptr) return e;
  e.proverAccepted = JsonInt(fin, "ok") == 1;
  e.proverKey = JsonText(fin, "key");
  Bytes cA = FromHex(JsonText(fin, "cA"));
  json_decref(fin);
  e.confirmRc = OwnerTrust_Passcode_Step(&s, cA.data(), (int)cA.size(), out, &n);
  uint8_t key[32];
  e.keyRc = OwnerTrust_Passcode_SessionKey(&s, key);
  if (e.keyRc == 0) e.key = ToHex(key, 32);
  e.state = s.state;
  OwnerTrust_Passcode_EndSession(&s);
  return e;
}

TEST_F(PasscodeTest, ThePakeAgreesWithAnIndependentProver) {
  Exchange good = RunExchange(kCode);
  EXPECT_EQ(0, good.shareRc);
  EXPECT_TRUE(good.proverAccepted);
  EXPECT_EQ(0, good.confirmRc);
  EXPECT_EQ(OWNERTRUST_PAKE_CONFIRMED, good.state);
  EXPECT_EQ(0, good.keyRc);
  EXPECT_EQ(64u, good.key.size());
  EXPECT_EQ(good.proverKey, good.key);

  Exchange wrong = RunExchange("0123456789ABCDEE");
  EXPECT_EQ(0, wrong.shareRc);
  EXPECT_FALSE(wrong.proverAccepted);
  EXPECT_EQ(-6, wrong.confirmRc);
  EXPECT_EQ(OWNERTRUST_PAKE_REFUSED, wrong.state);
  EXPECT_EQ(-4, wrong.keyRc);
}

TEST_F(PasscodeTest, AShareOfTheWrongLengthRefusesTheSession) {
  OwnerTrust_PasscodeVerifier v = TestVerifier();
  uint8_t in[66] = {4}, out[97], key[32];
  for (int length : {64, 66}) {
    OwnerTrust_PasscodeSession s;
    ASSERT_EQ(0, OwnerTrust_Passcode_BeginSessionWith(&s, &v));
    EXPECT_EQ(-4, OwnerTrust_Passcode_SessionKey(&s, key));  // not confirmed
    int n = 7;
    EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&s, in, length, out, &n)) << length;
    EXPECT_EQ(0, n);
    EXPECT_EQ(OWNERTRUST_PAKE_REFUSED, s.state);
    EXPECT_EQ(-4, OwnerTrust_Passcode_Step(&s, in, 32, out, &n)) << length;
    EXPECT_EQ(OWNERTRUST_PAKE_REFUSED, s.state);
    OwnerTrust_Passcode_EndSession(&s);
    EXPECT_EQ(OWNERTRUST_PAKE_IDLE, s.state);
  }
  // A 65-byte share that is no point is rejected as such.
  OwnerTrust_PasscodeSession s;
  ASSERT_EQ(0, OwnerTrust_Passcode_BeginSessionWith(&s, &v));
  int n = 0;
  uint8_t junk[65] = {4, 1, 2, 3};
  EXPECT_EQ(-5, OwnerTrust_Passcode_Step(&s, junk, 65, out, &n));
  EXPECT_EQ(OWNERTRUST_PAKE_REFUSED, s.state);
  // Without a device id there is no context to bind the session to.
  ComID_Clear(&g_TuvoCore.deviceId);
  EXPECT_EQ(-5, OwnerTrust_Passcode_BeginSessionWith(&s, &v));
}

}  // namespace
