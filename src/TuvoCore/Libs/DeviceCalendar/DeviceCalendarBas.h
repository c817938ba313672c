#pragma once
// The booking-system connection of a calendar ("bas" in "calendar.json": a
// provider, a customer, 1..16 resources, days ahead and the last sync) and the
// booking event files "bas-<id>.ics" that the booking service replaces in one
// journaled change per sync. Results as in DeviceCalendar.h.
#include <jansson.h>

#include <cstdint>

#include "DeviceCalendar/DeviceCalendar.h"

#define DEVICECALENDAR_BAS_RESOURCES 16
#define DEVICECALENDAR_BAS_PROVIDER_MAX 64
#define DEVICECALENDAR_BAS_DAYS_DEFAULT 7
#define DEVICECALENDAR_BAS_DAYS_MAX 365
#define DEVICECALENDAR_BAS_ERROR_MAX 256
#define DEVICECALENDAR_BAS_NAME_SIZE 125   // "bas-" + 116 + ".ics" + NUL
#define DEVICECALENDAR_BAS_MAX_BOOKINGS 65535

typedef struct DeviceCalendarBas {
  char provider[DEVICECALENDAR_BAS_PROVIDER_MAX + 1];
  char customer[37];
  char resources[DEVICECALENDAR_BAS_RESOURCES][37];
  uint32_t resourceCount;
  int32_t daysAhead;
  uint64_t synced;
} DeviceCalendarBas;

typedef struct DeviceCalendarBasBooking {
  const char* id;
  const char* resource;
  uint64_t start;
  uint64_t end;
  uint64_t created;
  int32_t heat;
  const char* summary;    // or NULL
  const char* signature;  // or NULL
} DeviceCalendarBasBooking;

typedef struct DeviceCalendarBasSource {
  uint32_t count;
  // 0 when the booking was filled (it is cleared before each call).
  int (*get)(void* context, uint32_t index, DeviceCalendarBasBooking* booking);
  void* context;
} DeviceCalendarBasSource;

typedef struct DeviceCalendarBasReplaceResult {
  uint32_t written;
  uint32_t unchanged;
  uint32_t removed;
  uint32_t kept;     // booking files beyond the fetched window, kept
  uint32_t dropped;  // left out for the file limit
  uint32_t invalid;
  uint8_t changed;
} DeviceCalendarBasReplaceResult;

// 0 and the record; -1 the stored connection is invalid; -2 no calendar or no connection.
int DeviceCalendar_GetBas(const DeviceCalendar* calendar, DeviceCalendarBas* record);
// 0 valid (record filled), -1 invalid.
int DeviceCalendar_BasFromJSON(const json_t* json, DeviceCalendarBas* record);
// A new object in the stored key order, or NULL.
json_t* DeviceCalendar_BasToJSON(const DeviceCalendarBas* record);
// 1 for 1..64 of ASCII letters, digits, '_', '-', '.'.
int DeviceCalendar_IsProviderID(const char* text);
// Sets, replaces or (NULL) removes the connection: 0; -1 no calendar or invalid record; -4; -7.
int DeviceCalendar_SetBas(DeviceCalendar* calendar, const DeviceCalendarBas* record);
// 1 same provider, customer and set of resources (case ignored but the provider's).
int DeviceCalendar_BasSameSource(const DeviceCalendarBas* a, const DeviceCalendarBas* b);
void DeviceCalendar_SetBasStatus(DeviceCalendar* calendar, int32_t status, const char* error);
// 0 and "bas-<lower-case id>.ics" (out of at least 125 bytes), or -1 and "".
int DeviceCalendar_BasFileName(const char* id, char* out);
// The booking files for the window [from, to), in one journaled change:
// 0; -1 invalid arguments or bookings not sorted by start; -4; -7.
int DeviceCalendar_ReplaceBasEvents(DeviceCalendar* calendar, const DeviceCalendarBasSource* source, uint64_t from,
                                    uint64_t to, uint64_t syncTime, DeviceCalendarBasReplaceResult* result);
