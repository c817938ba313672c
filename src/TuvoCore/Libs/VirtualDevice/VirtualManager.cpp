#include "VirtualDevice/VirtualManager.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/ProcessStore.h"
#include "VirtualDevice/RemotePoints.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"
#include "strlib/strlib.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

#define TAG "VirtualManager"

VirtualManager* g_VirtualManager = NULL;

// --- models -----------------------------------------------------------------------------------

static void freeModel(VirtualDeviceModel* model) {
  WAllocator_Free(model->type);
  WAllocator_Free(model->id);
  WAllocator_Free(model->description);
  WAllocator_Free(model);
}

VirtualDeviceModel* VirtualManager_RegisterModel(void* context, const char* type, const char* id,
                                                 const char* description) {
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL || type == NULL || id == NULL) return NULL;
  VirtualDeviceModel* model = (VirtualDeviceModel*)WAllocator_Calloc(sizeof(VirtualDeviceModel));
  if (model == NULL) return NULL;
  model->context = context;
  model->type = strdup_(type);
  model->id = strdup_(id);
  model->description = strdup_(description != NULL ? description : "");
  if (model->type == NULL || model->id == NULL || model->description == NULL ||
      LinkedList_AddLast(&manager->models, model) != 0) {
    freeModel(model);
    return NULL;
  }
  // Owners fill the operations and the no-files flag before this fires.
  if (Scheduler_New(model, VirtualManager_LoadDevicesSchduler, VIRTUALMANAGER_LOAD_DELAY_MS, 0) == NULL)
    NLOG(NLOG_ERR, TAG, "VirtualManager_RegisterModel(%s): no load timer, its device files stay unloaded", id);
  return model;
}

void VirtualManager_UnregisterModel(VirtualDeviceModel* model) {
  if (model == NULL) return;
  while (Scheduler_Remove(model) == 0) {
  }
  if (g_VirtualManager != NULL) {
    LinkedList_Remove(&g_VirtualManager->models, model);
    // Its devices stay, but must not reach the freed record: without a model
    // they keep running and are no longer saved.
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
      VirtualDevice* device = (VirtualDevice*)n->item;
      if (device->model == model) device->model = NULL;
    }
  }
  freeModel(model);
}

VirtualDeviceModel* VirtualManager_GetModel(const char* id) {
  if (g_VirtualManager == NULL || id == NULL) return NULL;
  for (LinkedListNode* n = g_VirtualManager->models.first; n != NULL; n = n->next) {
    VirtualDeviceModel* model = (VirtualDeviceModel*)n->item;
    if (strcmp(model->id, id) == 0) return model;
  }
  return NULL;
}

// --- life -------------------------------------------------------------------------------------

// Takes the handlers away first: whatever still reaches a session that is
// being removed finds nothing to call.
static void endSessions(VirtualManager* manager) {
  if (manager->coreSession != NULL) {
    manager->coreSession->context = NULL;
    manager->coreSession->jsonReceived = NULL;
    manager->coreSession->messageReceived = NULL;
    TuvoCore_UnSpawnSession(manager->coreSession);
    manager->coreSession = NULL;
  }
  if (manager->peerSession != NULL) {
    vOviSession* peer = manager->peerSession;
    manager->peerSession = NULL;
    peer->context = NULL;
    peer->jsonReceived = NULL;
    peer->messageReceived = NULL;
    vOviDevice_DestroySession(peer->device, peer);
  }
}

// The cloud network's device disposed the peer session under the manager.
static int32_t peerSessionGone(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* session) {
  (void)hooks;
  VirtualManager* manager = (VirtualManager*)entry->context;
  if (event != vOviSession_Event_Disposed || manager == NULL || manager->peerSession != session) return 0;
  manager->peerSession = NULL;
  RemotePoints_Dispose();
  return 0;
}

