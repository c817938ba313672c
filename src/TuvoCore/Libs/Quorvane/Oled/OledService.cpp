#include "Quorvane/Oled/OledService.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "portability/portability.h"

#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "Quorvane/SH1106/SH1106.h"
#include "Services/Services.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"

#define TAG "Oled"

OledService* g_OledService = NULL;

static uint64_t (*s_Clock)(void) = NULL;
static uint64_t Now(void) { return s_Clock != NULL ? s_Clock() : SystemMonotonicMS(NULL); }
void OledService_SetClock(uint64_t (*clock)(void)) { s_Clock = clock; }

static void cut(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src != NULL ? src : ""); }

// --- pages ------------------------------------------------------------------

// The first entry of that page id (cut to 36), in registration order.
static OledPageEntry* pageById(OledService* s, const char* id) {
  if (id == NULL) return NULL;
  char key[OLEDSERVICE_ID_MAX + 1];
  cut(key, sizeof key, id);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s->pages); n != NULL; n = n->next) {
    OledPageEntry* p = (OledPageEntry*)n->item;
    if (strcmp(p->pageId, key) == 0) return p;
  }
  return NULL;
}

static OledPageEntry* pageOf(OledService* s, const char* bundleId, const char* id) {
  char b[OLEDSERVICE_ID_MAX + 1], key[OLEDSERVICE_ID_MAX + 1];
  cut(b, sizeof b, bundleId);
  cut(key, sizeof key, id);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s->pages); n != NULL; n = n->next) {
    OledPageEntry* p = (OledPageEntry*)n->item;
    if (strcmp(p->bundleId, b) == 0 && strcmp(p->pageId, key) == 0) return p;
  }
  return NULL;
}

static int portPageExists(void* c, const char* id) { return pageById((OledService*)c, id) != NULL; }
static int32_t portFocusableCount(void* c, const char* id) {
  OledPageEntry* p = pageById((OledService*)c, id);
  return p != NULL ? OledView_FocusableCount(p->page) : 0;
}
static int32_t portContentHeight(void* c, const char* id) {
  OledService* s = (OledService*)c;
  OledPageEntry* p = pageById(s, id);
  return p != NULL ? OledView_ContentHeight(p->page, &s->view) : 64;
}
static int portElementBounds(void* c, const char* id, int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  OledService* s = (OledService*)c;
  OledPageEntry* p = pageById(s, id);
  OledRect r;
  if (p == NULL || !OledView_ElementBounds(p->page, index, &r, &s->view)) return 0;
  *x = r.x;
  *y = r.y;
  *w = r.w;
  *h = r.h;
  return 1;
}
static const char* portFocusedLink(void* c, const char* id, int32_t index) {
  OledPageEntry* p = pageById((OledService*)c, id);
  return p != NULL ? OledView_FocusedLink(p->page, index) : NULL;
}

static json_t* s_Pinned[OLEDSERVICE_PINNED_MAX];

static int pinnedBefore(json_t* a, json_t* b) {
  const char* na = json_string_value(json_object_get(a, "name"));
  const char* nb = json_string_value(json_object_get(b, "name"));
  int c = strcasecmp(na != NULL ? na : "", nb != NULL ? nb : "");
  if (c != 0) return c < 0;
  const char* ia = json_string_value(json_object_get(a, "id"));
  const char* ib = json_string_value(json_object_get(b, "id"));
  return strcmp(ia != NULL ? ia : "", ib != NULL ? ib : "") < 0;
}

int32_t OledService_CollectPinned(json_t** out, int32_t max) {
  OledService* s = g_OledService;
  if (s == NULL || out == NULL) return 0;
  int32_t n = 0;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&s->pages); node != NULL && n < max; node = node->next) {
    OledPageEntry* p = (OledPageEntry*)node->item;
    if (!p->pinned) continue;
    int32_t i = n++;
    while (i > 0 && pinnedBefore(p->page, out[i - 1])) {
      out[i] = out[i - 1];
      i--;
    }
    out[i] = p->page;
  }
  return n;
}

static int32_t portHomepageCount(void* c) {
  (void)c;
  return OledService_CollectPinned(s_Pinned, OLEDSERVICE_PINNED_MAX);
}
static const char* portHomepagePageIdAt(void* c, int32_t index) {
  (void)c;
  int32_t n = OledService_CollectPinned(s_Pinned, OLEDSERVICE_PINNED_MAX);
  if (index < 0 || index >= n) return NULL;
  return json_string_value(json_object_get(s_Pinned[index], "id"));
}

