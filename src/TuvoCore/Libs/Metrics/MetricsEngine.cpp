#include "Metrics/MetricsEngine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Definitions/Definitions.h"
#include "DateTimeMS/DateTimeMS.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

#define TAG "Metrics"

// --- points -----------------------------------------------------------------

static void ForgetPoints(MetricsDefinition* d) {
  d->livePoint = NULL;
  d->triggerPoint = NULL;
  d->deviationPoint = NULL;
}

static void ForgetAllPoints(MetricsEngine* engine) {
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) ForgetPoints((MetricsDefinition*)n->item);
}

// 1 made, 0 found, -1 failed.
static int MakePoint(VirtualDevice* device, const char* name, json_t* json, VirtualPoint** out) {
  return Definitions_MakePoint(device, name, json, out, TAG);
}

int MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* d) {
  if (engine == NULL || d == NULL) return -1;
  if (engine->device == NULL) return -2;
  char live[METRICS_POINT_NAME_MAX], trigger[METRICS_POINT_NAME_MAX], deviation[METRICS_POINT_NAME_MAX];
  MetricsDefinition_LivePointName(d, live, sizeof live);
  MetricsDefinition_TriggerPointName(d, trigger, sizeof trigger);
  MetricsDefinition_DeviationPointName(d, deviation, sizeof deviation);
  if (live[0] == 0 || trigger[0] == 0 || deviation[0] == 0) return -3;
  if (d->livePoint == NULL &&
      MakePoint(engine->device, live,
                json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", live, "direction", 1, "type", ComValue_Type_DOUBLE, "value",
                          "DOUBLE(0.00)", "unit", d->outputUnit),
                &d->livePoint) < 0)
    return -4;
  if (d->triggerPoint == NULL) {
    int r = MakePoint(engine->device, trigger,
                      json_pack("{s:s,s:i,s:i,s:s,s:s,s:s}", "name", trigger, "direction", 0, "type",
                                ComValue_Type_BOOL, "value", "BOOL(False)", "pulse", "BOOL(True)", "default",
                                "BOOL(False)"),
                      &d->triggerPoint);
    if (r < 0) return -5;
    if (r == 1) {
      // A true value stored in the device file must not fire at start-up.
      d->triggerPoint->value = d->triggerPoint->defaultValue;
      d->triggerPoint->written = d->triggerPoint->defaultValue;
    }
  }
  if (MetricsDefinition_HasCheck(d) && d->deviationPoint == NULL &&
      MakePoint(engine->device, deviation,
                json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", deviation, "direction", 1, "type", ComValue_Type_DOUBLE,
                          "value", "DOUBLE(0.00)", "unit", d->outputUnit),
                &d->deviationPoint) < 0)
    return -6;
  MetricsDefinition_PublishValue(d);
  MetricsDefinition_PublishDeviation(d);
  return 0;
}

void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* d) {
  if (d == NULL) return;
  if (engine != NULL && engine->device != NULL) {
    VirtualPoint** points[3] = {&d->livePoint, &d->triggerPoint, &d->deviationPoint};
    for (VirtualPoint** p : points)
      if (*p != NULL) VirtualDevice_DestroyPoint(engine->device, p);
  }
  ForgetPoints(d);
}

// --- device model -----------------------------------------------------------

int MetricsEngine_DeviceCreate(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)data;
  MetricsEngine* engine = (MetricsEngine*)context;
  if (engine == NULL || device == NULL) return -1;
  engine->device = device;
  ForgetAllPoints(engine);
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
    MetricsEngine_EnsurePoint(engine, (MetricsDefinition*)n->item);
  return 0;
}

json_t* MetricsEngine_DeviceGet(void* context) {
  (void)context;
  return json_pack("{s:s}", "description", "Auto-generated Metrics device");
}

int MetricsEngine_DeviceDestroy(void* context, const char* deviceId) {
  (void)deviceId;
  MetricsEngine* engine = (MetricsEngine*)context;
  if (engine != NULL) {
    engine->device = NULL;
    ForgetAllPoints(engine);
  }
  return 0;
}

