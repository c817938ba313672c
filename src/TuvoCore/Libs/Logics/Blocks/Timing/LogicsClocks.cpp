// Time into the graph: SystemTime (wall clock), SystemMonotonic and
// TimeSinceBoot (the monotonic clock the engine passes), TimeSinceStart
// (since the application was loaded), TimeCounter (accumulated active time,
// stored as "time") and Solar (sunrise, sunset and day or night at a place,
// once per tick). Wall-clock values are UTC seconds since 1970.
#include <cmath>

#include "Logics/Blocks/LogicsBlockKit.h"
#include "clock/clock.h"
#include "portability/portability.h"
#include "solar/solar.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

// SystemTime, SystemMonotonic, TimeSinceBoot and TimeSinceStart.
struct Clock {
  LogicBlock* block;
  double Output;
  double start;  // TimeSinceStart: the application time of its first pass
  uint8_t started;
};
const LogicsPin kTimeOutputs[] = {LOGICS_PIN(Clock, "DEC", "Time", Output)};
const LogicsPin kMonotonicOutputs[] = {LOGICS_PIN(Clock, "DEC", "Monotonic", Output)};

struct TimeCounter {
  LogicBlock* block;
  LogicSlot Active;
  LogicSlot Reset;
  double Time;
  uint8_t Persistent;
  double lastActive;  // 0: not counting
};
const LogicsPin kCounterInputs[] = {
    LOGICS_PIN(TimeCounter, "BOOL", "Active", Active),
    LOGICS_PIN(TimeCounter, "BOOL", "Reset", Reset),
};
const LogicsPin kCounterOutputs[] = {LOGICS_PIN(TimeCounter, "DEC", "Time", Time)};

struct Solar {
  LogicBlock* block;
  LogicSlot TimeIn, LatitudeIn, LongitudeIn, IsNightOffsetIn, IsDayOffsetIn;
  double SystemTime, TodaysSunset, NextSunset, TimeToNextSunset, TodaysSunrise, NextSunrise, TimeToNextSunrise;
  uint8_t IsNight, IsDay;
  double Latitude, Longitude, IsNightOffset, IsDayOffset;
};
const LogicsPin kSolarInputs[] = {
    LOGICS_PIN(Solar, "DEC", "Time", TimeIn),
    LOGICS_PIN(Solar, "DEC", "Latitude", LatitudeIn),
    LOGICS_PIN(Solar, "DEC", "Longitude", LongitudeIn),
    LOGICS_PIN(Solar, "DEC", "IsNightOffset", IsNightOffsetIn),
    LOGICS_PIN(Solar, "DEC", "IsDayOffset", IsDayOffsetIn),
};
const LogicsPin kSolarOutputs[] = {
    LOGICS_PIN(Solar, "DEC", "SystemTime", SystemTime),
    LOGICS_PIN(Solar, "DEC", "TodaysSunset", TodaysSunset),
    LOGICS_PIN(Solar, "DEC", "NextSunset", NextSunset),
    LOGICS_PIN(Solar, "DEC", "TimeToNextSunset", TimeToNextSunset),
    LOGICS_PIN(Solar, "DEC", "TodaysSunrise", TodaysSunrise),
    LOGICS_PIN(Solar, "DEC", "NextSunrise", NextSunrise),
    LOGICS_PIN(Solar, "DEC", "TimeToNextSunrise", TimeToNextSunrise),
    LOGICS_PIN(Solar, "BOOL", "IsNight", IsNight),
    LOGICS_PIN(Solar, "BOOL", "IsDay", IsDay),
};

int noInputs(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }

int newClock(LogicBlock* block, void** context, LogicBlock_GetOutputFn out, LogicBlock_WorkFn work) {
  Clock* c = LogicsBlock_NewContext<Clock>(block, noInputs, out, work, freeContext);
  if (c == NULL) return -1;
  *context = c;
  return 0;
}

}  // namespace

