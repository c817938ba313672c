#pragma once
// Updates the firmware of the I/O board's MCU through its bootloader (function
// "QRV-BTL", channel "BTL" on the board link). It learns the MCU's model,
// revision, beta flag, version, target and release channel from the MCU's
// heartbeats; finds the newest firmware of that model and channel in the
// update server's listing, downloads it as a ".kfw" file into "HW", checks it
// (MD5 and identity), erases the MCU application, sends the program chunk by
// chunk, has it verified and reboots the MCU. With the MCU in its bootloader
// and the server unreachable it programs a file that the ROM lookup finds.
//
// Firmware comes only from an https base address (verified against the CA
// bundle); names the board reports go into paths and URLs only when they are
// 1..32 (release 1..16) characters of [A-Za-z0-9._-] and not "." or "..".
// A downloaded file that fails its check twice for the same target ends in
// ERROR, so ERRORWAIT paces further attempts.
//
// Firmware file (".kfw", big-endian, texts NUL-terminated): MD5 of the L bytes
// from offset 20, u32 L, u32 (not read), release channel, model name, a third
// text, u8 hardware revision, u32 version, release kind ("production" or
// "beta"), u32 chunk count, chunks (u8 n, n bytes), and a 10-byte verification
// record (u32, u32, u16) at the end.
// Log tag: "QuorvaneBootloaderClient".
#include <cstdint>

#include "Buffer/Buffer.h"
#include "Communication/ComValue.h"

struct ComMessage;
struct HWInfo;
struct vOviSession;
struct SimpleHTTPClient;

enum {
  QBC_STATE_IDLE = 0,
  QBC_STATE_GET_LATEST = 1,
  QBC_STATE_GETTING_LATEST = 2,
  QBC_STATE_STARTING = 3,
  QBC_STATE_DOWNLOAD_FIRMWARE = 4,
  QBC_STATE_DOWNLOADING_FIRMWARE = 5,
  QBC_STATE_PARSE = 6,
  QBC_STATE_ERASE = 7,
  QBC_STATE_ERASING = 8,
  QBC_STATE_INIT_PROGRAM = 9,
  QBC_STATE_PROGRAM = 10,
  QBC_STATE_PROGRAMING = 11,
  QBC_STATE_VERIFY = 12,
  QBC_STATE_VERYFING = 13,
  QBC_STATE_RESTART = 14,
  QBC_STATE_RESTARTING = 15,
  QBC_STATE_ERROR = 16,
  QBC_STATE_ERRORWAIT = 17,
  QBC_STATE_SPRCHALT = 18,
};

// Error codes.
enum {
  QBC_ERROR_TIMEOUT = 5,
  QBC_ERROR_NO_LIST = 6,
  QBC_ERROR_NO_CHUNK_CONFIRMED = 14,
  QBC_ERROR_NO_CHUNK_LENGTH = 15,
  QBC_ERROR_CHUNK_TOO_LONG = 16,
  QBC_ERROR_NO_TARGET = 17,
  QBC_ERROR_PATH_TOO_LONG = 18,
  QBC_ERROR_LOCAL_UNREADABLE = 19,
  QBC_ERROR_LOCAL_UNFIT = 20,
  // Not from the MCU side: a downloaded file failed its check a second time.
  QBC_ERROR_DOWNLOAD_UNFIT = 21,
};

#define QBC_FOLDER "HW"
#define QBC_FUNCTION "QRV-BTL"
#define QBC_CHANNEL "BTL"
#define QBC_STATE_TIMEOUT_MS 15000
// A look of its own (from a heartbeat) that ended refused (an error, a listing
// without a version, names that make no request) is tried again at the next
// heartbeat once, then after 15 s, doubling up to this: the MCU's heartbeat
// comes every second and would ask the server each time.
#define QBC_RETRY_MAX_MS 600000
#define QBC_RESEND_MS 500
#define QBC_HTTP_TIMEOUT_MS 5000
#define QBC_PATH_MAX 1024
#define QBC_URL_MAX 1024
#define QBC_NAME_MAX 32
#define QBC_RELEASE_MAX 16
// Programming passes without a verification before the client halts.
#define QBC_MAX_ATTEMPTS 3
// Largest firmware file read (the MCU's flash is far smaller).
#define QBC_FILE_MAX (2u * 1024u * 1024u)
// The path of the update server below the download server.
#define QBC_SERVER_PATH "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/firmware"

// Finds a local image for (model, hardware revision, beta flag): 0 found, with
// the path in path (size bytes) and its version.
typedef int (*QuorvaneBootloaderClient_RomLookup)(void* context, const char* model, uint8_t revision, uint8_t beta,
                                                  char* path, int size, uint32_t* version);

