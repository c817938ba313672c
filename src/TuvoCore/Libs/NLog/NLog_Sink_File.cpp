#include "NLog/NLog_Sink_File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "portability/portability.h"

NLogSink g_NLog_Sink_File = {"file", NLOG_INF, NLog_Sink_File_Write, NLog_Sink_File_Flush, NULL};

#define NLOG_FILE_PATH_SIZE 1024
#define NLOG_FILE_LINE_MAX (NLOG_FILE_BUFFER_SIZE - 1)

// Plain descriptors rather than stdio: a FILE and its buffer would come from
// the heap, and this sink must not allocate.
static char s_CurrentPath[NLOG_FILE_PATH_SIZE];
static char s_PreviousPath[NLOG_FILE_PATH_SIZE];
static int s_Fd = -1;
static uint64_t s_KnownSize;
static char s_Buffer[NLOG_FILE_BUFFER_SIZE];
static uint32_t s_Used;
static uint64_t s_OldestMS;  // monotonic time of the oldest buffered line; 0 = empty
static uint32_t s_Lost;      // bytes lost since start
static uint32_t s_Reported;  // of those, already noted in the file
static uint8_t s_Writing;
static char s_Line[1152];
static char s_Notice[96];

static void closeFile(void) {
  if (s_Fd >= 0) close(s_Fd);
  s_Fd = -1;
}

static int openFile(void) {
  int fd;
  // A link planted at the log's name is never written through (it may lead
  // out of the storage root): the link itself goes and a fresh file is made.
  for (int tries = 0;; tries++) {
    do fd = open(s_CurrentPath, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ELOOP || tries > 0 || unlink(s_CurrentPath) != 0) break;
  }
  if (fd < 0) return -1;
  struct stat st;
  // Only a plain file holds the log: a fifo planted at its name would take
  // the lines unread and, once full, stop the program in its next write.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  s_Fd = fd;
  // A line cut short (a power cut, a full card) is ended before the next one.
  int ended = File_EndTornLine(fd, "\n");
  s_KnownSize = (uint64_t)st.st_size + (ended > 0 ? 1 : 0);
  return 0;
}

static int writeAll(const char* data, uint32_t n) {
  while (n > 0) {
    ssize_t k = write(s_Fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    data += k;
    n -= (uint32_t)k;
  }
  return 0;
}

static void rotate(void) {
  closeFile();
  int renamed = rename(s_CurrentPath, s_PreviousPath) == 0;
  if (!renamed) {
    remove(s_PreviousPath);
    renamed = rename(s_CurrentPath, s_PreviousPath) == 0;
  }
  if (renamed) {
    s_KnownSize = 0;
    return;
  }
  // The current file keeps growing and the next flush tries again, until it
  // is so large that it is emptied instead.
  if (s_KnownSize < NLOG_FILE_TRUNCATE_SIZE) return;
  int fd = open(s_CurrentPath, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  close(fd);
  s_Lost += (uint32_t)s_KnownSize;
  s_KnownSize = 0;
}

static void flushBuffer(void) {
  if (s_Used == 0) return;
  if (s_Fd < 0) {
    if (openFile() != 0) return;
    if (s_KnownSize >= NLOG_FILE_ROTATE_SIZE) {
      rotate();
      if (s_Fd < 0 && openFile() != 0) return;
    }
  }
  int ok = 1;
  uint64_t written = 0;
  if (s_Lost != s_Reported) {
    uint32_t since = s_Lost - s_Reported;
    int n = snprintf(s_Notice, sizeof s_Notice, "--- NLog: ~%u bytes of buffered log lines lost here ---\n", since);
    if (n > 0 && writeAll(s_Notice, (uint32_t)n) == 0) {
      s_Reported += since;
      written += (uint64_t)n;
    } else {
      ok = 0;
    }
  }
  if (ok && writeAll(s_Buffer, s_Used) == 0) {
    written += s_Used;
  } else {
    ok = 0;
  }
  s_KnownSize += written;
  if (!ok) {
    s_Lost += s_Used;
    closeFile();
  }
  s_Used = 0;
  s_OldestMS = 0;
  if (ok && s_KnownSize >= NLOG_FILE_ROTATE_SIZE) rotate();
}

void NLog_Sink_File_Initialize(int minLevel) {
  closeFile();
  g_NLog_Sink_File.minLevel = minLevel;
  s_Used = 0;
  s_OldestMS = 0;
  s_Lost = 0;
  s_Reported = 0;
  s_KnownSize = 0;
  s_Writing = 0;
  snprintf(s_CurrentPath, sizeof s_CurrentPath, "%s", Folder_GetFullPath(NLOG_FILE_CURRENT));
  snprintf(s_PreviousPath, sizeof s_PreviousPath, "%s", Folder_GetFullPath(NLOG_FILE_PREVIOUS));
  NLog_AddSink(&g_NLog_Sink_File);
}

void NLog_Sink_File_Write(NLogSink* sink, const NLogRecord* record) {
  if (s_Writing || record == NULL) return;
  s_Writing = 1;
  const char* line;
  uint32_t n;
  if (record->tag == NULL && record->message != NULL) {
    // Already a formatted line (a replay from the RAM ring).
    line = record->message;
    n = record->messageLength != 0 ? record->messageLength : (uint32_t)strlen(record->message);
  } else {
    int k = NLog_FormatLine(record, s_Line, sizeof s_Line);
    line = s_Line;
    n = k > 0 ? (uint32_t)k : 0;
  }
  if (n == 0) {
    s_Writing = 0;
    return;
  }
  if (n > NLOG_FILE_LINE_MAX) n = NLOG_FILE_LINE_MAX;
  uint32_t need = n + (line[n - 1] == '\n' ? 0 : 1);
  if (need > sizeof s_Buffer - s_Used) {
    flushBuffer();
    if (need > sizeof s_Buffer - s_Used) {
      s_Lost += s_Used;
      s_Used = 0;
      s_OldestMS = 0;
    }
  }
  int wasEmpty = s_Used == 0;
  memcpy(s_Buffer + s_Used, line, n);
  s_Used += n;
  if (line[n - 1] != '\n') s_Buffer[s_Used++] = '\n';
  if (wasEmpty) s_OldestMS = record->monotonicMS != 0 ? record->monotonicMS : SystemMonotonicMS(NULL);

  if (record->level >= NLOG_ERR) {
    flushBuffer();
    if (s_Fd >= 0) fsync(s_Fd);
  } else if (record->monotonicMS != 0 && record->monotonicMS >= s_OldestMS &&
             record->monotonicMS - s_OldestMS >= NLOG_FILE_FLUSH_MS) {
    flushBuffer();
  }
  s_Writing = 0;
}

void NLog_Sink_File_Work(uint64_t now) {
  if (s_Used == 0 || now < s_OldestMS || now - s_OldestMS < NLOG_FILE_FLUSH_MS) return;
  flushBuffer();
  // The file did not open: try again 30 s from now.
  if (s_Used > 0) s_OldestMS = now;
}

void NLog_Sink_File_Flush(NLogSink* sink) {
  if (s_Writing) return;
  flushBuffer();
}

uint32_t NLog_Sink_File_DroppedCount(void) { return s_Lost; }
