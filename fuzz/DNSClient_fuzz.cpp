// Fuzz target: the resolver client between its queries and the datagrams that
// reach its socket, over real UDP sockets on loopback under a scripted clock.
// The harness is the resolver (127.0.0.1, a port of its own) and another
// sender on another port; the client is created afresh for every input.
//
// Input: a script of steps, each an opcode byte (modulo 8) and its fields:
//   0 name          Tuvo_DNSClient_Resolve of name % 4 of the harness's names
//   1 step          the clock moves step × 10 ms
//   2 hi lo         the clock moves (hi lo) s
//   3 reply         the resolver sends a reply built from the fields (below)
//   4 how len bytes the resolver sends len bytes as they are; when how's top
//                   bit is set the first two are the id of name how % 4
//   5 reply         the other sender sends a reply built from the fields
//   6 count         the other sender sends count % 64 short datagrams
//   7               one turn of the client's task (Tuvo_DNSClient_Work)
// A built reply's fields: name (which cache entry's id it carries), mode
// (bit 0: that id with the next two bytes xored in; bits 1-2: the question's
// name: the entry's own, in another case, another name, a longer one; bit 3:
// type AAAA; bit 4: class CH; bit 5: no question), 4 address bytes, 4 ttl bytes.
//
// Checked beyond "no fault", at every turn: an entry's address changes only
// when its query was in flight before the turn, and then to the address of a
// datagram the resolver sent (never the other sender) under that query's id
// whose one question is the entry's name (without regard to case), type A,
// class IN, read by the harness's own name reader; an entry without a query
// in flight keeps its address, time-to-live and answer time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

namespace {

[[noreturn]] void Mismatch(const char* what, const char* host) {
  fprintf(stderr, "DNSClient: %s (%s)\n", what, host);
  abort();
}

const char* const kNames[] = {"router.example", "ntp.example", "api.example.", "a.b"};

uint64_t g_now = 1000000;
uint64_t ScriptClock(void) { return g_now; }

int OpenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) abort();
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len) != 0) abort();
  *port = ntohs(a.sin_port);
  return fd;
}

struct Sockets {
  int resolver = -1, other = -1;
  uint16_t resolverPort = 0, otherPort = 0;
  Sockets() {
    resolver = OpenLoopback(&resolverPort);
    other = OpenLoopback(&otherPort);
  }
};

void Drain(int fd) {
  uint8_t buf[2048];
  while (recv(fd, buf, sizeof buf, 0) >= 0) {
  }
}

