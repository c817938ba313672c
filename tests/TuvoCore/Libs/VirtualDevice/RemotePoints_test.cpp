// The exchange of points between controllers, in process: the device manager
// with the module on stack a, a scripted peer controller on stack b (its own
// session for "rpoint", answering as a test tells it), one test clock for the
// points, the manager's pass and both stacks.
#include "VirtualDevice/RemotePoints.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <functional>
#include <string>
#include <vector>

#include "Args/Args.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDeviceRig.h"
#include "cloud/VoviWire.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

const char* kNetwork = "11111111-2222-4333-8444-555555555555";
const char* kLocal = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";   // a device of the controller
const char* kRemote = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";  // a device of the peer
const char* kOther = "8d2e3f4a-5b6c-4d7e-8f90-1a2b3c4d5e6f";   // nobody's

struct Seen {
  int type = 0;
  std::string src, cmd, json;
  uint64_t at = 0;
};

class RemotePointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_EQ(0, Args_Init(0, nullptr));
    ComValue net = ParseValue(std::string("UUID(") + kNetwork + ")");
    vOviDevice_SetNetworkID(rig.session.da, &net);
    vOviDevice_SetNetworkID(rig.session.db, &net);
    ComValue function = StringValue("VirtualDevice");
    ComValue channel = ParseValue("UI8(0)");
    ASSERT_EQ(0, vOviDevice_CreateSession(rig.session.db, nullptr, &function, &channel, nullptr, &peer));
    peer->context = this;
    peer->jsonReceived = PeerReceived;
    rig.session.p.now = rig.now;
    rig.AddModel("MBS");
    ASSERT_EQ(0, rig.Create("MBS",
                            (std::string("{\"id\":\"") + kLocal +
                             "\",\"data\":{\"points\":[{\"name\":\"T\",\"type\":7},{\"name\":\"O\",\"type\":7,"
                             "\"direction\":1}]}}")
                                .c_str(),
                            &local));
    ASSERT_EQ(0, VirtualDevice_GetPoint(local, "T", &t));
    ASSERT_EQ(0, VirtualDevice_GetPoint(local, "O", &o));
    controllerId = ComValue_ToString_ex(&rig.session.controller);
    peerId = ComValue_ToString_ex(&rig.session.client);
  }
  void TearDown() override {
    if (peer != nullptr) vOviSession_RemoveCallbacks(peer, this);
    Args_Dispose();
  }

  static int PeerReceived(void* context, ComMessage* m, json_t* json, json_t** out, uint64_t now) {
    auto* self = static_cast<RemotePointsTest*>(context);
    Seen s;
    s.type = m->type;
    s.src = ValueText(m->src);
    const char* cmd = json_string_value(json_object_get(json, "cmd"));
    s.cmd = cmd != nullptr ? cmd : "";
    s.json = VirtualDeviceRig::Compact(json);
    s.at = now;
    self->seen.push_back(s);
    if (self->answer) *out = self->answer(s, json);
    return 0;
  }
  static int ReplyCame(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
    auto* self = static_cast<RemotePointsTest*>(context);
    if (event == ComMessage_Event_RESPONSE && argument != nullptr) {
      json_t* j = ComMessage_ReadJSON(static_cast<ComMessage*>(argument));
      self->replies.push_back(VirtualDeviceRig::Compact(j));
      json_decref(j);
    }
    return 0;
  }

  // The peer sends a message (to the controller, or to nobody with toAll).
  bool PeerSend(int type, const std::string& json, bool toAll = false) {
    json_t* j = json_loads(json.c_str(), JSON_DECODE_ANY, nullptr);
    if (j == nullptr) return false;
    ComMessage* m = nullptr;
    int rc = vOviSession_CreateJSONMessage(peer, toAll ? nullptr : &rig.session.controller, type, "rpoint", j, &m);
    json_decref(j);
    if (rc != 0) return false;
    if (!toAll) m->dst = rig.session.controller;
    rc = vOviSession_SendMessage(peer, m, 1000, 1, type == ComMessage_Type_Request ? ReplyCame : nullptr, this);
    if (rc != 0) vOviSession_DestroyMessage(peer, m);
    return rc == 0;
  }
  void Announce(const char* hash) {
    PeerSend(ComMessage_Type_UnAck, std::string("{\"v\":1,\"cmd\":\"announce\",\"hash\":\"") + hash + "\",\"count\":1}",
             true);
    Run(20);
  }
  // Runs the manager's pass and both stacks, in steps, on one clock.
  void Run(uint64_t ms, uint64_t step = 10) {
    for (uint64_t done = 0; done < ms; done += step) {
      rig.now += step;
      rig.session.p.now = rig.now;
      VirtualManager_Work(rig.now);
      rig.session.p.Tick();
    }
  }
  std::vector<Seen> Of(const std::string& cmd) const {
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.cmd == cmd) out.push_back(s);
    return out;
  }
  // The peer answers every "resolve" by listing these devices.
  void ServeDevices(std::vector<std::string> ids, const char* hash = "0000abcd") {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    std::string h = hash;
    answer = [list, h, ids](const Seen& s, json_t* json) -> json_t* {
      if (s.cmd != "resolve") return nullptr;
      const char* id = json_string_value(json_object_get(json, "id"));
      if (id != nullptr) {
        bool held = false;
        for (const std::string& mine : ids) held = held || mine == id;
        if (!held) return nullptr;
      }
      return json_loads(("{\"v\":1,\"cmd\":\"resolved\",\"ids\":[" + list + "],\"hash\":\"" + h + "\",\"count\":1}").c_str(),
                        0, nullptr);
    };
  }
  RemotePoints* State() { return RemotePoints_GetState(); }

  VirtualDeviceRig rig;
  vOviSession* peer = nullptr;
  VirtualDevice* local = nullptr;
  VirtualPoint* t = nullptr;
  VirtualPoint* o = nullptr;
  std::string controllerId, peerId;
  std::vector<Seen> seen;
  std::vector<std::string> replies;
  std::function<json_t*(const Seen&, json_t*)> answer;
};

