#include "ota/OTA.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "OwnerTrustTestSupport.h"
#include "TestSupport.h"
#include "TuvoBuildConfig.h"
#include "TuvoCore.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kControllerId = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kClientId = "6f1c2a8e-93b4-4d27-8e55-0b7c1d9e4f21";
const int kRunning = TUVOCORE_SOFTWARE_VERSION;
const std::string kBuildPath = "devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software/stable/";

uint64_t g_now = 1000;
uint64_t TestClock() { return g_now; }

// A request of the HTTP client is still in flight (its task not yet freed).
bool HttpClientsLeft() {
  for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n != nullptr; n = n->next) {
    StateMachineTask* t = (StateMachineTask*)n->item;
    if (!t->deleted && t->name.text != nullptr && strncmp(t->name.text, "SimpleHTTPClient", 16) == 0) return true;
  }
  return false;
}

std::string Text(json_t* j) {
  if (j == nullptr) return "(none)";
  char* s = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

struct Request {
  ComMessage m;
  explicit Request(const char* method, bool encrypted) {
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method);
    m.src = UuidValue(kClientId);
    m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
  }
  ~Request() { ComMessage_Dispose(&m); }
};

// A controller with a Core session, a storage root and working folder in a
// temporary folder, and Python's http.server on 127.0.0.1 as the download server.
class OTATest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    std::filesystem::create_directories(dir_.file("root/tmp"));
    std::filesystem::create_directories(dir_.file("www/" + kBuildPath));
    std::filesystem::create_directories(dir_.file("app"));
    ASSERT_EQ(0, Platform_SetRoot(dir_.file("root").c_str()));
    NLog_Initialize();
    NLog_SetGlobalLevel(NLOG_TRC);
    g_now = 1000;
    TuvoCore_SetClock(TestClock);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    controller_ = UuidValue(kControllerId);
    ComValue core = StringValue("Core");
    device_ = pair_.a.AddDevice(&controller_);
    ASSERT_EQ(0, vOviDevice_CreateSession(device_, nullptr, &core, nullptr, nullptr, &coreSession_));
    g_TuvoCore.coreSession = coreSession_;

    port_ = FreeLoopbackPort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                               "--directory", dir_.file("www")},
                              dir_.file("server.log")));
    ASSERT_TRUE(WaitTcpListening(port_));
    ASSERT_EQ(0, OTA_SetServer(("http://127.0.0.1:" + std::to_string(port_)).c_str()));
    target_ = dir_.file("app/TuvoController");
    ASSERT_TRUE(WriteFile(target_, "old program\n"));
    OTA_Download_SetTarget(target_.c_str());
    ASSERT_EQ(0, OTA_Initialize());
    ASSERT_EQ(0, OTA_Download_Attach());
  }
  void TearDown() override {
    OTA_Dispose();
    OTA_Download_Reset();
    // Requests still under way finish and free themselves (bounded by real time).
    PumpUntil([] { return !HttpClientsLeft(); });
    OTA_Download_SetTarget(nullptr);
    OTA_SetServer(nullptr);
    g_TuvoCore.coreSession = nullptr;
    while (device_ != nullptr && device_->sessions.count > 0)
      vOviDevice_DestroySession(device_, (vOviSession*)device_->sessions.first->item);
    StateMachineWorker_Dispose();
    g_TuvoCore.restartAt = 0;
    g_TuvoCore.rebootReason = 0;
    TuvoCore_SetClock(nullptr);
    NLog_Shutdown();
    Auth_Client_DisposeGlobal();
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = nullptr;
    Platform_SetRoot(nullptr);
    ASSERT_EQ(0, chdir(cwd_));
  }

  void Configure(const char* software) {
    std::string doc = std::string("{\"version\":1") + (software ? std::string(",\"software\":") + software : "") + "}";
    json_t* j = json_loads(doc.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, j);
    ASSERT_EQ(0, TuvoCore_WriteConfig(j));
    json_decref(j);
  }
  json_int_t ConfiguredVersion() {
    json_t* c = nullptr;
    TuvoCore_ReadConfig(&c);
    json_t* v = json_object_get(json_object_get(c, "software"), "version");
    json_int_t r = json_is_integer(v) ? json_integer_value(v) : -1;
    json_decref(c);
    return r;
  }
  // A build file on the server; its MD5 as Python's hashlib gives it.
  std::string PublishBuild(int version, const std::string& bytes) {
    std::string path = dir_.file("www/" + kBuildPath + std::to_string(version) + ".bin");
    EXPECT_TRUE(WriteFile(path, bytes));
    std::string md5;
    EXPECT_EQ(0, RunPython("import hashlib\nprint(hashlib.md5(open('" + path + "','rb').read()).hexdigest())\n", &md5));
    while (!md5.empty() && (md5.back() == '\n' || md5.back() == '\r')) md5.pop_back();
    return md5;
  }
  void PublishListing(const std::string& json) { ASSERT_TRUE(WriteFile(dir_.file("www/" + kBuildPath + "index.html"), json)); }
  static std::string Entry(const std::string& name, const std::string& hash) {
    return "{\"name\":\"" + name + "\",\"hash\":\"" + hash + "\"}";
  }
  // Requests the server answered so far whose line contains text.
  int Served(const std::string& text) {
    std::string log;
    ReadFile(dir_.file("server.log"), &log);
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
  // Passes of the worker at the current test time until done() or 20 s of real
  // time passed. The test clock creeps by 1 ms a pass with a sleep of at least
  // 1 ms between passes, so it never runs ahead of real time: a request's
  // timeout cannot fire sooner than it would on the device.
  bool PumpUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      uint64_t now = g_now;
      StateMachineWorker_Work(&now);
      if (done()) return true;
      usleep(1000);
      g_now++;
    }
    return done();
  }
  void PumpFor(int passes) {
    for (int i = 0; i < passes; i++) {
      uint64_t now = g_now;
      StateMachineWorker_Work(&now);
      usleep(500);
    }
  }
  int Call(const char* method, const char* body, json_t** out, bool encrypted = true) {
    Request r(method, encrypted);
    if (signer_ != nullptr) signer_->Sign(&r.m);
    json_t* b = body != nullptr ? json_loads(body, 0, nullptr) : nullptr;
    *out = nullptr;
    int rc = OTA_JSONMessageReceived(g_OTA, &r.m, b, out, g_now);
    json_decref(b);
    return rc;
  }
  std::string Program() {
    std::string s;
    ReadFile(target_, &s);
    return s;
  }
  // Requests from Call are signed by this owner when set.
  const TestOwner* signer_ = nullptr;

  TempDir dir_;
  char cwd_[1024];
  VoviPair pair_;
  ComValue controller_{};
  vOviDevice* device_ = nullptr;
  vOviSession* coreSession_ = nullptr;
  ServerProcess server_;
  uint16_t port_ = 0;
  std::string target_;
  LogCapture logs_;
};

