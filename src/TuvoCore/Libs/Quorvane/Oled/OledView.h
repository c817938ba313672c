#pragma once
// Turns the front panel's content into pixels: a bundle's display page (JSON
// with a list of drawing elements), the homepage of pinned pages, "No pages",
// and the four-field number entry; and answers navigation's geometry
// questions (content height, focusable elements, their bounds and links).
// Stateless: draws into a Display and reads values and fonts through the view
// context the front-panel service supplies. Nothing is allocated.
//
// Every number a page gives is clamped to -32768..32767 as it is read, so an
// outsized page cannot keep the drawing loops (and the main loop) busy.
#include <jansson.h>

#include <cstdint>

#include "Quorvane/Display/Display.h"

#define OLEDVIEW_NUMBER_MIN (-32768)
#define OLEDVIEW_NUMBER_MAX 32767
#define OLEDVIEW_VALUE_TEXT 64
// Decoded inline icons are at most this big (a 64 x 64 bitmap).
#define OLEDVIEW_ICON_MAX 512

enum { OLEDVIEW_NONE = 0, OLEDVIEW_NUMBER = 1, OLEDVIEW_TRUTH = 2, OLEDVIEW_TEXT = 3 };

typedef struct OledPointReading {
  int32_t kind;  // OLEDVIEW_*
  double number;
  uint8_t truth;
  const char* text;  // may be NULL
  const char* unit;  // may be NULL
} OledPointReading;

// name NULL: the default font. Returns font data that passed Display_FontValid.
typedef const uint8_t* (*OledFontResolver)(const char* name, void* user);
// 1 when the point was read into out.
typedef int (*OledPointResolver)(const char* address, OledPointReading* out, void* user);

typedef struct OledViewContext {
  OledFontResolver font;
  OledPointResolver point;
  void* user;
} OledViewContext;

typedef struct OledRect {
  int32_t x, y, w, h;
} OledRect;

void OledView_RenderPage(Display* display, json_t* page, int32_t scroll, int32_t focus, const OledViewContext* ctx);
void OledView_RenderHomepage(Display* display, json_t* const* pages, int32_t count, int32_t selected,
                             const OledViewContext* ctx);
void OledView_RenderPinEntry(Display* display, const int32_t* values, int32_t current, int32_t fields, int32_t dial,
                             const OledViewContext* ctx);

int32_t OledView_ContentHeight(json_t* page, const OledViewContext* ctx);
int32_t OledView_FocusableCount(json_t* page);
// 1 and the extent of the index-th focusable element; 0 when there is none.
int OledView_ElementBounds(json_t* page, int32_t index, OledRect* out, const OledViewContext* ctx);
// The non-empty "link" of the index-th focusable element, else NULL.
const char* OledView_FocusedLink(json_t* page, int32_t index);

// 0 left, 1 right, 2 centre.
int OledView_AlignOf(json_t* element);
int OledView_IsFocusable(json_t* element);
// With a font the sum of the advances of the raw bytes, else 6 per byte; 0 for NULL.
int32_t OledView_TextWidth(const char* text, const uint8_t* font);
void OledView_FormatValue(json_t* element, const OledViewContext* ctx, char out[OLEDVIEW_VALUE_TEXT]);
// 1 and the extent, 0 when the element has none.
int OledView_ElementExtent(json_t* element, OledRect* out, const OledViewContext* ctx);
// 1 drawn; 0 left out (bad size, bad base64, wrong byte count).
int OledView_DrawInlineIcon(Display* display, json_t* icon, int32_t x, int32_t y, int colour);
int32_t OledView_HomeCellWidth(json_t* page, const OledViewContext* ctx);
// A page number, clamped; def when absent or not a number.
int32_t OledView_Number(json_t* object, const char* key, int32_t def);
