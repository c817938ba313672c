#include "vOvi/vOviSession.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "sha256/sha256.h"
#include "vOvi/vOviDevice.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kClientId = "0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60";
const char* kServerId = "5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6";
const char* kOtherId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

std::string Dump(const json_t* j) {
  if (j == nullptr) return "null";
  char* t = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
  std::string s = t ? t : "";
  free(t);
  return s;
}

// What a handler saw, and what it answers.
struct Handler {
  int result = 0;
  std::string out;  // JSON text of the out value; empty: none
  std::vector<std::string> calls;  // "method json"
  std::vector<int> types;
  std::vector<ComMessage_Cryptography> crypto;
  std::vector<std::string> raw;  // raw handler: method and body bytes
  std::function<void(ComMessage*)> during;
};

int JsonHandler(void* context, ComMessage* m, json_t* json, json_t** out, uint64_t) {
  Handler* h = (Handler*)context;
  std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  h->calls.push_back(method + " " + Dump(json));
  h->types.push_back(m->type);
  h->crypto.push_back(m->cryptography);
  if (h->during) h->during(m);
  if (!h->out.empty()) *out = json_loads(h->out.c_str(), 0, nullptr);
  return h->result;
}

int RawHandler(void* context, ComMessage* m, uint64_t) {
  Handler* h = (Handler*)context;
  std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  h->raw.push_back(method + ":" + std::string((const char*)m->body.readPtr, m->body.unread));
  h->crypto.push_back(m->cryptography);
  return 1;
}

// Replies a request got, as its callbacks saw them.
struct Replies {
  std::vector<std::string> json;
  std::vector<ComMessage_Cryptography> crypto;
  int timeouts = 0;
  int removed = 0;
};

int ReplyCallback(void* context, int event, ComMessage*, void* related, uint64_t) {
  Replies* r = (Replies*)context;
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    ComMessage* m = (ComMessage*)related;
    json_t* j = ComMessage_ReadJSON(m);
    r->json.push_back(Dump(j));
    if (j) json_decref(j);
    r->crypto.push_back(m->cryptography);
  } else if (event == ComMessage_Event_TIMEOUT) {
    r->timeouts++;
  } else if (event == ComMessage_Event_REMOVED) {
    r->removed++;
  }
  return 0;
}

// Every event a session raised: "event" or "event:arg==self".
struct Events {
  std::vector<int> seen;
  std::vector<void*> args;
};

int32_t EventHook(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* argument) {
  Events* e = (Events*)entry->context;
  e->seen.push_back(event);
  e->args.push_back(argument);
  return 0;
}

// Stack a is the client side, stack b the server side; both devices have uuid ids.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clientId = UuidValue(kClientId);
    serverId = UuidValue(kServerId);
    core = StringValue("Core");
    da = p.a.AddDevice(&clientId);
    db = p.b.AddDevice(&serverId);
    ASSERT_NE(nullptr, da);
    ASSERT_NE(nullptr, db);
  }
  void TearDown() override {
    // Sessions belong to their owners, not to the device.
    for (vOviDevice* d : {da, db})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
    Auth_Client_DisposeGlobal();
  }

  // A JSON message from a session, with the reply callback.
  int Send(vOviSession* s, const char* method, const char* json, int type, Replies* replies,
           const ComValue* channel = nullptr, uint64_t timeout = 4000) {
    json_t* j = json_loads(json, 0, nullptr);
    ComMessage* m = nullptr;
    int rc = vOviSession_CreateJSONMessage(s, nullptr, type, method, j, &m);
    json_decref(j);
    if (rc != 0) return rc;
    if (channel) m->channel = *channel;
    return vOviSession_SendMessage(s, m, timeout, 1, replies ? ReplyCallback : nullptr, replies);
  }

  VoviPair p;
  ComValue clientId, serverId, core;
  vOviDevice* da = nullptr;
  vOviDevice* db = nullptr;
};

// --- identity, spawning and routing --------------------------------------------

TEST_F(SessionTest, SessionsAreFoundByFunctionChannelAndRemote) {
  ComValue services = StringValue("Services");
  vOviSession *plain = nullptr, *bound = nullptr, *found = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &plain));
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, &services, &clientId, &bound));
  EXPECT_EQ(0, vOviDevice_GetSession(db, nullptr, &core, nullptr, nullptr, &found));
  EXPECT_EQ(plain, found);
  EXPECT_EQ(0, vOviDevice_GetSession(db, nullptr, &core, &services, &clientId, &found));
  EXPECT_EQ(bound, found);
  EXPECT_EQ(1, vOviDevice_GetSession(db, nullptr, &core, &services, nullptr, &found));
  vOviDevice_DestroySession(db, bound);
  vOviDevice_DestroySession(db, plain);
  EXPECT_EQ(0, db->sessions.count);
}

TEST_F(SessionTest, SpawnTakesParentValuesAndChecksTheChannel) {
  vOviSession* parent = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, "a3d1e733-06cb-4741-8570-15393e262402", &core, nullptr, &clientId, &parent));
  vOviSession* child = nullptr;
  ComValue empty = StringValue("");
  ASSERT_EQ(0, vOviSession_Spawn(parent, nullptr, nullptr, &empty, nullptr, &child));
  EXPECT_EQ(0, ComValue_Compare(&child->function, &core));
  EXPECT_EQ(0, ComValue_Compare(&child->remoteId, &clientId));
  EXPECT_EQ(0, ComValue_Compare(&child->channel, &empty));
  EXPECT_STREQ("a3d1e733-06cb-4741-8570-15393e262402", child->utilizer.text);
  EXPECT_EQ(parent, child->parent);
  ComValue none;
  ComValue_Clear(&none);
  vOviSession* bad = nullptr;
  EXPECT_EQ(-3, vOviSession_Spawn(parent, nullptr, nullptr, &none, nullptr, &bad));
  vOviSession* noChannel = nullptr;
  ASSERT_EQ(0, vOviSession_Spawn(parent, nullptr, nullptr, nullptr, nullptr, &noChannel));
  EXPECT_EQ(ComValue_Type_NONE, noChannel->channel.type);
  EXPECT_EQ(2, parent->spawned.count);
  vOviSession_Unspawn(parent, child);
  EXPECT_EQ(1, parent->spawned.count);
  // A disposed parent leaves its spawned sessions alive and unlinked from it.
  vOviDevice_DestroySession(db, parent);
  EXPECT_EQ(nullptr, noChannel->parent);
  vOviDevice_DestroySession(db, noChannel);
  EXPECT_EQ(0, db->sessions.count);
}

TEST_F(SessionTest, ChannelRoutesToTheSpawnedSessionOnly) {
  Handler parentH, servicesH, otherH;
  vOviSession* server = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &server));
  server->context = &parentH;
  server->jsonReceived = JsonHandler;
  server->messageReceived = RawHandler;
  ComValue services = StringValue("Services"), nlog = StringValue("NLog"), unknown = StringValue("Nobody");
  vOviSession *sv = nullptr, *nl = nullptr;
  ASSERT_EQ(0, vOviSession_Spawn(server, nullptr, nullptr, &services, nullptr, &sv));
  ASSERT_EQ(0, vOviSession_Spawn(server, nullptr, nullptr, &nlog, nullptr, &nl));
  sv->context = &servicesH;
  sv->jsonReceived = JsonHandler;
  nl->context = &otherH;
  nl->jsonReceived = JsonHandler;

  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  // The device offers a message to the first session with the same function and
  // channel: the spawned session, not its parent.
  ASSERT_EQ(0, Send(client, "list", "{\"x\":1}", ComMessage_Type_Request, nullptr, &services));
  ASSERT_EQ(0, Send(client, "other", "{}", ComMessage_Type_Request, nullptr, &unknown));
  p.Run(200);
  ASSERT_EQ(1u, servicesH.calls.size());
  EXPECT_EQ("list {\"x\":1}", servicesH.calls[0]);
  EXPECT_TRUE(otherH.calls.empty());
  // A plain message with a channel no session has is taken by nobody: the
  // channel-less parent only routes what it decrypted itself.
  EXPECT_TRUE(parentH.calls.empty());
  EXPECT_TRUE(parentH.raw.empty());
}

