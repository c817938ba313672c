// Dimmer, BinarySequencer and Sequencer at chosen times (passes every 0.25 s
// where a handler measures time).
#include <gtest/gtest.h>

#include "LogicJson.h"
#include "LogicRig.h"

using namespace tuvotest;

namespace {

struct Scenario {
  const char* what;
  std::string blocks;
  std::vector<LogicStep> steps;
};

// 1 to 4 BooleanInput, 5 and 6 DecimalInput.
std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2), LogicBlockJson(3, 2), LogicBlockJson(4, 2),
                    LogicBlockJson(5, 4), LogicBlockJson(6, 4)});
}

void RunScenarios(const std::vector<Scenario>& scenarios) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  for (const Scenario& s : scenarios) {
    Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), s.blocks})));
    ASSERT_NE(nullptr, logic) << s.what;
    LogicRun(rig, logic, s.steps, s.what);
    rig.Unload(logic);
  }
}

// Push on 1, Up on 2, TempInput on 3, SetInput on 4, Input on 5.
std::string Dimmer(const char* constants = "") {
  return LogicBlockJson(10, 307, constants,
                        LogicJoin({LogicWire("BOOL", "Push", 1), LogicWire("BOOL", "Up", 2),
                                   LogicWire("BOOL", "TempInput", 3), LogicWire("BOOL", "SetInput", 4),
                                   LogicWire("DEC", "Input", 5)}));
}

}  // namespace

TEST(LogicsSequencing, Dimmer) {
  RunScenarios({
      {"short pushes: on to the last level half a delay after release, then off", Dimmer(),
       LogicGrid(0, 5.5, 0.25,
                 {{0.25, {{1, "1"}}, {}},
                  {0.5, {{1, "0"}}, {{10, "Output", "0"}}},
                  {0.75, {}, {{10, "Output", "0"}, {10, "Delay", "0.25"}}},
                  {1.0, {}, {{10, "Output", "10"}, {10, "Active", "1"}, {10, "AtMin", "1"}}},
                  // Up held 2.5 s from 10: 90 / 5 per second, the first pass only takes the time.
                  {1.5, {{2, "1"}}, {{10, "Output", "10"}}},
                  {4.0, {}, {{10, "Output", "55"}}},
                  {4.25, {{2, "0"}}, {{10, "Output", "55"}}},
                  {4.5, {{1, "1"}}, {}},
                  {4.75, {{1, "0"}}, {{10, "Output", "55"}}},
                  {5.25, {}, {{10, "Output", "0"}, {10, "Active", "0"}}}})},
      {"the level is remembered: the next short push goes back to it", Dimmer(),
       LogicGrid(0, 6, 0.25,
                 {{0.25, {{1, "1"}}, {}}, {0.5, {{1, "0"}}, {}},
                  {1.0, {{2, "1"}}, {{10, "Output", "10"}}}, {2.25, {{2, "0"}}, {{10, "Output", "28"}}},
                  {3.0, {{1, "1"}}, {}}, {3.25, {{1, "0"}}, {}}, {3.75, {}, {{10, "Output", "0"}}},
                  {4.5, {{1, "1"}}, {}}, {4.75, {{1, "0"}}, {}}, {5.25, {}, {{10, "Output", "28"}}}})},
      {"a held push from 60 dims down, pauses 1 s at min, then ramps up", Dimmer(),
       LogicGrid(0, 8, 0.25,
                 {{0.25, {{5, "60"}, {4, "1"}}, {{10, "Output", "60"}}},
                  {1.0, {{1, "1"}}, {}},
                  {1.5, {}, {{10, "Delay", "0.5"}, {10, "Output", "60"}}},
                  {3.0, {}, {{10, "Output", "42"}, {10, "Delay", "0"}}},
                  {5.0, {}, {{10, "Output", "10"}, {10, "AtMin", "1"}}},
                  {5.25, {}, {{10, "Output", "10"}, {10, "Delay", "1"}}},
                  {5.75, {}, {{10, "Delay", "0.5"}}},
                  {6.5, {}, {{10, "Output", "10"}}},
                  {7.5, {}, {{10, "Output", "28"}}}})},
      {"OffValue 20 above MinValue 10: off is 20, on is 20 to max", Dimmer("{\"OffValue\":20}"),
       LogicGrid(0, 2, 0.25,
                 {{0.25, {}, {{10, "Output", "20"}, {10, "Active", "0"}}},
                  {0.5, {{5, "15"}, {4, "1"}}, {{10, "Output", "20"}}},
                  {0.75, {{5, "50"}, {4, "0"}}, {}},
                  {1.0, {{4, "1"}}, {{10, "Output", "50"}, {10, "Active", "1"}}},
                  {1.25, {{5, "120"}, {4, "0"}}, {}},
                  {1.5, {{4, "1"}}, {{10, "Output", "100"}, {10, "AtMax", "1"}}}})},
      {"TempInput: 100 while held, the level before it on release", Dimmer(),
       LogicGrid(0, 2, 0.25,
                 {{0.25, {{5, "60"}, {4, "1"}}, {{10, "Output", "60"}}},
                  {0.5, {{5, "100"}, {3, "1"}}, {{10, "Output", "100"}}},
                  {0.75, {{5, "80"}}, {{10, "Output", "100"}}},  // not refreshed while held
                  {1.0, {{3, "0"}}, {{10, "Output", "60"}}}})},
      {"a negative Delay makes every push a ramp: no toggle on release", Dimmer("{\"Delay\":-1}"),
       LogicGrid(0, 3.5, 0.25,
                 {{0.25, {{1, "1"}}, {}},
                  {1.0, {}, {{10, "Output", "10"}}},
                  {2.0, {}, {{10, "Output", "28"}}},
                  {2.25, {{1, "0"}}, {}},
                  {3.5, {}, {{10, "Output", "28"}}}})},
  });
}

