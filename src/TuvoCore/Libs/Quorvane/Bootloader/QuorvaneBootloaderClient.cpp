#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"

#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "HTTP/SimpleHTTPClient.h"
#include "Hardware/Hardware.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "md5/md5.h"

#define TAG "QuorvaneBootloaderClient"

static const char* const s_StateTexts[] = {
    "Idle",    "GetLatest", "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",   "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",        "ERRORWAIT", "SPRCHALT"};

const char* QuorvaneBootloaderClient_StateText(int state) {
  if (state < 0 || state >= (int)(sizeof s_StateTexts / sizeof s_StateTexts[0])) return "?";
  return s_StateTexts[state];
}

static void setLive(QuorvaneBootloaderClient* c, int live);
static HWInfo* info(QuorvaneBootloaderClient* c) { return c->mcuInfo; }
static const HWInfo* cinfo(const QuorvaneBootloaderClient* c) { return c->mcuInfo; }

int QuorvaneBootloaderClient_NameUsable(const char* text, int max) {
  if (text == NULL) return 0;
  size_t n = strnlen(text, (size_t)max + 1);
  if (n == 0 || n > (size_t)max || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return 0;
  for (size_t i = 0; i < n; i++) {
    char ch = text[i];
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
          ch == '_' || ch == '-')) {
      return 0;
    }
  }
  return 1;
}

static int namesUsable(const QuorvaneBootloaderClient* c) {
  const HWInfo* i = cinfo(c);
  return i != NULL && QuorvaneBootloaderClient_NameUsable(i->modelName, QBC_NAME_MAX) &&
         QuorvaneBootloaderClient_NameUsable(i->fwRelease, QBC_RELEASE_MAX);
}

static int fitsInto(int n, int size) { return n >= 0 && n < size; }

int QuorvaneBootloaderClient_ListingURL(const QuorvaneBootloaderClient* c, char* out, int size) {
  if (c == NULL || out == NULL || !namesUsable(c)) return -1;
  const HWInfo* i = cinfo(c);
  int n = snprintf(out, (size_t)size, "%s/%s/v%u/%s/%s/?json=true", c->baseUrl, i->modelName, (unsigned)i->modelID,
                   i->hwBeta == 1 ? "beta" : "production", i->fwRelease);
  return fitsInto(n, size) ? 0 : -2;
}

int QuorvaneBootloaderClient_DownloadURL(const QuorvaneBootloaderClient* c, uint32_t version, char* out, int size) {
  if (c == NULL || out == NULL || !namesUsable(c)) return -1;
  const HWInfo* i = cinfo(c);
  int n = snprintf(out, (size_t)size, "%s/%s/v%u/%s/%s/%u.kfw", c->baseUrl, i->modelName, (unsigned)i->modelID,
                   i->hwBeta == 1 ? "beta" : "production", i->fwRelease, (unsigned)version);
  return fitsInto(n, size) ? 0 : -2;
}

int QuorvaneBootloaderClient_DownloadPath(const QuorvaneBootloaderClient* c, uint32_t version, char* out, int size) {
  if (c == NULL || out == NULL || !namesUsable(c)) return -1;
  // Every read, removal and download of the file takes its path here: none
  // goes through a link put in place of the folder after the start.
  if (Folder_CreateNoLink(c->folder) < 0) return -1;
  const HWInfo* i = cinfo(c);
  int n = snprintf(out, (size_t)size, "%s/%s_v%u_%s_%s_%u.kfw", c->folder, i->modelName, (unsigned)i->modelID,
                   i->hwBeta == 1 ? "beta" : "stable", i->fwRelease, (unsigned)version);
  return fitsInto(n, size) ? 0 : -2;
}

int QuorvaneBootloaderClient_Initialize(const char* folder, const char* baseUrl, vOviSession* session,
                                        const ComValue* destination, HWInfo* mcuInfo, QuorvaneBootloaderClient** out) {
  if (out == NULL) return -1;
  *out = NULL;
  if (folder == NULL) folder = QBC_FOLDER;
  // The firmware is downloaded into the folder: a link in its place is refused.
  if (Folder_CreateNoLink(folder) < 0) return -2;
  QuorvaneBootloaderClient* c = (QuorvaneBootloaderClient*)WAllocator_Calloc(sizeof(QuorvaneBootloaderClient));
  if (c == NULL) return -1;
  if (Buffer_Allocate(&c->firmware, 1024, 1) != 0) {
    WAllocator_Free(c);
    return -1;
  }
  snprintf(c->folder, sizeof c->folder, "%s", folder);
  snprintf(c->baseUrl, sizeof c->baseUrl, "%s", baseUrl != NULL ? baseUrl : "");
  c->session = session;
  ComValue_Clear(&c->destination);
  if (destination != NULL) c->destination = *destination;
  ComValue_SetString(&c->function, QBC_FUNCTION, 0);
  ComValue_SetString(&c->channel, QBC_CHANNEL, 0);
  c->mcuInfo = mcuInfo;
  c->state = QBC_STATE_IDLE;
  c->lastState = QBC_STATE_IDLE;
  setLive(c, 1);
  *out = c;
  return 0;
}

