// Cost of the spot-price selector and optimum-start blocks.
//
// 1. Project: one tick of 100 SpotpriceSelector blocks (today and tomorrow
//    fully priced, 2 quarters each) on a store over a filled price series.
//    Reference, same run: 200 direct SpotpriceServer_Getvalues calls of 96
//    quarters, each followed by its SpotpriceServer_Sortvalues (price, then
//    time).
// 2. Project: one tick of 100 PredictiveOptimumStart blocks (inputs from
//    DecimalInput blocks, 60 s between ticks).
//    Reference: 100 direct OptimumStart_Model_Step and OptimumStart_Plan_Work
//    calls on models and planners of their own with the same inputs.
// Run: build/release/bench/LogicEnergy_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "JSON/jansson_extend.h"
#include "Logics/Logic.h"
#include "Logics/Logics.h"
#include "OptimumStart/OptimumStart_Model.h"
#include "OptimumStart/OptimumStart_Plan.h"
#include "Platform/Platform.h"
#include "Spotprice/Spotprice.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"

namespace {

constexpr int kBlocks = 100;
std::map<std::string, double> g_us;  // microseconds per tick
Logics g_module;
Spotprice g_store;
int g_benchUser = 0;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  if (state.iterations() > 0) g_us[name] = (Now() - started) * 1e6 / (double)state.iterations();
}

std::string Uuid(int id) {
  char b[40];
  snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", id);
  return b;
}

Logic* Load(const std::string& doc) {
  json_t* json = json_loads(doc.c_str(), 0, nullptr);
  Logic* logic = nullptr;
  if (json == nullptr || Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &logic) != 0) logic = nullptr;
  json_decref(json);
  return logic;
}

void BM_SelectorTick(benchmark::State& state) {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[";
  for (int i = 0; i < kBlocks; i++)
    doc += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + ",\"type\":1403,\"uuid\":\"" + Uuid(i + 1) +
           "\",\"constant\":{\"Quarters\":2}}";
  Logic* logic = Load(doc + "]}");
  int32_t tick = 0;
  double started = Now();
  for (auto _ : state) Logic_Work(logic, 1.0 + tick, tick), tick++;
  Note(state, "selector", started);
  Logic_Dispose(logic);
}

void BM_SelectorDirect(benchmark::State& state) {
  std::vector<SpotpriceValue> day(96);
  DateTimeMS d;
  DateTimeMS_SetEpoch(&d, Spotprice_LocalMidnight(Platform_RealtimeMS()));
  DateTimeMS next = d;
  DateTimeMS_AddDays(&next, 1);
  double started = Now();
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; i++)
      for (const DateTimeMS* at : {&d, &next}) {
        SpotpriceServer_Getvalues(&g_store, at, day.data(), 96);
        SpotpriceServer_Sortvalues(day.data(), 96, 0, 0);
        SpotpriceServer_Sortvalues(day.data(), 96, 1, 0);
      }
    benchmark::ClobberMemory();
  }
  Note(state, "selectorDirect", started);
}

const char* kPins[] = {"TimeToNext", "TimeToEnd", "BookedSetpoint", "IndoorTemp", "HeatDemand", "OutdoorTemp"};
const double kValues[] = {7200, 14400, 21, 19.5, 40, 3};

