// Seeds of the report generation target (see ReportGeneration_fuzz.cpp for
// the layout): definition files ReportDefinition_Save wrote for definitions
// read from JSON, each followed by a step program the program's own buffer
// writer puts together: a 1 ms report on hourly samples stepped 400 days
// ahead, 1 s and quarter-hour reports stepped by a second, 30 years and 400
// days back, a daily walk from a start time with a trigger and a rewrite, a
// monthly report with a schedule offset, weekly and yearly ones on the ring,
// and two sources in one column.
#include <jansson.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Buffer/Buffer.h"
#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "Report/ReportDefinition.h"
#include "TuvoCore.h"

namespace {

const char* kId = "6c2d1e0f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
const char* kHourly = "5e1c0a2b-7d3f-4a6e-9b8c-1d2e3f4a5b01";
const char* kSecond = "5e1c0a2b-7d3f-4a6e-9b8c-1d2e3f4a5b02";
const char* kRing = "5e1c0a2b-7d3f-4a6e-9b8c-1d2e3f4a5b03";
const uint8_t kUtc = 0, kHelsinki = 1, kBerlin = 2, kMidnightChange = 7;
const char* const kZones[] = {"UTC0", "EET-2EEST,M3.5.0/3,M10.5.0/4", "CET-1CEST,M3.5.0,M10.5.0/3", "", "", "", "",
                              "<-04>4<-03>,M9.1.6/24,M4.1.6/24"};
const int64_t kDay = 86400000;
enum : uint8_t { kStep = 0, kTurns = 1, kRewrite = 2, kTrigger = 3 };

std::string Saved(uint8_t zone, const std::string& members) {
  setenv("TZ", kZones[zone], 1);
  tzset();
  std::string text = std::string("{\"id\":\"") + kId + "\"," + members + "}";
  json_t* json = json_loads(text.c_str(), 0, nullptr);
  ReportDefinition* d = nullptr;
  if (json == nullptr || ReportDefinition_InitializePtr(json, &d) != 0) {
    fprintf(stderr, "ReportGenerationSeeds: refused %s\n", text.c_str());
    exit(1);
  }
  std::string written;
  if (ReportDefinition_Save(d) == 0) {
    std::string path = std::string(REPORTS_FOLDER) + "/" + kId + ".json";
    written = fuzz::FileBytes(path.c_str());
    remove(path.c_str());
  }
  ReportDefinition_DisposePtr(&d);
  if (written.empty() || written.size() > 0xffff) exit(1);
  return written;
}

std::string Source(const char* name, const char* series) {
  return std::string("{\"id\":\"") + name + "\",\"ts\":\"" + series + "\"}";
}

struct Program {
  Buffer b;
  Program(uint8_t zone, const std::string& definition) {
    Buffer_Allocate(&b, 256 + definition.size(), 1);
    Buffer_AddUInt8(&b, zone);
    Buffer_AddUInt16(&b, (uint16_t)definition.size());
    Buffer_AddBuffer(&b, (const uint8_t*)definition.data(), (uint32_t)definition.size());
  }
  ~Program() { Buffer_Free(&b); }
  Program& Step(int64_t ms) {
    Buffer_AddUInt8(&b, kStep);
    Buffer_AddUInt64(&b, (uint64_t)ms);
    return *this;
  }
  // n (1 to 32) turns, a second apart unless quick.
  Program& Turns(int n, bool quick = false) {
    Buffer_AddUInt8(&b, (uint8_t)(kTurns | (quick ? 4 : 0) | (n - 1) << 3));
    return *this;
  }
  Program& Rewrite(uint8_t series, uint16_t back) {
    Buffer_AddUInt8(&b, kRewrite);
    Buffer_AddUInt8(&b, series);
    Buffer_AddUInt16(&b, back);
    return *this;
  }
  Program& Trigger() {
    Buffer_AddUInt8(&b, kTrigger);
    return *this;
  }
  void Write(const char* name) {
    fuzz::WriteSeed("ReportGeneration", name, std::string((const char*)b.data, Buffer_GetWriteAddress(&b)));
  }
};

void Write() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(fuzz::Storage().c_str()) != 0) exit(1);
  uint8_t applied = g_TuvoCore.timeZoneApplied;
  g_TuvoCore.timeZoneApplied = 1;
  const std::string hourly = "\"sources\":[" + Source("m", kHourly) + "],";
  const std::string sum = "\"columns\":[{\"id\":\"e\",\"label\":\"Energy\",\"unit\":\"kWh\",\"expression\":\"sum(m)\"}]";

  Program(kUtc, Saved(kUtc, "\"name\":\"Millis\",\"interval\":1,\"periods\":12," + hourly + sum))
      .Turns(2).Step(400 * kDay).Turns(3).Write("one-ms-400-days-ahead");
  Program(kBerlin, Saved(kBerlin, "\"name\":\"Seconds\",\"interval\":1000,\"periods\":12,\"sources\":[" +
                                      Source("m", kSecond) + "]," + sum))
      .Turns(2).Step(1000).Turns(2, true).Step(-400 * kDay).Turns(3).Step((int64_t)(30 * 365.25 * kDay)).Turns(2)
      .Write("one-second-steps");
  Program(kHelsinki, Saved(kHelsinki, "\"name\":\"Quarter\",\"interval\":900000,\"periods\":96,\"sources\":[" +
                                          Source("m", kRing) + "]," + sum))
      .Turns(4).Step(-1000).Turns(2).Step(900000).Turns(4).Write("quarter-hours-on-the-ring");
  Program(kBerlin, Saved(kBerlin, "\"name\":\"Daily\",\"interval\":\"daily\",\"periods\":7,\"startTime\":\"2024-04-20\"," +
                                      hourly + sum))
      .Turns(12).Trigger().Turns(3, true).Rewrite(0, 200).Step(61000).Turns(16).Write("daily-walk-trigger-rewrite");
  Program(kUtc, Saved(kUtc, "\"name\":\"Monthly\",\"periods\":3,\"scheduleOffsetMs\":7200000," + hourly + sum))
      .Turns(20).Step(31 * kDay).Turns(20).Step(-2 * kDay).Turns(4).Write("monthly-offset");
  Program(kMidnightChange, Saved(kMidnightChange, "\"name\":\"Weeks\",\"interval\":\"weekly\",\"periods\":2,"
                                                  "\"sources\":[" + Source("r", kRing) + "],"
                                                  "\"columns\":[{\"id\":\"a\",\"expression\":\"avg(r)\"}]"))
      .Turns(3).Step(127 * kDay).Turns(3).Write("weekly-midnight-change");
  Program(kUtc, Saved(kUtc, "\"interval\":\"yearly\",\"periods\":0,\"enabled\":true," + hourly +
                                "\"columns\":[{\"id\":\"x\",\"expression\":\"max(m) - min(m)\"}]"))
      .Turns(32).Step(-30 * 365 * kDay).Turns(8).Write("yearly-back");
  Program(kHelsinki,
          Saved(kHelsinki, "\"name\":\"Two\",\"interval\":3600000,\"periods\":24,\"sources\":[" + Source("a", kHourly) +
                               "," + Source("b", kSecond) + "],\"columns\":[{\"id\":\"r\",\"label\":\"Ratio\","
                               "\"expression\":\"sum(a) / count(b)\"},{\"id\":\"d\",\"expression\":\"delta(a)\"}]"))
      .Turns(8).Rewrite(1, 30).Step(60000).Turns(4).Step(kDay).Turns(8).Write("two-sources");
  g_TuvoCore.timeZoneApplied = applied;
  if (chdir(cwd) != 0) exit(1);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