uint16_t ClientPort() {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(g_Tuvo_DNSClient->socket, (struct sockaddr*)&a, &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void SendTo(int fd, const std::string& bytes) {
  uint16_t port = ClientPort();
  if (port == 0) return;  // nothing sent yet: the client has no port
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sendto(fd, bytes.data(), bytes.size(), 0, (struct sockaddr*)&a, sizeof a);
}

std::string Name(const std::string& host) {
  std::string out;
  size_t start = 0;
  while (start < host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    out.push_back((char)(dot - start));
    out += host.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

uint16_t InFlightId(const char* host) {
  Tuvo_DNSClient_Item* item = Tuvo_DNSClient_FindItemByHost(g_Tuvo_DNSClient, host);
  return item != nullptr ? item->queryId : 0;
}

std::string BuildReply(fuzz::Reader& r) {
  const char* host = kNames[r.U8() % 4];
  uint8_t mode = r.U8();
  uint16_t id = InFlightId(host);
  if (mode & 1) id ^= (uint16_t)r.U(2);
  std::string qname = Lower(host);
  switch ((mode >> 1) & 3) {
    case 1:
      qname[0] = (char)(qname[0] - 'a' + 'A');
      break;
    case 2:
      qname = "evil.example";
      break;
    case 3:
      qname += ".evil";
      break;
  }
  uint32_t address = (uint32_t)r.U(4), ttl = (uint32_t)r.U(4);
  bool question = !(mode & 32);
  std::string m;
  fuzz::PutU16(m, id);
  fuzz::PutU16(m, 0x8180);
  fuzz::PutU16(m, question ? 1 : 0);
  fuzz::PutU16(m, 1);
  fuzz::PutU16(m, 0);
  fuzz::PutU16(m, 0);
  if (question) {
    m += Name(qname);
    fuzz::PutU16(m, (mode & 8) ? 28 : 1);
    fuzz::PutU16(m, (mode & 16) ? 3 : 1);
    fuzz::PutU16(m, 0xC00C);
  } else {
    m += Name(qname);
  }
  fuzz::PutU16(m, 1);
  fuzz::PutU16(m, 1);
  fuzz::PutU32(m, ttl);
  fuzz::PutU16(m, 4);
  fuzz::PutU32(m, address);
  return m;
}

// The harness's own reading of a name: labels of at most 63, pointers only
// backwards (so they cannot loop), at most 255 characters. False when malformed.
bool ReadName(const std::string& m, size_t pos, std::string* out) {
  out->clear();
  size_t limit = pos;
  for (int guard = 0; guard < 300; guard++) {
    if (pos >= m.size()) return false;
    uint8_t len = (uint8_t)m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return false;
      size_t target = (size_t)((len & 0x3F) << 8 | (uint8_t)m[pos + 1]);
      if (target >= limit) return false;
      limit = pos = target;
      continue;
    }
    if (len & 0xC0) return false;
    if (len == 0) return true;
    if (pos + 1 + len > m.size()) return false;
    if (!out->empty()) out->push_back('.');
    out->append(m, pos + 1, len);
    if (out->size() > 255) return false;
    pos += 1 + len;
  }
  return false;
}

size_t NameEnd(const std::string& m, size_t pos) {
  while (pos < m.size()) {
    uint8_t len = (uint8_t)m[pos];
    if ((len & 0xC0) == 0xC0) return pos + 2;
    if (len == 0) return pos + 1;
    pos += 1 + len;
  }
  return std::string::npos;
}

// Would this datagram of the resolver answer host's query id with address?
bool Answers(const std::string& m, uint16_t id, const char* host, uint32_t address) {
  if (m.size() < 12) return false;
  if ((uint16_t)((uint8_t)m[0] << 8 | (uint8_t)m[1]) != id) return false;
  if ((uint8_t)m[4] != 0 || (uint8_t)m[5] != 1) return false;
  std::string name;
  if (!ReadName(m, 12, &name) || Lower(name) != Lower(host) || name.size() != Lower(host).size()) return false;
  size_t end = NameEnd(m, 12);
  if (end == std::string::npos || end + 4 > m.size()) return false;
  if (m.compare(end, 4, std::string("\x00\x01\x00\x01", 4)) != 0) return false;
  std::string bytes;
  fuzz::PutU32(bytes, address);
  return m.find(bytes, end + 4) != std::string::npos;
}

struct Snapshot {
  std::string host;
  bool used;
  int32_t state;
  uint16_t queryId;
  uint32_t address;
  int32_t ttl;
  uint64_t time;
  uint8_t stale;
};

void Turn(const std::vector<std::string>& fromResolver) {
  Snapshot before[TUVO_DNSCLIENT_CACHE_SIZE];
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    const Tuvo_DNSClient_Item& it = g_Tuvo_DNSClient->cache[i];
    before[i] = {it.host ? it.host : "", it.host != nullptr, it.state, it.queryId, it.address, it.ttl, it.time, it.stale};
  }
  Tuvo_DNSClient_Work(g_Tuvo_DNSClient->task, g_now);
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    const Snapshot& b = before[i];
    const Tuvo_DNSClient_Item& it = g_Tuvo_DNSClient->cache[i];
    if (!b.used || it.host == nullptr || b.host != it.host) continue;
    bool answeredNow = it.state == TUVO_DNS_ITEM_ANSWERED && !it.stale && it.time == g_now &&
                       (b.state != TUVO_DNS_ITEM_ANSWERED || b.address != it.address || b.time != it.time);
    if (answeredNow) {
      if (b.state != TUVO_DNS_ITEM_QUERY) Mismatch("an address was taken without a query in flight", it.host);
      bool found = false;
      for (const std::string& m : fromResolver) found = found || Answers(m, b.queryId, it.host, it.address);
      if (!found) Mismatch("an address was taken from no reply of the resolver to the query asked", it.host);
      if (it.ttl < TUVO_DNSCLIENT_MIN_TTL) Mismatch("a time-to-live under the floor", it.host);
    } else if (b.state != TUVO_DNS_ITEM_QUERY) {
      if (it.address != b.address || it.ttl != b.ttl || (b.state == TUVO_DNS_ITEM_ANSWERED && it.time != b.time))
        Mismatch("an entry without a query in flight changed", it.host);
    } else if (it.address != b.address) {
      Mismatch("an address changed without an answer", it.host);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static Sockets sockets;
  static bool worker = StateMachineWorker_Initialize() == 0;
  if (!worker) abort();
  Drain(sockets.resolver);
  Drain(sockets.other);
  g_now = 1000000;
  Tuvo_DNSClient_SetClock(ScriptClock);
  if (Tuvo_DNSClient_Initialize(INADDR_LOOPBACK, sockets.resolverPort) != 0) abort();

  std::vector<std::string> fromResolver;
  fuzz::Reader r{data, size};
  while (r.More()) {
    switch (r.U8() % 8) {
      case 0: {
        uint32_t address = 0;
        Tuvo_DNSClient_Resolve(kNames[r.U8() % 4], &address);
        Drain(sockets.resolver);  // the queries themselves are not looked at
        break;
      }
      case 1:
        g_now += r.U8() * 10u;
        break;
      case 2:
        g_now += r.U(2) * 1000u;
        break;
      case 3: {
        std::string m = BuildReply(r);
        fromResolver.push_back(m);
        SendTo(sockets.resolver, m);
        break;
      }
      case 4: {
        uint8_t how = r.U8(), len = r.U8();
        std::string m;
        for (int i = 0; i < len && r.More(); i++) m.push_back((char)r.U8());
        if ((how & 0x80) && m.size() >= 2) {
          uint16_t id = InFlightId(kNames[how % 4]);
          m[0] = (char)(id >> 8);
          m[1] = (char)id;
        }
        fromResolver.push_back(m);
        SendTo(sockets.resolver, m);
        break;
      }
      case 5:
        SendTo(sockets.other, BuildReply(r));
        break;
      case 6: {
        int count = r.U8() % 64;
        for (int i = 0; i < count; i++) SendTo(sockets.other, std::string(12, (char)i));
        break;
      }
      case 7:
        Turn(fromResolver);
        break;
    }
  }
  g_now += TUVO_DNSCLIENT_POLL_MS;
  Turn(fromResolver);
  Tuvo_DNSClient_Dispose();
  Tuvo_DNSClient_SetClock(NULL);
  return 0;
}
