// First-boot MCU install against the least board interface, on a temporary root.
#include "McuInstall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Hardware/Hardware.h"
#include "Platform/Platform.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"
#include "TestSupport.h"

using tuvotest::FileExists;
using tuvotest::TempDir;
using tuvotest::WriteFile;

namespace {

class McuInstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(0, Platform_SetRoot(dir.path().c_str()));
    ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + fw("") + "' '" + dir.file("etc/tuvo") + "'"));
    McuInstall_SetPaths(PLATFORM_PATH_FIRMWARE, PLATFORM_PATH_MCU_INSTALL_MARKER);
    memset(&hw, 0, sizeof hw);
    memset(&client, 0, sizeof client);
    hw.bootloader = &client;
    snprintf(hw.mcuInfo.modelName, sizeof hw.mcuInfo.modelName, "M");
    hw.mcuInfo.modelID = 2;
    hw.peerOnline = 1;
    hw.mcuInfo.mode = HARDWARE_MCU_MODE_APPLICATION;
    hw.mcuInfo.fwVersion = 1;
    McuInstall_Initialize(&hw);
  }
  void TearDown() override {
    g_Hardware = NULL;
    Platform_SetRoot(NULL);
  }
  std::string fw(const std::string& name) const { return dir.file("usr/lib/tuvo/firmware/" + name); }
  std::string marker() const { return dir.file("etc/tuvo/mcu-install"); }
  void Image(const std::string& name) { ASSERT_TRUE(WriteFile(fw(name), "image")); }
  // Runs Work once a second from now for the given span.
  void Run(uint64_t ms) {
    for (uint64_t end = now + ms; now < end; now += 1000) McuInstall_Work(now);
  }
  // The MCU reports its bootloader and the client finished the erase.
  void EnterBootloader() {
    hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
    client.state = QBC_STATE_IDLE;
    client.lastHeartbeat = now;
  }

  TempDir dir;
  Hardware hw;
  QuorvaneBootloaderClient client;
  uint64_t now = 5000;
};

TEST_F(McuInstallTest, ImageChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    uint8_t revision, beta;
    int rc;
    std::string chosen;
    uint32_t version;
  } cases[] = {
      {"production takes the unnamed channel", {"M_v2_5.kfw", "M_v2_beta_7.kfw"}, 2, 0, 0, "M_v2_5.kfw", 5},
      {"beta prefers its channel", {"M_v2_5.kfw", "M_v2_beta_7.kfw"}, 2, 1, 0, "M_v2_beta_7.kfw", 7},
      {"highest version wins", {"M_v2_production_3.kfw", "M_v2_production_9.kfw"}, 2, 0, 0, "M_v2_production_9.kfw", 9},
      {"named channel beats unnamed", {"M_v2_production_3.kfw", "M_v2_8.kfw"}, 2, 0, 0, "M_v2_production_3.kfw", 3},
      {"other revision unused", {"M_v3_5.kfw"}, 2, 0, -3, "", 0},
      {"unknown channel skipped", {"M_v2_nightly_5.kfw"}, 2, 0, -3, "", 0},
      {"other extension or trailer", {"M_v2_5.bin", "M_v2_5.kfw.bak", "M_v2_5.kfw x"}, 2, 0, -3, "", 0},
      {"version 0 and revision 0", {"M_v2_0.kfw", "M_v0_4.kfw"}, 2, 0, -3, "", 0},
      {"model compared exactly", {"MX_v2_5.kfw", "XM_v2_6.kfw", "M_v2_4.kfw"}, 2, 0, 0, "M_v2_4.kfw", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, tuvotest::RunCommand("rm -f '" + fw("") + "'*"));
    for (const std::string& f : c.files) Image(f);
    char path[512] = {0};
    uint32_t version = 0;
    EXPECT_EQ(c.rc, McuInstall_FindRomFile("M", c.revision, c.beta, path, sizeof path, &version));
    if (c.rc == 0) {
      EXPECT_EQ(fw(c.chosen), path);
      EXPECT_EQ(c.version, version);
    }
  }
}

