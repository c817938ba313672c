// The ownership store file on a temporary root: what a save writes (checked
// against the independent reader and writer tests/support/ownertrust_record.py),
// the read checks, and recovery from damaged, stale and unfinished files.
#include "OwnerTrust/OwnerTrustStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "MountNamespace.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "crc16/crc16.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char kFresh[] =
    "4f545231" "02" "00" "0000" "0000000000000001" "00000000000000000000000000000000"
    "0000" "0000" "0040" "0000" "0000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000"
    "0a52";

std::string Str(json_t* j, const char* key) {
  json_t* v = json_object_get(j, key);
  return json_is_string(v) ? json_string_value(v) : "<missing>";
}

long long Int(json_t* j, const char* key) { return json_integer_value(json_object_get(j, key)); }

// Rewrites the CRC after a mutation, so only the mutated check fails.
void FixCrc(Bytes* b) {
  uint16_t crc = crc16(OWNERTRUST_STORE_CRC_INIT, b->data() + 4, b->size() - 6);
  (*b)[b->size() - 2] = (uint8_t)(crc >> 8);
  (*b)[b->size() - 1] = (uint8_t)crc;
}

void Put16(Bytes* b, size_t at, unsigned v) {
  (*b)[at] = (uint8_t)(v >> 8);
  (*b)[at + 1] = (uint8_t)v;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root.ok()); }
  std::string Desc(const TestOwner& o, const std::string& more = "") {
    return "{\"key\":\"" + ToHex(ToBytes(o.record())) + "\"" + more + "}";
  }
  bool Write(const std::string& name, const std::string& desc) { return WriteOwnerRecord(root.Etc(name), desc); }
  Bytes Read(const std::string& name) { return ReadBytes(root.Etc(name)); }
  bool Exists(const std::string& name) { return FileExists(root.Etc(name)); }

  OwnerTrustRoot root;
  VoviLogCapture log;
};

