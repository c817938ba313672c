// Alarm blocks: Alarm against the real alarm store (its dynamic definition,
// inputs, outputs, reload and disposal), AnalogAlarm and MoldRisk as scenarios
// at chosen times.
#include <gtest/gtest.h>
#include <jansson.h>

#include "Alarms/Alarms.h"
#include "LogicJson.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "LogicRig.h"

using namespace tuvotest;

namespace {

std::string AlarmApp(const std::string& constants) {
  return LogicApp(LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2), LogicBlockJson(3, 2), LogicBlockJson(4, 4),
                             LogicBlockJson(10, 502, constants,
                                            LogicJoin({LogicWire("BOOL", "State", 1), LogicWire("BOOL", "Sign", 2),
                                                       LogicWire("BOOL", "Block", 3), LogicWire("DEC", "Delay", 4)}))}));
}

}  // namespace

TEST(LogicsAlarms, AnAlarmBlockDrivesItsDynamicAlarm) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(0, Alarms_Initialize());
  const std::string id = BlockUuid(10);
  Logic* app = rig.Load(AlarmApp("{\"Title\":\"Boiler\",\"Description\":\"Too hot\",\"Delay\":2500}"));
  ASSERT_NE(nullptr, app);
  AlarmDefinition* d = Alarms_FindDefinition(id.c_str());
  ASSERT_NE(nullptr, d);
  json_t* form = AlarmDefinition_ToJSON(d);
  EXPECT_TRUE(json_is_true(json_object_get(form, "dynamic")));
  EXPECT_STREQ("Boiler", json_string_value(json_object_get(form, "title")));
  EXPECT_STREQ("Too hot", json_string_value(json_object_get(form, "description")));
  EXPECT_EQ(2500, json_integer_value(json_object_get(form, "delay")));
  json_decref(form);

  // Delay input 2500.7 sets 2500 on every pass; State true raises after the delay.
  rig.SetDec(app, 4, 2500.7);
  rig.SetBool(app, 1, true);
  rig.Pass(app, 1.0);
  EXPECT_EQ(2500u, d->delay);
  Alarms_TaskFunc(g_Alarms->task, 1000);  // the delay starts
  rig.Pass(app, 1.5);
  EXPECT_NEAR(2000, rig.Dec(app, 10, "Delay"), 1e-9);
  EXPECT_FALSE(rig.Bool(app, 10, "Active"));
  d->delay = 1;  // changed behind the block: the next pass writes 2500 again
  rig.Pass(app, 2.0);
  EXPECT_EQ(2500u, d->delay);
  Alarms_TaskFunc(g_Alarms->task, 3500);
  rig.Pass(app, 3.6);
  EXPECT_TRUE(rig.Bool(app, 10, "Active"));
  EXPECT_NEAR(1, rig.Dec(app, 10, "Counter"), 1e-9);
  EXPECT_NEAR(0, rig.Dec(app, 10, "Delay"), 1e-9);

  // Sign on a change of the input; Block likewise.
  rig.SetBool(app, 2, true);
  rig.Pass(app, 4.0);
  EXPECT_TRUE(rig.Bool(app, 10, "Signed"));
  EXPECT_NEAR(0, rig.Dec(app, 10, "Counter"), 1e-9);
  Alarms_Unsign(id.c_str());  // behind the block: an unchanged input does not sign again
  rig.Pass(app, 5.0);
  EXPECT_FALSE(rig.Bool(app, 10, "Signed"));
  rig.SetBool(app, 3, true);
  rig.Pass(app, 6.0);
  EXPECT_TRUE(rig.Bool(app, 10, "Blocked"));

  // Disposal removes the definition and keeps its file; a reload under the
  // same uuid brings the state back.
  Alarms_SaveDirtyDefinitions();
  rig.Unload(app);
  EXPECT_EQ(nullptr, Alarms_FindDefinition(id.c_str()));
  EXPECT_TRUE(rig.vd.Exists("alarms/" + id + ".alarm"));
  app = rig.Load(AlarmApp("{\"Title\":\"Boiler 2\",\"Delay\":2500}"));
  ASSERT_NE(nullptr, app);
  d = Alarms_FindDefinition(id.c_str());
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(1, d->alarming);
  EXPECT_EQ(1, d->blocked);
  EXPECT_STREQ("Boiler 2", d->title);
  // A Sign input already true at load signs on the first pass.
  rig.SetBool(app, 2, true);
  rig.Pass(app, 1.0);
  EXPECT_EQ(1, d->isSigned);
  rig.Unload(app);
  Alarms_Dispose();

  // Without a store the outputs read 0.
  app = rig.Load(AlarmApp("{}"));
  ASSERT_NE(nullptr, app);
  rig.SetBool(app, 1, true);
  rig.Pass(app, 1.0);
  EXPECT_FALSE(rig.Bool(app, 10, "Active"));
  EXPECT_NEAR(0, rig.Dec(app, 10, "Counter"), 1e-9);
}

