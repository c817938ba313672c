#include "Quorvane/Oled/OledService.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "portability/portability.h"

#include "LinkedList/LinkedList.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

typedef struct OledPage {
  char* bundleId;
  json_t* page;
} OledPage;

typedef struct OledFont {
  char* bundleId;  // the bundle that registered the name first
  char* name;
  uint8_t* bytes;
  size_t length;
  uint32_t references;
} OledFont;

static int s_Running = 0;
// The system-code overlay; the text is a setup code, wiped when it goes.
static char s_Code[24];
static uint64_t s_CodeUntil = 0;  // monotonic ms; 0 = not shown
static uint64_t (*s_Clock)(void) = NULL;

static uint64_t Now(void) { return s_Clock != NULL ? s_Clock() : SystemMonotonicMS(NULL); }

void OledService_SetClock(uint64_t (*clock)(void)) { s_Clock = clock; }

void OledService_ClearSystemCode(void) {
  explicit_bzero(s_Code, sizeof s_Code);
  s_CodeUntil = 0;
}

void OledService_ShowSystemCode(const char* code, uint64_t durationMs) {
  if (!s_Running) return;
  if (code == NULL) {
    OledService_ClearSystemCode();
    return;
  }
  explicit_bzero(s_Code, sizeof s_Code);
  snprintf(s_Code, sizeof s_Code, "%s", code);
  uint64_t until = Now() + durationMs;
  s_CodeUntil = until != 0 ? until : 1;
}

int OledService_SystemCodeActive(void) {
  if (!s_Running || s_CodeUntil == 0) return 0;
  if (Now() >= s_CodeUntil) {
    OledService_ClearSystemCode();
    return 0;
  }
  return 1;
}

static struct {
  char title[24];
  char subtitle[24];
  uint64_t remaining, total, until;
} s_Countdown;

void OledService_ShowSystemCountdown(const char* title, const char* subtitle, uint64_t remainingMs, uint64_t totalMs,
                                     uint64_t lifetimeMs) {
  if (!s_Running) return;
  snprintf(s_Countdown.title, sizeof s_Countdown.title, "%s", title != NULL ? title : "");
  snprintf(s_Countdown.subtitle, sizeof s_Countdown.subtitle, "%s", subtitle != NULL ? subtitle : "");
  s_Countdown.total = totalMs;
  s_Countdown.remaining = remainingMs < totalMs ? remainingMs : totalMs;
  uint64_t until = Now() + lifetimeMs;
  s_Countdown.until = until != 0 ? until : 1;
}

void OledService_ClearSystemCountdown(void) { s_Countdown.until = 0; }

int OledService_SystemCountdownActive(void) {
  if (!s_Running || s_Countdown.until == 0) return 0;
  if (Now() >= s_Countdown.until) {
    s_Countdown.until = 0;
    return 0;
  }
  return 1;
}

const char* OledService_SystemCodeText(void) { return OledService_SystemCodeActive() ? s_Code : ""; }
static LinkedList s_Pages;
static LinkedList s_Fonts;

static void freePage(OledPage* p) {
  json_decref(p->page);
  WAllocator_Free(p->bundleId);
  WAllocator_Free(p);
}

static void freeFont(OledFont* f) {
  WAllocator_Free(f->bundleId);
  WAllocator_Free(f->name);
  WAllocator_Free(f->bytes);
  WAllocator_Free(f);
}

int OledService_Initialize(void) {
  if (s_Running) return 0;
  LinkedList_Initialize(&s_Pages);
  LinkedList_Initialize(&s_Fonts);
  s_Running = 1;
  return 0;
}

void OledService_Dispose(void) {
  if (!s_Running) return;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s_Pages); n != NULL; n = n->next) freePage((OledPage*)n->item);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s_Fonts); n != NULL; n = n->next) freeFont((OledFont*)n->item);
  LinkedList_Clear(&s_Pages);
  LinkedList_Clear(&s_Fonts);
  OledService_ClearSystemCode();
  OledService_ClearSystemCountdown();
  s_Running = 0;
}

