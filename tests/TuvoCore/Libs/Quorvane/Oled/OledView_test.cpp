#include "Quorvane/Oled/OledView.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TestSupport.h"

using namespace tuvotest;

namespace {

struct Fake {
  std::map<std::string, OledPointReading> points;
  bool withFont = true;
};

const uint8_t* FakeFont(const char*, void* user) {
  return static_cast<Fake*>(user)->withFont ? Monospaced_plain_8 : nullptr;
}
int FakePoint(const char* address, OledPointReading* out, void* user) {
  Fake* f = static_cast<Fake*>(user);
  auto it = f->points.find(address);
  if (it == f->points.end()) return 0;
  *out = it->second;
  return 1;
}

json_t* J(const char* text) {
  json_error_t e;
  json_t* j = json_loads(text, 0, &e);
  EXPECT_NE(nullptr, j) << text << ": " << e.text;
  return j;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, Display_Initialize(128, 64, nullptr, nullptr, &d));
    ctx = {FakeFont, FakePoint, &fake};
  }
  void TearDown() override { Display_Dispose(d); }
  bool Px(int x, int y) const { return (d->buffer[x + 128 * (y / 8)] >> (y & 7)) & 1; }
  int Lit() const {
    int n = 0;
    for (uint8_t b : d->buffer) n += __builtin_popcount(b);
    return n;
  }
  std::string Value(const char* element) {
    json_t* e = J(element);
    char out[OLEDVIEW_VALUE_TEXT];
    OledView_FormatValue(e, &ctx, out);
    json_decref(e);
    return out;
  }
  Display* d = nullptr;
  Fake fake;
  OledViewContext ctx{};
};

TEST_F(ViewTest, ValuesFormatByKind) {
  fake.points["k"] = {OLEDVIEW_NUMBER, 0.0, 0, nullptr, "K"};
  fake.points["neg"] = {OLEDVIEW_NUMBER, -2.25, 0, nullptr, "K"};
  fake.points["b"] = {OLEDVIEW_TRUTH, 0, 1, nullptr, nullptr};
  fake.points["s"] = {OLEDVIEW_TEXT, 0, 0, "STRING(hi)", nullptr};
  struct Case {
    const char* element;
    const char* expect;
  } cases[] = {
      {R"({"type":"Value","point":"k","decimals":1,"showSign":true,"showUnit":true})", "+0.0K"},
      {R"({"type":"Value","point":"neg","decimals":1,"showSign":true})", "-2.2"},
      {R"({"type":"Value","point":"neg","decimals":-3,"showUnit":true})", "-2K"},
      {R"({"type":"Value","point":"b"})", "true"},
      {R"({"type":"Value","point":"s"})", "STRING(hi)"},
      {R"({"type":"Value"})", "--"},
      {R"({"type":"Value","point":"gone","placeholder":"n/a"})", "n/a"},
      {R"({"type":"Value","point":"gone","placeholder":""})", "--"},
      {R"({"type":"Value","point":"k","decimals":99999,"showUnit":true})", nullptr},  // no unit past 63 bytes
  };
  for (const auto& c : cases) {
    std::string v = Value(c.element);
    if (c.expect != nullptr) {
      EXPECT_EQ(c.expect, v) << c.element;
    } else {
      EXPECT_EQ(63u, v.size());
      EXPECT_EQ(std::string::npos, v.find('K'));
    }
  }
}

