#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"

using tuvotest::HexBytes;
using tuvotest::ServerProcess;
using tuvotest::TempDir;
using tuvotest::UdpPeer;

namespace {

uint64_t g_now = 1000000;
uint64_t TestClock(void) { return g_now; }

const uint32_t kLoopback = 0x7F000001u;

uint32_t Ip(int a, int b, int c, int d) { return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d; }

// A DNS reply built by hand for the stand-in resolver.
std::string Name(const std::string& host) {
  std::string out;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    out.push_back((char)(dot - start));
    out += host.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::string U16(unsigned v) { return std::string{(char)(v >> 8), (char)v}; }
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }

std::string Header(unsigned id, unsigned qd, unsigned an) { return U16(id) + U16(0x8180) + U16(qd) + U16(an) + U16(0) + U16(0); }

std::string Question(const std::string& host) { return Name(host) + U16(1) + U16(1); }

std::string ARecord(uint32_t ttl, uint32_t address) { return U16(0xC00C) + U16(1) + U16(1) + U32(ttl) + U16(4) + U32(address); }

std::string Reply(unsigned id, const std::string& host, uint32_t ttl, uint32_t address) {
  return Header(id, 1, 1) + Question(host) + ARecord(ttl, address);
}

// An A record that names its owner in full (no pointer into a question).
std::string NamedARecord(const std::string& host, uint32_t ttl, uint32_t address) {
  return Name(host) + U16(1) + U16(1) + U32(ttl) + U16(4) + U32(address);
}

class DNSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    Tuvo_DNSClient_SetClock(TestClock);
  }
  void TearDown() override {
    Tuvo_DNSClient_Dispose();
    Tuvo_DNSClient_SetClock(NULL);
    StateMachineWorker_Dispose();
  }
  // One worker pass at the stepped time.
  void Pass() { StateMachineWorker_Work(&g_now); }
  // Passes (time moving 100 ms each) until the name resolves or the passes run out;
  // returns the last result. Each pass also waits 10 ms of real time, so a
  // resolver slowed by a loaded machine still answers within the test clock's
  // query timeout.
  int ResolveUntilDone(const char* host, uint32_t* address, int passes = 100) {
    int r = Tuvo_DNSClient_Resolve(host, address);
    for (int i = 0; i < passes && r == TUVO_DNS_PENDING; i++) {
      usleep(10000);
      g_now += 100;
      Pass();
      r = Tuvo_DNSClient_Resolve(host, address);
    }
    return r;
  }
};

// The resolver stand-in: a UDP socket of the test that receives the client's
// queries and answers with whatever the case needs.
class StandInTest : public DNSClientTest {
 protected:
  void SetUp() override {
    DNSClientTest::SetUp();
    ASSERT_TRUE(resolver_.ok());
    ASSERT_EQ(0, Tuvo_DNSClient_Initialize(kLoopback, resolver_.port()));
  }
  // Receives the query the client sent; its id.
  unsigned TakeQuery(std::string* query = nullptr) {
    std::string q;
    uint16_t from = 0;
    EXPECT_TRUE(resolver_.Receive(&q, &from, 2000)) << "no query arrived";
    clientPort_ = from;
    if (query) *query = q;
    if (q.size() < 2) return 0;
    return ((unsigned char)q[0] << 8) | (unsigned char)q[1];
  }
  void Answer(const std::string& bytes) { ASSERT_TRUE(resolver_.SendTo(clientPort_, bytes)); }
  // Lets the client's task read what arrived: one poll.
  void Deliver() {
    usleep(5000);
    g_now += 100;
    Pass();
  }
  UdpPeer resolver_;
  uint16_t clientPort_ = 0;
};

}  // namespace

TEST_F(DNSClientTest, LiteralsResolveWithoutClientOrTraffic) {
  uint32_t a = 0;
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("localhost", &a));
  EXPECT_EQ(kLoopback, a);
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("192.0.2.9", &a));
  EXPECT_EQ(Ip(192, 0, 2, 9), a);
  // Without a client every other name fails.
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve("host.test.example", &a));
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve(NULL, &a));

  UdpPeer resolver;
  ASSERT_EQ(0, Tuvo_DNSClient_Initialize(kLoopback, resolver.port()));
  EXPECT_EQ(1, Tuvo_DNSClient_Initialize(kLoopback, resolver.port()));
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("localhost", NULL));
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("10.1.2.3", &a));
  EXPECT_EQ(Ip(10, 1, 2, 3), a);
  std::string q;
  EXPECT_FALSE(resolver.Receive(&q, nullptr, 50)) << "a literal must not be looked up";
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) EXPECT_EQ(nullptr, g_Tuvo_DNSClient->cache[i].host);
}

