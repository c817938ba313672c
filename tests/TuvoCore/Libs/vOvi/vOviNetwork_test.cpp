#include "vOvi/vOviNetwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "portability/portability.h"

using tuvotest::HexBytes;
using tuvotest::ToHex;

namespace {

std::string Norm(const std::string& hex) { return ToHex(HexBytes(hex)); }

std::string Written(const ComMessage& m) { return std::string((const char*)m.body.data, m.body.length); }
std::string Unread(const ComMessage& m) { return std::string((const char*)m.body.readPtr, m.body.unread); }

// An outgoing message in a growing body of its own.
struct OutMessage {
  ComMessage m;
  explicit OutMessage(int type) { ComMessage_Initialize(&m, type, -1); }
  ~OutMessage() { ComMessage_Dispose(&m); }
};

// A received packet wrapped the way a link hands it up.
struct InPacket {
  std::string bytes;
  ComMessage m;
  explicit InPacket(const std::string& b) : bytes(b) {
    ComMessage_Clear(&m);
    m.state = ComMessage_State_RECEIVED;
    Buffer_Set(&m.body, bytes.data(), (uint32_t)bytes.size());
    Buffer_ForwardWrite(&m.body, (uint32_t)bytes.size());
  }
};

// Stands in for the routing layer above the network layer.
struct Upper {
  int received = 0;
  int answer = 1;
  ComMessage last;
  std::string lastPayload;
  // Outgoing message offered to the network layer (NULL: nothing to send).
  ComMessage* offer = nullptr;
  int pulls = 0;

  static int Received(void* c, ComMessage* m, uint64_t now) {
    Upper* u = (Upper*)c;
    u->received++;
    u->last = *m;
    u->lastPayload = Unread(*m);
    return u->answer;
  }
  static int Next(void* c, ComMessage* out, uint64_t now) {
    Upper* u = (Upper*)c;
    u->pulls++;
    if (u->offer == nullptr) return 0;
    return ComMessage_Copy(out, u->offer) == 0 ? 1 : 0;
  }
  void Wire(vOviNetwork* n) {
    n->upper.context = this;
    n->upper.MessageReceived = Received;
    n->upper.NextMessage = Next;
  }
};

void SetString(ComValue* v, const char* text) { ASSERT_EQ(0, ComValue_SetString(v, text, 0)); }

// Every header field present, with known wire forms.
void FillAll(ComMessage* m) {
  m->type = ComMessage_Type_Request;
  m->proto = ComMessage_ProtoType_VOVI;
  m->content = ComMessage_Content_JSON;
  m->hops = 4;
  m->highSpeed = 1;
  ComValue_SetUInt16(&m->id, 0x1234);
  ComValue_SetUInt32(&m->sequence, 0xA1B2C3D4u);
  ComValue_SetUInt8(&m->network, 7);
  uint8_t u[16];
  for (int i = 0; i < 16; i++) u[i] = (uint8_t)i;
  ComValue_SetUUID(&m->src, u);
  const uint8_t e[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ComValue_SetE48ID(&m->dst, e);
  SetString(&m->function, "Core");
  SetString(&m->channel, "Services");
  SetString(&m->method, "Read");
  ComValue_SetUInt16(&m->segment.id, 7);
  m->segment.address = 0x01020304u;
  m->segment.size = 0x0A0B0C0Du;
  m->cryptography.RSA_Signed = 1;
  m->cryptography.AES_Encrypted = 1;
  Buffer_AddBuffer(&m->body, "hi", 2);
}

const char* kAllFieldsPacket =
    "01 FF 07 05 08 01 02"                                   // version, flags, hops+1, type, proto, content
    "02 12 34"                                               // id UI16
    "03 A1 B2 C3 D4"                                         // sequence UI32
    "01 07"                                                  // network UI8
    "0E 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"     // source UUID
    "0F 11 22 33 44 55 66"                                   // destination E48ID
    "0C 43 6F 72 65 00"                                      // function "Core"
    "0C 53 65 72 76 69 63 65 73 00"                          // channel "Services"
    "0C 52 65 61 64 00"                                      // method "Read"
    "02 00 07 01 02 03 04 0A 0B 0C 0D"                       // segment id, address, size
    "01 05"                                                  // crypto marker, RSA_Signed | AES_Encrypted
    "68 69";                                                 // body

TEST(vOviNetworkBuild, OnlyTypeAndNoneSequenceGivesEightByteHeader) {
  for (int type : {ComMessage_Type_Service, ComMessage_Type_UnAck, ComMessage_Type_Request}) {
    OutMessage in(type);
    in.m.proto = ComMessage_ProtoType_VOVI;
    Buffer_AddBuffer(&in.m.body, "\xAB\xCD", 2);
    OutMessage out(ComMessage_Type_NONE);
    ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &out.m, &in.m));
    char expect[64];
    snprintf(expect, sizeof expect, "01 02 00 01 %02X 01 00 00 AB CD", type);
    EXPECT_EQ(Norm(expect), ToHex(Written(out.m))) << type;
    EXPECT_EQ(type, out.m.type);
  }
}

