#include "Quorvane/Display/Display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace tuvotest;

namespace {

struct Capture {
  int calls = 0;
  int result = 0;
  int lastDirty = 0;
};

int CaptureFlush(const uint8_t*, const uint8_t* dirty, void* context) {
  Capture* c = static_cast<Capture*>(context);
  c->calls++;
  c->lastDirty = 0;
  for (int i = 0; i < DISPLAY_DIRTY_SIZE; i++) c->lastDirty += dirty[i];
  return c->result;
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, Display_Initialize(128, 64, CaptureFlush, &cap, &d)); }
  void TearDown() override { Display_Dispose(d); }
  int Lit() const {
    int n = 0;
    for (uint8_t b : d->buffer) n += __builtin_popcount(b);
    return n;
  }
  bool PixelAt(int x, int y) const { return (d->buffer[x + 128 * (y / 8)] >> (y & 7)) & 1; }
  int MaxLitColumn() const {
    int m = -1;
    for (int x = 0; x < 128; x++)
      for (int y = 0; y < 64; y++)
        if (PixelAt(x, y)) m = x;
    return m;
  }
  std::string Hex() const {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d->buffer) {
      s.push_back(h[b >> 4]);
      s.push_back(h[b & 15]);
    }
    return s;
  }
  Capture cap;
  Display* d = nullptr;
};

TEST_F(DisplayTest, FlushesAllBlocksFourTimesThenOnlyChangesAndKeepsTheShadowWhenRefused) {
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(0, Display_Update(d, 0));
    EXPECT_EQ(64, cap.lastDirty);
  }
  EXPECT_EQ(1, Display_Update(d, 0));
  EXPECT_EQ(4, cap.calls);
  // One pixel changes one block; a refusal keeps count and shadow.
  Display_SetPixel(d, 40, 45, DISPLAY_COLOR_LIGHT);
  cap.result = 2;
  EXPECT_EQ(2, Display_Update(d, 0));
  EXPECT_EQ(4, d->updateCount);
  EXPECT_EQ(0, d->shadow[40 + 128 * 5]);
  cap.result = 0;
  EXPECT_EQ(0, Display_Update(d, 0));
  EXPECT_EQ(1, cap.lastDirty);
  EXPECT_EQ(1, Display_Update(d, 0));
  // Forced, and after an invalidation, everything goes again.
  EXPECT_EQ(0, Display_Update(d, 1));
  EXPECT_EQ(64, cap.lastDirty);
  Display_Invalidate(d);
  for (int i = 0; i < 4; i++) EXPECT_EQ(0, Display_Update(d, 0));
  EXPECT_EQ(1, Display_Update(d, 0));
}

TEST_F(DisplayTest, EveryHundredthFlushIsFull) {
  d->updateCount = 99;
  Display_SetPixel(d, 0, 0, 0);
  EXPECT_EQ(0, Display_Update(d, 0));
  EXPECT_EQ(1, cap.lastDirty);
  Display_SetPixel(d, 1, 0, 0);
  EXPECT_EQ(0, Display_Update(d, 0));  // the 100th
  EXPECT_EQ(64, cap.lastDirty);
}

TEST_F(DisplayTest, ColoursSetClearToggleOrNothing) {
  Display_SetPixel(d, 5, 9, DISPLAY_COLOR_LIGHT);
  EXPECT_TRUE(PixelAt(5, 9));
  Display_SetPixel(d, 5, 9, DISPLAY_COLOR_DARK);
  EXPECT_FALSE(PixelAt(5, 9));
  Display_SetPixel(d, 5, 9, DISPLAY_COLOR_INVERT);
  EXPECT_TRUE(PixelAt(5, 9));
  Display_SetPixel(d, 5, 9, DISPLAY_COLOR_INVERT);
  EXPECT_FALSE(PixelAt(5, 9));
  Display_SetPixel(d, 5, 9, 3);
  Display_FillRect(d, 0, 0, 128, 64, 3);
  EXPECT_EQ(0, Lit());
  // Off-screen writes are clipped, whatever their numbers.
  Display_SetPixel(d, -1, 0, 0);
  Display_SetPixel(d, 128, 0, 0);
  Display_DrawHorizontalLine(d, -100, 3, 2147483647, 0);
  Display_DrawVerticalLine(d, 3, 60, 2147483647, 0);
  EXPECT_EQ(128 + 4, Lit());
}

