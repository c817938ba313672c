// The factory reset in process on a temporary root (the sysfs stand-in's): the
// ownership part, the board phase on a least board record, the hold countdown
// on the front-panel service, and the detached launch through a recording
// stand-in of the launcher.
#include "FactoryReset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComID.h"
#include "ControllerEnroll.h"
#include "CryptoTestSupport.h"
#include "Hardware/Hardware.h"
#include "Linux/StatusLed.h"
#include "McuInstall.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "Platform/Platform.h"
#include "ProcessTestSupport.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"
#include "Quorvane/Oled/OledService.h"
#include "Services/Services.h"
#include "SysfsGpioStandIn.h"
#include "TestSupport.h"
#include "TuvoController.h"
#include "TuvoCore.h"
#include "portability/portability.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";
const std::string kLauncher = std::string(TUVO_BINARY_DIR) + "/tests/ResetLauncherStandIn";

int g_allow = 1;
int Allow(void*) { return g_allow; }
std::vector<std::pair<int, int>> g_window;
void Listener(void*, int event, int reason) { g_window.push_back({event, reason}); }
int g_finished = 0;
void Finished() { g_finished++; }

class FactoryResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpio_.ok());
    root_ = gpio_.root();
    ASSERT_EQ(0, RunCommand("mkdir -p '" + root_ + "/etc/tuvo/certs' '" + root_ + "/tmp' '" + root_ + "/work' '" +
                            root_ + "/fw'"));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir((root_ + "/work").c_str()));
    ComID_Copy(&g_TuvoCore.deviceId, &savedId_);
    ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
    OwnerTrust_ResetForTests();
    FactoryResetMcu_ResetForTests();
    Platform_SetResetLauncher(nullptr);
    McuInstall_SetPaths("/fw", nullptr);
    g_allow = 1;
    g_window.clear();
    g_finished = 0;
  }
  void TearDown() override {
    StatusLed_Dispose();
    OwnerTrust_UM_SetListener(nullptr, nullptr);
    OwnerTrust_ResetForTests();
    FactoryResetMcu_ResetForTests();
    Platform_SetResetLauncher(nullptr);
    ComID_Copy(&savedId_, &g_TuvoCore.deviceId);
    ASSERT_EQ(0, chdir(cwd_));
  }
  void Module() { ASSERT_TRUE(RegisterTestModule(Allow)); }
  std::string Etc(const std::string& rel) const { return root_ + "/etc/tuvo/" + rel; }
  std::string Tmp(const std::string& rel) const { return root_ + "/tmp/" + rel; }

  SysfsGpioStandIn gpio_;
  std::string root_;
  char cwd_[1024];
  ComID savedId_;
};

