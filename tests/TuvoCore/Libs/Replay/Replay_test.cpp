// Replay: the JSON session "STRING(Replay)" and the viewer sessions, driven
// over two real vOvi stacks (a client session on the viewer's channel sends
// raw requests and takes the pushed frames); the Replay task is stepped with
// a scripted monotonic clock. Series are real files in a temporary root.
#include "Replay/Replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "OwnerTrustTestSupport.h"
#include "ServiceSessionRig.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TimeSeriesRig.h"
#include "TuvoCore.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

const char* kSeries = "5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b";
const char* kSparse = "5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6c";
const char* kBig = "5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6d";
const uint64_t kStart = 1709633220000ull;  // 2024-03-05T10:07Z, the example series

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string U64(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; i--) s += (char)(v >> (8 * i));
  return s;
}

std::string UuidBytes(const char* text) {
  uuid u;
  uuid_Parse(&u, text);
  return std::string((const char*)uuid_GetData(&u), 16);
}

// A FLOAT series of 60 s slots with samples at the given slots.
void MakeSeries(const char* id, const std::vector<uint32_t>& slots, uint64_t interval = 60000) {
  TimeSeries* ts = nullptr;
  ASSERT_LE(0, TimeSeriesRegistry_Acquire(id, 1, &ts));
  ASSERT_EQ(0, TimeSeries_Create(ts, kStart, interval, ComValue_Type_FLOAT));
  TimeSeries_SetUnit(ts, "kWh");
  for (uint32_t k : slots) {
    uint64_t t = kStart + k * interval;
    ComValue v = FloatValue(1.5f + (float)k);
    ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
  }
  TimeSeriesRegistry_Release(id, 1);
}

struct Took {
  std::string method;
  std::string body;
};

int TakeViewer(void* context, ComMessage* m, uint64_t) {
  auto* got = static_cast<std::vector<Took>*>(context);
  got->push_back({m->method.type == ComValue_Type_STRING ? m->method.payload.text : "",
                  std::string((const char*)m->body.readPtr, m->body.unread)});
  return 1;
}

struct Answer {
  bool came = false;
  std::string body;
};

int AnswerCame(void* context, int event, ComMessage*, void* argument, uint64_t) {
  if (event != ComMessage_Event_RESPONSE || argument == nullptr) return 0;
  auto* a = static_cast<Answer*>(context);
  ComMessage* m = static_cast<ComMessage*>(argument);
  a->came = true;
  a->body.assign((const char*)m->body.readPtr, m->body.unread);
  return 1;
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.Open("STRING(Replay)"));
    ASSERT_EQ(0, Replay_Initialize());
    ASSERT_EQ(1, Replay_Initialize());
  }
  void TearDown() override {
    Replay_Dispose();
    TimeSeriesRegistry_Dispose();
    StateMachineWorker_Dispose();
  }
  void SignAsOwner() {
    ASSERT_TRUE(owner.Claim());
    rig.signer = owner.privateKey();
  }
  RigReply Call(const char* method, const std::string& body, bool encrypted = true) {
    RigReply r;
    EXPECT_TRUE(rig.Request(encrypted, method, body.c_str(), &r, 5000)) << method;
    return r;
  }
  // A viewer session and the client's session on its channel.
  void OpenViewer() {
    SignAsOwner();
    RigReply r = Call("NewSession", "{}");
    ASSERT_EQ(0, r.code) << r.json;
    json_t* j = json_loads(r.data.c_str(), 0, nullptr);
    id = json_string_value(json_object_get(j, "id"));
    json_decref(j);
    ASSERT_EQ(36u, id.size());
    ComValue channel = UuidValue(id.c_str());
    ComValue core = StringValue("Core");
    ASSERT_EQ(0, vOviDevice_CreateSession(rig.db, nullptr, &core, &channel, &rig.controller, &viewer));
    viewer->context = &pushed;
    viewer->messageReceived = TakeViewer;
  }
  // One raw request on the viewer channel; the response body ("" when none came).
  Answer Exchange(const char* method, const std::string& body) {
    Answer a;
    ComMessage* m = nullptr;
    EXPECT_EQ(0, vOviSession_CreateMessage(viewer, &rig.controller, ComMessage_Type_Request, method, -1, &m));
    if (m == nullptr) return a;
    m->content = ComMessage_Content_RAW;
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    EXPECT_EQ(0, vOviSession_SendMessage(viewer, m, 2000, 1, AnswerCame, &a));
    for (int i = 0; i < 300 && !a.came; i++) rig.Run(10);
    vOviSession_RemoveCallbacks(viewer, &a);
    return a;
  }
  // Steps the Replay task at the monotonic time, then lets the frames cross.
  void Work(uint64_t t) {
    Replay_Work(g_Replay->task, t);
    rig.Run(30);
  }
  TimeSeriesRig root;
  ServiceSessionRig rig;
  TestOwner owner{3};
  std::string id;
  vOviSession* viewer = nullptr;
  std::vector<Took> pushed;
};