TEST(DNSClientWire, QueryLayout) {
  uint8_t buf[300];
  int n = Tuvo_DNSClient_BuildQuery(buf, sizeof buf, 0x1234, "ab.example");
  ASSERT_GT(n, 0);
  EXPECT_EQ(HexBytes("1234 0100 0001 0000 0000 0000 02 6162 07 6578616d706c65 00 0001 0001"),
            std::string((char*)buf, (size_t)n));

  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {"a..example", false},
      {".example", false},
      {"", false},
      {"example.", true},
      // 254 characters are the most a name may have.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'), false},
  };
  for (const Case& c : cases) {
    int r = Tuvo_DNSClient_BuildQuery(buf, sizeof buf, 1, c.host.c_str());
    EXPECT_EQ(c.ok, r > 0) << c.host.size() << " " << c.host;
  }
  // Too small an output never overruns.
  EXPECT_EQ(-1, Tuvo_DNSClient_BuildQuery(buf, 20, 1, "abcdefgh.example"));
}

TEST(DNSClientWire, ParsesCompressedNamesAndRejectsBadOnes) {
  std::string good = Reply(7, "host.example", 60, Ip(1, 2, 3, 4));
  Tuvo_DNSClient_Response r;
  ASSERT_EQ(0, Tuvo_DNSClient_ParseResponse((const uint8_t*)good.data(), (int)good.size(), &r));
  EXPECT_EQ(7, r.header.id);
  EXPECT_EQ(1, r.hasAnswer);
  EXPECT_STREQ("host.example", r.answer.name);
  EXPECT_EQ(60, r.answer.ttl);

  // Every proper prefix of a good reply is malformed.
  for (size_t n = 0; n < good.size(); n++)
    EXPECT_EQ(-1, Tuvo_DNSClient_ParseResponse((const uint8_t*)good.data(), (int)n, &r)) << n;

  std::string longName;  // 5 labels of 63: 319 characters, more than the name field holds
  for (int i = 0; i < 5; i++) longName += std::string(1, (char)63) + std::string(63, 'x');
  longName.push_back(0);
  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"pointer to itself", Header(7, 1, 0) + U16(0xC00C) + U16(1) + U16(1)},
      {"pointer forward", Header(7, 1, 0) + U16(0xC00E) + U16(1) + U16(1) + Name("a")},
      {"pointer outside", Header(7, 1, 0) + U16(0xCFFF) + U16(1) + U16(1)},
      {"two pointers looping", Header(7, 1, 1) + Question("a.b") + U16(0xC019) + U16(0xC017) + U16(1) + U16(1)},
      {"reserved label type", Header(7, 1, 0) + std::string(1, (char)0x41) + "a" + std::string(1, 0) + U16(1) + U16(1)},
      {"label runs past end", Header(7, 1, 0) + std::string(1, (char)20) + "abc"},
      {"zero byte in a label", Header(7, 1, 0) + std::string("\x03" "a\0x" "\x01" "b", 6) + std::string(1, 0) + U16(1) + U16(1)},
      {"name too long for field", Header(7, 1, 0) + longName + U16(1) + U16(1)},
      {"answer data past end", Header(7, 1, 1) + Question("a.b") + U16(0xC00C) + U16(1) + U16(1) + U32(5) + U16(40) + U32(1)},
      {"answer data over field", Header(7, 1, 1) + Question("a.b") + U16(0xC00C) + U16(16) + U16(1) + U32(5) + U16(300) + std::string(300, 'z')},
      {"more answers than present",
       Header(7, 1, 2) + Question("a.b") + U16(0xC00C) + U16(5) + U16(1) + U32(5) + U16(2) + U16(0xC00C)},
  };
  for (const Case& c : bad)
    EXPECT_EQ(-1, Tuvo_DNSClient_ParseResponse((const uint8_t*)c.bytes.data(), (int)c.bytes.size(), &r)) << c.what;
}

