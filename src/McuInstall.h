#pragma once
// First-boot install of the I/O board firmware: when the marker file exists,
// programs the board's MCU from an image shipped in the root file system,
// confirms it runs, then removes the marker. Also answers the bootloader
// client's (and the factory reset's) lookup of local images.
// Log tag: "McuInstall".
#include <cstdint>

struct Hardware;

enum {
  MCUINSTALL_STATE_WATCHING = 0,   // watching for the marker
  MCUINSTALL_STATE_WAIT_MODEL = 1, // waiting for the MCU's model
  MCUINSTALL_STATE_ERASING = 2,    // erase ordered
  MCUINSTALL_STATE_PROGRAMMING = 3,
  MCUINSTALL_STATE_DONE = 4,
};

// Resets the install (state 0, marker checked on the next Work, not given up)
// and binds to the board (NULL: bound to g_Hardware once it exists).
void McuInstall_Initialize(struct Hardware* hardware);
// One step; call on every Work turn of the controller service with the monotonic time.
void McuInstall_Work(uint64_t now);

// The image for (model, hardware revision, beta flag) in the firmware folder:
// 0 found (path "<folder>/<name>" and its version), -1 no model, -2 the folder
// cannot be opened, -3 no matching image, -4 the path does not fit. A NULL path
// only reports the version.
int McuInstall_FindRomFile(const char* model, uint8_t revision, uint8_t beta, char* path, int size,
                           uint32_t* version);
// The same, in the bootloader client's lookup form.
int McuInstall_RomLookup(void* context, const char* model, uint8_t revision, uint8_t beta, char* path, int size,
                         uint32_t* version);

// Replaces the firmware folder and/or the marker path (system paths, at most
// 255 characters; NULL keeps the current one).
void McuInstall_SetPaths(const char* firmwareFolder, const char* markerPath);
int McuInstall_GetState(void);
