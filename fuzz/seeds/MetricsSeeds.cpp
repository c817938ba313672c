// Seeds of the metric targets. Definitions: files MetricsDefinition_Save wrote
// for definitions read from JSON, each after the zone byte it was written
// under: a meter's consumption with a day check, a start in the repeated
// autumn hour, a start with milliseconds, daily, weekly, monthly and yearly
// metrics with text starts, and one of 65 sources. Expressions: the texts of
// those definitions and the arithmetic of the expression language over slot
// statistics the aggregation fills.
#include <jansson.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "Metrics/MetricsDefinition.h"
#include "TuvoCore.h"

namespace {

const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char* kSource = "00000000-0000-4000-8000-000000000001";

// Zone bytes as the definition target reads them.
const uint8_t kUtc = 0, kHelsinki = 1, kBerlin = 2, kKathmandu = 6;
const char* const kZones[] = {"UTC0", "EET-2EEST,M3.5.0/3,M10.5.0/4", "CET-1CEST,M3.5.0,M10.5.0/3", "", "", "",
                              "<+0545>-5:45"};

std::string Saved(uint8_t zone, const std::string& members) {
  setenv("TZ", kZones[zone], 1);
  tzset();
  std::string text = std::string("{\"id\":\"") + kId + "\"," + members + "}";
  json_t* json = json_loads(text.c_str(), 0, nullptr);
  MetricsDefinition* d = nullptr;
  if (json == nullptr || MetricsDefinition_InitializePtr(json, &d) != 0) {
    fprintf(stderr, "MetricsSeeds: refused %s\n", text.c_str());
    exit(1);
  }
  std::string written;
  if (MetricsDefinition_Save(d) == 0) {
    std::string path = std::string(METRICS_FOLDER) + "/" + kId + ".json";
    written = fuzz::FileBytes(path.c_str());
    remove(path.c_str());
  }
  MetricsDefinition_DisposePtr(&d);
  if (written.empty()) exit(1);
  return std::string(1, (char)zone) + written;
}

std::string Sources(int n) {
  std::string s = "\"sources\":[";
  for (int i = 0; i < n; i++)
    s += std::string(i ? "," : "") + "{\"id\":\"s" + std::to_string(i) + "\",\"source\":\"" + kSource + "\"}";
  return s + "]";
}

void Definitions() {
  const std::string meter = std::string("\"sources\":[{\"id\":\"m\",\"source\":\"") + kSource + "\"}],";
  const struct {
    const char* name;
    uint8_t zone;
    std::string members;
  } seeds[] = {
      {"meter", kUtc,
       "\"name\":\"Energy\",\"startTime\":1709596800000," + meter +
           "\"expression\":\"delta(m)\",\"output\":{\"unit\":\"kWh\",\"type\":\"DOUBLE\"},\"maxLatenessIntervals\":2,"
           "\"scheduleOffsetMs\":60000,\"repairWindowMs\":0,\"note\":{\"kept\":[1,2.5,null]}"},
      {"repeated-hour", kHelsinki,
       "\"name\":\"Autumn\",\"interval\":900000,\"startTime\":1792887300000," + meter + "\"expression\":\"sum(m)\""},
      {"milliseconds", kUtc,
       "\"interval\":500,\"startTime\":1767225600500,\"pollInterval\":1000," + meter +
           "\"expression\":\"avg(m) * 2\",\"output\":{\"type\":\"INT16\"}"},
      {"daily", kBerlin,
       "\"interval\":\"daily\",\"startTime\":\"2024-03-10 00:17\"," + meter +
           "\"expression\":\"max(m) - min(m)\",\"enabled\":false"},
      {"weekly", kKathmandu,
       "\"interval\":\"weekly\",\"startTime\":\"2024-03-10 15:00:00\"," + meter +
           "\"expression\":\"count(m)\",\"output\":{\"type\":\"UINT8\"}"},
      {"monthly", kHelsinki,
       "\"interval\":\"monthly\",\"startTime\":\"2026-10-25\"," + meter + "\"expression\":\"last(m) / first(m)\""},
      {"yearly", kBerlin, "\"interval\":\"yearly\"," + meter + "\"expression\":\"-(sum(m) + 1)\""},
      {"many-sources", kUtc, Sources(65) + ",\"startTime\":1709596800000,\"expression\":\"sum(s64) + sum(s0)\""},
  };
  for (const auto& s : seeds) fuzz::WriteSeed("MetricsDefinition", s.name, Saved(s.zone, s.members));
}

// Byte 0 the generated names, byte 1 the records, the text, a zero, the records.
std::string Expression(uint8_t names, const std::string& text, const MetricsSourceAggregate* stats, int records) {
  std::string s;
  s.push_back((char)names);
  s.push_back((char)records);
  s += text;
  s.push_back('\0');
  s.append((const char*)stats, sizeof(MetricsSourceAggregate) * (size_t)records);
  return s;
}

void Expressions() {
  // Slot statistics of a meter (delta valid), a source without samples and a full one.
  MetricsSourceAggregate stats[6];
  memset(stats, 0, sizeof stats);
  stats[0] = {12.5f, 110.0f, 100.0f, 105.0f, 100.0f, 110.0f, 315.0f, 3, 3, 1, 1, 0};
  stats[1] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, 3, 0, 0, 1};
  stats[2] = {0.0f, 21.5f, 20.0f, 20.75f, 20.0f, 21.5f, 41.5f, 2, 3, 0, 1, 1};
  const struct {
    const char* name;
    uint8_t names;
    const char* text;
    int records;
  } seeds[] = {
      {"ratio", 0, "sum(heat) / count(heat)", 3},
      {"meter", 0, "delta(meter) * 0.001", 3},
      {"arithmetic", 0, "-(2 + 3) * 4 + 8 / 2 / 2 - 1.2.3", 0},
      {"empty-slot", 0, "1 / (count(a) - count(a)) + avg(a)", 2},
      {"all-functions", 0, "delta(1)+last(_x)-first(a)*mean(heat)/min(meter)+max(s0)-sum(a)+count(heat)", 6},
      {"blanks", 0, "\t( sum ( a ) )\r\n*\n2", 1},
      {"last-of-many", 200, "sum(s199) - sum(s64)", 6},
      {"unknown-source", 0, "sum(b)", 1},
      {"trailing", 0, "sum(a)$", 1},
  };
  for (const auto& s : seeds)
    fuzz::WriteSeed("MetricsExpression", s.name, Expression(s.names, s.text, stats, s.records));
}

void Write() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(fuzz::Storage().c_str()) != 0) exit(1);
  uint8_t applied = g_TuvoCore.timeZoneApplied;
  g_TuvoCore.timeZoneApplied = 1;
  Definitions();
  Expressions();
  g_TuvoCore.timeZoneApplied = applied;
  if (chdir(cwd) != 0) exit(1);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
