#include "HTTP/SimpleHTTPClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "portability/portability.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "WAllocator/WAllocator.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

using tuvotest::LogCapture;
using tuvotest::ServerProcess;
using tuvotest::TempDir;

namespace {

const char* kUser = "tuvo";
const char* kPassword = "s3cret pass";

// What the callbacks saw of one request.
struct Outcome {
  int finals = 0;
  int event = -1;
  int32_t result = 0;
  int code = 0;
  std::string error;
  std::string body;
  bool nulAfterBody = false;
  std::map<std::string, std::string> headers;
  int progress = 0;
  int32_t lastTransferred = 0;
  int32_t contentLength = 0;
  std::string received;      // pieces given to the receive callback
  uint32_t largestPiece = 0;
  int pieces = 0;
  int receiveAnswer = 0;     // what the receive callback answers
  bool abortInReceive = false;
  std::string toSend;        // streamed request body
  size_t sent = 0;
  int sendCalls = 0;
  int sendAnswer = 0;        // non-zero: the send callback answers this instead
};

void OnEvent(void* user, int event, SimpleHTTPClient* c) {
  Outcome* o = static_cast<Outcome*>(user);
  if (event == SimpleHTTPClient_Event_Progress) {
    o->progress++;
    o->lastTransferred = c->transferred;
    // An upload reports its own size while sending and the response's length
    // once that arrives in more than one piece; the larger is the upload's.
    if (c->contentLength > o->contentLength) o->contentLength = c->contentLength;
    return;
  }
  o->finals++;
  o->event = event;
  o->result = c->resultCode;
  o->code = SimpleHTTPClient_GetCode(c);
  o->error = SimpleHTTPClient_GetErrorString(c);
  if (c->response.unread > 0) {
    o->body.assign(reinterpret_cast<const char*>(c->response.readPtr), c->response.unread - 1);
    o->nulAfterBody = c->response.readPtr[c->response.unread - 1] == 0;
  }
  for (const char* name : {"X-Test", "x-method", "Content-Type", "x-h31", "x-h32", "location"}) {
    const char* v = SimpleHTTPClient_GetHeader(c, name);
    if (v != nullptr) o->headers[name] = v;
  }
}

int32_t OnReceive(void* user, SimpleHTTPClient* c, const uint8_t* data, uint32_t length) {
  Outcome* o = static_cast<Outcome*>(user);
  o->received.append(reinterpret_cast<const char*>(data), length);
  if (length > o->largestPiece) o->largestPiece = length;
  o->pieces++;
  if (o->abortInReceive) SimpleHTTPClient_Abort(c);
  return o->receiveAnswer;
}

int32_t OnSend(void* user, SimpleHTTPClient* c, uint8_t* buffer, uint32_t capacity) {
  Outcome* o = static_cast<Outcome*>(user);
  if (o->sendAnswer != 0) return o->sendAnswer;
  // Every third call has nothing ready; pieces are at most 777 bytes.
  if (o->sendCalls++ % 3 == 1) return 0;
  size_t n = std::min<size_t>({capacity, 777, o->toSend.size() - o->sent});
  memcpy(buffer, o->toSend.data() + o->sent, n);
  o->sent += n;
  return (int32_t)n;
}

std::string Md5Hex(const std::string& path) {
  std::string out;
  tuvotest::RunCommand("md5sum '" + path + "' | cut -c1-32", &out);
  return out.substr(0, 32);
}

void HexTo16(const std::string& hex, uint8_t out[16]) {
  for (int i = 0; i < 16; i++) out[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
}

// A one-connection server on loopback for orders of events that a real server
// produces only by chance: its script runs on the accepted connection in a
// thread of its own. The listening socket is bound before the thread starts.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> script) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, (struct sockaddr*)&a, &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A broken client must not hang the test.
      struct timeval tv = {10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      script(c);
    });
  }
  ~ScriptedPeer() {
    shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  // Reads up to and including the blank line after the request header.
  static void ReadHead(int fd) {
    std::string head;
    char ch;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd, &ch, 1, 0) != 1) return;
      head += ch;
    }
  }
  static void WriteAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += (size_t)n;
    }
  }
  // Waits until request bytes arrived that nobody will read, so that the close resets.
  static void AwaitUnread(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 10000);
  }
  // Closes with a reset rather than the orderly end.
  static void Reset(int fd) {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such thing";

class SimpleHTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string d = dir_->path();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script =
        "set -e; cd '" + d + "'; mkdir -p www root/etc/ssl/certs;"
        "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test Root'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "openssl req -x509" + ec + "-keyout rogue.key -out rogue.pem -days 2 -subj '/CN=Rogue Root'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "for n in good other; do openssl req" + ec + "-keyout $n.key -out $n.csr -subj /CN=$n; done;"
        "printf 'subjectAltName=DNS:localhost,DNS:web.test.example\\n' > good.ext;"
        "printf 'subjectAltName=DNS:other.example\\n' > other.ext;"
        "for n in good other; do openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out $n.pem -days 2 -extfile $n.ext; done;"
        "head -c 50000 /dev/urandom > www/blob.bin";
    std::string out;
    ok_ = tuvotest::RunCommand("(" + script + ") 2>&1", &out) == 0;
    if (!ok_) {
      fprintf(stderr, "%s\n", out.c_str());
      return;
    }
    std::string server = std::string(TUVO_TESTS_DIR) + "/TuvoCore/Libs/HTTP/http_test_server.py";
    plain_ = new ServerProcess();
    good_ = new ServerProcess();
    other_ = new ServerProcess();
    plainPort_ = tuvotest::FreeLoopbackPort(SOCK_STREAM);
    ok_ = plain_->Start({"/usr/bin/python3", server, std::to_string(plainPort_), d + "/www"}, d + "/plain.log") &&
          tuvotest::WaitTcpListening(plainPort_);
    goodPort_ = tuvotest::FreeLoopbackPort(SOCK_STREAM);
    ok_ = ok_ &&
          good_->Start({"/usr/bin/python3", server, std::to_string(goodPort_), d + "/www", d + "/good.pem",
                        d + "/good.key"},
                       d + "/good.log") &&
          tuvotest::WaitTcpListening(goodPort_);
    otherPort_ = tuvotest::FreeLoopbackPort(SOCK_STREAM);
    ok_ = ok_ &&
          other_->Start({"/usr/bin/python3", server, std::to_string(otherPort_), d + "/www", d + "/other.pem",
                         d + "/other.key"},
                        d + "/other.log") &&
          tuvotest::WaitTcpListening(otherPort_);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete good_;
    delete other_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_) << (plain_ ? plain_->Log() : "");
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Platform_SetRoot(File("root").c_str()));
    SetBundle("ca.pem");
    unlink(File("www/requests.log").c_str());
  }
  void TearDown() override {
    Tuvo_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    Platform_SetRoot(nullptr);
  }

  static std::string File(const std::string& name) { return dir_->file(name); }
  static void SetBundle(const std::string& pem) {
    std::string bytes;
    ASSERT_TRUE(tuvotest::ReadFile(File(pem), &bytes));
    ASSERT_TRUE(tuvotest::WriteFile(File("root/etc/ssl/certs/ca-certificates.crt"), bytes));
  }

  static SimpleHTTPClient_Config Config(Outcome* o, const std::string& url) {
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof config);
    snprintf(config.url, sizeof config.url, "%s", url.c_str());
    config.callback = OnEvent;
    config.user = o;
    return config;
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(plainPort_) + path; }

  // Runs the worker until the request has ended and its client is gone. The
  // deadline only keeps a broken client from hanging the test.
  void Run(Outcome* o) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (o->finals == 0 && std::chrono::steady_clock::now() < until) {
      StateMachineWorker_Work(nullptr);
      usleep(200);
    }
    Settle();
  }
  // Runs the worker at the given worker time (not the system clock) for up to
  // realMs of real time, or until the request has ended.
  void RunAt(Outcome* o, uint64_t now, int realMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (o->finals == 0 && std::chrono::steady_clock::now() < until) {
      uint64_t t = now;
      StateMachineWorker_Work(&t);
      usleep(200);
    }
  }
  // Enough passes for every finished or aborted client to free itself.
  void Settle() {
    for (int i = 0; i < 50; i++) StateMachineWorker_Work(nullptr);
  }

  std::vector<std::string> Requests() {
    std::string text;
    tuvotest::ReadFile(File("www/requests.log"), &text);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  static TempDir* dir_;
  static bool ok_;
  static ServerProcess* plain_;
  static ServerProcess* good_;
  static ServerProcess* other_;
  static uint16_t plainPort_, goodPort_, otherPort_;
};

