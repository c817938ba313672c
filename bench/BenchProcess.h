#pragma once
// Small readers of /proc for the benchmarks that run the real program: the
// bench's own path, a field of a process's status and its run time.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchproc {

inline std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

inline std::string Self() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

// A numeric field of /proc/PID/status ("voluntary_ctxt_switches:", "VmRSS:"); -1 when absent.
inline long StatusField(pid_t pid, const char* key) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  size_t k = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, key, k) == 0) v = strtol(line + k, nullptr, 10);
  fclose(f);
  return v;
}

// Time on a processor in ns, from the scheduler (finer than the tick counts).
inline double RunNs(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (f == nullptr) return -1;
  unsigned long long ns = 0;
  int got = fscanf(f, "%llu", &ns);
  fclose(f);
  return got == 1 ? (double)ns : -1;
}

}  // namespace benchproc
