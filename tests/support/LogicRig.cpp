#include "LogicRig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Logics/Logics.h"
#include "Services/Services.h"

namespace tuvotest {

std::string BlockUuid(int id) {
  char text[40];
  snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", id);
  return text;
}

LogicRig::LogicRig() {
  if (!vd.ok()) return;
  ok_ = Services_InitializeGlobal() == 0 && LogicsService_Initialize() == 0 && module() != nullptr;
}

LogicRig::~LogicRig() {
  for (Logic* l : loaded_) Logic_Dispose(l);
  loaded_.clear();
  LogicsService_Dispose();
  Services_DisposeGlobal();
}

Logic* LogicRig::Load(const std::string& json, int* rc) {
  json_error_t e;
  json_t* doc = json_loads(json.c_str(), 0, &e);
  Logic* logic = nullptr;
  int r = doc != nullptr ? Logic_Initialize(module(), nullptr, doc, nullptr, nullptr, &logic) : -100;
  json_decref(doc);
  if (rc != nullptr) *rc = r;
  if (logic != nullptr) loaded_.push_back(logic);
  return logic;
}

void LogicRig::Unload(Logic* logic) {
  auto it = std::find(loaded_.begin(), loaded_.end(), logic);
  if (it == loaded_.end()) return;
  loaded_.erase(it);
  Logic_Dispose(logic);
}

int LogicRig::Register(const char* id, const char* name, const std::string& json) {
  json_error_t e;
  json_t* doc = json_loads(json.c_str(), 0, &e);
  if (doc == nullptr) return -100;
  int rc = LogicsService_RegisterLogic(id, name, doc);
  json_decref(doc);
  return rc;
}

Logic* LogicRig::App(const char* uuidText) const { return Logics_GetApplication(module(), uuidText); }

int LogicRig::Pass(Logic* logic, double seconds) {
  if (logic->task == nullptr) {
    int32_t tick = Logic_NextTick(logic, seconds);
    Logic_Work(logic, seconds, tick);
    return tick;
  }
  int32_t before = logic->tickCounter;
  Logic_TaskWork(logic->task, (uint64_t)std::llround(seconds * 1000.0));
  return logic->tickCounter != before ? logic->tickCounter : -1;
}

void* LogicRig::Out(Logic* logic, uint32_t id, const char* type, const char* pin) {
  void* address = nullptr;
  LogicBlock* b = Logic_GetBlock(logic, id);
  return b != nullptr && LogicBlock_GetOutput(b, type, pin, &address) == 1 ? address : nullptr;
}

bool LogicRig::SetBool(Logic* logic, uint32_t id, bool value) {
  uint8_t* p = (uint8_t*)Out(logic, id, "BOOL", "Output");
  if (p != nullptr) *p = value ? 1 : 0;
  return p != nullptr;
}

bool LogicRig::SetDec(Logic* logic, uint32_t id, double value) {
  double* p = (double*)Out(logic, id, "DEC", "Output");
  if (p != nullptr) *p = value;
  return p != nullptr;
}

bool LogicRig::SetString(Logic* logic, uint32_t id, const char* value) {
  wString* p = (wString*)Out(logic, id, "STRING", "Output");
  return p != nullptr && wString_Set(p, value) == 0;
}

bool LogicRig::Bool(Logic* logic, uint32_t id, const char* pin) {
  uint8_t* p = (uint8_t*)Out(logic, id, "BOOL", pin);
  return p != nullptr && *p == 1;
}

double LogicRig::Dec(Logic* logic, uint32_t id, const char* pin) {
  double* p = (double*)Out(logic, id, "DEC", pin);
  return p != nullptr ? *p : NAN;
}

std::string LogicRig::String(Logic* logic, uint32_t id, const char* pin) {
  wString* p = (wString*)Out(logic, id, "STRING", pin);
  return p != nullptr && p->text != nullptr ? p->text : "<none>";
}

LogicSlot LogicRig::Slot(Logic* logic, uint32_t id, const char* type, const char* pin) {
  LogicSlot* slot = nullptr;
  LogicBlock* b = Logic_GetBlock(logic, id);
  return b != nullptr && LogicBlock_GetInput(b, type, pin, &slot) == 1 && slot != nullptr ? *slot : nullptr;
}

}  // namespace tuvotest