static void freePage(OledPageEntry* p) {
  json_decref(p->page);
  WAllocator_Free(p);
}

static void freeFont(OledFontEntry* f) {
  WAllocator_Free(f->data);
  WAllocator_Free(f);
}

// --- lifecycle ----------------------------------------------------------------

static int startOp(void* context) {
  (void)context;
  return 0;
}

int OledService_Initialize(void) {
  if (g_OledService != NULL) return 1;
  OledService* s = (OledService*)WAllocator_Calloc(sizeof(OledService));
  if (s == NULL) return -1;
  LinkedList_Initialize(&s->pages);
  LinkedList_Initialize(&s->fonts);
  OledNavPort port = {s,
                      portPageExists,
                      portFocusableCount,
                      portContentHeight,
                      portElementBounds,
                      portFocusedLink,
                      portHomepageCount,
                      portHomepagePageIdAt};
  OledNav_Initialize(&s->nav, &port);
  s->view.font = OledService_FontResolver;
  s->view.point = OledService_PointResolver;
  s->view.user = s;
  Service* service = NULL;
  int rc = Services_Register(OLEDSERVICE_UUID, OLEDSERVICE_NAME, OLEDSERVICE_ICON, 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register: Failed to initialize Service for %s. Errorcode: %i", OLEDSERVICE_NAME, rc);
    WAllocator_Free(s);
    return -2;
  }
  s->service = service;
  service->context = s;
  service->Start = startOp;
  service->Stop = OledService_Stop;
  g_OledService = s;
  return 0;
}

int OledService_Stop(void* context) {
  (void)context;
  OledService* s = g_OledService;
  if (s == NULL) return -1;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s->pages); n != NULL; n = n->next) freePage((OledPageEntry*)n->item);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s->fonts); n != NULL; n = n->next) freeFont((OledFontEntry*)n->item);
  LinkedList_Clear(&s->pages);
  LinkedList_Clear(&s->fonts);
  OledNav_PopToHome(&s->nav);
  return 0;
}

void OledService_Dispose(void) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  OledService_Stop(NULL);
  explicit_bzero(s->code.code, sizeof s->code.code);
  if (s->service != NULL) Services_Unregister(s->service);
  LinkedList_Dispose(&s->pages);
  LinkedList_Dispose(&s->fonts);
  WAllocator_Free(s);
  g_OledService = NULL;
}

// --- registries ----------------------------------------------------------------

int OledService_UnregisterPage(const char* bundleId, const char* pageId) {
  OledService* s = g_OledService;
  if (s == NULL || bundleId == NULL || pageId == NULL) return -1;
  OledPageEntry* p = pageOf(s, bundleId, pageId);
  if (p == NULL) return -1;
  OledNav_ReconcileAfterRemoval(&s->nav, p->pageId);
  LinkedList_Remove(&s->pages, p);
  freePage(p);
  // Another bundle's page of the id may be all that is left: the stack is checked again.
  OledNav_ReconcileAfterRemoval(&s->nav, NULL);
  s->nav.redraw = 1;
  return 0;
}

int OledService_RegisterPage(const char* bundleId, json_t* page) {
  OledService* s = g_OledService;
  if (s == NULL || bundleId == NULL || page == NULL) return -1;
  const char* id = json_string_value(json_object_get(page, "id"));
  if (id == NULL || id[0] == 0) return -2;
  OledService_UnregisterPage(bundleId, id);
  OledPageEntry* p = (OledPageEntry*)WAllocator_Calloc(sizeof(OledPageEntry));
  if (p == NULL) return -3;
  cut(p->bundleId, sizeof p->bundleId, bundleId);
  cut(p->pageId, sizeof p->pageId, id);
  p->name = json_string_value(json_object_get(page, "name"));
  p->hasIcon = json_is_object(json_object_get(page, "icon"));
  p->pinned = json_is_true(json_object_get(page, "pinnedToHome")) && p->hasIcon;
  if (LinkedList_AddLast(&s->pages, p) != 0) {
    WAllocator_Free(p);
    return -3;
  }
  p->page = json_incref(page);
  s->nav.redraw = 1;
  return 0;
}

static OledFontEntry* fontByName(OledService* s, const char* name) {
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s->fonts); n != NULL; n = n->next) {
    OledFontEntry* f = (OledFontEntry*)n->item;
    if (strcmp(f->name, name) == 0) return f;
  }
  return NULL;
}

