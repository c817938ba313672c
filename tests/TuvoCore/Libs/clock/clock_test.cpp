#include "clock/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "portability/portability.h"

namespace {

// Runs a body with TZ set to a zone and puts the old zone back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
    Clock_ResetTimeZone();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    Clock_ResetTimeZone();
  }

 private:
  bool had_;
  std::string old_;
};

std::string Print2(double seconds, const char* format, int zone = 0, int dst = 0, size_t length = 200) {
  char out[256];
  memset(out, 'X', sizeof out);
  int n = Clock_Print2(out, length, seconds, format, zone, dst);
  EXPECT_EQ((size_t)n, strlen(out));
  return out;
}

std::string GlibcFormat(time_t t, const char* format) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[256];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

TEST(ClockCalendar, PrintDateMatchesGmtimeAcrossCenturies) {
  // Irregular steps from 1600 to 2400, both signs of the epoch, every leap rule.
  int checked = 0;
  for (int64_t t = -11676096000LL; t < 13569465600LL; t += 86400 * 37 + 3607 * 3 + 11) {
    int y, mo, d, h, mi, s;
    ASSERT_EQ(0, Clock_PrintDate((double)t, &y, &mo, &d, &h, &mi, &s));
    time_t tt = (time_t)t;
    struct tm want;
    gmtime_r(&tt, &want);
    ASSERT_EQ(want.tm_year + 1900, y) << t;
    ASSERT_EQ(want.tm_mon + 1, mo) << t;
    ASSERT_EQ(want.tm_mday, d) << t;
    ASSERT_EQ(want.tm_hour, h) << t;
    ASSERT_EQ(want.tm_min, mi) << t;
    ASSERT_EQ(want.tm_sec, s) << t;
    checked++;
  }
  EXPECT_GT(checked, 7000);

  struct {
    double seconds;
    int y, mo, d, h, mi, s;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {-0.25, 1969, 12, 31, 23, 59, 59},          // the whole second below
      {951782400, 2000, 2, 29, 0, 0, 0},          // first second of a 400-year leap day
      {951868799.999, 2000, 2, 29, 23, 59, 59},   // fraction dropped, not rounded up
      {4107542400, 2100, 3, 1, 0, 0, 0},          // 2100 is no leap year
      {1709164800, 2024, 2, 29, 0, 0, 0},
  };
  for (auto c : cases) {
    int y, mo, d, h, mi, s;
    EXPECT_EQ(0, Clock_PrintDate(c.seconds, &y, &mo, &d, &h, &mi, &s));
    EXPECT_EQ(c.y, y) << c.seconds;
    EXPECT_EQ(c.mo, mo) << c.seconds;
    EXPECT_EQ(c.d, d) << c.seconds;
    EXPECT_EQ(c.h, h) << c.seconds;
    EXPECT_EQ(c.mi, mi) << c.seconds;
    EXPECT_EQ(c.s, s) << c.seconds;
  }
}

