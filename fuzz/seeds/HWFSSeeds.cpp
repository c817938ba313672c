// Seeds of the HWFS target: "hardware.dat" images made by the board file
// system itself (a formatted image, one with the board's "device" record and
// I/O files as the board object writes them, one with a file of several
// blocks), trimmed of their zero tail, with and without sealing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzBoard.h"
#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "Hardware/Hardware.h"

namespace {

void Put(fuzz::BoardImage& img, const char* name) {
  fuzz::WriteSeed("HWFS", name, std::string(1, 0) + fuzz::TrimImage(img.bytes));
  fuzz::WriteSeed("HWFS", (std::string(name) + "-sealed").c_str(), std::string(1, 1) + fuzz::TrimImage(img.bytes));
}

void Write() {
  fuzz::BoardImage img;
  img.Open("");
  Put(img, "formatted");

  // The board object's own files: "device" naming 12 I/Os and their "/PIO" files.
  Hardware* board = (Hardware*)calloc(1, sizeof(Hardware));
  if (Hardware_Initialize(board, 2, nullptr, &img.fs) == 0) {
    for (uint16_t i = 0; i < 12; i++) {
      Peripheral* p = nullptr;
      if (Peripheral_InitializePtr(board, i, &p) >= 0 && p != nullptr)
        Peripheral_Setup(p, (uint8_t)(i + 1), (uint8_t)(i % PERIPHERAL_TYPE_COUNT), (uint8_t)(i % 3), "IO");
    }
    Hardware_ConfigurePeripherals(board);
  }
  Hardware_Dispose(board);
  free(board);
  Put(img, "device-12-ios");

  // A file over three blocks in a folder of its own.
  int h = HWFS_Open(&img.fs, "/FZ/long.dat", "w");
  std::string text(150, 'x');
  for (size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 26);
  if (h >= 0) {
    HWFS_Write(&img.fs, h, text.data(), (uint32_t)text.size());
    HWFS_Close(&img.fs, h);
  }
  Put(img, "long-file");
}

fuzz::SeedRegistration registration(Write);

}  // namespace