// Clients alive: a download's answer may come after its client went (the
// download request gives no handle to abort), and then finds no one.
#define QBC_LIVE_MAX 8
static QuorvaneBootloaderClient* s_Live[QBC_LIVE_MAX];

static void setLive(QuorvaneBootloaderClient* c, int live) {
  for (int i = 0; i < QBC_LIVE_MAX; i++) {
    if (live && s_Live[i] == NULL) {
      s_Live[i] = c;
      return;
    }
    if (!live && s_Live[i] == c) s_Live[i] = NULL;
  }
}

static int isLive(const QuorvaneBootloaderClient* c) {
  for (int i = 0; i < QBC_LIVE_MAX; i++)
    if (c != NULL && s_Live[i] == c) return 1;
  return 0;
}

static void dropRequests(QuorvaneBootloaderClient* c) {
  if (c->listing != NULL) SimpleHTTPClient_Abort(c->listing);
  c->listing = NULL;
  c->downloading = 0;
}

void QuorvaneBootloaderClient_Dispose(QuorvaneBootloaderClient* c) {
  if (c == NULL) return;
  setLive(c, 0);
  dropRequests(c);
  // A download's client is not kept: it is found by its user.
  SimpleHTTPClient_AbortUser(c);
  Buffer_Free(&c->firmware);
  WAllocator_Free(c);
}

// The owner skips passes while the client idles: a new state must end that.
static void setState(QuorvaneBootloaderClient* c, int state) {
  c->state = state;
  if (c->wake != NULL) *c->wake = 0;
}

static void fail(QuorvaneBootloaderClient* c, int error) {
  c->error = error;
  c->refused = 1;
  setState(c, QBC_STATE_ERROR);
}

// Back to Idle on a refusal: the next look waits (see the heartbeat).
static void refusedIdle(QuorvaneBootloaderClient* c) {
  c->refused = 1;
  setState(c, QBC_STATE_IDLE);
}

// A sound outcome ends the run of refusals.
static void settled(QuorvaneBootloaderClient* c) {
  c->refused = 0;
  c->refusals = 0;
  c->retryAt = 0;
  c->loggedRefusal = 0;
}

// A digest (FNV-1a) of what the MCU shows that decides a look.
static uint32_t question(const HWInfo* i) {
  uint32_t h = 2166136261u;
  auto add = [&h](const void* p, size_t n) {
    for (size_t k = 0; k < n; k++) h = (h ^ ((const uint8_t*)p)[k]) * 16777619u;
  };
  add(&i->mode, sizeof i->mode);
  add(&i->modelID, sizeof i->modelID);
  add(&i->hwVersion, sizeof i->hwVersion);
  add(&i->hwBeta, sizeof i->hwBeta);
  add(&i->fwVersion, sizeof i->fwVersion);
  add(&i->fwTarget, sizeof i->fwTarget);
  add(i->modelName, strlen(i->modelName) + 1);
  add(i->fwRelease, strlen(i->fwRelease) + 1);
  return h;
}

// 1 when this refusal is not the one already logged in the run.
static int firstOfRun(QuorvaneBootloaderClient* c, int code) {
  if (c->loggedRefusal == code) return 0;
  c->loggedRefusal = code;
  return 1;
}

enum {
  REFUSED_NO_VERSION = -1001,
  REFUSED_NO_MODEL = -1002,
  REFUSED_LISTING_NAME = -1003,
  REFUSED_PLAIN_HTTP = -1004,
  REFUSED_PARSE_NAME = -1005,
  REFUSED_DOWNLOAD_NAME = -1006,
};

static int ready(const QuorvaneBootloaderClient* c) {
  return c->state == QBC_STATE_IDLE || c->state == QBC_STATE_ERRORWAIT;
}

void QuorvaneBootloaderClient_HoldUpdates(QuorvaneBootloaderClient* c, int flag) {
  if (c != NULL) c->hold = flag ? 1 : 0;
}

void QuorvaneBootloaderClient_SetRomLookup(QuorvaneBootloaderClient* c, QuorvaneBootloaderClient_RomLookup lookup,
                                           void* context) {
  if (c == NULL) return;
  c->romLookup = lookup;
  c->romLookupContext = context;
}

