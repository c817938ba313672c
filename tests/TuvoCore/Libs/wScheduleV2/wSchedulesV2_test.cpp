// The week-schedule collection and its session "STRING(wSchedulesV2)", driven
// over two real vOvi stacks: every method with its answers and error values,
// the rights levels (the gate is real: an unowned controller lets only reads
// through), and a schedule a block holds cannot be deleted under it.
#include "wScheduleV2/wSchedulesV2.h"

#include <gtest/gtest.h>

#include <string>

#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "ServiceSessionRig.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TimeSeriesRig.h"
#include "TuvoCore.h"

using namespace tuvotest;

namespace {

const char* kSchedule = "2b9d6c1e-0f3a-4b5c-8d7e-6f5a4b3c2d1e";
const char* kItem = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string MondayItem() {
  return std::string("{\"uuid\":\"") + kItem +
         "\",\"title\":\"Heat\",\"description\":\"\",\"startDate\":\"2024-01-01\",\"holidays\":\"ignore\","
         "\"priority\":0,\"outputs\":[\"Pump\"],\"value\":{\"enabled\":true,\"value\":21.5},\"excludes\":{\"range\":[],"
         "\"event\":[]},\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":[\"mon\"],\"time\":[{\"start\":\"08:00:00\","
         "\"end\":\"10:00:00\"}],\"range\":[]}}";
}

class SchedulesSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.Open(WSCHEDULESV2_CHANNEL));
    ASSERT_EQ(0, wSchedulesV2_InitializeGlobal());
    ASSERT_EQ(1, wSchedulesV2_InitializeGlobal());
  }
  void TearDown() override {
    wSchedulesV2_DisposeGlobal();
    StateMachineWorker_Dispose();
  }
  void SignAsOwner() {
    ASSERT_TRUE(owner.Claim());
    rig.signer = owner.privateKey();
  }
  RigReply Call(const char* method, const std::string& body) {
    RigReply r;
    EXPECT_TRUE(rig.Request(true, method, body.c_str(), &r, 5000)) << method;
    EXPECT_TRUE(r.came) << method << " " << body;
    return r;
  }
  ZoneGuard zone{"Europe/Stockholm"};
  TimeSeriesRig root;
  ServiceSessionRig rig;
  TestOwner owner{3};
};

