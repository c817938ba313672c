// Cost of one front-panel render tick that redraws a page.
//
// 1. Project: OledService_RenderTick on a page of 50 elements (texts, values,
//    lines, rectangles, circles, a button, LEDs), five of its values changing
//    every tick, a redraw asked each time, flushing into a capturing operation.
//    The service reads values through its view context; here the context reads
//    a small table instead of the device manager.
// 2. Reference, same run: Display_Clear, and a memcpy of the 1024-byte buffer.
// Run: build/release/bench/Oled_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Platform/Platform.h"
#include "Quorvane/Oled/OledService.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

std::map<std::string, double> g_ns;
double g_values[5];

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  state.SetItemsProcessed((int64_t)state.iterations());
  if (state.iterations() > 0) g_ns[name] = (Now() - started) * 1e9 / (double)state.iterations();
}

int Capture(const uint8_t* buffer, const uint8_t* dirty, void*) {
  benchmark::DoNotOptimize(buffer);
  benchmark::DoNotOptimize(dirty);
  return 0;
}

int BenchPoint(const char* address, OledPointReading* out, void*) {
  int i = address[1] - '0';
  if (address[0] != 'v' || i < 0 || i > 4) return 0;
  memset(out, 0, sizeof *out);
  out->kind = OLEDVIEW_NUMBER;
  out->number = g_values[i];
  out->unit = "C";
  return 1;
}

std::string Page() {
  std::string e;
  auto add = [&](const std::string& s) { e += (e.empty() ? "" : ",") + s; };
  for (int i = 0; i < 5; i++) {
    add("{\"type\":\"Value\",\"x\":70,\"y\":" + std::to_string(2 + 12 * i) + ",\"point\":\"v" + std::to_string(i) +
        "\",\"decimals\":1,\"showUnit\":true,\"align\":\"right\"}");
  }
  for (int i = 0; i < 10; i++) add("{\"type\":\"Text\",\"x\":2,\"y\":" + std::to_string(2 + 12 * i) + ",\"text\":\"Room " + std::to_string(i) + "\"}");
  for (int i = 0; i < 10; i++) add("{\"type\":\"Line\",\"x\":0,\"y\":" + std::to_string(12 * i) + ",\"x2\":127,\"y2\":" + std::to_string(12 * i + 3) + "}");
  for (int i = 0; i < 10; i++) add("{\"type\":\"Rectangle\",\"x\":" + std::to_string(80 + i) + ",\"y\":" + std::to_string(5 * i) + ",\"width\":20,\"height\":8,\"fill\":" + (i % 2 ? "true" : "false") + "}");
  for (int i = 0; i < 10; i++) add("{\"type\":\"Circle\",\"x\":110,\"y\":" + std::to_string(6 * i) + ",\"radius\":5}");
  for (int i = 0; i < 4; i++) add("{\"type\":\"Led\",\"x\":120,\"y\":" + std::to_string(10 * i + 5) + ",\"point\":\"v" + std::to_string(i) + "\"}");
  add("{\"type\":\"Button\",\"x\":40,\"y\":100,\"width\":40,\"height\":14,\"text\":\"OK\",\"link\":\"P\"}");
  return "{\"id\":\"P\",\"elements\":[" + e + "]}";
}

void BM_RenderTick(benchmark::State& state) {
  Display* d = nullptr;
  Display_Initialize(128, 64, Capture, nullptr, &d);
  json_error_t err;
  json_t* page = json_loads(Page().c_str(), 0, &err);
  OledService_RegisterPage("bench", page);
  json_decref(page);
  g_OledService->view.point = BenchPoint;
  OledNav_Push(&g_OledService->nav, "P");
  uint64_t now = 1000000;
  int k = 0;
  double started = Now();
  for (auto _ : state) {
    for (int i = 0; i < 5; i++) g_values[i] = 20.0 + 0.1 * (k + i);
    k++;
    g_OledService->wake = 1;
    g_OledService->nav.redraw = 1;
    now += 10;
    OledService_RenderTick(d, now);
  }
  Note(state, "tick", started);
  Display_Dispose(d);
}

void BM_ClearAndCopy(benchmark::State& state) {
  Display* d = nullptr;
  Display_Initialize(128, 64, Capture, nullptr, &d);
  double started = Now();
  for (auto _ : state) {
    Display_Clear(d);
    benchmark::ClobberMemory();
  }
  Note(state, "clear", started);
  started = Now();
  static uint8_t copy[1024];
  for (int i = 0; i < 2000000; i++) {
    d->buffer[i & 1023]++;
    uint8_t* volatile to = copy;  // the copy must happen every time
    memcpy(to, d->buffer, sizeof copy);
    benchmark::DoNotOptimize(copy[i & 1023]);
  }
  g_ns["memcpy"] = (Now() - started) * 1e9 / 2000000;
  Display_Dispose(d);
}

BENCHMARK(BM_RenderTick)->MinTime(0.5);
BENCHMARK(BM_ClearAndCopy)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/Oled_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) return 1;
  StateMachineWorker_Initialize();
  Services_InitializeGlobal();
  if (OledService_Initialize() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double tick = g_ns["tick"];
  printf("Render tick, 50-element page, 5 values changing, redrawn every tick:\n");
  printf("  %8.0f ticks/s (%.0f ns)   Display_Clear %.0f ns   memcpy 1024 B %.0f ns   ratios %.0f / %.0f\n",
         tick > 0 ? 1e9 / tick : 0, tick, g_ns["clear"], g_ns["memcpy"], g_ns["clear"] > 0 ? tick / g_ns["clear"] : 0,
         g_ns["memcpy"] > 0 ? tick / g_ns["memcpy"] : 0);
  OledService_Dispose();
  Services_DisposeGlobal();
  StateMachineWorker_Dispose();

  std::string rm = "rm -rf '" + tmpl + "'";
  if (system(rm.c_str()) != 0) return 0;
  return 0;
}
