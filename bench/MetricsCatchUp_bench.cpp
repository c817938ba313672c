// A metric catching up a year of 15-minute slots after a restart.
//
// Project: sum(x) over a 5-minute FLOAT source holding a year of samples,
// worked through MetricsEngine_Work turn by turn (512 reads per turn, one slot
// completed per turn, each slot written to the output series with its
// fsyncs), for up to 20 s of wall time or the whole year: slots per second,
// and the longest single turn (what the main loop waits at worst meanwhile).
// Reference, same run, same source file: the raw TimeSeries_GetValue reads the
// same slots need (three per slot), in a plain loop, as slots per second.
// The ratio shows what the slot loop, the output writes and the turn structure
// cost over the bare reads.
// Run: build/release/bench/MetricsCatchUp_bench
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Metrics/MetricsEngine.h"
#include "Platform/Platform.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "portability/portability.h"

namespace {

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kNow = 1709596800000ull;  // 2024-03-05 00:00 UTC
constexpr uint64_t kStart = kNow - 365 * kDay;
constexpr uint64_t kSourceInterval = 300000;
constexpr uint64_t kSlot = 900000;
const char* kSource = "33333333-0000-4000-8000-000000000001";
const char* kMetric = "33333333-0000-4000-8000-000000000002";

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A year of present samples, written as raw blocks after a formatted header.
bool PrepareSource() {
  TimeSeries ts;
  if (TimeSeries_Initialize(&ts, kSource) < 0) return false;
  TimeSeries_Create(&ts, kStart, kSourceInterval, ComValue_Type_FLOAT);
  TimeSeries_Dispose(&ts);
  std::string block(8 * 4, '\0');
  block[0] = 0x3f;  // 0.5 as the first sample of each block
  block += std::string("\xff\x00", 2);
  std::string path = std::string("TS/") + kSource + ".ts";
  FILE* f = fopen(path.c_str(), "ab");
  if (f == nullptr) return false;
  const uint64_t blocks = 365 * kDay / kSourceInterval / 8 + 1;
  for (uint64_t i = 0; i < blocks; i++) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
  return true;
}

}  // namespace

int main() {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/MetricsCatchUp_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  setenv("TZ", "UTC", 1);
  Platform_SetRealtimeMS(kNow);
  g_SystemTimeMS_IsSet = 1;
  if (!PrepareSource()) return 1;
  mkdir("metrics", 0755);
  std::string def = std::string("{\"id\":\"") + kMetric + "\",\"name\":\"bench\",\"startTime\":" +
                    std::to_string(kStart) + ",\"sources\":[{\"id\":\"x\",\"source\":\"" + kSource +
                    "\"}],\"expression\":\"sum(x)\"}";
  FILE* f = fopen((std::string("metrics/") + kMetric + ".json").c_str(), "w");
  if (f == nullptr) return 1;
  fputs(def.c_str(), f);
  fclose(f);

  MetricsEngine* engine = nullptr;
  if (MetricsEngine_Initialize(&engine) != 0) return 1;
  MetricsDefinition* d = MetricsEngine_Find(engine, kMetric);
  uint64_t mono = 1;
  MetricsEngine_Work(engine, mono++);  // set-up
  uint64_t first = d->slotCursor;
  double longest = 0;
  double started = Now();
  while (d->slotCursor + kSlot <= kNow && Now() - started < 20.0) {
    double t0 = Now();
    MetricsEngine_Work(engine, mono++);
    double turn = Now() - t0;
    if (turn > longest) longest = turn;
  }
  double elapsed = Now() - started;
  uint64_t slots = (d->slotCursor - first) / kSlot;
  MetricsEngine_Dispose(engine);

  // The reads those slots need, bare.
  TimeSeries* ts = nullptr;
  TimeSeriesRegistry_Acquire(kSource, TIMESERIESREGISTRY_READER, &ts);
  float sum = 0;
  double rs = Now();
  for (uint64_t s = 0; s < slots; s++) {
    uint64_t a = first + s * kSlot;
    for (uint64_t t = a; t < a + kSlot; t += kSourceInterval) {
      uint64_t at = t;
      ComValue v;
      if (TimeSeries_GetValue(ts, &at, &v, 0) == 0) sum += ComValue_ToFloat(&v);
    }
  }
  double readElapsed = Now() - rs;
  TimeSeriesRegistry_Release(kSource, TIMESERIESREGISTRY_READER);
  TimeSeriesRegistry_Dispose();

  double project = elapsed > 0 ? (double)slots / elapsed : 0;
  double reference = readElapsed > 0 ? (double)slots / readElapsed : 0;
  printf("Catching up a year of 15-minute slots (sum over a 5-minute source), %llu slots in %.1f s:\n",
         (unsigned long long)slots, elapsed);
  printf("  MetricsEngine_Work %10.0f slots/s   bare TimeSeries_GetValue reads %10.0f slots/s   ratio %.3f\n", project,
         reference, reference > 0 ? project / reference : 0);
  printf("  longest main-loop turn %.3f ms (checksum %.1f)\n", longest * 1000, (double)sum);
  std::string cmd = "rm -rf '" + tmpl + "'";
  if (chdir("/") == 0 && system(cmd.c_str()) != 0) return 1;
  return 0;
}
