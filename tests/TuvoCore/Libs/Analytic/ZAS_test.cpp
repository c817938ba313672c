// The analytic uploader against a loopback HTTPS stand-in that checks every
// signature with openssl: the order of requests, markers, the server's
// answers, the back-off and the wall-clock rule. Also the mail hash.
#include "Analytic/ZAS.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "CryptoTestSupport.h"
#include "EnergyRig.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "TuvoCore.h"
#include "TuvoCoreSession.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char* kId = "a3d1e733-0000-0000-0000-0254564f0042";

TEST(ZASMailHashTest, TrimmedLowerCase) {
  char a[65], b[65];
  EXPECT_EQ(0, ZAS_MailHash("  Owner@Example.COM ", a));
  EXPECT_EQ(0, ZAS_MailHash("owner@example.com", b));
  EXPECT_STREQ(b, a);
  EXPECT_STREQ("c8cd3c6427301eaf6665bccacd65ddb614527acc843a15463e3faba57124c351", a);
  EXPECT_EQ(-1, ZAS_MailHash("", a));
  EXPECT_STREQ("", a);
  EXPECT_EQ(-1, ZAS_MailHash("   ", a));
  EXPECT_EQ(-1, ZAS_MailHash(nullptr, a));
}

TEST(ZASMailHashTest, StringToSignWithoutMetaEndsWithALineFeed) {
  char s[512];
  ASSERT_GT(ZAS_StringToSign(s, sizeof s, "/p", "id", "17", "nonce", "h", ""), 0);
  EXPECT_STREQ("ZAS1\nPUT\n/p\nid\n17\nnonce\nh\n", s);
  ASSERT_GT(ZAS_StringToSign(s, sizeof s, "/p", "id", "17", "nonce", "h", "m=1"), 0);
  EXPECT_STREQ("ZAS1\nPUT\n/p\nid\n17\nnonce\nh\nm=1", s);
}

void Readers(void* context, ZASReader* owners, int* ownerCount, ZASReader* shares, int* shareCount, int max) {
  snprintf(owners[0].id, sizeof owners[0].id, "%s", "0f0e0d0c-0b0a-4908-8706-050403020100");
  ZAS_MailHash("owner@example.com", owners[0].mailHash);
  snprintf(owners[1].id, sizeof owners[1].id, "%s", "1f0e0d0c-0b0a-4908-8706-050403020100");
  *ownerCount = 2;
  *shareCount = 0;
}

class ZASTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new TempDir();
    const std::string& certs = EnergyCertificates();
    ASSERT_FALSE(certs.empty());
    ASSERT_TRUE(Sh("mkdir -p " + platform_->file("etc/ssl/certs") + " " + platform_->file("etc/tuvo/certs")));
    ASSERT_TRUE(Sh("cp " + certs + "/ca.pem " + platform_->file("etc/ssl/certs/ca-certificates.crt")));
    ASSERT_EQ(0, Platform_SetRoot(platform_->path().c_str()));
    ASSERT_GT(ComID_Parse(kId, &g_TuvoCore.deviceId), 0);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, TuvoCore_InitializeKey());
    Auth_ClientKey* key = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(kId, &key));
    uint8_t der[2048];
    size_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(key->publicKey->key, COMKEY_KIND_PUBLIC, der, sizeof der, &n));
    ASSERT_TRUE(WriteBytes(platform_->file("pub.der"), Bytes(der, der + n)));
    ASSERT_TRUE(Sh("openssl rsa -RSAPublicKey_in -inform DER -in " + platform_->file("pub.der") + " -pubout -out " +
                   platform_->file("device.pem") + " 2>/dev/null"));
    // Each test lists the stored key again on a worker of its own.
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
  }
  static void TearDownTestSuite() {
    Platform_SetRoot("");
    delete platform_;
  }
  void SetUp() override {
    ASSERT_EQ(0, Platform_SetRoot(platform_->path().c_str()));
    ASSERT_TRUE(server_.Start("analytic_standin.py"));
    ASSERT_TRUE(Sh("cp " + platform_->file("device.pem") + " " + server_.Root() + "/device.pem"));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(store_.path().c_str()));
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    g_SystemTimeMS_IsSet = 1;
  }
  void TearDown() override {
    ZAS_Dispose();
    for (int i = 0; i < 50; i++) StateMachineWorker_Work(nullptr);
    Auth_Client_DisposeGlobal();
    Tuvo_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    ASSERT_EQ(0, chdir(cwd_));
    g_SystemTimeMS_IsSet = 1;
  }
  void Start() {
    ASSERT_EQ(0, ZAS_Initialize(server_.Base().c_str(), "analytic", "VQX01", "Plant room"));
    ZAS_SetReaders(Readers, nullptr);
  }
  void Queue(const std::string& name, const std::string& bytes = "zac") {
    ASSERT_TRUE(WriteFile(store_.file("analytic/" + name), bytes));
  }
  void Answer(const std::string& lines) { ASSERT_TRUE(server_.Put("answers", lines)); }
  // Runs the worker and the uploader's step at the test's time until pred
  // holds (or realMs of real time passed).
  // stepMs: test time added after every pass (the queue is listed every 10 s).
  bool RunUntil(const std::function<bool()>& pred, int realMs = 15000, uint64_t stepMs = 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (std::chrono::steady_clock::now() < until) {
      StateMachineWorker_Work(nullptr);
      ZAS_Work(now_);
      if (pred()) return true;
      now_ += stepMs;
      usleep(300);
    }
    return pred();
  }
  // Runs until nothing is in flight and the step had its turn.
  void Idle() {
    RunUntil([] { return g_ZAS->inFlight == 0; });
  }
  std::vector<json_t*> Requests() {
    std::vector<json_t*> out;
    for (const std::string& line : server_.Requests()) out.push_back(json_loads(line.c_str(), 0, nullptr));
    return out;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (json_t* r : Requests()) {
      out.push_back(json_string_value(json_object_get(r, "path")));
      json_decref(r);
    }
    return out;
  }
  // One step under a hang guard: a step that has not returned after realMs
  // fails, and the pipes are opened for writing so that a reader blocked on
  // one comes back.
  bool StepWithin(uint64_t now, const std::vector<std::string>& pipes, int realMs = 10000) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
      ZAS_Work(now);
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    bool inTime;
    {
      std::unique_lock<std::mutex> lock(m);
      inTime = cv.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return done; });
    }
    if (!inTime) {
      for (const std::string& p : pipes) {
        int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    }
    t.join();
    return inTime;
  }
  std::string Files(const std::string& name) const { return "/api/devices/" + std::string(kId) + "/files/" + name; }
  std::string Access() const { return "/api/devices/" + std::string(kId) + "/access"; }

  static TempDir* platform_;
  HttpsStandIn server_;
  TempDir store_;
  char cwd_[1024];
  uint64_t now_ = 5000000;
};
TempDir* ZASTest::platform_ = nullptr;

