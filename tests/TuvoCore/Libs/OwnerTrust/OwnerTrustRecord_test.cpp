// The ownership record on a temporary root: the changes and their codes,
// all-or-nothing against a failing store, the retry of a pending save and the
// purge of foreign certificate files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Communication/ComID.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "TuvoCore.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

using Key = ParsedKey;

// A record of owner o signed by some key (the checks of the caller are not
// this module's business).
std::string Signed(const TestOwner& o, int keyType = 2) {
  return MakePublicRecord(*o.pair(), o.uuidText(), keyType, "5e5e5e5e-0000-4000-8000-000000000001",
                          SharedTestKey(2048, 6), o.mail());
}

std::string OwnerUuid(int index) {
  OwnerTrustOwnerView v;
  if (OwnerTrust_GetOwner(index, &v) != 0) return "<none>";
  char text[37];
  uuid_ToString(v.uuid, text);
  return text;
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(0, OwnerTrust_Initialize());
  }
  void BlockTheStore() { ASSERT_EQ(0, mkdir(root.Etc("owner.trust.tmp").c_str(), 0755)); }
  void UnblockTheStore() { rmdir(root.Etc("owner.trust.tmp").c_str()); }
  OwnerTrustRoot root;
  VoviLogCapture log;
};

TEST_F(RecordTest, ChangesAnswerTheirCodes) {
  TestOwner a(3, "a@example.test"), share(4, "s@example.test", 4), typeless(4, "t@example.test", 0);
  ASSERT_TRUE(a.ok() && share.ok() && typeless.ok());
  Key ka(a.record()), kShare(share.record()), kTypeless(typeless.record()), kSigned(Signed(a));
  EXPECT_EQ(-1, OwnerTrust_AddOwner(nullptr));
  EXPECT_EQ(-4, OwnerTrust_AddOwner(kShare.p));
  EXPECT_EQ(-4, OwnerTrust_AddOwner(kTypeless.p));  // type 0 only for a local claim
  EXPECT_EQ(1, log.Count("Owner key refused: keyType 4 is not owner-class (Owner/Account/Team)"));
  // A key signed by anyone but the master key does not chain.
  EXPECT_EQ(-6, OwnerTrust_AddOwner(kSigned.p));
  EXPECT_EQ(1, log.Count("Owner key refused: it carries a signature that does not chain to the masterkey"));
  EXPECT_EQ(-4, OwnerTrust_SetPendingOwner(kSigned.p));
  EXPECT_EQ(-4, OwnerTrust_SetPendingOwner(kShare.p));
  EXPECT_EQ(-1, OwnerTrust_SetPendingOwner(nullptr));
  EXPECT_EQ(OWNERTRUST_STATE_UNOWNED, OwnerTrust_GetState());

  ASSERT_EQ(0, OwnerTrust_SetPendingOwner(ka.p));
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  EXPECT_EQ(-2, OwnerTrust_SetPendingOwner(kTypeless.p));
  EXPECT_EQ(-3, OwnerTrust_AddOwner(ka.p));
  std::vector<std::unique_ptr<TestOwner>> more;
  for (int i = 0; i < 7; i++) {
    more.emplace_back(new TestOwner(4 + i % 2, "m" + std::to_string(i) + "@example.test"));
    Key k(more.back()->record());
    ASSERT_EQ(0, OwnerTrust_AddOwner(k.p)) << i;
  }
  EXPECT_EQ(8, OwnerTrust_OwnerCount());
  EXPECT_EQ(-7, OwnerTrust_AddOwner(ka.p));  // a full list answers before the duplicate check
  EXPECT_EQ(1, log.Count("AddOwner refused: the owner list is full (8)"));
  OwnerTrustOwnerView v;
  ASSERT_EQ(0, OwnerTrust_GetOwner(3, &v));
  EXPECT_STREQ("m2@example.test", v.mail);
  EXPECT_EQ(2, v.keyType);
  EXPECT_EQ(-1, OwnerTrust_GetOwner(8, &v));
  EXPECT_EQ(-1, OwnerTrust_GetOwner(0, nullptr));

  // Promotion: slot 0 keeps the claimed key beside the certificate, slot 3 swaps it.
  Key cert0(Signed(a)), cert3(Signed(*more[2])), stranger(Signed(TestOwner(5)));
  EXPECT_EQ(-1, OwnerTrust_SetVerifiedOwner(nullptr));
  EXPECT_EQ(-4, OwnerTrust_SetVerifiedOwner(ka.p));
  EXPECT_EQ(-3, OwnerTrust_SetVerifiedOwner(stranger.p));
  ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(cert0.p));
  EXPECT_EQ(-2, OwnerTrust_SetVerifiedOwner(cert0.p));
  ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(cert3.p));
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
  ComPublicKey* got = nullptr;
  ASSERT_EQ(0, OwnerTrust_GetOwnerKey(0, &got));
  EXPECT_EQ(1, got->isSigned);  // the authorizing blob of a verified owner 0 is its certificate
  ComPublicKey_DisposePtr(&got);
  ASSERT_EQ(0, OwnerTrust_GetPendingKey(&got));
  EXPECT_EQ(0, got->isSigned);
  ComPublicKey_DisposePtr(&got);
  ASSERT_EQ(0, OwnerTrust_GetOwnerKey(3, &got));
  EXPECT_EQ(1, got->isSigned);
  ComPublicKey_DisposePtr(&got);
  EXPECT_EQ(-1, OwnerTrust_GetOwnerKey(9, &got));
  EXPECT_EQ(-2, OwnerTrust_GetOwnerKey(0, nullptr));

  // Downgrade: owner 0's certificate goes, its claimed key authorizes again.
  EXPECT_EQ(-1, OwnerTrust_DowngradeOwner(more[0]->uuid()));
  ASSERT_EQ(0, OwnerTrust_DowngradeOwner(a.uuid()));
  ASSERT_EQ(0, OwnerTrust_GetOwnerKey(0, &got));
  EXPECT_EQ(0, got->isSigned);
  ComPublicKey_DisposePtr(&got);
  EXPECT_EQ(-1, OwnerTrust_GetOwnerCert(&got));

  // Key replacement.
  TestOwner fresh(5, "fresh@example.test");
  Key kFresh(fresh.record()), kFreshSigned(Signed(fresh)), kOther(more[1]->record());
  EXPECT_EQ(-1, OwnerTrust_ReplaceOwnerKeyEx(fresh.uuid(), kFresh.p, 0));  // not an owner
  EXPECT_EQ(-3, OwnerTrust_ReplaceOwnerKeyEx(a.uuid(), kOther.p, 0));
  EXPECT_EQ(-4, OwnerTrust_ReplaceOwnerKeyEx(a.uuid(), kTypeless.p, 0));
  EXPECT_EQ(-6, OwnerTrust_ReplaceOwnerKeyEx(a.uuid(), kFreshSigned.p, 0));
  ASSERT_TRUE(WriteFile(root.Etc("certs/" + a.uuidText() + ".public"), a.record()));
  ASSERT_EQ(0, OwnerTrust_ReplaceOwnerKeyEx(a.uuid(), kFreshSigned.p, OWNERTRUST_REPLACE_ALLOW_PENDING));
  EXPECT_EQ(1, log.Count("— landing Pending"));
  EXPECT_EQ(fresh.uuidText(), OwnerUuid(0));
  EXPECT_FALSE(FileExists(root.Etc("certs/" + a.uuidText() + ".public")));  // the old cached key file
  ASSERT_EQ(0, OwnerTrust_GetOwner(0, &v));
  EXPECT_EQ(1u, v.state);

  // Removal: the later slots move down in order.
  EXPECT_EQ(-1, OwnerTrust_RemoveOwner(a.uuid()));
  std::string third = OwnerUuid(2);
  ASSERT_EQ(0, OwnerTrust_RemoveOwner(more[0]->uuid()));
  EXPECT_EQ(third, OwnerUuid(1));
  EXPECT_EQ(7, OwnerTrust_OwnerCount());

  // A new start reads back what was written.
  std::vector<std::string> before;
  for (int i = 0; i < OwnerTrust_OwnerCount(); i++) before.push_back(OwnerUuid(i));
  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ASSERT_EQ((int)before.size(), OwnerTrust_OwnerCount());
  for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i], OwnerUuid((int)i)) << i;
  ASSERT_EQ(0, OwnerTrust_GetOwner(2, &v));  // was slot 3, verified
  EXPECT_EQ(2u, v.state);
  EXPECT_STREQ("m2@example.test", v.mail);
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
}

