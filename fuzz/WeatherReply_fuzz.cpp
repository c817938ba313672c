// Fuzz target: a forecast API reply body into the weather store
// (Weather_Parse), as the poll's completion hands it over, under a wall clock
// the harness holds.
//
// Input: the reply body.
// Each input starts from a store that holds one good reply of the harness's own.
// Checked beyond "no fault": a refused reply (-1 to -4) leaves the store byte
// for byte as it was; a taken one holds only numbers in their fields' ranges
// (1 to 75 slots, interval 60 to 3600, offset within 18 hours, instants up to
// WEATHER_TIME_MAX, finite floats where valid and 0 where not); the store
// written back as a reply (the harness's own writer) reads back to the same
// store; every lookup of every variable and mode at every slot start and at
// far instants gives one of its results and a finite value, a day's maximum
// never below its minimum.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Weather/Weather.h"

namespace {

const uint64_t kWall = 1714558200000ull;  // 2024-05-01 10:10 UTC

[[noreturn]] void Mismatch(const char* what, long long a = 0) {
  fprintf(stderr, "WeatherReply: %s (%lld)\n", what, a);
  abort();
}

json_t* Value(float v, uint8_t valid) { return valid ? json_real((double)v) : json_null(); }

// The store as the API would have sent it.
std::string Reply(const Weather& w) {
  json_t* current = json_pack("{s:I,s:I}", "time", (json_int_t)w.time, "interval", (json_int_t)w.interval);
  json_t* hourly = json_object();
  json_t* times = json_array();
  for (int i = 0; i < w.hourCount; i++) json_array_append_new(times, json_integer((json_int_t)w.hourTimes[i]));
  json_object_set_new(hourly, "time", times);
  for (int v = 0; v < WEATHER_VARIABLES; v++) {
    json_object_set_new(current, Weather_TypeVariable[v], Value(w.current[v], w.currentValid[v]));
    json_t* a = json_array();
    for (int i = 0; i < w.hourCount; i++) json_array_append_new(a, Value(w.hourly[v][i], w.hourlyValid[v][i]));
    json_object_set_new(hourly, Weather_TypeVariable[v], a);
  }
  json_object_set_new(current, "precipitation_probability", Value(w.currentProbability, w.currentProbabilityValid));
  json_t* p = json_array();
  for (int i = 0; i < w.hourCount; i++)
    json_array_append_new(p, Value(w.hourlyProbability[i], w.hourlyProbabilityValid[i]));
  json_object_set_new(hourly, "precipitation_probability", p);
  json_t* doc = json_pack("{s:o,s:o,s:I}", "current", current, "hourly", hourly, "utc_offset_seconds",
                          (json_int_t)w.utcOffset);
  char* text = json_dumps(doc, JSON_COMPACT);
  std::string out = text != nullptr ? text : "";
  free(text);
  json_decref(doc);
  return out;
}

// The harness's own good reply: 72 hours from 00:00 UTC.
std::string Good() {
  Weather w;
  memset(&w, 0, sizeof w);
  w.time = kWall / 1000 - 100;
  w.interval = 900;
  w.utcOffset = 7200;
  w.hourCount = 72;
  for (int i = 0; i < 72; i++) {
    w.hourTimes[i] = kWall / 1000 / 86400 * 86400 + 3600ull * (uint64_t)i;
    for (int v = 0; v < WEATHER_VARIABLES; v++) {
      w.hourly[v][i] = (float)(v * 10 + i % 7);
      w.hourlyValid[v][i] = 1;
    }
    w.hourlyProbability[i] = (float)(i % 10 * 10);
    w.hourlyProbabilityValid[i] = 1;
  }
  for (int v = 0; v < WEATHER_VARIABLES; v++) {
    w.current[v] = (float)v;
    w.currentValid[v] = 1;
  }
  return Reply(w);
}

bool SameData(const Weather& a, const Weather& b) {
  return memcmp(a.current, b.current, sizeof a.current) == 0 &&
         memcmp(a.currentValid, b.currentValid, sizeof a.currentValid) == 0 &&
         memcmp(&a.currentProbability, &b.currentProbability, sizeof a.currentProbability) == 0 &&
         a.currentProbabilityValid == b.currentProbabilityValid &&
         memcmp(a.hourTimes, b.hourTimes, sizeof a.hourTimes) == 0 &&
         memcmp(a.hourly, b.hourly, sizeof a.hourly) == 0 &&
         memcmp(a.hourlyValid, b.hourlyValid, sizeof a.hourlyValid) == 0 &&
         memcmp(a.hourlyProbability, b.hourlyProbability, sizeof a.hourlyProbability) == 0 &&
         memcmp(a.hourlyProbabilityValid, b.hourlyProbabilityValid, sizeof a.hourlyProbabilityValid) == 0 &&
         a.hourCount == b.hourCount && a.utcOffset == b.utcOffset && a.time == b.time && a.interval == b.interval;
}

void CheckSeries(const float* values, const uint8_t* valid, int count) {
  for (int i = 0; i < WEATHER_HOURS; i++) {
    if (valid[i] > 1 || (i >= count && valid[i])) Mismatch("a valid flag out of place", i);
    if (valid[i] ? !std::isfinite(values[i]) : values[i] != 0) Mismatch("a value out of its range", i);
  }
}

void CheckRanges(const Weather& w) {
  if (w.hourCount < 1 || w.hourCount > WEATHER_HOURS) Mismatch("slot count", w.hourCount);
  if (w.interval < 60 || w.interval > 3600) Mismatch("interval", w.interval);
  if (w.utcOffset < -WEATHER_UTC_OFFSET_MAX || w.utcOffset > WEATHER_UTC_OFFSET_MAX) Mismatch("offset", w.utcOffset);
  if (w.time == 0 || w.time > WEATHER_TIME_MAX) Mismatch("time", (long long)w.time);
  for (int i = 0; i < WEATHER_HOURS; i++)
    if (w.hourTimes[i] > WEATHER_TIME_MAX || (i >= w.hourCount && w.hourTimes[i] != 0))
      Mismatch("a slot time out of its range", i);
  for (int v = 0; v < WEATHER_VARIABLES; v++) {
    CheckSeries(w.hourly[v], w.hourlyValid[v], w.hourCount);
    if (w.currentValid[v] ? !std::isfinite(w.current[v]) : w.current[v] != 0) Mismatch("a current value", v);
  }
  CheckSeries(w.hourlyProbability, w.hourlyProbabilityValid, w.hourCount);
}

void CheckLookups(const Weather& w) {
  uint64_t times[2 * WEATHER_HOURS + 3];
  size_t n = 0;
  times[n++] = 0;
  times[n++] = WEATHER_TIME_MAX;
  times[n++] = ~(uint64_t)0;
  for (int i = 0; i < w.hourCount; i++) {
    times[n++] = w.hourTimes[i];
    times[n++] = w.hourTimes[i] + 3599;
  }
  for (size_t k = 0; k < n; k++) {
    for (int v = 0; v <= WEATHER_VARIABLES; v++) {
      float day[5] = {0};
      int result[5];
      for (int mode = 0; mode <= Weather_Mode_DaySum; mode++) {
        float out = NAN;
        result[mode] = v < WEATHER_VARIABLES ? Weather_GetValueAt(v, mode, times[k], &out)
                                             : Weather_GetProbabilityAt(mode, times[k], &out);
        if (result[mode] != 0 && result[mode] != 1 && result[mode] != -3 && result[mode] != -4)
          Mismatch("an unknown lookup result", result[mode]);
        if (result[mode] >= 0 && !std::isfinite(out)) Mismatch("a lookup gave no finite value", mode);
        day[mode] = out;
      }
      if (result[Weather_Mode_DayMax] >= 0 && result[Weather_Mode_DayMin] >= 0 &&
          day[Weather_Mode_DayMax] < day[Weather_Mode_DayMin])
        Mismatch("a day's maximum below its minimum", (long long)k);
    }
  }
}

struct World {
  Weather store{};
  std::string good;
  World() {
    fuzz::Setup();
    Platform_HoldRealtimeMS(kWall);
    LinkedList_Initialize(&store.users);
    store.interval = WEATHER_DEFAULT_INTERVAL;
    good = Good();
    g_Weather = &store;  // the lookups read the program's store
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (Weather_Parse(&w.store, w.good.data(), w.good.size()) != 0) abort();
  Weather before;
  memcpy(&before, &w.store, sizeof before);
  int r = Weather_Parse(&w.store, (const char*)data, size);
  if (r < -4 || r > 0) Mismatch("an unknown result", r);
  if (r != 0) {
    // The failure last logged is the log's bookkeeping, not the held data.
    memcpy(before.failure, w.store.failure, sizeof before.failure);
    if (memcmp(&before, &w.store, sizeof before) != 0) Mismatch("a refused reply changed the store", r);
    return 0;
  }
  CheckRanges(w.store);
  CheckLookups(w.store);
  // Written back as a reply, it reads back to the same store.
  Weather taken;
  memcpy(&taken, &w.store, sizeof taken);
  std::string again = Reply(taken);
  if (Weather_Parse(&w.store, again.data(), again.size()) != 0) Mismatch("the store written back was refused");
  if (!SameData(taken, w.store)) Mismatch("the store written back read back changed");
  return 0;
}
