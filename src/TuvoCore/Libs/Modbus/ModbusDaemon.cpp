#include "Modbus/ModbusDaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "portability/portability.h"

#define TAG "ModbusDaemon"

// Links that hold a socket path, so a second link cannot talk to another
// bus's daemon or remove its socket.
static ModbusDaemon* s_Held = NULL;

static void Hold(ModbusDaemon* d) {
  d->nextHeld = s_Held;
  s_Held = d;
}

static void Release(ModbusDaemon* d) {
  for (ModbusDaemon** p = &s_Held; *p != NULL; p = &(*p)->nextHeld) {
    if (*p == d) {
      *p = d->nextHeld;
      break;
    }
  }
  d->nextHeld = NULL;
}

static int Holder(const char* socketPath) {
  for (ModbusDaemon* d = s_Held; d != NULL; d = d->nextHeld)
    if (strcmp(d->socketPath, socketPath) == 0) return 1;
  return 0;
}

// Copies text cut to size - 1 characters.
static void Copy(char* out, size_t size, const char* text) {
  size_t n = text != NULL ? strnlen(text, size - 1) : 0;
  if (n > 0) memcpy(out, text, n);
  out[n] = '\0';
}

static void Format(char* out, size_t size, const char* prefix, const char* text, int port) {
  char whole[128];
  snprintf(whole, sizeof whole, "%s%.63s:%d", prefix, text != NULL ? text : "", port);
  Copy(out, size, whole);
}

// A text that becomes part of a file name in "/tmp": letters, digits, '.',
// ':' and '-', not starting with '-' and not only dots.
static int SafeComponent(const char* text) {
  if (text == NULL || text[0] == '\0' || text[0] == '-') return 0;
  size_t n = strlen(text);
  if (n > MODBUSDAEMON_TEXT_MAX) return 0;
  int onlyDots = 1;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
             c == '-';
    if (!ok) return 0;
    if (c != '.') onlyDots = 0;
  }
  return !onlyDots;
}

static const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static void TaskWork(StateMachineTask* task, uint64_t now) {
  (void)now;
  ModbusDaemon_Work(static_cast<ModbusDaemon*>(task->context));
}

// The common tail of every initialisation: the socket path, its hold, the task.
static int Finish(ModbusDaemon* d, const char* component, int withPort, const char* taskName) {
  char logical[MODBUSDAEMON_SOCKET_NAME_MAX + 2];
  const char* role = d->kind >= MODBUSDAEMON_KIND_SLAVE_RTU ? "slave" : "master";
  int n = withPort ? snprintf(logical, sizeof logical, PLATFORM_PATH_TMP "/modbus_%s_%s_%d.sock", role, component, d->port)
                   : snprintf(logical, sizeof logical, PLATFORM_PATH_TMP "/modbus_%s_%s.sock", role, component);
  if (!SafeComponent(component) || n < 0 || n > MODBUSDAEMON_SOCKET_NAME_MAX ||
      Platform_ResolvePath(logical, d->socketPath, sizeof d->socketPath) != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): refused: '%s' cannot name a socket path", d->name, component);
    return -2;
  }
  if (Holder(d->socketPath)) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): refused: socket path %s is used by another link", d->name, d->socketPath);
    d->socketPath[0] = '\0';
    return -3;
  }
  const char* sub = d->kind == MODBUSDAEMON_KIND_MASTER_RTU || d->kind == MODBUSDAEMON_KIND_SLAVE_RTU ? d->portPath
                                                                                                       : d->name;
  d->task = StateMachineWorker_CreateTask(d, TaskWork, taskName, sub);
  if (d->task == NULL) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): Failed to create StateMachineWorker task", d->name);
    d->socketPath[0] = '\0';
    return -1;
  }
  Hold(d);
  return 0;
}

static void Clear(ModbusDaemon* d, int kind, const char* daemonPath, ModbusDaemonMessage onMessage,
                  ModbusDaemonReady onReady, void* ctx) {
  memset(d, 0, sizeof *d);
  d->kind = kind;
  d->state = MODBUSDAEMON_STATE_START;
  d->pid = -1;
  d->socket = -1;
  d->restartDelay = MODBUSDAEMON_RESTART_FIRST_MS;
  Copy(d->daemonPath, sizeof d->daemonPath, daemonPath);
  d->onMessage = onMessage;
  d->onReady = onReady;
  d->ctx = ctx;
}

