#include "Progress/Progress.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <string>

#include "Auth/Auth_Client.h"
#include "Progress/ProgressService.h"
#include "ServiceSessionRig.h"
#include "TuvoCore.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

uint64_t g_now = 1000000;
uint64_t TestClock() { return g_now; }

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    Progress_SetClock(TestClock);
    Progress_DisposeGlobal();
    ASSERT_EQ(0, Progress_InitializeGlobal());
    ASSERT_EQ(1, Progress_InitializeGlobal());
  }
  void TearDown() override {
    Progress_DisposeGlobal();
    Progress_SetClock(nullptr);
  }
  const ProgressEntry* Entry(int id) {
    for (int i = 0; i < Progress_Count(); i++)
      if ((int)Progress_At(i)->id == id) return Progress_At(i);
    return nullptr;
  }
};

TEST_F(ProgressTest, TheTableHoldsSixteenAndReusesAFreedSlot) {
  int ids[16];
  for (int i = 0; i < 16; i++) {
    ids[i] = Progress_Begin("Snapshots", ("task " + std::to_string(i)).c_str());
    EXPECT_EQ(i + 1, ids[i]);
  }
  uint32_t generation = Progress_Generation();
  EXPECT_EQ(0, Progress_Begin("Reports", "one too many"));
  EXPECT_EQ(generation, Progress_Generation());
  EXPECT_EQ(16, Progress_Count());
  int freed = ids[4];
  Progress_End(&ids[4]);
  EXPECT_EQ(0, ids[4]);
  EXPECT_EQ(0, Progress_IsActive(freed));
  EXPECT_EQ(generation + 1, Progress_Generation());
  int again = Progress_Begin("Reports", "late");
  EXPECT_EQ(17, again);
  // Slot order: the new entry sits where the ended one was.
  ASSERT_NE(nullptr, Progress_At(4));
  EXPECT_EQ(17u, Progress_At(4)->id);
  EXPECT_EQ(nullptr, Progress_At(16));
  EXPECT_EQ(nullptr, Progress_At(-1));
  // Ending twice, ending id 0 and a NULL pointer change nothing.
  generation = Progress_Generation();
  int zero = 0;
  Progress_End(&zero);
  Progress_End(nullptr);
  Progress_Update(0, "x", 0.5f, 0.5f);
  Progress_SetTask(0, "x");
  EXPECT_EQ(generation, Progress_Generation());
}

TEST_F(ProgressTest, FractionsAndTextsMoveTheGenerationOnlyWhenAViewerWouldSee) {
  struct Case {
    float from, to, stored;
    bool advances;
  } cases[] = {
      {0.500f, 0.503f, 0.503f, false}, {0.500f, 0.51f, 0.51f, true},   {0.998f, 1.2f, 1.0f, true},
      {0.2f, 0.0f, 0.0f, true},        {0.999f, 1.0f, 1.0f, true},     {0.3f, -1.0f, 0.3f, false},
      {0.3f, NAN, 0.3f, false},        {0.4f, 0.4f, 0.4f, false},      {0.0f, 0.001f, 0.001f, false},
  };
  for (const Case& c : cases) {
    int id = Progress_Begin("Metrics", "rebuild");
    Progress_Update(id, nullptr, c.from, c.from);
    uint32_t generation = Progress_Generation();
    Progress_Update(id, nullptr, c.to, -1.0f);
    const ProgressEntry* e = Entry(id);
    ASSERT_NE(nullptr, e);
    EXPECT_FLOAT_EQ(c.stored, e->currentProgress) << c.from << " -> " << c.to;
    EXPECT_FLOAT_EQ(c.from, e->totalProgress) << "a negative total keeps the stored one";
    EXPECT_EQ(c.advances ? generation + 1 : generation, Progress_Generation()) << c.from << " -> " << c.to;
    Progress_End(&id);
  }
  int id = Progress_Begin("Metrics", "rebuild");
  Progress_Update(id, "step", 0.25f, 0.1f);
  Progress_Update(id, nullptr, -1.0f, 0.5f);
  EXPECT_FLOAT_EQ(0.25f, Entry(id)->currentProgress);
  EXPECT_FLOAT_EQ(0.5f, Entry(id)->totalProgress);
  EXPECT_STREQ("step", Entry(id)->current);
  uint32_t generation = Progress_Generation();
  Progress_Update(id, "step", -1.0f, -1.0f);
  EXPECT_EQ(generation, Progress_Generation()) << "the same text is no change";
  Progress_Update(id, "next", -1.0f, -1.0f);
  EXPECT_EQ(generation + 1, Progress_Generation());
  Progress_SetTask(id, "rebuild");
  EXPECT_EQ(generation + 1, Progress_Generation());
  Progress_SetTask(id, "other");
  EXPECT_EQ(generation + 2, Progress_Generation());
}