TEST(ClockCalendar, PrintDateRefusesWhatIsNotATime) {
  double bad[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300};
  for (double b : bad) {
    int y = 7, mo = 7, d = 7, h = 7, mi = 7, s = 7;
    EXPECT_EQ(-1, Clock_PrintDate(b, &y, &mo, &d, &h, &mi, &s)) << b;
    EXPECT_EQ(0, y + mo + d + h + mi + s);
  }
  EXPECT_EQ(0, Clock_PrintDate(86400.0 * 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(ClockCalendar, Epoch2YearDay) {
  struct {
    int64_t days;
    int year, doy;
  } cases[] = {
      {-1, 1969, 364},   {0, 1970, 0},       {365, 1971, 0},       {364, 1970, 364},
      {730, 1972, 0},    {1095, 1972, 365},  {10957, 2000, 0},     {11016, 2000, 59},
      {146096, 2369, 364}, {146097, 2370, 0}, {146098, 2370, 1},   {-146096, 1570, 1},
      {-146097, 1570, 0}, {-146098, 1569, 364}, {2932897, 10000, 0}, {-719528, 0, 0},
  };
  for (auto c : cases) {
    int doy = -9, year = -9;
    Clock_Epoch2YearDay(c.days, &doy, &year);
    EXPECT_EQ(c.year, year) << c.days;
    EXPECT_EQ(c.doy, doy) << c.days;
  }
  // Against the platform over 4000 years in both directions, in 400-year spans and beyond.
  for (int64_t days = -800000; days < 800000; days += 997) {
    time_t t = (time_t)(days * 86400);
    struct tm want;
    gmtime_r(&t, &want);
    int doy, year;
    Clock_Epoch2YearDay(days, &doy, &year);
    ASSERT_EQ(want.tm_year + 1900, year) << days;
    ASSERT_EQ(want.tm_yday, doy) << days;
  }
}

TEST(ClockCalendar, NumDayAndMonthNumOverWholeYears) {
  EXPECT_EQ(60, Clock_NumDay(3, 1, 2024, 1));
  EXPECT_EQ(59, Clock_NumDay(3, 1, 2023, 1));
  EXPECT_EQ(28, Clock_NumDay(2, 1, 2023, 0));
  EXPECT_EQ(29, Clock_NumDay(2, 1, 2024, 0));
  EXPECT_EQ(28, Clock_NumDay(2, 1, 1900, 0));
  EXPECT_EQ(29, Clock_NumDay(2, 1, 2000, 0));
  EXPECT_EQ(31, Clock_NumDay(12, 1, 2023, 0));
  EXPECT_EQ(0, Clock_NumDay(13, 1, 2023, 0)) << "no month 13";
  EXPECT_EQ(0, Clock_NumDay(0, 1, 2023, 0));
  int years[] = {1900, 1999, 2000, 2023, 2024, 2100};
  for (int year : years) {
    struct tm start = {};
    start.tm_year = year - 1900;
    start.tm_mday = 1;
    time_t t0 = timegm(&start);
    int length = Clock_IsLeapYear(year) ? 366 : 365;
    for (int doy = 0; doy < length; doy++) {
      time_t t = t0 + (time_t)doy * 86400;
      struct tm want;
      gmtime_r(&t, &want);
      ASSERT_EQ(want.tm_yday, doy);
      ASSERT_EQ(want.tm_mon + 1, Clock_MonthNum(doy, year)) << year << " " << doy;
      ASSERT_EQ(doy, Clock_NumDay(want.tm_mon + 1, want.tm_mday, year, 1)) << year << " " << doy;
    }
  }
}

TEST(ClockFormat, DirectivesSharedWithStrftime) {
  // Directives whose meaning is the C library's own, checked against glibc.
  const char* formats[] = {"%A %a %B %b %h", "%d %m %Y %y", "%H:%M:%S %I %p", "%j %w", "%R|%T|%r", "%%|%n|%t"};
  int checked = 0;
  for (int64_t t = -2208988800LL; t < 4102444800LL; t += 86400 * 13 + 3600 * 5 + 61) {
    for (const char* f : formats) {
      ASSERT_EQ(GlibcFormat((time_t)t, f), Print2((double)t, f)) << f << " at " << t;
      checked++;
    }
  }
  EXPECT_GT(checked, 10000);
}

TEST(ClockFormat, WeekNumbersFromTheWeekHoldingFirstJanuary) {
  // Week 1 is the week holding 1 January: one more than the C numbering, which
  // starts with week 0 before the first Sunday (%U) or Monday (%W), except in
  // the years where 1 January already opens such a week.
  for (int64_t t = 946684800LL; t < 1893456000LL; t += 86400 + 3600) {
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    int jan1 = ((tm.tm_wday - tm.tm_yday) % 7 + 7) % 7;
    int cU = atoi(GlibcFormat(tt, "%U").c_str());
    int cW = atoi(GlibcFormat(tt, "%W").c_str());
    int wantU = cU + (jan1 == 0 ? 0 : 1);
    int wantW = cW + (jan1 == 0 || jan1 == 1 ? 0 : 1);
    char u[8], w[8];
    snprintf(u, sizeof u, "%02d", wantU);
    snprintf(w, sizeof w, "%02d", wantW);
    ASSERT_EQ(std::string(u), Print2((double)t, "%U")) << GlibcFormat(tt, "%F");
    ASSERT_EQ(std::string(w), Print2((double)t, "%W")) << GlibcFormat(tt, "%F");
  }
  // 2023 opened on a Sunday: 1 January is week 00 by %W, 2 January week 01.
  EXPECT_EQ("00", Print2(1672531200, "%W"));
  EXPECT_EQ("01", Print2(1672531200 + 86400, "%W"));
  EXPECT_EQ("01", Print2(1672531200, "%U"));
}

TEST(ClockFormat, OwnDirectives) {
  double t = 1709214245.5;  // 2024-02-29 13:44:05.5 UTC, a Thursday
  struct {
    const char* format;
    const char* want;
  } cases[] = {
      {"%G|%H", "13|13"},
      {"%E|%e", " 2|29"},
      {"%f", "05.50"},
      {"%Q", "unknown Q"},
      {"day %v", "day Thursday"},
      {"%Y-%m-%dT%H:%M", "2024-02-29T13:44"},
      {"trailing %", "trailing %"},
  };
  for (auto c : cases) EXPECT_EQ(c.want, Print2(t, c.format)) << c.format;
  EXPECT_EQ(" 9|09|09 AM", Print2(1709197200, "%G|%H|%I %p"));  // 09:00
  EXPECT_EQ("12 AM|12 PM", Print2(1709164800, "%I %p") + "|" + Print2(1709164800 + 43200, "%I %p"));
  EXPECT_EQ("24", Print2(1709164800, "%y"));
  EXPECT_EQ("02/29/2024", Print2(1709164800, "%D")) << "the year in four digits";
  EXPECT_EQ("00", Print2(-2208988800.0, "%y"));
  EXPECT_EQ("2024-", Print2(t, "%Y-%m-%d", 0, 0, 5)) << "at most length characters";
  EXPECT_EQ("Thu", Print2(t, "%a", 0, 0, 3));
  EXPECT_EQ("Th", Print2(t, "%a", 0, 0, 2));
}

TEST(ClockFormat, FederalHolidays) {
  // Published 2024 dates of the United States federal holidays, and neighbours.
  struct {
    const char* date;
    const char* want;
  } cases[] = {
      {"2024-01-01", "New Years Day"},    {"2024-01-15", "Martin Luther King Jr. Day"},
      {"2024-01-22", "Monday"},           {"2024-02-19", "Presidents Day"},
      {"2024-02-12", "Monday"},           {"2024-05-27", "Memorial Day"},
      {"2024-05-20", "Monday"},           {"2024-07-04", "Independence Day"},
      {"2024-09-02", "Labor Day"},        {"2024-09-09", "Monday"},
      {"2024-10-14", "Columbus Day"},     {"2024-10-07", "Monday"},
      {"2024-11-11", "Veterans Day"},     {"2024-11-28", "Thanksgiving Day"},
      {"2024-11-29", "Friday"},           {"2024-11-21", "Thursday"},
      {"2024-12-25", "Christmas Day"},    {"2021-05-31", "Memorial Day"},
      {"2021-05-24", "Monday"},           {"2018-11-22", "Thanksgiving Day"},
      {"2026-01-19", "Martin Luther King Jr. Day"},
  };
  for (auto c : cases) {
    struct tm tm = {};
    ASSERT_NE(nullptr, strptime(c.date, "%Y-%m-%d", &tm));
    double t = (double)timegm(&tm) + 12 * 3600;
    EXPECT_EQ(c.want, Print2(t, "%v")) << c.date;
  }
}

TEST(ClockZones, DaylightSavingByTheUnitedStatesRule) {
  // The rule in force in the United States from 1987 to 2006 is the POSIX rule
  // M4.1.0/2,M10.5.0/2: the platform's zone code is the reference.
  ZoneGuard zone("EST5EDT,M4.1.0/2,M10.5.0/2");
  int flips = 0, last = -1;
  for (int64_t t = 536457600; t < 1136073600; t += 1800) {  // 1987 to 2005, half-hourly
    time_t tt = (time_t)t;
    struct tm lt;
    localtime_r(&tt, &lt);
    int ours = Clock_IsDaylightSaving2((double)t, 5);
    // The last second of summer time is counted in as well (both ends included).
    double standard = (double)t - 5 * 3600;
    int64_t sday = (int64_t)std::floor(standard / 86400);
    bool endInstant = ours == 1 && lt.tm_isdst == 0 && (int64_t)standard - sday * 86400 == 3600;
    if (!endInstant) {
      ASSERT_EQ(lt.tm_isdst, ours) << t;
    }
    if (ours != last) flips++;
    last = ours;
  }
  EXPECT_GE(flips, 37);
  // 1996: 7 April 02:00 EST to 27 October 01:00 EST.
  EXPECT_EQ(0, Clock_IsDaylightSaving2(828860400.0 - 1, 5));
  EXPECT_EQ(1, Clock_IsDaylightSaving2(828860400.0, 5));
  EXPECT_EQ(1, Clock_IsDaylightSaving2(846396000.0, 5)) << "end included";
  EXPECT_EQ(0, Clock_IsDaylightSaving2(846396000.0 + 1, 5));
  EXPECT_EQ(0, Clock_IsDaylightSaving2(-86400.0 * 100, 5)) << "before 1970";
  EXPECT_EQ(0, Clock_IsDaylightSaving2(NAN, 5));
}

TEST(ClockZones, PrintWithZoneAndDaylight) {
  // 1996-07-04 16:00 UTC is 12:00 EDT and 11:00 EST; January has no summer time.
  EXPECT_EQ("1996-07-04 12:00 EDT?", Print2(836496000, "%Y-%m-%d %H:%M EDT?", 5, 1));
  EXPECT_EQ("11:00", Print2(836496000, "%H:%M", 5, 0));
  EXPECT_EQ("07:00", Print2(820497600, "%H:%M", 5, 1));  // 1996-01-01 12:00 UTC
  EXPECT_EQ("13:00", Print2(820497600, "%H:%M", -1, 1)) << "east of UTC";
  {
    ZoneGuard zone("EST5EDT,M4.1.0/2,M10.5.0/2");
    char out[64];
    Clock_Print(out, 63, 836496000, "%H:%M", 1);
    EXPECT_STREQ("12:00", out);
    Clock_Print(out, 63, 836496000, "%H:%M", 2);
    EXPECT_STREQ("11:00", out) << "standard time";
    Clock_Print(out, 63, 836496000, "%H:%M", 0);
    EXPECT_STREQ("16:00", out);
  }
}

TEST(ClockZones, LocalStandardOffset) {
  struct {
    const char* tz;
    int want;
  } cases[] = {
      {"UTC0", 0},
      {"EST5EDT,M3.2.0,M11.1.0", 5},
      {"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", -1},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -10},  // January is summer there: still the standard offset
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", -12},
      {"<-03>3", 3},
      {"Europe/Berlin", -1},
      {"America/Los_Angeles", 8},
  };
  for (auto c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(c.want, Clock_GetTimeZone()) << c.tz;
    EXPECT_EQ(c.want, Clock_GetTimeZone()) << "cached";
  }
}

TEST(ClockZones, Abbreviations) {
  struct {
    const char* text;
    int hours, daylight;
  } known[] = {{"UTC", 0, 0}, {"EST", 5, 0}, {"EDT", 5, 1}, {"CST", 6, 0}, {"CDT", 6, 1}, {"MST", 7, 0},
               {"MDT", 7, 1}, {"PST", 8, 0}, {"PDT", 8, 1}, {"YST", 9, 0}, {"YDT", 9, 1}};
  for (auto k : known) {
    int hours = -99, daylight = -99;
    EXPECT_EQ(0, Clock_ScanZone2(k.text, &hours, &daylight)) << k.text;
    EXPECT_EQ(k.hours, hours) << k.text;
    EXPECT_EQ(k.daylight, daylight) << k.text;
    char out[8] = "junk";
    EXPECT_EQ(0, Clock_PrintZone2(out, k.hours, k.daylight));
    EXPECT_STREQ(k.text, out);
  }
  const char* also[] = {"GMT", "Z"};
  for (const char* a : also) {
    int hours = -99, daylight = -99;
    EXPECT_EQ(0, Clock_ScanZone2(a, &hours, &daylight)) << a;
    EXPECT_EQ(0, hours);
    EXPECT_EQ(0, daylight);
  }
  const char* unknown[] = {"edt", "Est", "CET", "", "ESTX", "UT"};
  for (const char* u : unknown) EXPECT_EQ(-1, Clock_ScanZone2(u, nullptr, nullptr)) << u;
  EXPECT_EQ(-1, Clock_ScanZone2(nullptr, nullptr, nullptr));
  char out[8] = "junk";
  EXPECT_EQ(-1, Clock_PrintZone2(out, 3, 0));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-1, Clock_PrintZone2(out, 0, 1)) << "no summer name for UTC";
}

TEST(ClockNames, MonthsAndTables) {
  const char* upper[] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                         "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  for (int m = 1; m <= 12; m++) {
    char full[16], three[8];
    EXPECT_EQ(0, Clock_PrintMonth(m, full));
    EXPECT_EQ(0, Clock_PrintMonth3(m, three));
    // The platform's English month names in the C locale.
    struct tm tm = {};
    tm.tm_mon = m - 1;
    char want[16];
    strftime(want, sizeof want, "%B", &tm);
    EXPECT_STREQ(want, full);
    EXPECT_EQ(0, strncasecmp(want, three, 3));
    EXPECT_EQ(3u, strlen(three));
    EXPECT_EQ(m, Clock_ScanMonth(three));
    EXPECT_EQ(m, Clock_ScanMonth(upper[m - 1]));
  }
  const char* bad[] = {"jan", "January", "SEPT", "", "JANU", "DECEMBERS"};
  for (const char* b : bad) EXPECT_EQ(-1, Clock_ScanMonth(b)) << b;
  EXPECT_EQ(-1, Clock_ScanMonth(nullptr));
  char out[16] = "junk";
  EXPECT_EQ(-1, Clock_PrintMonth(13, out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-1, Clock_PrintMonth3(0, out));

  int index = 5;
  EXPECT_EQ(3, GetIndexFromStr("Wednesday", g_Clock_WeekdayNames, &index));
  EXPECT_EQ(3, index);
  EXPECT_EQ(-1, GetIndexFromStr("wednesday", g_Clock_WeekdayNames, &index));
  EXPECT_EQ(-1, index);
  EXPECT_EQ(-1, GetIndexFromStr(nullptr, g_Clock_WeekdayNames, nullptr));
  EXPECT_EQ(1, GetIndexFromStr("FEB", g_Clock_MonthNames3 + 1, nullptr)) << "a table opened past its empty slot";
}

TEST(ClockParse, ScanDate) {
  struct {
    int y, m, d;
    int rc;
  } cases[] = {
      {2024, 2, 29, 0}, {2023, 2, 29, -1}, {2023, 2, 28, 0}, {1900, 2, 29, -1}, {2000, 2, 29, 0},
      {2024, 4, 31, -1}, {2024, 12, 31, 0}, {2024, 13, 1, -1}, {2024, 0, 1, -1}, {2024, 1, 32, -1},
      {1969, 12, 31, 0}, {1970, 1, 1, 0}, {2024, 3, 0, 0}, {2024, 1, -1, -1},
  };
  for (auto c : cases) {
    double seconds = 123;
    EXPECT_EQ(c.rc, Clock_ScanDate(&seconds, c.y, c.m, c.d)) << c.y << "-" << c.m << "-" << c.d;
    if (c.rc != 0) {
      EXPECT_EQ(0.0, seconds);
      continue;
    }
    struct tm tm = {};
    tm.tm_year = c.y - 1900;
    tm.tm_mon = c.m - 1;
    tm.tm_mday = c.d;  // 0 normalises to the last day of the previous month
    EXPECT_EQ((double)timegm(&tm), seconds) << c.y << "-" << c.m << "-" << c.d;
  }
  double s = 0;
  EXPECT_EQ(0, Clock_ScanDate(&s, 2024, 3, 0));
  EXPECT_EQ(1709164800.0, s) << "day 0 of March 2024 is 29 February";
}

TEST(ClockParse, ScanDateNumber) {
  struct {
    const char* text;
    int rc;
    double want;
  } cases[] = {
      {"2024", 0, 1704067200},
      {"202402", 0, 1706745600},
      {"20240229", 0, 1709164800},
      {"2024022913", 0, 1709211600},
      {"202402291344", 0, 1709214240},
      {"20240229134405", 0, 1709214245},
      {"19691231235959", 0, -1},
      {"20245", 1, 0},
      {"202", 1, 0},
      {"", 1, 0},
      {"2024022913440501", 1, 0},
      {"20a4", 1, 0},
      {"2024-2", 1, 0},
  };
  for (auto c : cases) {
    double seconds = 42;
    EXPECT_EQ(c.rc, Clock_ScanDateNumber(&seconds, c.text)) << c.text;
    EXPECT_EQ(c.want, seconds) << c.text;
  }
  double seconds = 42;
  EXPECT_EQ(1, Clock_ScanDateNumber(&seconds, nullptr));
  EXPECT_EQ(0.0, seconds);
}

TEST(ClockSettable, FixedAndRunningClock) {
  double v = 1234.5;
  EXPECT_EQ(1, Clock_SetSeconds(&v, 1));
  EXPECT_EQ(1234.5, Clock_Seconds());
  double read = 0;
  EXPECT_EQ(1, Clock_SetSeconds(&read, 0));
  EXPECT_EQ(1234.5, read);
  EXPECT_EQ(0, Clock_SetSeconds(nullptr, 2)) << "released";
  read = 7;
  EXPECT_EQ(0, Clock_SetSeconds(&read, 0));
  EXPECT_EQ(7, read) << "nothing fixed: the value is left alone";
  double before = (double)(SystemTimeMS(nullptr) / 1000);
  double now = Clock_Seconds();
  double after = (double)(SystemTimeMS(nullptr) / 1000);
  EXPECT_LE(before, now);
  EXPECT_GE(after, now);
  EXPECT_EQ(std::floor(now), now);
  EXPECT_GE(Clock_Clicks(), 0.0);
}