TEST_F(FactoryResetTest, TheOwnershipPartLeavesAFreshUnownedRecord) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "from a locked store" : "from an owned store");
    OwnerTrust_ResetForTests();
    FactoryResetMcu_ResetForTests();
    ASSERT_EQ(0, RunCommand("rm -rf '" + Etc("") + "'* && mkdir -p '" + Etc("certs") + "'"));
    if (locked) {
      ASSERT_TRUE(WriteFile(Etc("owner.trust"), std::string(120, 'x')));
    }
    int init = OwnerTrust_Initialize();
    ASSERT_EQ(locked ? 1 : 0, OwnerTrust_IsLocked()) << init;
    uint64_t sequence = 0;
    if (!locked) {
      TestOwner owner(3);
      ParsedKey key(owner.record());
      ASSERT_EQ(0, OwnerTrust_SetPendingOwner(key.p));
      json_t* rec = ReadOwnerRecord(Etc("owner.trust"));
      sequence = (uint64_t)JsonInt(rec, "sequence");
      json_decref(rec);
    }
    Module();
    OwnerTrust_UM_SetListener(Listener, nullptr);
    if (!locked) {
      ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    }
    ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
    ASSERT_TRUE(WriteFile(Etc("owner.trust.bak"), "old"));
    ASSERT_TRUE(WriteFile(Etc("owner.trust.tmp"), "scratch"));
    std::string other = "5a5a5a5a-0000-4000-8000-00000000000a";
    for (const std::string& f : {other + ".public", other + ".mail", std::string(kDevice) + ".public",
                                 std::string("commissioning.verifier")})
      ASSERT_TRUE(WriteFile(Etc("certs/" + f), "x"));

    g_window.clear();
    VoviLogCapture log;
    TuvoController_StartFactoryReset();
    if (!locked) {
      ASSERT_EQ(1u, g_window.size());
      EXPECT_EQ(0, g_window[0].first);
      EXPECT_EQ(OWNERTRUST_UM_CLOSE_CONTROLLER, g_window[0].second);
    }
    Bytes record = ReadBytes(Etc("owner.trust"));
    EXPECT_EQ(108u, record.size());
    json_t* rec = ReadOwnerRecord(Etc("owner.trust"));
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, JsonInt(rec, "state"));
    if (!locked) {
      EXPECT_EQ((long long)sequence + 1, JsonInt(rec, "sequence"));
    }
    json_decref(rec);
    EXPECT_FALSE(FileExists(Etc("owner.trust.bak")));
    EXPECT_FALSE(FileExists(Etc("owner.trust.tmp")));
    EXPECT_FALSE(FileExists(Etc("certs/" + other + ".public")));
    EXPECT_FALSE(FileExists(Etc("certs/" + other + ".mail")));
    EXPECT_TRUE(FileExists(Etc(std::string("certs/") + kDevice + ".public")));
    EXPECT_TRUE(FileExists(Etc("certs/commissioning.verifier")));
    EXPECT_EQ(STATUSLED_ON, StatusLed_Get(0));
    EXPECT_EQ(STATUSLED_OFF, StatusLed_Get(1));
    EXPECT_EQ(STATUSLED_OFF, StatusLed_Get(2));
    // No board: the next turn hands over to the script, which this build only writes.
    EXPECT_EQ(1, FactoryResetMcu_Active());
    FactoryResetMcu_Work(SystemMonotonicMS(nullptr));
    EXPECT_EQ(FACTORYRESET_HANDED_OVER, FactoryResetMcu_GetState());
    EXPECT_EQ(1, log.Count("Factory reset: MCU phase over (no hardware), handing over to the storage/OS reset"));
    EXPECT_EQ(1, log.Count("Factory reset: the reset script could not be started (-3)"));
    std::string script;
    ASSERT_TRUE(ReadFile(Tmp("tuvo-factory-reset.sh"), &script));
    EXPECT_EQ(FactoryReset_ScriptText(), script);
    StatusLed_Dispose();
  }
}

TEST_F(FactoryResetTest, AModuleThatRefusesKeepsEverything) {
  ASSERT_EQ(0, OwnerTrust_Initialize());
  TestOwner owner(3);
  ParsedKey key(owner.record());
  ASSERT_EQ(0, OwnerTrust_SetPendingOwner(key.p));
  Module();
  g_allow = 0;
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  VoviLogCapture log;
  TuvoController_StartFactoryReset();
  EXPECT_EQ(1, log.Count("Factory reset refused by the module"));
  EXPECT_EQ(STATUSLED_BLINK_FAST, StatusLed_Get(0));
  EXPECT_EQ(1, OwnerTrust_OwnerCount());
  EXPECT_EQ(0, FactoryResetMcu_Active());
}

