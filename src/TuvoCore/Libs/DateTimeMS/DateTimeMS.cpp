#include "DateTimeMS/DateTimeMS.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "TuvoCore.h"
#include "portability/portability.h"
#include "time/time.h"

#define DATETIME_TAG "DateTimeMS"
#define DATETIME_FORMAT "%Y-%m-%d %H:%M:%S"

// Full text, date (first 10 characters) and time (the 8 after the space) of one half.
static void DateTimeMS_FillTexts(const struct tm* tm, unsigned ms, int withMs, char* full, size_t fullSize, char* date,
                                 char* timeText) {
  size_t n = strftime(full, fullSize, DATETIME_FORMAT, tm);
  full[n] = 0;
  if (withMs) snprintf(full + n, fullSize - n, ".%03u", ms);
  snprintf(date, 11, "%.10s", full);
  if (n > 11) snprintf(timeText, 9, "%.8s", full + 11);
  else timeText[0] = 0;
}

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epoch) {
  if (!g_TuvoCore.timeZoneApplied || dt == NULL) return -1;
  time_t seconds = (time_t)(epoch / 1000);
  unsigned ms = (unsigned)(epoch % 1000);
  struct tm localTm, utcTm;
  // Keep the record as it was when the platform cannot break the instant down.
  if (localtime_r(&seconds, &localTm) == NULL || gmtime_r(&seconds, &utcTm) == NULL) return -2;
  memset(dt, 0, sizeof(*dt));
  dt->epoch = epoch;
  dt->localTm = localTm;
  dt->utcTm = utcTm;
  DateTimeMS_FillTexts(&dt->localTm, ms, 1, dt->local, sizeof(dt->local), dt->localDate, dt->localTime);
  DateTimeMS_FillTexts(&dt->utcTm, ms, 1, dt->utc, sizeof(dt->utc), dt->utcDate, dt->utcTime);
  return 0;
}

int DateTimeMS_Clear(DateTimeMS* dt) {
  if (dt == NULL) return -1;
  memset(dt, 0, sizeof(*dt));
  return DateTimeMS_SetEpoch(dt, 0);
}

void DateTimeMS_Now(DateTimeMS* dt) { DateTimeMS_SetEpoch(dt, SystemTimeMS(NULL)); }

// Unsigned arithmetic: a negative count wraps around to go back in time.
static int DateTimeMS_AddMs(DateTimeMS* dt, int64_t n, uint64_t unit) {
  if (dt == NULL) return -1;
  return DateTimeMS_SetEpoch(dt, dt->epoch + (uint64_t)n * unit);
}

int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t n) { return DateTimeMS_AddMs(dt, n, 1000u); }
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t n) { return DateTimeMS_AddMs(dt, n, 60000u); }
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t n) { return DateTimeMS_AddMs(dt, n, 3600000u); }

int DateTimeMS_SetTM(DateTimeMS* dt, const struct tm* tm, int utc) {
  if (dt == NULL || tm == NULL) return -1;
  // Worked on a copy, so that a refusal leaves the record as it was.
  struct tm work = {};
  work.tm_sec = tm->tm_sec;
  work.tm_min = tm->tm_min;
  work.tm_hour = tm->tm_hour;
  work.tm_mday = tm->tm_mday;
  work.tm_mon = tm->tm_mon;
  work.tm_year = tm->tm_year;
  int64_t seconds;
  int overflow = 0;
  if (utc) {
    // The civil-days count wants the month in 0-11: move whole years out of it.
    int64_t mon = work.tm_mon;
    int64_t carry = mon >= 0 ? mon / 12 : -((11 - mon) / 12);
    int64_t year = (int64_t)work.tm_year + carry;
    if (year > INT32_MAX || year < INT32_MIN) {
      seconds = -1;
      overflow = 1;
    } else {
      work.tm_year = (int)year;
      work.tm_mon = (int)(mon - carry * 12);
      seconds = my_timegm(&work);
    }
  } else {
    work.tm_isdst = -1;
    errno = 0;
    seconds = (int64_t)mktime(&work);
    overflow = seconds == -1 && errno == EOVERFLOW;
  }
  // Fields beyond what the platform can convert are a failure, not 1970.
  if (overflow) {
    NLOG(NLOG_ERR, DATETIME_TAG, "SetTM: fields out of range (year %d, month %d)", tm->tm_year, tm->tm_mon);
    return -1;
  }
  if (seconds <= 0) {
    NLOG(NLOG_WRN, DATETIME_TAG, "SetTM: Non-positive epoch (%llu), clamping to 0", (unsigned long long)seconds);
    seconds = 0;
  }
  if ((uint64_t)seconds > UINT64_MAX / 1000) {
    NLOG(NLOG_ERR, DATETIME_TAG, "SetTM: epoch beyond range (%lld s)", (long long)seconds);
    return -1;
  }
  int r = DateTimeMS_SetEpoch(dt, (uint64_t)seconds * 1000u);
  if (r != 0) {
    NLOG(NLOG_ERR, DATETIME_TAG, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d", r);
    return -1;
  }
  return 0;
}

int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc) {
  if (dt == NULL) return -1;
  struct tm tm = utc ? dt->utcTm : dt->localTm;
  if (year >= 0) tm.tm_year = (int)((int64_t)year - 1900);
  if (month >= 0) tm.tm_mon = month - 1;
  if (day >= 0) tm.tm_mday = day;
  if (hour >= 0) tm.tm_hour = hour;
  if (minute >= 0) tm.tm_min = minute;
  if (second >= 0) tm.tm_sec = second;
  return DateTimeMS_SetTM(dt, &tm, utc);
}

