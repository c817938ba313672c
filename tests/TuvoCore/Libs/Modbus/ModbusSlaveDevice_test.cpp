// Slave devices of the model "MBS" with the stand-in daemon and Debian's
// mbpoll as the outside master, over TCP and over RTU on a socat pty pair.
#include "Modbus/ModbusSlaveDevice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusMasterDevice.h"
#include "ModbusRig.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

const char* kDev = "5e1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Holding registers read by mbpoll ("[addr]: \tvalue" lines), addresses 0-based.
std::map<int, int> Read(const std::string& target, int start, int count) {
  std::string out;
  RunCommand("mbpoll " + target + " -0 -r " + std::to_string(start) + " -c " + std::to_string(count) +
                 " -t 4 -1 2>&1",
             &out);
  std::map<int, int> regs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int a, v;
    if (sscanf(line.c_str(), "[%d]: %d", &a, &v) == 2) regs[a] = v;
  }
  return regs;
}

bool Write(const std::string& target, int address, int value) {
  return RunCommand("mbpoll " + target + " -0 -r " + std::to_string(address) + " -t 4 " + std::to_string(value) +
                    " >/dev/null 2>&1") == 0;
}

class ModbusSlaveDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    BecomeSubreaper();
    ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal(ModbusStandInPath().c_str()));
    ASSERT_EQ(0, MBS_Register());
  }
  void TearDown() override {
    MBS_Destroy(nullptr, kDev);
    ModbusMasterRegistry_DisposeGlobal();
  }
  VirtualDevice* Make(const std::string& address) {
    std::string data = "{\"type\":\"slave\"," + address +
                       ",\"points\":["
                       "{\"name\":\"in\",\"direction\":0,\"type\":2,\"modbus_address\":0},"
                       "{\"name\":\"temp\",\"direction\":0,\"type\":10,\"combine\":\"float32_be\","
                       "\"registers\":[{\"address\":1},{\"address\":2}]},"
                       "{\"name\":\"out\",\"direction\":1,\"type\":3,\"combine\":\"uint32_be\","
                       "\"registers\":[{\"address\":10},{\"address\":11}]}]}";
    VirtualDevice* d = nullptr;
    EXPECT_EQ(0, rig.vd.Create("MBS", ("{\"id\":\"" + std::string(kDev) + "\",\"name\":\"Slave\",\"model\":\"MBS\",\"data\":" + data + "}").c_str(), &d));
    return d;
  }
  static ModbusSlaveDevice* Of(VirtualDevice* d) { return static_cast<ModbusSlaveDevice*>(d->handle); }
  static VirtualPoint* P(VirtualDevice* d, const char* name) {
    VirtualPoint* p = nullptr;
    VirtualDevice_GetPoint(d, name, &p);
    return p;
  }
  static void Set(VirtualDevice* d, const char* name, double value) {
    ComValue v;
    ComValue_SetDouble(&v, value, 1);
    ASSERT_EQ(0, VirtualPoint_WriteValue(P(d, name), &v));
  }
  // Runs the worker and the device's work (as the service does) until pred holds.
  bool Run(VirtualDevice* d, const std::function<bool()>& pred, int ms = 10000) {
    return rig.Pump(
        [&] {
          ModbusSlaveDevice_Work(Of(d));
          return pred();
        },
        ms);
  }
  ModbusRig rig;
};

