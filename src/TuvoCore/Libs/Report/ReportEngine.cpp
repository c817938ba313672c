#include "Report/ReportEngine.h"

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Definitions/Definitions.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"

#define TAG "ReportEngine"

// --- points -----------------------------------------------------------------

static void ForgetPoints(ReportDefinition* d) {
  d->triggerPoint = NULL;
  d->lastGeneratedPoint = NULL;
}

static void ForgetAllPoints(ReportEngine* engine) {
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) ForgetPoints((ReportDefinition*)n->item);
}

static int MakePoint(VirtualDevice* device, const char* name, json_t* json, VirtualPoint** out) {
  return Definitions_MakePoint(device, name, json, out, TAG);
}

int ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* d) {
  if (engine == NULL || d == NULL) return -1;
  if (engine->device == NULL) return -2;
  char trigger[REPORT_POINT_NAME_MAX], last[REPORT_POINT_NAME_MAX];
  ReportDefinition_TriggerPointName(d, trigger, sizeof trigger);
  ReportDefinition_LastGeneratedPointName(d, last, sizeof last);
  if (trigger[0] == 0 || last[0] == 0) return -3;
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
  if (d->lastGeneratedPoint == NULL &&
      MakePoint(engine->device, last,
                json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", last, "direction", 1, "type", ComValue_Type_UI64, "value",
                          "UI64(0)", "unit", ""),
                &d->lastGeneratedPoint) < 0)
    result = -5;
  ReportDefinition_PublishLastGenerated(d);
  return result;
}

void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* d) {
  if (d == NULL) return;
  if (engine != NULL && engine->device != NULL) {
    // Reports of the same name share their points: only the named points go, found afresh.
    char names[2][REPORT_POINT_NAME_MAX];
    ReportDefinition_TriggerPointName(d, names[0], sizeof names[0]);
    ReportDefinition_LastGeneratedPointName(d, names[1], sizeof names[1]);
    for (auto& name : names) {
      VirtualPoint* p = NULL;
      if (VirtualDevice_GetPoint(engine->device, name, &p) == 0 && p != NULL) {
        for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) {
          ReportDefinition* other = (ReportDefinition*)n->item;
          if (other->triggerPoint == p) other->triggerPoint = NULL;
          if (other->lastGeneratedPoint == p) other->lastGeneratedPoint = NULL;
        }
        VirtualDevice_DestroyPoint(engine->device, &p);
      }
    }
  }
  ForgetPoints(d);
}

// --- device model -----------------------------------------------------------

int ReportEngine_DeviceCreate(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)data;
  ReportEngine* engine = (ReportEngine*)context;
  if (engine == NULL || device == NULL) return -1;
  engine->device = device;
  ForgetAllPoints(engine);
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
    ReportEngine_EnsurePoint(engine, (ReportDefinition*)n->item);
  return 0;
}

json_t* ReportEngine_DeviceGet(void* context) {
  (void)context;
  return json_pack("{s:s}", "description", "Auto-generated Reports device");
}

int ReportEngine_DeviceDestroy(void* context, const char* deviceId) {
  (void)deviceId;
  ReportEngine* engine = (ReportEngine*)context;
  if (engine != NULL) {
    engine->device = NULL;
    ForgetAllPoints(engine);
  }
  return 0;
}

static int SetUpDevice(ReportEngine* engine) {
  return Definitions_SetUpDevice(engine, REPORTS_MODEL, "Reports", REPORTS_DEVICE_SEED, REPORTS_DEVICE_NAME,
                                 ReportEngine_DeviceCreate, ReportEngine_DeviceGet, ReportEngine_DeviceDestroy,
                                 &engine->model, &engine->device, TAG, "ReportEngine");
}

// --- engine -----------------------------------------------------------------

