// The report engine on the device manager in process: its device and points,
// the walk (current period, boundary plus offset, a start time back in the
// past, closed outputs skipped, triggers, settled rewrites), the read budget
// of one step (counted through link-time wrappers of the series reads), the
// progress entry, the methods, and the model after a stop.
#include "Report/ReportEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "CalendarInterval/CalendarInterval.h"
#include "Communication/ComMessage.h"
#include "DateTimeMS/DateTimeMS.h"
#include "Folder/Folder.h"
#include "Platform/Platform.h"
#include "Progress/Progress.h"
#include "ReportRig.h"
#include "TestSupport.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "VirtualDevice/VirtualManager.h"

using namespace tuvotest;

// Series reads and period computations, counted at the link.
#define TUVO_COUNT_READS
#define TUVO_COUNT_PERIODS
#include "CallCounters.h"

namespace {

const char* kId = "3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kSeries = "00000000-0000-4000-8000-00000000a001";
const char* kDevice = "eb47c7f2-3080-d254-896d-a17f352b9220";
const uint64_t kDay = 86400000;

std::string Def(const std::string& extra, const char* name = "Energy") {
  return std::string("{\"id\":\"") + kId + "\",\"name\":\"" + name + "\",\"sources\":[{\"id\":\"m\",\"ts\":\"" +
         kSeries + "\"}],\"columns\":[{\"id\":\"e\",\"label\":\"Energy\",\"expression\":\"sum(m)\"}]" +
         (extra.empty() ? "" : ",") + extra + "}";
}

class ReportEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ok());
    ASSERT_EQ(0, mkdir(world.rig.Path("reports").c_str(), 0755));
    Progress_InitializeGlobal();
  }
  void TearDown() override {
    ReportEngine_Dispose(engine);
    json_decref(reply);
    Progress_DisposeGlobal();
  }
  void File(const std::string& json) { ASSERT_TRUE(WriteFile(world.rig.Path(std::string("reports/") + kId + ".json"), json)); }
  void Start() { ASSERT_EQ(0, ReportEngine_Initialize(&engine)); }
  void Work(int passes = 1) {
    for (int i = 0; i < passes; i++) ReportEngine_Work(engine, mono += 1);
  }
  ReportDefinition* Def0() { return ReportEngine_Find(engine, kId); }
  VirtualPoint* Point(const std::string& name) {
    VirtualDevice* d = nullptr;
    VirtualPoint* p = nullptr;
    if (VirtualManager_GetDeviceByID(kDevice, &d) == 0) VirtualDevice_GetPoint(d, name.c_str(), &p);
    return p;
  }
  std::string Out(const std::string& name) { return std::string("reports/output/") + kId + "/" + name + ".json"; }
  std::vector<std::string> Outputs() {
    std::vector<std::string> v;
    FolderIterator it;
    if (Folder_Open(&it, (std::string("reports/output/") + kId).c_str()) != 0) return v;
    while (Folder_HasNext(&it)) {
      FolderItem item;
      if (Folder_ReadItem(&it, &item) == 0 && !item.isDirectory) v.push_back(item.entryName);
      Folder_Next(&it);
    }
    Folder_Close(&it);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string Generated(const std::string& name) {
    json_t* j = world.Load(Out(name));
    std::string g = j != nullptr && json_is_string(json_object_get(j, "generated"))
                        ? json_string_value(json_object_get(j, "generated"))
                        : "";
    json_decref(j);
    return g;
  }
  std::string State(const std::string& name) {
    json_t* j = world.Load(Out(name));
    std::string g = j != nullptr ? json_string_value(json_object_get(j, "state")) : "";
    json_decref(j);
    return g;
  }
  int Call(const char* method, const std::string& body) {
    ComMessage m;
    memset(&m, 0, sizeof m);
    if (method != nullptr) ComValue_SetString(&m.method, method, 1);
    json_t* b = body.empty() ? nullptr : json_loads(body.c_str(), 0, nullptr);
    json_decref(reply);
    reply = nullptr;
    int r = ReportEngine_HandleMessage(engine, &m, b, &reply);
    json_decref(b);
    return r;
  }
  std::string Error() const { return json_string_value(json_object_get(reply, "error")) ?: ""; }

  ReportWorld world;
  ReportEngine* engine = nullptr;
  json_t* reply = nullptr;
  uint64_t mono = 5000000;
};

