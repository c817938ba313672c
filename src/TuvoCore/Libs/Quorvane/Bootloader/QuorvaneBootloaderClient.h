#pragma once
// Client of the I/O board MCU's bootloader: erases and programs the MCU
// application. This is its least form: it records the orders it accepts and
// moves to the first state of each; the states after that are reported by the
// board link once it exists.
#include <cstdint>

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

// Finds a local image for (model, hardware revision, beta flag): 0 found, with
// the path in path (size bytes) and its version.
typedef int (*QuorvaneBootloaderClient_RomLookup)(void* context, const char* model, uint8_t revision, uint8_t beta,
                                                  char* path, int size, uint32_t* version);

typedef struct QuorvaneBootloaderClient {
  uint8_t enabled;
  uint8_t hold;                   // 1 keeps the client from starting updates on its own
  int state;                      // QBC_STATE_*
  uint64_t lastBootloaderHeartbeat;  // monotonic ms of the last bootloader heartbeat, 0 never
  int errorCode;                  // of the last update
  QuorvaneBootloaderClient_RomLookup romLookup;
  void* romLookupContext;
  // The last programming order accepted.
  char updatePath[512];
  uint32_t updateVersion;
  int eraseOrders;   // accepted erase orders
  int updateOrders;  // accepted programming orders
} QuorvaneBootloaderClient;

void QuorvaneBootloaderClient_Initialize(QuorvaneBootloaderClient* client);
void QuorvaneBootloaderClient_HoldUpdates(QuorvaneBootloaderClient* client, int flag);
// 0 accepted, -1 NULL client, -2 disabled, -3 busy (not Idle nor ERRORWAIT).
int QuorvaneBootloaderClient_EraseApp(QuorvaneBootloaderClient* client);
// 0 accepted, -1 NULL client, -2 disabled, -3 busy, -4 empty path.
int QuorvaneBootloaderClient_StartUpdateFromFile(QuorvaneBootloaderClient* client, const char* path,
                                                 uint32_t version);
void QuorvaneBootloaderClient_SetRomLookup(QuorvaneBootloaderClient* client, QuorvaneBootloaderClient_RomLookup lookup,
                                           void* context);
// The state's name ("Idle", "GetLatest", ...); "?" out of range.
const char* QuorvaneBootloaderClient_StateText(int state);
