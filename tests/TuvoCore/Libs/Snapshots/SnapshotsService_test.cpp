// The service "Snapshots" against the backup-store stand-in (through the
// store client's injected transport, answered at the next poll): the
// configuration, the first and second backup, deduplication and slicing, the
// store's answers, the schedule and the bounded turns. Time is the test's.
#include "Snapshots/SnapshotsService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "cloud/BackupStoreStandIn.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char* kServer = "5e7e0000-1111-4222-8333-444455556666";

class SnapshotsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(root_.path().c_str()));
    oldConfig_ = g_TuvoCore.config;
    g_TuvoCore.config = json_pack("{s:s}", "name", "VQX01");
    ComValue_Clear(&g_TuvoCore.networkId);
    g_SystemTimeMS_IsSet = 1;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, SnapshotsService_Initialize());
    s_ = g_SnapshotsService;
    store_.Attach(&s_->client);
  }
  void TearDown() override {
    store_.Detach();
    SnapshotsService_Dispose();
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = oldConfig_;
    g_SystemTimeMS_IsSet = 1;
    ASSERT_EQ(0, chdir(cwd_));
  }
  void Configure(const std::string& app) {
    json_t* j = json_loads(app.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, j) << app;
    ASSERT_GE(Service_SetConfig(s_->service, j), 0);
  }
  void Start(const std::string& app = "") {
    Configure(app.empty() ? std::string("{\"paths\":[\"a\"],\"server\":\"") + kServer + "\"}" : app);
    ASSERT_EQ(0, SnapshotsService_StartAt(s_, now_));
  }
  void Mk(const std::string& rel, const std::string& bytes) {
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) mkdir(rel.substr(0, i).c_str(), 0755);
    ASSERT_TRUE(WriteFile(rel, bytes));
  }
  // One main-loop turn of the service and the store's answers.
  void Turn() {
    SnapshotsService_Tick(now_);
    store_.Poll();
  }
  // Turns until the job is over (or the limit); true when it is.
  bool RunJob(int turns = 200000) {
    for (int i = 0; i < turns; i++) {
      Turn();
      if (s_->job.kind == SNAPSHOTS_JOB_NONE) return true;
    }
    return false;
  }
  json_t* Call(const std::string& method, int* code = nullptr) {
    json_t* out = nullptr;
    int r = SnapshotsService_Call(method.c_str(), nullptr, &out, now_);
    if (code != nullptr) *code = r;
    return out;
  }
  bool Backup() {
    int code = 0;
    json_t* out = Call("snapshotNow", &code);
    json_decref(out);
    return code == 0 && RunJob();
  }
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::string Compact(const json_t* j) {
    char* t = json_dumps(j, JSON_COMPACT);
    std::string s = t != nullptr ? t : "null";
    free(t);
    return s;
  }
  std::string Json(size_t i) { return store_.requests()[i].json; }
  size_t Index(const std::string& method, size_t nth = 0) {
    for (size_t i = 0; i < store_.requests().size(); i++)
      if (store_.requests()[i].method == method && nth-- == 0) return i;
    return (size_t)-1;
  }

  TempDir root_;
  char cwd_[1024];
  json_t* oldConfig_ = nullptr;
  SnapshotsService* s_ = nullptr;
  BackupStoreStandIn store_;
  uint64_t now_ = 10000000;
};

