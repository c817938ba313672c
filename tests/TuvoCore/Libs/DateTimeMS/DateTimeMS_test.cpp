#include "DateTimeMS/DateTimeMS.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "NLog/NLog.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "portability/portability.h"

namespace {

using tuvotest::ZoneGuard;

// The zones of the tests: a POSIX rule the controller is configured with and
// the tz database zone that has followed the same rule since 2008, which is
// what Python's zoneinfo is asked about.
struct Zone {
  const char* posix;
  const char* iana;
};
const Zone kZones[] = {
    {TUVOCORE_DEFAULT_TZ, "Europe/Berlin"},
    {"UTC0", "UTC"},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
    {"EST5EDT,M3.2.0,M11.1.0", "America/New_York"},
};

// Independent reference: Debian's Python with zoneinfo. "L zone seconds" prints
// the local text, the daylight flag and the UTC text of an instant; "W zone y m
// d h mi s" prints the epoch of a local wall time; "R zone seconds" prints 1
// when the zone shows the instant's local wall time at another instant too.
const char* kZoneScript = R"PY(
import sys
from zoneinfo import ZoneInfo
from datetime import datetime, timezone
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == 'R':
        d = datetime.fromtimestamp(int(f[2]), ZoneInfo(f[1]))
        print(1 if d.replace(fold=1 - d.fold).utcoffset() != d.utcoffset() else 0)
        continue
    if f[0] == 'L':
        t = int(f[2])
        d = datetime.fromtimestamp(t, ZoneInfo(f[1]))
        u = datetime.fromtimestamp(t, timezone.utc)
        print(d.strftime('%Y-%m-%d %H:%M:%S'), 1 if d.dst() else 0, u.strftime('%Y-%m-%d %H:%M:%S'))
    else:
        y, mo, d, h, mi, s = map(int, f[2:8])
        print(int(datetime(y, mo, d, h, mi, s, tzinfo=ZoneInfo(f[1])).timestamp()))
)PY";

std::vector<std::string> AskPython(const std::vector<std::string>& queries) {
  std::vector<std::string> lines = tuvotest::AskPythonLines(kZoneScript, queries);
  EXPECT_EQ(queries.size(), lines.size());
  lines.resize(queries.size());
  return lines;
}

// Epoch seconds of a local wall time in a tz database zone, by Python.
int64_t WallToEpoch(const char* iana, int y, int mo, int d, int h, int mi, int s) {
  char q[128];
  snprintf(q, sizeof q, "W %s %d %d %d %d %d %d", iana, y, mo, d, h, mi, s);
  return std::stoll(AskPython({q})[0]);
}

std::vector<std::pair<int, std::string>> g_Logs;
void Capture(NLogSink*, const NLogRecord* r) { g_Logs.emplace_back(r->level, std::string(r->message, r->messageLength)); }
NLogSink g_Sink = {"capture", NLOG_TRC, Capture, nullptr, nullptr};

bool Logged(int level, const std::string& text) {
  for (const auto& l : g_Logs)
    if (l.first == level && l.second == text) return true;
  return false;
}

class DateTimeMSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NLog_Initialize();
    NLog_AddSink(&g_Sink);
    NLog_SetGlobalLevel(NLOG_TRC);
  }
  void SetUp() override {
    g_Logs.clear();
    g_TuvoCore.timeZoneApplied = 1;
  }
  void TearDown() override { g_TuvoCore.timeZoneApplied = 0; }
  ZoneGuard zone_{TUVOCORE_DEFAULT_TZ};
};

std::string Local(const DateTimeMS& dt) { return std::string(dt.localDate) + " " + dt.localTime; }
std::string Utc(const DateTimeMS& dt) { return std::string(dt.utcDate) + " " + dt.utcTime; }

}  // namespace