void BM_OptimumStartTick(benchmark::State& state) {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[";
  for (int p = 0; p < 6; p++) {
    char c[64];
    snprintf(c, sizeof c, "{\"Value\":%g}", kValues[p]);
    doc += std::string(p ? "," : "") + "{\"id\":" + std::to_string(p + 1) + ",\"type\":4,\"uuid\":\"" + Uuid(p + 1) +
           "\",\"constant\":" + c + "}";
  }
  for (int i = 0; i < kBlocks; i++) {
    std::string inputs;
    for (int p = 0; p < 6; p++)
      inputs += std::string(p ? "," : "") + "{\"type\":\"DEC\",\"name\":\"" + kPins[p] +
                "\",\"output\":\"Output\",\"block\":" + std::to_string(p + 1) + "}";
    doc += ",{\"id\":" + std::to_string(i + 10) + ",\"type\":616,\"uuid\":\"" + Uuid(i + 10) +
           "\",\"constant\":{\"UseForecast\":false,\"UseWind\":false},\"input\":[" + inputs + "]}";
  }
  Logic* logic = Load(doc + "]}");
  int32_t tick = 0;
  double started = Now();
  for (auto _ : state) Logic_Work(logic, 60.0 * (tick + 1), tick), tick++;
  Note(state, "pos", started);
  Logic_Dispose(logic);
}

void BM_OptimumStartDirect(benchmark::State& state) {
  std::vector<OptimumStart_Model> models(kBlocks);
  std::vector<OptimumStart_Plan> planners(kBlocks);
  OptimumStart_Installer installer = {0, 0.4, 0};
  for (int i = 0; i < kBlocks; i++) {
    OptimumStart_Plan_Initialize(&planners[i], nullptr);
    OptimumStart_Model_InitializeEx(&models[i], &installer, 0, nullptr, nullptr);
  }
  OptimumStart_PlanOutput out;
  uint64_t tick = 0;
  double started = Now();
  for (auto _ : state) {
    uint64_t mono = 60000 * (++tick);
    uint64_t wall = Platform_RealtimeMS() / 1000;
    for (int i = 0; i < kBlocks; i++) {
      OptimumStart_ModelInput step = {mono, wall, 19.5, 3, 1, NAN, NAN, 1, 40, 7200, 14400};
      OptimumStart_Model_Step(&models[i], &step);
      OptimumStart_PlanInput in = {mono, wall, 19.5, 3, 1, 21, 19.5, 7200, 14400, 40, 1, NAN};
      OptimumStart_Plan_Work(&planners[i], &models[i], &in, &out);
    }
    benchmark::ClobberMemory();
  }
  Note(state, "posDirect", started);
}

}  // namespace

BENCHMARK(BM_SelectorTick)->MinTime(0.5);
BENCHMARK(BM_SelectorDirect)->MinTime(0.5);
BENCHMARK(BM_OptimumStartTick)->MinTime(0.5);
BENCHMARK(BM_OptimumStartDirect)->MinTime(0.5);

int main(int argc, char** argv) {
  std::string tmpl = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/logicenergy.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  g_TuvoCore.timeZoneApplied = 1;
  int64_t offset = Platform_ClockOffsetMS();
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_isdst = -1;
  Platform_SetRealtimeMS((uint64_t)mktime(&tm) * 1000);  // an in-process offset only
  jansson_UseProgramAllocator();
  StateMachineWorker_Initialize();
  wString_Initialize(&g_module.folder, 16);
  wString_Set(&g_module.folder, LOGICS_FOLDER);
  LinkedList_Initialize(&g_module.applications);
  // The blocks' shared store: a price series of its own, held by the bench
  // as a user so that it outlives every block.
  memset(&g_store, 0, sizeof g_store);
  LinkedList_Initialize(&g_store.users);
  if (Spotprice_CreateDatabase(&g_store) != 0) {
    fprintf(stderr, "no price series\n");
    return 1;
  }
  uint64_t from = Spotprice_LocalMidnight(Platform_RealtimeMS());
  for (int i = 0; i < 2 * 96 + 8; i++) {
    ComValue v{};
    ComValue_SetFloat(&v, (float)((i * 37) % 500) / 3.0f, 1);
    uint64_t t = from + (uint64_t)i * SPOTPRICE_INTERVAL_MS;
    TimeSeries_SetValue(g_store.series, &t, &v, 1);
  }
  LinkedList_AddLast(&g_store.users, &g_benchUser);
  g_Spotprice = &g_store;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("One tick of %d SpotpriceSelector blocks:\n", kBlocks);
  printf("  Logic_Work %9.1f us   %d direct Getvalues + Sortvalues %9.1f us   ratio %.2f\n", g_us["selector"],
         2 * kBlocks, g_us["selectorDirect"], g_us["selector"] / g_us["selectorDirect"]);
  printf("One tick of %d PredictiveOptimumStart blocks:\n", kBlocks);
  printf("  Logic_Work %9.1f us   %d direct Model_Step + Plan_Work %9.1f us   ratio %.2f\n", g_us["pos"], kBlocks,
         g_us["posDirect"], g_us["pos"] / g_us["posDirect"]);
  g_Spotprice = nullptr;
  TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
  TimeSeriesRegistry_Dispose();
  StateMachineWorker_Dispose();
  Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offset));
  if (chdir("/") == 0) {
    std::string cmd = "rm -rf '" + tmpl + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "left %s\n", tmpl.c_str());
  }
  return 0;
}
