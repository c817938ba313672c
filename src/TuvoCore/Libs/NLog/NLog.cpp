#include "NLog/NLog.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "NLog/NLog_Redact.h"
#include "portability/portability.h"
#include "strlib/strlib.h"

uint8_t g_NLog_Initialized;
NLogSink* g_NLog_Sinks;
int g_NLog_GlobalLevel;
NLogTagOverride g_NLog_TagOverrides[NLOG_MAX_TAG_OVERRIDES];
int g_NLog_TagOverrideCount;
char g_NLog_FormatBuffer[NLOG_FORMAT_BUFFER_SIZE];

static const char* const s_LevelNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"};

int NLog_Initialize(void) {
  if (g_NLog_Initialized) return 1;
  g_NLog_Initialized = 1;
  g_NLog_Sinks = NULL;
  g_NLog_GlobalLevel = NLOG_TRC;
  g_NLog_TagOverrideCount = 0;
  return 0;
}

void NLog_AddSink(NLogSink* sink) {
  if (sink == NULL) return;
  NLogSink** at = &g_NLog_Sinks;
  while (*at != NULL) {
    if (*at == sink) return;
    at = &(*at)->next;
  }
  sink->next = NULL;
  *at = sink;
}

void NLog_FlushAll(void) {
  for (NLogSink* s = g_NLog_Sinks; s != NULL; s = s->next)
    if (s->flush != NULL) s->flush(s);
}

void NLog_Shutdown(void) {
  NLog_FlushAll();
  NLogSink* s = g_NLog_Sinks;
  while (s != NULL) {
    NLogSink* n = s->next;
    s->next = NULL;
    s = n;
  }
  g_NLog_Sinks = NULL;
  g_NLog_TagOverrideCount = 0;
  g_NLog_Initialized = 0;
}

void NLog_SetGlobalLevel(int level) { g_NLog_GlobalLevel = level; }

int NLog_GetGlobalLevel(void) { return g_NLog_GlobalLevel; }

void NLog_SetTagLevel(const char* tag, int level) {
  if (tag == NULL) return;
  for (int i = 0; i < g_NLog_TagOverrideCount; i++) {
    NLogTagOverride* o = &g_NLog_TagOverrides[i];
    if (o->tag == tag || strcmp(o->tag, tag) == 0) {
      o->tag = tag;
      o->level = level;
      return;
    }
  }
  if (g_NLog_TagOverrideCount >= NLOG_MAX_TAG_OVERRIDES) return;
  g_NLog_TagOverrides[g_NLog_TagOverrideCount].tag = tag;
  g_NLog_TagOverrides[g_NLog_TagOverrideCount].level = level;
  g_NLog_TagOverrideCount++;
}

int NLog_ShouldLog(int level, const char* tag) {
  if (tag != NULL) {
    for (int i = 0; i < g_NLog_TagOverrideCount; i++)
      if (g_NLog_TagOverrides[i].tag == tag) return level >= g_NLog_TagOverrides[i].level ? 1 : 0;
  }
  return level >= g_NLog_GlobalLevel ? 1 : 0;
}

int NLog_GetCompileLevel(void) { return NLOG_WRN; }

const char* NLog_LevelString(int level) {
  if (level < 0 || level > 6) return "???";
  return s_LevelNames[level];
}

int NLog_LevelFromString(const char* text, int* out) {
  if (text == NULL || out == NULL) return -1;
  for (int i = 0; i <= 6; i++) {
    if (strcmp(text, s_LevelNames[i]) == 0) {
      *out = i;
      return 0;
    }
  }
  return -1;
}

// Calendar date and time of seconds since 1970 in UTC (proleptic Gregorian).
// Done here rather than with gmtime_r: the C library loads the time-zone data
// from the heap on its first call, and logging must not allocate.
typedef struct NLogUtc {
  int64_t year;
  int month, day, hour, minute, second;
} NLogUtc;

static void utcFromSeconds(uint64_t seconds, NLogUtc* out) {
  int64_t days = (int64_t)(seconds / 86400);
  uint32_t rest = (uint32_t)(seconds % 86400);
  out->hour = (int)(rest / 3600);
  out->minute = (int)(rest % 3600 / 60);
  out->second = (int)(rest % 60);
  int64_t z = days + 719468;  // days since 0000-03-01
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  out->day = (int)(doy - (153 * mp + 2) / 5 + 1);
  out->month = (int)(mp < 10 ? mp + 3 : mp - 9);
  out->year = yoe + era * 400 + (out->month <= 2 ? 1 : 0);
}

