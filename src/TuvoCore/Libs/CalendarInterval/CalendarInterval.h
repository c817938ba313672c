#pragma once
// The period of metrics, reports and notifications: a fixed length in ms on the
// UTC epoch grid, or a calendar day, week (Monday to Sunday), month or year in
// the process's local time zone (TZ). Calendar boundaries are local midnights
// whatever the offset on that day: times go to local broken-down time in whole
// seconds and come back through mktime with the daylight-saving flag left to
// the platform, so a day may last 23, 24 or 25 hours.
//
// Pure functions; times are ms since 1970. Log tag: "CalendarInterval".
#include <jansson.h>

#include <cstdint>

#define CALENDAR_INTERVAL_FIXED 0
#define CALENDAR_INTERVAL_DAILY 1
#define CALENDAR_INTERVAL_WEEKLY 2
#define CALENDAR_INTERVAL_MONTHLY 3
#define CALENDAR_INTERVAL_YEARLY 4

// From a definition's JSON value (NULL allowed). Both outs are first set to
// fixed, 0. 0: NULL (fixed 0), an integer (fixed, that many ms) or one of
// "daily", "weekly", "monthly", "yearly" (exact, lower case); -1 an out pointer
// missing; -2 a string whose text cannot be read; -3 any other string (logged
// at ERR); -4 any other JSON type, and a negative integer (it would step
// backwards through time).
int CalendarInterval_Parse(const json_t* value, int32_t* kind, uint64_t* fixedLength);
// Start of the period holding t: fixed L > 0 floor(t / L) x L; fixed 0 and
// unknown kinds t itself; calendar kinds the local midnight of t's day, of the
// Monday of its week, of the 1st of its month or of 1 January.
uint64_t CalendarInterval_AlignStart(int32_t kind, uint64_t fixedLength, uint64_t t);
// Start of the period after the one beginning at t: fixed (and unknown kinds)
// t + L; daily the next local midnight; weekly the local midnight seven days
// on (not re-aligned to a Monday); monthly the 1st of the next month; yearly
// 1 January of the next year.
uint64_t CalendarInterval_NextBoundary(int32_t kind, uint64_t fixedLength, uint64_t periodStart);
// "fixed", "daily", "weekly", "monthly", "yearly"; "unknown" for any other kind.
const char* CalendarInterval_TypeName(int32_t kind);
// Writes the label of the period beginning at t in English whatever the
// process locale: "5 March 2024", "Week 10 2024" (ISO week and week-year),
// "March 2024", "2024", and "2024-03-05 14:00" for fixed and unknown kinds.
// Nothing for a NULL buffer or a size of 0 or less; empty when it does not fit.
void CalendarInterval_Label(int32_t kind, uint64_t fixedLength, uint64_t t, char* buffer, int size);
