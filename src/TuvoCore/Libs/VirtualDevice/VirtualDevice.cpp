#include "VirtualDevice/VirtualDevice.h"

#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"

#define TAG "VirtualDevice"

int VirtualDevice_GetPath(const VirtualDevice* device, char* out, int size) {
  if (device == NULL || out == NULL || size <= 0 || device->model == NULL || device->model->id == NULL) return -1;
  // No path through a link in place of the folder: it leads outside the storage root.
  if (Folder_CreateNoLink(VIRTUALDEVICE_FOLDER) < 0) return -1;
  int n = snprintf(out, (size_t)size, "%s/%s.%s", VIRTUALDEVICE_FOLDER, device->id.text, device->model->id);
  return n > 0 && n < size ? 0 : -1;
}

static int savePath(const VirtualDevice* device, char* out, int size) {
  if (Folder_CreateNoLink(VIRTUALDEVICE_FOLDER) < 0) return -1;
  int n = snprintf(out, (size_t)size, "%s/%s.%s", VIRTUALDEVICE_FOLDER, device->id.text, VIRTUALDEVICE_SAVE_EXTENSION);
  return n > 0 && n < size ? 0 : -1;
}

static const char* secretKey(const VirtualDevice* device) {
  return device->model != NULL ? device->model->secretKey : NULL;
}

// Reads a JSON file, promoting a complete scratch copy left by an interrupted
// replace when the file itself is missing. A new reference or NULL; never
// read through a link at the file's name, which no save of ours leaves.
static json_t* loadJSON(const char* path) {
  File_RecoverTmp(path);
  json_error_t error;
  return jansson_load_regular(path, 0, &error);
}

// One-space indentation, replaced atomically through "<path>.tmp" (owner-only
// when the content holds a credential). 0, -1 not serialisable, -2 not written.
static int writeJSON(const char* path, const json_t* json, int secret) {
  char* text = json_dumps(json, JSON_INDENT(1));
  if (text == NULL) return -1;
  int rc = secret ? File_WriteAtomicPrivate(path, text, (int64_t)strlen(text))
                  : File_WriteAtomicTmp(path, text, (int64_t)strlen(text));
  jansson_FreeText(text);
  return rc == 0 ? 0 : -2;
}

int VirtualDevice_Initialize(VirtualDevice* device, VirtualDeviceModel* model, json_t* json) {
  memset(device, 0, sizeof *device);
  device->model = model;
  device->json = json_incref(json);
  json_t* bindings = json_object_get(json, "bindings");
  if (bindings != NULL) device->bindings = json_incref(bindings);
  LinkedList_Initialize(&device->points);
  device->hashInvalid = 1;
  uuid_Clear(&device->id);
  const char* id = json_string_value(json_object_get(json, "id"));
  if (id != NULL) uuid_tryParse(&device->id, id);

  if (VirtualDevice_LoadFile(device) != 0) {
    int rc = VirtualDevice_SaveFile(device, VIRTUALPOINT_DIRTY_SETTINGS);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualDevice_SaveFile failed with error code: %d", rc);
      return -2;
    }
  }
  if (model != NULL && model->create != NULL) {
    int rc = model->create(model, model->context, json_object_get(json, "data"), device);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualDevice_Initialize: create > _Model->create failed: %i", rc);
      return -3;
    }
  }
  return 0;
}

int VirtualDevice_InitializePtr(VirtualDeviceModel* model, json_t* json, VirtualDevice** out) {
  if (out != NULL) *out = NULL;
  VirtualDevice* device = (VirtualDevice*)WAllocator_Alloc(sizeof(VirtualDevice));
  if (device == NULL) return -1;
  int rc = VirtualDevice_Initialize(device, model, json);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualDevice_InitializePtr failed with error code: %d", rc);
    VirtualDevice_Dispose(device);
    WAllocator_Free(device);
    return -2;
  }
  if (out != NULL) *out = device;
  return 0;
}

void VirtualDevice_Dispose(VirtualDevice* device) {
  if (device == NULL) return;
  while (device->points.count > 0) {
    VirtualPoint* point = (VirtualPoint*)LinkedList_RemoveFirst(&device->points);
    VirtualPoint_DisposePtr(&point);
  }
  LinkedList_Dispose(&device->points);
  json_decref(device->bindings);
  device->bindings = NULL;
  json_decref(device->json);
  device->json = NULL;
}