TEST(OTANames, BuildNamesAndServerPaths) {
  struct Case {
    const char* name;
    int ok;
    uint32_t version;
  } cases[] = {
      {"132401.bin", 1, 132401}, {"0.bin", 1, 0},          {"2147483647.bin", 1, 2147483647u},
      {"2147483648.bin", 0, 0},  {"99999999999.bin", 0, 0}, {"-5.bin", 0, 0},
      {"12a.bin", 0, 0},         {".bin", 0, 0},            {"132401.bin.x", 0, 0},
      {"132401.BIN", 0, 0},      {" 1.bin", 0, 0},          {"00000000000000000001.bin", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 7;
    EXPECT_EQ(c.ok ? 0 : -1, OTA_ParseBuildName(c.name, &v)) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.version, v) << c.name;
    }
  }
  char url[OTA_URL_SIZE];
  ASSERT_EQ(0, OTA_SetServer("https://dl.example/"));
  ASSERT_EQ(0, OTA_ListingURL("stable", url, sizeof url));
  EXPECT_STREQ("https://dl.example/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software/stable/?json=true", url);
  ASSERT_EQ(0, OTA_BuildURL("beta-2", 132500, url, sizeof url));
  EXPECT_STREQ("https://dl.example/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software/beta-2/132500.bin", url);
  // The channel comes from the configuration: no path or query tricks.
  for (const char* bad : {"", "..", "a/b", "../../etc", "x?y", "a b", "stable%2f", "0123456789012345678901234567890123"})
    EXPECT_EQ(-1, OTA_ListingURL(bad, url, sizeof url)) << bad;
  EXPECT_EQ(-2, OTA_BuildURL("stable", 1, url, 40));
  EXPECT_EQ(-1, OTA_SetServer("ftp://dl.example"));
  OTA_SetServer(nullptr);
}

