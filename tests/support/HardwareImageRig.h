#pragma once
// A board settings image for in-process tests: a fresh storage root (the
// working folder while the rig lives) holding "hardware.dat", the FileEEPROM
// over it and the block layer with the file operations. Doctored blocks are
// sealed with a CRC that Debian's python3 computes from its own transcription
// of the checksum, never by the code under test.
#include <string>
#include <vector>

#include "FileEEPROM/FileEEPROM.h"
#include "Hardware/HardwareMemory.h"
#include "TestSupport.h"

namespace tuvotest {

// A fresh temporary storage root that is the working folder while it lives.
class StorageRoot {
 public:
  StorageRoot();
  ~StorageRoot();
  StorageRoot(const StorageRoot&) = delete;
  StorageRoot& operator=(const StorageRoot&) = delete;
  bool ok() const { return ok_; }
  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& rel) const { return dir_.file(rel); }

 private:
  TempDir dir_;
  char old_[4096];
  bool ok_ = false;
};

class HardwareImageRig {
 public:
  HardwareImageRig();
  ~HardwareImageRig();
  HardwareImageRig(const HardwareImageRig&) = delete;
  HardwareImageRig& operator=(const HardwareImageRig&) = delete;

  // (Re)opens "hardware.dat" and the memory over it (32768 bytes unless told).
  // false when the file cannot be opened.
  bool Open(uint32_t size = HARDWAREMEMORY_IMAGE_SIZE);
  void Close();

  // Raw bytes of the image file as it is on disk (closes nothing; the rig's
  // stream flushes every write).
  std::string Image() const;
  std::string Block(uint32_t block) const;
  // Replaces a block's bytes in the file behind the memory's back; reopen
  // before the memory reads it again.
  bool PutBlock(uint32_t block, const std::string& bytes);
  bool PutImage(const std::string& bytes);

  std::string Path() const { return root_.file("hardware.dat"); }

  FileEEPROM ee{};
  HardwareMemory memory{};

 private:
  StorageRoot root_;
  bool open_ = false;
};

// crc16 with initial value 1337 of each 62-byte block head, by python3, as the
// two big-endian bytes.
std::vector<std::string> PythonBlockCrcs(const std::vector<std::string>& heads);
// magic 0x5443, flags, payload (zero-padded to 59 bytes), then python3's CRC.
std::string SealedBlock(uint8_t flags, const std::string& payload, uint16_t magic = 0x5443);
std::vector<std::string> SealedBlocks(const std::vector<std::pair<uint8_t, std::string>>& blocks);

// One file-table entry as stored (17 bytes).
std::string TableEntryBytes(uint8_t type, uint16_t parent, uint16_t first, const std::string& name, uint32_t size);
// A data block payload: type, next, data (zero-padded to 56 bytes).
std::string DataPayload(uint16_t next, const std::string& data, uint8_t type = 3);

}  // namespace tuvotest
