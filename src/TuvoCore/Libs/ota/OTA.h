#pragma once
// Software update. Once a minute, while no update runs and the configured
// "software/version" differs from the running version, the listing of published
// builds for this device type and channel is read from the download server; the
// wanted build (for 0: the newest one above the running version) with a valid
// MD5 is started through the hook table. Owners drive it over "STRING(OTA)"
// ("status" at level 1; "start", "stop", "pause", "resume" at level 3 and only
// for a verified owner's signed request, else -403; decrypted requests only).
//
// The hooks are filled by the controller; OTA_Download_Attach fills them with
// the module's own download: the build is fetched into a fresh 0600 file in a
// root-only folder, its MD5 checked on that open descriptor, copied from the
// same descriptor to "<program>.new", which replaces the program file
// atomically, and the process is restarted after 4000 ms.
//
// Controller wiring: OTA_Initialize() after the core's sessions exist (last
// step of the core's start), then OTA_Download_Attach(); OTA_Dispose() at the
// end. The work runs as the worker task "OTA". Log tag: "ota".
#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct vOviSession;
struct StateMachineTask;

#define OTA_UTILIZER "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a"
#define OTA_DEVICE_TYPE "a3d1e733-06cb-4741-8570-15393e262402"
#define OTA_HARDWARE 1
#define OTA_CHECK_INTERVAL_MS 60000
#define OTA_LISTING_TIMEOUT_MS 15000
#define OTA_URL_SIZE 256
#define OTA_SERVER_SIZE 128
// Longest channel text put into a server path.
#define OTA_CHANNEL_MAX 32
// Longest listing "name" looked at ("4294967295.bin" is 14).
#define OTA_NAME_MAX 24

// States a Status hook reports.
enum {
  OTA_State_Idle = 0,
  OTA_State_Downloading = 1,
  OTA_State_Installed = 2,  // copied; the restart is armed
  OTA_State_Failed = 8,
  OTA_State_FailedInstall = 10,
  OTA_State_Dropped = 11,  // try again later
};

typedef struct OTA {
  int (*Start)(const char* url, const uint8_t md5[16]);
  int (*Pause)(void);
  int (*Resume)(void);
  int (*Stop)(void);
  int (*Status)(int* progress);
  void (*Work)(uint64_t now);
  int target;
  struct vOviSession* session;
  struct StateMachineTask* task;
  uint64_t nextCheck;
  uint8_t busy;
  int attempts;
} OTA;

extern OTA* g_OTA;

// Retry delays in minutes after a dropped attempt, the last one repeating.
#define OTA_RETRY_STEPS 6
extern const uint32_t g_OTA_RetryMinutes[OTA_RETRY_STEPS];

// 1 already there, -1 out of memory, else 0.
int OTA_Initialize(void);
void OTA_Dispose(void);
// 0 started; -1 no module; -2 stop failed; -3 no Start hook; -4 Start failed;
// -5 no usable build address (bad channel or too long).
int OTA_Start(int version, const uint8_t md5[16]);
// -1 no module; -2 the Stop hook failed; 0 stopped; 1 nothing was running.
int OTA_Stop(void);
int OTA_Pause(void);
int OTA_Resume(void);
// The Status hook's state, -1 without module or hook.
int OTA_Status(int* progress);

// Base address of the download server ("https://host[:port]"); NULL or
// an empty text restores the built-in one. 0, -1 too long or not http(s), logged,
// the address in use kept.
int OTA_SetServer(const char* base);
const char* OTA_GetServer(void);

// Server paths for the channel: 0, -1 refused channel, -2 too long.
int OTA_ListingURL(const char* channel, char* out, size_t size);
int OTA_BuildURL(const char* channel, int version, char* out, size_t size);
// A listing "name": 0 with the number for "<digits>.bin" (at most INT32_MAX), else -1.
int OTA_ParseBuildName(const char* name, uint32_t* version);

// Internal, visible for tests.
void OTA_TaskFunc(struct StateMachineTask* task, uint64_t now);
struct SimpleHTTPClient;
void OTA_CheckLatestCallback(void* user, int result, struct SimpleHTTPClient* client);
int OTA_JSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);

// The module's own download and install (OTA_Download.cpp).
// The program file replaced by an update: the given path, else the argument
// "app_path", else "TuvoController" in the working folder. NULL = back to that.
void OTA_Download_SetTarget(const char* path);
const char* OTA_Download_GetTarget(void);
// Fills g_OTA's Start, Stop, Status and Work hooks. -1 without module.
int OTA_Download_Attach(void);
// Start hook: 0 the download started, -1 otherwise.
int OTA_Download_Start(const char* url, const uint8_t md5[16]);
int OTA_Download_Stop(void);
int OTA_Download_Status(int* progress);
void OTA_Download_Work(uint64_t now);
// Drops any running download and returns to idle (tests, dispose).
void OTA_Download_Reset(void);

// Pieces read, hashed and written by the download and the install.
#define OTA_INSTALL_PIECE 65536
// Largest build taken in: the download file lives in /tmp, which is RAM on the
// device, and a program build is a few MiB.
#define OTA_DOWNLOAD_MAX (16u * 1024u * 1024u)
// Installs what the open descriptor holds (read from offset 0, never through a
// path) over the program file target: the digest is checked first; the same
// descriptor is copied to "<target>.new" (made fresh: a leftover or a planted
// link there is removed, never followed), which gets mode 0755 and is synced,
// renamed over target, and the folder synced. 0 installed; -1 bad argument or
// no memory; -2 the digest differs; -3 reading the descriptor failed; -4 the
// scratch copy cannot be made; -5 writing or syncing it failed; -6 the rename
// failed. On failure the program file is untouched and the scratch copy removed.
int OTA_Install(int fd, const uint8_t md5[16], const char* target);
// Tests: called after each piece written to the scratch copy (bytes so far, total).
typedef void (*OTA_CopyHook)(uint64_t copied, uint64_t total);
void OTA_Download_SetCopyHook(OTA_CopyHook hook);
