// The diagnostic "rp-" switches of the remote-points exchange: a lab device
// with four points that can be connected to a second controller, driven and
// cut off again; ping, resolve and fuzz traffic towards a given peer; a reply
// that lies about its source. Without any of the switches nothing here runs.
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Args/Args.h"
#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "VirtualDevice/RemotePoints.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"

#define TAG "RemotePoints"

void RemotePoints_LabDeviceID(const char* name, uuid* out) {
  char text[192];
  snprintf(text, sizeof text, "rp-lab-%s", name != NULL ? name : "");
  uuid_GenerateHash(out, text);
}

void RemotePoints_LabPeerID(const char* text, uuid* out) {
  if (text != NULL && uuid_Validate(text) && uuid_tryParse(out, text)) return;
  RemotePoints_LabDeviceID(text, out);
}

int RemotePoints_LabModelCreate(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)context;
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(data, "points"), i, point) {
    if (VirtualDevice_CreatePoint(device, json_deep_copy(point), NULL) != 0)
      NLOG(NLOG_WRN, TAG, "RemotePoints: rp-dev: point %d failed", (int)i);
  }
  return 0;
}

int RemotePoints_LabEvilEcho(void) { return Args_Read("rp-evil-echo")[0] != 0; }

// Seconds from a switch value as milliseconds; 0 or no number gives the default.
static uint64_t periodOf(const char* text, uint64_t fallback) {
  double seconds = strtod(text, NULL);
  if (!(seconds > 0)) return fallback;
  return (uint64_t)(seconds * 1000.0);
}

static int peerOfSwitch(const char* text, uuid* out) {
  char wrapped[192];
  snprintf(wrapped, sizeof wrapped, "UUID(%s)", text);
  ComValue v;
  ComValue_Clear(&v);
  if (ComValue_Parse(wrapped, &v) <= 0 || v.type != ComValue_Type_UUID) return 0;
  uuid_Set(out, v.payload.uuid);
  return 1;
}

static VirtualDevice* labDevice(RemotePoints* st) {
  if (!st->lab.ready) return NULL;
  VirtualDevice* device = NULL;
  VirtualManager_GetDeviceByID(st->lab.device.text, &device);
  return device;
}

static json_t* labPoint(const char* name, int direction, int type) {
  return json_pack("{s:s, s:i, s:i}", "name", name, "direction", direction, "type", type);
}

static void labConnect(RemotePoints* st, VirtualDevice* device) {
  char destination[64];
  const char* push = Args_Read("rp-connect");
  uuid peer;
  if (push[0] != 0) {
    RemotePoints_LabPeerID(push, &peer);
    snprintf(destination, sizeof destination, "%s.I", peer.text);
    VirtualDevice_ConnectPoint(device, "O", destination);
    snprintf(destination, sizeof destination, "%s.P", peer.text);
    VirtualDevice_ConnectPoint(device, "PO", destination);
  }
  const char* pull = Args_Read("rp-connect-pull");
  if (pull[0] != 0) {
    RemotePoints_LabPeerID(pull, &peer);
    snprintf(destination, sizeof destination, "%s.O", peer.text);
    VirtualDevice_ConnectPoint(device, "I", destination);
  }
  (void)st;
}

static void labCreate(RemotePoints* st, uint64_t now) {
  const char* name = Args_Read("rp-dev");
  if (name[0] == 0 || st->lab.ready || st->lab.failed) return;
  if (st->lab.registeredAt == 0) {
    if (VirtualManager_GetModel(REMOTEPOINTS_LAB_MODEL) == NULL) {
      VirtualDeviceModel* model =
          VirtualManager_RegisterModel(NULL, "device", REMOTEPOINTS_LAB_MODEL, REMOTEPOINTS_LAB_DESCRIPTION);
      if (model == NULL) {
        st->lab.failed = 1;
        return;
      }
      model->create = RemotePoints_LabModelCreate;
    }
    // The model's stored devices load 1000 ms after it registered: one of
    // them may be the lab device.
    st->lab.registeredAt = now;
    return;
  }
  if (now < st->lab.registeredAt + REMOTEPOINTS_LAB_DELAY_MS) return;
  RemotePoints_LabDeviceID(name, &st->lab.device);
  VirtualDevice* device = NULL;
  if (VirtualManager_GetDeviceByID(st->lab.device.text, &device) != 0 || device == NULL) {
    json_t* points = json_array();
    json_array_append_new(points, labPoint("O", 1, ComValue_Type_I32));
    json_array_append_new(points, labPoint("I", 0, ComValue_Type_I32));
    json_array_append_new(points, labPoint("PO", 1, ComValue_Type_BOOL));
    json_t* pulse = labPoint("P", 0, ComValue_Type_BOOL);
    json_object_set_new(pulse, "pulse", json_string("BOOL(True)"));
    json_object_set_new(pulse, "default", json_string("BOOL(False)"));
    json_array_append_new(points, pulse);
    json_t* json = json_pack("{s:s, s:s, s:s, s:{s:o}}", "id", st->lab.device.text, "name", name, "model",
                             REMOTEPOINTS_LAB_MODEL, "data", "points", points);
    int rc = json != NULL ? VirtualManager_CreateDevice(REMOTEPOINTS_LAB_MODEL, json, &device) : -1;
    json_decref(json);
    if (rc < 0 || device == NULL) {
      NLOG(NLOG_WRN, TAG, "RemotePoints: rp-dev: VirtualManager_CreateDevice failed (%d)", rc);
      st->lab.failed = 1;
      return;
    }
  }
  st->lab.ready = 1;
  labConnect(st, device);
}