TEST_F(ZASTest, AccessListFirstThenFilesInNameOrderWithMarkers) {
  Start();
  Queue("b.zac");
  Queue("a.zac", "first file");
  ASSERT_TRUE(WriteFile(store_.file("analytic/a.zac.meta"), "kind=hourly\r\nignored"));
  Queue("c.zac");
  Queue("c.zac.sent", "");
  Queue("d.zac");
  Queue("d.zac.failed", "");
  Queue("notes.txt");
  ASSERT_TRUE(RunUntil([&] { return ZAS_Uploaded() == 2 && g_ZAS->inFlight == 0; }, 30000, 1000))
      << server_.Requests().size();
  std::vector<json_t*> reqs = Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ(Access(), json_string_value(json_object_get(reqs[0], "path")));
  EXPECT_EQ(Files("a.zac"), json_string_value(json_object_get(reqs[1], "path")));
  EXPECT_EQ(Files("b.zac"), json_string_value(json_object_get(reqs[2], "path")));
  for (json_t* r : reqs) {
    SCOPED_TRACE(json_string_value(json_object_get(r, "signed")));
    EXPECT_TRUE(json_is_true(json_object_get(r, "signatureOk")));
    EXPECT_TRUE(json_is_true(json_object_get(r, "contentOk")));
  }
  json_t* h0 = json_object_get(reqs[0], "headers");
  EXPECT_STREQ("application/json", json_string_value(json_object_get(h0, "Content-Type")));
  EXPECT_NE(nullptr, json_object_get(h0, "X-Tuvo-Key")) << "the key goes with the first request";
  EXPECT_EQ(16u, strlen(json_string_value(json_object_get(h0, "X-Tuvo-Nonce"))));
  EXPECT_STREQ(kId, json_string_value(json_object_get(h0, "X-Tuvo-Id")));
  EXPECT_STREQ(
      "{\"owners\":[{\"id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\",\"mailHash\":"
      "\"c8cd3c6427301eaf6665bccacd65ddb614527acc843a15463e3faba57124c351\"},{\"id\":\"1f0e0d0c-0b0a-4908-8706-"
      "050403020100\"}],\"shares\":[],\"type\":\"VQX01\",\"name\":\"Plant room\"}",
      json_string_value(json_object_get(reqs[0], "body")));
  json_t* h1 = json_object_get(reqs[1], "headers");
  EXPECT_EQ(nullptr, json_object_get(h1, "X-Tuvo-Key")) << "accepted once, the key is no longer sent";
  EXPECT_STREQ("kind=hourly", json_string_value(json_object_get(h1, "X-Tuvo-Meta")));
  EXPECT_STREQ("application/octet-stream", json_string_value(json_object_get(h1, "Content-Type")));
  EXPECT_EQ(nullptr, json_object_get(json_object_get(reqs[2], "headers"), "X-Tuvo-Meta"));
  std::string signedText = json_string_value(json_object_get(reqs[2], "signed"));
  EXPECT_EQ('\n', signedText.back()) << "without a meta line the signed string ends with a line feed";
  for (json_t* r : reqs) json_decref(r);
  EXPECT_TRUE(FileExists(store_.file("analytic/a.zac.sent")));
  EXPECT_TRUE(FileExists(store_.file("analytic/b.zac.sent")));
  EXPECT_TRUE(FileExists(store_.file("analytic/access.json")));
  EXPECT_EQ(nullptr, ZAS_InFlight());
}

TEST_F(ZASTest, ServerAnswers) {
  Start();
  // The access list goes through; then the answers to the uploads.
  Answer("200 {}\n401 {\"error\":\"key_required\"}\n200 {}\n409 {\"error\":\"exists\"}\n400 {\"error\":\"bad\"}\n");
  Queue("a.zac");
  Queue("b.zac");
  Queue("c.zac");
  // The 401 is answered to a request without the key and repeated at once with it.
  ASSERT_TRUE(RunUntil([&] { return ZAS_Uploaded() + ZAS_Failed() == 3 && g_ZAS->inFlight == 0; }, 30000, 1000))
      << server_.Requests().size();
  std::vector<json_t*> reqs = Requests();
  ASSERT_EQ(5u, reqs.size());
  std::vector<std::string> paths;
  for (json_t* r : reqs) paths.push_back(json_string_value(json_object_get(r, "path")));
  EXPECT_EQ((std::vector<std::string>{Access(), Files("a.zac"), Files("a.zac"), Files("b.zac"), Files("c.zac")}),
            paths);
  EXPECT_EQ(nullptr, json_object_get(json_object_get(reqs[1], "headers"), "X-Tuvo-Key"));
  EXPECT_NE(nullptr, json_object_get(json_object_get(reqs[2], "headers"), "X-Tuvo-Key"));
  for (json_t* r : reqs) json_decref(r);
  EXPECT_EQ(2u, ZAS_Uploaded());
  EXPECT_EQ(1u, ZAS_Failed());
  EXPECT_TRUE(FileExists(store_.file("analytic/b.zac.sent"))) << "409 exists counts as sent";
  EXPECT_TRUE(FileExists(store_.file("analytic/c.zac.failed")));
  EXPECT_EQ(0, g_ZAS->failures);
}

TEST_F(ZASTest, BackoffAndDroppedConnections) {
  Start();
  Answer("drop\n");
  ASSERT_TRUE(RunUntil([&] { return g_ZAS->failures == 1 && g_ZAS->inFlight == 0; }, 30000));
  EXPECT_EQ(now_ + 30000, g_ZAS->backoffUntil);
  // Nothing goes out before the back-off ends.
  for (int i = 0; i < 200; i++) {
    StateMachineWorker_Work(nullptr);
    ZAS_Work(now_ + 29999);
  }
  EXPECT_EQ(1u, server_.Requests().size());
  now_ += 30000;
  ASSERT_TRUE(RunUntil([&] { return g_ZAS->accessAcked == g_ZAS->accessGeneration && g_ZAS->inFlight == 0; }));
  EXPECT_EQ(2u, server_.Requests().size());
  // The table: 30, 60, 120, 240, 480 s, then 900 s.
  g_ZAS->failures = 0;
  const uint64_t expected[] = {30000, 60000, 120000, 240000, 480000, 900000, 900000};
  for (uint64_t e : expected) {
    ZAS_Backoff(1000);
    EXPECT_EQ(1000 + e, g_ZAS->backoffUntil);
  }
}

