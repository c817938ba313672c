// The client protocol of devices and points: every method with its reply text
// and code, the rights gate of each method and level, and the paced pushes of
// point values to clients that keep asking.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

const std::string kDev = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kOther = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
const std::string kPeer = "7d2e3f4a-5b6c-4d7e-8f90-1a2b3c4d5e6f";  // a device of another controller

std::string Device(const std::string& id, const std::string& name) {
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"model\":\"T\",\"data\":{\"points\":[" +
         "{\"name\":\"C\",\"direction\":0,\"type\":11},{\"name\":\"P\",\"direction\":1,\"type\":11}]}}";
}

struct Answer {
  int code = 0;
  std::string data;  // "" for no reply value
  bool replied() const { return code != 0 || !data.empty(); }
};

struct Case {
  const char* method;
  std::string body;
  int code;
  std::string data;  // "*": any reply value
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(owner.ok() && reader.ok());
    model = rig.AddModel("T");
    ASSERT_EQ(0, rig.Create("T", Device(kDev, "Boiler").c_str(), &dev));
    ASSERT_EQ(0, rig.Create("T", Device(kOther, "Pump").c_str(), &other));
  }
  // A request as the session layer hands it on, signed by `by` (validated) or not.
  Answer Call(const char* method, const std::string& body, const TestOwner* by) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method);
    if (by != nullptr) by->Sign(&m);
    m.cryptography.AES_Decrypted = clear ? 0 : 1;
    json_t* b = json_loads(body.c_str(), 0, nullptr);
    json_t* out = nullptr;
    Answer a;
    a.code = VirtualManager_JSON_Received(g_VirtualManager, &m, b, &out, rig.now);
    a.data = rig.Compact(out);
    json_decref(out);
    json_decref(b);
    ComMessage_Dispose(&m);
    return a;
  }
  Answer Admin(const char* method, const std::string& body) { return Call(method, body, &owner); }
  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Answer a = Admin(c.method, c.body);
      EXPECT_EQ(c.code, a.code) << c.method << " " << c.body << " -> " << a.data;
      if (c.data != "*") {
        EXPECT_EQ(c.data, a.data) << c.method << " " << c.body;
      }
    }
  }
  std::string Pt(const char* name, const std::string& id = kDev) { return id + "." + name; }

  OwnerTrustRoot root;
  TestOwner owner{3}, reader{4, "reader@example.test"};
  VirtualDeviceRig rig;
  bool clear = false;  // requests arrive as they travelled in the clear
  TestModel* model = nullptr;
  VirtualDevice* dev = nullptr;
  VirtualDevice* other = nullptr;
};