TEST_F(DateTimeMSTest, SettersRefuseUntilTheTimeZoneIsApplied) {
  g_TuvoCore.timeZoneApplied = 0;
  DateTimeMS dt, before;
  memset(&dt, 0x5A, sizeof dt);
  dt.epoch = 1714557600000ull;
  before = dt;
  EXPECT_EQ(-1, DateTimeMS_SetEpoch(&dt, 1500));
  EXPECT_EQ(-1, DateTimeMS_AddHours(&dt, 1));
  EXPECT_EQ(-1, DateTimeMS_AddSeconds(&dt, 1));
  EXPECT_EQ(-1, DateTimeMS_AddMinutes(&dt, 1));
  EXPECT_EQ(-1, DateTimeMS_AddDays(&dt, 1));
  EXPECT_EQ(-1, DateTimeMS_AddMonths(&dt, 1));
  DateTimeMS_Now(&dt);
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mday = 1;
  EXPECT_EQ(-1, DateTimeMS_SetTM(&dt, &tm, 1));
  EXPECT_EQ(-1, DateTimeMS_Set(&dt, 2024, 5, 1, 12, 0, 0, 0));
  EXPECT_EQ(0, memcmp(&before, &dt, sizeof dt)) << "a refused setter leaves the record as it was";
  EXPECT_TRUE(Logged(NLOG_ERR, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: -1"));

  DateTimeMS zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(-1, DateTimeMS_Clear(&dt));
  EXPECT_EQ(0, memcmp(&zero, &dt, sizeof dt)) << "Clear zeroes first";
  memset(&dt, 0x5A, sizeof dt);
  EXPECT_EQ(-1, DateTimeMS_New(&dt, 2024, 5, 1, 12, 0, 0, 1));
  EXPECT_EQ(0, memcmp(&zero, &dt, sizeof dt)) << "New zeroes first";

  char buffer[32] = "junk";
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDate(0, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  strcpy(buffer, "junk");
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDateTime(0, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDateOrDateTime(0, buffer, sizeof buffer));

  g_Logs.clear();
  EXPECT_EQ(-2, DateTimeMS_ParseCustom(&dt, "2024-05-01T12:00:00", 0, "%Y-%m-%dT%H:%M:%S"));
  EXPECT_TRUE(Logged(NLOG_ERR, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: -1"));

  // Parsing needs no applied zone.
  int64_t want = WallToEpoch("Europe/Berlin", 2024, 5, 1, 12, 0, 0);
  ASSERT_EQ(0, DateTimeMS_Parse(&dt, "2024-05-01 12:00:00", 0));
  EXPECT_EQ((uint64_t)want * 1000, dt.epoch);
  uint64_t out = 0;
  EXPECT_EQ(0, DateTimeMS_ParseLocalToEpoch("2024-05-01 12:00:00", &out));
  EXPECT_EQ((uint64_t)want * 1000, out);
}

TEST_F(DateTimeMSTest, EpochFormsAgreeWithPythonAcrossZones) {
  // Instants around each zone's daylight-saving changes (2024), leap days,
  // millisecond parts and dates beyond 32-bit seconds.
  const uint64_t epochs[] = {
      0,              1500,           951782400123ull, 1709164799999ull, 1709211296789ull,
      1711846799000ull, 1711846800000ull, 1729990799999ull, 1729990800000ull,  // Berlin spring / autumn
      1712419199000ull, 1712419200000ull, 1728144000000ull, 1728143999000ull,  // Sydney autumn / spring
      1710054000000ull, 1710053999000ull, 1730613600000ull, 1730613599000ull,  // New York
      1735689599999ull, 2147483648000ull, 4107542400001ull, 1704067200000ull,
  };
  std::vector<std::string> queries;
  for (const auto& z : kZones)
    for (uint64_t e : epochs) queries.push_back(std::string("L ") + z.iana + " " + std::to_string(e / 1000));
  auto answers = AskPython(queries);
  // The POSIX rules match the tz database zones from 2008 on; earlier instants
  // are checked with TZ naming the zone itself (its history included).
  for (int byName = 0; byName <= 1; byName++) {
  size_t i = 0;
  for (const auto& z : kZones) {
    ZoneGuard zone(byName ? z.iana : z.posix);
    for (uint64_t e : epochs) {
      std::istringstream a(answers[i++]);
      if (!byName && e < 1199145600000ull) continue;
      std::string ld, lt, ud, ut;
      int dst = -1;
      a >> ld >> lt >> dst >> ud >> ut;
      DateTimeMS dt;
      ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, e));
      char ms[8];
      snprintf(ms, sizeof ms, ".%03u", (unsigned)(e % 1000));
      std::string where = std::string(byName ? z.iana : z.posix) + " @" + std::to_string(e);
      EXPECT_EQ(e, dt.epoch);
      EXPECT_EQ(ld + " " + lt + ms, dt.local) << where;
      EXPECT_EQ(ud + " " + ut + ms, dt.utc) << where;
      EXPECT_EQ(ld, dt.localDate) << where;
      EXPECT_EQ(lt, dt.localTime) << where;
      EXPECT_EQ(ud, dt.utcDate) << where;
      EXPECT_EQ(ut, dt.utcTime) << where;
      EXPECT_EQ(dst, dt.localTm.tm_isdst) << where;
      EXPECT_EQ(std::stoi(lt.substr(0, 2)), dt.localTm.tm_hour) << where;
      EXPECT_EQ(std::stoi(ud.substr(0, 4)) - 1900, dt.utcTm.tm_year) << where;
    }
  }
  }
  DateTimeMS dt;
  ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1500));
  EXPECT_STREQ("1970-01-01 00:00:01.500", dt.utc);
  EXPECT_STREQ("01:00:01", dt.localTime);
  ASSERT_EQ(0, DateTimeMS_Clear(&dt));
  EXPECT_STREQ("1970-01-01 00:00:00.000", dt.utc);
  EXPECT_EQ(0u, dt.epoch);
}

TEST_F(DateTimeMSTest, DefaultZoneStringAgreesWithDate) {
  const uint64_t seconds[] = {1711846799, 1711846800, 1729990799, 1729990800, 1719835200, 1735689600};
  for (uint64_t s : seconds) {
    std::string out;
    ASSERT_EQ(0, tuvotest::RunCommand(std::string("TZ='") + TUVOCORE_DEFAULT_TZ + "' date -d @" + std::to_string(s) +
                                          " '+%Y-%m-%d %H:%M:%S'",
                                      &out));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, s * 1000));
    EXPECT_EQ(out, Local(dt)) << s;
  }
}

