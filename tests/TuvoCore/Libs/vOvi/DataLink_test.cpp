#include "vOvi/DataLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Bridge/Bridge.h"
#include "Buffer/Buffer.h"
#include "cloud/VoviWire.h"
#include "vOvi/Client/CloudClient.h"
#include "NetTestSupport.h"
#include "TCP/Socket.h"
#include "TCP/TCPClient.h"
#include "vOvi/vOviNetwork.h"

using tuvotest::HexBytes;
using tuvotest::LogCapture;
using tuvotest::ToHex;

namespace {

// CRC-16/X-25 bit by bit (reflected 0x1021, init and xorout 0xFFFF), kept apart
// from the table code under test.
uint16_t X25(const std::string& s) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : s) {
    crc ^= c;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
  }
  return (uint16_t)~crc;
}

std::string BE16(uint16_t v) { return std::string{(char)(v >> 8), (char)(v & 0xFF)}; }

std::string Frame(uint8_t kind, const std::string& body, int lengthField = -1) {
  uint16_t len = lengthField < 0 ? (uint16_t)body.size() : (uint16_t)lengthField;
  std::string f;
  f.push_back((char)kind);
  f += BE16(len);
  f += BE16(X25(f));
  if (!body.empty()) f += body + BE16(X25(body));
  return f;
}

const std::string kKeepalive = HexBytes("AA 00 00 BA 61");

// The test's end of the connection: a listening socket on 127.0.0.1 and the
// accepted peer.
class Peer {
 public:
  explicit Peer(int rcvbuf = 0) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf > 0) setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, (struct sockaddr*)&a, sizeof a);
    listen(lfd_, 4);
    socklen_t len = sizeof a;
    getsockname(lfd_, (struct sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    Close();
    close(lfd_);
  }
  uint16_t port() const { return port_; }
  // A connection waiting to be accepted (no wait).
  bool Pending() {
    struct pollfd p = {lfd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  bool Accept() {
    struct pollfd p = {lfd_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    Close();
    fd_ = accept(lfd_, NULL, NULL);
    accepted_++;
    return fd_ >= 0;
  }
  void Send(const std::string& b) { ASSERT_EQ((ssize_t)b.size(), send(fd_, b.data(), b.size(), MSG_NOSIGNAL)); }
  // Everything that arrives within waitMs (stops early once `want` bytes came).
  std::string Read(int waitMs = 200, size_t want = 0) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < waitMs; i++) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) {
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
        if (want > 0 && got.size() >= want) break;
      }
    }
    return got;
  }
  // True when the connection was closed from the other end.
  bool SawEOF(int waitMs = 1000) {
    char buf[4096];
    for (int i = 0; i < waitMs; i++) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
      usleep(1000);
    }
    return false;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Reset() {  // abortive close: the client sees ECONNRESET
    struct linger l = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  int fd() const { return fd_; }
  int accepted() const { return accepted_; }

 private:
  int lfd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
};

// The real TCP client underneath, with every carrier call recorded.
struct Carrier {
  TCPClient tcp;
  std::vector<int> readSizes, readResults, writeSizes, writeResults;
  std::deque<int> forcedConnect;  // answers given instead of connecting
  int connectCalls = 0;
  int disconnects = 0;
  int hookCalls = 0;

  explicit Carrier(uint16_t port) { TCPClient_Initialize(&tcp, "127.0.0.1", port); }
  ~Carrier() { TCPClient_Dispose(&tcp); }
  static int Connect(void* c) {
    Carrier* k = (Carrier*)c;
    k->connectCalls++;
    if (!k->forcedConnect.empty()) {
      int r = k->forcedConnect.front();
      k->forcedConnect.pop_front();
      return r;
    }
    return DataLink_TCPConnect(&k->tcp);
  }
  static int Read(void* c, void* b, int n) {
    Carrier* k = (Carrier*)c;
    int r = DataLink_TCPRead(&k->tcp, b, n);
    k->readSizes.push_back(n);
    k->readResults.push_back(r);
    return r;
  }
  static int Write(void* c, const void* d, int n) {
    Carrier* k = (Carrier*)c;
    int r = DataLink_TCPWrite(&k->tcp, d, n);
    k->writeSizes.push_back(n);
    k->writeResults.push_back(r);
    return r;
  }
  static int Disconnect(void* c) {
    Carrier* k = (Carrier*)c;
    k->disconnects++;
    return DataLink_TCPDisconnect(&k->tcp);
  }
  static void Hook(void* c, void*, uint64_t) { ((Carrier*)c)->hookCalls++; }
  DataLinkCarrier Record() {
    DataLinkCarrier r;
    memset(&r, 0, sizeof r);
    r.context = this;
    r.connect = Connect;
    r.read = Read;
    r.write = Write;
    r.workHook = Hook;
    r.disconnect = Disconnect;
    return r;
  }
};