TEST_F(ClientTest, PointCommandsAnswerWithTheirTextsAndCodes) {
  ASSERT_TRUE(owner.ClaimVerified());
  const std::string c = Pt("C"), p = Pt("P");
  RunTable({
                     {"point", "{}", -1, "{}"},
                     {"point", "{\"cmd\":\"list\"}", -1, "\"Device id missing!\""},
                     {"point", "{\"cmd\":\"list\",\"id\":\"" + kPeer + "\"}", -2, "\"Device not found!\""},
                     {"point", "{\"cmd\":\"get\",\"id\":\"nonsense\"}", -1, "{}"},
                     {"point", "{\"cmd\":\"get\",\"id\":\"" + Pt("Nope") + "\"}", -2, "\"Point not found!\""},
                     // A point of another controller: that controller answers.
                     {"point", "{\"cmd\":\"get\",\"id\":\"" + Pt("C", kPeer) + "\"}", 0, ""},
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\"}", -1, "\"Value missing!\""},
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(x)\"}", -1,
                      "\"Invalid value!\""},
                     // Out of its type an integer is refused, not wrapped into another value.
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"UI8(300)\"}", -1,
                      "\"Invalid value!\""},
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"NONE()\"}", -2,
                      "\"Invalid value!\""},
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(2.5)\"}", 0,
                      "{\"value\":\"DOUBLE(2.5000)\"}"},
                     // The value already written is no write, but "set" takes it.
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(2.5)\"}", 1,
                      "\"Failed to write value!\""},
                     {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(2.5)\"}", 0,
                      "{\"settings\":{},\"value\":\"DOUBLE(2.5000)\"}"},
                     {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"settings\":7}", -7,
                      "\"Settings must be an object!\""},
                     {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"value\":\"bad\"}", -6, "\"Invalid value!\""},
                     {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\"}", -5, "\"Value missing!\""},
                     {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"settings\":{\"rights\":\"" + kOther + "#LQ!!!;\"}}", -8,
                      "\"Malformed rights!\""},
                     {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"settings\":{\"unit\":\"K\"}}", 0,
                      "{\"settings\":{\"unit\":\"K\"},\"value\":\"DOUBLE(2.5000)\"}"},
                     {"point", "{\"cmd\":\"get\",\"id\":\"" + c + "\"}", 0, "*"},
                     {"point", "{\"cmd\":\"zap\",\"id\":\"" + c + "\"}", -3, "\"Unknown command!\""},
                 });
  // The device's point list carries its hash, which the settings change renewed.
  Answer list = Admin("point", "{\"cmd\":\"list\",\"id\":\"" + kDev + "\"}");
  EXPECT_EQ(0, list.code);
  char hash[16];
  snprintf(hash, sizeof hash, "%x", VirtualDevice_GetHash(dev));
  EXPECT_NE(std::string::npos, list.data.find(std::string("\"hash\":\"") + hash + "\"")) << list.data;
  EXPECT_NE(std::string::npos, list.data.find("\"name\":\"P\""));

  // Connections: 0 done, 1 nothing to do; a connected consumer takes no writes.
  const std::string link = "{\"src\":\"" + c + "\",\"dst\":\"" + p + "\"}";
  uint32_t before = VirtualDevice_GetHash(dev);
  RunTable({{"connect", link, 0, "{}"}});
  EXPECT_NE(before, VirtualDevice_GetHash(dev));
  RunTable({
                     {"connect", link, 1, "{}"},
                     {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(4)\"}", 1,
                      "\"Failed to write value!\""},
                     {"disconnect", link, 0, "{}"},
                     {"disconnect", link, 1, "{}"},
                     {"connect", "{\"src\":\"" + Pt("Nope") + "\",\"dst\":\"" + p + "\"}", -1, "{}"},
                     {"connect", "{\"src\":\"" + c + "\"}", 0, ""},
                     {"connect", "{\"src\":\"x.C\",\"dst\":\"" + p + "\"}", 0, ""},
                     {"connect", "{\"src\":\"" + Pt("C", kPeer) + "\",\"dst\":\"" + p + "\"}", 0, ""},
                 });
  EXPECT_EQ(1, rig.LogCount("VirtualManager_JSON_Received: connect > uuid_tryParse failed"));
}

// A destination acknowledged by "connect" is the one the point holds after a
// restart, however long it is (it once came back cut to 511 characters).
TEST_F(ClientTest, ALongConnectionComesBackWholeAfterARestart) {
  ASSERT_TRUE(owner.ClaimVerified());
  const std::string longName(557 - 37, 'n');
  const std::string dst = kPeer + "." + longName;
  ASSERT_EQ(557u, dst.size());
  const std::string link = "{\"src\":\"" + Pt("C") + "\",\"dst\":\"" + dst + "\"}";
  EXPECT_EQ(0, Admin("connect", link).code);
  rig.Step(1);  // saves the changed connections

  // The restart: the device is dropped and made again from its file alone.
  json_t* file = rig.Load("virtual/" + kDev + ".T");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ("[\"C>" + dst + "\"]", rig.Compact(json_object_get(file, "connections")));
  ASSERT_EQ(0, VirtualManager_DestroyDevice(&dev, 0));
  ASSERT_EQ(0, VirtualManager_CreateDevice("T", file, &dev));
  json_decref(file);
  VirtualPoint* c = nullptr;
  ASSERT_EQ(0, VirtualDevice_GetPoint(dev, "C", &c));
  EXPECT_EQ(1, VirtualPoint_IsConnected(c, dst.c_str()));
  EXPECT_EQ(0, VirtualPoint_IsConnected(c, dst.substr(0, 511 - 2).c_str()));
  // and "disconnect" with the acknowledged text finds it.
  EXPECT_EQ(0, Admin("disconnect", link).code);
}

