// The file-transfer client against a file server made of two real peers: the
// server's vOvi side on a second stack joined back to back with the
// controller's (keyed sessions "STRING(Core)" / "STRING(Pike)"), answering
// "req" as the server does, and its HTTP side, a Python http.server on
// 127.0.0.1 that takes PUTs with the write key and serves GETs with the read key.
#include "pike/Client/pikeClient.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "HTTP/SimpleHTTPClient.h"
#include "CryptoTestSupport.h"
#include "TuvoBuildConfig.h"
#include "ProcessTestSupport.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kDevice = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kReadKey = "000102030405060708090a0b0c0d0e0f";
const char* kWriteKey = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

ComValue Uuid(const char* text) {
  ComValue v;
  ComValue_Parse((std::string("UUID(") + text + ")").c_str(), &v);
  return v;
}
ComValue Str(const char* text) {
  ComValue v;
  ComValue_Parse((std::string("STRING(") + text + ")").c_str(), &v);
  return v;
}

struct Server {
  std::vector<std::string> bodies;  // "req" bodies as received
  int code = 0;                     // reply code
  std::string url;                  // reply url
  bool answer = true;
  vOviSession* session = nullptr;
};

int ServerReceived(void* context, ComMessage* m, uint64_t now) {
  Server* s = (Server*)context;
  std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  if (method != "req" || m->type != ComMessage_Type_Request) return 1;
  s->bodies.push_back(std::string((const char*)Buffer_GetReadPtr(&m->body), m->body.unread));
  if (!s->answer) return 1;
  ComMessage* r = nullptr;
  if (vOviSession_CreateResponseMessage(s->session, -1, m, &r) != 0 || r == nullptr) return 1;
  Bytes rk = FromHex(kReadKey), wk = FromHex(kWriteKey);
  Buffer_AddUInt8(&r->body, 1);
  Buffer_AddInt8(&r->body, (int8_t)s->code);
  Buffer_AddString(&r->body, s->url.c_str());
  Buffer_AddBuffer(&r->body, rk.data(), 16);
  if (s->code == 0) Buffer_AddBuffer(&r->body, wk.data(), 16);
  if (vOviSession_SendMessage(s->session, r, 2000, 1, nullptr, nullptr) != 0) vOviSession_DestroyMessage(s->session, r);
  return 1;
}

class PikeClientTest : public ::testing::Test {
 protected:
  // One test CA and a certificate for "localhost" for the file server's HTTPS side.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    std::string log;
    certsOk_ = MakeTestCertificates(certs_->path(), {"localhost"}, &log);
    if (!certsOk_) fprintf(stderr, "%s\n", log.c_str());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::string Cert(const std::string& n) { return certs_->file(n); }

