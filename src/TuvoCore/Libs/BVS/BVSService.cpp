#include "BVS/BVSService.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "HTTP/SimpleHTTPClient.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "Services/Services.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

static const char* kTag = "BVS";

BVSService* g_BVSService = NULL;

static const char* MethodName(int kind) { return kind == BVSRequest_Customer ? "GetCustomerData" : "GetResourceData"; }

// ---- providers -------------------------------------------------------------------

static const BVSProvider* FindProvider(const BVSService* s, const char* id) {
  for (uint32_t i = 0; i < s->providerCount; i++)
    if (strcmp(s->providers[i].id, id) == 0) return &s->providers[i];
  return NULL;
}

static int IsProviderURL(const char* url) {
  if (url == NULL) return 0;
  size_t n = strlen(url);
  if (n < 1 || n > 512) return 0;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)url[i] < 33 || url[i] == 127) return 0;
  if (strncasecmp(url, "http://", 7) == 0) return n > 7;
  if (strncasecmp(url, "https://", 8) == 0) return n > 8;
  return 0;
}

// Checks one provider entry: NULL and the record filled, or the reason.
static const char* CheckProvider(const json_t* e, const BVSProvider* accepted, uint32_t count, BVSProvider* out) {
  if (!json_is_object(e)) return "not an object";
  const char* id = json_string_value(json_object_get(e, "id"));
  if (!DeviceCalendar_IsProviderID(id)) return "id is not [A-Za-z0-9._-]{1,64}";
  const char* url = json_string_value(json_object_get(e, "url"));
  if (!IsProviderURL(url)) return "url is not an http(s) url";
  const char* key = json_string_value(json_object_get(e, "clientKey"));
  if (!BVSProtocol_IsUUID(key)) return "clientKey is not a uuid";
  json_t* cid = json_object_get(e, "clientID");
  const char* clientId = json_string_value(cid);
  if (cid != NULL && !json_is_null(cid) && !(clientId != NULL && (clientId[0] == 0 || BVSProtocol_IsUUID(clientId))))
    return "clientID is not a uuid";
  for (uint32_t i = 0; i < count; i++)
    if (strcmp(accepted[i].id, id) == 0) return "the id is used twice";
  if (count >= BVSSERVICE_PROVIDERS) return "more than 8 providers";
  memset(out, 0, sizeof(*out));
  snprintf(out->id, sizeof(out->id), "%s", id);
  const char* name = json_string_value(json_object_get(e, "name"));
  if (name != NULL && strlen(name) <= BVSPROTOCOL_MAX_NAME && DeviceCalendar_IsDisplayName(name))
    snprintf(out->name, sizeof(out->name), "%s", name);
  else
    snprintf(out->name, sizeof(out->name), "%s", id);
  snprintf(out->url, sizeof(out->url), "%s", url);
  snprintf(out->clientId, sizeof(out->clientId), "%s",
           clientId != NULL && clientId[0] != 0 ? clientId : BVSPROTOCOL_DEFAULT_CLIENT_ID);
  memcpy(out->clientKey, key, 37);
  return NULL;
}

json_t* BVSService_ProvidersJSON(void) {
  json_t* a = json_array();
  BVSService* s = g_BVSService;
  if (a == NULL || s == NULL) return a;
  for (uint32_t i = 0; i < s->providerCount; i++)
    json_array_append_new(a, json_pack("{s:s,s:s,s:s}", "id", s->providers[i].id, "name", s->providers[i].name, "url",
                                       s->providers[i].url));
  return a;
}

uint64_t BVSService_OnlineTimeout(void) {
  BVSService* s = g_BVSService;
  if (s == NULL || s->service == NULL || !s->service->enabled) return 0;
  return s->onlineTimeout;
}

int BVSService_IsConfigured(void) { return g_BVSService != NULL && g_BVSService->configured; }

int BVSService_IsBusy(void) {
  return g_BVSService != NULL && (g_BVSService->client != NULL || g_BVSService->pending != NULL);
}

// ---- links -----------------------------------------------------------------------

static void DropNames(BVSLink* l) {
  wFree(l->customerName);
  l->customerName = NULL;
  for (int i = 0; i < DEVICECALENDAR_BAS_RESOURCES; i++) {
    wFree(l->resourceNames[i]);
    l->resourceNames[i] = NULL;
  }
  l->namesFetched = 0;
}

static void LoadLink(BVSLink* l, DeviceCalendar* c) {
  l->calendar = c;
  memcpy(l->calendarId, c->id, sizeof(l->calendarId));
  l->generation = c->connectionGeneration;
  memset(&l->bas, 0, sizeof(l->bas));
  l->valid = DeviceCalendar_GetBas(c, &l->bas) == 0;
  for (int i = 0; i < DEVICECALENDAR_BAS_RESOURCES; i++) l->resources[i] = l->bas.resources[i];
}

static int HasLink(const BVSService* s, const BVSLink* l) {
  for (uint32_t i = 0; i < s->linkCount; i++)
    if (s->links[i] == l) return 1;
  return 0;
}

static void FreeRequest(BVSService* s) {
  if (s->client != NULL) SimpleHTTPClient_Abort(s->client);
  s->client = NULL;
  s->kind = BVSRequest_None;
  s->link = NULL;
  wFree(s->body);
  s->body = NULL;
  s->bodyLength = s->bodySent = 0;
  wFree(s->response);
  s->response = NULL;
  s->responseLength = s->responseCapacity = 0;
  s->overflow = 0;
}

