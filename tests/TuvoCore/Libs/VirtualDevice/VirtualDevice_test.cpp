// Devices and their files: what is written at creation and on each save, the
// save policy, restoring values and connections, the older value form, the
// no-files models, uncommitted data and its commit with the model, atomic
// replacement and the recovery of a leftover scratch copy.
#include "VirtualDevice/VirtualDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "VirtualDevice/VirtualManager.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

const char* kDev = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const char* kPeer = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

std::string FileOf(const char* id, const char* model = "MBS") { return std::string("virtual/") + id + "." + model; }

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    model = rig.AddModel("MBS");
    ASSERT_NE(model, nullptr);
  }
  VirtualPoint* Point(VirtualDevice* d, const char* name) {
    VirtualPoint* p = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(d, name, &p)) << name;
    return p;
  }
  // The member of the stored device file as compact text ("" when absent).
  std::string Stored(const char* id, const char* key, const char* modelId = "MBS") {
    json_t* j = rig.Load(FileOf(id, modelId));
    std::string s = j != nullptr && json_object_get(j, key) != nullptr ? rig.Compact(json_object_get(j, key)) : "";
    json_decref(j);
    return s;
  }
  // A device file made before the model loads (as left by an earlier run).
  void Plant(const char* id, const std::string& json, const char* modelId = "MBS") {
    mkdir(rig.Path("virtual").c_str(), 0755);
    ASSERT_TRUE(WriteFile(rig.Path(FileOf(id, modelId)), json));
  }
  // A save of that file now fails: a folder stands where its scratch copy goes.
  void BlockSaves(const char* id, const char* modelId = "MBS") {
    ASSERT_EQ(0, mkdir(rig.Path(FileOf(id, modelId) + ".tmp").c_str(), 0755));
  }
  void UnblockSaves(const char* id, const char* modelId = "MBS") {
    ASSERT_EQ(0, rmdir(rig.Path(FileOf(id, modelId) + ".tmp").c_str()));
  }
  VirtualDeviceRig rig;
  TestModel* model = nullptr;
};

TEST_F(DeviceTest, ANewDeviceFileIsWrittenBeforeCreateWithEmptyValuesAndConnections) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS",
                          "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"name\":\"Boiler\",\"extra\":7,"
                          "\"values\":{\"X\":\"UI8(1)\"},\"connections\":[\"X>a.b\"],"
                          "\"data\":{\"points\":[{\"name\":\"T\",\"direction\":1,\"type\":11}]}}",
                          &d));
  EXPECT_TRUE(model->fileExistedAtCreate);
  EXPECT_EQ("{}", Stored(kDev, "values"));
  EXPECT_EQ("[]", Stored(kDev, "connections"));
  EXPECT_EQ("7", Stored(kDev, "extra"));
  EXPECT_EQ("\"device\"", Stored(kDev, "type"));
  // One-space indentation, readable by an independent parser.
  std::string text = rig.Text(FileOf(kDev));
  EXPECT_EQ(0u, text.find("{\n \"")) << text;
  std::string out;
  EXPECT_EQ(0, RunPython("import json,sys\nd=json.load(open('" + rig.Path(FileOf(kDev)) +
                             "'))\nprint(d['name'], sorted(d['data']))",
                         &out));
  EXPECT_EQ("Boiler ['points']\n", out);
  // The point's value reaches the file at the first later save.
  rig.Step(1);
  VirtualPoint_SetRightsString(Point(d, "T"), "");
  EXPECT_EQ("{\"T\":{\"settings\":{},\"value\":\"DOUBLE(0.0000)\"}}", Stored(kDev, "values"));
  EXPECT_FALSE(rig.Exists(FileOf(kDev) + ".tmp"));
}

TEST_F(DeviceTest, SavedValuesAreTheProducedOrTheWrittenValueWithSettings) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS",
                          "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{\"points\":["
                          "{\"name\":\"Out\",\"direction\":1,\"type\":7},{\"name\":\"In\",\"type\":7}]}}",
                          &d));
  ComValue v;
  ComValue_SetInt32(&v, 4);
  VirtualPoint_SetValue(Point(d, "Out"), &v);
  ComValue_SetInt32(&v, 9);
  ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, "In"), &v));  // level 3: saved at the next step
  json_t* s = json_pack("{s:s}", "label", "x");
  VirtualPoint_SetSettings(Point(d, "In"), s);
  json_decref(s);
  VirtualPoint_Connect(Point(d, "In"), (std::string(kPeer) + ".Far").c_str());
  rig.Step(1);
  EXPECT_EQ("{\"In\":{\"settings\":{\"label\":\"x\"},\"value\":\"I32(9)\"},\"Out\":{\"settings\":{},\"value\":\"I32(4)\"}}",
            Stored(kDev, "values"));
  EXPECT_EQ(std::string("[\"In>") + kPeer + ".Far\"]", Stored(kDev, "connections"));
  EXPECT_EQ(0u, Point(d, "In")->dirty);
  EXPECT_EQ(0u, Point(d, "Out")->dirty);
}

