#include "Notification/NotificationEngine.h"

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Definitions/Definitions.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"

#define TAG "NotificationEngine"

// --- points -----------------------------------------------------------------

static void ForgetPoints(NotificationDefinition* d) {
  d->triggerPoint = NULL;
  d->lastSentPoint = NULL;
  d->lastStatusPoint = NULL;
}

static void ForgetAllPoints(NotificationEngine* engine) {
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
    ForgetPoints((NotificationDefinition*)n->item);
}

static int MakePoint(VirtualDevice* device, const char* name, json_t* json, VirtualPoint** out) {
  return Definitions_MakePoint(device, name, json, out, TAG);
}

int NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* d) {
  if (engine == NULL || d == NULL) return -1;
  if (engine->device == NULL) return -2;
  char trigger[NOTIFICATION_POINT_NAME_MAX], sent[NOTIFICATION_POINT_NAME_MAX], status[NOTIFICATION_POINT_NAME_MAX];
  NotificationDefinition_TriggerPointName(d, trigger, sizeof trigger);
  NotificationDefinition_LastSentPointName(d, sent, sizeof sent);
  NotificationDefinition_LastStatusPointName(d, status, sizeof status);
  if (trigger[0] == 0 || sent[0] == 0 || status[0] == 0) return -3;
  int result = 0;
  if (d->triggerPoint == NULL) {
    int r = MakePoint(engine->device, trigger,
                      json_pack("{s:s,s:i,s:i,s:s,s:s,s:s,s:s}", "name", trigger, "direction", 0, "type",
                                ComValue_Type_BOOL, "value", "BOOL(False)", "unit", "", "pulse", "BOOL(True)",
                                "default", "BOOL(False)"),
                      &d->triggerPoint);
    if (r < 0) {
      result = -4;
    } else if (r == 1) {
      // A true value restored from the device file must not fire.
      d->triggerPoint->value = d->triggerPoint->defaultValue;
      d->triggerPoint->written = d->triggerPoint->defaultValue;
    }
  }
  if (d->lastSentPoint == NULL &&
      MakePoint(engine->device, sent,
                json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", sent, "direction", 1, "type", ComValue_Type_UI64, "value",
                          "UI64(0)", "unit", ""),
                &d->lastSentPoint) < 0)
    result = -5;
  if (d->lastStatusPoint == NULL &&
      MakePoint(engine->device, status,
                json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", status, "direction", 1, "type", ComValue_Type_I32, "value",
                          "I32(0)", "unit", ""),
                &d->lastStatusPoint) < 0)
    result = -6;
  NotificationDefinition_PublishStatus(d);
  return result;
}

void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* d) {
  if (d == NULL) return;
  if (engine != NULL && engine->device != NULL) {
    // Notifications of the same name share their points: the others forget them too.
    char names[3][NOTIFICATION_POINT_NAME_MAX];
    NotificationDefinition_TriggerPointName(d, names[0], sizeof names[0]);
    NotificationDefinition_LastSentPointName(d, names[1], sizeof names[1]);
    NotificationDefinition_LastStatusPointName(d, names[2], sizeof names[2]);
    for (auto& name : names) {
      VirtualPoint* p = NULL;
      if (VirtualDevice_GetPoint(engine->device, name, &p) == 0 && p != NULL) {
        for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) {
          NotificationDefinition* other = (NotificationDefinition*)n->item;
          if (other->triggerPoint == p) other->triggerPoint = NULL;
          if (other->lastSentPoint == p) other->lastSentPoint = NULL;
          if (other->lastStatusPoint == p) other->lastStatusPoint = NULL;
        }
        VirtualDevice_DestroyPoint(engine->device, &p);
      }
    }
  }
  ForgetPoints(d);
}

// --- device model -----------------------------------------------------------

int NotificationEngine_DeviceCreate(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)data;
  NotificationEngine* engine = (NotificationEngine*)context;
  if (engine == NULL || device == NULL) return -1;
  engine->device = device;
  ForgetAllPoints(engine);
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
    NotificationEngine_EnsurePoint(engine, (NotificationDefinition*)n->item);
  return 0;
}

json_t* NotificationEngine_DeviceGet(void* context) {
  (void)context;
  return json_pack("{s:s}", "description", "Auto-generated Notifications device");
}

int NotificationEngine_DeviceDestroy(void* context, const char* deviceId) {
  (void)deviceId;
  NotificationEngine* engine = (NotificationEngine*)context;
  if (engine != NULL) {
    engine->device = NULL;
    ForgetAllPoints(engine);
  }
  return 0;
}

