// Value frames per second into the points of a Modbus master device.
//
// 1. Project: a master device of 64 points (uint32_be, two registers each, 128
//    registers at addresses 0..127, scale 0.5) in a real device manager; one
//    value frame carrying all 128 registers goes through
//    ModbusMasterDevice_OnValue, which finds each register's point, combines
//    and publishes 64 values.
// 2. Reference, same run: a plain big-endian decode of the same frame into 64
//    floats (the same arithmetic, no points).
//
// Run: build/release/bench/ModbusMasterDevice_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Modbus/ModbusMaster.h"
#include "Modbus/ModbusMasterDevice.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

namespace {

std::map<std::string, double> g_rate;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::vector<uint8_t> Frame(uint32_t seed) {
  std::vector<uint8_t> p = {1, 3, 0, 0, 0, 128};
  for (int i = 0; i < 128; i++) {
    uint16_t v = (uint16_t)(seed * 31 + (uint32_t)i * 7);
    p.push_back((uint8_t)(v >> 8));
    p.push_back((uint8_t)v);
  }
  return p;
}

void BM_MasterDeviceOnValue(benchmark::State& state) {
  char dir[] = "/tmp/modbus-device-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    state.SkipWithError("no folder");
    return;
  }
  // The manager's sessions need a Core session and a cloud network's device.
  static vOviDevice vdevice;
  static CloudClientNetwork network;
  vOviDevice_Initialize(&vdevice, nullptr, nullptr, nullptr);
  ComValue core;
  ComValue_SetString(&core, "Core", 0);
  vOviDevice_CreateSession(&vdevice, nullptr, &core, nullptr, nullptr, &g_TuvoCore.coreSession);
  network.device = &vdevice;
  g_CloudNetwork = &network;
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0) {
    state.SkipWithError("no device manager");
    return;
  }
  ModbusMasterRegistry_InitializeGlobal("/nonexistent");
  MBS_Register();
  std::string points;
  for (int i = 0; i < 64; i++)
    points += (i ? "," : "") + std::string("{\"name\":\"p") + std::to_string(i) +
              "\",\"direction\":1,\"type\":10,\"combine\":\"uint32_be\",\"scale\":0.5,\"registers\":[{\"address\":" +
              std::to_string(2 * i) + "},{\"address\":" + std::to_string(2 * i + 1) + "}]}";
  json_t* json = json_loads(("{\"id\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"bench\",\"data\":{"
                             "\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"points\":[" +
                             points + "]}}")
                                .c_str(),
                            0, nullptr);
  VirtualDevice* device = nullptr;
  if (VirtualManager_CreateDevice("MBS", json, &device) != 0 || device->handle == nullptr) {
    state.SkipWithError("device not made");
    return;
  }
  json_decref(json);
  ModbusMasterDevice* md = static_cast<ModbusMasterDevice*>(device->handle);
  std::vector<uint8_t> frames[2] = {Frame(1), Frame(2)};
  long n = 0;
  double t0 = Now();
  for (auto _ : state) {
    const std::vector<uint8_t>& f = frames[n & 1];
    ModbusMasterDevice_OnValue(md, f.data(), (int)f.size());
    n++;
  }
  g_rate["device"] = (double)n / (Now() - t0);
  state.SetItemsProcessed(n);
  MBS_Destroy(nullptr, device->id.text);
  ModbusMasterRegistry_DisposeGlobal();
  VirtualManager_Dispose();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  system((std::string("rm -rf '") + dir + "'").c_str());
}

void BM_PlainDecode(benchmark::State& state) {
  std::vector<uint8_t> frames[2] = {Frame(1), Frame(2)};
  float out[64];
  long n = 0;
  double t0 = Now();
  for (auto _ : state) {
    const std::vector<uint8_t>& f = frames[n & 1];
    for (int i = 0; i < 64; i++) {
      const uint8_t* r = f.data() + 6 + 4 * i;
      uint32_t v = ((uint32_t)r[0] << 24) | ((uint32_t)r[1] << 16) | ((uint32_t)r[2] << 8) | r[3];
      out[i] = (float)v * 0.5f;
    }
    benchmark::DoNotOptimize(out);
    n++;
  }
  g_rate["plain"] = (double)n / (Now() - t0);
  state.SetItemsProcessed(n);
}

BENCHMARK(BM_MasterDeviceOnValue);
BENCHMARK(BM_PlainDecode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double a = g_rate["device"], b = g_rate["plain"];
  printf("\nValue frames of 128 registers for 64 mapped points (project / reference measured in this run):\n");
  if (b > 0) printf("  ModbusMasterDevice_OnValue %10.0f frames/s   plain decode %10.0f frames/s   ratio %.4f\n", a, b, a / b);
  return 0;
}
