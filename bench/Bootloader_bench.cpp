// Cost of reading and checking a 64 KiB ".kfw" firmware file.
//
// 1. Project: the file read into the client's buffer (File_ReadAllToHeap, as
//    the Parse state does) and QuorvaneBootloaderClient_CheckFile (MD5 of the
//    file's body, identity fields, the chunk table's start).
// 2. Reference, same run: MD5_Hash of the same bytes alone, already in memory.
// Run: build/release/bench/Bootloader_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "File/File.h"
#include "Hardware/Hardware.h"
#include "Platform/Platform.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"
#include "WAllocator/WAllocator.h"
#include "md5/md5.h"

namespace {

std::map<std::string, double> g_ns;
std::string g_file;
std::string g_bytes;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  state.SetItemsProcessed((int64_t)state.iterations());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_bytes.size());
  if (state.iterations() > 0) g_ns[name] = (Now() - started) * 1e9 / (double)state.iterations();
}

void Be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back((char)(v >> (8 * i)));
}

// A 64 KiB file of 255-byte chunks for KIO8 v3, version 7.
std::string MakeFile() {
  std::string body;
  Be32(body, 0);
  body += std::string("stable\0KIO8\0hw1\0", 16);
  body.push_back(3);
  Be32(body, 7);
  body += std::string("production\0", 11);
  uint32_t chunks = (65536 - 100) / 256;
  Be32(body, chunks);
  for (uint32_t i = 0; i < chunks; i++) {
    body.push_back((char)255);
    for (int k = 0; k < 255; k++) body.push_back((char)(i * 7 + k));
  }
  body += std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\x00", 10);
  uint8_t digest[16];
  MD5_Hash(body.data(), body.size(), digest);
  std::string file((const char*)digest, 16);
  Be32(file, (uint32_t)body.size());
  return file + body;
}

void BM_ReadAndCheck(benchmark::State& state) {
  static HWInfo info;
  memset(&info, 0, sizeof info);
  snprintf(info.modelName, sizeof info.modelName, "KIO8");
  snprintf(info.fwRelease, sizeof info.fwRelease, "stable");
  info.modelID = 3;
  QuorvaneBootloaderClient* c = nullptr;
  if (QuorvaneBootloaderClient_Initialize("HW", "https://localhost", nullptr, nullptr, &info, &c) != 0) {
    state.SkipWithError("no client");
    return;
  }
  int rc = 0;
  double started = Now();
  for (auto _ : state) {
    uint32_t size = 0;
    void* bytes = File_ReadAllToHeap(g_file.c_str(), QBC_FILE_MAX, &size);
    Buffer_Reset(&c->firmware);
    Buffer_AddBuffer(&c->firmware, bytes, size);
    WAllocator_Free(bytes);
    rc = QuorvaneBootloaderClient_CheckFile(c, 0);
    benchmark::DoNotOptimize(rc);
  }
  Note(state, "check", started);
  if (rc != 0) state.SkipWithError("the file did not check");
  QuorvaneBootloaderClient_Dispose(c);
}

void BM_Md5Alone(benchmark::State& state) {
  uint8_t digest[16];
  double started = Now();
  for (auto _ : state) {
    MD5_Hash(g_bytes.data(), g_bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  Note(state, "md5", started);
}

BENCHMARK(BM_ReadAndCheck)->MinTime(0.5);
BENCHMARK(BM_Md5Alone)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/Bootloader_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) return 1;
  g_bytes = MakeFile();
  g_file = tmpl + "/fw.kfw";
  FILE* f = fopen(g_file.c_str(), "wb");
  if (f == nullptr || fwrite(g_bytes.data(), 1, g_bytes.size(), f) != g_bytes.size()) return 1;
  fclose(f);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("%zu-byte .kfw file:\n", g_bytes.size());
  printf("  read + check %8.0f ns   MD5 of the bytes alone %8.0f ns   ratio %.2f\n", g_ns["check"], g_ns["md5"],
         g_ns["md5"] > 0 ? g_ns["check"] / g_ns["md5"] : 0);
  std::string rm = "rm -rf '" + tmpl + "'";
  return system(rm.c_str()) == 0 ? 0 : 0;
}