TEST_F(SnapshotsServiceTest, ConfigurationIsNormalised) {
  struct Case {
    const char* interval;
    int stored;
    const char* log;
  } cases[] = {
      {"60", 300, "Snapshots|config: interval 60 is below 300 s, using 300"},
      {"40000000", 31536000, ""},
      {"\"x\"", 86400, "Snapshots|config: interval is not an integer, using 86400"},
      {"3600", 3600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    LogCapture log;
    Configure(std::string("{\"interval\":") + c.interval + ",\"paths\":[\"a\",\"/abs\",\"x/../y\",7,\"b/*.log\"]," +
              "\"server\":\"not-a-uuid\",\"exclude\":\"tmp\"}");
    EXPECT_EQ((uint32_t)c.stored, s_->interval);
    if (c.log[0] != 0) {
      EXPECT_TRUE(log.Contains(c.log));
    }
    EXPECT_TRUE(log.Contains("Snapshots|config: path \"/abs\" is not valid, ignored"));
    EXPECT_TRUE(log.Contains("Snapshots|config: server \"not-a-uuid\" is not a uuid, ignored"));
    EXPECT_TRUE(log.Contains("Snapshots|config: \"exclude\" is not an array, using []"));
  }
  EXPECT_EQ("[\"a\",\"b/*.log\"]", Compact(s_->paths));
  EXPECT_STREQ("", s_->server);
  EXPECT_STREQ("d1a199ae-22d0-47fa-bcff-130f29a76cd5", s_->network);
  EXPECT_EQ("{\"interval\":\"s\",\"maxFileSize\":\"B\"}", Compact(s_->service->units));
  EXPECT_FALSE(s_->configured);

  // Without paths nothing is configured and "snapshotNow" is refused.
  Start(std::string("{\"paths\":[],\"server\":\"") + kServer + "\"}");
  int code = 0;
  json_t* status = Call("status", &code);
  EXPECT_EQ(0, code);
  EXPECT_TRUE(json_is_false(json_object_get(status, "configured")));
  json_decref(status);
  json_decref(Call("snapshotNow", &code));
  EXPECT_EQ(-2, code);
  for (int i = 0; i < 100; i++) {
    now_ += 600000;
    Turn();
  }
  EXPECT_TRUE(store_.requests().empty());
}

TEST_F(SnapshotsServiceTest, FirstAndSecondBackup) {
  Mk("a/one", "first file");
  Mk("a/two", std::string(40000, 'q'));
  Start();
  ASSERT_TRUE(Backup());
  std::vector<std::string> m = store_.Methods();
  ASSERT_GE(m.size(), 7u);
  EXPECT_EQ((std::vector<std::string>{"hello", "access", "begin", "has"}), std::vector<std::string>(m.begin(), m.begin() + 4));
  EXPECT_EQ("commit", m.back());
  EXPECT_EQ("files", m[m.size() - 2]);
  EXPECT_EQ("{\"last\":null}", Json(0));
  EXPECT_TRUE(store_.requests()[0].isSigned);
  EXPECT_TRUE(store_.requests()[1].isSigned);
  EXPECT_FALSE(store_.requests()[2].isSigned);
  EXPECT_EQ("{\"parent\":null,\"full\":true,\"paths\":[\"a\"],\"exclude\":[]}", Json(2));
  EXPECT_EQ("{\"name\":\"VQX01\",\"network\":\"\",\"owners\":[],\"shares\":[],\"type\":\"VQX01\"}", store_.lastAccess);
  EXPECT_STREQ("d647e98fc3827bf7f5a314a2546ace2468d7584c82cde748033090b1c439dfb0", s_->accessHash);
  ASSERT_EQ(1u, store_.snapshots().size());
  EXPECT_EQ(2u, store_.snapshots()[0].files.size());
  std::vector<std::string> lines = Lines(SNAPSHOTS_INDEX_FILE);
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("\"last\":\"20261227T000001Z\""));
  for (size_t i = 1; i < lines.size(); i++) EXPECT_NE(std::string::npos, lines[i].find("\"k\":1}")) << lines[i];
  json_t* status = Call("status");
  EXPECT_EQ("20261227T000001Z", std::string(json_string_value(json_object_get(json_object_get(status, "last"), "snapshot"))));
  EXPECT_STREQ("idle", json_string_value(json_object_get(status, "state")));
  EXPECT_EQ(3600 * 24, json_integer_value(json_object_get(status, "next")));
  json_decref(status);
  // The session is closed at the first turn after the job.
  s_->client.needsHello = 0;
  Turn();
  EXPECT_EQ(1, s_->client.needsHello);

  // Nothing changed: an incremental begin with the parent, nothing put or sent.
  store_.ClearRequests();
  ASSERT_TRUE(Backup());
  size_t b = Index("begin");
  ASSERT_NE((size_t)-1, b);
  EXPECT_EQ("{\"parent\":\"20261227T000001Z\",\"full\":false,\"paths\":[\"a\"],\"exclude\":[]}", Json(b));
  EXPECT_EQ(0u, store_.Count("put"));
  EXPECT_EQ(0u, store_.Count("files"));
  EXPECT_EQ(0u, store_.Count("access")) << "the store knows the document";

  // A file deleted locally goes in "delete".
  ASSERT_EQ(0, unlink("a/one"));
  store_.ClearRequests();
  ASSERT_TRUE(Backup());
  size_t d = Index("delete");
  ASSERT_NE((size_t)-1, d);
  EXPECT_EQ("{\"session\":\"U3\",\"paths\":[\"a/one\"]}", Json(d));
  EXPECT_EQ(1u, store_.snapshots().back().files.size());
  EXPECT_EQ(2u, Lines(SNAPSHOTS_INDEX_FILE).size()) << "the tombstone is gone after the commit";
}

