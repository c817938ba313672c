// The auth client on two real vOvi stacks joined back to back: the controller
// side (stack a) holds a keyed session to the auth server's side (stack b),
// whose handler answers like the server. A test clock drives the stacks, the
// task worker and the timers, so the client's schedule is seen exactly.
#include "Auth/Auth_Client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "Communication/ComID.h"
#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "portability/portability.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "TuvoCoreSession.h"
#include "cloud/AuthServerStandIn.h"
#include "cloud/TestClient.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kDevice = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kPeer = "3b9d7c1e-2f4a-4c6b-9e8d-7a6b5c4d3e2f";

uint64_t* s_Clock = nullptr;
uint64_t TestMonotonic() { return *s_Clock; }

struct ServerSide {
  std::vector<std::pair<std::string, std::string>> requests;  // method, decrypted body
  std::vector<uint64_t> times;
  std::map<std::string, std::string> answers;  // method -> body; absent: no answer
  vOviSession* session = nullptr;
  uint64_t* now = nullptr;
  std::vector<std::string> Bodies(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : requests)
      if (r.first == method) out.push_back(r.second);
    return out;
  }
};

int ServerReceived(void* context, ComMessage* m, uint64_t now) {
  ServerSide* s = (ServerSide*)context;
  std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  s->requests.push_back({method, std::string((const char*)Buffer_GetReadPtr(&m->body), m->body.unread)});
  s->times.push_back(now);
  auto a = s->answers.find(method);
  if (a == s->answers.end() || m->type != ComMessage_Type_Request) return 1;
  ComMessage* r = nullptr;
  if (vOviSession_CreateResponseMessage(s->session, -1, m, &r) != 0 || r == nullptr) return 1;
  Buffer_AddBuffer(&r->body, a->second.data(), (uint32_t)a->second.size());
  if (vOviSession_SendMessage(s->session, r, 2000, 1, nullptr, nullptr) != 0) vOviSession_DestroyMessage(s->session, r);
  return 1;
}