int NLog_FormatLine(const NLogRecord* record, char* buffer, size_t size) {
  if (buffer == NULL || size == 0) return 0;
  buffer[0] = 0;
  if (record == NULL) return 0;
  NLogUtc utc;
  utcFromSeconds(record->wallMS / 1000, &utc);
  unsigned ms = (unsigned)(record->wallMS % 1000);
  const char* tag = record->tag != NULL ? record->tag : "-";
  const char* msg = record->message != NULL ? record->message : "";
  int n;
  if (utc.year <= INT_MAX) {
    n = snprintf(buffer, size, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} %s", (int)utc.year, utc.month,
                 utc.day, utc.hour, utc.minute, utc.second, ms, NLog_LevelString(record->level), tag, msg);
  } else {
    n = snprintf(buffer, size, "[%s][%s] %s", NLog_LevelString(record->level), tag, msg);
  }
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  size_t len = (size_t)n;
  if (len > size - 1) len = size - 1;
  if (record->level >= NLOG_WRN && record->file != NULL && size - len >= 2) {
    size_t left = size - len;
    int k = snprintf(buffer + len, left, " (%s:%u)", record->file, (unsigned)record->line);
    if (k > 0) len += ((size_t)k < left - 1) ? (size_t)k : left - 1;
    else buffer[len] = 0;
  }
  return (int)len;
}

// Bytes that stand for one message byte in a log line: a peer's text may carry
// line breaks, and a line break would let it write a line of its own (a forged
// level, time and tag) into every sink.
static int escapedSize(unsigned char c) {
  if (c >= 0x20 || c == '\t') return 1;
  return (c == '\r' || c == '\n') ? 2 : 4;
}

int NLog_EscapeControls(char* text, int length, int capacity) {
  if (text == NULL || length <= 0 || capacity <= 0) {
    if (text != NULL && capacity > 0) text[0] = 0;
    return 0;
  }
  if (length > capacity - 1) length = capacity - 1;
  // How much of the message fits once escaped; it is cut before a whole
  // character so that the line stays valid text.
  int taken = 0, out = 0;
  int controls = 0;
  while (taken < length) {
    int w = escapedSize((unsigned char)text[taken]);
    if (out + w > capacity - 1) break;
    if (w > 1) controls++;
    out += w;
    taken++;
  }
  if (controls == 0 && taken == length) return length;
  if (taken < length) {
    int whole = (int)strWholeChars(text, (size_t)taken);
    for (int i = whole; i < taken; i++) out -= escapedSize((unsigned char)text[i]);
    taken = whole;
  }
  // From the end, so that nothing not yet read is overwritten.
  static const char hexDigits[] = "0123456789abcdef";
  int w = out;
  text[w] = 0;
  for (int r = taken - 1; r >= 0; r--) {
    unsigned char c = (unsigned char)text[r];
    switch (escapedSize(c)) {
      case 1:
        text[--w] = (char)c;
        break;
      case 2:
        text[--w] = c == '\r' ? 'r' : 'n';
        text[--w] = '\\';
        break;
      default:
        text[--w] = hexDigits[c & 0x0F];
        text[--w] = hexDigits[c >> 4];
        text[--w] = 'x';
        text[--w] = '\\';
        break;
    }
  }
  return out;
}

void NLog_Write(int level, const char* tag, const char* file, int line, const char* format, ...) {
  if (!g_NLog_Initialized) return;
  NLogRecord rec;
  rec.monotonicMS = SystemMonotonicMS(NULL);
  rec.wallMS = SystemTimeMS(NULL);
  rec.level = level;
  rec.tag = tag;
  rec.file = file;
  rec.line = (uint16_t)line;
  int n = -1;
  if (format != NULL) {
    va_list ap;
    va_start(ap, format);
    n = vsnprintf(g_NLog_FormatBuffer, sizeof(g_NLog_FormatBuffer), format, ap);
    va_end(ap);
  }
  if (n < 0) {
    g_NLog_FormatBuffer[0] = 0;
    n = 0;
  } else if (n > NLOG_FORMAT_BUFFER_SIZE - 1) {
    // Cut on a whole character: a split one would reach the file as it is.
    n = (int)strWholeChars(g_NLog_FormatBuffer, NLOG_FORMAT_BUFFER_SIZE - 1);
    g_NLog_FormatBuffer[n] = 0;
  }
  n = NLog_Redact(g_NLog_FormatBuffer, n);
  n = NLog_EscapeControls(g_NLog_FormatBuffer, n, NLOG_FORMAT_BUFFER_SIZE);
  rec.message = g_NLog_FormatBuffer;
  rec.messageLength = (uint16_t)n;
  for (NLogSink* s = g_NLog_Sinks; s != NULL; s = s->next)
    if (s->minLevel <= level && s->write != NULL) s->write(s, &rec);
}
