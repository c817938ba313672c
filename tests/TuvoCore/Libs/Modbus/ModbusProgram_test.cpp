// The Modbus service in the real program: "daemon_path" points at the stand-in,
// a master device file reaches a libmodbus TCP server as equipment and a slave
// device serves mbpoll; a client reads and writes the equipment's registers as
// points on "STRING(VirtualDevice)", and quitting ends every daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "ModbusRig.h"
#include "NetTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kService = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
const char* kMeter = "c0ffee00-1234-4abc-8def-0123456789ab";
const char* kPanel = "c0ffee00-1234-4abc-8def-0123456789ac";

}  // namespace

TEST(ModbusProgram, EquipmentRegistersAreDevicePoints) {
  ASSERT_TRUE(BecomeSubreaper());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();
  TestOwner owner(3, "owner@example.test");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"),
                               "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                                   ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}"));
  const ClientSigner* sig = &owner.signer();

  // Equipment inside the program's network namespace.
  uint16_t port = FreeLoopbackPort(SOCK_STREAM), slavePort = FreeLoopbackPort(SOCK_STREAM);
  ModbusEquipment eq;
  ASSERT_TRUE(eq.StartTcp(port, {"h100=0x41AC", "h101=0"}, rig.dir.file("eq.log")));

  // The program's /tmp is the sandbox's: the stand-in writes its log there.
  setenv("MODBUS_STANDIN_LOG", "/tmp/standin.log", 1);
  std::string log = rig.box.Tmp("standin.log");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.box.StorageFile(std::string("apps/") + kService) + "' '" +
                          rig.box.StorageFile("virtual") + "'"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile(std::string("apps/") + kService + "/config.json"),
                        "{\"version\":1,\"enabled\":true,\"app\":{\"daemon_path\":\"" + ModbusStandInPath() + "\"}}"));
  ASSERT_TRUE(WriteFile(
      rig.box.StorageFile(std::string("virtual/") + kMeter + ".MBS"),
      std::string("{\"id\":\"") + kMeter +
          "\",\"name\":\"Meter\",\"type\":\"device\",\"model\":\"MBS\",\"data\":{\"type\":\"master\","
          "\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" +
          std::to_string(port) +
          ",\"points\":[{\"name\":\"temp\",\"direction\":1,\"type\":10,\"combine\":\"float32_be\",\"poll_interval\":200,"
          "\"registers\":[{\"address\":100},{\"address\":101}]},"
          "{\"name\":\"setpoint\",\"direction\":0,\"type\":10,\"scale\":0.1,\"modbus_address\":10}]}}"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile(std::string("virtual/") + kPanel + ".MBS"),
                        std::string("{\"id\":\"") + kPanel +
                            "\",\"name\":\"Panel\",\"type\":\"device\",\"model\":\"MBS\",\"data\":{\"type\":\"slave\","
                            "\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":" +
                            std::to_string(slavePort) +
                            ",\"points\":[{\"name\":\"shown\",\"direction\":0,\"type\":2,\"modbus_address\":3}]}}"));

  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  unsetenv("MODBUS_STANDIN_LOG");
  const std::string master = "argv " + ModbusStandInPath() + " --master --tcp 127.0.0.1 " + std::to_string(port) +
                             " /tmp/modbus_master_127.0.0.1_" + std::to_string(port) + ".sock\n";
  const std::string slave = "argv " + ModbusStandInPath() + " --slave --tcp 127.0.0.1 " + std::to_string(slavePort) +
                            " 0 0 100 0 /tmp/modbus_slave_127.0.0.1_" + std::to_string(slavePort) + ".sock\n";
  ASSERT_TRUE(rig.WaitFor([&] { return CountOf(FileText(log), master) == 1 && CountOf(FileText(log), slave) == 1; },
                          20000))
      << FileText(log) << FileText(rig.box.StorageFile("N_cur.log"));

  SessionTarget services = rig.Core("STRING(Services)");
  const std::string entry = std::string("{\"enabled\":true,\"icon\":\"5881095\",\"id\":\"") + kService +
                            "\",\"name\":\"Modbus\"}";
  std::string listed;
  EXPECT_TRUE(rig.WaitFor(
      [&] {
        ClientReply r;
        rig.client.Request(services, "list", "{}", &r, 3000, sig);
        listed = ReplyData(r);
        return listed.find(entry) != std::string::npos;
      },
      10000))
      << listed;

  // Point writes are taken only over the encrypted session.
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  const ComValue devices = ParseValue("STRING(VirtualDevice)");
  auto call = [&](const std::string& method, const std::string& json) {
    ClientReply r;
    rig.client.EncryptedRequest(devices, method, json, &r, 3000, sig);
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : std::string();
  };
  const std::string get = std::string("{\"cmd\":\"get\",\"id\":\"") + kMeter + ".temp\"}";
  std::string last;
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        last = call("point", get);
        return last.find("\"value\":\"FLOAT(21.5") != std::string::npos;
      },
      10000))
      << last;
  // A client's write reaches the register within about a second.
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(std::string::npos,
            call("point", std::string("{\"cmd\":\"write\",\"id\":\"") + kMeter + ".setpoint\",\"value\":\"FLOAT(25.0)\"}")
                .find("\"code\":0"));
  ASSERT_TRUE(rig.WaitFor([&] { return eq.process.Log().find("write fc=6 addr=10 value=250") != std::string::npos; },
                          5000))
      << eq.process.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  // The slave's table holds the written value for an outside master.
  call("point", std::string("{\"cmd\":\"write\",\"id\":\"") + kPanel + ".shown\",\"value\":\"UI16(77)\"}");
  std::string polled;
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        RunCommand("mbpoll -m tcp -p " + std::to_string(slavePort) + " -0 -r 3 -c 1 -t 4 -1 127.0.0.1 2>&1", &polled);
        return polled.find("[3]: \t77") != std::string::npos;
      },
      8000))
      << polled;

  EXPECT_EQ(2u, ProcChildrenNamed(rig.box.pid(), "ModbusDaemonSta").size());
  EXPECT_TRUE(rig.box.Quit());
  // No daemon outlives the program. One the program had only just started
  // when it stopped can reach this subreaper as a zombie, killed by its
  // parent-death signal: dead all the same.
  std::string alive;
  EXPECT_TRUE(WaitUntil(
      [&] {
        alive.clear();
        for (pid_t p : ProcDescendants(getpid()))
          if (ProcComm(p) == "ModbusDaemonSta" && ProcAlive(p)) alive += std::to_string(p) + " ";
        return alive.empty();
      },
      3000))
      << alive;
  EXPECT_FALSE(FileExists(rig.box.Tmp("modbus_master_127.0.0.1_" + std::to_string(port) + ".sock")));
  EXPECT_FALSE(FileExists(rig.box.Tmp("modbus_slave_127.0.0.1_" + std::to_string(slavePort) + ".sock")));
  std::string programLog = FileText(rig.box.StorageFile("N_cur.log"));
  EXPECT_NE(std::string::npos, programLog.find("Stop: ModbusService_Dispose()")) << programLog;
}