int VirtualManager_Initialize(void) {
  if (g_VirtualManager != NULL) return 1;
  VirtualManager* manager = (VirtualManager*)WAllocator_Calloc(sizeof(VirtualManager));
  if (manager == NULL) return -1;
  LinkedList_Initialize(&manager->models);
  LinkedList_Initialize(&manager->devices);

  ComValue function, channel;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  ComValue_Parse(VIRTUALMANAGER_CHANNEL, &function);
  ComValue_Parse(VIRTUALMANAGER_PEER_CHANNEL, &channel);
  vOviDevice* cloud = g_CloudNetwork != NULL ? g_CloudNetwork->device : NULL;
  int rc = cloud != NULL ? vOviDevice_CreateSession(cloud, VIRTUALMANAGER_PEER_UTILIZER, &function, &channel, NULL,
                                                    &manager->peerSession)
                         : -1;
  if (rc == 0 && EventHooks_HookEvent(&manager->peerSession->hooks, vOviSession_Event_Disposed, manager,
                                      peerSessionGone) == NULL)
    rc = -1;
  if (rc == 0 && RemotePoints_Initialize(manager->peerSession) != 0) rc = -1;
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_Initialize: the session to peer controllers failed: %i", rc);
    endSessions(manager);
    WAllocator_Free(manager);
    return -1;
  }

  rc = TuvoCore_SpawnSession(&function, VIRTUALMANAGER_UTILIZER, &manager->coreSession);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_Initialize: TuvoCore_SpawnSession failed: %i", rc);
    RemotePoints_Dispose();
    endSessions(manager);
    WAllocator_Free(manager);
    return -2;
  }
  manager->coreSession->context = manager;
  manager->coreSession->jsonReceived = VirtualManager_JSON_Received;
  manager->coreSession->messageReceived = NULL;

  int result = 0;
  manager->folder = strdup_(VIRTUALDEVICE_FOLDER);
  if (manager->folder == NULL) {
    result = -3;
  } else if (Folder_CreateNoLink(manager->folder) < 0) {
    NLOG(NLOG_ERR, TAG, "Failed to create folder: %s", manager->folder);
    result = -4;
  }
  if (result != 0) {
    RemotePoints_Dispose();
    endSessions(manager);
    WAllocator_Free(manager->folder);
    WAllocator_Free(manager);
    return result;
  }
  ProcessStore_Initialize();

  manager->hashInvalid = 1;
  g_VirtualManager = manager;
  VirtualManager_RegisterModel(NULL, "process", "process", "Process controller");
  manager->task = StateMachineWorker_CreateTask(manager, VirtualManager_TaskWork, "VirtualManager", NULL);
  if (manager->task == NULL) NLOG(NLOG_ERR, TAG, "VirtualManager_Initialize: no task, devices will not run");
  return 0;
}

void VirtualManager_Dispose(void) {
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL) return;
  RemotePoints_Dispose();
  endSessions(manager);
  WAllocator_Free(manager->folder);
  manager->folder = NULL;
  while (manager->devices.count > 0) {
    VirtualDevice* device = (VirtualDevice*)LinkedList_RemoveFirst(&manager->devices);
    VirtualDevice_DisposePtr(&device);
  }
  LinkedList_Dispose(&manager->devices);
  while (manager->models.count > 0) VirtualManager_UnregisterModel((VirtualDeviceModel*)manager->models.first->item);
  LinkedList_Dispose(&manager->models);
  if (manager->task != NULL) StateMachineWorker_DeleteTask(manager->task);
  g_VirtualManager = NULL;
  WAllocator_Free(manager);
}

// --- devices ----------------------------------------------------------------------------------

int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out) {
  if (out != NULL) *out = NULL;
  if (g_VirtualManager == NULL || id == NULL) return 1;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    if (strcmp(device->id.text, id) == 0) {
      if (out != NULL) *out = device;
      return 0;
    }
  }
  return 1;
}

