#include "StateMachineWorker/StateMachineWorker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

namespace {

// Clocks the worker reads in these tests, and what it asked to sleep.
uint64_t g_Mono, g_Wall;
int64_t g_Process;
std::vector<uint32_t> g_Sleeps;

uint64_t FakeMono(void) { return g_Mono; }
uint64_t FakeWall(void) { return g_Wall; }
int64_t FakeProcess(void) { return g_Process; }
void FakeSleep(uint32_t micros) { g_Sleeps.push_back(micros); }

// A task's behaviour: its name goes into the trace, then the action runs.
struct Probe {
  std::string label;
  std::vector<std::string>* trace;
  std::vector<uint64_t>* nows = nullptr;
  int64_t cost = 0;  // process-clock units one run uses
  int runs = 0;
  std::function<void(StateMachineTask*, Probe*)> action;
};

void ProbeWork(StateMachineTask* task, uint64_t now) {
  Probe* p = (Probe*)task->context;
  EXPECT_EQ(task->user, task->context);
  p->runs++;
  p->trace->push_back(p->label);
  if (p->nows != nullptr) p->nows->push_back(now);
  g_Process += p->cost;
  if (p->action) p->action(task, p);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Mono = 0;
    g_Wall = 1000000;
    g_Process = 0;
    g_Sleeps.clear();
    StateMachineWorkerClock clock = {FakeMono, FakeWall, FakeProcess, FakeSleep};
    StateMachineWorker_SetClock(&clock);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }
  void TearDown() override {
    StateMachineWorker_Dispose();
    StateMachineWorker_SetClock(NULL);
  }

  Probe* NewProbe(const std::string& label) {
    probes_.push_back(std::make_unique<Probe>());
    Probe* p = probes_.back().get();
    p->label = label;
    p->trace = &trace_;
    return p;
  }
  StateMachineTask* Task(const std::string& label, const char* sub = NULL) {
    StateMachineTask* t = StateMachineWorker_CreateTask(NewProbe(label), ProbeWork, label.c_str(), sub);
    EXPECT_NE(t, nullptr);
    return t;
  }
  StateMachineTask* Prio(const std::string& label) {
    StateMachineTask* t = StateMachineWorker_CreatePrio(NewProbe(label), ProbeWork);
    EXPECT_NE(t, nullptr);
    return t;
  }
  static Probe* P(StateMachineTask* t) { return (Probe*)t->context; }
  // One pass; its trace entries joined by ",", "-" for a pass that ran nothing.
  std::string Pass() {
    size_t before = trace_.size();
    uint64_t now = g_Mono;
    EXPECT_EQ(StateMachineWorker_Work(&now), now);
    std::string s;
    for (size_t i = before; i < trace_.size(); i++) s += (s.empty() ? "" : ",") + trace_[i];
    return s.empty() ? "-" : s;
  }
  std::string Passes(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? " " : "") + Pass();
    return s;
  }

  std::vector<std::string> trace_;
  std::vector<std::unique_ptr<Probe>> probes_;
};

struct RotationCase {
  int normal, prio, passes;
  const char* want;
};

class WorkerRotation : public WorkerTest, public ::testing::WithParamInterface<RotationCase> {};

