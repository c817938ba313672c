#include "clock/clock.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "portability/portability.h"

const char* const g_Clock_MonthNames[13] = {NULL,   "January", "February", "March",     "April",   "May",      "June",
                                            "July", "August",  "September", "October", "November", "December"};
const char* const g_Clock_MonthNames3[13] = {NULL,  "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const g_Clock_WeekdayNames[8] = {"Sunday",   "Monday", "Tuesday",  "Wednesday",
                                             "Thursday", "Friday", "Saturday", NULL};

// Full names in upper case, read by Clock_ScanMonth beside the three-letter ones.
static const char* const s_MonthNamesUpper[13] = {NULL,   "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                                  "JULY", "AUGUST",  "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};

static const int s_MonthLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Beyond this many days (about two billion years) a year no longer fits an int.
#define CLOCK_MAX_DAYS 700000000000LL

static uint8_t s_ZoneCached = 0;
static int s_ZoneHours = 0;
static uint8_t s_Fixed = 0;
static double s_FixedValue = 0.0;

int Clock_IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int Clock_Weekday(int64_t days) { return (int)(((days + 4) % 7 + 7) % 7); }

// Days since 1970 of a date; months outside 1-12 move the year, days carry on linearly.
static int64_t Clock_DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  int64_t m0 = m - 1;
  int64_t carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  y += carry;
  m = m0 - carry * 12 + 1;
  if (m < 3) {
    y -= 1;
    m += 12;
  }
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m - 3) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void Clock_Epoch2YearDay(int64_t days, int* dayOfYear, int* year) {
  if (days > CLOCK_MAX_DAYS) days = CLOCK_MAX_DAYS;
  if (days < -CLOCK_MAX_DAYS) days = -CLOCK_MAX_DAYS;
  int64_t y = 1970;
  if (days > 146096 || days < -146096) {
    // Whole 400-year spans first: each holds exactly 146097 days.
    int64_t spans = days / 146097;
    days -= spans * 146097;
    y += spans * 400;
  }
  while (days < 0) {
    y--;
    days += Clock_IsLeapYear(y) ? 366 : 365;
  }
  for (;;) {
    int length = Clock_IsLeapYear(y) ? 366 : 365;
    if (days < length) break;
    days -= length;
    y++;
  }
  if (dayOfYear != NULL) *dayOfYear = (int)days;
  if (year != NULL) *year = (int)y;
}

int Clock_MonthNum(int dayOfYear, int year) {
  int month = 1;
  while (month < 12) {
    int length = s_MonthLength[month] + (month == 2 && Clock_IsLeapYear(year) ? 1 : 0);
    if (dayOfYear < length) break;
    dayOfYear -= length;
    month++;
  }
  return month;
}

int Clock_NumDay(int month, int day, int year, int mode) {
  if (mode == 1) {
    if (month < 3) return month * 31 + day - 32;
    return (month + 1) * 153 / 5 - (Clock_IsLeapYear(year) ? 63 : 64) + day;
  }
  if (month < 1 || month > 12) return 0;
  return s_MonthLength[month] + (month == 2 && Clock_IsLeapYear(year) ? 1 : 0);
}

int Clock_Split(double seconds, ClockDate* out) {
  ClockDate d = {};
  int result = 0;
  double dayCount = std::isfinite(seconds) ? std::floor(seconds / 86400.0) : NAN;
  if (!std::isfinite(dayCount) || dayCount > (double)CLOCK_MAX_DAYS || dayCount < (double)-CLOCK_MAX_DAYS) {
    result = -1;
  } else {
    d.days = (int64_t)dayCount;
    double rest = seconds - dayCount * 86400.0;
    double whole = std::floor(rest);
    int64_t secs = (int64_t)whole;
    d.fraction = rest - whole;
    // Rounding can land a hair below midnight on midnight itself.
    if (secs >= 86400) {
      secs -= 86400;
      d.days++;
    }
    if (secs < 0) secs = 0;
    Clock_Epoch2YearDay(d.days, &d.dayOfYear, &d.year);
    d.month = Clock_MonthNum(d.dayOfYear, d.year);
    d.day = d.dayOfYear - Clock_NumDay(d.month, 1, d.year, 1) + 1;
    d.hour = (int)(secs / 3600);
    d.minute = (int)(secs % 3600 / 60);
    d.second = (int)(secs % 60);
    d.weekday = Clock_Weekday(d.days);
  }
  if (out != NULL) *out = d;
  return result;
}

