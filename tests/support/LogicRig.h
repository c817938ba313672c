#pragma once
// The logic engine in process, for the tests of the engine and of every block
// type: the device manager of a VirtualDeviceRig (temporary storage root, test
// clock, Core session, cloud network), the service registry and the service
// "Logics" with its module. Applications are built from JSON text, inputs are
// set through the "Output" of Scope-0 input blocks, outputs read through any
// block's output pins, and passes run at chosen times (seconds) with the tick
// the application's task would compute.
#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Logics/Logic.h"
#include "Logics/LogicsService.h"
#include "VirtualDeviceRig.h"

namespace tuvotest {

// The uuid text the tests give block id ("00000000-0000-4000-8000-<id, 12 digits>").
std::string BlockUuid(int id);

class LogicRig {
 public:
  LogicRig();
  ~LogicRig();  // disposes what Load made, then the service and the manager
  LogicRig(const LogicRig&) = delete;
  LogicRig& operator=(const LogicRig&) = delete;
  bool ok() const { return ok_; }
  Logics* module() const { return g_LogicsService != nullptr ? g_LogicsService->module : nullptr; }

  // A top-level application without a device (the rig disposes it). NULL when
  // refused; *rc (optional) gets the Logic_Initialize result.
  Logic* Load(const std::string& json, int* rc = nullptr);
  // Disposes an application that Load made (its state is written).
  void Unload(Logic* logic);
  // Through the service: a "LOGIC" device and its application. The result code.
  int Register(const char* id, const char* name, const std::string& json);
  // The application of a registered device (by its uuid text), or NULL.
  Logic* App(const char* uuidText) const;

  // One pass at the given application time, as the task runs it (pages: one
  // Logic_Work). The tick it carried, -1 between ticks.
  int Pass(Logic* logic, double seconds);

  // Sets the "Output" of a (Scope-0) input block of that id: false when the
  // block has no such pin.
  bool SetBool(Logic* logic, uint32_t id, bool value);
  bool SetDec(Logic* logic, uint32_t id, double value);
  bool SetString(Logic* logic, uint32_t id, const char* value);
  // An output pin of a block (default: an output block's "Value"); the address,
  // or NULL. The typed readers answer false / NaN / "<none>" without it.
  void* Out(Logic* logic, uint32_t id, const char* type, const char* pin);
  bool Bool(Logic* logic, uint32_t id, const char* pin = "Value");
  double Dec(Logic* logic, uint32_t id, const char* pin = "Value");
  std::string String(Logic* logic, uint32_t id, const char* pin = "Value");
  // The input slot of a block's pin (NULL when there is none): what it points at.
  LogicSlot Slot(Logic* logic, uint32_t id, const char* type, const char* pin);

  // The block state file "storage/<uuid>.json" as text ("" when absent).
  std::string State(const std::string& uuidText) const { return vd.Text("storage/" + uuidText + ".json"); }
  int LogCount(const std::string& text) const { return vd.LogCount(text); }

  VirtualDeviceRig vd;

 private:
  bool ok_ = false;
  std::vector<Logic*> loaded_;
};

}  // namespace tuvotest
