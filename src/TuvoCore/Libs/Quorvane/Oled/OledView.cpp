#include "Quorvane/Oled/OledView.h"

#include <cmath>
#include <cstdio>
#include <cstring>

int32_t OledView_Number(json_t* object, const char* key, int32_t def) {
  json_t* v = json_object_get(object, key);
  if (!json_is_number(v)) return def;
  double d = json_number_value(v);
  if (std::isnan(d)) return def;
  if (d < OLEDVIEW_NUMBER_MIN) return OLEDVIEW_NUMBER_MIN;
  if (d > OLEDVIEW_NUMBER_MAX) return OLEDVIEW_NUMBER_MAX;
  return (int32_t)d;
}

static const char* text(json_t* object, const char* key) { return json_string_value(json_object_get(object, key)); }
static int flag(json_t* object, const char* key) { return json_is_true(json_object_get(object, key)); }

static const uint8_t* fontOf(const OledViewContext* ctx, const char* name) {
  return ctx != NULL && ctx->font != NULL ? ctx->font(name, ctx->user) : NULL;
}

static int colourOf(json_t* e) {
  const char* c = text(e, "color");
  if (c != NULL && strcmp(c, "black") == 0) return DISPLAY_COLOR_DARK;
  if (c != NULL && strcmp(c, "inverse") == 0) return DISPLAY_COLOR_INVERT;
  return DISPLAY_COLOR_LIGHT;
}

int OledView_AlignOf(json_t* e) {
  const char* a = text(e, "align");
  if (a != NULL && strcmp(a, "right") == 0) return DISPLAY_ALIGN_RIGHT;
  if (a != NULL && strcmp(a, "center") == 0) return DISPLAY_ALIGN_CENTER;
  return DISPLAY_ALIGN_LEFT;
}

int OledView_IsFocusable(json_t* e) {
  const char* link = text(e, "link");
  if (link != NULL && link[0] != 0) return 1;
  const char* type = text(e, "type");
  return type != NULL && strcmp(type, "Button") == 0;
}

int32_t OledView_TextWidth(const char* s, const uint8_t* font) {
  if (s == NULL) return 0;
  int32_t w = 0;
  for (const char* p = s; *p; p++) w += font != NULL ? Display_CharAdvance(font, (uint8_t)*p) : 6;
  return w;
}

void OledView_FormatValue(json_t* e, const OledViewContext* ctx, char out[OLEDVIEW_VALUE_TEXT]) {
  OledPointReading r;
  memset(&r, 0, sizeof r);
  const char* address = text(e, "point");
  if (address != NULL && address[0] != 0 && ctx != NULL && ctx->point != NULL) {
    if (ctx->point(address, &r, ctx->user) != 1) r.kind = OLEDVIEW_NONE;
  }
  switch (r.kind) {
    case OLEDVIEW_NUMBER: {
      int decimals = OledView_Number(e, "decimals", 0);
      if (decimals < 0) decimals = 0;
      const char* sign = flag(e, "showSign") && r.number >= 0 ? "+" : "";
      int n = snprintf(out, OLEDVIEW_VALUE_TEXT, "%s%.*f", sign, decimals, r.number);
      if (flag(e, "showUnit") && r.unit != NULL && n >= 1 && n <= OLEDVIEW_VALUE_TEXT - 1) {
        snprintf(out + n, (size_t)(OLEDVIEW_VALUE_TEXT - n), "%s", r.unit);
      }
      return;
    }
    case OLEDVIEW_TRUTH: snprintf(out, OLEDVIEW_VALUE_TEXT, "%s", r.truth ? "true" : "false"); return;
    case OLEDVIEW_TEXT: snprintf(out, OLEDVIEW_VALUE_TEXT, "%s", r.text != NULL ? r.text : ""); return;
    default: {
      const char* p = text(e, "placeholder");
      snprintf(out, OLEDVIEW_VALUE_TEXT, "%s", p != NULL && p[0] != 0 ? p : "--");
      return;
    }
  }
}