TEST(vOviNetworkBuild, EveryFieldInOrder) {
  OutMessage in(ComMessage_Type_Request);
  FillAll(&in.m);
  OutMessage out(ComMessage_Type_NONE);
  ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &out.m, &in.m));
  EXPECT_EQ(Norm(kAllFieldsPacket), ToHex(Written(out.m)));
}

TEST(vOviNetworkBuild, FlagsAndHops) {
  struct Case {
    const char* name;
    void (*set)(ComMessage*);
    const char* expect;
  } cases[] = {
      {"AES only", [](ComMessage* m) { m->cryptography.AES_Encrypted = 1; }, "01 02 04 01 05 01 00 00 01 04"},
      {"RSA encrypted", [](ComMessage* m) { m->cryptography.RSA_Encrypted = 1; }, "01 02 04 01 05 01 00 00 01 02"},
      // Flags the network header does not carry are not announced.
      {"decrypted flags only",
       [](ComMessage* m) {
         m->cryptography.AES_Decrypted = 1;
         m->cryptography.RSA_Validated = 1;
       },
       "01 02 00 01 05 01 00 00"},
      {"high speed", [](ComMessage* m) { m->highSpeed = 1; }, "01 02 02 01 05 01 00 00"},
      {"hop count wraps", [](ComMessage* m) { m->hops = 255; }, "01 02 00 00 05 01 00 00"},
      {"hops 3", [](ComMessage* m) { m->hops = 3; }, "01 02 00 04 05 01 00 00"},
      {"method only", [](ComMessage* m) { ComValue_SetString(&m->method, "UTC", 0); },
       "01 82 00 01 05 01 00 00 0C 55 54 43 00"},
  };
  for (const Case& c : cases) {
    OutMessage in(ComMessage_Type_UnAck);
    in.m.proto = ComMessage_ProtoType_VOVI;
    c.set(&in.m);
    OutMessage out(ComMessage_Type_NONE);
    ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &out.m, &in.m)) << c.name;
    EXPECT_EQ(Norm(c.expect), ToHex(Written(out.m))) << c.name;
  }
}

TEST(vOviNetworkBuild, FailingStepIsNamed) {
  OutMessage in(ComMessage_Type_Request);
  FillAll(&in.m);
  std::string whole = HexBytes(kAllFieldsPacket);
  // Out bodies that end inside a field report that field.
  struct Case {
    uint32_t room;
    int code;
  } cases[] = {
      {3, -15},                   // fixed part
      {7 + 2, -1},                // id
      {7 + 3 + 4, -2},            // sequence
      {7 + 3 + 5 + 1, -3},        // network
      {7 + 3 + 5 + 2 + 16, -6},   // source
      {7 + 3 + 5 + 2 + 17 + 6, -7},
      {7 + 3 + 5 + 2 + 17 + 7 + 5, -4},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 9, -5},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 10 + 5, -8},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 10 + 6 + 2, -9},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 10 + 6 + 3 + 3, -10},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 10 + 6 + 3 + 4 + 3, -11},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 10 + 6 + 11, -12},
      {7 + 3 + 5 + 2 + 17 + 7 + 6 + 10 + 6 + 11 + 1, -13},
      {(uint32_t)whole.size() - 1, -14},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    std::vector<uint8_t> area(c.room);
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.body, area.data(), c.room);
    EXPECT_EQ(c.code, vOviNetwork_BuildMessage(nullptr, &out, &in.m)) << "room " << c.room;
  }
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, dump.find("vOviNetwork_BuildMessage"));
}

