#include "DeviceCalendar/DeviceCalendarService.h"

#include <dirent.h>
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "DeviceCalendar/DeviceCalendarBas.h"
#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "NLog/NLog.h"
#include "Services/Services.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

static const char* kTag = "Calendar";

DeviceCalendarService* g_DeviceCalendar = NULL;
json_t* (*g_DeviceCalendarService_ProvidersHook)(void) = NULL;
uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)(void) = NULL;

// ---- lifecycle -------------------------------------------------------------------

json_t* DeviceCalendarService_Configure(void* context, json_t* app) {
  (void)context;
  if (json_is_object(app)) return app;
  NLOG(NLOG_WRN, kTag, "config: \"app\" is not an object, reset");
  json_decref(app);
  return json_object();
}

void DeviceCalendarService_RecoverAll(void) {
  DIR* dir = opendir(DEVICECALENDAR_ROOT);
  if (dir == NULL) return;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (DeviceCalendar_IsUUID(e->d_name) != 1) continue;
    char path[256];
    int n = snprintf(path, sizeof(path), "%s/%s/.journal", DEVICECALENDAR_ROOT, e->d_name);
    if (n < 0 || (size_t)n >= sizeof(path)) continue;
    struct stat st;
    if (lstat(path, &st) != 0) continue;
    int r = DeviceCalendar_Recover(e->d_name);
    NLOG(NLOG_WRN, kTag, "calendar %s: interrupted commit finished (%d)", e->d_name, r);
  }
  closedir(dir);
}

int DeviceCalendarService_Initialize(void) {
  if (g_DeviceCalendar != NULL) return 1;
  DeviceCalendarService* s = (DeviceCalendarService*)wCalloc(1, sizeof(DeviceCalendarService));
  if (s == NULL) return -1;
  g_DeviceCalendar = s;
  int r = Services_Register(DEVICECALENDARSERVICE_UUID, DEVICECALENDARSERVICE_NAME, DEVICECALENDARSERVICE_ICON, 1,
                            &s->service);
  if (r != 0 || s->service == NULL) {
    NLOG(NLOG_ERR, kTag, "Services_Register failed: %i", r);
    g_DeviceCalendar = NULL;
    wFree(s);
    return -2;
  }
  s->service->context = s;
  s->service->Configure = DeviceCalendarService_Configure;
  s->service->OnMessage = DeviceCalendarService_Received;
  s->service->Permission = DeviceCalendarService_Permission;
  json_t* app = Service_GetConfig(s->service);
  if (!json_is_object(app)) {
    json_decref(app);
    app = json_object();
  }
  r = Service_SetConfig(s->service, app);
  if (r < 0) NLOG(NLOG_ERR, kTag, "could not store the config: %i", r);
  if (mkdir(DEVICECALENDAR_ROOT, 0755) != 0 && errno != EEXIST)
    NLOG(NLOG_ERR, kTag, "could not create %s/", DEVICECALENDAR_ROOT);
  DeviceCalendarService_RecoverAll();
  return 0;
}

void DeviceCalendarService_Dispose(void) {
  DeviceCalendarService* s = g_DeviceCalendar;
  if (s == NULL) return;
  for (int i = 0; i < s->count; i++) DeviceCalendar_Dispose(s->calendars[i]);
  s->count = 0;
  wFree(s->parked);
  s->parked = NULL;
  s->parkedCount = 0;
  if (s->service != NULL) Services_Unregister(s->service);
  g_DeviceCalendar = NULL;
  wFree(s);
}

// ---- the table -------------------------------------------------------------------

DeviceCalendar* DeviceCalendarService_Find(const char* id) {
  if (g_DeviceCalendar == NULL || id == NULL) return NULL;
  for (int i = 0; i < g_DeviceCalendar->count; i++)
    if (strcasecmp(g_DeviceCalendar->calendars[i]->id, id) == 0) return g_DeviceCalendar->calendars[i];
  return NULL;
}

