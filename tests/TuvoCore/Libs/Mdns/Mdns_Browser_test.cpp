// The mDNS browser's table from hand-built messages, and browsing for real on
// 224.0.0.251:5353 inside the test's private network namespace against a small
// Python responder that answers with hand-built DNS bytes.
#include "Mdns/Mdns_Browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "NetTestSupport.h"
#include "TestSupport.h"

namespace {

const char* kService = "_shelly._tcp.local";

// One message built from a list of record makers.
class Message {
 public:
  Message() { DNS_Builder_BeginResponse(b_.get(), out_, sizeof(out_), 0); }
  Message& Ptr(const std::string& inst, uint32_t ttl = 120) {
    EXPECT_EQ(0, DNS_AppendPTR(b_.get(), kService, inst.c_str(), ttl, 0));
    return *this;
  }
  Message& Srv(const std::string& inst, const std::string& host, uint16_t port, uint32_t ttl = 120) {
    EXPECT_EQ(0, DNS_AppendSRV(b_.get(), inst.c_str(), 0, 0, port, host.c_str(), ttl, 0));
    return *this;
  }
  Message& Txt(const std::string& inst, std::vector<const char*> texts, uint32_t ttl = 120) {
    EXPECT_EQ(0, DNS_AppendTXT(b_.get(), inst.c_str(), texts.data(), (int)texts.size(), ttl, 0));
    return *this;
  }
  Message& A(const std::string& host, uint8_t last) {
    uint8_t a[4] = {192, 0, 2, last};
    EXPECT_EQ(0, DNS_AppendA(b_.get(), host.c_str(), a, 120, 1));
    return *this;
  }
  Message& Aaaa(const std::string& host) {
    uint8_t a[16] = {0xfe, 0x80};
    a[15] = 9;
    EXPECT_EQ(0, DNS_AppendAAAA(b_.get(), host.c_str(), a, 120, 1));
    return *this;
  }
  std::vector<uint8_t> Bytes() {
    int n = DNS_Builder_Finish(b_.get());
    EXPECT_GT(n, 0);
    return std::vector<uint8_t>(out_, out_ + std::max(n, 0));
  }

 private:
  std::unique_ptr<DNS_Builder> b_{new DNS_Builder()};
  uint8_t out_[1232];
};

class MdnsBrowserTable : public ::testing::Test {
 protected:
  void SetUp() override { Mdns_Browser_Init(browser_.get()); }
  int Feed(Message& m) {
    std::vector<uint8_t> bytes = m.Bytes();
    return Mdns_Browser_HandleResponse(browser_.get(), bytes.data(), (uint32_t)bytes.size());
  }
  Mdns_Browser* b() { return browser_.get(); }
  std::unique_ptr<Mdns_Browser> browser_{new Mdns_Browser()};
};

}  // namespace

TEST_F(MdnsBrowserTable, PtrSrvAndAInAnyOrderMakeOneEntry) {
  const std::string inst = "shelly1-A1B2C3._shelly._tcp.local", host = "shelly1-A1B2C3.local";
  int order[3] = {0, 1, 2};
  do {
    Mdns_Browser_Init(b());
    Message m;
    for (int k : order) {
      if (k == 0) m.Ptr(inst);
      if (k == 1) m.Srv(inst, "SHELLY1-a1b2c3.local", 80);
      if (k == 2) m.A(host, 40);
    }
    EXPECT_EQ(2, Feed(m));
    ASSERT_EQ(1, Mdns_Browser_Count(b())) << order[0] << order[1] << order[2];
    const Mdns_BrowserEntry* e = Mdns_Browser_Get(b(), 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(inst, e->instance);
    EXPECT_EQ(80, e->port);
    EXPECT_EQ(1, e->hasIPv4);
    EXPECT_EQ(0, memcmp(e->ipv4, "\xc0\x00\x02\x28", 4));
    EXPECT_EQ(e, Mdns_Browser_FindByHost(b(), host.c_str()));
  } while (std::next_permutation(order, order + 3));
}

TEST_F(MdnsBrowserTable, AddressesFollowTheirHostAcrossMessages) {
  const std::string inst = "plug._shelly._tcp.local", host = "plug.local";
  // An address before any SRV names its host is lost.
  Message early;
  early.A(host, 5);
  EXPECT_EQ(0, Feed(early));
  EXPECT_EQ(0, Mdns_Browser_Count(b()));
  Message srv;
  srv.Srv(inst, host, 8080).Txt(inst, {"gen=2", "mac=A1B2C3"});
  EXPECT_EQ(2, Feed(srv));
  const Mdns_BrowserEntry* e = Mdns_Browser_Get(b(), 0);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, e->hasIPv4);
  const char* v = NULL;
  uint32_t len = 0;
  ASSERT_EQ(0, DNS_TXT_Find(e->txt, e->txtLength, "MAC", &v, &len));
  EXPECT_EQ("A1B2C3", std::string(v, len));
  // A later message with the addresses fills the entry.
  Message later;
  later.A(host, 6).Aaaa(host);
  EXPECT_EQ(0, Feed(later));
  EXPECT_EQ(1, e->hasIPv4);
  EXPECT_EQ(6, e->ipv4[3]);
  EXPECT_EQ(1, e->hasIPv6);
  EXPECT_EQ(9, e->ipv6[15]);
  EXPECT_EQ(nullptr, Mdns_Browser_FindByHost(b(), "other.local"));
}