// The layer above: bodies to send, bodies received.
struct App {
  std::deque<std::string> outgoing;
  std::vector<std::string> received;
  std::vector<int> appendResults;
  std::function<int(ComMessage*)> custom;  // replaces the plain append when set

  static int Next(void* c, ComMessage* m, uint64_t now) {
    App* a = (App*)c;
    if (a->custom) return a->custom(m);
    if (a->outgoing.empty()) return 0;
    std::string b = a->outgoing.front();
    a->outgoing.pop_front();
    a->appendResults.push_back(Buffer_AddBuffer(&m->body, b.data(), (uint32_t)b.size()));
    return 1;
  }
  static int Received(void* c, ComMessage* m, uint64_t now) {
    App* a = (App*)c;
    EXPECT_EQ(ComMessage_ProtoType_VOVI, m->proto);
    a->received.push_back(std::string((const char*)m->body.readPtr, m->body.unread));
    return 1;
  }
};

class DataLinkTest : public testing::Test {
 protected:
  void SetUp() override { Init(0); }
  void Init(int peerRcvbuf) {
    peer_.reset(new Peer(peerRcvbuf));
    carrier_.reset(new Carrier(peer_->port()));
    DataLink_Initialize(&link);
    DataLinkCarrier c = carrier_->Record();
    ASSERT_EQ(0, DataLink_Setup(&link, &c));
    link.upper.context = &app;
    link.upper.NextMessage = App::Next;
    link.upper.MessageReceived = App::Received;
  }
  void TearDown() override { DataLink_Dispose(&link); }

  void Pass() { DataLink_Work(&link, NULL, now); }
  // Passes at a fixed time until cond holds (real time runs for the socket).
  bool PassUntil(const std::function<bool()>& cond, int tries = 2000) {
    for (int i = 0; i < tries; i++) {
      if (cond()) return true;
      Pass();
      usleep(200);
    }
    return cond();
  }
  // Connects (clock steps of 100 ms while the connect is pending) and accepts.
  void Connect() {
    for (int i = 0; i < 200 && link.state != DataLink_State_Connected; i++) {
      Pass();
      if (link.state != DataLink_State_Connected) {
        now += 100;
        usleep(500);
      }
    }
    ASSERT_EQ(DataLink_State_Connected, link.state);
    ASSERT_TRUE(peer_->Accept());
    connectedAt = now;
  }
  // Connected, with the first keepalive taken off the wire.
  void ConnectQuiet() {
    Connect();
    Pass();
    ASSERT_EQ(ToHex(kKeepalive), ToHex(peer_->Read(500, 5)));
  }
  // The cloud client's layers under the link: the network layer, then the
  // bus's "Cloud" interface, each looking through the given functions.
  void WireCloud(vOvi_HasMessageFunc linkLook, vOvi_HasMessageFunc netLook) {
    vOviNetwork_Initialize(&net);
    ASSERT_EQ(0, Bridge_InitializePtr(nullptr, &bus));
    ASSERT_EQ(0, Bridge_CreateInterface(bus, "Cloud", 0, &cloud));
    link.upper = {&net, vOviNetwork_NextMessage, vOviNetwork_MessageReceived, nullptr, linkLook};
    net.upper = {cloud, BridgeInterface_NextMessage, BridgeInterface_MessageReceived, nullptr, netLook};
    net.lower = {&link, DataLink_GetMaxSize};
    cloud->lower = {&net, vOviNetwork_GetMaxSize};
  }
  void UnwireCloud() {
    link.upper = {};
    Bridge_DestroyInterface(bus, &cloud);
    Bridge_DisposePtr(&bus);
  }
  vOviNetwork net;
  Bridge* bus = nullptr;
  BridgeInterface* cloud = nullptr;

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<Carrier> carrier_;
  App app;
  DataLink link;
  uint64_t now = 100000;
  uint64_t connectedAt = 0;
};

