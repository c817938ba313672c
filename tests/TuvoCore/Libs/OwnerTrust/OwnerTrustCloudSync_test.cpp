// The cloud sync in process: the auth client of this process on a keyed
// session to a server side (tests/support/AuthMailRig), the schedule driven by
// the monotonic times handed to OwnerTrust_CloudSync_Work, certificates signed
// by a master key made at test time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "AuthMailRig.h"
#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "NetTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ShareTestSupport.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";
const uint64_t kNowS = 1900000000;
uint64_t g_wallMs = kNowS * 1000;
uint64_t Wall() { return g_wallMs; }

class CloudSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ComID_Copy(&g_TuvoCore.deviceId, &savedId_);
    ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
    wasSet_ = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    g_wallMs = kNowS * 1000;
    OwnerTrust_SetWallClock(Wall);
    OwnerTrust_CloudSync_Dispose();
    ASSERT_TRUE(InstallShareTestMaster());
    ASSERT_TRUE(a_.ok() && b_.ok());
    auth_.reset(new AuthMailRig());
    ASSERT_TRUE(auth_->ok());
    // No answer unless a test gives one: the request stays outstanding.
  }
  void TearDown() override {
    auth_.reset();
    OwnerTrust_CloudSync_Dispose();
    ComPublicKey_SetMasterRecord(nullptr, 0);
    OwnerTrust_SetWallClock(nullptr);
    g_SystemTimeMS_IsSet = wasSet_;
    ComID_Copy(&savedId_, &g_TuvoCore.deviceId);
  }
  // Two Pending owners: a (slot 0) and b.
  void TwoPending() {
    ASSERT_TRUE(a_.Claim());
    ParsedKey k(b_.record());
    ASSERT_EQ(0, OwnerTrust_AddOwner(k.p));
    ASSERT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  }
  std::string Cert(const TestOwner& o, const TestKeyPair* key = nullptr) const {
    return MakePublicRecord(key != nullptr ? *key : *o.pair(), o.uuidText(), 2, SHARE_TEST_MASTER_UUID,
                            ShareTestMaster(), o.mail());
  }
  // One pass at monotonic time t, then the stacks for 300 ms (the reply, in
  // segments when large, is staged; the next pass takes it).
  void Pass(uint64_t t) {
    auth_->Pump(t);
    OwnerTrust_CloudSync_Work(t);
    auth_->Run(300);
  }
  // The uuids asked for, in order.
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    for (const auto& r : auth_->requests) {
      if (r.method != "GetPublicKey") continue;
      char text[37] = "";
      if (r.body.size() == 17 && r.body[0] == 1) uuid_ToString((const uint8_t*)r.body.data() + 1, text);
      out.push_back(text);
    }
    return out;
  }
  void Answer(const std::string& record, int status = 0) {
    auth_->answers["GetPublicKey"] = std::string("\x01", 1) + (char)status + record;
  }

  OwnerTrustRoot root_;
  TestOwner a_{3, "a@example.test"};
  TestOwner b_{4, "b@example.test"};
  std::unique_ptr<AuthMailRig> auth_;
  ComID savedId_;
  uint8_t wasSet_ = 0;
};

// Schedules of the owner requests (one table): first 30 s after the first
// pass, the next owner 10 s later, the first again a round of 900 s later.
TEST_F(CloudSyncTest, TwoPendingOwnersAreAskedInTurn) {
  TwoPending();
  Answer("", 1);  // status 1: nothing to offer, the owners stay Pending
  const uint64_t t0 = 2000000;
  struct Step {
    uint64_t at;
    size_t asked;
  } steps[] = {{t0, 0},          {t0 + 29999, 0},          {t0 + 30000, 1},          {t0 + 39999, 1},
               {t0 + 40000, 2},  {t0 + 40000 + 899999, 2}, {t0 + 40000 + 900000, 3}, {t0 + 950000, 4}};
  for (const Step& s : steps) {
    Pass(s.at);
    ASSERT_EQ(s.asked, Asked().size()) << "at +" << (s.at - t0);
  }
  std::vector<std::string> asked = Asked();
  EXPECT_EQ(a_.uuidText(), asked[0]);
  EXPECT_EQ(b_.uuidText(), asked[1]);
  EXPECT_EQ(a_.uuidText(), asked[2]);
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
}