static int SetUpDevice(MetricsEngine* engine) {
  return Definitions_SetUpDevice(engine, METRICS_MODEL, "Metrics", METRICS_DEVICE_SEED, METRICS_DEVICE_NAME,
                                 MetricsEngine_DeviceCreate, MetricsEngine_DeviceGet, MetricsEngine_DeviceDestroy,
                                 &engine->model, &engine->device, TAG, "MetricsEngine");
}

// --- engine -----------------------------------------------------------------

static int Take(void* context, json_t* json) {
  MetricsEngine* engine = (MetricsEngine*)context;
  MetricsDefinition* d = NULL;
  int r = MetricsDefinition_InitializePtr(json, &d);
  if (r != 0) {
    json_decref(json);
    return r;
  }
  // Two files naming one id would share one output series.
  if (MetricsEngine_Find(engine, d->id.text) != NULL || LinkedList_AddLast(&engine->definitions, d) != 0) {
    MetricsDefinition_DisposePtr(&d);
    return -3;
  }
  return 0;
}

static void Load(MetricsEngine* engine) { Definitions_LoadFolder(METRICS_FOLDER, TAG, "MetricsEngine", Take, engine); }

int MetricsEngine_Initialize(MetricsEngine** out) {
  if (out == NULL) return -1;
  *out = NULL;
  MetricsEngine* engine = (MetricsEngine*)WAllocator_Calloc(sizeof(MetricsEngine));
  if (engine == NULL) return -1;
  LinkedList_Initialize(&engine->definitions);
  engine->rotation = -1;
  // A link in place of the folder is refused: saves would land outside the storage root.
  if (Folder_CreateNoLink(METRICS_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "MetricsEngine: Failed to create folder '%s'", METRICS_FOLDER);
    WAllocator_Free(engine);
    return -3;
  }
  Load(engine);
  if (SetUpDevice(engine) != 0) {
    NLOG(NLOG_ERR, TAG, "MetricsEngine: Warning — failed to set up VirtualDevice");
  } else {
    for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
      MetricsEngine_EnsurePoint(engine, (MetricsDefinition*)n->item);
  }
  *out = engine;
  return 0;
}

void MetricsEngine_Work(MetricsEngine* engine, uint64_t now) {
  if (engine == NULL) return;
  int32_t n = engine->definitions.count;
  if (n <= 0) return;
  engine->rotation = engine->rotation + 1 < n ? engine->rotation + 1 : 0;
  LinkedListNode* node = engine->definitions.first;
  for (int32_t i = 0; i < engine->rotation && node != NULL; i++) node = node->next;
  uint32_t budget = METRICS_TURN_BUDGET;
  for (int32_t k = 0; k < n; k++) {
    if (node == NULL) node = engine->definitions.first;
    if (node == NULL) break;
    MetricsDefinition* d = (MetricsDefinition*)node->item;
    node = node->next;
    if (engine->device != NULL &&
        (d->livePoint == NULL || d->triggerPoint == NULL || (MetricsDefinition_HasCheck(d) && d->deviationPoint == NULL)))
      MetricsEngine_EnsurePoint(engine, d);
    MetricsDefinition_Work(d, now, &budget);
  }
}

void MetricsEngine_SyncAll(MetricsEngine* engine) {
  if (engine == NULL) return;
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next)
    MetricsDefinition_Sync((MetricsDefinition*)n->item);
}

void MetricsEngine_Dispose(MetricsEngine* engine) {
  if (engine == NULL) return;
  // The model outlives the engine in the device manager.
  Definitions_ReleaseModel(engine->model, METRICS_MODEL, engine);
  while (engine->definitions.count > 0) {
    MetricsDefinition* d = (MetricsDefinition*)LinkedList_RemoveFirst(&engine->definitions);
    MetricsDefinition_DisposePtr(&d);
  }
  LinkedList_Dispose(&engine->definitions);
  WAllocator_Free(engine);
}

