// Communication stacks built from blocks, in the private network namespace:
// a pty pair as the serial line (our own link and network layer at the far
// end), a loopback TCP listener, broadcast and multicast sockets. The test's
// upper layer sits on fields 2 to 4 of the top block's NETWORK_LINE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "LogicJson.h"
#include "LogicRig.h"
#include "Logics/Blocks/Communication/LogicsCommunication.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "PtyPair.h"
#include "Serial/Serial.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "UDP/UDPEndpoint.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/vOviLink.h"
#include "vOvi/vOviNetwork.h"

using namespace tuvotest;

namespace {

// An upper layer: offers queued methods (with optional body bytes), records what arrives.
struct TestUpper {
  struct Outgoing {
    std::string method;
    std::string body;
  };
  std::deque<Outgoing> toSend;
  std::vector<std::string> received;
  static int Next(void* c, ComMessage* m, uint64_t now) {
    TestUpper* u = (TestUpper*)c;
    if (u->toSend.empty()) return 0;
    m->type = ComMessage_Type_Service;
    m->proto = ComMessage_ProtoType_VOVI;
    ComMessage_SetMethodString(m, u->toSend.front().method.c_str());
    for (char ch : u->toSend.front().body) Buffer_AddUInt8(&m->body, (uint8_t)ch);
    u->toSend.pop_front();
    return 1;
  }
  static int Received(void* c, ComMessage* m, uint64_t now) {
    ((TestUpper*)c)->received.push_back(ComValue_ToString_ex(&m->method));
    return 1;
  }
  void Wire(NETWORK_LINE* line) {
    line->upperContext = this;
    line->upperNextMessage = Next;
    line->upperMessageReceived = Received;
  }
  void Wire(vOviNetwork* net) {
    net->upper.context = this;
    net->upper.NextMessage = Next;
    net->upper.MessageReceived = Received;
  }
};

// A file descriptor as a link port (the far end of a pty or a TCP connection).
int FdRead(void* c, void* buffer, int size) {
  ssize_t n = read(*(int*)c, buffer, (size_t)size);
  return n > 0 ? (int)n : 0;
}
int FdWrite(void* c, const void* data, int length) {
  ssize_t n = write(*(int*)c, data, (size_t)length);
  return n > 0 ? (int)n : 0;
}

// Our own link and network layer on a descriptor, with a test upper.
struct FarEnd {
  int fd = -1;
  vOviLink link{};
  vOviNetwork net{};
  TestUpper upper;
  explicit FarEnd(int descriptor) : fd(descriptor) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    vOviLink_Initialize(&link, &fd, nullptr, FdRead, FdWrite, nullptr);
    vOviNetwork_Initialize(&net);
    link.upper.context = &net;
    link.upper.NextMessage = vOviNetwork_NextMessage;
    link.upper.MessageReceived = vOviNetwork_MessageReceived;
    net.lower.context = &link;
    net.lower.GetMaxSize = vOviLink_GetMaxSize;
    upper.Wire(&net);
  }
  ~FarEnd() {
    vOviLink_Dispose(&link);
    vOviNetwork_Dispose(&net);
  }
};

std::string Hex(const std::string& s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02X ", c);
    h += b;
  }
  return h;
}

template <typename T>
T* Context(Logic* logic, uint32_t id) {
  LogicBlock* b = Logic_GetBlock(logic, id);
  return b != nullptr ? (T*)b->context : nullptr;
}

// Passes of the application and of the worker (the data link's priority
// task) every 10 ms of the rig's clock, with the far end's work between them.
void RunStack(LogicRig& rig, Logic* logic, uint64_t ms, FarEnd* far = nullptr) {
  // A link takes its first deadlines from the monotonic clock: the rig's
  // clock is brought up to it once, then runs on its own.
  if (VirtualDeviceRig::now < SystemMonotonicMS(nullptr)) VirtualDeviceRig::now = SystemMonotonicMS(nullptr);
  for (uint64_t done = 0; done < ms; done += 10) {
    VirtualDeviceRig::now += 10;
    uint64_t now = VirtualDeviceRig::now;
    rig.Pass(logic, (double)now / 1000.0);
    StateMachineWorker_Work(&now);
    if (far != nullptr) {
      struct pollfd p = {far->fd, POLLIN, 0};
      poll(&p, 1, 1);
      vOviLink_Work(&far->link, nullptr, now);
    }
  }
}

