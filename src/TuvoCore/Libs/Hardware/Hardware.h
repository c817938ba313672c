#pragma once
// The I/O board object as the controller core reads it: whether the MCU is
// online, which mode it runs in, what it reported about itself, the settings
// erase state and its bootloader client. This is its least form: the fields
// are filled by the board link once it exists.
#include <cstdint>

#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"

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

typedef struct HardwareMcuInfo {
  uint8_t inBootloader;
  uint8_t hardwareRevision;
  char model[64];
  uint8_t beta;  // 1 = beta channel
} HardwareMcuInfo;

typedef struct Hardware {
  uint8_t mcuOnline;
  int mcuMode;              // HARDWARE_MCU_MODE_*
  uint32_t appVersion;      // application version the MCU reports
  int eraseState;           // HARDWARE_ERASE_*
  int eraseError;           // index into Hardware_EraseErrorText
  HardwareMcuInfo info;
  QuorvaneBootloaderClient* bootloader;  // NULL when absent
} Hardware;

// The board, NULL until the board service creates it.
extern Hardware* g_Hardware;

const char* Hardware_EraseStateText(int state);
const char* Hardware_EraseErrorText(int index);

// Asks the MCU to reset its settings memory without the re-sync afterwards.
// 0 started or already in progress, -1 firmware update in progress, -2 MCU offline.
int Hardware_ResetNoSync(Hardware* hardware);
