#include "VirtualDevice/RemotePoints.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"
#include "random/random.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

#define TAG "RemotePoints"

static RemotePoints* s_state = NULL;

// Completion contexts, one per kind of request: the request message itself
// carries what the completion needs (its "src", "id" and destination), and
// the contexts let Dispose take every pending callback away.
enum { KIND_RESOLVE = 0, KIND_SYNC, KIND_GET, KIND_SET, KIND_PING, KIND_COUNT };
static char s_kinds[KIND_COUNT];

RemotePoints* RemotePoints_GetState(void) { return s_state; }

// --- small helpers ------------------------------------------------------------------------------

static int uuidEqual(const uuid* a, const uuid* b) { return memcmp(a->data, b->data, UUID_SIZE) == 0; }

static int uuidOfValue(const ComValue* v, uuid* out) {
  if (v == NULL || v->type != ComValue_Type_UUID) return 0;
  uuid_Set(out, v->payload.uuid);
  return 1;
}

static int isLocal(const char* deviceText) { return VirtualManager_GetDeviceByID(deviceText, NULL) == 0; }

// A point address: "<uuid>.<name>" with a name, shorter than 128 characters.
// The device's uuid goes to device, the name (after the first ".") to name.
static int parseAddress(const char* text, uuid* device, const char** name) {
  if (text == NULL) return 0;
  const char* dot = strchr(text, '.');
  if (dot == NULL || dot[1] == 0 || strlen(text) > REMOTEPOINTS_ADDRESS_MAX) return 0;
  uuid parsed;
  if (uuid_ParseL(&parsed, text) != 36) return 0;
  if (device != NULL) *device = parsed;
  if (name != NULL) *name = dot + 1;
  return 1;
}

// The local point an address names, or NULL.
static VirtualPoint* localPoint(const char* address) {
  uuid device;
  const char* name = NULL;
  if (!parseAddress(address, &device, &name)) return NULL;
  VirtualDevice* found = NULL;
  if (VirtualManager_GetDeviceByID(device.text, &found) != 0 || found == NULL) return NULL;
  VirtualPoint* point = NULL;
  if (VirtualDevice_GetPoint(found, name, &point) != 0) return NULL;
  return point;
}

// A received value text: at most 160 characters, parses, type NONE excluded.
static int parseValue(const char* text, ComValue* out) {
  if (text == NULL || strlen(text) > REMOTEPOINTS_VALUE_MAX) return 0;
  ComValue v;
  ComValue_Clear(&v);
  if (ComValue_Parse(text, &v) <= 0 || v.type < 1 || v.type >= ComValue_Type_COUNT) return 0;
  if (out != NULL) *out = v;
  return 1;
}

static json_t* body(const char* cmd) {
  return json_pack("{s:i, s:s}", "v", REMOTEPOINTS_VERSION, "cmd", cmd);
}

static const char* stringOf(const json_t* object, const char* key) {
  return json_string_value(json_object_get(object, key));
}

// --- tables -------------------------------------------------------------------------------------

static RemotePointsPeer* findPeer(RemotePoints* st, const uuid* id) {
  for (int i = 0; i < REMOTEPOINTS_PEERS; i++)
    if (st->peers[i].used && uuidEqual(&st->peers[i].id, id)) return &st->peers[i];
  return NULL;
}

static void forgetPeer(RemotePoints* st, RemotePointsPeer* peer) {
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (st->locations[i].used && uuidEqual(&st->locations[i].peer, &peer->id))
      memset(&st->locations[i], 0, sizeof st->locations[i]);
  memset(peer, 0, sizeof *peer);
}

// Found or added; a full table gives up the peer seen longest ago (first of equals).
static RemotePointsPeer* takePeer(RemotePoints* st, const uuid* id) {
  RemotePointsPeer* peer = findPeer(st, id);
  if (peer != NULL) return peer;
  for (int i = 0; i < REMOTEPOINTS_PEERS && peer == NULL; i++)
    if (!st->peers[i].used) peer = &st->peers[i];
  if (peer == NULL) {
    peer = &st->peers[0];
    for (int i = 1; i < REMOTEPOINTS_PEERS; i++)
      if (st->peers[i].lastSeen < peer->lastSeen) peer = &st->peers[i];
    forgetPeer(st, peer);
  }
  memset(peer, 0, sizeof *peer);
  peer->used = 1;
  peer->id = *id;
  return peer;
}

