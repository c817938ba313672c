#pragma once
// A small self-contained calendar library over times held as doubles of
// seconds since 1970-01-01 00:00 UTC and day counts since that date, on the
// proleptic Gregorian calendar. The program calls Clock_PrintDate (sun times);
// the rest is offered: its own formatting directives (with United States
// federal holiday names), United States zone abbreviations and daylight-saving
// rule, month names, date parsing and a settable clock.
#include <cstddef>
#include <cstdint>

extern const char* const g_Clock_MonthNames[13];   // [1..12] "January".."December"; [0] NULL
extern const char* const g_Clock_MonthNames3[13];  // [1..12] "JAN".."DEC"; [0] NULL
extern const char* const g_Clock_WeekdayNames[8];  // [0..6] "Sunday".."Saturday"; [7] NULL

// One instant split into calendar fields (what the formatting directives read).
typedef struct ClockDate {
  int64_t days;     // days since 1970-01-01
  int year;
  int month;        // 1-12
  int day;          // 1-31
  int dayOfYear;    // 0-based
  int hour, minute, second;
  int weekday;      // 0 = Sunday
  double fraction;  // of the second, [0, 1)
} ClockDate;

// Weekday of a day count (0 = Sunday; 1970-01-01 was a Thursday).
int Clock_Weekday(int64_t days);
int Clock_IsLeapYear(int64_t year);
// Year and 0-based day of the year of a day count of any sign.
void Clock_Epoch2YearDay(int64_t days, int* dayOfYear, int* year);
// Month 1-12 of a 0-based day of the year.
int Clock_MonthNum(int dayOfYear, int year);
// mode 1: 0-based day of the year of the date; any other mode: the length of
// the month (0 for a month outside 1-12).
int Clock_NumDay(int month, int day, int year, int mode);
// Splits seconds since 1970 UTC into calendar fields (any output may be NULL).
// 0; -1 for a value that is not finite or lies beyond the calendar's years
// (every output is then 0).
int Clock_PrintDate(double seconds, int* year, int* month, int* day, int* hour, int* minute, int* second);
// The full split used by the formatting; same results as Clock_PrintDate.
int Clock_Split(double seconds, ClockDate* out);

// Local standard-time offset in whole hours west of UTC (negative east), taken
// once from the TZ zone and cached.
int Clock_GetTimeZone(void);
// Forgets the cached offset (after TZ has changed).
void Clock_ResetTimeZone(void);
// United States rule: 1 from the first Sunday of April 02:00 to the last Sunday
// of October 01:00 local standard time (both ends included), else 0; 0 before 1970.
int Clock_IsDaylightSaving2(double seconds, int zoneHours);

// Formats seconds with the directives below into out, at most length characters
// plus the terminator (out holds length + 1). local 0: UTC; 1: local time with
// daylight saving; any other: local standard time. Characters written.
int Clock_Print(char* out, size_t length, double seconds, const char* format, int local);
// zoneHours west of UTC; daylightSaving nonzero: add an hour when the rule applies.
int Clock_Print2(char* out, size_t length, double seconds, const char* format, int zoneHours, int daylightSaving);
// The text of one directive letter into out (size bytes). Characters written.
int Clock_FormatParse(char directive, const ClockDate* date, char* out, size_t size);
// Federal holiday name of a date, or NULL.
const char* Clock_HolidayName(const ClockDate* date);

// out holds at least 4 characters. 0, or -1 with an empty text.
int Clock_PrintZone2(char* out, int zoneHours, int daylight);
// 0 with the zone and daylight flag of the abbreviation; -1 for any other text.
int Clock_ScanZone2(const char* text, int* zoneHours, int* daylight);
// 1-12 for an upper-case month name (three letters or full), else -1.
int Clock_ScanMonth(const char* text);
// Copies the full or three-letter name; out holds at least 10 (full) or 4
// characters. 0, or -1 with an empty text for a month outside 1-12.
int Clock_PrintMonth(int month, char* out);
int Clock_PrintMonth3(int month, char* out);
// Seconds of 00:00 UTC on the date. 0; -1 (and 0 seconds) when the month is
// not 1-12, the day is negative, above 31 or above the month's length. A day of
// 0 is the last day of the previous month.
int Clock_ScanDate(double* seconds, int year, int month, int day);
// "YYYY[MM[DD[hh[mm[ss]]]]]": 0 and the seconds of that UTC time; 1 and 0
// seconds for any other length or a character that is not a digit.
int Clock_ScanDateNumber(double* seconds, const char* digits);

// Processor time in clock ticks.
double Clock_Clicks(void);
// set 1: fix the clock at *value; 0: read the fixed value into *value when one
// is set; any other: release the fixed clock. The fixed flag.
int Clock_SetSeconds(double* value, int set);
// The fixed value when set, else the wall clock in whole seconds.
double Clock_Seconds(void);
// Index of the first entry of a NULL-ended table equal to text (also stored
// through index when given); -1 when none or text is NULL.
int GetIndexFromStr(const char* text, const char* const* table, int* index);
