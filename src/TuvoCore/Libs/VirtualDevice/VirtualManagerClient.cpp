// The client protocol of the device manager on "STRING(VirtualDevice)": the
// request handler with its rights gates, and the queue of point values pushed
// to the clients that keep asking.
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "VirtualDevice/ProcessStore.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviSession.h"

#define TAG "VirtualManager"
#define LOGPREFIX "VirtualManager_JSON_Received: "

// --- client pushes ----------------------------------------------------------------------------

static void refuseLong(VirtualManager* manager, const char* key) {
  if (manager->longTextLogged) return;
  manager->longTextLogged = 1;
  NLOG(NLOG_ERR, TAG, "VirtualManager_EnqueueUpdate: not queued, its key or value text is too long: %.64s", key);
}

int VirtualManager_EnqueueUpdate(const char* key, const char* valueText, int set) {
  VirtualManager* manager = g_VirtualManager;
  if (key == NULL || valueText == NULL) return -1;
  if (manager == NULL) return -2;
    // Cutting either text would push a value nobody can parse, or to another point.
  if (strlen(key) >= VIRTUALMANAGER_QUEUE_KEY || strlen(valueText) >= VIRTUALMANAGER_QUEUE_VALUE) {
    refuseLong(manager, key);
    return -3;
  }
  for (uint32_t i = 0, at = manager->head; i < manager->count; i++, at = (at + 1) % VIRTUALMANAGER_QUEUE_SIZE) {
    VirtualManagerUpdate* entry = &manager->queue[at];
    if (strcmp(entry->key, key) != 0) continue;
    snprintf(entry->value, sizeof entry->value, "%s", valueText);
    return 0;
  }
  if (manager->count >= VIRTUALMANAGER_QUEUE_SIZE) return -2;
  VirtualManagerUpdate* entry = &manager->queue[manager->tail];
  snprintf(entry->key, sizeof entry->key, "%s", key);
  snprintf(entry->value, sizeof entry->value, "%s", valueText);
  entry->set = set ? 1 : 0;
  manager->tail = (manager->tail + 1) % VIRTUALMANAGER_QUEUE_SIZE;
  manager->count++;
  return 0;
}

int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value) {
  if (g_VirtualManager == NULL || point == NULL || value == NULL || point->name == NULL) return -1;
  char key[VIRTUALMANAGER_QUEUE_KEY];
  int n = snprintf(key, sizeof key, "%s.%s", point->device != NULL ? point->device->id.text : "", point->name);
  int rc;
  if (n < 0 || n >= (int)sizeof key) {
    refuseLong(g_VirtualManager, key);
    rc = -3;
  } else {
    rc = VirtualManager_EnqueueUpdate(key, ComValue_ToString(value), 0);
  }
  VirtualManager_PumpUpdates();
  return rc;
}

// One queue entry as its pushed message; 0 sent, else the pump stops with it at the head.
static int sendEntry(VirtualManager* manager, const VirtualManagerUpdate* entry) {
  json_t* body = entry->set ? json_pack("{s:s, s:s, s:s}", "cmd", "set", "id", entry->key, "value", entry->value)
                            : json_pack("{s:s, s:s}", "src", entry->key, "value", entry->value);
  ComMessage* message = NULL;
  int rc = body != NULL ? vOviSession_CreateJSONMessage(manager->coreSession, NULL, ComMessage_Type_UnAck,
                                                         entry->set ? "point" : "value", body, &message)
                        : -1;
  json_decref(body);
  if (rc != 0 || message == NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_PumpUpdates: vOviSession_CreateJSONMessage failed for %s", entry->key);
    return -1;
  }
  rc = vOviSession_SendMessage(manager->coreSession, message, 0, 1, VirtualManager_PointUpdateCallback, manager);
  if (rc != 0) {
    vOviSession_DestroyMessage(manager->coreSession, message);
    NLOG(NLOG_ERR, TAG, "VirtualManager_PumpUpdates: vOviSession_SendMessage failed with error code: %d", rc);
    return -2;
  }
  return 0;
}

