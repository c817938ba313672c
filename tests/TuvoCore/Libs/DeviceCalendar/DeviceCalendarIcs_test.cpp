// Event files: the writer's lines, escaping and folding (read back by
// python3-icalendar), the reader's table of small texts, and calendar colours.
#include "DeviceCalendar/DeviceCalendarIcs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

std::string Event(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

uint64_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return DeviceCalendarRRule_UtcInstant(y, mo - 1, d, h, mi, s);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(DeviceCalendarIcsWrite, LinesInOrderEachEndingCrLf) {
  DeviceCalendarIcsProperty props[] = {{"X-TUVO-BAS-RESOURCE", "room 1, east; \\ top\r\nnext"}};
  DeviceCalendarIcsOutEvent e{};
  e.uid = "bas-42";
  e.stamp = Utc(2025, 1, 2, 3, 4, 5);
  e.start = Utc(2025, 3, 30, 8);
  e.end = Utc(2025, 3, 30, 9, 30);
  e.summary = "a,b;c\\d\ne\rf\r\ng";
  e.heat = -3;
  e.fromBookingSystem = 1;
  e.properties = props;
  e.propertyCount = 1;
  char buf[1024];
  int length = -1;
  ASSERT_EQ(0, DeviceCalendarIcs_Write(&e, buf, sizeof(buf), &length));
  std::string text(buf, (size_t)length);
  EXPECT_EQ(strlen(buf), (size_t)length);
  std::vector<std::string> expect = {"BEGIN:VCALENDAR",
                                     "VERSION:2.0",
                                     "PRODID:-//Kelm//TuvoCore DeviceCalendar//EN",
                                     "CALSCALE:GREGORIAN",
                                     "BEGIN:VEVENT",
                                     "UID:bas-42",
                                     "DTSTAMP:20250102T030405Z",
                                     "DTSTART:20250330T080000Z",
                                     "DTEND:20250330T093000Z",
                                     "SUMMARY:a\\,b\\;c\\\\d\\ne\\nf\\ng",
                                     "X-TUVO-SOURCE:BAS",
                                     "X-TUVO-HEAT:-3",
                                     "X-TUVO-BAS-RESOURCE:room 1\\, east\\; \\\\ top\\nnext",
                                     "END:VEVENT",
                                     "END:VCALENDAR"};
  EXPECT_EQ(expect, Lines(text));
  EXPECT_EQ(text.size(), text.rfind("\r\n") + 2);
}

TEST(DeviceCalendarIcsWrite, FoldsLongSummaryBetweenSequencesAndIcalendarReadsItBack) {
  std::string summary;
  for (int i = 0; i < 100; i++) summary += "\xC3\x96";  // Ö
  DeviceCalendarIcsOutEvent e{};
  e.uid = "fold";
  e.stamp = e.start = Utc(2025, 5, 1, 10);
  e.end = e.start + 3600000;
  e.summary = summary.c_str();
  char buf[2048];
  int length = 0;
  ASSERT_EQ(0, DeviceCalendarIcs_Write(&e, buf, sizeof(buf), &length));
  std::string text(buf, (size_t)length);
  size_t at = text.find("SUMMARY:");
  ASSERT_NE(std::string::npos, at);
  std::vector<size_t> physical;
  for (;;) {
    size_t end = text.find("\r\n", at);
    physical.push_back(end - at);
    at = end + 2;
    if (text[at] != ' ') break;
  }
  EXPECT_EQ((std::vector<size_t>{74, 75, 61}), physical);

  // Our own reader and python3-icalendar both give the summary back.
  DeviceCalendarIcsEvent r;
  ZoneGuard zone(kZone);
  ASSERT_EQ(0, DeviceCalendarIcs_Parse(&r, buf, length, NULL, NULL));
  EXPECT_EQ(std::string(summary, 0, 128), r.summary);  // cut at 128 bytes = 64 letters
  EXPECT_TRUE(r.warnings & DEVICECALENDAR_ICS_W_SUMMARY_CUT);

  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("e.ics"), text));
  DeviceCalendarIcsProperty props[] = {{"X-NOTE", "x,y;z\\w\nv"}};
  e.summary = "one, two; three\\four\nfive";
  e.properties = props;
  e.propertyCount = 1;
  ASSERT_EQ(0, DeviceCalendarIcs_Write(&e, buf, sizeof(buf), &length));
  ASSERT_TRUE(WriteFile(dir.file("f.ics"), std::string(buf, (size_t)length)));
  const char* script =
      "import sys, icalendar\n"
      "for line in sys.stdin:\n"
      "    c = icalendar.Calendar.from_ical(open(line.strip(), 'rb').read())\n"
      "    ev = [x for x in c.walk('VEVENT')][0]\n"
      "    s = str(ev.get('SUMMARY'))\n"
      "    n = ev.get('X-NOTE')\n"
      "    print(repr((s, str(n) if n is not None else None, ev.decoded('DTSTART').isoformat(), str(c.get('PRODID')))))\n";
  std::vector<std::string> got = AskPythonLines(script, {dir.file("e.ics"), dir.file("f.ics")});
  ASSERT_EQ(2u, got.size());
  std::string oe;
  for (int i = 0; i < 100; i++) oe += "\xC3\x96";
  EXPECT_EQ("('" + oe + "', None, '2025-05-01T10:00:00+00:00', '-//Kelm//TuvoCore DeviceCalendar//EN')", got[0]);
  EXPECT_EQ("('one, two; three\\\\four\\nfive', 'x,y;z\\\\w\\nv', '2025-05-01T10:00:00+00:00', "
            "'-//Kelm//TuvoCore DeviceCalendar//EN')",
            got[1]);
}