TEST_F(RemotePointsTest, TheFirstAnnounceComesAfterTwoSecondsAndAChangeBringsTheNextOneForward) {
  // A fresh start: no local change pending.
  ASSERT_EQ(0, RemotePoints_Initialize(g_VirtualManager->peerSession));
  Run(1990);
  EXPECT_TRUE(Of("announce").empty());
  Run(100);
  ASSERT_EQ(1u, Of("announce").size());
  Seen a = Of("announce")[0];
  EXPECT_EQ(ComMessage_Type_UnAck, a.type);
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", VirtualManager_GetHash());
  EXPECT_EQ(std::string("{\"cmd\":\"announce\",\"count\":1,\"hash\":\"") + hash + "\",\"v\":1}", a.json);
  Run(5000);
  EXPECT_EQ(1u, Of("announce").size());  // the period is a minute
  rig.Create("MBS", "{\"name\":\"second\",\"data\":{}}");
  Run(1100);
  EXPECT_EQ(2u, Of("announce").size());
}

// A message the controller must not act on: a ping Request (normally answered)
// changed on its way in.
struct DropCase {
  const char* name;
  const char* body;
  std::function<void(ComMessage*, const ComValue& controller)> change;
};

TEST_F(RemotePointsTest, ForeignAndMalformedMessagesAreDroppedWithoutAReply) {
  Announce("00000001");  // the peer is known
  const DropCase cases[] = {
      {"own src", "{\"v\":1,\"cmd\":\"ping\"}", [](ComMessage* m, const ComValue& c) { m->src = c; }},
      {"other network", "{\"v\":1,\"cmd\":\"ping\"}",
       [](ComMessage* m, const ComValue&) { m->network = ParseValue("UUID(99999999-2222-4333-8444-555555555555)"); }},
      {"network not a uuid", "{\"v\":1,\"cmd\":\"ping\"}",
       [](ComMessage* m, const ComValue&) { m->network = StringValue("net"); }},
      {"v 2", "{\"v\":2,\"cmd\":\"ping\"}", nullptr},
      {"src not a uuid", "{\"v\":1,\"cmd\":\"ping\"}", [](ComMessage* m, const ComValue&) { m->src = StringValue("x"); }},
  };
  for (const DropCase& c : cases) {
    replies.clear();
    rig.session.p.filter = [&](int direction, ComMessage* m) {
      if (direction == 1 && c.change && m->method.type == ComValue_Type_STRING &&
          std::string(m->method.payload.text) == "rpoint")
        c.change(m, rig.session.controller);
      return true;
    };
    ASSERT_TRUE(PeerSend(ComMessage_Type_Request, c.body)) << c.name;
    Run(300);
    EXPECT_TRUE(replies.empty()) << c.name << ": " << (replies.empty() ? "" : replies[0]);
  }
  rig.session.p.filter = nullptr;
  replies.clear();
  ASSERT_TRUE(PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"ping\"}"));
  Run(300);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ("{\"code\":0,\"data\":{\"cmd\":\"pong\",\"id\":\"" + controllerId + "\",\"v\":1}}", replies[0]);
}