TEST_F(CloudSyncTest, AFailedSendWaitsARound) {
  TwoPending();
  const uint64_t t0 = 2000000;
  Pass(t0);
  // The session cannot create the request: the next try is 900 s later.
  vOviDevice* device = g_AuthClient->session->device;
  g_AuthClient->session->device = nullptr;
  Pass(t0 + 30000);
  g_AuthClient->session->device = device;
  Answer("", 1);
  Pass(t0 + 30000 + 899999);
  EXPECT_EQ(0u, Asked().size());
  Pass(t0 + 30000 + 900000);
  EXPECT_EQ(1u, Asked().size());
}

TEST_F(CloudSyncTest, RepliesPromoteOnlyTheMatchingCertificate) {
  ASSERT_TRUE(a_.Claim());
  struct Case {
    const char* name;
    std::string answer;
    int status;
    int denied;
    int state;
  } cases[] = {
      {"status 1", Cert(a_), 1, 0, OWNERTRUST_STATE_PENDING},
      {"a 1025-byte payload", std::string(1025, 'x'), 0, 0, OWNERTRUST_STATE_PENDING},
      {"another key", Cert(a_, SharedTestKey(2048, 5)), 0, 1, OWNERTRUST_STATE_PENDING},
      {"another owner's identity", Cert(b_), 0, 1, OWNERTRUST_STATE_PENDING},
      {"the owner's certificate", Cert(a_), 0, 0, OWNERTRUST_STATE_VERIFIED},
  };
  uint64_t t = 2000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerTrust_CloudSync_Dispose();  // a fresh schedule and count
    Answer(c.answer, c.status);
    size_t before = Asked().size();
    Pass(t);
    Pass(t + 30000);
    ASSERT_EQ(before + 1, Asked().size());
    Pass(t + 30001);  // takes the staged reply
    EXPECT_EQ(c.state, OwnerTrust_GetState());
    EXPECT_EQ(c.denied, OwnerTrust_CloudSync_GetDeniedCerts());
    t += 1000000;
  }
}

// The request goes over the encrypted session: a clear reply, even one that
// carries the owner's real certificate, promotes nothing and ends the request
// (one line for the run of them), so the next round asks again and takes the
// server's own answer.
TEST_F(CloudSyncTest, AClearReplyPromotesNothingAndTheNextRoundAsksAgain) {
  ASSERT_TRUE(a_.Claim());
  Answer(Cert(a_));
  auth_->clearAnswers.insert("GetPublicKey");
  LogCapture logs;
  const uint64_t t0 = 2000000;
  Pass(t0);
  uint64_t t = t0 + 30000;
  for (size_t round = 1; round <= 2; round++, t += 900000) {
    Pass(t);
    ASSERT_EQ(round, Asked().size());
    Pass(t + 1);
    EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState()) << "round " << round;
  }
  EXPECT_EQ(0, OwnerTrust_CloudSync_GetDeniedCerts());
  EXPECT_EQ(1u, logs.Count("did not come decrypted"));
  auth_->clearAnswers.clear();
  Pass(t);
  ASSERT_EQ(3u, Asked().size());
  Pass(t + 1);
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
}

TEST_F(CloudSyncTest, DeniedCertificatesAreCounted) {
  ASSERT_TRUE(a_.Claim());
  EXPECT_EQ(0, OwnerTrust_CloudSync_GetDeniedCerts());
  ParsedKey other(Cert(a_, SharedTestKey(2048, 5)));
  EXPECT_EQ(-3, OwnerTrust_PromotePendingWithCert(other.p));
  ParsedKey stranger(Cert(b_));
  EXPECT_EQ(-3, OwnerTrust_PromotePendingWithCert(stranger.p));
  EXPECT_EQ(2, OwnerTrust_CloudSync_GetDeniedCerts());
  ParsedKey unsigned_(a_.record());
  EXPECT_EQ(-2, OwnerTrust_PromotePendingWithCert(unsigned_.p));
  ParsedKey good(Cert(a_));
  EXPECT_EQ(0, OwnerTrust_PromotePendingWithCert(good.p));
  EXPECT_EQ(-1, OwnerTrust_PromotePendingWithCert(good.p));  // no longer Pending
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
}

