#include "vOvi/vOviSegment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "CryptoTestSupport.h"
#include "cloud/VoviPeer.h"
#include "cloud/VoviWire.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kSenderId = "0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60";
const char* kReceiverId = "5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 7 + i / 251) & 0xFF);
  return s;
}

uint32_t U32(const std::string& s, size_t at) {
  const uint8_t* p = (const uint8_t*)s.data() + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// What the receiving session got, and whether it answers.
struct Inbox {
  std::vector<std::string> bodies;
  std::vector<ComValue> ids;
  std::vector<int> types;
  vOviSession* session = nullptr;
  bool answer = true;
};

int InboxReceived(void* context, ComMessage* m, uint64_t) {
  Inbox* in = (Inbox*)context;
  in->bodies.push_back(std::string((const char*)m->body.readPtr, m->body.unread));
  in->ids.push_back(m->id);
  in->types.push_back(m->type);
  if (in->answer && m->type == ComMessage_Type_Request) {
    ComMessage* reply = nullptr;
    if (vOviSession_CreateResponseMessage(in->session, -1, m, &reply) == 0) {
      Buffer_AddBuffer(&reply->body, "done", 4);
      if (vOviSession_SendMessage(in->session, reply, 2000, 1, nullptr, nullptr) != 0)
        vOviSession_DestroyMessage(in->session, reply);
    }
  }
  return 1;
}

// Events the sent message raised.
struct Outcome {
  std::vector<int> events;
  std::vector<std::string> replies;
  int Count(int e) const { return (int)std::count(events.begin(), events.end(), e); }
};

int OutcomeCallback(void* context, int event, ComMessage*, void* related, uint64_t) {
  Outcome* o = (Outcome*)context;
  o->events.push_back(event);
  if (event == ComMessage_Event_RESPONSE && related)
    o->replies.push_back(std::string((const char*)((ComMessage*)related)->body.readPtr,
                                     ((ComMessage*)related)->body.unread));
  return 0;
}

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vOviSegment_SetLimits(nullptr);
    senderId = UuidValue(kSenderId);
    receiverId = UuidValue(kReceiverId);
    core = StringValue("Core");
    da = p.a.AddDevice(&senderId);
    db = p.b.AddDevice(&receiverId);
    ASSERT_EQ(0, vOviDevice_CreateSession(da, nullptr, &core, nullptr, &receiverId, &sa));
    ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &sb));
    inbox.session = sb;
    sb->context = &inbox;
    sb->messageReceived = InboxReceived;
    sentInbox.session = sa;
    sa->context = &sentInbox;
    sa->messageReceived = InboxReceived;
  }
  void TearDown() override {
    for (vOviDevice* d : {da, db})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
    Auth_Client_DisposeGlobal();
    vOviSegment_SetLimits(nullptr);
  }

  ComMessage* SendBig(const std::string& body, int type = ComMessage_Type_Request, uint64_t timeout = 2000) {
    ComMessage* m = nullptr;
    EXPECT_EQ(0, vOviSession_CreateMessage(sa, nullptr, type, "put", -1, &m));
    if (m == nullptr) return nullptr;
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    EXPECT_EQ(0, vOviSession_SendMessage(sa, m, timeout, 1, OutcomeCallback, &outcome));
    return m;
  }
  // The segment messages of a direction by kind.
  std::vector<VoviCrossing> Segments(const char* kind) const {
    std::vector<VoviCrossing> out;
    for (const auto& c : p.log) {
      if (c.direction != 0 || c.type != ComMessage_Type_SegmentRequest) continue;
      bool request = c.segmentAddress == 0 && c.segmentSize != 0;
      bool transfer = c.segmentAddress != 0 && c.segmentSize == 0;
      bool confirm = c.segmentAddress != 0 && c.segmentSize != 0;
      if ((!strcmp(kind, "request") && request) || (!strcmp(kind, "transfer") && transfer) ||
          (!strcmp(kind, "confirm") && confirm))
        out.push_back(c);
    }
    return out;
  }
  // Answers of the receiver to segment messages (b -> a).
  std::vector<VoviCrossing> Answers() const {
    std::vector<VoviCrossing> out;
    for (const auto& c : p.log)
      if (c.direction == 1 && c.type == ComMessage_Type_SegmentResponse) out.push_back(c);
    return out;
  }

  VoviPair p;
  ComValue senderId, receiverId, core;
  vOviDevice* da = nullptr;
  vOviDevice* db = nullptr;
  vOviSession* sa = nullptr;
  vOviSession* sb = nullptr;
  Inbox inbox, sentInbox;
  Outcome outcome;
};

