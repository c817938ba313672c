// Week schedules: the new file and its key order, refused versions, atomic
// replace with a promoted scratch copy, the item states stepped by the work
// with their event-log lines, outputs and the current item, disabled
// schedules, client writes, and the capped event log. Europe/Stockholm, the
// wall clock moved by the in-process offset, the monotonic time by hand.
#include "wScheduleV2/wScheduleV2.h"

#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ProcessTestSupport.h"
#include "TestSupport.h"
#include "TimeSeriesRig.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kSchedule = "2b9d6c1e-0f3a-4b5c-8d7e-6f5a4b3c2d1e";
const char* kItemA = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kItemB = "7a2d3c4b-5e6f-4071-9b8c-0d1e2f3a4b5c";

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

std::string Item(const char* id, const std::string& days, const std::string& from, const std::string& to,
                 const std::string& outputs = "[\"Pump\"]") {
  return std::string("{\"uuid\":\"") + id +
         "\",\"title\":\"T\",\"description\":\"\",\"startDate\":\"2024-01-01\",\"holidays\":\"ignore\",\"priority\":0,"
         "\"outputs\":" + outputs + ",\"value\":{\"enabled\":true,\"value\":1.0},\"excludes\":{\"range\":[],\"event\":[]},"
         "\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":" + days + ",\"time\":[{\"start\":\"" + from +
         "\",\"end\":\"" + to + "\"}],\"range\":[]}}";
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, RunCommand("mkdir -p '" + root.Full("Schedules") + "'")); }
  void TearDown() override {
    wScheduleV2_Dispose(s);
    wScheduleV2_SetEventLogMax(0);
  }
  int Open(const char* name = "Heating") {
    char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1] = {"Pump", "Fan", "", "", "", "", "", "Light"};
    wScheduleV2_Dispose(s);
    s = nullptr;
    return wScheduleV2_Initialize(nullptr, kSchedule, name, outputs, &s);
  }
  int Add(const std::string& json) {
    json_value* doc = json_parse(json.c_str(), json.size());
    int r = wScheduleV2_CreateItem(s, doc, nullptr, 0);
    json_value_free(doc);
    return r;
  }
  // One work step at the wall-clock second t (the monotonic time moves 1 s a
  // step). Held there: the logged seconds and times left are compared to t,
  // and a loaded machine may stall a step past the next second.
  void StepAt(int64_t t) {
    root.HoldClock((uint64_t)t * 1000);
    mono += 1000;
    wScheduleV2_Work(s, mono);
  }
  std::string File() { return root.Bytes(std::string("Schedules/") + kSchedule + ".json"); }
  std::string Events() { return root.Bytes(std::string("Schedules/") + kSchedule + ".events"); }
  ZoneGuard zone{"Europe/Stockholm"};
  TimeSeriesRig root;
  wScheduleV2* s = nullptr;
  uint64_t mono = 1000;
};

TEST_F(ScheduleTest, ANewScheduleIsWrittenInItsKeyOrder) {
  ASSERT_EQ(0, Open());
  EXPECT_EQ(std::string("{\"version\":2,\"uuid\":\"") + kSchedule +
                "\",\"name\":\"Heating\",\"value\":{\"enabled\":false,\"unit\":\"\",\"max\":0.0000,\"min\":0.0000},"
                "\"outputs\":[\"Pump\",\"Fan\",\"\",\"\",\"\",\"\",\"\",\"Light\"],\"items\":[]}",
            File());
  EXPECT_FALSE(root.Exists(std::string("Schedules/") + kSchedule + ".json.tmp"));
  // Opened again it keeps its stored name over the one given.
  ASSERT_EQ(0, Open("Other"));
  EXPECT_STREQ("Heating", s->name);

  // A higher version is refused; a torn file left as a scratch copy is promoted.
  const std::string good = File();
  ASSERT_TRUE(root.Put(std::string("Schedules/") + kSchedule + ".json", "{\"version\":3,\"items\":[]}"));
  EXPECT_EQ(-2, Open());
  ASSERT_TRUE(root.Put(std::string("Schedules/") + kSchedule + ".json", "{\"version\":2,\"name\":\"Hea"));
  VoviLogCapture log;
  EXPECT_EQ(-2, Open());
  EXPECT_EQ(1, log.Count("JSON error:"));
  EXPECT_EQ(std::string("{\"version\":2,\"name\":\"Hea"), File()) << "a file that fails is never overwritten";
  unlink(root.Full(std::string("Schedules/") + kSchedule + ".json").c_str());
  ASSERT_TRUE(root.Put(std::string("Schedules/") + kSchedule + ".json.tmp", good));
  ASSERT_EQ(0, Open("Other"));
  EXPECT_STREQ("Heating", s->name);
  EXPECT_EQ(good, File());
}

