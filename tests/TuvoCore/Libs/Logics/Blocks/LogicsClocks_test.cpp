// SystemTime, SystemMonotonic, TimeSinceBoot, TimeSinceStart, TimeCounter and
// Solar. The wall clock moves only through the host build's in-process offset.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Platform/Platform.h"

using namespace tuvotest;

namespace {

// Steps the controller's wall clock (the in-process offset) and puts it back.
class WallClock {
 public:
  WallClock() : offset_(Platform_ClockOffsetMS()) {}
  ~WallClock() { Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offset_)); }
  static void Set(uint64_t ms) { ASSERT_EQ(0, Platform_SetRealtimeMS(ms)); }

 private:
  int64_t offset_;
};

// 1 and 2 BooleanInput, 5 and 6 DecimalInput.
std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2), LogicBlockJson(5, 4), LogicBlockJson(6, 4)});
}

const double kMidsummerNoon = 1718971200;  // 2024-06-21 12:00:00 UTC

}  // namespace

TEST(LogicsClocks, ClockBlocks) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  WallClock clock;
  const std::string app = LogicApp(LogicJoin({Sources(), LogicBlockJson(10, 603), LogicBlockJson(11, 604),
                                              LogicBlockJson(12, 612), LogicBlockJson(13, 613)}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(nullptr, rig.Slot(logic, 10, "DEC", "Time"));  // no inputs
  WallClock::Set(1800000000123ull);
  rig.Pass(logic, 100.25);
  // The wall clock runs on between setting and reading.
  double wall = rig.Dec(logic, 10, "Time");
  EXPECT_GE(wall, 1800000000.123);
  EXPECT_LT(wall, 1800000005.0);
  EXPECT_NE(std::floor(wall), wall);  // milliseconds as the fraction
  EXPECT_EQ(100.25, rig.Dec(logic, 11, "Monotonic"));
  EXPECT_EQ(100.25, rig.Dec(logic, 12, "Time"));
  EXPECT_EQ(0, rig.Dec(logic, 13, "Time"));
  rig.Pass(logic, 105.5);
  EXPECT_EQ(5.25, rig.Dec(logic, 13, "Time"));
  rig.Unload(logic);
  // A load starts TimeSinceStart from 0 again.
  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 300);
  EXPECT_EQ(0, rig.Dec(logic, 13, "Time"));
  rig.Pass(logic, 301);
  EXPECT_EQ(1, rig.Dec(logic, 13, "Time"));
}