// Pushes go only to a client that keeps asking (a request within 15 s), at most
// 4 in flight and one per 10 ms, so a burst of changes never floods the link.
int VirtualManager_PumpUpdates(void) {
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL) return 0;
  uint64_t now = VirtualPoint_Now();
  if (manager->lastRequest == 0 || now > manager->lastRequest + VIRTUALMANAGER_PUSH_WINDOW_MS) {
    manager->head = manager->tail = manager->count = 0;
    return 0;
  }
  while (manager->count > 0 && manager->inFlight < VIRTUALMANAGER_IN_FLIGHT &&
         (manager->lastSend == 0 || now >= manager->lastSend + VIRTUALMANAGER_PUSH_SPACING_MS) &&
         manager->coreSession != NULL) {
    if (sendEntry(manager, &manager->queue[manager->head]) != 0) break;
    manager->lastSend = now;
    manager->inFlight++;
    manager->head = (manager->head + 1) % VIRTUALMANAGER_QUEUE_SIZE;
    manager->count--;
  }
  return 0;
}

int VirtualManager_PointUpdateCallback(void* context, int event, ComMessage* message, void* response, uint64_t now) {
  (void)context;
  (void)message;
  (void)response;
  (void)now;
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL || event != ComMessage_Event_REMOVED) return 0;
  if (manager->inFlight > 0) manager->inFlight--;
  VirtualManager_PumpUpdates();
  return 0;
}

// --- replies ----------------------------------------------------------------------------------

static const char* text(const json_t* body, const char* key) {
  return json_string_value(json_object_get(body, key));
}

static json_t* hexText(uint32_t value) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%x", value);
  return json_string(buffer);
}

static int fail(json_t** out, const char* message, int code) {
  *out = json_string(message);
  return code;
}

static int emptyReply(json_t** out, int code) {
  *out = json_object();
  return code;
}

static const char* deviceType(VirtualDevice* device) {
  const char* type = json_string_value(json_object_get(device->json, "type"));
  return type != NULL ? type : "device";
}

static const char* deviceName(VirtualDevice* device) {
  const char* name = json_string_value(json_object_get(device->json, "name"));
  return name != NULL ? name : VIRTUALPOINT_NO_NAME;
}

static json_t* pointList(VirtualDevice* device) {
  json_t* points = json_array();
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next)
    json_array_append_new(points, VirtualPoint_GetData((VirtualPoint*)n->item));
  return points;
}

static json_t* deviceDetail(VirtualDevice* device) {
  const char* model = json_string_value(json_object_get(device->json, "model"));
  return json_pack("{s:s, s:s, s:s, s:s, s:o}", "id", device->id.text, "type", deviceType(device), "model",
                   model != NULL ? model : "", "name", deviceName(device), "points", pointList(device));
}

static json_t* settingsCopy(VirtualPoint* point) {
  return point->settings != NULL ? json_deep_copy(point->settings) : json_object();
}

static json_t* modelEntry(VirtualDeviceModel* model) {
  return json_pack("{s:s, s:s, s:s}", "type", model->type, "model", model->id, "name", model->description);
}

// --- gates ------------------------------------------------------------------------------------

static int isCommand(const char* cmd, const char* name) { return cmd != NULL && strcmp(cmd, name) == 0; }

