// Cost of the device manager's task and of saving a device file.
//
// 1. Project: one VirtualManager_Work pass over 100 devices of 16 points each
//    with nothing due (every period only compared), per point.
//    Reference, same run: ComValue_Compare over as many pairs of values.
// 2. Project: VirtualDevice_SaveFile of a device with 16 points (the JSON
//    rebuilt and dumped, written through its scratch copy, fsynced, renamed,
//    the folder fsynced).
//    Reference, same run, same folder: write + fsync + rename of the same bytes.
// Run: build/release/bench/VirtualManager_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Communication/ComValue.h"
#include "Folder/Folder.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

namespace {

constexpr int kDevices = 100;
constexpr int kPoints = 16;
constexpr uint64_t kStart = 10000000;  // monotonic ms of the settling pass

std::map<std::string, double> g_rate;
uint64_t g_now = kStart;
uint64_t Clock() { return g_now; }
VirtualDevice* g_first = nullptr;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started, double perIteration) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)(state.iterations() * perIteration));
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / ((double)state.iterations() * perIteration);
}

int MakePoints(VirtualDeviceModel*, void*, json_t*, VirtualDevice* device) {
  for (int i = 0; i < kPoints; i++) {
    json_t* p = json_pack("{s:s+, s:i, s:i, s:s}", "name", "P", std::to_string(i).c_str(), "direction", i % 2,
                          "type", ComValue_Type_DOUBLE, "unit", "C");
    if (VirtualDevice_CreatePoint(device, p, nullptr) != 0) return -1;
  }
  return 0;
}

bool Prepare() {
  static vOviDevice device;
  static CloudClientNetwork network;
  vOviDevice_Initialize(&device, nullptr, nullptr, nullptr);
  ComValue core;
  ComValue_SetString(&core, "Core", 0);
  if (vOviDevice_CreateSession(&device, nullptr, &core, nullptr, nullptr, &g_TuvoCore.coreSession) != 0) return false;
  network.device = &device;
  g_CloudNetwork = &network;
  VirtualPoint_SetClock(Clock);
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0)
    return false;
  VirtualDeviceModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Benchmark");
  if (model == nullptr) return false;
  model->create = MakePoints;
  for (int i = 0; i < kDevices; i++) {
    json_t* j = json_pack("{s:s+, s:{}}", "name", "Device ", std::to_string(i).c_str(), "data");
    VirtualDevice* d = nullptr;
    int rc = VirtualManager_CreateDevice("BENCH", j, &d);
    json_decref(j);
    if (rc != 0) return false;
    if (g_first == nullptr) g_first = d;
  }
  // Every first step done (pull times, the first transmission and client
  // update, saves), so the passes below find nothing due.
  VirtualManager_Work(g_now);
  g_now += 1;
  return true;
}

void BM_VirtualManager_Work(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) VirtualManager_Work(g_now);
  Note(state, "VirtualManager_Work", started, kDevices * kPoints);
}

void BM_ComValue_Compare(benchmark::State& state) {
  std::vector<ComValue> a(kDevices * kPoints), b(kDevices * kPoints);
  for (size_t i = 0; i < a.size(); i++) {
    ComValue_SetDouble(&a[i], (double)i, 1);
    ComValue_SetDouble(&b[i], (double)i, 1);
  }
  double started = Now();
  for (auto _ : state) {
    int sum = 0;
    for (size_t i = 0; i < a.size(); i++) sum += ComValue_Compare(&a[i], &b[i]);
    benchmark::DoNotOptimize(sum);
  }
  Note(state, "ComValue_Compare", started, kDevices * kPoints);
}

void BM_VirtualDevice_SaveFile(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(VirtualDevice_SaveFile(g_first, 5));
  Note(state, "VirtualDevice_SaveFile", started, 1);
}

void BM_WriteFsyncRename(benchmark::State& state) {
  char path[VIRTUALDEVICE_PATH_MAX];
  VirtualDevice_GetPath(g_first, path, sizeof path);
  std::string bytes;
  FILE* f = fopen(path, "rb");
  if (f != nullptr) {
    char buffer[65536];
    size_t n = fread(buffer, 1, sizeof buffer, f);
    bytes.assign(buffer, n);
    fclose(f);
  }
  std::string target = std::string("virtual/reference.json");
  std::string scratch = target + ".tmp";
  double started = Now();
  for (auto _ : state) {
    int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
    fsync(fd);
    close(fd);
    rename(scratch.c_str(), target.c_str());
  }
  Note(state, "write+fsync+rename", started, 1);
}

BENCHMARK(BM_VirtualManager_Work)->MinTime(0.5);
BENCHMARK(BM_ComValue_Compare)->MinTime(0.5);
BENCHMARK(BM_VirtualDevice_SaveFile)->MinTime(0.5);
BENCHMARK(BM_WriteFsyncRename)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/VirtualManager_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  if (!Prepare()) {
    fprintf(stderr, "the device manager could not be set up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  char path[VIRTUALDEVICE_PATH_MAX];
  VirtualDevice_GetPath(g_first, path, sizeof path);
  FILE* f = fopen(path, "rb");
  long size = 0;
  if (f != nullptr) {
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
  }
  printf("Manager pass with nothing due, %d devices of %d points:\n", kDevices, kPoints);
  printf("  VirtualManager_Work %8.1f ns/point   ComValue_Compare %8.1f ns/value   ratio %.2f\n",
         g_rate["VirtualManager_Work"], g_rate["ComValue_Compare"],
         g_rate["ComValue_Compare"] > 0 ? g_rate["VirtualManager_Work"] / g_rate["ComValue_Compare"] : 0);
  printf("Saving a %d-point device file (%ld bytes):\n", kPoints, size);
  printf("  VirtualDevice_SaveFile %8.0f ns/op   write+fsync+rename %8.0f ns/op   ratio %.2f\n",
         g_rate["VirtualDevice_SaveFile"], g_rate["write+fsync+rename"],
         g_rate["write+fsync+rename"] > 0 ? g_rate["VirtualDevice_SaveFile"] / g_rate["write+fsync+rename"] : 0);
  VirtualManager_Dispose();
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
