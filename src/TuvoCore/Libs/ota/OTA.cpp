#include "ota/OTA.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "HTTP/SimpleHTTPClient.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoBuildConfig.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "hex/hex.h"
#include "vOvi/vOviSession.h"

#define TAG "ota"

OTA* g_OTA = NULL;

const uint32_t g_OTA_RetryMinutes[OTA_RETRY_STEPS] = {1, 2, 5, 10, 15, 30};

static const OwnerTrust_MethodLevel s_Perms[] = {
    {"status", RIGHTS_PERMISSION_R}, {"start", RIGHTS_PERMISSION_C}, {"stop", RIGHTS_PERMISSION_C},
    {"pause", RIGHTS_PERMISSION_C},  {"resume", RIGHTS_PERMISSION_C}, {NULL, 0},
};

static char s_Server[OTA_SERVER_SIZE] = TUVO_DOWNLOAD_SERVER;
// The listing request in flight, so that dispose can drop it.
static SimpleHTTPClient* s_Listing = NULL;
static uint8_t s_ListingPending = 0;

static const uint32_t kRunning = TUVOCORE_SOFTWARE_VERSION;

int OTA_SetServer(const char* base) {
  // An absent option reads as an empty text: it means the built-in address too.
  if (base == NULL || base[0] == 0) base = TUVO_DOWNLOAD_SERVER;
  size_t n = strlen(base);
  if (n >= sizeof s_Server || (strncmp(base, "http://", 7) != 0 && strncmp(base, "https://", 8) != 0)) {
    NLOG(NLOG_ERR, TAG, "OTA_SetServer: refused server address");
    return -1;
  }
  memcpy(s_Server, base, n + 1);
  // No slash at the end: the paths bring their own.
  while (n > 0 && s_Server[n - 1] == '/') s_Server[--n] = 0;
  return 0;
}

const char* OTA_GetServer(void) { return s_Server; }

// The channel goes into a server path: plain path-segment characters only.
static int ChannelUsable(const char* channel) {
  if (channel == NULL || channel[0] == 0) return 0;
  size_t n = strnlen(channel, OTA_CHANNEL_MAX + 1);
  if (n > OTA_CHANNEL_MAX) return 0;
  if (strcmp(channel, ".") == 0 || strcmp(channel, "..") == 0) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = channel[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return 0;
  }
  return 1;
}

static int ComposeURL(const char* channel, const char* last, char* out, size_t size) {
  if (out == NULL || size == 0) return -2;
  out[0] = 0;
  if (!ChannelUsable(channel)) {
    NLOG(NLOG_ERR, TAG, "OTA: refused software channel text");
    return -1;
  }
  int n = snprintf(out, size, "%s/devices/%s/hw%i/%s/%s/%s", s_Server, OTA_DEVICE_TYPE, OTA_HARDWARE, "software",
                   channel, last);
  if (n < 0 || (size_t)n >= size) {
    out[0] = 0;
    NLOG(NLOG_ERR, TAG, "OTA: server address too long");
    return -2;
  }
  return 0;
}

int OTA_ListingURL(const char* channel, char* out, size_t size) { return ComposeURL(channel, "?json=true", out, size); }

int OTA_BuildURL(const char* channel, int version, char* out, size_t size) {
  if (version < 0) return -1;
  char last[24];
  snprintf(last, sizeof last, "%i.bin", version);
  return ComposeURL(channel, last, out, size);
}

int OTA_ParseBuildName(const char* name, uint32_t* version) {
  if (name == NULL) return -1;
  size_t n = strnlen(name, OTA_NAME_MAX + 1);
  if (n > OTA_NAME_MAX || n < 5 || strcmp(name + n - 4, ".bin") != 0) return -1;
  uint64_t v = 0;
  size_t digits = n - 4;
  if (digits == 0 || digits > 10) return -1;
  for (size_t i = 0; i < digits; i++) {
    if (name[i] < '0' || name[i] > '9') return -1;
    v = v * 10 + (uint64_t)(name[i] - '0');
  }
  if (v > (uint64_t)INT32_MAX) return -1;
  if (version != NULL) *version = (uint32_t)v;
  return 0;
}

