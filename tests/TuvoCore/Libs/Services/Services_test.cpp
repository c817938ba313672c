#include "Services/Services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "MountNamespace.h"
#include "NLog/NLog.h"
#include "OwnerTrustTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "WAllocator/WAllocator.h"

namespace {

using tuvotest::FileExists;
using tuvotest::ReadFile;
using tuvotest::RunCommand;
using tuvotest::WriteFile;

const char* kAlpha = "0f4d1c1e-8a70-4c55-9d7a-1b2c3d4e5f60";
const char* kBeta = "6b1e9a52-3c4d-4e8f-a1b2-c3d4e5f60718";

uint64_t g_now = 0;
uint64_t FakeMono(void) { return g_now; }
void NoSleep(uint32_t) {}

std::vector<std::string> g_lines;
void CaptureWrite(NLogSink*, const NLogRecord* r) { g_lines.push_back(r->message); }
NLogSink g_capture = {"capture", NLOG_TRC, CaptureWrite, NULL, NULL};

int CountLines(const std::string& needle) {
  int n = 0;
  for (const auto& l : g_lines)
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

// What the operations of a test service saw, in order.
struct Probe {
  std::vector<std::string> calls;
  int startResult = 0;
  int stopResult = 0;
  int workResult = 1;
  int works = 0;
  bool normalise = false;  // Configure adds "normalised": true
  bool configureRefuses = false;
  std::string lastApp;
};

json_t* ProbeConfigure(void* c, json_t* app) {
  Probe* p = (Probe*)c;
  char* text = json_dumps(app, JSON_COMPACT | JSON_SORT_KEYS);
  p->lastApp = text ? text : "";
  free(text);
  p->calls.push_back("Configure");
  if (p->configureRefuses) {
    json_decref(app);
    return NULL;
  }
  if (p->normalise) json_object_set_new(app, "normalised", json_true());
  return app;
}
int ProbeStart(void* c) {
  ((Probe*)c)->calls.push_back("Start");
  return ((Probe*)c)->startResult;
}
int ProbeStop(void* c) {
  ((Probe*)c)->calls.push_back("Stop");
  return ((Probe*)c)->stopResult;
}
int ProbeWork(void* c, uint64_t) {
  Probe* p = (Probe*)c;
  if (p->works++ == 0) p->calls.push_back("Work");
  return p->workResult;
}
int ProbeOnMessage(void* c, ComMessage* m, json_t* body, json_t** out, uint64_t) {
  ((Probe*)c)->calls.push_back(std::string("OnMessage:") + m->method.payload.text);
  *out = json_string("handled");
  return 7;
}
int ProbePermission(void* c, const char* method, json_t*) {
  ((Probe*)c)->calls.push_back(std::string("Permission:") + method);
  return 2;
}

void Attach(Service* s, Probe* p) {
  s->context = p;
  s->Configure = ProbeConfigure;
  s->Start = ProbeStart;
  s->Stop = ProbeStop;
  s->Work = ProbeWork;
  s->OnMessage = ProbeOnMessage;
}

// A JSON request as the session layer hands it over.
struct Request {
  ComMessage m;
  explicit Request(const char* method, bool decrypted = true) {
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method);
    m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
  }
  ~Request() { ComMessage_Dispose(&m); }
};

std::string Dump(const json_t* v) {
  if (v == NULL) return "<none>";
  char* t = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string s = t ? t : "<unprintable>";
  free(t);
  return s;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    NLog_Shutdown();
    NLog_Initialize();
    NLog_AddSink(&g_capture);
    g_lines.clear();
    g_now = 1000000;
    StateMachineWorkerClock clock = {FakeMono, NULL, NULL, NoSleep};
    StateMachineWorker_SetClock(&clock);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }
  void TearDown() override {
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetClock(NULL);
    NLog_Shutdown();
    ASSERT_EQ(chdir(old_), 0);
  }
  // Passes of the worker over ms of fake time, 20 ms apart.
  void RunFor(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 20) {
      g_now += 20;
      StateMachineWorker_Work(NULL);
    }
  }
  Service* Register(const char* id, const char* name, uint8_t enabled, Probe* p) {
    Service* s = NULL;
    EXPECT_EQ(Services_Register(id, name, "5881095", enabled, &s), 0);
    if (s != NULL && p != NULL) Attach(s, p);
    return s;
  }
  std::string ConfigPath(const char* id) { return std::string("apps/") + id + "/config.json"; }
  // Runs a Python check on the stored files; it prints OK when every assertion holds.
  std::string Python(const std::string& script) {
    std::string path = dir_.file("check.py");
    EXPECT_TRUE(WriteFile(path, script));
    std::string out;
    RunCommand("cd '" + dir_.path() + "' && /usr/bin/python3 check.py 2>&1", &out);
    return out;
  }
  tuvotest::TempDir dir_;
  char old_[4096];
  // Writing and configuring needs an owner (pending: it passes the rights gate
  // but is no administrator).
  tuvotest::TestOwner owner_{3};
};

