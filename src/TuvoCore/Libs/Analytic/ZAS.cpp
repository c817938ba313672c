#include "Analytic/ZAS.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "HTTP/SimpleHTTPClient.h"
#include "NLog/NLog.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "base64/base64.h"
#include "portability/portability.h"
#include "random/random.h"
#include "sha256/sha256.h"

#define TAG "ZAS"

ZAS* g_ZAS = NULL;
uint32_t g_ZAS_Instances = 0;

static void Hex(const uint8_t* d, char out[65]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[64] = '\0';
}

int ZAS_MailHash(const char* mail, char hashText[65]) {
  if (hashText == NULL) return -1;
  hashText[0] = '\0';
  if (mail == NULL) return -1;
  while (*mail == ' ' || *mail == '\t' || *mail == '\r' || *mail == '\n') mail++;
  if (*mail == '\0') return -1;
  char lower[65];
  size_t n = 0;
  for (; mail[n] != '\0' && n < 64; n++) {
    char c = mail[n];
    lower[n] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  while (n > 0 && (lower[n - 1] == ' ' || lower[n - 1] == '\t' || lower[n - 1] == '\r' || lower[n - 1] == '\n')) n--;
  uint8_t d[32];
  sha256_hash_context ctx;
  sha256_hash_init(&ctx);
  sha256_hash_update(&ctx, lower, n);
  sha256_hash_final(&ctx, d);
  Hex(d, hashText);
  return 0;
}

// ---- queue listing ----

static int ListAdd(ZACQueueList* l, const char* name) {
  uint32_t n = (uint32_t)strlen(name) + 1;  // a directory entry's name: at most 256 with its NUL
  // The first name always allocates the block, even an empty one.
  while (l->text == NULL || l->textLength + n > l->textCapacity) {
    uint32_t next = l->textCapacity == 0 ? 4096 : l->textCapacity * 2;
    char* grown = (char*)wRealloc(l->text, next);
    if (grown == NULL) return -2;
    l->text = grown;
    l->textCapacity = next;
  }
  if (l->count == l->capacity) {
    uint32_t next = l->capacity == 0 ? 64 : l->capacity * 2;
    uint32_t* grown = (uint32_t*)wRealloc(l->offsets, (size_t)next * sizeof(uint32_t));
    if (grown == NULL) return -2;
    l->offsets = grown;
    l->capacity = next;
  }
  memcpy(l->text + l->textLength, name, n);
  l->offsets[l->count++] = l->textLength;
  l->textLength += n;
  return 0;
}

static const ZACQueueList* s_SortList;
static int CompareOffsets(const void* a, const void* b) {
  return strcmp(s_SortList->text + *(const uint32_t*)a, s_SortList->text + *(const uint32_t*)b);
}

int ZACQueue_List(ZACQueueList* list, const char* folder) {
  if (list == NULL) return -1;
  memset(list, 0, sizeof *list);
  DIR* d = opendir(Folder_GetFullPath(folder));
  if (d == NULL) return -1;
  struct dirent* e;
  int r = 0;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if ((r = ListAdd(list, e->d_name)) != 0) break;
  }
  closedir(d);
  if (r != 0) {
    ZACQueue_Free(list);
    return r;
  }
  s_SortList = list;
  if (list->count > 1) qsort(list->offsets, list->count, sizeof(uint32_t), CompareOffsets);
  return 0;
}

const char* ZACQueue_Name(const ZACQueueList* list, uint32_t i) {
  return (list == NULL || i >= list->count) ? NULL : list->text + list->offsets[i];
}