TempDir* SimpleHTTPClientTest::dir_ = nullptr;
bool SimpleHTTPClientTest::ok_ = false;
ServerProcess* SimpleHTTPClientTest::plain_ = nullptr;
ServerProcess* SimpleHTTPClientTest::good_ = nullptr;
ServerProcess* SimpleHTTPClientTest::other_ = nullptr;
uint16_t SimpleHTTPClientTest::plainPort_ = 0;
uint16_t SimpleHTTPClientTest::goodPort_ = 0;
uint16_t SimpleHTTPClientTest::otherPort_ = 0;

}  // namespace

TEST_F(SimpleHTTPClientTest, AnswersEndInOneEventWithTheirCodeAndBody) {
  struct Case {
    const char* path;
    int event;
    int32_t result;
    int code;
    const char* error;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"/hello", 0, 200, 200, "OK", "hello world"},
      {"/notfound", 1, 404, 404, "Not Found", "no such thing"},
      {"/redirect", 1, 301, 301, "Moved Permanently", "moved"},
      {"/empty", 0, 200, 200, "OK", ""},
      {"/nolength", 0, 200, 200, "OK", ""},
      {"/chunked", 0, 200, 200, "OK", "hello world 0123456789"},
      {"/manyheaders", 0, 200, 200, "OK", nullptr},
      // Malformed answers.
      {"/noreason", 1, 7, 0, "Invalid header", nullptr},
      {"/s299", 1, 6, 0, "Invalid code", nullptr},
      {"/badstatus", 1, 7, 0, "Invalid header", nullptr},
      {"/badlength", 1, 7, 200, "Invalid header", nullptr},
      {"/hugelength", 1, 7, 200, "Invalid header", nullptr},
      {"/longheader", 1, 7, 0, "Invalid header", nullptr},
      {"/badchunk", 1, 7, 200, "Invalid header", nullptr},
      {"/hugechunk", 1, 7, 200, "Invalid header", nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url(c.path));
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config)) << c.path;
    Run(&o);
    EXPECT_EQ(1, o.finals) << c.path;
    EXPECT_EQ(c.event, o.event) << c.path;
    EXPECT_EQ(c.result, o.result) << c.path;
    EXPECT_EQ(c.code, o.code) << c.path;
    EXPECT_EQ(c.error, o.error) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(c.body, o.body) << c.path;
      EXPECT_TRUE(o.nulAfterBody) << c.path;
    }
    std::string errorLine = "SimpleHTTPClient|SimpleHTTPClient: Error occurred: " + std::to_string(c.result) + " (" +
                            c.error + ")";
    EXPECT_EQ(c.event == 1 ? 1u : 0u, log.Count(errorLine)) << c.path;
  }
}

TEST_F(SimpleHTTPClientTest, HeadersAreReadWithLowerCaseNamesAndNoRedirectIsFollowed) {
  Outcome o;
  SimpleHTTPClient_Config config = Config(&o, Url("/hello"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&o);
  EXPECT_EQ("padded value", o.headers["X-Test"]);
  EXPECT_EQ("text/plain", o.headers["Content-Type"]);

  Outcome r;
  config = Config(&r, Url("/redirect"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&r);
  EXPECT_EQ("/hello", r.headers["location"]);
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(0u, requests[1].find("GET /redirect|"));

  // Only the first 32 header lines are kept.
  Outcome m;
  config = Config(&m, Url("/manyheaders"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&m);
  EXPECT_EQ("31", m.headers["x-h31"]);
  EXPECT_EQ(0u, m.headers.count("x-h32"));
}

TEST_F(SimpleHTTPClientTest, RequestLineCarriesPathAndQueryAndTheBareHost) {
  Outcome o;
  SimpleHTTPClient_Config config = Config(&o, Url("/hello/x?a=1&b=2#frag"));
  ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "X-Extra", "first"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  EXPECT_EQ(nullptr, config.headers[0].name) << "the request function frees the header copies";
  Run(&o);
  EXPECT_EQ(0, o.event);
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET /hello/x?a=1&b=2|127.0.0.1|||first", requests[0]);

  SimpleHTTPClient_Config full;
  memset(&full, 0, sizeof full);
  for (int i = 0; i < 32; i++) ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&full, "N", "v"));
  EXPECT_EQ(-2, SimpleHTTPClient_Config_AddHeader(&full, "N", "v"));
  SimpleHTTPClient_Config_FreeHeaders(&full);
  EXPECT_EQ(nullptr, full.headers[31].name);
}

TEST_F(SimpleHTTPClientTest, HostNamesResolveThroughTheDnsClient) {
  ServerProcess dnsmasq;
  uint16_t dnsPort = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_TRUE(tuvotest::StartDnsmasq(&dnsmasq, dnsPort, {"--address=/web.test.example/127.0.0.1"},
                                     File("dnsmasq.log")));
  ASSERT_EQ(0, Tuvo_DNSClient_Initialize(0x7F000001u, dnsPort));
  Outcome o;
  SimpleHTTPClient_Config config = Config(&o, "http://web.test.example:" + std::to_string(plainPort_) + "/hello");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&o);
  EXPECT_EQ(0, o.event);
  EXPECT_EQ("hello world", o.body);
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET /hello|web.test.example|||", requests[0]);

  // HTTPS under the name the certificate carries.
  Outcome s;
  config = Config(&s, "https://web.test.example:" + std::to_string(goodPort_) + "/hello");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&s);
  EXPECT_EQ(0, s.event) << s.error;
  EXPECT_EQ("hello world", s.body);

  Tuvo_DNSClient_Dispose();
  Outcome n;
  config = Config(&n, "http://web.test.example:" + std::to_string(plainPort_) + "/hello");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&n);
  EXPECT_EQ(2, n.result) << "no resolver, no connection";
}

TEST_F(SimpleHTTPClientTest, RefusedConnectionIsConnectionFailed) {
  Outcome o;
  SimpleHTTPClient_Config config =
      Config(&o, "http://127.0.0.1:" + std::to_string(tuvotest::FreeLoopbackPort(SOCK_STREAM)) + "/x");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&o);
  EXPECT_EQ(1, o.event);
  EXPECT_EQ(2, o.result);
  EXPECT_EQ("Connection failed", o.error);
}

TEST_F(SimpleHTTPClientTest, InactivityTimeout) {
  SimpleHTTPClient* client = nullptr;
  {
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url("/hello"));
    ASSERT_EQ(0, SimpleHTTPClient_GETEx(&config, &client));
    EXPECT_EQ(10000u, client->timeout) << "0 means 10000 ms";
    Run(&o);
  }
  struct Case {
    const char* path;
    uint64_t timeout;
    int32_t result;
    const char* body;
  } cases[] = {
      {"/silent", 300, 1, nullptr},   // accepted, never answered
      {"/lying", 500, 1, nullptr},    // promises 100 bytes, sends 10
      {"/slow", 1000, 200, "012345678901234567890123456789"},  // slower than the timeout, never idle that long
  };
  for (const Case& c : cases) {
    LogCapture log;
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url(c.path));
    config.timeout = c.timeout;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    Run(&o);
    EXPECT_EQ(c.result, o.result) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(c.body, o.body) << c.path;
    }
    if (c.result == 1) {
      EXPECT_TRUE(log.Contains("SimpleHTTPClient: Error occurred: 1 (Timeout)")) << c.path;
    }
  }
  // Quiet requests fail without the log line.
  LogCapture log;
  Outcome q;
  SimpleHTTPClient_Config config = Config(&q, Url("/silent"));
  config.timeout = 200;
  config.quiet = 1;
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&q);
  EXPECT_EQ(1, q.result);
  EXPECT_FALSE(log.Contains("Error occurred"));
}

// The deadline is stamped and checked with the `now` the worker gives the
// client, whatever the system's monotonic clock reads.
TEST_F(SimpleHTTPClientTest, InactivityIsCountedOnTheWorkersClock) {
  uint64_t system = SystemMonotonicMS(nullptr);
  {
    // A worker clock ten hours ahead of the system's: the answer still arrives.
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url("/hello"));
    config.timeout = 5000;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    RunAt(&o, system + 36000000ull, 20000);
    EXPECT_EQ(200, o.result);
    EXPECT_EQ("hello world", o.body);
    Settle();
  }
  {
    // A worker clock far behind the system's: a silent server times out after
    // exactly the timeout of worker time, and not while that clock stands still.
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url("/silent"));
    config.timeout = 300;
    config.quiet = 1;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    RunAt(&o, 1000, 600);
    EXPECT_EQ(0, o.finals) << "no worker time passed";
    RunAt(&o, 1299, 100);
    EXPECT_EQ(0, o.finals);
    RunAt(&o, 1300, 20000);
    EXPECT_EQ(1, o.finals);
    EXPECT_EQ(1, o.result);
    Settle();
  }
}