TEST_F(ServicesTest, FirstRegistrationWritesAFreshFileAndALaterOneKeepsItsEnabled) {
  Register(kAlpha, "Alpha", 1, NULL);
  Register(kBeta, "Beta", 0, NULL);
  EXPECT_EQ(Python(std::string("import json\n"
                               "a = json.load(open('apps/") + kAlpha + "/config.json'))\n" +
                   "b = json.load(open('apps/" + kBeta + "/config.json'))\n" +
                   "assert list(a) == ['version', 'enabled', 'app'], a\n"
                   "assert a == {'version': 1, 'enabled': True, 'app': {}}, a\n"
                   "assert b == {'version': 1, 'enabled': False, 'app': {}}, b\n"
                   "assert open('apps/" + kAlpha + "/config.json').read().startswith('{\\n \"version\"')\n"
                   "print('OK')\n"),
            "OK\n");
  // Registered again with the opposite defaults: the stored wanted state wins.
  Services_DisposeGlobal();
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  Service* a = Register(kAlpha, "Alpha", 0, NULL);
  Service* b = Register(kBeta, "Beta", 1, NULL);
  EXPECT_EQ(a->enabled, 1);
  EXPECT_EQ(b->enabled, 0);
  Service* found = NULL;
  EXPECT_EQ(Services_Get(kBeta, &found), 0);
  EXPECT_EQ(found, b);
  EXPECT_EQ(Services_Get("6B1E9A52-3C4D-4E8F-A1B2-C3D4E5F60718", &found), 1);  // exact text only
  EXPECT_EQ(Services_GetList()->count, 2);
}

// A link in place of a service's folder, to a folder outside the storage root
// holding a scratch copy a start would promote: the registration is refused and
// nothing outside changes; a link put there after the start makes the next
// save fail instead of writing through it.
TEST_F(ServicesTest, ALinkInPlaceOfTheServiceFolderIsNeverWrittenThrough) {
  tuvotest::TempDir outside;
  ASSERT_TRUE(tuvotest::WriteFile(outside.file("config.json.tmp"), "{\"version\":1,\"enabled\":true,\"app\":{}}"));
  ASSERT_EQ(symlink(outside.path().c_str(), (std::string("apps/") + kAlpha).c_str()), 0);
  const std::string before = tuvotest::TreeOf(outside.path());
  Service* s = NULL;
  EXPECT_EQ(Services_Register(kAlpha, "Alpha", "5881095", 1, &s), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(before, tuvotest::TreeOf(outside.path()));

  Service* b = Register(kBeta, "Beta", 1, NULL);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(tuvotest::RunCommand("rm -rf apps/" + std::string(kBeta)), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (std::string("apps/") + kBeta).c_str()), 0);
  EXPECT_EQ(Service_SaveConfig(b, 0), -2);
  EXPECT_EQ(Service_LoadConfig(b), -1) << "nor read or recovered through it";
  EXPECT_NE(b->config, nullptr);
  EXPECT_EQ(before, tuvotest::TreeOf(outside.path()));

  // A link at the file's own name: not read; a fresh document replaces the
  // link itself, and the file it leads to stays as it was.
  tuvotest::TempDir elsewhere;
  ASSERT_TRUE(tuvotest::WriteFile(elsewhere.file("config.json"), "{\"version\":1,\"enabled\":false,\"app\":{\"x\":1}}"));
  const std::string elsewhereBefore = tuvotest::TreeOf(elsewhere.path());
  ASSERT_EQ(tuvotest::RunCommand("rm -f apps/" + std::string(kAlpha) + " && mkdir apps/" + kAlpha), 0);
  ASSERT_EQ(symlink(elsewhere.file("config.json").c_str(), ConfigPath(kAlpha).c_str()), 0);
  Service* a = Register(kAlpha, "Alpha", 1, NULL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->enabled, 1) << "the linked file's settings are not taken";
  EXPECT_EQ(json_object_get(json_object_get(a->config, "app"), "x"), nullptr);
  struct stat st;
  ASSERT_EQ(lstat(ConfigPath(kAlpha).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(elsewhereBefore, tuvotest::TreeOf(elsewhere.path()));
}

// A link at the name of a service's "config.json" (no save leaves one) is not
// its settings: the start takes a fresh document in its place, as for an
// unusable file, and the link's target stays as it was.
TEST_F(ServicesTest, ALinkAtTheConfigurationFileIsNeverReadThrough) {
  tuvotest::TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("planted.json"), "{\"version\":1,\"enabled\":false,\"app\":{\"planted\":1}}"));
  mkdir(dir_.file("apps").c_str(), 0755);
  ASSERT_EQ(mkdir(dir_.file(std::string("apps/") + kAlpha).c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.file("planted.json").c_str(), dir_.file(ConfigPath(kAlpha)).c_str()), 0);
  const std::string before = tuvotest::TreeOf(outside.path());
  Service* s = Register(kAlpha, "Alpha", 1, NULL);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->enabled, 1);
  EXPECT_EQ(Dump(json_object_get(s->config, "app")), "{}");
  struct stat st;
  ASSERT_EQ(lstat(dir_.file(ConfigPath(kAlpha)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(before, tuvotest::TreeOf(outside.path()));
}

TEST_F(ServicesTest, UnusableStoredFilesAreReplacedByAFreshDocument) {
  struct Case {
    const char* content;
    const char* why;
  } cases[] = {
      {"{\"version\":2,\"enabled\":false,\"app\":{\"x\":1}}", "unknown version"},
      {"{\"version\":4294967297,\"enabled\":false,\"app\":{\"x\":1}}", "a version whose low 32 bits are 1"},
      {"{\"version\":1,\"app\":{\"x\":1}}", "no enabled"},
      {"{\"version\":1,\"enabled\":\"yes\",\"app\":{\"x\":1}}", "enabled of another kind"},
      {"{\"version\":1,\"enabled\":fal", "unparsable"},
      {"[1,2]", "not an object"},
  };
  for (const auto& c : cases) {
    std::string folder = dir_.file(std::string("apps/") + kAlpha);
    mkdir(dir_.file("apps").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    ASSERT_TRUE(WriteFile(folder + "/config.json", c.content));
    Service* s = Register(kAlpha, "Alpha", 1, NULL);
    ASSERT_NE(s, nullptr) << c.why;
    EXPECT_EQ(s->enabled, 1) << c.why;
    EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                     "'))\nassert d == {'version': 1, 'enabled': True, 'app': {}}, d\nprint('OK')\n"),
              "OK\n")
        << c.why;
    Services_Unregister(s);
  }
  // A number counts as a boolean.
  ASSERT_TRUE(WriteFile(dir_.file(ConfigPath(kAlpha)), "{\"version\":1,\"enabled\":0,\"app\":{\"x\":1}}"));
  Service* s = Register(kAlpha, "Alpha", 1, NULL);
  EXPECT_EQ(s->enabled, 0);
  EXPECT_EQ(Dump(json_object_get(s->config, "app")), "{\"x\":1}");
}

TEST_F(ServicesTest, RegistryStartsAnEnabledServiceWithinASecondAndWorksItsTask) {
  Probe p;
  p.normalise = true;
  Service* s = Register(kAlpha, "Alpha", 1, &p);
  ASSERT_TRUE(WriteFile(dir_.file(ConfigPath(kAlpha)), "{\"version\":1,\"enabled\":true,\"app\":{\"speed\":3}}"));
  ASSERT_EQ(Service_LoadConfig(s), 0);
  RunFor(1100);
  ASSERT_EQ(s->running, 1);
  ASSERT_GE(p.calls.size(), 3u);
  EXPECT_EQ(p.calls[0], "Configure");
  EXPECT_EQ(p.calls[1], "Start");
  EXPECT_EQ(p.calls[2], "Work");
  EXPECT_EQ(p.lastApp, "{\"speed\":3}");  // the stored "app" went to Configure
  // Configure changed the settings, so the start saved them.
  EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                   "'))\nassert d['app'] == {'speed': 3, 'normalised': True}, d\nprint('OK')\n"),
            "OK\n");
  ASSERT_NE(s->task, nullptr);
  EXPECT_STREQ(s->task->name.text, "Service/Alpha");

  // Work answers 1: one turn a second.
  int before = p.works;
  RunFor(5000);
  EXPECT_GE(p.works - before, 4);
  EXPECT_LE(p.works - before, 6);
  // Work answers 0: it runs again at the worker's next rotation.
  p.workResult = 0;
  RunFor(1000);
  before = p.works;
  RunFor(1000);
  EXPECT_GT(p.works - before, 20);

  // Disabled behind its back: the next registry pass stops it.
  s->enabled = 0;
  RunFor(1100);
  EXPECT_EQ(s->running, 0);
  EXPECT_EQ(s->task, nullptr);
  EXPECT_EQ(p.calls.back(), "Stop");
}

