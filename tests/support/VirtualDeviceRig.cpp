#include "VirtualDeviceRig.h"

#include <unistd.h>

#include <cstring>

#include "File/File.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "vOvi/Client/CloudClient.h"

namespace tuvotest {

uint64_t VirtualDeviceRig::now = 0;

namespace {

uint64_t RigNow(void) { return VirtualDeviceRig::now; }
void NoSleep(uint32_t) {}

CloudClientNetwork s_network;

TestModel* Of(void* context) { return static_cast<TestModel*>(context); }

int ModelCreate(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device) {
  TestModel* m = Of(context);
  m->creates++;
  m->calls.push_back(std::string("create ") + device->id.text + " " + ServiceSessionRig::Compact(data));
  char path[VIRTUALDEVICE_PATH_MAX];
  m->fileExistedAtCreate = VirtualDevice_GetPath(device, path, sizeof path) == 0 && File_Exist(path);
  (void)model;
  if (json_is_true(json_object_get(data, "fail"))) return -7;
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(data, "points"), i, point) {
    const char* name = json_string_value(json_object_get(point, "name"));
    if (name != nullptr && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
    VirtualDevice_CreatePoint(device, json_deep_copy(point), nullptr);
  }
  return 0;
}

json_t* GetHandle(void* context) {
  Of(context)->calls.push_back("getHandle");
  return json_pack("{s:s}", "kind", "test");
}

int Destroy(void* context, const char* id) {
  Of(context)->destroys++;
  Of(context)->calls.push_back(std::string("destroy ") + id);
  return Of(context)->destroyResult;
}

int Reset(void* context, const char* id) {
  Of(context)->calls.push_back(std::string("reset ") + id);
  return Of(context)->resetResult;
}

json_t* ResetStatus(void* context) {
  Of(context)->calls.push_back("resetStatus");
  return json_pack("{s:b}", "resetting", 0);
}

void Scan(void* context, json_t* request, json_t* devices, uint8_t* done) {
  (void)request;
  Of(context)->calls.push_back("scan");
  json_array_append_new(devices, json_pack("{s:s}", "found", Of(context)->model->id));
  if (!Of(context)->scanDone) *done = 0;
}

int SensorInstall(void* context, const char* name, json_t* curve) {
  (void)curve;
  Of(context)->calls.push_back(std::string("sensorInstall ") + name);
  return Of(context)->sensorResult;
}

int SensorDelete(void* context, const char* name) {
  Of(context)->calls.push_back(std::string("sensorDelete ") + name);
  return Of(context)->sensorResult;
}

json_t* FirmwareStatus(void* context) {
  Of(context)->calls.push_back("firmwareStatus");
  return json_pack("{s:s}", "firmware", "idle");
}

int FirmwareStart(void* context, const char* id, json_t* request) {
  (void)request;
  Of(context)->calls.push_back(std::string("firmwareStart ") + id);
  return Of(context)->firmwareResult;
}

}  // namespace

int TestModel::Count(const std::string& prefix) const {
  int n = 0;
  for (const auto& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

VirtualDeviceRig::VirtualDeviceRig() {
  if (getcwd(old_, sizeof old_) == nullptr || chdir(dir.path().c_str()) != 0) return;
  now = 5000000;
  VirtualPoint_SetClock(RigNow);
  StateMachineWorkerClock clock = {RigNow, NULL, NULL, NoSleep};
  StateMachineWorker_SetClock(&clock);
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || !session.ok()) return;
  memset(&s_network, 0, sizeof s_network);
  s_network.device = session.da;
  g_CloudNetwork = &s_network;
  ok_ = VirtualManager_Initialize() == 0;
}

VirtualDeviceRig::~VirtualDeviceRig() {
  VirtualManager_Dispose();
  TimeSeriesRegistry_Dispose();
  g_CloudNetwork = nullptr;
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  StateMachineWorker_SetClock(NULL);
  VirtualPoint_SetClock(NULL);
  if (old_[0] != 0 && chdir(old_) != 0) old_[0] = 0;
}

TestModel* VirtualDeviceRig::AddModel(const char* id, const char* type, uint8_t noFiles) {
  auto m = std::make_unique<TestModel>();
  VirtualDeviceModel* model = VirtualManager_RegisterModel(m.get(), type, id, "Test model");
  if (model == nullptr) return nullptr;
  m->model = model;
  model->noFiles = noFiles;
  model->create = ModelCreate;
  model->getHandle = GetHandle;
  model->destroy = Destroy;
  model->reset = Reset;
  model->resetStatus = ResetStatus;
  model->scan = Scan;
  model->sensorInstall = SensorInstall;
  model->sensorDelete = SensorDelete;
  model->firmwareStatus = FirmwareStatus;
  model->firmwareStart = FirmwareStart;
  models.push_back(std::move(m));
  return models.back().get();
}

bool VirtualDeviceRig::FireLoad(TestModel* model, bool early) {
  SchedulerTimer* timer = Scheduler_Get(model->model);
  if (timer == nullptr || g_Scheduler == nullptr) return false;
  uint64_t due = timer->next;
  // One timer ends per scheduler pass: earlier ones may go first.
  for (int pass = 0; pass < 32 && Scheduler_Get(model->model) != nullptr; pass++)
    Scheduler_Work(g_Scheduler->task, early ? due - 1 : due);
  return true;
}

int VirtualDeviceRig::Create(const char* modelId, const char* json, VirtualDevice** out) {
  json_t* j = json_loads(json, 0, nullptr);
  if (j == nullptr) return -100;
  int rc = VirtualManager_CreateDevice(modelId, j, out);
  json_decref(j);
  return rc;
}

void VirtualDeviceRig::Step(uint64_t ms) {
  now += ms;
  VirtualManager_Work(now);
}

std::string VirtualDeviceRig::Text(const std::string& rel) const {
  std::string s;
  ReadFile(Path(rel), &s);
  return s;
}

json_t* VirtualDeviceRig::Load(const std::string& rel) const {
  return json_load_file(Path(rel).c_str(), 0, nullptr);
}

}  // namespace tuvotest