TEST_F(ClientTest, DeviceAndModelMethodsAnswerWithTheirCodes) {
  ASSERT_TRUE(owner.ClaimVerified());
  TestModel* bare = rig.AddModel("B");
  VirtualDevice* plain = nullptr;
  const std::string bareId = "8e3f4a5b-6c7d-4e8f-9012-3a4b5c6d7e8f";
  ASSERT_EQ(0, rig.Create("B", ("{\"id\":\"" + bareId + "\",\"data\":{}}").c_str(), &plain));
  VirtualDeviceModel* m = bare->model;
  m->reset = nullptr;
  m->resetStatus = nullptr;
  m->firmwareStatus = nullptr;
  m->firmwareStart = nullptr;
  m->sensorInstall = nullptr;
  m->sensorDelete = nullptr;
  const std::string id = "\"id\":\"" + kDev + "\"", bid = "\"id\":\"" + bareId + "\"";
  RunTable({
                     {"model", "{}", -1, "{}"},
                     {"model", "{\"cmd\":\"get\"}", -1, ""},
                     {"model", "{\"cmd\":\"get\",\"model\":\"x\"}", -2, ""},
                     {"model", "{\"cmd\":\"get\",\"model\":\"T\"}", 0,
                      "{\"data\":{\"kind\":\"test\"},\"model\":\"T\",\"name\":\"Test model\",\"type\":\"device\"}"},
                     {"model", "{\"cmd\":\"x\"}", -3, ""},
                     {"points", "{}", -1, "{}"},
                     {"points", "{\"cmd\":\"other\"}", 0, "[]"},
                     {"create", "{}", -1, ""},
                     {"create", "{\"model\":\"x\"}", -2, ""},
                     {"create", "{\"model\":\"process\",\"data\":{}}", -3, ""},
                     {"create", "{\"model\":\"T\"}", -4, ""},
                     {"create", "{\"model\":\"T\",\"id\":\"" + kDev + "\",\"data\":{}}", -5, ""},
                     {"create", "{\"model\":\"T\",\"name\":\"Pump\",\"data\":{}}", -5, ""},
                     {"create", "{\"model\":\"T\",\"name\":\"New\",\"rights\":7,\"data\":{}}", -6,
                      "\"Malformed rights!\""},
                     {"get", "{}", -1, ""},
                     {"get", "{\"id\":\"" + kPeer + "\"}", -2, ""},
                     {"get", "{" + id + "}", 0, "*"},
                     {"set", "{" + id + ",\"data\":\"x\"}", -4, ""},
                     {"set", "{" + id + ",\"data\":{\"points\":[]},\"bindings\":{\"b\":1}}", 0, "{}"},
                     {"get", "{" + id + "}", 0, "{\"commited\":false,\"points\":[]}"},
                     {"reset", "{" + id + "}", 0, "{}"},
                     {"reset", "{" + bid + "}", -5, ""},
                     {"resetStatus", "{" + id + "}", 0, "{\"resetting\":false}"},
                     {"resetStatus", "{" + bid + "}", -5, ""},
                     {"firmwareStatus", "{" + id + "}", 0, "{\"firmware\":\"idle\"}"},
                     {"firmwareStart", "{" + id + "}", 0, "{}"},
                     {"firmwareStart", "{" + bid + "}", -5, ""},
                     {"installSensor", "{" + id + ",\"name\":\"S\"}", -3, ""},
                     {"installSensor", "{" + id + ",\"name\":\"S\",\"curve\":[1]}", 0, "{}"},
                     {"deleteSensor", "{" + id + "}", -3, ""},
                     {"deleteSensor", "{" + id + ",\"name\":\"S\"}", 0, "{}"},
                     {"deleteSensor", "{" + bid + ",\"name\":\"S\"}", -5, ""},
                     {"scan", "{}", 0, "{\"devices\":[{\"found\":\"T\"},{\"found\":\"B\"}],\"done\":true}"},
                     {"nothing", "{}", 0, ""},
                     {"value", "{\"src\":\"x\"}", 0, ""},
                 });
  model->resetResult = 3;
  EXPECT_EQ(-4, Admin("reset", "{" + id + "}").code);
  EXPECT_EQ(2, model->Count("reset " + kDev));

  // The device detail; "get" with "type" "device" gives the same shape.
  Answer made = Admin("create", "{\"model\":\"T\",\"name\":\"New\",\"rights\":\"" + reader.uuidText() +
                                    "#LR!!!;\",\"data\":{\"points\":[{\"name\":\"Q\",\"type\":9}]}}");
  ASSERT_EQ(0, made.code) << made.data;
  json_t* j = json_loads(made.data.c_str(), 0, nullptr);
  std::string newId = json_string_value(json_object_get(j, "id"));
  EXPECT_STREQ("New", json_string_value(json_object_get(j, "name")));
  EXPECT_STREQ("T", json_string_value(json_object_get(j, "model")));
  EXPECT_EQ(1u, json_array_size(json_object_get(j, "points")));
  json_decref(j);
  VirtualDevice* fresh = nullptr;
  ASSERT_EQ(0, VirtualManager_GetDeviceByID(newId.c_str(), &fresh));
  EXPECT_STREQ((reader.uuidText() + "#LR!!!;").c_str(), VirtualDevice_GetRightsString(fresh));
  EXPECT_EQ(made.data, Admin("get", "{\"id\":\"" + newId + "\",\"type\":\"device\"}").data);

  // Commit applies ".save" and renews the device-list hash.
  g_VirtualManager->hashInvalid = 0;
  EXPECT_EQ("{}", Admin("commit", "{" + id + "}").data);
  EXPECT_EQ(1, g_VirtualManager->hashInvalid);
  EXPECT_EQ("{\"commited\":true,\"points\":[]}", Admin("get", "{" + id + "}").data);
  EXPECT_EQ(-4, Admin("commit", "{" + id + "}").code);  // nothing pending

  // Delete runs the model's destroy first, then removes device and file.
  ASSERT_TRUE(rig.Exists("virtual/" + kDev + ".T"));
  EXPECT_EQ("{}", Admin("delete", "{" + id + "}").data);
  ASSERT_FALSE(model->calls.empty());
  EXPECT_EQ("destroy " + kDev, model->calls.back());
  EXPECT_FALSE(rig.Exists("virtual/" + kDev + ".T"));
  EXPECT_NE(0, VirtualManager_GetDeviceByID(kDev.c_str(), nullptr));
  EXPECT_EQ(-2, Admin("delete", "{" + id + "}").code);
}