TEST_F(ServicesTest, AFailingStartIsRetriedAndLoggedOnceASecond) {
  Probe p;
  p.startResult = -5;
  Service* s = Register(kAlpha, "Alpha", 1, &p);
  g_lines.clear();
  RunFor(3100);
  EXPECT_EQ(s->running, 0);
  EXPECT_EQ(s->task, nullptr);
  int n = CountLines("Service_Work(Alpha): Failed to start > Errorcode = -5");
  EXPECT_GE(n, 3);
  EXPECT_LE(n, 4);
  ASSERT_EQ(Service_Disable(s), 0);
  g_lines.clear();
  RunFor(2000);
  EXPECT_EQ(CountLines("Failed to start"), 0);
}

TEST_F(ServicesTest, AStartWhoseTaskCannotBeMadeIsUndoneByStop) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 0, &p);
  s->Configure = NULL;  // no allocation before the task's
  WAllocator_FailAfter(0);
  int r = Service_Start(s);
  WAllocator_FailAfter(-1);
  EXPECT_EQ(r, -2);
  EXPECT_EQ(s->running, 0);
  ASSERT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.calls[0], "Start");
  EXPECT_EQ(p.calls[1], "Stop");  // the started service is not left half-running
  EXPECT_EQ(CountLines("Service_Work(Alpha): Failed to create task!"), 1);
}