TEST_F(DeviceTest, StoredValuesAndConnectionsComeBackWithTheirPoints) {
  std::string peerT = std::string(kPeer) + ".T";
  Plant(kDev, std::string("{\"id\":\"") + kDev +
                  "\",\"data\":{},\"values\":{\"Temp\":\"DOUBLE(21.5)\",\"Te\":{\"value\":\"DOUBLE(1.0)\","
                  "\"settings\":{\"s\":1}},\"Bad\":5},\"connections\":[\"Temp>" +
                  peerT + "\",\"Temp>" + kPeer + ".U\",\"nothing\",7]}");
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", (std::string("{\"id\":\"") + kDev + "\",\"data\":{}}").c_str(), &d));
  auto add = [&](const char* name) {
    std::string j = std::string("{\"name\":\"") + name + "\",\"type\":11}";
    ASSERT_EQ(0, VirtualDevice_CreatePoint(d, json_loads(j.c_str(), 0, nullptr), nullptr));
  };
  add("Te");
  add("Temp2");
  EXPECT_EQ(0, Point(d, "Te")->connected);
  EXPECT_EQ("{\"s\":1}", rig.Compact(Point(d, "Te")->settings));
  EXPECT_EQ("DOUBLE(1.0000)", std::string(ComValue_ToString(&Point(d, "Te")->value)));
  add("Temp");  // created last, its stored connections still find it
  VirtualPoint* temp = Point(d, "Temp");
  EXPECT_EQ(1, VirtualPoint_IsConnected(temp, peerT.c_str()));
  EXPECT_EQ(1, VirtualPoint_IsConnected(temp, (std::string(kPeer) + ".U").c_str()));
  EXPECT_EQ(0, Point(d, "Temp2")->connected);
  EXPECT_EQ("DOUBLE(21.5000)", std::string(ComValue_ToString(&temp->value)));
  EXPECT_EQ(0, VirtualDevice_ConnectPoints(d));  // nothing stored twice
  add("Bad");
  EXPECT_EQ(1, rig.LogCount("Unexpected entry type for point Bad"));
  // The plain text entry makes the next step rewrite the file in the object form.
  rig.Step(1);
  json_t* file = rig.Load(FileOf(kDev));
  EXPECT_EQ("{\"settings\":{},\"value\":\"DOUBLE(21.5000)\"}",
            rig.Compact(json_object_get(json_object_get(file, "values"), "Temp")));
  json_decref(file);
}

TEST_F(DeviceTest, ClientChangesSaveAtOnceProducedValuesAtMostEveryTenMinutes) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS",
                          "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{\"points\":["
                          "{\"name\":\"Out\",\"direction\":1,\"type\":7},{\"name\":\"In\",\"type\":7}]}}",
                          &d));
  rig.Step(1);
  auto stored = [&](const char* point) {
    json_t* j = rig.Load(FileOf(kDev));
    const char* v = json_string_value(json_object_get(json_object_get(json_object_get(j, "values"), point), "value"));
    std::string s = v != nullptr ? v : "";
    json_decref(j);
    return s;
  };
  ComValue v;
  ComValue_SetInt32(&v, 1);
  VirtualPoint_SetValue(Point(d, "Out"), &v);  // level 1
  rig.Step(VIRTUALDEVICE_SLOW_SAVE_MS - 2);
  EXPECT_EQ("", stored("Out"));  // the file still holds what creation wrote
  rig.Step(1);
  EXPECT_EQ("I32(1)", stored("Out"));
  ComValue_SetInt32(&v, 2);
  VirtualPoint_ReceivedValue(Point(d, "In"), &v);  // level 2
  rig.Step(1000);
  EXPECT_EQ("I32(0)", stored("In"));
  // Levels 3 to 5 go out at the next step; a failed save stays dirty and is retried.
  BlockSaves(kDev);
  ComValue_SetInt32(&v, 3);
  VirtualPoint_WriteValue(Point(d, "In"), &v);
  rig.Step(1);
  rig.Step(1);
  EXPECT_EQ("I32(0)", stored("In"));
  EXPECT_EQ(3u, Point(d, "In")->dirty);
  EXPECT_EQ(1, rig.LogCount("VirtualDevice_SaveFile(" + std::string(kDev) + ") failed with error code: -3"));
  UnblockSaves(kDev);
  rig.Step(1);
  EXPECT_EQ("I32(3)", stored("In"));
  EXPECT_EQ(0u, Point(d, "In")->dirty);
  EXPECT_EQ(0u, d->dirty);
  for (int level : {0, 6}) EXPECT_EQ(-1, VirtualDevice_SaveFile(d, level));
}

