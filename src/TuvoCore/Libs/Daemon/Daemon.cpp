#include "Daemon/Daemon.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "File/File.h"
#include "Platform/Platform.h"

Daemon g_Daemon;

// Set by Daemon_Signal, cleared by the loop that consumes them.
static volatile sig_atomic_t s_health_kick;
static volatile sig_atomic_t s_restart;
static volatile sig_atomic_t s_stop_health;
static volatile sig_atomic_t s_stop_thread;

static const int s_IgnoredSignals[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR2};

const char* Daemon_Name(void) {
  return g_Daemon.config.name != NULL ? g_Daemon.config.name : DAEMON_DEFAULT_NAME;
}

void Daemon_SetProcessName(const char* suffix) {
  char name[16];
  snprintf(name, sizeof name, "%s%s", Daemon_Name(), suffix != NULL ? suffix : "");
  prctl(PR_SET_NAME, (unsigned long)name, 0, 0, 0);
}

void Daemon_InstallHandler(int signal, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signal, &sa, NULL);
}

void Daemon_Signal(int signal) {
  if (signal == SIGUSR1)
    s_health_kick = 1;
  else if (signal == SIGRTMIN)
    s_restart = 1;
  else if (signal == SIGRTMIN + 1)
    s_stop_health = 1;
  else if (signal == SIGRTMIN + 2)
    s_stop_thread = 1;
}

