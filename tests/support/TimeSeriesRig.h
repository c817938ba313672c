#pragma once
// A storage root for series tests: a fresh working folder (the program's
// storage root is its working folder) with the folder "TS", a wall clock set
// through the in-process offset, and helpers that read and patch series files
// byte by byte. The old working folder and the clock come back at the end.
#include <cstdint>
#include <string>

#include "Communication/ComValue.h"
#include "TestSupport.h"

namespace tuvotest {

class TimeSeriesRig {
 public:
  TimeSeriesRig();
  ~TimeSeriesRig();
  TimeSeriesRig(const TimeSeriesRig&) = delete;
  TimeSeriesRig& operator=(const TimeSeriesRig&) = delete;

  // Steps the controller's wall clock (in-process offset only).
  void SetClock(uint64_t ms);
  // Holds the wall clock at ms: it moves only by SetClock until the rig ends.
  void HoldClock(uint64_t ms);

  // Paths relative to the storage root, and their full form.
  static std::string SeriesPath(const std::string& id) { return "TS/" + id + ".ts"; }
  static std::string MetaPath(const std::string& id) { return "TS/" + id + ".json"; }
  std::string Full(const std::string& rel) const { return dir.file(rel); }

  // Whole file ("" when missing) and its replacement.
  std::string Bytes(const std::string& rel) const;
  bool Put(const std::string& rel, const std::string& bytes) const;
  bool Exists(const std::string& rel) const;

  TempDir dir;

 private:
  std::string old_;
};

// Big-endian fields of a byte string.
uint64_t BigEndian(const std::string& bytes, size_t at, size_t width);
std::string BigEndianBytes(uint64_t value, size_t width);

// ComValue makers for tables.
ComValue FloatValue(float f);
ComValue DoubleValue(double d);

}  // namespace tuvotest
