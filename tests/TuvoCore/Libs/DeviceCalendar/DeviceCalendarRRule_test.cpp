// Recurrence rules: parsing, the walk's fixed vectors across daylight-saving
// changes, the expansion's caps, EXDATEs and overrides, and a seeded
// differential run against python3-dateutil's rrule in "Europe/Stockholm".
#include "DeviceCalendar/DeviceCalendarRRule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
const uint64_t kEnd2037 = 2114380800000ull;

uint64_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return DeviceCalendarRRule_UtcInstant(y, mo - 1, d, h, mi, s);
}
uint64_t Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return DeviceCalendarRRule_LocalInstant(y, mo - 1, d, h, mi, s);
}

struct Collect {
  std::vector<uint64_t> got;
  size_t limit = 60;
  uint64_t before = kEnd2037;
};

int Take(void* context, uint64_t instant) {
  Collect* c = (Collect*)context;
  if (instant >= c->before) return 1;
  c->got.push_back(instant);
  return c->got.size() >= c->limit ? 1 : 0;
}

std::vector<uint64_t> Walk(const std::string& text, uint64_t dtstart, size_t limit = 60,
                           uint64_t windowEnd = DEVICECALENDAR_TIME_END) {
  DeviceCalendarRRule rule;
  EXPECT_EQ(0, DeviceCalendarRRule_Parse(&rule, text.data(), (int)text.size())) << text;
  Collect c;
  c.limit = limit;
  EXPECT_EQ(0, DeviceCalendarRRule_Walk(&rule, dtstart, windowEnd, Take, &c));
  return c.got;
}

class DeviceCalendarRRuleTest : public ::testing::Test {
 protected:
  ZoneGuard zone_{kZone};
};

TEST_F(DeviceCalendarRRuleTest, ParseFailuresAndFields) {
  const char* bad[] = {"",
                       "  ",
                       "FREQ=DAILY;COUNT=3;UNTIL=20250101T000000Z",
                       "FREQ=HOURLY",
                       "COUNT=3",
                       "FREQ=DAILY;BYHOUR=8",
                       "FREQ=DAILY;BYWEEKNO=3",
                       "FREQ=DAILY;WKST=XX",
                       "FREQ=DAILY;INTERVAL=0",
                       "FREQ=DAILY;COUNT=x",
                       "FREQ=DAILY;COUNT=-2",
                       "FREQ=DAILY;UNTIL=2025",
                       "FREQ=MONTHLY;BYMONTHDAY=32",
                       "FREQ=MONTHLY;BYMONTHDAY=0",
                       "FREQ=MONTHLY;BYMONTHDAY=0001",
                       "FREQ=YEARLY;BYMONTH=13",
                       "FREQ=YEARLY;BYMONTH=-1",
                       "FREQ=YEARLY;BYSETPOS=367",
                       "FREQ=WEEKLY;BYDAY=+MO",
                       "FREQ=WEEKLY;BYDAY=XX",
                       "FREQ=WEEKLY;BYDAY=MO,,TU"};
  DeviceCalendarRRule rule;
  for (const char* t : bad) {
    memset(&rule, 0x5A, sizeof(rule));
    EXPECT_EQ(-1, DeviceCalendarRRule_Parse(&rule, t, (int)strlen(t))) << t;
    DeviceCalendarRRule zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, memcmp(&zero, &rule, sizeof(rule))) << t;
  }
  EXPECT_EQ(-2, DeviceCalendarRRule_Parse(NULL, "FREQ=DAILY", 10));

  const char* good = " freq = monthly ; interval=3x ; count=99999999999999999999; byday=-1fr,2mo,MO;"
                     "BYDAY=+7TU;bymonthday=1,-2;BYMONTHDAY=5;BYSETPOS=1,-366;wkst=SU;NOEQUALS";
  ASSERT_EQ(0, DeviceCalendarRRule_Parse(&rule, good, (int)strlen(good)));
  EXPECT_EQ(3, rule.frequency);
  EXPECT_EQ(3u, rule.interval);
  EXPECT_EQ(DEVICECALENDAR_RRULE_MAX_COUNT, rule.count);
  EXPECT_EQ(0, rule.weekStart);
  EXPECT_EQ(4, rule.weekdayEntries);
  EXPECT_EQ(2, rule.weekdayCounts[1]);
  EXPECT_EQ((1u << 6) | (1u << 8), rule.weekdayOrdinals[1]);
  EXPECT_EQ(1u << 5, rule.weekdayOrdinals[5]);
  EXPECT_EQ(1u << 12, rule.weekdayOrdinals[2]);  // +7 clamped to 6
  EXPECT_EQ(1u << 5, rule.monthDays);            // the later BYMONTHDAY replaced the first
  EXPECT_EQ(0u, rule.monthDaysFromEnd);
  EXPECT_TRUE(rule.positions[0] & 2);
  EXPECT_TRUE(rule.positionsFromEnd[45] & (1 << 6));
}

