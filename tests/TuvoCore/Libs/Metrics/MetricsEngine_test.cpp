// The metrics engine on the device manager in process: its device and the
// points of each metric, the trigger, the rotation of the shared budget, the
// engine without a device manager, the methods, and the model after a stop.
#include "Metrics/MetricsEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "DateTimeMS/DateTimeMS.h"
#include "Metrics/MetricsService.h"
#include "Platform/Platform.h"
#include "Services/Services.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TimeSeriesRig.h"
#include "TuvoCore.h"
#include "VirtualDeviceRig.h"
#include "VirtualDevice/VirtualManager.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const uint64_t kMin = 60000;
const uint64_t kDay = 86400000;
const uint64_t kD0 = 1709596800000ull;  // 2024-03-05 00:00 UTC
const char* kSource = "00000000-0000-4000-8000-000000000001";
const char* kA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char* kB = "11111111-2222-4333-8444-555555555555";
const char* kDevice = "2ba3b4e2-0900-e33c-222c-78ff50708b33";

// A definition over the meter kSource; start kD0 unless extra names one (or withStart is false).
std::string Def(const char* id, const char* name, const std::string& extra = "", const char* expression = "delta(m)",
                bool withStart = true) {
  std::string s = std::string("{\"id\":\"") + id + "\",\"name\":\"" + name +
                  "\",\"sources\":[{\"id\":\"m\",\"source\":\"" + kSource + "\"}],\"expression\":\"" +
                  expression + "\"";
  if (withStart && extra.find("startTime") == std::string::npos) s += ",\"startTime\":" + std::to_string(kD0);
  return s + (extra.empty() ? "" : ",") + extra + "}";
}

// Clock, zone and storage shared by the engine tests.
class EngineWorld {
 public:
  EngineWorld() {
    oldSet_ = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    oldApplied_ = g_TuvoCore.timeZoneApplied;
    g_TuvoCore.timeZoneApplied = 1;
    Platform_SetRealtimeMS(kD0 + kDay);
  }
  ~EngineWorld() {
    if (source != nullptr) TimeSeriesRegistry_Release(kSource, TIMESERIESREGISTRY_WRITER);
    for (const std::string& id : others_) TimeSeriesRegistry_Release(id.c_str(), TIMESERIESREGISTRY_WRITER);
    TimeSeriesRegistry_Dispose();
    g_SystemTimeMS_IsSet = oldSet_;
    g_TuvoCore.timeZoneApplied = oldApplied_;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    Platform_SetRealtimeMS((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
  }
  void Source(uint64_t start) {
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kSource, TIMESERIESREGISTRY_WRITER, &source));
    ASSERT_EQ(0, TimeSeries_Create(source, start, 15 * kMin, ComValue_Type_FLOAT));
  }
  void Put(uint64_t t, float v) { PutTo(source, t, v); }
  // Another source series id of interval ms from start, with count samples: value(k) at slot k.
  TimeSeries* Series(const std::string& id, uint64_t start, uint64_t interval, int count, float (*value)(int)) {
    TimeSeries* ts = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Acquire(id.c_str(), TIMESERIESREGISTRY_WRITER, &ts));
    others_.push_back(id);
    EXPECT_EQ(0, TimeSeries_Create(ts, start, interval, ComValue_Type_FLOAT));
    for (int k = 0; k < count; k++) PutTo(ts, start + k * interval, value(k));
    return ts;
  }
  static void PutTo(TimeSeries* ts, uint64_t t, float v) {
    ComValue c = FloatValue(v);
    ASSERT_GE(TimeSeries_SetValue(ts, &t, &c, 1), 0);
  }
  TimeSeries* source = nullptr;
  ZoneGuard zone{"UTC"};

 private:
  uint8_t oldSet_ = 0, oldApplied_ = 0;
  std::vector<std::string> others_;
};

class MetricsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    ASSERT_EQ(0, mkdir("metrics", 0755));
  }
  void TearDown() override {
    MetricsEngine_Dispose(engine_);
    json_decref(reply_);
  }
  void Start() { ASSERT_EQ(0, MetricsEngine_Initialize(&engine_)); }
  void File(const char* id, const std::string& json) {
    ASSERT_TRUE(WriteFile(rig_.Path(std::string("metrics/") + id + ".json"), json));
  }
  // Calls a method with the method on the message; the result code.
  int Call(const char* method, const std::string& body) {
    ComMessage m;
    memset(&m, 0, sizeof m);
    if (method != nullptr) ComValue_SetString(&m.method, method, 1);
    json_t* b = body.empty() ? nullptr : json_loads(body.c_str(), 0, nullptr);
    json_decref(reply_);
    reply_ = nullptr;
    int r = MetricsEngine_HandleMessage(engine_, &m, b, &reply_);
    json_decref(b);
    return r;
  }
  std::string Error() const { return json_string_value(json_object_get(reply_, "error")) ?: ""; }
  VirtualPoint* Point(const std::string& name) {
    VirtualDevice* d = nullptr;
    VirtualPoint* p = nullptr;
    if (VirtualManager_GetDeviceByID(kDevice, &d) == 0) VirtualDevice_GetPoint(d, name.c_str(), &p);
    return p;
  }
  void Work(int passes) {
    for (int i = 0; i < passes; i++) MetricsEngine_Work(engine_, mono_ += 1);
  }
  void Restart() {
    MetricsEngine_Dispose(engine_);
    engine_ = nullptr;
    Start();
  }
  // The metric's output sample at t, NAN when absent.
  double Out(const char* id, uint64_t t) {
    MetricsDefinition* d = MetricsEngine_Find(engine_, id);
    ComValue v{};
    if (d == nullptr || d->output == nullptr || TimeSeries_GetValue(d->output, &t, &v, 0) != 0) return NAN;
    return ComValue_ToDouble(&v);
  }
  json_t* Saved(const char* id) {
    json_t* j = rig_.Load(std::string("metrics/") + id + ".json");
    json_t* start = json_incref(json_object_get(j, "startTime"));
    json_decref(j);
    return start;
  }

  VirtualDeviceRig rig_;
  EngineWorld world_;
  MetricsEngine* engine_ = nullptr;
  json_t* reply_ = nullptr;
  uint64_t mono_ = 5000000;
};

TEST_F(MetricsEngineTest, DeviceHoldsTheThreePointsOfEachMetric) {
  File(kA, Def(kA, "energy", "\"output\":{\"unit\":\"kWh\"}"));
  File(kB, Def(kB, "avg", "", "avg(m)"));
  Start();
  ASSERT_NE(nullptr, engine_->device);
  EXPECT_STREQ(kDevice, engine_->device->id.text);
  EXPECT_STREQ("metrics", engine_->device->model->id);
  VirtualPoint* live = Point("metrics/energy/live");
  VirtualPoint* trigger = Point("metrics/energy/trigger");
  ASSERT_NE(nullptr, live);
  ASSERT_NE(nullptr, trigger);
  EXPECT_EQ(1u, live->direction);
  EXPECT_EQ(ComValue_Type_DOUBLE, live->value.type);
  EXPECT_STREQ("kWh", live->unit);
  EXPECT_EQ(0u, trigger->direction);
  EXPECT_EQ(ComValue_Type_BOOL, trigger->pulse.type);
  EXPECT_EQ(0, ComValue_ToBool(&trigger->value));
  EXPECT_NE(nullptr, Point("metrics/energy/deviation"));
  EXPECT_NE(nullptr, Point("metrics/avg/live"));
  EXPECT_EQ(nullptr, Point("metrics/avg/deviation"));  // not a single delta
}

