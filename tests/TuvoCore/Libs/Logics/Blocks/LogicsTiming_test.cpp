// Timer (its modes), Pulser and PWM swept at chosen times; MinOnMinOff on the
// controller's wall clock, moved only through the host build's in-process offset.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Platform/Platform.h"

using namespace tuvotest;

namespace {

struct Span {
  double from, to;  // [from, to)
};

bool Within(const std::vector<Span>& spans, double t) {
  for (const Span& s : spans)
    if (t >= s.from - 1e-9 && t < s.to - 1e-9) return true;
  return false;
}

// BOOL inputs 1 to 3 follow their spans, DEC inputs 4 and 5 are set once;
// block 10's BOOL pin is checked against the expected spans after every pass.
struct Sweep {
  const char* what;
  std::string block;
  std::vector<std::vector<Span>> bools;  // inputs 1, 2, 3
  std::vector<LogicSet> initial;
  const char* pin;
  std::vector<Span> expected;
  double end;
  double step;
  std::vector<std::pair<double, LogicExpect>> checks;  // further outputs after the pass at that time
};

std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2), LogicBlockJson(3, 2), LogicBlockJson(4, 4),
                    LogicBlockJson(5, 4)});
}

void RunSweeps(const std::vector<Sweep>& sweeps) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  for (const Sweep& s : sweeps) {
    Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), s.block})));
    ASSERT_NE(nullptr, logic) << s.what;
    for (const LogicSet& set : s.initial) LogicApply(rig, logic, set, s.what);
    int steps = (int)std::lround(s.end / s.step);
    for (int i = 0; i <= steps; i++) {
      double t = i * s.step;
      for (size_t b = 0; b < s.bools.size(); b++) rig.SetBool(logic, (uint32_t)b + 1, Within(s.bools[b], t));
      rig.Pass(logic, t);
      bool want = Within(s.expected, t);
      if (rig.Bool(logic, 10, s.pin) != want) {
        ADD_FAILURE() << s.what << ": " << s.pin << " is " << (want ? "false" : "true") << " at " << t << " s";
        break;
      }
      for (const auto& c : s.checks)
        if (std::fabs(c.first - t) < 1e-9) LogicCheck(rig, logic, c.second, std::string(s.what) + " at " + std::to_string(t));
    }
    rig.Unload(logic);
  }
}

std::string Timer(const char* constants, bool enabled = true, bool reset = false, bool toggle = false,
                  bool time = false) {
  std::string wires;
  if (enabled) wires = LogicJoin({wires, LogicWire("BOOL", "Enabled", 1)});
  if (reset) wires = LogicJoin({wires, LogicWire("BOOL", "Reset", 2)});
  if (toggle) wires = LogicJoin({wires, LogicWire("BOOL", "Toggle", 3)});
  if (time) wires = LogicJoin({wires, LogicWire("DEC", "Time", 4)});
  return LogicBlockJson(10, 601, constants, wires);
}

}  // namespace

// Passes every 0.5 s from 0.
TEST(LogicsTiming, TimerModes) {
  RunSweeps({
      {"OnDelay: Enabled for 3 s never activates", Timer("{\"Type\":2,\"Time\":5}"), {{{0, 3}}}, {}, "Active", {}, 10, 0.5,
       {{3.0, {10, "Time", "0"}}, {2.0, {10, "Time", "3"}}}},
      {"OnDelay held: Active from 5.5 s until it falls", Timer("{\"Type\":2,\"Time\":5}"), {{{0, 8}}}, {}, "Active",
       {{5.5, 8}}, 12, 0.5, {{6.0, {10, "Time", "0"}}}},
      {"latching OnDelay: a 1 s input, Active from 5.5 s until Reset", Timer("{\"Type\":3,\"Time\":5}", true, true),
       {{{0, 1}}, {{12, 12.5}}}, {}, "Active", {{5.5, 12}}, 16, 0.5},
      {"RetrigPulse, Enabled unconnected: one pulse", Timer("{\"Type\":1,\"Time\":5}", false), {}, {}, "Active",
       {{0, 6}}, 30, 0.5},
      {"RetrigPulse: a further edge restarts the pulse", Timer("{\"Time\":5}"), {{{1, 1.5}, {3, 3.5}}}, {}, "Active",
       {{1, 8.5}}, 12, 0.5},
      {"RetrigPulse: Toggle starts an idle pulse and ends a running one", Timer("{\"Type\":1,\"Time\":5}", true, false, true),
       {{}, {}, {{2, 2.5}, {4, 4.5}, {10, 10.5}}}, {}, "Active", {{2, 4}, {10, 15.5}}, 18, 0.5},
      {"RetrigPulse: Reset ends the pulse and holds while the input stays", Timer("{\"Type\":1,\"Time\":5}", true, true),
       {{{1, 6}, {8, 8.5}}, {{2, 2.5}}}, {}, "Active", {{1, 2}, {8, 13.5}}, 16, 0.5},
      {"OffDelay: off 10 s after the last true pass, at once on Reset", Timer("{\"Type\":4,\"Time\":10}", true, true),
       {{{1, 5}, {20, 22}}, {{25, 25.5}}}, {}, "Active", {{1, 14.5}, {20, 25}}, 40, 0.5,
       {{9.5, {10, "Time", "5"}}}},
      {"MinOn: at least 5 s once on", Timer("{\"Type\":5,\"Time\":5}"), {{{1, 2}, {10, 20}}}, {}, "Active",
       {{1, 6}, {10, 20}}, 24, 0.5},
      {"MinOff: at least 5 s once off", Timer("{\"Type\":6,\"Time\":5}"), {{{1, 3}, {4, 12}}}, {}, "Active",
       {{1, 3}, {8, 12}}, 20, 0.5},
      {"MaxOn: held 30 s, Active only for the first 10 s", Timer("{\"Type\":7,\"Time\":10}"), {{{0, 30}}}, {}, "Active",
       {{0, 10}}, 35, 0.5, {{31, {10, "Time", "0"}}}},
      {"Type 0 changes nothing", Timer("{\"Type\":0,\"Time\":5}", true, true, true), {{{0, 10}}, {{3, 4}}, {{5, 6}}}, {},
       "Active", {}, 12, 0.5, {{12, {10, "Time", "0"}}}},
      {"Type 8 changes nothing", Timer("{\"Type\":8,\"Time\":5}"), {{{0, 10}}}, {}, "Active", {}, 12, 0.5,
       {{12, {10, "Time", "0"}}}},
      {"a Time input replaces the constant", Timer("{\"Type\":2,\"Time\":5}", true, false, false, true), {{{0, 10}}},
       {{4, "2"}}, "Active", {{2.5, 10}}, 12, 0.5},
      {"a real Type is truncated", Timer("{\"Type\":2.9,\"Time\":5}"), {{{0, 10}}}, {}, "Active", {{5.5, 10}}, 12, 0.5},
  });
}