int QuorvaneBootloaderClient_StartUpdate(QuorvaneBootloaderClient* c, uint32_t version) {
  if (c == NULL) return -1;
  if (c->disabled) {
    NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_StartUpdate: bootloader disabled");
    return -2;
  }
  if (c->hold) {
    NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_StartUpdate: updates are held (factory reset / first-boot install), ignoring");
    return -3;
  }
  if (version > 1) c->target = version;
  if (ready(c)) {
    c->error = 0;
    setState(c, QBC_STATE_STARTING);
  } else {
    NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_StartUpdate: busy (state=%s), ignoring",
         QuorvaneBootloaderClient_StateText(c->state));
  }
  return 0;
}

int QuorvaneBootloaderClient_EraseApp(QuorvaneBootloaderClient* c) {
  if (c == NULL) return -1;
  if (c->disabled) return -2;
  if (!ready(c)) {
    NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_EraseApp: busy (state=%s)", QuorvaneBootloaderClient_StateText(c->state));
    return -3;
  }
  NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_EraseApp: erasing the MCU application, the MCU will stay in its bootloader");
  c->filePath[0] = 0;
  c->eraseOnly = 1;
  c->error = 0;
  c->eraseOrders++;
  setState(c, QBC_STATE_ERASE);
  return 0;
}

int QuorvaneBootloaderClient_StartUpdateFromFile(QuorvaneBootloaderClient* c, const char* path, uint32_t version) {
  if (c == NULL) return -1;
  if (c->disabled) return -2;
  if (!ready(c)) {
    NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_StartUpdateFromFile: busy (state=%s)",
         QuorvaneBootloaderClient_StateText(c->state));
    return -3;
  }
  if (path == NULL || path[0] == 0) return -4;
  snprintf(c->filePath, sizeof c->filePath, "%s", path);
  c->eraseOnly = 0;
  c->target = version;
  c->error = 0;
  c->attempts = 0;
  c->updateOrders++;
  setState(c, QBC_STATE_PARSE);
  return 0;
}

int QuorvaneBootloaderClient_TryRomFallback(QuorvaneBootloaderClient* c) {
  HWInfo* i = info(c);
  if (c->romLookup == NULL || i == NULL || i->mode != HARDWARE_MCU_MODE_BOOTLOADER) return 0;
  char path[512];
  uint32_t version = 0;
  if (c->romLookup(c->romLookupContext, i->modelName, i->modelID, i->hwBeta, path, sizeof path, &version) == 0) {
    NLOG(NLOG_WRN, TAG, "MCU in bootloader and the server is unreachable: programming the ROM firmware %s (%u)", path,
         (unsigned)version);
    snprintf(c->filePath, sizeof c->filePath, "%s", path);
    c->target = version;
    c->error = 0;
    c->attempts = 0;
    setState(c, QBC_STATE_PARSE);
    return 1;
  }
  NLOG(NLOG_WRN, TAG, "MCU in bootloader, server unreachable and no ROM firmware for %s v%u", i->modelName,
       (unsigned)i->modelID);
  return 0;
}

// --- file check -------------------------------------------------------------------

static uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The NUL-terminated text at *at (inside length), or NULL.
static const char* text(const uint8_t* d, uint32_t length, uint32_t* at) {
  if (*at >= length) return NULL;
  const void* nul = memchr(d + *at, 0, length - *at);
  if (nul == NULL) return NULL;
  const char* t = (const char*)d + *at;
  *at = (uint32_t)((const uint8_t*)nul - d) + 1;
  return t;
}

// Whether the chunks from at up to the verification record are exactly count,
// as the sender walks them (a chunk while 11 or more bytes are left). A chunk
// that runs past the end counts and stops the walk, so the sender meets it and
// reports it; otherwise exactly the 10-byte record must be left.
static int chunksMatch(const uint8_t* d, uint32_t length, uint32_t at, uint32_t count) {
  uint32_t seen = 0;
  while (at < length && length - at >= 11) {
    uint32_t n = d[at];
    if (++seen > count) return 0;
    if (n > length - at - 1) return seen == count;
    at += 1 + n;
  }
  return seen == count && length - at == 10;
}

