// Cost of reading event files, walking rules and committing to a calendar.
//
// 1. Project: DeviceCalendarIcs_Parse of an 8192-byte event (folded summary,
//    EXDATEs, unknown properties). Reference: memchr line splitting of the same bytes.
// 2. Project: a 400-day daily expansion (DeviceCalendarRRule_Expand).
//    Reference: 400 bare localtime_r calls.
// 3. Project: the walk of the worst rule the caps allow (YEARLY, every BYMONTH
//    and BYMONTHDAY, on to the year 9999). Instants are unsigned ms, so a
//    DTSTART in the year 0100 ends after its first year (every later period
//    start, negative, compares past the window end); both are shown, the long
//    walk starting in 1971. Reference: localtime_r once per instant emitted.
// 4. Project: a commit of one put (scratch file, ".tcal", journal, renames, four
//    folder fsyncs). Reference: raw write+fsync of the same two files and one
//    folder fsync.
// Run: build/release/bench/DeviceCalendar_bench (TZ is set to Central European time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "DeviceCalendar/DeviceCalendar.h"
#include "DeviceCalendar/DeviceCalendarIcs.h"

namespace {

const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
const char* kId = "4d6c7a93-155a-44b1-8d63-6881381473a6";
std::map<std::string, double> g_rate;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)state.iterations());
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

std::string BigEvent() {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:big\r\nDTSTART;TZID=Europe/Stockholm:20250301T080000\r\n"
                  "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\r\n";
  for (int i = 0; i < 40; i++) s += "EXDATE:2025" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "10T080000\r\n";
  s += "SUMMARY:";
  for (int i = 0; i < 60; i++) s += "word\\, ";
  s += "\r\n";
  while (s.size() < 8192 - 40) s += "X-FILLER:" + std::string(60, 'f') + "\r\n ok\r\n";
  s += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  s.resize(8192 - 2);
  s += "\r\n";
  return s;
}

const std::string& Event() {
  static std::string e = BigEvent();
  return e;
}

void BM_Parse(benchmark::State& state) {
  DeviceCalendarIcsEvent e;
  double t = Now();
  for (auto _ : state) benchmark::DoNotOptimize(DeviceCalendarIcs_Parse(&e, Event().data(), (int)Event().size(), NULL, "Europe/Stockholm"));
  Note(state, "parse", t);
}

void BM_ParseReference(benchmark::State& state) {
  const char* p = Event().data();
  size_t n = Event().size();
  double t = Now();
  for (auto _ : state) {
    size_t lines = 0;
    for (const char* q = p; (q = (const char*)memchr(q, '\n', n - (size_t)(q - p))) != NULL; q++) lines++;
    benchmark::DoNotOptimize(lines);
  }
  Note(state, "parse_ref", t);
}

int Count(void* context, const DeviceCalendarOccurrence*) {
  (*(int*)context)++;
  return 0;
}

void BM_Expand400(benchmark::State& state) {
  std::string text = "BEGIN:VEVENT\r\nUID:d\r\nDTSTART:20250101T080000\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
  DeviceCalendarIcsEvent e;
  DeviceCalendarIcs_Parse(&e, text.data(), (int)text.size(), NULL, NULL);
  double t = Now();
  for (auto _ : state) {
    int n = 0;
    DeviceCalendarRRule_Expand(&e, NULL, 0, e.start, e.start + 400ull * 86400000, Count, &n);
    benchmark::DoNotOptimize(n);
  }
  Note(state, "expand", t);
}

void BM_Localtime400(benchmark::State& state) {
  time_t base = 1735714800;
  double t = Now();
  for (auto _ : state) {
    struct tm tm;
    for (int i = 0; i < 400; i++) {
      time_t x = base + (time_t)i * 86400;
      benchmark::DoNotOptimize(localtime_r(&x, &tm));
    }
  }
  Note(state, "expand_ref", t);
}

uint64_t g_worstCount = 0;

int CountInstant(void* context, uint64_t) {
  (*(uint64_t*)context)++;
  return 0;
}