TEST_F(ModbusSlaveDeviceTest, ServesInputPointsAndTakesWritesOverTcp) {
  uint16_t port = FreeLoopbackPort(SOCK_STREAM);
  std::string target = "-m tcp -p " + std::to_string(port) + " 127.0.0.1";
  VirtualDevice* d = Make("\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(port));
  ASSERT_NE(nullptr, d);
  Set(d, "in", 4660);
  Set(d, "temp", 21.5);
  ASSERT_TRUE(rig.Pump([&] { return ModbusDaemon_IsReady(&Of(d)->daemon) == 1; }));
  // Default table sizes: 0 coils, 0 discrete inputs, 100 holding, 0 input registers.
  EXPECT_EQ(1u, rig.StandInCount(" --slave --tcp 127.0.0.1 " + std::to_string(port) + " 0 0 100 0 "));
  std::map<int, int> regs;
  ASSERT_TRUE(WaitUntil([&] { return (regs = Read(target, 0, 3)).size() == 3 && regs[0] == 4660; }, 5000));
  EXPECT_EQ(0x41AC, regs[1]);
  EXPECT_EQ(0, regs[2]);

  // A later value is in the table within about a second of the service's work.
  Set(d, "in", 7);
  ASSERT_TRUE(Run(d, [&] { return rig.StandInCount("rx 07 00 07 03 00 00 00 01 00 07") == 1; }));
  EXPECT_EQ(7, Read(target, 0, 1)[0]);

  // The daemon is killed: its successor's tables get every input again.
  pid_t pid = Of(d)->daemon.pid;
  kill(pid, SIGKILL);
  ASSERT_TRUE(rig.Pump([&] { return rig.StandInCount("pdeathsig") == 2 && ModbusDaemon_IsReady(&Of(d)->daemon); },
                       20000, 500));
  ASSERT_TRUE(WaitUntil([&] { return (regs = Read(target, 0, 3)).size() == 3 && regs[0] == 7; }, 5000));
  EXPECT_EQ(0x41AC, regs[1]);

  // The outside master writes a two-register output in two frames: the point
  // changes after the second, then on either alone, and it is the current value.
  VirtualPoint* out = P(d, "out");
  ASSERT_TRUE(Write(target, 10, 1));
  ASSERT_TRUE(Run(d, [&] { return rig.StandInCount("tx 08 00 07 03 00 0A 00 01 00 01") == 1; }));
  rig.Pump([] { return false; }, 100);
  EXPECT_EQ(0u, out->value.payload.ui32);
  ASSERT_TRUE(Write(target, 11, 2));
  ASSERT_TRUE(Run(d, [&] { return out->value.payload.ui32 == 65538u; }));
  EXPECT_EQ(1, out->transmitPending);  // goes along its connections
  ASSERT_TRUE(Write(target, 10, 0));
  ASSERT_TRUE(Run(d, [&] { return out->value.payload.ui32 == 2u; }));
  ComValue seen;
  VirtualPoint_PeekValue(out, &seen);
  EXPECT_EQ(2u, seen.payload.ui32);
  // A write no output maps is dropped quietly.
  ASSERT_TRUE(Write(target, 50, 9));
  ASSERT_TRUE(Run(d, [&] { return rig.StandInCount("tx 08 00 07 03 00 32") == 1; }));
}

// Stored table sizes and link settings: read into the daemon's fields when
// they fit, else the device is refused (its file kept) before a daemon is made.
TEST_F(ModbusSlaveDeviceTest, StoredNumbersAreReadIntoTheirFieldOrTheDeviceIsRefused) {
  struct Field {
    const char* key;
    int64_t lo, hi;
    int (*got)(const ModbusDaemon*);
  } fields[] = {
      {"tcp_port", 0, 65535, [](const ModbusDaemon* d) { return d->port; }},
      {"baud", 0, INT32_MAX, [](const ModbusDaemon* d) { return d->baud; }},
      {"data_bits", 0, 999, [](const ModbusDaemon* d) { return d->dataBits; }},
      {"stop_bits", 0, 999, [](const ModbusDaemon* d) { return d->stopBits; }},
      {"nb_bits", 0, 65536, [](const ModbusDaemon* d) { return d->coils; }},
      {"nb_input_bits", 0, 65536, [](const ModbusDaemon* d) { return d->discreteInputs; }},
      {"nb_registers", 0, 65536, [](const ModbusDaemon* d) { return d->holdingRegisters; }},
      {"nb_input_registers", 0, 65536, [](const ModbusDaemon* d) { return d->inputRegisters; }},
  };
  const char* numbers[] = {"65536", "65537", "2147483647", "2147483648", "4294967295", "4294967296", "-1", "1e300", "0.5"};
  const std::string file = std::string("virtual/") + kDev + ".MBS";
  for (const Field& f : fields) {
    for (const char* number : numbers) {
      SCOPED_TRACE(std::string(f.key) + " = " + number);
      std::string bus = std::string(f.key) == "tcp_port" ? "\"tcp_bind\":\"127.0.0.1\"" : "\"port\":\"/dev/ttyStored\"";
      const std::string stored = "{\"id\":\"" + std::string(kDev) + "\",\"name\":\"Slave\",\"model\":\"MBS\",\"data\":" +
                                 "{\"type\":\"slave\"," + bus + ",\"" + f.key + "\":" + number +
                                 ",\"points\":[{\"name\":\"in\",\"direction\":0,\"type\":2}]}}";
      ASSERT_TRUE(WriteFile(rig.vd.Path(file), stored));
      int rc = VirtualManager_LoadDevice(MBS_Model(), kDev);
      VirtualDevice* d = nullptr;
      VirtualManager_GetDeviceByID(kDev, &d);
      std::string text = number;
      bool integer = text.find_first_of(".e") == std::string::npos;
      long long want = integer ? std::stoll(text) : 0;
      if (integer && want >= f.lo && want <= f.hi) {
        ASSERT_EQ(0, rc);
        ASSERT_NE(nullptr, d);
        ASSERT_NE(nullptr, Of(d));
        EXPECT_EQ(want, f.got(&Of(d)->daemon));
        EXPECT_EQ(0, MBS_Destroy(nullptr, kDev));
        EXPECT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
      } else {
        EXPECT_NE(0, rc);
        EXPECT_EQ(nullptr, d);
        EXPECT_EQ(1, rig.vd.LogCount("ModbusSlaveDevice: '" + std::string(f.key) + "' must be an integer from " +
                                     std::to_string(f.lo) + " to " + std::to_string(f.hi) + ", not "));
        EXPECT_EQ(1, rig.vd.LogCount("ModbusSlaveDevice_Create: _Initialize failed: -1"));
        std::string kept;
        ASSERT_TRUE(ReadFile(rig.vd.Path(file), &kept));
        EXPECT_EQ(stored, kept);
      }
      rig.vd.log.lines.clear();
    }
  }
  // A slave does not poll: a "poll_interval" of its points is not read, so
  // none refuses it. Their registers are read as a master's are.
  for (const char* reg : {"\"poll_interval\":-1,\"modbus_address\":7", "\"modbus_address\":65536",
                          "\"registers\":[{\"function\":256}]"}) {
    SCOPED_TRACE(reg);
    const std::string stored = "{\"id\":\"" + std::string(kDev) + "\",\"name\":\"Slave\",\"model\":\"MBS\",\"data\":" +
                               "{\"type\":\"slave\",\"tcp_bind\":\"127.0.0.1\",\"points\":[{\"name\":\"in\","
                               "\"direction\":0,\"type\":2," + reg + "}]}}";
    ASSERT_TRUE(WriteFile(rig.vd.Path(file), stored));
    bool poll = std::string(reg).find("poll") != std::string::npos;
    EXPECT_EQ(poll ? 0 : -2, VirtualManager_LoadDevice(MBS_Model(), kDev));
    VirtualDevice* d = nullptr;
    VirtualManager_GetDeviceByID(kDev, &d);
    if (poll) {
      ASSERT_NE(nullptr, d);
      EXPECT_EQ(0u, Of(d)->points[0].pollInterval);
      EXPECT_EQ(7, Of(d)->points[0].registers[0].address);
      EXPECT_EQ(0, MBS_Destroy(nullptr, kDev));
      EXPECT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
    } else {
      EXPECT_EQ(nullptr, d);
    }
  }
}

TEST_F(ModbusSlaveDeviceTest, StatusOfOtherUnitsChangesNothing) {
  VirtualDevice* d = Make("\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":1502");
  ASSERT_NE(nullptr, d);
  ModbusSlaveDevice* sd = Of(d);
  auto frame = [&](const std::string& hex) {
    std::string b = HexBytes(hex);
    ModbusSlaveDevice_OnMessage(reinterpret_cast<const uint8_t*>(b.data()),
                                reinterpret_cast<const uint8_t*>(b.data()) + 3, sd);
  };
  frame("06 00 02 05 01");
  EXPECT_EQ(0, sd->masterConnected);
  frame("06 00 02 00 01");
  EXPECT_EQ(1, sd->masterConnected);
  frame("06 00 02 05 00");
  EXPECT_EQ(1, sd->masterConnected);
  frame("06 00 02 00 02");
  EXPECT_EQ(0, sd->masterConnected);
  frame("04 00 00");
  EXPECT_EQ(1, rig.vd.LogCount("(slave:127.0.0.1:1502): Unexpected message type 4"));
  frame("08 00 03 03 00 0A");  // too short: dropped
  EXPECT_EQ(0u, P(d, "out")->value.payload.ui32);
}

TEST_F(ModbusSlaveDeviceTest, ServesOverRtuOnASerialLine) {
  SerialLink line(rig.vd.dir.path(), "ttyS", "ttyO");
  ASSERT_TRUE(line.ok());
  VirtualDevice* d = Make("\"port\":\"" + line.a() + "\",\"nb_registers\":20,\"nb_bits\":4");
  ASSERT_NE(nullptr, d);
  Set(d, "in", 321);
  ASSERT_TRUE(rig.Pump([&] { return ModbusDaemon_IsReady(&Of(d)->daemon) == 1; }));
  EXPECT_EQ(1u, rig.StandInCount(" --slave " + line.a() + " 9600 N 8 1 4 0 20 0 "));
  std::string target = "-m rtu -a 1 -b 9600 -P none " + line.b();
  std::map<int, int> regs;
  ASSERT_TRUE(WaitUntil([&] { return (regs = Read(target, 0, 1)).size() == 1 && regs[0] == 321; }, 8000));
  ASSERT_TRUE(Write(target, 11, 5));
  ASSERT_TRUE(Write(target, 10, 0));
  ASSERT_TRUE(Run(d, [&] { return P(d, "out")->value.payload.ui32 == 5u; }));
}

}  // namespace
