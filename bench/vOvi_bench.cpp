// Cost of the vOvi stack's lower layers.
//
// 1. Frames through the TCP data link over a loopback TCP connection to an echo
//    peer (one frame at a time, and bursts of 32), beside the same frames
//    written and read back on a plain non-blocking loopback socket against the
//    same echo. The data link writes at most 200 bytes per pass, so a frame
//    with a 500-byte body takes three passes to leave.
// 2. Network header build plus parse of one typical request (its eight ComValue
//    fields: id, sequence, network, source, destination, function, channel,
//    method, and a 100-byte body), beside memcpy of the same bytes out and back
//    (what a fixed binary layout would cost at best) and beside the link's CRC
//    of the same packet (work every frame pays anyway).
//
// Run inside the private network namespace: tests/netns.sh -- build/release/bench/vOvi_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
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

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "TCP/TCPClient.h"
#include "crc16/crc16.h"
#include "portability/portability.h"
#include "vOvi/DataLink.h"
#include "vOvi/vOviNetwork.h"

namespace {

std::map<std::string, double> g_rate;  // items per second of each benchmark

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Record(benchmark::State& state, const std::string& name, double items, double seconds) {
  double rate = seconds > 0 ? items / seconds : 0;
  state.counters["items/s"] = rate;
  g_rate[name] = rate;
}

// Listening socket and one accepted connection that echoes what it reads.
struct Echo {
  int lfd = -1, fd = -1;
  uint16_t port = 0;
  std::string pending;
  Echo() {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, (struct sockaddr*)&a, sizeof a);
    listen(lfd, 4);
    socklen_t len = sizeof a;
    getsockname(lfd, (struct sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~Echo() {
    if (fd >= 0) close(fd);
    close(lfd);
  }
  bool Accept() {
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    fd = accept(lfd, NULL, NULL);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd >= 0;
  }
  void Pump() {
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) pending.append(buf, (size_t)n);
    if (!pending.empty()) {
      ssize_t w = send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) pending.erase(0, (size_t)w);
    }
  }
};

// Frame of the link format with a body of n bytes.
std::string MakeFrame(size_t n) {
  std::string body(n, 'v');
  std::string f;
  f.push_back((char)0xFF);
  f.push_back((char)(n >> 8));
  f.push_back((char)(n & 0xFF));
  uint16_t hc = crc16(0xFFFF, f.data(), 3);
  f.push_back((char)(hc >> 8));
  f.push_back((char)(hc & 0xFF));
  f += body;
  uint16_t bc = crc16(0xFFFF, body.data(), body.size());
  f.push_back((char)(bc >> 8));
  f.push_back((char)(bc & 0xFF));
  return f;
}

struct LinkApp {
  size_t bodySize = 100;
  int toSend = 0;
  long received = 0;
  static int Next(void* c, ComMessage* m, uint64_t) {
    LinkApp* a = (LinkApp*)c;
    if (a->toSend <= 0) return 0;
    a->toSend--;
    static const std::string body(500, 'v');
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)a->bodySize);
    return 1;
  }
  static int Received(void* c, ComMessage* m, uint64_t) {
    ((LinkApp*)c)->received++;
    return 1;
  }
};