static int Take(void* context, json_t* json) {
  ReportEngine* engine = (ReportEngine*)context;
  ReportDefinition* d = NULL;
  int r = ReportDefinition_InitializePtr(json, &d);
  if (r != 0) {
    json_decref(json);
    return r;
  }
  // Two files naming one id would share one output folder.
  if (ReportEngine_Find(engine, d->id.text) != NULL || LinkedList_AddLast(&engine->definitions, d) != 0) {
    ReportDefinition_DisposePtr(&d);
    return -3;
  }
  return 0;
}

static void LoadAll(ReportEngine* engine) {
  Definitions_LoadFolder(REPORTS_FOLDER, TAG, "ReportEngine", Take, engine);
}

int ReportEngine_Initialize(ReportEngine** out) {
  if (out == NULL) return -1;
  *out = NULL;
  ReportEngine* engine = (ReportEngine*)WAllocator_Calloc(sizeof(ReportEngine));
  if (engine == NULL) return -2;
  LinkedList_Initialize(&engine->definitions);
  engine->rotation = -1;
  if (!Folder_Exists(REPORTS_FOLDER) && Folder_Create(REPORTS_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "ReportEngine: Failed to create folder '%s'", REPORTS_FOLDER);
    WAllocator_Free(engine);
    return -3;
  }
  if (!Folder_Exists(REPORTS_OUTPUT_FOLDER) && Folder_Create(REPORTS_OUTPUT_FOLDER) < 0)
    NLOG(NLOG_ERR, TAG, "ReportEngine: Failed to create folder '%s'", REPORTS_OUTPUT_FOLDER);
  LoadAll(engine);
  if (SetUpDevice(engine) != 0) {
    NLOG(NLOG_ERR, TAG, "ReportEngine: Warning — failed to set up VirtualDevice");
  } else {
    for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
      ReportEngine_EnsurePoint(engine, (ReportDefinition*)n->item);
  }
  *out = engine;
  return 0;
}

void ReportEngine_Dispose(ReportEngine* engine) {
  if (engine == NULL) return;
  // The model outlives the engine in the device manager.
  Definitions_ReleaseModel(engine->model, REPORTS_MODEL, engine);
  while (engine->definitions.count > 0) {
    ReportDefinition* d = (ReportDefinition*)LinkedList_RemoveFirst(&engine->definitions);
    ReportDefinition_DisposePtr(&d);
  }
  LinkedList_Dispose(&engine->definitions);
  WAllocator_Free(engine);
}

void ReportEngine_Work(ReportEngine* engine, uint64_t now) {
  if (engine == NULL) return;
  int32_t n = engine->definitions.count;
  if (n <= 0) return;
  engine->rotation = engine->rotation + 1 < n ? engine->rotation + 1 : 0;
  LinkedListNode* node = engine->definitions.first;
  for (int32_t i = 0; i < engine->rotation && node != NULL; i++) node = node->next;
  uint32_t budget = REPORTS_TURN_BUDGET;
  for (int32_t k = 0; k < n; k++) {
    if (node == NULL) node = engine->definitions.first;
    if (node == NULL) break;
    ReportDefinition* d = (ReportDefinition*)node->item;
    node = node->next;
    if (engine->device != NULL && (d->triggerPoint == NULL || d->lastGeneratedPoint == NULL))
      ReportEngine_EnsurePoint(engine, d);
    ReportDefinition_Work(d, now, &budget);
  }
}

