#pragma once
// The board's settings image as the running controller holds it: the file
// "hardware.dat" in the storage root, the block layer over it and the board
// file system over that. The Hardware service brings it up with the board and
// takes it down with it.
#include "FileEEPROM/FileEEPROM.h"
#include "Hardware/HWFS/HWFS.h"
#include "Hardware/HardwareMemory.h"

#define HARDWARESTORAGE_FILE "hardware.dat"

typedef struct HardwareStorage {
  FileEEPROM eeprom;
  HardwareMemory memory;
  HWFS fs;
  uint8_t open;  // 1 between a successful Start and Stop
} HardwareStorage;

// Opens (creating) the image file, the block layer of 32768 bytes and the file
// system, which formats an image without a sound start block. 0; -1 the file
// cannot be opened (logged), -2 the file system could not be made sound (it
// stays usable as far as it goes). Starting twice keeps the first.
int HardwareStorage_Start(HardwareStorage* storage, const char* path);
// Flushes and closes the image; nothing when it is not open.
void HardwareStorage_Stop(HardwareStorage* storage);
