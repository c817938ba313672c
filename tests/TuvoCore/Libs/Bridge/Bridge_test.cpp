#include "Bridge/Bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StateMachineWorker/StateMachineWorker.h"
#include "cloud/VoviWire.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"

namespace {

ComValue Uuid(uint8_t fill) {
  uint8_t b[16];
  for (int i = 0; i < 16; i++) b[i] = (uint8_t)(fill + i);
  ComValue v;
  ComValue_SetUUID(&v, b);
  return v;
}

// What reaches the bus transport's upper neighbour (a message no device took).
struct Spy {
  std::vector<std::string> bodies;
  std::vector<int> hops;
  static int Received(void* c, ComMessage* m, uint64_t) {
    Spy* s = (Spy*)c;
    s->bodies.push_back(std::string((const char*)Buffer_GetReadPtr(&m->body), m->body.unread));
    s->hops.push_back(m->hops);
    return 1;
  }
};

int FixedMax(void* c, ComMessage*) { return *(int*)c; }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateMachineWorker_Initialize();
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    bus = g_BusHandler->mainBus;
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(Bridge_CreateInterface(bus, "Cloud", 0, &cloud), 0);
    bus->transport->upper.context = &spy;
    bus->transport->upper.MessageReceived = Spy::Received;
  }
  void TearDown() override {
    Bridge_DestroyInterface(bus, &cloud);
    EXPECT_EQ(BridgeHandler_Dispose(), 0);
    EXPECT_EQ(g_BusHandler, nullptr);
    StateMachineWorker_Dispose();
  }
  // An incoming message as a path hands it up: network, destination, hops.
  int Push(const char* body, int hops, bool network = true, bool dst = true) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 64);
    if (network) m.network = Uuid(0x10);
    if (dst) m.dst = Uuid(0x70);
    m.hops = (uint8_t)hops;
    Buffer_AddBuffer(&m.body, body, (uint32_t)strlen(body));
    int r = BridgeInterface_MessageReceived(cloud, &m, 1000);
    ComMessage_Dispose(&m);
    return r;
  }
  Bridge* bus = nullptr;
  BridgeInterface* cloud = nullptr;
  Spy spy;
};

TEST_F(BridgeTest, HandlerAndMainBusAreMadeOnce) {
  EXPECT_EQ(BridgeHandler_Initialize(), 1);
  ComValue name;
  ComValue_SetString(&name, "MainBus", 0);
  Bridge* again = nullptr;
  EXPECT_EQ(BridgeHandler_GetOrCreateBus(&name, &again), 1);
  EXPECT_EQ(again, bus);
  EXPECT_EQ(g_BusHandler->buses.count, 1);
  // "BUS" comes first and is the internal one.
  ASSERT_EQ(bus->interfaces.count, 2);
  EXPECT_STREQ(((BridgeInterface*)bus->interfaces.first->item)->name, "BUS");
  EXPECT_EQ(bus->busInterface->internal, 1);
  EXPECT_EQ(cloud->internal, 0);
}

TEST_F(BridgeTest, OutgoingMessagesGetIncreasingSequencesOnePerPass) {
  ComValue own = Uuid(0x20), net = Uuid(0x10);
  vOviDevice* device = nullptr;
  ASSERT_EQ(vOviTransport_CreateDevice(bus->transport, &own, &net, &device), 0);
  for (int i = 0; i < 3; i++) {
    ComMessage* m = nullptr;
    ASSERT_EQ(vOviDevice_CreateMessage(device, ComMessage_Type_UnAck, 16, &m), 0);
    m->dst = Uuid(0x70);
    Buffer_AddUInt8(&m->body, (uint8_t)('a' + i));
    ASSERT_EQ(vOviDevice_SendMessage(device, m, 1000, 0), 0);
  }
  // The network layer below the interface turns each into a packet; read those
  // with the stand-in's own decoder.
  vOviNetwork network;
  vOviNetwork_Initialize(&network);
  network.upper.context = cloud;
  network.upper.NextMessage = BridgeInterface_NextMessage;
  std::vector<uint64_t> sequences;
  std::string bodies;
  for (int pass = 0; pass < 3; pass++) {
    Bridge_Work(bus, nullptr, 2000);
    EXPECT_EQ(BridgeInterface_QueueCount(cloud), 1) << "one message per pass";
    uint8_t frame[500];
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.body, frame, sizeof frame);
    ASSERT_EQ(vOviNetwork_NextMessage(&network, &out, 2000), 1);
    tuvotest::WireMessage w;
    ASSERT_EQ(tuvotest::DecodePacket(std::string((const char*)frame, out.body.length), &w), 0);
    ASSERT_EQ(w.sequence.type, ComValue_Type_UI64);
    sequences.push_back(w.sequence.payload.ui64);
    EXPECT_TRUE(tuvotest::SameValue(w.src, own));
    bodies += w.body;
  }
  EXPECT_EQ(sequences, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(bodies, "abc");
  // Nothing went back into the bus's own transport.
  EXPECT_TRUE(spy.bodies.empty());
  Bridge_Work(bus, nullptr, 2000);
  EXPECT_EQ(BridgeInterface_QueueCount(cloud), 0);
}