int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out) {
  if (out != NULL) *out = NULL;
  if (g_VirtualManager == NULL || name == NULL) return 1;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    const char* own = json_string_value(json_object_get(device->json, "name"));
    if (strcmp(own != NULL ? own : "", name) == 0) {
      if (out != NULL) *out = device;
      return 0;
    }
  }
  return 1;
}

int VirtualManager_CreateDevice(const char* modelId, json_t* json, VirtualDevice** out) {
  if (out != NULL) *out = NULL;
  VirtualManager* manager = g_VirtualManager;
  VirtualDeviceModel* model = VirtualManager_GetModel(modelId);
  if (manager == NULL || model == NULL || !json_is_object(json)) return -1;
  json_object_set_new(json, "type", json_string(model->type));

  VirtualDevice* found = NULL;
  const char* id = json_string_value(json_object_get(json, "id"));
  if (id != NULL && uuid_Validate(id)) {
    uuid parsed;
    uuid_Parse(&parsed, id);
    VirtualManager_GetDeviceByID(parsed.text, &found);
  } else {
    const char* name = json_string_value(json_object_get(json, "name"));
    if (name == NULL || name[0] == 0) return -2;
    uuid fresh;
    uuid_Generate(&fresh);
    json_object_set_new(json, "id", json_string(fresh.text));
    VirtualManager_GetDeviceByName(name, &found);
  }
  if (found != NULL) {
    if (out != NULL) *out = found;
    return 1;
  }
  VirtualDevice* device = NULL;
  int rc = VirtualDevice_InitializePtr(model, json, &device);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualDevice_InitializePtr failed with error code: %d", rc);
    return -3;
  }
  if (LinkedList_AddLast(&manager->devices, device) != 0) {
    VirtualDevice_DisposePtr(&device);
    return -3;
  }
  VirtualManager_InvalidateHash();
  if (out != NULL) *out = device;
  return 0;
}

int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile) {
  if (device == NULL || *device == NULL) return -1;
  if (deleteFile == 1) {
    int rc = VirtualDevice_Delete(*device);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d", rc);
      return -2;
    }
  }
  if (g_VirtualManager != NULL) LinkedList_Remove(&g_VirtualManager->devices, *device);
  VirtualDevice_DisposePtr(device);
  VirtualManager_InvalidateHash();
  return 0;
}

// --- addresses and routing --------------------------------------------------------------------

int VirtualManager_ParseDestination(const char* label, const char* text, uuid* device, const char** pointName) {
  if (text == NULL) return -1;
  if (label == NULL) label = "";
  const char* dot = strchr(text, '.');
  if (dot == NULL) {
    NLOG(NLOG_ERR, TAG, "%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"",
         label, text);
    return -4;
  }
  uuid parsed;
  if (!uuid_tryParse(&parsed, text)) {
    NLOG(NLOG_ERR, TAG, "%s: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"%s\"",
         label, text);
    return -5;
  }
  if (device != NULL) uuid_Copy(device, &parsed);
  if (pointName != NULL) *pointName = dot + 1;
  return 0;
}

// Parses a destination for the caller named by label (a failure is logged
// with it) and finds its device: NULL when the device is not local. 0, or the
// parse result.
static int locate(const char* label, const char* destination, VirtualDevice** device, const char** name) {
  uuid id;
  *device = NULL;
  int rc = VirtualManager_ParseDestination(label, destination, &id, name);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "%s: VirtualManager_ParseDestination failed with error code: %d", label, rc);
    return rc;
  }
  VirtualManager_GetDeviceByID(id.text, device);
  return 0;
}

int VirtualManager_GetPoint(const char* destination, VirtualPoint** out) {
  if (out != NULL) *out = NULL;
  VirtualDevice* device = NULL;
  const char* name = NULL;
  if (locate("VirtualManager_GetPoint", destination, &device, &name) != 0) return -1;
  if (device == NULL) return -3;
  int rc = VirtualDevice_GetPoint(device, name, out);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", name, rc);
    return -2;
  }
  return 0;
}