void VirtualDevice_DisposePtr(VirtualDevice** device) {
  if (device == NULL || *device == NULL) return;
  VirtualDevice_Dispose(*device);
  WAllocator_Free(*device);
  *device = NULL;
}

int VirtualDevice_LoadFile(VirtualDevice* device) {
  if (device == NULL || !json_is_object(device->json)) return 1;
  char path[VIRTUALDEVICE_PATH_MAX];
  if (VirtualDevice_GetPath(device, path, sizeof path) != 0) return 1;
  json_t* file = loadJSON(path);
  if (!json_is_object(file)) {
    json_decref(file);
    return 1;
  }
  json_t* connections = json_object_get(file, "connections");
  if (json_is_array(connections)) json_object_set(device->json, "connections", connections);
  json_t* values = json_object_get(file, "values");
  if (values != NULL) json_object_set(device->json, "values", values);
  json_t* bindings = json_object_get(file, "bindings");
  if (bindings != NULL) {
    json_object_set(device->json, "bindings", bindings);
    json_decref(device->bindings);
    device->bindings = json_incref(bindings);
  }
  const char* rights = json_string_value(json_object_get(file, "rights"));
  if (rights != NULL && rights[0] != 0) json_object_set_new(device->json, "rights", json_string(rights));
  json_decref(file);
  return 0;
}

// The text a point's entry keeps: what it produces, or what was written into it.
static const ComValue* savedValue(const VirtualPoint* point) {
  return point->direction == 1 ? &point->value : &point->written;
}

int VirtualDevice_SaveFile(VirtualDevice* device, int level) {
  if (level < 1 || level > 5) return -1;
  if (device == NULL || !json_is_object(device->json)) return -2;
  char path[VIRTUALDEVICE_PATH_MAX];
  if (VirtualDevice_GetPath(device, path, sizeof path) != 0) return -3;
  json_t* json = device->json;
  json_t* connections = json_object_get(json, "connections");
  if (!json_is_array(connections)) {
    connections = json_array();
    json_object_set_new(json, "connections", connections);
  } else {
    json_array_clear(connections);
  }
  json_t* values = json_object();
  if (connections == NULL || values == NULL || json_object_set_new(json, "values", values) != 0) return -3;
  // An entry JSON cannot hold (a text that is not UTF-8, or no memory) is left
  // out and said; every other entry is stored whole.
  int skipped = 0;
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next) {
    VirtualPoint* point = (VirtualPoint*)n->item;
    json_t* settings = point->settings != NULL ? json_deep_copy(point->settings) : json_object();
    json_t* entry = settings != NULL
                        ? json_pack("{s:s, s:o}", "value", ComValue_ToString(savedValue(point)), "settings", settings)
                        : NULL;
    if (json_object_set_new(values, point->name, entry) != 0) skipped++;
    for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++) {
      if (point->destinations[i] == NULL) continue;
      // Built to its full length: a cut entry would reload as another destination.
      if (json_array_append_new(connections, json_sprintf("%s>%s", point->name, point->destinations[i])) != 0)
        skipped++;
    }
  }
  if (skipped > 0) NLOG(NLOG_WRN, TAG, "VirtualDevice_SaveFile(%s): %d entries left out", device->id.text, skipped);
  if (device->bindings != NULL) {
    json_object_set(json, "bindings", device->bindings);
  } else {
    json_object_del(json, "bindings");
  }

  // A model that keeps its configuration elsewhere leaves "data" out of the file.
  json_t* data = NULL;
  if (device->model != NULL && device->model->noFiles) {
    data = json_incref(json_object_get(json, "data"));
    if (data != NULL) json_object_del(json, "data");
  }
  int rc = writeJSON(path, json, secretKey(device) != NULL);
  if (data != NULL) json_object_set_new(json, "data", data);
  if (rc != 0) return -3;

  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next) ((VirtualPoint*)n->item)->dirty = 0;
  device->dirty = 0;
  device->lastSave = VirtualPoint_Now();
  return 0;
}

