// Cost of slot aggregation and of evaluating a metric expression.
//
// 1. Project: series slot reads per second through MetricsAggregate_Step,
//    hour slots over a day of 1-minute FLOAT samples, 512 reads per call (the
//    budget a metrics turn gives), cursor resumed until each slot is done.
//    Reference, same run, same file: a plain loop of TimeSeries_GetValue over
//    the same slot times. About 1 is expected: the cursor adds bookkeeping and
//    the two meter probes per slot, nothing else.
// 2. Project: evaluations per second of a ten-node expression tree,
//    -((sum(a) / count(a) - min(b)) * 2 + max(c)).
//    Reference: the same arithmetic written as one C++ expression.
// Run: build/release/bench/MetricsAggregate_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Metrics/MetricsAggregate.h"
#include "Metrics/MetricsExpression.h"
#include "Platform/Platform.h"
#include "TimeSeries/TimeSeries.h"

namespace {

constexpr uint64_t kStart = 1709596800000ull;  // 2024-03-05 00:00 UTC
constexpr uint64_t kInterval = 60000;
constexpr uint64_t kSamples = 1440;
constexpr uint64_t kSlot = 3600000;
constexpr uint32_t kBudget = 512;
const char* kId = "22222222-0000-0000-0000-000000000001";

std::map<std::string, double> g_rate;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started, int64_t items) {
  double elapsed = Now() - started;
  state.SetItemsProcessed(items);
  if (elapsed > 0) g_rate[name] = (double)items / elapsed;
}

void Prepare() {
  TimeSeries ts;
  TimeSeries_Initialize(&ts, kId);
  TimeSeries_Create(&ts, kStart, kInterval, ComValue_Type_FLOAT);
  ComValue v{};
  for (uint64_t i = 0; i < kSamples; i++) {
    ComValue_SetFloat(&v, (float)i * 0.5f, 1);
    uint64_t t = kStart + i * kInterval;
    TimeSeries_SetValue(&ts, &t, &v, 1);
  }
  TimeSeries_Dispose(&ts);
}

// Slots of the day but the last, whose end probe would have nothing after it.
constexpr uint64_t kSlots = kSamples * kInterval / kSlot - 1;

void BM_MetricsAggregate_Step(benchmark::State& state) {
  TimeSeries ts;
  TimeSeries_Initialize(&ts, kId);
  TimeSeries* series[] = {&ts};
  const uint64_t now = kStart + kSamples * kInterval;
  uint64_t slot = 0;
  MetricsAggregateCursor c;
  MetricsAggregate_CursorReset(&c);
  MetricsSourceAggregate s;
  int64_t reads = 0;
  double started = Now();
  for (auto _ : state) {
    uint64_t a = kStart + slot * kSlot;
    uint32_t used = 0;
    int r = MetricsAggregate_Step(&c, series, 1, a, a + kSlot, now, 0, kBudget, &used, &s);
    reads += used;
    if (r != 1) {
      MetricsAggregate_CursorReset(&c);
      slot = (slot + 1) % kSlots;
    }
  }
  benchmark::DoNotOptimize(s);
  Note(state, "step", started, reads);
  TimeSeries_Dispose(&ts);
}

void BM_GetValueLoop(benchmark::State& state) {
  TimeSeries ts;
  TimeSeries_Initialize(&ts, kId);
  uint64_t slot = 0;
  int64_t reads = 0;
  float sum = 0;
  double started = Now();
  for (auto _ : state) {
    uint64_t a = kStart + slot * kSlot;
    for (uint64_t t = a; t < a + kSlot; t += kInterval) {
      uint64_t at = t;
      ComValue v;
      if (TimeSeries_GetValue(&ts, &at, &v, 0) == 0) sum += ComValue_ToFloat(&v);
      reads++;
    }
    slot = (slot + 1) % kSlots;
  }
  benchmark::DoNotOptimize(sum);
  Note(state, "plain", started, reads);
  TimeSeries_Dispose(&ts);
}

MetricsSourceAggregate g_stats[3];

void BM_MetricsExpression_Evaluate(benchmark::State& state) {
  const char* names[] = {"a", "b", "c"};
  MetricsExpression* e = MetricsExpression_Parse("-((sum(a) / count(a) - min(b)) * 2 + max(c))", names, 3);
  int64_t n = 0;
  double started = Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_stats);
    benchmark::DoNotOptimize(MetricsExpression_Evaluate(e, g_stats, 3));
    n++;
  }
  Note(state, "evaluate", started, n);
  MetricsExpression_Dispose(e);
}

void BM_HandWritten(benchmark::State& state) {
  int64_t n = 0;
  double started = Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_stats);
    const MetricsSourceAggregate* s = g_stats;
    float count = (float)s[0].count;
    float q = count == 0 ? 0 : s[0].sum / count;
    benchmark::DoNotOptimize(-((q - s[1].min) * 2 + s[2].max));
    n++;
  }
  Note(state, "hand", started, n);
}

BENCHMARK(BM_MetricsAggregate_Step)->MinTime(0.5);
BENCHMARK(BM_GetValueLoop)->MinTime(0.5);
BENCHMARK(BM_MetricsExpression_Evaluate)->MinTime(0.5);
BENCHMARK(BM_HandWritten)->MinTime(0.5);

double Ratio(const char* a, const char* b) { return g_rate[b] > 0 ? g_rate[a] / g_rate[b] : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/MetricsAggregate_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  for (int i = 0; i < 3; i++) {
    g_stats[i].count = 60;
    g_stats[i].sum = 1234.5f + (float)i;
    g_stats[i].min = 1.0f;
    g_stats[i].max = 99.0f;
    g_stats[i].hasValues = 1;
  }
  Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("Series slot reads, hour slots of 1-minute samples, budget %u per step:\n", kBudget);
  printf("  MetricsAggregate_Step %10.0f reads/s   plain TimeSeries_GetValue loop %10.0f reads/s   ratio %.2f\n",
         g_rate["step"], g_rate["plain"], Ratio("step", "plain"));
  printf("Ten-node expression:\n");
  printf("  MetricsExpression_Evaluate %10.0f /s   hand-written C++ %10.0f /s   cost ratio %.2f\n",
         g_rate["evaluate"], g_rate["hand"], Ratio("hand", "evaluate"));
  std::string path = std::string("TS/") + kId + ".ts";
  unlink(path.c_str());
  rmdir("TS");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
