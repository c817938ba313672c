// Cost of the weather and spot-price stores' own work.
//
// 1. Project: a 75-hour forecast response (11 variables and the precipitation
//    probability, current and hourly) parsed and taken into the store by
//    Weather_Parse.
//    Reference, same run: jansson's json_loadb of the same bytes alone.
//    Expected a little above 1: the store only walks what jansson built.
// 2. Project: one statistics update (Spotprice_Update on 31 May: current price,
//    today, forward and the whole month, up to 31 x 96 slot reads).
//    Reference: the same slot reads straight from the series (TimeSeries_GetValue
//    over the same spans). Expected near 1.
// Run: build/release/bench/EnergyInputs_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "Platform/Platform.h"
#include "Spotprice/Spotprice.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"
#include "Weather/Weather.h"

namespace {

std::map<std::string, double> g_time;  // seconds per iteration of the last run

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (state.iterations() > 0) g_time[name] = elapsed / (double)state.iterations();
}

std::string Forecast() {
  const uint64_t start = 1714521600;  // 2024-05-01 00:00 UTC
  json_t* current = json_pack("{s:I,s:i}", "time", (json_int_t)(start + 600), "interval", 900);
  json_t* hourly = json_object();
  json_t* times = json_array();
  for (int i = 0; i < WEATHER_HOURS; i++) json_array_append_new(times, json_integer((json_int_t)(start + 3600 * i)));
  json_object_set_new(hourly, "time", times);
  for (int v = 0; v <= WEATHER_VARIABLES; v++) {
    const char* key = v < WEATHER_VARIABLES ? Weather_TypeVariable[v] : "precipitation_probability";
    json_object_set_new(current, key, json_real(10.5 + v));
    json_t* a = json_array();
    for (int i = 0; i < WEATHER_HOURS; i++) json_array_append_new(a, json_real(v * 10.25 + i * 0.1));
    json_object_set_new(hourly, key, a);
  }
  json_t* doc = json_pack("{s:f,s:f,s:i,s:s,s:o,s:o}", "latitude", 59.33, "longitude", 18.07, "utc_offset_seconds",
                          7200, "timezone", "Europe/Stockholm", "current", current, "hourly", hourly);
  char* text = json_dumps(doc, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(doc);
  return s;
}

const std::string& Body() {
  static std::string body = Forecast();
  return body;
}

void BM_Weather_ParseAndStore(benchmark::State& state) {
  static Weather store;
  const std::string& body = Body();
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(Weather_Parse(&store, body.data(), body.size()));
  Note(state, "parse", started);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}

void BM_Jansson_Parse(benchmark::State& state) {
  const std::string& body = Body();
  double started = Now();
  for (auto _ : state) {
    json_t* doc = json_loadb(body.data(), body.size(), 0, nullptr);
    benchmark::DoNotOptimize(doc);
    json_decref(doc);
  }
  Note(state, "jansson", started);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}

Spotprice g_store;

void BM_Spotprice_Update(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) Spotprice_Update(&g_store);
  Note(state, "update", started);
}

// The same reads without the store: today, forward, month.
void BM_Series_Reads(benchmark::State& state) {
  uint64_t wall = Platform_RealtimeMS();
  uint64_t today = Spotprice_LocalMidnight(wall);
  struct {
    uint64_t from, to;
  } spans[3] = {{today, Spotprice_LocalAddDays(today, 1)},
                {Spotprice_LocalHourStart(wall), Spotprice_LocalAddDays(today, 2)},
                {Spotprice_LocalAddDays(today, -30), wall}};
  double started = Now();
  for (auto _ : state) {
    float sum = 0;
    ComValue v;
    uint64_t t = wall;
    if (TimeSeries_GetValue(g_store.series, &t, &v, 0) == 0) sum += v.payload.f;
    for (auto& s : spans)
      for (uint64_t x = s.from; x < s.to; x += SPOTPRICE_INTERVAL_MS) {
        t = x;
        if (TimeSeries_GetValue(g_store.series, &t, &v, 0) == 0) sum += v.payload.f;
      }
    benchmark::DoNotOptimize(sum);
  }
  Note(state, "reads", started);
}

BENCHMARK(BM_Weather_ParseAndStore);
BENCHMARK(BM_Jansson_Parse);
BENCHMARK(BM_Spotprice_Update);
BENCHMARK(BM_Series_Reads);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/energybench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  g_TuvoCore.timeZoneApplied = 1;
  // 31 May 2024 22:50 local: the month span holds 31 x 96 slots.
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 31;
  tm.tm_hour = 22;
  tm.tm_min = 50;
  tm.tm_isdst = -1;
  Platform_SetRealtimeMS((uint64_t)mktime(&tm) * 1000);
  memset(&g_store, 0, sizeof g_store);
  if (Spotprice_CreateDatabase(&g_store) != 0) {
    fprintf(stderr, "no price series\n");
    return 1;
  }
  uint64_t from = Spotprice_LocalAddDays(Spotprice_LocalMidnight(Platform_RealtimeMS()), -30);
  for (int i = 0; i < 33 * 96; i++) {
    ComValue v{};
    ComValue_SetFloat(&v, (float)((i * 37) % 500) / 3.0f, 1);
    uint64_t t = from + (uint64_t)i * SPOTPRICE_INTERVAL_MS;
    TimeSeries_SetValue(g_store.series, &t, &v, 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("Forecast response of %zu bytes (75 hours):\n", Body().size());
  printf("  Weather_Parse %9.1f us   json_loadb alone %9.1f us   cost ratio %.2f\n", g_time["parse"] * 1e6,
         g_time["jansson"] * 1e6, g_time["parse"] / g_time["jansson"]);
  printf("Statistics update on 31 May (today, forward, month):\n");
  printf("  Spotprice_Update %9.1f us   same slot reads %9.1f us   cost ratio %.2f\n", g_time["update"] * 1e6,
         g_time["reads"] * 1e6, g_time["update"] / g_time["reads"]);
  TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
  TimeSeriesRegistry_Dispose();
  if (chdir("/") == 0) {
    std::string cmd = "rm -rf '" + tmpl + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "left %s\n", tmpl.c_str());
  }
  return 0;
}
