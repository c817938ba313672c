#include "vOvi/vOviLink.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "NetTestSupport.h"
#include "crc16/crc16.h"
#include "portability/portability.h"

using tuvotest::HexBytes;
using tuvotest::ToHex;

namespace {

// A byte port driven by the test: reads hand out the scripted chunks (at most
// what the link asks for), writes are collected, and open answers from a script.
struct ScriptPort {
  std::deque<std::string> input;
  std::string output;
  std::vector<int> readSizes;
  int writeLimit = 1 << 30;
  std::deque<int> openResults;  // empty: 0
  int opens = 0;
  int closes = 0;

  static int Open(void* c) {
    ScriptPort* p = (ScriptPort*)c;
    p->opens++;
    if (p->openResults.empty()) return 0;
    int r = p->openResults.front();
    p->openResults.pop_front();
    return r;
  }
  static int Read(void* c, void* buffer, int size) {
    ScriptPort* p = (ScriptPort*)c;
    p->readSizes.push_back(size);
    if (p->input.empty()) return 0;
    std::string& chunk = p->input.front();
    int n = (int)std::min<size_t>((size_t)size, chunk.size());
    memcpy(buffer, chunk.data(), (size_t)n);
    chunk.erase(0, (size_t)n);
    if (chunk.empty()) p->input.pop_front();
    return n;
  }
  static int Write(void* c, const void* data, int length) {
    ScriptPort* p = (ScriptPort*)c;
    int n = std::min(length, p->writeLimit);
    p->output.append((const char*)data, (size_t)n);
    return n;
  }
  static int Close(void* c) {
    ((ScriptPort*)c)->closes++;
    return 0;
  }
  std::string TakeOutput() {
    std::string o = output;
    output.clear();
    return o;
  }
};

// The layer above: collects received bodies and offers queued bodies to send.
struct Upper {
  std::vector<std::string> received;
  std::vector<int> receivedState;
  std::deque<std::string> toSend;
  int asked = 0;

  static int Received(void* c, ComMessage* m, uint64_t) {
    Upper* u = (Upper*)c;
    u->received.push_back(std::string((const char*)m->body.readPtr, m->body.unread));
    u->receivedState.push_back(m->state);
    return 1;
  }
  static int Next(void* c, ComMessage* m, uint64_t) {
    Upper* u = (Upper*)c;
    u->asked++;
    if (u->toSend.empty()) return 0;
    EXPECT_EQ(ComMessage_ProtoType_VOVI, m->proto);
    EXPECT_EQ(500u, m->body.capacity);
    Buffer_AddBuffer(&m->body, u->toSend.front().data(), (uint32_t)u->toSend.front().size());
    u->toSend.pop_front();
    return 1;
  }
};

struct HookLog {
  std::vector<int> events;
  static void Hook(void* c, int event, uint64_t) { ((HookLog*)c)->events.push_back(event); }
};

std::string Frame(uint8_t kind, const std::string& body) {
  vOviLinkBuffer b;
  memset(&b, 0, sizeof b);
  vOviLink_ResetBuffer(&b);
  memcpy(b.frame + VOVILINK_HEADER_SIZE, body.data(), body.size());
  b.length = (uint16_t)body.size();
  vOviLink_PrepareBuffer(&b, kind);
  return std::string((const char*)b.frame, b.length);
}

const std::string kKeepalive = HexBytes("AA 00 00 BA 61");
const std::string kRequest = HexBytes("AB 00 00 E0 BD");
const std::string kGrant = HexBytes("AC 00 00 6C B8");

class vOviLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(true); }
  // withOpen: the port has an open operation (it starts closed and opens on the first pass).
  void Make(bool withOpen) {
    ASSERT_EQ(0, vOviLink_Initialize(&link_, &port_, withOpen ? ScriptPort::Open : NULL, ScriptPort::Read,
                                     ScriptPort::Write, ScriptPort::Close));
    // Read after the link stamped its own deadlines, so the test clock is never
    // behind them (a millisecond tick in between moved the first keepalive).
    now_ = SystemMonotonicMS(NULL);
    link_.upper.context = &upper_;
    link_.upper.MessageReceived = Upper::Received;
    link_.upper.NextMessage = Upper::Next;
    link_.stateHookContext = &hooks_;
    link_.stateHook = HookLog::Hook;
  }
  void Pass(uint64_t advance = 0) {
    now_ += advance;
    vOviLink_Work(&link_, NULL, now_);
  }
  // Passes every step ms over a span; returns what was written.
  std::string Run(uint64_t span, uint64_t step = 50) {
    for (uint64_t t = 0; t < span; t += step) Pass(step);
    return port_.TakeOutput();
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
  }
  vOviLink link_;
  ScriptPort port_;
  Upper upper_;
  HookLog hooks_;
  uint64_t now_ = 0;
};

}  // namespace