TEST_F(RemotePointsTest, OnlyAKnownPeerSetsOrGetsLocalPoints) {
  std::string dst = std::string(kLocal) + ".T";
  ComValue v;
  ComValue_SetInt32(&v, 5);
  VirtualPoint_SetValue(t, &v);
  // A member of the network that never announced: nothing happens.
  ASSERT_TRUE(PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":\"" + dst + "\",\"value\":\"I32(7)\"}"));
  ASSERT_TRUE(PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"get\",\"src\":\"" + dst + "\"}"));
  Run(300);
  EXPECT_STREQ("I32(0)", ComValue_ToString(&t->written));
  EXPECT_TRUE(replies.empty());
  // Once it announced, it may.
  Announce("00000001");
  ASSERT_TRUE(PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":\"" + dst + "\",\"value\":\"I32(7)\"}"));
  ASSERT_TRUE(PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"get\",\"src\":\"" + dst + "\"}"));
  Run(300);
  EXPECT_STREQ("I32(7)", ComValue_ToString(&t->written));
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ("{\"code\":0,\"data\":{\"cmd\":\"value\",\"src\":\"" + dst + "\",\"v\":1,\"value\":\"I32(5)\"}}", replies[0]);
}

TEST_F(RemotePointsTest, ABadValueWarnsAtMostOnceIn30sAndForeignDestinationsSilently) {
  Announce("00000001");
  std::string dst = std::string(kLocal) + ".T";
  const char* bad[] = {"GARBAGE(x)", "NONE()", "I32(x)"};
  for (const char* value : bad)
    PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":\"" + dst + "\",\"value\":\"" + value + "\"}");
  PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":\"" + dst + "\",\"value\":\"" +
                                      std::string(161, 'A') + "\"}");
  Run(100);
  const std::string line = "RemotePoints: set from " + peerId + ": bad value for " + dst + ", dropped";
  EXPECT_EQ(1, rig.LogCount(line));
  // Not a local device, no such point, dst not text: dropped without a word.
  PeerSend(ComMessage_Type_UnAck, std::string("{\"v\":1,\"cmd\":\"set\",\"dst\":\"") + kOther + ".T\",\"value\":\"x\"}");
  PeerSend(ComMessage_Type_UnAck, std::string("{\"v\":1,\"cmd\":\"set\",\"dst\":\"") + kLocal + ".Nope\",\"value\":\"x\"}");
  PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":42,\"value\":\"x\"}");
  Run(29000);
  PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":\"" + dst + "\",\"value\":\"GARBAGE(x)\"}");
  Run(100);
  EXPECT_EQ(1, rig.LogCount("bad value for"));
  Run(1000);
  Announce("00000001");
  PeerSend(ComMessage_Type_UnAck, "{\"v\":1,\"cmd\":\"set\",\"dst\":\"" + dst + "\",\"value\":\"GARBAGE(x)\"}");
  Run(100);
  EXPECT_EQ(2, rig.LogCount(line));
}

TEST_F(RemotePointsTest, AKnownPeerGets64MessagesAWindowAndAStrangerIsNotCounted) {
  for (int i = 0; i < 100; i++) PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"ping\"}");
  Run(200);
  EXPECT_EQ(100u, replies.size());  // not in the peer table: not limited
  Run(1000);
  Announce("00000001");
  replies.clear();
  for (int i = 0; i < 100; i++) PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"ping\"}");
  Run(200);
  EXPECT_EQ(64u, replies.size());
  Run(1000);
  replies.clear();
  PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"ping\"}");
  Run(100);
  EXPECT_EQ(1u, replies.size());  // a new window
}

