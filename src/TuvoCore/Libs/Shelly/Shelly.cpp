#include "Shelly/Shelly.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "HTTP/SimpleHTTPClient.h"
#include "JSON/JSON.h"
#include "Mdns/Mdns_Browser.h"
#include "NLog/NLog.h"
#include "Shelly/ShellyDescriptor.h"
#include "Shelly/ShellyService.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

#define TAG "Shelly"

enum { ShellyRequest_Poll = 0, ShellyRequest_Command = 1, ShellyRequest_Verify = 2 };

typedef struct ShellyRequest {
  ShellyDevice* owner;
  int kind;
  int leg;
  SimpleHTTPClient* client;
} ShellyRequest;

int Shelly_IsIPv4(const char* text) {
  struct in_addr a;
  return text != NULL && strlen(text) <= SHELLY_ADDRESS_MAX && inet_pton(AF_INET, text, &a) == 1;
}

static const char* dataText(json_t* data, const char* key) {
  const char* v = json_string_value(json_object_get(data, key));
  return v != NULL ? v : "";
}

static char* copyText(json_t* leg, const char* key) {
  const char* v = json_string_value(json_object_get(leg, key));
  return v != NULL ? strdup_(v) : NULL;
}

static void freeLeg(ShellyLeg* leg) {
  WAllocator_Free(leg->set);
  WAllocator_Free(leg->poll);
  WAllocator_Free(leg->path);
  memset(leg, 0, sizeof *leg);
}

// The point of a leg: one that the device already has under the name (a
// commit of new data keeps it, and with it its connections and value) when
// direction and type still fit, else a new one.
static VirtualPoint* legPoint(VirtualDevice* device, const char* name, int direction, int type) {
  VirtualPoint* point = NULL;
  if (VirtualDevice_GetPoint(device, name, &point) == 0 && point != NULL) {
    if ((int)point->direction == direction && point->value.type == type) return point;
    VirtualDevice_DestroyPoint(device, &point);
  }
  point = NULL;
  json_t* json = json_pack("{s:s, s:i, s:i}", "name", name, "direction", direction, "type", type);
  if (json == NULL || VirtualDevice_CreatePoint(device, json, &point) != 0) return NULL;
  return point;
}

static void addLeg(ShellyDevice* d, const char* name, int out, json_t* entry) {
  if (d->legCount >= SHELLY_MAX_LEGS) return;
  json_t* typeJson = json_object_get(entry, "type");
  // Numbers beyond their field get the default, not their low bits.
  int type = json_is_integer(typeJson) ? (int)JSON_getIntRange(entry, "type", INT32_MIN, INT32_MAX, ComValue_Type_BOOL, NULL)
                                       : ComValue_Type_BOOL;
  VirtualPoint* point = legPoint(d->device, name, out ? 0 : 1, type);
  if (point == NULL) {
    NLOG(NLOG_ERR, TAG, "Shelly_Create: CreatePoint(%s) failed", name);
    return;
  }
  ShellyLeg* leg = &d->legs[d->legCount++];
  memset(leg, 0, sizeof *leg);
  leg->owner = d;
  leg->point = point;
  leg->out = (uint8_t)(out ? 1 : 0);
  leg->type = type;
  if (out) {
    leg->set = copyText(entry, "set");
  } else {
    leg->poll = copyText(entry, "poll");
    leg->path = copyText(entry, "path");
    json_t* interval = json_object_get(entry, "interval");
    // 2^32 would be a poll interval of 0.
    leg->interval = json_is_integer(interval)
                        ? (uint32_t)JSON_getIntRange(entry, "interval", 1, UINT32_MAX, SHELLY_DEFAULT_INTERVAL_MS, NULL)
                        : SHELLY_DEFAULT_INTERVAL_MS;
  }
}

static int isLegPoint(const ShellyDevice* d, const VirtualPoint* point) {
  for (int i = 0; i < d->legCount; i++)
    if (d->legs[i].point == point) return 1;
  return 0;
}

