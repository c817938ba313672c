// Math, If, Span, Min, Max, Dewpoint, Constant, AnalogScaler and Average: one
// table of passes per family on the engine's rig.
#include <gtest/gtest.h>

#include <cmath>

#include "LogicJson.h"
#include "LogicRig.h"

using namespace tuvotest;

namespace {

struct Scenario {
  const char* what;
  std::string blocks;
  std::vector<LogicStep> steps;
};

// 4, 5 and 6 DecimalInput.
std::string Sources() { return LogicJoin({LogicBlockJson(4, 4), LogicBlockJson(5, 4), LogicBlockJson(6, 4)}); }

std::string Two(int type, const std::string& constants) {
  return LogicBlockJson(10, type, constants, LogicJoin({LogicWire("DEC", "Input1", 4), LogicWire("DEC", "Input2", 5)}));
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

}  // namespace

TEST(LogicsMath, MathAndIf) {
  RunScenarios({
      {"Math Type 3: a quotient, 0 when either operand is 0",
       Two(701, "{\"Type\":3}"),
       {{1, {{4, "7"}, {5, "2"}}, {{10, "Output", "3.5"}, {10, "Error", "0"}}},
        {2, {{5, "0"}}, {{10, "Output", "0"}, {10, "Error", "0"}}},
        {3, {{4, "0"}}, {{10, "Output", "0"}, {10, "Error", "0"}}},
        {4, {{4, "0"}, {5, "5"}}, {{10, "Output", "0"}}}}},
      {"Math Types 0 to 2 on the constants while unconnected",
       LogicJoin({LogicBlockJson(10, 701, "{\"Input1\":4,\"Input2\":\"1.5\"}"),
                  LogicBlockJson(11, 701, "{\"Type\":1,\"Input1\":4,\"Input2\":1.5}"),
                  LogicBlockJson(12, 701, "{\"Type\":2,\"Input1\":4,\"Input2\":1.5}")}),
       {{1, {}, {{10, "Output", "5.5"}, {11, "Output", "2.5"}, {12, "Output", "6"}}}}},
      {"Math Type 4: fmod keeps the sign of Input1", Two(701, "{\"Type\":4}"),
       {{1, {{4, "-7"}, {5, "3"}}, {{10, "Output", "-1"}}}}},
      {"Math Types 5 to 9 on Input1",
       LogicJoin({LogicBlockJson(10, 701, "{\"Type\":5}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(11, 701, "{\"Type\":6}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(12, 701, "{\"Type\":7}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(13, 701, "{\"Type\":8}", LogicWire("DEC", "Input1", 5)),
                  LogicBlockJson(14, 701, "{\"Type\":9}", LogicWire("DEC", "Input1", 5))}),
       {{1, {{4, "-2.5"}, {5, "1.5707963267948966"}},
         {{10, "Output", "2.5"}, {11, "Output", "-3"}, {12, "Output", "-2"}, {13, "Output", "1"}, {14, "Output", "0"}}}}},
      {"Math Type 12 keeps Output", Two(701, "{\"Type\":12}"), {{1, {{4, "7"}}, {{10, "Output", "0"}, {10, "Error", "0"}}}}},
      {"If by Type; nothing connected compares 0 with 0",
       LogicJoin({LogicBlockJson(10, 702), LogicBlockJson(11, 702, "{\"Type\":1}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(12, 702, "{\"Type\":2,\"Input2\":3}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(13, 702, "{\"Type\":3,\"Input2\":3}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(14, 702, "{\"Type\":4,\"Input2\":3}", LogicWire("DEC", "Input1", 4)),
                  LogicBlockJson(15, 702, "{\"Type\":5}", LogicWire("DEC", "Input1", 4))}),
       {{1, {{4, "3"}}, {{10, "Output", "1"}, {11, "Output", "1"}, {12, "Output", "0"}, {13, "Output", "1"},
                          {14, "Output", "1"}, {15, "Output", "0"}}},
        {2, {{4, "nan"}}, {{11, "Output", "0"}, {12, "Output", "0"}, {13, "Output", "0"}, {14, "Output", "0"}}}}},
  });
}

// NaN is not comparable with EXPECT_NEAR: checked by hand.
TEST(LogicsMath, NanGivesErrorUntilTheNextNumber) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), Two(701, "{\"Type\":0}"), LogicBlockJson(11, 701, "{\"Type\":12}", LogicWire("DEC", "Input1", 4)),
                                              LogicBlockJson(12, 702, "{\"Type\":0}", LogicJoin({LogicWire("DEC", "Input1", 4), LogicWire("DEC", "Input2", 4)}))})));
  ASSERT_NE(nullptr, logic);
  rig.SetDec(logic, 4, NAN);
  rig.SetDec(logic, 5, 1);
  rig.Pass(logic, 1);
  EXPECT_TRUE(std::isnan(rig.Dec(logic, 10, "Output")));
  EXPECT_TRUE(rig.Bool(logic, 10, "Error"));
  EXPECT_FALSE(rig.Bool(logic, 11, "Error"));  // Type 12 keeps its 0
  EXPECT_FALSE(rig.Bool(logic, 12, "Output"));  // NaN = NaN is false
  rig.SetDec(logic, 4, 2);
  rig.Pass(logic, 2);
  EXPECT_DOUBLE_EQ(3, rig.Dec(logic, 10, "Output"));
  EXPECT_FALSE(rig.Bool(logic, 10, "Error"));
}

TEST(LogicsMath, SpanMinMaxAverage) {
  auto span = [](const char* clamp) {
    return LogicBlockJson(10, 703, std::string("{\"X1\":0,\"X2\":10,\"Y1\":0,\"Y2\":100") + clamp + "}",
                          LogicWire("DEC", "Input", 4));
  };
  auto average = [](const char* constants, bool percent) {
    return LogicBlockJson(10, 711, constants,
                          LogicJoin({LogicWire("DEC", "Input1", 4), LogicWire("DEC", "Input2", 5),
                                     percent ? LogicWire("DEC", "Percent", 6) : ""}));
  };
  RunScenarios({
      {"Span clamped", span(""),
       {{1, {{4, "5"}}, {{10, "Output", "50"}}}, {2, {{4, "-3"}}, {{10, "Output", "0"}}},
        {3, {{4, "12"}}, {{10, "Output", "100"}}}}},
      {"Span unclamped passes the input through", span(",\"Y1Clamp\":false,\"Y2Clamp\":false"),
       {{1, {{4, "-3"}}, {{10, "Output", "-3"}}}, {2, {{4, "12"}}, {{10, "Output", "12"}}},
        {3, {{4, "2.5"}}, {{10, "Output", "25"}}}}},
      {"Span X1 = X2 = 5",
       LogicJoin({LogicBlockJson(10, 703, "{\"X1\":5,\"X2\":5,\"Y1\":7,\"Y2\":9}", LogicWire("DEC", "Input", 4)),
                  LogicBlockJson(11, 703, "{\"X1\":5,\"X2\":5,\"Y1\":7,\"Y2\":9,\"Y1Clamp\":false}",
                                 LogicWire("DEC", "Input", 4))}),
       {{1, {{4, "5"}}, {{10, "Output", "7"}, {11, "Output", "5"}}}}},
      {"Span pins replace the constants",
       LogicBlockJson(10, 703, "{\"X1\":0,\"X2\":10,\"Y1\":0,\"Y2\":100}",
                      LogicJoin({LogicWire("DEC", "Input", 4), LogicWire("DEC", "Y2", 5)})),
       {{1, {{4, "5"}, {5, "10"}}, {{10, "Output", "5"}}}}},
      {"Min takes B on a tie", Two(704, "{\"Factor1\":2}"),
       {{1, {{4, "1"}, {5, "3"}}, {{10, "Output", "2"}, {10, "Selected", "0"}}},
        {2, {{4, "1.5"}}, {{10, "Output", "3"}, {10, "Selected", "1"}}},
        {3, {{4, "4"}}, {{10, "Output", "3"}, {10, "Selected", "1"}}}}},
      {"Max takes B on a tie", Two(705, "{\"Factor2\":0.5}"),
       {{1, {{4, "1"}, {5, "4"}}, {{10, "Output", "2"}, {10, "Selected", "1"}}},
        {2, {{4, "3"}}, {{10, "Output", "3"}, {10, "Selected", "0"}}},
        {3, {{4, "2"}}, {{10, "Output", "2"}, {10, "Selected", "1"}}}}},
      {"Min and Max on constants", LogicJoin({LogicBlockJson(10, 704, "{\"Input1\":3,\"Input2\":-1}"), LogicBlockJson(11, 705)}),
       {{1, {}, {{10, "Output", "-1"}, {10, "Selected", "1"}, {11, "Output", "1"}, {11, "Selected", "1"}}}}},
      {"Average Percent 150 extrapolates", average("", true),
       {{1, {{4, "10"}, {5, "2"}, {6, "150"}}, {{10, "Output", "14"}}},
        {2, {{6, "100"}}, {{10, "Output", "10"}}},
        {3, {{6, "0"}}, {{10, "Output", "2"}}}}},
      {"Average without Percent: the mean", average("", false), {{1, {{4, "10"}, {5, "2"}}, {{10, "Output", "6"}}}}},
      {"Average Percent constant", average("{\"Percent\":25}", false), {{1, {{4, "10"}, {5, "2"}}, {{10, "Output", "4"}}}}},
  });
}

TEST(LogicsMath, DewpointConstantAndScaler) {
  auto dew = LogicBlockJson(10, 707, "", LogicJoin({LogicWire("DEC", "Temperature", 4), LogicWire("DEC", "Humidity", 5)}));
  auto scaler = [](const char* curve, int id = 10) {
    return LogicBlockJson(id, 710, std::string("{\"Curve\":\"") + curve + "\"}", LogicWire("DEC", "Input", 4));
  };
  {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  struct DewCase {
    double t, h, want;
  } dews[] = {{20, 50, 9.2611}, {25, 80, 21.3089}, {20, 0, 0}, {20, -5, 0}};
  Logic* logic = rig.Load(LogicApp(LogicJoin({Sources(), dew, LogicBlockJson(11, 707, "", LogicWire("DEC", "Temperature", 4))})));
  ASSERT_NE(nullptr, logic);
  double at = 1;
  for (const DewCase& c : dews) {
    rig.SetDec(logic, 4, c.t);
    rig.SetDec(logic, 5, c.h);
    rig.Pass(logic, at++);
    EXPECT_NEAR(c.want, rig.Dec(logic, 10, "Output"), 1e-4) << c.t << " C, " << c.h << " %";
  }
  // Humidity unconnected: Output stays where it was (0 at creation).
  EXPECT_EQ(0, rig.Dec(logic, 11, "Output"));
  rig.Unload(logic);
  }

  RunScenarios({
      {"Constant texts",
       LogicJoin({LogicBlockJson(10, 708, "{\"Value\":\"TRUE\"}"), LogicBlockJson(11, 708, "{\"Value\":\"12.5abc\"}"),
                  LogicBlockJson(12, 708, "{\"Value\":5}"), LogicBlockJson(13, 708, "{\"Value\":\"true\"}"),
                  LogicBlockJson(14, 708)}),
       {{1, {},
         {{10, "Boolean", "1"}, {10, "Decimal", "0"}, {10, "String", "TRUE"}, {11, "Decimal", "12.5"},
          {11, "Boolean", "0"}, {12, "Decimal", "0"}, {12, "String", ""}, {12, "Boolean", "0"},
          {13, "Boolean", "1"}, {14, "String", ""}}}}},
      {"AnalogScaler on 0>0;10>100;20>150", scaler("20>150;0>0;10>100"),
       {{1, {{4, "15"}}, {{10, "Output", "125"}, {10, "Error", "0"}, {10, "SaturatedHigh", "0"}}},
        {2, {{4, "25"}}, {{10, "Output", "150"}, {10, "SaturatedHigh", "1"}, {10, "SaturatedLow", "0"}}},
        {3, {{4, "-1"}}, {{10, "Output", "0"}, {10, "SaturatedLow", "1"}, {10, "SaturatedHigh", "0"}}},
        {4, {{4, "0"}}, {{10, "Output", "0"}, {10, "SaturatedLow", "0"}}},
        {5, {{4, "10"}}, {{10, "Output", "100"}}},
        {6, {{4, "20"}}, {{10, "Output", "150"}, {10, "SaturatedHigh", "0"}}}}},
      {"AnalogScaler curves that cannot be used",
       LogicJoin({scaler("0>0;0>5", 10), scaler("0>0;x;10>100", 11), scaler(";;", 12), scaler("", 13),
                  scaler("5>1", 14)}),
       {{1, {{4, "5"}},
         {{10, "Error", "1"}, {11, "Error", "1"}, {11, "Output", "0"}, {12, "Error", "1"}, {13, "Error", "1"},
          {14, "Error", "0"}, {14, "Output", "1"}}},
        {2, {{4, "7"}}, {{10, "Error", "1"}, {11, "Error", "1"}, {12, "Error", "1"}, {14, "SaturatedHigh", "1"}}}}},
  });
}