int VirtualManager_TransmitPoint(VirtualPoint* source, const char* destination, const ComValue* value) {
  (void)source;
  if (destination == NULL) return 0;
  VirtualDevice* device = NULL;
  const char* name = NULL;
  if (locate("VirtualManager_TransmitPoint", destination, &device, &name) != 0) return -2;
  if (device == NULL) return RemotePoints_Send(destination, value) != 0 ? -5 : 0;
  VirtualPoint* point = NULL;
  int rc = VirtualDevice_GetPoint(device, name, &point);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", name, rc);
    return -4;
  }
  rc = VirtualPoint_ReceivedValue(point, value);
  if (rc < 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", rc);
    return -3;
  }
  return 0;
}

int VirtualManager_ReceivePoint(const char* destination, ComValue* out) {
  if (out == NULL) return -1;
  VirtualDevice* device = NULL;
  const char* name = NULL;
  if (locate("VirtualManager_ReceivePoint", destination, &device, &name) != 0) return -2;
  if (device == NULL) return RemotePoints_GetCached(destination, out);
  VirtualPoint* point = NULL;
  if (VirtualDevice_GetPoint(device, name, &point) != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed");
    return -2;
  }
  *out = point->value;
  return 0;
}

json_t* VirtualManager_Scan(json_t* request) {
  json_t* devices = json_array();
  int done = 1;
  if (g_VirtualManager != NULL && devices != NULL) {
    for (LinkedListNode* n = g_VirtualManager->models.first; n != NULL; n = n->next) {
      VirtualDeviceModel* model = (VirtualDeviceModel*)n->item;
      if (model->scan == NULL) continue;
      uint8_t finished = 1;
      model->scan(model->context, request, devices, &finished);
      if (!finished) done = 0;
    }
  }
  return json_pack("{s:b, s:o}", "done", done, "devices", devices != NULL ? devices : json_array());
}

// --- device files -----------------------------------------------------------------------------

int VirtualManager_LoadDevice(VirtualDeviceModel* model, const char* id) {
  if (model == NULL || id == NULL) return -1;
  char path[VIRTUALDEVICE_PATH_MAX];
  snprintf(path, sizeof path, "%s/%s.%s", VIRTUALDEVICE_FOLDER, id, model->id);
  // As every save refuses it: nothing is recovered or read through a link in
  // place of the folder, nor through one at the file's name.
  if (Folder_CreateNoLink(VIRTUALDEVICE_FOLDER) < 0) return -1;
  File_RecoverTmp(path);
  json_error_t error;
  json_t* json = jansson_load_regular(path, 0, &error);
  if (!json_is_object(json)) {
    NLOG(NLOG_ERR, TAG, "Failed to load virtual device data from file: %s", path);
    json_decref(json);
    return -1;
  }
  int result = 0;
  if (model->create == NULL) {
    result = -4;
  } else if (json_object_get(json, "data") == NULL) {
    NLOG(NLOG_ERR, TAG, "Data object missing in device file: %s", path);
    result = -5;
  } else {
    int rc = VirtualManager_CreateDevice(model->id, json, NULL);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d", id,
           rc);
      result = -2;
    }
  }
  json_decref(json);
  return result;
}

