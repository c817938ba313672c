// The one device of the metrics, reports and notifications services against the
// device manager's loading of device files: enabled on a fresh controller, after
// a restart with the device file already there, and enabled again in the same
// run, each service ends with its device once, its points once, and no error
// line but the one the manager logs when its own load finds the device the
// service made at once.
#include "Definitions/Definitions.h"

#include "Metrics/MetricsDefinition.h"
#include "Notification/NotificationDefinition.h"
#include "Report/ReportDefinition.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "Metrics/MetricsEngine.h"
#include "Metrics/MetricsService.h"
#include "Notification/NotificationEngine.h"
#include "Notification/NotificationService.h"
#include "OwnerTrustTestSupport.h"
#include "Report/ReportEngine.h"
#include "Report/ReportService.h"
#include "Services/Services.h"
#include "Scheduler/Scheduler.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

const char* kDefinition = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char* kSeries = "00000000-0000-4000-8000-000000000001";

struct Service {
  const char* name;
  const char* folder;
  const char* model;
  const char* seed;
  std::string definition;
  int (*start)(void** engine);
  void (*stop)(void* engine);
  int32_t (*count)(void* engine);  // definitions loaded
};

void PrintTo(const Service& s, std::ostream* os) { *os << s.name; }

const Service kServices[] = {
    {"metrics", METRICS_FOLDER, METRICS_MODEL, METRICS_DEVICE_SEED,
     std::string("{\"id\":\"") + kDefinition + "\",\"name\":\"Heat\",\"sources\":[{\"id\":\"m\",\"source\":\"" +
         kSeries + "\"}],\"expression\":\"delta(m)\",\"startTime\":1709596800000}",
     [](void** e) { return MetricsEngine_Initialize((MetricsEngine**)e); },
     [](void* e) { MetricsEngine_Dispose((MetricsEngine*)e); },
     [](void* e) { return ((MetricsEngine*)e)->definitions.count; }},
    {"reports", REPORTS_FOLDER, REPORTS_MODEL, REPORTS_DEVICE_SEED,
     std::string("{\"id\":\"") + kDefinition + "\",\"name\":\"Energy\",\"sources\":[{\"id\":\"m\",\"ts\":\"" + kSeries +
         "\"}],\"columns\":[{\"id\":\"e\",\"label\":\"Energy\",\"expression\":\"sum(m)\"}]}",
     [](void** e) { return ReportEngine_Initialize((ReportEngine**)e); },
     [](void* e) { ReportEngine_Dispose((ReportEngine*)e); },
     [](void* e) { return ((ReportEngine*)e)->definitions.count; }},
    {"notifications", NOTIFICATIONS_FOLDER, NOTIFICATIONS_MODEL, NOTIFICATIONS_DEVICE_SEED,
     std::string("{\"id\":\"") + kDefinition + "\",\"name\":\"Monthly\",\"title\":\"T\"}",
     [](void** e) { return NotificationEngine_Initialize((NotificationEngine**)e); },
     [](void* e) { NotificationEngine_Dispose((NotificationEngine*)e); },
     [](void* e) { return ((NotificationEngine*)e)->definitions.count; }},
};

// Runs the scheduler until the model's pending load has run; false when none was pending.
bool FireLoad(const char* modelId) {
  VirtualDeviceModel* model = VirtualManager_GetModel(modelId);
  SchedulerTimer* timer = model != nullptr ? Scheduler_Get(model) : nullptr;
  if (timer == nullptr) return false;
  uint64_t due = timer->next;
  for (int pass = 0; pass < 32 && Scheduler_Get(model) != nullptr; pass++) Scheduler_Work(g_Scheduler->task, due);
  return true;
}

