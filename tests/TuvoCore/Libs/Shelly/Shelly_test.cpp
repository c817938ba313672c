// Shelly devices against the unit emulator: the points of a descriptor, the
// commands and polls on the wire, address checks and lookups, failures,
// logins, credentials kept out of replies, commits of new data and requests
// in flight when the device goes. Each case runs in a network namespace of
// its own; the worker's clock is the rig's, so HTTP time-outs follow it.
#include "Shelly/Shelly.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Mdns/Mdns_Browser.h"
#include "Shelly/ShellyDescriptor.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "ShellyRig.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

bool WaitFor(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; i++) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

const char* kUuid = "0b7a3c52-71f4-4d0e-9a33-5d8c1e2f3a40";

class ShellyDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(EnterOwnNetns(&why)) << why;
    rig = std::make_unique<VirtualDeviceRig>();
    ASSERT_TRUE(rig->ok());
    ASSERT_EQ(0, ShellyDescriptor_Load());
    ASSERT_EQ(0, Shelly_Register());
    Mdns_Browser_Init(&browser);
  }
  void TearDown() override {
    if (device != nullptr) Shelly_Destroy(nullptr, kUuid);
    // Aborted requests are freed on their next turn.
    for (int i = 0; i < 50 && rig != nullptr; i++) {
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
      usleep(1000);
    }
    rig.reset();
    ShellyDescriptor_Dispose();
  }
  ShellyDevice* Create(const std::string& data) {
    std::string json = std::string("{\"id\":\"") + kUuid + "\",\"name\":\"Unit\",\"model\":\"SHELLY\",\"data\":" + data + "}";
    VirtualDevice* d = nullptr;
    EXPECT_EQ(0, rig->Create("SHELLY", json.c_str(), &d));
    vd = d;
    device = d != nullptr ? (ShellyDevice*)d->handle : nullptr;
    return device;
  }
  // One device pass, then worker passes in real time until done() or 5 s pass.
  bool Pass(const std::function<bool()>& done = nullptr, int ms = 5000) {
    ShellyDevice_Work(device, &browser, rig->now);
    for (int i = 0; i < ms / 5; i++) {
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
      if (done != nullptr && done()) return true;
      if (done == nullptr && device->requests.count == 0) return true;
      usleep(5000);
    }
    return false;
  }
  VirtualPoint* Point(const char* name) {
    VirtualPoint* p = nullptr;
    return VirtualDevice_GetPoint(vd, name, &p) == 0 ? p : nullptr;
  }
  std::string Value(const char* name) {
    VirtualPoint* p = Point(name);
    return p != nullptr ? ComValue_ToString(&p->value) : "missing";
  }
  void Write(const char* name, const char* value) {
    ComValue v;
    ASSERT_GT(ComValue_Parse(value, &v), 0);
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point(name), &v));
  }
  std::vector<std::string> PointNames() {
    std::vector<std::string> out;
    for (LinkedListNode* n = vd->points.first; n != nullptr; n = n->next) out.push_back(((VirtualPoint*)n->item)->name);
    return out;
  }

  std::unique_ptr<VirtualDeviceRig> rig;
  ShellyEmulator emu;
  Mdns_Browser browser;
  VirtualDevice* vd = nullptr;
  ShellyDevice* device = nullptr;
};

const char* kPlug =
    "[{\"address\":\"127.0.0.2\",\"gen\":1,\"type\":\"SHSW-PM\",\"mac\":\"A8032ABE54DC\","
    "\"status\":{\"relays\":[{\"ison\":true}],\"meters\":[{\"power\":1234.567}]}}]";

