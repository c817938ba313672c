// AdvancedSchedule against the real week-schedule collection, and BVSSchedule
// against the real calendar service: names, holds, failures, the disabled
// flag, the output computation and its title bound, the constants migration,
// open retries, Sync edges and a calendar event running now.
#include <gtest/gtest.h>
#include <jansson.h>

#include <ctime>

#include "DeviceCalendar/DeviceCalendarBas.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "LogicJson.h"
#include "LogicRig.h"
#include "Platform/Platform.h"
#include "Logics/Blocks/Scheduling/LogicsScheduling.h"
#include "portability/portability.h"
#include "wScheduleV2/wSchedulesV2.h"

using namespace tuvotest;

namespace {

const char* kSchedule = "2b9d6c1e-0f3a-4b5c-8d7e-6f5a4b3c2d1e";

std::string App(const char* name, const std::string& blocks) {
  return std::string("{\"version\":3,\"name\":\"") + name + "\",\"block\":[" + blocks + "]}";
}

std::string Schedule(int id, const char* uuid, const char* name) {
  return LogicBlockJson(id, 801,
                        std::string("{\"UUID\":\"") + uuid + "\",\"Name\":\"" + name + "\",\"Output1\":\"Pump\"}",
                        LogicWire("BOOL", "Disabled", 1));
}

int s_days = -100, s_syncs = 0;
int CaptureMigrate(DeviceCalendar*, const char*, const char*, int days) {
  s_days = days;
  return 0;
}
int CountSync(DeviceCalendar*, uint64_t) {
  s_syncs++;
  return 0;
}

}  // namespace

TEST(LogicsScheduling, AdvancedScheduleOpensHoldsAndReleases) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Logic* app = rig.Load(App("Office", LogicJoin({LogicBlockJson(1, 2), Schedule(10, kSchedule, "Heating")})));
  ASSERT_NE(nullptr, app);
  rig.Pass(app, 1);  // makes the collection
  ASSERT_NE(nullptr, g_wSchedulesV2);
  rig.Pass(app, 2);
  wScheduleV2* s = nullptr;
  ASSERT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, &s));
  EXPECT_STREQ("Office/Heating", s->name);
  EXPECT_STREQ("Pump", s->outputs[0].name);
  EXPECT_EQ(1, s->held);
  EXPECT_NEAR(-1, rig.Dec(app, 10, "TimeToNext"), 1e-9);

  // A second block with the same UUID fails for good; its disposal leaves the schedule.
  Logic* other = rig.Load(App("Office", LogicJoin({LogicBlockJson(1, 2), Schedule(20, kSchedule, "Other")})));
  rig.Pass(other, 2);
  rig.Pass(other, 3);
  EXPECT_EQ(1, rig.LogCount("Failed to initialize new wSchedulesV2! Errorcode: 1"));
  rig.Unload(other);
  EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr));

  // An item running all day makes the outputs follow it; Disabled drops them.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char today[16];
  strftime(today, sizeof(today), "%Y-%m-%d", &local);
  std::string write = std::string("{\"version\":2,\"items\":[{\"uuid\":\"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\"title\":"
                                  "\"Work\",\"startDate\":\"") +
                      today + "\",\"outputs\":[\"Pump\"],\"value\":{\"enabled\":true,\"value\":21.5},\"repeat\":{"
                              "\"type\":\"week\",\"days\":[\"all\"],\"time\":[{\"start\":\"00:00:00\",\"end\":\"23:59:59\"}]}}]}";
  ASSERT_EQ(0, wScheduleV2_ApplyWrite(s, write.c_str()));
  s->nextWork = 1;
  wScheduleV2_Work(s, 10000);
  rig.Pass(app, 3);
  EXPECT_TRUE(rig.Bool(app, 10, "Active"));
  EXPECT_NEAR(21.5, rig.Dec(app, 10, "Value"), 1e-9);
  EXPECT_NEAR(1, rig.Dec(app, 10, "NextOutput"), 1e-9);
  EXPECT_TRUE(rig.Bool(app, 10, "Output1"));
  EXPECT_EQ("Work", rig.String(app, 10, "NextTitle"));
  rig.SetBool(app, 1, true);
  rig.Pass(app, 4);
  EXPECT_EQ(1, s->disabled);
  wScheduleV2_Work(s, 11000);
  rig.Pass(app, 5);
  EXPECT_FALSE(rig.Bool(app, 10, "Active"));
  EXPECT_NEAR(0, rig.Dec(app, 10, "Value"), 1e-9);
  EXPECT_NEAR(-1, rig.Dec(app, 10, "NextStart"), 1e-9);
  EXPECT_FALSE(rig.Bool(app, 10, "Output1"));
  EXPECT_EQ("", rig.String(app, 10, "NextTitle"));

  // Disposal releases the schedule and keeps its file.
  rig.Unload(app);
  EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr));
  EXPECT_TRUE(rig.vd.Exists(std::string("Schedules/") + kSchedule + ".json"));

  // An empty Name gives the application's name alone.
  app = rig.Load(App("Office", LogicJoin({LogicBlockJson(1, 2), Schedule(30, "7a2d3c4b-5e6f-4071-9b8c-0d1e2f3a4b5c", "")})));
  rig.Pass(app, 1);
  ASSERT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, "7a2d3c4b-5e6f-4071-9b8c-0d1e2f3a4b5c", &s));
  EXPECT_STREQ("Office", s->name);
  rig.Unload(app);
  wSchedulesV2_DisposeGlobal();

  char name[LOGICS_SCHEDULE_NAME_MAX + 1];
  std::string full = std::string(1020, 'a');
  Logics_AdvancedSchedule_ComposeName(full.c_str(), "\xC3\xA9\xC3\xA9", name);
  EXPECT_EQ(full + "/\xC3\xA9", name) << "cut before a character that does not fit";
}

