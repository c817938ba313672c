#include "Quorvane/Oled/OledService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PanelRig.h"
#include "Services/Services.h"
#include "VirtualDevice/VirtualPoint.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

const char* kDev = "7b0b1a52-8d0e-4c59-9a36-2d3f9b0c1e01";

json_t* J(const std::string& text) {
  json_error_t e;
  json_t* j = json_loads(text.c_str(), 0, &e);
  EXPECT_NE(nullptr, j) << text << ": " << e.text;
  return j;
}

// A pinned page with a small icon and a name.
std::string Pinned(const std::string& id, const std::string& name) {
  return "{\"id\":\"" + id + "\",\"name\":\"" + name +
         "\",\"pinnedToHome\":true,\"icon\":{\"w\":8,\"h\":2,\"xbm\":\"//8=\"}}";
}

uint64_t Clock() { return PanelRig::now; }

int Capture(const uint8_t*, const uint8_t*, void* c) {
  ++*static_cast<int*>(c);
  return 0;
}

class OledServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vd.ok());
    ASSERT_EQ(0, Services_InitializeGlobal());
    OledService_SetClock(Clock);
    ASSERT_EQ(0, OledService_Initialize());
    ASSERT_EQ(0, Display_Initialize(128, 64, Capture, &flushes, &screen));
  }
  void TearDown() override {
    Display_Dispose(screen);
    OledService_Dispose();
    OledService_SetClock(nullptr);
    Services_DisposeGlobal();
  }
  void Register(const char* bundle, const std::string& page) {
    json_t* p = J(page);
    ASSERT_EQ(0, OledService_RegisterPage(bundle, p));
    json_decref(p);
  }
  // Render ticks every 10 ms into the capturing display.
  void Ticks(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      PanelRig::now += 10;
      OledService_RenderTick(screen, PanelRig::now);
    }
  }
  void Press(uint64_t ms) {
    OledService_OnButtonDown(PanelRig::now);
    Ticks(ms);
    OledService_OnButtonUp(PanelRig::now);
    Ticks(20);
  }
  OledService* S() { return g_OledService; }
  VirtualDeviceRig vd;
  Display* screen = nullptr;
  int flushes = 0;
};

TEST_F(OledServiceTest, RegistersAsServiceOled) {
  ASSERT_NE(nullptr, S()->service);
  EXPECT_EQ(1, OledService_Initialize());
  bool found = false;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Services->list); n != nullptr; n = n->next) {
    Service* s = (Service*)n->item;
    if (s == S()->service) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(-1, OledService_RegisterPage("B", nullptr));
  json_t* noId = J("{\"name\":\"x\"}");
  EXPECT_EQ(-2, OledService_RegisterPage("B", noId));
  json_decref(noId);
}

TEST_F(OledServiceTest, PagesReplaceWithinABundleAndTheFirstOfAnIdWins) {
  Register("A", R"({"id":"P","elements":[{"type":"Rectangle","x":0,"y":0,"width":5,"height":5}]})");
  Register("A", R"({"id":"Q"})");
  Register("A", R"({"id":"P","elements":[{"type":"Rectangle","x":0,"y":0,"width":9,"height":9}]})");
  ASSERT_EQ(2u, OledService_PageCount());
  // The replacement went last.
  OledPageEntry* last = (OledPageEntry*)LinkedList_GetLastNode(&S()->pages)->item;
  EXPECT_STREQ("P", last->pageId);
  Register("B", R"({"id":"P","elements":[{"type":"Circle","x":60,"y":30,"radius":20}]})");
  EXPECT_EQ(3u, OledService_PageCount());
  OledNav_Push(&S()->nav, "P");
  Ticks(20);
  // A's page is the one shown: its 9 x 9 outline.
  EXPECT_EQ(1, (screen->buffer[8] >> 0) & 1);
  EXPECT_EQ(0, screen->buffer[60 + 128 * 1]);
  // A page removed while shown sends the navigation home; B's page of that id remains.
  EXPECT_EQ(0, OledService_UnregisterPage("A", "P"));
  EXPECT_EQ(0, S()->nav.depth);
  EXPECT_EQ(-1, OledService_UnregisterPage("A", "P"));
  OledNav_Push(&S()->nav, "Q");
  ASSERT_EQ(1, S()->nav.depth);
  OledService_UnregisterBundle("A");
  Ticks(20);
  EXPECT_EQ(0, S()->nav.depth);
  EXPECT_EQ(1u, OledService_PageCount());
}

