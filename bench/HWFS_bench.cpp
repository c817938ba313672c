// Cost of one settings-file round trip through the board file system.
//
// The board rewrites an I/O's settings file whole and reads it back:
// 1. Project: HWFS_Open "w", HWFS_Write of 59 bytes, HWFS_Close, HWFS_Open "r",
//    HWFS_Read of 59 bytes, HWFS_Close on "/PIO/3.pio" in a formatted image
//    (every block write is read back and checked, as on the device).
// 2. Reference, same run, same image file: pwrite and pread of the same 64-byte
//    blocks on a raw descriptor (the file's table block and its two data
//    blocks, each written once and read once).
// Run: build/release/bench/HWFS_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "FileEEPROM/FileEEPROM.h"
#include "Hardware/HWFS/HWFS.h"
#include "Hardware/HardwareMemory.h"
#include "Platform/Platform.h"

namespace {

std::string g_dir;
std::map<std::string, double> g_rate;
uint8_t g_settings[59];

std::string ImagePath() { return g_dir + "/hardware.dat"; }

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)state.iterations());
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / (double)state.iterations();
}

void BM_HWFS_SettingsRoundTrip(benchmark::State& state) {
  FileEEPROM ee;
  if (FileEEPROM_Initialize(&ee, ImagePath().c_str()) < 0) {
    state.SkipWithError("no image");
    return;
  }
  HardwareMemory memory;
  HardwareMemory_Initialize(&memory, &ee, HARDWAREMEMORY_IMAGE_SIZE, _FileEEPROM_Read, _FileEEPROM_Write);
  static HWFS fs;
  HWFS_Initialize(&fs, &memory);
  uint8_t back[59];
  double started = Now();
  for (auto _ : state) {
    int h = HWFS_Open(&fs, "/PIO/3.pio", "w");
    HWFS_Write(&fs, h, g_settings, sizeof g_settings);
    HWFS_Close(&fs, h);
    h = HWFS_Open(&fs, "/PIO/3.pio", "r");
    benchmark::DoNotOptimize(HWFS_Read(&fs, h, back, sizeof back));
    HWFS_Close(&fs, h);
  }
  Note(state, "HWFS", started);
  if (memcmp(back, g_settings, sizeof back) != 0) state.SkipWithError("read back differs");
  FileEEPROM_Dispose(&ee);
}

void BM_RawBlocks(benchmark::State& state) {
  int fd = open(ImagePath().c_str(), O_RDWR);
  uint8_t block[64] = {0x54, 0x43, 0x60};
  const off_t blocks[] = {1 * 64, 43 * 64, 44 * 64};
  double started = Now();
  for (auto _ : state) {
    for (off_t at : blocks) benchmark::DoNotOptimize(pwrite(fd, block, sizeof block, at));
    for (off_t at : blocks) benchmark::DoNotOptimize(pread(fd, block, sizeof block, at));
  }
  Note(state, "raw", started);
  close(fd);
}

BENCHMARK(BM_HWFS_SettingsRoundTrip)->MinTime(0.5);
BENCHMARK(BM_RawBlocks)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/HWFS_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_dir = tmpl;
  for (size_t i = 0; i < sizeof g_settings; i++) g_settings[i] = (uint8_t)(i * 7 + 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("59-byte settings file: open w, write, close, open r, read, close:\n");
  printf("  HWFS %8.0f ns/round trip   raw pwrite+pread of its 3 blocks %8.0f ns   ratio %.1f\n", g_rate["HWFS"],
         g_rate["raw"], g_rate["raw"] > 0 ? g_rate["HWFS"] / g_rate["raw"] : 0);
  unlink(ImagePath().c_str());
  rmdir(g_dir.c_str());
  return 0;
}