TEST_F(ViewTest, FocusExtentsAndContentHeight) {
  json_t* page = J(R"({"elements":[
      {"type":"Text","text":"a","link":"P2","x":10,"y":5},
      {"type":"Button","x":1,"y":70,"width":20,"height":10},
      {"type":"Rectangle","x":0,"y":100,"height":10},
      {"type":"Line","x":5,"y":9,"x2":2,"y2":3,"link":""},
      {"link":"P3"}]})");
  EXPECT_EQ(3, OledView_FocusableCount(page));
  EXPECT_STREQ("P2", OledView_FocusedLink(page, 0));
  EXPECT_EQ(nullptr, OledView_FocusedLink(page, 1));  // a Button without link opens nothing
  EXPECT_STREQ("P3", OledView_FocusedLink(page, 2));
  EXPECT_EQ(nullptr, OledView_FocusedLink(page, 3));
  OledRect r;
  ASSERT_EQ(1, OledView_ElementBounds(page, 1, &r, &ctx));
  EXPECT_EQ(1, r.x);
  EXPECT_EQ(70, r.y);
  EXPECT_EQ(0, OledView_ElementBounds(page, 2, &r, &ctx));  // no type: no extent
  EXPECT_EQ(110, OledView_ContentHeight(page, &ctx));
  json_decref(page);
  struct Case {
    const char* element;
    int has;
    OledRect r;
  } cases[] = {
      {R"({"type":"Box","x":3,"y":4,"width":5,"height":6})", 1, {3, 4, 5, 6}},
      {R"({"type":"Cloud","x":20,"y":20,"radius":5})", 1, {15, 15, 10, 10}},
      {R"({"type":"Led","x":20,"y":20})", 1, {16, 16, 8, 8}},
      {R"({"type":"Lamp","x":5,"y":9,"x2":2,"y2":3})", 1, {2, 3, 4, 7}},
      {R"({"type":"Icon","x":1,"y":2,"icon":{"w":9,"h":3}})", 1, {1, 2, 9, 3}},
      {R"({"type":"Text","x":40,"y":2,"text":"abcd","align":"right"})", 1, {20, 2, 20, 10}},
      {R"({"type":"Value","x":40,"y":2,"align":"center"})", 1, {35, 2, 10, 10}},
      {R"({"type":"Zebra"})", 0, {}},
      {R"({"type":""})", 0, {}},
      {R"({"type":"Rectangle","x":1e12,"y":-1e12,"width":99999999,"height":3})", 1, {32767, -32768, 32767, 3}},
  };
  for (const auto& c : cases) {
    json_t* e = J(c.element);
    OledRect out{};
    EXPECT_EQ(c.has, OledView_ElementExtent(e, &out, &ctx)) << c.element;
    if (c.has) {
      EXPECT_EQ(c.r.x, out.x) << c.element;
      EXPECT_EQ(c.r.y, out.y) << c.element;
      EXPECT_EQ(c.r.w, out.w) << c.element;
      EXPECT_EQ(c.r.h, out.h) << c.element;
    }
    json_decref(e);
  }
  // Without a font resolver, text extents count 6 per byte and 8 high.
  OledViewContext bare = {nullptr, nullptr, nullptr};
  json_t* e = J(R"({"type":"Text","text":"abc"})");
  ASSERT_EQ(1, OledView_ElementExtent(e, &r, &bare));
  EXPECT_EQ(18, r.w);
  EXPECT_EQ(8, r.h);
  json_decref(e);
}

TEST_F(ViewTest, InlineIconsDrawOnlyWithExactlyTheirBytes) {
  // 9 x 2: two bytes a row. "/wE=" is FF 01; "/wH/AQ==" FF 01 FF 01.
  struct Case {
    const char* xbm;
    int drawn;
  } cases[] = {
      {"/wH/AQ==", 1}, {"/wH/\n AQ", 1}, {"/wH/", 0}, {"/wH/AQE=", 0}, {"/wH/A*==", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    json_t* icon = json_pack("{s:i, s:i, s:s}", "w", 9, "h", 2, "xbm", c.xbm);
    Display_Clear(d);
    EXPECT_EQ(c.drawn, OledView_DrawInlineIcon(d, icon, 0, 0, 0)) << c.xbm;
    EXPECT_EQ(c.drawn ? 18 : 0, Lit()) << c.xbm;
    json_decref(icon);
  }
}

TEST_F(ViewTest, HomepageRowsCentreOrFollowTheSelection) {
  // Three cells 40 wide (icons): W = 132, the middle one selected: the row starts at -2.
  std::string icon40 = R"("icon":{"w":40,"h":2,"xbm":")" + std::string(20, 'A') + "\"}";
  json_t* pages[3];
  for (int i = 0; i < 3; i++) pages[i] = J(("{\"id\":\"p" + std::to_string(i) + "\"," + icon40 + "}").c_str());
  EXPECT_EQ(40, OledView_HomeCellWidth(pages[0], &ctx));
  OledView_RenderHomepage(d, pages, 3, 1, &ctx);
  // The selected cell starts at L = -2 + 46 = 44; its frame (invert) at 43.
  int u = (64 - (2 + 2 + 10)) / 2;
  EXPECT_TRUE(Px(50, u - 1));
  EXPECT_TRUE(Px(43, u + 3));
  EXPECT_TRUE(Px(43 + 41, u + 3));
  EXPECT_FALSE(Px(42, u + 3));
  // Two cells (W = 86 <= 122) are centred: the first starts at 21.
  OledView_RenderHomepage(d, pages, 2, 0, &ctx);
  EXPECT_TRUE(Px(20, u + 3));
  EXPECT_FALSE(Px(19, u + 3));
  for (auto* p : pages) json_decref(p);
  OledView_RenderHomepage(d, nullptr, 0, 0, &ctx);
  for (int x = 0; x < 128; x++)
    for (int y = 0; y < 64; y++)
      if (Px(x, y)) {
        EXPECT_TRUE(x >= 44 && x <= 83 && y >= 28 && y <= 37);
      }
  EXPECT_GT(Lit(), 0);
}

