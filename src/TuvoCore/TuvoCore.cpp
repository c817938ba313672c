#include "TuvoCore.h"

#include "Button/Button.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Args/Args.h"
#include "JSON/JSON.h"
#include "Auth/Auth_Client.h"
#include "Bridge/Bridge.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "HTTP/SimpleHTTPClient.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_File.h"
#include "NTPClient/NTPClient.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoBuildConfig.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "TuvoCoreSession.h"
#include "Watchdog/Watchdog.h"
#include "ota/OTA.h"
#include "pike/Client/pikeClient.h"
#include "vOvi/Client/CloudClient.h"
#include "portability/portability.h"

#define TAG "TuvoCore"

TuvoCore g_TuvoCore;

// Set when the stored configuration could not be read this run: the run goes
// on with defaults in memory and never overwrites the stored files.
static uint8_t s_ConfigReadOnly = 0;

// The monotonic clock of the restart deadline and the first update; the same
// clock the task worker uses (tests install one for both).
static uint64_t (*s_Monotonic)(void) = NULL;

// A byte count given on the command line; 0 when absent or not a plain
// decimal number, values beyond 32 bits cut to the largest.
static uint32_t ByteCountOption(const char* name) {
  const char* text = Args_Read(name);
  if (text == NULL || text[0] < '0' || text[0] > '9') return 0;
  char* end = NULL;
  unsigned long long v = strtoull(text, &end, 10);
  if (end == NULL || *end != 0) return 0;
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
}

static uint64_t CoreNow(void) { return s_Monotonic != NULL ? s_Monotonic() : SystemMonotonicMS(NULL); }

void TuvoCore_SetClock(uint64_t (*monotonic)(void)) { s_Monotonic = monotonic; }

void* Jansson_config_malloc(size_t size) { return WAllocator_Alloc(size); }
void Jansson_config_free(void* p) { WAllocator_Free(p); }

// ---------------------------------------------------------------------------
// configuration

static json_t* DefaultSoftware(void) {
  return json_pack("{s:i,s:s}", "version", TUVOCORE_SOFTWARE_VERSION, "channel", TUVOCORE_SOFTWARE_CHANNEL);
}

// A new configuration: the current device id, and the network id when it is a
// uuid already, else a fresh random one.
static json_t* DefaultConfig(void) {
  if (g_TuvoCore.networkId.type != ComValue_Type_UUID) {
    uuid fresh;
    uuid_Generate(&fresh);
    ComValue_SetUUID(&g_TuvoCore.networkId, fresh.data);
  }
  char id[COMID_STRING_SIZE];
  snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  char network[64];
  snprintf(network, sizeof network, "%s", ComValue_ToString(&g_TuvoCore.networkId));
  return json_pack("{s:i,s:s,s:s,s:s,s:n,s:i}", "version", 1, "id", id, "network", network, "name",
                   TUVOCORE_DEFAULT_NAME, "location", "area", TUVOCORE_DEFAULT_AREA);
}

int TuvoCore_LoadConfigFile(const char* path, json_t** out) {
  if (out != NULL) *out = NULL;
  if (path == NULL || out == NULL) return -1;
  FILE* f = NULL;
  if (File_Open(&f, path, "r") != 0) {
    int err = errno;
    if (err == ENOENT) return 1;
    NLOG(NLOG_ERR, TAG, "Could not open \"%s\": %s — NOT treating it as absent", path, strerror(err));
    return -2;
  }
  json_error_t error;
  json_t* doc = json_loadf(f, 0, &error);
  File_Close(f);
  if (doc != NULL && !json_is_object(doc)) {
    json_decref(doc);
    doc = NULL;
    snprintf(error.text, sizeof error.text, "not a JSON object");
    error.line = 1;
  }
  if (doc == NULL) {
    NLOG(NLOG_ERR, TAG, "\"%s\" exists but does not parse: %s (line %i)", path, error.text, error.line);
    return -1;
  }
  *out = doc;
  return 0;
}

static void ReplaceConfig(json_t* doc) {
  json_t* old = g_TuvoCore.config;
  g_TuvoCore.config = doc;
  json_decref(old);
}