int Shelly_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)ctx;
  if (device == NULL) return -1;
  ShellyDevice* d = (ShellyDevice*)WAllocator_Calloc(sizeof(ShellyDevice));
  if (d == NULL) return -1;
  d->device = device;
  LinkedList_Initialize(&d->requests);
  snprintf(d->mac, sizeof d->mac, "%s", dataText(data, "mac"));
  for (char* p = d->mac; *p != 0; p++) *p = (char)toupper((unsigned char)*p);
  json_t* gen = json_object_get(data, "gen");
  d->gen = json_is_integer(gen) ? (int)JSON_getIntRange(data, "gen", INT32_MIN, INT32_MAX, 1, NULL) : 1;
  // Only a dotted IPv4 address reaches a request line: a host name, a port or
  // a path in "ip" would redirect the device's requests.
  const char* ip = dataText(data, "ip");
  if (Shelly_IsIPv4(ip)) {
    snprintf(d->address, sizeof d->address, "%s", ip);
  } else if (ip[0] != 0) {
    NLOG(NLOG_WRN, TAG, "mac=%s: stored ip is not an IPv4 address — ignored", d->mac);
  }
  if (dataText(data, "auth_user")[0] != 0) {
    d->auth = 1;
    snprintf(d->user, sizeof d->user, "%s", dataText(data, "auth_user"));
    snprintf(d->password, sizeof d->password, "%s", dataText(data, "auth_pass"));
  }

  ShellyIdentity identity;
  memset(&identity, 0, sizeof identity);
  identity.gen = d->gen;
  snprintf(identity.type, sizeof identity.type, "%s", dataText(data, "type"));
  snprintf(identity.app, sizeof identity.app, "%s", dataText(data, "app"));
  snprintf(identity.model, sizeof identity.model, "%s", dataText(data, "model"));
  snprintf(identity.profile, sizeof identity.profile, "%s", dataText(data, "profile"));
  json_t* descriptor = ShellyDescriptor_Match(&identity);
  if (descriptor != NULL) {
    json_t* image = json_object_get(descriptor, "image");
    if (json_is_string(image) && json_is_object(data)) json_object_set(data, "image", image);
    size_t i;
    json_t* entry;
    json_array_foreach(json_object_get(descriptor, "points"), i, entry) {
      const char* name = json_string_value(json_object_get(entry, "name"));
      if (name == NULL) continue;
      json_t* out = json_object_get(entry, "out");
      json_t* in = json_object_get(entry, "in");
      if (out != NULL) addLeg(d, name, 1, out);
      if (in != NULL) {
        char state[128];
        snprintf(state, sizeof state, out != NULL ? "%s_state" : "%s", name);
        addLeg(d, state, 0, in);
      }
    }
  }
  // Points of earlier data that no leg uses any more go (a commit of other data).
  for (LinkedListNode* n = device->points.first; n != NULL;) {
    VirtualPoint* point = (VirtualPoint*)n->item;
    n = n->next;
    if (!isLegPoint(d, point)) VirtualDevice_DestroyPoint(device, &point);
  }
  device->handle = d;
  return 0;
}

static void disposeRecord(ShellyDevice* d) {
  // Completions of requests in flight would reach the freed record.
  for (LinkedListNode* n = d->requests.first; n != NULL; n = n->next) {
    ShellyRequest* r = (ShellyRequest*)n->item;
    SimpleHTTPClient_Abort(r->client);
    WAllocator_Free(r);
  }
  LinkedList_Dispose(&d->requests);
  for (int i = 0; i < d->legCount; i++) freeLeg(&d->legs[i]);
  memset(d->password, 0, sizeof d->password);
  WAllocator_Free(d);
}

int Shelly_Destroy(void* ctx, const char* deviceUuid) {
  (void)ctx;
  VirtualDevice* device = NULL;
  if (deviceUuid == NULL || VirtualManager_GetDeviceByID(deviceUuid, &device) != 0 || device == NULL) return -1;
  ShellyDevice* d = (ShellyDevice*)device->handle;
  device->handle = NULL;
  if (d != NULL) disposeRecord(d);
  return 0;
}

int ShellyDevice_IsUnresolved(const ShellyDevice* d) {
  if (d == NULL) return 0;
  return d->address[0] == 0 || d->failures >= SHELLY_UNRESOLVED_FAILURES;
}

static void failed(ShellyDevice* d) {
  d->nextResolve = 0;
  d->failures++;
  if (d->failures == SHELLY_UNRESOLVED_FAILURES)
    NLOG(NLOG_WRN, TAG, "mac=%s at %s: %d requests failed in a row", d->mac, d->address, d->failures);
}

static void onVerified(ShellyDevice* d, const char* body) {
  ShellyIdentity id;
  if (ShellyIdentity_Parse(body, &id) != 0 || id.mac[0] == 0) return;
  if (strcmpi(id.mac, d->mac) != 0) {
    NLOG(NLOG_WRN, TAG, "%s now answers for mac=%s, expected mac=%s — dropping address and rescanning", d->address,
         id.mac, d->mac);
    d->address[0] = 0;
    d->nextResolve = 0;
    return;
  }
  d->failures = 0;
}

