// The daemon link against the real stand-in daemon process: command lines and
// socket paths, frames both ways, states and back-off on the worker's test
// clock, killing and reaping, and what the child does not inherit.
#include "Modbus/ModbusDaemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ModbusRig.h"
#include "ProcessTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"

using namespace tuvotest;

namespace {

struct Owner {
  std::vector<std::string> frames;  // hex of each delivered frame
  std::vector<int> ready;
  int stepOfFrame[16] = {0};
  int step = 0;
};

void OnMessage(const uint8_t* frame, const uint8_t* payload, void* ctx) {
  Owner* o = static_cast<Owner*>(ctx);
  size_t n = 3 + (size_t)((frame[1] << 8) | frame[2]);
  EXPECT_EQ(payload, frame + 3);
  if (o->frames.size() < 16) o->stepOfFrame[o->frames.size()] = o->step;
  o->frames.push_back(ToHex(std::string(reinterpret_cast<const char*>(frame), n)));
}

void OnReady(int connected, void* ctx) { static_cast<Owner*>(ctx)->ready.push_back(connected); }

class ModbusDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    BecomeSubreaper();
  }
  void TearDown() override {
    for (auto& d : links) ModbusDaemon_Dispose(d.get());
  }
  // Records live as long as the fixture, so the teardown can dispose them.
  ModbusDaemon& New() {
    links.push_back(std::make_unique<ModbusDaemon>());
    memset(links.back().get(), 0, sizeof(ModbusDaemon));
    return *links.back();
  }
  ModbusDaemon* Track(ModbusDaemon* d) { return d; }
  int InitTcp(ModbusDaemon* d, const char* host, int port, const std::string& path = ModbusStandInPath()) {
    return ModbusDaemon_InitializeTCP(Track(d), host, port, path.c_str(), OnMessage, OnReady, &owner);
  }
  bool Connected(ModbusDaemon* d) {
    return rig.Pump([&] { return ModbusDaemon_IsReady(d) == 1; });
  }
  ModbusRig rig;
  Owner owner;
  std::vector<std::unique_ptr<ModbusDaemon>> links;
};

TEST_F(ModbusDaemonTest, CommandLinesSocketPathsAndTaskNames) {
  std::string dir = rig.vd.dir.path();
  std::string sock = rig.Tmp("");
  struct Case {
    int kind;
    std::string args, task;
  } cases[] = {
      {0, "--master " + dir + "/ttyM 9600 N 8 1 " + sock + "modbus_master_ttyM.sock", "ModbusDaemon/" + dir + "/ttyM"},
      {1, "--master --tcp 127.0.0.1 1502 " + sock + "modbus_master_127.0.0.1_1502.sock", "ModbusDaemon/127.0.0.1:1502"},
      {2, "--slave " + dir + "/ttyS 9600 N 8 1 0 0 100 0 " + sock + "modbus_slave_ttyS.sock",
       "ModbusDaemon[slave]/" + dir + "/ttyS"},
      {3, "--slave --tcp 127.0.0.1 1503 0 0 100 0 " + sock + "modbus_slave_127.0.0.1_1503.sock",
       "ModbusDaemon[slave]/slave:127.0.0.1:1503"},
  };
  ModbusDaemon* d[4] = {&New(), &New(), &New(), &New()};
  std::string p = ModbusStandInPath();
  const char* path = p.c_str();
  ASSERT_EQ(0, ModbusDaemon_Initialize(Track(d[0]), (dir + "/ttyM").c_str(), 9600, 'N', 8, 1, path, OnMessage,
                                       OnReady, &owner));
  ASSERT_EQ(0, ModbusDaemon_InitializeTCP(Track(d[1]), "127.0.0.1", 1502, path, OnMessage, OnReady, &owner));
  ASSERT_EQ(0, ModbusDaemon_InitializeSlaveRTU(Track(d[2]), (dir + "/ttyS").c_str(), 9600, 'N', 8, 1, 0, 0, 100, 0,
                                               path, OnMessage, OnReady, &owner));
  ASSERT_EQ(0, ModbusDaemon_InitializeSlaveTCP(Track(d[3]), "127.0.0.1", 1503, 0, 0, 100, 0, path, OnMessage, OnReady,
                                               &owner));
  EXPECT_EQ(dir + "/ttyM", d[0]->name);
  EXPECT_EQ("127.0.0.1:1502", std::string(d[1]->name));
  EXPECT_EQ("slave:127.0.0.1:1503", std::string(d[3]->name));
  // No process before the task's first run.
  EXPECT_EQ(-1, d[0]->pid);
  ASSERT_TRUE(rig.Pump([&] { return owner.ready.size() == 4; }));
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), owner.ready);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(1u, rig.StandInCount("argv " + p + " " + c.args + "\n"));
    EXPECT_EQ(c.task, std::string(d[c.kind]->task->name.text));
    EXPECT_EQ(c.kind, d[c.kind]->kind);
  }
  EXPECT_EQ(4u, rig.StandInCount("pdeathsig 9\n"));
}

