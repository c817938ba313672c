#include "Modbus/ModbusMasterDevice.h"

#include <cstring>

#include "JSON/JSON.h"
#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusSlaveDevice.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Modbus"

static VirtualDeviceModel* s_Model = NULL;

// --- the model -------------------------------------------------------------------

int MBS_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device) {
  const char* type = json_string_value(json_object_get(data, "type"));
  if (type == NULL) {
    NLOG(NLOG_ERR, TAG, "MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')");
    return -1;
  }
  if (strcmp(type, "master") == 0) return ModbusMasterDevice_Create(model, ctx, data, device);
  if (strcmp(type, "slave") == 0) return ModbusSlaveDevice_Create(model, ctx, data, device);
  NLOG(NLOG_ERR, TAG, "MBS_Create: unknown type '%s' (expected 'master' or 'slave')", type);
  return -2;
}

static const char* DeviceType(VirtualDevice* device) {
  return json_string_value(json_object_get(json_object_get(device->json, "data"), "type"));
}

int MBS_Destroy(void* ctx, const char* deviceId) {
  VirtualDevice* device = NULL;
  if (deviceId == NULL || VirtualManager_GetDeviceByID(deviceId, &device) != 0) return -1;
  const char* type = DeviceType(device);
  if (type != NULL && strcmp(type, "slave") == 0) return ModbusSlaveDevice_Destroy(ctx, deviceId);
  return ModbusMasterDevice_Destroy(ctx, deviceId);
}

VirtualDeviceModel* MBS_Model(void) {
  // The manager may have been disposed and made again since the registration.
  if (s_Model != NULL && VirtualManager_GetModel(MBS_MODEL_ID) != s_Model) s_Model = NULL;
  return s_Model;
}

int MBS_Register(void) {
  VirtualDeviceModel* model = VirtualManager_GetModel(MBS_MODEL_ID);
  if (model == NULL) model = VirtualManager_RegisterModel(NULL, "device", MBS_MODEL_ID, MBS_MODEL_DESCRIPTION);
  if (model == NULL) {
    NLOG(NLOG_ERR, TAG, "MBS_Register: VirtualManager_RegisterModel failed");
    return -1;
  }
  model->create = MBS_Create;
  model->destroy = MBS_Destroy;
  s_Model = model;
  return 0;
}

// --- points ----------------------------------------------------------------------

static int InSlots(const ModbusPoint* slots, int count, const VirtualPoint* p) {
  for (int i = 0; i < count; i++)
    if (slots[i].point == p) return 1;
  return 0;
}

int ModbusDevice_MapPoints(VirtualDevice* device, const json_t* data, ModbusPoint* slots, int master) {
  int count = 0;
  size_t i;
  const json_t* def;
  json_array_foreach(json_object_get(data, "points"), i, def) {
    if (count >= MODBUS_POINTS_MAX) break;
    const char* name = json_string_value(json_object_get(def, "name"));
    if (name == NULL) continue;
    VirtualPoint* point = NULL;
    if (VirtualDevice_GetPoint(device, name, &point) == 0) {
      if (InSlots(slots, count, point)) continue;  // a name given twice
      // A point made by earlier data stays (and keeps its connections) while
      // it still is what the new data describes.
      // A number beyond int is no direction or type the point can have: remade.
      int status = 0;
      int64_t direction = JSON_getIntRange(def, "direction", INT32_MIN, INT32_MAX, 0, &status);
      int fits = status != -3;
      int64_t type = JSON_getIntRange(def, "type", INT32_MIN, INT32_MAX, 0, &status);
      fits = fits && status != -3;
      if (!fits || point->direction != (direction == 1 ? 1u : 0u) || point->value.type != type) {
        VirtualDevice_DestroyPoint(device, &point);
        point = NULL;
      }
    }
    if (point == NULL) {
      int rc = VirtualDevice_CreatePoint(device, json_deep_copy(def), &point);
      if (rc != 0 || point == NULL) {
        if (master)
          NLOG(NLOG_ERR, TAG, "ModbusMasterDevice: CreatePoint(%s) failed: %d", name, rc);
        else
          NLOG(NLOG_ERR, TAG, "ModbusSlaveDevice: CreatePoint(%s) failed: %d", name, rc);
        continue;
      }
    }
    ModbusPoint* mp = &slots[count];
    memset(mp, 0, sizeof *mp);
    mp->point = point;
    // Only a definition past the first 64 named ones (taken when earlier ones
    // were refused) can get here unchecked: it is skipped (logged) and its
    // point goes below.
    if (ModbusPoint_FromJson(mp, def, master, name) != 0) continue;
    count++;
  }
  // Points the data no longer names go, so a commit never doubles a point.
  LinkedListNode* n = device->points.first;
  while (n != NULL) {
    LinkedListNode* next = n->next;
    VirtualPoint* point = static_cast<VirtualPoint*>(n->item);
    if (!InSlots(slots, count, point)) VirtualDevice_DestroyPoint(device, &point);
    n = next;
  }
  return count;
}