TEST_F(SegmentTest, LargeRequestCrossesAsRequestTransfersAndConfirm) {
  std::string body = Pattern(1200);
  ComMessage* m = SendBig(body, ComMessage_Type_Request, 8000);
  ASSERT_NE(nullptr, m);
  ComValue id = m->id;
  p.Run(1000);
  ASSERT_EQ(1u, inbox.bodies.size());
  EXPECT_EQ(body, inbox.bodies[0]);
  EXPECT_EQ(0, ComValue_Compare(&id, &inbox.ids[0]));
  EXPECT_EQ(ComMessage_Type_Request, inbox.types[0]);

  auto requests = Segments("request");
  auto transfers = Segments("transfer");
  auto confirms = Segments("confirm");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(1200u, requests[0].segmentSize);
  // 01, type, id (UI16: type byte and two bytes), receive timeout (8000 + 1000) * 2.
  ASSERT_EQ(9u, requests[0].body.size());
  EXPECT_EQ(1, requests[0].body[0]);
  EXPECT_EQ(ComMessage_Type_Request, requests[0].body[1]);
  EXPECT_EQ(ComValue_Type_UI16, requests[0].body[2]);
  EXPECT_EQ(id.payload.ui16, (uint16_t)((uint8_t)requests[0].body[3] << 8 | (uint8_t)requests[0].body[4]));
  EXPECT_EQ(18000u, U32(requests[0].body, 5));
  // Each chunk fills the room the header leaves; the offsets follow each other.
  ASSERT_EQ(3u, transfers.size());
  uint32_t offset = 0;
  for (const auto& t : transfers) {
    EXPECT_EQ(offset + 1, t.segmentAddress);
    EXPECT_EQ(1, t.body[0]);
    offset += (uint32_t)t.body.size() - 1;
  }
  EXPECT_EQ(1200u, offset);
  ASSERT_EQ(1u, confirms.size());
  EXPECT_EQ(1u, confirms[0].segmentAddress);
  EXPECT_EQ(1200u, confirms[0].segmentSize);

  // The reply is paired with the request, which then ends without a timeout.
  ASSERT_EQ(1u, outcome.replies.size());
  EXPECT_EQ("done", outcome.replies[0]);
  // The receiver stays to answer a repeated confirm for its receive timeout (18 s), then goes.
  p.Run(10000);
  EXPECT_EQ(1, db->receivers.count);
  p.Run(8000);
  EXPECT_EQ(0, outcome.Count(ComMessage_Event_TIMEOUT));
  EXPECT_EQ(1, outcome.Count(ComMessage_Event_REMOVED));
  EXPECT_EQ(1, outcome.Count(ComMessage_Event_CONFIRMED));
  EXPECT_EQ(0, da->senders.count);
  EXPECT_EQ(0, db->receivers.count);
  EXPECT_EQ(0, p.a.transport.outgoing.count);
}

TEST_F(SegmentTest, DroppedTransferIsSentAgain) {
  int dropped = 0;
  p.filter = [&](int direction, ComMessage* m) {
    if (direction == 0 && m->type == ComMessage_Type_SegmentRequest && m->segment.address > 1 &&
        m->segment.size == 0 && dropped == 0) {
      dropped++;
      return false;
    }
    return true;
  };
  std::string body = Pattern(1200);
  SendBig(body);
  p.Run(5000);
  EXPECT_EQ(1, dropped);
  ASSERT_EQ(1u, inbox.bodies.size());
  EXPECT_EQ(body, inbox.bodies[0]);
  ASSERT_EQ(1u, outcome.replies.size());
}