TEST_F(RemotePointsTest, TheQueueKeepsOneValuePerDestinationAndReplacesTheOldest) {
  ComValue v;
  std::string first = std::string(kRemote) + ".I";
  ComValue_SetInt32(&v, 1);
  ASSERT_EQ(0, RemotePoints_Send(first.c_str(), &v));
  rig.Advance(5);
  ComValue_SetInt32(&v, 2);
  ASSERT_EQ(0, RemotePoints_Send(first.c_str(), &v));
  int used = 0;
  for (const RemotePointsSend& e : State()->sends) used += e.used;
  EXPECT_EQ(1, used);
  // 31 more destinations fill the queue, one more replaces the oldest (the first).
  for (int i = 0; i < 32; i++) {
    rig.Advance(1);
    std::string dst = std::string(kRemote) + ".P" + std::to_string(i);
    ASSERT_EQ(0, RemotePoints_Send(dst.c_str(), &v));
  }
  bool firstLeft = false;
  used = 0;
  for (const RemotePointsSend& e : State()->sends) {
    used += e.used;
    if (e.used && first == e.destination) firstLeft = true;
  }
  EXPECT_EQ(32, used);
  EXPECT_FALSE(firstLeft);
  EXPECT_EQ(-3, RemotePoints_Send("no-point-name", &v));
  EXPECT_EQ(-3, RemotePoints_Send("not-a-uuid-at-all-but-long-enough-xx.T", &v));

  // Once the peer lists the device, the latest value goes out.
  ComValue_SetInt32(&v, 9);
  ASSERT_EQ(0, RemotePoints_Send(first.c_str(), &v));
  ServeDevices({kRemote});
  Run(3000);
  std::vector<Seen> sets = Of("set");
  int toFirst = 0;
  for (const Seen& s : sets)
    if (s.json.find("\"dst\":\"" + first + "\"") != std::string::npos) {
      toFirst++;
      EXPECT_EQ("{\"cmd\":\"set\",\"dst\":\"" + first + "\",\"v\":1,\"value\":\"I32(9)\"}", s.json);
      EXPECT_EQ(ComMessage_Type_UnAck, s.type);
    }
  EXPECT_EQ(1, toFirst);
  EXPECT_EQ(32u, sets.size());
}

TEST_F(RemotePointsTest, PulledValuesComeFromTheRequestedSourceWhateverTheReplySays) {
  ServeDevices({kRemote});
  auto resolve = answer;
  int n = 0;
  answer = [&](const Seen& s, json_t* json) -> json_t* {
    if (s.cmd == "get")
      return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "value", "src", "ffffffff-ffff-4fff-8fff-ffffffffffff.X",
                       "value", (std::string("I32(") + std::to_string(++n) + ")").c_str());
    return resolve(s, json);
  };
  std::string src = std::string(kRemote) + ".O";
  ComValue out;
  EXPECT_EQ(-100, RemotePoints_GetCached(src.c_str(), &out));
  EXPECT_EQ(-2, RemotePoints_GetCached("junk", &out));
  EXPECT_EQ(-2, RemotePoints_GetCached((std::string(kRemote) + ".").c_str(), &out));
  Run(1000);
  ASSERT_EQ(0, RemotePoints_GetCached(src.c_str(), &out));
  EXPECT_STREQ("I32(1)", ComValue_ToString(&out));
  // A "get" every 2000 ms while the source is read.
  for (int i = 0; i < 6; i++) {
    Run(1000);
    RemotePoints_GetCached(src.c_str(), &out);
  }
  std::vector<Seen> gets = Of("get");
  ASSERT_GE(gets.size(), 4u);
  EXPECT_EQ(2000u, gets[2].at - gets[1].at);
  EXPECT_EQ("{\"cmd\":\"get\",\"src\":\"" + src + "\",\"v\":1}", gets[0].json);
  EXPECT_EQ(ComMessage_Type_Request, gets[0].type);
  // Unread for 10 s, the source is dropped and no more "get" goes out.
  Run(11500);
  size_t count = Of("get").size();
  Run(5000);
  EXPECT_EQ(count, Of("get").size());
  for (const RemotePointsSource& e : State()->sources) EXPECT_FALSE(e.used);
}