TEST_F(OledServiceTest, FontsGoWithTheBundleThatRegisteredThemAndAreChecked) {
  std::vector<uint8_t> big(ArialMT_Plain_16, ArialMT_Plain_16 + ArialMT_Plain_16_Length);
  ASSERT_EQ(0, OledService_RegisterFont("A", "big", big.data(), big.size()));
  ASSERT_EQ(0, OledService_RegisterFont("B", "big", big.data(), big.size()));
  EXPECT_EQ(1u, OledService_FontCount());
  EXPECT_NE(Monospaced_plain_8, OledService_FontResolver("big", S()));
  EXPECT_EQ(-1, OledService_UnregisterFont("B", "big"));  // B's reference holds nothing
  EXPECT_EQ(0, OledService_UnregisterBundle("A"));
  EXPECT_EQ(0u, OledService_FontCount());
  EXPECT_EQ(Monospaced_plain_8, OledService_FontResolver("big", S()));
  EXPECT_EQ(Monospaced_plain_8, OledService_FontResolver(nullptr, S()));
  // Fonts that would make drawing read past their data are refused.
  std::vector<uint8_t> bad = big;
  bad[4 + 4 * 33] = 0x7F;  // a bitmap offset far past the end
  EXPECT_EQ(-1, OledService_RegisterFont("A", "bad", bad.data(), bad.size()));
  EXPECT_EQ(-1, OledService_RegisterFont("A", "cut", big.data(), 200));
  const uint8_t tiny[3] = {5, 8, 32};
  EXPECT_EQ(-1, OledService_RegisterFont("A", "tiny", tiny, 3));
  EXPECT_EQ(0u, OledService_FontCount());
}

TEST_F(OledServiceTest, PinnedPagesSortByNameWithoutCaseThenById) {
  Register("A", Pinned("z", "alpha"));
  Register("A", Pinned("b", "Beta"));
  Register("A", Pinned("y", "Alpha"));
  Register("A", R"({"id":"n","name":"aaa","pinnedToHome":true})");  // no icon: not pinned
  Register("A", Pinned("x", ""));
  json_t* out[8];
  ASSERT_EQ(4, OledService_CollectPinned(out, 8));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; i++) ids.push_back(json_string_value(json_object_get(out[i], "id")));
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z", "b"}), ids);
}

TEST_F(OledServiceTest, InputRoutesToNavigationEntryOrNothingUnderAnOverlay) {
  Register("A", Pinned("p1", "One"));
  Register("A", Pinned("p2", "Two"));
  Ticks(20);
  OledService_OnRotary(1);
  EXPECT_EQ(1, S()->nav.selection);
  // A long press on the homepage opens the number entry; four presses bring the homepage back.
  Press(700);
  ASSERT_EQ(1, S()->pinActive);
  OledService_OnRotary(42);
  EXPECT_EQ(42, S()->pin.value);
  EXPECT_EQ(1, S()->nav.selection);
  for (int i = 0; i < 4; i++) Press(100);
  EXPECT_EQ(0, S()->pinActive);
  EXPECT_EQ(42, S()->pin.values[0]);
  EXPECT_EQ(0, S()->nav.depth);
  // And 2000 ms cancels it.
  Press(700);
  ASSERT_EQ(1, S()->pinActive);
  Press(2100);
  EXPECT_EQ(0, S()->pinActive);
  // Under an overlay the knob and the button do nothing but wake.
  OledService_ShowSystemCode("AB-12", 120000);
  OledService_OnRotary(-1);
  Press(100);
  EXPECT_EQ(1, S()->nav.selection);
  EXPECT_EQ(0, S()->nav.depth);
  OledService_ClearSystemCode();
  Press(100);  // a short press opens the selected page
  EXPECT_STREQ("p2", OledNav_CurrentPageId(&S()->nav));
}