ReportDefinition* ReportEngine_Find(ReportEngine* engine, const char* id) {
  if (engine == NULL || id == NULL) return NULL;
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) {
    ReportDefinition* d = (ReportDefinition*)n->item;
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

static int List(ReportEngine* engine, json_t* body, json_t** out) {
  int definitions = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (LinkedListNode* n = engine->definitions.first; n != NULL && list != NULL; n = n->next) {
    ReportDefinition* d = (ReportDefinition*)n->item;
    if (definitions)
      json_array_append(list, d->json);
    else
      json_array_append_new(list, ReportDefinition_ToSummaryJSON(d));
  }
  *out = list;
  return 0;
}

static int Get(ReportEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return MakeError(out, "Missing 'id'", 0);
  ReportDefinition* d = ReportEngine_Find(engine, id);
  if (d == NULL) return MakeError(out, "Report not found", 0);
  *out = ReportDefinition_ToDetailsJSON(d);
  return 0;
}

static int Create(ReportEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  json_t* source = json_object_get(body, "definition");
  if (!json_is_object(source)) source = body;
  json_t* copy = json_deep_copy(source);
  if (copy == NULL) return MakeError(out, "Failed to copy definition", 0);
  json_object_del(copy, "method");
  const char* idText = json_string_value(json_object_get(copy, "id"));
  uuid id;
  if (idText != NULL && uuid_Validate(idText) && uuid_Parse(&id, idText) == 0) {
    if (ReportEngine_Find(engine, id.text) != NULL) {
      json_decref(copy);
      return MakeError(out, "A report with this id already exists", 0);
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  ReportDefinition* d = NULL;
  if (ReportDefinition_InitializePtr(copy, &d) != 0) {
    json_decref(copy);
    return MakeError(out, "Failed to initialize report", 0);
  }
  if (ReportDefinition_Save(d) != 0) {
    ReportDefinition_DisposePtr(&d);
    return MakeError(out, "Failed to save report file", 0);
  }
  LinkedList_AddLast(&engine->definitions, d);
  if (engine->device != NULL) ReportEngine_EnsurePoint(engine, d);
  *out = json_pack("{s:b,s:s}", "ok", 1, "id", d->id.text);
  return 0;
}

static int Update(ReportEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return MakeError(out, "Missing 'id'", 0);
  ReportDefinition* old = ReportEngine_Find(engine, id);
  if (old == NULL) return MakeError(out, "Report not found", 0);
  json_t* copy = old->json != NULL ? json_deep_copy(old->json) : json_object();
  if (copy == NULL) return MakeError(out, "Failed to copy old definition", 0);
  const char* key;
  json_t* value;
  json_object_foreach(body, key, value) {
    if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0) continue;
    json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(old->id.text));
  ReportDefinition* d = NULL;
  if (ReportDefinition_InitializePtr(copy, &d) != 0) {
    json_decref(copy);
    return MakeError(out, "Failed to initialize updated report", 0);
  }
  if (ReportDefinition_Save(d) != 0) {
    ReportDefinition_DisposePtr(&d);
    return MakeError(out, "Failed to save report file", 0);
  }
  char before[REPORT_POINT_NAME_MAX], after[REPORT_POINT_NAME_MAX];
  ReportDefinition_TriggerPointName(old, before, sizeof before);
  ReportDefinition_TriggerPointName(d, after, sizeof after);
  if (strcmp(before, after) != 0) ReportEngine_RemovePoint(engine, old);
  // The old one lets go of its series (and ends its generation) before the new one takes them.
  LinkedList_Remove(&engine->definitions, old);
  ReportDefinition_DisposePtr(&old);
  LinkedList_AddLast(&engine->definitions, d);
  if (engine->device != NULL) ReportEngine_EnsurePoint(engine, d);
  return MakeOK(out, "Updated");
}

static int Delete(ReportEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return MakeError(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return MakeError(out, "Missing 'id'", 0);
  ReportDefinition* d = ReportEngine_Find(engine, id);
  if (d == NULL) return MakeError(out, "Report not found", 0);
  // The found report's own id text names the files: the request's text is only compared.
  char path[REPORT_PATH_MAX];
  snprintf(path, sizeof path, "%s/%s.json", REPORTS_FOLDER, d->id.text);
  remove(Folder_GetFullPath(path));
  ReportEngine_RemovePoint(engine, d);
  ReportDefinition_DeleteOutput(d);
  LinkedList_Remove(&engine->definitions, d);
  ReportDefinition_DisposePtr(&d);
  return MakeOK(out, "Deleted");
}

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** out) {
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
