// Fuzz target: a price server's reply body into the spot-price ring, as the
// poll and the backfill hand it over (Spotprice_TakePrices), under a wall
// clock the harness holds.
//
// Input: bytes 0-1 (big-endian) move the wall clock that many quarters past
// the day the ring was formatted (10:07 local, Europe/Stockholm); the rest is
// the reply body.
// Each input starts from a freshly formatted ring that holds two prices of
// its own: one in the oldest slot and one in the quarter of the format time.
// Checked beyond "no fault": no reply moves the ring's end past the wall
// clock by more than the store's future span (one block of rounding), nor its
// start back; a price the reply gives for a quarter inside the final window
// reads back as the last one stored for it (an equal one keeps the older,
// as the series compares), and the two own prices read back unless the window
// left them behind; no price past the span is stored; the series opened again
// has the same window and the same prices.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "Communication/ComValue.h"
#include "FuzzSupport.h"
#include "Spotprice/Spotprice.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"

namespace {

const uint64_t kQuarter = SPOTPRICE_INTERVAL_MS;
const uint64_t kBlock = 8 * kQuarter;
const uint64_t kDay = 86400000ull;
const uint64_t kFormatted = 1767258420000ull;  // 2026-01-01 10:07 local (09:07 UTC)

[[noreturn]] void Mismatch(const char* what, uint64_t a = 0, uint64_t b = 0) {
  fprintf(stderr, "SpotpriceReply: %s (%llu, %llu)\n", what, (unsigned long long)a, (unsigned long long)b);
  abort();
}

struct World {
  Spotprice store{};
  uint64_t ringStart = 0;
  bool ok = false;
  World() {
    fuzz::Setup();
    setenv("TZ", "Europe/Stockholm", 1);
    tzset();
    if (chdir(fuzz::Storage().c_str()) != 0) return;
    // Out of the storage folder before it is removed at exit.
    atexit([] {
      if (chdir("/") != 0) {
      }
    });
    Platform_HoldRealtimeMS(kFormatted);
    ok = Spotprice_CreateDatabase(&store) == 0 && store.series != nullptr;
    ringStart = kFormatted / kDay * kDay - SPOTPRICE_HISTORY_DAYS * kDay;
  }
};

ComValue Float(float f) {
  ComValue v;
  memset(&v, 0, sizeof v);
  ComValue_SetFloat(&v, f, 1);
  return v;
}

// The slot's price: 1 found.
int Read(TimeSeries* ts, uint64_t slot, float* out) {
  ComValue v;
  memset(&v, 0, sizeof v);
  uint64_t at = slot;
  if (TimeSeries_GetValue(ts, &at, &v, 0) != 0) return 0;
  if (v.type != ComValue_Type_FLOAT || at != slot) Mismatch("a price read back of another slot or type", slot, at);
  *out = v.payload.f;
  return 1;
}

bool Same(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

void CheckPrices(TimeSeries* ts, const std::map<uint64_t, float>& expected, uint64_t limit) {
  const uint64_t start = ts->header.start, end = ts->header.end;
  for (const auto& [slot, price] : expected) {
    if (slot < start) continue;  // the window moved past it
    float got = 0;
    if (!Read(ts, slot, &got)) Mismatch("a stored price is missing", slot);
    if (!Same(got, price)) Mismatch("a stored price reads back changed", slot);
  }
  // Nothing lies past the span: its slots are outside the window or empty.
  for (uint64_t t = limit / kQuarter * kQuarter + kQuarter; t < end; t += kQuarter) {
    float got = 0;
    if (Read(ts, t, &got)) Mismatch("a price past the span was stored", t, limit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (!w.ok) abort();
  if (size < 2) return 0;
  const uint64_t wall = kFormatted + (((uint64_t)data[0] << 8) | data[1]) * kQuarter;
  const uint64_t limit = wall + SPOTPRICE_FUTURE_LIMIT_MS;
  const char* body = (const char*)data + 2;
  const size_t length = size - 2;

  // A fresh ring with its two own prices.
  Platform_HoldRealtimeMS(kFormatted);
  TimeSeries* ts = w.store.series;
  if (TimeSeries_SetCircular(ts, SPOTPRICE_RING_LENGTH, w.ringStart) != 0) abort();
  std::map<uint64_t, float> expected;
  const uint64_t own[] = {w.ringStart, kFormatted / kQuarter * kQuarter};
  for (uint64_t slot : own) {
    ComValue v = Float(-1.5f);
    uint64_t at = slot;
    if (TimeSeries_SetValue(ts, &at, &v, 1) != 0) abort();
    expected[slot] = -1.5f;
  }
  const uint64_t start0 = ts->header.start;

  // The harness's own account of what the reply may store: every price with
  // a readable instant from 1970 on and within the span, the last one per
  // slot unless equal by the series' comparison.
  json_t* doc = json_loadb(body, length, 0, nullptr);
  for (size_t i = 0; i < json_array_size(doc); i++) {
    json_t* e = json_array_get(doc, i);
    json_t* price = json_object_get(e, "SEK_per_kWh");
    uint64_t t = 0;
    if (!json_is_number(price) || Spotprice_ParseTime(json_string_value(json_object_get(e, "time_start")), &t) != 0 ||
        t == 0 || t < start0 || t > limit)
      continue;
    const uint64_t slot = t / kQuarter * kQuarter;
    ComValue v = Float((float)(json_number_value(price) * 100.0));
    auto it = expected.find(slot);
    if (it != expected.end()) {
      ComValue old = Float(it->second);
      if (ComValue_Compare(&old, &v) == 0) continue;
    }
    expected[slot] = v.payload.f;
  }
  json_decref(doc);

  Platform_HoldRealtimeMS(wall);
  int stored = Spotprice_TakePrices(&w.store, body, length);
  const TimeSeriesHeader h = ts->header;
  if (stored < -1) Mismatch("an unknown result", (uint64_t)(int64_t)stored);
  if (h.start < start0) Mismatch("the ring's start went back", h.start, start0);
  if (h.end > limit + kBlock) Mismatch("the ring moved past the span", h.end, limit);
  if (h.end - h.start > (uint64_t)SPOTPRICE_RING_LENGTH * kQuarter) Mismatch("the window outgrew the ring", h.start, h.end);
  CheckPrices(ts, expected, limit);

  // Opened again: the same window and the same prices.
  if (TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER) != 0) abort();
  w.store.series = nullptr;
  if (Spotprice_CreateDatabase(&w.store) != 1 || w.store.series == nullptr) Mismatch("the series did not open again");
  ts = w.store.series;
  if (ts->header.start != h.start || ts->header.end != h.end || ts->header.ringBase != h.ringBase)
    Mismatch("the window read back changed", ts->header.start, h.start);
  CheckPrices(ts, expected, limit);
  return 0;
}