class ServiceDeviceTest : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    const Service& s = GetParam();
    ASSERT_EQ(0, mkdir(rig.Path(s.folder).c_str(), 0755));
    ASSERT_TRUE(WriteFile(rig.Path(std::string(s.folder) + "/" + kDefinition + ".json"), s.definition));
    uuid id;
    uuid_GenerateHash(&id, s.seed);
    device = id.text;
  }
  void TearDown() override {
    if (engine != nullptr) GetParam().stop(engine);
  }
  void Enable() {
    ASSERT_EQ(0, GetParam().start(&engine));
    ASSERT_NE(nullptr, engine);
  }
  void Disable() {
    GetParam().stop(engine);
    engine = nullptr;
  }
  // ERR lines other than the manager's own for a load that found the device
  // its owner had made at once (that one is the manager's documented answer).
  std::vector<std::string> OtherErrors(size_t from) const {
    std::vector<std::string> out;
    const std::string found = "VirtualManager_LoadDevice: VirtualManager_CreateDevice(" + device +
                              ") failed with error code: 1";
    const std::string listed = "VirtualManager_LoadDevices(virtual/" + device + "." + GetParam().model + "): -2";
    for (size_t i = from; i < rig.log.lines.size(); i++) {
      const std::string& l = rig.log.lines[i];
      if (l.find("|ERR|") == std::string::npos) continue;
      if (l.find(found) != std::string::npos || l.find(listed) != std::string::npos) continue;
      out.push_back(l);
    }
    return out;
  }
  // The device is there once and no point name appears twice; its point count.
  int Points() const {
    int copies = 0;
    VirtualDevice* found = nullptr;
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != nullptr; n = n->next) {
      VirtualDevice* d = (VirtualDevice*)n->item;
      if (device == d->id.text) {
        copies++;
        found = d;
      }
    }
    EXPECT_EQ(1, copies);
    if (found == nullptr) return -1;
    std::set<std::string> names;
    for (LinkedListNode* n = found->points.first; n != nullptr; n = n->next)
      EXPECT_TRUE(names.insert(((VirtualPoint*)n->item)->name).second) << ((VirtualPoint*)n->item)->name;
    return (int)names.size();
  }
  void EnableAndLoad(const char* when) {
    SCOPED_TRACE(when);
    size_t from = rig.log.lines.size();
    Enable();
    int points = Points();
    EXPECT_GT(points, 0);
    ASSERT_TRUE(FireLoad(GetParam().model));
    EXPECT_EQ(points, Points());
    EXPECT_EQ(std::vector<std::string>(), OtherErrors(from));
    EXPECT_TRUE(rig.Exists(std::string("virtual/") + device + "." + GetParam().model));
  }

  VirtualDeviceRig rig;
  void* engine = nullptr;
  std::string device;
};

TEST_P(ServiceDeviceTest, EnablingTakesItsDeviceOnceWithoutAFalseError) {
  EnableAndLoad("fresh controller");

  // Enabled again in the same run: model and device are there, nothing loads.
  Disable();
  size_t from = rig.log.lines.size();
  Enable();
  EXPECT_FALSE(FireLoad(GetParam().model));
  EXPECT_GT(Points(), 0);
  EXPECT_EQ(std::vector<std::string>(), OtherErrors(from));

  // A restart: the device file the service wrote is there before the service starts.
  Disable();
  VirtualManager_Dispose();
  ASSERT_EQ(0, VirtualManager_Initialize());
  EnableAndLoad("restart with its device file");
}

// A pipe and a link named like definitions beside a good one: the start does
// not wait on the pipe, the linked file from outside the root is not taken,
// each is logged, and the good definition loads.
TEST_P(ServiceDeviceTest, APipeOrLinkInTheFolderHoldsNothingBack) {
  const Service& s = GetParam();
  std::string pipe = rig.Path(std::string(s.folder) + "/0b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json");
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0644));
  TempDir outside;
  std::string other = s.definition;
  other.replace(other.find(kDefinition), strlen(kDefinition), "0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  ASSERT_TRUE(WriteFile(outside.file("other.json"), other));
  ASSERT_EQ(0, symlink(outside.file("other.json").c_str(),
                       rig.Path(std::string(s.folder) + "/0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json").c_str()));
  size_t from = rig.log.lines.size();
  // Hang guard: a start that waits on the pipe is released by a writer and fails.
  std::future<int> started = std::async(std::launch::async, [&] { return s.start(&engine); });
  if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    started.wait();
    ADD_FAILURE() << "the start waited on the pipe";
  }
  ASSERT_EQ(0, started.get());
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(1, s.count(engine));
  int refused = 0;
  for (size_t i = from; i < rig.log.lines.size(); i++)
    if (rig.log.lines[i].find("Failed to load") != std::string::npos) refused++;
  EXPECT_EQ(2, refused);
}

// A link at a definition's name, to a file outside the storage root, is not
// this service's file: it is not loaded (no points are made for it).
TEST_P(ServiceDeviceTest, ADefinitionIsNotLoadedThroughALinkAtItsName) {
  TempDir outside;
  const std::string path = std::string(GetParam().folder) + "/" + kDefinition + ".json";
  ASSERT_EQ(0, rename(rig.Path(path).c_str(), outside.file("definition.json").c_str()));
  ASSERT_EQ(0, symlink(outside.file("definition.json").c_str(), rig.Path(path).c_str()));
  const std::string before = TreeOf(outside.path());
  Enable();
  EXPECT_EQ(0, Points());
  EXPECT_EQ(1, rig.LogCount("Failed to load " + path));
  Disable();
  EXPECT_EQ(before, TreeOf(outside.path()));
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceDeviceTest, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<Service>& info) { return std::string(info.param.name); });