int OledService_RegisterFont(const char* bundleId, const char* name, const uint8_t* bytes, size_t length) {
  OledService* s = g_OledService;
  if (s == NULL || bundleId == NULL || name == NULL || bytes == NULL || length == 0) return -1;
  // Drawing trusts the jump table: a font whose entries point past its data is refused.
  if (!Display_FontValid(bytes, length)) {
    NLOG(NLOG_ERR, TAG, "Font '%s' of bundle %s refused: its header or jump table points past its %u bytes", name,
         bundleId, (unsigned)length);
    return -1;
  }
  char key[OLEDSERVICE_FONT_NAME_MAX + 1];
  cut(key, sizeof key, name);
  OledFontEntry* f = fontByName(s, key);
  if (f != NULL) {
    f->references++;
    return 0;
  }
  f = (OledFontEntry*)WAllocator_Calloc(sizeof(OledFontEntry));
  if (f == NULL) return -2;
  f->data = (uint8_t*)WAllocator_Alloc(length);
  if (f->data == NULL || LinkedList_AddLast(&s->fonts, f) != 0) {
    freeFont(f);
    return -3;
  }
  cut(f->bundleId, sizeof f->bundleId, bundleId);
  memcpy(f->name, key, sizeof key);
  memcpy(f->data, bytes, length);
  f->length = length;
  f->references = 1;
  s->nav.redraw = 1;
  return 0;
}

int OledService_UnregisterFont(const char* bundleId, const char* name) {
  OledService* s = g_OledService;
  if (s == NULL || bundleId == NULL || name == NULL) return -1;
  char b[OLEDSERVICE_ID_MAX + 1], key[OLEDSERVICE_FONT_NAME_MAX + 1];
  cut(b, sizeof b, bundleId);
  cut(key, sizeof key, name);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s->fonts); n != NULL; n = n->next) {
    OledFontEntry* f = (OledFontEntry*)n->item;
    if (strcmp(f->bundleId, b) != 0 || strcmp(f->name, key) != 0) continue;
    if (--f->references == 0) {
      LinkedList_Remove(&s->fonts, f);
      freeFont(f);
    }
    s->nav.redraw = 1;
    return 0;
  }
  return -1;
}

int OledService_UnregisterBundle(const char* bundleId) {
  OledService* s = g_OledService;
  if (s == NULL || bundleId == NULL) return -1;
  char b[OLEDSERVICE_ID_MAX + 1];
  cut(b, sizeof b, bundleId);
  for (;;) {
    OledPageEntry* found = NULL;
    for (LinkedListNode* n = LinkedList_GetFirstNode(&s->pages); n != NULL && found == NULL; n = n->next) {
      OledPageEntry* p = (OledPageEntry*)n->item;
      if (strcmp(p->bundleId, b) == 0) found = p;
    }
    if (found == NULL) break;
    char id[OLEDSERVICE_ID_MAX + 1];
    memcpy(id, found->pageId, sizeof id);
    OledService_UnregisterPage(b, id);
  }
  for (;;) {
    OledFontEntry* found = NULL;
    for (LinkedListNode* n = LinkedList_GetFirstNode(&s->fonts); n != NULL && found == NULL; n = n->next) {
      OledFontEntry* f = (OledFontEntry*)n->item;
      if (strcmp(f->bundleId, b) == 0) found = f;
    }
    if (found == NULL) break;
    char name[OLEDSERVICE_FONT_NAME_MAX + 1];
    memcpy(name, found->name, sizeof name);
    OledService_UnregisterFont(b, name);
  }
  s->nav.redraw = 1;
  return 0;
}

json_t* OledService_FindPage(const char* bundleId, const char* id) {
  OledService* s = g_OledService;
  if (s == NULL || bundleId == NULL || id == NULL) return NULL;
  OledPageEntry* p = pageOf(s, bundleId, id);
  return p != NULL ? p->page : NULL;
}

size_t OledService_PageCount(void) { return g_OledService != NULL ? (size_t)g_OledService->pages.count : 0; }
size_t OledService_FontCount(void) { return g_OledService != NULL ? (size_t)g_OledService->fonts.count : 0; }

const uint8_t* OledService_FindFont(const char* name, size_t* length) {
  OledService* s = g_OledService;
  if (s == NULL || name == NULL) return NULL;
  OledFontEntry* f = fontByName(s, name);
  if (f == NULL) return NULL;
  if (length != NULL) *length = f->length;
  return f->data;
}

// --- resolvers ------------------------------------------------------------------