std::string Md5OfFile(const std::string& path) {
  std::string out;
  Sh("md5sum " + path + " | cut -c1-32", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sh("mkdir -p " + T("root/etc/tuvo/certs") + " " + T("store")));
    ASSERT_EQ(0, Platform_SetRoot(T("root").c_str()));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(T("store").c_str()));
    ASSERT_GT(ComID_Parse(kDevice, &g_TuvoCore.deviceId), 0);
    s_Clock = &p.now;
    static const StateMachineWorkerClock clock = {TestMonotonic, nullptr, nullptr, [](uint32_t) {}};
    StateMachineWorker_SetClock(&clock);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Scheduler_Initialize());

    master_ = SharedTestKey(1024, 10);
    ASSERT_NE(nullptr, master_);
    masterUuid_ = "7d2e9c41-5b3a-4f68-a1d9-0c8b7e6f5a43";
    masterRecord_ = MakePublicRecord(*master_, masterUuid_, 255, masterUuid_, master_);
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord((const uint8_t*)masterRecord_.data(), masterRecord_.size()));

    device_ = UuidValue(kDevice);
    server_ = UuidValue(AUTH_STANDIN_SERVER_ID);
    da_ = p.a.AddDevice(&device_);
    db_ = p.b.AddDevice(&server_);
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    ComValue core = StringValue("Core");
    for (int i = 0; i < 32; i++) key_[i] = (uint8_t)(i * 5 + 3);
    ASSERT_EQ(0, vOviDevice_CreateSession(da_, nullptr, &core, nullptr, &server_, &clientSession_));
    ASSERT_EQ(0, vOviDevice_CreateSession(db_, nullptr, &core, nullptr, &device_, &serverSession_));
    ASSERT_EQ(0, vOviSession_SetEncryptionKey(clientSession_, key_));
    ASSERT_EQ(0, vOviSession_SetEncryptionKey(serverSession_, key_));
    serverSide_.session = serverSession_;
    serverSide_.now = &p.now;
    serverSession_->context = &serverSide_;
    serverSession_->messageReceived = ServerReceived;
    // The client's cloud handles, as its connection steps would have set them.
    g_AuthClient->network = (CloudClientNetwork*)&fakeNetwork_;
    g_AuthClient->session = clientSession_;
    Online(true);
  }
  void TearDown() override {
    Auth_Client_DisposeGlobal();
    for (vOviDevice* d : {da_, db_})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetClock(nullptr);
    ComPublicKey_SetMasterRecord(nullptr, 0);
    ASSERT_EQ(0, chdir(cwd_));
    Platform_SetRoot("");
  }
  std::string T(const std::string& n) const { return tmp_.file(n); }
  std::string Cert(const std::string& id, const char* ext) const {
    return T("root/etc/tuvo/certs/" + id + ext);
  }
  void Online(bool on) { g_AuthClient->encryptedSession = on ? clientSession_ : nullptr; }
  // Advances the test clock, running the worker (client task, timers) and both stacks.
  void Run(uint64_t ms, uint64_t step = 10) {
    for (uint64_t t = 0; t < ms; t += step) {
      p.now += step;
      for (int i = 0; i < 4; i++) StateMachineWorker_Work(&p.now);
      p.Tick();
    }
  }
  // Decrypted "GetKey" bodies the server saw.
  std::vector<std::string> KeyRequests() { return serverSide_.Bodies("GetKey"); }
  // Times of the distinct "GetKey" requests sent (resends of one request not counted).
  std::vector<uint64_t> Requests() {
    std::vector<uint64_t> out;
    std::vector<std::string> ids;
    for (const VoviCrossing& c : p.Crossed("GetKey", 0, ComMessage_Type_Request)) {
      std::string id((const char*)c.id.payload.bytes, c.id.size);
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      out.push_back(c.time);
    }
    return out;
  }
  // Real time: the timers are armed on the system's monotonic clock.
  void RunReal(uint64_t ms) {
    uint64_t end = SystemMonotonicMS(NULL) + ms;
    while (SystemMonotonicMS(NULL) < end) {
      p.now = SystemMonotonicMS(NULL);
      for (int i = 0; i < 4; i++) StateMachineWorker_Work(&p.now);
      p.Tick();
      usleep(2000);
    }
  }

  TempDir tmp_;
  char cwd_[1024];
  VoviPair p;
  ComValue device_{}, server_{};
  vOviDevice* da_ = nullptr;
  vOviDevice* db_ = nullptr;
  vOviSession* clientSession_ = nullptr;
  vOviSession* serverSession_ = nullptr;
  uint8_t key_[32];
  ServerSide serverSide_;
  int fakeNetwork_ = 0;
  const TestKeyPair* master_ = nullptr;
  std::string masterUuid_, masterRecord_;
};

// The periodic key polls are background traffic on the link (vOviTransport).
TEST_F(AuthClientTest, KeyPollsAreBackground) {
  ASSERT_EQ(0, Auth_Client_AddKey(kPeer, 1, nullptr));
  int seen = 0;
  for (int i = 0; i < 50 && seen == 0; i++) {
    p.now += 10;
    for (int k = 0; k < 4; k++) StateMachineWorker_Work(&p.now);
    for (LinkedListNode* n = p.a.transport.outgoing.first; n != nullptr; n = n->next) {
      const ComMessage* m = (const ComMessage*)n->item;
      if (m->method.type != ComValue_Type_STRING || strcmp(m->method.payload.text, "GetKey") != 0) continue;
      seen++;
      EXPECT_EQ(1, m->background);
    }
    p.Tick();
  }
  EXPECT_EQ(1, seen);
}