TEST_F(SegmentTest, UnderReportedCountRepeatsTheRest) {
  uint32_t reported = 0;
  p.filter = [&](int direction, ComMessage* m) {
    // The receiver's answer to the first transfer claims 100 bytes fewer.
    if (direction == 1 && m->type == ComMessage_Type_SegmentResponse && m->segment.address == 1 &&
        m->segment.size == 0 && m->body.length == 5 && reported == 0) {
      uint32_t n = U32(std::string((const char*)m->body.data, 5), 1) - 100;
      reported = n;
      m->body.data[1] = (uint8_t)(n >> 24);
      m->body.data[2] = (uint8_t)(n >> 16);
      m->body.data[3] = (uint8_t)(n >> 8);
      m->body.data[4] = (uint8_t)n;
    }
    return true;
  };
  std::string body = Pattern(1200);
  SendBig(body);
  p.Run(2000);
  ASSERT_GT(reported, 0u);
  auto transfers = Segments("transfer");
  ASSERT_GE(transfers.size(), 2u);
  EXPECT_EQ(reported + 1, transfers[1].segmentAddress);
  ASSERT_EQ(1u, inbox.bodies.size());
  EXPECT_EQ(body, inbox.bodies[0]);
}

TEST_F(SegmentTest, RepeatedConfirmDeliversOnce) {
  int dropped = 0;
  p.filter = [&](int direction, ComMessage* m) {
    if (direction == 1 && m->type == ComMessage_Type_SegmentResponse && m->segment.address == 1 &&
        m->segment.size != 0 && dropped == 0) {
      dropped++;
      return false;
    }
    return true;
  };
  std::string body = Pattern(1200);
  inbox.answer = false;
  SendBig(body, ComMessage_Type_Ack, 2000);
  p.Run(6000);
  EXPECT_EQ(1, dropped);
  EXPECT_EQ(2u, Segments("confirm").size());
  ASSERT_EQ(1u, inbox.bodies.size());
  EXPECT_EQ(body, inbox.bodies[0]);
  // The Ack is confirmed once it was delivered; the sender finished.
  EXPECT_GE(outcome.Count(ComMessage_Event_CONFIRMED), 1);
  EXPECT_EQ(0, da->senders.count);
}

TEST_F(SegmentTest, SegmentedResponseWithoutRequestIsRefused) {
  std::string body = Pattern(900);
  SendBig(body, ComMessage_Type_Response, 2000);
  p.Run(7000);
  EXPECT_TRUE(inbox.bodies.empty());
  // Every request is refused with status 6 and asked again after 1000 ms until the deadline.
  auto requests = Segments("request");
  ASSERT_GE(requests.size(), 5u);
  for (size_t i = 1; i < requests.size(); i++) EXPECT_GE(requests[i].time - requests[i - 1].time, 1000u);
  for (const auto& a : Answers()) EXPECT_EQ(std::string("\x06", 1), a.body);
  EXPECT_EQ(1, outcome.Count(ComMessage_Event_TIMEOUT));
  EXPECT_EQ(0, da->senders.count);
}

// --- limits on what a peer announces --------------------------------------------------

class ReceiverLimitTest : public SegmentTest {
 protected:
  // A segment message from the sender's id, given straight to the receiving device.
  int Inject(uint16_t segmentId, uint32_t address, uint32_t size, const std::string& body, const char* src = kSenderId) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
    ComValue_SetUInt16(&m.id, nextId_++);
    m.src = UuidValue(src);
    m.dst = receiverId;
    m.function = core;
    m.proto = ComMessage_ProtoType_VOVI;
    ComValue_SetUInt16(&m.segment.id, segmentId);
    m.segment.address = address;
    m.segment.size = size;
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    int rc = vOviDevice_MessageReceived(db, &m, p.now);
    ComMessage_Dispose(&m);
    p.Pump();
    return rc;
  }
  static std::string Request(uint8_t type, uint32_t timeout) {
    std::string b = {1, (char)type, (char)ComValue_Type_UI16, 0, 9};
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back((char)((timeout >> shift) & 0xFF));
    return b;
  }
  std::string LastAnswer() const {
    auto a = Answers();
    return a.empty() ? "<none>" : ToHex(Bytes(a.back().body.begin(), a.back().body.end()));
  }
  uint16_t nextId_ = 100;
};

