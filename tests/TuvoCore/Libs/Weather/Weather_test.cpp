// The forecast store against the HTTPS forecast stand-in: the request's query,
// the polling times, unusable answers, the lookups over a scripted response,
// freshness, users, and an answer that arrives after the store is gone.
#include "Weather/Weather.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "EnergyRig.h"
#include "NetTestSupport.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoBuildConfig.h"
#include "Weather/WeatherService.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char* kVars =
    "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"
    "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability";

json_t* Config(const char* lat, const char* lon, const char* region = nullptr) {
  json_t* c = json_pack("{s:{s:o,s:o}}", "location", "lat", json_loadb(lat, strlen(lat), JSON_DECODE_ANY, nullptr),
                        "lon", json_loadb(lon, strlen(lon), JSON_DECODE_ANY, nullptr));
  if (region != nullptr) json_object_set_new(c, "timezone", json_pack("{s:s}", "region", region));
  return c;
}

// A response: 72 hourly slots from start (UTC seconds); variable v at slot i
// is v * 1000 + i, the probability (i % 10) x 10; current values 100 + v.
std::string Forecast(uint64_t currentTime, uint64_t start, int interval = 900, int offset = 3600,
                     int slots = 72) {
  json_t* current = json_pack("{s:I,s:i}", "time", (json_int_t)currentTime, "interval", interval);
  json_t* hourly = json_object();
  json_t* times = json_array();
  for (int i = 0; i < slots; i++) json_array_append_new(times, json_integer((json_int_t)(start + 3600ull * i)));
  json_object_set_new(hourly, "time", times);
  for (int v = 0; v < WEATHER_VARIABLES; v++) {
    json_object_set_new(current, Weather_TypeVariable[v], json_real(100 + v));
    json_t* a = json_array();
    for (int i = 0; i < slots; i++) json_array_append_new(a, json_real(v * 1000 + i));
    json_object_set_new(hourly, Weather_TypeVariable[v], a);
  }
  json_object_set_new(current, "precipitation_probability", json_integer(40));
  json_t* p = json_array();
  for (int i = 0; i < slots; i++) json_array_append_new(p, json_integer((i % 10) * 10));
  json_object_set_new(hourly, "precipitation_probability", p);
  json_t* doc = json_pack("{s:o,s:o,s:i}", "current", current, "hourly", hourly, "utc_offset_seconds", offset);
  char* text = json_dumps(doc, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(doc);
  return s;
}

class WeatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("forecast_standin.py"));
    ASSERT_EQ(0, Weather_SetServer(server_.Base().c_str()));
    // 2024-05-01 10:10 UTC.
    rig_.SetWall(UtcMs(2024, 5, 1, 10, 10));
  }
  void TearDown() override {
    while (g_Weather != nullptr) Weather_DisposeGlobal(LinkedList_GetFirst(&g_Weather->users));
    Weather_SetServer(nullptr);
  }
  uint64_t WallS() { return SystemTimeMS(nullptr) / 1000; }
  uint64_t Due() { return g_Weather->task->suspendedUntil - rig_.now; }
  // Lets the first poll run and waits for its answer.
  bool PollOnce() {
    size_t before = server_.Requests().size();
    rig_.Advance(Due());
    return rig_.RunUntil([&] { return server_.Requests().size() > before && g_Weather->inFlight == 0; });
  }

  EnergyRig rig_{Config("59.3293", "18.0686")};
  HttpsStandIn server_;
  int user_ = 0;
};

TEST_F(WeatherTest, QueryCarriesLocationVariablesAndZone) {
  const std::string long64(64, 'A');
  struct Case {
    const char* region;
    std::string sent;
  } cases[] = {
      {nullptr, "auto"},
      {"Europe/Stockholm", "Europe/Stockholm"},
      {"Etc/GMT+1", "Etc/GMT%2B1"},
      {"Europe/Stock holm", "auto"},
      {"", "auto"},
      {long64.c_str(), "auto"},
  };
  std::string long63(63, 'A');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region != nullptr ? c.region : "(none)");
    rig_.SetConfig(Config("59.3293", "18.0686", c.region));
    server_.ClearRequests();
    ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
    // The first request waits 30 to 90 s.
    EXPECT_GE(Due(), 30000u);
    EXPECT_LE(Due(), 90000u);
    ASSERT_TRUE(PollOnce());
    std::vector<std::string> r = server_.Requests();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(std::string("/v1/forecast?latitude=59.3293&longitude=18.0686&current=") + kVars + "&hourly=" + kVars +
                  "&forecast_days=3&timezone=" + c.sent + "&timeformat=unixtime&wind_speed_unit=ms",
              r[0]);
    Weather_DisposeGlobal(&user_);
  }
  char out[200];
  EXPECT_EQ(0, Weather_TimezoneParameter(long63.c_str(), out, sizeof out));
  EXPECT_EQ(long63, out);
}