TEST_F(McuInstallTest, ImageLookupErrors) {
  Image("M_v2_5.kfw");
  char path[8];
  uint32_t version = 0;
  EXPECT_EQ(-1, McuInstall_FindRomFile("", 2, 0, path, sizeof path, &version));
  EXPECT_EQ(-1, McuInstall_FindRomFile(NULL, 2, 0, path, sizeof path, &version));
  EXPECT_EQ(-4, McuInstall_FindRomFile("M", 2, 0, path, sizeof path, &version));
  EXPECT_EQ(0, McuInstall_FindRomFile("M", 2, 0, NULL, 0, &version));
  EXPECT_EQ(5u, version);
  McuInstall_SetPaths("/usr/lib/tuvo/none", NULL);
  EXPECT_EQ(-2, McuInstall_FindRomFile("M", 2, 0, NULL, 0, &version));
}

TEST_F(McuInstallTest, BindsTheClientLookup) {
  Run(1000);
  ASSERT_EQ((QuorvaneBootloaderClient_RomLookup)McuInstall_RomLookup, client.romLookup);
  Image("M_v2_5.kfw");
  char path[512];
  uint32_t version = 0;
  EXPECT_EQ(0, client.romLookup(client.romLookupContext, "M", 2, 0, path, sizeof path, &version));
  EXPECT_EQ(5u, version);
}

TEST_F(McuInstallTest, BindsLaterToTheGlobalBoard) {
  McuInstall_Initialize(NULL);
  Run(3000);  // no board yet: nothing happens, nothing breaks
  g_Hardware = &hw;
  Image("M_v2_5.kfw");
  ASSERT_TRUE(WriteFile(marker(), ""));
  Run(1000);
  EXPECT_EQ(1, client.hold);
  EXPECT_NE(MCUINSTALL_STATE_WATCHING, McuInstall_GetState());
}

TEST_F(McuInstallTest, WithoutMarkerTheClientIsNeverHeld) {
  Image("M_v2_5.kfw");
  Run(200000);
  EXPECT_EQ(0, client.hold);
  EXPECT_EQ(0, client.eraseOrders + client.updateOrders);
  EXPECT_EQ(MCUINSTALL_STATE_WATCHING, McuInstall_GetState());
}

TEST_F(McuInstallTest, FromApplicationEraseProgramConfirmAndConsumeMarker) {
  Image("M_v2_5.kfw");
  Image("M_v3_9.kfw");
  ASSERT_TRUE(WriteFile(marker(), ""));
  Run(2000);
  EXPECT_EQ(1, client.hold);
  EXPECT_EQ(MCUINSTALL_STATE_ERASING, McuInstall_GetState());
  EXPECT_EQ(1, client.eraseOrders);

  EnterBootloader();
  Run(2000);
  EXPECT_EQ(MCUINSTALL_STATE_PROGRAMMING, McuInstall_GetState());
  ASSERT_EQ(1, client.updateOrders);
  EXPECT_EQ(fw("M_v2_5.kfw"), client.filePath);
  EXPECT_EQ(5u, client.target);

  client.state = QBC_STATE_PROGRAMING;
  Run(2000);
  EXPECT_TRUE(FileExists(marker()));
  client.state = QBC_STATE_IDLE;
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_APPLICATION;
  hw.mcuInfo.fwVersion = 5;
  Run(1000);
  EXPECT_EQ(MCUINSTALL_STATE_DONE, McuInstall_GetState());
  EXPECT_FALSE(FileExists(marker()));
  EXPECT_EQ(0, client.hold);
  // Done stays done.
  ASSERT_TRUE(WriteFile(marker(), ""));
  Run(120000);
  EXPECT_EQ(1, client.updateOrders);
}

TEST_F(McuInstallTest, FromBootloaderProgramsWithoutErase) {
  Image("M_v2_beta_7.kfw");
  hw.mcuInfo.hwBeta = 1;
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
  client.lastHeartbeat = now;
  ASSERT_TRUE(WriteFile(marker(), ""));
  Run(3000);
  EXPECT_EQ(0, client.eraseOrders);
  EXPECT_EQ(1, client.updateOrders);
  EXPECT_EQ(7u, client.target);
}