TEST(DataLinkNames, StatesAndReadStates) {
  const char* states[] = {"Idle", "Connecting", "Connected", "NothingToDo", "Disconnect", "Disconnected", "Timeout",
                          "Error", "Unknown"};
  for (int i = 0; i <= 8; i++) EXPECT_STREQ(states[i], DataLink_StateToString(i));
  EXPECT_STREQ("Unknown", DataLink_StateToString(-1));
  const char* reads[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed", "Unknown"};
  for (int i = 0; i <= 6; i++) EXPECT_STREQ(reads[i], DataLink_ReadStateToString(i));
}

TEST(DataLinkFrames, ReferenceFramesOfTheTest) {
  // The test's own frame builder agrees with the published control frames.
  EXPECT_EQ(0x906E, X25("123456789"));
  EXPECT_EQ(ToHex(HexBytes("AA 00 00 BA 61")), ToHex(Frame(0xAA, "")));
  EXPECT_EQ(ToHex(HexBytes("AB 00 00 E0 BD")), ToHex(Frame(0xAB, "")));
  EXPECT_EQ(ToHex(HexBytes("AC 00 00 6C B8")), ToHex(Frame(0xAC, "")));
}

TEST_F(DataLinkTest, ConnectsAndCarriesFramesBothWays) {
  EXPECT_EQ(DataLink_State_Idle, link.state);
  Connect();
  EXPECT_EQ(1u, link.connects);
  // The first pass after connecting sends a keepalive (its deadline starts at 0).
  Pass();
  EXPECT_EQ(ToHex(kKeepalive), ToHex(peer_->Read(500, 5)));

  app.outgoing.push_back("hello");
  Pass();
  EXPECT_EQ(ToHex(Frame(0xFF, "hello")), ToHex(peer_->Read(500, 12)));

  peer_->Send(Frame(0xFF, "world"));
  ASSERT_TRUE(PassUntil([&] { return app.received.size() == 1; }));
  EXPECT_EQ("world", app.received[0]);

  // A frame split over two segments is assembled and delivered once.
  std::string f = Frame(0xFF, std::string(300, 'q'));
  peer_->Send(f.substr(0, 3));
  ASSERT_TRUE(PassUntil([&] { return link.readState == DataLink_ReadState_Header; }));
  peer_->Send(f.substr(3));
  ASSERT_TRUE(PassUntil([&] { return app.received.size() == 2; }));
  EXPECT_EQ(std::string(300, 'q'), app.received[1]);
  EXPECT_GE(carrier_->hookCalls, 4);
}

TEST_F(DataLinkTest, BadFramesAreDroppedAndTheStreamGoesOn) {
  ConnectQuiet();
  LogCapture log;
  std::string badBody = Frame(0xFF, "abc");
  badBody[6] ^= 0x01;
  std::string badHeader = Frame(0xFF, "abc");
  badHeader[3] ^= 0x40;
  std::string stream = std::string("\x00\x13", 2) + badBody + badHeader + Frame(0xFF, "", 501) +
                       Frame(0xFF, "") + Frame(0xAB, "") + Frame(0xAC, "") + Frame(0xFF, "good");
  uint32_t before = link.framesReceived;
  peer_->Send(stream);
  ASSERT_TRUE(PassUntil([&] { return !app.received.empty(); }));
  // Only the good frame goes up; the empty data frame and the control frames count as received.
  ASSERT_EQ(1u, app.received.size());
  EXPECT_EQ("good", app.received[0]);
  EXPECT_EQ(before + 4, link.framesReceived);
  EXPECT_EQ(1, link.sendRequestReceived);
  EXPECT_EQ(1, link.sendGrantReceived);
  EXPECT_TRUE(log.Contains("DataLink|DataLink Body CRC Failed"));
  EXPECT_TRUE(log.Contains("DataLink|DataLink Header CRC Failed! crc_in: 0x"));
  EXPECT_TRUE(log.Contains("DataLink|Warning! vOviLink RX exceeded ComMessage_MAX_SIZE (500)! > 501"));
  // The handshake frames are noted and nothing answers them.
  Pass();
  EXPECT_EQ("", peer_->Read(50));
}

TEST_F(DataLinkTest, KeepaliveTwoSecondsAfterTheLastFrameSent) {
  ConnectQuiet();
  uint64_t sentAt = now;
  // Keep the receive side alive so only the keepalive rule is at work.
  now = sentAt + 1999;
  Pass();
  EXPECT_EQ("", peer_->Read(30));
  now = sentAt + 2000;
  Pass();
  EXPECT_EQ(ToHex(kKeepalive), ToHex(peer_->Read(500, 5)));

  // A data frame moves the next keepalive 2000 ms past it.
  now += 1500;
  app.outgoing.push_back("d");
  Pass();
  EXPECT_EQ(ToHex(Frame(0xFF, "d")), ToHex(peer_->Read(500, 8)));
  uint64_t dataAt = now;
  now = dataAt + 1999;
  peer_->Send(kKeepalive);  // the peer stays alive
  ASSERT_TRUE(PassUntil([&] { return link.receiveDeadline == now + 6000; }));
  EXPECT_EQ("", peer_->Read(30));
  now = dataAt + 2000;
  Pass();
  EXPECT_EQ(ToHex(kKeepalive), ToHex(peer_->Read(500, 5)));
}

TEST_F(DataLinkTest, SilentPeerCausesReconnectAfterSixSeconds) {
  ConnectQuiet();
  uint64_t t0 = connectedAt;
  now = t0 + 5999;
  Pass();
  EXPECT_EQ(DataLink_State_Connected, link.state);
  peer_->Read(20);  // keepalives the link sent meanwhile
  now = t0 + 6000;
  Pass();
  EXPECT_EQ(DataLink_State_Timeout, link.state);
  Pass();
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  // 100 ms pause, then the disconnect.
  now += 99;
  Pass();
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  EXPECT_EQ(0, carrier_->disconnects);
  now += 1;
  Pass();
  EXPECT_EQ(DataLink_State_Disconnected, link.state);
  EXPECT_EQ(1, carrier_->disconnects);
  EXPECT_TRUE(peer_->SawEOF());
  // 1000 ms pause before the next connect.
  Pass();
  EXPECT_EQ(DataLink_State_Idle, link.state);
  int calls = carrier_->connectCalls;
  uint64_t idleAt = now;
  now = idleAt + 999;
  Pass();
  Pass();
  EXPECT_EQ(calls, carrier_->connectCalls);
  EXPECT_FALSE(peer_->Pending());
  now = idleAt + 1000;
  Pass();
  EXPECT_EQ(DataLink_State_Connecting, link.state);
  Connect();
  EXPECT_EQ(2, peer_->accepted());
  EXPECT_EQ(2u, link.connects);
}

TEST_F(DataLinkTest, PeerKeepalivesHoldTheConnection) {
  ConnectQuiet();
  for (int i = 1; i <= 5; i++) {
    now = connectedAt + 3000u * (uint64_t)i;
    peer_->Send(kKeepalive);
    ASSERT_TRUE(PassUntil([&] { return link.receiveDeadline == now + 6000; }));
    ASSERT_EQ(DataLink_State_Connected, link.state);
  }
  EXPECT_EQ(1, peer_->accepted());
  EXPECT_EQ(0, carrier_->disconnects);
}

TEST_F(DataLinkTest, EmptyDataFrameRefreshesTheDeadlineButIsNotHandedUp) {
  ConnectQuiet();
  now = connectedAt + 5000;
  peer_->Send(Frame(0xFF, ""));
  ASSERT_TRUE(PassUntil([&] { return link.receiveDeadline == now + 6000; }));
  now = connectedAt + 10000;
  Pass();
  EXPECT_EQ(DataLink_State_Connected, link.state);
  EXPECT_TRUE(app.received.empty());
}

TEST_F(DataLinkTest, PeerCloseIsAnErrorAtOnce) {
  ConnectQuiet();
  peer_->Close();
  // No clock advance: the closed connection is noticed, not waited out.
  ASSERT_TRUE(PassUntil([&] { return link.state == DataLink_State_Error; }));
  EXPECT_EQ(now, connectedAt);
  EXPECT_LT(carrier_->readResults.back(), 0);
  Pass();
  now += 100;
  Pass();
  EXPECT_EQ(DataLink_State_Disconnected, link.state);
  Pass();
  now += 1000;
  Connect();
  EXPECT_EQ(2, peer_->accepted());
}

TEST_F(DataLinkTest, PeerResetIsAnErrorAtOnce) {
  ConnectQuiet();
  peer_->Reset();
  ASSERT_TRUE(PassUntil([&] { return link.state == DataLink_State_Error; }));
  EXPECT_EQ(now, connectedAt);
}

TEST_F(DataLinkTest, RefusedConnectIsRetriedAfterThePause) {
  DataLink_Dispose(&link);
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_STREAM);  // nobody listens
  Carrier refused(port);
  DataLink_Initialize(&link);
  DataLinkCarrier c = refused.Record();
  DataLink_Setup(&link, &c);
  Pass();  // Idle -> Connecting
  for (int i = 0; i < 100 && link.state != DataLink_State_Error; i++) {
    now += 100;
    Pass();
    usleep(1000);
  }
  ASSERT_EQ(DataLink_State_Error, link.state);
  int calls = refused.connectCalls;
  uint64_t failedAt = now;
  // Error (100 ms), Disconnect, Disconnected (1000 ms), Idle, Connecting.
  for (uint64_t t = failedAt; t < failedAt + 1100; t += 10) {
    now = t;
    Pass();
  }
  EXPECT_EQ(calls, refused.connectCalls);
  for (int i = 0; i < 5; i++) {
    now += 10;
    Pass();
  }
  EXPECT_EQ(calls + 1, refused.connectCalls);
  DataLink_Dispose(&link);
}

