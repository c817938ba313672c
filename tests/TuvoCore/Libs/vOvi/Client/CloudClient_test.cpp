// The cloud client against the router stand-in on real loopback sockets, driven
// with a test clock (the stand-in runs on the same clock), so heartbeats,
// silences and back-offs of many minutes take a moment.
#include "vOvi/Client/CloudClient.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Bridge/Bridge.h"
#include "Communication/ComKey.h"
#include "CryptoTestSupport.h"
#include "NetTestSupport.h"
#include "TestSupport.h"
#include "vOviTestStack.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"
#include "portability/portability.h"
#include "vOvi/DataLink.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

using namespace tuvotest;

namespace {

uint64_t g_Now = 0;
uint64_t FakeClock(void*) { return g_Now; }

std::string Md5(const std::string& text) {
  unsigned char d[16];
  mbedtls_md5_ret((const unsigned char*)text.data(), text.size(), d);
  return std::string((const char*)d, 16);
}

ComValue DeviceId() {
  ComValue v;
  uint8_t b[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};
  ComValue_SetUUID(&v, b);
  return v;
}

ComValue Str(const char* text) {
  ComValue v;
  ComValue_SetString(&v, text, 0);
  return v;
}

class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Initialize();
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    vOviTransport_SetClock(g_BusHandler->mainBus->transport, FakeClock, nullptr);
    router.SetClock([] { return g_Now; });
    ASSERT_TRUE(router.Listen(0));
    device = DeviceId();
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", router.port(), &device), 0);
    client = g_CloudClient;
  }
  void TearDown() override {
    CloudClient_DisposeGlobal();
    EXPECT_EQ(g_BusHandler, nullptr);
    StateMachineWorker_Dispose();
  }
  // One main-loop pass as the core makes it, at the test clock.
  void Pass() {
    CloudClient_Work(client, nullptr, g_Now);
    BridgeHandler_Work(g_Now);
    CloudClient_CheckLink(client, endToEnd, g_Now);
    router.Poll(0);
    if (app != nullptr) app->Poll(0);
  }
  // Advances the clock by ms in steps; stops early when done() holds.
  bool Run(uint64_t ms, uint64_t step = 10, const std::function<bool()>& done = nullptr) {
    uint64_t end = g_Now + ms;
    while (g_Now < end) {
      g_Now += step;
      Pass();
      if (done && done()) return true;
    }
    return false;
  }
  void WaitLinkUp() { ASSERT_TRUE(Run(3000, 10, [&] { return client->linkUpSince != 0 && router.Connections() == 1; })); }

  RouterStandIn router;
  ComValue device;
  CloudClient* client = nullptr;
  int endToEnd = 0;
  TestClient* app = nullptr;
};

TEST_F(CloudClientTest, HeartbeatsComeAfterOneSecondThenEveryTenWithTheHashOfTheCentralData) {
  json_t* data = json_pack("{s:s}", "name", "VQX01");
  ASSERT_EQ(CloudClient_SetCentralData(client, data), 0);
  json_decref(data);
  std::string text = "{\"name\": \"VQX01\"}";  // the JSON library's dump with flags 0
  uint64_t start = g_Now;
  Run(32000);
  const auto& hb = router.heartbeats();
  ASSERT_EQ(hb.size(), 4u);
  EXPECT_GE(hb[0].at - start, 1000u);
  EXPECT_LE(hb[0].at - start, 1150u);
  for (size_t i = 1; i < hb.size(); i++) {
    EXPECT_GE(hb[i].at - hb[i - 1].at, 9900u);
    EXPECT_LE(hb[i].at - hb[i - 1].at, 10150u);
  }
  EXPECT_EQ(hb[0].version, 1);
  EXPECT_EQ(Hex(hb[0].hash), Hex(Md5(text)));
  EXPECT_TRUE(SameValue(hb[0].device, device));
  EXPECT_TRUE(SameValue(hb[0].network, DefaultCloudNetwork()));
  EXPECT_EQ(client->heartbeatReplies, 4u);
  EXPECT_EQ(CloudClient_ServerSilentFor(client, g_Now), g_Now - client->lastHeartbeatReply);
}

