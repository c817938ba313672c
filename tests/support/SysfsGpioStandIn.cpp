#include "SysfsGpioStandIn.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "Platform/Platform.h"

namespace tuvotest {

namespace {

bool MakeDirs(const std::string& path) {
  std::string part;
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Rewrites a file in place (same inode), as a sysfs attribute changes under an
// open descriptor.
void Rewrite(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

}  // namespace

int OpenLineDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    char link[300], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    // Lines the stand-in is still building (".new") are its own, not the caller's.
    if (strstr(target, "/sys/class/gpio/gpio") != nullptr && strstr(target, ".new/") == nullptr) n++;
  }
  closedir(d);
  return n;
}

SysfsGpioStandIn::SysfsGpioStandIn() {
  const char* old = Platform_GetRoot();
  oldRoot_ = old != nullptr ? old : "";
  gpioDir_ = dir_.path() + "/sys/class/gpio";
  exportPath_ = gpioDir_ + "/export";
  if (dir_.path().empty() || !MakeDirs(gpioDir_) || mkfifo(exportPath_.c_str(), 0600) != 0) return;
  WriteFile(gpioDir_ + "/unexport", "");
  if (Platform_SetRoot(dir_.path().c_str()) != 0) return;
  thread_ = std::thread([this] { Serve(); });
  ok_ = true;
}

SysfsGpioStandIn::~SysfsGpioStandIn() {
  if (thread_.joinable()) {
    stop_ = true;
    // The server waits in read(); one byte wakes it to see the stop flag. Should
    // it have ended already, the write finds no reader: keep that SIGPIPE from
    // the test and drop it.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    int fd = open(exportPath_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ssize_t n = write(fd, "\n", 1);
      (void)n;
      close(fd);
    }
    struct timespec none = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    thread_.join();
  }
  Platform_SetRoot(oldRoot_.empty() ? nullptr : oldRoot_.c_str());
}

void SysfsGpioStandIn::Serve() {
  // Held open for reading and writing for the stand-in's whole life: a writer
  // never meets a pipe without a reader (no SIGPIPE, no blocking open), and each
  // write of a number is taken as one request, as the kernel takes each write.
  int fd = open(exportPath_.c_str(), O_RDWR);
  while (fd >= 0 && !stop_) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (stop_) break;
    buf[n] = 0;
    std::string text(buf, (size_t)n);
    int gpio = atoi(text.c_str());
    bool withheld;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(gpio);
      withheld = withheld_.count(gpio) > 0;
    }
    if (!withheld) MakeLine(gpio);
  }
  if (fd >= 0) close(fd);
  done_ = true;
}

void SysfsGpioStandIn::MakeLine(int gpio) {
  std::string line = gpioDir_ + "/gpio" + std::to_string(gpio);
  struct stat st;
  if (stat(line.c_str(), &st) == 0) return;  // already exported
  // Built aside and renamed, so the folder never shows without its files.
  std::string tmp = line + ".new";
  if (mkdir(tmp.c_str(), 0755) != 0) return;
  WriteFile(tmp + "/direction", "in\n");
  WriteFile(tmp + "/value", "0\n");
  WriteFile(tmp + "/active_low", "0\n");
  WriteFile(tmp + "/edge", "none\n");
  rename(tmp.c_str(), line.c_str());
}

std::string SysfsGpioStandIn::LinePath(int gpio, const std::string& file) const {
  return gpioDir_ + "/gpio" + std::to_string(gpio) + "/" + file;
}

void SysfsGpioStandIn::Export(int gpio) { MakeLine(gpio); }

void SysfsGpioStandIn::Withhold(int gpio) {
  std::lock_guard<std::mutex> lock(mutex_);
  withheld_.insert(gpio);
}

bool SysfsGpioStandIn::Exported(int gpio) const {
  struct stat st;
  return stat((gpioDir_ + "/gpio" + std::to_string(gpio)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<int> SysfsGpioStandIn::ExportRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string SysfsGpioStandIn::Attr(int gpio, const std::string& name) const {
  std::string text;
  if (!ReadFile(LinePath(gpio, name), &text)) return "<missing>";
  size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

void SysfsGpioStandIn::SetLevel(int gpio, int level) {
  bool inverted = Attr(gpio, "active_low") == "1";
  int shown = (level != 0) != inverted ? 1 : 0;
  Rewrite(LinePath(gpio, "value"), shown ? "1\n" : "0\n");
}

void SysfsGpioStandIn::SetValueText(int gpio, const std::string& text) { Rewrite(LinePath(gpio, "value"), text); }

}  // namespace tuvotest
