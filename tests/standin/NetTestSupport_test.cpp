// The loopback ports handed to the tests' servers: each stays its taker's own,
// against the suite's other processes and against the kernel's own choices.
#include "NetTestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

namespace {

uint16_t KernelPort(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, (struct sockaddr*)&a, &len) != 0) return 0;
  return ntohs(a.sin_port);
}

TEST(FreeLoopbackPortTest, PortsStayTheirTakersOwn) {
  uint32_t low = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> low);

  std::set<uint16_t> mine;
  for (int i = 0; i < 40; i++) {
    uint16_t p = tuvotest::FreeLoopbackPort(i % 2 ? SOCK_DGRAM : SOCK_STREAM);
    ASSERT_NE(0, p);
    EXPECT_LT(p, low) << "outside the range the kernel picks from";
    EXPECT_TRUE(mine.insert(p).second) << p << " handed out twice";
  }

  // Another test process of the suite gets none of them.
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    for (int i = 0; i < 400; i++) {
      uint16_t p = tuvotest::FreeLoopbackPort(SOCK_STREAM);
      if (write(pipeFds[1], &p, sizeof p) != (ssize_t)sizeof p) _exit(1);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  uint16_t p;
  int got = 0;
  while (read(pipeFds[0], &p, sizeof p) == (ssize_t)sizeof p) {
    got++;
    EXPECT_EQ(0u, mine.count(p)) << p << " also went to another process";
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(400, got);

  // Nor do the kernel's own picks: binds to port 0 and outgoing connections.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, (struct sockaddr*)&a, sizeof a));
  ASSERT_EQ(0, listen(listener, 64));
  a.sin_port = htons(KernelPort(listener));
  EXPECT_EQ(0u, mine.count(KernelPort(listener)));
  for (int i = 0; i < 50; i++) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(c, (struct sockaddr*)&a, sizeof a));
    EXPECT_EQ(0u, mine.count(KernelPort(c)));
    close(c);
  }
  close(listener);
}

}  // namespace