TEST_F(MdnsBrowserTable, FullTableGivesUpTheEarliestExpiry) {
  // Sixteen instances with different expiries; the one at index 5 expires first.
  for (int i = 0; i < 16; i++) {
    Message m;
    m.Ptr("dev" + std::to_string(i) + "._shelly._tcp.local", i == 5 ? 30 : 100 + (uint32_t)i);
    Feed(m);
  }
  ASSERT_EQ(16, Mdns_Browser_Count(b()));
  Message m;
  m.Ptr("newcomer._shelly._tcp.local", 50);
  Feed(m);
  EXPECT_EQ(16, Mdns_Browser_Count(b()));
  std::vector<std::string> names;
  for (int i = 0; i < 16; i++) names.push_back(Mdns_Browser_Get(b(), i)->instance);
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "dev5._shelly._tcp.local"));
  EXPECT_EQ("newcomer._shelly._tcp.local", names[5]);
  EXPECT_EQ(nullptr, Mdns_Browser_Get(b(), 16));
  EXPECT_EQ(nullptr, Mdns_Browser_Get(b(), -1));
}

TEST_F(MdnsBrowserTable, ExpiryOnlyMovesLater) {
  Mdns_Browser_Tick(b(), 1000);
  Message first;
  first.Ptr("a._shelly._tcp.local", 60);
  Feed(first);
  // A goodbye (time-to-live 0) keeps the entry until its current expiry.
  Message bye;
  bye.Ptr("A._SHELLY._tcp.local", 0);
  Feed(bye);
  ASSERT_EQ(1, Mdns_Browser_Count(b()));
  EXPECT_EQ(1060u, Mdns_Browser_Get(b(), 0)->expiry);
  Mdns_Browser_Tick(b(), 1059);
  EXPECT_EQ(1, Mdns_Browser_Count(b()));
  Mdns_Browser_Tick(b(), 1060);
  EXPECT_EQ(0, Mdns_Browser_Count(b()));
  // A new entry announced with 0 lasts until the next tick; at clock 0 too.
  Mdns_Browser_Tick(b(), 0);
  Message zero;
  zero.Ptr("z._shelly._tcp.local", 0);
  Feed(zero);
  ASSERT_EQ(1, Mdns_Browser_Count(b()));
  EXPECT_EQ(1u, Mdns_Browser_Get(b(), 0)->expiry);
  Mdns_Browser_Tick(b(), 1);
  EXPECT_EQ(0, Mdns_Browser_Count(b()));
  // A time-to-live that would wrap the clock is held at the largest value.
  Mdns_Browser_Tick(b(), 0xFFFFFF00u);
  Message big;
  big.Ptr("long._shelly._tcp.local", 0x1000);
  Feed(big);
  EXPECT_EQ(0xFFFFFFFFu, Mdns_Browser_Get(b(), 0)->expiry);
}