// Every priority task on every pass, then exactly one normal task in turn.
TEST_P(WorkerRotation, PrioEveryPassOneNormalInTurn) {
  const RotationCase& c = GetParam();
  for (int i = 0; i < c.prio; i++) Prio("P" + std::to_string(i));
  for (int i = 0; i < c.normal; i++) Task(std::string(1, (char)('A' + i)));
  EXPECT_EQ(Passes(c.passes), c.want);
  // Throttle off: every pass still yields with a zero sleep.
  EXPECT_EQ(g_Sleeps, std::vector<uint32_t>(c.passes, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerRotation,
                         ::testing::Values(RotationCase{3, 2, 7, "P0,P1,A P0,P1,B P0,P1,C P0,P1,A P0,P1,B P0,P1,C P0,P1,A"},
                                           RotationCase{1, 0, 3, "A A A"}, RotationCase{0, 2, 3, "P0,P1 P0,P1 P0,P1"},
                                           RotationCase{4, 1, 6, "P0,A P0,B P0,C P0,D P0,A P0,B"},
                                           RotationCase{0, 0, 2, "- -"}));

TEST_F(WorkerTest, WorkGetsThePassTime) {
  std::vector<uint64_t> nows;
  P(Task("A"))->nows = &nows;
  P(Prio("P"))->nows = &nows;
  g_Mono = 4242;
  EXPECT_EQ(StateMachineWorker_Work(NULL), 4242u);  // NULL: the worker reads the clock
  uint64_t given = 777;
  EXPECT_EQ(StateMachineWorker_Work(&given), 777u);
  EXPECT_EQ(nows, (std::vector<uint64_t>{4242, 4242, 777, 777}));
}

TEST_F(WorkerTest, NamesIdsAndContext) {
  struct NameCase {
    const char* name;
    const char* sub;
    const char* want;
  } cases[] = {{"Service", "Alarms", "Service/Alarms"}, {"Logic", NULL, "Logic"}, {"Spotprice", "", "Spotprice"},
               {"S", "a-much-longer-sub-name-than-the-start", "S/a-much-longer-sub-name-than-the-start"}};
  uint32_t id = 0;
  for (const NameCase& c : cases) {
    int owner;
    StateMachineTask* t = StateMachineWorker_CreateTask(&owner, ProbeWork, c.name, c.sub);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name.text, c.want);
    EXPECT_EQ(t->id, id++);
    EXPECT_EQ(t->context, &owner);
    EXPECT_EQ(t->user, &owner);
    EXPECT_EQ(t->deleted, 0);
    EXPECT_EQ(t->suspendedUntil, 0u);
    StateMachineTask* p = StateMachineWorker_CreatePrio(&owner, ProbeWork);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name.length, 0u);
    EXPECT_EQ(p->id, id++);  // one counter for both kinds
  }
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 4);
  EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 4);
}

// Whatever allocation fails, nothing is linked and nothing leaks (LeakSanitizer).
TEST_F(WorkerTest, CreationWithoutMemoryLeavesNothing) {
  const char* sub = "a-sub-name-long-enough-to-make-the-text-grow";
  for (int grant = 0;; grant++) {
    WAllocator_FailAfter(grant);
    StateMachineTask* t = StateMachineWorker_CreateTask(NULL, ProbeWork, "Name", sub);
    WAllocator_FailAfter(-1);
    if (t != NULL) {
      EXPECT_GE(grant, 3);  // task, text, grown text, node
      EXPECT_EQ(t->id, 0u);
      break;
    }
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
  }
  for (int grant = 0;; grant++) {
    WAllocator_FailAfter(grant);
    StateMachineTask* t = StateMachineWorker_CreatePrio(NULL, ProbeWork);
    WAllocator_FailAfter(-1);
    if (t != NULL) break;
    EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 0);
  }
}

// One normal task, so every pass is its turn. Between passes the test sets the
// clocks and may suspend or resume the task as another task would.
enum Action { NONE, SUSPEND_MS, SUSPEND_UNTIL_WALL, RESUME };
struct Step {
  uint64_t mono, wall;
  Action action;
  uint64_t arg;
  bool runs;
};
struct SuspendCase {
  const char* name;
  std::vector<Step> steps;
};