TEST_F(DeviceCalendarRRuleTest, FixedVectorsAcrossDaylightSaving) {
  EXPECT_EQ((std::vector<uint64_t>{Utc(2025, 1, 31, 9), Utc(2025, 3, 31, 8), Utc(2025, 5, 31, 8), Utc(2025, 7, 31, 8),
                                   Utc(2025, 8, 31, 8)}),
            Walk("FREQ=MONTHLY;COUNT=5", Local(2025, 1, 31, 10)));
  std::vector<uint64_t> daily = Walk("FREQ=DAILY", Local(2025, 3, 28, 2, 30), 400);
  ASSERT_GE(daily.size(), 220u);
  EXPECT_EQ(Utc(2025, 3, 29, 1, 30), daily[1]);
  EXPECT_EQ(Utc(2025, 3, 30, 1, 30), daily[2]);  // 03:30 local: moved forward by the gap
  EXPECT_EQ(Utc(2025, 3, 31, 0, 30), daily[3]);
  EXPECT_EQ(Utc(2025, 10, 26, 0, 30), daily[212]);  // the first 02:30
  EXPECT_EQ(Utc(2025, 10, 27, 1, 30), daily[213]);
  // A UTC DTSTART repeats at its local wall time.
  EXPECT_EQ((std::vector<uint64_t>{Utc(2025, 3, 29, 7), Utc(2025, 3, 30, 6)}),
            Walk("FREQ=DAILY;COUNT=2", Utc(2025, 3, 29, 7)));
}