static int SerialPort(ModbusDaemon* d, const char* port) {
  if (port == NULL || strlen(port) > MODBUSDAEMON_TEXT_MAX) {
    Copy(d->name, sizeof d->name, port);
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): refused: port path missing or too long", d->name);
    return -2;
  }
  Copy(d->portPath, sizeof d->portPath, port);
  Copy(d->name, sizeof d->name, port);
  return 0;
}

int ModbusDaemon_Initialize(ModbusDaemon* d, const char* port, int baud, char parity, int dataBits, int stopBits,
                            const char* daemonPath, ModbusDaemonMessage onMessage, ModbusDaemonReady onReady,
                            void* ctx) {
  if (d == NULL) return -2;
  Clear(d, MODBUSDAEMON_KIND_MASTER_RTU, daemonPath, onMessage, onReady, ctx);
  d->baud = baud;
  d->parity = parity;
  d->dataBits = dataBits;
  d->stopBits = stopBits;
  if (SerialPort(d, port) != 0) return -2;
  return Finish(d, LastComponent(port), 0, "ModbusDaemon");
}

int ModbusDaemon_InitializeTCP(ModbusDaemon* d, const char* host, int port, const char* daemonPath,
                               ModbusDaemonMessage onMessage, ModbusDaemonReady onReady, void* ctx) {
  if (d == NULL) return -2;
  Clear(d, MODBUSDAEMON_KIND_MASTER_TCP, daemonPath, onMessage, onReady, ctx);
  Copy(d->host, sizeof d->host, host);
  d->port = port;
  Format(d->name, sizeof d->name, "", d->host, port);
  if (host == NULL || strlen(host) > MODBUSDAEMON_TEXT_MAX || port < 0 || port > 65535) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): refused: host or port out of range", d->name);
    return -2;
  }
  return Finish(d, host, 1, "ModbusDaemon");
}

int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* d, const char* port, int baud, char parity, int dataBits,
                                    int stopBits, int coils, int discreteInputs, int holdingRegisters,
                                    int inputRegisters, const char* daemonPath, ModbusDaemonMessage onMessage,
                                    ModbusDaemonReady onReady, void* ctx) {
  if (d == NULL) return -2;
  Clear(d, MODBUSDAEMON_KIND_SLAVE_RTU, daemonPath, onMessage, onReady, ctx);
  d->baud = baud;
  d->parity = parity;
  d->dataBits = dataBits;
  d->stopBits = stopBits;
  d->coils = coils;
  d->discreteInputs = discreteInputs;
  d->holdingRegisters = holdingRegisters;
  d->inputRegisters = inputRegisters;
  if (SerialPort(d, port) != 0) return -2;
  return Finish(d, LastComponent(port), 0, "ModbusDaemon[slave]");
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* d, const char* bindAddress, int port, int coils,
                                    int discreteInputs, int holdingRegisters, int inputRegisters,
                                    const char* daemonPath, ModbusDaemonMessage onMessage, ModbusDaemonReady onReady,
                                    void* ctx) {
  if (d == NULL) return -2;
  Clear(d, MODBUSDAEMON_KIND_SLAVE_TCP, daemonPath, onMessage, onReady, ctx);
  Copy(d->host, sizeof d->host, bindAddress);
  d->port = port;
  d->coils = coils;
  d->discreteInputs = discreteInputs;
  d->holdingRegisters = holdingRegisters;
  d->inputRegisters = inputRegisters;
  Format(d->name, sizeof d->name, "slave:", d->host, port);
  if (bindAddress == NULL || strlen(bindAddress) > MODBUSDAEMON_TEXT_MAX || port < 0 || port > 65535) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): refused: bind address or port out of range", d->name);
    return -2;
  }
  return Finish(d, bindAddress, 1, "ModbusDaemon[slave]");
}

int ModbusDaemon_CommandLine(const ModbusDaemon* d, char s[12][16], const char* argv[14]) {
  int n = 0;
  argv[n++] = d->daemonPath;
  int serial = d->kind == MODBUSDAEMON_KIND_MASTER_RTU || d->kind == MODBUSDAEMON_KIND_SLAVE_RTU;
  int slave = d->kind >= MODBUSDAEMON_KIND_SLAVE_RTU;
  argv[n++] = slave ? "--slave" : "--master";
  int k = 0;
  if (serial) {
    argv[n++] = d->portPath;
    snprintf(s[k], 16, "%d", d->baud);
    argv[n++] = s[k++];
    snprintf(s[k], 4, "%c", d->parity);
    argv[n++] = s[k++];
    snprintf(s[k], 4, "%d", d->dataBits);
    argv[n++] = s[k++];
    snprintf(s[k], 4, "%d", d->stopBits);
    argv[n++] = s[k++];
  } else {
    argv[n++] = "--tcp";
    argv[n++] = d->host;
    snprintf(s[k], 16, "%d", d->port);
    argv[n++] = s[k++];
  }
  if (slave) {
    const int sizes[4] = {d->coils, d->discreteInputs, d->holdingRegisters, d->inputRegisters};
    for (int i = 0; i < 4; i++) {
      snprintf(s[k], 16, "%d", sizes[i]);
      argv[n++] = s[k++];
    }
  }
  argv[n++] = d->socketPath;
  argv[n] = NULL;
  return n;
}