// Forgets the request and the pending step of a link; its answer is never used.
static void ForgetFor(BVSService* s, const BVSLink* l) {
  if (s->link == l) FreeRequest(s);
  if (s->pending == l) s->pending = NULL;
}

static void RemoveLink(BVSService* s, uint32_t index) {
  BVSLink* l = s->links[index];
  // Reconcile stores only links it has allocated, so no slot below linkCount is empty.
  assert(l != NULL);
  if (s->link == l || s->pending == l) s->resync = 0;
  ForgetFor(s, l);
  DropNames(l);
  wFree(l);
  memmove(&s->links[index], &s->links[index + 1], sizeof(BVSLink*) * (s->linkCount - index - 1));
  s->linkCount--;
  if (s->rotation > index) s->rotation--;
  if (s->rotation >= s->linkCount) s->rotation = 0;
}

static void ReportInvalid(DeviceCalendar* c) { DeviceCalendar_SetBasStatus(c, -8, "invalid connection in calendar.json"); }

void BVSService_Reconcile(void) {
  BVSService* s = g_BVSService;
  if (s == NULL) return;
  for (uint32_t i = 0; i < s->linkCount;) {
    BVSLink* l = s->links[i];
    DeviceCalendar* c = DeviceCalendarService_Find(l->calendarId);
    if (c == NULL || c != l->calendar || c->connection == NULL) {
      RemoveLink(s, i);
      continue;
    }
    i++;
    if (c->connectionGeneration == l->generation) continue;
    DeviceCalendarBas old = l->bas;
    uint8_t oldValid = l->valid;
    LoadLink(l, c);
    int same = oldValid && l->valid && DeviceCalendar_BasSameSource(&old, &l->bas);
    if (!same) DropNames(l);
    if (same && old.daysAhead == l->bas.daysAhead) {
      // The same connection stored again: a running answer still counts.
      if (s->link == l) s->generation = l->generation;
      continue;
    }
    ForgetFor(s, l);
    l->due = 0;
    l->failures = 0;
    if (!l->valid) ReportInvalid(c);
  }
  if (g_DeviceCalendar == NULL) return;
  for (int i = 0; i < g_DeviceCalendar->count; i++) {
    DeviceCalendar* c = g_DeviceCalendar->calendars[i];
    c->onlineTimeout = BVSService_OnlineTimeout();
    if (c->connection == NULL) continue;
    int linked = 0;
    for (uint32_t k = 0; k < s->linkCount && !linked; k++) linked = s->links[k]->calendar == c;
    if (linked || s->linkCount >= BVSSERVICE_LINKS) continue;
    BVSLink* l = (BVSLink*)wCalloc(1, sizeof(BVSLink));
    if (l == NULL) return;
    LoadLink(l, c);
    s->links[s->linkCount++] = l;
    if (!l->valid) ReportInvalid(c);
  }
}

// ---- automatic name --------------------------------------------------------------

// Appends the text without control characters, whole characters only, while
// the result stays within limit bytes; 1 when something did not fit.
static int AppendClean(char* out, size_t* length, size_t limit, const char* text) {
  const unsigned char* p = (const unsigned char*)text;
  while (*p != 0) {
    size_t n = 1;
    if (*p >= 0xF0)
      n = 4;
    else if (*p >= 0xE0)
      n = 3;
    else if (*p >= 0xC0)
      n = 2;
    for (size_t k = 1; k < n; k++)
      if (p[k] == 0) return 1;
    if (*p < 32 || *p == 127) {
      p++;
      continue;
    }
    if (*length + n > limit) return 1;
    memcpy(out + *length, p, n);
    *length += n;
    p += n;
  }
  out[*length] = 0;
  return 0;
}

void BVSService_AutoNameText(const char* customer, const char* const* resources, uint32_t count, char* out) {
  char list[BVSPROTOCOL_MAX_NAME + 1];
  size_t ln = 0;
  list[0] = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (resources[i] == NULL || resources[i][0] == 0) continue;
    if (ln > 0 && AppendClean(list, &ln, BVSPROTOCOL_MAX_NAME, ", ")) break;
    if (AppendClean(list, &ln, BVSPROTOCOL_MAX_NAME, resources[i])) break;
  }
  list[ln] = 0;
  size_t n = 0;
  out[0] = 0;
  int hasCustomer = customer != NULL && customer[0] != 0;
  if (hasCustomer) AppendClean(out, &n, BVSPROTOCOL_MAX_NAME, customer);
  if (hasCustomer && ln > 0 && !AppendClean(out, &n, BVSPROTOCOL_MAX_NAME, " \xE2\x80\x93 "))
    AppendClean(out, &n, BVSPROTOCOL_MAX_NAME, list);
  else if (!hasCustomer)
    AppendClean(out, &n, BVSPROTOCOL_MAX_NAME, list);
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == ',')) n--;
  out[n] = 0;
}

void BVSService_AutoName(DeviceCalendar* c, const char* customer, char* const* names, uint32_t count) {
  char name[BVSPROTOCOL_MAX_NAME + 1];
  BVSService_AutoNameText(customer, (const char* const*)names, count, name);
  if (name[0] == 0 || !DeviceCalendar_IsDisplayName(name)) return;
  int r = DeviceCalendar_SetAutoName(c, name);
  if (r < 0) NLOG(NLOG_WRN, kTag, "%s: the default name could not be stored (%i)", c->id, r);
}

// ---- failures and bookings -------------------------------------------------------

