// Cost of alarm evaluation and of replay frames.
//
// 1. Project: one evaluation of each of 1000 definitions with four leaves (an
//    AND group over four points: the address resolved, the value peeked and
//    compared). Reference: 4000 bare VirtualPoint_PeekValue calls on those
//    points (the reads alone, points already resolved).
// 2. Project: frames of a 100000-slot window streamed to completion (positions
//    ordered coarse-first, every slot read and packed). Reference: bare
//    TimeSeries_GetValue reads of those 100000 slots in order.
// Run: build/release/bench/AlarmsReplay_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Alarms/AlarmDefinition.h"
#include "Buffer/Buffer.h"
#include "Folder/Folder.h"
#include "Platform/Platform.h"
#include "Replay/Replay.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeries.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

namespace {

constexpr int kPoints = 16;
constexpr int kDefinitions = 1000;
constexpr uint32_t kSlots = 100000;

std::map<std::string, double> g_rate;
std::vector<AlarmDefinition*> g_definitions;
std::vector<VirtualPoint*> g_points;
std::string g_device;
TimeSeries* g_series = nullptr;
uint64_t g_now = 1000;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

int MakePoints(VirtualDeviceModel*, void*, json_t*, VirtualDevice* device) {
  for (int i = 0; i < kPoints; i++) {
    json_t* p = json_pack("{s:s+, s:i, s:i}", "name", "P", std::to_string(i).c_str(), "direction", 0, "type",
                          ComValue_Type_FLOAT);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_CreatePoint(device, p, &point) != 0) return -1;
    ComValue v;
    memset(&v, 0, sizeof(v));
    v.type = ComValue_Type_FLOAT;
    v.size = 4;
    v.payload.f = (float)i;
    VirtualPoint_SetValue(point, &v);
    g_points.push_back(point);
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
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0)
    return false;
  VirtualDeviceModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Benchmark");
  if (model == nullptr) return false;
  model->create = MakePoints;
  json_t* j = json_pack("{s:s, s:{}}", "name", "Device", "data");
  VirtualDevice* d = nullptr;
  int rc = VirtualManager_CreateDevice("BENCH", j, &d);
  json_decref(j);
  if (rc != 0 || d == nullptr) return false;
  g_device = d->id.text;
  for (int i = 0; i < kDefinitions; i++) {
    std::string leaves;
    for (int k = 0; k < 4; k++) {
      int p = (i + k) % kPoints;
      leaves += std::string(k ? "," : "") + "{\"point\":\"" + g_device + ".P" + std::to_string(p) +
                "\",\"operator\":\">=\",\"value\":\"FLOAT(0.0)\"}";
    }
    std::string text = "{\"id\":\"a" + std::to_string(i) + "\",\"delay\":60000,\"conditions\":{\"logic\":\"AND\","
                       "\"conditions\":[" + leaves + "]}}";
    json_t* o = json_loads(text.c_str(), 0, nullptr);
    AlarmDefinition* a = nullptr;
    if (AlarmDefinition_Create(o, &a) != 0) return false;
    json_decref(o);
    g_definitions.push_back(a);
  }
  g_series = nullptr;
  if (TimeSeries_InitializePtr("5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b", &g_series) < 0 || g_series == nullptr) return false;
  if (TimeSeries_Create(g_series, 1700000000000ull, 1000, ComValue_Type_FLOAT) != 0) return false;
  for (uint32_t k = 0; k < kSlots; k++) {
    uint64_t t = 1700000000000ull + k * 1000ull;
    ComValue v;
    memset(&v, 0, sizeof(v));
    v.type = ComValue_Type_FLOAT;
    v.size = 4;
    v.payload.f = (float)k;
    if (TimeSeries_SetValue(g_series, &t, &v, 1) < 0) return false;
  }
  return true;
}

void BM_Evaluate(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) {
    g_now += 1000;
    for (AlarmDefinition* a : g_definitions) AlarmDefinition_Evaluate(a, g_now);
  }
  Note(state, "alarms", t);
}

void BM_Peek(benchmark::State& state) {
  ComValue v;
  double t = Now();
  for (auto _ : state)
    for (int i = 0; i < kDefinitions * 4; i++) benchmark::DoNotOptimize(VirtualPoint_PeekValue(g_points[i % kPoints], &v));
  Note(state, "alarms_ref", t);
}

// The frames of the whole window as the viewer session builds them.
void BM_Frames(benchmark::State& state) {
  ReplaySession s;
  memset(&s, 0, sizeof(s));
  Buffer b;
  Buffer_Allocate(&b, 2048, 1);
  double t = Now();
  for (auto _ : state) {
    ReplaySession_StartOrder(&s, kSlots);
    uint32_t position = 0;
    int more = 1;
    while (more) {
      Buffer_Reset(&b);
      Buffer_AddUInt8(&b, 1);
      Buffer_AddUInt8(&b, 0);
      for (int n = 0; n < 255 && Buffer_GetWriteAddress(&b) + 32 <= 488; n++) {
        if (!(more = ReplaySession_NextPosition(&s, &position))) break;
        uint64_t at = 1700000000000ull + position * 1000ull;
        ComValue v;
        if (TimeSeries_GetValue(g_series, &at, &v, 0) != 0) continue;
        Buffer_AddUInt64(&b, at);
        Buffer_AddComValue(&b, &v);
      }
      benchmark::DoNotOptimize(b.data);
    }
  }
  Note(state, "frames", t);
  Buffer_Free(&b);
}

void BM_Reads(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) {
    for (uint32_t k = 0; k < kSlots; k++) {
      uint64_t at = 1700000000000ull + k * 1000ull;
      ComValue v;
      benchmark::DoNotOptimize(TimeSeries_GetValue(g_series, &at, &v, 0));
    }
  }
  Note(state, "frames_ref", t);
}

BENCHMARK(BM_Evaluate)->MinTime(1.0);
BENCHMARK(BM_Peek)->MinTime(1.0);
BENCHMARK(BM_Frames)->MinTime(1.0);
BENCHMARK(BM_Reads)->MinTime(1.0);

void Ratio(const char* what, const char* ours, const char* ref) {
  if (!g_rate.count(ours) || !g_rate.count(ref)) return;
  printf("%-56s %10.1f op/s   reference %10.1f op/s   ratio %.2f\n", what, g_rate[ours], g_rate[ref],
         g_rate[ref] / g_rate[ours]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/AlarmsReplay_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) return 1;
  if (!Prepare()) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("1000 four-leaf alarm evaluations vs 4000 PeekValue", "alarms", "alarms_ref");
  Ratio("frames of a 100000-slot window vs 100000 slot reads", "frames", "frames_ref");
  for (AlarmDefinition* a : g_definitions) AlarmDefinition_Dispose(a);
  TimeSeries_DisposePtr(&g_series);
  VirtualManager_Dispose();
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