// Every body has a limit: the request's own or the default for where it goes.
// Too long a declared length fails before any body byte is taken; a chunked
// body fails as soon as its chunks would pass the limit.
TEST_F(SimpleHTTPClientTest, BodiesOverTheirLimitFail) {
  EXPECT_EQ(SIMPLEHTTPCLIENT_DEFAULT_MAX_DOWNLOAD_BODY, SimpleHTTPClient_GetDownloadLimit());
  EXPECT_EQ(SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY, SimpleHTTPClient_GetMemoryLimit());
  EXPECT_STREQ("Body too large", SimpleHTTPClient_CodeString(14));
  enum Where { Memory, Download, Receive };
  struct Case {
    const char* path;
    Where where;
    uint32_t maxBody;  // 0: the default
    int32_t result;
  } cases[] = {
      {"/maxlength", Memory, 0, 14},               // 2^31 - 1 declared, refused at the header
      {"/maxlength", Download, 0, 14},
      {"/maxlength", Receive, 0, 14},
      {"/endlesschunked", Memory, 0, 14},          // stopped at 1 MiB
      {"/endlesschunked", Download, 100000, 14},
      {"/endlesschunked", Receive, 100000, 14},
      {"/sized?n=2097152", Memory, 0, 14},         // 2 MiB: over the memory default,
      {"/sized?n=2097152", Download, 0, 200},      // within the download default
      {"/sized?n=5000", Memory, 5000, 200},        // exactly the limit is taken
      {"/sized?n=5000", Memory, 4999, 14},
      {"/file/blob.bin?chunked", Download, 50000, 200},
      {"/file/blob.bin?chunked", Download, 49999, 14},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.path) + " where " + std::to_string(c.where) + " max " + std::to_string(c.maxBody);
    std::string target = File("limited.bin");
    ASSERT_TRUE(tuvotest::WriteFile(target, "previous good file"));
    LogCapture log;
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url(c.path));
    config.maxBody = c.maxBody;
    if (c.where == Receive) config.receiveCallback = OnReceive;
    if (c.where == Download) {
      snprintf(config.filePath, sizeof config.filePath, "%s", target.c_str());
      ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config)) << what;
    } else {
      ASSERT_EQ(0, SimpleHTTPClient_GET(&config)) << what;
    }
    Run(&o);
    EXPECT_EQ(1, o.finals) << what;
    EXPECT_EQ(c.result, o.result) << what;
    uint32_t limit = c.maxBody != 0 ? c.maxBody
                     : c.where == Memory ? SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY
                                         : SIMPLEHTTPCLIENT_DEFAULT_MAX_DOWNLOAD_BODY;
    EXPECT_LE(o.body.size(), limit) << what;
    EXPECT_LE(o.received.size(), limit) << what;
    if (c.result != 14) continue;
    EXPECT_EQ(1, o.event) << what;
    EXPECT_TRUE(log.Contains("SimpleHTTPClient: Error occurred: 14 (Body too large)")) << what;
    if (std::string(c.path) == "/maxlength") {
      EXPECT_TRUE(log.Contains("SimpleHTTPClient: Body of 2147483647 bytes is over the limit of " +
                               std::to_string(limit) + " bytes"))
          << what;
      EXPECT_LT(o.body.size(), 64u) << "only what came with the header: " << what;
      EXPECT_EQ("", o.received) << what;
      std::string kept;
      ASSERT_TRUE(tuvotest::ReadFile(target, &kept));
      EXPECT_EQ("previous good file", kept) << "the target is not replaced: " << what;
    }
  }

  // A body that would end only with the connection is read until its limit
  // and then refused; it is never taken as whole.
  Outcome u;
  SimpleHTTPClient_Config config = Config(&u, Url("/endlessclose"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&u);
  EXPECT_EQ(1, u.event);
  EXPECT_EQ(14, u.result);
  EXPECT_LE(u.body.size(), (size_t)SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY);

  // The program-wide defaults are settings.
  SimpleHTTPClient_SetBodyLimits(3000, 0xFFFFFFFFu);
  EXPECT_EQ(3000u, SimpleHTTPClient_GetDownloadLimit());
  EXPECT_EQ(SIMPLEHTTPCLIENT_MAX_BODY_LIMIT, SimpleHTTPClient_GetMemoryLimit());
  Outcome d;
  config = Config(&d, Url("/sized?n=5000"));
  snprintf(config.filePath, sizeof config.filePath, "%s", File("limited.bin").c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  Run(&d);
  SimpleHTTPClient_SetBodyLimits(0, 0);
  EXPECT_EQ(14, d.result);
  EXPECT_EQ(SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY, SimpleHTTPClient_GetMemoryLimit());
}

TEST_F(SimpleHTTPClientTest, CredentialsAndTheOneRetry) {
  struct Case {
    const char* what;
    const char* path;
    int32_t mode;
    const char* user;
    int event;
    int32_t result;
    size_t requests;
    const char* firstAuth;  // prefix of the first request's Authorization
    const char* retryAuth;  // prefix of the second one
  } cases[] = {
      {"Basic sent at once", "/basic", 1, kUser, 0, 200, 1, "Basic dHV2bzpzM2NyZXQgcGFzcw==", nullptr},
      {"Basic after a Basic challenge", "/basic", 3, kUser, 0, 200, 2, "", "Basic dHV2bzpzM2NyZXQgcGFzcw=="},
      {"Digest after a Digest challenge", "/digest", 2, kUser, 0, 200, 2, "", "Digest username=\"tuvo\""},
      {"Digest or Basic meets Digest", "/digest?x=1&y=2", 3, kUser, 0, 200, 2, "", "Digest username=\"tuvo\""},
      {"a second 401 ends the request", "/always401", 3, kUser, 1, 401, 2, "", "Basic "},
      {"no mode, no retry", "/basic", 0, kUser, 1, 401, 1, "", nullptr},
      {"no user, no retry", "/digest", 2, "", 1, 401, 1, "", nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    unlink(File("www/requests.log").c_str());
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url(c.path));
    config.authMode = c.mode;
    snprintf(config.username, sizeof config.username, "%s", c.user);
    snprintf(config.password, sizeof config.password, "%s", kPassword);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config)) << c.what;
    Run(&o);
    EXPECT_EQ(c.event, o.event) << c.what;
    EXPECT_EQ(c.result, o.result) << c.what;
    std::vector<std::string> requests = Requests();
    ASSERT_EQ(c.requests, requests.size()) << c.what;
    auto auth = [](const std::string& line) {
      size_t a = line.find('|', line.find('|') + 1);
      return line.substr(a + 1, line.find('|', a + 1) - a - 1);
    };
    EXPECT_EQ(0u, auth(requests[0]).find(c.firstAuth)) << c.what << ": " << requests[0];
    if (c.firstAuth[0] == 0) {
      EXPECT_EQ("", auth(requests[0])) << c.what;
    }
    if (c.retryAuth != nullptr) {
      EXPECT_EQ(0u, auth(requests[1]).find(c.retryAuth)) << c.what << ": " << requests[1];
    }
    for (const std::string& line : log.lines()) EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
  }
}

TEST_F(SimpleHTTPClientTest, DownloadsAreCheckedAgainstTheirDigest) {
  std::string source = File("www/blob.bin");
  std::string md5 = Md5Hex(source);
  ASSERT_EQ(32u, md5.size());
  struct Case {
    const char* what;
    const char* path;
    const char* md5;  // "" = all zero, "good", or a wrong digest
    int event;
    int32_t result;
  } cases[] = {
      {"identity body, digest matches", "/file/blob.bin", "good", 0, 200},
      {"chunked body, digest matches", "/file/blob.bin?chunked", "good", 0, 200},
      {"no digest, no check", "/file/blob.bin", "", 0, 200},
      {"wrong digest", "/file/blob.bin", "00112233445566778899aabbccddeeff", 1, 11},
      {"wrong digest, chunked", "/file/blob.bin?chunked", "00112233445566778899aabbccddeeff", 1, 11},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Outcome o;
    std::string target = File("download.bin");
    unlink(target.c_str());
    SimpleHTTPClient_Config config = Config(&o, Url(c.path));
    snprintf(config.filePath, sizeof config.filePath, "%s", target.c_str());
    if (std::string(c.md5) == "good") HexTo16(md5, config.md5);
    else if (c.md5[0] != 0) HexTo16(c.md5, config.md5);
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config)) << c.what;
    Run(&o);
    EXPECT_EQ(c.event, o.event) << c.what;
    EXPECT_EQ(c.result, o.result) << c.what;
    EXPECT_EQ(md5, Md5Hex(target)) << c.what;
    EXPECT_EQ(c.result == 11 ? 1u : 0u,
              log.Count("SimpleHTTPClient: Failed to validate file integrity for " + target))
        << c.what;
    if (std::string(c.path).find("chunked") == std::string::npos) {
      EXPECT_GT(o.progress, 0) << c.what;
      EXPECT_EQ(50000, o.contentLength) << c.what;
      EXPECT_EQ(50000, o.lastTransferred) << c.what;
    }
  }
}

