#include "Quorvane/Display/Display.h"

#include <cstring>

#include "WAllocator/WAllocator.h"

#define FONT_HEIGHT 1
#define FONT_FIRST 2
#define FONT_COUNT 3
#define FONT_TABLE 4

int Display_Initialize(uint16_t width, uint16_t height, DisplayFlushFn flush, void* flushContext, Display** out) {
  if (out == NULL) return -1;
  *out = NULL;
  // Every pixel must have its byte in the fixed buffer.
  if (width == 0 || height == 0 || (uint32_t)width * ((height + 7u) / 8u) > DISPLAY_BUFFER_SIZE) return -1;
  Display* d = (Display*)WAllocator_Calloc(sizeof(Display));
  if (d == NULL) return -1;
  d->width = width;
  d->height = height;
  d->flush = flush;
  d->flushContext = flushContext;
  *out = d;
  return 0;
}

void Display_Dispose(Display* display) { WAllocator_Free(display); }

void Display_Clear(Display* display) {
  if (display != NULL) memset(display->buffer, 0, sizeof display->buffer);
}

void Display_Invalidate(Display* display) {
  if (display != NULL) display->updateCount = 0;
}

int Display_Update(Display* display, int force) {
  if (display == NULL) return -1;
  uint8_t dirty[DISPLAY_DIRTY_SIZE];
  int all = force == 1 || display->updateCount < DISPLAY_FULL_FLUSHES || display->updateCount % DISPLAY_FULL_EVERY == 0;
  if (all) {
    memset(dirty, 1, sizeof dirty);
  } else {
    int any = 0;
    for (int p = 0; p < 8; p++) {
      for (int j = 0; j < 8; j++) {
        size_t at = (size_t)p * display->width + (size_t)j * 16;
        uint8_t d = 0;
        if (at + 16 <= DISPLAY_BUFFER_SIZE) d = memcmp(display->buffer + at, display->shadow + at, 16) != 0;
        dirty[p * 8 + j] = d;
        any |= d;
      }
    }
    if (!any) return 1;
  }
  if (display->flush == NULL) return -1;
  int rc = display->flush(display->buffer, dirty, display->flushContext);
  if (rc == 0) {
    display->updateCount++;
    memcpy(display->shadow, display->buffer, sizeof display->shadow);
  }
  return rc;
}

static inline void applyByte(uint8_t* at, uint8_t bits, int colour) {
  switch (colour) {
    case DISPLAY_COLOR_LIGHT: *at |= bits; break;
    case DISPLAY_COLOR_DARK: *at &= (uint8_t)~bits; break;
    case DISPLAY_COLOR_INVERT: *at ^= bits; break;
    default: break;
  }
}

void Display_SetPixel(Display* d, int32_t x, int32_t y, int colour) {
  if (d == NULL || x < 0 || y < 0 || x >= d->width || y >= d->height) return;
  applyByte(&d->buffer[(size_t)x + (size_t)d->width * (size_t)(y / 8)], (uint8_t)(1u << (y & 7)), colour);
}

void Display_DrawHorizontalLine(Display* d, int32_t x, int32_t y, int32_t length, int colour) {
  if (d == NULL || y < 0 || y >= d->height) return;
  int64_t from = x, to = (int64_t)x + length;  // [from, to)
  if (from < 0) from = 0;
  if (to > d->width) to = d->width;
  if (to <= from) return;
  uint8_t bit = (uint8_t)(1u << (y & 7));
  uint8_t* row = d->buffer + (size_t)d->width * (size_t)(y / 8);
  for (int64_t i = from; i < to; i++) applyByte(row + i, bit, colour);
}

void Display_DrawVerticalLine(Display* d, int32_t x, int32_t y, int32_t length, int colour) {
  if (d == NULL || x < 0 || x >= d->width) return;
  int64_t from = y, to = (int64_t)y + length;
  if (from < 0) from = 0;
  if (to > d->height) to = d->height;
  for (int64_t i = from; i < to; i++) {
    applyByte(&d->buffer[(size_t)x + (size_t)d->width * (size_t)(i / 8)], (uint8_t)(1u << (i & 7)), colour);
  }
}

static inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

void Display_DrawLine(Display* d, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int colour) {
  if (d == NULL) return;
  int steep = iabs(y1 - y0) > iabs(x1 - x0);
  int32_t t;
  if (steep) {
    t = x0; x0 = y0; y0 = t;
    t = x1; x1 = y1; y1 = t;
  }
  if (x0 > x1) {
    t = x0; x0 = x1; x1 = t;
    t = y0; y0 = y1; y1 = t;
  }
  int32_t dx = x1 - x0, dy = iabs(y1 - y0);
  int32_t err = dx / 2;
  int32_t ystep = y0 < y1 ? 1 : -1;
  for (; x0 <= x1; x0++) {
    if (steep) {
      Display_SetPixel(d, y0, x0, colour);
    } else {
      Display_SetPixel(d, x0, y0, colour);
    }
    err -= dy;
    if (err < 0) {
      y0 += ystep;
      err += dx;
    }
  }
}