void VirtualDevice_Work(VirtualDevice* device, uint64_t now) {
  if (device == NULL) return;
  if (device->lastSave == 0) device->lastSave = now;
  uint32_t level = device->dirty;
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next) {
    VirtualPoint* point = (VirtualPoint*)n->item;
    VirtualPoint_Work(point, now);
    if (point->dirty > level) level = point->dirty;
  }
  if (level == 0) return;
  if (level >= VIRTUALPOINT_DIRTY_WRITTEN || now >= device->lastSave + VIRTUALDEVICE_SLOW_SAVE_MS) {
    int rc = VirtualDevice_SaveFile(device, (int)level);
    if (rc == 0) {
      device->lastSave = now;
      device->saveFailing = 0;
    } else if (!device->saveFailing) {
      // Retried at every step; said once per run of failures.
      device->saveFailing = 1;
      NLOG(NLOG_ERR, TAG, "VirtualDevice_SaveFile(%s) failed with error code: %d", device->id.text, rc);
    }
  }
}

int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* json, VirtualPoint** out) {
  if (out != NULL) *out = NULL;
  const char* name = json_string_value(json_object_get(json, "name"));
  if (device == NULL || name == NULL) {
    json_decref(json);
    return -1;
  }
  const char* valueText = NULL;
  const json_t* settings = NULL;
  json_t* values = json_object_get(device->json, "values");
  if (json_is_object(values)) {
    json_t* entry = json_object_get(values, name);
    if (json_is_object(entry)) {
      valueText = json_string_value(json_object_get(entry, "value"));
      json_t* s = json_object_get(entry, "settings");
      if (json_is_object(s)) settings = s;
    } else if (json_is_string(entry)) {
      // The older form: rewritten as an object at the next step.
      valueText = json_string_value(entry);
      if (device->dirty < VIRTUALPOINT_DIRTY_SETTINGS) device->dirty = VIRTUALPOINT_DIRTY_SETTINGS;
    } else if (entry != NULL) {
      NLOG(NLOG_WRN, TAG, "VirtualDevice_CreatePoint: Unexpected entry type for point %s", name);
    }
  }
  VirtualPoint* point = NULL;
  int rc = VirtualPoint_InitializePtr(device, json, valueText, settings, &point);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualPoint_InitializePtr failed with error code: %d", rc);
    return -2;
  }
  if (LinkedList_AddLast(&device->points, point) != 0) {
    VirtualPoint_DisposePtr(&point);
    return -2;
  }
  VirtualDevice_ConnectPoints(device);
  if (out != NULL) *out = point;
  return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point) {
  if (device == NULL || point == NULL || *point == NULL) return -1;
  LinkedList_Remove(&device->points, *point);
  VirtualPoint_DisposePtr(point);
  return 0;
}

int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || name == NULL) return 1;
  const char* end = strchr(name, '>');
  size_t n = end != NULL ? (size_t)(end - name) : strlen(name);
  for (LinkedListNode* node = device->points.first; node != NULL; node = node->next) {
    VirtualPoint* point = (VirtualPoint*)node->item;
    if (strlen(point->name) == n && strncmp(point->name, name, n) == 0) {
      if (out != NULL) *out = point;
      return 0;
    }
  }
  return 1;
}

int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* destination) {
  VirtualPoint* point = NULL;
  if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
  return VirtualPoint_Connect(point, destination);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* destination) {
  VirtualPoint* point = NULL;
  if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
  return VirtualPoint_Disconnect(point, destination);
}

int VirtualDevice_ConnectPoints(VirtualDevice* device) {
  if (device == NULL) return 0;
  json_t* connections = json_object_get(device->json, "connections");
  if (!json_is_array(connections)) return 0;
  int added = 0;
  size_t i;
  json_t* entry;
  json_array_foreach(connections, i, entry) {
    const char* text = json_string_value(entry);
    const char* mark = text != NULL ? strchr(text, '>') : NULL;
    if (mark == NULL) continue;
    VirtualPoint* point = NULL;
    if (VirtualDevice_GetPoint(device, text, &point) != 0) continue;
    // Re-applied from the file itself: nothing to save again.
    uint32_t dirty = point->dirty;
    if (VirtualPoint_Connect(point, mark + 1) == 0) added++;
    point->dirty = dirty;
  }
  return added;
}

int VirtualDevice_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value) {
  return VirtualManager_TransmitPoint(point, destination, value);
}

int VirtualDevice_ReceivePoint(VirtualPoint* point, const char* destination, ComValue* out) {
  (void)point;
  return VirtualManager_ReceivePoint(destination, out);
}

int VirtualDevice_PointUpdate(VirtualPoint* point, const ComValue* value) {
  return VirtualManager_PointUpdate(point, value);
}