TEST(vOviNetworkBuild, RoundTripThroughParse) {
  OutMessage in(ComMessage_Type_Request);
  FillAll(&in.m);
  OutMessage out(ComMessage_Type_NONE);
  ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &out.m, &in.m));
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  Upper up;
  up.Wire(&net);
  InPacket p(Written(out.m));
  ASSERT_EQ(1, vOviNetwork_MessageReceived(&net, &p.m, 4242));
  ASSERT_EQ(1, up.received);
  const ComMessage& r = up.last;
  EXPECT_EQ(ComMessage_Type_Request, r.type);
  EXPECT_EQ(ComMessage_ProtoType_VOVI, r.proto);
  EXPECT_EQ(ComMessage_Content_JSON, r.content);
  EXPECT_EQ(5, r.hops);
  EXPECT_EQ(1, r.highSpeed);
  for (auto field : {&ComMessage::id, &ComMessage::sequence, &ComMessage::network, &ComMessage::src,
                     &ComMessage::dst, &ComMessage::function, &ComMessage::channel, &ComMessage::method})
    EXPECT_EQ(0, ComValue_Compare(&(in.m.*field), &(r.*field)));
  EXPECT_EQ(0, ComValue_Compare(&in.m.segment.id, &r.segment.id));
  EXPECT_EQ(0x01020304u, r.segment.address);
  EXPECT_EQ(0x0A0B0C0Du, r.segment.size);
  EXPECT_EQ(1, r.cryptography.RSA_Signed);
  EXPECT_EQ(0, r.cryptography.RSA_Encrypted);
  EXPECT_EQ(1, r.cryptography.AES_Encrypted);
  EXPECT_EQ(4242u, r.time);
  // The layers above read only the payload.
  EXPECT_EQ("hi", up.lastPayload);
}

TEST(vOviNetworkParse, StaleFieldsOfTheRecordAreCleared) {
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  Upper up;
  up.Wire(&net);
  InPacket p(HexBytes("01 02 00 01 05 01 00 00 EE"));
  SetString(&p.m.dst, "stale");
  ComValue_SetUInt16(&p.m.segment.id, 3);
  p.m.segment.size = 9;
  p.m.cryptography.RSA_Decrypted = 1;
  p.m.cryptography.AES_Required = 1;
  p.m.cryptography.signerId[0] = 0x55;
  ASSERT_EQ(1, vOviNetwork_MessageReceived(&net, &p.m, 1));
  EXPECT_EQ(ComValue_Type_NONE, up.last.dst.type);
  EXPECT_EQ(ComValue_Type_NONE, up.last.segment.id.type);
  EXPECT_EQ(0u, up.last.segment.size);
  EXPECT_EQ(0, up.last.cryptography.RSA_Decrypted);
  EXPECT_EQ(0, up.last.cryptography.AES_Required);
  EXPECT_EQ(0, up.last.cryptography.signerId[0]);
  EXPECT_EQ(HexBytes("EE"), up.lastPayload);
}

TEST(vOviNetworkParse, MalformedHeaders) {
  struct Case {
    const char* hex;
    int result;
  } cases[] = {
      {"", 0},
      {"00 02 00 01 05 01 00 00", 0},                  // version 0 is ignored
      {"01 02", -1},                                   // one flag byte only
      {"01 02 00 01 01 01", -2},                       // hop, type, proto, content cut short
      {"01 02 00 01 01 01 03 00", -3},                 // content 3
      {"01 03 00 01 08 01 00 02 12", -4},              // id UI16 cut short
      {"01 02 00 01 08 01 00", -5},                    // sequence missing
      {"01 06 00 01 08 01 00 00 03 00 01", -6},        // network UI32 cut short
      {"01 0A 00 01 08 01 00 00 20", -7},              // source of unknown type 32
      {"01 12 00 01 08 01 00 00 0E 00 01", -8},        // destination UUID cut short
      {"01 22 00 01 08 01 00 00 0C 41 42", -9},        // function text without its zero byte
      {"01 42 00 01 08 01 00 00 0D 90", -10},          // channel BUFFER of 144 bytes
      {"01 82 00 01 08 01 00 00", -11},                // method missing
      {"01 02 01 01 0B 01 00 00", -12},                // segment id missing
      {"01 02 01 01 0B 01 00 00 02 00 07 00 00", -13}, // segment address cut short
      {"01 02 01 01 0B 01 00 00 02 00 07 00 00 00 01 00 00", -14},
      {"01 02 04 01 08 01 00 00", -15},                // crypto marker missing
      {"01 02 04 01 08 01 00 00 02 01", -16},          // crypto marker not 1
      {"01 02 04 01 08 01 00 00 01", -17},             // crypto bits missing
      {"01 02 04 01 08 01 00 00 01 08", -18},          // unknown crypto bit
      {"01 02 04 01 08 01 00 00 01 80", -18},
  };
  for (const Case& c : cases) {
    vOviNetwork net;
    vOviNetwork_Initialize(&net);
    Upper up;
    up.Wire(&net);
    InPacket p(HexBytes(c.hex));
    EXPECT_EQ(c.result, vOviNetwork_MessageReceived(&net, &p.m, 1)) << c.hex;
    EXPECT_EQ(0, up.received) << c.hex;
    EXPECT_LT(p.m.src.type, ComValue_Type_COUNT);
  }
}