TEST(LogicsScheduling, BVSScheduleComputation) {
  double booked = 21, unbooked = 16, clean = 12, max = 22;
  Logics_BVSScheduleInputs in = {nullptr, &unbooked, &booked, nullptr, &max};
  EXPECT_EQ(21, Logics_BVSSchedule_MapHeat(0, &in));
  EXPECT_EQ(2, Logics_BVSSchedule_MapHeat(2, &in));
  EXPECT_EQ(22, Logics_BVSSchedule_MapHeat(25, &in));
  EXPECT_EQ(16, Logics_BVSSchedule_MapHeat(-1, &in));
  EXPECT_EQ(21, Logics_BVSSchedule_MapHeat(-3, &in)) << "no SetpClean: as for 0";
  in.SetpClean = &clean;
  EXPECT_EQ(12, Logics_BVSSchedule_MapHeat(-3, &in));

  DeviceCalendarState st;
  DeviceCalendarState_None(&st);
  st.kind = DeviceCalendarState_KindActive;
  st.level = 0;
  st.online = true;
  st.since = 1000;
  st.until = 61000;
  st.pickCount = 2;
  st.picks[0].heat = 0;
  st.picks[0].summary = "Zero";
  st.picks[1].heat = 2;
  st.picks[1].summary = "Two";
  Logics_BVSScheduleOutputs out;
  EXPECT_EQ(0, Logics_BVSSchedule_Compute(&st, &in, 1000, &out));
  EXPECT_EQ(21, out.Value);
  EXPECT_EQ(1, out.Active);
  EXPECT_EQ(60, out.TTEND);
  EXPECT_EQ(0, out.TTNB);
  EXPECT_EQ(0, out.Protection);
  st.kind = DeviceCalendarState_KindUpcoming;
  EXPECT_EQ(0, Logics_BVSSchedule_Compute(&st, &in, 0, &out));
  EXPECT_EQ(0, out.Active) << "a booking ahead is not running now";
  EXPECT_EQ(1, out.TTNB);
  EXPECT_EQ(1, out.Protection);
  uint8_t disabled = 1;
  in.Disabled = &disabled;
  EXPECT_EQ(-1, Logics_BVSSchedule_Compute(&st, &in, 0, &out));
  EXPECT_EQ(16, out.Value);
  EXPECT_EQ(-1, out.TTNB);
  EXPECT_EQ(1, out.Online) << "Online still follows the state";
  EXPECT_EQ(-1, Logics_BVSSchedule_Compute(nullptr, &in, 0, &out));

  char title[LOGICS_BVSSCHEDULE_TITLE_MAX + 1];
  std::string t = std::string(127, 'a') + "\xC3\xA9" + "x";
  EXPECT_EQ(127u, Logics_BVSSchedule_BoundTitle(t.c_str(), title));
  EXPECT_EQ(std::string(127, 'a'), title);
  EXPECT_EQ(0u, Logics_BVSSchedule_BoundTitle(nullptr, title));
}