// The heartbeat, its reply's confirmation, the central data and the central
// session's keep-alive are the client's own periodic traffic: they let the
// replies to clients waiting on the link go first (vOviTransport).
TEST_F(CloudClientTest, OwnPeriodicMessagesAreBackground) {
  json_t* data = json_pack("{s:s}", "name", "VQX01");
  ASSERT_EQ(CloudClient_SetCentralData(client, data), 0);
  json_decref(data);
  std::map<std::string, int> seen;  // kind -> background flag
  Run(3000, 10, [&] {
    for (LinkedListNode* n = g_BusHandler->mainBus->transport->outgoing.first; n != nullptr; n = n->next) {
      const ComMessage* m = (const ComMessage*)n->item;
      std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
      std::string function = m->function.type == ComValue_Type_STRING ? m->function.payload.text : "";
      if (function != "Central") continue;
      std::string kind = m->type == ComMessage_Type_ConfirmResponse ? "confirmation" : method;
      seen[kind] = m->background;
    }
    return seen.size() == 4;
  });
  EXPECT_EQ((std::map<std::string, int>{{"CF", 1}, {"Data", 1}, {"Heartbeat", 1}, {"confirmation", 1}}), seen);
  Run(500);
  EXPECT_EQ(router.centralData().size(), 1u);
}

TEST_F(CloudClientTest, RouterAskingForTheDataGetsItOnceAndAgainAfterAChange) {
  // Large enough to travel in segments.
  json_t* data = json_pack("{s:s,s:i}", "name", std::string(900, 'n').c_str(), "area", 4);
  ASSERT_EQ(CloudClient_SetCentralData(client, data), 0);
  char* dumped = json_dumps(data, 0);
  std::string text = dumped;
  free(dumped);
  Run(23000);
  ASSERT_EQ(router.heartbeats().size(), 3u);
  EXPECT_TRUE(router.heartbeats()[0].askedForData);
  EXPECT_FALSE(router.heartbeats()[1].askedForData);
  ASSERT_EQ(router.centralData().size(), 1u);
  const RouterStandIn::CentralData d = router.centralData()[0];
  EXPECT_TRUE(d.hashMatches);
  EXPECT_TRUE(d.terminated);
  EXPECT_EQ(d.text, text);
  EXPECT_EQ(d.hash, router.heartbeats()[0].hash);
  // The Data came within a slow pass of the reply.
  EXPECT_LE(d.at - router.heartbeats()[0].at, 400u);

  json_object_set_new(data, "area", json_integer(3));
  CloudClient_CentralData_Updated(client);
  json_decref(data);
  Run(10000);
  ASSERT_EQ(router.centralData().size(), 2u);
  EXPECT_TRUE(router.centralData()[1].hashMatches);
  EXPECT_NE(router.centralData()[1].hash, d.hash);
  EXPECT_EQ(router.heartbeats().back().hash, router.centralData()[1].hash);
}

TEST_F(CloudClientTest, ARefusedDataSendIsRetriedAndHoldsBackHeartbeats) {
  router.SetAskData(RouterStandIn::kAskNever);
  Run(1200);
  ASSERT_EQ(router.heartbeats().size(), 1u);
  // The router asked; meanwhile the bus transport is full, so no message can be made.
  vOviTransport* t = g_BusHandler->mainBus->transport;
  std::vector<ComMessage*> filler;
  while (t->outgoing.count < 224) {
    ComMessage* m = nullptr;
    ASSERT_EQ(vOviTransport_CreateMessage(t, ComMessage_Type_UnAck, 0, &m), 0);
    filler.push_back(m);
  }
  client->dataRequested = 1;
  uint64_t nextHeartbeat = client->nextHeartbeat;
  uint32_t sent = client->heartbeatsSent;
  Run(25000);
  EXPECT_TRUE(client->dataRequested);
  EXPECT_EQ(client->nextHeartbeat, nextHeartbeat) << "heartbeats wait while the data is asked for";
  EXPECT_EQ(client->heartbeatsSent, sent);
  EXPECT_TRUE(router.centralData().empty());
  for (ComMessage* m : filler) vOviTransport_DestroyMessage(t, m);
  uint64_t freed = g_Now;
  ASSERT_TRUE(Run(1000, 10, [&] { return !router.centralData().empty(); }));
  EXPECT_LE(g_Now - freed, 150u) << "the next slow pass tries again";
  EXPECT_FALSE(client->dataRequested);
  EXPECT_TRUE(router.centralData()[0].hashMatches);
  // The overdue heartbeat follows at once.
  ASSERT_TRUE(Run(500, 10, [&] { return router.heartbeats().size() == 2; }));
}

