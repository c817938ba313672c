// Week schedule items: reading a table of JSON fragments (defaults and
// normalisation), the written form read back unchanged, the occurrence search
// for once and weekly items with excluded ranges and excluded or moved events,
// and the state steps with their event-log lines. Times in Europe/Stockholm.
#include "wScheduleV2/wScheduleV2Item.h"

#include <gtest/gtest.h>
#include <json-parser/json.h>

#include <string>

#include "ProcessTestSupport.h"
#include "TestSupport.h"
#include "TimeSeriesRig.h"
#include "vOviTestStack.h"
#include "wScheduleV2/wScheduleV2.h"

using namespace tuvotest;

namespace {

const char* kItemUuid = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Seconds of a local time (the zone is in TZ; json-parser and jansson do not mix, so no rig helpers here).
int64_t L(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return (int64_t)mktime(&tm);
}

// A weekly item (Monday 08:00 to 10:00 from 2024-01-01) with extra members.
std::string Weekly(const std::string& extra = "", const std::string& days = "[\"mon\"]") {
  return std::string("{\"uuid\":\"") + kItemUuid +
         "\",\"title\":\"Heat\",\"description\":\"\",\"startDate\":\"2024-01-01\",\"holidays\":\"ignore\","
         "\"priority\":0,\"outputs\":[\"Pump\"],\"value\":{\"enabled\":true,\"value\":21.5},"
         "\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":" +
         days + ",\"time\":[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}],\"range\":[]}" + extra + "}";
}

std::string Excludes(const std::string& ranges, const std::string& events) {
  return ",\"excludes\":{\"range\":[" + ranges + "],\"event\":[" + events + "]}";
}

class ItemTest : public ::testing::Test {
 protected:
  void TearDown() override {
    wScheduleV2Item_Dispose(item);
    json_value_free(doc);
  }
  int Make(const std::string& text, wScheduleV2* schedule = nullptr) {
    wScheduleV2Item_Dispose(item);
    item = nullptr;
    json_value_free(doc);
    doc = json_parse(text.c_str(), text.size());
    EXPECT_NE(nullptr, doc) << text;
    return wScheduleV2Item_Initialize(schedule, doc, &item);
  }
  std::string Written() {
    wString t;
    wString_Initialize(&t, 256);
    EXPECT_EQ(0, wScheduleV2Item_Write(item, &t));
    std::string s(t.data, t.length);
    wString_Dispose(&t);
    return s;
  }
  wScheduleV2Occurrence At(int64_t t, int mode = 0) {
    wScheduleV2Occurrence o;
    wScheduleV2Item_Process(item, t, &o, mode);
    return o;
  }
  ZoneGuard zone{"Europe/Stockholm"};
  TimeSeriesRig root;
  json_value* doc = nullptr;
  wScheduleV2Item* item = nullptr;
};

TEST_F(ItemTest, ReadingATableOfFragments) {
  struct Case {
    std::string json;
    int result;  // of Initialize
    const char* check;
  } cases[] = {
      {"{\"title\":\"x\"}", -2, "no startDate"},
      {"{\"startDate\":\"2024-13-45x\"}", -2, "bad startDate"},
      {"{\"startDate\":\"2024-01-0\"}", -2, "short startDate"},
      {Weekly(Excludes("", "")), 0, "the written form"},
      {Weekly(Excludes("", "")).replace(Weekly(Excludes("", "")).find("\"every\":1"), 9, "\"every\":0"), 0, "every 0"},
      {Weekly(Excludes("", "")).replace(Weekly(Excludes("", "")).find("\"every\":1"), 9, "\"every\":300"), 0,
       "every 300"},
      {Weekly(), 1, "no excludes"},
      {"{\"startDate\":\"2024-01-01\"}", 1, "bare"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, Make(c.json)) << c.check;
    if (c.result < 0) {
      EXPECT_EQ(nullptr, item) << c.check;
      continue;
    }
    EXPECT_EQ(c.result == 1, item->dirty) << c.check;
  }
  ASSERT_EQ(1, Make("{\"startDate\":\"2024-01-01\"}"));
  EXPECT_STREQ("No title", item->title);
  EXPECT_EQ(36u, strlen(item->uuidText));
  EXPECT_EQ(wScheduleV2Repeat_None, item->repeatType);
  // "every" out of range reads as 1 without counting as a change.
  ASSERT_EQ(0, Make(Weekly(Excludes("", "")).replace(Weekly(Excludes("", "")).find("\"every\":1"), 9, "\"every\":300")));
  EXPECT_EQ(1, item->every);
  EXPECT_EQ(0, item->parseError);

  // An unknown repeat type: no repeat, a parse error, saved back as {}.
  std::string odd = Weekly(Excludes("", ""));
  odd.replace(odd.find("\"type\":\"week\""), 13, "\"type\":\"day\"");
  ASSERT_EQ(1, Make(odd));
  EXPECT_EQ(wScheduleV2Repeat_None, item->repeatType);
  EXPECT_EQ(1, item->parseError);
  EXPECT_NE(std::string::npos, Written().find("\t\"repeat\": {}\r\n}")) << Written();
  item->nextWork = 0;
  wScheduleV2Item_Work(item, L(2024, 1, 8, 9), 1000);
  EXPECT_EQ(wScheduleV2ItemState_Calculating, item->state);
}

// A stored priority beyond int is none (0, as when absent), not its low 32 bits.
TEST_F(ItemTest, APriorityBeyondIntIsNone) {
  std::string weekly = Weekly();
  const std::string zero = "\"priority\":0";
  for (const char* stored : {"4294967297", "-4294967297", "2147483648"}) {
    std::string text = weekly;
    text.replace(text.find(zero), zero.size(), std::string("\"priority\":") + stored);
    EXPECT_LE(0, Make(text)) << stored;
    EXPECT_EQ(0, item->priority) << stored;
  }
  std::string text = weekly;
  text.replace(text.find(zero), zero.size(), "\"priority\":-2147483648");
  EXPECT_LE(0, Make(text));
  EXPECT_EQ(INT32_MIN, item->priority);
}

TEST_F(ItemTest, TheWrittenFormReadsBackUnchanged) {
  const std::string full = std::string("{\"uuid\":\"") + kItemUuid +
                           "\",\"title\":\"Q\\\"uote\",\"description\":\"d\\nx\",\"external\":true,"
                           "\"startDate\":\"2024-03-01 13:45:00\",\"endDate\":\"2024-12-31\",\"holidays\":\"only\","
                           "\"priority\":-4,\"outputs\":[\"A\",\"\",\"" +
                           std::string(40, 'o') +
                           "\"],\"value\":{\"enabled\":true,\"value\":2.25},"
                           "\"excludes\":{\"range\":[{\"start\":\"2024-05-01\",\"end\":\"2024-05-08\"},{\"start\":\"x\","
                           "\"end\":\"2024-01-01\"}],\"event\":[{\"start\":\"2024-03-04 08:00:00\"},{\"start\":"
                           "\"2024-03-11 08:00:00\",\"move\":\"2024-03-12 12:00:00\",\"end\":\"2024-03-12 13:00:00\"}]},"
                           "\"repeat\":{\"type\":\"week\",\"every\":2,\"days\":[\"mon\",\"fri\",\"bad\"],\"time\":["
                           "{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}],\"range\":[{\"start\":\"okt,1\",\"end\":"
                           "\"nov,1\"},{\"start\":\"oct,1\",\"end\":\"nov,1\"}]}}";
  ASSERT_EQ(1, Make(full));  // an empty output, a long one, bad entries
  EXPECT_EQ(2u, item->outputCount);
  EXPECT_EQ(32u, strlen(item->outputs[1]));
  EXPECT_EQ(1u, item->excludeRangeCount);
  EXPECT_EQ(1u, item->monthCount) << "\"oct\" is no month of the file format";
  EXPECT_EQ(0x22, item->days);
  const std::string first = Written();
  EXPECT_NE(std::string::npos, first.find("\t\"startDate\": \"2024-03-01\",\r\n")) << first;
  EXPECT_NE(std::string::npos, first.find("\"title\": \"Q\\\"uote\"")) << first;
  EXPECT_NE(std::string::npos, first.find("\"value\": {\"enabled\": true, \"value\": 2.2500}")) << first;
  EXPECT_NE(std::string::npos, first.find("\"range\": [{\"start\": \"okt,1\", \"end\": \"nov,1\"}]")) << first;
  ASSERT_EQ(0, Make(first)) << first;
  EXPECT_EQ(first, Written());

  // An output name cut to its 32 bytes ends on a whole character ("ö" across the cut).
  std::string wide = full;
  wide.replace(wide.find(std::string(40, 'o')), 40, std::string(31, 'o') + "\xC3\xB6\xC3\xB6");
  ASSERT_EQ(1, Make(wide));
  EXPECT_EQ(std::string(31, 'o'), item->outputs[1]);

  // No end date: written without one, read back as none.
  std::string open = full;
  open.erase(open.find(",\"endDate\":\"2024-12-31\""), 23);
  Make(open);
  const std::string noEnd = Written();
  EXPECT_EQ(std::string::npos, noEnd.find("endDate")) << noEnd;
  ASSERT_EQ(0, Make(noEnd));
  EXPECT_EQ(0, item->endDate.epoch);
  // Files written before: the local date of time 0 means none (here 1970-01-01
  // is 1969-12-31 23:00 UTC, which is not 0).
  std::string old = noEnd;
  old.insert(old.find(",\r\n\t\"holidays\""), ",\r\n\t\"endDate\": \"1970-01-01\"");
  ASSERT_EQ(1, Make(old));
  EXPECT_EQ(0, item->endDate.epoch);
  EXPECT_NE(wScheduleV2Result_Over, At(L(2025, 3, 3, 7)).result);
}

// Years before 1000 are written with four digits, so the item reads back the
// same (it was once written as "984-01-01", refused at the next load).
TEST_F(ItemTest, EarlyDatesReadBackTheSameAfterAWrite) {
  std::string early = Weekly(Excludes("{\"start\":\"0100-02-03\",\"end\":\"0100-02-10\"}",
                                      "{\"start\":\"0985-03-04 08:00:00\",\"move\":\"0985-03-05 12:00:00\","
                                      "\"end\":\"0985-03-05 13:00:00\"}"));
  early.replace(early.find("\"startDate\":\"2024-01-01\""), 24,
                "\"startDate\":\"0984-01-01\",\"endDate\":\"0026-12-31\"");
  ASSERT_EQ(0, Make(early)) << early;
  const int64_t start = item->startDate.epoch, end = item->endDate.epoch;
  const std::string first = Written();
  EXPECT_NE(std::string::npos, first.find("\"startDate\": \"0984-01-01\"")) << first;
  EXPECT_NE(std::string::npos, first.find("\"endDate\": \"0026-12-31\"")) << first;
  EXPECT_NE(std::string::npos, first.find("\"start\": \"0985-03-04 08:00:00\"")) << first;
  ASSERT_EQ(0, Make(first)) << first;
  EXPECT_EQ(start, item->startDate.epoch);
  EXPECT_EQ(end, item->endDate.epoch);
  EXPECT_EQ(1u, item->excludeRangeCount);
  EXPECT_EQ(first, Written());
}

// Any finite value reads back from what is written: the file reader cannot
// take a fraction after an integer part beyond 64 bits, which the plain
// four-decimal form of a value from 1e19 on gave, so the item never loaded.
TEST_F(ItemTest, AnyValueReadsBackAfterAWrite) {
  const struct {
    const char* in;
    double value;
    const char* text;
  } cases[] = {
      {"21.5", 21.5, "\"value\": 21.5000}"},
      {"-3.25", -3.25, "\"value\": -3.2500}"},
      {"999999999999999872", 999999999999999872.0, "\"value\": 999999999999999872.0000}"},
      {"1e18", 1e18, "\"value\": 1e+18}"},
      {"25555555555555552344480275552890932678729767745265885914394701443557872285777920", 2.5555555555555552e79,
       "\"value\": 2.55555555555556e+79}"},
      {"-1.5e300", -1.5e300, "\"value\": -1.5e+300}"},
  };
  for (const auto& c : cases) {
    std::string json = Weekly(Excludes("", ""));
    json.replace(json.find("\"value\":21.5"), 12, std::string("\"value\":") + c.in);
    ASSERT_EQ(0, Make(json)) << json;
    const std::string first = Written();
    EXPECT_NE(std::string::npos, first.find(c.text)) << first;
    ASSERT_EQ(0, Make(first)) << first;
    EXPECT_NEAR(c.value, item->value, std::fabs(c.value) * 1e-14) << c.in;
    EXPECT_EQ(first, Written());
  }
}

// Fields out of range carry over as they always did, but never into a year the
// writer has no four-digit form for: such a date was taken, written as an
// empty text, and the item refused at the next load.
TEST(DateTimeParse, CarriedOverFieldsStayWithinFourDigitYears) {
  const struct {
    const char* text;
    int rc;
    const char* date;  // the written date when taken
  } cases[] = {
      {"2024-02-30", 0, "2024-03-01"},     {"9999-12-31", 0, "9999-12-31"}, {"0000-01-01", 0, "0000-01-01"},
      {"9999-10-93", -1, nullptr},         {"9999-12-31 99:00:00", -1, nullptr},
      {"9999-99-01", -1, nullptr},         {"0000-01-00", -1, nullptr},
  };
  for (const auto& c : cases) {
    DateTime t;
    DateTime_SetEpoch(&t, 12345);
    ASSERT_EQ(c.rc, DateTime_Parse(&t, c.text)) << c.text;
    if (c.date == nullptr) {
      EXPECT_EQ(12345, t.epoch) << c.text << ": a refused text leaves the value as it was";
      continue;
    }
    char out[20];
    DateTime_Format(&t, 1, out);
    EXPECT_STREQ(c.date, out) << c.text;
  }
}

// A time of day whose 1970-01-01 instant is one second before 1970 (00:59:59
// in this zone) is a time like any other, not a failed conversion: the window
// was once dropped at every load.
TEST_F(ItemTest, AWindowEndingAt005959IsKept) {
  std::string json = Weekly(Excludes("", ""));
  const std::string from = "{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}";
  json.replace(json.find(from), from.size(), "{\"start\":\"00:00:00\",\"end\":\"00:59:59\"}");
  ASSERT_EQ(0, Make(json)) << json;
  ASSERT_EQ(1u, item->windowCount);
  const std::string first = Written();
  EXPECT_NE(std::string::npos, first.find("\"time\": [{\"start\": \"00:00:00\", \"end\": \"00:59:59\"}]")) << first;
  ASSERT_EQ(0, Make(first)) << first;
  EXPECT_EQ(first, Written());
  DateTime t;
  ASSERT_EQ(0, DateTime_Parse(&t, "00:59:59"));
  EXPECT_EQ(-1, t.epoch);
}

TEST_F(ItemTest, OnceItemsAndExcludedRanges) {
  std::string once = std::string("{\"uuid\":\"") + kItemUuid +
                     "\",\"startDate\":\"2024-03-01\",\"endDate\":\"2024-03-03\",\"repeat\":{\"type\":\"once\","
                     "\"time\":{\"start\":\"08:00:00\",\"end\":\"17:00:00\"}}";
  ASSERT_LE(0, Make(once + "}"));
  struct Case {
    int64_t t;
    int result;
    int64_t start, end;
  } plain[] = {
      {L(2024, 2, 28), 1, L(2024, 3, 1, 8), L(2024, 3, 3, 17)},
      {L(2024, 3, 2, 12), 2, L(2024, 3, 1, 8), L(2024, 3, 3, 17)},
      {L(2024, 3, 3, 17), 3, WSCHEDULEV2ITEM_NEVER, WSCHEDULEV2ITEM_NEVER},
  };
  for (const Case& c : plain) {
    wScheduleV2Occurrence o = At(c.t);
    EXPECT_EQ(c.result, o.result) << c.t;
    EXPECT_EQ(c.start, o.start) << c.t;
    EXPECT_EQ(c.end, o.end) << c.t;
  }
  ASSERT_LE(0, Make(once + Excludes("{\"start\":\"2024-03-02\",\"end\":\"2024-03-03\"}", "") + "}"));
  Case ranged[] = {
      {L(2024, 2, 28), 1, L(2024, 3, 1, 8), L(2024, 3, 2)},       // ends where the range begins
      {L(2024, 3, 1, 12), 2, L(2024, 3, 1, 8), L(2024, 3, 2)},    // running up to the range
      {L(2024, 3, 2, 12), 1, L(2024, 3, 3), L(2024, 3, 3, 17)},   // inside: after the range
      {L(2024, 3, 3, 9), 2, L(2024, 3, 3), L(2024, 3, 3, 17)},    // after it: from its end
  };
  for (const Case& c : ranged) {
    wScheduleV2Occurrence o = At(c.t);
    EXPECT_EQ(c.result, o.result) << c.t;
    EXPECT_EQ(c.start, o.start) << c.t;
    EXPECT_EQ(c.end, o.end) << c.t;
  }
  // A once item without a window is never on.
  ASSERT_LE(0, Make("{\"startDate\":\"2024-03-01\",\"repeat\":{\"type\":\"once\"}}"));
  EXPECT_EQ(1, item->parseError);
  EXPECT_EQ(0, At(L(2024, 2, 1)).result);
}

TEST_F(ItemTest, WeeklyItemsWithExcludedAndMovedEvents) {
  root.SetClock((uint64_t)L(2024, 1, 8, 7) * 1000);  // before the windows: no event is stale yet
  const int64_t monday = L(2024, 1, 8);
  struct Case {
    std::string extra;
    int64_t t;
    int mode;
    int result;
    int64_t start, end;
    int64_t excluded;
  } cases[] = {
      {"", monday + 7 * 3600, 0, 1, L(2024, 1, 8, 8), L(2024, 1, 8, 10), 0},
      {"", monday + 9 * 3600, 0, 2, L(2024, 1, 8, 8), L(2024, 1, 8, 10), 0},
      {"", monday + 10 * 3600, 0, 1, L(2024, 1, 15, 8), L(2024, 1, 15, 10), 0},
      {"", L(2023, 12, 1), 0, 1, L(2024, 1, 1, 8), L(2024, 1, 1, 10), 0},
      {Excludes("", "{\"start\":\"2024-01-08 08:00:00\"}"), monday + 7 * 3600, 0, 1, L(2024, 1, 15, 8),
       L(2024, 1, 15, 10), 0},
      {Excludes("", "{\"start\":\"2024-01-08 08:00:00\"}"), monday + 7 * 3600, 1, 1, L(2024, 1, 8, 8),
       L(2024, 1, 8, 10), L(2024, 1, 8, 8)},
      {Excludes("", "{\"start\":\"2024-01-08 08:00:00\",\"move\":\"2024-01-09 12:00:00\",\"end\":\"2024-01-09 "
                    "13:00:00\"}"),
       monday + 7 * 3600, 0, 1, L(2024, 1, 9, 12), L(2024, 1, 9, 13), 0},
      {Excludes("{\"start\":\"2024-01-08\",\"end\":\"2024-01-10\"}", ""), monday + 7 * 3600, 0, 1, L(2024, 1, 15, 8),
       L(2024, 1, 15, 10), 0},
      {",\"endDate\":\"2024-01-10\"", monday + 11 * 3600, 0, 3, WSCHEDULEV2ITEM_NEVER, WSCHEDULEV2ITEM_NEVER, 0},
  };
  for (const Case& c : cases) {
    ASSERT_LE(0, Make(Weekly(c.extra)));
    wScheduleV2Occurrence o = At(c.t, c.mode);
    EXPECT_EQ(c.result, o.result) << c.extra << " mode " << c.mode;
    EXPECT_EQ(c.start, o.start) << c.extra << " mode " << c.mode;
    EXPECT_EQ(c.end, o.end) << c.extra << " mode " << c.mode;
    EXPECT_EQ(c.excluded, o.excludedStart) << c.extra;
  }
  // October only: okt,1 to nov,1.
  ASSERT_LE(0, Make(Weekly("", "[\"all\"]").replace(Weekly("", "[\"all\"]").find("\"range\":[]"), 10,
                                                   "\"range\":[{\"start\":\"okt,1\",\"end\":\"nov,1\"}]")));
  EXPECT_EQ(L(2024, 10, 1, 8), At(L(2024, 9, 15)).start);
  EXPECT_EQ(L(2025, 10, 1, 8), At(L(2024, 10, 31, 11)).start);
  // A cancelled event whose window is over is dropped from the item.
  root.SetClock((uint64_t)L(2024, 1, 8, 11) * 1000);
  ASSERT_LE(0, Make(Weekly(Excludes("", "{\"start\":\"2024-01-08 08:00:00\"}"))));
  item->dirty = 0;
  At(monday + 7 * 3600);
  EXPECT_EQ(0u, item->excludeEventCount);
  EXPECT_EQ(1, item->dirty);
}

// The wall clock steps back 400 days (as a wrong clock corrected does): the
// item finds the window of the new day at once, not the one it had found for
// the later time.
TEST_F(ItemTest, AClockThatWentBackFindsTheWindowOfTheNewTime) {
  root.SetClock((uint64_t)L(2025, 2, 10, 7) * 1000);
  ASSERT_LE(0, Make(Weekly()));
  uint64_t mono = 1000;
  wScheduleV2Item_Work(item, L(2025, 2, 10, 9), mono += 1000);  // Monday 09:00: running
  EXPECT_EQ(wScheduleV2ItemState_Active, item->state);
  wScheduleV2Item_Work(item, L(2025, 2, 10, 11), mono += 1000);
  EXPECT_EQ(wScheduleV2ItemState_Unactive, item->state);
  EXPECT_EQ(L(2025, 2, 17, 8), item->currentStart.epoch);
  // 400 days back: Monday 2024-01-08 at 09:00, inside that day's window.
  root.SetClock((uint64_t)L(2024, 1, 8, 9) * 1000);
  wScheduleV2Item_Work(item, L(2024, 1, 8, 9), mono += 1000);
  EXPECT_EQ(wScheduleV2ItemState_Active, item->state);
  EXPECT_EQ(L(2024, 1, 8, 8), item->currentStart.epoch);
  EXPECT_EQ(L(2024, 1, 8, 10), item->currentEnd.epoch);
}

TEST_F(ItemTest, ListingPagesOfOccurrences) {
  ASSERT_LE(0, Make(Weekly(Excludes("", ""))));
  wString t;
  wString_Initialize(&t, 256);
  ASSERT_EQ(0, wScheduleV2Item_GetEvents(item, "2024-01-01", "2024-01-31", 200, 0, 0, &t));
  std::string all(t.data, t.length);
  EXPECT_EQ(5u, CountOf(all, "\"start\""));
  EXPECT_EQ(0u, all.find("[{\"start\":\"2024-01-01 08:00:00\",\"end\":\"2024-01-01 10:00:00\"}")) << all;
  EXPECT_NE(std::string::npos, all.find("{\"start\":\"2024-01-29 08:00:00\",\"end\":\"2024-01-29 10:00:00\"}]"));
  wString_Clear(&t);
  ASSERT_EQ(0, wScheduleV2Item_GetEvents(item, "2024-01-01", "2024-01-31", 2, 1, 0, &t));
  EXPECT_EQ("[{\"start\":\"2024-01-15 08:00:00\",\"end\":\"2024-01-15 10:00:00\"},{\"start\":\"2024-01-22 08:00:00\","
            "\"end\":\"2024-01-22 10:00:00\"}]",
            std::string(t.data, t.length));
  VoviLogCapture log;
  EXPECT_EQ(-1, wScheduleV2Item_GetEvents(item, "01/01/2024", "2024-01-31", 2, 0, 0, &t));
  EXPECT_EQ(1, log.Count("Failed to parse start date time: 01/01/2024"));
  wString_Dispose(&t);
}

}  // namespace
