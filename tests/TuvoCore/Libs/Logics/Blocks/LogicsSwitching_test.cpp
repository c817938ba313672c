// ToggleSwitch, OnOff, the selectors, 16Bitstate, BinaryAlarm and Hand0Auto
// at chosen times, and the switch state that survives a reload.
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

// Inputs used below: 1 to 3 BooleanInput, 4 and 5 DecimalInput, 6 StringInput.
std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2), LogicBlockJson(3, 2), LogicBlockJson(4, 4),
                    LogicBlockJson(5, 4), LogicBlockJson(6, 6)});
}

std::string Alarm(const char* constants) {
  return LogicBlockJson(20, 305, constants, LogicJoin({LogicWire("BOOL", "Input", 1), LogicWire("BOOL", "Reset", 2)}));
}

}  // namespace

TEST(LogicsSwitching, ScenariosAtChosenTimes) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const Scenario scenarios[] = {
      {"ToggleSwitch flips once per press held at least MinTime",
       LogicJoin({LogicBlockJson(10, 301, "{\"MinTime\":0.1}", LogicWire("BOOL", "Input", 1)),
                  LogicBlockJson(11, 301, "{\"InvertOutput\":true}", LogicWire("BOOL", "Input", 1)),
                  LogicBlockJson(12, 301, "{\"InvertInput\":true}", LogicWire("BOOL", "Input", 1))}),
       {{1.0, {{1, "1"}}, {{10, "Output", "0"}, {11, "Output", "1"}}},
        {1.05, {}, {{10, "Output", "0"}}},
        {1.15, {}, {{10, "Output", "1"}, {11, "Output", "0"}}},
        {2, {}, {{10, "Output", "1"}}},
        {300, {}, {{10, "Output", "1"}, {12, "Output", "0"}}},
        {301, {{1, "0"}}, {{10, "Output", "1"}}},
        {301.2, {}, {{12, "Output", "1"}}},  // the inverted input was held false: one flip
        {302, {{1, "1"}}, {{10, "Output", "1"}}},
        {302.05, {{1, "0"}}, {{10, "Output", "1"}}},  // shorter than MinTime: ignored
        {302.2, {{1, "1"}}, {{10, "Output", "1"}}},
        {302.4, {}, {{10, "Output", "0"}, {11, "Output", "1"}}}}},
      {"OnOff: On wins over Off, a Trigger edge flips once",
       LogicBlockJson(10, 308, "",
                      LogicJoin({LogicWire("BOOL", "On", 1), LogicWire("BOOL", "Off", 2),
                                 LogicWire("BOOL", "Trigger", 3)})),
       {{1, {}, {{10, "Output", "0"}}},
        {2, {{1, "1"}, {2, "1"}}, {{10, "Output", "1"}}},
        {3, {{1, "0"}}, {{10, "Output", "0"}}},
        {4, {{2, "0"}, {3, "1"}}, {{10, "Output", "1"}}},
        {5, {}, {{10, "Output", "1"}}},
        {6, {{3, "0"}}, {{10, "Output", "1"}}},
        {7, {{3, "1"}}, {{10, "Output", "0"}}},
        {8, {{3, "2"}}, {{10, "Output", "0"}}},
        {9, {{3, "1"}}, {{10, "Output", "1"}}}}},
      {"DecimalSelector: nothing while Select is unconnected; the constant of an unconnected input",
       LogicJoin({LogicBlockJson(10, 302, "", LogicJoin({LogicWire("DEC", "Input1", 4), LogicWire("DEC", "Input2", 5)})),
                  LogicBlockJson(11, 302, "{\"Input2\":7.5}",
                                 LogicJoin({LogicWire("BOOL", "Select", 1), LogicWire("DEC", "Input1", 4)}))}),
       {{1, {{4, "3"}, {5, "9"}}, {{10, "Output", "0"}, {11, "Output", "3"}}},
        {2, {{1, "1"}}, {{10, "Output", "0"}, {11, "Output", "7.5"}}},
        {3, {{1, "2"}, {4, "4"}}, {{11, "Output", "7.5"}}},
        {4, {{1, "0"}}, {{11, "Output", "4"}}}}},
      {"StringSelector: the constant of an unconnected input; nothing while Select is unconnected",
       LogicJoin({LogicBlockJson(10, 303, "{\"Input2\":\"spare\",\"Input1\":\"unused\"}",
                                 LogicJoin({LogicWire("BOOL", "Select", 1), LogicWire("STRING", "Input1", 6)})),
                  LogicBlockJson(11, 303, "", LogicWire("STRING", "Input1", 6)),
                  LogicBlockJson(12, 303, "{\"Input1\":42}", LogicWire("BOOL", "Select", 1))}),
       {{1, {{6, "main"}}, {{10, "Output", "main"}, {11, "Output", ""}, {12, "Output", ""}}},
        {2, {{1, "1"}}, {{10, "Output", "spare"}}},
        {3, {{1, "2"}}, {{10, "Output", "main"}}},
        {4, {{1, "1"}}, {{12, "Output", ""}}}}},
      {"16Bitstate: Bit1 first",
       LogicJoin({LogicBlockJson(10, 309, "", LogicJoin({LogicWire("BOOL", "Bit1", 1), LogicWire("BOOL", "Bit16", 2),
                                                         LogicWire("BOOL", "Bit3", 3)})),
                  LogicBlockJson(11, 309)}),
       {{1, {}, {{10, "Output", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}, {11, "Output", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}}},
        {2, {{1, "1"}, {2, "1"}, {3, "2"}}, {{10, "Output", "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"}}},
        {3, {{1, "0"}, {3, "1"}}, {{10, "Output", "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,1"}}}}},
      {"BinaryAlarm LatchTime 0, LatchCount 3: the third edge latches",
       Alarm("{\"LatchCount\":3}"),
       {{1, {{1, "1"}}, {{20, "LatchCounter", "1"}, {20, "Status", "1"}, {20, "Latch", "0"}}},
        {2, {{1, "0"}}, {{20, "Status", "0"}}},
        {3, {{1, "1"}}, {{20, "LatchCounter", "2"}}},
        {4, {}, {{20, "LatchCounter", "2"}}},  // held: no edge
        {5, {{1, "0"}}, {}},
        {6, {{1, "1"}}, {{20, "Latch", "1"}, {20, "Status", "1"}, {20, "LatchCounter", "3"}}},
        {7, {{1, "0"}}, {{20, "Status", "1"}, {20, "LatchCounter", "4"}, {20, "LatchTimer", "0"}}},
        {8, {{2, "1"}}, {{20, "Latch", "0"}, {20, "Status", "0"}, {20, "LatchCounter", "0"}}},
        // The latch kept the input seen before it: counting resumes from its fall.
        {9, {{2, "0"}, {1, "0"}}, {{20, "LatchCounter", "0"}}},
        {10, {{1, "1"}}, {{20, "LatchCounter", "1"}, {20, "Latch", "0"}}}}},
      {"BinaryAlarm LatchTime 10, LatchCount 2: two edges in one window latch",
       Alarm("{\"LatchTime\":10,\"LatchCount\":2}"),
       {{1, {}, {{20, "LatchTimer", "10"}, {20, "LatchCounter", "0"}}},
        {2, {{1, "1"}}, {{20, "LatchCounter", "1"}, {20, "LatchTimer", "9"}}},
        {3.5, {{1, "0"}}, {{20, "LatchTimer", "7"}}},
        {4, {{1, "1"}}, {{20, "Latch", "1"}, {20, "Status", "1"}}}}},
      {"BinaryAlarm LatchTime 10, LatchCount 2: one edge in each of two windows",
       Alarm("{\"LatchTime\":10,\"LatchCount\":2}"),
       {{1, {}, {}},
        {2, {{1, "1"}}, {{20, "LatchCounter", "1"}}},
        {3, {{1, "0"}}, {}},
        {11, {}, {{20, "LatchCounter", "0"}, {20, "LatchTimer", "10"}}},
        {12, {{1, "1"}}, {{20, "LatchCounter", "1"}, {20, "Latch", "0"}, {20, "LatchTimer", "9"}}}}},
      {"BinaryAlarm LatchCount 0: the first edge latches", Alarm(""),
       {{1, {{1, "0"}}, {{20, "Latch", "0"}}}, {2, {{1, "1"}}, {{20, "Latch", "1"}}}}},
  };
  for (const Scenario& s : scenarios) {
    Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), s.blocks})));
    ASSERT_NE(nullptr, logic) << s.what;
    LogicRun(rig, logic, s.steps, s.what);
    rig.Unload(logic);
  }
}

