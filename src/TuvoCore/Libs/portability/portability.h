#pragma once
// Wall and monotonic clocks in milliseconds, and the one setter of the wall clock.
#include <cstdint>

extern uint8_t g_SystemTimeMS_IsSet;
extern uint8_t g_SystemTimeMS_Changed;
extern uint8_t g_SystemTime_ReverseWarning;
extern uint8_t g_SystemMonotonic_ReverseWarning;
extern uint64_t g_SystemTimeMS_LastTime;
extern uint32_t g_SystemTime_LastTime;
extern uint64_t g_SystemMonotonicMS_LastTime;

uint64_t SystemTimeMS(uint64_t* out);
uint32_t SystemTime(void);
uint64_t SystemMonotonicMS(uint64_t* out);
uint32_t SystemMonotonic(void);
// 1 already within a second, 0 stepped, -1 refused (also for a 0 or NULL time).
int SetSystemTimeMS(const uint64_t* time);
