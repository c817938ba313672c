// The whole program with its two serial lines busy, beside itself with both
// unplugged: main-loop passes per second and CPU time.
//
// 1. Project: the real TuvoController of this build (or the program named as
//    the first argument) in its sandbox (tests/netns.sh --sandbox) with
//    "/dev/ttyUSB4" and "/dev/ttyUSB3" on ptys. On the board line the MCU
//    simulator holds 64 analog I/Os and, once the controller has taken them,
//    streams a fresh value for each of them every 100 ms (640 values/s) beside
//    its heartbeats; on the panel line the bridge simulator answers every
//    write, and once the panel is up (hello, probes, bring-up) holds the
//    button for 2.5 s, which opens the number entry, and then turns the knob
//    every 50 ms: each turn changes a digit, so the screen is redrawn (40 ms
//    apart while the dial moves) and its changed blocks go out.
// 2. Reference, same run: the same program with no device behind either name
//    (the links are missing, as on a box without board and panel).
//
// Both are measured in the same window after their start (15 s to 20 s), since
// the core's throttle moves its sleep with the time the loop has run. A main-loop
// pass is one throttle sleep, so passes are the program's voluntary context
// switches (/proc/PID/status); CPU is the scheduler's run time (/proc/PID/schedstat).
//
// Run inside the private network namespace, from a release build:
//   tests/netns.sh -- build/release/bench/HardwareProgram_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "McuSimulator.h"
#include "PanelBridgeSim.h"
#include "PtyPair.h"

extern char** environ;

using namespace tuvotest;
using namespace benchproc;

namespace {

const int kIos = 64;
const uint64_t kMeasureFromMs = 15000;
const uint64_t kMeasureToMs = 20000;

struct Figures {
  bool ok = false;
  double passesPerSecond = 0;
  double cpuMsPerSecond = 0;
  size_t peripherals = 0;  // "Peripheral" messages heard from the controller
  size_t bringUps = 0;     // panel bring-ups
  uint32_t dataFrames = 0;  // display data frames in the window
  size_t valuesSent = 0;   // values streamed in the window
};

size_t BringUps(const PanelBridgeSim& s) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < s.commands.size(); i++) n += s.commands[i] == 0xD5 && s.commands[i + 1] == 0xF0;
  return n;
}

