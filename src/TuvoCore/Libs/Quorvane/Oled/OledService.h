#pragma once
// The front panel's service as other modules call it. Until the display code
// lives here, pages and fonts registered by bundles are kept in memory with
// the bundle that registered them, so they can be withdrawn per bundle.
#include <jansson.h>

#include <cstddef>
#include <cstdint>

// 0; -1 no memory. Registration needs the service running.
int OledService_Initialize(void);
// Drops every page and font; nothing when not running.
void OledService_Dispose(void);

// Registers or replaces the page (bundle id, page "id"); a reference is kept.
// 0; -1 not running or an argument missing, -2 no "id", -3 no memory.
int OledService_RegisterPage(const char* bundleId, json_t* page);
// Keeps a copy of the bytes under the name, or counts one more reference when
// the name is known already (from any bundle). 0; -1 not running, an argument
// missing or length 0, -3 no memory.
int OledService_RegisterFont(const char* bundleId, const char* name, const uint8_t* bytes, size_t length);
// Removes the bundle's pages and the fonts it registered first. 0; -1 not running or no id.
int OledService_UnregisterBundle(const char* bundleId);

// Lookups for callers that show what is registered (borrowed values, NULL when absent).
json_t* OledService_FindPage(const char* bundleId, const char* pageId);
size_t OledService_PageCount(void);
// The font's bytes and length, or NULL.
const uint8_t* OledService_FindFont(const char* name, size_t* length);
size_t OledService_FontCount(void);

// The system-code overlay (heading "SETUP CODE"): the text (at most 23
// characters kept) shown for the duration; NULL clears it. Nothing without
// the service. Until the display is driven here only the overlay's state is kept.
void OledService_ShowSystemCode(const char* code, uint64_t durationMs);
// Removes the overlay if shown; nothing without the service.
void OledService_ClearSystemCode(void);
// 1 while the overlay is shown (0 also without the service).
int OledService_SystemCodeActive(void);
// The text the overlay shows ("" when none).
const char* OledService_SystemCodeText(void);
// The countdown overlay (factory-reset hold): title and subtitle (at most 23
// characters each, NULL as empty), remaining clipped to total; it disappears
// when not refreshed within lifetimeMs. Nothing without the service.
void OledService_ShowSystemCountdown(const char* title, const char* subtitle, uint64_t remainingMs, uint64_t totalMs,
                                     uint64_t lifetimeMs);
// Removes the countdown overlay; nothing when none is shown.
void OledService_ClearSystemCountdown(void);
// 1 while the countdown is shown.
int OledService_SystemCountdownActive(void);
// Tests: the monotonic clock of the overlay's lifetime (NULL: the system's).
void OledService_SetClock(uint64_t (*clock)(void));
