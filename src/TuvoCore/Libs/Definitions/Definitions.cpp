#include "Definitions/Definitions.h"

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Folder/Folder.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "NLog/NLog.h"
#include "Uuid/Uuid.h"

void Definitions_LoadFolder(const char* folder, const char* tag, const char* prefix, Definitions_Take take,
                            void* context) {
  FolderIterator it;
  if (Folder_Open(&it, folder) != 0) {
    NLOG(NLOG_ERR, tag, "%s: Failed to open folder '%s'", prefix, folder);
    return;
  }
  while (Folder_HasNext(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) == 0 && !item.isDirectory) {
      const char* dot = strrchr(item.entryName, '.');
      if (dot != NULL && strcmp(dot, ".json") == 0) {
        char path[FOLDER_NAME_MAX + 64];
        snprintf(path, sizeof path, "%s/%s", folder, item.entryName);
        json_error_t error;
        json_t* json = json_load_file(Folder_GetFullPath(path), 0, &error);
        if (json == NULL) {
          NLOG(NLOG_ERR, tag, "%s: Failed to load %s — %s", prefix, path, error.text);
        } else {
          int r = take(context, json);
          if (r != 0) NLOG(NLOG_ERR, tag, "%s: Failed to parse %s (err=%i)", prefix, path, r);
        }
      }
    }
    Folder_Next(&it);
  }
  Folder_Close(&it);
}

int Definitions_MakePoint(VirtualDevice* device, const char* name, json_t* json, VirtualPoint** out, const char* tag) {
  VirtualPoint* p = NULL;
  if (VirtualDevice_GetPoint(device, name, &p) == 0 && p != NULL) {
    json_decref(json);
    *out = p;
    return 0;
  }
  int r = json != NULL ? VirtualDevice_CreatePoint(device, json, &p) : -1;
  if (r != 0 || p == NULL) {
    NLOG(NLOG_ERR, tag, "Failed to create point '%s' (%i)", name, r);
    return -1;
  }
  *out = p;
  return 1;
}

int Definitions_SetUpDevice(void* engine, const char* modelId, const char* description, const char* seed,
                            const char* name,
                            int (*create)(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device),
                            json_t* (*getHandle)(void* context), int (*destroy)(void* context, const char* deviceId),
                            VirtualDeviceModel** modelOut, VirtualDevice** deviceOut, const char* tag,
                            const char* prefix) {
  if (g_VirtualManager == NULL) return -1;
  VirtualDeviceModel* model = VirtualManager_GetModel(modelId);
  if (model == NULL) {
    model = VirtualManager_RegisterModel(engine, "device", modelId, description);
    if (model == NULL) {
      NLOG(NLOG_ERR, tag, "%s: VirtualManager_RegisterModel failed", prefix);
      return -1;
    }
  }
  model->context = engine;
  model->create = create;
  model->getHandle = getHandle;
  model->destroy = destroy;
  *modelOut = model;
  uuid id;
  uuid_GenerateHash(&id, seed);
  VirtualDevice* device = NULL;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0 || device == NULL) {
    json_t* json = json_pack("{s:s,s:s,s:s,s:{},s:{}}", "id", id.text, "name", name, "model", modelId, "data", "values");
    if (json == NULL) {
      NLOG(NLOG_ERR, tag, "%s: Failed to build device JSON", prefix);
      return -1;
    }
    int r = VirtualManager_CreateDevice(modelId, json, &device);
    json_decref(json);
    if ((r != 0 && r != 1) || device == NULL) {
      NLOG(NLOG_ERR, tag, "%s: VirtualManager_CreateDevice failed (%i)", prefix, r);
      return -1;
    }
  }
  *deviceOut = device;
  return 0;
}

void Definitions_ReleaseModel(VirtualDeviceModel* model, const char* modelId, void* engine) {
  if (model != NULL && g_VirtualManager != NULL && VirtualManager_GetModel(modelId) == model && model->context == engine)
    model->context = NULL;
}

int Definitions_GateBodyMethod(ComMessage* message, json_t* body, Service* service) {
  if (message == NULL) return -403;
  if (message->method.type == ComValue_Type_STRING && message->method.payload.text[0] != 0) return 0;
  const char* method = json_string_value(json_object_get(body, "method"));
  if (method != NULL && Service_DefaultPermission(method) > RIGHTS_PERMISSION_C &&
      Services_Gate(message, Service_DefaultPermission(method), service) != 0)
    return -403;
  return 0;
}