TEST_F(OledServiceTest, OverlaysWinAndTheCountdownRedrawsOnlyOnChange) {
  Ticks(20);
  Press(700);
  ASSERT_EQ(1, S()->pinActive);
  OledService_ShowSystemCode("AB-12", 120000);
  uint32_t before = S()->renders;
  Ticks(100);
  EXPECT_EQ(before + 1, S()->renders);  // the code, once (then every second)
  Ticks(1000);
  EXPECT_EQ(before + 2, S()->renders);
  // The countdown wins over the code.
  uint64_t held = 1000;
  OledService_ShowSystemCountdown("FACTORY RESET", "Release to cancel", 21000 - held, 20000, 2000);
  before = S()->renders;
  for (int i = 0; i < 30; i++) {  // 3 s, every 100 ms, the same remaining time
    OledService_ShowSystemCountdown("FACTORY RESET", "Release to cancel", 21000 - held, 20000, 2000);
    Ticks(100);
  }
  EXPECT_EQ(before + 1, S()->renders);
  // Refreshed every 100 ms while held: the bar changes every 200 ms, the seconds every 1000.
  before = S()->renders;
  for (int i = 0; i < 30; i++) {
    held += 100;
    OledService_ShowSystemCountdown("FACTORY RESET", "Release to cancel", 21000 - held, 20000, 2000);
    Ticks(100);
  }
  EXPECT_EQ(before + 15, S()->renders);
  // Texts changing redraw; "Resetting..." without a total.
  before = S()->renders;
  OledService_ShowSystemCountdown("FACTORY RESET", "Resetting...", 0, 0, 1800000);
  Ticks(300);
  OledService_ShowSystemCountdown("FACTORY RESET", "Resetting...", 0, 0, 1800000);
  Ticks(300);
  EXPECT_EQ(before + 1, S()->renders);
  // Gone: back to the code, then (cleared) to the entry it covered.
  OledService_ClearSystemCountdown();
  before = S()->renders;
  Ticks(20);
  EXPECT_EQ(before + 1, S()->renders);
  EXPECT_EQ(1, OledService_SystemCodeActive());
  OledService_ClearSystemCode();
  Ticks(100);
  EXPECT_EQ(1, S()->pinActive);
  // A countdown not refreshed goes by itself.
  OledService_ShowSystemCountdown("T", "S", 1000, 2000, 500);
  Ticks(600);
  EXPECT_EQ(0, S()->countdown.active);
}

// A page shows an output point; a client writes it; the device still collects the write.
TEST_F(OledServiceTest, APageShowingAnOutputLeavesItsWriteToTheDevice) {
  TestModel* model = vd.AddModel("MBS");
  ASSERT_NE(nullptr, model);
  VirtualDevice* dev = nullptr;
  std::string json = std::string("{\"id\":\"") + kDev +
                     "\",\"data\":{\"points\":[{\"name\":\"Out\",\"type\":11,\"unit\":\"K\",\"value\":\"DOUBLE(1.0)\"}]}}";
  ASSERT_EQ(0, vd.Create("MBS", json.c_str(), &dev));
  VirtualPoint* out = nullptr;
  ASSERT_EQ(0, VirtualDevice_GetPoint(dev, "Out", &out));
  ComValue v;
  ASSERT_GT(ComValue_Parse("DOUBLE(21.5)", &v), 0);
  ASSERT_EQ(0, VirtualPoint_WriteValue(out, &v));
  Register("A", std::string(R"({"id":"P","elements":[{"type":"Value","x":0,"y":0,"decimals":1,"showUnit":true,"point":")") +
                    kDev + ".Out\"}]}");
  OledNav_Push(&S()->nav, "P");
  Ticks(1000);  // five redraws read the point
  OledPointReading r;
  ASSERT_EQ(1, OledService_PointResolver((std::string(kDev) + ".Out").c_str(), &r, S()));
  EXPECT_EQ(OLEDVIEW_NUMBER, r.kind);
  EXPECT_STREQ("K", r.unit);
  ComValue got;
  EXPECT_EQ(0, VirtualPoint_GetValue(out, &got));  // the written value is still new to the device
  EXPECT_DOUBLE_EQ(21.5, ComValue_ToDouble(&got));
  EXPECT_EQ(0, OledService_PointResolver("nodevice.Out", &r, S()));
  EXPECT_EQ(OLEDVIEW_NONE, r.kind);
}