const uint8_t* OledService_FontResolver(const char* name, void* user) {
  OledService* s = user != NULL ? (OledService*)user : g_OledService;
  if (s != NULL && name != NULL) {
    OledFontEntry* f = fontByName(s, name);
    if (f != NULL) return f->data;
  }
  return Monospaced_plain_8;
}

int OledService_PointResolver(const char* address, OledPointReading* out, void* user) {
  (void)user;
  if (out == NULL) return 0;
  memset(out, 0, sizeof *out);
  VirtualPoint* point = NULL;
  if (address == NULL || address[0] == 0 || VirtualManager_GetPoint(address, &point) != 0 || point == NULL) return 0;
  // Always the side-effect-free read: the device-side read would take over a
  // client's pending write, and the I/O would never see it.
  ComValue v;
  if (VirtualPoint_PeekValue(point, &v) != 0 || v.type == ComValue_Type_NONE) return 0;
  out->unit = point->unit;
  if (v.type == ComValue_Type_BOOL) {
    out->kind = OLEDVIEW_TRUTH;
    out->truth = (uint8_t)(ComValue_ToBool(&v) ? 1 : 0);
  } else if (v.type == ComValue_Type_STRING) {
    out->kind = OLEDVIEW_TEXT;
    out->text = ComValue_ToString(&v);
  } else {
    out->kind = OLEDVIEW_NUMBER;
    out->number = ComValue_ToDouble(&v);
  }
  return 1;
}

// --- input --------------------------------------------------------------------

static int overlayShown(const OledService* s) { return s->code.active || s->countdown.active; }

void OledService_OnRotary(int32_t delta) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  s->wake = 1;
  if (overlayShown(s)) return;
  if (s->pinActive) {
    OledPin_OnRotary(&s->pin, delta);
  } else {
    OledNav_OnRotary(&s->nav, delta);
  }
}

void OledService_OnButtonDown(uint64_t now) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  s->wake = 1;
  if (overlayShown(s)) return;
  if (s->pinActive) {
    OledPin_OnButtonDown(&s->pin, now);
  } else {
    OledNav_OnButtonDown(&s->nav, now);
  }
}

void OledService_OnButtonUp(uint64_t now) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  s->wake = 1;
  if (overlayShown(s)) return;
  if (s->pinActive) {
    OledPin_OnButtonUp(&s->pin, now);
  } else {
    OledNav_OnButtonUp(&s->nav, now);
  }
}

void OledService_OnButton(int pressClass) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  s->wake = 1;
  if (overlayShown(s) || s->pinActive) return;
  OledNav_OnButton(&s->nav, pressClass);
}

// --- overlays -------------------------------------------------------------------

void OledService_ShowSystemCode(const char* code, uint64_t durationMs) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  if (code == NULL) {
    OledService_ClearSystemCode();
    return;
  }
  explicit_bzero(s->code.code, sizeof s->code.code);
  cut(s->code.code, sizeof s->code.code, code);
  s->code.expiry = Now() + durationMs;
  s->code.active = 1;
  s->code.forced = 1;
  s->wake = 1;
  s->nextRender = 0;
}

void OledService_ClearSystemCode(void) {
  OledService* s = g_OledService;
  if (s == NULL || !s->code.active) return;
  s->code.active = 0;
  s->code.expiry = 0;
  s->code.forced = 0;
  explicit_bzero(s->code.code, sizeof s->code.code);  // a setup code: wiped when it goes
  s->nav.redraw = 1;
  s->nextRender = 0;
}

int OledService_SystemCodeActive(void) {
  OledService* s = g_OledService;
  if (s == NULL || !s->code.active) return 0;
  if (Now() >= s->code.expiry) {
    OledService_ClearSystemCode();
    return 0;
  }
  return 1;
}

const char* OledService_SystemCodeText(void) { return OledService_SystemCodeActive() ? g_OledService->code.code : ""; }

static uint32_t shownSeconds(uint64_t remaining) { return (uint32_t)((remaining + 999) / 1000); }
static uint32_t barPercent(uint64_t remaining, uint64_t total) {
  if (total == 0) return 0;
  return remaining < total ? (uint32_t)(remaining * 100 / total) : 100;
}

