#include "UDP/UDPEndpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "UDP/UDPBroadcast.h"
#include "UDP/UDPClient.h"
#include "UDP/UDPMulticast.h"
#include "crc16/crc16.h"
#include "portability/portability.h"
#include "vOvi/vOviLink.h"

using tuvotest::HexBytes;
using tuvotest::LogCapture;
using tuvotest::ToHex;
using tuvotest::UdpPeer;

namespace {

const char* kGroup = "239.255.42.1";

struct Upper {
  std::vector<std::string> received;
  std::deque<std::string> toSend;
  static int Received(void* c, ComMessage* m, uint64_t) {
    ((Upper*)c)->received.push_back(std::string((const char*)m->body.readPtr, m->body.unread));
    return 1;
  }
  static int Next(void* c, ComMessage* m, uint64_t) {
    Upper* u = (Upper*)c;
    if (u->toSend.empty()) return 0;
    EXPECT_EQ(ComMessage_ProtoType_VOVI, m->proto);
    Buffer_AddBuffer(&m->body, u->toSend.front().data(), (uint32_t)u->toSend.front().size());
    u->toSend.pop_front();
    return 1;
  }
  void Wire(UDPEndpoint* e) {
    e->upper.context = this;
    e->upper.MessageReceived = Received;
    e->upper.NextMessage = Next;
  }
};

std::string Frame(const std::string& body) {
  vOviLinkBuffer b;
  vOviLink_ResetBuffer(&b);
  memcpy(b.frame + VOVILINK_HEADER_SIZE, body.data(), body.size());
  b.length = (uint16_t)body.size();
  vOviLink_PrepareBuffer(&b, VOVILINK_KIND_DATA);
  return std::string((const char*)b.frame, b.length);
}

// A plain socket of the test: joined to the group, or allowed to broadcast.
class RawUdp {
 public:
  explicit RawUdp(uint16_t bindPort = 0, bool joinGroup = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(bindPort);
    bind(fd_, (struct sockaddr*)&a, sizeof a);
    if (joinGroup) {
      struct ip_mreq m;
      memset(&m, 0, sizeof m);
      inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
  }
  ~RawUdp() { close(fd_); }
  bool SendTo(const char* address, uint16_t port, const std::string& bytes) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, (struct sockaddr*)&a, sizeof a) == (ssize_t)bytes.size();
  }
  std::string Receive(int timeoutMs = 1000) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "<none>";
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, (size_t)n);
  }

 private:
  int fd_;
};

class UDPEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, StateMachineWorker_Initialize()); }
  void TearDown() override { StateMachineWorker_Dispose(); }
  // Steps the endpoints until each has opened its sockets.
  void Open(std::initializer_list<UDPEndpoint*> eps) {
    for (UDPEndpoint* e : eps) {
      for (int i = 0; i < 3; i++) UDPEndpoint_Work(e, now_);
      ASSERT_EQ(UDPENDPOINT_STATE_RECEIVE, e->state) << "error step " << e->errorStep;
    }
  }
  // A few receive/send steps of each endpoint, with a short real pause for the datagrams.
  void Steps(std::initializer_list<UDPEndpoint*> eps, int rounds = 6) {
    for (int r = 0; r < rounds; r++) {
      usleep(2000);
      now_ += 10;
      for (UDPEndpoint* e : eps) UDPEndpoint_Work(e, now_);
    }
  }
  uint64_t now_ = 1000000;
};

}  // namespace

