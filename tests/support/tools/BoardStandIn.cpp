// The I/O board and the front panel as a program, for a controller run by hand
// (the sandbox of ./run.sh starts it when it is built): two ptys, the board's
// MCU simulator on the master of one and the panel's bridge simulator (with
// its SH1106) on the master of the other, on the real clock.
//
//   BoardStandIn --links DIR [--screen FILE] [--with-parent]
//
// It makes DIR/ttyUSB4 (the board) and DIR/ttyUSB3 (the panel) links to the
// two pty slaves, then logs on standard output "BoardStandIn ready" and, from
// then on, what it does: the controller opening and closing each line, its
// heartbeats starting and stopping, every other message the board hears (but
// the session keep-alives, counted once a minute with the heartbeats), the
// board's settings record as it changes, the panel's hello and its display
// switched on and off. FILE gets the panel's screen as a PNG,
// written again (at most once a second) while it changes. It stops on SIGINT
// (unless started with it ignored), SIGTERM or SIGHUP, and with --with-parent once the process that started it
// ends (it is handed to another parent then).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "McuSimulator.h"
#include "PanelBridgeSim.h"
#include "PtyPair.h"

using namespace tuvotest;

static volatile sig_atomic_t s_Stop = 0;
static void OnSignal(int) { s_Stop = 1; }

static uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static void Log(const std::string& line) {
  char stamp[16];
  time_t t = time(nullptr);
  struct tm tm;
  strftime(stamp, sizeof stamp, "%H:%M:%S", localtime_r(&t, &tm));
  printf("%s %s\n", stamp, line.c_str());
  fflush(stdout);
}

// The slave raw from the start, so nothing the simulator writes before the
// controller sets up the line is echoed back to it as if the controller sent it.
static bool MakeRaw(const std::string& slave) {
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios t;
  bool ok = tcgetattr(fd, &t) == 0;
  if (ok) {
    cfmakeraw(&t);
    ok = tcsetattr(fd, TCSANOW, &t) == 0;
  }
  close(fd);
  return ok;
}

// Replaces DIR/NAME by a link to target in one step.
static bool Link(const std::string& dir, const std::string& name, const std::string& target) {
  std::string path = dir + "/" + name, tmp = path + ".new";
  unlink(tmp.c_str());
  return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}

// A pty master hangs up while no one holds the slave open.
static bool Held(int master) {
  struct pollfd p = {master, POLLIN, 0};
  return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

// Logs a line's opening and closing by the controller; whether it is held.
static bool Watch(const char* who, int master, bool* was) {
  bool held = Held(master);
  if (held != *was) Log(std::string(who) + (held ? ": the controller opened the line" : ": the controller closed the line"));
  *was = held;
  return held;
}

// The controller's heartbeats and session keep-alives are counted, the rest logged.
struct Counts {
  uint64_t heartbeats = 0, keepalives = 0, lastHeartbeat = 0;
  bool linked = false;  // a heartbeat came within the last 3 s, as the controller counts the board online
};

static void LogHeard(McuSimulator& mcu, Counts* c) {
  for (const McuSimulator::Heard& h : mcu.heard) {
    std::string method = h.m.MethodText();
    if (method == "Heartbeat") {
      c->heartbeats++;
      c->lastHeartbeat = h.time;
      if (!c->linked) Log("board: linked, the controller's heartbeats come");
      c->linked = true;
    } else if (method == "CF") {
      c->keepalives++;
    } else {
      bool confirm = h.m.type == kTypeConfirmResponse || h.m.type == kTypeConfirmAck;
      Log("board: heard " + (!method.empty() ? method : confirm ? "a confirmation" : "a value") + " (type " +
          std::to_string(h.m.type) + ")");
    }
  }
  mcu.heard.clear();
  if (c->linked && NowMs() >= c->lastHeartbeat + 3000) {
    Log("board: the controller's heartbeats stopped");
    c->linked = false;
  }
}

static int Usage() {
  fprintf(stderr, "usage: BoardStandIn --links DIR [--screen FILE] [--with-parent]\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string links, screen;
  pid_t parent = 0;  // with --with-parent: the parent it runs for
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--links" && i + 1 < argc) links = argv[++i];
    else if (a == "--screen" && i + 1 < argc) screen = argv[++i];
    else if (a == "--with-parent") parent = getppid();
    else return Usage();
  }
  if (links.empty()) return Usage();
  // Started in the background by a script, it leaves an interrupt from the
  // terminal to the controller, which ends the run.
  struct sigaction was;
  if (sigaction(SIGINT, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  PtyPair boardLine, panelLine;
  if (!boardLine.ok() || !panelLine.ok() || !MakeRaw(boardLine.slavePath()) || !MakeRaw(panelLine.slavePath())) {
    fprintf(stderr, "BoardStandIn: no pty: %s\n", strerror(errno));
    return 1;
  }
  mkdir(links.c_str(), 0755);
  if (!Link(links, "ttyUSB4", boardLine.slavePath()) || !Link(links, "ttyUSB3", panelLine.slavePath())) {
    fprintf(stderr, "BoardStandIn: cannot link in %s: %s\n", links.c_str(), strerror(errno));
    return 1;
  }
  McuSimulator mcu(boardLine.master(), NowMs);
  PanelBridgeSim panel(panelLine.master(), NowMs);
  Log("BoardStandIn ready: the I/O board on " + boardLine.slavePath() + " (ttyUSB4), the front panel on " +
      panelLine.slavePath() + " (ttyUSB3)");

  bool boardHeld = false, panelHeld = false, displayOn = false;
  uint32_t hellos = 0, dataFrames = 0, pngFrames = 0;
  Counts counts;
  uint64_t nextCount = NowMs() + 60000, nextPng = 0;
  std::string record = BoardRecord(mcu.saveTime, mcu.count, mcu.fwTarget, mcu.release);
  Log("board: settings record " + Hex(record));
  while (!s_Stop && (parent == 0 || getppid() == parent)) {
    struct pollfd p[2] = {{boardLine.master(), POLLIN, 0}, {panelLine.master(), POLLIN, 0}};
    poll(p, 2, 10);
    // The board runs only while its line is held: what it sent to no one would
    // reach the controller stale when it opens the line again.
    if (Watch("board", boardLine.master(), &boardHeld)) mcu.Poll();
    else usleep(5000);
    LogHeard(mcu, &counts);
    std::string now = BoardRecord(mcu.saveTime, mcu.count, mcu.fwTarget, mcu.release);
    if (now != record) Log("board: settings record " + Hex(now));
    record = now;

    Watch("panel", panelLine.master(), &panelHeld);
    panel.Poll();
    if (panel.hellos != hellos) Log("panel: hello sent");
    hellos = panel.hellos;
    if (panel.displayOn != displayOn) Log(panel.displayOn ? "panel: display on" : "panel: display off");
    displayOn = panel.displayOn;
    dataFrames += panel.dataFrames;
    panel.dataFrames = 0;
    panel.frames.clear();
    panel.raw.clear();
    panel.commands.clear();
    if (!screen.empty() && dataFrames != pngFrames && NowMs() >= nextPng) {
      panel.WritePng(screen);
      pngFrames = dataFrames;
      nextPng = NowMs() + 1000;
    }

    if (NowMs() >= nextCount) {
      nextCount += 60000;
      Log("board: " + std::to_string(counts.heartbeats) + " heartbeats and " + std::to_string(counts.keepalives) +
          " keep-alives heard; panel: " + std::to_string(dataFrames) + " display writes");
    }
  }
  Log("BoardStandIn stopped");
  return 0;
}