TEST_F(ZASTest, NothingIsSentWithoutTheWallClockAndUnsafeNamesNeverGoOut) {
  g_SystemTimeMS_IsSet = 0;
  Start();
  Queue("a.zac");
  Queue("x?y.zac");
  for (int i = 0; i < 300; i++) {
    StateMachineWorker_Work(nullptr);
    ZAS_Work(now_ + (uint64_t)i * 1000);
  }
  EXPECT_TRUE(server_.Requests().empty());
  g_SystemTimeMS_IsSet = 1;
  now_ += 400000;
  ASSERT_TRUE(RunUntil([&] { return ZAS_Uploaded() == 1 && g_ZAS->inFlight == 0; }, 30000, 1000));
  EXPECT_EQ((std::vector<std::string>{Access(), Files("a.zac")}), Paths());
  EXPECT_TRUE(FileExists(store_.file("analytic/x?y.zac.failed")));
  EXPECT_EQ(1u, ZAS_Failed());
}

TEST_F(ZASTest, LinksInTheQueueAreNeverFollowed) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("secret.zac"), "outside the storage root"));
  ASSERT_TRUE(WriteFile(outside.file("victim"), "kept"));
  ASSERT_EQ(0, mkdir(outside.file("folder.zac").c_str(), 0755));
  Start();
  Queue("good.zac");
  ASSERT_EQ(0, symlink(outside.file("secret.zac").c_str(), store_.file("analytic/a-file-link.zac").c_str()));
  ASSERT_EQ(0, symlink(outside.file("folder.zac").c_str(), store_.file("analytic/b-folder-link.zac").c_str()));
  // A link where the marker of a real file goes: the marker is not made
  // through it (nor taken for one), and the file goes once.
  Queue("c-marked.zac");
  ASSERT_EQ(0, symlink(outside.file("victim").c_str(), store_.file("analytic/c-marked.zac.sent").c_str()));
  // A link as a meta file: its target is not read into the request.
  Queue("d-meta.zac");
  ASSERT_EQ(0, symlink(outside.file("secret.zac").c_str(), store_.file("analytic/d-meta.zac.meta").c_str()));
  ASSERT_TRUE(RunUntil([&] { return ZAS_Uploaded() == 2 && g_ZAS->inFlight == 0; }, 30000, 1000));
  // Further listings send nothing more.
  for (int i = 0; i < 5; i++) {
    now_ += ZAS_SCAN_MS;
    Idle();
  }
  EXPECT_EQ((std::vector<std::string>{Access(), Files("c-marked.zac"), Files("good.zac")}), Paths());
  for (json_t* r : Requests()) {
    char* text = json_dumps(r, 0);
    EXPECT_EQ(nullptr, strstr(text, "outside the storage root"));
    free(text);
    json_decref(r);
  }
  std::string kept;
  ASSERT_TRUE(ReadFile(outside.file("victim"), &kept));
  EXPECT_EQ("kept", kept);
  EXPECT_FALSE(FileExists(store_.file("analytic/d-meta.zac.sent")));
  EXPECT_EQ(1u, ZAS_Failed()) << "the file with a linked meta is passed over";
}

