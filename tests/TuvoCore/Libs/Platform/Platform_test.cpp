#include "Platform/Platform.h"

#include <gtest/gtest.h>

#include <cstring>

#include "portability/portability.h"

TEST(Platform, ResolvesSystemPathsUnderRoot) {
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/etc/tuvo/certs", "/etc/tuvo/certs"},
      {"/", "/etc/wrap.key", "/etc/wrap.key"},
      {"/tmp/x", "/etc/wrap.key", "/tmp/x/etc/wrap.key"},
      {"/tmp/x/", "/sys/class/gpio/export", "/tmp/x/sys/class/gpio/export"},
      {"/tmp/x", "config.json", "config.json"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, Platform_SetRoot(c.root));
    char buf[256];
    ASSERT_EQ(0, Platform_ResolvePath(c.in, buf, sizeof buf));
    EXPECT_STREQ(c.out, buf) << c.root << " " << c.in;
    EXPECT_STREQ(c.out, Platform_Path(c.in));
  }
  char small[8];
  EXPECT_EQ(-1, Platform_ResolvePath("/etc/tuvo/certs", small, sizeof small));
  EXPECT_EQ(-1, Platform_ResolvePath(NULL, small, sizeof small));
  Platform_SetRoot("");
}

TEST(Platform, HostClockStepIsAnOffsetOnly) {
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  uint64_t target = 1700000000000ull;
  ASSERT_EQ(0, Platform_SetRealtimeMS(target));
  uint64_t seen = Platform_RealtimeMS();
  EXPECT_LE(target, seen);
  EXPECT_LT(seen - target, 1000u);
  struct timespec after;
  clock_gettime(CLOCK_REALTIME, &after);
  // The machine's own clock did not move back to 2023.
  EXPECT_GE(after.tv_sec, before.tv_sec);
  Platform_SetClockRefused(1);
  EXPECT_EQ(-1, Platform_SetRealtimeMS(target + 5000));
  Platform_SetClockRefused(0);
  ASSERT_EQ(0, Platform_SetRealtimeMS((uint64_t)before.tv_sec * 1000));
}

static uint64_t MachineMS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

TEST(Platform, HeldClockMovesOnlyByItsSteps) {
  uint64_t target = 1700000000000ull;
  Platform_HoldRealtimeMS(target);
  EXPECT_EQ(target, Platform_RealtimeMS());
  // The machine's clock moves on; the held one does not.
  uint64_t start = MachineMS();
  while (MachineMS() < start + 3) {
  }
  EXPECT_EQ(target, Platform_RealtimeMS());
  ASSERT_EQ(0, Platform_SetRealtimeMS(target + 59999));
  EXPECT_EQ(target + 59999, Platform_RealtimeMS());
  // Released, it runs on from the held value.
  Platform_HoldRealtimeMS(0);
  EXPECT_LE(target + 59999, Platform_RealtimeMS());
  ASSERT_EQ(0, Platform_SetRealtimeMS(MachineMS()));
}
