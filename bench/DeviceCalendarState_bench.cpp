// Cost of the calendar control state.
//
// 1. Project: a cached DeviceCalendar_GetState tick. Reference: one SystemTimeMS.
// 2. Project: a computation over 512 weekly events (the cache invalidated each
//    time). Reference: one read and parse of the same 512 files.
// 3. Project: the worst calendar a client can commit (500 files of the worst
//    rule, a yearly rule with every day of the year walked from 1971, and 12
//    back-to-back daily all-day events that force every chain pass) with the
//    default step budget, where the computation stops. Reference: the same
//    calendar with the budget lifted (one run).
// Run: build/release/bench/DeviceCalendarState_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "DeviceCalendar/DeviceCalendar.h"
#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "portability/portability.h"

namespace {

const uint64_t kNow = 1740000000000ull;
std::map<std::string, double> g_rate;
DeviceCalendar* g_weekly = NULL;
DeviceCalendar* g_worst = NULL;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

int Fill(DeviceCalendar* c, const std::vector<std::pair<std::string, std::string>>& files) {
  for (size_t at = 0, k = 0; at < files.size(); at += 100, k++) {
    std::vector<DeviceCalendarOp> ops;
    for (size_t i = at; i < files.size() && i < at + 100; i++)
      ops.push_back({DeviceCalendarOp_Put, files[i].first.c_str(), files[i].second.data(),
                     (uint32_t)files[i].second.size(), NULL});
    if (DeviceCalendar_Commit(c, ops.data(), (int)ops.size(), ("t" + std::to_string(k)).c_str(), 0, 0, 0, NULL, NULL) != 0)
      return -1;
  }
  return 0;
}

void BM_CachedTick(benchmark::State& state) {
  DeviceCalendarState s;
  DeviceCalendar_GetState(g_weekly, kNow, true, NULL, &s);
  double t = Now();
  for (auto _ : state) benchmark::DoNotOptimize(DeviceCalendar_GetState(g_weekly, kNow, true, NULL, &s));
  Note(state, "tick", t);
}

void BM_SystemTime(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) benchmark::DoNotOptimize(SystemTimeMS(NULL));
  Note(state, "tick_ref", t);
}

void BM_Compute512(benchmark::State& state) {
  DeviceCalendarState s;
  double t = Now();
  for (auto _ : state) {
    DeviceCalendarState_Invalidate(g_weekly);
    benchmark::DoNotOptimize(DeviceCalendar_GetState(g_weekly, kNow, true, NULL, &s));
  }
  Note(state, "compute", t);
}

void BM_ReadParse512(benchmark::State& state) {
  DeviceCalendarIcsEvent* e = new DeviceCalendarIcsEvent;
  double t = Now();
  for (auto _ : state)
    for (int i = 0; i < g_weekly->fileCount; i++) benchmark::DoNotOptimize(DeviceCalendar_ParseFile(g_weekly, i, NULL, e));
  Note(state, "compute_ref", t);
  delete e;
}

void BM_WorstBudgeted(benchmark::State& state) {
  DeviceCalendarState s;
  int r = 0;
  double t = Now();
  for (auto _ : state) {
    DeviceCalendarState_Invalidate(g_worst);
    r = DeviceCalendar_GetState(g_worst, kNow, true, NULL, &s);
  }
  Note(state, "worst", t);
  state.counters["result"] = r;
}

void BM_WorstUnbudgeted(benchmark::State& state) {
  DeviceCalendarState s;
  DeviceCalendarState_SetStepBudget(~0ull);
  int r = 0;
  double t = Now();
  for (auto _ : state) {
    DeviceCalendarState_Invalidate(g_worst);
    r = DeviceCalendar_GetState(g_worst, kNow, true, NULL, &s);
  }
  Note(state, "worst_ref", t);
  DeviceCalendarState_SetStepBudget(0);
  state.counters["result"] = r;
}

BENCHMARK(BM_CachedTick);
BENCHMARK(BM_SystemTime);
BENCHMARK(BM_Compute512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadParse512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstBudgeted)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstUnbudgeted)->Iterations(1)->Unit(benchmark::kMillisecond);

void Ratio(const char* what, const char* ours, const char* ref) {
  if (g_rate.count(ours) == 0 || g_rate.count(ref) == 0) return;
  printf("%-48s %12.1f op/s   reference %12.1f op/s   ratio %.2f\n", what, g_rate[ours], g_rate[ref],
         g_rate[ref] / g_rate[ours]);
}

std::string Utc(uint64_t ms) {
  char s[17];
  DeviceCalendarIcs_FormatUtc(ms, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  char tmpl[] = "/tmp/tuvo-statebench-XXXXXX";
  if (mkdtemp(tmpl) == NULL || chdir(tmpl) != 0) return 1;
  if (DeviceCalendar_Open("4d6c7a93-155a-44b1-8d63-6881381473a6", NULL, kNow, &g_weekly) != 0) return 1;
  if (DeviceCalendar_Open("0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b", NULL, kNow, &g_worst) != 0) return 1;
  std::vector<std::pair<std::string, std::string>> weekly, worst;
  for (int i = 0; i < 512; i++) {
    std::string n = "w" + std::to_string(i);
    uint64_t start = kNow - 30ull * 86400000 + (uint64_t)i * 600000;
    weekly.push_back({n + ".ics", "BEGIN:VEVENT\r\nUID:" + n + "\r\nDTSTART:" + Utc(start) + "\r\nDTEND:" +
                                      Utc(start + 3600000) + "\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:" + n +
                                      "\r\nEND:VEVENT\r\n"});
  }
  std::string days;
  for (int d = 1; d <= 31; d++) days += (d > 1 ? "," : "") + std::to_string(d);
  for (int i = 0; i < 500; i++) {
    std::string n = "x" + std::to_string(i);
    worst.push_back({n + ".ics", "BEGIN:VEVENT\r\nUID:" + n +
                                     "\r\nDTSTART:19710101T000000Z\r\nDTEND:19710101T000001Z\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=" +
                                     days + "\r\nEND:VEVENT\r\n"});
  }
  for (int i = 0; i < 12; i++) {
    std::string n = "d" + std::to_string(i);
    worst.push_back({n + ".ics", "BEGIN:VEVENT\r\nUID:" + n +
                                     "\r\nDTSTART;VALUE=DATE:20250101\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"});
  }
  if (Fill(g_weekly, weekly) != 0 || Fill(g_worst, worst) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("cached GetState tick vs SystemTimeMS", "tick", "tick_ref");
  Ratio("512 weekly events: computation vs read+parse", "compute", "compute_ref");
  if (g_rate.count("worst") && g_rate.count("worst_ref"))
    printf("%-48s %12.1f ms   unbudgeted %12.1f ms   (budget %llu steps)\n", "worst calendar: budgeted computation",
           1000.0 / g_rate["worst"], 1000.0 / g_rate["worst_ref"], (unsigned long long)DEVICECALENDAR_STATE_STEP_BUDGET);
  DeviceCalendar_Dispose(g_weekly);
  DeviceCalendar_Dispose(g_worst);
  std::string cleanup = std::string("rm -rf ") + tmpl;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