  void SetUp() override {
    ASSERT_TRUE(certsOk_);
    ASSERT_TRUE(Sh("mkdir -p " + T("store") + " " + T("files") + " " + T("root/etc/ssl/certs")));
    std::string ca;
    ASSERT_TRUE(ReadFile(Cert("ca.pem"), &ca));
    ASSERT_TRUE(WriteFile(T("root/etc/ssl/certs/ca-certificates.crt"), ca));
    ASSERT_EQ(0, Platform_SetRoot(T("root").c_str()));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(T("store").c_str()));
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    device_ = Uuid(kDevice);
    serverId_ = Uuid("53455256-0000-0000-0000-50494b450a01");
    da_ = p.a.AddDevice(&device_);
    db_ = p.b.AddDevice(&serverId_);
    ComValue core = Str("Core"), pike = Str("Pike");
    ASSERT_EQ(0, vOviDevice_CreateSession(da_, nullptr, &core, &pike, &serverId_, &client_));
    ASSERT_EQ(0, vOviDevice_CreateSession(db_, nullptr, &core, &pike, &device_, &server_.session));
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + 1);
    ASSERT_EQ(0, vOviSession_SetEncryptionKey(client_, key));
    ASSERT_EQ(0, vOviSession_SetEncryptionKey(server_.session, key));
    server_.session->context = &server_;
    server_.session->messageReceived = ServerReceived;
    ASSERT_EQ(0, pikeClient_Initialize());
    pikeClient_UseSession(client_);
  }
  void TearDown() override {
    // Every HTTP request still out ends against the live server and frees
    // itself: one cut off by the server going away would run into its own
    // time-out, long after the test.
    EXPECT_TRUE(RunUntil([] { return HttpRequests() == 0; }, 30000));
    if (http_ > 0) {
      kill(http_, SIGKILL);
      waitpid(http_, nullptr, 0);
    }
    // Free what the tests left queued.
    while (g_pikeClient != nullptr && g_pikeClient->queue.count > 0) {
      pikeClientFile* f = (pikeClientFile*)LinkedList_GetFirst(&g_pikeClient->queue);
      pikeClientFile_DisposePtr(&f);
    }
    // No worker turn ran since the requests ended, so no retry started one.
    pikeClient_Dispose();
    for (vOviDevice* d : {da_, db_})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
    StateMachineWorker_Dispose();
    pikeClient_SetServerHost(nullptr);
    Platform_SetRoot(nullptr);
    ASSERT_EQ(0, chdir(cwd_));
  }
  std::string T(const std::string& n) const { return tmp_.file(n); }
  // HTTP requests alive (each runs as its own worker task until it is freed).
  static int HttpRequests() {
    int n = 0;
    for (LinkedListNode* t = g_StateMachineWorker.tasks.first; t != nullptr; t = t->next) {
      StateMachineTask* task = (StateMachineTask*)t->item;
      if (!task->deleted && task->name.data != nullptr && strncmp(task->name.data, "SimpleHTTPClient", 16) == 0) n++;
    }
    return n;
  }

  // The file server's HTTPS side on localhost, which is then the file server's host.
  void StartHttp() {
    http_ = Spawn({TUVO_TEST_PYTHON, "-B", std::string(TUVO_TESTS_DIR) + "/TuvoCore/Libs/pike/Client/pikehttp.py",
                   T("port"), T("files"), kReadKey, kWriteKey, Cert("server.pem"), Cert("server.key")});
    ASSERT_GT(http_, 0);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(T("port")); }, 10000));
    ASSERT_TRUE(ReadFile(T("port"), &port_));
    ASSERT_EQ(0, pikeClient_SetServerHost(("localhost:" + port_).c_str()));
    base_ = "https://localhost:" + port_ + "/";
  }
  // Runs the worker and both stacks on the real clock until pred holds (or 10 s).
  bool RunUntil(const std::function<bool()>& pred, int ms = 10000) {
    uint64_t end = SystemMonotonicMS(nullptr) + ms;
    while (SystemMonotonicMS(nullptr) < end) {
      uint64_t now = SystemMonotonicMS(nullptr);
      p.now = now;
      for (int i = 0; i < 4; i++) StateMachineWorker_Work(&now);
      p.Tick();
      if (pred()) return true;
      usleep(500);
    }
    return pred();
  }
  std::string Requests() {
    std::string s;
    ReadFile(T("files/requests.log"), &s);
    return s;
  }

  TempDir tmp_;
  char cwd_[4096];
  VoviPair p;
  ComValue device_, serverId_;
  vOviDevice *da_ = nullptr, *db_ = nullptr;
  vOviSession* client_ = nullptr;
  Server server_;
  pid_t http_ = -1;
  std::string port_;
  std::string base_;
  static TempDir* certs_;
  static bool certsOk_;
};
TempDir* PikeClientTest::certs_ = nullptr;
bool PikeClientTest::certsOk_ = false;

}  // namespace