void Display_DrawRect(Display* d, int32_t x, int32_t y, int32_t width, int32_t height, int colour) {
  Display_DrawHorizontalLine(d, x, y, width, colour);
  Display_DrawVerticalLine(d, x, y, height, colour);
  Display_DrawVerticalLine(d, x + width - 1, y, height, colour);
  Display_DrawHorizontalLine(d, x, y + height - 1, width, colour);
}

void Display_FillRect(Display* d, int32_t x, int32_t y, int32_t width, int32_t height, int colour) {
  if (d == NULL) return;
  // Columns outside the screen draw nothing: only the visible ones are walked.
  int64_t from = x, to = (int64_t)x + width;
  if (from < 0) from = 0;
  if (to > d->width) to = d->width;
  for (int64_t c = from; c < to; c++) Display_DrawVerticalLine(d, (int32_t)c, y, height, colour);
}

// One midpoint step: x rises, d and y follow.
static inline void circleStep(int32_t* x, int32_t* y, int32_t* dp) {
  if (*dp < 0) {
    ++*x;
    *dp += 2 * *x + 3;
  } else {
    ++*x;
    --*y;
    *dp += 2 * *x - 2 * *y + 5;
  }
}

void Display_DrawCircle(Display* d, int32_t x0, int32_t y0, int32_t r, int colour) {
  int32_t x = 0, y = r, dp = 1 - r;
  do {
    circleStep(&x, &y, &dp);
    Display_SetPixel(d, x0 + x, y0 + y, colour);
    Display_SetPixel(d, x0 - x, y0 + y, colour);
    Display_SetPixel(d, x0 + x, y0 - y, colour);
    Display_SetPixel(d, x0 - x, y0 - y, colour);
    Display_SetPixel(d, x0 + y, y0 + x, colour);
    Display_SetPixel(d, x0 - y, y0 + x, colour);
    Display_SetPixel(d, x0 + y, y0 - x, colour);
    Display_SetPixel(d, x0 - y, y0 - x, colour);
  } while (x < y);
  Display_SetPixel(d, x0 + r, y0, colour);
  Display_SetPixel(d, x0, y0 + r, colour);
  Display_SetPixel(d, x0 - r, y0, colour);
  Display_SetPixel(d, x0, y0 - r, colour);
}

void Display_FillCircle(Display* d, int32_t x0, int32_t y0, int32_t r, int colour) {
  int32_t x = 0, y = r, dp = 1 - r;
  do {
    circleStep(&x, &y, &dp);
    Display_DrawHorizontalLine(d, x0 - x, y0 - y, 2 * x, colour);
    Display_DrawHorizontalLine(d, x0 - x, y0 + y, 2 * x, colour);
    Display_DrawHorizontalLine(d, x0 - y, y0 - x, 2 * y, colour);
    Display_DrawHorizontalLine(d, x0 - y, y0 + x, 2 * y, colour);
  } while (x < y);
  Display_DrawHorizontalLine(d, x0 - r, y0, 2 * r, colour);
}

void Display_DrawCircleQuads(Display* d, int32_t x0, int32_t y0, int32_t r, int q, int colour) {
  int32_t x = 0, y = r, dp = 1 - r;
  while (x < y) {
    circleStep(&x, &y, &dp);
    if (q & 0x1) {
      Display_SetPixel(d, x0 + x, y0 - y, colour);
      Display_SetPixel(d, x0 + y, y0 - x, colour);
    }
    if (q & 0x2) {
      Display_SetPixel(d, x0 - y, y0 - x, colour);
      Display_SetPixel(d, x0 - x, y0 - y, colour);
    }
    if (q & 0x4) {
      Display_SetPixel(d, x0 - y, y0 + x, colour);
      Display_SetPixel(d, x0 - x, y0 + y, colour);
    }
    if (q & 0x8) {
      Display_SetPixel(d, x0 + x, y0 + y, colour);
      Display_SetPixel(d, x0 + y, y0 + x, colour);
    }
  }
  if ((q & 0x1) && (q & 0x8)) Display_SetPixel(d, x0 + r, y0, colour);
  if ((q & 0x4) && (q & 0x8)) Display_SetPixel(d, x0, y0 + r, colour);
  if ((q & 0x2) && (q & 0x4)) Display_SetPixel(d, x0 - r, y0, colour);
  if ((q & 0x1) && (q & 0x2)) Display_SetPixel(d, x0, y0 - r, colour);
}