TEST_F(StandInTest, AnswersPendingThenKnownWithTtlFloor) {
  uint32_t a = 0;
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("box.test.example", &a));
  std::string query;
  unsigned id = TakeQuery(&query);
  EXPECT_EQ(Question("box.test.example"), query.substr(12));
  // Asking again while the query is in flight sends nothing new.
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("box.test.example", &a));
  std::string extra;
  EXPECT_FALSE(resolver_.Receive(&extra, nullptr, 20));

  Answer(Reply(id, "box.test.example", 0, Ip(192, 0, 2, 50)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("box.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 50), a);
  // A time-to-live of 0 is held for 10 s.
  g_now += 9999;
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("box.test.example", &a));
  g_now += 1;
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("box.test.example", &a));
  EXPECT_NE(id, TakeQuery()) << "each query of a name takes a new id";
  // Names are compared exactly.
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("BOX.test.example", &a));
}

TEST_F(StandInTest, StaleAddressIsKeptWhileRefreshesFail) {
  uint32_t a = 0;
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("api.test.example", &a));
  unsigned id = TakeQuery();
  Answer(Reply(id, "api.test.example", 30, Ip(192, 0, 2, 60)));
  Deliver();
  ASSERT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("api.test.example", &a));

  // Expired and not yet stale: a plain refresh that stays unanswered.
  g_now += 30000;
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("api.test.example", &a));
  TakeQuery();
  for (int i = 0; i < 99; i++) {
    g_now += 100;
    Pass();
  }
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("api.test.example", &a));
  g_now += 100;
  Pass();  // 10000 ms without answer: the last known address stays in use

  a = 0;
  EXPECT_EQ(TUVO_DNS_LAST_KNOWN, Tuvo_DNSClient_Resolve("api.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 60), a);
  unsigned refresh = TakeQuery();
  // While that refresh runs the address keeps coming, and nothing more is sent.
  g_now += 100;
  Pass();
  a = 0;
  EXPECT_EQ(TUVO_DNS_LAST_KNOWN, Tuvo_DNSClient_Resolve("api.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 60), a);
  std::string extra;
  EXPECT_FALSE(resolver_.Receive(&extra, nullptr, 20));

  // A slow answer to the refresh still makes the name fresh again.
  g_now += 3000;
  Pass();
  Answer(Reply(refresh, "api.test.example", 30, Ip(192, 0, 2, 61)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("api.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 61), a);
}

TEST_F(StandInTest, UnansweredNameFailsOnceThenRetries) {
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("gone.test.example", NULL));
  TakeQuery();
  for (int i = 0; i < 100; i++) {
    g_now += 100;
    Pass();
  }
  // The failure is reported once; the next call sends a new query.
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve("gone.test.example", NULL));
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("gone.test.example", NULL));
  TakeQuery();
  for (int i = 0; i < 100; i++) {
    g_now += 100;
    Pass();
  }
  // A failed entry left alone is freed after another 10 s.
  for (int i = 0; i < 100; i++) {
    g_now += 100;
    Pass();
  }
  EXPECT_EQ(nullptr, g_Tuvo_DNSClient->cache[0].host);
}

TEST_F(StandInTest, MalformedAndForeignRepliesChangeNothing) {
  uint32_t a = 0;
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("m.test.example", &a));
  unsigned id = TakeQuery();
  std::string q = Question("m.test.example");
  std::string good = Reply(id, "m.test.example", 60, Ip(192, 0, 2, 70));
  const std::string broken[] = {
      std::string(),
      good.substr(0, 11),
      good.substr(0, good.size() - 1),
      Header(id, 1, 1) + q + U16(0xC000 | 0x3FFF) + U16(1) + U16(1) + U32(60) + U16(4) + U32(1),
      Header(id, 1, 1) + q + U16(0xC00C) + U16(1) + U16(1) + U32(60) + U16(0xFFFF) + U32(1),
      Header(id, 60000, 0),
      Header(id, 1, 1) + q + U16(0xC00C) + U16(1) + U16(1) + U32(60) + U16(5) + U32(1) + "x",  // A of 5 bytes
      Header(id, 1, 0) + q,                     // no answer record
      Reply(id + 99, "m.test.example", 60, Ip(6, 6, 6, 6)),  // unknown id
      std::string(2048, '\xC0'),
  };
  for (const std::string& b : broken) {
    Answer(b);
    Deliver();
    EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("m.test.example", &a)) << tuvotest::ToHex(b.substr(0, 40));
  }
  // The right reply from another port than the resolver's is not a response.
  UdpPeer other;
  ASSERT_TRUE(other.SendTo(clientPort_, good));
  Deliver();
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("m.test.example", &a));

  Answer(good);
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("m.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 70), a);
}

TEST_F(StandInTest, UnsendableNamesFail) {
  std::string label64 = std::string(64, 'a') + ".example";
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve(label64.c_str(), NULL));
  std::string tooLong;
  while (tooLong.size() <= 254) tooLong += "abcdefghi.";
  tooLong += "example";
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve(tooLong.c_str(), NULL));
  // The never-sent entries are freed at the next poll.
  g_now += 100;
  Pass();
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) EXPECT_EQ(nullptr, g_Tuvo_DNSClient->cache[i].host);
}