static void labDrive(RemotePoints* st, uint64_t now) {
  const char* drive = Args_Read("rp-drive");
  if (drive[0] == 0 || !st->lab.ready || now < st->lab.nextDrive) return;
  st->lab.nextDrive = now + periodOf(drive, REMOTEPOINTS_LAB_PERIOD_MS);
  VirtualDevice* device = labDevice(st);
  if (device == NULL) return;
  st->lab.driveCounter++;
  VirtualPoint* point = NULL;
  ComValue v;
  if (VirtualDevice_GetPoint(device, "O", &point) == 0) {
    ComValue_SetInt32(&v, (int32_t)st->lab.driveCounter);
    VirtualPoint_SetValue(point, &v);
  }
  if (VirtualDevice_GetPoint(device, "PO", &point) == 0) {
    ComValue_SetBool(&v, st->lab.driveCounter % 2 == 1);
    VirtualPoint_SetValue(point, &v);
  }
}

static void labPullDrop(RemotePoints* st, uint64_t now) {
  const char* delay = Args_Read("rp-pull-drop");
  const char* pull = Args_Read("rp-connect-pull");
  if (delay[0] == 0 || pull[0] == 0 || !st->lab.ready || st->lab.pullDropped) return;
  if (st->lab.pullDropAt == 0) {
    st->lab.pullDropAt = now + periodOf(delay, REMOTEPOINTS_LAB_PERIOD_MS);
    return;
  }
  if (now < st->lab.pullDropAt) return;
  st->lab.pullDropped = 1;
  VirtualDevice* device = labDevice(st);
  if (device == NULL) return;
  uuid peer;
  RemotePoints_LabPeerID(pull, &peer);
  char destination[64];
  snprintf(destination, sizeof destination, "%s.O", peer.text);
  VirtualDevice_DisconnectPoint(device, "I", destination);
}

static void labPing(RemotePoints* st, uint64_t now) {
  const char* target = Args_Read("rp-ping");
  if (target[0] == 0 || now < st->lab.nextPing) return;
  st->lab.nextPing = now + REMOTEPOINTS_PING_MS;
  uuid peer;
  if (!peerOfSwitch(target, &peer)) {
    NLOG(NLOG_WRN, TAG, "RemotePoints: rp-ping argument \"%s\" is not a uuid", target);
    return;
  }
  RemotePoints_SendJSON(ComMessage_Type_Request, &peer, json_pack("{s:i, s:s}", "v", 1, "cmd", "ping"),
                        REMOTEPOINTS_PING_TIMEOUT_MS, 1);
}

int RemotePoints_PingCompleted(int event, ComMessage* response) {
  if (event == ComMessage_Event_TIMEOUT) {
    NLOG(NLOG_WRN, TAG, "RemotePoints: rpoint ping timed out");
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || response == NULL) return 0;
  json_t* reply = response->content == ComMessage_Content_JSON ? ComMessage_ReadJSON(response) : NULL;
  if (reply == NULL) {
    NLOG(NLOG_WRN, TAG, "RemotePoints: rpoint response was not JSON");
    return 0;
  }
  const char* cmd = json_string_value(json_object_get(json_object_get(reply, "data"), "cmd"));
  if (cmd == NULL || strcmp(cmd, "pong") != 0)
    NLOG(NLOG_WRN, TAG, "RemotePoints: rpoint response without pong (cmd \"%s\")", cmd != NULL ? cmd : "");
  json_decref(reply);
  return 0;
}

