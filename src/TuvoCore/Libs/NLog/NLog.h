#pragma once
// Logging front end: level and tag gates, the sink list and the one text form
// of a log line. Never allocates.
#include <cstddef>
#include <cstdint>

enum {
  NLOG_TRC = 0,
  NLOG_DBG = 1,
  NLOG_INF = 2,
  NLOG_WRN = 3,
  NLOG_ERR = 4,
  NLOG_FTL = 5,
  NLOG_OFF = 6,
};
typedef int NLogLevel;

typedef struct NLogRecord {
  uint64_t monotonicMS;
  uint64_t wallMS;
  int level;
  const char* tag;
  const char* file;
  uint16_t line;
  const char* message;
  uint16_t messageLength;
} NLogRecord;

typedef struct NLogSink NLogSink;
struct NLogSink {
  const char* name;
  int minLevel;
  void (*write)(NLogSink* sink, const NLogRecord* record);
  void (*flush)(NLogSink* sink);
  NLogSink* next;
};

#define NLOG_MAX_TAG_OVERRIDES 32
#define NLOG_FORMAT_BUFFER_SIZE 1024

typedef struct NLogTagOverride {
  const char* tag;
  int level;
} NLogTagOverride;

extern uint8_t g_NLog_Initialized;
extern NLogSink* g_NLog_Sinks;
extern int g_NLog_GlobalLevel;
extern NLogTagOverride g_NLog_TagOverrides[NLOG_MAX_TAG_OVERRIDES];
extern int g_NLog_TagOverrideCount;
extern char g_NLog_FormatBuffer[NLOG_FORMAT_BUFFER_SIZE];

int NLog_Initialize(void);
void NLog_AddSink(NLogSink* sink);
void NLog_FlushAll(void);
void NLog_Shutdown(void);
void NLog_SetGlobalLevel(int level);
int NLog_GetGlobalLevel(void);
void NLog_SetTagLevel(const char* tag, int level);
int NLog_ShouldLog(int level, const char* tag);
int NLog_GetCompileLevel(void);
const char* NLog_LevelString(int level);
int NLog_LevelFromString(const char* text, int* out);
int NLog_FormatLine(const NLogRecord* record, char* buffer, size_t size);
// Shows the control characters of text[0..length) escaped in place (CR as
// backslash-r, LF as backslash-n, the others below 0x20 but tab as
// backslash-xHH), so that one message is one line in every sink; cut before a
// whole character when the escaped text would not fit capacity - 1 bytes.
// The new length; text stays NUL-terminated.
int NLog_EscapeControls(char* text, int length, int capacity);
void NLog_Write(int level, const char* tag, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Call-site form: the arguments are formatted only when the gate lets the call through.
#define NLOG(level, tag, ...)                                                    \
  do {                                                                           \
    if (NLog_ShouldLog((level), (tag))) NLog_Write((level), (tag), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define NLOG_TRACE(tag, ...) NLOG(NLOG_TRC, tag, __VA_ARGS__)
#define NLOG_DEBUG(tag, ...) NLOG(NLOG_DBG, tag, __VA_ARGS__)
#define NLOG_INFO(tag, ...) NLOG(NLOG_INF, tag, __VA_ARGS__)
#define NLOG_WARN(tag, ...) NLOG(NLOG_WRN, tag, __VA_ARGS__)
#define NLOG_ERROR(tag, ...) NLOG(NLOG_ERR, tag, __VA_ARGS__)
#define NLOG_FATAL(tag, ...) NLOG(NLOG_FTL, tag, __VA_ARGS__)
