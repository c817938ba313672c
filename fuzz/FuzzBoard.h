#pragma once
// The I/O board's side of the fuzz targets: the settings image "hardware.dat"
// held in memory (32768 bytes, so nothing touches a disk per input) with the
// block layer and the board file system over it, and the framing of the
// message targets' inputs, shared with their seed writers.
#include <cstdint>
#include <cstring>
#include <string>

#include "Hardware/HWFS/HWFS.h"
#include "Hardware/HardwareMemory.h"
#include "crc16/crc16.h"

namespace fuzz {

struct BoardImage {
  std::string bytes;
  HardwareMemory memory{};
  HWFS fs{};

  static int Read(void* context, uint32_t offset, uint8_t* buffer, uint32_t length) {
    std::string* b = (std::string*)context;
    if ((uint64_t)offset + length > b->size()) return -1;
    memcpy(buffer, b->data() + offset, length);
    return 0;
  }
  static int Write(void* context, uint32_t offset, const uint8_t* buffer, uint32_t length) {
    std::string* b = (std::string*)context;
    if ((uint64_t)offset + length > b->size()) return -1;
    memcpy(&(*b)[offset], buffer, length);
    return 0;
  }

  // An image from the given bytes (shorter ones are padded with zeros, as a
  // file that ends early reads nothing there), then the file system over it.
  // Result of HWFS_Initialize.
  int Open(const std::string& image) {
    bytes = image.substr(0, HARDWAREMEMORY_IMAGE_SIZE);
    bytes.resize(HARDWAREMEMORY_IMAGE_SIZE, '\0');
    return Reopen();
  }
  // The file system again over the same bytes, as at a restart.
  int Reopen() {
    HardwareMemory_Initialize(&memory, &bytes, HARDWAREMEMORY_IMAGE_SIZE, Read, Write);
    return HWFS_Initialize(&fs, &memory);
  }
};

// Gives every block that carries the block magic a correct CRC, so that
// mutations reach the layers above the block check.
inline void SealBlocks(std::string& image) {
  for (size_t at = 0; at + HARDWAREMEMORY_BLOCK_SIZE <= image.size(); at += HARDWAREMEMORY_BLOCK_SIZE) {
    uint8_t* b = (uint8_t*)&image[at];
    if (((b[0] << 8) | b[1]) != HARDWAREMEMORY_MAGIC) continue;
    uint16_t crc = crc16(HARDWAREMEMORY_CRC_INIT, b, HARDWAREMEMORY_BLOCK_SIZE - 2);
    b[62] = (uint8_t)(crc >> 8);
    b[63] = (uint8_t)crc;
  }
}

// The image up to its last block that is neither all zeros nor a cleared
// (formatted, free) block: what a seed needs, as the free blocks past it read
// as free either way.
inline std::string TrimImage(const std::string& image) {
  std::string cleared(HARDWAREMEMORY_BLOCK_SIZE, '\0');
  cleared[0] = (char)(HARDWAREMEMORY_MAGIC >> 8);
  cleared[1] = (char)(HARDWAREMEMORY_MAGIC & 0xFF);
  cleared[2] = (char)HARDWAREMEMORY_FLAG_FORMATTED;
  SealBlocks(cleared);
  size_t end = image.size() / HARDWAREMEMORY_BLOCK_SIZE * HARDWAREMEMORY_BLOCK_SIZE;
  while (end >= HARDWAREMEMORY_BLOCK_SIZE) {
    std::string block = image.substr(end - HARDWAREMEMORY_BLOCK_SIZE, HARDWAREMEMORY_BLOCK_SIZE);
    if (block != cleared && block.find_first_not_of('\0') != std::string::npos) break;
    end -= HARDWAREMEMORY_BLOCK_SIZE;
  }
  return image.substr(0, end);
}

// One step of a message target's input: u8 op, u16 length, that many bytes.
inline void PutStep(std::string& out, uint8_t op, const std::string& body) {
  out.push_back((char)op);
  out.push_back((char)(body.size() >> 8));
  out.push_back((char)body.size());
  out += body;
}

// The reader of PutStep's steps: false once fewer than three bytes are left;
// a length past the end takes what is left.
inline bool TakeStep(const uint8_t* data, size_t size, size_t* at, uint8_t* op, std::string* bytes) {
  if (*at + 3 > size) return false;
  *op = data[*at];
  size_t length = ((size_t)data[*at + 1] << 8) | data[*at + 2];
  *at += 3;
  if (length > size - *at) length = size - *at;
  bytes->assign((const char*)data + *at, length);
  *at += length;
  return true;
}

}  // namespace fuzz