// --- the process -------------------------------------------------------------

static int Alive(ModbusDaemon* d) {
  if (d->pid <= 0) return 0;
  int status = 0;
  pid_t r = waitpid(d->pid, &status, WNOHANG);
  if (r == 0) return 1;
  if (r == d->pid) d->pid = -1;
  return 0;
}

// Killed daemons not yet reaped: a process stuck in the kernel (a hung USB
// serial port) may take its time to go after SIGKILL, and the main loop must
// not wait for it. Every link's step reaps what has ended since.
#define MODBUSDAEMON_REAP_MAX 16
static pid_t s_Unreaped[MODBUSDAEMON_REAP_MAX];
static int s_UnreapedCount = 0;

static void ReapLeftovers(void) {
  for (int i = 0; i < s_UnreapedCount;) {
    int status = 0;
    pid_t r = waitpid(s_Unreaped[i], &status, WNOHANG);
    if (r == 0) {
      i++;
      continue;
    }
    s_Unreaped[i] = s_Unreaped[--s_UnreapedCount];
  }
}

// Waits up to ms for the child to end; 1 reaped (or not ours any more).
static int ReapWithin(pid_t pid, uint64_t ms) {
  uint64_t until = SystemMonotonicMS(NULL) + ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r != 0) return 1;
    if (SystemMonotonicMS(NULL) >= until) return 0;
    usleep(1000);
  }
}

// SIGTERM, up to 50 ms for the daemon to end, SIGKILL, and the child is
// reaped for sure: a child only signalled and then forgotten stays a zombie
// for every restart.
static void Kill(ModbusDaemon* d) {
  if (d->pid > 0) {
    kill(d->pid, SIGTERM);
    if (!ReapWithin(d->pid, MODBUSDAEMON_TERM_WAIT_MS)) {
      kill(d->pid, SIGKILL);
      if (!ReapWithin(d->pid, MODBUSDAEMON_KILL_WAIT_MS)) {
        if (s_UnreapedCount < MODBUSDAEMON_REAP_MAX) {
          s_Unreaped[s_UnreapedCount++] = d->pid;
        } else {
          int status = 0;  // no room left: wait rather than lose it
          while (waitpid(d->pid, &status, 0) < 0 && errno == EINTR) {
          }
        }
      }
    }
    d->pid = -1;
  }
  if (d->socketPath[0] != '\0') unlink(d->socketPath);
}