TEST(LogicsSwitching, Hand0AutoPositions) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  struct Case {
    const char* what;
    bool hand, off, autoIn;  // which selector inputs are connected (all false)
    const char* overrideValue;  // nullptr: unconnected
    int overrides;              // 0 none, else the BOOL override connected and true: 1 hand, 2 off, 3 auto
    int expHand, expOff, expAuto, expOverriden;
    double value;
  } cases[] = {
      {"all selectors connected and false", true, true, true, nullptr, 0, 0, 0, 1, 0, 2},
      {"all selectors unconnected", false, false, false, nullptr, 0, 1, 1, 1, 0, 2},
      {"only AutoInput connected and false", false, false, true, nullptr, 0, 1, 1, 0, 0, 1},
      {"only HandInput connected and false", true, false, false, nullptr, 0, 0, 1, 1, 0, 2},
      {"OverrideValue 5.7", true, true, true, "5.7", 0, 0, 0, 1, 1, 5},
      {"OverrideValue 1", true, true, true, "1", 0, 0, 1, 0, 1, 1},
      {"OverrideValue -0.5 forces hand", true, true, true, "-0.5", 0, 1, 0, 0, 1, 0},
      {"OverrideValue -1 is no override", true, true, true, "-1", 0, 0, 0, 1, 0, 2},
      {"OverrideValue not a number is no override", true, true, true, "nan", 0, 0, 0, 1, 0, 2},
      {"OverrideValue 1e300", true, true, true, "1e300", 0, 0, 0, 1, 1, 1e300},
      {"OffOverride before OverrideValue", true, true, true, "5.7", 2, 0, 1, 0, 1, 1},
      {"HandOverride", true, true, true, nullptr, 1, 1, 0, 0, 1, 0},
      {"AutoOverride", false, false, true, nullptr, 3, 0, 0, 1, 1, 2},
  };
  for (const Case& c : cases) {
    std::string wires;
    if (c.hand) wires = LogicJoin({wires, LogicWire("BOOL", "HandInput", 1)});
    if (c.off) wires = LogicJoin({wires, LogicWire("BOOL", "OffInput", 1)});
    if (c.autoIn) wires = LogicJoin({wires, LogicWire("BOOL", "AutoInput", 1)});
    if (c.overrideValue != nullptr) wires = LogicJoin({wires, LogicWire("DEC", "OverrideValue", 4)});
    static const char* const kOverride[] = {"", "HandOverride", "OffOverride", "AutoOverride"};
    if (c.overrides != 0) wires = LogicJoin({wires, LogicWire("BOOL", kOverride[c.overrides], 2)});
    Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), LogicBlockJson(10, 311, "", wires)})));
    ASSERT_NE(nullptr, logic) << c.what;
    std::vector<LogicSet> set = {{1, "0"}, {2, "1"}};
    if (c.overrideValue != nullptr) set.push_back({4, c.overrideValue});
    LogicRun(rig, logic,
             {{1, set,
               {{10, "Hand", std::to_string(c.expHand)},
                {10, "Off", std::to_string(c.expOff)},
                {10, "Auto", std::to_string(c.expAuto)},
                {10, "Overriden", std::to_string(c.expOverriden)}}}},
             c.what);
    EXPECT_EQ(c.value, rig.Dec(logic, 10, "Value")) << c.what;
    rig.Unload(logic);
  }
}