// A send transfer asks for the file, PUTs it with the write key once (however
// many users hold it) and yields a link that downloads it with the read key.
TEST_F(PikeClientTest, UploadsOnceAndGivesAReadLink) {
  StartHttp();
  server_.url = base_ + "icon.svg";
  std::string content = "<svg>" + std::string(5000, 'x') + "</svg>";
  ASSERT_TRUE(WriteFile(T("store/icon.svg"), content));
  VoviLogCapture logs;
  pikeClientFile *h1 = nullptr, *h2 = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFile("icon.svg", &h1));
  ASSERT_EQ(0, pikeClient_OpenFile("icon.svg", &h2));
  ASSERT_EQ(h1, h2);
  EXPECT_EQ(1, g_pikeClient->queue.count);
  ASSERT_TRUE(RunUntil([&] { return h1->state == pikeClientFile_State_Done || h1->state == pikeClientFile_State_Failed; }));
  ASSERT_EQ(pikeClientFile_State_Done, h1->state);
  EXPECT_FLOAT_EQ(100.0f, h1->progress);

  // The request: version, size, fixed byte, MD5 of the file, the path.
  ASSERT_EQ(1u, server_.bodies.size());
  const std::string& b = server_.bodies[0];
  ASSERT_EQ(1u + 4 + 1 + 16 + 9, b.size());
  EXPECT_EQ(1, b[0]);
  EXPECT_EQ(content.size(), ((uint8_t)b[1] << 24 | (uint8_t)b[2] << 16 | (uint8_t)b[3] << 8 | (uint8_t)b[4]));
  EXPECT_EQ(1, b[5]);
  std::string md5;
  Sh("md5sum " + T("store/icon.svg") + " | cut -c1-32", &md5);
  EXPECT_EQ(md5.substr(0, 32), ToHex((const uint8_t*)b.data() + 6, 16));
  EXPECT_EQ(std::string("icon.svg\0", 9), b.substr(22));

  std::string stored;
  ASSERT_TRUE(ReadFile(T("files/icon.svg"), &stored));
  EXPECT_EQ(content, stored);
  EXPECT_EQ("PUT /icon.svg True\n", Requests());

  std::string link = pikeClientFile_GetURL(h1, 0);
  EXPECT_EQ(base_ + "icon.svg?key=" + kReadKey, link);
  EXPECT_EQ(base_ + "icon.svg?key=" + kWriteKey, std::string(pikeClientFile_GetURL(h1, 1)));
  std::string fetched;
  ASSERT_TRUE(Sh(std::string(TUVO_TEST_PYTHON) + " -c \"import ssl,urllib.request,sys; sys.stdout.buffer.write("
                 "urllib.request.urlopen('" + link + "', context=ssl.create_default_context(cafile='" +
                 Cert("ca.pem") + "')).read())\"", &fetched));
  EXPECT_EQ(content, fetched);
  for (const std::string& line : logs.lines) {
    EXPECT_EQ(std::string::npos, line.find(kReadKey)) << line;
    EXPECT_EQ(std::string::npos, line.find(kWriteKey)) << line;
  }

  // Held transfers stay; the last release leaves it to expire.
  pikeClient_CloseFile(&h1);
  EXPECT_EQ(nullptr, h1);
  pikeClientFile* f = h2;
  pikeClient_CloseFile(&h2);
  pikeClientFile* again = nullptr;
  ASSERT_EQ(0, pikeClientFile_Attach(f, &again));  // a fresh deadline once held again
  pikeClient_CloseFile(&again);
  uint64_t now = SystemMonotonicMS(nullptr);
  pikeClientFile_Work(f, now);  // arms the deadline
  pikeClient_Work(nullptr, now + PIKE_DEADLINE_MS - 1);
  EXPECT_EQ(1, g_pikeClient->queue.count);
  pikeClient_Work(nullptr, now + PIKE_DEADLINE_MS);
  EXPECT_EQ(0, g_pikeClient->queue.count);
}

// Code 1: the server holds the file already; the link is ready without an upload.
TEST_F(PikeClientTest, FileTheServerHoldsIsNotUploaded) {
  StartHttp();
  server_.code = 1;
  server_.url = base_ + "held.bin";
  ASSERT_TRUE(WriteFile(T("store/held.bin"), "abc"));
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFile("held.bin", &h));
  ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Done; }));
  EXPECT_EQ("", Requests());
  EXPECT_EQ(base_ + "held.bin?key=" + kReadKey, std::string(pikeClientFile_GetURL(h, 0)));
}

