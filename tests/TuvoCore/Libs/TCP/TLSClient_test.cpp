#include "TCP/TLSClient.h"

#include <gtest/gtest.h>
#include <mbedtls/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

using tuvotest::LogCapture;
using tuvotest::ServerProcess;
using tuvotest::TempDir;

namespace {

// Certificates made by openssl for this run: a CA, a server certificate it signed
// for localhost and tls.test.example, one it signed for another name, and a
// second CA that signed nothing the server shows.
class TLSClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string d = dir_->path();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test Root'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "openssl req -x509" + ec + "-keyout rogue.key -out rogue.pem -days 2 -subj '/CN=Rogue Root'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
        "for n in good other; do openssl req" + ec + "-keyout $n.key -out $n.csr -subj /CN=$n; done;"
        "printf 'subjectAltName=DNS:localhost,DNS:tls.test.example\\n' > good.ext;"
        "printf 'subjectAltName=DNS:other.example\\n' > other.ext;"
        "for n in good other; do openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out $n.pem -days 2 -extfile $n.ext; done;"
        "cat rogue.pem > mixed.pem;"
        "printf -- '-----BEGIN CERTIFICATE-----\\nTm90IGEgY2VydGlmaWNhdGU=\\n-----END CERTIFICATE-----\\n' >> mixed.pem;"
        "cat ca.pem >> mixed.pem";
    std::string out;
    ok_ = tuvotest::RunCommand("(" + script + ") 2>&1", &out) == 0;
    if (!ok_) fprintf(stderr, "%s\n", out.c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_); }
  void TearDown() override {
    TLSClient_DisposePtr(&client_);
    server_.Stop();
  }

  static std::string File(const std::string& name) { return dir_->file(name); }

  // openssl s_server on a fresh port; -rev answers each line reversed.
  uint16_t StartServer(const std::string& cert, std::vector<std::string> extra = {}) {
    uint16_t port = tuvotest::FreeLoopbackPort(SOCK_STREAM);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", File(cert + ".pem"), "-key", File(cert + ".key"), "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(server_.Start(argv, File("server." + std::to_string(port) + ".log")));
    EXPECT_TRUE(tuvotest::WaitTcpListening(port)) << server_.Log();
    // The readiness probe above was one connection; s_server serves the next one.
    return port;
  }

  // Connects; between attempts the worker runs (the DNS client's task).
  int Connect(int passes = 5000) {
    int r = 2;
    for (int i = 0; i < passes && r == 2; i++) {
      r = TLSClient_Connect(client_);
      if (r == 2) {
        if (g_StateMachineWorker.tasks.count > 0) StateMachineWorker_Work(NULL);
        usleep(1000);
      }
    }
    return r;
  }

  // Writes the text, driving the handshake; the first nonzero result.
  int Write(const std::string& text, int passes = 5000) {
    int r = 0;
    for (int i = 0; i < passes && r == 0; i++) {
      r = TLSClient_Write(client_, text.data(), (int)text.size());
      if (r == 0) usleep(1000);
    }
    return r;
  }

  std::string Read(size_t want, int passes = 5000) {
    std::string got;
    char buf[256];
    for (int i = 0; i < passes && got.size() < want; i++) {
      int n = TLSClient_Read(client_, buf, sizeof buf);
      if (n > 0) got.append(buf, (size_t)n);
      else if (n < 0) break;
      else usleep(1000);
    }
    return got;
  }

  static TempDir* dir_;
  static bool ok_;
  ServerProcess server_;
  TLSClient* client_ = nullptr;
};

TempDir* TLSClientTest::dir_ = nullptr;
bool TLSClientTest::ok_ = false;

}  // namespace

TEST_F(TLSClientTest, VerifiedServerExchangesData) {
  uint16_t port = StartServer("good");
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", port, &client_));
  TLSClient_SetCABundle(client_, File("ca.pem").c_str());
  ASSERT_EQ(0, Connect());
  EXPECT_EQ(TLSCLIENT_STATE_READY, client_->state);
  EXPECT_EQ(0, TLSClient_Connect(client_)) << "a ready client stays ready";
  EXPECT_EQ(6, Write("hello\n"));
  EXPECT_EQ("olleh\n", Read(6));
  EXPECT_EQ(1, TLSClient_Disconnect(client_));
  EXPECT_EQ(TLSCLIENT_STATE_DISCONNECTED, client_->state);
  char buf[4];
  EXPECT_LT(TLSClient_Read(client_, buf, sizeof buf), 0);
  EXPECT_EQ(3, TLSClient_Connect(client_)) << "one record serves one connection";
}

TEST_F(TLSClientTest, BundleWithUnparsableEntriesStillTrustsTheRest) {
  uint16_t port = StartServer("good");
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", port, &client_));
  TLSClient_SetCABundle(client_, File("mixed.pem").c_str());
  ASSERT_EQ(0, Connect());
  EXPECT_EQ(4, Write("abc\n"));
  EXPECT_EQ("cba\n", Read(4));
}