TEST(LogicsScheduling, BVSScheduleHoldsItsCalendar) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(0, DeviceCalendarService_Initialize());
  g_DeviceCalendar_MigrateHook = CaptureMigrate;
  g_DeviceCalendar_SyncHook = CountSync;
  struct Days {
    const char* value;
    int days;
  } days[] = {{"0.2", 1}, {"1000", 365}, {"7.6", 8}, {"\"x\"", 7}};
  int n = 40;
  for (const Days& d : days) {
    s_days = -100;
    Logic* app = rig.Load(App("Hall", LogicBlockJson(++n, 802,
                                                     std::string("{\"Customer\":\"c\",\"Resources\":\"r\",\"DaysAhead\":") +
                                                         d.value + "}")));
    ASSERT_NE(nullptr, app);
    rig.Pass(app, 1);
    EXPECT_EQ(d.days, s_days) << d.value;
    rig.Unload(app);
  }
  // Opening fails while 16 calendars are open: one line per failure series, a retry every 60 s.
  std::vector<DeviceCalendar*> others;
  for (int i = 0; i < 16; i++) {
    char id[37];
    snprintf(id, sizeof(id), "0b7e5f52-3a0c-4d9e-9f7b-%012d", i);
    DeviceCalendar* c = nullptr;
    ASSERT_EQ(0, DeviceCalendarService_Open(id, nullptr, &c));
    others.push_back(c);
  }
  Logic* app = rig.Load(App("Hall", LogicJoin({LogicBlockJson(1, 2),
                                               LogicBlockJson(50, 802, "{\"Name\":\"Hall\"}",
                                                              LogicWire("BOOL", "Sync", 1))})));
  ASSERT_NE(nullptr, app);
  const std::string line = "DeviceCalendarService_Open(" + BlockUuid(50) + "): -3, retry in 60 s";
  rig.Pass(app, 100);
  rig.Pass(app, 130);
  rig.Pass(app, 159);
  EXPECT_EQ(1, rig.LogCount(line));
  EXPECT_EQ(nullptr, DeviceCalendarService_Find(BlockUuid(50).c_str()));
  DeviceCalendarService_Close(others.back());
  rig.Pass(app, 159.5);
  EXPECT_EQ(nullptr, DeviceCalendarService_Find(BlockUuid(50).c_str())) << "not before the retry time";
  rig.Pass(app, 160);
  DeviceCalendar* c = DeviceCalendarService_Find(BlockUuid(50).c_str());
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("Hall", c->name);
  EXPECT_EQ(1, rig.LogCount(line));
  EXPECT_FALSE(rig.Bool(app, 50, "Active"));
  EXPECT_NEAR(-1, rig.Dec(app, 50, "TTNB"), 1e-9);

  // A Sync input held true asks once (the calendar needs a connection for it).
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  snprintf(b.provider, sizeof(b.provider), "default");
  snprintf(b.customer, sizeof(b.customer), "11111111-2222-4333-8444-555555555555");
  snprintf(b.resources[0], sizeof(b.resources[0]), "aaaaaaaa-0000-4000-8000-000000000001");
  b.resourceCount = 1;
  b.daysAhead = 7;
  ASSERT_EQ(0, DeviceCalendar_SetBas(c, &b));
  s_syncs = 0;
  rig.SetBool(app, 1, true);
  for (double t = 161; t < 165; t++) rig.Pass(app, t);
  EXPECT_EQ(1, s_syncs);

  // An event running now: Active and the seconds to its end.
  uint64_t wall = SystemTimeMS(nullptr);
  auto stamp = [](uint64_t ms) {
    time_t s = (time_t)(ms / 1000);
    struct tm tm;
    gmtime_r(&s, &tm);
    char out[32];
    strftime(out, sizeof(out), "%Y%m%dT%H%M%SZ", &tm);
    return std::string(out);
  };
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:now\r\nDTSTAMP:" +
                    stamp(wall) + "\r\nDTSTART:" + stamp(wall - 3600000) + "\r\nDTEND:" + stamp(wall + 7200000) +
                    "\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  DeviceCalendarOp op = {DeviceCalendarOp_Put, "now.ics", ics.c_str(), (uint32_t)ics.size(), nullptr};
  DeviceCalendarCommitResult result;
  ASSERT_EQ(0, DeviceCalendar_Commit(c, &op, 1, "tx-now", 0, 0, 0, nullptr, &result));
  uint8_t wasSet = g_SystemTimeMS_IsSet;
  g_SystemTimeMS_IsSet = 1;  // the control state needs a set clock
  rig.Pass(app, 170);
  g_SystemTimeMS_IsSet = wasSet;
  EXPECT_TRUE(rig.Bool(app, 50, "Active"));
  EXPECT_NEAR(7200, rig.Dec(app, 50, "TTEND"), 5);
  EXPECT_EQ("Meeting", rig.String(app, 50, "Title"));
  rig.Unload(app);
  EXPECT_EQ(nullptr, DeviceCalendarService_Find(BlockUuid(50).c_str())) << "closed at disposal";
  g_DeviceCalendar_MigrateHook = nullptr;
  g_DeviceCalendar_SyncHook = nullptr;
  DeviceCalendarService_Dispose();
}