static int gatePoint(const ComMessage* message, const json_t* body) {
  const char* cmd = text(body, "cmd");
  const char* id = text(body, "id");
  if (cmd == NULL) return VirtualManager_GateRoot(message, RIGHTS_PERMISSION_C);
  if (isCommand(cmd, "list")) return VirtualManager_GateDevice(message, id, RIGHTS_PERMISSION_L);
  if (isCommand(cmd, "get")) return VirtualManager_GateEndpoint(message, id, RIGHTS_PERMISSION_R);
  if (isCommand(cmd, "write")) return VirtualManager_GateEndpoint(message, id, RIGHTS_PERMISSION_W);
  if (isCommand(cmd, "set") || isCommand(cmd, "pulse")) {
    // Settings alone are configuration: a client that may not operate the
    // point may still be the one who configures it, and the reverse.
    int settings = json_object_get(body, "settings") != NULL;
    if (text(body, "value") != NULL || isCommand(cmd, "pulse") || !settings) {
      int rc = VirtualManager_GateEndpoint(message, id, RIGHTS_PERMISSION_W);
      if (rc != 0) return rc;
    }
    return settings ? VirtualManager_GateEndpoint(message, id, RIGHTS_PERMISSION_C) : 0;
  }
  return VirtualManager_GateEndpoint(message, id, RIGHTS_PERMISSION_C);
}

static int inList(const char* method, const char* const* names) {
  for (; *names != NULL; names++)
    if (strcmp(method, *names) == 0) return 1;
  return 0;
}

static int gate(const ComMessage* message, const char* method, const json_t* body) {
  static const char* const rootList[] = {"list", "heartbeat", "points", "scan", "processList", NULL};
  static const char* const deviceRead[] = {"get", "resetStatus", "firmwareStatus", NULL};
  static const char* const deviceConfigure[] = {"set", "commit", "reset", "firmwareStart", "installSensor", NULL};
  static const char* const deviceDelete[] = {"deleteSensor", "delete", NULL};
  const char* id = text(body, "id");
  if (inList(method, rootList)) return VirtualManager_GateRoot(message, RIGHTS_PERMISSION_L);
  if (strcmp(method, "model") == 0)
    return VirtualManager_GateRoot(message, isCommand(text(body, "cmd"), "list") ? RIGHTS_PERMISSION_L
                                                                                  : RIGHTS_PERMISSION_R);
  if (strcmp(method, "processGet") == 0) return VirtualManager_GateRoot(message, RIGHTS_PERMISSION_R);
  if (strcmp(method, "processDelete") == 0) return VirtualManager_GateRoot(message, RIGHTS_PERMISSION_D);
  if (strcmp(method, "point") == 0) return gatePoint(message, body);
  if (strcmp(method, "connect") == 0 || strcmp(method, "disconnect") == 0) {
    int rc = VirtualManager_GateEndpoint(message, text(body, "src"), RIGHTS_PERMISSION_C);
    return rc != 0 ? rc : VirtualManager_GateEndpoint(message, text(body, "dst"), RIGHTS_PERMISSION_C);
  }
  if (inList(method, deviceRead)) return VirtualManager_GateDevice(message, id, RIGHTS_PERMISSION_R);
  if (inList(method, deviceConfigure)) return VirtualManager_GateDevice(message, id, RIGHTS_PERMISSION_C);
  if (inList(method, deviceDelete)) return VirtualManager_GateDevice(message, id, RIGHTS_PERMISSION_D);
  // "create", "processSave" and whatever this side does not know.
  return VirtualManager_GateRoot(message, RIGHTS_PERMISSION_C);
}

// What only reads may come in the clear; whatever writes, configures, links or
// removes is taken only as it came through an encrypted session, since a
// clear request may have been read or changed on its way.
static int onlyReads(const char* method, const json_t* body) {
  static const char* const reads[] = {"list",       "heartbeat", "points",      "scan",           "processList", "model",
                                      "processGet", "get",       "resetStatus", "firmwareStatus", NULL};
  if (inList(method, reads)) return 1;
  if (strcmp(method, "point") != 0) return 0;
  const char* cmd = text(body, "cmd");
  return isCommand(cmd, "get") || isCommand(cmd, "list");
}

// --- methods ----------------------------------------------------------------------------------

