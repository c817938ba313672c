#include "Platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

static char s_Root[512];
static int64_t s_ClockOffsetMS;
static int s_ClockRefused;
static uint64_t s_HeldMS;

int Platform_SetRoot(const char* root) {
  if (root == NULL) root = "";
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') n--;  // "/x/" and "/x" name one root
  if (n >= sizeof(s_Root)) return -1;
  memcpy(s_Root, root, n);
  s_Root[n] = 0;
  if (n == 1 && s_Root[0] == '/') s_Root[0] = 0;
  return 0;
}

const char* Platform_GetRoot(void) { return s_Root; }

int Platform_ResolvePath(const char* systemPath, char* out, size_t size) {
  if (systemPath == NULL || out == NULL || size == 0) return -1;
  int n;
  if (systemPath[0] == '/' && s_Root[0] != 0)
    n = snprintf(out, size, "%s%s", s_Root, systemPath);
  else
    n = snprintf(out, size, "%s", systemPath);
  if (n < 0 || (size_t)n >= size) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

const char* Platform_Path(const char* systemPath) {
  static char bufs[8][1024];
  static unsigned next;
  char* b = bufs[next++ & 7];
  if (Platform_ResolvePath(systemPath, b, sizeof(bufs[0])) != 0) b[0] = 0;
  return b;
}

static uint64_t read_realtime_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

uint64_t Platform_RealtimeMS(void) {
  if (s_HeldMS != 0) return s_HeldMS;
  return (uint64_t)((int64_t)read_realtime_ms() + s_ClockOffsetMS);
}

int Platform_SetRealtimeMS(uint64_t ms) {
  if (s_ClockRefused) return -1;
#if defined(TUVO_DEVICE_BUILD)
  struct timeval tv;
  tv.tv_sec = (time_t)(ms / 1000);
  tv.tv_usec = (suseconds_t)((ms % 1000) * 1000);
  return settimeofday(&tv, NULL) == 0 ? 0 : -1;
#else
  s_ClockOffsetMS = (int64_t)ms - (int64_t)read_realtime_ms();
  if (s_HeldMS != 0) s_HeldMS = ms;
  return 0;
#endif
}

int64_t Platform_ClockOffsetMS(void) { return s_ClockOffsetMS; }

void Platform_HoldRealtimeMS(uint64_t ms) {
  if (ms != 0) s_ClockOffsetMS = (int64_t)ms - (int64_t)read_realtime_ms();
  s_HeldMS = ms;
}

void Platform_SetClockRefused(int refused) { s_ClockRefused = refused ? 1 : 0; }

static char s_ResetLauncher[512];

void Platform_SetResetLauncher(const char* path) {
  snprintf(s_ResetLauncher, sizeof s_ResetLauncher, "%s", path != NULL ? path : "");
}

const char* Platform_ResetLauncher(void) {
  if (s_ResetLauncher[0] != 0) return s_ResetLauncher;
#if defined(TUVO_DEVICE_BUILD)
  return PLATFORM_PATH_SHELL;
#else
  return NULL;
#endif
}