// The fuzz table, by counter modulo 20: malformed and foreign messages a
// receiver must drop without a reply.
static json_t* fuzzBody(uint32_t n, int* type) {
  static const char* kDead = "deadbeef-0000-0000-0000-000000000000.O";
  *type = ComMessage_Type_UnAck;
  switch (n % 20) {
    case 0: return json_pack("{s:i, s:s}", "v", 1, "cmd", "set");
    case 1: return json_pack("{s:i, s:s, s:i, s:s}", "v", 1, "cmd", "set", "dst", 42, "value", "I32(1)");
    case 2: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", "notauuid", "value", "I32(1)");
    case 3: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", "xyz.point", "value", "I32(1)");
    case 4: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", kDead, "value", "I32(1)");
    case 5: return json_pack("{s:i, s:s, s:s, s:i}", "v", 1, "cmd", "set", "dst", kDead, "value", 7);
    case 6: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", kDead, "value", "GARBAGE(x)");
    case 7: {
      std::string letters(299, 'A');
      return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", kDead, "value", letters.c_str());
    }
    case 8: *type = ComMessage_Type_Request; return json_pack("{s:i, s:s}", "v", 1, "cmd", "get");
    case 9: *type = ComMessage_Type_Request; return json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "get", "src", "junk");
    case 10: *type = ComMessage_Type_Request; return json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "get", "src", kDead);
    case 11:
      *type = ComMessage_Type_Request;
      return json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "resolve", "id", "not-a-uuid");
    case 12: return json_pack("{s:i, s:s}", "v", 1, "cmd", "announce");
    case 13: return json_pack("{s:i, s:s, s:i}", "v", 1, "cmd", "announce", "hash", 12345);
    case 14: return json_pack("{s:i, s:s}", "v", 1, "cmd", "frobnicate");
    case 15: return json_pack("{s:i, s:s}", "v", 9999, "cmd", "announce");
    case 16: return json_pack("{s:i}", "v", 1);
    case 17: return json_pack("{s:i, s:i}", "v", 1, "cmd", 5);
    case 18: return json_pack("[s, s]", "cmd", "set");
    default:
      return json_pack("{s:i, s:s, s:[s, s, s], s:s}", "v", 1, "cmd", "resolved", "ids", "a", "b", "c", "hash",
                       "deadbeef");
  }
}

static void labFuzz(RemotePoints* st, uint64_t now) {
  const char* target = Args_Read("rp-fuzz");
  if (target[0] == 0 || now < st->lab.nextFuzz) return;
  st->lab.nextFuzz = now + REMOTEPOINTS_FUZZ_MS;
  uuid peer;
  if (!peerOfSwitch(target, &peer)) return;
  for (int i = 0; i < REMOTEPOINTS_FUZZ_BURST; i++) {
    int type = ComMessage_Type_UnAck;
    json_t* j = fuzzBody(st->lab.fuzzCounter++, &type);
    if (j == NULL) continue;
    RemotePoints_SendJSON(type, &peer, j, type == ComMessage_Type_Request ? REMOTEPOINTS_FUZZ_TIMEOUT_MS : 0, 0);
  }
}

void RemotePoints_LabWork(RemotePoints* st, uint64_t now) {
  if (st->lab.watch == 0) st->lab.watch = Args_Read("rp-watch")[0] != 0 ? 1 : 2;
  if (st->lab.watch == 1) {
    VirtualDevice* device = labDevice(st);
    VirtualPoint* point = NULL;
    ComValue v;
    if (device != NULL && VirtualDevice_GetPoint(device, "I", &point) == 0) VirtualPoint_GetValue(point, &v);
    if (device != NULL && VirtualDevice_GetPoint(device, "P", &point) == 0) VirtualPoint_GetValue(point, &v);
  }
  labFuzz(st, now);
}

void RemotePoints_LabHousekeeping(RemotePoints* st, uint64_t now) {
  labCreate(st, now);
  labDrive(st, now);
  labPullDrop(st, now);
  labPing(st, now);
  const char* resolve = Args_Read("rp-resolve");
  if (resolve[0] != 0) RemotePoints_Resolve(resolve, NULL);
  if (Args_Read("rp-dump")[0] != 0 && now >= st->lab.nextDump) st->lab.nextDump = now + REMOTEPOINTS_DUMP_MS;
}
