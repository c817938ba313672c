// QJTBokning against the "getNext" stand-in on loopback: the request (path
// forms, body bytes, first poll after 2 s), the replies and their outputs,
// setpoints from heat codes, the warnings, refused URLs and disposal while a
// request is in flight (clean under AddressSanitizer).
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "BookingStandIn.h"
#include "LogicJson.h"
#include "LogicRig.h"
#include "ProcessTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

std::string Block(int id, const std::string& url, const std::string& uuid, uint16_t port, const char* extra = "") {
  return LogicBlockJson(id, 608,
                        "{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(port) + ",\"URL\":\"" + url +
                            "\",\"UUID\":\"" + uuid + "\",\"UpdateInterval\":1" + extra + "}",
                        LogicJoin({LogicWire("DEC", "SetpHigh", 1), LogicWire("DEC", "SetpMax", 2)}));
}

class QJTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(server.Start("", "qjt_standin.py"));
  }
  // Passes and worker turns in real time until pred holds or ms pass.
  bool RunUntil(Logic* app, const std::function<bool()>& pred, int ms) {
    uint64_t end = SystemMonotonicMS(nullptr) + (uint64_t)ms;
    while (SystemMonotonicMS(nullptr) < end) {
      uint64_t t = SystemMonotonicMS(nullptr);
      rig.Pass(app, (double)t / 1000.0);
      for (int i = 0; i < 8; i++) StateMachineWorker_Work(&t);
      if (pred()) return true;
      usleep(2000);
    }
    return pred();
  }
  // Worker turns after a disposal: aborted requests free themselves at their next turn.
  void Drain(int ms = 200) {
    uint64_t end = SystemMonotonicMS(nullptr) + (uint64_t)ms;
    while (SystemMonotonicMS(nullptr) < end) {
      uint64_t t = SystemMonotonicMS(nullptr);
      StateMachineWorker_Work(&t);
      usleep(2000);
    }
  }
  LogicRig rig;
  BookingStandIn server;
};

TEST_F(QJTTest, RequestsRepliesAndOutputs) {
  uint64_t created = SystemMonotonicMS(nullptr);
  Logic* app = rig.Load(LogicApp(LogicJoin({LogicBlockJson(1, 4), LogicBlockJson(2, 4),
                                            Block(10, "api/next", "u", server.port()),
                                            Block(11, "/api/next", "v", server.port()),
                                            Block(12, "", "w", server.port())})));
  ASSERT_NE(nullptr, app);
  rig.SetDec(app, 1, 20);
  ASSERT_TRUE(RunUntil(app, [&] { return server.Count() >= 3; }, 20000));
  EXPECT_GE(SystemMonotonicMS(nullptr) - created, 900u) << "the first poll waits about 2 s";
  std::set<std::string> paths, bodies;
  for (const auto& r : server.Requests()) {
    paths.insert(r.path);
    bodies.insert(r.body);
    EXPECT_EQ("application/json", r.contentType);
  }
  EXPECT_EQ((std::set<std::string>{"/api/next", "/"}), paths);
  EXPECT_EQ(1u, bodies.count("{\"method\":\"getNext\",\"uuid\":\"u\"}"));
  EXPECT_EQ(1u, bodies.count("{\"method\":\"getNext\",\"uuid\":\"w\"}"));

  // {"success":1}: no booking.
  ASSERT_TRUE(RunUntil(app, [&] { return rig.Dec(app, 10, "TimeToStart") == 4294967295.0; }, 20000));
  EXPECT_FALSE(rig.Bool(app, 10, "HasBooking"));

  // A booking an hour ahead without a title.
  uint32_t start = SystemTime() + 3600;
  server.Put("reply.json", "{\"success\":0,\"start\":" + std::to_string(start) + ",\"end\":" +
                               std::to_string(start + 1800) + ",\"heat\":25}");
  rig.SetDec(app, 2, 22);
  ASSERT_TRUE(RunUntil(app, [&] { return rig.Bool(app, 10, "HasBooking"); }, 20000));
  EXPECT_EQ("Extern bokning", rig.String(app, 10, "NextTitle"));
  std::string info = rig.String(app, 10, "InfoText");
  EXPECT_TRUE(info == "Bokad om: 1h 0m 0s" || info == "Bokad om: 59m 59s" || info == "Bokad om: 59m 58s") << info;
  EXPECT_NEAR(22, rig.Dec(app, 10, "NextSetpoint"), 1e-9) << "heat 25 above SetpMax";
  EXPECT_FALSE(rig.Bool(app, 10, "Active"));

  // A running booking; heat -3 without SetpClean gives SetpHigh.
  uint32_t now = SystemTime();
  server.Put("reply.json", "{\"success\":0,\"title\":\"Yoga\",\"start\":" + std::to_string(now - 10) + ",\"end\":" +
                               std::to_string(now + 100) + ",\"heat\":-3}");
  ASSERT_TRUE(RunUntil(app, [&] { return rig.Bool(app, 10, "Active"); }, 20000));
  EXPECT_EQ("Yoga", rig.String(app, 10, "NextTitle"));
  EXPECT_EQ(0u, rig.String(app, 10, "InfoText").find("Avslutas om 1m ")) << rig.String(app, 10, "InfoText");
  uint32_t ahead = SystemTime() + 600;
  server.Put("reply.json", "{\"success\":0,\"start\":" + std::to_string(ahead) + ",\"end\":" +
                               std::to_string(ahead + 60) + ",\"heat\":-3}");
  ASSERT_TRUE(RunUntil(app, [&] { return !rig.Bool(app, 10, "Active") && rig.Bool(app, 10, "HasBooking"); }, 20000));
  EXPECT_NEAR(20, rig.Dec(app, 10, "NextSetpoint"), 1e-9);

  server.Put("reply.json", "{\"success\":7}");
  ASSERT_TRUE(RunUntil(
      app, [&] { return rig.LogCount("Logics_QJTBokning: Failed to fetch data. Server responded with error: 7") > 0; },
      20000));
  rig.Unload(app);
  Drain();
}

TEST_F(QJTTest, WarningsRefusedUrlsAndDisposalInFlight) {
  Logic* app = rig.Load(LogicApp(LogicJoin({LogicBlockJson(1, 4), LogicBlockJson(2, 4),
                                            Block(10, "api/next", "", server.port()),
                                            Block(11, "api/next x", "u", server.port()),
                                            Block(12, "api/next\\r\\nX-Evil: 1", "u", server.port())})));
  ASSERT_NE(nullptr, app);
  RunUntil(app, [] { return false; }, 3500);
  EXPECT_EQ(0u, server.Count());
  int warnings = rig.LogCount("Warning! No Schedule-UUID set for Logics_QJTBokning!");
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, 3) << "once per interval";
  EXPECT_GE(rig.LogCount("Address or URL is not a valid request URL"), 2);
  rig.Unload(app);

  // A request still in flight at disposal never reaches the freed block.
  server.Put("delay", "2");
  app = rig.Load(LogicApp(LogicJoin({LogicBlockJson(1, 4), LogicBlockJson(2, 4), Block(10, "x", "u", server.port())})));
  ASSERT_TRUE(RunUntil(app, [&] { return server.Count() >= 1; }, 20000));
  rig.Unload(app);
  Drain(2500);
}

}  // namespace
