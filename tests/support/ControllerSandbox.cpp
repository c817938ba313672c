#include "ControllerSandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ProcessTestSupport.h"

namespace tuvotest {

ControllerSandbox::ControllerSandbox(const std::string& dir)
    : dir_(dir), sandbox_(dir + "/sandbox"), storage_(dir + "/work") {
  mkdir(sandbox_.c_str(), 0755);
  mkdir(storage_.c_str(), 0755);
  mkdir((sandbox_ + "/etc.upper").c_str(), 0755);
}

ControllerSandbox::~ControllerSandbox() {
  Kill();
  Leave();
}

bool ControllerSandbox::Enter() {
  if (holder_ > 0) return true;
  holder_ = Spawn(InSandbox(sandbox_, storage_, {"/bin/sleep", "3600"}));
  if (holder_ <= 0) return false;
  // The holder's namespaces are ready once the script has exec'd the sleep.
  if (!WaitUntil([&] { return ProcComm(holder_) == "sleep"; }, 10000)) return false;
  ownNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string path = "/proc/" + std::to_string(holder_) + "/ns/net";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  return rc == 0;
}

bool ControllerSandbox::EnterBeside(const ControllerSandbox& first) {
  if (holder_ > 0) return true;
  if (first.holder_ <= 0) return false;
  std::vector<std::string> inner = InSandbox(sandbox_, storage_, {"/bin/sleep", "3600"});
  inner.insert(inner.begin() + 1, "--join-net");
  std::vector<std::string> v = {"/usr/bin/nsenter", "-t", std::to_string(first.holder_), "-n", "--"};
  v.insert(v.end(), inner.begin(), inner.end());
  holder_ = Spawn(v);
  if (holder_ <= 0) return false;
  return WaitUntil([&] { return ProcComm(holder_) == "sleep"; }, 10000);
}

pid_t ControllerSandbox::Start(const std::vector<std::string>& argv) {
  if (holder_ <= 0 || argv.empty()) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  int out = open(OutputPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::vector<std::string> v = {"/usr/bin/nsenter", "-t", std::to_string(holder_), "-n", "-m", "--wd"};
  v.insert(v.end(), argv.begin(), argv.end());
  SpawnOptions o;
  o.stdinFd = fds[0];
  o.stdoutFd = out;
  pid_ = Spawn(v, o);
  close(fds[0]);
  if (out >= 0) close(out);
  stdin_ = fds[1];
  return pid_;
}

bool ControllerSandbox::Running() const { return pid_ > 0 && ProcAlive(pid_); }

bool ControllerSandbox::Quit(int timeoutMs, int* status) {
  if (pid_ <= 0) return false;
  if (stdin_ >= 0) {
    ssize_t n = write(stdin_, "q", 1);
    (void)n;
  }
  int st = 0;
  bool ended = WaitChildExit(pid_, &st, timeoutMs);
  if (ended) {
    pid_ = -1;
    if (status != nullptr) *status = st;
  }
  return ended;
}

void ControllerSandbox::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    WaitChildExit(pid_, &st, 5000);
    pid_ = -1;
  }
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

// Everything still running in the sandbox's mount namespace: what a killed
// program left behind (the tracee of a killed strace, a forked helper) would
// otherwise outlive the test and load the machine for the ones after it.
static void KillSandboxed(pid_t holder) {
  char link[64], want[64] = {0}, have[64];
  snprintf(link, sizeof(link), "/proc/%d/ns/mnt", (int)holder);
  if (readlink(link, want, sizeof(want) - 1) <= 0) return;
  DIR* d = opendir("/proc");
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || pid == (long)holder || pid == (long)getpid()) continue;
    snprintf(link, sizeof(link), "/proc/%ld/ns/mnt", pid);
    ssize_t n = readlink(link, have, sizeof(have) - 1);
    if (n <= 0) continue;
    have[n] = 0;
    if (strcmp(have, want) == 0) kill((pid_t)pid, SIGKILL);
  }
  closedir(d);
}

void ControllerSandbox::Leave() {
  if (holder_ > 0) KillSandboxed(holder_);
  if (ownNet_ >= 0) {
    setns(ownNet_, CLONE_NEWNET);
    close(ownNet_);
    ownNet_ = -1;
  }
  if (holder_ > 0) {
    kill(holder_, SIGKILL);
    int st;
    WaitChildExit(holder_, &st, 5000);
    holder_ = -1;
  }
}

std::string ControllerSandbox::Output() const { return FileText(OutputPath()); }

}  // namespace tuvotest