TEST_F(ReceiverLimitTest, TotalIsCappedAndDeniedAsTooLarge) {
  vOviSegment_Limits limits;
  vOviSegment_GetLimits(&limits);
  EXPECT_EQ(1024u * 1024u, limits.maxTotalSize);
  EXPECT_EQ(1, Inject(1, 0, 1024 * 1024 + 1, Request(8, 2000)));
  // status 0, allow 1, reason 2 (TooLarge)
  EXPECT_EQ("000102", LastAnswer());
  EXPECT_EQ(1, Inject(2, 0, 1024 * 1024, Request(8, 2000)));
  EXPECT_EQ("0000", LastAnswer());

  // Against a real sender: the message gets ERROR with each denial and finally TIMEOUT.
  limits.maxTotalSize = 1000;
  vOviSegment_SetLimits(&limits);
  SendBig(Pattern(1200), ComMessage_Type_Request, 2000);
  p.Run(7000);
  EXPECT_TRUE(inbox.bodies.empty());
  EXPECT_GE(outcome.Count(ComMessage_Event_ERROR), 2);
  EXPECT_EQ(1, outcome.Count(ComMessage_Event_TIMEOUT));
}

TEST_F(ReceiverLimitTest, ChunksBeyondTheTotalAreRefused) {
  EXPECT_EQ(1, Inject(3, 0, 100, Request(8, 2000)));
  EXPECT_EQ("0000", LastAnswer());
  EXPECT_EQ(1, Inject(3, 95, 0, std::string("\x01", 1) + std::string(10, 'x')));  // 94 + 10 > 100
  EXPECT_EQ("03", LastAnswer());
  EXPECT_EQ(1, Inject(3, 0xFFFFFFFFu, 0, std::string("\x01", 1) + "y"));
  EXPECT_EQ("03", LastAnswer());
  EXPECT_EQ(1, Inject(3, 91, 0, std::string("\x01", 1) + std::string(10, 'z')));  // exactly to the end
  EXPECT_EQ("000000000a", LastAnswer());
}

TEST_F(ReceiverLimitTest, ReceiveTimeoutIsCapped) {
  EXPECT_EQ(1, Inject(4, 0, 100, Request(8, 0xFFFFFFFFu)));
  ASSERT_EQ(1, db->receivers.count);
  vOviSegmentReceiver* r = (vOviSegmentReceiver*)db->receivers.first->item;
  EXPECT_EQ(VOVISEGMENT_DEFAULT_MAX_TIMEOUT_MS, r->timeout);
  p.Run(VOVISEGMENT_DEFAULT_MAX_TIMEOUT_MS + 200, 100);
  EXPECT_EQ(0, db->receivers.count);
}

TEST_F(ReceiverLimitTest, UnfinishedReceiversPerSourceAreLimited) {
  for (uint16_t i = 0; i < 4; i++) EXPECT_EQ(1, Inject(10 + i, 0, 100, Request(8, 2000)));
  EXPECT_EQ(4, db->receivers.count);
  size_t answers = Answers().size();
  VoviLogCapture logs;
  EXPECT_EQ(0, Inject(20, 0, 100, Request(8, 2000)));
  EXPECT_EQ(4, db->receivers.count);
  EXPECT_EQ(answers, Answers().size());
  EXPECT_EQ(1, logs.Count("transfers of this source unfinished"));
  // Another source is not held back.
  EXPECT_EQ(1, Inject(20, 0, 100, Request(8, 2000), "11111111-2222-4333-8444-555555555555"));
  EXPECT_EQ(5, db->receivers.count);
}

TEST_F(ReceiverLimitTest, MessageWithHolesIsNotDelivered) {
  std::string body = Pattern(100);
  EXPECT_EQ(1, Inject(5, 0, 100, Request(8, 2000)));
  EXPECT_EQ(1, Inject(5, 1, 0, std::string("\x01", 1) + body.substr(0, 40)));
  EXPECT_EQ(1, Inject(5, 61, 0, std::string("\x01", 1) + body.substr(60, 40)));
  EXPECT_EQ(1, Inject(5, 1, 100, std::string("\x01", 1)));
  EXPECT_EQ("03", LastAnswer());
  EXPECT_TRUE(inbox.bodies.empty());
  // Filling the hole completes it; a repeated confirm does not deliver twice.
  EXPECT_EQ(1, Inject(5, 41, 0, std::string("\x01", 1) + body.substr(40, 20)));
  EXPECT_EQ(1, Inject(5, 1, 100, std::string("\x01", 1)));
  EXPECT_EQ("00", LastAnswer());
  EXPECT_EQ(1, Inject(5, 1, 100, std::string("\x01", 1)));
  EXPECT_EQ("00", LastAnswer());
  ASSERT_EQ(1u, inbox.bodies.size());
  EXPECT_EQ(body, inbox.bodies[0]);
}