// The real resolver: dnsmasq on loopback.
class DnsmasqTest : public DNSClientTest {
 protected:
  void SetUp() override {
    DNSClientTest::SetUp();
    port_ = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
    ASSERT_NE(0, port_);
    ASSERT_TRUE(tuvotest::StartDnsmasq(&dnsmasq_, port_,
                                       {"--address=/test.example/192.0.2.7",
                                        "--host-record=long.test.example,192.0.2.8,3600",
                                        "--host-record=target.other,192.0.2.9", "--cname=alias.other,target.other"},
                                       dir_.file("dnsmasq.log")))
        << dnsmasq_.Log();
    ASSERT_EQ(0, Tuvo_DNSClient_Initialize(kLoopback, port_));
  }
  TempDir dir_;
  ServerProcess dnsmasq_;
  uint16_t port_ = 0;
};

TEST_F(DnsmasqTest, ResolvesAndCachesWithTheServersTtl) {
  uint32_t a = 0;
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("box.test.example", &a));
  EXPECT_EQ(TUVO_DNS_KNOWN, ResolveUntilDone("box.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 7), a);

  EXPECT_EQ(TUVO_DNS_KNOWN, ResolveUntilDone("long.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 8), a);
  // 3600 s from the server: still fresh just before, refreshed after.
  g_now += 3590000;
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("long.test.example", &a));
  g_now += 10000;
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("long.test.example", &a));
  EXPECT_EQ(TUVO_DNS_KNOWN, ResolveUntilDone("long.test.example", &a));
}

TEST_F(DnsmasqTest, AliasChainResolvesToItsTarget) {
  uint32_t a = 0;
  EXPECT_EQ(TUVO_DNS_KNOWN, ResolveUntilDone("alias.other", &a));
  EXPECT_EQ(Ip(192, 0, 2, 9), a);
}

TEST_F(DnsmasqTest, RefusedNameFailsAfterTheQueryTimeout) {
  EXPECT_EQ(TUVO_DNS_PENDING, ResolveUntilDone("nowhere.other", NULL, 99));
  EXPECT_EQ(TUVO_DNS_FAILED, ResolveUntilDone("nowhere.other", NULL, 1));
}

TEST_F(DnsmasqTest, SeventeenthNameDoesNotFit) {
  uint32_t a = 0;
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    std::string host = "n" + std::to_string(i) + ".test.example";
    ASSERT_EQ(TUVO_DNS_KNOWN, ResolveUntilDone(host.c_str(), &a)) << host;
  }
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve("n16.test.example", &a));
  // Cached names keep answering.
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("n3.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 7), a);
}