static RemotePointsLocation* findLocation(RemotePoints* st, const uuid* device) {
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (st->locations[i].used && uuidEqual(&st->locations[i].device, device)) return &st->locations[i];
  return NULL;
}

static RemotePointsQuery* findQuery(RemotePoints* st, const uuid* device) {
  for (int i = 0; i < REMOTEPOINTS_QUERIES; i++)
    if (st->queries[i].used && uuidEqual(&st->queries[i].device, device)) return &st->queries[i];
  return NULL;
}

static RemotePointsSource* findSource(RemotePoints* st, const char* text) {
  for (int i = 0; i < REMOTEPOINTS_SOURCES; i++)
    if (st->sources[i].used && strcmp(st->sources[i].source, text) == 0) return &st->sources[i];
  return NULL;
}

static int paced(const RemotePointsPeer* peer, uint64_t now) {
  return peer->inFlight < REMOTEPOINTS_PEER_IN_FLIGHT &&
         (peer->lastRequest == 0 || now >= peer->lastRequest + REMOTEPOINTS_PEER_SPACING_MS);
}

static void requestSent(RemotePointsPeer* peer, uint64_t now) {
  peer->inFlight++;
  peer->lastRequest = now;
}

static void requestEnded(RemotePoints* st, const ComValue* dst) {
  uuid id;
  if (!uuidOfValue(dst, &id)) return;
  RemotePointsPeer* peer = findPeer(st, &id);
  if (peer != NULL && peer->inFlight > 0) peer->inFlight--;
}

// --- sending ------------------------------------------------------------------------------------

static int completed(void* context, int event, ComMessage* request, void* argument, uint64_t now);

// 0 sent; -1 no JSON object to pack; -2 not created; -3 not sent. The body is released.
static int sendJSON(int type, const uuid* peer, json_t* json, uint64_t timeout, int kind) {
  RemotePoints* st = s_state;
  if (json == NULL) return -1;
  if (st == NULL || st->session == NULL) {
    json_decref(json);
    return -2;
  }
  ComValue dst;
  ComValue_Clear(&dst);
  if (peer != NULL) ComValue_SetUUID(&dst, peer->data);
  ComMessage* m = NULL;
  int rc = vOviSession_CreateJSONMessage(st->session, peer != NULL ? &dst : NULL, type, REMOTEPOINTS_METHOD, json, &m);
  json_decref(json);
  if (rc != 0 || m == NULL) return -2;
  // The session stamps its own (empty) remote id; a peer is named here.
  m->dst = dst;
  rc = vOviSession_SendMessage(st->session, m, timeout, 1, kind >= 0 ? completed : NULL,
                               kind >= 0 ? &s_kinds[kind] : NULL);
  if (rc != 0) {
    vOviSession_DestroyMessage(st->session, m);
    return -3;
  }
  return 0;
}

int RemotePoints_SendJSON(int type, const uuid* peer, json_t* json, uint64_t timeout, int withCallback) {
  return sendJSON(type, peer, json, timeout, withCallback ? KIND_PING : -1);
}

static int sendAnnounce(RemotePoints* st) {
  (void)st;
  json_t* j = body("announce");
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", VirtualManager_GetHash());
  json_object_set_new(j, "hash", json_string(hash));
  json_object_set_new(j, "count", json_integer(g_VirtualManager != NULL ? (json_int_t)g_VirtualManager->devices.count : 0));
  return sendJSON(ComMessage_Type_UnAck, NULL, j, 0, -1);
}

// --- resolution ---------------------------------------------------------------------------------

