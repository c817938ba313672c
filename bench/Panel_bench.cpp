// Cost of the front panel's frame path.
//
// 1. Display_Update into a capturing flush (the dirty map is computed, the
//    flush called, the shadow copied): with one changed 16-column block and
//    with every block changed. Reference, same run: memcmp and memcpy of the
//    1024-byte buffer.
// 2. Bridge frames per second over a pty: I2C_Serial_Write of one 17-byte
//    display-data frame (21 bytes on the wire) on a connected bridge, the far
//    side draining. Reference: a raw write() of the same 21 bytes.
// Run: build/release/bench/Panel_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Quorvane/Display/Display.h"
#include "Quorvane/I2C_Serial/I2C_Serial.h"
#include "Serial/Serial.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

std::map<std::string, double> g_ns;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  state.SetItemsProcessed((int64_t)state.iterations());
  if (state.iterations() > 0) g_ns[name] = (Now() - started) * 1e9 / (double)state.iterations();
}

int g_flushes = 0;
int Capture(const uint8_t* buffer, const uint8_t* dirty, void*) {
  benchmark::DoNotOptimize(buffer);
  benchmark::DoNotOptimize(dirty);
  g_flushes++;
  return 0;
}

void BM_UpdateOneBlock(benchmark::State& state) {
  Display* d = nullptr;
  Display_Initialize(128, 64, Capture, nullptr, &d);
  for (int i = 0; i < 4; i++) Display_Update(d, 0);
  d->updateCount = 5;
  int flip = 0;
  double started = Now();
  for (auto _ : state) {
    d->buffer[300] = (uint8_t)(++flip);
    if (d->updateCount % 100 == 99) d->updateCount++;  // keep the periodic full flush out
    benchmark::DoNotOptimize(Display_Update(d, 0));
  }
  Note(state, "one", started);
  Display_Dispose(d);
}

void BM_UpdateWholeScreen(benchmark::State& state) {
  Display* d = nullptr;
  Display_Initialize(128, 64, Capture, nullptr, &d);
  for (int i = 0; i < 4; i++) Display_Update(d, 0);
  int flip = 0;
  double started = Now();
  for (auto _ : state) {
    ++flip;
    for (int b = 0; b < 64; b++) d->buffer[b * 16] = (uint8_t)flip;
    benchmark::DoNotOptimize(Display_Update(d, 0));
  }
  Note(state, "all", started);
  Display_Dispose(d);
}

void BM_MemcmpMemcpy(benchmark::State& state) {
  static uint8_t a[1024], b[1024];
  double started = Now();
  for (auto _ : state) {
    a[300]++;
    benchmark::DoNotOptimize(memcmp(a, b, sizeof a));
    memcpy(b, a, sizeof a);
    benchmark::ClobberMemory();
  }
  Note(state, "mem", started);
}

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) return;
    slave = name;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  void Drain() {
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  }
};

int PortOpen(void* c) { return Serial_Open((Serial*)c); }

void BM_BridgeFrames(benchmark::State& state) {
  Pty pty;
  Serial port;
  Serial_Initialize(&port, pty.slave.c_str(), 115200, 'n', 8, 1);
  I2C_Serial* b = nullptr;
  StateMachineWorker_Initialize();
  I2C_Serial_Initialize(nullptr, nullptr, &b);
  b->transport = {&port, PortOpen, Serial_PortRead, Serial_PortWrite, Serial_PortClose, nullptr, nullptr};
  Serial_Open(&port);
  b->linkState = I2C_SERIAL_LINK_CONNECTED;
  uint8_t frame[17] = {0x40};
  double started = Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(I2C_Serial_Write(b, 0x78, frame, 17));
    pty.Drain();
  }
  Note(state, "bridge", started);
  I2C_Serial_Dispose(b);
  Serial_Dispose(&port);
  StateMachineWorker_Dispose();
}

void BM_RawWrites(benchmark::State& state) {
  Pty pty;
  Serial port;
  Serial_Initialize(&port, pty.slave.c_str(), 115200, 'n', 8, 1);
  Serial_Open(&port);
  uint8_t wire[21] = {0xFF, 17, 0x78, 0x40};
  wire[20] = 0x1F;
  double started = Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(port.fd, wire, sizeof wire));
    pty.Drain();
  }
  Note(state, "raw", started);
  Serial_Dispose(&port);
}

BENCHMARK(BM_UpdateOneBlock)->MinTime(0.3);
BENCHMARK(BM_UpdateWholeScreen)->MinTime(0.3);
BENCHMARK(BM_MemcmpMemcpy)->MinTime(0.3);
BENCHMARK(BM_BridgeFrames)->MinTime(0.3);
BENCHMARK(BM_RawWrites)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double mem = g_ns["mem"];
  printf("Display_Update, 1024-byte buffer:\n");
  printf("  one changed block %7.0f ns   whole screen %7.0f ns   memcmp+memcpy %7.0f ns   ratios %.1f / %.1f\n",
         g_ns["one"], g_ns["all"], mem, mem > 0 ? g_ns["one"] / mem : 0, mem > 0 ? g_ns["all"] / mem : 0);
  printf("Bridge over a pty, 17-byte data frame:\n");
  printf("  I2C_Serial_Write %7.0f frames/s   raw write() %7.0f frames/s   ratio %.2f\n",
         g_ns["bridge"] > 0 ? 1e9 / g_ns["bridge"] : 0, g_ns["raw"] > 0 ? 1e9 / g_ns["raw"] : 0,
         g_ns["bridge"] > 0 ? g_ns["raw"] / g_ns["bridge"] : 0);
  return 0;
}
