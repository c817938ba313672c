// Seeds of the spot-price reply target: replies as the price server writes
// them (a whole local day of quarters with their offsets, hours in UTC, local
// times without an offset), one with a far year and one of 1900 among them,
// prices at the edge of the span, and a body that is no array.
#include <ctime>
#include <string>

#include "FuzzSeeds.h"
#include "JSON/jansson_extend.h"

namespace {

const long long kFormatted = 1767258420;  // 2026-01-01 09:07 UTC, the target's format time

// "time_start" as the server writes it: local time with its offset.
std::string Stamp(long long s, bool offset = true) {
  time_t t = (time_t)s;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (offset) {
    long off = tm.tm_gmtoff;
    char zone[16];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600,
             ((off < 0 ? -off : off) % 3600) / 60);
    out += zone;
  }
  return out;
}

json_t* Element(double sek, const std::string& start) {
  return json_pack("{s:f,s:s,s:s}", "SEK_per_kWh", sek, "time_start", start.c_str(), "time_end", start.c_str());
}

std::string Seed(unsigned quarters, json_t* reply) {
  std::string s;
  s.push_back((char)(quarters >> 8));
  s.push_back((char)quarters);
  char* text = json_dumps(reply, JSON_COMPACT);
  s += text;
  free(text);
  json_decref(reply);
  return s;
}

void Write() {
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
  const long long midnight = kFormatted - 10 * 3600 - 7 * 60;  // local midnight of the format day
  // Today and tomorrow, as the poll after 16:15 receives them.
  json_t* days = json_array();
  for (int i = 0; i < 192; i++) json_array_append_new(days, Element(0.5 + i / 1000.0, Stamp(midnight + i * 900)));
  fuzz::WriteSeed("SpotpriceReply", "two-days", Seed(28, days));
  // The far year and 1900 among today's prices.
  json_t* far = json_array();
  json_array_append_new(far, Element(0.8, Stamp(midnight)));
  json_array_append_new(far, Element(9.0, "6646-01-01T01:00:00Z"));
  json_array_append_new(far, Element(9.0, "1900-01-01T00:00:00Z"));
  json_array_append_new(far, Element(0.81, Stamp(midnight + 900)));
  json_array_append_new(far, Element(0.82, Stamp(midnight + 1800, false)));
  json_array_append_new(far, json_pack("{s:s}", "time_start", Stamp(midnight + 2700).c_str()));
  json_array_append_new(far, Element(0.84, "bad"));
  fuzz::WriteSeed("SpotpriceReply", "far-year", Seed(0, far));
  // At the edge of the span, a day later on the wall clock, in UTC.
  json_t* edge = json_array();
  const long long wall = kFormatted + 96 * 900;
  json_array_append_new(edge, Element(1.0, Stamp(wall + 7 * 86400 - 7 * 60)));
  json_array_append_new(edge, Element(1.1, Stamp(wall + 7 * 86400 + 8 * 60)));
  json_array_append_new(edge, Element(1.2, "2026-01-02T23:45:00Z"));
  json_array_append_new(edge, Element(1.2000001, "2026-01-02T23:45:00.5Z"));
  json_array_append_new(edge, Element(-0.3, "2026-01-02T23:30:00+0100"));
  fuzz::WriteSeed("SpotpriceReply", "edge-of-span", Seed(96, edge));
  static const char kObject[] = "\0\0{\"SEK_per_kWh\":1}";
  fuzz::WriteSeed("SpotpriceReply", "not-an-array", std::string(kObject, sizeof kObject - 1));
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