static int resolveAt(RemotePoints* st, const uuid* id, uuid* peerOut, uint64_t now) {
  RemotePointsLocation* location = findLocation(st, id);
  if (location != NULL) {
    if (peerOut != NULL) *peerOut = location->peer;
    return 0;
  }
  RemotePointsQuery* q = findQuery(st, id);
  if (q == NULL) {
    for (int i = 0; i < REMOTEPOINTS_QUERIES && q == NULL; i++)
      if (!st->queries[i].used) q = &st->queries[i];
    if (q == NULL) {
      q = &st->queries[0];
      for (int i = 1; i < REMOTEPOINTS_QUERIES; i++)
        if (st->queries[i].lastUse < q->lastUse) q = &st->queries[i];
      if (q->inFlight) return 1;
    }
    memset(q, 0, sizeof *q);
    q->used = 1;
    q->device = *id;
  }
  q->lastUse = now;
  if (q->negativeUntil != 0) {
    if (now < q->negativeUntil) return 1;
    q->negativeUntil = 0;
    q->sent = 0;
    q->nextQuery = 0;
  }
  if (q->inFlight || now < q->nextQuery) return 1;
  json_t* j = body("resolve");
  if (j != NULL) json_object_set_new(j, "id", json_string(id->text));
  if (sendJSON(ComMessage_Type_Request, NULL, j, REMOTEPOINTS_RESOLVE_TIMEOUT_MS, KIND_RESOLVE) == 0) {
    q->inFlight = 1;
    q->sent++;
  } else {
    q->nextQuery = now + REMOTEPOINTS_RESOLVE_RETRY_MS;
  }
  return 1;
}

int RemotePoints_Resolve(const char* deviceId, uuid* peer) {
  if (deviceId == NULL) return -1;
  if (s_state == NULL) return -2;
  uuid id;
  if (!uuid_Validate(deviceId) || !uuid_tryParse(&id, deviceId)) return -3;
  return resolveAt(s_state, &id, peer, VirtualPoint_Now());
}

// A device set from a "resolved" reply of peer.
static void takeDeviceSet(RemotePoints* st, const uuid* peerId, const json_t* ids, const char* hash, uint64_t now) {
  RemotePointsPeer* peer = takePeer(st, peerId);
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (st->locations[i].used) st->locations[i].keep = uuidEqual(&st->locations[i].peer, peerId) ? 0 : 1;
  size_t index;
  json_t* element;
  json_array_foreach(ids, index, element) {
    const char* text = json_string_value(element);
    uuid device;
    if (text == NULL || !uuid_Validate(text) || !uuid_tryParse(&device, text) || isLocal(device.text)) continue;
    RemotePointsLocation* location = findLocation(st, &device);
    if (location == NULL) {
      for (int i = 0; i < REMOTEPOINTS_LOCATIONS && location == NULL; i++)
        if (!st->locations[i].used) location = &st->locations[i];
      if (location == NULL) {
        location = &st->locations[0];
        for (int i = 1; i < REMOTEPOINTS_LOCATIONS; i++)
          if (st->locations[i].lastSeen < location->lastSeen) location = &st->locations[i];
      }
      memset(location, 0, sizeof *location);
      location->used = 1;
      location->device = device;
    }
    location->peer = *peerId;
    location->lastSeen = now;
    location->keep = 1;
    RemotePointsQuery* q = findQuery(st, &device);
    if (q != NULL) memset(q, 0, sizeof *q);
  }
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (st->locations[i].used && st->locations[i].keep == 0) memset(&st->locations[i], 0, sizeof st->locations[i]);
  peer->lastSeen = now;
  if (hash != NULL && hash[0] != 0) {
    peer->hash = (uint32_t)strtoul(hash, NULL, 16);
    peer->hashKnown = 1;
  }
}

// The "data" of a reply, when it is a "resolved" from a uuid: into the tables.
static void takeResolved(RemotePoints* st, ComMessage* response, uint64_t now) {
  uuid from;
  if (response == NULL || !uuidOfValue(&response->src, &from) || response->content != ComMessage_Content_JSON) return;
  json_t* reply = ComMessage_ReadJSON(response);
  json_t* data = json_object_get(reply, "data");
  const char* cmd = stringOf(data, "cmd");
  if (cmd != NULL && strcmp(cmd, "resolved") == 0) {
    json_t* ids = json_object_get(data, "ids");
    takeDeviceSet(st, &from, json_is_array(ids) ? ids : NULL, stringOf(data, "hash"), now);
  }
  json_decref(reply);
}

