#include "TCP/TCPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/Socket.h"
#include "TestSupport.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

using tuvotest::ServerProcess;
using tuvotest::TempDir;

namespace {

// A listening TCP socket of the test on 127.0.0.1.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, (struct sockaddr*)&a, sizeof a);
    listen(fd_, 4);
    getsockname(fd_, (struct sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts one connection (waits up to 2 s).
  int Accept() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return -1;
    peer_ = accept(fd_, NULL, NULL);
    return peer_;
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  int peer() const { return peer_; }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Reads from the client until want bytes came or the passes run out.
std::string ReadSome(TCPClient* c, size_t want, int passes = 2000) {
  std::string got;
  char buf[256];
  for (int i = 0; i < passes && got.size() < want; i++) {
    int n = TCPClient_Read(c, buf, sizeof buf);
    if (n > 0) got.append(buf, (size_t)n);
    else usleep(1000);
    if (n < 0) break;
  }
  return got;
}

// A socket read on every pass is skipped while the worker's last sleep saw it
// idle; data that arrives is still read at the latest on the next ask, and a
// closed socket leaves the worker's watch.
TEST(Socket, IdleReadsWaitForTheWorkersPollAndCloseUnwatches) {
  // A standing monotonic clock: the poll's answer stays fresh however slow the machine.
  StateMachineWorkerClock clock = {[]() -> uint64_t { return 5000; }, NULL, NULL, [](uint32_t) {}};
  StateMachineWorker_SetClock(&clock);
  ASSERT_EQ(0, StateMachineWorker_Initialize());
  StateMachineWorker_CreateTask(NULL, [](StateMachineTask*, uint64_t) {}, "T", NULL);
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  Socket s;
  ASSERT_EQ(0, Socket_InitializeAddr(&s, AF_UNIX, SOCK_STREAM, 0, NULL, 0, &fds[0]));
  char buf[8];
  EXPECT_EQ(0, Socket_Read(&s, buf, sizeof buf));
  ASSERT_EQ(1u, g_StateMachineWorker.watchCount);
  EXPECT_EQ(fds[0], g_StateMachineWorker.watch[0].fd);
  StateMachineWorker_Work(NULL);
  EXPECT_EQ(1, g_StateMachineWorker.watch[0].known);
  EXPECT_EQ(0, g_StateMachineWorker.watch[0].ready);
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  // The idle answer holds until the next poll, which comes within the quiet
  // passes while the clock stands.
  EXPECT_EQ(0, Socket_Read(&s, buf, sizeof buf));
  int got = 0, passes = 0;
  while (got == 0 && passes < 2 * STATEMACHINEWORKER_QUIET_POLL_PASSES) {
    StateMachineWorker_Work(NULL);
    passes++;
    got = Socket_Read(&s, buf, sizeof buf);
  }
  EXPECT_EQ(3, got);
  EXPECT_EQ(STATEMACHINEWORKER_QUIET_POLL_PASSES, passes);
  ASSERT_EQ(3, write(fds[1], "def", 3));
  StateMachineWorker_Work(NULL);
  EXPECT_EQ(3, Socket_Read(&s, buf, sizeof buf));  // a link just read is polled at once
  Socket_Dispose(&s);
  EXPECT_EQ(0u, g_StateMachineWorker.watchCount);
  close(fds[1]);
  StateMachineWorker_Dispose();
  StateMachineWorker_SetClock(NULL);
}

}  // namespace

TEST(TCPClient, LiteralHostConnectsAndExchangesBytes) {
  Listener server;
  TCPClient* c = NULL;
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", server.port(), &c));
  EXPECT_EQ(TCPCLIENT_STATE_NEW, c->state);
  EXPECT_EQ(0, TCPClient_Connect(c));  // no DNS client is needed for a literal
  int fd = Socket_GetFD(c->socket);
  EXPECT_STREQ("127.0.0.1", Socket_PeerString(c->socket));
  ASSERT_GE(server.Accept(), 0);
  // An open client is not connected again.
  EXPECT_EQ(0, TCPClient_Connect(c));
  EXPECT_EQ(fd, Socket_GetFD(c->socket));

  char buf[16];
  EXPECT_EQ(0, TCPClient_Read(c, buf, sizeof buf)) << "nothing to read yet";
  EXPECT_EQ(5, TCPClient_Write(c, "hello", 5));
  char in[8] = {0};
  ASSERT_EQ(5, recv(server.peer(), in, sizeof in, 0));
  EXPECT_STREQ("hello", in);
  ASSERT_EQ(3, send(server.peer(), "abc", 3, 0));
  EXPECT_EQ("abc", ReadSome(c, 3));

  // The write side never blocks: once the peer stops reading it reports 0.
  std::string chunk(65536, 'x');
  int zero = 0;
  long total = 0;
  for (int i = 0; i < 2000 && !zero; i++) {
    int n = TCPClient_Write(c, chunk.data(), (int)chunk.size());
    ASSERT_GE(n, 0);
    if (n == 0) zero = 1;
    total += n;
  }
  EXPECT_TRUE(zero) << "wrote " << total << " bytes without the buffer filling";

  EXPECT_EQ(1, TCPClient_Disconnect(c));
  EXPECT_EQ(TCPCLIENT_STATE_DISCONNECTED, c->state);
  EXPECT_EQ(-1, TCPClient_Read(c, buf, sizeof buf));
  EXPECT_EQ(-1, TCPClient_Write(c, "x", 1));
  // A new connect after a disconnect opens a new connection.
  server.ClosePeer();
  EXPECT_EQ(0, TCPClient_Connect(c));
  EXPECT_GE(server.Accept(), 0);
  TCPClient_DisposePtr(&c);
  EXPECT_EQ(nullptr, c);
  TCPClient_DisposePtr(&c);
  TCPClient_DisposePtr(NULL);
}

TEST(TCPClient, RefusedConnectionShowsInReadsAndWrites) {
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_STREAM);
  TCPClient c;
  ASSERT_EQ(0, TCPClient_Initialize(&c, "localhost", port));
  EXPECT_EQ(0, TCPClient_Connect(&c));
  char buf[8];
  int r = 0;
  for (int i = 0; i < 2000 && r == 0; i++) {
    r = TCPClient_Read(&c, buf, sizeof buf);
    if (r == 0) usleep(1000);
  }
  EXPECT_EQ(-1, r);
  TCPClient_Dispose(&c);
}

TEST(TCPClient, PeerCloseReadsAsNothingAndLaterWritesFail) {
  Listener server;
  TCPClient c;
  ASSERT_EQ(0, TCPClient_Initialize(&c, "127.0.0.1", server.port()));
  ASSERT_EQ(0, TCPClient_Connect(&c));
  ASSERT_GE(server.Accept(), 0);
  send(server.peer(), "z", 1, 0);
  server.ClosePeer();
  EXPECT_EQ("z", ReadSome(&c, 1));
  char buf[8];
  EXPECT_EQ(0, TCPClient_Read(&c, buf, sizeof buf));
  // The dead connection shows as a failing write (no SIGPIPE kills the process).
  int w = 1;
  for (int i = 0; i < 2000 && w >= 0; i++) {
    w = TCPClient_Write(&c, "data", 4);
    usleep(500);
  }
  EXPECT_EQ(-1, w);
  TCPClient_Dispose(&c);
}

TEST(TCPClient, HostNamesGoThroughTheDnsClient) {
  TempDir dir;
  Listener server;
  TCPClient c;
  // Without a DNS client a name cannot be resolved; an empty host neither.
  ASSERT_EQ(0, TCPClient_Initialize(&c, "echo.test.example", server.port()));
  EXPECT_EQ(3, TCPClient_Connect(&c));
  TCPClient empty;
  ASSERT_EQ(0, TCPClient_Initialize(&empty, NULL, server.port()));
  EXPECT_EQ(3, TCPClient_Connect(&empty));
  TCPClient_Dispose(&empty);

  uint16_t dnsPort = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  ServerProcess dnsmasq;
  ASSERT_TRUE(tuvotest::StartDnsmasq(&dnsmasq, dnsPort, {"--address=/test.example/127.0.0.1"},
                                     dir.file("dnsmasq.log")));
  ASSERT_EQ(0, StateMachineWorker_Initialize());
  ASSERT_EQ(0, Tuvo_DNSClient_Initialize(0x7F000001u, dnsPort));
  int r = 2;
  int pending = 0;
  for (int i = 0; i < 5000 && r == 2; i++) {
    r = TCPClient_Connect(&c);
    if (r == 2) {
      pending++;
      StateMachineWorker_Work(NULL);
      usleep(1000);
    }
  }
  EXPECT_EQ(0, r) << dnsmasq.Log();
  EXPECT_GT(pending, 0) << "the first connect waits for the answer";
  EXPECT_GE(server.Accept(), 0);
  EXPECT_EQ(2, TCPClient_Write(&c, "ok", 2));
  TCPClient_Dispose(&c);
  Tuvo_DNSClient_Dispose();
  StateMachineWorker_Dispose();
}

TEST(Socket, UnixConnectAndPeerTexts) {
  TempDir dir;
  std::string path = dir.file("s.sock");
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(0, bind(lfd, (struct sockaddr*)&a, sizeof a));
  listen(lfd, 1);

  Socket* s = NULL;
  EXPECT_EQ(-1, Socket_ConnectUnixPtr(std::string(108, 'p').c_str(), SOCK_STREAM, &s));
  EXPECT_EQ(-1, Socket_ConnectUnixPtr(NULL, SOCK_STREAM, &s));
  EXPECT_EQ(-3, Socket_ConnectUnixPtr(dir.file("none.sock").c_str(), SOCK_STREAM, &s));
  ASSERT_EQ(0, Socket_ConnectUnixPtr(path.c_str(), SOCK_STREAM, &s));
  EXPECT_STREQ(path.c_str(), Socket_PeerString(s));
  char buf[4];
  EXPECT_EQ(0, Socket_Read(s, buf, sizeof buf)) << "non-blocking";
  Socket_DisposePtr(&s);
  EXPECT_EQ(nullptr, s);
  close(lfd);

  EXPECT_STREQ("", Socket_PeerString(NULL));
  EXPECT_EQ(-1, Socket_GetFD(NULL));
  struct sockaddr_in6 six;
  memset(&six, 0, sizeof six);
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  Socket* v6 = NULL;
  ASSERT_EQ(0, Socket_InitializeAddrPtr(AF_INET6, SOCK_DGRAM, 0, &six, sizeof six, NULL, &v6));
  EXPECT_STREQ("::1", Socket_PeerString(v6));
  Socket_DisposePtr(&v6);
  // An adopted descriptor has no address.
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  Socket adopted;
  ASSERT_EQ(0, Socket_InitializeAddr(&adopted, AF_UNIX, SOCK_STREAM, 0, NULL, 0, &fds[0]));
  EXPECT_EQ(fds[0], Socket_GetFD(&adopted));
  EXPECT_EQ(0, adopted.peerLength);
  EXPECT_EQ(1, Socket_Write(&adopted, "q", 1));
  Socket_Dispose(&adopted);
  EXPECT_EQ(-1, Socket_Read(&adopted, buf, 1));
  close(fds[1]);
}
