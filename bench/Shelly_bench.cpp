// Cost of the Shelly catalog operations.
//
// 1. Project: ShellyDescriptor_Match of every one of the 147 catalog
//    identities (one op = all 147). Reference: a strcmp loop of each identity's
//    key over all 147 keys (the least a lookup by key can do).
// 2. Project: ShellyDescriptor_ExtractValue of "meters/0/power" from a parsed
//    gen-1 status answer plus the parse. Reference: the bare jansson parse of
//    the same answer.
// Run: build/release/bench/Shelly_bench
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Shelly/ShellyDescriptor.h"

namespace {

std::map<std::string, double> g_rate;
std::vector<ShellyIdentity> g_ids;
std::vector<std::string> g_keys;
const char* kStatus =
    "{\"wifi_sta\":{\"connected\":true,\"ssid\":\"site\",\"ip\":\"192.168.1.20\",\"rssi\":-61},\"cloud\":{\"enabled\":"
    "false,\"connected\":false},\"time\":\"12:03\",\"unixtime\":1719830580,\"serial\":412,\"has_update\":false,"
    "\"mac\":\"A8032ABE54DC\",\"relays\":[{\"ison\":true,\"has_timer\":false,\"timer_remaining\":0,\"overpower\":"
    "false,\"source\":\"http\"}],\"meters\":[{\"power\":1234.567,\"overpower\":0.00,\"is_valid\":true,\"timestamp\":"
    "1719830580,\"counters\":[12.3,11.9,12.5],\"total\":892341}],\"temperature\":41.2,\"overtemperature\":false,"
    "\"uptime\":86400,\"ram_total\":51264,\"ram_free\":39612,\"fs_size\":233681,\"fs_free\":162648}";

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

void BM_Match(benchmark::State& state) {
  double t = Now();
  for (auto _ : state)
    for (const ShellyIdentity& id : g_ids) benchmark::DoNotOptimize(ShellyDescriptor_Match(&id));
  Note(state, "match", t);
}

void BM_MatchRef(benchmark::State& state) {
  double t = Now();
  for (auto _ : state)
    for (const std::string& k : g_keys) {
      size_t hit = 0;
      for (size_t i = 0; i < g_keys.size(); i++)
        if (strcmp(k.c_str(), g_keys[i].c_str()) == 0) hit = i;
      benchmark::DoNotOptimize(hit);
    }
  Note(state, "match_ref", t);
}

void BM_Extract(benchmark::State& state) {
  double t = Now();
  ComValue v;
  for (auto _ : state) {
    json_t* j = json_loads(kStatus, 0, NULL);
    benchmark::DoNotOptimize(ShellyDescriptor_ExtractValue(j, "meters/0/power", ComValue_Type_FLOAT, &v));
    json_decref(j);
  }
  Note(state, "extract", t);
}

void BM_ExtractRef(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) {
    json_t* j = json_loads(kStatus, 0, NULL);
    benchmark::DoNotOptimize(j);
    json_decref(j);
  }
  Note(state, "extract_ref", t);
}

BENCHMARK(BM_Match);
BENCHMARK(BM_MatchRef);
BENCHMARK(BM_Extract);
BENCHMARK(BM_ExtractRef);

void Ratio(const char* what, const char* ours, const char* ref) {
  if (g_rate.count(ours) == 0 || g_rate.count(ref) == 0) return;
  printf("%-48s %12.1f op/s   reference %12.1f op/s   ratio %.2f\n", what, g_rate[ours], g_rate[ref],
         g_rate[ref] / g_rate[ours]);
}

}  // namespace

int main(int argc, char** argv) {
  if (ShellyDescriptor_Load() != 0) return 1;
  json_t* doc = json_loads(g_ShellyCatalogText, 0, NULL);
  size_t i;
  json_t* d;
  json_array_foreach(json_object_get(doc, "devices"), i, d) {
    json_t* m = json_object_get(d, "match");
    ShellyIdentity id;
    memset(&id, 0, sizeof id);
    id.gen = (int)json_integer_value(json_object_get(m, "gen"));
    const char* type = json_string_value(json_object_get(m, "type"));
    const char* model = json_string_value(json_object_get(m, "model"));
    const char* profile = json_string_value(json_object_get(m, "profile"));
    snprintf(id.type, sizeof id.type, "%s", type != NULL ? type : "");
    snprintf(id.model, sizeof id.model, "%s", model != NULL ? model : "");
    snprintf(id.profile, sizeof id.profile, "%s", profile != NULL ? profile : "");
    g_ids.push_back(id);
    g_keys.push_back(std::string(type != NULL ? type : model) + (profile != NULL ? profile : ""));
  }
  json_decref(doc);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("Match of all 147 identities vs strcmp key loop", "match", "match_ref");
  Ratio("status parse + ExtractValue vs bare parse", "extract", "extract_ref");
  ShellyDescriptor_Dispose();
  return 0;
}
