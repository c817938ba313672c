// SecondsToString, Converter, TimeToString, Memory and StringConcat at chosen
// times; the wall clock moves only through the host build's in-process offset.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"

using namespace tuvotest;

namespace {

struct Scenario {
  const char* what;
  std::string blocks;
  std::vector<LogicStep> steps;
};

// 1 BooleanInput, 4 and 5 DecimalInput, 6 and 7 StringInput.
std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(4, 4), LogicBlockJson(5, 4), LogicBlockJson(6, 6),
                    LogicBlockJson(7, 6)});
}

// The process time zone for one test, put back afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Steps the controller's wall clock (the in-process offset) and puts it back.
class WallClock {
 public:
  WallClock() : offset_(Platform_ClockOffsetMS()) {}
  ~WallClock() { Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offset_)); }
  static void Set(uint64_t ms) { ASSERT_EQ(0, Platform_SetRealtimeMS(ms)); }

 private:
  int64_t offset_;
};

bool ValidUtf8Pairs(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    if ((unsigned char)s[i] != 0xC3 || (unsigned char)s[i + 1] != 0xA9) return false;
  return s.size() % 2 == 0;
}

}  // namespace

TEST(LogicsConversion, ScenariosAtChosenTimes) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  TimeZone tz(TUVOCORE_DEFAULT_TZ);
  const Scenario scenarios[] = {
      {"SecondsToString, on tick passes only",
       LogicJoin({LogicBlockJson(10, 501, "", LogicWire("DEC", "Input", 4)), LogicBlockJson(11, 501)}),
       {{1, {{4, "0"}}, {{10, "Output", "0s"}, {11, "Output", ""}}},
        {2, {{4, "59.9"}}, {{10, "Output", "59s"}}},
        {2.5, {{4, "3600"}}, {{10, "Output", "59s"}}},
        {3, {}, {{10, "Output", "1h 0m 0s"}}},
        {4, {{4, "3661"}}, {{10, "Output", "1h 1m 1s"}}},
        {5, {{4, "86400"}}, {{10, "Output", "1d 0h 0m 0s"}}},
        {6, {{4, "90061"}}, {{10, "Output", "1d 1h 1m 1s"}}},
        {7, {{4, "61"}}, {{10, "Output", "1m 1s"}}},
        {8, {{4, "-5"}}, {{10, "Output", "0s"}}},
        {9, {{4, "nan"}}, {{10, "Output", "0s"}}},
        {10, {{4, "inf"}}, {{10, "Output", "0s"}}},
        {11, {{4, "1e12"}}, {{10, "Output", "49710d 6h 28m 15s"}}},
        {12, {{4, "-inf"}}, {{10, "Output", "0s"}, {11, "Output", ""}}}}},
      {"Converter from Decimal, String and Boolean",
       LogicJoin({LogicBlockJson(10, 503, "", LogicWire("DEC", "Decimal", 4)),
                  LogicBlockJson(11, 503, "", LogicWire("STRING", "String", 6)),
                  LogicBlockJson(12, 503, "", LogicJoin({LogicWire("BOOL", "Boolean", 1), LogicWire("DEC", "Decimal", 4)})),
                  LogicBlockJson(13, 503)}),
       {{1, {{4, "0.5"}, {6, "12.5 kW"}},
         {{10, "Boolean", "0"}, {10, "String", "0.5000"}, {10, "Decimal", "0.5"},
          {11, "Decimal", "12.5"}, {11, "Boolean", "0"}, {11, "String", "12.5 kW"},
          {12, "String", "false"}, {12, "Decimal", "0"}, {13, "String", ""}}},
        {1.5, {{4, "3.14159"}, {6, "TRUE"}, {1, "1"}},
         {{10, "String", "3.1416"}, {10, "Boolean", "1"}, {11, "Boolean", "1"}, {11, "Decimal", "1"},
          {12, "Decimal", "1"}, {12, "String", "true"}, {12, "Boolean", "1"}}},
        {2, {{4, "1"}, {6, "yes"}}, {{10, "String", "1.0000"}, {11, "Boolean", "0"}, {11, "Decimal", "0"}}},
        {3, {{6, "2"}, {1, "2"}},
         {{11, "Decimal", "2"}, {11, "Boolean", "0"}, {12, "Decimal", "0"}, {12, "String", "false"}}},
        {4, {{6, ""}}, {{11, "Decimal", "0"}, {11, "String", ""}}}}},
      {"TimeToString with a Time input",
       LogicJoin({LogicBlockJson(10, 504, "{\"Format\":\"%H:%M\",\"UTC\":true}", LogicWire("DEC", "Time", 4)),
                  LogicBlockJson(11, 504, "{\"Format\":\"%Y-%m-%d %H:%M:%S\"}", LogicWire("DEC", "Time", 5)),
                  LogicBlockJson(12, 504, "", LogicWire("DEC", "Time", 5)),
                  LogicBlockJson(13, 504, "{\"Format\":\"%H\"}",
                                 LogicJoin({LogicWire("DEC", "Time", 4), LogicWire("STRING", "Format", 6),
                                            LogicWire("BOOL", "UTC", 1)}))}),
       {{1, {{4, "3600"}, {5, "1700000000"}, {6, "%M:%S"}, {1, "1"}},
         {{10, "String", "01:00"}, {11, "String", "2023-11-14 23:13:20"}, {12, "String", ""},
          {13, "String", "00:00"}}},
        {1.5, {{4, "7265"}}, {{10, "String", "01:00"}}},
        {2, {{1, "0"}}, {{10, "String", "02:01"}, {13, "String", "01:05"}}},
        {3, {{5, "nan"}, {4, "1e300"}}, {{11, "String", "1970-01-01 01:00:00"}, {10, "String", "03:14"}}}}},
      {"Memory holds while Store is false and takes the input when it turns true",
       LogicJoin({LogicBlockJson(10, 505, "", LogicJoin({LogicWire("DEC", "Value", 4), LogicWire("BOOL", "Store", 1)})),
                  LogicBlockJson(11, 505, "", LogicWire("DEC", "Value", 4)),
                  LogicBlockJson(12, 505, "", LogicWire("BOOL", "Store", 1))}),
       {{1, {{4, "5"}, {1, "1"}}, {{10, "Value", "5"}, {11, "Value", "5"}, {12, "Value", "0"}}},
        {1.5, {{4, "7"}, {1, "0"}}, {{10, "Value", "5"}, {11, "Value", "7"}}},
        {2, {{4, "8"}}, {{10, "Value", "5"}, {11, "Value", "8"}}},
        {2.5, {{1, "1"}}, {{10, "Value", "8"}}},
        {3, {{4, "9"}, {1, "2"}}, {{10, "Value", "9"}}}}},
      {"StringConcat: a constant and a connected text, on ticks",
       LogicJoin({LogicBlockJson(10, 506, "{\"Input1\":\"T=\",\"Input2\":\"unused\"}", LogicWire("STRING", "Input2", 6)),
                  LogicBlockJson(11, 506, "{\"Input1\":7}", LogicWire("STRING", "Input2", 6)),
                  LogicBlockJson(12, 506, "", LogicJoin({LogicWire("STRING", "Input1", 6), LogicWire("STRING", "Input2", 7)}))}),
       {{1, {{6, "21.5"}, {7, " kW"}}, {{10, "Output", "T=21.5"}, {11, "Output", "21.5"}, {12, "Output", "21.5 kW"}}},
        {1.5, {{6, "22"}}, {{10, "Output", "T=21.5"}}},
        {2, {}, {{10, "Output", "T=22"}}}}},
  };
  for (const Scenario& s : scenarios) {
    Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), s.blocks})));
    ASSERT_NE(nullptr, logic) << s.what;
    LogicRun(rig, logic, s.steps, s.what);
    rig.Unload(logic);
  }
}

