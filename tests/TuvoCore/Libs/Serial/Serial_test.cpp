#include "Serial/Serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "NetTestSupport.h"
#include "PtyPair.h"
#include "portability/portability.h"
#include "vOvi/vOviLink.h"

namespace {

using tuvotest::LogCapture;
using tuvotest::PtyPair;

// The line as an independent descriptor on the slave sees it.
struct termios SlaveAttributes(const PtyPair& pty) {
  struct termios tio;
  memset(&tio, 0, sizeof(tio));
  int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
  }
  return tio;
}

// Leaves the slave cooked, 7E2 with flow control and CR/NL translation, so a
// port that forgets to clear a flag shows it.
void SpoilSlave(const PtyPair& pty) {
  int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag = (tio.c_cflag & ~(tcflag_t)CSIZE) | CS7 | CSTOPB | PARENB | CRTSCTS;
  tio.c_iflag |= ICRNL | INLCR | IXON | IXOFF | ISTRIP | INPCK | BRKINT;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cfsetispeed(&tio, B1200);
  cfsetospeed(&tio, B1200);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  close(fd);
}

// Reads from the port until `count` bytes came, waiting on the descriptor.
std::string ReadPort(Serial* port, size_t count) {
  std::string got;
  while (got.size() < count) {
    struct pollfd p = {port->fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[300];
    int n = Serial_Read(port, buf, sizeof(buf));
    if (n < 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

bool SigpipePending() {
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  return sigismember(&set, SIGPIPE) == 1;
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  void TearDown() override { Serial_Dispose(&port_); }
  void OpenAt(int baud, char parity = 'n', uint8_t dataBits = 8, uint8_t stopBits = 1) {
    ASSERT_EQ(Serial_Initialize(&port_, pty_.slavePath().c_str(), baud, parity, dataBits, stopBits), 0);
    ASSERT_EQ(Serial_Open(&port_), 0);
    ASSERT_TRUE(port_.open);
    ASSERT_GE(port_.fd, 0);
  }
  PtyPair pty_;
  Serial port_{};
};

TEST_F(SerialTest, BaudRatesOpenTheLineAtTheirSpeed) {
  struct Case {
    int given;
    speed_t line;
  } cases[] = {
      {1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},   {115200, B115200},
      {230400, B230400}, {460800, B460800}, {921600, B921600}, {4800, B38400},    {38400, B38400},
      {57600, B38400},   {0, B38400},       {-9600, B38400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Serial port;
    ASSERT_EQ(Serial_Initialize(&port, pty_.slavePath().c_str(), c.given, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&port), 0);
    struct termios tio = SlaveAttributes(pty_);
    EXPECT_EQ(cfgetospeed(&tio), c.line);
    EXPECT_EQ(cfgetispeed(&tio), c.line);
    EXPECT_EQ(Serial_GetBaudRate(&port), c.given);
    Serial_Dispose(&port);
  }
}

TEST_F(SerialTest, LineIsRaw8N1WhateverFramingWasAsked) {
  SpoilSlave(pty_);
  OpenAt(115200, 'y', 7, 2);
  EXPECT_EQ(port_.parity, 'y');
  EXPECT_EQ(port_.dataBits, 7);
  EXPECT_EQ(port_.stopBits, 2);
  struct termios tio = SlaveAttributes(pty_);
  EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
  EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
  EXPECT_EQ(tio.c_iflag & (IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF),
            0u);
  EXPECT_EQ(tio.c_oflag, 0u);
  EXPECT_EQ(tio.c_lflag, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 1);
  EXPECT_NE(fcntl(port_.fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SerialTest, EveryByteValuePassesBothWaysUnchanged) {
  SpoilSlave(pty_);
  OpenAt(115200);
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back((char)i);

  // Nothing waiting is 0, not a failure.
  char buf[16];
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), 0);

  ASSERT_TRUE(pty_.Send(all));
  EXPECT_EQ(ReadPort(&port_, all.size()), all);
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), 0);

  EXPECT_EQ(Serial_Write(&port_, all.data(), all.size()), 256);
  EXPECT_EQ(Serial_WriteByte(&port_, 0x0A), 1);
  EXPECT_EQ(pty_.Receive(257), all + "\n");
  // A zero-length write moves nothing and is not a failure.
  EXPECT_EQ(Serial_Write(&port_, all.data(), 0), 0);
}

TEST_F(SerialTest, OpeningDiscardsWhatWaitedAndFlushesDiscardInput) {
  // Bytes that reached the line before the port opened are stale.
  int early = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(pty_.Send("stale"));
  OpenAt(9600);
  close(early);
  char buf[16];
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), 0);

  for (int (*flush)(Serial*) : {Serial_FlushRX, Serial_FlushTX}) {
    ASSERT_TRUE(pty_.Send("pending"));
    // Let the bytes arrive before discarding them.
    struct pollfd p = {port_.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(flush(&port_), 0);
    EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), 0);
  }
  ASSERT_TRUE(pty_.Send("fresh"));
  EXPECT_EQ(ReadPort(&port_, 5), "fresh");
}

