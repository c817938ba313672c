// PulseCounter, InstantaneousCounter, Damper, AnalogFilter and SineWave at
// chosen times; the counters and the filter go on from their stored "output"
// after a reload.
#include <gtest/gtest.h>
#include <jansson.h>

#include "LogicJson.h"
#include "LogicRig.h"

using namespace tuvotest;

namespace {

struct Scenario {
  const char* what;
  std::string blocks;
  std::vector<LogicStep> steps;
};

// 1 to 3 BooleanInput, 4 to 6 DecimalInput.
std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2), LogicBlockJson(3, 2), LogicBlockJson(4, 4),
                    LogicBlockJson(5, 4), LogicBlockJson(6, 4)});
}

// A rig of its own per scenario: the blocks share uuids, and the counters
// would go on from the state the scenario before left.
void RunScenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    LogicRig rig;
    ASSERT_TRUE(rig.ok());
    Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), s.blocks})));
    ASSERT_NE(nullptr, logic) << s.what;
    LogicRun(rig, logic, s.steps, s.what);
    rig.Unload(logic);
  }
}

}  // namespace

TEST(LogicsAnalog, Counters) {
  auto pulse = LogicBlockJson(10, 706, "{\"Factor\":0.5,\"AutoResetAt\":2}",
                              LogicJoin({LogicWire("BOOL", "Input", 1), LogicWire("BOOL", "Reset", 2)}));
  auto instant = [](const char* constants) {
    return LogicBlockJson(10, 712, constants,
                          LogicJoin({LogicWire("BOOL", "Enable", 1), LogicWire("DEC", "Value", 4), LogicWire("BOOL", "Reset", 2)}));
  };
  RunScenarios({
      {"PulseCounter: an input true at the first pass counts, AutoResetAt 2 gives 0", pulse,
       {{1, {{1, "1"}}, {{10, "Output", "0.5"}}},
        {2, {}, {{10, "Output", "0.5"}}},
        {3, {{1, "0"}}, {{10, "Output", "0.5"}}},
        {4, {{1, "1"}}, {{10, "Output", "1"}}},
        {5, {{1, "0"}}, {}},
        {6, {{1, "1"}}, {{10, "Output", "1.5"}}},
        {7, {{1, "0"}}, {}},
        {8, {{1, "1"}}, {{10, "Output", "0"}}},
        {9, {{1, "0"}}, {}},
        {10, {{1, "1"}}, {{10, "Output", "0.5"}}},
        {11, {{1, "0"}}, {}},
        // Reset freezes the last input byte (0): the edge during it counts after it.
        {12, {{2, "1"}}, {{10, "Output", "0"}}},
        {13, {{1, "1"}}, {{10, "Output", "0"}}},
        {14, {{2, "0"}}, {{10, "Output", "0.5"}}}}},
      {"InstantaneousCounter: 2 for 1800 s of 3600 adds 1; Enable false lets time pass",
       instant("{}"),
       {{1, {{1, "1"}, {4, "2"}}, {{10, "Output", "0"}}},
        {1801, {}, {{10, "Output", "1"}}},
        {3601, {{1, "0"}}, {{10, "Output", "1"}}},
        {3602, {{1, "1"}}, {{10, "Output", "1.0005555555555556"}}},
        {3700, {{2, "1"}}, {{10, "Output", "0"}}},
        {5000, {}, {{10, "Output", "0"}}}}},
      {"InstantaneousCounter: a Timeframe of 0 counts as 3600", instant("{\"Timeframe\":0,\"Factor\":2}"),
       {{1, {{1, "1"}, {4, "1"}}, {}}, {1801, {}, {{10, "Output", "1"}}}}},
      {"InstantaneousCounter: a negative Timeframe too", instant("{\"Timeframe\":-60}"),
       {{1, {{1, "1"}, {4, "1"}}, {}}, {3601, {}, {{10, "Output", "1"}}}}},
  });
}