static void SyncFailed(BVSService* s, BVSLink* l, int32_t code, const char* text, uint64_t instant) {
  DeviceCalendar_SetBasStatus(l->calendar, code, text);
  if (l->failures < UINT32_MAX) l->failures++;
  uint64_t delay = s->pollInterval;
  if (l->failures == 1 && delay > BVSSERVICE_FIRST_RETRY_MS) delay = BVSSERVICE_FIRST_RETRY_MS;
  l->due = instant + delay;
  NLOG(NLOG_WRN, kTag, "sync %s failed (status %i: %s; %u in a row), retry in %llu s", l->calendarId, code, text,
       l->failures, (unsigned long long)(delay / 1000));
}

int BVSService_GetBooking(void* context, uint32_t index, DeviceCalendarBasBooking* out) {
  const BVSBookingList* list = (const BVSBookingList*)context;
  if (list == NULL || index >= list->count) return -1;
  const BVSBooking* b = &list->items[index];
  out->id = b->id;
  out->resource = b->resource;
  out->start = b->start;
  out->end = b->end;
  out->created = b->created;
  out->heat = b->heat;
  out->summary = b->title;
  out->signature = b->signature;
  return 0;
}

// ---- the request -----------------------------------------------------------------

static int32_t OnSend(void* user, SimpleHTTPClient* client, uint8_t* buffer, uint32_t capacity) {
  BVSService* s = (BVSService*)user;
  if (s != g_BVSService || s->client != client || s->body == NULL) return -1;
  uint32_t n = s->bodyLength - s->bodySent;
  if (n > capacity) n = capacity;
  memcpy(buffer, s->body + s->bodySent, n);
  s->bodySent += n;
  return (int32_t)n;
}

static int32_t OnReceive(void* user, SimpleHTTPClient* client, const uint8_t* data, uint32_t length) {
  BVSService* s = (BVSService*)user;
  if (s != g_BVSService || s->client != client) return -1;
  if ((uint64_t)s->responseLength + length > BVSPROTOCOL_MAX_RESPONSE) {
    s->overflow = 1;
    return -1;
  }
  uint32_t need = s->responseLength + length + 1;
  if (need > s->responseCapacity) {
    uint32_t cap = s->responseCapacity == 0 ? 1024 : s->responseCapacity;
    while (cap < need) cap *= 2;
    if (cap > BVSPROTOCOL_MAX_RESPONSE + 1) cap = BVSPROTOCOL_MAX_RESPONSE + 1;
    char* grown = (char*)wRealloc(s->response, cap);
    if (grown == NULL) return -1;
    s->response = grown;
    s->responseCapacity = cap;
  }
  memcpy(s->response + s->responseLength, data, length);
  s->responseLength += length;
  s->response[s->responseLength] = 0;
  return (int32_t)length;
}

static void OnHTTP(void* user, int event, SimpleHTTPClient* client);

// 0 started; else the failure is recorded (-6 provider, -4 not started).
static int Start(BVSService* s, BVSLink* l, int kind, uint64_t instant, uint64_t monotonic) {
  const BVSProvider* p = l->valid ? FindProvider(s, l->bas.provider) : NULL;
  if (p == NULL) {
    char text[128];
    snprintf(text, sizeof(text), "the provider \"%s\" is not configured", l->bas.provider);
    SyncFailed(s, l, -6, text, instant);
    return -6;
  }
  json_t* payload = NULL;
  uint64_t from = 0, to = 0;
  if (kind == BVSRequest_Customer) {
    payload = json_pack("{s:[s]}", "customers", l->bas.customer);
  } else {
    BVSProtocol_ParseFetchFrom(s->fetchFrom, instant, &from);
    uint64_t ahead = (uint64_t)(l->bas.daysAhead > 0 ? l->bas.daysAhead : 1) * 86400000ull;
    to = instant + ahead;
    json_t* resources = json_array();
    for (uint32_t i = 0; resources != NULL && i < l->bas.resourceCount; i++)
      json_array_append_new(resources, json_string(l->bas.resources[i]));
    payload = resources == NULL ? NULL
                                : json_pack("{s:s,s:I,s:I,s:o}", "dateFormat", "epoch", "start", (json_int_t)(from / 1000),
                                            "end", (json_int_t)((to + 999) / 1000), "resources", resources);
  }
  int code = 0;
  char* text = NULL;
  json_t* envelope = NULL;
  SimpleHTTPClient_Config* config = NULL;
  if (payload == NULL) {
    code = -1;
  } else if ((envelope = BVSProtocol_BuildRequest(MethodName(kind), p->clientId, p->clientKey, instant / 1000,
                                                  payload)) == NULL) {
    code = -2;
  } else if ((text = json_dumps(envelope, JSON_COMPACT)) == NULL) {
    code = -3;
  } else if ((config = (SimpleHTTPClient_Config*)wCalloc(1, sizeof(SimpleHTTPClient_Config))) == NULL ||
             snprintf(config->url, sizeof(config->url), "%s", p->url) >= (int)sizeof(config->url) ||
             SimpleHTTPClient_Config_AddHeader(config, "Content-Type", "application/json") != 0) {
    code = -4;
  }
  json_decref(envelope);
  if (code == 0) {
    size_t n = strlen(text);
    s->body = (char*)wAlloc(n + 1);
    if (s->body == NULL) {
      code = -4;
    } else {
      memcpy(s->body, text, n + 1);
      s->bodyLength = (uint32_t)n;
      s->bodySent = 0;
      config->user = s;
      config->callback = OnHTTP;
      config->timeout = s->requestTimeout;
      config->quiet = 1;
      config->sendCallback = OnSend;
      config->receiveCallback = OnReceive;
      config->pieceSize = BVSSERVICE_RECEIVE_PIECE;
      config->maxBody = BVSPROTOCOL_MAX_RESPONSE + 1;
      SimpleHTTPClient* client = NULL;
      // The client is set before it runs: its callbacks compare against it.
      int r = SimpleHTTPClient_STREAM(config, "POST", s->bodyLength, &client);
      if (r != 0 || client == NULL) {
        code = -5;
        wFree(s->body);
        s->body = NULL;
      } else {
        s->client = client;
      }
    }
  }
  if (config != NULL) SimpleHTTPClient_Config_FreeHeaders(config);
  wFree(config);
  jansson_FreeText(text);
  if (code != 0) {
    char why[64];
    snprintf(why, sizeof(why), "request not started (%i)", code);
    SyncFailed(s, l, -4, why, instant);
    return -4;
  }
  s->kind = kind;
  s->link = l;
  s->generation = l->calendar->connectionGeneration;
  s->started = monotonic;
  s->instant = instant;
  s->windowStart = from;
  s->windowEnd = to;
  s->responseLength = 0;
  s->overflow = 0;
  return 0;
}

