#pragma once
// The front panel's application side, the service "Oled" (singleton
// g_OledService): keeps the display pages and fonts that bundles deliver,
// resolves point values and fonts for the views, routes knob and button input
// to page navigation or to the number entry, shows the two system overlays
// (the enrolment window's setup code, the factory-reset hold's countdown),
// puts the panel to sleep after 30 s without input and renders the current
// screen on the hardware master's 10 ms tick.
//
// The countdown wins over the setup code; both win over navigation and the
// number entry. Redraws: at most every 200 ms in navigation (40 ms while the
// dial moves, 1000 ms for the setup code, 200 ms for the countdown) and only
// when asked or when the period passed; a flush sends only changed blocks.
// Without the singleton every entry point returns at once.
// Log tag: "Oled".
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Quorvane/Display/Display.h"
#include "Quorvane/Oled/OledNav.h"
#include "Quorvane/Oled/OledView.h"

struct Service;
struct SH1106;

#define OLEDSERVICE_UUID "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93"
#define OLEDSERVICE_NAME "Oled"
#define OLEDSERVICE_ICON "3132438"
#define OLEDSERVICE_ID_MAX 36
#define OLEDSERVICE_FONT_NAME_MAX 63
#define OLEDSERVICE_OVERLAY_TEXT_MAX 23
#define OLEDSERVICE_SLEEP_MS 30000
#define OLEDSERVICE_POWER_MS 5000
#define OLEDSERVICE_NAV_PERIOD_MS 200
#define OLEDSERVICE_DIAL_PERIOD_MS 40
#define OLEDSERVICE_CODE_PERIOD_MS 1000
#define OLEDSERVICE_COUNTDOWN_PERIOD_MS 200
// The homepage shows at most this many pinned pages (a row far wider than
// the screen already); the rest are left off.
#define OLEDSERVICE_PINNED_MAX 64
// A setup code wider than this (in ArialMT_Plain_16) is split at a dash.
#define OLEDSERVICE_CODE_WIDTH 124

typedef struct OledPageEntry {
  char bundleId[OLEDSERVICE_ID_MAX + 1];
  char pageId[OLEDSERVICE_ID_MAX + 1];
  json_t* page;  // one reference held
  uint8_t pinned;
  const char* name;  // into the document
  uint8_t hasIcon;
} OledPageEntry;

typedef struct OledFontEntry {
  char bundleId[OLEDSERVICE_ID_MAX + 1];  // the bundle that registered it first
  char name[OLEDSERVICE_FONT_NAME_MAX + 1];
  uint8_t* data;
  size_t length;
  uint32_t references;
} OledFontEntry;

typedef struct OledService {
  struct Service* service;
  LinkedList pages;  // OledPageEntry, registration order
  LinkedList fonts;  // OledFontEntry
  OledNav nav;       // nav.redraw is the service's redraw request too
  OledPin pin;
  uint8_t pinActive;
  int32_t dial;  // 1/256 of a number, 0..25599
  uint8_t redrawPin;  // this tick draws the number entry
  struct {
    uint8_t active;
    char code[OLEDSERVICE_OVERLAY_TEXT_MAX + 1];
    uint64_t expiry;
    uint8_t forced;  // redraw at the next tick
  } code;
  struct {
    uint8_t active;
    char title[OLEDSERVICE_OVERLAY_TEXT_MAX + 1];
    char subtitle[OLEDSERVICE_OVERLAY_TEXT_MAX + 1];
    uint64_t remaining, total, expiry;
    uint8_t changed;
  } countdown;
  OledViewContext view;
  uint64_t nextRender;
  uint8_t wake;  // set by input and by the hardware master
  uint64_t lastActivity;
  uint8_t asleep;
  uint64_t nextPower;
  uint32_t renders;  // screens drawn (statistics)
} OledService;

extern OledService* g_OledService;

// 0; 1 exists already; -1 no memory; -2 registration failed (logged).
int OledService_Initialize(void);
// The service's Stop: drops every page and font. -1 without the singleton.
int OledService_Stop(void* context);
void OledService_Dispose(void);

// 0; -1 no service or argument, -2 no "id", -3 no memory. Replaces the
// bundle's page of that id (the new one goes last).
int OledService_RegisterPage(const char* bundleId, json_t* page);
// 0; -1 not found.
int OledService_UnregisterPage(const char* bundleId, const char* pageId);
// 0; -1 an argument missing, length 0 or data that is no sound font (header,
// jump table or a bitmap past the end); -2/-3 no memory. A known name only
// counts one more reference.
int OledService_RegisterFont(const char* bundleId, const char* name, const uint8_t* bytes, size_t length);
// 0; -1 no font of that name from that bundle.
int OledService_UnregisterFont(const char* bundleId, const char* name);
// Removes the bundle's pages and the fonts it registered first. 0; -1 no service or id.
int OledService_UnregisterBundle(const char* bundleId);

// The view context's resolvers (user: the service).
const uint8_t* OledService_FontResolver(const char* name, void* user);
int OledService_PointResolver(const char* address, OledPointReading* out, void* user);

// Input from the hardware master.
void OledService_OnRotary(int32_t delta);
void OledService_OnButtonDown(uint64_t now);
void OledService_OnButtonUp(uint64_t now);
void OledService_OnButton(int pressClass);

// The setup-code overlay (heading "SETUP CODE", at most 23 characters kept);
// NULL clears it.
void OledService_ShowSystemCode(const char* code, uint64_t durationMs);
void OledService_ClearSystemCode(void);
int OledService_SystemCodeActive(void);
// The text shown ("" when none).
const char* OledService_SystemCodeText(void);

// The countdown overlay (factory-reset hold): title and subtitle (at most 23
// characters each, NULL as empty), remaining clipped to total; it disappears
// when not refreshed within lifetimeMs.
void OledService_ShowSystemCountdown(const char* title, const char* subtitle, uint64_t remainingMs, uint64_t totalMs,
                                     uint64_t lifetimeMs);
void OledService_ClearSystemCountdown(void);
int OledService_SystemCountdownActive(void);

// Every 10 ms with the panel's frame buffer (flushing into the SH1106 driver).
void OledService_RenderTick(Display* display, uint64_t now);
// Repeats the panel's on/off state every 5 s while the driver runs.
void OledService_AssertPower(struct SH1106* driver, uint64_t now);
// The pinned pages sorted by name (case-insensitive), then id; their count.
int32_t OledService_CollectPinned(json_t** out, int32_t max);

// Lookups (borrowed; NULL when absent).
json_t* OledService_FindPage(const char* bundleId, const char* pageId);
size_t OledService_PageCount(void);
const uint8_t* OledService_FindFont(const char* name, size_t* length);
size_t OledService_FontCount(void);
// Tests: the monotonic clock of the overlays' lifetimes (NULL: the system's).
void OledService_SetClock(uint64_t (*clock)(void));
