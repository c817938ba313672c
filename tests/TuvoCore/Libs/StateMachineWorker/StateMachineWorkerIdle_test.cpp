// Idle turns: while every normal task waits, the worker skips them without
// looking. These tests drive the real worker and a plain model of the pass
// (every turn looks at its task) through the same random scenario (tasks
// suspending for a while, forever or until a wall time, resumed, deleted and
// created by other tasks and by a priority task, the wall clock stepped) and
// require that the same tasks run in the same passes with the same times.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "StateMachineWorker/StateMachineWorker.h"

namespace {

const uint64_t kForever = STATEMACHINEWORKER_SUSPENDED_FOREVER;

uint64_t g_Mono, g_Wall;
uint64_t FakeMono(void) { return g_Mono; }
uint64_t FakeWall(void) { return g_Wall; }
int64_t FakeProcess(void) { return 0; }
void FakeSleep(uint32_t) {}

// What a scenario does to tasks, by label; the real worker and the model each
// carry it out their own way.
struct Backend {
  virtual ~Backend() = default;
  virtual void Suspend(int label, uint64_t ms) = 0;
  virtual void SuspendUntil(int label, uint64_t wallMs) = 0;
  virtual void Resume(int label) = 0;
  virtual void Delete(int label) = 0;
  virtual void Create(int label) = 0;
};

// The scenario: its choices come from its own generator, drawn in the order
// the backend runs the tasks, so two backends that run the same tasks in the
// same passes see the same choices.
struct Scenario {
  std::mt19937 rng;
  Backend* backend = nullptr;
  std::vector<int> alive;  // labels not yet deleted
  int nextLabel = 0;
  int pass = 0;
  int busy = -1;  // a label that never waits (a task with work on every turn)
  std::vector<std::string> trace;  // "pass:label@now"

  explicit Scenario(uint32_t seed, int busyLabel) : rng(seed), busy(busyLabel) {}
  uint32_t Draw(uint32_t n) { return (uint32_t)(rng() % n); }
  int Other() { return alive.empty() ? -1 : alive[Draw((uint32_t)alive.size())]; }