TEST_F(SessionTest, BoundSessionIgnoresOtherSenders) {
  Handler h;
  vOviSession* server = nullptr;
  ComValue other = UuidValue(kOtherId);
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, &other, &server));
  server->context = &h;
  server->jsonReceived = JsonHandler;
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ASSERT_EQ(0, Send(client, "get", "{}", ComMessage_Type_Request, nullptr));
  p.Run(200);
  EXPECT_TRUE(h.calls.empty());
  EXPECT_EQ(1, vOviSession_SetRemoteID(server, &other));
  EXPECT_EQ(0, vOviSession_SetRemoteID(server, &clientId));
  EXPECT_EQ(0u, server->nextKeepAlive);
  ASSERT_EQ(0, Send(client, "get", "{}", ComMessage_Type_Request, nullptr));
  p.Run(200);
  EXPECT_EQ(1u, h.calls.size());
}

TEST_F(SessionTest, MethodLongerThan128IsRefused) {
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &s));
  std::string method(129, 'm');
  ComMessage* m = nullptr;
  EXPECT_EQ(-3, vOviSession_CreateMessage(s, nullptr, ComMessage_Type_Request, method.c_str(), -1, &m));
  EXPECT_EQ(nullptr, m);
  std::string ok(128, 'm');
  ASSERT_EQ(0, vOviSession_CreateMessage(s, nullptr, ComMessage_Type_Request, ok.c_str(), -1, &m));
  EXPECT_EQ(0, ComValue_Compare(&m->dst, &serverId));
  EXPECT_EQ(0, ComValue_Compare(&m->function, &core));
  vOviSession_DestroyMessage(s, m);
}

// --- JSON requests and replies ------------------------------------------------------

struct ReplyCase {
  const char* name;
  int type;
  int result;
  const char* out;
  const char* expected;  // reply JSON; nullptr: no reply at all
};

class JsonReplyTest : public SessionTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(JsonReplyTest, HandlerResultBecomesTheReply) {
  const ReplyCase& c = GetParam();
  Handler h;
  h.result = c.result;
  h.out = c.out;
  vOviSession* server = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &server));
  server->context = &h;
  server->jsonReceived = JsonHandler;
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  Replies r;
  ASSERT_EQ(0, Send(client, "do", "{\"p\":2}", c.type, &r));
  p.Run(2100);
  ASSERT_EQ(1u, h.calls.size());
  EXPECT_EQ("do {\"p\":2}", h.calls[0]);
  auto responses = p.Crossed("do", 1, ComMessage_Type_Response);
  if (c.expected == nullptr) {
    EXPECT_TRUE(r.json.empty());
    EXPECT_TRUE(responses.empty());
  } else {
    ASSERT_EQ(1u, r.json.size());
    EXPECT_EQ(c.expected, r.json[0]);
    ASSERT_EQ(1u, responses.size());
    // The reply answers the request: same id, addresses swapped.
    auto requests = p.Crossed("do", 0, ComMessage_Type_Request);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0, ComValue_Compare(&responses[0].id, &requests[0].id));
    EXPECT_EQ(0, ComValue_Compare(&responses[0].dst, &clientId));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReplyTest,
    ::testing::Values(ReplyCase{"Refused", ComMessage_Type_Request, -403, "", "{\"code\":-403}"},
                      ReplyCase{"Data", ComMessage_Type_Request, 0, "{\"a\":1}", "{\"code\":0,\"data\":{\"a\":1}}"},
                      ReplyCase{"ErrorWithData", ComMessage_Type_Request, -2, "[1,2]", "{\"code\":-2,\"data\":[1,2]}"},
                      ReplyCase{"Silent", ComMessage_Type_Request, 0, "", nullptr},
                      // Not a Request: never answered; the out value is released (ASan checks the leak).
                      ReplyCase{"AckNotAnswered", ComMessage_Type_Ack, 0, "{\"a\":1}", nullptr},
                      ReplyCase{"UnAckNotAnswered", ComMessage_Type_UnAck, -5, "{\"b\":2}", nullptr}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

TEST_F(SessionTest, UnparsableJsonGoesToTheRawHandler) {
  Handler h;
  vOviSession* server = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &server));
  server->context = &h;
  server->jsonReceived = JsonHandler;
  server->messageReceived = RawHandler;
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ComMessage* m = nullptr;
  ASSERT_EQ(0, vOviSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "bad", -1, &m));
  m->content = ComMessage_Content_JSON;
  Buffer_AddBuffer(&m->body, "{nope", 6);
  ASSERT_EQ(0, vOviSession_SendMessage(client, m, 1000, 1, nullptr, nullptr));
  p.Run(200);
  EXPECT_TRUE(h.calls.empty());
  ASSERT_EQ(1u, h.raw.size());
  EXPECT_EQ(std::string("bad:{nope") + '\0', h.raw[0]);
  EXPECT_TRUE(p.Crossed("bad", 1).empty());
}

// --- keep-alive and events ------------------------------------------------------------

std::vector<uint64_t> Gaps(const std::vector<VoviCrossing>& c) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < c.size(); i++) out.push_back(c[i].time - c[i - 1].time);
  return out;
}

TEST_F(SessionTest, KeepAliveCadence) {
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, &clientId, &s));
  uint64_t created = p.now;
  p.Run(40000);
  auto cf = p.Crossed("CF", 1, ComMessage_Type_Service);
  ASSERT_GE(cf.size(), 13u);
  // First work pass, then every 1000 ms while younger than 10 s, then every 10000 ms.
  EXPECT_LE(cf[0].time - created, 100u);
  std::vector<uint64_t> gaps = Gaps(cf);
  size_t i = 0;
  for (; i < gaps.size() && cf[i].time < created + 10000; i++) EXPECT_EQ(1000u, gaps[i]) << i;
  EXPECT_EQ(10u, i);
  for (; i < gaps.size(); i++) EXPECT_EQ(10000u, gaps[i]) << i;
  EXPECT_EQ(0, ComValue_Compare(&cf[0].dst, &clientId));
  EXPECT_EQ(0, ComValue_Compare(&cf[0].function, &core));
  EXPECT_EQ(0u, cf[0].aesEncrypted);
  EXPECT_EQ(0u, cf[0].body.size());

  // A keyed session announces itself at once, then every 2000 ms.
  uint8_t key[32] = {7};
  ASSERT_EQ(0, vOviSession_SetEncryptionKey(s, key));
  size_t before = p.Crossed("CF", 1).size();
  p.Run(10000);
  auto keyed = p.Crossed("CF", 1);
  ASSERT_EQ(before + 5, keyed.size());
  for (size_t k = before + 1; k < keyed.size(); k++) EXPECT_EQ(2000u, keyed[k].time - keyed[k - 1].time);
  // The keep-alive stays plain even on a keyed session.
  EXPECT_EQ(0u, keyed.back().aesEncrypted);
  EXPECT_EQ(-1, vOviSession_SetEncryptionKey(s, key));
}

// Sessions made together fall due together. Their keep-alives leave one at a
// time, each on its own pass, so no row of them stands in front of a reply.
TEST_F(SessionTest, KeepAlivesThatFallDueTogetherLeaveOneAtATime) {
  const int kSessions = 6;
  for (int i = 0; i < kSessions; i++) {
    vOviSession* s = nullptr;
    ComValue channel = StringValue(("ch" + std::to_string(i)).c_str());
    ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, &channel, &clientId, &s));
  }
  auto waiting = [&] {
    int n = 0;
    for (LinkedListNode* node = p.b.transport.outgoing.first; node != nullptr; node = node->next) {
      ComMessage* m = (ComMessage*)node->item;
      n += m->state == ComMessage_State_ENQUEUED && m->type == ComMessage_Type_Service;
    }
    return n;
  };
  uint64_t created = p.now;
  int most = 0;
  // Past the first 10 s, so the 10000 ms keep-alives fall due together too.
  while (p.now < created + 21000) {
    p.now += 10;
    p.a.Work();
    p.b.Work();
    most = std::max(most, waiting());
    p.Pump();
  }
  EXPECT_EQ(1, most);
  auto cf = p.Crossed("CF", 1, ComMessage_Type_Service);
  // None is lost: every session keeps the cadence of a session alone (the
  // first within a few passes of its creation).
  std::map<std::string, int> per;
  for (const VoviCrossing& c : cf) per[c.channel.type == ComValue_Type_STRING ? c.channel.payload.text : ""]++;
  ASSERT_EQ((size_t)kSessions, per.size());
  for (const auto& [channel, n] : per) EXPECT_EQ(per.begin()->second, n) << channel;
  EXPECT_GE(per.begin()->second, 12);
  for (size_t i = 1; i < cf.size(); i++) EXPECT_LT(cf[i - 1].time, cf[i].time) << i;
  EXPECT_LE(cf[kSessions - 1].time - created, 100u);
  EXPECT_EQ(0, vOviTransport_KeepAliveWaiting(&p.b.transport));
}

