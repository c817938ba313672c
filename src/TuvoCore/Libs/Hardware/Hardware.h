#pragma once
// The I/O board (g_Hardware): a private vOvi stack (network, transport, device,
// one session) on the framed serial link to the board's MCU. It exchanges
// heartbeats and decides whether the board is online, keeps the board settings
// ("device": I/O count, firmware target and release) in step through "Device",
// holds one Peripheral per I/O, streams their values to the board (each at
// least every 10 s, at once after a change) and routes the board's reports,
// "Peripheral" and bootloader messages. On the controller side (mode 1) it also
// shows itself as the device of model "IO" and runs the board's EEPROM reset.
// Any other mode runs the board side of the same protocol (tests pit the two
// against each other).
//
// Board settings record ("device" in the board file system, "Device" bodies;
// 32 bytes, big-endian): u8 version 4, u64 saveTime, u16 peripheralCount,
// i32 fwTarget, fwRelease zero-padded to 17 bytes.
//
// The board's network layer never takes "UTC" time messages: the board link is
// no trusted time source.
// Log tag: "Hardware".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComMessage.h"
#include "Hardware/HWFS/HWFS.h"
#include "Hardware/Peripheral.h"
#include "LinkedList/LinkedList.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"
#include "vOvi/vOviLink.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviTransport.h"

struct vOviDevice;
struct vOviSession;
struct VirtualDevice;
struct VirtualDeviceModel;

#define HARDWARE_MODE_CONTROLLER 1
#define HARDWARE_DEVICE_FILE "device"
#define HARDWARE_DEVICE_RECORD_SIZE 32
#define HARDWARE_DEVICE_VERSION 4
#define HARDWARE_RELEASE_MAX 16
#define HARDWARE_MODEL_NAME_MAX 32
#define HARDWARE_PIO_FOLDER "/PIO"
// The I/Os whose files the board file system can hold: its table less the
// root, "device" and "/PIO". A board that names more gets this many.
#define HARDWARE_PERIPHERAL_MAX (HWFS_TABLE_SIZE - 3)
#define HARDWARE_HEARTBEAT_MS 1000
#define HARDWARE_ONLINE_MS 3000
#define HARDWARE_SYNC_FIRST_MS 1000
#define HARDWARE_SYNC_RETRY_MS 1000
#define HARDWARE_SYNC_WAIT_MS 6000
#define HARDWARE_SYNC_TIMEOUT_MS 5000
// A refused "Device" answer (a record that does not read, a negative or
// unknown code) is asked for again after a wait doubling from the usual
// 6000 ms up to a minute; a change of the settings on the controller asks at
// the usual time.
#define HARDWARE_SYNC_BACKOFF_MAX_MS 60000
#define HARDWARE_VALUE_PERIOD_MS 10000
// Before 2000-01-01: a board whose clock was never set.
#define HARDWARE_UNSET_TIME_MS 946684799999ULL
#define HARDWARE_DEVICE_TYPE "a3d1e733-06cb-4741-8570-15393e262402"
#define HARDWARE_MODEL_ID "IO"
#define HARDWARE_MODEL_DESCRIPTION "I/O Controller"
// EEPROM reset timing.
#define HARDWARE_ERASE_SEND_DELAY_MS 300
#define HARDWARE_ERASE_TIMEOUT_MS 2000
#define HARDWARE_ERASE_RETRIES 2
#define HARDWARE_ERASE_RESTART_MS 15000
#define HARDWARE_ERASE_BACK_MS 600000
#define HARDWARE_ERASE_RESYNC_MS 120000
// A save that failed is tried again this often until the image holds it.
#define HARDWARE_SAVE_RETRY_MS 1000

enum {
  HARDWARE_MCU_MODE_UNKNOWN = 0,
  HARDWARE_MCU_MODE_BOOTLOADER = 1,
  HARDWARE_MCU_MODE_APPLICATION = 2,
};