const SuspendCase kSuspendCases[] = {
    {"monotonic deadline",
     {{1000, 0, SUSPEND_MS, 500, false}, {1499, 0, NONE, 0, false}, {1500, 0, NONE, 0, true}, {1501, 0, NONE, 0, true}}},
    {"zero ms waits for resume",
     {{1000, 0, SUSPEND_MS, 0, false}, {1ull << 40, 0, NONE, 0, false}, {1ull << 41, 0, RESUME, 0, true}}},
    {"wall deadline must be strictly past",
     {{10, 4000, SUSPEND_UNTIL_WALL, 5000, false}, {20, 4999, NONE, 0, false}, {2009, 5000, NONE, 0, false},
      {2009, 5001, NONE, 0, true}}},
    // A wall clock stepped back a year: the wait lasts its length and the
    // slack on the monotonic clock, not the year.
    {"wall clock stepped back a year ends after the wait's length",
     {{10, 400ull * 86400000 + 9000, SUSPEND_UNTIL_WALL, 400ull * 86400000 + 9500, false},
      {20, 9000, NONE, 0, false}, {1509, 9100, NONE, 0, false}, {1510, 9200, NONE, 0, true}}},
    {"a far wall deadline does not wrap the monotonic one",
     {{10, 100, SUSPEND_UNTIL_WALL, ~0ull, false}, {1ull << 62, 200, NONE, 0, false}}},
    {"resume clears a wall deadline", {{10, 100, SUSPEND_UNTIL_WALL, 5000, false}, {20, 100, RESUME, 0, true}}},
    {"early resume of a monotonic deadline", {{10, 0, SUSPEND_MS, 100000, false}, {20, 0, RESUME, 0, true}}},
    {"ms suspension keeps an earlier wall deadline",
     {{10, 100, SUSPEND_UNTIL_WALL, 5000, false}, {20, 100, SUSPEND_MS, 100000, false}, {30, 5001, NONE, 0, true}}},
    {"wall clock stepped back keeps waiting",
     {{10, 9000, SUSPEND_UNTIL_WALL, 8000, true}, {20, 100, SUSPEND_UNTIL_WALL, 8000, false},
      {30, 7999, NONE, 0, false}, {40, 8001, NONE, 0, true}}},
};