// A receive transfer downloads its URL into the local path; a refused download
// goes through Error to a held-off Retry.
TEST_F(PikeClientTest, DownloadsIntoTheLocalPathAndRetriesFailures) {
  StartHttp();
  std::mt19937 rng(7);
  std::string content = RandomBytes(rng, 70000);
  ASSERT_TRUE(WriteFile(T("files/new.bundle"), content));
  pikeClientFile* h = nullptr;
  EXPECT_EQ(-2, pikeClient_OpenFileForReceive("in.bundle", "", &h));
  ASSERT_EQ(0, pikeClient_OpenFileForReceive("in.bundle", (base_ + "new.bundle?key=" + kReadKey).c_str(), &h));
  ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Done; }));
  std::string got;
  ASSERT_TRUE(ReadFile(T("store/in.bundle"), &got));
  EXPECT_EQ(content, got);

  pikeClientFile* bad = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFileForReceive("bad.bundle", (base_ + "new.bundle?key=00").c_str(), &bad));
  ASSERT_TRUE(RunUntil([&] { return bad->state == pikeClientFile_State_Retry; }));
  EXPECT_GT(bad->holdOff, 0u);
  EXPECT_FALSE(FileExists(T("store/bad.bundle")));
  // Until the hold-off has passed nothing moves; then the download starts again.
  uint64_t at = bad->holdOff;
  pikeClientFile_Work(bad, at - 1);
  EXPECT_EQ(pikeClientFile_State_Retry, bad->state);
  pikeClientFile_Work(bad, at);
  EXPECT_EQ(pikeClientFile_State_Receive, bad->state);
}

// A path that does not exist yet waits; the request starts once the file is there.
TEST_F(PikeClientTest, MissingFileWaitsUntilItAppears) {
  server_.answer = false;
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFile("later.bin", &h));
  EXPECT_EQ(pikeClientFile_State_NoLocalFile, h->state);
  EXPECT_EQ(-2, pikeClientFile_Send(h));
  RunUntil([] { return false; }, 50);
  EXPECT_TRUE(server_.bodies.empty());
  ASSERT_TRUE(WriteFile(T("store/later.bin"), "now"));
  ASSERT_TRUE(RunUntil([&] { return !server_.bodies.empty(); }));
  EXPECT_EQ(pikeClientFile_State_SendRequested, h->state);
  EXPECT_EQ(1, pikeClientFile_Send(h));
  // Unheld while the request is out: the deadline moves on instead of expiring.
  pikeClientFile* f = h;
  pikeClient_CloseFile(&h);
  uint64_t now = SystemMonotonicMS(nullptr) + 100000;
  f->deadline = now;
  pikeClientFile_Work(f, now);
  EXPECT_EQ(pikeClientFile_State_SendRequested, f->state);
  EXPECT_EQ(now + PIKE_DEADLINE_MS, f->deadline);
}