// Scratch "config.json.tmp" (the name the recovery looks for), flushed and
// synced; the previous file kept as "config.json.bak"; the folder synced after
// the renames so that they survive a power loss too.
static int StoreConfig(void) {
  if (s_ConfigReadOnly) {
    NLOG(NLOG_ERR, TAG, "Config unreadable this boot — the stored config is left untouched");
    return -2;
  }
  FILE* f = NULL;
  // Only a regular file is ever the scratch copy: a link there would be
  // written through and then renamed into the configuration's place.
  struct stat st;
  if (lstat(Folder_GetFullPath(TUVOCORE_CONFIG_TMP), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    File_Remove(TUVOCORE_CONFIG_TMP);
  if (File_Open(&f, TUVOCORE_CONFIG_TMP, "w") != 0) {
    NLOG(NLOG_ERR, TAG, "Could not open \"%s\" for writing: %s — settings will not persist. Is the volume mounted?",
         TUVOCORE_CONFIG_TMP, strerror(errno));
    return -2;
  }
  int failed = 0;
  int r = json_dumpf(g_TuvoCore.config, f, JSON_INDENT(1));
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Could not serialize the config to \"%s\" (%i)", TUVOCORE_CONFIG_TMP, r);
    failed = 1;
  } else if (fflush(f) != 0) {
    NLOG(NLOG_ERR, TAG, "fflush(\"%s\") failed: %s", TUVOCORE_CONFIG_TMP, strerror(errno));
    failed = 1;
  } else if (fsync(fileno(f)) != 0) {
    NLOG(NLOG_ERR, TAG, "fsync(\"%s\") failed: %s", TUVOCORE_CONFIG_TMP, strerror(errno));
    failed = 1;
  }
  if (fclose(f) != 0 && !failed) {
    NLOG(NLOG_ERR, TAG, "fflush(\"%s\") failed: %s", TUVOCORE_CONFIG_TMP, strerror(errno));
    failed = 1;
  }
  if (failed) {
    NLOG(NLOG_ERR, TAG, "Settings will not persist; the stored config is untouched");
    File_Remove(TUVOCORE_CONFIG_TMP);
    return -2;
  }
  // The rename replaces an older backup in one step.
  if (File_Exist(TUVOCORE_CONFIG_FILE) && File_Rename(TUVOCORE_CONFIG_FILE, TUVOCORE_CONFIG_BAK) != 0) {
    NLOG(NLOG_ERR, TAG, "Could not demote \"%s\" — settings will not persist", TUVOCORE_CONFIG_FILE);
    File_Remove(TUVOCORE_CONFIG_TMP);
    return -2;
  }
  if (File_Rename(TUVOCORE_CONFIG_TMP, TUVOCORE_CONFIG_FILE) != 0) {
    NLOG(NLOG_ERR, TAG, "Could not promote \"%s\" — recovery picks it up on the next boot", TUVOCORE_CONFIG_TMP);
    File_SyncParentDirectory(TUVOCORE_CONFIG_FILE);
    return -2;
  }
  File_SyncParentDirectory(TUVOCORE_CONFIG_FILE);
  return 0;
}

int TuvoCore_WriteConfig(json_t* doc) {
  if (doc != NULL) {
    ReplaceConfig(json_incref(doc));
  } else if (g_TuvoCore.config == NULL) {
    g_TuvoCore.config = DefaultConfig();
  }
  if (g_TuvoCore.config == NULL) return -1;
  return StoreConfig();
}

static int LevelFromConfig(const json_t* config, int* level) {
  const char* name = json_string_value(json_object_get(json_object_get(config, "log"), "level"));
  int parsed;
  if (name == NULL || NLog_LevelFromString(name, &parsed) != 0 || parsed < NLOG_TRC || parsed > NLOG_FTL) return -1;
  *level = parsed;
  return 0;
}