// A router that refuses every connect: the pause before the next one doubles
// from 1 s up to 30 s, with one log line for the run; a connect that goes
// through ends the run.
TEST_F(DataLinkTest, RefusalsInARowWaitLongerEachTime) {
  DataLink_Dispose(&link);
  Peer listening;
  Carrier refusing(listening.port());
  for (int i = 0; i < 100; i++) refusing.forcedConnect.push_back(3);
  LogCapture log;
  DataLink_Initialize(&link);
  DataLinkCarrier c = refusing.Record();
  DataLink_Setup(&link, &c);
  std::vector<uint64_t> at;
  const uint64_t start = now;
  for (; now < start + 120000; now += 10) {
    int before = refusing.connectCalls;
    Pass();
    if (refusing.connectCalls != before) at.push_back(now);
  }
  ASSERT_GE(at.size(), 5u);
  EXPECT_LE(at.size(), 12u) << "every 1.1 s would be over 100";
  EXPECT_NEAR(1100.0, (double)(at[1] - at[0]), 50.0);  // a pass of 10 ms for each state on the way
  for (size_t i = 2; i < at.size(); i++) {
    EXPECT_GE(at[i] - at[i - 1], at[i - 1] - at[i - 2]) << i;
    EXPECT_LE(at[i] - at[i - 1], (uint64_t)DATALINK_CONNECT_BACKOFF_MAX_MS + 200) << i;
  }
  EXPECT_EQ(1u, log.Count("DataLink: connect failed"));
  refusing.forcedConnect.clear();
  for (uint64_t until = now + 31000; now < until && link.state != DataLink_State_Connected; now += 10) {
    Pass();
    usleep(100);
  }
  ASSERT_EQ(DataLink_State_Connected, link.state);
  EXPECT_EQ(0u, link.connectFailures);
  EXPECT_EQ(1u, log.Count("DataLink: connected after"));
  DataLink_Dispose(&link);
}