static const char* pageId(json_t* page) { return json_string_value(json_object_get(page, "id")); }

static OledPage* findPage(const char* bundleId, const char* id) {
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s_Pages); n != NULL; n = n->next) {
    OledPage* p = (OledPage*)n->item;
    const char* pid = pageId(p->page);
    if (strcmp(p->bundleId, bundleId) == 0 && pid != NULL && strcmp(pid, id) == 0) return p;
  }
  return NULL;
}

int OledService_RegisterPage(const char* bundleId, json_t* page) {
  if (!s_Running || bundleId == NULL || page == NULL) return -1;
  const char* id = pageId(page);
  if (id == NULL || id[0] == 0) return -2;
  OledPage* existing = findPage(bundleId, id);
  if (existing != NULL) {
    json_incref(page);
    json_decref(existing->page);
    existing->page = page;
    return 0;
  }
  OledPage* p = (OledPage*)WAllocator_Calloc(sizeof(OledPage));
  if (p == NULL) return -3;
  p->bundleId = strdup_(bundleId);
  if (p->bundleId == NULL || LinkedList_AddLast(&s_Pages, p) != 0) {
    WAllocator_Free(p->bundleId);
    WAllocator_Free(p);
    return -3;
  }
  p->page = json_incref(page);
  return 0;
}

static OledFont* findFont(const char* name) {
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s_Fonts); n != NULL; n = n->next) {
    OledFont* f = (OledFont*)n->item;
    if (strcmp(f->name, name) == 0) return f;
  }
  return NULL;
}

int OledService_RegisterFont(const char* bundleId, const char* name, const uint8_t* bytes, size_t length) {
  if (!s_Running || bundleId == NULL || name == NULL || bytes == NULL || length == 0) return -1;
  OledFont* f = findFont(name);
  if (f != NULL) {
    f->references++;
    return 0;
  }
  f = (OledFont*)WAllocator_Calloc(sizeof(OledFont));
  if (f == NULL) return -2;
  f->bundleId = strdup_(bundleId);
  f->name = strdup_(name);
  f->bytes = (uint8_t*)WAllocator_Alloc(length);
  if (f->bundleId == NULL || f->name == NULL || f->bytes == NULL || LinkedList_AddLast(&s_Fonts, f) != 0) {
    freeFont(f);
    return -3;
  }
  memcpy(f->bytes, bytes, length);
  f->length = length;
  f->references = 1;
  return 0;
}

int OledService_UnregisterBundle(const char* bundleId) {
  if (!s_Running || bundleId == NULL) return -1;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s_Pages); n != NULL;) {
    LinkedListNode* next = n->next;
    OledPage* p = (OledPage*)n->item;
    if (strcmp(p->bundleId, bundleId) == 0) {
      LinkedList_Remove(&s_Pages, p);
      freePage(p);
    }
    n = next;
  }
  for (LinkedListNode* n = LinkedList_GetFirstNode(&s_Fonts); n != NULL;) {
    LinkedListNode* next = n->next;
    OledFont* f = (OledFont*)n->item;
    if (strcmp(f->bundleId, bundleId) == 0) {
      LinkedList_Remove(&s_Fonts, f);
      freeFont(f);
    }
    n = next;
  }
  return 0;
}

json_t* OledService_FindPage(const char* bundleId, const char* id) {
  if (!s_Running || bundleId == NULL || id == NULL) return NULL;
  OledPage* p = findPage(bundleId, id);
  return p != NULL ? p->page : NULL;
}

size_t OledService_PageCount(void) { return s_Running ? (size_t)s_Pages.count : 0; }

const uint8_t* OledService_FindFont(const char* name, size_t* length) {
  if (!s_Running || name == NULL) return NULL;
  OledFont* f = findFont(name);
  if (f == NULL) return NULL;
  if (length != NULL) *length = f->length;
  return f->bytes;
}

size_t OledService_FontCount(void) { return s_Running ? (size_t)s_Fonts.count : 0; }
