#include "NLog/NLog_Sink_VOvi.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "OwnerTrustTestSupport.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kControllerId = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kClientId = "6f1c2a8e-93b4-4d27-8e55-0b7c1d9e4f21";

// A request as the session hands it to the handler (after decryption).
struct Request {
  ComMessage m;
  explicit Request(const char* method, bool encrypted = true, int type = ComMessage_Type_Request) {
    ComMessage_Initialize(&m, type, 0);
    ComMessage_SetMethodString(&m, method);
    m.src = UuidValue(kClientId);
    m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
  }
  ~Request() { ComMessage_Dispose(&m); }
};

std::string Text(json_t* j) {
  if (j == nullptr) return "(none)";
  char* s = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

// Valid UTF-8 by Python's own decoder.
bool PythonAcceptsUtf8(const std::string& bytes) {
  TempDir d;
  WriteFile(d.file("line"), bytes);
  return RunCommand("/usr/bin/python3 -c \"open('" + d.file("line") + "','rb').read().decode('utf-8')\" 2>/dev/null") == 0;
}

// The controller's stack is a, the log client's b. The Core session lives on
// a's device; the stream session is spawned from it.
class VOviSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    NLog_Initialize();
    NLog_SetGlobalLevel(NLOG_TRC);
    NLog_Sink_VOvi_Initialize(NLOG_TRC);
    controller = UuidValue(kControllerId);
    client = UuidValue(kClientId);
    ComValue core = StringValue("Core");
    da = p.a.AddDevice(&controller);
    db = p.b.AddDevice(&client);
    ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, nullptr, &coreSession));
    g_TuvoCore.coreSession = coreSession;
  }
  void TearDown() override {
    NLog_Sink_VOvi_Dispose();
    g_TuvoCore.coreSession = nullptr;
    for (vOviDevice* d : {da, db})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
    NLog_Shutdown();
    Auth_Client_DisposeGlobal();
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = nullptr;
    ASSERT_EQ(0, chdir(cwd_));
  }
  int Call(const char* method, const char* body, json_t** out, bool encrypted = true,
           int type = ComMessage_Type_Request) {
    Request r(method, encrypted, type);
    if (signer_ != nullptr) signer_->Sign(&r.m);
    json_t* b = body != nullptr ? json_loads(body, 0, nullptr) : nullptr;
    *out = nullptr;
    int rc = NLog_Sink_VOvi_Request(nullptr, &r.m, b, out, p.now);
    json_decref(b);
    return rc;
  }
  json_int_t Status(const char* key) {
    json_t* s = NLog_Sink_VOvi_Status();
    json_int_t v = json_integer_value(json_object_get(s, key));
    json_decref(s);
    return v;
  }
  size_t LineCount() { return p.Crossed("line", 0).size(); }
  // Clearing and setting the level need an owner: requests from Call are then signed by it.
  void AsOwner() {
    ASSERT_TRUE(owner_.Claim());
    signer_ = &owner_;
  }
  TestOwner owner_{3};
  const TestOwner* signer_ = nullptr;
  // The "line" messages that crossed to the client so far (the caller releases them).
  std::vector<json_t*> Lines() {
    std::vector<json_t*> out;
    for (const VoviCrossing& c : p.Crossed("line", 0)) out.push_back(json_loads(c.body.c_str(), 0, nullptr));
    return out;
  }

  TempDir dir_;
  char cwd_[1024];
  VoviPair p;
  ComValue controller{}, client{};
  vOviDevice* da = nullptr;
  vOviDevice* db = nullptr;
  vOviSession* coreSession = nullptr;
};

TEST_F(VOviSinkTest, SequenceNumbersFollowEvictionAndClear) {
  AsOwner();
  for (int i = 0; i < 3; i++) NLOG(NLOG_DBG, "Test", "line %d", i);
  EXPECT_EQ(3, Status("count"));
  EXPECT_EQ(0, Status("first"));
  EXPECT_EQ(3, Status("next"));
  // Lines of about 1000 characters: the 131072-byte ring holds about 130.
  std::string big(990, 'x');
  for (int i = 0; i < 300; i++) NLOG(NLOG_INF, "Test", "%s %d", big.c_str(), i);
  json_int_t count = Status("count"), first = Status("first"), dropped = Status("dropped");
  EXPECT_LT(count, 140);
  EXPECT_GT(count, 120);
  EXPECT_EQ(303, first + count);  // nothing numbered twice, nothing skipped
  EXPECT_EQ(first, dropped);      // every eviction counted
  // "clear": count 0, "first" the old "next", numbers go on.
  json_t* out = nullptr;
  ASSERT_EQ(0, Call("clear", nullptr, &out));
  EXPECT_EQ(0, json_integer_value(json_object_get(out, "count")));
  EXPECT_EQ(303, json_integer_value(json_object_get(out, "first")));
  EXPECT_EQ(dropped, json_integer_value(json_object_get(out, "dropped")));
  json_decref(out);
  NLOG(NLOG_WRN, "Test", "after");
  EXPECT_EQ(303, Status("first"));
  EXPECT_EQ(304, Status("next"));
}

