#pragma once
// The daemon supervisor. The starter forks and exits; the child detaches (own
// session, standard streams on /dev/null), names itself "<name>Health" and
// keeps one worker process ("<name>") alive: the worker runs onInit once, then
// onWork in a loop, and sends SIGUSR1 to the supervisor at most once a second.
// A worker silent for timeoutMs is killed and replaced. Restart and stop travel
// as real-time signals:
//   to the supervisor  SIGUSR1 heartbeat, SIGRTMIN restart, SIGRTMIN+1 stop,
//                      SIGRTMIN+2 kill the worker and fork a new one
//   to the worker      SIGRTMIN+2 leave the work loop, dispose, exit 0
#include <sys/types.h>

#include <cstdint>

#define DAEMON_DEFAULT_NAME "Daemon"
#define DAEMON_DEFAULT_TIMEOUT_MS 20000ull
#define DAEMON_HEARTBEAT_MS 1000ull
#define DAEMON_GRACEFUL_POLLS 5
#define DAEMON_LOG_MAX 3999

// onWork results
#define DAEMON_WORK_CONTINUE 0
#define DAEMON_WORK_STOP 1
#define DAEMON_WORK_RESTART 2

// Daemon_Init results in the supervisor
#define DAEMON_RESULT_RESTART 1
#define DAEMON_RESULT_STOP 2

typedef int32_t (*DaemonInitFunc)(void* user);
typedef int32_t (*DaemonWorkFunc)(void* user);
typedef void (*DaemonDisposeFunc)(void* user);

typedef struct DaemonConfig {
  const char* name;     // NULL = "Daemon"
  void* user;           // handed to the three operations
  const char* logPath;  // supervisor log file; NULL = none
  uint64_t timeoutMs;   // heartbeat timeout; 0 = 20000
  DaemonInitFunc onInit;        // once per worker; negative aborts that worker
  DaemonWorkFunc onWork;        // 0 go on, 1 stop, 2 restart
  DaemonDisposeFunc onDispose;  // when the worker ends
} DaemonConfig;

typedef struct Daemon {
  DaemonConfig config;
  uint8_t stopWorker;        // worker: leave the work loop
  uint8_t workerAlive;       // supervisor: a worker runs and was not told to stop
  uint8_t isSupervisor;      // 1 in the supervisor once it has forked a worker
  uint8_t stopRequested;     // supervisor: stop the whole daemon
  uint8_t restartRequested;  // supervisor: restart the whole daemon
  uint8_t initRan;           // onInit was called in this process
  pid_t workerPid;           // supervisor: the forked worker not yet reaped; 0 none
  uint64_t heartbeatDeadline;  // monotonic ms
} Daemon;

extern Daemon g_Daemon;

// Runs the supervisor. -1 when the first fork or setsid fails; in the
// supervisor 1 (restart) or 2 (stop). Never returns in the starter once the
// fork succeeded, nor in a worker.
int Daemon_Init(const DaemonConfig* config);
// Calls onDispose only in a process where onInit ran; nothing in a supervisor.
void Daemon_Dispose(void);
const char* Daemon_Name(void);
// Kernel process name: the daemon name followed by suffix, cut to 15 characters.
void Daemon_SetProcessName(const char* suffix);
// handler: a function, SIG_IGN or SIG_DFL; empty mask, SA_RESTART.
void Daemon_InstallHandler(int signal, void (*handler)(int));
void Daemon_Signal(int signal);
uint64_t Daemon_MonotonicMS(void);
// Appends "<UTC time> - <message>\r\n" to the configured log file; nothing without one.
void Daemon_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