TEST_F(SnapshotsServiceTest, DeduplicationAndSlices) {
  Mk("a/zero", std::string(14745600, '\0'));
  Start();
  LogCapture log;
  ASSERT_TRUE(Backup());
  ASSERT_EQ(1u, store_.Count("has"));
  json_t* has = json_loads(Json(Index("has")).c_str(), 0, nullptr);
  EXPECT_EQ(1u, json_array_size(json_object_get(has, "chunks"))) << "one distinct chunk";
  json_decref(has);
  ASSERT_EQ(1u, store_.Count("put"));
  EXPECT_EQ(32768u, store_.requests()[Index("put")].raw.size());
  // Slices of 200 chunks; each takes a message of its own (two would pass 16384 characters).
  json_t* files = json_array();
  for (size_t k = 0; k < store_.Count("files"); k++) {
    json_t* body = json_loads(Json(Index("files", k)).c_str(), 0, nullptr);
    json_array_extend(files, json_object_get(body, "files"));
    json_decref(body);
  }
  ASSERT_EQ(3u, json_array_size(files));
  const long long offsets[] = {0, 200, 400};
  for (size_t i = 0; i < 3; i++) {
    json_t* f = json_array_get(files, i);
    EXPECT_EQ(offsets[i], json_integer_value(json_object_get(f, "offset")));
    EXPECT_EQ(i < 2, json_is_true(json_object_get(f, "more")));
  }
  json_decref(files);
  EXPECT_EQ(450u, store_.snapshots().back().files.at("a/zero").chunks.size());
  EXPECT_TRUE(log.Contains("committed: 1 files sent")) << (log.lines().empty() ? "" : log.lines().back());
}