int ModbusDevice_CheckPoints(const json_t* data, int master) {
  size_t i;
  const json_t* def;
  int count = 0;
  json_array_foreach(json_object_get(data, "points"), i, def) {
    if (count >= MODBUS_POINTS_MAX) break;
    const char* name = json_string_value(json_object_get(def, "name"));
    if (name == NULL) continue;
    if (ModbusPoint_CheckJson(def, master, name) != 0) return -1;
    count++;
  }
  return 0;
}

// --- master devices ----------------------------------------------------------------

static int Contiguous(const ModbusPoint* mp) {
  for (int k = 1; k < mp->registerCount; k++) {
    if (mp->registers[k].function != mp->registers[0].function) return 0;
    if (mp->registers[k].address != (uint16_t)(mp->registers[0].address + k)) return 0;
  }
  return 1;
}

static void Put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static void Subscription(uint8_t out[10], uint8_t unit, uint8_t function, uint16_t address, uint16_t count,
                         uint32_t interval) {
  out[0] = unit;
  out[1] = function;
  Put16(out + 2, address);
  Put16(out + 4, count);
  out[6] = (uint8_t)(interval >> 24);
  out[7] = (uint8_t)(interval >> 16);
  out[8] = (uint8_t)(interval >> 8);
  out[9] = (uint8_t)interval;
}

// Subscribe (1) or unsubscribe (0) every produced point: one frame for a
// contiguous single-function set of registers, else one per register.
static void Subscriptions(ModbusMasterDevice* md, int subscribe) {
  for (int i = 0; i < md->pointCount; i++) {
    const ModbusPoint* mp = &md->points[i];
    if (mp->point == NULL || mp->point->direction != 1) continue;
    uint32_t interval = subscribe ? mp->pollInterval : 0;
    uint8_t payload[10];
    int whole = Contiguous(mp);
    if (!whole && subscribe)
      NLOG(NLOG_WRN, TAG, "Point '%s' has non-contiguous or mixed-fc registers — falling back to per-register subscribe",
           mp->point->name);
    for (int k = 0; k < (whole ? 1 : mp->registerCount); k++) {
      Subscription(payload, md->unitId, mp->registers[k].function, mp->registers[k].address,
                   whole ? (uint16_t)mp->registerCount : 1, interval);
      if (subscribe)
        ModbusMaster_Subscribe(md->master, payload);
      else
        ModbusMaster_Unsubscribe(md->master, payload);
    }
  }
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* md) {
  if (md != NULL && ModbusMaster_IsReady(md->master)) Subscriptions(md, 1);
}