enum {
  HARDWARE_ERASE_IDLE = 0,
  HARDWARE_ERASE_SENT = 1,
  HARDWARE_ERASE_REBOOTING = 2,
  HARDWARE_ERASE_SYNCING = 3,
  HARDWARE_ERASE_DONE = 4,
  HARDWARE_ERASE_FAILED = 5,
};

// What the MCU reports about itself (filled by the bootloader client from the
// MCU's heartbeats), with the copies of the board settings.
typedef struct HWInfo {
  uint8_t mode;     // HARDWARE_MCU_MODE_*
  uint8_t modelID;  // also the hardware revision firmware files carry
  char modelName[HARDWARE_MODEL_NAME_MAX + 1];
  uint8_t hwVersion;
  uint8_t hwBeta;
  uint32_t fwVersion;
  int32_t fwTarget;
  uint32_t fwLatest;
  char fwRelease[HARDWARE_RELEASE_MAX + 1];
} HWInfo;

typedef struct Hardware {
  int mode;
  HWFS* fs;
  uint64_t saveTime;
  uint16_t peripheralCount;
  int32_t fwTarget;
  char fwRelease[HARDWARE_RELEASE_MAX + 1];
  uint32_t syncTimerArmed;
  uint8_t synced;
  uint8_t eraseState;
  uint8_t eraseError;
  uint64_t eraseDeadline;
  uint8_t erasePending;
  uint64_t eraseSendAt;
  uint8_t eraseResync;
  uint8_t linkMuted;
  uint32_t linkFramesSeen;
  uint64_t nextSync;
  uint64_t nextHeartbeat;
  uint64_t lastHeartbeat;
  uint8_t peerOnline;
  // Until this monotonic time a pass has nothing to do past the transport's
  // work unless something arrives or changes (0 = look now). Everything that
  // changes what the pass reads clears it (Hardware_Wake).
  uint64_t quietUntil;
  vOviLink* link;
  vOviNetwork network;
  vOviTransport transport;
  struct vOviDevice* stackDevice;  // the private stack's endpoint
  struct vOviSession* session;
  Peripheral* syncingPeripheral;
  LinkedList peripherals;
  LinkedListNode* cursor;
  HWInfo mcuInfo;
  QuorvaneBootloaderClient* bootloader;
  struct VirtualDevice* device;  // the device "IO" (controller side)
  struct VirtualDeviceModel* model;  // "IO", registered by the controller side
  uint16_t countCapped;  // the stated I/O count last cut to HARDWARE_PERIPHERAL_MAX (0 none), logged once
  // Saves that failed and are still owed to the image: the settings record
  // (unsaved) and the records of I/Os marked unsaved (ioUnsaved); retried at
  // saveRetryAt (monotonic ms, 0 not armed).
  uint8_t unsaved;
  uint8_t ioUnsaved;
  uint64_t saveRetryAt;
  // The board's last "Device" answer was refused: the next wait (0 none), the
  // code of the episode's logged refusal and the saveTime that was refused.
  uint32_t syncBackoff;
  int syncRefusal;
  uint64_t syncRefusedSaveTime;
  // The last "Device" request sent: when, and the saveTime it carried.
  uint64_t syncSentAt;
  uint64_t syncSentSaveTime;
} Hardware;

extern Hardware* g_Hardware;
extern const char* const Hardware_EraseState_Str[6];
extern const char* const Hardware_EraseError_Str[7];
// The texts, bounded: a state over 5 reads "Idle" and an error over 6 "".
const char* Hardware_EraseStateText(int state);
const char* Hardware_EraseErrorText(int index);

// 0 created; 1 it exists already (nothing changed); -1 creation failed.
int Hardware_InitializeGlobal(int mode, vOviLink* link, HWFS* fs);
void Hardware_DisposeGlobal(void);
// 0; -1 the settings could not be saved on a fresh image; -2 the stack failed.
int Hardware_Initialize(Hardware* board, int mode, vOviLink* link, HWFS* fs);
int Hardware_InitializePtr(int mode, vOviLink* link, HWFS* fs, Hardware** out);
void Hardware_Dispose(Hardware* board);
void Hardware_DisposePtr(Hardware** board);