void WorstRule(benchmark::State& state, int64_t year, const char* name) {
  const char* text = "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,"
                     "17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";
  DeviceCalendarRRule rule;
  DeviceCalendarRRule_Parse(&rule, text, (int)strlen(text));
  uint64_t start = DeviceCalendarRRule_LocalInstant(year, 0, 1, 8, 0, 0);
  double t = Now();
  for (auto _ : state) {
    uint64_t n = 0;
    DeviceCalendarRRule_Walk(&rule, start, DEVICECALENDAR_TIME_END, CountInstant, &n);
    g_worstCount = n;
  }
  Note(state, name, t);
  state.counters["instants"] = (double)g_worstCount;
}

void BM_WorstRule0100(benchmark::State& state) { WorstRule(state, 100, "worst0100"); }
void BM_WorstRule(benchmark::State& state) { WorstRule(state, 1971, "worst"); }

void BM_WorstReference(benchmark::State& state) {
  uint64_t n = g_worstCount > 0 ? g_worstCount : 3652059;
  time_t base = 31532400;  // 1971-01-01
  double t = Now();
  for (auto _ : state) {
    struct tm tm;
    for (uint64_t i = 0; i < n; i++) {
      time_t x = base + (time_t)i * 86400;
      benchmark::DoNotOptimize(localtime_r(&x, &tm));
    }
  }
  Note(state, "worst_ref", t);
}

DeviceCalendar* g_cal = NULL;
char g_root[256];

void BM_CommitPut(benchmark::State& state) {
  std::string content = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250301T100000Z\r\nSUMMARY:one put\r\nEND:VEVENT\r\n";
  DeviceCalendarOp op{1, "a.ics", content.data(), (uint32_t)content.size(), NULL};
  uint64_t k = 0;
  double t = Now();
  for (auto _ : state) {
    char tx[32];
    snprintf(tx, sizeof(tx), "tx%llu", (unsigned long long)k++);
    benchmark::DoNotOptimize(DeviceCalendar_Commit(g_cal, &op, 1, tx, 0, 0, 0, NULL, NULL));
  }
  Note(state, "commit", t);
}

void WriteSync(const char* path, const std::string& data) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, data.data(), data.size()) < 0) perror("write");
  fsync(fd);
  close(fd);
}

void BM_CommitReference(benchmark::State& state) {
  std::string content = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250301T100000Z\r\nSUMMARY:one put\r\nEND:VEVENT\r\n";
  std::string description(420, 'd');
  std::string folder = std::string("calendars/") + kId;
  double t = Now();
  for (auto _ : state) {
    WriteSync((folder + "/ref-a.ics").c_str(), content);
    WriteSync((folder + "/ref-calendar.json").c_str(), description);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(fd);
    close(fd);
  }
  Note(state, "commit_ref", t);
}

BENCHMARK(BM_Parse);
BENCHMARK(BM_ParseReference);
BENCHMARK(BM_Expand400);
BENCHMARK(BM_Localtime400);
BENCHMARK(BM_WorstRule0100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstRule)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstReference)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitPut)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitReference)->Unit(benchmark::kMicrosecond);

void Ratio(const char* what, const char* ours, const char* ref, const char* unit) {
  if (g_rate.count(ours) == 0 || g_rate.count(ref) == 0) return;
  printf("%-44s %12.0f %s/s   reference %12.0f %s/s   ratio %.2f\n", what, g_rate[ours], unit, g_rate[ref], unit,
         g_rate[ref] / g_rate[ours]);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", kZone, 1);
  tzset();
  char tmpl[] = "/tmp/tuvo-calbench-XXXXXX";
  if (mkdtemp(tmpl) == NULL || chdir(tmpl) != 0) return 1;
  snprintf(g_root, sizeof(g_root), "%s", tmpl);
  if (DeviceCalendar_Open(kId, NULL, 1700000000000ull, &g_cal) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  DeviceCalendar_Dispose(g_cal);
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("8192-byte event parses vs memchr line splits", "parse", "parse_ref", "op");
  Ratio("400-day daily expansions vs 400 localtime_r", "expand", "expand_ref", "op");
  Ratio("worst capped rule walks vs same localtime_r", "worst", "worst_ref", "op");
  if (g_rate.count("worst0100")) printf("%-44s %12.0f op/s\n", "same rule from the year 0100 (one year)", g_rate["worst0100"]);
  Ratio("one-put commits vs raw write+fsync", "commit", "commit_ref", "op");
  std::string cleanup = std::string("rm -rf ") + g_root;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