TEST_F(AuthClientTest, GetKeyCarriesWhatTheDeviceHolds) {
  ASSERT_EQ(0, TuvoCore_InitializeKey());  // the device pair, listed with flag 1
  const TestKeyPair* peer = SharedTestKey(1024, 11);
  ASSERT_NE(nullptr, peer);
  ASSERT_TRUE(WriteFile(Cert(kPeer, ".public"), MakePublicRecord(*peer, kPeer, 4, masterUuid_, master_)));
  ASSERT_EQ(0, Auth_Client_AddKey(kPeer, 1, nullptr));
  const char* unknown = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";
  ASSERT_EQ(0, Auth_Client_AddKey(unknown, 1, nullptr));
  Run(200);
  std::vector<std::string> got = KeyRequests();
  ASSERT_EQ(3u, got.size());
  // Every request travelled AES-encrypted.
  for (const VoviCrossing& c : p.Crossed("GetKey", 0)) EXPECT_EQ(1u, c.aesEncrypted);
  std::map<std::string, std::string> byId;
  for (const std::string& b : got) {
    ASSERT_EQ(52u, b.size());
    EXPECT_EQ(2, b[0]);
    char id[40];
    uuid_ToString((const uint8_t*)b.data() + 1, id);
    byId[id] = b;
  }
  // The device key: both records held, digests of the stored files (md5sum).
  std::string d = byId[kDevice];
  EXPECT_EQ(1, d[17]);
  EXPECT_EQ(0, d[18]);  // the device's own record is not signed
  EXPECT_EQ(0, d[19]);
  EXPECT_EQ(Md5OfFile(Cert(kDevice, ".private")), ToHex((const uint8_t*)d.data() + 20, 16));
  EXPECT_EQ(Md5OfFile(Cert(kDevice, ".public")), ToHex((const uint8_t*)d.data() + 36, 16));
  // A public record only, signed by the master.
  std::string q = byId[kPeer];
  EXPECT_EQ(2, q[17]);
  EXPECT_EQ(1, q[18]);
  EXPECT_EQ(0, q[19]);
  EXPECT_EQ(std::string(16, '\0'), q.substr(20, 16));
  EXPECT_EQ(Md5OfFile(Cert(kPeer, ".public")), ToHex((const uint8_t*)q.data() + 36, 16));
  // Nothing held.
  EXPECT_EQ(std::string(1, '\2') + std::string((const char*)byId[unknown].data() + 1, 16) + std::string(35, '\0'),
            byId[unknown]);
}

TEST_F(AuthClientTest, KeysArePolledOnTheirScheduleAndOnlyWhileOnline) {
  Online(false);
  ASSERT_EQ(0, Auth_Client_AddKey(kPeer, 1, nullptr));
  Run(2000, 100);
  EXPECT_EQ(0u, Requests().size());  // no encrypted session: no request
  Online(true);
  Run(100);
  ASSERT_EQ(1u, Requests().size());
  Auth_ClientKey* key = nullptr;
  ASSERT_EQ(0, Auth_Client_GetKey(kPeer, &key));
  EXPECT_EQ(AUTH_CLIENTKEY_INFLIGHT, key->state);
  // Unanswered: the transport gives it up (within 30 s at the latest the key
  // is idle again); the next request comes one interval after that.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400 && key->state != AUTH_CLIENTKEY_IDLE; i++) Run(100, 100);
    return key->state == AUTH_CLIENTKEY_IDLE;
  }());
  EXPECT_LE(key->lastRequest, Requests()[0] + 30100);
  uint64_t ended = key->lastRequest;
  Run(60000 - (p.now - ended) - 200, 100);
  EXPECT_EQ(1u, Requests().size());
  Run(400);
  ASSERT_EQ(2u, Requests().size());
  EXPECT_NEAR((double)(Requests()[1] - ended), 60000.0, 20.0);

  // Answered (nothing to deliver): the request ends with the answer. Failed
  // saves in a row stretch the interval: 60 s << failures, at most an hour.
  serverSide_.answers["GetKey"] = std::string("\x02\x01", 2);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400 && key->state != AUTH_CLIENTKEY_IDLE; i++) Run(100, 100);
    return key->state == AUTH_CLIENTKEY_IDLE;
  }());
  struct Case {
    uint8_t failures;
    uint64_t interval;
  } cases[] = {{0, 60000}, {1, 120000}, {3, 480000}, {6, 3600000}, {9, 3600000}};
  for (const Case& c : cases) {
    key->failures = c.failures;
    uint64_t last = key->lastRequest;
    size_t before = Requests().size();
    Run(c.interval - (p.now - last) - 1000, 1000);
    EXPECT_EQ(before, Requests().size()) << (int)c.failures;
    Run(1200, 10);
    ASSERT_EQ(before + 1, Requests().size()) << (int)c.failures;
    EXPECT_NEAR((double)(Requests().back() - last), (double)c.interval, 20.0) << (int)c.failures;
    Run(200);
    EXPECT_EQ(AUTH_CLIENTKEY_IDLE, key->state);  // ended by the answer
    EXPECT_GE(key->lastRequest, Requests().back());
  }
}

