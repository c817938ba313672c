#include "PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tuvotest {

PtyPair::PtyPair() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return;
  char name[128];
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof(name)) != 0) {
    close(fd);
    return;
  }
  master_ = fd;
  slavePath_ = name;
}

PtyPair::~PtyPair() { CloseMaster(); }

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

bool PtyPair::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

std::string PtyPair::Receive(size_t count, int timeoutMs) {
  std::string out;
  while (out.size() < count) {
    struct pollfd p = {master_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(p.revents & POLLIN)) break;
    char buf[512];
    ssize_t n = read(master_, buf, sizeof(buf) < count - out.size() ? sizeof(buf) : count - out.size());
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

std::string PtyPair::Drain() {
  std::string out;
  for (;;) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    char buf[512];
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

}  // namespace tuvotest