// The most of the (sorted) times that fall in any one second from `from` on.
size_t MostInASecond(const std::vector<uint64_t>& times, uint64_t from) {
  size_t most = 0;
  for (size_t i = 0; i < times.size(); i++) {
    if (times[i] < from) continue;
    size_t n = 0;
    for (size_t k = i; k < times.size() && times[k] < times[i] + 1000; k++) n++;
    most = std::max(most, n);
  }
  return most;
}

// When a reply went out, for a request sent at `sent`.
struct Timed {
  uint64_t sent = 0, answered = 0;
};

int TimedReply(void* context, int event, ComMessage*, void*, uint64_t now) {
  if (event == ComMessage_Event_RESPONSE) ((Timed*)context)->answered = now;
  return 0;
}

// Like the controller on its router link: what arrives is handled at once, what
// leaves goes one message per pass. Many sessions made together would otherwise
// send their keep-alives in one stretch of every 10 s round, taking every other
// place on the way out there, so replies to a steady stream of requests queue up
// in that stretch each round. Held back once, the keep-alives spread over the
// round; no session's interval grows, and replies keep their pace.
TEST_F(SessionTest, KeepAlivesOfSessionsMadeTogetherSpreadOverTheRound) {
  const int kSessions = 24;
  std::vector<vOviSession*> made;
  for (int i = 0; i < kSessions; i++) {
    vOviSession* s = nullptr;
    ComValue channel = StringValue(("ch" + std::to_string(i)).c_str());
    ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, &channel, &clientId, &s));
    made.push_back(s);
  }
  Handler h;
  h.out = "{}";
  vOviSession *server = nullptr, *client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &server));
  server->context = &h;
  server->jsonReceived = JsonHandler;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));

  uint64_t created = p.now;
  std::deque<Timed> requests;
  std::vector<uint64_t> cfPasses;
  for (int pass = 0; p.now < created + 60000; pass++) {
    p.now += 10;
    // Three requests every four passes: three quarters of what may leave.
    if (pass % 4 != 0) {
      json_t* j = json_object();
      ComMessage* m = nullptr;
      ASSERT_EQ(0, vOviSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "get", j, &m));
      json_decref(j);
      requests.push_back(Timed{p.now, 0});
      ASSERT_EQ(0, vOviSession_SendMessage(client, m, 4000, 1, TimedReply, &requests.back()));
    }
    p.a.Work();
    p.b.Work();
    while (p.Move(0) == 1) {
    }
    size_t before = p.log.size();
    p.Move(1);
    if (p.log.size() > before && p.log.back().Method() == "CF") cfPasses.push_back(p.now);
  }

  // From the second long round on, no second holds more than a few of them.
  const uint64_t from = created + 21000;
  EXPECT_LE(MostInASecond(cfPasses, from), 6u);
  // Replies to requests sent then left at most one pass after their request.
  uint64_t slowest = 0;
  size_t answered = 0;
  for (const Timed& t : requests) {
    if (t.sent < from || t.sent + 1000 > p.now) continue;
    ASSERT_NE(0u, t.answered) << t.sent - created;
    slowest = std::max(slowest, t.answered - t.sent);
    answered++;
  }
  EXPECT_GT(answered, 2000u);
  EXPECT_LE(slowest, 10u);  // held up in the stretch of keep-alives: 30 ms
  // No keep-alive interval grew, and none was shorter than the young session's.
  auto cf = p.Crossed("CF", 1, ComMessage_Type_Service);
  std::map<std::string, std::vector<uint64_t>> per;
  for (const VoviCrossing& c : cf)
    if (c.channel.type == ComValue_Type_STRING) per[c.channel.payload.text].push_back(c.time);
  ASSERT_EQ((size_t)kSessions, per.size());
  for (const auto& [channel, times] : per) {
    ASSERT_GE(times.size(), 14u) << channel;  // ten young, then one each round
    for (size_t i = 1; i < times.size(); i++) {
      EXPECT_LE(times[i] - times[i - 1], 10000u + 100u) << channel << " " << i;
      EXPECT_GE(times[i] - times[i - 1], 1000u) << channel << " " << i;
    }
  }
}

TEST_F(SessionTest, NetworkChangeAnnouncesEverySession) {
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, &clientId, &s));
  p.Run(10500);
  size_t before = p.Crossed("CF", 1).size();
  ComValue net = UuidValue(kOtherId);
  vOviDevice_SetNetworkID(db, &net);
  EXPECT_EQ(0u, s->nextKeepAlive);
  p.Run(200);
  EXPECT_EQ(before + 1, p.Crossed("CF", 1).size());
}

TEST_F(SessionTest, ChangeAndDisposeEvents) {
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, &clientId, &s));
  Events e;
  ASSERT_NE(nullptr, EventHooks_Hook(&s->hooks, &e, EventHook));
  p.Run(2000);
  ComValue nlog = StringValue("NLog");
  vOviSession_Set(s, &core, nullptr);  // nothing changes
  EXPECT_TRUE(e.seen.empty());
  vOviSession_Set(s, nullptr, &nlog);
  ASSERT_EQ(1u, e.seen.size());
  EXPECT_EQ(vOviSession_Event_Changed, e.seen[0]);
  EXPECT_EQ(0u, s->nextKeepAlive);
  uint8_t key[32] = {1, 2, 3};
  ASSERT_EQ(0, vOviSession_SetEncryptionKey(s, key));
  ASSERT_EQ(2u, e.seen.size());
  EXPECT_EQ(vOviSession_Event_Encrypted, e.seen[1]);
  EXPECT_EQ((void*)s, e.args[1]);
  // Marked disposing: the next work pass disposes it, raising event 8.
  s->disposing = 1;
  p.Run(200);
  ASSERT_EQ(3u, e.seen.size());
  EXPECT_EQ(vOviSession_Event_Disposed, e.seen[2]);
  EXPECT_EQ(0, db->sessions.count);
}

}  // namespace

// =============================================================================
// Encryption and signatures, against openssl as the peer
// =============================================================================