TEST(LogicsTiming, PulserAndPwm) {
  auto pwm = [](const char* constants, bool interval = false) {
    return LogicBlockJson(10, 606, constants,
                          LogicJoin({LogicWire("DEC", "Duty", 4), interval ? LogicWire("DEC", "Interval", 5) : ""}));
  };
  auto pulser = [](const char* constants, bool enabled = false, bool reset = false) {
    return LogicBlockJson(10, 602, constants,
                          LogicJoin({enabled ? LogicWire("BOOL", "Enabled", 1) : "", reset ? LogicWire("BOOL", "Reset", 2) : ""}));
  };
  RunSweeps({
      {"Pulser 2/3", pulser("{\"OnPeriod\":2,\"OffPeriod\":3}"), {}, {}, "State", {{0, 2}, {5, 7}, {10, 12}}, 14, 0.5,
       {{0.5, {10, "TimeToOff", "1.5"}}, {3, {10, "TimeToOn", "2"}}}},
      {"Pulser OnPeriod 0 counts as 1 ms", pulser("{\"OnPeriod\":0,\"OffPeriod\":3}"), {}, {}, "State", {{0, 0.5}, {3.5, 4}},
       5, 0.5, {{0, {10, "TimeToOff", "0.001"}}}},
      {"Pulser Enabled false stops it, Reset restarts the on phase",
       pulser("{\"OnPeriod\":2,\"OffPeriod\":3}", true, true), {{{1, 20}}, {{3, 3.5}}}, {}, "State",
       {{1, 5}, {8, 10}}, 12, 0.5},
      {"PWM Duty 25, Interval 240: 180 s off, 60 s on", pwm(""), {}, {{4, "25"}}, "Output", {{180, 240}, {420, 480}}, 500,
       1, {{100, {10, "TimeToNext", "80"}}}},
      {"PWM Duty 0.1: 1 s on, 239 s off (MinWidth)", pwm(""), {}, {{4, "0.1"}}, "Output", {{239, 240}, {479, 480}}, 500, 1},
      {"PWM StartMode true begins on", pwm("{\"StartMode\":true}"), {}, {{4, "25"}}, "Output", {{0, 60}, {240, 300}},
       320, 1},
      {"PWM Duty 100: on, TimeToNext 0", pwm(""), {}, {{4, "100"}}, "Output", {{0, 11}}, 10, 1,
       {{5, {10, "TimeToNext", "0"}}}},
      {"PWM Duty 0: off", pwm(""), {}, {{4, "0"}}, "Output", {}, 10, 1},
      {"PWM Interval input", pwm("", true), {}, {{4, "50"}, {5, "20"}}, "Output", {{10, 20}, {30, 40}}, 45, 1},
      // A period too short for two phases of MinWidth grows to two of them.
      {"PWM Interval 1.5 below twice MinWidth 1", pwm("{\"Interval\":1.5}"), {}, {{4, "50"}}, "Output",
       {{1, 2}, {3, 4}, {5, 6}}, 6.5, 0.5},
      {"PWM Interval 0.5 up to MinWidth 1", pwm("{\"Interval\":0.5}"), {}, {{4, "90"}}, "Output", {{1, 2}, {3, 4}}, 4.5,
       0.5},
      {"PWM Duty unconnected does nothing", LogicBlockJson(10, 606), {}, {}, "Output", {}, 10, 1,
       {{5, {10, "TimeToNext", "0"}}}},
  });
}