// A refused record (here the pinned server key offered through GetKey) is
// asked for again at a growing pace, as failed saves are: 120, 240, 480 s
// after the previous request ended; only the first refusal is logged.
TEST_F(AuthClientTest, RefusedKeyRecordsStretchThePollAndAreLoggedOnce) {
  const TestKeyPair* other = SharedTestKey(1024, 12);
  ASSERT_NE(nullptr, other);
  serverSide_.answers["GetKey"] =
      std::string("\x02\x00\x00\x01", 4) + MakePublicRecord(*other, AUTH_STANDIN_SERVER_ID, 0, masterUuid_, master_);
  VoviLogCapture log;
  ASSERT_EQ(0, Auth_Client_AddKey(AUTH_STANDIN_SERVER_ID, 1, nullptr));
  Auth_ClientKey* key = nullptr;
  ASSERT_EQ(0, Auth_Client_GetKey(AUTH_STANDIN_SERVER_ID, &key));
  Run(300);
  ASSERT_EQ(1u, Requests().size());
  EXPECT_EQ(AUTH_CLIENTKEY_IDLE, key->state);
  EXPECT_EQ(1, key->refusals);
  for (uint64_t interval : {120000, 240000, 480000}) {
    SCOPED_TRACE(interval);
    uint64_t last = key->lastRequest;
    size_t before = Requests().size();
    Run(interval - (p.now - last) - 1000, 1000);
    EXPECT_EQ(before, Requests().size());
    Run(1200, 10);
    ASSERT_EQ(before + 1, Requests().size());
    EXPECT_NEAR((double)(Requests().back() - last), (double)interval, 20.0);
    Run(200);
  }
  EXPECT_EQ(1, log.Count("GetKey: refusing to overwrite the pinned auth-server key"));
  EXPECT_FALSE(FileExists(Cert(AUTH_STANDIN_SERVER_ID, ".public")));
}