namespace {

// Replies a raw peer's request got (bodies from the read position).
struct PeerReplies {
  std::vector<std::string> bodies;
  std::vector<ComMessage_Cryptography> crypto;
  int timeouts = 0;
};

int PeerCallback(void* context, int event, ComMessage*, void* related, uint64_t) {
  PeerReplies* r = (PeerReplies*)context;
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    ComMessage* m = (ComMessage*)related;
    r->bodies.push_back(std::string((const char*)m->body.readPtr, m->body.unread));
    r->crypto.push_back(m->cryptography);
  } else if (event == ComMessage_Event_TIMEOUT) {
    r->timeouts++;
  }
  return 0;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Byt(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CryptoTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "dev", 2048) && MakeOpensslKey(keys_->path(), "peer", 2048) &&
          MakeOpensslKey(keys_->path(), "other", 2048);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    SessionTest::SetUp();
    ASSERT_TRUE(Sh("mkdir -p " + tmp_.file("root/etc/tuvo/certs")));
    ASSERT_EQ(0, Platform_SetRoot(tmp_.file("root").c_str()));
    // The controller (stack b) holds its device key; the peer's public key is known.
    ASSERT_TRUE(InstallKeyRecords(keys_->path(), "dev", kServerId, true, true, 1));
  }
  void TearDown() override {
    SessionTest::TearDown();
    Platform_SetRoot("");
  }
  static std::string K(const std::string& n) { return keys_->file(n); }
  std::string T(const std::string& n) const { return tmp_.file(n); }

  // The controller's "STRING(Core)" session with a spawned "STRING(Services)" child.
  void ServeCore() {
    ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &server));
    server->context = &coreH;
    server->jsonReceived = JsonHandler;
    ComValue services = StringValue("Services");
    ASSERT_EQ(0, vOviSession_Spawn(server, nullptr, nullptr, &services, nullptr, &servicesS));
    servicesS->context = &servicesH;
    servicesS->jsonReceived = JsonHandler;
    ASSERT_NE(nullptr, EventHooks_Hook(&server->hooks, &serverEvents, EventHook));
  }

  // A message from the raw peer (device a, no sessions).
  int PeerSend(int type, const char* method, const ComValue& function, const ComValue* channel, const Bytes& body,
               int flags, PeerReplies* replies, int content = ComMessage_Content_RAW) {
    ComMessage* m = nullptr;
    if (vOviDevice_CreateMessage(da, type, -1, &m) != 0) return -100;
    m->dst = serverId;
    m->function = function;
    if (channel) m->channel = *channel;
    ComMessage_SetMethodString(m, method);
    m->content = content;
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    m->cryptography.RSA_Encrypted = (flags & 1) ? 1 : 0;
    m->cryptography.AES_Encrypted = (flags & 2) ? 1 : 0;
    m->cryptography.RSA_Signed = (flags & 4) ? 1 : 0;
    if (replies) ComMessage_SetCallback(m, PeerCallback, replies);
    return vOviDevice_SendMessage(da, m, 4000, 1);
  }

  // 01 01 20 key 10 id, RSA-encrypted by openssl under the device key.
  Bytes EncryptBlock(const Bytes& block) {
    WriteBytes(T("block"), block);
    EXPECT_TRUE(Sh("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + K("dev.spki.der") +
                   " -pkeyopt rsa_padding_mode:pkcs1 -in " + T("block") + " -out " + T("block.enc")));
    return ReadBytes(T("block.enc"));
  }
  static Bytes Block(const Bytes& key, const Bytes& id) {
    Bytes b = {1, 1, (uint8_t)key.size()};
    b.insert(b.end(), key.begin(), key.end());
    if (!id.empty()) {
      b.push_back((uint8_t)id.size());
      b.insert(b.end(), id.begin(), id.end());
    }
    return b;
  }
  Bytes AesEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, bool pad = true) {
    WriteBytes(T("plain"), plain);
    EXPECT_TRUE(Sh("openssl enc -aes-256-cbc " + std::string(pad ? "" : "-nopad ") + "-K " + ToHex(key) + " -iv " +
                   ToHex(iv) + " -in " + T("plain") + " -out " + T("cipher")));
    Bytes out = iv;
    Bytes c = ReadBytes(T("cipher"));
    out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  // IV + ciphertext -> plain, by openssl; empty when it fails.
  Bytes AesDecrypt(const Bytes& key, const std::string& body) {
    if (body.size() < 16) return {};
    WriteBytes(T("reply"), Byt(body.substr(16)));
    if (!Sh("openssl enc -d -aes-256-cbc -K " + ToHex(key) + " -iv " + ToHex(Byt(body.substr(0, 16))) + " -in " +
            T("reply") + " -out " + T("reply.plain")))
      return {};
    return ReadBytes(T("reply.plain"));
  }
  // Signature block over data with the openssl key: uuid, length byte, signature of the bare digest.
  Bytes SignatureBlock(const char* signer, const std::string& keyName, const Bytes& data) {
    WriteBytes(T("signed"), data);
    EXPECT_TRUE(Sh("openssl dgst -sha256 -binary -out " + T("digest") + " " + T("signed")));
    EXPECT_TRUE(Sh("openssl pkeyutl -sign -inkey " + K(keyName + ".pem") + " -in " + T("digest") + " -out " +
                   T("sig")));
    Bytes sig = ReadBytes(T("sig"));
    EXPECT_EQ(256u, sig.size());
    uuid u;
    uuid_Parse(&u, signer);
    Bytes out(u.data, u.data + 16);
    out.push_back((uint8_t)(sig.size() & 0xFF));
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }
  // Opens an encrypted session as the peer; the function the server gave, NONE on failure.
  ComValue OpenEncrypted(const Bytes& key, const Bytes& id, PeerReplies* r, int flags = 1, Bytes prefix = {}) {
    Bytes body = prefix;
    Bytes enc = EncryptBlock(Block(key, id));
    body.insert(body.end(), enc.begin(), enc.end());
    EXPECT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "Encrypt", core, nullptr, body, flags, r));
    p.Run(100);
    ComValue f;
    ComValue_Clear(&f);
    if (r->bodies.empty()) return f;
    const std::string& reply = r->bodies.back();
    // code 0, then the UUID value: type byte 14 and 16 bytes.
    if (reply.size() == 18 && reply[0] == 0 && reply[1] == ComValue_Type_UUID) ComValue_SetUUID(&f, (const uint8_t*)reply.data() + 2);
    return f;
  }
  static Bytes JsonText(const char* text) {
    Bytes b(text, text + strlen(text));
    b.push_back(0);
    return b;
  }

  static TempDir* keys_;
  static bool ok_;
  TempDir tmp_;
  vOviSession* server = nullptr;
  vOviSession* servicesS = nullptr;
  Handler coreH, servicesH;
  Events serverEvents;
  Events ce;  // the client session's events
  Bytes key_ = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes id_ = FromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
};
TempDir* CryptoTest::keys_ = nullptr;
bool CryptoTest::ok_ = false;

TEST_F(CryptoTest, ServerOpensAnEncryptedSessionAndAnswersEncrypted) {
  ServeCore();
  servicesH.out = "{\"ok\":true}";
  PeerReplies r;
  ComValue f = OpenEncrypted(key_, id_, &r);
  ASSERT_EQ(ComValue_Type_UUID, f.type) << ToHex(Byt(r.bodies.empty() ? "" : r.bodies[0]));
  ASSERT_EQ(1, server->peerSessions.count);
  vOviSession* peer = (vOviSession*)server->peerSessions.first->item;
  EXPECT_EQ(0, ComValue_Compare(&peer->function, &f));
  EXPECT_EQ(0, ComValue_Compare(&peer->remoteId, &clientId));
  EXPECT_EQ(ComValue_Type_NONE, peer->channel.type);
  EXPECT_EQ(vOviSession_Crypto_Keyed, peer->cryptoState);
  EXPECT_EQ(0, memcmp(peer->sessionKey, key_.data(), 32));
  EXPECT_EQ(2, peer->sessionIdKind);
  EXPECT_EQ(0, peer->signedByPeer);
  ASSERT_FALSE(serverEvents.seen.empty());
  EXPECT_EQ(vOviSession_Event_PeerEncrypt, serverEvents.seen[0]);
  EXPECT_EQ((void*)peer, serverEvents.args[0]);

  // An AES request made by openssl reaches the spawned session by its channel.
  Bytes iv = FromHex("f0e0d0c0b0a090807060504030201000");
  ComValue services = StringValue("Services");
  PeerReplies rr;
  ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "status", f, &services, AesEncrypt(key_, iv, JsonText("{\"q\":1}")), 2,
                        &rr, ComMessage_Content_JSON));
  p.Run(100);
  ASSERT_EQ(1u, servicesH.calls.size());
  EXPECT_EQ("status {\"q\":1}", servicesH.calls[0]);
  EXPECT_EQ(1, servicesH.crypto[0].AES_Decrypted);
  EXPECT_EQ(0, servicesH.crypto[0].AES_Encrypted);
  ASSERT_EQ(1u, rr.bodies.size());
  EXPECT_EQ(1, rr.crypto[0].AES_Encrypted);
  // The reply decrypts with openssl under the same key and its own IV.
  Bytes plain = AesDecrypt(key_, rr.bodies[0]);
  EXPECT_EQ(Str(JsonText("{\"code\":0,\"data\":{\"ok\":true}}")), Str(plain));
  EXPECT_NE(Str(iv), rr.bodies[0].substr(0, 16));
  auto responses = p.Crossed("status", 1, ComMessage_Type_Response);
  ASSERT_EQ(1u, responses.size());
  EXPECT_EQ(0, ComValue_Compare(&responses[0].function, &f));
  EXPECT_EQ(1u, responses[0].aesEncrypted);
}