TEST_F(DateTimeMSTest, NewFromLocalAndUtcFields) {
  struct Wall {
    int y, mo, d, h, mi, s;
  };
  const Wall walls[] = {{2024, 2, 29, 12, 0, 0}, {2024, 3, 31, 1, 59, 59}, {2024, 3, 31, 3, 0, 0},
                        {2024, 10, 27, 3, 0, 0}, {2024, 12, 31, 23, 59, 59}, {2025, 1, 1, 0, 0, 0},
                        {2024, 4, 7, 3, 30, 0},  {2024, 10, 6, 3, 0, 0},    {2000, 2, 29, 6, 7, 8},
                        {2038, 1, 19, 3, 14, 8}, {2024, 7, 4, 12, 0, 0},    {2024, 11, 3, 3, 0, 0}};
  std::vector<std::string> queries;
  for (const auto& z : kZones)
    for (const auto& w : walls) {
      char q[128];
      snprintf(q, sizeof q, "W %s %d %d %d %d %d %d", z.iana, w.y, w.mo, w.d, w.h, w.mi, w.s);
      queries.push_back(q);
      snprintf(q, sizeof q, "W UTC %d %d %d %d %d %d", w.y, w.mo, w.d, w.h, w.mi, w.s);
      queries.push_back(q);
    }
  auto answers = AskPython(queries);
  size_t i = 0;
  for (const auto& z : kZones) {
    ZoneGuard zone(z.posix);
    for (const auto& w : walls) {
      int64_t wantLocal = std::stoll(answers[i++]);
      int64_t wantUtc = std::stoll(answers[i++]);
      char text[32];
      snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", w.y, w.mo, w.d, w.h, w.mi, w.s);
      DateTimeMS dt;
      ASSERT_EQ(0, DateTimeMS_New(&dt, w.y, w.mo, w.d, w.h, w.mi, w.s, 0));
      EXPECT_EQ((uint64_t)wantLocal * 1000, dt.epoch) << z.posix << " " << text;
      EXPECT_EQ(text, Local(dt)) << z.posix;
      ASSERT_EQ(0, DateTimeMS_New(&dt, w.y, w.mo, w.d, w.h, w.mi, w.s, 1));
      EXPECT_EQ((uint64_t)wantUtc * 1000, dt.epoch) << z.posix << " " << text;
      EXPECT_EQ(text, Utc(dt));
    }
  }
}

TEST_F(DateTimeMSTest, SetReplacesOnlyTheGivenFields) {
  DateTimeMS dt;
  ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1709211296789ull));  // 2024-02-29 12:54:56 UTC, 13:54:56 local
  ASSERT_EQ(0, DateTimeMS_Set(&dt, -1, -1, -1, 5, -1, -1, 1));
  EXPECT_EQ("2024-02-29 05:54:56", Utc(dt));
  ASSERT_EQ(0, DateTimeMS_Set(&dt, -1, -1, -1, 5, -1, -1, 0));
  EXPECT_EQ("2024-02-29 05:54:56", Local(dt));
  EXPECT_EQ("2024-02-29 04:54:56", Utc(dt));
  ASSERT_EQ(0, DateTimeMS_Set(&dt, 2023, -1, -1, -1, 0, -1, 0));
  EXPECT_EQ("2023-03-01 05:00:56", Local(dt)) << "29 February 2023 is normalised";
  // Months beyond December carry into the next year, in UTC as in local time.
  ASSERT_EQ(0, DateTimeMS_Set(&dt, 2024, 14, 1, 0, 0, 0, 1));
  EXPECT_EQ("2025-02-01 00:00:00", Utc(dt));
  ASSERT_EQ(0, DateTimeMS_Set(&dt, 2024, 27, 1, 0, 0, 0, 1));
  EXPECT_EQ("2026-03-01 00:00:00", Utc(dt));
  ASSERT_EQ(0, DateTimeMS_Set(&dt, 2024, 0, 15, 0, 0, 0, 1));
  EXPECT_EQ("2023-12-15 00:00:00", Utc(dt));
  ASSERT_EQ(0, DateTimeMS_Set(&dt, 2024, 27, 1, 0, 0, 0, 0));
  EXPECT_EQ("2026-03-01 00:00:00", Local(dt));
  // SetTM reads only seconds to year.
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_wday = 6;
  tm.tm_isdst = 0;
  ASSERT_EQ(0, DateTimeMS_SetTM(&dt, &tm, 0));
  EXPECT_EQ((uint64_t)WallToEpoch("Europe/Berlin", 2024, 5, 1, 12, 0, 0) * 1000, dt.epoch);
  EXPECT_EQ(1, dt.localTm.tm_isdst);
  EXPECT_EQ(3, dt.localTm.tm_wday);
  EXPECT_EQ(-1, DateTimeMS_SetTM(&dt, nullptr, 0));
}