int QuorvaneBootloaderClient_CheckFile(QuorvaneBootloaderClient* c, int local) {
  const uint8_t* d = c->firmware.data;
  uint32_t length = c->firmware.length;
  HWInfo* i = info(c);
  int result = 0;
  if (length < 24 || (uint64_t)be32(d + 16) + 20 > length) {
    NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient: Hash error!");
    result = -123;
  } else {
    uint8_t digest[16];
    MD5_Hash(d + 20, be32(d + 16), digest);
    if (memcmp(digest, d, 16) != 0) {
      NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient: Hash error!");
      result = -123;
    }
  }
  uint32_t at = 24;
  const char* release = text(d, length, &at);
  const char* model = text(d, length, &at);
  const char* third = text(d, length, &at);
  uint8_t revision = 0;
  uint32_t version = 0, chunks = 0;
  const char* kind = NULL;
  if (third != NULL && at + 5 <= length) {
    revision = d[at];
    version = be32(d + at + 1);
    at += 5;
    kind = text(d, length, &at);
    if (kind != NULL && at + 4 <= length) {
      chunks = be32(d + at);
      at += 4;
    }
  }
  if (release == NULL || model == NULL || third == NULL || kind == NULL || revision == 0 || version == 0 ||
      chunks == 0 || i == NULL || !chunksMatch(d, length, at, chunks)) {
    NLOG(NLOG_ERR, TAG, "Failed to read data from update file!");
    return -1;
  }
  if (local) {
    if (c->target != 0 && c->target != version) {
      NLOG(NLOG_WRN, TAG, "Firmware file %s carries version %u, its name says %u; trusting the header", c->filePath,
           (unsigned)version, (unsigned)c->target);
    }
    c->target = version;
  } else if (strcmp(release, i->fwRelease) != 0) {
    result = -2;
  }
  if (i->hwBeta == 0 && strcmp(kind, "production") != 0) return -5;
  if (i->hwBeta == 1 && strcmp(kind, "beta") != 0) return -6;
  if (revision != i->modelID) return -4;
  if (strcmp(model, i->modelName) != 0) return -3;
  c->chunkCount = chunks;
  c->chunkStart = at;
  c->readAt = at;
  return result;
}

// Reads the file into the buffer: 0, -1 unreadable.
static int readFile(QuorvaneBootloaderClient* c, const char* path) {
  uint32_t size = 0;
  void* bytes = File_ReadAllToHeap(path, QBC_FILE_MAX, &size);
  if (bytes == NULL) return -1;
  Buffer_Reset(&c->firmware);
  int rc = Buffer_AddBuffer(&c->firmware, bytes, size);
  WAllocator_Free(bytes);
  return rc == 0 ? 0 : -1;
}

static void parse(QuorvaneBootloaderClient* c) {
  int local = c->filePath[0] != 0;
  if (local) {
    if (readFile(c, c->filePath) != 0) {
      NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_State_Parse: cannot read %s (%i)", c->filePath, -1);
      fail(c, QBC_ERROR_LOCAL_UNREADABLE);
      return;
    }
    int r = QuorvaneBootloaderClient_CheckFile(c, 1);
    if (r != 0) {
      NLOG(NLOG_ERR, TAG, "Firmware file %s does not fit this MCU (%i); not programming it", c->filePath, r);
      fail(c, QBC_ERROR_LOCAL_UNFIT);
      return;
    }
    setState(c, QBC_STATE_ERASE);
    return;
  }
  if (QuorvaneBootloaderClient_DownloadPath(c, c->target, c->downloadPath, sizeof c->downloadPath) != 0) {
    if (firstOfRun(c, REFUSED_PARSE_NAME))
      NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_State_Parse: the MCU's model or release is no usable name");
    refusedIdle(c);
    return;
  }
  // A link at the name is no download of ours: fetched again in its place.
  struct stat st;
  if (lstat(Folder_GetFullPath(c->downloadPath), &st) != 0 || !S_ISREG(st.st_mode) ||
      readFile(c, c->downloadPath) != 0) {  // not here yet
    setState(c, QBC_STATE_DOWNLOAD_FIRMWARE);
    return;
  }
  int r = QuorvaneBootloaderClient_CheckFile(c, 0);
  if (r == 0) {
    c->checkFailures = 0;
    setState(c, QBC_STATE_ERASE);
    return;
  }
  NLOG(NLOG_ERR, TAG, "Downloaded firmware %s does not fit this MCU (%i); removing it", c->downloadPath, r);
  File_Remove(c->downloadPath);
  if (c->checkTarget != c->target) {
    c->checkTarget = c->target;
    c->checkFailures = 0;
  }
  // Fetched again once; a second bad file waits for ERRORWAIT instead of looping.
  if (++c->checkFailures >= 2) {
    c->checkFailures = 0;
    fail(c, QBC_ERROR_DOWNLOAD_UNFIT);
    return;
  }
  setState(c, QBC_STATE_DOWNLOAD_FIRMWARE);
}

// --- server -----------------------------------------------------------------------