TEST_F(WeatherTest, ZeroCoordinateNeverPolls) {
  LogCapture log;
  rig_.SetConfig(Config("59.3", "0"));
  ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
  for (int i = 0; i < 3; i++) {
    rig_.Advance(Due());
    rig_.Turn();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(1, Weather_HasError());
  EXPECT_EQ(60000u, Due());
  // Every poll a minute apart; one line for the episode.
  EXPECT_EQ(1u, log.Count("Weather_Work: No valid location (lat/lon) in config"));
  // Texts count as numbers.
  rig_.SetConfig(Config("\"59.3293\"", "\"18.0686\""));
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(1u, server_.Requests().size());
}

TEST_F(WeatherTest, NextPollFollowsTheAgeOfTheData) {
  struct Case {
    int64_t age;
    uint64_t due;
  } cases[] = {{100, 815000}, {7200, 60000}, {-2000, 1800000}};
  ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    uint64_t now = WallS();
    server_.Put("forecast.json", Forecast(now - c.age, now - now % 3600));
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(0, Weather_HasError());
    // The wall clock runs on while the answer travels.
    EXPECT_NEAR((double)c.due, (double)Due(), 2000.0);
  }
}

TEST_F(WeatherTest, UnusableAnswersKeepTheData) {
  LogCapture log;
  ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
  uint64_t now = WallS();
  server_.Put("forecast.json", Forecast(now - 100, now - now % 3600));
  ASSERT_TRUE(PollOnce());
  float before = 0;
  ASSERT_EQ(0, Weather_GetValue(0, 0, &before));
  struct Case {
    std::string body;
    const char* status;
    const char* logged;
  } cases[] = {
      {"not json", "200", nullptr},
      {"{\"hourly\":{\"time\":[1]}}", "200", "Weather_Parse: Response is missing 'current'/'hourly'"},
      {"{\"current\":{\"time\":0},\"hourly\":{\"time\":[1]}}", "200",
       "Weather_Parse: Response is missing 'current/time'"},
      {"{\"current\":{\"time\":5},\"hourly\":{\"time\":[]}}", "200",
       "Weather_Parse: Response is missing 'hourly/time'"},
      {"{}", "500", "Weather_Callback: Fetch failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log.Clear();
    server_.Put("forecast.json", c.body);
    server_.Put("forecast.status", c.status);
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(1, Weather_HasError());
    EXPECT_EQ(60000u, Due());
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    float after = -1;
    EXPECT_EQ(0, Weather_GetValue(0, 0, &after));
    EXPECT_EQ(before, after);
  }
  // The same failure a minute later adds no line.
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(60000u, Due());
  EXPECT_EQ(1u, log.Count("Weather_Callback: Fetch failed"));
  // The next good answer clears the flag, and a failure after it is logged again.
  server_.Put("forecast.json", Forecast(WallS() - 100, now - now % 3600));
  server_.Put("forecast.status", "200");
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(0, Weather_HasError());
  server_.Put("forecast.status", "500");
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(2u, log.Count("Weather_Callback: Fetch failed"));
}

// The forecast with one member replaced: path "a/b/2" names object keys and
// array indexes, value is JSON text.
std::string WithMember(const std::string& forecast, const std::string& path, const char* value) {
  json_t* doc = json_loads(forecast.c_str(), 0, nullptr);
  json_t* at = doc;
  std::string rest = path;
  for (;;) {
    size_t slash = rest.find('/');
    std::string key = rest.substr(0, slash);
    json_t* v = json_loads(value, JSON_DECODE_ANY, nullptr);
    if (slash == std::string::npos) {
      if (json_is_array(at))
        json_array_set_new(at, std::stoul(key), v);
      else
        json_object_set_new(at, key.c_str(), v);
      break;
    }
    json_decref(v);
    at = json_is_array(at) ? json_array_get(at, std::stoul(key)) : json_object_get(at, key.c_str());
    rest = rest.substr(slash + 1);
  }
  char* text = json_dumps(doc, JSON_COMPACT);
  std::string out = text;
  free(text);
  json_decref(doc);
  return out;
}

// A reply's numbers are read into their fields' ranges or refused: the zone
// offset within 18 hours, instants up to a plausible forecast, the interval
// clamped before it becomes an integer, values within a float. Every lookup
// over what was taken stays defined (UBSan watches the day arithmetic).
TEST_F(WeatherTest, HostileNumbersAreReadIntoRangeOrRefused) {
  LogCapture log;
  ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
  const uint64_t now = WallS();
  const uint64_t h0 = now - now % 3600;
  const std::string base = Forecast(now - 100, h0);
  struct Case {
    const char* path;
    const char* value;
    int taken;
    const char* logged;
    int64_t offset, interval;
    // One lookup of the temperature: mode, time after h0 (-1: now), result.
    int mode;
    int64_t after;
    int result;
  } cases[] = {
      {"utc_offset_seconds", "9223372036854775807", 1,
       "Weather_Parse: 'utc_offset_seconds' 9223372036854775807 is out of range, 0 is used", 0, 900, 2, 3600, 0},
      {"utc_offset_seconds", "-9223372036854775808", 1,
       "Weather_Parse: 'utc_offset_seconds' -9223372036854775808 is out of range, 0 is used", 0, 900, 1, 3600, 0},
      {"utc_offset_seconds", "64801", 1, "'utc_offset_seconds' 64801 is out of range", 0, 900, 3, 0, 0},
      {"utc_offset_seconds", "-64800", 1, nullptr, -64800, 900, 4, 0, 0},
      {"current/interval", "1e300", 1, nullptr, 3600, 3600, 2, -1, 0},
      {"current/interval", "-1e300", 1, nullptr, 3600, 60, 2, -1, 0},
      // An instant no forecast names is not a number: its slot is left out.
      {"hourly/time/1", "9223372036854775807", 1, nullptr, 3600, 900, 0, 3601, -4},
      {"hourly/time/1", "1.8e19", 1, nullptr, 3600, 900, 2, 7200, 0},
      {"hourly/temperature_2m/3", "1e300", 1, nullptr, 3600, 900, 0, 3 * 3600, -3},
      {"hourly/temperature_2m/3", "-1e39", 1, nullptr, 3600, 900, 0, 3 * 3600, -3},
      {"current/temperature_2m", "\"1e300\"", 1, nullptr, 3600, 900, 0, -1, -3},
      {"current/temperature_2m", "3.4e38", 1, nullptr, 3600, 900, 0, -1, 0},
      {"current/time", "9223372036854775807", 0, "Weather_Parse: Response is missing 'current/time'", 0, 0, 0, 0,
       0},
      {"current/time", "1.7e19", 0, "Weather_Parse: Response is missing 'current/time'", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " = " << c.value);
    // A good reply first, so that a refused one shows it keeps the data.
    server_.Put("forecast.json", WithMember(base, "utc_offset_seconds", "7200"));
    ASSERT_TRUE(PollOnce());
    ASSERT_EQ(0, Weather_HasError());
    log.Clear();
    server_.Put("forecast.json", WithMember(base, c.path, c.value));
    ASSERT_TRUE(PollOnce());
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    if (!c.taken) {
      EXPECT_EQ(1, Weather_HasError());
      EXPECT_EQ(7200, g_Weather->utcOffset) << "the data held stays";
      continue;
    }
    EXPECT_EQ(0, Weather_HasError());
    EXPECT_EQ(c.offset, g_Weather->utcOffset);
    EXPECT_EQ(c.interval, Weather_GetInterval());
    for (int i = 0; i < g_Weather->hourCount; i++) EXPECT_LE(g_Weather->hourTimes[i], (uint64_t)WEATHER_TIME_MAX);
    float out = -1;
    EXPECT_EQ(c.result, Weather_GetValueAt(0, c.mode, c.after < 0 ? 0 : h0 + (uint64_t)c.after, &out));
    // Every mode over every slot start and far instants.
    for (int mode = 0; mode <= Weather_Mode_DaySum; mode++)
      for (uint64_t t : {(uint64_t)0, h0, h0 + 40 * 3600, (uint64_t)WEATHER_TIME_MAX, ~(uint64_t)0}) {
        Weather_GetValueAt(0, mode, t, nullptr);
        Weather_GetProbabilityAt(mode, t, nullptr);
      }
  }
  // A day's sum of values each within a float is held within a float too.
  server_.Put("forecast.json", WithMember(WithMember(base, "hourly/snowfall/0", "3.4e38"), "hourly/snowfall/1",
                                          "3.4e38"));
  ASSERT_TRUE(PollOnce());
  float sum = 0;
  EXPECT_EQ(0, Weather_GetValueAt(Weather_Snowfall, Weather_Mode_DaySum, h0, &sum));
  EXPECT_EQ(FLT_MAX, sum);
}

// Lookups over a response taken straight into the store (no request).
TEST_F(WeatherTest, LookupsByHourAndLocalDay) {
  EXPECT_EQ(-1, Weather_GetValue(0, 0, nullptr));
  ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
  float v = 0;
  EXPECT_EQ(-3, Weather_GetValueAt(0, 0, 0, &v));
  EXPECT_EQ(-3, Weather_GetValueAt(0, 2, 0, &v));
  EXPECT_EQ(0, Weather_IsFresh());
  EXPECT_EQ(-2, Weather_GetValueAt(11, 0, 0, &v));
  EXPECT_EQ(-2, Weather_GetValueAt(0, 5, 0, &v));
  EXPECT_EQ(-2, Weather_GetProbabilityAt(5, 0, &v));

  const uint64_t h0 = UtcMs(2024, 5, 1, 0, 0) / 1000;
  const uint64_t wall = h0 + 10 * 3600 + 600;  // inside slot 10
  rig_.SetWall(wall * 1000);
  std::string body = Forecast(wall - 100, h0);
  // Slot 30 of the temperature is not a number.
  size_t at = body.find("\"temperature_2m\":[");
  ASSERT_NE(std::string::npos, at);
  at = body.find(",30.0,", at) + 1;
  ASSERT_NE(std::string::npos, at);
  body.replace(at, 4, "null");
  ASSERT_EQ(0, Weather_Parse(g_Weather, body.data(), body.size()));
  EXPECT_EQ(72, g_Weather->hourCount);

  struct Case {
    int variable, mode;
    uint64_t time;
    int result;
    float value;
  } cases[] = {
      {0, 0, 0, 0, 100},                       // current
      {6, 0, wall + 60, 0, 106},               // the hour of now: current
      {0, 0, h0 + 5 * 3600 + 1, 0, 5},         // slot 5
      {3, 0, h0 + 71 * 3600 + 3599, 0, 3071},  // last slot
      {0, 0, h0 + 30 * 3600, -3, 0},           // not a number
      {0, 0, h0 + 73 * 3600 + 2 * 86400, -4, 0},
      {0, 1, h0 + 73 * 3600 + 2 * 86400, -4, 0},
      {0, 2, h0 + 73 * 3600 + 2 * 86400, -4, 0},
      {0, 3, h0 + 73 * 3600 + 2 * 86400, -4, 0},
      {0, 4, h0 + 73 * 3600 + 2 * 86400, -4, 0},
      {0, 0, h0 - 1, -4, 0},
      // utc offset 3600: 23:30 UTC is on the next local day (slots 23..46, 30 missing).
      {1, 2, h0 + 23 * 3600 + 1800, 0, (float)(1000 + 34.5)},
      {0, 1, h0 + 23 * 3600 + 1800, 0, 46},
      {0, 3, h0 + 23 * 3600 + 1800, 0, 23},
      {1, 4, h0 + 23 * 3600 + 1800, 0, 24 * 1034.5f},
      {0, 2, h0 + 23 * 3600 + 1800, 0, (float)((23 + 46) * 12 - 30) / 23.0f},
      // 22:30 UTC is still 1 May local: slots 0..22; now (10:10 UTC) too.
      {1, 2, h0 + 22 * 3600 + 1800, 0, 1011},
      {1, 2, 0, 0, 1011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << "/" << c.mode << " at " << c.time);
    float out = -1;
    EXPECT_EQ(c.result, Weather_GetValueAt(c.variable, c.mode, c.time, &out));
    if (c.result >= 0) {
      EXPECT_NEAR(c.value, out, 0.01);
    }
  }
  // The probability's mode 4 is the day's maximum, not a sum.
  float p = 0;
  EXPECT_EQ(0, Weather_GetProbabilityAt(4, h0 + 23 * 3600 + 1800, &p));
  EXPECT_EQ(90, p);
  EXPECT_EQ(0, Weather_GetProbabilityAt(1, h0 + 23 * 3600 + 1800, &p));
  EXPECT_EQ(90, p);
  EXPECT_EQ(0, Weather_GetProbability(0, &p));
  EXPECT_EQ(40, p);
  EXPECT_EQ(0, Weather_GetProbabilityAt(0, h0 + 3 * 3600, &p));
  EXPECT_EQ(30, p);

  // Freshness: up to time + 2 x interval + 60.
  EXPECT_EQ(1, Weather_IsFresh());
  rig_.SetWall((wall - 100 + 1860) * 1000);
  EXPECT_EQ(1, Weather_IsFresh());
  rig_.SetWall((wall - 100 + 1861) * 1000 + 500);
  EXPECT_EQ(0, Weather_IsFresh());
  EXPECT_EQ(1, Weather_GetValueAt(0, 0, h0 + 5 * 3600, &v));
  EXPECT_EQ(5, v);
  EXPECT_EQ(1, Weather_GetValue(0, 0, &v));
  EXPECT_EQ(wall - 100, Weather_GetTime());
  EXPECT_EQ(900, Weather_GetInterval());
}

TEST_F(WeatherTest, UsersShareTheStoreAndALateAnswerTouchesNothing) {
  int other = 0;
  ASSERT_EQ(-1, Weather_InitializeGlobal(nullptr));
  ASSERT_EQ(0, Weather_InitializeGlobal(&user_));
  ASSERT_EQ(0, Weather_InitializeGlobal(&other));
  Weather* store = g_Weather;
  Weather_DisposeGlobal(&other);
  ASSERT_EQ(store, g_Weather);
  uint64_t now = WallS();
  server_.Put("forecast.json", Forecast(now - 100, now - now % 3600));
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(1u, server_.Requests().size());

  // A slow answer: the last user leaves while it is on its way.
  server_.Put("delay", "1.0");
  rig_.Advance(Due());
  ASSERT_TRUE(rig_.RunUntil([&] { return server_.Requests().size() == 2; }));
  ASSERT_EQ(1, g_Weather->inFlight);
  StateMachineTask* task = g_Weather->task;
  Weather_DisposeGlobal(&user_);
  EXPECT_EQ(nullptr, g_Weather);
  EXPECT_EQ(1, task->deleted);
  // The answer comes and goes; nothing of the freed store is touched (ASan).
  rig_.RunUntil([] { return false; }, 1500);
  EXPECT_EQ(nullptr, g_Weather);
  EXPECT_EQ(-1, Weather_GetValue(0, 0, nullptr));
  EXPECT_EQ(900, Weather_GetInterval());
}

TEST_F(WeatherTest, ServiceHoldsOneUserWhileRunning) {
  ASSERT_EQ(0, Services_InitializeGlobal());
  ASSERT_EQ(0, WeatherService_Initialize());
  ASSERT_NE(nullptr, g_WeatherService);
  Service* s = nullptr;
  ASSERT_EQ(0, Services_Get(WEATHERSERVICE_UUID, &s));
  EXPECT_STREQ("Weather", s->name);
  EXPECT_EQ(0, s->enabled);
  EXPECT_EQ(0, Service_Start(s));
  ASSERT_NE(nullptr, g_Weather);
  EXPECT_EQ(1, g_Weather->users.count);
  EXPECT_EQ(1, s->Work(s->context, 0));
  EXPECT_EQ(0, Service_Stop(s));
  EXPECT_EQ(nullptr, g_Weather);
  EXPECT_EQ(0, Service_Start(s));
  WeatherService_Dispose();
  EXPECT_EQ(nullptr, g_Weather);
  EXPECT_EQ(1, Services_Get(WEATHERSERVICE_UUID, nullptr));
  Services_DisposeGlobal();
}

// Without "weather-server" the option reads as an empty text: the built-in
// forecast API, quietly; a refused address is logged and changes nothing.
TEST(WeatherServer, AbsentOptionMeansTheBuiltInAddress) {
  EXPECT_EQ("", CheckServerSetting(Weather_SetServer, Weather_GetServer, TUVO_WEATHER_SERVER,
                                   "Weather|ERR|Weather_SetServer: refused server address"));
}

}  // namespace