json_t* VirtualDevice_GetData(VirtualDevice* device) {
  if (device == NULL) return NULL;
  char path[VIRTUALDEVICE_PATH_MAX];
  if (savePath(device, path, sizeof path) == 0 && (File_RecoverTmp(path), File_Exist(path))) {
    json_error_t error;
    json_t* pending = jansson_load_regular(path, 0, &error);
    if (pending != NULL) {
      if (json_is_object(pending)) json_object_set_new(pending, "commited", json_false());
      if (json_is_object(pending) && secretKey(device) != NULL) json_object_del(pending, secretKey(device));
      return pending;
    }
    NLOG(NLOG_ERR, TAG, "VirtualDevice_GetData: Failed to load save file for device %s, deleting save file",
         device->id.text);
    File_Remove(path);
  }
  json_t* data = json_object_get(device->json, "data");
  if (data == NULL) return NULL;
  json_t* copy = json_deep_copy(data);
  if (copy == NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualDevice_GetData: Failed to copy data for device %s", device->id.text);
    return NULL;
  }
  if (json_is_object(copy)) json_object_set_new(copy, "commited", json_true());
  if (json_is_object(copy) && secretKey(device) != NULL) json_object_del(copy, secretKey(device));
  return copy;
}

int VirtualDevice_SetData(VirtualDevice* device, const json_t* data) {
  if (device == NULL || data == NULL) return -1;
  char path[VIRTUALDEVICE_PATH_MAX];
  if (savePath(device, path, sizeof path) != 0) return -1;
  const char* secret = secretKey(device);
  if (secret != NULL && json_is_object(data) && json_object_get(data, secret) == NULL) {
    // Replies never show the credential, so new data without it keeps the stored one.
    json_t* stored = json_object_get(json_object_get(device->json, "data"), secret);
    if (stored != NULL) {
      json_t* copy = json_deep_copy(data);
      if (copy == NULL) return -1;
      json_object_set(copy, secret, stored);
      int rc = writeJSON(path, copy, 1);
      json_decref(copy);
      return rc == 0 ? 0 : -1;
    }
  }
  return writeJSON(path, data, secret != NULL) == 0 ? 0 : -1;
}

static int runCreate(VirtualDevice* device, json_t* data) {
  VirtualDeviceModel* model = device->model;
  return model->create(model, model->context, data, device);
}

int VirtualDevice_CommitData(VirtualDevice* device) {
  if (device == NULL || !json_is_object(device->json)) return -1;
  char path[VIRTUALDEVICE_PATH_MAX];
  if (savePath(device, path, sizeof path) != 0) return -1;
  File_RecoverTmp(path);
  if (!File_Exist(path)) return -1;
  json_error_t error;
  json_t* fresh = jansson_load_regular(path, 0, &error);
  if (fresh == NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: Failed to load save file for device %s", device->id.text);
    File_Remove(path);
    return -2;
  }
  VirtualDeviceModel* model = device->model;
  const char* id = device->id.text;
  if (model != NULL && model->destroy != NULL) {
    int rc = model->destroy(model->context, id);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d",
           id, rc);
      json_decref(fresh);
      return -3;
    }
  }
  json_t* old = json_incref(json_object_get(device->json, "data"));
  if (model != NULL && model->create != NULL) {
    int rc = runCreate(device, fresh);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: Model create failed for device %s with error code: %d", id, rc);
      if (old != NULL) {
        rc = runCreate(device, old);
        if (rc != 0)
          NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d",
               id, rc);
      }
      json_decref(old);
      json_decref(fresh);
      return -4;
    }
  }
  json_object_set_new(device->json, "data", fresh);
  int saved = VirtualDevice_SaveFile(device, VIRTUALPOINT_DIRTY_SETTINGS);
  if (saved != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d", saved);
    if (old != NULL) {
      json_object_set(device->json, "data", old);
    } else {
      json_object_del(device->json, "data");
    }
    if (model != NULL && model->destroy != NULL) {
      int rc = model->destroy(model->context, id);
      if (rc != 0)
        NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d", id,
             rc);
    }
    if (model != NULL && model->create != NULL && old != NULL) {
      int rc = runCreate(device, old);
      if (rc != 0)
        NLOG(NLOG_ERR, TAG, "VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d", id,
             rc);
    }
    json_decref(old);
    return -5;
  }
  json_decref(old);
  File_Remove(path);
  return 0;
}