typedef struct QuorvaneBootloaderClient {
  uint8_t disabled;   // 1 stops all activity
  uint8_t hold;       // 1 keeps the client from starting updates on its own
  uint8_t eraseOnly;  // the running erase was asked alone
  char filePath[QBC_PATH_MAX];  // a local file to program; empty: the downloaded one
  QuorvaneBootloaderClient_RomLookup romLookup;
  void* romLookupContext;
  int state;
  int lastState;
  struct vOviSession* session;
  ComValue destination;
  ComValue function;
  ComValue channel;
  char folder[256];
  char baseUrl[512];
  Buffer firmware;  // the file being programmed
  uint32_t readAt;  // read position in firmware: the next chunk's length byte
  uint32_t chunkStart;
  uint32_t chunkCount;
  uint32_t chunksSent;
  float progress;
  uint32_t attempts;
  struct HWInfo* mcuInfo;
  uint64_t stateDeadline;
  uint64_t* wake;  // the owner's quiet-until time: every state change clears it (NULL none)
  uint64_t resendTime;
  uint64_t lastHeartbeat;
  uint32_t target;
  int error;
  // Requests in flight (dropped at dispose) and the download's file.
  struct SimpleHTTPClient* listing;
  uint8_t downloading;  // a download runs (its answer finds the client through the live list)
  char downloadPath[QBC_PATH_MAX];
  // Failed checks of a downloaded file for checkTarget.
  uint32_t checkTarget;
  uint32_t checkFailures;
  // The refusals of the looks of its own: the last attempt ended refused
  // (refused), how many in a row (refusals), no heartbeat starts one before
  // retryAt (monotonic ms), and the refusal last logged (one line a run).
  uint8_t refused;
  uint32_t refusals;
  uint64_t retryAt;
  int loggedRefusal;
  // A digest of what the MCU showed when the run's last refusal was counted:
  // other names, release, target or firmware make a new question, which ends the run.
  uint32_t refusedFor;
  // Orders accepted (statistics).
  uint32_t eraseOrders;
  uint32_t updateOrders;
} QuorvaneBootloaderClient;

// 0; -1 no memory; -2 the folder cannot be made.
int QuorvaneBootloaderClient_Initialize(const char* folder, const char* baseUrl, struct vOviSession* session,
                                        const ComValue* destination, struct HWInfo* mcuInfo,
                                        QuorvaneBootloaderClient** out);
void QuorvaneBootloaderClient_Dispose(QuorvaneBootloaderClient* client);
void QuorvaneBootloaderClient_Work(QuorvaneBootloaderClient* client, uint64_t now);
// 1 when a bootloader message was filled into the offered message.
int QuorvaneBootloaderClient_NextMessage(QuorvaneBootloaderClient* client, struct ComMessage* message, uint64_t now);
// A message of the function "QRV-BTL".
int QuorvaneBootloaderClient_MessageReceived(QuorvaneBootloaderClient* client, struct ComMessage* message,
                                             uint64_t now);
// 0; -1 no client, -2 disabled, -3 held.
int QuorvaneBootloaderClient_StartUpdate(QuorvaneBootloaderClient* client, uint32_t version);
// 0 accepted, -1 NULL client, -2 disabled, -3 busy (not Idle nor ERRORWAIT).
int QuorvaneBootloaderClient_EraseApp(QuorvaneBootloaderClient* client);
void QuorvaneBootloaderClient_HoldUpdates(QuorvaneBootloaderClient* client, int flag);
// 0 accepted, -1 NULL client, -2 disabled, -3 busy, -4 empty path.
int QuorvaneBootloaderClient_StartUpdateFromFile(QuorvaneBootloaderClient* client, const char* path,
                                                 uint32_t version);
void QuorvaneBootloaderClient_SetRomLookup(QuorvaneBootloaderClient* client, QuorvaneBootloaderClient_RomLookup lookup,
                                           void* context);
// The state's name ("Idle", "GetLatest", ...); "?" out of range.
const char* QuorvaneBootloaderClient_StateText(int state);

// Checks the file in firmware against the MCU: 0 fit; -123 digest, -1 fields
// missing or chunks that disagree with the header's count, -2 release channel (downloaded files), -3 model, -4 revision, -5/-6
// release kind. local 1: a local file (its version becomes the target).
int QuorvaneBootloaderClient_CheckFile(QuorvaneBootloaderClient* client, int local);
// 1 when the text may go into a server path and a file name (1..max of [A-Za-z0-9._-], not "." or "..").
int QuorvaneBootloaderClient_NameUsable(const char* text, int max);
// The listing and download addresses and the download path for the MCU (0; -1 unusable names, or for the
// path a link in place of the folder; -2 too long).
int QuorvaneBootloaderClient_ListingURL(const QuorvaneBootloaderClient* client, char* out, int size);
int QuorvaneBootloaderClient_DownloadURL(const QuorvaneBootloaderClient* client, uint32_t version, char* out,
                                         int size);
int QuorvaneBootloaderClient_DownloadPath(const QuorvaneBootloaderClient* client, uint32_t version, char* out,
                                          int size);
// The listing and download answers (visible for tests).
void QuorvaneBootloaderClient_GetLatest_Callback(void* user, int event, struct SimpleHTTPClient* http);
void QuorvaneBootloaderClient_DownloadFirmware_Callback(void* user, int event, struct SimpleHTTPClient* http);
// 1 when a ROM file was found and Parse follows.
int QuorvaneBootloaderClient_TryRomFallback(QuorvaneBootloaderClient* client);
