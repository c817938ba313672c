// IncreaseDecrease and MultiStage swept at 1 s passes.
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

// Disable on 1, Input on 5.
const std::string kActuator =
    LogicBlockJson(10, 607, "", LogicJoin({LogicWire("BOOL", "Disable", 1), LogicWire("DEC", "Input", 5)}));

// Pause on 1, Inhibit on 2, NextStage on 3, ForceStage on 6.
std::string Multi(const char* constants = "") {
  return LogicBlockJson(10, 610, constants,
                        LogicJoin({LogicWire("BOOL", "Pause", 1), LogicWire("BOOL", "Inhibit", 2),
                                   LogicWire("BOOL", "NextStage", 3), LogicWire("DEC", "ForceStage", 6)}));
}

LogicExpect Only(int stage) {
  return {10, "CurrentStage", std::to_string(stage)};
}

// The eight stage outputs as "10000000".
std::vector<LogicExpect> Stages(const char* bits) {
  std::vector<LogicExpect> e;
  static const char* kPins[] = {"Stage1", "Stage2", "Stage3", "Stage4", "Stage5", "Stage6", "Stage7", "Stage8"};
  for (int i = 0; i < 8; i++) e.push_back({10, kPins[i], std::string(1, bits[i])});
  return e;
}

LogicStep At(double t, std::vector<LogicSet> set, const char* bits, std::vector<LogicExpect> more = {}) {
  std::vector<LogicExpect> e = Stages(bits);
  e.insert(e.end(), more.begin(), more.end());
  return {t, set, e};
}

}  // namespace

TEST(LogicsActuators, IncreaseDecrease) {
  RunScenarios({
      {"a closing run, then the position follows the input", kActuator,
       LogicGrid(0, 520, 1,
                 {{0, {{5, "50"}}, {{10, "Startup", "120"}, {10, "Decrease", "0"}, {10, "Position", "0"}}},
                  {1, {}, {{10, "Decrease", "1"}, {10, "Startup", "119"}, {10, "Increase", "0"}}},
                  {119, {}, {{10, "Decrease", "1"}, {10, "Startup", "1"}, {10, "Position", "0"}}},
                  {120, {}, {{10, "Decrease", "0"}, {10, "Startup", "0"}, {10, "Increase", "0"}}},
                  {121, {}, {{10, "Increase", "1"}, {10, "Position", "0.83333333333333337"}}},
                  {179, {}, {{10, "Increase", "1"}}},
                  {182, {}, {{10, "Increase", "0"}, {10, "Decrease", "0"}, {10, "Position", "50"}}},
                  {190, {{5, "50.1"}}, {}},
                  {191, {}, {{10, "Increase", "0"}, {10, "Position", "50"}}},
                  {200, {{5, "50.5"}}, {{10, "Increase", "1"}, {10, "Position", "50.5"}}},
                  {201, {}, {{10, "Increase", "0"}, {10, "Position", "50.5"}}},
                  {210, {{5, "0.1"}}, {{10, "Decrease", "1"}}},
                  {300, {}, {{10, "Decrease", "1"}, {10, "Position", "0.1"}}},
                  {310, {{5, "100"}}, {{10, "Increase", "1"}}},
                  {520, {}, {{10, "Increase", "1"}, {10, "Position", "100"}}}})},
      {"Disable during the closing run: both off, the run starts again in full", kActuator,
       LogicGrid(0, 30, 1,
                 {{0, {{5, "50"}}, {}},
                  {10, {{1, "1"}}, {{10, "Decrease", "0"}, {10, "Increase", "0"}}},
                  {20, {{1, "0"}}, {{10, "Startup", "120"}, {10, "Decrease", "0"}}},
                  {21, {}, {{10, "Decrease", "1"}, {10, "Startup", "119"}}}})},
  });
}

TEST(LogicsActuators, MultiStage) {
  RunScenarios({
      {"defaults: 10 s per stage, 1 s between, round after Stage8", Multi(),
       LogicGrid(1, 100, 1,
                 {At(1, {}, "10000000", {Only(1), {10, "TimeToNext", "11"}, {10, "Active", "1"}}),
                  At(10, {}, "10000000"),
                  At(11, {}, "00000000", {Only(1), {10, "TimeToNext", "1"}, {10, "Active", "1"}}),
                  At(12, {}, "01000000", {Only(2), {10, "TimeToNext", "11"}}),
                  At(21, {}, "01000000"),
                  At(23, {}, "00100000"),
                  At(78, {}, "00000001", {Only(8)}),
                  At(89, {}, "10000000", {Only(1)})})},
      {"Stage2Time 0 skips Stage2", Multi("{\"Stage2Time\":0}"),
       LogicGrid(1, 13, 1, {At(1, {}, "10000000"), At(12, {}, "00100000", {Only(3)})})},
      {"Pause for 5 s lengthens the stage by 5 s", Multi(),
       LogicGrid(1, 18, 1,
                 {At(3, {{1, "1"}}, "10000000"), At(8, {{1, "0"}}, "10000000"), At(15, {}, "10000000"),
                  At(16, {}, "00000000", {Only(1)}), At(17, {}, "01000000")})},
      {"Inhibit clears everything and resumes the same stage", Multi(),
       LogicGrid(1, 18, 1,
                 {At(3, {{2, "1"}}, "00000000", {{10, "Active", "0"}, {10, "CurrentStage", "0"}}),
                  At(7, {}, "00000000", {{10, "Active", "0"}}),
                  At(8, {{2, "0"}}, "10000000", {{10, "Active", "1"}, Only(1)}),
                  At(16, {}, "00000000"), At(17, {}, "01000000")})},
      {"a NextStage edge ends the stage; the next comes after Delay", Multi(),
       LogicGrid(1, 20, 1,
                 {At(5, {{3, "1"}}, "00000000", {Only(1)}), At(6, {}, "01000000", {Only(2)}),
                  At(8, {}, "01000000"),  // held: no further edge
                  At(9, {{3, "0"}}, "01000000"), At(16, {}, "00000000"), At(17, {}, "00100000")})},
      {"ForceStage 3 shows only Stage3", Multi(),
       LogicGrid(1, 8, 1,
                 {At(3, {{6, "3"}}, "00100000", {Only(3), {10, "TimeToNext", "0"}}),
                  At(6, {{6, "0"}}, "10000000", {Only(1)}), At(6.0, {}, "10000000")})},
  });
}
