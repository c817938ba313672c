#include "NTPClient/NTPClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoBuildConfig.h"
#include "portability/portability.h"

using tuvotest::ServerProcess;
using tuvotest::TempDir;
using tuvotest::UdpPeer;

namespace {

struct Result {
  int calls = 0;
  uint8_t error = 0xFF;
  uint64_t serverTime = 1;
  NTPClient* client = nullptr;
  bool disposeInCallback = false;
};

void OnTime(NTPClient* client, uint64_t now, uint8_t error, void* context, uint64_t serverTime) {
  Result* r = (Result*)context;
  r->calls++;
  r->error = error;
  r->serverTime = serverTime;
  r->client = client;
  if (r->disposeInCallback) NTPClient_Dispose(client);
}

// A server's answer to request: its transmit timestamp comes back as the origin.
std::string Answer(const std::string& request, uint32_t seconds, size_t size = 48) {
  std::string p(size, '\0');
  if (size >= 32 && request.size() >= 48) p.replace(24, 8, request, 40, 8);
  p[0] = 0x1C;  // server reply, version 3
  if (size >= 2) p[1] = 2;  // stratum
  if (size >= 44) {
    p[40] = (char)(seconds >> 24);
    p[41] = (char)(seconds >> 16);
    p[42] = (char)(seconds >> 8);
    p[43] = (char)seconds;
  }
  if (size >= 48) p[44] = (char)0x80;  // half a second, dropped
  return p;
}

class NTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, NTPClient_InitializePtr(&client_));
  }
  void TearDown() override {
    NTPClient_DisposePtr(&client_);
    StateMachineWorker_Dispose();
  }
  void Pass() { StateMachineWorker_Work(&now_); }
  // Passes until the callback came (or the passes run out).
  void RunUntilCalled(const Result& r, int passes = 3000) {
    for (int i = 0; i < passes && r.calls == 0; i++) {
      now_ += 10;
      Pass();
      usleep(1000);
    }
  }
  // Passes until the stand-in server has the client's request (at most 10
  // passes); the request, empty when none came, and where it came from.
  std::string AwaitRequest(UdpPeer& server, uint16_t* from) {
    std::string request;
    for (int i = 0; i < 10 && request.empty(); i++) {
      now_ += 10;
      Pass();
      server.Receive(&request, from, 20);
    }
    return request;
  }
  NTPClient* client_ = nullptr;
  uint64_t now_ = 5000000;
};

}  // namespace

TEST(NTPClientConversion, TransmitSecondsToUnixMilliseconds) {
  struct Case {
    uint32_t seconds;
    uint64_t ms;
  } cases[] = {
      {3913056000u, 1704067200000ull},  // 2024-01-01
      {2208988800u, 0ull},              // 1970-01-01
      {0u, 2085978496000ull},           // just after the 2036 era change
      {0xFFFFFFFFu, 2085978495000ull},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ms, NTPClient_ToUnixMS(c.seconds)) << c.seconds;
}

TEST_F(NTPClientTest, ChronydAnswersWithItsTransmitTime) {
  TempDir dir;
  uint16_t port = tuvotest::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_TRUE(tuvotest::WriteFile(dir.file("chrony.conf"),
                                  "local stratum 1\nallow 127.0.0.1\nbindaddress 127.0.0.1\ncmdport 0\nport " +
                                      std::to_string(port) + "\npidfile " + dir.file("chronyd.pid") + "\n"));
  ServerProcess chronyd;
  // -x: serve time without ever touching the machine's clock.
  ASSERT_TRUE(chronyd.Start({"chronyd", "-d", "-x", "-u", "root", "-f", dir.file("chrony.conf")}, dir.file("chronyd.log")));
  ASSERT_EQ(0, NTPClient_SetServer(client_, "127.0.0.1", port));

  // Ready once it answers a request of our own.
  UdpPeer probe;
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    probe.SendTo(port, std::string("\x1B") + std::string(47, '\0'));
    std::string reply;
    up = probe.Receive(&reply, nullptr, 50) && reply.size() == 48;
  }
  ASSERT_TRUE(up) << chronyd.Log();

  Result r;
  ASSERT_EQ(0, NTPClient_Get(client_, &r, OnTime));
  RunUntilCalled(r);
  ASSERT_EQ(1, r.calls);
  for (int i = 0; i < 3; i++) Pass();  // back to idle
  ASSERT_EQ(0, r.error) << chronyd.Log();
  EXPECT_EQ(client_, r.client);
  EXPECT_EQ(0u, r.serverTime % 1000) << "whole seconds";
  // chronyd serves the machine's own clock.
  uint64_t wall = SystemTimeMS(NULL);
  EXPECT_LT(r.serverTime, wall + 60000);
  EXPECT_GT(r.serverTime + 60000, wall);
  EXPECT_EQ(NTPCLIENT_STATE_IDLE, client_->state);
  EXPECT_EQ(nullptr, client_->udp);
  EXPECT_EQ(nullptr, client_->task);
}