void Display_DrawProgressBar(Display* d, int32_t x, int32_t y, int32_t w, int32_t h, int32_t p, int colour) {
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  int32_t r = h / 2;
  int32_t xr = x + r, yr = y + r;
  int32_t inner = r - 2;
  int32_t span = w - 2 * r + 1;
  Display_DrawCircleQuads(d, xr, yr, r, 0x6, colour);
  Display_DrawHorizontalLine(d, xr, y, span, colour);
  Display_DrawHorizontalLine(d, xr, y + h, span, colour);
  Display_DrawCircleQuads(d, x + w - r, yr, r, 0x9, colour);
  int32_t f = (int32_t)((int64_t)span * p / 100);
  Display_FillCircle(d, xr, yr, inner, colour);
  Display_FillRect(d, xr + 1, y + 2, f, h - 3, colour);
  Display_FillCircle(d, xr + f, yr, inner, colour);
}

void Display_DrawXbm(Display* d, int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* bits, int colour) {
  if (d == NULL || bits == NULL || w <= 0 || h <= 0) return;
  int32_t bw = (w + 7) / 8;
  for (int32_t r = 0; r < h; r++) {
    for (int32_t c = 0; c < w; c++) {
      if (bits[(size_t)r * bw + c / 8] & (1u << (c & 7))) Display_SetPixel(d, x + c, y + r, colour);
    }
  }
}

// The previous byte of the conversion, shared by all displays and kept between texts.
static uint8_t s_LastChar = 0;

static uint8_t utf8Byte(uint8_t c) {
  if (c < 0x80) {
    s_LastChar = 0;
    return c;
  }
  uint8_t last = s_LastChar;
  s_LastChar = c;
  switch (last) {
    case 0xC2: return c;
    case 0xC3: return (uint8_t)(c | 0xC0);
    case 0x82: return c == 0xAC ? 0x80 : 0;
    default: return 0;
  }
}

char* Display_UTF8ascii(Display* d, const char* text) {
  if (d == NULL || text == NULL) return NULL;
  size_t n = strnlen(text, DISPLAY_TEXT_MAX + 1);
  if (n > DISPLAY_TEXT_MAX) return NULL;
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = utf8Byte((uint8_t)text[i]);
    if (c != 0) d->text[k++] = (char)c;
  }
  d->text[k] = 0;
  return d->text;
}

uint8_t Display_CharAdvance(const uint8_t* font, uint8_t c) {
  if (font == NULL || c < font[FONT_FIRST] || c - font[FONT_FIRST] >= font[FONT_COUNT]) return 0;
  return font[FONT_TABLE + 4 * (c - font[FONT_FIRST]) + 3];
}

static uint16_t lineWidth(const char* s, size_t n, const uint8_t* font) {
  uint16_t w = 0;
  for (size_t i = 0; i < n; i++) w = (uint16_t)(w + Display_CharAdvance(font, (uint8_t)s[i]));
  return w;
}

static uint16_t widestLine(const char* s, const uint8_t* font) {
  uint16_t best = 0;
  while (*s) {
    const char* nl = strchr(s, '\n');
    size_t n = nl != NULL ? (size_t)(nl - s) : strlen(s);
    uint16_t w = lineWidth(s, n, font);
    if (w > best) best = w;
    s += n;
    if (*s == '\n') s++;
  }
  return best;
}

uint16_t Display_GetStringWidth(Display* d, const char* text, const uint8_t* font) {
  if (font == NULL) return 0;
  const char* s = Display_UTF8ascii(d, text);
  return s != NULL ? widestLine(s, font) : 0;
}

int Display_FontValid(const uint8_t* font, size_t length) {
  if (font == NULL || length < FONT_TABLE || font[FONT_HEIGHT] == 0) return 0;
  size_t n = font[FONT_COUNT];
  size_t data = FONT_TABLE + 4 * n;
  if (data > length) return 0;
  size_t rows = (font[FONT_HEIGHT] + 7u) / 8u;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* e = font + FONT_TABLE + 4 * i;
    if (e[0] == 0xFF && e[1] == 0xFF) continue;
    size_t size = e[2] != 0 ? e[2] : rows * e[3];
    size_t at = data + ((size_t)e[0] << 8 | e[1]);
    if (at > length || size > length - at) return 0;
  }
  return 1;
}

