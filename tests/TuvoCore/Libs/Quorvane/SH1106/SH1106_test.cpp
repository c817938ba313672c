#include "Quorvane/SH1106/SH1106.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "PanelRig.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

std::string Cmd(uint8_t c) { return std::string("\xFF\x02\x78\x80", 4) + (char)c + "\x1F"; }

class SH1106Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  void Connect() {
    ASSERT_TRUE(rig.RunUntil([&] { return rig.bridge->linkState == I2C_SERIAL_LINK_CONNECTED; }, 2000));
    rig.Run(100);
  }
  PanelRig rig;
};

TEST_F(SH1106Test, AFreshDriverTurnsTheDisplayOffOnceThenProbesEvery1500ms) {
  rig.sim->displayPlugged = false;  // "." to everything
  rig.driverRuns = false;
  Connect();
  rig.driverRuns = true;
  rig.sim->raw.clear();
  uint64_t from = rig.now;
  rig.Run(6000);
  std::string raw = rig.sim->raw;
  std::string expect = Cmd(0xAE);
  ASSERT_EQ(expect, raw.substr(0, expect.size()));
  std::vector<uint64_t> probes;
  for (auto& f : rig.sim->frames)
    if (f.kind == 0xFF && f.data == std::string("\x80\xE3", 2)) probes.push_back(f.time);
  ASSERT_GE(probes.size(), 4u);
  for (size_t i = 1; i < probes.size(); i++) EXPECT_EQ(1500u, probes[i] - probes[i - 1]);
  EXPECT_LE(probes[0] - from, 100u);
  EXPECT_TRUE(rig.presence.empty());
  // Unanswered, a probe stays alone.
  rig.sim->answerWrites = false;
  rig.sim->frames.clear();
  rig.Run(6000);
  int n = 0;
  for (auto& f : rig.sim->frames) n += f.kind == 0xFF;
  EXPECT_EQ(1, n);
}

// Parked, the driver sleeps until its next probe; a bring-up or a presence
// reset in between is taken up by the very next pass, at the same time.
TEST(SH1106Quiet, ChangesWhileParkedAreTakenUpByTheNextPass) {
  struct Case {
    const char* what;
    void (*change)(SH1106*);
    int32_t state;  // after one pass
  } cases[] = {
      {"bring-up", [](SH1106* d) { SH1106_Bringup(d); }, SH1106_INITIALISING},
      {"bring-up at once", [](SH1106* d) { SH1106_BringupNow(d); }, SH1106_RUNNING},
  };
  for (const Case& c : cases) {
    SH1106* d = nullptr;
    ASSERT_EQ(0, SH1106_Initialize(
                     0x78, 0, [](void*) { return 1; }, [](void*, uint8_t, const uint8_t*, int) { return 0; }, nullptr,
                     &d));
    d->probeEnabled = 1;
    SH1106_Work(d, 1000);  // turns the display off
    SH1106_Work(d, 1000);  // parked: probes
    ASSERT_EQ(SH1106_PARKED, d->state);
    ASSERT_EQ(2500u, d->quietUntil) << "quiet until the next probe";
    c.change(d);
    SH1106_Work(d, 1001);
    EXPECT_EQ(c.state, d->state) << c.what;
    SH1106_Bringdown(d);
    SH1106_Work(d, 1002);
    EXPECT_EQ(SH1106_PARKED, d->state) << c.what << ": a bring-down is taken up at once too";
    SH1106_Dispose(d);
  }
}

TEST_F(SH1106Test, FourAnswersInARowFlipPresenceExactlyOnce) {
  rig.owner = false;
  SH1106* d = rig.driver;
  for (int i = 0; i < 3; i++) SH1106_OnBridgeAck(d, 0x78, 1);
  SH1106_OnBridgeAck(d, 0x78, 0);
  EXPECT_EQ(0, d->present);
  for (int i = 0; i < 3; i++) SH1106_OnBridgeAck(d, 0x78, 1);
  EXPECT_TRUE(rig.presence.empty());
  SH1106_OnBridgeAck(d, 0x7A, 1);  // another address
  EXPECT_TRUE(rig.presence.empty());
  SH1106_OnBridgeAck(d, 0x78, 1);
  ASSERT_EQ((std::vector<int>{1}), rig.presence);
  for (int i = 0; i < 6; i++) SH1106_OnBridgeAck(d, 0x78, 1);
  EXPECT_EQ(1u, rig.presence.size());
  for (int i = 0; i < 4; i++) SH1106_OnBridgeAck(d, 0x78, 0);
  EXPECT_EQ((std::vector<int>{1, 0}), rig.presence);
  // A reset forgets presence without a callback.
  SH1106_OnBridgeAck(d, 0x78, 1);
  SH1106_ResetPresence(d);
  EXPECT_EQ(0, d->present);
  EXPECT_EQ(0, d->differing);
  EXPECT_EQ(2u, rig.presence.size());
}

