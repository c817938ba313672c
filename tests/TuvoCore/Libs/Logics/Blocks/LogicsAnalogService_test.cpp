// Math and counter blocks in a registered application: point writes reach a
// Dewpoint through published points, and a PulseCounter's count survives a
// restart of the service (the engine's in-process path).
#include <gtest/gtest.h>

#include <string>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Logics/LogicsService.h"
#include "VirtualDevice/VirtualManager.h"

using namespace tuvotest;

namespace {

const char* kId = "6f2d1b4c-8e3a-4d7f-9b0c-1a2b3c4d5e6f";

std::string PointText(const char* name) {
  VirtualPoint* p = nullptr;
  std::string address = std::string(kId) + "." + name;
  if (VirtualManager_GetPoint(address.c_str(), &p) != 0 || p == nullptr) return "<none>";
  return ComValue_ToString(&p->value);
}

void Write(const char* name, const ComValue& v) {
  VirtualPoint* in = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint((std::string(kId) + "." + name).c_str(), &in)) << name;
  ASSERT_EQ(0, VirtualPoint_WriteValue(in, &v));
}

void WriteDec(const char* name, double d) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, d, 1);
  Write(name, v);
}

void WriteBool(const char* name, bool b) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetBool(&v, b);
  Write(name, v);
}

}  // namespace

TEST(LogicsAnalogService, DewpointAndACountThatSurvivesARestart) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string app = LogicApp(LogicJoin(
      {LogicBlockJson(1, 4, "{\"Scope\":3,\"Name\":\"T\",\"LogInterval\":0}"),
       LogicBlockJson(2, 4, "{\"Scope\":3,\"Name\":\"RH\",\"LogInterval\":0}"),
       LogicBlockJson(3, 707, "", LogicJoin({LogicWire("DEC", "Temperature", 1), LogicWire("DEC", "Humidity", 2)})),
       LogicBlockJson(4, 5, "{\"Scope\":3,\"Name\":\"DP\"}", LogicWire("DEC", "Input", 3)),
       LogicBlockJson(5, 2, "{\"Scope\":3,\"Name\":\"Pulse\",\"LogInterval\":0}"),
       LogicBlockJson(6, 706, "", LogicWire("BOOL", "Input", 5)),
       LogicBlockJson(7, 5, "{\"Scope\":3,\"Name\":\"Count\"}", LogicWire("DEC", "Input", 6))}));
  ASSERT_EQ(0, rig.Register(kId, "Climate", app));
  Logic* logic = rig.App(kId);
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1.0);
  WriteDec("T", 20);
  WriteDec("RH", 50);
  rig.Pass(logic, 2.0);
  rig.Pass(logic, 2.5);
  EXPECT_EQ("DOUBLE(9.2611)", PointText("DP"));
  for (int i = 0; i < 3; i++) {
    WriteBool("Pulse", true);
    rig.Pass(logic, 3.0 + i);
    WriteBool("Pulse", false);
    rig.Pass(logic, 3.5 + i);
  }
  EXPECT_EQ("DOUBLE(3.0000)", PointText("Count"));

  // Restart: the application and the service go and come back.
  ASSERT_EQ(0, LogicsService_UnregisterLogic(kId));
  EXPECT_EQ("<none>", PointText("Count"));
  LogicsService_Dispose();
  ASSERT_EQ(0, LogicsService_Initialize());
  ASSERT_EQ(0, rig.Register(kId, "Climate", app));
  logic = rig.App(kId);
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1.0);
  rig.Pass(logic, 1.5);
  EXPECT_EQ("DOUBLE(3.0000)", PointText("Count"));
  WriteBool("Pulse", true);  // the point kept its last value (false) across the restart
  rig.Pass(logic, 2.0);
  rig.Pass(logic, 2.5);
  EXPECT_EQ("DOUBLE(4.0000)", PointText("Count"));
}