// Without a Time input TimeToString shows the controller's wall clock.
TEST(LogicsConversion, TimeToStringFollowsTheWallClock) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  WallClock clock;
  Logic* logic = rig.Load(LogicApp(LogicBlockJson(10, 504, "{\"Format\":\"%Y-%m-%d %H:%M\",\"UTC\":1}")));
  ASSERT_NE(nullptr, logic);
  WallClock::Set(1700000000000ull);
  rig.Pass(logic, 1);
  EXPECT_EQ("2023-11-14 22:13", rig.String(logic, 10, "String"));
  WallClock::Set(1700000000000ull + 3600 * 1000ull);
  rig.Pass(logic, 1.5);  // between ticks
  EXPECT_EQ("2023-11-14 22:13", rig.String(logic, 10, "String"));
  rig.Pass(logic, 2);
  EXPECT_EQ("2023-11-14 23:13", rig.String(logic, 10, "String"));
}

// A text longer than the buffer keeps the previous output.
TEST(LogicsConversion, TimeToStringTooLongKeepsTheOutput) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  std::string wide(600, 'x');
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 504, "{\"Format\":\"%Y\",\"UTC\":true}",
                                 LogicJoin({LogicWire("DEC", "Time", 4), LogicWire("STRING", "Format", 6)}))})));
  ASSERT_NE(nullptr, logic);
  LogicRun(rig, logic,
           {{1, {{4, "0"}, {6, "%Y"}}, {{10, "String", "1970"}}},
            {2, {{6, wide + "%Y" + wide}}, {{10, "String", "1970"}}},
            {3, {{6, "x%Y"}}, {{10, "String", "x1970"}}}},
           "too long");
}