namespace {

// Holds the wall clock for a test and lets it run on afterwards.
struct HeldWallClock {
  explicit HeldWallClock(uint64_t ms) { Platform_HoldRealtimeMS(ms); }
  ~HeldWallClock() { Platform_HoldRealtimeMS(0); }
  void Set(uint64_t ms) { Platform_HoldRealtimeMS(ms); }
};

// One weekly item on every day whose window is [start, end) local time of the day of `at`.
std::string WindowItem(time_t at, int startIn, int endIn) {
  auto clock = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char out[16];
    strftime(out, sizeof(out), "%H:%M:%S", &tm);
    return std::string(out);
  };
  struct tm day;
  localtime_r(&at, &day);
  char date[16];
  strftime(date, sizeof(date), "%Y-%m-%d", &day);
  return std::string("{\"version\":2,\"items\":[{\"uuid\":\"5e0c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4c\",\"title\":\"Pump "
                     "run\",\"startDate\":\"") +
         date + "\",\"outputs\":[\"Pump\"],\"value\":{\"enabled\":true,\"value\":22.5},\"repeat\":{\"type\":\"week\","
                "\"days\":[\"all\"],\"time\":[{\"start\":\"" +
         clock(at + startIn) + "\",\"end\":\"" + clock(at + endIn) + "\"}]}}]}";
}

}  // namespace

// Active and Value follow the running window of the current item: an item that
// exists but has not started, or has ended, leaves them false and 0; the same
// after the application is made again from its document.
TEST(LogicsScheduling, AdvancedScheduleActiveOnlyInsideTheWindow) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  struct tm base = {};
  base.tm_year = 2024 - 1900;
  base.tm_mon = 4;
  base.tm_mday = 6;
  base.tm_hour = 10;
  base.tm_isdst = -1;
  const time_t t0 = mktime(&base);
  HeldWallClock wall((uint64_t)t0 * 1000);
  const char* uuid = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";
  const std::string doc = App("Plant", LogicJoin({LogicBlockJson(1, 2), Schedule(10, uuid, "Pump")}));

  Logic* app = rig.Load(doc);
  ASSERT_NE(nullptr, app);
  rig.Pass(app, 1);  // makes the collection
  rig.Pass(app, 2);  // opens the schedule
  wScheduleV2* s = nullptr;
  ASSERT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, uuid, &s));
  ASSERT_EQ(0, wScheduleV2_ApplyWrite(s, WindowItem(t0, 8, 20).c_str()));

  uint64_t mono = 100000;
  double at = 3;
  // One schedule step (its task's turn) and one tick of the application.
  auto step = [&](wScheduleV2* schedule) {
    wScheduleV2_Work(schedule, mono);
    mono += 1000;
    wScheduleV2_Work(schedule, mono);
    mono += 1000;
    rig.Pass(app, at++);
  };
  struct Phase {
    int offset;  // seconds after t0
    bool active;
    double value;
    const char* what;
  } phases[] = {
      {0, false, 0, "before the window"},
      {10, true, 22.5, "inside the window"},
      {25, false, 0, "after the window"},
  };
  for (const Phase& p : phases) {
    wall.Set((uint64_t)(t0 + p.offset) * 1000);
    step(s);
    EXPECT_EQ(1, s->active) << p.what << ": an item exists throughout";
    EXPECT_EQ(p.active, rig.Bool(app, 10, "Active")) << p.what;
    EXPECT_NEAR(p.value, rig.Dec(app, 10, "Value"), 1e-9) << p.what;
    EXPECT_EQ(p.active, rig.Bool(app, 10, "Output1")) << p.what;
    if (p.offset == 0) {
      EXPECT_NEAR(8, rig.Dec(app, 10, "TimeToNext"), 1e-9);
    }

    // The application made again from its document reopens the stored schedule.
    rig.Unload(app);
    app = rig.Load(doc);
    ASSERT_NE(nullptr, app);
    rig.Pass(app, at++);
    ASSERT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, uuid, &s)) << p.what;
    step(s);
    EXPECT_EQ(p.active, rig.Bool(app, 10, "Active")) << p.what << " after a restart";
    EXPECT_NEAR(p.value, rig.Dec(app, 10, "Value"), 1e-9) << p.what << " after a restart";
  }
  rig.Unload(app);
  wSchedulesV2_DisposeGlobal();
}
