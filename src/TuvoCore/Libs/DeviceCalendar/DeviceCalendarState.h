#pragma once
// The control state of an open calendar at a wall-clock instant: whether a
// booked occurrence runs, until when the run of bookings lasts, what comes
// next, the occurrences involved with their heat, and whether the booking
// system is online. One computation expands every event over 400 days; the
// result is cached per calendar, so an ordinary tick costs a few comparisons.
// Cost of a computation: each file is read and parsed once; the recurrence
// walks draw on a step budget (one step per period and per candidate, see
// DeviceCalendarState_SetStepBudget) and a computation that spends it fails
// like one out of memory: the previous state stays, retried after 10 s.
// Also the two ways of the calendar logic block to the booking service.
#include <cstdint>

#include "DeviceCalendar/DeviceCalendar.h"

#define DEVICECALENDAR_STATE_PICKS 16
#define DEVICECALENDAR_STATE_SUMMARY 128
#define DEVICECALENDAR_STATE_HORIZON_MS 34560000000ull  // 400 days
#define DEVICECALENDAR_STATE_CHAIN 64                   // chain entries per pass
#define DEVICECALENDAR_STATE_PASSES 64                  // passes per computation
#define DEVICECALENDAR_STATE_VALID_MS 3600000ull        // a state is computed again after an hour
#define DEVICECALENDAR_STATE_RETRY_MS 10000ull
#define DEVICECALENDAR_STATE_OVERRIDE_IDS 512
// About 50 ms of walking on this machine's class of processor at most a few
// times that on the device; 512 weekly events over 400 days take under 1%.
#define DEVICECALENDAR_STATE_STEP_BUDGET 4000000ull

enum { DeviceCalendarState_KindNone = 0, DeviceCalendarState_KindActive = 1, DeviceCalendarState_KindUpcoming = 2 };

typedef struct DeviceCalendarStatePick {
  int32_t heat;     // control heat
  int32_t rawHeat;  // as stored
  uint64_t start;
  uint64_t end;
  const char* summary;  // belongs to the calendar's cache, valid until its next computation or close
} DeviceCalendarStatePick;

typedef struct DeviceCalendarState {
  uint32_t kind;
  bool active;
  uint64_t since;
  uint64_t until;
  uint64_t toStart;
  uint64_t toEnd;
  uint8_t level;
  bool online;
  uint32_t pickCount;
  bool picksOverflow;
  DeviceCalendarStatePick picks[DEVICECALENDAR_STATE_PICKS];
} DeviceCalendarState;

typedef struct DeviceCalendarStateCache {
  bool hasState;
  uint64_t revision;
  uint32_t fileCount;
  uint32_t scanCount;
  uint32_t zoneKey;
  uint64_t computedAt;
  uint64_t validUntil;
  bool inputsValid;
  DeviceCalendarState state;
  char* summaries;
  uint32_t computations;
  bool diagnosed;
  uint64_t diagnosedRevision;
  bool failureLogged;
} DeviceCalendarStateCache;

// 0 done (also from the cache); -1 no out record or no calendar; -4 the state
// could not be computed (out holds the previous state, or a cleared one).
int DeviceCalendar_GetState(DeviceCalendar* calendar, uint64_t instant, bool clockSet, const char* region,
                            DeviceCalendarState* out);
void DeviceCalendarState_None(DeviceCalendarState* state);
bool DeviceCalendar_IsOnline(const DeviceCalendar* calendar, uint64_t instant, bool clockSet);
// The sync hook's result (0 queued, 1 in flight and one more marked, -1 no
// link); own results -1 no calendar, -2 no connection, -3 no hook.
int DeviceCalendar_RequestSync(DeviceCalendar* calendar, uint64_t instant);
// 0 nothing to do, else the hook's result; -1 no calendar; -3 no hook.
int DeviceCalendar_MigrateBlockConstants(DeviceCalendar* calendar, const char* customer, const char* resources,
                                         int daysAhead);
void DeviceCalendarState_Invalidate(DeviceCalendar* calendar);
void DeviceCalendarState_FreeCache(DeviceCalendar* calendar);
uint32_t DeviceCalendarState_Computations(const DeviceCalendar* calendar);
int DeviceCalendarState_ControlHeat(int heat);
// The step budget of one computation (0: the default).
void DeviceCalendarState_SetStepBudget(uint64_t steps);

// Installed by the booking service, NULL while none runs.
extern int (*g_DeviceCalendar_SyncHook)(DeviceCalendar* calendar, uint64_t instant);
extern int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar* calendar, const char* customer, const char* resources,
                                           int daysAhead);
