// The device manager: loading device files after a model registers, creating
// and finding devices, point addresses and the routing of values, the hashes,
// the heartbeat stamp, scans, and its end without a handler left behind.
#include "VirtualDevice/VirtualManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "OwnerTrust/OwnerTrust.h"
#include "Scheduler/Scheduler.h"
#include "TuvoCoreSession.h"
#include "VirtualDeviceRig.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

const char* kDev = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const char* kPeer = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

std::string DeviceJSON(const char* id, const char* extra = "") {
  return std::string("{\"id\":\"") + id + "\"" + extra + ",\"data\":{\"points\":[{\"name\":\"T\",\"type\":11}]}}";
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  void Plant(const std::string& name, const std::string& json) {
    ASSERT_TRUE(WriteFile(rig.Path("virtual/" + name), json)) << name;
  }
  int Devices() { return g_VirtualManager != nullptr ? (int)g_VirtualManager->devices.count : -1; }
  bool Has(const char* id) { return VirtualManager_GetDeviceByID(id, nullptr) == 0; }
  VirtualDeviceRig rig;
};

// A device file is loaded only from the store's own folder: not through a
// link in place of "virtual" (to a folder outside the storage root holding the
// file and a scratch copy), nor through a link at the file's name.
TEST_F(ManagerTest, ADeviceIsNotLoadedThroughALink) {
  TestModel* mbs = rig.AddModel("MBS");
  const std::string name = std::string(kDev) + ".MBS";
  for (bool atTheFolder : {true, false}) {
    SCOPED_TRACE(atTheFolder ? "folder" : "file");
    TempDir outside;
    ASSERT_TRUE(WriteFile(outside.file(name), DeviceJSON(kDev)));
    ASSERT_TRUE(WriteFile(outside.file(std::string(kPeer) + ".MBS.tmp"), DeviceJSON(kPeer)));
    ASSERT_EQ(0, RunCommand("rm -rf '" + rig.Path("virtual") + "'"));
    if (atTheFolder) {
      ASSERT_EQ(0, symlink(outside.path().c_str(), rig.Path("virtual").c_str()));
    } else {
      ASSERT_EQ(0, mkdir(rig.Path("virtual").c_str(), 0755));
      ASSERT_EQ(0, symlink(outside.file(name).c_str(), rig.Path("virtual/" + name).c_str()));
    }
    const std::string before = TreeOf(outside.path());
    EXPECT_EQ(-1, VirtualManager_LoadDevice(mbs->model, kDev));
    EXPECT_EQ(-1, VirtualManager_LoadDevice(mbs->model, kPeer));
    EXPECT_FALSE(Has(kDev));
    EXPECT_FALSE(Has(kPeer));
    EXPECT_EQ(0, mbs->creates);
    EXPECT_EQ(before, TreeOf(outside.path()));
  }
  ASSERT_EQ(0, RunCommand("rm -rf '" + rig.Path("virtual") + "' && mkdir '" + rig.Path("virtual") + "'"));
}

