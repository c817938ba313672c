// Two real controllers on one network, each in a sandbox of its own (own /etc,
// /tmp and storage folder) but in one network namespace, both linked to the
// router stand-in on 127.0.0.1: "alpha" (index 0) and "beta" (index 1) exchange
// the points of their lab devices ("rp-" switches). The router's tap shows the
// "rpoint" traffic, its drop filter silences one side; the test client reads
// points the way an owner's app does.
#include <gtest/gtest.h>
#include <jansson.h>

#include <regex>
#include <string>
#include <vector>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

const char* kAlphaId = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kBetaId = "a3d1e733-0001-0000-0000-0254564f0001";
const char* kAlphaLab = "7d0b83fd-e36b-48f2-eb1c-0ec66d0b4775";
const char* kBetaLab = "572bd7b8-d689-5332-b403-d7436a9f5c60";
const char* kNetwork = "6a0e2c4d-8b1f-4e3a-9c5d-7f1e2d3c4b5a";

struct Tapped {
  uint64_t at = 0;  // steady ms
  int type = 0;
  std::string src, dst;
  json_t* json = nullptr;  // owned by the test's list
  std::string text;
  const char* cmd() const {
    const char* c = json_string_value(json_object_get(json, "cmd"));
    if (c == nullptr) c = json_string_value(json_object_get(json_object_get(json, "data"), "cmd"));
    return c != nullptr ? c : "";
  }
};

class RemotePointsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BecomeSubreaper());
    ASSERT_TRUE(rig.SetUp());
    ASSERT_TRUE(owner.ok());
    rig.router.SetTap([this](int, const WireMessage& m) {
      if (m.MethodText() != "rpoint" || m.body.empty() || m.body[0] == 0) return;
      Tapped t;
      t.at = SteadyMs();
      t.type = m.type;
      t.src = Present(m.src) ? ComValue_ToString_ex(&m.src) : "";
      t.dst = Present(m.dst) ? ComValue_ToString_ex(&m.dst) : "";
      size_t end = m.body.find('\0');
      t.text = m.body.substr(0, end);
      t.json = json_loads(t.text.c_str(), JSON_DECODE_ANY, nullptr);
      tapped.push_back(t);
    });
  }
  void TearDown() override {
    for (Tapped& t : tapped) json_decref(t.json);
  }
  // Both controllers' files: the same network, index 0 and 1, the test owner.
  bool Prepare(ControllerSandbox& box, int index, const char* id) {
    char config[512];
    snprintf(config, sizeof config,
             "{\"version\":1,\"id\":\"%s\",\"network\":\"UUID(%s)\",\"index\":%d,\"name\":\"VQX01\"}", id, kNetwork,
             index);
    std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                       ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
    RunCommand("mkdir -p '" + box.Etc("tuvo") + "'");
    return WriteFile(box.StorageFile("config.json"), config) && WriteOwnerRecord(box.Etc("tuvo/owner.trust"), desc);
  }
  bool Known(const char* id) {
    std::string want = std::string("UUID(") + id + ")";
    for (const std::string& k : rig.router.KnownIds())
      if (k == want) return true;
    return false;
  }
  // alpha with its arguments, then beta with its own; both known to the router.
  bool StartBoth(const std::vector<std::string>& alpha, const std::vector<std::string>& beta) {
    if (!Prepare(rig.box, 0, kAlphaId)) return false;
    if (!rig.Start(alpha)) return false;
    if (!rig.SetUpSecond() || !Prepare(*rig.second, 1, kBetaId) || !rig.StartSecond(beta)) return false;
    if (!rig.ConnectClient()) return false;
    rig.client.SetNetwork(ParseValue(std::string("UUID(") + kNetwork + ")"));
    // Two ASan-built programs make their keys at start-up: slow on a loaded machine.
    return rig.WaitFor([&] { return Known(kAlphaId) && Known(kBetaId); }, 60000);
  }
  SessionTarget Devices(const char* id) {
    SessionTarget t;
    t.device = ParseValue(std::string("UUID(") + id + ")");
    t.function = ParseValue("STRING(Core)");
    t.channel = ParseValue("STRING(VirtualDevice)");
    t.network = ParseValue(std::string("UUID(") + kNetwork + ")");
    return t;
  }
  std::string Call(const char* id, const std::string& method, const std::string& json, int timeoutMs = 3000) {
    ClientReply r;
    rig.client.Request(Devices(id), method, json, &r, timeoutMs, &owner.signer());
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  // The same over an encrypted session to that controller (opened on first
  // use), the only way a write, a setting or a link is taken.
  std::string SecureCall(const char* id, const std::string& method, const std::string& json) {
    ClientReply r;
    if (!rig.client.encrypted()) {
      SessionTarget t = Devices(id);
      t.channel = ComValue{};
      EXPECT_TRUE(rig.Encrypt(t)) << Log(rig.box);
    }
    rig.client.EncryptedRequest(ParseValue("STRING(VirtualDevice)"), method, json, &r, 5000, &owner.signer());
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  // The current value of a point as "point" "get" answers it ("" when none).
  std::string PointValue(const char* device, const char* lab, const char* point) {
    std::string reply = Call(device, "point", std::string("{\"cmd\":\"get\",\"id\":\"") + lab + "." + point + "\"}");
    json_t* j = json_loads(reply.c_str(), 0, nullptr);
    const char* v = json_string_value(json_object_get(json_object_get(j, "data"), "value"));
    std::string out = v != nullptr ? v : "";
    json_decref(j);
    return out;
  }
  static std::string VirtualDeviceCompact(const json_t* j) {
    if (j == nullptr) return "";
    char* t = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = t != nullptr ? t : "";
    free(t);
    return out;
  }
  std::vector<const Tapped*> From(const char* src, const std::string& cmd, int type = -1) {
    std::vector<const Tapped*> out;
    for (const Tapped& t : tapped)
      if (t.src == src && cmd == t.cmd() && (type < 0 || t.type == type)) out.push_back(&t);
    return out;
  }
  std::string Log(ControllerSandbox& box) { return FileText(box.StorageFile("N_cur.log")); }

  TestOwner owner{3, "owner@example.test"};
  ControllerRig rig;
  std::vector<Tapped> tapped;
};

TEST_F(RemotePointsProgramTest, PushedValuesReachThePeersPoint) {
  ASSERT_TRUE(StartBoth({"rp-dev=alpha", "rp-connect=beta", "rp-drive=1", std::string("rp-ping=") + kBetaId},
                        {"rp-dev=beta", "rp-watch=1", "rp-ping=nope", "rp-resolve=0e1d2c3b-4a59-4687-9766-554433221100"}))
      << rig.box.Output();
  uint64_t start = SteadyMs();
  // Beta's I follows alpha's O, which counts up once a second.
  std::string first;
  ASSERT_TRUE(rig.WaitFor([&] { first = PointValue(kBetaId, kBetaLab, "I"); return first != "" && first != "I32(0)"; },
                          60000))
      << Log(*rig.second);
  std::string later;
  EXPECT_TRUE(rig.WaitFor([&] { later = PointValue(kBetaId, kBetaLab, "I"); return later != first; }, 3000)) << later;

  // Each side announced (UnAck, no destination), and was asked for its set.
  for (const char* id : {kAlphaId, kBetaId}) {
    auto announces = From(id, "announce");
    ASSERT_FALSE(announces.empty()) << id;
    const Tapped* a = announces.back();
    EXPECT_EQ(5, a->type);
    EXPECT_EQ("", a->dst);
    EXPECT_TRUE(std::regex_match(a->text, std::regex("\\{\"v\":1,\"cmd\":\"announce\",\"hash\":\"[0-9a-f]{8}\",\"count\":\\d+\\}")))
        << a->text;
  }
  bool synced = false;
  for (const Tapped* r : From(kBetaId, "resolved"))
    synced = synced || (r->dst == kAlphaId && r->text.find(kBetaLab) != std::string::npos);
  EXPECT_TRUE(synced) << "beta listed its lab device to alpha";
  bool askedWithoutId = false;
  for (const Tapped* r : From(kAlphaId, "resolve", 8))
    askedWithoutId = askedWithoutId || (r->dst == kBetaId && json_object_get(r->json, "id") == nullptr);
  EXPECT_TRUE(askedWithoutId);

  // "set" once a second, UnAck to beta, the value rising by one.
  auto toI = [&] {
    std::vector<const Tapped*> out;
    for (const Tapped* s : From(kAlphaId, "set", 5))
      if (s->text.find(std::string(kBetaLab) + ".I\"") != std::string::npos) out.push_back(s);
    return out;
  };
  EXPECT_TRUE(rig.WaitFor([&] { return toI().size() >= 4; }, 8000));
  auto sets = toI();
  ASSERT_GE(sets.size(), 3u);
  std::regex set(std::string("\\{\"v\":1,\"cmd\":\"set\",\"dst\":\"") + kBetaLab + "\\.I\",\"value\":\"I32\\((\\d+)\\)\"\\}");
  std::vector<int> n;
  for (const Tapped* s : sets) {
    std::smatch m;
    if (std::regex_match(s->text, m, set)) n.push_back(std::stoi(m[1]));
    EXPECT_EQ(kBetaId, s->dst);
  }
  ASSERT_GE(n.size(), 3u);
  for (size_t i = 1; i < n.size(); i++) EXPECT_EQ(n[i - 1] + 1, n[i]);

  // Pings: alpha's get their pong, beta's argument is no uuid. An id nobody
  // holds is asked for at t, t+4 s and t+9 s, then negative-cached.
  rig.WaitFor([&] { return SteadyMs() > start + 16000; }, 20000);
  auto pongs = From(kBetaId, "pong");
  ASSERT_GE(pongs.size(), 2u);
  EXPECT_EQ(std::string("{\"code\":0,\"data\":{\"v\":1,\"cmd\":\"pong\",\"id\":\"") + kBetaId + "\"}}", pongs[0]->text);
  EXPECT_NEAR(5000.0, (double)(pongs[1]->at - pongs[0]->at), 1500.0);
  EXPECT_EQ(std::string::npos, Log(rig.box).find("rp-ping"));
  EXPECT_GE(CountOf(Log(*rig.second), "RemotePoints: rp-ping argument \"nope\" is not a uuid"), 2u);
  EXPECT_TRUE(From(kBetaId, "ping").empty());
  std::vector<uint64_t> asked;
  for (const Tapped* r : From(kBetaId, "resolve", 8))
    if (r->text.find("0e1d2c3b-4a59-4687-9766-554433221100") != std::string::npos) asked.push_back(r->at);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_NEAR(4000.0, (double)(asked[1] - asked[0]), 1500.0);
  EXPECT_NEAR(9000.0, (double)(asked[2] - asked[0]), 2000.0);
  EXPECT_TRUE(rig.WaitFor(
      [&] {
        return Log(*rig.second).find("RemotePoints: 0e1d2c3b-4a59-4687-9766-554433221100 unresolved after 3 queries, "
                                     "negative-cached for 30s") != std::string::npos;
      },
      5000));
  EXPECT_TRUE(rig.box.Quit(20000));
  EXPECT_TRUE(rig.second->Quit(20000));
}

TEST_F(RemotePointsProgramTest, PulledValuesFollowTheSourceUntilTheConnectionIsDropped) {
  ASSERT_TRUE(StartBoth({"rp-dev=alpha", "rp-connect-pull=beta", "rp-watch=1", "rp-pull-drop=8"},
                        {"rp-dev=beta", "rp-drive=1", "rp-evil-echo=1"}))
      << rig.box.Output();
  std::string path = rig.box.StorageFile(std::string("virtual/") + kAlphaLab + ".RPLAB");
  ASSERT_TRUE(rig.WaitFor([&] { return FileText(path).find(std::string(kBetaLab) + ".O") != std::string::npos; }, 60000));
  uint64_t connected = SteadyMs();
  // Alpha's I follows beta's O although every reply names a foreign source.
  std::string first;
  ASSERT_TRUE(rig.WaitFor([&] { first = PointValue(kAlphaId, kAlphaLab, "I"); return first != "" && first != "I32(0)"; },
                          8000))
      << Log(rig.box);
  // A point that pulls takes no writes.
  EXPECT_EQ("{\"code\":1,\"data\":\"Failed to write value!\"}",
            SecureCall(kAlphaId, "point", std::string("{\"cmd\":\"write\",\"id\":\"") + kAlphaLab + ".I\",\"value\":\"I32(5)\"}"));
  // The connection leaves the file 8 s after the lab device was ready.
  ASSERT_TRUE(rig.WaitFor([&] { return FileText(path).find(std::string(kBetaLab) + ".O") == std::string::npos; }, 60000));
  EXPECT_NEAR(8000.0, (double)(SteadyMs() - connected), 2000.0);
  uint64_t dropped = SteadyMs();
  rig.WaitFor([&] { return SteadyMs() > dropped + 14000; }, 16000);

  auto gets = From(kAlphaId, "get", 8);
  ASSERT_GE(gets.size(), 3u);
  EXPECT_EQ(std::string("{\"v\":1,\"cmd\":\"get\",\"src\":\"") + kBetaLab + ".O\"}", gets[0]->text);
  EXPECT_NEAR(2000.0, (double)(gets[2]->at - gets[1]->at), 500.0);
  // No "get" once the source went 10 s unused.
  EXPECT_LT(gets.back()->at, dropped + 12000);
  auto values = From(kBetaId, "value");
  ASSERT_FALSE(values.empty());
  EXPECT_NE(std::string::npos, values[0]->text.find("\"src\":\"ffffffff-ffff-4fff-8fff-ffffffffffff.X\""));
  EXPECT_TRUE(rig.box.Quit(20000));
  EXPECT_TRUE(rig.second->Quit(20000));
}

TEST_F(RemotePointsProgramTest, ASilencedSourceIsReportedStaleOnce) {
  ASSERT_TRUE(StartBoth({"rp-dev=alpha", "rp-connect-pull=beta", "rp-watch=1"}, {"rp-dev=beta", "rp-drive=1"}))
      << rig.box.Output();
  ASSERT_TRUE(rig.WaitFor([&] { std::string v = PointValue(kAlphaId, kAlphaLab, "I"); return v != "" && v != "I32(0)"; },
                          60000))
      << Log(rig.box);
  // Beta's replies no longer pass the router.
  ComValue beta = ParseValue(std::string("UUID(") + kBetaId + ")");
  uint64_t since = 0;
  rig.router.SetDropFilter([&](int, const WireMessage& m) {
    bool drop = SameValue(m.src, beta) && m.MethodText() == "rpoint" && m.type == 9;
    if (drop && since == 0) since = SteadyMs();
    return drop;
  });
  const std::string line = std::string("RemotePoints: source ") + kBetaLab + ".O stale (no value for ";
  ASSERT_TRUE(rig.WaitFor([&] { return Log(rig.box).find(line) != std::string::npos; }, 60000)) << Log(rig.box);
  std::regex seconds(std::string("source ") + kBetaLab + "\\.O stale \\(no value for (\\d+)s\\), points hold their last committed value");
  std::smatch m;
  std::string log = Log(rig.box);
  ASSERT_TRUE(std::regex_search(log, m, seconds));
  int s = std::stoi(m[1]);
  EXPECT_TRUE(s == 10 || s == 11) << s;
  rig.WaitFor([&] { return false; }, 4000);
  EXPECT_EQ(1u, CountOf(Log(rig.box), line));
  EXPECT_TRUE(rig.box.Quit(20000));
  EXPECT_TRUE(rig.second->Quit(20000));
}

TEST_F(RemotePointsProgramTest, FuzzIsAnsweredByNothingAndRateLimited) {
  ASSERT_TRUE(StartBoth({"rp-dev=alpha", std::string("rp-fuzz=") + kBetaId}, {"rp-dev=beta"})) << rig.box.Output();
  // Beta counts alpha as a peer once alpha announced; from then on at most
  // 64 of its messages a second pass.
  ASSERT_TRUE(rig.WaitFor([&] { return !From(kAlphaId, "announce").empty(); }, 60000));
  // 30 every 100 ms while alpha's loop keeps its pace; counted until there is
  // plenty rather than over a fixed time, since a loaded machine slows it.
  uint64_t from = SteadyMs();
  auto fuzz = [&] {
    size_t n = 0;
    for (const Tapped& t : tapped)
      if (t.src == kAlphaId && t.at > from) n++;
    return n;
  };
  EXPECT_TRUE(rig.WaitFor([&] { return fuzz() > 400; }, 30000)) << fuzz();
  // Beta answers none of it: every reply of beta's goes to a sync of its own.
  for (const Tapped& t : tapped)
    if (t.src == kBetaId && t.type == 9) {
      EXPECT_EQ(std::string("resolved"), t.cmd()) << t.text;
    }
  std::string log = Log(*rig.second);
  EXPECT_EQ(std::string::npos, log.find("bad value")) << log;
  EXPECT_TRUE(rig.second->Running());
  // Still serving its owner under the flood. The fuzz can pass its count before
  // beta has made its lab device, so ask until the device is there.
  std::string list;
  EXPECT_TRUE(rig.WaitFor(
      [&] {
        list = Call(kBetaId, "point", std::string("{\"cmd\":\"list\",\"id\":\"") + kBetaLab + "\"}", 20000);
        return list.find("\"code\":0") != std::string::npos;
      },
      30000))
      << list;
  EXPECT_TRUE(rig.box.Quit(20000));
  EXPECT_TRUE(rig.second->Quit(20000));
}

TEST_F(RemotePointsProgramTest, TheLabDeviceIsMadeOnceAndServedLikeAnyDevice) {
  ASSERT_TRUE(Prepare(rig.box, 0, kAlphaId));
  ASSERT_TRUE(rig.Start({"rp-dev=alpha", "rp-connect=beta"})) << rig.box.Output();
  ASSERT_TRUE(rig.ConnectClient());
  rig.client.SetNetwork(ParseValue(std::string("UUID(") + kNetwork + ")"));
  ASSERT_TRUE(rig.WaitFor([&] { return Known(kAlphaId); }, 60000));
  std::string path = rig.box.StorageFile(std::string("virtual/") + kAlphaLab + ".RPLAB");
  auto connections = [&] {
    json_t* j = json_load_file(path.c_str(), 0, nullptr);
    std::string out = VirtualDeviceCompact(json_object_get(j, "connections"));
    json_decref(j);
    return out;
  };
  const std::string stored = std::string("[\"O>") + kBetaLab + ".I\",\"PO>" + kBetaLab + ".P\"]";
  ASSERT_TRUE(rig.WaitFor([&] { return connections() == stored; }, 60000)) << connections();
  std::string points = Call(kAlphaId, "point", std::string("{\"cmd\":\"list\",\"id\":\"") + kAlphaLab + "\"}");
  for (const char* want : {"\"name\":\"O\"", "\"name\":\"I\"", "\"name\":\"PO\"", "\"name\":\"P\"", "\"isPulse\":true"})
    EXPECT_NE(std::string::npos, points.find(want)) << want << " in " << points;
  ASSERT_TRUE(rig.box.Quit(20000));

  // A second start takes the device from its file: still one lab device.
  ASSERT_TRUE(rig.Start({"rp-dev=alpha"})) << rig.box.Output();
  std::string list;
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        list = Call(kAlphaId, "list", "{}");
        return list.find(kAlphaLab) != std::string::npos;
      },
      60000));
  rig.WaitFor([&] { return false; }, 3000);  // past the moment the lab device is looked for
  list = Call(kAlphaId, "list", "{}");
  EXPECT_EQ(1u, CountOf(list, "\"model\":\"RPLAB\"")) << list;
  EXPECT_EQ(std::string::npos, Log(rig.box).find("rp-dev: VirtualManager_CreateDevice failed"));

  // The owner makes an RPLAB device of its own and works its points.
  std::string created = SecureCall(kAlphaId, "create",
                             "{\"model\":\"RPLAB\",\"name\":\"lab\",\"data\":{\"points\":[{\"name\":\"T\",\"type\":11,"
                             "\"unit\":\"C\"},{\"name\":\"Q\",\"type\":9,\"pulse\":\"BOOL(True)\",\"default\":\"BOOL(False)\"}]}}");
  ASSERT_NE(std::string::npos, created.find("\"code\":0")) << created;
  json_t* c = json_loads(created.c_str(), 0, nullptr);
  const char* idText = json_string_value(json_object_get(json_object_get(c, "data"), "id"));
  std::string id = idText != nullptr ? idText : "";
  json_decref(c);
  ASSERT_EQ(36u, id.size()) << created;
  EXPECT_NE(std::string::npos, Call(kAlphaId, "list", "{}").find("\"name\":\"lab\""));
  EXPECT_NE(std::string::npos, Call(kAlphaId, "point", "{\"cmd\":\"list\",\"id\":\"" + id + "\"}").find("\"unit\":\"C\""));
  EXPECT_EQ("{\"code\":0,\"data\":{\"value\":\"DOUBLE(21.5000)\"}}",
            SecureCall(kAlphaId, "point", "{\"cmd\":\"write\",\"id\":\"" + id + ".T\",\"value\":\"DOUBLE(21.5)\"}"));
  EXPECT_NE(std::string::npos,
            SecureCall(kAlphaId, "point", "{\"cmd\":\"set\",\"id\":\"" + id + ".T\",\"settings\":{\"note\":\"hall\"}}")
                .find("\"note\":\"hall\""));
  EXPECT_NE(std::string::npos,
            SecureCall(kAlphaId, "point", "{\"cmd\":\"pulse\",\"id\":\"" + id + ".Q\"}").find("\"value\":\"BOOL(True)\""));
  EXPECT_EQ("{\"code\":0,\"data\":{}}",
            SecureCall(kAlphaId, "connect", "{\"src\":\"" + id + ".T\",\"dst\":\"" + std::string(kBetaLab) + ".I\"}"));
  std::string get = Call(kAlphaId, "point", "{\"cmd\":\"get\",\"id\":\"" + id + ".T\"}");
  EXPECT_NE(std::string::npos, get.find("\"code\":0")) << get;
  EXPECT_TRUE(rig.box.Quit(20000));
}

}  // namespace