class WorkerSuspend : public WorkerTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(WorkerSuspend, RunsOnlyWhenDue) {
  StateMachineTask* t = Task("T");
  for (size_t i = 0; i < GetParam().steps.size(); i++) {
    const Step& s = GetParam().steps[i];
    g_Mono = s.mono;
    g_Wall = s.wall;
    if (s.action == SUSPEND_MS) StateMachineWorker_SuspendTask(t, s.arg);
    if (s.action == SUSPEND_UNTIL_WALL) StateMachineWorker_SuspendTaskUntil(t, s.arg);
    if (s.action == RESUME) StateMachineWorker_ResumeTask(t);
    EXPECT_EQ(Pass(), s.runs ? "T" : "-") << "step " << i;
    if (s.runs) {
      EXPECT_EQ(t->suspendedUntil, 0u);
      EXPECT_EQ(t->suspendedUntilWall, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerSuspend, ::testing::ValuesIn(kSuspendCases),
                         [](const ::testing::TestParamInfo<SuspendCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

TEST_F(WorkerTest, SelfSuspendingTaskRunsAtItsDeadlines) {
  std::vector<uint64_t> nows;
  StateMachineTask* t = Task("T");
  P(t)->nows = &nows;
  P(t)->action = [](StateMachineTask* task, Probe*) { StateMachineWorker_SuspendTask(task, 250); };
  for (g_Mono = 0; g_Mono <= 1000; g_Mono += 100) Pass();
  EXPECT_EQ(nows, (std::vector<uint64_t>{0, 300, 600, 900}));
}

TEST_F(WorkerTest, SelfDeleteFreesOnTheNextTurn) {
  StateMachineTask* a = Task("A");
  Task("B");
  P(a)->action = [](StateMachineTask* task, Probe* p) {
    if (p->runs == 2) StateMachineWorker_DeleteTask(task);
  };
  EXPECT_EQ(Passes(4), "A B A B");
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 2);
  // A's turn: it is freed and no task runs in that pass.
  EXPECT_EQ(Passes(3), "- B B");
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
}

TEST_F(WorkerTest, DeleteByAnotherTask) {
  StateMachineTask* a = Task("A");
  StateMachineTask* b = Task("B");
  StateMachineTask* c = Task("C");
  StateMachineTask* prio = Prio("P");
  // B deletes C (not yet reached this cycle) and A (already passed).
  P(b)->action = [a, c](StateMachineTask*, Probe* p) {
    if (p->runs == 1) {
      StateMachineWorker_DeleteTask(c);
      StateMachineWorker_Abort(a);
    }
  };
  P(prio)->action = [](StateMachineTask*, Probe*) {};
  EXPECT_EQ(Passes(5), "P,A P,B P P P,B");
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
}

TEST_F(WorkerTest, PrioAndNormalDeleteEachOther) {
  StateMachineTask* a = Task("A");
  StateMachineTask* b = Task("B");
  StateMachineTask* p0 = Prio("P0");
  StateMachineTask* p1 = Prio("P1");
  P(p0)->action = [b](StateMachineTask* self, Probe* p) {
    if (p->runs == 1) StateMachineWorker_DeleteTask(b);
    if (p->runs == 3) StateMachineWorker_DeleteTask(self);
  };
  P(a)->action = [p1](StateMachineTask*, Probe* p) {
    if (p->runs == 1) StateMachineWorker_DeleteTask(p1);
  };
  // Pass 1: P1 is deleted by A after it ran; it is gone from pass 2 on.
  EXPECT_EQ(Passes(5), "P0,P1,A P0 P0,A A A");
  EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 0);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
}

TEST_F(WorkerTest, DeletedWhileSuspendedIsFreedOnItsTurn) {
  StateMachineTask* a = Task("A");
  Task("B");
  StateMachineWorker_SuspendTask(a, 0);
  EXPECT_EQ(Passes(2), "- B");
  StateMachineWorker_DeleteTask(a);
  EXPECT_EQ(Passes(3), "- B B");
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
}

TEST_F(WorkerTest, TasksCreatedDuringAPass) {
  StateMachineTask* a = Task("A");
  StateMachineTask* b = Task("B");
  // Made by the first task: visited in the same cycle. Made by the last task
  // (the cycle has ended): first visited in the next cycle, after the others.
  P(a)->action = [this](StateMachineTask*, Probe* p) {
    if (p->runs == 1) Task("X");
  };
  P(b)->action = [this](StateMachineTask*, Probe* p) {
    if (p->runs == 1) Task("Y");
  };
  EXPECT_EQ(Passes(7), "A B X Y A B X");
}

struct ThrottleCase {
  const char* name;
  int tasks;      // normal tasks
  int cycles;     // cycles completed in the evaluation period
  uint32_t sleep; // sleep before the evaluation
  int32_t step;
  uint32_t want;  // sleep after it
};

class WorkerThrottle : public WorkerTest, public ::testing::WithParamInterface<ThrottleCase> {};

// Target 50, tolerance 5, period 1000 ms: the rate is judged when the cycle that
// reaches the evaluation time ends.
TEST_P(WorkerThrottle, AdjustsSleepByStep) {
  const ThrottleCase& c = GetParam();
  for (int i = 0; i < c.tasks; i++) Task("T" + std::to_string(i));
  g_Mono = 5000;
  StateMachineWorker_SetThrottle(1, 50, 5, c.step, 1000);
  EXPECT_EQ(g_StateMachineWorker.sleepMicros, 100u);
  g_StateMachineWorker.sleepMicros = c.sleep;
  int passes = c.cycles * (c.tasks > 0 ? c.tasks : 1);
  for (int i = 0; i < passes; i++) {
    // The last pass lands on the evaluation time.
    g_Mono = i == passes - 1 ? 6000 : 5000 + (uint64_t)i * 999 / passes;
    Pass();
    if (i < passes - 1) {
      EXPECT_EQ(g_StateMachineWorker.sleepMicros, c.sleep) << "pass " << i;
    }
  }
  EXPECT_EQ(g_StateMachineWorker.sleepMicros, c.want);
  EXPECT_EQ(g_StateMachineWorker.nextEvaluation, 7000u);
  EXPECT_EQ(g_StateMachineWorker.cyclesCounted, 0u);
  // Every pass slept the sleep that stood when it ran.
  ASSERT_EQ((int)g_Sleeps.size(), passes);
  EXPECT_EQ(g_Sleeps.back(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerThrottle,
    ::testing::Values(ThrottleCase{"on_target", 1, 50, 100, 10, 100}, ThrottleCase{"upper_edge", 1, 55, 100, 10, 100},
                      ThrottleCase{"one_above", 1, 56, 100, 10, 110}, ThrottleCase{"lower_edge", 1, 45, 100, 10, 100},
                      ThrottleCase{"one_below", 1, 44, 100, 10, 90}, ThrottleCase{"two_tasks_above", 2, 60, 100, 10, 110},
                      ThrottleCase{"two_tasks_below", 2, 30, 100, 10, 90},
                      ThrottleCase{"floor_of_ten_holds", 1, 20, 10, 10, 10},
                      ThrottleCase{"eleven_still_steps", 1, 20, 11, 10, 1},
                      ThrottleCase{"large_step_stops_at_zero", 1, 20, 20, 50, 0},
                      ThrottleCase{"no_normal_task_counts_passes", 0, 80, 100, 10, 110}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, ThrottleOffZeroesItsFields) {
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
  EXPECT_EQ(g_StateMachineWorker.throttleOn, 0);
  EXPECT_EQ(g_StateMachineWorker.target, 0);
  EXPECT_EQ(g_StateMachineWorker.sleepMicros, 0u);
  EXPECT_EQ(g_StateMachineWorker.period, 0u);
}

struct SleepCase {
  const char* name;
  int normal;
  bool throttle, idle;
  std::vector<uint32_t> sleeps;  // over 4 passes
  int idleCalls;
};

int g_IdleCalls;
void CountIdle(uint64_t) { g_IdleCalls++; }

class WorkerSleep : public WorkerTest, public ::testing::WithParamInterface<SleepCase> {};

// Without a normal task the pass must still sleep: an idle controller would
// otherwise spin a core at full speed.
TEST_P(WorkerSleep, SleepsInEveryPass) {
  const SleepCase& c = GetParam();
  Prio("P");
  for (int i = 0; i < c.normal; i++) Task("T" + std::to_string(i));
  if (c.throttle) StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  g_IdleCalls = 0;
  if (c.idle) StateMachineWorker_SetIdleFunc(CountIdle);
  Passes(4);
  EXPECT_EQ(g_Sleeps, c.sleeps);
  EXPECT_EQ(g_IdleCalls, c.idleCalls);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerSleep,
                         ::testing::Values(SleepCase{"throttled", 2, true, false, {100, 100, 100, 100}, 0},
                                           SleepCase{"unthrottled", 2, false, false, {0, 0, 0, 0}, 0},
                                           SleepCase{"idle_function_replaces_sleep", 2, true, true, {}, 2},
                                           SleepCase{"no_normal_task_throttled", 0, true, false, {100, 100, 100, 100}, 0},
                                           SleepCase{"no_normal_task_unthrottled", 0, false, false, {0, 0, 0, 0}, 0},
                                           SleepCase{"no_normal_task_idle", 0, false, true, {}, 4}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

// Statistics: task A uses 3 process-clock units per run, B one.
class WorkerStats : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    P(Task("Alpha", "one"))->cost = 3;
    P(Task(""))->cost = 1;
    g_StateMachineWorker.statsOn[0] = 1;  // collect without printing
  }
  // One statistics second: a full cycle at the start of second s.
  void Second(uint64_t s) {
    g_Mono = s * 1000;
    Passes(2);
  }
  std::string Report() const { return g_StateMachineWorker.report.text; }
};

TEST_F(WorkerStats, ReportLayout) {
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 100000);  // no evaluation within the test
  Second(0);  // the first statistics second closes at second 1
  EXPECT_EQ(Report(), "");
  Second(1);
  EXPECT_EQ(Report(),
            "Main: 4/s                   \r\n"
            "Avg: ?/s                   \r\n"
            "Throttling: 50 (0.100ms)\r\n"
            "---------------- Tasks (2/s) ----------------\r\n"
            "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
            "T000:\t75.00%\t00.00%\t\t75.00%\t\tAlpha/one\r\n"
            "T001:\t25.00%\t00.00%\t\t25.00%\t\tNoName\r\n");
  EXPECT_EQ(g_StateMachineWorker.ticks, 0);
  EXPECT_EQ(g_StateMachineWorker.nextStatsSecond, 2u);
}

TEST_F(WorkerStats, AverageAfterElevenSecondsAndSixtySampleWindow) {
  StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
  for (uint64_t s = 1; s <= 10; s++) Second(s);
  EXPECT_NE(Report().find("Avg: ?/s                   \r\n"), std::string::npos);
  EXPECT_NE(Report().find("Throttling: OFF\r\n"), std::string::npos);
  Second(11);
  EXPECT_NE(Report().find("Avg: 2/s                   \r\n"), std::string::npos) << Report();
  for (uint64_t s = 12; s <= 59; s++) Second(s);
  EXPECT_NE(Report().find("T000:\t75.00%\t00.00%\t\t75.00%\t\tAlpha/one\r\n"), std::string::npos);
  // The 60th sample rolls the window: the lines show the new average, the
  // totals the values from before the roll-over.
  g_StateMachineWorker.statsOn[1] = 1;
  testing::internal::CaptureStdout();
  Second(60);
  std::string out = testing::internal::GetCapturedStdout();
  g_StateMachineWorker.statsOn[1] = 0;
  const std::string tail =
      "T000:\t75.00%\t75.00%\t\t75.00%\t\tAlpha/one\r\n"
      "T001:\t25.00%\t25.00%\t\t25.00%\t\tNoName\r\n"
      "     \t100.00%\t00.00%\t\t100.00%\r\n"
      "----------------------------------------------\r\n";
  ASSERT_GE(Report().size(), tail.size());
  EXPECT_EQ(Report().substr(Report().size() - tail.size()), tail);
  // Printed to standard output after the screen is cleared.
  ASSERT_GE(out.size(), Report().size());
  EXPECT_EQ(out.substr(out.size() - Report().size()), Report());
}

TEST_F(WorkerStats, MaxFollowsTheWindow) {
  Second(1);
  P((StateMachineTask*)g_StateMachineWorker.tasks.first->next->item)->cost = 9;  // B now uses 75%
  Second(2);
  EXPECT_NE(Report().find("T001:\t75.00%\t00.00%\t\t75.00%\t\tNoName\r\n"), std::string::npos) << Report();
  P((StateMachineTask*)g_StateMachineWorker.tasks.first->next->item)->cost = 1;
  Second(3);
  EXPECT_NE(Report().find("T001:\t25.00%\t00.00%\t\t75.00%\t\tNoName\r\n"), std::string::npos) << Report();
}

TEST_F(WorkerTest, DisposeFreesEverythingAndStopsWork) {
  StateMachineTask* a = Task("A");
  Prio("P");
  StateMachineWorker_SuspendTask(a, 0);
  StateMachineWorker_Dispose();
  EXPECT_EQ(g_StateMachineWorker.disposed, 1);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
  uint64_t now = 5;
  EXPECT_EQ(StateMachineWorker_Work(&now), 0u);
  EXPECT_TRUE(trace_.empty());
  EXPECT_TRUE(g_Sleeps.empty());
}

TEST_F(WorkerTest, DisposeFromInsideATask) {
  Prio("P0")->work = [](StateMachineTask*, uint64_t) { StateMachineWorker_Dispose(); };
  Prio("P1");
  Task("A");
  EXPECT_EQ(Pass(), "-");
  EXPECT_EQ(g_StateMachineWorker.disposed, 1);
}

// Watched descriptors: the sleep's poll answers ReadReady for the next pass.
class WorkerWatch : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_));
    Task("T");
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    WorkerTest::TearDown();
  }
  int Watched() const { return (int)g_StateMachineWorker.watchCount; }
  // Passes run until an ask says 1 (at most limit); 0 when the first ask does.
  int PassesUntilReady(int fd, int limit) {
    int passes = 0;
    while (!StateMachineWorker_ReadReady(fd) && passes < limit) {
      Pass();
      passes++;
    }
    return passes;
  }
  int fds_[2] = {-1, -1};
};

// An idle answer holds until the next poll, and while every descriptor is
// idle only every few passes' sleep polls. The clock stands here, so the
// passes decide.
TEST_F(WorkerWatch, IdleAnswerHoldsUntilTheNextPoll) {
  int fd = fds_[0];
  EXPECT_EQ(1, StateMachineWorker_ReadReady(fd));  // not polled yet: read
  EXPECT_EQ(1, Watched());
  Pass();
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fd));  // nothing was waiting
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fd));  // and that holds
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fd));
  EXPECT_EQ(STATEMACHINEWORKER_QUIET_POLL_PASSES, PassesUntilReady(fd, 100));
  // A ready answer is given once: the owner reads, and its next ask reads too
  // until a poll says more.
  EXPECT_EQ(1, StateMachineWorker_ReadReady(fd));
  Pass();
  EXPECT_EQ(1, StateMachineWorker_ReadReady(fd));  // still waiting: not read yet
  char c;
  ASSERT_EQ(1, read(fd, &c, 1));
  Pass();
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fd));
  // A link that was just busy is polled on every sleep: the next byte is seen
  // at the next pass.
  ASSERT_EQ(1, write(fds_[1], "y", 1));
  EXPECT_EQ(1, PassesUntilReady(fd, 100));
  ASSERT_EQ(1, read(fd, &c, 1));
  // Quiet again: with the clock going on, the milliseconds decide.
  for (int i = 0; i < STATEMACHINEWORKER_BUSY_POLL_PASSES; i++) Pass();
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fd));
  ASSERT_EQ(1, write(fds_[1], "z", 1));
  int passes = 0;
  while (!StateMachineWorker_ReadReady(fd) && passes < 100) {
    g_Mono += 1;
    Pass();
    passes++;
  }
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, STATEMACHINEWORKER_QUIET_POLL_MS);
  ASSERT_EQ(1, read(fd, &c, 1));
  // A peer that hangs up makes the socket ready (the read sees the end).
  for (int i = 0; i < STATEMACHINEWORKER_BUSY_POLL_PASSES + 1; i++) Pass();
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fd));
  close(fds_[1]);
  fds_[1] = -1;
  passes = PassesUntilReady(fd, 100);
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, STATEMACHINEWORKER_QUIET_POLL_PASSES);
}