// Exactly 32 hex digits into 16 bytes: 0, else -1.
static int DecodeHash(const char* text, uint8_t md5[16]) {
  if (text == NULL || strnlen(text, 33) != 32) return -1;
  for (int i = 0; i < 32; i++)
    if (hex_digit(text[i]) < 0) return -1;
  for (int i = 0; i < 16; i++) md5[i] = (uint8_t)(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
  return 0;
}

// The configured wanted version: 0 read, -1 unusable (treated as no update wanted).
static int WantedVersion(json_t* config, uint32_t* wanted) {
  *wanted = kRunning;
  json_t* software = json_object_get(config, "software");
  json_t* version = json_object_get(software, "version");
  if (version == NULL) return 0;
  if (!json_is_integer(version) || json_integer_value(version) < 0 || json_integer_value(version) > INT32_MAX) {
    NLOG(NLOG_ERR, TAG, "OTA: unusable software/version in the configuration");
    return -1;
  }
  *wanted = (uint32_t)json_integer_value(version);
  return 0;
}

static const char* Channel(json_t* config) {
  const char* channel = json_string_value(json_object_get(json_object_get(config, "software"), "channel"));
  return channel != NULL ? channel : TUVOCORE_SOFTWARE_CHANNEL;
}

int OTA_Initialize(void) {
  if (g_OTA != NULL) return 1;
  g_OTA = (OTA*)WAllocator_Alloc(sizeof(OTA));
  if (g_OTA == NULL) return -1;
  memset(g_OTA, 0, sizeof(OTA));
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue* parsed = ComValue_QuickParse("STRING(OTA)");
  if (parsed != NULL) channel = *parsed;
  vOviSession* session = NULL;
  if (TuvoCore_SpawnSession(&channel, OTA_UTILIZER, &session) == 0 && session != NULL) {
    g_OTA->session = session;
    session->context = g_OTA;
    session->jsonReceived = OTA_JSONMessageReceived;
  } else {
    NLOG(NLOG_ERR, TAG, "OTA_Initialize: TuvoCore_SpawnSession failed");
  }
  g_OTA->task = StateMachineWorker_CreateTask(g_OTA, OTA_TaskFunc, "OTA", NULL);
  return 0;
}

void OTA_Dispose(void) {
  if (g_OTA == NULL) return;
  OTA_Stop();
  if (s_Listing != NULL) SimpleHTTPClient_Abort(s_Listing);
  s_Listing = NULL;
  s_ListingPending = 0;
  if (g_OTA->task != NULL) StateMachineWorker_DeleteTask(g_OTA->task);
  if (g_OTA->session != NULL) {
    g_OTA->session->jsonReceived = NULL;
    g_OTA->session->context = NULL;
    TuvoCore_UnSpawnSession(g_OTA->session);
  }
  WAllocator_Free(g_OTA);
  g_OTA = NULL;
}

int OTA_Stop(void) {
  if (g_OTA == NULL) return -1;
  if (g_OTA->busy) {
    if (g_OTA->Stop != NULL) {
      int rc = g_OTA->Stop();
      if (rc != 0) {
        NLOG(NLOG_ERR, TAG, "g_OTA->Stop failed: %i", rc);
        return -2;
      }
    }
    g_OTA->busy = 0;
    return 0;
  }
  if (g_OTA->Stop != NULL) g_OTA->Stop();
  return 1;
}

int OTA_Start(int version, const uint8_t md5[16]) {
  if (g_OTA == NULL) return -1;
  int rc = OTA_Stop();
  if (rc < 0) {
    NLOG(NLOG_ERR, TAG, "OTA_Stop failed: %i", rc);
    return -2;
  }
  g_OTA->target = version;
  if (g_OTA->Start == NULL) return -3;
  json_t* config = NULL;
  TuvoCore_ReadConfig(&config);
  char url[OTA_URL_SIZE];
  rc = OTA_BuildURL(Channel(config), version, url, sizeof url);
  json_decref(config);
  if (rc != 0) return -5;
  rc = g_OTA->Start(url, md5);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "g_OTA->Start failed: %i", rc);
    return -4;
  }
  g_OTA->busy = 1;
  return 0;
}

int OTA_Pause(void) {
  if (g_OTA == NULL || g_OTA->Pause == NULL) return -1;
  int rc = g_OTA->Pause();
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "g_OTA->Pause failed: %i", rc);
    return -2;
  }
  return 0;
}

int OTA_Resume(void) {
  if (g_OTA == NULL || g_OTA->Resume == NULL) return -1;
  int rc = g_OTA->Resume();
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "g_OTA->Resume failed: %i", rc);
    return -2;
  }
  return 0;
}

int OTA_Status(int* progress) {
  if (g_OTA == NULL || g_OTA->Status == NULL) return -1;
  return g_OTA->Status(progress);
}

// Points "software/version" at version ("software" made when missing) and
// stores the configuration when that changed it.
static void SetConfiguredVersion(int version) {
  json_t* current = NULL;
  TuvoCore_ReadConfig(&current);
  json_t* doc = current != NULL ? json_deep_copy(current) : json_object();
  json_decref(current);
  if (doc == NULL) return;
  json_t* software = json_object_get(doc, "software");
  int changed = 0;
  if (!json_is_object(software)) {
    json_object_set_new(doc, "software",
                        json_pack("{s:i s:s}", "version", version, "channel", TUVOCORE_SOFTWARE_CHANNEL));
    changed = 1;
  } else {
    json_t* v = json_object_get(software, "version");
    if (!json_is_integer(v) || json_integer_value(v) != version) {
      json_object_set_new(software, "version", json_integer(version));
      changed = 1;
    }
  }
  if (changed) TuvoCore_WriteConfig(doc);
  json_decref(doc);
}