int ZACQueue_Has(const ZACQueueList* list, const char* name, const char* suffix) {
  if (list == NULL || name == NULL) return 0;
  char key[160];
  int n = snprintf(key, sizeof key, "%s%s", name, suffix != NULL ? suffix : "");
  if (n < 0 || n >= (int)sizeof key) return 0;
  uint32_t lo = 0, hi = list->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = strcmp(list->text + list->offsets[mid], key);
    if (c == 0) return 1;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

int ZACQueue_EndsWith(const char* text, const char* suffix) {
  if (text == NULL || suffix == NULL) return 0;
  size_t a = strlen(text), b = strlen(suffix);
  return a > b && strcmp(text + a - b, suffix) == 0;
}

void ZACQueue_Free(ZACQueueList* list) {
  if (list == NULL) return;
  wFree(list->text);
  wFree(list->offsets);
  memset(list, 0, sizeof *list);
}

// ---- instance ----

int ZAS_Initialize(const char* baseUrl, const char* queueDir, const char* type, const char* name) {
  ZAS_Dispose();
  ZAS* z = (ZAS*)wCalloc(1, sizeof(ZAS));
  if (z == NULL) return -1;
  snprintf(z->baseUrl, sizeof z->baseUrl, "%s", baseUrl != NULL ? baseUrl : "");
  snprintf(z->queueDir, sizeof z->queueDir, "%s", queueDir != NULL && queueDir[0] != '\0' ? queueDir : "analytic");
  snprintf(z->type, sizeof z->type, "%s", type != NULL ? type : "");
  snprintf(z->name, sizeof z->name, "%s", name != NULL ? name : "");
  snprintf(z->deviceId, sizeof z->deviceId, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  z->requestId = ++g_ZAS_Instances;
  z->sendKey = 1;
  z->accessGeneration = 1;
  uint64_t now = SystemMonotonicMS(NULL);
  z->lastNow = now;
  z->nextPeriodicAt = now + ZAS_PERIODIC_MS;
  g_ZAS = z;
  Folder_CreateRecursive(z->queueDir);
  if (Auth_Client_AddAndUnlockKey(z->deviceId, 0) == NULL) {
    NLOG(NLOG_ERR, TAG, "device key %s could not be unlocked \xE2\x80\x94 uploads disabled", z->deviceId);
    return -2;
  }
  z->keyUsable = 1;
  Auth_ClientKey* key = NULL;
  if (Auth_Client_GetKey(z->deviceId, &key) != 0 || key == NULL || key->publicKey == NULL ||
      ComKey_IsEmpty(key->publicKey->key)) {
    NLOG(NLOG_WRN, TAG, "no public key loaded for %s \xE2\x80\x94 the server must already know us", z->deviceId);
    return 0;
  }
  uint8_t record[1024];
  size_t length = sizeof record;
  if (ComPublicKey_ToBytes(key->publicKey, record, &length) < 0) {
    NLOG(NLOG_WRN, TAG, "no public key loaded for %s \xE2\x80\x94 the server must already know us", z->deviceId);
    return 0;
  }
  z->keyBlob = (char*)wAlloc((size_t)base64_length((int)length) + 1);
  if (z->keyBlob == NULL) return -1;
  base64_encode_s(record, (int)length, z->keyBlob, base64_length((int)length) + 1);
  if (!key->publicKey->isSigned)
    NLOG(NLOG_WRN, TAG, "device public key is not TuvoAuth-signed \xE2\x80\x94 the server will refuse it");
  return 0;
}

void ZAS_Dispose(void) {
  if (g_ZAS == NULL) return;
  // An upload in flight is known by its request id only.
  SimpleHTTPClient_AbortUser((void*)(uintptr_t)g_ZAS->requestId);
  wFree(g_ZAS->keyBlob);
  wFree(g_ZAS);
  g_ZAS = NULL;
}

void ZAS_SetReaders(ZAS_ReadersOperation operation, void* context) {
  if (g_ZAS == NULL) return;
  g_ZAS->readers = operation;
  g_ZAS->readersContext = context;
}

void ZAS_AccessChanged(void) {
  if (g_ZAS != NULL) g_ZAS->accessGeneration++;
}

void ZAS_Notify(void) {
  if (g_ZAS != NULL) g_ZAS->nextScanAt = 0;
}

const char* ZAS_InFlight(void) { return (g_ZAS != NULL && g_ZAS->inFlight == 2) ? g_ZAS->currentName : NULL; }
uint32_t ZAS_Uploaded(void) { return g_ZAS != NULL ? g_ZAS->uploaded : 0; }
uint32_t ZAS_Failed(void) { return g_ZAS != NULL ? g_ZAS->failed : 0; }

void ZAS_Backoff(uint64_t now) {
  if (g_ZAS == NULL) return;
  ZAS* z = g_ZAS;
  z->failures++;
  uint64_t wait = ZAS_BACKOFF_MAX_MS;
  if (z->failures <= 16) {
    wait = ZAS_BACKOFF_FIRST_MS << (z->failures - 1);
    if (wait > ZAS_BACKOFF_MAX_MS) wait = ZAS_BACKOFF_MAX_MS;
  }
  z->backoffUntil = now + wait;
}

int ZAS_StringToSign(char* out, int size, const char* path, const char* deviceId, const char* timestamp,
                     const char* nonce, const char* hash, const char* meta) {
  int n = snprintf(out, (size_t)size, "ZAS1\nPUT\n%s\n%s\n%s\n%s\n%s\n%s", path, deviceId, timestamp, nonce, hash,
                   meta != NULL ? meta : "");
  return (n < 0 || n >= size) ? -1 : n;
}

// Signs the request and adds the headers. 0, -2 key or signature, -1 no memory.
static int Sign(ZAS* z, SimpleHTTPClient_Config* config, const char* path, const char* hash, const char* meta) {
  uint8_t raw[12];
  generateRandom(raw, sizeof raw);
  char nonce[24];
  base64_encode_s(raw, sizeof raw, nonce, sizeof nonce);
  for (char* p = nonce; *p != '\0'; p++) {
    if (*p == '+') *p = '-';
    if (*p == '/') *p = '_';
  }
  char timestamp[24];
  snprintf(timestamp, sizeof timestamp, "%" PRId64, (int64_t)(SystemTimeMS(NULL) / 1000) + z->clockOffset);
  char text[4096];
  int n = ZAS_StringToSign(text, sizeof text, path, z->deviceId, timestamp, nonce, hash, meta);
  if (n < 0) return -1;
  ComKey* key = NULL;
  Auth_ClientKey* listed = NULL;
  if (Auth_Client_GetKey(z->deviceId, &listed) == 0 && listed != NULL && listed->privateKey != NULL)
    key = ComPrivateKey_SoftUnlock(listed->privateKey);
  if (key == NULL) key = Auth_Client_AddAndUnlockKey(z->deviceId, 0);
  if (key == NULL) {
    NLOG(NLOG_ERR, TAG, "device key %s could not be unlocked", z->deviceId);
    return -2;
  }
  uint8_t signature[256];
  size_t sigLength = sizeof signature;
  int r = ComKey_CreateSignature(key, (const uint8_t*)text, (size_t)n, signature, &sigLength);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "ComKey_CreateSignature: %i", r);
    return -2;
  }
  char sig64[400];
  base64_encode_s(signature, (int)sigLength, sig64, sizeof sig64);
  if (SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Id", z->deviceId) != 0 ||
      SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Timestamp", timestamp) != 0 ||
      SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Nonce", nonce) != 0 ||
      SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Content-SHA256", hash) != 0 ||
      SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Signature", sig64) != 0)
    return -1;
  if (meta != NULL && meta[0] != '\0' && SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Meta", meta) != 0)
    return -1;
  if (z->sendKey && z->keyBlob != NULL && SimpleHTTPClient_Config_AddHeader(config, "X-Tuvo-Key", z->keyBlob) != 0)
    return -1;
  return 0;
}

// SHA-256 of a file in reads of 512 bytes: 0, -1 cannot be opened (errno
// kept), -2 read failure, -3 not a regular file (a link is not followed out
// of the queue, and the open of a fifo does not wait for a writer).
static int HashFile(const char* path, char hex[65]) {
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? -3 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -3;
  }
  FILE* f = fdopen(fd, "rb");
  if (f == NULL) {
    close(fd);
    return -1;
  }
  sha256_hash_context ctx;
  sha256_hash_init(&ctx);
  uint8_t buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) sha256_hash_update(&ctx, buf, n);
  int bad = ferror(f);
  fclose(f);
  if (bad) return -2;
  uint8_t d[32];
  sha256_hash_final(&ctx, d);
  Hex(d, hex);
  return 0;
}

