#include "SysfsGpio/SysfsGpio.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "NLog/NLog.h"
#include "Platform/Platform.h"

#define TAG "SysfsGpio"
#define SYSFSGPIO_DIRECTION_ATTEMPTS 20
#define SYSFSGPIO_DIRECTION_PAUSE_US 10000

static uint8_t s_ReadFailLogged = 0;
static uint8_t s_WriteFailLogged = 0;

void SysfsGpio_ResetFailureLog(void) {
  s_ReadFailLogged = 0;
  s_WriteFailLogged = 0;
}

// The resolved path of one of the line's files ("direction", "value", ...).
static const char* LinePath(char* out, size_t size, int gpio, const char* file) {
  char systemPath[128];
  snprintf(systemPath, sizeof(systemPath), PLATFORM_PATH_GPIO "/gpio%d/%s", gpio, file);
  if (Platform_ResolvePath(systemPath, out, size) != 0) out[0] = '\0';
  return out;
}

int SysfsGpio_WriteAttr(const char* path, const char* text) {
  if (path == NULL || text == NULL) return -EINVAL;
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -errno;
  size_t length = 0;
  while (text[length] != '\0') length++;
  ssize_t n = write(fd, text, length);
  int error = errno;
  close(fd);
  if (n < 0) return -error;
  if ((size_t)n != length) return -EIO;
  return 0;
}

int SysfsGpio_Export(int gpio, int output, int activeLow) {
  if (gpio < 0) return -EINVAL;
  char path[1024];
  char number[16];
  snprintf(number, sizeof(number), "%d", gpio);
  if (Platform_ResolvePath(PLATFORM_PATH_GPIO "/export", path, sizeof(path)) != 0) path[0] = '\0';
  int r = SysfsGpio_WriteAttr(path, number);
  if (r != 0 && r != -EBUSY) {
    NLOG(NLOG_ERR, TAG, "gpio%d: export failed errno=%d", gpio, r);
    return r;
  }

  // The kernel (and udev) make the line's folder shortly after the export.
  LinePath(path, sizeof(path), gpio, "direction");
  for (int attempt = 1;; attempt++) {
    r = SysfsGpio_WriteAttr(path, output ? "out" : "in");
    if (r != -ENOENT || attempt >= SYSFSGPIO_DIRECTION_ATTEMPTS) break;
    usleep(SYSFSGPIO_DIRECTION_PAUSE_US);
  }
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "gpio%d: direction write failed errno=%d", gpio, r);
    return r;
  }

  LinePath(path, sizeof(path), gpio, "active_low");
  r = SysfsGpio_WriteAttr(path, activeLow ? "1" : "0");
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "gpio%d: active_low write failed errno=%d", gpio, r);
    return r;
  }
  return 0;
}

int SysfsGpio_Open(int gpio) {
  if (gpio < 0) return -EINVAL;
  char path[1024];
  int fd = open(LinePath(path, sizeof(path), gpio, "value"), O_RDWR);
  if (fd < 0) {
    int r = -errno;
    NLOG(NLOG_ERR, TAG, "gpio%d: open value failed errno=%d", gpio, r);
    return r;
  }
  return fd;
}

int SysfsGpio_Read(int fd) {
  if (fd < 0) return -EBADF;
  char c = 0;
  ssize_t n = pread(fd, &c, 1, 0);
  int r = n < 0 ? -errno : (n == 0 ? -EIO : 0);
  if (r != 0) {
    if (!s_ReadFailLogged) {
      s_ReadFailLogged = 1;
      NLOG(NLOG_ERR, TAG, "fd %d: value read failed errno=%d (further read failures silenced)", fd, r);
    }
    return r;
  }
  return c != '0' ? 1 : 0;
}

int SysfsGpio_Write(int fd, int level) {
  if (fd < 0) return -EBADF;
  char c = level ? '1' : '0';
  ssize_t n = pwrite(fd, &c, 1, 0);
  int r = n < 0 ? -errno : (n == 0 ? -EIO : 0);
  if (r != 0 && !s_WriteFailLogged) {
    s_WriteFailLogged = 1;
    NLOG(NLOG_ERR, TAG, "fd %d: value write failed errno=%d (further write failures silenced)", fd, r);
  }
  return r;
}

void SysfsGpio_Close(int fd) {
  if (fd >= 0) close(fd);
}
