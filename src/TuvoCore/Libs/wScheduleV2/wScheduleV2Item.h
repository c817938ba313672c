#pragma once
// One item of a week schedule: on once between two dates at a daily window, or
// weekly on chosen weekdays at daily windows within a date range and month
// ranges, minus excluded date ranges and excluded or moved single occurrences.
// Its state moves Calculating -> Unactive/Active -> ... -> Ended once a second.
// Times are local times of the process time zone in whole seconds. Items are
// read from json-parser values and written back as text (tabs, CR LF).
// Cost: one occurrence search walks at most 365 days, each day at most its
// windows times its excluded events. Log tag "wScheduleV2Item".
#include <cstdint>
#include <ctime>

#include "wString/wString.h"

struct _json_value;
struct wScheduleV2;

// A local date-time: epoch seconds and the local broken-down time.
typedef struct DateTime {
  int64_t epoch;
  struct tm local;
} DateTime;

void DateTime_SetEpoch(DateTime* value, int64_t seconds);
// Replaces the given parts (-1 keeps one) and lets the system normalise: 0, or -1.
int DateTime_Set(DateTime* value, int year, int month, int day, int hour, int minute, int second);
int DateTime_New(DateTime* value, int year, int month, int day, int hour, int minute, int second);
void DateTime_AddDays(DateTime* value, int days);
// By length: 19 "%Y-%m-%d %H:%M:%S", 16 without seconds, 10 a date (local
// midnight), 8 a time on 1970-01-01. 0, or -1.
int DateTime_Parse(DateTime* value, const char* text);
// 0 "%Y-%m-%d %H:%M:%S", 1 the date part, 2 the time part, into 20 bytes.
void DateTime_Format(const DateTime* value, int part, char* out);

#define WSCHEDULEV2ITEM_NAME_MAX 32
#define WSCHEDULEV2ITEM_NEVER 4294967295ll  // start and end when nothing follows
#define WSCHEDULEV2ITEM_WALK_DAYS 365
#define WSCHEDULEV2ITEM_HORIZON_DAYS 1460

enum { wScheduleV2Repeat_None = 0, wScheduleV2Repeat_Once = 1, wScheduleV2Repeat_Week = 2 };
enum {
  wScheduleV2ItemState_Calculating = 0,
  wScheduleV2ItemState_Unactive = 1,
  wScheduleV2ItemState_Active = 2,
  wScheduleV2ItemState_Ended = 3
};
enum { wScheduleV2Result_None = 0, wScheduleV2Result_NotStarted = 1, wScheduleV2Result_Running = 2, wScheduleV2Result_Over = 3 };

typedef struct wScheduleV2Range {
  DateTime start;
  DateTime end;
} wScheduleV2Range;

typedef struct wScheduleV2ExcludeEvent {
  DateTime start;
  DateTime moveStart;  // epoch 0 when only cancelled
  DateTime moveEnd;
} wScheduleV2ExcludeEvent;

typedef struct wScheduleV2MonthRange {
  uint8_t startMonth, startDay, endMonth, endDay;
} wScheduleV2MonthRange;

typedef struct wScheduleV2Item {
  struct wScheduleV2* schedule;
  uint8_t dirty;
  uint8_t uuid[16];
  char uuidText[37];
  char* title;
  char* description;
  DateTime startDate;
  DateTime endDate;  // epoch 0 = none
  int32_t holidays;
  int32_t priority;
  char (*outputs)[WSCHEDULEV2ITEM_NAME_MAX + 1];
  uint32_t outputCount;
  uint8_t valueEnabled;
  double value;
  wScheduleV2Range* excludeRanges;
  uint32_t excludeRangeCount;
  wScheduleV2ExcludeEvent* excludeEvents;
  uint32_t excludeEventCount;
  int32_t repeatType;
  uint8_t hasOnce;
  wScheduleV2Range once;  // time-of-day window
  uint8_t days;           // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
  uint8_t every;
  wScheduleV2Range* windows;
  uint32_t windowCount;
  wScheduleV2MonthRange* months;
  uint32_t monthCount;
  uint8_t parseError;
  uint8_t external;
  uint64_t nextWork;
  DateTime currentStart;
  DateTime currentEnd;
  int64_t calculatedAt;  // the time the current window was found for
  int32_t state;
} wScheduleV2Item;

typedef struct wScheduleV2Occurrence {
  int64_t start;
  int64_t end;
  int32_t result;
  int64_t excludedStart;  // an excluded event met on the way (0 none)
  int64_t movedStart;
  int64_t movedEnd;
} wScheduleV2Occurrence;

const char* wScheduleV2Item_StateStr(int32_t state);
// 0 read, 1 read with defaults applied (normalised), -2 no valid "startDate", -1 no memory.
int wScheduleV2Item_Read(wScheduleV2Item* item, const struct _json_value* json);
// 0 (1 when normalised: the item is dirty); -2 refused (freed); -1 no memory.
int wScheduleV2Item_Initialize(struct wScheduleV2* schedule, const struct _json_value* json, wScheduleV2Item** out);
// Appends the written form: 0, or -1 out of memory.
int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* text);
void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t nowSeconds, uint64_t nowMonotonic);
// The occurrence at or after t; mode 1 keeps excluded windows (listing), mode 0 applies moves.
void wScheduleV2Item_Process(wScheduleV2Item* item, int64_t t, wScheduleV2Occurrence* out, int mode);
// A JSON array of {"start","end"[,"excluded"|"moved"]} appended to out: 0; -1
// a text does not parse (logged) or the repeat has no window data.
int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, int pageSize, int page,
                              int mode, wString* out);
void wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event);
void wScheduleV2Item_Dispose(wScheduleV2Item* item);

int wScheduleV2Item_DaysGetIntFromStr(const char* text);
int wScheduleV2Item_MonthGetIntFromStr(const char* text);

// JSON string with escapes, quotes included.
int wScheduleV2_PutJSONString(wString* text, const char* value);
// A number as the schedule files hold it ("%2.4lf"; a non-finite value as 0).
// From 1e18 on it is written with an exponent and 15 significant digits: the
// file reader cannot take a fraction after an integer part beyond 64 bits, so
// the file would not load.
int wScheduleV2_PutNumber(wString* text, double value);