TEST_F(DateTimeMSTest, TimesBefore1970ClampToZero) {
  struct {
    int y, mo, d, h, utc;
    const char* log;
  } cases[] = {
      {1969, 12, 31, 23, 1, "SetTM: Non-positive epoch (18446744073709548016), clamping to 0"},
      {1970, 1, 1, 0, 1, "SetTM: Non-positive epoch (0), clamping to 0"},
      {1970, 1, 1, 1, 0, "SetTM: Non-positive epoch (0), clamping to 0"},  // midnight UTC in Berlin
      {1900, 1, 1, 0, 1, "SetTM: Non-positive epoch (18446744071500562816), clamping to 0"},
  };
  for (auto c : cases) {
    g_Logs.clear();
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_New(&dt, c.y, c.mo, c.d, c.h, 0, 0, c.utc));
    EXPECT_EQ(0u, dt.epoch);
    EXPECT_STREQ("1970-01-01 00:00:00.000", dt.utc);
    EXPECT_TRUE(Logged(NLOG_WRN, c.log)) << c.log << (g_Logs.empty() ? "" : " / got: " + g_Logs[0].second);
  }
  DateTimeMS dt;
  g_Logs.clear();
  ASSERT_EQ(0, DateTimeMS_New(&dt, -1, -1, -1, -1, -1, -1, 1)) << "every field from the cleared record";
  EXPECT_EQ(0u, dt.epoch);
  EXPECT_EQ(1u, g_Logs.size());
}

TEST_F(DateTimeMSTest, AddDaysAndMonthsKeepTheLocalWallTime) {
  struct {
    const Zone* zone;
    int y, mo, d, h;  // start, local
    int days, months;
    int wy, wmo, wd;  // result date, same local time
  } cases[] = {
      {&kZones[0], 2024, 3, 30, 12, 1, 0, 2024, 3, 31},    // 23-hour day
      {&kZones[0], 2024, 10, 26, 12, 1, 0, 2024, 10, 27},  // 25-hour day
      {&kZones[0], 2024, 3, 31, 12, -1, 0, 2024, 3, 30},
      {&kZones[0], 2024, 3, 5, 8, -10, 0, 2024, 2, 24},    // below the 1st
      {&kZones[0], 2024, 3, 1, 8, -1, 0, 2024, 2, 29},     // day 0: last day of February
      {&kZones[0], 2023, 3, 1, 8, -1, 0, 2023, 2, 28},
      {&kZones[0], 2024, 12, 31, 23, 1, 0, 2025, 1, 1},
      {&kZones[0], 2024, 1, 1, 0, 366, 0, 2025, 1, 1},
      {&kZones[0], 2024, 1, 31, 9, 0, 1, 2024, 3, 2},      // 31 February normalised, leap year
      {&kZones[0], 2023, 1, 31, 9, 0, 1, 2023, 3, 3},
      {&kZones[0], 2024, 3, 15, 12, 0, 1, 2024, 4, 15},    // across the spring change
      {&kZones[0], 2024, 3, 15, 12, 0, -5, 2023, 10, 15},  // back over a year end
      {&kZones[0], 2024, 11, 15, 12, 0, 3, 2025, 2, 15},
      {&kZones[0], 2024, 2, 29, 12, 0, 12, 2025, 3, 1},
      {&kZones[0], 2024, 2, 29, 12, 0, -24, 2022, 3, 1},
      {&kZones[2], 2024, 10, 5, 12, 1, 0, 2024, 10, 6},    // Sydney spring: 23 hours
      {&kZones[2], 2024, 4, 6, 12, 1, 0, 2024, 4, 7},      // Sydney autumn: 25 hours
      {&kZones[3], 2024, 3, 9, 2, 1, 0, 2024, 3, 10},      // 02:00 does not exist that day
      {&kZones[1], 2024, 2, 28, 12, 1, 0, 2024, 2, 29},
  };
  std::vector<std::string> queries;
  for (auto c : cases) {
    char q[128];
    snprintf(q, sizeof q, "W %s %d %d %d %d 0 0", c.zone->iana, c.y, c.mo, c.d, c.h);
    queries.push_back(q);
    snprintf(q, sizeof q, "W %s %d %d %d %d 0 0", c.zone->iana, c.wy, c.wmo, c.wd, c.h);
    queries.push_back(q);
  }
  auto answers = AskPython(queries);
  size_t i = 0;
  for (auto c : cases) {
    uint64_t wantStart = (uint64_t)std::stoll(answers[i++]) * 1000;
    uint64_t wantEnd = (uint64_t)std::stoll(answers[i++]) * 1000;
    ZoneGuard zone(c.zone->posix);
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_New(&dt, c.y, c.mo, c.d, c.h, 0, 0, 0));
    uint64_t start = dt.epoch;
    ASSERT_EQ(wantStart, start);
    ASSERT_EQ(0, c.months != 0 ? DateTimeMS_AddMonths(&dt, c.months) : DateTimeMS_AddDays(&dt, c.days));
    char want[32];
    snprintf(want, sizeof want, "%04d-%02d-%02d %02d:00:00", c.wy, c.wmo, c.wd, c.h);
    std::string where = std::string(c.zone->posix) + " from " + std::to_string(c.y) + "-" + std::to_string(c.mo) +
                        "-" + std::to_string(c.d);
    if (c.zone == &kZones[3]) {
      // The missing 02:00 is read with the offset before the change: 03:00 EDT, 24 hours on.
      EXPECT_EQ("2024-03-10 03:00:00", Local(dt)) << where;
      EXPECT_EQ(start + 24 * 3600000ull, dt.epoch) << where;
      continue;
    }
    EXPECT_EQ(want, Local(dt)) << where;
    EXPECT_EQ(wantEnd, dt.epoch) << where;
  }
  // The instant moves by 23 hours over the spring change.
  DateTimeMS a, b;
  ASSERT_EQ(0, DateTimeMS_New(&a, 2024, 3, 30, 12, 0, 0, 0));
  b = a;
  ASSERT_EQ(0, DateTimeMS_AddDays(&b, 1));
  EXPECT_EQ(23 * 3600000LL, DateTimeMS_Diff(&a, &b));
  EXPECT_EQ(-23 * 3600000LL, DateTimeMS_Diff(&b, &a));
  // A count that does not fit the day field is refused, not wrapped.
  b = a;
  EXPECT_EQ(-1, DateTimeMS_AddDays(&b, INT_MAX));
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  EXPECT_EQ(-1, DateTimeMS_AddMonths(&b, INT_MAX));
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  // A year whose milliseconds do not fit the record is refused as well.
  EXPECT_EQ(-1, DateTimeMS_Set(&b, INT_MAX, -1, -1, -1, -1, -1, 1));
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  EXPECT_EQ(-1, DateTimeMS_Set(&b, INT_MAX, -1, -1, -1, -1, -1, 0));
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  // Far back is before 1970: clamped like any such time.
  EXPECT_EQ(0, DateTimeMS_AddMonths(&b, INT_MIN));
  EXPECT_EQ(0u, b.epoch);
}