TEST_F(ReplayTest, JsonMethods) {
  MakeSeries(kSeries, {0, 1, 7});
  MakeSeries(kSparse, {0});
  ASSERT_EQ(0, TimeSeriesMeta_Set(kSeries, "Energy", "Main meter"));
  ASSERT_EQ(0, TimeSeriesMeta_Set(kSparse, "", "no name"));
  ASSERT_EQ(0, TimeSeriesMeta_Set("5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6e", "Ghost", nullptr));  // no data file
  RigReply r = Call("Discover", "{}");
  EXPECT_EQ("{\"name\":\"Replay\",\"version\":1}", r.data);
  EXPECT_EQ(-1, Call("Discover", "{}", false).code) << "a request that was not decrypted is refused";
  EXPECT_EQ(-403, Call("SetVisual", std::string("{\"id\":\"") + kSeries + "\",\"visual\":\"line\"}").code);

  SignAsOwner();
  EXPECT_EQ("{\"ok\":true}", Call("SetVisual", std::string("{\"id\":\"") + kSeries + "\",\"visual\":\"bars\"}").data);
  EXPECT_EQ("{\"ok\":true}", Call("SetInsights", std::string("{\"id\":\"") + kSeries + "\",\"x\":0.25,\"y\":3}").data);
  r = Call("List", "{}");
  EXPECT_EQ(std::string("{\"items\":[{\"description\":\"Main meter\",\"end\":") + std::to_string(kStart + 8 * 60000) +
                ",\"id\":\"" + kSeries + "\",\"insights\":{\"x\":0.25,\"y\":3.0},\"interval\":60000,\"name\":\"Energy\","
                "\"start\":" + std::to_string(kStart) + ",\"type\":10,\"unit\":\"kWh\",\"visual\":\"bars\"}]}",
            r.data);
  r = Call("SetVisual", std::string("{\"id\":\"") + kSeries + "\",\"visual\":\"pie\"}");
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("\"Unknown visual\"", r.data);
  EXPECT_EQ("{\"ok\":true}", Call("SetVisual", std::string("{\"id\":\"") + kSeries + "\",\"visual\":\"\"}").data);
  EXPECT_EQ(std::string::npos, Call("List", "{}").data.find("visual"));
  EXPECT_EQ("{\"ok\":true}", Call("ClearInsights", std::string("{\"id\":\"") + kSeries + "\"}").data);
  EXPECT_EQ("{\"ok\":true}", Call("ClearVisual", std::string("{\"id\":\"") + kSeries + "\"}").data);

  ASSERT_TRUE(root.Put("config.json", "{\"keep\":1}"));
  r = Call("SetInsights", "{\"id\":\"../config\",\"x\":1}");
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("\"Failed to store insights placement\"", r.data);
  EXPECT_EQ("{\"keep\":1}", root.Bytes("config.json"));
  EXPECT_EQ("\"Missing id\"", Call("SetVisual", "{\"visual\":\"line\"}").data);
  EXPECT_EQ("\"Unknown method\"", Call("Nope", "{}").data);
}

