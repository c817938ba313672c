#include "Snapshots/SnapshotsService.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Analytic/ZAS.h"
#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "Progress/Progress.h"
#include "Services/Services.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "sha256/sha256.h"
#include "strlib/strlib.h"

#define TAG "Snapshots"

SnapshotsService* g_SnapshotsService = NULL;

const uint64_t SnapshotsService_Backoff[5] = {300000, 600000, 1200000, 2400000, 3600000};

const char* SnapshotsService_WorkDir(void) { return SNAPSHOTS_SERVICE_FOLDER; }
const char* SnapshotsService_IndexPath(void) { return SNAPSHOTS_INDEX_FILE; }

static int OnMessage(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
static int Work(void* context, uint64_t now);

int SnapshotsService_Initialize(void) {
  if (g_SnapshotsService != NULL) return 1;
  SnapshotsService* s = (SnapshotsService*)wCalloc(1, sizeof(SnapshotsService));
  if (s == NULL) return -1;
  SnapshotsIndex_Initialize(&s->index);
  SnapshotsClient_Initialize(&s->client);
  snprintf(s->restore.state, sizeof s->restore.state, "idle");
  s->restore.stagedFd = -1;
  s->interval = SNAPSHOTS_DEFAULT_INTERVAL;
  s->maxFileSize = SNAPSHOTS_DEFAULT_MAX_FILE_SIZE;
  s->paths = json_array();
  s->exclude = json_array();
  Service* service = NULL;
  int r = Services_Register(SNAPSHOTS_SERVICE_UUID, "Snapshots", "0000000", 0, &service);
  if (r != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register failed: %i", r);
    SnapshotsClient_Detach(&s->client);
    json_decref(s->paths);
    json_decref(s->exclude);
    wFree(s);
    return -2;
  }
  g_SnapshotsService = s;
  s->service = service;
  service->context = s;
  service->Start = SnapshotsService_Start;
  service->Configure = SnapshotsService_Configure;
  service->OnMessage = OnMessage;
  service->Work = Work;
  service->Stop = SnapshotsService_Stop;
  Service_SetConfigUnits(service, json_pack("{s:s,s:s}", "interval", "s", "maxFileSize", "B"));
  json_t* app = Service_GetConfig(service);
  if (!json_is_object(app)) {
    json_decref(app);
    app = json_object();
  }
  r = Service_SetConfig(service, app);
  if (r < 0) NLOG(NLOG_ERR, TAG, "could not store the default config: %i", r);
  return 0;
}

void SnapshotsService_Dispose(void) {
  SnapshotsService* s = g_SnapshotsService;
  if (s == NULL) return;
  Service* listed = NULL;
  if (s->service != NULL && Services_Get(SNAPSHOTS_SERVICE_UUID, &listed) == 0 && listed == s->service) {
    Service_Stop(s->service);
    listed->context = NULL;
    Services_Unregister(s->service);
  }
  SnapshotsService_EndJob(s);
  SnapshotsRestore_Cleanup(s, 0);
  SnapshotsIndex_Clear(&s->index);
  SnapshotsClient_Close(&s->client);
  SnapshotsClient_Forget(&s->client);
  SnapshotsClient_Detach(&s->client);
  json_decref(s->paths);
  json_decref(s->exclude);
  json_decref(s->skipped);
  g_SnapshotsService = NULL;
  wFree(s);
}

// ---- configuration ----

static json_t* PathList(json_t* app, const char* key, int configPaths) {
  json_t* in = json_object_get(app, key);
  json_t* out = json_array();
  if (in == NULL) return out;
  if (!json_is_array(in)) {
    NLOG(NLOG_WRN, TAG, "config: \"%s\" is not an array, using []", key);
    return out;
  }
  size_t i;
  json_t* v;
  json_array_foreach(in, i, v) {
    const char* text = json_string_value(v);
    if (text == NULL || text[0] == '\0') {
      NLOG(NLOG_WRN, TAG, "config: an entry of \"%s\" is not a string, ignored", key);
      continue;
    }
    if (configPaths && !SnapshotsPath_ValidConfigPath(text)) {
      NLOG(NLOG_WRN, TAG, "config: path \"%s\" is not valid, ignored", text);
      continue;
    }
    json_array_append_new(out, json_string(text));
  }
  return out;
}

static void UuidSetting(json_t* app, const char* key, const char* fallback, char* out, size_t size) {
  json_t* v = json_object_get(app, key);
  const char* text = v == NULL ? fallback : json_string_value(v);
  if (text == NULL) text = "";
  if (text[0] != '\0' && !uuid_Validate(text)) {
    NLOG(NLOG_WRN, TAG, "config: %s \"%s\" is not a uuid, ignored", key, text);
    text = "";
  }
  snprintf(out, size, "%s", text);
}

json_t* SnapshotsService_Configure(void* context, json_t* app) {
  SnapshotsService* s = (SnapshotsService*)context;
  if (s == NULL) return app;
  if (!json_is_object(app)) {
    NLOG(NLOG_WRN, TAG, "config: \"app\" is not an object, reset to the defaults");
    json_decref(app);
    app = json_object();
  }
  json_t* paths = PathList(app, "paths", 1);
  json_t* exclude = PathList(app, "exclude", 0);
  json_int_t interval = SNAPSHOTS_DEFAULT_INTERVAL;
  json_t* iv = json_object_get(app, "interval");
  if (iv != NULL && !json_is_integer(iv)) {
    NLOG(NLOG_WRN, TAG, "config: interval is not an integer, using %d", SNAPSHOTS_DEFAULT_INTERVAL);
  } else if (iv != NULL) {
    interval = json_integer_value(iv);
    if (interval < SNAPSHOTS_MIN_INTERVAL) {
      NLOG(NLOG_WRN, TAG, "config: interval %lld is below %d s, using %d", (long long)interval, SNAPSHOTS_MIN_INTERVAL,
           SNAPSHOTS_MIN_INTERVAL);
      interval = SNAPSHOTS_MIN_INTERVAL;
    } else if (interval > SNAPSHOTS_MAX_INTERVAL) {
      NLOG(NLOG_WRN, TAG, "config: interval %lld is above %d s, using %d", (long long)interval, SNAPSHOTS_MAX_INTERVAL,
           SNAPSHOTS_MAX_INTERVAL);
      interval = SNAPSHOTS_MAX_INTERVAL;
    }
  }
  json_t* mv = json_object_get(app, "maxFileSize");
  uint64_t maxFileSize = (json_is_integer(mv) && json_integer_value(mv) >= 1) ? (uint64_t)json_integer_value(mv)
                                                                              : SNAPSHOTS_DEFAULT_MAX_FILE_SIZE;
  char server[40], network[40];
  UuidSetting(app, "server", "", server, sizeof server);
  UuidSetting(app, "network", SNAPSHOTS_DEFAULT_NETWORK, network, sizeof network);

  json_object_set(app, "paths", paths);
  json_object_set(app, "exclude", exclude);
  json_object_set_new(app, "interval", json_integer(interval));
  json_object_set_new(app, "maxFileSize", json_integer((json_int_t)maxFileSize));
  json_decref(s->paths);
  json_decref(s->exclude);
  s->paths = paths;
  s->exclude = exclude;
  s->interval = (uint32_t)interval;
  s->maxFileSize = maxFileSize;
  int storeChanged = strcmp(server, s->server) != 0 || strcmp(network, s->network) != 0;
  snprintf(s->server, sizeof s->server, "%s", server);
  snprintf(s->network, sizeof s->network, "%s", network);
  s->configured = json_array_size(paths) > 0 && server[0] != '\0' && network[0] != '\0';
  if (storeChanged) {
    if (s->job.kind == SNAPSHOTS_JOB_BACKUP || s->job.kind == SNAPSHOTS_JOB_ACCESS) SnapshotsService_EndJob(s);
    if (s->started && s->indexLoaded) SnapshotsIndex_Load(&s->index, SNAPSHOTS_INDEX_FILE, s->server);
    s->accessHash[0] = '\0';
  }
  return app;
}

// ---- life ----

int SnapshotsService_Start(void* context) { return SnapshotsService_StartAt(context, SystemMonotonicMS(NULL)); }

int SnapshotsService_StartAt(void* context, uint64_t now) {
  SnapshotsService* s = (SnapshotsService*)context;
  if (s == NULL) return 0;
  s->now = now;
  SnapshotsIndex_Load(&s->index, SNAPSHOTS_INDEX_FILE, s->server);
  s->indexLoaded = 1;
  s->started = 1;
  if (s->index.lastTime == 0) {
    s->nextBackupAt = now + SNAPSHOTS_FIRST_BACKUP_MS;
  } else if (g_SystemTimeMS_IsSet) {
    uint64_t wall = SystemTimeMS(NULL);
    uint64_t period = (uint64_t)s->interval * 1000;
    uint64_t due = s->index.lastTime + period;
    // The store's time of the last snapshot lies ahead when a clock was wrong
    // (ours went back, or the store's): the wait is never more than a period.
    uint64_t wait = due > wall && due - wall > period ? period : due - wall;
    s->nextBackupAt = wall + SNAPSHOTS_FIRST_BACKUP_MS < due ? now + wait : now + SNAPSHOTS_FIRST_BACKUP_MS;
  } else {
    s->nextBackupAt = now + (uint64_t)s->interval * 1000;
  }
  s->nextAccessCheckAt = now + SNAPSHOTS_FIRST_BACKUP_MS;
  SnapshotsRestore_Resume(s, now);
  return 0;
}

int SnapshotsService_Stop(void* context) {
  SnapshotsService* s = (SnapshotsService*)context;
  if (s == NULL) return 0;
  if (s->job.kind == SNAPSHOTS_JOB_RESTORE) SnapshotsRestore_Stopped(s);
  SnapshotsService_EndJob(s);
  s->closeWhenIdle = 0;
  SnapshotsClient_Close(&s->client);
  SnapshotsIndex_Clear(&s->index);
  s->indexLoaded = 0;
  s->started = 0;
  return 0;
}

static int Work(void* context, uint64_t now) {
  if (context == NULL) return 1;
  return SnapshotsService_Tick(now);
}

static int OnMessage(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  if (message == NULL) return -1;
  const ComValue* method = &((const ComMessage*)message)->method;
  if (method->type != ComValue_Type_STRING) return -1;
  return SnapshotsService_Call(ComValue_ToString_ex(method), body, out, now);
}

// ---- jobs ----

void SnapshotsService_StartJob(SnapshotsService* s, int kind, uint64_t now) {
  SnapshotsService_EndJob(s);
  SnapshotsJob* job = &s->job;
  job->generation = s->generation;
  job->bytesBaseline = s->client.bytesSent;
  s->closeWhenIdle = 0;
  job->kind = kind;
  job->startedAt = now;
  job->phase = kind == SNAPSHOTS_JOB_BACKUP ? SNAPSHOTS_PHASE_SCAN : SNAPSHOTS_PHASE_CONNECT;
  if (kind != SNAPSHOTS_JOB_BACKUP) return;
  job->progressId = Progress_Begin("Snapshots", "Backup");
  SnapshotsService_Progress(s, "Scanning", 0, now, 1);
  if (SnapshotsIndex_ScanBegin(&s->index, &job->scan, s->paths, s->exclude, s->maxFileSize) != 0) {
    SnapshotsService_Fail(s, -5, "out of memory", now);
    return;
  }
  job->scanActive = 1;
}

void SnapshotsService_EndJob(SnapshotsService* s) {
  if (s == NULL) return;
  SnapshotsJob* job = &s->job;
  s->generation++;
  SnapshotsClient_Forget(&s->client);
  s->closeWhenIdle = 1;
  if (job->scanActive) SnapshotsIndex_ScanEnd(&job->scan);
  json_decref(job->pendingJson);
  json_decref(job->accessDocument);
  wFree(job->putList);
  wFree(job->chunkBuffer);
  if (job->progressId != 0) Progress_End(&job->progressId);
  memset(job, 0, sizeof *job);
}

void SnapshotsService_Fail(SnapshotsService* s, int code, const char* text, uint64_t now) {
  SnapshotsJob* job = &s->job;
  if (job->kind == SNAPSHOTS_JOB_RESTORE) {
    SnapshotsRestore_Fail(s, job->phase >= SNAPSHOTS_PHASE_RESTORE_COMMIT ? "partial" : "failed", code, text, "");
    return;
  } else if (job->kind == SNAPSHOTS_JOB_ACCESS) {
    NLOG(NLOG_WRN, TAG, "access update failed: %s (%i); retry in 5 min", text, code);
    s->nextAccessCheckAt = now + SNAPSHOTS_ACCESS_RETRY_MS;
  } else if (job->kind == SNAPSHOTS_JOB_BACKUP) {
    s->lastError.set = 1;
    s->lastError.code = code;
    snprintf(s->lastError.text, sizeof s->lastError.text, "%s", text);
    // A path cut into the text may end inside a character: the status shows it as JSON.
    NLog_Sink_VOvi_MakeUtf8(s->lastError.text, (uint32_t)strlen(s->lastError.text));
    s->lastError.time = SystemTimeMS(NULL);
    uint64_t delay = SnapshotsService_Backoff[s->failures < 4 ? s->failures : 4];
    s->nextBackupAt = now + delay;
    s->failures++;
    NLOG(NLOG_ERR, TAG, "backup failed: %s (%i); %llu bytes sent in %llu ms; retry in %llu min", text, code,
         (unsigned long long)(s->client.bytesSent - job->bytesBaseline), (unsigned long long)(now - job->startedAt),
         (unsigned long long)(delay / 60000));
    if (job->phase > SNAPSHOTS_PHASE_SCAN) SnapshotsIndex_Save(&s->index, SNAPSHOTS_INDEX_FILE);
  }
  SnapshotsService_EndJob(s);
}

void SnapshotsService_Progress(SnapshotsService* s, const char* text, double fraction, uint64_t now, int force) {
  SnapshotsJob* job = &s->job;
  if (job->progressId == 0) return;
  if (!force && job->lastProgressAt != 0 && now < job->lastProgressAt + SNAPSHOTS_PROGRESS_MS) return;
  job->lastProgressAt = now;
  Progress_Update(job->progressId, text, -1.0f, (float)fraction);
}

// ---- access document ----

// Share recipients for the access document. The share grants of the
// ownership module do not offer enrolled recipients with verified mails yet,
// so the list stays empty until they do.
// Enrolled share recipients with a verified mail: the store lets them see the
// device's backups as the owners do.
static void AppendShares(json_t* shares) {
  int n = OwnerTrust_Share_Count();
  for (int i = 0; i < n; i++) {
    OwnerTrustShareGrant g;
    if (OwnerTrust_Share_GetByIndex(i, &g) != 0 || !OwnerTrust_Share_IsEnrolled(&g)) continue;
    char mail[65], id[40], hash[65];
    if (OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail) != 1) continue;
    if (ZAS_MailHash(mail, hash) != 0) continue;
    uuid_ToString(g.recipient, id);
    json_t* o = json_object();
    if (o == NULL) continue;
    json_object_set_new(o, "id", json_string(id));
    json_object_set_new(o, "mailHash", json_string(hash));
    json_array_append_new(shares, o);
  }
}

