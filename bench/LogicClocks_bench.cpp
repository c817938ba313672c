// Cost of sun-time blocks and of dimmer and sequencer blocks.
//
// Project: one tick over 1,000 Solar blocks (each: two day/night tests and
// three sun times at noon, when tomorrow's sunrise is needed); per block.
// One pass over 10,000 blocks, 5,000 Dimmers ramping on a held Up and 5,000
// Sequencers with two stages on a moving input; per block.
// Reference, same run: the same number of direct sunTime and isNightPeriod
// calls; a plain loop doing the same comparisons and ramps over arrays.
// Run: build/release/bench/LogicClocks_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "JSON/jansson_extend.h"
#include "Logics/Logic.h"
#include "Logics/Logics.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "solar/solar.h"

namespace {

constexpr int kSolar = 1000;
constexpr int kHalf = 5000;
constexpr double kNoon = 1718971200;  // 2024-06-21 12:00 UTC

std::map<std::string, double> g_rate;
Logics g_module;
Logic* g_solar = nullptr;
Logic* g_ramps = nullptr;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const std::string& name, double started, int per) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)state.iterations() * per);
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / ((double)state.iterations() * per);
}

std::string Block(int id, int type, const std::string& constants, const std::string& inputs) {
  char uuid[40];
  snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid +
         "\",\"constant\":" + constants + ",\"input\":[" + inputs + "]}";
}

std::string Wire(const char* type, const char* name, int block) {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"Output\",\"block\":" +
         std::to_string(block) + "}";
}

double Latitude(int i) { return 40.0 + (i % 200) * 0.1; }

std::string SolarDocument() {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[";
  for (int i = 1; i <= kSolar; i++) {
    char constants[96];
    snprintf(constants, sizeof constants, "{\"Latitude\":%.1f,\"Longitude\":18}", Latitude(i));
    doc += (i > 1 ? "," : "") + Block(i, 609, constants, "");
  }
  return doc + "]}";
}

// Block 1 holds Up, block 2 the sequencers' input.
std::string RampDocument() {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[" + Block(1, 2, "{}", "") + "," + Block(2, 4, "{}", "");
  for (int i = 0; i < kHalf; i++) {
    doc += "," + Block(10 + 2 * i, 307, "{}", Wire("BOOL", "Up", 1));
    doc += "," + Block(11 + 2 * i, 310,
                       "{\"Stage1_ON\":20,\"Stage1_OFF\":18,\"Stage2_ON\":25,\"Stage2_OFF\":23,\"MinOn\":0,\"MinOff\":0,"
                       "\"StageDelayOn\":0,\"StageDelayOff\":0}",
                       Wire("DEC", "Input", 2));
  }
  return doc + "]}";
}

Logic* Load(const std::string& doc) {
  json_error_t e;
  json_t* json = json_loads(doc.c_str(), 0, &e);
  Logic* logic = nullptr;
  if (json == nullptr || Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &logic) != 0) logic = nullptr;
  json_decref(json);
  return logic;
}

void BM_SolarTick(benchmark::State& state) {
  int32_t tick = 0;
  double started = Now();
  for (auto _ : state) Logic_Work(g_solar, 1.0 + tick, tick), tick++;
  Note(state, "solar", started, kSolar);
}

void BM_SolarDirect(benchmark::State& state) {
  double started = Now();
  int h, m, s;
  for (auto _ : state) {
    int sum = 0;
    for (int i = 1; i <= kSolar; i++) {
      double lat = Latitude(i);
      sum += isNightPeriod(kNoon, lat, 18) + isNightPeriod(kNoon, lat, 18);
      sum += sunTime(2024, 6, 21, lat, 18, 0, &h, &m, &s) + sunTime(2024, 6, 21, lat, 18, 1, &h, &m, &s);
      sum += sunTime(2024, 6, 22, lat, 18, 1, &h, &m, &s);
    }
    benchmark::DoNotOptimize(sum);
  }
  Note(state, "solarDirect", started, kSolar);
}

void BM_RampPass(benchmark::State& state) {
  double t = 1.0;
  double* input = nullptr;
  for (LinkedListNode* n = g_ramps->blocks.first; n != nullptr; n = n->next) {
    LogicBlock* b = (LogicBlock*)n->item;
    if (b->id == 2) LogicBlock_GetOutput(b, "DEC", "Output", (void**)&input);
    if (b->id == 1) {
      uint8_t* up = nullptr;
      LogicBlock_GetOutput(b, "BOOL", "Output", (void**)&up);
      if (up != nullptr) *up = 1;
    }
  }
  double started = Now();
  int k = 0;
  for (auto _ : state) {
    if (input != nullptr) *input = (k++ % 40);  // sweeps the stage thresholds
    Logic_Work(g_ramps, t, -1);
    t += 0.02;
  }
  Note(state, "ramps", started, 2 * kHalf);
}

struct Plain {
  double out[kHalf], lastFade[kHalf];
  uint8_t stage[kHalf][2];
  double hold[kHalf][2];
};

void BM_RampPlain(benchmark::State& state) {
  static Plain p;
  const double on[2] = {20, 25}, off[2] = {18, 23};
  double t = 1.0;
  int k = 0;
  double started = Now();
  for (auto _ : state) {
    double x = k++ % 40;
    for (int i = 0; i < kHalf; i++) {
      // The dimmer's ramp and clamp.
      if (p.lastFade[i] > 0) p.out[i] += (100.0 - 10.0) / 5.0 * (t - p.lastFade[i]);
      p.lastFade[i] = t;
      if (p.out[i] > 100) p.out[i] = 100;
      else if (p.out[i] < 0) p.out[i] = 0;
      else if (p.out[i] != 0 && p.out[i] < 10) p.out[i] = 10;
      // The sequencer's two stages.
      for (int s = 0; s < 2; s++) {
        if (p.hold[i][s] > 0) {
          if (p.hold[i][s] <= t) p.hold[i][s] = 0;
          continue;
        }
        if (!p.stage[i][s] && x >= on[s]) p.stage[i][s] = 1, p.hold[i][s] = t;
        else if (p.stage[i][s] && x < off[s]) p.stage[i][s] = 0, p.hold[i][s] = t;
      }
    }
    benchmark::ClobberMemory();
    t += 0.02;
  }
  Note(state, "rampsPlain", started, 2 * kHalf);
}

}  // namespace