// One pass, every main-loop pass after the link's work.
void Hardware_Work(Hardware* board, uint64_t now);
// Ends a quiet stretch: the next pass looks at everything again. Called
// wherever the settings, the sync, the erase or the board's news change.
static inline void Hardware_Wake(Hardware* board) { board->quietUntil = 0; }
// The transport's pull of the next I/O value: 1 filled, 0 nothing due.
int Hardware_NextMessage(void* board, ComMessage* message, uint64_t now);
// Everything the board sends.
int Hardware_MessageReceived(void* board, ComMessage* message, uint64_t now);

Peripheral* Hardware_GetPeripheral(Hardware* board, uint16_t index);
// 1 that index is registered already; else the list's result (0, -1).
int Hardware_RegisterPeripheral(Hardware* board, Peripheral* p);
// 0 removed, 1 not found.
int Hardware_UnregisterPeripheral(Hardware* board, Peripheral* p);
Peripheral* Hardware_SearchPeripheral(Hardware* board, uint8_t type, uint8_t id, uint8_t direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* board, const char* name);

// 0; -1 cannot open, -2 not 32 bytes, -3 record refused.
int Hardware_Load(Hardware* board);
// stamp 1 sets saveTime to the wall clock first. 0; -2 cannot open, -3 write failed.
// A failure leaves the settings owed to the image: the work pass saves again.
int Hardware_Save(Hardware* board, const char* reason, int stamp);
// 1 while a failed save of the settings or of an I/O's record is still owed.
int Hardware_SavesPending(const Hardware* board);
// The 32-byte record.
void Hardware_BuildRecord(const Hardware* board, uint8_t out[HARDWARE_DEVICE_RECORD_SIZE]);
// 0 parsed; -1 too short, -2 version.
typedef struct HardwareRecord {
  uint64_t saveTime;
  uint16_t peripheralCount;
  int32_t fwTarget;
  char fwRelease[HARDWARE_RELEASE_MAX + 1];
} HardwareRecord;
int Hardware_ParseRecord(Buffer* body, HardwareRecord* out);
// Brings the I/O list to peripheralCount (at most HARDWARE_PERIPHERAL_MAX on the
// controller side): 0, -1 an I/O failed, -2 it did not join.
int Hardware_ConfigurePeripherals(Hardware* board);
void Hardware_AdoptPeerSettings(Hardware* board, const HardwareRecord* record);
int Hardware_Sync_Device_Callback(void* board, int event, ComMessage* message, void* argument, uint64_t now);
// 1 while the bootloader client erases, programs, verifies or restarts the MCU.
int Hardware_BootloaderBusy(const Hardware* board);

// --- the device "IO" and the EEPROM reset (HardwareDevice.cpp) ----------------
// Registers the model and creates the device; 0, or negative (logged).
int Hardware_RegisterModel(Hardware* board);
void Hardware_UnregisterModel(Hardware* board);
int Hardware_CreateHandle(struct VirtualDeviceModel* model, void* board, json_t* data, struct VirtualDevice* device);
json_t* Hardware_GetHandle(void* board);
int Hardware_DestroyHandle(void* board, const char* deviceId);
void Hardware_RefreshVirtualData(Hardware* board);
// 0 accepted or already running; -1 firmware update busy; -2 board offline.
int Hardware_ResetEx(Hardware* board, int resync);
int Hardware_Reset(void* board, const char* deviceId);
int Hardware_ResetNoSync(Hardware* board);
json_t* Hardware_ResetStatus(void* board);
json_t* Hardware_FirmwareStatus(void* board);
int Hardware_FirmwareStart(void* board, const char* deviceId, json_t* params);
int Hardware_SensorInstall(void* board, const char* name, json_t* json);
int Hardware_SensorDelete(void* board, const char* name);
void Hardware_EraseConfig(Hardware* board);
void Hardware_EraseFail(Hardware* board, int error);
int Hardware_EraseEEPROM_Callback(void* board, int event, ComMessage* message, void* argument, uint64_t now);
// One step of the reset state machine (the board's work pass).
void Hardware_EraseWork(Hardware* board, uint64_t now);
