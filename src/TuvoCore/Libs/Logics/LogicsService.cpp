#include "Logics/LogicsService.h"

#include <cstring>

#include "NLog/NLog.h"
#include "Services/Services.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"

#define TAG "Logics"

LogicsService* g_LogicsService = NULL;

int LogicsService_Initialize(void) {
  if (g_LogicsService != NULL) return 1;
  LogicsService* s = (LogicsService*)WAllocator_Calloc(sizeof(LogicsService));
  if (s == NULL) return -1;
  g_LogicsService = s;
  Service* service = NULL;
  int rc = Services_Register(LOGICSSERVICE_UUID, LOGICSSERVICE_NAME, LOGICSSERVICE_ICON, 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", LOGICSSERVICE_NAME,
         rc != 0 ? rc : -1);
    return -2;
  }
  s->service = service;
  service->context = s;
  service->Start = LogicsService_Start;
  service->Stop = LogicsService_Stop;
  rc = Logics_Initialize(&s->module);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to initialize Logics! Errorcode: %i", rc);
    return -3;
  }
  return 0;
}

void LogicsService_Dispose(void) {
  LogicsService* s = g_LogicsService;
  if (s == NULL) return;
  LogicsService_Stop(s);
  // The registry may have freed the record already (it goes with the core).
  Service* listed = NULL;
  if (s->service != NULL && Services_Get(LOGICSSERVICE_UUID, &listed) == 0 && listed == s->service) {
    s->service->Stop = NULL;
    s->service->Start = NULL;
    Services_Unregister(s->service);
  }
  g_LogicsService = NULL;
  WAllocator_Free(s);
}

int LogicsService_Start(void* context) {
  (void)context;
  return g_LogicsService != NULL ? 0 : -1;
}

int LogicsService_Stop(void* context) {
  (void)context;
  LogicsService* s = g_LogicsService;
  if (s == NULL) return -1;
  Logics* module = s->module;
  s->module = NULL;
  Logics_Dispose(module);
  return 0;
}

int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document) {
  if (id == NULL || name == NULL || document == NULL) return -1;
  json_t* json = json_object();
  if (json == NULL) return -2;
  if (json_object_set_new(json, "id", json_string(id)) != 0 || json_object_set_new(json, "name", json_string(name)) != 0 ||
      json_object_set(json, "data", document) != 0) {
    json_decref(json);
    return -3;
  }
  VirtualDevice* device = NULL;
  int rc = VirtualManager_CreateDevice(LOGICS_MODEL_ID, json, &device);
  json_decref(json);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_CreateDevice(%s/%s): %i", LOGICS_MODEL_ID, id, rc);
    return -4;
  }
  return 0;
}

// The device of a registered id: by uuid, or for an id that is not one (its
// device has a generated uuid) by the "id" of the application documents.
static VirtualDevice* findDevice(const char* id) {
  VirtualDevice* device = NULL;
  uuid parsed;
  if (uuid_Parse(&parsed, id) == 0) {
    VirtualManager_GetDeviceByID(parsed.text, &device);
    // Only a device of this model: another owner's device is never ours to end.
    if (device != NULL && (device->model == NULL || strcmp(device->model->id, LOGICS_MODEL_ID) != 0)) return NULL;
    return device;
  }
  Logics* module = g_LogicsService != NULL ? g_LogicsService->module : NULL;
  if (module == NULL) return NULL;
  for (LinkedListNode* n = module->applications.first; n != NULL; n = n->next) {
    Logic* logic = (Logic*)n->item;
    const char* own = json_string_value(json_object_get(logic->document, "id"));
    if (logic->device != NULL && own != NULL && strcmp(own, id) == 0) return logic->device;
  }
  return NULL;
}

int LogicsService_UnregisterLogic(const char* id) {
  if (id == NULL) return -1;
  VirtualDevice* device = findDevice(id);
  if (device == NULL) return -2;
  // The application (and with it its points) goes while the device still exists.
  VirtualDeviceModel* model = device->model;
  if (model != NULL && model->destroy != NULL) model->destroy(model->context, device->id.text);
  int rc = VirtualManager_DestroyDevice(&device, 0);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_DestroyDevice(%s): %i", id, rc);
    return -3;
  }
  return 0;
}

json_t* LogicsService_FindLogic(const char* id) {
  if (id == NULL) return NULL;
  VirtualDevice* device = findDevice(id);
  return device != NULL ? device->json : NULL;
}

size_t LogicsService_Count(void) {
  Logics* module = g_LogicsService != NULL ? g_LogicsService->module : NULL;
  return module != NULL ? (size_t)module->applications.count : 0;
}
