// Requests of the devices session "STRING(VirtualDevice)" as an owner's app
// sends them, through the session's JSON handler: the input is the method
// name, a line feed and the body as received (parsed as JSON; any value).
// The message is signed by the Verified owner of the harness, so every gate
// passes and the methods' own code is reached. Each input starts from the same
// two devices of the harness model (points C consumer and P producer).
//
// Checked beyond "no fault": after the request and one manager step, every
// device of the model is saved, dropped and loaded again from its file, and
// comes back with the same points, values, settings and connections (what a
// "connect" acknowledged is what a restart finds).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDevices.h"
#include "FuzzOwner.h"

namespace {

const char* kDevA = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const char* kDevB = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "VirtualManagerClient: %s\n--- before\n%s\n--- after\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

std::string DeviceJson(const char* id, const char* name) {
  return std::string("{\"id\":\"") + id + "\",\"name\":\"" + name + "\",\"model\":\"F\",\"data\":{\"points\":[" +
         "{\"name\":\"C\",\"direction\":0,\"type\":11},{\"name\":\"P\",\"direction\":1,\"type\":11}," +
         "{\"name\":\"S\",\"direction\":0,\"type\":16}]}}";
}

int Create(const std::string& text) {
  json_t* j = json_loads(text.c_str(), 0, nullptr);
  int rc = VirtualManager_CreateDevice("F", j, nullptr);
  json_decref(j);
  return rc;
}

// Process definitions a request saved are dropped with everything else.
void ClearProcesses() {
  DIR* d = opendir("virtual/processes");
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    remove((std::string("virtual/processes/") + e->d_name).c_str());
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Devices& devices = fuzz::TheDevices();
  static fuzz::Owner* owner = new fuzz::Owner();
  if (!devices.ok) fprintf(stderr, "VirtualManagerClient: the device manager did not start\n");
  if (!devices.ok || !owner->ok) abort();
  devices.Clear(1);
  ClearProcesses();
  // Uncommitted data outlives its device; an earlier input's must not reach this one.
  remove((std::string("virtual/") + kDevA + ".save").c_str());
  remove((std::string("virtual/") + kDevB + ".save").c_str());
  if (Create(DeviceJson(kDevA, "Boiler")) != 0 || Create(DeviceJson(kDevB, "Pump")) != 0) abort();

  const uint8_t* nl = (const uint8_t*)memchr(data, '\n', size);
  std::string method = nl != nullptr ? std::string((const char*)data, (size_t)(nl - data)) : std::string((const char*)data, size);
  json_t* body = nl != nullptr ? json_loadb((const char*)nl + 1, size - (size_t)(nl + 1 - data), JSON_DECODE_ANY, nullptr)
                               : nullptr;
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  ComMessage_SetMethodString(&m, method.c_str());
  owner->Sign(&m);
  m.cryptography.AES_Decrypted = 1;  // as the session hands on what it decrypted
  json_t* out = nullptr;
  fuzz::g_devicesNow += 1000;
  (void)VirtualManager_JSON_Received(g_VirtualManager, &m, body, &out, fuzz::g_devicesNow);
  char* reply = out != nullptr ? json_dumps(out, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
  free(reply);
  json_decref(out);
  json_decref(body);
  ComMessage_Dispose(&m);
  fuzz::g_devicesNow += 100;
  VirtualManager_Work(fuzz::g_devicesNow);

  // Save, drop and reload every device of the model.
  std::vector<std::pair<std::string, std::string>> before;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != nullptr; n = n->next) {
    VirtualDevice* d = (VirtualDevice*)n->item;
    if (d->model != devices.model || VirtualDevice_SaveFile(d, VIRTUALPOINT_DIRTY_SETTINGS) != 0) continue;
    before.emplace_back(d->id.text, fuzz::State(d));
  }
  devices.Clear(0);
  for (const auto& [id, state] : before) {
    if (VirtualManager_LoadDevice(devices.model, id.c_str()) != 0) Fail("a saved device does not load", state, "");
    VirtualDevice* d = nullptr;
    if (VirtualManager_GetDeviceByID(id.c_str(), &d) != 0 || d == nullptr) Fail("the reloaded device is missing", state, "");
    std::string after = fuzz::State(d);
    if (after != state) Fail("the reloaded device differs", state, after);
  }
  devices.Clear(1);
  return 0;
}
