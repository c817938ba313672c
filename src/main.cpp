// Program entry: the command line, logging, then the controller either under
// the daemon supervisor (option "daemon") or in the foreground with console
// keys. A restart re-executes the program file with the same command line.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Args/Args.h"
#include "Daemon/Daemon.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_File.h"
#include "NLog/NLog_Sink_RamRing.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoController.h"
#include "TuvoCore.h"

#define TAG "main"

// The sinks take records from process start, in this order: RAM ring (TRC),
// log files (INF), cloud stream (TRC).
static void Main_StartLogSinks(void) {
  NLog_Sink_RamRing_Initialize(NLOG_TRC);
  NLog_Sink_File_Initialize(NLOG_INF);
  NLog_Sink_VOvi_Initialize(NLOG_TRC);
}

static int32_t Main_DaemonInit(void* user) {
  (void)user;
  return TuvoController_Init();
}

static int32_t Main_DaemonWork(void* user) {
  (void)user;
  return TuvoController_DaemonWork();
}

static void Main_DaemonDispose(void* user) {
  (void)user;
  TuvoController_Dispose();
}

static void Main_RunShell(const char* command) {
  int r = system(command);
  (void)r;
}

// Console keys of the foreground mode. Standard input is set up once, not on
// every pass: non-blocking, and on a terminal single keys without echo. A pass
// then only asks the worker whether its last sleep saw a key waiting, so an
// idle console costs no system call. A terminal is read only while this
// process is in its foreground (a read from the background stops the process
// with SIGTTIN); an input that has ended is not polled again. The terminal's
// own settings come back at exit, before a restart and on a fatal signal.
typedef struct MainConsole {
  uint8_t on;           // keys are polled
  uint8_t terminal;     // standard input is a terminal
  uint8_t raw;          // our attributes are on the terminal, `saved` holds its own
  uint8_t background;   // waiting to be in the terminal's foreground again
  int savedFlags;       // file status flags before, -1 unknown
  struct termios saved;
  uint64_t recheckAt;   // monotonic ms
} MainConsole;

static MainConsole s_Console = {0, 0, 0, 0, -1, {}, 0};

#define MAIN_CONSOLE_RECHECK_MS 1000

// Not this process's controlling terminal (tcgetpgrp fails): no job control
// applies to it, so it counts as foreground.
static int Main_ConsoleInForeground(void) {
  if (!s_Console.terminal) return 1;
  pid_t group = tcgetpgrp(STDIN_FILENO);
  return group < 0 || group == getpgrp();
}

static void Main_ConsoleRaw(void) {
  if (!s_Console.terminal || s_Console.raw) return;
  if (tcgetattr(STDIN_FILENO, &s_Console.saved) != 0) return;
  struct termios raw = s_Console.saved;
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) s_Console.raw = 1;
}

// Async-signal-safe: also the fatal-signal path.
static void Main_ConsoleRestore(void) {
  if (s_Console.raw) {
    // From the background a terminal change raises SIGTTOU unless it is held back.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(STDIN_FILENO, TCSANOW, &s_Console.saved);
    sigprocmask(SIG_SETMASK, &old, NULL);
    s_Console.raw = 0;
  }
  if (s_Console.savedFlags >= 0) {
    fcntl(STDIN_FILENO, F_SETFL, s_Console.savedFlags);
    s_Console.savedFlags = -1;
  }
}

static void Main_ConsoleClose(void) {
  Main_ConsoleRestore();
  if (s_Console.on) StateMachineWorker_Unwatch(STDIN_FILENO);
  s_Console.on = 0;
}

static void Main_ConsoleEnd(int signal) { Main_ConsoleRestore(); }

static void Main_ConsoleFatal(int signal) {
  // A stop signal still lets the open time series be flushed first: the main
  // loop ends the process by it once they are on disk, and gives the terminal
  // back just before (through the end hook). Until then standard input stays
  // as the key poll expects it (a blocking read would hold the loop).
  if (signal != SIGQUIT && TimeSeriesRegistry_TakeSignal(signal)) return;
  Main_ConsoleRestore();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, NULL);
  raise(signal);
}

