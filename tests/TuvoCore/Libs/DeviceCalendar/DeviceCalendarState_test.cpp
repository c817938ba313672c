// The control state of a calendar as a table of instants, its cache (what
// forces a computation and what does not), the online flag, the two hooks and
// the step budget that bounds the worst rule a client can commit.
#include "DeviceCalendar/DeviceCalendarState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DeviceCalendar/DeviceCalendarBas.h"
#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "TestSupport.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kId = "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b";
const uint64_t kH = 3600000ull;
const uint64_t kT = 1740000000000ull;  // 2025-02-19T21:20:00Z

std::string Utc(uint64_t ms) {
  char s[17];
  DeviceCalendarIcs_FormatUtc(ms, s);
  return s;
}

std::string Event(const std::string& uid, uint64_t start, uint64_t end, const std::string& extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + Utc(start) + "\r\nDTEND:" + Utc(end) + "\r\nSUMMARY:" + uid +
         "\r\n" + extra + "END:VEVENT\r\n";
}

class DeviceCalendarStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    ASSERT_EQ(0, DeviceCalendar_Open(kId, nullptr, kT, &cal_));
  }
  void TearDown() override {
    DeviceCalendar_Dispose(cal_);
    DeviceCalendarState_SetStepBudget(0);
    g_DeviceCalendar_SyncHook = nullptr;
    g_DeviceCalendar_MigrateHook = nullptr;
    EXPECT_EQ(0, chdir(old_.c_str()));
  }
  // Puts files (name, content) in one commit.
  void Put(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<DeviceCalendarOp> ops;
    for (const auto& f : files)
      ops.push_back({DeviceCalendarOp_Put, f.first.c_str(), f.second.data(), (uint32_t)f.second.size(), nullptr});
    DeviceCalendarCommitResult r;
    ASSERT_EQ(0, DeviceCalendar_Commit(cal_, ops.data(), (int)ops.size(), ("t" + std::to_string(++tx_)).c_str(), 0, 0,
                                       0, nullptr, &r))
        << r.message;
  }
  DeviceCalendarState At(uint64_t instant, int expect = 0) {
    DeviceCalendarState s;
    EXPECT_EQ(expect, DeviceCalendar_GetState(cal_, instant, true, nullptr, &s));
    return s;
  }
  TempDir dir_;
  std::string old_;
  DeviceCalendar* cal_ = nullptr;
  int tx_ = 0;
};

TEST_F(DeviceCalendarStateTest, TableOfInstants) {
  Put({{"a.ics", Event("a", kT, kT + kH)},
       {"b.ics", Event("b", kT + kH, kT + 2 * kH, "X-TUVO-HEAT:21\r\n")},  // back to back with a
       {"c.ics", Event("c", kT + 2 * kH + 1000, kT + 3 * kH)},  // a gap after b (event files count seconds)
       {"d.ics", Event("d", kT + 5 * kH, kT + 6 * kH, "X-TUVO-HEAT:-2\r\n")},
       {"e.ics", Event("e", kT + 7 * kH, kT + 8 * kH, "X-TUVO-HEAT:-1\r\n")},
       {"f.ics", Event("f", kT + 9 * kH, kT + 10 * kH, "X-TUVO-HEAT:-7\r\n")}});
  struct Case {
    uint64_t instant;
    uint32_t kind;
    uint64_t since, until;
    uint8_t level;
    uint32_t picks;
    int heat, rawHeat;
  } cases[] = {
      {kT - 1, 2, kT, kT + 2 * kH, 1, 1, 0, 0},           // upcoming; the chain runs through b
      {kT, 1, kT, kT + 2 * kH, 1, 1, 0, 0},               // starting now is active
      {kT + kH, 1, kT + kH, kT + 2 * kH, 1, 1, 21, 21},   // a ended at the instant: only b
      {kT + 2 * kH, 2, kT + 2 * kH + 1000, kT + 3 * kH, 1, 1, 0, 0},
      {kT + 5 * kH + 1, 2, kT + 7 * kH, kT + 8 * kH, 1, 1, -1, -1},  // heat -2 left out
      {kT + 7 * kH, 1, kT + 7 * kH, kT + 8 * kH, 0, 1, -1, -1},
      {kT + 9 * kH, 1, kT + 9 * kH, kT + 10 * kH, 1, 1, 0, -7},
      {kT + 10 * kH, 0, 0, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string((int64_t)(c.instant - kT)));
    DeviceCalendarState s = At(c.instant);
    EXPECT_EQ(c.kind, s.kind);
    EXPECT_EQ(c.kind == 1, s.active);
    EXPECT_EQ(c.since, s.since);
    EXPECT_EQ(c.until, s.until);
    EXPECT_EQ(c.level, s.level);
    EXPECT_EQ(c.picks, s.pickCount);
    EXPECT_TRUE(s.online);  // no booking connection
    if (c.picks > 0) {
      EXPECT_EQ(c.heat, s.picks[0].heat);
      EXPECT_EQ(c.rawHeat, s.picks[0].rawHeat);
    }
    if (c.kind == 2) {
      EXPECT_EQ(c.since - c.instant, s.toStart);
    }
    if (c.kind != 0) {
      EXPECT_EQ(c.until - c.instant, s.toEnd);
    }
  }
  EXPECT_STREQ("f", At(kT + 9 * kH).picks[0].summary);
  // With the clock not set the state is cleared and offline.
  DeviceCalendarState s;
  EXPECT_EQ(0, DeviceCalendar_GetState(cal_, kT, false, nullptr, &s));
  EXPECT_EQ(0u, s.kind);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(1, s.level);
  EXPECT_EQ(-1, DeviceCalendar_GetState(nullptr, kT, true, nullptr, &s));
}

