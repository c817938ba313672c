#pragma once
// Helpers for tests that talk to real servers on 127.0.0.1 inside the test's
// private network namespace: free ports, server processes started and stopped by
// the test, and raw UDP sockets for small stand-ins.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tuvotest {

// A port on 127.0.0.1 (SOCK_DGRAM or SOCK_STREAM) that is free and stays this
// process's own: no other test sharing the network namespace and no port the
// kernel picks by itself can take it while the process lives.
uint16_t FreeLoopbackPort(int type);

// A server process run by the test; stopped (SIGTERM, then SIGKILL) when the
// object goes away. Its standard output and error go to logPath.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  bool Start(const std::vector<std::string>& argv, const std::string& logPath);
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Starts dnsmasq as an authoritative-only resolver on 127.0.0.1:port with the
// given record options (e.g. "--address=/test.example/192.0.2.7") and waits
// until it answers. true when it is up.
bool StartDnsmasq(ServerProcess* process, uint16_t port, const std::vector<std::string>& records,
                  const std::string& logPath);

// Makes, with openssl, a test root CA (dir/ca.pem) and a P-256 server
// certificate it signed for the given DNS names (dir/server.pem and
// dir/server.key), valid for two days. true on success; openssl's output in *log.
bool MakeTestCertificates(const std::string& dir, const std::vector<std::string>& names, std::string* log = nullptr);

// Waits until something accepts TCP connections on 127.0.0.1:port (up to about
// tries x 50 ms). true when it does.
bool WaitTcpListening(uint16_t port, int tries = 200);

// A UDP socket bound to 127.0.0.1 (port 0: any free port).
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Waits up to timeoutMs for one datagram; its bytes (empty when none) and sender port.
  bool Receive(std::string* bytes, uint16_t* fromPort, int timeoutMs);
  bool SendTo(uint16_t port, const std::string& bytes, uint32_t address = 0x7F000001u);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Collects the log lines written while it lives (NLog started if needed; all
// sinks are removed again at the end). Lines read "TAG|message"; levelLines()
// holds the same lines with the level name, "TAG|LVL|message".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::string>& levelLines() const { return levelLines_; }
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;
  void Clear() {
    lines_.clear();
    levelLines_.clear();
  }
  void Add(const std::string& line) { lines_.push_back(line); }
  void AddLevelLine(const std::string& line) { levelLines_.push_back(line); }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> levelLines_;
};

// Walks a base-address setting (set/get, e.g. Weather_SetServer) through its
// cases, each from a known address: NULL and the empty text (an absent option)
// give builtIn without a log line, a usable address is taken without its
// trailing slashes, and a refused one gives -1, logs exactly refusedLine
// ("TAG|ERR|message") and keeps the address in use. The setting is back at
// builtIn afterwards. Empty when all held, else one line per failed case.
std::string CheckServerSetting(int (*set)(const char*), const char* (*get)(void), const std::string& builtIn,
                               const std::string& refusedLine);

// Bytes from a hex text ("AA 00 00" or "aa0000").
std::string HexBytes(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace tuvotest