TEST_F(ProgressTest, TextsAreCutAtTheirLimitsAndNullIsEmpty) {
  std::string longText(80, 'm');
  int id = Progress_Begin(longText.c_str(), nullptr);
  Progress_Update(id, longText.c_str(), -1, -1);
  const ProgressEntry* e = Entry(id);
  EXPECT_EQ(std::string(31, 'm'), e->module);
  EXPECT_STREQ("", e->task);
  EXPECT_EQ(std::string(47, 'm'), e->current);
  // A cut never splits a character, so the JSON form keeps the entry.
  std::string accents;
  for (int i = 0; i < 40; i++) accents += "\xC3\xA9";  // 80 bytes
  int id2 = Progress_Begin("Reports", accents.c_str());
  EXPECT_EQ(46u, strlen(Entry(id2)->task));
  // A text a caller cut to the same 47 bytes inside a character (a report's
  // "Generating <name>", a metric's "Calculating <name>").
  std::string cut = std::string(46, 'g') + "\xC3";
  int id3 = Progress_Begin("Metrics", cut.c_str());
  EXPECT_EQ(std::string(46, 'g'), Entry(id3)->task);
  json_t* j = Progress_ToJSON();
  EXPECT_EQ(3u, json_array_size(json_object_get(j, "items")));
  json_decref(j);
}

TEST_F(ProgressTest, StaleEntriesExpireWithOneWarning) {
  int old = Progress_Begin("Snapshots", "backup");
  g_now += 60000;
  int fresh = Progress_Begin("Reports", "weekly");
  g_now += 59999;
  VoviLogCapture log;
  Progress_Work(g_now);
  EXPECT_EQ(2, Progress_Count());
  g_now += 1;
  uint32_t generation = Progress_Generation();
  Progress_Work(g_now);
  EXPECT_EQ(0, Progress_IsActive(old));
  EXPECT_EQ(1, Progress_IsActive(fresh));
  EXPECT_EQ(generation + 1, Progress_Generation());
  EXPECT_EQ(1, log.Count("Progress: expiring stale entry 'Snapshots' / 'backup' (no update for 120000 ms)"));
  // An update keeps an entry alive; a clock reading earlier expires nothing.
  Progress_Update(fresh, nullptr, 0.5f, -1);
  Progress_Work(g_now + 119999);
  Progress_Work(g_now - 500000);
  EXPECT_EQ(1, Progress_IsActive(fresh));
  json_t* j = Progress_ToJSON();
  json_t* items = json_object_get(j, "items");
  ASSERT_EQ(1u, json_array_size(items));
  EXPECT_EQ("{\"current\":\"\",\"currentProgress\":0.5,\"elapsed\":60000,\"id\":2,\"module\":\"Reports\","
            "\"task\":\"weekly\",\"totalProgress\":0.0}",
            ServiceSessionRig::Compact(json_array_get(items, 0)));
  EXPECT_EQ((json_int_t)Progress_Generation(), json_integer_value(json_object_get(j, "generation")));
  json_decref(j);
}

// --- the session -----------------------------------------------------------------------

class ProgressServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.Open("STRING(Progress)"));
    Progress_DisposeGlobal();
    Progress_SetClock(Clock);
    s_rig = &rig;
    ASSERT_EQ(0, ProgressService_Start());
    ASSERT_EQ(1, ProgressService_Start());
  }
  void TearDown() override {
    ProgressService_Dispose();
    Progress_DisposeGlobal();
    Progress_SetClock(nullptr);
    Auth_Client_DisposeGlobal();
    s_rig = nullptr;
  }
  static uint64_t Clock() { return s_rig->p.now; }
  // Runs the stacks and the stream task every 10 ms.
  void Run(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      rig.p.Run(10);
      ProgressService_TaskFunc(nullptr, rig.p.now);
    }
    rig.p.Pump();
  }
  size_t Updates() {
    size_t n = 0;
    for (const RigPush& p : rig.pushes)
      if (p.method == "update") n++;
    return n;
  }
  std::string LastUpdate() {
    for (auto it = rig.pushes.rbegin(); it != rig.pushes.rend(); ++it)
      if (it->method == "update") return it->json;
    return "";
  }
  static ServiceSessionRig* s_rig;
  ServiceSessionRig rig;
};
ServiceSessionRig* ProgressServiceTest::s_rig = nullptr;