TEST_F(DataLinkTest, PendingConnectIsAskedAgainEvery100ms) {
  carrier_->forcedConnect = {2, 2, 2};
  Pass();  // Idle -> Connecting
  uint64_t t0 = now;
  Pass();
  EXPECT_EQ(1, carrier_->connectCalls);
  for (int k = 1; k <= 3; k++) {
    now = t0 + 100u * (uint64_t)k - 1;
    Pass();
    EXPECT_EQ(k, carrier_->connectCalls);
    now = t0 + 100u * (uint64_t)k;
    Pass();
    EXPECT_EQ(k + 1, carrier_->connectCalls);
  }
  Connect();
}

TEST_F(DataLinkTest, ConnectAnsweringDisconnectedGoesThroughDisconnect) {
  carrier_->forcedConnect = {1};
  Pass();
  Pass();
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  Pass();
  EXPECT_EQ(DataLink_State_Disconnected, link.state);
}

TEST_F(DataLinkTest, AtMost507BytesReadAnd200WrittenPerPass) {
  ConnectQuiet();
  std::string burst;
  for (int i = 0; i < 8; i++) burst += Frame(0xFF, std::string(300, (char)('a' + i)));
  peer_->Send(burst);
  usleep(20000);  // all of it waits in the socket
  carrier_->readSizes.clear();
  carrier_->readResults.clear();
  ASSERT_TRUE(PassUntil([&] { return app.received.size() == 8; }));
  for (size_t i = 0; i < carrier_->readSizes.size(); i++) {
    EXPECT_EQ(507, carrier_->readSizes[i]);
    EXPECT_LE(carrier_->readResults[i], 507);
  }
  int passesWithData = 0;
  for (int r : carrier_->readResults) passesWithData += r > 0;
  EXPECT_GE(passesWithData, (int)((burst.size() + 506) / 507));

  carrier_->writeSizes.clear();
  app.outgoing.push_back(std::string(500, 'z'));
  for (int i = 0; i < 3; i++) Pass();
  EXPECT_EQ((std::vector<int>{200, 200, 107}), carrier_->writeSizes);
  EXPECT_EQ(ToHex(Frame(0xFF, std::string(500, 'z'))), ToHex(peer_->Read(500, 507)));
}

TEST_F(DataLinkTest, BodyRoomIsExactlyFiveHundredBytes) {
  ConnectQuiet();
  LogCapture log;
  // 500 bytes fit one frame.
  app.outgoing.push_back(std::string(500, 'm'));
  for (int i = 0; i < 3; i++) Pass();
  EXPECT_EQ(0, app.appendResults.back());
  EXPECT_EQ(ToHex(Frame(0xFF, std::string(500, 'm'))), ToHex(peer_->Read(500, 507)));

  // A 501st byte does not fit: the append is refused, nothing spills past the frame.
  app.custom = [&](ComMessage* m) {
    std::string big(501, 'x');
    app.appendResults.push_back(Buffer_AddBuffer(&m->body, big.data(), (uint32_t)big.size()));
    for (int i = 0; i < 501; i++) app.appendResults.push_back(Buffer_AddUInt8(&m->body, 'y'));
    app.custom = nullptr;
    return 1;
  };
  for (int i = 0; i < 4; i++) Pass();
  int refused = 0;
  for (size_t i = 1; i < app.appendResults.size(); i++) refused += app.appendResults[i] != 0;
  EXPECT_EQ(2, refused);  // the 501-byte block and the 501st single byte
  EXPECT_EQ(ToHex(Frame(0xFF, std::string(500, 'y'))), ToHex(peer_->Read(500, 507)));

  // A layer that swaps in a larger body of its own is refused before framing.
  app.custom = [&](ComMessage* m) {
    Buffer_Allocate(&m->body, 600, 0);
    std::string big(600, 'w');
    Buffer_AddBuffer(&m->body, big.data(), 600);
    app.custom = nullptr;
    return 1;
  };
  uint32_t errors = link.errors;
  Pass();
  Pass();
  EXPECT_EQ(errors + 1, link.errors);
  EXPECT_TRUE(log.Contains("does not fit one frame"));
  EXPECT_EQ("", peer_->Read(50));
  EXPECT_EQ(DataLink_State_Connected, link.state);
}