TEST_F(MdnsBrowserTable, MalformedMessagesAreHarmless) {
  Message m;
  m.Ptr("one._shelly._tcp.local").Srv("one._shelly._tcp.local", "one.local", 80).A("one.local", 1);
  std::vector<uint8_t> bytes = m.Bytes();
  // Every truncation: never a crash, at most the records before the cut.
  for (size_t len = 0; len < bytes.size(); len++) {
    Mdns_Browser_Init(b());
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)len);
    uint8_t dummy = 0;
    int taken = Mdns_Browser_HandleResponse(b(), cut.empty() ? &dummy : cut.data(), (uint32_t)len);
    EXPECT_GE(taken, 0);
    EXPECT_LE(taken, 2) << len;  // the records before the cut
    EXPECT_LE(Mdns_Browser_Count(b()), 1);
  }
  // A message whose second record loops on itself: the first one still counts.
  std::vector<uint8_t> loop = bytes;
  size_t second = 12 + 0;
  {
    DNS_Reader r;
    DNS_Record rec;
    ASSERT_EQ(0, DNS_Query_Begin(&r, bytes.data(), (uint32_t)bytes.size()));
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    second = r.position;
  }
  loop[second] = (uint8_t)(0xC0 | (second >> 8));
  loop[second + 1] = (uint8_t)second;
  Mdns_Browser_Init(b());
  EXPECT_EQ(1, Mdns_Browser_HandleResponse(b(), loop.data(), (uint32_t)loop.size()));
  EXPECT_EQ(1, Mdns_Browser_Count(b()));
  EXPECT_EQ(0, Mdns_Browser_Get(b(), 0)->port);

  EXPECT_EQ(-1, Mdns_Browser_HandleResponse(NULL, bytes.data(), 12));
  EXPECT_EQ(-1, Mdns_Browser_HandleResponse(b(), NULL, 12));
  EXPECT_EQ(0, Mdns_Browser_Count(NULL));
}

// Messages of another opcode or with an error code say nothing the browser
// may take; the known answers of another host's query are taken like the
// records of a response.
TEST_F(MdnsBrowserTable, OtherOpcodesAndErrorsAreNotFoldedInKnownAnswersAre) {
  const std::string inst = "fake._shelly._tcp.local";
  Message m;
  m.Ptr(inst).Srv(inst, "fake.local", 80);
  std::vector<uint8_t> response = m.Bytes();
  struct Case {
    const char* what;
    int byte;
    uint8_t bits;
  } cases[] = {{"opcode 1", 2, 0x08}, {"opcode 5", 2, 0x28}, {"error code 3", 3, 0x03}, {"error code 1", 3, 0x01}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = response;
    bytes[c.byte] |= c.bits;
    EXPECT_EQ(0, Mdns_Browser_HandleResponse(b(), bytes.data(), (uint32_t)bytes.size())) << c.what;
  }
  EXPECT_EQ(0, Mdns_Browser_Count(b()));

  std::unique_ptr<DNS_Builder> q(new DNS_Builder());
  uint8_t out[512];
  ASSERT_EQ(0, DNS_Builder_BeginQuery(q.get(), out, sizeof(out), 0));
  ASSERT_EQ(0, DNS_AppendQuestion(q.get(), kService, DNS_TYPE_PTR, DNS_CLASS_IN, 0));
  ASSERT_EQ(0, DNS_AppendPTR(q.get(), kService, inst.c_str(), 4500, 0));
  ASSERT_EQ(0, DNS_AppendSRV(q.get(), inst.c_str(), 0, 0, 80, "fake.local", 120, 0));
  int n = DNS_Builder_Finish(q.get());
  ASSERT_GT(n, 12);
  EXPECT_EQ(2, Mdns_Browser_HandleResponse(b(), out, (uint32_t)n)) << "a query with known answers";
  ASSERT_EQ(1, Mdns_Browser_Count(b()));
  EXPECT_EQ(inst, Mdns_Browser_Get(b(), 0)->instance);
  EXPECT_STREQ("fake.local", Mdns_Browser_Get(b(), 0)->host);
  EXPECT_EQ(80, Mdns_Browser_Get(b(), 0)->port);
  EXPECT_EQ(2, Mdns_Browser_HandleResponse(b(), response.data(), (uint32_t)response.size()));
  EXPECT_EQ(1, Mdns_Browser_Count(b()));
}