TEST_F(StandInTest, RepliesCountOnlyWhileTheirQueryIsInFlight) {
  uint32_t a = 0;
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("bank.test.example", &a));
  unsigned id = TakeQuery();
  Answer(Reply(id, "bank.test.example", 300, Ip(192, 0, 2, 10)));
  Deliver();
  ASSERT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("bank.test.example", &a));
  const uint64_t answered = g_now;

  // A second reply under the answered id does not replace the address...
  g_now = answered + 60000;
  Answer(Reply(id, "bank.test.example", 300, Ip(6, 6, 6, 6)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("bank.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 10), a);
  // ...and a repeat late in the time-to-live does not keep it alive past its end.
  g_now = answered + 250000;
  Answer(Reply(id, "bank.test.example", 300, Ip(192, 0, 2, 10)));
  Deliver();
  g_now = answered + 300000;
  EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("bank.test.example", &a)) << "expired: asked again";
  TakeQuery();

  // The answer to a query that has timed out comes too late.
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("slow.test.example", &a));
  unsigned slow = TakeQuery();
  for (int i = 0; i < 100; i++) {
    g_now += 100;
    Pass();
  }
  Answer(Reply(slow, "slow.test.example", 300, Ip(6, 6, 6, 6)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_FAILED, Tuvo_DNSClient_Resolve("slow.test.example", &a));
}

TEST_F(StandInTest, ReplyMustRepeatTheQuestionAsked) {
  uint32_t a = 0;
  const std::string host = "box.test.example";
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve(host.c_str(), &a));
  unsigned id = TakeQuery();
  const uint32_t evil = Ip(6, 6, 6, 6);
  struct Case {
    const char* what;
    std::string bytes;
  } foreign[] = {
      {"another name", Reply(id, "evil.test.example", 300, evil)},
      {"a longer name", Reply(id, "box.test.example.evil", 300, evil)},
      {"type AAAA", Header(id, 1, 1) + Name(host) + U16(28) + U16(1) + ARecord(300, evil)},
      {"class CH", Header(id, 1, 1) + Name(host) + U16(1) + U16(3) + ARecord(300, evil)},
      {"no question", Header(id, 0, 1) + NamedARecord(host, 300, evil)},
      {"a second question", Header(id, 2, 1) + Question(host) + Question("evil.test.example") + ARecord(300, evil)},
  };
  for (const Case& c : foreign) {
    Answer(c.bytes);
    Deliver();
    EXPECT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve(host.c_str(), &a)) << c.what;
  }
  // The name comes back in another case: still the question asked.
  Answer(Reply(id, "BOX.Test.EXAMPLE", 300, Ip(192, 0, 2, 11)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve(host.c_str(), &a));
  EXPECT_EQ(Ip(192, 0, 2, 11), a);

  // A name asked with a trailing dot is answered without it.
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("dot.test.example.", &a));
  Answer(Reply(TakeQuery(), "dot.test.example", 300, Ip(192, 0, 2, 12)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("dot.test.example.", &a));
  EXPECT_EQ(Ip(192, 0, 2, 12), a);
}

TEST_F(StandInTest, ForeignDatagramsDoNotKeepTheAnswerWaiting) {
  uint32_t a = 0;
  UdpPeer other;
  ASSERT_TRUE(other.ok());
  // Junk of another sender and replies of the resolver that answer nothing,
  // then the answer: taken in the same poll.
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("one.test.example", &a));
  unsigned id = TakeQuery();
  for (int i = 0; i < 40; i++) ASSERT_TRUE(other.SendTo(clientPort_, "junk " + std::to_string(i)));
  for (int i = 0; i < 20; i++) Answer(Reply((id + 1 + i) & 0xFFFF, "one.test.example", 300, Ip(6, 6, 6, 6)));
  Answer(Reply(id, "one.test.example", 300, Ip(192, 0, 2, 13)));
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("one.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 13), a);

  // A longer run than one poll reads takes a second poll, not the time-out.
  ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve("two.test.example", &a));
  id = TakeQuery();
  for (int i = 0; i < 120; i++) ASSERT_TRUE(other.SendTo(clientPort_, std::string(12, (char)i)));
  Answer(Reply(id, "two.test.example", 300, Ip(192, 0, 2, 14)));
  Deliver();
  Deliver();
  EXPECT_EQ(TUVO_DNS_KNOWN, Tuvo_DNSClient_Resolve("two.test.example", &a));
  EXPECT_EQ(Ip(192, 0, 2, 14), a);
}

TEST_F(StandInTest, QueryIdsAreNotInSequence) {
  std::vector<unsigned> ids;
  for (int i = 0; i < 8; i++) {
    std::string host = "q" + std::to_string(i) + ".test.example";
    ASSERT_EQ(TUVO_DNS_PENDING, Tuvo_DNSClient_Resolve(host.c_str(), NULL));
    ids.push_back(TakeQuery());
  }
  int successors = 0;
  for (size_t i = 1; i < ids.size(); i++) successors += ids[i] == ((ids[i - 1] + 1) & 0xFFFF);
  EXPECT_LT(successors, 2) << "ids handed out in sequence can be guessed";
  // Queries in flight at the same time never share an id.
  std::vector<unsigned> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
}