TEST_F(CloudClientTest, TimeMessagesOfTheRouterMoveTheWallClock) {
  WaitLinkUp();
  int64_t offsetBefore = Platform_ClockOffsetMS();
  uint64_t target = Platform_RealtimeMS() + 3600000ull;
  router.SendUtc(target, 2);
  Run(50);
  uint64_t now = SystemTimeMS(nullptr);
  EXPECT_GE(now, target - 100);
  EXPECT_LE(now, target + 2000);
  router.SendUtc(target - 7200000ull, 1);
  Run(50);
  now = SystemTimeMS(nullptr);
  EXPECT_LE(now, target - 7200000ull + 2000);
  EXPECT_GE(now, target - 7200000ull - 100);
  // Only the in-process offset moved.
  Platform_SetRealtimeMS(Platform_RealtimeMS() - (uint64_t)(Platform_ClockOffsetMS() - offsetBefore));
  EXPECT_NEAR((double)Platform_ClockOffsetMS(), (double)offsetBefore, 50.0);
}

TEST_F(CloudClientTest, ASilentRouterIsLeftAfterSixSecondsAndALiveOneIsKept) {
  WaitLinkUp();
  Run(20000);
  EXPECT_EQ(router.accepted(), 1u) << "keepalives keep the link";
  router.SetSilent(true);
  uint64_t silentFrom = g_Now;
  ASSERT_TRUE(Run(10000, 10, [&] { return router.accepted() == 2; }));
  uint64_t took = g_Now - silentFrom;
  // The last frame came at most 2 s before the silence; then 6 s, 0.1 s and 1 s.
  EXPECT_GE(took, 4000u);
  EXPECT_LE(took, 7400u);
  EXPECT_EQ(router.closedByPeer(), 1u);
  EXPECT_EQ(client->forcedReconnects, 0u);
}

TEST_F(CloudClientTest, ForcedReconnectLogsTheCountTheReasonAndThePause) {
  LogCapture log;
  uint64_t now = g_Now + 100000;
  client->linkUpSince = now - 40000;
  client->lastHeartbeatReply = now - 35000;
  client->endToEndBadSince = now - 31000;
  CloudClient_CheckLink(client, 0, now);
  EXPECT_EQ(client->forcedReconnects, 1u);
  EXPECT_TRUE(log.Contains(
      "Forcing router reconnect #1: no server reply end to end on a live link (next forced reconnect earliest in 30 s)"));
  EXPECT_EQ(client->linkUpSince, 0u);
  // Too early for a second one; the pause doubled once.
  EXPECT_EQ(CloudClient_Reconnect(client, nullptr, now + 20000), 1);
  EXPECT_EQ(client->backoff, 60000u);
  EXPECT_EQ(CloudClient_Reconnect(client, nullptr, now + 30000), 0);
  EXPECT_TRUE(log.Contains("#2: - (next forced reconnect earliest in 60 s)"));
  EXPECT_EQ(client->backoff, 120000u);
}

