// The hardware master in process: the board on its pty with the MCU simulator,
// the front panel on a second pty (through the platform's "/dev/ttyUSB3") with
// the bridge simulator, the service "Oled", all on the board rig's test clock.
#include "Hardware/HardwareService.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "BoardRig.h"
#include "NetTestSupport.h"
#include "PanelBridgeSim.h"
#include "Platform/Platform.h"
#include "Quorvane/I2C_Serial/I2C_Serial.h"
#include "Quorvane/Oled/OledService.h"
#include "Quorvane/SH1106/SH1106.h"
#include "Communication/ComMessage.h"
#include "NTPClient/NTPClient.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "SysfsGpioStandIn.h"
#include "Button/Button.h"
#include "TuvoController.h"
#include "TestSupport.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

std::string Pinned(const std::string& id) {
  return "{\"id\":\"" + id + "\",\"name\":\"" + id + "\",\"pinnedToHome\":true,\"icon\":{\"w\":8,\"h\":1,\"xbm\":\"/w==\"}}";
}

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(panel.ok());
    ASSERT_EQ(0, RunCommand("mkdir -p '" + platform.file("dev") + "' && ln -s '" + panel.slavePath() + "' '" +
                            platform.file("dev/ttyUSB3") + "'"));
    ASSERT_EQ(0, Platform_SetRoot(platform.path().c_str()));
    sim = std::make_unique<PanelBridgeSim>(panel.master(), [] { return VirtualDeviceRig::now; });
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, OledService_Initialize());
  }
  void TearDown() override {
    HardwareMaster_Dispose(&master);
    rig.Stop();
    OledService_Dispose();
    Services_DisposeGlobal();
    Platform_SetRoot(nullptr);
  }
  void Start(const std::map<uint16_t, std::string>& records = {}) {
    rig.sim->count = (uint16_t)records.size();
    rig.sim->saveTime = 1700000000000ULL;
    rig.sim->deviceCode = 2;
    rig.sim->records = records;
    ASSERT_EQ(0, rig.Start());
    ASSERT_EQ(0, HardwareMaster_Initialize(&master, rig.board()));
    ASSERT_NE(nullptr, master.session);
  }
  // One main-loop pass: the worker runs the master's and the bridge's
  // priority tasks; then both lines hand their bytes over.
  void Pass() {
    StateMachineWorker_Work(&VirtualDeviceRig::now);
    if (rigLink) {
      rig.Exchange();
    } else {
      rig.sim->Poll();  // the service's own link reads the board's line
    }
    for (int i = 0; i < 50; i++) {
      sim->Poll();
      int waiting = 0;
      ioctl(panel.master(), FIONREAD, &waiting);
      if (waiting == 0) break;
      usleep(100);
    }
  }
  bool Until(const std::function<bool()>& cond, uint64_t ms, uint64_t step = 10) {
    for (uint64_t t = 0; t <= ms; t += step) {
      if (cond()) return true;
      VirtualDeviceRig::now += step;
      Pass();
    }
    return cond();
  }
  void Run(uint64_t ms) { Until([] { return false; }, ms); }
  size_t InitSequences() const {
    size_t n = 0;
    for (size_t i = 0; i + 1 < sim->commands.size(); i++) n += sim->commands[i] == 0xD5 && sim->commands[i + 1] == 0xF0;
    return n;
  }
  bool ShowsBuffer() const { return std::string((const char*)master.display->buffer, 1024) == sim->Screen(); }

  BoardRig rig;
  PtyPair panel;
  TempDir platform;
  std::unique_ptr<PanelBridgeSim> sim;
  HardwareMaster master{};
  bool rigLink = true;  // the board rig's link carries the board (else the service's)
};