// A link at the schedule's file name (no save leaves one) is not its file: the
// schedule does not open from the link's target, which stays as it was.
TEST_F(ScheduleTest, AScheduleIsNeverLoadedThroughALinkAtItsName) {
  ASSERT_EQ(0, Open("Elsewhere"));
  wScheduleV2_Dispose(s);
  s = nullptr;
  const std::string file = root.Full(std::string("Schedules/") + kSchedule + ".json");
  const std::string elsewhere = root.Full("elsewhere");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + elsewhere + "' && mv '" + file + "' '" + elsewhere + "/planted.json' && ln -s '" +
                          elsewhere + "/planted.json' '" + file + "'"));
  const std::string before = TreeOf(elsewhere);
  EXPECT_NE(0, Open("Heating"));
  EXPECT_TRUE(s == nullptr || strcmp(s->name, "Elsewhere") != 0);
  EXPECT_EQ(before, TreeOf(elsewhere));
}

TEST_F(ScheduleTest, StatesMoveWithTheClockAndAreLogged) {
  ASSERT_EQ(0, Open());
  ASSERT_EQ(0, Add(Item(kItemA, "[\"mon\"]", "08:00:00", "10:00:00")));
  s->nextWork = 1;  // no first idle turn
  StepAt(L(2024, 1, 8, 9));
  wScheduleV2Item* it = (wScheduleV2Item*)s->items.first->item;
  EXPECT_EQ(wScheduleV2ItemState_Active, it->state);
  EXPECT_EQ("", Events()) << "a first evaluation inside the window logs nothing";
  EXPECT_EQ(1, s->started);
  EXPECT_EQ(0, s->timeToStart);
  EXPECT_EQ(3600, s->timeToEnd);
  EXPECT_EQ(0x01, s->mask);
  StepAt(L(2024, 1, 8, 10));
  EXPECT_EQ(wScheduleV2ItemState_Unactive, it->state);
  EXPECT_EQ(std::string("1,1704704400,itemUnactivated,") + kItemA + "\r\n", Events());
  EXPECT_EQ(L(2024, 1, 15, 8), it->currentStart.epoch);
  EXPECT_EQ(0, s->started);
  EXPECT_EQ(0x00, s->mask);
  EXPECT_EQ(L(2024, 1, 15, 8) - L(2024, 1, 8, 10), s->timeToStart);
  StepAt(L(2024, 1, 15, 8));
  EXPECT_EQ(wScheduleV2ItemState_Active, it->state);
  EXPECT_NE(std::string::npos, Events().find(std::string(",itemActivated,") + kItemA + "\r\n"));

  // An item without days has no occurrence: it ends, is logged and leaves the file.
  ASSERT_EQ(0, Add(Item(kItemB, "[]", "08:00:00", "10:00:00")));
  StepAt(L(2024, 1, 15, 8) + 1);
  EXPECT_EQ(1, s->items.count);
  EXPECT_NE(std::string::npos, Events().find(std::string(",itemEnded,") + kItemB + "\r\n"));
  EXPECT_EQ(std::string::npos, File().find(kItemB));
  EXPECT_NE(std::string::npos, File().find(kItemA));
}