// The board phase on a least board record (one table).
TEST_F(FactoryResetTest, TheBoardPhaseEndsOnEveryPath) {
  ASSERT_TRUE(WriteFile(root_ + "/fw/KTB_v3_1200.kfw", "image"));
  struct Case {
    const char* name;
    bool bootloader;  // the board has a bootloader client
    bool image;       // its model has an image on the unit
    bool eepromDone;  // the EEPROM reset finishes
    bool reachesBootloader;
    uint64_t handOverAt;  // ms after the start (0: at once)
    const char* reason;
  } cases[] = {
      {"EEPROM reset never done", true, true, false, false, 180000, "ceiling reached during the EEPROM reset"},
      {"no image", true, false, true, false, 10, "application kept"},
      {"no bootloader after the erase", true, true, true, false, 10 + 30000, "no bootloader-mode heartbeat after Erase"},
      {"erased", true, true, true, true, 20, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactoryResetMcu_ResetForTests();
    Hardware hw;
    memset(&hw, 0, sizeof hw);
    QuorvaneBootloaderClient* client = nullptr;
    ASSERT_EQ(0, QuorvaneBootloaderClient_Initialize(nullptr, "", nullptr, nullptr, &hw.mcuInfo, &client));
    hw.bootloader = c.bootloader ? client : nullptr;
    hw.peerOnline = 1;
    hw.mcuInfo.mode = HARDWARE_MCU_MODE_APPLICATION;
    snprintf(hw.mcuInfo.modelName, sizeof hw.mcuInfo.modelName, "%s", c.image ? "KTB" : "XYZ");
    hw.mcuInfo.modelID = 3;
    VoviLogCapture log;
    const uint64_t t0 = 5000000;
    g_finished = 0;
    FactoryResetMcu_Start(&hw, t0, Finished);
    ASSERT_EQ(FACTORYRESET_EEPROM, FactoryResetMcu_GetState());
    EXPECT_EQ(1, client->hold);
    // A second start changes nothing.
    FactoryResetMcu_Start(&hw, t0, Finished);
    EXPECT_EQ(1, log.Count("Factory reset: MCU phase already running (state 1), ignoring"));
    if (c.eepromDone) {
      FactoryResetMcu_Work(t0 + 5);
      hw.eraseState = HARDWARE_ERASE_DONE;
    }
    uint64_t t = t0 + 10;
    for (; t < t0 + c.handOverAt; t += 1000) {
      FactoryResetMcu_Work(t);
      if (c.reachesBootloader && client->eraseOrders > 0) hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
      ASSERT_NE(FACTORYRESET_HANDOVER, FactoryResetMcu_GetState()) << "at +" << (t - t0);
    }
    FactoryResetMcu_Work(t0 + c.handOverAt);
    if (c.reachesBootloader && client->eraseOrders > 0) hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
    FactoryResetMcu_Work(t0 + c.handOverAt + 1);
    EXPECT_EQ(1, log.Count(std::string("Factory reset: MCU phase over (") + c.reason +
                           "), handing over to the storage/OS reset"))
        << [&] {
             std::string s;
             for (const auto& l : log.lines) s += l + "\n";
             return s;
           }();
    FactoryResetMcu_Work(t0 + c.handOverAt + 2);
    EXPECT_EQ(FACTORYRESET_HANDED_OVER, FactoryResetMcu_GetState());
    EXPECT_EQ(1, g_finished);
    EXPECT_EQ(c.image && c.eepromDone ? 1 : 0, client->eraseOrders);
    QuorvaneBootloaderClient_Dispose(client);
  }
}

TEST_F(FactoryResetTest, ASecondRequestWhileTheBoardPhaseRunsChangesNothing) {
  ASSERT_EQ(0, OwnerTrust_Initialize());
  Module();
  Hardware hw;
  memset(&hw, 0, sizeof hw);
  hw.peerOnline = 1;
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_APPLICATION;
  Hardware* saved = g_Hardware;
  g_Hardware = &hw;
  TuvoController_StartFactoryReset();
  ASSERT_EQ(1, FactoryResetMcu_Active());
  json_t* rec = ReadOwnerRecord(Etc("owner.trust"));
  long long sequence = JsonInt(rec, "sequence");
  json_decref(rec);
  VoviLogCapture log;
  TuvoController_StartFactoryReset();
  EXPECT_EQ(1, log.Count("Factory reset: already in progress"));
  rec = ReadOwnerRecord(Etc("owner.trust"));
  EXPECT_EQ(sequence, JsonInt(rec, "sequence"));
  json_decref(rec);
  g_Hardware = saved;
}

TEST_F(FactoryResetTest, TheHoldShowsTheCountdownAndStartsTheResetOnce) {
  ASSERT_EQ(0, Services_InitializeGlobal());
  ASSERT_EQ(0, OledService_Initialize());
  ASSERT_EQ(0, OwnerTrust_Initialize());
  Module();
  Button* b = &g_TuvoController.serviceButton;
  memset(b, 0, sizeof *b);
  TuvoController_SetButtonUpForTests(1);
  const uint64_t t0 = 1000000;
  b->state = 1;
  b->presses = 1;
  b->firstPress = t0;
  VoviLogCapture log;
  // 15 s held, then released: countdown from the first second, cleared, no reset.
  for (uint64_t held = 0; held <= 15000; held += 500) {
    TuvoController_ResetHold_Work(t0 + held);
    if (held == 500) {
      EXPECT_EQ(0, g_OledService->countdown.active);
    }
    if (held == 15000) {
      ASSERT_EQ(1, g_OledService->countdown.active);
      EXPECT_STREQ("FACTORY RESET", g_OledService->countdown.title);
      EXPECT_STREQ("Release to cancel", g_OledService->countdown.subtitle);
      EXPECT_EQ(21000u - 15000u, g_OledService->countdown.remaining);
      EXPECT_EQ(20000u, g_OledService->countdown.total);
    }
  }
  b->state = 0;
  TuvoController_ResetHold_Work(t0 + 15500);
  EXPECT_EQ(0, g_OledService->countdown.active);
  EXPECT_EQ(0, log.Count("Factory reset: button held 21 s"));
  // A second press in the sequence shows nothing.
  b->state = 1;
  b->presses = 2;
  TuvoController_ResetHold_Work(t0 + 20000);
  EXPECT_EQ(0, g_OledService->countdown.active);
  // 21 s: the reset starts once.
  b->presses = 1;
  b->firstPress = t0 + 30000;
  for (uint64_t held = 0; held <= 25000; held += 500) TuvoController_ResetHold_Work(t0 + 30000 + held);
  EXPECT_EQ(1, log.Count("Factory reset: button held 21 s"));
  EXPECT_EQ(2, log.Count("Factory reset: button held 1 s, the reset starts in 20 s unless it is released"));
  EXPECT_EQ(1, FactoryResetMcu_Active());
  EXPECT_STREQ("Resetting...", g_OledService->countdown.subtitle);
  b->state = 0;
  TuvoController_ResetHold_Work(t0 + 60000);
  EXPECT_STREQ("Resetting...", g_OledService->countdown.subtitle) << "a fired reset keeps its notice";
  TuvoController_SetButtonUpForTests(0);
  memset(b, 0, sizeof *b);
  OledService_Dispose();
  Services_DisposeGlobal();
}

TEST_F(FactoryResetTest, TheScriptIsStartedDetachedThroughTheLauncher) {
  std::string record = root_ + "/launch.record";
  setenv("TUVO_LAUNCHER_RECORD", record.c_str(), 1);
  // A link planted at the script's name is replaced, not written through.
  std::string victim = root_ + "/victim";
  ASSERT_TRUE(WriteFile(victim, "keep"));
  ASSERT_EQ(0, symlink(victim.c_str(), Tmp("tuvo-factory-reset.sh").c_str()));
  Platform_SetResetLauncher(kLauncher.c_str());
  ASSERT_EQ(0, TuvoController_FactoryReset_RunScript());
  ASSERT_TRUE(WaitUntil([&] { return FileExists(record); }, 10000));
  std::string got;
  ASSERT_TRUE(ReadFile(record, &got));
  std::string script = Platform_Path("/tmp/tuvo-factory-reset.sh");
  EXPECT_EQ("arg sh\narg " + script + "\nfd 0\nfd 1\nfd 2\nmode 448 size " +
                std::to_string(strlen(FactoryReset_ScriptText())) + "\n",
            got);
  std::string kept;
  ASSERT_TRUE(ReadFile(victim, &kept));
  EXPECT_EQ("keep", kept);
  struct stat st;
  ASSERT_EQ(0, lstat(script.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unsetenv("TUVO_LAUNCHER_RECORD");

  // A launcher that cannot be executed: the child's error number.
  VoviLogCapture log;
  Platform_SetResetLauncher((root_ + "/no-such-launcher").c_str());
  EXPECT_EQ(-3, TuvoController_FactoryReset_RunScript());
  EXPECT_EQ(1, log.Count("exec /bin/sh /tmp/tuvo-factory-reset.sh failed: errno=2"));
  // Something that cannot be removed at the name: refused.
  ASSERT_EQ(0, unlink(script.c_str()));
  ASSERT_EQ(0, mkdir(script.c_str(), 0700));
  EXPECT_EQ(-1, TuvoController_FactoryReset_RunScript());
  rmdir(script.c_str());
}

}  // namespace
