// The notification engine on the device manager in process: loading, its
// device and three points per notification (status published after a send),
// the methods, and the model after a stop.
#include "Notification/NotificationEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Communication/ComMessage.h"
#include "ReportRig.h"
#include "TestSupport.h"
#include "VirtualDevice/VirtualManager.h"

using namespace tuvotest;

namespace {

const char* kId = "5d6e7f80-9a1b-4c2d-8e3f-405162738495";
const char* kDevice = "791a5eca-ee8c-498b-ea95-73963b17870f";

std::string Def(const std::string& extra = "") {
  return std::string("{\"id\":\"") + kId + "\",\"name\":\"Monthly\",\"title\":\"T\"" + (extra.empty() ? "" : ",") +
         extra + "}";
}

class NotificationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ok());
    ASSERT_EQ(0, mkdir(world.rig.Path("notifications").c_str(), 0755));
    world.SetWall(Local(2024, 5, 15, 12));
  }
  void TearDown() override {
    NotificationEngine_Dispose(engine);
    json_decref(reply);
  }
  void Start() { ASSERT_EQ(0, NotificationEngine_Initialize(&engine)); }
  VirtualPoint* Point(const std::string& name) {
    VirtualDevice* d = nullptr;
    VirtualPoint* p = nullptr;
    if (VirtualManager_GetDeviceByID(kDevice, &d) == 0) VirtualDevice_GetPoint(d, name.c_str(), &p);
    return p;
  }
  int Call(const char* method, const std::string& body) {
    ComMessage m;
    memset(&m, 0, sizeof m);
    if (method != nullptr) ComValue_SetString(&m.method, method, 1);
    json_t* b = body.empty() ? nullptr : json_loads(body.c_str(), 0, nullptr);
    json_decref(reply);
    reply = nullptr;
    int r = NotificationEngine_HandleMessage(engine, &m, b, &reply);
    json_decref(b);
    return r;
  }
  std::string Error() const { return json_string_value(json_object_get(reply, "error")) ?: ""; }
  ReportWorld world;
  NotificationEngine* engine = nullptr;
  json_t* reply = nullptr;
};

TEST_F(NotificationEngineTest, LoadsJsonFilesOnlyAndPublishesTheStatusOnItsPoints) {
  ASSERT_TRUE(WriteFile(world.rig.Path(std::string("notifications/") + kId + ".json"), Def()));
  ASSERT_TRUE(WriteFile(world.rig.Path("notifications/other.txt"), Def()));
  ASSERT_EQ(0, mkdir(world.rig.Path("notifications/x.json").c_str(), 0755));
  Start();
  EXPECT_EQ(1u, engine->definitions.count);
  ASSERT_NE(nullptr, engine->device);
  EXPECT_STREQ(kDevice, engine->device->id.text);
  VirtualPoint* trigger = Point("notifications/Monthly/trigger");
  VirtualPoint* sent = Point("notifications/Monthly/lastSent");
  VirtualPoint* status = Point("notifications/Monthly/lastStatus");
  ASSERT_NE(nullptr, trigger);
  ASSERT_NE(nullptr, sent);
  ASSERT_NE(nullptr, status);
  EXPECT_EQ(ComValue_Type_BOOL, trigger->value.type);
  EXPECT_EQ(0, ComValue_ToBool(&trigger->written));
  EXPECT_EQ(ComValue_Type_UI64, sent->value.type);
  EXPECT_EQ(ComValue_Type_I32, status->value.type);
  // A pulse of the trigger sends at once (no recipients, no auth client: -1).
  NotificationEngine_Work(engine);
  ASSERT_EQ(0, VirtualPoint_WriteValue(trigger, nullptr));
  NotificationEngine_Work(engine);
  NotificationDefinition* d = NotificationEngine_Find(engine, kId);
  ASSERT_NE(nullptr, d);
  EXPECT_NE(0u, d->lastSent);
  EXPECT_EQ(d->lastSent, sent->value.payload.ui64);
  EXPECT_EQ(-1, status->value.payload.i32);
  EXPECT_EQ(0, ComValue_ToBool(&trigger->written));
}