static void resolveEnded(RemotePoints* st, ComMessage* request, uint64_t now) {
  json_t* sent = ComMessage_ReadJSON(request);
  uuid id;
  const char* text = stringOf(sent, "id");
  RemotePointsQuery* q = text != NULL && uuid_tryParse(&id, text) ? findQuery(st, &id) : NULL;
  json_decref(sent);
  if (q == NULL || !q->inFlight) return;
  q->inFlight = 0;
  if (q->sent < REMOTEPOINTS_RESOLVE_QUERIES) {
    q->nextQuery = now + (q->sent == 2 ? REMOTEPOINTS_RESOLVE_RETRY2_MS : REMOTEPOINTS_RESOLVE_RETRY_MS);
    return;
  }
  q->negativeUntil = now + REMOTEPOINTS_NEGATIVE_MS;
  q->nextQuery = q->negativeUntil;
  NLOG(NLOG_WRN, TAG, "RemotePoints: %s unresolved after %d queries, negative-cached for %llus", q->device.text,
       (int)q->sent, (unsigned long long)(REMOTEPOINTS_NEGATIVE_MS / 1000));
  q->sent = 0;
}

static int completed(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  RemotePoints* st = s_state;
  if (st == NULL || request == NULL) return 0;
  int kind = (int)((char*)context - s_kinds);
  ComMessage* response = event == ComMessage_Event_RESPONSE ? (ComMessage*)argument : NULL;
  switch (kind) {
    case KIND_RESOLVE:
      if (event == ComMessage_Event_RESPONSE) takeResolved(st, response, now);
      if (event == ComMessage_Event_RESPONSE || event == ComMessage_Event_TIMEOUT) resolveEnded(st, request, now);
      break;
    case KIND_SYNC: {
      if (event == ComMessage_Event_RESPONSE) takeResolved(st, response, now);
      if (event != ComMessage_Event_RESPONSE && event != ComMessage_Event_TIMEOUT) break;
      uuid id;
      RemotePointsPeer* peer = uuidOfValue(&request->dst, &id) ? findPeer(st, &id) : NULL;
      if (peer == NULL) break;
      peer->syncPending = 0;
      if (event == ComMessage_Event_TIMEOUT) {
        peer->nextSync = now + REMOTEPOINTS_SYNC_RETRY_MS;
      } else if (!peer->hashKnown || peer->hash != peer->announcedHash) {
        // An answer that leaves the peer out of step with its own announcement
        // (no device set, no hash, another hash) would be asked for again at
        // its next announcement: the next sync waits, longer each time.
        if (peer->syncBackoff == 0)
          NLOG(NLOG_WRN, TAG, "RemotePoints: %s answers no device set for its announcement; asking again later",
               peer->id.text);
        uint32_t wait = peer->syncBackoff < REMOTEPOINTS_SYNC_RETRY_MS ? REMOTEPOINTS_SYNC_RETRY_MS : peer->syncBackoff;
        peer->nextSync = now + wait;
        peer->syncBackoff = wait >= REMOTEPOINTS_SYNC_BACKOFF_MAX_MS / 2 ? REMOTEPOINTS_SYNC_BACKOFF_MAX_MS : wait * 2;
      } else {
        peer->syncBackoff = 0;
      }
      break;
    }
    case KIND_GET: {
      if (event == ComMessage_Event_RESPONSE && response != NULL && response->content == ComMessage_Content_JSON) {
        // The source is the one asked for: what the reply says it is does not count.
        json_t* sent = ComMessage_ReadJSON(request);
        RemotePointsSource* source = stringOf(sent, "src") != NULL ? findSource(st, stringOf(sent, "src")) : NULL;
        json_decref(sent);
        json_t* reply = ComMessage_ReadJSON(response);
        json_t* data = json_object_get(reply, "data");
        const char* cmd = stringOf(data, "cmd");
        ComValue value;
        if (source != NULL && cmd != NULL && strcmp(cmd, "value") == 0 && parseValue(stringOf(data, "value"), &value)) {
          source->value = value;
          source->receivedAt = now;
          source->staleReported = 0;
        }
        json_decref(reply);
      } else if (event == ComMessage_Event_REMOVED) {
        json_t* sent = ComMessage_ReadJSON(request);
        RemotePointsSource* source = stringOf(sent, "src") != NULL ? findSource(st, stringOf(sent, "src")) : NULL;
        json_decref(sent);
        if (source != NULL) source->inFlight = 0;
        requestEnded(st, &request->dst);
      }
      break;
    }
    case KIND_SET:
      if (event == ComMessage_Event_REMOVED) requestEnded(st, &request->dst);
      break;
    case KIND_PING:
      RemotePoints_PingCompleted(event, response);
      break;
    default:
      break;
  }
  return 0;
}