// NULL and the empty text give the built-in download server without a log
// line; a refused address is logged and changes nothing.
TEST(OTAServer, EmptyAddressMeansTheBuiltInOne) {
  EXPECT_EQ("", CheckServerSetting(OTA_SetServer, OTA_GetServer, TUVO_DOWNLOAD_SERVER,
                                   "ota|ERR|OTA_SetServer: refused server address"));
}

TEST_F(OTATest, NoListingIsReadWhileNothingIsWanted) {
  for (const char* software : {(const char*)nullptr, "{\"channel\":\"stable\"}", "{\"version\":132400}"}) {
    Configure(software);
    for (int check = 0; check < 3; check++) {
      PumpFor(20);
      g_now += OTA_CHECK_INTERVAL_MS;
    }
  }
  PumpFor(20);
  EXPECT_EQ(0, Served("GET "));
}

TEST_F(OTATest, ChecksOncePerMinuteAndRefusesAListedBuildWithABadHash) {
  PublishBuild(132700, "seven hundred");
  // The wanted build is listed only with a 31-digit hash: never started.
  PublishListing("{\"list\":[" + Entry("132700.bin", "0123456789abcdef0123456789abcde") + "]}");
  Configure("{\"version\":132700,\"channel\":\"stable\"}");
  ASSERT_TRUE(PumpUntil([&] { return logs_.Count("Target software version 132700 not found on server.") == 1; }));
  EXPECT_TRUE(logs_.Contains("OTA_CheckLatestCallback: Invalid hash for version 132700"));
  EXPECT_EQ(1, Served("?json=true"));
  // Not again before the minute is over.
  uint64_t first = g_OTA->nextCheck;
  g_now = first - 1;
  PumpFor(30);
  EXPECT_EQ(1, Served("?json=true"));
  g_now = first;
  ASSERT_TRUE(PumpUntil([&] { return logs_.Count("Target software version 132700 not found on server.") == 2; }));
  EXPECT_EQ(2, Served("?json=true"));
  EXPECT_EQ(first + OTA_CHECK_INTERVAL_MS, g_OTA->nextCheck);
  EXPECT_EQ(0, Served(".bin"));
  EXPECT_EQ("old program\n", Program());
  EXPECT_EQ(0, g_TuvoCore.restartAt);
}

TEST_F(OTATest, FollowsTheNewestBuildAboveTheRunningOneAndInstallsIt) {
  std::string good = PublishBuild(132500, std::string("new program ") + std::string(5000, 'x'));
  std::string below = PublishBuild(132300, "older program");
  PublishBuild(132600, "no usable hash");
  PublishListing("{\"other\":1,\"list\":[" + Entry("132300.bin", below) + "," + Entry("132500.bin", good) + "," +
                 Entry("132600.bin", good.substr(0, 31)) + "," + Entry("132650.bin", std::string(32, 'g')) + "," +
                 Entry("-1.bin", good) + "," + Entry("9999999999.bin", good) + "," + Entry("notes.txt", good) +
                 ",{\"name\":\"132800.bin\"}]}");
  Configure("{\"version\":0,\"channel\":\"stable\"}");
  ASSERT_TRUE(PumpUntil([&] { return g_TuvoCore.restartAt != 0; }));
  EXPECT_EQ(1, Served("132500.bin"));
  EXPECT_EQ(0, Served("132600.bin"));
  EXPECT_EQ(std::string("new program ") + std::string(5000, 'x'), Program());
  EXPECT_EQ(g_now + 4000, g_TuvoCore.restartAt);
  EXPECT_EQ(TUVOCORE_REBOOT_SOFTWARE_UPDATE, g_TuvoCore.rebootReason);
  EXPECT_EQ(0, access(target_.c_str(), X_OK));
  EXPECT_FALSE(FileExists(dir_.file("root/tmp/tuvo-software/software.bin")));
  json_t* out = nullptr;
  ASSERT_EQ(0, Call("status", nullptr, &out));
  EXPECT_EQ("{\"progress\":100,\"state\":2,\"version\":132500}", Text(out));
  json_decref(out);
}