void OTA_TaskFunc(StateMachineTask* task, uint64_t now) {
  (void)task;
  OTA* ota = g_OTA;
  if (ota == NULL) return;
  if (now >= ota->nextCheck) {
    ota->nextCheck = now + OTA_CHECK_INTERVAL_MS;
    if (!ota->busy && !s_ListingPending) {
      json_t* config = NULL;
      int rc = TuvoCore_ReadConfig(&config);
      if (rc != 0 || config == NULL) {
        NLOG(NLOG_ERR, TAG, "OTA_TaskFunc: Failed to read config: %i", rc);
        json_decref(config);
        return;
      }
      uint32_t wanted = kRunning;
      if (WantedVersion(config, &wanted) == 0 && wanted != kRunning) {
        SimpleHTTPClient_Config* request = (SimpleHTTPClient_Config*)WAllocator_Alloc(sizeof(SimpleHTTPClient_Config));
        if (request != NULL) {
          memset(request, 0, sizeof *request);
          if (OTA_ListingURL(Channel(config), request->url, OTA_URL_SIZE) == 0) {
            request->user = ota;
            request->callback = OTA_CheckLatestCallback;
            request->timeout = OTA_LISTING_TIMEOUT_MS;
            SimpleHTTPClient* client = NULL;
            if (SimpleHTTPClient_GETEx(request, &client) == 0) {
              s_Listing = client;
              s_ListingPending = 1;
            } else {
              NLOG(NLOG_ERR, TAG, "OTA_TaskFunc: listing request not started");
            }
          }
          SimpleHTTPClient_Config_FreeHeaders(request);
          WAllocator_Free(request);
        }
      }
      json_decref(config);
    }
  }
  if (ota->Work == NULL) return;
  ota->Work(now);
  if (!ota->busy || ota->Status == NULL) return;
  int state = ota->Status(NULL);
  if (state == OTA_State_Dropped) {
    ota->busy = 0;
    int index = ota->attempts < OTA_RETRY_STEPS ? ota->attempts : OTA_RETRY_STEPS - 1;
    if (index < 0) index = 0;
    uint32_t minutes = g_OTA_RetryMinutes[index];
    ota->attempts++;
    ota->nextCheck = now + (uint64_t)minutes * 60000u;
    NLOG(NLOG_WRN, TAG, "OTA to version %i dropped (attempt %i) \xe2\x80\x94 retrying in %u min", ota->target,
         ota->attempts, minutes);
  } else if (state == OTA_State_Failed || state == OTA_State_FailedInstall) {
    NLOG(NLOG_ERR, TAG, "OTA to version %i failed \xe2\x80\x94 reverting config target to running version %i",
         ota->target, (int)kRunning);
    ota->busy = 0;
    json_t* config = NULL;
    TuvoCore_ReadConfig(&config);
    json_t* software = json_object_get(config, "software");
    json_t* v = json_object_get(software, "version");
    int revert = json_is_object(software) && !(json_is_integer(v) && json_integer_value(v) == (json_int_t)kRunning);
    json_decref(config);
    if (revert) SetConfiguredVersion((int)kRunning);
  }
}

