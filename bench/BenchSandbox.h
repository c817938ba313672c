#pragma once
// The sandbox of the benchmarks that run the real program: a process holding
// the namespaces of tests/netns.sh --sandbox, which this process joins for its
// network so that the stand-ins listen where the program connects; spawning,
// finding processes by name in that namespace, and waiting for the program's
// Core session to answer.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "cloud/TestClient.h"
#include "cloud/VoviWire.h"

extern char** environ;

namespace benchproc {

// The device id of the program in the sandbox (eth0 02:54:56:4f:00:01).
inline const char* kDevice = "UUID(a3d1e733-0000-0000-0000-0254564f0001)";

// inFd / outFd -1: /dev/null.
inline pid_t SpawnArgs(const std::vector<std::string>& argv, int outFd = -1, int inFd = -1) {
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, inFd >= 0 ? inFd : null, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd >= 0 ? outFd : null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(null);
  return pid;
}

inline std::string Comm(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
  if (f == nullptr) return std::string();
  char buf[64] = {0};
  if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
  fclose(f);
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline long StatusKiB(pid_t pid, const char* key) { return StatusField(pid, key); }

inline std::string NetNs(pid_t pid) {
  char buf[128];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

inline pid_t ParentOf(pid_t pid) { return (pid_t)StatusField(pid, "PPid:"); }

// Processes named `comm` in the given network namespace.
inline std::vector<pid_t> Named(const std::string& comm, const std::string& netns) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
    pid_t p = (pid_t)atoi(e->d_name);
    if (p > 0 && Comm(p) == comm && NetNs(p) == netns) out.push_back(p);
  }
  closedir(d);
  return out;
}

inline bool Alive(pid_t pid) { return kill(pid, 0) == 0 && Comm(pid) != ""; }

// The sandbox's namespaces, held by a sleeping process; this process joins its
// network namespace so that the stand-ins listen where the program connects.
struct Sandbox {
  std::string netns, root, storage;
  pid_t holder = -1;
  int ownNet = -1;
  bool Enter() {
    mkdir(root.c_str(), 0755);
    mkdir(storage.c_str(), 0755);
    holder = SpawnArgs({netns, "--sandbox", root + "/sb", "--cwd", storage, "--", "/bin/sleep", "3600"});
    if (holder <= 0) return false;
    for (int i = 0; i < 500 && Comm(holder) != "sleep"; i++) usleep(10000);
    if (Comm(holder) != "sleep") return false;
    ownNet = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  pid_t Run(const std::vector<std::string>& argv, int inFd = -1, int outFd = -1) {
    std::vector<std::string> v = {"/usr/bin/nsenter", "-t", std::to_string(holder), "-n", "-m", "--wd"};
    v.insert(v.end(), argv.begin(), argv.end());
    return SpawnArgs(v, outFd, inFd);
  }
  void Leave() {
    if (ownNet >= 0) setns(ownNet, CLONE_NEWNET), close(ownNet);
    ownNet = -1;
    if (holder > 0) kill(holder, SIGKILL), waitpid(holder, nullptr, 0);
    holder = -1;
  }
};


// Polls "Discover" on the Core session until it answers (true) or 20 s pass;
// the network it was asked in (from the program's configuration) in *network.
inline bool WaitDiscover(tuvotest::TestClient& client, const std::string& storage, uint64_t t0,
                         ComValue* networkOut = nullptr) {
  tuvotest::SessionTarget core;
  core.device = tuvotest::ParseValue(kDevice);
  core.function = tuvotest::ParseValue("STRING(Core)");
  std::string network;
  while (tuvotest::SteadyMs() - t0 < 20000) {
    if (network.empty()) {
      FILE* f = fopen((storage + "/config.json").c_str(), "r");
      if (f != nullptr) {
        char buf[4096] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char* at = strstr(buf, "\"network\": \"");
        if (at != nullptr) {
          at += 12;
          const char* end = strchr(at, '"');
          if (end != nullptr) network.assign(at, end - at);
        }
      }
      if (network.empty()) {
        client.WaitUntil([] { return false; }, 2);
        continue;
      }
      core.network = tuvotest::ParseValue(network);
    }
    tuvotest::ClientReply r;
    if (client.Request(core, "Discover", "{}", &r, 100) && r.code == 0) {
      if (networkOut != nullptr) *networkOut = core.network;
      return true;
    }
  }
  return false;
}

}  // namespace benchproc