TEST_F(AuthClientTest, GetKeyRepliesAreCheckedBeforeAnythingIsStored) {
  ASSERT_EQ(0, TuvoCore_InitializeKey());
  const TestKeyPair* other = SharedTestKey(1024, 12);
  const TestKeyPair* peer = SharedTestKey(1024, 11);
  ASSERT_NE(nullptr, other);
  ASSERT_NE(nullptr, peer);
  // The device's own key as the server would hold it, signed by the master.
  ComPrivateKey* own = nullptr;
  ASSERT_EQ(1, ComPrivateKey_InitializePtr(kDevice, COMKEY_TYPE_DEVICE, &own));
  ComKey* ownKey = ComPrivateKey_SoftUnlock(own);
  ASSERT_NE(nullptr, ownKey);
  TestKeyPair ownPair;
  uint8_t der[2048];
  size_t n = 0;
  ASSERT_EQ(0, ComKey_ToBytes(ownKey, COMKEY_KIND_PRIVATE, der, sizeof der, &n));
  ownPair.der.assign((const char*)der, n);
  ASSERT_EQ(0, ComKey_InitializePtr(&ownPair.key));
  ASSERT_EQ(0, ComKey_FromBytes(ownPair.key, der, n));
  ComPrivateKey_DisposePtr(&own);
  std::string ownFile = Cert(kDevice, ".public");

  auto reply = [](const std::string& record) { return std::string("\x02\x00\x00\x01", 4) + record; };
  struct Case {
    const char* name;
    const char* id;  // the key asked for
    std::string answer;
    bool stored;     // the file then holds the answered record
  } cases[] = {
      {"own key, other RSA material", kDevice, reply(MakePublicRecord(*other, kDevice, 1, masterUuid_, master_)), false},
      {"own key, self-signed", kDevice, reply(MakePublicRecord(ownPair, kDevice, 1, kDevice, &ownPair)), false},
      {"own key, unsigned", kDevice, reply(MakePublicRecord(ownPair, kDevice, 1, "", nullptr)), false},
      {"own key, signed by another key", kDevice, reply(MakePublicRecord(ownPair, kDevice, 1, masterUuid_, other)),
       false},
      {"own key, certified by the master", kDevice, reply(MakePublicRecord(ownPair, kDevice, 1, masterUuid_, master_)),
       true},
      {"server key through GetKey", AUTH_STANDIN_SERVER_ID,
       reply(MakePublicRecord(*other, AUTH_STANDIN_SERVER_ID, 0, masterUuid_, master_)), false},
      {"another id than asked", kPeer, reply(MakePublicRecord(*peer, kDevice, 4, masterUuid_, master_)), false},
      {"unknown version", kPeer, std::string("\x03\x00", 2) + MakePublicRecord(*peer, kPeer, 4, "", nullptr), false},
      {"code 1", kPeer, std::string("\x02\x01", 2), false},
      {"version 1 with a private record first", kPeer, std::string(), true},
      {"a peer's key", kPeer, reply(MakePublicRecord(*peer, kPeer, 4, "", nullptr)), true},
  };
  // Version 1 carries a private record, which is read past and never taken.
  {
    ComPrivateKey pk;
    ASSERT_GE(ComPrivateKey_Initialize(&pk, nullptr, 0), 0);
    ASSERT_EQ(0, ComPrivateKey_Generate(&pk, 1, kPeer, 4));
    uint8_t bytes[4096];
    size_t len = sizeof bytes;
    ASSERT_GT(ComPrivateKey_ToBytes(&pk, bytes, &len), 0);
    ComPrivateKey_Dispose(&pk);
    cases[9].answer = std::string("\x01\x00", 2) + std::string((const char*)bytes, len) +
                      MakePublicRecord(*peer, kPeer, 4, masterUuid_, master_);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Auth_Client_RemoveKey(kPeer);
    std::string file = Cert(c.id, ".public");
    std::string before;
    ReadFile(file, &before);
    struct stat st0 = {};
    stat(file.c_str(), &st0);
    serverSide_.answers["GetKey"] = c.answer;
    Auth_ClientKey* key = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(c.id, 1, &key));
    key->lastRequest = 0;  // ask now
    size_t asked = KeyRequests().size();
    Run(300);
    ASSERT_EQ(asked + 1, KeyRequests().size());
    std::string after;
    ReadFile(file, &after);
    size_t recordAt = c.answer.size() > 4 ? c.answer.size() - (c.answer.size() - 4) : 0;
    (void)recordAt;
    if (c.stored) {
      EXPECT_NE(before, after);
      EXPECT_FALSE(ComPrivateKey_GetPath(kPeer) != nullptr && FileExists(Cert(kPeer, ".private")));
    } else {
      EXPECT_EQ(before, after);
      struct stat st1 = {};
      stat(file.c_str(), &st1);
      EXPECT_EQ(st0.st_ino, st1.st_ino);  // not even rewritten
    }
  }
  // The held record again: nothing is written (same file, same inode).
  std::string held;
  ASSERT_TRUE(ReadFile(Cert(kPeer, ".public"), &held));
  struct stat st0;
  ASSERT_EQ(0, stat(Cert(kPeer, ".public").c_str(), &st0));
  serverSide_.answers["GetKey"] = reply(held);
  Auth_ClientKey* key = nullptr;
  ASSERT_EQ(0, Auth_Client_GetKey(kPeer, &key));
  key->lastRequest = 0;
  Run(300);
  struct stat st1;
  ASSERT_EQ(0, stat(Cert(kPeer, ".public").c_str(), &st1));
  EXPECT_EQ(st0.st_ino, st1.st_ino);
}