TEST_F(StoreTest, TheFirstStartWritesTheFreshRecordAndTheSecondChangesNothing) {
  ASSERT_EQ(0, OwnerTrust_Initialize());
  Bytes first = Read("owner.trust");
  EXPECT_EQ(108u, first.size());
  EXPECT_EQ(kFresh, ToHex(first));
  // The independent writer makes the same bytes from an empty description.
  ASSERT_TRUE(WriteOwnerRecord(root.dir.file("oracle"), "{}"));
  EXPECT_EQ(ReadBytes(root.dir.file("oracle")), first);
  struct stat st;
  ASSERT_EQ(0, stat(root.Etc("owner.trust").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(Exists("owner.trust.bak"));
  EXPECT_FALSE(Exists("owner.trust.tmp"));

  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  EXPECT_EQ(first, Read("owner.trust"));
  EXPECT_FALSE(Exists("owner.trust.bak"));
  EXPECT_EQ(OWNERTRUST_STATE_UNOWNED, OwnerTrust_GetState());
}

TEST_F(StoreTest, AVersionOneRecordOfFortyTwoBytesLoadsUnowned) {
  ASSERT_TRUE(Write("owner.trust", "{\"version\":1,\"module\":\"\",\"sequence\":0}"));
  Bytes v1 = Read("owner.trust");
  ASSERT_EQ(42u, v1.size());
  EXPECT_EQ("4a5a", ToHex(Bytes(v1.end() - 2, v1.end())));
  OwnerTrustStoreRecord r;
  ASSERT_EQ(0, OwnerTrust_Store_Deserialize(&r, v1.data(), (int)v1.size()));
  EXPECT_EQ(0, r.state);
  EXPECT_EQ(0, r.ownerCount);
  ASSERT_EQ(0, OwnerTrust_Initialize());
  EXPECT_EQ(OWNERTRUST_STATE_UNOWNED, OwnerTrust_GetState());
  EXPECT_EQ(0, OwnerTrust_IsLocked());
  EXPECT_EQ(v1, Read("owner.trust"));  // a valid primary is not rewritten
}

TEST_F(StoreTest, EachReadCheckGivesItsCode) {
  TestOwner a(3), b(4, "second@example.test");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string bHex = ToHex(ToBytes(b.record()));
  ASSERT_TRUE(Write("base3", Desc(a, ",\"version\":3,\"owners\":[{\"state\":1,\"blob\":\"" + bHex + "\"}]")));
  ASSERT_TRUE(Write("base2", Desc(a)));
  const Bytes base3 = Read("base3"), base2 = Read("base2");
  OwnerTrustStoreRecord r;
  ASSERT_EQ(0, OwnerTrust_Store_Deserialize(&r, base3.data(), (int)base3.size()));
  ASSERT_EQ(2, r.ownerCount);
  EXPECT_EQ(1, r.owners[0].state);
  ASSERT_EQ(0, OwnerTrust_Store_Deserialize(&r, base2.data(), (int)base2.size()));
  ASSERT_EQ(1, r.ownerCount);

  const size_t entry = base3.size() - 2 - 4 - b.record().size();  // the second owner's entry
  const size_t keyAt = 44;
  struct Case {
    const char* what;
    bool v3;
    std::function<void(Bytes*)> mutate;
    bool fixCrc;
    int code;
  } cases[] = {
      {"41 bytes", false, [](Bytes* x) { x->resize(41); }, false, -2},
      {"over 16384", false, [](Bytes* x) { x->resize(16385); }, false, -2},
      {"magic", false, [](Bytes* x) { (*x)[0] = 'X'; }, true, -3},
      {"version 0", false, [](Bytes* x) { (*x)[4] = 0; }, true, -4},
      {"version 4", false, [](Bytes* x) { (*x)[4] = 4; }, true, -4},
      {"state 3", false, [](Bytes* x) { (*x)[5] = 3; }, true, -5},
      {"N 9", true, [](Bytes* x) { (*x)[42] = 9; }, true, -12},
      {"N 0 while owned", true, [](Bytes* x) { (*x)[42] = 0; }, true, -13},
      {"M 65", false, [](Bytes* x) { Put16(x, 36, 65); }, true, -6},
      {"K 1025", false, [](Bytes* x) { Put16(x, 32, 1025); }, true, -7},
      {"R 1025", false, [](Bytes* x) { Put16(x, 40, 1025); }, true, -10},
      {"one byte too many", false, [](Bytes* x) { x->insert(x->end() - 2, 0); }, true, -8},
      {"a flipped byte", false, [](Bytes* x) { (*x)[60] ^= 0x10; }, false, -9},
      {"owners without blobs", true,
       [&](Bytes* x) {
         Bytes key(x->begin() + keyAt, x->begin() + keyAt + a.record().size());
         x->erase(x->begin() + keyAt, x->begin() + keyAt + key.size());
         Put16(x, 32, 0);
       },
       true, -14},
      {"first uuid zero", true, [](Bytes* x) { memset(x->data() + 16, 0, 16); }, true, -15},
      {"entry into the CRC", true, [&](Bytes* x) { Put16(x, entry + 2, (unsigned)b.record().size() + 1); }, true, -16},
      {"entry reserved byte", true, [&](Bytes* x) { (*x)[entry] = 1; }, true, -17},
      {"entry state 3", true, [&](Bytes* x) { (*x)[entry + 1] = 3; }, true, -18},
      {"entry L 0", true, [&](Bytes* x) { Put16(x, entry + 2, 0); }, true, -19},
      {"entry blob damaged", true, [&](Bytes* x) { (*x)[entry + 4 + 30] ^= 1; }, true, -24},
      {"entry bytes left over", true, [](Bytes* x) { x->insert(x->end() - 2, 0); }, true, -8},
      {"Verified without a verified owner", true, [](Bytes* x) { (*x)[5] = 2; }, true, -13},
  };
  for (const Case& c : cases) {
    Bytes x = c.v3 ? base3 : base2;
    c.mutate(&x);
    if (c.fixCrc) FixCrc(&x);
    EXPECT_EQ(c.code, OwnerTrust_Store_Deserialize(&r, x.data(), (int)x.size())) << c.what;
  }
  EXPECT_EQ(-1, OwnerTrust_Store_Deserialize(nullptr, base2.data(), (int)base2.size()));

  // Owner entries whose blob is of a share key, or repeats an owner.
  TestOwner share(4, "share@example.test", 4);
  struct Entry {
    std::string blob;
    int code;
  } entries[] = {{share.record(), -25}, {a.record(), -26}};
  for (const Entry& e : entries) {
    ASSERT_TRUE(Write("bad", Desc(a, ",\"owners\":[{\"state\":1,\"blob\":\"" + ToHex(ToBytes(e.blob)) + "\"}]")));
    Bytes x = Read("bad");
    EXPECT_EQ(e.code, OwnerTrust_Store_Deserialize(&r, x.data(), (int)x.size()));
  }
}

TEST_F(StoreTest, ADamagedPrimaryIsRecoveredFromAValidBackup) {
  TestOwner a(3);
  ASSERT_TRUE(Write("owner.trust.bak", Desc(a, ",\"sequence\":4")));
  ASSERT_TRUE(Write("owner.trust", Desc(a, ",\"sequence\":5,\"bad_crc\":true")));
  const Bytes damaged = Read("owner.trust");
  ASSERT_EQ(0, OwnerTrust_Initialize());
  EXPECT_EQ(1, log.Count("Discarding \"" + root.Etc("owner.trust") + "\": invalid record (-9)"));
  EXPECT_EQ(1, log.Count("Recovering the store from \"" + root.Etc("owner.trust.bak") + "\" (sequence 4)"));
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  json_t* j = ReadOwnerRecord(root.Etc("owner.trust"));
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(5, Int(j, "sequence"));
  EXPECT_EQ(a.uuidText(), Str(j, "uuid"));
  EXPECT_TRUE(json_is_true(json_object_get(j, "crc_ok")));
  json_decref(j);
  EXPECT_EQ(damaged, Read("owner.trust.bak"));  // the damaged primary became the backup
}

TEST_F(StoreTest, ASelfHealThatCannotBeWrittenIsRetriedOnTheNextPasses) {
  TestOwner a(3);
  ASSERT_TRUE(Write("owner.trust.bak", Desc(a, ",\"sequence\":4")));
  ASSERT_TRUE(Write("owner.trust", Desc(a, ",\"sequence\":5,\"bad_crc\":true")));
  ASSERT_EQ(0, mkdir(root.Etc("owner.trust.tmp").c_str(), 0755));
  ASSERT_EQ(0, OwnerTrust_Initialize());  // the backup is taken over all the same
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  EXPECT_EQ(1, log.Count("Self-heal failed: -5 — scheduling a retry"));
  EXPECT_EQ(10000u + 5000u, OwnerTrust_Work(10000));  // the first retry fails too
  rmdir(root.Etc("owner.trust.tmp").c_str());
  EXPECT_EQ(0u, OwnerTrust_Work(15000));
  json_t* j = ReadOwnerRecord(root.Etc("owner.trust"));
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(5, Int(j, "sequence"));
  EXPECT_TRUE(json_is_true(json_object_get(j, "crc_ok")));
  json_decref(j);
}

TEST_F(StoreTest, TheNewestValidFileWinsAndATieKeepsThePrimary) {
  TestOwner a(3), b(4);
  // A power cut after the scratch file was synced: it is the newest.
  ASSERT_TRUE(Write("owner.trust", Desc(a, ",\"sequence\":7")));
  ASSERT_TRUE(Write("owner.trust.tmp", Desc(b, ",\"sequence\":8")));
  const Bytes primary = Read("owner.trust"), scratch = Read("owner.trust.tmp");
  ASSERT_EQ(0, OwnerTrust_Initialize());
  uint8_t id[16];
  ASSERT_EQ(0, OwnerTrust_GetOwnerId(id));
  EXPECT_EQ(0, memcmp(id, b.uuid(), 16));
  EXPECT_EQ(scratch, Read("owner.trust"));
  EXPECT_EQ(primary, Read("owner.trust.bak"));
  EXPECT_FALSE(Exists("owner.trust.tmp"));
  EXPECT_EQ(1, log.Count("Recovering the store from \"" + root.Etc("owner.trust.tmp") + "\" (sequence 8)"));

  // Primary and backup of one sequence: the primary; a stale scratch file goes.
  OwnerTrust_ResetForTests();
  ASSERT_TRUE(Write("owner.trust", Desc(a, ",\"sequence\":5")));
  ASSERT_TRUE(Write("owner.trust.bak", Desc(b, ",\"sequence\":5")));
  ASSERT_TRUE(Write("owner.trust.tmp", Desc(b, ",\"sequence\":4")));
  const Bytes backup = Read("owner.trust.bak");
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ASSERT_EQ(0, OwnerTrust_GetOwnerId(id));
  EXPECT_EQ(0, memcmp(id, a.uuid(), 16));
  EXPECT_EQ(backup, Read("owner.trust.bak"));
  EXPECT_FALSE(Exists("owner.trust.tmp"));
}

// A stored record that no file holds intact is kept as it is and the
// controller refuses everything until a factory reset; only a store that
// never held a record (at most an unfinished first save) starts fresh.
TEST_F(StoreTest, NoUsableRecordRunsLockedUntilAResetAndOnlyAnEmptyStoreStartsFresh) {
  TestOwner a(3);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    bool locked;
  } cases[] = {
      {"damaged primary", {{"owner.trust", "damaged"}}, true},
      {"41-byte primary", {{"owner.trust", std::string(41, 'x')}}, true},
      {"damaged backup only", {{"owner.trust.bak", "damaged"}}, true},
      {"damaged scratch only", {{"owner.trust.tmp", "damaged"}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    OwnerTrust_ResetForTests();
    RunCommand("rm -f '" + root.Etc("owner.trust") + "'*");
    for (const auto& f : c.files) {
      std::string bytes = f.second;
      if (bytes == "damaged") {
        ASSERT_TRUE(Write("damaged", Desc(a, ",\"bad_crc\":true")));
        bytes = FromBytes(Read("damaged"));
      }
      ASSERT_TRUE(WriteFile(root.Etc(f.first), bytes));
    }
    log.lines.clear();
    EXPECT_EQ(c.locked ? -1 : 0, OwnerTrust_Initialize()) << c.what;
    EXPECT_EQ(c.locked ? 1 : 0, OwnerTrust_IsLocked()) << c.what;
    if (c.locked) {
      for (const auto& f : c.files) EXPECT_EQ(f.second == "damaged" ? FromBytes(Read("damaged")) : f.second,
                                              FromBytes(Read(f.first)))
                                        << c.what;
      EXPECT_EQ(1, log.Count("|ERR|"));
      EXPECT_EQ(1, log.Count("running locked")) << c.what;
      EXPECT_FALSE(Exists("owner.trust.tmp")) << c.what;
      if (c.files[0].second.size() == 41) {
        EXPECT_EQ(0, log.Count("Discarding"));  // too short to look at
      }
    } else {
      json_t* j = ReadOwnerRecord(root.Etc("owner.trust"));
      ASSERT_NE(nullptr, j) << c.what;
      EXPECT_EQ(1, Int(j, "sequence")) << c.what;
      json_decref(j);
    }
  }
  // Locked: nothing passes, nothing is written, the factory reset opens it again.
  OwnerTrust_ResetForTests();
  ASSERT_TRUE(Write("owner.trust", Desc(a, ",\"bad_crc\":true")));
  const Bytes damaged = Read("owner.trust");
  ASSERT_EQ(-1, OwnerTrust_Initialize());
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  a.Sign(&m);
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(&m, RIGHTS_PERMISSION_L, nullptr));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&m, 0));
  EXPECT_EQ(-3, OwnerTrust_Rights_SetString("00000000-0000-0000-0000-000000000000#LR!!!;"));
  uint8_t state[64] = {1};
  EXPECT_NE(0, OwnerTrust_SetModuleState(state));
  EXPECT_EQ(0u, OwnerTrust_Work(1000000));
  EXPECT_EQ(damaged, Read("owner.trust"));
  EXPECT_FALSE(Exists("owner.trust.bak"));
  ASSERT_EQ(0, OwnerTrust_Reset());
  EXPECT_EQ(0, OwnerTrust_IsLocked());
  EXPECT_EQ(1, OwnerTrust_AuthorizeMessageOp(&m, RIGHTS_PERMISSION_L, nullptr));
  EXPECT_EQ(108u, Read("owner.trust").size());
  ComMessage_Dispose(&m);
}