TEST(DeviceCalendarIcsWrite, RefusalsAndOneByteShort) {
  DeviceCalendarIcsProperty lower[] = {{"x-low", "v"}};
  DeviceCalendarIcsProperty nullValue[] = {{"X-A", NULL}};
  struct Case {
    const char* what;
    const char* uid;
    uint64_t start, end;
    const DeviceCalendarIcsProperty* props;
  } cases[] = {
      {"leading space", " u", 1000, 2000, NULL},   {"trailing space", "u ", 1000, 2000, NULL},
      {"control byte", "u\x01v", 1000, 2000, NULL}, {"empty uid", "", 1000, 2000, NULL},
      {"end equals start", "u", 1000, 1000, NULL}, {"year 10000", "u", 1000, DEVICECALENDAR_TIME_END, NULL},
      {"lower-case name", "u", 1000, 2000, lower}, {"NULL value", "u", 1000, 2000, nullValue},
  };
  char buf[512];
  for (const Case& c : cases) {
    DeviceCalendarIcsOutEvent e{};
    e.uid = c.uid;
    e.start = c.start;
    e.end = c.end;
    e.properties = c.props;
    e.propertyCount = c.props != NULL ? 1 : 0;
    int length = 7;
    EXPECT_EQ(-1, DeviceCalendarIcs_Write(&e, buf, sizeof(buf), &length)) << c.what;
    EXPECT_EQ(0, length) << c.what;
  }
  DeviceCalendarIcsOutEvent e{};
  e.uid = "u";
  e.start = 1000;
  e.end = 2000;
  EXPECT_EQ(-1, DeviceCalendarIcs_Write(&e, buf, 0, NULL));
  EXPECT_EQ(-1, DeviceCalendarIcs_Write(NULL, buf, sizeof(buf), NULL));
  int length = 0;
  ASSERT_EQ(0, DeviceCalendarIcs_Write(&e, buf, sizeof(buf), &length));
  ASSERT_EQ(0, DeviceCalendarIcs_Write(&e, buf, length + 1, &length));  // exactly fits with its NUL
  EXPECT_EQ(-2, DeviceCalendarIcs_Write(&e, buf, length, &length));
  EXPECT_EQ(0, length);
  EXPECT_EQ('\0', buf[0]);
}