TEST_F(ReportEngineTest, TheDeviceHoldsTwoPointsPerReportAndARestoredTriggerDoesNotFire) {
  mkdir(world.rig.Path("virtual").c_str(), 0755);
  ASSERT_TRUE(WriteFile(world.rig.Path(std::string("virtual/") + kDevice + ".reports"),
                        "{\"id\":\"" + std::string(kDevice) +
                            "\",\"name\":\"Reports\",\"model\":\"reports\",\"data\":{},\"values\":{"
                            "\"reports/Energy/trigger\":{\"value\":\"BOOL(True)\",\"settings\":{}}}}"));
  File(Def(""));
  Start();
  ASSERT_NE(nullptr, engine->device);
  EXPECT_STREQ(kDevice, engine->device->id.text);
  EXPECT_STREQ("reports", engine->device->model->id);
  VirtualPoint* trigger = Point("reports/Energy/trigger");
  VirtualPoint* last = Point("reports/Energy/lastGenerated");
  ASSERT_NE(nullptr, trigger);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(0u, trigger->direction);
  EXPECT_EQ(ComValue_Type_BOOL, trigger->value.type);
  EXPECT_EQ(0, ComValue_ToBool(&trigger->value));
  EXPECT_EQ(0, ComValue_ToBool(&trigger->written));
  EXPECT_EQ(1u, last->direction);
  EXPECT_EQ(ComValue_Type_UI64, last->value.type);
  json_t* handle = ReportEngine_DeviceGet(engine);
  EXPECT_STREQ("Auto-generated Reports device", json_string_value(json_object_get(handle, "description")));
  json_decref(handle);
}

TEST_F(ReportEngineTest, AMonthlyReportWritesAtOnceAndAgainAtTheBoundaryPlusOffset) {
  TimeSeries* ts = world.Source(kSeries, Local(2024, 4, 1), kDay);
  ASSERT_NE(nullptr, ts);
  world.Fill(ts, Local(2024, 4, 1), Local(2024, 6, 2), 1.0f);
  world.SetWall(Local(2024, 5, 15, 12));
  File(Def("\"periods\":2,\"scheduleOffsetMs\":3600000"));
  Start();
  Work();
  EXPECT_EQ((std::vector<std::string>{"2024-05-01_00-00-00.json"}), Outputs());
  EXPECT_EQ("open", State("2024-05-01_00-00-00"));
  ReportDefinition* d = Def0();
  ASSERT_NE(nullptr, d);
  // The wall clock runs on from where it was set.
  EXPECT_NEAR((double)Local(2024, 5, 15, 12), (double)d->lastGenerated, 1000.0);
  VirtualPoint* last = Point("reports/Energy/lastGenerated");
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(d->lastGenerated, last->value.payload.ui64);
  world.SetWall(Local(2024, 6, 1, 0, 59));
  Work(3);
  EXPECT_EQ(1u, Outputs().size());
  world.SetWall(Local(2024, 6, 1, 1, 0));
  Work();
  EXPECT_EQ((std::vector<std::string>{"2024-05-01_00-00-00.json", "2024-06-01_00-00-00.json"}), Outputs());
  json_t* june = world.Load(Out("2024-06-01_00-00-00"));
  ASSERT_NE(nullptr, june);
  EXPECT_STREQ("closed", json_string_value(json_object_get(json_array_get(json_object_get(june, "rows"), 0), "state")));
  json_decref(june);
}