TEST(LogicsClocks, TimeCounter) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  auto counter = [](int id, const char* constants) {
    return LogicBlockJson(id, 611, constants, LogicJoin({LogicWire("BOOL", "Active", 1), LogicWire("BOOL", "Reset", 2)}));
  };
  const std::string app = LogicApp(LogicJoin({Sources(), counter(10, ""), counter(11, "{\"Persistent\":false}"),
                                              LogicBlockJson(12, 611)}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  LogicRun(rig, logic,
           LogicGrid(1, 20, 1,
                     {{1, {{1, "1"}}, {{10, "Time", "0"}}},
                      {11, {}, {{10, "Time", "10"}, {11, "Time", "10"}, {12, "Time", "0"}}},
                      {12, {{1, "0"}}, {{10, "Time", "10"}}},
                      {15, {{1, "1"}}, {{10, "Time", "10"}}},
                      {17, {}, {{10, "Time", "12"}}},
                      {18, {{1, "0"}}, {{10, "Time", "12"}}}}),
           "counting");
  rig.Unload(logic);
  // "time" was stored on ticks; the counter goes on from it, the other starts at 0.
  json_error_t e;
  json_t* state = json_loads(rig.State(BlockUuid(10)).c_str(), 0, &e);
  ASSERT_NE(nullptr, state) << rig.State(BlockUuid(10));
  EXPECT_EQ(12, json_number_value(json_object_get(state, "time")));
  json_decref(state);
  EXPECT_EQ("", rig.State(BlockUuid(11)));
  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(12, rig.Dec(logic, 10, "Time"));
  EXPECT_EQ(0, rig.Dec(logic, 11, "Time"));
  LogicRun(rig, logic,
           {{1, {{1, "1"}}, {}}, {2, {}, {{10, "Time", "13"}}}, {3, {{2, "1"}}, {{10, "Time", "0"}, {11, "Time", "0"}}},
            {4, {}, {{10, "Time", "0"}}}, {5, {{2, "0"}}, {{10, "Time", "0"}}}, {6, {}, {{10, "Time", "1"}}}},
           "reset");
}

TEST(LogicsClocks, Solar) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  WallClock clock;
  auto solar = [](int id, const char* constants, const std::string& inputs = "") {
    return LogicBlockJson(id, 609, constants, inputs);
  };
  const std::string app = LogicApp(LogicJoin(
      {Sources(), solar(10, "{\"Latitude\":59.3293,\"Longitude\":18.0686}"),
       solar(11, "{\"Latitude\":78,\"Longitude\":15}"),
       solar(12, "{\"Latitude\":59.3293,\"Longitude\":18.0686,\"IsNightOffset\":1800}"),
       solar(13, "{\"Latitude\":59.3293,\"Longitude\":18.0686}", LogicWire("DEC", "Time", 5)),
       solar(14, "{\"Latitude\":0,\"Longitude\":0}", LogicWire("DEC", "Latitude", 6))}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  WallClock::Set((uint64_t)kMidsummerNoon * 1000);
  rig.SetDec(logic, 5, kMidsummerNoon - 366 * 86400.0);  // 2023-06-21 12:00 UTC
  double at = 1;
  ASSERT_GE(rig.Pass(logic, at++), 0);  // Solar runs on ticks only
  double w = rig.Dec(logic, 10, "SystemTime");
  EXPECT_NEAR(kMidsummerNoon, w, 2);
  // Stockholm: the NOAA calculator's times for the day, within 120 s.
  EXPECT_NEAR(1718933457, rig.Dec(logic, 10, "TodaysSunrise"), 120);
  EXPECT_NEAR(1719000496, rig.Dec(logic, 10, "TodaysSunset"), 120);
  EXPECT_EQ(rig.Dec(logic, 10, "TodaysSunset"), rig.Dec(logic, 10, "NextSunset"));
  EXPECT_NEAR(29296, rig.Dec(logic, 10, "TimeToNextSunset"), 120);
  EXPECT_EQ(rig.Dec(logic, 10, "NextSunset") - w, rig.Dec(logic, 10, "TimeToNextSunset"));
  EXPECT_NEAR(1719019874, rig.Dec(logic, 10, "NextSunrise"), 120);
  EXPECT_FALSE(rig.Bool(logic, 10, "IsNight"));
  EXPECT_TRUE(rig.Bool(logic, 10, "IsDay"));
  // 78° N in midsummer: no sunset, and no night.
  EXPECT_EQ(-1, rig.Dec(logic, 11, "TodaysSunset"));
  EXPECT_EQ(-1, rig.Dec(logic, 11, "NextSunset"));
  EXPECT_EQ(-1, rig.Dec(logic, 11, "TimeToNextSunset"));
  EXPECT_FALSE(rig.Bool(logic, 11, "IsNight"));
  EXPECT_TRUE(rig.Bool(logic, 11, "IsDay"));
  // A Time input a year back: that day's sun times, the next ones from now.
  double sunrise2023 = rig.Dec(logic, 13, "TodaysSunrise");
  EXPECT_NEAR(1718933457 - 366 * 86400.0, sunrise2023, 300);
  EXPECT_LT(rig.Dec(logic, 13, "NextSunset"), w);
  EXPECT_EQ(rig.Dec(logic, 13, "NextSunset") - w, rig.Dec(logic, 13, "TimeToNextSunset"));
  // Latitude 0 by its pin: sunrise and sunset about twelve hours apart.
  rig.SetDec(logic, 6, 0);
  EXPECT_NEAR(12 * 3600, rig.Dec(logic, 14, "TodaysSunset") - rig.Dec(logic, 14, "TodaysSunrise"), 600);

  // 20:00 UTC, eight minutes before sunset: night already with the 1800 s offset.
  WallClock::Set((uint64_t)(kMidsummerNoon + 8 * 3600) * 1000);
  ASSERT_GE(rig.Pass(logic, at++), 0);
  EXPECT_FALSE(rig.Bool(logic, 10, "IsNight"));
  EXPECT_TRUE(rig.Bool(logic, 12, "IsNight"));
  EXPECT_TRUE(rig.Bool(logic, 12, "IsDay"));
  // After sunset: today's sunset lies behind, the next is tomorrow's.
  WallClock::Set((uint64_t)(kMidsummerNoon + 9 * 3600) * 1000);
  ASSERT_GE(rig.Pass(logic, at++), 0);
  EXPECT_TRUE(rig.Bool(logic, 10, "IsNight"));
  EXPECT_NEAR(1719000496 + 86400, rig.Dec(logic, 10, "NextSunset"), 240);
  EXPECT_LT(rig.Dec(logic, 10, "TodaysSunset"), rig.Dec(logic, 10, "NextSunset"));

  // A Time input that is no time leaves the sun values as they were (and
  // makes no undefined conversion under the sanitizer).
  double before = rig.Dec(logic, 13, "TodaysSunrise");
  for (double bad : std::vector<double>{NAN, INFINITY, -1e300, 1e300}) {
    rig.SetDec(logic, 5, bad);
    ASSERT_GE(rig.Pass(logic, at++), 0);
    EXPECT_EQ(before, rig.Dec(logic, 13, "TodaysSunrise")) << bad;
  }
  rig.SetDec(logic, 6, NAN);
  ASSERT_GE(rig.Pass(logic, at++), 0);
  rig.SetDec(logic, 6, 1e9);
  ASSERT_GE(rig.Pass(logic, at++), 0);
}
