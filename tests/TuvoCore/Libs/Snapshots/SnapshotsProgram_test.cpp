// The real program in the sandbox backs its files up to the backup-store
// stand-in behind the router stand-in: a verified owner enables and
// configures the service "Snapshots" ("write_config", "enable"), asks for a
// backup, and the store sees the signed hello and access document (verified
// against the device key the auth stand-in received), then begin, has, put,
// files and commit.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"
#include "cloud/BackupStoreEndpoint.h"

using namespace tuvotest;

namespace {

const std::string kService = "97c98d9a-ae4a-4945-9945-fe612965794f";
const std::string kStore = "5e7e0000-1111-4222-8333-444455556666";

TEST(SnapshotsProgramTest, AnOwnerConfiguresTheServiceAndTheProgramBacksUpToTheStore) {
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp());
  BackupStoreEndpoint store(rig.router, *rig.auth, kStore);
  TestOwner owner(3);
  std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                     ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc));
  ASSERT_TRUE(Sh("mkdir -p " + rig.box.StorageFile("data/sub")));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("data/a.txt"), "plant room readings"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("data/sub/b.bin"), std::string(70000, 'b')));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("data/device.key"), "never leaves"));
  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  const ClientSigner* sig = &owner.signer();
  auto pump = [&](const std::function<bool()>& pred, int ms) {
    return rig.WaitFor(
        [&] {
          store.Poll();
          return pred();
        },
        ms);
  };
  // Switching a service on is taken only over the encrypted session.
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  const ComValue services = ParseValue("STRING(Services)");
  ClientReply r;
  ASSERT_TRUE(pump(
      [&] {
        rig.client.EncryptedRequest(services, "enable", "{\"id\":\"" + kService + "\"}", &r, 3000, sig);
        return r.arrived && r.code == 0;
      },
      15000))
      << rig.box.Output();
  const ComValue channel = ParseValue("UUID(" + kService + ")");
  auto Service = [&](const std::string& method, const std::string& json) {
    ClientReply reply;
    EXPECT_TRUE(rig.client.EncryptedRequest(channel, method, json, &reply, 3000, sig));
    return reply;
  };
  r = Service("write_config", "{\"paths\":[\"data\"],\"server\":\"" + kStore + "\"}");
  ASSERT_EQ(0, r.code) << r.json;
  r = Service("config_meta", "{}");
  EXPECT_NE(std::string::npos, r.json.find("{\"interval\":\"s\",\"maxFileSize\":\"B\"}")) << r.json;
  ASSERT_TRUE(pump(
      [&] {
        r = Service("snapshotNow", "{}");
        return r.code == 0 && r.json.find("\"started\":true") != std::string::npos;
      },
      10000))
      << r.json;
  ASSERT_TRUE(pump([&] { return !store.store.snapshots().empty(); }, 60000))
      << Service("status", "{}").json << rig.box.Output();
  std::vector<std::string> m = store.store.Methods();
  ASSERT_GE(m.size(), 7u);
  EXPECT_EQ("hello", m[0]);
  EXPECT_EQ("access", m[1]);
  EXPECT_EQ("begin", m[2]);
  EXPECT_EQ("commit", m.back());
  EXPECT_TRUE(store.store.requests()[0].isSigned);
  EXPECT_TRUE(store.store.requests()[1].isSigned);
  EXPECT_GE(store.signaturesChecked, 2u);
  EXPECT_EQ(0u, store.signaturesRefused);
  EXPECT_NE(std::string::npos, store.store.lastAccess.find("\"owners\":[{\"id\":")) << store.store.lastAccess;
  const auto& files = store.store.snapshots()[0].files;
  EXPECT_EQ(2u, files.size());
  EXPECT_EQ(1u, files.count("data/a.txt"));
  EXPECT_EQ(1u, files.count("data/sub/b.bin"));
  EXPECT_EQ(0u, files.count("data/device.key"));
  EXPECT_EQ(32768u + 4464u + 19u, store.store.bytesPut);  // the two equal 32768-byte chunks go up once
  ASSERT_TRUE(pump(
      [&] {
        r = Service("status", "{}");
        return r.json.find("\"snapshot\":\"20261227T000001Z\"") != std::string::npos;
      },
      10000))
      << r.json;
  EXPECT_NE(std::string::npos, r.json.find("\"state\":\"idle\"")) << r.json;
  std::string index;
  ASSERT_TRUE(ReadFile(rig.box.StorageFile("apps/" + kService + "/index.jsonl"), &index));
  EXPECT_NE(std::string::npos, index.find("\"last\":\"20261227T000001Z\""));

  // The restore: a changed file comes back (its chunk fetched over the
  // encrypted session), an extra one goes, and the program restarts 5 s later.
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("data/a.txt"), "overwritten by mistake"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("data/extra"), "not in the snapshot"));
  r = Service("restore", "{\"snapshot\":\"20261227T000001Z\",\"restart\":true}");
  ASSERT_EQ(0, r.code) << r.json;
  EXPECT_NE(std::string::npos, r.json.find("\"started\":true")) << r.json;
  ASSERT_TRUE(pump(
      [&] {
        r = Service("restoreStatus", "{}");
        return r.json.find("\"state\":\"done\"") != std::string::npos ||
               r.json.find("\"state\":\"failed\"") != std::string::npos;
      },
      30000))
      << r.json << rig.box.Output();
  EXPECT_NE(std::string::npos, r.json.find("\"state\":\"done\"")) << r.json;
  EXPECT_EQ(std::string::npos, r.json.find("\"restartAt\":null")) << r.json;
  EXPECT_GE(store.store.Count("get"), 1u);
  std::string text;
  ASSERT_TRUE(ReadFile(rig.box.StorageFile("data/a.txt"), &text));
  EXPECT_EQ("plant room readings", text);
  EXPECT_FALSE(FileExists(rig.box.StorageFile("data/extra")));
  EXPECT_TRUE(FileExists(rig.box.StorageFile("data/device.key")));
  // The program starts itself again (the same process, a second start-up).
  const std::string startLine = "OwnerTrust: module registered";
  auto starts = [&] {
    std::string out = rig.box.Output();
    size_t n = 0;
    for (size_t at = out.find(startLine); at != std::string::npos; at = out.find(startLine, at + 1)) n++;
    return n;
  };
  size_t before = starts();
  EXPECT_TRUE(pump([&] { return starts() > before; }, 20000)) << rig.box.Output();
}

}  // namespace