// The daemon runs as the controller's user (root on the device): only a file
// that nobody else could have put or changed there is executed.
static int TrustedExecutable(const char* path) {
  struct stat st;
  if (path[0] != '/' || stat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return 0;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return 0;
  return (st.st_mode & S_IXUSR) != 0;
}

static void CloseSocket(ModbusDaemon* d) {
  if (d->socket >= 0) {
    StateMachineWorker_Unwatch(d->socket);
    close(d->socket);
  }
  d->socket = -1;
  d->fill = 0;
}

static void EnterDead(ModbusDaemon* d) {
  int wasConnected = d->state == MODBUSDAEMON_STATE_CONNECTED;
  CloseSocket(d);
  Kill(d);
  d->state = MODBUSDAEMON_STATE_DEAD;
  if (wasConnected && d->onReady != NULL) d->onReady(0, d->ctx);
  if (d->task != NULL) StateMachineWorker_SuspendTask(d->task, d->restartDelay);
  NLOG(NLOG_WRN, TAG, "ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)", d->name,
       (unsigned long long)d->restartDelay, d->attempts + 1);
  uint64_t next = d->restartDelay * 2;
  d->restartDelay = next > MODBUSDAEMON_RESTART_MAX_MS || next < d->restartDelay ? MODBUSDAEMON_RESTART_MAX_MS : next;
  d->attempts++;
}

// Child side of the spawn: nothing of the controller's but the standard
// streams, default signals and an empty mask, and the daemon dies with the
// worker that started it (a supervisor that replaces a hung worker would
// otherwise leave two daemons on one bus). Exec failure goes back through the
// pipe, so the parent logs it in its own log.
[[noreturn]] static void Child(ModbusDaemon* d, int report, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  if (report > 3) close_range(3, (unsigned)report - 1, 0);
  close_range((unsigned)report + 1, ~0U, 0);
  char store[12][16];
  const char* argv[14];
  ModbusDaemon_CommandLine(d, store, argv);
  execv(d->daemonPath, const_cast<char* const*>(argv));
  int e = errno;
  ssize_t w = write(report, &e, sizeof e);
  (void)w;
  _exit(1);
}

static void Spawn(ModbusDaemon* d) {
  if (d->socketPath[0] != '\0') unlink(d->socketPath);
  if (!TrustedExecutable(d->daemonPath)) {
    NLOG(NLOG_ERR, TAG,
         "ModbusDaemon(%s): daemon path %s is not an absolute path to a root-owned regular file writable only by its "
         "owner — not started",
         d->name, d->daemonPath);
    EnterDead(d);
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): fork() failed: %s", d->name, strerror(errno));
    EnterDead(d);
    return;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): fork() failed: %s", d->name, strerror(errno));
    close(fds[0]);
    close(fds[1]);
    EnterDead(d);
    return;
  }
  if (pid == 0) Child(d, fds[1], parent);
  close(fds[1]);
  d->pid = pid;
  // The write end closes at the exec: an empty read means it ran.
  int e = 0;
  ssize_t r;
  while ((r = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (r == (ssize_t)sizeof e) NLOG(NLOG_ERR, TAG, "ModbusDaemon: execl(%s) failed: %s", d->daemonPath, strerror(e));
  d->strangerLogged = 0;
  d->state = MODBUSDAEMON_STATE_SPAWNED;
  StateMachineWorker_SuspendTask(d->task, MODBUSDAEMON_CONNECT_MS);
}

static void Connect(ModbusDaemon* d) {
  if (!Alive(d)) {
    EnterDead(d);
    return;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, d->socketPath, strlen(d->socketPath) + 1);
    struct ucred peer;
    socklen_t peerLength = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int connected = connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
    // The socket sits in a folder others may write to: only the spawned daemon's own counts.
    if (connected && (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid != d->pid)) {
      if (!d->strangerLogged)
        NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): %s is served by process %d, not by the daemon (%d) — not used", d->name,
             d->socketPath, (int)peer.pid, (int)d->pid);
      d->strangerLogged = 1;
      connected = 0;
    }
    if (connected) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      d->state = MODBUSDAEMON_STATE_CONNECTED;
      d->socket = fd;
      d->fill = 0;
      d->restartDelay = MODBUSDAEMON_RESTART_FIRST_MS;
      d->attempts = 0;
      if (d->onReady != NULL) d->onReady(1, d->ctx);
      return;
    }
    close(fd);
  }
  StateMachineWorker_SuspendTask(d->task, MODBUSDAEMON_CONNECT_MS);
}

// Hands out every complete frame. A frame that announces more than the buffer
// holds cannot be read past without taking payload for headers: the stream is
// out of step, so the link starts over. 1 the link is still connected.
static int Deliver(ModbusDaemon* d) {
  int at = 0;
  while (d->fill - at >= MODBUSDAEMON_HEADER) {
    const uint8_t* frame = d->buffer + at;
    int length = (frame[1] << 8) | frame[2];
    if (length > MODBUSDAEMON_PAYLOAD_MAX) {
      NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): frame of %d bytes announced — stream out of step", d->name, length);
      EnterDead(d);
      return 0;
    }
    int total = MODBUSDAEMON_HEADER + length;
    if (d->fill - at < total) break;
    if (d->onMessage != NULL) d->onMessage(frame, frame + MODBUSDAEMON_HEADER, d->ctx);
    // The owner may have sent (and failed) or disposed inside the callback.
    if (d->state != MODBUSDAEMON_STATE_CONNECTED || d->socket < 0) return 0;
    at += total;
  }
  // One move for all the frames handed out, not one per frame.
  if (at > 0) {
    d->fill -= at;
    if (d->fill > 0) memmove(d->buffer, d->buffer + at, (size_t)d->fill);
  }
  return 1;
}