TEST_F(ShellyDeviceTest, Gen1PlugGetsItsPointsPollsEachLegAndSendsCommands) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_NE(nullptr, Create("{\"mac\":\"a8032abe54dc\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  EXPECT_EQ((std::vector<std::string>{"relay0", "relay0_state", "power0"}), PointNames());
  EXPECT_EQ(0u, Point("relay0")->direction);
  EXPECT_EQ(ComValue_Type_BOOL, Point("relay0")->value.type);
  EXPECT_EQ(1u, Point("relay0_state")->direction);
  EXPECT_EQ(ComValue_Type_BOOL, Point("relay0_state")->value.type);
  EXPECT_EQ(1u, Point("power0")->direction);
  EXPECT_EQ(ComValue_Type_FLOAT, Point("power0")->value.type);
  EXPECT_EQ("shelly_1pm", std::string(json_string_value(json_object_get(json_object_get(vd->json, "data"), "image"))));

  ASSERT_TRUE(Pass());
  // The first pass checks the unit's MAC and polls each in leg by itself;
  // the relay gets the point's restored value.
  EXPECT_EQ(1u, emu.Paths("127.0.0.2", "/shelly").size());
  EXPECT_EQ(2u, emu.Paths("127.0.0.2", "/status").size());
  EXPECT_EQ((std::vector<std::string>{"/relay/0?turn=off"}), emu.Paths("127.0.0.2", "/relay"));
  EXPECT_EQ("FLOAT(1234.57)", Value("power0"));

  ASSERT_TRUE(emu.Clear());
  Write("relay0", "BOOL(true)");
  rig->now += 2000;  // relay0_state is due again, power0 (3000 ms) is not
  ASSERT_TRUE(Pass());
  EXPECT_EQ((std::vector<std::string>{"/relay/0?turn=on"}), emu.Paths("127.0.0.2", "/relay"));
  EXPECT_EQ(1u, emu.Paths("127.0.0.2", "/status").size());
  rig->now += 1000;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(2u, emu.Paths("127.0.0.2", "/status").size());
  // The state polled in the command's own pass may have been answered before
  // the command landed (the requests run side by side); the next poll of the
  // state comes after it.
  rig->now += 1000;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(3u, emu.Paths("127.0.0.2", "/status").size());
  EXPECT_EQ("BOOL(True)", Value("relay0_state"));
  EXPECT_EQ(0, device->failures);
  EXPECT_EQ(0, ShellyDevice_IsUnresolved(device));
}

// A meter reading past the float range is refused with a line; the power
// point keeps the value it had.
TEST_F(ShellyDeviceTest, AReadingPastTheFloatRangeIsRefused) {
  std::string plug = kPlug;
  plug.replace(plug.find("1234.567"), 8, "1e39");
  ASSERT_TRUE(emu.Start(rig->dir, plug.c_str())) << emu.Output();
  ASSERT_NE(nullptr, Create("{\"mac\":\"a8032abe54dc\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  const std::string before = Value("power0");
  LogCapture log;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(2u, emu.Paths("127.0.0.2", "/status").size());
  EXPECT_EQ(before, Value("power0"));
  EXPECT_TRUE(log.Contains("Shelly|Shelly: the value at 'meters/0/power' is refused (-25)"));
  // Polled on at its interval, the same refusal is not logged again.
  for (int i = 0; i < 3; i++) {
    rig->now += 2000;
    ASSERT_TRUE(Pass());
  }
  EXPECT_GE(emu.Paths("127.0.0.2", "/status").size(), 4u);
  EXPECT_EQ(1u, log.Count("is refused (-25)"));
}

// A unit that answers nothing is polled at a pace that doubles with each
// failure in a row, up to a minute, instead of every interval; once it
// answers, the interval holds again.
TEST_F(ShellyDeviceTest, AUnitThatIsAwayIsPolledAtAGrowingPace) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"silent\":true}"));
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  // Each poll reaches the unit before the clock moves on.
  auto step = [&](uint64_t ms) {
    int before = (int)device->requests.count;
    ShellyDevice_Work(device, &browser, rig->now);
    int added = (int)device->requests.count - before;
    size_t sent = emu.Log().size() + (size_t)(added > 0 ? added : 0);
    WaitFor([&] {
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
      return emu.Log().size() >= sent;
    }, 3000);
    rig->now += ms;
    for (int i = 0; i < 20; i++) {
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
    }
  };
  const uint64_t start = rig->now;
  while (rig->now < start + 60000) step(250);
  size_t polls = emu.Paths("127.0.0.2", "/status").size();
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 8u) << "every 2 s would be 30";
  EXPECT_GE(device->failures, (int)SHELLY_UNRESOLVED_FAILURES);
  // It answers again: after the wait under way, polls go at the interval.
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"silent\":false}"));
  while (rig->now < start + 130000 && device->failures != 0) step(250);
  ASSERT_EQ(0, device->failures);
  ASSERT_TRUE(emu.Clear());
  const uint64_t back = rig->now;
  while (rig->now < back + 10000) step(250);
  EXPECT_GE(emu.Paths("127.0.0.2", "/status").size(), 4u);
}

