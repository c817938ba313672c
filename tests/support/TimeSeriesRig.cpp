#include "TimeSeriesRig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "Platform/Platform.h"

namespace tuvotest {

namespace {
uint64_t MachineRealtimeMS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
}  // namespace

TimeSeriesRig::TimeSeriesRig() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
  if (chdir(dir.path().c_str()) != 0) return;
  mkdir("TS", 0755);
}

TimeSeriesRig::~TimeSeriesRig() {
  Platform_HoldRealtimeMS(0);
  Platform_SetRealtimeMS(MachineRealtimeMS());
  if (!old_.empty() && chdir(old_.c_str()) != 0) {
    // Nothing sensible is left to do; the next test changes folder itself.
  }
}

void TimeSeriesRig::SetClock(uint64_t ms) { Platform_SetRealtimeMS(ms); }

void TimeSeriesRig::HoldClock(uint64_t ms) { Platform_HoldRealtimeMS(ms); }

std::string TimeSeriesRig::Bytes(const std::string& rel) const {
  std::string s;
  return ReadFile(Full(rel), &s) ? s : std::string();
}

bool TimeSeriesRig::Put(const std::string& rel, const std::string& bytes) const { return WriteFile(Full(rel), bytes); }

bool TimeSeriesRig::Exists(const std::string& rel) const { return FileExists(Full(rel)); }

uint64_t BigEndian(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); i++) v = (v << 8) | (uint8_t)bytes[at + i];
  return v;
}

std::string BigEndianBytes(uint64_t value, size_t width) {
  std::string s(width, '\0');
  for (size_t i = 0; i < width; i++) s[width - 1 - i] = (char)(uint8_t)(value >> (8 * i));
  return s;
}

ComValue FloatValue(float f) {
  ComValue v{};
  ComValue_SetFloat(&v, f, 1);
  return v;
}

ComValue DoubleValue(double d) {
  ComValue v{};
  ComValue_SetDouble(&v, d, 1);
  return v;
}

}  // namespace tuvotest
