#include "Quorvane/Oled/OledNav.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct FakePage {
  int focusable = 0;
  int height = 64;
  std::vector<std::pair<int, int>> bounds;  // (y, h) per focusable
  std::vector<std::string> links;
};

struct Pages {
  std::map<std::string, FakePage> pages;
  std::vector<std::string> home;
};

int Exists(void* c, const char* id) { return static_cast<Pages*>(c)->pages.count(id) > 0; }
int32_t Focusable(void* c, const char* id) { return static_cast<Pages*>(c)->pages[id].focusable; }
int32_t Height(void* c, const char* id) { return static_cast<Pages*>(c)->pages[id].height; }
int Bounds(void* c, const char* id, int32_t i, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  auto& p = static_cast<Pages*>(c)->pages[id];
  if (i < 0 || i >= (int)p.bounds.size()) return 0;
  *x = 0;
  *w = 10;
  *y = p.bounds[(size_t)i].first;
  *h = p.bounds[(size_t)i].second;
  return 1;
}
const char* Link(void* c, const char* id, int32_t i) {
  auto& p = static_cast<Pages*>(c)->pages[id];
  return i >= 0 && i < (int)p.links.size() && !p.links[(size_t)i].empty() ? p.links[(size_t)i].c_str() : nullptr;
}
int32_t HomeCount(void* c) { return (int32_t) static_cast<Pages*>(c)->home.size(); }
const char* HomeAt(void* c, int32_t i) {
  auto& h = static_cast<Pages*>(c)->home;
  return i >= 0 && i < (int)h.size() ? h[(size_t)i].c_str() : nullptr;
}

class NavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OledNavPort port = {&pages, Exists, Focusable, Height, Bounds, Link, HomeCount, HomeAt};
    OledNav_Initialize(&nav, &port);
  }
  Pages pages;
  OledNav nav;
};

TEST_F(NavTest, PressesByLength) {
  pages.pages["A"] = FakePage{1, 64, {{0, 10}}, {"B"}};
  pages.pages["B"] = FakePage{};
  pages.home = {"A"};
  struct Case {
    uint64_t held;
    int depthAfterTick;  // from depth 2 (A, B) unless opening
    int depthAfterUp;
  } cases[] = {{599, 1, 1}, {600, 1, 1}, {2000, 0, 0}};
  // 599 ms on the homepage opens A.
  OledNav_OnButtonDown(&nav, 1000);
  OledNav_OnButtonTick(&nav, 1599);
  OledNav_OnButtonUp(&nav, 1599);
  ASSERT_STREQ("A", OledNav_CurrentPageId(&nav));
  for (const auto& c : cases) {
    OledNav_PopToHome(&nav);
    OledNav_Push(&nav, "A");
    OledNav_Push(&nav, "B");
    ASSERT_EQ(2, nav.depth);
    uint64_t t = 5000;
    OledNav_OnButtonDown(&nav, t);
    for (uint64_t at = t; at <= t + c.held; at += 10) OledNav_OnButtonTick(&nav, at);
    OledNav_OnButtonTick(&nav, t + c.held);
    if (c.held < 600) {
      EXPECT_EQ(2, nav.depth) << c.held;
      OledNav_OnButtonUp(&nav, t + c.held);
      // A short press on B (no focusable element) opens nothing.
      EXPECT_EQ(2, nav.depth) << c.held;
      continue;
    }
    EXPECT_EQ(c.depthAfterTick, nav.depth) << c.held;
    OledNav_OnButtonUp(&nav, t + c.held + 50);
    EXPECT_EQ(c.depthAfterUp, nav.depth) << c.held;  // the release does nothing more
  }
  EXPECT_EQ(0, OledNav_ClassifyPress(0, 599));
  EXPECT_EQ(1, OledNav_ClassifyPress(0, 600));
  EXPECT_EQ(2, OledNav_ClassifyPress(0, 2000));
  EXPECT_EQ(2, OledNav_ClassifyPress(1, 10));
}

