#include "Modbus/ModbusSlaveDevice.h"

#include <cstdio>
#include <cstring>

#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusMasterDevice.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Modbus"

// One set-register frame per register of the point. The count refused.
static int SendPoint(ModbusSlaveDevice* sd, const ModbusPoint* mp, const ComValue* value, int logFailures) {
  uint16_t regs[4];
  ModbusPoint_DecomposeFromComValue(mp, value, regs);
  int refused = 0;
  for (int k = 0; k < mp->registerCount; k++) {
    uint16_t address = mp->registers[k].address;
    uint8_t payload[7] = {mp->registers[k].function, (uint8_t)(address >> 8), (uint8_t)address, 0, 1,
                          (uint8_t)(regs[k] >> 8), (uint8_t)regs[k]};
    int rc = ModbusDaemon_SendSetRegister(&sd->daemon, payload);
    if (rc != 0) {
      refused++;
      if (logFailures)
        NLOG(NLOG_ERR, TAG, "ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d", mp->point->name,
             address, rc);
    }
  }
  return refused;
}

void ModbusSlaveDevice_OnReady(int connected, void* ctx) {
  ModbusSlaveDevice* sd = static_cast<ModbusSlaveDevice*>(ctx);
  if (!connected) {
    sd->masterConnected = 0;
    return;
  }
  // A fresh daemon has empty tables: every input point's value goes in again.
  for (int i = 0; i < sd->pointCount; i++) {
    const ModbusPoint* mp = &sd->points[i];
    if (mp->point == NULL || mp->point->direction != 0) continue;
    ComValue value;
    VirtualPoint_GetValue(mp->point, &value);
    SendPoint(sd, mp, &value, 0);
  }
}

static void RegistersWritten(ModbusSlaveDevice* sd, const uint8_t* payload, int length) {
  if (length < 5) return;
  uint8_t table = payload[0];
  uint16_t start = (uint16_t)((payload[1] << 8) | payload[2]);
  int count = (payload[3] << 8) | payload[4];
  if (count > (length - 5) / 2) count = (length - 5) / 2;
  uint64_t touched = 0;
  for (int i = 0; i < count; i++) {
    uint16_t address = (uint16_t)(start + i);
    int at = ModbusIndex_Find(sd->index, sd->indexCount, table, address);
    if (at < 0) continue;
    // The first entry alone counts, whatever its point.
    ModbusPoint* mp = &sd->points[sd->index[at].slot];
    if (mp->point == NULL || mp->point->direction != 1) continue;
    ModbusRegister* r = &mp->registers[sd->index[at].reg];
    r->value = (uint16_t)((payload[5 + 2 * i] << 8) | payload[6 + 2 * i]);
    r->received = 1;
    touched |= 1ull << sd->index[at].slot;
  }
  for (int s = 0; touched != 0 && s < sd->pointCount; s++) {
    ModbusPoint* mp = &sd->points[s];
    if ((touched & (1ull << s)) == 0 || !ModbusPoint_Complete(mp)) continue;
    ComValue value;
    ModbusPoint_CombineToComValue(mp, &value);
    // Received and then taken as current: a value that only sat in the
    // written slot of a produced point would reach no reader, connection or file.
    int rc = VirtualPoint_ReceivedValue(mp->point, &value);
    if (rc < 0) {
      NLOG(NLOG_ERR, TAG, "ReceivedValue failed for '%s': %d", mp->point->name, rc);
      continue;
    }
    VirtualPoint_GetValue(mp->point, NULL);
  }
}

void ModbusSlaveDevice_OnMessage(const uint8_t* frame, const uint8_t* payload, void* ctx) {
  ModbusSlaveDevice* sd = static_cast<ModbusSlaveDevice*>(ctx);
  int type = frame[0];
  int length = (frame[1] << 8) | frame[2];
  printf("ModbusSlaveDevice: Received message type %d\n", type);
  if (type == MODBUS_MSG_STATUS) {
    if (length >= 2 && payload[0] == 0) sd->masterConnected = payload[1] == 1 ? 1 : 0;
  } else if (type == MODBUS_MSG_REGISTERS_WRITTEN) {
    RegistersWritten(sd, payload, length);
  } else {
    NLOG(NLOG_WRN, TAG, "(%s): Unexpected message type %d", sd->daemon.name, type);
  }
}