TEST_F(StoreTest, OneOwnerOfTypeOwnerIsWrittenAsVersionTwoAndMoreForceVersionThree) {
  TestOwner a(3), b(4, "b@example.test"), account(5, "account@example.test", 3);
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ComPublicKey* key = nullptr;
  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &key), 0);
  size_t n = a.record().size();
  ASSERT_GT(ComPublicKey_FromBytes(key, (const uint8_t*)a.record().data(), &n), 0);
  ASSERT_EQ(0, OwnerTrust_SetPendingOwner(key));
  ComPublicKey_DisposePtr(&key);
  json_t* j = ReadOwnerRecord(root.Etc("owner.trust"));
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(2, Int(j, "version"));
  EXPECT_EQ(1, Int(j, "state"));
  EXPECT_EQ(2, Int(j, "sequence"));
  EXPECT_EQ(a.uuidText(), Str(j, "uuid"));
  EXPECT_EQ(ToHex(ToBytes(a.record())), Str(j, "key"));
  EXPECT_TRUE(json_is_true(json_object_get(j, "whole")));
  json_decref(j);
  EXPECT_EQ(Read("owner.trust").size() - 2, 42u + a.record().size() + 64);

  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &key), 0);
  n = b.record().size();
  ASSERT_GT(ComPublicKey_FromBytes(key, (const uint8_t*)b.record().data(), &n), 0);
  ASSERT_EQ(0, OwnerTrust_AddOwner(key));
  ComPublicKey_DisposePtr(&key);
  j = ReadOwnerRecord(root.Etc("owner.trust"));
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(3, Int(j, "version"));
  EXPECT_EQ(2, Int(j, "N"));
  json_t* second = json_array_get(json_object_get(j, "owners"), 0);
  EXPECT_EQ(b.uuidText(), Str(second, "uuid"));
  EXPECT_EQ(1, Int(second, "state"));
  EXPECT_TRUE(json_is_true(json_object_get(j, "crc_ok")));
  json_decref(j);

  // A single owner of another owner-class type needs version 3 as well.
  ASSERT_TRUE(Write("account", Desc(account)));
  j = ReadOwnerRecord(root.Etc("account"));
  EXPECT_EQ(3, Int(j, "version"));
  json_decref(j);
}

