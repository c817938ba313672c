// Cost of the message record's JSON body (the network header with its eight
// ComValue fields is measured beside memcpy in vOvi_bench).
//
// A 2 KiB JSON body set with ComMessage_SetJSON (dump, then the compressed form,
// since it is above 499 bytes) and read back with ComMessage_ReadJSON (inflate,
// then parse), beside zlib's own compress and uncompress of the same text. The
// difference is jansson's dump and parse and the buffers.
//
// Run: build/release/bench/ComMessage_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"

namespace {

std::map<std::string, double> g_rate;  // operations per second

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Record(const std::string& name, double n, double seconds) {
  if (seconds > 0) g_rate[name] = n / seconds;
}

// A 2 KiB body as services send it: an array of point records.
std::string JsonText2K() {
  json_t* root = json_object();
  json_t* points = json_array();
  json_object_set_new(root, "points", points);
  for (int i = 0; json_dumpb(root, NULL, 0, JSON_COMPACT) < 2048 - 80; i++) {
    json_t* p = json_object();
    char name[32];
    snprintf(name, sizeof name, "room %d temperature", i);
    json_object_set_new(p, "name", json_string(name));
    json_object_set_new(p, "value", json_real(20.5 + i * 0.25));
    json_object_set_new(p, "unit", json_string("C"));
    json_object_set_new(p, "writable", json_boolean(i % 3 == 0));
    json_array_append_new(points, p);
  }
  char* text = json_dumps(root, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(root);
  return s;
}

size_t g_jsonBytes = 0, g_packedBytes = 0;

void BM_JsonBody_SetRead(benchmark::State& state) {
  std::string text = JsonText2K();
  g_jsonBytes = text.size();
  json_error_t error;
  json_t* json = json_loads(text.c_str(), 0, &error);
  double n = 0, t0 = Now();
  for (auto _ : state) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    if (ComMessage_SetJSON(&m, json) != 0) {
      state.SkipWithError("set failed");
      ComMessage_Dispose(&m);
      break;
    }
    g_packedBytes = m.body.length;
    json_t* back = ComMessage_ReadJSON(&m);
    if (back == NULL) {
      state.SkipWithError("read failed");
      ComMessage_Dispose(&m);
      break;
    }
    json_decref(back);
    ComMessage_Dispose(&m);
    n++;
  }
  Record("json", n, Now() - t0);
  json_decref(json);
}

void BM_JsonBody_ZlibCompressUncompress(benchmark::State& state) {
  std::string text = JsonText2K();
  std::vector<uint8_t> packed(compressBound(text.size())), back(text.size());
  double n = 0, t0 = Now();
  for (auto _ : state) {
    uLongf packedLen = packed.size(), backLen = back.size();
    if (compress2(packed.data(), &packedLen, (const Bytef*)text.data(), text.size(), 6) != Z_OK ||
        uncompress(back.data(), &backLen, packed.data(), packedLen) != Z_OK) {
      state.SkipWithError("zlib failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
    n++;
  }
  Record("zlib", n, Now() - t0);
}

BENCHMARK(BM_JsonBody_SetRead);
BENCHMARK(BM_JsonBody_ZlibCompressUncompress);

void Ratio(const char* what, const std::string& mine, const std::string& ref, const char* unit) {
  if (!g_rate.count(mine) || !g_rate.count(ref) || g_rate[ref] <= 0) return;
  printf("  %-40s %11.0f %s   reference %11.0f %s   ratio %.3f\n", what, g_rate[mine], unit, g_rate[ref], unit,
         g_rate[mine] / g_rate[ref]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nMessage wire forms (project / reference measured in this run):\n");
  printf("  JSON body of %zu bytes, %zu bytes compressed\n", g_jsonBytes, g_packedBytes);
  Ratio("JSON body set+read vs zlib compress+uncompress", "json", "zlib", "/s");
  return 0;
}
