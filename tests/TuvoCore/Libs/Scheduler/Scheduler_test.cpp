#include "Scheduler/Scheduler.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "time/time.h"

namespace {

struct Firing {
  intptr_t id;
  uint64_t monotonic;
  uint64_t wall;
  uint64_t next;
};
std::vector<Firing> g_Fired;

void record(void* context, uint64_t monotonic, uint64_t wall, uint64_t next) {
  g_Fired.push_back({(intptr_t)context, monotonic, wall, next});
}

void* Ctx(intptr_t id) { return (void*)id; }

uint64_t MachineRealtimeMS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

// ms of a UTC date and time.
uint64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return (uint64_t)timegm(&t) * 1000u;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Fired.clear();
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Scheduler_Initialize());
  }
  void TearDown() override {
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    Platform_SetRealtimeMS(MachineRealtimeMS());
  }
  // One pass of the scheduler task at a chosen monotonic time.
  static void Pass(uint64_t now) { Scheduler_Work(g_Scheduler->task, now); }
  static std::vector<intptr_t> Ids() {
    std::vector<intptr_t> ids;
    for (const Firing& f : g_Fired) ids.push_back(f.id);
    return ids;
  }
};

}  // namespace

TEST(SchedulerAlign, GridTimes) {
  const uint64_t day = Utc(2024, 5, 1, 0, 0, 0);
  auto at = [&](int h, int m, int s, int ms = 0) { return day + (uint64_t)((h * 3600 + m * 60 + s) * 1000 + ms); };
  struct {
    uint64_t now;
    uint64_t period;
    uint64_t want;
  } cases[] = {
      {at(12, 3, 10), 300000, at(12, 5, 0)},       // 5 minutes on the hour grid
      {at(12, 5, 0), 300000, at(12, 10, 0)},       // always later than now
      {at(12, 55, 59), 420000, at(12, 56, 0)},     // 7 minutes: 7, 14, ..., 56 past the hour
      {at(12, 56, 0), 420000, at(13, 0, 0)},       // then the full hour
      {at(13, 0, 0), 420000, at(13, 7, 0)},
      {at(8, 0, 0, 1), 1000, at(8, 0, 1)},         // every full second
      {at(8, 0, 0, 999), 1000, at(8, 0, 1)},
      {at(8, 0, 58, 400), 1500, at(8, 0, 58, 500)},  // 1.5 s steps from the minute
      {at(8, 0, 59, 0), 1500, at(8, 1, 0)},
      {at(8, 0, 0), 1500, at(8, 0, 1, 500)},
      {at(8, 0, 30), 60000, at(8, 1, 0)},          // period equal to its unit
      {at(1, 0, 0), 5400000, at(1, 30, 0)},        // 90 minutes on the day grid
      {at(22, 30, 0), 5400000, day + 86400000},    // the next day's start ends the grid
      {at(23, 59, 59), 86400000, day + 86400000},  // midnight UTC
      {day, 604800000, Utc(2024, 5, 2, 0, 0, 0)},  // weeks count from 1970-01-01, a Thursday
      {day, 2592000000ull, (day / 2592000000ull + 1) * 2592000000ull},
      {0, 1000, 1000},
      {day, 2592000001ull, 0},                     // above 30 days
      {day, 0x100000000ull, 0},
      {day, 0, 0},                                 // no grid for a zero period
  };
  for (auto c : cases) EXPECT_EQ(c.want, Scheduler_Align(c.now, c.period)) << c.now << " / " << c.period;
}

TEST_F(SchedulerTest, RunsAsTheWorkerTaskScheduler) {
  StateMachineTask* task = g_Scheduler->task;
  ASSERT_NE(nullptr, task);
  EXPECT_STREQ("Scheduler", task->name.text);
  EXPECT_EQ(g_Scheduler, task->user);
  EXPECT_EQ(1, g_StateMachineWorker.tasks.count);
  EXPECT_EQ(1, Scheduler_Initialize()) << "only one scheduler";
  EXPECT_EQ(1, g_StateMachineWorker.tasks.count);

  SchedulerTimer* timer = Scheduler_New(Ctx(1), record, 1000, 0);
  ASSERT_NE(nullptr, timer);
  uint64_t due = timer->next;
  uint64_t now = due - 1;
  StateMachineWorker_Work(&now);
  EXPECT_TRUE(g_Fired.empty());
  now = due;
  StateMachineWorker_Work(&now);
  ASSERT_EQ(1u, g_Fired.size()) << "fired by a pass of the worker";
  EXPECT_EQ(due, g_Fired[0].monotonic);
  EXPECT_EQ(0u, g_Fired[0].next) << "a one-shot timer is told it will not fire again";
  EXPECT_EQ(nullptr, Scheduler_Get(Ctx(1))) << "and is freed";
}