json_t* SnapshotsService_BuildAccess(char hashOut[65]) {
  if (hashOut != NULL) hashOut[0] = '\0';
  json_t* doc = json_object();
  json_t* owners = json_array();
  json_t* shares = json_array();
  if (doc == NULL || owners == NULL || shares == NULL) {
    json_decref(doc);
    json_decref(owners);
    json_decref(shares);
    return NULL;
  }
  int n = OwnerTrust_OwnerCount();
  for (int i = 0; i < n; i++) {
    OwnerTrustOwnerView view;
    if (OwnerTrust_GetOwner(i, &view) != 0 || view.state != 2) continue;
    char id[40], hash[65];
    uuid_ToString(view.uuid, id);
    json_t* o = json_object();
    json_object_set_new(o, "id", json_string(id));
    if (view.mail[0] != '\0' && ZAS_MailHash(view.mail, hash) == 0) json_object_set_new(o, "mailHash", json_string(hash));
    json_array_append_new(owners, o);
  }
  AppendShares(shares);
  json_object_set_new(doc, "owners", owners);
  json_object_set_new(doc, "shares", shares);
  const char* name = json_string_value(json_object_get(g_TuvoCore.config, "name"));
  char nameText[129];
  if (name == NULL) name = "";
  // At most 128 bytes, on a whole character: the document is JSON.
  size_t length = strWholeChars(name, strnlen(name, sizeof nameText - 1));
  memcpy(nameText, name, length);
  nameText[length] = 0;
  json_object_set_new(doc, "name", json_string(nameText));
  json_object_set_new(doc, "type", json_string("VQX01"));
  char network[40] = "";
  if (g_TuvoCore.networkId.type == ComValue_Type_UUID) uuid_ToString(g_TuvoCore.networkId.payload.uuid, network);
  json_object_set_new(doc, "network", json_string(network));
  char* text = json_dumps(doc, JSON_COMPACT | JSON_SORT_KEYS);
  if (text == NULL) {
    json_decref(doc);
    return NULL;
  }
  uint8_t d[32];
  SnapshotsChunker_Sha256(text, (uint32_t)strlen(text), d);
  free(text);
  if (hashOut != NULL) SnapshotsChunker_Hex(d, hashOut);
  return doc;
}