int Clock_PrintDate(double seconds, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  ClockDate d;
  int result = Clock_Split(seconds, &d);
  if (year != NULL) *year = d.year;
  if (month != NULL) *month = d.month;
  if (day != NULL) *day = d.day;
  if (hour != NULL) *hour = d.hour;
  if (minute != NULL) *minute = d.minute;
  if (second != NULL) *second = d.second;
  return result;
}

int Clock_GetTimeZone(void) {
  if (!s_ZoneCached) {
    struct tm probe = {};
    probe.tm_year = 70;
    probe.tm_mon = 0;
    probe.tm_mday = 2;
    // Standard time asked for explicitly: in a southern zone January is summer.
    probe.tm_isdst = 0;
    time_t t = mktime(&probe);
    s_ZoneHours = (int)(((int64_t)t - 86400) / 3600);
    s_ZoneCached = 1;
  }
  return s_ZoneHours;
}

void Clock_ResetTimeZone(void) { s_ZoneCached = 0; }

int Clock_IsDaylightSaving2(double seconds, int zoneHours) {
  double local = seconds - (double)zoneHours * 3600.0;
  if (!std::isfinite(local) || local < 0) return 0;
  ClockDate d;
  if (Clock_Split(local, &d) != 0) return 0;
  int64_t april1 = Clock_DaysFromCivil(d.year, 4, 1);
  int64_t firstSunday = april1 + (7 - Clock_Weekday(april1)) % 7;
  int64_t october31 = Clock_DaysFromCivil(d.year, 10, 31);
  int64_t lastSunday = october31 - Clock_Weekday(october31);
  double start = (double)firstSunday * 86400.0 + 2 * 3600.0;
  double end = (double)lastSunday * 86400.0 + 1 * 3600.0;
  return local >= start && local <= end ? 1 : 0;
}

const char* Clock_HolidayName(const ClockDate* d) {
  if (d == NULL) return NULL;
  int m = d->month, day = d->day, wd = d->weekday;
  if (m == 1 && day == 1) return "New Years Day";
  if (m == 1 && wd == 1 && day >= 15 && day <= 21) return "Martin Luther King Jr. Day";
  if (m == 2 && wd == 1 && day >= 15 && day <= 21) return "Presidents Day";
  if (m == 5 && wd == 1 && day + 7 > 31) return "Memorial Day";
  if (m == 7 && day == 4) return "Independence Day";
  if (m == 9 && wd == 1 && day <= 7) return "Labor Day";
  if (m == 10 && wd == 1 && day >= 8 && day <= 14) return "Columbus Day";
  if (m == 11 && day == 11) return "Veterans Day";
  if (m == 11 && wd == 4 && day >= 22 && day <= 28) return "Thanksgiving Day";
  if (m == 12 && day == 25) return "Christmas Day";
  return NULL;
}

