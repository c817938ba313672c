// The whole program: start-up time to a connected Core session, and its
// resident memory and CPU once idle.
//
// 1. Project: the real TuvoController of this build runs in its sandbox
//    (tests/netns.sh --sandbox: its own /etc, /tmp and network namespace) with
//    the router stand-in and the auth-server stand-in on loopback. The figure is
//    the time from starting the program until a test client gets the answer of
//    "Discover" on its "STRING(Core)" session: on a first start (device key made)
//    and on a later start (key loaded), each the median of several runs. Then,
//    after 5 s idle, its resident memory (VmRSS) and its CPU over 4 s.
// 2. Reference, same run: starting /bin/true the same way (the sandbox's own
//    cost), and the idle task-worker program of StateMachineWorker_bench (the
//    main loop alone with 20 suspended tasks under the core's throttle).
//
// Run inside the private network namespace, from a release build:
//   tests/netns.sh -- build/release/bench/ControllerStartup_bench
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/AuthServerStandIn.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"
#include "cloud/VoviWire.h"

extern char** environ;

using namespace tuvotest;

namespace {

const int kRuns = 5;
const char* kDevice = "UUID(a3d1e733-0000-0000-0000-0254564f0001)";

std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

std::string Self() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

pid_t SpawnArgs(const std::vector<std::string>& argv, int outFd = -1) {
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, null, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd >= 0 ? outFd : null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(null);
  return pid;
}

std::string Comm(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
  if (f == nullptr) return std::string();
  char buf[64] = {0};
  if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
  fclose(f);
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

long StatusKiB(pid_t pid, const char* key) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  size_t k = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, key, k) == 0) kib = strtol(line + k, nullptr, 10);
  fclose(f);
  return kib;
}