TEST_F(NavTest, StackLimitsUnknownPagesAndRemoval) {
  for (int i = 0; i < 20; i++) pages.pages["P" + std::to_string(i)] = FakePage{};
  for (int i = 0; i < 17; i++) OledNav_Push(&nav, ("P" + std::to_string(i)).c_str());
  EXPECT_EQ(16, nav.depth);
  EXPECT_STREQ("P15", OledNav_CurrentPageId(&nav));
  OledNav_PopToHome(&nav);
  OledNav_Push(&nav, "nope");
  EXPECT_EQ(0, nav.depth);
  for (const char* id : {"P1", "P2", "P3", "P4"}) OledNav_Push(&nav, id);
  OledNav_ReconcileAfterRemoval(&nav, "P2");
  EXPECT_EQ(1, nav.depth);
  EXPECT_STREQ("P1", OledNav_CurrentPageId(&nav));
  // Pages that vanished below are dropped too.
  for (const char* id : {"P2", "P3"}) OledNav_Push(&nav, id);
  pages.pages.erase("P2");
  pages.pages.erase("P1");
  OledNav_ReconcileAfterRemoval(&nav, "P3");
  EXPECT_EQ(0, nav.depth);
}

TEST_F(NavTest, KnobMovesFocusScrollOrSelection) {
  FakePage five{5, 300, {{0, 10}, {20, 10}, {80, 10}, {150, 20}, {250, 10}}, {}};
  pages.pages["F"] = five;
  pages.pages["S"] = FakePage{0, 200, {}, {}};
  OledNav_Push(&nav, "F");
  EXPECT_EQ(0, nav.focus);
  OledNav_OnRotary(&nav, 1);
  EXPECT_EQ(1, nav.focus);
  OledNav_OnRotary(&nav, -3);
  EXPECT_EQ(0, nav.focus);
  OledNav_OnRotary(&nav, 10);
  EXPECT_EQ(4, nav.focus);
  EXPECT_EQ(250 + 10 - 64, nav.scroll);  // brought into view
  OledNav_OnRotary(&nav, -2);
  EXPECT_EQ(80, nav.scroll);  // above the view: its top
  OledNav_Push(&nav, "S");
  EXPECT_EQ(-1, nav.focus);
  std::vector<int> scrolls;
  for (int i = 0; i < 20; i++) {
    OledNav_OnRotary(&nav, 1);
    scrolls.push_back(nav.scroll);
  }
  EXPECT_EQ(8, scrolls[0]);
  EXPECT_EQ(16, scrolls[1]);
  EXPECT_EQ(136, scrolls.back());
  OledNav_OnRotary(&nav, -100);
  EXPECT_EQ(0, nav.scroll);
  // The homepage: selection within the pinned pages; none: 0 and no redraw.
  OledNav_PopToHome(&nav);
  pages.home = {"F", "S"};
  OledNav_OnRotary(&nav, 5);
  EXPECT_EQ(1, nav.selection);
  pages.home.clear();
  nav.redraw = 0;
  OledNav_OnRotary(&nav, 1);
  EXPECT_EQ(0, nav.selection);
  EXPECT_EQ(0, nav.redraw);
}

TEST(PinTest, EntryByKnobAndPresses) {
  OledPin pin;
  OledPin_Initialize(&pin);
  OledPin_OnRotary(&pin, -1);
  EXPECT_EQ(99, pin.value);
  OledPin_OnRotary(&pin, 43);
  EXPECT_EQ(42, pin.value);
  uint64_t t = 1000;
  auto shortPress = [&] {
    OledPin_OnButtonDown(&pin, t);
    OledPin_OnButtonTick(&pin, t + 100);
    OledPin_OnButtonUp(&pin, t + 100);
    t += 1000;
  };
  shortPress();
  EXPECT_EQ(42, pin.values[0]);
  EXPECT_EQ(1, pin.field);
  shortPress();
  shortPress();
  EXPECT_EQ(3, pin.field);
  // 600 ms steps back one field; the release stores nothing.
  OledPin_OnButtonDown(&pin, t);
  OledPin_OnButtonTick(&pin, t + 600);
  OledPin_OnButtonUp(&pin, t + 700);
  EXPECT_EQ(2, pin.field);
  EXPECT_EQ(0, OledPin_Status(&pin));
  t += 1000;
  shortPress();
  shortPress();
  EXPECT_EQ(1, OledPin_Status(&pin));
  OledPin_OnRotary(&pin, 1);  // done: ignored
  EXPECT_EQ(42, pin.value);
  // 2000 ms cancels.
  OledPin_Initialize(&pin);
  OledPin_OnButtonDown(&pin, t);
  OledPin_OnButtonTick(&pin, t + 600);
  OledPin_OnButtonTick(&pin, t + 2000);
  EXPECT_EQ(2, OledPin_Status(&pin));
  EXPECT_EQ(2, OledPin_Status(nullptr));
}

}  // namespace
