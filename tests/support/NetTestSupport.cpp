#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "NLog/NLog.h"
#include "TestSupport.h"
#include <sstream>

namespace tuvotest {

// An IPv4 socket address from a host-order address and port.
static struct sockaddr_in Ipv4(uint32_t address, uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

bool MakeTestCertificates(const std::string& dir, const std::vector<std::string>& names, std::string* log) {
  std::string san;
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  std::string script =
      "set -e; cd '" + dir + "';"
      "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test Root'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
      "openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=" + (names.empty() ? "" : names[0]) + "';"
      "printf 'subjectAltName=" + san + "\\n' > server.ext;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile server.ext";
  std::string out;
  int rc = RunCommand("(" + script + ") 2>&1", &out);
  if (log != nullptr) *log = out;
  return rc == 0;
}

// The test's servers bind the port some time after it was chosen, often in a
// process of their own. A port from the kernel's ephemeral range could meanwhile
// go to another test's bind to port 0 or outgoing connection, and the test would
// then talk to someone else's server (which stops when that test ends). So ports
// come from below that range, where the kernel never picks one by itself, and the
// tests that share this network namespace keep apart by each holding, for its
// lifetime, an abstract Unix socket named after every port it took: that name
// lives in the same namespace as the port and goes away with the process.
static int ReservePort(uint16_t port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "tuvo-test-port-%u", (unsigned)port);
  if (bind(fd, (struct sockaddr*)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a socket of the type binds 127.0.0.1:port now (no SO_REUSEADDR, so a
// port with connections in TIME_WAIT counts as taken).
static bool Bindable(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = Ipv4(INADDR_LOOPBACK, port);
  bool ok = bind(fd, (struct sockaddr*)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

static uint16_t KernelPickedPort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a = Ipv4(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

uint16_t FreeLoopbackPort(int type) {
  const uint32_t first = 20000;
  uint32_t low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low)) low = 32768;
  if (low < first + 1000) return KernelPickedPort(type);
  uint32_t count = low - first;
  static uint32_t seed = (uint32_t)getpid() * 2654435761u ^ (uint32_t)time(nullptr);
  seed = seed * 1103515245u + 12345u;
  uint32_t start = (seed >> 8) % count;
  for (uint32_t i = 0; i < count; i++) {
    uint16_t port = (uint16_t)(first + (start + i) % count);
    int lock = ReservePort(port);
    if (lock < 0) continue;
    if (Bindable(type, port)) return port;  // the lock stays held until the process ends
    close(lock);
  }
  return KernelPickedPort(type);
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  Stop();
  log_ = logPath;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) {
      dup2(nul, 0);
      close(nul);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool ServerProcess::Running() {
  if (pid_ < 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; i++) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string ServerProcess::Log() const {
  std::ifstream f(log_);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool StartDnsmasq(ServerProcess* process, uint16_t port, const std::vector<std::string>& records,
                  const std::string& logPath) {
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
                                   "--user=root", "--log-facility=-"};
  argv.insert(argv.end(), records.begin(), records.end());
  if (!process->Start(argv, logPath)) return false;
  // A query of our own for the root name: any reply means it is listening.
  std::string query = std::string("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                      std::string("\x00\x00\x01\x00\x01", 5);
  UdpPeer probe;
  for (int i = 0; i < 100; i++) {
    if (!process->Running()) return false;
    probe.SendTo(port, query);
    std::string reply;
    if (probe.Receive(&reply, nullptr, 50)) return true;
  }
  return false;
}

bool WaitTcpListening(uint16_t port, int tries) {
  for (int i = 0; i < tries; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = Ipv4(INADDR_LOOPBACK, port);
    int r = connect(fd, (struct sockaddr*)&a, sizeof a);
    close(fd);
    if (r == 0) return true;
    usleep(50000);
  }
  return false;
}

UdpPeer::UdpPeer(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  struct sockaddr_in a = Ipv4(INADDR_LOOPBACK, port);
  socklen_t len = sizeof a;
  if (bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd_, (struct sockaddr*)&a, &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool UdpPeer::Receive(std::string* bytes, uint16_t* fromPort, int timeoutMs) {
  bytes->clear();
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (struct sockaddr*)&from, &len);
  if (n < 0) return false;
  bytes->assign(buf, (size_t)n);
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return true;
}

bool UdpPeer::SendTo(uint16_t port, const std::string& bytes, uint32_t address) {
  struct sockaddr_in a = Ipv4(address, port);
  return sendto(fd_, bytes.data(), bytes.size(), 0, (struct sockaddr*)&a, sizeof a) == (ssize_t)bytes.size();
}

namespace {
LogCapture* g_capture = nullptr;
void CaptureWrite(NLogSink*, const NLogRecord* r) {
  if (g_capture == nullptr) return;
  std::string tag = r->tag ? r->tag : "";
  g_capture->Add(tag + "|" + std::string(r->message ? r->message : ""));
  g_capture->AddLevelLine(tag + "|" + NLog_LevelString(r->level) + "|" +
                          std::string(r->message ? r->message : "", r->message ? r->messageLength : 0));
}
NLogSink g_captureSink = {"capture", 0, CaptureWrite, nullptr, nullptr};
}  // namespace

LogCapture::LogCapture() {
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_TRC);
  g_capture = this;
  NLog_AddSink(&g_captureSink);
}

LogCapture::~LogCapture() {
  g_capture = nullptr;
  NLog_Shutdown();
}

bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

size_t LogCapture::Count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) n++;
  return n;
}

std::string CheckServerSetting(int (*set)(const char*), const char* (*get)(void), const std::string& builtIn,
                               const std::string& refusedLine) {
  const std::string kept = "https://kept.example:8443";
  const std::string tooLong = "https://" + std::string(300, 'a') + ".example";
  struct Case {
    const char* given;
    int result;
    std::string address;
    bool logged;
  } cases[] = {
      {nullptr, 0, builtIn, false},
      {"", 0, builtIn, false},
      {"http://127.0.0.1:8000//", 0, "http://127.0.0.1:8000", false},
      {"https://prices.example", 0, "https://prices.example", false},
      {"ftp://prices.example", -1, kept, true},
      {"prices.example", -1, kept, true},
      {tooLong.c_str(), -1, kept, true},
  };
  std::string failures;
  for (const Case& c : cases) {
    std::string name = c.given == nullptr ? "NULL" : "\"" + std::string(c.given).substr(0, 40) + "\"";
    if (set(kept.c_str()) != 0) return "the known address is refused";
    LogCapture log;
    int r = set(c.given);
    std::vector<std::string> expected;
    if (c.logged) expected.push_back(refusedLine);
    if (r != c.result) failures += name + ": result " + std::to_string(r) + "\n";
    if (c.address != get()) failures += name + ": address " + get() + "\n";
    if (log.levelLines() != expected)
      failures += name + ": " + std::to_string(log.levelLines().size()) + " log lines, first \"" +
                  (log.levelLines().empty() ? "" : log.levelLines()[0]) + "\"\n";
  }
  set(nullptr);
  return failures;
}

std::string HexBytes(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back((char)((hi << 4) | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i) out.push_back(' ');
    unsigned char c = (unsigned char)bytes[i];
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace tuvotest