// Version 2 says the first owner's state in its header; version 3, which a
// single Account or Team owner needs, says it by the certificate blob alone.
// Such a record must come through any number of saves and restarts unchanged.
TEST_F(StoreTest, AVersionTwoRecordOfAnAccountOwnerKeepsItsStateThroughSavesAndRestarts) {
  TestOwner account(5, "account@example.test", 3);
  ASSERT_TRUE(account.ok());
  const std::string keyHex = ToHex(ToBytes(account.record()));
  struct Case {
    const char* what;
    std::string desc;
    OwnerTrustState state;
  } cases[] = {
      {"verified without a certificate", Desc(account, ",\"version\":2,\"state\":2"), OWNERTRUST_STATE_VERIFIED},
      {"pending with a certificate", Desc(account, ",\"version\":2,\"state\":1,\"cert\":\"" + keyHex + "\""),
       OWNERTRUST_STATE_PENDING},
  };
  for (const Case& c : cases) {
    OwnerTrust_ResetForTests();
    RunCommand("rm -f '" + root.Etc("owner.trust") + "'*");
    ASSERT_TRUE(Write("owner.trust", c.desc)) << c.what;
    for (int round = 0; round < 2; round++) {
      OwnerTrust_ResetForTests();
      ASSERT_EQ(0, OwnerTrust_Initialize()) << c.what << " restart " << round;
      EXPECT_EQ(0, OwnerTrust_IsLocked()) << c.what;
      EXPECT_EQ(c.state, OwnerTrust_GetState()) << c.what << " restart " << round;
      uint8_t state[64] = {(uint8_t)(round + 1)};
      ASSERT_EQ(0, OwnerTrust_SetModuleState(state)) << c.what << " save " << round;
      json_t* j = ReadOwnerRecord(root.Etc("owner.trust"));
      ASSERT_NE(nullptr, j);
      EXPECT_EQ(3, Int(j, "version")) << c.what;
      EXPECT_EQ((long long)c.state, Int(j, "state")) << c.what;
      json_decref(j);
    }
    OwnerTrust_ResetForTests();
    ASSERT_EQ(0, OwnerTrust_Initialize()) << c.what;
    EXPECT_EQ(c.state, OwnerTrust_GetState()) << c.what;
    uint8_t id[16];
    ASSERT_EQ(0, OwnerTrust_GetOwnerId(id));
    EXPECT_EQ(0, memcmp(id, account.uuid(), 16)) << c.what;
    ComPublicKey* key = nullptr;
    ASSERT_EQ(0, OwnerTrust_GetOwnerKey(0, &key)) << c.what;
    EXPECT_EQ(0, memcmp(key->uuid.data, account.uuid(), 16));
    EXPECT_EQ(3, key->keyType);
    ComPublicKey_DisposePtr(&key);
    EXPECT_EQ(0, log.Count("does not read back")) << c.what;
  }
}

