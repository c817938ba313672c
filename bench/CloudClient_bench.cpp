// Request-reply round trips through the cloud link.
//
// 1. Project: a test client (as an owner's app) sends a JSON request through the
//    router stand-in to a session on the controller's default cloud network and
//    waits for the reply {"code":..,"data":..}; the controller side is the cloud
//    client with the bus, worked as fast as the loop can go. Four TCP legs per
//    round trip (client -> router -> controller -> router -> client) plus the
//    confirmation the controller's transport expects.
// 2. Reference, same run: the same request bytes in one frame through a plain
//    relay and an echo peer, also four TCP legs, in the same single thread.
// The figure is what the stack itself can carry; in the running controller the
// bus moves one outgoing message per turn of its task, so the main loop's pace
// caps it far lower.
// 3. Idle: with the link up and nothing to send, the cloud client's pass (run on
//    every main-loop pass) and the bus handler's turn, beside a reference of
//    what such a pass cannot avoid here: one clock read and one empty recv on
//    the idle socket. Under callgrind, --toggle-collect=CloudClient_Work (or
//    BridgeHandler_Work) gives the instructions per pass.
//
// Run inside the private network namespace:
//   tests/netns.sh -- build/release/bench/CloudClient_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Bridge/Bridge.h"
#include "TCP/Socket.h"
#include "TCP/TCPClient.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"
#include "cloud/VoviWire.h"
#include "portability/portability.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

std::map<std::string, double> g_rate;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Record(benchmark::State& state, const std::string& name, double items, double seconds) {
  double rate = seconds > 0 ? items / seconds : 0;
  state.counters["round trips/s"] = rate;
  g_rate[name] = rate;
}

const char* kRequest = "{\"id\":\"6d1b1f0e-4a53-4c7b-9a2e-0c5f6b7d8e9a\",\"point\":\"temperature\"}";

int Echo(void*, ComMessage*, json_t* json, json_t** out, uint64_t) {
  *out = json_incref(json);
  return 0;
}

// Router stand-in, controller side and app in one process.
struct CloudSetup {
  RouterStandIn router;
  TestClient app;
  ComValue device{};
  SessionTarget target;
  bool ok = false;
  CloudSetup() {
    StateMachineWorker_Initialize();
    BridgeHandler_Initialize();
    if (!router.Listen(0)) return;
    uint8_t b[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};
    ComValue_SetUUID(&device, b);
    if (CloudClient_InitializeGlobal("127.0.0.1", router.port(), &device) != 0) return;
    ComValue fn;
    ComValue_SetString(&fn, "Echo", 0);
    CloudClientSession* s = nullptr;
    if (CloudClientNetwork_OpenSession(g_CloudClient->defaultNetwork, &fn, nullptr, nullptr, &s) != 0) return;
    s->session->jsonReceived = Echo;
    if (!app.Connect(router.port())) return;
    app.SetPump([this] {
      uint64_t now = SystemMonotonicMS(nullptr);
      CloudClient_Work(g_CloudClient, nullptr, now);
      BridgeHandler_Work(now);
      router.Poll(0);
    });
    app.Join(DefaultCloudNetwork());
    // Until the router has seen the controller (its sessions announce themselves).
    std::string id = ValueText(device);
    app.WaitUntil(
        [&] {
          for (const std::string& k : router.KnownIds())
            if (k == id) return true;
          return false;
        },
        5000);
    target.device = device;
    target.function = fn;
    ClientReply r;
    ok = app.Request(target, "read", kRequest, &r, 5000) && r.code == 0;
  }
  ~CloudSetup() {
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
  }
};

void BM_CloudRoundTrip(benchmark::State& state) {
  CloudSetup setup;
  if (!setup.ok) {
    state.SkipWithError("no first reply through the router");
    return;
  }
  uint64_t trips = 0, failed = 0;
  double t0 = Seconds();
  for (auto _ : state) {
    ClientReply r;
    if (setup.app.Request(setup.target, "read", kRequest, &r, 3000) && r.code == 0) trips++;
    else failed++;
  }
  Record(state, "cloud", (double)trips, Seconds() - t0);
  state.counters["failed"] = (double)failed;
}
BENCHMARK(BM_CloudRoundTrip)->MinTime(2.0)->UseRealTime();

// Passes of the idle link in batches; the router is polled between batches so
// the link stays up (its keepalives), outside the measured time.
template <typename Pass>
void IdleBatches(benchmark::State& state, CloudSetup& setup, const std::string& name, Pass pass) {
  const int kBatch = 1000;
  uint64_t passes = 0;
  double spent = 0;
  for (auto _ : state) {
    double t0 = Seconds();
    for (int i = 0; i < kBatch; i++) pass(SystemMonotonicMS(nullptr));
    double t = Seconds() - t0;
    state.SetIterationTime(t);
    spent += t;
    passes += kBatch;
    setup.router.Poll(0);
  }
  double ns = passes > 0 ? spent * 1e9 / (double)passes : 0;
  state.counters["ns/pass"] = ns;
  g_rate[name] = ns;
}