TEST_F(DeviceTest, ANoFilesModelLeavesOnlyDataOutOfTheFile) {
  TestModel* io = rig.AddModel("IO", "device", 1);
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("IO",
                          "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{\"points\":[{\"name\":\"A\","
                          "\"type\":7}]},\"bindings\":{\"b\":1}}",
                          &d));
  ASSERT_EQ(1, io->creates);
  ASSERT_EQ(0, VirtualDevice_SetRightsString(d, "0a1b2c3d-0000-4000-8000-00000000abcd#LR!!!;"));
  json_t* j = rig.Load(FileOf(kDev, "IO"));
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(nullptr, json_object_get(j, "data"));
  for (const char* key : {"values", "connections", "bindings", "rights", "id", "type"})
    EXPECT_NE(nullptr, json_object_get(j, key)) << key;
  json_decref(j);
  EXPECT_NE(nullptr, json_object_get(d->json, "data"));  // still there for the model
}

TEST_F(DeviceTest, UncommittedDataAndItsCommit) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{\"v\":1}}", &d));
  std::string save = std::string("virtual/") + kDev + ".save";
  auto data = [&]() {
    json_t* j = VirtualDevice_GetData(d);
    std::string s = rig.Compact(j);
    json_decref(j);
    return s;
  };
  EXPECT_EQ("{\"commited\":true,\"v\":1}", data());
  EXPECT_EQ(-1, VirtualDevice_CommitData(d));
  json_t* fresh = json_pack("{s:i}", "v", 2);
  ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
  json_decref(fresh);
  EXPECT_EQ(0u, rig.Text(save).find("{\n \"v\": 2"));
  EXPECT_EQ("{\"commited\":false,\"v\":2}", data());
  EXPECT_EQ("{\"v\":1}", Stored(kDev, "data"));
  ASSERT_EQ(0, VirtualDevice_CommitData(d));
  EXPECT_EQ("{\"commited\":true,\"v\":2}", data());
  EXPECT_FALSE(rig.Exists(save));
  EXPECT_EQ("{\"v\":2}", Stored(kDev, "data"));
  EXPECT_EQ((std::vector<std::string>{std::string("create ") + kDev + " {\"v\":1}", std::string("destroy ") + kDev,
                                      std::string("create ") + kDev + " {\"v\":2}"}),
            model->calls);
  // A broken ".save" is dropped when read, and refused (and dropped) by a commit.
  ASSERT_TRUE(WriteFile(rig.Path(save), "{broken"));
  EXPECT_EQ("{\"commited\":true,\"v\":2}", data());
  EXPECT_FALSE(rig.Exists(save));
  ASSERT_TRUE(WriteFile(rig.Path(save), "{broken"));
  EXPECT_EQ(-2, VirtualDevice_CommitData(d));
  EXPECT_FALSE(rig.Exists(save));
}

TEST_F(DeviceTest, FailedCommitsKeepTheOldDataRunning) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{\"v\":1}}", &d));
  std::string save = std::string("virtual/") + kDev + ".save";
  std::string createOld = std::string("create ") + kDev + " {\"v\":1}";
  std::string destroy = std::string("destroy ") + kDev;

  // The model refuses to tear down: nothing changes, the new data waits.
  json_t* next = json_pack("{s:i}", "v", 2);
  VirtualDevice_SetData(d, next);
  json_decref(next);
  model->destroyResult = -9;
  EXPECT_EQ(-3, VirtualDevice_CommitData(d));
  EXPECT_TRUE(rig.Exists(save));
  model->destroyResult = 0;

  // The model's create refuses the new data: the old data is created again.
  next = json_pack("{s:i, s:b}", "v", 3, "fail", 1);
  VirtualDevice_SetData(d, next);
  json_decref(next);
  model->calls.clear();
  EXPECT_EQ(-4, VirtualDevice_CommitData(d));
  EXPECT_EQ((std::vector<std::string>{destroy, std::string("create ") + kDev + " {\"fail\":true,\"v\":3}", createOld}),
            model->calls);
  EXPECT_EQ("{\"v\":1}", rig.Compact(json_object_get(d->json, "data")));
  EXPECT_EQ("{\"v\":1}", Stored(kDev, "data"));

  // The device file cannot be written: rolled back to the old data.
  next = json_pack("{s:i}", "v", 4);
  VirtualDevice_SetData(d, next);
  json_decref(next);
  BlockSaves(kDev);
  model->calls.clear();
  EXPECT_EQ(-5, VirtualDevice_CommitData(d));
  UnblockSaves(kDev);
  EXPECT_EQ((std::vector<std::string>{destroy, std::string("create ") + kDev + " {\"v\":4}", destroy, createOld}),
            model->calls);
  EXPECT_EQ("{\"v\":1}", rig.Compact(json_object_get(d->json, "data")));
  EXPECT_EQ("{\"v\":1}", Stored(kDev, "data"));
  EXPECT_EQ(1, rig.LogCount("VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: -3"));
}

