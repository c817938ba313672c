// Period kinds from JSON, boundaries under the controller's default zone (the
// daylight-saving days of 23 and 25 hours), labels, and a year of boundaries in
// zones with odd offsets or clock changes at midnight, checked against
// Python's zoneinfo.
#include "CalendarInterval/CalendarInterval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "LocaleGuard.h"
#include "NetTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kCET = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
const uint64_t kHour = 3600000;

struct ParseCase {
  const char* name;
  json_t* value;  // owned by the case table below
  int result;
  int32_t kind;
  uint64_t length;
};

TEST(CalendarIntervalTest, ParseTable) {
  std::vector<ParseCase> cases = {
      {"integer", json_integer(900000), 0, CALENDAR_INTERVAL_FIXED, 900000},
      {"zero", json_integer(0), 0, CALENDAR_INTERVAL_FIXED, 0},
      {"daily", json_string("daily"), 0, CALENDAR_INTERVAL_DAILY, 0},
      {"weekly", json_string("weekly"), 0, CALENDAR_INTERVAL_WEEKLY, 0},
      {"monthly", json_string("monthly"), 0, CALENDAR_INTERVAL_MONTHLY, 0},
      {"yearly", json_string("yearly"), 0, CALENDAR_INTERVAL_YEARLY, 0},
      {"capitalised", json_string("Weekly"), -3, CALENDAR_INTERVAL_FIXED, 0},
      {"empty", json_string(""), -3, CALENDAR_INTERVAL_FIXED, 0},
      {"real", json_real(900000.0), -4, CALENDAR_INTERVAL_FIXED, 0},
      {"true", json_true(), -4, CALENDAR_INTERVAL_FIXED, 0},
      {"object", json_object(), -4, CALENDAR_INTERVAL_FIXED, 0},
      {"negative", json_integer(-900000), -4, CALENDAR_INTERVAL_FIXED, 0},
      {"null", nullptr, 0, CALENDAR_INTERVAL_FIXED, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t kind = 77;
    uint64_t length = 77;
    EXPECT_EQ(c.result, CalendarInterval_Parse(c.value, &kind, &length));
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.length, length);
    json_decref(c.value);
  }
  int32_t kind;
  uint64_t length;
  json_t* v = json_string("daily");
  EXPECT_EQ(-1, CalendarInterval_Parse(v, nullptr, &length));
  EXPECT_EQ(-1, CalendarInterval_Parse(v, &kind, nullptr));
  json_decref(v);
}

TEST(CalendarIntervalTest, UnknownStringIsLoggedAtError) {
  LogCapture log;
  json_t* v = json_string("Weekly");
  int32_t kind;
  uint64_t length;
  EXPECT_EQ(-3, CalendarInterval_Parse(v, &kind, &length));
  json_decref(v);
  EXPECT_TRUE(log.Contains("CalendarInterval_Parse: Unknown interval string 'Weekly'"));
  bool atError = false;
  for (const auto& l : log.levelLines()) atError |= l.find("|ERR|CalendarInterval_Parse") != std::string::npos;
  EXPECT_TRUE(atError);
}

struct StepCase {
  const char* name;
  int32_t kind;
  uint64_t from;
  uint64_t expect;
};