  void Create() {
    int label = nextLabel++;
    alive.push_back(label);
    backend->Create(label);
  }
  void Delete(int label) {
    for (size_t i = 0; i < alive.size(); i++)
      if (alive[i] == label) alive.erase(alive.begin() + (long)i);
    backend->Delete(label);
  }
  // A normal task's turn: mostly it waits again, for a while, for ever or
  // until a wall time; now and then it wakes, deletes or makes another.
  void Ran(int label, uint64_t now) {
    trace.push_back(std::to_string(pass) + ":" + std::to_string(label) + "@" + std::to_string(now));
    uint32_t r = Draw(100);
    if (label == busy) return;
    if (r < 55) backend->Suspend(label, 1 + Draw(60));
    else if (r < 65) backend->Suspend(label, 0);
    else if (r < 78) backend->SuspendUntil(label, g_Wall + Draw(80));
    else if (r < 84) {
      int o = Other();
      if (o >= 0) backend->Resume(o);
    } else if (r < 88) {
      int o = Other();
      if (o >= 0) backend->Suspend(o, 1 + Draw(30));
    } else if (r < 90) {
      // Deleted while waiting: gone on its next turn all the same.
      if (Draw(2) == 0) backend->Suspend(label, 1 + Draw(20));
      Delete(label);
    } else if (r < 92 && alive.size() < 14) {
      Create();
    }
    // else: stays runnable
  }
  // The priority task, every pass: rarely, it wakes, pins, deletes or makes.
  void Prio() {
    uint32_t r = Draw(1000);
    int o = Other();
    if (r < 6 && o >= 0) backend->Resume(o);
    else if (r < 10 && o >= 0) backend->Suspend(o, Draw(3) == 0 ? 0 : 1 + Draw(40));
    else if (r < 12 && o >= 0) backend->SuspendUntil(o, g_Wall + Draw(50));
    else if (r < 13 && o >= 0) Delete(o);
    else if (r < 15 && alive.size() < 14) Create();
  }
  // The clocks before each pass: mostly a millisecond, at times the same one
  // or a long gap; the wall clock is now and then stepped either way.
  void Tick() {
    uint32_t r = Draw(100);
    uint64_t d = r < 15 ? 0 : r < 95 ? 1 : 5 + Draw(50);
    g_Mono += d;
    g_Wall += d;
    uint32_t s = Draw(1000);
    if (s < 3) g_Wall += 30 + Draw(100);
    else if (s < 5) g_Wall -= Draw(40);
  }
};

// The real worker.
struct Real : Backend {
  Scenario* sc;
  std::map<int, StateMachineTask*> tasks;
  std::map<StateMachineTask*, int> labels;
  static Real* self;
  static void Work(StateMachineTask* t, uint64_t now) { self->sc->Ran(self->labels[t], now); }
  static void PrioWork(StateMachineTask*, uint64_t) { self->sc->Prio(); }
  void Suspend(int l, uint64_t ms) override { StateMachineWorker_SuspendTask(tasks[l], ms); }
  void SuspendUntil(int l, uint64_t w) override { StateMachineWorker_SuspendTaskUntil(tasks[l], w); }
  void Resume(int l) override { StateMachineWorker_ResumeTask(tasks[l]); }
  void Delete(int l) override { StateMachineWorker_DeleteTask(tasks[l]); }
  void Create(int l) override {
    StateMachineTask* t = StateMachineWorker_CreateTask(NULL, Work, "T", std::to_string(l).c_str());
    ASSERT_NE(t, nullptr);
    tasks[l] = t;
    labels[t] = l;
  }
};
Real* Real::self = nullptr;

// The pass as written down: every turn looks at its task.
struct Model : Backend {
  struct Task {
    int label;
    uint64_t until = 0, wall = 0;
    bool deleted = false;
  };
  Scenario* sc;
  std::vector<Task> list;
  long cursor = -1;  // index of the next turn's task; -1 = a new cycle
  Task* Find(int l) {
    for (Task& t : list)
      if (t.label == l) return &t;
    return nullptr;
  }
  void Suspend(int l, uint64_t ms) override { Find(l)->until = ms > 0 ? g_Mono + ms : kForever; }
  void SuspendUntil(int l, uint64_t w) override {
    Find(l)->wall = w;
    // As long on the monotonic clock, and the slack, in case the wall clock goes back.
    Find(l)->until = g_Mono + (w > g_Wall ? w - g_Wall : 0) + STATEMACHINEWORKER_WALL_SLACK_MS;
  }
  void Resume(int l) override {
    Task* t = Find(l);
    if (t->until != 0) t->until = t->wall = 0;
  }
  void Delete(int l) override { Find(l)->deleted = true; }
  void Create(int l) override { list.push_back(Task{l}); }
  void Pass(uint64_t now) {
    sc->Prio();
    if (cursor < 0) cursor = 0;
    if (list.empty()) {
      cursor = -1;
      return;
    }
    size_t i = (size_t)cursor;
    if (list[i].deleted) {
      list.erase(list.begin() + (long)i);
      cursor = i < list.size() ? (long)i : -1;
      return;
    }
    cursor = i + 1 < list.size() ? (long)i + 1 : -1;
    Task& t = list[i];
    if (t.until != 0 && (now >= t.until || (t.wall != 0 && t.wall < g_Wall))) t.until = t.wall = 0;
    if (t.until == 0) sc->Ran(t.label, now);
  }
};

struct IdleCase {
  uint32_t seed;
  int tasks;
  int busy;  // label of a task that never waits, or -1
};

class WorkerIdle : public ::testing::TestWithParam<IdleCase> {
 protected:
  void TearDown() override {
    StateMachineWorker_Dispose();
    StateMachineWorker_SetClock(NULL);
  }
};

TEST_P(WorkerIdle, SkippedTurnsRunTheSameTasksInTheSamePasses) {
  const IdleCase& c = GetParam();
  const int kPasses = 40000;
  const uint64_t kStartMono = 1000, kStartWall = 1700000000000ull;

  // The model first, on its own copy of the clocks.
  Scenario ms(c.seed, c.busy);
  Model model;
  model.sc = &ms;
  ms.backend = &model;
  g_Mono = kStartMono;
  g_Wall = kStartWall;
  for (int i = 0; i < c.tasks; i++) ms.Create();
  for (ms.pass = 0; ms.pass < kPasses; ms.pass++) {
    ms.Tick();
    model.Pass(g_Mono);
  }

  Scenario rs(c.seed, c.busy);
  Real real;
  real.sc = &rs;
  rs.backend = &real;
  Real::self = &real;
  g_Mono = kStartMono;
  g_Wall = kStartWall;
  StateMachineWorkerClock clock = {FakeMono, FakeWall, FakeProcess, FakeSleep};
  StateMachineWorker_SetClock(&clock);
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  ASSERT_NE(StateMachineWorker_CreatePrio(NULL, Real::PrioWork), nullptr);
  for (int i = 0; i < c.tasks; i++) rs.Create();
  int idlePasses = 0, cycles = 0;
  for (rs.pass = 0; rs.pass < kPasses; rs.pass++) {
    rs.Tick();
    uint64_t now = g_Mono;
    idlePasses += g_StateMachineWorker.idle;
    StateMachineWorker_Work(&now);
    cycles += g_StateMachineWorker.cursor == NULL;
  }

  ASSERT_EQ(ms.trace.size(), rs.trace.size());
  for (size_t i = 0; i < ms.trace.size(); i++) ASSERT_EQ(ms.trace[i], rs.trace[i]) << "run " << i;
  // The scenario must have left the worker idle for a good share of it, or the
  // comparison says nothing about the skipped turns.
  EXPECT_GT(idlePasses, kPasses / 20);
  EXPECT_GT(ms.trace.size(), (size_t)kPasses / 50);
  EXPECT_GT(cycles, 100);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerIdle,
                         ::testing::Values(IdleCase{1, 1, -1}, IdleCase{2, 3, -1}, IdleCase{3, 8, -1},
                                           IdleCase{4, 12, -1}, IdleCase{5, 5, -1}, IdleCase{6, 10, -1},
                                           IdleCase{7, 0, -1}, IdleCase{8, 9, 4}, IdleCase{9, 14, 0},
                                           IdleCase{10, 2, 1}));

}  // namespace