TEST_F(ManagerTest, DeviceFilesLoadASecondAfterTheirModelRegisters) {
  const char* upper = "AB0C1F2E-3A4D-4E5F-8A9B-0C1D2E3F4A5B";
  const char* cut = "1e2d3c4b-5a69-4788-9766-554433221100";  // only its scratch copy is left
  const char* noData = "2f3e4d5c-6b7a-4899-a877-665544332211";
  const char* broken = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
  Plant(std::string(kDev) + ".MBS", DeviceJSON(kDev));
  Plant(std::string(kPeer) + ".mbs", DeviceJSON(kPeer));
  Plant(std::string(upper) + ".MBS", DeviceJSON(upper));
  Plant("not-a-device-file.MBS", DeviceJSON(kPeer));
  Plant(std::string(cut) + ".MBS.tmp", DeviceJSON(cut));
  Plant(std::string(noData) + ".MBS", std::string("{\"id\":\"") + noData + "\"}");
  Plant(std::string(broken) + ".MBS", "{\"id\":");
  Plant(std::string(kPeer) + ".IO", DeviceJSON(kPeer));
  ASSERT_EQ(0, mkdir(rig.Path("virtual/8a9b0c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d.MBS").c_str(), 0755));
  ASSERT_EQ(0, symlink(rig.Path(std::string("virtual/") + kDev + ".MBS").c_str(),
                       rig.Path("virtual/9b0c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4.MBS").c_str()));

  uint64_t before = SystemMonotonicMS(NULL);
  TestModel* mbs = rig.AddModel("MBS");
  uint64_t after = SystemMonotonicMS(NULL);
  TestModel* io = rig.AddModel("IO", "device", 1);
  SchedulerTimer* timer = Scheduler_Get(mbs->model);
  ASSERT_NE(timer, nullptr);
  EXPECT_GE(timer->next, before + VIRTUALMANAGER_LOAD_DELAY_MS);
  EXPECT_LE(timer->next, after + VIRTUALMANAGER_LOAD_DELAY_MS);
  ASSERT_TRUE(rig.FireLoad(mbs, true));
  EXPECT_EQ(0, Devices());
  ASSERT_TRUE(rig.FireLoad(mbs));
  ASSERT_TRUE(rig.FireLoad(io));
  EXPECT_EQ(nullptr, Scheduler_Get(mbs->model));  // once only

  EXPECT_EQ(2, Devices());
  EXPECT_TRUE(Has(kDev));
  EXPECT_TRUE(Has(cut));
  EXPECT_TRUE(rig.Exists(std::string("virtual/") + cut + ".MBS"));
  EXPECT_EQ(0, io->creates);
  EXPECT_EQ(2, mbs->creates);
  std::string lower = "ab0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(1, rig.LogCount("Failed to load virtual device data from file: virtual/" + lower + ".MBS"));
  EXPECT_EQ(1, rig.LogCount("(virtual/" + std::string(upper) + ".MBS): -1"));
  EXPECT_EQ(1, rig.LogCount("Data object missing in device file: virtual/" + std::string(noData) + ".MBS"));
  EXPECT_EQ(1, rig.LogCount("(virtual/" + std::string(broken) + ".MBS): -1"));
  EXPECT_EQ(0, rig.LogCount("9b0c1d2e"));
}

TEST_F(ManagerTest, ADeviceItsOwnerCreatedIsNotLoadedTwice) {
  TestModel* mbs = rig.AddModel("MBS");
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kDev).c_str(), &d));
  ASSERT_TRUE(rig.FireLoad(mbs));
  EXPECT_EQ(1, Devices());
  EXPECT_EQ(1, mbs->creates);
  EXPECT_EQ(1, rig.LogCount(std::string("VirtualManager_LoadDevice: VirtualManager_CreateDevice(") + kDev +
                            ") failed with error code: 1"));
  EXPECT_EQ(1, rig.LogCount("): -2"));
}