TEST_F(ServicesTest, AFailingStopLeavesItRunningWithoutATask) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 1, &p);
  RunFor(1100);
  ASSERT_EQ(s->running, 1);
  p.stopResult = -1;
  EXPECT_EQ(Service_Stop(s), -1);
  EXPECT_EQ(s->running, 1);
  EXPECT_EQ(s->task, nullptr);
  EXPECT_EQ(CountLines("Service_Work(Alpha): Failed to stop > Errorcode = -1"), 1);
  p.stopResult = 0;
  EXPECT_EQ(Service_Stop(s), 0);
  EXPECT_EQ(Service_Stop(s), 1);
}

TEST_F(ServicesTest, DisposalStopsAndFreesEveryServiceLastRegisteredFirst) {
  Probe a, b;
  Register(kAlpha, "Alpha", 1, &a);
  Register(kBeta, "Beta", 1, &b);
  RunFor(1100);
  ASSERT_EQ(a.calls.size() >= 2 && b.calls.size() >= 2, true);
  a.calls.clear();
  b.calls.clear();
  Services_DisposeGlobal();
  EXPECT_EQ(g_Services, nullptr);
  EXPECT_EQ(a.calls, std::vector<std::string>{"Stop"});
  EXPECT_EQ(b.calls, std::vector<std::string>{"Stop"});
  ASSERT_EQ(Services_InitializeGlobal(), 0);  // for TearDown
}

// A power loss or a full volume while the settings are written must leave the
// previous settings readable: the file is replaced, never rewritten in place.
TEST_F(ServicesTest, AFullVolumeDuringASettingsWriteKeepsThePreviousSettings) {
  std::string apps = dir_.file("apps");
  auto result = tuvotest::RunInPrivateMountNamespace([&](std::string* report) -> int {
    if (tuvotest::MountTmpfs(apps, 16384) != 0) return 10;
    Probe p;
    Service* s = NULL;
    if (Services_Register(kAlpha, "Alpha", "1", 1, &s) != 0) return 11;
    Attach(s, &p);
    json_t* first = json_pack("{s:s}", "mode", "first");
    if (Service_SetConfig(s, first) != 0) return 12;
    // Fill the volume to the last byte.
    std::string filler = apps + "/filler";
    FILE* f = fopen(filler.c_str(), "w");
    if (f == NULL) return 13;
    std::string block(512, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    while (fputc('x', f) != EOF && fflush(f) == 0) {
    }
    fclose(f);
    std::string big(4000, 'y');
    json_t* second = json_pack("{s:s,s:s}", "mode", "second", "pad", big.c_str());
    int r = Service_SetConfig(s, second);
    std::string stored;
    ReadFile(apps + "/" + kAlpha + "/config.json", &stored);
    *report = std::to_string(r) + "\n" + stored;
    return 0;
  });
  if (!result.started) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(result.status, 0);
  size_t nl = result.report.find('\n');
  EXPECT_EQ(result.report.substr(0, nl), "-5");
  ASSERT_TRUE(WriteFile(dir_.file("stored.json"), result.report.substr(nl + 1)));
  EXPECT_EQ(Python("import json\nd = json.load(open('stored.json'))\n"
                   "assert d == {'version': 1, 'enabled': True, 'app': {'mode': 'first'}}, d\nprint('OK')\n"),
            "OK\n");
}

TEST_F(ServicesTest, AFirstWriteCutShortIsPickedUpFromItsScratchCopy) {
  std::string folder = dir_.file(std::string("apps/") + kAlpha);
  mkdir(dir_.file("apps").c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  ASSERT_TRUE(WriteFile(folder + "/config.json.tmp", "{\"version\":1,\"enabled\":false,\"app\":{\"k\":\"v\"}}"));
  Service* s = Register(kAlpha, "Alpha", 1, NULL);
  EXPECT_EQ(s->enabled, 0);
  EXPECT_EQ(Dump(json_object_get(s->config, "app")), "{\"k\":\"v\"}");
  EXPECT_TRUE(FileExists(folder + "/config.json"));
  EXPECT_FALSE(FileExists(folder + "/config.json.tmp"));
}

TEST_F(ServicesTest, BuiltInMethodsReadDescribeAndWriteTheSettings) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 0, &p);
  {
    Request rq("read_config");
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{}");
    json_decref(out);
  }
  {
    Request rq("config_meta");
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{\"units\":{}}");
    json_decref(out);
    ASSERT_EQ(Service_SetConfigUnits(s, json_pack("{s:s}", "speed", "m/s")), 0);
    out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{\"units\":{\"speed\":\"m/s\"}}");
    json_decref(out);
    EXPECT_EQ(Service_SetConfigUnits(s, json_string("no")), -1);
  }
  {
    Request rq("write_config");
    json_t* body = json_pack("{s:{s:i,s:i},s:s}", "limits", "low", 1, "high", 9, "mode", "eco");
    json_t* out = NULL;
    // Nobody configures an unclaimed controller; its owner does.
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), -403);
    EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                     "'))\nassert d['app'] == {}, d\nprint('OK')\n"),
              "OK\n");
    ASSERT_TRUE(owner_.Claim());
    owner_.Sign(&rq.m);
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{\"limits\":{\"high\":9,\"low\":1},\"mode\":\"eco\"}");
    json_decref(out);
    json_decref(body);
    // A partial write merges objects recursively and keeps the other keys.
    body = json_pack("{s:{s:i}}", "limits", "high", 7);
    out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{\"limits\":{\"high\":7,\"low\":1},\"mode\":\"eco\"}");
    json_decref(out);
    EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                     "'))\nassert d['app'] == {'limits': {'low': 1, 'high': 7}, 'mode': 'eco'}, d\n"
                     "assert d['enabled'] is False and d['version'] == 1\nprint('OK')\n"),
              "OK\n");
    // The same settings again: answered, but the file is not rewritten.
    struct stat before, after;
    ASSERT_EQ(stat(dir_.file(ConfigPath(kAlpha)).c_str(), &before), 0);
    out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{\"limits\":{\"high\":7,\"low\":1},\"mode\":\"eco\"}");
    json_decref(out);
    json_decref(body);
    ASSERT_EQ(stat(dir_.file(ConfigPath(kAlpha)).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Configure refuses: code -1 without data, settings kept.
    p.configureRefuses = true;
    body = json_pack("{s:s}", "mode", "boost");
    out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), -1);
    EXPECT_EQ(out, nullptr);
    json_decref(body);
    EXPECT_EQ(CountLines("Failed to configure service Alpha!"), 1);
  }
}