TEST_F(SimpleHTTPClientTest, FailedDownloadLeavesTheTargetAlone) {
  std::string target = File("keep.bin");
  ASSERT_TRUE(tuvotest::WriteFile(target, "previous good file"));
  Outcome o;
  SimpleHTTPClient_Config config = Config(&o, Url("/notfound"));
  snprintf(config.filePath, sizeof config.filePath, "%s", target.c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  Run(&o);
  EXPECT_EQ(404, o.result);
  EXPECT_EQ("no such thing", o.body) << "the error page is kept in memory";
  std::string kept;
  ASSERT_TRUE(tuvotest::ReadFile(target, &kept));
  EXPECT_EQ("previous good file", kept);

  // A target that cannot be opened: its folder is missing, or a link or a fifo
  // was planted at its name (never written through, nor waited on).
  ASSERT_EQ(0, symlink(target.c_str(), File("linked.bin").c_str()));
  std::string fifo = File("fifo-target.bin");
  unlink(fifo.c_str());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {File("no/such/folder/x.bin"), File("linked.bin"), fifo}) {
    SCOPED_TRACE(path);
    LogCapture log;
    Outcome n;
    config = Config(&n, Url("/hello"));
    snprintf(config.filePath, sizeof config.filePath, "%s", path.c_str());
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    // A turn stuck in the fifo's open is freed by a reader after a deadline, so
    // that the fault shows as a failure rather than a hang.
    std::atomic<bool> finished{false}, stuck{false};
    std::vector<int> readers;
    std::thread guard([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!finished && std::chrono::steady_clock::now() < until) usleep(1000);
      if (finished) return;
      stuck = true;
      readers.push_back(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    Run(&n);
    finished = true;
    guard.join();
    for (int fd : readers)
      if (fd >= 0) close(fd);
    EXPECT_FALSE(stuck) << "the turn waited in the fifo's open";
    EXPECT_EQ(11, n.result);
    EXPECT_TRUE(log.Contains("SimpleHTTPClient: Failed to open file (-1): " + path));
    ASSERT_TRUE(tuvotest::ReadFile(target, &kept));
    EXPECT_EQ("previous good file", kept);
  }
}

// A server that answers and then closes or resets at once is common; whatever
// order the answer, the reset and our own writes meet in, an answer that
// arrived whole is reported with its status and body.
TEST_F(SimpleHTTPClientTest, AnAnswerFollowedByACloseOrResetIsKept) {
  using P = ScriptedPeer;
  struct Case {
    const char* what;
    std::function<void(int)> script;
    uint32_t upload;  // bytes of streamed request body; 0 sends a GET
    int32_t result;
    const char* body;
  } cases[] = {
      {"answered, then reset", [](int fd) { P::ReadHead(fd); P::WriteAll(fd, kNotFound); P::Reset(fd); }, 0, 404,
       "no such thing"},
      {"answered before the request was read, then closed over it",
       [](int fd) { P::WriteAll(fd, kNotFound); P::AwaitUnread(fd); close(fd); }, 0, 404, "no such thing"},
      // The body cannot fit the socket buffers, so our writes are still going on
      // when the reset arrives and fail; the answer is already on our side.
      {"an upload answered early, then reset",
       [](int fd) {
         P::ReadHead(fd);
         P::WriteAll(fd, "HTTP/1.1 413 Content Too Large\r\nContent-Length: 7\r\n\r\ntoo big");
         P::Reset(fd);
       },
       64u << 20, 413, "too big"},
      {"an upload answered early, then closed over the unread body",
       [](int fd) {
         P::ReadHead(fd);
         P::WriteAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno");
         close(fd);
       },
       64u << 20, 401, "no"},
      // Without an answer the failures stay what they were.
      {"reset before any answer", [](int fd) { P::ReadHead(fd); P::Reset(fd); }, 0, 4, nullptr},
      {"an upload reset before any answer", [](int fd) { P::ReadHead(fd); P::Reset(fd); }, 64u << 20, 3, nullptr},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.script);
    ASSERT_NE(0, peer.port()) << c.what;
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x");
    if (c.upload > 0) {
      o.toSend.assign(c.upload, 'u');
      config.sendCallback = OnSend;
      ASSERT_EQ(0, SimpleHTTPClient_STREAM(&config, "PUT", c.upload, nullptr)) << c.what;
    } else {
      ASSERT_EQ(0, SimpleHTTPClient_GET(&config)) << c.what;
    }
    Run(&o);
    EXPECT_EQ(1, o.finals) << c.what;
    EXPECT_EQ(1, o.event) << c.what;
    EXPECT_EQ(c.result, o.result) << c.what << ": " << o.error;
    if (c.body != nullptr) {
      EXPECT_EQ(c.body, o.body) << c.what;
    }
  }
}

// Bytes of a body the tests can tell apart from any header text.
std::string BodyBytes(size_t n) {
  std::string data(n, 0);
  for (size_t i = 0; i < n; i++) data[i] = (char)((i * 7 + 3) % 251);
  return data;
}

// Where a body goes: memory, a download file or a receive callback.
enum BodyWhere { kMemory, kDownload, kReceive };

// Starts a GET (or a DOWNLOAD to target) of url with the body going to where.
void StartBody(Outcome* o, const std::string& url, BodyWhere where, uint32_t maxBody, const std::string& target) {
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  snprintf(config.url, sizeof config.url, "%s", url.c_str());
  config.callback = OnEvent;
  config.user = o;
  config.timeout = 8000;
  config.maxBody = maxBody;
  if (where == kReceive) config.receiveCallback = OnReceive;
  if (where == kDownload) {
    snprintf(config.filePath, sizeof config.filePath, "%s", target.c_str());
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  } else {
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  }
}

// The body a request took, wherever it went.
std::string TakenBody(const Outcome& o, BodyWhere where, const std::string& target) {
  if (where == kReceive) return o.received;
  if (where == kMemory) return o.body;
  std::string bytes;
  tuvotest::ReadFile(target, &bytes);
  return bytes;
}

// A body with neither a length nor chunks ends when the server closes the
// connection: it lands whole however many writes it came in. A reset before
// the close, or a body past its limit, is an error and leaves no download.
TEST_F(SimpleHTTPClientTest, BodiesWithoutLengthRunUntilTheClose) {
  using P = ScriptedPeer;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string data = BodyBytes(259);
  auto inWrites = [head, data](int fd, size_t upTo) {
    P::ReadHead(fd);
    P::WriteAll(fd, head);
    for (size_t at = 0; at < upTo; at += 60) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      P::WriteAll(fd, data.substr(at, std::min<size_t>(60, upTo - at)));
    }
  };
  struct Case {
    const char* what;
    std::function<void(int)> script;
    uint32_t maxBody;
    int32_t result;
    std::string body;  // for a success
  } cases[] = {
      {"several writes, then the close", [&](int fd) { inWrites(fd, 259); close(fd); }, 0, 200, data},
      {"exactly the limit", [&](int fd) { inWrites(fd, 259); close(fd); }, 259, 200, data},
      {"with the header in one write", [&](int fd) { P::ReadHead(fd); P::WriteAll(fd, head + "tiny"); close(fd); }, 0,
       200, "tiny"},
      {"reset before the close", [&](int fd) { inWrites(fd, 150); P::Reset(fd); }, 0, 4, ""},
      {"past the limit", [&](int fd) { inWrites(fd, 259); close(fd); }, 258, 14, ""},
      {"past the limit within the header's own read",
       [&](int fd) { P::ReadHead(fd); P::WriteAll(fd, head + "tiny"); close(fd); }, 2, 14, ""},
      // An answer that never has a body ends with its header, though the server keeps the connection.
      {"204 without a length",
       [](int fd) {
         P::ReadHead(fd);
         P::WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
         P::AwaitUnread(fd);
       },
       0, 204, ""},
  };
  for (Case& c : cases) {
    for (BodyWhere where : {kMemory, kDownload, kReceive}) {
      std::string what = std::string(c.what) + " where " + std::to_string(where);
      uint32_t maxBody = c.maxBody;
      ScriptedPeer peer(c.script);
      ASSERT_NE(0, peer.port()) << what;
      std::string target = File("closebody.bin");
      unlink(target.c_str());
      LogCapture log;
      Outcome o;
      StartBody(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x", where, maxBody, target);
      Run(&o);
      EXPECT_EQ(1, o.finals) << what;
      EXPECT_EQ(c.result, o.result) << what << ": " << o.error;
      if (c.result / 100 == 2) {
        EXPECT_EQ(0, o.event) << what;
        EXPECT_TRUE(TakenBody(o, where, target) == c.body) << what << ": " << TakenBody(o, where, target).size();
        if (where == kDownload) {
          EXPECT_TRUE(tuvotest::FileExists(target)) << what;
        }
      } else {
        EXPECT_EQ(1, o.event) << what;
        EXPECT_FALSE(tuvotest::FileExists(target)) << "no partial download: " << what;
        EXPECT_LE(o.received.size(), maxBody != 0 ? maxBody : 259u) << what;
      }
      if (c.result == 14) {
        EXPECT_TRUE(log.Contains("SimpleHTTPClient: Body goes over the limit of " + std::to_string(maxBody) +
                                 " bytes"))
            << what;
      }
    }
  }
}

// Over TLS only the server's close notification ends such a body; a bare end
// of the connection may be a cut made on the way.
TEST_F(SimpleHTTPClientTest, OverTlsABodyWithoutLengthEndsOnlyWithTheCloseNotification) {
  const std::string data = BodyBytes(300);
  for (bool notify : {true, false}) {
    Outcome o;
    std::string target = File("tlsclose.bin");
    unlink(target.c_str());
    StartBody(&o, "https://localhost:" + std::to_string(goodPort_) + "/closebody?n=300&notify=" + (notify ? "1" : "0"),
              kDownload, 0, target);
    Run(&o);
    EXPECT_EQ(1, o.finals) << notify;
    if (notify) {
      EXPECT_EQ(0, o.event) << o.error;
      EXPECT_TRUE(TakenBody(o, kDownload, target) == data);
    } else {
      EXPECT_EQ(1, o.event);
      EXPECT_EQ(4, o.result) << o.error;
      EXPECT_FALSE(tuvotest::FileExists(target));
    }
  }
  // The same body over plain HTTP from Python's own server.
  Outcome p;
  StartBody(&p, Url("/closebody?n=300"), kMemory, 0, "");
  Run(&p);
  EXPECT_EQ(0, p.event) << p.error;
  EXPECT_TRUE(p.body == data) << p.body.size();
}

// A body is exactly its Content-Length: what the server sends past it is
// dropped, whether it came with the header or after, and the connection is
// closed rather than read on.
TEST_F(SimpleHTTPClientTest, BodiesStopAtTheirLength) {
  using P = ScriptedPeer;
  struct Case {
    const char* what;
    std::string answer;
    std::string body;
  } cases[] = {
      {"60 declared, 8060 sent", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + std::string(60, 'a') +
                                     std::string(8000, 'X'),
       std::string(60, 'a')},
      {"the surplus in the header's own read", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
      {"an error page past its length", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngoneGET /b HTTP/1.1",
       "gone"},
  };
  for (const Case& c : cases) {
    for (BodyWhere where : {kMemory, kDownload, kReceive}) {
      std::string what = std::string(c.what) + " where " + std::to_string(where);
      // What the server read after its answer: 0 the close, 2 more bytes, 3 nothing for 8 s.
      std::atomic<int> afterwards{1};
      std::string target = File("lengthbody.bin");
      unlink(target.c_str());
      Outcome o;
      {
        ScriptedPeer peer([&](int fd) {
          P::ReadHead(fd);
          P::WriteAll(fd, c.answer);
          char extra[64];
          struct pollfd pfd = {fd, POLLIN, 0};
          if (poll(&pfd, 1, 8000) != 1)
            afterwards = 3;
          else
            afterwards = recv(fd, extra, sizeof extra, 0) > 0 ? 2 : 0;
          close(fd);
        });
        ASSERT_NE(0, peer.port()) << what;
        StartBody(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x", where, 100, target);
        Run(&o);
      }  // the server has ended
      EXPECT_EQ(1, o.finals) << what;
      bool ok = c.answer.compare(9, 3, "200") == 0;
      EXPECT_EQ(ok ? 0 : 1, o.event) << what << ": " << o.error;
      // An error page stays in memory whatever the request.
      std::string taken = TakenBody(o, ok ? where : kMemory, target);
      EXPECT_TRUE(taken == c.body) << what << ": " << taken.size() << " bytes";
      EXPECT_EQ(0, afterwards.load()) << "the server saw the close and no further request: " << what;
    }
  }
}

// The framing of an answer is read as HTTP/1.1 has it: two Content-Length
// values that differ leave the body unknown (an error, not either reading), and
// an answer that never has a body (204, 304) ends with its header whatever
// length or coding it names.
TEST_F(SimpleHTTPClientTest, FramingIsReadStrictly) {
  using P = ScriptedPeer;
  // As many lines as are kept: what frames the body still counts after them.
  std::string full;
  for (int i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++) full += "X-Fill-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* what;
    std::string answer;
    int32_t result;
    std::string body;
  } cases[] = {
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld", 7, ""},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, ""},
      {"204 with chunks", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204, ""},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, ""},
      {"chunks named after the kept lines",
       "HTTP/1.1 200 OK\r\n" + full + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"a second length after the kept lines",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + full + "Content-Length: 10\r\n\r\nhelloworld", 7, ""},
  };
  for (const Case& c : cases) {
    for (BodyWhere where : {kMemory, kDownload, kReceive}) {
      std::string what = std::string(c.what) + " where " + std::to_string(where);
      // The server keeps the connection: only the header tells where the answer ends.
      ScriptedPeer peer([&c](int fd) {
        P::ReadHead(fd);
        P::WriteAll(fd, c.answer);
        P::AwaitUnread(fd);
      });
      ASSERT_NE(0, peer.port()) << what;
      std::string target = File("framing.bin");
      unlink(target.c_str());
      Outcome o;
      StartBody(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x", where, 0, target);
      Run(&o);
      EXPECT_EQ(1, o.finals) << what;
      EXPECT_EQ(c.result, o.result) << what << ": " << o.error;
      bool ok = c.result / 100 == 2;
      EXPECT_EQ(ok ? 0 : 1, o.event) << what;
      if (ok) {
        std::string taken = TakenBody(o, where, target);
        EXPECT_TRUE(taken == c.body) << what << ": " << taken;
      } else if (where == kDownload) {
        EXPECT_FALSE(tuvotest::FileExists(target)) << what;
      }
    }
  }
}

// Interim answers (100 Continue, 103 Early Hints) come before the final one and
// are passed over: the final answer's status, headers and body are what counts,
// however the server splits its writes.
TEST_F(SimpleHTTPClientTest, InterimAnswersArePassedOver) {
  using P = ScriptedPeer;
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
      "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // each after a pause
    int32_t result;
    std::string body;
  } cases[] = {
      {"all in one write", {interim + "HTTP/1.1 200 OK\r\nX-Test: final\r\nContent-Length: 5\r\n\r\nhello"}, 200,
       "hello"},
      {"each answer on its own", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
                                  "HTTP/1.1 200 OK\r\nX-Test: final\r\nContent-Length: 5\r\n\r\nhello"},
       200, "hello"},
      {"a chunked final answer", {interim, "HTTP/1.1 200 OK\r\nX-Test: final\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "5\r\nhello\r\n0\r\n\r\n"},
       200, "hello"},
      {"an error page after them", {interim + "HTTP/1.1 404 Not Found\r\nX-Test: final\r\nContent-Length: 4\r\n\r\ngone"},
       404, "gone"},
  };
  for (const Case& c : cases) {
    for (BodyWhere where : {kMemory, kDownload, kReceive}) {
      std::string what = std::string(c.what) + " where " + std::to_string(where);
      ScriptedPeer peer([&c](int fd) {
        P::ReadHead(fd);
        for (const std::string& w : c.writes) {
          P::WriteAll(fd, w);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        P::AwaitUnread(fd);
      });
      ASSERT_NE(0, peer.port()) << what;
      std::string target = File("interim.bin");
      unlink(target.c_str());
      Outcome o;
      StartBody(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x", where, 0, target);
      Run(&o);
      EXPECT_EQ(1, o.finals) << what;
      EXPECT_EQ(c.result, o.result) << what << ": " << o.error;
      EXPECT_EQ(c.result, o.code) << what;
      EXPECT_EQ("final", o.headers["X-Test"]) << what;
      bool ok = c.result / 100 == 2;
      EXPECT_EQ(ok ? 0 : 1, o.event) << what;
      std::string taken = TakenBody(o, ok ? where : kMemory, target);
      EXPECT_TRUE(taken == c.body) << what << ": " << taken;
    }
  }

  // An endless run of interim answers is not read for ever: together they share
  // the header limit.
  ScriptedPeer flood([](int fd) {
    P::ReadHead(fd);
    for (int i = 0; i < 2000; i++) P::WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    P::AwaitUnread(fd);
  });
  LogCapture log;
  Outcome f;
  StartBody(&f, "http://127.0.0.1:" + std::to_string(flood.port()) + "/x", kMemory, 0, "");
  Run(&f);
  EXPECT_EQ(1, f.event);
  EXPECT_EQ(7, f.result) << f.error;
  EXPECT_TRUE(log.Contains("SimpleHTTPClient: Response header longer than 16384 bytes"));
}

TEST_F(SimpleHTTPClientTest, ReceiveCallbackTakesTheBodyInPieces) {
  std::string blob;
  ASSERT_TRUE(tuvotest::ReadFile(File("www/blob.bin"), &blob));
  for (const char* path : {"/file/blob.bin", "/file/blob.bin?chunked"}) {
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url(path));
    config.receiveCallback = OnReceive;
    config.pieceSize = 1000;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    Run(&o);
    EXPECT_EQ(0, o.event) << path;
    EXPECT_TRUE(o.received == blob) << path << ": " << o.received.size() << " bytes";
    EXPECT_LE(o.largestPiece, 1000u) << path;
    EXPECT_EQ("", o.body) << path;
  }
  // A 404 body is stored instead.
  Outcome e;
  SimpleHTTPClient_Config config = Config(&e, Url("/notfound"));
  config.receiveCallback = OnReceive;
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&e);
  EXPECT_EQ("", e.received);
  EXPECT_EQ("no such thing", e.body);
}

TEST_F(SimpleHTTPClientTest, ReceiveCallbackCanRefuseOrAbort) {
  for (const char* path : {"/file/blob.bin", "/file/blob.bin?chunked"}) {
    Outcome o;
    o.receiveAnswer = -1;
    SimpleHTTPClient_Config config = Config(&o, Url(path));
    config.receiveCallback = OnReceive;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    Run(&o);
    EXPECT_EQ(1, o.event) << path;
    EXPECT_EQ(13, o.result) << path;
    EXPECT_EQ("Aborted", o.error) << path;

    Outcome a;
    a.abortInReceive = true;
    config = Config(&a, Url(path));
    config.receiveCallback = OnReceive;
    config.pieceSize = 500;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a.received.empty() && std::chrono::steady_clock::now() < until) {
      StateMachineWorker_Work(nullptr);
      usleep(200);
    }
    Settle();
    EXPECT_EQ(0, a.finals) << path;
    EXPECT_EQ(1, a.pieces) << "no piece after the abort: " << path;
    EXPECT_LE(a.received.size(), 500u) << path;
  }
  // Aborted before its first turn.
  Outcome b;
  SimpleHTTPClient* client = nullptr;
  SimpleHTTPClient_Config config = Config(&b, Url("/hello"));
  ASSERT_EQ(0, SimpleHTTPClient_GETEx(&config, &client));
  SimpleHTTPClient_Abort(client);
  SimpleHTTPClient_Abort(nullptr);
  Settle();
  EXPECT_EQ(0, b.finals);
}

