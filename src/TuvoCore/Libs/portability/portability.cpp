#include "portability/portability.h"

#include <ctime>

#include "Platform/Platform.h"

uint8_t g_SystemTimeMS_IsSet;
uint8_t g_SystemTimeMS_Changed;
uint8_t g_SystemTime_ReverseWarning;
uint8_t g_SystemMonotonic_ReverseWarning;
uint64_t g_SystemTimeMS_LastTime;
uint32_t g_SystemTime_LastTime;
uint64_t g_SystemMonotonicMS_LastTime;

uint64_t SystemTimeMS(uint64_t* out) {
  uint64_t t = Platform_RealtimeMS();
  if (t < g_SystemTimeMS_LastTime) g_SystemTime_ReverseWarning = 1;
  g_SystemTimeMS_LastTime = t;
  if (out != NULL) *out = t;
  return t;
}

uint32_t SystemTime(void) {
  uint32_t s = (uint32_t)(SystemTimeMS(NULL) / 1000);
  if (s < g_SystemTime_LastTime) g_SystemTime_ReverseWarning = 1;
  g_SystemTime_LastTime = s;
  return s;
}

uint64_t SystemMonotonicMS(uint64_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t t = (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
  if (t < g_SystemMonotonicMS_LastTime) g_SystemMonotonic_ReverseWarning = 1;
  g_SystemMonotonicMS_LastTime = t;
  if (out != NULL) *out = t;
  return t;
}

uint32_t SystemMonotonic(void) { return (uint32_t)(SystemMonotonicMS(NULL) / 1000); }

int SetSystemTimeMS(const uint64_t* time) {
  uint64_t target = time != NULL ? *time : 0;
  // A zero time would step the clock back to 1970: refuse it, clock untouched.
  if (target == 0) return -1;
  uint64_t now = SystemTimeMS(NULL);
  uint64_t diff = now > target ? now - target : target - now;
  if (diff < 1000) {
    g_SystemTimeMS_IsSet = 1;
    return 1;
  }
  if (Platform_SetRealtimeMS(target) != 0) return -1;
  g_SystemTimeMS_IsSet = 1;
  g_SystemTimeMS_Changed = 1;
  return 0;
}
