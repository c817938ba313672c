// Blocks in a registered application: point writes drive a ToggleSwitch and
// a MinOnMinOff between published points, and both keep their state across a
// restart of the service (the engine's in-process path).
#include <gtest/gtest.h>

#include <string>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Logics/LogicsService.h"
#include "Platform/Platform.h"
#include "VirtualDevice/VirtualManager.h"

using namespace tuvotest;

namespace {

const char* kId = "5e1c0a3b-7d2f-4c6e-9a8b-0123456789ac";

std::string PointText(const char* name) {
  VirtualPoint* p = nullptr;
  std::string address = std::string(kId) + "." + name;
  if (VirtualManager_GetPoint(address.c_str(), &p) != 0 || p == nullptr) return "<none>";
  return ComValue_ToString(&p->value);
}

void Press(bool on) {
  VirtualPoint* in = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint((std::string(kId) + ".Press").c_str(), &in));
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetBool(&v, on);
  ASSERT_EQ(0, VirtualPoint_WriteValue(in, &v));
}

}  // namespace

TEST(LogicsBlocksService, ToggleAndHoldSurviveARestart) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  int64_t offset = Platform_ClockOffsetMS();
  const uint64_t base = 1800000000000ull;
  const std::string app = LogicApp(LogicJoin(
      {LogicBlockJson(1, 2, "{\"Scope\":3,\"Name\":\"Press\",\"LogInterval\":0}"),
       LogicBlockJson(2, 301, "{\"MinTime\":0.1}", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(3, 3, "{\"Scope\":3,\"Name\":\"Light\"}", LogicWire("BOOL", "Input", 2)),
       LogicBlockJson(4, 614, "{\"MinOn\":600,\"MinOff\":600}", LogicWire("BOOL", "Input", 2)),
       LogicBlockJson(5, 3, "{\"Scope\":3,\"Name\":\"Held\"}", LogicWire("BOOL", "Input", 4))}));
  ASSERT_EQ(0, rig.Register(kId, "Lights", app));
  Logic* logic = rig.App(kId);
  ASSERT_NE(nullptr, logic);
  ASSERT_EQ(0, Platform_SetRealtimeMS(base));
  // A press of 0.2 s flips the light on; the hold starts after the first pass.
  rig.Pass(logic, 1.0);
  Press(true);
  rig.Pass(logic, 2.0);
  rig.Pass(logic, 2.2);
  Press(false);
  rig.Pass(logic, 2.4);
  rig.Pass(logic, 2.6);
  EXPECT_EQ("BOOL(True)", PointText("Light"));
  EXPECT_EQ("BOOL(True)", PointText("Held"));
  // A second press switches it off; the hold keeps "Held" on.
  ASSERT_EQ(0, Platform_SetRealtimeMS(base + 10000));
  Press(true);
  rig.Pass(logic, 3.0);
  rig.Pass(logic, 3.2);
  Press(false);
  rig.Pass(logic, 3.4);
  rig.Pass(logic, 3.6);
  EXPECT_EQ("BOOL(False)", PointText("Light"));
  EXPECT_EQ("BOOL(True)", PointText("Held"));

  // Restart: the application and the service go (the device with its points)
  // and come back; the application is registered again, as at start-up.
  ASSERT_EQ(0, LogicsService_UnregisterLogic(kId));
  EXPECT_EQ("<none>", PointText("Light"));
  LogicsService_Dispose();
  ASSERT_EQ(0, LogicsService_Initialize());
  ASSERT_EQ(0, rig.Register(kId, "Lights", app));
  logic = rig.App(kId);
  ASSERT_NE(nullptr, logic);
  ASSERT_EQ(0, Platform_SetRealtimeMS(base + 20000));
  rig.Pass(logic, 1.0);
  rig.Pass(logic, 1.5);
  EXPECT_EQ("BOOL(False)", PointText("Light"));
  EXPECT_EQ("BOOL(True)", PointText("Held"));  // still within the 600 s of MinOn
  ASSERT_EQ(0, Platform_SetRealtimeMS(base + 601000));
  rig.Pass(logic, 2.0);  // the hold ends
  rig.Pass(logic, 2.5);  // the waiting change is taken
  EXPECT_EQ("BOOL(False)", PointText("Held"));
  Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offset));
}
