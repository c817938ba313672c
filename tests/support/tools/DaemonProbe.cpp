// A small program on the daemon supervisor for the process tests. Options
// (name=value, read through the command-line store):
//   name=N            daemon name (default "Probe")
//   log=PATH          supervisor log file; the probe's own lines go there too
//   timeout=MS        heartbeat timeout (default 2000)
//   init=fail         onInit answers -1
//   init-hang=1       onInit never returns
//   work-restart=MS   onWork answers 2 (restart) once MS have passed in the worker
//   work-stop=MS      onWork answers 1 (stop) once MS have passed in the worker
//   dispose-hang=1    onDispose never returns
// Exit code: what Daemon_Init answered in the supervisor (1 restart, 2 stop),
// 100 for a failure.
#include <unistd.h>

#include <cstdlib>

#include "Args/Args.h"
#include "Daemon/Daemon.h"

static uint64_t s_WorkerStart;

static uint64_t OptionMs(const char* name, uint64_t fallback) {
  return Args_Exist(name) ? strtoull(Args_Read(name), NULL, 10) : fallback;
}

static int32_t ProbeInit(void* user) {
  (void)user;
  s_WorkerStart = Daemon_MonotonicMS();
  Daemon_Log("probe(%d): init", (int)getpid());
  if (Args_Exist("init-hang"))
    for (;;) pause();
  return Args_Exist("init") ? -1 : 0;
}

static int32_t ProbeWork(void* user) {
  (void)user;
  usleep(10000);
  uint64_t ran = Daemon_MonotonicMS() - s_WorkerStart;
  if (Args_Exist("work-restart") && ran >= OptionMs("work-restart", 0)) return DAEMON_WORK_RESTART;
  if (Args_Exist("work-stop") && ran >= OptionMs("work-stop", 0)) return DAEMON_WORK_STOP;
  return DAEMON_WORK_CONTINUE;
}

static void ProbeDispose(void* user) {
  (void)user;
  Daemon_Log("probe(%d): dispose", (int)getpid());
  if (Args_Exist("dispose-hang"))
    for (;;) pause();
}

int main(int argc, char** argv) {
  Args_Init(argc, argv);
  DaemonConfig config = {};
  config.name = Args_Exist("name") ? Args_Read("name") : "Probe";
  config.logPath = Args_Exist("log") ? Args_Read("log") : NULL;
  config.timeoutMs = OptionMs("timeout", 2000);
  config.onInit = ProbeInit;
  config.onWork = ProbeWork;
  config.onDispose = ProbeDispose;
  int rc = Daemon_Init(&config);
  Daemon_Log("probe(%d): Daemon_Init returned %d", (int)getpid(), rc);
  Daemon_Dispose();
  Args_Dispose();
  return rc < 0 ? 100 : rc;
}
