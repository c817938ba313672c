#include "Hardware/HardwareStorage.h"

#include <cerrno>
#include <cstring>

#include "NLog/NLog.h"

#define TAG "Hardware"

int HardwareStorage_Start(HardwareStorage* storage, const char* path) {
  if (storage == NULL || path == NULL) return -1;
  if (storage->open) return 0;
  memset(storage, 0, sizeof *storage);
  if (FileEEPROM_Initialize(&storage->eeprom, path) < 0) return -1;
  HardwareMemory_Initialize(&storage->memory, &storage->eeprom, HARDWAREMEMORY_IMAGE_SIZE, _FileEEPROM_Read,
                            _FileEEPROM_Write);
  storage->open = 1;
  if (HWFS_Initialize(&storage->fs, &storage->memory) != 0) {
    NLOG(NLOG_ERR, TAG, "Board file system in %s not sound: %s", path, HWFS_ErrorText(errno));
    return -2;
  }
  return 0;
}

void HardwareStorage_Stop(HardwareStorage* storage) {
  if (storage == NULL || !storage->open) return;
  HWFS_Dispose(&storage->fs);
  HardwareMemory_Dispose(&storage->memory);
  FileEEPROM_Flush(&storage->eeprom);
  FileEEPROM_Dispose(&storage->eeprom);
  storage->open = 0;
}
