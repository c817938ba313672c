// Modbus device files as a damaged card or an earlier run leaves them: the
// input is the whole file "virtual/<uuid>.MBS", loaded by the device manager
// as at start-up into a master or slave device (no daemon is started; see
// FuzzModbus.h).
//
// Checked beyond "no fault": every number the device took is the stored
// number itself (unit, bus settings, slave tables, each slot's poll interval
// and registers), never a wrapped or cut one; the device is saved, the
// program restarted (every device and the master registry gone) and the file
// loaded again: the same points and the same Modbus record, and saving that
// one writes the same file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzModbus.h"

namespace {

const char* kFileId = "6a1f0e2d-3c4b-4a59-8e7f-0d1c2b3a4958";

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "ModbusDevice: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

VirtualDevice* OnlyDevice() {
  return g_VirtualManager->devices.count == 1 ? (VirtualDevice*)g_VirtualManager->devices.first->item : nullptr;
}

// A stored number under key, when there is one, is exactly what was taken.
bool Same(const json_t* object, const char* key, double taken) {
  const json_t* v = json_object_get(object, key);
  return !json_is_number(v) || json_number_value(v) == taken;
}

// One of the definitions of the slot's name gave exactly its numbers.
bool SlotTookItsNumbers(const json_t* data, const ModbusPoint* mp, int master) {
  size_t i;
  const json_t* def;
  json_array_foreach(json_object_get(data, "points"), i, def) {
    const char* name = json_string_value(json_object_get(def, "name"));
    if (name == nullptr || std::string(name) != mp->point->name) continue;
    bool same = !master || Same(def, "poll_interval", mp->pollInterval);
    const json_t* regs = json_object_get(def, "registers");
    if (json_array_size(regs) > 0) {
      for (int k = 0; k < mp->registerCount && same; k++) {
        const json_t* reg = json_array_get(regs, (size_t)k);
        same = Same(reg, "function", mp->registers[k].function) && Same(reg, "address", mp->registers[k].address);
      }
    } else {
      same = same && Same(def, "modbus_function", mp->registers[0].function) &&
             Same(def, "modbus_address", mp->registers[0].address);
    }
    if (same) return true;
  }
  return false;
}

// The bus settings the device took: the port over TCP (host key given), else the serial ones.
bool SameBus(const json_t* data, const char* hostKey, int port, int baud, int dataBits, int stopBits) {
  if (json_is_string(json_object_get(data, hostKey))) return Same(data, "tcp_port", port);
  return Same(data, "baud", baud) && Same(data, "data_bits", dataBits) && Same(data, "stop_bits", stopBits);
}

void CheckNumbers(VirtualDevice* device) {
  if (device->handle == nullptr) return;
  const json_t* data = json_object_get(device->json, "data");
  bool ok = true;
  const ModbusPoint* slots;
  int count, master = !fuzz::IsSlave(device);
  if (master) {
    const ModbusMasterDevice* md = (const ModbusMasterDevice*)device->handle;
    const ModbusMaster* m = md->master;
    ok = Same(data, "slave_id", md->unitId) &&
         SameBus(data, "tcp_host", m->port, m->baud, m->dataBits, m->stopBits);
    slots = md->points;
    count = md->pointCount;
  } else {
    const ModbusSlaveDevice* sd = (const ModbusSlaveDevice*)device->handle;
    const ModbusDaemon* d = &sd->daemon;
    ok = Same(data, "nb_bits", d->coils) && Same(data, "nb_input_bits", d->discreteInputs) &&
         Same(data, "nb_registers", d->holdingRegisters) && Same(data, "nb_input_registers", d->inputRegisters) &&
         SameBus(data, "tcp_bind", d->port, d->baud, d->dataBits, d->stopBits);
    slots = sd->points;
    count = sd->pointCount;
  }
  if (!ok) Fail("a device number is not the stored one", fuzz::Mapping(device), "");
  for (int i = 0; i < count; i++)
    if (slots[i].point != nullptr && !SlotTookItsNumbers(data, &slots[i], master))
      Fail("a slot's number is not the stored one", fuzz::Mapping(device), slots[i].point->name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz::ModbusSetup()) abort();
  fuzz::ModbusRestart(1);
  mkdir("virtual", 0755);
  std::string path = std::string("virtual/") + kFileId + "." MBS_MODEL_ID;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

  if (VirtualManager_LoadDevice(MBS_Model(), kFileId) != 0) {
    // A refused file stays as it was.
    if (fuzz::FileBytes(path.c_str()) != std::string((const char*)data, size))
      Fail("a refused file was changed", "", "");
    fuzz::ModbusRestart(1);
    remove(path.c_str());
    return 0;
  }
  VirtualDevice* first = OnlyDevice();
  if (first == nullptr) abort();
  CheckNumbers(first);
  const std::string loaded = fuzz::State(first) + fuzz::Mapping(first);
  const std::string id = first->id.text;
  if (VirtualDevice_SaveFile(first, VIRTUALPOINT_DIRTY_SETTINGS) == 0) {
    const std::string written = fuzz::FileText(first);
    fuzz::ModbusRestart(0);
    if (VirtualManager_LoadDevice(MBS_Model(), id.c_str()) != 0) Fail("what was saved does not load", written, "");
    VirtualDevice* second = OnlyDevice();
    if (second == nullptr) abort();
    const std::string reloaded = fuzz::State(second) + fuzz::Mapping(second);
    if (reloaded != loaded) Fail("the reloaded device differs", loaded, reloaded);
    if (VirtualDevice_SaveFile(second, VIRTUALPOINT_DIRTY_SETTINGS) != 0) Fail("the reloaded device does not save", written, "");
    const std::string again = fuzz::FileText(second);
    if (again != written) Fail("the second save writes another file", written, again);
  }
  fuzz::ModbusRestart(1);
  remove(path.c_str());
  return 0;
}