TEST_F(McuInstallTest, StaleBootloaderHeartbeatIsNotReady) {
  Image("M_v2_5.kfw");
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
  client.lastHeartbeat = now;
  now += 20000;
  ASSERT_TRUE(WriteFile(marker(), ""));
  Run(5000);
  EXPECT_EQ(MCUINSTALL_STATE_WAIT_MODEL, McuInstall_GetState());
  EXPECT_EQ(0, client.updateOrders);
}

TEST_F(McuInstallTest, GiveUpsKeepMarkerAndReleaseHold) {
  struct Case {
    const char* name;
    void (*arrange)(McuInstallTest*);
    uint64_t runFor;
  } cases[] = {
      {"no image", [](McuInstallTest*) {}, 2000},
      {"model never reported", [](McuInstallTest* t) { t->Image("M_v2_5.kfw"); t->hw.mcuInfo.modelName[0] = 0; }, 320000},
      {"erase never reaches the bootloader",
       [](McuInstallTest* t) { t->Image("M_v2_5.kfw"); }, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(this);
    ASSERT_TRUE(WriteFile(marker(), ""));
    // A client that goes back to idle after each erase, while the MCU stays in its application.
    for (uint64_t end = now + c.runFor; now < end; now += 1000) {
      McuInstall_Work(now);
      if (client.state == QBC_STATE_ERASE) client.state = QBC_STATE_IDLE;
    }
    EXPECT_EQ(MCUINSTALL_STATE_WATCHING, McuInstall_GetState());
    EXPECT_EQ(0, client.hold);
    EXPECT_TRUE(FileExists(marker()));
    EXPECT_LE(client.eraseOrders, 3);
    int orders = client.eraseOrders + client.updateOrders;
    Run(180000);  // given up: no further attempt in this process
    EXPECT_EQ(orders, client.eraseOrders + client.updateOrders);
    EXPECT_EQ(0, client.hold);
  }
}

TEST_F(McuInstallTest, ProgrammingFailuresAreRetriedThenGivenUp) {
  Image("M_v2_5.kfw");
  ASSERT_TRUE(WriteFile(marker(), ""));
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
  client.lastHeartbeat = now;
  for (int attempt = 1; attempt <= 3; attempt++) {
    Run(attempt == 1 ? 3000 : 1000);
    ASSERT_EQ(attempt, client.updateOrders);
    client.state = QBC_STATE_ERASING;
    Run(1000);
    client.state = QBC_STATE_ERRORWAIT;
    client.error = -7;
    Run(1000);
  }
  Run(5000);
  EXPECT_EQ(3, client.updateOrders);
  EXPECT_EQ(MCUINSTALL_STATE_WATCHING, McuInstall_GetState());
  EXPECT_EQ(0, client.hold);
  EXPECT_TRUE(FileExists(marker()));
}

TEST_F(McuInstallTest, ClientIdleWithoutUpdatingCountsAsFailure) {
  Image("M_v2_5.kfw");
  ASSERT_TRUE(WriteFile(marker(), ""));
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_BOOTLOADER;
  client.lastHeartbeat = now;
  Run(3000);
  ASSERT_EQ(1, client.updateOrders);
  client.state = QBC_STATE_IDLE;  // dropped the order
  Run(3000);
  EXPECT_EQ(2, client.updateOrders);
  // Running the old version after the update is a failure too.
  client.state = QBC_STATE_VERIFY;
  Run(1000);
  client.state = QBC_STATE_IDLE;
  hw.mcuInfo.mode = HARDWARE_MCU_MODE_APPLICATION;
  hw.mcuInfo.fwVersion = 4;
  Run(1000);
  EXPECT_NE(MCUINSTALL_STATE_DONE, McuInstall_GetState());
  EXPECT_TRUE(FileExists(marker()));
}

}  // namespace