TEST_F(SchedulerTest, OneShotTimers) {
  uint64_t before = SystemMonotonicMS(NULL);
  SchedulerTimer* a = Scheduler_New(Ctx(1), record, 1000, 0);
  uint64_t after = SystemMonotonicMS(NULL);
  ASSERT_NE(nullptr, a);
  EXPECT_LE(before + 1000, a->next);
  EXPECT_GE(after + 1000, a->next);
  SchedulerTimer* b = Scheduler_New(Ctx(2), record, 1000, 0);
  SchedulerTimer* r = Scheduler_New(Ctx(3), record, 10, SCHEDULER_FLAG_REPEAT);
  uint64_t due = b->next;
  ASSERT_GE(due, a->next);
  r->next = due;

  Pass(due);
  EXPECT_EQ((std::vector<intptr_t>{1}), Ids()) << "the first one-shot ends the pass";
  Pass(due);
  EXPECT_EQ((std::vector<intptr_t>{1, 2}), Ids()) << "the second fires in the next pass";
  EXPECT_EQ(nullptr, Scheduler_Get(Ctx(1)));
  EXPECT_EQ(nullptr, Scheduler_Get(Ctx(2)));
  EXPECT_EQ(r, Scheduler_Get(Ctx(3)));
  // The repeating timer after them waited as well, then fired in the pass
  // that no one-shot ended.
  g_Fired.clear();
  Pass(due);
  EXPECT_EQ((std::vector<intptr_t>{3}), Ids());
  EXPECT_EQ(due + 10, g_Fired[0].next);
}

TEST_F(SchedulerTest, LateRepeatingTimerCatchesUpOncePerPass) {
  SchedulerTimer* t = Scheduler_New(Ctx(1), record, 1000, SCHEDULER_FLAG_REPEAT);
  ASSERT_NE(nullptr, t);
  const uint64_t start = t->next - 1000;
  const uint64_t now = start + 5500;  // the task did not run for five periods
  for (int i = 0; i < 8; i++) Pass(now);
  ASSERT_EQ(5u, g_Fired.size());
  for (size_t i = 0; i < g_Fired.size(); i++) EXPECT_EQ(start + 1000 * (i + 2), g_Fired[i].next);
  EXPECT_EQ(start + 6000, t->next);
  Pass(start + 6000);
  EXPECT_EQ(6u, g_Fired.size());
}

TEST_F(SchedulerTest, AlignedTimersOnTheWallClock) {
  const uint64_t base = Utc(2024, 5, 1, 12, 3, 10);
  ASSERT_EQ(0, SetSystemTimeMS(&base));
  SchedulerTimer* t = Scheduler_New(Ctx(1), record, 300000, SCHEDULER_FLAG_WALL | SCHEDULER_FLAG_REPEAT |
                                                                  SCHEDULER_FLAG_ALIGN);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(Utc(2024, 5, 1, 12, 5, 0), t->next);
  Pass(1);
  EXPECT_TRUE(g_Fired.empty()) << "the monotonic time of the pass does not matter";
  const uint64_t due = Utc(2024, 5, 1, 12, 5, 0) + 200;
  ASSERT_EQ(0, SetSystemTimeMS(&due));
  Pass(1);
  ASSERT_EQ(1u, g_Fired.size());
  EXPECT_EQ(Utc(2024, 5, 1, 12, 10, 0), g_Fired[0].next);
  EXPECT_GE(g_Fired[0].wall, due);
  Pass(1);
  EXPECT_EQ(1u, g_Fired.size());

  // An aligned monotonic timer lies on the grid of its own clock.
  SchedulerTimer* m = Scheduler_New(Ctx(2), record, 1000, SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_ALIGN);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, m->next % 1000);
  Pass(m->next + 2500);  // late: goes straight to the next grid time after now
  ASSERT_EQ(2u, g_Fired.size());
  EXPECT_EQ(g_Fired[1].monotonic + 500, g_Fired[1].next);
}