TEST(LogicsSequencing, BinarySequencer) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  auto block = [](int id, const char* constants) { return LogicBlockJson(id, 306, constants, LogicWire("DEC", "Input", 5)); };
  Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), block(10, "{\"StageNumber\":2}"),
                                              block(11, "{\"StageNumber\":2,\"Type\":1}"), block(12, "{\"StageNumber\":1}"),
                                              block(13, "{\"StageNumber\":3}")})));
  ASSERT_NE(nullptr, logic);
  struct Case {
    double input;
    int id;
    const char* stages;  // Stage1..Stage4
    double effective, remaining;
  } cases[] = {
      {30, 10, "1000", 33.33, -3.33}, {30, 11, "1000", 33.33, 3.33},  {60, 10, "0100", 66.67, -6.67},
      {80, 10, "1100", 100, -20},     {100, 10, "1100", 100, 0},      {100, 11, "1100", 100, 0},
      {30, 12, "0000", 0, 0},         {100, 12, "0000", 0, 0},        {-5, 10, "0010", 133.33, -138.33},
      // At 100 stages are only set: Stage4 stays on from -5 (c = 8).
      {100, 13, "1111", 100, 0},      {50, 13, "0010", 57.14, -7.14},
  };
  double at = 1;
  for (const Case& c : cases) {
    rig.SetDec(logic, 5, c.input);
    rig.Pass(logic, at++);
    std::string got;
    for (const char* pin : {"Stage1", "Stage2", "Stage3", "Stage4"}) got += rig.Bool(logic, c.id, pin) ? "1" : "0";
    EXPECT_EQ(c.stages, got) << "block " << c.id << " at " << c.input;
    EXPECT_NEAR(c.effective, rig.Dec(logic, c.id, "Effective"), 0.005) << "block " << c.id << " at " << c.input;
    EXPECT_NEAR(c.remaining, rig.Dec(logic, c.id, "Remaining"), 0.005) << "block " << c.id << " at " << c.input;
  }
}

TEST(LogicsSequencing, Sequencer) {
  auto sequencer = LogicBlockJson(
      10, 310, "{\"Stage1_ON\":20,\"Stage1_OFF\":18,\"Stage2_ON\":25,\"Stage2_OFF\":23,\"Stage3_ON\":5,\"Stage3_OFF\":5}",
      LogicJoin({LogicWire("BOOL", "Enable", 1), LogicWire("DEC", "Input", 5)}));
  auto unenabled = LogicBlockJson(11, 310, "{\"Stage1_ON\":10,\"Stage1_OFF\":12}", LogicWire("DEC", "Input", 5));
  RunScenarios({
      {"stages switch one per delay, the lowest first", LogicJoin({sequencer, unenabled}),
       LogicGrid(0, 7, 0.5,
                 {{0, {{1, "1"}, {5, "0"}}, {{10, "Enabled", "1"}, {10, "StageCount", "0"}, {11, "Stage1", "1"}}},
                  {1, {{5, "30"}}, {{10, "Stage1", "1"}, {10, "Stage2", "0"}, {10, "StageCount", "1"}}},
                  {2.5, {}, {{10, "Stage2", "0"}}},
                  {3, {}, {{10, "Stage1", "1"}, {10, "Stage2", "1"}, {10, "StageCount", "2"}, {10, "Stage3", "0"}}},
                  {4, {{5, "10"}}, {{10, "Stage1", "0"}, {10, "Stage2", "1"}, {10, "StageCount", "1"}}},
                  {4.5, {}, {{10, "Stage2", "1"}}},
                  {5, {}, {{10, "Stage2", "0"}, {10, "StageCount", "0"}, {10, "Stage3", "0"}}},
                  {5.5, {{5, "30"}}, {}},
                  {6.5, {{1, "0"}}, {{10, "Stage1", "0"}, {10, "Enabled", "0"}, {10, "StageCount", "0"}}}})},
  });
}