TEST(CalendarIntervalTest, BoundariesUnderTheDefaultZone) {
  ZoneGuard zone(kCET);
  // Sunday 10 March 2024 15:00 belongs to the week of Monday 4 March.
  EXPECT_EQ(1709506800000ull, CalendarInterval_AlignStart(CALENDAR_INTERVAL_WEEKLY, 0, 1710079200000ull));
  const StepCase next[] = {
      {"daily across spring change (23 h)", CALENDAR_INTERVAL_DAILY, 1711839600000ull, 1711922400000ull},
      {"daily across autumn change (25 h)", CALENDAR_INTERVAL_DAILY, 1729980000000ull, 1730070000000ull},
      {"monthly December to January", CALENDAR_INTERVAL_MONTHLY, 1733007600000ull, 1735686000000ull},
      {"monthly from 31 January", CALENDAR_INTERVAL_MONTHLY, 1706655600000ull, 1706742000000ull},
      {"weekly Wednesday to Wednesday", CALENDAR_INTERVAL_WEEKLY, 1709679600000ull, 1710284400000ull},
      {"yearly", CALENDAR_INTERVAL_YEARLY, 1704063600000ull, 1735686000000ull},
      {"unknown kind steps the fixed length", 9, 1000, 1000},
  };
  for (const auto& c : next) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expect, CalendarInterval_NextBoundary(c.kind, 0, c.from));
  }
  EXPECT_EQ(23 * kHour, 1711922400000ull - 1711839600000ull);
  EXPECT_EQ(25 * kHour, 1730070000000ull - 1729980000000ull);

  const StepCase align[] = {
      {"daily", CALENDAR_INTERVAL_DAILY, 1709643600000ull + 1234, 1709593200000ull},
      {"monthly", CALENDAR_INTERVAL_MONTHLY, 1709643600000ull, 1709247600000ull},
      {"yearly", CALENDAR_INTERVAL_YEARLY, 1709643600000ull, 1704063600000ull},
      {"Monday stays", CALENDAR_INTERVAL_WEEKLY, 1709506800000ull, 1709506800000ull},
      {"unknown kind", 5, 1709643600123ull, 1709643600123ull},
  };
  for (const auto& c : align) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expect, CalendarInterval_AlignStart(c.kind, 0, c.from));
  }
}

TEST(CalendarIntervalTest, FixedLengthsUseTheUtcGrid) {
  ZoneGuard zone(kCET);
  // A day-long fixed period aligns to UTC midnight, not to the local one.
  EXPECT_EQ(1709596800000ull, CalendarInterval_AlignStart(CALENDAR_INTERVAL_FIXED, 86400000, 1709643600000ull));
  EXPECT_EQ(1709643600000ull, CalendarInterval_AlignStart(CALENDAR_INTERVAL_FIXED, 900000, 1709644499999ull));
  EXPECT_EQ(1709644500000ull, CalendarInterval_NextBoundary(CALENDAR_INTERVAL_FIXED, 900000, 1709643600000ull));
  // A zero length neither aligns nor steps: callers refuse it first.
  EXPECT_EQ(1709643600123ull, CalendarInterval_AlignStart(CALENDAR_INTERVAL_FIXED, 0, 1709643600123ull));
  EXPECT_EQ(1709643600123ull, CalendarInterval_NextBoundary(CALENDAR_INTERVAL_FIXED, 0, 1709643600123ull));
}

TEST(CalendarIntervalTest, NamesAndLabels) {
  const char* names[] = {"fixed", "daily", "weekly", "monthly", "yearly"};
  for (int k = 0; k < 5; k++) EXPECT_STREQ(names[k], CalendarInterval_TypeName(k));
  EXPECT_STREQ("unknown", CalendarInterval_TypeName(5));
  EXPECT_STREQ("unknown", CalendarInterval_TypeName(-1));

  ZoneGuard zone(kCET);
  struct {
    int32_t kind;
    uint64_t t;
    const char* label;
  } cases[] = {
      {CALENDAR_INTERVAL_DAILY, 1709593200000ull, "5 March 2024"},
      {CALENDAR_INTERVAL_WEEKLY, 1709506800000ull, "Week 10 2024"},
      {CALENDAR_INTERVAL_WEEKLY, 1735513200000ull, "Week 01 2025"},  // Monday 30 December 2024
      {CALENDAR_INTERVAL_MONTHLY, 1709247600000ull, "March 2024"},
      {CALENDAR_INTERVAL_YEARLY, 1704063600000ull, "2024"},
      {CALENDAR_INTERVAL_FIXED, 1709643600000ull, "2024-03-05 14:00"},
      {7, 1709643600000ull, "2024-03-05 14:00"},
  };
  auto check = [&]() {
    for (const auto& c : cases) {
      char buf[64];
      memset(buf, 'x', sizeof buf);
      CalendarInterval_Label(c.kind, 0, c.t, buf, sizeof buf);
      EXPECT_STREQ(c.label, buf);
    }
  };
  check();
  // English month names under a German process locale too.
  DecimalCommaLocale german;
  if (german.ok()) check();

  char small[4] = {'x', 'x', 'x', 'x'};
  CalendarInterval_Label(CALENDAR_INTERVAL_MONTHLY, 0, 1709247600000ull, small, sizeof small);
  EXPECT_STREQ("", small);
  CalendarInterval_Label(CALENDAR_INTERVAL_YEARLY, 0, 1704063600000ull, small, 0);
  EXPECT_STREQ("", small);  // untouched
  CalendarInterval_Label(CALENDAR_INTERVAL_YEARLY, 0, 1704063600000ull, nullptr, 10);
  char exact[5];
  CalendarInterval_Label(CALENDAR_INTERVAL_YEARLY, 0, 1704063600000ull, exact, sizeof exact);
  EXPECT_STREQ("2024", exact);
}