int DeviceCalendarService_Open(const char* id, const char* displayName, DeviceCalendar** out) {
  if (out != NULL) *out = NULL;
  DeviceCalendarService* s = g_DeviceCalendar;
  if (out == NULL || s == NULL || DeviceCalendar_IsUUID(id) != 1) return -1;
  DeviceCalendar* open = DeviceCalendarService_Find(id);
  if (open != NULL) {
    *out = open;
    return 0;
  }
  if (s->count >= DEVICECALENDARSERVICE_MAX) {
    if (!s->limitLogged) NLOG(NLOG_WRN, kTag, "more than %d calendars: %s not opened", DEVICECALENDARSERVICE_MAX, id);
    s->limitLogged = 1;
    return -3;
  }
  DeviceCalendar* c = NULL;
  int r = DeviceCalendar_Open(id, displayName, SystemTimeMS(NULL), &c);
  if (r != 0 || c == NULL) {
    NLOG(NLOG_ERR, kTag, "calendar %s could not be opened: %d", id, r);
    return -2;
  }
  for (int i = 0; i < s->parkedCount; i++) {
    if (strcmp(s->parked[i].id, c->id) != 0) continue;
    memcpy(c->burned, s->parked[i].burned, sizeof(c->burned));
    c->burnedCount = s->parked[i].burnedCount;
    memmove(&s->parked[i], &s->parked[i + 1], sizeof(DeviceCalendarServiceParked) * (size_t)(s->parkedCount - i - 1));
    if (--s->parkedCount == 0) {
      wFree(s->parked);
      s->parked = NULL;
    }
    break;
  }
  if (g_DeviceCalendarService_OnlineTimeoutHook != NULL) c->onlineTimeout = g_DeviceCalendarService_OnlineTimeoutHook();
  s->calendars[s->count++] = c;
  *out = c;
  return 0;
}

int DeviceCalendarService_Close(DeviceCalendar* c) {
  DeviceCalendarService* s = g_DeviceCalendar;
  if (s == NULL || c == NULL) return -1;
  int at = -1;
  for (int i = 0; i < s->count && at < 0; i++)
    if (s->calendars[i] == c) at = i;
  if (at < 0) return -1;
  if (c->burnedCount > 0) {
    if (s->parked == NULL)
      s->parked = (DeviceCalendarServiceParked*)wCalloc(DEVICECALENDARSERVICE_PARKED, sizeof(DeviceCalendarServiceParked));
    if (s->parked == NULL) {
      NLOG(NLOG_WRN, kTag, "%s: out of memory, its txids declared unknown are forgotten", c->id);
    } else {
      if (s->parkedCount == DEVICECALENDARSERVICE_PARKED) {
        NLOG(NLOG_WRN, kTag, "%s: the txids declared unknown of calendar %s are forgotten (the oldest parked)", c->id,
             s->parked[0].id);
        memmove(&s->parked[0], &s->parked[1], sizeof(DeviceCalendarServiceParked) * (DEVICECALENDARSERVICE_PARKED - 1));
        s->parkedCount--;
      }
      DeviceCalendarServiceParked* p = &s->parked[s->parkedCount++];
      memcpy(p->id, c->id, sizeof(p->id));
      memcpy(p->burned, c->burned, sizeof(p->burned));
      p->burnedCount = c->burnedCount;
    }
  }
  DeviceCalendar_Dispose(c);
  memmove(&s->calendars[at], &s->calendars[at + 1], sizeof(DeviceCalendar*) * (size_t)(s->count - at - 1));
  s->count--;
  s->limitLogged = 0;
  return 0;
}

const char* DeviceCalendarService_Region(void) {
  const char* r = json_string_value(json_object_get(json_object_get(g_TuvoCore.config, "timezone"), "region"));
  if (r == NULL) return NULL;
  size_t n = strlen(r);
  if (n < 1 || n > 64 || r[0] == '/' || r[n - 1] == '/' || strstr(r, "..") != NULL) return NULL;
  for (size_t i = 0; i < n; i++) {
    char c = r[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
          c == '-' || c == '/'))
      return NULL;
  }
  return r;
}

// ---- reply objects ---------------------------------------------------------------