static int BodyContains(const SimpleHTTPClient* c, const char* quoted) {
  const char* body = (const char*)c->response.readPtr;
  if (body == NULL || c->response.unread == 0) return 0;
  return strstr(body, quoted) != NULL;
}

static const char* BodyText(const SimpleHTTPClient* c) {
  const char* body = (const char*)c->response.readPtr;
  return (body == NULL || c->response.unread == 0) ? "" : body;
}

// 1 accepted, -1 rejected, 0 retry.
static int Outcome(ZAS* z, SimpleHTTPClient* c, int event, const char* label) {
  const char* serverTime = SimpleHTTPClient_GetHeader(c, "x-tuvo-server-time");
  if (serverTime != NULL) {
    char* end = NULL;
    long long t = strtoll(serverTime, &end, 10);
    if (end != serverTime && t > 0) z->clockOffset = (int64_t)t - (int64_t)(SystemTimeMS(NULL) / 1000);
  }
  int status = c->httpStatus;
  if (event == SimpleHTTPClient_Event_Error && (status < 100 || status > 599)) {
    NLOG(NLOG_WRN, TAG, "%s: transport error (%s)", label, SimpleHTTPClient_GetErrorString(c));
    return 0;
  }
  if (status >= 200 && status <= 299) {
    z->sendKey = 0;
    z->failures = 0;
    return 1;
  }
  if (status == 400 || status == 413 || status == 507) {
    NLOG(NLOG_ERR, TAG, "%s: rejected (%i): %s", label, status, BodyText(c));
    return -1;
  }
  if (status == 401) {
    if (BodyContains(c, "\"key_required\"")) {
      if (z->keyBlob != NULL && !z->sendKey) {
        z->sendKey = 1;
        z->retryNow = 1;
      } else {
        NLOG(NLOG_ERR, TAG, "%s: the server does not know this device and %s", label,
             z->keyBlob != NULL ? "rejected its key blob" : "no key blob is available");
      }
    } else if (BodyContains(c, "\"stale\"")) {
      z->retryNow = 1;
    } else {
      NLOG(NLOG_ERR, TAG, "%s: refused (401): %s", label, BodyText(c));
    }
    return 0;
  }
  if (status == 409 && BodyContains(c, "\"exists\"")) {
    NLOG(NLOG_WRN, TAG, "%s: a different file with that name exists on the server", label);
    return 1;
  }
  if (status == 409 && BodyContains(c, "\"no_access_record\"")) {
    NLOG(NLOG_WRN, TAG, "%s: the server has no access record for this device \xE2\x80\x94 registering again", label);
    z->accessGeneration++;
    z->retryNow = 1;
    return 0;
  }
  NLOG(NLOG_WRN, TAG, "%s: HTTP %i: %s", label, status, BodyText(c));
  return 0;
}