TEST_F(ModbusDaemonTest, RefusesTextsThatWouldLeaveTmpOrShareASocket) {
  std::string p = ModbusStandInPath();
  const char* path = p.c_str();
  struct Case {
    const char* host;
    int rc;
  } hosts[] = {{"../../etc/passwd", -2}, {"a/b", -2}, {"..", -2}, {"-x", -2}, {"", -2}, {"a b", -2},
               {"h_1", -2},               {"fe80::1", 0}, {"plc-1.local", 0}};
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.host);
    ModbusDaemon& d = New();
    EXPECT_EQ(c.rc, ModbusDaemon_InitializeTCP(&d, c.host, 502, path, OnMessage, OnReady, &owner));
    ModbusDaemon_Dispose(&d);
  }
  std::string longHost(64, 'a');
  ModbusDaemon& d = New();
  EXPECT_EQ(-2, ModbusDaemon_InitializeTCP(&d, longHost.c_str(), 502, path, OnMessage, OnReady, &owner));
  EXPECT_EQ(-2, ModbusDaemon_InitializeSlaveTCP(&d, "../x", 502, 0, 0, 1, 0, path, OnMessage, OnReady, &owner));
  EXPECT_EQ(-2, ModbusDaemon_Initialize(&d, "/dev/..", 9600, 'N', 8, 1, path, OnMessage, OnReady, &owner));
  EXPECT_EQ(-2, ModbusDaemon_Initialize(&d, "/dev/", 9600, 'N', 8, 1, path, OnMessage, OnReady, &owner));
  // A port written two ways, and two ports with one last component, would
  // share one socket path and so one daemon.
  ModbusDaemon& a = New();
  ModbusDaemon& b = New();
  ModbusDaemon& c = New();
  ASSERT_EQ(0, ModbusDaemon_Initialize(Track(&a), "/dev/ttyUSB0", 9600, 'N', 8, 1, path, OnMessage, OnReady, &owner));
  EXPECT_EQ(-3, ModbusDaemon_Initialize(&b, "/dev//ttyUSB0", 9600, 'N', 8, 1, path, OnMessage, OnReady, &owner));
  EXPECT_EQ(-3, ModbusDaemon_Initialize(&b, "/other/ttyUSB0", 9600, 'N', 8, 1, path, OnMessage, OnReady, &owner));
  // The slave role has paths of its own.
  EXPECT_EQ(0, ModbusDaemon_InitializeSlaveRTU(Track(&c), "/dev/ttyUSB0", 9600, 'N', 8, 1, 0, 0, 1, 0, path, OnMessage,
                                               OnReady, &owner));
  EXPECT_EQ(2, rig.vd.LogCount("used by another link"));
  ModbusDaemon_Dispose(&a);
  EXPECT_EQ(0, ModbusDaemon_Initialize(Track(&b), "/other/ttyUSB0", 9600, 'N', 8, 1, path, OnMessage, OnReady, &owner));
}