TEST_F(ScheduleTest, TwoActiveItemsShareAnOutputAndTheEarlierIsCurrent) {
  ASSERT_EQ(0, Open());
  ASSERT_EQ(0, Add(Item(kItemA, "[\"all\"]", "09:00:00", "12:00:00", "[\"Fan\"]")));
  ASSERT_EQ(0, Add(Item(kItemB, "[\"all\"]", "08:00:00", "11:00:00", "[\"Fan\",\"Light\"]")));
  s->nextWork = 1;
  StepAt(L(2024, 2, 1, 10));
  EXPECT_EQ(0x82, s->mask);
  ASSERT_NE(nullptr, s->current);
  EXPECT_STREQ(kItemB, s->current->uuidText);
  EXPECT_EQ(1, s->active);
  EXPECT_EQ(3600, s->timeToEnd);

  // Disabled: the mask stays, the rest reads as no item.
  s->disabled = 1;
  StepAt(L(2024, 2, 1, 10) + 5);
  EXPECT_EQ(0x82, s->mask);
  EXPECT_EQ(0, s->active);
  EXPECT_EQ(0, s->started);
  EXPECT_EQ(-1, s->timeToStart);
  EXPECT_EQ(-1, s->timeToEnd);
  EXPECT_EQ(nullptr, s->current);
}

// A bound of any size is saved in a form the next start reads.
TEST_F(ScheduleTest, HugeBoundsLoadAgainAfterASave) {
  ASSERT_EQ(0, Open());
  ASSERT_EQ(0, wScheduleV2_ApplyWrite(s, "{\"version\":2,\"value\":{\"enabled\":true,\"unit\":\"C\","
                                         "\"max\":25555555555555552344480275552890932678729767745265885914394701443557872285777920,"
                                         "\"min\":-1e30}}"));
  EXPECT_NE(std::string::npos, File().find("\"max\":2.55555555555556e+79,\"min\":-1e+30}")) << File();
  ASSERT_EQ(0, Open());
  EXPECT_NEAR(2.5555555555555552e79, s->max, 1e66);
  EXPECT_NEAR(-1e30, s->min, 1e17);
  EXPECT_STREQ("C", s->unit);
}

TEST_F(ScheduleTest, ClientWritesNeedVersionTwo) {
  ASSERT_EQ(0, Open());
  ASSERT_EQ(0, Add(Item(kItemA, "[\"mon\"]", "08:00:00", "10:00:00")));
  ASSERT_EQ(0, wScheduleV2_Save(s));
  const std::string before = File();
  EXPECT_EQ(-2, wScheduleV2_ApplyWrite(s, "{\"version\":1,\"name\":\"New\",\"items\":[]}"));
  EXPECT_EQ(before, File());
  EXPECT_STREQ("Heating", s->name);
  EXPECT_EQ(-2, wScheduleV2_ApplyWrite(s, "{nope"));
  EXPECT_EQ(0, wScheduleV2_ApplyWrite(s, "{\"version\":2,\"name\":\"New\",\"value\":{\"enabled\":true,\"unit\":\"C\","
                                         "\"max\":25,\"min\":5.5}}"));
  EXPECT_NE(std::string::npos, File().find("\"name\":\"New\",\"value\":{\"enabled\":true,\"unit\":\"C\",\"max\":25.0000,"
                                           "\"min\":5.5000}"))
      << File();
  EXPECT_NE(std::string::npos, File().find(kItemA)) << "items stay when none are written";
  EXPECT_EQ(0, wScheduleV2_ApplyWrite(s, "{\"version\":2,\"items\":[]}"));
  EXPECT_NE(std::string::npos, File().find("\"items\":[]}")) << File();
  VoviLogCapture log;
  EXPECT_EQ(0, wScheduleV2_ApplyWrite(s, ("{\"version\":2,\"items\":[{\"title\":\"no start\"}," +
                                          Item(kItemB, "[\"mon\"]", "08:00:00", "10:00:00") + "]}")
                                             .c_str()));
  EXPECT_EQ(1, log.Count("wSchedulesV2_ApplyWrite: CreateItem[0] failed: -1"));
  EXPECT_EQ(1, s->items.count);
}