void OledService_ShowSystemCountdown(const char* title, const char* subtitle, uint64_t remainingMs, uint64_t totalMs,
                                     uint64_t lifetimeMs) {
  OledService* s = g_OledService;
  if (s == NULL) return;
  char t[OLEDSERVICE_OVERLAY_TEXT_MAX + 1], st[OLEDSERVICE_OVERLAY_TEXT_MAX + 1];
  cut(t, sizeof t, title);
  cut(st, sizeof st, subtitle);
  if (remainingMs > totalMs) remainingMs = totalMs;
  if (!s->countdown.active) {
    s->wake = 1;
    s->nextRender = 0;
    s->countdown.changed = 1;
  } else if (strcmp(t, s->countdown.title) != 0 || strcmp(st, s->countdown.subtitle) != 0 ||
             totalMs != s->countdown.total || shownSeconds(remainingMs) != shownSeconds(s->countdown.remaining) ||
             barPercent(remainingMs, totalMs) != barPercent(s->countdown.remaining, s->countdown.total)) {
    s->countdown.changed = 1;
  }
  memcpy(s->countdown.title, t, sizeof t);
  memcpy(s->countdown.subtitle, st, sizeof st);
  s->countdown.remaining = remainingMs;
  s->countdown.total = totalMs;
  s->countdown.expiry = Now() + lifetimeMs;
  s->countdown.active = 1;
}

void OledService_ClearSystemCountdown(void) {
  OledService* s = g_OledService;
  if (s == NULL || !s->countdown.active) return;
  s->countdown.active = 0;
  s->countdown.expiry = 0;
  s->countdown.changed = 0;
  s->code.forced = 1;
  s->nav.redraw = 1;
  s->nextRender = 0;
}

int OledService_SystemCountdownActive(void) {
  OledService* s = g_OledService;
  return s != NULL && s->countdown.active && Now() < s->countdown.expiry ? 1 : 0;
}

// --- rendering ------------------------------------------------------------------

void OledService_AssertPower(SH1106* driver, uint64_t now) {
  OledService* s = g_OledService;
  if (s == NULL || driver == NULL || now < s->nextPower || driver->state != SH1106_RUNNING) return;
  if (driver->probeEnabled && !driver->present) return;
  int rc = s->asleep ? SH1106_DisplayOff(driver) : SH1106_DisplayOn(driver);
  if (rc == 0) s->nextPower = now + OLEDSERVICE_POWER_MS;
}