TEST_F(SchedulerTest, WallTimerAfterTheClockJumpsFrom1970IsRebased) {
  // Started before the clock was set: the wall clock reads early 1970.
  const uint64_t early = 3600000;
  ASSERT_EQ(0, SetSystemTimeMS(&early));
  SchedulerTimer* t = Scheduler_New(Ctx(1), record, 60000, SCHEDULER_FLAG_WALL | SCHEDULER_FLAG_REPEAT);
  ASSERT_NE(nullptr, t);
  const uint64_t phase = t->next % 60000;
  // Network time arrives: the clock steps to the present.
  const uint64_t today = MachineRealtimeMS();
  ASSERT_EQ(0, SetSystemTimeMS(&today));
  for (int i = 0; i < 20; i++) Pass(1);
  ASSERT_EQ(1u, g_Fired.size()) << "fires once, not once per missed minute";
  uint64_t wall = g_Fired[0].wall;
  EXPECT_GT(t->next, wall) << "the next due time lies after now";
  EXPECT_LE(t->next - wall, 60000u);
  EXPECT_EQ(phase, t->next % 60000) << "on the timer's own minute phase";
  EXPECT_EQ(t->next, g_Fired[0].next);

  // Up to a day behind, a wall timer still catches up period by period.
  struct {
    uint64_t behind;  // ms of the due time behind the wall clock
    size_t firings;   // in ten passes
  } cases[] = {
      {86400000ull + 120000, 1},  // more than a day: once, then re-based
      {4 * 60000 + 30000, 5},     // four and a half minutes: five catch-up firings
      {86400000ull - 60000, 10},  // just under a day: still catching up
  };
  for (auto c : cases) {
    g_Fired.clear();
    t->next = SystemTimeMS(NULL) - c.behind;
    for (int i = 0; i < 10; i++) Pass(1);
    EXPECT_EQ(c.firings, g_Fired.size()) << c.behind;
  }
}

TEST_F(SchedulerTest, MonotonicTimersIgnoreWallClockSteps) {
  SchedulerTimer* t = Scheduler_New(Ctx(1), record, 500, SCHEDULER_FLAG_REPEAT);
  ASSERT_NE(nullptr, t);
  uint64_t due = t->next;
  const uint64_t future = MachineRealtimeMS() + 10ull * 365 * 86400000;
  ASSERT_EQ(0, SetSystemTimeMS(&future));
  Pass(due - 1);
  EXPECT_TRUE(g_Fired.empty());
  Pass(due);
  EXPECT_EQ(1u, g_Fired.size());
  const uint64_t past = 86400000;
  ASSERT_EQ(0, SetSystemTimeMS(&past));
  Pass(due + 500);
  EXPECT_EQ(2u, g_Fired.size());
}

namespace {
int g_Spawned;
void spawnOnce(void* context, uint64_t, uint64_t, uint64_t) {
  g_Fired.push_back({(intptr_t)context, 0, 0, 0});
  if (g_Spawned++ == 0) Scheduler_New(Ctx(9), record, 0, 0);  // due at once
}
}  // namespace

TEST_F(SchedulerTest, TimersCreatedByATimerFireInTheSamePass) {
  g_Spawned = 0;
  SchedulerTimer* t = Scheduler_New(Ctx(1), spawnOnce, 100, SCHEDULER_FLAG_REPEAT);
  ASSERT_NE(nullptr, t);
  Pass(t->next);
  EXPECT_EQ((std::vector<intptr_t>{1, 9}), Ids());
}