// --- the send queue ------------------------------------------------------------------------------

static void pump(RemotePoints* st, uint64_t now) {
  for (int i = 0; i < REMOTEPOINTS_SENDS; i++) {
    RemotePointsSend* e = &st->sends[i];
    if (!e->used) continue;
    uuid peerId;
    int rc = resolveAt(st, &e->device, &peerId, now);
    if (rc == 1) continue;
    if (rc != 0) {
      memset(e, 0, sizeof *e);
      continue;
    }
    RemotePointsPeer* peer = takePeer(st, &peerId);
    if (!paced(peer, now)) continue;
    json_t* j = body("set");
    if (j == NULL) return;
    json_object_set_new(j, "dst", json_string(e->destination));
    json_object_set_new(j, "value", json_string(e->value));
    if (sendJSON(ComMessage_Type_UnAck, &peerId, j, 0, KIND_SET) == 0) {
      requestSent(peer, now);
      memset(e, 0, sizeof *e);
    }
  }
}

int RemotePoints_Send(const char* destination, const ComValue* value) {
  if (destination == NULL || value == NULL) return -1;
  RemotePoints* st = s_state;
  if (st == NULL) return -2;
  uuid device;
  const char* name = NULL;
  if (VirtualManager_ParseDestination("RemotePoints_Send", destination, &device, &name) != 0) return -3;
  const char* text = ComValue_ToString(value);
  if (text == NULL || strlen(text) > REMOTEPOINTS_VALUE_MAX) return 0;
  if (strlen(destination) > REMOTEPOINTS_ADDRESS_MAX) return 0;
  uint64_t now = VirtualPoint_Now();
  RemotePointsSend* e = NULL;
  for (int i = 0; i < REMOTEPOINTS_SENDS && e == NULL; i++)
    if (st->sends[i].used && strcmp(st->sends[i].destination, destination) == 0) e = &st->sends[i];
  if (e == NULL) {
    for (int i = 0; i < REMOTEPOINTS_SENDS && e == NULL; i++)
      if (!st->sends[i].used) e = &st->sends[i];
    if (e == NULL) {
      e = &st->sends[0];
      for (int i = 1; i < REMOTEPOINTS_SENDS; i++)
        if (st->sends[i].queuedAt < e->queuedAt) e = &st->sends[i];
    }
    memset(e, 0, sizeof *e);
    e->used = 1;
    e->device = device;
    snprintf(e->destination, sizeof e->destination, "%s", destination);
    e->queuedAt = now;
  }
  snprintf(e->value, sizeof e->value, "%s", text);
  pump(st, now);
  return 0;
}

// --- the source cache ----------------------------------------------------------------------------

