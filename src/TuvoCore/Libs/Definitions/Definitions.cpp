#include "Definitions/Definitions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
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
        // A link at a file's name is not this store's file: never read through.
        json_t* json = jansson_load_file_nolink(path, 0, &error);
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

// --- methods ----------------------------------------------------------------

void* Definitions_Find(const DefinitionsKind* kind, LinkedList* definitions, const char* id) {
  if (kind == NULL || definitions == NULL || id == NULL) return NULL;
  for (LinkedListNode* n = definitions->first; n != NULL; n = n->next)
    if (strcmp(kind->idText(n->item), id) == 0) return n->item;
  return NULL;
}

static int MakeError(json_t** out, const char* text, int code) {
  *out = json_pack("{s:b,s:s}", "ok", 0, "error", text);
  return code;
}

static int MakeErrorOf(json_t** out, const char* format, const char* word) {
  char text[96];
  snprintf(text, sizeof text, format, word);
  return MakeError(out, text, 0);
}

static int MakeOK(json_t** out, const char* text) {
  *out = json_pack("{s:b,s:s}", "ok", 1, "message", text);
  return 0;
}

static int List(const DefinitionsKind* kind, LinkedList* definitions, json_t* body, json_t** out) {
  int full = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (LinkedListNode* n = definitions->first; n != NULL && list != NULL; n = n->next) {
    if (full)
      json_array_append(list, kind->json(n->item));
    else
      json_array_append_new(list, kind->summary(n->item));
  }
  *out = list;
  return 0;
}

// The stored definition named by the body's "id"; NULL with the error reply.
static void* Named(const DefinitionsKind* kind, LinkedList* definitions, json_t* body, json_t** out) {
  if (body == NULL) {
    MakeError(out, "Missing request body", 0);
    return NULL;
  }
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) {
    MakeError(out, "Missing 'id'", 0);
    return NULL;
  }
  void* d = Definitions_Find(kind, definitions, id);
  if (d == NULL) MakeErrorOf(out, "%s not found", kind->noun);
  return d;
}

static int Get(const DefinitionsKind* kind, LinkedList* definitions, json_t* body, json_t** out) {
  void* d = Named(kind, definitions, body, out);
  if (d != NULL) *out = kind->details(d);
  return 0;
}

static int Create(const DefinitionsKind* kind, void* engine, LinkedList* definitions, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  json_t* source = json_object_get(body, "definition");
  if (!json_is_object(source)) source = body;
  json_t* copy = json_deep_copy(source);
  if (copy == NULL) return MakeError(out, "Failed to copy definition", 0);
  json_object_del(copy, "method");
  const char* idText = json_string_value(json_object_get(copy, "id"));
  uuid id;
  if (idText != NULL && uuid_Validate(idText) && uuid_Parse(&id, idText) == 0) {
    if (Definitions_Find(kind, definitions, id.text) != NULL) {
      json_decref(copy);
      return MakeErrorOf(out, "A %s with this id already exists", kind->lower);
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  void* d = NULL;
  if (kind->read(copy, &d) != 0) {
    json_decref(copy);
    return MakeErrorOf(out, "Failed to initialize %s", kind->lower);
  }
  if (kind->save(d) != 0) {
    kind->dispose(d);
    return MakeErrorOf(out, "Failed to save %s file", kind->lower);
  }
  LinkedList_AddLast(definitions, d);
  kind->ensurePoints(engine, d);
  *out = json_pack("{s:b,s:s}", "ok", 1, "id", kind->idText(d));
  return 0;
}

static int Update(const DefinitionsKind* kind, void* engine, LinkedList* definitions, json_t* body, json_t** out) {
  void* old = Named(kind, definitions, body, out);
  if (old == NULL) return 0;
  json_t* copy = kind->json(old) != NULL ? json_deep_copy(kind->json(old)) : json_object();
  if (copy == NULL) return MakeError(out, "Failed to copy old definition", 0);
  const char* key;
  json_t* value;
  json_object_foreach(body, key, value) {
    if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0) continue;
    json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(kind->idText(old)));
  void* d = NULL;
  if (kind->read(copy, &d) != 0) {
    json_decref(copy);
    return MakeErrorOf(out, "Failed to initialize updated %s", kind->lower);
  }
  if (kind->save(d) != 0) {
    kind->dispose(d);
    return MakeErrorOf(out, "Failed to save %s file", kind->lower);
  }
  char before[256], after[256];
  kind->triggerName(old, before, sizeof before);
  kind->triggerName(d, after, sizeof after);
  if (strcmp(before, after) != 0) kind->removePoints(engine, old);
  // The old one lets go of what it holds (series, a running job) before the new one takes its place.
  LinkedList_Remove(definitions, old);
  kind->dispose(old);
  LinkedList_AddLast(definitions, d);
  kind->ensurePoints(engine, d);
  return MakeOK(out, "Updated");
}

static int Delete(const DefinitionsKind* kind, void* engine, LinkedList* definitions, json_t* body, json_t** out) {
  void* d = Named(kind, definitions, body, out);
  if (d == NULL) return 0;
  // The found definition's own id text names the files: the request's text is only compared.
  char path[256];
  snprintf(path, sizeof path, "%s/%s.json", kind->folder, kind->idText(d));
  // Never through a link in place of the folder (outside the storage root); a
  // file that stays would bring the definition back at the next start.
  if (Folder_CreateNoLink(kind->folder) < 0 || (remove(Folder_GetFullPath(path)) != 0 && errno != ENOENT)) {
    NLOG(NLOG_ERR, kind->noun, "Failed to delete %s: %s", path, strerror(errno));
    return MakeErrorOf(out, "Failed to delete %s file", kind->lower);
  }
  kind->removePoints(engine, d);
  if (kind->deleteExtras != NULL) kind->deleteExtras(d);
  LinkedList_Remove(definitions, d);
  kind->dispose(d);
  return MakeOK(out, "Deleted");
}

int Definitions_HandleMessage(const DefinitionsKind* kind, void* engine, LinkedList* definitions, ComMessage* message,
                              json_t* body, json_t** out) {
  if (kind == NULL || engine == NULL || definitions == NULL || message == NULL || out == NULL) return -1;
  *out = NULL;
  if (!json_is_object(body)) body = NULL;
  const char* method = NULL;
  if (message->method.type == ComValue_Type_STRING && message->method.payload.text[0] != 0)
    method = message->method.payload.text;
  else
    method = json_string_value(json_object_get(body, "method"));
  if (method == NULL) return MakeError(out, "Missing 'method'", -2);
  if (strcmp(method, "list") == 0) return List(kind, definitions, body, out);
  if (strcmp(method, "get") == 0) return Get(kind, definitions, body, out);
  if (strcmp(method, "create") == 0) return Create(kind, engine, definitions, body, out);
  if (strcmp(method, "update") == 0) return Update(kind, engine, definitions, body, out);
  if (strcmp(method, "delete") == 0) return Delete(kind, engine, definitions, body, out);
  return MakeError(out, "Unknown method", -3);
}