TEST_F(UDPEndpointTest, MulticastFramesTravelBetweenEndpoints) {
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  RawUdp watcher(port, true);
  UDPMulticast a, b;
  ASSERT_EQ(0, UDPMulticast_Initialize(&a, kGroup, port));
  ASSERT_EQ(0, UDPMulticast_Initialize(&b, kGroup, port));
  Upper ua, ub;
  ua.Wire(&a);
  ub.Wire(&b);
  Open({&a, &b});

  ua.toSend = {HexBytes("01 02 03"), ""};
  Steps({&a, &b});
  // The group sees exactly one frame per datagram.
  EXPECT_EQ("FF 00 03 32 A4 01 02 03 9D 3B", ToHex(watcher.Receive()));
  EXPECT_EQ("FF 00 00 00 3F", ToHex(watcher.Receive()));
  EXPECT_EQ(std::vector<std::string>({HexBytes("01 02 03"), ""}), ub.received);
  // The sender hears its own datagrams on the group too.
  EXPECT_EQ(std::vector<std::string>({HexBytes("01 02 03"), ""}), ua.received);

  UDPMulticast_Dispose(&a);
  UDPMulticast_Dispose(&b);
  EXPECT_EQ(-1, a.receiveFd);
  EXPECT_EQ(-1, a.sendFd);
}