static json_t* BasJSON(DeviceCalendar* c) {
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  int valid = DeviceCalendar_GetBas(c, &b) == 0;
  if (!valid) memset(&b, 0, sizeof(b));
  json_t* o = DeviceCalendar_BasToJSON(&b);
  if (o == NULL) return NULL;
  uint64_t now = SystemTimeMS(NULL);
  const char* error = c->lastError != NULL ? c->lastError : (valid ? "" : "invalid connection in calendar.json");
  json_object_del(o, "synced");
  int bad = json_object_set_new(o, "online", json_boolean(DeviceCalendar_IsOnline(c, now, g_SystemTimeMS_IsSet))) != 0;
  bad |= json_object_set_new(o, "synced", json_integer((json_int_t)c->synced)) != 0;
  bad |= json_object_set_new(o, "lastStatus", json_integer(c->lastStatus)) != 0;
  bad |= json_object_set_new(o, "lastError", json_string(error)) != 0;
  if (bad) {
    json_decref(o);
    return NULL;
  }
  return o;
}

json_t* DeviceCalendarService_CalendarJSON(DeviceCalendar* c, int withCreated) {
  if (c == NULL) return NULL;
  char color[8];
  DeviceCalendarColor_FromUUID(c->id, color);
  const char* region = DeviceCalendarService_Region();
  json_t* bas = c->connection != NULL ? BasJSON(c) : json_null();
  json_t* o = json_object();
  if (o == NULL || bas == NULL) {
    json_decref(o);
    json_decref(bas);
    return NULL;
  }
  int bad = json_object_set_new(o, "id", json_string(c->id)) != 0;
  bad |= json_object_set_new(o, "name", json_string(c->name != NULL ? c->name : "Calendar")) != 0;
  bad |= json_object_set_new(o, "color", json_string(color)) != 0;
  bad |= json_object_set_new(o, "tz", region != NULL ? json_string(region) : json_null()) != 0;
  bad |= json_object_set_new(o, "revision", json_integer((json_int_t)c->revision)) != 0;
  bad |= json_object_set_new(o, "count", json_integer(c->fileCount)) != 0;
  bad |= json_object_set_new(o, "bas", bas) != 0;
  if (withCreated) bad |= json_object_set_new(o, "created", json_integer((json_int_t)c->created)) != 0;
  if (bad) {
    json_decref(o);
    return NULL;
  }
  return o;
}

json_t* DeviceCalendarService_ProviderList(void) {
  json_t* list = json_array();
  if (list == NULL || g_DeviceCalendarService_ProvidersHook == NULL) return list;
  json_t* all = g_DeviceCalendarService_ProvidersHook();
  size_t i;
  json_t* v;
  json_array_foreach(all, i, v) {
    const char* id = json_string_value(json_object_get(v, "id"));
    const char* name = json_string_value(json_object_get(v, "name"));
    const char* url = json_string_value(json_object_get(v, "url"));
    if (!json_is_object(v) || id == NULL || name == NULL || url == NULL) continue;
    if (json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "id", id, "name", name, "url", url)) != 0) {
      json_decref(list);
      list = NULL;
      break;
    }
  }
  json_decref(all);
  return list;
}

// ---- methods ---------------------------------------------------------------------

int DeviceCalendarService_Permission(void* context, const char* method, json_t* body) {
  (void)context;
  // Renaming changes the calendar: not for a reader.
  if (method != NULL && strcmp(method, "meta") == 0) {
    json_t* name = json_object_get(body, "name");
    return name != NULL && !json_is_null(name) ? 3 : 1;
  }
  return Service_DefaultPermission(method);
}

static int Error(json_t** out, int code, const char* text) {
  if (out != NULL) *out = json_pack("{s:s}", "error", text);
  return code;
}

static int Reply(json_t** out, json_t* data) {
  if (data == NULL) return Error(out, -4, "out of memory");
  *out = data;
  return 0;
}