int RemotePoints_GetCached(const char* source, ComValue* out) {
  if (source == NULL || out == NULL) return -1;
  uuid device;
  if (!parseAddress(source, &device, NULL)) return -2;
  RemotePoints* st = s_state;
  if (st == NULL) return -100;
  uint64_t now = VirtualPoint_Now();
  RemotePointsSource* e = findSource(st, source);
  if (e == NULL) {
    for (int i = 0; i < REMOTEPOINTS_SOURCES && e == NULL; i++)
      if (!st->sources[i].used) e = &st->sources[i];
    if (e == NULL) {
      e = &st->sources[0];
      for (int i = 1; i < REMOTEPOINTS_SOURCES; i++)
        if (st->sources[i].lastUse < e->lastUse) e = &st->sources[i];
    }
    memset(e, 0, sizeof *e);
    e->used = 1;
    e->device = device;
    snprintf(e->source, sizeof e->source, "%s", source);
  }
  e->lastUse = now;
  if (e->receivedAt != 0 && now < e->receivedAt + REMOTEPOINTS_SOURCE_VALID_MS) {
    *out = e->value;
    return 0;
  }
  return -100;
}

static void pull(RemotePoints* st, uint64_t now) {
  for (int i = 0; i < REMOTEPOINTS_SOURCES; i++) {
    RemotePointsSource* e = &st->sources[i];
    if (!e->used || e->inFlight) continue;
    if (e->lastRequest != 0 && now < e->lastRequest + REMOTEPOINTS_GET_PERIOD_MS) continue;
    uuid peerId;
    if (resolveAt(st, &e->device, &peerId, now) != 0) continue;
    RemotePointsPeer* peer = takePeer(st, &peerId);
    if (!paced(peer, now)) continue;
    json_t* j = body("get");
    if (j == NULL) return;
    json_object_set_new(j, "src", json_string(e->source));
    if (sendJSON(ComMessage_Type_Request, &peerId, j, REMOTEPOINTS_GET_TIMEOUT_MS, KIND_GET) == 0) {
      e->inFlight = 1;
      e->lastRequest = now;
      requestSent(peer, now);
    }
  }
}

// --- receiving -----------------------------------------------------------------------------------

static void badValue(RemotePoints* st, const uuid* from, const char* dst, uint64_t now) {
  if (now < st->nextBadValueLog) return;
  st->nextBadValueLog = now + REMOTEPOINTS_BAD_VALUE_LOG_MS;
  NLOG(NLOG_WRN, TAG, "RemotePoints: set from %s: bad value for %s, dropped", from->text, dst);
}

static json_t* resolvedReply(const char* id) {
  json_t* j = body("resolved");
  if (j == NULL) return NULL;
  if (id != NULL) json_object_set_new(j, "id", json_string(id));
  json_t* ids = json_array();
  if (g_VirtualManager != NULL)
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next)
      json_array_append_new(ids, json_string(((VirtualDevice*)n->item)->id.text));
  json_object_set_new(j, "ids", ids);
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", VirtualManager_GetHash());
  json_object_set_new(j, "hash", json_string(hash));
  json_object_set_new(j, "count", json_integer(g_VirtualManager != NULL ? (json_int_t)g_VirtualManager->devices.count : 0));
  return j;
}

static void announced(RemotePoints* st, const uuid* from, const json_t* json, uint64_t now) {
  const char* text = stringOf(json, "hash");
  uint32_t hash = text != NULL ? (uint32_t)strtoul(text, NULL, 16) : 0;
  RemotePointsPeer* peer = takePeer(st, from);
  peer->lastSeen = now;
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (st->locations[i].used && uuidEqual(&st->locations[i].peer, from)) st->locations[i].lastSeen = now;
  // An announcement that matches the set the peer gave: in step, the episode of
  // answers out of step (if any) is over.
  if (peer->hashKnown && peer->hash == hash) {
    peer->syncBackoff = 0;
    return;
  }
  if (peer->syncPending || now < peer->nextSync) return;
  if (sendJSON(ComMessage_Type_Request, from, body("resolve"), REMOTEPOINTS_SYNC_TIMEOUT_MS, KIND_SYNC) == 0) {
    peer->syncPending = 1;
    peer->announcedHash = hash;
  }
  else
    peer->nextSync = now + REMOTEPOINTS_SYNC_RETRY_MS;
}