TEST(vOviNetworkParse, AnyNonZeroVersionIsParsed) {
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  Upper up;
  up.Wire(&net);
  InPacket p(HexBytes("07 02 00 01 05 01 00 00 AB"));
  EXPECT_EQ(1, vOviNetwork_MessageReceived(&net, &p.m, 1));
  ASSERT_EQ(1, up.received);
  EXPECT_EQ(ComMessage_Type_UnAck, up.last.type);
  EXPECT_EQ(HexBytes("AB"), up.lastPayload);
}

TEST(vOviNetworkParse, ResultFollowsTheUpperLayer) {
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  InPacket p1(HexBytes("01 02 00 01 05 01 00 00"));
  EXPECT_EQ(0, vOviNetwork_MessageReceived(&net, &p1.m, 1));  // nobody above
  Upper up;
  up.Wire(&net);
  up.answer = -3;
  InPacket p2(HexBytes("01 02 00 01 05 01 00 00"));
  EXPECT_EQ(0, vOviNetwork_MessageReceived(&net, &p2.m, 1));
  EXPECT_EQ(1, up.received);
}

TEST(vOviNetworkSize, HeaderSizeMatchesTheBuiltHeader) {
  OutMessage in(ComMessage_Type_Request);
  FillAll(&in.m);
  OutMessage out(ComMessage_Type_NONE);
  ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &out.m, &in.m));
  EXPECT_EQ((int)out.m.body.length - 2, vOviNetwork_GetHeaderSize(&in.m));

  // A NONE sequence is counted, and then built, as UI64 0.
  OutMessage bare(ComMessage_Type_UnAck);
  EXPECT_EQ(16, vOviNetwork_GetHeaderSize(&bare.m));
  EXPECT_EQ(ComValue_Type_UI64, bare.m.sequence.type);
  OutMessage built(ComMessage_Type_NONE);
  ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &built.m, &bare.m));
  EXPECT_EQ(16u, built.m.body.length);
}

int Lower500(void* c, ComMessage* m) { return 500; }
int Lower10(void* c, ComMessage* m) { return 10; }

TEST(vOviNetworkSize, MaxSizeIsTheLowerRoomMinusTheHeader) {
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  OutMessage m(ComMessage_Type_Request);
  ComValue_SetUInt64(&m.m.sequence, 1);  // 7 + 9
  uint8_t u[16] = {1};
  ComValue_SetUUID(&m.m.src, u);         // + 17
  ComValue_SetUUID(&m.m.dst, u);         // + 17
  SetString(&m.m.function, "Services");  // + 10
  ASSERT_EQ(60, vOviNetwork_GetHeaderSize(&m.m));
  EXPECT_EQ(440, vOviNetwork_GetMaxSize(&net, &m.m));  // no lower neighbour: 500
  net.lower.GetMaxSize = Lower500;
  EXPECT_EQ(440, vOviNetwork_GetMaxSize(&net, &m.m));
  net.lower.GetMaxSize = Lower10;
  EXPECT_EQ(0, vOviNetwork_GetMaxSize(&net, &m.m));
}