TEST_F(SchedulerTest, RemoveGetAndDispose) {
  SchedulerTimer* a = Scheduler_New(Ctx(1), record, 100, SCHEDULER_FLAG_REPEAT);
  SchedulerTimer* b = Scheduler_New(Ctx(1), record, 200, SCHEDULER_FLAG_REPEAT);
  SchedulerTimer* c = Scheduler_New(Ctx(2), record, 300, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a, Scheduler_Get(Ctx(1)));
  EXPECT_EQ(1, Scheduler_Remove(Ctx(7)));
  EXPECT_EQ(0, Scheduler_Remove(Ctx(1)));
  EXPECT_EQ(b, Scheduler_Get(Ctx(1))) << "only the first timer of a context goes";
  EXPECT_EQ(nullptr, Scheduler_Get(Ctx(7)));
  uint64_t bNext = b->next;
  Pass(bNext + 1000);
  ASSERT_EQ((std::vector<intptr_t>{1, 2}), Ids());
  EXPECT_EQ(bNext + 200, g_Fired[0].next) << "the removed timer no longer fires; the second one does";

  StateMachineTask* task = g_Scheduler->task;
  Scheduler_Dispose();  // frees the remaining timers (the leak checker watches)
  EXPECT_EQ(nullptr, g_Scheduler);
  EXPECT_EQ(1, task->deleted);
  Scheduler_Dispose();
  EXPECT_EQ(nullptr, Scheduler_New(Ctx(3), record, 1, 0)) << "no module, no timer";
  EXPECT_EQ(1, Scheduler_Remove(Ctx(2)));
  EXPECT_EQ(nullptr, Scheduler_Get(Ctx(2)));
  uint64_t now = 5;
  StateMachineWorker_Work(&now);  // the worker frees the deleted task
  EXPECT_EQ(0, g_StateMachineWorker.tasks.count);
  ASSERT_EQ(0, Scheduler_Initialize());
}

namespace {
std::vector<std::string> g_Logged;
void keep(NLogSink*, const NLogRecord* r) {
  g_Logged.push_back(std::string(NLog_LevelString(r->level)) + " " + (r->tag ? r->tag : "-") + " " + r->message);
}
}  // namespace

TEST_F(SchedulerTest, RefusesAForeignTask) {
  static NLogSink sink = {"test", NLOG_TRC, keep, NULL, NULL};
  NLog_Shutdown();
  NLog_Initialize();
  NLog_AddSink(&sink);
  SchedulerTimer* t = Scheduler_New(Ctx(1), record, 0, 0);
  ASSERT_NE(nullptr, t);
  StateMachineTask foreign = {};
  int other = 0;
  foreign.user = &other;
  Scheduler_Work(&foreign, t->next + 10);
  EXPECT_TRUE(g_Fired.empty());
  ASSERT_EQ(1u, g_Logged.size());
  EXPECT_EQ("ERR Scheduler Scheduler_Work: Invalid StateMachineTask context!", g_Logged[0]);
  NLog_Shutdown();
}

TEST_F(SchedulerTest, OutOfMemory) {
  Scheduler_Dispose();
  WAllocator_FailAfter(0);
  EXPECT_EQ(-1, Scheduler_Initialize());
  WAllocator_FailAfter(1);
  EXPECT_EQ(-2, Scheduler_Initialize()) << "record taken, task refused";
  EXPECT_EQ(nullptr, g_Scheduler);
  WAllocator_FailAfter(-1);
  ASSERT_EQ(0, Scheduler_Initialize());
  WAllocator_FailAfter(0);
  EXPECT_EQ(nullptr, Scheduler_New(Ctx(1), record, 10, 0));
  WAllocator_FailAfter(1);
  EXPECT_EQ(nullptr, Scheduler_New(Ctx(1), record, 10, 0)) << "timer taken, list node refused";
  WAllocator_FailAfter(-1);
  EXPECT_EQ(0, g_Scheduler->timers.count);
}

TEST(SchedulerText, SecondsToString) {
  struct {
    uint32_t seconds;
    const char* want;
  } cases[] = {{0, "0s"},         {59, "59s"},           {60, "1m 0s"},          {3725, "1h 2m 5s"},
               {86400, "1d 0h 0m 0s"}, {90061, "1d 1h 1m 1s"}, {4294967295u, "49710d 6h 28m 15s"}};
  for (auto c : cases) {
    char* text = seconds_to_string(c.seconds);
    EXPECT_EQ(g_TimeBuffer, text);
    EXPECT_STREQ(c.want, text);
  }
}