// Memory keeps "value" in its state file; a reload shows it and holds it.
TEST(LogicsConversion, MemorySurvivesAReload) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string app = LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 505, "", LogicJoin({LogicWire("DEC", "Value", 4), LogicWire("BOOL", "Store", 1)}))}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  LogicRun(rig, logic, {{1, {{4, "21.25"}, {1, "1"}}, {{10, "Value", "21.25"}}}, {2, {}, {}}}, "first load");
  json_error_t e;
  json_t* state = json_loads(rig.State(BlockUuid(10)).c_str(), 0, &e);
  ASSERT_NE(nullptr, state);
  EXPECT_TRUE(json_is_real(json_object_get(state, "value")));
  EXPECT_EQ(21.25, json_number_value(json_object_get(state, "value")));
  json_decref(state);
  rig.Unload(logic);
  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(21.25, rig.Dec(logic, 10, "Value"));
  LogicRun(rig, logic,
           {{1, {{4, "3"}, {1, "0"}}, {{10, "Value", "21.25"}}}, {2, {{1, "1"}}, {{10, "Value", "3"}}}},
           "after the reload");
}

// A concatenation fed back into itself stops at 1023 bytes, on a character
// boundary, instead of doubling its text on every tick.
TEST(LogicsConversion, StringConcatFeedbackIsCapped) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  // 10 joins its own output twice; 11 = 10 + "é" (two bytes); 12 = itself + "é".
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {LogicBlockJson(10, 506, "", LogicJoin({LogicWire("STRING", "Input1", 11), LogicWire("STRING", "Input2", 11)})),
       LogicBlockJson(11, 506, "{\"Input2\":\"\u00e9\"}", LogicWire("STRING", "Input1", 10)),
       LogicBlockJson(12, 506, "{\"Input2\":\"\u00e9\"}", LogicWire("STRING", "Input1", 12))})));
  ASSERT_NE(nullptr, logic);
  for (int tick = 1; tick <= 600; tick++) rig.Pass(logic, tick);
  for (int id : {10, 11, 12}) {
    std::string text = rig.String(logic, id, "Output");
    EXPECT_EQ(1022u, text.size()) << "block #" << id;
    EXPECT_TRUE(ValidUtf8Pairs(text)) << "block #" << id;
  }
}