static ZAS* Mine(void* user) {
  if (g_ZAS == NULL || (uint32_t)(uintptr_t)user != g_ZAS->requestId) return NULL;
  return g_ZAS;
}

static void Marker(ZAS* z, const char* name, const char* suffix) {
  char path[256];
  snprintf(path, sizeof path, "%s/%s%s", z->queueDir, name, suffix);
  // Never made through a link in place of the queue folder.
  FILE* f = NULL;
  if (Folder_CreateNoLink(z->queueDir) >= 0 && File_Open(&f, path, "wb") == 0) File_Close(f);
}

static void UploadCallback(void* user, int event, SimpleHTTPClient* c) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  ZAS* z = Mine(user);
  if (z == NULL || z->inFlight != 2) return;
  z->inFlight = 0;
  int r = Outcome(z, c, event, z->currentName);
  if (r > 0) {
    Marker(z, z->currentName, ".sent");
    z->uploaded++;
  } else if (r < 0) {
    Marker(z, z->currentName, ".failed");
    z->failed++;
  } else if (!z->retryNow) {
    ZAS_Backoff(z->lastNow);
  }
  z->currentName[0] = '\0';
}

static void AccessCallback(void* user, int event, SimpleHTTPClient* c) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  ZAS* z = Mine(user);
  if (z == NULL || z->inFlight != 1) return;
  z->inFlight = 0;
  int r = Outcome(z, c, event, "access");
  if (r != 0) {
    z->accessAcked = z->accessSending;
    z->periodicDue = 0;
    z->nextPeriodicAt = z->lastNow + ZAS_PERIODIC_MS;
    return;
  }
  if (z->retryNow) return;
  if (z->accessSending != z->accessAcked) {
    ZAS_Backoff(z->lastNow);
    return;
  }
  NLOG(NLOG_WRN, TAG, "access list: the periodic resend was refused \xE2\x80\x94 uploads continue, retrying it in %u min",
       60u);
  z->periodicDue = 0;
  z->nextPeriodicAt = z->lastNow + ZAS_PERIODIC_RETRY_MS;
}

