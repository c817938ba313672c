// Cost of ordinary file-backed EEPROM access.
//
// The record keeps its file open and tracks the length, so a read or a write
// inside the file should cost about one seek and one transfer:
// 1. Project: FileEEPROM_Write and FileEEPROM_Read of 64 bytes at spread
//    offsets inside a 1 MiB file (each write flushed to the kernel, no fsync).
// 2. Reference, same run, same file and offsets: pwrite and pread on a raw
//    descriptor.
// Run: build/release/bench/FileEEPROM_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "FileEEPROM/FileEEPROM.h"
#include "Platform/Platform.h"

namespace {

constexpr uint32_t kFileSize = 1u << 20;
constexpr uint32_t kChunk = 64;

std::string g_dir;
std::map<std::string, double> g_rate;

uint32_t OffsetAt(uint64_t i) { return (uint32_t)((i * 2654435761u) % (kFileSize - kChunk)); }

std::string FilePath() { return g_dir + "/ee.bin"; }

void Prepare() {
  FileEEPROM ee;
  FileEEPROM_Initialize(&ee, FilePath().c_str());
  FileEEPROM_Format(&ee, 0, kFileSize);
  FileEEPROM_Dispose(&ee);
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Nanoseconds per operation of the last run of each benchmark.
void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)state.iterations());
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / (double)state.iterations();
}

void BM_FileEEPROM_Write(benchmark::State& state) {
  FileEEPROM ee;
  FileEEPROM_Initialize(&ee, FilePath().c_str());
  uint8_t data[kChunk] = {1, 2, 3};
  uint64_t i = 0;
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(FileEEPROM_Write(&ee, OffsetAt(i++), data, kChunk));
  FileEEPROM_Dispose(&ee);
  Note(state, "FileEEPROM_Write", started);
}

void BM_pwrite(benchmark::State& state) {
  int fd = open(FilePath().c_str(), O_RDWR);
  uint8_t data[kChunk] = {1, 2, 3};
  uint64_t i = 0;
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(pwrite(fd, data, kChunk, OffsetAt(i++)));
  close(fd);
  Note(state, "pwrite", started);
}

void BM_FileEEPROM_Read(benchmark::State& state) {
  FileEEPROM ee;
  FileEEPROM_Initialize(&ee, FilePath().c_str());
  uint8_t data[kChunk];
  uint64_t i = 0;
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(FileEEPROM_Read(&ee, OffsetAt(i++), data, kChunk));
  FileEEPROM_Dispose(&ee);
  Note(state, "FileEEPROM_Read", started);
}

void BM_pread(benchmark::State& state) {
  int fd = open(FilePath().c_str(), O_RDONLY);
  uint8_t data[kChunk];
  uint64_t i = 0;
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(pread(fd, data, kChunk, OffsetAt(i++)));
  close(fd);
  Note(state, "pread", started);
}

BENCHMARK(BM_FileEEPROM_Write)->MinTime(0.5);
BENCHMARK(BM_pwrite)->MinTime(0.5);
BENCHMARK(BM_FileEEPROM_Read)->MinTime(0.5);
BENCHMARK(BM_pread)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/FileEEPROM_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_dir = tmpl;
  Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("64-byte access at spread offsets in a 1 MiB file:\n");
  printf("  FileEEPROM_Write %8.0f ns/op   pwrite %8.0f ns/op   ratio %.2f\n", g_rate["FileEEPROM_Write"],
         g_rate["pwrite"], g_rate["pwrite"] > 0 ? g_rate["FileEEPROM_Write"] / g_rate["pwrite"] : 0);
  printf("  FileEEPROM_Read  %8.0f ns/op   pread  %8.0f ns/op   ratio %.2f\n", g_rate["FileEEPROM_Read"],
         g_rate["pread"], g_rate["pread"] > 0 ? g_rate["FileEEPROM_Read"] / g_rate["pread"] : 0);
  unlink(FilePath().c_str());
  rmdir(g_dir.c_str());
  return 0;
}