TEST_F(MetricsEngineTest, TriggerRecomputesOnceWithinASecondAndResetsWhenUnconnected) {
  world_.Source(kD0);
  File(kA, Def(kA, "t", "\"pollInterval\":1000"));
  Start();
  Platform_SetRealtimeMS(kD0 + 2 * 60 * kMin);
  Work(20);
  MetricsDefinition* d = MetricsEngine_Find(engine_, kA);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(kD0 + 2 * 60 * kMin, d->slotCursor);
  VirtualPoint* trigger = Point("metrics/t/trigger");
  ASSERT_NE(nullptr, trigger);
  ComValue on{};
  ComValue_SetBool(&on, 1);
  ASSERT_EQ(0, VirtualPoint_WriteValue(trigger, nullptr));  // a client's pulse
  Work(1);
  EXPECT_EQ(kD0 + 15 * kMin, d->slotCursor);  // back to the start, the first slot done at once
  EXPECT_EQ(0, ComValue_ToBool(&trigger->value));
  Work(20);
  ASSERT_EQ(kD0 + 2 * 60 * kMin, d->slotCursor);
  // A second press 500 ms later (a write of true, now an edge again) is one press too many.
  Platform_SetRealtimeMS(kD0 + 2 * 60 * kMin + 500);
  ASSERT_EQ(0, VirtualPoint_WriteValue(trigger, &on));
  Work(1);
  EXPECT_EQ(kD0 + 2 * 60 * kMin, d->slotCursor);
  EXPECT_EQ(0, ComValue_ToBool(&trigger->value));
  // A connected trigger is driven by its connection and left as it is.
  ASSERT_EQ(0, VirtualPoint_Connect(trigger, "00000000-0000-4000-8000-0000000000aa.x"));
  trigger->written = on;
  Work(1);
  EXPECT_EQ(1, ComValue_ToBool(&trigger->value));
}

TEST_F(MetricsEngineTest, RotationKeepsACatchUpFromStallingAnother) {
  world_.Source(kD0 - 365 * kDay);
  File(kA, Def(kA, "year", "\"startTime\":" + std::to_string(kD0 - 365 * kDay)));
  File(kB, Def(kB, "day", "", "sum(m)"));
  Start();
  Platform_SetRealtimeMS(kD0 + 60 * kMin);
  Work(10);
  MetricsDefinition* day = MetricsEngine_Find(engine_, kB);
  MetricsDefinition* year = MetricsEngine_Find(engine_, kA);
  ASSERT_NE(nullptr, day);
  ASSERT_NE(nullptr, year);
  EXPECT_EQ(kD0 + 60 * kMin, day->slotCursor);
  EXPECT_GT(year->slotCursor, kD0 - 365 * kDay + 4 * 15 * kMin);
}