// A link loop, a pipe, a pipe as a meta file, files whose marker cannot be
// made (more of them than the spare slots of old): every good file behind
// them goes once, nothing goes twice and no step waits.
TEST_F(ZASTest, BadEntriesNeverHoldBackTheQueue) {
  Start();
  std::vector<std::string> pipes;
  ASSERT_EQ(0, symlink("a-loop.zac", store_.file("analytic/a-loop.zac").c_str()));
  pipes.push_back(store_.file("analytic/b-pipe.zac"));
  ASSERT_EQ(0, mkfifo(pipes.back().c_str(), 0644));
  Queue("c-pipe-meta.zac");
  pipes.push_back(store_.file("analytic/c-pipe-meta.zac.meta"));
  ASSERT_EQ(0, mkfifo(pipes.back().c_str(), 0644));
  std::vector<std::string> good, unmarkable;
  for (int i = 0; i < 10; i++) {
    std::string name = "d-nomark" + std::to_string(i) + ".zac";
    Queue(name);
    ASSERT_EQ(0, mkdir(store_.file("analytic/" + name + ".sent").c_str(), 0755));
    unmarkable.push_back(name);
  }
  for (int i = 0; i < 3; i++) {
    good.push_back("e-good" + std::to_string(i) + ".zac");
    Queue(good.back());
  }
  const uint32_t want = (uint32_t)(unmarkable.size() + good.size());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ZAS_Uploaded() < want || g_ZAS->inFlight != 0) && std::chrono::steady_clock::now() < until) {
    StateMachineWorker_Work(nullptr);
    ASSERT_TRUE(StepWithin(now_, pipes)) << "a step waited";
    now_ += 1000;
    usleep(300);
  }
  ASSERT_EQ(want, ZAS_Uploaded());
  // Ten more listings: nothing goes again.
  for (int i = 0; i < 10; i++) {
    now_ += ZAS_SCAN_MS;
    StateMachineWorker_Work(nullptr);
    ASSERT_TRUE(StepWithin(now_, pipes));
    Idle();
  }
  std::map<std::string, int> sent;
  for (const std::string& p : Paths()) sent[p]++;
  EXPECT_EQ(1, sent[Access()]);
  for (const std::string& n : unmarkable) EXPECT_EQ(1, sent[Files(n)]) << n;
  for (const std::string& n : good) {
    EXPECT_EQ(1, sent[Files(n)]) << n;
    EXPECT_TRUE(FileExists(store_.file("analytic/" + n + ".sent")));
  }
  EXPECT_EQ(1u + want, sent.size()) << "the loop and the pipes never go";
  EXPECT_EQ(1u, ZAS_Failed()) << "the file with a pipe as its meta";
  EXPECT_EQ(0, g_ZAS->failures) << "no back-off for a bad file";
}

TEST_F(ZASTest, LongTextsAreCutOnWholeCharacters) {
  // "ä" at bytes 62 and 63 of the name, at 30 and 31 of the type.
  std::string name = std::string(62, 'n') + "\xC3\xA4\xC3\xB6";
  std::string type = std::string(30, 't') + "\xC3\xA4";
  ASSERT_EQ(0, ZAS_Initialize(server_.Base().c_str(), "analytic", type.c_str(), name.c_str()));
  ASSERT_TRUE(RunUntil([&] { return g_ZAS->accessAcked == g_ZAS->accessGeneration && g_ZAS->inFlight == 0; }));
  std::vector<json_t*> reqs = Requests();
  ASSERT_EQ(1u, reqs.size());
  json_t* body = json_loads(json_string_value(json_object_get(reqs[0], "body")), 0, nullptr);
  ASSERT_NE(nullptr, body);
  EXPECT_STREQ(std::string(62, 'n').c_str(), json_string_value(json_object_get(body, "name")));
  EXPECT_STREQ(std::string(30, 't').c_str(), json_string_value(json_object_get(body, "type")));
  json_decref(body);
  for (json_t* r : reqs) json_decref(r);
  // A cut address would be another server: the instance stays idle.
  std::string longUrl = server_.Base() + "/" + std::string(200, 'p');
  ZAS_Initialize(longUrl.c_str(), "analytic", "t", "n");
  EXPECT_STREQ("", g_ZAS->baseUrl);
  Queue("a.zac");
  for (int i = 0; i < 50; i++) ZAS_Work(now_ + (uint64_t)i * ZAS_SCAN_MS);
  EXPECT_EQ(1u, server_.Requests().size());
}

