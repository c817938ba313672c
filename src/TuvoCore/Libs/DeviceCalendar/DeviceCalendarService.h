#pragma once
// The calendar service "Calendar": the table of at most 16 open calendars
// through which logic blocks and the booking service reach calendars, the
// recovery of interrupted commits at start, and the JSON methods of its
// session (list, read, commit, meta, booking-system connect/disconnect/sync).
// Transaction ids declared unknown outlive a close (parked, at most 16
// calendars) but not the process. No periodic work. Log tag "Calendar".
#include <jansson.h>

#include <cstdint>

#include "DeviceCalendar/DeviceCalendar.h"

#define DEVICECALENDARSERVICE_UUID "4d6c7a93-155a-44b1-8d63-6881381473a6"
#define DEVICECALENDARSERVICE_NAME "Calendar"
#define DEVICECALENDARSERVICE_ICON "0000000"
#define DEVICECALENDARSERVICE_MAX 16
#define DEVICECALENDARSERVICE_PARKED 16
#define DEVICECALENDARSERVICE_READ_BYTES 16384  // file bytes per "read" reply (one larger file comes alone)

struct Service;
struct ComMessage;

typedef struct DeviceCalendarServiceParked {
  char id[37];
  uint64_t burned[DEVICECALENDAR_BURNED];
  int32_t burnedCount;
} DeviceCalendarServiceParked;

typedef struct DeviceCalendarService {
  struct Service* service;
  DeviceCalendar* calendars[DEVICECALENDARSERVICE_MAX];
  int32_t count;
  uint8_t limitLogged;
  DeviceCalendarServiceParked* parked;
  int32_t parkedCount;
} DeviceCalendarService;

extern DeviceCalendarService* g_DeviceCalendar;

// Installed by the booking service, NULL while none runs.
extern json_t* (*g_DeviceCalendarService_ProvidersHook)(void);
extern uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)(void);

// 0 created; 1 exists already; -1 out of memory; -2 registration failed.
int DeviceCalendarService_Initialize(void);
// Disposes every open calendar and the service; nothing when there is none.
void DeviceCalendarService_Dispose(void);
// 0 open (also when it was); -1 no out, no service or not a uuid; -2 could not
// be opened; -3 16 calendars are open.
int DeviceCalendarService_Open(const char* id, const char* displayName, DeviceCalendar** out);
// 0 closed and disposed; -1 no service, NULL or not in the table.
int DeviceCalendarService_Close(DeviceCalendar* calendar);
// The open calendar of that id (case ignored), or NULL.
DeviceCalendar* DeviceCalendarService_Find(const char* id);
// "timezone/region" of the controller configuration when it is a plain zone name, else NULL.
const char* DeviceCalendarService_Region(void);
// Finishes the interrupted commits of every calendar folder (none is opened).
void DeviceCalendarService_RecoverAll(void);
json_t* DeviceCalendarService_Configure(void* context, json_t* app);
int DeviceCalendarService_Received(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                   uint64_t now);
// Rights level of a method: "meta" renaming is a configuration change.
int DeviceCalendarService_Permission(void* context, const char* method, json_t* body);
// The calendar object of replies (with "created" when asked), or NULL.
json_t* DeviceCalendarService_CalendarJSON(DeviceCalendar* calendar, int withCreated);
json_t* DeviceCalendarService_ProviderList(void);