static int baseUsable(QuorvaneBootloaderClient* c) {
  if (strncmp(c->baseUrl, "https://", 8) == 0) return 1;
  if (firstOfRun(c, REFUSED_PLAIN_HTTP))
    NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient: firmware only comes from an https server, not from '%s'", c->baseUrl);
  return 0;
}

static void getLatest(QuorvaneBootloaderClient* c) {
  HWInfo* i = info(c);
  if (i == NULL || i->fwTarget == -1 || i->fwTarget == 1) {
    settled(c);  // nothing to look for
    setState(c, QBC_STATE_IDLE);
    return;
  }
  if (i->modelName[0] == 0) {
    if (firstOfRun(c, REFUSED_NO_MODEL)) NLOG(NLOG_ERR, TAG, "Cannot update firmware! No model name set!");
    refusedIdle(c);
    return;
  }
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  if (config == NULL) {
    fail(c, QBC_ERROR_TIMEOUT);
    return;
  }
  if (QuorvaneBootloaderClient_ListingURL(c, config->url, sizeof config->url) != 0) {
    if (firstOfRun(c, REFUSED_LISTING_NAME))
      NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_GetLatest: the MCU's model or release is no usable name; not asking");
    WAllocator_Free(config);
    refusedIdle(c);
    return;
  }
  if (!baseUsable(c)) {
    WAllocator_Free(config);
    refusedIdle(c);
    return;
  }
  config->user = c;
  config->callback = QuorvaneBootloaderClient_GetLatest_Callback;
  config->timeout = QBC_HTTP_TIMEOUT_MS;
  SimpleHTTPClient* http = NULL;
  int rc = SimpleHTTPClient_GETEx(config, &http);
  WAllocator_Free(config);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i", rc);
    if (!QuorvaneBootloaderClient_TryRomFallback(c)) fail(c, QBC_ERROR_TIMEOUT);
    return;
  }
  c->listing = http;
  setState(c, QBC_STATE_GETTING_LATEST);
}

// "%u.kfw" exactly: 0 and the number.
static int kfwVersion(const char* name, uint32_t* out) {
  if (name == NULL) return -1;
  size_t n = strlen(name);
  if (n < 5 || n > 14 || strcmp(name + n - 4, ".kfw") != 0) return -1;
  uint64_t v = 0;
  for (size_t k = 0; k < n - 4; k++) {
    if (name[k] < '0' || name[k] > '9') return -1;
    v = v * 10 + (uint64_t)(name[k] - '0');
    if (v > 0xFFFFFFFFu) return -1;
  }
  *out = (uint32_t)v;
  return 0;
}

void QuorvaneBootloaderClient_GetLatest_Callback(void* user, int event, SimpleHTTPClient* http) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  QuorvaneBootloaderClient* c = (QuorvaneBootloaderClient*)user;
  if (c == NULL) return;
  c->listing = NULL;
  if (c->state != QBC_STATE_GETTING_LATEST) return;
  if (event != SimpleHTTPClient_Event_Done || http == NULL) {
    NLOG(NLOG_ERR, TAG, "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error");
    if (!QuorvaneBootloaderClient_TryRomFallback(c)) fail(c, QBC_ERROR_TIMEOUT);
    return;
  }
  json_t* answer = NULL;
  if (http->response.unread > 0) answer = json_loadb((const char*)http->response.readPtr, http->response.unread - 1, 0, NULL);
  if (!json_is_object(answer)) {
    json_decref(answer);
    NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_GetLatest_Callback: Failed to parse JSON response.");
    if (!QuorvaneBootloaderClient_TryRomFallback(c)) fail(c, QBC_ERROR_TIMEOUT);
    return;
  }
  json_t* list = json_object_get(answer, "list");
  if (!json_is_array(list)) {
    json_decref(answer);
    fail(c, QBC_ERROR_NO_LIST);
    return;
  }
  uint32_t highest = 0;
  size_t k;
  json_t* e;
  json_array_foreach(list, k, e) {
    uint32_t v = 0;
    if (json_is_true(json_object_get(e, "dir"))) continue;
    if (kfwVersion(json_string_value(json_object_get(e, "name")), &v) == 0 && v > highest) highest = v;
  }
  json_decref(answer);
  HWInfo* i = info(c);
  if (highest == 0) {
    if (firstOfRun(c, REFUSED_NO_VERSION))
      NLOG(NLOG_ERR, TAG, "Failed to fetch latest firmware! Didnt find an update greater than zero.");
    refusedIdle(c);
    return;
  }
  c->target = highest;
  i->fwLatest = highest;
  if (i->mode == HARDWARE_MCU_MODE_BOOTLOADER) {
    setState(c, QBC_STATE_PARSE);
  } else if (i->fwTarget != 0 || highest == i->fwVersion) {
    settled(c);  // the MCU runs the newest
    setState(c, QBC_STATE_IDLE);
  } else {
    setState(c, QBC_STATE_PARSE);
  }
}

