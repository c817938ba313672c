#include "Bash/Bash.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"

#define TAG "Bash"

Bash* g_Bash;

static const OwnerTrust_MethodLevel perms[] = {
    {"status", RIGHTS_PERMISSION_R},
    {"run", RIGHTS_PERMISSION_C},
    {NULL, 0},
};

// Starts "sh -c command" in a process group of its own with its standard
// output on a pipe. The child's pid, -1 when it cannot be started.
static pid_t StartShell(const char* command, int* readFd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);  // so a stop reaches everything the command started
    dup2(fds[1], STDOUT_FILENO);
    int in = open(PLATFORM_PATH_DEV_NULL, O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    signal(SIGPIPE, SIG_DFL);
    // The controller's sockets and files are none of the command's business.
    close_range(3, ~0U, 0);
    execl(PLATFORM_PATH_SHELL, "sh", "-c", command, (char*)NULL);
    _exit(127);
  }
  setpgid(pid, pid);  // either side may win the race; both set the same group
  close(fds[1]);
  *readFd = fds[0];
  return pid;
}

static void StopGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Waits for the shell to end until the deadline, then stops it. 1 ended by itself.
static int Reap(pid_t pid, uint64_t deadline) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return 1;
    if (SystemMonotonicMS(NULL) >= deadline) break;
    usleep(1000);
  }
  StopGroup(pid);
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

char* Bash_RunBounded(const char* command, uint64_t timeoutMs, size_t maxOutput, int* truncated) {
  if (truncated != NULL) *truncated = 0;
  if (command == NULL) return NULL;
  int fd = -1;
  uint64_t deadline = SystemMonotonicMS(NULL) + timeoutMs;
  pid_t pid = StartShell(command, &fd);
  if (pid < 0) return NULL;
  size_t capacity = BASH_INITIAL_BUFFER;
  size_t length = 0;
  char* text = (char*)WAllocator_Alloc(capacity);
  if (text == NULL) {
    close(fd);
    StopGroup(pid);
    Reap(pid, 0);
    return NULL;
  }
  int cut = 0, timedOut = 0, failed = 0;
  for (;;) {
    uint64_t now = SystemMonotonicMS(NULL);
    if (now >= deadline) {
      timedOut = 1;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, (int)(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failed = 1;
      break;
    }
    if (ready == 0) continue;
    // At the bound one more byte is read only to learn whether more follows.
    char piece[BASH_PIECE];
    size_t want = length < maxOutput ? maxOutput - length : 1;
    if (want > sizeof piece) want = sizeof piece;
    ssize_t n = read(fd, piece, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = 1;
      break;
    }
    if (n == 0) break;
    if (length >= maxOutput) {
      cut = 1;
      break;
    }
    if (length + (size_t)n + 1 > capacity) {
      size_t grown = capacity;
      while (length + (size_t)n + 1 > grown) grown *= 2;
      if (WAllocator_Realloc((void**)&text, capacity, grown) != 0) {
        failed = 1;
        break;
      }
      capacity = grown;
    }
    memcpy(text + length, piece, (size_t)n);
    length += (size_t)n;
  }
  close(fd);
  if (cut || timedOut || failed) {
    StopGroup(pid);
    Reap(pid, 0);
  } else if (!Reap(pid, deadline)) {
    timedOut = 1;
  }
  if (timedOut || failed) {
    if (timedOut) NLOG(NLOG_WRN, TAG, "Bash: command stopped after %llu ms", (unsigned long long)timeoutMs);
    WAllocator_Free(text);
    return NULL;
  }
  text[length] = 0;
  if (cut) {
    NLOG(NLOG_WRN, TAG, "Bash: output cut at %u bytes, command stopped", (unsigned)maxOutput);
    if (truncated != NULL) *truncated = 1;
  }
  return text;
}

char* Bash_Run(const char* command) { return Bash_RunBounded(command, BASH_TIMEOUT_MS, BASH_OUTPUT_MAX, NULL); }

int Bash_MessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  if (message == NULL || out == NULL) return -1;
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
    // Only the header: a clear-text body may hold a command line with secrets.
    NLOG(NLOG_WRN, TAG, "Bash: Received message not decrypted! method %s", ComValue_ToString(&message->method));
    return -1;
  }
  if (message->method.type != ComValue_Type_STRING) return -1;
  const char* method = message->method.payload.text;
  int gate = OwnerTrust_GateChannelMethod(message, method, perms, "Bash");
  if (gate != 0) return gate;
  if (strcmp(method, "status") == 0) {
    *out = json_pack("{s:s}", "status", "ok");
    return 1;
  }
  if (strcmp(method, "run") != 0) return 0;
  // A command runs as root: the rights chain alone is not enough, and an
  // unclaimed controller has nobody who may.
  int owner = OwnerTrust_GateOwnerMethod(message, TAG, "Bash", method);
  if (owner != 0) return owner;
  json_t* cmd = json_is_object(body) ? json_object_get(body, "cmd") : NULL;
  if (!json_is_string(cmd)) {
    *out = json_pack("{s:s}", "error", "Missing 'cmd' parameter");
    return 1;
  }
  int truncated = 0;
  char* text = Bash_RunBounded(json_string_value(cmd), BASH_TIMEOUT_MS, BASH_OUTPUT_MAX, &truncated);
  if (text == NULL) {
    *out = json_pack("{s:s}", "error", "Failed to run command");
    return 1;
  }
  // Command output is raw bytes; the reply must be valid UTF-8.
  size_t length = strlen(text);
  NLog_Sink_VOvi_MakeUtf8(text, (uint32_t)length);
  json_t* reply = json_pack("{s:s s:s#}", "status", "ok", "output", text, length);
  WAllocator_Free(text);
  if (reply != NULL && truncated) json_object_set_new(reply, "truncated", json_true());
  if (reply == NULL) {
    *out = json_pack("{s:s}", "error", "Failed to run command");
    return 1;
  }
  *out = reply;
  return 0;
}

int Bash_Init(void) {
  if (g_Bash != NULL) return 1;
  g_Bash = (Bash*)WAllocator_Alloc(sizeof(Bash));
  if (g_Bash == NULL) return -1;
  memset(g_Bash, 0, sizeof *g_Bash);
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue* parsed = ComValue_QuickParse("STRING(BASH)");
  if (parsed != NULL) channel = *parsed;
  vOviSession* session = NULL;
  int rc = TuvoCore_SpawnSession(&channel, BASH_UTILIZER, &session);
  if (rc != 0 || session == NULL) {
    NLOG(NLOG_ERR, TAG, "Bash_Init: TuvoCore_SpawnSession failed: %i", rc);
    return 0;
  }
  session->context = g_Bash;
  session->messageReceived = NULL;
  session->jsonReceived = Bash_MessageReceived;
  g_Bash->session = session;
  return 0;
}

void Bash_Dispose(void) {
  if (g_Bash == NULL) return;
  if (g_Bash->session != NULL) TuvoCore_UnSpawnSession(g_Bash->session);
  WAllocator_Free(g_Bash);
  g_Bash = NULL;
}