// On the real panel: "No pages", the setup code, sleep and wake.
class OledPanelTest : public OledServiceTest {
 protected:
  OledPanelTest() : panel(true, false) {}
  void SetUp() override {
    OledServiceTest::SetUp();
    ASSERT_TRUE(panel.ok());
    ASSERT_TRUE(panel.BringUp());
  }
  void PanelTicks(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      PanelRig::now += 10;
      OledService_RenderTick(panel.display, PanelRig::now);
      panel.Pass();
    }
  }
  size_t Commands(uint8_t c) const {
    size_t n = 0;
    for (uint8_t x : panel.sim->commands) n += x == c;
    return n;
  }
  PanelRig panel;
};

TEST_F(OledPanelTest, ScreensOnThePanel) {
  PanelTicks(3000);
  EXPECT_TRUE(panel.sim->LitOnlyWithin(44, 28, 83, 37));
  EXPECT_GT(panel.sim->LitPixels(), 40);
  OledService_ShowSystemCode("AB-12", 120000);
  PanelTicks(3000);
  for (int y = 0; y < 21; y++)
    for (int x = 0; x < 128; x++)
      if (panel.sim->Pixel(x, y)) {
        EXPECT_TRUE(x >= 39 && x <= 88 && y >= 5 && y <= 14) << x << "," << y;
      }
  bool lowRows = false;
  for (int y = 31; y < 50; y++)
    for (int x = 0; x < 128; x++) lowRows |= panel.sim->Pixel(x, y);
  EXPECT_TRUE(lowRows);
  // Too wide for one line: split at the middle dash onto rows 21 and 41.
  OledService_ShowSystemCode("WXYZ-WXYZ-WXYZ-WXYZ", 120000);
  PanelTicks(3000);
  int rows21 = 0, rows41 = 0, between = 0;
  for (int x = 0; x < 128; x++) {
    for (int y = 21; y < 40; y++) rows21 += panel.sim->Pixel(x, y);
    for (int y = 41; y < 60; y++) rows41 += panel.sim->Pixel(x, y);
    for (int y = 15; y < 21; y++) between += panel.sim->Pixel(x, y);
  }
  EXPECT_GT(rows21, 50);
  EXPECT_GT(rows41, 50);
  EXPECT_EQ(0, between);
  EXPECT_EQ(rows21, rows41);  // the same half twice
  OledService_ClearSystemCode();
  PanelTicks(3000);
  EXPECT_TRUE(panel.sim->LitOnlyWithin(44, 28, 83, 37));
  ASSERT_TRUE(panel.sim->WritePng(vd.Path("no-pages.png")));
}

TEST_F(OledPanelTest, SleepsAfter30sAndAKnobStepWakesWithFourFullFlushes) {
  Register("A", Pinned("p1", "One"));
  Register("A", Pinned("p2", "Two"));
  panel.sim->commands.clear();
  PanelTicks(12000);
  EXPECT_GE(Commands(0xAF), 2u);  // the panel's on state, repeated every 5 s
  EXPECT_LE(Commands(0xAF), 3u);
  EXPECT_EQ(0u, Commands(0xAE));
  panel.sim->commands.clear();
  PanelTicks(20000);  // 32 s without input
  EXPECT_EQ(1, S()->asleep);
  EXPECT_FALSE(panel.sim->displayOn);
  panel.sim->commands.clear();
  PanelTicks(10000);
  EXPECT_GE(Commands(0xAE), 2u);  // every 5 s
  EXPECT_LE(Commands(0xAE), 3u);
  EXPECT_EQ(0u, Commands(0xAF));
  panel.sim->frames.clear();
  OledService_OnRotary(1);
  PanelTicks(6000);
  EXPECT_EQ(0, S()->asleep);
  EXPECT_TRUE(panel.sim->displayOn);
  EXPECT_EQ(1, S()->nav.selection);
  size_t data = 0;
  for (auto& f : panel.sim->frames) data += f.kind == 0xFF && !f.data.empty() && (uint8_t)f.data[0] == 0x40;
  EXPECT_EQ(4u * 64u, data);
  EXPECT_EQ(std::string((const char*)panel.display->buffer, 1024), panel.sim->Screen());
}

}  // namespace
