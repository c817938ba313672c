// Value frames per second through the Modbus daemon link.
//
// 1. Project: the stand-in daemon (tests/ModbusDaemonStandIn of this build, mode
//    "flood": value frames of two registers without end, 64 per write) spawned
//    and connected by a ModbusDaemon; the link's step is run in a loop (waiting
//    on the socket when a step found nothing, as the main loop's sleep does) and
//    the owner callback counts the frames.
// 2. Reference, same run: the same bytes written by a child process into a
//    Unix socket pair, read back by a raw recv loop that splits them into
//    frames by their headers.
//
// Run: build/release/bench/ModbusDaemon_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Modbus/ModbusDaemon.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

constexpr int kBatch = 1000;
std::map<std::string, double> g_rate;
long g_frames = 0;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string StandIn() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));            // .../bench
  return dir.substr(0, dir.rfind('/')) + "/tests/ModbusDaemonStandIn";
}

void Count(const uint8_t* frame, const uint8_t* payload, void* ctx) {
  (void)frame;
  (void)payload;
  (void)ctx;
  g_frames++;
}

void BM_ModbusDaemonLink(benchmark::State& state) {
  char root[] = "/tmp/modbus-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string tmp = std::string(root) + "/tmp";
  mkdir(tmp.c_str(), 0700);
  Platform_SetRoot(root);
  setenv("MODBUS_STANDIN_MODE", "flood", 1);
  StateMachineWorker_Initialize();
  static ModbusDaemon d;
  std::string path = StandIn();
  if (ModbusDaemon_InitializeTCP(&d, "127.0.0.1", 1502, path.c_str(), Count, nullptr, nullptr) != 0) {
    state.SkipWithError("link refused");
    return;
  }
  // Steps by hand: the pauses after the spawn are the worker's, not ours.
  double until = Now() + 5;
  while (!ModbusDaemon_IsReady(&d) && Now() < until) {
    ModbusDaemon_Work(&d);
    usleep(1000);
  }
  if (!ModbusDaemon_IsReady(&d)) {
    state.SkipWithError("stand-in not connected (is it built?)");
    ModbusDaemon_Dispose(&d);
    return;
  }
  g_frames = 0;
  double t0 = Now();
  long total = 0;
  for (auto _ : state) {
    long want = g_frames + kBatch;
    while (g_frames < want && ModbusDaemon_IsReady(&d)) {
      long before = g_frames;
      ModbusDaemon_Work(&d);
      // Nothing there: wait for the socket as the main loop's sleep does
      // (a spinning reader would only take the writer's processor).
      if (g_frames == before) {
        struct pollfd p = {d.socket, POLLIN, 0};
        poll(&p, 1, 10);
      }
    }
    total += kBatch;
  }
  g_rate["link"] = (double)total / (Now() - t0);
  state.SetItemsProcessed(total);
  ModbusDaemon_Dispose(&d);
  StateMachineWorker_Dispose();
  unsetenv("MODBUS_STANDIN_MODE");
  Platform_SetRoot(nullptr);
  rmdir(tmp.c_str());
  rmdir(root);
}

void BM_RawRecv(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const uint8_t frame[13] = {4, 0, 10, 1, 3, 0, 100, 0, 2, 0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 64; i++) chunk.insert(chunk.end(), frame, frame + sizeof frame);
    for (;;) {
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t w = send(fds[1], chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (w <= 0) _exit(0);
        off += (size_t)w;
      }
    }
  }
  close(fds[1]);
  uint8_t buf[4096];
  size_t fill = 0;
  long frames = 0, total = 0;
  double t0 = Now();
  for (auto _ : state) {
    long want = frames + kBatch;
    while (frames < want) {
      ssize_t n = recv(fds[0], buf + fill, sizeof buf - fill, 0);
      if (n <= 0) break;
      fill += (size_t)n;
      size_t at = 0;
      while (fill - at >= 3) {
        size_t len = 3 + (size_t)((buf[at + 1] << 8) | buf[at + 2]);
        if (fill - at < len) break;
        frames++;
        at += len;
      }
      memmove(buf, buf + at, fill - at);
      fill -= at;
    }
    total += kBatch;
  }
  g_rate["raw"] = (double)total / (Now() - t0);
  state.SetItemsProcessed(total);
  close(fds[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

BENCHMARK(BM_ModbusDaemonLink);
BENCHMARK(BM_RawRecv);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double a = g_rate["link"], b = g_rate["raw"];
  printf("\nModbus value frames (13 bytes) from the daemon to the owner (project / reference measured in this run):\n");
  if (b > 0) printf("  ModbusDaemon link %10.0f frames/s   raw recv loop %10.0f frames/s   ratio %.3f\n", a, b, a / b);
  return 0;
}