TEST(vOviLinkFrame, ExactBytesOfEveryKind) {
  EXPECT_EQ(ToHex(kKeepalive), ToHex(Frame(0xAA, "")));
  EXPECT_EQ(ToHex(kRequest), ToHex(Frame(0xAB, "")));
  EXPECT_EQ(ToHex(kGrant), ToHex(Frame(0xAC, "")));
  EXPECT_EQ("FF 00 03 32 A4 01 02 03 9D 3B", ToHex(Frame(0xFF, HexBytes("01 02 03"))));
  EXPECT_EQ("FF 00 00 00 3F", ToHex(Frame(0xFF, "")));
  std::string big(500, '\x5A');
  std::string f = Frame(0xFF, big);
  EXPECT_EQ(507u, f.size());
  EXPECT_EQ(HexBytes("FF 01 F4"), f.substr(0, 3));
}

TEST_F(vOviLinkTest, ReceivesFramesThroughJunkSplitsAndErrors) {
  std::string data = Frame(0xFF, HexBytes("01 02 03"));
  std::string bad = data;
  bad[6] ^= 0x40;  // one body byte changed: body CRC error
  std::string badHeader = data;
  badHeader[4] ^= 0x01;
  // 501 bytes announced, with a valid header CRC.
  std::string tooLong = HexBytes("FF 01 F5");
  uint16_t crc = crc16(0xFFFF, tooLong.data(), 3);
  tooLong.push_back((char)(crc >> 8));
  tooLong.push_back((char)crc);

  Pass();  // opens the port
  ASSERT_EQ(1, link_.isOpen);
  struct Step {
    const char* what;
    std::vector<std::string> chunks;  // one read per pass
    std::vector<std::string> delivered;
    uint32_t frames;  // valid frames of any kind seen by this step
    uint32_t errors;
  } steps[] = {
      {"keepalive after junk", {HexBytes("00") + kKeepalive}, {}, 1, 0},
      {"data frame", {data}, {HexBytes("01 02 03")}, 1, 0},
      {"empty data frame", {HexBytes("FF 00 00 00 3F")}, {""}, 1, 0},
      {"body CRC error, then a good frame", {bad + data}, {HexBytes("01 02 03")}, 1, 1},
      {"header CRC error, then a good frame", {badHeader + data}, {HexBytes("01 02 03")}, 1, 1},
      {"split after 3 bytes", {data.substr(0, 3), data.substr(3)}, {HexBytes("01 02 03")}, 1, 0},
      {"one byte per read", {}, {HexBytes("01 02 03")}, 1, 0},
      {"501-byte header dropped, next frame arrives", {tooLong + std::string(20, '\x11') + data},
       {HexBytes("01 02 03")}, 1, 0},
      {"junk between frames", {HexBytes("12 34 56") + data + HexBytes("00 99") + data},
       {HexBytes("01 02 03"), HexBytes("01 02 03")}, 2, 0},
  };
  steps[6].chunks.clear();
  for (char c : data) steps[6].chunks.push_back(std::string(1, c));
  for (Step& s : steps) {
    upper_.received.clear();
    uint32_t framesBefore = link_.framesReceived;
    uint32_t errorsBefore = link_.rx.errors + link_.rx.lastErrors;
    link_.statisticsDeadline = 0;  // keep the error counter of this step
    for (const std::string& c : s.chunks) {
      port_.input.push_back(c);
      Pass(1);
    }
    EXPECT_EQ(s.delivered, upper_.received) << s.what;
    EXPECT_EQ(s.frames, link_.framesReceived - framesBefore) << s.what;
    EXPECT_EQ(s.errors, link_.rx.errors + link_.rx.lastErrors - errorsBefore) << s.what;
    for (int st : upper_.receivedState) EXPECT_EQ(ComMessage_State_RECEIVED, st);
  }
  // A valid frame moves the silence allowance.
  EXPECT_EQ(now_ + VOVILINK_SILENCE_MS, link_.receiveDeadline);
}

