#include "Serial/Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Serial"

unsigned int Serial_SpeedOf(int baudRate) {
  switch (baudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B38400;
  }
}

int Serial_Initialize(Serial* port, const char* device, int baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits) {
  if (port == NULL) return -1;
  memset(port, 0, sizeof(*port));
  port->fd = -1;
  port->open = 0;
  port->baudRate = baudRate;
  port->parity = parity;
  port->dataBits = dataBits;
  port->stopBits = stopBits;
  if (wString_Initialize(&port->device, 16) != 0) return -1;
  if (device != NULL && wString_Set(&port->device, device) != 0) {
    wString_Dispose(&port->device);
    return -1;
  }
  return 0;
}

int Serial_InitializePtr(const char* device, int baudRate, char parity, uint8_t dataBits, uint8_t stopBits,
                         Serial** out) {
  Serial* port = (Serial*)WAllocator_Alloc(sizeof(Serial));
  if (port == NULL) return -1;
  if (Serial_Initialize(port, device, baudRate, parity, dataBits, stopBits) != 0) {
    WAllocator_Free(port);
    return -1;
  }
  if (out != NULL) *out = port;
  else Serial_DisposePtr(&port);  // nobody would hold it
  return 0;
}

// Opens and configures the line; the descriptor, or the negative step that failed.
static int Serial_Setup(const char* path, int baudRate) {
  // O_NOCTTY: a process without a controlling terminal (a session leader
  // started by the init system) must not take the line as one, or the line's
  // hang-up when the device is unplugged would end it with SIGHUP.
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    NLOG(NLOG_ERR, TAG, "Opening of the serialport \"%s\" failed!", path);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    return -2;
  }
  speed_t speed = (speed_t)Serial_SpeedOf(baudRate);
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
    close(fd);
    return -3;
  }
  // Raw 8N1: no line editing, no translation of CR/NL, no flow control, no
  // signals from the line, so every byte value passes through unchanged.
  tio.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= (tcflag_t)(CS8 | CREAD | CLOCAL);
  tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY |
                             IXOFF);
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSAFLUSH, &tio);
  return fd;
}

int Serial_Open(Serial* port) {
  if (port == NULL) return -1;
  // Opening an open port again must not leak its descriptor.
  if (port->open) Serial_Close(port);
  int fd = Serial_Setup(port->device.text != NULL ? port->device.text : "", port->baudRate);
  if (fd < 0) return fd;
  port->fd = fd;
  port->open = 1;
  Serial_FlushRX(port);
  return 0;
}

int Serial_Read(Serial* port, void* buffer, size_t size) {
  if (port == NULL || !port->open || port->fd < 0 || buffer == NULL) return -1;
  if (size == 0) return 0;
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  ssize_t n = read(port->fd, buffer, size);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return (int)n;
}

int Serial_Write(Serial* port, const void* data, size_t length) {
  if (port == NULL || !port->open || port->fd < 0 || (data == NULL && length > 0)) return -1;
  if (length > 0x7FFFFFFF) length = 0x7FFFFFFF;

  // A peer that has gone away raises SIGPIPE, which would end the process:
  // keep it blocked for this write and take away the one the write raised.
  sigset_t pipeSet, oldSet, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet) != 0) return -1;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) {
    pthread_sigmask(SIG_SETMASK, &oldSet, NULL);
    return -1;
  }
  int wasPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = write(port->fd, data, length);
  int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, NULL, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, NULL);
  errno = writeErrno;
  return n < 0 ? -1 : (int)n;
}

int Serial_WriteByte(Serial* port, uint8_t byte) { return Serial_Write(port, &byte, 1); }

int Serial_FlushRX(Serial* port) {
  if (port == NULL || !port->open || port->fd < 0) return -1;
  tcflush(port->fd, TCIOFLUSH);
  uint8_t scratch[8];
  while (read(port->fd, scratch, sizeof(scratch)) > 0) {
  }
  return 0;
}

int Serial_FlushTX(Serial* port) {
  if (port == NULL || !port->open || port->fd < 0) return -1;
  tcflush(port->fd, TCIOFLUSH);
  return 0;
}

int Serial_GetBaudRate(const Serial* port) { return port != NULL ? port->baudRate : 0; }

int Serial_Close(Serial* port) {
  if (port == NULL) return 1;
  if (port->fd >= 0) close(port->fd);
  port->fd = -1;
  port->open = 0;
  return 1;
}

void Serial_Dispose(Serial* port) {
  if (port == NULL) return;
  Serial_Close(port);
  wString_Dispose(&port->device);
}

void Serial_DisposePtr(Serial** port) {
  if (port == NULL || *port == NULL) return;
  Serial_Dispose(*port);
  WAllocator_Free(*port);
  *port = NULL;
}

int Serial_PortOpen(void* context) { return Serial_Open((Serial*)context); }

int Serial_PortRead(void* context, void* buffer, int size) {
  if (size <= 0) return 0;
  return Serial_Read((Serial*)context, buffer, (size_t)size);
}

int Serial_PortWrite(void* context, const void* data, int length) {
  if (length <= 0) return 0;
  return Serial_Write((Serial*)context, data, (size_t)length);
}

int Serial_PortClose(void* context) { return Serial_Close((Serial*)context); }