TEST_F(CryptoTest, RepeatedEncryptReusesAndReleaseByKeyHashEnds) {
  ServeCore();
  PeerReplies r1, r2, r3;
  ComValue f1 = OpenEncrypted(key_, id_, &r1);
  ComValue f2 = OpenEncrypted(key_, id_, &r2);
  ASSERT_EQ(ComValue_Type_UUID, f1.type);
  EXPECT_EQ(0, ComValue_Compare(&f1, &f2));
  EXPECT_EQ(1, server->peerSessions.count);
  // Another key under the same id is another session.
  Bytes key2 = key_;
  key2[0] ^= 0xFF;
  ComValue f3 = OpenEncrypted(key2, id_, &r3);
  EXPECT_NE(0, ComValue_Compare(&f1, &f3));
  EXPECT_EQ(2, server->peerSessions.count);

  // Release by session id and key hash (the function given matches nothing).
  WriteBytes(T("k"), key_);
  std::string hex;
  ASSERT_TRUE(Sh("openssl dgst -sha256 -binary " + T("k") + " | xxd -p -c 64", &hex));
  Bytes hash = FromHex(hex);
  ASSERT_EQ(32u, hash.size());
  auto Release = [&](const Bytes& h) {
    Bytes body = {1, ComValue_Type_UUID};
    Bytes nothing = FromHex("11111111111141118111111111111111");
    body.insert(body.end(), nothing.begin(), nothing.end());
    body.push_back(16);
    body.insert(body.end(), id_.begin(), id_.end());
    body.push_back((uint8_t)h.size());
    body.insert(body.end(), h.begin(), h.end());
    ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "EncryptRelease", core, nullptr, body, 0, nullptr));
    p.Run(300);
  };
  Bytes wrong(hash.begin(), hash.begin() + 16);
  wrong[3] ^= 1;
  Release(wrong);
  EXPECT_EQ(2, server->peerSessions.count);
  Release(Bytes(hash.begin(), hash.begin() + 16));
  ASSERT_EQ(1, server->peerSessions.count);
  EXPECT_EQ(0, ComValue_Compare(&((vOviSession*)server->peerSessions.first->item)->function, &f3));
  EXPECT_EQ(vOviSession_Event_PeerEnded, serverEvents.seen.back());
  // The ended session is gone from the device after the next work pass.
  vOviSession* gone = nullptr;
  EXPECT_EQ(1, vOviDevice_GetSession(db, nullptr, &f1, nullptr, &clientId, &gone));
  // Released by function alone.
  Bytes body = {1};
  Buffer tmp;
  Buffer_Allocate(&tmp, 32, 1);
  Buffer_AddComValue(&tmp, &f3);
  body.insert(body.end(), tmp.data, tmp.data + tmp.length);
  Buffer_Free(&tmp);
  body.push_back(0);
  ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "EncryptRelease", core, nullptr, body, 0, nullptr));
  p.Run(300);
  EXPECT_EQ(0, server->peerSessions.count);
}

TEST_F(CryptoTest, ServerSideSessionExpiresWithoutTraffic) {
  ServeCore();
  PeerReplies r;
  ComValue f = OpenEncrypted(key_, id_, &r);
  ASSERT_EQ(ComValue_Type_UUID, f.type);
  // A "CF" from the peer keeps it alive.
  p.Run(9000);
  ASSERT_EQ(0, PeerSend(ComMessage_Type_Service, "CF", f, nullptr, {}, 0, nullptr));
  p.Run(9000);
  EXPECT_EQ(1, server->peerSessions.count);
  size_t events = serverEvents.seen.size();
  p.Run(1200);
  EXPECT_EQ(0, server->peerSessions.count);
  ASSERT_GT(serverEvents.seen.size(), events);
  EXPECT_EQ(vOviSession_Event_PeerEnded, serverEvents.seen.back());
  // Traffic for the ended session reaches nobody.
  ComValue services = StringValue("Services");
  ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "status", f, &services,
                        AesEncrypt(key_, FromHex("00000000000000000000000000000000"), JsonText("{}")), 2, nullptr,
                        ComMessage_Content_JSON));
  p.Run(300);
  EXPECT_TRUE(servicesH.calls.empty());
}

TEST_F(CryptoTest, EncryptBlockFieldsAreCheckedForLength) {
  ServeCore();
  struct Case {
    const char* name;
    Bytes block;
    std::string reply;  // hex of the answer; "" none; "session" code 0
  } cases[] = {
      {"NotVersion11", Bytes{1, 2, 32}, ""},
      {"KeyLength31", Bytes{1, 1, 31}, "ff"},
      {"KeyShort", [] { Bytes b = {1, 1, 32}; b.resize(3 + 31, 7); return b; }(), "fe"},
      {"NoId", Block(Bytes(32, 9), {}), "session"},
      {"IdShort", [] { Bytes b = Block(Bytes(32, 8), {}); b.push_back(16); b.resize(b.size() + 15, 1); return b; }(),
       "session"},
  };
  for (const Case& c : cases) {
    PeerReplies r;
    Bytes enc = EncryptBlock(c.block);
    ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "Encrypt", core, nullptr, enc, 1, &r)) << c.name;
    p.Run(100);
    if (c.reply.empty()) {
      EXPECT_TRUE(r.bodies.empty()) << c.name;
    } else if (c.reply == "session") {
      ASSERT_EQ(1u, r.bodies.size()) << c.name;
      EXPECT_EQ(0, r.bodies[0][0]) << c.name;
      vOviSession* last = (vOviSession*)LinkedList_GetLast(&server->peerSessions);
      if (last == nullptr) last = (vOviSession*)LinkedList_GetFirst(&server->peerSessions);
      ASSERT_NE(nullptr, last);
      // Without a whole id the session has none.
      EXPECT_EQ(0, last->sessionIdKind) << c.name;
    } else {
      ASSERT_EQ(1u, r.bodies.size()) << c.name;
      EXPECT_EQ(c.reply, ToHex(Byt(r.bodies[0]))) << c.name;
    }
  }
  // A ciphertext that is not one whole RSA block is not decrypted at all.
  VoviLogCapture logs;
  PeerReplies r;
  Bytes enc = EncryptBlock(Block(key_, id_));
  enc.pop_back();
  ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "Encrypt", core, nullptr, enc, 1, &r));
  p.Run(100);
  EXPECT_TRUE(r.bodies.empty());
  EXPECT_EQ(1, logs.Count("ComKey_Decrypt("));
  // Not RSA-encrypted at all: ignored with the warning.
  ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "Encrypt", core, nullptr, Block(key_, id_), 0, &r));
  p.Run(100);
  EXPECT_TRUE(r.bodies.empty());
  EXPECT_EQ(1, logs.Count("Warning! Received non RSA encrypted message!"));
}

TEST_F(CryptoTest, MalformedAesBodiesFailWithOneError) {
  ServeCore();
  PeerReplies open;
  ComValue f = OpenEncrypted(key_, id_, &open);
  ASSERT_EQ(ComValue_Type_UUID, f.type);
  Bytes iv = FromHex("0f0e0d0c0b0a09080706050403020100");
  Bytes good = AesEncrypt(key_, iv, JsonText("{\"n\":1}"));
  Bytes badPadding = AesEncrypt(key_, iv, Bytes(16, 0), false);
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"Empty", {}},
      {"ShortIv", Bytes(good.begin(), good.begin() + 10)},
      {"IvOnly", Bytes(good.begin(), good.begin() + 16)},
      {"NotBlocks", [&] { Bytes b = good; b.resize(16 + 20, 0x55); return b; }()},
      {"BadPadding", badPadding},
  };
  ComValue services = StringValue("Services");
  for (const Case& c : cases) {
    VoviLogCapture logs;
    PeerReplies r;
    ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "status", f, &services, c.body, 2, &r, ComMessage_Content_JSON));
    p.Run(100);
    EXPECT_TRUE(servicesH.calls.empty()) << c.name;
    EXPECT_TRUE(r.bodies.empty()) << c.name;
    int errors = 0;
    for (const auto& l : logs.lines)
      if (l.find("|ERR|") != std::string::npos || l.find("|WRN|") != std::string::npos) errors++;
    // IV shorter than 16 bytes is dropped quietly (-5); the others with one line.
    EXPECT_EQ(std::string(c.name) == "ShortIv" || std::string(c.name) == "Empty" ? 0 : 1, errors) << c.name;
  }
  // The session still works afterwards.
  PeerReplies r;
  ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "status", f, &services, good, 2, &r, ComMessage_Content_JSON));
  p.Run(100);
  ASSERT_EQ(1u, servicesH.calls.size());
  EXPECT_EQ("status {\"n\":1}", servicesH.calls[0]);
}