TEST_F(DataLinkTest, NetworkLayerAboveFillsTheFrame) {
  ConnectQuiet();
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  link.upper.context = &net;
  link.upper.NextMessage = vOviNetwork_NextMessage;
  link.upper.MessageReceived = vOviNetwork_MessageReceived;
  std::deque<std::string> bodies = {"ping", std::string(492, 'p'), std::string(493, 'o')};
  std::vector<std::string> got;
  struct Ctx {
    std::deque<std::string>* bodies;
    std::vector<std::string>* got;
  } ctx = {&bodies, &got};
  net.upper.context = &ctx;
  net.upper.NextMessage = [](void* c, ComMessage* m, uint64_t) {
    Ctx* x = (Ctx*)c;
    if (x->bodies->empty()) return 0;
    m->type = ComMessage_Type_UnAck;
    m->proto = ComMessage_ProtoType_VOVI;
    Buffer_AddBuffer(&m->body, x->bodies->front().data(), (uint32_t)x->bodies->front().size());
    x->bodies->pop_front();
    return 1;
  };
  net.upper.MessageReceived = [](void* c, ComMessage* m, uint64_t) {
    ((Ctx*)c)->got->push_back(std::string((const char*)m->body.readPtr, m->body.unread));
    return 1;
  };
  testing::internal::CaptureStdout();
  for (int i = 0; i < 10; i++) Pass();
  testing::internal::GetCapturedStdout();
  std::string wire = peer_->Read(300, 19 + 507);
  // 8 header bytes + 492 = 500 fits exactly; 493 does not and is dropped.
  EXPECT_EQ(ToHex(Frame(0xFF, HexBytes("01 02 00 01 05 01 00 00") + "ping") +
                  Frame(0xFF, HexBytes("01 02 00 01 05 01 00 00") + std::string(492, 'p'))),
            ToHex(wire));
  peer_->Send(Frame(0xFF, HexBytes("01 02 00 01 05 01 00 00") + "pong"));
  ASSERT_TRUE(PassUntil([&] { return !got.empty(); }));
  EXPECT_EQ("pong", got[0]);
}

