#pragma once
// The core object g_TuvoCore: the controller's identity (device id and network
// id), its configuration "config.json" in the storage root (read with recovery
// from ".tmp" and ".bak", a damaged primary with no usable copy kept as
// ".corrupt"; written by atomic replacement), the start-up and shut-down order
// below the application services, one main-loop pass, the restart deadline and
// the one-time application of the time zone. Log tag: "TuvoCore".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComID.h"
#include "Communication/ComValue.h"
#include "EventHooks/EventHooks.h"

struct vOviSession;
struct Button;

#define TUVOCORE_DEVICE_TYPE "a3d1e733-06cb-4741-8570-15393e262402"
#define TUVOCORE_CONFIG_FILE "config.json"
#define TUVOCORE_CONFIG_TMP "config.json.tmp"
#define TUVOCORE_CONFIG_BAK "config.json.bak"
#define TUVOCORE_CONFIG_CORRUPT "config.json.corrupt"
#define TUVOCORE_DEFAULT_NAME "VQX01"
#define TUVOCORE_DEFAULT_AREA 4
#define TUVOCORE_SOFTWARE_VERSION 132400
#define TUVOCORE_SOFTWARE_CHANNEL "stable"
#define TUVOCORE_DEFAULT_TZ "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"
#define TUVOCORE_FIRST_UPDATE_MS 30000
#define TUVOCORE_ROUTER_PORT 8080

// Restart reasons in use.
enum {
  TUVOCORE_REBOOT_SOFTWARE_UPDATE = 3,  // after 4000 ms
  TUVOCORE_REBOOT_RESTORE = 4,          // after 5000 ms
  TUVOCORE_REBOOT_NETWORK_CHANGE = 6,   // after 3000 ms
};

typedef struct TuvoCore {
  ComID deviceId;                  // type prefix, configured index and the MAC
  ComValue networkId;              // UUID; from "network"
  json_t* config;                  // parsed "config.json" (one reference); NULL until read
  struct vOviSession* coreSession;  // "STRING(Core)" on the cloud network; NULL without a cloud client
  void* homeNetwork;
  struct vOviSession* homeSession;
  uint8_t exitRequested;    // set once the restart deadline has passed; never cleared
  uint8_t firstUpdateDone;  // the first timed central-data update has run
  uint8_t rebuildRequested;  // a central-data rebuild is due on the next pass
  uint8_t timeZoneApplied;  // the configured time zone is in TZ
  int32_t rebootReason;
  uint64_t firstUpdateAt;   // monotonic ms: start-up + 30000
  uint64_t restartAt;       // monotonic ms; 0 = no restart pending
  uint32_t publicIp;        // reported in the central data; never set
  struct Button* button;    // the registered service button, or NULL
  EventHooks hooks;         // the core's own event hooks, owner g_TuvoCore
  uint8_t shutdownRequested;  // nothing reads it
} TuvoCore;

extern TuvoCore g_TuvoCore;

// mac: six bytes, or NULL for the last six bytes of the device-type uuid. Always 0.
int TuvoCore_Init(const uint8_t* mac);
// One main-loop pass; the monotonic time of the pass in ms.
uint64_t TuvoCore_Work(void);
void TuvoCore_Dispose(void);
// Tests: the monotonic clock of the restart deadline and the first update
// (give the task worker the same one); NULL restores SystemMonotonicMS.
void TuvoCore_SetClock(uint64_t (*monotonic)(void));

// A new reference to the configuration (read with recovery first when it is
// not loaded yet) through out. Always 0.
int TuvoCore_ReadConfig(json_t** out);
// doc (a new reference is taken) becomes the configuration; NULL keeps the
// current one (or makes a default one). Then the file is replaced.
// 0, -1 no configuration, -2 not stored.
int TuvoCore_WriteConfig(json_t* doc);
// Deep-merges patch into a copy of the configuration and writes it; -1 for NULL.
int TuvoCore_UpdateConfig(json_t* patch);
// 3 WRN, 4 ERR or 5 FTL; -1 any other level, -3 out of memory, else the write result.
int TuvoCore_SetLogLevel(int level);
// 16 raw bytes; -1 NULL or all zero, -3 out of memory, else the write result.
int TuvoCore_SetNetworkId(const uint8_t uuid[16]);
// Loads one candidate file: 0 parsed (*out), 1 absent, -2 present but not
// openable, -1 present but not parseable.
int TuvoCore_LoadConfigFile(const char* path, json_t** out);

// After delayMs (monotonic) the exit flag is set; arming again moves the deadline.
void TuvoCore_Reboot(uint64_t delayMs, int32_t reason);
void TuvoCore_OnAccessChanged(void);
// The service button pumped on every pass; its clicks go to the ownership module.
int TuvoCore_RegisterButton(struct Button* button);
int TuvoCore_UnregisterButton(struct Button* button);
void TuvoCore_Shutdown(void);
void TuvoCore_CheckOTA(void);
// Empties the storage root. 0; -1 when the storage root is "/" or no folder
// (nothing is removed then); else the removal's failure.
int TuveCore_FactoryReset(void);

// Child sessions of the Core session. Without a Core session (no cloud client
// yet) spawning answers -2 and unspawning does nothing.
// 0; -1 not created; -2 no Core session or it has no device; -3 channel of type NONE.
int TuvoCore_SpawnSession(const ComValue* channel, const char* utilizerUuid, struct vOviSession** out);
void TuvoCore_UnSpawnSession(struct vOviSession* session);

void g_TC_PlaceHolder_Function_VOID(void);
char g_TC_PlaceHolder_Function_CHAR(void);
int g_TC_PlaceHolder_Function_INT(void);

// The allocation pair handed to the JSON library.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* p);