TEST_F(DateTimeMSTest, AddSecondsMinutesHours) {
  struct {
    int unit;  // 0 s, 1 min, 2 h
    int64_t n;
    uint64_t want;
  } cases[] = {
      {0, 1, 1709211297789ull},      {0, -86400, 1709124896789ull}, {1, 90, 1709216696789ull},
      {1, -1, 1709211236789ull},     {2, 24, 1709297696789ull},     {2, -8760, 1677675296789ull},
      {2, 0, 1709211296789ull},
  };
  for (auto c : cases) {
    DateTimeMS dt;
    ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1709211296789ull));
    int rc = c.unit == 0 ? DateTimeMS_AddSeconds(&dt, c.n)
                         : c.unit == 1 ? DateTimeMS_AddMinutes(&dt, c.n) : DateTimeMS_AddHours(&dt, c.n);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(c.want, dt.epoch) << c.unit << " " << c.n;
    char ms[8];
    snprintf(ms, sizeof ms, ".%03u", (unsigned)(c.want % 1000));
    EXPECT_NE(nullptr, strstr(dt.utc, ms)) << "milliseconds kept";
  }
  // Across the autumn change local time repeats an hour.
  DateTimeMS dt;
  ASSERT_EQ(0, DateTimeMS_SetEpoch(&dt, 1729987200000ull));  // 02:00 CEST
  ASSERT_EQ(0, DateTimeMS_AddHours(&dt, 1));
  EXPECT_STREQ("02:00:00", dt.localTime);
  EXPECT_EQ(0, dt.localTm.tm_isdst);
}

