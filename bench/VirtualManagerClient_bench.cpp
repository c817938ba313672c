// Cost of a client's "point" "get" on "STRING(VirtualDevice)".
//
// Project: the request as the session layer hands it on, a Request message
// with its JSON body text: the body parsed, VirtualManager_JSON_Received (the
// point gate, the lookup of the last point of the last of 100 devices of 16
// points, the reply value) and the reply {"code", "data"} dumped as it goes out.
// Reference, same run: the same parse and dump around a handler that answers
// {} at once. The ratio is the cost of the lookup, the gate and the reply value.
// Run: build/release/bench/VirtualManagerClient_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Communication/ComMessage.h"
#include "Folder/Folder.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

namespace {

constexpr int kDevices = 100;
constexpr int kPoints = 16;

std::map<std::string, double> g_rate;
std::string g_body;
ComMessage g_message;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int MakePoints(VirtualDeviceModel*, void*, json_t*, VirtualDevice* device) {
  for (int i = 0; i < kPoints; i++) {
    json_t* p = json_pack("{s:s+, s:i, s:i}", "name", "P", std::to_string(i).c_str(), "direction", i % 2, "type",
                          ComValue_Type_DOUBLE);
    if (VirtualDevice_CreatePoint(device, p, nullptr) != 0) return -1;
  }
  return 0;
}

int Empty(void*, ComMessage*, json_t*, json_t** out, uint64_t) {
  *out = json_object();
  return 0;
}

bool Prepare() {
  static vOviDevice device;
  static CloudClientNetwork network;
  vOviDevice_Initialize(&device, nullptr, nullptr, nullptr);
  ComValue core;
  ComValue_SetString(&core, "Core", 0);
  if (vOviDevice_CreateSession(&device, nullptr, &core, nullptr, nullptr, &g_TuvoCore.coreSession) != 0) return false;
  network.device = &device;
  g_CloudNetwork = &network;
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0)
    return false;
  VirtualDeviceModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Benchmark");
  if (model == nullptr) return false;
  model->create = MakePoints;
  VirtualDevice* last = nullptr;
  for (int i = 0; i < kDevices; i++) {
    json_t* j = json_pack("{s:s+, s:{}}", "name", "Device ", std::to_string(i).c_str(), "data");
    int rc = VirtualManager_CreateDevice("BENCH", j, &last);
    json_decref(j);
    if (rc != 0) return false;
  }
  g_body = std::string("{\"cmd\":\"get\",\"id\":\"") + last->id.text + ".P" + std::to_string(kPoints - 1) + "\"}";
  ComMessage_Initialize(&g_message, ComMessage_Type_Request, 0);
  ComMessage_SetMethodString(&g_message, "point");
  return true;
}

// One request: parse, handle, dump the reply. The reply's code, -1000 when none.
int RoundTrip(vOviSession_JSONReceivedFunc handler) {
  json_t* body = json_loads(g_body.c_str(), 0, nullptr);
  json_t* out = nullptr;
  int code = handler(g_VirtualManager, &g_message, body, &out, 1000);
  json_decref(body);
  json_t* reply = json_object();
  json_object_set_new(reply, "code", json_integer(code));
  if (out != nullptr) json_object_set_new(reply, "data", out);
  char* text = json_dumps(reply, JSON_COMPACT);
  benchmark::DoNotOptimize(text);
  free(text);
  json_decref(reply);
  return out != nullptr ? code : -1000;
}

void Run(benchmark::State& state, const char* name, vOviSession_JSONReceivedFunc handler) {
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(handler));
  state.SetItemsProcessed((int64_t)state.iterations());
  if (state.iterations() > 0) g_rate[name] = (double)state.iterations() / (Now() - started);
}

void BM_PointGet(benchmark::State& state) { Run(state, "point get", VirtualManager_JSON_Received); }
void BM_EmptyHandler(benchmark::State& state) { Run(state, "empty handler", Empty); }

BENCHMARK(BM_PointGet)->MinTime(0.5);
BENCHMARK(BM_EmptyHandler)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/VirtualManagerClient_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  if (!Prepare() || RoundTrip(VirtualManager_JSON_Received) != 0) {
    fprintf(stderr, "the device manager could not be set up, or \"point\" \"get\" failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\"point\" \"get\" of the last point of %d devices of %d points:\n", kDevices, kPoints);
  printf("  handler %10.0f requests/s   empty handler %10.0f requests/s   ratio %.2f\n", g_rate["point get"],
         g_rate["empty handler"], g_rate["point get"] > 0 ? g_rate["empty handler"] / g_rate["point get"] : 0);
  ComMessage_Dispose(&g_message);
  VirtualManager_Dispose();
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
