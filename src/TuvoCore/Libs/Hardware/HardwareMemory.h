#pragma once
// The I/O board's settings memory: an emulated EEPROM image ("hardware.dat",
// 32768 bytes) cut into 64-byte blocks, each with a magic number, a flag byte,
// a 59-byte payload and a CRC. Reads prove a block sound, writes are read back
// and checked. The layer knows nothing of files: the board file system gives
// the payloads their meaning.
//
// Block (numbers big-endian): u16 magic 0x5443, u8 flags, 59 bytes payload,
// u16 crc16(1337) over bytes 0 to 61. The CRC is the one images in the field
// carry: with that initial value it keeps only the six bits of 0x0539, so a
// sound CRC is weak evidence and readers above check every field they follow.
//
// One 64-byte working copy per memory, no allocation per block; every
// operation is a direct read or write at block x 64 of the image.
#include <cstdint>

#define HARDWAREMEMORY_BLOCK_SIZE 64
#define HARDWAREMEMORY_PAYLOAD_SIZE 59
#define HARDWAREMEMORY_MAGIC 0x5443u
#define HARDWAREMEMORY_CRC_INIT 1337u
// What the board's EEPROM holds.
#define HARDWAREMEMORY_IMAGE_SIZE 32768u

#define HARDWAREMEMORY_FLAG_FORMATTED 0x40u
#define HARDWAREMEMORY_FLAG_INUSE 0x20u
#define HARDWAREMEMORY_FLAG_BAD 0x10u

// Moves length bytes at a byte offset of the image: 0 on success, any other value is failure.
typedef int (*HardwareMemory_ReadOperation)(void* context, uint32_t offset, uint8_t* buffer, uint32_t length);
typedef int (*HardwareMemory_WriteOperation)(void* context, uint32_t offset, const uint8_t* buffer, uint32_t length);

typedef struct HardwareMemoryHeader {
  uint16_t magic;
  uint8_t flags;
} HardwareMemoryHeader;

typedef struct HardwareMemory {
  void* context;  // the storage handed to read and write (the FileEEPROM of "hardware.dat")
  uint32_t size;
  HardwareMemory_ReadOperation read;
  HardwareMemory_WriteOperation write;
  uint32_t blockCount;                       // size / 64
  uint8_t block[HARDWAREMEMORY_BLOCK_SIZE];  // the one working copy
  HardwareMemoryHeader header;               // of the block whose header was read last
} HardwareMemory;

// The FileEEPROM operations: 0 only when exactly length bytes moved, else -1,
// so a block that lies wholly or partly past the end of the file fails.
int _FileEEPROM_Read(void* context, uint32_t offset, uint8_t* buffer, uint32_t length);
int _FileEEPROM_Write(void* context, uint32_t offset, const uint8_t* buffer, uint32_t length);

// 0; -1 for a NULL memory.
int HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size, HardwareMemory_ReadOperation read,
                              HardwareMemory_WriteOperation write);
// Allocates first: 0, -1 no memory or no out pointer.
int HardwareMemory_InitializePtr(HardwareMemory** out, void* context, uint32_t size,
                                 HardwareMemory_ReadOperation read, HardwareMemory_WriteOperation write);
void HardwareMemory_Dispose(HardwareMemory* memory);
void HardwareMemory_DisposePtr(HardwareMemory** memory);

// 0 and *payload (inside the working copy, valid until the next read or write
// of this memory); -6 block not below blockCount (nothing read), -1 read failed,
// -3 CRC differs, -5 magic wrong, -4 not formatted (flags & 0xC0 != 0x40),
// -8 marked bad, -7 not in use. Tested in that order.
int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t block, uint8_t** payload);
// The first three bytes only, into memory->header (the working copy is left
// alone); no CRC or magic check. The header, or NULL with errno -1.
const HardwareMemoryHeader* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t block);
// Zeroes the working copy and returns its 59-byte payload for the caller to fill.
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);
// Writes the working copy as an in-use block: 0, -2 write failed (or block out
// of range), -10 it does not read back sound (it has been written all the same).
int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t block);
// Writes a zero payload as a formatted, free block, not read back: 0 or -2.
int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t block);
// Clears every block in order, going on past single failures: 0.
int HardwareMemory_Format(HardwareMemory* memory);
// A free block (neither in use nor bad, by the flag byte alone) searched upward
// from start (0 counts as 1; a start past the end as 1), wrapping to block 1;
// 0 when none. Block 0 is never answered.
uint16_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t start);
// Blocks whose header reads and is free.
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory);
