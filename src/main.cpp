// Program entry: the command line, logging, then the controller either under
// the daemon supervisor (option "daemon") or in the foreground with console
// keys. A restart re-executes the program file with the same command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Args/Args.h"
#include "Button/Button.h"
#include "Daemon/Daemon.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_File.h"
#include "NLog/NLog_Sink_RamRing.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "StateMachineWorker/StateMachineWorker.h"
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

// Console keys of the foreground mode; "q" is handled by the loop itself.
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
  uint8_t exitRequested = 0;
  do {
    TuvoCore_Work();
    exitRequested = g_TuvoCore.exitRequested;
    if (kbhit()) {
      int key = getchar();
      if (key == 'q') break;
      Main_ConsoleKey(key);
    }
  } while (!exitRequested);
  TuvoController_Dispose();
  if (!exitRequested) {
    Args_Dispose();
    NLog_FlushAll();
    return 0;
  }
  NLog_FlushAll();
  return Main_Restart(argv);
}
