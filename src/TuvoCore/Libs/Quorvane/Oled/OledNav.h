#pragma once
// The front panel's two input state machines. OledNav keeps the stack of
// opened pages (at most 16), the focus and scroll position on the current page
// and the selection on the homepage, and turns knob steps and button presses
// into moves between them; it asks about pages through a port. OledPin is the
// four-field number entry, each field a two-digit value set with the knob.
// A press is short under 600 ms, long from 600 ms, very long from 2000 ms.
#include <cstdint>

#define OLEDNAV_DEPTH 16
#define OLEDNAV_ID_MAX 36
#define OLEDNAV_LONG_MS 600
#define OLEDNAV_VERY_LONG_MS 2000
#define OLEDPIN_FIELDS 4

typedef struct OledNavPort {
  void* ctx;
  int (*PageExists)(void* ctx, const char* id);
  int32_t (*FocusableCount)(void* ctx, const char* id);
  int32_t (*ContentHeight)(void* ctx, const char* id);
  int (*ElementBounds)(void* ctx, const char* id, int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
  const char* (*FocusedLink)(void* ctx, const char* id, int32_t index);
  int32_t (*HomepageCount)(void* ctx);
  const char* (*HomepagePageIdAt)(void* ctx, int32_t index);
} OledNavPort;

typedef struct OledNav {
  char stack[OLEDNAV_DEPTH][OLEDNAV_ID_MAX + 1];
  int32_t depth;  // 0: the homepage
  int32_t focus;  // -1 none
  int32_t scroll;
  int32_t selection;
  uint64_t downTime;   // 0 not pressed
  int32_t pressState;  // 0 nothing done, 1 long-press action taken, 2 very-long-press action taken
  uint8_t redraw;
  OledNavPort port;
} OledNav;

typedef struct OledPin {
  int32_t value;  // 0..99, what the knob sets
  int32_t values[OLEDPIN_FIELDS];
  int32_t field;   // 0..4
  int32_t status;  // 0 entering, 1 complete, 2 cancelled
  uint64_t downTime;
  int32_t pressState;  // 0, 1 long press handled, 2 cancelled
  uint8_t redraw;
} OledPin;

void OledNav_Initialize(OledNav* nav, const OledNavPort* port);
// The top page id, NULL on the homepage.
const char* OledNav_CurrentPageId(OledNav* nav);
void OledNav_Push(OledNav* nav, const char* id);
void OledNav_Pop(OledNav* nav);
void OledNav_PopToHome(OledNav* nav);
void OledNav_OnRotary(OledNav* nav, int32_t delta);
void OledNav_OnButtonDown(OledNav* nav, uint64_t now);
void OledNav_OnButtonTick(OledNav* nav, uint64_t now);
void OledNav_OnButtonUp(OledNav* nav, uint64_t now);
// 0 short: open; 1 long: back one level; 2 very long: home.
void OledNav_OnButton(OledNav* nav, int pressClass);
int OledNav_ClassifyPress(int alreadyHandled, uint64_t heldMs);
// Before a page goes: cuts the stack at that id and drops tops that no longer exist.
void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* id);

void OledPin_Initialize(OledPin* pin);
void OledPin_OnRotary(OledPin* pin, int32_t delta);
void OledPin_OnButtonDown(OledPin* pin, uint64_t now);
void OledPin_OnButtonTick(OledPin* pin, uint64_t now);
void OledPin_OnButtonUp(OledPin* pin, uint64_t now);
// The status; 2 for no record.
int32_t OledPin_Status(const OledPin* pin);