BENCHMARK(BM_SolarTick)->MinTime(0.5);
BENCHMARK(BM_SolarDirect)->MinTime(0.5);
BENCHMARK(BM_RampPass)->MinTime(0.5);
BENCHMARK(BM_RampPlain)->MinTime(0.5);

int main(int argc, char** argv) {
  char dir[] = "/tmp/logic-clocks-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  int64_t offset = Platform_ClockOffsetMS();
  Platform_SetRealtimeMS((uint64_t)kNoon * 1000);  // an in-process offset only
  jansson_UseProgramAllocator();
  StateMachineWorker_Initialize();
  wString_Initialize(&g_module.folder, 16);
  wString_Set(&g_module.folder, LOGICS_FOLDER);
  LinkedList_Initialize(&g_module.applications);
  g_solar = Load(SolarDocument());
  g_ramps = Load(RampDocument());
  if (g_solar == nullptr || g_solar->blocks.count != kSolar || g_ramps == nullptr ||
      g_ramps->blocks.count != 2 * kHalf + 2) {
    fprintf(stderr, "the applications could not be loaded\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("One tick over %d Solar blocks:\n", kSolar);
  printf("  Logic_Work %9.1f ns/block   direct sunTime x3 + isNightPeriod x2 %9.1f ns   ratio %.2f\n", g_rate["solar"],
         g_rate["solarDirect"], g_rate["solar"] / g_rate["solarDirect"]);
  printf("One pass over %d Dimmer and Sequencer blocks:\n", 2 * kHalf);
  printf("  Logic_Work %9.2f ns/block   plain loop over arrays %9.2f ns/block   ratio %.2f\n", g_rate["ramps"],
         g_rate["rampsPlain"], g_rate["ramps"] / g_rate["rampsPlain"]);
  Logic_Dispose(g_solar);
  Logic_Dispose(g_ramps);
  StateMachineWorker_Dispose();
  Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offset));
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
