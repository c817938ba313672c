#pragma once
// The device manager for the fuzz targets of device files and of the devices
// session: the receiving stack of FuzzStack.h as the cloud network and the Core
// session, the task worker and the scheduler on a counter clock, and one model
// "F" whose create makes the points listed in the data's "points" (each a point
// JSON, "logInterval" left out so that no run grows a time series per input).
//
// State() describes a device as text: every point with its direction, type,
// value text, unit, description, settings and destinations in slot order, so
// that two loads of the same device compare as equal texts.
#include <jansson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzStack.h"
#include "FuzzSupport.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "vOvi/Client/CloudClient.h"

namespace fuzz {

inline uint64_t g_devicesNow = 5000000;
inline uint64_t DevicesNow(void) { return g_devicesNow; }
inline void DevicesNoSleep(uint32_t) {}

inline int DevicesModelCreate(VirtualDeviceModel*, void*, json_t* data, VirtualDevice* device) {
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(data, "points"), i, point) {
    if (i >= 64) break;
    const char* name = json_string_value(json_object_get(point, "name"));
    if (name == nullptr || VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
    json_t* copy = json_deep_copy(point);
    if (copy == nullptr) continue;
    json_object_del(copy, "logInterval");
    VirtualDevice_CreatePoint(device, copy, nullptr);
  }
  return json_is_true(json_object_get(data, "fail")) ? -7 : 0;
}

// As a real model does, its points go with it (a commit makes them again).
inline int DevicesModelDestroy(void*, const char* id) {
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id, &device) != 0 || device == nullptr) return 0;
  while (device->points.count > 0) {
    VirtualPoint* point = (VirtualPoint*)device->points.first->item;
    VirtualDevice_DestroyPoint(device, &point);
  }
  return 0;
}

struct Devices {
  Stack stack;
  CloudClientNetwork network{};
  VirtualDeviceModel* model = nullptr;
  bool ok = false;

  Devices() {
    Setup();
    // The storage root is the working folder: a made folder in memory (every
    // device file is replaced with fsync, which a disk makes slow), removed at exit.
    if (chdir(Storage().c_str()) != 0) return;
    VirtualPoint_SetClock(DevicesNow);
    StateMachineWorkerClock clock = {DevicesNow, nullptr, nullptr, DevicesNoSleep};
    StateMachineWorker_SetClock(&clock);
    if (stack.core == nullptr || StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0) return;
    g_TuvoCore.coreSession = stack.core;
    network.device = stack.device;
    g_CloudNetwork = &network;
    if (VirtualManager_Initialize() != 0) return;
    model = VirtualManager_RegisterModel(nullptr, "device", "F", "Fuzz model");
    if (model == nullptr) return;
    model->create = DevicesModelCreate;
    model->destroy = DevicesModelDestroy;
    ok = true;
  }
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // Every device of the manager goes, with its file when asked.
  void Clear(int deleteFiles) {
    while (g_VirtualManager != nullptr && g_VirtualManager->devices.count > 0) {
      VirtualDevice* d = (VirtualDevice*)g_VirtualManager->devices.first->item;
      if (VirtualManager_DestroyDevice(&d, deleteFiles) != 0) break;
    }
  }
};

inline Devices& TheDevices() {
  static Devices* devices = new Devices();  // never freed: the manager lives for the whole run
  return *devices;
}

inline std::string State(VirtualDevice* device) {
  std::string s;
  for (LinkedListNode* n = device->points.first; n != nullptr; n = n->next) {
    VirtualPoint* p = (VirtualPoint*)n->item;
    s += std::string(p->name) + "|" + std::to_string(p->direction) + "|" + std::to_string(p->value.type) + "|";
    s += ComValue_ToString(p->direction == 1 ? &p->value : &p->written);
    s += std::string("|") + p->unit + "|" + p->description + "|";
    char* settings = p->settings != nullptr ? json_dumps(p->settings, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
    if (settings != nullptr) s += settings;
    free(settings);
    for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++)
      if (p->destinations[i] != nullptr) s += std::string(" >") + std::to_string(i) + ":" + p->destinations[i];
    s += "\n";
  }
  return s;
}

inline std::string FileText(VirtualDevice* device) {
  char path[VIRTUALDEVICE_PATH_MAX];
  if (VirtualDevice_GetPath(device, path, sizeof path) != 0) return "";
  return FileBytes(path);
}

}  // namespace fuzz