// A unit that misses one round of polls (a lost answer on the Wi-Fi) is not
// yet away: the next round goes at the interval, not after a grown wait.
TEST_F(ShellyDeviceTest, OneMissedRoundKeepsTheInterval) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  auto step = [&](uint64_t ms) {
    int before = (int)device->requests.count;
    ShellyDevice_Work(device, &browser, rig->now);
    int added = (int)device->requests.count - before;
    size_t sent = emu.Log().size() + (size_t)(added > 0 ? added : 0);
    WaitFor([&] {
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
      return emu.Log().size() >= sent;
    }, 3000);
    rig->now += ms;
    for (int i = 0; i < 20; i++) {
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
    }
  };
  const uint64_t start = rig->now;
  while (rig->now < start + 5000) step(250);
  ASSERT_EQ(0, device->failures);
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"silent\":true}"));
  size_t polls = emu.Paths("127.0.0.2", "/status").size();
  while (rig->now < start + 15000 && emu.Paths("127.0.0.2", "/status").size() == polls) step(250);
  ASSERT_GT(emu.Paths("127.0.0.2", "/status").size(), polls);
  while (rig->now < start + 20000 && device->failures == 0) step(250);
  ASSERT_GT(device->failures, 0);
  ASSERT_LT(device->failures, (int)SHELLY_UNRESOLVED_FAILURES);
  const uint64_t missed = rig->now;
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"silent\":false}"));
  polls = emu.Paths("127.0.0.2", "/status").size();
  while (rig->now < missed + 20000 && emu.Paths("127.0.0.2", "/status").size() == polls) step(250);
  EXPECT_LE(rig->now - missed, (uint64_t)SHELLY_DEFAULT_INTERVAL_MS);
  while (rig->now < missed + 20000 && device->failures != 0) step(250);
  EXPECT_EQ(0, device->failures);
}

// Numbers beyond their field get the default, not their low bits: an interval
// of 2^32 would poll without a pause, a type of 2^32 + 11 would be DOUBLE and a
// stored generation of 2^32 + 2 would be gen 2.
TEST_F(ShellyDeviceTest, NumbersBeyondTheirFieldGetTheDefault) {
  ASSERT_EQ(0, ShellyDescriptor_LoadString(
                   "{\"devices\":[{\"match\":{\"gen\":1,\"type\":\"T-1\"},\"points\":["
                   "{\"name\":\"p\",\"in\":{\"poll\":\"/status\",\"path\":\"x\",\"interval\":4294967296,"
                   "\"type\":4294967307}}]}]}"));
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"T-1\",\"ip\":\"127.0.0.2\"}"));
  ASSERT_EQ(1, device->legCount);
  EXPECT_EQ((uint32_t)SHELLY_DEFAULT_INTERVAL_MS, device->legs[0].interval);
  EXPECT_EQ(ComValue_Type_BOOL, device->legs[0].type);
  EXPECT_EQ(ComValue_Type_BOOL, Point("p")->value.type);
  Shelly_Destroy(nullptr, kUuid);
  device = nullptr;
  ASSERT_EQ(0, VirtualManager_DestroyDevice(&vd, 1));
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":4294967298,\"type\":\"T-1\",\"ip\":\"127.0.0.2\"}"));
  EXPECT_EQ(1, device->gen);  // the default, not 2
}