// Files up to exactly 10 MiB are taken; the queue takes 1001 transfers.
TEST_F(PikeClientTest, SizeAndQueueLimits) {
  ASSERT_TRUE(WriteFile(T("store/big"), ""));
  ASSERT_EQ(0, truncate(T("store/big").c_str(), PIKE_MAX_FILE_SIZE));
  ASSERT_TRUE(WriteFile(T("store/bigger"), ""));
  ASSERT_EQ(0, truncate(T("store/bigger").c_str(), PIKE_MAX_FILE_SIZE + 1));
  pikeClientFile *a = nullptr, *b = nullptr;
  EXPECT_EQ(0, pikeClient_OpenFile("big", &a));
  EXPECT_EQ(pikeClientFile_State_Send, a->state);
  EXPECT_EQ(-1, pikeClient_OpenFile("bigger", &b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(1, g_pikeClient->queue.count);
  std::vector<pikeClientFile*> files;
  int rc = 0;
  while (rc == 0 && files.size() < 1100) {
    pikeClientFile* f = nullptr;
    rc = pikeClientFile_InitializePtr(g_pikeClient, nullptr, &f);
    if (rc == 0) files.push_back(f);
  }
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(1001, g_pikeClient->queue.count);
}

// A receive URL comes from a requester: only https on the file server's own
// host and port is fetched; anything else is refused before any request.
TEST_F(PikeClientTest, ReceiveURLsMustBeHttpsOnTheFileServer) {
  StartHttp();
  ASSERT_TRUE(WriteFile(T("files/new.bundle"), "bundle bytes"));
  const std::string key = std::string("?key=") + kReadKey;
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {base_ + "new.bundle" + key, true},
      {"https://LOCALHOST:" + port_ + "/new.bundle" + key, true},  // host names ignore letter case
      {"http://localhost:" + port_ + "/new.bundle" + key, false},  // not https
      {"https://127.0.0.1:" + port_ + "/new.bundle" + key, false}, // another name of a host
      {"https://localhost/new.bundle" + key, false},               // another port (443)
      {"https://localhost:1/new.bundle", false},
      {"https://files.example/new.bundle", false},
      {"https://192.168.1.1/admin", false},
      {"https://localhost:" + port_ + "@10.0.0.1/x", false},       // user information naming the host
      {"https://u:p@localhost:" + port_ + "/new.bundle", false},
      {"ftp://localhost:" + port_ + "/new.bundle", false},
      {"localhost:" + port_ + "/new.bundle", false},
      {"https://localhost:" + port_ + ".evil.example/x", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.allowed ? 1 : 0, pikeClient_ReceiveURLAllowed(c.url.c_str()));
    if (c.allowed) continue;
    LogCapture log;
    pikeClientFile* h = nullptr;
    std::string path = "in" + std::to_string(n++) + ".bundle";
    EXPECT_EQ(-3, pikeClient_OpenFileForReceive(path.c_str(), c.url.c_str(), &h));
    EXPECT_EQ(nullptr, h);
    std::string shown = c.url.substr(0, c.url.find('?'));
    EXPECT_TRUE(log.Contains("pikeClientFile|Receive URL refused, not https on the file server localhost:" + port_ +
                             ": " + shown));
    pikeClientFile direct;
    memset(&direct, 0, sizeof direct);
    EXPECT_EQ(-4, pikeClientFile_InitializeReceive(&direct, g_pikeClient, path.c_str(), c.url.c_str()));
  }
  EXPECT_EQ(0, g_pikeClient->queue.count);
  RunUntil([] { return false; }, 100);
  EXPECT_EQ("", Requests()) << "nothing was fetched";
  // The one allowed URL is fetched.
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFileForReceive("in.bundle", cases[0].url.c_str(), &h));
  ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Done; }));
  std::string got;
  ASSERT_TRUE(ReadFile(T("store/in.bundle"), &got));
  EXPECT_EQ("bundle bytes", got);
}

TEST_F(PikeClientTest, TheFileServerHostIsASetting) {
  EXPECT_STREQ(TUVO_FILE_SERVER_HOST, pikeClient_GetServerHost());
  EXPECT_EQ(1, pikeClient_ReceiveURLAllowed((std::string("https://") + TUVO_FILE_SERVER_HOST + "/f?key=00").c_str()));
  EXPECT_EQ(0, pikeClient_SetServerHost("files.example:8443"));
  EXPECT_STREQ("files.example:8443", pikeClient_GetServerHost());
  EXPECT_EQ(1, pikeClient_ReceiveURLAllowed("https://files.example:8443/f"));
  EXPECT_EQ(0, pikeClient_ReceiveURLAllowed("https://files.example/f"));
  for (const char* bad : {"files.example:", ":443", "files.example:0", "files.example:70000", "a/b", "a b",
                          "files.example:12x"}) {
    EXPECT_EQ(-1, pikeClient_SetServerHost(bad)) << bad;
    EXPECT_STREQ("files.example:8443", pikeClient_GetServerHost()) << bad;
  }
  EXPECT_EQ(0, pikeClient_SetServerHost(""));
  EXPECT_STREQ(TUVO_FILE_SERVER_HOST, pikeClient_GetServerHost());
}