TEST_F(ServicesTest, WriteConfigWithoutConfigureAnswersMinusOneAndKeepsTheStoredSettings) {
  Service* s = Register(kAlpha, "Alpha", 0, NULL);
  ASSERT_TRUE(WriteFile(dir_.file(ConfigPath(kAlpha)), "{\"version\":1,\"enabled\":false,\"app\":{\"keep\":1}}"));
  ASSERT_EQ(Service_LoadConfig(s), 0);
  ASSERT_TRUE(owner_.Claim());
  Request rq("write_config");
  owner_.Sign(&rq.m);
  json_t* body = json_pack("{s:i}", "keep", 2);
  json_t* out = NULL;
  EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), -1);
  EXPECT_EQ(out, nullptr);
  json_decref(body);
  EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                   "'))\nassert d['app'] == {'keep': 1}, d\nprint('OK')\n"),
            "OK\n");
}

TEST_F(ServicesTest, ACallerWhoIsNotAdminCanNeitherChangeNorClearTheRights) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 0, &p);
  const char* acl = "11111111-2222-3333-4444-555555555555#LR!!!;";
  ASSERT_EQ(Service_SetRightsString(s, acl), 0);
  EXPECT_STREQ(Service_GetRightsString(s), acl);
  ASSERT_TRUE(owner_.Claim());  // pending: it may configure, but it is no administrator
  Request rq("write_config");
  owner_.Sign(&rq.m);
  const char* attempts[] = {"{\"rights\":\"00000000-0000-0000-0000-000000000000#LRWCD;\",\"a\":1}",
                            "{\"rights\":\"\",\"a\":2}", "{\"rights\":42,\"a\":3}"};
  for (const char* text : attempts) {
    json_t* body = json_loads(text, 0, NULL);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), 0) << text;
    EXPECT_STREQ(json_string_value(json_object_get(out, "rights")), acl) << text;
    json_decref(out);
    json_decref(body);
  }
  EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) + "'))\nassert d['app'] == {'rights': '" +
                   acl + "', 'a': 3}, d\nprint('OK')\n"),
            "OK\n");
  // The admin path: malformed texts are refused, good ones canonicalised.
  json_t* body = json_pack("{s:s}", "rights", "11111111-2222-3333-4444-555555555555#lrwcd;");
  EXPECT_EQ(Service_ProtectRightsKey(s, body, 1), -1);
  json_decref(body);
  body = json_pack("{s:s}", "rights", "A-11111111-2222-3333-4444-55555555555F#LRWCD;");
  EXPECT_EQ(Service_ProtectRightsKey(s, body, 1), 0);
  EXPECT_STREQ(json_string_value(json_object_get(body, "rights")), "11111111-2222-3333-4444-55555555555f#LRWCD;");
  json_decref(body);
  // Settings that Configure replaces by a new object keep the rights they came with.
  ASSERT_EQ(Service_SetRightsString(s, NULL), 0);
  EXPECT_EQ(Service_GetRightsString(s), nullptr);
}

json_t* ReplacingConfigure(void* c, json_t* app) {
  json_decref(app);
  return json_pack("{s:s}", "fresh", "object");
}

TEST_F(ServicesTest, RightsSurviveAConfigureThatReturnsANewObject) {
  Service* s = Register(kAlpha, "Alpha", 0, NULL);
  s->Configure = ReplacingConfigure;
  EXPECT_EQ(Service_SetConfig(s, json_pack("{s:s}", "rights", "r-text")), 0);
  EXPECT_EQ(Dump(json_object_get(s->config, "app")), "{\"fresh\":\"object\",\"rights\":\"r-text\"}");
}