TEST_F(VOviSinkTest, UnencryptedRequestsAreRefused) {
  for (const char* m : {"read", "load", "status", "stop", "clear", "level", "bogus"}) {
    json_t* out = nullptr;
    EXPECT_EQ(-1, Call(m, nullptr, &out, false)) << m;
    EXPECT_EQ(nullptr, out) << m;
  }
  // A refused "clear" changed nothing.
  NLOG(NLOG_WRN, "Test", "kept");
  json_t* out = nullptr;
  Call("clear", nullptr, &out, false);
  EXPECT_EQ(1, Status("count"));
  // An encrypted message that is not a request is ignored.
  EXPECT_EQ(0, Call("status", nullptr, &out, true, ComMessage_Type_UnAck));
  EXPECT_EQ(nullptr, out);
}

TEST_F(VOviSinkTest, MethodsAnswerTheStatusOrAnError) {
  AsOwner();
  json_t* out = nullptr;
  ASSERT_EQ(0, Call("status", nullptr, &out));
  EXPECT_EQ("{\"compileLevel\":3,\"count\":0,\"dropped\":0,\"first\":0,\"level\":3,\"next\":0,\"streaming\":false}",
            Text(out));
  json_decref(out);
  ASSERT_EQ(0, Call("level", nullptr, &out));
  EXPECT_TRUE(json_is_object(out));
  json_decref(out);
  EXPECT_EQ(-1, Call("bogus", nullptr, &out));
  EXPECT_EQ("\"Unknown method\"", Text(out));
  json_decref(out);

  struct Case {
    const char* body;
    int code;
    int level;  // applied level afterwards (-1: unchanged)
  } cases[] = {
      {"{\"level\":\"WRN\"}", 0, NLOG_WRN}, {"{\"level\":4}", 0, NLOG_ERR}, {"{\"level\":3}", 0, NLOG_WRN},
      {"{\"level\":\"ERR\"}", 0, NLOG_ERR}, {"{\"level\":\"INF\"}", -1, -1}, {"{\"level\":2}", -1, -1},
      {"{\"level\":6}", -1, -1},            {"{\"level\":\"OFF\"}", -1, -1}, {"{\"level\":\"wrn\"}", -1, -1},
      {"{\"level\":true}", -1, -1},
  };
  for (const Case& c : cases) {
    int before = NLog_GetGlobalLevel();
    EXPECT_EQ(c.code, Call("level", c.body, &out)) << c.body;
    if (c.code == 0) {
      EXPECT_EQ(c.level, NLog_GetGlobalLevel()) << c.body;
      EXPECT_EQ(c.level, json_integer_value(json_object_get(out, "level"))) << c.body;
      // Persisted in the configuration.
      std::string cfg;
      ASSERT_TRUE(ReadFile(dir_.file("config.json"), &cfg));
      EXPECT_NE(std::string::npos, cfg.find(std::string("\"") + NLog_LevelString(c.level) + "\"")) << cfg;
    } else {
      EXPECT_EQ("\"Invalid log level, or below the level this firmware was compiled with\"", Text(out)) << c.body;
      EXPECT_EQ(before, NLog_GetGlobalLevel()) << c.body;
    }
    json_decref(out);
  }
  // Once owned, an unsigned request has no rights at all: nothing changes.
  signer_ = nullptr;
  int level = NLog_GetGlobalLevel();
  EXPECT_EQ(-403, Call("level", "{\"level\":\"WRN\"}", &out));
  EXPECT_EQ(-403, Call("clear", nullptr, &out));
  EXPECT_EQ(-403, Call("status", nullptr, &out));
  EXPECT_EQ(level, NLog_GetGlobalLevel());
}
TEST_F(VOviSinkTest, StreamsPacedValidLinesUntilTheClientGoesQuiet) {
  ASSERT_EQ(0, NLog_Sink_VOvi_Start());
  EXPECT_EQ(1, NLog_Sink_VOvi_Start());
  for (int i = 0; i < 40; i++) NLOG(NLOG_INF, "Test", "entry %d", i);
  NLOG(NLOG_WRN, "Test", "latin1 caf\xE9 and cut \xE2\x82");
  json_t* out = nullptr;
  ASSERT_EQ(0, Call("read", nullptr, &out));
  EXPECT_TRUE(json_is_true(json_object_get(out, "streaming")));
  json_decref(out);

  // Eight lines per pump, at most one pump per 50 ms.
  uint64_t t0 = p.now;
  NLog_Sink_VOvi_Pump(t0);
  p.Pump();
  EXPECT_EQ(8u, LineCount());
  NLog_Sink_VOvi_Pump(t0 + 49);
  p.Pump();
  EXPECT_EQ(8u, LineCount());
  NLog_Sink_VOvi_Pump(t0 + 50);
  p.Pump();
  EXPECT_EQ(16u, LineCount());
  for (uint64_t t = t0 + 100; t < t0 + 2000; t += 50) {
    NLog_Sink_VOvi_Pump(t);
    p.Pump();
  }
  std::vector<json_t*> lines = Lines();
  ASSERT_GE(lines.size(), 41u);
  std::vector<VoviCrossing> raw = p.Crossed("line", 0);
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_NE(nullptr, lines[i]) << raw[i].body;
    EXPECT_EQ((json_int_t)i, json_integer_value(json_object_get(lines[i], "seq")));
    EXPECT_EQ(ComMessage_Type_UnAck, raw[i].type);
    EXPECT_EQ(0, ComValue_Compare(&client, &raw[i].dst));
    std::string body = raw[i].body;
    while (!body.empty() && body.back() == 0) body.pop_back();
    EXPECT_TRUE(PythonAcceptsUtf8(json_string_value(json_object_get(lines[i], "line")))) << body;
  }
  std::string last = json_string_value(json_object_get(lines[40], "line"));
  EXPECT_NE(std::string::npos, last.find("latin1 caf? and cut ??")) << last;
  EXPECT_EQ(NLOG_WRN, json_integer_value(json_object_get(lines[40], "level")));
  for (json_t* j : lines) json_decref(j);

  // A request keeps the stream alive; 30 s after the last one it stops.
  uint64_t lastRequest = p.now;
  ASSERT_EQ(0, Call("status", nullptr, &out));
  json_decref(out);
  size_t before = LineCount();
  NLog_Sink_VOvi_Pump(lastRequest + 29000);
  NLOG(NLOG_WRN, "Test", "still streaming");
  NLog_Sink_VOvi_Pump(lastRequest + 29990);
  p.Pump();
  EXPECT_GT(LineCount(), before);
  before = LineCount();
  NLOG(NLOG_WRN, "Test", "too late");
  NLog_Sink_VOvi_Pump(lastRequest + 30001);
  NLog_Sink_VOvi_Pump(lastRequest + 30100);
  p.Pump();
  EXPECT_EQ(before, LineCount());
  EXPECT_EQ(0, Status("streaming"));
}