// Reading with recovery, the identity and network checks, the older keys and
// the log level; rewrites the file when something changed.
static void LoadConfig(void) {
  json_t* doc = NULL;
  int primary = TuvoCore_LoadConfigFile(TUVOCORE_CONFIG_FILE, &doc);
  int tmp = 1, bak = 1;
  if (primary != 0) {
    tmp = TuvoCore_LoadConfigFile(TUVOCORE_CONFIG_TMP, &doc);
    if (tmp != 0) bak = TuvoCore_LoadConfigFile(TUVOCORE_CONFIG_BAK, &doc);
  }
  int changed = 0;
  int writeAllowed = 1;
  if (doc != NULL) {
    if (primary == 0) {
      if (File_Exist(TUVOCORE_CONFIG_TMP)) File_Remove(TUVOCORE_CONFIG_TMP);
    } else {
      NLOG(NLOG_ERR, TAG, "Recovered the config from a fallback copy (primary was %s) — rewriting the primary",
           primary == 1 ? "missing" : "damaged");
      // A damaged primary is kept aside rather than demoted over the good
      // backup by the rewrite.
      if (primary == -1) {
        File_Remove(TUVOCORE_CONFIG_CORRUPT);
        if (File_Rename(TUVOCORE_CONFIG_FILE, TUVOCORE_CONFIG_CORRUPT) == 0)
          File_SyncParentDirectory(TUVOCORE_CONFIG_CORRUPT);
      }
      changed = 1;
    }
    ReplaceConfig(doc);
  } else {
    if (primary == -2 || bak == -2) {
      NLOG(NLOG_ERR, TAG, "Config unreadable this boot — running on RAM defaults, stored config left untouched");
      writeAllowed = 0;
      s_ConfigReadOnly = 1;
    } else if (primary == -1) {
      File_Remove(TUVOCORE_CONFIG_CORRUPT);
      if (File_Rename(TUVOCORE_CONFIG_FILE, TUVOCORE_CONFIG_CORRUPT) == 0) {
        File_SyncParentDirectory(TUVOCORE_CONFIG_CORRUPT);
        NLOG(NLOG_ERR, TAG, "Config damaged with no usable backup — preserved as \"%s\", regenerating (NEW network id)",
             TUVOCORE_CONFIG_CORRUPT);
      } else {
        NLOG(NLOG_ERR, TAG,
             "Config damaged with no usable backup, quarantine rename failed — regenerating (NEW network id)");
      }
    }
    ReplaceConfig(DefaultConfig());
    if (writeAllowed) TuvoCore_WriteConfig(NULL);
  }
  json_t* config = g_TuvoCore.config;
  if (config == NULL) return;  // out of memory: nothing to check

  // Identity: the configured index goes into the device id.
  json_t* index = json_object_get(config, "index");
  // An index beyond 16 bits is none, not its low bits (65537 would name device 1).
  g_TuvoCore.deviceId.index = json_is_integer(index) ? (uint16_t)JSON_getIntRange(config, "index", 0, UINT16_MAX, 0, NULL) : 0;
  char id[COMID_STRING_SIZE];
  snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  const char* storedId = json_string_value(json_object_get(config, "id"));
  if (storedId == NULL || strcmp(storedId, id) != 0) {
    NLOG(NLOG_WRN, TAG, "Warning! Device ID in config.json does not match the current device ID!");
    json_object_set_new(config, "id", json_string(id));
    changed = 1;
  }

  const char* network = json_string_value(json_object_get(config, "network"));
  ComValue parsed;
  int r = network != NULL ? ComValue_Parse(network, &parsed) : -1;
  if (r > 0 && parsed.type == ComValue_Type_UUID) {
    g_TuvoCore.networkId = parsed;
  } else {
    NLOG(NLOG_WRN, TAG, "Warning! Not a valid network id! (%i)", r);
  }

  if (json_object_get(config, "mail") != NULL) {
    json_object_del(config, "mail");
    changed = 1;
  }
  if (json_object_get(config, "firmware") != NULL) {
    json_object_set_new(config, "software", DefaultSoftware());
    json_object_del(config, "firmware");
    changed = 1;
  } else if (json_object_get(config, "software") == NULL) {
    json_object_set_new(config, "software", DefaultSoftware());
    changed = 1;
  }

  int level;
  if (LevelFromConfig(config, &level) != 0) {
    json_object_set_new(config, "log", json_pack("{s:s}", "level", "WRN"));
    level = NLOG_WRN;
    changed = 1;
  }
  // Never below the lowest level of this build.
  NLog_SetGlobalLevel(level > NLog_GetCompileLevel() ? level : NLog_GetCompileLevel());

  if (changed && writeAllowed) TuvoCore_WriteConfig(NULL);
}

