// The router stand-in and the test client against hand-made wire bytes and
// against each other, on real loopback sockets.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <string>
#include <vector>

#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"
#include "cloud/VoviWire.h"

using namespace tuvotest;

namespace {

ComValue Uuid(uint8_t fill) {
  uint8_t b[16];
  for (int i = 0; i < 16; i++) b[i] = (uint8_t)(fill + i);
  ComValue v;
  ComValue_SetUUID(&v, b);
  return v;
}

ComValue Str(const char* text) {
  ComValue v;
  ComValue_SetString(&v, text, 0);
  return v;
}

std::string Md5(const std::string& text) {
  unsigned char d[16];
  mbedtls_md5_ret((const unsigned char*)text.data(), text.size(), d);
  return std::string((const char*)d, 16);
}

TEST(VoviWire, ControlFramesAndValuesMatchHandMadeBytes) {
  EXPECT_EQ(Hex(BuildFrame("", kFrameKeepalive)), "aa0000ba61");
  EXPECT_EQ(Hex(BuildFrame("", kFrameSendRequest)), "ab0000e0bd");
  EXPECT_EQ(Hex(BuildFrame("", kFrameSendGrant)), "ac00006cb8");
  // CRC-16/X-25 check value.
  EXPECT_EQ(WireCrc16("123456789", 9), 0x906E);
  std::string out;
  PutValue(out, Str("hello"));
  EXPECT_EQ(Hex(out), "0c68656c6c6f00");
  out.clear();
  ComValue v;
  ComValue_SetUInt16(&v, 258);
  PutValue(out, v);
  ComValue_SetIP(&v, 1, 2, 3, 4);
  PutValue(out, v);
  EXPECT_EQ(Hex(out), "02010211");
}

TEST(VoviWire, MinimalHeaderAndFullHeaderRoundTrip) {
  WireMessage m;
  m.type = kTypeUnAck;
  m.hops = 1;
  m.body = "xy";
  EXPECT_EQ(Hex(EncodePacket(m)), "0102000105010000" + Hex("xy"));

  WireMessage f;
  f.type = kTypeRequest;
  f.content = kContentJson;
  f.hops = 3;
  ComValue_SetUInt16(&f.id, 7);
  ComValue_SetUInt64(&f.sequence, 9);
  f.network = Uuid(0x10);
  f.src = Uuid(0x20);
  f.dst = Uuid(0x30);
  f.function = Str("Core");
  f.channel = Str("Services");
  f.SetMethod("list");
  ComValue_SetUInt16(&f.segmentId, 2);
  f.segmentAddress = 0x01020304;
  f.segmentSize = 5;
  f.aesEncrypted = true;
  f.body = "body";
  std::string p = EncodePacket(f);
  // version, flags ff and 05 (segment, crypto), hops, type, proto, content.
  EXPECT_EQ(Hex(p.substr(0, 7)), "01ff0503080102");
  // The crypto marker and bits sit right before the body.
  EXPECT_EQ(Hex(p.substr(p.size() - 6)), "0104" + Hex("body"));
  WireMessage back;
  ASSERT_EQ(DecodePacket(p, &back), 0);
  EXPECT_TRUE(SameValue(back.dst, f.dst));
  EXPECT_EQ(back.MethodText(), "list");
  EXPECT_EQ(back.segmentAddress, 0x01020304u);
  EXPECT_TRUE(back.aesEncrypted);
  EXPECT_FALSE(back.rsaSigned);
  EXPECT_EQ(back.body, "body");
  // Unknown crypto bits and a missing marker are refused.
  std::string bad = p;
  bad[p.size() - 5] = 0x08;
  EXPECT_EQ(DecodePacket(bad, &back), -18);
  EXPECT_EQ(DecodePacket(std::string("\x00\x02", 2), &back), 1);
}

TEST(VoviWire, FrameReaderSkipsNoiseDropsBadFramesAndJoinsSplitOnes) {
  FrameReader r;
  std::string good = BuildFrame("abc");
  std::string broken = good;
  broken[6] ^= 1;
  std::string stream = std::string("\x00\x11", 2) + broken + good.substr(0, 4);
  r.Feed(stream.data(), stream.size());
  FrameReader::Frame f;
  EXPECT_FALSE(r.Next(&f));
  std::string rest = good.substr(4) + Unhex("ff01f5" "0000");  // a header announcing 501 bytes
  r.Feed(rest.data(), rest.size());
  ASSERT_TRUE(r.Next(&f));
  EXPECT_EQ(f.body, "abc");
  EXPECT_FALSE(r.Next(&f));
  EXPECT_EQ(r.bodyErrors, 1u);
  EXPECT_EQ(r.headerErrors + r.oversized, 1u);
}

TEST(VoviWire, JsonBodiesTravelPlainOrCompressed) {
  std::string small = "{\"a\":1}";
  EXPECT_EQ(JsonBody(small), small + std::string(1, '\0'));
  std::string big = "{\"t\":\"" + std::string(600, 'x') + "\"}";
  std::string body = JsonBody(big);
  EXPECT_EQ(Hex(body.substr(0, 5)), "0000000260");
  std::string text;
  ASSERT_TRUE(ReadJsonBody(body, &text));
  EXPECT_EQ(text, big);
}

// A router and clients in one thread: every wait pumps all of them.
class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.Listen(0));
    for (TestClient* c : {&a, &b, &c3}) {
      ASSERT_TRUE(c->Connect(router.port()));
      c->SetPump([this] { PumpAll(); });
    }
  }
  void PumpAll() {
    router.Poll(1);
    for (TestClient* c : {&a, &b, &c3}) c->Poll(0);
  }
  void Settle(int ms = 50) {
    uint64_t end = SteadyMs() + (uint64_t)ms;
    while (SteadyMs() < end) PumpAll();
  }
  RouterStandIn router;
  TestClient a, b, c3;
};