TEST_F(ViewTest, NumberEntryBoxesStandAt10_38_66_94) {
  int32_t values[4] = {42, 7, 0, 0};
  OledView_RenderPinEntry(d, values, 2, 4, 0, &ctx);
  // The current field (2) is a box from x 66; fields 0, 1 and 3 are underlined on row 12.
  for (int x : {10, 38, 94}) {
    EXPECT_TRUE(Px(x, 12)) << x;
    EXPECT_TRUE(Px(x + 23, 12)) << x;
    EXPECT_FALSE(Px(x - 1, 12)) << x;
    EXPECT_FALSE(Px(x, 0)) << x;
  }
  EXPECT_TRUE(Px(66, 0));
  EXPECT_TRUE(Px(66 + 23, 12));
  EXPECT_TRUE(Px(66, 6));
  // The pointer.
  EXPECT_TRUE(Px(64, 17));
  EXPECT_TRUE(Px(62, 15));
  EXPECT_FALSE(Px(62, 16));
}

TEST_F(ViewTest, APageWithoutTextMatchesThePythonTranscription) {
  const char* doc =
      R"({"id":"P","elements":[{"type":"Rectangle","x":10,"y":10,"width":30,"height":20},)"
      R"({"type":"Circle","x":80,"y":30,"radius":10,"fill":true},)"
      R"({"type":"Line","x":0,"y":63,"x2":127,"y2":0},)"
      R"({"type":"Rectangle","x":0,"y":100,"width":10,"height":10}]})";
  json_t* page = J(doc);
  std::string script;
  ASSERT_TRUE(ReadFile(std::string(TUVO_TESTS_DIR) + "/TuvoCore/Libs/Quorvane/display_rules.py", &script));
  std::vector<std::string> answers = AskPythonLines(script, {std::string("page ") + doc});
  ASSERT_EQ(1u, answers.size());
  OledView_RenderPage(d, page, 0, -1, &ctx);
  static const char* h = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : d->buffer) {
    hex.push_back(h[b >> 4]);
    hex.push_back(h[b & 15]);
  }
  EXPECT_EQ(answers[0], hex);
  EXPECT_EQ(595, Lit());
  EXPECT_EQ(110, OledView_ContentHeight(page, &ctx));
  for (int y = 0; y < 64; y++) {
    bool thumb = y <= 36;
    EXPECT_EQ(thumb, Px(126, y)) << y;
    if (thumb || y % 2 == 0) {
      EXPECT_TRUE(Px(127, y)) << y;
    }
  }
  json_decref(page);
}

TEST_F(ViewTest, OutsizedNumbersAreClampedSoDrawingStaysQuick) {
  json_t* page = J(R"({"elements":[
      {"type":"Line","x":-2147483648,"y":0,"x2":2147483647,"y2":5},
      {"type":"Line","x":0,"y":-1e300,"x2":3,"y2":1e300},
      {"type":"Circle","x":64,"y":32,"radius":2147483647},
      {"type":"Circle","x":64,"y":32,"radius":2147483647,"fill":true},
      {"type":"Rectangle","x":-2147483648,"y":0,"width":4294967295,"height":4294967295,"fill":true},
      {"type":"Led","x":5,"y":5,"radius":1e20},
      {"type":"Value","x":1e30,"y":0,"decimals":2147483647},
      {"type":"Icon","x":0,"y":0,"icon":{"w":2147483647,"h":2147483647,"xbm":"AAAA"}}],
      "canvas":1e40})");
  // Unclamped, these loops would run for minutes (the test's timeout catches it).
  OledView_RenderPage(d, page, 2147483647, 0, &ctx);
  OledView_RenderPage(d, page, -2147483647, -1, &ctx);
  EXPECT_GE(OledView_ContentHeight(page, &ctx), 32767);
  EXPECT_LE(OledView_ContentHeight(page, &ctx), 2 * 32767 + 1);
  json_decref(page);
}

}  // namespace