// A stop ends requests in flight at once: the worker that would have given them
// a last turn may be disposed right after, dropping its tasks unrun.
TEST_F(SimpleHTTPClientTest, AbortFreesARequestInFlightAtOnce) {
  const int before = SimpleHTTPClient_LiveCount();
  Outcome a, b;
  SimpleHTTPClient* kept = nullptr;
  SimpleHTTPClient_Config config = Config(&a, Url("/hello"));
  ASSERT_EQ(0, SimpleHTTPClient_GETEx(&config, &kept));
  config = Config(&b, Url("/hello"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));  // its client is not kept by the caller
  ASSERT_EQ(before + 2, SimpleHTTPClient_LiveCount());
  for (int i = 0; i < 6; i++) StateMachineWorker_Work(nullptr);  // connecting, sending
  ASSERT_EQ(0, a.finals + b.finals) << "finished before the abort: nothing was in flight";
  SimpleHTTPClient_Abort(kept);
  EXPECT_EQ(before + 1, SimpleHTTPClient_LiveCount());
  EXPECT_EQ(0, SimpleHTTPClient_AbortUser(nullptr));
  EXPECT_EQ(1, SimpleHTTPClient_AbortUser(&b));
  EXPECT_EQ(before, SimpleHTTPClient_LiveCount());
  Settle();
  EXPECT_EQ(0, a.finals + b.finals);
}