static int SetUpDevice(NotificationEngine* engine) {
  return Definitions_SetUpDevice(engine, NOTIFICATIONS_MODEL, "Notifications", NOTIFICATIONS_DEVICE_SEED,
                                 NOTIFICATIONS_DEVICE_NAME, NotificationEngine_DeviceCreate, NotificationEngine_DeviceGet,
                                 NotificationEngine_DeviceDestroy, &engine->model, &engine->device, TAG,
                                 "NotificationEngine");
}

// --- engine -----------------------------------------------------------------

static int Take(void* context, json_t* json) {
  NotificationEngine* engine = (NotificationEngine*)context;
  NotificationDefinition* d = NULL;
  int r = NotificationDefinition_InitializePtr(json, &d);
  if (r != 0) {
    json_decref(json);
    return r;
  }
  // Two files naming one id would share their points and file.
  if (NotificationEngine_Find(engine, d->id.text) != NULL || LinkedList_AddLast(&engine->definitions, d) != 0) {
    NotificationDefinition_DisposePtr(&d);
    return -3;
  }
  return 0;
}

static void LoadAll(NotificationEngine* engine) {
  Definitions_LoadFolder(NOTIFICATIONS_FOLDER, TAG, "NotificationEngine", Take, engine);
}

int NotificationEngine_Initialize(NotificationEngine** out) {
  if (out == NULL) return -1;
  *out = NULL;
  NotificationEngine* engine = (NotificationEngine*)WAllocator_Calloc(sizeof(NotificationEngine));
  if (engine == NULL) return -2;
  LinkedList_Initialize(&engine->definitions);
  if (!Folder_Exists(NOTIFICATIONS_FOLDER) && Folder_Create(NOTIFICATIONS_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "NotificationEngine: Failed to create folder '%s'", NOTIFICATIONS_FOLDER);
    WAllocator_Free(engine);
    return -3;
  }
  LoadAll(engine);
  if (SetUpDevice(engine) != 0) {
    NLOG(NLOG_ERR, TAG, "NotificationEngine: Warning — failed to set up VirtualDevice");
  } else {
    for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
      NotificationEngine_EnsurePoint(engine, (NotificationDefinition*)n->item);
  }
  *out = engine;
  return 0;
}

void NotificationEngine_Dispose(NotificationEngine* engine) {
  if (engine == NULL) return;
  // The model outlives the engine in the device manager.
  Definitions_ReleaseModel(engine->model, NOTIFICATIONS_MODEL, engine);
  while (engine->definitions.count > 0) {
    NotificationDefinition* d = (NotificationDefinition*)LinkedList_RemoveFirst(&engine->definitions);
    NotificationDefinition_DisposePtr(&d);
  }
  LinkedList_Dispose(&engine->definitions);
  WAllocator_Free(engine);
}

void NotificationEngine_Work(NotificationEngine* engine) {
  if (engine == NULL) return;
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) {
    NotificationDefinition* d = (NotificationDefinition*)n->item;
    if (engine->device != NULL && (d->triggerPoint == NULL || d->lastSentPoint == NULL || d->lastStatusPoint == NULL))
      NotificationEngine_EnsurePoint(engine, d);
    NotificationDefinition_Work(d);
  }
}

NotificationDefinition* NotificationEngine_Find(NotificationEngine* engine, const char* id) {
  if (engine == NULL || id == NULL) return NULL;
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) {
    NotificationDefinition* d = (NotificationDefinition*)n->item;
    if (strcmp(d->id.text, id) == 0) return d;
  }
  return NULL;
}

// --- methods ----------------------------------------------------------------

static int MakeError(json_t** out, const char* text, int code) {
  *out = json_pack("{s:b,s:s}", "ok", 0, "error", text);
  return code;
}

static int MakeOK(json_t** out, const char* text) {
  *out = json_pack("{s:b,s:s}", "ok", 1, "message", text);
  return 0;
}

static int List(NotificationEngine* engine, json_t* body, json_t** out) {
  int definitions = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (LinkedListNode* n = engine->definitions.first; n != NULL && list != NULL; n = n->next) {
    NotificationDefinition* d = (NotificationDefinition*)n->item;
    if (definitions)
      json_array_append(list, d->json);
    else
      json_array_append_new(list, NotificationDefinition_ToSummaryJSON(d));
  }
  *out = list;
  return 0;
}

static int Get(NotificationEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return MakeError(out, "Missing 'id'", 0);
  NotificationDefinition* d = NotificationEngine_Find(engine, id);
  if (d == NULL) return MakeError(out, "Notification not found", 0);
  *out = NotificationDefinition_ToDetailsJSON(d);
  return 0;
}