TEST_F(ClientTest, ListsHashesAndTheHeartbeat) {
  ASSERT_TRUE(owner.ClaimVerified());
  char hash[16], points[16];
  snprintf(hash, sizeof hash, "%x", VirtualManager_GetHash());
  snprintf(points, sizeof points, "%x", VirtualManager_GetCombinedPointsHash());
  Answer list = Admin("list", "{}");
  EXPECT_EQ(0, list.code);
  EXPECT_NE(std::string::npos, list.data.find(std::string("\"hash\":\"") + hash + "\",\"pointsHash\":\"" + points));
  EXPECT_NE(std::string::npos, list.data.find("\"id\":\"" + kDev + "\",\"model\":\"T\",\"name\":\"Boiler\""));

  rig.Advance(7);
  EXPECT_EQ(std::string("{\"hash\":\"") + hash + "\",\"match\":false,\"pointsHash\":\"" + points +
                "\",\"status\":\"alive\",\"version\":1}",
            Admin("heartbeat", "{}").data);
  EXPECT_EQ(rig.now, g_VirtualManager->heartbeat);
  EXPECT_NE(std::string::npos,
            Admin("heartbeat", std::string("{\"hash\":\"") + hash + "\",\"pointsHash\":\"" + points + "\"}")
                .data.find("\"match\":true"));
  EXPECT_NE(std::string::npos,
            Admin("heartbeat", std::string("{\"hash\":\"") + hash + "\",\"pointsHash\":\"0\"}").data.find("\"match\":false"));
  Answer all = Admin("points", "{\"cmd\":\"get\"}");
  EXPECT_EQ("[{\"id\":\"" + kDev + "\",\"name\":\"C\"},{\"id\":\"" + kDev + "\",\"name\":\"P\"},{\"id\":\"" + kOther +
                "\",\"name\":\"C\"},{\"id\":\"" + kOther + "\",\"name\":\"P\"}]",
            all.data);
}

// --- gates -------------------------------------------------------------------------------------

