// Clock and sun blocks in a registered application: a TimeCounter between
// published points keeps its count across a restart of the service (the
// engine's in-process path), and a Solar block's points agree with NOAA's
// calculator (Debian's Python) for today.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Logics/LogicsService.h"
#include "NoaaSun.h"
#include "TestSupport.h"
#include "VirtualDevice/VirtualManager.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char* kId = "8a4c2e6f-1b3d-4f5a-9c7e-2d4f6a8c0e1b";

std::string PointText(const char* name) {
  VirtualPoint* p = nullptr;
  std::string address = std::string(kId) + "." + name;
  if (VirtualManager_GetPoint(address.c_str(), &p) != 0 || p == nullptr) return "<none>";
  return ComValue_ToString(&p->value);
}

double PointNumber(const char* name) {
  double d = -1;
  if (sscanf(PointText(name).c_str(), "DOUBLE(%lf)", &d) != 1) return -1;
  return d;
}

void WriteBool(const char* name, bool on) {
  VirtualPoint* in = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint((std::string(kId) + "." + name).c_str(), &in)) << name;
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetBool(&v, on);
  ASSERT_EQ(0, VirtualPoint_WriteValue(in, &v));
}

}  // namespace

TEST(LogicsClocksService, RuntimeSurvivesARestartAndSunTimesMatchNoaa) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string app = LogicApp(LogicJoin(
      {LogicBlockJson(1, 2, "{\"Scope\":3,\"Name\":\"Run\",\"LogInterval\":0}"),
       LogicBlockJson(2, 611, "", LogicWire("BOOL", "Active", 1)),
       LogicBlockJson(3, 5, "{\"Scope\":3,\"Name\":\"Runtime\"}", LogicWire("DEC", "Input", 2, "Time")),
       LogicBlockJson(4, 609, "{\"Latitude\":59.3293,\"Longitude\":18.0686}"),
       LogicBlockJson(5, 5, "{\"Scope\":3,\"Name\":\"Sunrise\"}", LogicWire("DEC", "Input", 4, "TodaysSunrise")),
       LogicBlockJson(6, 5, "{\"Scope\":3,\"Name\":\"Sunset\"}", LogicWire("DEC", "Input", 4, "TodaysSunset"))}));
  ASSERT_EQ(0, rig.Register(kId, "Clocks", app));
  Logic* logic = rig.App(kId);
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1.0);
  WriteBool("Run", true);
  for (double t = 2; t <= 32; t += 1) rig.Pass(logic, t);
  EXPECT_EQ("DOUBLE(30.0000)", PointText("Runtime"));

  // Today's sun at Stockholm, UTC, from the independent calculator.
  time_t now = (time_t)SystemTime();
  struct tm utc;
  ASSERT_NE(nullptr, gmtime_r(&now, &utc));
  char query[96];
  snprintf(query, sizeof query, "E %d %d %d 59.3293 18.0686 0", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  std::vector<std::string> answer = AskPythonLines(kNoaaScript, {query});
  ASSERT_EQ(1u, answer.size());
  double riseHours = 0, setHours = 0;
  ASSERT_EQ(2, sscanf(answer[0].c_str(), "%lf %lf", &riseHours, &setHours)) << answer[0];
  double midnight = (double)(now - now % 86400);
  EXPECT_NEAR(midnight + riseHours * 3600, PointNumber("Sunrise"), 120) << PointText("Sunrise");
  EXPECT_NEAR(midnight + setHours * 3600, PointNumber("Sunset"), 120) << PointText("Sunset");

  // Restart: the application and the service go and come back.
  ASSERT_EQ(0, LogicsService_UnregisterLogic(kId));
  LogicsService_Dispose();
  ASSERT_EQ(0, LogicsService_Initialize());
  ASSERT_EQ(0, rig.Register(kId, "Clocks", app));
  logic = rig.App(kId);
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1.0);
  rig.Pass(logic, 1.5);
  EXPECT_EQ("DOUBLE(30.0000)", PointText("Runtime"));
  WriteBool("Run", true);
  for (double t = 2; t <= 7; t += 1) rig.Pass(logic, t);
  EXPECT_EQ("DOUBLE(35.0000)", PointText("Runtime"));
}