TEST_F(vOviLinkTest, ReadsAtMost512BytesPerPass) {
  Pass();
  std::string frame = Frame(0xFF, std::string(300, 'q'));  // 307 bytes
  port_.input.push_back(frame + frame + frame);             // 921 bytes waiting
  port_.readSizes.clear();
  Pass(1);
  ASSERT_FALSE(port_.readSizes.empty());
  for (int size : port_.readSizes) EXPECT_EQ(512, size);
  EXPECT_EQ(1u, upper_.received.size()) << "only the first 512 bytes are read";
  Pass(1);
  EXPECT_EQ(3u, upper_.received.size());
}

TEST_F(vOviLinkTest, KeepaliveEverySecondWhileIdle) {
  link_.upper.NextMessage = NULL;
  Pass();
  EXPECT_EQ(ToHex(kKeepalive), ToHex(port_.TakeOutput())) << "the first pass sends one";
  std::string out = Run(999, 1);
  EXPECT_EQ("", out);
  out = Run(5000, 10);
  EXPECT_EQ(5u, Count(out, kKeepalive));
  EXPECT_EQ(out.size(), 5 * kKeepalive.size());
}

TEST_F(vOviLinkTest, SendsDataPulledFromAboveOneFrameAtATime) {
  Pass();
  port_.TakeOutput();
  upper_.toSend = {HexBytes("01 02 03"), HexBytes("04 05")};
  port_.writeLimit = 4;  // the port takes 4 bytes per call
  upper_.asked = 0;
  Pass(1);
  EXPECT_EQ(1, upper_.asked);
  // The first frame (10 bytes) needs three writes; nothing more is pulled meanwhile.
  Pass(1);
  Pass(1);
  EXPECT_EQ(1, upper_.asked);
  EXPECT_EQ("FF 00 03 32 A4 01 02 03 9D 3B", ToHex(port_.output));
  Pass(1);
  EXPECT_EQ(2, upper_.asked);
  EXPECT_EQ(ToHex(Frame(0xFF, HexBytes("01 02 03")) + Frame(0xFF, HexBytes("04 05"))), ToHex(Run(20, 1)));
  // While data flows no keepalive is due; once idle they come again.
  std::string out = Run(1500, 10);
  EXPECT_EQ(1u, Count(out, kKeepalive));
}

TEST_F(vOviLinkTest, SendHandshakeOncePeerAsks) {
  Pass();
  port_.TakeOutput();
  Pass(10);
  // The peer asks to send: answered with a grant in the same pass.
  port_.input.push_back(kRequest);
  Pass(10);
  EXPECT_EQ(1, link_.peerHandshake);
  EXPECT_EQ(ToHex(kGrant), ToHex(port_.TakeOutput()));

  // From now on data waits for a grant to this link's own request.
  upper_.toSend = {HexBytes("07")};
  upper_.asked = 0;
  Pass(10);
  EXPECT_EQ(ToHex(kRequest), ToHex(port_.TakeOutput()));
  EXPECT_EQ(0, upper_.asked);
  Run(500, 10);
  EXPECT_EQ(0, upper_.asked) << "no data without a grant";
  port_.input.push_back(kGrant);
  Pass(10);
  EXPECT_EQ(ToHex(Frame(0xFF, HexBytes("07"))), ToHex(port_.TakeOutput()));
  // Each data frame is preceded by a request of its own.
  Pass(10);
  EXPECT_EQ(ToHex(kRequest), ToHex(port_.TakeOutput()));

  // A request that gets no grant: nothing is sent, and about a second later it is asked again.
  upper_.toSend = {HexBytes("08")};
  std::string out = Run(1100, 10);
  EXPECT_EQ(std::string::npos, out.find(Frame(0xFF, HexBytes("08"))));
  EXPECT_GE(Count(out, kRequest), 1u);
  // Idle in handshake mode: the request/grant exchange replaces the keepalive.
  upper_.toSend.clear();
  out = Run(3000, 10);
  EXPECT_EQ(0u, Count(out, kKeepalive));
  EXPECT_GE(Count(out, kRequest), 2u);
}