TEST_F(ClientTest, EachMethodPassesTheGateOfItsLevel) {
  ASSERT_TRUE(owner.ClaimVerified());
  const std::string who = reader.uuidText();
  // The reader: configure (not write) on point C, write (not configure) on P,
  // read and list on the first device; nothing on the second.
  ASSERT_EQ(0, VirtualPoint_SetRightsString(dev->points.first->item ? (VirtualPoint*)dev->points.first->item : nullptr,
                                            (who + "#!!XC!;").c_str()));
  ASSERT_EQ(0, VirtualPoint_SetRightsString((VirtualPoint*)dev->points.last->item, (who + "#!!WX!;").c_str()));
  ASSERT_EQ(0, VirtualDevice_SetRightsString(dev, (who + "#LR!!!;").c_str()));
  const std::string c = Pt("C"), p = Pt("P"), oc = Pt("C", kOther);
  struct Gate {
    const char* method;
    std::string body;
    bool allowed;
  } cases[] = {
      {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"settings\":{\"unit\":\"K\"}}", true},
      {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(1)\"}", false},
      {"point", "{\"cmd\":\"set\",\"id\":\"" + p + "\",\"value\":\"DOUBLE(1)\"}", true},
      {"point", "{\"cmd\":\"set\",\"id\":\"" + p + "\",\"value\":\"DOUBLE(1)\",\"settings\":{}}", false},
      {"point", "{\"cmd\":\"pulse\",\"id\":\"" + c + "\",\"settings\":{}}", false},
      {"point", "{\"cmd\":\"write\",\"id\":\"" + p + "\",\"value\":\"DOUBLE(1)\"}", true},
      {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(1)\"}", false},
      {"point", "{\"cmd\":\"get\",\"id\":\"" + c + "\"}", true},  // R from the device
      {"point", "{\"cmd\":\"get\",\"id\":\"" + oc + "\"}", false},
      {"point", "{\"cmd\":\"list\",\"id\":\"" + kDev + "\"}", true},
      {"point", "{\"cmd\":\"list\",\"id\":\"" + kOther + "\"}", false},
      {"point", "{\"cmd\":\"zap\",\"id\":\"" + c + "\"}", true},
      {"point", "{}", false},  // root, configure
      {"connect", "{\"src\":\"" + c + "\",\"dst\":\"" + p + "\"}", false},  // C on P refused
      {"connect", "{\"src\":\"" + p + "\",\"dst\":\"" + c + "\"}", false},
      {"get", "{\"id\":\"" + kDev + "\"}", true},
      {"get", "{\"id\":\"" + kOther + "\"}", false},
      {"get", "{\"id\":\"" + kPeer + "\"}", false},  // unknown: the root gate
      {"set", "{\"id\":\"" + kDev + "\"}", false},
      {"delete", "{\"id\":\"" + kDev + "\"}", false},
      {"create", "{\"model\":\"T\"}", false},
      {"model", "{\"cmd\":\"list\"}", false},
      {"processSave", "{}", false},
  };
  for (const Gate& g : cases) {
    uint64_t last = g_VirtualManager->lastRequest;
    rig.Advance(1);
    Answer a = Call(g.method, g.body, &reader);
    if (g.allowed) {
      EXPECT_NE(-403, a.code) << g.method << " " << g.body;
      EXPECT_EQ(rig.now, g_VirtualManager->lastRequest) << g.method << " " << g.body;
    } else {
      EXPECT_EQ(-403, a.code) << g.method << " " << g.body << " " << a.data;
      EXPECT_EQ("", a.data);
      EXPECT_EQ(last, g_VirtualManager->lastRequest) << "a refusal counts as no request";
    }
  }
  // Settings from a non-owner keep the point's ACL.
  EXPECT_STREQ((who + "#!!XC!;").c_str(), VirtualPoint_GetRightsString((VirtualPoint*)dev->points.first->item));
  // Connecting where it may configure both ends.
  ASSERT_EQ(0, VirtualPoint_SetRightsString((VirtualPoint*)dev->points.last->item, (who + "#!!WC!;").c_str()));
  EXPECT_EQ(0, Call("connect", "{\"src\":\"" + c + "\",\"dst\":\"" + p + "\"}", &reader).code);

  // Unsigned, an owned controller answers nothing above the gate; lists show only what may be listed.
  EXPECT_EQ(-403, Call("list", "{}", nullptr).code);
  ASSERT_EQ(0, OwnerTrust_Rights_SetString((who + "#L!!C!;").c_str()));
  Answer list = Call("list", "{}", &reader);
  EXPECT_EQ(0, list.code);
  EXPECT_NE(std::string::npos, list.data.find(kDev));
  EXPECT_NE(std::string::npos, list.data.find(kOther));  // the root grants L now
  ASSERT_EQ(0, VirtualDevice_SetRightsString(other, (who + "#X!!!!;").c_str()));
  list = Call("list", "{}", &reader);
  EXPECT_EQ(std::string::npos, list.data.find(kOther));
  char hash[16];
  snprintf(hash, sizeof hash, "%x", VirtualManager_GetHash());
  EXPECT_NE(std::string::npos, list.data.find(std::string("\"hash\":\"") + hash + "\""));  // covers both
  Answer points = Call("points", "{\"cmd\":\"get\"}", &reader);
  EXPECT_EQ(std::string::npos, points.data.find(kOther));
  EXPECT_NE(std::string::npos, points.data.find(kDev));
  // A non-owner's new device carries no ACL of its choosing.
  Answer made = Call("create", "{\"model\":\"T\",\"name\":\"Mine\",\"rights\":\"" + who + "#LRWCD;\",\"data\":{}}",
                     &reader);
  ASSERT_EQ(0, made.code) << made.data;
  VirtualDevice* mine = nullptr;
  ASSERT_EQ(0, VirtualManager_GetDeviceByName("Mine", &mine));
  EXPECT_EQ(nullptr, VirtualDevice_GetRightsString(mine));
}