TEST_F(SimpleHTTPClientTest, RequestsWithBodies) {
  {
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url("/echo"));
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "X-Extra", "json"));
    const char* body = "{\"a\":1,\"b\":\"two\"}";
    ASSERT_EQ(0, SimpleHTTPClient_POST(&config, body, (uint32_t)strlen(body)));
    EXPECT_EQ(nullptr, config.headers[0].name);
    Run(&o);
    EXPECT_EQ(0, o.event);
    EXPECT_EQ(body, o.body);
    EXPECT_EQ("POST", o.headers["x-method"]);
    EXPECT_EQ("POST /echo|127.0.0.1||17|json", Requests().back());
  }
  std::string data(25000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 26);
  {
    Outcome o;
    o.toSend = data;
    SimpleHTTPClient_Config config = Config(&o, Url("/echo"));
    config.sendCallback = OnSend;
    ASSERT_EQ(0, SimpleHTTPClient_STREAM(&config, "PUT", (uint32_t)data.size(), nullptr));
    Run(&o);
    EXPECT_EQ(0, o.event) << o.error;
    EXPECT_TRUE(o.body == data) << o.body.size();
    EXPECT_EQ("PUT", o.headers["x-method"]);
    EXPECT_GT(o.progress, 0);
    EXPECT_EQ((int32_t)data.size(), o.lastTransferred);
  }
  {
    Outcome o;
    o.sendAnswer = -5;
    SimpleHTTPClient_Config config = Config(&o, Url("/echo"));
    config.sendCallback = OnSend;
    ASSERT_EQ(0, SimpleHTTPClient_STREAM(&config, "POST", 10, nullptr));
    Run(&o);
    EXPECT_EQ(13, o.result);
    SimpleHTTPClient_Config none = Config(&o, Url("/echo"));
    EXPECT_EQ(-3, SimpleHTTPClient_STREAM(&none, "POST", 10, nullptr)) << "a body needs a send callback";
  }
}

TEST_F(SimpleHTTPClientTest, FileUploads) {
  std::string source = File("www/blob.bin");
  std::string md5 = Md5Hex(source);
  struct Case {
    const char* method;
    const char* name;
  } cases[] = {{"POST", "up-post.bin"}, {"PUT", "up-put.bin"}, {"PUT", "up-putex.bin"}};
  for (const Case& c : cases) {
    Outcome o;
    std::string name = c.name;
    SimpleHTTPClient_Config config = Config(nullptr, Url("/store/" + name + "?key=0123"));
    int r;
    if (name == "up-post.bin") {
      r = SimpleHTTPClient_UPLOAD(&config, source.c_str(), 5000, OnEvent, &o);
    } else if (name == "up-put.bin") {
      r = SimpleHTTPClient_PUT(&config, source.c_str(), 5000, OnEvent, &o);
    } else {
      config.callback = OnEvent;
      config.user = &o;
      config.timeout = 5000;
      snprintf(config.filePath, sizeof config.filePath, "%s", source.c_str());
      ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "X-Extra", "putex"));
      r = SimpleHTTPClient_PUTEx(&config);
      EXPECT_NE(nullptr, config.headers[0].name) << "PUTEx leaves the header copies to its caller";
      SimpleHTTPClient_Config_FreeHeaders(&config);
    }
    ASSERT_EQ(0, r) << name;
    Run(&o);
    EXPECT_EQ(0, o.event) << name << ": " << o.error;
    EXPECT_EQ(201, o.result) << name;
    EXPECT_EQ(md5, o.body) << name << ": the server's digest of what it got";
    EXPECT_EQ(md5, Md5Hex(File("www/" + name))) << name;
    EXPECT_GT(o.progress, 0) << name;
    EXPECT_EQ(50000, o.contentLength) << name;
    std::string expected = std::string(c.method) + " /store/" + name + "?key=0123|127.0.0.1||50000|" +
                           (name == "up-putex.bin" ? "putex" : "");
    EXPECT_EQ(expected, Requests().back()) << name;
  }

  // A missing file still starts the request, which fails at its first turn.
  LogCapture log;
  Outcome m;
  SimpleHTTPClient_Config config = Config(nullptr, Url("/store/never.bin"));
  ASSERT_EQ(0, SimpleHTTPClient_UPLOAD(&config, File("missing.bin").c_str(), 5000, OnEvent, &m));
  Run(&m);
  EXPECT_EQ(1, m.event);
  EXPECT_EQ(4, m.result);
  EXPECT_TRUE(log.Contains("SimpleHTTPClient: Failed to open file (-1): " + File("missing.bin")));

  // PUTEx takes its timeout as given: 0 is no time at all.
  Outcome z;
  config = Config(&z, Url("/store/zero.bin"));
  snprintf(config.filePath, sizeof config.filePath, "%s", source.c_str());
  ASSERT_EQ(0, SimpleHTTPClient_PUTEx(&config));
  Run(&z);
  EXPECT_EQ(1, z.result);
  EXPECT_FALSE(tuvotest::FileExists(File("www/zero.bin")));
}

