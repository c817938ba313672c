#include "vOvi/vOviDevice.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "vOvi/vOviSegment.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kPeerId = "0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60";
const char* kDeviceId = "5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6";
const char* kOtherId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
const char* kUtilizer = "a3d1e733-06cb-4741-8570-15393e262402";

Bytes Byt(const std::string& s) { return Bytes(s.begin(), s.end()); }

json_t* g_config = nullptr;
const json_t* Config() { return g_config; }

struct Replies {
  std::vector<std::string> bodies;
};
int ReplyCallback(void* context, int event, ComMessage*, void* related, uint64_t) {
  if (event == ComMessage_Event_RESPONSE && related)
    ((Replies*)context)->bodies.push_back(
        std::string((const char*)((ComMessage*)related)->body.readPtr, ((ComMessage*)related)->body.unread));
  return 0;
}

struct Seen {
  std::vector<std::string> raw;
};
int Raw(void* context, ComMessage* m, uint64_t) {
  ((Seen*)context)->raw.push_back(std::string((const char*)m->body.readPtr, m->body.unread));
  return 1;
}

// Reads a ComValue in its wire coding (independently of Buffer's reader).
bool GetValue(const std::string& s, size_t& at, std::string* text) {
  if (at >= s.size()) return false;
  uint8_t type = (uint8_t)s[at++];
  if (type == ComValue_Type_NONE) {
    *text = "NONE";
    return true;
  }
  if (type == ComValue_Type_STRING) {
    size_t end = s.find('\0', at);
    if (end == std::string::npos) return false;
    *text = "STRING(" + s.substr(at, end - at) + ")";
    at = end + 1;
    return true;
  }
  if (type == ComValue_Type_UUID) {
    if (at + 16 > s.size()) return false;
    *text = "UUID(" + ToHex(Byt(s.substr(at, 16))) + ")";
    at += 16;
    return true;
  }
  return false;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peerId = UuidValue(kPeerId);
    deviceId = UuidValue(kDeviceId);
    core = StringValue("Core");
    peer = p.a.AddDevice(&peerId);
    dev = p.b.AddDevice(&deviceId);
    ASSERT_NE(nullptr, peer);
    ASSERT_NE(nullptr, dev);
  }
  void TearDown() override {
    for (vOviDevice* d : {peer, dev})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
    Auth_Client_DisposeGlobal();
    vOviDevice_SetConfigSource(nullptr);
    if (g_config) json_decref(g_config);
    g_config = nullptr;
  }
  // A ServiceRequest from the peer device to the device under test.
  void Ask(const char* method, const Bytes& body, Replies* r) {
    ComMessage* m = nullptr;
    ASSERT_EQ(0, vOviDevice_CreateMessage(peer, ComMessage_Type_ServiceRequest, -1, &m));
    m->dst = deviceId;
    m->function = core;
    ComMessage_SetMethodString(m, method);
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    ComMessage_SetCallback(m, ReplyCallback, r);
    ASSERT_EQ(0, vOviDevice_SendMessage(peer, m, 1000, 1));
    p.Run(100);
  }

  VoviPair p;
  ComValue peerId, deviceId, core;
  vOviDevice* peer = nullptr;
  vOviDevice* dev = nullptr;
};

// --- "Discover" -------------------------------------------------------------------