TEST_F(CloudClientTest, ForcedReconnectsBackOffAndTheBackOffResetsAfterAGoodSpell) {
  router.WithholdHeartbeatReplies(true);
  endToEnd = 0;
  std::vector<uint64_t> at;
  uint32_t seen = 0;
  auto count = [&] {
    if (client->forcedReconnects != seen) {
      seen = client->forcedReconnects;
      at.push_back(g_Now);
    }
    return at.size() >= 7;
  };
  ASSERT_TRUE(Run(1200000, 50, count));
  std::vector<uint64_t> least = {30000, 60000, 120000, 240000, 300000, 300000};
  for (size_t i = 0; i < least.size(); i++) {
    uint64_t gap = at[i + 1] - at[i];
    EXPECT_GE(gap, least[i]) << i;
    // 30 s of uptime is needed again after each reconnect (about 1.1 s to come back).
    EXPECT_LE(gap, std::max<uint64_t>(least[i], 32500) + 100) << i;
  }
  EXPECT_EQ(router.accepted(), 7u);
  EXPECT_EQ(client->backoff, 300000u);

  // A good spell of 120 s: replies come and the end-to-end session is up.
  router.WithholdHeartbeatReplies(false);
  endToEnd = 1;
  Run(125000, 50);
  EXPECT_EQ(client->backoff, 30000u);
  EXPECT_EQ(client->forcedReconnects, 7u);
  // Bad again once the last pause is over: the pauses start from 30 s.
  Run(200000, 50);
  router.WithholdHeartbeatReplies(true);
  endToEnd = 0;
  at.clear();
  seen = client->forcedReconnects;
  auto two = [&] {
    count();
    return at.size() >= 2;
  };
  ASSERT_TRUE(Run(200000, 50, two));
  EXPECT_GE(at[1] - at[0], 30000u);
  EXPECT_LE(at[1] - at[0], 32600u);
}

TEST_F(CloudClientTest, TheEndToEndFlagAloneForcesNothingWhileRepliesCome) {
  endToEnd = 0;
  Run(200000, 50);
  EXPECT_EQ(client->forcedReconnects, 0u);
  EXPECT_EQ(router.accepted(), 1u);
  EXPECT_GE(client->heartbeatReplies, 19u);
}

TEST_F(CloudClientTest, NetworksAreMadeOnDemandWithTheControllerAsDeviceId) {
  ComValue id;
  ComValue_Parse("UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd5)", &id);
  CloudClientNetwork* n = nullptr;
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, &n), 1);
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &id, &n), 0);
  ASSERT_NE(n->device, nullptr);
  EXPECT_TRUE(SameValue(n->device->ownId, device));
  EXPECT_TRUE(SameValue(n->device->networkId, id));
  CloudClientNetwork* found = nullptr;
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, &found), 0);
  EXPECT_EQ(found, n);
  CloudClientSession* s = nullptr;
  ComValue fn = Str("Core"), ch = Str("Auth");
  ASSERT_EQ(CloudClientNetwork_OpenSession(n, &fn, &ch, nullptr, &s), 0);
  EXPECT_EQ(n->sessions.count, 1);
  CloudClient_RemoveNetwork(nullptr, &n);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, &found), 1);
  // The default network and its central session are there from the start.
  ASSERT_NE(client->defaultNetwork, nullptr);
  ASSERT_NE(client->centralSession, nullptr);
  EXPECT_EQ(ValueText(client->centralSession->session->remoteId), "UUID(53455256-0000-0000-0000-345a606ee010)");
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&id), 0);
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&id), 1);
  EXPECT_EQ(client->networks.count, 1) << "the core's network is not listed";
}

// Hex digits that zlib cannot squeeze much.
std::string Scrambled(size_t n, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    out.push_back("0123456789abcdef"[(seed >> 16) & 15]);
  }
  return out;
}

