#pragma once
// Time texts and the UTC broken-down-time conversion.
#include <cstddef>
#include <cstdint>
#include <ctime>

struct wString;

#define TIME_BUFFER_SIZE 64
extern char g_TimeBuffer[TIME_BUFFER_SIZE];

// Appends "%id %ih %im %is" (from the largest non-zero unit down to seconds).
void time_PrintFromSeconds(struct wString* text, uint32_t seconds);
// strftime of time/1000 (UTC when utc == 1, else local time) into buffer, or
// into g_TimeBuffer when buffer is NULL. Format NULL = "%Y-%m-%d %H:%M:%S".
char* ms_time_to_string(const char* format, uint64_t time, uint8_t utc, char* buffer, size_t size);
// Seconds since 1970 of a broken-down UTC time, without touching the time zone.
int64_t my_timegm(const struct tm* tm);