TEST_F(DeviceCalendarStateTest, SeventeenAtOnceKeepSixteenPicks) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 17; i++) {
    std::string n = "e" + std::to_string(10 + i);
    files.push_back({n + ".ics", Event(n, kT - kH + i * 1000, kT + kH)});
  }
  Put(files);
  DeviceCalendarState s = At(kT);
  EXPECT_EQ(1u, s.kind);
  EXPECT_EQ(16u, s.pickCount);
  EXPECT_TRUE(s.picksOverflow);
  EXPECT_STREQ("e10", s.picks[0].summary);
  EXPECT_STREQ("e25", s.picks[15].summary);  // the latest start, e26, is missing
}

TEST_F(DeviceCalendarStateTest, OverridesExdatesAndAllDayAcrossTheSpringChange) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  uint64_t day = 24 * kH;
  // Daily at kT for 5 days; the second instance moved into the past, the third
  // is an EXDATE with an override that must be ignored, two overrides of the
  // fourth: the later in the index controls.
  std::string master = "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:" + Utc(kT) + "\r\nDTEND:" + Utc(kT + kH) +
                       "\r\nRRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:" + Utc(kT + 2 * day) + "\r\nEND:VEVENT\r\n";
  auto over = [&](uint64_t rid, uint64_t start, const std::string& summary) {
    return "BEGIN:VEVENT\r\nUID:r\r\nRECURRENCE-ID:" + Utc(rid) + "\r\nDTSTART:" + Utc(start) + "\r\nDTEND:" +
           Utc(start + kH) + "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
  };
  Put({{"r.ics", master},
       {"r~" + Utc(kT + day) + ".ics", over(kT + day, kT - 10 * day, "past")},
       {"r~" + Utc(kT + 2 * day) + ".ics", over(kT + 2 * day, kT + 2 * day, "excluded")},
       {"r~" + Utc(kT + 3 * day).substr(0, 8) + ".ics", over(kT + 3 * day, kT + 3 * day + kH, "first")},
       {"r~" + Utc(kT + 3 * day) + ".ics", over(kT + 3 * day, kT + 3 * day + 2 * kH, "later")}});
  EXPECT_EQ(2u, At(kT + kH).kind);
  EXPECT_EQ(kT + 3 * day + 2 * kH, At(kT + kH).since) << "the 2nd moved away, the 3rd excluded, the later override";
  EXPECT_STREQ("later", At(kT + kH).picks[0].summary);
  // An all-day event on the last Sunday of March ends 23 hours after its start.
  Put({{"sunday.ics", "BEGIN:VEVENT\r\nUID:sunday\r\nDTSTART;VALUE=DATE:20250330\r\nEND:VEVENT\r\n"}});
  uint64_t midnight = 1743289200000ull;  // 2025-03-30T00:00+01:00
  DeviceCalendarState s = At(midnight + kH);
  EXPECT_EQ(1u, s.kind);
  EXPECT_EQ(midnight, s.since);
  EXPECT_EQ(midnight + 23 * kH, s.until);
}

TEST_F(DeviceCalendarStateTest, TheCacheMovesOnlyWhenAnInputChanges) {
  Put({{"a.ics", Event("a", kT + 5 * kH, kT + 6 * kH)}});
  ZoneGuard zone("UTC0");
  At(kT);
  uint32_t n = DeviceCalendarState_Computations(cal_);
  EXPECT_EQ(1u, n);
  for (int i = 0; i < 5; i++) At(kT + i * 1000);
  EXPECT_EQ(n, DeviceCalendarState_Computations(cal_)) << "repeated ticks use the cache";
  At(kT + kH);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_)) << "an hour later";
  At(kT + kH - 1000);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_)) << "the clock went back";
  Put({{"b.ics", Event("b", kT + 8 * kH, kT + 9 * kH)}});
  At(kT + kH);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_)) << "a new revision";
  {
    ZoneGuard other("CET-1");
    At(kT + kH);
    EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_)) << "another TZ";
  }
  At(kT + kH);
  ++n;
  DeviceCalendarState s;
  DeviceCalendar_GetState(cal_, kT + kH, true, "Europe/Stockholm", &s);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_)) << "another region";
  At(kT + 4 * kH + kH / 2);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_));
  At(kT + 5 * kH - 1);
  EXPECT_EQ(n, DeviceCalendarState_Computations(cal_));
  At(kT + 5 * kH);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_)) << "the next change (a's start) arrived";
}

