#include "portability/portability.h"

#include <gtest/gtest.h>

#include <ctime>

#include "Platform/Platform.h"

namespace {

uint64_t MachineRealtimeMS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

// Every test starts as a fresh process would: no step, no flags, no readings.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    Platform_SetClockRefused(0);
    Platform_SetRealtimeMS(MachineRealtimeMS());
    Reset();
  }
  static void Reset() {
    g_SystemTimeMS_IsSet = 0;
    g_SystemTimeMS_Changed = 0;
    g_SystemTime_ReverseWarning = 0;
    g_SystemMonotonic_ReverseWarning = 0;
    g_SystemTimeMS_LastTime = 0;
    g_SystemTime_LastTime = 0;
    g_SystemMonotonicMS_LastTime = 0;
  }
};

}  // namespace

TEST_F(ClockTest, ReadingsAgreeAndFirstReadingsRaiseNothing) {
  uint64_t out = 0;
  uint64_t wall = SystemTimeMS(&out);
  EXPECT_EQ(wall, out);
  EXPECT_EQ(wall, g_SystemTimeMS_LastTime);
  uint32_t secs = SystemTime();
  EXPECT_GE(secs, (uint32_t)(wall / 1000));
  EXPECT_EQ(secs, g_SystemTime_LastTime);
  uint64_t mono = 0;
  uint64_t m = SystemMonotonicMS(&mono);
  EXPECT_EQ(m, mono);
  EXPECT_GE(SystemMonotonic(), (uint32_t)(m / 1000));
  EXPECT_EQ(0, g_SystemTime_ReverseWarning);
  EXPECT_EQ(0, g_SystemMonotonic_ReverseWarning);
  EXPECT_EQ(0, g_SystemTimeMS_IsSet) << "reading never marks the clock set";
  // The wall clock reads as the machine's (plus the host offset, zero here).
  EXPECT_LT(wall > MachineRealtimeMS() ? wall - MachineRealtimeMS() : MachineRealtimeMS() - wall, 60000u);
}

TEST_F(ClockTest, SetSystemTimeStepsOnlyFromOneSecondAway) {
  struct {
    int64_t offset;  // from now, ms
    int result;
    uint8_t changed;
  } cases[] = {
      {0, 1, 0},      {500, 1, 0},       {-500, 1, 0},         {2000, 0, 1},
      {-2000, 0, 1},  {86400000, 0, 1},  {-86400000, 0, 1},    {3600000ll * 24 * 365 * 20, 0, 1},
  };
  for (auto c : cases) {
    Reset();
    uint64_t target = (uint64_t)((int64_t)SystemTimeMS(NULL) + c.offset);
    EXPECT_EQ(c.result, SetSystemTimeMS(&target)) << c.offset;
    EXPECT_EQ(1, g_SystemTimeMS_IsSet) << c.offset;
    EXPECT_EQ(c.changed, g_SystemTimeMS_Changed) << c.offset;
    uint64_t now = SystemTimeMS(NULL);
    EXPECT_LE(target > now ? target - now : now - target, 1000u) << c.offset;
    Platform_SetRealtimeMS(MachineRealtimeMS());
  }
}

TEST_F(ClockTest, ZeroOrNullTimeIsRefusedAndLeavesTheClock) {
  uint64_t away = SystemTimeMS(NULL) + 3600000;
  ASSERT_EQ(0, SetSystemTimeMS(&away));
  g_SystemTimeMS_IsSet = 0;
  g_SystemTimeMS_Changed = 0;
  int64_t offset = Platform_ClockOffsetMS();
  uint64_t zero = 0;
  struct {
    const uint64_t* time;
  } cases[] = {{&zero}, {NULL}};
  for (auto c : cases) {
    EXPECT_EQ(-1, SetSystemTimeMS(c.time));
    EXPECT_EQ(0, g_SystemTimeMS_IsSet);
    EXPECT_EQ(0, g_SystemTimeMS_Changed);
    EXPECT_EQ(offset, Platform_ClockOffsetMS()) << "the clock was not stepped to 1970";
    EXPECT_GT(SystemTimeMS(NULL), away - 1000);
  }
}

TEST_F(ClockTest, RefusedStepKeepsFlags) {
  Platform_SetClockRefused(1);
  uint64_t target = SystemTimeMS(NULL) + 10000;
  EXPECT_EQ(-1, SetSystemTimeMS(&target));
  EXPECT_EQ(0, g_SystemTimeMS_IsSet) << "an unset clock stays marked unset";
  EXPECT_EQ(0, g_SystemTimeMS_Changed);
  // Within a second nothing needs the operating system, so it still succeeds.
  uint64_t near = SystemTimeMS(NULL) + 100;
  EXPECT_EQ(1, SetSystemTimeMS(&near));
  EXPECT_EQ(1, g_SystemTimeMS_IsSet);
}

TEST_F(ClockTest, SteppingBackRaisesTheWallWarningOnly) {
  uint64_t before = SystemTimeMS(NULL);
  SystemTime();
  SystemMonotonicMS(NULL);
  uint64_t back = before - 7200000;
  ASSERT_EQ(0, SetSystemTimeMS(&back));
  // SetSystemTimeMS's own reading came before the step.
  EXPECT_EQ(0, g_SystemTime_ReverseWarning);
  uint64_t after = SystemTimeMS(NULL);
  EXPECT_LT(after, before);
  EXPECT_EQ(1, g_SystemTime_ReverseWarning);
  g_SystemTime_ReverseWarning = 0;
  SystemTime();
  EXPECT_EQ(1, g_SystemTime_ReverseWarning) << "the seconds reading has its own last value";
  SystemMonotonicMS(NULL);
  EXPECT_EQ(0, g_SystemMonotonic_ReverseWarning);
  // Further readings go on from the new time without a new warning.
  g_SystemTime_ReverseWarning = 0;
  SystemTimeMS(NULL);
  SystemTime();
  EXPECT_EQ(0, g_SystemTime_ReverseWarning);
}

TEST_F(ClockTest, HostBuildNeverChangesTheMachineClock) {
  uint64_t machineBefore = MachineRealtimeMS();
  uint64_t targets[] = {1000000000000ull /* 2001 */, 4102444800000ull /* 2100 */, 86400000ull};
  for (uint64_t t : targets) {
    ASSERT_EQ(0, SetSystemTimeMS(&t));
    uint64_t seen = SystemTimeMS(NULL);
    EXPECT_LE(seen - t, 1000u) << "the controller sees the new time";
    uint64_t machine = MachineRealtimeMS();
    EXPECT_GE(machine, machineBefore) << "the machine's clock did not move";
    EXPECT_LT(machine - machineBefore, 3600000u) << "the machine's clock did not move";
  }
}