TEST_F(RecordTest, AFailedWriteLeavesOwnersRegionsAndRetryFieldsAsTheyWere) {
  TestOwner a(3), b(4);
  Key ka(a.record()), kb(b.record()), cert(Signed(a));
  ASSERT_EQ(0, OwnerTrust_SetPendingOwner(ka.p));
  const std::string acl = "00000000-0000-0000-0000-000000000000#LR!!!;";
  ASSERT_EQ(0, OwnerTrust_Rights_SetString(acl.c_str()));
  ASSERT_EQ(0, OwnerTrust_SetSharesRegion((const uint8_t*)"abc", 3));
  // A pending retry that has waited once already.
  BlockTheStore();
  uint8_t state[64] = {1};
  EXPECT_EQ(-5, OwnerTrust_SetModuleState(state));
  const uint64_t next = OwnerTrust_Work(1000);
  ASSERT_EQ(6000u, next);
  const Bytes stored = ReadBytes(root.Etc("owner.trust"));

  EXPECT_EQ(-8, OwnerTrust_AddOwner(kb.p));
  EXPECT_EQ(1, log.Count("AddOwner could not be persisted: -5 — rolled back"));
  EXPECT_EQ(-6, OwnerTrust_SetVerifiedOwner(cert.p));
  EXPECT_EQ(-8, OwnerTrust_RemoveOwner(a.uuid()));
  EXPECT_EQ(-8, OwnerTrust_ReplaceOwnerKeyEx(a.uuid(), kb.p, OWNERTRUST_REPLACE_CLEAR_REGIONS));
  EXPECT_EQ(-3, OwnerTrust_Rights_SetString(""));
  EXPECT_EQ(-6, OwnerTrust_SetSharesRegion(nullptr, 0));
  EXPECT_EQ(-6, OwnerTrust_SetRightsRegion(nullptr, 0));
  EXPECT_NE(0, OwnerTrust_Reset());

  EXPECT_EQ(1, OwnerTrust_OwnerCount());
  EXPECT_EQ(a.uuidText(), OwnerUuid(0));
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  ASSERT_NE(nullptr, OwnerTrust_Rights_RootAcl());
  EXPECT_EQ(acl, std::string(OwnerTrust_Rights_RootAcl()));
  uint32_t rightsLength = 0;
  OwnerTrust_GetRights(nullptr, &rightsLength);
  EXPECT_EQ(acl.size() + 1, rightsLength);
  EXPECT_EQ(next, OwnerTrust_Work(5999));  // the retry still waits for its time
  EXPECT_EQ(stored, ReadBytes(root.Etc("owner.trust")));
  uint8_t got[64];
  EXPECT_EQ(1, OwnerTrust_GetModuleState(got));
  EXPECT_EQ(1, got[0]);

  UnblockTheStore();
  EXPECT_EQ(0u, OwnerTrust_Work(6000));
  EXPECT_EQ(0u, OwnerTrust_Work(6001));
  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  EXPECT_EQ(1, OwnerTrust_GetModuleState(got));
  EXPECT_EQ(1, got[0]);
  EXPECT_EQ(acl, std::string(OwnerTrust_Rights_RootAcl()));
}