// An upload's body comes from a regular file only: a link in its place (which
// may lead outside the storage root), a fifo (whose open would stall the loop)
// or a folder ends the request with "Read failed", and nothing is sent.
TEST_F(SimpleHTTPClientTest, UploadSourcesAreRegularFilesOnly) {
  ASSERT_TRUE(tuvotest::WriteFile(File("outside-secret.bin"), "not for the server"));
  std::string link = File("root/link.bin"), fifo = File("root/fifo.bin"), folder = File("root/folder.bin");
  unlink(link.c_str());
  unlink(fifo.c_str());
  rmdir(folder.c_str());
  ASSERT_EQ(0, symlink(File("outside-secret.bin").c_str(), link.c_str()));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  for (const std::string& source : {link, fifo, folder}) {
    for (const char* function : {"UPLOAD", "PUT", "PUTEx"}) {
      std::string what = source + " by " + function;
      LogCapture log;
      Outcome o;
      SimpleHTTPClient_Config config = Config(&o, Url("/store/refused.bin"));
      config.timeout = 5000;
      snprintf(config.filePath, sizeof config.filePath, "%s", source.c_str());
      // A request function stuck in the fifo's open is freed by a writer after
      // a deadline, so that the fault shows as a failure rather than a hang.
      std::atomic<bool> returned{false}, stuck{false};
      std::thread guard([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned && std::chrono::steady_clock::now() < until) usleep(1000);
        if (returned) return;
        stuck = true;
        int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (w >= 0) close(w);
      });
      int r;
      if (strcmp(function, "UPLOAD") == 0) r = SimpleHTTPClient_UPLOAD(&config, source.c_str(), 5000, OnEvent, &o);
      else if (strcmp(function, "PUT") == 0) r = SimpleHTTPClient_PUT(&config, source.c_str(), 5000, OnEvent, &o);
      else r = SimpleHTTPClient_PUTEx(&config);
      returned = true;
      guard.join();
      EXPECT_FALSE(stuck) << what << ": the request function waited in the open";
      ASSERT_EQ(0, r) << what;
      Run(&o);
      EXPECT_EQ(1, o.event) << what;
      EXPECT_EQ(4, o.result) << what << ": " << o.error;
      EXPECT_TRUE(log.Contains("SimpleHTTPClient: Failed to open file (-1): " + source)) << what;
    }
  }
  EXPECT_TRUE(Requests().empty()) << "nothing reached the server";
  EXPECT_FALSE(tuvotest::FileExists(File("www/refused.bin")));
  unlink(link.c_str());
  unlink(fifo.c_str());
  rmdir(folder.c_str());
}

// An upload's body is the size its header names, whatever happens to the file
// after it was opened: bytes appended later are not sent past the declared
// length (the server would take them for a request of their own), and a file
// cut short ends the request with "Write failed" at once, not at the timeout.
TEST_F(SimpleHTTPClientTest, AnUploadSendsExactlyItsDeclaredLength) {
  using P = ScriptedPeer;
  struct Case {
    const char* what;
    size_t after;  // the file's size once the request is made
    int32_t result;
  } cases[] = {{"grown", 60000, 201}, {"cut short", 20000, 3}, {"unchanged", 50000, 201}};
  for (const Case& c : cases) {
    for (const char* function : {"UPLOAD", "PUT", "PUTEx"}) {
      std::string what = std::string(c.what) + " by " + function;
      std::string source = File("changing.bin");
      ASSERT_TRUE(tuvotest::WriteFile(source, std::string(50000, 'a'))) << what;
      std::atomic<long> body{-1}, extra{-1};
      Outcome o;
      LogCapture log;
      {
        ScriptedPeer peer([&](int fd) {
          std::string head;
          char ch;
          while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (recv(fd, &ch, 1, 0) != 1) return;
            head += ch;
          }
          size_t at = head.find("Content-Length: ");
          long declared = at == std::string::npos ? 0 : std::stol(head.substr(at + 16));
          char buf[4096];
          long got = 0;
          while (got < declared) {
            ssize_t n = recv(fd, buf, (size_t)std::min<long>(declared - got, (long)sizeof buf), 0);
            if (n <= 0) break;
            got += n;
          }
          body = got;
          if (got == declared) P::WriteAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
          // What else arrives before the client drops the connection.
          long more = 0;
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            more += n;
          }
          extra = more;
        });
        ASSERT_NE(0, peer.port()) << what;
        SimpleHTTPClient_Config config = Config(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/up");
        config.timeout = 8000;
        snprintf(config.filePath, sizeof config.filePath, "%s", source.c_str());
        int r;
        if (strcmp(function, "UPLOAD") == 0) r = SimpleHTTPClient_UPLOAD(&config, source.c_str(), 8000, OnEvent, &o);
        else if (strcmp(function, "PUT") == 0) r = SimpleHTTPClient_PUT(&config, source.c_str(), 8000, OnEvent, &o);
        else r = SimpleHTTPClient_PUTEx(&config);
        ASSERT_EQ(0, r) << what;
        ASSERT_EQ(0, truncate(source.c_str(), (off_t)c.after)) << what;
        Run(&o);
      }  // the peer has seen the connection end
      EXPECT_EQ(1, o.finals) << what;
      EXPECT_EQ(c.result, o.result) << what << ": " << o.error;
      if (c.result == 3) {
        EXPECT_TRUE(log.Contains("SimpleHTTPClient: Upload file changed while it was sent: " + source)) << what;
      } else {
        EXPECT_EQ(50000, body.load()) << what;
        EXPECT_EQ(0, extra.load()) << what << ": bytes past the declared length went out";
      }
    }
  }
}

TEST_F(SimpleHTTPClientTest, HttpsIsVerifiedAgainstTheBundle) {
  struct Case {
    const char* what;
    uint16_t* port;
    const char* bundle;
    int32_t result;
  } cases[] = {
      {"trusted chain, matching name", &goodPort_, "ca.pem", 200},
      {"certificate for another name", &otherPort_, "ca.pem", 2},
      {"chain from an untrusted root", &goodPort_, "rogue.pem", 2},
  };
  for (const Case& c : cases) {
    SetBundle(c.bundle);
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, "https://localhost:" + std::to_string(*c.port) + "/hello");
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config)) << c.what;
    Run(&o);
    EXPECT_EQ(c.result, o.result) << c.what;
    if (c.result == 200) {
      EXPECT_EQ("hello world", o.body) << c.what;
    }
  }
  // A chunked download with its digest over TLS.
  SetBundle("ca.pem");
  Outcome d;
  SimpleHTTPClient_Config config =
      Config(&d, "https://localhost:" + std::to_string(goodPort_) + "/file/blob.bin?chunked");
  snprintf(config.filePath, sizeof config.filePath, "%s", File("tls.bin").c_str());
  HexTo16(Md5Hex(File("www/blob.bin")), config.md5);
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  Run(&d);
  EXPECT_EQ(0, d.event) << d.error;
}

