// The whole program: start-up time to a connected Core session, and its
// resident memory, CPU and system calls once idle.
//
// 1. Project: the real TuvoController of this build (or the program named as
//    the first argument) runs in its sandbox (tests/netns.sh --sandbox: its own
//    /etc, /tmp and network namespace) with the router stand-in and the
//    auth-server stand-in on loopback. The figure is the time from starting the
//    program until a test client gets the answer of "Discover" on its
//    "STRING(Core)" session: on a first start (device key made) and on a later
//    start (key loaded), each the median of several runs. Then the idle figures:
//    in the foreground (standard input a terminal nobody types on) from 5 s
//    after the answer, while the throttle is still walking towards its working
//    point; in daemon mode (the worker under its supervisor) once the throttle
//    has reached it (about 50 cycles per second), which takes a minute or two.
// 2. Reference, same run: starting /bin/true the same way (the sandbox's own
//    cost), the idle task-worker program of StateMachineWorker_bench (the main
//    loop alone with 20 suspended tasks under the core's throttle), and a bare
//    usleep loop paced to the idle program's own number of wake-ups per second,
//    run in the same windows so that both see the same load. CPU of both is the
//    scheduler's run time (/proc/PID/schedstat), wake-ups the voluntary context
//    switches; the loop's CPU is set to the program's wake-ups for the ratio.
// 3. System calls per idle pass: `strace -c -f` attached to the idle program for
//    4 s; a pass is one throttle sleep (ppoll when it polls the watched
//    descriptors, clock_nanosleep otherwise), and every other call is counted
//    against it.
//
// Run inside the private network namespace, from a release build:
//   tests/netns.sh -- build/release/bench/ControllerStartup_bench
// The per-pass user instructions of the idle daemon worker, under callgrind:
//   tests/netns.sh -- build/release/bench/ControllerStartup_bench --callgrind 60 [program]
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "BenchSandbox.h"
#include "cloud/AuthServerStandIn.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"
#include "cloud/VoviWire.h"

extern char** environ;

using namespace tuvotest;
using namespace benchproc;

