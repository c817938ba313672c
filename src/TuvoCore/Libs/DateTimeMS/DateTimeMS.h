#pragma once
// DateTimeMS: one instant in epoch milliseconds held together with its UTC and
// local forms as texts and broken-down times, all describing the same instant.
// Local time is the platform's local time under TZ. Every setter but
// DateTimeMS_Parse refuses with -1 (record untouched) until the core has
// applied the configured time zone (g_TuvoCore.timeZoneApplied).
// Log tag: "DateTimeMS".
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "DateTimeMS/strptime.h"

typedef struct DateTimeMS {
  char utc[128];      // "%Y-%m-%d %H:%M:%S.mmm" (without ".mmm" after DateTimeMS_Parse)
  char utcDate[11];   // "YYYY-MM-DD"
  char utcTime[9];    // "HH:MM:SS"
  struct tm utcTm;
  char local[128];
  char localDate[11];
  char localTime[9];
  struct tm localTm;  // daylight-saving flag included
  uint64_t epoch;     // ms since 1970 UTC
} DateTimeMS;

// utc arguments: 1 (any nonzero) UTC, 0 local time. 0 ok, negative failure.
int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epoch);
int DateTimeMS_Clear(DateTimeMS* dt);
// The wall clock; before the time zone is applied the record is left as it was.
void DateTimeMS_Now(DateTimeMS* dt);
int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t n);
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t n);
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t n);
// Seconds to year of tm (month 0-11, year since 1900) as UTC or local time.
// Out-of-range fields carry over. 0 or -1.
int DateTimeMS_SetTM(DateTimeMS* dt, const struct tm* tm, int utc);
// month 1-12, day 1-31; an argument below 0 keeps the record's current field.
int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// Zeroes the record first: a field below 0 is 1900, January, day 0, 00:00:00.
int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// Local calendar arithmetic: the local wall time is kept across daylight-saving
// changes; counts of any sign (the fields are normalised).
int DateTimeMS_AddDays(DateTimeMS* dt, int n);
int DateTimeMS_AddMonths(DateTimeMS* dt, int n);
// b.epoch - a.epoch in ms.
int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b);
// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD" or "HH:MM:SS" (on
// 1970-01-01), by length. Works before the time zone is applied.
// 0; -1 other length (or NULL); -2 date-time incomplete; -3 date incomplete;
// -4 time incomplete; -5 taken as local, UTC form failed; -6 taken as UTC, local
// form failed (also for an instant before 1970).
int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc);
// 0; -1 the text does not match the pattern; -2 the record was not set.
int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format);
// DateTimeMS_Parse as local time; *out = epoch on success. -1 for NULL, else the parse result.
int DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* out);
// "YYYY-MM-DD"; -1 for a NULL buffer or size 10 or less (nothing written).
int DateTimeMS_FormatLocalDate(uint64_t epoch, char* buffer, size_t size);
// "YYYY-MM-DD HH:MM:SS"; -1 for a NULL buffer or size below 20 (nothing written).
int DateTimeMS_FormatLocalDateTime(uint64_t epoch, char* buffer, size_t size);
// As DateTimeMS_FormatLocalDateTime, only the date at local midnight.
int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epoch, char* buffer, size_t size);
// As DateTimeMS_FormatLocalDateOrDateTime for an instant that must survive a
// store as text: 0 and the text when it reads back as exactly this instant; 1
// and an empty buffer when no text does (milliseconds, a local time the zone
// shows twice), so the caller stores the ms; -1 as there.
int DateTimeMS_FormatLocalExact(uint64_t epoch, char* buffer, size_t size);
