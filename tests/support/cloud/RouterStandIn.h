#pragma once
// Stand-in for the vendor's cloud router, on 127.0.0.1. It accepts controller
// and client connections, reads every link frame and network header, and routes
// each data message by network and destination: to the connection that last
// sent from that destination (in that network first), to a server of its own
// (the central server, or one a test adds), or, without a destination, to every
// other member of the message's network. A connection becomes a member of each
// network it sends in.
//
// The central server (id 53455256-0000-0000-0000-345a606ee010) answers the
// controller's "Heartbeat" requests with 01 00 00, or 01 00 01 when it wants the
// central data ("Data"), which it takes and confirms. The router sends "UTC"
// time messages on every new connection (and periodically when asked), and
// keepalives on idle connections.
//
// Single-threaded: the owner calls Poll (from a test loop or the program's main
// loop). It can be told to withhold heartbeat replies, go silent, close its
// connections or corrupt the next frame it writes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/VoviPeer.h"
#include "cloud/VoviWire.h"

namespace tuvotest {

// The central server's id and the controller's default cloud network.
ComValue CentralServerId();
ComValue DefaultCloudNetwork();

class RouterStandIn {
 public:
  enum AskData { kAskWhenChanged = 0, kAskAlways = 1, kAskNever = 2 };
  struct Heartbeat {
    uint64_t at = 0;  // router clock
    int connection = 0;
    ComValue device{};
    ComValue network{};
    uint8_t version = 0;
    std::string hash;  // 16 bytes
    bool answered = false;
    bool askedForData = false;
  };
  struct CentralData {
    uint64_t at = 0;
    int connection = 0;
    ComValue device{};
    std::string hash;  // as sent
    std::string text;  // the JSON text without its zero byte
    bool hashMatches = false;  // MD5 of the text equals the hash
    bool terminated = false;   // the text ended with its zero byte
  };
  // A message as the router read it, with the connection it came from.
  using Tap = std::function<void(int connection, const WireMessage& m)>;
  using EndpointHandler = std::function<bool(VoviPeer& peer, const WireMessage& m)>;

  RouterStandIn();
  ~RouterStandIn();
  RouterStandIn(const RouterStandIn&) = delete;
  RouterStandIn& operator=(const RouterStandIn&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). false when it cannot.
  bool Listen(uint16_t port = 0);
  uint16_t port() const { return port_; }
  // Monotonic clock of keepalives and timeouts, and the wall clock sent in "UTC".
  void SetClock(MsClock clock);
  void SetWallClock(MsClock clock) { wall_ = std::move(clock); }
  uint64_t Now() const { return clock_ ? clock_() : SteadyMs(); }
  // Accepts, reads, routes, writes; waits up to timeoutMs for the sockets.
  void Poll(int timeoutMs = 0);

  // --- behaviour ------------------------------------------------------------
  void SetAskData(AskData mode) { askData_ = mode; }
  void WithholdHeartbeatReplies(bool on) { withhold_ = on; }
  // Silent: nothing is written to any connection (frames are dropped, no
  // keepalives); reading goes on.
  void SetSilent(bool on) { silent_ = on; }
  void CloseConnections();
  // The next data frame written gets a body byte changed, or its header CRC
  // broken, so the receiver's check fails.
  void CorruptNextFrame(bool header = false) { corrupt_ = header ? 2 : 1; }
  void SetKeepaliveInterval(uint64_t ms) { keepaliveMs_ = ms; }
  // "UTC" on every new connection (format 1 double or 2 u64), and every
  // intervalMs when that is not 0.
  void SetUtc(bool onConnect, int format = 2, uint64_t intervalMs = 0);
  // A "UTC" time message with this wall time to every connection.
  void SendUtc(uint64_t wallMs, int format = 2);
  // Added to the hop count of every forwarded message (1).
  void SetHopIncrement(int n) { hopIncrement_ = n; }
  void SetVerbose(bool on) { verbose_ = on; }
  void SetTap(Tap tap) { tap_ = std::move(tap); }
  // A message for which the filter answers true is read (tapped, its sender
  // learnt) but not routed: one connection can be silenced without closing it.
  using DropFilter = std::function<bool(int connection, const WireMessage& m)>;
  void SetDropFilter(DropFilter filter) { drop_ = std::move(filter); }
  uint32_t dropped() const { return dropped_; }
  // A server of its own behind the router under this id; its handler gets every
  // message addressed to it (replies to its own requests go to the peer).
  VoviPeer* AddEndpoint(const ComValue& id, EndpointHandler handler);
  // Raw bytes (or one packet in a data frame) to every connection.
  void SendRawToAll(const std::string& bytes);
  void SendPacketToAll(const WireMessage& m);

  // --- what it saw ------------------------------------------------------------
  size_t Connections() const { return conns_.size(); }
  uint32_t accepted() const { return accepted_; }
  uint32_t closedByPeer() const { return closedByPeer_; }
  const std::vector<Heartbeat>& heartbeats() const { return heartbeats_; }
  const std::vector<CentralData>& centralData() const { return data_; }
  uint32_t frameErrors() const { return frameErrors_; }
  uint32_t packetErrors() const { return packetErrors_; }
  uint32_t unroutable() const { return unroutable_; }
  uint32_t forwarded() const { return forwarded_; }
  uint32_t keepalivesReceived() const { return keepalivesReceived_; }
  // Ids the router has seen on a connection, as text.
  std::vector<std::string> KnownIds() const;

 private:
  struct Conn;
  struct Endpoint {
    ComValue id;
    std::unique_ptr<VoviPeer> peer;
    EndpointHandler handler;
  };

  void Accept();
  void ReadFrom(Conn& c);
  void WriteTo(Conn& c);
  void Close(int id, bool byPeer);
  void Packet(Conn& c, const std::string& body);
  void Route(const WireMessage& m, int fromConn);
  void SendFrame(Conn& c, const std::string& body, uint8_t kind = kFrameData);
  void SendUtcTo(Conn& c, uint64_t wallMs, int format);
  bool CentralHandler(VoviPeer& peer, const WireMessage& m);
  Conn* FindConn(int id);
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  int listenFd_ = -1;
  uint16_t port_ = 0;
  MsClock clock_;
  MsClock wall_;
  std::map<int, std::unique_ptr<Conn>> conns_;
  int nextConn_ = 1;
  // Where ids were last seen: (network key + id key) and id key alone.
  std::map<std::string, int> byNetworkAndId_;
  std::map<std::string, int> byId_;
  std::map<std::string, std::set<int>> members_;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
  std::map<std::string, std::string> lastDataHash_;  // device key -> hash of the last "Data" taken
  std::vector<Heartbeat> heartbeats_;
  std::vector<CentralData> data_;
  AskData askData_ = kAskWhenChanged;
  bool withhold_ = false;
  bool silent_ = false;
  int corrupt_ = 0;
  uint64_t keepaliveMs_ = 2000;
  bool utcOnConnect_ = true;
  int utcFormat_ = 2;
  uint64_t utcInterval_ = 0;
  uint64_t nextUtc_ = 0;
  int hopIncrement_ = 1;
  bool verbose_ = false;
  Tap tap_;
  DropFilter drop_;
  uint32_t dropped_ = 0;
  uint32_t accepted_ = 0;
  uint32_t closedByPeer_ = 0;
  uint32_t frameErrors_ = 0;
  uint32_t packetErrors_ = 0;
  uint32_t unroutable_ = 0;
  uint32_t forwarded_ = 0;
  uint32_t keepalivesReceived_ = 0;
};

}  // namespace tuvotest