static void Main_ConsoleOpen(void) {
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags < 0) return;  // no standard input at all
  if ((flags & O_NONBLOCK) == 0) {
    if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return;
    s_Console.savedFlags = flags;
  }
  s_Console.on = 1;
  s_Console.terminal = isatty(STDIN_FILENO) == 1;
  if (s_Console.terminal) {
    TimeSeriesRegistry_SetEndHook(Main_ConsoleEnd);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = Main_ConsoleFatal;
    // The process may go on after a stop signal (until its series are flushed),
    // so the calls it interrupts are restarted rather than failed.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    const int fatal[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : fatal) {
      struct sigaction old;
      // A signal the starter chose to ignore stays ignored.
      if (sigaction(sig, NULL, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, NULL);
    }
  }
  if (Main_ConsoleInForeground()) Main_ConsoleRaw();
  else s_Console.background = 1;
}

// The key waiting on standard input, or -1.
static int Main_ConsolePoll(uint64_t now) {
  if (!s_Console.on) return -1;
  if (s_Console.background) {
    if (now < s_Console.recheckAt || !Main_ConsoleInForeground()) {
      if (now >= s_Console.recheckAt) s_Console.recheckAt = now + MAIN_CONSOLE_RECHECK_MS;
      return -1;
    }
    s_Console.background = 0;
    Main_ConsoleRaw();
  }
  if (!StateMachineWorker_ReadReady(STDIN_FILENO)) return -1;
  if (!Main_ConsoleInForeground()) {
    // Input waiting for the foreground job would keep the poll answering.
    StateMachineWorker_Unwatch(STDIN_FILENO);
    s_Console.background = 1;
    s_Console.recheckAt = now + MAIN_CONSOLE_RECHECK_MS;
    return -1;
  }
  unsigned char key = 0;
  ssize_t n = read(STDIN_FILENO, &key, 1);
  if (n == 1) return key;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  if (n < 0 && errno == EIO && s_Console.terminal) {
    // Moved to the background between the check and the read.
    StateMachineWorker_Unwatch(STDIN_FILENO);
    s_Console.background = 1;
    s_Console.recheckAt = now + MAIN_CONSOLE_RECHECK_MS;
    return -1;
  }
  // The input has ended (or broke): no key can come any more.
  StateMachineWorker_Unwatch(STDIN_FILENO);
  s_Console.on = 0;
  return -1;
}

// "q" is handled by the loop itself.
static void Main_ConsoleKey(int key) {
  switch (key) {
    case 'c':
      Main_RunShell("clear");
      break;
    case 'u':
      TuvoController_SimulateButtonPress();
      break;
    case 's':
      StateMachineWorker_ToggleStats();
      break;
    default:
      break;
  }
}

static int Main_Restart(char** argv) {
  if (argv != NULL && argv[0] != NULL) execv(argv[0], argv);
  NLOG(NLOG_ERR, TAG, "execv failed, falling back to exit");
  Args_Dispose();
  NLog_FlushAll();
  return 0;
}

int main(int argc, char** argv) {
  Args_Init(argc, argv);
  NLog_Initialize();
  Main_StartLogSinks();

  if (Args_Exist("daemon")) {
    DaemonConfig config = {};
    config.name = "TuvoCore";
    config.user = NULL;
    config.logPath = NULL;
    config.timeoutMs = 0;
    config.onInit = Main_DaemonInit;
    config.onWork = Main_DaemonWork;
    config.onDispose = Main_DaemonDispose;
    // Buffered lines would otherwise be inherited, and written, by every worker.
    NLog_FlushAll();
    int rc = Daemon_Init(&config);
    if (rc < 0) {
      NLOG(NLOG_ERR, TAG, "Daemon_Init: Failed to initialize daemon");
      NLog_FlushAll();
      return 1;
    }
    Daemon_Dispose();
    if (rc == DAEMON_RESULT_RESTART) {
      NLog_FlushAll();
      return Main_Restart(argv);
    }
    Args_Dispose();
    NLog_FlushAll();
    return 0;
  }

  TuvoController_Init();
  Main_ConsoleOpen();
  uint8_t exitRequested = 0;
  do {
    uint64_t now = TuvoCore_Work();
    exitRequested = g_TuvoCore.exitRequested;
    int key = Main_ConsolePoll(now);
    if (key == 'q') break;
    if (key >= 0) Main_ConsoleKey(key);
  } while (!exitRequested);
  Main_ConsoleClose();
  TuvoController_Dispose();
  if (!exitRequested) {
    Args_Dispose();
    NLog_FlushAll();
    return 0;
  }
  NLog_FlushAll();
  return Main_Restart(argv);
}