TEST_F(MasterTest, ThePanelComesUpShowsNoPagesAndRoutesTheKnob) {
  Start();
  ASSERT_TRUE(Until([&] { return master.driver->state == SH1106_RUNNING && sim->LitPixels() > 40; }, 30000))
      << g_OledService->renders << " " << master.display->updateCount << " " << sim->dataFrames << " " << (int)master.driver->present << " " << master.driver->state << " " << sim->hellos << " " << master.bridge->linkState;
  EXPECT_EQ(1u, InitSequences());
  ASSERT_TRUE(Until([&] { return ShowsBuffer(); }, 10000));
  EXPECT_TRUE(sim->LitOnlyWithin(44, 28, 83, 37));  // "No pages"
  for (int i = 0; i < 6; i++) {
    json_error_t e;
    json_t* p = json_loads(Pinned("p" + std::to_string(i)).c_str(), 0, &e);
    ASSERT_EQ(0, OledService_RegisterPage("B", p));
    json_decref(p);
  }
  struct Step {
    const char* byte;
    int selection;
  } steps[] = {{"\x0F", 4}, {"\x0A", 3}, {"\x0B", 0}, {"\x0E", 1}};
  for (const auto& s : steps) {
    sim->SendBytes(s.byte);
    ASSERT_TRUE(Until([&] { return g_OledService->nav.selection == s.selection; }, 30000))
        << (int)s.byte[0] << " sel " << g_OledService->nav.selection << " depth " << g_OledService->nav.depth << " pin " << (int)g_OledService->pinActive << " link " << master.bridge->linkState << " pages " << OledService_PageCount();
  }
  sim->SendBytes("\x0C");
  Run(100);
  sim->SendBytes("\x0D");
  ASSERT_TRUE(Until([&] { return g_OledService->nav.depth == 1; }, 30000));
  EXPECT_STREQ("p1", OledNav_CurrentPageId(&g_OledService->nav));
  // The bridge restarts: its hello drops the link to the hello wait, the next
  // one connects again; presence is found anew and the screen comes back repainted.
  OledNav_PopToHome(&g_OledService->nav);  // the homepage, which lights pixels
  Run(3000);
  memset(sim->ram, 0, sizeof sim->ram);
  sim->SendHello();
  ASSERT_TRUE(Until([&] { return master.bridge->linkState == I2C_SERIAL_LINK_HELLO; }, 30000));
  sim->SendHello();
  ASSERT_TRUE(Until([&] { return InitSequences() == 2; }, 20000));
  ASSERT_TRUE(Until([&] { return sim->LitPixels() > 0 && ShowsBuffer(); }, 20000));
}

TEST_F(MasterTest, TheBoardComingOnlineAndItsEraseBringThePanelBack) {
  rig.sim->heartbeats = false;
  Start();
  ASSERT_TRUE(Until([&] { return master.driver->present && master.driver->state == SH1106_RUNNING; }, 30000));
  EXPECT_EQ(1u, InitSequences());
  rig.sim->heartbeats = true;
  ASSERT_TRUE(Until([&] { return rig.board()->peerOnline == 1; }, 5000));
  ASSERT_TRUE(Until([&] { return InitSequences() == 2; }, 20000));
  // Asleep after 30 s without input; the erase being sent wakes the panel.
  ASSERT_TRUE(Until([&] { return g_OledService->asleep == 1; }, 40000, 50));
  rig.board()->eraseState = HARDWARE_ERASE_SENT;
  ASSERT_TRUE(Until([&] { return g_OledService->asleep == 0; }, 1000));
  rig.board()->eraseState = HARDWARE_ERASE_IDLE;
}

TEST_F(MasterTest, DiscoverVersionOneIsAnsweredOthersAreNot) {
  Start();
  struct Case {
    const char* method;
    std::string body;
    int answered;
  } cases[] = {{"Discover", std::string("\x01", 1), 1}, {"Discover", std::string("\x02", 1), 0},
               {"Other", std::string("\x01", 1), 0}, {"Discover", "", 0}};
  for (const auto& c : cases) {
    ComMessage* m = nullptr;
    ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Request, -1, &m));
    ComValue_SetString(&m->method, c.method, 0);
    Buffer_AddBuffer(&m->body, c.body.data(), (uint32_t)c.body.size());
    EXPECT_EQ(c.answered, HardwareMaster_MessageReceived(&master, m, rig.Now())) << c.method << " " << c.body.size();
    ComMessage_DisposePtr(&m);
  }
}