TEST(LogicsAnalog, DamperFilterSine) {
  auto damper = LogicBlockJson(10, 709, "{\"Span\":1,\"Time\":1}",
                               LogicJoin({LogicWire("DEC", "Input", 4), LogicWire("BOOL", "Pause", 1),
                                          LogicWire("BOOL", "Set", 2), LogicWire("DEC", "Span", 5)}));
  auto filter = LogicBlockJson(10, 714, "", LogicJoin({LogicWire("DEC", "Input", 4), LogicWire("BOOL", "Bypass", 1)}));
  auto sine = LogicBlockJson(10, 713, "{\"Frequency\":0.25,\"Amplitude\":1,\"Offset\":1}", LogicWire("BOOL", "Enable", 1));
  std::vector<LogicStep> ramp = {{1, {{4, "10"}, {5, "1"}}, {{10, "Output", "0"}}}};
  for (int i = 1; i <= 22; i++) {
    double t = 1 + i * 0.5;
    ramp.push_back({t, {}, {{10, "Output", std::to_string(std::min(10.0, i * 0.5))}}});
  }
  std::vector<LogicStep> sineSteps = {{3.4, {{1, "1"}}, {{10, "Output", "0"}}}};
  for (double t = 3.5; t < 3.95; t += 0.1) sineSteps.push_back({t, {}, {}});
  sineSteps.push_back({4.0, {}, {{10, "Phase", "90"}, {10, "Output", "2"}}});
  sineSteps.push_back({5.0, {}, {{10, "Phase", "180"}, {10, "Output", "1"}}});
  sineSteps.push_back({6.0, {{1, "0"}}, {{10, "Phase", "0"}, {10, "Output", "0"}}});
  RunScenarios({
      {"Damper reaches 10 after 10 s without overshoot", damper, ramp},
      {"Damper: Pause holds and the paused time is not caught up", damper,
       {{1, {{4, "10"}, {5, "1"}}, {}},
        {2, {}, {{10, "Output", "1"}}},
        {3, {{1, "1"}}, {{10, "Output", "1"}}},
        {4, {}, {{10, "Output", "1"}}},
        {5, {{1, "0"}}, {{10, "Output", "2"}}},
        {6, {{2, "1"}, {4, "-4"}}, {{10, "Output", "-4"}}},
        {7, {{2, "0"}, {4, "0"}}, {{10, "Output", "-2"}}}}},  // Set keeps the step time
      {"Damper: a Span pin at 0 follows at once", damper,
       {{1, {{4, "10"}, {5, "0"}}, {}}, {1.5, {}, {{10, "Output", "10"}}}, {2, {{4, "-3"}}, {{10, "Output", "-3"}}}}},
      {"AnalogFilter holds for StartupTime, then steps by 1/11", filter,
       {{1, {{4, "100"}}, {{10, "Output", "0"}}},
        {10.9, {}, {{10, "Output", "0"}}},
        {11, {}, {{10, "Output", "9.090909090909091"}, {10, "Strength", "10"}}},
        {11.02, {}, {{10, "Output", "17.355221640598273"}}},
        {12, {{1, "1"}, {4, "42"}}, {{10, "Output", "42"}}},
        {13, {{1, "0"}, {4, "43"}}, {{10, "Strength", "20.02"}}}}},
      {"SineWave: Phase 90 one second after the floor of the first pass", sine, sineSteps},
  });
}

TEST(LogicsAnalog, OutputsSurviveAReload) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string app = LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 706, "", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(11, 712, "", LogicWire("DEC", "Value", 4)),
       LogicBlockJson(12, 714, "{\"StartupTime\":0}", LogicJoin({LogicWire("DEC", "Input", 4), LogicWire("BOOL", "Bypass", 2)}))}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  LogicRun(rig, logic,
           {{1, {{1, "1"}, {2, "1"}, {4, "3600"}}, {}},
            {2, {{1, "0"}}, {}},
            {3, {{1, "1"}}, {{10, "Output", "2"}, {11, "Output", "2"}}},
            {4, {}, {{11, "Output", "3"}, {12, "Output", "3600"}}}},
           "before");
  rig.Unload(logic);
  json_error_t e;
  for (int id : {10, 11, 12}) {
    json_t* state = json_loads(rig.State(BlockUuid(id)).c_str(), 0, &e);
    ASSERT_NE(nullptr, state) << id;
    EXPECT_TRUE(json_is_number(json_object_get(state, "output"))) << rig.State(BlockUuid(id));
    json_decref(state);
  }
  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(2, rig.Dec(logic, 10, "Output"));
  EXPECT_EQ(3, rig.Dec(logic, 11, "Output"));
  EXPECT_EQ(3600, rig.Dec(logic, 12, "Output"));
  // The filter holds the restored value through its start-up pass.
  rig.SetDec(logic, 4, 0);
  rig.SetBool(logic, 2, false);
  rig.Pass(logic, 100);
  EXPECT_EQ(3600, rig.Dec(logic, 12, "Output"));
}