// The cloud wiring: link -> network -> bus interface, each layer looking
// before it pulls. A long message with every header field, then idle passes
// that prepare no record, then a short one: the short one's frame must carry
// nothing of the long one (checked against the test's own encoder).
TEST_F(DataLinkTest, IdlePassesBetweenMessagesLeakNoStaleBytes) {
  ConnectQuiet();
  ASSERT_NO_FATAL_FAILURE(WireCloud(vOviNetwork_HasMessage, BridgeInterface_HasMessage));

  uint8_t u1[16], u2[16], u3[16];
  for (int i = 0; i < 16; i++) u1[i] = (uint8_t)(0x10 + i), u2[i] = (uint8_t)(0x40 + i), u3[i] = (uint8_t)(0x90 + i);
  tuvotest::WireMessage wl;
  wl.type = tuvotest::kTypeRequest;
  wl.content = tuvotest::kContentJson;
  wl.hops = 3;
  wl.highSpeed = true;
  ComValue_SetUInt16(&wl.id, 0x1234);
  ComValue_SetUInt64(&wl.sequence, 7);
  ComValue_SetUUID(&wl.network, u1);
  ComValue_SetUUID(&wl.src, u2);
  ComValue_SetUUID(&wl.dst, u3);
  ComValue_SetString(&wl.function, std::string(100, 'f').c_str(), 0);
  ComValue_SetString(&wl.channel, std::string(100, 'c').c_str(), 0);
  wl.SetMethod(std::string(128, 'm'));
  ComValue_SetUInt16(&wl.segmentId, 9);
  wl.segmentAddress = 0x01020304;
  wl.segmentSize = 0x0A0B0C0D;
  wl.rsaSigned = true;
  wl.aesEncrypted = true;
  wl.body = std::string(60, 'L');
  ComMessage* longMsg = nullptr;
  ASSERT_EQ(0, ComMessage_InitializePtr(wl.type, -1, &longMsg));
  longMsg->proto = ComMessage_ProtoType_VOVI;
  longMsg->content = wl.content;
  longMsg->hops = (uint8_t)(wl.hops - 1);
  longMsg->highSpeed = 1;
  longMsg->id = wl.id;
  longMsg->sequence = wl.sequence;
  longMsg->network = wl.network;
  longMsg->src = wl.src;
  longMsg->dst = wl.dst;
  longMsg->function = wl.function;
  longMsg->channel = wl.channel;
  longMsg->method = wl.method;
  longMsg->segment.id = wl.segmentId;
  longMsg->segment.address = wl.segmentAddress;
  longMsg->segment.size = wl.segmentSize;
  longMsg->cryptography.RSA_Signed = 1;
  longMsg->cryptography.AES_Encrypted = 1;
  ASSERT_EQ(0, Buffer_AddBuffer(&longMsg->body, wl.body.data(), (uint32_t)wl.body.size()));

  tuvotest::WireMessage ws;
  ws.type = tuvotest::kTypeService;
  ComValue_SetUInt64(&ws.sequence, 8);
  ws.body = "x";
  ComMessage* shortMsg = nullptr;
  ASSERT_EQ(0, ComMessage_InitializePtr(ws.type, -1, &shortMsg));
  shortMsg->proto = ComMessage_ProtoType_VOVI;
  shortMsg->sequence = ws.sequence;
  ASSERT_EQ(0, Buffer_AddBuffer(&shortMsg->body, "x", 1));

  for (int i = 0; i < 20; i++) Pass();
  EXPECT_EQ("", peer_->Read(20));
  ASSERT_EQ(1, BridgeInterface_QueueMessage(cloud, longMsg, now));
  std::string longFrame = tuvotest::BuildFrame(tuvotest::EncodePacket(wl));
  ASSERT_LE(longFrame.size(), (size_t)507);
  for (int i = 0; i < 20; i++) Pass();  // written in chunks, then idle passes
  ASSERT_EQ(1, BridgeInterface_QueueMessage(cloud, shortMsg, now));
  for (int i = 0; i < 20; i++) Pass();
  std::string shortFrame = tuvotest::BuildFrame(tuvotest::EncodePacket(ws));
  std::string wire = peer_->Read(500, longFrame.size() + shortFrame.size());
  EXPECT_EQ(ToHex(longFrame + shortFrame), ToHex(wire));
  // And the independent decoder reads the short one back with no field set.
  tuvotest::WireMessage back;
  ASSERT_GT(wire.size(), longFrame.size() + 7);
  ASSERT_EQ(0, tuvotest::DecodePacket(wire.substr(longFrame.size() + 5, wire.size() - longFrame.size() - 7), &back));
  EXPECT_FALSE(tuvotest::Present(back.channel) || tuvotest::Present(back.method) || tuvotest::Present(back.segmentId));
  EXPECT_FALSE(back.rsaSigned || back.aesEncrypted || back.highSpeed);
  EXPECT_EQ("x", back.body);

  ComMessage_DisposePtr(&longMsg);
  ComMessage_DisposePtr(&shortMsg);
  UnwireCloud();
}

// Wired as the cloud client wires it, the link and the network layer read the
// interface's queue count instead of asking: nothing queued asks no layer, and
// a message queued between two passes leaves in the very next one.
TEST_F(DataLinkTest, QueueCountIsTheLookOfBothLayersBelow) {
  ConnectQuiet();
  static int looks = 0;
  looks = 0;
  auto counted = [](void*) {
    looks++;
    return 1;
  };
  ASSERT_NO_FATAL_FAILURE(WireCloud(counted, counted));
  net.upper.waiting = BridgeInterface_Waiting(cloud);
  link.upper.waiting = net.upper.waiting;
  tuvotest::WireMessage ws;
  ws.type = tuvotest::kTypeService;
  ws.body = "q";
  ComValue_SetUInt64(&ws.sequence, 0);
  std::string frame = tuvotest::BuildFrame(tuvotest::EncodePacket(ws));
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 5; i++) Pass();
    EXPECT_EQ(1, link.tx.messageClean) << round;  // no record was handed out
    EXPECT_EQ("", peer_->Read(20)) << round;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Service, -1, &m));
    m->proto = ComMessage_ProtoType_VOVI;
    m->sequence = ws.sequence;
    ASSERT_EQ(0, Buffer_AddBuffer(&m->body, "q", 1));
    ASSERT_EQ(1, BridgeInterface_QueueMessage(cloud, m, now));
    ComMessage_DisposePtr(&m);
    Pass();
    EXPECT_EQ(0, BridgeInterface_QueueCount(cloud)) << round;
    EXPECT_EQ(ToHex(frame), ToHex(peer_->Read(500, frame.size()))) << round;
  }
  EXPECT_EQ(0, looks);
  UnwireCloud();
}

