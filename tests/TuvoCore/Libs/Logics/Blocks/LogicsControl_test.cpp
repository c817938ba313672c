// Thermostat and PIDRegulator on the engine's rig at chosen times, and the
// PID core on its own (its integral is not a pin).
#include <gtest/gtest.h>

#include <cmath>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Logics/Blocks/Control/PID2.h"

using namespace tuvotest;

namespace {

struct Scenario {
  const char* what;
  std::string blocks;
  std::vector<LogicStep> steps;
};

// 1 BooleanInput (Pilot), 4 to 6 DecimalInput.
std::string Sources() {
  return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(4, 4), LogicBlockJson(5, 4), LogicBlockJson(6, 4)});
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

std::string Pid(const std::string& constants, const std::string& more = "") {
  return LogicBlockJson(10, 1003, constants, LogicJoin({LogicWire("DEC", "Temperature", 4), more}));
}

}  // namespace

TEST(LogicsControl, Thermostat) {
  auto thermostat = [](const char* constants) {
    return LogicBlockJson(10, 1001, constants, LogicWire("DEC", "Temperature", 4));
  };
  RunScenarios({
      {"heating around 20 with hysteresis 2", thermostat(""),
       {{1, {{4, "18"}}, {{10, "Active", "1"}}}, {2, {{4, "18.5"}}, {{10, "Active", "1"}}},
        {3, {{4, "22"}}, {{10, "Active", "0"}}}, {4, {{4, "18.5"}}, {{10, "Active", "0"}}},
        {5, {{4, "nan"}}, {{10, "Active", "0"}, {10, "Error", "1"}}},
        {6, {{4, "17"}}, {{10, "Active", "1"}, {10, "Error", "0"}}},
        {7, {{4, "nan"}}, {{10, "Active", "0"}, {10, "Error", "1"}}}}},
      {"cooling", thermostat("{\"Cooling\":true}"),
       {{1, {{4, "22"}}, {{10, "Active", "1"}}}, {2, {{4, "20"}}, {{10, "Active", "1"}}},
        {3, {{4, "18"}}, {{10, "Active", "0"}}}, {4, {{4, "21"}}, {{10, "Active", "0"}}}}},
      {"pins replace set point and hysteresis",
       LogicBlockJson(10, 1001, "",
                      LogicJoin({LogicWire("DEC", "Temperature", 4), LogicWire("DEC", "SetPoint", 5),
                                 LogicWire("DEC", "Hysteresis", 6)})),
       {{1, {{4, "49.5"}, {5, "50"}, {6, "0.5"}}, {{10, "Active", "1"}}},
        {2, {{4, "50.4"}}, {{10, "Active", "1"}}},
        {3, {{4, "50.5"}}, {{10, "Active", "0"}}}}},
  });
}

TEST(LogicsControl, PIDRegulator) {
  auto pilot = LogicJoin({LogicWire("BOOL", "Pilot", 1), LogicWire("DEC", "Position", 5)});
  RunScenarios({
      {"defaults, SetPoint 20, Temperature 19.5", Pid(""),
       {{1, {{4, "19.5"}},
         {{10, "Raw", "51"}, {10, "Undamped", "50.520833333333336"}, {10, "Output", "0"}, {10, "Error", "-0.5"},
          {10, "IntegralActive", "1"}}},
        {2, {}, {{10, "Raw", "50.520833333333336"}, {10, "Undamped", "50.0625"}, {10, "Output", "1"}}},
        {2.5, {}, {{10, "Undamped", "50.0625"}, {10, "Output", "1.5"}}},  // within the sample time
        {3, {}, {{10, "Raw", "50.5625"}, {10, "Undamped", "50.10416666666667"}, {10, "Output", "2"}}}}},
      {"Direction 1: a temperature above the set point drives the output up", Pid("{\"Direction\":1}"),
       {{1, {{4, "21"}}, {{10, "Undamped", "100"}, {10, "Raw", "100"}, {10, "Error", "1"}}}}},
      {"DeadZone 0.5: only the first pass computes, Output keeps moving", Pid("{\"DeadZone\":0.5}"),
       {{1, {{4, "19.7"}}, {{10, "Undamped", "30.3125"}, {10, "Output", "0"}}},  // 30 + 0.3 (D) + trapezoid
        {2, {{4, "19.8"}}, {{10, "Output", "1"}}},
        {5, {}, {{10, "Output", "4"}}}}},
      {"Pilot sets Undamped and Output; the next computation waits one sample time", Pid("", pilot),
       {{1, {{4, "19.5"}, {5, "40"}}, {}},
        {2, {{1, "1"}}, {{10, "Undamped", "40"}, {10, "Output", "40"}}},
        {2.5, {{1, "0"}}, {{10, "Undamped", "40"}, {10, "Output", "40"}}},
        {3, {}, {{10, "Undamped", "40.041666666666664"}}}}},
      {"Output truncates to hundredths toward zero", Pid("{\"LowLimit\":-10}", pilot),
       {{1, {{4, "20"}, {5, "33.339"}}, {}},
        {2, {{1, "1"}}, {{10, "Output", "33.339"}}},
        {3, {{1, "0"}}, {{10, "Output", "33.33"}}},
        {4, {{1, "1"}, {5, "-1.239"}}, {}},
        {5, {{1, "0"}}, {{10, "Output", "-1.23"}}}}},
      {"Damping 0 shows the core's output", Pid("{\"Damping\":0}"),
       {{1, {{4, "19.5"}}, {{10, "Output", "50.520833333333336"}}}}},
      {"unconnected Temperature: Output and Error 0", LogicBlockJson(10, 1003), {{1, {}, {{10, "Output", "0"}, {10, "Error", "0"}}}}},
      // A Proportional pin fed by a block whose output is still 0 must not
      // break the regulator: the band stays 1.0.
      {"a Proportional pin at 0 is refused", Pid("", LogicWire("DEC", "Proportional", 6)),
       {{1, {{4, "19.5"}, {6, "0"}}, {{10, "Undamped", "50.520833333333336"}}},
        {2, {}, {{10, "Undamped", "50.0625"}}},
        {3, {{6, "2"}}, {{10, "Undamped", "25.083333333333332"}}}}},
      {"a SampleTime of 0 counts as 1 s", Pid("{\"SampleTime\":0}"),
       {{1, {{4, "19.5"}}, {{10, "Undamped", "50.520833333333336"}}},
        {1.5, {}, {{10, "Undamped", "50.520833333333336"}}},
        {2, {}, {{10, "Undamped", "50.0625"}}}}},
  });
}