TEST_F(RouterFixture, RoutesByDestinationAndBroadcastsToTheOtherMembersOfANetwork) {
  ComValue n1 = Uuid(0x40), n2 = Uuid(0x50);
  a.Join(n1);
  b.Join(n1);
  c3.Join(n2);
  Settle();
  std::vector<std::string> atB, atC, atA;
  b.SetHandler([&](const WireMessage& m) {
    atB.push_back(m.MethodText());
    if (m.type == kTypeRequest) b.peer().Answer(m, kTypeResponse, JsonBody("{\"code\":5}"), kContentJson);
    return true;
  });
  c3.SetHandler([&](const WireMessage& m) {
    atC.push_back(m.MethodText());
    return true;
  });
  a.SetHandler([&](const WireMessage& m) {
    atA.push_back(m.MethodText());
    return true;
  });
  SessionTarget t;
  t.device = b.id();
  t.function = Str("Core");
  ClientReply reply;
  ASSERT_TRUE(a.Request(t, "ping", "{}", &reply));
  EXPECT_TRUE(reply.hasCode);
  EXPECT_EQ(reply.code, 5);
  EXPECT_TRUE(SameValue(reply.message.src, b.id()));
  // The forwarded request went one hop further.
  EXPECT_EQ(atB, std::vector<std::string>{"ping"});

  WireMessage hello;
  hello.type = kTypeUnAck;
  hello.network = n1;
  hello.SetMethod("hello");
  a.peer().Send(hello, 1000);
  Settle();
  EXPECT_EQ(atB.back(), "hello");
  EXPECT_TRUE(atA.empty());
  EXPECT_TRUE(atC.empty());
  // A destination nobody has is not delivered anywhere.
  uint32_t before = router.unroutable();
  WireMessage lost = hello;
  lost.dst = Uuid(0x77);
  a.peer().Send(lost, 1000);
  Settle();
  EXPECT_EQ(router.unroutable(), before + 1);
}

TEST_F(RouterFixture, LargeBodiesTravelInSegmentsBothWays) {
  a.Join(DefaultCloudNetwork());
  b.Join(DefaultCloudNetwork());
  Settle();
  std::string bigIn(1500, 'q'), bigOut(1800, 'r');
  std::string seen;
  b.SetHandler([&](const WireMessage& m) {
    if (m.type != kTypeRequest) return false;
    seen = m.body;
    WireMessage r = MakeReply(m, kTypeResponse, b.id());
    r.content = kContentRaw;
    r.body = bigOut;
    b.peer().Send(r, 3000);
    return true;
  });
  WireMessage req;
  req.type = kTypeRequest;
  req.network = DefaultCloudNetwork();
  req.dst = b.id();
  req.function = Str("Core");
  req.body = bigIn;
  ClientReply reply;
  ASSERT_TRUE(a.Exchange(req, &reply, 5000));
  EXPECT_EQ(seen, bigIn);
  EXPECT_EQ(reply.message.body, bigOut);
  EXPECT_EQ(a.peer().segmentedSends, 1u);
  EXPECT_EQ(a.peer().assembled, 1u);
  EXPECT_EQ(b.peer().assembled, 1u);
}