TEST_F(ManagerTest, CreateFindsByIdOrNameAndRefusesWhatItCannotPlace) {
  rig.AddModel("MBS", "device");
  VirtualDevice* first = nullptr;
  VirtualDevice* second = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", "{\"name\":\"Pump\",\"data\":{}}", &first));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(uuid_Validate(json_string_value(json_object_get(first->json, "id"))));
  EXPECT_STREQ("device", json_string_value(json_object_get(first->json, "type")));
  EXPECT_EQ(1, rig.Create("MBS", "{\"name\":\"Pump\",\"data\":{}}", &second));
  EXPECT_EQ(first, second);
  std::string byId = std::string("{\"id\":\"") + first->id.text + "\",\"name\":\"Other\",\"data\":{}}";
  EXPECT_EQ(1, rig.Create("MBS", byId.c_str(), &second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(-1, rig.Create("SHELLY", "{\"name\":\"Pump\"}"));
  EXPECT_EQ(-2, rig.Create("MBS", "{\"name\":\"\"}"));
  EXPECT_EQ(-2, rig.Create("MBS", "{\"id\":\"not-a-uuid\"}"));
  EXPECT_EQ(-3, rig.Create("MBS", "{\"id\":\"2f3e4d5c-6b7a-4899-a877-665544332211\",\"data\":{\"fail\":true}}"));
  EXPECT_EQ(1, Devices());
  EXPECT_EQ(0, VirtualManager_GetDeviceByName("Pump", nullptr));
  EXPECT_EQ(1, VirtualManager_GetDeviceByName("Nobody", nullptr));
  EXPECT_EQ(nullptr, VirtualManager_GetModel("mbs"));
}

TEST_F(ManagerTest, DestinationsParseWithTheCallersLabel) {
  struct Case {
    const char* text;
    int rc;
    const char* point;
    const char* log;
  } cases[] = {
      {"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b.a.b", 0, "a.b", nullptr},
      {"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b", -4, nullptr,
       "Probe: VirtualManager_ParseDestination: Failed to parse destination, missing point name: "
       "\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\""},
      {"pump.T", -5, nullptr, "Probe: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"pump.T\""},
      {nullptr, -1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    uuid id;
    const char* point = nullptr;
    EXPECT_EQ(c.rc, VirtualManager_ParseDestination("Probe", c.text, &id, &point)) << (c.text ? c.text : "NULL");
    if (c.point != nullptr) {
      EXPECT_STREQ(c.point, point);
      EXPECT_STREQ(kDev, id.text);
    }
    if (c.log != nullptr) {
      EXPECT_EQ(1, rig.LogCount(c.log)) << c.log;
    }
  }
}

TEST_F(ManagerTest, ValuesRouteToLocalPointsAndTheRestToThePeerExchange) {
  rig.AddModel("MBS");
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kDev).c_str(), &d));
  std::string local = std::string(kDev) + ".T";
  std::string remote = std::string(kPeer) + ".T";
  ComValue v, s, out;
  ComValue_SetDouble(&v, 2.5, 1);
  ComValue_SetString(&s, "x", 0);
  EXPECT_EQ(0, VirtualManager_TransmitPoint(nullptr, local.c_str(), &v));
  VirtualPoint* t = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint(local.c_str(), &t));
  EXPECT_STREQ("DOUBLE(2.5000)", ComValue_ToString(&t->written));
  EXPECT_EQ(0, VirtualManager_TransmitPoint(nullptr, local.c_str(), &v));  // unchanged is no error
  EXPECT_EQ(-3, VirtualManager_TransmitPoint(nullptr, local.c_str(), &s));
  EXPECT_EQ(-4, VirtualManager_TransmitPoint(nullptr, (std::string(kDev) + ".Nope").c_str(), &v));
  EXPECT_EQ(-2, VirtualManager_TransmitPoint(nullptr, "nowhere", &v));
  EXPECT_EQ(0, VirtualManager_TransmitPoint(nullptr, remote.c_str(), &v));  // queued for the peer exchange
  EXPECT_EQ(0, VirtualManager_TransmitPoint(nullptr, nullptr, &v));

  VirtualPoint_GetValue(t, nullptr);
  EXPECT_EQ(0, VirtualManager_ReceivePoint(local.c_str(), &out));
  EXPECT_STREQ("DOUBLE(2.5000)", ComValue_ToString(&out));
  EXPECT_EQ(-100, VirtualManager_ReceivePoint(remote.c_str(), &out));
  EXPECT_EQ(-2, VirtualManager_ReceivePoint((std::string(kDev) + ".Nope").c_str(), &out));
  EXPECT_EQ(-2, VirtualManager_ReceivePoint("nowhere", &out));
  EXPECT_EQ(-1, VirtualManager_ReceivePoint(local.c_str(), nullptr));

  EXPECT_EQ(-3, VirtualManager_GetPoint(remote.c_str(), nullptr));
  EXPECT_EQ(-2, VirtualManager_GetPoint((std::string(kDev) + ".Nope").c_str(), nullptr));
  EXPECT_EQ(-1, VirtualManager_GetPoint("nowhere", nullptr));
  // Once from the transmit, once from the lookup.
  EXPECT_EQ(2, rig.LogCount("VirtualManager_GetPoint(Nope): VirtualDevice_GetPoint failed with error code 1"));
}

std::string Crc(const std::string& pythonBytes) {
  std::string out;
  RunPython("import zlib\nprint('%x' % zlib.crc32(" + pythonBytes + "))", &out);
  return out;
}

std::string Hex(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "%x\n", v);
  return t;
}