// An idle answer older than the poll interval allows is not trusted: a pass
// that does not follow its sleep in time reads, and the next sleep polls.
TEST_F(WorkerWatch, AnOldIdleAnswerIsNotTrusted) {
  StateMachineWorker_ReadReady(fds_[0]);
  Pass();
  g_Mono += STATEMACHINEWORKER_QUIET_POLL_MS;
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fds_[0]));
  g_Mono += 1;
  EXPECT_EQ(1, StateMachineWorker_ReadReady(fds_[0]));
  Pass();  // that ask left the answer unknown: this sleep polls
  EXPECT_EQ(0, StateMachineWorker_ReadReady(fds_[0]));
}

TEST_F(WorkerWatch, UnwatchedAndClosedDescriptorsLeaveTheTable) {
  StateMachineWorker_ReadReady(fds_[0]);
  StateMachineWorker_ReadReady(fds_[1]);
  StateMachineWorker_ReadReady(fds_[1]);  // asked twice, watched once
  EXPECT_EQ(2, Watched());
  StateMachineWorker_Unwatch(fds_[0]);
  EXPECT_EQ(1, Watched());
  Pass();
  EXPECT_EQ(1, StateMachineWorker_ReadReady(fds_[0]));  // watched again, no answer yet
  // Closed without unwatching: the poll reports it invalid and drops it.
  close(fds_[1]);
  int closed = fds_[1];
  fds_[1] = -1;
  Pass();
  EXPECT_EQ(1, Watched());
  EXPECT_EQ(fds_[0], g_StateMachineWorker.watch[0].fd);
  EXPECT_EQ(1, StateMachineWorker_ReadReady(closed));
  StateMachineWorker_Unwatch(closed);
  // Dispose forgets every descriptor, and asking afterwards watches nothing.
  StateMachineWorker_Dispose();
  EXPECT_EQ(0, Watched());
  EXPECT_EQ(1, StateMachineWorker_ReadReady(fds_[0]));
  EXPECT_EQ(0, Watched());
}

