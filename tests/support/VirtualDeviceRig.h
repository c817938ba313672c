#pragma once
// The device manager in process, for the tests of points, devices, device
// files, models and the client protocol: a temporary storage root (the
// working folder while the rig lives), the task worker and the scheduler, the
// Core session of a ServiceSessionRig with a client behind it, a cloud network
// whose device is the controller's, and a test clock that drives the points,
// the device files and the manager's steps.
//
// Models are TestModels: every operation filled, each call counted and
// recorded, results settable. Their create makes the points listed under the
// data's "points" (each a point JSON) that the device does not have yet, and
// fails with -7 for data that holds "fail": true.
#include <jansson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServiceSessionRig.h"
#include "TestSupport.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOviTestStack.h"

namespace tuvotest {

struct TestModel {
  VirtualDeviceModel* model = nullptr;
  std::vector<std::string> calls;  // "create <uuid> <data>", "destroy <uuid>", "reset <id>", ...
  int creates = 0, destroys = 0;
  int destroyResult = 0, resetResult = 0, sensorResult = 0, firmwareResult = 0;
  bool scanDone = true;
  bool fileExistedAtCreate = false;  // the device file was there when create last ran
  int Count(const std::string& prefix) const;
};

class VirtualDeviceRig {
 public:
  VirtualDeviceRig();
  ~VirtualDeviceRig();
  VirtualDeviceRig(const VirtualDeviceRig&) = delete;
  VirtualDeviceRig& operator=(const VirtualDeviceRig&) = delete;
  bool ok() const { return ok_; }

  // Registers a model with every operation filled (the load timer starts).
  TestModel* AddModel(const char* id, const char* type = "device", uint8_t noFiles = 0);
  // Runs the scheduler at the due time of the model's pending load (and, with
  // early, 1 ms before it). false when no load is pending.
  bool FireLoad(TestModel* model, bool early = false);
  // A device from JSON text (the rig releases its reference). The result code.
  int Create(const char* modelId, const char* json, VirtualDevice** out = nullptr);
  // The clock moves by ms; Step also runs one manager step at the new time.
  void Advance(uint64_t ms) { now += ms; }
  void Step(uint64_t ms = 0);

  std::string Path(const std::string& rel) const { return dir.file(rel); }
  std::string Text(const std::string& rel) const;
  // The parsed file, or NULL (caller releases).
  json_t* Load(const std::string& rel) const;
  bool Exists(const std::string& rel) const { return FileExists(Path(rel)); }
  static std::string Compact(const json_t* j) { return ServiceSessionRig::Compact(j); }
  int LogCount(const std::string& text) const { return log.Count(text); }

  static uint64_t now;
  TempDir dir;
  VoviLogCapture log;
  ServiceSessionRig session;
  std::vector<std::unique_ptr<TestModel>> models;

 private:
  bool ok_ = false;
  char old_[4096] = {0};
};

}  // namespace tuvotest