TEST_F(DeviceCalendarRRuleTest, EdgeCasesOfThePeriods) {
  struct Case {
    const char* what;
    const char* rule;
    uint64_t dtstart;
    std::vector<uint64_t> expect;
  } cases[] = {
      {"weekly MO,WE from a Friday", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4", Local(2025, 3, 7, 8),
       {Local(2025, 3, 7, 8), Local(2025, 3, 10, 8), Local(2025, 3, 12, 8), Local(2025, 3, 17, 8)}},
      {"monthly last Friday", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=3", Local(2025, 1, 31, 9),
       {Local(2025, 1, 31, 9), Local(2025, 2, 28, 9), Local(2025, 3, 28, 9)}},
      {"last working day", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=4", Local(2025, 1, 31, 9),
       {Local(2025, 1, 31, 9), Local(2025, 2, 28, 9), Local(2025, 3, 31, 9), Local(2025, 4, 30, 9)}},
      {"yearly 1MO in DTSTART's month", "FREQ=YEARLY;BYDAY=1MO;COUNT=3", Local(2025, 6, 2, 7),
       {Local(2025, 6, 2, 7), Local(2026, 6, 1, 7), Local(2027, 6, 7, 7)}},
      {"DTSTART counts though it does not match", "FREQ=WEEKLY;BYDAY=TU;COUNT=2", Local(2025, 3, 6, 8),
       {Local(2025, 3, 6, 8), Local(2025, 3, 11, 8)}},
      {"weekly BYSETPOS counts the days before DTSTART", "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=2;COUNT=3",
       Local(2025, 3, 7, 8),  // Friday: that week's 2nd (Wednesday) lies before it
       {Local(2025, 3, 7, 8), Local(2025, 3, 12, 8), Local(2025, 3, 19, 8)}},
      {"plain and ordinal BYDAY mixed add up", "FREQ=MONTHLY;BYDAY=1MO,FR;BYMONTHDAY=1,2,3,4,5,6,7;COUNT=4",
       Local(2025, 9, 1, 8),
       {Local(2025, 9, 1, 8), Local(2025, 9, 5, 8), Local(2025, 10, 3, 8), Local(2025, 10, 6, 8)}},
      {"until before DTSTART", "FREQ=DAILY;UNTIL=20240101T000000Z", Local(2025, 1, 1, 8), {}},
      {"until as a local date", "FREQ=DAILY;UNTIL=20250103", Local(2025, 1, 1, 0),
       {Local(2025, 1, 1), Local(2025, 1, 2), Local(2025, 1, 3)}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, Walk(c.rule, c.dtstart)) << c.what;

  // NULL rule: DTSTART once, its answer ignored. No callback: -2.
  Collect c;
  EXPECT_EQ(0, DeviceCalendarRRule_Walk(NULL, 1234, 0, Take, &c));
  EXPECT_EQ(std::vector<uint64_t>{1234}, c.got);
  EXPECT_EQ(-2, DeviceCalendarRRule_Walk(NULL, 1234, 0, NULL, NULL));
}

// A month's length repeats every 400 years, so the month days of any year, far
// beyond the walk's own range, come out as those of its year modulo 400.
TEST_F(DeviceCalendarRRuleTest, MonthDaysOfAnyYear) {
  const char* text = "FREQ=MONTHLY;BYMONTHDAY=-1,-31,31";
  DeviceCalendarRRule rule;
  ASSERT_EQ(0, DeviceCalendarRRule_Parse(&rule, text, (int)strlen(text)));
  const uint32_t feb2000 = (1u << 29) | (1u << 1);  // -1: the 29th; -31 clamps to the 1st
  const uint32_t feb2100 = (1u << 28) | (1u << 1);
  const uint32_t jan = (1u << 31) | (1u << 1);
  struct Case {
    int64_t year;
    int32_t month;
    uint32_t expect;
  } cases[] = {
      {2000, 1, feb2000}, {2100, 1, feb2100}, {-400, 1, feb2000}, {2000, 0, jan},
      {INT64_MAX / 400 * 400, 1, feb2000}, {INT64_MAX / 400 * 400 + 100, 1, feb2100},
      {INT64_MIN / 400 * 400, 1, feb2000}, {INT64_MAX, 0, jan},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expect, DeviceCalendarRRule_MonthDays(&rule, c.year, c.month, 1)) << c.year << "-" << c.month;
}

// ---- expansion ----

struct Seen {
  std::vector<DeviceCalendarOccurrence> all;
  size_t stopAfter = 0;
};

int Consume(void* context, const DeviceCalendarOccurrence* o) {
  Seen* s = (Seen*)context;
  s->all.push_back(*o);
  return s->stopAfter != 0 && s->all.size() >= s->stopAfter;
}

DeviceCalendarIcsEvent Parsed(const std::string& body) {
  std::string text = "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
  DeviceCalendarIcsEvent e;
  EXPECT_EQ(0, DeviceCalendarIcs_Parse(&e, text.data(), (int)text.size(), NULL, NULL)) << body;
  return e;
}

TEST_F(DeviceCalendarRRuleTest, ExpansionCapsAndWindows) {
  DeviceCalendarIcsEvent daily = Parsed("UID:d\r\nDTSTART:20250101T080000\r\nDTEND:20250101T090000\r\nRRULE:FREQ=DAILY\r\n");
  uint64_t from = daily.start;
  Seen s;
  ASSERT_EQ(0, DeviceCalendarRRule_Expand(&daily, NULL, 0, from, from + 400ull * 86400000, Consume, &s));
  ASSERT_EQ(400u, s.all.size());
  EXPECT_EQ(Local(2025, 7, 1, 8), s.all[181].start);  // local 08:00 kept across the change
  EXPECT_EQ(s.all[181].start + 3600000, s.all[181].end);
  EXPECT_EQ(1, s.all[181].recurring);
  EXPECT_EQ(s.all[181].start, s.all[181].recurrenceId);
  s.all.clear();
  ASSERT_EQ(0, DeviceCalendarRRule_Expand(&daily, NULL, 0, from, from + 6000ull * 86400000, Consume, &s));
  EXPECT_EQ(5000u, s.all.size());

  // A window starting inside a running occurrence: not delivered for a rule, delivered for a single event.
  s.all.clear();
  ASSERT_EQ(0, DeviceCalendarRRule_Expand(&daily, NULL, 0, from + 1800000, from + 86400000, Consume, &s));
  EXPECT_EQ(0u, s.all.size());
  DeviceCalendarIcsEvent single = Parsed("UID:s\r\nDTSTART:20250101T080000\r\nDTEND:20250101T090000\r\n");
  ASSERT_EQ(0, DeviceCalendarRRule_Expand(&single, NULL, 0, from + 1800000, from + 86400000, Consume, &s));
  ASSERT_EQ(1u, s.all.size());
  EXPECT_EQ(0, s.all[0].recurring);
  EXPECT_EQ(0u, s.all[0].recurrenceId);
  // Empty window, a consumer that stops, bad arguments.
  s.all.clear();
  EXPECT_EQ(0, DeviceCalendarRRule_Expand(&daily, NULL, 0, from, from, Consume, &s));
  s.stopAfter = 3;
  EXPECT_EQ(0, DeviceCalendarRRule_Expand(&daily, NULL, 0, from, from + 30ull * 86400000, Consume, &s));
  EXPECT_EQ(3u, s.all.size());
  EXPECT_EQ(-2, DeviceCalendarRRule_Expand(NULL, NULL, 0, 0, 1, Consume, &s));
  EXPECT_EQ(-2, DeviceCalendarRRule_Expand(&daily, NULL, 1, 0, 1, Consume, &s));
  DeviceCalendarIcsEvent over = Parsed("UID:d\r\nDTSTART:20250102T100000\r\nRECURRENCE-ID:20250102T080000\r\n");
  EXPECT_EQ(-1, DeviceCalendarRRule_Expand(&over, NULL, 0, 0, 1, Consume, &s));
}

TEST_F(DeviceCalendarRRuleTest, ExdatesAndOverrides) {
  DeviceCalendarIcsEvent e = Parsed(
      "UID:d\r\nDTSTART:20250101T080000\r\nRRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:20250102T080000,20250104T080000\r\n");
  DeviceCalendarIcsEvent o1 = Parsed("UID:d\r\nDTSTART:20250103T120000\r\nRECURRENCE-ID:20250103T080000\r\n");
  DeviceCalendarIcsEvent o2 = Parsed("UID:d\r\nDTSTART:20250103T140000\r\nRECURRENCE-ID:20250103T080000\r\n");
  DeviceCalendarIcsEvent ox = Parsed("UID:d\r\nDTSTART:20250104T150000\r\nRECURRENCE-ID:20250104T080000\r\n");
  DeviceCalendarIcsEvent other = Parsed("UID:z\r\nDTSTART:20250105T150000\r\nRECURRENCE-ID:20250105T080000\r\n");
  const DeviceCalendarIcsEvent* overrides[] = {&o1, &other, &e, &ox, &o2};
  Seen s;
  ASSERT_EQ(0, DeviceCalendarRRule_Expand(&e, overrides, 5, 0, DEVICECALENDAR_TIME_END + 5, Consume, &s));
  ASSERT_EQ(3u, s.all.size());
  EXPECT_EQ(Local(2025, 1, 1, 8), s.all[0].start);
  EXPECT_EQ(Local(2025, 1, 5, 8), s.all[1].start);
  // Overrides after the slots: only the later of two for one slot, none on an EXDATE.
  EXPECT_EQ(Local(2025, 1, 3, 14), s.all[2].start);
  EXPECT_EQ(Local(2025, 1, 3, 8), s.all[2].recurrenceId);
  EXPECT_EQ(1, s.all[2].override);
  EXPECT_EQ(&o2, s.all[2].event);
}

// ---- differential run against python3-dateutil ----

const char* kOracle = R"PY(
import sys, datetime, itertools
from zoneinfo import ZoneInfo
import types
import dateutil.rrule
from dateutil.rrule import rrulestr
# A rule that never matches makes dateutil walk on to the year 9999 before it
# gives up (seconds per rule); nothing after 2037 is compared, so it may stop
# at 2038.
_dt = types.SimpleNamespace(**{k: getattr(datetime, k) for k in dir(datetime) if not k.startswith("__")})
_dt.MAXYEAR = 2038
dateutil.rrule.datetime = _dt
tz = ZoneInfo("Europe/Stockholm")
end = datetime.datetime(2037, 1, 1, tzinfo=datetime.timezone.utc)
for line in sys.stdin:
    text, start, limit, count, until = line.rstrip("\n").split("\t")
    start = datetime.datetime.fromtimestamp(int(start), tz=tz)
    limit = int(limit); count = int(count)
    until = int(until)
    rule = rrulestr(text, dtstart=start)
    out = [start] if (until < 0 or start.timestamp() <= until) else []
    # Lazily, not rule.between(): that lists every occurrence up to 2037 first.
    for x in rule:
        if x > end: break
        if count > 0 and len(out) >= count: break
        if len(out) >= limit: break
        if x > start: out.append(x)
    out = [int(x.timestamp()) for x in out if x.timestamp() < end.timestamp()][:limit]
    print(",".join(str(v) for v in out))
)PY";