static int IsLowerUUID(const char* text) {
  if (DeviceCalendar_IsUUID(text) != 1) return 0;
  for (const char* p = text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') return 0;
  return 1;
}

static int TakeCalendar(json_t* body, json_t** out, DeviceCalendar** calendar) {
  json_t* id = json_object_get(body, "id");
  if (id == NULL) return Error(out, -1, "id required");
  if (!IsLowerUUID(json_string_value(id))) return Error(out, -1, "id is not a lower-case uuid");
  *calendar = DeviceCalendarService_Find(json_string_value(id));
  if (*calendar == NULL) return Error(out, -2, "calendar not found");
  return 0;
}

static int VerbCalendars(json_t** out) {
  json_t* list = json_array();
  for (int i = 0; list != NULL && i < g_DeviceCalendar->count; i++)
    if (json_array_append_new(list, DeviceCalendarService_CalendarJSON(g_DeviceCalendar->calendars[i], 0)) != 0) {
      json_decref(list);
      list = NULL;
    }
  return Reply(out, list);
}

static int VerbFiles(DeviceCalendar* c, json_t** out) {
  json_t* list = json_array();
  for (int i = 0; list != NULL && i < c->fileCount; i++) {
    char etag[DEVICECALENDAR_ETAG_SIZE];
    DeviceCalendar_Etag(c->files[i].crc, c->files[i].size, etag);
    if (json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "name", c->files[i].name, "etag", etag, "source",
                                              c->files[i].booking ? "bas" : "local")) != 0) {
      json_decref(list);
      list = NULL;
    }
  }
  return Reply(out, list);
}

static int VerbRead(DeviceCalendar* c, json_t* body, json_t** out) {
  json_t* names = json_object_get(body, "names");
  if (names != NULL && !json_is_null(names)) {
    if (!json_is_array(names) || json_array_size(names) > DEVICECALENDAR_MAX_FILES)
      return Error(out, -1, "names must be an array of at most 512 file names");
    size_t i;
    json_t* v;
    json_array_foreach(names, i, v) {
      const char* n = json_string_value(v);
      if (n == NULL || (DeviceCalendar_CheckLocalName(n, NULL, NULL) != 0 && !DeviceCalendar_IsBasName(n)))
        return Error(out, -1, "invalid file name in names");
    }
  } else {
    names = NULL;
  }
  json_t* afterValue = json_object_get(body, "after");
  const char* after = NULL;
  if (afterValue != NULL && !json_is_null(afterValue)) {
    after = json_string_value(afterValue);
    if (after == NULL || strlen(after) > 141) return Error(out, -1, "after must be a file name");
  }
  if (DeviceCalendar_FinishJournal(c) != 0) return Error(out, -7, "an earlier commit could not be finished on disk");
  json_t* files = json_array();
  if (files == NULL) return Error(out, -4, "out of memory");
  uint64_t bytes = 0;
  const char* next = NULL;
  int added = 0;
  for (int i = 0; i < c->fileCount; i++) {
    const char* name = c->files[i].name;
    if (after != NULL && DeviceCalendar_CompareNames(name, after) <= 0) continue;
    if (names != NULL) {
      int listed = 0;
      size_t k;
      json_t* v;
      json_array_foreach(names, k, v) if (strcmp(json_string_value(v), name) == 0) listed = 1;
      if (!listed) continue;
    }
    if (added > 0 && bytes + c->files[i].size > DEVICECALENDARSERVICE_READ_BYTES) {
      next = json_string_value(json_object_get(json_array_get(files, json_array_size(files) - 1), "name"));
      break;
    }
    char* text = NULL;
    uint32_t length = 0;
    int r = DeviceCalendar_ReadFile(c, i, &text, &length);
    if (r == -4) {
      json_decref(files);
      return Error(out, -4, "out of memory");
    }
    if (r != 0) {
      NLOG(NLOG_WRN, kTag, "read %s/%s: unreadable (%d), skipped", c->id, name, r);
      continue;
    }
    if (!DeviceCalendar_IsUtf8(text, length) || memchr(text, 0, length) != NULL) {
      NLOG(NLOG_WRN, kTag, "read %s/%s: not UTF-8, skipped", c->id, name);
      wFree(text);
      continue;
    }
    char etag[DEVICECALENDAR_ETAG_SIZE];
    DeviceCalendar_Etag(c->files[i].crc, c->files[i].size, etag);
    json_t* entry = json_pack("{s:s,s:s,s:s%}", "name", name, "etag", etag, "ics", text, (size_t)length);
    wFree(text);
    if (entry == NULL || json_array_append_new(files, entry) != 0) {
      json_decref(files);
      return Error(out, -4, "out of memory");
    }
    bytes += length;
    added++;
  }
  json_t* data = json_object();
  if (data == NULL || json_object_set_new(data, "files", files) != 0) {
    json_decref(data);
    return Error(out, -4, "out of memory");
  }
  json_object_set_new(data, "next", next != NULL ? json_string(next) : json_null());
  json_object_set_new(data, "revision", json_integer((json_int_t)c->revision));
  return Reply(out, data);
}