namespace {

const int kRuns = 5;
const int kSettleMs = 5000;
// The core's throttle starts at 100 us of sleep and adds 10 us a second while
// the loop runs above 55 cycles/s, so the idle program needs minutes to reach
// its working point of about 50 cycles/s; the daemon worker is measured there.
const int kSettleWindowMs = 5000;
const int kSettleMaxMs = 300000;
const int kMeasureMs = 4000;
// Idle windows, the median kept: one window's ratio can be 0.3 off.
const int kWindows = 5;

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU and wake-ups of one process over a stretch of time.
struct IdleFigures {
  double cpuPercent = -1;
  double wakeupsPerSecond = -1;
  long rssKiB = -1, hwmKiB = -1;
};

// System calls of one process over a stretch of time, from strace -c.
struct CallFigures {
  long total = -1;
  long passes = -1;  // throttle sleeps
  std::vector<std::pair<long, std::string>> top;  // calls, name; most first
  double PerPass() const { return passes > 0 ? (double)total / (double)passes : -1; }
};

// The test client's wait with a pump that sleeps on the router's sockets, so
// that this process does not spin beside the one it measures.
void Idle(TestClient& client, int ms) { client.WaitUntil([] { return false; }, ms); }

struct Sample {
  double runNs = -1;
  long wakeups = -1;
  bool ok() const { return runNs >= 0 && wakeups >= 0; }
};

Sample Take(pid_t pid) {
  Sample s;
  s.runNs = RunNs(pid);
  s.wakeups = StatusField(pid, "voluntary_ctxt_switches:");
  return s;
}

double Seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

IdleFigures Figures(pid_t pid, const Sample& a, const Sample& b, double wall) {
  IdleFigures f;
  if (!a.ok() || !b.ok() || wall <= 0) return f;
  f.cpuPercent = (b.runNs - a.runNs) / 1e9 / wall * 100.0;
  f.wakeupsPerSecond = (double)(b.wakeups - a.wakeups) / wall;
  f.rssKiB = StatusKiB(pid, "VmRSS:");
  f.hwmKiB = StatusKiB(pid, "VmHWM:");
  return f;
}

// Child (--usleep-rate) started by UsleepBeside.
pid_t StartUsleepLoop(const std::string& self, double rate);

// CPU of the program over the loop's CPU set to the program's wake-ups: the
// throttle lets the pass rate wander within its tolerance (45 to 55 cycles/s),
// so the loop's pace is a little off in any window, and a wake-up's cost is
// what the two share.
double ScaledRatio(const IdleFigures& program, const IdleFigures& loop) {
  if (program.cpuPercent <= 0 || loop.cpuPercent <= 0 || loop.wakeupsPerSecond <= 0) return -1;
  return program.cpuPercent / (loop.cpuPercent * program.wakeupsPerSecond / loop.wakeupsPerSecond);
}

// The program's idle CPU and wake-ups, and beside it, in the same windows so
// that both see the same load on the machine, a bare usleep loop paced to the
// program's wake-up rate of the window before (the first taken alone). Five
// windows; the one with the median ratio is kept.
void MeasureIdle(pid_t pid, TestClient& client, const std::string& self, IdleFigures* program, IdleFigures* ref) {
  Sample a = Take(pid);
  double t0 = Seconds();
  Idle(client, 2000);
  double rate = Figures(pid, a, Take(pid), Seconds() - t0).wakeupsPerSecond;
  std::vector<std::pair<IdleFigures, IdleFigures>> windows;
  for (int i = 0; i < kWindows && rate > 0; i++) {
    pid_t loop = StartUsleepLoop(self, rate);
    if (loop <= 0) break;
    Idle(client, 1500);  // the loop reaches its pace
    a = Take(pid);
    Sample r = Take(loop);
    t0 = Seconds();
    Idle(client, kMeasureMs);
    double wall = Seconds() - t0;
    windows.push_back({Figures(pid, a, Take(pid), wall), Figures(loop, r, Take(loop), wall)});
    kill(loop, SIGKILL);
    waitpid(loop, nullptr, 0);
    rate = windows.back().first.wakeupsPerSecond;
  }
  if (windows.empty()) return;
  std::sort(windows.begin(), windows.end(), [](const auto& x, const auto& y) {
    return ScaledRatio(x.first, x.second) < ScaledRatio(y.first, y.second);
  });
  *program = windows[windows.size() / 2].first;
  *ref = windows[windows.size() / 2].second;
}

CallFigures CountCalls(pid_t pid, TestClient& client, const std::string& dir, int ms) {
  CallFigures f;
  std::string out = dir + "/strace-" + std::to_string(pid) + ".txt";
  pid_t st = SpawnArgs({"/usr/bin/strace", "-c", "-f", "-o", out, "-p", std::to_string(pid)});
  if (st <= 0) return f;
  Idle(client, ms);
  kill(st, SIGINT);
  waitpid(st, nullptr, 0);
  std::ifstream in(out);
  std::string line;
  long ppoll = 0, nanosleep = 0;
  while (std::getline(in, line)) {
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    std::istringstream w(line);
    std::vector<std::string> t;
    for (std::string x; w >> x;) t.push_back(x);
    if (t.size() < 5 || t[0][0] == '%' || t[0][0] == '-') continue;
    std::string name = t.back();
    long calls = strtol(t[3].c_str(), nullptr, 10);
    if (name == "total") {
      f.total = calls;
      continue;
    }
    if (name == "ppoll") ppoll = calls;
    if (name == "clock_nanosleep") nanosleep = calls;
    f.top.push_back({calls, name});
  }
  std::sort(f.top.begin(), f.top.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // An idle pass sleeps with one of the two (a ready descriptor that ends a
  // poll early adds a short sleep, which makes the count a little high).
  f.passes = ppoll + nanosleep;
  return f;
}

std::string TopCalls(const CallFigures& c, double seconds) {
  std::string s;
  for (size_t i = 0; i < c.top.size() && i < 5; i++) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s%s %.0f/s", i ? ", " : "", c.top[i].second.c_str(), c.top[i].first / seconds);
    s += buf;
  }
  return s;
}

struct StartFigures {
  double ms = -1;
  double settledAfterMs = -1;  // -1: measured without waiting for the throttle
  IdleFigures idle, reference;
  CallFigures calls;
};

// The router and auth-server stand-ins with a client connected through them.
struct Cloud {
  RouterStandIn router;
  AuthServerStandIn auth{router};
  TestClient client;
  bool Up() {
    if (!router.Listen(0)) return false;
    client.SetPump([this] {
      router.Poll(2);
      auth.Poll();
    });
    return client.Connect(router.port());
  }
  std::vector<std::string> Args(const std::string& program) {
    return {program, "rp-router=127.0.0.1", "rp-router-port=" + std::to_string(router.port())};
  }
};

// One start of the program in a fresh (or kept) storage folder; the time to
// the first answer of "Discover", optionally the idle figures afterwards. The
// program's standard input is a terminal that nobody types on (not its
// controlling one), as for an operator who started it and walked away.
bool StartOnce(const std::string& program, Sandbox& box, bool idleFigures, const std::string& dir,
               StartFigures* out) {
  Cloud cloud;
  if (!cloud.Up()) return false;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), slave = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  uint64_t t0 = SteadyMs();
  pid_t pid = box.Run(cloud.Args(program), slave);
  if (slave >= 0) close(slave);
  if (pid <= 0) {
    if (master >= 0) close(master);
    return false;
  }
  bool answered = WaitDiscover(cloud.client, box.storage, t0);
  out->ms = answered ? (double)(SteadyMs() - t0) : -1;
  if (answered && idleFigures) {
    // nsenter executes the program in its own process (it forks only for a
    // PID namespace).
    pid_t prog = Comm(pid) == "TuvoController" ? pid : -1;
    for (pid_t p : Named("TuvoController", NetNs(box.holder)))
      if (prog < 0 && ParentOf(p) == pid) prog = p;
    if (prog > 0) {
      Idle(cloud.client, kSettleMs);
      MeasureIdle(prog, cloud.client, Self(), &out->idle, &out->reference);
      out->calls = CountCalls(prog, cloud.client, dir, kMeasureMs);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (master >= 0) close(master);
  cloud.client.Close();
  return answered;
}

// Waits until the program's wake-up rate holds still (two windows in a row
// within 2 %): the throttle has reached its working point. The time waited.
double Settle(pid_t pid, TestClient& client) {
  uint64_t t0 = SteadyMs();
  double last = -1;
  while (SteadyMs() - t0 < (uint64_t)kSettleMaxMs) {
    Sample a = Take(pid);
    double w0 = Seconds();
    Idle(client, kSettleWindowMs);
    double rate = Figures(pid, a, Take(pid), Seconds() - w0).wakeupsPerSecond;
    if (rate <= 0) return -1;
    if (last > 0 && std::abs(rate - last) / rate < 0.02) break;
    last = rate;
  }
  return (double)(SteadyMs() - t0);
}

// Starts the program in daemon mode and waits for its starter to exit.
bool StartDaemon(Sandbox& box, std::vector<std::string> args) {
  args.push_back("daemon");
  pid_t starter = box.Run(args);
  if (starter <= 0) return false;
  waitpid(starter, nullptr, 0);
  return true;
}

// The init script's stop: the supervisor stops the worker and exits.
void StopDaemon(TestClient& client, pid_t supervisor, pid_t worker, int waitMs) {
  if (supervisor <= 0) return;
  kill(supervisor, SIGRTMIN + 1);
  client.WaitUntil([&] { return !Alive(supervisor) && !Alive(worker); }, waitMs);
  if (Alive(worker)) kill(worker, SIGKILL);
  if (Alive(supervisor)) kill(supervisor, SIGKILL);
}

// Daemon mode: the starter exits, the supervisor "TuvoCoreHealth" keeps the
// worker "TuvoCore"; the worker is measured once its Core session answers.
bool DaemonIdle(const std::string& program, Sandbox& box, const std::string& dir, StartFigures* out) {
  Cloud cloud;
  if (!cloud.Up()) return false;
  uint64_t t0 = SteadyMs();
  if (!StartDaemon(box, cloud.Args(program))) return false;
  std::string ns = NetNs(box.holder);
  pid_t supervisor = -1, worker = -1;
  cloud.client.WaitUntil(
      [&] {
        std::vector<pid_t> s = Named("TuvoCoreHealth", ns);
        if (s.size() != 1) return false;
        supervisor = s[0];
        for (pid_t p : Named("TuvoCore", ns))
          if (ParentOf(p) == supervisor) worker = p;
        return worker > 0;
      },
      10000);
  bool answered = worker > 0 && WaitDiscover(cloud.client, box.storage, t0);
  out->ms = answered ? (double)(SteadyMs() - t0) : -1;
  if (answered) {
    Idle(cloud.client, kSettleMs);
    out->settledAfterMs = Settle(worker, cloud.client);
    MeasureIdle(worker, cloud.client, Self(), &out->idle, &out->reference);
    out->calls = CountCalls(worker, cloud.client, dir, kMeasureMs);
  }
  StopDaemon(cloud.client, supervisor, worker, 15000);
  cloud.client.Close();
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

// Child: usleep in a loop that keeps `rate` wake-ups per second. Every 256
// wake-ups the sleep is corrected by the difference between the period wanted
// and the period seen (the same overshoot every sleep pays). Runs until killed.
int UsleepAtRate(double rate) {
  if (rate <= 0) return 1;
  double micros = 1e6 / rate;
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (unsigned long long n = 1;; n++) {
    usleep((useconds_t)micros);
    if ((n & 255) != 0) continue;
    clock_gettime(CLOCK_MONOTONIC, &t);
    double period = ((double)(t.tv_sec - t0.tv_sec) * 1e6 + (double)(t.tv_nsec - t0.tv_nsec) / 1e3) / 256.0;
    micros += 0.5 * (1e6 / rate - period);
    if (micros < 1) micros = 1;
    t0 = t;
  }
}

pid_t StartUsleepLoop(const std::string& self, double rate) {
  char arg[32];
  snprintf(arg, sizeof arg, "%.1f", rate);
  return SpawnArgs({self, "--usleep-rate", arg});
}

void PrintIdle(const char* what, const StartFigures& s) {
  const IdleFigures& f = s.idle;
  if (s.settledAfterMs >= 0)
    printf("  %s: throttle at its working point %.0f s after the first idle %d s\n", what, s.settledAfterMs / 1000.0,
           kSettleMs / 1000);
  else
    printf("  %s: measured at once, the throttle still walking towards its working point\n", what);
  printf("  %s: RSS %6.2f MiB, peak %6.2f MiB, CPU %6.3f%% of one core, %.0f wake-ups/s\n", what,
         f.rssKiB / 1024.0, f.hwmKiB / 1024.0, f.cpuPercent, f.wakeupsPerSecond);
  const CallFigures& c = s.calls;
  if (c.total >= 0)
    printf("    system calls (strace -c -f, %d s): %.2f per pass (goal <= 2): %s\n", kMeasureMs / 1000, c.PerPass(),
           TopCalls(c, kMeasureMs / 1000.0).c_str());
  const IdleFigures& r = s.reference;
  if (r.cpuPercent > 0) {
    printf("    reference, bare usleep loop in the same window: CPU %6.3f%% at %.0f wake-ups/s\n", r.cpuPercent,
           r.wakeupsPerSecond);
    printf("    ratio: %s / usleep loop CPU at the same wake-ups = %.2f (goal <= 1.3), median of %d windows; "
           "unscaled %.2f\n",
           what, ScaledRatio(f, r), kWindows, f.cpuPercent / r.cpuPercent);
  }
}

// Callgrind's counts of one dump: instructions (Ir) in all, and calls of the
// function whose name starts with `pass` (the worker's pass).
struct CallgrindCounts {
  long long ir = -1;
  long long passes = 0;
};

CallgrindCounts ReadCallgrind(const std::string& path, const std::string& pass) {
  CallgrindCounts c;
  std::ifstream in(path);
  std::map<std::string, std::string> names;  // "(12)" -> name
  std::string line, callee;
  while (std::getline(in, line)) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
      c.ir = strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
      continue;
    }
    bool isCfn = line.rfind("cfn=", 0) == 0;
    if (isCfn || line.rfind("fn=", 0) == 0) {
      std::string rest = line.substr(line.find('=') + 1);
      std::string id = rest.substr(0, rest.find(' '));
      if (rest.find(' ') != std::string::npos) names[id] = rest.substr(rest.find(' ') + 1);
      if (isCfn) callee = names.count(id) ? names[id] : id;
      continue;
    }
    if (line.rfind("calls=", 0) == 0 && callee.rfind(pass, 0) == 0) c.passes += strtoll(line.c_str() + 6, nullptr, 10);
  }
  return c;
}

// One daemon start under callgrind, idle for idleMs after its Core session
// answered, then stopped the init script's way; the worker's counts from the
// dump it writes as it ends.
CallgrindCounts DaemonUnderCallgrind(const std::string& program, Sandbox& box, const std::string& out, int idleMs) {
  CallgrindCounts none;
  Cloud cloud;
  if (!cloud.Up()) return none;
  std::vector<std::string> args = {"/usr/bin/valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=" + out + "/callgrind.%p",
                                   "--log-file=" + out + "/valgrind.%p.log"};
  if (const char* extra = getenv("TUVO_CALLGRIND_ARGS")) {
    std::istringstream w(extra);
    for (std::string x; w >> x;) args.push_back(x);
  }
  for (const std::string& a : cloud.Args(program)) args.push_back(a);
  uint64_t t0 = SteadyMs();
  if (!StartDaemon(box, args)) return none;
  std::string ns = NetNs(box.holder);
  pid_t supervisor = -1, worker = -1;
  bool answered = false;
  while (!answered && SteadyMs() - t0 < 300000) {
    for (pid_t s : Named("TuvoCoreHealth", ns)) {
      supervisor = s;
      for (pid_t p : Named("TuvoCore", ns))
        if (ParentOf(p) == s) worker = p;
    }
    if (worker > 0) answered = WaitDiscover(cloud.client, box.storage, SteadyMs());
    else cloud.client.WaitUntil([] { return false; }, 100);
  }
  if (answered) Idle(cloud.client, idleMs);
  StopDaemon(cloud.client, supervisor, worker, 60000);
  cloud.client.Close();
  if (!answered) {
    fprintf(stderr, "the worker under callgrind did not answer\n");
    return none;
  }
  CallgrindCounts c = ReadCallgrind(out + "/callgrind." + std::to_string(worker), "StateMachineWorker_Work");
  fprintf(stderr, "  %d s idle: %lld instructions in %lld passes (%s/callgrind.%d)\n", idleMs / 1000, c.ir, c.passes,
          out.c_str(), (int)worker);
  return c;
}

// --callgrind SECONDS: the user instructions of an idle pass of the daemon
// worker, under callgrind. Two starts, one idling SECONDS longer than the
// other: what start-up and shut-down cost is the same in both, so the
// difference of the two counts over the difference of their passes is the
// idle pass alone. The dumps stay for callgrind_annotate. Extra valgrind
// options in TUVO_CALLGRIND_ARGS.
int CallgrindIdle(const std::string& program, const std::string& netns, const std::string& base, int seconds) {
  Sandbox box;
  box.netns = netns;
  box.root = base + "/cg";
  box.storage = box.root + "/work";
  if (!box.Enter()) return 1;
  StartFigures f;
  StartOnce(program, box, false, base, &f);  // makes the device key at full speed
  // Beside this program: the sandbox has its own /tmp, and valgrind names its
  // files by the working folder's path, which is hidden in there.
  std::string out = Dir(Self()) + "/callgrind-idle";
  mkdir(out.c_str(), 0755);
  CallgrindCounts shortRun = DaemonUnderCallgrind(program, box, out, 10000);
  CallgrindCounts longRun = DaemonUnderCallgrind(program, box, out, 10000 + seconds * 1000);
  box.Leave();
  long long passes = longRun.passes - shortRun.passes;
  if (shortRun.ir <= 0 || longRun.ir <= 0 || passes <= 0) return 1;
  printf("Idle daemon worker under callgrind: %lld instructions in %lld more passes over %d s more idling: "
         "%.0f user instructions per idle pass\n",
         longRun.ir - shortRun.ir, passes, seconds, (double)(longRun.ir - shortRun.ir) / (double)passes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--usleep-rate") == 0) return UsleepAtRate(strtod(argv[2], nullptr));
  std::string self = Self();
  std::string benchDir = Dir(self);
  std::string build = Dir(benchDir);
  int callgrindSeconds = 0;
  if (argc >= 3 && strcmp(argv[1], "--callgrind") == 0) {
    callgrindSeconds = atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  std::string program = argc > 1 ? argv[1] : build + "/TuvoController";
  std::string netns = Dir(Dir(build)) + "/tests/netns.sh";
  if (access(program.c_str(), X_OK) != 0 || access(netns.c_str(), X_OK) != 0) {
    fprintf(stderr, "needs %s and %s\n", program.c_str(), netns.c_str());
    return 1;
  }
  bool haveStrace = access("/usr/bin/strace", X_OK) == 0;
  char tmpl[] = "/tmp/tuvo-startup-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string base = tmpl;
  if (callgrindSeconds > 0) {
    int rc = CallgrindIdle(program, netns, base, callgrindSeconds);
    std::string rm = "rm -rf " + base;
    if (system(rm.c_str()) != 0) return rc;
    return rc;
  }

  std::vector<double> first, later, truth;
  StartFigures idle, daemon;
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
    bool last = run == kRuns - 1;
    StartFigures f;
    if (StartOnce(program, box, false, base, &f)) first.push_back(f.ms);
    // The same sandbox again: the key pair is loaded.
    StartFigures g;
    if (StartOnce(program, box, last, base, &g)) later.push_back(g.ms);
    if (last) {
      idle = g;
      DaemonIdle(program, box, base, &daemon);
    }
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
  printf("Idle, from %d s after the Core session answered, windows of %d s%s:\n", kSettleMs / 1000, kMeasureMs / 1000,
         haveStrace ? "" : " (no strace: no system-call count)");
  PrintIdle("foreground", idle);
  PrintIdle("daemon worker", daemon);
  printf("  idle worker program (StateMachineWorker_bench --idle-worker): RSS %6.2f MiB, peak %6.2f MiB, CPU %6.3f%%\n",
         workerRss / 1024.0, workerHwm / 1024.0, workerCpu);
  if (workerRss > 0 && idle.idle.rssKiB > 0)
    printf("  ratio      : controller / idle worker RSS = %.2f\n", (double)idle.idle.rssKiB / (double)workerRss);
  std::string rm = "rm -rf " + base;
  if (system(rm.c_str()) != 0) return 0;
  return 0;
}
