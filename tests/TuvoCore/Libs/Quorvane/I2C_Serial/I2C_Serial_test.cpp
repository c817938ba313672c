#include "Quorvane/I2C_Serial/I2C_Serial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "PanelRig.h"

using namespace tuvotest;

namespace {

struct Heard {
  std::vector<std::pair<uint8_t, int>> acks;
  std::vector<std::string> reads;  // "FAIL" for a failed read
};

void OnAck(void* c, uint8_t address, int ack) { static_cast<Heard*>(c)->acks.emplace_back(address, ack); }
void OnRead(void* c, uint8_t, const uint8_t* data, int length) {
  static_cast<Heard*>(c)->reads.push_back(data == nullptr ? "FAIL" : std::string((const char*)data, (size_t)length));
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : rig(false) {}
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  // Up to the connected link.
  void Connect() {
    ASSERT_TRUE(rig.RunUntil([&] { return rig.bridge->linkState == I2C_SERIAL_LINK_CONNECTED; }, 2000));
    rig.Run(100);  // the hello wait's last pause
    rig.sim->raw.clear();
    rig.sim->frames.clear();
    rig.sim->keepalives = 0;
  }
  int Count(int event) const {
    int n = 0;
    for (auto& e : rig.events) n += e.first == event;
    return n;
  }
  PanelRig rig;
  Heard heard;
};

TEST_F(BridgeTest, OpensDrainsStaleInputAndConnectsOnTheHelloPolledEvery100ms) {
  rig.sim->autoHello = false;
  rig.Pass();  // opens
  ASSERT_EQ(I2C_SERIAL_LINK_OPENED, rig.bridge->linkState);
  rig.sim->SendBytes("\x0A\x0B\x2D\x0E");  // stale: inputs and even a hello
  rig.Pass();
  ASSERT_EQ(I2C_SERIAL_LINK_HELLO, rig.bridge->linkState);
  ASSERT_EQ(1u, rig.events.size());
  EXPECT_EQ(I2C_SERIAL_EVENT_OPENED, rig.events[0].first);
  rig.Run(500);
  EXPECT_EQ(I2C_SERIAL_LINK_HELLO, rig.bridge->linkState);
  uint64_t helloAt = rig.now;
  rig.sim->SendHello();
  ASSERT_TRUE(rig.RunUntil([&] { return Count(I2C_SERIAL_EVENT_CONNECTED) == 1; }, 1000, 1));
  EXPECT_LE(rig.now - helloAt, 100u);
  EXPECT_EQ(0, Count(I2C_SERIAL_EVENT_INPUT));
  EXPECT_EQ(1, I2C_Serial_Ready(rig.bridge));
}

TEST_F(BridgeTest, FramesOnTheWire) {
  ASSERT_EQ(0, I2C_Serial_RegisterDevice(rig.bridge, 0x79, OnAck, &heard));  // bit 0 is cleared
  ASSERT_EQ(0, I2C_Serial_SetReadHandler(rig.bridge, 0x78, OnRead, &heard));
  EXPECT_EQ(-1, I2C_Serial_Write(rig.bridge, 0x78, nullptr, 0));  // not connected yet
  Connect();
  rig.sim->answerWrites = false;
  EXPECT_EQ(0, I2C_Serial_Write(rig.bridge, 0x78, nullptr, 0));
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(0, I2C_Serial_Write(rig.bridge, 0x79, three, 3));
  std::string big(256, 'x');
  EXPECT_EQ(-1, I2C_Serial_Write(rig.bridge, 0x78, (const uint8_t*)big.data(), 256));
  rig.Pass();
  EXPECT_EQ("FF 00 78 1F FF 03 78 01 02 03 1F", ToHex(rig.sim->raw));
  // Reads wait for a free bridge: answer the write first.
  EXPECT_EQ(-1, I2C_Serial_Read(rig.bridge, 0x78, 4));
  rig.sim->SendBytes("/");
  rig.Run(20);
  rig.sim->raw.clear();
  EXPECT_EQ(-1, I2C_Serial_Read(rig.bridge, 0x78, 0));
  EXPECT_EQ(-1, I2C_Serial_Read(rig.bridge, 0x78, 33));
  EXPECT_EQ(0, I2C_Serial_Read(rig.bridge, 0x78, 5));
  rig.Pass();
  EXPECT_EQ("FE 79 05", ToHex(rig.sim->raw));
  rig.Run(300);  // times out
  rig.sim->raw.clear();
  EXPECT_EQ(0, I2C_Serial_ReadFromReg(rig.bridge, 0x79, 0x92, 2));
  rig.Pass();
  EXPECT_EQ("FD 78 92 02", ToHex(rig.sim->raw));
  // No read handler: refused with its line.
  LogCapture log;
  rig.Run(300);
  EXPECT_EQ(-1, I2C_Serial_Read(rig.bridge, 0x20, 1));
  EXPECT_TRUE(log.Contains("I2C_Serial_Read(0x20): no read handler registered; refusing read"));
  EXPECT_EQ(-1, I2C_Serial_ReadFromReg(rig.bridge, 0x20, 1, 1));
  EXPECT_TRUE(log.Contains("I2C_Serial_ReadFromReg(0x20): no read handler registered; refusing read"));
}

TEST_F(BridgeTest, AnIdleLinkSendsOneKeepalivePerSecond) {
  Connect();
  uint64_t from = rig.now;
  rig.Run(5000);
  std::vector<uint64_t> times;
  for (auto& f : rig.sim->frames) times.push_back(f.time);
  ASSERT_EQ(5u, times.size());
  for (size_t i = 0; i < times.size(); i++) EXPECT_EQ(0x1F, rig.sim->frames[i].kind);
  for (size_t i = 1; i < times.size(); i++) EXPECT_EQ(1000u, times[i] - times[i - 1]);
  EXPECT_LE(times[0] - from, 1000u);
  // A frame restarts the idle timer.
  const uint8_t b = 0;
  rig.sim->frames.clear();
  I2C_Serial_Write(rig.bridge, 0x78, &b, 1);
  uint64_t wrote = rig.now;
  rig.Run(1500);
  ASSERT_GE(rig.sim->frames.size(), 2u);
  EXPECT_EQ(0xFF, rig.sim->frames[0].kind);
  EXPECT_EQ(0x1F, rig.sim->frames[1].kind);
  EXPECT_GE(rig.sim->frames[1].time - wrote, 1000u);
}

TEST_F(BridgeTest, AnswersRouteToTheLastWriteAndNinthAddressIsRefused) {
  ASSERT_EQ(0, I2C_Serial_RegisterDevice(rig.bridge, 0x78, OnAck, &heard));
  Heard other;
  ASSERT_EQ(0, I2C_Serial_RegisterDevice(rig.bridge, 0x7A, OnAck, &other));
  ASSERT_EQ(0, I2C_Serial_RegisterDevice(rig.bridge, 0x7B, OnAck, &other));  // the same slot as 0x7A
  Connect();
  rig.sim->answerWrites = false;
  const uint8_t b = 0;
  I2C_Serial_Write(rig.bridge, 0x78, &b, 1);
  I2C_Serial_Write(rig.bridge, 0x7A, &b, 1);
  rig.sim->SendBytes("/");
  rig.Run(50);
  EXPECT_TRUE(heard.acks.empty());
  ASSERT_EQ(1u, other.acks.size());
  EXPECT_EQ(0x7A, other.acks[0].first);
  EXPECT_EQ(1, other.acks[0].second);
  // An answer with nothing awaited calls nobody but counts as an answer.
  rig.sim->SendBytes(".");
  rig.Run(50);
  EXPECT_EQ(1u, other.acks.size());
  EXPECT_EQ(1, I2C_Serial_Ready(rig.bridge));
  LogCapture log;
  for (uint8_t a = 0x10; a < 0x10 + 12; a += 2) EXPECT_EQ(0, I2C_Serial_RegisterDevice(rig.bridge, a, OnAck, &other));
  EXPECT_EQ(-1, I2C_Serial_RegisterDevice(rig.bridge, 0x40, OnAck, &other));
  EXPECT_TRUE(log.Contains("I2C_Serial registry full (8 slots); device 0x40 NOT registered"));
  EXPECT_EQ(-1, I2C_Serial_SetReadHandler(rig.bridge, 0x42, OnRead, &other));
  EXPECT_TRUE(log.Contains("I2C_Serial registry full (8 slots); read handler for 0x42 NOT set"));
  EXPECT_EQ(0, I2C_Serial_SetReadHandler(rig.bridge, 0x78, OnRead, &heard));  // a known address
  I2C_Serial_UnregisterDevice(rig.bridge, 0x10);
  EXPECT_EQ(0, I2C_Serial_RegisterDevice(rig.bridge, 0x40, OnAck, &other));
}

TEST_F(BridgeTest, ReadRepliesAndFailedReads) {
  ASSERT_EQ(0, I2C_Serial_SetReadHandler(rig.bridge, 0x52, OnRead, &heard));
  Connect();
  struct Case {
    const char* name;
    std::string reply;  // after ","; empty: none
    int ask;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"data equal to hello, input and ack bytes", std::string("\x03\x2D\x0A\x2F", 4), 3, "-\x0A/"},
      {"shorter than asked", std::string("\x01\x07", 2), 4, "\x07"},
      {"no reply in 250 ms", "", 2, "FAIL"},
      {"length 0", std::string("\x00", 1), 2, "FAIL"},
      {"length 33", std::string("\x21", 1), 32, "FAIL"},
      {"longer than asked", std::string("\x03\x01\x02\x03", 4), 2, "FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard.reads.clear();
    rig.events.clear();
    rig.sim->readReply = [&](const PanelBridgeSim::Frame&) { return c.reply; };
    ASSERT_EQ(0, I2C_Serial_Read(rig.bridge, 0x52, c.ask));
    uint64_t at = rig.now;
    ASSERT_TRUE(rig.RunUntil([&] { return !heard.reads.empty(); }, 1000, 1));
    EXPECT_EQ(c.expect, heard.reads[0]);
    if (c.reply.empty()) {
      EXPECT_GE(rig.now - at, 250u);
    }
    rig.Run(20);
    EXPECT_EQ(1u, heard.reads.size());
    EXPECT_EQ(I2C_SERIAL_LINK_CONNECTED, rig.bridge->linkState);
    EXPECT_EQ(0, Count(I2C_SERIAL_EVENT_INPUT));
  }
  // A hello during the read fails it and drops the link to the hello wait.
  heard.reads.clear();
  rig.sim->readReply = nullptr;
  ASSERT_EQ(0, I2C_Serial_Read(rig.bridge, 0x52, 1));
  rig.sim->SendHello();
  ASSERT_TRUE(rig.RunUntil([&] { return !heard.reads.empty(); }, 100, 1));
  EXPECT_EQ("FAIL", heard.reads[0]);
  EXPECT_EQ(I2C_SERIAL_LINK_HELLO, rig.bridge->linkState);
}

TEST_F(BridgeTest, HelloWhileConnectedNacksEveryDeviceAndReconnectsAtTheNextHello) {
  Heard a, b;
  I2C_Serial_RegisterDevice(rig.bridge, 0x78, OnAck, &a);
  I2C_Serial_RegisterDevice(rig.bridge, 0x3C, OnAck, &b);
  Connect();
  ASSERT_EQ(1, Count(I2C_SERIAL_EVENT_CONNECTED));
  rig.sim->SendHello();
  rig.Run(30);
  ASSERT_EQ(1u, a.acks.size());
  ASSERT_EQ(1u, b.acks.size());
  EXPECT_EQ(0, a.acks[0].second);
  EXPECT_EQ(0, b.acks[0].second);
  EXPECT_EQ(I2C_SERIAL_LINK_HELLO, rig.bridge->linkState);
  EXPECT_EQ(-1, I2C_Serial_Write(rig.bridge, 0x78, nullptr, 0));
  rig.Run(500);
  EXPECT_EQ(1, Count(I2C_SERIAL_EVENT_CONNECTED));
  rig.sim->SendHello();
  ASSERT_TRUE(rig.RunUntil([&] { return Count(I2C_SERIAL_EVENT_CONNECTED) == 2; }, 300));
}

TEST_F(BridgeTest, TakesOneReceivedBytePerPass) {
  Connect();
  rig.events.clear();
  rig.sim->SendBytes("\x0A\x0B\x0C\x0D\xAD\xBD\xCD\x0E\x0F\x99");
  rig.Pass();
  ASSERT_EQ(1u, rig.events.size());
  for (int i = 0; i < 12; i++) rig.Pass();
  std::vector<int> inputs;
  for (auto& e : rig.events) {
    EXPECT_EQ(I2C_SERIAL_EVENT_INPUT, e.first);
    inputs.push_back(e.second);
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), inputs);
}

}  // namespace
