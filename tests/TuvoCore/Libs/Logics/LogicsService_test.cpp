// The service "Logics": applications as devices of model "LOGIC", their
// registration and removal, and the session "Logics".
#include "Logics/LogicsService.h"

#include <gtest/gtest.h>

#include <string>

#include "LogicRig.h"
#include "OwnerTrustTestSupport.h"
#include "Services/Services.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOvi/Client/CloudClient.h"

using namespace tuvotest;

namespace {

const char* kId = "5e1c0a3b-7d2f-4c6e-9a8b-0123456789ab";

// DecimalInput "In" wired to DecimalOutput "Out", both published.
const std::string kInOut =
    "{\"version\":3,\"name\":\"Pass-through\",\"block\":["
    "{\"id\":1,\"type\":4,\"uuid\":\"00000000-0000-4000-8000-000000000001\","
    "\"constant\":{\"Scope\":3,\"Name\":\"In\",\"Value\":21.5,\"Unit\":\"C\",\"LogInterval\":0}},"
    "{\"id\":2,\"type\":5,\"uuid\":\"00000000-0000-4000-8000-000000000002\",\"constant\":{\"Scope\":3,\"Name\":\"Out\"},"
    "\"input\":[{\"type\":\"DEC\",\"name\":\"Input\",\"output\":\"Output\",\"block\":1}]}]}";

std::string PointText(const std::string& address) {
  VirtualPoint* p = nullptr;
  if (VirtualManager_GetPoint(address.c_str(), &p) != 0 || p == nullptr) return "<none>";
  return ComValue_ToString(&p->value);
}

}  // namespace

// The service, the model and its handle.
TEST(LogicsService, RegistersTheServiceAndTheModel) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Service* service = nullptr;
  ASSERT_EQ(0, Services_Get(LOGICSSERVICE_UUID, &service));
  EXPECT_STREQ("Logics", service->name);
  EXPECT_STREQ("3132438", service->icon);
  EXPECT_EQ(1, service->enabled);
  EXPECT_EQ(0, LogicsService_Start(nullptr));
  VirtualDeviceModel* model = VirtualManager_GetModel("LOGIC");
  ASSERT_NE(nullptr, model);
  EXPECT_STREQ("process", model->type);
  EXPECT_STREQ("Logic application", model->description);
  EXPECT_EQ(1, model->noFiles);
  json_t* handle = model->getHandle(model->context);
  EXPECT_EQ("{\"version\":6}", rig.vd.Compact(handle));
  json_decref(handle);
  EXPECT_NE(nullptr, rig.module()->session);
  EXPECT_EQ(1, rig.vd.Exists("storage") ? 1 : 0);
  // Stop disposes the module (and the model with it); a second Dispose is harmless.
  EXPECT_EQ(0, LogicsService_Stop(nullptr));
  EXPECT_EQ(nullptr, rig.module());
  EXPECT_EQ(nullptr, VirtualManager_GetModel("LOGIC"));
}

// A registered application is a "LOGIC" device whose points carry values in
// and out on its passes; unregistering takes the points and then the device.
TEST(LogicsService, ApplicationsAreDevicesWithPoints) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(0, rig.Register(kId, "Heat", kInOut));
  VirtualDevice* device = nullptr;
  ASSERT_EQ(0, VirtualManager_GetDeviceByID(kId, &device));
  EXPECT_STREQ(kId, json_string_value(json_object_get(device->json, "id")));
  EXPECT_STREQ("Heat", json_string_value(json_object_get(device->json, "name")));
  EXPECT_STREQ("process", json_string_value(json_object_get(device->json, "type")));
  EXPECT_STREQ("Pass-through", json_string_value(json_object_get(json_object_get(device->json, "data"), "name")));
  Logic* app = rig.App(kId);
  ASSERT_NE(nullptr, app);
  EXPECT_EQ(device, app->device);
  EXPECT_EQ(1u, LogicsService_Count());

  VirtualPoint* in = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint((std::string(kId) + ".In").c_str(), &in));
  EXPECT_EQ(0u, in->direction);
  EXPECT_EQ(ComValue_Type_DOUBLE, in->value.type);
  EXPECT_EQ("DOUBLE(21.5000)", PointText(std::string(kId) + ".In"));
  EXPECT_STREQ("C", in->unit);
  VirtualPoint* out = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint((std::string(kId) + ".Out").c_str(), &out));
  EXPECT_EQ(1u, out->direction);

  rig.Pass(app, 1.0);
  EXPECT_EQ("DOUBLE(21.5000)", PointText(std::string(kId) + ".Out"));
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, 22.5, 1);
  ASSERT_EQ(0, VirtualPoint_WriteValue(in, &v));
  rig.Pass(app, 1.1);
  EXPECT_EQ(22.5, rig.Dec(app, 1, "Output"));
  EXPECT_EQ("DOUBLE(22.5000)", PointText(std::string(kId) + ".Out"));

  // A second registration of the id keeps the first application running.
  EXPECT_EQ(-4, rig.Register(kId, "Heat", kInOut));
  EXPECT_EQ(1, rig.LogCount(std::string("VirtualManager_CreateDevice(LOGIC/") + kId + "): 1"));
  EXPECT_EQ(app, rig.App(kId));
  EXPECT_EQ(1u, LogicsService_Count());

  EXPECT_EQ(-2, LogicsService_UnregisterLogic("00000000-0000-4000-8000-00000000ffff"));
  EXPECT_EQ(-1, LogicsService_UnregisterLogic(nullptr));
  EXPECT_EQ(0, LogicsService_UnregisterLogic(kId));
  EXPECT_EQ(1, VirtualManager_GetDeviceByID(kId, nullptr));
  EXPECT_EQ(0u, LogicsService_Count());
  EXPECT_EQ(-2, LogicsService_UnregisterLogic(kId));
  // The device file stays.
  EXPECT_TRUE(rig.vd.Exists(std::string("virtual/") + kId + ".LOGIC"));
}