TEST_F(ClientTest, APendingOwnerPassesButSetsNoAcl) {
  ASSERT_TRUE(owner.Claim());
  const std::string c = Pt("C");
  Answer a = Admin("point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"settings\":{\"rights\":\"" +
                                reader.uuidText() + "#LRWCD;\"}}");
  EXPECT_EQ(0, a.code) << a.data;
  EXPECT_EQ(nullptr, VirtualPoint_GetRightsString((VirtualPoint*)dev->points.first->item));
  a = Admin("create", "{\"model\":\"T\",\"name\":\"N\",\"rights\":\"" + reader.uuidText() + "#LRWCD;\",\"data\":{}}");
  EXPECT_EQ(0, a.code);
  EXPECT_EQ(std::string::npos, a.data.find("rights"));
  VirtualDevice* made = nullptr;
  ASSERT_EQ(0, VirtualManager_GetDeviceByName("N", &made));
  EXPECT_EQ(nullptr, VirtualDevice_GetRightsString(made));
}

TEST_F(ClientTest, AnUnownedControllerAllowsOnlyListAndRead) {
  EXPECT_EQ(0, Call("list", "{}", nullptr).code);
  EXPECT_EQ(0, Call("point", "{\"cmd\":\"get\",\"id\":\"" + Pt("C") + "\"}", nullptr).code);
  EXPECT_EQ(-403, Call("point", "{\"cmd\":\"write\",\"id\":\"" + Pt("C") + "\",\"value\":\"DOUBLE(1)\"}", nullptr).code);
  EXPECT_EQ(-403, Call("create", "{}", nullptr).code);
}