static void downloadFirmware(QuorvaneBootloaderClient* c) {
  if (c->target == 0) {
    NLOG(NLOG_ERR, TAG, "Cannot update firmware! Unknown target version!");
    fail(c, QBC_ERROR_NO_TARGET);
    return;
  }
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  if (config == NULL) {
    fail(c, QBC_ERROR_TIMEOUT);
    return;
  }
  int p = QuorvaneBootloaderClient_DownloadPath(c, c->target, c->downloadPath, sizeof c->downloadPath);
  if (p == -2) {
    NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_DownloadFirmware: KWF path too long (%u bytes)",
         (unsigned)strlen(c->downloadPath));
    WAllocator_Free(config);
    fail(c, QBC_ERROR_PATH_TOO_LONG);
    return;
  }
  if (p != 0 || QuorvaneBootloaderClient_DownloadURL(c, c->target, config->url, sizeof config->url) != 0) {
    if (firstOfRun(c, REFUSED_DOWNLOAD_NAME))
      NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_DownloadFirmware: the MCU's model or release is no usable name");
    WAllocator_Free(config);
    refusedIdle(c);
    return;
  }
  if (!baseUsable(c)) {
    WAllocator_Free(config);
    refusedIdle(c);
    return;
  }
  // An old file goes first, so the download never mixes with it.
  File_Remove(c->downloadPath);
  snprintf(config->filePath, sizeof config->filePath, "%s", c->downloadPath);
  config->user = c;
  config->callback = QuorvaneBootloaderClient_DownloadFirmware_Callback;
  config->timeout = QBC_HTTP_TIMEOUT_MS;
  config->maxBody = QBC_FILE_MAX;
  int rc = SimpleHTTPClient_DOWNLOAD(config);
  WAllocator_Free(config);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i", rc);
    fail(c, QBC_ERROR_TIMEOUT);
    return;
  }
  c->downloading = 1;
  setState(c, QBC_STATE_DOWNLOADING_FIRMWARE);
}

void QuorvaneBootloaderClient_DownloadFirmware_Callback(void* user, int event, SimpleHTTPClient* http) {
  (void)http;
  if (event == SimpleHTTPClient_Event_Progress) return;
  QuorvaneBootloaderClient* c = (QuorvaneBootloaderClient*)user;
  if (!isLive(c) || !c->downloading) return;
  c->downloading = 0;
  if (c->state != QBC_STATE_DOWNLOADING_FIRMWARE) return;
  if (event == SimpleHTTPClient_Event_Done) {
    setState(c, QBC_STATE_PARSE);
    return;
  }
  File_Remove(c->downloadPath);
  if (QuorvaneBootloaderClient_TryRomFallback(c)) return;
  NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error");
  fail(c, QBC_ERROR_TIMEOUT);
}

// --- work ---------------------------------------------------------------------------

void QuorvaneBootloaderClient_Work(QuorvaneBootloaderClient* c, uint64_t now) {
  if (c == NULL || c->disabled) return;
  // Idle and settled (the usual pass): nothing to do.
  if (c->state == QBC_STATE_IDLE && c->lastState == QBC_STATE_IDLE && c->stateDeadline != 0) return;
  if (c->stateDeadline == 0 || c->state != c->lastState) {
    c->stateDeadline = now + QBC_STATE_TIMEOUT_MS;
    c->lastState = c->state;
  }
  HWInfo* i = info(c);
  switch (c->state) {
    case QBC_STATE_IDLE:
    case QBC_STATE_SPRCHALT: return;
    case QBC_STATE_GET_LATEST: getLatest(c); return;
    case QBC_STATE_STARTING:
      if (c->filePath[0] != 0) {
        setState(c, QBC_STATE_PARSE);
      } else if (c->hold || i == NULL) {
        setState(c, QBC_STATE_IDLE);
      } else if (i->fwTarget == -1 || i->fwTarget == 0 || i->fwTarget == 1) {
        setState(c, QBC_STATE_GET_LATEST);
      } else {
        c->target = (uint32_t)i->fwTarget;
        setState(c, QBC_STATE_PARSE);
      }
      return;
    case QBC_STATE_DOWNLOAD_FIRMWARE: downloadFirmware(c); return;
    case QBC_STATE_PARSE: parse(c); return;
    case QBC_STATE_INIT_PROGRAM:
      if (c->attempts <= QBC_MAX_ATTEMPTS) {
        c->attempts++;
        c->chunksSent = 0;
        c->progress = 0;
        c->readAt = c->chunkStart;
        c->resendTime = 0;
        setState(c, QBC_STATE_PROGRAM);
      } else {
        setState(c, QBC_STATE_SPRCHALT);
      }
      return;
    case QBC_STATE_RESTARTING:
      if (now >= c->stateDeadline) {
        c->filePath[0] = 0;
        c->eraseOnly = 0;
        settled(c);
        setState(c, QBC_STATE_IDLE);
      }
      return;
    case QBC_STATE_ERROR:
      if (firstOfRun(c, c->error)) NLOG(NLOG_ERR, TAG, "QuorvaneBootloaderClient_State_Error: %i", c->error);
      c->filePath[0] = 0;
      c->eraseOnly = 0;
      dropRequests(c);
      setState(c, QBC_STATE_ERRORWAIT);
      return;
    case QBC_STATE_ERRORWAIT:
      if (now >= c->stateDeadline) setState(c, QBC_STATE_IDLE);
      return;
    default:
      if (c->state > QBC_STATE_SPRCHALT || c->state < 0) return;
      if (now >= c->stateDeadline) {
        NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient TIMEOUT!");
        dropRequests(c);
        fail(c, QBC_ERROR_TIMEOUT);
      }
      return;
  }
}