TEST_F(vOviLinkTest, ReopensAfterSilenceAndRetriesOpening) {
  EXPECT_EQ(0, link_.isOpen);
  port_.openResults = {2, 2, 0};
  Pass();
  Pass(1);
  EXPECT_EQ(0, link_.isOpen) << "still opening";
  Pass(1);
  EXPECT_EQ(1, link_.isOpen);
  EXPECT_EQ(3, port_.opens);
  EXPECT_EQ(std::vector<int>({VOVILINK_EVENT_OPENED}), hooks_.events);

  // A frame at 5 s keeps it open past 6 s.
  Pass(5000);
  port_.input.push_back(kKeepalive);
  Pass(1);
  Pass(5999);
  EXPECT_EQ(0, port_.closes);
  // 6000 ms of silence: closed and opened again.
  Pass(1);
  EXPECT_EQ(1, port_.closes);
  EXPECT_EQ(4, port_.opens);
  EXPECT_EQ(std::vector<int>({VOVILINK_EVENT_OPENED, VOVILINK_EVENT_CLOSED, VOVILINK_EVENT_OPENED}), hooks_.events);

  // A failing open is tried again only 6000 ms later.
  hooks_.events.clear();
  port_.openResults = {-1, 0};
  Pass(6000);
  EXPECT_EQ(0, link_.isOpen);
  EXPECT_EQ(std::vector<int>({VOVILINK_EVENT_CLOSED, VOVILINK_EVENT_CLOSED}), hooks_.events);
  int opens = port_.opens;
  Pass(5999);
  EXPECT_EQ(opens, port_.opens);
  Pass(1);
  EXPECT_EQ(1, link_.isOpen);
}

TEST_F(vOviLinkTest, DirectionsAndHold) {
  Make(false);
  EXPECT_EQ(1, link_.isOpen) << "a port without open operation is open at once";
  // Receive disabled: the keepalives it writes keep the port open.
  link_.rx.enabled = 0;
  link_.upper.NextMessage = NULL;
  Run(20000, 100);
  EXPECT_EQ(0, port_.closes);
  // Hold: nothing is sent.
  link_.transmitHold = 1;
  EXPECT_EQ("", Run(3000, 100));
  link_.transmitHold = 0;
  // Both directions off: the port closes and stays closed.
  link_.tx.enabled = 0;
  Pass(1);
  EXPECT_EQ(1, port_.closes);
  EXPECT_EQ(0, link_.isOpen);
  Run(20000, 500);
  EXPECT_EQ(1, port_.closes);
  EXPECT_EQ(0, link_.isOpen);
  EXPECT_EQ("", port_.output);
}

TEST_F(vOviLinkTest, MaxSizeAsksTheLowerNeighbour) {
  EXPECT_EQ(500, vOviLink_GetMaxSize(&link_, NULL));
  link_.lower.GetMaxSize = [](void*, ComMessage*) { return 200; };
  EXPECT_EQ(200, vOviLink_GetMaxSize(&link_, NULL));
  vOviLink* p = NULL;
  ASSERT_EQ(0, vOviLink_InitializePtr(NULL, NULL, NULL, NULL, NULL, &p));
  vOviLink_Work(p, NULL, SystemMonotonicMS(NULL));  // no port operations at all: nothing breaks
  vOviLink_DisposePtr(&p);
  EXPECT_EQ(nullptr, p);
}