std::string Join(const std::vector<uint64_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + std::to_string(v[i] / 1000);
  return s;
}

TEST_F(DeviceCalendarRRuleTest, AgreesWithDateutilOnRandomRules) {
  std::mt19937 rng(20250330);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int kRules = 2000;
  const size_t kLimit = 40;
  std::vector<std::string> queries;
  std::vector<std::string> ours;
  std::vector<std::string> texts;
  for (int n = 0; n < kRules; n++) {
    int freq = pick(1, 4);
    static const char* kFreq[] = {"", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
    int hour = pick(0, 22);
    if (hour >= 2) hour++;  // no DTSTART inside the spring gap
    uint64_t dtstart = Local(pick(1996, 2030), pick(1, 12), pick(1, 28), hour, pick(0, 3) * 15, 0);
    DeviceCalendarLocalParts lp;
    DeviceCalendarRRule_LocalParts(dtstart, &lp);
    std::string t = std::string("FREQ=") + kFreq[freq];
    if (pick(0, 2) == 0) t += ";INTERVAL=" + std::to_string(pick(2, 4));
    int wkst = pick(0, 6);
    if (pick(0, 3) == 0) t += std::string(";WKST=") + g_DeviceCalendarRRule_Days[wkst];
    else wkst = 1;
    bool byday = pick(0, 1) == 1;
    bool hasMonth = false;
    int days = 0;
    if (byday) {
      // Ordinals only where they count (MONTHLY, and YEARLY with BYMONTH), never mixed with plain members.
      bool ordinals = (freq == 3 || freq == 4) && pick(0, 1) == 1;
      int mask = pick(1, 127);
      std::string list;
      for (int d = 0; d < 7; d++) {
        if (!(mask & (1 << d))) continue;
        std::string m = g_DeviceCalendarRRule_Days[d];
        if (ordinals) {
          int o = pick(1, 4) * (pick(0, 1) ? 1 : -1);
          m = std::to_string(o) + m;
        }
        list += (list.empty() ? "" : ",") + m;
        days++;
      }
      t += ";BYDAY=" + list;
    }
    if (pick(0, 2) == 0 || (freq == 4 && byday)) {
      int a = pick(1, 12), b = pick(1, 12);
      t += ";BYMONTH=" + std::to_string(a) + (a != b ? "," + std::to_string(b) : "");
      hasMonth = true;
    }
    // WEEKLY without BYDAY keeps DTSTART's weekday here; dateutil takes every day of the week.
    if (pick(0, 2) == 0 && (freq != 2 || byday)) {
      int a = pick(1, 28) * (pick(0, 3) == 0 ? -1 : 1);
      int b = pick(1, hasMonth ? 28 : 31);
      t += ";BYMONTHDAY=" + std::to_string(a) + (a != b ? "," + std::to_string(b) : "");
    }
    if (byday && freq != 1 && pick(0, 2) == 0) {
      int p = pick(1, days < 3 ? days : 3);
      t += ";BYSETPOS=" + std::to_string(pick(0, 1) ? p : -p);
      if (freq == 2) {
        // The week of DTSTART starts at WKST here; dateutil would start it at DTSTART.
        int64_t back = (lp.weekday - wkst + 7) % 7;
        dtstart = Local(lp.year, lp.month + 1, lp.day - (int)back, lp.hour, lp.minute, 0);
      }
    }
    int count = 0;
    int64_t until = -1;
    if (pick(0, 1) == 0) {
      count = pick(1, 30);
      t += ";COUNT=" + std::to_string(count);
    } else {
      until = (int64_t)(dtstart / 1000) + pick(0, 3 * 366) * 86400 + pick(0, 86399);
      char stamp[17];
      DeviceCalendarIcs_FormatUtc((uint64_t)until * 1000, stamp);
      t += std::string(";UNTIL=") + stamp;
    }
    ours.push_back(Join(Walk(t, dtstart, kLimit, kEnd2037)));
    texts.push_back(t);
    queries.push_back(t + "\t" + std::to_string(dtstart / 1000) + "\t" + std::to_string(kLimit) + "\t" +
                      std::to_string(count) + "\t" + std::to_string(until));
  }
  std::vector<std::string> oracle = AskPythonLines(kOracle, queries);
  ASSERT_EQ(queries.size(), oracle.size());
  int differ = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    if (ours[i] == oracle[i]) continue;
    if (++differ <= 5) ADD_FAILURE() << queries[i] << "\n ours:   " << ours[i] << "\n oracle: " << oracle[i];
  }
  EXPECT_EQ(0, differ) << "of " << queries.size();
}

}  // namespace
