// Frames per second through the framed link of a byte port.
//
// 1. Project: two vOviLink instances back to back on a Unix socket pair (the
//    shape of a serial line), the sender's layer above offering bursts of 32
//    data frames, the receiver counting what its layer above gets; both links
//    worked in turn as the main loop works them (one read of up to 512 bytes and
//    one write per pass each).
// 2. Reference, same run: the same frame bytes written frame by frame to the
//    same kind of socket pair and read back in 8 KiB reads.
// Bodies of 100 and 500 bytes.
//
// Run: build/release/bench/vOviLink_bench
#include <benchmark/benchmark.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "crc16/crc16.h"
#include "portability/portability.h"
#include "vOvi/vOviLink.h"

namespace {

constexpr int kBurst = 32;
std::map<std::string, double> g_rate;  // frames per second

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int PortRead(void* context, void* buffer, int size) {
  ssize_t n = read(*(int*)context, buffer, (size_t)size);
  return n > 0 ? (int)n : 0;
}

int PortWrite(void* context, const void* data, int length) {
  ssize_t n = write(*(int*)context, data, (size_t)length);
  return n > 0 ? (int)n : 0;
}

struct Ends {
  int fds[2] = {-1, -1};
  Ends() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Ends() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

struct Upper {
  size_t body = 100;
  int toSend = 0;
  long received = 0;
  static int Next(void* c, ComMessage* m, uint64_t) {
    Upper* u = (Upper*)c;
    if (u->toSend <= 0) return 0;
    u->toSend--;
    static const std::string text(500, 'v');
    Buffer_AddBuffer(&m->body, text.data(), (uint32_t)u->body);
    return 1;
  }
  static int Received(void* c, ComMessage*, uint64_t) {
    ((Upper*)c)->received++;
    return 1;
  }
};

void BM_vOviLink_Frames(benchmark::State& state) {
  Ends ends;
  if (ends.fds[0] < 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  Upper up;
  up.body = (size_t)state.range(0);
  vOviLink tx, rx;
  vOviLink_Initialize(&tx, &ends.fds[0], NULL, PortRead, PortWrite, NULL);
  vOviLink_Initialize(&rx, &ends.fds[1], NULL, PortRead, PortWrite, NULL);
  tx.upper.context = &up;
  tx.upper.NextMessage = Upper::Next;
  rx.upper.context = &up;
  rx.upper.MessageReceived = Upper::Received;
  double frames = 0, t0 = Now();
  for (auto _ : state) {
    long target = up.received + kBurst;
    up.toSend = kBurst;
    while (up.received < target) {
      uint64_t now = SystemMonotonicMS(NULL);
      vOviLink_Work(&tx, NULL, now);
      vOviLink_Work(&rx, NULL, now);
    }
    frames += kBurst;
  }
  g_rate["link " + std::to_string(up.body)] = frames / (Now() - t0);
  vOviLink_Dispose(&tx);
  vOviLink_Dispose(&rx);
}

std::string Frame(size_t n) {
  vOviLinkBuffer b;
  memset(&b, 0, sizeof b);
  vOviLink_ResetBuffer(&b);
  memset(b.frame + VOVILINK_HEADER_SIZE, 'v', n);
  b.length = (uint16_t)n;
  vOviLink_PrepareBuffer(&b, VOVILINK_KIND_DATA);
  return std::string((const char*)b.frame, b.length);
}

void BM_RawWrites(benchmark::State& state) {
  Ends ends;
  if (ends.fds[0] < 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  size_t body = (size_t)state.range(0);
  std::string frame = Frame(body);
  char buf[8192];
  double frames = 0, t0 = Now();
  for (auto _ : state) {
    size_t want = frame.size() * kBurst, got = 0;
    for (int i = 0; i < kBurst; i++) {
      size_t sent = 0;
      while (sent < frame.size()) {
        ssize_t w = write(ends.fds[0], frame.data() + sent, frame.size() - sent);
        if (w > 0) sent += (size_t)w;
        ssize_t r = read(ends.fds[1], buf, sizeof buf);
        if (r > 0) got += (size_t)r;
      }
    }
    while (got < want) {
      ssize_t r = read(ends.fds[1], buf, sizeof buf);
      if (r > 0) got += (size_t)r;
    }
    frames += kBurst;
  }
  g_rate["raw " + std::to_string(body)] = frames / (Now() - t0);
}

BENCHMARK(BM_vOviLink_Frames)->Arg(100)->Arg(500);
BENCHMARK(BM_RawWrites)->Arg(100)->Arg(500);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nLink frames over a socket pair, bursts of %d (project / reference measured in this run):\n", kBurst);
  for (int n : {100, 500}) {
    double a = g_rate["link " + std::to_string(n)], b = g_rate["raw " + std::to_string(n)];
    if (b > 0)
      printf("  body %3d bytes: vOviLink %9.0f frames/s   raw writes %9.0f frames/s   ratio %.3f\n", n, a, b, a / b);
  }
  return 0;
}