TEST_F(VOviSinkTest, StopEndsTheStream) {
  ASSERT_EQ(0, NLog_Sink_VOvi_Start());
  json_t* out = nullptr;
  ASSERT_EQ(0, Call("load", nullptr, &out));
  json_decref(out);
  ASSERT_EQ(0, Call("stop", nullptr, &out));
  EXPECT_TRUE(json_is_false(json_object_get(out, "streaming")));
  json_decref(out);
  NLOG(NLOG_WRN, "Test", "not streamed");
  NLog_Sink_VOvi_Pump(p.now);
  p.Pump();
  EXPECT_EQ(0u, LineCount());
}

TEST(VOviSinkUtf8, EveryBadByteBecomesAQuestionMark) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf?"},
      {"\xE2\x82\xAC euro", "\xE2\x82\xAC euro"},
      {"\xE2\x82 cut", "?? cut"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF overlong", "?? overlong"},
      {"\xED\xA0\x80 surrogate", "??? surrogate"},
      {"\xF4\x90\x80\x80 too high", "???? too high"},
      {"\x80\xBF lone", "?? lone"},
      {"end \xF0\x9F\x98", "end ???"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    NLog_Sink_VOvi_MakeUtf8(&s[0], (uint32_t)s.size());
    EXPECT_EQ(c.out, s) << c.in;
    EXPECT_TRUE(PythonAcceptsUtf8(s)) << c.in;
  }
}

}  // namespace