// Signed by the owner but in the clear, a request may have been read or
// changed on its way: what only reads is answered, whatever writes,
// configures, links or removes is refused and changes nothing.
TEST_F(ClientTest, ClearRequestsOnlyRead) {
  ASSERT_TRUE(owner.ClaimVerified());
  const std::string c = Pt("C"), p = Pt("P");
  const std::string file = rig.Text(std::string("virtual/") + kDev + ".T");
  clear = true;
  struct Row {
    const char* method;
    std::string body;
  } reads[] = {
      {"list", "{}"},
      {"points", "{}"},
      {"point", "{\"cmd\":\"get\",\"id\":\"" + c + "\"}"},
      {"point", "{\"cmd\":\"list\",\"id\":\"" + kDev + "\"}"},
      {"get", "{\"id\":\"" + kDev + "\"}"},
      {"resetStatus", "{\"id\":\"" + kDev + "\"}"},
      {"firmwareStatus", "{\"id\":\"" + kDev + "\"}"},
      {"model", "{\"cmd\":\"list\"}"},
  }, changes[] = {
      {"point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(7)\"}"},
      {"point", "{\"cmd\":\"set\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(7)\"}"},
      {"point", "{\"cmd\":\"pulse\",\"id\":\"" + p + "\"}"},
      {"connect", "{\"src\":\"" + c + "\",\"dst\":\"" + p + "\"}"},
      {"create", Device("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d", "Forged")},
      {"set", "{\"id\":\"" + kDev + "\",\"name\":\"Forged\"}"},
      {"commit", "{\"id\":\"" + kDev + "\"}"},
      {"reset", "{\"id\":\"" + kDev + "\"}"},
      {"delete", "{\"id\":\"" + kOther + "\"}"},
      {"processSave", "{\"name\":\"x\",\"process\":{}}"},
      {"processDelete", "{\"name\":\"x\"}"},
  };
  for (const Row& r : reads) EXPECT_NE(-403, Call(r.method, r.body, &owner).code) << r.method << " " << r.body;
  VirtualPoint* cp = nullptr;
  ASSERT_EQ(0, VirtualDevice_GetPoint(dev, "C", &cp));
  auto written = [&] { return std::string(ComValue_ToString(&cp->written)); };
  const std::string point = written();
  const int logged = rig.LogCount("did not arrive decrypted");
  for (const Row& r : changes) {
    Answer a = Call(r.method, r.body, &owner);
    EXPECT_EQ(-403, a.code) << r.method << " " << r.body;
    EXPECT_EQ("", a.data) << r.method;
  }
  EXPECT_EQ(logged + 11, rig.LogCount("did not arrive decrypted"));
  VirtualDevice* found = nullptr;
  EXPECT_EQ(0, VirtualManager_GetDeviceByID(kOther.c_str(), &found));
  EXPECT_NE(0, VirtualManager_GetDeviceByID("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d", &found));
  EXPECT_EQ(file, rig.Text(std::string("virtual/") + kDev + ".T"));
  EXPECT_EQ(point, written());
  // Encrypted, the same write is taken.
  clear = false;
  EXPECT_EQ(0, Call("point", "{\"cmd\":\"write\",\"id\":\"" + c + "\",\"value\":\"DOUBLE(7)\"}", &owner).code);
  EXPECT_NE(point, written());
  EXPECT_EQ(0, Call("delete", "{\"id\":\"" + kOther + "\"}", &owner).code);
  EXPECT_NE(0, VirtualManager_GetDeviceByID(kOther.c_str(), &found));
}

// --- pushes ------------------------------------------------------------------------------------

class PushTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_TRUE(rig.session.Open("STRING(VirtualDevice)"));
  }
  // Lets the stacks deliver what was sent.
  void Deliver() { rig.session.Run(50); }
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (const RigPush& p : rig.session.pushes)
      if (p.method == "value") out.push_back(p.json);
    return out;
  }
  void Request() { Call("heartbeat", "{}", nullptr); }
};

TEST_F(PushTest, ValuesGoOutPacedCoalescedAndOnlyToAnAskingClient) {
  // No request yet: nothing is kept.
  EXPECT_EQ(0, VirtualManager_EnqueueUpdate("a.x", "UI8(1)", 0));
  VirtualManager_PumpUpdates();
  EXPECT_EQ(0u, g_VirtualManager->count);

  Request();
  EXPECT_EQ(0, VirtualManager_EnqueueUpdate("a.x", "UI8(1)", 0));
  EXPECT_EQ(0, VirtualManager_EnqueueUpdate("a.x", "UI8(2)", 0));  // the newer value waits in its place
  const std::string longText = "STRING(" + std::string(128, 's') + ")";
  EXPECT_EQ(0, VirtualManager_EnqueueUpdate("a.y", longText.c_str(), 0));
  for (int i = 0; i < 4; i++) EXPECT_EQ(0, VirtualManager_EnqueueUpdate(("b." + std::to_string(i)).c_str(), "UI8(9)", 0));
  EXPECT_EQ(6u, g_VirtualManager->count);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(1u, g_VirtualManager->inFlight);  // one per 10 ms
  VirtualManager_PumpUpdates();
  EXPECT_EQ(1u, g_VirtualManager->inFlight);
  for (int i = 0; i < 5; i++) {
    rig.Advance(10);
    VirtualManager_PumpUpdates();
  }
  EXPECT_LE(g_VirtualManager->inFlight, 4u);
  Deliver();
  std::vector<std::string> values = Values();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ("{\"src\":\"a.x\",\"value\":\"UI8(2)\"}", values[0]);
  EXPECT_EQ("{\"src\":\"a.y\",\"value\":\"" + longText + "\"}", values[1]);  // whole, parsable
  EXPECT_EQ(ComMessage_Type_UnAck, rig.session.pushes[0].type);
  // Sent messages were dropped by the session layer: room for the rest.
  for (int i = 0; i < 10; i++) {
    rig.Advance(10);
    VirtualManager_PumpUpdates();
    Deliver();
  }
  EXPECT_EQ(0u, g_VirtualManager->count);
  EXPECT_EQ(6u, Values().size());
}

