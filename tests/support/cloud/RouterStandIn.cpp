#include "cloud/RouterStandIn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tuvotest {

static const uint8_t kCentralId[16] = {0x53, 0x45, 0x52, 0x56, 0, 0, 0, 0, 0, 0, 0x34, 0x5a, 0x60, 0x6e, 0xe0, 0x10};
static const uint8_t kDefaultNetwork[16] = {0x05, 0x11, 0xf1, 0xe8, 0x11, 0x69, 0x4b, 0xcb,
                                            0xa5, 0x9b, 0xa6, 0xef, 0x7c, 0x3e, 0xeb, 0x38};

ComValue CentralServerId() {
  ComValue v;
  ComValue_SetUUID(&v, kCentralId);
  return v;
}

ComValue DefaultCloudNetwork() {
  ComValue v;
  ComValue_SetUUID(&v, kDefaultNetwork);
  return v;
}

static uint64_t WallMs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct RouterStandIn::Conn {
  int id = 0;
  int fd = -1;
  FrameReader reader;
  std::string out;
  uint64_t lastWrite = 0;
  std::set<std::string> ids;       // id keys seen from it
  std::set<std::string> networks;  // network keys it is a member of
};

RouterStandIn::RouterStandIn() {
  endpoints_[ValueKey(CentralServerId())].reset(new Endpoint());
  Endpoint& e = *endpoints_[ValueKey(CentralServerId())];
  e.id = CentralServerId();
  e.peer.reset(new VoviPeer(e.id, [this](const WireMessage& m) { Route(m, 0); }));
  e.handler = [this](VoviPeer& peer, const WireMessage& m) { return CentralHandler(peer, m); };
  e.peer->SetHandler([&e](const WireMessage& m) { return e.handler(*e.peer, m); });
}

RouterStandIn::~RouterStandIn() {
  CloseConnections();
  if (listenFd_ >= 0) close(listenFd_);
}

void RouterStandIn::Log(const char* fmt, ...) {
  if (!verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

void RouterStandIn::SetClock(MsClock clock) {
  clock_ = clock;
  for (auto& e : endpoints_) e.second->peer->SetClock(clock);
}

bool RouterStandIn::Listen(uint16_t port) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (bind(listenFd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, (struct sockaddr*)&a, &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  return true;
}

void RouterStandIn::SetUtc(bool onConnect, int format, uint64_t intervalMs) {
  utcOnConnect_ = onConnect;
  utcFormat_ = format;
  utcInterval_ = intervalMs;
  nextUtc_ = intervalMs != 0 ? Now() + intervalMs : 0;
}

VoviPeer* RouterStandIn::AddEndpoint(const ComValue& id, EndpointHandler handler) {
  std::unique_ptr<Endpoint>& slot = endpoints_[ValueKey(id)];
  slot.reset(new Endpoint());
  Endpoint* e = slot.get();
  e->id = id;
  e->handler = std::move(handler);
  e->peer.reset(new VoviPeer(id, [this](const WireMessage& m) { Route(m, 0); }));
  if (clock_) e->peer->SetClock(clock_);
  e->peer->SetHandler([e](const WireMessage& m) { return e->handler ? e->handler(*e->peer, m) : false; });
  return e->peer.get();
}

RouterStandIn::Conn* RouterStandIn::FindConn(int id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

std::vector<std::string> RouterStandIn::KnownIds() const {
  std::vector<std::string> out;
  for (const auto& e : byId_) {
    const uint8_t* p = (const uint8_t*)e.first.data();
    ComValue v;
    if (GetValue(p, p + e.first.size(), &v) == 0) out.push_back(ValueText(v));
  }
  return out;
}

void RouterStandIn::Accept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Conn> c(new Conn());
    c->id = nextConn_++;
    c->fd = fd;
    c->lastWrite = Now();
    accepted_++;
    Log("router: connection %d accepted", c->id);
    Conn& ref = *c;
    int id = c->id;
    conns_[id] = std::move(c);
    if (utcOnConnect_) SendUtcTo(ref, wall_ ? wall_() : WallMs(), utcFormat_);
  }
}

void RouterStandIn::Close(int id, bool byPeer) {
  Conn* c = FindConn(id);
  if (c == nullptr) return;
  if (byPeer) closedByPeer_++;
  close(c->fd);
  for (auto it = byNetworkAndId_.begin(); it != byNetworkAndId_.end();)
    it = it->second == id ? byNetworkAndId_.erase(it) : std::next(it);
  for (auto it = byId_.begin(); it != byId_.end();) it = it->second == id ? byId_.erase(it) : std::next(it);
  for (auto& m : members_) m.second.erase(id);
  Log("router: connection %d closed%s", id, byPeer ? " by the peer" : "");
  conns_.erase(id);
}

void RouterStandIn::CloseConnections() {
  std::vector<int> ids;
  for (auto& c : conns_) ids.push_back(c.first);
  for (int id : ids) Close(id, false);
}

void RouterStandIn::SendFrame(Conn& c, const std::string& body, uint8_t kind) {
  if (silent_) return;
  std::string f = BuildFrame(body, kind);
  if (corrupt_ != 0 && kind == kFrameData && !body.empty()) {
    if (corrupt_ == 2) f[3] ^= 0x5A;
    else f[5 + body.size() / 2] ^= 0xFF;
    corrupt_ = 0;
  }
  c.out += f;
  c.lastWrite = Now();
  WriteTo(c);
}

void RouterStandIn::WriteTo(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, (size_t)n);
      continue;
    }
    return;  // would block, or an error that the next read reports
  }
}

