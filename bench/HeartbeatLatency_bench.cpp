// Request latency through the router under steady load, in the second before
// each central "Heartbeat" beside the rest of the time.
//
// 1. Project: the real TuvoController of this build (or the program named as
//    the first argument) in its sandbox with the router and auth-server
//    stand-ins. Four clients, each a process of its own connected to the
//    router as an owner's app, send "Discover" on the Core session one after
//    the other for the whole run (the next as soon as the last was answered).
//    The router records when each "Heartbeat" arrived. A request counts as
//    "before a heartbeat" when it was sent in the second before one arrived.
// 2. Reference, same run: the requests sent at any other time.
// The task worker's throttle starts with a short sleep and lengthens it by 10 us
// a second until the cycle rate is near its target, which takes a minute or
// more; meanwhile the rate (and with it how many messages leave per second)
// falls all the time, so every round ends slower than it began and the second
// before each heartbeat, the last of its round, looks slow. The load therefore
// runs until the program's worker statistics (console key "s") show the cycle
// rate settled, and only then is measured.
// The figures: the count and share of requests above 100 ms and the median and
// p99 of each group, then the same by the second of the 10 s round. Work that
// holds the loop or the link around the heartbeat shows as a higher share and
// p99 in the first group; work on another part of the round, in its second.
//
// Run inside the private network namespace, from a release build:
//   tests/netns.sh -- build/release/bench/HeartbeatLatency_bench [PROGRAM] [SECONDS]
// (SECONDS measured, 125 by default, after the minute or more the throttle
// takes to settle).
// ./bench.sh runs it twice: with a program built with TUVO_MASTER_PUBLIC_KEY_RUNTIME
// (the case of a device, which knows the server key), then with the release
// program itself; the output says which case it measured.
// HB_DEBUG=1 also lists every slow request with its distance to the nearest
// heartbeat (stderr); HB_NOAUTH=1 leaves the auth-server stand-in out, so the
// controller's auth client finds no peer.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "BenchSandbox.h"
#include "cloud/AuthServerStandIn.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"
#include "cloud/VoviWire.h"

using namespace tuvotest;
using namespace benchproc;