void BM_CloudIdlePass(benchmark::State& state) {
  CloudSetup setup;
  if (!setup.ok || !CloudClient_IsLinkUp(g_CloudClient)) {
    state.SkipWithError("the link is not up");
    return;
  }
  IdleBatches(state, setup, "idle cloud", [](uint64_t now) { CloudClient_Work(g_CloudClient, nullptr, now); });
}
BENCHMARK(BM_CloudIdlePass)->MinTime(1.0)->UseManualTime();

void BM_BusIdleTurn(benchmark::State& state) {
  CloudSetup setup;
  if (!setup.ok) {
    state.SkipWithError("no first reply through the router");
    return;
  }
  IdleBatches(state, setup, "idle bus", [](uint64_t now) {
    BridgeHandler_Work(now);
    CloudClient_Work(g_CloudClient, nullptr, now);
  });
}
BENCHMARK(BM_BusIdleTurn)->MinTime(1.0)->UseManualTime();

// The floor: one clock read and one recv that finds nothing.
void BM_IdleFloor(benchmark::State& state) {
  CloudSetup setup;
  if (!setup.ok) {
    state.SkipWithError("no first reply through the router");
    return;
  }
  int fd = Socket_GetFD(g_CloudClient->tcp->socket);
  IdleBatches(state, setup, "idle floor", [fd](uint64_t now) {
    char b[16];
    benchmark::DoNotOptimize(now);
    benchmark::DoNotOptimize(recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK));
  });
}
BENCHMARK(BM_IdleFloor)->MinTime(1.0)->UseManualTime();

int Listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(fd, (struct sockaddr*)&a, sizeof a);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int AcceptOne(int lfd) {
  int fd = accept(lfd, nullptr, nullptr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads what is there (up to n bytes, waiting for the first).
ssize_t ReadSome(int fd, char* buf, size_t n) {
  struct pollfd p = {fd, POLLIN, 0};
  poll(&p, 1, 1000);
  return read(fd, buf, n);
}

// Relays one frame in full from one socket to the other.
bool Relay(int from, int to, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ReadSome(from, buf + got, n - got);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return write(to, buf, n) == (ssize_t)n;
}

void BM_TcpEchoFourLegs(benchmark::State& state) {
  uint16_t relayPort, echoPort;
  int relayListen = Listener(&relayPort), echoListen = Listener(&echoPort);
  int app = Dial(relayPort);
  int relayFromApp = AcceptOne(relayListen);
  int relayToEcho = Dial(echoPort);
  int echo = AcceptOne(echoListen);
  WireMessage m;
  m.type = kTypeRequest;
  m.content = kContentJson;
  m.network = DefaultCloudNetwork();
  m.function = ParseValue("STRING(Echo)");
  m.SetMethod("read");
  m.body = JsonBody(kRequest);
  std::string frame = BuildFrame(EncodePacket(m));
  std::string buf(frame.size(), '\0');
  uint64_t trips = 0;
  double t0 = Seconds();
  for (auto _ : state) {
    bool ok = write(app, frame.data(), frame.size()) == (ssize_t)frame.size() &&
              Relay(relayFromApp, relayToEcho, &buf[0], frame.size()) &&
              Relay(echo, echo, &buf[0], frame.size()) && Relay(relayToEcho, relayFromApp, &buf[0], frame.size());
    size_t got = 0;
    while (ok && got < frame.size()) {
      ssize_t r = ReadSome(app, &buf[got], frame.size() - got);
      if (r <= 0) ok = false;
      else got += (size_t)r;
    }
    if (ok) trips++;
  }
  Record(state, "tcp", (double)trips, Seconds() - t0);
  for (int fd : {app, relayFromApp, relayToEcho, echo, relayListen, echoListen}) close(fd);
}
BENCHMARK(BM_TcpEchoFourLegs)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nCloud link round trips per second (project / reference measured in this run):\n");
  double tcp = g_rate["tcp"];
  double v = g_rate["cloud"];
  printf("  app -> router -> controller session -> router -> app  %8.0f\n", v);
  printf("  plain TCP relay + echo, four legs, same thread          %8.0f\n", tcp);
  printf("  ratio %.3f\n", tcp > 0 ? v / tcp : 0.0);
  double floor = g_rate["idle floor"];
  printf("\nIdle pass with the link up, ns per pass (project / reference measured in this run):\n");
  printf("  cloud client pass                        %8.1f\n", g_rate["idle cloud"]);
  printf("  bus handler turn + cloud client pass     %8.1f\n", g_rate["idle bus"]);
  printf("  floor: clock read + empty recv           %8.1f\n", floor);
  printf("  ratio cloud pass / floor %.2f\n", floor > 0 ? g_rate["idle cloud"] / floor : 0.0);
  return 0;
}
