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
  // A link in place of the folder is refused: saves would land outside the storage root.
  if (Folder_CreateNoLink(NOTIFICATIONS_FOLDER) < 0) {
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

static int Read(json_t* json, void** out) {
  NotificationDefinition* d = NULL;
  int r = NotificationDefinition_InitializePtr(json, &d);
  *out = d;
  return r;
}
static const char* IdText(const void* d) { return ((NotificationDefinition*)d)->id.text; }
static json_t* Json(const void* d) { return ((NotificationDefinition*)d)->json; }
static int Save(void* d) { return NotificationDefinition_Save((NotificationDefinition*)d); }
static void Dispose(void* d) {
  NotificationDefinition* p = (NotificationDefinition*)d;
  NotificationDefinition_DisposePtr(&p);
}
static json_t* Summary(void* d) { return NotificationDefinition_ToSummaryJSON((NotificationDefinition*)d); }
static json_t* Details(void* d) { return NotificationDefinition_ToDetailsJSON((NotificationDefinition*)d); }
static void TriggerName(const void* d, char* buffer, int size) { NotificationDefinition_TriggerPointName((const NotificationDefinition*)d, buffer, size); }
static void Ensure(void* engine, void* d) {
  if (((NotificationEngine*)engine)->device != NULL) NotificationEngine_EnsurePoint((NotificationEngine*)engine, (NotificationDefinition*)d);
}
static void Remove(void* engine, void* d) { NotificationEngine_RemovePoint((NotificationEngine*)engine, (NotificationDefinition*)d); }

static const DefinitionsKind kKind = {NOTIFICATIONS_FOLDER, "Notification", "notification", Read, IdText, Json, Save, Dispose, Summary,
                                      Details, TriggerName, Ensure, Remove, NULL};

int NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** out) {
  if (engine == NULL) return -1;
  return Definitions_HandleMessage(&kKind, engine, &engine->definitions, message, body, out);
}