TEST_F(ShellyDeviceTest, UnknownGen2ModelIsAGenericSwitch) {
  ASSERT_TRUE(emu.Start(rig->dir,
                        "[{\"address\":\"127.0.0.3\",\"gen\":2,\"model\":\"SNXX-NEW\",\"mac\":\"B0B21C0A0B0C\","
                        "\"components\":{\"Switch:0\":{\"id\":0,\"output\":true}}}]"))
      << emu.Output();
  ASSERT_NE(nullptr, Create("{\"mac\":\"B0B21C0A0B0C\",\"gen\":2,\"model\":\"SNXX-NEW\",\"ip\":\"127.0.0.3\"}"));
  EXPECT_EQ((std::vector<std::string>{"switch0", "switch0_state"}), PointNames());
  ASSERT_TRUE(Pass());
  EXPECT_EQ((std::vector<std::string>{"/rpc/Switch.Set?id=0&on=false"}), emu.Paths("127.0.0.3", "/rpc/Switch.Set"));
  EXPECT_EQ(1u, emu.Paths("127.0.0.3", "/rpc/Switch.GetStatus?id=0").size());
  ASSERT_TRUE(emu.Clear());
  Write("switch0", "BOOL(true)");
  ASSERT_TRUE(Pass());
  EXPECT_EQ((std::vector<std::string>{"/rpc/Switch.Set?id=0&on=true"}), emu.Paths("127.0.0.3", "/rpc/Switch.Set"));
  rig->now += 2000;
  ASSERT_TRUE(Pass());
  EXPECT_EQ("BOOL(True)", Value("switch0_state"));
}

TEST_F(ShellyDeviceTest, TimeOutsCountAndThreeFailuresMakeItUnresolved) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"silent\":true}"));
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-1\",\"ip\":\"127.0.0.2\"}"));
  // /shelly and /status go out; the relay's first command too.
  ShellyDevice_Work(device, &browser, rig->now);
  size_t sent = device->requests.count;
  ASSERT_GE(sent, 2u);
  ASSERT_TRUE(WaitFor([&] {
    uint64_t now = rig->now;
    StateMachineWorker_Work(&now);
    return emu.Log().size() >= sent;
  }, 5000));
  rig->now += 1999;
  for (int i = 0; i < 20; i++) {
    uint64_t now = rig->now;
    StateMachineWorker_Work(&now);
  }
  EXPECT_EQ(sent, device->requests.count);  // not yet
  EXPECT_EQ(0, device->failures);
  rig->now += 2;
  for (int i = 0; i < 200 && device->requests.count > 0; i++) {
    uint64_t now = rig->now;
    StateMachineWorker_Work(&now);
  }
  EXPECT_EQ(0u, device->requests.count);
  EXPECT_EQ((int)sent, device->failures);
  EXPECT_EQ(1, ShellyDevice_IsUnresolved(device));
  EXPECT_EQ(0u, device->nextResolve);
}

TEST_F(ShellyDeviceTest, AnotherMacAtTheAddressDropsIt) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"mac\":\"112233445566\"}"));
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  ASSERT_TRUE(Pass());
  EXPECT_STREQ("", device->address);
  EXPECT_EQ(1, rig->LogCount("Shelly|WRN|127.0.0.2 now answers for mac=112233445566, expected mac=A8032ABE54DC — "
                             "dropping address and rescanning"));
  EXPECT_EQ(1, ShellyDevice_IsUnresolved(device));
}