static int TakeTxid(json_t* body, json_t** out, const char** txid) {
  json_t* t = json_object_get(body, "txid");
  if (t == NULL) return Error(out, -1, "txid required");
  if (!DeviceCalendar_IsTxID(json_string_value(t))) return Error(out, -1, "invalid txid");
  *txid = json_string_value(t);
  return 0;
}

static int OpError(json_t** out, int index, const char* text) {
  if (out != NULL) *out = json_pack("{s:s,s:i}", "error", text, "index", index);
  return -1;
}

static int VerbCommit(DeviceCalendar* c, json_t* body, json_t** out) {
  const char* txid = NULL;
  int r = TakeTxid(body, out, &txid);
  if (r != 0) return r;
  json_t* cond = json_object_get(body, "ifRevision");
  uint8_t hasCondition = 0;
  uint64_t revision = 0;
  if (cond != NULL && !json_is_null(cond)) {
    if (!json_is_integer(cond) || json_integer_value(cond) < 0)
      return Error(out, -1, "ifRevision must be a non-negative integer");
    hasCondition = 1;
    revision = (uint64_t)json_integer_value(cond);
  }
  json_t* ops = json_object_get(body, "ops");
  if (!json_is_array(ops) || json_array_size(ops) == 0) return Error(out, -1, "ops must be a non-empty array");
  size_t count = json_array_size(ops);
  if (count > DEVICECALENDAR_MAX_OPS) return Error(out, -6, "more than 512 operations");
  DeviceCalendarOp* list = (DeviceCalendarOp*)wCalloc(count, sizeof(DeviceCalendarOp));
  if (list == NULL) return Error(out, -4, "out of memory");
  for (size_t i = 0; i < count; i++) {
    json_t* op = json_array_get(ops, i);
    const char* failure = NULL;
    const char* kind = json_string_value(json_object_get(op, "op"));
    json_t* ifMatch = json_object_get(op, "ifMatch");
    json_t* ics = json_object_get(op, "ics");
    if (!json_is_object(op)) {
      failure = "an operation must be an object";
    } else if (kind == NULL || (strcmp(kind, "put") != 0 && strcmp(kind, "remove") != 0)) {
      failure = "op must be put or remove";
    } else if (!json_is_string(json_object_get(op, "name"))) {
      failure = "name required";
    } else if (ifMatch != NULL && !json_is_null(ifMatch) &&
               (!json_is_string(ifMatch) || json_string_length(ifMatch) > 19)) {
      failure = "ifMatch must be an etag";
    } else if (strcmp(kind, "put") == 0 && !json_is_string(ics)) {
      failure = "ics required";
    }
    if (failure != NULL) {
      wFree(list);
      return OpError(out, (int)i, failure);
    }
    list[i].kind = strcmp(kind, "put") == 0 ? DeviceCalendarOp_Put : DeviceCalendarOp_Remove;
    list[i].name = json_string_value(json_object_get(op, "name"));
    list[i].ifMatch = json_is_string(ifMatch) ? json_string_value(ifMatch) : NULL;
    if (list[i].kind == DeviceCalendarOp_Put) {
      size_t n = json_string_length(ics);
      list[i].content = json_string_value(ics);
      list[i].length = (uint32_t)(n > 16777215 ? 16777215 : n);
    }
  }
  DeviceCalendarCommitResult res;
  r = DeviceCalendar_Commit(c, list, (int)count, txid, hasCondition, revision, 0, DeviceCalendarService_Region(), &res);
  if (r < 0) {
    NLOG(NLOG_WRN, kTag, "commit %s/%s refused: %d %s (operation %d)", c->id, txid, r,
         res.message != NULL ? res.message : "", res.operation);
    json_t* data = json_pack("{s:s,s:i}", "error", res.message != NULL ? res.message : "refused", "index",
                             res.operation);
    if (data != NULL && res.operation >= 0 && (size_t)res.operation < count)
      json_object_set_new(data, "name", json_string(list[res.operation].name));
    if (data != NULL && r == -409) {
      if (res.operation < 0) {
        json_object_set_new(data, "revision", json_integer((json_int_t)c->revision));
      } else {
        int at = DeviceCalendar_Find(c, list[res.operation].name);
        char etag[DEVICECALENDAR_ETAG_SIZE];
        if (at >= 0) DeviceCalendar_Etag(c->files[at].crc, c->files[at].size, etag);
        json_object_set_new(data, "etag", at >= 0 ? json_string(etag) : json_null());
      }
    }
    wFree(list);
    if (out != NULL) *out = data;
    return r;
  }
  json_t* etags = json_object();
  for (size_t i = 0; etags != NULL && i < count; i++) {
    if (list[i].kind == DeviceCalendarOp_Put) {
      char etag[DEVICECALENDAR_ETAG_SIZE];
      DeviceCalendar_EtagOf(list[i].content, list[i].length, etag);
      json_object_set_new(etags, list[i].name, json_string(etag));
    } else {
      json_object_del(etags, list[i].name);
    }
  }
  wFree(list);
  if (etags == NULL) return Error(out, -4, "out of memory");
  uint64_t revisionOut = r == 1 ? res.revision : c->revision;
  json_t* data = json_pack("{s:s,s:I,s:o}", "txid", txid, "revision", (json_int_t)revisionOut, "etags", etags);
  return Reply(out, data);
}