int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc) {
  if (dt == NULL) return -1;
  memset(dt, 0, sizeof(*dt));
  return DateTimeMS_Set(dt, year, month, day, hour, minute, second, utc);
}

// Local field + n, normalised by the conversion. A negative result is a valid
// field here (days before the 1st, months before January).
static int DateTimeMS_AddLocalField(DateTimeMS* dt, int n, int isMonth) {
  if (dt == NULL) return -1;
  struct tm tm = dt->localTm;
  int64_t value = (int64_t)(isMonth ? tm.tm_mon : tm.tm_mday) + n;
  if (value > INT32_MAX || value < INT32_MIN) return -1;
  if (isMonth) tm.tm_mon = (int)value;
  else tm.tm_mday = (int)value;
  return DateTimeMS_SetTM(dt, &tm, 0);
}

int DateTimeMS_AddDays(DateTimeMS* dt, int n) { return DateTimeMS_AddLocalField(dt, n, 0); }
int DateTimeMS_AddMonths(DateTimeMS* dt, int n) { return DateTimeMS_AddLocalField(dt, n, 1); }

int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b) {
  if (a == NULL || b == NULL) return 0;
  return (int64_t)(b->epoch - a->epoch);
}

int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc) {
  if (dt == NULL) return -1;
  memset(dt, 0, sizeof(*dt));
  if (text == NULL) return -1;
  size_t length = strlen(text);
  unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  char dateText[11], timeText[9];
  switch (length) {
    case 19:
      if (sscanf(text, "%u-%u-%u %u:%u:%u", &year, &month, &day, &hour, &minute, &second) != 6) return -2;
      snprintf(dateText, sizeof dateText, "%.10s", text);
      snprintf(timeText, sizeof timeText, "%s", text + 11);
      break;
    case 16:
      if (sscanf(text, "%u-%u-%u %u:%u", &year, &month, &day, &hour, &minute) != 5) return -2;
      snprintf(dateText, sizeof dateText, "%.10s", text);
      snprintf(timeText, sizeof timeText, "%s", text + 11);
      break;
    case 10:
      if (sscanf(text, "%u-%u-%u", &year, &month, &day) != 3) return -3;
      snprintf(dateText, sizeof dateText, "%s", text);
      snprintf(timeText, sizeof timeText, "00:00:00");
      break;
    case 8:
      if (sscanf(text, "%u:%u:%u", &hour, &minute, &second) != 3) return -4;
      snprintf(dateText, sizeof dateText, "1970-01-01");
      snprintf(timeText, sizeof timeText, "%s", text);
      break;
    default:
      return -1;
  }
  struct tm* half = utc ? &dt->utcTm : &dt->localTm;
  half->tm_year = (int)((long long)year - 1900);
  half->tm_mon = (int)((long long)month - 1);
  half->tm_mday = (int)day;
  half->tm_hour = (int)hour;
  half->tm_min = (int)minute;
  half->tm_sec = (int)second;
  half->tm_isdst = -1;
  snprintf(utc ? dt->utcDate : dt->localDate, 11, "%s", dateText);
  snprintf(utc ? dt->utcTime : dt->localTime, 9, "%s", timeText);
  snprintf(utc ? dt->utc : dt->local, 128, "%s %s", dateText, timeText);

  int otherFailed = utc ? -6 : -5;
  time_t seconds = utc ? timegm(half) : mktime(half);
  // The record holds no instant before 1970 (nor one the conversion could not make).
  if (seconds < 0) return otherFailed;
  dt->epoch = (uint64_t)seconds * 1000u;

  struct tm* other = utc ? &dt->localTm : &dt->utcTm;
  char* full = utc ? dt->local : dt->utc;
  if ((utc ? localtime_r(&seconds, other) : gmtime_r(&seconds, other)) == NULL) return otherFailed;
  size_t n = strftime(full, 128, DATETIME_FORMAT, other);
  full[n] = 0;
  if (n != 19) return otherFailed;
  snprintf(utc ? dt->localDate : dt->utcDate, 11, "%.10s", full);
  snprintf(utc ? dt->localTime : dt->utcTime, 9, "%.8s", full + 11);
  return 0;
}