// One glyph's bytes at (x, y): byte i to column x + i / rows and page
// floor(y / 8) + i mod rows, shifted down by y mod 8 into the page below.
static void drawGlyph(Display* d, int32_t x, int32_t y, const uint8_t* bits, size_t size, uint32_t rows, int colour) {
  int32_t pages = (d->height + 7) / 8;
  int32_t shift = y & 7;
  int32_t top = (y - shift) / 8;  // floor
  for (size_t i = 0; i < size; i++) {
    int32_t col = x + (int32_t)(i / rows);
    int32_t page = top + (int32_t)(i % rows);
    if (col < 0 || col >= d->width || page < 0 || page >= pages) continue;
    uint8_t b = bits[i];
    applyByte(&d->buffer[(size_t)col + (size_t)d->width * (size_t)page], (uint8_t)(b << shift), colour);
    if (shift != 0 && page + 1 < pages) {
      applyByte(&d->buffer[(size_t)col + (size_t)d->width * (size_t)(page + 1)], (uint8_t)(b >> (8 - shift)), colour);
    }
  }
}

static void drawLine(Display* d, int32_t x, int32_t y, const char* s, size_t n, uint16_t w, const uint8_t* font,
                     int alignment, int colour) {
  int32_t height = font[FONT_HEIGHT];
  switch (alignment) {
    case DISPLAY_ALIGN_CENTER_BOTH:
      y -= height >> 1;
      x -= w >> 1;
      break;
    case DISPLAY_ALIGN_CENTER: x -= w >> 1; break;
    case DISPLAY_ALIGN_RIGHT: x -= w; break;
    default: break;
  }
  if (x + w < 0 || x > d->width || y + height < 0 || y >= d->height) return;
  uint32_t rows = (uint32_t)(height + 7) / 8;
  const uint8_t* data = font + FONT_TABLE + 4 * font[FONT_COUNT];
  uint16_t cursor = 0;
  for (size_t k = 0; k < n; k++) {
    uint8_t c = (uint8_t)s[k];
    if (c < font[FONT_FIRST] || c - font[FONT_FIRST] >= font[FONT_COUNT]) continue;
    const uint8_t* e = font + FONT_TABLE + 4 * (c - font[FONT_FIRST]);
    int32_t at = x + cursor;
    if (!(e[0] == 0xFF && e[1] == 0xFF) && at + e[3] >= 0 && at <= d->width) {
      size_t size = e[2] != 0 ? e[2] : rows * e[3];
      drawGlyph(d, at, y, data + ((size_t)e[0] << 8 | e[1]), size, rows, colour);
    }
    cursor = (uint16_t)(cursor + e[3]);
    // Past the right edge nothing more can show.
    if (x + cursor > d->width) break;
  }
}

void Display_DrawString(Display* d, int32_t x, int32_t y, const char* text, const uint8_t* font, int alignment,
                        int colour) {
  if (d == NULL || font == NULL) return;
  char* s = Display_UTF8ascii(d, text);
  if (s == NULL) return;
  int32_t height = font[FONT_HEIGHT];
  if (alignment == DISPLAY_ALIGN_CENTER_BOTH) {
    int32_t breaks = 0;
    for (const char* p = s; *p; p++) breaks += *p == '\n';
    y -= (height * breaks) / 2;
  }
  int32_t line = 0;
  while (*s) {
    if (*s == '\n') {  // empty lines are skipped, as by a tokenizer
      s++;
      continue;
    }
    const char* nl = strchr(s, '\n');
    size_t n = nl != NULL ? (size_t)(nl - s) : strlen(s);
    drawLine(d, x, y + line * height, s, n, lineWidth(s, n, font), font, alignment, colour);
    line++;
    s += n;
  }
}

void Display_DrawStringMaxWidth(Display* d, int32_t x, int32_t y, uint16_t maxWidth, const char* text,
                                const uint8_t* font, int alignment, int colour) {
  if (d == NULL || font == NULL) return;
  char* s = Display_UTF8ascii(d, text);
  if (s == NULL) return;
  int32_t height = font[FONT_HEIGHT];
  size_t length = strlen(s), drawn = 0, brk = 0;
  int32_t lineNo = 0;
  uint16_t width = 0, widthAtBreak = 0;
  for (size_t i = 0; i < length; i++) {
    width = (uint16_t)(width + Display_CharAdvance(font, (uint8_t)s[i]));
    if (s[i] == ' ' || s[i] == '-') {
      brk = i;
      widthAtBreak = width;
    }
    if (width >= maxWidth) {
      if (brk == 0) {
        brk = i;
        widthAtBreak = width;
      }
      size_t n = brk >= drawn ? brk - drawn : 0;
      drawLine(d, x, y + lineNo * height, s + drawn, n, widthAtBreak, font, alignment, colour);
      lineNo++;
      drawn = brk + 1;
      width = (uint16_t)(width - widthAtBreak);
      brk = 0;
    }
  }
  if (drawn < length) {
    drawLine(d, x, y + lineNo * height, s + drawn, length - drawn, lineWidth(s + drawn, length - drawn, font), font,
             alignment, colour);
  }
}