// A session on the default network that answers {"echo": method, "size": n}
// and, for "big", a large reply.
int EchoHandler(void* context, ComMessage* m, json_t* json, json_t** out, uint64_t now) {
  (void)now;
  int* calls = (int*)context;
  (*calls)++;
  const char* method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  json_t* text = json_object_get(json, "text");
  *out = json_pack("{s:s,s:i}", "echo", method, "size", json_is_string(text) ? (int)json_string_length(text) : 0);
  if (m->cryptography.RSA_Validated) json_object_set_new(*out, "signed", json_true());
  if (m->cryptography.AES_Decrypted) json_object_set_new(*out, "aes", json_true());
  if (strcmp(method, "big") == 0) {
    std::string blob = Scrambled(1500, 7);
    json_object_set_new(*out, "blob", json_string(blob.c_str()));
  }
  return 0;
}

class CloudClientAppTest : public CloudClientTest {
 protected:
  void SetUp() override {
    CloudClientTest::SetUp();
    ComValue fn = Str("Echo");
    ASSERT_EQ(CloudClientNetwork_OpenSession(client->defaultNetwork, &fn, nullptr, nullptr, &echo), 0);
    echo->session->context = &calls;
    echo->session->jsonReceived = EchoHandler;
    WaitLinkUp();
    app = &owner;
    ASSERT_TRUE(owner.Connect(router.port()));
    owner.SetPump([this] {
      g_Now += 5;
      CloudClient_Work(client, nullptr, g_Now);
      BridgeHandler_Work(g_Now);
      router.Poll(0);
    });
    owner.Join(DefaultCloudNetwork());
    Run(200);
    target.device = device;
    target.function = Str("Echo");
  }
  void TearDown() override {
    app = nullptr;
    CloudClientTest::TearDown();
  }
  TestClient owner;
  CloudClientSession* echo = nullptr;
  int calls = 0;
  SessionTarget target;
};

TEST_F(CloudClientAppTest, ARequestReachesASessionOnTheDefaultNetworkAndTheReplyComesBack) {
  ClientReply r;
  ASSERT_TRUE(owner.Request(target, "hello", "{\"text\":\"abc\"}", &r));
  EXPECT_TRUE(SameValue(r.message.src, device));
  EXPECT_EQ(r.json, "{\"code\":0,\"data\":{\"echo\":\"hello\",\"size\":3}}");
  // Without a destination the request reaches every member of the network.
  SessionTarget any = target;
  any.device = ComValue{};
  ASSERT_TRUE(owner.Request(any, "again", "{}", &r));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(calls, 2);
}

TEST_F(CloudClientAppTest, LargeRequestsAndRepliesTravelInSegmentsThroughTheRouter) {
  std::string text = Scrambled(1200, 3);
  ClientReply r;
  ASSERT_TRUE(owner.Request(target, "big", "{\"text\":\"" + text + "\"}", &r, 8000));
  EXPECT_EQ(owner.peer().segmentedSends, 1u);
  EXPECT_EQ(owner.peer().assembled, 1u);
  json_error_t err;
  json_t* doc = json_loads(r.json.c_str(), 0, &err);
  ASSERT_NE(doc, nullptr) << r.json;
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(doc, "data"), "size")), 1200);
  EXPECT_EQ(json_string_length(json_object_get(json_object_get(doc, "data"), "blob")), 1500u);
  json_decref(doc);
}

TEST_F(CloudClientAppTest, MessagesThatArriveWithTooManyHopsAreDropped) {
  // The router adds one hop: 2 on the wire arrives as 3, 3 as 4.
  for (int hops : {2, 3}) {
    WireMessage m;
    m.type = kTypeRequest;
    m.content = kContentJson;
    m.network = DefaultCloudNetwork();
    m.dst = device;
    m.function = Str("Echo");
    m.SetMethod("hop");
    m.hops = (uint8_t)hops;
    m.body = JsonBody("{}");
    ClientReply r;
    bool answered = owner.Exchange(m, &r, 1500);
    EXPECT_EQ(answered, hops == 2) << hops;
  }
  EXPECT_EQ(calls, 1);
}

