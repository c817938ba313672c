#include "CalendarInterval.h"

#include <locale.h>
#include <time.h>

#include <cstring>

#include "NLog/NLog.h"

#define TAG "CalendarInterval"

int CalendarInterval_Parse(const json_t* value, int32_t* kind, uint64_t* fixedLength) {
  if (kind == NULL || fixedLength == NULL) return -1;
  *kind = CALENDAR_INTERVAL_FIXED;
  *fixedLength = 0;
  if (value == NULL) return 0;
  if (json_is_integer(value)) {
    json_int_t ms = json_integer_value(value);
    if (ms < 0) return -4;
    *fixedLength = (uint64_t)ms;
    return 0;
  }
  if (!json_is_string(value)) return -4;
  const char* text = json_string_value(value);
  if (text == NULL) return -2;
  static const struct {
    const char* name;
    int32_t kind;
  } kNames[] = {{"daily", CALENDAR_INTERVAL_DAILY},
                {"weekly", CALENDAR_INTERVAL_WEEKLY},
                {"monthly", CALENDAR_INTERVAL_MONTHLY},
                {"yearly", CALENDAR_INTERVAL_YEARLY}};
  for (const auto& n : kNames) {
    if (strcmp(text, n.name) == 0) {
      *kind = n.kind;
      return 0;
    }
  }
  NLOG(NLOG_ERR, TAG, "CalendarInterval_Parse: Unknown interval string '%s'", text);
  return -3;
}

static int IsCalendar(int32_t kind) { return kind >= CALENDAR_INTERVAL_DAILY && kind <= CALENDAR_INTERVAL_YEARLY; }

static void ToLocal(uint64_t t, struct tm* tm) {
  time_t s = (time_t)(t / 1000u);
  if (localtime_r(&s, tm) == NULL) memset(tm, 0, sizeof *tm);
}

// Local midnight of the (normalised) day in tm, back in ms since 1970.
static uint64_t MidnightMS(struct tm* tm) {
  tm->tm_hour = 0;
  tm->tm_min = 0;
  tm->tm_sec = 0;
  tm->tm_isdst = -1;
  time_t s = mktime(tm);
  return s < 0 ? 0 : (uint64_t)s * 1000u;
}

uint64_t CalendarInterval_AlignStart(int32_t kind, uint64_t fixedLength, uint64_t t) {
  if (!IsCalendar(kind)) {
    if (kind == CALENDAR_INTERVAL_FIXED && fixedLength > 0) return t / fixedLength * fixedLength;
    return t;
  }
  struct tm tm;
  ToLocal(t, &tm);
  switch (kind) {
    case CALENDAR_INTERVAL_WEEKLY: tm.tm_mday -= (tm.tm_wday + 6) % 7; break;
    case CALENDAR_INTERVAL_MONTHLY: tm.tm_mday = 1; break;
    case CALENDAR_INTERVAL_YEARLY:
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
    default: break;
  }
  return MidnightMS(&tm);
}

uint64_t CalendarInterval_NextBoundary(int32_t kind, uint64_t fixedLength, uint64_t periodStart) {
  if (!IsCalendar(kind)) return periodStart + fixedLength;
  struct tm tm;
  ToLocal(periodStart, &tm);
  switch (kind) {
    case CALENDAR_INTERVAL_DAILY: tm.tm_mday += 1; break;
    case CALENDAR_INTERVAL_WEEKLY: tm.tm_mday += 7; break;
    case CALENDAR_INTERVAL_MONTHLY:
      // mktime carries month 12 into January of the next year.
      tm.tm_mday = 1;
      tm.tm_mon += 1;
      break;
    default:
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      tm.tm_year += 1;
      break;
  }
  return MidnightMS(&tm);
}

const char* CalendarInterval_TypeName(int32_t kind) {
  switch (kind) {
    case CALENDAR_INTERVAL_FIXED: return "fixed";
    case CALENDAR_INTERVAL_DAILY: return "daily";
    case CALENDAR_INTERVAL_WEEKLY: return "weekly";
    case CALENDAR_INTERVAL_MONTHLY: return "monthly";
    case CALENDAR_INTERVAL_YEARLY: return "yearly";
    default: return "unknown";
  }
}

// Labels are read by people in reports and listings in English, so month
// names must not follow whatever locale the process happens to run under.
static locale_t PosixLocale(void) {
  static locale_t loc = (locale_t)0;
  if (loc == (locale_t)0) loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return loc;
}

void CalendarInterval_Label(int32_t kind, uint64_t fixedLength, uint64_t t, char* buffer, int size) {
  (void)fixedLength;
  if (buffer == NULL || size <= 0) return;
  buffer[0] = '\0';
  const char* pattern;
  switch (kind) {
    case CALENDAR_INTERVAL_DAILY: pattern = "%e %B %Y"; break;
    case CALENDAR_INTERVAL_WEEKLY: pattern = "Week %V %G"; break;
    case CALENDAR_INTERVAL_MONTHLY: pattern = "%B %Y"; break;
    case CALENDAR_INTERVAL_YEARLY: pattern = "%Y"; break;
    default: pattern = "%Y-%m-%d %H:%M"; break;
  }
  struct tm tm;
  ToLocal(t, &tm);
  locale_t loc = PosixLocale();
  size_t n = loc != (locale_t)0 ? strftime_l(buffer, (size_t)size, pattern, &tm, loc)
                                : strftime(buffer, (size_t)size, pattern, &tm);
  // strftime leaves the contents undefined when the text does not fit.
  if (n == 0) buffer[0] = '\0';
  buffer[size - 1] = '\0';
  // "%e" pads single-digit days with a space.
  if (buffer[0] == ' ') memmove(buffer, buffer + 1, strlen(buffer));
}