TEST_F(UDPEndpointTest, BadDatagramsAreDroppedWithTheirLogLine) {
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  UDPMulticast* m = NULL;
  ASSERT_EQ(0, UDPMulticast_InitializePtr(kGroup, port, &m));
  Upper up;
  up.Wire(m);
  Open({m});
  RawUdp sender;

  std::string good = Frame("abc");
  std::string badBody = good;
  badBody[6] ^= 1;
  std::string badHeader = good;
  badHeader[3] ^= 1;
  std::string nine = Frame(std::string(10, 'x'));
  nine.erase(nine.size() - 1);  // L says 10 + CRC, one byte missing
  std::string withTail = good + "z";
  std::string huge = Frame(std::string(500, 'h')) + std::string(100, 'h');  // over 507 bytes
  struct Case {
    std::string bytes;
    const char* line;
  } cases[] = {
      {"", "UDPMulticast|Read size error (0)!"},
      {HexBytes("FF 00 00 00"), "UDPMulticast|Read size error (4)!"},
      {HexBytes("AA 00 00 BA 61"), "UDPMulticast|Preamble error!"},
      {badHeader, "UDPMulticast|CRC_HEADER ERROR!"},
      {nine, "UDPMulticast|Size error!"},
      {withTail, "UDPMulticast|Size error!"},
      {huge, "UDPMulticast|Size error!"},
      {badBody, "UDPMulticast|CRC_BODY ERROR!"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ASSERT_TRUE(sender.SendTo(kGroup, port, c.bytes));
    Steps({m}, 4);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_TRUE(up.received.empty()) << c.line;
    EXPECT_TRUE(m->state == UDPENDPOINT_STATE_RECEIVE || m->state == UDPENDPOINT_STATE_SEND)
        << "frame errors never change the state";
  }
  ASSERT_TRUE(sender.SendTo(kGroup, port, HexBytes("FF 00 00 00 3F")));
  ASSERT_TRUE(sender.SendTo(kGroup, port, good));
  Steps({m}, 6);
  EXPECT_EQ(std::vector<std::string>({"", "abc"}), up.received);
  UDPMulticast_DisposePtr(&m);
  EXPECT_EQ(nullptr, m);
}

TEST_F(UDPEndpointTest, BroadcastUsesTheLimitedBroadcastAddress) {
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  UDPBroadcast* e = NULL;
  // The address text is kept but not used.
  ASSERT_EQ(0, UDPBroadcast_InitializePtr("10.9.8.7", port, &e));
  EXPECT_EQ(htonl(INADDR_BROADCAST), e->destination.sin_addr.s_addr);
  EXPECT_EQ(htonl(INADDR_BROADCAST), e->bindAddress.sin_addr.s_addr);
  Upper up;
  up.Wire(e);
  Open({e});

  RawUdp sender;
  LogCapture log;
  ASSERT_TRUE(sender.SendTo("255.255.255.255", port, ""));  // passed over without a line
  ASSERT_TRUE(sender.SendTo("255.255.255.255", port, Frame("in")));
  up.toSend = {"out"};
  Steps({e}, 8);
  // Its own broadcast comes back to it as well.
  EXPECT_EQ(std::vector<std::string>({"in", "out"}), up.received);
  EXPECT_TRUE(log.lines().empty());
  UDPBroadcast_DisposePtr(&e);
}

TEST_F(UDPEndpointTest, ErrorsReopenAfterTheRetryTime) {
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  {
    // Another socket holds the broadcast port: binding fails (step 4), retried after 1000 ms.
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    a.sin_port = htons(port);
    ASSERT_EQ(0, bind(blocker, (struct sockaddr*)&a, sizeof a));
    LogCapture log;
    UDPBroadcast e;
    ASSERT_EQ(0, UDPBroadcast_Initialize(&e, "", port));
    for (int i = 0; i < 3; i++) UDPBroadcast_Work(&e, now_);
    EXPECT_EQ(UDPENDPOINT_STATE_WAIT, e.state);
    EXPECT_TRUE(log.Contains("UDPBroadcast|UDPBroadcast_State_Error: 4 (Address already in use)"));
    UDPBroadcast_Work(&e, now_ + 999);
    EXPECT_EQ(UDPENDPOINT_STATE_WAIT, e.state);
    close(blocker);
    UDPBroadcast_Work(&e, now_ + 1000);
    EXPECT_EQ(UDPENDPOINT_STATE_CLOSE, e.state);
    for (int i = 0; i < 4; i++) UDPBroadcast_Work(&e, now_ + 1000);
    EXPECT_EQ(UDPENDPOINT_STATE_RECEIVE, e.state) << "reopened on the same address and port";
    EXPECT_EQ(htons(port), e.bindAddress.sin_port);
    UDPBroadcast_Dispose(&e);
  }
  {
    // A unicast address cannot be joined (step 3): retried after 4000 ms.
    LogCapture log;
    UDPMulticast m;
    ASSERT_EQ(0, UDPMulticast_Initialize(&m, "10.1.2.3", port));
    for (int i = 0; i < 3; i++) UDPMulticast_Work(&m, now_);
    EXPECT_EQ(UDPENDPOINT_STATE_WAIT, m.state);
    EXPECT_EQ(UDPENDPOINT_ERROR_JOIN, m.errorStep);
    EXPECT_EQ(1u, log.Count("UDPMulticast|UDPMulticast_State_Error: 3 ("));
    UDPMulticast_Work(&m, now_ + 3999);
    EXPECT_EQ(UDPENDPOINT_STATE_WAIT, m.state);
    UDPMulticast_Work(&m, now_ + 4000);
    EXPECT_EQ(UDPENDPOINT_STATE_CLOSE, m.state);
    UDPMulticast_Work(&m, now_ + 4000);
    EXPECT_EQ(-1, m.receiveFd);
    UDPMulticast_Dispose(&m);
  }
}

TEST_F(UDPEndpointTest, InitializationAndMaxSize) {
  int tasks = g_StateMachineWorker.tasks.count;
  UDPMulticast m;
  EXPECT_EQ(-1, UDPMulticast_Initialize(&m, "group.example", 5000));
  EXPECT_EQ(tasks, g_StateMachineWorker.tasks.count) << "no task for a refused group";
  UDPMulticast* p = NULL;
  EXPECT_EQ(-2, UDPMulticast_InitializePtr("239.1.2", 5000, &p));
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(0, UDPMulticast_InitializePtr(kGroup, 5000, &p));
  EXPECT_EQ(tasks + 1, g_StateMachineWorker.tasks.count);
  EXPECT_STREQ("UDPMulticast", p->task->name.data);
  EXPECT_EQ(200, UDPMulticast_GetMaxSize(p, NULL));
  p->lower.GetMaxSize = [](void*, ComMessage*) { return 64; };
  EXPECT_EQ(64, UDPMulticast_GetMaxSize(p, NULL));
  UDPMulticast_DisposePtr(&p);
  UDPMulticast_DisposePtr(&p);
  UDPBroadcast* b = NULL;
  ASSERT_EQ(0, UDPBroadcast_InitializePtr(NULL, 5001, &b));
  EXPECT_STREQ("UDPBroadcast", b->task->name.data);
  EXPECT_EQ(200, UDPBroadcast_GetMaxSize(b, NULL));
  UDPBroadcast_DisposePtr(&b);
}

TEST(UDPClient, ConnectedDatagramsOnlyFromThePeer) {
  UdpPeer server;
  UdpPeer stranger;
  UDPClient c;
  ASSERT_EQ(0, UDPClient_Initialize(&c, "127.0.0.1", server.port()));
  char buf[64];
  EXPECT_EQ(-1, UDPClient_Read(&c, buf, sizeof buf)) << "no socket yet";
  ASSERT_EQ(0, UDPClient_Connect(&c));
  EXPECT_EQ(0, UDPClient_Connect(&c));
  EXPECT_EQ(0, UDPClient_Read(&c, buf, sizeof buf));
  EXPECT_EQ(4, UDPClient_Write(&c, "ping", 4));
  std::string got;
  uint16_t from = 0;
  ASSERT_TRUE(server.Receive(&got, &from, 1000));
  EXPECT_EQ("ping", got);
  ASSERT_TRUE(stranger.SendTo(from, "not you"));
  ASSERT_TRUE(server.SendTo(from, "pong"));
  int n = 0;
  for (int i = 0; i < 1000 && n == 0; i++) {
    n = UDPClient_Read(&c, buf, sizeof buf);
    if (n == 0) usleep(1000);
  }
  EXPECT_EQ("pong", std::string(buf, n > 0 ? (size_t)n : 0));
  EXPECT_EQ(0, UDPClient_Read(&c, buf, sizeof buf)) << "the stranger's datagram is not received";
  EXPECT_EQ(1, UDPClient_Disconnect(&c));
  EXPECT_EQ(UDPCLIENT_STATE_DISCONNECTED, c.state);
  EXPECT_EQ(-1, UDPClient_Write(&c, "x", 1));
  UDPClient_Dispose(&c);
  UDPClient empty;
  ASSERT_EQ(0, UDPClient_Initialize(&empty, NULL, 1));
  EXPECT_EQ(3, UDPClient_Connect(&empty));
  UDPClient_Dispose(&empty);
}

namespace {
int UdpOpen(void* c) { return UDPClient_Connect((UDPClient*)c); }
int UdpRead(void* c, void* b, int n) { return UDPClient_Read((UDPClient*)c, b, n); }
int UdpWrite(void* c, const void* d, int n) { return UDPClient_Write((UDPClient*)c, d, n); }
int UdpClose(void* c) { return UDPClient_Disconnect((UDPClient*)c); }
}  // namespace

TEST(UDPClient, CarriesALinkOneFramePerDatagram) {
  UdpPeer peer;
  UDPClient client;
  ASSERT_EQ(0, UDPClient_Initialize(&client, "localhost", peer.port()));
  vOviLink link;
  ASSERT_EQ(0, vOviLink_Initialize(&link, &client, UdpOpen, UdpRead, UdpWrite, UdpClose));
  Upper up;
  link.upper.context = &up;
  link.upper.MessageReceived = Upper::Received;
  link.upper.NextMessage = Upper::Next;
  uint64_t now = SystemMonotonicMS(NULL);
  vOviLink_Work(&link, NULL, now);  // opens (connects) and sends its first keepalive
  ASSERT_EQ(1, link.isOpen);
  std::string got;
  uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(&got, &from, 1000));
  EXPECT_EQ("AA 00 00 BA 61", ToHex(got));

  up.toSend = {"hello"};
  vOviLink_Work(&link, NULL, now + 10);
  ASSERT_TRUE(peer.Receive(&got, &from, 1000));
  EXPECT_EQ(ToHex(Frame("hello")), ToHex(got));

  ASSERT_TRUE(peer.SendTo(from, Frame("back")));
  for (int i = 0; i < 100 && up.received.empty(); i++) {
    usleep(1000);
    vOviLink_Work(&link, NULL, now + 20 + (uint64_t)i);
  }
  EXPECT_EQ(std::vector<std::string>({"back"}), up.received);
  UDPClient_Dispose(&client);
}