// utime + stime in seconds.
double CpuSeconds(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long ut = 0, st = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return -1;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The sandbox's namespaces, held by a sleeping process; this process joins its
// network namespace so that the stand-ins listen where the program connects.
struct Sandbox {
  std::string netns, root, storage;
  pid_t holder = -1;
  int ownNet = -1;
  bool Enter() {
    mkdir(root.c_str(), 0755);
    mkdir(storage.c_str(), 0755);
    holder = SpawnArgs({netns, "--sandbox", root + "/sb", "--cwd", storage, "--", "/bin/sleep", "3600"});
    if (holder <= 0) return false;
    for (int i = 0; i < 500 && Comm(holder) != "sleep"; i++) usleep(10000);
    if (Comm(holder) != "sleep") return false;
    ownNet = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  pid_t Run(const std::vector<std::string>& argv) {
    std::vector<std::string> v = {"/usr/bin/nsenter", "-t", std::to_string(holder), "-n", "-m", "--wd"};
    v.insert(v.end(), argv.begin(), argv.end());
    return SpawnArgs(v);
  }
  void Leave() {
    if (ownNet >= 0) setns(ownNet, CLONE_NEWNET), close(ownNet);
    ownNet = -1;
    if (holder > 0) kill(holder, SIGKILL), waitpid(holder, nullptr, 0);
    holder = -1;
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct StartFigures {
  double ms = -1;
  long rssKiB = -1, hwmKiB = -1;
  double cpuPercent = -1;
};

// One start of the program in a fresh (or kept) storage folder; the time to
// the first answer of "Discover", optionally the idle figures afterwards.
bool StartOnce(const std::string& program, Sandbox& box, bool idleFigures, StartFigures* out) {
  RouterStandIn router;
  if (!router.Listen(0)) return false;
  AuthServerStandIn auth(router);
  TestClient client;
  client.SetPump([&] {
    router.Poll(0);
    auth.Poll();
  });
  if (!client.Connect(router.port())) return false;
  SessionTarget core;
  core.device = ParseValue(kDevice);
  core.function = ParseValue("STRING(Core)");
  uint64_t t0 = SteadyMs();
  pid_t pid = box.Run({program, "rp-router=127.0.0.1", "rp-router-port=" + std::to_string(router.port())});
  if (pid <= 0) return false;
  bool answered = false;
  std::string network;
  while (SteadyMs() - t0 < 20000 && !answered) {
    if (network.empty()) {
      FILE* f = fopen((box.storage + "/config.json").c_str(), "r");
      if (f != nullptr) {
        char buf[4096] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char* at = strstr(buf, "\"network\": \"");
        if (at != nullptr) {
          at += 12;
          const char* end = strchr(at, '"');
          if (end != nullptr) network.assign(at, end - at);
        }
      }
      if (network.empty()) {
        client.WaitUntil([] { return false; }, 2);
        continue;
      }
      core.network = ParseValue(network);
    }
    ClientReply r;
    answered = client.Request(core, "Discover", "{}", &r, 100) && r.code == 0;
  }
  out->ms = answered ? (double)(SteadyMs() - t0) : -1;
  if (answered && idleFigures) {
    client.WaitUntil([] { return false; }, 5000);
    double c0 = CpuSeconds(pid);
    uint64_t w0 = SteadyMs();
    client.WaitUntil([] { return false; }, 4000);
    double c1 = CpuSeconds(pid);
    out->cpuPercent = (c1 - c0) / ((double)(SteadyMs() - w0) / 1000.0) * 100.0;
    out->rssKiB = StatusKiB(pid, "VmRSS:");
    out->hwmKiB = StatusKiB(pid, "VmHWM:");
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  client.Close();
  return answered;
}

// The idle worker figures "cpu% maxrss vmrss passes/s cycles/s sleep".
bool IdleWorker(const std::string& bench, double* cpu, long* rss, long* hwm) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = SpawnArgs({bench, "--idle-worker"}, fds[1]);
  close(fds[1]);
  if (pid <= 0) {
    close(fds[0]);
    return false;
  }
  char buf[256] = {0};
  ssize_t n = 0, got;
  while ((got = read(fds[0], buf + n, sizeof buf - 1 - n)) > 0) n += got;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  double passes, cycles;
  unsigned sleepUs;
  return sscanf(buf, "%lf %ld %ld %lf %lf %u", cpu, hwm, rss, &passes, &cycles, &sleepUs) == 6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string benchDir = Dir(Self());
  std::string build = Dir(benchDir);
  std::string program = argc > 1 ? argv[1] : build + "/TuvoController";
  std::string netns = Dir(Dir(build)) + "/tests/netns.sh";
  if (access(program.c_str(), X_OK) != 0 || access(netns.c_str(), X_OK) != 0) {
    fprintf(stderr, "needs %s and %s\n", program.c_str(), netns.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tuvo-startup-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string base = tmpl;

  std::vector<double> first, later, truth;
  StartFigures idle;
  for (int run = 0; run < kRuns; run++) {
    // A fresh sandbox: a first start, which makes the device key pair.
    Sandbox box;
    box.netns = netns;
    box.root = base + "/run" + std::to_string(run);
    box.storage = box.root + "/work";
    if (!box.Enter()) {
      fprintf(stderr, "sandbox failed\n");
      return 1;
    }
    StartFigures f;
    if (StartOnce(program, box, false, &f)) first.push_back(f.ms);
    // The same sandbox again: the key pair is loaded.
    StartFigures g;
    if (StartOnce(program, box, run == kRuns - 1, &g)) later.push_back(g.ms);
    if (run == kRuns - 1) idle = g;
    // Reference: the sandbox's own cost of starting a process to its end.
    uint64_t t0 = SteadyMs();
    pid_t t = box.Run({"/bin/true"});
    if (t > 0) waitpid(t, nullptr, 0);
    truth.push_back((double)(SteadyMs() - t0));
    box.Leave();
  }
  double workerCpu = -1;
  long workerRss = -1, workerHwm = -1;
  IdleWorker(benchDir + "/StateMachineWorker_bench", &workerCpu, &workerRss, &workerHwm);

  printf("Controller start-up to an answered \"Discover\" on STRING(Core), via the router stand-in, median of %d:\n",
         kRuns);
  printf("  first start (device key made)   : %8.1f ms (%zu of %d runs answered)\n", Median(first), first.size(),
         kRuns);
  printf("  later start (device key loaded) : %8.1f ms (%zu of %d runs answered)\n", Median(later), later.size(),
         kRuns);
  printf("  reference, /bin/true the same way: %7.1f ms\n", Median(truth));
  printf("Idle, 5 s after the Core session answered, 4 s measured:\n");
  printf("  controller : RSS %6.2f MiB, peak %6.2f MiB, CPU %6.3f%% of one core\n", idle.rssKiB / 1024.0,
         idle.hwmKiB / 1024.0, idle.cpuPercent);
  printf("  idle worker program (StateMachineWorker_bench --idle-worker): RSS %6.2f MiB, peak %6.2f MiB, CPU %6.3f%%\n",
         workerRss / 1024.0, workerHwm / 1024.0, workerCpu);
  if (workerRss > 0 && idle.rssKiB > 0)
    printf("  ratio      : controller / idle worker RSS = %.2f\n", (double)idle.rssKiB / (double)workerRss);
  std::string rm = "rm -rf " + base;
  if (system(rm.c_str()) != 0) return 0;
  return 0;
}