TEST_F(DateTimeMSTest, ParseFixedForms) {
  struct {
    const char* text;
    int utc;
    int rc;
    const char* half;   // the texts of the parsed half: "date time"
    const char* other;  // the other half, from the conversion
    uint64_t epoch;
  } cases[] = {
      {"2024-05-01 12:00:00", 0, 0, "2024-05-01 12:00:00", "2024-05-01 10:00:00", 1714557600000ull},
      {"2024-05-01 12:00", 0, 0, "2024-05-01 12:00", "2024-05-01 10:00:00", 1714557600000ull},
      {"2024-05-01", 0, 0, "2024-05-01 00:00:00", "2024-04-30 22:00:00", 1714514400000ull},
      {"12:34:56", 0, 0, "1970-01-01 12:34:56", "1970-01-01 11:34:56", 41696000ull},
      {"2024-05-01 12:00:00", 1, 0, "2024-05-01 12:00:00", "2024-05-01 14:00:00", 1714564800000ull},
      {"2024-02-29", 1, 0, "2024-02-29 00:00:00", "2024-02-29 01:00:00", 1709164800000ull},
      {"2024-02-30 00:00:00", 1, 0, "2024-02-30 00:00:00", "2024-03-01 01:00:00", 1709251200000ull},
      {"2024-5-1", 0, -4, "", "", 0},
      {"2024-05-01 1", 0, -1, "", "", 0},
      {"", 0, -1, "", "", 0},
      {"2024-05-01 12:xx:00", 0, -2, "", "", 0},
      {"2024-05-01 12:x0", 1, -2, "", "", 0},
      {"2024-05-xx", 0, -3, "", "", 0},
      {"ab:cd:ef", 1, -4, "", "", 0},
      {"1969-12-31 23:00:00", 1, -6, "", "", 0},          // before 1970: no epoch for it
      {"1970-01-01 00:30:00", 0, -5, "", "", 0},          // 1969 in UTC
      {"9999-12-31 23:59:59", 1, -6, "", "", 0},          // local form would be in year 10000
      {"9999-12-31 12:00:00", 1, 0, "9999-12-31 12:00:00", "9999-12-31 13:00:00", 253402257600000ull},
  };
  for (auto c : cases) {
    DateTimeMS dt;
    memset(&dt, 0x77, sizeof dt);
    int rc = DateTimeMS_Parse(&dt, c.text, c.utc);
    EXPECT_EQ(c.rc, rc) << c.text << " utc " << c.utc;
    if (rc != 0) {
      if (c.rc >= -4) {
        DateTimeMS zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(0, memcmp(&zero, &dt, sizeof dt)) << c.text << ": the record is cleared";
      }
      continue;
    }
    std::string half = c.utc ? Utc(dt) : Local(dt);
    std::string other = c.utc ? Local(dt) : Utc(dt);
    EXPECT_EQ(c.half, half) << c.text;
    EXPECT_EQ(c.other, other) << c.text;
    EXPECT_EQ(c.half, std::string(c.utc ? dt.utc : dt.local)) << "no milliseconds";
    EXPECT_EQ(c.other, std::string(c.utc ? dt.local : dt.utc)) << "no milliseconds";
    EXPECT_EQ(c.epoch, dt.epoch) << c.text;
  }
  // The -5 case needs a zone west of UTC: a local year-9999 end is UTC 10000.
  {
    ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
    DateTimeMS dt;
    EXPECT_EQ(-5, DateTimeMS_Parse(&dt, "9999-12-31 23:59:59", 0));
  }
  DateTimeMS dt;
  EXPECT_EQ(-1, DateTimeMS_Parse(&dt, nullptr, 0));
  EXPECT_EQ(-1, DateTimeMS_Parse(nullptr, "2024-05-01", 0));
  uint64_t out = 5;
  EXPECT_EQ(-1, DateTimeMS_ParseLocalToEpoch(nullptr, &out));
  EXPECT_EQ(-1, DateTimeMS_ParseLocalToEpoch("2024-05-01", nullptr));
  EXPECT_EQ(-3, DateTimeMS_ParseLocalToEpoch("2024-05-xx", &out));
  EXPECT_EQ(5u, out);
  EXPECT_EQ(0, DateTimeMS_ParseLocalToEpoch("2024-05-01", &out));
  EXPECT_EQ(1714514400000ull, out);
}

TEST_F(DateTimeMSTest, ParseLocalAgreesWithPythonAcrossZones) {
  const char* texts[] = {"2024-03-31 01:59:59", "2024-03-31 03:00:00", "2024-10-27 03:00:00", "2024-04-07 04:00:00",
                         "2024-10-06 03:00:00", "2024-07-01 00:00", "2024-12-31", "2030-06-15 18:45:10"};
  std::vector<std::string> queries;
  for (const auto& z : kZones)
    for (const char* t : texts) {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
      sscanf(t, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
      char q[128];
      snprintf(q, sizeof q, "W %s %d %d %d %d %d %d", z.iana, y, mo, d, h, mi, s);
      queries.push_back(q);
    }
  auto answers = AskPython(queries);
  size_t i = 0;
  for (const auto& z : kZones) {
    ZoneGuard zone(z.posix);
    for (const char* t : texts) {
      DateTimeMS dt;
      ASSERT_EQ(0, DateTimeMS_Parse(&dt, t, 0)) << t;
      EXPECT_EQ((uint64_t)std::stoll(answers[i++]) * 1000, dt.epoch) << z.posix << " " << t;
      EXPECT_NE(-1, dt.localTm.tm_isdst) << "decided by the conversion";
    }
  }
}

TEST_F(DateTimeMSTest, ParseCustomPatterns) {
  struct {
    const char* text;
    const char* format;
    int utc;
    int rc;
    uint64_t epoch;
  } cases[] = {
      {"2024-05-01T12:00:00", "%Y-%m-%dT%H:%M:%S", 0, 0, 1714557600000ull},
      {"2024-05-01T12:00:00+02:00", "%Y-%m-%dT%H:%M:%S", 0, 0, 1714557600000ull},  // the rest is ignored
      {"2024-05-01 12:00:00", "%Y-%m-%dT%H:%M:%S", 0, -1, 0},
      {"5 jan 2024", "%d %b %Y", 1, 0, 1704412800000ull},
      {"Thu, 29 Feb 24 13:44:05", "%a, %d %b %y %H:%M:%S", 1, 0, 1709214245000ull},
      {"12:30", "%H:%M", 1, 0, 0},  // no year: 1899, clamped
  };
  for (auto c : cases) {
    DateTimeMS dt;
    EXPECT_EQ(c.rc, DateTimeMS_ParseCustom(&dt, c.text, c.utc, c.format)) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(c.epoch, dt.epoch) << c.text;
    }
  }
  DateTimeMS dt;
  EXPECT_EQ(-1, DateTimeMS_ParseCustom(&dt, nullptr, 0, "%Y"));
  EXPECT_EQ(-1, DateTimeMS_ParseCustom(&dt, "2024", 0, nullptr));
}