static int onList(VirtualManager* manager, const ComMessage* message, json_t** out) {
  json_t* devices = json_array();
  for (LinkedListNode* n = manager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    if (!VirtualManager_MayList(message, device)) continue;
    json_array_append_new(devices, json_pack("{s:s, s:s, s:s, s:s, s:o}", "id", device->id.text, "type",
                                             deviceType(device), "model",
                                             device->model != NULL ? device->model->id : "", "name",
                                             deviceName(device), "pointHash", hexText(VirtualDevice_GetHash(device))));
  }
  *out = json_pack("{s:o, s:o, s:o}", "hash", hexText(VirtualManager_GetHash()), "pointsHash",
                   hexText(VirtualManager_GetCombinedPointsHash()), "devices", devices);
  return 0;
}

static int onHeartbeat(VirtualManager* manager, const json_t* body, json_t** out, uint64_t now) {
  manager->heartbeat = now != 0 ? now : 1;
  json_t* hash = hexText(VirtualManager_GetHash());
  json_t* points = hexText(VirtualManager_GetCombinedPointsHash());
  const char* known = text(body, "hash");
  const char* knownPoints = text(body, "pointsHash");
  int match = known != NULL && knownPoints != NULL && strcmp(known, json_string_value(hash)) == 0 &&
              strcmp(knownPoints, json_string_value(points)) == 0;
  *out = json_pack("{s:i, s:s, s:o, s:o, s:b}", "version", 1, "status", "alive", "hash", hash, "pointsHash", points,
                   "match", match);
  return 0;
}

static int onPoints(VirtualManager* manager, const ComMessage* message, const json_t* body, json_t** out) {
  const char* cmd = text(body, "cmd");
  if (cmd == NULL) return emptyReply(out, -1);
  json_t* list = json_array();
  if (strcmp(cmd, "get") == 0) {
    for (LinkedListNode* n = manager->devices.first; n != NULL; n = n->next) {
      VirtualDevice* device = (VirtualDevice*)n->item;
      if (!VirtualManager_MayList(message, device)) continue;
      for (LinkedListNode* p = device->points.first; p != NULL; p = p->next)
        json_array_append_new(list, json_pack("{s:s, s:s}", "id", device->id.text, "name",
                                              ((VirtualPoint*)p->item)->name));
    }
  }
  *out = list;
  return 0;
}

static int onModel(VirtualManager* manager, const json_t* body, json_t** out) {
  const char* cmd = text(body, "cmd");
  if (cmd == NULL) return emptyReply(out, -1);
  if (strcmp(cmd, "list") == 0) {
    json_t* list = json_array();
    for (LinkedListNode* n = manager->models.first; n != NULL; n = n->next)
      json_array_append_new(list, modelEntry((VirtualDeviceModel*)n->item));
    *out = list;
    return 0;
  }
  if (strcmp(cmd, "get") != 0) return -3;
  const char* id = text(body, "model");
  if (id == NULL) return -1;
  VirtualDeviceModel* model = VirtualManager_GetModel(id);
  if (model == NULL) return -2;
  json_t* entry = modelEntry(model);
  if (model->getHandle != NULL) {
    json_t* data = model->getHandle(model->context);
    if (json_is_object(data)) json_object_set(entry, "data", data);
    json_decref(data);
  }
  *out = entry;
  return 0;
}