TEST_F(SnapshotsServiceTest, StoreAnswers) {
  Mk("a/f", "content");
  Start();
  // -5 at begin sends the access document again, then begin once more.
  store_.Override("begin", -5);
  ASSERT_TRUE(Backup());
  std::vector<std::string> m = store_.Methods();
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{"hello", "access", "begin", "access", "begin"}),
            std::vector<std::string>(m.begin(), m.begin() + 5));
  EXPECT_FALSE(s_->lastError.set);

  // -12 makes a full begin.
  store_.ClearRequests();
  store_.Override("begin", -12);
  ASSERT_TRUE(Backup());
  ASSERT_EQ(2u, store_.Count("begin"));
  EXPECT_NE(std::string::npos, Json(Index("begin", 1)).find("\"full\":true"));

  // -6 at commit puts the missing chunks again, at most three times.
  Mk("a/g", "more content");
  store_.ClearRequests();
  char hex[65];
  uint8_t h[32];
  SnapshotsChunker_Sha256("more content", 12, h);
  SnapshotsChunker_Hex(h, hex);
  std::string missing = std::string("{\"missing\":[\"") + hex + "\"]}";
  for (int i = 0; i < 4; i++) store_.Override("commit", -6, missing);
  ASSERT_TRUE(Backup());
  EXPECT_EQ(4u, store_.Count("commit"));
  EXPECT_EQ(4u, store_.Count("put"));
  EXPECT_EQ(-6, s_->lastError.code);
  EXPECT_STREQ("server: missing chunks", s_->lastError.text);

  struct Case {
    const char* method;
    std::vector<int> codes;
    int code;
    const char* text;
  } cases[] = {
      {"begin", {-7}, -7, "server: over quota"},
      {"begin", {-1000, -1000, -1000}, -1000, "no answer from the server (begin)"},
      {"begin", {-99}, -99, "server: begin refused (-99)"},
      {"has", {-10, -10}, -10, "server: has refused (-10)"},
      {"hello", {-3}, -3, "server: hello refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store_.ClearRequests();
    for (int code : c.codes) store_.Override(c.method, code);
    s_->failures = 0;
    ASSERT_TRUE(Backup());
    EXPECT_EQ(c.code, s_->lastError.code);
    EXPECT_STREQ(c.text, s_->lastError.text);
  }
  // -10 costs one signed hello, then the request goes again.
  store_.ClearRequests();
  Mk("a/h", "again");
  store_.Override("has", -10);
  ASSERT_TRUE(Backup());
  EXPECT_FALSE(s_->lastError.set) << s_->lastError.text;
  EXPECT_EQ(2u, store_.Count("hello"));
  EXPECT_EQ(2u, store_.Count("has"));
  // At most 6 repeated hellos per job.
  store_.ClearRequests();
  Mk("a/i", "and again");
  for (int i = 0; i < 20; i++) store_.Override("put", -10);
  ASSERT_TRUE(Backup());
  EXPECT_LE(store_.Count("hello"), 7u);
  EXPECT_TRUE(s_->lastError.set);
}

TEST_F(SnapshotsServiceTest, AFileEditedAfterTheScanFailsTheJobAndIsHashedAgain) {
  Mk("a/f", std::string(5000, 'x'));
  Start();
  int code = 0;
  json_decref(Call("snapshotNow", &code));
  for (int i = 0; i < 1000 && s_->job.phase < SNAPSHOTS_PHASE_BEGIN; i++) Turn();
  ASSERT_EQ(SNAPSHOTS_PHASE_BEGIN, s_->job.phase);
  Mk("a/f", std::string(5000, 'y'));
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(-5, s_->lastError.code);
  EXPECT_STREQ("a file changed during the backup (a/f)", s_->lastError.text);
  json_t* status = Call("status");
  EXPECT_STREQ("error", json_string_value(json_object_get(status, "state")));
  EXPECT_EQ(-5, json_integer_value(json_object_get(json_object_get(status, "lastError"), "code")));
  json_decref(status);
  // Retried later: the file is read again and goes up.
  ASSERT_TRUE(Backup());
  EXPECT_FALSE(s_->lastError.set);
  EXPECT_TRUE(store_.chunks().count([] {
    uint8_t h[32];
    char hex[65];
    std::string y(5000, 'y');
    SnapshotsChunker_Sha256(y.data(), 5000, h);
    SnapshotsChunker_Hex(h, hex);
    return std::string(hex);
  }()));
}

