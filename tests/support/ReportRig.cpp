#include "ReportRig.h"

#include <ctime>

#include "Platform/Platform.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TimeSeriesRig.h"
#include "TuvoCore.h"
#include "portability/portability.h"

namespace tuvotest {

uint64_t Local(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return (uint64_t)mktime(&tm) * 1000;
}

ReportWorld::ReportWorld() {
  oldSet_ = g_SystemTimeMS_IsSet;
  g_SystemTimeMS_IsSet = 1;
  oldApplied_ = g_TuvoCore.timeZoneApplied;
  g_TuvoCore.timeZoneApplied = 1;
}

ReportWorld::~ReportWorld() {
  for (int i = 0; i < heldCount_; i++) TimeSeriesRegistry_Release(held_[i].c_str(), TIMESERIESREGISTRY_WRITER);
  g_SystemTimeMS_IsSet = oldSet_;
  g_TuvoCore.timeZoneApplied = oldApplied_;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Platform_SetRealtimeMS((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
}

void ReportWorld::SetWall(uint64_t ms) { Platform_SetRealtimeMS(ms); }

TimeSeries* ReportWorld::Source(const char* id, uint64_t start, uint64_t interval) {
  TimeSeries* ts = nullptr;
  if (heldCount_ >= 4 || TimeSeriesRegistry_Acquire(id, TIMESERIESREGISTRY_WRITER, &ts) < 0 || ts == nullptr)
    return nullptr;
  held_[heldCount_++] = id;
  if (TimeSeries_Create(ts, start, interval, ComValue_Type_FLOAT) != 0) return nullptr;
  return ts;
}

void ReportWorld::Put(TimeSeries* ts, uint64_t t, float v) {
  ComValue c = FloatValue(v);
  TimeSeries_SetValue(ts, &t, &c, 1);
}

void ReportWorld::Fill(TimeSeries* ts, uint64_t from, uint64_t to, float v) {
  for (uint64_t t = from; t < to; t += ts->header.interval) Put(ts, t, v);
}

}  // namespace tuvotest