static void completion(void* user, int event, SimpleHTTPClient* client) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  ShellyRequest* r = (ShellyRequest*)user;
  if (r == NULL) return;
  ShellyDevice* d = r->owner;
  LinkedList_Remove(&d->requests, r);
  int kind = r->kind, legIndex = r->leg;
  WAllocator_Free(r);
  int ok = event == SimpleHTTPClient_Event_Done && client != NULL && client->httpStatus >= 200 &&
           client->httpStatus < 300;
  if (!ok) {
    failed(d);
    return;
  }
  const char* body = (const char*)client->response.readPtr;
  size_t length = client->response.unread > 0 ? client->response.unread - 1 : 0;
  if (kind == ShellyRequest_Verify) {
    onVerified(d, body != NULL ? body : "");
    return;
  }
  d->failures = 0;
  if (kind != ShellyRequest_Poll || legIndex < 0 || legIndex >= d->legCount || body == NULL) return;
  ShellyLeg* leg = &d->legs[legIndex];
  json_t* json = json_loadb(body, length, 0, NULL);
  if (json == NULL) return;
  ComValue value;
  memset(&value, 0, sizeof value);
  int rc = ShellyDescriptor_ExtractValue(json, leg->path, leg->type, &value);
  if (rc == 0) {
    VirtualPoint_SetValue(leg->point, &value);
    leg->refused = 0;
  } else if (rc < -2) {
    // A reading the point's type cannot hold (a missing path stays quiet):
    // one line until a reading is taken again, not one a poll.
    if (!leg->refused) NLOG(NLOG_WRN, TAG, "Shelly: the value at '%s' is refused (%i)", leg->path, rc);
    leg->refused = 1;
  }
  json_decref(json);
}

static void send(ShellyDevice* d, int kind, int legIndex, const char* path) {
  ShellyRequest* r = (ShellyRequest*)WAllocator_Calloc(sizeof(ShellyRequest));
  if (r == NULL) return;
  r->owner = d;
  r->kind = kind;
  r->leg = legIndex;
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  if (config == NULL) {
    WAllocator_Free(r);
    return;
  }
  int n = snprintf(config->url, sizeof config->url, "http://%s%s", d->address, path);
  config->user = r;
  config->callback = completion;
  config->timeout = SHELLY_HTTP_TIMEOUT_MS;
  // A unit that is away would otherwise log every poll; failures are counted instead.
  config->quiet = 1;
  if (d->auth) {
    config->authMode = SimpleHTTPAuth_DigestOrBasic;
    snprintf(config->username, sizeof config->username, "%s", d->user);
    snprintf(config->password, sizeof config->password, "%s", d->password);
  }
  int rc = -1;
  if (n > 0 && (size_t)n < sizeof config->url && LinkedList_AddLast(&d->requests, r) == 0) {
    rc = SimpleHTTPClient_GETEx(config, &r->client);
    if (rc != 0) LinkedList_Remove(&d->requests, r);
  }
  memset(config->password, 0, sizeof config->password);
  WAllocator_Free(config);
  if (rc != 0) {
    WAllocator_Free(r);
    failed(d);
  }
}

static int containsCI(const char* text, const char* key) {
  size_t k = strlen(key);
  if (k == 0) return 0;
  for (const char* p = text; *p != 0; p++)
    if (strncasecmp(p, key, k) == 0) return 1;
  return 0;
}

// The address announced over mDNS under a name holding the MAC or its last 6 characters.
static int resolveMdns(ShellyDevice* d, Mdns_Browser* browser, char* out, size_t size) {
  if (browser == NULL || d->mac[0] == 0) return 0;
  char whole[SHELLY_MAC_MAX + 1];
  snprintf(whole, sizeof whole, "%s", d->mac);
  strToLower(whole);
  size_t len = strlen(whole);
  const char* tail = len > 6 ? whole + len - 6 : whole;
  int count = Mdns_Browser_Count(browser);
  for (int i = 0; i < count; i++) {
    const Mdns_BrowserEntry* e = Mdns_Browser_Get(browser, i);
    if (e == NULL || !e->hasIPv4) continue;
    if (containsCI(e->host, whole) || containsCI(e->instance, whole) || containsCI(e->host, tail) ||
        containsCI(e->instance, tail)) {
      snprintf(out, size, "%u.%u.%u.%u", e->ipv4[0], e->ipv4[1], e->ipv4[2], e->ipv4[3]);
      return 1;
    }
  }
  return 0;
}