TEST_F(ServicesTest, GateOrderAndDispatchOfServiceMethods) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 0, &p);
  s->Permission = ProbePermission;
  ASSERT_TRUE(owner_.Claim());
  // In clear text: -1 before anything else is asked.
  {
    Request rq("Toggle", false);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(p.calls.empty());
  }
  // RSA decryption counts as well; the level comes from the Permission operation.
  {
    Request rq("Toggle", false);
    rq.m.cryptography.RSA_Decrypted = 1;
    owner_.Sign(&rq.m);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 7);
    EXPECT_EQ(Dump(out), "\"handled\"");
    json_decref(out);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"Permission:Toggle", "OnMessage:Toggle"}));
  }
  // Built-in methods never ask the Permission operation.
  p.calls.clear();
  {
    Request rq("read_config");
    owner_.Sign(&rq.m);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 0);
    json_decref(out);
    EXPECT_TRUE(p.calls.empty());
  }
  // Without OnMessage an unknown method answers 0 without data.
  s->OnMessage = NULL;
  {
    Request rq("whatever");
    owner_.Sign(&rq.m);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 0);
    EXPECT_EQ(out, nullptr);
  }
  // An owner-only service refuses everyone while no owner is verified (a
  // pending owner included), except for its public method.
  s->adminOnly = 1;
  s->OnMessage = ProbeOnMessage;
  {
    Request rq("read_config");
    owner_.Sign(&rq.m);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), -403);
    EXPECT_EQ(out, nullptr);
  }
  s->publicMethod = "mcp";
  {
    Request rq("mcp");
    owner_.Sign(&rq.m);
    json_t* out = NULL;
    EXPECT_EQ(Service_MessageReceived(s, &rq.m, NULL, &out, 0), 7);
    json_decref(out);
  }
}

TEST(ServicePermission, DefaultTableIsCaseSensitive) {
  struct Case {
    const char* method;
    int level;
  } cases[] = {{"list", 0},     {"Discover", 0},     {"scan", 0},   {"get", 1},          {"WizardOptions", 1},
               {"read_config", 1}, {"config_meta", 1}, {"Toggle", 2}, {"pulse", 2},       {"sync", 3},
               {"write_config", 3}, {"delete", 4},     {"remove", 4}, {"TOGGLE", 3},      {"REMOVE", 3},
               {"LIST", 3},     {"unknown", 3},      {"", 3}};
  for (const auto& c : cases) EXPECT_EQ(Service_DefaultPermission(c.method), c.level) << c.method;
  EXPECT_EQ(Service_DefaultPermission(NULL), 3);
}

TEST_F(ServicesTest, ServicesSessionListsEnablesAndDisables) {
  Probe a, b;
  Service* sa = Register(kAlpha, "Alpha", 0, &a);
  Service* sb = Register(kBeta, "Beta with a name longer than sixty-four characters, which is cut off", 1, &b);
  EXPECT_EQ(strlen(sb->name), 64u);
  {
    Request rq("Discover", false);  // this session needs no decryption
    json_t* out = NULL;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, NULL, &out, 0), 0);
    EXPECT_EQ(Dump(out), "{}");
    json_decref(out);
  }
  {
    Request rq("list", false);
    json_t* out = NULL;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, NULL, &out, 0), 0);
    ASSERT_TRUE(json_is_array(out));
    ASSERT_EQ(json_array_size(out), 2u);
    EXPECT_EQ(Dump(json_array_get(out, 0)),
              std::string("{\"enabled\":false,\"icon\":\"5881095\",\"id\":\"") + kAlpha + "\",\"name\":\"Alpha\"}");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(out, 1), "id")), kBeta);
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(out, 1), "enabled")));
    json_decref(out);
  }
  {
    Request rq("enable", false);
    json_t* body = json_pack("{s:s}", "id", kAlpha);
    json_t* out = NULL;
    // Switching needs C: refused while unclaimed, granted to the owner.
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0), -403);
    EXPECT_EQ(sa->enabled, 0);
    ASSERT_TRUE(owner_.Claim());
    owner_.Sign(&rq.m);
    // The owner's, but in the clear: it may have been read or changed on its way.
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0), -403);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sa->enabled, 0);
    EXPECT_EQ(sa->running, 0);
    rq.m.cryptography.AES_Decrypted = 1;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0), 0);
    EXPECT_EQ(Dump(out), std::string("{\"enabled\":true,\"id\":\"") + kAlpha + "\"}");
    json_decref(out);
    json_decref(body);
    EXPECT_EQ(sa->running, 1);  // started at once
    ASSERT_GE(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[1], "Start");
    EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                     "'))\nassert d == {'version': 1, 'enabled': True, 'app': {}}, d\nprint('OK')\n"),
              "OK\n");
  }
  {
    Request rq("disable", true);
    owner_.Sign(&rq.m);
    json_t* body = json_pack("{s:s}", "id", kAlpha);
    json_t* out = NULL;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0), 0);
    EXPECT_EQ(Dump(out), std::string("{\"enabled\":false,\"id\":\"") + kAlpha + "\"}");
    json_decref(out);
    json_decref(body);
    EXPECT_EQ(sa->running, 0);
    EXPECT_EQ(a.calls.back(), "Stop");
    EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                     "'))\nassert d['enabled'] is False, d\nprint('OK')\n"),
              "OK\n");
  }
  struct Case {
    const char* method;
    const char* body;
    int code;
  } cases[] = {
      {"enable", "{\"id\":\"00000000-1111-2222-3333-444444444444\"}", -2},
      {"disable", "{\"id\":\"nonsense\"}", -2},
      {"enable", "{}", -1},
      {"enable", "{\"id\":5}", -1},
      {"enable", NULL, -1},
      {"frobnicate", "{}", 0},
  };
  for (const auto& c : cases) {
    Request rq(c.method, false);
    owner_.Sign(&rq.m);
    json_t* body = c.body ? json_loads(c.body, 0, NULL) : NULL;
    json_t* out = NULL;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0), c.code) << c.method << c.body;
    EXPECT_EQ(out, nullptr);
    json_decref(body);
  }
  // A method that is not a text is ignored.
  {
    Request rq("list", false);
    ComValue_SetUInt8(&rq.m.method, 3);
    json_t* out = NULL;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, NULL, &out, 0), 0);
    EXPECT_EQ(out, nullptr);
  }
  // An owner-only service cannot be switched by anyone while no owner is verified.
  sb->adminOnly = 1;
  {
    Request rq("disable", false);
    owner_.Sign(&rq.m);
    json_t* body = json_pack("{s:s}", "id", kBeta);
    json_t* out = NULL;
    EXPECT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0), -403);
    json_decref(body);
    EXPECT_EQ(sb->enabled, 1);
  }
}

