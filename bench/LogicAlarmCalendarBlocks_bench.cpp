// Cost of the alarm and calendar logic blocks.
//
// 1. Project: one pass of 1000 Alarm blocks (state input wired, the store's
//    status and remaining delay read back). Reference: 1000 direct
//    Alarms_GetStatus and Alarms_GetRemainingDelay calls.
// 2. Project: one tick of 100 BVSSchedule blocks over 16 calendars (the table
//    holds 16) of 32 weekly events each. Reference: 100 direct
//    DeviceCalendar_GetState calls on the same calendars.
// Run: build/release/bench/LogicAlarmCalendarBlocks_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Alarms/Alarms.h"
#include "DeviceCalendar/DeviceCalendar.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "Folder/Folder.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "Platform/Platform.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "portability/portability.h"

namespace {

std::map<std::string, double> g_rate;
std::vector<LogicBlock*> g_alarmBlocks, g_calendarBlocks;
std::vector<void*> g_alarms, g_calendars;
std::vector<DeviceCalendar*> g_open;
uint8_t g_state = 1;
const uint64_t kNow = 1740000000000ull;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

LogicBlock* MakeBlock(int type, const char* uuidText, const char* constants) {
  LogicBlock* b = (LogicBlock*)calloc(1, sizeof(LogicBlock));
  b->type = (uint32_t)type;
  uuid_Parse(&b->id_uuid, uuidText);
  b->constant = json_loads(constants, 0, NULL);
  return b;
}

std::string Utc(uint64_t ms) {
  time_t s = (time_t)(ms / 1000);
  struct tm tm;
  gmtime_r(&s, &tm);
  char out[32];
  strftime(out, sizeof(out), "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

bool Prepare() {
  if (StateMachineWorker_Initialize() != 0 || Services_InitializeGlobal() != 0 || Alarms_Initialize() != 0 ||
      DeviceCalendarService_Initialize() != 0)
    return false;
  for (int i = 0; i < 1000; i++) {
    char id[37];
    snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d", i);
    LogicBlock* b = MakeBlock(502, id, "{\"Title\":\"T\",\"Delay\":60000}");
    void* context = NULL;
    if (Logics_Alarm_Initialize(b, &context) != 0) return false;
    LogicSlot* slot = NULL;
    if (Logics_Alarm_GetInputPtr(context, "BOOL", "State", &slot) != 1) return false;
    *slot = &g_state;
    g_alarmBlocks.push_back(b);
    g_alarms.push_back(context);
  }
  for (int c = 0; c < 16; c++) {
    char id[37];
    snprintf(id, sizeof(id), "0b7e5f52-3a0c-4d9e-9f7b-%012d", c);
    DeviceCalendar* cal = NULL;
    if (DeviceCalendarService_Open(id, NULL, &cal) != 0) return false;
    for (int e = 0; e < 32; e++) {
      std::string name = "e" + std::to_string(e);
      uint64_t start = kNow - 20ull * 86400000 + (uint64_t)e * 3600000;
      std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:" + name +
                        "\r\nDTSTAMP:" + Utc(kNow) + "\r\nDTSTART:" + Utc(start) + "\r\nDTEND:" + Utc(start + 1800000) +
                        "\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:" + name + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
      std::string file = name + ".ics";
      DeviceCalendarOp op = {DeviceCalendarOp_Put, file.c_str(), ics.c_str(), (uint32_t)ics.size(), NULL};
      DeviceCalendarCommitResult r;
      std::string tx = "t" + std::to_string(e);
      if (DeviceCalendar_Commit(cal, &op, 1, tx.c_str(), 0, 0, 0, NULL, &r) != 0) return false;
    }
    g_open.push_back(cal);
  }
  for (int i = 0; i < 100; i++) {
    char id[37];
    snprintf(id, sizeof(id), "0b7e5f52-3a0c-4d9e-9f7b-%012d", i % 16);
    LogicBlock* b = MakeBlock(802, id, "{}");
    void* context = NULL;
    if (Logics_BVSSchedule_Initialize(b, &context) != 0) return false;
    g_calendarBlocks.push_back(b);
    g_calendars.push_back(context);
  }
  g_SystemTimeMS_IsSet = 1;
  for (void* c : g_calendars) Logics_BVSSchedule_Work(c, 1, 0);  // first states computed
  return true;
}

void BM_AlarmBlocks(benchmark::State& state) {
  double t = Now();
  double now = 10;
  for (auto _ : state) {
    now += 1;
    for (void* c : g_alarms) Logics_Alarm_Work(c, now, 0);
  }
  Note(state, "alarm", t);
}

void BM_AlarmDirect(benchmark::State& state) {
  std::vector<std::string> ids;
  for (LogicBlock* b : g_alarmBlocks) ids.push_back(b->id_uuid.text);
  double t = Now();
  for (auto _ : state) {
    for (const std::string& id : ids) {
      uint8_t a, s, b;
      int32_t n;
      uint64_t d;
      benchmark::DoNotOptimize(Alarms_GetStatus(id.c_str(), &a, &s, &b, &n));
      benchmark::DoNotOptimize(Alarms_GetRemainingDelay(id.c_str(), 10000, &d));
    }
  }
  Note(state, "alarm_ref", t);
}

void BM_CalendarBlocks(benchmark::State& state) {
  double t = Now();
  for (auto _ : state)
    for (void* c : g_calendars) Logics_BVSSchedule_Work(c, 2, 1);
  Note(state, "calendar", t);
}

void BM_CalendarDirect(benchmark::State& state) {
  DeviceCalendarState s;
  double t = Now();
  for (auto _ : state)
    for (int i = 0; i < 100; i++)
      benchmark::DoNotOptimize(DeviceCalendar_GetState(g_open[i % 16], SystemTimeMS(NULL), true, NULL, &s));
  Note(state, "calendar_ref", t);
}

BENCHMARK(BM_AlarmBlocks)->MinTime(1.0);
BENCHMARK(BM_AlarmDirect)->MinTime(1.0);
BENCHMARK(BM_CalendarBlocks)->MinTime(1.0);
BENCHMARK(BM_CalendarDirect)->MinTime(1.0);

void Ratio(const char* what, const char* ours, const char* ref) {
  if (!g_rate.count(ours) || !g_rate.count(ref)) return;
  printf("%-56s %10.1f op/s   reference %10.1f op/s   ratio %.2f\n", what, g_rate[ours], g_rate[ref],
         g_rate[ref] / g_rate[ours]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/LogicAlarmCalendarBlocks_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) return 1;
  if (!Prepare()) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("pass of 1000 Alarm blocks vs 1000 status+delay reads", "alarm", "alarm_ref");
  Ratio("tick of 100 BVSSchedule blocks vs 100 GetState calls", "calendar", "calendar_ref");
  for (void* c : g_alarms) Logics_Alarm_Dispose(c);
  for (void* c : g_calendars) Logics_BVSSchedule_Dispose(c);
  for (LogicBlock* b : g_alarmBlocks) {
    json_decref(b->constant);
    free(b);
  }
  for (LogicBlock* b : g_calendarBlocks) {
    json_decref(b->constant);
    free(b);
  }
  Alarms_Dispose();
  DeviceCalendarService_Dispose();
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