TEST_F(CryptoTest, EmptyEncryptedBodyTravelsAs15Bytes) {
  // Client side of a keyed session: an empty body becomes 15 random bytes.
  vOviSession* s = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &s));
  ASSERT_EQ(0, vOviSession_SetEncryptionKey(s, key_.data()));
  ComMessage* m = nullptr;
  ASSERT_EQ(0, vOviSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "ping", -1, &m));
  ASSERT_EQ(0, vOviSession_SendMessage(s, m, 1000, 1, nullptr, nullptr));
  p.Run(50);
  auto sent = p.Crossed("ping", 0);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1u, sent[0].aesEncrypted);
  ASSERT_EQ(32u, sent[0].body.size());
  EXPECT_EQ(15u, AesDecrypt(key_, sent[0].body).size());
}

TEST_F(CryptoTest, SignatureBlockVerifiesAgainstTheSignersKey) {
  ServeCore();
  ASSERT_TRUE(InstallKeyRecords(keys_->path(), "peer", kClientId, false, true, 3));
  Bytes data = JsonText("{\"signed\":1}");
  struct Case {
    const char* name;
    const char* signer;
    const char* key;
    bool tamper;
    int validated;
  } cases[] = {
      {"Valid", kClientId, "peer", false, 1},
      {"Tampered", kClientId, "peer", true, 0},
      {"WrongKey", kClientId, "other", false, 0},
      {"UnknownSigner", kOtherId, "other", false, 0},
  };
  for (const Case& c : cases) {
    coreH.calls.clear();
    coreH.crypto.clear();
    Bytes body = SignatureBlock(c.signer, c.key, data);
    Bytes d = data;
    if (c.tamper) d[3] ^= 0x20;
    body.insert(body.end(), d.begin(), d.end());
    ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "sig", core, nullptr, body, 4, nullptr, ComMessage_Content_JSON));
    p.Run(100);
    ASSERT_EQ(1u, coreH.calls.size()) << c.name;
    EXPECT_EQ(c.validated, coreH.crypto[0].RSA_Validated) << c.name;
    if (c.validated) {
      uuid u;
      uuid_Parse(&u, kClientId);
      EXPECT_EQ(0, memcmp(u.data, coreH.crypto[0].signerId, 16)) << c.name;
    }
  }
  // The unknown signer was looked up without being added to the polled keys.
  Auth_ClientKey* k = nullptr;
  EXPECT_EQ(1, Auth_Client_GetKey(kOtherId, &k));
}

TEST_F(CryptoTest, MalformedSignatureBlocksAreDropped) {
  ServeCore();
  ASSERT_TRUE(InstallKeyRecords(keys_->path(), "peer", kClientId, false, true, 3));
  Bytes data = JsonText("{}");
  Bytes good = SignatureBlock(kClientId, "peer", data);
  uuid u;
  uuid_Parse(&u, kClientId);
  struct Case {
    const char* name;
    Bytes body;
    const char* log;
  } cases[] = {
      {"ShortUuid", Bytes(u.data, u.data + 10), "Failed to read signature id data from message!"},
      {"NoSize", Bytes(u.data, u.data + 16), "Failed to read signature size from message!"},
      {"Size64", [&] { Bytes b(u.data, u.data + 16); b.push_back(64); b.resize(b.size() + 64 + 3, 1); return b; }(),
       "Invalid signature size: 64"},
      {"ShortSignature", Bytes(good.begin(), good.begin() + 17 + 200), "Failed to read signature from message!"},
  };
  for (const Case& c : cases) {
    VoviLogCapture logs;
    ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "sig", core, nullptr, c.body, 4, nullptr, ComMessage_Content_JSON));
    p.Run(100);
    EXPECT_TRUE(coreH.calls.empty()) << c.name;
    EXPECT_EQ(1, logs.Count(c.log)) << c.name;
  }
}

TEST_F(CryptoTest, SignedEncryptFromAnUnknownSignerGetsCode1) {
  ServeCore();
  // Signed over the RSA ciphertext by a key the controller does not hold.
  Bytes enc = EncryptBlock(Block(key_, id_));
  PeerReplies r;
  Bytes body = SignatureBlock(kClientId, "peer", enc);
  body.insert(body.end(), enc.begin(), enc.end());
  ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "Encrypt", core, nullptr, body, 1 | 4, &r));
  p.Run(100);
  ASSERT_EQ(1u, r.bodies.size());
  EXPECT_EQ("01", ToHex(Byt(r.bodies[0])));
  EXPECT_EQ(0, server->peerSessions.count);
  // With the signer's key known the same request opens a session signed by its peer.
  ASSERT_TRUE(InstallKeyRecords(keys_->path(), "peer", kClientId, false, true, 3));
  PeerReplies r2;
  ASSERT_EQ(0, PeerSend(ComMessage_Type_ServiceRequest, "Encrypt", core, nullptr, body, 1 | 4, &r2));
  p.Run(100);
  ASSERT_EQ(1u, r2.bodies.size());
  EXPECT_EQ(0, r2.bodies[0][0]);
  ASSERT_EQ(1, server->peerSessions.count);
  EXPECT_EQ(1, ((vOviSession*)server->peerSessions.first->item)->signedByPeer);
}

TEST_F(CryptoTest, ServerSessionsAreCappedPerRemoteAndInAll) {
  ServeCore();
  vOviSession_SetPeerSessionLimits(2, 3);
  std::vector<std::string> codes;
  for (int i = 0; i < 3; i++) {
    Bytes key = key_;
    key[5] = (uint8_t)i;
    PeerReplies r;
    OpenEncrypted(key, id_, &r);
    codes.push_back(r.bodies.empty() ? "none" : ToHex(Byt(r.bodies[0].substr(0, 1))));
  }
  EXPECT_EQ((std::vector<std::string>{"00", "00", "fd"}), codes);
  EXPECT_EQ(2, server->peerSessions.count);
  vOviSession_SetPeerSessionLimits(VOVISESSION_DEFAULT_PEER_SESSIONS_PER_REMOTE, VOVISESSION_DEFAULT_PEER_SESSIONS_TOTAL);
}

TEST_F(CryptoTest, HooksMayRefuseAPeerSession) {
  ServeCore();
  struct Refuse {
    static int32_t Hook(EventHooks*, int32_t event, EventHookEntry*, void*) { return event == 0 ? -9 : 0; }
  };
  ASSERT_NE(nullptr, EventHooks_Hook(&server->hooks, nullptr, Refuse::Hook));
  PeerReplies r;
  OpenEncrypted(key_, id_, &r);
  ASSERT_EQ(1u, r.bodies.size());
  EXPECT_EQ("fcf7", ToHex(Byt(r.bodies[0])));
  EXPECT_EQ(0, server->peerSessions.count);
  EXPECT_EQ(2, db->sessions.count);  // core and its spawned session only
}