int RemotePoints_JSON_Received(void* context, ComMessage* message, json_t* json, json_t** out, uint64_t now) {
  (void)context;
  RemotePoints* st = s_state;
  if (st == NULL || st->session == NULL || message == NULL) return 0;
  if (message->method.type != ComValue_Type_STRING || strcmp(message->method.payload.text, REMOTEPOINTS_METHOD) != 0)
    return 0;
  vOviDevice* device = st->session->device;
  if (device == NULL) return 0;
  if (ComValue_Compare(&message->src, &device->ownId) == 0) return 0;
  uuid from;
  if (!uuidOfValue(&message->src, &from) || device->networkId.type != ComValue_Type_UUID ||
      ComValue_Compare(&message->network, &device->networkId) != 0)
    return 0;
  json_t* v = json_object_get(json, "v");
  if ((json_is_integer(v) ? json_integer_value(v) : 0) > REMOTEPOINTS_VERSION) return 0;
  const char* cmd = stringOf(json, "cmd");
  if (cmd == NULL) cmd = "";
  RemotePointsPeer* peer = findPeer(st, &from);
  if (peer != NULL) {
    if (now > peer->windowStart + REMOTEPOINTS_RATE_WINDOW_MS) {
      peer->windowStart = now;
      peer->windowCount = 0;
    }
    if (peer->windowCount >= REMOTEPOINTS_RATE_LIMIT) return 0;
    peer->windowCount++;
  }

  if (strcmp(cmd, "ping") == 0) {
    json_t* reply = body("pong");
    if (reply != NULL) json_object_set_new(reply, "id", json_string(ComValue_ToString_ex(&device->ownId)));
    *out = reply;
  } else if (strcmp(cmd, "set") == 0) {
    // Only a known peer reaches the points; the rest is dropped unseen.
    if (peer == NULL) return 0;
    const char* dst = stringOf(json, "dst");
    json_t* valueJson = json_object_get(json, "value");
    if (dst == NULL || !json_is_string(valueJson)) return 0;
    VirtualPoint* point = localPoint(dst);
    if (point == NULL) return 0;
    ComValue value;
    if (!parseValue(json_string_value(valueJson), &value)) {
      badValue(st, &from, dst, now);
      return 0;
    }
    VirtualPoint_ReceivedValue(point, &value);
  } else if (strcmp(cmd, "get") == 0) {
    if (peer == NULL) return 0;
    const char* src = stringOf(json, "src");
    VirtualPoint* point = localPoint(src);
    ComValue value;
    if (point == NULL || VirtualPoint_PeekValue(point, &value) != 0) return 0;
    const char* text = ComValue_ToString(&value);
    if (text == NULL || strlen(text) > REMOTEPOINTS_VALUE_MAX) return 0;
    json_t* reply = body("value");
    if (reply == NULL) return 0;
    json_object_set_new(reply, "value", json_string(text));
    json_object_set_new(reply, "src", json_string(RemotePoints_LabEvilEcho() ? REMOTEPOINTS_EVIL_SRC : src));
    *out = reply;
  } else if (strcmp(cmd, "announce") == 0) {
    announced(st, &from, json, now);
  } else if (strcmp(cmd, "resolve") == 0) {
    const char* id = stringOf(json, "id");
    if (id != NULL && id[0] == 0) id = NULL;
    if (id != NULL) {
      uuid device;
      if (!uuid_tryParse(&device, id) || !isLocal(device.text)) return 0;
    }
    *out = resolvedReply(id);
  }
  return 0;
}

// --- life and the work pass ------------------------------------------------------------------------

int RemotePoints_Initialize(vOviSession* session) {
  if (session == NULL) return -1;
  if (s_state != NULL) RemotePoints_Dispose();
  RemotePoints* st = (RemotePoints*)WAllocator_Calloc(sizeof(RemotePoints));
  if (st == NULL) {
    NLOG(NLOG_ERR, TAG, "RemotePoints: out of memory (%u bytes), module disabled", (unsigned)sizeof(RemotePoints));
    return -2;
  }
  st->session = session;
  session->context = NULL;
  session->messageReceived = NULL;
  session->jsonReceived = RemotePoints_JSON_Received;
  s_state = st;
  return 0;
}