// Starts a signed PUT of the file. 0 started, -1 failed before starting.
static int Put(ZAS* z, const char* requestPath, const char* bodyPath, const char* hash, const char* meta,
               const char* contentType, uint64_t timeout, SimpleHTTPClient_Callback callback) {
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)wCalloc(1, sizeof(SimpleHTTPClient_Config));
  if (config == NULL) return -1;
  int r = -1;
  int n = snprintf(config->url, sizeof config->url, "%s%s", z->baseUrl, requestPath);
  if (n > 0 && n < (int)sizeof config->url) {
    snprintf(config->filePath, sizeof config->filePath, "%s", bodyPath);
    config->timeout = timeout;
    config->callback = callback;
    config->user = (void*)(uintptr_t)z->requestId;
    if (Sign(z, config, requestPath, hash, meta) == 0 &&
        SimpleHTTPClient_Config_AddHeader(config, "Content-Type", contentType) == 0)
      r = SimpleHTTPClient_PUTEx(config) == 0 ? 0 : -1;
  }
  SimpleHTTPClient_Config_FreeHeaders(config);
  wFree(config);
  return r;
}

static void AppendReaders(json_t* array, const ZASReader* readers, int count) {
  for (int i = 0; i < count; i++) {
    json_t* o = json_object();
    json_object_set_new(o, "id", json_string(readers[i].id));
    if (readers[i].mailHash[0] != '\0') json_object_set_new(o, "mailHash", json_string(readers[i].mailHash));
    json_array_append_new(array, o);
  }
}

static void SendAccess(ZAS* z, uint64_t now) {
  z->accessSending = z->accessGeneration;
  ZASReader* owners = (ZASReader*)wCalloc(2 * ZAS_MAX_READERS, sizeof(ZASReader));
  int ownerCount = 0, shareCount = 0, ok = 0;
  if (owners != NULL) {
    ZASReader* shares = owners + ZAS_MAX_READERS;
    if (z->readers != NULL) z->readers(z->readersContext, owners, &ownerCount, shares, &shareCount, ZAS_MAX_READERS);
    if (ownerCount < 0 || ownerCount > ZAS_MAX_READERS) ownerCount = 0;
    if (shareCount < 0 || shareCount > ZAS_MAX_READERS) shareCount = 0;
    json_t* doc = json_object();
    json_t* o = json_array();
    json_t* s = json_array();
    AppendReaders(o, owners, ownerCount);
    AppendReaders(s, shares, shareCount);
    json_object_set_new(doc, "owners", o);
    json_object_set_new(doc, "shares", s);
    json_object_set_new(doc, "type", json_string(z->type));
    json_object_set_new(doc, "name", json_string(z->name));
    char* text = json_dumps(doc, JSON_COMPACT);
    json_decref(doc);
    char path[128], hash[65], requestPath[128];
    snprintf(path, sizeof path, "%s/access.json", z->queueDir);
    snprintf(requestPath, sizeof requestPath, "/api/devices/%s/access", z->deviceId);
    if (text != NULL && Folder_CreateNoLink(z->queueDir) >= 0 &&
        File_WriteAtomicTmp(path, text, (int64_t)strlen(text)) == 0 && HashFile(path, hash) == 0 &&
        Put(z, requestPath, path, hash, NULL, "application/json", ZAS_ACCESS_TIMEOUT_MS, AccessCallback) == 0)
      ok = 1;
    free(text);
    wFree(owners);
  }
  if (ok) {
    z->inFlight = 1;
    return;
  }
  if (z->accessGeneration == z->accessAcked) {
    z->periodicDue = 0;
    z->nextPeriodicAt = now + ZAS_PERIODIC_RETRY_MS;
  } else {
    ZAS_Backoff(now);
  }
}

// Names that go into the URL path as they are.
static int SafeName(const char* name) {
  for (const char* p = name; *p != '\0'; p++) {
    char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return 0;
  }
  return 1;
}

