#include "Hardware/Hardware.h"

#include <cstddef>

Hardware* g_Hardware = NULL;

static const char* const s_EraseStates[] = {"Idle", "Sent", "Rebooting", "Syncing", "Done", "Failed"};
static const char* const s_EraseErrors[] = {"",
                                            "MCU offline",
                                            "Firmware update in progress",
                                            "Could not queue the erase request",
                                            "MCU did not restart: erase request lost, or MCU firmware too old",
                                            "MCU went down but did not come back",
                                            "MCU restarted but the re-sync did not finish"};

const char* Hardware_EraseStateText(int state) {
  if (state < 0 || state >= (int)(sizeof s_EraseStates / sizeof s_EraseStates[0])) return "?";
  return s_EraseStates[state];
}

const char* Hardware_EraseErrorText(int index) {
  if (index < 0 || index >= (int)(sizeof s_EraseErrors / sizeof s_EraseErrors[0])) return "";
  return s_EraseErrors[index];
}

int Hardware_ResetNoSync(Hardware* hardware) {
  if (hardware == NULL) return -2;
  QuorvaneBootloaderClient* client = hardware->bootloader;
  if (client != NULL && client->state >= QBC_STATE_PARSE && client->state <= QBC_STATE_RESTARTING) {
    hardware->eraseError = 2;
    return -1;
  }
  if (!hardware->mcuOnline) {
    hardware->eraseError = 1;
    return -2;
  }
  if (hardware->eraseState >= HARDWARE_ERASE_SENT && hardware->eraseState <= HARDWARE_ERASE_SYNCING) return 0;
  hardware->eraseState = HARDWARE_ERASE_SENT;
  hardware->eraseError = 0;
  return 0;
}