Figures RunOnce(const std::string& program, const std::string& netns, const std::string& root, bool plugged) {
  Figures out;
  std::string sandbox = root + "/sb", storage = root + "/work";
  mkdir(root.c_str(), 0755);
  mkdir(sandbox.c_str(), 0755);
  mkdir(storage.c_str(), 0755);
  std::unique_ptr<PtyPair> board, panel;
  std::unique_ptr<McuSimulator> mcu;
  std::unique_ptr<PanelBridgeSim> bridge;
  if (plugged) {
    board.reset(new PtyPair());
    panel.reset(new PtyPair());
    if (!board->ok() || !panel->ok()) return out;
    mkdir((sandbox + "/tty").c_str(), 0755);
    if (symlink(board->slavePath().c_str(), (sandbox + "/tty/ttyUSB4").c_str()) != 0 ||
        symlink(panel->slavePath().c_str(), (sandbox + "/tty/ttyUSB3").c_str()) != 0)
      return out;
    mcu.reset(new McuSimulator(board->master(), SteadyMs));
    mcu->count = kIos;
    mcu->saveTime = 1700000000000ULL;
    mcu->deviceCode = 2;
    for (uint16_t i = 0; i < kIos; i++)
      mcu->records[i] = IoRecord(1700000000500ULL, 7, (uint8_t)(i + 1), 1, true, "AV" + std::to_string(i));
    bridge.reset(new PanelBridgeSim(panel->master(), SteadyMs));
    bridge->autoHello = false;
  }
  // Standard input a terminal nobody types on (foreground mode).
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), slave = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return out;
  std::vector<std::string> argv = {netns, "--sandbox", sandbox, "--cwd", storage, "--", program,
                                   "rp-router=127.0.0.1", "rp-router-port=9"};
  std::vector<char*> a;
  for (std::string& s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  pid_t pid = -1;
  // netns.sh and unshare exec in place: the pid ends up the program's.
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(null);
  close(slave);
  if (pid <= 0) {
    close(master);
    return out;
  }
  const uint64_t t0 = SteadyMs();
  uint64_t nextValues = 0, nextKnob = 0, nextHello = t0 + 2000, pressAt = 0, releaseAt = 0;
  bool released = false;
  long passes0 = -1;
  double cpu0 = -1;
  size_t values = 0, values0 = 0;
  uint32_t dataFrames0 = 0;
  uint32_t step = 0;
  for (;;) {
    const uint64_t now = SteadyMs();
    if (plugged) {
      mcu->Poll();
      bridge->Poll();
      // Stream once the controller has asked for every I/O.
      if (mcu->Of("Peripheral").size() >= (size_t)kIos && now >= nextValues) {
        nextValues = now + 100;
        for (uint16_t i = 0; i < kIos; i++) {
          ComValue v;
          ComValue_Clear(&v);
          ComValue_SetFloat(&v, (float)(20.0 + 0.01 * (double)((step + i) % 500)), 1);
          mcu->SendValue(i, v);
          values++;
        }
        step++;
      }
      // The program drains the line when it opens it, so a hello is only heard
      // once its loop runs: until the program answers, one hello every 2 s.
      if (now >= nextHello && bridge->frames.empty()) {
        bridge->SendHello();
        nextHello = now + 2000;
      }
      // Once the panel is up, a long press (2.5 s) opens the number entry, whose
      // digits the knob then turns. Knob bytes only from then on: waiting for
      // its hello the program reads one byte per 100 ms, and the hello must not
      // queue behind them.
      if (pressAt == 0 && BringUps(*bridge) >= 1) pressAt = now + 1000;
      if (pressAt != 0 && now >= pressAt && releaseAt == 0) {
        bridge->SendBytes("\x0C");
        releaseAt = now + 2500;
      }
      if (releaseAt != 0 && now >= releaseAt && !released) {
        bridge->SendBytes("\x0D");
        released = true;
      }
      if (released && now >= nextKnob) {
        nextKnob = now + 50;
        bridge->SendBytes((step & 1) ? "\x0E" : "\x0A");
      }
    }
    if (passes0 < 0 && now >= t0 + kMeasureFromMs) {
      passes0 = StatusField(pid, "voluntary_ctxt_switches:");
      cpu0 = RunNs(pid);
      if (plugged) dataFrames0 = bridge->dataFrames;
      values0 = values;
    }
    if (now >= t0 + kMeasureToMs) {
      long passes1 = StatusField(pid, "voluntary_ctxt_switches:");
      double cpu1 = RunNs(pid);
      double seconds = (double)(kMeasureToMs - kMeasureFromMs) / 1000.0;
      out.ok = passes0 >= 0 && passes1 >= passes0 && cpu0 >= 0 && cpu1 >= cpu0;
      out.passesPerSecond = (double)(passes1 - passes0) / seconds;
      out.cpuMsPerSecond = (cpu1 - cpu0) / 1e6 / seconds;
      if (plugged) {
        out.peripherals = mcu->Of("Peripheral").size();
        out.bringUps = BringUps(*bridge);
        out.dataFrames = bridge->dataFrames - dataFrames0;
        out.valuesSent = values - values0;
      }
      break;
    }
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string build = Dir(Dir(Self()));
  std::string program = argc > 1 ? argv[1] : build + "/TuvoController";
  std::string netns = Dir(Dir(build)) + "/tests/netns.sh";
  if (access(program.c_str(), X_OK) != 0 || access(netns.c_str(), X_OK) != 0) {
    fprintf(stderr, "needs %s and %s\n", program.c_str(), netns.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tuvo-hwprog-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string base = tmpl;
  Figures busy = RunOnce(program, netns, base + "/busy", true);
  Figures idle = RunOnce(program, netns, base + "/unplugged", false);
  std::string rm = "rm -rf '" + base + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
  if (!busy.ok || !idle.ok) {
    fprintf(stderr, "a run failed (busy %d, unplugged %d)\n", busy.ok, idle.ok);
    return 1;
  }
  printf("The program from %.0f s to %.0f s after its start (a pass = one throttle sleep):\n",
         kMeasureFromMs / 1000.0, kMeasureToMs / 1000.0);
  printf("  board streaming %d values + panel repainting : %9.1f passes/s  %7.2f ms CPU/s\n", kIos,
         busy.passesPerSecond, busy.cpuMsPerSecond);
  printf("    (%zu \"Peripheral\" messages heard; in the window %zu values streamed and %u display data frames;"
         " %zu panel bring-up)\n",
         busy.peripherals, busy.valuesSent, busy.dataFrames, busy.bringUps);
  printf("  reference: both lines unplugged              : %9.1f passes/s  %7.2f ms CPU/s\n",
         idle.passesPerSecond, idle.cpuMsPerSecond);
  printf("  ratio busy / unplugged                       : %9.3f passes    %7.3f CPU\n",
         idle.passesPerSecond > 0 ? busy.passesPerSecond / idle.passesPerSecond : 0.0,
         idle.cpuMsPerSecond > 0 ? busy.cpuMsPerSecond / idle.cpuMsPerSecond : 0.0);
  return 0;
}
