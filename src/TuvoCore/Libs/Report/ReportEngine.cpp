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
  // A link in place of a folder is refused: saves would land outside the storage root.
  if (Folder_CreateNoLink(REPORTS_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "ReportEngine: Failed to create folder '%s'", REPORTS_FOLDER);
    WAllocator_Free(engine);
    return -3;
  }
  if (Folder_CreateNoLink(REPORTS_OUTPUT_FOLDER) < 0)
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

static int Read(json_t* json, void** out) {
  ReportDefinition* d = NULL;
  int r = ReportDefinition_InitializePtr(json, &d);
  *out = d;
  return r;
}
static const char* IdText(const void* d) { return ((ReportDefinition*)d)->id.text; }
static json_t* Json(const void* d) { return ((ReportDefinition*)d)->json; }
static int Save(void* d) { return ReportDefinition_Save((ReportDefinition*)d); }
static void Dispose(void* d) {
  ReportDefinition* p = (ReportDefinition*)d;
  ReportDefinition_DisposePtr(&p);
}
static json_t* Summary(void* d) { return ReportDefinition_ToSummaryJSON((ReportDefinition*)d); }
static json_t* Details(void* d) { return ReportDefinition_ToDetailsJSON((ReportDefinition*)d); }
static void TriggerName(const void* d, char* buffer, int size) { ReportDefinition_TriggerPointName((const ReportDefinition*)d, buffer, size); }
static void Ensure(void* engine, void* d) {
  if (((ReportEngine*)engine)->device != NULL) ReportEngine_EnsurePoint((ReportEngine*)engine, (ReportDefinition*)d);
}
static void Remove(void* engine, void* d) { ReportEngine_RemovePoint((ReportEngine*)engine, (ReportDefinition*)d); }
static void DeleteExtras(void* d) { ReportDefinition_DeleteOutput((ReportDefinition*)d); }

static const DefinitionsKind kKind = {REPORTS_FOLDER, "Report", "report", Read, IdText, Json, Save, Dispose, Summary,
                                      Details, TriggerName, Ensure, Remove, DeleteExtras};

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** out) {
  if (engine == NULL) return -1;
  return Definitions_HandleMessage(&kKind, engine, &engine->definitions, message, body, out);
}