static int PassedOver(const ZAS* z, const char* name) {
  for (int i = 0; i < z->passOverCount; i++)
    if (strcmp(z->passOver[i], name) == 0) return 1;
  return 0;
}

static void PassOver(ZAS* z, const char* name) {
  int slot = z->passOverCount < ZAS_PASSOVER ? z->passOverCount++ : ZAS_PASSOVER - 1;
  snprintf(z->passOver[slot], sizeof z->passOver[slot], "%s", name);
}

static void ReadMeta(ZAS* z, const char* path) {
  z->meta[0] = '\0';
  char metaPath[256 + sizeof ".meta"];  // a queue path (256) and the suffix
  snprintf(metaPath, sizeof metaPath, "%s.meta", path);
  FILE* f = fopen(Folder_GetFullPath(metaPath), "rb");
  if (f == NULL) return;
  size_t n = fread(z->meta, 1, ZAS_META_MAX, f);
  fclose(f);
  z->meta[n] = '\0';
  z->meta[strcspn(z->meta, "\r\n")] = '\0';
}

static void Upload(ZAS* z, const char* name, uint64_t now) {
  char path[256];
  snprintf(path, sizeof path, "%s/%s", z->queueDir, name);
  ReadMeta(z, path);
  char hash[65];
  int r = HashFile(path, hash);
  if (r != 0) {
    int missing = r == -3 || (r == -1 && (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG));
    NLOG(NLOG_ERR, TAG, "cannot hash %s: %s", path,
         r == -1 ? strerror(errno) : r == -3 ? "not a regular file" : "read error");
    if (missing) {
      PassOver(z, name);
      z->failed++;
      NLOG(NLOG_WRN, TAG, "passing over unreadable %s until the next boot", path);
      z->nextScanAt = 0;
    } else {
      ZAS_Backoff(now);
    }
    return;
  }
  char requestPath[256];
  snprintf(requestPath, sizeof requestPath, "/api/devices/%s/files/%s", z->deviceId, name);
  if (Put(z, requestPath, path, hash, z->meta, "application/octet-stream", ZAS_UPLOAD_TIMEOUT_MS, UploadCallback) !=
      0) {
    ZAS_Backoff(now);
    return;
  }
  snprintf(z->currentName, sizeof z->currentName, "%s", name);
  z->inFlight = 2;
}

void ZAS_Work(uint64_t now) {
  ZAS* z = g_ZAS;
  if (z == NULL) return;
  z->lastNow = now;
  if (!z->keyUsable || z->baseUrl[0] == '\0' || z->inFlight != 0) return;
  if (z->retryNow) {
    z->retryNow = 0;
    z->backoffUntil = 0;
  }
  if (now < z->backoffUntil) return;
  if (!g_SystemTimeMS_IsSet) {
    // A timestamp from an unset clock would be meaningless to the server.
    if (now >= z->nextScanAt) z->nextScanAt = now + ZAS_NO_CLOCK_MS;
    return;
  }
  if (now >= z->nextPeriodicAt) z->periodicDue = 1;
  if (z->accessGeneration != z->accessAcked || z->periodicDue) {
    SendAccess(z, now);
    return;
  }
  if (now < z->nextScanAt) return;
  z->nextScanAt = now + ZAS_SCAN_MS;
  ZACQueueList list;
  if (ZACQueue_List(&list, z->queueDir) != 0) return;
  for (uint32_t i = 0; i < list.count; i++) {
    const char* name = ZACQueue_Name(&list, i);
    if (!ZACQueue_EndsWith(name, ".zac") || strlen(name) > ZAS_NAME_MAX) continue;
    if (ZACQueue_Has(&list, name, ".sent") || ZACQueue_Has(&list, name, ".failed") || PassedOver(z, name)) continue;
    if (!SafeName(name)) {
      // "?", "#", "%" or a control character would change the request itself.
      NLOG(NLOG_ERR, TAG, "%s: the name cannot go into a request path; marked failed", name);
      Marker(z, name, ".failed");
      z->failed++;
      continue;
    }
    char chosen[ZAS_NAME_MAX + 1];
    snprintf(chosen, sizeof chosen, "%s", name);
    ZACQueue_Free(&list);
    Upload(z, chosen, now);
    return;
  }
  ZACQueue_Free(&list);
}