TEST_F(MdnsBrowserTable, NothingIsSentOrReadWhileClosed) {
  EXPECT_EQ(0, Mdns_Browser_Query(b(), kService));
  EXPECT_EQ(-1, Mdns_Browser_Poll(b()));
  EXPECT_EQ(-1, Mdns_Browser_Query(b(), NULL));
  EXPECT_EQ(-1, Mdns_Browser_Query(NULL, kService));
  // A service name that cannot be written as a question.
  EXPECT_EQ(-2, Mdns_Browser_Query(b(), "bad..local"));
  EXPECT_EQ(-1, Mdns_Browser_OpenSocket(NULL));
}

// The responder: joins the group, answers every PTR question for the service
// with a multicast reply built byte by byte, and ignores responses.
static const char* kResponder = R"PY(
import socket, struct, sys, time
service, inst, host = sys.argv[1], sys.argv[2], sys.argv[3]
ready = sys.argv[4]
def name(n):
    return b''.join(bytes([len(l)]) + l.encode() for l in n.split('.')) + b'\0'
def rr(owner, rtype, rclass, ttl, data):
    return name(owner) + struct.pack('>HHIH', rtype, rclass, ttl, len(data)) + data
def read_name(m, pos):
    labels = []
    while m[pos] != 0:
        labels.append(m[pos + 1:pos + 1 + m[pos]].decode())
        pos += 1 + m[pos]
    return '.'.join(labels), pos + 1
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton('224.0.0.251') + socket.inet_aton('0.0.0.0'))
open(ready, 'w').write('ready')
deadline = time.time() + 30
s.settimeout(0.5)
while time.time() < deadline:
    try:
        m, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    flags, qd = struct.unpack('>HH', m[2:6])
    if flags & 0x8000 or qd == 0:
        continue
    qname, pos = read_name(m, 12)
    qtype, = struct.unpack('>H', m[pos:pos + 2])
    if qname.lower() != service.lower() or qtype != 12:
        continue
    txt = b'\x05gen=2\x0aid=' + inst.split('.')[0][:7].encode()
    answers = [rr(service, 12, 1, 120, name(inst)),
               rr(inst, 33, 0x8001, 120, struct.pack('>HHH', 0, 0, 80) + name(host)),
               rr(inst, 16, 0x8001, 120, txt),
               rr(host, 1, 0x8001, 120, socket.inet_aton('192.0.2.123'))]
    reply = struct.pack('>HHHHHH', 0, 0x8400, 0, len(answers), 0, 0) + b''.join(answers)
    s.sendto(reply, ('224.0.0.251', 5353))
    print('answered', peer, flush=True)
)PY";

TEST(MdnsBrowserNetwork, FindsServicesAnnouncedOnTheGroup) {
  tuvotest::TempDir dir;
  ASSERT_TRUE(tuvotest::WriteFile(dir.file("responder.py"), kResponder));
  std::string tag = std::to_string(getpid());
  std::string inst = "shellyplus1-" + tag + "._shelly._tcp.local", host = "shellyplus1-" + tag + ".local";

  std::unique_ptr<Mdns_Browser> browser(new Mdns_Browser());
  Mdns_Browser_Init(browser.get());
  ASSERT_EQ(0, Mdns_Browser_OpenSocket(browser.get()));
  EXPECT_EQ(1, browser->open);
  EXPECT_GE(browser->socket4, 0);
  EXPECT_EQ(0, Mdns_Browser_OpenSocket(browser.get()));  // already open
  // The namespace's eth0 is listed; the loopback never is.
  ASSERT_GE(browser->interfaceCount, 1);
  for (int i = 0; i < browser->interfaceCount; i++) EXPECT_NE(htonl(0x7F000001u), browser->interfaces[i]);

  tuvotest::ServerProcess responder;
  ASSERT_TRUE(responder.Start({TUVO_TEST_PYTHON, dir.file("responder.py"), kService, inst, host, dir.file("ready")},
                              dir.file("responder.log")));
  for (int i = 0; i < 200 && !tuvotest::FileExists(dir.file("ready")); i++) usleep(20000);
  ASSERT_TRUE(tuvotest::FileExists(dir.file("ready"))) << responder.Log();

  const Mdns_BrowserEntry* found = NULL;
  for (int i = 0; i < 150 && found == NULL; i++) {
    if (i % 25 == 0) {
      EXPECT_GE(Mdns_Browser_Query(browser.get(), kService), 1);
    }
    usleep(20000);
    EXPECT_GE(Mdns_Browser_Poll(browser.get()), 0);
    const Mdns_BrowserEntry* e = Mdns_Browser_FindByHost(browser.get(), host.c_str());
    if (e != NULL && e->hasIPv4) found = e;
  }
  ASSERT_NE(nullptr, found) << responder.Log();
  EXPECT_EQ(inst, found->instance);
  EXPECT_EQ(80, found->port);
  EXPECT_EQ(0, memcmp(found->ipv4, "\xc0\x00\x02\x7b", 4));
  const char* v = NULL;
  uint32_t len = 0;
  ASSERT_EQ(0, DNS_TXT_Find(found->txt, found->txtLength, "gen", &v, &len));
  EXPECT_EQ("2", std::string(v, len));

  Mdns_Browser_CloseSocket(browser.get());
  EXPECT_EQ(0, browser->open);
  EXPECT_EQ(-1, browser->socket4);
  EXPECT_EQ(-1, browser->socket6);
  EXPECT_EQ(-1, Mdns_Browser_Poll(browser.get()));
}

