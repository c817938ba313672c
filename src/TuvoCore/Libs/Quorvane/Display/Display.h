#pragma once
// The front panel's 1-bit frame buffer (128 x 64 in this system) with its
// drawing primitives and proportional bitmap fonts. Display_Update finds the
// 16-column blocks that changed since the last successful flush and hands
// them to the flush operation (the SH1106 driver's SH1106_OnUpdate).
//
// Buffer layout: byte x + width * (y / 8) holds column x of page y / 8, bit
// y mod 8 is the pixel (bit 0 at the top), 1 = lit. Dirty map: byte 8p + j for
// page p and block j (columns 16j to 16j + 15); 1 = send.
//
// Colours: 0 light (set), 1 dark (clear), 2 invert (toggle); any other value
// draws nothing. Alignments: 0 left, 1 right, 2 centre, 3 centre both ways.
//
// Font data: u8 widest, u8 height, u8 first character, u8 count n, then n jump
// entries of 4 bytes (u16 big-endian bitmap offset from the end of the table,
// 0xFFFF = no bitmap; u8 bitmap size, 0 = ceil(height / 8) x advance; u8
// advance), then the bitmaps column after column, ceil(height / 8) bytes per
// column, bit 0 of the first byte at the top. Fonts handed to drawing must have
// passed Display_FontValid.
//
// Text drawing shares one conversion memory and each display's work buffer:
// not reentrant (the program is single-threaded). Nothing is allocated after
// Display_Initialize.
#include <cstddef>
#include <cstdint>

#define DISPLAY_BUFFER_SIZE 1024
#define DISPLAY_DIRTY_SIZE 64
// Longest text that can be drawn: the work buffer holds it with its terminator.
#define DISPLAY_TEXT_MAX 2047
// The first four flushes after an invalidation send everything, so a panel
// that was just brought up surely holds the whole picture.
#define DISPLAY_FULL_FLUSHES 4
// Every 100th flush is full too, repainting whatever the panel lost.
#define DISPLAY_FULL_EVERY 100

enum { DISPLAY_COLOR_LIGHT = 0, DISPLAY_COLOR_DARK = 1, DISPLAY_COLOR_INVERT = 2 };
enum { DISPLAY_ALIGN_LEFT = 0, DISPLAY_ALIGN_RIGHT = 1, DISPLAY_ALIGN_CENTER = 2, DISPLAY_ALIGN_CENTER_BOTH = 3 };

// 0 when the data went out (the shadow then takes the buffer).
typedef int (*DisplayFlushFn)(const uint8_t* buffer, const uint8_t* dirty, void* context);

typedef struct Display {
  uint16_t width;
  uint16_t height;
  uint8_t buffer[DISPLAY_BUFFER_SIZE];
  uint8_t shadow[DISPLAY_BUFFER_SIZE];  // as last flushed successfully
  int32_t updateCount;                  // successful flushes since creation or invalidation
  char text[DISPLAY_TEXT_MAX + 1];      // Latin-1 form of the text being drawn
  DisplayFlushFn flush;
  void* flushContext;
} Display;

// Built-in fonts (DisplayFonts.cpp).
extern const uint8_t Monospaced_plain_8[];
extern const size_t Monospaced_plain_8_Length;
extern const uint8_t ArialMT_Plain_16[];
extern const size_t ArialMT_Plain_16_Length;

// width x height must fit the 1024-byte buffer. 0; -1 no memory or a size that does not fit.
int Display_Initialize(uint16_t width, uint16_t height, DisplayFlushFn flush, void* flushContext, Display** out);
void Display_Dispose(Display* display);
void Display_Clear(Display* display);
// The next four flushes send the whole screen.
void Display_Invalidate(Display* display);
// The flush operation's result, or 1 when nothing changed (nothing called).
int Display_Update(Display* display, int force);

void Display_SetPixel(Display* display, int32_t x, int32_t y, int colour);
void Display_DrawHorizontalLine(Display* display, int32_t x, int32_t y, int32_t length, int colour);
void Display_DrawVerticalLine(Display* display, int32_t x, int32_t y, int32_t length, int colour);
// Coordinates and sizes must stay within -32768..32767 (callers with outside
// numbers clamp them first): the loops run over the unclipped span.
void Display_DrawLine(Display* display, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int colour);
void Display_DrawRect(Display* display, int32_t x, int32_t y, int32_t width, int32_t height, int colour);
void Display_FillRect(Display* display, int32_t x, int32_t y, int32_t width, int32_t height, int colour);
void Display_DrawCircle(Display* display, int32_t x, int32_t y, int32_t radius, int colour);
void Display_FillCircle(Display* display, int32_t x, int32_t y, int32_t radius, int colour);
// quadrants: bit 0 upper right, 1 upper left, 2 lower left, 3 lower right.
void Display_DrawCircleQuads(Display* display, int32_t x, int32_t y, int32_t radius, int quadrants, int colour);
// percent is clipped to 0..100.
void Display_DrawProgressBar(Display* display, int32_t x, int32_t y, int32_t width, int32_t height, int32_t percent,
                             int colour);
// Rows of ceil(width / 8) bytes, bit 0 leftmost; set bits draw, clear bits leave the buffer.
void Display_DrawXbm(Display* display, int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* bits,
                     int colour);

// The Latin-1 form of a UTF-8 text in the work buffer; NULL when the text has
// more than 2047 bytes.
char* Display_UTF8ascii(Display* display, const char* text);
// Pixel width of the widest line of the converted text (0 when it failed).
uint16_t Display_GetStringWidth(Display* display, const char* text, const uint8_t* font);
void Display_DrawString(Display* display, int32_t x, int32_t y, const char* text, const uint8_t* font, int alignment,
                        int colour);
void Display_DrawStringMaxWidth(Display* display, int32_t x, int32_t y, uint16_t maxWidth, const char* text,
                                const uint8_t* font, int alignment, int colour);

// Font helpers. 1 when the header, every jump entry and every bitmap lie inside length bytes.
int Display_FontValid(const uint8_t* font, size_t length);
// Advance of a character (0 below the first or beyond the last).
uint8_t Display_CharAdvance(const uint8_t* font, uint8_t c);