// A request that fails on this side before reaching the store (a chunk, a
// JSON request, a repeated hello) is not sent again on every turn: it waits
// 1, 2, 4 and 8 s, then the job fails once, logged once, and the service's
// back-off takes over. A send that works again carries the job on.
TEST_F(SnapshotsServiceTest, RequestsThatCannotBeSentWaitAGrowingPaceThenFailTheJob) {
  Mk("a/f", "content");
  Start();
  for (const char* method : {"begin", "put", "hello"}) {
    SCOPED_TRACE(method);
    std::string m = method;
    store_.ClearRequests();
    store_.failedSends = 0;
    store_.failSendMethod = m;
    store_.failSends = -1;
    s_->failures = 0;
    Mk("a/f", "content for " + m);  // something new to put
    LogCapture log;
    int code = 0;
    json_decref(Call("snapshotNow", &code));
    ASSERT_EQ(0, code);
    // The repeated hello: the store asks for one in the middle of the job.
    if (m == "hello") {
      store_.failSendMethod = "";
      for (int i = 0; i < 1000 && s_->job.phase < SNAPSHOTS_PHASE_HAS; i++) Turn();
      ASSERT_EQ(SNAPSHOTS_PHASE_HAS, s_->job.phase);
      store_.failSendMethod = m;
      s_->client.needsHello = 1;
    }
    for (int i = 0; i < 1000 && store_.failedSends == 0; i++) Turn();
    ASSERT_EQ(1u, store_.failedSends);
    for (uint64_t wait : {1000, 2000, 4000, 8000}) {
      SCOPED_TRACE(wait);
      uint64_t at = now_ + wait;
      now_ = at - 1;
      for (int i = 0; i < 20; i++) Turn();
      size_t before = store_.failedSends;
      EXPECT_EQ(SNAPSHOTS_JOB_BACKUP, s_->job.kind);
      now_ = at;
      Turn();
      EXPECT_EQ(before + 1, store_.failedSends);
    }
    EXPECT_EQ(SNAPSHOTS_JOB_NONE, s_->job.kind);
    EXPECT_EQ(-4, s_->lastError.code);
    EXPECT_EQ(m + " could not be sent (-4)", std::string(s_->lastError.text));
    EXPECT_EQ(now_ + 300000, s_->nextBackupAt);
    EXPECT_EQ(1u, log.Count("backup failed"));
    for (int i = 0; i < 20; i++) Turn();
    EXPECT_EQ(5u, store_.failedSends);

    // Two failed sends, then it goes through.
    store_.failSends = 2;
    store_.failedSends = 0;
    s_->failures = 0;
    json_decref(Call("snapshotNow", &code));
    if (m == "hello") {
      store_.failSendMethod = "";
      for (int i = 0; i < 1000 && s_->job.phase < SNAPSHOTS_PHASE_HAS; i++) Turn();
      store_.failSendMethod = m;
      s_->client.needsHello = 1;
    }
    for (int i = 0; i < 100000 && s_->job.kind != SNAPSHOTS_JOB_NONE; i++) {
      now_ += 100;
      Turn();
    }
    EXPECT_EQ(SNAPSHOTS_JOB_NONE, s_->job.kind);
    EXPECT_FALSE(s_->lastError.set) << s_->lastError.text;
    EXPECT_EQ(2u, store_.failedSends);
    store_.failSendMethod = "";
  }
}

// The controller's name goes into the access document cut to 128 bytes on a
// whole character: a cut inside one would leave the document without a name.
TEST_F(SnapshotsServiceTest, TheAccessDocumentKeepsALongNameWhole) {
  std::string name(127, 'n');
  name += "\xC3\xA4";
  json_object_set_new(g_TuvoCore.config, "name", json_string(name.c_str()));
  char hash[65];
  json_t* doc = SnapshotsService_BuildAccess(hash);
  ASSERT_NE(nullptr, doc);
  EXPECT_EQ(std::string(127, 'n'), json_string_value(json_object_get(doc, "name")) ?: "<none>");
  EXPECT_EQ(64u, strlen(hash));
  json_decref(doc);
}