int TuvoCore_ReadConfig(json_t** out) {
  if (g_TuvoCore.config == NULL) LoadConfig();
  if (out != NULL) *out = g_TuvoCore.config != NULL ? json_incref(g_TuvoCore.config) : NULL;
  return 0;
}

static json_t* CopyOfConfig(void) {
  return g_TuvoCore.config != NULL ? json_deep_copy(g_TuvoCore.config) : DefaultConfig();
}

int TuvoCore_UpdateConfig(json_t* patch) {
  if (patch == NULL || !json_is_object(patch)) return -1;
  json_t* copy = CopyOfConfig();
  if (copy == NULL) return -1;
  json_object_update_recursive(copy, patch);
  int r = TuvoCore_WriteConfig(copy);
  json_decref(copy);
  return r;
}

int TuvoCore_SetLogLevel(int level) {
  if (level < NLOG_WRN || level > NLOG_FTL) return -1;
  json_t* copy = CopyOfConfig();
  if (copy == NULL) return -3;
  if (json_object_set_new(copy, "log", json_pack("{s:s}", "level", NLog_LevelString(level))) != 0) {
    json_decref(copy);
    return -3;
  }
  json_t* previous = g_TuvoCore.config != NULL ? json_incref(g_TuvoCore.config) : NULL;
  int r = TuvoCore_WriteConfig(copy);
  json_decref(copy);
  if (r == 0) {
    NLog_SetGlobalLevel(level);
    json_decref(previous);
    return 0;
  }
  NLOG(NLOG_ERR, TAG, "Log level not persisted (%i) — keeping the current level", r);
  ReplaceConfig(previous);
  return r;
}

int TuvoCore_SetNetworkId(const uint8_t id[16]) {
  if (id == NULL || !uuid_ValidateData(id, 16)) return -1;
  ComValue previousId = g_TuvoCore.networkId;
  ComValue_SetUUID(&g_TuvoCore.networkId, id);
  json_t* copy = CopyOfConfig();
  if (copy == NULL) {
    g_TuvoCore.networkId = previousId;
    return -3;
  }
  char text[64];
  snprintf(text, sizeof text, "%s", ComValue_ToString(&g_TuvoCore.networkId));
  if (json_object_set_new(copy, "network", json_string(text)) != 0) {
    json_decref(copy);
    g_TuvoCore.networkId = previousId;
    return -3;
  }
  json_t* previous = g_TuvoCore.config != NULL ? json_incref(g_TuvoCore.config) : NULL;
  int r = TuvoCore_WriteConfig(copy);
  json_decref(copy);
  if (r == 0) {
    json_decref(previous);
    return 0;
  }
  NLOG(NLOG_ERR, TAG, "Network change not persisted (%i) — keeping the current network", r);
  ReplaceConfig(previous);
  g_TuvoCore.networkId = previousId;
  return r;
}

// ---------------------------------------------------------------------------
// start-up, pass, shut-down