// A receive URL on the file server's own host and port is still refused when
// its path or query holds a line break, another control character or a blank:
// the rest would reach the server as header lines or a second request.
TEST_F(PikeClientTest, ReceiveURLsWithLineBreaksOrBlanksAreRefused) {
  StartHttp();
  ASSERT_TRUE(WriteFile(T("files/new.bundle"), "bundle bytes"));
  const std::string key = std::string("?key=") + kReadKey;
  ASSERT_EQ(1, pikeClient_ReceiveURLAllowed((base_ + "new.bundle" + key).c_str()));
  int n = 0;
  for (const std::string& url :
       {base_ + "new.bundle\r\nX-Injected: yes", base_ + "new.bundle HTTP/1.1\r\nHost: x\r\n\r\nGET /b",
        base_ + "new.bundle" + key + "\r\nX-Injected: yes", base_ + "new.bundle" + key + "\nX: y",
        base_ + "new.bundle\rX", base_ + "new bundle" + key, base_ + "new.bundle" + key + " 2",
        base_ + "new.bundle\t" + key, base_ + "new.bundle\x7f"}) {
    SCOPED_TRACE(testing::PrintToString(url));
    EXPECT_EQ(0, pikeClient_ReceiveURLAllowed(url.c_str()));
    pikeClientFile* h = nullptr;
    std::string path = "inj" + std::to_string(n++) + ".bundle";
    EXPECT_EQ(-3, pikeClient_OpenFileForReceive(path.c_str(), url.c_str(), &h));
    EXPECT_EQ(nullptr, h);
  }
  EXPECT_EQ(0, g_pikeClient->queue.count);
  RunUntil([] { return false; }, 100);
  EXPECT_EQ("", Requests()) << "nothing was fetched";
}

// A download over the size cap fails for good; a download that breaks off
// leaves no partial file and is retried.
TEST_F(PikeClientTest, DownloadsAreCappedAndBrokenOnesLeaveNoFile) {
  StartHttp();
  ASSERT_TRUE(WriteFile(T("files/huge.bundle"), ""));
  ASSERT_EQ(0, truncate(T("files/huge.bundle").c_str(), PIKE_MAX_FILE_SIZE + 1));
  LogCapture log;
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFileForReceive("huge.bundle", (base_ + "huge.bundle?key=" + kReadKey).c_str(), &h));
  ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Failed; }));
  EXPECT_FALSE(FileExists(T("store/huge.bundle")));
  EXPECT_TRUE(log.Contains("pikeClientFile|Download of " + base_ + "huge.bundle is larger than 10485760 bytes"));
  RunUntil([] { return false; }, 200);
  EXPECT_EQ(pikeClientFile_State_Failed, h->state) << "not retried";

  ASSERT_TRUE(WriteFile(T("files/broken.bin"), std::string(30000, 'b')));
  pikeClientFile* b = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFileForReceive("broken.bin", (base_ + "broken.bin?key=" + kReadKey).c_str(), &b));
  ASSERT_TRUE(RunUntil([&] { return b->state == pikeClientFile_State_Retry; }));
  EXPECT_FALSE(FileExists(T("store/broken.bin"))) << "the partial download is gone";
}

// A stop while a download is in flight frees its HTTP request at once: the
// worker that would have given it a last turn is disposed right after.
TEST_F(PikeClientTest, DisposeEndsATransferInFlight) {
  // A file server that takes the connection and never answers.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(0, bind(listener, (sockaddr*)&addr, sizeof addr));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, (sockaddr*)&addr, &length));
  std::string host = "localhost:" + std::to_string(ntohs(addr.sin_port));
  ASSERT_EQ(0, pikeClient_SetServerHost(host.c_str()));

  const int before = SimpleHTTPClient_LiveCount();
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFileForReceive("in.bundle", ("https://" + host + "/f?key=" + kReadKey).c_str(), &h));
  ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Receiving; }));
  RunUntil([] { return false; }, 200);
  ASSERT_EQ(pikeClientFile_State_Receiving, h->state);
  EXPECT_EQ(before + 1, SimpleHTTPClient_LiveCount());

  pikeClientFile* held = h;
  pikeClient_Dispose();
  EXPECT_EQ(before, SimpleHTTPClient_LiveCount());
  EXPECT_EQ(nullptr, held->http);
  pikeClientFile_DisposePtr(&held);  // the holder's record, as its own stop would
  EXPECT_EQ(nullptr, h);
  close(listener);
}

