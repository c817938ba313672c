// Bus masters and their registry: lookup and limits, routing of the daemon's
// frames by unit, loss of the daemon, disposal; and the stand-in daemon over
// real Modbus (a libmodbus TCP server, an RTU slave on a socat pty pair).
#include "Modbus/ModbusMaster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Modbus/ModbusMasterDevice.h"
#include "ModbusRig.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

class ModbusMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    BecomeSubreaper();
    ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal(ModbusStandInPath().c_str()));
    ASSERT_EQ(1, ModbusMasterRegistry_InitializeGlobal("/elsewhere"));
    memset(units, 0, sizeof units);
  }
  void TearDown() override { ModbusMasterRegistry_DisposeGlobal(); }
  ModbusMasterDevice* Unit(int i, uint8_t id) {
    units[i].unitId = id;
    return &units[i];
  }
  static void Frame(ModbusMaster* m, const std::string& hex) {
    std::string f = HexBytes(hex);
    ModbusMaster_OnMessage(reinterpret_cast<const uint8_t*>(f.data()), reinterpret_cast<const uint8_t*>(f.data()) + 3,
                           m);
  }
  ModbusRig rig;
  ModbusMasterDevice units[40];
};

TEST_F(ModbusMasterTest, LookupIsExactAndTheFirstDeviceSetsTheBus) {
  ModbusMasterRegistry* r = g_ModbusMasterRegistry;
  EXPECT_EQ(ModbusStandInPath(), r->daemonPath);
  ModbusMaster* m = ModbusMasterRegistry_GetOrCreate(r, "/dev/ttyUSB0", 9600, 'N', 8, 1);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(m, ModbusMasterRegistry_GetOrCreate(r, "/dev/ttyUSB0", 19200, 'E', 7, 2));
  EXPECT_EQ(9600, m->baud);
  EXPECT_EQ('N', m->parity);
  EXPECT_EQ(m, ModbusMasterRegistry_Find(r, "/dev/ttyUSB0"));
  EXPECT_EQ(nullptr, ModbusMasterRegistry_Find(r, "/dev//ttyUSB0"));
  // The same port written another way is another name, but it may not get a
  // second daemon on the same line.
  EXPECT_EQ(nullptr, ModbusMasterRegistry_GetOrCreate(r, "/dev//ttyUSB0", 9600, 'N', 8, 1));
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMasterRegistry: Failed to initialize master for /dev//ttyUSB0"));
  ModbusMaster* t = ModbusMasterRegistry_GetOrCreateTCP(r, "127.0.0.1", 1502);
  ASSERT_NE(nullptr, t);
  EXPECT_STREQ("127.0.0.1:1502", t->name);
  EXPECT_EQ(t, ModbusMasterRegistry_Find(r, "127.0.0.1:1502"));
  EXPECT_EQ(nullptr, ModbusMasterRegistry_GetOrCreateTCP(r, "../etc", 1502));
  EXPECT_EQ(1, rig.vd.LogCount("Failed to initialize TCP master for ../etc:1502"));
  for (int port = 2; port <= 7; port++) ASSERT_NE(nullptr, ModbusMasterRegistry_GetOrCreateTCP(r, "127.0.0.1", port));
  EXPECT_EQ(8, r->count);
  EXPECT_EQ(nullptr, ModbusMasterRegistry_GetOrCreateTCP(r, "127.0.0.1", 9));
  EXPECT_EQ(nullptr, ModbusMasterRegistry_GetOrCreate(r, "/dev/ttyUSB9", 9600, 'N', 8, 1));
}

TEST_F(ModbusMasterTest, ThirtyTwoSlavesPerBus) {
  ModbusMaster* m = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", 1502);
  ASSERT_NE(nullptr, m);
  for (int i = 0; i < 32; i++) ASSERT_EQ(0, ModbusMaster_AddSlave(m, Unit(i, (uint8_t)i)));
  EXPECT_EQ(-1, ModbusMaster_AddSlave(m, Unit(32, 32)));
  ModbusMaster_RemoveSlave(m, &units[5]);
  EXPECT_EQ(31, m->slaveCount);
  ModbusMaster_RemoveSlave(m, &units[5]);  // not listed: nothing
  EXPECT_EQ(31, m->slaveCount);
  EXPECT_EQ(0, ModbusMaster_AddSlave(m, Unit(32, 32)));
  EXPECT_EQ(&units[32], m->slaves[5]);
}

TEST_F(ModbusMasterTest, FramesGoToTheLowestSlotWithTheUnit) {
  ModbusMaster* m = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", 1502);
  ASSERT_NE(nullptr, m);
  ModbusMaster_AddSlave(m, Unit(0, 1));
  ModbusMaster_AddSlave(m, Unit(1, 1));
  ModbusMaster_AddSlave(m, Unit(2, 2));
  Frame(m, "04 00 08 01 03 00 64 00 01 00 2A");
  EXPECT_EQ(1, units[0].online);
  EXPECT_EQ(0, units[1].online);
  Frame(m, "04 00 08 09 03 00 64 00 01 00 2A");
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMaster(127.0.0.1:1502): Value for unknown slave_id=9"));
  size_t before = rig.vd.log.lines.size();
  Frame(m, "05 00 08 09 03 00 64 00 00 00 91");
  Frame(m, "06 00 02 09 01");
  EXPECT_EQ(before, rig.vd.log.lines.size());  // unknown units: ignored quietly
  Frame(m, "06 00 02 02 01");
  EXPECT_EQ(1, units[2].online);
  Frame(m, "05 00 08 02 03 00 64 00 00 00 6F");  // another error keeps the unit online
  EXPECT_EQ(1, units[2].online);
  EXPECT_EQ(1, rig.vd.LogCount("Error slave_id=2 fc=3 addr=100 code=111"));
  Frame(m, "05 00 08 02 03 00 64 00 00 00 91");  // a time-out takes it offline
  EXPECT_EQ(0, units[2].online);
  Frame(m, "06 00 02 01 00");
  EXPECT_EQ(0, units[0].online);
  Frame(m, "08 00 00");
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMaster(127.0.0.1:1502): Unknown message type 8"));
  // Frames shorter than their fields are dropped.
  Frame(m, "04 00 00");
  Frame(m, "04 00 03 01 03 00");
  Frame(m, "05 00 04 02 03 00 64");
  Frame(m, "06 00 01 01");
  EXPECT_EQ(0, units[0].online);
  EXPECT_EQ(0, units[2].online);
}