TEST_F(OTATest, NothingStartsWhenEveryBuildIsAtOrBelowTheRunningOne) {
  std::string a = PublishBuild(132400, "same");
  std::string b = PublishBuild(131000, "older");
  PublishListing("{\"list\":[" + Entry("132400.bin", a) + "," + Entry("131000.bin", b) + "]}");
  Configure("{\"version\":0,\"channel\":\"stable\"}");
  g_OTA->attempts = 3;
  ASSERT_TRUE(PumpUntil([&] { return Served("?json=true") == 1 && g_OTA->attempts == 0; }));
  PumpFor(50);
  EXPECT_EQ(0, Served(".bin"));
  EXPECT_EQ(0, g_OTA->busy);
  EXPECT_EQ("old program\n", Program());
}

TEST_F(OTATest, AMismatchingOrRedirectedDownloadIsRefusedAndTheProgramKept) {
  // Listed with a well-formed hash that is not the file's digest.
  PublishBuild(132500, "tampered program");
  // The build path answers with a redirect (a folder), which is not followed.
  std::filesystem::create_directories(dir_.file("www/" + kBuildPath + "132501.bin"));
  WriteFile(dir_.file("www/" + kBuildPath + "132501.bin/index.html"), "redirected");
  std::string md5 = PublishBuild(132499, "the real program");
  for (int version : {132500, 132501}) {
    SCOPED_TRACE(version);
    PublishListing("{\"list\":[" + Entry(std::to_string(version) + ".bin", md5) + "]}");
    Configure(("{\"version\":" + std::to_string(version) + ",\"channel\":\"stable\"}").c_str());
    g_now = g_OTA->nextCheck;
    ASSERT_TRUE(PumpUntil([&] { return g_OTA->busy == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return g_OTA->busy == 0; }));
    EXPECT_EQ("old program\n", Program());
    EXPECT_EQ(0, g_TuvoCore.restartAt);
    EXPECT_FALSE(FileExists(dir_.file("root/tmp/tuvo-software/software.bin")));
    EXPECT_EQ(OTA_State_Dropped, OTA_Status(nullptr));
  }
  EXPECT_EQ(0, Served(std::to_string(132501) + ".bin/"));
  EXPECT_EQ(1, logs_.Count("OTA to version 132500 dropped (attempt 1)"));
  EXPECT_EQ(1, logs_.Count("OTA to version 132501 dropped (attempt 2)"));
}

TEST_F(OTATest, DroppedAttemptsWaitOneTwoFiveTenFifteenThenThirtyMinutes) {
  // Listed but absent on the server: every download is dropped.
  PublishListing("{\"list\":[" + Entry("132555.bin", std::string(32, 'a')) + "]}");
  Configure("{\"version\":132555,\"channel\":\"stable\"}");
  const uint64_t expected[] = {1, 2, 5, 10, 15, 30, 30};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    g_now = g_OTA->nextCheck;
    ASSERT_TRUE(PumpUntil([&] { return g_OTA->busy == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return g_OTA->busy == 0; }));
    EXPECT_EQ(i + 1, g_OTA->attempts);
    EXPECT_EQ(g_now + expected[i] * 60000, g_OTA->nextCheck);
  }
  EXPECT_EQ(7, Served("132555.bin"));
  EXPECT_EQ("old program\n", Program());
  // A check that finds nothing to do starts the count again.
  PublishListing("{\"list\":[" + Entry("132400.bin", std::string(32, 'b')) + "]}");
  Configure("{\"version\":0,\"channel\":\"stable\"}");
  g_now = g_OTA->nextCheck;
  ASSERT_TRUE(PumpUntil([&] { return g_OTA->attempts == 0; }));
}