// --- the clocks -----------------------------------------------------------------------------------

int Logics_SystemTime_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_SystemTime_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kTimeOutputs, 1, context, type, name, out);
}
int Logics_SystemTime_Initialize(LogicBlock* block, void** context) {
  return newClock(block, context, Logics_SystemTime_GetOutputPtr, Logics_SystemTime_Work);
}
void Logics_SystemTime_Work(void* context, double now, int32_t tick) {
  ((Clock*)context)->Output = (double)SystemTimeMS(NULL) / 1000.0;  // 0 when the read gives 0
}
void Logics_SystemTime_Dispose(void* context) { freeContext(context); }

int Logics_SystemMonotonic_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_SystemMonotonic_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kMonotonicOutputs, 1, context, type, name, out);
}
int Logics_SystemMonotonic_Initialize(LogicBlock* block, void** context) {
  return newClock(block, context, Logics_SystemMonotonic_GetOutputPtr, Logics_SystemMonotonic_Work);
}
void Logics_SystemMonotonic_Work(void* context, double now, int32_t tick) { ((Clock*)context)->Output = now; }
void Logics_SystemMonotonic_Dispose(void* context) { freeContext(context); }

int Logics_TimeSinceBoot_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_TimeSinceBoot_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kTimeOutputs, 1, context, type, name, out);
}
int Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** context) {
  return newClock(block, context, Logics_TimeSinceBoot_GetOutputPtr, Logics_TimeSinceBoot_Work);
}
// The monotonic clock counts from the boot of the device.
void Logics_TimeSinceBoot_Work(void* context, double now, int32_t tick) { ((Clock*)context)->Output = now; }
void Logics_TimeSinceBoot_Dispose(void* context) { freeContext(context); }

int Logics_TimeSinceStart_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_TimeSinceStart_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kTimeOutputs, 1, context, type, name, out);
}
int Logics_TimeSinceStart_Initialize(LogicBlock* block, void** context) {
  return newClock(block, context, Logics_TimeSinceStart_GetOutputPtr, Logics_TimeSinceStart_Work);
}
// Measured on the engine's own clock from the first pass after the load, so
// that it agrees with every other time the block graph sees.
void Logics_TimeSinceStart_Work(void* context, double now, int32_t tick) {
  Clock* c = (Clock*)context;
  if (!c->started) {
    c->started = 1;
    c->start = now;
  }
  c->Output = now - c->start;
}
void Logics_TimeSinceStart_Dispose(void* context) { freeContext(context); }

// --- TimeCounter ----------------------------------------------------------------------------------

LOGICS_PIN_OPS(TimeCounter, kCounterInputs, kCounterOutputs)

int Logics_TimeCounter_Initialize(LogicBlock* block, void** context) {
  TimeCounter* t = LOGICS_NEW_CONTEXT(TimeCounter, TimeCounter, block);
  if (t == NULL) return -1;
  t->Persistent = 1;
  LogicBlock_GetConstant_BOOL(block, "Persistent", &t->Persistent);
  double stored = 0;
  if (t->Persistent && LogicBlock_GetStorage_WLDEC(block, "time", &stored) == 0 && std::isfinite(stored)) t->Time = stored;
  *context = t;
  return 0;
}

// Adds the time Active is 1; the first active pass only takes the time.
void Logics_TimeCounter_Work(void* context, double now, int32_t tick) {
  TimeCounter* t = (TimeCounter*)context;
  if (t->Active != NULL) {
    if (*(const uint8_t*)t->Active == 1) {
      if (t->lastActive > 0) t->Time += now - t->lastActive;
      t->lastActive = now;
    } else {
      t->lastActive = 0;
    }
  }
  if (LogicsSlot_IsTrue(t->Reset)) {
    t->Time = 0;
    t->lastActive = 0;
  }
  if (tick >= 0 && t->Persistent) LogicBlock_SetStorage_WLDEC(t->block, "time", t->Time, 0);
}

