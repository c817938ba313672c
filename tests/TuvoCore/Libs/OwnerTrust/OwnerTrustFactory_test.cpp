// The factory console, called directly (nothing in the program reaches it):
// the verifier blob and the PAKE come from the independent prover
// tests/support/spake2p_prover.py, the certificate from a master key made at
// test time.
#include "OwnerTrust/OwnerTrustFactory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Communication/ComID.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "EnrollTestApp.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "OwnerTrustTestSupport.h"
#include "ShareTestSupport.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "base64/base64.h"

using namespace tuvotest;

namespace {

const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";
const char kCode[] = "0123456789ABCDEF";
const char kSalt[] = "000102030405060708090a0b0c0d0e0f";

int g_allow = 1;
int Allow(void*) { return g_allow; }

std::string B64(const Bytes& b) {
  std::string out(base64_length((int)b.size()) + 1, '\0');
  int n = base64_encode_s(b.data(), (int)b.size(), &out[0], (int)out.size());
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

Bytes UnB64(const std::string& text) {
  Bytes out(text.size());
  int n = base64_decode_s(text.c_str(), (int)text.size(), out.data(), (int)out.size());
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

class FactoryConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ComID_Copy(&g_TuvoCore.deviceId, &savedId_);
    ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
    ASSERT_TRUE(InstallShareTestMaster());
    device_ = SharedTestKey(2048, 9);
    ASSERT_NE(nullptr, device_);
    ASSERT_TRUE(InstallDeviceKey(*device_, kDevice));
    ASSERT_EQ(0, OwnerTrust_Initialize());
    OwnerTrust_Attest_Initialize();
    OwnerTrust_Factory_Initialize();
    g_allow = 1;
  }
  void TearDown() override {
    OwnerTrust_Factory_Initialize();
    OwnerTrust_Attest_Dispose();
    ComPublicKey_SetMasterRecord(nullptr, 0);
    ComID_Copy(&savedId_, &g_TuvoCore.deviceId);
  }
  std::string Run(const std::string& line) {
    char reply[8192];
    OwnerTrust_Factory_Execute(line.c_str(), reply, sizeof reply);
    return reply;
  }
  void Module() { ASSERT_TRUE(RegisterTestModule(Allow)); }
  // The verifier blob of the code: version, salt length, iterations (LE), w0, L, salt.
  Bytes VerifierBlob() {
    json_t* d = EnrollPython("spake2p_prover.py", "derive",
                             std::string("{\"code\":\"") + kCode + "\",\"salt\":\"" + kSalt + "\",\"iterations\":10000}");
    Bytes w0 = d != nullptr ? FromHex(JsonText(d, "w0")) : Bytes(), L = d != nullptr ? FromHex(JsonText(d, "L")) : Bytes();
    json_decref(d);
    Bytes blob = {1, 16, 0x10, 0x27, 0, 0};
    blob.insert(blob.end(), w0.begin(), w0.end());
    blob.insert(blob.end(), L.begin(), L.end());
    Bytes salt = FromHex(kSalt);
    blob.insert(blob.end(), salt.begin(), salt.end());
    return blob;
  }

  OwnerTrustRoot root_;
  const TestKeyPair* device_ = nullptr;
  ComID savedId_;
};

TEST_F(FactoryConsole, CommandsAndTheirReplies) {
  struct Case {
    const char* line;
    std::string reply;
  } cases[] = {
      {"factory.audit\r\n", "OK audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0"},
      {"  factory.audit \t", "OK audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0"},
      {"factory.pubkeyX", "ERR -2"},
      {"factory.cert", "ERR -1"},
      {"factory.cert   ", "ERR -1"},
      {"factory.cert !!!!", "ERR -4"},
      {"factory.root", "OK " SHARE_TEST_MASTER_UUID},
      {"nothing", "ERR -2"},
      {"factory.pake.step", "ERR -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, Run(c.line)) << c.line;
  EXPECT_EQ(0u, Run("help").rfind("OK factory console commands", 0));
  EXPECT_EQ(0u, Run("?").rfind("OK factory console commands", 0));
  EXPECT_EQ(-1, OwnerTrust_Factory_Execute(std::string(2049, 'a').c_str(), nullptr, 0));
  EXPECT_EQ(-1, OwnerTrust_Factory_Execute(nullptr, nullptr, 0));

  // The public key record, as the unit stores it.
  std::string pub = Run("factory.pubkey");
  ASSERT_EQ(0u, pub.rfind("OK ", 0)) << pub;
  std::string file;
  ASSERT_TRUE(ReadFile(root_.Etc(std::string("certs/") + kDevice + ".public"), &file));
  EXPECT_EQ(ToBytes(file), UnB64(pub.substr(3)));

  // A master-signed device certificate is installed.
  std::string cert = DeviceCertificate(*device_, kDevice);
  EXPECT_EQ("OK", Run("factory.cert " + B64(ToBytes(cert))));
  ASSERT_TRUE(ReadFile(root_.Etc(std::string("certs/") + kDevice + ".public"), &file));
  EXPECT_EQ(cert, file);
  EXPECT_EQ(1, OwnerTrust_Attest_IsValid());
  // One for another key is refused.
  EXPECT_EQ("ERR -5", Run("factory.cert " + B64(ToBytes(DeviceCertificate(*SharedTestKey(2048, 5), kDevice)))));
}

TEST_F(FactoryConsole, TheVerifierIsWrittenOnceAndThePakeCompletes) {
  Bytes blob = VerifierBlob();
  ASSERT_EQ(119u, blob.size());
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ("ERR -4", Run("factory.verifier " + B64(longer)));
  EXPECT_EQ("OK", Run("factory.verifier " + B64(blob)));
  Bytes stored = ReadBytes(root_.Etc("certs/commissioning.verifier"));
  ASSERT_EQ(123u, stored.size());
  EXPECT_EQ(0x02, stored[121]);
  EXPECT_EQ(0x40, stored[122]);
  EXPECT_EQ("ERR -3", Run("factory.verifier " + B64(blob)));

  // A test exchange against the prover.
  EXPECT_EQ("OK", Run("factory.pake.begin"));
  std::string desc = std::string("{\"code\":\"") + kCode + "\",\"salt\":\"" + kSalt + "\",\"iterations\":10000";
  json_t* share = EnrollPython("spake2p_prover.py", "share", desc + "}");
  ASSERT_NE(nullptr, share);
  std::string x = JsonText(share, "x"), X = JsonText(share, "X");
  json_decref(share);
  std::string answer = Run("factory.pake.step " + B64(FromHex(X)));
  ASSERT_EQ(0u, answer.rfind("OK ", 0)) << answer;
  Bytes yb = UnB64(answer.substr(3));
  ASSERT_EQ(97u, yb.size());
  std::string fin = desc + ",\"label\":\"" OWNERTRUST_PAKE_CONTEXT_LABEL "\",\"id\":\"" +
                    ComID_ToShortString(&g_TuvoCore.deviceId) + "\",\"info\":\"" OWNERTRUST_PAKE_KEY_INFO
                    "\",\"x\":\"" + x + "\",\"Y\":\"" + ToHex(yb.data(), 65) + "\",\"cB\":\"" +
                    ToHex(yb.data() + 65, 32) + "\"}";
  json_t* f = EnrollPython("spake2p_prover.py", "finish", fin);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1, JsonInt(f, "ok")) << "the prover accepts the console's confirmation";
  Bytes cA = FromHex(JsonText(f, "cA"));
  json_decref(f);
  EXPECT_EQ("OK", Run("factory.pake.step " + B64(cA)));
  // The exchange is over: a further step has no session.
  EXPECT_EQ("ERR -5", Run("factory.pake.step " + B64(cA)));
}

TEST_F(FactoryConsole, AWipeNeedsTheModulesConsentOnAnOwnedController) {
  Module();
  TestOwner owner(3);
  ASSERT_TRUE(owner.ok());
  ParsedKey key(owner.record());
  ASSERT_EQ(0, OwnerTrust_SetPendingOwner(key.p));
  ASSERT_EQ("OK", Run("factory.verifier " + B64(VerifierBlob())));
  g_allow = 0;
  EXPECT_EQ("ERR -3", Run("factory.wipe"));
  EXPECT_EQ(1, OwnerTrust_OwnerCount());
  EXPECT_EQ(0, OwnerTrust_Factory_WipedThisBoot());
  g_allow = 1;
  EXPECT_EQ("OK", Run("factory.wipe"));
  EXPECT_EQ(OWNERTRUST_STATE_UNOWNED, OwnerTrust_GetState());
  EXPECT_EQ(1, OwnerTrust_Factory_WipedThisBoot());
  EXPECT_FALSE(FileExists(root_.Etc("certs/commissioning.verifier")));
  json_t* rec = ReadOwnerRecord(root_.Etc("owner.trust"));
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(0, JsonInt(rec, "state"));
  json_decref(rec);
}

}  // namespace