static void TakeNames(BVSService* s, BVSLink* l, const json_t* payload, uint64_t instant) {
  (void)s;
  json_t* customers = json_object_get(payload, "customers");
  const json_t* found = NULL;
  size_t i;
  json_t* v;
  json_array_foreach(customers, i, v) {
    char id[37];
    if (!json_is_object(v) || BVSProtocol_CopyUUID(json_object_get(v, "id"), id) != 0) continue;
    if (strcasecmp(id, l->bas.customer) == 0) {
      found = v;
      break;
    }
  }
  const char* method = MethodName(BVSRequest_Customer);
  if (found == NULL) {
    NLOG(NLOG_WRN, kTag, "%s: the customer is not in the GetCustomerData response", l->calendarId);
    NLOG(NLOG_WRN, kTag, "%s for %s: names not stored (%i)", method, l->calendarId, -2);
    l->namesFetched = instant;
    return;
  }
  char* customer = BVSProtocol_StrdupBounded(json_string_value(json_object_get(found, "name")), BVSPROTOCOL_MAX_NAME);
  char* names[DEVICECALENDAR_BAS_RESOURCES] = {NULL};
  int ok = customer != NULL;
  json_t* resources = json_object_get(found, "resources");
  for (uint32_t k = 0; ok && k < l->bas.resourceCount; k++) {
    const char* name = NULL;
    json_array_foreach(resources, i, v) {
      char id[37];
      if (BVSProtocol_CopyUUID(json_object_get(v, "id"), id) == 0 && strcasecmp(id, l->bas.resources[k]) == 0) {
        name = json_string_value(json_object_get(v, "name"));
        break;
      }
    }
    ok = (names[k] = BVSProtocol_StrdupBounded(name, BVSPROTOCOL_MAX_NAME)) != NULL;
  }
  if (!ok) {
    wFree(customer);
    for (char* n : names) wFree(n);
    NLOG(NLOG_WRN, kTag, "%s for %s: names not stored (%i)", method, l->calendarId, -4);
    l->namesFetched = instant;
    return;
  }
  DropNames(l);
  l->customerName = customer;
  memcpy(l->resourceNames, names, sizeof(names));
  l->namesFetched = instant;
  BVSService_AutoName(l->calendar, customer, l->resourceNames, l->bas.resourceCount);
}

// Handles the end of the request in flight: completed (an envelope came) or a
// transport failure with its text and HTTP code.
static void FinishRequest(BVSService* s, int completed, const char* transportText, int httpCode) {
  int kind = s->kind;
  BVSLink* l = s->link;
  uint32_t generation = s->generation;
  uint64_t instant = s->instant, from = s->windowStart, to = s->windowEnd;
  uint8_t overflow = s->overflow;
  char* response = s->response;
  s->response = NULL;
  s->client = NULL;  // it ends (or was aborted) on its own
  FreeRequest(s);
  s->kind = BVSRequest_None;
  if (l == NULL || !HasLink(s, l) || DeviceCalendarService_Find(l->calendarId) != l->calendar ||
      l->calendar->connection == NULL || l->calendar->connectionGeneration != generation) {
    wFree(response);
    return;
  }
  const char* method = MethodName(kind);
  char text[512];
  if (!completed || overflow) {
    if (overflow) {
      snprintf(text, sizeof(text), "%s: response above %u bytes", method, BVSPROTOCOL_MAX_RESPONSE);
      SyncFailed(s, l, -5, text, instant);
    } else {
      snprintf(text, sizeof(text), "%s: transport error: %s (HTTP %i)", method,
               transportText != NULL ? transportText : "unknown", httpCode);
      SyncFailed(s, l, -1, text, instant);
    }
    wFree(response);
    return;
  }
  int32_t code = 0;
  char* message = NULL;
  json_t* payload = NULL;
  int r = BVSProtocol_ParseResponse(response != NULL ? response : "", &code, &message, &payload);
  wFree(response);
  if (r != 0) {
    if (kind == BVSRequest_Customer) {
      NLOG(NLOG_WRN, kTag, "%s for %s: invalid response (%i)", method, l->calendarId, r);
      s->pending = l;
      s->pendingInstant = instant;
    } else {
      snprintf(text, sizeof(text), "%s: invalid response (%i)", method, r);
      SyncFailed(s, l, -2, text, instant);
    }
    return;
  }
  if (code == 299) NLOG(NLOG_WRN, kTag, "%s: status 299 (deprecated) from the BAS", method);
  int success = BVSProtocol_IsSuccess(code);
  if (kind == BVSRequest_Customer) {
    if (success)
      TakeNames(s, l, payload, instant);
    else
      NLOG(NLOG_WRN, kTag, "%s for %s: status %i", method, l->calendarId, code);
    s->pending = l;
    s->pendingInstant = instant;
  } else if (success) {
    BVSBookingList list = {NULL, 0};
    r = BVSProtocol_ParseBookings(payload, l->resources, l->bas.resourceCount, &list);
    if (r != 0) {
      snprintf(text, sizeof(text), "%s: invalid booking list (%i)", method, r);
      SyncFailed(s, l, -3, text, instant);
    } else {
      DeviceCalendarBasSource source = {list.count, BVSService_GetBooking, &list};
      DeviceCalendarBasReplaceResult result;
      r = DeviceCalendar_ReplaceBasEvents(l->calendar, &source, from, to, instant, &result);
      if (r != 0) {
        snprintf(text, sizeof(text), "the bookings could not be stored in the calendar (%i); nothing was changed", r);
        SyncFailed(s, l, -7, text, instant);
      } else {
        DeviceCalendar_SetBasStatus(l->calendar, code, "");
        l->failures = 0;
        l->due = instant + s->pollInterval;
      }
      BVSProtocol_BookingList_Dispose(&list);
    }
  } else {
    snprintf(text, sizeof(text), "status %i: %s", code, message != NULL ? message : "");
    SyncFailed(s, l, code, text, instant);
  }
  wFree(message);
  json_decref(payload);
}