TEST_F(RemotePointsTest, ASourceThatStopsAnsweringIsReportedStaleOnceUntilAFreshValueCame) {
  ServeDevices({kRemote});
  auto resolve = answer;
  bool silent = false;
  answer = [&](const Seen& s, json_t* json) -> json_t* {
    if (s.cmd == "get") return silent ? nullptr : json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "value", "value", "I32(3)");
    return resolve(s, json);
  };
  std::string src = std::string(kRemote) + ".O";
  ComValue out;
  auto readFor = [&](int seconds) {
    for (int i = 0; i < seconds; i++) {
      RemotePoints_GetCached(src.c_str(), &out);
      Run(1000);
    }
  };
  readFor(3);
  ASSERT_EQ(0, RemotePoints_GetCached(src.c_str(), &out));
  silent = true;
  readFor(25);
  const std::string line = "RemotePoints: source " + src + " stale (no value for ";
  EXPECT_EQ(1, rig.LogCount(line));
  EXPECT_EQ(-100, RemotePoints_GetCached(src.c_str(), &out));
  silent = false;
  readFor(3);
  EXPECT_EQ(1, rig.LogCount(line));
  silent = true;
  readFor(15);
  EXPECT_EQ(2, rig.LogCount(line));
}

TEST_F(RemotePointsTest, AnUnchangedHashSyncsNothingAndAChangedOneDropsWhatIsMissing) {
  ServeDevices({kRemote, kOther}, "00000001");
  Announce("00000001");
  Run(100);
  ASSERT_EQ(1u, Of("resolve").size());
  EXPECT_EQ("{\"cmd\":\"resolve\",\"v\":1}", Of("resolve")[0].json);
  uuid p;
  EXPECT_EQ(0, RemotePoints_Resolve(kRemote, &p));
  EXPECT_EQ(peerId, p.text);
  EXPECT_EQ(0, RemotePoints_Resolve(kOther, nullptr));
  Announce("00000001");
  Run(100);
  EXPECT_EQ(1u, Of("resolve").size());
  ServeDevices({kRemote}, "00000002");
  Announce("00000002");
  Run(100);
  EXPECT_EQ(2u, Of("resolve").size());
  EXPECT_EQ(0, RemotePoints_Resolve(kRemote, nullptr));
  EXPECT_EQ(1, RemotePoints_Resolve(kOther, nullptr));  // no longer listed: asked for again
  EXPECT_EQ(-3, RemotePoints_Resolve("nope", nullptr));
  EXPECT_EQ(-1, RemotePoints_Resolve(nullptr, nullptr));
}

// A peer whose answer never matches its own announcement (here: another
// hash) is not asked again at each announcement: the next sync waits 5 s,
// then twice as long each time, with one line; a matching answer ends it.
TEST_F(RemotePointsTest, AnAnswerOutOfStepWithTheAnnouncementIsAskedForAtAGrowingPace) {
  ServeDevices({kRemote}, "0000000f");
  uint64_t start = rig.now;
  while (rig.now < start + 40000) {
    Announce("00000001");
    Run(80);
  }
  std::vector<uint64_t> at;
  for (const Seen& s : Of("resolve")) at.push_back(s.at - start);
  ASSERT_GE(at.size(), 3u);
  EXPECT_LE(at.size(), 5u) << "one an announcement would be 400";
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], (uint64_t)REMOTEPOINTS_SYNC_RETRY_MS) << i;
  for (size_t i = 2; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], at[i - 1] - at[i - 2]) << i;
  EXPECT_EQ(1, rig.LogCount("answers no device set for its announcement"));
  // Its answer matches again: once the wait is over it is in step and asked no more.
  ServeDevices({kRemote}, "00000001");
  size_t asked = Of("resolve").size();
  while (rig.now < start + 120000 && Of("resolve").size() == asked) {
    Announce("00000001");
    Run(80);
  }
  ASSERT_EQ(asked + 1, Of("resolve").size());
  for (int i = 0; i < 50; i++) {
    Announce("00000001");
    Run(80);
  }
  EXPECT_EQ(asked + 1, Of("resolve").size());
  EXPECT_EQ(1, rig.LogCount("answers no device set for its announcement"));
}