int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format) {
  struct tm tm = {};
  tm.tm_year = -1;
  tm.tm_wday = -1;
  tm.tm_yday = -1;
  tm.tm_isdst = -1;
  if (dt == NULL || my_strptime(text, format, &tm) == NULL) return -1;
  DateTimeMS_Clear(dt);
  int r = DateTimeMS_SetTM(dt, &tm, utc);
  if (r != 0) {
    NLOG(NLOG_ERR, DATETIME_TAG, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d", r);
    return -2;
  }
  return 0;
}

int DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* out) {
  if (text == NULL || out == NULL) return -1;
  DateTimeMS dt;
  int r = DateTimeMS_Parse(&dt, text, 0);
  if (r == 0) *out = dt.epoch;
  return r;
}

// 0 date only, 1 date and time, 2 date and time unless local midnight.
static int DateTimeMS_Format(uint64_t epoch, char* buffer, size_t size, int form) {
  if (buffer == NULL || size < (form == 0 ? 11u : 20u)) return -1;
  buffer[0] = 0;
  DateTimeMS dt;
  int r = DateTimeMS_SetEpoch(&dt, epoch);
  if (r != 0) return r;
  if (form == 0 || (form == 2 && strcmp(dt.localTime, "00:00:00") == 0))
    snprintf(buffer, size, "%s", dt.localDate);
  else
    snprintf(buffer, size, "%s %s", dt.localDate, dt.localTime);
  return 0;
}

int DateTimeMS_FormatLocalDate(uint64_t epoch, char* buffer, size_t size) {
  return DateTimeMS_Format(epoch, buffer, size, 0);
}
int DateTimeMS_FormatLocalDateTime(uint64_t epoch, char* buffer, size_t size) {
  return DateTimeMS_Format(epoch, buffer, size, 1);
}
int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epoch, char* buffer, size_t size) {
  return DateTimeMS_Format(epoch, buffer, size, 2);
}

// 1 when another instant near seconds shows the same local wall time (the hour
// an autumn change repeats): a text of it may read back as either.
static int LocalTimeRepeats(time_t seconds) {
  struct tm at;
  if (localtime_r(&seconds, &at) == NULL) return 1;
  // The offsets in force a day either side: an instant with the same wall time
  // under offset o lies at wall - o.
  for (int side = -1; side <= 1; side += 2) {
    time_t near = seconds + (time_t)side * 86400;
    struct tm n, o;
    if (localtime_r(&near, &n) == NULL || n.tm_gmtoff == at.tm_gmtoff) continue;
    time_t other = seconds + (time_t)(at.tm_gmtoff - n.tm_gmtoff);
    if (localtime_r(&other, &o) != NULL && o.tm_year == at.tm_year && o.tm_mon == at.tm_mon &&
        o.tm_mday == at.tm_mday && o.tm_hour == at.tm_hour && o.tm_min == at.tm_min && o.tm_sec == at.tm_sec)
      return 1;
  }
  return 0;
}

int DateTimeMS_FormatLocalExact(uint64_t epoch, char* buffer, size_t size) {
  int r = DateTimeMS_FormatLocalDateOrDateTime(epoch, buffer, size);
  if (r != 0) return r;
  uint64_t back = 0;
  if (DateTimeMS_ParseLocalToEpoch(buffer, &back) != 0 || back != epoch || LocalTimeRepeats((time_t)(epoch / 1000))) {
    buffer[0] = 0;
    return 1;
  }
  return 0;
}