TEST_F(ReportEngineTest, ADailyWalkWritesOneOutputPerStepSkipsClosedOnesAndDebouncesTriggers) {
  TimeSeries* ts = world.Source(kSeries, Local(2024, 4, 15), kDay);
  ASSERT_NE(nullptr, ts);
  world.Fill(ts, Local(2024, 4, 15), Local(2024, 5, 16), 1.0f);
  world.SetWall(Local(2024, 5, 15, 12));
  File(Def("\"interval\":\"daily\",\"periods\":1,\"startTime\":\"2024-04-15\""));
  Start();
  for (size_t k = 1; k <= 31; k++) {
    Work();
    ASSERT_EQ(k, Outputs().size());
  }
  Work(3);
  EXPECT_EQ(31u, Outputs().size());
  ReportDefinition* d = Def0();
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(1, d->caughtUp);
  EXPECT_EQ("closed", State("2024-04-15_00-00-00"));
  EXPECT_EQ("open", State("2024-05-15_00-00-00"));

  // A trigger restarts the walk at the start: only what is not closed is written again.
  std::vector<std::string> before;
  for (const auto& n : Outputs()) before.push_back(Generated(n.substr(0, n.size() - 5)));
  world.SetWall(Local(2024, 5, 15, 12, 0, 5));
  VirtualPoint* trigger = Point("reports/Energy/trigger");
  ASSERT_NE(nullptr, trigger);
  ASSERT_EQ(0, VirtualPoint_WriteValue(trigger, nullptr));
  Work();
  EXPECT_EQ(0, d->caughtUp);
  EXPECT_EQ(0, ComValue_ToBool(&trigger->written));  // unconnected: reset at once
  Work(40);
  EXPECT_EQ(1, d->caughtUp);
  std::vector<std::string> outputs = Outputs();
  int rewritten = 0;
  for (size_t i = 0; i < outputs.size(); i++)
    if (Generated(outputs[i].substr(0, outputs[i].size() - 5)) != before[i]) rewritten++;
  EXPECT_EQ(1, rewritten);
  EXPECT_EQ("2024-05-15 12:00:05", Generated("2024-05-15_00-00-00"));
  // A second write 500 ms later is the same press; one a second later is another.
  world.SetWall(Local(2024, 5, 15, 12, 0, 5) + 500);
  ComValue on{};
  ComValue_SetBool(&on, 1);
  trigger->written = on;
  Work();
  EXPECT_EQ(1, d->caughtUp);
  world.SetWall(Local(2024, 5, 15, 12, 0, 6) + 500);
  trigger->written = on;
  Work();
  EXPECT_EQ(0, d->caughtUp);
}

TEST_F(ReportEngineTest, ASettledRewriteTwoMonthsBackRegeneratesThreeOutputs) {
  TimeSeries* ts = world.Source(kSeries, Local(2023, 5, 1), kDay);
  ASSERT_NE(nullptr, ts);
  world.Fill(ts, Local(2023, 5, 1), Local(2024, 5, 16), 1.0f);
  world.SetWall(Local(2024, 5, 15, 12));
  File(Def("\"periods\":12,\"startTime\":\"2023-06-01\""));
  Start();
  Work(30);
  ReportDefinition* d = Def0();
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(1, d->caughtUp);
  ASSERT_EQ(12u, Outputs().size());
  std::vector<std::string> before;
  for (const auto& n : Outputs()) before.push_back(Generated(n.substr(0, n.size() - 5)));

  world.SetWall(Local(2024, 5, 15, 13));
  world.Put(ts, Local(2024, 3, 10), 5.0f);  // overwrites a sample: a rewrite
  Work(3);
  EXPECT_EQ(1, d->rewritePending);
  world.SetWall(Local(2024, 5, 15, 13) + 59000);
  Work(3);
  EXPECT_EQ(1, d->rewritePending);  // the source has not been quiet for 60 s yet
  world.SetWall(Local(2024, 5, 15, 13) + 61000);
  Work(20);
  EXPECT_EQ(0, d->rewritePending);
  EXPECT_EQ(1, d->caughtUp);
  std::vector<std::string> changed;
  std::vector<std::string> outputs = Outputs();
  for (size_t i = 0; i < outputs.size(); i++)
    if (Generated(outputs[i].substr(0, outputs[i].size() - 5)) != before[i]) changed.push_back(outputs[i]);
  EXPECT_EQ((std::vector<std::string>{"2024-03-01_00-00-00.json", "2024-04-01_00-00-00.json",
                                      "2024-05-01_00-00-00.json"}),
            changed);
}