TEST(vOviNetworkSend, NextMessageBuildsIntoTheLinksMessage) {
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  uint8_t frame[505];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, frame, sizeof frame);
  Buffer_ForwardWrite(&out.body, 5);  // room the link keeps for its frame header
  EXPECT_EQ(0, vOviNetwork_NextMessage(&net, &out, 1));  // nobody above

  Upper up;
  up.Wire(&net);
  EXPECT_EQ(0, vOviNetwork_NextMessage(&net, &out, 1));  // nothing to send
  EXPECT_EQ(1, up.pulls);

  OutMessage msg(ComMessage_Type_Request);
  msg.m.proto = ComMessage_ProtoType_VOVI;
  ComValue_SetUInt16(&msg.m.id, 9);
  Buffer_AddBuffer(&msg.m.body, "xyz", 3);
  up.offer = &msg.m;
  ASSERT_EQ(1, vOviNetwork_NextMessage(&net, &out, 1));
  EXPECT_EQ(Norm("01 03 00 01 08 01 00 02 00 09 00 78 79 7A"), ToHex(Written(out).substr(5)));
  EXPECT_EQ(ComMessage_Type_Request, out.type);
}

TEST(vOviNetworkSend, MessageThatDoesNotFitTheLinkIsDropped) {
  vOviNetwork net;
  vOviNetwork_Initialize(&net);
  Upper up;
  up.Wire(&net);
  OutMessage msg(ComMessage_Type_UnAck);
  std::string body(495, 'b');  // 495 + 8 header bytes > 500
  Buffer_AddBuffer(&msg.m.body, body.data(), (uint32_t)body.size());
  up.offer = &msg.m;
  uint8_t frame[505];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, frame, sizeof frame);
  Buffer_ForwardWrite(&out.body, 5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, vOviNetwork_NextMessage(&net, &out, 1));
  testing::internal::GetCapturedStdout();
  EXPECT_LE(out.body.length, sizeof frame);
}

// ---- time messages -----------------------------------------------------------

// Body of a format-1 time message.
std::string DoubleBody(double v) {
  uint8_t raw[8];
  Buffer b;
  Buffer_Set(&b, raw, 8);
  Buffer_AddDouble(&b, v);
  return ToHex(std::string("\x01", 1) + std::string((const char*)raw, 8));
}

uint64_t HostNowMS() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

class vOviNetworkTime : public testing::Test {
 protected:
  void SetUp() override {
    Restore();
    vOviNetwork_Initialize(&net);
    up.Wire(&net);
  }
  void TearDown() override { Restore(); }
  static void Restore() { Platform_SetRealtimeMS(HostNowMS()); }
  static int64_t Skew() { return (int64_t)SystemTimeMS(NULL) - (int64_t)HostNowMS(); }

  std::string TimePacket(const std::string& bodyHex) { return HexBytes("01 82 00 01 01 01 00 00 0C 55 54 43 00" + bodyHex); }
  int Feed(const std::string& packet) {
    InPacket p(packet);
    return vOviNetwork_MessageReceived(&net, &p.m, 777);
  }

  vOviNetwork net;
  Upper up;
};

TEST_F(vOviNetworkTime, PacketOfTheTimeMessage) {
  OutMessage in(ComMessage_Type_Service);
  in.m.proto = ComMessage_ProtoType_VOVI;
  ComMessage_SetMethodString(&in.m, "UTC");
  Buffer_AddUInt8(&in.m.body, 2);
  Buffer_AddUInt64(&in.m.body, 1700000000000ULL);
  OutMessage out(ComMessage_Type_NONE);
  ASSERT_EQ(0, vOviNetwork_BuildMessage(nullptr, &out.m, &in.m));
  EXPECT_EQ(Norm("01 82 00 01 01 01 00 00 0C 55 54 43 00 02 00 00 01 8B CF E5 68 00"), ToHex(Written(out.m)));
}