TEST_F(DeviceCalendarStateTest, OnlineFlagAndHooks) {
  EXPECT_TRUE(DeviceCalendar_IsOnline(cal_, kT, true));
  EXPECT_FALSE(DeviceCalendar_IsOnline(cal_, kT, false));
  EXPECT_EQ(-2, DeviceCalendar_RequestSync(cal_, kT));
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  snprintf(b.provider, sizeof(b.provider), "p");
  snprintf(b.customer, sizeof(b.customer), "11111111-2222-4333-8444-555555555555");
  snprintf(b.resources[0], 37, "aaaaaaaa-0000-4000-8000-000000000001");
  b.resourceCount = 1;
  b.daysAhead = 7;
  // Migration: only without a connection and before the "migrated" mark.
  static int migrations = 0;
  g_DeviceCalendar_MigrateHook = [](DeviceCalendar*, const char*, const char*, int) { return ++migrations; };
  EXPECT_EQ(0, DeviceCalendar_MigrateBlockConstants(cal_, "", "r", 7));
  EXPECT_EQ(1, DeviceCalendar_MigrateBlockConstants(cal_, "c", "r", 7));
  ASSERT_EQ(0, DeviceCalendar_SetBas(cal_, &b));
  EXPECT_EQ(0, DeviceCalendar_MigrateBlockConstants(cal_, "c", "r", 7));
  EXPECT_EQ(1, migrations);
  EXPECT_EQ(-3, DeviceCalendar_RequestSync(cal_, kT));
  g_DeviceCalendar_SyncHook = [](DeviceCalendar*, uint64_t) { return 1; };
  EXPECT_EQ(1, DeviceCalendar_RequestSync(cal_, kT));
  cal_->onlineTimeout = 900000;
  EXPECT_FALSE(DeviceCalendar_IsOnline(cal_, kT, true)) << "never synced";
  DeviceCalendarBasSource src{0, nullptr, nullptr};
  ASSERT_EQ(0, DeviceCalendar_ReplaceBasEvents(cal_, &src, kT, kT + 24 * kH, kT, nullptr));
  EXPECT_TRUE(DeviceCalendar_IsOnline(cal_, kT, true)) << "a fresh sync";
  EXPECT_TRUE(DeviceCalendar_IsOnline(cal_, kT + 899999, true));
  EXPECT_FALSE(DeviceCalendar_IsOnline(cal_, kT + 900000, true)) << "exactly one timeout old";
  EXPECT_FALSE(DeviceCalendar_IsOnline(cal_, kT - 1, true)) << "a sync in the future";
  EXPECT_FALSE(At(kT + 900000).online);
}

// The worst rule a client can commit (a yearly rule that walks from 1971 with
// every day of the year as a candidate) in every one of many files: the
// budget ends the computation as a failure that keeps the last state, logs
// once and retries after 10 s.
TEST_F(DeviceCalendarStateTest, TheStepBudgetEndsAWorstCaseComputation) {
  Put({{"a.ics", Event("a", kT + kH, kT + 2 * kH)}});
  EXPECT_EQ(2u, At(kT).kind);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; i++) {
    std::string n = "w" + std::to_string(i);
    files.push_back({n + ".ics", "BEGIN:VEVENT\r\nUID:" + n +
                                     "\r\nDTSTART:19710101T000000Z\r\nDTEND:19710101T000001Z\r\n"
                                     "RRULE:FREQ=YEARLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\r\n"
                                     "END:VEVENT\r\n"});
  }
  Put(files);
  DeviceCalendarState_SetStepBudget(200000);
  VoviLogCapture log;
  DeviceCalendarState s = At(kT, -4);
  EXPECT_EQ(2u, s.kind) << "the previous state is kept";
  uint32_t n = DeviceCalendarState_Computations(cal_);
  EXPECT_EQ(2u, At(kT + 9000).kind) << "not retried before 10 s";
  EXPECT_EQ(n, DeviceCalendarState_Computations(cal_));
  At(kT + 10000, -4);
  EXPECT_EQ(++n, DeviceCalendarState_Computations(cal_));
  EXPECT_EQ(1, log.Count("the control state could not be computed (-6), the previous state kept, retried in 10 s"))
      << "logged once per run of failures";
  DeviceCalendarState_SetStepBudget(0);
  EXPECT_EQ(0, DeviceCalendar_GetState(cal_, kT + 20000, true, nullptr, &s));
  EXPECT_EQ(n + 1, DeviceCalendarState_Computations(cal_));
  EXPECT_EQ(2u, s.kind);
}

}  // namespace