TEST_F(DeviceTest, DiscoverListsTheOfferedSessions) {
  g_config = json_loads("{\"name\":\"Boiler room\",\"area\":4}", 0, nullptr);
  vOviDevice_SetConfigSource(Config);
  ComValue services = StringValue("Services"), other = UuidValue(kOtherId);
  vOviSession *open = nullptr, *mine = nullptr, *theirs = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, kUtilizer, &core, nullptr, nullptr, &open));
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, nullptr, &core, &services, &peerId, &mine));
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, nullptr, &core, nullptr, &other, &theirs));
  Replies r;
  Ask("Discover", {}, &r);
  ASSERT_EQ(1u, r.bodies.size());
  const std::string& b = r.bodies[0];
  ASSERT_GE(b.size(), 17u);
  EXPECT_EQ(1, b[0]);
  EXPECT_EQ(ToHex(Bytes(deviceId.payload.uuid, deviceId.payload.uuid + 16)), ToHex(Byt(b.substr(1, 16))));
  size_t at = 17;
  size_t end = b.find('\0', at);
  ASSERT_NE(std::string::npos, end);
  EXPECT_EQ("Boiler room", b.substr(at, end - at));
  at = end + 1;
  // The area is a number in the configuration: sent as an empty text.
  ASSERT_LT(at, b.size());
  EXPECT_EQ('\0', b[at]);
  at++;
  std::vector<std::string> records;
  while (at < b.size()) {
    ASSERT_LE(at + 16, b.size());
    std::string rec = ToHex(Byt(b.substr(at, 16)));
    at += 16;
    std::string f, c;
    ASSERT_TRUE(GetValue(b, at, &f));
    ASSERT_TRUE(GetValue(b, at, &c));
    records.push_back(rec + " " + f + " " + c);
  }
  // Sessions bound to another remote are not offered.
  EXPECT_EQ((std::vector<std::string>{"a3d1e73306cb4741857015393e262402 STRING(Core) NONE",
                                      "00000000000000000000000000000000 STRING(Core) STRING(Services)"}),
            records);
}

TEST_F(DeviceTest, DiscoverWithoutConfigurationUsesTheDefaultName) {
  g_config = json_loads("{\"area\":\"North wing\"}", 0, nullptr);
  vOviDevice_SetConfigSource(Config);
  Replies r;
  Ask("Discover", {}, &r);
  ASSERT_EQ(1u, r.bodies.size());
  EXPECT_EQ(std::string("VQX01\0North wing\0", 17), r.bodies[0].substr(17));
}

// --- "Sign" --------------------------------------------------------------------------

class SignTest : public DeviceTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "k2048", 2048) && MakeOpensslKey(keys_->path(), "k1024", 1024);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    DeviceTest::SetUp();
    ASSERT_TRUE(Sh("mkdir -p " + tmp_.file("root/etc/tuvo/certs")));
    ASSERT_EQ(0, Platform_SetRoot(tmp_.file("root").c_str()));
  }
  void TearDown() override {
    DeviceTest::TearDown();
    Platform_SetRoot("");
  }
  static TempDir* keys_;
  static bool ok_;
  TempDir tmp_;
};
TempDir* SignTest::keys_ = nullptr;
bool SignTest::ok_ = false;

TEST_F(SignTest, NeverSignsPeerBytes) {
  Bytes request = {1, 16};
  for (int i = 0; i < 16; i++) request.push_back((uint8_t)i);
  struct Case {
    const char* name;
    const char* key;  // nullptr: no device key
    Bytes body;
    const char* reply;  // hex; nullptr: no answer
  } cases[] = {
      {"NoKey", nullptr, request, nullptr},
      {"Version2", "k2048", Bytes{2, 1, 0}, nullptr},
      {"LengthBeyondBody", "k2048", Bytes{1, 5, 1, 2}, nullptr},
      // A 2048-bit signature does not fit the one-byte length: refused as -4.
      {"Key2048", "k2048", request, "fc"},
      // A 1024-bit key could sign, but the device key does not sign peer data: -3.
      {"Key1024", "k1024", request, "fd"},
  };
  for (const Case& c : cases) {
    Auth_Client_DisposeGlobal();
    Sh("rm -f " + tmp_.file("root/etc/tuvo/certs/*"));
    if (c.key) {
      ASSERT_TRUE(InstallKeyRecords(keys_->path(), c.key, kDeviceId, true, true, 1)) << c.name;
    }
    Replies r;
    Ask("Sign", c.body, &r);
    if (c.reply == nullptr) {
      EXPECT_TRUE(r.bodies.empty()) << c.name;
    } else {
      ASSERT_EQ(1u, r.bodies.size()) << c.name;
      EXPECT_EQ(c.reply, ToHex(Byt(r.bodies[0]))) << c.name;
    }
  }
}