void RouterStandIn::SendUtcTo(Conn& c, uint64_t wallMs, int format) {
  WireMessage m;
  m.type = kTypeService;
  m.SetMethod("UTC");
  ComValue_SetUInt64(&m.sequence, 0);
  m.body.push_back((char)format);
  uint64_t bits = wallMs;
  if (format == 1) {
    double d = (double)wallMs;
    memcpy(&bits, &d, 8);
  }
  for (int shift = 56; shift >= 0; shift -= 8) m.body.push_back((char)((bits >> shift) & 0xFF));
  SendFrame(c, EncodePacket(m));
}

void RouterStandIn::SendUtc(uint64_t wallMs, int format) {
  for (auto& c : conns_) SendUtcTo(*c.second, wallMs, format);
}

void RouterStandIn::SendRawToAll(const std::string& bytes) {
  for (auto& c : conns_) {
    c.second->out += bytes;
    WriteTo(*c.second);
  }
}

void RouterStandIn::SendPacketToAll(const WireMessage& m) {
  for (auto& c : conns_) SendFrame(*c.second, EncodePacket(m));
}

void RouterStandIn::ReadFrom(Conn& c) {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Close(c.id, true);
      return;
    }
    if (n < 0) break;
    uint32_t before = c.reader.headerErrors + c.reader.bodyErrors + c.reader.oversized;
    c.reader.Feed(buf, (size_t)n);
    frameErrors_ += c.reader.headerErrors + c.reader.bodyErrors + c.reader.oversized - before;
    int id = c.id;
    FrameReader::Frame f;
    while (FindConn(id) != nullptr && c.reader.Next(&f)) {
      if (f.kind == kFrameKeepalive) keepalivesReceived_++;
      if (f.kind == kFrameData && !f.body.empty()) Packet(c, f.body);
    }
    if (FindConn(id) == nullptr) return;
  }
}

void RouterStandIn::Packet(Conn& c, const std::string& body) {
  WireMessage m;
  int r = DecodePacket(body, &m);
  if (r != 0) {
    packetErrors_++;
    Log("router: connection %d sent a bad packet (%d)", c.id, r);
    return;
  }
  if (tap_) tap_(c.id, m);
  // Time messages from a peer carry no route.
  if (!Present(m.network) && !Present(m.src) && !Present(m.dst)) return;
  if (Present(m.src)) {
    std::string idKey = ValueKey(m.src);
    std::string pairKey = ValueKey(m.network) + idKey;
    auto seen = byNetworkAndId_.find(pairKey);
    if (seen == byNetworkAndId_.end() || seen->second != c.id)
      Log("router: %s%s%s on connection %d", ValueText(m.src).c_str(), Present(m.network) ? " in " : "",
          Present(m.network) ? ValueText(m.network).c_str() : "", c.id);
    byId_[idKey] = c.id;
    c.ids.insert(idKey);
    byNetworkAndId_[pairKey] = c.id;
  }
  if (Present(m.network)) {
    members_[ValueKey(m.network)].insert(c.id);
    c.networks.insert(ValueKey(m.network));
  }
  // Dropped after the bookkeeping: the sender stays a known member.
  if (drop_ && drop_(c.id, m)) {
    dropped_++;
    return;
  }
  Route(m, c.id);
}