// The mail timers run on the system's monotonic clock, so this test runs in
// real time for the waiting and jumps ahead for the minute of retries.
TEST_F(AuthClientTest, MailWaitsForTheSessionAMinuteAtMost) {
  VoviLogCapture log;
  serverSide_.answers["SendMail"] = std::string("\x01\x00", 2);
  Online(false);
  ASSERT_EQ(0, Auth_Client_SendMail(nullptr, "ops@example.org", "Alarm", "Boiler 2 is off"));
  RunReal(2500);
  EXPECT_EQ(0u, serverSide_.Bodies("SendMail").size());
  Online(true);
  RunReal(1300);
  std::vector<std::string> mails = serverSide_.Bodies("SendMail");
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(std::string("\x01ops@example.org\0Alarm\0Boiler 2 is off\0", 39), mails[0]);
  for (const VoviCrossing& c : p.Crossed("SendMail", 0)) EXPECT_EQ(1u, c.aesEncrypted);
  RunReal(1500);
  EXPECT_EQ(1u, serverSide_.Bodies("SendMail").size());  // sent once

  // Never online: each attempt waits 1000 ms; after the 60th the mail is
  // dropped. Far ahead of the timers' clock, every attempt is due at once.
  Online(false);
  ASSERT_EQ(0, Auth_Client_SendMail(nullptr, "ops@example.org", "Later", "x"));
  p.now = SystemMonotonicMS(NULL) + 500;
  StateMachineWorker_Work(&p.now);
  EXPECT_EQ(0, log.Count("dropping mail"));
  p.now = SystemMonotonicMS(NULL) + 120000;
  for (int i = 0; i < 200 && log.Count("dropping mail") == 0; i++) StateMachineWorker_Work(&p.now);
  EXPECT_EQ(1, log.Count("SendMail: auth session not online after 60s, dropping mail to ops@example.org"));
  Online(true);
  RunReal(1200);
  EXPECT_EQ(1u, serverSide_.Bodies("SendMail").size());

  // Without a network or a session nothing is queued.
  g_AuthClient->session = nullptr;
  EXPECT_EQ(-2, Auth_Client_SendMail(nullptr, "a", "b", "c"));
  g_AuthClient->network = nullptr;
  EXPECT_EQ(-1, Auth_Client_SendMail(nullptr, "a", "b", "c"));
}

TEST_F(AuthClientTest, NotificationsTravelOnlyOnTheEncryptedSession) {
  VoviLogCapture log;
  uint8_t recipient[16];
  for (int i = 0; i < 16; i++) recipient[i] = (uint8_t)(0xA0 + i);
  Online(false);
  EXPECT_EQ(-2, Auth_Client_SendNotificationEx(nullptr, recipient, "s", "b", nullptr, 0));
  Run(500);
  EXPECT_EQ(0u, p.Crossed("SendNotification").size());  // never in plain

  Online(true);
  serverSide_.answers["SendNotification"] = std::string("\x01\x00", 2);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; i++) texts.push_back("t" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& t : texts) ptrs.push_back(t.c_str());
  ptrs[7] = nullptr;  // sent as ""
  ASSERT_EQ(0, Auth_Client_SendNotificationEx(nullptr, recipient, "Report", "Weekly", ptrs.data(), 300));
  Run(2000);
  std::vector<std::string> got = serverSide_.Bodies("SendNotification");
  ASSERT_EQ(1u, got.size());
  std::string b = got[0];
  ASSERT_GT(b.size(), 17u);
  EXPECT_EQ(2, b[0]);
  EXPECT_EQ(std::string((const char*)recipient, 16), b.substr(1, 16));
  size_t at = 17;
  auto text = [&](std::string* out) {
    size_t end = b.find('\0', at);
    if (end == std::string::npos) return false;
    *out = b.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string s;
  ASSERT_TRUE(text(&s));
  EXPECT_EQ("Report", s);
  ASSERT_TRUE(text(&s));
  EXPECT_EQ("Weekly", s);
  ASSERT_LT(at, b.size());
  EXPECT_EQ(255, (uint8_t)b[at++]);
  for (int i = 0; i < 255; i++) {
    ASSERT_TRUE(text(&s)) << i;
    EXPECT_EQ(i == 7 ? "" : texts[i], s);
  }
  EXPECT_EQ(b.size(), at);
  for (const VoviCrossing& c : p.Crossed("SendNotification", 0)) EXPECT_EQ(1u, c.aesEncrypted);

  // Version 1, and a server error code.
  serverSide_.answers["SendNotification"] = std::string("\x01\x05", 2);
  ASSERT_EQ(0, Auth_Client_SendNotification(nullptr, recipient, "a", "b"));
  Run(2000);
  got = serverSide_.Bodies("SendNotification");
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(std::string("\x01", 1) + std::string((const char*)recipient, 16) + std::string("a\0b\0", 4), got[1]);
  EXPECT_EQ(1, log.Count("SendNotification: server returned error (code=5)"));
}