TEST_F(MetricsEngineTest, Methods) {
  world_.Source(kD0);
  for (int i = 0; i <= 16; i++) world_.Put(kD0 + i * 15 * kMin, (float)i);
  Start();
  EXPECT_EQ(-3, Call("LIST", "{}"));
  EXPECT_EQ("Unknown method", Error());
  EXPECT_EQ(-2, Call(nullptr, "{}"));
  EXPECT_EQ("Missing 'method'", Error());
  EXPECT_EQ(0, Call(nullptr, "{\"method\":\"list\"}"));
  EXPECT_TRUE(json_is_array(reply_));

  // create: a non-uuid id gets a random one; no startTime stores the current slot.
  Platform_SetRealtimeMS(kD0 + 37 * kMin);
  std::string body = Def("not-a-uuid", "first", "", "delta(m)", false);
  ASSERT_EQ(0, Call("create", body));
  const char* id = json_string_value(json_object_get(reply_, "id"));
  ASSERT_NE(nullptr, id);
  std::string first = id;
  EXPECT_TRUE(uuid_Validate(first.c_str()));
  json_t* saved = rig_.Load("metrics/" + first + ".json");
  ASSERT_NE(nullptr, saved);
  EXPECT_STREQ("2024-03-05 00:30:00", json_string_value(json_object_get(saved, "startTime")));
  json_decref(saved);
  EXPECT_NE(nullptr, Point("metrics/first/live"));
  ASSERT_EQ(0, Call("create", "{\"definition\":" + Def(first.c_str(), "dup") + "}"));
  EXPECT_EQ("A metric with this id already exists", Error());

  // update: a new name moves the points; a bad expression keeps the old metric.
  ASSERT_EQ(0, Call("update", "{\"id\":\"" + first + "\",\"name\":\"second\"}"));
  EXPECT_EQ("Updated", std::string(json_string_value(json_object_get(reply_, "message"))));
  EXPECT_EQ(nullptr, Point("metrics/first/live"));
  EXPECT_EQ(nullptr, Point("metrics/first/trigger"));
  EXPECT_EQ(nullptr, Point("metrics/first/deviation"));
  EXPECT_NE(nullptr, Point("metrics/second/live"));
  EXPECT_NE(nullptr, Point("metrics/second/deviation"));
  ASSERT_EQ(0, Call("update", "{\"id\":\"" + first + "\",\"expression\":\"delta(\"}"));
  EXPECT_EQ("Failed to initialize updated metric", Error());
  MetricsDefinition* d = MetricsEngine_Find(engine_, first.c_str());
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("delta(m)", d->expressionText);
  EXPECT_STREQ("second", d->name);

  // get: history clamped to 10000; a negative count gives no history.
  Platform_SetRealtimeMS(kD0 + 3 * 60 * kMin);
  Work(30);
  ASSERT_TRUE(d == MetricsEngine_Find(engine_, first.c_str()));
  ASSERT_EQ(0, Call("get", "{\"id\":\"" + first + "\",\"history\":-5}"));
  EXPECT_NE(nullptr, json_object_get(reply_, "definition"));
  EXPECT_EQ(nullptr, json_object_get(reply_, "history"));
  ASSERT_EQ(0, Call("get", "{\"id\":\"" + first + "\"}"));
  EXPECT_EQ(10u, json_array_size(json_object_get(reply_, "history")));  // 00:30 to 02:45 have ended
  ASSERT_EQ(0, Call("get", "{\"id\":\"nope\"}"));
  EXPECT_EQ("Metric not found", Error());

  // delete: a file that cannot be removed is no success, and the metric stays.
  const std::string file = rig_.Path("metrics/" + first + ".json");
  ASSERT_EQ(0, rename(file.c_str(), (file + ".aside").c_str()));
  ASSERT_EQ(0, mkdir(file.c_str(), 0755));
  ASSERT_EQ(0, mkdir((file + "/x").c_str(), 0755));  // a folder that is not empty cannot go
  ASSERT_EQ(0, Call("delete", "{\"id\":\"" + first + "\"}"));
  EXPECT_EQ("Failed to delete metric file", Error());
  EXPECT_TRUE(d == MetricsEngine_Find(engine_, first.c_str()));
  ASSERT_EQ(0, rmdir((file + "/x").c_str()));
  ASSERT_EQ(0, rmdir(file.c_str()));
  ASSERT_EQ(0, rename((file + ".aside").c_str(), file.c_str()));
  // delete: file, points, series and meta go.
  std::string series = d->outputId.text;
  ASSERT_TRUE(rig_.Exists("TS/" + series + ".ts"));
  ASSERT_TRUE(rig_.Exists("TS/" + series + ".json"));
  ASSERT_EQ(0, Call("delete", "{\"id\":\"" + first + "\"}"));
  EXPECT_EQ("Deleted", std::string(json_string_value(json_object_get(reply_, "message"))));
  EXPECT_FALSE(rig_.Exists("metrics/" + first + ".json"));
  EXPECT_FALSE(rig_.Exists("TS/" + series + ".ts"));
  EXPECT_FALSE(rig_.Exists("TS/" + series + ".json"));
  EXPECT_EQ(nullptr, Point("metrics/second/live"));
  EXPECT_EQ(nullptr, MetricsEngine_Find(engine_, first.c_str()));
}