// The method the body carries travels signed with it; the message's own
// method field does not, and whoever relays the request may rewrite it. These
// channels gate and run the body's method, whatever the message says.
struct Channel {
  const char* name;
  const Service* files;  // where its definition lives
  int (*initialize)();
  ::Service* (*service)();
  void (*dispose)();
};

void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

const Channel kChannels[] = {
    {"metrics", &kServices[0], MetricsService_Initialize, [] { return g_MetricsService->service; },
     MetricsService_Dispose},
    {"reports", &kServices[1], ReportService_Initialize, [] { return g_ReportService->service; },
     ReportService_Dispose},
    {"notifications", &kServices[2], NotificationService_Initialize,
     [] { return g_NotificationService->service; }, NotificationService_Dispose},
};

class BodyMethodTest : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    const Service& s = *GetParam().files;
    ASSERT_EQ(0, mkdir(rig.Path(s.folder).c_str(), 0755));
    file = std::string(s.folder) + "/" + kDefinition + ".json";
    ASSERT_TRUE(WriteFile(rig.Path(file), s.definition));
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, GetParam().initialize());
    service = GetParam().service();
    ASSERT_EQ(0, service->Start(service->context));
    ASSERT_TRUE(owner.Claim());
    // The reader may list and read this service, nothing more.
    ASSERT_EQ(0, Service_SetRightsString(service, (reader.uuidText() + "#LR!!!;").c_str()));
  }
  void TearDown() override {
    GetParam().dispose();
    Services_DisposeGlobal();
  }
  // The framework's handler on a request as the session hands it on:
  // decrypted, its signature verified, method in the message and the body.
  int Call(const TestOwner& by, const char* method, const char* body, std::string* reply) {
    ComMessage m;
    EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Request, -1));
    ComMessage_SetMethodString(&m, method);
    m.cryptography.AES_Decrypted = 1;
    by.Sign(&m);
    json_t* b = json_loads(body, 0, nullptr);
    json_t* out = nullptr;
    int rc = Service_MessageReceived(service, &m, b, &out, 0);
    *reply = out != nullptr ? VirtualDeviceRig::Compact(out) : "<none>";
    json_decref(out);
    json_decref(b);
    ComMessage_Dispose(&m);
    return rc;
  }
  std::string Config() const { return rig.Text(std::string("apps/") + service->uuid.text + "/config.json"); }

  VirtualDeviceRig rig;
  TestOwner owner{3}, reader{4, "reader@example.test"};
  ::Service* service = nullptr;
  std::string file;
};

TEST_P(BodyMethodTest, TheGateAndTheHandlerTakeTheMethodTheBodyCarries) {
  const std::string id = std::string("\"id\":\"") + kDefinition + "\"";
  const std::string del = "{\"method\":\"delete\"," + id + "}";
  const std::string get = "{\"method\":\"get\"," + id + "}";
  std::string reply;
  // A delete under a clear "get" is gated as the delete it is.
  EXPECT_EQ(-403, Call(reader, "get", del.c_str(), &reply));
  EXPECT_EQ("<none>", reply);
  EXPECT_EQ(-403, Call(reader, "", del.c_str(), &reply));
  EXPECT_TRUE(rig.Exists(file));
  // A "get" rewritten into "delete" on its way is still the get that was signed.
  EXPECT_EQ(0, Call(reader, "delete", get.c_str(), &reply));
  EXPECT_NE(std::string::npos, reply.find(kDefinition)) << reply;
  EXPECT_EQ(std::string::npos, reply.find("Deleted")) << reply;
  EXPECT_TRUE(rig.Exists(file));
  // The owner's "list" is no delete and no settings write under another name.
  const std::string config = Config();
  for (const char* rewritten : {"delete", "write_config", "read_config"}) {
    EXPECT_EQ(0, Call(owner, rewritten, "{\"method\":\"list\",\"enabled\":false}", &reply)) << rewritten;
    EXPECT_EQ('[', reply[0]) << rewritten << " " << reply;
    EXPECT_TRUE(rig.Exists(file)) << rewritten;
    EXPECT_EQ(config, Config()) << rewritten;
  }
  // Without a method in the body the message's counts, as before.
  EXPECT_EQ(0, Call(reader, "get", ("{" + id + "}").c_str(), &reply));
  EXPECT_NE(std::string::npos, reply.find(kDefinition)) << reply;
  // And the owner's signed delete deletes, whatever the message says.
  EXPECT_EQ(0, Call(owner, "list", del.c_str(), &reply));
  EXPECT_NE(std::string::npos, reply.find("Deleted")) << reply;
  EXPECT_FALSE(rig.Exists(file));
}

INSTANTIATE_TEST_SUITE_P(Channels, BodyMethodTest, ::testing::ValuesIn(kChannels),
                         [](const ::testing::TestParamInfo<Channel>& info) { return std::string(info.param.name); });

}  // namespace