uint64_t Daemon_MonotonicMS(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void Daemon_Log(const char* format, ...) {
  if (g_Daemon.config.logPath == NULL || format == NULL) return;
  char message[DAEMON_LOG_MAX + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  char stamp[32];
  time_t t = time(NULL);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char line[DAEMON_LOG_MAX + 48];
  int n = snprintf(line, sizeof line, "%s - %s\r\n", stamp, message);
  if (n < 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  int fd = open(g_Daemon.config.logPath, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A line a power cut tore is ended first, or this one would be glued to it.
  if (File_EndTornLine(fd, "\r\n") >= 0) {
    ssize_t w;
    do w = write(fd, line, (size_t)n);
    while (w < 0 && errno == EINTR);
  }
  close(fd);
}

// The whole interval, even when signals (heartbeats) wake the process early:
// the supervisor's turns and the graceful-stop polls are one second each.
static void Daemon_SleepMS(uint64_t ms) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += (time_t)(ms / 1000u);
  until.tv_nsec += (long)(ms % 1000u) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
}

static void Daemon_ReopenStandardStreams(void) {
  const char* devNull = Platform_Path(PLATFORM_PATH_DEV_NULL);
  if (freopen(devNull, "r", stdin) == NULL) { /* the stream stays closed */
  }
  if (freopen(devNull, "a", stdout) == NULL) {
  }
  if (freopen(devNull, "a", stderr) == NULL) {
  }
}

static void Daemon_IgnoreSignals(void) {
  for (size_t i = 0; i < sizeof s_IgnoredSignals / sizeof s_IgnoredSignals[0]; i++)
    Daemon_InstallHandler(s_IgnoredSignals[i], SIG_IGN);
}

static pid_t Daemon_WaitBlocking(pid_t pid) {
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The worker process: never returns.
static void Daemon_RunWorker(void) {
  // A stop meant for an earlier worker must not end this one.
  s_stop_thread = 0;
  s_health_kick = 0;
  s_restart = 0;
  s_stop_health = 0;
  g_Daemon.isSupervisor = 0;
  g_Daemon.workerPid = 0;
  const char* name = Daemon_Name();
  Daemon_SetProcessName("");
  Daemon_Log("%s(%d): Started. ppid %d", name, (int)getpid(), (int)getppid());
  Daemon_ReopenStandardStreams();

  Daemon_IgnoreSignals();
  Daemon_InstallHandler(SIGUSR1, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN + 1, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

  void* user = g_Daemon.config.user;
  if (g_Daemon.config.onInit != NULL) {
    g_Daemon.initRan = 1;
    int32_t r = g_Daemon.config.onInit(user);
    if (r < 0) {
      Daemon_Log("%s(%d): onInit failed (%d) — aborting daemon startup", name, (int)getpid(), (int)r);
      g_Daemon.stopWorker = 1;
    }
  }

  const pid_t supervisor = getppid();
  uint64_t nextBeat = Daemon_MonotonicMS();
  for (;;) {
    if (g_Daemon.stopWorker) break;
    if (s_stop_thread) {
      s_stop_thread = 0;
      Daemon_Log("%s(%d): Stop signal received", name, (int)getpid());
      g_Daemon.stopWorker = 1;
      break;
    }
    // Signals go only to the process that forked this worker: once it is gone
    // its pid may belong to someone else.
    uint64_t now = Daemon_MonotonicMS();
    if (now >= nextBeat) {
      if (getppid() == supervisor) kill(supervisor, SIGUSR1);
      nextBeat = now + DAEMON_HEARTBEAT_MS;
    }
    if (g_Daemon.config.onWork != NULL) {
      int32_t r = g_Daemon.config.onWork(user);
      if (r == DAEMON_WORK_STOP) {
        Daemon_Log("%s(%d): Work requested stop", name, (int)getpid());
        g_Daemon.stopWorker = 1;
      } else if (r == DAEMON_WORK_RESTART) {
        Daemon_Log("%s(%d): Work requested restart", name, (int)getpid());
        if (getppid() == supervisor) kill(supervisor, SIGRTMIN);
        Daemon_SleepMS(1000);
        g_Daemon.stopWorker = 1;
      }
    }
  }

  g_Daemon.workerAlive = 0;
  if (g_Daemon.config.onDispose != NULL) g_Daemon.config.onDispose(user);
  Daemon_Log("%s(%d): Exiting", name, (int)getpid());
  exit(0);
}

// SIGRTMIN+2 to the worker, up to five one-second polls, then SIGKILL.
static void Daemon_StopWorker(void) {
  const char* name = Daemon_Name();
  pid_t pid = g_Daemon.workerPid;
  Daemon_Log("%sHealth(%d): shutting down pid %i", name, (int)getpid(), (int)pid);
  kill(pid, SIGRTMIN + 2);
  int exited = 0;
  for (int i = 0; i < DAEMON_GRACEFUL_POLLS && !exited; i++) {
    Daemon_SleepMS(1000);
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) exited = 1;
  }
  if (!exited) {
    Daemon_Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL", name, (int)getpid(), (int)pid);
    kill(pid, SIGKILL);
    Daemon_WaitBlocking(pid);
  }
  g_Daemon.workerPid = 0;
  g_Daemon.workerAlive = 0;
}

int Daemon_Init(const DaemonConfig* config) {
  memset(&g_Daemon, 0, sizeof g_Daemon);
  if (config != NULL) g_Daemon.config = *config;
  if (g_Daemon.config.timeoutMs == 0) g_Daemon.config.timeoutMs = DAEMON_DEFAULT_TIMEOUT_MS;
  const uint64_t timeout = g_Daemon.config.timeoutMs;
  const char* name = Daemon_Name();

  Daemon_IgnoreSignals();
  Daemon_InstallHandler(SIGUSR1, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN + 1, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);
  s_health_kick = 0;
  s_restart = 0;
  s_stop_health = 0;
  s_stop_thread = 0;
  Daemon_Log("Starting %s in daemon mode...", name);

  // Buffered output must not be written twice, once by each process.
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) {
    Daemon_Log("%s starter process: Failed to fork!", name);
    return -1;
  }
  if (pid > 0) {
    Daemon_Log("%s starter process: A child pid is forked, shutting down", name);
    exit(0);
  }

  if (setsid() < 0) {
    Daemon_Log("%sHealth(%d): setsid() failed!", name, (int)getpid());
    return -1;
  }
  Daemon_ReopenStandardStreams();
  Daemon_SetProcessName("Health");
  Daemon_Log("%sHealth(%d): Started", name, (int)getpid());

  for (;;) {
    uint64_t now = Daemon_MonotonicMS();
    if (s_health_kick) {
      s_health_kick = 0;
      g_Daemon.heartbeatDeadline = now + timeout;
    }
    if (s_stop_health) {
      s_stop_health = 0;
      g_Daemon.stopRequested = 1;
      Daemon_Log("Stop health requested");
    }
    if (s_stop_thread) {
      s_stop_thread = 0;
      g_Daemon.workerAlive = 0;
      Daemon_Log("Stop thread requested");
    }
    if (s_restart) {
      s_restart = 0;
      g_Daemon.restartRequested = 1;
      Daemon_Log("Restart health requested");
    }

    if (g_Daemon.restartRequested || g_Daemon.stopRequested) {
      if (g_Daemon.workerPid > 0) {
        if (now >= g_Daemon.heartbeatDeadline)
          Daemon_Log("%sHealth(%d): Child signal timeout!", name, (int)getpid());
        Daemon_StopWorker();
      }
      if (g_Daemon.restartRequested) {
        g_Daemon.restartRequested = 0;
        Daemon_Log("%sHealth(%d): Restarting health process", name, (int)getpid());
        return DAEMON_RESULT_RESTART;
      }
      Daemon_Log("%sHealth(%d): Kill/shutdown detected! Exiting application", name, (int)getpid());
      return DAEMON_RESULT_STOP;
    }

    if (g_Daemon.workerPid > 0 && now < g_Daemon.heartbeatDeadline && g_Daemon.workerAlive) {
      Daemon_SleepMS(1000);
      continue;
    }

    if (g_Daemon.workerPid > 0) {
      if (now >= g_Daemon.heartbeatDeadline)
        Daemon_Log("%sHealth(%d): Child signal timeout!", name, (int)getpid());
      Daemon_Log("%sHealth(%d): killing pid %i", name, (int)getpid(), (int)g_Daemon.workerPid);
      kill(g_Daemon.workerPid, SIGKILL);
      Daemon_WaitBlocking(g_Daemon.workerPid);
      g_Daemon.workerPid = 0;
      g_Daemon.workerAlive = 0;
    }

    g_Daemon.heartbeatDeadline = now + timeout;
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) {
      Daemon_Log("%sHealth(%d): Failed to fork a new daemon!", name, (int)getpid());
    } else if (child == 0) {
      Daemon_RunWorker();
    } else {
      g_Daemon.workerPid = child;
      g_Daemon.workerAlive = 1;
      g_Daemon.isSupervisor = 1;
      Daemon_Log("%sHealth(%d): Started a new child process %d", name, (int)getpid(), (int)child);
    }
    Daemon_SleepMS(1000);
  }
}

void Daemon_Dispose(void) {
  if (g_Daemon.isSupervisor) return;
  // Dispose undoes an init of this process; a supervisor whose forks all failed
  // never ran one.
  if (!g_Daemon.initRan) return;
  if (g_Daemon.config.onDispose != NULL) g_Daemon.config.onDispose(g_Daemon.config.user);
}