// A start its local text would move (inside the hour the autumn change repeats,
// or with milliseconds) is stored as ms and keeps its instant and its output
// samples through "update" and a restart; a text start that reads back stays text.
TEST_F(MetricsEngineTest, AStartKeepsItsInstantAndItsSamplesThroughUpdateAndRestart) {
  ZoneGuard helsinki("EET-2EEST,M3.5.0/3,M10.5.0/4");
  const uint64_t autumn = 1792887300000ull;  // 2026-10-25 00:15 UTC, 03:15 local, the first time
  const uint64_t now = autumn + 4 * 15 * kMin + 90000;
  struct Row {
    const char* id;
    const char* series;
    std::string start;  // as the definition gives it
    uint64_t interval;
    uint64_t instant;
    const char* savedText;  // NULL: saved as integer ms
  } rows[] = {
      {kA, "00000000-0000-4000-8000-0000000000a1", std::to_string(autumn), 15 * kMin, autumn, nullptr},
      {kB, "00000000-0000-4000-8000-0000000000a2", std::to_string(now - 2500), 500, now - 2500, nullptr},
      {"22222222-3333-4444-8555-666666666666", "00000000-0000-4000-8000-0000000000a3", "\"2026-10-25 02:30:00\"",
       15 * kMin, autumn - 45 * kMin, "2026-10-25 02:30:00"},
  };
  const int slots = 4;
  Platform_SetRealtimeMS(now);
  for (const Row& r : rows)
    world_.Series(r.series, r.instant, r.interval, slots, [](int k) { return (float)(k + 1); });
  Start();
  for (const Row& r : rows) {
    std::string body = std::string("{\"id\":\"") + r.id + "\",\"name\":\"" + r.series + "\",\"interval\":" +
                       std::to_string(r.interval) + ",\"startTime\":" + r.start + ",\"sources\":[{\"id\":\"m\"," +
                       "\"source\":\"" + r.series + "\"}],\"expression\":\"sum(m)\"}";
    ASSERT_EQ(0, Call("create", body)) << Error();
  }
  Work(50);
  // A mark in the first slot: an output series made anew would compute 1 there again.
  for (const Row& r : rows) {
    MetricsDefinition* d = MetricsEngine_Find(engine_, r.id);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(1.0, Out(r.id, r.instant));
    EngineWorld::PutTo(d->output, r.instant, 1234.0f);
  }
  auto check = [&](const char* when) {
    for (const Row& r : rows) {
      MetricsDefinition* d = MetricsEngine_Find(engine_, r.id);
      ASSERT_NE(nullptr, d) << when;
      EXPECT_EQ(r.instant, d->startTime) << when << " " << r.id;
      json_t* saved = Saved(r.id);
      if (r.savedText != nullptr)
        EXPECT_STREQ(r.savedText, json_string_value(saved)) << when;
      else
        EXPECT_EQ((json_int_t)r.instant, json_integer_value(saved)) << when << " " << r.id;
      json_decref(saved);
      EXPECT_EQ(1234.0, Out(r.id, r.instant)) << when << " " << r.id;
      for (int k = 1; k < slots; k++) EXPECT_EQ(k + 1.0, Out(r.id, r.instant + k * r.interval)) << when << " " << k;
    }
  };
  check("created");
  for (const Row& r : rows)
    ASSERT_EQ(0, Call("update", std::string("{\"id\":\"") + r.id + "\",\"pollInterval\":30000}"));
  Work(50);
  check("updated");
  Restart();
  Work(50);
  check("restarted");
}

// A stored text start, also one in the repeated hour, loads as the text reads;
// the instant it read as is then kept.
TEST_F(MetricsEngineTest, AStoredTextStartLoadsAsItReads) {
  ZoneGuard helsinki("EET-2EEST,M3.5.0/3,M10.5.0/4");
  const uint64_t autumn = 1792887300000ull;  // 03:15 local, the first time
  struct {
    const char* id;
    const char* text;
    const char* interval;
    const char* kept;  // the text after "update", NULL: integer ms
  } rows[] = {
      {kA, "2026-10-24 12:17", "900000", "2026-10-24 12:15:00"},
      {kB, "2026-10-24 12:17:00", "\"daily\"", "2026-10-24"},
      {"22222222-3333-4444-8555-666666666666", "2026-10-25 03:15:00", "900000", nullptr},
  };
  for (const auto& r : rows)
    File(r.id, std::string("{\"id\":\"") + r.id + "\",\"interval\":" + r.interval + ",\"startTime\":\"" + r.text +
                   "\",\"sources\":[{\"id\":\"m\",\"source\":\"" + kSource + "\"}],\"expression\":\"sum(m)\"}");
  Platform_SetRealtimeMS(1792900000000ull);
  Start();
  std::vector<uint64_t> starts;
  for (const auto& r : rows) {
    MetricsDefinition* d = MetricsEngine_Find(engine_, r.id);
    ASSERT_NE(nullptr, d) << r.text;
    // A text the zone shows twice reads as either instant (the platform's guess).
    uint64_t read = 0, other = 0;
    ASSERT_EQ(0, DateTimeMS_ParseLocalToEpoch(r.text, &read));
    if (r.kept == nullptr) other = read == autumn ? autumn + 60 * kMin : autumn;
    uint64_t start = d->startTime;
    EXPECT_TRUE(start == MetricsDefinition_AlignSlotStart(d, read) || (other != 0 && start == other)) << r.text;
    starts.push_back(start);
    ASSERT_EQ(0, Call("update", std::string("{\"id\":\"") + r.id + "\",\"pollInterval\":30000}"));
    json_t* saved = Saved(r.id);
    if (r.kept != nullptr)
      EXPECT_STREQ(r.kept, json_string_value(saved));
    else
      EXPECT_EQ((json_int_t)start, json_integer_value(saved));
    json_decref(saved);
  }
  Restart();
  for (size_t i = 0; i < starts.size(); i++) {
    MetricsDefinition* d = MetricsEngine_Find(engine_, rows[i].id);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(starts[i], d->startTime) << rows[i].text;
  }
}