// --- routing -------------------------------------------------------------------------

TEST_F(DeviceTest, FirstSessionWithFunctionAndChannelTakesTheMessage) {
  ComValue x = StringValue("X"), f = StringValue("F");
  Seen keyedSeen, exactSeen, laterSeen;
  vOviSession *keyed = nullptr, *exact = nullptr, *later = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, nullptr, &f, nullptr, nullptr, &keyed));
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, nullptr, &f, &x, nullptr, &exact));
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, nullptr, &f, &x, nullptr, &later));
  uint8_t key[32] = {9};
  ASSERT_EQ(0, vOviSession_SetEncryptionKey(keyed, key));
  keyed->context = &keyedSeen;
  keyed->messageReceived = Raw;
  exact->context = &exactSeen;
  exact->messageReceived = Raw;
  later->context = &laterSeen;
  later->messageReceived = Raw;
  // The peer's own keyed session under the same function encrypts for it.
  vOviSession* sender = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(peer, nullptr, &f, &x, &deviceId, &sender));
  auto Send = [&](bool encrypted, const char* text) {
    ComMessage* m = nullptr;
    ASSERT_EQ(0, vOviSession_CreateMessage(sender, nullptr, ComMessage_Type_UnAck, "m", -1, &m));
    Buffer_AddBuffer(&m->body, text, (uint32_t)strlen(text));
    if (encrypted) {
      sender->cryptoState = vOviSession_Crypto_None;
      ASSERT_EQ(0, vOviSession_SetEncryptionKey(sender, key));
    }
    ASSERT_EQ(0, vOviSession_SendMessage(sender, m, 1000, 1, nullptr, nullptr));
    sender->cryptoState = vOviSession_Crypto_None;
    p.Run(50);
  };
  Send(false, "plain");
  // Encrypted traffic goes to the channel-less session listed first, which decrypts it.
  Send(true, "secret");
  EXPECT_EQ((std::vector<std::string>{"plain"}), exactSeen.raw);
  EXPECT_EQ((std::vector<std::string>{"secret"}), keyedSeen.raw);
  EXPECT_TRUE(laterSeen.raw.empty());
}

int g_upperCalls = 0;
int Upper(void*, ComMessage*, uint64_t) {
  g_upperCalls++;
  return 1;
}

TEST_F(DeviceTest, UntakenMessagesGoUpExceptServiceTraffic) {
  g_upperCalls = 0;
  dev->upper.MessageReceived = Upper;
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, 16);
  m.function = core;
  m.src = peerId;
  EXPECT_EQ(0, vOviDevice_MessageReceived(dev, &m, p.now));
  EXPECT_EQ(0, g_upperCalls);
  m.type = ComMessage_Type_Request;
  EXPECT_EQ(1, vOviDevice_MessageReceived(dev, &m, p.now));
  EXPECT_EQ(1, g_upperCalls);
  // A lone transfer segment belongs to no transfer: no receiver, not handed on.
  m.type = ComMessage_Type_SegmentRequest;
  ComValue_SetUInt16(&m.segment.id, 7);
  m.segment.address = 5;
  EXPECT_EQ(0, vOviDevice_MessageReceived(dev, &m, p.now));
  EXPECT_EQ(0, dev->receivers.count);
  EXPECT_EQ(1, g_upperCalls);
  ComMessage_Dispose(&m);
  dev->upper = vOviUpperNeighbour{};
}

// --- sending -------------------------------------------------------------------------