TEST_F(NTPClientTest, StandInAnswersOfWrongLengthAreIgnored) {
  UdpPeer server;
  ASSERT_EQ(0, NTPClient_SetServer(client_, "127.0.0.1", server.port()));
  Result r;
  ASSERT_EQ(0, NTPClient_Get(client_, &r, OnTime));
  EXPECT_EQ(1, NTPClient_Get(client_, &r, OnTime)) << "a query is in progress";
  uint16_t from = 0;
  std::string request = AwaitRequest(server, &from);
  ASSERT_EQ(48u, request.size());
  EXPECT_EQ(std::string("\x1B") + std::string(39, '\0'), request.substr(0, 40));

  for (size_t size : {47u, 49u, 0u}) {
    ASSERT_TRUE(server.SendTo(from, Answer(request, 3913056000u, size)));
    usleep(2000);
    for (int i = 0; i < 3; i++) {
      now_ += 10;
      Pass();
    }
    EXPECT_EQ(0, r.calls) << size;
    EXPECT_EQ(NTPCLIENT_STATE_WAITING, client_->state);
  }
  ASSERT_TRUE(server.SendTo(from, Answer(request, 3913056000u)));
  RunUntilCalled(r);
  EXPECT_EQ(1, r.calls);
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(1704067200000ull, r.serverTime);
  now_ += 10;
  Pass();
  EXPECT_EQ(NTPCLIENT_STATE_IDLE, client_->state);

  // A second query runs the same way.
  Result r2;
  ASSERT_EQ(0, NTPClient_Get(client_, &r2, OnTime));
  request = AwaitRequest(server, &from);
  ASSERT_TRUE(server.SendTo(from, Answer(request, 0)));
  RunUntilCalled(r2);
  EXPECT_EQ(2085978496000ull, r2.serverTime);
}

