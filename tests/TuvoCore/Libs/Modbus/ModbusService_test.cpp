// The service "Modbus" in process: registration, its settings, Start with the
// model "MBS", the work over the Modbus devices, Stop (every daemon ended, its
// socket gone, the devices kept) and a later Start that gives the devices their
// records again without doubling a point.
#include "Modbus/ModbusService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusMasterDevice.h"
#include "Modbus/ModbusSlaveDevice.h"
#include "ModbusRig.h"
#include "ProcessTestSupport.h"
#include "Services/Services.h"

using namespace tuvotest;

namespace {

const char* kMaster = "6a1d2c3b-4e5f-4a60-8b7c-9d0e1f2a3b4c";
const char* kSlave = "7b2e3d4c-5f60-4b71-9c8d-0e1f2a3b4c5d";

class ModbusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    BecomeSubreaper();
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, ModbusService_Initialize());
    ASSERT_EQ(1, ModbusService_Initialize());
    service = g_ModbusService->service;
  }
  void TearDown() override {
    ModbusService_Dispose();
    Services_DisposeGlobal();
  }
  json_t* StoredApp() {
    json_t* cfg = rig.vd.Load(std::string("apps/") + MODBUSSERVICE_UUID + "/config.json");
    json_t* app = json_incref(json_object_get(cfg, "app"));
    json_decref(cfg);
    return app;
  }
  void UseStandIn() {
    ASSERT_EQ(0, Service_SetConfig(service, json_pack("{s:s}", "daemon_path", ModbusStandInPath().c_str())));
  }
  VirtualDevice* Make(const char* id, const std::string& data) {
    VirtualDevice* d = nullptr;
    EXPECT_EQ(0, rig.vd.Create("MBS", ("{\"id\":\"" + std::string(id) + "\",\"name\":\"" + id +
                                       "\",\"model\":\"MBS\",\"data\":" + data + "}")
                                          .c_str(),
                               &d));
    return d;
  }
  ModbusRig rig;
  Service* service = nullptr;
};

TEST_F(ModbusServiceTest, RegistersAndNormalisesItsSettings) {
  EXPECT_STREQ("Modbus", service->name);
  EXPECT_STREQ("5881095", service->icon);
  EXPECT_STREQ(MODBUSSERVICE_UUID, service->uuid.text);
  EXPECT_EQ(1, service->enabled);
  EXPECT_EQ(nullptr, service->OnMessage);
  ASSERT_EQ(0, Service_Start(service));
  json_t* app = StoredApp();
  EXPECT_EQ("{\"daemon_path\":\"/usr/bin/ModbusDaemon\"}", VirtualDeviceRig::Compact(app));
  json_decref(app);
  EXPECT_NE(nullptr, g_ModbusMasterRegistry);
  EXPECT_NE(nullptr, VirtualManager_GetModel("MBS"));
  EXPECT_STREQ("Modbus Device", VirtualManager_GetModel("MBS")->description);
  // No Modbus devices: nothing to do, so the service's task rests a second.
  EXPECT_EQ(1, ModbusService_Work(g_ModbusService, 0));
  std::string longPath = "/" + std::string(299, 'x');
  Service_SetConfig(service, json_pack("{s:s, s:i}", "daemon_path", longPath.c_str(), "other", 1));
  EXPECT_EQ(255u, strlen(g_ModbusService->daemonPath));
  app = StoredApp();
  EXPECT_EQ(1u, json_object_size(app));  // only the path is kept
  EXPECT_EQ(255u, strlen(json_string_value(json_object_get(app, "daemon_path"))));
  json_decref(app);
  EXPECT_EQ(0, Service_Stop(service));
  EXPECT_EQ(nullptr, g_ModbusMasterRegistry);
}

TEST_F(ModbusServiceTest, StopEndsEveryDaemonAndALaterStartTakesTheDevicesUpAgain) {
  UseStandIn();
  ASSERT_EQ(0, Service_Start(service));
  const std::string points =
      "[{\"name\":\"in\",\"direction\":0,\"type\":2,\"modbus_address\":10},"
      "{\"name\":\"out\",\"direction\":1,\"type\":2,\"modbus_address\":11}]";
  VirtualDevice* m = Make(kMaster, "{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"points\":" +
                                       points + "}");
  VirtualDevice* s = Make(kSlave, "{\"type\":\"slave\",\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":1503,\"points\":" +
                                      points + "}");
  ASSERT_TRUE(m != nullptr && s != nullptr);
  auto ready = [&] {
    return m->handle != nullptr && s->handle != nullptr &&
           ModbusMaster_IsReady(static_cast<ModbusMasterDevice*>(m->handle)->master) &&
           ModbusDaemon_IsReady(&static_cast<ModbusSlaveDevice*>(s->handle)->daemon);
  };
  ASSERT_TRUE(rig.Pump(ready));
  // The work writes what a client wrote, into the unit and into the slave's table.
  ComValue v;
  ComValue_SetUInt16(&v, 42);
  ASSERT_EQ(0, VirtualPoint_WriteValue(static_cast<VirtualPoint*>(m->points.first->item), &v));
  ASSERT_EQ(0, VirtualPoint_WriteValue(static_cast<VirtualPoint*>(s->points.first->item), &v));
  EXPECT_EQ(1, ModbusService_Work(g_ModbusService, 0));
  ASSERT_TRUE(WaitUntil([&] { return rig.StandInCount("rx 03 00 08 01 06 00 0A 00 01 00 2A") == 1; }, 5000));
  ASSERT_TRUE(WaitUntil([&] { return rig.StandInCount("rx 07 00 07 03 00 0A 00 01 00 2A") == 1; }, 5000));

  pid_t pm = static_cast<ModbusMasterDevice*>(m->handle)->master->daemon.pid;
  pid_t ps = static_cast<ModbusSlaveDevice*>(s->handle)->daemon.pid;
  ASSERT_TRUE(FileExists(rig.Tmp("modbus_master_127.0.0.1_1502.sock")));
  ASSERT_TRUE(FileExists(rig.Tmp("modbus_slave_127.0.0.1_1503.sock")));
  ASSERT_EQ(0, Service_Stop(service));
  EXPECT_EQ(0, ProcState(pm));
  EXPECT_EQ(0, ProcState(ps));
  EXPECT_FALSE(FileExists(rig.Tmp("modbus_master_127.0.0.1_1502.sock")));
  EXPECT_FALSE(FileExists(rig.Tmp("modbus_slave_127.0.0.1_1503.sock")));
  EXPECT_EQ(nullptr, m->handle);
  EXPECT_EQ(nullptr, s->handle);
  EXPECT_EQ(2u, g_VirtualManager->devices.count);  // still listed
  EXPECT_EQ(1, ModbusService_Work(g_ModbusService, 0));

  ASSERT_EQ(0, Service_Start(service));
  ASSERT_TRUE(rig.Pump(ready));
  EXPECT_EQ(2u, m->points.count);
  EXPECT_EQ(2u, s->points.count);
  EXPECT_EQ(2, static_cast<ModbusMasterDevice*>(m->handle)->pointCount);
}

}  // namespace