TEST_F(DeviceTest, BodiesThatDoNotFitGoInSegments) {
  ComMessage* m = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateMessage(dev, ComMessage_Type_UnAck, -1, &m));
  m->dst = peerId;
  m->function = core;
  int max = vOviTransport_GetMaxSize(&p.b.transport, m);
  ASSERT_GT(max, 400);
  std::vector<uint8_t> body(max - VOVIDEVICE_SEGMENT_FIELDS, 0x5a);
  Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
  ASSERT_EQ(0, vOviDevice_SendMessage(dev, m, 1000, 1));
  EXPECT_EQ(ComMessage_State_ENQUEUED, m->state);
  EXPECT_EQ(0, dev->senders.count);
  EXPECT_EQ(0, ComValue_Compare(&m->src, &deviceId));

  ComMessage* big = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateMessage(dev, ComMessage_Type_UnAck, -1, &big));
  big->dst = peerId;
  big->function = core;
  body.push_back(1);
  Buffer_AddBuffer(&big->body, body.data(), (uint32_t)body.size());
  ASSERT_EQ(0, vOviDevice_SendMessage(dev, big, 1000, 1));
  EXPECT_EQ(ComMessage_State_SEGMENTED, big->state);
  EXPECT_EQ(ComMessage_Type_Ack, big->type);  // so that its delivery is confirmed
  EXPECT_EQ(1, dev->senders.count);

  // Without a destination, or without an own id, it cannot be segmented.
  body.resize(700, 0x33);
  ComMessage* nodst = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateMessage(dev, ComMessage_Type_Request, -1, &nodst));
  Buffer_AddBuffer(&nodst->body, body.data(), (uint32_t)body.size());
  EXPECT_EQ(3, vOviDevice_SendMessage(dev, nodst, 1000, 1));
  vOviDevice_DestroyMessage(dev, nodst);
  ComValue none;
  ComValue_Clear(&none);
  vOviDevice* anon = p.b.AddDevice(&none);
  ComMessage* anonMsg = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateMessage(anon, ComMessage_Type_Request, -1, &anonMsg));
  anonMsg->dst = peerId;
  Buffer_AddBuffer(&anonMsg->body, body.data(), (uint32_t)body.size());
  EXPECT_EQ(2, vOviDevice_SendMessage(anon, anonMsg, 1000, 1));
  vOviDevice_DestroyMessage(anon, anonMsg);
  EXPECT_EQ(1, vOviDevice_SendMessage(dev, m, 1000, 1));  // already started
  p.Run(500);
}

int TinyRoom(void*, ComMessage*) { return 8; }

TEST_F(DeviceTest, NoRoomBelowTheHeaderIsAnError) {
  // A layer below that leaves no room for a body: not started and lost, refused.
  p.b.transport.lower.GetMaxSize = TinyRoom;
  ComMessage* m = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateMessage(dev, ComMessage_Type_Request, -1, &m));
  m->dst = peerId;
  Buffer_AddBuffer(&m->body, "0123456789", 10);
  VoviLogCapture logs;
  EXPECT_EQ(-5, vOviDevice_SendMessage(dev, m, 1000, 1));
  EXPECT_EQ(ComMessage_State_INIT, m->state);
  EXPECT_EQ(0, dev->senders.count);
  EXPECT_EQ(1, logs.Count("No room for a body of 10 bytes"));
  vOviDevice_DestroyMessage(dev, m);
  // What fits the room left still goes.
  ASSERT_EQ(0, vOviDevice_CreateMessage(dev, ComMessage_Type_Service, -1, &m));
  Buffer_AddBuffer(&m->body, "1234", 4);
  EXPECT_EQ(0, vOviDevice_SendMessage(dev, m, 1000, 1));
  p.b.transport.lower.GetMaxSize = vOviNetwork_GetMaxSize;
}

TEST_F(DeviceTest, CleanupDetachesSessions) {
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(dev, nullptr, &core, nullptr, nullptr, &s));
  vOviTransport_RemoveDevice(&p.b.transport, &dev);
  EXPECT_EQ(nullptr, dev);
  p.Tick();  // the transport cleans the device up
  EXPECT_EQ(nullptr, s->device);
  vOviSession_Dispose(s);  // the owner ends it; nothing points back
}

}  // namespace
