// The real program's auth client against the auth-server stand-in behind the
// router stand-in.
#include <gtest/gtest.h>

#include <string>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "ProcessTestSupport.h"
#include "Uuid/Uuid.h"

#include <algorithm>
#include <map>

using namespace tuvotest;

namespace {

const std::string kId = RIG_DEVICE_ID;

std::string Md5Hex(const std::string& path) {
  std::string out;
  Sh("md5sum " + path + " | cut -c1-32", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
  std::string ServerKeyFile() { return rig.box.Etc("tuvo/certs/" AUTH_STANDIN_SERVER_ID ".public"); }
  std::string Methods() {
    std::string s;
    for (const auto& m : rig.auth->received()) s += m.method + " ";
    return s;
  }
  // Ends the program cleanly, so that its buffered log lines reach N_cur.log.
  std::string QuitAndReadLog() {
    EXPECT_TRUE(rig.box.Quit(10000));
    return FileText(rig.box.StorageFile("N_cur.log"));
  }
  ControllerRig rig;
};

TEST_F(AuthServerTest, PinsTheServerKeyUploadsTheDeviceKeyAndPollsOverTheEncryptedSession) {
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitFor([&] { return rig.auth->Sessions() > 0; }, 25000)) << Methods() << rig.box.Output();
  // The pinned key is the master-signed record the server handed out.
  std::string pinned;
  ASSERT_TRUE(ReadFile(ServerKeyFile(), &pinned));
  EXPECT_EQ(rig.auth->ServerRecord(), pinned);
  // The order: PubKey, an unsigned-or-unknown Encrypt answered with code 1, the
  // upload of the device key, then an Encrypt signed by the device key.
  std::vector<std::string> order;
  for (const auto& m : rig.auth->received())
    if (m.method == "PubKey" || m.method == "Encrypt" || m.method == "SetPublicKey") order.push_back(m.method);
  ASSERT_GE(order.size(), 4u) << Methods();
  EXPECT_EQ("PubKey", order[0]);
  EXPECT_EQ("Encrypt", order[1]);
  EXPECT_EQ(1u, rig.auth->encryptAccepted);
  EXPECT_GE(rig.auth->encryptAskedForKey, 1u);
  size_t upload = std::find(order.begin(), order.end(), "SetPublicKey") - order.begin();
  ASSERT_LT(upload, order.size());
  EXPECT_EQ("Encrypt", order.back());
  EXPECT_GT(order.size() - 1, upload);
  for (const auto& m : rig.auth->received())
    if (m.method == "Encrypt") {
      EXPECT_TRUE(m.rsaEncrypted);
      EXPECT_TRUE(m.rsaSigned);  // signed with the device key
    }
  std::string devicePublic;
  ASSERT_TRUE(ReadFile(rig.box.Etc("tuvo/certs/" + kId + ".public"), &devicePublic));
  ASSERT_EQ(1u, rig.auth->uploadedKeys().count(kId));
  EXPECT_EQ(devicePublic, rig.auth->uploadedKeys().at(kId));

  // Listed keys are asked for on the encrypted session, each once per interval.
  ASSERT_TRUE(rig.WaitFor([&] { return rig.auth->keyRequests().size() >= 1; }, 5000));
  rig.WaitFor([] { return false; }, 3000);
  bool sawDevice = false;
  std::map<std::string, int> perKey;
  for (const auto& k : rig.auth->keyRequests()) {
    EXPECT_TRUE(k.encrypted);
    EXPECT_TRUE(k.wellFormed);
    char id[40];
    uuid_ToString((const uint8_t*)k.keyId.data(), id);
    perKey[id]++;
    if (id != kId) continue;
    sawDevice = true;
    EXPECT_EQ(1, k.held);
    EXPECT_EQ(Md5Hex(rig.box.Etc("tuvo/certs/" + kId + ".private")), ToHex((const uint8_t*)k.privateDigest.data(), 16));
    EXPECT_EQ(Md5Hex(rig.box.Etc("tuvo/certs/" + kId + ".public")), ToHex((const uint8_t*)k.publicDigest.data(), 16));
  }
  EXPECT_TRUE(sawDevice);
  for (const auto& e : perKey) EXPECT_EQ(1, e.second) << e.first;  // the next one only a minute later
  // The program reports itself cloud-connected.
  ASSERT_TRUE(rig.ReadNetwork(nullptr));
  ASSERT_TRUE(rig.ConnectClient());
  ClientReply r;
  ASSERT_TRUE(rig.client.Request(rig.Core(), "Hardware", "{}", &r));
  EXPECT_NE(std::string::npos, r.json.find("\"cloud\":true")) << r.json;
}

TEST_F(AuthServerTest, ARecordNotSignedByTheMasterIsNeverPinned) {
  struct Case {
    AuthServerStandIn::PubKeyMode mode;
    const char* log;
  } cases[] = {
      {AuthServerStandIn::kPubKeySelfSigned, "Refusing server key " AUTH_STANDIN_SERVER_ID ": not signed by the masterkey"},
      {AuthServerStandIn::kPubKeyOtherSigner,
       "Refusing server key " AUTH_STANDIN_SERVER_ID ": failed verification against the masterkey"},
      {AuthServerStandIn::kPubKeyNoKey, "Auth server has no public key to offer (code=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ControllerRig run;
    ASSERT_TRUE(run.SetUp());
    run.auth->SetPubKeyMode(c.mode);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor([&] { return run.auth->Count("PubKey") >= 1; }, 10000)) << run.box.Output();
    run.WaitFor([] { return false; }, 700);
    EXPECT_FALSE(FileExists(run.box.Etc("tuvo/certs/" AUTH_STANDIN_SERVER_ID ".public")));
    EXPECT_EQ(0u, run.auth->Count("Encrypt"));  // no key, no encryption
    EXPECT_TRUE(run.box.Quit(10000));
    std::string log = FileText(run.box.StorageFile("N_cur.log"));
    EXPECT_NE(std::string::npos, log.find(c.log)) << log;
  }
}

}  // namespace