// A daemon that ends closes its end of the socket, so the end of the stream
// (not a wait for the child on every read) tells that it is gone.
static void Read(ModbusDaemon* d) {
  if (!StateMachineWorker_ReadReady(d->socket)) return;
  for (;;) {
    if (d->fill >= MODBUSDAEMON_BUFFER) {
      d->fill = 0;  // cannot happen while frames are bounded; kept as a guard
      return;
    }
    size_t room = (size_t)(MODBUSDAEMON_BUFFER - d->fill);
    ssize_t n = recv(d->socket, d->buffer + d->fill, room, 0);
    if (n > 0) {
      d->fill += (int)n;
      if (!Deliver(d)) return;
      // Less than asked for: the socket is empty now; the next pass looks again.
      if ((size_t)n < room) return;
      continue;
    }
    if (n == 0) {
      EnterDead(d);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): recv() error: %s", d->name, strerror(errno));
    EnterDead(d);
    return;
  }
}

void ModbusDaemon_Work(ModbusDaemon* d) {
  if (d == NULL) return;
  if (s_UnreapedCount > 0) ReapLeftovers();
  switch (d->state) {
    case MODBUSDAEMON_STATE_START:
      Spawn(d);
      break;
    case MODBUSDAEMON_STATE_SPAWNED:
      if (Alive(d))
        d->state = MODBUSDAEMON_STATE_CONNECTING;
      else
        EnterDead(d);
      break;
    case MODBUSDAEMON_STATE_CONNECTING:
      Connect(d);
      break;
    case MODBUSDAEMON_STATE_CONNECTED:
      if (d->socket < 0)
        EnterDead(d);
      else
        Read(d);
      break;
    default:
      d->state = MODBUSDAEMON_STATE_START;
      break;
  }
}

int ModbusDaemon_IsReady(const ModbusDaemon* d) {
  return d != NULL && d->state == MODBUSDAEMON_STATE_CONNECTED && d->socket >= 0;
}

int ModbusDaemon_Send(ModbusDaemon* d, const uint8_t header[3], const uint8_t* payload) {
  if (!ModbusDaemon_IsReady(d)) return -1;
  size_t length = (size_t)((header[1] << 8) | header[2]);
  if (payload == NULL) length = 0;
  // One call for header and payload, so a frame never goes out in two pieces
  // with something else between them.
  struct iovec iov[2] = {{const_cast<uint8_t*>(header), MODBUSDAEMON_HEADER},
                         {const_cast<uint8_t*>(payload), length}};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = length > 0 ? 2 : 1;
  ssize_t n;
  while ((n = sendmsg(d->socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < MODBUSDAEMON_HEADER) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): send header failed: %s", d->name, n < 0 ? strerror(errno) : "short");
    EnterDead(d);
    return -2;
  }
  if ((size_t)n < MODBUSDAEMON_HEADER + length) {
    NLOG(NLOG_ERR, TAG, "ModbusDaemon(%s): send payload failed: %s", d->name, "short");
    EnterDead(d);
    return -3;
  }
  return 0;
}

static int SendTyped(ModbusDaemon* d, uint8_t type, size_t length, const uint8_t* payload) {
  uint8_t header[3] = {type, (uint8_t)(length >> 8), (uint8_t)length};
  return ModbusDaemon_Send(d, header, payload);
}

void ModbusDaemon_SendSubscribe(ModbusDaemon* d, const uint8_t payload[10]) {
  SendTyped(d, MODBUS_MSG_SUBSCRIBE, 10, payload);
}

void ModbusDaemon_SendUnsubscribe(ModbusDaemon* d, const uint8_t payload[6]) {
  SendTyped(d, MODBUS_MSG_UNSUBSCRIBE, 6, payload);
}

int ModbusDaemon_SendWrite(ModbusDaemon* d, const uint8_t* payload) {
  if (payload == NULL) return -1;
  size_t count = (size_t)((payload[4] << 8) | payload[5]);
  return SendTyped(d, MODBUS_MSG_WRITE, 2 * (count + 3), payload);
}

int ModbusDaemon_SendSetRegister(ModbusDaemon* d, const uint8_t* payload) {
  if (payload == NULL) return -1;
  size_t count = (size_t)((payload[3] << 8) | payload[4]);
  return SendTyped(d, MODBUS_MSG_SET_REGISTER, 5 + 2 * count, payload);
}

void ModbusDaemon_Dispose(ModbusDaemon* d) {
  // Only a link that initialised has a task; a cleared record holds nothing.
  if (d == NULL || d->task == NULL) return;
  CloseSocket(d);
  Kill(d);
  if (d->task != NULL) StateMachineWorker_DeleteTask(d->task);
  d->task = NULL;
  Release(d);
  d->state = MODBUSDAEMON_STATE_START;
}