TEST_F(ProgressServiceTest, RequestsAnswerTheStatusAndClearTextIsRefused) {
  int id = Progress_Begin("Snapshots", "backup");
  Progress_Update(id, "chunks", 0.25f, 0.5f);
  RigReply r;
  ASSERT_TRUE(rig.Request(true, "status", nullptr, &r));
  ASSERT_TRUE(r.came);
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("{\"count\":1,\"generation\":3,\"items\":[{\"current\":\"chunks\",\"currentProgress\":0.25,\"elapsed\":10,"
            "\"id\":1,\"module\":\"Snapshots\",\"task\":\"backup\",\"totalProgress\":0.5}],\"streaming\":false}",
            r.data);
  ASSERT_TRUE(rig.Request(true, "bogus", nullptr, &r));
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("\"Unknown method\"", r.data);
  for (const char* m : {"status", "read", "stop"}) {
    ASSERT_TRUE(rig.Request(false, m, nullptr, &r));
    ASSERT_TRUE(r.came) << m;
    EXPECT_EQ(-1, r.code) << m;
    EXPECT_EQ("", r.data) << m;
  }
  EXPECT_EQ(0, g_Progress_Streaming) << "a clear-text read starts nothing";
  // An encrypted message that is not a request is ignored.
  size_t replies = rig.p.Crossed("", 0, ComMessage_Type_Response).size();
  ASSERT_TRUE(rig.Request(true, "read", nullptr, &r, 300, ComMessage_Type_UnAck));
  EXPECT_EQ(0, g_Progress_Streaming);
  EXPECT_EQ(replies, rig.p.Crossed("", 0, ComMessage_Type_Response).size());
}

TEST_F(ProgressServiceTest, TheStreamFollowsTheTableWhileTheClientAsks) {
  int id = Progress_Begin("Reports", "weekly");
  RigReply r;
  ASSERT_TRUE(rig.Request(true, "read", nullptr, &r));
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.data.find("\"streaming\":true")) << r.data;
  uint64_t lastRequest = rig.p.now;
  Run(20);
  ASSERT_EQ(1u, Updates()) << "the first push goes out at once";
  EXPECT_NE(std::string::npos, LastUpdate().find("\"task\":\"weekly\"")) << LastUpdate();
  for (const RigPush& p : rig.pushes) EXPECT_EQ(ComMessage_Type_UnAck, p.type);
  // A change is pushed within 250 ms.
  Run(1000);
  EXPECT_EQ(1u, Updates()) << "nothing changed";
  Progress_Update(id, "page 2", 0.5f, 0.5f);
  Run(260);
  ASSERT_EQ(2u, Updates());
  EXPECT_NE(std::string::npos, LastUpdate().find("\"current\":\"page 2\"")) << LastUpdate();
  // A small step is no change; an unchanged table goes out every 5000 ms.
  Progress_Update(id, nullptr, 0.501f, -1);
  Run(4000);
  EXPECT_EQ(2u, Updates());
  Run(1300);
  EXPECT_EQ(3u, Updates());
  // Requests keep the stream alive; 30 s after the last one it stops.
  ASSERT_TRUE(rig.Request(true, "status", nullptr, &r));
  lastRequest = rig.p.now;
  Run(29000);
  size_t before = Updates();
  EXPECT_GE(before, 8u);
  Progress_Update(id, "late", -1, -1);
  Run(lastRequest + 30001 - rig.p.now);
  Run(6000);
  EXPECT_EQ(0, g_Progress_Streaming);
  size_t after = Updates();
  EXPECT_LE(after, before + 1) << "at most the change just before the end";
  Run(6000);
  EXPECT_EQ(after, Updates());
}

TEST_F(ProgressServiceTest, StopEndsTheStreamAndDisposeEndsTheSession) {
  RigReply r;
  ASSERT_TRUE(rig.Request(true, "load", nullptr, &r));
  Run(20);
  ASSERT_EQ(1u, Updates());
  ASSERT_TRUE(rig.Request(true, "stop", nullptr, &r));
  EXPECT_NE(std::string::npos, r.data.find("\"streaming\":false")) << r.data;
  Progress_Begin("Snapshots", "restore");
  Run(6000);
  EXPECT_EQ(1u, Updates());
  int before = rig.da->sessions.count;
  ProgressService_Dispose();
  EXPECT_EQ(before - 1, rig.da->sessions.count);
  EXPECT_EQ(nullptr, g_Progress_Session);
  // Without a Core session the start fails and says so.
  g_TuvoCore.coreSession = nullptr;
  VoviLogCapture log;
  EXPECT_EQ(-1, ProgressService_Start());
  EXPECT_EQ(1, log.Count("ProgressService_Start: TuvoCore_SpawnSession failed: -2"));
  g_TuvoCore.coreSession = rig.core;
}

}  // namespace