std::string SerialStack(const std::string& port, const std::string& linkInputs = "") {
  return LogicApp(LogicJoin(
      {LogicBlockJson(1, 2), LogicBlockJson(10, 1101, port.empty() ? "" : "{\"Port\":\"" + port + "\"}"),
       LogicBlockJson(11, 1112, "", LogicJoin({LogicWire("CARRIER_LINE", "Carrier", 10, "Carrier"), linkInputs})),
       LogicBlockJson(12, 1121, "", LogicWire("NETWORK_LINE", "Network", 11, "Network"))}));
}

NETWORK_LINE* TopLine(LogicRig& rig, Logic* logic, uint32_t id = 12) {
  return (NETWORK_LINE*)rig.Out(logic, id, "NETWORK_LINE", "Network");
}

}  // namespace

TEST(LogicsCommunication, SerialStackOnAPty) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Without constants: no port, 115200 baud, parity 'n', 8 data and 1 stop bit.
  Logic* bare = rig.Load(LogicApp(LogicBlockJson(10, 1101)));
  ASSERT_NE(nullptr, bare);
  CARRIER_LINE* line = (CARRIER_LINE*)rig.Out(bare, 10, "CARRIER_LINE", "Carrier");
  ASSERT_NE(nullptr, line);
  Serial* port = (Serial*)line->context;
  EXPECT_STREQ("", port->device.text != nullptr ? port->device.text : "");
  EXPECT_EQ(115200, port->baudRate);
  EXPECT_EQ('n', port->parity);
  EXPECT_EQ(8, port->dataBits);
  EXPECT_EQ(1, port->stopBits);
  EXPECT_TRUE(line->Open && line->Read && line->Write && line->Close && line->FlushRX && line->GetBaudRate);
  rig.Unload(bare);

  Logic* logic = rig.Load(SerialStack(pty.slavePath()));
  ASSERT_NE(nullptr, logic);
  TestUpper upper;
  upper.Wire(TopLine(rig, logic));
  // Idle: a keepalive about once a second.
  RunStack(rig, logic, 2500);
  std::string idle = Hex(pty.Drain());
  EXPECT_NE(std::string::npos, idle.find("AA 00 00 BA 61")) << idle;
  EXPECT_FALSE(rig.Bool(logic, 11, "Error"));

  FarEnd far(pty.master());
  far.upper.toSend.push_back({"FromFar", ""});
  upper.toSend.push_back({"FromBlocks", "abc"});
  RunStack(rig, logic, 300, &far);
  EXPECT_EQ(std::vector<std::string>({"FromFar"}), upper.received);
  EXPECT_EQ(std::vector<std::string>({"FromBlocks"}), far.upper.received);

  // A time message through the stack sets nothing.
  uint64_t wall = Platform_RealtimeMS();
  uint8_t isSet = g_SystemTimeMS_IsSet;
  int64_t offset = Platform_ClockOffsetMS();
  far.upper.toSend.push_back({"UTC", std::string("\x02\x00\x00\x01\x8B\xCF\xE5\x68\x00", 9)});
  far.upper.toSend.push_back({"After", ""});
  RunStack(rig, logic, 300, &far);
  EXPECT_EQ(std::vector<std::string>({"FromFar", "After"}), upper.received);
  EXPECT_EQ(offset, Platform_ClockOffsetMS());
  EXPECT_EQ(isSet, g_SystemTimeMS_IsSet);
  EXPECT_LT(Platform_RealtimeMS() - wall, 60000u);
  vOviNetwork* net = Context<vOviNetwork>(logic, 12) != nullptr ? (vOviNetwork*)TopLine(rig, logic)->lowerContext : nullptr;
  ASSERT_NE(nullptr, net);
  EXPECT_EQ(0, net->acceptTime);
}