TEST_F(ManagerTest, HashesStayCachedUntilTheDeviceSetChanges) {
  rig.AddModel("MBS");
  EXPECT_EQ(0u, VirtualManager_GetCombinedPointsHash());
  EXPECT_EQ(Crc("b'[]'"), Hex(VirtualManager_GetHash()));
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kDev, ",\"name\":\"Boiler\"").c_str(), &d));
  uint32_t withOne = VirtualManager_GetHash();
  EXPECT_EQ(Crc(std::string("b'[{\"id\":\"") + kDev + "\",\"model\":\"MBS\",\"name\":\"Boiler\",\"type\":\"device\"}]'"),
            Hex(withOne));
  // A rename alone is not a change of the set: the cached value stays.
  json_object_set_new(d->json, "name", json_string("Renamed"));
  EXPECT_EQ(withOne, VirtualManager_GetHash());
  VirtualManager_InvalidateHash();
  EXPECT_NE(withOne, VirtualManager_GetHash());

  char first[16];
  snprintf(first, sizeof first, "%x", VirtualDevice_GetHash(d));
  EXPECT_EQ(Crc(std::string("b'") + first + "'"), Hex(VirtualManager_GetCombinedPointsHash()));
  VirtualDevice* e = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kPeer).c_str(), &e));
  char second[16];
  snprintf(second, sizeof second, "%x", VirtualDevice_GetHash(e));
  EXPECT_EQ(Crc(std::string("b'") + second + "', zlib.crc32(b'" + first + "')"),
            Hex(VirtualManager_GetCombinedPointsHash()));
  uint32_t cached = VirtualManager_GetHash();
  ASSERT_EQ(0, VirtualManager_DestroyDevice(&e, 0));
  EXPECT_EQ(nullptr, e);
  EXPECT_NE(cached, VirtualManager_GetHash());
}

TEST_F(ManagerTest, TheHeartbeatStampClearsThirtySecondsAfterTheLastHeartbeat) {
  g_VirtualManager->heartbeat = rig.now;
  rig.Step(VIRTUALMANAGER_HEARTBEAT_MS);
  EXPECT_NE(0u, g_VirtualManager->heartbeat);
  rig.Step(1);
  EXPECT_EQ(0u, g_VirtualManager->heartbeat);
  rig.Step(60000);
  EXPECT_EQ(1, rig.LogCount("VirtualManager|WRN|VirtualManager_Work: Heartbeat timeout"));
}

TEST_F(ManagerTest, DestroyingWithItsFileAndScanning) {
  TestModel* mbs = rig.AddModel("MBS");
  TestModel* shelly = rig.AddModel("SHELLY");
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kDev).c_str(), &d));
  std::string file = std::string("virtual/") + kDev + ".MBS";
  ASSERT_EQ(0, unlink(rig.Path(file).c_str()));
  EXPECT_EQ(-2, VirtualManager_DestroyDevice(&d, 1));  // the file cannot be removed: nothing destroyed
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(1, Devices());
  ASSERT_EQ(0, VirtualDevice_SaveFile(d, 5));
  EXPECT_EQ(0, VirtualManager_DestroyDevice(&d, 1));
  EXPECT_FALSE(rig.Exists(file));
  EXPECT_EQ(0, Devices());
  EXPECT_EQ(-1, VirtualManager_DestroyDevice(nullptr, 0));
  EXPECT_EQ(0, mbs->destroys);  // the model's destroy is the caller's

  shelly->scanDone = false;
  json_t* request = json_object();
  json_t* scan = VirtualManager_Scan(request);
  EXPECT_EQ("{\"devices\":[{\"found\":\"MBS\"},{\"found\":\"SHELLY\"}],\"done\":false}", rig.Compact(scan));
  json_decref(scan);
  shelly->scanDone = true;
  scan = VirtualManager_Scan(request);
  EXPECT_TRUE(json_is_true(json_object_get(scan, "done")));
  json_decref(scan);
  json_decref(request);
}

TEST_F(ManagerTest, DevicesOfAnUnregisteredModelKeepRunningUnsaved) {
  TestModel* mbs = rig.AddModel("MBS");
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kDev).c_str(), &d));
  std::string before = rig.Text(std::string("virtual/") + kDev + ".MBS");
  VirtualManager_UnregisterModel(mbs->model);
  EXPECT_EQ(nullptr, VirtualManager_GetModel("MBS"));
  EXPECT_EQ(nullptr, d->model);
  ComValue v;
  ComValue_SetDouble(&v, 3, 1);
  VirtualPoint* t = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint((std::string(kDev) + ".T").c_str(), &t));
  EXPECT_EQ(0, VirtualPoint_WriteValue(t, &v));
  rig.Step(1);
  rig.Step(1);
  EXPECT_EQ(-3, VirtualDevice_SaveFile(d, 5));
  EXPECT_EQ(before, rig.Text(std::string("virtual/") + kDev + ".MBS"));
  VirtualManager_GetHash();
  EXPECT_EQ(1, Devices());
}