// An entry of the device folder that a model may own: a regular file (links
// are not followed) whose name starts with a uuid. The uuid's lower-case text
// goes to id.
static int deviceEntry(const FolderItem* item, uuid* id) {
  struct stat st;
  if (lstat(item->entryPath, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (strlen(item->entryName) < 8) return 0;
  return uuid_tryParse(id, item->entryName);
}

void VirtualManager_LoadDevices(VirtualDeviceModel* model) {
  if (model == NULL || model->noFiles || model->create == NULL) return;
  // The names are taken first: loading writes into the same folder.
  json_t* found = json_array();
  json_t* scratch = json_array();
  if (found == NULL || scratch == NULL) {
    json_decref(found);
    json_decref(scratch);
    return;
  }
  size_t modelLength = strlen(model->id);
  FolderIterator it;
  // A link in place of the folder is not listed: loading renames and writes inside it.
  if (Folder_CreateNoLink(VIRTUALDEVICE_FOLDER) >= 0 && Folder_Open(&it, VIRTUALDEVICE_FOLDER) == 0) {
    for (; Folder_HasNext(&it); Folder_Next(&it)) {
      FolderItem item;
      uuid id;
      if (Folder_ReadItem(&it, &item) != 0 || !deviceEntry(&item, &id)) continue;
      if (strcmp(item.extension, model->id) == 0) {
        json_array_append_new(found, json_pack("{s:s, s:s}", "id", id.text, "path", item.entryPath));
        continue;
      }
      // "<uuid>.<model>.tmp": a replace cut short before its rename.
      size_t n = strlen(item.entryName);
      if (strcmp(item.extension, "tmp") == 0 && n > modelLength + 5 &&
          item.entryName[n - 5 - modelLength] == '.' &&
          strncmp(item.entryName + n - 4 - modelLength, model->id, modelLength) == 0) {
        char target[VIRTUALDEVICE_PATH_MAX];
        snprintf(target, sizeof target, "%s/%.*s", VIRTUALDEVICE_FOLDER, (int)(n - 4), item.entryName);
        json_array_append_new(scratch, json_pack("{s:s, s:s}", "id", id.text, "target", target));
      }
    }
    Folder_Close(&it);
  }
  size_t i;
  json_t* entry;
  json_array_foreach(scratch, i, entry) {
    const char* target = json_string_value(json_object_get(entry, "target"));
    if (File_RecoverTmp(target) == 1) {
      char full[FOLDER_PATH_MAX];
      snprintf(full, sizeof full, "%s", Folder_GetFullPath(target));
      json_array_append_new(found, json_pack("{s:O, s:s}", "id", json_object_get(entry, "id"), "path", full));
    }
  }
  json_array_foreach(found, i, entry) {
    int rc = VirtualManager_LoadDevice(model, json_string_value(json_object_get(entry, "id")));
    if (rc != 0)
      NLOG(NLOG_ERR, TAG, "VirtualManager_LoadDevices(%s): %i", json_string_value(json_object_get(entry, "path")), rc);
  }
  json_decref(found);
  json_decref(scratch);
}

void VirtualManager_LoadDevicesSchduler(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t next) {
  (void)monotonicNow;
  (void)wallNow;
  (void)next;
  VirtualManager_LoadDevices((VirtualDeviceModel*)context);
}

// --- hashes -----------------------------------------------------------------------------------

static uint32_t crcOfJSON(const json_t* json, uint32_t fallback) {
  char* text = json_dumps(json, JSON_COMPACT | JSON_SORT_KEYS);
  if (text == NULL) return fallback;
  uint32_t crc = crc32(0, text, strlen(text));
  jansson_FreeText(text);
  return crc;
}

uint32_t VirtualManager_GetHash(void) {
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL) return 0;
  if (!manager->hashInvalid) return manager->hash;
  json_t* all = json_array();
  if (all == NULL) return manager->hash;
  for (LinkedListNode* n = manager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    const char* type = json_string_value(json_object_get(device->json, "type"));
    const char* name = json_string_value(json_object_get(device->json, "name"));
    json_array_append_new(all, json_pack("{s:s, s:s, s:s, s:s}", "id", device->id.text, "type",
                                         type != NULL ? type : "device", "model",
                                         device->model != NULL ? device->model->id : "", "name",
                                         name != NULL ? name : ""));
  }
  manager->hash = crcOfJSON(all, manager->hash);
  json_decref(all);
  manager->hashInvalid = 0;
  return manager->hash;
}

void VirtualManager_InvalidateHash(void) {
  if (g_VirtualManager != NULL) g_VirtualManager->hashInvalid = 1;
  RemotePoints_NotifyLocalChange();
}

uint32_t VirtualManager_GetCombinedPointsHash(void) {
  if (g_VirtualManager == NULL) return 0;
  uint32_t crc = 0;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    char text[16];
    int length = snprintf(text, sizeof text, "%x", VirtualDevice_GetHash((VirtualDevice*)n->item));
    crc = crc32(crc, text, (size_t)length);
  }
  return crc;
}