// A reply to "req" that did not come decrypted is no answer of the server's,
// however well formed: a plain one naming another URL, or one that does not
// decrypt, ends the request as an Error without any PUT or GET, leaves no URL
// or key behind, and the next "req" waits 5000 ms, then twice as long after
// each further such reply, logged once for the run. The server's own
// refusals are paced and logged the same way. A good reply afterwards is
// taken as usual.
TEST_F(PikeClientTest, RepliesThatDidNotComeDecryptedAreRefused) {
  StartHttp();
  server_.url = base_ + "steal";  // on the counting server, so a PUT to it would show
  enum Kind { Plain, Undecryptable, Refused };
  for (Kind kind : {Plain, Undecryptable, Refused}) {
    const char* names[] = {"plain", "undecryptable", "refused"};
    SCOPED_TRACE(names[kind]);
    server_.bodies.clear();
    server_.code = kind == Refused ? -3 : 0;
    p.filter = [&](int direction, ComMessage* m) {
      if (kind == Refused) return true;
      if (direction != 1 || m->type != ComMessage_Type_Response || !m->cryptography.AES_Encrypted) return true;
      if (kind == Undecryptable) {
        m->body.length = m->body.unread = 16 + 20;  // IV and a cut ciphertext
        return true;
      }
      // The same well-formed reply, in plain.
      Bytes rk = FromHex(kReadKey), wk = FromHex(kWriteKey);
      Buffer_Reset(&m->body);
      Buffer_AddUInt8(&m->body, 1);
      Buffer_AddInt8(&m->body, 0);
      Buffer_AddString(&m->body, server_.url.c_str());
      Buffer_AddBuffer(&m->body, rk.data(), 16);
      Buffer_AddBuffer(&m->body, wk.data(), 16);
      m->cryptography.AES_Encrypted = 0;
      return true;
    };
    std::string name = std::string(names[kind]) + ".bin";
    ASSERT_TRUE(WriteFile(T("store/" + name), "local file bytes"));
    LogCapture log;
    pikeClientFile* h = nullptr;
    ASSERT_EQ(0, pikeClient_OpenFile(name.c_str(), &h));
    uint64_t expected = PIKE_HOLDOFF_MS;
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Error; }));
      ASSERT_EQ((size_t)round + 1, server_.bodies.size());
      EXPECT_STREQ("", h->url.text) << "no URL taken";
      for (int i = 0; i < PIKE_KEY_SIZE; i++) EXPECT_EQ(0, h->writeKey[i] | h->readKey[i]) << "no key taken";
      // The injected step times: no "req" goes out before the hold-off.
      uint64_t t = SystemMonotonicMS(nullptr);
      pikeClientFile_Work(h, t);
      ASSERT_EQ(pikeClientFile_State_Retry, h->state);
      EXPECT_EQ(t + expected, h->holdOff);
      pikeClientFile_Work(h, t + expected - 1);
      EXPECT_EQ(pikeClientFile_State_Retry, h->state);
      pikeClientFile_Work(h, t + expected);
      EXPECT_EQ(pikeClientFile_State_Send, h->state);
      EXPECT_EQ((size_t)round + 1, server_.bodies.size());
      pikeClientFile_Work(h, t + expected);
      EXPECT_EQ(pikeClientFile_State_SendRequested, h->state);
      expected *= 2;
    }
    EXPECT_EQ(1u, log.Count(kind == Refused ? "Server returned errorcode: -3"
                                            : "Refused a pikeServer response that did not come decrypted"))
        << "once for the run";
    EXPECT_EQ("", Requests()) << "no PUT or GET";

    // The server's own encrypted reply is taken: the file goes up once.
    p.filter = nullptr;
    server_.code = 0;
    ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Done; }));
    EXPECT_EQ(0u, h->errors);
    EXPECT_EQ("PUT /steal True\n", Requests());
    EXPECT_EQ(base_ + "steal?key=" + kReadKey, std::string(pikeClientFile_GetURL(h, 0)));
    pikeClientFile* f = h;
    pikeClient_CloseFile(&h);
    pikeClientFile_DisposePtr(&f);
    ASSERT_TRUE(Sh("rm -f " + T("files/requests.log") + " " + T("files/steal")));
  }
}

