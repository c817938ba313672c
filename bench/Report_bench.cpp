// Report generation speed.
//
// Project: a daily report of 1000 periods over a 15-minute source (one full
// output, 96000 slots), generated the way the engine does it: turns of at
// most 512 series reads until the output is written. Figures: rows per second
// and the longest turn.
// Reference, same run: the plain series reads those rows need (every slot of
// the 1000 days read once with TimeSeries_GetValue), as rows per second.
// The storage root is a folder in /dev/shm, so the filling of the source is
// not bound by the disk.
// Run: build/release/bench/Report_bench
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Report/ReportDefinition.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"
#include "portability/portability.h"

namespace {

const uint64_t kDay = 86400000, kSlot = 900000;
const int kPeriods = 1000;
const char* kSeries = "00000000-0000-4000-8000-00000000b001";

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main() {
  setenv("TZ", "UTC", 1);
  tzset();
  g_TuvoCore.timeZoneApplied = 1;
  char tmpl[] = "/dev/shm/tuvo-reportbench-XXXXXX";
  if (mkdtemp(tmpl) == NULL || chdir(tmpl) != 0) return 1;
  const uint64_t end = (SystemTimeMS(NULL) / kDay) * kDay, start = end - (uint64_t)kPeriods * kDay;
  TimeSeries* ts = NULL;
  if (TimeSeriesRegistry_Acquire(kSeries, TIMESERIESREGISTRY_WRITER, &ts) < 0 || ts == NULL) return 1;
  if (TimeSeries_Create(ts, start, kSlot, ComValue_Type_FLOAT) != 0) return 1;
  for (uint64_t t = start; t < end; t += kSlot) {
    ComValue v;
    ComValue_SetFloat(&v, (float)((t / kSlot) % 7), 1);
    uint64_t at = t;
    TimeSeries_SetValue(ts, &at, &v, 1);
  }
  std::string def = std::string("{\"id\":\"3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\"name\":\"Bench\",\"interval\":\"daily\","
                                "\"periods\":1000,\"sources\":[{\"id\":\"m\",\"ts\":\"") +
                    kSeries + "\"}],\"columns\":[{\"id\":\"s\",\"label\":\"Sum\",\"expression\":\"sum(m)\"},"
                              "{\"id\":\"a\",\"label\":\"Avg\",\"expression\":\"avg(m)\"}]}";
  ReportDefinition* d = NULL;
  if (ReportDefinition_InitializePtr(json_loads(def.c_str(), 0, NULL), &d) != 0) return 1;
  TimeSeries* reader = NULL;
  if (TimeSeriesRegistry_Acquire(kSeries, TIMESERIESREGISTRY_READER, &reader) < 0) return 1;
  d->sources[0].series = reader;

  // Reference: every slot read once.
  double t0 = Now();
  ComValue out;
  uint64_t reads = 0;
  for (uint64_t t = start; t < end; t += kSlot) {
    uint64_t at = t;
    TimeSeries_GetValue(ts, &at, &out, 0);
    reads++;
  }
  double plain = Now() - t0;

  // Project: the budgeted generation.
  double longest = 0;
  int turns = 0;
  t0 = Now();
  if (ReportDefinition_GenBegin(d, end - kDay) != 0) return 1;
  int r = 1;
  while (r == 1) {
    uint32_t budget = 512;
    double s = Now();
    r = ReportDefinition_GenStep(d, &budget);
    double used = Now() - s;
    if (used > longest) longest = used;
    turns++;
  }
  double generation = Now() - t0;
  printf("daily report, %d periods over a 15-min source (%llu slots)\n", kPeriods, (unsigned long long)reads);
  printf("%-40s %12.1f rows/s   reference (plain reads) %12.1f rows/s   ratio %.2f\n", "generation (512 reads/turn)",
         kPeriods / generation, kPeriods / plain, (kPeriods / plain) / (kPeriods / generation));
  printf("%-40s %12.3f ms over %d turns (result %d)\n", "longest turn", longest * 1000.0, turns, r);
  printf("\n(ratio = how many times longer the generation takes than reading its slots)\n");
  d->sources[0].series = NULL;
  ReportDefinition_DisposePtr(&d);
  TimeSeriesRegistry_Release(kSeries, TIMESERIESREGISTRY_READER);
  TimeSeriesRegistry_Release(kSeries, TIMESERIESREGISTRY_WRITER);
  TimeSeriesRegistry_Dispose();
  system((std::string("rm -rf ") + tmpl).c_str());
  return 0;
}