TEST_F(ManagerTest, TheCoreSessionFindsDevicesAndPointsForTheirRights) {
  rig.AddModel("MBS");
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", DeviceJSON(kDev).c_str(), &d));
  const char* acl = "0a1b2c3d-0000-4000-8000-00000000abcd#LR!!!;";
  json_t* body = json_pack("{s:s, s:s}", "device", kDev, "point", "T");
  RightsTarget target;
  ASSERT_EQ(0, TuvoCore_ResolveRightsTarget(body, &target));
  EXPECT_EQ(TUVOCORE_RIGHTS_POINT, target.kind);
  ASSERT_EQ(0, VirtualPoint_SetRightsString(target.point, acl));
  json_t* reply = TuvoCore_RightsReply(&target);
  EXPECT_STREQ(acl, json_string_value(json_object_get(reply, "rights")));
  json_decref(reply);
  json_object_set_new(body, "point", json_string("Nope"));
  EXPECT_EQ(-4, TuvoCore_ResolveRightsTarget(body, &target));
  json_object_del(body, "point");
  ASSERT_EQ(0, TuvoCore_ResolveRightsTarget(body, &target));
  EXPECT_EQ(d, target.device);
  ASSERT_EQ(0, VirtualDevice_SetRightsString(target.device, acl));
  json_object_set_new(body, "device", json_string(kPeer));
  EXPECT_EQ(-4, TuvoCore_ResolveRightsTarget(body, &target));
  json_decref(body);
  // Both ACLs are in the device file at once.
  json_t* file = rig.Load(std::string("virtual/") + kDev + ".MBS");
  EXPECT_STREQ(acl, json_string_value(json_object_get(file, "rights")));
  EXPECT_STREQ(acl, json_string_value(json_object_get(
                        json_object_get(json_object_get(json_object_get(file, "values"), "T"), "settings"), "rights")));
  json_decref(file);
}

TEST_F(ManagerTest, ChainsHoldTheObjectThenTheParentAcl) {
  RightsChain chain;
  VirtualManager_Chain(&chain, "obj#LRWCD;", "", 'P', kDev, "T");
  ASSERT_GE(chain.count, 1);
  EXPECT_STREQ("obj#LRWCD;", chain.acl[0]);
  EXPECT_EQ('P', chain.kind);
  VirtualManager_Chain(&chain, nullptr, "dev#LRWCD;", 'D', kDev, nullptr);
  EXPECT_STREQ("dev#LRWCD;", chain.acl[0]);
  const char* root = OwnerTrust_Rights_RootAcl();
  if (root != nullptr && root[0] != 0) {
    EXPECT_STREQ(root, chain.acl[chain.count - 1]);
  }
}

TEST_F(ManagerTest, APeerSessionTheNetworkEndsIsForgotten) {
  vOviSession* peer = g_VirtualManager->peerSession;
  ASSERT_NE(peer, nullptr);
  vOviDevice_DestroySession(rig.session.da, peer);
  EXPECT_EQ(nullptr, g_VirtualManager->peerSession);
  VirtualManager_Dispose();  // nothing freed twice
}

TEST_F(ManagerTest, AfterDisposeNoMessageReachesEitherSession) {
  vOviSession* core = g_VirtualManager->coreSession;
  vOviSession* peer = g_VirtualManager->peerSession;
  ASSERT_NE(core, nullptr);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(VirtualManager_JSON_Received, core->jsonReceived);
  VirtualManager_Dispose();
  EXPECT_EQ(nullptr, g_VirtualManager);
  auto listed = [](const LinkedList& list, const void* item) {
    for (LinkedListNode* n = list.first; n != nullptr; n = n->next)
      if (n->item == item) return true;
    return false;
  };
  EXPECT_FALSE(listed(rig.session.core->spawned, core));
  EXPECT_FALSE(listed(rig.session.da->sessions, core));
  EXPECT_FALSE(listed(rig.session.da->sessions, peer));
  // A client's request to the device session finds nothing to call.
  ASSERT_TRUE(rig.session.Open("STRING(VirtualDevice)"));
  RigReply reply;
  ASSERT_TRUE(rig.session.Request(true, "list", "{}", &reply, 300));
  EXPECT_FALSE(reply.came);
}

}  // namespace
