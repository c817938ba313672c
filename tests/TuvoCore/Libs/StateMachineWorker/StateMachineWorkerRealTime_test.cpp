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
  // Settle: wait for four quarter-second windows in a row within tolerance.
  uint64_t start = SystemMonotonicMS(NULL), windowStart = start, windowCycles = 0;
  int good = 0;
  while (good < 4 && SystemMonotonicMS(NULL) - start < 20000) {
    StateMachineWorker_Work(NULL);
    uint64_t t = SystemMonotonicMS(NULL);
    if (t - windowStart >= 250) {
      double rate = (double)(cycles - windowCycles) * 1000.0 / (double)(t - windowStart);
      good = (rate >= 45 && rate <= 55) ? good + 1 : 0;
      windowStart = t;
      windowCycles = cycles;
    }
  }
  ASSERT_EQ(good, 4) << "did not settle; sleep " << g_StateMachineWorker.sleepMicros;
  uint64_t c0 = cycles, t0 = SystemMonotonicMS(NULL);
  while (SystemMonotonicMS(NULL) - t0 < 2000) StateMachineWorker_Work(NULL);
  double rate = (double)(cycles - c0) * 1000.0 / (double)(SystemMonotonicMS(NULL) - t0);
  EXPECT_GE(rate, 45.0);
  EXPECT_LE(rate, 55.0);
  StateMachineWorker_Dispose();
}

}  // namespace