class DeviceCalendarIcsParse : public ::testing::Test {
 protected:
  ZoneGuard zone_{kZone};
  DeviceCalendarIcsEvent e_;
  int Parse(const std::string& text, const char* def = NULL, const char* region = NULL) {
    return DeviceCalendarIcs_Parse(&e_, text.data(), (int)text.size(), def, region);
  }
};

TEST_F(DeviceCalendarIcsParse, TableOfSmallTexts) {
  struct Case {
    const char* what;
    std::string text;
    const char* region;
    uint64_t start, end;
    int allDay, kind;
    uint32_t warnings;
    const char* summary;
  } cases[] = {
      {"first of two VEVENTs",
       Event("UID:a\r\nDTSTART:20250301T100000Z\r\nSUMMARY:one\r\n") +
           Event("UID:b\r\nDTSTART:20250401T100000Z\r\nSUMMARY:two\r\n"),
       NULL, Utc(2025, 3, 1, 10), Utc(2025, 3, 1, 11), 0, 1, 0, "one"},
      {"nested VALARM skipped",
       Event("UID:a\r\nDTSTART:20250301T100000Z\r\nBEGIN:VALARM\r\nDURATION:PT15M\r\nSUMMARY:alarm\r\n"
             "BEGIN:X\r\nEND:X\r\nEND:VALARM\r\nSUMMARY:s\r\n"),
       NULL, Utc(2025, 3, 1, 10), Utc(2025, 3, 1, 11), 0, 1, 0, "s"},
      {"VALUE=DATE is all day",
       Event("UID:a\r\nDTSTART;VALUE=DATE:20250301\r\n"), NULL, Utc(2025, 2, 28, 23), Utc(2025, 3, 1, 23), 1, 2, 0, ""},
      {"bare 8 digits: one hour at local midnight",
       Event("UID:a\r\nDTSTART:20250301\r\n"), NULL, Utc(2025, 2, 28, 23), Utc(2025, 3, 1, 0), 0, 0, 0, ""},
      {"VALUE=DATE-TIME is not a date",
       Event("UID:a\r\nDTSTART;VALUE=DATE-TIME:20250301T120000\r\n"), NULL, Utc(2025, 3, 1, 11), Utc(2025, 3, 1, 12),
       0, 0, 0, ""},
      {"DTEND before DTSTART: default length",
       Event("UID:a\r\nDTSTART:20250301T100000Z\r\nDTEND:20250301T090000Z\r\n"), NULL, Utc(2025, 3, 1, 10),
       Utc(2025, 3, 1, 11), 0, 1, 0, ""},
      {"P1D all day across the spring change",
       Event("UID:a\r\nDTSTART;VALUE=DATE:20250330\r\nDURATION:P1D\r\n"), NULL, Utc(2025, 3, 29, 23),
       Utc(2025, 3, 30, 22), 1, 2, 0, ""},
      {"PT24H all day is 24 hours",
       Event("UID:a\r\nDTSTART;VALUE=DATE:20250330\r\nDURATION:PT24H\r\n"), NULL, Utc(2025, 3, 29, 23),
       Utc(2025, 3, 30, 23), 1, 2, 0, ""},
      {"P1W2DT3H4M5S", Event("UID:a\r\nDTSTART:20250301T000000Z\r\nDURATION:p1w2dt3h4m5s\r\n"), NULL,
       Utc(2025, 3, 1), Utc(2025, 3, 10, 3, 4, 5), 0, 1, 0, ""},
      {"negative duration ignored", Event("UID:a\r\nDTSTART:20250301T000000Z\r\nDURATION:-PT1M\r\n"), NULL,
       Utc(2025, 3, 1), Utc(2025, 3, 1, 1), 0, 1, 0, ""},
      {"TZID equal to the region", Event("UID:a\r\nDTSTART;TZID=europe/stockholm:20251026T023000\r\n"),
       "Europe/Stockholm", Utc(2025, 10, 26, 1, 30), Utc(2025, 10, 26, 2, 30), 0, 3, 0, ""},
      {"foreign TZID read as local", Event("UID:a\r\nDTSTART;TZID=\"America/New_York\":20251026T023000\r\n"),
       "Europe/Stockholm", Utc(2025, 10, 26, 0, 30), Utc(2025, 10, 26, 1, 30), 0, 4, 0x01, ""},
      {"Z with TZID is UTC", Event("UID:a\r\nDTSTART;TZID=X:20250301T100000Z\r\n"), NULL, Utc(2025, 3, 1, 10),
       Utc(2025, 3, 1, 11), 0, 1, 0, ""},
      {"folded and escaped summary",
       Event("UID:a\r\nDTSTART:20250301T100000Z\r\nSUMMARY:a\\,b\r\n  c\\nd\\\\e\r\n"), NULL, Utc(2025, 3, 1, 10),
       Utc(2025, 3, 1, 11), 0, 1, 0, "a,b c\nd\\e"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, Parse(c.text, NULL, c.region)) << c.what;
    EXPECT_EQ(c.start, e_.start) << c.what;
    EXPECT_EQ(c.end, e_.end) << c.what;
    EXPECT_EQ(c.allDay, e_.allDay) << c.what;
    EXPECT_EQ(c.kind, e_.startZoneKind) << c.what;
    EXPECT_EQ(c.warnings, e_.warnings) << c.what;
    EXPECT_STREQ(c.summary, e_.summary) << c.what;
  }
  // The folded summary with its line break.
  ASSERT_EQ(0, Parse(Event("UID:a\r\nDTSTART:20250301T100000Z\r\nSUMMARY:x\\ny\r\n")));
  EXPECT_STREQ("x\ny", e_.summary);
}