TEST(Strptime, Patterns) {
  struct {
    const char* text;
    const char* format;
    const char* rest;  // NULL: no match
    int year, mon, mday, hour, min, sec, wday;
  } cases[] = {
      {"5 jan 2024", "%d %b %Y", "", 124, 0, 5, -1, -1, -1, -1},
      {"2024-05-01 12:00:00", "%Y-%m-%dT%H:%M:%S", nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"2024-05-01T12:34:56Z", "%Y-%m-%dT%H:%M:%S", "Z", 124, 4, 1, 12, 34, 56, -1},
      {"January 2024", "%B", "uary 2024", -1, 0, -1, -1, -1, -1, -1},  // three letters only
      {"DEC", "%h", "", -1, 11, -1, -1, -1, -1, -1},
      {"Xyz 7", "%bXyz %d", "", -1, -1, 7, -1, -1, -1, -1},  // no name: nothing consumed
      {"Saturday", "%A", "urday", -1, -1, -1, -1, -1, -1, 6},
      {"68", "%y", "", 168, -1, -1, -1, -1, -1, -1},
      {"69", "%y", "", 69, -1, -1, -1, -1, -1, -1},
      {"00", "%y", "", 100, -1, -1, -1, -1, -1, -1},
      {"100%", "%S%%", "", -1, -1, -1, -1, -1, 100, -1},  // no range check
      {"100", "%S%%", nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"007", "%d", "", -1, -1, 7, -1, -1, -1, -1},
      {" 7", "%d", nullptr, 0, 0, 0, 0, 0, 0, 0},  // no white-space skipping
      {"-7", "%d", nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"x", "%d", nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"12", "%Q", nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"12", "%d%", nullptr, 0, 0, 0, 0, 0, 0, 0},
      {"99999999999", "%Y", nullptr, 0, 0, 0, 0, 0, 0, 0},  // beyond an int
      {"2147483647", "%d", "", -1, -1, 2147483647, -1, -1, -1, -1},
      {"abc", "", "abc", -1, -1, -1, -1, -1, -1, -1},
  };
  for (auto c : cases) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = tm.tm_wday = -1;
    const char* rest = my_strptime(c.text, c.format, &tm);
    if (c.rest == nullptr) {
      EXPECT_EQ(nullptr, rest) << c.text << " / " << c.format;
      continue;
    }
    ASSERT_NE(nullptr, rest) << c.text << " / " << c.format;
    EXPECT_STREQ(c.rest, rest) << c.text << " / " << c.format;
    EXPECT_EQ(c.year, tm.tm_year) << c.text;
    EXPECT_EQ(c.mon, tm.tm_mon) << c.text;
    EXPECT_EQ(c.mday, tm.tm_mday) << c.text;
    EXPECT_EQ(c.hour, tm.tm_hour) << c.text;
    EXPECT_EQ(c.min, tm.tm_min) << c.text;
    EXPECT_EQ(c.sec, tm.tm_sec) << c.text;
    EXPECT_EQ(c.wday, tm.tm_wday) << c.text;
  }
  struct tm tm = {};
  EXPECT_EQ(nullptr, my_strptime(nullptr, "%d", &tm));
  EXPECT_EQ(nullptr, my_strptime("1", nullptr, &tm));
  EXPECT_EQ(nullptr, my_strptime("1", "%d", nullptr));
}