// Disabling and enabling the service: everything it opened is closed again.
TEST_F(MasterTest, StopReleasesEveryDescriptorAndStartComesBack) {
  ASSERT_EQ(0, RunCommand("ln -s '" + rig.pty.slavePath() + "' '" + platform.file("dev/ttyUSB4") + "'"));
  // Counted in-process: a shell's "ls" could list the pipe popen has not closed yet.
  auto fds = [] {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
  };
  rigLink = false;
  ASSERT_EQ(0, HardwareService_Initialize());
  int before = fds();
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(0, HardwareService_Start(nullptr));
    ASSERT_NE(nullptr, g_Hardware);
    ASSERT_NE(nullptr, g_HardwareService->master.bridge);
    ASSERT_TRUE(Until([&] { return g_HardwareService->master.bridge->linkState == I2C_SERIAL_LINK_CONNECTED; }, 3000))
        << round << " link " << g_HardwareService->master.bridge->linkState << " hellos " << sim->hellos << " open " << sim->LineOpen() << " fd " << g_HardwareService->master.panelPort.fd;
    ASSERT_EQ(0, HardwareService_Stop(nullptr));
    Run(200);  // the panel sees its line closed (and greets the next opening)
    EXPECT_EQ(nullptr, g_Hardware);
    EXPECT_EQ(before, fds()) << round;
  }
  HardwareService_Dispose();
}

// A hold of the service button on the GPIO stand-in: from the first second the
// panel shows the factory-reset countdown, its bar on rows 39 to 47 the frame
// buffer's progress bar at the shown percentage; released, the homepage returns.
TEST_F(MasterTest, AButtonHoldShowsTheCountdownBarOnThePanel) {
  Start();
  ASSERT_TRUE(Until([&] { return master.driver->state == SH1106_RUNNING && sim->LitPixels() > 40 && ShowsBuffer(); },
                    30000));
  SysfsGpioStandIn gpio;
  ASSERT_TRUE(gpio.ok());
  Button* button = &g_TuvoController.serviceButton;
  ASSERT_EQ(0, Button_Initiate(button, 24, 500));
  ASSERT_EQ(0, Button_InitiateLinux(button, 24, 500, 1));
  TuvoController_SetButtonUpForTests(1);
  struct Restore {
    Button* button;
    ~Restore() {
      TuvoController_SetButtonUpForTests(0);
      Button_Dispose(button);
      OledService_SetClock(nullptr);
    }
  } restore{button};
  OledService_SetClock([] { return VirtualDeviceRig::now; });
  gpio.SetLevel(24, 1);  // active low: released
  // The controller's pass: the button sampled, the hold timed, then the master.
  auto hold = [&](const std::function<bool()>& cond, uint64_t ms) {
    return Until(
        [&] {
          Button_Work(button, VirtualDeviceRig::now);
          TuvoController_ResetHold_Work(VirtualDeviceRig::now);
          return cond();
        },
        ms);
  };
  hold([] { return false; }, 200);
  gpio.SetLevel(24, 0);
  ASSERT_TRUE(hold([&] { return button->state == 1; }, 500));
  const uint64_t pressed = VirtualDeviceRig::now;
  // Rows 39..47 of a 1024-byte screen, one bit per pixel, row after row.
  auto bar = [](const std::string& screen) {
    std::string bits;
    for (int y = 39; y <= 47; y++)
      for (int x = 0; x < 128; x++) bits += ((uint8_t)screen[(size_t)(x + 128 * (y / 8))] >> (y % 8)) & 1 ? '#' : '.';
    return bits;
  };
  Display* ref = nullptr;
  ASSERT_EQ(0, Display_Initialize(128, 64, nullptr, nullptr, &ref));
  std::unique_ptr<Display, void (*)(Display*)> refGuard(ref, Display_Dispose);
  for (uint64_t heldMs : {4000u, 12500u}) {
    SCOPED_TRACE(heldMs);
    ASSERT_TRUE(hold([&] { return VirtualDeviceRig::now >= pressed + heldMs; }, heldMs + 100));
    // Once the panel shows what the frame buffer holds, its bar rows are the
    // progress bar at a percentage the hold went through in the last redraw
    // period (the overlay redraws every 200 ms; 1 % is 200 ms of the 20 s).
    ASSERT_TRUE(hold([&] { return ShowsBuffer(); }, 1000));
    ASSERT_EQ(1, g_OledService->countdown.active);
    EXPECT_STREQ("FACTORY RESET", g_OledService->countdown.title);
    EXPECT_EQ(20000u, g_OledService->countdown.total);
    const uint64_t held = VirtualDeviceRig::now - button->firstPress;
    const int lowest = (int)((21000 - held) * 100 / 20000), highest = (int)((21000 - held + 300) * 100 / 20000);
    const std::string shown = bar(sim->Screen());
    std::vector<int> matching;
    for (int percent = 0; percent <= 100; percent++) {
      Display_Clear(ref);
      Display_DrawProgressBar(ref, 4, 39, 119, 8, percent, DISPLAY_COLOR_LIGHT);
      if (bar(std::string((const char*)ref->buffer, 1024)) == shown) matching.push_back(percent);
    }
    ASSERT_FALSE(matching.empty()) << shown;
    EXPECT_LE(matching.front(), highest) << ::testing::PrintToString(matching);
    EXPECT_GE(matching.back(), lowest) << ::testing::PrintToString(matching);
    EXPECT_GT(matching.front(), 0);
    EXPECT_LT(matching.back(), 100);
  }
  // Released: the countdown goes and the homepage comes back.
  gpio.SetLevel(24, 1);
  ASSERT_TRUE(hold([&] { return g_OledService->countdown.active == 0; }, 1000));
  EXPECT_TRUE(hold([&] { return ShowsBuffer() && sim->LitOnlyWithin(44, 28, 83, 37) && sim->LitPixels() > 40; }, 3000));
}

class ClockCheckTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    wasSet_ = g_SystemTimeMS_IsSet;
    wall0_ = Platform_RealtimeMS();
  }
  void TearDown() override {
    Platform_SetRealtimeMS(wall0_);  // the in-process offset only, never the host clock
    g_SystemTimeMS_IsSet = wasSet_;
    MasterTest::TearDown();
  }
  void StartWithRtc() {
    Start({{0, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_RTC, 1, 1, true, "INT/RTC")}});
    ASSERT_TRUE(Until([&] { return Hardware_SearchPeripheralByName(rig.board(), "INT/RTC") != nullptr; }, 5000));
    rtc = Hardware_SearchPeripheralByName(rig.board(), "INT/RTC");
    Run(500);
  }
  void Report(uint64_t ms) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUInt64(&v, ms);
    Peripheral_SetRemote(rtc, &v);
  }
  // The RTC value the master sent to the board last (0 none).
  uint64_t SentToBoard(uint64_t since) {
    Run(100);
    uint64_t last = 0;
    for (auto& h : rig.sim->Values())
      if (h.time >= since && h.m.body.size() >= 11 && h.m.body[0] == 0 && h.m.body[1] == 0) {
        last = 0;
        for (int i = 3; i < 11; i++) last = (last << 8) | (uint8_t)h.m.body[(size_t)i];
      }
    return last;
  }
  Peripheral* rtc = nullptr;
  uint8_t wasSet_ = 0;
  uint64_t wall0_ = 0;
};