// The encrypted road: the controller holds its device key, the app a key whose
// public part the controller knows.
class CloudClientCryptoTest : public CloudClientAppTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "dev", 2048) && MakeOpensslKey(keys_->path(), "app", 2048) &&
          MakeOpensslKey(keys_->path(), "stranger", 2048);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(Sh("mkdir -p " + root_.file("etc/tuvo/certs")));
    ASSERT_EQ(0, Platform_SetRoot(root_.path().c_str()));
    ASSERT_TRUE(InstallKeyRecords(keys_->path(), "dev", kDevice, true, true, 1));
    ASSERT_TRUE(InstallKeyRecords(keys_->path(), "app", kApp, false, true, 3));
    CloudClientAppTest::SetUp();
    ASSERT_TRUE(LoadSigner("app", kApp, &app_, &appKey_));
    ASSERT_TRUE(LoadSigner("stranger", kStranger, &stranger_, &strangerKey_));
  }
  void TearDown() override {
    // The key holder made itself on first use; it goes before the cloud client.
    Auth_Client_DisposeGlobal();
    CloudClientAppTest::TearDown();
    ComKey_Dispose(&appKey_);
    ComKey_Dispose(&strangerKey_);
    Platform_SetRoot("");
  }
  static bool LoadSigner(const std::string& name, const char* uuidText, ClientSigner* s, ComKey* key) {
    return tuvotest::LoadSigner(keys_->file(name + ".priv.der"), uuidText, s, key);
  }
  static constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0254564f0001";
  static constexpr const char* kApp = "6f0c2a91-5d4e-4b1a-9c3e-7a2b1c0d9e8f";
  static constexpr const char* kStranger = "0e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
  static TempDir* keys_;
  static bool ok_;
  TempDir root_;
  ClientSigner app_, stranger_;
  ComKey appKey_, strangerKey_;
};
TempDir* CloudClientCryptoTest::keys_ = nullptr;
bool CloudClientCryptoTest::ok_ = false;

TEST_F(CloudClientCryptoTest, PubKeyEncryptAndAesRequestsThroughTheRouter) {
  std::string record;
  ASSERT_TRUE(owner.PubKey(target, &record));
  int code = -100;
  ASSERT_TRUE(owner.Encrypt(target, record, &app_, &code, 8000)) << code;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(owner.encryptedFunction().type, ComValue_Type_UUID);
  ClientReply r;
  ASSERT_TRUE(owner.EncryptedRequest(ComValue{}, "secret", "{\"text\":\"ab\"}", &r));
  EXPECT_TRUE(r.decrypted) << "the reply to an encrypted request travels encrypted";
  EXPECT_EQ(r.json, "{\"code\":0,\"data\":{\"echo\":\"secret\",\"size\":2,\"aes\":true}}");
  ASSERT_TRUE(owner.EncryptedRequest(ComValue{}, "both", "{}", &r, 3000, &app_));
  EXPECT_EQ(r.json, "{\"code\":0,\"data\":{\"echo\":\"both\",\"size\":0,\"signed\":true,\"aes\":true}}");
  EXPECT_EQ(echo->session->peerSessions.count, 1);
  owner.ReleaseEncryption();
  Run(200);
  EXPECT_EQ(echo->session->peerSessions.count, 0) << "the release ends the controller's side";
}

TEST_F(CloudClientCryptoTest, SignedRequestsAreVerifiedAndAStrangersEncryptGetsCode1) {
  ClientReply r;
  ASSERT_TRUE(owner.Request(target, "signed", "{}", &r, 3000, &app_));
  EXPECT_EQ(r.json, "{\"code\":0,\"data\":{\"echo\":\"signed\",\"size\":0,\"signed\":true}}");
  // A key the controller does not hold signs nothing it can verify.
  ASSERT_TRUE(owner.Request(target, "unknown", "{}", &r, 3000, &stranger_));
  EXPECT_EQ(r.json, "{\"code\":0,\"data\":{\"echo\":\"unknown\",\"size\":0}}");
  std::string record;
  ASSERT_TRUE(owner.PubKey(target, &record));
  int code = -100;
  EXPECT_FALSE(owner.Encrypt(target, record, &stranger_, &code));
  EXPECT_EQ(code, 1);
}

}  // namespace