// snprintf that reports what it really wrote (never more than size - 1).
static int Clock_Put(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
static int Clock_Put(char* out, size_t size, const char* format, ...) {
  if (out == NULL || size == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, size, format, args);
  va_end(args);
  if (n < 0) {
    out[0] = 0;
    return 0;
  }
  return (size_t)n >= size ? (int)(size - 1) : n;
}

static int Clock_Hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

int Clock_FormatParse(char directive, const ClockDate* d, char* out, size_t size) {
  if (d == NULL) return Clock_Put(out, size, "%s", "");
  int weekday = d->weekday >= 0 && d->weekday <= 6 ? d->weekday : 0;
  int month = d->month >= 1 && d->month <= 12 ? d->month : 1;
  const char* dayName = g_Clock_WeekdayNames[weekday];
  const char* monthName = g_Clock_MonthNames[month];
  switch (directive) {
    case '%': return Clock_Put(out, size, "%%");
    case 'A': return Clock_Put(out, size, "%s", dayName);
    case 'a': return Clock_Put(out, size, "%.3s", dayName);
    case 'B': return Clock_Put(out, size, "%s", monthName);
    case 'b':
    case 'h': return Clock_Put(out, size, "%.3s", monthName);
    case 'D': return Clock_Put(out, size, "%02d/%02d/%04ld", d->month, d->day, (long)d->year);
    case 'd': return Clock_Put(out, size, "%02d", d->day);
    case 'e': return Clock_Put(out, size, "%d", d->day);
    case 'E': return Clock_Put(out, size, "%2d", d->month);
    case 'f': return Clock_Put(out, size, "%05.2f", d->second + d->fraction);
    case 'G': return Clock_Put(out, size, "%2d", d->hour);
    case 'H': return Clock_Put(out, size, "%02d", d->hour);
    case 'I': return Clock_Put(out, size, "%02d", Clock_Hour12(d->hour));
    case 'j': return Clock_Put(out, size, "%03d", d->dayOfYear + 1);
    case 'M': return Clock_Put(out, size, "%02d", d->minute);
    case 'S': return Clock_Put(out, size, "%02d", d->second);
    case 'm': return Clock_Put(out, size, "%02d", d->month);
    case 'n': return Clock_Put(out, size, "\n");
    case 't': return Clock_Put(out, size, "\t");
    case 'p': return Clock_Put(out, size, "%s", d->hour < 12 ? "AM" : "PM");
    case 'R': return Clock_Put(out, size, "%02d:%02d", d->hour, d->minute);
    case 'T': return Clock_Put(out, size, "%02d:%02d:%02d", d->hour, d->minute, d->second);
    case 'r':
      return Clock_Put(out, size, "%02d:%02d:%02d %s", Clock_Hour12(d->hour), d->minute, d->second,
                       d->hour < 12 ? "AM" : "PM");
    case 'U': {
      int jan1 = Clock_Weekday(d->days - d->dayOfYear);
      return Clock_Put(out, size, "%02d", (d->dayOfYear + jan1) / 7 + 1);
    }
    case 'W': {
      int jan1 = Clock_Weekday(d->days - d->dayOfYear);
      int fromMonday = (jan1 + 6) % 7;
      // A year opening on a Sunday starts week 1 on 2 January.
      int week = jan1 == 0 ? (d->dayOfYear + 6) / 7 : (d->dayOfYear + fromMonday) / 7 + 1;
      return Clock_Put(out, size, "%02d", week);
    }
    case 'v': {
      const char* holiday = Clock_HolidayName(d);
      return Clock_Put(out, size, "%s", holiday != NULL ? holiday : dayName);
    }
    case 'w': return Clock_Put(out, size, "%d", weekday);
    case 'Y': return Clock_Put(out, size, "%04ld", (long)d->year);
    case 'y': return Clock_Put(out, size, "%02d", ((d->year % 100) + 100) % 100);
    default: return Clock_Put(out, size, "unknown %c", directive);
  }
}

int Clock_Print2(char* out, size_t length, double seconds, const char* format, int zoneHours, int daylightSaving) {
  if (out == NULL) return 0;
  out[0] = 0;
  if (format == NULL) return 0;
  double t = seconds - (double)zoneHours * 3600.0;
  if (daylightSaving && Clock_IsDaylightSaving2(seconds, zoneHours)) t += 3600.0;
  ClockDate d;
  Clock_Split(t, &d);
  size_t used = 0;
  for (const char* p = format; *p != 0 && used < length; p++) {
    if (*p == '%' && p[1] != 0) {
      p++;
      used += (size_t)Clock_FormatParse(*p, &d, out + used, length - used + 1);
    } else {
      out[used++] = *p;
      out[used] = 0;
    }
  }
  out[used] = 0;
  return (int)used;
}

int Clock_Print(char* out, size_t length, double seconds, const char* format, int local) {
  if (local == 0) return Clock_Print2(out, length, seconds, format, 0, 0);
  return Clock_Print2(out, length, seconds, format, Clock_GetTimeZone(), local == 1 ? 1 : 0);
}

typedef struct ClockZone {
  const char* name;
  int hours;
  int daylight;
} ClockZone;

static const ClockZone s_Zones[] = {
    {"UTC", 0, 0}, {"GMT", 0, 0}, {"Z", 0, 0},     {"EST", 5, 0}, {"EDT", 5, 1}, {"CST", 6, 0},
    {"CDT", 6, 1}, {"MST", 7, 0}, {"MDT", 7, 1},   {"PST", 8, 0}, {"PDT", 8, 1}, {"YST", 9, 0},
    {"YDT", 9, 1}, {NULL, 0, 0},
};

int Clock_PrintZone2(char* out, int zoneHours, int daylight) {
  if (out == NULL) return -1;
  out[0] = 0;
  int want = daylight ? 1 : 0;
  // The first entry of a zone is the name it is written with ("UTC", not "GMT").
  for (const ClockZone* z = s_Zones; z->name != NULL; z++) {
    if (z->hours == zoneHours && z->daylight == want) {
      strcpy(out, z->name);
      return 0;
    }
  }
  return -1;
}

int Clock_ScanZone2(const char* text, int* zoneHours, int* daylight) {
  if (text == NULL) return -1;
  for (const ClockZone* z = s_Zones; z->name != NULL; z++) {
    if (strcmp(text, z->name) == 0) {
      if (zoneHours != NULL) *zoneHours = z->hours;
      if (daylight != NULL) *daylight = z->daylight;
      return 0;
    }
  }
  return -1;
}

int Clock_ScanMonth(const char* text) {
  if (text == NULL) return -1;
  for (int m = 1; m <= 12; m++)
    if (strcmp(text, g_Clock_MonthNames3[m]) == 0 || strcmp(text, s_MonthNamesUpper[m]) == 0) return m;
  return -1;
}

int Clock_PrintMonth(int month, char* out) {
  if (out == NULL) return -1;
  out[0] = 0;
  if (month < 1 || month > 12) return -1;
  strcpy(out, g_Clock_MonthNames[month]);
  return 0;
}

int Clock_PrintMonth3(int month, char* out) {
  if (out == NULL) return -1;
  out[0] = 0;
  if (month < 1 || month > 12) return -1;
  strcpy(out, g_Clock_MonthNames3[month]);
  return 0;
}

int Clock_ScanDate(double* seconds, int year, int month, int day) {
  if (seconds != NULL) *seconds = 0;
  if (month < 1 || month > 12 || day < 0 || day > 31 || day > Clock_NumDay(month, 1, year, 0)) return -1;
  if (seconds != NULL) *seconds = (double)Clock_DaysFromCivil(year, month, day) * 86400.0;
  return 0;
}

int Clock_ScanDateNumber(double* seconds, const char* digits) {
  if (seconds != NULL) *seconds = 0;
  if (digits == NULL) return 1;
  size_t n = strlen(digits);
  if (n < 4 || n > 14 || n % 2 != 0) return 1;
  for (size_t i = 0; i < n; i++)
    if (digits[i] < '0' || digits[i] > '9') return 1;
  int parts[6] = {0, 1, 1, 0, 0, 0};
  parts[0] = (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0');
  for (size_t i = 4, k = 1; i < n; i += 2, k++) parts[k] = (digits[i] - '0') * 10 + (digits[i + 1] - '0');
  if (seconds != NULL)
    *seconds = (double)Clock_DaysFromCivil(parts[0], parts[1], parts[2]) * 86400.0 + parts[3] * 3600.0 +
               parts[4] * 60.0 + parts[5];
  return 0;
}

double Clock_Clicks(void) { return (double)clock(); }

int Clock_SetSeconds(double* value, int set) {
  if (set == 1) {
    if (value == NULL) return s_Fixed;
    s_FixedValue = *value;
    s_Fixed = 1;
  } else if (set == 0) {
    if (s_Fixed && value != NULL) *value = s_FixedValue;
  } else {
    s_Fixed = 0;
  }
  return s_Fixed;
}

double Clock_Seconds(void) {
  if (s_Fixed) return s_FixedValue;
  return (double)(SystemTimeMS(NULL) / 1000);
}

int GetIndexFromStr(const char* text, const char* const* table, int* index) {
  int found = -1;
  if (text != NULL && table != NULL) {
    for (int i = 0; table[i] != NULL; i++) {
      if (strcmp(text, table[i]) == 0) {
        found = i;
        break;
      }
    }
  }
  if (index != NULL) *index = found;
  return found;
}