// Sources on one series take one watcher of it: other consumers still find a
// slot, and a rewrite still reaches the report.
TEST_F(ReportEngineTest, SourcesOnOneSeriesShareItsWatcher) {
  TimeSeries* ts = world.Source(kSeries, Local(2024, 4, 1), kDay);
  ASSERT_NE(nullptr, ts);
  world.Fill(ts, Local(2024, 4, 1), Local(2024, 5, 16), 1.0f);
  world.SetWall(Local(2024, 5, 15, 12));
  std::string sources;
  for (int i = 0; i < 12; i++)
    sources += std::string(i ? "," : "") + "{\"id\":\"m" + std::to_string(i) + "\",\"ts\":\"" + kSeries + "\"}";
  File(std::string("{\"id\":\"") + kId + "\",\"periods\":1,\"startTime\":\"2024-04-01\",\"sources\":[" + sources +
       "],\"columns\":[{\"id\":\"e\",\"expression\":\"sum(m11)\"}]}");
  Start();
  Work(10);
  ASSERT_NE(nullptr, Def0());
  ASSERT_EQ(1, Def0()->caughtUp);
  int watch = TimeSeries_Watch(ts);
  EXPECT_GE(watch, 0);
  if (watch >= 0) TimeSeries_Unwatch(ts, watch);
  world.SetWall(Local(2024, 5, 15, 13));
  world.Put(ts, Local(2024, 4, 10), 5.0f);
  Work(3);
  EXPECT_EQ(1, Def0()->rewritePending);
}

TEST_F(ReportEngineTest, OneStepReadsAtMost512AndACatchUpShowsItsProgress) {
  TimeSeries* ts = world.Source(kSeries, Local(2024, 4, 1), 15 * 60000);
  ASSERT_NE(nullptr, ts);
  world.Put(ts, Local(2024, 4, 1), 1.0f);
  world.SetWall(Local(2024, 5, 15, 12));
  File(Def("\"interval\":\"daily\",\"periods\":30,\"startTime\":\"2024-04-10\""));
  Start();
  uint64_t most = 0;
  int steps = 0;
  bool shown = false;
  for (; steps < 2000 && (Def0()->caughtUp == 0 || steps == 0); steps++) {
    callcount::Count([&] { Work(); });
    if (callcount::reads > most) most = callcount::reads;
    for (int i = 0; i < Progress_Count(); i++)
      if (std::string(Progress_At(i)->task) == "Generating Energy") shown = true;
  }
  EXPECT_EQ(1, Def0()->caughtUp);
  EXPECT_GT(steps, 10);  // the walk was spread out
  EXPECT_LE(most, 512u);
  EXPECT_GT(most, 400u);
  EXPECT_TRUE(shown);
  EXPECT_EQ(0, Progress_Count());  // ended once caught up
}

