#include "Modbus/ModbusService.h"

#include <cstdio>
#include <cstring>

#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusMasterDevice.h"
#include "Modbus/ModbusSlaveDevice.h"
#include "NLog/NLog.h"
#include "Services/Services.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"

#define TAG "ModbusService"

ModbusService* g_ModbusService = NULL;

// By the device JSON's "model", or (a device made without one) by its model.
static int IsModbus(VirtualDevice* device) {
  const char* model = json_string_value(json_object_get(device->json, "model"));
  if (model != NULL) return strcmp(model, MBS_MODEL_ID) == 0;
  return device->model != NULL && device->model->id != NULL && strcmp(device->model->id, MBS_MODEL_ID) == 0;
}

static const char* DeviceType(VirtualDevice* device) {
  return json_string_value(json_object_get(json_object_get(device->json, "data"), "type"));
}

json_t* ModbusService_Configure(void* context, json_t* app) {
  ModbusService* s = static_cast<ModbusService*>(context);
  const char* path = json_string_value(json_object_get(app, "daemon_path"));
  if (path == NULL) path = MODBUSSERVICE_DEFAULT_DAEMON;
  size_t n = strnlen(path, MODBUSDAEMON_PATH_MAX);
  memcpy(s->daemonPath, path, n);
  s->daemonPath[n] = '\0';
  json_t* out = json_pack("{s:s}", "daemon_path", s->daemonPath);
  json_decref(app);
  return out;
}

int ModbusService_Start(void* context) {
  ModbusService* s = static_cast<ModbusService*>(context);
  int rc = ModbusMasterRegistry_InitializeGlobal(s->daemonPath);
  if (rc != 0 && rc != 1) {
    NLOG(NLOG_ERR, TAG, "ModbusService: ModbusMasterRegistry_InitializeGlobal failed: %d", rc);
    return -1;
  }
  NLOG(NLOG_INF, TAG, "ModbusService: started, daemon %s", s->daemonPath);
  // A model left from an earlier run is taken over: its devices are listed
  // already and get their records here, their points reused.
  VirtualDeviceModel* earlier = VirtualManager_GetModel(MBS_MODEL_ID);
  if (MBS_Register() != 0) return 0;
  if (earlier == NULL || g_VirtualManager == NULL) return 0;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = static_cast<VirtualDevice*>(n->item);
    if (device->handle != NULL || !IsModbus(device)) continue;
    int created = MBS_Create(earlier, earlier->context, json_object_get(device->json, "data"), device);
    if (created != 0) NLOG(NLOG_ERR, TAG, "ModbusService: device %s not taken up again: %d", device->id.text, created);
  }
  return 0;
}

int ModbusService_Work(void* context, uint64_t now) {
  (void)context;
  (void)now;
  if (g_VirtualManager == NULL) return 0;
  int result = 1;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = static_cast<VirtualDevice*>(n->item);
    if (device->handle == NULL || !IsModbus(device)) continue;
    const char* type = DeviceType(device);
    if (type == NULL) continue;
    int r = 1;
    if (strcmp(type, "master") == 0)
      r = ModbusMasterDevice_Work(static_cast<ModbusMasterDevice*>(device->handle));
    else if (strcmp(type, "slave") == 0)
      r = ModbusSlaveDevice_Work(static_cast<ModbusSlaveDevice*>(device->handle));
    if (r != 1) result = 0;
  }
  return result;
}

int ModbusService_Stop(void* context) {
  (void)context;
  if (g_VirtualManager != NULL) {
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
      VirtualDevice* device = static_cast<VirtualDevice*>(n->item);
      if (device->handle == NULL || !IsModbus(device)) continue;
      const char* type = DeviceType(device);
      if (type == NULL) continue;
      if (strcmp(type, "slave") == 0)
        ModbusSlaveDevice_Destroy(NULL, device->id.text);
      else
        ModbusMasterDevice_Destroy(NULL, device->id.text);
      device->handle = NULL;
    }
  }
  ModbusMasterRegistry_DisposeGlobal();
  return 0;
}

int ModbusService_Initialize(void) {
  if (g_ModbusService != NULL) return 1;
  ModbusService* s = static_cast<ModbusService*>(WAllocator_Calloc(sizeof *s));
  if (s == NULL) return -1;
  snprintf(s->daemonPath, sizeof s->daemonPath, "%s", MODBUSSERVICE_DEFAULT_DAEMON);
  Service* service = NULL;
  int rc = Services_Register(MODBUSSERVICE_UUID, MODBUSSERVICE_NAME, MODBUSSERVICE_ICON, 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "ModbusService: Services_Register failed: %d", rc);
    WAllocator_Free(s);
    return -2;
  }
  service->context = s;
  service->Configure = ModbusService_Configure;
  service->Start = ModbusService_Start;
  service->Work = ModbusService_Work;
  service->Stop = ModbusService_Stop;
  s->service = service;
  g_ModbusService = s;
  return 0;
}

void ModbusService_Dispose(void) {
  ModbusService* s = g_ModbusService;
  if (s == NULL) return;
  g_ModbusService = NULL;
  // The registry may have freed the record already (it goes with the core);
  // then its Stop ran too.
  Service* listed = NULL;
  if (Services_Get(MODBUSSERVICE_UUID, &listed) == 0 && listed == s->service) {
    Service_Stop(s->service);
    Services_Unregister(s->service);
  } else {
    ModbusService_Stop(s);
  }
  WAllocator_Free(s);
}