// A peer that is in step again (its announcements match the set it gave) ends
// the episode: a later answer out of step is a new one, logged, and waits 5 s.
TEST_F(RemotePointsTest, APeerInStepAgainEndsTheEpisode) {
  // The peer's set changes between its announcement and the answer: out of step once.
  ServeDevices({kRemote}, "00000002");
  Announce("00000001");
  Run(80);
  ASSERT_EQ(1u, Of("resolve").size());
  EXPECT_EQ(1, rig.LogCount("answers no device set for its announcement"));
  // Its announcements match what it answered: in step, for a while.
  uint64_t start = rig.now;
  while (rig.now < start + 60000) {
    Announce("00000002");
    Run(80);
  }
  ASSERT_EQ(1u, Of("resolve").size());
  // A change whose answer is out of step again: a new episode, with its line.
  ServeDevices({kRemote}, "0000000f");
  Announce("00000003");
  Run(80);
  ASSERT_EQ(2u, Of("resolve").size());
  EXPECT_EQ(2, rig.LogCount("answers no device set for its announcement"));
  uint64_t refused = Of("resolve")[1].at;
  while (rig.now < refused + 20000 && Of("resolve").size() == 2) {
    Announce("00000003");
    Run(80);
  }
  ASSERT_EQ(3u, Of("resolve").size());
  EXPECT_LE(Of("resolve")[2].at - refused, (uint64_t)REMOTEPOINTS_SYNC_RETRY_MS + 200);
}

TEST_F(RemotePointsTest, AnUnansweredResolveBacksOffAndIsNegativeCached) {
  uint64_t start = rig.now;
  for (int i = 0; i < 45; i++) {
    RemotePoints_Resolve(kOther, nullptr);
    Run(1000, 10);
  }
  std::vector<uint64_t> at;
  for (const Seen& s : Of("resolve")) {
    EXPECT_EQ(std::string("{\"cmd\":\"resolve\",\"id\":\"") + kOther + "\",\"v\":1}", s.json);
    at.push_back((s.at - start) / 1000);
  }
  ASSERT_EQ(4u, at.size());
  EXPECT_EQ(0u, at[0]);
  EXPECT_EQ(4u, at[1]);
  EXPECT_EQ(9u, at[2]);
  EXPECT_NEAR(42.0, (double)at[3], 1.0);
  EXPECT_EQ(1, rig.LogCount(std::string("RemotePoints: ") + kOther + " unresolved after 3 queries, negative-cached for 30s"));
}

TEST_F(RemotePointsTest, PeersExpireAfter210sIdleQueriesAfter60s) {
  ServeDevices({kRemote});
  Announce("00000001");
  Run(100);
  ASSERT_EQ(0, RemotePoints_Resolve(kRemote, nullptr));
  Run(209000, 100);
  EXPECT_EQ(0, RemotePoints_Resolve(kRemote, nullptr));
  answer = nullptr;  // the peer falls silent
  Run(2000, 100);
  EXPECT_EQ(1, RemotePoints_Resolve(kRemote, nullptr));
  for (const RemotePointsPeer& e : State()->peers) EXPECT_FALSE(e.used);

  // One query, never used again: kept for a minute after its last use.
  RemotePoints_Resolve(kOther, nullptr);
  Run(59000, 100);
  bool present = false;
  for (const RemotePointsQuery& q : State()->queries) present = present || (q.used && std::string(q.device.text) == kOther);
  EXPECT_TRUE(present);
  Run(2000, 100);
  present = false;
  for (const RemotePointsQuery& q : State()->queries) present = present || (q.used && std::string(q.device.text) == kOther);
  EXPECT_FALSE(present);
}

TEST_F(RemotePointsTest, ResolveIsAnsweredOnlyForLocalDevicesAndListsThemAll) {
  Announce("00000001");
  replies.clear();
  PeerSend(ComMessage_Type_Request, std::string("{\"v\":1,\"cmd\":\"resolve\",\"id\":\"") + kOther + "\"}");
  PeerSend(ComMessage_Type_Request, "{\"v\":1,\"cmd\":\"resolve\",\"id\":\"not-a-uuid\"}");
  Run(300);
  EXPECT_TRUE(replies.empty());
  PeerSend(ComMessage_Type_Request, std::string("{\"v\":1,\"cmd\":\"resolve\",\"id\":\"") + kLocal + "\"}");
  Run(300);
  ASSERT_EQ(1u, replies.size());
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", VirtualManager_GetHash());
  EXPECT_EQ(std::string("{\"code\":0,\"data\":{\"cmd\":\"resolved\",\"count\":1,\"hash\":\"") + hash + "\",\"id\":\"" +
                kLocal + "\",\"ids\":[\"" + kLocal + "\"],\"v\":1}}",
            replies[0]);
}