TEST(LogicsCommunication, DisableInputsAndRefusedPorts) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Logic* logic = rig.Load(SerialStack(pty.slavePath(), LogicJoin({LogicWire("BOOL", "DisableRX", 1),
                                                                  LogicWire("BOOL", "DisableTX", 1)})));
  ASSERT_NE(nullptr, logic);
  RunStack(rig, logic, 20);
  vOviLink* link = (vOviLink*)((NETWORK_LINE*)rig.Out(logic, 11, "NETWORK_LINE", "Network"))->lowerContext;
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(1, link->rx.enabled);
  rig.SetBool(logic, 1, true);
  RunStack(rig, logic, 10);
  EXPECT_EQ(0, link->rx.enabled);
  EXPECT_EQ(0, link->tx.enabled);
  // Disconnected: the setting stays as it was.
  LogicSlot* rx = nullptr;
  LogicSlot* tx = nullptr;
  ASSERT_EQ(1, LogicBlock_GetInput(Logic_GetBlock(logic, 11), "BOOL", "DisableRX", &rx));
  ASSERT_EQ(1, LogicBlock_GetInput(Logic_GetBlock(logic, 11), "BOOL", "DisableTX", &tx));
  *rx = nullptr;
  *tx = nullptr;
  rig.SetBool(logic, 1, false);
  RunStack(rig, logic, 10);
  EXPECT_EQ(0, link->rx.enabled);
  EXPECT_EQ(0, link->tx.enabled);
  rig.Unload(logic);

  // The board's own line (however it is reached), a regular file and a
  // missing path are never opened; the data link keeps retrying.
  std::string boardLine = Platform_Path(PLATFORM_PATH_TTY_BOARD);
  ASSERT_EQ(0, RunCommand("mkdir -p \"$(dirname '" + boardLine + "')\" && ln -sf '" + pty.slavePath() + "' '" +
                          boardLine + "'"));
  std::string regular = rig.vd.Path("not-a-tty");
  ASSERT_TRUE(WriteFile(regular, "x"));
  std::string alias = rig.vd.Path("alias");
  ASSERT_EQ(0, RunCommand("ln -sf '" + boardLine + "' '" + alias + "'"));
  for (const std::string& path : {boardLine, alias, regular, rig.vd.Path("missing")}) {
    logic = rig.Load(SerialStack(path));
    ASSERT_NE(nullptr, logic) << path;
    pty.Drain();
    RunStack(rig, logic, 1500);
    link = (vOviLink*)((NETWORK_LINE*)rig.Out(logic, 11, "NETWORK_LINE", "Network"))->lowerContext;
    EXPECT_EQ(0, link->isOpen) << path;
    EXPECT_EQ("", pty.Drain()) << path;
    rig.Unload(logic);
  }
  EXPECT_GE(rig.LogCount("LogicsSerialCarrier: refused port"), 4);
  unlink(boardLine.c_str());
}