namespace {

// The controller's wall clock at base + seconds; put back afterwards.
class WallClock {
 public:
  WallClock() : offset_(Platform_ClockOffsetMS()) {}
  ~WallClock() { Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offset_)); }
  void At(double seconds) { EXPECT_EQ(0, Platform_SetRealtimeMS(kBase + (uint64_t)std::llround(seconds * 1000))); }
  static constexpr uint64_t kBase = 1800000000000ull;

 private:
  int64_t offset_;
};

struct HoldStep {
  double wall;   // seconds after the base
  int input;     // -1 unchanged
  int output, blocked;
  double time;   // remaining hold, checked to 0.2 s
};

void RunHold(LogicRig& rig, WallClock& clock, Logic* logic, const std::vector<HoldStep>& steps, double& mono,
             const char* what) {
  for (const HoldStep& s : steps) {
    clock.At(s.wall);
    if (s.input >= 0) rig.SetBool(logic, 1, s.input == 1);
    rig.Pass(logic, mono += 0.5);
    EXPECT_EQ(s.output == 1, rig.Bool(logic, 10, "Output")) << what << " at " << s.wall;
    EXPECT_EQ(s.blocked == 1, rig.Bool(logic, 10, "Blocked")) << what << " at " << s.wall;
    EXPECT_NEAR(s.time, rig.Dec(logic, 10, "Time"), 0.2) << what << " at " << s.wall;
  }
}

}  // namespace

// MinOn 60, MinOff 60; a change that waited is taken in the pass after the
// one that ends the hold. The hold survives a reload.
TEST(LogicsTiming, MinOnMinOffHoldsOnTheWallClock) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  WallClock clock;
  const std::string app = LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 614, "{\"MinOn\":60,\"MinOff\":60}", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(11, 614)}));
  Logic* logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  double mono = 0;
  RunHold(rig, clock, logic,
          {{0, 1, 0, 0, 0},  // the first pass only starts the block
           {1, -1, 1, 1, 60},
           {11, 0, 1, 1, 50},  // the input was on for 10 s
           {60.5, -1, 1, 1, 0.5},
           {61.5, -1, 1, 0, 0},  // the hold ends; the change waits for the next pass
           {62, -1, 0, 1, 60},
           {67, 1, 0, 1, 55},  // back on 5 s after Output fell
           {121.5, -1, 0, 1, 0.5},
           {122.5, -1, 0, 0, 0},
           {123, -1, 1, 1, 60},
           {130, 0, 1, 1, 53}},
          mono, "first load");
  EXPECT_FALSE(rig.Bool(logic, 11, "Output"));
  json_error_t e;
  rig.Pass(logic, mono += 0.5);  // "nextTime" asks for an immediate write
  json_t* state = json_loads(rig.State(BlockUuid(10)).c_str(), 0, &e);
  ASSERT_NE(nullptr, state);
  EXPECT_TRUE(json_is_true(json_object_get(state, "currentOutput")));
  EXPECT_TRUE(json_is_real(json_object_get(state, "nextTime")));
  EXPECT_NEAR((double)WallClock::kBase / 1000 + 183, json_number_value(json_object_get(state, "nextTime")), 0.2);
  json_decref(state);

  // A restart during the hold: Output is restored and stays until the deadline.
  rig.Unload(logic);
  logic = rig.Load(app);
  ASSERT_NE(nullptr, logic);
  EXPECT_TRUE(rig.Bool(logic, 10, "Output"));
  RunHold(rig, clock, logic,
          {{131, 0, 1, 0, 0},  // started only
           {132, -1, 1, 1, 51},
           {182.5, -1, 1, 1, 0.5},
           {183.5, -1, 1, 0, 0},
           {184, -1, 0, 1, 60}},
          mono, "after the reload");
  // Input unconnected: Output off, no remaining time.
  clock.At(185);
  rig.Pass(logic, mono += 0.5);
  EXPECT_FALSE(rig.Bool(logic, 11, "Output"));
  EXPECT_EQ(0.0, rig.Dec(logic, 11, "Time"));
}

// The wall clock steps back 400 days during a hold: the hold lasts its own
// length from the new time, not until the old clock's deadline.
TEST(LogicsTiming, MinOnMinOffAfterTheClockWentBackHoldsNoLongerThanItsLength) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  WallClock clock;
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 614, "{\"MinOn\":60,\"MinOff\":60}", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(11, 614)})));
  ASSERT_NE(nullptr, logic);
  double mono = 0;
  const double back = -400.0 * 86400;
  RunHold(rig, clock, logic,
          {{0, 1, 0, 0, 0},
           {1, -1, 1, 1, 60},
           {11, 0, 1, 1, 50},
           {back + 11, -1, 1, 1, 60},
           {back + 71.5, -1, 1, 0, 0},
           {back + 72, -1, 0, 1, 60}},
          mono, "back 400 days");
}