int VirtualDevice_Delete(VirtualDevice* device) {
  char path[VIRTUALDEVICE_PATH_MAX];
  if (device == NULL || VirtualDevice_GetPath(device, path, sizeof path) != 0) return -1;
  int rc = File_Remove(path);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualDevice_Delete: Failed to remove file %s with error code: %d", path, rc);
    return -1;
  }
  return 0;
}

const char* VirtualDevice_GetRightsString(VirtualDevice* device) {
  if (device == NULL) return NULL;
  const char* text = json_string_value(json_object_get(device->json, "rights"));
  return text != NULL && text[0] != 0 ? text : NULL;
}

// The gate reads the ACL from memory: one the file does not hold would be in
// force until the next restart, though the caller was told it failed.
static void restoreMember(json_t* object, const char* key, json_t* previous) {
  if (previous != NULL) {
    json_object_set(object, key, previous);
  } else {
    json_object_del(object, key);
  }
}

int VirtualDevice_SetRightsString(VirtualDevice* device, const char* text) {
  if (device == NULL || !json_is_object(device->json)) return -1;
  json_t* previous = json_incref(json_object_get(device->json, "rights"));
  if (text == NULL || text[0] == 0) {
    json_object_del(device->json, "rights");
  } else if (json_object_set_new(device->json, "rights", json_string(text)) != 0) {
    json_decref(previous);
    return -2;
  }
  int rc = VirtualDevice_SaveFile(device, VIRTUALPOINT_DIRTY_SETTINGS);
  if (rc != 0) restoreMember(device->json, "rights", previous);
  json_decref(previous);
  return rc;
}

void VirtualDevice_StripRightsKey(json_t* json) {
  if (json_is_object(json)) json_object_del(json, "rights");
}

json_t* VirtualDevice_GetBindings(VirtualDevice* device) { return device != NULL ? device->bindings : NULL; }

// Taken only once the file holds them: a refused save leaves the previous
// bindings, so that the same request again is a change and is written.
int VirtualDevice_SetBindings(VirtualDevice* device, json_t* bindings) {
  if (device == NULL) return -1;
  json_t* previous = device->bindings;
  device->bindings = json_incref(bindings);
  int rc = VirtualDevice_SaveFile(device, VIRTUALPOINT_DIRTY_SETTINGS);
  if (rc != 0) {
    json_decref(device->bindings);
    device->bindings = previous;
    if (json_is_object(device->json)) restoreMember(device->json, "bindings", previous);
    return rc;
  }
  json_decref(previous);
  return 0;
}

static json_t* pointEntry(VirtualPoint* point) {
  json_t* connections = json_array();
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++)
    if (point->destinations[i] != NULL) json_array_append_new(connections, json_string(point->destinations[i]));
  json_t* settings = point->settings != NULL ? json_deep_copy(point->settings) : json_object();
  json_t* entry = json_object();
  json_object_set_new(entry, "name", json_string(point->name != NULL ? point->name : ""));
  json_object_set_new(entry, "direction", json_integer(point->direction));
  json_object_set_new(entry, "type", json_integer(point->value.type));
  json_object_set_new(entry, "unit", json_string(point->unit != NULL ? point->unit : ""));
  json_object_set_new(entry, "description", json_string(point->description != NULL ? point->description : ""));
  json_object_set_new(entry, "mcp", json_boolean(point->mcp));
  json_object_set_new(entry, "isPulse", json_boolean(point->pulse.type != ComValue_Type_NONE));
  json_object_set_new(entry, "settings", settings != NULL ? settings : json_object());
  json_object_set_new(entry, "connections", connections != NULL ? connections : json_array());
  return entry;
}

uint32_t VirtualDevice_GetHash(VirtualDevice* device) {
  if (device == NULL) return 0;
  if (!device->hashInvalid) return device->pointHash;
  json_t* all = json_array();
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next)
    json_array_append_new(all, pointEntry((VirtualPoint*)n->item));
  char* text = json_dumps(all, JSON_COMPACT | JSON_SORT_KEYS);
  json_decref(all);
  if (text == NULL) return device->pointHash;
  device->pointHash = crc32(0, text, strlen(text));
  jansson_FreeText(text);
  device->hashInvalid = 0;
  return device->pointHash;
}

void VirtualDevice_InvalidateHash(VirtualDevice* device) {
  if (device != NULL) device->hashInvalid = 1;
}