TEST_F(ModbusMasterTest, LosingTheDaemonTakesEverySlaveOffline) {
  rig.SetMode("close-after=2");
  rig.SetSend("06 00 02 01 01,06 00 02 02 01");
  ModbusMaster* m = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", 1502);
  ASSERT_NE(nullptr, m);
  ModbusMaster_AddSlave(m, Unit(0, 1));
  ModbusMaster_AddSlave(m, Unit(1, 2));
  ASSERT_TRUE(rig.Pump([&] { return rig.vd.LogCount("Daemon lost") == 1; }));
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMaster(127.0.0.1:1502): Daemon lost — notifying 2 slave(s)"));
  EXPECT_EQ(0, units[0].online);
  EXPECT_EQ(0, units[1].online);
}

TEST_F(ModbusMasterTest, DisposingTheRegistryEndsEveryDaemon) {
  ModbusMaster* a = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", 1502);
  ModbusMaster* b = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, rig.vd.dir.file("ttyM").c_str(), 9600,
                                                     'N', 8, 1);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_TRUE(rig.Pump([&] { return ModbusMaster_IsReady(a) && ModbusMaster_IsReady(b); }));
  pid_t pa = a->daemon.pid, pb = b->daemon.pid;
  std::string sa = a->daemon.socketPath, sb = b->daemon.socketPath;
  ModbusMasterRegistry_DisposeGlobal();
  EXPECT_EQ(nullptr, g_ModbusMasterRegistry);
  EXPECT_EQ(0, ProcState(pa));
  EXPECT_EQ(0, ProcState(pb));
  EXPECT_FALSE(FileExists(sa));
  EXPECT_FALSE(FileExists(sb));
}

// Value frames of the stand-in as it logged them, for one subscription.
size_t Values(const ModbusRig& rig, const std::string& hex) { return rig.StandInCount("tx " + hex + "\n"); }

TEST_F(ModbusMasterTest, PollsRealEquipmentOverTcpAndReportsItsTimeOut) {
  uint16_t port = FreeLoopbackPort(SOCK_STREAM);
  ModbusEquipment eq;
  ASSERT_TRUE(eq.StartTcp(port, {"h100=0x1234", "h101=0x5678"}, rig.vd.dir.file("eq.log")));
  ModbusMaster* m = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", port);
  ASSERT_NE(nullptr, m);
  ModbusMaster_AddSlave(m, Unit(0, 1));
  ASSERT_TRUE(rig.Pump([&] { return ModbusMaster_IsReady(m) == 1; }));
  const uint8_t sub[10] = {1, 3, 0, 100, 0, 2, 0, 0, 0, 200};
  ModbusMaster_Subscribe(m, sub);
  const std::string value = "04 00 0A 01 03 00 64 00 02 12 34 56 78";
  ASSERT_TRUE(rig.Pump([&] { return Values(rig, value) >= 1; }));
  size_t first = Values(rig, value);
  usleep(1000000);
  rig.Pump([] { return false; }, 50);
  size_t perSecond = Values(rig, value) - first;
  EXPECT_GE(perSecond, 3u);  // about five at 200 ms
  EXPECT_LE(perSecond, 8u);
  EXPECT_GE(rig.StandInCount("tx 06 00 02 01 01\n"), 1u);
  ASSERT_TRUE(rig.Pump([&] { return units[0].online == 1; }));
  // The server stops answering: time-outs arrive as error 145 and the unit goes.
  kill(eq.process.pid(), SIGSTOP);
  ASSERT_TRUE(rig.Pump([&] { return rig.StandInCount("tx 05 00 08 01 03 00 64 00 00 00 91\n") >= 1; }));
  ASSERT_TRUE(rig.Pump([&] { return units[0].online == 0; }));
  EXPECT_GE(rig.StandInCount("tx 06 00 02 01 00\n"), 1u);
  kill(eq.process.pid(), SIGCONT);
}

TEST_F(ModbusMasterTest, PollsAnRtuSlaveOnASerialLineAndNoticesItGone) {
  SerialLink line(rig.vd.dir.path(), "ttyM", "ttyE");
  ASSERT_TRUE(line.ok());
  ModbusEquipment eq;
  ASSERT_TRUE(eq.StartRtu(line.b(), {"h7=0xBEEF"}, rig.vd.dir.file("eq.log")));
  ModbusMaster* m = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, line.a().c_str(), 9600, 'N', 8, 1);
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(rig.Pump([&] { return ModbusMaster_IsReady(m) == 1; }));
  const uint8_t sub[10] = {1, 3, 0, 7, 0, 1, 0, 0, 0, 100};
  ModbusMaster_Subscribe(m, sub);
  ASSERT_TRUE(rig.Pump([&] { return Values(rig, "04 00 08 01 03 00 07 00 01 BE EF") >= 2; }));
  eq.process.Stop();
  ASSERT_TRUE(rig.Pump([&] { return rig.StandInCount("tx 05 00 08 01 03 00 07 00 00 00 91\n") >= 1; }));
}

}  // namespace
