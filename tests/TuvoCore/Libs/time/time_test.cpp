#include "time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "wString/wString.h"

#include "TestSupport.h"

namespace {

using tuvotest::ZoneGuard;

}  // namespace

TEST(TimeText, MsTimeToString) {
  ZoneGuard zone("EST5");
  struct {
    const char* format;
    uint64_t ms;
    uint8_t utc;
    const char* want;
  } cases[] = {
      {NULL, 0, 1, "1970-01-01 00:00:00"},
      {NULL, 1999, 1, "1970-01-01 00:00:01"},  // milliseconds dropped, not rounded
      {NULL, 1714564800999ull, 1, "2024-05-01 12:00:00"},
      {NULL, 0, 0, "1969-12-31 19:00:00"},  // local time in the TZ zone
      {NULL, 0, 2, "1969-12-31 19:00:00"},  // anything but 1 is local time
      {"%H:%M", 951825600000ull, 1, "12:00"},
      {"%d.%m.%Y %a", 951825600000ull, 1, "29.02.2000 Tue"},
  };
  for (auto c : cases) {
    char* text = ms_time_to_string(c.format, c.ms, c.utc, NULL, 0);
    EXPECT_EQ(g_TimeBuffer, text) << "no buffer: the shared one";
    EXPECT_STREQ(c.want, text) << c.ms;
    char own[40];
    EXPECT_EQ(own, ms_time_to_string(c.format, c.ms, c.utc, own, sizeof own));
    EXPECT_STREQ(c.want, own);
  }
  char tiny[8] = "keep";
  EXPECT_STREQ("", ms_time_to_string(NULL, 0, 1, tiny, sizeof tiny)) << "a text that does not fit is left empty";
}

TEST(TimeText, MyTimegmAgreesWithThePlatform) {
  ZoneGuard zone("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");  // must not matter
  // Every day from 1970 to 2200 with a varying time of day.
  int checked = 0;
  for (int day = 0; day < 84000; day++) {
    struct tm probe = {};
    probe.tm_year = 70;
    probe.tm_mday = 1 + day;
    probe.tm_hour = day % 24;
    probe.tm_min = (day * 7) % 60;
    probe.tm_sec = (day * 13) % 60;
    time_t want = timegm(&probe);  // normalises probe as well
    ASSERT_EQ((int64_t)want, my_timegm(&probe)) << probe.tm_year + 1900 << "-" << probe.tm_mon + 1 << "-"
                                                << probe.tm_mday;
    checked++;
  }
  EXPECT_EQ(84000, checked);

  struct {
    int year, mon, mday, hour, min, sec;
    int64_t want;
  } cases[] = {
      {70, 0, 1, 0, 0, 0, 0},
      {124, 1, 29, 12, 0, 0, 1709208000},       // leap day 2024-02-29
      {70, 0, 32, 0, 0, 0, 31 * 86400},         // 32 January = 1 February
      {70, 1, 1, 0, 0, 0, 31 * 86400},
      {100, 0, 1, 24, 0, 0, 946771200},         // hour 24 carries into the next day
      {138, 0, 19, 3, 14, 8, 2147483648ll},     // past the 32-bit limit
      {69, 11, 31, 23, 59, 59, -1},
  };
  for (auto c : cases) {
    struct tm t = {};
    t.tm_year = c.year;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(c.want, my_timegm(&t)) << c.year << "/" << c.mon << "/" << c.mday;
  }
}

TEST(TimeText, PrintFromSeconds) {
  struct {
    uint32_t seconds;
    const char* want;
  } cases[] = {
      {0, "0s"},          {59, "59s"},       {60, "1m 0s"},        {3599, "59m 59s"},
      {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}, {86399, "23h 59m 59s"}, {86400, "1d 0h 0m 0s"},
      {90061, "1d 1h 1m 1s"}, {4294967295u, "49710d 6h 28m 15s"},
  };
  for (auto c : cases) {
    wString text;
    ASSERT_EQ(0, wString_Initialize(&text, 4));
    wString_Put(&text, "up ");
    time_PrintFromSeconds(&text, c.seconds);
    EXPECT_EQ(std::string("up ") + c.want, text.text) << c.seconds;
    EXPECT_EQ(text.length, text.size);
    wString_Dispose(&text);
  }
}