TEST(LogicsCommunication, TcpCarrierToALoopbackListener) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  uint16_t port = FreeLoopbackPort(SOCK_STREAM);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, (struct sockaddr*)&a, sizeof a));
  ASSERT_EQ(0, listen(listener, 4));
  auto accept1 = [&](int ms) {
    struct pollfd p = {listener, POLLIN, 0};
    return poll(&p, 1, ms) > 0 ? accept(listener, nullptr, nullptr) : -1;
  };
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {LogicBlockJson(10, 1102, "{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(port) + "}"),
       LogicBlockJson(11, 1112, "", LogicWire("CARRIER_LINE", "Carrier", 10, "Carrier")),
       LogicBlockJson(12, 1121, "", LogicWire("NETWORK_LINE", "Network", 11, "Network"))})));
  ASSERT_NE(nullptr, logic);
  EXPECT_FALSE(rig.Bool(logic, 10, "Error"));
  CARRIER_LINE* carrier = (CARRIER_LINE*)rig.Out(logic, 10, "CARRIER_LINE", "Carrier");
  EXPECT_TRUE(carrier->FlushRX == nullptr && carrier->FlushTX == nullptr && carrier->GetBaudRate == nullptr);
  TestUpper upper;
  upper.Wire(TopLine(rig, logic));
  RunStack(rig, logic, 50);
  int peer = accept1(2000);
  ASSERT_GE(peer, 0);
  {
    FarEnd far(peer);
    far.upper.toSend.push_back({"Ping", ""});
    upper.toSend.push_back({"Pong", "xyz"});
    RunStack(rig, logic, 1500, &far);
    EXPECT_EQ(std::vector<std::string>({"Ping"}), upper.received);
    EXPECT_EQ(std::vector<std::string>({"Pong"}), far.upper.received);
    EXPECT_GT(far.link.framesReceived, 1u);  // keepalives besides the data frame
  }
  close(peer);  // the peer vanishes: after 6000 ms of silence the link reopens
  RunStack(rig, logic, 5000);
  EXPECT_EQ(-1, accept1(0));
  RunStack(rig, logic, 2000);
  int again = accept1(2000);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  rig.Unload(logic);
  close(listener);
}

TEST(LogicsCommunication, CarrierlessAndFailedCarriers) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  // An unconnected Carrier: nothing starts, no Error.
  Logic* logic = rig.Load(LogicApp(LogicBlockJson(11, 1112)));
  ASSERT_NE(nullptr, logic);
  RunStack(rig, logic, 100);
  EXPECT_FALSE(rig.Bool(logic, 11, "Error"));
  EXPECT_EQ(nullptr, ((NETWORK_LINE*)rig.Out(logic, 11, "NETWORK_LINE", "Network"))->lowerContext);
  rig.Unload(logic);

  // A TCPCarrier whose client cannot be made (no memory for it): Error, an
  // empty record, and a data link on it starts nothing and shows no Error.
  json_t* object = json_pack("{s:i, s:i, s:s, s:{s:s}}", "id", 10, "type", 1102, "uuid", BlockUuid(10).c_str(),
                             "constant", "Address", "127.0.0.1");
  LogicBlock block = {};
  block.object = object;
  block.constant = json_object_get(object, "constant");
  void* tcp = nullptr;
  WAllocator_FailAfter(1);
  int rc = Logics_TCPCarrier_Initialize(&block, &tcp);
  WAllocator_FailAfter(-1);
  ASSERT_EQ(0, rc);
  uint8_t* error = nullptr;
  CARRIER_LINE* line = nullptr;
  ASSERT_EQ(1, Logics_TCPCarrier_GetOutputPtr(tcp, "BOOL", "Error", (void**)&error));
  ASSERT_EQ(1, Logics_TCPCarrier_GetOutputPtr(tcp, "CARRIER_LINE", "Carrier", (void**)&line));
  EXPECT_EQ(1, *error);
  CARRIER_LINE empty = {};
  EXPECT_EQ(0, memcmp(&empty, line, sizeof empty));
  LogicBlock linkBlock = {};
  void* link = nullptr;
  ASSERT_EQ(0, Logics_vOviDataLink_Initialize(&linkBlock, &link));
  LogicSlot* slot = nullptr;
  ASSERT_EQ(1, Logics_vOviDataLink_GetInputPtr(link, "CARRIER_LINE", "Carrier", &slot));
  *slot = line;
  Logics_vOviDataLink_Work(link, 1.0, 0);
  Logics_vOviDataLink_Work(link, 2.0, 1);
  NETWORK_LINE* net = nullptr;
  ASSERT_EQ(1, Logics_vOviDataLink_GetOutputPtr(link, "NETWORK_LINE", "Network", (void**)&net));
  EXPECT_EQ(nullptr, net->lowerContext);
  ASSERT_EQ(1, Logics_vOviDataLink_GetOutputPtr(link, "BOOL", "Error", (void**)&error));
  EXPECT_EQ(0, *error);
  Logics_vOviDataLink_Dispose(link);
  Logics_TCPCarrier_Dispose(tcp);
  json_decref(object);
}

