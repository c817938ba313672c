// Cost of writing samples and of walking gaps in a time series.
//
// 1. Project: FLOAT samples per second through TimeSeries_SetValue into a
//    linear series (each sample: value, second flag byte, valid byte, each
//    written, flushed and fsynced).
//    Reference, same run, same folder: append 4 bytes to a plain file and
//    fsync, once per sample. About 3 is expected: three synced writes per sample.
// 2. Project: slots per second examined by TimeSeries_GetValueBudgeted walking
//    back through a long gap in steps of 512 slots (the budget a metrics turn
//    gives), resuming from the returned time.
//    Reference: pread of the same 2 flag bytes of every slot walked.
// Run: build/release/bench/TimeSeries_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Platform/Platform.h"
#include "TimeSeries/TimeSeries.h"

namespace {

constexpr uint64_t kStart = 1700000000000ull;
constexpr uint64_t kInterval = 1000;
constexpr uint32_t kBudget = 512;
constexpr uint64_t kGapBlocks = 200000;  // 1.6 million empty slots
constexpr uint32_t kBlock = 34;          // FLOAT block bytes

const char* kWriteId = "11111111-0000-0000-0000-000000000001";
const char* kGapId = "11111111-0000-0000-0000-000000000002";

std::map<std::string, double> g_rate;  // items per second of the last run

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started, int64_t items) {
  double elapsed = Now() - started;
  state.SetItemsProcessed(items);
  if (elapsed > 0) g_rate[name] = (double)items / elapsed;
}

void BM_TimeSeries_SetValue(benchmark::State& state) {
  TimeSeries ts;
  TimeSeries_Initialize(&ts, kWriteId);
  TimeSeries_Create(&ts, kStart, kInterval, ComValue_Type_FLOAT);
  ComValue v{};
  uint64_t k = 0;
  double started = Now();
  for (auto _ : state) {
    ComValue_SetFloat(&v, (float)k, 1);
    uint64_t t = kStart + k++ * kInterval;
    benchmark::DoNotOptimize(TimeSeries_SetValue(&ts, &t, &v, 1));
  }
  Note(state, "SetValue", started, (int64_t)state.iterations());
  TimeSeries_Delete(&ts);
  TimeSeries_Dispose(&ts);
}

void BM_AppendFsync(benchmark::State& state) {
  int fd = open("TS/append.bin", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  uint8_t sample[4] = {0x41, 0xac, 0, 0};
  double started = Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(fd, sample, sizeof sample));
    fsync(fd);
  }
  Note(state, "append+fsync", started, (int64_t)state.iterations());
  close(fd);
  unlink("TS/append.bin");
}

// A series with one sample at slot 0 and one after kGapBlocks empty blocks.
void PrepareGap() {
  TimeSeries ts;
  TimeSeries_Initialize(&ts, kGapId);
  TimeSeries_Create(&ts, kStart, kInterval, ComValue_Type_FLOAT);
  ComValue v{};
  ComValue_SetFloat(&v, 1.0f, 1);
  uint64_t t = kStart;
  TimeSeries_SetValue(&ts, &t, &v, 1);
  t = kStart + (kGapBlocks + 1) * 8 * kInterval;
  TimeSeries_SetValue(&ts, &t, &v, 1);
  TimeSeries_Dispose(&ts);
}

const uint64_t kWalkFrom = kStart + (kGapBlocks + 1) * 8 * kInterval - kInterval;

void BM_TimeSeries_GapWalk(benchmark::State& state) {
  TimeSeries ts;
  TimeSeries_Initialize(&ts, kGapId);
  uint64_t t = kWalkFrom;
  int64_t slots = 0;
  double started = Now();
  for (auto _ : state) {
    ComValue v;
    uint32_t examined = 0;
    int r = TimeSeries_GetValueBudgeted(&ts, &t, &v, 1, kBudget, &examined);
    slots += examined;
    if (r != 1) t = kWalkFrom;  // reached the sample before the gap: walk again
  }
  Note(state, "gap walk", started, slots);
  TimeSeries_Dispose(&ts);
}

void BM_pread_flags(benchmark::State& state) {
  std::string path = std::string("TS/") + kGapId + ".ts";
  int fd = open(path.c_str(), O_RDONLY);
  uint64_t k = (kWalkFrom - kStart) / kInterval;
  int64_t slots = 0;
  double started = Now();
  for (auto _ : state) {
    uint8_t flags[2];
    for (uint32_t i = 0; i < kBudget; i++) {
      off_t at = (off_t)(68 + (k / 8) * kBlock + 32);
      benchmark::DoNotOptimize(pread(fd, flags, 2, at));
      k = k > 0 ? k - 1 : (kWalkFrom - kStart) / kInterval;
    }
    slots += kBudget;
  }
  Note(state, "pread flags", started, slots);
  close(fd);
}

BENCHMARK(BM_TimeSeries_SetValue)->MinTime(1.0);
BENCHMARK(BM_AppendFsync)->MinTime(1.0);
BENCHMARK(BM_TimeSeries_GapWalk)->MinTime(0.5);
BENCHMARK(BM_pread_flags)->MinTime(0.5);

double Ratio(const char* a, const char* b) { return g_rate[b] > 0 ? g_rate[a] / g_rate[b] : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/TimeSeries_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  PrepareGap();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("FLOAT samples written, each made durable:\n");
  printf("  TimeSeries_SetValue %10.0f samples/s   append 4 bytes + fsync %10.0f /s   cost ratio %.2f\n",
         g_rate["SetValue"], g_rate["append+fsync"], Ratio("append+fsync", "SetValue"));
  printf("Gap walk-back, budget %u slots per call:\n", kBudget);
  printf("  GetValueBudgeted    %10.0f slots/s     pread of the flag bytes %10.0f /s   cost ratio %.2f\n",
         g_rate["gap walk"], g_rate["pread flags"], Ratio("pread flags", "gap walk"));
  std::string gap = std::string("TS/") + kGapId + ".ts";
  unlink(gap.c_str());
  rmdir("TS");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