static int VerbTx(DeviceCalendar* c, json_t* body, json_t** out) {
  const char* txid = NULL;
  int r = TakeTxid(body, out, &txid);
  if (r != 0) return r;
  uint64_t revision = 0;
  r = DeviceCalendar_QueryTx(c, txid, &revision);
  if (r == 0) return Reply(out, json_pack("{s:s,s:I}", "state", "committed", "revision", (json_int_t)revision));
  if (r == -2) return Reply(out, json_pack("{s:s}", "state", "unknown"));
  return Error(out, -7, "an earlier commit could not be finished on disk");
}

static int VerbMeta(DeviceCalendar* c, json_t* body, json_t** out) {
  json_t* name = json_object_get(body, "name");
  if (name != NULL && !json_is_null(name)) {
    if (!json_is_string(name)) return Error(out, -1, "name must be a string");
    int r = DeviceCalendar_SetName(c, json_string_value(name));
    if (r == -1) return Error(out, -1, "name must be 1-128 bytes without control characters");
    if (r != 0) return Error(out, r, "the name could not be stored");
  }
  return Reply(out, DeviceCalendarService_CalendarJSON(c, 1));
}

static int VerbConnect(DeviceCalendar* c, json_t* body, json_t** out) {
  const char* provider = json_string_value(json_object_get(body, "provider"));
  if (!DeviceCalendar_IsProviderID(provider)) return Error(out, -1, "provider must be a provider id");
  if (g_DeviceCalendarService_ProvidersHook == NULL) return Error(out, -5, "no booking system engine is running");
  json_t* providers = DeviceCalendarService_ProviderList();
  if (providers == NULL) return Error(out, -4, "out of memory");
  int known = 0;
  size_t i;
  json_t* v;
  json_array_foreach(providers, i, v) if (strcmp(json_string_value(json_object_get(v, "id")), provider) == 0) known = 1;
  json_decref(providers);
  if (!known) return Error(out, -1, "unknown provider");
  const char* customer = json_string_value(json_object_get(body, "customer"));
  if (DeviceCalendar_IsUUID(customer) != 1) return Error(out, -1, "customer must be a uuid");
  json_t* resources = json_object_get(body, "resources");
  if (!json_is_array(resources) || json_array_size(resources) == 0)
    return Error(out, -1, "resources must be a non-empty array of uuids");
  if (json_array_size(resources) > DEVICECALENDAR_BAS_RESOURCES) return Error(out, -6, "more than 16 resources");
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  json_array_foreach(resources, i, v) {
    const char* id = json_string_value(v);
    if (DeviceCalendar_IsUUID(id) != 1) return Error(out, -1, "resources must be a non-empty array of uuids");
    for (size_t j = 0; j < i; j++)
      if (strcasecmp(b.resources[j], id) == 0) return Error(out, -1, "a resource is listed twice");
    memcpy(b.resources[i], id, 37);
  }
  b.resourceCount = (uint32_t)json_array_size(resources);
  json_t* days = json_object_get(body, "daysAhead");
  if (days == NULL || json_is_null(days)) {
    b.daysAhead = DEVICECALENDAR_BAS_DAYS_DEFAULT;
  } else if (json_is_integer(days) && json_integer_value(days) >= 1 &&
             json_integer_value(days) <= DEVICECALENDAR_BAS_DAYS_MAX) {
    b.daysAhead = (int32_t)json_integer_value(days);
  } else {
    return Error(out, -1, "daysAhead must be an integer 1-365");
  }
  snprintf(b.provider, sizeof(b.provider), "%s", provider);
  memcpy(b.customer, customer, 37);
  int r = DeviceCalendar_SetBas(c, &b);
  if (r == -1) return Error(out, -1, "invalid connection");
  if (r != 0) return Error(out, r == -4 ? -4 : -7, "the connection could not be stored; nothing was changed");
  DeviceCalendar_RequestSync(c, SystemTimeMS(NULL));
  return Reply(out, DeviceCalendarService_CalendarJSON(c, 1));
}