static void AfterFinish(BVSService* s, BVSLink* l) {
  if (!s->resync) return;
  if (s->pending != NULL && s->pending == l) return;  // kept for the resource-data step
  s->resync = 0;
  if (l != NULL && HasLink(s, l)) {
    l->due = 0;
    l->failures = 0;
  }
}

static void OnHTTP(void* user, int event, SimpleHTTPClient* client) {
  BVSService* s = (BVSService*)user;
  if (s == NULL || s != g_BVSService || client == NULL || client != s->client) return;
  if (event == SimpleHTTPClient_Event_Progress) return;
  int status = client->httpStatus;
  // A declared length above the limit ends the transfer before any body byte.
  if (client->resultCode == SimpleHTTPClient_Error_BodyTooLarge) s->overflow = 1;
  int completed = event == SimpleHTTPClient_Event_Done && status >= 200 && status <= 299;
  if (s->responseLength == 0 && client->response.unread > 1 && !s->overflow) {
    // A refused status keeps its body in the client's own buffer.
    uint32_t n = (uint32_t)(client->response.unread - 1);
    if (n > BVSPROTOCOL_MAX_RESPONSE) n = BVSPROTOCOL_MAX_RESPONSE;
    char* copy = (char*)wAlloc(n + 1);
    if (copy != NULL) {
      memcpy(copy, client->response.readPtr, n);
      copy[n] = 0;
      wFree(s->response);
      s->response = copy;
      s->responseLength = n;
      s->responseCapacity = n + 1;
    }
  }
  if (!completed && status > 0 && s->responseLength > 0 && !s->overflow) {
    int32_t code = 0;
    completed = BVSProtocol_ParseResponse(s->response, &code, NULL, NULL) == 0;
  }
  BVSLink* l = s->link;
  char error[96];
  snprintf(error, sizeof(error), "%s", SimpleHTTPClient_GetErrorString(client));
  s->client = NULL;  // the client frees itself after this call
  FinishRequest(s, completed, error, status);
  AfterFinish(s, l);
}

// ---- the tick --------------------------------------------------------------------

static int NamesFresh(const BVSLink* l, uint64_t wall) {
  return l->namesFetched != 0 && l->namesFetched <= wall && wall - l->namesFetched < BVSSERVICE_NAMES_FRESH_MS;
}

void BVSService_Tick(uint64_t wall, uint64_t monotonic) {
  BVSService* s = g_BVSService;
  if (s == NULL) return;
  BVSService_Reconcile();
  if (s->client != NULL) {
    if (monotonic > s->started && monotonic - s->started > s->requestTimeout + BVSSERVICE_DEADLINE_GRACE_MS) {
      BVSLink* l = s->link;
      SimpleHTTPClient_Abort(s->client);
      s->client = NULL;
      FinishRequest(s, 0, "request deadline", 0);
      AfterFinish(s, l);
    }
    return;
  }
  if (!s->configured || !g_SystemTimeMS_IsSet) {
    if (s->pending != NULL && s->resync) s->pending->due = 0;
    s->pending = NULL;
    s->resync = 0;
    return;
  }
  if (s->pending != NULL) {
    BVSLink* l = s->pending;
    s->pending = NULL;
    int r = Start(s, l, BVSRequest_Resource, s->pendingInstant, monotonic);
    if (r != 0) {
      if (s->resync) l->due = 0;
      s->resync = 0;
    }
    return;
  }
  for (uint32_t k = 0; k < s->linkCount; k++) {
    uint32_t i = (s->rotation + k) % s->linkCount;
    BVSLink* l = s->links[i];
    if (DeviceCalendarService_Find(l->calendarId) != l->calendar) continue;
    if (l->due > wall && l->lastStart <= wall) continue;
    if (!l->valid) continue;
    if (FindProvider(s, l->bas.provider) == NULL) {
      if (l->calendar->lastStatus != -6) {
        char text[128];
        snprintf(text, sizeof(text), "the provider \"%s\" is not configured", l->bas.provider);
        DeviceCalendar_SetBasStatus(l->calendar, -6, text);
        NLOG(NLOG_WRN, kTag, "calendar %s: %s; not synced", l->calendarId, text);
      }
      continue;
    }
    s->rotation = (i + 1) % s->linkCount;
    l->lastStart = wall;
    Start(s, l, NamesFresh(l, wall) ? BVSRequest_Resource : BVSRequest_Customer, wall, monotonic);
    return;
  }
}