// The C++ drawing against the Python transcription of the rules.
TEST_F(DisplayTest, PrimitivesMatchThePythonTranscription) {
  std::string script;
  ASSERT_TRUE(ReadFile(std::string(TUVO_TESTS_DIR) + "/TuvoCore/Libs/Quorvane/display_rules.py", &script));
  struct Case {
    std::string ops;
    std::function<void(Display*)> draw;
    int lit;  // -1: not checked
  };
  std::vector<Case> cases = {
      {"bar 4 39 119 8 0 0", [](Display* x) { Display_DrawProgressBar(x, 4, 39, 119, 8, 0, 0); }, 258},
      {"bar 4 39 119 8 50 0", [](Display* x) { Display_DrawProgressBar(x, 4, 39, 119, 8, 50, 0); }, 538},
      {"bar 4 39 119 8 100 0", [](Display* x) { Display_DrawProgressBar(x, 4, 39, 119, 8, 100, 0); }, 818},
      {"bar 4 39 119 8 100 0", [](Display* x) { Display_DrawProgressBar(x, 4, 39, 119, 8, 150, 0); }, 818},
      {"bar 4 39 119 8 0 0", [](Display* x) { Display_DrawProgressBar(x, 4, 39, 119, 8, -5, 0); }, 258},
      {"circle 64 32 20 0; circle 10 10 0 0; circle 120 60 15 0",
       [](Display* x) {
         Display_DrawCircle(x, 64, 32, 20, 0);
         Display_DrawCircle(x, 10, 10, 0, 0);
         Display_DrawCircle(x, 120, 60, 15, 0);
       },
       -1},
      {"fcircle 30 30 12 0; fcircle 100 10 7 2; fcircle 5 60 9 0",
       [](Display* x) {
         Display_FillCircle(x, 30, 30, 12, 0);
         Display_FillCircle(x, 100, 10, 7, 2);
         Display_FillCircle(x, 5, 60, 9, 0);
       },
       -1},
      {"quads 40 30 14 1 0; quads 80 30 14 6 0; quads 64 50 10 9 0; quads 20 50 9 15 0",
       [](Display* x) {
         Display_DrawCircleQuads(x, 40, 30, 14, 1, 0);
         Display_DrawCircleQuads(x, 80, 30, 14, 6, 0);
         Display_DrawCircleQuads(x, 64, 50, 10, 9, 0);
         Display_DrawCircleQuads(x, 20, 50, 9, 15, 0);
       },
       -1},
      {"line 0 63 127 0 0; line 5 5 20 60 0; line 100 2 90 50 2; line 127 10 0 12 0; line -20 -5 200 70 0",
       [](Display* x) {
         Display_DrawLine(x, 0, 63, 127, 0, 0);
         Display_DrawLine(x, 5, 5, 20, 60, 0);
         Display_DrawLine(x, 100, 2, 90, 50, 2);
         Display_DrawLine(x, 127, 10, 0, 12, 0);
         Display_DrawLine(x, -20, -5, 200, 70, 0);
       },
       -1},
      {"rect 10 10 30 20 0; fill 50 5 20 30 0; rect 45 0 40 40 2; fill -5 50 10 30 0",
       [](Display* x) {
         Display_DrawRect(x, 10, 10, 30, 20, 0);
         Display_FillRect(x, 50, 5, 20, 30, 0);
         Display_DrawRect(x, 45, 0, 40, 40, 2);
         Display_FillRect(x, -5, 50, 10, 30, 0);
       },
       -1},
  };
  std::vector<std::string> queries;
  for (auto& c : cases) queries.push_back(c.ops);
  std::vector<std::string> answers = AskPythonLines(script, queries);
  ASSERT_EQ(cases.size(), answers.size());
  for (size_t i = 0; i < cases.size(); i++) {
    Display_Clear(d);
    cases[i].draw(d);
    EXPECT_EQ(answers[i], Hex()) << cases[i].ops;
    if (cases[i].lit >= 0) {
      EXPECT_EQ(cases[i].lit, Lit()) << cases[i].ops;
    }
  }
}