TEST_F(TLSClientTest, VerificationFailuresFailTheFirstTransfer) {
  struct Case {
    const char* what;
    const char* cert;
    const char* bundle;
  } cases[] = {
      {"certificate for another name", "other", "ca.pem"},
      {"chain from an untrusted root", "good", "rogue.pem"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    uint16_t port = StartServer(c.cert);
    ASSERT_EQ(0, TLSClient_InitializePtr("localhost", port, &client_));
    TLSClient_SetCABundle(client_, File(c.bundle).c_str());
    ASSERT_EQ(0, Connect()) << c.what;
    EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, Write("secret\n")) << c.what;
    EXPECT_TRUE(log.Contains("TLSClient|TLSClient: mbedtls_ssl_write failed: -0x2700")) << c.what;
    TLSClient_DisposePtr(&client_);
    server_.Stop();
  }
}

TEST_F(TLSClientTest, OldProtocolVersionsAreRefused) {
  uint16_t port = StartServer("good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", port, &client_));
  TLSClient_SetCABundle(client_, File("ca.pem").c_str());
  ASSERT_EQ(0, Connect());
  EXPECT_LT(Write("hello\n"), 0);
}

TEST_F(TLSClientTest, ConnectFailures) {
  {
    LogCapture log;
    // A bundle path that was never set fails quietly.
    ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 1, &client_));
    EXPECT_EQ(3, TLSClient_Connect(client_));
    EXPECT_EQ(TLSCLIENT_STATE_FAILED, client_->state);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(3, TLSClient_Connect(client_)) << "a failed client stays failed";
    TLSClient_DisposePtr(&client_);
  }
  {
    LogCapture log;
    ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 1, &client_));
    TLSClient_SetCABundle(client_, File("missing.pem").c_str());
    EXPECT_EQ(3, TLSClient_Connect(client_));
    EXPECT_TRUE(log.Contains("TLSClient: mbedtls_x509_crt_parse_file failed:"));
    TLSClient_DisposePtr(&client_);
  }
  {
    LogCapture log;
    uint16_t closed = tuvotest::FreeLoopbackPort(SOCK_STREAM);
    ASSERT_EQ(0, TLSClient_InitializePtr("127.0.0.1", closed, &client_));
    TLSClient_SetCABundle(client_, File("ca.pem").c_str());
    EXPECT_EQ(3, Connect());
    EXPECT_TRUE(log.Contains("TLSClient: TCP connect to 127.0.0.1:" + std::to_string(closed) + " failed"));
    TLSClient_DisposePtr(&client_);
  }
  {
    LogCapture log;
    // No DNS client: a name cannot be resolved.
    ASSERT_EQ(0, TLSClient_InitializePtr("tls.test.example", 443, &client_));
    TLSClient_SetCABundle(client_, File("ca.pem").c_str());
    EXPECT_EQ(3, TLSClient_Connect(client_));
    EXPECT_TRUE(log.Contains("TLSClient: DNS resolve failed: 4"));
  }
  // The path keeps at most 255 characters.
  std::string longPath(400, 'p');
  TLSClient_SetCABundle(client_, longPath.c_str());
  EXPECT_EQ(255u, strlen(client_->caBundle));
}

TEST_F(TLSClientTest, HostNameResolvedByTheDnsClientIsTheNameChecked) {
  uint16_t port = StartServer("good");
  ServerProcess dnsmasq;
  uint16_t dnsPort = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_TRUE(tuvotest::StartDnsmasq(&dnsmasq, dnsPort,
                                     {"--address=/tls.test.example/127.0.0.1", "--address=/other.example/127.0.0.1"},
                                     File("dnsmasq.log")));
  ASSERT_EQ(0, StateMachineWorker_Initialize());
  ASSERT_EQ(0, Tuvo_DNSClient_Initialize(0x7F000001u, dnsPort));

  ASSERT_EQ(0, TLSClient_InitializePtr("tls.test.example", port, &client_));
  TLSClient_SetCABundle(client_, File("ca.pem").c_str());
  EXPECT_EQ(2, TLSClient_Connect(client_));
  EXPECT_EQ(TLSCLIENT_STATE_RESOLVING, client_->state);
  EXPECT_EQ(0, Connect());
  EXPECT_EQ(4, Write("dns\n"));
  EXPECT_EQ("snd\n", Read(4));
  TLSClient_DisposePtr(&client_);
  server_.Stop();

  // The same server reached under a name its certificate does not carry.
  port = StartServer("good");
  ASSERT_EQ(0, TLSClient_InitializePtr("other.example", port, &client_));
  TLSClient_SetCABundle(client_, File("ca.pem").c_str());
  EXPECT_EQ(0, Connect());
  EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, Write("dns\n"));
  TLSClient_DisposePtr(&client_);
  Tuvo_DNSClient_Dispose();
  StateMachineWorker_Dispose();
}