TEST_F(SchedulesSessionTest, MethodsAnswerWithTheirDataAndErrors) {
  SignAsOwner();
  RigReply r = Call("discover", "{}");
  EXPECT_EQ("{\"name\":\"wSchedulesV2\",\"version\":2}", r.data);
  r = Call("create", std::string("{\"uuid\":\"") + kSchedule + "\",\"name\":\"Office\",\"outputs\":[\"Pump\",5,\"" +
                         std::string(40, 'x') + "\"]}");
  EXPECT_EQ(std::string("{\"name\":\"Office\",\"uuid\":\"") + kSchedule + "\"}", r.data);
  r = Call("create", std::string("{\"uuid\":\"") + kSchedule + "\",\"name\":\"Again\"}");
  EXPECT_EQ(std::string("{\"name\":\"Office\",\"uuid\":\"") + kSchedule + "\"}", r.data) << "the same schedule";
  r = Call("create", "{\"uuid\":\"nope\"}");
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.data.find("\"name\":\"Unnamed\""));
  r = Call("list", "{}");
  EXPECT_EQ(0u, r.data.find(std::string("[{\"name\":\"Office\",\"uuid\":\"") + kSchedule + "\"},{\"name\":\"Unnamed\""))
      << r.data;

  r = Call("write", std::string("{\"uuid\":\"") + kSchedule + "\",\"version\":2,\"items\":[" + MondayItem() + "]}");
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_EQ("{}", r.data);
  r = Call("read", std::string("{\"uuid\":\"") + kSchedule + "\"}");
  EXPECT_NE(std::string::npos, r.data.find(std::string("\"items\":[{\"description\":\"\"")));
  EXPECT_NE(std::string::npos, r.data.find(std::string("\"outputs\":[\"Pump\",\"\",\"") + std::string(32, 'x') + "\""))
      << r.data;
  r = Call("read", std::string("{\"uuid\":\"") + kSchedule + "\",\"items\":false}");
  EXPECT_EQ(std::string::npos, r.data.find("\"items\"")) << r.data;
  EXPECT_NE(std::string::npos, r.data.find("\"version\":2"));

  r = Call("item.events", std::string("{\"uuid\":\"") + kSchedule + "\",\"from\":\"2024-01-01\",\"to\":\"2024-01-31\"}");
  ASSERT_EQ(0, r.code);
  EXPECT_EQ(std::string("[{\"events\":[{\"end\":\"2024-01-01 10:00:00\",\"start\":\"2024-01-01 08:00:00\"},"
                        "{\"end\":\"2024-01-08 10:00:00\",\"start\":\"2024-01-08 08:00:00\"},"
                        "{\"end\":\"2024-01-15 10:00:00\",\"start\":\"2024-01-15 08:00:00\"},"
                        "{\"end\":\"2024-01-22 10:00:00\",\"start\":\"2024-01-22 08:00:00\"},"
                        "{\"end\":\"2024-01-29 10:00:00\",\"start\":\"2024-01-29 08:00:00\"}],"
                        "\"title\":\"Heat\",\"uuid\":\"") +
                kItem + "\"}]",
            r.data);
  r = Call("item.events", std::string("{\"uuid\":\"") + kSchedule +
                              "\",\"from\":\"2024-01-01\",\"to\":\"2024-01-31\",\"max\":2,\"item\":\"" + kItem + "\"}");
  EXPECT_EQ(2u, CountOf(r.data, "\"start\""));
  // A "max" beyond int gets the default, not its low 32 bits (2 here).
  r = Call("item.events", std::string("{\"uuid\":\"") + kSchedule +
                              "\",\"from\":\"2024-01-01\",\"to\":\"2024-01-31\",\"max\":4294967298,\"item\":\"" + kItem + "\"}");
  EXPECT_EQ(5u, CountOf(r.data, "\"start\""));
  r = Call("item.events", std::string("{\"uuid\":\"") + kSchedule +
                              "\",\"from\":\"2024-01-01\",\"to\":\"2024-01-31\",\"item\":\"" + kSchedule + "\"}");
  EXPECT_EQ("[]", r.data);

  r = Call("write", std::string("{\"uuid\":\"") + kSchedule + "\",\"version\":2,\"items\":[]}");
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, root.Bytes(std::string("Schedules/") + kSchedule + ".json").find("\"items\":[]}"));

  struct Case {
    const char* method;
    std::string body;
    int code;
    const char* error;
  } errors[] = {
      {"read", "{}", -1, "\"Missing uuid\""},
      {"read", "{\"uuid\":\"0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b\"}", -2, "\"Schedule not found\""},
      {"item.events", "{}", -1, "\"Missing uuid\""},
      {"item.events", "{\"uuid\":\"0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b\"}", -2, "\"Schedule not found\""},
      {"item.events", std::string("{\"uuid\":\"") + kSchedule + "\",\"from\":\"2024-01-01\"}", -3,
       "\"Missing from/to\""},
      {"write", "{}", -1, "\"Missing uuid\""},
      {"write", "{\"uuid\":\"0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b\"}", -2, "\"Schedule not found\""},
      {"write", std::string("{\"uuid\":\"") + kSchedule + "\",\"version\":1}", -3, "\"Failed to write schedule\""},
      {"delete", "{}", -1, "\"Missing uuid\""},
      {"delete", "{\"uuid\":\"0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b\"}", -2, "\"Schedule not found\""},
  };
  for (const Case& c : errors) {
    r = Call(c.method, c.body);
    EXPECT_EQ(c.code, r.code) << c.method << " " << c.body;
    EXPECT_EQ(c.error, r.data) << c.method << " " << c.body;
  }
  // "delete" drops it from the collection; its file stays and opens again.
  r = Call("delete", std::string("{\"uuid\":\"") + kSchedule + "\"}");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr));
  EXPECT_TRUE(root.Exists(std::string("Schedules/") + kSchedule + ".json"));
  r = Call("create", std::string("{\"uuid\":\"") + kSchedule + "\"}");
  EXPECT_EQ(std::string("{\"name\":\"Office\",\"uuid\":\"") + kSchedule + "\"}", r.data);
}

// A client's items whose written form a start would refuse to read (short
// entries grow by their defaults) are refused; the schedule and its file keep
// what they held.
TEST_F(SchedulesSessionTest, AWriteTooBigToLoadAgainIsRefused) {
  SignAsOwner();
  ASSERT_EQ(0, Call("create", std::string("{\"uuid\":\"") + kSchedule + "\",\"name\":\"Office\"}").code);
  RigReply r = Call("write", std::string("{\"uuid\":\"") + kSchedule + "\",\"version\":2,\"items\":[" +
                                 MondayItem() + "]}");
  ASSERT_EQ(0, r.code);
  const std::string path = std::string("Schedules/") + kSchedule + ".json";
  const std::string before = root.Bytes(path);
  auto minimal = [](int n) {
    std::string items;
    for (int i = 0; i < n; i++) items += std::string(i ? "," : "") + "{\"startDate\":\"2024-01-01\"}";
    return items;
  };
  r = Call("write", std::string("{\"uuid\":\"") + kSchedule + "\",\"version\":2,\"name\":\"Big\",\"items\":[" +
                        minimal(4000) + "]}");
  EXPECT_EQ(-3, r.code);
  EXPECT_EQ("\"Failed to write schedule\"", r.data);
  EXPECT_EQ(before, root.Bytes(path));
  r = Call("read", std::string("{\"uuid\":\"") + kSchedule + "\"}");
  EXPECT_NE(std::string::npos, r.data.find("\"name\":\"Office\"")) << r.data.substr(0, 200);
  EXPECT_EQ(1u, CountOf(r.data, "\"startDate\""));
  // Half as many fit, and open again.
  r = Call("write", std::string("{\"uuid\":\"") + kSchedule + "\",\"version\":2,\"items\":[" + minimal(2000) + "]}");
  ASSERT_EQ(0, r.code);
  wScheduleV2* s = nullptr;
  ASSERT_EQ(0, wScheduleV2_Initialize(nullptr, kSchedule, nullptr, nullptr, &s));
  EXPECT_EQ(2000, s->items.count);
  wScheduleV2_Dispose(s);
}