// Answers a time client must not set a clock by, from a stand-in server on
// loopback: each ends its query with the error flag and a line naming the
// cause; only the sound ones hand over their transmit time.
TEST_F(NTPClientTest, OnlySoundServerAnswersHandOverATime) {
  struct Case {
    const char* name;
    uint8_t first;  // leap indicator, version, mode
    uint8_t stratum;
    const char* refid;  // reference id, the kiss code at stratum 0
    uint32_t seconds, fraction;
    bool sound;
    const char* line;  // the cause logged
  } cases[] = {
      {"server, stratum 2", 0x1C, 2, "GPS\0", 3913056000u, 0x80000000u, true, nullptr},
      {"mode 3 (a client's)", 0x1B, 2, "GPS\0", 3913056000u, 0, false, "answer of mode 3 is not a server's"},
      {"mode 5 (broadcast)", 0x1D, 2, "GPS\0", 3913056000u, 0, false, "answer of mode 5 is not a server's"},
      {"kiss RATE", 0xDC, 0, "RATE", 0, 0, false, "kiss-of-death \"RATE\""},
      {"kiss DENY with a time", 0x1C, 0, "DENY", 3913056000u, 0, false, "kiss-of-death \"DENY\""},
      {"kiss of unprintable bytes", 0x1C, 0, "\x01\xff" "AB", 3913056000u, 0, false, "kiss-of-death \"??AB\""},
      {"stratum 1", 0x1C, 1, "PPS\0", 3913056000u, 0, true, nullptr},
      {"stratum 15", 0x1C, 15, "\x7f\0\0\x01", 3913056000u, 0, true, nullptr},
      {"stratum 16", 0x1C, 16, "\0\0\0\0", 3913056000u, 0, false, "answer of stratum 16"},
      {"leap 3 (unsynchronised)", 0xDC, 2, "GPS\0", 3913056000u, 0, false, "not synchronised (leap indicator 3)"},
      {"leap 1 (a second added today)", 0x5C, 2, "GPS\0", 3913056000u, 0, true, nullptr},
      {"transmit 0", 0x1C, 2, "GPS\0", 0, 0, false, "answer without a transmit time"},
      {"transmit 0 s and a fraction (2036)", 0x24, 2, "GPS\0", 0, 1, true, nullptr},
  };
  UdpPeer server;
  ASSERT_EQ(0, NTPClient_SetServer(client_, "127.0.0.1", server.port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tuvotest::LogCapture log;
    Result r;
    ASSERT_EQ(0, NTPClient_Get(client_, &r, OnTime));
    uint16_t from = 0;
    std::string request = AwaitRequest(server, &from);
    ASSERT_EQ(48u, request.size());
    std::string p = Answer(request, 0);
    p[0] = (char)c.first;
    p[1] = (char)c.stratum;
    memcpy(&p[12], c.refid, 4);
    for (int i = 0; i < 4; i++) {
      p[40 + i] = (char)(c.seconds >> (24 - 8 * i));
      p[44 + i] = (char)(c.fraction >> (24 - 8 * i));
    }
    ASSERT_TRUE(server.SendTo(from, p));
    RunUntilCalled(r);
    ASSERT_EQ(1, r.calls);
    if (c.sound) {
      EXPECT_EQ(0, r.error);
      EXPECT_EQ(NTPClient_ToUnixMS(c.seconds), r.serverTime);
      EXPECT_FALSE(log.Contains("no time taken"));
    } else {
      EXPECT_EQ(1, r.error);
      EXPECT_EQ(0u, r.serverTime);
      EXPECT_EQ(1u, log.Count(c.line)) << "the cause is named";
      EXPECT_TRUE(log.Contains("no time taken"));
    }
    now_ += 10;
    Pass();
    EXPECT_EQ(NTPCLIENT_STATE_IDLE, client_->state);
  }
}

// Only the answer to the request in flight sets a time: it echoes the
// request's transmit timestamp, a nonce each query draws anew, and it comes
// from the server asked.
TEST_F(NTPClientTest, OnlyTheAnswerToTheRequestInFlightIsTaken) {
  UdpPeer server;
  ASSERT_EQ(0, NTPClient_SetServer(client_, "127.0.0.1", server.port()));
  Result first;
  ASSERT_EQ(0, NTPClient_Get(client_, &first, OnTime));
  uint16_t from = 0;
  std::string previous = AwaitRequest(server, &from);
  ASSERT_EQ(48u, previous.size());
  EXPECT_NE(std::string(8, '\0'), previous.substr(40, 8)) << "the request carries a nonce";
  ASSERT_TRUE(server.SendTo(from, Answer(previous, 3913056000u)));
  RunUntilCalled(first);
  ASSERT_EQ(0, first.error);
  now_ += 10;
  Pass();

  tuvotest::LogCapture log;
  Result r;
  ASSERT_EQ(0, NTPClient_Get(client_, &r, OnTime));
  std::string request = AwaitRequest(server, &from);
  ASSERT_EQ(48u, request.size());
  EXPECT_NE(previous.substr(40, 8), request.substr(40, 8)) << "each query draws a new nonce";
  std::string zero(48, '\0');
  std::string other = request;
  other[47] ^= 1;
  const std::string stray[] = {
      Answer(previous, 1000u),  // the answer to the query before, repeated
      Answer(zero, 1000u),      // no origin at all
      Answer(other, 1000u),     // one bit off
  };
  for (const std::string& s : stray) ASSERT_TRUE(server.SendTo(from, s));
  // The right answer from another port than the server's never reaches the client.
  UdpPeer elsewhere;
  ASSERT_TRUE(elsewhere.SendTo(from, Answer(request, 1000u)));
  for (int i = 0; i < 5; i++) {
    usleep(2000);
    now_ += 10;
    Pass();
  }
  EXPECT_EQ(0, r.calls);
  EXPECT_EQ(NTPCLIENT_STATE_WAITING, client_->state);
  EXPECT_EQ(1u, log.Count("does not answer the request")) << "logged once per query";

  // A burst of stray datagrams before the answer does not hold it back.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(server.SendTo(from, Answer(previous, 1000u)));
  ASSERT_TRUE(server.SendTo(from, Answer(request, 3913056000u)));
  usleep(5000);
  now_ += 10;
  Pass();
  EXPECT_EQ(1, r.calls);
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(1704067200000ull, r.serverTime);
}

TEST_F(NTPClientTest, UnansweredQueryIsGivenUp) {
  UdpPeer server;
  ASSERT_EQ(0, NTPClient_SetServer(client_, "127.0.0.1", server.port()));
  Result r;
  ASSERT_EQ(0, NTPClient_Get(client_, &r, OnTime));
  now_ += 10;
  Pass();  // connect
  for (int i = 0; i < 99; i++) {
    now_ += 100;
    Pass();
  }
  EXPECT_EQ(0, r.calls);
  EXPECT_EQ(1, NTPClient_Get(client_, &r, OnTime));
  now_ += 100;
  Pass();
  EXPECT_EQ(1, r.calls);
  EXPECT_EQ(1, r.error);
  EXPECT_EQ(0u, r.serverTime);
  now_ += 10;
  Pass();
  EXPECT_EQ(NTPCLIENT_STATE_IDLE, client_->state);
}

TEST_F(NTPClientTest, UnresolvableServerGivesAnError) {
  // No DNS client runs: the name fails at once.
  ASSERT_EQ(0, NTPClient_SetServer(client_, "ntp.test.example", 123));
  Result r;
  ASSERT_EQ(0, NTPClient_Get(client_, &r, OnTime));
  RunUntilCalled(r);
  EXPECT_EQ(1, r.calls);
  EXPECT_EQ(1, r.error);
  EXPECT_EQ(0u, r.serverTime);
  std::string tooLong(300, 'h');
  EXPECT_EQ(-1, NTPClient_SetServer(client_, tooLong.c_str(), 123));
}

TEST_F(NTPClientTest, DisposeFromTheCallbackFreesAtTheNextTurn) {
  UdpPeer server;
  NTPClient* c = client_;
  client_ = nullptr;  // the callback takes it over
  ASSERT_EQ(0, NTPClient_SetServer(c, "127.0.0.1", server.port()));
  Result r;
  r.disposeInCallback = true;
  ASSERT_EQ(0, NTPClient_Get(c, &r, OnTime));
  uint16_t from = 0;
  std::string request = AwaitRequest(server, &from);
  ASSERT_TRUE(server.SendTo(from, Answer(request, 3913056000u)));
  RunUntilCalled(r);
  ASSERT_EQ(1, r.calls);
  EXPECT_EQ(NTPCLIENT_STATE_FREE, c->state);
  now_ += 10;
  Pass();  // freed here (the sanitizer reports a leak or a use after free otherwise)
  for (int i = 0; i < 3; i++) Pass();
}

TEST(NTPClientGlobal, CreatedOnceAndReleased) {
  EXPECT_EQ(-1, NTPClient_Get(NULL, NULL, NULL)) << "no global client yet";
  ASSERT_EQ(0, NTPClient_InitializeGlobal());
  EXPECT_EQ(1, NTPClient_InitializeGlobal());
  EXPECT_STREQ(TUVO_DEFAULT_NTP_SERVER, g_NTPClient->server);
  EXPECT_EQ(123, g_NTPClient->port);
  ASSERT_EQ(0, NTPClient_SetServer(NULL, "127.0.0.1", 1230));
  EXPECT_EQ(1230, g_NTPClient->port);
  NTPClient_DisposeGlobal();
  EXPECT_EQ(nullptr, g_NTPClient);
  NTPClient_DisposeGlobal();
  // An idle client marked for freeing is freed at once (no task would come).
  NTPClient* c = NULL;
  ASSERT_EQ(0, NTPClient_InitializePtr(&c));
  NTPClient_Dispose(c);
}