void DataLinkFrames(benchmark::State& state, int burst) {
  size_t bodySize = (size_t)state.range(0);
  Echo echo;
  TCPClient tcp;
  TCPClient_Initialize(&tcp, "127.0.0.1", echo.port);
  DataLink link;
  DataLink_Initialize(&link);
  DataLink_SetupTCP(&link, &tcp);
  LinkApp app;
  app.bodySize = bodySize;
  link.upper.context = &app;
  link.upper.NextMessage = LinkApp::Next;
  link.upper.MessageReceived = LinkApp::Received;
  for (int i = 0; i < 100000 && (link.state != DataLink_State_Connected || echo.fd < 0); i++) {
    DataLink_Work(&link, NULL, SystemMonotonicMS(NULL));
    if (echo.fd < 0) echo.Accept();
    usleep(100);
  }
  if (link.state != DataLink_State_Connected || echo.fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  int one = 1;
  setsockopt(Socket_GetFD(tcp.socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double frames = 0, t0 = Seconds();
  for (auto _ : state) {
    long target = app.received + burst;
    app.toSend = burst;
    while (app.received < target) {
      DataLink_Work(&link, NULL, SystemMonotonicMS(NULL));
      echo.Pump();
    }
    frames += burst;
  }
  Record(state, std::string(burst == 1 ? "DataLink round trip " : "DataLink burst ") + std::to_string(bodySize),
         frames, Seconds() - t0);
  DataLink_Dispose(&link);
  TCPClient_Dispose(&tcp);
}

void PlainEchoFrames(benchmark::State& state, int burst) {
  size_t bodySize = (size_t)state.range(0);
  std::string frame = MakeFrame(bodySize), out;
  for (int i = 0; i < burst; i++) out += frame;
  Echo echo;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(echo.port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 || !([&] {
        for (int i = 0; i < 1000; i++)
          if (echo.Accept()) return true;
        return false;
      })()) {
    state.SkipWithError("no connection");
    close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[8192];
  double frames = 0, t0 = Seconds();
  for (auto _ : state) {
    size_t sent = 0, got = 0;
    while (got < out.size()) {
      if (sent < out.size()) {
        ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) sent += (size_t)w;
      }
      echo.Pump();
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got += (size_t)n;
    }
    frames += burst;
  }
  Record(state, std::string(burst == 1 ? "plain echo round trip " : "plain echo burst ") + std::to_string(bodySize),
         frames, Seconds() - t0);
  close(fd);
}

void BM_DataLink_RoundTrip(benchmark::State& s) { DataLinkFrames(s, 1); }
void BM_PlainEcho_RoundTrip(benchmark::State& s) { PlainEchoFrames(s, 1); }
void BM_DataLink_Burst32(benchmark::State& s) { DataLinkFrames(s, 32); }
void BM_PlainEcho_Burst32(benchmark::State& s) { PlainEchoFrames(s, 32); }

BENCHMARK(BM_DataLink_RoundTrip)->Arg(100)->Arg(500);
BENCHMARK(BM_PlainEcho_RoundTrip)->Arg(100)->Arg(500);
BENCHMARK(BM_DataLink_Burst32)->Arg(100)->Arg(500);
BENCHMARK(BM_PlainEcho_Burst32)->Arg(100)->Arg(500);

// A typical cloud request: id, sequence, network, source and destination
// uuids, function, channel, method and a 100-byte body.
void FillRequest(ComMessage* m) {
  ComMessage_Initialize(m, ComMessage_Type_Request, 128);
  m->proto = ComMessage_ProtoType_VOVI;
  m->content = ComMessage_Content_JSON;
  ComValue_SetUInt16(&m->id, 42);
  ComValue_SetUInt64(&m->sequence, 7);
  uint8_t u[16];
  for (int i = 0; i < 16; i++) u[i] = (uint8_t)(i * 7);
  ComValue_SetUUID(&m->network, u);
  u[1] ^= 0xFF;
  ComValue_SetUUID(&m->src, u);
  u[0] ^= 0xFF;
  ComValue_SetUUID(&m->dst, u);
  ComValue_SetString(&m->function, "Core", 0);
  ComValue_SetString(&m->channel, "Services", 0);
  ComValue_SetString(&m->method, "Read", 0);
  std::string body(100, 'j');
  Buffer_AddBuffer(&m->body, body.data(), 100);
}

int TakeIt(void*, ComMessage*, uint64_t) { return 1; }

void BM_HeaderBuildParse(benchmark::State& state) {
  ComMessage in;
  FillRequest(&in);
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  net.upper.MessageReceived = TakeIt;
  uint8_t frame[505];
  double n = 0, t0 = Seconds();
  for (auto _ : state) {
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.body, frame, sizeof frame);
    if (vOviNetwork_BuildMessage(&net, &out, &in) != 0) {
      state.SkipWithError("build failed");
      break;
    }
    ComMessage rx;
    ComMessage_Clear(&rx);
    Buffer_Set(&rx.body, frame, out.body.length);
    Buffer_ForwardWrite(&rx.body, out.body.length);
    benchmark::DoNotOptimize(vOviNetwork_MessageReceived(&net, &rx, 1));
    n++;
  }
  Record(state, "header build+parse", n, Seconds() - t0);
  ComMessage_Dispose(&in);
}

void BM_HeaderMemcpy(benchmark::State& state) {
  ComMessage in;
  FillRequest(&in);
  uint8_t frame[505], copy[505];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, frame, sizeof frame);
  vOviNetwork_BuildMessage(NULL, &out, &in);
  size_t len = out.body.length;
  double n = 0, t0 = Seconds();
  for (auto _ : state) {
    memcpy(copy, frame, len);
    benchmark::ClobberMemory();
    memcpy(frame, copy, len);
    benchmark::ClobberMemory();
    n++;
  }
  Record(state, "header memcpy", n, Seconds() - t0);
  ComMessage_Dispose(&in);
}

void BM_FrameCRC(benchmark::State& state) {
  ComMessage in;
  FillRequest(&in);
  uint8_t frame[505];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, frame, sizeof frame);
  vOviNetwork_BuildMessage(NULL, &out, &in);
  double n = 0, t0 = Seconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc16(0xFFFF, frame, out.body.length));
    benchmark::ClobberMemory();
    n++;
  }
  Record(state, "frame crc", n, Seconds() - t0);
  ComMessage_Dispose(&in);
}

BENCHMARK(BM_HeaderBuildParse);
BENCHMARK(BM_HeaderMemcpy);
BENCHMARK(BM_FrameCRC);

void Ratio(const char* what, const std::string& mine, const std::string& ref) {
  if (!g_rate.count(mine) || !g_rate.count(ref) || g_rate[ref] <= 0) return;
  printf("%-44s %12.0f /s  reference %12.0f /s  ratio %.3f\n", what, g_rate[mine], g_rate[ref],
         g_rate[mine] / g_rate[ref]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nvOvi figures (project / reference measured in this run):\n");
  for (int size : {100, 500}) {
    std::string s = std::to_string(size);
    Ratio(("data link round trips, body " + s).c_str(), "DataLink round trip " + s, "plain echo round trip " + s);
    Ratio(("data link frames in bursts of 32, body " + s).c_str(), "DataLink burst " + s, "plain echo burst " + s);
  }
  Ratio("header build+parse vs memcpy out and back", "header build+parse", "header memcpy");
  Ratio("header build+parse vs frame CRC", "header build+parse", "frame crc");
  return 0;
}
