#include "ProcessTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tuvotest {

bool BecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int devNull = open("/dev/null", O_RDWR);
  int in = options.stdinFd >= 0 ? options.stdinFd : devNull;
  int out = options.stdoutFd >= 0 ? options.stdoutFd : devNull;
  int err = options.stderrFd >= 0 ? options.stderrFd : out;
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Nothing else of the test leaks into the program.
  for (int fd = 3; fd < 1024; fd++) close(fd);
  // Default dispositions and an empty mask, as from a shell.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  execv(args[0], args.data());
  _exit(127);
}

std::vector<std::string> InSandbox(const std::string& sandboxDir, const std::string& cwd,
                                   const std::vector<std::string>& argv) {
  std::vector<std::string> v = {std::string(TUVO_TESTS_DIR) + "/netns.sh", "--sandbox", sandboxDir};
  if (!cwd.empty()) {
    v.push_back("--cwd");
    v.push_back(cwd);
  }
  v.push_back("--");
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitChildExit(pid_t pid, int* status, int timeoutMs) {
  int st = 0;
  bool done = WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeoutMs);
  if (done && status) *status = st;
  return done;
}

static std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string FileText(const std::string& path) { return ReadAll(path); }

size_t CountOf(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) n++;
  return n;
}

std::string ProcComm(pid_t pid) {
  std::string s = ReadAll("/proc/" + std::to_string(pid) + "/comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string ProcCmdline(pid_t pid) { return ReadAll("/proc/" + std::to_string(pid) + "/cmdline"); }

// Fields after the command name of /proc/PID/stat: state, ppid, pgrp, session, ...
static bool ProcStat(pid_t pid, char* state, pid_t* ppid, pid_t* session) {
  std::string s = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  char st = 0;
  int pp = 0, pg = 0, sid = 0;
  if (sscanf(s.c_str() + close + 1, " %c %d %d %d", &st, &pp, &pg, &sid) != 4) return false;
  if (state) *state = st;
  if (ppid) *ppid = pp;
  if (session) *session = sid;
  return true;
}

pid_t ProcParent(pid_t pid) {
  pid_t p = -1;
  return ProcStat(pid, nullptr, &p, nullptr) ? p : -1;
}

pid_t ProcSession(pid_t pid) {
  pid_t s = -1;
  return ProcStat(pid, nullptr, nullptr, &s) ? s : -1;
}

char ProcState(pid_t pid) {
  char c = 0;
  return ProcStat(pid, &c, nullptr, nullptr) ? c : 0;
}

std::string ProcFdTarget(pid_t pid, int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, (size_t)n);
}

bool ProcAlive(pid_t pid) {
  char c = ProcState(pid);
  return c != 0 && c != 'Z' && c != 'X';
}

// Every process id listed in /proc.
static std::vector<pid_t> ProcAll() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0) continue;
    out.push_back((pid_t)pid);
  }
  closedir(d);
  return out;
}

std::vector<pid_t> ProcChildren(pid_t parent, bool withZombies) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcAll()) {
    char state = 0;
    pid_t pp = -1;
    if (!ProcStat(pid, &state, &pp, nullptr) || pp != parent) continue;
    if (!withZombies && (state == 'Z' || state == 'X')) continue;
    out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> ProcChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (pid_t p : ProcChildren(parent))
    if (ProcComm(p) == comm) out.push_back(p);
  return out;
}

std::vector<pid_t> ProcDescendants(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : ProcChildren(p, true)) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// Processes anywhere whose command line or working folder holds marker.
static std::vector<pid_t> ProcMarked(const std::string& marker) {
  std::vector<pid_t> out;
  if (marker.empty()) return out;
  for (pid_t pid : ProcAll()) {
    if (pid == getpid()) continue;
    std::string cwd;
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) cwd.assign(buf, (size_t)n);
    if (ProcCmdline(pid).find(marker) != std::string::npos || cwd.rfind(marker, 0) == 0) out.push_back(pid);
  }
  return out;
}

void KillAllDescendants(const std::string& marker) {
  for (int round = 0; round < 200; round++) {
    std::vector<pid_t> all = ProcDescendants(getpid());
    for (pid_t p : ProcMarked(marker)) all.push_back(p);
    bool live = false;
    for (pid_t p : all) {
      if (ProcAlive(p)) {
        live = true;
        kill(p, SIGKILL);
      }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!live && ProcChildren(getpid(), true).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tuvotest