// The core alone: clamping anti-windup and what it refuses.
TEST(LogicsControl, PidCore) {
  double in = 19.5, out = 0, sp = 20;
  PID2 pid;
  ASSERT_EQ(0, PID2_init(&pid, &in, &out, &sp, 0.1, 1200, 1, 0, 0));
  EXPECT_EQ(0.1, pid.P);
  PID2_compute(&pid, 1);
  EXPECT_EQ(100, out);
  EXPECT_EQ(100, pid.raw);
  double k = (pid.outMax - pid.outMin) / pid.P, e = 0.5;
  EXPECT_NEAR(100, k * e + pid.integral + e * pid.D + pid.offset, 1e-9);  // the unclamped sum equals the limit
  in = 30;  // far below the limit now
  PID2_compute(&pid, 2);
  EXPECT_EQ(0, out);
  EXPECT_NEAR(0, k * -10 + pid.integral + (-10 - 0.5) * pid.D, 1e-9);

  // A band of 0 or less, or a negative I or D, leaves the tuning as it was;
  // at creation that is P 1.0.
  PID2 fresh;
  ASSERT_EQ(0, PID2_init(&fresh, &in, &out, &sp, 0, 5, 5, 0, 0));
  EXPECT_EQ(1.0, fresh.P);
  PID2_tune(&fresh, -1, 5, 5);
  PID2_tune(&fresh, 2, -5, 5);
  PID2_tune(&fresh, NAN, 5, 5);
  EXPECT_EQ(1.0, fresh.P);
  PID2_tune(&fresh, 2, 0, 0);
  EXPECT_EQ(2.0, fresh.P);
  EXPECT_EQ(0.0, fresh.I);
  PID2_setsampletime(&fresh, 0);
  EXPECT_EQ(1.0, fresh.sampleTime);
  PID2_setsampletime(&fresh, -3);
  EXPECT_EQ(1.0, fresh.sampleTime);
  PID2_limits(&fresh, 50, 50);  // min >= max: ignored
  EXPECT_EQ(100, fresh.outMax);

  // Integral 0 with a steady error of 1: the sum grows by 1 per computation.
  in = 19;
  PID2_compute(&fresh, 1);
  double before = fresh.integral;
  PID2_compute(&fresh, 2);
  EXPECT_NEAR(1.0, fresh.integral - before, 1e-12);

  // A computation without a finite error changes nothing.
  PID2 saved = fresh;
  double held = out;
  in = NAN;
  PID2_compute(&fresh, 3);
  EXPECT_EQ(saved.integral, fresh.integral);
  EXPECT_EQ(saved.prevError, fresh.prevError);
  EXPECT_EQ(saved.lastTime, fresh.lastTime);
  EXPECT_EQ(held, out);
  in = 19;
  PID2_compute(&fresh, 4);
  EXPECT_TRUE(std::isfinite(out));
}
