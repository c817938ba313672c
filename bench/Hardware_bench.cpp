// Cost of one pass of the board's work (the link and the board object) with 64
// I/Os mirrored as points, once with every value due (each pass hands one value
// to the link) and once with none due, beside one pass of the empty task
// worker (no tasks, no throttle sleep), the least a main-loop pass costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Folder/Folder.h"
#include "Hardware/Hardware.h"
#include "Hardware/HardwareStorage.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

namespace {

constexpr int kIos = 64;
uint64_t g_now = 10000000;
std::map<std::string, double> g_rate;
HardwareStorage g_storage;
vOviLink g_link;
uint64_t g_bytes = 0;

uint64_t Clock(void) { return g_now; }
uint64_t TransportClock(void*) { return g_now; }
int PortOpen(void*) { return 0; }
int PortRead(void*, void*, int) { return 0; }
int PortWrite(void*, const void*, int length) {
  g_bytes += (uint64_t)length;
  return length;
}
int PortClose(void*) { return 1; }

bool Prepare() {
  static vOviDevice device;
  static CloudClientNetwork network;
  vOviDevice_Initialize(&device, nullptr, nullptr, nullptr);
  ComValue core;
  ComValue_SetString(&core, "Core", 0);
  if (vOviDevice_CreateSession(&device, nullptr, &core, nullptr, nullptr, &g_TuvoCore.coreSession) != 0) return false;
  network.device = &device;
  g_CloudNetwork = &network;
  VirtualPoint_SetClock(Clock);
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0)
    return false;
  if (HardwareStorage_Start(&g_storage, HARDWARESTORAGE_FILE) != 0) return false;
  vOviLink_Initialize(&g_link, nullptr, PortOpen, PortRead, PortWrite, PortClose);
  if (Hardware_InitializeGlobal(HARDWARE_MODE_CONTROLLER, &g_link, &g_storage.fs) != 0) return false;
  Hardware* b = g_Hardware;
  vOviTransport_SetClock(&b->transport, TransportClock, nullptr);
  b->peripheralCount = kIos;
  if (Hardware_ConfigurePeripherals(b) != 0 || b->peripherals.count != kIos) return false;
  int i = 0;
  for (LinkedListNode* n = b->peripherals.first; n != nullptr; n = n->next, i++) {
    Peripheral* p = (Peripheral*)n->item;
    Peripheral_Setup(p, (uint8_t)i, i % 2 ? PERIPHERAL_TYPE_DIGITAL_OUTPUT : PERIPHERAL_TYPE_ANALOG_INPUT,
                     i % 2 ? PERIPHERAL_DIRECTION_MWSR : PERIPHERAL_DIRECTION_MRSW, ("IO" + std::to_string(i)).c_str());
    p->enabled = 1;
    p->syncState = PERIPHERAL_SYNC_DONE;
    p->remoteReceived = 1;
    ComValue_SetFloat(&p->remoteValue, 20.5f, 1);
    if (Peripheral_SyncVirtualPoint(p) != 0 || p->point == nullptr) return false;
  }
  b->synced = 1;
  b->syncTimerArmed = 1;
  b->nextSync = 0;
  b->nextHeartbeat = UINT64_MAX;
  return true;
}

void Pass() {
  vOviLink_Work(&g_link, nullptr, g_now);
  Hardware_Work(g_Hardware, g_now);
}

// The reference: a worker without a single task; its pass still pays the
// usleep(0) that ends every main-loop pass.
void BM_EmptyWorkerPass(benchmark::State& state) {
  StateMachineWorker_Initialize();
  StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work(NULL));
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  g_rate["empty"] = ns / (double)state.iterations();
  StateMachineWorker_Dispose();
}
BENCHMARK(BM_EmptyWorkerPass)->MinTime(0.5);

void BM_HardwareWork_ValuesDue(benchmark::State& state) {
  static bool prepared = false;
  if (!prepared && !(prepared = Prepare())) {
    state.SkipWithError("the board could not be set up");
    return;
  }
  uint64_t bytes = g_bytes;
  uint64_t pass = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Every value due again once the rotation went round (one value per pass).
    if (pass++ % kIos == 0)
      for (LinkedListNode* n = g_Hardware->peripherals.first; n != nullptr; n = n->next)
        ((Peripheral*)n->item)->nextSendTime = 0;
    g_now++;
    Pass();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  g_rate["due"] = ns / (double)state.iterations();
  state.counters["bytes/pass"] = (double)(g_bytes - bytes) / (double)state.iterations();
}
BENCHMARK(BM_HardwareWork_ValuesDue)->MinTime(0.5);

void BM_HardwareWork_NoneDue(benchmark::State& state) {
  for (LinkedListNode* n = g_Hardware->peripherals.first; n != nullptr; n = n->next)
    ((Peripheral*)n->item)->nextSendTime = UINT64_MAX - 1;
  // Empty the transport's queue left by the previous run.
  for (int i = 0; i < 4000; i++) Pass();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    g_now++;
    Pass();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  g_rate["none"] = ns / (double)state.iterations();
}
BENCHMARK(BM_HardwareWork_NoneDue)->MinTime(0.5);


}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/Hardware_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double empty = g_rate["empty"];
  printf("One board pass (link + Hardware_Work) with %d I/Os as points, beside an empty worker pass:\n", kIos);
  printf("  values due %8.1f ns/pass   none due %8.1f ns/pass   empty worker %8.1f ns/pass   ratios %.3f / %.3f\n",
         g_rate["due"], g_rate["none"], empty, empty > 0 ? g_rate["due"] / empty : 0,
         empty > 0 ? g_rate["none"] / empty : 0);
  Hardware_DisposeGlobal();
  HardwareStorage_Stop(&g_storage);
  VirtualManager_Dispose();
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