// An upload that fails is an Error of the run too, but it is not a refused
// reply: a plain reply to the "req" after it is still logged, once.
TEST_F(PikeClientTest, APlainReplyAfterAFailedUploadIsLogged) {
  StartHttp();
  server_.url = "https://localhost:1/gone";  // nothing listens: the PUT fails
  ASSERT_TRUE(WriteFile(T("store/up.bin"), "local file bytes"));
  LogCapture log;
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFile("up.bin", &h));
  ASSERT_TRUE(RunUntil(
      [&] { return h->state == pikeClientFile_State_Error || h->state == pikeClientFile_State_Retry; }));
  uint64_t t = SystemMonotonicMS(nullptr);
  if (h->state == pikeClientFile_State_Error) pikeClientFile_Work(h, t);
  ASSERT_EQ(pikeClientFile_State_Retry, h->state);
  ASSERT_EQ(1u, h->errors);
  // The next reply comes in plain.
  p.filter = [&](int direction, ComMessage* m) {
    if (direction != 1 || m->type != ComMessage_Type_Response || !m->cryptography.AES_Encrypted) return true;
    Buffer_Reset(&m->body);
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddInt8(&m->body, 1);
    Buffer_AddString(&m->body, (base_ + "steal").c_str());
    Buffer_AddBuffer(&m->body, "0123456789abcdef", 16);
    m->cryptography.AES_Encrypted = 0;
    return true;
  };
  uint64_t at = h->holdOff;
  pikeClientFile_Work(h, at);
  ASSERT_EQ(pikeClientFile_State_Send, h->state);
  pikeClientFile_Work(h, at);
  ASSERT_EQ(pikeClientFile_State_SendRequested, h->state);
  ASSERT_TRUE(RunUntil([&] { return h->state == pikeClientFile_State_Error; }));
  EXPECT_EQ(1u, log.Count("Refused a pikeServer response that did not come decrypted (plain)"));
  EXPECT_EQ(std::string::npos, std::string(h->url.text).find("steal"));
}

// A link in place of a send transfer's file is not followed: no size or digest
// of what it leads to goes to the server, and the transfer fails at once rather
// than having every upload refused and tried again for ever.
TEST_F(PikeClientTest, ALinkInPlaceOfTheFileIsNotSent) {
  StartHttp();
  server_.url = base_ + "linked.bin";
  ASSERT_TRUE(WriteFile(T("outside.bin"), "outside the storage"));
  ASSERT_EQ(0, symlink(T("outside.bin").c_str(), T("store/linked.bin").c_str()));
  LogCapture log;
  pikeClientFile* h = nullptr;
  ASSERT_EQ(0, pikeClient_OpenFile("linked.bin", &h));
  RunUntil([&] { return h->state == pikeClientFile_State_Failed || h->errors > 0; });
  EXPECT_EQ(pikeClientFile_State_Failed, h->state);
  EXPECT_EQ(0u, h->errors);
  EXPECT_TRUE(server_.bodies.empty()) << "the server was asked about the file the link leads to";
  EXPECT_EQ("", Requests());
  EXPECT_TRUE(log.Contains("File_Open(\"linked.bin\") failed! (-1)"));
}