int TuvoCore_Init(const uint8_t* mac) {
  // 1. A clean core object; the JSON library allocates through the program's allocator.
  memset(&g_TuvoCore, 0, sizeof g_TuvoCore);
  s_ConfigReadOnly = 0;
  json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

  // 2. Central-data timing.
  g_TuvoCore.firstUpdateAt = CoreNow() + TUVOCORE_FIRST_UPDATE_MS;
  g_TuvoCore.firstUpdateDone = 0;
  g_TuvoCore.rebuildRequested = 0;

  // 3./4. Identity: the device-type prefix and the MAC (or, without one, the
  // last six bytes of the device-type uuid); the index comes with the configuration.
  uuid type;
  uuid_Parse(&type, TUVOCORE_DEVICE_TYPE);
  uint8_t address[6];
  memcpy(address, mac != NULL ? mac : type.data + 10, 6);
  ComID_Clear(&g_TuvoCore.deviceId);
  memcpy(g_TuvoCore.deviceId.typePrefix, type.data, 4);
  memcpy(g_TuvoCore.deviceId.address, address, 6);
  ComValue_Clear(&g_TuvoCore.networkId);

  // 5. Hooks and flags.
  EventHooks_Initialize(&g_TuvoCore.hooks, &g_TuvoCore);
  g_TuvoCore.exitRequested = 0;
  g_TuvoCore.timeZoneApplied = 0;
  g_TuvoCore.restartAt = 0;

  // 6. Scratch folder.
  Folder_CreateNoLink("tmp");

  // 7. The task worker and the timers.
  StateMachineWorker_Initialize();
  Scheduler_Initialize();

  // 8. DNS and NTP clients.
  struct in_addr resolver;
  if (inet_pton(AF_INET, TUVO_DEFAULT_DNS_SERVER, &resolver) == 1) {
    Tuvo_DNSClient_Initialize(ntohl(resolver.s_addr), 53);
  } else {
    NLOG(NLOG_ERR, TAG, "The built-in DNS resolver \"%s\" is not an IPv4 address", TUVO_DEFAULT_DNS_SERVER);
  }
  NTPClient_InitializeGlobal();

  // Outbound transfers: the largest HTTP bodies in bytes ("http-max-download"
  // for files and streams, "http-max-body" for bodies kept in memory) and the
  // file server's HTTPS host ("pike-host"); absent options keep the built-in values.
  SimpleHTTPClient_SetBodyLimits(ByteCountOption("http-max-download"), ByteCountOption("http-max-body"));
  pikeClient_SetServerHost(Args_Read("pike-host"));

  // 9. Throttle: 50 cycles per second within 5, steps of 10 us, re-evaluated every second.
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

  // 10. Key folder.
  Folder_CreateRecursive(Platform_Path(PLATFORM_PATH_CERTS));

  // 11. Configuration with recovery.
  LoadConfig();

  // 12. Auth-server client and the device key pair.
  Auth_Client_InitializeGlobal();
  TuvoCore_InitializeKey();

  // 13. Ownership.
  OwnerTrust_Initialize();
  OwnerTrust_CloudSync_BootVerify();
  OwnerTrust_Attest_Initialize();
  OwnerTrust_Factory_Initialize();

  // 14.-17. Message bridge, the cloud client (host "rp-router" or the built-in
  //     default, port "rp-router-port" or 8080), the "STRING(Core)" session
  //     with the home network, and the central data. Without a cloud client
  //     the start-up goes on with step 18.
  BridgeHandler_Initialize();
  {
    const char* host = Args_Read("rp-router");
    if (host == NULL || host[0] == 0) host = TUVO_DEFAULT_ROUTER_HOST;
    const char* portText = Args_Read("rp-router-port");
    uint16_t port = TUVOCORE_ROUTER_PORT;
    if (portText != NULL && portText[0] != 0) {
      // Beyond 16 bits (or "-1", which strtoul takes as its largest) is no port, not its low bits.
      unsigned long long p = portText[0] != '-' ? strtoull(portText, NULL, 10) : 0;
      if (p <= UINT16_MAX)
        port = (uint16_t)p;
      else
        NLOG(NLOG_ERR, TAG, "rp-router-port %s is beyond 65535: port %u is used", portText, (unsigned)port);
    }
    ComValue device;
    ComValue_Clear(&device);
    ComID_ToComValue(&g_TuvoCore.deviceId, &device);
    if (CloudClient_InitializeGlobal(host, port, &device) >= 0) {
      TuvoCore_OpenSessions();
      TuvoCore_UpdateCloudClientData();
    }
  }

  // 18. Share channel, service registry, the software update.
  OwnerTrust_Share_Initialize();
  Services_InitializeGlobal();
  OTA_Initialize();
  return 0;
}