TEST_F(ReceiverLimitTest, MalformedRequestsGetTheirStatus) {
  struct Case {
    const char* name;
    std::string body;
    const char* answer;
  } cases[] = {
      {"Empty", "", "02"},
      {"Version2", std::string("\x02\x08", 2), "03"},
      {"Type14", Request(14, 2000), "04"},
      {"NoTimeout", Request(8, 2000).substr(0, 6), "02"},
  };
  uint16_t id = 30;
  for (const Case& c : cases) {
    EXPECT_EQ(1, Inject(id++, 0, 100, c.body)) << c.name;
    EXPECT_EQ(c.answer, LastAnswer()) << c.name;
  }
  p.Run(300);
  EXPECT_EQ(0, db->receivers.count);
}

// --- against the independent endpoint of the stand-ins ---------------------------------

// The stand-ins' own vOvi endpoint on one side, stack b on the other.
class IndependentPeerTest : public SegmentTest {
 protected:
  void SetUp() override {
    SegmentTest::SetUp();
    peer.reset(new VoviPeer(senderId, [this](const WireMessage& w) { toStack.push_back(EncodePacket(w)); }));
    peer->SetClock([this] { return p.now; });
    peer->SetHandler([this](const WireMessage& w) {
      got.push_back(w);
      if (w.type == kTypeRequest) peer->Answer(w, kTypeResponse, "thanks");
      return true;
    });
  }
  void Exchange(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      p.now += 10;
      p.b.Work();
      peer->Poll();
      for (int round = 0; round < 1000; round++) {
        bool moved = false;
        while (!toStack.empty()) {
          std::string packet = toStack.front();
          toStack.erase(toStack.begin());
          ComMessage m;
          ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
          Buffer_AddBuffer(&m.body, packet.data(), (uint32_t)packet.size());
          vOviNetwork_MessageReceived(&p.b.network, &m, p.now);
          ComMessage_Dispose(&m);
          moved = true;
        }
        ComMessage out;
        ComMessage_Initialize(&out, ComMessage_Type_UnAck, -1);
        if (vOviNetwork_NextMessage(&p.b.network, &out, p.now) == 1) {
          WireMessage w;
          if (DecodePacket(std::string((const char*)out.body.data, out.body.length), &w) == 0) peer->Receive(w);
          moved = true;
        }
        ComMessage_Dispose(&out);
        if (!moved) break;
      }
    }
  }
  std::unique_ptr<VoviPeer> peer;
  std::vector<std::string> toStack;
  std::vector<WireMessage> got;
};

TEST_F(IndependentPeerTest, BothDirections) {
  // From the independent endpoint to the stack.
  WireMessage w;
  w.type = kTypeRequest;
  w.dst = receiverId;
  w.function = core;
  w.SetMethod("upload");
  w.body = Pattern(1200);
  std::vector<std::string> replies;
  peer->Send(w, 4000, [&](int event, const WireMessage* r) {
    if (event == VoviPeer::kReply && r) replies.push_back(r->body);
  });
  Exchange(1000);
  ASSERT_EQ(1u, inbox.bodies.size());
  EXPECT_EQ(Pattern(1200), inbox.bodies[0]);
  EXPECT_EQ((std::vector<std::string>{"done"}), replies);

  // From the stack to the independent endpoint.
  vOviSession* toPeer = nullptr;
  ASSERT_EQ(0, vOviDevice_CreateSession(db, nullptr, &core, nullptr, &senderId, &toPeer));
  ComMessage* m = nullptr;
  ASSERT_EQ(0, vOviSession_CreateMessage(toPeer, nullptr, ComMessage_Type_Request, "download", -1, &m));
  std::string big = Pattern(1500);
  Buffer_AddBuffer(&m->body, big.data(), (uint32_t)big.size());
  ASSERT_EQ(0, vOviSession_SendMessage(toPeer, m, 4000, 1, OutcomeCallback, &outcome));
  Exchange(2000);
  std::vector<std::string> requests;
  for (const auto& g : got)
    if (g.type == kTypeRequest) requests.push_back(g.body);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(big, requests[0]);
  ASSERT_EQ(1u, outcome.replies.size());
  EXPECT_EQ("thanks", outcome.replies[0]);
  Exchange(5000);
  EXPECT_EQ(0, outcome.Count(ComMessage_Event_TIMEOUT));
}

}  // namespace