// ---- status and methods ----

const char* SnapshotsService_StateText(const SnapshotsService* s) {
  const SnapshotsJob* job = &s->job;
  int restore = job->kind == SNAPSHOTS_JOB_RESTORE;
  switch (job->phase) {
    case SNAPSHOTS_PHASE_IDLE:
      return s->lastError.set ? "error" : "idle";
    case SNAPSHOTS_PHASE_SCAN:
      return "scanning";
    case SNAPSHOTS_PHASE_CONNECT:
    case SNAPSHOTS_PHASE_HELLO:
    case SNAPSHOTS_PHASE_ACCESS:
      return restore ? "restoring" : "uploading";
    case SNAPSHOTS_PHASE_COMMIT:
      return "committing";
    default:
      return job->phase > SNAPSHOTS_PHASE_COMMIT ? "restoring" : "uploading";
  }
}

static json_t* Status(SnapshotsService* s) {
  json_t* o = json_object();
  json_object_set_new(o, "enabled", json_boolean(s->service != NULL && s->service->enabled));
  json_object_set_new(o, "configured", json_boolean(s->configured));
  json_object_set_new(o, "server", json_string(s->server));
  json_object_set_new(o, "network", json_string(s->network));
  json_object_set_new(o, "paths", s->paths != NULL ? json_deep_copy(s->paths) : json_array());
  json_object_set_new(o, "exclude", s->exclude != NULL ? json_deep_copy(s->exclude) : json_array());
  json_object_set_new(o, "interval", json_integer(s->interval));
  json_object_set_new(o, "state", json_string(SnapshotsService_StateText(s)));
  if (s->job.kind == SNAPSHOTS_JOB_NONE && s->configured && s->nextBackupAt != 0)
    json_object_set_new(o, "next",
                        json_integer(s->nextBackupAt > s->now ? (json_int_t)((s->nextBackupAt - s->now) / 1000) : 0));
  else
    json_object_set_new(o, "next", json_null());
  if (s->lastResult.valid)
    json_object_set_new(o, "last",
                        json_pack("{s:s,s:I,s:I,s:I,s:I}", "snapshot", s->lastResult.snapshot, "time",
                                  (json_int_t)s->lastResult.time, "files", (json_int_t)s->lastResult.files, "bytes",
                                  (json_int_t)s->lastResult.bytes, "newBytes", (json_int_t)s->lastResult.newBytes));
  else if (s->index.last[0] != '\0')
    json_object_set_new(o, "last",
                        json_pack("{s:s,s:I}", "snapshot", s->index.last, "time", (json_int_t)s->index.lastTime));
  else
    json_object_set_new(o, "last", json_null());
  const SnapshotsJob* job = &s->job;
  if (job->kind == SNAPSHOTS_JOB_BACKUP) {
    const char* phase = job->phase == SNAPSHOTS_PHASE_SCAN     ? "scanning"
                        : job->phase == SNAPSHOTS_PHASE_COMMIT ? "committing"
                                                               : "uploading";
    uint64_t done, total;
    if (job->phase == SNAPSHOTS_PHASE_SCAN) {
      done = job->scan.filesSeen;
      total = 0;
    } else if (job->phase >= SNAPSHOTS_PHASE_FILES) {
      done = job->filesSent;
      total = job->sendableCount;
    } else {
      done = job->putsDone;
      total = job->putCount;
    }
    json_object_set_new(o, "progress",
                        json_pack("{s:s,s:I,s:I,s:I}", "phase", phase, "done", (json_int_t)done, "total",
                                  (json_int_t)total, "bytesSent",
                                  (json_int_t)(s->client.bytesSent - job->bytesBaseline)));
  } else {
    json_object_set_new(o, "progress", json_null());
  }
  if (s->lastError.set)
    json_object_set_new(o, "lastError",
                        json_pack("{s:i,s:s,s:I}", "code", s->lastError.code, "text", s->lastError.text, "time",
                                  (json_int_t)s->lastError.time));
  else
    json_object_set_new(o, "lastError", json_null());
  json_object_set_new(o, "skipped", s->skipped != NULL ? json_deep_copy(s->skipped) : json_array());
  return o;
}