// ---- sync requests ---------------------------------------------------------------

// 1 busy (one more sync follows), 0 queued.
static int QueueSync(BVSService* s, BVSLink* l) {
  if (l == s->link || l == s->pending) {
    s->resync = 1;
    return 1;
  }
  l->due = 0;
  l->failures = 0;
  return 0;
}

int BVSService_RequestSync(DeviceCalendar* calendar, uint64_t instant) {
  (void)instant;
  BVSService* s = g_BVSService;
  if (s == NULL || calendar == NULL) return -1;
  BVSService_Reconcile();
  for (uint32_t i = 0; i < s->linkCount; i++) {
    BVSLink* l = s->links[i];
    if (l->calendar != calendar) continue;
    if (DeviceCalendarService_Find(l->calendarId) != calendar) return -1;
    return QueueSync(s, l);
  }
  return -1;
}

// ---- configuration ---------------------------------------------------------------

static uint64_t ConfigMs(json_t* app, const char* key, uint64_t def, uint64_t min, uint64_t max) {
  json_t* v = json_object_get(app, key);
  uint64_t value = def;
  if (v == NULL) {
    json_object_set_new(app, key, json_integer((json_int_t)def));
    return def;
  }
  if (!json_is_integer(v) || json_integer_value(v) < 0) {
    NLOG(NLOG_WRN, kTag, "config: \"%s\" is not a non-negative integer, using %llu", key, (unsigned long long)def);
  } else {
    value = (uint64_t)json_integer_value(v);
    if (value < min) {
      NLOG(NLOG_WRN, kTag, "config: \"%s\" below %llu ms, clamped", key, (unsigned long long)min);
      value = min;
    } else if (value > max) {
      NLOG(NLOG_WRN, kTag, "config: \"%s\" above %llu ms, clamped", key, (unsigned long long)max);
      value = max;
    }
  }
  if (!json_is_integer(v) || (uint64_t)json_integer_value(v) != value)
    json_object_set_new(app, key, json_integer((json_int_t)value));
  return value;
}

// A provider written without "clientKey" keeps the stored key of the provider
// with the same id: clients never see the keys, so they cannot send them back.
static void KeepStoredKeys(BVSService* s, json_t* providers) {
  json_t* old = NULL;
  if (s->service != NULL && s->service->config != NULL)
    old = json_object_get(json_object_get(s->service->config, "app"), "providers");
  if (!json_is_array(old) || !json_is_array(providers)) return;
  size_t i, k;
  json_t *v, *o;
  json_array_foreach(providers, i, v) {
    const char* id = json_string_value(json_object_get(v, "id"));
    if (!json_is_object(v) || id == NULL || json_object_get(v, "clientKey") != NULL) continue;
    json_array_foreach(old, k, o) {
      json_t* key = json_object_get(o, "clientKey");
      const char* oldId = json_string_value(json_object_get(o, "id"));
      if (key != NULL && oldId != NULL && strcmp(oldId, id) == 0) {
        json_object_set(v, "clientKey", key);
        break;
      }
    }
  }
}

static void LegacyKeys(json_t* app) {
  json_t* url = json_object_get(app, "url");
  json_t* cid = json_object_get(app, "clientID");
  json_t* key = json_object_get(app, "clientKey");
  if (url == NULL && cid == NULL && key == NULL) return;
  json_t* providers = json_object_get(app, "providers");
  if (!json_is_array(providers)) {
    providers = json_array();
    json_object_set_new(app, "providers", providers);
  }
  int hasUrl = json_is_string(url) && json_string_length(url) > 0;
  int hasKey = json_is_string(key) && json_string_length(key) > 0;
  if (hasUrl || hasKey) {
    int exists = 0;
    size_t i;
    json_t* v;
    json_array_foreach(providers, i, v) {
      const char* id = json_string_value(json_object_get(v, "id"));
      if (id != NULL && strcmp(id, "default") == 0) exists = 1;
    }
    if (exists) {
      NLOG(NLOG_WRN, kTag, "config: the old url/clientID/clientKey are dropped: a provider \"%s\" exists already",
           "default");
    } else {
      json_t* p = json_pack("{s:s,s:s}", "id", "default", "name", "Default");
      if (p != NULL) {
        if (url != NULL) json_object_set(p, "url", url);
        if (key != NULL) json_object_set(p, "clientKey", key);
        const char* c = json_string_value(cid);
        if (BVSProtocol_IsUUID(c) && !BVSProtocol_EqualsNoCase(c, BVSPROTOCOL_DEFAULT_CLIENT_ID))
          json_object_set(p, "clientID", cid);
        json_array_append_new(providers, p);
      }
      NLOG(NLOG_WRN, kTag, "config: the old url/clientID/clientKey are now the provider \"%s\"", "default");
    }
  }
  json_object_del(app, "url");
  json_object_del(app, "clientID");
  json_object_del(app, "clientKey");
}