void ModbusMasterDevice_OnValue(ModbusMasterDevice* md, const uint8_t* payload, int length) {
  if (md == NULL || payload == NULL || length < 6) return;
  uint8_t function = payload[1];
  uint16_t start = (uint16_t)((payload[2] << 8) | payload[3]);
  int count = (payload[4] << 8) | payload[5];
  // A count that promises more than the payload holds is cut to it.
  if (count > (length - 6) / 2) count = (length - 6) / 2;
  uint64_t touched = 0;
  for (int i = 0; i < count; i++) {
    uint16_t address = (uint16_t)(start + i);
    int at = ModbusIndex_Find(md->index, md->indexCount, function, address);
    if (at < 0) continue;
    ModbusPoint* mp = &md->points[md->index[at].slot];
    if (mp->point == NULL) continue;
    ModbusRegister* r = &mp->registers[md->index[at].reg];
    r->value = (uint16_t)((payload[6 + 2 * i] << 8) | payload[7 + 2 * i]);
    r->received = 1;
    r->errorLogged = 0;
    touched |= 1ull << md->index[at].slot;
  }
  // Combined once per frame, so a point whose registers came together never
  // shows a value made of one new and one old half.
  for (int s = 0; touched != 0 && s < md->pointCount; s++) {
    if ((touched & (1ull << s)) == 0) continue;
    ModbusPoint* mp = &md->points[s];
    if (!ModbusPoint_Complete(mp)) continue;
    ComValue value;
    ModbusPoint_CombineToComValue(mp, &value);
    int rc = VirtualPoint_SetValue(mp->point, &value);
    if (rc < 0) NLOG(NLOG_ERR, TAG, "SetValue failed for '%s': %d", mp->point->name, rc);
  }
  md->online = 1;
  md->errorLogged = 0;
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* md, const uint8_t* payload, int length) {
  if (md == NULL || payload == NULL || length < 8) return;
  int address = (payload[2] << 8) | payload[3];
  int32_t code = (int32_t)(((uint32_t)payload[4] << 24) | ((uint32_t)payload[5] << 16) | ((uint32_t)payload[6] << 8) |
                           payload[7]);
  // A register the unit refuses is its own episode, which the values of other
  // registers do not end; a unit that is away (a time-out) is one for the unit.
  int32_t* logged = &md->errorLogged;
  int at = code == MODBUS_ERROR_TIMEOUT ? -1 : ModbusIndex_Find(md->index, md->indexCount, payload[1], (uint16_t)address);
  if (at >= 0) logged = &md->points[md->index[at].slot].registers[md->index[at].reg].errorLogged;
  if (code != *logged || code == 0)
    NLOG(NLOG_ERR, TAG, "Error slave_id=%d fc=%d addr=%d code=%d", payload[0], payload[1], address, code);
  *logged = code;
  if (code == MODBUS_ERROR_TIMEOUT) md->online = 0;
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* md, const uint8_t* payload, int length) {
  if (md == NULL || payload == NULL || length < 2) return;
  md->online = payload[1] == 1 ? 1 : 0;
}

int ModbusMasterDevice_Work(ModbusMasterDevice* md) {
  if (md == NULL || !ModbusMaster_IsReady(md->master)) return 1;
  int result = 1;
  for (int i = 0; i < md->pointCount; i++) {
    ModbusPoint* mp = &md->points[i];
    if (mp->point == NULL || mp->point->direction != 0) continue;
    ComValue value;
    // The device keeps its own pending flag: the point's transmit flag is
    // cleared by the point's own transmission and belongs to its connections.
    if (VirtualPoint_GetValue(mp->point, &value) == 0) mp->writePending = 1;
    if (!mp->writePending) continue;
    uint16_t regs[4];
    ModbusPoint_DecomposeFromComValue(mp, &mp->point->value, regs);
    int failed = 0;
    for (int k = 0; k < mp->registerCount; k++) {
      uint8_t function = mp->registers[k].function;
      if (function == 1) function = 5;
      else if (function == 3) function = 6;
      uint8_t payload[8] = {md->unitId, function, 0, 0, 0, 1, 0, 0};
      Put16(payload + 2, mp->registers[k].address);
      Put16(payload + 6, regs[k]);
      int rc = ModbusMaster_Write(md->master, payload);
      if (rc != 0) {
        NLOG(NLOG_ERR, TAG, "Write failed slave_id=%d addr=%d: %d", md->unitId, mp->registers[k].address, rc);
        failed = 1;
      }
    }
    if (failed)
      result = 0;
    else
      mp->writePending = 0;
  }
  return result;
}