TEST_F(ReportEngineTest, MethodsAnswerWithTheirTextsAndMoveThePoints) {
  ASSERT_NE(nullptr, world.Source(kSeries, Local(2024, 3, 1), kDay));
  world.SetWall(Local(2024, 5, 15, 12));
  Start();
  EXPECT_EQ(-3, Call("LIST", "{}"));
  EXPECT_EQ("Unknown method", Error());
  EXPECT_EQ(-2, Call(nullptr, "{}"));
  EXPECT_EQ("Missing 'method'", Error());
  // A method named only in the body is served the same.
  EXPECT_EQ(0, Call(nullptr, "{\"method\":\"create\",\"definition\":" + Def("\"startTime\":\"2024-03-15\"") + "}"));
  EXPECT_STREQ(kId, json_string_value(json_object_get(reply, "id")));
  EXPECT_EQ(0, Call("create", Def("")));
  EXPECT_EQ("A report with this id already exists", Error());
  std::string other = Def("");
  other.replace(other.find(kId), strlen(kId), "not-a-uuid");
  EXPECT_EQ(0, Call("create", other));
  ASSERT_TRUE(json_is_true(json_object_get(reply, "ok")));
  std::string fresh = json_string_value(json_object_get(reply, "id"));
  EXPECT_TRUE(uuid_Validate(fresh.c_str()));
  EXPECT_NE(std::string(kId), fresh);
  EXPECT_EQ(0, Call("create", "{\"name\":\"x\"}"));
  EXPECT_EQ("Failed to initialize report", Error());
  EXPECT_EQ(0, Call("list", "{}"));
  EXPECT_EQ(2u, json_array_size(reply));
  EXPECT_EQ(0, Call("list", "{\"definitions\":true}"));
  EXPECT_STREQ("2024-03-01", json_string_value(json_object_get(json_array_get(reply, 0), "startTime")));
  EXPECT_EQ(0, Call("get", "{\"id\":\"00000000-0000-4000-8000-000000000000\"}"));
  EXPECT_EQ("Report not found", Error());
  EXPECT_EQ(0, Call("get", "{}"));
  EXPECT_EQ("Missing 'id'", Error());
  EXPECT_EQ(0, Call("get", ""));
  EXPECT_EQ("Missing request body", Error());
  EXPECT_EQ(0, Call("get", std::string("{\"id\":\"") + kId + "\"}"));
  EXPECT_TRUE(json_is_object(json_object_get(reply, "definition")));

  // Two reports of one name share the points; a rename moves them.
  ASSERT_NE(nullptr, Point("reports/Energy/trigger"));
  EXPECT_EQ(0, Call("update", std::string("{\"id\":\"") + kId + "\",\"name\":\"Heat\"}"));
  EXPECT_STREQ("Updated", json_string_value(json_object_get(reply, "message")));
  EXPECT_NE(nullptr, Point("reports/Heat/trigger"));
  EXPECT_NE(nullptr, Point("reports/Heat/lastGenerated"));
  EXPECT_EQ(nullptr, Point("reports/Energy/trigger"));
  Work();  // the other "Energy" report makes its points again
  EXPECT_NE(nullptr, Point("reports/Energy/trigger"));
  ASSERT_NE(nullptr, ReportEngine_Find(engine, kId));
  EXPECT_EQ(1, ReportEngine_Find(engine, kId)->periods == 12);

  Work(3);
  ASSERT_FALSE(Outputs().empty());  // a report waits for its series, which exists here
  // A file that cannot be removed is no success, and the report stays.
  const std::string file = world.rig.Path(std::string("reports/") + kId + ".json");
  ASSERT_EQ(0, rename(file.c_str(), (file + ".aside").c_str()));
  ASSERT_EQ(0, mkdir(file.c_str(), 0755));
  ASSERT_EQ(0, mkdir((file + "/x").c_str(), 0755));  // a folder that is not empty cannot go
  EXPECT_EQ(0, Call("delete", std::string("{\"id\":\"") + kId + "\"}"));
  EXPECT_EQ("Failed to delete report file", Error());
  EXPECT_NE(nullptr, ReportEngine_Find(engine, kId));
  ASSERT_EQ(0, rmdir((file + "/x").c_str()));
  ASSERT_EQ(0, rmdir(file.c_str()));
  ASSERT_EQ(0, rename((file + ".aside").c_str(), file.c_str()));
  EXPECT_EQ(0, Call("delete", std::string("{\"id\":\"") + kId + "\"}"));
  EXPECT_STREQ("Deleted", json_string_value(json_object_get(reply, "message")));
  EXPECT_FALSE(Folder_Exists((std::string("reports/output/") + kId).c_str()));
  EXPECT_FALSE(FileExists(world.rig.Path(std::string("reports/") + kId + ".json")));
  EXPECT_EQ(nullptr, Point("reports/Heat/trigger"));
  EXPECT_EQ(0, Call("delete", std::string("{\"id\":\"") + kId + "\"}"));
  EXPECT_EQ("Report not found", Error());
}

TEST_F(ReportEngineTest, AfterStopTheModelReachesNoFreedEngine) {
  Start();
  VirtualDeviceModel* model = VirtualManager_GetModel("reports");
  ASSERT_NE(nullptr, model);
  ReportEngine_Dispose(engine);
  engine = nullptr;
  EXPECT_EQ(nullptr, model->context);
  EXPECT_EQ(-1, model->create(model, model->context, nullptr, nullptr));
  EXPECT_EQ(0, model->destroy(model->context, kDevice));
  // A new engine takes the model and its device again.
  Start();
  EXPECT_EQ((void*)engine, model->context);
  EXPECT_NE(nullptr, engine->device);
}

}  // namespace