// The card refuses the save: the device's and the point's ACL and the
// bindings stay as the file holds them (the gate would otherwise apply an ACL
// the caller was told failed), and the same change again is written.
TEST_F(DeviceTest, ARefusedRightsOrBindingsSaveLeavesThePreviousOnesAndTheRetryWrites) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS",
                          "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"bindings\":{\"b\":1},"
                          "\"data\":{\"points\":[{\"name\":\"T\",\"direction\":1,\"type\":11}]}}",
                          &d));
  const char* oldAcl = "0a1b2c3d-0000-4000-8000-00000000abcd#LR!!!;";
  const char* newAcl = "0a1b2c3d-0000-4000-8000-00000000abcd#LRWCD;";
  ASSERT_EQ(0, VirtualDevice_SetRightsString(d, oldAcl));
  ASSERT_EQ(0, VirtualPoint_SetRightsString(Point(d, "T"), oldAcl));
  json_t* bindings = json_pack("{s:i}", "b", 2);
  auto storedAcl = [&] {
    json_t* j = rig.Load(FileOf(kDev));
    const char* t = json_string_value(json_object_get(j, "rights"));
    std::string r = t != nullptr ? t : "";
    json_decref(j);
    return r;
  };
  struct Case {
    const char* what;
    std::function<int()> change;
    std::function<std::string()> memory;
    std::function<std::string()> stored;
    std::string before, after;
  } cases[] = {
      {"device ACL", [&] { return VirtualDevice_SetRightsString(d, newAcl); },
       [&] { return std::string(VirtualDevice_GetRightsString(d)); }, storedAcl,
       oldAcl, newAcl},
      {"device ACL removed", [&] { return VirtualDevice_SetRightsString(d, ""); },
       [&] { return std::string(VirtualDevice_GetRightsString(d) ? VirtualDevice_GetRightsString(d) : ""); },
       storedAcl, newAcl, ""},
      {"point ACL", [&] { return VirtualPoint_SetRightsString(Point(d, "T"), newAcl); },
       [&] { return std::string(VirtualPoint_GetRightsString(Point(d, "T"))); },
       [&] {
         json_t* j = rig.Load(FileOf(kDev));
         const char* t = json_string_value(
             json_object_get(json_object_get(json_object_get(json_object_get(j, "values"), "T"), "settings"), "rights"));
         std::string r = t != nullptr ? t : "";
         json_decref(j);
         return r;
       },
       oldAcl, newAcl},
      {"bindings", [&] { return VirtualDevice_SetBindings(d, bindings); },
       [&] { return rig.Compact(VirtualDevice_GetBindings(d)); }, [&] { return Stored(kDev, "bindings"); },
       "{\"b\":1}", "{\"b\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockSaves(kDev);
    EXPECT_NE(0, c.change());
    EXPECT_EQ(c.before, c.memory());
    UnblockSaves(kDev);
    EXPECT_EQ(0, c.change());
    EXPECT_EQ(c.after, c.memory());
    EXPECT_EQ(c.after, c.stored());
  }
  json_decref(bindings);
}

TEST_F(DeviceTest, DeleteRemovesTheDeviceFileButNotAPendingSave) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{}}", &d));
  json_t* next = json_pack("{s:i}", "v", 2);
  VirtualDevice_SetData(d, next);
  json_decref(next);
  ASSERT_EQ(0, VirtualDevice_Delete(d));
  EXPECT_FALSE(rig.Exists(FileOf(kDev)));
  EXPECT_TRUE(rig.Exists(std::string("virtual/") + kDev + ".save"));
  EXPECT_EQ(-1, VirtualDevice_Delete(d));
}