static void storeAddress(ShellyDevice* d, const char* address, uint64_t now) {
  int changed = strcmp(d->address, address) != 0;
  snprintf(d->address, sizeof d->address, "%s", address);
  d->nextResolve = now + SHELLY_RESOLVE_MS;
  if (!changed) return;
  d->failures = 0;
  d->nextVerify = now + SHELLY_VERIFY_MS;
  json_t* data = json_object_get(d->device->json, "data");
  if (json_is_object(data)) {
    json_object_set_new(data, "ip", json_string(address));
    VirtualDevice_SaveFile(d->device, VIRTUALPOINT_DIRTY_SETTINGS);
  }
}

// The leg's interval while the unit is not away; once its failures make it
// unresolved, doubled for each further failure in a row, up to
// SHELLY_POLL_BACKOFF_MAX_MS (or the interval when that is longer). A lost
// answer or two keep the pace, and the unresolved state comes as soon as before.
static uint64_t pollWait(const ShellyDevice* d, const ShellyLeg* leg) {
  uint64_t wait = leg->interval;
  if (d->failures < SHELLY_UNRESOLVED_FAILURES || wait >= SHELLY_POLL_BACKOFF_MAX_MS) return wait;
  for (int i = SHELLY_UNRESOLVED_FAILURES - 1; i < d->failures && wait < SHELLY_POLL_BACKOFF_MAX_MS; i++) wait *= 2;
  return wait > SHELLY_POLL_BACKOFF_MAX_MS ? SHELLY_POLL_BACKOFF_MAX_MS : wait;
}

void ShellyDevice_Work(ShellyDevice* d, Mdns_Browser* browser, uint64_t now) {
  if (d == NULL) return;
  if (d->address[0] == 0 || now >= d->nextResolve) {
    char found[SHELLY_ADDRESS_MAX + 1] = "";
    if ((resolveMdns(d, browser, found, sizeof found) || ShellyService_LookupIP(d->mac, found, sizeof found)) &&
        Shelly_IsIPv4(found)) {
      storeAddress(d, found, now);
    } else if (d->address[0] == 0) {
      if (now >= d->nextNoAddressWarning) {
        d->nextNoAddressWarning = now + SHELLY_NO_ADDRESS_WARNING_MS;
        NLOG(NLOG_WRN, TAG, "mac=%s has no known IP (mDNS miss, no scan result) — commands and polls are being skipped",
             d->mac);
      }
      return;
    }
  }
  if (now >= d->nextVerify) {
    d->nextVerify = now + SHELLY_VERIFY_MS;
    send(d, ShellyRequest_Verify, -1, "/shelly");
  }
  for (int i = 0; i < d->legCount && d->address[0] != 0; i++) {
    ShellyLeg* leg = &d->legs[i];
    if (!leg->out) {
      // The wait counts from the last poll with the failures as they are now,
      // so an answer brings the interval back at once.
      if (leg->poll != NULL && now >= leg->nextPoll && (d->failures < SHELLY_UNRESOLVED_FAILURES || now >= leg->polledAt + pollWait(d, leg))) {
        leg->nextPoll = now + leg->interval;
        leg->polledAt = now;
        send(d, ShellyRequest_Poll, i, leg->poll);
      }
      continue;
    }
    ComValue value;
    if (leg->set == NULL || VirtualPoint_GetValue(leg->point, &value) != 0) continue;
    char path[SHELLY_URL_PATH_MAX + 1];
    ShellyDescriptor_FormatURL(path, sizeof path, leg->set, &value);
    send(d, ShellyRequest_Command, i, path);
  }
}

VirtualDeviceModel* Shelly_GetModel(void) { return VirtualManager_GetModel(SHELLY_MODEL_ID); }

int Shelly_Register(void) {
  VirtualDeviceModel* model = Shelly_GetModel();
  if (model == NULL) model = VirtualManager_RegisterModel(NULL, "device", SHELLY_MODEL_ID, SHELLY_MODEL_DESCRIPTION);
  if (model == NULL) {
    NLOG(NLOG_ERR, TAG, "Shelly_Register: RegisterModel failed");
    return -1;
  }
  model->create = Shelly_Create;
  model->destroy = Shelly_Destroy;
  model->secretKey = "auth_pass";
  return 0;
}