json_t* BVSService_Configure(void* context, json_t* given) {
  BVSService* s = (BVSService*)context;
  if (s == NULL || given == NULL) return given;
  json_t* app;
  if (!json_is_object(given)) {
    NLOG(NLOG_WRN, kTag, "config: \"app\" is not an object, reset to the defaults");
    app = json_object();
  } else {
    app = json_deep_copy(given);
  }
  json_decref(given);
  if (app == NULL) return NULL;
  LegacyKeys(app);
  json_t* providers = json_object_get(app, "providers");
  if (!json_is_array(providers)) {
    if (providers != NULL) NLOG(NLOG_WRN, kTag, "config: \"providers\" is not an array, reset to []");
    providers = json_array();
    json_object_set_new(app, "providers", providers);
  }
  KeepStoredKeys(s, providers);
  BVSProvider table[BVSSERVICE_PROVIDERS];
  uint32_t count = 0;
  size_t i;
  json_t* v;
  json_array_foreach(providers, i, v) {
    BVSProvider p;
    const char* why = CheckProvider(v, table, count, &p);
    if (why != NULL) {
      NLOG(NLOG_WRN, kTag, "config: provider #%u is not used: %s", (unsigned)i, why);
      continue;
    }
    table[count++] = p;
  }
  uint64_t poll = ConfigMs(app, "pollInterval", BVSSERVICE_POLL_DEFAULT, BVSSERVICE_POLL_MIN, UINT64_MAX >> 2);
  uint64_t online = ConfigMs(app, "onlineTimeout", BVSSERVICE_ONLINE_DEFAULT, BVSSERVICE_ONLINE_MIN, UINT64_MAX >> 2);
  uint64_t request =
      ConfigMs(app, "requestTimeout", BVSSERVICE_REQUEST_DEFAULT, BVSSERVICE_REQUEST_MIN, BVSSERVICE_REQUEST_MAX);
  json_t* ff = json_object_get(app, "fetchFrom");
  char fetchFrom[BVSPROTOCOL_MAX_FETCHFROM + 1] = "day";
  if (!json_is_string(ff)) {
    json_object_set_new(app, "fetchFrom", json_string("day"));
  } else {
    uint64_t start = 0;
    const char* t = json_string_value(ff);
    if (json_string_length(ff) > BVSPROTOCOL_MAX_FETCHFROM || BVSProtocol_ParseFetchFrom(t, 0, &start) == -1)
      NLOG(NLOG_WRN, kTag, "config: fetchFrom is invalid, using \"%s\"", "day");
    else
      snprintf(fetchFrom, sizeof(fetchFrom), "%s", t);
  }
  int changed = count != s->providerCount || memcmp(table, s->providers, sizeof(BVSProvider) * count) != 0 ||
                strcmp(fetchFrom, s->fetchFrom) != 0;
  memset(s->providers, 0, sizeof(s->providers));
  memcpy(s->providers, table, sizeof(BVSProvider) * count);
  s->providerCount = count;
  s->configured = count > 0;
  memcpy(s->fetchFrom, fetchFrom, sizeof(fetchFrom));
  s->pollInterval = poll;
  s->onlineTimeout = online;
  s->requestTimeout = request;
  if (changed) {
    FreeRequest(s);
    s->pending = NULL;
    s->resync = 0;
    for (uint32_t k = 0; k < s->linkCount; k++) {
      s->links[k]->due = 0;
      s->links[k]->failures = 0;
    }
  }
  return app;
}

// "read_config" and "write_config" answers: the providers without their keys.
static json_t* PublicConfig(void* context, json_t* app) {
  (void)context;
  json_t* providers = json_object_get(app, "providers");
  size_t i;
  json_t* v;
  json_array_foreach(providers, i, v) if (json_is_object(v)) json_object_del(v, "clientKey");
  json_object_del(app, "clientKey");
  return app;
}

// ---- messages --------------------------------------------------------------------

static int Error(json_t** out, int code, const char* text) {
  *out = json_pack("{s:s}", "error", text);
  return code;
}

static int Reply(json_t** out, json_t* data) {
  if (data == NULL) return Error(out, -4, "out of memory");
  *out = data;
  return 0;
}

static json_t* LinkJSON(const BVSLink* l) {
  json_t* resources = json_array();
  for (uint32_t i = 0; resources != NULL && i < l->bas.resourceCount; i++)
    json_array_append_new(resources, json_pack("{s:s,s:s}", "id", l->bas.resources[i], "name",
                                               l->resourceNames[i] != NULL ? l->resourceNames[i] : ""));
  if (resources == NULL) return NULL;
  DeviceCalendar* c = l->calendar;
  return json_pack("{s:s,s:s,s:s,s:s,s:o,s:i,s:I,s:b,s:i,s:s}", "id", l->calendarId, "provider", l->bas.provider,
                   "customer", l->bas.customer, "customerName", l->customerName != NULL ? l->customerName : "",
                   "resources", resources, "daysAhead", (int)l->bas.daysAhead, "synced", (json_int_t)c->synced,
                   "online", DeviceCalendar_IsOnline(c, SystemTimeMS(NULL), g_SystemTimeMS_IsSet) ? 1 : 0,
                   "lastStatus", (int)c->lastStatus, "lastError", c->lastError != NULL ? c->lastError : "");
}