TEST_F(ShellyDeviceTest, WithoutAnAddressWritesWaitAndMdnsResolvesByTheMacTail) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-1\",\"ip\":\"not-an-ip:8080/x\"}"));
  EXPECT_STREQ("", device->address);  // only dotted IPv4 is taken
  Write("relay0", "BOOL(true)");
  ASSERT_TRUE(Pass());
  Write("relay0", "BOOL(false)");
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(emu.Log().empty());
  EXPECT_EQ(1, rig->LogCount("mac=A8032ABE54DC has no known IP (mDNS miss, no scan result)"));

  // An announcement whose name holds the MAC's last six characters, in another case.
  uint8_t msg[512];
  DNS_Builder b;
  DNS_Builder_BeginResponse(&b, msg, sizeof msg, 0);
  const char* inst = "shelly1-2Be54Dc._shelly._tcp.local";
  ASSERT_EQ(0, DNS_AppendPTR(&b, "_shelly._tcp.local", inst, 120, 0));
  ASSERT_EQ(0, DNS_AppendSRV(&b, inst, 0, 0, 80, "unit.local", 120, 0));
  uint8_t a[4] = {127, 0, 0, 2};
  ASSERT_EQ(0, DNS_AppendA(&b, "unit.local", a, 120, 1));
  int n = DNS_Builder_Finish(&b);
  ASSERT_GT(n, 0);
  ASSERT_GE(Mdns_Browser_HandleResponse(&browser, msg, (uint32_t)n), 1);
  ASSERT_TRUE(Pass());
  EXPECT_STREQ("127.0.0.2", device->address);
  EXPECT_EQ((std::vector<std::string>{"/relay/0?turn=off"}), emu.Paths("127.0.0.2", "/relay"));
  // The new address is in the device file at once.
  json_t* file = rig->Load(std::string("virtual/") + kUuid + ".SHELLY");
  ASSERT_NE(nullptr, file);
  EXPECT_STREQ("127.0.0.2", json_string_value(json_object_get(json_object_get(file, "data"), "ip")));
  json_decref(file);
}