TEST_F(ReplayTest, ThePositionOrderIsCoarseFirstAndCoversEveryPosition) {
  struct Case {
    uint32_t slots;
    std::vector<uint32_t> order;
  } cases[] = {
      {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
      {17, {0, 16, 8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15}},
      {3, {0, 2, 1}},
      {2, {0, 1}},
  };
  ReplaySession s;
  memset(&s, 0, sizeof(s));
  for (const Case& c : cases) {
    ReplaySession_StartOrder(&s, c.slots);
    std::vector<uint32_t> got;
    uint32_t p = 0;
    while (ReplaySession_NextPosition(&s, &p)) got.push_back(p);
    EXPECT_EQ(c.order, got) << c.slots;
  }
  for (uint32_t slots : {5u, 12u, 100u, 1000u, 100000u}) {
    ReplaySession_StartOrder(&s, slots);
    std::set<uint32_t> seen;
    uint32_t p = 0, n = 0;
    std::vector<uint32_t> first;
    while (ReplaySession_NextPosition(&s, &p)) {
      ASSERT_LT(p, slots);
      seen.insert(p);
      if (++n <= 2) first.push_back(p);
    }
    EXPECT_EQ(slots, n) << slots;
    EXPECT_EQ(slots, seen.size()) << slots;
    EXPECT_EQ((std::vector<uint32_t>{0, slots - 1}), first);
  }
}

// Windows up to the largest count the stream takes: T - 1 past 2^31 once
// doubled the stride search out of 32 bits and the walk never came back. The
// small ones are walked whole; of the large ones the first positions are
// exact and a prefix of several frames is distinct, in range and coarse first.
TEST_F(ReplayTest, ThePositionOrderHoldsForEveryWindowSize) {
  const uint32_t k31 = 1u << 31;
  struct Case {
    uint32_t slots;
    std::vector<uint32_t> head;  // the first positions, exactly
  } cases[] = {
      {2, {0, 1}},
      {3, {0, 2, 1}},
      {k31 - 1, {0, k31 - 2, 1u << 30, 1u << 29, 3u << 29, 1u << 28}},
      {k31, {0, k31 - 1, 1u << 30, 1u << 29, 3u << 29, 1u << 28}},
      {k31 + 1, {0, k31, 1u << 30, 1u << 29, 3u << 29, 1u << 28, 3u << 28, 5u << 28, 7u << 28}},
      {k31 + 6, {0, k31 + 5, k31, 1u << 30, 1u << 29, 3u << 29}},
      {UINT32_MAX, {0, UINT32_MAX - 1, k31, 1u << 30, 3u << 30, 1u << 29}},
  };
  const uint32_t prefix = 40 * REPLAY_FRAME_POSITIONS;
  ReplaySession s;
  memset(&s, 0, sizeof(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    ReplaySession_StartOrder(&s, c.slots);
    std::vector<uint32_t> got;
    std::set<uint32_t> seen;
    uint32_t p = 0;
    int stride = 32;  // trailing zero bits of the last inner position
    while (got.size() < prefix && ReplaySession_NextPosition(&s, &p)) {
      ASSERT_LT(p, c.slots);
      ASSERT_TRUE(seen.insert(p).second) << "position " << p << " twice";
      if (got.size() >= 2) {
        int zeros = __builtin_ctz(p);
        ASSERT_LE(zeros, stride) << "a finer stride before a coarser one at " << p;
        stride = zeros;
      }
      got.push_back(p);
    }
    EXPECT_EQ(c.head, std::vector<uint32_t>(got.begin(), got.begin() + std::min(got.size(), c.head.size())));
    if (c.slots <= prefix) {
      EXPECT_EQ(c.slots, got.size());
      EXPECT_EQ(0, ReplaySession_NextPosition(&s, &p));
    } else {
      EXPECT_EQ(prefix, got.size());
    }
  }
}

TEST_F(ReplayTest, AViewerLoadsAndStreamsAWindow) {
  MakeSeries(kSeries, {0, 1, 2, 3, 4, 5, 6, 7});
  MakeSeries(kSparse, {0, 8});
  OpenViewer();
  Answer a = Exchange("load", std::string("\x01", 1) + UuidBytes(kSeries));
  ASSERT_TRUE(a.came);
  EXPECT_EQ("01000000018e0e14ada00000018e0e1c00a0000000000000ea600a6b576800", Hex(a.body));
  EXPECT_EQ(31u, a.body.size());
  a = Exchange("load", std::string("\x01", 1) + UuidBytes("5e1d2c3b-4a59-4687-9a0b-00000000dead"));
  EXPECT_EQ("01ff", Hex(a.body));

  struct Case {
    std::string body;
    const char* answer;
  } cases[] = {
      {std::string("\x02", 1) + UuidBytes(kSparse) + U64(kStart) + U64(kStart + 480000), "01ff"},
      {std::string("\x01", 1) + UuidBytes(kSparse), "01fe"},
      {std::string("\x01", 1) + UuidBytes(kBig) + U64(kStart) + U64(kStart + 480000), "01fd"},
      {std::string("\x01", 1) + UuidBytes(kSeries) + U64(kStart + 10) + U64(kStart + 20), "01fd"},
      {std::string("\x01", 1) + UuidBytes(kSeries) + U64(kStart + 20) + U64(kStart + 10), "01fd"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, Hex(Exchange("SetFrame", c.body).body)) << Hex(c.body);

  // Nine slots, samples only at positions 0 and 8: one frame of count 9 with
  // two entries, then EndFrame at least 100 ms later.
  ASSERT_TRUE(Exchange("load", std::string("\x01", 1) + UuidBytes(kSparse)).came);
  EXPECT_EQ("0100", Hex(Exchange("SetFrame", std::string("\x01", 1) + UuidBytes(kSparse) + U64(kStart) +
                                                 U64(kStart + 480000))
                            .body));
  pushed.clear();
  Work(1000);
  ASSERT_EQ(1u, pushed.size());
  EXPECT_EQ("Frame", pushed[0].method);
  EXPECT_EQ("0109" + Hex(U64(kStart)) + "0a" + Hex(std::string("\x3f\xc0\x00\x00", 4)) + Hex(U64(kStart + 480000)) +
                "0a" + Hex(std::string("\x41\x18\x00\x00", 4)),
            Hex(pushed[0].body));
  Work(1050);
  EXPECT_EQ(1u, pushed.size()) << "no second message within 100 ms";
  Work(1101);
  ASSERT_EQ(2u, pushed.size());
  EXPECT_EQ("EndFrame", pushed[1].method);
  EXPECT_EQ("01", Hex(pushed[1].body));
  Work(1300);
  EXPECT_EQ(2u, pushed.size());
}

// The same sizes through "SetFrame": each stream's first frame goes out on the
// first turn, the next one a turn later, each of at most 255 positions; slot
// counts past 32 bits and windows whose end passes the last instant are refused.
TEST_F(ReplayTest, AWindowOfAnyAcceptedSizeStreamsFrameByFrame) {
  MakeSeries(kSparse, {0, 8});
  OpenViewer();
  ASSERT_TRUE(Exchange("load", std::string("\x01", 1) + UuidBytes(kSparse)).came);
  auto setFrame = [&](uint64_t from, uint64_t to) {
    return Hex(Exchange("SetFrame", std::string("\x01", 1) + UuidBytes(kSparse) + U64(from) + U64(to)).body);
  };
  const std::string first = Hex(U64(kStart)) + "0a" + Hex(std::string("\x3f\xc0\x00\x00", 4));
  uint64_t t = 1000;
  for (uint64_t slots : {2ull, 3ull, (1ull << 31) - 1, 1ull << 31, (1ull << 31) + 1, (1ull << 31) + 6,
                         (unsigned long long)UINT32_MAX}) {
    SCOPED_TRACE(slots);
    ASSERT_EQ("0100", setFrame(kStart, kStart + (slots - 1) * 60000));
    pushed.clear();
    Work(t += 101);
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ("Frame", pushed[0].method);
    const uint64_t count = std::min<uint64_t>(slots, REPLAY_FRAME_POSITIONS);
    EXPECT_EQ("01" + Hex(std::string(1, (char)count)) + first, Hex(pushed[0].body)) << "only slot 0 holds a sample";
    Work(t += 101);
    ASSERT_EQ(2u, pushed.size());
    if (slots <= REPLAY_FRAME_POSITIONS) {
      EXPECT_EQ("EndFrame", pushed[1].method);
    } else {
      EXPECT_EQ("Frame", pushed[1].method);
      EXPECT_EQ("01ff", Hex(pushed[1].body));
    }
    ASSERT_TRUE(Exchange("Heartbeat", "x").came);
    rig.Run(1000);  // the frames' one repeat each, 500 ms on
  }
  EXPECT_EQ("01fd", setFrame(kStart, kStart + UINT32_MAX * 60000ull)) << "2^32 slots";
  EXPECT_EQ("01fd", setFrame(UINT64_MAX - 120000, UINT64_MAX)) << "the end lies past the last instant";
  EXPECT_EQ("01fd", setFrame(0, UINT64_MAX));
}

TEST_F(ReplayTest, FramesStayWithinTheTransportAndSessionsExpire) {
  std::vector<uint32_t> all;
  for (uint32_t k = 0; k < 600; k++) all.push_back(k);
  MakeSeries(kBig, all);
  OpenViewer();
  ASSERT_TRUE(Exchange("load", std::string("\x01", 1) + UuidBytes(kBig)).came);
  EXPECT_EQ("0100", Hex(Exchange("SetFrame", std::string("\x01", 1) + UuidBytes(kBig) + U64(kStart) +
                                                 U64(kStart + 599 * 60000ull))
                            .body));
  ComMessage probe;
  memset(&probe, 0, sizeof(probe));
  probe.type = ComMessage_Type_UnAck;
  probe.dst = rig.client;
  ComValue_SetString(&probe.method, "Frame", 0);
  const int max = vOviTransport_GetMaxSize(rig.da->transport, &probe);
  pushed.clear();
  uint64_t t = 1000;
  unsigned entries = 0, counted = 0;
  for (int i = 0; i < 100 && (pushed.empty() || pushed.back().method != "EndFrame"); i++, t += 101) {
    Work(t);
    ASSERT_TRUE(Exchange("Heartbeat", "x").came);
  }
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ("EndFrame", pushed.back().method);
  for (const Took& f : pushed) {
    if (f.method != "Frame") continue;
    EXPECT_LE((int)f.body.size(), max - 12);
    counted += (unsigned char)f.body[1];
    entries += (unsigned)((f.body.size() - 2) / 13);
  }
  EXPECT_EQ(600u, counted);
  EXPECT_EQ(600u, entries);

  // Without a heartbeat the session ends 60000 ms after its last one; its series are released.
  ASSERT_EQ(1, g_Replay->sessions.count);
  ReplaySession* s = (ReplaySession*)g_Replay->sessions.first->item;
  uint64_t end = s->expiry;
  Work(end - 1);
  EXPECT_EQ(1, g_Replay->sessions.count);
  EXPECT_EQ(0, TimeSeriesRegistry_Find(kBig, nullptr));
  Work(end);
  EXPECT_EQ(0, g_Replay->sessions.count);
  EXPECT_EQ(1, TimeSeriesRegistry_Find(kBig, nullptr));
}

}  // namespace