int SnapshotsService_Call(const char* method, json_t* params, json_t** out, uint64_t now) {
  SnapshotsService* s = g_SnapshotsService;
  if (s == NULL || method == NULL || out == NULL) return -5;
  s->now = now;
  if (strcmp(method, "status") == 0) {
    *out = Status(s);
    return *out != NULL ? 0 : -5;
  }
  if (strcmp(method, "restoreStatus") == 0) {
    *out = SnapshotsRestore_Status(s);
    return *out != NULL ? 0 : -5;
  }
  if (!s->started) return -2;
  if (strcmp(method, "snapshotNow") == 0) {
    if (!s->configured) return -2;
    if (s->job.kind == SNAPSHOTS_JOB_BACKUP || s->job.kind == SNAPSHOTS_JOB_RESTORE) {
      *out = json_pack("{s:b,s:s}", "started", 0, "state", SnapshotsService_StateText(s));
      return *out != NULL ? 0 : -5;
    }
    s->failures = 0;
    SnapshotsService_StartJob(s, SNAPSHOTS_JOB_BACKUP, now);
    *out = json_pack("{s:b}", "started", 1);
    return *out != NULL ? 0 : -5;
  }
  if (strcmp(method, "restore") == 0) return SnapshotsRestore_Start(s, params, out, now);
  return -1;
}