TEST_F(RemotePointsTest, AConnectedPointDeliversItsValueToThePeer) {
  ServeDevices({kRemote});
  Announce("00000001");
  ASSERT_EQ(0, VirtualDevice_ConnectPoint(local, "O", (std::string(kRemote) + ".I").c_str()));
  ComValue v;
  ComValue_SetInt32(&v, 41);
  VirtualPoint_SetValue(o, &v);
  Run(500);
  std::vector<Seen> sets = Of("set");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(std::string("{\"cmd\":\"set\",\"dst\":\"") + kRemote + ".I\",\"v\":1,\"value\":\"I32(41)\"}", sets[0].json);
}

TEST_F(RemotePointsTest, TheLabDeviceTakesItsPointsAndItsConnections) {
  ASSERT_EQ(0, Args_Add("rp-dev", "alpha"));
  ASSERT_EQ(0, Args_Add("rp-connect", "beta"));
  ASSERT_EQ(0, Args_Add("rp-drive", "2"));
  Run(3500, 50);
  uuid lab, beta;
  RemotePoints_LabDeviceID("alpha", &lab);
  RemotePoints_LabPeerID("beta", &beta);
  EXPECT_STREQ("7d0b83fd-e36b-48f2-eb1c-0ec66d0b4775", lab.text);
  EXPECT_STREQ("572bd7b8-d689-5332-b403-d7436a9f5c60", beta.text);
  RemotePoints_LabPeerID(kOther, &beta);
  EXPECT_STREQ(kOther, beta.text);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(0, VirtualManager_GetDeviceByID(lab.text, &device));
  EXPECT_STREQ("RPLAB", device->model->id);
  EXPECT_EQ(4u, device->points.count);
  VirtualPoint* p = nullptr;
  ASSERT_EQ(0, VirtualDevice_GetPoint(device, "P", &p));
  EXPECT_STREQ("BOOL(True)", ComValue_ToString(&p->pulse));
  VirtualPoint* out = nullptr;
  ASSERT_EQ(0, VirtualDevice_GetPoint(device, "O", &out));
  EXPECT_EQ(1, VirtualPoint_IsConnected(out, "572bd7b8-d689-5332-b403-d7436a9f5c60.I"));
  // Driven every 2 s: O counts, PO alternates.
  VirtualPoint* po = nullptr;
  ASSERT_EQ(0, VirtualDevice_GetPoint(device, "PO", &po));
  int first = out->value.payload.i32;
  EXPECT_GE(first, 1);
  EXPECT_STREQ(first % 2 == 1 ? "BOOL(True)" : "BOOL(False)", ComValue_ToString(&po->value));
  Run(2000, 50);
  EXPECT_EQ(first + 1, out->value.payload.i32);
}

TEST_F(RemotePointsTest, PingSwitchAndItsOutcomes) {
  ASSERT_EQ(0, Args_Add("rp-ping", "nope"));
  Run(10500, 50);
  EXPECT_EQ(3, rig.LogCount("RemotePoints: rp-ping argument \"nope\" is not a uuid"));
  EXPECT_TRUE(Of("ping").empty());
  Args_Dispose();
  ASSERT_EQ(0, Args_Add("rp-ping", peerId.c_str()));
  answer = [](const Seen& s, json_t*) -> json_t* {
    return s.cmd == "ping" ? json_pack("{s:i, s:s}", "v", 1, "cmd", "nah") : nullptr;
  };
  Run(5000, 50);
  ASSERT_GE(Of("ping").size(), 1u);
  EXPECT_EQ(ComMessage_Type_Request, Of("ping")[0].type);
  EXPECT_EQ(1, rig.LogCount("RemotePoints: rpoint response without pong (cmd \"nah\")"));
  answer = nullptr;
  Run(9000, 50);
  EXPECT_EQ(1, rig.LogCount("RemotePoints: rpoint ping timed out"));
}

TEST_F(RemotePointsTest, FuzzBurstsFollowTheTable) {
  ASSERT_EQ(0, Args_Add("rp-fuzz", peerId.c_str()));
  Run(100, 10);
  ASSERT_GE(seen.size(), 30u);
  EXPECT_EQ("{\"cmd\":\"set\",\"v\":1}", seen[0].json);
  EXPECT_EQ(ComMessage_Type_Request, seen[8].type);
  EXPECT_EQ("[\"cmd\",\"set\"]", seen[18].json);
  EXPECT_EQ(std::string(299, 'A'), seen[7].json.substr(seen[7].json.find("\"value\":\"") + 9, 299));
}

}  // namespace