int OledView_ElementExtent(json_t* e, OledRect* out, const OledViewContext* ctx) {
  const char* type = text(e, "type");
  if (type == NULL || type[0] == 0 || out == NULL) return 0;
  int32_t x = OledView_Number(e, "x", 0), y = OledView_Number(e, "y", 0);
  switch (type[0]) {
    case 'B':
    case 'R':
      *out = {x, y, OledView_Number(e, "width", 0), OledView_Number(e, "height", 0)};
      return 1;
    case 'C': {
      int32_t r = OledView_Number(e, "radius", 0);
      *out = {x - r, y - r, 2 * r, 2 * r};
      return 1;
    }
    case 'I': {
      json_t* icon = json_object_get(e, "icon");
      *out = {x, y, OledView_Number(icon, "w", 0), OledView_Number(icon, "h", 0)};
      return 1;
    }
    case 'L': {
      if (strcmp(type, "Led") == 0) {
        int32_t r = OledView_Number(e, "radius", 4);
        *out = {x - r, y - r, 2 * r, 2 * r};
        return 1;
      }
      int32_t x2 = OledView_Number(e, "x2", x), y2 = OledView_Number(e, "y2", y);
      *out = {x < x2 ? x : x2, y < y2 ? y : y2, (x2 > x ? x2 - x : x - x2) + 1, (y2 > y ? y2 - y : y - y2) + 1};
      return 1;
    }
    case 'T':
    case 'V': {
      const uint8_t* font = fontOf(ctx, text(e, "font"));
      char value[OLEDVIEW_VALUE_TEXT];
      const char* s = text(e, "text");
      if (type[0] == 'V') {
        OledView_FormatValue(e, ctx, value);
        s = value;
      }
      int32_t w = OledView_TextWidth(s, font);
      int32_t h = ctx != NULL && ctx->font != NULL && font != NULL ? font[1] : 8;
      int align = OledView_AlignOf(e);
      if (align == DISPLAY_ALIGN_RIGHT) x -= w;
      if (align == DISPLAY_ALIGN_CENTER) x -= w / 2;
      *out = {x, y, w, h};
      return 1;
    }
    default: return 0;
  }
}

int32_t OledView_ContentHeight(json_t* page, const OledViewContext* ctx) {
  int32_t height = OledView_Number(page, "canvas", OledView_Number(page, "height", 64));
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(page, "elements"), i, e) {
    OledRect r;
    if (OledView_ElementExtent(e, &r, ctx) && r.y + r.h > height) height = r.y + r.h;
  }
  return height;
}

static json_t* focusable(json_t* page, int32_t index) {
  if (index < 0) return NULL;
  size_t i;
  json_t* e;
  int32_t n = 0;
  json_array_foreach(json_object_get(page, "elements"), i, e) {
    if (!OledView_IsFocusable(e)) continue;
    if (n++ == index) return e;
  }
  return NULL;
}

int32_t OledView_FocusableCount(json_t* page) {
  size_t i;
  json_t* e;
  int32_t n = 0;
  json_array_foreach(json_object_get(page, "elements"), i, e) n += OledView_IsFocusable(e);
  return n;
}

int OledView_ElementBounds(json_t* page, int32_t index, OledRect* out, const OledViewContext* ctx) {
  json_t* e = focusable(page, index);
  return e != NULL && OledView_ElementExtent(e, out, ctx);
}

const char* OledView_FocusedLink(json_t* page, int32_t index) {
  const char* link = text(focusable(page, index), "link");
  return link != NULL && link[0] != 0 ? link : NULL;
}

