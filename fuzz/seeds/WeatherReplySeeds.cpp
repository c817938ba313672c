// Seeds of the forecast reply target: a reply as the forecast API writes it
// (72 hours, every variable, a zone offset), one with numeric texts and gaps,
// one with more slots than the store keeps, and replies with numbers beyond
// their fields: offsets past 18 hours, instants no forecast names, a huge
// interval, values beyond a float, and a "current" time the store refuses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSeeds.h"
#include "JSON/jansson_extend.h"

namespace {

const long long kStart = 1714521600;  // 2024-05-01 00:00 UTC, the target's wall-clock day
const char* const kVariables[] = {
    "temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
    "wind_speed_10m", "wind_direction_10m",   "visibility",           "cloud_cover",  "uv_index",
    "precipitation_probability"};

json_t* Reply(int slots, long long offset) {
  json_t* current = json_pack("{s:I,s:i}", "time", (json_int_t)(kStart + 36500), "interval", 900);
  json_t* hourly = json_object();
  json_t* times = json_array();
  for (int i = 0; i < slots; i++) json_array_append_new(times, json_integer((json_int_t)(kStart + 3600ll * i)));
  json_object_set_new(hourly, "time", times);
  for (int v = 0; v < 12; v++) {
    json_object_set_new(current, kVariables[v], json_real(v + 0.5));
    json_t* a = json_array();
    for (int i = 0; i < slots; i++) json_array_append_new(a, json_real(v * 10 + (i % 24) * 0.25));
    json_object_set_new(hourly, kVariables[v], a);
  }
  return json_pack("{s:o,s:o,s:I}", "current", current, "hourly", hourly, "utc_offset_seconds", (json_int_t)offset);
}

void Put(const char* name, json_t* doc) {
  char* text = json_dumps(doc, JSON_COMPACT);
  fuzz::WriteSeed("WeatherReply", name, text);
  free(text);
  json_decref(doc);
}

// The reply with one member of "current", "hourly" or the top replaced.
json_t* With(json_t* doc, const char* block, const char* key, int index, json_t* value) {
  json_t* at = block != nullptr ? json_object_get(doc, block) : doc;
  if (index >= 0)
    json_array_set_new(json_object_get(at, key), (size_t)index, value);
  else
    json_object_set_new(at, key, value);
  return doc;
}

void Write() {
  Put("api-reply", Reply(72, 7200));
  json_t* gaps = Reply(24, -18000);
  With(gaps, "current", "temperature_2m", -1, json_string("21.5"));
  With(gaps, "hourly", "rain", 3, json_null());
  With(gaps, "hourly", "time", 5, json_string("soon"));
  Put("texts-and-gaps", gaps);
  Put("more-slots", Reply(80, 0));
  Put("offset-max", With(Reply(6, 0), nullptr, "utc_offset_seconds", -1, json_integer(INT64_MAX)));
  Put("offset-past-18h", With(Reply(6, 0), nullptr, "utc_offset_seconds", -1, json_integer(-64801)));
  Put("far-slot", With(Reply(6, 64800), "hourly", "time", 2, json_integer(INT64_MAX)));
  Put("far-slot-real", With(Reply(6, -64800), "hourly", "time", 1, json_real(1.8e19)));
  Put("huge-interval", With(Reply(6, 3600), "current", "interval", -1, json_real(1e300)));
  Put("beyond-float", With(With(Reply(24, 3600), "hourly", "rain", 0, json_real(1e300)), "current", "rain", -1,
                           json_string("-1e39")));
  json_t* big = Reply(24, 3600);
  for (int i = 0; i < 24; i++) With(big, "hourly", "snowfall", i, json_real(3.4e38));
  Put("day-sum-past-float", big);
  Put("far-current", With(Reply(6, 0), "current", "time", -1, json_integer(INT64_MAX)));
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
