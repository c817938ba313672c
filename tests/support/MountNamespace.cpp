#include "MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tuvotest {

NamespaceResult RunInPrivateMountNamespace(const std::function<int(std::string* report)>& fn) {
  NamespaceResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    char started = 0;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0) {
      (void)!write(fds[1], &started, 1);
      _exit(99);
    }
    started = 1;
    (void)!write(fds[1], &started, 1);
    std::string report;
    int rc = fn(&report);
    size_t off = 0;
    while (off < report.size()) {
      ssize_t n = write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += (size_t)n;
    }
    close(fds[1]);
    fflush(NULL);
    _exit(rc & 0xFF);
  }
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  result.started = !all.empty() && all[0] == 1;
  if (!all.empty()) result.report = all.substr(1);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

int MountTmpfs(const std::string& dir, size_t bytes) {
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  return mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0 ? 0 : -1;
}

int RemountReadOnly(const std::string& dir) {
  return mount("none", dir.c_str(), "none", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, NULL) == 0 ? 0 : -1;
}

}  // namespace tuvotest