void RouterStandIn::Route(const WireMessage& in, int fromConn) {
  WireMessage m = in;
  if (fromConn != 0) m.hops = (uint8_t)(m.hops + hopIncrement_);
  if (Present(m.dst)) {
    std::string dstKey = ValueKey(m.dst);
    auto e = endpoints_.find(dstKey);
    if (e != endpoints_.end()) {
      e->second->peer->Receive(m);
      return;
    }
    int to = 0;
    auto a = byNetworkAndId_.find(ValueKey(m.network) + dstKey);
    if (a != byNetworkAndId_.end()) to = a->second;
    else {
      auto b = byId_.find(dstKey);
      if (b != byId_.end()) to = b->second;
    }
    Conn* c = FindConn(to);
    if (c == nullptr || to == fromConn) {
      unroutable_++;
      Log("router: no route to %s", ValueText(m.dst).c_str());
      return;
    }
    forwarded_++;
    SendFrame(*c, EncodePacket(m));
    return;
  }
  if (!Present(m.network)) {
    unroutable_++;
    return;
  }
  auto members = members_.find(ValueKey(m.network));
  if (members == members_.end()) return;
  std::set<int> to = members->second;
  for (int id : to) {
    if (id == fromConn) continue;
    Conn* c = FindConn(id);
    if (c == nullptr) continue;
    forwarded_++;
    SendFrame(*c, EncodePacket(m));
  }
}

static std::string Md5(const std::string& text) {
  unsigned char d[16];
  mbedtls_md5_ret((const unsigned char*)text.data(), text.size(), d);
  return std::string((const char*)d, 16);
}

bool RouterStandIn::CentralHandler(VoviPeer& peer, const WireMessage& m) {
  std::string method = m.MethodText();
  if (m.type == kTypeService) return true;  // "CF" keep-alives of the central session
  int conn = 0;
  auto where = byId_.find(ValueKey(m.src));
  if (where != byId_.end()) conn = where->second;
  if (m.type == kTypeRequest && method == "Heartbeat") {
    Heartbeat h;
    h.at = Now();
    h.connection = conn;
    h.device = m.src;
    h.network = m.network;
    if (!m.body.empty()) h.version = (uint8_t)m.body[0];
    if (m.body.size() >= 17) h.hash = m.body.substr(1, 16);
    auto last = lastDataHash_.find(ValueKey(m.src));
    bool changed = last == lastDataHash_.end() || last->second != h.hash;
    h.askedForData = askData_ == kAskAlways || (askData_ == kAskWhenChanged && changed);
    h.answered = !withhold_;
    heartbeats_.push_back(h);
    Log("router: heartbeat from %s, hash %s%s", ValueText(m.src).c_str(), Hex(h.hash).c_str(),
        withhold_ ? " (withheld)" : h.askedForData ? ", asking for data" : "");
    if (!withhold_) {
      std::string body;
      body.push_back(1);
      body.push_back(0);
      body.push_back(h.askedForData ? 1 : 0);
      peer.Answer(m, kTypeResponse, body);
    }
    return true;
  }
  if (m.type == kTypeAck && method == "Data") {
    CentralData d;
    d.at = Now();
    d.connection = conn;
    d.device = m.src;
    if (m.body.size() >= 17 && m.body[0] == 1) {
      d.hash = m.body.substr(1, 16);
      std::string rest = m.body.substr(17);
      size_t zero = rest.find('\0');
      d.terminated = zero != std::string::npos && zero + 1 == rest.size();
      d.text = rest.substr(0, zero);
      d.hashMatches = Md5(d.text) == d.hash;
      if (d.hashMatches) lastDataHash_[ValueKey(m.src)] = d.hash;
    }
    data_.push_back(d);
    Log("router: central data from %s (%zu characters)%s", ValueText(m.src).c_str(), d.text.size(),
        d.hashMatches ? "" : ", hash does not match");
    return true;
  }
  return false;
}

void RouterStandIn::Poll(int timeoutMs) {
  std::vector<struct pollfd> fds;
  std::vector<int> ids;
  if (listenFd_ >= 0) {
    fds.push_back({listenFd_, POLLIN, 0});
    ids.push_back(0);
  }
  for (auto& c : conns_) {
    short ev = POLLIN;
    if (!c.second->out.empty()) ev |= POLLOUT;
    fds.push_back({c.second->fd, ev, 0});
    ids.push_back(c.first);
  }
  if (poll(fds.data(), fds.size(), timeoutMs) > 0) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      if (ids[i] == 0) {
        Accept();
        continue;
      }
      Conn* c = FindConn(ids[i]);
      if (c == nullptr) continue;
      if (fds[i].revents & POLLOUT) WriteTo(*c);
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(*c);
    }
  }
  uint64_t now = Now();
  for (auto& e : endpoints_) e.second->peer->Poll();
  if (utcInterval_ != 0 && now >= nextUtc_) {
    nextUtc_ = now + utcInterval_;
    SendUtc(wall_ ? wall_() : WallMs(), utcFormat_);
  }
  for (auto& c : conns_)
    if (!silent_ && keepaliveMs_ != 0 && now - c.second->lastWrite >= keepaliveMs_)
      SendFrame(*c.second, std::string(), kFrameKeepalive);
}

}  // namespace tuvotest