TEST_F(vOviNetworkTime, CloudLinkSetsTheClockAndSwallowsTheMessage) {
  vOviNetwork_SetAcceptTime(&net, 1);
  uint64_t before = HostNowMS();
  EXPECT_EQ(1, Feed(HexBytes("01 82 00 01 01 01 00 00 0C 55 54 43 00 02 00 00 01 8B CF E5 68 00")));
  EXPECT_EQ(0, up.received);
  int64_t d = (int64_t)SystemTimeMS(NULL) - 1700000000000LL;
  EXPECT_GE(d, 0);
  EXPECT_LT(d, 1000);
  EXPECT_EQ(1u, net.utc.count);
  EXPECT_NEAR((double)(int64_t)(before - 1700000000000ULL), (double)net.utc.lastOffset, 1000.0);
  EXPECT_EQ(777u, net.utc.lastTime);

  // Format 1: a double of milliseconds, truncated.
  EXPECT_EQ(1, Feed(TimePacket(DoubleBody(1700000100000.75))));
  d = (int64_t)SystemTimeMS(NULL) - 1700000100000LL;
  EXPECT_GE(d, 0);
  EXPECT_LT(d, 1000);
  EXPECT_EQ(0, up.received);
  EXPECT_EQ(2u, net.utc.count);

  vOviNetworkUTCStats s;
  vOviNetwork_TakeUTCStats(&net, &s);
  EXPECT_EQ(2u, s.count);
  EXPECT_LE(s.minOffset, s.maxOffset);
  EXPECT_EQ(0u, net.utc.count);
}

TEST_F(vOviNetworkTime, OtherLinksSwallowTimeWithoutEffect) {
  // Created with time acceptance off: the I/O board's and the logic blocks' layers.
  EXPECT_EQ(0, net.acceptTime);
  EXPECT_EQ(1, Feed(TimePacket("02 00 00 01 8B CF E5 68 00")));
  EXPECT_EQ(0, up.received);
  EXPECT_LT(std::llabs(Skew()), 1000);
  EXPECT_EQ(0u, net.utc.count);
}

TEST_F(vOviNetworkTime, ImplausibleTimesAreRefused) {
  vOviNetwork_SetAcceptTime(&net, 1);
  auto dbl = DoubleBody;
  struct Case {
    std::string body;
    bool refused;  // counted as refused (not merely ignored)
  } cases[] = {
      {dbl(0.0), true},
      {dbl(-1.0), true},
      {dbl(-1700000000000.0), true},
      {dbl(std::numeric_limits<double>::quiet_NaN()), true},
      {dbl(std::numeric_limits<double>::infinity()), true},
      {dbl(-std::numeric_limits<double>::infinity()), true},
      {dbl(1e30), true},
      {dbl(86400000.0), true},  // 2 January 1970
      {"02 00 00 00 00 00 00 00 00", true},
      {"02 00 00 00 00 00 00 03 E8", true},
      {"02 00 00 01 85 6A A0 C7 FF", true},  // 2022-12-31T23:59:59.999Z
      {"02 00 00 01 8B", false},             // cut short
      {"03 00 00 01 8B CF E5 68 00", false}, // unknown format
      {"", false},
  };
  for (const Case& c : cases) {
    uint32_t refusedBefore = net.refusedTimes;
    EXPECT_EQ(1, Feed(TimePacket(c.body))) << c.body;
    EXPECT_LT(std::llabs(Skew()), 1000) << c.body;
    EXPECT_EQ(0u, net.utc.count) << c.body;
    EXPECT_EQ(refusedBefore + (c.refused ? 1 : 0), net.refusedTimes) << c.body;
  }
  EXPECT_EQ(0, up.received);
}

TEST_F(vOviNetworkTime, OnlyUnaddressedServiceUTCIsTime) {
  vOviNetwork_SetAcceptTime(&net, 1);
  const char* notTime[] = {
      // a source
      "01 8A 00 01 01 01 00 00 01 05 0C 55 54 43 00 02 00 00 01 8B CF E5 68 00",
      // a network
      "01 86 00 01 01 01 00 00 01 05 0C 55 54 43 00 02 00 00 01 8B CF E5 68 00",
      // a destination
      "01 92 00 01 01 01 00 00 01 05 0C 55 54 43 00 02 00 00 01 8B CF E5 68 00",
      // an UnAck
      "01 82 00 01 05 01 00 00 0C 55 54 43 00 02 00 00 01 8B CF E5 68 00",
      // another method
      "01 82 00 01 01 01 00 00 0C 55 54 44 00 02 00 00 01 8B CF E5 68 00",
  };
  int n = 0;
  for (const char* hex : notTime) {
    EXPECT_EQ(1, Feed(HexBytes(hex))) << hex;
    EXPECT_EQ(++n, up.received) << hex;
    EXPECT_LT(std::llabs(Skew()), 1000) << hex;
  }
}

}  // namespace