TEST_F(SH1106Test, BringUpSendsTheInitSequenceAndSettles) {
  Connect();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.presence.size() == 1; }, 10000));
  rig.sim->commands.clear();
  rig.sim->raw.clear();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.driver->state == SH1106_SETTLING; }, 2000, 1));
  uint64_t init = rig.now;
  EXPECT_EQ(init + 100, rig.driver->nextStep);
  const uint8_t seq[] = {0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA0,
                         0xC0, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};
  rig.Pass();
  std::string expect;
  for (uint8_t c : seq) expect += Cmd(c);
  EXPECT_EQ(expect, rig.sim->raw);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.driver->state == SH1106_RUNNING; }, 500, 1));
  EXPECT_EQ(init + 100, rig.now);
  EXPECT_EQ(init + 1100, rig.driver->nextStep);
  EXPECT_TRUE(rig.sim->displayOn);
  EXPECT_EQ(0, SH1106_Bringup(rig.driver));  // active already
}

TEST_F(SH1106Test, UpdatesSendOnlyDirtyBlocksAndRefuseWhenNotReady) {
  Connect();
  rig.owner = false;
  uint8_t buffer[1024];
  for (int i = 0; i < 1024; i++) buffer[i] = (uint8_t)i;
  uint8_t dirty[64] = {};
  dirty[8 * 5 + 3] = 1;
  rig.Run(200);
  ASSERT_EQ(1, I2C_Serial_Ready(rig.bridge));
  EXPECT_EQ(2, SH1106_Update(rig.driver, dirty, buffer));  // parked
  rig.driver->active = 1;
  rig.driver->state = SH1106_WAITING;
  EXPECT_EQ(2, SH1106_Update(rig.driver, dirty, buffer));
  rig.driver->state = SH1106_RUNNING;
  rig.driver->nextStep = rig.now + 100000;  // keep the probe out of the way
  rig.sim->raw.clear();
  EXPECT_EQ(0, SH1106_Update(rig.driver, dirty, buffer));
  EXPECT_EQ(1, SH1106_Update(rig.driver, dirty, buffer));  // no answer yet
  rig.Pass();
  std::string data = std::string("\xFF\x11\x78\x40", 4) + std::string((const char*)buffer + 128 * 5 + 48, 16) + "\x1F";
  EXPECT_EQ(Cmd(0xB5) + Cmd(0x02) + Cmd(0x13) + data, rig.sim->raw);
  rig.sim->raw.clear();
  rig.Run(100);
  SH1106_SetBrightness(rig.driver, 255);
  rig.Pass();
  std::string expect;
  for (uint8_t c : {0xD9, 0xF1, 0x81, 0xFF, 0xDB, 0x1F, 0xA4, 0xA6, 0xAF}) expect += Cmd((uint8_t)c);
  EXPECT_EQ(expect, rig.sim->raw);
}

TEST_F(SH1106Test, AFullRepaintIs200FramesAndTheSimulatorShowsTheBuffer) {
  ASSERT_TRUE(rig.BringUp());
  EXPECT_EQ(4, rig.display->updateCount);
  Display_Clear(rig.display);
  Display_DrawString(rig.display, 64, 28, "No pages", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  Display_DrawCircle(rig.display, 20, 20, 10, 0);
  rig.sim->frames.clear();
  Display_Invalidate(rig.display);
  ASSERT_EQ(0, Display_Update(rig.display, 0));
  rig.Pass();
  size_t writes = 0;
  for (auto& f : rig.sim->frames) writes += f.kind == 0xFF;
  EXPECT_EQ(200u, writes);
  EXPECT_EQ(std::string((const char*)rig.display->buffer, 1024), rig.sim->Screen());
  EXPECT_TRUE(rig.sim->LitOnlyWithin(10, 10, 83, 37));
  // A changed pixel goes out as one block, once the bridge answered all 200.
  ASSERT_TRUE(rig.RunUntil([&] { return I2C_Serial_Ready(rig.bridge) == 1; }, 10000, 1));
  Display_SetPixel(rig.display, 100, 60, 0);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(0, Display_Update(rig.display, 0));
    ASSERT_TRUE(rig.RunUntil([&] { return I2C_Serial_Ready(rig.bridge) == 1; }, 10000, 1));
  }
  rig.sim->frames.clear();
  Display_SetPixel(rig.display, 101, 60, 0);
  ASSERT_EQ(0, Display_Update(rig.display, 0));
  rig.Pass();
  EXPECT_EQ(4u, rig.sim->frames.size());
  EXPECT_TRUE(rig.sim->Pixel(101, 60));
  TempDir dir;
  EXPECT_TRUE(rig.sim->WritePng(dir.file("screen.png")));
  std::string out;
  EXPECT_EQ(0, RunPython("import struct,zlib\nd=open('" + dir.file("screen.png") +
                             "','rb').read()\nassert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
                             "w,h=struct.unpack('>II',d[16:24])\nassert (w,h)==(128,64)\n",
                         &out));
}

}  // namespace
