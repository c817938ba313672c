// Stored "hardware.dat" images through the board file system: its start-up
// over the image (a damaged one is repaired or formatted), every file read,
// written back and read again, a new file written and read back before and
// after a restart, and the board object brought up on the result (its stored
// "device" record names the I/O count, each I/O reads its "/PIO" file).
//
// Input: u8 flags, then the image (at most 32768 bytes; the rest reads as
// zeros). Flags bit 0: give every block that carries the block magic a correct
// CRC first, so mutations reach the table and the files. The last bytes of the
// input (up to 200) are the new file's content.
//
// Properties besides "no crash": what is written reads back the same, at once
// and after a restart, and the board's stored settings record reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzBoard.h"
#include "FuzzSupport.h"
#include "Hardware/HWFS/HWFS.h"
#include "Hardware/Hardware.h"

namespace {

// The file's bytes, or false when it does not read whole.
bool ReadWhole(HWFS* fs, const char* path, std::string* out) {
  int h = HWFS_Open(fs, path, "r");
  if (h < 0) return false;
  int size = HWFS_GetSize(fs, h);
  bool ok = size >= 0 && size <= 8192;
  if (ok) {
    out->assign((size_t)size, '\0');
    ok = size == 0 || HWFS_Read(fs, h, &(*out)[0], (uint32_t)size) == size;
  }
  HWFS_Close(fs, h);
  return ok;
}

// Writes the bytes whole: false when the file system refuses (full, damaged).
bool WriteWhole(HWFS* fs, const char* path, const std::string& bytes) {
  int h = HWFS_Open(fs, path, "w");
  if (h < 0) return false;
  bool ok = HWFS_Write(fs, h, bytes.data(), (uint32_t)bytes.size()) == 0;
  HWFS_Close(fs, h);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size < 1) return 0;
  std::string image((const char*)data + 1, size - 1);
  if (data[0] & 1) {
    image.resize(image.size() / HARDWAREMEMORY_BLOCK_SIZE * HARDWAREMEMORY_BLOCK_SIZE);
    fuzz::SealBlocks(image);
  }
  fuzz::BoardImage img;
  img.Open(image);
  HWFS* fs = &img.fs;

  for (int i = 0; i < HWFS_TABLE_SIZE; i++) {
    if (fs->table[i].type != HWFS_ENTRY_FILE) continue;
    const char* p = HWFS_GetEntryPath(fs, i);
    if (p == nullptr) continue;
    std::string path = p;
    // A damaged table may hold names that lead elsewhere; only a path that
    // names this entry again is this file.
    if (HWFS_TableFindPath(fs, 0, path.c_str(), 0, 0) != i) continue;
    std::string bytes, again;
    if (!ReadWhole(fs, path.c_str(), &bytes)) continue;
    if (!WriteWhole(fs, path.c_str(), bytes)) continue;
    if (!ReadWhole(fs, path.c_str(), &again) || again != bytes) abort();
  }

  std::string content((const char*)data + (size > 200 ? size - 200 : 0), size > 200 ? 200 : size);
  const char* path = "/FZ/new.dat";
  bool written = WriteWhole(fs, path, content);
  std::string back;
  if (written && (!ReadWhole(fs, path, &back) || back != content)) abort();
  if (img.Reopen() != 0) written = false;
  if (written && (!ReadWhole(fs, path, &back) || back != content)) abort();

  Hardware* board = (Hardware*)calloc(1, sizeof(Hardware));
  if (board == nullptr) abort();
  if (Hardware_Initialize(board, HARDWARE_MODE_CONTROLLER, nullptr, fs) == 0) {
    if (board->peripherals.count > HARDWARE_PERIPHERAL_MAX) abort();
    // The stored record, as saved last, reads back to the board's settings.
    std::string record;
    if (ReadWhole(fs, HARDWARE_DEVICE_FILE, &record) && Hardware_Save(board, "fuzz", 0) == 0 &&
        ReadWhole(fs, HARDWARE_DEVICE_FILE, &record)) {
      Buffer b;
      Buffer_Set(&b, &record[0], (uint32_t)record.size());
      Buffer_ForwardWrite(&b, (uint32_t)record.size());
      HardwareRecord r;
      if (Hardware_ParseRecord(&b, &r) != 0 || r.saveTime != board->saveTime ||
          r.peripheralCount != board->peripheralCount || r.fwTarget != board->fwTarget)
        abort();
    }
  }
  Hardware_Dispose(board);
  free(board);
  return 0;
}
