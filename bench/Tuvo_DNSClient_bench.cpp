// Answers per second from the DNS client's cache.
//
// 1. Project: Tuvo_DNSClient_Resolve of 16 names in turn, all answered and
//    fresh in the cache (16 is the cache's size). The names are put there the
//    ordinary way: queries over UDP to a loopback stand-in resolver in this
//    process that answers each with an A record, taken in by the client's task.
// 2. Reference, same run: the same 16 names looked up in a std::unordered_map,
//    the plain hash look-up a cache of names costs at least.
//
// Run inside the private network namespace (loopback only):
//   tests/netns.sh -- build/release/bench/Tuvo_DNSClient_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "StateMachineWorker/StateMachineWorker.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "portability/portability.h"

namespace {

std::map<std::string, double> g_rate;
std::vector<std::string> g_names;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Answers every query with one A record 10.0.0.<question's first letter>, TTL 1 h.
struct StandInResolver {
  int fd = -1;
  uint16_t port = 0;
  bool Open() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    return true;
  }
  ~StandInResolver() {
    if (fd >= 0) close(fd);
  }
  void Serve() {
    uint8_t q[512];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, q, sizeof q, 0, (struct sockaddr*)&from, &len);
    if (n < 12 + 5) return;
    uint8_t r[600];
    memcpy(r, q, (size_t)n);
    r[2] = 0x81;  // response, recursion desired
    r[3] = 0x80;  // recursion available
    r[7] = 1;     // one answer
    size_t o = (size_t)n;
    const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 10, 0, 0, q[13]};
    memcpy(r + o, answer, sizeof answer);
    o += sizeof answer;
    sendto(fd, r, o, 0, (struct sockaddr*)&from, len);
  }
};

bool FillCache(StandInResolver& resolver) {
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    char name[64];
    snprintf(name, sizeof name, "%c-device-%02d.example.test", 'a' + i, i);
    g_names.push_back(name);
  }
  double t0 = Now();
  for (;;) {
    int known = 0;
    for (const std::string& n : g_names) known += Tuvo_DNSClient_Resolve(n.c_str(), NULL) == TUVO_DNS_KNOWN;
    if (known == (int)g_names.size()) return true;
    if (Now() - t0 > 10) return false;
    resolver.Serve();
    StateMachineWorker_Work(NULL);
  }
}

void BM_DNSCache_Resolve(benchmark::State& state) {
  uint32_t address = 0;
  size_t i = 0;
  double n = 0, t0 = Now();
  for (auto _ : state) {
    int r = Tuvo_DNSClient_Resolve(g_names[i].c_str(), &address);
    if (r != TUVO_DNS_KNOWN) {
      state.SkipWithError("not from the cache");
      break;
    }
    benchmark::DoNotOptimize(address);
    i = (i + 1) % g_names.size();
    n++;
  }
  g_rate["cache"] = n / (Now() - t0);
}

void BM_UnorderedMap_Find(benchmark::State& state) {
  std::unordered_map<std::string, uint32_t> map;
  for (size_t k = 0; k < g_names.size(); k++) map[g_names[k]] = 0x0A000000u + (uint32_t)k;
  uint32_t address = 0;
  size_t i = 0;
  double n = 0, t0 = Now();
  for (auto _ : state) {
    // From the C text, as the callers hold it.
    auto it = map.find(std::string(g_names[i].c_str()));
    if (it != map.end()) address = it->second;
    benchmark::DoNotOptimize(address);
    i = (i + 1) % g_names.size();
    n++;
  }
  g_rate["map"] = n / (Now() - t0);
}

BENCHMARK(BM_DNSCache_Resolve);
BENCHMARK(BM_UnorderedMap_Find);

}  // namespace

int main(int argc, char** argv) {
  StandInResolver resolver;
  if (!resolver.Open()) {
    fprintf(stderr, "no loopback UDP socket\n");
    return 1;
  }
  StateMachineWorker_Initialize();
  if (Tuvo_DNSClient_Initialize(INADDR_LOOPBACK, resolver.port) != 0 || !FillCache(resolver)) {
    fprintf(stderr, "the cache could not be filled\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nDNS answers from the cache, %zu names (project / reference measured in this run):\n", g_names.size());
  if (g_rate["map"] > 0)
    printf("  Tuvo_DNSClient_Resolve %11.0f /s   unordered_map find %11.0f /s   ratio %.3f\n", g_rate["cache"],
           g_rate["map"], g_rate["cache"] / g_rate["map"]);
  Tuvo_DNSClient_Dispose();
  StateMachineWorker_Dispose();
  return 0;
}