TEST_F(CryptoTest, PlaintextReplyToAnEncryptedRequestIsRefused) {
  ServeCore();
  PeerReplies open;
  ComValue f = OpenEncrypted(key_, id_, &open);
  ASSERT_EQ(ComValue_Type_UUID, f.type);
  // The encrypted session ends while the handler works: its reply must not go out in plain.
  servicesH.out = "{\"secret\":42}";
  servicesH.during = [&](ComMessage*) {
    vOviSession* peer = (vOviSession*)server->peerSessions.first->item;
    peer->disposing = 1;
  };
  VoviLogCapture logs;
  PeerReplies r;
  ComValue services = StringValue("Services");
  ASSERT_EQ(0, PeerSend(ComMessage_Type_Request, "status", f, &services,
                        AesEncrypt(key_, FromHex("00112233445566778899aabbccddeeff"), JsonText("{}")), 2, &r,
                        ComMessage_Content_JSON));
  p.Run(200);
  ASSERT_EQ(1u, servicesH.calls.size());
  EXPECT_TRUE(r.bodies.empty());
  EXPECT_TRUE(p.Crossed("status", 1, ComMessage_Type_Response).empty());
  EXPECT_EQ(1, logs.Count("Refusing a plaintext reply to an encrypted request"));
  // The device layer refuses the same on its own.
  ComMessage* m = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateMessage(db, ComMessage_Type_Response, -1, &m));
  m->cryptography.AES_Required = 1;
  EXPECT_EQ(-4, vOviDevice_SendMessage(db, m, 1000, 1));
  vOviDevice_DestroyMessage(db, m);
}

// --- client role ------------------------------------------------------------------

TEST_F(CryptoTest, ClientEncryptsAndTalksThroughTheChild) {
  ServeCore();
  servicesH.out = "{\"v\":7}";
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ASSERT_NE(nullptr, EventHooks_Hook(&client->hooks, &ce, EventHook));
  ComValue text = StringValue("x");
  vOviSession* bad = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &text, &bad));
  EXPECT_EQ(-3, vOviSession_Encrypt(bad));
  ASSERT_EQ(0, vOviSession_Encrypt(client));
  EXPECT_EQ(1, vOviSession_Encrypt(client));
  p.Run(500);
  ASSERT_EQ(vOviSession_Crypto_Encrypted, client->cryptoState);
  ASSERT_NE(nullptr, client->encryptedChild);
  EXPECT_EQ(ComValue_Type_UUID, client->encryptedChild->function.type);
  EXPECT_EQ(1, server->peerSessions.count);
  auto enc = p.Crossed("Encrypt", 0);
  ASSERT_EQ(1u, enc.size());
  EXPECT_EQ(1u, enc[0].rsaEncrypted);
  EXPECT_EQ(0u, enc[0].rsaSigned);  // the client holds no private key here
  ASSERT_FALSE(ce.seen.empty());
  EXPECT_EQ(vOviSession_Event_Encrypted, ce.seen[0]);
  EXPECT_EQ((void*)client->encryptedChild, ce.args[0]);

  // Messages made through the parent carry the child's function and travel encrypted.
  Replies r;
  ComValue services = StringValue("Services");
  ASSERT_EQ(0, Send(client, "status", "{\"a\":1}", ComMessage_Type_Request, &r, &services));
  p.Run(200);
  auto sent = p.Crossed("status", 0, ComMessage_Type_Request);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1u, sent[0].aesEncrypted);
  EXPECT_EQ(0, ComValue_Compare(&sent[0].function, &client->encryptedChild->function));
  ASSERT_EQ(1u, servicesH.calls.size());
  EXPECT_EQ("status {\"a\":1}", servicesH.calls[0]);
  ASSERT_EQ(1u, r.json.size());
  EXPECT_EQ("{\"code\":0,\"data\":{\"v\":7}}", r.json[0]);
  EXPECT_EQ(1, r.crypto[0].AES_Decrypted);

  // Both sides keep each other alive well past 10 s.
  p.Run(30000);
  EXPECT_EQ(vOviSession_Crypto_Encrypted, client->cryptoState);
  EXPECT_EQ(1, server->peerSessions.count);
  EXPECT_EQ(1u, p.Crossed("Encrypt", 0).size());

  // When the server goes quiet the child expires (event 4) and a new key is offered after 1 s.
  Bytes firstKey(client->requestKey, client->requestKey + 32);
  p.filter = [](int direction, ComMessage*) { return direction == 0; };
  p.Run(10500);
  EXPECT_NE(ce.seen.end(), std::find(ce.seen.begin(), ce.seen.end(), (int)vOviSession_Event_ChildExpired));
  p.filter = nullptr;
  p.Run(3000);
  EXPECT_EQ(vOviSession_Crypto_Encrypted, client->cryptoState);
  EXPECT_NE(Str(firstKey), Str(Bytes(client->requestKey, client->requestKey + 32)));
  EXPECT_GE(p.Crossed("EncryptRelease", 0).size(), 1u);
}

TEST_F(CryptoTest, ClientCode1AndRetryTiming) {
  ServeCore();
  // The client signs with its own key, which the server does not know: code 1.
  ASSERT_TRUE(InstallKeyRecords(keys_->path(), "peer", kClientId, true, false, 1));
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ASSERT_NE(nullptr, EventHooks_Hook(&client->hooks, &ce, EventHook));
  ASSERT_EQ(0, vOviSession_Encrypt(client));
  p.Run(20000);
  // Signature block and ciphertext (529 bytes) do not fit one frame: each
  // attempt travels as one segmented transfer, announced by a segment request.
  std::vector<VoviCrossing> enc;
  for (const auto& c : p.Crossed("Encrypt", 0, ComMessage_Type_SegmentRequest))
    if (c.segmentAddress == 0) enc.push_back(c);
  ASSERT_EQ(3u, enc.size());
  EXPECT_EQ(1u, enc[0].rsaSigned);
  EXPECT_EQ(529u, enc[0].segmentSize);
  for (size_t i = 1; i < enc.size(); i++) EXPECT_EQ(8000u, enc[i].time - enc[i - 1].time);
  // Each attempt: event 5 (the server wants the key), then 3 (the request ended without success).
  ASSERT_GE(ce.seen.size(), 2u);
  EXPECT_EQ(vOviSession_Event_WantsPublicKey, ce.seen[0]);
  EXPECT_EQ(vOviSession_Event_EncryptFailed, ce.seen[1]);
  EXPECT_EQ(0, server->peerSessions.count);
  EXPECT_EQ(nullptr, client->encryptedChild);
  // Once the server knows the key, the next attempt succeeds.
  ASSERT_TRUE(InstallKeyRecords(keys_->path(), "peer", kClientId, false, true, 1));
  p.Run(8100);
  EXPECT_EQ(vOviSession_Crypto_Encrypted, client->cryptoState);
  EXPECT_EQ(1, ((vOviSession*)server->peerSessions.first->item)->signedByPeer);
}

TEST_F(CryptoTest, ClientWaitsForTheServerKey) {
  ServeCore();
  Platform_SetRoot("");
  ASSERT_TRUE(Sh("rm -f " + T("root/etc/tuvo/certs/") + kServerId + ".public"));
  ASSERT_EQ(0, Platform_SetRoot(T("root").c_str()));
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ASSERT_EQ(0, vOviSession_Encrypt(client));
  p.Run(1000);
  EXPECT_TRUE(p.Crossed("Encrypt", 0).empty());
  uint64_t next = client->nextEncryptAttempt;
  EXPECT_GE(next, p.now + 3000);  // 5000 ms after the attempt that found no key
  ASSERT_TRUE(InstallKeyRecords(keys_->path(), "dev", kServerId, false, true, 1));
  p.Run(5000);
  auto enc = p.Crossed("Encrypt", 0);
  ASSERT_EQ(1u, enc.size());
  EXPECT_EQ(next, enc[0].time - (enc[0].time - next));
  EXPECT_LE(enc[0].time - next, 100u);
  EXPECT_EQ(vOviSession_Crypto_Encrypted, client->cryptoState);
}