static int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int OledView_DrawInlineIcon(Display* display, json_t* icon, int32_t x, int32_t y, int colour) {
  int32_t w = OledView_Number(icon, "w", 0), h = OledView_Number(icon, "h", 0);
  const char* s = text(icon, "xbm");
  if (w <= 0 || h <= 0 || s == NULL) return 0;
  int64_t want = (int64_t)h * ((w + 7) / 8);
  if (want > OLEDVIEW_ICON_MAX) return 0;
  uint8_t bits[OLEDVIEW_ICON_MAX];
  int64_t n = 0;
  uint32_t acc = 0;
  int accBits = 0;
  for (; *s && *s != '='; s++) {
    if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') continue;
    int v = base64Value(*s);
    if (v < 0) return 0;
    acc = (acc << 6) | (uint32_t)v;
    accBits += 6;
    if (accBits >= 8) {
      accBits -= 8;
      if (n >= want) return 0;  // too many bytes
      bits[n++] = (uint8_t)(acc >> accBits);
    }
  }
  if (n != want) return 0;
  Display_DrawXbm(display, x, y, w, h, bits, colour);
  return 1;
}

static int ledOn(json_t* e, const OledViewContext* ctx) {
  const char* address = text(e, "point");
  if (address == NULL || address[0] == 0 || ctx == NULL || ctx->point == NULL) return 0;
  OledPointReading r;
  memset(&r, 0, sizeof r);
  if (ctx->point(address, &r, ctx->user) != 1) return 0;
  return (r.kind == OLEDVIEW_NUMBER && r.number != 0) || (r.kind == OLEDVIEW_TRUTH && r.truth);
}

// Scroll offsets never pass the tallest content (two clamped numbers).
#define OLEDVIEW_SCROLL_LIMIT (4 * 32768)

void OledView_RenderPage(Display* d, json_t* page, int32_t scroll, int32_t focus, const OledViewContext* ctx) {
  Display_Clear(d);
  if (scroll > OLEDVIEW_SCROLL_LIMIT) scroll = OLEDVIEW_SCROLL_LIMIT;
  if (scroll < -OLEDVIEW_SCROLL_LIMIT) scroll = -OLEDVIEW_SCROLL_LIMIT;
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(page, "elements"), i, e) {
    const char* type = text(e, "type");
    if (type == NULL || type[0] == 0) continue;
    int32_t x = OledView_Number(e, "x", 0), y = OledView_Number(e, "y", 0);
    int32_t sy = y - scroll;
    int colour = colourOf(e);
    if (strcmp(type, "Text") == 0) {
      const uint8_t* font = fontOf(ctx, text(e, "font"));
      const char* s = text(e, "text");
      if (font != NULL && s != NULL) Display_DrawString(d, x, sy, s, font, OledView_AlignOf(e), colour);
    } else if (strcmp(type, "Value") == 0) {
      const uint8_t* font = fontOf(ctx, text(e, "font"));
      if (font == NULL) continue;
      char value[OLEDVIEW_VALUE_TEXT];
      OledView_FormatValue(e, ctx, value);
      Display_DrawString(d, x, sy, value, font, OledView_AlignOf(e), colour);
    } else if (strcmp(type, "Line") == 0) {
      int32_t x2 = OledView_Number(e, "x2", x), y2 = OledView_Number(e, "y2", y);
      if (y == y2) {
        Display_DrawHorizontalLine(d, x < x2 ? x : x2, sy, (x2 > x ? x2 - x : x - x2) + 1, colour);
      } else if (x == x2) {
        Display_DrawVerticalLine(d, x, (y < y2 ? y : y2) - scroll, (y2 > y ? y2 - y : y - y2) + 1, colour);
      } else {
        Display_DrawLine(d, x, sy, x2, y2 - scroll, colour);
      }
    } else if (strcmp(type, "Rectangle") == 0) {
      int32_t w = OledView_Number(e, "width", 0), h = OledView_Number(e, "height", 0);
      if (flag(e, "fill")) {
        Display_FillRect(d, x, sy, w, h, colour);
      } else {
        Display_DrawRect(d, x, sy, w, h, colour);
      }
    } else if (strcmp(type, "Circle") == 0) {
      int32_t r = OledView_Number(e, "radius", 0);
      if (flag(e, "fill")) {
        Display_FillCircle(d, x, sy, r, colour);
      } else {
        Display_DrawCircle(d, x, sy, r, colour);
      }
    } else if (strcmp(type, "Icon") == 0) {
      OledView_DrawInlineIcon(d, json_object_get(e, "icon"), x, sy, colour);
    } else if (strcmp(type, "Button") == 0) {
      int32_t w = OledView_Number(e, "width", 0), h = OledView_Number(e, "height", 0);
      Display_DrawRect(d, x, sy, w, h, colour);
      const uint8_t* font = fontOf(ctx, text(e, "font"));
      const char* s = text(e, "text");
      if (font != NULL && s != NULL) {
        Display_DrawString(d, x + w / 2, sy + h / 2, s, font, DISPLAY_ALIGN_CENTER_BOTH, colour);
      }
    } else if (strcmp(type, "Led") == 0) {
      int32_t r = OledView_Number(e, "radius", 4);
      if (r < 1) r = 1;
      if (ledOn(e, ctx)) {
        Display_FillCircle(d, x, sy, r, colour);
      } else {
        Display_DrawCircle(d, x, sy, r, colour);
      }
    }
  }
  OledRect r;
  if (focus >= 0 && OledView_ElementBounds(page, focus, &r, ctx)) {
    Display_DrawRect(d, r.x - 1, r.y - scroll - 1, r.w + 2, r.h + 2, DISPLAY_COLOR_INVERT);
  }
  int32_t height = OledView_ContentHeight(page, ctx);
  if (height > 64) {
    for (int32_t y = 0; y <= 62; y += 2) Display_SetPixel(d, 127, y, DISPLAY_COLOR_LIGHT);
    int32_t t = 4096 / height;
    if (t < 4) t = 4;
    int32_t top = (int32_t)((int64_t)scroll * 64 / height);
    if (top < 0) top = 0;
    if (top + t > 64) top = 64 - t;
    Display_FillRect(d, 126, top, 2, t, DISPLAY_COLOR_LIGHT);
  }
}