// "point" with a PointDestination in "id" (every command but "list").
static int onPointAt(const ComMessage* message, const char* cmd, const json_t* body, json_t** out) {
  const char* id = text(body, "id");
  uuid deviceId;
  const char* name = NULL;
  if (VirtualManager_ParseDestination(LOGPREFIX "point", id, &deviceId, &name) != 0) return emptyReply(out, -1);
  VirtualDevice* device = NULL;
  // A point of another controller: its own controller answers.
  if (VirtualManager_GetDeviceByID(deviceId.text, &device) != 0) return 0;
  VirtualPoint* point = NULL;
  if (VirtualDevice_GetPoint(device, name, &point) != 0) return fail(out, "Point not found!", -2);

  if (strcmp(cmd, "get") == 0) {
    *out = json_pack("{s:s, s:o}", "value", ComValue_ToString(&point->value), "settings", settingsCopy(point));
    return 0;
  }
  const char* valueText = text(body, "value");
  ComValue value;
  ComValue_Clear(&value);
  int parsed = valueText != NULL && ComValue_Parse(valueText, &value) >= 0;
  if (strcmp(cmd, "write") == 0) {
    if (valueText == NULL) {
      NLOG(NLOG_ERR, TAG, LOGPREFIX "point > write > value missing");
      return fail(out, "Value missing!", -1);
    }
    if (!parsed) {
      NLOG(NLOG_ERR, TAG, LOGPREFIX "point > write > value does not parse");
      return fail(out, "Invalid value!", -1);
    }
    if (value.type == ComValue_Type_NONE) return fail(out, "Invalid value!", -2);
    if (VirtualPoint_WriteValue(point, &value) != 0) return fail(out, "Failed to write value!", 1);
    *out = json_pack("{s:s}", "value", ComValue_ToString(&point->written));
    return 0;
  }
  int pulse = strcmp(cmd, "pulse") == 0;
  if (!pulse && strcmp(cmd, "set") != 0) return fail(out, "Unknown command!", -3);

  json_t* settings = json_object_get(body, "settings");
  if (settings != NULL && !json_is_object(settings)) return fail(out, "Settings must be an object!", -7);
  if (!pulse && valueText != NULL && !parsed) {
    NLOG(NLOG_ERR, TAG, LOGPREFIX "point > set > value does not parse");
    return fail(out, "Invalid value!", -6);
  }
  if (!pulse && valueText == NULL && settings == NULL) return fail(out, "Value missing!", -5);
  if (settings != NULL) {
    int rc = VirtualPoint_SetSettingsProtected(point, settings, OwnerTrust_IsAdminMessage(message));
    if (rc == -4) return fail(out, "Malformed rights!", -8);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, LOGPREFIX "point > %s > VirtualPoint_SetSettingsProtected failed: %i", cmd, rc);
      return fail(out, "Failed to set settings!", -8);
    }
    VirtualDevice_InvalidateHash(device);
  }
  int real = parsed && value.type != ComValue_Type_NONE;
  if (real || valueText != NULL || pulse) {
    int rc = VirtualPoint_ReceivedValue(point, real ? &value : NULL);
    if (rc != 0 && rc != 1) return fail(out, "Failed to set value!", 1);
  }
  *out = json_pack("{s:s, s:o}", "value", ComValue_ToString(&point->written), "settings", settingsCopy(point));
  return 0;
}

static int onPoint(const ComMessage* message, const json_t* body, json_t** out) {
  const char* cmd = text(body, "cmd");
  if (cmd == NULL) return emptyReply(out, -1);
  if (strcmp(cmd, "list") != 0) return onPointAt(message, cmd, body, out);
  const char* id = text(body, "id");
  if (id == NULL) return fail(out, "Device id missing!", -1);
  VirtualDevice* device = NULL;
  if (VirtualManager_GetDeviceByID(id, &device) != 0) return fail(out, "Device not found!", -2);
  *out = json_pack("{s:o, s:o}", "hash", hexText(VirtualDevice_GetHash(device)), "points", pointList(device));
  return 0;
}

static int onConnect(const char* method, const json_t* body, json_t** out) {
  const char* src = text(body, "src");
  const char* dst = text(body, "dst");
  if (src == NULL || dst == NULL) return 0;
  uuid srcId, dstId;
  if (!uuid_tryParse(&srcId, src) || !uuid_tryParse(&dstId, dst)) {
    NLOG(NLOG_ERR, TAG, LOGPREFIX "%s > uuid_tryParse failed", method);
    return 0;
  }
  const char* dot = strchr(src, '.');
  VirtualDevice* device = NULL;
  if (dot == NULL || dot[1] == 0 || VirtualManager_GetDeviceByID(srcId.text, &device) != 0) return 0;
  int rc = strcmp(method, "connect") == 0 ? VirtualDevice_ConnectPoint(device, dot + 1, dst)
                                          : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
  if (rc == 0) VirtualDevice_InvalidateHash(device);
  return emptyReply(out, rc);
}

