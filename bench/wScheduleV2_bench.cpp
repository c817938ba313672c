// Cost of the week schedules.
//
// 1. Project: one second of schedule work (what the task "wSchedulesV2" does in
//    a second) over 32 schedules of 16 weekly items each. Reference: as many
//    bare localtime_r calls (512).
// 2. Project: one schedule save (16 items, atomic replace with fsync).
//    Reference: raw write and fsync of the same bytes.
// Run: build/release/bench/wScheduleV2_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json-parser/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "wScheduleV2/wScheduleV2.h"

namespace {

std::map<std::string, double> g_rate;
std::vector<wScheduleV2*> g_schedules;
uint64_t g_mono = 1000;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

std::string Item(int s, int i) {
  char id[37];
  snprintf(id, sizeof(id), "6f1c2b3a-4d5e-4f60-8a7b-%06d%06d", s, i);
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  char window[64];
  snprintf(window, sizeof(window), "{\"start\":\"%02d:00:00\",\"end\":\"%02d:30:00\"}", i % 23, i % 23);
  return std::string("{\"uuid\":\"") + id + "\",\"title\":\"Item\",\"description\":\"\",\"startDate\":\"2024-01-01\","
         "\"holidays\":\"ignore\",\"priority\":0,\"outputs\":[\"Pump\"],\"value\":{\"enabled\":true,\"value\":1.0},"
         "\"excludes\":{\"range\":[],\"event\":[]},\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":[\"" +
         kDays[i % 7] + "\",\"" + kDays[(i + 3) % 7] + "\"],\"time\":[" + window + "],\"range\":[]}}";
}

void BM_Work(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) {
    g_mono += 1000;
    for (wScheduleV2* s : g_schedules) wScheduleV2_Work(s, g_mono);
  }
  Note(state, "work", t);
}

void BM_LocalTime(benchmark::State& state) {
  time_t now = time(NULL);
  struct tm tm;
  double t = Now();
  for (auto _ : state)
    for (int i = 0; i < 512; i++) benchmark::DoNotOptimize(localtime_r(&now, &tm));
  Note(state, "work_ref", t);
}

void BM_Save(benchmark::State& state) {
  double t = Now();
  for (auto _ : state)
    if (wScheduleV2_Save(g_schedules[0]) != 0) state.SkipWithError("save failed");
  Note(state, "save", t);
}

void BM_RawWrite(benchmark::State& state) {
  wString text;
  wString_Initialize(&text, 4096);
  wScheduleV2_GetData(g_schedules[0], 1, &text);
  double t = Now();
  for (auto _ : state) {
    int fd = open("raw.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data, text.length) != (ssize_t)text.length || fsync(fd) != 0)
      state.SkipWithError("write failed");
    if (fd >= 0) close(fd);
  }
  Note(state, "save_ref", t);
  wString_Dispose(&text);
}

BENCHMARK(BM_Work)->MinTime(1.0);
BENCHMARK(BM_LocalTime)->MinTime(1.0);
BENCHMARK(BM_Save)->MinTime(1.0);
BENCHMARK(BM_RawWrite)->MinTime(1.0);

void Ratio(const char* what, const char* ours, const char* ref) {
  if (!g_rate.count(ours) || !g_rate.count(ref)) return;
  printf("%-52s %12.1f op/s   reference %12.1f op/s   ratio %.2f\n", what, g_rate[ours], g_rate[ref],
         g_rate[ref] / g_rate[ours]);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  char tmpl[] = "/tmp/tuvo-schedbench-XXXXXX";
  if (mkdtemp(tmpl) == NULL || chdir(tmpl) != 0 || system("mkdir -p Schedules") != 0) return 1;
  for (int s = 0; s < 32; s++) {
    char id[37];
    snprintf(id, sizeof(id), "2b9d6c1e-0f3a-4b5c-8d7e-%012d", s);
    wScheduleV2* schedule = NULL;
    if (wScheduleV2_Initialize(NULL, id, "Bench", NULL, &schedule) != 0) return 1;
    for (int i = 0; i < 16; i++) {
      std::string text = Item(s, i);
      json_value* doc = json_parse(text.c_str(), text.size());
      if (wScheduleV2_CreateItem(schedule, doc, NULL, 1) < 0) return 1;
      json_value_free(doc);
    }
    schedule->nextWork = 1;
    g_schedules.push_back(schedule);
  }
  // The first pass computes every occurrence; the steady state is what repeats.
  g_mono += 1000;
  for (wScheduleV2* s : g_schedules) wScheduleV2_Work(s, g_mono);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("1 s of work, 32 x 16 items vs 512 localtime_r", "work", "work_ref");
  Ratio("schedule save (16 items) vs write+fsync", "save", "save_ref");
  for (wScheduleV2* s : g_schedules) wScheduleV2_Dispose(s);
  std::string cleanup = std::string("rm -rf ") + tmpl;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