void RemotePoints_Dispose(void) {
  RemotePoints* st = s_state;
  if (st == NULL) return;
  s_state = NULL;
  if (st->session != NULL) {
    st->session->jsonReceived = NULL;
    st->session->messageReceived = NULL;
    for (int k = 0; k < KIND_COUNT; k++) vOviSession_RemoveCallbacks(st->session, &s_kinds[k]);
  }
  WAllocator_Free(st);
}

void RemotePoints_NotifyLocalChange(void) {
  if (s_state != NULL) s_state->localChange = 1;
}

void RemotePoints_Invalidate(const uuid* peer) {
  if (s_state == NULL || peer == NULL) return;
  RemotePointsPeer* entry = findPeer(s_state, peer);
  if (entry != NULL) {
    forgetPeer(s_state, entry);
    return;
  }
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (s_state->locations[i].used && uuidEqual(&s_state->locations[i].peer, peer))
      memset(&s_state->locations[i], 0, sizeof s_state->locations[i]);
}

static void housekeeping(RemotePoints* st, uint64_t now) {
  for (int i = 0; i < REMOTEPOINTS_PEERS; i++)
    if (st->peers[i].used && now > st->peers[i].lastSeen + REMOTEPOINTS_EXPIRY_MS) forgetPeer(st, &st->peers[i]);
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++)
    if (st->locations[i].used && now > st->locations[i].lastSeen + REMOTEPOINTS_EXPIRY_MS)
      memset(&st->locations[i], 0, sizeof st->locations[i]);
  for (int i = 0; i < REMOTEPOINTS_SOURCES; i++) {
    RemotePointsSource* e = &st->sources[i];
    if (!e->used) continue;
    if (e->receivedAt != 0 && !e->staleReported && now > e->receivedAt + REMOTEPOINTS_SOURCE_VALID_MS) {
      e->staleReported = 1;
      NLOG(NLOG_WRN, TAG, "RemotePoints: source %s stale (no value for %llus), points hold their last committed value",
           e->source, (unsigned long long)((now - e->receivedAt) / 1000));
    }
    // A completion still to come finds its source by text, or nothing.
    if (now > e->lastUse + REMOTEPOINTS_SOURCE_UNUSED_MS) memset(e, 0, sizeof *e);
  }
  for (int i = 0; i < REMOTEPOINTS_QUERIES; i++) {
    RemotePointsQuery* q = &st->queries[i];
    if (q->used && !q->inFlight && now > q->lastUse + REMOTEPOINTS_QUERY_IDLE_MS && !(q->negativeUntil > now))
      memset(q, 0, sizeof *q);
  }
  RemotePoints_LabHousekeeping(st, now);
}

void RemotePoints_Work(uint64_t now) {
  RemotePoints* st = s_state;
  if (st == NULL) return;
  if (st->nextAnnounce == 0) st->nextAnnounce = now + REMOTEPOINTS_FIRST_ANNOUNCE_MS;
  if (st->localChange) {
    st->localChange = 0;
    if (now + REMOTEPOINTS_CHANGE_ANNOUNCE_MS < st->nextAnnounce) st->nextAnnounce = now + REMOTEPOINTS_CHANGE_ANNOUNCE_MS;
  }
  if (now >= st->nextAnnounce) {
    if (sendAnnounce(st) == 0)
      st->nextAnnounce = now + REMOTEPOINTS_ANNOUNCE_MS + getRandomUInt16(0, REMOTEPOINTS_ANNOUNCE_JITTER_MS);
    else
      st->nextAnnounce = now + REMOTEPOINTS_ANNOUNCE_RETRY_MS;
  }
  pump(st, now);
  pull(st, now);
  RemotePoints_LabWork(st, now);
  if (s_state != st) return;
  if (now >= st->nextHousekeeping) {
    st->nextHousekeeping = now + REMOTEPOINTS_HOUSEKEEPING_MS;
    housekeeping(st, now);
  }
}