TEST_F(DeviceCalendarIcsParse, ExdatesKeepTheLatest64) {
  std::string ex;
  for (int i = 0; i < 70; i++) {
    char v[40];
    snprintf(v, sizeof(v), "EXDATE:%04d0101T100000Z\r\n", 2100 - i);  // descending
    ex += v;
  }
  ASSERT_EQ(0, Parse(Event("UID:a\r\nDTSTART:20250301T100000Z\r\nRRULE:FREQ=YEARLY\r\n" + ex)));
  ASSERT_EQ(64, e_.exdateCount);
  EXPECT_EQ(Utc(2037, 1, 1, 10), e_.exdates[0]);
  EXPECT_EQ(Utc(2100, 1, 1, 10), e_.exdates[63]);
  for (int i = 1; i < 64; i++) EXPECT_LT(e_.exdates[i - 1], e_.exdates[i]);
  EXPECT_EQ(0x04u, e_.warnings);
  EXPECT_EQ(1, e_.ruleValid);
  // Without RRULE they are dropped without warning; comma lists and duplicates.
  ASSERT_EQ(0, Parse(Event("UID:a\r\nDTSTART:20250301T100000Z\r\n" + ex)));
  EXPECT_EQ(0, e_.exdateCount);
  EXPECT_EQ(0u, e_.warnings);
  ASSERT_EQ(0, Parse(Event("UID:a\r\nDTSTART:20250301T100000Z\r\nRRULE:FREQ=DAILY\r\n"
                           "EXDATE;VALUE=DATE:20250303,20250302,bad,20250302\r\n")));
  ASSERT_EQ(3, e_.exdateCount);
  EXPECT_EQ(Utc(2025, 3, 1, 23), e_.exdates[0]);
  EXPECT_EQ(Utc(2025, 3, 1, 23), e_.exdates[1]);
  EXPECT_EQ(Utc(2025, 3, 2, 23), e_.exdates[2]);
}

