#include "Hardware/HardwareMemory.h"

#include <cerrno>
#include <cstring>

#include "FileEEPROM/FileEEPROM.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"

#define CRC_OFFSET (HARDWAREMEMORY_BLOCK_SIZE - 2)

int _FileEEPROM_Read(void* context, uint32_t offset, uint8_t* buffer, uint32_t length) {
  int n = FileEEPROM_Read((FileEEPROM*)context, offset, buffer, length);
  return n >= 0 && (uint32_t)n == length ? 0 : -1;
}

int _FileEEPROM_Write(void* context, uint32_t offset, const uint8_t* buffer, uint32_t length) {
  int n = FileEEPROM_Write((FileEEPROM*)context, offset, buffer, length);
  return n >= 0 && (uint32_t)n == length ? 0 : -1;
}

int HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size, HardwareMemory_ReadOperation read,
                              HardwareMemory_WriteOperation write) {
  if (memory == NULL) return -1;
  memset(memory, 0, sizeof *memory);
  memory->context = context;
  memory->size = size;
  memory->read = read;
  memory->write = write;
  memory->blockCount = size / HARDWAREMEMORY_BLOCK_SIZE;
  return 0;
}

int HardwareMemory_InitializePtr(HardwareMemory** out, void* context, uint32_t size,
                                 HardwareMemory_ReadOperation read, HardwareMemory_WriteOperation write) {
  if (out == NULL) return -1;
  HardwareMemory* memory = (HardwareMemory*)WAllocator_Alloc(sizeof(HardwareMemory));
  if (memory == NULL) return -1;
  HardwareMemory_Initialize(memory, context, size, read, write);
  *out = memory;
  return 0;
}

void HardwareMemory_Dispose(HardwareMemory* memory) {
  if (memory == NULL) return;
  memory->context = NULL;
  memory->size = 0;
  memory->read = NULL;
  memory->write = NULL;
  memory->blockCount = 0;
}

void HardwareMemory_DisposePtr(HardwareMemory** memory) {
  if (memory == NULL || *memory == NULL) return;
  HardwareMemory_Dispose(*memory);
  WAllocator_Free(*memory);
  *memory = NULL;
}

static uint16_t BlockCrc(const uint8_t* block) { return crc16(HARDWAREMEMORY_CRC_INIT, block, CRC_OFFSET); }

int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t block, uint8_t** payload) {
  if (memory == NULL || block >= memory->blockCount) return -6;
  uint8_t* b = memory->block;
  if (memory->read == NULL || memory->read(memory->context, block * HARDWAREMEMORY_BLOCK_SIZE, b,
                                           HARDWAREMEMORY_BLOCK_SIZE) != 0)
    return -1;
  uint16_t stored = (uint16_t)((b[CRC_OFFSET] << 8) | b[CRC_OFFSET + 1]);
  if (stored != BlockCrc(b)) return -3;
  if (((b[0] << 8) | b[1]) != HARDWAREMEMORY_MAGIC) return -5;
  uint8_t flags = b[2];
  if ((flags & 0xC0u) != HARDWAREMEMORY_FLAG_FORMATTED) return -4;
  if (flags & HARDWAREMEMORY_FLAG_BAD) return -8;
  if (!(flags & HARDWAREMEMORY_FLAG_INUSE)) return -7;
  if (payload != NULL) *payload = b + 3;
  return 0;
}

const HardwareMemoryHeader* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t block) {
  uint8_t h[3];
  if (memory == NULL || block >= memory->blockCount || memory->read == NULL ||
      memory->read(memory->context, block * HARDWAREMEMORY_BLOCK_SIZE, h, sizeof h) != 0) {
    errno = -1;
    return NULL;
  }
  memory->header.magic = (uint16_t)((h[0] << 8) | h[1]);
  memory->header.flags = h[2];
  return &memory->header;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory) {
  if (memory == NULL) return NULL;
  memset(memory->block, 0, sizeof memory->block);
  return memory->block + 3;
}

static int WriteBlock(HardwareMemory* memory, uint32_t block, int clear) {
  if (memory == NULL || block >= memory->blockCount || memory->write == NULL) return -2;
  uint8_t* b = memory->block;
  b[0] = (uint8_t)(HARDWAREMEMORY_MAGIC >> 8);
  b[1] = (uint8_t)(HARDWAREMEMORY_MAGIC & 0xFF);
  b[2] = clear ? HARDWAREMEMORY_FLAG_FORMATTED : (HARDWAREMEMORY_FLAG_FORMATTED | HARDWAREMEMORY_FLAG_INUSE);
  uint16_t crc = BlockCrc(b);
  b[CRC_OFFSET] = (uint8_t)(crc >> 8);
  b[CRC_OFFSET + 1] = (uint8_t)(crc & 0xFF);
  if (memory->write(memory->context, block * HARDWAREMEMORY_BLOCK_SIZE, b, HARDWAREMEMORY_BLOCK_SIZE) != 0)
    return -2;
  if (clear) return 0;
  return HardwareMemory_ReadBlock(memory, block, NULL) == 0 ? 0 : -10;
}

int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t block) { return WriteBlock(memory, block, 0); }

int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t block) {
  if (memory == NULL) return -2;
  HardwareMemory_GetWriteBuffer(memory);
  return WriteBlock(memory, block, 1);
}

int HardwareMemory_Format(HardwareMemory* memory) {
  if (memory == NULL) return 0;
  for (uint32_t b = 0; b < memory->blockCount; b++) HardwareMemory_ClearBlock(memory, b);
  return 0;
}

static int IsFree(uint8_t flags) { return !(flags & (HARDWAREMEMORY_FLAG_INUSE | HARDWAREMEMORY_FLAG_BAD)); }

uint16_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t start) {
  if (memory == NULL || memory->blockCount < 2) return 0;
  uint32_t last = memory->blockCount - 1;
  uint32_t b = (start == 0 || start > last) ? 1 : start;
  // Every block from 1 to the last once, wrapping after the last to block 1.
  for (uint32_t visited = 0; visited < last; visited++) {
    const HardwareMemoryHeader* h = HardwareMemory_ReadBlockHeader(memory, b);
    if (h != NULL && IsFree(h->flags)) return (uint16_t)b;
    b = b == last ? 1 : b + 1;
  }
  return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory) {
  if (memory == NULL) return 0;
  uint32_t count = 0;
  for (uint32_t b = 0; b < memory->blockCount; b++) {
    const HardwareMemoryHeader* h = HardwareMemory_ReadBlockHeader(memory, b);
    if (h != NULL && IsFree(h->flags)) count++;
  }
  return count;
}