TEST_F(SerialTest, MissingDeviceFailsOnceLoggedAndStaysClosed) {
  LogCapture log;
  ASSERT_EQ(Serial_Initialize(&port_, "/dev/tuvo-no-such-tty", 115200, 'n', 8, 1), 0);
  EXPECT_EQ(Serial_Open(&port_), -1);
  EXPECT_EQ(log.Count("Serial|Opening of the serialport \"/dev/tuvo-no-such-tty\" failed!"), 1u);
  EXPECT_FALSE(port_.open);
  EXPECT_EQ(port_.fd, -1);
  char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), -1);
  EXPECT_EQ(Serial_Write(&port_, buf, sizeof(buf)), -1);
  EXPECT_EQ(Serial_WriteByte(&port_, 1), -1);
  EXPECT_EQ(Serial_FlushRX(&port_), -1);
  EXPECT_EQ(Serial_FlushTX(&port_), -1);
  EXPECT_EQ(Serial_Close(&port_), 1);
  EXPECT_EQ(Serial_Open(&port_), -1);
  EXPECT_EQ(log.Count("Opening of the serialport"), 2u);

  // A path with no device at all, and a file that is no terminal.
  Serial none;
  ASSERT_EQ(Serial_Initialize(&none, NULL, 9600, 'n', 8, 1), 0);
  EXPECT_EQ(Serial_Open(&none), -1);
  Serial_Dispose(&none);
  Serial notTty;
  ASSERT_EQ(Serial_Initialize(&notTty, "/proc/self/status", 9600, 'n', 8, 1), 0);
  int before = OpenDescriptors();
  EXPECT_EQ(Serial_Open(&notTty), -2);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(notTty.open);
  Serial_Dispose(&notTty);
}

TEST_F(SerialTest, CloseAndReopenKeepsOneDescriptor) {
  OpenAt(115200);
  int before = OpenDescriptors();
  EXPECT_EQ(Serial_Open(&port_), 0);  // open again while open
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Serial_Close(&port_), 1);
  EXPECT_EQ(port_.fd, -1);
  EXPECT_EQ(OpenDescriptors(), before - 1);
  EXPECT_EQ(Serial_Close(&port_), 1);
  EXPECT_EQ(Serial_Open(&port_), 0);
  ASSERT_TRUE(pty_.Send("again"));
  EXPECT_EQ(ReadPort(&port_, 5), "again");
}

TEST_F(SerialTest, UnpluggedLineFailsTheWriteWithoutSigpipe) {
  OpenAt(115200);
  pty_.CloseMaster();
  EXPECT_EQ(Serial_Write(&port_, "x", 1), -1);
  EXPECT_FALSE(SigpipePending());
  // Reading a hung-up line yields nothing; the link's silence rule reopens it.
  char buf[4];
  EXPECT_LE(Serial_Read(&port_, buf, sizeof(buf)), 0);
}

TEST_F(SerialTest, BrokenPipeNeitherKillsNorLeavesSigpipePending) {
  // A descriptor whose reader has gone raises SIGPIPE on write; with the default
  // action that would end this test program.
  OpenAt(115200);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(port_.fd);
  port_.fd = fds[1];
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  EXPECT_EQ(Serial_Write(&port_, "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(SigpipePending());
  // The caller's mask is as it was.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, NULL, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  sigaction(SIGPIPE, &old, NULL);
}

TEST(SerialSession, SessionLeaderSurvivesTheLineHangingUp) {
  // A process without a controlling terminal opens the line, which then hangs
  // up: it must neither adopt the line as its terminal nor die of SIGHUP.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setsid() < 0) _exit(10);
    PtyPair pty;
    if (!pty.ok()) _exit(11);
    Serial port;
    if (Serial_Initialize(&port, pty.slavePath().c_str(), 115200, 'n', 8, 1) != 0) _exit(12);
    if (Serial_Open(&port) != 0) _exit(13);
    if (tcgetsid(port.fd) >= 0) _exit(14);  // the line became our terminal
    pty.CloseMaster();
    if (Serial_Write(&port, "x", 1) != -1) _exit(15);
    Serial_Dispose(&port);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SerialTest, InitializePtrAndDisposePtr) {
  Serial* port = nullptr;
  ASSERT_EQ(Serial_InitializePtr(pty_.slavePath().c_str(), 19200, 'n', 8, 1, &port), 0);
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port->device.text, pty_.slavePath().c_str());
  EXPECT_EQ(port->fd, -1);
  EXPECT_FALSE(port->open);
  EXPECT_EQ(Serial_Open(port), 0);
  Serial_DisposePtr(&port);
  EXPECT_EQ(port, nullptr);
  Serial_DisposePtr(&port);
}

TEST_F(SerialTest, FramedLinkRunsOverThePortOperations) {
  Serial_Initialize(&port_, pty_.slavePath().c_str(), 115200, 'n', 8, 1);
  vOviLink link;
  ASSERT_EQ(vOviLink_Initialize(&link, &port_, Serial_PortOpen, Serial_PortRead, Serial_PortWrite, Serial_PortClose),
            0);
  uint64_t t = SystemMonotonicMS(NULL) + 10000;
  std::string got;
  for (int i = 0; i < 4 && got.size() < 5; i++, t += 1100) {
    vOviLink_Work(&link, NULL, t);
    got += pty_.Drain();
  }
  ASSERT_TRUE(port_.open);
  // An idle link keeps the line alive with empty 0xAA frames.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ((uint8_t)got[0], 0xAA);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2], 0);
  vOviLink_Dispose(&link);
}

}  // namespace