// Responses that do not come from port 5353 are read and passed over, and a
// poll reads a bounded number of datagrams however many wait. They are sent
// to the group, of which every socket on the port gets a copy: a datagram to
// the port alone reaches only one of the sockets sharing it, and other
// programs (a responder, another browser) may hold the port meanwhile.
TEST(MdnsBrowserNetwork, DatagramsNotFromTheMdnsPortArePassedOverInBoundedPolls) {
  std::unique_ptr<Mdns_Browser> browser(new Mdns_Browser());
  Mdns_Browser_Init(browser.get());
  ASSERT_EQ(0, Mdns_Browser_OpenSocket(browser.get()));
  ASSERT_GE(browser->socket4, 0);
  // Only the IPv4 socket's reads are counted: others may speak on the IPv6 group.
  if (browser->socket6 >= 0) {
    close(browser->socket6);
    browser->socket6 = -1;
  }
  // A second socket on the port sees the same copies: once it holds the last
  // one, so does the browser's.
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  int one = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(probe, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  any.sin_port = htons(MDNS_PORT);
  ASSERT_EQ(0, bind(probe, (struct sockaddr*)&any, sizeof any));
  struct ip_mreq join;
  memset(&join, 0, sizeof join);
  join.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  ASSERT_EQ(0, setsockopt(probe, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join));

  std::string tag = std::to_string(getpid());
  std::string inst = "elsewhere-" + tag + "._shelly._tcp.local", host = "elsewhere-" + tag + ".local";
  Message m;
  m.Ptr(inst).Srv(inst, host, 80);
  std::vector<uint8_t> bytes = m.Bytes();
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // an ephemeral port
  ASSERT_GE(sender, 0);
  struct sockaddr_in group = any;
  group.sin_addr.s_addr = join.imr_multiaddr.s_addr;
  const int sent = MDNS_READS_PER_POLL + 36;
  for (int i = 0; i < sent; i++)
    ASSERT_EQ((ssize_t)bytes.size(), sendto(sender, bytes.data(), bytes.size(), 0, (struct sockaddr*)&group, sizeof group));
  int seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen < sent && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {probe, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t in[MDNS_PACKET_SIZE];
    ssize_t n = recv(probe, in, sizeof in, 0);
    if (n == (ssize_t)bytes.size() && memcmp(in, bytes.data(), bytes.size()) == 0) seen++;
  }
  ASSERT_EQ(sent, seen);

  EXPECT_EQ(MDNS_READS_PER_POLL, Mdns_Browser_Poll(browser.get()));
  // The rest (with whatever others sent meanwhile) in later polls of the bound at most.
  int read = MDNS_READS_PER_POLL;
  for (int n = MDNS_READS_PER_POLL; n == MDNS_READS_PER_POLL;) {
    n = Mdns_Browser_Poll(browser.get());
    EXPECT_LE(n, MDNS_READS_PER_POLL);
    read += n;
  }
  EXPECT_GE(read, sent);
  EXPECT_EQ(nullptr, Mdns_Browser_FindByHost(browser.get(), host.c_str()));
  for (int i = 0; i < Mdns_Browser_Count(browser.get()); i++) EXPECT_NE(inst, Mdns_Browser_Get(browser.get(), i)->instance);
  close(sender);
  close(probe);
  Mdns_Browser_CloseSocket(browser.get());
}
