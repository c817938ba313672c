#pragma once
// Recurrence rules of calendar events: the supported RRULE subset (FREQ DAILY,
// WEEKLY, MONTHLY, YEARLY with INTERVAL, COUNT or UNTIL, WKST, BYDAY,
// BYMONTHDAY, BYMONTH, BYSETPOS), the walk of the instants a rule makes, the
// expansion of one event into the occurrences inside a window, and the
// calendar arithmetic the calendar code shares (proleptic Gregorian day
// numbers, local times of the process time zone TZ).
//
// Where this departs from RFC 5545 on purpose:
// - DTSTART is always the first instant and counts towards COUNT, matching or not.
// - Every instant keeps DTSTART's local wall time, also for a UTC DTSTART.
// - YEARLY with BYDAY and no BYMONTH works inside DTSTART's month.
// - WEEKLY periods are whole weeks from WKST, also the first one (BYSETPOS
//   counts the days of that week before DTSTART, which are then not emitted).
// - Plain and ordinal BYDAY members may be mixed; they add up.
// - A wall time inside the spring gap moves forward by the gap.
// Cost: one allocation per walk (372 candidates of 16 bytes); a period costs at
// most 372 local-time conversions; the caps below bound every rule.
#include <cstdint>

#define DEVICECALENDAR_RRULE_CANDIDATES 372      // 12 months x 31 days, the largest period
#define DEVICECALENDAR_RRULE_MAX_PERIODS 20000   // periods one walk may visit
#define DEVICECALENDAR_RRULE_MAX_SLOTS 5000      // slots one expansion may count
#define DEVICECALENDAR_RRULE_MAX_INTERVAL 1000000000ull
#define DEVICECALENDAR_RRULE_MAX_COUNT 1000000000000000ull
#define DEVICECALENDAR_RRULE_MAX_MEMBERS 400     // per weekday or month
#define DEVICECALENDAR_TIME_END 253402300800000ull  // year 10000, in ms

enum {
  DeviceCalendarRRule_None = 0,
  DeviceCalendarRRule_Daily = 1,
  DeviceCalendarRRule_Weekly = 2,
  DeviceCalendarRRule_Monthly = 3,
  DeviceCalendarRRule_Yearly = 4,
};

typedef struct DeviceCalendarRRule {
  int32_t frequency;
  uint64_t interval;
  uint64_t count;
  uint8_t hasUntil;
  uint64_t until;
  uint8_t weekStart;            // 0 Sunday .. 6 Saturday
  int32_t weekdayEntries;       // 0: no BYDAY
  uint16_t weekdayCounts[7];    // Sunday first
  uint16_t weekdayOrdinals[7];  // bit 6 + n for ordinal n (-6..6, 0 every)
  uint8_t hasMonthDays;
  uint32_t monthDays;           // bit d for BYMONTHDAY d
  uint32_t monthDaysFromEnd;    // bit d for BYMONTHDAY -d
  uint8_t hasMonths;
  uint16_t monthCounts[12];
  uint8_t hasPositions;
  uint8_t positions[46];        // bit p for BYSETPOS p
  uint8_t positionsFromEnd[46]; // bit p for BYSETPOS -p
} DeviceCalendarRRule;

extern const char* const g_DeviceCalendarRRule_Days[7];

typedef struct DeviceCalendarLocalParts {
  int64_t year;
  int32_t month;  // 0..11
  int32_t day;    // 1..31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;  // 0 Sunday
} DeviceCalendarLocalParts;

struct DeviceCalendarIcsEvent;

typedef struct DeviceCalendarOccurrence {
  uint64_t start;
  uint64_t end;
  uint8_t recurring;
  uint64_t recurrenceId;
  uint8_t override;
  uint8_t allDay;
  const struct DeviceCalendarIcsEvent* event;
} DeviceCalendarOccurrence;

// Non-zero stops the walk or the expansion.
typedef int (*DeviceCalendarRRule_InstantFn)(void* context, uint64_t instant);
typedef int (*DeviceCalendarRRule_OccurrenceFn)(void* context, const DeviceCalendarOccurrence* occurrence);

// 0; -1 empty or outside the subset (rule left all zero); -2 rule NULL.
int DeviceCalendarRRule_Parse(DeviceCalendarRRule* rule, const char* text, int length);
// Instants in ascending order until the callback answers non-zero or the series
// ends. 0; -2 no callback; -3 no memory; -4 the work budget is spent. A NULL
// rule or frequency 0: DTSTART once.
int DeviceCalendarRRule_Walk(const DeviceCalendarRRule* rule, uint64_t dtstart, uint64_t windowEnd,
                             DeviceCalendarRRule_InstantFn callback, void* context);
// As Walk for a consumer that only looks at instants from windowStart on: an
// instant whose day lies more than two days away from DTSTART, UNTIL and the
// window is handed over approximated (right day and wall time, DTSTART's UTC
// offset) instead of through local-time conversions; order and counts stay.
int DeviceCalendarRRule_WalkWindow(const DeviceCalendarRRule* rule, uint64_t dtstart, uint64_t windowStart,
                                   uint64_t windowEnd, DeviceCalendarRRule_InstantFn callback, void* context);
// The work budget of walks (NULL: none): every period and every candidate
// costs one step taken from *remaining; a walk that finds it spent ends with -4.
void DeviceCalendarRRule_SetBudget(uint64_t* remaining);
// Occurrences of the event inside [windowStart, windowEnd). 0; -1 the event is an
// override; -2 event or consumer NULL, or overrides NULL with a count; -3 no
// memory; -4 the work budget is spent.
int DeviceCalendarRRule_Expand(const struct DeviceCalendarIcsEvent* event,
                               const struct DeviceCalendarIcsEvent* const* overrides, int overrideCount,
                               uint64_t windowStart, uint64_t windowEnd, DeviceCalendarRRule_OccurrenceFn consumer,
                               void* context);

// Local broken-down time of an instant in the process's zone.
void DeviceCalendarRRule_LocalParts(uint64_t ms, DeviceCalendarLocalParts* parts);
// Month index from 0 (may lie outside 0..11), day from 1 (may exceed the month).
uint64_t DeviceCalendarRRule_UtcInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                        int64_t second);
// Local wall time: an ambiguous time takes its first (summer) instant, a time in
// the gap moves forward by the gap.
uint64_t DeviceCalendarRRule_LocalInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                          int64_t second);
// Wall time of the device's own zone (TZID equal to the region): an ambiguous
// time takes its later (standard) instant, a time in the gap moves forward.
uint64_t DeviceCalendarRRule_ZonedInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                          int64_t second);
// Local offset from UTC at an instant, in ms (0 outside time_t or on failure).
int64_t DeviceCalendarRRule_LocalOffset(uint64_t ms);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), and back.
int64_t DeviceCalendarRRule_DayNumber(int64_t year, int32_t month, int32_t day);
void DeviceCalendarRRule_CivilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day);
// Bit set of days 1..31 the rule makes in a month (0..11) of a year.
uint32_t DeviceCalendarRRule_MonthDays(const DeviceCalendarRRule* rule, int64_t year, int32_t month, int32_t startDay);
