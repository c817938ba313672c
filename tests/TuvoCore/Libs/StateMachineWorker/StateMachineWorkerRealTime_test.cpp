#include "StateMachineWorker/StateMachineWorker.h"

#include <gtest/gtest.h>

#include "portability/portability.h"

// Runs alone (not beside other tests): it measures the throttle on the real
// clock, and a machine loaded by parallel tests would skew the rate.
namespace {

// Real clocks: a handful of idle tasks under a throttle settle at 50 cycles per
// second within the tolerance of 5. The step is larger and the period shorter
// than the core's so that the sleep reaches its working point in seconds.
TEST(WorkerRealTime, IdleTasksSettleNearTarget) {
  StateMachineWorker_SetClock(NULL);
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  static uint64_t cycles;
  cycles = 0;
  StateMachineWorker_CreateTask(NULL, [](StateMachineTask*, uint64_t) { cycles++; }, "Counter", NULL);
  for (int i = 0; i < 9; i++) StateMachineWorker_CreateTask(NULL, [](StateMachineTask*, uint64_t) {}, "Idle", NULL);
  StateMachineWorker_SetThrottle(1, 50, 5, 200, 250);
  // Settle, then hold: eight quarter-second windows in a row (two seconds)
  // within tolerance. A loaded machine can delay wake-ups for a while, so the
  // worker gets up to a minute to get there; only a throttle that never finds
  // the rate fails.
  uint64_t start = SystemMonotonicMS(NULL), windowStart = start, windowCycles = 0;
  int good = 0;
  double last = 0;
  while (good < 8 && SystemMonotonicMS(NULL) - start < 60000) {
    StateMachineWorker_Work(NULL);
    uint64_t t = SystemMonotonicMS(NULL);
    if (t - windowStart >= 250) {
      last = (double)(cycles - windowCycles) * 1000.0 / (double)(t - windowStart);
      good = (last >= 45 && last <= 55) ? good + 1 : 0;
      windowStart = t;
      windowCycles = cycles;
    }
  }
  EXPECT_EQ(good, 8) << "did not hold the rate; last " << last << "/s, sleep " << g_StateMachineWorker.sleepMicros;
  StateMachineWorker_Dispose();
}

}  // namespace