static int onCreate(const ComMessage* message, json_t* body, json_t** out) {
  const char* modelId = text(body, "model");
  if (modelId == NULL) return -1;
  VirtualDeviceModel* model = VirtualManager_GetModel(modelId);
  if (model == NULL) return -2;
  if (model->create == NULL) return -3;
  if (json_object_get(body, "data") == NULL) return -4;
  json_t* rights = json_object_get(body, "rights");
  if (rights != NULL) {
    // Only a verified owner sets the ACL of a new device, as of a point.
    if (OwnerTrust_IsAdminMessage(message)) {
      char* canonical = NULL;
      if (!json_is_string(rights) || OwnerTrust_Rights_Canonicalize(json_string_value(rights), &canonical) != 0) {
        WAllocator_Free(canonical);
        return fail(out, "Malformed rights!", -6);
      }
      if (canonical == NULL || canonical[0] == 0)
        json_object_del(body, "rights");
      else
        json_object_set_new(body, "rights", json_string(canonical));
      WAllocator_Free(canonical);
    } else {
      json_object_del(body, "rights");
    }
  }
  VirtualDevice* device = NULL;
  int rc = VirtualManager_CreateDevice(model->id, body, &device);
  if (rc != 0 || device == NULL) {
    NLOG(NLOG_ERR, TAG, LOGPREFIX "create > VirtualManager_CreateDevice failed with error code: %d", rc);
    return -5;
  }
  *out = deviceDetail(device);
  return 0;
}

// The device methods: "id" missing -1, no such device -2, else the method's own result.
static int onDevice(const char* method, json_t* body, json_t** out) {
  const char* id = text(body, "id");
  if (id == NULL) return -1;
  VirtualDevice* device = NULL;
  if (VirtualManager_GetDeviceByID(id, &device) != 0) return -2;
  VirtualDeviceModel* model = device->model;

  if (strcmp(method, "get") == 0) {
    const char* type = text(body, "type");
    if (type != NULL && strcmp(type, "device") == 0) {
      *out = deviceDetail(device);
      return 0;
    }
    *out = VirtualDevice_GetData(device);
    return *out != NULL ? 0 : -3;
  }
  if (strcmp(method, "set") == 0) {
    json_t* data = json_object_get(body, "data");
    json_t* bindings = json_object_get(body, "bindings");
    if (data != NULL && ((!json_is_object(data) && !json_is_array(data)) || VirtualDevice_SetData(device, data) != 0))
      return -4;
    if (bindings != NULL && VirtualDevice_SetBindings(device, bindings) != 0) return -4;
    return emptyReply(out, 0);
  }
  if (strcmp(method, "commit") == 0) {
    int rc = VirtualDevice_CommitData(device);
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, LOGPREFIX "commit > VirtualDevice_CommitData failed with error code: %d", rc);
      return -4;
    }
    VirtualManager_InvalidateHash();
    VirtualDevice_InvalidateHash(device);
    return emptyReply(out, 0);
  }
  if (strcmp(method, "delete") == 0) {
    char idText[UUID_TEXT_SIZE];
    snprintf(idText, sizeof idText, "%s", device->id.text);
    if (model != NULL && model->destroy != NULL) model->destroy(model->context, idText);
    // The model's destroy may have removed the device already.
    if (VirtualManager_GetDeviceByID(idText, &device) == 0 && VirtualManager_DestroyDevice(&device, 1) != 0)
      return -3;
    return emptyReply(out, 0);
  }
  if (strcmp(method, "reset") == 0) {
    if (model == NULL || model->reset == NULL) return -5;
    return model->reset(model->context, id) != 0 ? -4 : emptyReply(out, 0);
  }
  if (strcmp(method, "resetStatus") == 0 || strcmp(method, "firmwareStatus") == 0) {
    json_t* (*status)(void*) = model == NULL ? NULL : method[0] == 'r' ? model->resetStatus : model->firmwareStatus;
    if (status == NULL) return -5;
    *out = status(model->context);
    return *out != NULL ? 0 : -4;
  }
  if (strcmp(method, "firmwareStart") == 0) {
    if (model == NULL || model->firmwareStart == NULL) return -5;
    return model->firmwareStart(model->context, id, body) != 0 ? -4 : emptyReply(out, 0);
  }
  if (strcmp(method, "installSensor") == 0) {
    if (model == NULL || model->sensorInstall == NULL) return -5;
    const char* name = text(body, "name");
    json_t* curve = json_object_get(body, "curve");
    if (name == NULL || curve == NULL) return -3;
    return model->sensorInstall(model->context, name, curve) != 0 ? -4 : emptyReply(out, 0);
  }
  // "deleteSensor"
  if (model == NULL || model->sensorDelete == NULL) return -5;
  const char* name = text(body, "name");
  if (name == NULL) return -3;
  return model->sensorDelete(model->context, name) != 0 ? -4 : emptyReply(out, 0);
}