// A text that must read back as the instant: none for the hour an autumn change
// repeats (either occurrence) nor for milliseconds; the local text elsewhere,
// the gap of the spring change included.
TEST_F(DateTimeMSTest, FormatLocalExactOnlyWhereTheTextReadsBack) {
  const uint64_t k15 = 900000;
  struct {
    Zone zone;
    uint64_t from;  // six hours of quarter hours around a change
  } windows[] = {
      {{"EET-2EEST,M3.5.0/3,M10.5.0/4", "Europe/Helsinki"}, 1792875600000ull},  // 2026-10-24 21:00 UTC
      {{"EET-2EEST,M3.5.0/3,M10.5.0/4", "Europe/Helsinki"}, 1774731600000ull},  // 2026-03-28 21:00 UTC
      {kZones[0], 1792879200000ull},                                              // 2026-10-24 22:00 UTC
      {kZones[2], 1775307600000ull},                                              // 2026-04-04 13:00 UTC
      {kZones[3], 1793502000000ull},                                              // 2026-11-01 03:00 UTC
  };
  int repeated = 0;
  for (const auto& w : windows) {
    ZoneGuard zone(w.zone.posix);
    std::vector<std::string> queries;
    for (uint64_t t = w.from; t < w.from + 24 * k15; t += k15)
      queries.push_back(std::string("R ") + w.zone.iana + " " + std::to_string(t / 1000));
    std::vector<std::string> answers = AskPython(queries);
    for (size_t i = 0; i < answers.size(); i++) {
      uint64_t t = w.from + i * k15;
      char text[32] = "x";
      int r = DateTimeMS_FormatLocalExact(t, text, sizeof text);
      EXPECT_EQ(answers[i] == "1" ? 1 : 0, r) << w.zone.iana << " " << t;
      if (r == 0) {
        uint64_t back = 0;
        ASSERT_EQ(0, DateTimeMS_ParseLocalToEpoch(text, &back));
        EXPECT_EQ(t, back) << text;
      } else {
        EXPECT_STREQ("", text);
        repeated++;
      }
    }
  }
  EXPECT_EQ(4 * 8, repeated);  // both occurrences of the repeated hour in each autumn window

  ZoneGuard utc("UTC0");
  char text[32];
  EXPECT_EQ(1, DateTimeMS_FormatLocalExact(1767225600500ull, text, sizeof text));
  EXPECT_STREQ("", text);
  EXPECT_EQ(0, DateTimeMS_FormatLocalExact(1767225600000ull, text, sizeof text));
  EXPECT_STREQ("2026-01-01", text);
  EXPECT_EQ(-1, DateTimeMS_FormatLocalExact(1767225600000ull, text, 19));
  g_TuvoCore.timeZoneApplied = 0;
  EXPECT_EQ(-1, DateTimeMS_FormatLocalExact(1767225600000ull, text, sizeof text));
}

TEST_F(DateTimeMSTest, FormatLocalDates) {
  struct {
    const Zone* zone;
    uint64_t epoch;
    const char* date;
    const char* dateTime;
    const char* dateOrDateTime;
  } cases[] = {
      {&kZones[0], 1714514400000ull, "2024-05-01", "2024-05-01 00:00:00", "2024-05-01"},  // local midnight
      {&kZones[0], 1714514400999ull, "2024-05-01", "2024-05-01 00:00:00", "2024-05-01"},
      {&kZones[0], 1714514401000ull, "2024-05-01", "2024-05-01 00:00:01", "2024-05-01 00:00:01"},
      {&kZones[1], 1714514400000ull, "2024-04-30", "2024-04-30 22:00:00", "2024-04-30 22:00:00"},
      {&kZones[2], 1709125200000ull, "2024-02-29", "2024-02-29 00:00:00", "2024-02-29"},  // AEDT midnight
      {&kZones[3], 1709182800000ull, "2024-02-29", "2024-02-29 00:00:00", "2024-02-29"},
  };
  for (auto c : cases) {
    ZoneGuard zone(c.zone->posix);
    char buf[32];
    ASSERT_EQ(0, DateTimeMS_FormatLocalDate(c.epoch, buf, 11));
    EXPECT_STREQ(c.date, buf);
    ASSERT_EQ(0, DateTimeMS_FormatLocalDateTime(c.epoch, buf, 20));
    EXPECT_STREQ(c.dateTime, buf);
    ASSERT_EQ(0, DateTimeMS_FormatLocalDateOrDateTime(c.epoch, buf, sizeof buf));
    EXPECT_STREQ(c.dateOrDateTime, buf) << c.zone->posix << " " << c.epoch;
  }
  char buf[32] = "untouched";
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDate(0, buf, 10));
  EXPECT_STREQ("untouched", buf);
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDateTime(0, buf, 19));
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDateOrDateTime(0, buf, 19));
  EXPECT_STREQ("untouched", buf);
  EXPECT_EQ(-1, DateTimeMS_FormatLocalDate(0, nullptr, 32));
}

TEST_F(DateTimeMSTest, NowIsTheWallClock) {
  DateTimeMS dt;
  uint64_t before = SystemTimeMS(nullptr);
  DateTimeMS_Now(&dt);
  uint64_t after = SystemTimeMS(nullptr);
  EXPECT_GE(dt.epoch, before);
  EXPECT_LE(dt.epoch, after);
  EXPECT_EQ(23u, strlen(dt.utc));
}