// --- messages -----------------------------------------------------------------------

static void address(QuorvaneBootloaderClient* c, ComMessage* m, const char* method, int withFunction) {
  m->type = ComMessage_Type_UnAck;
  m->proto = ComMessage_ProtoType_VOVI;
  m->dst = c->destination;
  if (withFunction) {
    m->function = c->function;
    m->channel = c->channel;
  }
  ComValue_SetString(&m->method, method, 0);
  m->highSpeed = 1;
}

int QuorvaneBootloaderClient_NextMessage(QuorvaneBootloaderClient* c, ComMessage* m, uint64_t now) {
  if (c == NULL || m == NULL || c->disabled) return 0;
  int resend = now >= c->resendTime;
  switch (c->state) {
    case QBC_STATE_ERASE:
    case QBC_STATE_ERASING:
      if (c->state == QBC_STATE_ERASING && !resend) return 0;
      address(c, m, "Erase", 1);
      c->resendTime = now + QBC_RESEND_MS;
      setState(c, QBC_STATE_ERASING);
      return 1;
    case QBC_STATE_PROGRAM:
    case QBC_STATE_PROGRAMING: {
      if (c->state == QBC_STATE_PROGRAMING) {
        if (!resend) return 0;
        NLOG(NLOG_WRN, TAG, "RETRY");
      }
      uint32_t length = c->firmware.length;
      uint32_t left = c->readAt < length ? length - c->readAt : 0;
      if (left < 11) {
        setState(c, QBC_STATE_VERIFY);
        return 0;
      }
      uint32_t n = c->firmware.data[c->readAt];
      if (n > left - 1) {
        fail(c, QBC_ERROR_CHUNK_TOO_LONG);
        return 0;
      }
      c->progress = c->chunkCount > 0 ? (float)c->chunksSent / (float)c->chunkCount * 100.0f : 0;
      address(c, m, "Program", 1);
      Buffer_AddFloat(&m->body, c->progress);
      Buffer_AddUInt8(&m->body, (uint8_t)n);
      Buffer_AddBuffer(&m->body, c->firmware.data + c->readAt + 1, n);
      c->resendTime = now + QBC_RESEND_MS;
      setState(c, QBC_STATE_PROGRAMING);
      return 1;
    }
    case QBC_STATE_VERIFY:
    case QBC_STATE_VERYFING: {
      if (c->state == QBC_STATE_VERYFING && !resend) return 0;
      if (c->firmware.length < 10) {
        fail(c, QBC_ERROR_NO_CHUNK_LENGTH);
        return 0;
      }
      const uint8_t* r = c->firmware.data + c->firmware.length - 10;
      address(c, m, "Verify", 1);
      Buffer_AddBuffer(&m->body, r, 10);  // u32, u32, u16 as they stand
      c->resendTime = now + QBC_RESEND_MS;
      setState(c, QBC_STATE_VERYFING);
      return 1;
    }
    case QBC_STATE_RESTART:
    case QBC_STATE_RESTARTING:
      if (c->state == QBC_STATE_RESTARTING && !resend) return 0;
      address(c, m, "Reboot", 0);
      c->resendTime = now + QBC_RESEND_MS;
      setState(c, QBC_STATE_RESTARTING);
      return 1;
    default: return 0;
  }
}