// The look before the pull: "nothing" asks no one and keeps the record as it
// was; "something" asks.
TEST_F(DataLinkTest, UpperSayingNothingIsNotAsked) {
  ConnectQuiet();
  struct Probe {
    int has = 0;
    int asked = 0;
  } probe;
  link.upper.context = &probe;
  link.upper.HasMessage = [](void* c) { return ((Probe*)c)->has; };
  link.upper.NextMessage = [](void* c, ComMessage* m, uint64_t) {
    ((Probe*)c)->asked++;
    m->type = ComMessage_Type_UnAck;
    return Buffer_AddBuffer(&m->body, "hi", 2) == 0 ? 1 : 0;
  };
  for (int i = 0; i < 10; i++) Pass();
  EXPECT_EQ(0, probe.asked);
  EXPECT_EQ(1, link.tx.messageClean);
  EXPECT_EQ("", peer_->Read(20));
  probe.has = 1;
  Pass();
  EXPECT_EQ(1, probe.asked);
  EXPECT_EQ(ToHex(Frame(0xFF, "hi")), ToHex(peer_->Read(500, 9)));
  // The frame went out whole in that pass; its record was wiped once, after use.
  EXPECT_EQ(1, link.tx.messageClean);
  link.upper = {};
}

TEST_F(DataLinkTest, ReconnectOnRequest) {
  DataLink_Reconnect(&link);  // Idle: nothing
  EXPECT_EQ(DataLink_State_Idle, link.state);
  ConnectQuiet();
  DataLink_Reconnect(&link);
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  Pass();
  EXPECT_TRUE(peer_->SawEOF());
  EXPECT_EQ(DataLink_State_Disconnected, link.state);
  DataLink_Reconnect(&link);  // Disconnected: nothing
  EXPECT_EQ(DataLink_State_Disconnected, link.state);
  Pass();
  now += 1000;
  Connect();
  EXPECT_EQ(2, peer_->accepted());
}

TEST_F(DataLinkTest, DisposeClosesTheConnection) {
  ConnectQuiet();
  DataLink_Dispose(&link);
  EXPECT_TRUE(peer_->SawEOF());
  EXPECT_EQ(DataLink_State_Idle, link.state);
  EXPECT_EQ(nullptr, link.carrier.connect);
}

class DataLinkStallTest : public DataLinkTest {
 protected:
  void SetUp() override { Init(4096); }
};

TEST_F(DataLinkStallTest, NoWriteProgressForSixSecondsDropsTheLink) {
  ConnectQuiet();
  int small = 4096;
  setsockopt(Socket_GetFD(carrier_->tcp.socket), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  LogCapture log;
  // The peer stops reading; the link writes until the socket takes no more.
  app.custom = [](ComMessage* m) {
    std::string b(500, 's');
    Buffer_AddBuffer(&m->body, b.data(), 500);
    return 1;
  };
  int zeros = 0;
  for (int i = 0; i < 100000 && zeros < 50; i++) {
    Pass();
    if (!carrier_->writeResults.empty() && carrier_->writeResults.back() == 0) {
      zeros++;
      usleep(200);
    } else {
      zeros = 0;
    }
  }
  ASSERT_EQ(50, zeros);
  uint64_t stalledAt = now;
  // The peer's keepalives keep the receive side alive meanwhile.
  now = stalledAt + 3000;
  peer_->Send(kKeepalive);
  ASSERT_TRUE(PassUntil([&] { return link.receiveDeadline == now + 6000; }));
  now = stalledAt + 5999;
  Pass();
  EXPECT_EQ(DataLink_State_Connected, link.state);
  now = stalledAt + 6000;
  Pass();
  EXPECT_EQ(DataLink_State_Timeout, link.state);
  EXPECT_TRUE(log.Contains("DataLink|DataLink: no write progress for 6000 ms ("));
  Pass();
  now += 100;
  Pass();
  EXPECT_EQ(1, carrier_->disconnects);
}

TEST(DataLinkNoCarrier, WithoutConnectTheLinkIsConnectedAtOnce) {
  DataLink* link = NULL;
  ASSERT_EQ(-1, DataLink_InitializePtr(NULL));
  ASSERT_EQ(0, DataLink_InitializePtr(&link));
  EXPECT_EQ(-1, DataLink_Setup(NULL, NULL));
  ASSERT_EQ(0, DataLink_Setup(link, NULL));
  EXPECT_EQ(DataLink_State_Connected, link->state);
  DataLink_Work(link, NULL, 5);  // nothing to read or write with
  EXPECT_EQ(DataLink_State_Connected, link->state);
  DataLink_Work(NULL, NULL, 5);
  DataLink_DisposePtr(&link);
  EXPECT_EQ(nullptr, link);
}

}  // namespace