TEST_F(BridgeTest, IncomingHopLimitAndUnroutableMessages) {
  EXPECT_EQ(Push("three", 3), 1);
  EXPECT_EQ(Push("four", 4), 0);
  EXPECT_EQ(Push("nowhere", 1, false, false), 0);
  EXPECT_EQ(Push("network only", 1, true, false), 1);
  EXPECT_EQ(spy.bodies, (std::vector<std::string>{"three", "network only"}));
  EXPECT_EQ(spy.hops[0], 3);
  BridgeInterface_SetEnabled(cloud, 0);
  EXPECT_EQ(Push("disabled", 1), 0);
  EXPECT_EQ(spy.bodies.size(), 2u);
}

TEST_F(BridgeTest, AFullQueueIsEmptiedAndKeepsTheNewest) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, 16);
  m.network = Uuid(0x10);
  for (int i = 0; i < 513; i++) {
    Buffer_Reset(&m.body);
    Buffer_AddUInt16(&m.body, (uint16_t)i);
    EXPECT_EQ(BridgeInterface_QueueMessage(cloud, &m, 1), 1);
    if (i == 511) {
      EXPECT_EQ(BridgeInterface_QueueCount(cloud), 512);
    }
  }
  ComMessage_Dispose(&m);
  EXPECT_EQ(BridgeInterface_QueueCount(cloud), 1);
  uint8_t room[64];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, room, sizeof room);
  ASSERT_EQ(BridgeInterface_NextMessage(cloud, &out, 1), 1);
  uint16_t v = 0;
  ASSERT_EQ(Buffer_ReadUInt16(&out.body, &v), 0);
  EXPECT_EQ(v, 512);
  EXPECT_EQ(BridgeInterface_NextMessage(cloud, &out, 1), 0);
}

TEST_F(BridgeTest, QueuedCopyHoldsTheUnreadBodyAndTheSenderKeepsItsReadPosition) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 16);
  m.dst = Uuid(0x70);
  ComValue_SetString(&m.function, "Core", 0);
  Buffer_AddBuffer(&m.body, "HDRpayload", 10);
  Buffer_ForwardRead(&m.body, 3);
  ASSERT_EQ(Bridge_MessageReceived(bus, bus->busInterface, &m, 5), 1);
  EXPECT_EQ(Buffer_GetReadAddress(&m.body), 3u);
  ComMessage_Dispose(&m);
  uint8_t room[64];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, room, sizeof room);
  ASSERT_EQ(BridgeInterface_NextMessage(cloud, &out, 5), 1);
  EXPECT_EQ(std::string((const char*)room, out.body.length), "payload");
  EXPECT_EQ(out.type, ComMessage_Type_Request);
  EXPECT_STREQ(out.function.payload.text, "Core");
}

TEST_F(BridgeTest, MaxSizeIsTheSmallestOverTheInterfaces) {
  ComMessage m;
  ComMessage_Clear(&m);
  EXPECT_EQ(Bridge_GetMaxSize(bus, &m), 500);
  int limit = 440;
  cloud->lower.context = &limit;
  cloud->lower.GetMaxSize = FixedMax;
  EXPECT_EQ(Bridge_GetMaxSize(bus, &m), 440);
  EXPECT_EQ(vOviTransport_GetMaxSize(bus->transport, &m), 440);
  limit = 900;
  EXPECT_EQ(Bridge_GetMaxSize(bus, &m), 500);
}

TEST_F(BridgeTest, RoutesAreLearnedAndImprovedByHops) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0);
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &m, nullptr), -1);
  m.network = Uuid(0x10);
  m.src = Uuid(0x30);
  m.hops = 3;
  ComValue_SetUInt64(&m.sequence, 5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &m, nullptr), 0);
  ComValue_SetUInt64(&m.sequence, 4);
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &m, nullptr), 2);
  ComValue_SetUInt64(&m.sequence, 6);
  m.hops = 1;
  BridgeRoute* r = nullptr;
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &m, &r), 1);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hops, 1);
  ComMessage q;
  ComMessage_Clear(&q);
  q.network = Uuid(0x10);
  q.dst = Uuid(0x30);
  BridgeInterface* best = nullptr;
  EXPECT_EQ(Bridge_GetBestInterface(bus, &q, &best), 0);
  EXPECT_EQ(best, cloud);
  ComMessage_Dispose(&m);
}

}  // namespace