TEST_F(NotificationEngineTest, Methods) {
  Start();
  EXPECT_EQ(-3, Call("nope", "{}"));
  EXPECT_EQ("Unknown method", Error());
  EXPECT_EQ(-2, Call(nullptr, "{}"));
  EXPECT_EQ(0, Call(nullptr, "{\"method\":\"create\",\"definition\":" + Def("\"interval\":\"daily\"") + "}"));
  EXPECT_STREQ(kId, json_string_value(json_object_get(reply, "id")));
  EXPECT_TRUE(FileExists(world.rig.Path(std::string("notifications/") + kId + ".json")));
  EXPECT_EQ(0, Call("create", Def()));
  EXPECT_EQ("A notification with this id already exists", Error());
  EXPECT_EQ(0, Call("create", "{\"name\":\"Other\"}"));
  EXPECT_TRUE(json_is_true(json_object_get(reply, "ok")));
  EXPECT_EQ(0, Call("create", "{\"name\":\"Bad\",\"interval\":0}"));
  EXPECT_EQ("Failed to initialize notification", Error());
  EXPECT_EQ(0, Call("list", "{}"));
  ASSERT_EQ(2u, json_array_size(reply));
  EXPECT_STREQ("daily", json_string_value(json_object_get(json_array_get(reply, 0), "interval")));
  EXPECT_EQ(0, Call("list", "{\"definitions\":true}"));
  EXPECT_STREQ("T", json_string_value(json_object_get(json_array_get(reply, 0), "title")));
  // An update with one key keeps the others.
  EXPECT_EQ(0, Call("update", std::string("{\"id\":\"") + kId + "\",\"enabled\":false}"));
  EXPECT_STREQ("Updated", json_string_value(json_object_get(reply, "message")));
  EXPECT_EQ(0, Call("get", std::string("{\"id\":\"") + kId + "\"}"));
  json_t* def = json_object_get(reply, "definition");
  EXPECT_TRUE(json_is_false(json_object_get(def, "enabled")));
  EXPECT_STREQ("daily", json_string_value(json_object_get(def, "interval")));
  EXPECT_STREQ("T", json_string_value(json_object_get(def, "title")));
  // A rename moves the three points.
  EXPECT_EQ(0, Call("update", std::string("{\"id\":\"") + kId + "\",\"name\":\"Weekly\"}"));
  EXPECT_EQ(nullptr, Point("notifications/Monthly/trigger"));
  EXPECT_NE(nullptr, Point("notifications/Weekly/lastStatus"));
  EXPECT_EQ(0, Call("delete", "{\"id\":\"00000000-0000-4000-8000-000000000000\"}"));
  EXPECT_EQ("Notification not found", Error());
  EXPECT_EQ(0, Call("delete", std::string("{\"id\":\"") + kId + "\"}"));
  EXPECT_STREQ("Deleted", json_string_value(json_object_get(reply, "message")));
  EXPECT_FALSE(FileExists(world.rig.Path(std::string("notifications/") + kId + ".json")));
  EXPECT_EQ(nullptr, Point("notifications/Weekly/trigger"));
  EXPECT_EQ(0, Call("get", ""));
  EXPECT_EQ("Missing request body", Error());
}

TEST_F(NotificationEngineTest, AfterStopTheModelReachesNoFreedEngine) {
  Start();
  VirtualDeviceModel* model = VirtualManager_GetModel("notifications");
  ASSERT_NE(nullptr, model);
  NotificationEngine_Dispose(engine);
  engine = nullptr;
  EXPECT_EQ(nullptr, model->context);
  EXPECT_EQ(-1, model->create(model, model->context, nullptr, nullptr));
  EXPECT_EQ(0, model->destroy(model->context, kDevice));
}

}  // namespace