TEST_F(ClockCheckTest, TheRtcFollowsNetworkTimeAndSetsOnlyANeverSetClock) {
  StartWithRtc();
  uint64_t wall = SystemTimeMS(NULL);
  struct Case {
    const char* name;
    uint8_t clockSet;
    int64_t rtcOffset;  // from the system clock; 0: no fresh report
    bool report;
    uint8_t error;
    int64_t netOffset;  // network time from the RTC value (or from the clock without a report)
    bool clockMoves;
    bool rtcSet;
  } cases[] = {
      {"RTC 3 s behind, network 10 s ahead of it", 1, -3000, true, 0, 10000, false, true},
      {"trusted clock, RTC 60 s off: the clock stays", 1, 60000, true, 1, 0, false, false},
      {"never set, RTC 5 s ahead, query failed", 0, 5000, true, 1, 0, true, false},
      {"RTC and network agree", 1, 1000, true, 0, 2000, false, false},
      {"no fresh report: network time is written", 1, 0, false, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform_SetRealtimeMS(wall0_);
    g_SystemTimeMS_IsSet = c.clockSet;
    wall = SystemTimeMS(NULL);
    uint64_t rtcMs = (uint64_t)((int64_t)wall + c.rtcOffset);
    if (c.report) Report(rtcMs);
    uint64_t net = (uint64_t)((int64_t)(c.report ? rtcMs : wall) + c.netOffset);
    uint64_t since = rig.Now();
    HardwareMaster_NTP_Callback(nullptr, rig.Now(), c.error, &master, net);
    int64_t moved = (int64_t)SystemTimeMS(NULL) - (int64_t)wall;
    if (c.clockMoves) {
      EXPECT_NEAR((double)c.rtcOffset, (double)moved, 500.0);
    } else {
      EXPECT_LT(std::llabs(moved), 500);
    }
    uint64_t sent = SentToBoard(since);
    if (c.rtcSet) {
      EXPECT_EQ(net, sent);
    } else {
      EXPECT_EQ(0u, sent);
    }
  }
}

TEST_F(ClockCheckTest, WithoutTheRtcOrWhenALogicBlockHoldsIt) {
  Start();
  uint64_t wall = SystemTimeMS(NULL);
  g_SystemTimeMS_IsSet = 0;
  HardwareMaster_NTP_Callback(nullptr, rig.Now(), 0, &master, wall + 100000);
  EXPECT_LT(std::llabs((int64_t)SystemTimeMS(NULL) - (int64_t)wall), 500);
  rig.Stop();
  HardwareMaster_Dispose(&master);
  StartWithRtc();
  int block = 0;
  ASSERT_EQ(0, Peripheral_TakeOwnership(rtc, nullptr, &block));
  LogCapture log;
  uint64_t since = rig.Now();
  HardwareMaster_NTP_Callback(nullptr, rig.Now(), 0, &master, SystemTimeMS(NULL) + 100000);
  EXPECT_TRUE(log.Contains("Failed to take ownership of RTC!"));
  bool err = false;
  for (auto& l : log.levelLines()) err |= l == "HardwareMaster|ERR|Failed to take ownership of RTC!";
  EXPECT_TRUE(err);
  EXPECT_EQ(0u, SentToBoard(since));
  Peripheral_ReleaseOwnership(rtc, nullptr, &block);
}

// The hourly check against a stand-in time server on 127.0.0.1 that answers
// what no clock may be set by (a kiss-of-death, a zero transmit time, which
// reads as 2036, a client's packet, stratum 16, an unsynchronised server):
// neither the board's clock nor the system clock moves. A sound answer
// still sets the board's clock.
TEST_F(ClockCheckTest, AnswersWithoutATimeChangeNoClock) {
  StartWithRtc();
  g_SystemTimeMS_IsSet = 1;
  UdpPeer server;
  NTPClient* saved = g_NTPClient;
  NTPClient* client = nullptr;
  ASSERT_EQ(0, NTPClient_InitializePtr(&client));
  ASSERT_EQ(0, NTPClient_SetServer(client, "127.0.0.1", server.port()));
  g_NTPClient = client;
  auto passUntil = [&](const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool met = cond();
    while (!met && std::chrono::steady_clock::now() < deadline) {
      VirtualDeviceRig::now += 1;
      Pass();
      usleep(500);
      met = cond();
    }
    return met;
  };
  struct Case {
    const char* name;
    uint8_t first, stratum;
    const char* refid;
    int64_t netOffset;  // of the transmit time from the clock; INT64_MIN: transmit 0
    bool sound;
  } cases[] = {
      {"kiss RATE", 0xDC, 0, "RATE", INT64_MIN, false},
      {"kiss DENY with a time", 0x1C, 0, "DENY", 100000, false},
      {"zero transmit time", 0x1C, 2, "GPS\0", INT64_MIN, false},
      {"mode 3", 0x1B, 2, "GPS\0", 100000, false},
      {"mode 5", 0x1D, 2, "GPS\0", 100000, false},
      {"stratum 16", 0x1C, 16, "\0\0\0\0", 100000, false},
      {"leap 3", 0xDC, 2, "GPS\0", 100000, false},
      {"sound, 100 s ahead", 0x1C, 2, "GPS\0", 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t wall = SystemTimeMS(NULL);
    Report(wall + 1000);  // the board agrees with the system clock
    uint64_t since = rig.Now();
    ASSERT_EQ(0, HardwareMaster_SchedulerTask(&master));
    std::string request;
    uint16_t from = 0;
    ASSERT_TRUE(passUntil([&] { return server.Receive(&request, &from, 1) && request.size() == 48; }));
    uint32_t seconds = c.netOffset == INT64_MIN
                           ? 0
                           : (uint32_t)((int64_t)(wall / 1000) + c.netOffset / 1000 + 2208988800ll);
    std::string p(48, '\0');
    p.replace(24, 8, request, 40, 8);  // the origin: the request's transmit timestamp
    p[0] = (char)c.first;
    p[1] = (char)c.stratum;
    memcpy(&p[12], c.refid, 4);
    for (int i = 0; i < 4; i++) p[40 + i] = (char)(seconds >> (24 - 8 * i));
    ASSERT_TRUE(server.SendTo(from, p));
    ASSERT_TRUE(passUntil([&] { return client->state == NTPCLIENT_STATE_IDLE; }));
    uint64_t sent = SentToBoard(since);
    if (c.sound) {
      EXPECT_EQ(NTPClient_ToUnixMS(seconds), sent);
    } else {
      EXPECT_EQ(0u, sent) << "the board's clock is left alone";
    }
    EXPECT_LT(std::llabs((int64_t)SystemTimeMS(NULL) - (int64_t)wall), 5000) << "the system clock is left alone";
  }
  g_NTPClient = saved;
  NTPClient_DisposePtr(&client);
}

// The hourly timer's function against chronyd serving NTP on 127.0.0.1: with
// no fresh RTC report, network time is written to the board's RTC.
TEST_F(ClockCheckTest, TheHourlyQueryAsksChronyAndSetsTheRtc) {
  StartWithRtc();
  TempDir dir;
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_TRUE(WriteFile(dir.file("chrony.conf"), "local stratum 1\nallow 127.0.0.1\nbindaddress 127.0.0.1\ncmdport 0\nport " +
                                                     std::to_string(port) + "\npidfile " + dir.file("chronyd.pid") + "\n"));
  ServerProcess chronyd;
  // -x: serve time without ever touching the machine's clock.
  ASSERT_TRUE(chronyd.Start({"chronyd", "-d", "-x", "-u", "root", "-f", dir.file("chrony.conf")}, dir.file("chronyd.log")));
  UdpPeer probe;
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    probe.SendTo(port, std::string("\x1B") + std::string(47, '\0'));
    std::string reply;
    up = probe.Receive(&reply, nullptr, 50) && reply.size() == 48;
  }
  ASSERT_TRUE(up) << chronyd.Log();
  NTPClient* saved = g_NTPClient;
  NTPClient* client = nullptr;
  ASSERT_EQ(0, NTPClient_InitializePtr(&client));
  ASSERT_EQ(0, NTPClient_SetServer(client, "127.0.0.1", port));
  g_NTPClient = client;
  uint64_t since = rig.Now();
  ASSERT_EQ(0, HardwareMaster_SchedulerTask(&master));
  for (int i = 0; i < 3000 && client->state != NTPCLIENT_STATE_IDLE; i++) {
    VirtualDeviceRig::now += 1;
    Pass();
    usleep(1000);
  }
  uint64_t sent = SentToBoard(since);
  uint64_t wall = SystemTimeMS(NULL);
  EXPECT_GT(sent + 60000, wall);
  EXPECT_LT(sent, wall + 60000);
  g_NTPClient = saved;
  NTPClient_DisposePtr(&client);
}

}  // namespace