int ModbusSlaveDevice_Work(ModbusSlaveDevice* sd) {
  if (sd == NULL || !ModbusDaemon_IsReady(&sd->daemon)) return 1;
  int result = 1;
  for (int i = 0; i < sd->pointCount; i++) {
    const ModbusPoint* mp = &sd->points[i];
    if (mp->point == NULL || mp->point->direction != 0) continue;
    ComValue value;
    if (VirtualPoint_GetValue(mp->point, &value) != 0) continue;
    if (SendPoint(sd, mp, &value, 1) > 0) result = 0;
  }
  return result;
}

static int Initialize(ModbusSlaveDevice* sd, json_t* data, VirtualDevice* device) {
  const char* bind = json_string_value(json_object_get(data, "tcp_bind"));
  const char* port = json_string_value(json_object_get(data, "port"));
  if (bind == NULL && port == NULL) return -1;
  if (g_ModbusMasterRegistry == NULL) return -2;
  sd->device = device;
  // Every number is checked before the daemon link or a point is made.
  const char* who = "ModbusSlaveDevice";
  ModbusSerial serial;
  int64_t coils, inputs, holding, inputRegs;
  // A table of 65536 entries covers every 16-bit address.
  if (ModbusJson_Int(data, "nb_bits", 0, 65536, 0, &coils, who) != 0 ||
      ModbusJson_Int(data, "nb_input_bits", 0, 65536, 0, &inputs, who) != 0 ||
      ModbusJson_Int(data, "nb_registers", 0, 65536, 100, &holding, who) != 0 ||
      ModbusJson_Int(data, "nb_input_registers", 0, 65536, 0, &inputRegs, who) != 0 ||
      ModbusSerial_FromJson(&serial, data, who) != 0 || ModbusDevice_CheckPoints(data, 0) != 0)
    return -1;
  const char* path = g_ModbusMasterRegistry->daemonPath;
  int rc;
  if (bind != NULL) {
    rc = ModbusDaemon_InitializeSlaveTCP(&sd->daemon, bind, serial.tcpPort, (int)coils, (int)inputs, (int)holding,
                                         (int)inputRegs, path, ModbusSlaveDevice_OnMessage, ModbusSlaveDevice_OnReady,
                                         sd);
  } else {
    rc = ModbusDaemon_InitializeSlaveRTU(&sd->daemon, port, serial.baud, serial.parity, serial.dataBits,
                                         serial.stopBits, (int)coils, (int)inputs, (int)holding, (int)inputRegs, path,
                                         ModbusSlaveDevice_OnMessage, ModbusSlaveDevice_OnReady, sd);
  }
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusSlaveDevice: Failed to initialize daemon: %d", rc);
    return -3;
  }
  sd->pointCount = ModbusDevice_MapPoints(device, data, sd->points, 0);
  sd->indexCount = ModbusIndex_Build(sd->points, sd->pointCount, sd->index);
  return 0;
}

int ModbusSlaveDevice_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)ctx;
  if (device == NULL) return -2;
  ModbusSlaveDevice* sd = static_cast<ModbusSlaveDevice*>(WAllocator_Calloc(sizeof *sd));
  if (sd == NULL) return -1;
  int rc = Initialize(sd, data, device);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusSlaveDevice_Create: _Initialize failed: %d", rc);
    WAllocator_Free(sd);
    return -2;
  }
  device->handle = sd;
  NLOG(NLOG_INF, TAG, "ModbusSlaveDevice(%s): %s, %d point(s)", device->id.text, sd->daemon.name, sd->pointCount);
  return 0;
}

int ModbusSlaveDevice_Destroy(void* ctx, const char* deviceId) {
  (void)ctx;
  VirtualDevice* device = NULL;
  if (deviceId == NULL || VirtualManager_GetDeviceByID(deviceId, &device) != 0) return -1;
  ModbusSlaveDevice* sd = static_cast<ModbusSlaveDevice*>(device->handle);
  if (sd == NULL) return 0;
  ModbusDaemon_Dispose(&sd->daemon);
  device->handle = NULL;
  memset(sd, 0, sizeof *sd);
  WAllocator_Free(sd);
  return 0;
}