TEST(LogicsAlarms, AnalogAlarmAndMoldRiskScenarios) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  struct Scenario {
    const char* what;
    std::string blocks;
    std::vector<LogicStep> steps;
  };
  auto analog = [](const char* constants) {
    return LogicJoin({LogicBlockJson(4, 4), LogicBlockJson(1, 2),
                      LogicBlockJson(10, 1303, constants,
                                     LogicJoin({LogicWire("DEC", "Input", 4), LogicWire("BOOL", "Disable", 1)}))});
  };
  const char* base = "{\"Type\":0,\"Reference\":20,\"ReferenceShift\":1,\"Differential\":2,\"DelayTime\":10}";
  std::vector<LogicStep> high = {{1, {{4, "21"}}, {{10, "TimeToAlarm", "10"}, {10, "Status", "0"}}},
                                 {2, {}, {{10, "TimeToAlarm", "9"}}},
                                 {10, {}, {{10, "TimeToAlarm", "1"}, {10, "Status", "0"}}},
                                 {11, {}, {{10, "TimeToAlarm", "0"}, {10, "Status", "1"}}},
                                 {12, {{4, "19.5"}}, {{10, "Status", "1"}}},
                                 {13, {{4, "19"}}, {{10, "Status", "0"}, {10, "TimeToAlarm", "0"}}}};
  const Scenario scenarios[] = {
      {"Type 0 alarms from 10 s at 21 and ends at 19", analog(base), high},
      {"Type 1 alarms at 21 or less and ends at 23",
       analog("{\"Type\":1,\"Reference\":20,\"ReferenceShift\":1,\"Differential\":2,\"DelayTime\":10}"),
       {{1, {{4, "25"}}, {{10, "TimeToAlarm", "0"}}},
        {2, {{4, "21"}}, {{10, "TimeToAlarm", "10"}}},
        {12, {}, {{10, "Status", "1"}}},
        {13, {{4, "22.9"}}, {{10, "Status", "1"}}},
        {14, {{4, "23"}}, {{10, "Status", "0"}}}}},
      {"DelayTime 0 alarms on the second pass",
       analog("{\"Type\":0,\"Reference\":20,\"DelayTime\":0}"),
       {{1, {{4, "20"}}, {{10, "Status", "0"}, {10, "TimeToAlarm", "0"}}}, {2, {}, {{10, "Status", "1"}}}}},
      {"Type 2 never alarms", analog("{\"Type\":2,\"Reference\":20}"),
       {{1, {{4, "100"}}, {{10, "Status", "0"}}}, {50, {{4, "-100"}}, {{10, "Status", "0"}, {10, "TimeToAlarm", "0"}}}}},
      {"Disable gives false and 0", analog(base),
       {{1, {{4, "21"}}, {{10, "TimeToAlarm", "10"}}},
        {2, {{1, "1"}}, {{10, "TimeToAlarm", "0"}, {10, "Status", "0"}}},
        {20, {}, {{10, "Status", "0"}}}}},
      {"MoldRisk stays 0 for any inputs",
       LogicJoin({LogicBlockJson(4, 4), LogicBlockJson(5, 4),
                  LogicBlockJson(10, 1304, "", LogicJoin({LogicWire("DEC", "Temperature", 4), LogicWire("DEC", "Humidity", 5)}))}),
       {{1, {{4, "25"}, {5, "95"}}, {{10, "Risk", "0"}, {10, "Cumulative", "0"}, {10, "Flag", "0"}}},
        {2, {}, {{10, "Risk", "0"}, {10, "Cumulative", "0"}, {10, "Anything", "0"}}},
        {3600, {{4, "-5"}, {5, "10"}}, {{10, "Cumulative", "0"}, {10, "Flag", "0"}}}}},
      {"MoldRisk with TrigThreshold -1 sets the flag on the second pass",
       LogicJoin({LogicBlockJson(4, 4), LogicBlockJson(5, 4),
                  LogicBlockJson(10, 1304, "{\"TrigThreshold\":-1}",
                                 LogicJoin({LogicWire("DEC", "Temperature", 4), LogicWire("DEC", "Humidity", 5)}))}),
       {{1, {}, {{10, "Trigger", "0"}}}, {2, {}, {{10, "Trigger", "1"}}}}},
      {"MoldRisk with Humidity unconnected gives zeros",
       LogicJoin({LogicBlockJson(4, 4),
                  LogicBlockJson(10, 1304, "{\"TrigThreshold\":-1}", LogicWire("DEC", "Temperature", 4))}),
       {{1, {}, {{10, "Trigger", "0"}}}, {2, {}, {{10, "Trigger", "0"}, {10, "Risk", "0"}}}}},
  };
  for (const Scenario& s : scenarios) {
    Logic* app = rig.Load(LogicApp(s.blocks));
    ASSERT_NE(nullptr, app) << s.what;
    LogicRun(rig, app, s.steps, s.what);
    rig.Unload(app);
  }
  EXPECT_EQ(0.0, Logics_MoldRisk_CalculateRisk());
}