// The error names the file cut to 60 bytes; a cut inside a character still
// leaves a text the status can show.
TEST_F(SnapshotsServiceTest, AnErrorNamingALongFileStillShows) {
  const std::string name = "a/" + std::string(57, 'x') + "\xC3\xA4z";
  Mk(name, std::string(5000, 'x'));
  Start();
  int code = 0;
  json_decref(Call("snapshotNow", &code));
  for (int i = 0; i < 1000 && s_->job.phase < SNAPSHOTS_PHASE_BEGIN; i++) Turn();
  ASSERT_EQ(SNAPSHOTS_PHASE_BEGIN, s_->job.phase);
  Mk(name, std::string(5000, 'y'));
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(-5, s_->lastError.code);
  json_t* status = Call("status");
  EXPECT_EQ("a file changed during the backup (" + name.substr(0, 59) + "?)",
            std::string(json_string_value(json_object_get(json_object_get(status, "lastError"), "text")) ?: "<none>"));
  json_decref(status);
}

TEST_F(SnapshotsServiceTest, FailuresBackOffAndLateRepliesAreIgnored) {
  Mk("a/f", "x");
  Start();
  const uint64_t waits[] = {300000, 600000, 1200000, 2400000, 3600000, 3600000};
  bool first = true;
  for (uint64_t w : waits) {
    store_.Override("begin", -99);
    if (first) {
      ASSERT_TRUE(Backup());  // "snapshotNow" starts the count afresh
    } else {
      now_ = s_->nextBackupAt;
      ASSERT_TRUE(RunJob());
    }
    first = false;
    EXPECT_EQ(now_ + w, s_->nextBackupAt);
  }
  json_t* status = Call("status");
  EXPECT_STREQ("error", json_string_value(json_object_get(status, "state")));
  EXPECT_STREQ("server: begin refused (-99)",
               json_string_value(json_object_get(json_object_get(status, "lastError"), "text")));
  json_decref(status);
  // A reply for an ended job changes nothing.
  uint32_t oldTag = ((uint32_t)(uint8_t)(s_->generation - 1) << 24) | (SNAPSHOTS_REQ_COMMIT << 20);
  json_t* data = json_pack("{s:s,s:i}", "snapshot", "20261227T999999Z", "time", 5);
  SnapshotsService_OnResponse(s_, oldTag, 0, data, nullptr, 0);
  json_decref(data);
  EXPECT_STRNE("20261227T999999Z", s_->index.last);
  EXPECT_EQ(SNAPSHOTS_JOB_NONE, s_->job.kind);
  // Due by the schedule: the backup starts by itself.
  store_.ClearRequests();
  now_ = s_->nextBackupAt;
  Turn();
  EXPECT_EQ(SNAPSHOTS_JOB_BACKUP, s_->job.kind);
  ASSERT_TRUE(RunJob());
  EXPECT_FALSE(s_->lastError.set);
  EXPECT_EQ(0, s_->failures);
}