static int Create(NotificationEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  json_t* source = json_object_get(body, "definition");
  if (!json_is_object(source)) source = body;
  json_t* copy = json_deep_copy(source);
  if (copy == NULL) return MakeError(out, "Failed to copy definition", 0);
  json_object_del(copy, "method");
  const char* idText = json_string_value(json_object_get(copy, "id"));
  uuid id;
  if (idText != NULL && uuid_Validate(idText) && uuid_Parse(&id, idText) == 0) {
    if (NotificationEngine_Find(engine, id.text) != NULL) {
      json_decref(copy);
      return MakeError(out, "A notification with this id already exists", 0);
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  NotificationDefinition* d = NULL;
  if (NotificationDefinition_InitializePtr(copy, &d) != 0) {
    json_decref(copy);
    return MakeError(out, "Failed to initialize notification", 0);
  }
  if (NotificationDefinition_Save(d) != 0) {
    NotificationDefinition_DisposePtr(&d);
    return MakeError(out, "Failed to save notification file", 0);
  }
  LinkedList_AddLast(&engine->definitions, d);
  if (engine->device != NULL) NotificationEngine_EnsurePoint(engine, d);
  *out = json_pack("{s:b,s:s}", "ok", 1, "id", d->id.text);
  return 0;
}

static int Update(NotificationEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return MakeError(out, "Missing 'id'", 0);
  NotificationDefinition* old = NotificationEngine_Find(engine, id);
  if (old == NULL) return MakeError(out, "Notification not found", 0);
  json_t* copy = old->json != NULL ? json_deep_copy(old->json) : json_object();
  if (copy == NULL) return MakeError(out, "Failed to copy old definition", 0);
  const char* key;
  json_t* value;
  json_object_foreach(body, key, value) {
    if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0) continue;
    json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(old->id.text));
  NotificationDefinition* d = NULL;
  if (NotificationDefinition_InitializePtr(copy, &d) != 0) {
    json_decref(copy);
    return MakeError(out, "Failed to initialize updated notification", 0);
  }
  if (NotificationDefinition_Save(d) != 0) {
    NotificationDefinition_DisposePtr(&d);
    return MakeError(out, "Failed to save notification file", 0);
  }
  char before[NOTIFICATION_POINT_NAME_MAX], after[NOTIFICATION_POINT_NAME_MAX];
  NotificationDefinition_TriggerPointName(old, before, sizeof before);
  NotificationDefinition_TriggerPointName(d, after, sizeof after);
  if (strcmp(before, after) != 0) NotificationEngine_RemovePoint(engine, old);
  // The old one goes before the new one takes its place (and its points).
  LinkedList_Remove(&engine->definitions, old);
  NotificationDefinition_DisposePtr(&old);
  LinkedList_AddLast(&engine->definitions, d);
  if (engine->device != NULL) NotificationEngine_EnsurePoint(engine, d);
  return MakeOK(out, "Updated");
}

static int Delete(NotificationEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return MakeError(out, "Missing 'id'", 0);
  NotificationDefinition* d = NotificationEngine_Find(engine, id);
  if (d == NULL) return MakeError(out, "Notification not found", 0);
  // The found report's own id text names the files: the request's text is only compared.
  char path[256];
  snprintf(path, sizeof path, "%s/%s.json", NOTIFICATIONS_FOLDER, d->id.text);
  remove(Folder_GetFullPath(path));
  NotificationEngine_RemovePoint(engine, d);
  LinkedList_Remove(&engine->definitions, d);
  NotificationDefinition_DisposePtr(&d);
  return MakeOK(out, "Deleted");
}

int NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** out) {
  if (engine == NULL || message == NULL || out == NULL) return -1;
  *out = NULL;
  if (!json_is_object(body)) body = NULL;
  const char* method = NULL;
  if (message->method.type == ComValue_Type_STRING && message->method.payload.text[0] != 0)
    method = message->method.payload.text;
  else
    method = json_string_value(json_object_get(body, "method"));
  if (method == NULL) return MakeError(out, "Missing 'method'", -2);
  if (strcmp(method, "list") == 0) return List(engine, body, out);
  if (strcmp(method, "get") == 0) return Get(engine, body, out);
  if (strcmp(method, "create") == 0) return Create(engine, body, out);
  if (strcmp(method, "update") == 0) return Update(engine, body, out);
  if (strcmp(method, "delete") == 0) return Delete(engine, body, out);
  return MakeError(out, "Unknown method", -3);
}