TEST_F(DisplayTest, Utf8BecomesLatin1) {
  EXPECT_STREQ("\xC4", Display_UTF8ascii(d, "\xC3\x84"));
  EXPECT_STREQ("\x80", Display_UTF8ascii(d, "\xE2\x82\xAC"));
  EXPECT_STREQ("a\xA0z", Display_UTF8ascii(d, "a\xC2\xA0z"));
  EXPECT_STREQ("ab", Display_UTF8ascii(d, "a\xE2\x86\x92" "b"));  // an arrow vanishes
  EXPECT_STREQ("x", Display_UTF8ascii(d, "x\xF0\x9F\x98\x80"));
  std::string longest(2047, 'A'), tooLong(2048, 'A');
  EXPECT_NE(nullptr, Display_UTF8ascii(d, longest.c_str()));
  EXPECT_EQ(nullptr, Display_UTF8ascii(d, tooLong.c_str()));
  Display_DrawString(d, 0, 0, tooLong.c_str(), Monospaced_plain_8, 0, 0);
  EXPECT_EQ(0, Lit());
  EXPECT_EQ(0, Display_GetStringWidth(d, tooLong.c_str(), Monospaced_plain_8));
}

TEST_F(DisplayTest, TextAlignsAndClipsByAdvanceWidths) {
  EXPECT_EQ(40, Display_GetStringWidth(d, "No pages", Monospaced_plain_8));
  EXPECT_EQ(10, Display_GetStringWidth(d, "ab\nc\nd", Monospaced_plain_8));
  // Right-aligned at 127 ends at column 127 (the glyph's own last column is lit there for "|").
  Display_DrawString(d, 127, 20, "H", ArialMT_Plain_16, DISPLAY_ALIGN_RIGHT, 0);
  int w = Display_GetStringWidth(d, "H", ArialMT_Plain_16);
  EXPECT_LE(MaxLitColumn(), 127);
  EXPECT_GE(MaxLitColumn(), 127 - w + 1);
  Display_Clear(d);
  Display_DrawString(d, 127, 0, "MMMMM", Monospaced_plain_8, DISPLAY_ALIGN_RIGHT, 0);
  int first = 128;
  for (int x = 0; x < 128 && first == 128; x++)
    for (int y = 0; y < 10; y++)
      if (PixelAt(x, y)) first = x;
  EXPECT_GE(first, 127 - 25);
  EXPECT_LE(MaxLitColumn(), 127);
  // Centred "No pages" at (64, 28) stays within 44..83 and rows 28..37.
  Display_Clear(d);
  Display_DrawString(d, 64, 28, "No pages", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  for (int x = 0; x < 128; x++)
    for (int y = 0; y < 64; y++)
      if (PixelAt(x, y)) {
        EXPECT_TRUE(x >= 44 && x <= 83 && y >= 28 && y <= 37) << x << "," << y;
      }
  EXPECT_GT(Lit(), 40);
  // Centre both with three lines: the first starts a line height above 32 minus half a height.
  Display_Clear(d);
  Display_DrawString(d, 64, 32, "I\nI\nI", Monospaced_plain_8, DISPLAY_ALIGN_CENTER_BOTH, 0);
  int top = 64;
  for (int y = 63; y >= 0; y--)
    for (int x = 0; x < 128; x++)
      if (PixelAt(x, y)) top = y;
  EXPECT_GE(top, 32 - 10 - 5);
  EXPECT_LT(top, 32 - 10 - 5 + 10);
  // A line far wider than the screen is clipped at the right edge, never wrapped.
  Display_Clear(d);
  std::string wide(2000, 'W');
  Display_DrawString(d, 0, 40, wide.c_str(), ArialMT_Plain_16, DISPLAY_ALIGN_LEFT, 0);
  for (int x = 0; x < 128; x++)
    for (int y = 0; y < 40; y++) EXPECT_FALSE(PixelAt(x, y));
  EXPECT_TRUE(Lit() > 0);
  // Off-screen text draws nothing and must not touch memory outside the buffer.
  Display_Clear(d);
  Display_DrawString(d, -30000, -30000, "Hello", ArialMT_Plain_16, 0, 0);
  Display_DrawString(d, 30000, 30000, "Hello", ArialMT_Plain_16, 0, 0);
  Display_DrawString(d, 0, -5, "Hello", ArialMT_Plain_16, 0, 0);
  Display_DrawString(d, 0, 60, "Hello", ArialMT_Plain_16, 0, 0);
  SUCCEED();
}

struct FontInfo {
  const uint8_t* data;
  size_t length;
};

TEST(DisplayFonts, HeadersJumpTablesAndBitmapsAreSound) {
  struct Case {
    const char* name;
    FontInfo f;
    int height;
    std::vector<int> noBitmap;  // ranges of codes (from, to)
    int minAdvance, maxAdvance;
    bool mono;
  };
  std::vector<Case> cases = {
      {"Monospaced_plain_8", {Monospaced_plain_8, Monospaced_plain_8_Length}, 10, {0x20, 0x20, 0xA0, 0xA0}, 5, 5, true},
      {"ArialMT_Plain_16", {ArialMT_Plain_16, ArialMT_Plain_16_Length}, 19, {0x20, 0x20, 0x7F, 0xA0}, 0, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* f = c.f.data;
    ASSERT_GE(c.f.length, 4u + 4u * 224u);
    EXPECT_EQ(c.height, f[1]);
    EXPECT_EQ(32, f[2]);
    EXPECT_EQ(224, f[3]);
    EXPECT_EQ(1, Display_FontValid(f, c.f.length));
    size_t data = 4 + 4 * 224, rows = (size_t)(c.height + 7) / 8;
    for (int i = 0; i < 224; i++) {
      int code = 32 + i;
      const uint8_t* e = f + 4 + 4 * i;
      bool none = e[0] == 0xFF && e[1] == 0xFF;
      bool expectNone = false;
      for (size_t k = 0; k < c.noBitmap.size(); k += 2) expectNone |= code >= c.noBitmap[k] && code <= c.noBitmap[k + 1];
      EXPECT_EQ(expectNone, none) << std::hex << code;
      EXPECT_GE(e[3], c.minAdvance);
      EXPECT_LE(e[3], c.maxAdvance);
      if (none) continue;
      size_t size = e[2] != 0 ? e[2] : rows * e[3];
      size_t at = data + ((size_t)e[0] << 8 | e[1]);
      EXPECT_LE(at + size, c.f.length) << std::hex << code;
      EXPECT_EQ(0u, size % rows);
      EXPECT_LE(size / rows, 16u);
    }
  }
  // Cut short or with a jump entry pointing past the end, a font is refused.
  EXPECT_EQ(0, Display_FontValid(Monospaced_plain_8, Monospaced_plain_8_Length - 1));
  EXPECT_EQ(0, Display_FontValid(Monospaced_plain_8, 100));
  std::vector<uint8_t> bad(ArialMT_Plain_16, ArialMT_Plain_16 + ArialMT_Plain_16_Length);
  bad[4 + 4 * 40] = 0x7F;
  EXPECT_EQ(0, Display_FontValid(bad.data(), bad.size()));
  uint8_t zeroHeight[4] = {5, 0, 32, 0};
  EXPECT_EQ(0, Display_FontValid(zeroHeight, 4));
}

}  // namespace