TEST_F(StoreTest, ASaveWhoseBytesWouldNotReadBackWritesNothing) {
  TestOwner a(3), account(5, "account@example.test", 3);
  ASSERT_TRUE(Write("owner.trust.bak", Desc(a, ",\"sequence\":4")));
  ASSERT_TRUE(Write("owner.trust", Desc(a, ",\"sequence\":5")));
  ASSERT_EQ(0, OwnerTrust_Initialize());
  const Bytes primary = Read("owner.trust"), backup = Read("owner.trust.bak");
  // An Account key needs version 3, whose reader refuses a first owner without a uuid.
  OwnerTrustStoreRecord r;
  OwnerTrust_Store_RecordDefault(&r);
  r.state = OWNERTRUST_STATE_PENDING;
  r.ownerCount = 1;
  r.firstState = OWNERTRUST_STATE_PENDING;
  r.keyBlob = r.firstBlob = (const uint8_t*)account.record().data();
  r.keyLength = r.firstLength = (uint32_t)account.record().size();
  EXPECT_EQ(-4, OwnerTrust_Store_Save(&r));
  EXPECT_EQ(1, log.Count("|ERR|"));
  EXPECT_EQ(1, log.Count("The serialised record does not read back (-15) — the stored record is kept"));
  EXPECT_EQ(primary, Read("owner.trust"));
  EXPECT_EQ(backup, Read("owner.trust.bak"));
  EXPECT_FALSE(Exists("owner.trust.tmp"));
  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  uint8_t id[16];
  ASSERT_EQ(0, OwnerTrust_GetOwnerId(id));
  EXPECT_EQ(0, memcmp(id, a.uuid(), 16));
}