uint64_t TuvoCore_Work(void) {
  uint64_t now = StateMachineWorker_Work(NULL);

  Watchdog_Where("OwnerTrust");
  OwnerTrust_Work(now);
  Watchdog_Where("OwnerTrust CloudSync");
  OwnerTrust_CloudSync_Work(now);

  Watchdog_Where("TuvoCore");
  if (g_TuvoCore.button != NULL) Button_Work(g_TuvoCore.button, now);
  OwnerTrust_UM_Work(now);

  Watchdog_Where("NLog file");
  NLog_Sink_File_Work(now);

  Watchdog_Where("TuvoCore");
  if (g_CloudClient != NULL && g_AuthClient != NULL)
    CloudClient_CheckLink(g_CloudClient, Auth_Client_IsOnline(NULL), now);

  if (g_TuvoCore.rebuildRequested) {
    g_TuvoCore.rebuildRequested = 0;
    Watchdog_Where("Central data rebuild");
    TuvoCore_UpdateCloudClientData();
  }
  if (!g_TuvoCore.firstUpdateDone && now >= g_TuvoCore.firstUpdateAt) {
    Watchdog_Where("OTA check");
    g_TuvoCore.firstUpdateDone = 1;
    TuvoCore_UpdateCloudClientData();
  }

  if (g_TuvoCore.restartAt != 0 && now >= g_TuvoCore.restartAt) g_TuvoCore.exitRequested = 1;

  if (!g_TuvoCore.timeZoneApplied && (!g_SystemTimeMS_IsSet || SystemTimeMS(NULL) > SystemMonotonicMS(NULL))) {
    const char* tz = json_string_value(json_object_get(json_object_get(g_TuvoCore.config, "timezone"), "TZ"));
    setenv("TZ", tz != NULL ? tz : TUVOCORE_DEFAULT_TZ, 1);
    tzset();
    g_TuvoCore.timeZoneApplied = 1;
  }
  return now;
}

void TuvoCore_Dispose(void) {
  // Its session was spawned from the Core session, which goes with the cloud client.
  OwnerTrust_Share_Dispose();
  OTA_Dispose();
  Services_DisposeGlobal();
  // File transfers in flight hold HTTP requests: ended before their session's network goes.
  pikeClient_Dispose();
  Auth_Client_DisposeGlobal();
  TuvoCore_CloseHomeNetwork();
  g_TuvoCore.coreSession = NULL;  // it goes with the cloud client
  CloudClient_DisposeGlobal();
  NTPClient_DisposeGlobal();
  Tuvo_DNSClient_Dispose();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  EventHooks_Dispose(&g_TuvoCore.hooks);
  json_decref(g_TuvoCore.config);
  g_TuvoCore.config = NULL;
}

void TuvoCore_Reboot(uint64_t delayMs, int32_t reason) {
  g_TuvoCore.restartAt = CoreNow() + delayMs;
  g_TuvoCore.rebootReason = reason;
}

void TuvoCore_OnAccessChanged(void) { g_TuvoCore.rebuildRequested = 1; }
int TuvoCore_RegisterButton(Button* button) {
  if (button == NULL) return -1;
  if (g_TuvoCore.button != NULL) return -2;
  g_TuvoCore.button = button;
  int r = Button_Attach(button, OwnerTrust_UM_ButtonTrampoline, NULL);
  if (r != 0) {
    g_TuvoCore.button = NULL;
    return r;
  }
  return 0;
}

int TuvoCore_UnregisterButton(Button* button) {
  if (button == NULL) return -1;
  if (g_TuvoCore.button != button) return -2;
  Button_Detach(button, OwnerTrust_UM_ButtonTrampoline, NULL);
  g_TuvoCore.button = NULL;
  return 0;
}

void TuvoCore_Shutdown(void) { g_TuvoCore.shutdownRequested = 1; }
void TuvoCore_CheckOTA(void) { g_TuvoCore.firstUpdateDone = 1; }

// Empties the storage root, which is the working folder. Refused when that
// resolves to "/" (the whole machine) or to no folder at all (a removed
// working folder), so that a wrong start folder cannot wipe the system.
int TuveCore_FactoryReset(void) {
  char root[PATH_MAX];
  struct stat st;
  if (realpath(".", root) == NULL || stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    NLOG(NLOG_ERR, TAG, "Factory reset refused: the storage root is not a folder");
    return -1;
  }
  if (strcmp(root, "/") == 0) {
    NLOG(NLOG_ERR, TAG, "Factory reset refused: the storage root is \"/\"");
    return -1;
  }
  int r = Folder_RemoveAll(root);
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return r;
}

void g_TC_PlaceHolder_Function_VOID(void) {}
char g_TC_PlaceHolder_Function_CHAR(void) { return 0; }
int g_TC_PlaceHolder_Function_INT(void) { return 0; }