static void drawCountdown(OledService* s, Display* d) {
  s->renders++;
  Display_Clear(d);
  Display_DrawString(d, 64, 4, s->countdown.title, Monospaced_plain_8, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
  if (s->countdown.total != 0) {
    char secs[16];
    snprintf(secs, sizeof secs, "%u", shownSeconds(s->countdown.remaining));
    Display_DrawString(d, 64, 16, secs, ArialMT_Plain_16, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
    Display_DrawProgressBar(d, 4, 39, 119, 8, (int32_t)barPercent(s->countdown.remaining, s->countdown.total),
                            DISPLAY_COLOR_LIGHT);
  }
  Display_DrawString(d, 64, 53, s->countdown.subtitle, Monospaced_plain_8, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
  Display_Update(d, 0);
}

static void drawCodePart(Display* d, int32_t y, const char* text) {
  const uint8_t* font = Display_GetStringWidth(d, text, ArialMT_Plain_16) <= OLEDSERVICE_CODE_WIDTH ? ArialMT_Plain_16
                                                                                                   : Monospaced_plain_8;
  Display_DrawString(d, 64, y, text, font, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
}

static void drawCode(OledService* s, Display* d) {
  s->renders++;
  Display_Clear(d);
  Display_DrawString(d, 64, 5, "SETUP CODE", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
  const char* code = s->code.code;
  int32_t length = (int32_t)strlen(code);
  if (Display_GetStringWidth(d, code, ArialMT_Plain_16) <= OLEDSERVICE_CODE_WIDTH) {
    Display_DrawString(d, 64, 31, code, ArialMT_Plain_16, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
  } else {
    // The dash nearest the middle (the first of two equally near).
    int32_t mid = length / 2, best = -1;
    for (int32_t i = 0; i < length; i++) {
      if (code[i] != '-') continue;
      int32_t dist = i > mid ? i - mid : mid - i;
      if (best < 0 || dist < (best > mid ? best - mid : mid - best)) best = i;
    }
    if (best >= 1 && best <= 23 && best < length - 1 && length - best < 25) {
      char first[OLEDSERVICE_OVERLAY_TEXT_MAX + 1];
      memcpy(first, code, (size_t)best);
      first[best] = 0;
      drawCodePart(d, 21, first);
      drawCodePart(d, 41, code + best + 1);
      explicit_bzero(first, sizeof first);
    } else {
      Display_DrawString(d, 64, 31, code, Monospaced_plain_8, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_LIGHT);
    }
  }
  Display_Update(d, 0);
}

static void moveDial(OledService* s) {
  int32_t target = (s->pin.value % 100) * 256;
  int32_t d = (((target - s->dial) % 25600) + 25600) % 25600;
  if (d > 12800) d -= 25600;
  if (d >= -64 && d <= 64) {
    s->dial = target;
  } else {
    s->dial += d / 2;
  }
  s->dial = ((s->dial % 25600) + 25600) % 25600;
  if (d == 0 && !s->pin.redraw) return;
  s->pin.redraw = 0;
  s->redrawPin = 1;
}

void OledService_RenderTick(Display* display, uint64_t now) {
  OledService* s = g_OledService;
  if (s == NULL || display == NULL) return;
  SH1106* driver = display->flush == SH1106_OnUpdate ? (SH1106*)display->flushContext : NULL;
  if (s->wake || s->lastActivity == 0) {
    s->wake = 0;
    s->lastActivity = now;
  }
  if (!overlayShown(s) && now - s->lastActivity >= OLEDSERVICE_SLEEP_MS) {
    if (!s->asleep) {
      s->asleep = 1;
      s->nextPower = 0;
    }
    OledService_AssertPower(driver, now);
    return;
  }
  if (s->asleep) {
    s->asleep = 0;
    s->nextPower = 0;
    Display_Invalidate(display);
    s->nextRender = 0;
    s->nav.redraw = 1;
    s->code.forced = 1;
    s->countdown.changed = 1;
  }
  OledService_AssertPower(driver, now);
  if (s->countdown.active) {
    if (now >= s->countdown.expiry) {
      OledService_ClearSystemCountdown();
      return;
    }
    if (!s->countdown.changed || now < s->nextRender) return;
    s->nextRender = now + OLEDSERVICE_COUNTDOWN_PERIOD_MS;
    s->countdown.changed = 0;
    drawCountdown(s, display);
    return;
  }
  if (s->code.active) {
    if (now >= s->code.expiry) {
      OledService_ClearSystemCode();
      return;
    }
    if (!s->code.forced && now < s->nextRender) return;
    s->nextRender = now + OLEDSERVICE_CODE_PERIOD_MS;
    s->code.forced = 0;
    drawCode(s, display);
    return;
  }
  if (s->pinActive) {
    OledPin_OnButtonTick(&s->pin, now);
    int32_t st = OledPin_Status(&s->pin);
    if (st == 1 || st == 2) {
      s->pinActive = 0;
      s->nav.redraw = 1;
    }
  } else {
    OledNav_OnButtonTick(&s->nav, now);
    if (s->nav.depth == 0 && s->nav.pressState == 1) {
      OledPin_Initialize(&s->pin);
      s->dial = s->pin.value * 256;
      s->pinActive = 1;
      s->nextRender = 0;
      s->nav.downTime = 0;
      s->nav.pressState = 0;
    }
  }
  if (s->pinActive) {
    if (now >= s->nextRender) {
      s->nextRender = now + OLEDSERVICE_DIAL_PERIOD_MS;
      s->redrawPin = 0;
      moveDial(s);
      if (s->redrawPin) {
        s->renders++;
        Display_Clear(display);
        OledView_RenderPinEntry(display, s->pin.values, s->pin.field, OLEDPIN_FIELDS, s->dial, &s->view);
      }
    }
  } else if (s->nav.redraw || now >= s->nextRender) {
    s->nextRender = now + OLEDSERVICE_NAV_PERIOD_MS;
    s->nav.redraw = 0;
    s->renders++;
    Display_Clear(display);
    const char* id = OledNav_CurrentPageId(&s->nav);
    if (id != NULL) {
      OledPageEntry* p = pageById(s, id);
      if (p == NULL) {
        OledNav_PopToHome(&s->nav);
        s->nav.redraw = 1;
        return;
      }
      OledView_RenderPage(display, p->page, s->nav.scroll, s->nav.focus, &s->view);
    } else {
      int32_t n = OledService_CollectPinned(s_Pinned, OLEDSERVICE_PINNED_MAX);
      if (s->nav.selection >= n) s->nav.selection = n > 0 ? n - 1 : 0;
      if (s->nav.selection < 0) s->nav.selection = 0;
      OledView_RenderHomepage(display, s_Pinned, n, s->nav.selection, &s->view);
    }
  }
  Display_Update(display, 0);
}