TEST_F(StoreTest, ARecordOverTheCapIsRefusedAndTheFilesStayAsTheyWere) {
  ASSERT_EQ(0, OwnerTrust_Initialize());
  const Bytes before = Read("owner.trust");
  std::string shares(16384, 's');
  EXPECT_EQ(-6, OwnerTrust_SetSharesRegion((const uint8_t*)shares.data(), (uint32_t)shares.size()));
  EXPECT_EQ(1, log.Count("Record refused by the size caps: -4"));
  EXPECT_EQ(before, Read("owner.trust"));
  EXPECT_FALSE(Exists("owner.trust.bak"));
  EXPECT_FALSE(Exists("owner.trust.tmp"));
  OwnerTrustStoreRecord r;
  OwnerTrust_Store_RecordDefault(&r);
  r.sharesLength = 16384;
  r.shares = (const uint8_t*)shares.data();
  EXPECT_EQ(-2, OwnerTrust_Store_Save(&r));
}

TEST_F(StoreTest, ASaveThatCannotWriteItsScratchCopyLeavesTheFilesAlone) {
  ASSERT_EQ(0, OwnerTrust_Initialize());
  uint8_t state[64] = {7};
  ASSERT_EQ(0, OwnerTrust_SetModuleState(state));  // a backup exists too now
  const Bytes primary = Read("owner.trust"), backup = Read("owner.trust.bak");
  ASSERT_EQ(0, mkdir(root.Etc("owner.trust.tmp").c_str(), 0755));
  state[0] = 8;
  EXPECT_EQ(-5, OwnerTrust_SetModuleState(state));
  EXPECT_EQ(1, log.Count("Could not open \"" + root.Etc("owner.trust.tmp") + "\" for writing"));
  EXPECT_EQ(1, log.Count("Could not write the scratch record: -1"));
  EXPECT_EQ(primary, Read("owner.trust"));
  EXPECT_EQ(backup, Read("owner.trust.bak"));
  rmdir(root.Etc("owner.trust.tmp").c_str());

  // Root ignores mode bits, so a full volume makes the write itself fail.
  auto result = RunInPrivateMountNamespace([&](std::string* report) -> int {
    std::string etc = root.Etc("");
    if (MountTmpfs(etc, 8192) != 0) return 10;
    if (OwnerTrust_Reset() != 0) return 11;  // a record on the new volume
    std::string filler = etc + "/filler";
    FILE* f = fopen(filler.c_str(), "w");
    if (f == NULL) return 12;
    while (fputc('x', f) != EOF && fflush(f) == 0) {
    }
    fclose(f);
    std::string before = FromBytes(ReadBytes(etc + "/owner.trust"));
    uint8_t s[64] = {9};
    int rc = OwnerTrust_SetModuleState(s);
    *report = std::to_string(rc) + "\n" + (FromBytes(ReadBytes(etc + "/owner.trust")) == before ? "same" : "changed") +
              "\n" + (access((etc + "/owner.trust.tmp").c_str(), F_OK) == 0 ? "scratch" : "none");
    return 0;
  });
  if (!result.started) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(0, result.status) << result.report;
  EXPECT_EQ("-5\nsame\nnone", result.report);
}

}  // namespace