TEST_F(WorkerWatch, BeyondTheTableEveryAskSaysRead) {
  std::vector<int> extra;
  for (int i = 0; i < STATEMACHINEWORKER_WATCH_MAX + 2; i++) {
    int fd = dup(fds_[0]);
    ASSERT_GE(fd, 0);
    extra.push_back(fd);
    EXPECT_EQ(1, StateMachineWorker_ReadReady(fd));
  }
  EXPECT_EQ(STATEMACHINEWORKER_WATCH_MAX, Watched());
  Pass();
  EXPECT_EQ(0, StateMachineWorker_ReadReady(extra.front()));
  EXPECT_EQ(1, StateMachineWorker_ReadReady(extra.back()));
  for (int fd : extra) {
    StateMachineWorker_Unwatch(fd);
    close(fd);
  }
  EXPECT_EQ(0, Watched());
}

// The throttle's own sleep (real clock): one ppoll for the sleep's length. A
// descriptor that is ready at once must not cut the pass short, or a socket
// nobody reads yet would make the loop spin.
TEST(WorkerWatchRealSleep, ReadyDescriptorDoesNotShortenTheSleep) {
  // The real sleep, a standing monotonic clock (answers stay fresh).
  StateMachineWorkerClock clock = {[]() -> uint64_t { return 5000; }, NULL, NULL, NULL};
  StateMachineWorker_SetClock(&clock);
  ASSERT_EQ(0, StateMachineWorker_Initialize());
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  StateMachineWorker_CreateTask(NULL, [](StateMachineTask*, uint64_t) {}, "T", NULL);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  g_StateMachineWorker.sleepMicros = 30000;
  StateMachineWorker_ReadReady(fds[0]);
  // Idle: the first sleep polls. Ready: within the quiet passes a sleep polls
  // and finds it, and no sleep is cut short.
  for (bool ready : {false, true}) {
    if (ready) {
      ASSERT_EQ(1, write(fds[1], "x", 1));
    }
    int passes = 0;
    bool found = false;
    do {
      uint64_t t0 = SystemMonotonicMS(NULL);
      StateMachineWorker_Work(NULL);
      uint64_t took = SystemMonotonicMS(NULL) - t0;
      EXPECT_GE(took, 29u) << "ready " << ready;
      passes++;
      found = StateMachineWorker_ReadReady(fds[0]) == 1;
    } while (ready && !found && passes < 2 * STATEMACHINEWORKER_QUIET_POLL_PASSES);
    EXPECT_EQ(ready, found);
    EXPECT_EQ(ready ? STATEMACHINEWORKER_QUIET_POLL_PASSES : 1, passes) << "ready " << ready;
  }
  StateMachineWorker_Dispose();
  StateMachineWorker_SetClock(NULL);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