namespace {

// A report's schedule after the wall clock steps (as when the board or the
// network first corrects a clock that booted wrong): every turn stays within
// its work (series reads, period computations) however short the interval and
// however long the step, and once caught up the output of the wall clock's
// period is written anew.
struct IntervalCase {
  const char* name;
  const char* json;
};
struct StepCase {
  const char* name;
  int64_t ms;
};

const IntervalCase kIntervals[] = {{"1ms", "1"},           {"1s", "1000"},     {"1min", "60000"},
                                   {"15min", "900000"},    {"1h", "3600000"},  {"fixedDay", "86400000"},
                                   {"daily", "\"daily\""}, {"monthly", "\"monthly\""}};
const StepCase kSteps[] = {{"plus1s", 1000},
                           {"plus400days", 400 * (int64_t)kDay},
                           {"plus30years", (int64_t)(30 * 365.25 * kDay)},
                           {"minus400days", -400 * (int64_t)kDay}};

class ReportClockStepTest : public ReportEngineTest,
                            public ::testing::WithParamInterface<std::tuple<IntervalCase, StepCase>> {
 protected:
  void TearDown() override {
    Platform_HoldRealtimeMS(0);
    ReportEngineTest::TearDown();
  }
  // Turns until the report has caught up with the held wall clock; the most
  // any one turn read and computed.
  struct Turns {
    int count = 0;
    uint64_t reads = 0;
    uint64_t periodSteps = 0;
  };
  Turns CatchUp() {
    Turns t;
    ReportDefinition* d = Def0();
    do {
      callcount::Count([&] { ReportEngine_Work(engine, mono += REPORT_STEP_MS); });
      t.reads = std::max(t.reads, callcount::reads);
      t.periodSteps = std::max(t.periodSteps, callcount::periodSteps);
      t.count++;
    } while (t.count < 400 && !(d->initialized && d->caughtUp && !d->running));
    return t;
  }
  // The output of the period holding wall was generated at generated and ends with that period.
  void ExpectCurrentOutput(uint64_t wall, uint64_t generatedAt) {
    ReportDefinition* d = Def0();
    uint64_t cur = CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, wall);
    EXPECT_EQ(generatedAt, d->lastGenerated);
    EXPECT_EQ(CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, cur), d->nextBoundary);
    char path[REPORT_PATH_MAX], start[32], generated[32];
    ASSERT_EQ(0, ReportDefinition_OutputPath(kId, cur, path, sizeof path));
    ASSERT_EQ(0, DateTimeMS_FormatLocalDateTime(cur, start, sizeof start));
    ASSERT_EQ(0, DateTimeMS_FormatLocalDateTime(generatedAt, generated, sizeof generated));
    json_t* out = world.Load(path);
    ASSERT_NE(nullptr, out) << path;
    EXPECT_STREQ(generated, json_string_value(json_object_get(out, "generated")));
    json_t* rows = json_object_get(out, "rows");
    EXPECT_EQ(12u, json_array_size(rows));
    json_t* last = json_array_get(rows, json_array_size(rows) - 1);
    EXPECT_STREQ(start, json_string_value(json_object_get(json_object_get(last, "period"), "start")));
    EXPECT_STREQ("open", json_string_value(json_object_get(last, "state")));
    json_decref(out);
  }
};

TEST_P(ReportClockStepTest, EveryTurnStaysWithinItsWorkAndTheCurrentOutputFollowsTheClock) {
  const IntervalCase& interval = std::get<0>(GetParam());
  const StepCase& step = std::get<1>(GetParam());
  const uint64_t t0 = 1714559400000;  // 2024-05-01 10:30Z
  Platform_HoldRealtimeMS(t0);
  TimeSeries* ts = world.Source(kSeries, Local(2024, 4, 1), 3600000);
  ASSERT_NE(nullptr, ts);
  world.Fill(ts, Local(2024, 4, 1), t0, 1.0f);
  File(Def(std::string("\"periods\":12,\"interval\":") + interval.json));
  Start();
  ASSERT_NE(nullptr, Def0());
  // Period computations of one turn: a generation's boundaries and a few more.
  const uint64_t steps = 2 * (12 + 1) + 16;
  Turns before = CatchUp();
  ASSERT_LT(before.count, 400);
  EXPECT_LE(before.reads, (uint64_t)REPORTS_TURN_BUDGET);
  EXPECT_LE(before.periodSteps, steps);
  ExpectCurrentOutput(t0, t0);

  const uint64_t t1 = (uint64_t)((int64_t)t0 + step.ms);
  Platform_HoldRealtimeMS(t1);
  Turns after = CatchUp();
  ASSERT_LT(after.count, 400);
  EXPECT_LE(after.reads, (uint64_t)REPORTS_TURN_BUDGET);
  EXPECT_LE(after.periodSteps, steps);
  // A step within the period keeps its output; any other is a new walk.
  ReportDefinition* d = Def0();
  bool samePeriod = CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, t0) ==
                    CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, t1);
  ExpectCurrentOutput(t1, samePeriod ? t0 : t1);
  // Caught up, a turn is a few comparisons: nothing is generated again.
  uint64_t last = Def0()->lastGenerated;
  Turns idle = CatchUp();
  EXPECT_EQ(1, idle.count);
  EXPECT_EQ(0u, idle.reads);
  EXPECT_LE(idle.periodSteps, 4u);
  EXPECT_EQ(last, Def0()->lastGenerated);
}