void Logics_TimeCounter_Dispose(void* context) { freeContext(context); }

// --- Solar ----------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Solar, kSolarInputs, kSolarOutputs)

int Logics_Solar_Initialize(LogicBlock* block, void** context) {
  Solar* s = LOGICS_NEW_CONTEXT(Solar, Solar, block);
  if (s == NULL) return -1;
  block->divider = 1;
  LogicBlock_GetConstant_WLDEC(block, "Latitude", &s->Latitude);
  LogicBlock_GetConstant_WLDEC(block, "Longitude", &s->Longitude);
  LogicBlock_GetConstant_WLDEC(block, "IsNightOffset", &s->IsNightOffset);
  LogicBlock_GetConstant_WLDEC(block, "IsDayOffset", &s->IsDayOffset);
  *context = s;
  return 0;
}

// One event (rise 1 sunrise, 0 sunset) of the UTC day starting at d: today's
// time, the next one from the wall clock w, and the time until it; -1 for all
// three on a day without the event.
static void sunEvent(double d, double w, double latitude, double longitude, int rise, double* today, double* next,
                     double* until) {
  int year, month, day, h, m, sec;
  Clock_PrintDate(d, &year, &month, &day, NULL, NULL, NULL);
  if (sunTime(year, month, day, latitude, longitude, rise, &h, &m, &sec) != 0) {
    *today = *next = *until = -1;
    return;
  }
  *today = d + h * 3600.0 + m * 60.0 + sec;
  if (*today >= w) {
    *next = *today;
  } else {
    if (Clock_PrintDate(d + 86400, &year, &month, &day, NULL, NULL, NULL) != 0) return;
    if (sunTime(year, month, day, latitude, longitude, rise, &h, &m, &sec) != 0) return;  // both keep their values
    *next = (d + 86400) + h * 3600.0 + m * 60.0 + sec;
  }
  *until = *next - w;
}

// Once per tick. The day and its sun times follow the Time input (or the wall
// clock); the next events and the times until them always count from the
// wall clock.
void Logics_Solar_Work(void* context, double now, int32_t tick) {
  Solar* s = (Solar*)context;
  double w = (double)SystemTime();
  s->SystemTime = w;
  double u = LogicsSlot_Dec(s->TimeIn, w);
  if (s->LatitudeIn != NULL) s->Latitude = *(const double*)s->LatitudeIn;
  if (s->LongitudeIn != NULL) s->Longitude = *(const double*)s->LongitudeIn;
  if (s->IsNightOffsetIn != NULL) s->IsNightOffset = *(const double*)s->IsNightOffsetIn;
  if (s->IsDayOffsetIn != NULL) s->IsDayOffset = *(const double*)s->IsDayOffsetIn;
  int hour, minute, second;
  // A time that is not a number or beyond the calendar (a bad Time input, a
  // place that is not one) gives no date: the sun values keep what they were.
  // (isNightPeriod answers 0 for a time it cannot split.)
  if (Clock_PrintDate(u, NULL, NULL, NULL, &hour, &minute, &second) != 0 || !(std::fabs(s->Latitude) <= 90) ||
      !(std::fabs(s->Longitude) <= 360))
    return;
  s->IsNight = isNightPeriod(u + s->IsNightOffset, s->Latitude, s->Longitude) > 0 ? 1 : 0;
  s->IsDay = isNightPeriod(u + s->IsDayOffset, s->Latitude, s->Longitude) > 0 ? 0 : 1;
  double d = u - hour * 3600.0 - minute * 60.0 - second;
  sunEvent(d, w, s->Latitude, s->Longitude, 0, &s->TodaysSunset, &s->NextSunset, &s->TimeToNextSunset);
  sunEvent(d, w, s->Latitude, s->Longitude, 1, &s->TodaysSunrise, &s->NextSunrise, &s->TimeToNextSunrise);
}

void Logics_Solar_Dispose(void* context) { freeContext(context); }