// The card refuses every write (a folder stands on the scratch name): the
// request is refused, and once writes work the same request again is written
// and not passed over as unchanged; a fresh registry (a restart) then finds
// the state that was answered.
TEST_F(ServicesTest, ARefusedSaveIsWrittenByTheSameRequestAgain) {
  ASSERT_TRUE(owner_.Claim());
  const std::string scratch = dir_.file(ConfigPath(kAlpha) + ".tmp");
  auto Switch = [&](const char* method) {
    Request rq(method);
    owner_.Sign(&rq.m);
    json_t* body = json_pack("{s:s}", "id", kAlpha);
    json_t* out = NULL;
    int r = Services_JSONMessageReceived(g_Services, &rq.m, body, &out, 0);
    json_decref(body);
    json_decref(out);
    return r;
  };
  auto WriteConfig = [&](const char* body) {
    Request rq("write_config");
    owner_.Sign(&rq.m);
    json_t* b = json_loads(body, 0, NULL);
    json_t* out = NULL;
    int r = Service_MessageReceived(Services_GetList()->first->item, &rq.m, b, &out, 0);
    json_decref(b);
    json_decref(out);
    return r;
  };
  auto Restart = [&](uint8_t enabledDefault) {
    Services_DisposeGlobal();
    EXPECT_EQ(Services_InitializeGlobal(), 0);
    return Register(kAlpha, "Alpha", enabledDefault, NULL);
  };
  struct Step {
    const char* what;
    std::function<int()> request;
    int refused;
    const char* stored;  // the file after the retry, as Python sees it
  };
  Probe p;
  Register(kAlpha, "Alpha", 1, &p);
  RunFor(1100);
  const Step steps[] = {
      {"disable", [&] { return Switch("disable"); }, -3, "{'version': 1, 'enabled': False, 'app': {}}"},
      {"enable", [&] { return Switch("enable"); }, -3, "{'version': 1, 'enabled': True, 'app': {}}"},
      {"write_config", [&] { return WriteConfig("{\"mode\":\"eco\"}"); }, -1,
       "{'version': 1, 'enabled': True, 'app': {'mode': 'eco'}}"},
  };
  for (const auto& st : steps) {
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0) << st.what;
    EXPECT_EQ(st.request(), st.refused) << st.what;
    ASSERT_EQ(rmdir(scratch.c_str()), 0);
    EXPECT_EQ(st.request(), 0) << st.what;
    EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) + "'))\nassert d == " + st.stored +
                     ", d\nprint('OK')\n"),
              "OK\n")
        << st.what;
  }
  // What was answered last holds after a restart, whatever the default.
  Service* s = Restart(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->enabled, 1);
  EXPECT_EQ(Dump(json_object_get(s->config, "app")), "{\"mode\":\"eco\"}");

  // A refused disable followed by a restart: the file still says enabled,
  // and that is what the refusal said.
  Attach(s, &p);
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  EXPECT_EQ(Switch("disable"), -3);
  ASSERT_EQ(rmdir(scratch.c_str()), 0);
  s = Restart(0);
  EXPECT_EQ(s->enabled, 1);
}

// The gate reads the ACL from memory: a rights change the card refuses is not
// in force either.
TEST_F(ServicesTest, ARightsChangeTheCardRefusesLeavesThePreviousAcl) {
  Service* s = Register(kAlpha, "Alpha", 0, NULL);
  ASSERT_EQ(Service_SetRightsString(s, "old"), 0);
  const std::string scratch = dir_.file(ConfigPath(kAlpha) + ".tmp");
  for (const char* text : {"new", ""}) {
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    EXPECT_EQ(Service_SetRightsString(s, text), -2) << text;
    EXPECT_STREQ(Service_GetRightsString(s), "old") << text;
    ASSERT_EQ(rmdir(scratch.c_str()), 0);
  }
  EXPECT_EQ(Service_SetRightsString(s, ""), 0);
  EXPECT_EQ(Service_GetRightsString(s), nullptr);
  EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) +
                   "'))\nassert d['app'] == {}, d\nprint('OK')\n"),
            "OK\n");
}