// With a schedule offset the boundary placed after a step is the first whose
// boundary plus offset lies ahead of the wall clock, and the one before it is
// behind: a step lands on either side of a boundary plus offset, forward or
// back, and the walk due at the placed boundary plus offset runs then.
TEST_F(ReportEngineTest, AfterAStepTheNextBoundaryPlusOffsetIsTheFirstAhead) {
  const uint64_t t0 = 1714559400000;  // 2024-05-01 10:30Z
  Platform_HoldRealtimeMS(t0);
  ASSERT_NE(nullptr, world.Source(kSeries, Local(2024, 4, 1), 3600000));
  struct Case {
    const char* interval;
    uint64_t offset;
    int64_t step;
  } cases[] = {{"900000", 600000, 400 * (int64_t)kDay + 599999},
               {"900000", 600000, 400 * (int64_t)kDay + 600000},
               {"900000", 2000000, 400 * (int64_t)kDay + 1},
               {"\"daily\"", 3600000, 400 * (int64_t)kDay - 34200000},  // 03:00 local: past 01:00
               {"\"daily\"", 3600000, 400 * (int64_t)kDay - 43200000},  // 00:30 local: before 01:00
               {"\"monthly\"", 2 * kDay, (int64_t)(30 * 365.25 * kDay)},
               {"\"monthly\"", 2 * kDay, -400 * (int64_t)kDay},
               // Back to 10:05, within the offset of the 10:00 boundary.
               {"3600000", 600000, -1500000},
               {"3600000", 600000, -1500000 - 400 * (int64_t)kDay},
               {"3600000", 600000, -1199999},  // 10:10:00.001: past it
               {"\"daily\"", 3600000, -(int64_t)kDay - 36000000}};  // the day before, 00:30 local
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " " + std::to_string(c.step));
    ReportEngine_Dispose(engine);
    engine = nullptr;
    Platform_HoldRealtimeMS(t0);
    File(Def(std::string("\"periods\":2,\"interval\":") + c.interval + ",\"scheduleOffsetMs\":" + std::to_string(c.offset)));
    Start();
    ReportDefinition* d = Def0();
    ASSERT_NE(nullptr, d);
    for (int i = 0; i < 40; i++) ReportEngine_Work(engine, mono += REPORT_STEP_MS);
    uint64_t t1 = (uint64_t)((int64_t)t0 + c.step);
    Platform_HoldRealtimeMS(t1);
    callcount::Count([&] { ReportEngine_Work(engine, mono += REPORT_STEP_MS); });
    EXPECT_LE(callcount::periodSteps, 2u * (2 + 1) + 16);
    uint64_t b = d->nextBoundary;
    EXPECT_GT(b + c.offset, t1);
    uint64_t before = CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, b - 1);
    EXPECT_LE(before + c.offset, t1);
    EXPECT_TRUE(d->running || d->lastGenerated == t1 || c.step < 0);  // a new walk
    // The walk due at the boundary plus offset runs when the clock gets there.
    for (int i = 0; i < 40 && d->running; i++) ReportEngine_Work(engine, mono += REPORT_STEP_MS);
    Platform_HoldRealtimeMS(b + c.offset);
    ReportEngine_Work(engine, mono += REPORT_STEP_MS);
    EXPECT_TRUE(d->running || d->lastGenerated == b + c.offset);
    EXPECT_GT(d->nextBoundary, b);
  }
  Platform_HoldRealtimeMS(0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportClockStepTest, ::testing::Combine(::testing::ValuesIn(kIntervals), ::testing::ValuesIn(kSteps)),
                         [](const ::testing::TestParamInfo<ReportClockStepTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