// Definitions of more sources than 64, whose expression names the last one
// (on a series of its own), load from a file and from "create", evaluate and
// survive a restart; sources on one series take one watcher of it.
TEST_F(MetricsEngineTest, EverySourceOfALongListCounts) {
  const char* last = "00000000-0000-4000-8000-0000000000c1";
  world_.Source(kD0);
  for (int i = 0; i < 8; i++) world_.Put(kD0 + i * 15 * kMin, 1.0f);
  world_.Series(last, kD0, 15 * kMin, 8, [](int k) { return 100.0f + (float)k; });
  auto def = [&](const char* id, int n) {
    std::string s = std::string("{\"id\":\"") + id + "\",\"startTime\":" + std::to_string(kD0) + ",\"sources\":[";
    for (int i = 0; i < n; i++)
      s += std::string(i ? "," : "") + "{\"id\":\"s" + std::to_string(i) + "\",\"source\":\"" +
           (i == n - 1 ? last : kSource) + "\"}";
    return s + "],\"expression\":\"sum(s" + std::to_string(n - 1) + ")\"}";
  };
  File(kA, def(kA, 200));
  Platform_SetRealtimeMS(kD0 + 4 * 15 * kMin);
  Start();
  ASSERT_EQ(0, Call("create", def(kB, 65))) << Error();
  Work(40);  // a slot of 200 sources takes more than one pass's budget, shared by both
  for (const char* id : {kA, kB}) {
    for (int k = 0; k < 4; k++) EXPECT_EQ(100.0 + k, Out(id, kD0 + k * 15 * kMin)) << id << " " << k;
  }
  // Two metrics, each one watcher on each of its two series: the rest stay free.
  int watch = TimeSeries_Watch(world_.source);
  EXPECT_GE(watch, 0);
  TimeSeries_Unwatch(world_.source, watch);
  Platform_SetRealtimeMS(kD0 + 8 * 15 * kMin);
  Restart();
  Work(40);  // a slot of 200 sources takes more than one pass's budget, shared by both
  EXPECT_EQ(200, MetricsEngine_Find(engine_, kA)->sourceCount);
  EXPECT_EQ(65, MetricsEngine_Find(engine_, kB)->sourceCount);
  for (const char* id : {kA, kB}) {
    for (int k = 0; k < 8; k++) EXPECT_EQ(100.0 + k, Out(id, kD0 + k * 15 * kMin)) << id << " " << k;
  }
}