int BVSService_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  if (out == NULL) return -1;
  BVSService* s = (BVSService*)context;
  if (s == NULL || s != g_BVSService || s->service == NULL || !s->service->running)
    return Error(out, -5, "service not running");
  if (message == NULL || message->method.type != ComValue_Type_STRING) return Error(out, -3, "method required");
  if (body != NULL && !json_is_object(body)) return Error(out, -1, "the request must be an object");
  BVSService_Reconcile();
  const char* method = message->method.payload.text;
  if (strcmp(method, "status") == 0)
    return Reply(out, json_pack("{s:b,s:b,s:b,s:i,s:i}", "configured", s->configured, "clockSet",
                                g_SystemTimeMS_IsSet ? 1 : 0, "busy", BVSService_IsBusy(), "providers",
                                (int)s->providerCount, "calendars", (int)s->linkCount));
  if (strcmp(method, "list") == 0) {
    json_t* a = json_array();
    for (uint32_t i = 0; a != NULL && i < s->linkCount; i++) {
      const BVSLink* l = s->links[i];
      if (DeviceCalendarService_Find(l->calendarId) != l->calendar) continue;
      json_t* o = LinkJSON(l);
      if (o == NULL) {
        json_decref(a);
        a = NULL;
        break;
      }
      json_array_append_new(a, o);
    }
    return Reply(out, a);
  }
  if (strcmp(method, "sync") == 0) {
    json_t* id = json_object_get(body, "id");
    int queued = 0, inFlight = 0;
    if (id != NULL && !json_is_null(id)) {
      if (!BVSProtocol_IsUUID(json_string_value(id))) return Error(out, -1, "id is not a uuid");
      BVSLink* found = NULL;
      for (uint32_t i = 0; i < s->linkCount && found == NULL; i++)
        if (strcasecmp(s->links[i]->calendarId, json_string_value(id)) == 0) found = s->links[i];
      if (found == NULL) return Error(out, -2, "no connected open calendar with that id");
      (QueueSync(s, found) == 1 ? inFlight : queued)++;
    } else {
      for (uint32_t i = 0; i < s->linkCount; i++) (QueueSync(s, s->links[i]) == 1 ? inFlight : queued)++;
    }
    return Reply(out, json_pack("{s:i,s:i,s:b,s:b}", "queued", queued, "inFlight", inFlight, "configured",
                                s->configured, "clockSet", g_SystemTimeMS_IsSet ? 1 : 0));
  }
  return Error(out, -3, "unknown method");
}

// "list" shows customers, resource names and errors: read rights, not discovery.
static int Permission(void* context, const char* method, json_t* body) {
  (void)context;
  (void)body;
  if (method != NULL && strcmp(method, "list") == 0) return 1;
  return Service_DefaultPermission(method);
}

static int WorkCallback(void* context, uint64_t now) {
  if (context != g_BVSService) return 1;
  BVSService_Tick(SystemTimeMS(NULL), now);
  return 1;
}

static int StopCallback(void* context) {
  BVSService* s = (BVSService*)context;
  if (s == NULL) return 0;
  FreeRequest(s);
  s->pending = NULL;
  s->resync = 0;
  return 0;
}

// ---- lifecycle -------------------------------------------------------------------

int BVSService_Initialize(void) {
  if (g_BVSService != NULL) return 1;
  BVSService* s = (BVSService*)wCalloc(1, sizeof(BVSService));
  if (s == NULL) return -1;
  s->pollInterval = BVSSERVICE_POLL_DEFAULT;
  s->onlineTimeout = BVSSERVICE_ONLINE_DEFAULT;
  s->requestTimeout = BVSSERVICE_REQUEST_DEFAULT;
  snprintf(s->fetchFrom, sizeof(s->fetchFrom), "day");
  g_BVSService = s;
  int r = Services_Register(BVSSERVICE_UUID, BVSSERVICE_NAME, BVSSERVICE_ICON, 1, &s->service);
  if (r != 0 || s->service == NULL) {
    NLOG(NLOG_ERR, kTag, "Services_Register failed: %i", r);
    g_BVSService = NULL;
    wFree(s);
    return -2;
  }
  s->service->context = s;
  s->service->Configure = BVSService_Configure;
  s->service->Work = WorkCallback;
  s->service->Stop = StopCallback;
  s->service->OnMessage = BVSService_Received;
  s->service->Permission = Permission;
  s->service->PublicConfig = PublicConfig;
  Service_SetConfigUnits(s->service, json_pack("{s:s,s:s,s:s}", "pollInterval", "ms", "onlineTimeout", "ms",
                                               "requestTimeout", "ms"));
  json_t* app = Service_GetConfig(s->service);
  if (!json_is_object(app)) {
    json_decref(app);
    app = json_object();
  }
  r = Service_SetConfig(s->service, app);
  if (r < 0) NLOG(NLOG_ERR, kTag, "could not store the default config: %i", r);
  g_DeviceCalendar_SyncHook = BVSService_RequestSync;
  g_DeviceCalendar_MigrateHook = BVSService_MigrateBlock;
  g_DeviceCalendarService_ProvidersHook = BVSService_ProvidersJSON;
  g_DeviceCalendarService_OnlineTimeoutHook = BVSService_OnlineTimeout;
  int migrated = BVSService_MigrateLegacy();
  if (migrated > 0) NLOG(NLOG_WRN, kTag, "%i BVS schedules migrated to device calendars", migrated);
  return 0;
}

void BVSService_Dispose(void) {
  BVSService* s = g_BVSService;
  if (s == NULL) return;
  FreeRequest(s);
  s->pending = NULL;
  while (s->linkCount > 0) RemoveLink(s, s->linkCount - 1);
  if (g_DeviceCalendar_SyncHook == BVSService_RequestSync) g_DeviceCalendar_SyncHook = NULL;
  if (g_DeviceCalendar_MigrateHook == BVSService_MigrateBlock) g_DeviceCalendar_MigrateHook = NULL;
  if (g_DeviceCalendarService_ProvidersHook == BVSService_ProvidersJSON) g_DeviceCalendarService_ProvidersHook = NULL;
  if (g_DeviceCalendarService_OnlineTimeoutHook == BVSService_OnlineTimeout)
    g_DeviceCalendarService_OnlineTimeoutHook = NULL;
  if (s->service != NULL) Services_Unregister(s->service);
  g_BVSService = NULL;
  wFree(s);
}