TEST_F(SimpleHTTPClientTest, BadUrlsAreRefusedWithoutShowingSecrets) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://", "SimpleHTTPClient: Failed to initialize URL (-2): \"http://\""},
      {"nohost/x?key=abcdef0123", "SimpleHTTPClient: Failed to initialize URL (-4): \"nohost/x\""},
      {"http://admin:hunter22@/x?key=abcdef0123", "SimpleHTTPClient: Failed to initialize URL (-4): \"http:///x\""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, c.url);
    EXPECT_EQ(-1, SimpleHTTPClient_GET(&config)) << c.url;
    EXPECT_EQ(-1, SimpleHTTPClient_DOWNLOAD(&config)) << c.url;
    EXPECT_EQ(-1, SimpleHTTPClient_POST(&config, "x", 1)) << c.url;
    EXPECT_EQ(-2, SimpleHTTPClient_PUT(&config, "/nonexistent", 0, OnEvent, &o)) << c.url;
    Settle();
    EXPECT_EQ(0, o.finals) << c.url;
    EXPECT_TRUE(log.Contains(c.logged)) << c.url;
    EXPECT_TRUE(log.Contains("SimpleHTTPClient: Failed to initiate GET request for URL: ")) << c.url;
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(std::string::npos, line.find("abcdef0123")) << line;
      EXPECT_EQ(std::string::npos, line.find("hunter22")) << line;
    }
  }
  // The task's name shows no credentials or query either.
  Outcome o;
  SimpleHTTPClient* client = nullptr;
  SimpleHTTPClient_Config config = Config(&o, "http://u:pw9@127.0.0.1:" + std::to_string(plainPort_) + "/p?key=42");
  ASSERT_EQ(0, SimpleHTTPClient_GETEx(&config, &client));
  EXPECT_EQ("SimpleHTTPClient/http://127.0.0.1:" + std::to_string(plainPort_) + "/p", std::string(client->task->name.data));
  Run(&o);
}

// A URL or header text with a line break, another control character or a
// blank would let its rest speak as header lines or a second request: no
// request is made from one, and nothing reaches the server.
TEST_F(SimpleHTTPClientTest, LineBreaksInUrlsAndHeadersNeverReachTheWire) {
  for (const std::string& tail : {std::string("/file\r\nX-Injected: yes"), std::string("/a HTTP/1.1\r\nHost: x\r\n\r\nGET /b"),
                                  std::string("/a?key=1\nX: y"), std::string("/a?key=1 2"), std::string("/a\rb"),
                                  std::string("/a\tb"), std::string("/a#x\r\nX: y")}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    LogCapture log;
    Outcome o;
    SimpleHTTPClient_Config config = Config(&o, Url(tail));
    EXPECT_EQ(-1, SimpleHTTPClient_GET(&config));
    EXPECT_EQ(-1, SimpleHTTPClient_DOWNLOAD(&config));
    EXPECT_EQ(-1, SimpleHTTPClient_POST(&config, "x", 1));
    EXPECT_EQ(-2, SimpleHTTPClient_PUT(&config, File("www/blob.bin").c_str(), 0, OnEvent, &o));
    EXPECT_EQ(-1, SimpleHTTPClient_STREAM(&config, "PUT", 0, nullptr));
    Settle();
    EXPECT_EQ(0, o.finals);
    EXPECT_TRUE(log.Contains("SimpleHTTPClient: Failed to initialize URL (-4): "));
    for (const std::string& line : log.lines())
      EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << "the refused text starts no log line: " << line;
  }

  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  struct Header {
    const char* name;
    const char* value;
    int result;
  } headers[] = {
      {"X-Extra", "v\r\nX-Injected: yes", -3}, {"X-Extra", "v\nw", -3}, {"X-Extra", "v\rw", -3},
      {"X-Extra\r\nX-Injected", "v", -3},       {"X Extra", "v", -3},    {"X-Extra:", "v", -3},
      {"", "v", -3},                            {"X-Extra", "tab\tand blank", 0},
  };
  for (const Header& h : headers)
    EXPECT_EQ(h.result, SimpleHTTPClient_Config_AddHeader(&config, h.name, h.value)) << h.name << "|" << h.value;
  SimpleHTTPClient_Config_FreeHeaders(&config);
  for (const char* method : {"PUT /x HTTP/1.1\r\nX: y\r\n\r\nGET", "PU T", ""}) {
    Outcome o;
    config = Config(&o, Url("/hello"));
    EXPECT_EQ(-2, SimpleHTTPClient_STREAM(&config, method, 0, nullptr)) << method;
  }

  // Pairs filled without the helper are checked when the request is written.
  for (const char* value : {"v\r\nX-Injected: yes", "fine"}) {
    LogCapture log;
    Outcome o;
    config = Config(&o, Url("/hello"));
    const char* name = "X-Extra";
    config.headers[0].name = (char*)WAllocator_Alloc(strlen(name) + 1);
    config.headers[0].value = (char*)WAllocator_Alloc(strlen(value) + 1);
    strcpy(config.headers[0].name, name);
    strcpy(config.headers[0].value, value);
    bool bad = strchr(value, '\n') != nullptr;
    EXPECT_EQ(bad ? -2 : 0, SimpleHTTPClient_GET(&config)) << value;
    EXPECT_EQ(nullptr, config.headers[0].name);
    if (bad) Settle();
    else Run(&o);
    EXPECT_EQ(bad ? 0 : 1, o.finals) << value;
    EXPECT_EQ(bad, log.Contains("SimpleHTTPClient: Failed to create request buffer for GET request")) << value;
  }
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(1u, requests.size()) << "only the clean request reached the server";
  EXPECT_EQ("GET /hello|127.0.0.1|||fine", requests[0]);

  // A Digest challenge with a line break in its realm gets no answer built from it.
  using P = ScriptedPeer;
  ScriptedPeer peer([](int fd) {
    P::ReadHead(fd);
    P::WriteAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\nX-Injected: yes\", nonce=\"n\"\r\n"
                    "Content-Length: 0\r\n\r\n");
    P::AwaitUnread(fd);
  });
  LogCapture log;
  Outcome d;
  config = Config(&d, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  config.authMode = SimpleHTTPAuth_Digest;
  snprintf(config.username, sizeof config.username, "%s", kUser);
  snprintf(config.password, sizeof config.password, "%s", kPassword);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  Run(&d);
  EXPECT_EQ(7, d.result);
  EXPECT_TRUE(log.Contains("SimpleHTTPClient: Failed to build auth header (-4)"));
}

// What an accepted URL and clean headers make is one request: one request
// line, header lines of a name and a value, and its end at the first blank line.
TEST_F(SimpleHTTPClientTest, AnAcceptedUrlMakesOneRequestLine) {
  using P = ScriptedPeer;
  std::string head;
  std::string after;
  {
    ScriptedPeer peer([&](int fd) {
      char ch;
      while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (recv(fd, &ch, 1, 0) != 1) return;
        head += ch;
      }
      P::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      char rest[256];
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 8000) == 1) {
        ssize_t n = recv(fd, rest, sizeof rest, 0);
        if (n > 0) after.assign(rest, (size_t)n);
      }
    });
    Outcome o;
    SimpleHTTPClient_Config config =
        Config(&o, "http://127.0.0.1:" + std::to_string(peer.port()) + "/a%0D%0AX:%20y?q=%20&r=~!$'()*+,;=:@/#frag");
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "X-Extra", "tab\tand blank"));
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    Run(&o);
    EXPECT_EQ(0, o.event) << o.error;
  }
  EXPECT_EQ("", after) << "nothing follows the blank line";
  std::vector<std::string> lines;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    ASSERT_NE(std::string::npos, end);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(4u, lines.size()) << head;
  EXPECT_EQ("GET /a%0D%0AX:%20y?q=%20&r=~!$'()*+,;=:@/ HTTP/1.1", lines[0]);
  EXPECT_EQ("Host: 127.0.0.1", lines[1]);
  EXPECT_EQ("X-Extra: tab\tand blank", lines[2]);
  EXPECT_EQ("", lines[3]);
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << line;
}

TEST(SimpleHTTPClientTables, StatusCodesAndTexts) {
  EXPECT_EQ(1, SimpleHTTPClient_HTTPStatusValidateCode(418));
  EXPECT_EQ(1, SimpleHTTPClient_HTTPStatusValidateCode(511));
  EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(299));
  EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(8));
  EXPECT_STREQ("I'm a teapot", SimpleHTTPClient_CodeString(418));
  EXPECT_STREQ("Aborted", SimpleHTTPClient_CodeString(13));
  EXPECT_STREQ("Unknown error", SimpleHTTPClient_CodeString(8));
  EXPECT_STREQ("Unknown error", SimpleHTTPClient_GetErrorString(nullptr));
  // Every accepted status has its reason phrase, and no code is listed twice.
  for (int32_t code : SimpleHTTPClient_HTTPStatusCodes) EXPECT_STRNE("Unknown error", SimpleHTTPClient_CodeString(code));
  for (int i = 0; i < SIMPLEHTTPCLIENT_ERROR_STRINGS; i++)
    for (int j = i + 1; j < SIMPLEHTTPCLIENT_ERROR_STRINGS; j++)
      EXPECT_NE(g_SimpleHTTPClient_ErrorStrings[i].code, g_SimpleHTTPClient_ErrorStrings[j].code);
}