TEST_F(DeviceTest, ALeftoverScratchIsPromotedOnlyWhenTheFileIsMissing) {
  // A cut power left only the complete scratch copy: it becomes the file.
  Plant(kDev, "");
  ASSERT_EQ(0, unlink(rig.Path(FileOf(kDev)).c_str()));
  ASSERT_TRUE(WriteFile(rig.Path(FileOf(kDev) + ".tmp"),
                        std::string("{\"id\":\"") + kDev + "\",\"data\":{},\"rights\":\"r#LRWCD;\"}"));
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", (std::string("{\"id\":\"") + kDev + "\",\"data\":{}}").c_str(), &d));
  EXPECT_STREQ("r#LRWCD;", VirtualDevice_GetRightsString(d));
  EXPECT_FALSE(rig.Exists(FileOf(kDev) + ".tmp"));
  // Beside an intact file a torn scratch copy is ignored and replaced by the next save.
  ASSERT_TRUE(WriteFile(rig.Path(FileOf(kDev) + ".tmp"), "{\"torn"));
  ASSERT_EQ(0, VirtualDevice_LoadFile(d));
  EXPECT_STREQ("r#LRWCD;", VirtualDevice_GetRightsString(d));
  ASSERT_EQ(0, VirtualDevice_SaveFile(d, 5));
  EXPECT_FALSE(rig.Exists(FileOf(kDev) + ".tmp"));
  EXPECT_EQ("\"r#LRWCD;\"", Stored(kDev, "rights"));
}

// A link at the name of a device's file or of its pending ".save" is not the
// store's file: its target is neither merged (rights included), shown as the
// pending data nor committed, and stays as it was.
TEST_F(DeviceTest, ALinkAtADeviceFileOrItsSaveIsNeverReadThrough) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS", (std::string("{\"id\":\"") + kDev + "\",\"data\":{\"v\":1}}").c_str(), &d));
  TempDir outside;
  const std::string target = outside.file("planted.json");
  ASSERT_TRUE(WriteFile(target, std::string("{\"id\":\"") + kDev + "\",\"rights\":\"r#LRWCD;\",\"v\":9}"));
  const std::string save = std::string("virtual/") + kDev + ".save";
  for (const std::string& name : {FileOf(kDev), save}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(0, RunCommand("rm -f '" + rig.Path(name) + "'"));
    ASSERT_EQ(0, symlink(target.c_str(), rig.Path(name).c_str()));
    const std::string before = TreeOf(outside.path());
    EXPECT_EQ(1, VirtualDevice_LoadFile(d));
    EXPECT_EQ(nullptr, VirtualDevice_GetRightsString(d));
    json_t* shown = VirtualDevice_GetData(d);
    EXPECT_EQ("{\"commited\":true,\"v\":1}", rig.Compact(shown));
    json_decref(shown);
    if (!rig.Exists(save)) {
      ASSERT_EQ(0, symlink(target.c_str(), rig.Path(save).c_str()));
    }
    EXPECT_NE(0, VirtualDevice_CommitData(d));
    EXPECT_EQ("{\"v\":1}", rig.Compact(json_object_get(d->json, "data")));
    EXPECT_EQ(before, TreeOf(outside.path()));
    ASSERT_EQ(0, RunCommand("rm -f '" + rig.Path(name) + "' '" + rig.Path(save) + "'"));
  }
}

TEST_F(DeviceTest, PointHashIsCachedUntilInvalidated) {
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig.Create("MBS",
                          "{\"id\":\"5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b\",\"data\":{\"points\":["
                          "{\"name\":\"A\",\"type\":7,\"unit\":\"kW\"}]}}",
                          &d));
  uint32_t first = VirtualDevice_GetHash(d);
  // The hash is the CRC-32 of the sorted compact descriptors.
  std::string out;
  ASSERT_EQ(0, RunPython("import json,zlib\nprint('%x' % zlib.crc32(json.dumps([{'name':'A','direction':0,'type':7,"
                         "'unit':'kW','description':'','mcp':False,'isPulse':False,'settings':{},'connections':[]}],"
                         "sort_keys=True,separators=(',',':')).encode()))",
                         &out));
  char hex[16];
  snprintf(hex, sizeof hex, "%x\n", first);
  EXPECT_EQ(out, hex);
  VirtualPoint_Connect(Point(d, "A"), (std::string(kPeer) + ".B").c_str());
  EXPECT_EQ(first, VirtualDevice_GetHash(d));
  VirtualDevice_InvalidateHash(d);
  EXPECT_NE(first, VirtualDevice_GetHash(d));
}

}  // namespace
