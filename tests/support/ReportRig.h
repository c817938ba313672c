#pragma once
// Reports and notifications in process: the device manager's rig (storage
// root, test monotonic clock), the wall clock set through the in-process
// offset with the zone CET/CEST applied, and source series to fill.
#include <jansson.h>

#include <cstdint>
#include <string>

#include "TimeSeries/TimeSeries.h"
#include "VirtualDeviceRig.h"

namespace tuvotest {

// Local midnight (CET/CEST) of a date.
uint64_t Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

class ReportWorld {
 public:
  ReportWorld();
  ~ReportWorld();
  ReportWorld(const ReportWorld&) = delete;
  ReportWorld& operator=(const ReportWorld&) = delete;
  bool ok() const { return rig.ok(); }

  void SetWall(uint64_t ms);
  // A FLOAT series (writer held) from start at interval.
  TimeSeries* Source(const char* id, uint64_t start, uint64_t interval);
  // One sample at t (overwriting), or every slot of [from, to).
  void Put(TimeSeries* ts, uint64_t t, float v);
  void Fill(TimeSeries* ts, uint64_t from, uint64_t to, float v);
  std::string Text(const std::string& rel) const { return rig.Text(rel); }
  json_t* Load(const std::string& rel) const { return rig.Load(rel); }

  ZoneGuard zone{"CET-1CEST,M3.5.0,M10.5.0/3"};
  VirtualDeviceRig rig;

 private:
  std::string held_[4];
  int heldCount_ = 0;
  uint8_t oldSet_ = 0, oldApplied_ = 0;
};

}  // namespace tuvotest