TEST(LogicsCommunication, UdpBroadcastMulticastAndStackedNetworks) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  const char* group = "239.255.42.7";
  // The broadcast endpoint holds its port alone: its datagrams are watched as
  // they come back up its own stack. The group has a watcher of the test.
  int joined = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(joined, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  struct ip_mreq m = {};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  uint16_t mport = FreeLoopbackPort(SOCK_DGRAM);
  a.sin_port = htons(mport);
  ASSERT_EQ(0, bind(joined, (struct sockaddr*)&a, sizeof a));
  ASSERT_EQ(0, setsockopt(joined, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
  auto receive = [](int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return std::string("<none>");
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : std::string("<error>");
  };
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {LogicBlockJson(9, 1114), LogicBlockJson(10, 1114, "{\"Port\":" + std::to_string(port) + "}"),
       LogicBlockJson(11, 1121, "", LogicWire("NETWORK_LINE", "Network", 10, "Network")),
       LogicBlockJson(12, 1121, "", LogicWire("NETWORK_LINE", "Network", 11, "Network")),
       LogicBlockJson(20, 1114, std::string("{\"GroupIP\":\"") + group + "\",\"Port\":" + std::to_string(mport) + "}"),
       LogicBlockJson(21, 1121, "", LogicWire("NETWORK_LINE", "Network", 20, "Network"))})));
  ASSERT_NE(nullptr, logic);
  TestUpper top, multi;
  top.Wire(TopLine(rig, logic, 12));
  multi.Wire(TopLine(rig, logic, 21));
  RunStack(rig, logic, 30);
  // GroupIP "": broadcast on port 47241 by default.
  UDPEndpoint* byDefault = (UDPEndpoint*)((NETWORK_LINE*)rig.Out(logic, 9, "NETWORK_LINE", "Network"))->lowerContext;
  ASSERT_NE(nullptr, byDefault);
  EXPECT_EQ(47241, byDefault->port);
  EXPECT_EQ(1, byDefault->broadcast);
  EXPECT_EQ(htonl(INADDR_BROADCAST), byDefault->destination.sin_addr.s_addr);
  UDPEndpoint* grouped = (UDPEndpoint*)((NETWORK_LINE*)rig.Out(logic, 20, "NETWORK_LINE", "Network"))->lowerContext;
  ASSERT_NE(nullptr, grouped);
  EXPECT_EQ(0, grouped->broadcast);
  for (int id : {9, 10, 11, 12, 20, 21}) EXPECT_FALSE(rig.Bool(logic, id, "Error")) << id;

  top.toSend.push_back({"Twice", ""});  // through two network layers
  multi.toSend.push_back({"Grouped", ""});
  for (int i = 0; i < 10; i++) {
    usleep(2000);
    RunStack(rig, logic, 10);
  }
  EXPECT_EQ(htons(port), ((UDPEndpoint*)((NETWORK_LINE*)rig.Out(logic, 10, "NETWORK_LINE", "Network"))->lowerContext)
                            ->destination.sin_port);
  // The sender hears its own broadcast: it comes back up through both layers.
  EXPECT_EQ(std::vector<std::string>({"Twice"}), top.received);
  // One link frame per datagram: the data kind, then the network header (version 1).
  std::string grouped1 = receive(joined);
  ASSERT_GT(grouped1.size(), 5u) << Hex(grouped1);
  EXPECT_EQ(0xFF, (unsigned char)grouped1[0]);
  EXPECT_EQ(1, grouped1[5]);
  EXPECT_NE(std::string::npos, grouped1.find("Grouped")) << Hex(grouped1);
  EXPECT_EQ(std::vector<std::string>({"Grouped"}), multi.received);
  rig.Unload(logic);
  close(joined);
}