TEST_F(OTATest, AnInstallThatCannotBeCopiedRevertsTheConfiguredVersion) {
  std::string md5 = PublishBuild(132500, "new program");
  PublishListing("{\"list\":[" + Entry("132500.bin", md5) + "]}");
  Configure("{\"version\":132500,\"channel\":\"stable\"}");
  OTA_Download_SetTarget(dir_.file("missing/folder/TuvoController").c_str());
  ASSERT_TRUE(PumpUntil([&] { return logs_.Contains("failed \xe2\x80\x94 reverting config target"); }));
  EXPECT_EQ(kRunning, ConfiguredVersion());
  EXPECT_EQ(0, g_OTA->busy);
  EXPECT_EQ(0, g_TuvoCore.restartAt);
}

TEST_F(OTATest, SessionRefusesClearTextAndAnswersEachMethod) {
  ASSERT_NE(nullptr, g_OTA->session);
  EXPECT_EQ(g_OTA, g_OTA->session->context);
  // A wanted version that "stop" would reset and "start" would replace.
  Configure("{\"version\":132900,\"channel\":\"stable\"}");
  std::string md5 = PublishBuild(132950, "program nine hundred fifty");
  std::string good = "{\"version\":132950,\"hash\":\"" + md5 + "\"}";
  json_t* out = nullptr;
  for (const char* m : {"status", "start", "stop", "pause", "resume", "bogus"}) {
    EXPECT_EQ(-1, Call(m, good.c_str(), &out, false)) << m;
    EXPECT_EQ(nullptr, out) << m;
  }
  EXPECT_EQ(0, logs_.Count("refused: src"));

  // The controller is Unowned: the rights gate lets nobody configure it, so
  // whatever the body, the methods that change the program are refused.
  struct Case {
    const char* method;
    std::string body;
    int code;
    const char* data;
  } cases[] = {
      {"start", good, -403, "(none)"},
      {"start", "{\"version\":132400}", -403, "(none)"},
      {"start", "{\"version\":132500,\"hash\":\"0123456789abcdef0123456789abcdef01234567\"}", -403, "(none)"},
      {"stop", "{}", -403, "(none)"},
      {"pause", "{}", -403, "(none)"},
      {"resume", "{}", -403, "(none)"},
      {"bogus", "{}", -403, "(none)"},  // an unlisted method needs C
      {"status", "{}", 0, "{\"progress\":0,\"state\":0,\"version\":0}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, Call(c.method, c.body.c_str(), &out)) << c.method << " " << c.body;
    EXPECT_EQ(c.data, Text(out)) << c.method << " " << c.body;
    json_decref(out);
  }
  EXPECT_GE(logs_.Count("Denied: signer (unsigned), perm C, ownership state 0, method start"), 1);
  // A pending owner passes the rights gate, but only a verified owner may
  // change the program: each refusal names the sender and the signer.
  TestOwner owner(3);
  ASSERT_TRUE(owner.Claim());
  signer_ = &owner;
  for (Case& c : cases) {
    if (strcmp(c.method, "bogus") == 0) {
      c.code = -1;
      c.data = "\"Unknown method\"";
    }
    EXPECT_EQ(c.code, Call(c.method, c.body.c_str(), &out)) << c.method << " " << c.body;
    EXPECT_EQ(c.data, Text(out)) << c.method << " " << c.body;
    json_decref(out);
  }
  signer_ = nullptr;
  const std::string src = std::string("refused: src UUID(") + kClientId + ") (signer " + owner.uuidText() +
                          ") is not a verified owner, ownership state 1";
  EXPECT_EQ(3, logs_.Count(std::string("OTA \"start\" ") + src));
  for (const char* m : {"stop", "pause", "resume"}) EXPECT_EQ(1, logs_.Count(std::string("OTA \"") + m + "\" " + src)) << m;
  // Nothing was started, stopped or stored.
  PumpFor(100);
  EXPECT_EQ(0, g_OTA->busy);
  EXPECT_EQ(0, g_OTA->target);
  EXPECT_EQ(132900, ConfiguredVersion());
  EXPECT_EQ(0, Served("132950.bin"));
  EXPECT_EQ("old program\n", Program());
  EXPECT_EQ(0, g_TuvoCore.restartAt);
}

}  // namespace