TEST_F(RouterFixture, CentralServerAnswersHeartbeatsAndTakesCentralData) {
  // Client a plays the controller's central session.
  ComValue function = Str("Central");
  ComValue channel;
  ComValue_SetUInt8(&channel, 0);
  std::string text = "{\"name\": \"" + std::string(900, 'n') + "\"}";
  std::string hash = Md5(text);
  auto heartbeat = [&](ClientReply* r) {
    WireMessage hb;
    hb.type = kTypeRequest;
    hb.network = DefaultCloudNetwork();
    hb.dst = CentralServerId();
    hb.function = function;
    hb.channel = channel;
    hb.SetMethod("Heartbeat");
    hb.body = std::string(1, 1) + hash;
    return a.Exchange(hb, r, 1000);
  };
  ClientReply r;
  ASSERT_TRUE(heartbeat(&r));
  EXPECT_EQ(Hex(r.message.body), "010001");  // a hash it has no data for
  EXPECT_TRUE(SameValue(r.message.src, CentralServerId()));
  ASSERT_EQ(router.heartbeats().size(), 1u);
  EXPECT_EQ(router.heartbeats()[0].hash, hash);

  WireMessage data;
  data.type = kTypeAck;
  data.network = DefaultCloudNetwork();
  data.dst = CentralServerId();
  data.function = function;
  data.channel = channel;
  data.SetMethod("Data");
  data.body = std::string(1, 1) + hash + text + std::string(1, '\0');
  ClientReply confirm;
  a.Exchange(data, &confirm, 3000);
  EXPECT_EQ(confirm.event, VoviPeer::kConfirmed);
  ASSERT_EQ(router.centralData().size(), 1u);
  EXPECT_TRUE(router.centralData()[0].hashMatches);
  EXPECT_TRUE(router.centralData()[0].terminated);
  EXPECT_EQ(router.centralData()[0].text, text);

  ASSERT_TRUE(heartbeat(&r));
  EXPECT_EQ(Hex(r.message.body), "010000");
  router.WithholdHeartbeatReplies(true);
  EXPECT_FALSE(heartbeat(&r));
  EXPECT_EQ(router.heartbeats().size(), 3u);
  EXPECT_FALSE(router.heartbeats().back().answered);
}

TEST_F(RouterFixture, SendsTimeOnConnectAndCanCorruptSilenceAndClose) {
  RouterStandIn timed;
  ASSERT_TRUE(timed.Listen(0));
  timed.SetWallClock([] { return 1700000000123ull; });
  TestClient t;
  std::vector<WireMessage> seen;
  t.SetTap([&](const WireMessage& m) { seen.push_back(m); });
  ASSERT_TRUE(t.Connect(timed.port()));
  t.SetPump([&] { timed.Poll(1); });
  ASSERT_TRUE(t.WaitUntil([&] { return !seen.empty(); }, 2000));
  EXPECT_EQ(seen[0].type, kTypeService);
  EXPECT_EQ(seen[0].MethodText(), "UTC");
  EXPECT_EQ(Hex(seen[0].body), "02" "0000018bcfe5687b");

  // A corrupted frame fails the receiver's body check and is not delivered.
  a.Join(DefaultCloudNetwork());
  b.Join(DefaultCloudNetwork());
  Settle();
  int got = 0;
  b.SetHandler([&](const WireMessage&) {
    got++;
    return true;
  });
  WireMessage m;
  m.type = kTypeUnAck;
  m.network = DefaultCloudNetwork();
  m.dst = b.id();
  m.body = "payload";
  router.CorruptNextFrame();
  a.peer().Send(m, 1000);
  Settle();
  EXPECT_EQ(got, 0);
  a.peer().Send(m, 1000);
  Settle();
  EXPECT_EQ(got, 1);

  // Silent: nothing is written, not even keepalives.
  router.SetKeepaliveInterval(20);
  router.SetSilent(true);
  uint32_t frames = b.framesRead;
  Settle(150);
  EXPECT_EQ(b.framesRead, frames);
  router.SetSilent(false);
  Settle(150);
  EXPECT_GT(b.framesRead, frames);

  router.CloseConnections();
  Settle();
  EXPECT_TRUE(a.closedByPeer);
  EXPECT_EQ(router.Connections(), 0u);
}

}  // namespace