namespace {

const int kClients = 4;
const int kSlowMs = 100;
const int kSettleMs = 240000;  // the longest wait for the throttle

struct Sent {
  uint64_t at = 0;  // steady clock, ms
  uint32_t ms = 0;  // round trip; kNoReply when none came
};
const uint32_t kNoReply = 0xffffffffu;

// Child: requests one after the other until `until`, each written to `fd`.
int ClientLoop(uint16_t port, const ComValue& network, uint64_t until, int fd) {
  TestClient client;
  if (!client.Connect(port)) return 1;
  SessionTarget core;
  core.device = ParseValue(kDevice);
  core.function = ParseValue("STRING(Core)");
  core.network = network;
  while (SteadyMs() < until) {
    Sent s;
    s.at = SteadyMs();
    ClientReply r;
    bool ok = client.Request(core, "Discover", "{}", &r, 3000) && r.code == 0;
    s.ms = ok ? (uint32_t)(SteadyMs() - s.at) : kNoReply;
    if (write(fd, &s, sizeof s) != (ssize_t)sizeof s) return 1;
  }
  return 0;
}

// The program's worker statistics on its standard output: the cycle rate of
// the last second ("Tasks (N/s)") and the throttle line.
struct Stats {
  int fd = -1;
  std::string buf, throttle;
  int cycles = -1;
  int settled = 0;  // reports in a row near the target
  void Drain() {
    char chunk[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) buf.append(chunk, (size_t)n);
    size_t eol;
    while ((eol = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 1);
      size_t at = line.find("Tasks (");
      if (at != std::string::npos) {
        cycles = atoi(line.c_str() + at + 7);
        settled = cycles >= 45 && cycles <= 55 ? settled + 1 : 0;
      }
      at = line.find("Throttling:");
      if (at != std::string::npos) {
        throttle = line.substr(at);
        while (!throttle.empty() && (throttle.back() == '\r' || throttle.back() == ' ')) throttle.pop_back();
      }
    }
  }
};

struct Group {
  std::vector<uint32_t> ms;
  size_t lost = 0;
  void Add(uint32_t v) {
    if (v == kNoReply) lost++;
    else ms.push_back(v);
  }
  double Pct(double p) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    size_t i = (size_t)(p * (double)(ms.size() - 1) + 0.5);
    return ms[i];
  }
  size_t Slow() const {
    size_t n = 0;
    for (uint32_t v : ms) n += v > (uint32_t)kSlowMs;
    return n;
  }
  double SlowShare() const { return ms.empty() ? -1 : 100.0 * (double)Slow() / (double)ms.size(); }
  double Max() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

void Print(const char* what, Group& g) {
  printf("  %-38s: %6zu requests, %4zu (%5.2f %%) above %d ms, median %5.1f ms, p99 %6.1f ms, max %6.1f ms, %zu lost\n",
         what, g.ms.size(), g.Slow(), g.SlowShare(), kSlowMs, g.Pct(0.5), g.Pct(0.99), g.Max(), g.lost);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = Self();
  std::string build = Dir(Dir(self));
  std::string program = build + "/TuvoController";
  if (argc > 1) {
    char* full = realpath(argv[1], nullptr);  // the program starts in its own folder
    program = full != nullptr ? full : argv[1];
    free(full);
  }
  // Twelve heartbeats: about a thousand requests in the seconds before them, so
  // that a few slow ones do not decide the share.
  int seconds = argc > 2 ? atoi(argv[2]) : 125;
  std::string netns = Dir(Dir(build)) + "/tests/netns.sh";
  if (access(program.c_str(), X_OK) != 0 || access(netns.c_str(), X_OK) != 0 || seconds < 12) {
    fprintf(stderr, "needs %s and %s (and at least 12 s)\n", program.c_str(), netns.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tuvo-hbload-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string base = tmpl;
  Sandbox box;
  box.netns = netns;
  box.root = base + "/run";
  box.storage = box.root + "/work";
  if (!box.Enter()) {
    fprintf(stderr, "sandbox failed\n");
    return 1;
  }
  RouterStandIn router;
  std::unique_ptr<AuthServerStandIn> authp;
  if (getenv("HB_NOAUTH") == nullptr) authp.reset(new AuthServerStandIn(router));
  // A program built to read the master key from a file (the option
  // TUVO_MASTER_PUBLIC_KEY_RUNTIME) pins the stand-in's server key once. One
  // with none cannot, and asks for it again every 5 s: a burst of messages on a
  // cycle of its own that has nothing to do with the heartbeat.
  if (authp && !authp->MasterRecord().empty()) {
    std::string etc = box.root + "/sb/etc.upper/tuvo";
    mkdir(etc.c_str(), 0755);
    FILE* f = fopen((etc + "/master.public").c_str(), "wb");
    if (f != nullptr) {
      fwrite(authp->MasterRecord().data(), 1, authp->MasterRecord().size(), f);
      fclose(f);
    }
  }
  TestClient probe;
  if (!router.Listen(0)) return 1;
  probe.SetPump([&] {
    router.Poll(2);
    if (authp) authp->Poll();
  });
  if (!probe.Connect(router.port())) return 1;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), slave = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int out[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  uint64_t t0 = SteadyMs();
  pid_t pid =
      box.Run({program, "rp-router=127.0.0.1", "rp-router-port=" + std::to_string(router.port())}, slave, out[1]);
  if (slave >= 0) close(slave);
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  Stats stats;
  stats.fd = out[0];
  probe.SetPump([&] {
    router.Poll(2);
    if (authp) authp->Poll();
    stats.Drain();
  });
  ComValue network{};
  bool answered = pid > 0 && WaitDiscover(probe, box.storage, t0, &network);
  std::vector<Sent> sent;
  size_t heartbeatsBefore = router.heartbeats().size();
  size_t asksBefore = 0, asks = 0;  // the auth client's "PubKey" asks for the server key
  uint64_t start = 0, until = 0, loaded = 0;
  bool settled = false;
  if (answered) {
    // Past the first heartbeats and the start-up's own work.
    probe.WaitUntil([] { return false; }, 3000);
    loaded = SteadyMs();
    // Measured from the moment the throttle has settled under the load.
    start = until = UINT64_MAX;
    bool shown = master >= 0 && write(master, "s", 1) == 1;
    std::vector<pid_t> kids;
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
      int p[2];
      if (pipe(p) != 0) break;
      pid_t k = fork();
      if (k == 0) {
        close(p[0]);
        _exit(ClientLoop(router.port(), network, UINT64_MAX, p[1]));
      }
      close(p[1]);
      if (k < 0) {
        close(p[0]);
        break;
      }
      fcntl(p[0], F_SETFL, O_NONBLOCK);
      kids.push_back(k);
      fds.push_back(p[0]);
    }
    // This process is the router (and the auth server) for the whole run.
    size_t open = fds.size();
    while (open > 0) {
      router.Poll(1);
      if (authp) authp->Poll();
      stats.Drain();
      uint64_t now = SteadyMs();
      if (start == UINT64_MAX && (stats.settled >= 3 || !shown || now - loaded > (uint64_t)kSettleMs)) {
        settled = stats.settled >= 3;
        if (shown && write(master, "s", 1) != 1) shown = false;  // statistics off again
        heartbeatsBefore = router.heartbeats().size();
        if (authp) asksBefore = authp->Count("PubKey");
        start = now;
        until = start + (uint64_t)seconds * 1000;
      }
      if (start != UINT64_MAX && now >= until) break;
      for (int& fd : fds) {
        if (fd < 0) continue;
        Sent s;
        ssize_t r;
        while ((r = read(fd, &s, sizeof s)) == (ssize_t)sizeof s) sent.push_back(s);
        if (r == 0) {
          close(fd);
          fd = -1;
          open--;
        }
      }
    }
    if (authp) asks = authp->Count("PubKey") - asksBefore;
    for (pid_t k : kids) kill(k, SIGKILL), waitpid(k, nullptr, 0);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  if (master >= 0) close(master);
  close(out[0]);
  probe.Close();
  box.Leave();
  std::string rm = "rm -rf " + base;
  if (system(rm.c_str()) != 0) return 1;
  if (!answered) {
    fprintf(stderr, "the program's Core session did not answer\n");
    return 1;
  }

  std::vector<uint64_t> beats;
  const auto& hb = router.heartbeats();
  for (size_t i = heartbeatsBefore; i < hb.size(); i++)
    if (hb[i].at >= start && hb[i].at <= until + 1000) beats.push_back(hb[i].at);
  Group before, elsewhere;
  // The same figures by the second of the round a request was sent in, counted
  // back from the next heartbeat (1: the second before it): a stretch of the
  // round that holds requests up shows wherever it lies, not only before one.
  Group round[10];
  for (const Sent& s : sent) {
    if (s.at < start || s.at >= until) continue;
    bool near = false;
    uint64_t next = 0;
    for (uint64_t b : beats) {
      near = near || (s.at < b && b - s.at <= 1000);
      if (b > s.at && (next == 0 || b < next)) next = b;
    }
    (near ? before : elsewhere).Add(s.ms);
    if (next != 0 && next - s.at <= 10000) round[(next - s.at - 1) / 1000].Add(s.ms);
    if (getenv("HB_DEBUG") != nullptr && s.ms > (uint32_t)kSlowMs) {
      long off = 1 << 30;
      for (uint64_t b : beats)
        if (labs((long)s.at - (long)b) < labs(off)) off = (long)s.at - (long)b;
      fprintf(stderr, "slow %u ms sent %+ld ms from the nearest heartbeat\n", s.ms, off);
    }
  }
  printf("Request latency through the router, %d clients sending \"Discover\" back to back for %d s, %zu heartbeats:\n",
         kClients, seconds, beats.size());
  // Which case this was: a device knows the auth server's key (here a program
  // built to read the master record the bench hands it) and asks for it once;
  // a program without one asks again every 5 s, a burst on a cycle of its own.
  if (!authp)
    printf("  case: no auth server\n");
  else if (asks == 0)
    printf("  case: server key known (no \"PubKey\" asks while measured), as on a device\n");
  else
    printf("  case: server key not known, %zu \"PubKey\" asks while measured (a program without a master key)\n",
           asks);
  if (settled)
    printf("  measured once the throttle had settled under the load, after %.0f s (%d cycles/s, %s)\n",
           (double)(start - loaded) / 1000.0, stats.cycles, stats.throttle.c_str());
  else
    printf("  the throttle had not settled within %d s of load (last %d cycles/s); measured from then on\n",
           kSettleMs / 1000, stats.cycles);
  Print("project: sent in the second before one", before);
  Print("reference: sent at any other time", elsewhere);
  double a = before.SlowShare(), b = elsewhere.SlowShare();
  printf("  share above %d ms, before a heartbeat / elsewhere: %.2f %% / %.2f %% (goal: no higher)\n", kSlowMs, a, b);
  printf("  p99 beside the median: before a heartbeat %.1f / %.1f ms, elsewhere %.1f / %.1f ms\n", before.Pct(0.99),
         before.Pct(0.5), elsewhere.Pct(0.99), elsewhere.Pct(0.5));
  printf("  by second before the next heartbeat (requests, above %d ms, median/p99 ms):\n   ", kSlowMs);
  for (int i = 0; i < 10; i++)
    printf(" %d: %zu, %zu, %.0f/%.0f;", i + 1, round[i].ms.size(), round[i].Slow(), round[i].Pct(0.5), round[i].Pct(0.99));
  printf("\n");
  return 0;
}