MetricsDefinition* MetricsEngine_Find(MetricsEngine* engine, const char* id) {
  if (engine == NULL || id == NULL) return NULL;
  for (LinkedListNode* n = engine->definitions.first; n != NULL; n = n->next) {
    MetricsDefinition* d = (MetricsDefinition*)n->item;
    if (strcmp(d->id.text, id) == 0) return d;
  }
  return NULL;
}

// --- methods ----------------------------------------------------------------

static int Error(json_t** out, const char* text, int code) {
  *out = json_pack("{s:b,s:s}", "ok", 0, "error", text);
  return code;
}

static int List(MetricsEngine* engine, json_t* body, json_t** out) {
  int definitions = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (LinkedListNode* n = engine->definitions.first; n != NULL && list != NULL; n = n->next) {
    MetricsDefinition* d = (MetricsDefinition*)n->item;
    if (definitions)
      json_array_append(list, d->json);
    else
      json_array_append_new(list, MetricsDefinition_ToSummaryJSON(d));
  }
  *out = list;
  return 0;
}

static int Get(MetricsEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return Error(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return Error(out, "Missing 'id'", 0);
  MetricsDefinition* d = MetricsEngine_Find(engine, id);
  if (d == NULL) return Error(out, "Metric not found", 0);
  json_t* h = json_object_get(body, "history");
  json_int_t count = json_is_integer(h) ? json_integer_value(h) : METRICS_HISTORY_DEFAULT;
  if (count < 0) count = 0;
  if (count > METRICS_HISTORY_MAX) count = METRICS_HISTORY_MAX;
  *out = MetricsDefinition_ToDetailsJSON(d, (int)count);
  return 0;
}

static int Create(MetricsEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return Error(out, "Missing request body", 0);
  json_t* source = json_object_get(body, "definition");
  if (!json_is_object(source)) source = body;
  json_t* copy = json_deep_copy(source);
  if (copy == NULL) return Error(out, "Failed to copy definition", 0);
  json_object_del(copy, "method");
  const char* idText = json_string_value(json_object_get(copy, "id"));
  uuid id;
  if (idText != NULL && uuid_Validate(idText) && uuid_Parse(&id, idText) == 0) {
    if (MetricsEngine_Find(engine, id.text) != NULL) {
      json_decref(copy);
      return Error(out, "A metric with this id already exists", 0);
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  MetricsDefinition* d = NULL;
  int r = MetricsDefinition_InitializePtr(copy, &d);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to initialize metric (err=%i)", r);
    json_decref(copy);
    return Error(out, "Failed to initialize metric", 0);
  }
  if (d->startTime == 0) {
    d->startTime = MetricsDefinition_AlignSlotStart(d, SystemTimeMS(NULL));
    MetricsDefinition_StoreStartTime(d);
  }
  if (MetricsDefinition_Save(d) != 0) {
    MetricsDefinition_DisposePtr(&d);
    return Error(out, "Failed to save metric file", 0);
  }
  LinkedList_AddLast(&engine->definitions, d);
  if (engine->device != NULL) MetricsEngine_EnsurePoint(engine, d);
  *out = json_pack("{s:b,s:s}", "ok", 1, "id", d->id.text);
  return 0;
}

static int NameOf(const MetricsDefinition* d, char* buffer, int size) {
  MetricsDefinition_LivePointName(d, buffer, size);
  return 0;
}

static int Update(MetricsEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return Error(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return Error(out, "Missing 'id'", 0);
  MetricsDefinition* old = MetricsEngine_Find(engine, id);
  if (old == NULL) return Error(out, "Metric not found", 0);
  json_t* copy = old->json != NULL ? json_deep_copy(old->json) : json_object();
  if (copy == NULL) return Error(out, "Failed to copy old definition", 0);
  const char* key;
  json_t* value;
  json_object_foreach(body, key, value) {
    if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0) continue;
    json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(old->id.text));
  MetricsDefinition* d = NULL;
  int r = MetricsDefinition_InitializePtr(copy, &d);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to initialize updated metric (err=%i)", r);
    json_decref(copy);
    return Error(out, "Failed to initialize updated metric", 0);
  }
  if (MetricsDefinition_Save(d) != 0) {
    MetricsDefinition_DisposePtr(&d);
    return Error(out, "Failed to save metric file", 0);
  }
  char before[METRICS_POINT_NAME_MAX], after[METRICS_POINT_NAME_MAX];
  NameOf(old, before, sizeof before);
  NameOf(d, after, sizeof after);
  if (strcmp(before, after) != 0) MetricsEngine_RemovePoint(engine, old);
  // The old one lets go of its series before the new one takes them.
  LinkedList_Remove(&engine->definitions, old);
  MetricsDefinition_DisposePtr(&old);
  LinkedList_AddLast(&engine->definitions, d);
  if (engine->device != NULL) MetricsEngine_EnsurePoint(engine, d);
  *out = json_pack("{s:b,s:s}", "ok", 1, "message", "Updated");
  return 0;
}

static int Delete(MetricsEngine* engine, json_t* body, json_t** out) {
  if (body == NULL) return Error(out, "Missing request body", 0);
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return Error(out, "Missing 'id'", 0);
  MetricsDefinition* d = MetricsEngine_Find(engine, id);
  if (d == NULL) return Error(out, "Metric not found", 0);
  // The found metric's own id text names the file: the request's text is only compared.
  char path[128];
  snprintf(path, sizeof path, "%s/%s.json", METRICS_FOLDER, d->id.text);
  // Never through a link in place of the folder (outside the storage root); a
  // file that stays would bring the metric back at the next start.
  if (Folder_CreateNoLink(METRICS_FOLDER) < 0 || (remove(path) != 0 && errno != ENOENT)) {
    NLOG(NLOG_ERR, TAG, "Failed to delete %s: %s", path, strerror(errno));
    return Error(out, "Failed to delete metric file", 0);
  }
  MetricsEngine_RemovePoint(engine, d);
  if (d->output != NULL) {
    MetricsDefinition_DeleteOutput(d);
  } else {
    // Never opened (disabled, or sources not resolved yet): the files may still be there.
    TimeSeries* ts = NULL;
    int r = TimeSeriesRegistry_Acquire(d->outputId.text, TIMESERIESREGISTRY_WRITER, &ts);
    if (r >= 0 && ts != NULL) {
      TimeSeries_Delete(ts);
      TimeSeriesRegistry_Release(d->outputId.text, TIMESERIESREGISTRY_WRITER);
    }
  }
  LinkedList_Remove(&engine->definitions, d);
  MetricsDefinition_DisposePtr(&d);
  *out = json_pack("{s:b,s:s}", "ok", 1, "message", "Deleted");
  return 0;
}

int MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** out) {
  if (engine == NULL || message == NULL || out == NULL) return -1;
  *out = NULL;
  if (!json_is_object(body)) body = NULL;
  // The body's method first: it is signed with the body, the message's is not.
  const char* method = json_string_value(json_object_get(body, "method"));
  if ((method == NULL || method[0] == 0) && message->method.type == ComValue_Type_STRING &&
      message->method.payload.text[0] != 0)
    method = message->method.payload.text;
  if (method == NULL) return Error(out, "Missing 'method'", -2);
  if (strcmp(method, "list") == 0) return List(engine, body, out);
  if (strcmp(method, "get") == 0) return Get(engine, body, out);
  if (strcmp(method, "create") == 0) return Create(engine, body, out);
  if (strcmp(method, "update") == 0) return Update(engine, body, out);
  if (strcmp(method, "delete") == 0) return Delete(engine, body, out);
  return Error(out, "Unknown method", -3);
}