TEST_F(ModbusDaemonTest, ConnectsHalfASecondAfterSpawnAndRetriesWhileTheProcessLives) {
  rig.SetMode("nosocket");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ModbusDaemon_Work(&d);
  EXPECT_EQ(MODBUSDAEMON_STATE_SPAWNED, d.state);
  EXPECT_GT(d.pid, 0);
  EXPECT_EQ(VirtualDeviceRig::now + 500, d.task->suspendedUntil);
  ASSERT_TRUE(WaitUntil([&] { return rig.StandInCount("pdeathsig") == 1; }, 5000));
  for (int i = 0; i < 20; i++) {
    rig.vd.Advance(500);
    ModbusDaemon_Work(&d);
    ASSERT_EQ(MODBUSDAEMON_STATE_CONNECTING, d.state);
    if (i > 0) {
      EXPECT_EQ(VirtualDeviceRig::now + 500, d.task->suspendedUntil);
    }
  }
  EXPECT_EQ(0, rig.vd.LogCount("Dead"));  // no connection time-out
  pid_t pid = d.pid;
  kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == 'Z'; }, 5000));
  ModbusDaemon_Work(&d);
  EXPECT_EQ(MODBUSDAEMON_STATE_DEAD, d.state);
  EXPECT_EQ(0, ProcState(pid));
  EXPECT_TRUE(owner.ready.empty());
}

// Another process that listens at the socket path before the daemon does is
// not taken for the daemon: its connection is dropped (logged once) and the
// link keeps waiting for its own daemon.
TEST_F(ModbusDaemonTest, ASocketServedByAnotherProcessIsNotUsed) {
  rig.SetMode("nosocket");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ModbusDaemon_Work(&d);
  ASSERT_EQ(MODBUSDAEMON_STATE_SPAWNED, d.state);
  int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(squatter, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, d.socketPath, strlen(d.socketPath) + 1);
  ASSERT_EQ(0, bind(squatter, (struct sockaddr*)&addr, sizeof addr)) << d.socketPath;
  ASSERT_EQ(0, listen(squatter, 4));
  // What a squatter would send at once: a value frame for unit 1.
  for (int i = 0; i < 4; i++) {
    rig.vd.Advance(500);
    ModbusDaemon_Work(&d);
    EXPECT_EQ(MODBUSDAEMON_STATE_CONNECTING, d.state) << i;
    int c = accept(squatter, nullptr, nullptr);
    if (c >= 0) {
      const char value[] = "\x04\x00\x08\x01\x03\x00\x00\x00\x01\x00\x2a";
      ssize_t w = send(c, value, sizeof value - 1, MSG_NOSIGNAL);
      (void)w;
      close(c);
    }
  }
  EXPECT_TRUE(owner.ready.empty());
  EXPECT_TRUE(owner.frames.empty());
  EXPECT_EQ(1, rig.vd.LogCount("not by the daemon"));
  close(squatter);
}

TEST_F(ModbusDaemonTest, FramesReachTheDaemonAsBuilt) {
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  const uint8_t sub[10] = {1, 3, 0, 100, 0, 2, 0, 0, 0x03, 0xE8};
  // Not connected: refused, nothing queued.
  uint8_t write[8] = {1, 6, 0, 10, 0, 1, 0, 0xFA};
  EXPECT_EQ(-1, ModbusDaemon_SendWrite(&d, write));
  ASSERT_TRUE(Connected(&d));
  ModbusDaemon_SendSubscribe(&d, sub);
  const uint8_t unsub[6] = {1, 3, 0, 100, 0, 2};
  ModbusDaemon_SendUnsubscribe(&d, unsub);
  EXPECT_EQ(0, ModbusDaemon_SendWrite(&d, write));
  const uint8_t set[7] = {3, 0, 5, 0, 1, 0x12, 0x34};
  EXPECT_EQ(0, ModbusDaemon_SendSetRegister(&d, set));
  const uint8_t header[3] = {9, 0, 0};
  EXPECT_EQ(0, ModbusDaemon_Send(&d, header, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return rig.StandInLines("rx ").size() >= 5; }, 5000));
  EXPECT_EQ((std::vector<std::string>{"rx 01 00 0A 01 03 00 64 00 02 00 00 03 E8", "rx 02 00 06 01 03 00 64 00 02",
                                      "rx 03 00 08 01 06 00 0A 00 01 00 FA", "rx 07 00 07 03 00 05 00 01 12 34",
                                      "rx 09 00 00"}),
            rig.StandInLines("rx "));
}

