#pragma once
// The device manager of FuzzDevices.h with the Modbus model "MBS" and a master
// registry whose daemon path names nothing: the worker never runs here, so no
// daemon is spawned and no socket is opened. Restart() ends every device as
// the Modbus service's Stop does and makes the registry anew, as a restart of
// the program would.
//
// Mapping() describes a device's Modbus record as text (unit, bus and its
// settings, slave tables, and every slot's point, combine mode, scale, offset,
// poll interval and registers) so that two loads compare as equal texts.
#include <cstdio>
#include <string>

#include "FuzzDevices.h"
#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusMasterDevice.h"
#include "Modbus/ModbusSlaveDevice.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"
#include "wString/wString.h"

namespace fuzz {

inline bool ModbusSetup() {
  static bool ok = [] {
    Devices& devices = TheDevices();
    if (!devices.ok) return false;
    std::string daemon = Root() + "/no-daemon";
    return ModbusMasterRegistry_InitializeGlobal(daemon.c_str()) == 0 && MBS_Register() == 0 && MBS_Model() != nullptr;
  }();
  return ok;
}

inline bool IsSlave(VirtualDevice* device) {
  const char* type = json_string_value(json_object_get(json_object_get(device->json, "data"), "type"));
  return type != nullptr && std::string(type) == "slave";
}

// The worker never runs here, so it never frees the daemon links' deleted
// tasks: they are freed as its next pass would, and runs stay flat.
inline void ReapDeletedTasks() {
  StateMachineWorker* w = &g_StateMachineWorker;
  for (LinkedListNode* n = w->tasks.first; n != nullptr;) {
    LinkedListNode* next = n->next;
    StateMachineTask* t = (StateMachineTask*)n->item;
    if (t->deleted) {
      LinkedList_Remove(&w->tasks, t);
      wString_Dispose(&t->name);
      WAllocator_Free(t);
    }
    n = next;
  }
  w->cursor = nullptr;
  w->idle = 0;
}

// Every device goes (its model's destroy first, its file when asked), then
// the registry is made again.
inline void ModbusRestart(int deleteFiles) {
  while (g_VirtualManager != nullptr && g_VirtualManager->devices.count > 0) {
    VirtualDevice* d = (VirtualDevice*)g_VirtualManager->devices.first->item;
    MBS_Destroy(nullptr, d->id.text);
    if (VirtualManager_DestroyDevice(&d, deleteFiles) != 0) abort();
  }
  std::string daemon = Root() + "/no-daemon";
  ModbusMasterRegistry_DisposeGlobal();
  if (ModbusMasterRegistry_InitializeGlobal(daemon.c_str()) != 0) abort();
  ReapDeletedTasks();
}

inline std::string Slots(const ModbusPoint* slots, int count) {
  std::string s;
  char line[160];
  for (int i = 0; i < count; i++) {
    const ModbusPoint* mp = &slots[i];
    uint32_t scale, offset;
    memcpy(&scale, &mp->scale, sizeof scale);
    memcpy(&offset, &mp->offset, sizeof offset);
    snprintf(line, sizeof line, "slot %s combine=%d scale=%08x offset=%08x poll=%u regs=",
             mp->point != nullptr ? "" : "(no point)", mp->combine, scale, offset, mp->pollInterval);
    s += (mp->point != nullptr ? std::string(mp->point->name) : "") + " " + line;
    for (int k = 0; k < mp->registerCount; k++)
      s += std::to_string(mp->registers[k].function) + ":" + std::to_string(mp->registers[k].address) + " ";
    s += "\n";
  }
  return s;
}

inline std::string Mapping(VirtualDevice* device) {
  if (device->handle == nullptr) return "no record\n";
  char line[512];
  if (IsSlave(device)) {
    const ModbusSlaveDevice* sd = (const ModbusSlaveDevice*)device->handle;
    const ModbusDaemon* d = &sd->daemon;
    snprintf(line, sizeof line, "slave kind=%d name=%s baud=%d parity=%d data=%d stop=%d host=%s port=%d tables=%d,%d,%d,%d\n",
             d->kind, d->name, d->baud, d->parity, d->dataBits, d->stopBits, d->host, d->port, d->coils,
             d->discreteInputs, d->holdingRegisters, d->inputRegisters);
    return line + Slots(sd->points, sd->pointCount);
  }
  const ModbusMasterDevice* md = (const ModbusMasterDevice*)device->handle;
  const ModbusMaster* m = md->master;
  snprintf(line, sizeof line, "master unit=%d bus=%s baud=%d parity=%d data=%d stop=%d host=%s port=%d\n", md->unitId,
           m->name, m->baud, m->parity, m->dataBits, m->stopBits, m->host, m->port);
  return line + Slots(md->points, md->pointCount);
}

}  // namespace fuzz