TEST_F(MetricsEngineTest, HistoryIsAtMostTenThousandEntries) {
  world_.Source(kD0);
  // An output series of 10400 one-second samples, written as raw blocks.
  const uint64_t start = kD0;
  uuid out;
  uuid_GenerateHash(&out, (std::string("metric:") + kA).c_str());
  TimeSeries* ts = nullptr;
  ASSERT_EQ(1, TimeSeriesRegistry_Acquire(out.text, TIMESERIESREGISTRY_WRITER, &ts));
  ASSERT_EQ(0, TimeSeries_Create(ts, start, 1000, ComValue_Type_FLOAT));
  TimeSeriesRegistry_Release(out.text, TIMESERIESREGISTRY_WRITER);
  std::string block(8 * 4, '\0');
  block += std::string("\xff\x00", 2);
  std::string bytes;
  for (int i = 0; i < 1300; i++) bytes += block;
  std::string path = rig_.Path("TS/" + std::string(out.text) + ".ts");
  std::string file;
  ASSERT_TRUE(ReadFile(path, &file));
  ASSERT_TRUE(WriteFile(path, file + bytes));
  File(kA, Def(kA, "sec", "\"interval\":1000"));
  Platform_SetRealtimeMS(start + 10400 * 1000 + 500);
  Start();
  Work(1);
  ASSERT_EQ(0, Call("get", std::string("{\"id\":\"") + kA + "\",\"history\":50000}"));
  EXPECT_EQ(10000u, json_array_size(json_object_get(reply_, "history")));
}

TEST_F(MetricsEngineTest, AfterStopADeviceCreateReachesNoFreedEngine) {
  ASSERT_EQ(0, Services_InitializeGlobal());
  ASSERT_EQ(0, MetricsService_Initialize());
  ASSERT_EQ(0, MetricsService_Start(g_MetricsService));
  VirtualDeviceModel* model = VirtualManager_GetModel("metrics");
  ASSERT_NE(nullptr, model);
  EXPECT_EQ(g_MetricsService->engine, model->context);
  ASSERT_EQ(0, MetricsService_Stop(g_MetricsService));
  EXPECT_EQ(nullptr, model->context);
  // A device of the model made now must not touch the engine that is gone (ASan would tell).
  VirtualDevice* device = nullptr;
  EXPECT_NE(0, rig_.Create("metrics", "{\"id\":\"00000000-0000-4000-8000-0000000000bb\",\"name\":\"X\","
                                      "\"model\":\"metrics\",\"data\":{},\"values\":{}}",
                           &device));
  MetricsService_Dispose();
  Services_DisposeGlobal();
}

// A method named only in the body is gated at its own level, not at the
// configure level of a message without a method.
TEST_F(MetricsEngineTest, ABodyMethodIsGatedAtItsOwnLevel) {
  ASSERT_EQ(0, Services_InitializeGlobal());
  ASSERT_EQ(0, MetricsService_Initialize());
  ASSERT_EQ(0, MetricsService_Start(g_MetricsService));
  ComMessage m;
  memset(&m, 0, sizeof m);
  m.cryptography.AES_Decrypted = 1;
  json_t* del = json_pack("{s:s,s:s}", "method", "delete", "id", kA);
  json_t* list = json_pack("{s:s}", "method", "list");
  json_t* out = nullptr;
  EXPECT_EQ(-403, Service_MessageReceived(g_MetricsService->service, &m, del, &out, 0));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, Service_MessageReceived(g_MetricsService->service, &m, list, &out, 0));
  EXPECT_TRUE(json_is_array(out));
  json_decref(out);
  json_decref(del);
  json_decref(list);
  MetricsService_Dispose();
  Services_DisposeGlobal();
}

// Without the device manager the engine warns and still computes.
TEST(MetricsEngineAlone, ComputesWithoutTheDeviceManager) {
  TimeSeriesRig rig;
  EngineWorld world;
  world.Source(kD0);
  ASSERT_EQ(0, mkdir("metrics", 0755));
  ASSERT_TRUE(WriteFile(rig.Full(std::string("metrics/") + kA + ".json"), Def(kA, "alone")));
  VoviLogCapture log;
  MetricsEngine* engine = nullptr;
  ASSERT_EQ(0, MetricsEngine_Initialize(&engine));
  EXPECT_EQ(1, log.Count("MetricsEngine: Warning — failed to set up VirtualDevice"));
  Platform_SetRealtimeMS(kD0 + 60 * kMin);
  for (uint64_t m = 1; m < 20; m++) MetricsEngine_Work(engine, m);
  MetricsDefinition* d = MetricsEngine_Find(engine, kA);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(kD0 + 60 * kMin, d->slotCursor);
  MetricsEngine_Dispose(engine);
}

}  // namespace