TEST_F(ModbusDaemonTest, JoinedFramesArriveInOneStepSplitOnesOnceComplete) {
  rig.SetSend("04 00 08 01 03 00 64 00 01 00 2A,06 00 02 01 01");
  rig.SetMode("join");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ASSERT_TRUE(Connected(&d));
  // Both frames were written at once; one step of the link hands out both.
  ASSERT_TRUE(WaitUntil([&] { return rig.StandInCount("tx 06") == 1; }, 5000));
  // The stand-in logs before it writes: wait until all 16 bytes are in the socket.
  ASSERT_TRUE(WaitUntil([&] {
    int queued = 0;
    return ioctl(d.socket, FIONREAD, &queued) == 0 && queued >= 16;
  }, 20000));
  owner.step = 1;
  ModbusDaemon_Work(&d);
  ASSERT_EQ(2u, owner.frames.size());
  EXPECT_EQ("04 00 08 01 03 00 64 00 01 00 2A", owner.frames[0]);
  EXPECT_EQ("06 00 02 01 01", owner.frames[1]);
  EXPECT_EQ(1, owner.stepOfFrame[0]);
  EXPECT_EQ(1, owner.stepOfFrame[1]);
  ModbusDaemon_Dispose(&d);

  owner.frames.clear();
  rig.SetMode("split");
  ModbusDaemon& e = New();
  ASSERT_EQ(0, InitTcp(&e, "127.0.0.1", 1504));
  ASSERT_TRUE(rig.Pump([&] { return owner.frames.size() == 2; }));
  EXPECT_EQ("04 00 08 01 03 00 64 00 01 00 2A", owner.frames[0]);
  EXPECT_EQ("06 00 02 01 01", owner.frames[1]);
}

TEST_F(ModbusDaemonTest, OversizeFrameRestartsTheLinkInsteadOfReadingOnMidFrame) {
  rig.SetMode("oversize");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ASSERT_TRUE(rig.Pump([&] { return rig.vd.LogCount("Dead. Restarting") >= 1; }));
  EXPECT_TRUE(owner.frames.empty());
  EXPECT_EQ((std::vector<int>{1, 0}), owner.ready);
  EXPECT_EQ(1, rig.vd.LogCount("frame of 5000 bytes"));
}

TEST_F(ModbusDaemonTest, BackOffDoublesToAMinuteAndAConnectionResetsIt) {
  rig.SetMode("exit");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ASSERT_TRUE(rig.Pump([&] { return rig.vd.LogCount("Dead. Restarting") >= 7; }, 20000, 1000));
  const char* expected[] = {"2000ms (attempt 1)", "4000ms (attempt 2)",  "8000ms (attempt 3)", "16000ms (attempt 4)",
                            "32000ms (attempt 5)", "60000ms (attempt 6)", "60000ms (attempt 7)"};
  std::vector<std::string> dead;
  for (const std::string& l : rig.vd.log.lines)
    if (l.find("Dead. Restarting") != std::string::npos) dead.push_back(l);
  for (int i = 0; i < 7; i++)
    EXPECT_NE(std::string::npos, dead[i].find(std::string("ModbusDaemon(127.0.0.1:1502): Dead. Restarting in ") +
                                              expected[i]))
        << dead[i];
  EXPECT_TRUE(owner.ready.empty());  // never connected, never lost
  // Now the daemon comes up: the connection resets delay and attempts.
  rig.SetMode("close-after=1");
  rig.SetSend("06 00 02 01 01");
  ASSERT_TRUE(rig.Pump([&] { return owner.ready.size() == 2; }, 20000, 1000));
  EXPECT_EQ((std::vector<int>{1, 0}), owner.ready);
  EXPECT_EQ(2, rig.vd.LogCount("Dead. Restarting in 2000ms (attempt 1)"));
}