namespace {

// The program is killed (SIGKILL) once "restore.json" says "commit", at
// several points of the commit, mirror and index phases; the next start
// finishes the restore and the tree equals what the snapshot holds.
TEST(SnapshotsProgramTest, ARestoreKilledWhileCommittingIsFinishedAtTheNextStart) {
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp());
  BackupStoreEndpoint store(rig.router, *rig.auth, kStore);
  TestOwner owner(3);
  std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                     ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc));
  const int kFiles = 300;
  auto name = [&](int i) { return rig.box.StorageFile("data/d" + std::to_string(i % 10) + "/f" + std::to_string(i)); };
  ASSERT_TRUE(Sh("mkdir -p " + rig.box.StorageFile("data")));
  for (int d = 0; d < 10; d++) ASSERT_TRUE(Sh("mkdir -p " + rig.box.StorageFile("data/d" + std::to_string(d))));
  for (int i = 0; i < kFiles; i++) ASSERT_TRUE(WriteFile(name(i), "original " + std::to_string(i)));
  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  const ClientSigner* sig = &owner.signer();
  auto pump = [&](const std::function<bool()>& pred, int ms) {
    return rig.WaitFor(
        [&] {
          store.Poll();
          return pred();
        },
        ms);
  };
  ASSERT_TRUE(rig.Encrypt(rig.Core()));
  const ComValue services = ParseValue("STRING(Services)");
  ClientReply r;
  ASSERT_TRUE(pump(
      [&] {
        rig.client.EncryptedRequest(services, "enable", "{\"id\":\"" + kService + "\"}", &r, 3000, sig);
        return r.arrived && r.code == 0;
      },
      15000));
  const ComValue channel = ParseValue("UUID(" + kService + ")");
  auto Service = [&](const std::string& method, const std::string& json) {
    ClientReply reply;
    rig.client.EncryptedRequest(channel, method, json, &reply, 3000, sig);
    return reply;
  };
  ASSERT_EQ(0, Service("write_config", "{\"paths\":[\"data\"],\"server\":\"" + kStore + "\"}").code);
  ASSERT_TRUE(pump([&] { return Service("snapshotNow", "{}").json.find("\"started\":true") != std::string::npos; }, 10000));
  ASSERT_TRUE(pump([&] { return !store.store.snapshots().empty(); }, 60000)) << rig.box.Output();

  const std::string journal = rig.box.StorageFile("apps/" + kService + "/restore/restore.json");
  for (int delay : {0, 250}) {
    SCOPED_TRACE(delay);
    for (int i = 0; i < kFiles; i += 15) ASSERT_TRUE(WriteFile(name(i), "changed, longer " + std::to_string(i)));
    ASSERT_TRUE(WriteFile(rig.box.StorageFile("data/d0/extra"), "not in the snapshot"));
    r = Service("restore", "{\"snapshot\":\"20261227T000001Z\"}");
    ASSERT_EQ(0, r.code) << r.json;
    ASSERT_TRUE(pump([&] { return FileText(journal).find("\"phase\":\"commit\"") != std::string::npos; }, 60000))
        << Service("restoreStatus", "{}").json;
    rig.WaitFor([] { return false; }, delay);
    rig.box.Kill();
    ASSERT_TRUE(FileExists(journal)) << "killed after the end: make the tree larger";
    ASSERT_TRUE(rig.Start()) << rig.box.Output();
    // The journal goes first, then the rest of the restore area: wait for the whole area.
    const std::string area = rig.box.StorageFile("apps/" + kService + "/restore");
    ASSERT_TRUE(pump([&] { return !FileExists(area); }, 30000)) << rig.box.Output();
    EXPECT_FALSE(FileExists(journal));
    for (int i = 0; i < kFiles; i++) ASSERT_EQ("original " + std::to_string(i), FileText(name(i))) << i;
    EXPECT_FALSE(FileExists(rig.box.StorageFile("data/d0/extra")));
    ASSERT_TRUE(rig.box.Quit(15000));
    // The line names its restore and snapshot in full: the log filter leaves both whole.
    const size_t at = r.json.find("\"restoreId\":\"");
    ASSERT_NE(std::string::npos, at) << r.json;
    const std::string restoreId = r.json.substr(at + 13, 36);
    EXPECT_NE(std::string::npos, FileText(rig.box.StorageFile("N_cur.log"))
                                     .find("restore " + restoreId + " of 20261227T000001Z was cut off while committing; "
                                           "finishing it"));
    ASSERT_TRUE(rig.Start()) << rig.box.Output();
    ASSERT_TRUE(pump([&] { return rig.ConnectClient() && rig.Encrypt(rig.Core()); }, 20000));
  }
}

}  // namespace