int SnapshotsService_Tick(uint64_t now) {
  SnapshotsService* s = g_SnapshotsService;
  if (s == NULL || !s->started) return 1;
  s->now = now;
  if (s->closeWhenIdle && s->job.kind == SNAPSHOTS_JOB_NONE) {
    s->closeWhenIdle = 0;
    SnapshotsClient_Close(&s->client);
  }
  if (s->job.kind != SNAPSHOTS_JOB_NONE) {
    SnapshotsService_JobTurn(s, now);
    return 0;
  }
  if (!s->configured) return 1;
  if (s->nextBackupAt != 0 && now >= s->nextBackupAt) {
    s->nextAccessCheckAt = now + SNAPSHOTS_ACCESS_CHECK_MS;
    SnapshotsService_StartJob(s, SNAPSHOTS_JOB_BACKUP, now);
    return 0;
  }
  if (now < s->nextAccessCheckAt) return 1;
  s->nextAccessCheckAt = now + SNAPSHOTS_ACCESS_CHECK_MS;
  char hash[65];
  json_t* doc = SnapshotsService_BuildAccess(hash);
  json_decref(doc);
  if (doc != NULL && strcmp(hash, s->accessHash) != 0) {
    SnapshotsService_StartJob(s, SNAPSHOTS_JOB_ACCESS, now);
    return 0;
  }
  return 1;
}