TEST_F(ModbusDaemonTest, StopsWithTermThenKillReapsAndRemovesTheSocket) {
  rig.SetMode("ignore-term");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ASSERT_TRUE(Connected(&d));
  pid_t pid = d.pid;
  std::string sock = d.socketPath;
  ASSERT_TRUE(FileExists(sock));
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  ModbusDaemon_Dispose(&d);
  clock_gettime(CLOCK_MONOTONIC, &b);
  double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_GE(ms, 49.0);              // SIGTERM was ignored: the kill followed the wait
  EXPECT_EQ(0, ProcState(pid));     // gone and reaped: no zombie left
  EXPECT_FALSE(FileExists(sock));
  EXPECT_EQ((std::vector<int>{1}), owner.ready);  // no callback on dispose
  EXPECT_EQ(-1, d.pid);
}

TEST_F(ModbusDaemonTest, RestartsLeaveNoZombies) {
  rig.SetMode("close-after=1");
  rig.SetSend("06 00 02 01 01");
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ASSERT_TRUE(rig.Pump([&] { return owner.ready.size() >= 6; }, 20000, 1000));
  // A daemon that has just ended is a zombie until the link's next step reaps
  // it; ended ones never pile up: at most the running daemon, none a zombie.
  auto clean = [] {
    std::vector<pid_t> children = ProcChildren(getpid(), true);
    for (pid_t c : children)
      if (ProcState(c) == 'Z') return false;
    return children.size() <= 1u;
  };
  EXPECT_TRUE(rig.Pump(clean, 20000, 1000)) << [] {
    std::string out;
    for (pid_t c : ProcChildren(getpid(), true)) out += std::to_string(c) + " " + ProcComm(c) + " " + ProcState(c) + "\n";
    return out;
  }();
}

TEST_F(ModbusDaemonTest, ChildGetsNoDescriptorsSignalsOrMaskOfTheController) {
  int extra = open(rig.vd.dir.file("secret").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(extra, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigprocmask(SIG_BLOCK, &block, &old);
  struct sigaction ign = {}, oldHup = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &oldHup);
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502));
  ASSERT_TRUE(Connected(&d));
  std::string status = FileText("/proc/" + std::to_string(d.pid) + "/status");
  EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000000000")) << status;
  EXPECT_NE(std::string::npos, status.find("SigIgn:\t0000000000000000")) << status;
  for (int fd = 3; fd < 64; fd++) EXPECT_EQ(std::string::npos, ProcFdTarget(d.pid, fd).find("secret"));
  sigaction(SIGHUP, &oldHup, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  close(extra);
}

TEST_F(ModbusDaemonTest, OnlyATrustedExecutableIsStarted) {
  std::string copy = rig.vd.dir.file("daemon");
  ASSERT_EQ(0, RunCommand("cp " + ModbusStandInPath() + " " + copy + " && chmod 0777 " + copy));
  ModbusDaemon& d = New();
  ModbusDaemon& e = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502, copy));
  ASSERT_EQ(0, InitTcp(&e, "127.0.0.1", 1503, "tests/ModbusDaemonStandIn"));
  ASSERT_TRUE(rig.Pump([&] { return rig.vd.LogCount("Dead. Restarting") >= 2; }));
  EXPECT_EQ(2, rig.vd.LogCount("not started"));
  EXPECT_EQ(0u, rig.StandInCount("argv"));
  // chmod 0755 makes the copy acceptable.
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));
  ASSERT_TRUE(rig.Pump([&] { return ModbusDaemon_IsReady(&d) == 1; }, 20000, 1000));
}

TEST_F(ModbusDaemonTest, AFailedExecIsLoggedAndRetried) {
  std::string bogus = rig.vd.dir.file("bogus");
  ASSERT_TRUE(WriteFile(bogus, "not a program\n"));
  ASSERT_EQ(0, chmod(bogus.c_str(), 0755));
  ModbusDaemon& d = New();
  ASSERT_EQ(0, InitTcp(&d, "127.0.0.1", 1502, bogus));
  ASSERT_TRUE(rig.Pump([&] { return rig.vd.LogCount("Dead. Restarting") >= 2; }, 20000, 1000));
  EXPECT_GE(rig.vd.LogCount("ModbusDaemon: execl(" + bogus + ") failed: Exec format error"), 2);
  EXPECT_TRUE(owner.ready.empty());
}

}  // namespace