int ModbusSerial_FromJson(ModbusSerial* out, const json_t* data, const char* who) {
  int64_t port, baud, dataBits, stopBits;
  if (ModbusJson_Int(data, "tcp_port", 0, UINT16_MAX, 502, &port, who) != 0 ||
      ModbusJson_Int(data, "baud", 0, INT32_MAX, 9600, &baud, who) != 0 ||
      ModbusJson_Int(data, "data_bits", 0, 999, 8, &dataBits, who) != 0 ||
      ModbusJson_Int(data, "stop_bits", 0, 999, 1, &stopBits, who) != 0)
    return -1;
  const char* parity = json_string_value(json_object_get(data, "parity"));
  out->tcpPort = (int)port;
  out->baud = (int)baud;
  out->parity = parity != NULL && parity[0] != '\0' ? parity[0] : 'N';
  out->dataBits = (int)dataBits;
  out->stopBits = (int)stopBits;
  return 0;
}

static int Initialize(ModbusMasterDevice* md, json_t* data, VirtualDevice* device) {
  const char* host = json_string_value(json_object_get(data, "tcp_host"));
  const char* port = json_string_value(json_object_get(data, "port"));
  if (host == NULL && port == NULL) return -2;
  md->device = device;
  // Every number is checked before a master, a point or a subscription is made.
  ModbusSerial serial;
  int64_t unit;
  if (ModbusJson_Int(data, "slave_id", 0, UINT8_MAX, 1, &unit, "ModbusMasterDevice") != 0 ||
      ModbusSerial_FromJson(&serial, data, "ModbusMasterDevice") != 0 || ModbusDevice_CheckPoints(data, 1) != 0)
    return -2;
  md->unitId = (uint8_t)unit;
  if (host != NULL)
    md->master = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, host, serial.tcpPort);
  else
    md->master = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, port, serial.baud, serial.parity,
                                                  serial.dataBits, serial.stopBits);
  if (md->master == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to get/create master for %s", host != NULL ? host : port);
    return -3;
  }
  md->pointCount = ModbusDevice_MapPoints(device, data, md->points, 1);
  md->indexCount = ModbusIndex_Build(md->points, md->pointCount, md->index);
  int rc = ModbusMaster_AddSlave(md->master, md);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusMasterDevice: ModbusMaster_AddSlave failed: %d", rc);
    md->master = NULL;
    return -4;
  }
  ModbusMasterDevice_Subscribe(md);
  return 0;
}

int ModbusMasterDevice_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)ctx;
  if (device == NULL) return -2;
  ModbusMasterDevice* md = static_cast<ModbusMasterDevice*>(WAllocator_Calloc(sizeof *md));
  if (md == NULL) return -1;
  int rc = Initialize(md, data, device);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusMasterDevice_Create: _Initialize failed: %d", rc);
    WAllocator_Free(md);
    return -2;
  }
  device->handle = md;
  NLOG(NLOG_INF, TAG, "ModbusMasterDevice(%s): unit %d on %s, %d point(s)", device->id.text, md->unitId,
       md->master->name, md->pointCount);
  return 0;
}

int ModbusMasterDevice_Destroy(void* ctx, const char* deviceId) {
  (void)ctx;
  VirtualDevice* device = NULL;
  if (deviceId == NULL || VirtualManager_GetDeviceByID(deviceId, &device) != 0) return -1;
  ModbusMasterDevice* md = static_cast<ModbusMasterDevice*>(device->handle);
  if (md == NULL) return 0;
  if (md->master != NULL) {
    if (ModbusMaster_IsReady(md->master)) Subscriptions(md, 0);
    ModbusMaster_RemoveSlave(md->master, md);
  }
  device->handle = NULL;
  WAllocator_Free(md);
  return 0;
}