TEST_F(SnapshotsServiceTest, FirstBackupAfterARestartAndTheDailyAccessCheck) {
  uint64_t wall = SystemTimeMS(nullptr);
  std::string header = std::string("{\"v\":1,\"server\":\"") + kServer + "\",\"last\":\"20261227T000009Z\",\"lastTime\":" +
                       std::to_string(wall - 600000) + "}\n";
  Mk(SNAPSHOTS_INDEX_FILE, header);
  Start(std::string("{\"paths\":[\"a\"],\"interval\":3600,\"server\":\"") + kServer + "\"}");
  EXPECT_NEAR((double)(now_ + 3000000), (double)s_->nextBackupAt, 2000.0);
  SnapshotsService_Stop(s_);
  g_SystemTimeMS_IsSet = 0;
  ASSERT_EQ(0, SnapshotsService_StartAt(s_, now_));
  EXPECT_EQ(now_ + 3600000, s_->nextBackupAt);
  g_SystemTimeMS_IsSet = 1;
  // A last snapshot years ahead of the wall clock (a clock that was wrong): the next one still comes within a period.
  SnapshotsService_Stop(s_);
  header = std::string("{\"v\":1,\"server\":\"") + kServer + "\",\"last\":\"20261227T000009Z\",\"lastTime\":" +
           std::to_string(wall + 400 * 86400000ull) + "}\n";
  Mk(SNAPSHOTS_INDEX_FILE, header);
  ASSERT_EQ(0, SnapshotsService_StartAt(s_, now_));
  EXPECT_EQ(now_ + 3600000, s_->nextBackupAt);

  // The access check: a changed document starts an access update (hello and access only).
  s_->nextBackupAt = now_ + 1000000000000ull;
  now_ = s_->nextAccessCheckAt;
  Turn();
  EXPECT_EQ(SNAPSHOTS_JOB_ACCESS, s_->job.kind);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ((std::vector<std::string>{"hello", "access"}), store_.Methods());
  EXPECT_EQ(now_ + 86400000, s_->nextAccessCheckAt);
  // Unchanged the next day: nothing is sent.
  store_.ClearRequests();
  now_ = s_->nextAccessCheckAt;
  Turn();
  Turn();
  EXPECT_EQ(SNAPSHOTS_JOB_NONE, s_->job.kind);
  EXPECT_TRUE(store_.requests().empty());
  // A new name changes the hash.
  json_object_set_new(g_TuvoCore.config, "name", json_string("Plant room"));
  now_ = s_->nextAccessCheckAt;
  Turn();
  EXPECT_EQ(SNAPSHOTS_JOB_ACCESS, s_->job.kind);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(1u, store_.Count("access"));
}

TEST_F(SnapshotsServiceTest, ABackupOf2000FilesKeepsEveryTurnSmall) {
  for (int d = 0; d < 20; d++)
    for (int i = 0; i < 100; i++) Mk("a/d" + std::to_string(d) + "/f" + std::to_string(i), std::string(100 + i, 'a' + d));
  Start();
  int code = 0;
  json_decref(Call("snapshotNow", &code));
  size_t sent = 0;
  uint32_t seen = 0;
  int turns = 0;
  while (s_->job.kind != SNAPSHOTS_JOB_NONE && turns < 100000) {
    SnapshotsService_Tick(now_);
    size_t n = store_.requests().size() - sent;
    size_t puts = 0;
    for (size_t i = sent; i < store_.requests().size(); i++) puts += store_.requests()[i].method == "put";
    EXPECT_TRUE(n <= 1 || (puts == n && n <= 4)) << "turn " << turns << ": " << n << " requests";
    if (s_->job.phase == SNAPSHOTS_PHASE_SCAN) {
      EXPECT_LE(s_->job.scan.filesSeen - seen, 32u);
      seen = s_->job.scan.filesSeen;
    }
    sent = store_.requests().size();
    store_.Poll();
    turns++;
  }
  EXPECT_FALSE(s_->lastError.set) << s_->lastError.text;
  EXPECT_EQ(2000u, store_.snapshots().back().files.size());
  EXPECT_GT(turns, 2000 / 32);
}

}  // namespace

namespace {

TEST_F(SnapshotsServiceTest, AManifestEntryOverTheMessageLimitFailsTheJob) {
  Mk("a/f", "x");
  Start();
  int code = 0;
  json_decref(Call("snapshotNow", &code));
  for (int i = 0; i < 1000 && s_->job.phase < SNAPSHOTS_PHASE_HAS; i++) Turn();
  ASSERT_EQ(SNAPSHOTS_PHASE_HAS, s_->job.phase);
  // No file the walk returns gets this long; the guard still holds for any entry.
  std::string path = "a/" + std::string(17000, 'x');
  SnapshotsIndexEntry* e = SnapshotsIndex_Upsert(&s_->index, path.c_str());
  ASSERT_NE(nullptr, e);
  e->hashed = 1;
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(-8, s_->lastError.code);
  EXPECT_EQ("manifest entry too large (a/" + std::string(58, 'x') + ")", std::string(s_->lastError.text));
}

}  // namespace