// A delivery result counts only when the server's reply came decrypted: a
// plain one is not taken as the server's error.
TEST_F(AuthClientTest, NotificationRepliesCountOnlyWhenDecrypted) {
  VoviLogCapture log;
  uint8_t recipient[16] = {1};
  serverSide_.answers["SendNotification"] = std::string("\x01\x05", 2);
  p.filter = [](int direction, ComMessage* m) {
    if (direction != 1 || m->type != ComMessage_Type_Response || !m->cryptography.AES_Encrypted) return true;
    Buffer_Reset(&m->body);
    Buffer_AddBuffer(&m->body, "\x01\x05", 2);
    m->cryptography.AES_Encrypted = 0;
    return true;
  };
  ASSERT_EQ(0, Auth_Client_SendNotificationEx(nullptr, recipient, "s", "b", nullptr, 0));
  Run(2000);
  EXPECT_EQ(1, log.Count("Plaintext response to an encrypted request"));
  EXPECT_EQ(0, log.Count("SendNotification: server returned error"));
  p.filter = nullptr;
  ASSERT_EQ(0, Auth_Client_SendNotificationEx(nullptr, recipient, "s", "b", nullptr, 0));
  Run(2000);
  EXPECT_EQ(1, log.Count("SendNotification: server returned error (code=5)"));
}

// A refused "PubKey" answer (no key offered, an answer that does not read, or
// a record that is not the master-signed server key) skips the coming requests as failed saves do:
// after 1, 2, 3 refusals in a row the next 1, 3, 7 requests; only the first
// refusal of the run is logged. A pinned key ends the run.
TEST_F(AuthClientTest, RefusedServerKeysAreAskedForLessOftenAndLoggedOnce) {
  const TestKeyPair* serverKey = SharedTestKey(1024, 11);
  ASSERT_NE(nullptr, serverKey);
  const std::string pinned = std::string("\x01\x00", 2) +
                             MakePublicRecord(*serverKey, AUTH_STANDIN_SERVER_ID, 0, masterUuid_, master_);
  struct Case {
    const char* name;
    std::string answer;
    const char* line;
  } cases[] = {
      {"no key", std::string("\x01\x01", 2), "Auth server has no public key to offer (code=1)"},
      {"unknown version", std::string("\x02\x00", 2), "PubKey: unreadable answer from the auth server"},
      {"cut record", std::string("\x01\x00\x03", 3), "PubKey: unreadable answer from the auth server"},
      {"self-signed",
       std::string("\x01\x00", 2) +
           MakePublicRecord(*serverKey, AUTH_STANDIN_SERVER_ID, 0, AUTH_STANDIN_SERVER_ID, serverKey),
       "not signed by the masterkey"},
  };
  // The auth server's answer to each "PubKey" as it leaves: the case's.
  std::string answer;
  size_t answers = 0;
  p.filter = [&](int direction, ComMessage* m) {
    if (direction != 0 || m->type != ComMessage_Type_ServiceRequest || m->method.type != ComValue_Type_STRING ||
        strcmp(m->method.payload.text, "PubKey") != 0)
      return true;
    ComMessage r;
    ComMessage_Initialize(&r, ComMessage_Type_ServiceResponse, -1);
    r.proto = ComMessage_ProtoType_VOVI;
    r.state = ComMessage_State_RECEIVED;
    r.id = m->id;
    r.src = m->dst;
    r.dst = m->src;
    r.function = m->function;
    r.channel = m->channel;
    r.method = m->method;
    Buffer_AddBuffer(&r.body, answer.data(), (uint32_t)answer.size());
    vOviTransport_MessageReceived(&p.a.transport, &r, p.now);
    ComMessage_Dispose(&r);
    answers++;
    return false;
  };
  // "PubKey" goes out on the plain session, as the session layer asks for it.
  ComValue core = StringValue("Core"), channel = StringValue("Auth");
  vOviSession* plain = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da_, nullptr, &core, &channel, &server_, &plain));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoviLogCapture log;
    answers = 0;
    answer = c.answer;
    std::vector<int> got;
    for (int i = 0; i < 14; i++) {
      got.push_back(Auth_Client_RequestServerKey(plain));
      Run(300);
    }
    EXPECT_EQ((std::vector<int>{0, 2, 0, 2, 2, 2, 0, 2, 2, 2, 2, 2, 2, 2}), got);
    EXPECT_EQ(3u, answers);
    EXPECT_EQ(1, log.Count(c.line));
    // The master-signed key is pinned and the run ends: the next refusal asks again at once.
    answer = pinned;
    for (int i = 0; i < 8; i++) {
      Auth_Client_RequestServerKey(plain);
      Run(300);
    }
    EXPECT_TRUE(FileExists(Cert(AUTH_STANDIN_SERVER_ID, ".public")));
    ASSERT_TRUE(Sh("rm -f " + Cert(AUTH_STANDIN_SERVER_ID, ".public")));
    answer = c.answer;
    EXPECT_EQ(0, Auth_Client_RequestServerKey(plain));
    Run(300);
    EXPECT_EQ(2, Auth_Client_RequestServerKey(plain)) << "one refusal skips one request";
    Run(300);
    EXPECT_EQ(2, log.Count(c.line)) << "a new run is logged again";
    // Leave the next case a fresh run.
    answer = pinned;
    for (int i = 0; i < 4; i++) {
      Auth_Client_RequestServerKey(plain);
      Run(300);
    }
    ASSERT_TRUE(Sh("rm -f " + Cert(AUTH_STANDIN_SERVER_ID, ".public")));
  }
}