static int VerbDisconnect(DeviceCalendar* c, json_t** out) {
  int r = DeviceCalendar_SetBas(c, NULL);
  if (r != 0) return Error(out, r == -4 ? -4 : -7, "the connection could not be removed; nothing was changed");
  return Reply(out, DeviceCalendarService_CalendarJSON(c, 1));
}

static int SyncCounts(json_t** out, int queued, int inFlight) {
  return Reply(out, json_pack("{s:i,s:i}", "queued", queued, "inFlight", inFlight));
}

static int VerbSync(json_t* body, json_t** out) {
  json_t* id = json_object_get(body, "id");
  uint64_t now = SystemTimeMS(NULL);
  if (id != NULL && !json_is_null(id)) {
    DeviceCalendar* c = NULL;
    int r = TakeCalendar(body, out, &c);
    if (r != 0) return r;
    if (c->connection == NULL) return Error(out, -9, "the calendar is not connected to a booking system");
    if (g_DeviceCalendar_SyncHook == NULL) return Error(out, -5, "no booking system engine is running");
    r = DeviceCalendar_RequestSync(c, now);
    return SyncCounts(out, r == 0, r == 1);
  }
  if (g_DeviceCalendar_SyncHook == NULL) return Error(out, -5, "no booking system engine is running");
  int queued = 0, inFlight = 0;
  for (int i = 0; i < g_DeviceCalendar->count; i++) {
    DeviceCalendar* c = g_DeviceCalendar->calendars[i];
    if (c->connection == NULL) continue;
    int r = DeviceCalendar_RequestSync(c, now);
    queued += r == 0;
    inFlight += r == 1;
  }
  return SyncCounts(out, queued, inFlight);
}

int DeviceCalendarService_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  if (out == NULL) return -1;
  if (context == NULL || g_DeviceCalendar == NULL || context != g_DeviceCalendar)
    return Error(out, -5, "service not running");
  if (message == NULL || message->method.type != ComValue_Type_STRING) return Error(out, -3, "method required");
  const char* method = message->method.payload.text;
  if (body != NULL && !json_is_object(body)) return Error(out, -1, "the request must be an object");
  if (strcmp(method, "calendars") == 0) return VerbCalendars(out);
  if (strcmp(method, "providers") == 0) return Reply(out, DeviceCalendarService_ProviderList());
  if (strcmp(method, "sync") == 0) return VerbSync(body, out);
  static const char* const kNamed[] = {"files", "read", "commit", "tx", "meta", "connect", "disconnect"};
  int known = 0;
  for (const char* m : kNamed) known |= strcmp(m, method) == 0;
  if (!known) return Error(out, -3, "unknown method");
  DeviceCalendar* c = NULL;
  int r = TakeCalendar(body, out, &c);
  if (r != 0) return r;
  if (strcmp(method, "files") == 0) return VerbFiles(c, out);
  if (strcmp(method, "read") == 0) return VerbRead(c, body, out);
  if (strcmp(method, "commit") == 0) return VerbCommit(c, body, out);
  if (strcmp(method, "tx") == 0) return VerbTx(c, body, out);
  if (strcmp(method, "meta") == 0) return VerbMeta(c, body, out);
  if (strcmp(method, "connect") == 0) return VerbConnect(c, body, out);
  return VerbDisconnect(c, out);
}