// ToggleSwitch and OnOff keep "output" in their state file; a reload shows it.
TEST(LogicsSwitching, SwitchStateSurvivesAReload) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string app = LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 301, "", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(11, 301, "{\"InvertOutput\":true}", LogicWire("BOOL", "Input", 2)),
       LogicBlockJson(12, 308, "", LogicWire("BOOL", "Trigger", 3)), LogicBlockJson(13, 301)}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  LogicRun(rig, logic,
           {{1, {{1, "1"}, {2, "1"}, {3, "1"}}, {{12, "Output", "1"}}},
            {1.2, {}, {{10, "Output", "1"}, {11, "Output", "0"}, {12, "Output", "1"}}},
            {1.4, {}, {}}},
           "before the reload");
  rig.Unload(logic);
  for (int id : {10, 11, 12}) {
    json_error_t e;
    json_t* state = json_loads(rig.State(BlockUuid(id)).c_str(), 0, &e);
    ASSERT_NE(nullptr, state) << "block #" << id;
    EXPECT_TRUE(json_is_true(json_object_get(state, "output"))) << "block #" << id;
    json_decref(state);
  }
  EXPECT_EQ("", rig.State(BlockUuid(13)));  // never toggled: no file

  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  // Shown from the load on, before any pass; the unconnected switch shows its own.
  EXPECT_TRUE(rig.Bool(logic, 10, "Output"));
  EXPECT_FALSE(rig.Bool(logic, 11, "Output"));
  EXPECT_TRUE(rig.Bool(logic, 12, "Output"));
  EXPECT_FALSE(rig.Bool(logic, 13, "Output"));
  // The Trigger was still held when the file was written; after the reload it
  // is a new edge, and the flipped value is what a further reload shows.
  LogicRun(rig, logic, {{1, {{3, "0"}}, {{12, "Output", "1"}}}, {2, {{3, "1"}}, {{12, "Output", "0"}}}}, "after");
  rig.Unload(logic);
  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  EXPECT_FALSE(rig.Bool(logic, 12, "Output"));
  EXPECT_TRUE(rig.Bool(logic, 10, "Output"));
}

// A stored "output" that is not a boolean counts as false.
TEST(LogicsSwitching, StoredOutputMustBeABoolean) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(WriteFile(rig.vd.Path("storage/" + BlockUuid(10) + ".json"), "{\"output\":\"true\"}"));
  ASSERT_TRUE(WriteFile(rig.vd.Path("storage/" + BlockUuid(11) + ".json"), "not json"));
  Logic* logic = rig.Load(LogicApp(LogicJoin({LogicBlockJson(10, 301), LogicBlockJson(11, 308)})));
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1);
  EXPECT_FALSE(rig.Bool(logic, 10, "Output"));
  EXPECT_FALSE(rig.Bool(logic, 11, "Output"));
}
