#include "time/time.h"

#include "wString/wString.h"

char g_TimeBuffer[TIME_BUFFER_SIZE];

char* ms_time_to_string(const char* format, uint64_t time, uint8_t utc, char* buffer, size_t size) {
  if (buffer == NULL) {
    buffer = g_TimeBuffer;
    size = sizeof(g_TimeBuffer);
  }
  if (size == 0) return buffer;
  time_t secs = (time_t)(time / 1000);
  struct tm tmv;
  struct tm* ok = utc == 1 ? gmtime_r(&secs, &tmv) : localtime_r(&secs, &tmv);
  buffer[0] = 0;
  if (ok != NULL && strftime(buffer, size, format != NULL ? format : "%Y-%m-%d %H:%M:%S", &tmv) == 0)
    buffer[0] = 0;
  return buffer;
}

int64_t my_timegm(const struct tm* tm) {
  if (tm == NULL) return 0;
  int64_t m = tm->tm_mon + 1;
  int64_t y = (int64_t)tm->tm_year + 1900;
  if (m < 3) {
    y -= 1;
    m += 12;
  }
  // Floor division keeps years before 0 correct as well.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m - 3) + 2) / 5 + tm->tm_mday - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
}

void time_PrintFromSeconds(struct wString* text, uint32_t seconds) {
  if (text == NULL) return;
  int days = (int)(seconds / 86400);
  uint32_t rest = seconds % 86400;
  int hours = (int)(rest / 3600);
  int minutes = (int)(rest % 3600 / 60);
  int secs = (int)(rest % 60);
  if (days > 0)
    wString_sprintf(text, "%id %ih %im %is", days, hours, minutes, secs);
  else if (hours > 0)
    wString_sprintf(text, "%ih %im %is", hours, minutes, secs);
  else if (minutes > 0)
    wString_sprintf(text, "%im %is", minutes, secs);
  else
    wString_sprintf(text, "%is", secs);
}