TEST_F(AuthClientTest, ServerKeyRequestsOnlyForTheServer) {
  ComValue core = StringValue("Core");
  ComValue other = UuidValue(kPeer);
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da_, nullptr, &core, nullptr, &other, &s));
  EXPECT_EQ(1, Auth_Client_RequestServerKey(s));
  EXPECT_EQ(1, Auth_Client_RequestServerKey(nullptr));
  vOviDevice_DestroySession(da_, s);
}

TEST_F(AuthClientTest, KeysOfAnUnlistedOrUnparsableIdAreRefused) {
  Auth_ClientKey* key = nullptr;
  EXPECT_EQ(1, Auth_Client_GetKey(kPeer, &key));
  EXPECT_EQ(-2, Auth_Client_AddKey("not-a-uuid", 1, &key));
  EXPECT_EQ(nullptr, key);
  ASSERT_TRUE(WriteFile(Cert(kPeer, ".public"), MakePublicRecord(*master_, kPeer, 4, "", nullptr)));
  ASSERT_EQ(0, Auth_Client_AddKey(kPeer, 1, &key));
  EXPECT_TRUE(ComPublicKey_IsValid(key->publicKey));
  EXPECT_FALSE(ComPrivateKey_IsValid(key->privateKey));
  Auth_Client_RemoveKey(kPeer);
  EXPECT_FALSE(FileExists(Cert(kPeer, ".public")));
  EXPECT_EQ(1, Auth_Client_GetKey(kPeer, &key));
}

}  // namespace

namespace {

TEST_F(AuthClientTest, AMissingEncryptedSessionIsReportedAfter30SThenEveryMinute) {
  VoviLogCapture log;
  const char* line = "No encrypted session to the auth server UUID(" AUTH_STANDIN_SERVER_ID ") on network UUID(" AUTH_STANDIN_NETWORK_ID ")";
  // No cloud client at all: the client cannot even open its network.
  Online(false);
  g_AuthClient->session = nullptr;
  g_AuthClient->network = nullptr;
  g_AuthClient->missingSince = 0;
  Run(29500, 100);
  EXPECT_EQ(0, log.Count(line));
  Run(1000, 100);
  ASSERT_EQ(1, log.Count(line));
  EXPECT_EQ(1, log.Count("for 30 s: no cloud network could be opened (0 unanswered PubKey requests)"));
  Run(58000, 100);
  EXPECT_EQ(1, log.Count(line));
  Run(3000, 100);
  EXPECT_EQ(2, log.Count(line));
  EXPECT_EQ(1, log.Count("for 90 s: no cloud network could be opened"));
  EXPECT_EQ(1, g_AuthClient->warned);
  // The reason follows what is missing.
  g_AuthClient->network = (CloudClientNetwork*)&fakeNetwork_;
  g_AuthClient->pubKeyTimeouts = 3;
  g_AuthClient->session = clientSession_;
  Run(60000, 100);
  EXPECT_EQ(1, log.Count("the server does not answer (its PubKey requests time out) (3 unanswered PubKey requests)"));
}

}  // namespace