// The local midnights Python's zoneinfo gives for a period kind: the aligned
// start of t0's period and the next n boundaries.
const char* kZoneScript = R"PY(
import sys, datetime as dt
from zoneinfo import ZoneInfo
for line in sys.stdin:
    zone, kind, t0, n = line.split()
    z = ZoneInfo(zone)
    d = dt.datetime.fromtimestamp(int(t0) // 1000, z).date()
    if kind == 'weekly': d -= dt.timedelta(days=d.weekday())
    elif kind == 'monthly': d = d.replace(day=1)
    elif kind == 'yearly': d = d.replace(month=1, day=1)
    out = []
    for i in range(int(n) + 1):
        out.append(str(int(dt.datetime(d.year, d.month, d.day, tzinfo=z).timestamp()) * 1000))
        if kind == 'daily': d += dt.timedelta(days=1)
        elif kind == 'weekly': d += dt.timedelta(days=7)
        elif kind == 'monthly': d = (d.replace(day=28) + dt.timedelta(days=4)).replace(day=1)
        else: d = d.replace(year=d.year + 1)
    print(' '.join(out), flush=True)
)PY";

TEST(CalendarIntervalTest, YearOfBoundariesAgreesWithZoneinfo) {
  // Midnights off the whole UTC hour, half-hour summer time, and clocks that
  // change at midnight (Santiago skips or repeats it).
  struct Zone {
    const char* tz;      // for the process
    const char* python;  // for zoneinfo
  } zones[] = {{"IST-5:30", "Asia/Kolkata"},
               {"Asia/Kathmandu", "Asia/Kathmandu"},
               {"Australia/Lord_Howe", "Australia/Lord_Howe"},
               {"America/Santiago", "America/Santiago"}};
  struct Kind {
    int32_t kind;
    const char* name;
    int steps;
  } kinds[] = {{CALENDAR_INTERVAL_DAILY, "daily", 366},
               {CALENDAR_INTERVAL_WEEKLY, "weekly", 53},
               {CALENDAR_INTERVAL_MONTHLY, "monthly", 13},
               {CALENDAR_INTERVAL_YEARLY, "yearly", 3}};
  const uint64_t t0 = 1704110400000ull;  // 2024-01-01 12:00 UTC
  std::vector<std::string> queries;
  for (const auto& z : zones)
    for (const auto& k : kinds)
      queries.push_back(std::string(z.python) + " " + k.name + " " + std::to_string(t0) + " " +
                        std::to_string(k.steps));
  std::vector<std::string> answers = AskPythonLines(kZoneScript, queries);
  ASSERT_EQ(queries.size(), answers.size());

  size_t q = 0;
  for (const auto& z : zones) {
    ZoneGuard zone(z.tz);
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(z.tz) + " " + k.name);
      std::vector<uint64_t> want;
      std::istringstream in(answers[q++]);
      for (uint64_t v; in >> v;) want.push_back(v);
      ASSERT_EQ((size_t)k.steps + 1, want.size());
      uint64_t b = CalendarInterval_AlignStart(k.kind, 0, t0);
      int wrong = 0;
      for (int i = 0; i <= k.steps && wrong < 5; i++) {
        if (b != want[i]) {
          ADD_FAILURE() << "boundary " << i << ": " << b << " != " << want[i];
          wrong++;
        }
        // Any time inside the period aligns back to its start.
        if (i < k.steps) {
          EXPECT_EQ(want[i], CalendarInterval_AlignStart(k.kind, 0, want[i]));
          EXPECT_EQ(want[i], CalendarInterval_AlignStart(k.kind, 0, want[i] + (want[i + 1] - want[i]) / 2));
          EXPECT_EQ(want[i], CalendarInterval_AlignStart(k.kind, 0, want[i + 1] - 1000));
        }
        b = CalendarInterval_NextBoundary(k.kind, 0, b);
      }
    }
  }
}

}  // namespace