TEST_F(RecordTest, RetriesWaitFiveTenTwentySecondsUpToThreeHundredTwenty) {
  BlockTheStore();
  uint8_t state[64] = {3};
  EXPECT_EQ(-5, OwnerTrust_SetModuleState(state));
  uint64_t now = 50000;
  const uint64_t waits[] = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 320000, 320000};
  for (uint64_t wait : waits) {
    uint64_t next = OwnerTrust_Work(now);
    EXPECT_EQ(now + wait, next);
    EXPECT_EQ(next, OwnerTrust_Work(next - 1));  // not before its time
    now = next;
  }
  UnblockTheStore();
  EXPECT_EQ(0u, OwnerTrust_Work(now));
  // The count starts over after a success.
  BlockTheStore();
  EXPECT_EQ(-5, OwnerTrust_SetModuleState(state));
  EXPECT_EQ(now + 5000, OwnerTrust_Work(now));
}

TEST_F(RecordTest, TheLastRemovalClearsTheRegionsAndPurgesForeignCertificates) {
  TestOwner a(3), b(4);
  Key ka(a.record()), kb(b.record());
  ASSERT_EQ(0, OwnerTrust_SetPendingOwner(ka.p));
  ASSERT_EQ(0, OwnerTrust_AddOwner(kb.p));
  ASSERT_EQ(0, OwnerTrust_Rights_SetString("00000000-0000-0000-0000-000000000000#LR!!!;"));
  ASSERT_EQ(0, OwnerTrust_SetSharesRegion((const uint8_t*)"grants", 6));
  ComID saved = g_TuvoCore.deviceId;
  ComID_Parse("a3d1e733-0000-0000-0000-0254564f0001", &g_TuvoCore.deviceId);
  const std::string certs = root.Etc("certs/");
  const char* keep[] = {"a3d1e733-0000-0000-0000-0254564f0001.public", "A3D1E733-0000-0000-0000-0254564F0001.private",
                        "commissioning.verifier", "Commissioning.pending"};
  const std::string drop[] = {a.uuidText() + ".public", b.uuidText() + ".public",
                              "a3d1e733-0000-0000-0000-0254564f0001x.public", "other.bin"};
  for (const char* f : keep) ASSERT_TRUE(WriteFile(certs + f, "k"));
  for (const std::string& f : drop) ASSERT_TRUE(WriteFile(certs + f, "d"));
  ASSERT_EQ(0, mkdir((certs + "folder").c_str(), 0755));

  // While owners remain only the removed one's cached key file goes.
  ASSERT_EQ(0, OwnerTrust_RemoveOwner(b.uuid()));
  EXPECT_FALSE(FileExists(certs + b.uuidText() + ".public"));
  EXPECT_TRUE(FileExists(certs + a.uuidText() + ".public"));
  EXPECT_NE(nullptr, OwnerTrust_Rights_RootAcl());
  ASSERT_EQ(0, OwnerTrust_RemoveOwner(a.uuid()));
  EXPECT_EQ(OWNERTRUST_STATE_UNOWNED, OwnerTrust_GetState());
  EXPECT_EQ(nullptr, OwnerTrust_Rights_RootAcl());
  uint32_t n = 1;
  OwnerTrust_GetRights(nullptr, &n);
  EXPECT_EQ(0u, n);
  for (const char* f : keep) EXPECT_TRUE(FileExists(certs + f)) << f;
  for (const std::string& f : drop) EXPECT_FALSE(FileExists(certs + f)) << f;
  EXPECT_TRUE(FileExists(certs + "folder"));
  json_t* j = ReadOwnerRecord(root.Etc("owner.trust"));
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(0, json_integer_value(json_object_get(j, "S")));
  EXPECT_EQ(0, json_integer_value(json_object_get(j, "R")));
  EXPECT_EQ(0, json_integer_value(json_object_get(j, "state")));
  json_decref(j);
  EXPECT_EQ(0, OwnerTrust_PurgeForeignCerts());  // nothing foreign left
  memset(&g_TuvoCore.deviceId, 0, sizeof g_TuvoCore.deviceId);
  EXPECT_EQ(-1, OwnerTrust_PurgeForeignCerts());
  g_TuvoCore.deviceId = saved;
}

TEST_F(RecordTest, TheModuleStateIsRestoredFromTheRecord) {
  static uint8_t s_first;
  static int s_wasSet;
  OwnerTrust_Module m;
  memset(&m, 0, sizeof m);
  uuid type;
  ASSERT_EQ(0, uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE));
  memcpy(m.deviceType, type.data, 16);
  m.admit = [](void*) { return 1; };
  m.resetAllowed = [](void*) { return 1; };
  OwnerTrust_ModuleSave save = [](void*, uint8_t*, int) { return 0; };
  OwnerTrust_ModuleRestore restore = [](void*, const uint8_t* state, int wasSet) {
    s_first = state[0];
    s_wasSet = wasSet;
  };
  // A fresh record: never set.
  ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
  ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(save, restore));
  EXPECT_EQ(0, s_wasSet);
  uint8_t state[64] = {42};
  ASSERT_EQ(0, OwnerTrust_SetModuleState(state));
  // The next start restores it.
  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
  ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(save, restore));
  EXPECT_EQ(1, s_wasSet);
  EXPECT_EQ(42, s_first);
}

}  // namespace