// A stored "app" that is no object is replaced by one to hold the ACL; when
// the card refuses that save, memory is ahead of the file, so settings equal
// to memory are still owed and not answered as unchanged.
TEST_F(ServicesTest, ARefusedRightsSaveOverSettingsThatAreNoObjectStaysOwed) {
  ASSERT_EQ(RunCommand(std::string("mkdir -p '") + dir_.file(std::string("apps/") + kAlpha) + "'"), 0);
  ASSERT_TRUE(WriteFile(dir_.file(ConfigPath(kAlpha)), "{\"version\":1,\"enabled\":false,\"app\":5}"));
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 0, &p);
  ASSERT_NE(s, nullptr);
  const std::string scratch = dir_.file(ConfigPath(kAlpha) + ".tmp");
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  EXPECT_EQ(Service_SetRightsString(s, "11111111-2222-3333-4444-555555555555#LR!!!;"), -2);
  EXPECT_EQ(Service_GetRightsString(s), nullptr);
  ASSERT_EQ(rmdir(scratch.c_str()), 0);
  ASSERT_TRUE(owner_.Claim());
  Request rq("write_config");
  owner_.Sign(&rq.m);
  json_t* body = json_object();
  json_t* out = NULL;
  EXPECT_EQ(Service_MessageReceived(s, &rq.m, body, &out, 0), 0);
  EXPECT_EQ(Dump(out), "{}");
  json_decref(out);
  json_decref(body);
  EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) + "'))\nassert d['app'] == {}, d\nprint('OK')\n"),
            "OK\n");
}

// The same ACL through an owner's "write_config": the card refuses the save,
// so the ACL stays the previous one (the gate reads it from memory) while the
// rest of the settings is owed; the same request again writes both.
TEST_F(ServicesTest, ARightsChangeInSettingsTheCardRefusesIsNotInForce) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 0, &p);
  ASSERT_TRUE(owner_.ClaimVerified());
  tuvotest::TestOwner stranger{4};
  const std::string grant = stranger.uuidText() + "#LRWCD;";
  auto Ask = [&](const tuvotest::TestOwner& who, const char* method, const std::string& body) {
    Request rq(method);
    who.Sign(&rq.m);
    json_t* b = json_loads(body.c_str(), 0, NULL);
    json_t* out = NULL;
    int r = Service_MessageReceived(s, &rq.m, b, &out, 0);
    json_decref(b);
    json_decref(out);
    return r;
  };
  const std::string body = "{\"rights\":\"" + grant + "\",\"mode\":\"eco\"}";
  EXPECT_EQ(Ask(stranger, "Toggle", "{}"), -403);
  const std::string scratch = dir_.file(ConfigPath(kAlpha) + ".tmp");
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  EXPECT_EQ(Ask(owner_, "write_config", body), -1);
  EXPECT_EQ(Service_GetRightsString(s), nullptr);
  EXPECT_EQ(Ask(stranger, "Toggle", "{}"), -403) << "a refused ACL is in force";
  ASSERT_EQ(rmdir(scratch.c_str()), 0);
  EXPECT_EQ(Ask(owner_, "write_config", body), 0);
  EXPECT_STREQ(Service_GetRightsString(s), grant.c_str());
  EXPECT_EQ(Ask(stranger, "Toggle", "{}"), 7);
  EXPECT_EQ(Python("import json\nd = json.load(open('" + ConfigPath(kAlpha) + "'))\nassert d['app'] == {'rights': '" +
                   grant + "', 'mode': 'eco'}, d\nprint('OK')\n"),
            "OK\n");
}

// A name cut at its limit keeps whole characters, so the "list" reply can
// still write it and keeps the service.
TEST_F(ServicesTest, ALongMultiByteNameIsCutWholeAndListed) {
  std::string name = "A";
  while (name.size() < 100) name += "\xc3\xa4";  // "ä": 64 bytes would split one
  Service* s = Register(kAlpha, name.c_str(), 0, NULL);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->name), name.substr(0, 63));
  Register(kBeta, "Beta", 0, NULL)->icon[0] = 0;
  Request rq("list", false);
  json_t* out = NULL;
  ASSERT_EQ(Services_JSONMessageReceived(g_Services, &rq.m, NULL, &out, 0), 0);
  ASSERT_EQ(json_array_size(out), 2u);
  EXPECT_EQ(json_string_value(json_object_get(json_array_get(out, 0), "name")), name.substr(0, 63));
  json_decref(out);
}

TEST_F(ServicesTest, UnregisterRemovesAndFreesTheRecord) {
  Probe p;
  Service* s = Register(kAlpha, "Alpha", 1, &p);
  RunFor(1100);
  ASSERT_EQ(s->running, 1);
  EXPECT_EQ(Services_Unregister(s), 0);
  EXPECT_EQ(Services_GetList()->count, 0);
  EXPECT_EQ(p.calls.back(), "Stop");
  EXPECT_EQ(Services_Register("not-a-uuid", "Bad", "1", 1, NULL), -1);
  EXPECT_GE(CountLines("{Services} Services_Register: Failed to initialize Service. Errorocode:"), 1);
  RunFor(1100);  // the freed record's task is gone with it
}

}  // namespace