// What a save writes a later start reads: a change whose file form would be
// over the read limit is refused, logged and undone, and the stored file stays.
TEST_F(ScheduleTest, AChangeTooBigToLoadAgainIsRefusedAndUndone) {
  ASSERT_EQ(0, Open());
  ASSERT_EQ(0, Add(Item(kItemA, "[\"mon\"]", "08:00:00", "10:00:00")));
  ASSERT_EQ(0, wScheduleV2_Save(s));
  const std::string path = std::string("Schedules/") + kSchedule + ".json";
  // An item whose title alone takes the file to exactly the limit, and one byte past it.
  auto titled = [](size_t n) {
    std::string item = Item(kItemB, "[\"tue\"]", "08:00:00", "10:00:00");
    return item.replace(item.find("\"title\":\"T\""), 11, "\"title\":\"" + std::string(n, 'x') + "\"");
  };
  ASSERT_EQ(0, wScheduleV2_ApplyWrite(s, ("{\"version\":2,\"items\":[" + titled(1) + "]}").c_str()));
  const size_t fit = WSCHEDULEV2_MAX_FILE - File().size() + 1;
  const std::string before = File();
  struct Case {
    const char* what;
    std::string write;
    int result;
  } cases[] = {
      {"items over the limit", "{\"version\":2,\"items\":[" + titled(fit + 1) + "]}", -3},
      {"a name over the limit", "{\"version\":2,\"name\":\"" + std::string(WSCHEDULEV2_MAX_FILE, 'n') + "\"}", -3},
      {"a name and items over it together",
       "{\"version\":2,\"name\":\"Heating2\",\"items\":[" + titled(fit) + "]}", -3},
      {"items exactly at the limit", "{\"version\":2,\"items\":[" + titled(fit) + "]}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoviLogCapture log;
    ASSERT_EQ(c.result, wScheduleV2_ApplyWrite(s, c.write.c_str()));
    if (c.result != 0) {
      EXPECT_EQ(1, log.Count("bytes are over the 1048576 a start reads"));
      EXPECT_EQ(before, File()) << "the stored file stays";
      EXPECT_FALSE(root.Exists(path + ".tmp"));
      // Memory holds what the file holds: nothing that could never be saved.
      EXPECT_EQ(0, s->dirty);
      EXPECT_STREQ("Heating", s->name);
      ASSERT_EQ(1, s->items.count);
      EXPECT_STREQ("x", ((wScheduleV2Item*)s->items.first->item)->title);
      wString t;
      ASSERT_EQ(0, wString_Initialize(&t, 4096));
      ASSERT_EQ(0, wScheduleV2_GetData(s, 1, &t));
      EXPECT_EQ(before, std::string(t.data, t.length));
      wString_Dispose(&t);
    } else {
      EXPECT_EQ((size_t)WSCHEDULEV2_MAX_FILE, File().size());
    }
  }
  // Saved at the limit, it opens again at the next start.
  ASSERT_EQ(0, Open());
  ASSERT_EQ(1, s->items.count);
  EXPECT_EQ(fit, strlen(((wScheduleV2Item*)s->items.first->item)->title));

  // A client's value change alone goes the same way through its own call.
  json_value* doc = json_parse("{\"version\":2,\"value\":{\"unit\":\"kWh\"}}", 42);
  ASSERT_NE(nullptr, doc);
  EXPECT_EQ(-3, wScheduleV2_SetData(s, doc));
  json_value_free(doc);
  EXPECT_STREQ("", s->unit);
  EXPECT_EQ(0, s->dirty);
}

// The card refuses the write: the change is owed, and the same change asked
// again is written then, not answered as unchanged.
TEST_F(ScheduleTest, AValueChangeTheCardRefusedIsWrittenByTheSameChangeAgain) {
  ASSERT_EQ(0, Open());
  ASSERT_EQ(0, wScheduleV2_Save(s));
  const std::string scratch = root.Full(std::string("Schedules/") + kSchedule + ".json.tmp");
  const char* text = "{\"version\":2,\"value\":{\"enabled\":true,\"unit\":\"kWh\"}}";
  json_value* doc = json_parse(text, strlen(text));
  ASSERT_NE(nullptr, doc);
  ASSERT_EQ(0, RunCommand("mkdir '" + scratch + "'"));
  EXPECT_EQ(-3, wScheduleV2_SetData(s, doc));
  EXPECT_EQ(std::string::npos, File().find("kWh"));
  ASSERT_EQ(0, RunCommand("rmdir '" + scratch + "'"));
  EXPECT_EQ(0, wScheduleV2_SetData(s, doc));
  EXPECT_NE(std::string::npos, File().find("\"unit\":\"kWh\"")) << File();
  EXPECT_EQ(0, s->dirty);
  EXPECT_EQ(1, wScheduleV2_SetData(s, doc)) << "now it is unchanged";
  json_value_free(doc);
  // Opened again, it holds the change.
  ASSERT_EQ(0, Open());
  EXPECT_STREQ("kWh", s->unit);
}

// A stored schedule whose normalised form cannot be saved stays pending, and
// the work saves it again at a pace that grows from 1 s, with one log line:
// a form over the read limit is refused on every try; a write that fails
// (here a folder in the scratch file's place) is written once it can be.
TEST_F(ScheduleTest, ASaveThatFailsIsTriedAgainAtAGrowingPace) {
  const std::string path = std::string("Schedules/") + kSchedule + ".json";
  struct Case {
    const char* what;
    std::string file;
    bool blockWrite;
    const char* line;
  } cases[] = {
      // Version 1: read, normalised, and the added members take it past the limit.
      {"normalised form over the limit",
       "{\"version\":1,\"name\":\"" + std::string(WSCHEDULEV2_MAX_FILE - 60, 'n') + "\",\"items\":[]}", false,
       "bytes are over the 1048576 a start reads"},
      {"write fails", "{\"version\":1,\"name\":\"Heating\",\"items\":[]}", true, "could not be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(root.Put(path, c.file));
    if (c.blockWrite) {
      ASSERT_EQ(0, RunCommand("mkdir -p '" + root.Full(path + ".tmp") + "/x'"));
    }
    VoviLogCapture log;
    ASSERT_EQ(0, Open());
    ASSERT_EQ(1, s->dirty);
    // Every failed try leaves a later retry time; count them over 60 s.
    std::vector<uint64_t> tries;
    int64_t t = L(2024, 3, 4, 12);
    for (int i = 0; i < 60; i++) {
      StepAt(t + i);
      if (s->saveRetryAt != 0 && (tries.empty() || tries.back() != s->saveRetryAt)) tries.push_back(s->saveRetryAt);
      if (c.blockWrite && i == 20) {
        ASSERT_EQ(0, RunCommand("rm -rf '" + root.Full(path + ".tmp") + "'"));
      }
      if (c.blockWrite && i == 25) {
        EXPECT_EQ(c.file, File()) << "not written before its retry time";
      }
    }
    EXPECT_GE(tries.size(), 3u) << "tried again";
    EXPECT_LE(tries.size(), 7u);
    for (size_t k = 2; k < tries.size(); k++) EXPECT_GE(tries[k] - tries[k - 1], tries[k - 1] - tries[k - 2]) << k;
    EXPECT_EQ(1, log.Count(c.line));
    if (c.blockWrite) {
      EXPECT_EQ(0, s->dirty);
      EXPECT_NE(c.file, File());
      EXPECT_EQ(0u, s->saveRetryAt);
    } else {
      EXPECT_EQ(1, s->dirty);
      EXPECT_EQ(c.file, File()) << "the stored file stays";
    }
    wScheduleV2_Dispose(s);
    s = nullptr;
  }
}

TEST_F(ScheduleTest, TheEventLogKeepsItsNewestLinesUnderTheCap) {
  ASSERT_EQ(0, Open());
  wScheduleV2_SetEventLogMax(1000);
  ASSERT_EQ(0, Add(Item(kItemA, "[\"mon\"]", "08:00:00", "10:00:00")));
  wScheduleV2Item* it = (wScheduleV2Item*)s->items.first->item;
  for (int i = 0; i < 100; i++) {
    root.HoldClock((uint64_t)(1700000000 + i) * 1000);
    ASSERT_EQ(0, wScheduleV2_WriteEvent(s, i % 2 ? it : nullptr, wScheduleV2Event_ItemActivated));
  }
  std::string log = Events();
  EXPECT_LE(log.size(), 1000u);
  EXPECT_GT(log.size(), 500u);
  EXPECT_EQ(0u, log.find("1,17000000")) << "starts at a whole line";
  EXPECT_NE(std::string::npos, log.find(std::string("1,1700000099,itemActivated,") + kItemA + "\r\n"));
  EXPECT_EQ(log.size() - 2, log.rfind("\r\n"));
  EXPECT_NE(std::string::npos, log.find(",itemActivated,NULL\r\n"));
}

// A log of any size is cut back to its newest whole lines at the next event:
// one far past the cap (a larger cap before, a copied-in file), tails that
// begin exactly on a line or one byte inside it, and a single long line.
TEST_F(ScheduleTest, AnEventLogOfAnySizeIsTrimmedToItsNewestLines) {
  ASSERT_EQ(0, Open());
  wScheduleV2_SetEventLogMax(1000);  // trimmed to the newest 750 bytes
  const std::string path = std::string("Schedules/") + kSchedule + ".events";
  const std::string added = "1,1700000000,itemActivated,NULL\r\n";  // 33 bytes
  auto lines = [](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; i++) t += "1,1600000000,itemEnded,NULL\r\n";  // 29 bytes
    return t;
  };
  const size_t room = 750 - added.size();  // of the old log
  struct Case {
    const char* what;
    std::string log;
    std::string kept;  // of the old log
  } cases[] = {
      {"eight MiB of old lines", lines((8u << 20) / 29), lines(room / 29)},
      {"a tail that starts a line", std::string(2000, 'y') + "\n" + std::string(room - 2, 'v') + "\r\n",
       std::string(room - 2, 'v') + "\r\n"},
      {"a tail one byte into a line", std::string(2000, 'y') + "\n" + std::string(room - 1, 'v') + "\r\n", ""},
      {"one long line", std::string(5000, 'w') + "\r\n", ""},
  };
  root.HoldClock(1700000000ull * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(root.Put(path, c.log));
    ASSERT_EQ(0, wScheduleV2_WriteEvent(s, nullptr, wScheduleV2Event_ItemActivated));
    EXPECT_EQ(c.kept + added, Events());
  }
}

// A power cut can tear the log's last line; the next event starts a line of
// its own and the torn one keeps its bytes.
TEST_F(ScheduleTest, AnEventAfterATornLineIsALineOfItsOwn) {
  ASSERT_EQ(0, Open());
  const std::string path = std::string("Schedules/") + kSchedule + ".events";
  const std::string whole = "1,1767592000,itemEnded,NULL\r\n";
  const std::string added = "1,1767603572,itemActivated,NULL\r\n";
  struct Case {
    const char* what;
    std::string log, want;
  } cases[] = {
      {"cut inside a line", whole + "1,1767592770,itemAct", whole + "1,1767592770,itemAct\r\n" + added},
      {"cut between CR and LF", whole + "1,1767592770,itemEnded,NULL\r",
       whole + "1,1767592770,itemEnded,NULL\r\n" + added},
      {"one byte", "1", "1\r\n" + added},
      {"a whole line", whole, whole + added},
      {"a line ending in LF alone", "1,1767592000,itemEnded,NULL\n", "1,1767592000,itemEnded,NULL\n" + added},
      {"empty", "", added},
  };
  root.HoldClock(1767603572ull * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(root.Put(path, c.log));
    ASSERT_EQ(0, wScheduleV2_WriteEvent(s, nullptr, wScheduleV2Event_ItemActivated));
    EXPECT_EQ(c.want, Events());
  }
  // Under the cap, the trim keeps the newest lines whole, the ended one among them.
  wScheduleV2_SetEventLogMax(200);
  std::string log;
  for (int i = 0; i < 6; i++) log += whole;
  ASSERT_TRUE(root.Put(path, log + "1,1767592770,itemAct"));
  ASSERT_EQ(0, wScheduleV2_WriteEvent(s, nullptr, wScheduleV2Event_ItemActivated));
  std::string trimmed = Events();
  EXPECT_LE(trimmed.size(), 200u);
  // A pipe in the log's place takes nothing: the event is not answered as logged.
  ASSERT_EQ(0, RunCommand("rm -f '" + root.Full(path) + "' && mkfifo '" + root.Full(path) + "'"));
  EXPECT_EQ(-1, wScheduleV2_WriteEvent(s, nullptr, wScheduleV2Event_ItemActivated));
  ASSERT_EQ(0, RunCommand("rm -f '" + root.Full(path) + "'"));
  const std::string tail = "1,1767592770,itemAct\r\n" + added;
  ASSERT_GE(trimmed.size(), tail.size());
  EXPECT_EQ(tail, trimmed.substr(trimmed.size() - tail.size()));
  EXPECT_EQ(0u, trimmed.find("1,1767592000")) << "starts at a whole line";
}

}  // namespace