TEST_F(CloudSyncTest, WhileAnOwnerRequestIsOutstandingNoShareRequestGoesOut) {
  // a Verified, b Pending, and a share recipient without a verified mail.
  ASSERT_TRUE(a_.Claim());
  ParsedKey cert(Cert(a_));
  ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(cert.p));
  ParsedKey k(b_.record());
  ASSERT_EQ(0, OwnerTrust_AddOwner(k.p));
  auth_->answers.erase("GetPublicKey");  // the owner request stays outstanding
  const uint64_t t0 = 2000000;
  Pass(t0);
  Pass(t0 + 30000);
  ASSERT_EQ(1u, Asked().size());
  EXPECT_EQ(b_.uuidText(), Asked()[0]);
  for (uint64_t t = t0 + 30000; t <= t0 + 100000; t += 10000) Pass(t);
  EXPECT_EQ(1u, Asked().size());
}

TEST_F(CloudSyncTest, AnExpiredStoredCertificateIsDowngradedAtStartAndPolledAgain) {
  ASSERT_TRUE(a_.Claim());
  // A certificate that ends a second before now (ms).
  std::string expiring = ReSigned(Cert(a_), g_wallMs - 1000, SHARE_TEST_MASTER_UUID, *ShareTestMaster());
  ParsedKey cert(expiring);
  ASSERT_NE(nullptr, cert.p);
  ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(cert.p));
  ASSERT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());

  // The clock unset at start: judged later.
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(-2, OwnerTrust_CloudSync_BootVerify());
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
  const uint64_t t0 = 2000000;
  Pass(t0);
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
  // The first pass after the clock is set runs it again.
  g_SystemTimeMS_IsSet = 1;
  Answer("", 1);
  Pass(t0 + 1000);
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  EXPECT_EQ(0, OwnerTrust_CloudSync_BootVerify());  // nothing Verified left
  Pass(t0 + 1000 + 30000);
  ASSERT_EQ(1u, Asked().size());
  EXPECT_EQ(a_.uuidText(), Asked()[0]);

  // A good certificate verifies: 1.
  ParsedKey good(Cert(a_));
  ASSERT_EQ(0, OwnerTrust_PromotePendingWithCert(good.p));
  EXPECT_EQ(1, OwnerTrust_CloudSync_BootVerify());
}

TEST_F(CloudSyncTest, ARecipientWithoutAVerifiedMailIsAskedAfterTheKick) {
  ASSERT_TRUE(a_.ClaimVerified());
  const TestKeyPair* device = SharedTestKey(2048, 9);
  ASSERT_TRUE(InstallDeviceKey(*device, kDevice));
  OwnerTrust_Attest_Initialize();
  const TestKeyPair* pair = SharedTestKey(2048, 7);
  std::string recipient = NewShareUuid();
  std::string grantJson = "{\"key\":\"" + KeyFileOf(*a_.pair()) + "\",\"grant_id\":\"" + NewShareUuid() +
                          "\",\"device\":\"" + kDevice + "\",\"recipient\":\"" + recipient +
                          "\",\"mail\":\"r@example.test\",\"scope\":1,\"issued\":" + std::to_string(kNowS - 60) + "}";
  Bytes grant = ShareRecord("grant", grantJson);
  ASSERT_EQ(0, OwnerTrust_Share_Install(grant.data(), (int)grant.size()));
  const uint64_t t0 = 2000000;
  Pass(t0);
  Pass(t0 + 30000);  // nobody to ask yet
  EXPECT_EQ(0u, Asked().size());

  std::string plain = MakePublicRecord(*pair, recipient, 4, std::string(), nullptr);
  Bytes proof = UuidBytes(recipient), der = PublicDer(*pair);
  proof.insert(proof.end(), der.begin(), der.end());
  Bytes sig = SelfSignature(*pair, proof);
  ASSERT_EQ(0, OwnerTrust_Share_Enroll(UuidBytes(recipient).data(), (const uint8_t*)plain.data(), (int)plain.size(),
                                       sig.data(), (int)sig.size()));
  Answer(MakePublicRecord(*pair, recipient, 4, SHARE_TEST_MASTER_UUID, ShareTestMaster(), "r@example.test"));
  const uint64_t t1 = t0 + 40000;
  Pass(t1);  // the kick: scheduled 30 s from this pass
  Pass(t1 + 29999);
  EXPECT_EQ(0u, Asked().size());
  Pass(t1 + 30000);
  ASSERT_EQ(1u, Asked().size());
  EXPECT_EQ(recipient, Asked()[0]);
  Pass(t1 + 30001);
  EXPECT_TRUE(FileExists(root_.Etc("certs/" + recipient + ".mail")));
  char list[128];
  ASSERT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("r@example.test", list);
  OwnerTrust_Attest_Dispose();
}

}  // namespace