static void heartbeat(QuorvaneBootloaderClient* c, ComMessage* m, uint64_t now) {
  HWInfo* i = info(c);
  uint8_t version = 0, mode = 0, modelID = 0, hwVersion = 0, beta = 0;
  uint32_t fwVersion = 0;
  char name[HARDWARE_MODEL_NAME_MAX + 1];
  if (i == NULL || Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return;
  if (Buffer_ReadUInt8(&m->body, &mode) != 0 || Buffer_ReadUInt8(&m->body, &modelID) != 0 ||
      Buffer_ReadStringBuffer(&m->body, name, sizeof name) != 0 || Buffer_ReadUInt8(&m->body, &hwVersion) != 0 ||
      Buffer_ReadBool(&m->body, &beta) != 0 || Buffer_ReadUInt32(&m->body, &fwVersion) != 0) {
    return;
  }
  int32_t target = i->fwTarget;
  char release[HARDWARE_RELEASE_MAX + 1];
  snprintf(release, sizeof release, "stable");
  if (mode == HARDWARE_MCU_MODE_APPLICATION) {
    uint32_t t = 0;
    if (Buffer_ReadUInt32(&m->body, &t) != 0 || Buffer_ReadStringBuffer(&m->body, release, sizeof release) != 0) return;
    target = (int32_t)t;
  }
  i->mode = mode > 3 ? 0 : mode;
  i->modelID = modelID;
  memcpy(i->modelName, name, sizeof name);
  i->hwVersion = hwVersion;
  i->hwBeta = beta;
  i->fwVersion = fwVersion;
  i->fwTarget = target;
  memcpy(i->fwRelease, release, sizeof release);
  c->lastHeartbeat = now;
  if (c->refusals > 0 && question(i) != c->refusedFor) settled(c);
  if (c->eraseOnly && i->mode == HARDWARE_MCU_MODE_BOOTLOADER) {
    c->filePath[0] = 0;
    c->eraseOnly = 0;
    setState(c, QBC_STATE_IDLE);
    return;
  }
  if (c->state == QBC_STATE_IDLE && !c->hold &&
      (i->mode == HARDWARE_MCU_MODE_BOOTLOADER || i->fwTarget == 0 ||
       (i->fwTarget != -1 && i->fwTarget != 1 && (uint32_t)i->fwTarget != i->fwVersion))) {
    if (c->refused) {
      // The first refusal of a run is tried again at once, later ones after
      // 15 s doubling up to QBC_RETRY_MAX_MS.
      uint64_t wait = 0;
      if (c->refusals > 0) {
        wait = QBC_STATE_TIMEOUT_MS;
        for (uint32_t k = 1; k < c->refusals && wait < QBC_RETRY_MAX_MS; k++) wait *= 2;
        if (wait > QBC_RETRY_MAX_MS) wait = QBC_RETRY_MAX_MS;
      }
      c->retryAt = now + wait;
      c->refusedFor = question(i);
      if (c->refusals < UINT32_MAX) c->refusals++;
      c->refused = 0;
    }
    if (now >= c->retryAt) setState(c, QBC_STATE_STARTING);
  }
}

int QuorvaneBootloaderClient_MessageReceived(QuorvaneBootloaderClient* c, ComMessage* m, uint64_t now) {
  if (c == NULL || m == NULL || c->disabled || m->method.type != ComValue_Type_STRING) return 0;
  const char* method = m->method.payload.text;
  if (strcmp(method, "Heartbeat") == 0 || strcmp(method, "HeartBeat") == 0) {
    heartbeat(c, m, now);
  } else if (strcmp(method, "Erased") == 0 && c->state == QBC_STATE_ERASING) {
    if (c->eraseOnly) {
      c->filePath[0] = 0;
      c->eraseOnly = 0;
      setState(c, QBC_STATE_IDLE);
    } else {
      setState(c, QBC_STATE_INIT_PROGRAM);
    }
  } else if (strcmp(method, "Programmed") == 0 && c->state == QBC_STATE_PROGRAMING) {
    uint32_t length = c->firmware.length;
    if (c->readAt >= length) {
      fail(c, QBC_ERROR_NO_CHUNK_CONFIRMED);
      return 1;
    }
    uint32_t n = c->firmware.data[c->readAt];
    c->readAt += 1 + n;
    if (c->readAt > length) c->readAt = length;
    c->chunksSent++;
    printf("\rUpdating firmware %2.2f%%...", (double)c->progress);
    fflush(stdout);
    c->stateDeadline = now + QBC_STATE_TIMEOUT_MS;
    c->resendTime = 0;
    setState(c, QBC_STATE_PROGRAM);
  } else if (strcmp(method, "Verified") == 0 && c->state == QBC_STATE_VERYFING) {
    c->attempts = 0;
    c->resendTime = 0;
    setState(c, QBC_STATE_RESTART);
  }
  return 1;
}