TEST_F(SchedulesSessionTest, TheGateAsksEachMethodsLevel) {
  struct Row {
    const char* method;
    int level;
  } expected[] = {{"discover", 0}, {"list", 0},  {"read", 1},   {"item.events", 1},
                  {"create", 3},   {"write", 3}, {"delete", 4}};
  int n = 0;
  for (const OwnerTrust_MethodLevel* row = g_wSchedulesV2_Methods; row->method != nullptr; row++, n++) {
    ASSERT_LT(n, 7);
    EXPECT_STREQ(expected[n].method, row->method);
    EXPECT_EQ(expected[n].level, row->level) << row->method;
  }
  EXPECT_EQ(7, n);
  // Unowned, the real gate lets list and read levels through, nothing above.
  for (const char* method : {"discover", "list", "read", "item.events"})
    EXPECT_NE(-403, Call(method, "{}").code) << method;
  for (const char* method : {"create", "write", "delete", "unlisted"})
    EXPECT_EQ(-403, Call(method, "{}").code) << method;
}

// A request that travels in the clear may have been read or rewritten on its
// way: signed by the owner or not, every method refuses it as the gate does,
// and no schedule is made, changed or dropped; encrypted, the same requests work.
TEST_F(SchedulesSessionTest, ClearRequestsAreRefusedAndChangeNothing) {
  SignAsOwner();
  const std::string id = std::string("{\"uuid\":\"") + kSchedule + "\"";
  const std::string path = std::string("Schedules/") + kSchedule + ".json";
  ASSERT_EQ(0, Call("create", id + ",\"name\":\"Office\"}").code);
  const std::string stored = root.Bytes(path);
  ASSERT_NE("", stored);
  const char* other = "3c8e7d2f-1a4b-4c5d-9e6f-7a8b9c0d1e2f";
  struct Case {
    const char* method;
    std::string body;
  } cases[] = {
      {"discover", "{}"},
      {"list", "{}"},
      {"read", id + "}"},
      {"item.events", id + ",\"from\":\"2024-01-01\",\"to\":\"2024-01-31\"}"},
      {"create", std::string("{\"uuid\":\"") + other + "\",\"name\":\"Forged\"}"},
      {"write", id + ",\"version\":2,\"name\":\"Forged\",\"items\":[" + MondayItem() + "]}"},
      {"delete", id + "}"},
  };
  VoviLogCapture log;
  for (const Case& k : cases) {
    RigReply r;
    ASSERT_TRUE(rig.Request(false, k.method, k.body.c_str(), &r, 5000)) << k.method;
    ASSERT_TRUE(r.came) << k.method;
    EXPECT_EQ(-403, r.code) << k.method;
    EXPECT_EQ("", r.data) << k.method;
    EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr)) << k.method;
    EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, other, nullptr)) << k.method;
    EXPECT_EQ(stored, root.Bytes(path)) << k.method;
  }
  EXPECT_EQ(7, log.Count("did not arrive decrypted"));
  EXPECT_FALSE(root.Exists(std::string("Schedules/") + other + ".json"));

  for (const Case& k : cases) EXPECT_EQ(0, Call(k.method, k.body).code) << k.method;
  EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, other, nullptr));
  EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr));
  EXPECT_NE(stored, root.Bytes(path)) << "the write reached the file";
}

TEST_F(SchedulesSessionTest, AScheduleABlockHoldsIsNotDeleted) {
  SignAsOwner();
  char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1] = {};
  wScheduleV2* held = nullptr;
  ASSERT_EQ(0, wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kSchedule, "Office/Heating", outputs, &held));
  wScheduleV2* again = nullptr;
  EXPECT_EQ(1, wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kSchedule, "x", outputs, &again));
  EXPECT_EQ(held, again);
  RigReply r = Call("delete", std::string("{\"uuid\":\"") + kSchedule + "\"}");
  EXPECT_EQ(-3, r.code);
  EXPECT_EQ("\"Schedule in use\"", r.data);
  EXPECT_EQ(0, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr));
  // The block's work still reaches a live record.
  held->disabled = 1;
  uint64_t t = 5000;
  StateMachineWorker_Work(&t);
  wSchedulesV2_RemoveSchedule(g_wSchedulesV2, held);
  EXPECT_EQ(1, wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, nullptr));
  // Opened by the session only, it can be deleted.
  Call("create", std::string("{\"uuid\":\"") + kSchedule + "\"}");
  EXPECT_EQ(0, Call("delete", std::string("{\"uuid\":\"") + kSchedule + "\"}").code);
}

}  // namespace