void OTA_CheckLatestCallback(void* user, int result, SimpleHTTPClient* client) {
  if (result == SimpleHTTPClient_Event_Progress) return;
  s_Listing = NULL;
  s_ListingPending = 0;
  OTA* ota = (OTA*)user;
  if (ota == NULL || ota != g_OTA) return;
  if (result == SimpleHTTPClient_Event_Error) {
    NLOG(NLOG_ERR, TAG, "OTA_CheckLatestCallback error: %s", SimpleHTTPClient_GetErrorString(client));
    return;
  }
  if (result != SimpleHTTPClient_Event_Done || client == NULL) return;
  // A start made over the session in the meantime is not overridden.
  if (ota->busy) return;
  json_t* listing = NULL;
  if (client->response.unread > 0)
    listing = json_loadb((const char*)client->response.readPtr, client->response.unread - 1, 0, NULL);
  if (listing == NULL) {
    NLOG(NLOG_ERR, TAG, "OTA_CheckLatestCallback: Failed to parse JSON");
    return;
  }
  json_t* config = NULL;
  TuvoCore_ReadConfig(&config);
  uint32_t wanted = kRunning;
  int usable = WantedVersion(config, &wanted) == 0;
  json_decref(config);
  if (!usable) {
    json_decref(listing);
    return;
  }
  uint8_t wantedMd5[16] = {0};
  uint8_t bestMd5[16] = {0};
  int found = 0;
  uint32_t best = 0;
  int haveBest = 0;
  json_t* list = json_object_get(listing, "list");
  for (size_t i = 0; json_is_array(list) && i < json_array_size(list); i++) {
    json_t* entry = json_array_get(list, i);
    if (entry == NULL) break;
    uint32_t n = 0;
    const char* name = json_string_value(json_object_get(entry, "name"));
    if (name == NULL) continue;
    if (OTA_ParseBuildName(name, &n) != 0) {
      NLOG(NLOG_WRN, TAG, "OTA_CheckLatestCallback: ignored listing entry with an unusable name");
      continue;
    }
    json_t* hash = json_object_get(entry, "hash");
    if (hash == NULL) continue;
    uint8_t md5[16];
    int valid = DecodeHash(json_string_value(hash), md5) == 0;
    if (n == wanted || (!haveBest || n > best)) {
      if (!valid) {
        NLOG(NLOG_ERR, TAG, "OTA_CheckLatestCallback: Invalid hash for version %u", n);
        continue;
      }
    }
    if (n == wanted) {
      memcpy(wantedMd5, md5, 16);
      found = 1;
    }
    if (valid && (!haveBest || n > best)) {
      best = n;
      haveBest = 1;
      memcpy(bestMd5, md5, 16);
    }
  }
  json_decref(listing);
  int rc = 0;
  if (wanted != 0) {
    if (!found) {
      NLOG(NLOG_WRN, TAG, "OTA_CheckLatestCallback: Target software version %u not found on server.", wanted);
      return;
    }
    if (wanted == kRunning) {
      ota->attempts = 0;
      return;
    }
    rc = OTA_Start((int)wanted, wantedMd5);
  } else if (haveBest && best > kRunning) {
    rc = OTA_Start((int)best, bestMd5);
  } else {
    ota->attempts = 0;
    return;
  }
  if (rc != 0)
    NLOG(NLOG_ERR, TAG, "OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i", wanted, rc);
}

static int Reply(json_t** out, int code, const char* text) {
  *out = json_string(text);
  return code;
}

int OTA_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)context;
  (void)now;
  if (message == NULL || out == NULL) return -1;
  // Updates replace the program: nothing over a clear-text session.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
  if (message->method.type != ComValue_Type_STRING) return -1;
  const char* method = message->method.payload.text;
  int gate = OwnerTrust_GateChannelMethod(message, method, s_Perms, "OTA");
  if (gate != 0) return gate;
  // These replace the program that runs as root: a verified owner only.
  if (strcmp(method, "start") == 0 || strcmp(method, "stop") == 0 || strcmp(method, "pause") == 0 ||
      strcmp(method, "resume") == 0) {
    int owner = OwnerTrust_GateOwnerMethod(message, TAG, "OTA", method);
    if (owner != 0) return owner;
  }
  if (g_OTA == NULL) return Reply(out, -1, "Unknown error");

  if (strcmp(method, "start") == 0) {
    json_t* v = json_object_get(body, "version");
    json_int_t version = -1;
    if (v != NULL) version = json_is_integer(v) ? json_integer_value(v) : -1;
    if (version < 0 || version > INT32_MAX) return Reply(out, -1, "Invalid version");
    if (version == (json_int_t)kRunning) return Reply(out, -1, "Version is already installed");
    uint8_t md5[16];
    if (DecodeHash(json_string_value(json_object_get(body, "hash")), md5) != 0) return Reply(out, -1, "Invalid hash");
    g_OTA->attempts = 0;
    int rc = OTA_Start((int)version, md5);
    if (rc != 0) return Reply(out, rc, "OTA_Start failed");
    SetConfiguredVersion((int)version);
    return Reply(out, 0, "Unknown error");
  }
  if (strcmp(method, "stop") == 0) {
    int rc = OTA_Stop();
    if (rc < 0) return Reply(out, rc, "OTA_Stop failed");
    g_OTA->attempts = 0;
    SetConfiguredVersion((int)kRunning);
    return Reply(out, 0, "Unknown error");
  }
  if (strcmp(method, "pause") == 0) {
    int rc = OTA_Pause();
    return rc != 0 ? Reply(out, rc, "OTA_Pause failed") : Reply(out, 0, "Unknown error");
  }
  if (strcmp(method, "resume") == 0) {
    int rc = OTA_Resume();
    return rc != 0 ? Reply(out, rc, "OTA_Resume failed") : Reply(out, 0, "Unknown error");
  }
  if (strcmp(method, "status") == 0) {
    int progress = 0;
    int state = OTA_Status(&progress);
    *out = json_pack("{s:i s:i s:i}", "state", state, "progress", progress, "version", g_OTA->target);
    return 0;
  }
  return Reply(out, -1, "Unknown method");
}