int32_t OledView_HomeCellWidth(json_t* page, const OledViewContext* ctx) {
  int32_t w = OledView_Number(json_object_get(page, "icon"), "w", 0);
  int32_t t = OledView_TextWidth(text(page, "name"), fontOf(ctx, NULL));
  if (t > w) w = t;
  return w <= 0 ? 8 : w;
}

void OledView_RenderHomepage(Display* d, json_t* const* pages, int32_t count, int32_t selected,
                             const OledViewContext* ctx) {
  Display_Clear(d);
  const uint8_t* font = fontOf(ctx, NULL);
  if (count <= 0 || pages == NULL) {
    if (font != NULL) Display_DrawString(d, 64, 28, "No pages", font, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
    return;
  }
  int64_t total = 0, selLeft = 0, selWidth = 0;
  for (int32_t i = 0; i < count; i++) {
    int32_t w = OledView_HomeCellWidth(pages[i], ctx);
    if (i == selected) {
      selLeft = total;
      selWidth = w;
    }
    total += w + (i + 1 < count ? 6 : 0);
  }
  int64_t start;
  if (total <= 122) {
    start = (128 - total) / 2;
  } else {
    int64_t c = 64 - (selLeft + selWidth / 2);
    if (c > 3) c = 3;
    start = c > 125 - total ? c : 125 - total;
  }
  int32_t fontH = font != NULL ? font[1] : 8;
  int64_t left = start;
  for (int32_t i = 0; i < count; i++) {
    json_t* p = pages[i];
    int32_t w = OledView_HomeCellWidth(p, ctx);
    json_t* icon = json_object_get(p, "icon");
    int hasIcon = json_is_object(icon);
    int32_t iw = OledView_Number(icon, "w", 0), ih = OledView_Number(icon, "h", 0);
    int32_t t = (hasIcon ? 2 : 0) + ih + fontH;
    int32_t u = (64 - t) / 2;
    if (u < 0) u = 0;
    int32_t L = (int32_t)left;
    if (hasIcon) OledView_DrawInlineIcon(d, icon, L + (w - iw) / 2, u, DISPLAY_COLOR_LIGHT);
    const char* name = text(p, "name");
    if (font != NULL && name != NULL) {
      Display_DrawString(d, L + w / 2, u + ih + (hasIcon ? 2 : 0), name, font, DISPLAY_ALIGN_CENTER,
                         DISPLAY_COLOR_LIGHT);
    }
    if (i == selected) Display_DrawRect(d, L - 1, u - 1, w + 2, t + 2, DISPLAY_COLOR_INVERT);
    left += w + 6;
  }
}

// d wrapped into (-12800, 12800]: one turn of the dial is 25600.
static int32_t wrapDial(int64_t d) {
  int64_t m = ((d % 25600) + 25600) % 25600;
  return (int32_t)(m > 12800 ? m - 25600 : m);
}

void OledView_RenderPinEntry(Display* d, const int32_t* values, int32_t current, int32_t n, int32_t dial,
                             const OledViewContext* ctx) {
  Display_Clear(d);
  const uint8_t* font = fontOf(ctx, NULL);
  int32_t h = font != NULL ? font[1] : 8;
  int32_t x0 = (132 - 28 * n) / 2;
  if (x0 < 0) x0 = 0;
  char s[8];
  for (int32_t i = 0; i < n; i++) {
    int32_t x = x0 + 28 * i;
    if (i == current) {
      Display_DrawRect(d, x, 0, 24, 13, DISPLAY_COLOR_LIGHT);
      continue;
    }
    Display_DrawHorizontalLine(d, x, 12, 24, DISPLAY_COLOR_LIGHT);
    if (i < current && font != NULL && values != NULL) {
      snprintf(s, sizeof s, "%02d", (int)(((values[i] % 100) + 100) % 100));
      Display_DrawString(d, x + 12, (13 - h) / 2 - 1, s, font, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
    }
  }
  Display_DrawHorizontalLine(d, 62, 15, 5, DISPLAY_COLOR_LIGHT);
  Display_DrawHorizontalLine(d, 63, 16, 3, DISPLAY_COLOR_LIGHT);
  Display_SetPixel(d, 64, 17, DISPLAY_COLOR_LIGHT);
  int32_t p = (int32_t)(((int64_t)dial % 25600 + 25600) % 25600);
  int32_t g = ((p + 128) / 256) % 100;
  int havePrev = 0;
  int32_t px = 0, py = 0;
  for (int32_t k = 2 * (g - 3); k <= 2 * (g + 3); k++) {
    int32_t off = wrapDial((int64_t)k * 128 - p);
    int32_t x = 64 - (26 * off) / 256;
    int32_t y = 32 + h + (int32_t)((int64_t)off * off / 16384);
    if (x < 1 || x > 127 || y >= 64) continue;
    Display_DrawVerticalLine(d, x, y, (k % 2 == 0) ? 6 : 3, DISPLAY_COLOR_LIGHT);
    if (havePrev) Display_DrawLine(d, px, py, x, y, DISPLAY_COLOR_LIGHT);
    havePrev = 1;
    px = x;
    py = y;
  }
  if (font != NULL) {
    for (int32_t i = -3; i <= 3; i++) {
      int32_t number = ((g + i) % 100 + 100) % 100;
      int32_t off = wrapDial((int64_t)number * 256 - p);
      int32_t x = 64 - (26 * off) / 256;
      int32_t y = 30 + (int32_t)((int64_t)off * off / 16384);
      if (x < -10 || x > 138 || y > 64) continue;
      snprintf(s, sizeof s, "%02d", (int)number);
      Display_DrawString(d, x, y, s, font, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
    }
  }
  int32_t w = OledView_TextWidth("00", font);
  Display_DrawRect(d, 62 - w / 2, 28, w + 4, h + 4, DISPLAY_COLOR_LIGHT);
}