// Refusals of registration, and an id that is not a uuid.
TEST(LogicsService, RegistrationRefusalsAndNonUuidIds) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  json_t* empty = json_object();
  EXPECT_EQ(-1, LogicsService_RegisterLogic(nullptr, "x", empty));
  json_decref(empty);
  EXPECT_EQ(-1, LogicsService_RegisterLogic("x", "x", nullptr));
  // A refused document: the manager drops the device.
  EXPECT_EQ(-4, rig.Register(kId, "Bad", "{\"version\":2,\"block\":[]}"));
  EXPECT_EQ(1, rig.LogCount("Failed to read Logics application! Errorcode: -2"));
  EXPECT_EQ(1, VirtualManager_GetDeviceByID(kId, nullptr));

  // Not a uuid: the application takes its device's uuid, so destroy and
  // unregistration find both.
  ASSERT_EQ(0, rig.Register("L1", "Named", "{\"version\":3,\"id\":\"L1\",\"block\":[]}"));
  json_t* json = LogicsService_FindLogic("L1");
  ASSERT_NE(nullptr, json);
  const char* deviceId = json_string_value(json_object_get(json, "id"));
  ASSERT_TRUE(deviceId != nullptr && uuid_Validate(deviceId));
  ASSERT_NE(nullptr, rig.App(deviceId));
  EXPECT_EQ(0, LogicsService_UnregisterLogic("L1"));
  EXPECT_EQ(0u, LogicsService_Count());
  EXPECT_EQ(nullptr, LogicsService_FindLogic("L1"));
}

// "Commit" answers by the table and commits nothing; other methods answer
// nothing. Both through the real session, signed by the owner: unsigned, the
// gate refuses a commit before the session sees it.
TEST(LogicsService, CommitAnswersAndChangesNothing) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  TestOwner owner(3);
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.Claim());
  ASSERT_EQ(0, rig.Register(kId, "Heat", kInOut));
  Logic* app = rig.App(kId);
  ASSERT_TRUE(rig.vd.session.Open("STRING(Logics)"));
  RigReply refused;
  ASSERT_TRUE(rig.vd.session.Request(true, "Commit", ("{\"version\":1,\"uuid\":\"" + std::string(kId) + "\"}").c_str(),
                                     &refused));
  ASSERT_TRUE(refused.came);
  EXPECT_EQ("{\"code\":-403}", refused.json);
  rig.vd.session.signer = owner.privateKey();
  struct Case {
    std::string body;
    int code;
    const char* data;
  } cases[] = {
      {"{\"version\":2,\"uuid\":\"" + std::string(kId) + "\"}", -1, "\"Unknown request version!\""},
      {"{}", -1, "\"Unknown request version!\""},
      {"{\"version\":1}", -2, "\"No uuid in request!\""},
      {"{\"version\":1,\"uuid\":\"00000000-0000-4000-8000-00000000ffff\"}", -3, "\"Failed to find app!\""},
      {"{\"version\":1,\"uuid\":\"" + std::string(kId) + "\"}", -4, "\"Failed to commit .save file!\""},
  };
  for (const Case& c : cases) {
    RigReply reply;
    ASSERT_TRUE(rig.vd.session.Request(true, "Commit", c.body.c_str(), &reply)) << c.body;
    ASSERT_TRUE(reply.came) << c.body;
    EXPECT_EQ(c.code, reply.code) << c.body;
    EXPECT_EQ(c.data, reply.data) << c.body;
  }
  EXPECT_EQ(app, rig.App(kId));
  RigReply other;
  ASSERT_TRUE(rig.vd.session.Request(true, "Other", "{}", &other, 500));
  EXPECT_EQ("", other.data);
  if (other.came) {
    EXPECT_EQ(0, other.code);
  }
  rig.vd.session.signer = nullptr;
}

// Without a cloud-network device at start the module has no session, and
// applications still load and run.
TEST(LogicsService, RunsWithoutTheSession) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  LogicsService_Dispose();
  CloudClientNetwork* network = g_CloudNetwork;
  g_CloudNetwork = nullptr;
  ASSERT_EQ(0, LogicsService_Initialize());
  g_CloudNetwork = network;
  ASSERT_NE(nullptr, rig.module());
  EXPECT_EQ(nullptr, rig.module()->session);
  ASSERT_EQ(0, rig.Register(kId, "Heat", kInOut));
  Logic* app = rig.App(kId);
  ASSERT_NE(nullptr, app);
  rig.Pass(app, 1.0);
  EXPECT_EQ("DOUBLE(21.5000)", PointText(std::string(kId) + ".Out"));
}