// --- the task ---------------------------------------------------------------------------------

void VirtualManager_Work(uint64_t now) {
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL) return;
  if (manager->heartbeat != 0 && now > manager->heartbeat + VIRTUALMANAGER_HEARTBEAT_MS) {
    NLOG(NLOG_WRN, TAG, "VirtualManager_Work: Heartbeat timeout");
    manager->heartbeat = 0;
  }
  for (LinkedListNode* n = manager->devices.first; n != NULL; n = n->next)
    VirtualDevice_Work((VirtualDevice*)n->item, now);
  VirtualManager_PumpUpdates();
  RemotePoints_Work(now);
}

void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now) {
  (void)task;
  VirtualManager_Work(now);
}

// --- gates ------------------------------------------------------------------------------------

void VirtualManager_Chain(RightsChain* chain, const char* objectAcl, const char* parentAcl, char kind,
                          const char* name, const char* subName) {
  OwnerTrust_RightsChain_Make(chain, objectAcl, parentAcl, kind, name, subName);
  OwnerTrust_RightsChain_Insert(chain, OwnerTrust_Rights_GroupAcl(0));
}

static int decide(const ComMessage* message, int level, const RightsChain* chain) {
  return OwnerTrust_AuthorizeMessageOp(message, level, chain) == 1 ? 0 : -403;
}

int VirtualManager_GateRoot(const ComMessage* message, int level) {
  RightsChain chain;
  VirtualManager_Chain(&chain, NULL, NULL, 'X', "VirtualDevice", NULL);
  return decide(message, level, &chain);
}

int VirtualManager_GateDevice(const ComMessage* message, const char* id, int level) {
  VirtualDevice* device = NULL;
  if (id == NULL || VirtualManager_GetDeviceByID(id, &device) != 0) return VirtualManager_GateRoot(message, level);
  RightsChain chain;
  VirtualManager_Chain(&chain, NULL, VirtualDevice_GetRightsString(device), 'D', device->id.text, NULL);
  return decide(message, level, &chain);
}

int VirtualManager_GateEndpoint(const ComMessage* message, const char* destination, int level) {
  uuid id;
  const char* name = NULL;
  VirtualDevice* device = NULL;
  VirtualPoint* point = NULL;
  if (destination == NULL || VirtualManager_ParseDestination("VirtualManager_Gate", destination, &id, &name) != 0 ||
      VirtualManager_GetDeviceByID(id.text, &device) != 0 || VirtualDevice_GetPoint(device, name, &point) != 0)
    return VirtualManager_GateRoot(message, level);
  RightsChain chain;
  VirtualManager_Chain(&chain, VirtualPoint_GetRightsString(point), VirtualDevice_GetRightsString(device), 'P',
                       device->id.text, point->name);
  return decide(message, level, &chain);
}

int VirtualManager_MayList(const ComMessage* message, VirtualDevice* device) {
  RightsChain chain;
  if (device != NULL) {
    VirtualManager_Chain(&chain, NULL, VirtualDevice_GetRightsString(device), 'D', device->id.text, NULL);
  } else {
    VirtualManager_Chain(&chain, NULL, NULL, 'X', "VirtualDevice", NULL);
  }
  return OwnerTrust_AuthorizeMessageOpQuiet(message, RIGHTS_PERMISSION_L, &chain) == 1 ? 1 : 0;
}