TEST_F(PushTest, FourInFlightHoldTheRestUntilOneIsRemoved) {
  Request();
  for (int i = 0; i < 6; i++) VirtualManager_EnqueueUpdate(("k." + std::to_string(i)).c_str(), "UI8(1)", 0);
  for (int i = 0; i < 6; i++) {
    rig.Advance(10);
    VirtualManager_PumpUpdates();
  }
  // Without the session layer's word nothing more leaves.
  g_VirtualManager->inFlight = 4;
  uint32_t waiting = g_VirtualManager->count;
  rig.Advance(100);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(waiting, g_VirtualManager->count);
  VirtualManager_PointUpdateCallback(nullptr, ComMessage_Event_REMOVED + 1, nullptr, nullptr, 0);
  EXPECT_EQ(waiting, g_VirtualManager->count);
  VirtualManager_PointUpdateCallback(nullptr, ComMessage_Event_REMOVED, nullptr, nullptr, 0);
  EXPECT_EQ(waiting - 1, g_VirtualManager->count);
  g_VirtualManager->inFlight = 0;
  VirtualManager_PointUpdateCallback(nullptr, ComMessage_Event_REMOVED, nullptr, nullptr, 0);
  EXPECT_EQ(0u, g_VirtualManager->inFlight);  // never below 0
}

TEST_F(PushTest, TheQueueEmptiesSixteenSecondsAfterTheLastRequest) {
  Request();
  g_VirtualManager->inFlight = 4;  // hold everything
  for (int i = 0; i < VIRTUALMANAGER_QUEUE_SIZE; i++)
    ASSERT_EQ(0, VirtualManager_EnqueueUpdate(("p." + std::to_string(i)).c_str(), "UI8(1)", 0));
  EXPECT_EQ(-2, VirtualManager_EnqueueUpdate("p.full", "UI8(1)", 0));
  EXPECT_EQ(0, VirtualManager_EnqueueUpdate("p.3", "UI8(2)", 0));  // a waiting key still coalesces
  // A point whose push finds the queue full retries at its next step.
  VirtualPoint* point = (VirtualPoint*)dev->points.last->item;
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse("DOUBLE(3)", &v);
  ASSERT_EQ(0, VirtualPoint_SetValue(point, &v));
  rig.Step(1000);
  EXPECT_EQ(1, point->clientUpdatePending);
  rig.Advance(14000);  // 15 s after the request
  VirtualManager_PumpUpdates();
  EXPECT_EQ((uint32_t)VIRTUALMANAGER_QUEUE_SIZE, g_VirtualManager->count);
  rig.Advance(1000);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(0u, g_VirtualManager->count);
  g_VirtualManager->inFlight = 0;
  rig.Step(1000);
  EXPECT_EQ(0u, g_VirtualManager->count);
  Deliver();
  EXPECT_TRUE(Values().empty());
  // The next request opens the window again: the point's value goes out at its next refresh.
  Request();
  for (int i = 0; i < 5; i++) {
    rig.Step(1000);
    Deliver();
  }
  std::vector<std::string> values = Values();
  EXPECT_NE(values.end(), std::find(values.begin(), values.end(),
                                    "{\"src\":\"" + Pt("P") + "\",\"value\":\"DOUBLE(3.0000)\"}"));
}

TEST_F(PushTest, AKeyThatDoesNotFitIsRefusedNotCut) {
  Request();
  const std::string key = kDev + "." + std::string(120, 'n');
  EXPECT_EQ(-3, VirtualManager_EnqueueUpdate(key.c_str(), "UI8(1)", 0));
  EXPECT_EQ(-3, VirtualManager_EnqueueUpdate(key.c_str(), "UI8(1)", 0));
  EXPECT_EQ(-1, VirtualManager_EnqueueUpdate(nullptr, "UI8(1)", 0));
  EXPECT_EQ(0u, g_VirtualManager->count);
  EXPECT_EQ(1, rig.LogCount("not queued, its key or value text is too long"));
}

}  // namespace