// A file swapped for a link or a pipe just after it was hashed (the moment
// its reader closes it): the body that goes out is opened again, and that
// open must neither follow the link nor wait on the pipe.
TEST_F(ZASTest, AFileSwappedAfterItsHashIsNeitherFollowedNorWaitedOn) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("secret"), "outside the storage root"));
  Start();
  ASSERT_TRUE(RunUntil([&] { return g_ZAS->accessAcked == g_ZAS->accessGeneration && g_ZAS->inFlight == 0; }));
  std::map<std::string, std::string> swaps;  // queue name: what takes its place
  std::vector<std::string> pipes;
  for (int i = 0; i < 3; i++) {
    std::string name = "a-link" + std::to_string(i) + ".zac";
    Queue(name, "inside");
    ASSERT_EQ(0, symlink(outside.file("secret").c_str(), store_.file("analytic/.swap-" + name).c_str()));
    swaps[name] = ".swap-" + name;
  }
  Queue("b-pipe.zac", "inside");
  pipes.push_back(store_.file("analytic/b-pipe.zac"));
  ASSERT_EQ(0, mkfifo(store_.file("analytic/.swap-b-pipe.zac").c_str(), 0644));
  swaps["b-pipe.zac"] = ".swap-b-pipe.zac";
  Queue("c-good.zac", "inside");
  const std::string dir = store_.file("analytic");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swapped{0};
  std::thread swapper([&] {
    alignas(struct inotify_event) char buf[4096];
    std::map<std::string, std::string> left = swaps;
    while (!stop && !left.empty()) {
      struct pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const struct inotify_event* e = (const struct inotify_event*)(buf + at);
        at += (ssize_t)(sizeof *e + e->len);
        auto it = e->len > 0 ? left.find(e->name) : left.end();
        if (it == left.end()) continue;
        if (rename((dir + "/" + it->second).c_str(), (dir + "/" + it->first).c_str()) == 0) swapped++;
        left.erase(it);
      }
    }
  });
  bool hung = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string good = store_.file("analytic/c-good.zac.sent");
  while ((!FileExists(good) || g_ZAS->inFlight != 0) && std::chrono::steady_clock::now() < until) {
    StateMachineWorker_Work(nullptr);
    if (!StepWithin(now_, pipes)) hung = true;
    now_ += 1000;
    usleep(300);
  }
  // Every file before the good one was hashed, so each swap is due.
  while (swapped < (int)swaps.size() && std::chrono::steady_clock::now() < until) usleep(1000);
  stop = true;
  swapper.join();
  close(watch);
  EXPECT_FALSE(hung) << "a step waited on the pipe that took a file's name";
  EXPECT_EQ((int)swaps.size(), swapped.load());
  for (json_t* r : Requests()) {
    char* text = json_dumps(r, 0);
    EXPECT_EQ(nullptr, strstr(text, "outside the storage root")) << json_string_value(json_object_get(r, "path"));
    free(text);
    json_decref(r);
  }
  EXPECT_TRUE(FileExists(good));
}

// A link or a fifo in the queue is passed over: neither is listed, nothing is
// read through the link or waited on in the fifo, and the files beside them go out.
TEST_F(ZASTest, LinksAndFifosInTheQueueArePassedOver) {
  Start();
  ASSERT_TRUE(WriteFile(store_.file("outside.bin"), "not for the server"));
  Queue("a.zac");
  ASSERT_EQ(0, symlink(store_.file("outside.bin").c_str(), store_.file("analytic/b-link.zac").c_str()));
  std::string fifo = store_.file("analytic/c-fifo.zac");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Queue("d.zac");
  // A loop stuck in the fifo's open is freed by a writer after a deadline (and
  // at every later open), so that the fault shows as a failure, not a hang.
  std::atomic<bool> finished{false}, stuck{false};
  std::thread guard([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < until) usleep(1000);
    while (!finished) {
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // only while a reader waits
      if (w >= 0) {
        stuck = true;
        close(w);
      }
      usleep(5000);
    }
  });
  bool done = RunUntil([&] { return ZAS_Uploaded() == 2 && g_ZAS->inFlight == 0; }, 30000, 1000);
  finished = true;
  guard.join();
  EXPECT_TRUE(done) << ZAS_Uploaded() << " " << ZAS_Failed();
  EXPECT_EQ(0u, ZAS_Failed()) << "neither is listed: only plain files are";
  EXPECT_FALSE(stuck) << "the loop waited in the fifo's open";
  EXPECT_EQ((std::vector<std::string>{Access(), Files("a.zac"), Files("d.zac")}), Paths());
}

}  // namespace