TEST_F(DeviceCalendarIcsParse, HeatSourceUidRuleAndOverride) {
  struct Heat {
    const char* text;
    int heat;
    uint32_t warnings;
  } heats[] = {{"2.5", 3, 0},      {"-2.5", -3, 0},     {"-0.5", -1, 0}, {"2.49", 2, 0},  {" 7 ", 7, 0},
               {"1500", 1000, 0x40}, {"-1500", -1000, 0x40}, {"abc", 0, 0x20}, {".5", 0, 0x20}, {"5.", 0, 0x20}};
  for (const Heat& h : heats) {
    ASSERT_EQ(0, Parse(Event(std::string("UID:a\r\nDTSTART:20250301T100000Z\r\nX-TUVO-HEAT:") + h.text + "\r\n")));
    EXPECT_EQ(h.heat, e_.heat) << h.text;
    EXPECT_EQ(h.warnings, e_.warnings) << h.text;
  }
  ASSERT_EQ(0, Parse(Event("DTSTART:20250301T100000Z\r\nX-TUVO-SOURCE: bas\r\nRRULE:FREQ=HOURLY\r\n"), "deflt"));
  EXPECT_STREQ("deflt", e_.uid);
  EXPECT_EQ(1, e_.fromBookingSystem);
  EXPECT_EQ(1, e_.hasRule);
  EXPECT_EQ(0, e_.ruleValid);
  EXPECT_STREQ("FREQ=HOURLY", e_.ruleText);
  EXPECT_EQ(0x80u | 0x02u, e_.warnings);
  ASSERT_EQ(0, Parse(Event("UID:a\r\nDTSTART:20250301T100000Z\r\nRECURRENCE-ID:20250301T100000Z\r\n"
                           "RRULE:FREQ=DAILY\r\nEXDATE:20250302T100000Z\r\n")));
  EXPECT_EQ(1, e_.isOverride);
  EXPECT_EQ(Utc(2025, 3, 1, 10), e_.recurrenceId);
  EXPECT_EQ(0, e_.hasRule);
  EXPECT_EQ(0, e_.exdateCount);
}

TEST_F(DeviceCalendarIcsParse, Failures) {
  std::string big(8193, 'x');
  EXPECT_EQ(-2, Parse(big));
  EXPECT_EQ(-4, Parse("BEGIN:VCALENDAR\r\nUID:a\r\nDTSTART:20250301T100000Z\r\n"));
  EXPECT_EQ(-4, Parse("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250301T100000Z\r\n"));
  EXPECT_EQ(-5, Parse(Event("UID:a\r\n")));
  EXPECT_EQ(-5, Parse(Event("UID:a\r\nDTSTART:2025-03-01\r\n")));
  EXPECT_EQ(-6, Parse(Event("UID:" + std::string(256, 'u') + "\r\nDTSTART:20250301T100000Z\r\n")));
  EXPECT_EQ(-6, Parse(Event("DTSTART:20250301T100000Z\r\n"), std::string(256, 'd').c_str()));
  std::string nul = Event(std::string("UID:a\0b\r\nDTSTART:20250301T100000Z\r\n", 36));
  EXPECT_EQ(-6, Parse(nul));
  EXPECT_EQ(0, e_.start);  // cleared on failure
  EXPECT_EQ(-1, DeviceCalendarIcs_Parse(NULL, "x", 1, NULL, NULL));
}

TEST(DeviceCalendarColor, FromUuid) {
  char out[8];
  struct Case {
    const char* uuid;
    const char* colour;
  } cases[] = {{"0000aaaa-0000-0000-0000-000000000000", "#bd2828"},
               {"FFFFaaaa-0000-0000-0000-000000000000", "#bd4d28"},
               {"4d6c7a93-155a-44b1-8d63-6881381473a6", "#bd5928"}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, DeviceCalendarColor_FromUUID(c.uuid, out));
    EXPECT_STREQ(c.colour, out) << c.uuid;
  }
  EXPECT_EQ(20, DeviceCalendarColor_Hue("4d6c7a93-155a-44b1-8d63-6881381473a6"));
  EXPECT_EQ(-1, DeviceCalendarColor_FromUUID("4d6c7a93-155a-44b1-8d63-6881381473a", out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-1, DeviceCalendarColor_FromUUID("4d6c7a93x155a-44b1-8d63-6881381473a6", out));
  EXPECT_EQ(-1, DeviceCalendarColor_FromUUID(NULL, out));
}

}  // namespace