TEST_F(ShellyDeviceTest, LoginsPassAndThePasswordStaysOutOfRepliesAndOthersFiles) {
  ASSERT_TRUE(emu.Start(rig->dir,
                        "[{\"address\":\"127.0.0.2\",\"gen\":1,\"type\":\"SHSW-PM\",\"mac\":\"A8032ABE54DC\","
                        "\"user\":\"admin\",\"password\":\"s3cret\",\"status\":{\"meters\":[{\"power\":5}]}},"
                        "{\"address\":\"127.0.0.3\",\"gen\":2,\"model\":\"SNSW-001X16EU\",\"mac\":\"B0B21C0A0B0C\","
                        "\"user\":\"admin\",\"password\":\"pa ss\",\"components\":{\"Input:0\":{\"state\":true}}}]"))
      << emu.Output();
  struct Case {
    const char* data;
    const char* address;
    const char* point;
    const char* scheme;
  } cases[] = {
      {"{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\",\"auth_user\":\"admin\","
       "\"auth_pass\":\"s3cret\"}",
       "127.0.0.2", "power0", "Basic"},
      {"{\"mac\":\"B0B21C0A0B0C\",\"gen\":2,\"model\":\"SNSW-001X16EU\",\"ip\":\"127.0.0.3\",\"auth_user\":\"admin\","
       "\"auth_pass\":\"pa ss\"}",
       "127.0.0.3", "input0", "Digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    ASSERT_NE(nullptr, Create(c.data));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(c.scheme[0] == 'B' ? "FLOAT(5.00)" : "BOOL(True)", Value(c.point));
    EXPECT_EQ(0, device->failures);
    bool authed = false;
    for (const auto& e : emu.Log())
      if (e.unit == c.address && e.auth == c.scheme) authed = true;
    EXPECT_TRUE(authed);

    std::string file = std::string("virtual/") + kUuid + ".SHELLY";
    struct stat st;
    ASSERT_EQ(0, stat(rig->Path(file).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    json_t* data = VirtualDevice_GetData(vd);
    EXPECT_EQ(nullptr, json_object_get(data, "auth_pass"));
    EXPECT_STREQ("admin", json_string_value(json_object_get(data, "auth_user")));
    // New data without the password keeps the stored one.
    json_object_del(data, "commited");
    ASSERT_EQ(0, VirtualDevice_SetData(vd, data));
    json_decref(data);
    json_t* pending = rig->Load(std::string("virtual/") + kUuid + ".save");
    ASSERT_NE(nullptr, pending);
    EXPECT_STRNE(nullptr, json_string_value(json_object_get(pending, "auth_pass")));
    json_decref(pending);
    ASSERT_EQ(0, stat(rig->Path(std::string("virtual/") + kUuid + ".save").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, rig->LogCount("s3cret"));
    EXPECT_EQ(0, rig->LogCount("pa ss"));
    Shelly_Destroy(nullptr, kUuid);
    VirtualManager_DestroyDevice(&vd, 1);
    device = nullptr;
    unlink(rig->Path(std::string("virtual/") + kUuid + ".save").c_str());
  }
}

TEST_F(ShellyDeviceTest, ACommitKeepsOnePointPerLegAndTheirConnections) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  std::string target = std::string("6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e.in");
  ASSERT_EQ(0, VirtualPoint_Connect(Point("relay0_state"), target.c_str()));
  VirtualPoint* kept = Point("relay0_state");
  json_t* data = json_pack("{s:s, s:i, s:s, s:s}", "mac", "A8032ABE54DC", "gen", 1, "type", "SHSW-1", "ip", "127.0.0.2");
  ASSERT_EQ(0, VirtualDevice_SetData(vd, data));
  json_decref(data);
  ASSERT_EQ(0, VirtualDevice_CommitData(vd));
  device = (ShellyDevice*)vd->handle;
  EXPECT_EQ((std::vector<std::string>{"relay0", "relay0_state"}), PointNames());
  EXPECT_EQ(kept, Point("relay0_state"));
  EXPECT_EQ(1, VirtualPoint_IsConnected(Point("relay0_state"), target.c_str()));
  EXPECT_EQ(2, device->legCount);
  // The legs' texts are their own: a reloaded catalog does not change them.
  ShellyDescriptor_Dispose();
  ASSERT_EQ(0, ShellyDescriptor_Load());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(1u, emu.Paths("127.0.0.2", "/status").size());
}

TEST_F(ShellyDeviceTest, RequestsInFlightAreAbortedWhenTheDeviceGoes) {
  ASSERT_TRUE(emu.Start(rig->dir, kPlug)) << emu.Output();
  ASSERT_TRUE(emu.Knob("{\"unit\":\"127.0.0.2\",\"delay\":0.3}"));
  ASSERT_NE(nullptr, Create("{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-PM\",\"ip\":\"127.0.0.2\"}"));
  ShellyDevice_Work(device, &browser, rig->now);
  ASSERT_GT(device->requests.count, 0u);
  for (int i = 0; i < 5; i++) {
    uint64_t now = rig->now;
    StateMachineWorker_Work(&now);
  }
  EXPECT_EQ(0, Shelly_Destroy(nullptr, kUuid));
  device = nullptr;
  EXPECT_EQ(nullptr, vd->handle);
  EXPECT_EQ(-1, Shelly_Destroy(nullptr, "00000000-0000-4000-8000-000000000000"));
  // The answers still come; nothing reaches the freed record (AddressSanitizer).
  for (int i = 0; i < 200; i++) {
    uint64_t now = rig->now;
    StateMachineWorker_Work(&now);
    usleep(5000);
  }
}

}  // namespace