TEST_F(CryptoTest, RemoteValidationFailsAgainstADeviceThatDoesNotSign) {
  ServeCore();
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  EXPECT_EQ(1, vOviSession_ValidateRemote(client, 0, 200));
  EXPECT_EQ(vOviSession_Validate_Pending, vOviSession_ValidateRemote(client, 1, 200));
  p.Run(100);
  auto sign = p.Crossed("Sign", 0);
  ASSERT_EQ(1u, sign.size());
  ASSERT_EQ(18u, sign[0].body.size());
  EXPECT_EQ("0110", ToHex(Byt(sign[0].body.substr(0, 2))));
  EXPECT_EQ(ToHex(Bytes(client->challenge, client->challenge + 16)), ToHex(Byt(sign[0].body.substr(2))));
  ASSERT_EQ(1u, p.Crossed("Sign", 1, ComMessage_Type_ServiceResponse).size());
  EXPECT_EQ("fc", ToHex(Byt(p.Crossed("Sign", 1, ComMessage_Type_ServiceResponse)[0].body)));
  // The device answers -4 (it never signs peer bytes): the validation failed.
  EXPECT_EQ(vOviSession_Validate_Failed, vOviSession_ValidateRemote(client, 0, 200));
  EXPECT_EQ(1, vOviSession_ValidateRemote(client, 1, 200));
}

// A test server that answers "Encrypt" itself, from the transport's upper slot.
struct FakeServer {
  vOviTransport* transport;
  ComValue id;
  std::string answer;  // body bytes
  int seen = 0;
  static int Received(void* context, ComMessage* m, uint64_t) {
    FakeServer* f = (FakeServer*)context;
    if (m->type != ComMessage_Type_ServiceRequest || m->method.type != ComValue_Type_STRING ||
        strcmp(m->method.payload.text, "Encrypt") != 0)
      return 0;
    f->seen++;
    ComMessage* reply = nullptr;
    if (vOviTransport_CreateReponseMessage(f->transport, -1, m, &reply) != 0) return 0;
    Buffer_AddBuffer(&reply->body, f->answer.data(), (uint32_t)f->answer.size());
    vOviTransport_SendMessage(f->transport, reply, 1000, 0);
    return 1;
  }
};

TEST_F(CryptoTest, ClientRefusesAFunctionThatIsNoUuid) {
  // Stack b has no device: every request reaches the fake server.
  vOviTransport_RemoveDevice(&p.b.transport, &db);
  FakeServer f{&p.b.transport, serverId, std::string("\x00\x0c" "Core\x00", 7)};
  p.b.transport.upper.context = &f;
  p.b.transport.upper.MessageReceived = FakeServer::Received;
  vOviSession* client = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ASSERT_EQ(0, vOviSession_Encrypt(client));
  VoviLogCapture logs;
  p.Run(500);
  EXPECT_EQ(1, f.seen);
  EXPECT_EQ(nullptr, client->encryptedChild);
  EXPECT_EQ(1, logs.Count("The function in the response is not a UUID"));
  EXPECT_EQ(1, da->sessions.count);
  // Codes other than 0 and 1 are logged; the session asks again 8 s later.
  f.answer = std::string("\xfd", 1);
  p.Run(8000);
  EXPECT_EQ(2, f.seen);
  EXPECT_EQ(1, logs.Count("Remote returned errorcode: -3"));
  p.b.transport.upper = vOviUpperNeighbour{};
}

}  // namespace

// Four clients with a request each always under way, as through the router:
// what arrives is handled at once, what leaves goes one message per pass, so a
// reply waits for the others queued before it, about four passes. Keep-alives
// that fall due just over one such round apart: none waits behind another, so
// none was ever moved, and the row put an own message
// into every round of replies for a whole second of every 10 s, every reply of
// that second one pass late. Next to the central heartbeat and its confirmation
// that second was the slowest of the round.
TEST_F(SessionTest, KeepAlivesOneReplyRoundApartDoNotFillASecond) {
  const int kSessions = 12, kClients = 4;
  const uint64_t kPass = 18;
  Handler h;
  h.out = "{}";
  vOviSession *server = nullptr, *client = nullptr, *central = nullptr, *router = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &server));
  server->context = &h;
  server->jsonReceived = JsonHandler;
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &serverId, &client));
  ComValue centralFunction = StringValue("Central");
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &centralFunction, nullptr, &clientId, &central));
  ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &centralFunction, nullptr, nullptr, &router));
  router->context = &h;
  router->jsonReceived = JsonHandler;
  const uint64_t start = p.now;
  // The server's other sessions are long past their first 10 s too.
  server->createdAt = central->createdAt = start - 20000;
  server->nextKeepAlive = start + 6000;
  central->nextKeepAlive = start + 8000;

  std::deque<Timed> requests;
  std::vector<Timed*> open(kClients, nullptr);
  std::vector<uint64_t> own;  // when each message other than a reply left the server
  uint64_t nextHeartbeat = start + 1000;
  int made = 0;
  while (p.now < start + 120000) {
    p.now += kPass;
    // Sessions past their first 10 s whose keep-alives fall due one session
    // work step apart: just over one round of replies.
    if (made < kSessions) {
      vOviSession* s = nullptr;
      ComValue channel = StringValue(("ch" + std::to_string(made)).c_str());
      ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, &channel, &clientId, &s));
      s->createdAt = p.now - 20000;
      s->nextKeepAlive = start + 2000 + (uint64_t)made * VOVIDEVICE_SESSION_WORK_MS;
      made++;
    }
    for (int c = 0; c < kClients; c++) {
      if (open[c] != nullptr && (open[c]->answered == 0 || p.now < open[c]->answered + kPass)) continue;
      json_t* j = json_object();
      ComMessage* m = nullptr;
      ASSERT_EQ(0, vOviSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "get", j, &m));
      json_decref(j);
      requests.push_back(Timed{p.now, 0});
      open[c] = &requests.back();
      ASSERT_EQ(0, vOviSession_SendMessage(client, m, 4000, 1, TimedReply, open[c]));
    }
    if (p.now >= nextHeartbeat) {
      // The central heartbeat: an own request every 10 s, background as the controller's.
      nextHeartbeat += 10000;
      json_t* j = json_object();
      ComMessage* m = nullptr;
      ASSERT_EQ(0, vOviSession_CreateJSONMessage(central, nullptr, ComMessage_Type_Request, "Heartbeat", j, &m));
      json_decref(j);
      m->background = 1;
      ASSERT_EQ(0, vOviSession_SendMessage(central, m, 5000, 1, nullptr, nullptr));
    }
    p.a.Work();
    p.b.Work();
    while (p.Move(0) == 1) {
    }
    size_t before = p.log.size();
    p.Move(1);
    if (p.log.size() > before && p.log.back().type != ComMessage_Type_Response) own.push_back(p.now);
  }

  // A few rounds on, no second carries more own messages than one each
  // VOVITRANSPORT_KEEPALIVE_GAP_MS, and no reply is more than one pass late
  // behind them (a round of four, one own message).
  const uint64_t from = start + 60000;
  EXPECT_LE(MostInASecond(own, from), 1000u / VOVITRANSPORT_KEEPALIVE_GAP_MS + 1);
  size_t answered = 0, late = 0;
  uint64_t slowest = 0;
  for (const Timed& t : requests) {
    if (t.sent < from || t.sent + 1000 > p.now) continue;
    ASSERT_NE(0u, t.answered) << t.sent - start;
    slowest = std::max(slowest, t.answered - t.sent);
    late += t.answered - t.sent > kClients * kPass;
    answered++;
  }
  EXPECT_GT(answered, 2500u);
  EXPECT_LE(slowest, (kClients + 1) * kPass);
  EXPECT_LT(late * 4, answered);  // most replies meet no own message at all
  // Every session keeps its cadence: none later than the session work step and
  // the gap, none lost (one held behind another may come sooner once).
  auto cf = p.Crossed("CF", 1, ComMessage_Type_Service);
  std::map<std::string, std::vector<uint64_t>> per;
  for (const VoviCrossing& c : cf)
    if (c.channel.type == ComValue_Type_STRING) per[c.channel.payload.text].push_back(c.time);
  ASSERT_EQ((size_t)kSessions, per.size());
  for (const auto& [channel, times] : per) {
    ASSERT_GE(times.size(), 11u) << channel;
    EXPECT_LE(p.now - times.back(), 10000u + 100u + VOVITRANSPORT_KEEPALIVE_GAP_MS) << channel;
    for (size_t i = 1; i < times.size(); i++) {
      EXPECT_LE(times[i] - times[i - 1], 10000u + 100u + VOVITRANSPORT_KEEPALIVE_GAP_MS) << channel << " " << i;
      EXPECT_GE(times[i] - times[i - 1], 1000u) << channel << " " << i;
    }
  }
}