int VirtualManager_JSON_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)context;
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL || message == NULL || out == NULL) return 0;
  if (message->method.type != ComValue_Type_STRING) return 0;
  const char* method = message->method.payload.text;
  // Values pushed by other clients or controllers: nothing to answer.
  if (strcmp(method, "value") == 0) return 0;
  // The session layer hands a body that is not an object as NULL or as it came.
  json_t* empty = NULL;
  if (!json_is_object(body)) body = empty = json_object();
  int rc = gate(message, method, body);
  if (rc == 0 && !message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted &&
      !onlyReads(method, body)) {
    NLOG(NLOG_WRN, TAG, LOGPREFIX "\"%s\" refused: the request did not arrive decrypted", method);
    rc = -403;
  }
  if (rc != 0) {
    json_decref(empty);
    return rc;
  }
  manager->lastRequest = now != 0 ? now : 1;

  static const char* const deviceMethods[] = {"get",           "set",         "commit",        "reset",
                                              "resetStatus",   "firmwareStatus", "firmwareStart", "installSensor",
                                              "deleteSensor", "delete",      NULL};
  rc = 0;
  if (strcmp(method, "list") == 0) rc = onList(manager, message, out);
  else if (strcmp(method, "heartbeat") == 0) rc = onHeartbeat(manager, body, out, now);
  else if (strcmp(method, "points") == 0) rc = onPoints(manager, message, body, out);
  else if (strcmp(method, "point") == 0) rc = onPoint(message, body, out);
  else if (strcmp(method, "connect") == 0 || strcmp(method, "disconnect") == 0) rc = onConnect(method, body, out);
  else if (strcmp(method, "model") == 0) rc = onModel(manager, body, out);
  else if (strcmp(method, "create") == 0) rc = onCreate(message, body, out);
  else if (inList(method, deviceMethods)) rc = onDevice(method, body, out);
  else if (strcmp(method, "scan") == 0) *out = VirtualManager_Scan(body);
  else if (strcmp(method, "processList") == 0) rc = ProcessStore_List(body, out);
  else if (strcmp(method, "processGet") == 0) rc = ProcessStore_Get(body, out);
  else if (strcmp(method, "processSave") == 0) rc = ProcessStore_Save(body, out);
  else if (strcmp(method, "processDelete") == 0) rc = ProcessStore_Delete(body, out);
  json_decref(empty);
  return rc;
}
