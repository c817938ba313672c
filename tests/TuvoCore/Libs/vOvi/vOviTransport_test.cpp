#include "vOvi/vOviTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "NetTestSupport.h"
#include "TCP/TCPClient.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/DataLink.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviSession.h"

using tuvotest::HexBytes;
using tuvotest::LogCapture;

namespace {

struct Clock {
  uint64_t t = 50000;
  static uint64_t Now(void* c) { return ((Clock*)c)->t; }
};

// Records every event a message raises; RESPONSE answers `answer`.
struct Events {
  std::vector<int> events;
  std::vector<std::string> related;  // payloads of RESPONSE/CONFIRMED arguments
  int answer = 0;
  static int Callback(void* c, int event, ComMessage* m, void* argument, uint64_t now) {
    Events* e = (Events*)c;
    e->events.push_back(event);
    if (argument != nullptr) {
      ComMessage* r = (ComMessage*)argument;
      e->related.push_back(std::string((const char*)r->body.readPtr, r->body.unread));
    }
    return event == ComMessage_Event_RESPONSE ? e->answer : 0;
  }
  int Count(int event) const {
    int n = 0;
    for (int x : events) n += x == event;
    return n;
  }
};

ComValue Str(const char* s) {
  ComValue v;
  ComValue_SetString(&v, s, 0);
  return v;
}

ComValue U16(uint16_t n) {
  ComValue v;
  ComValue_SetUInt16(&v, n);
  return v;
}

// A received message as a lower layer hands it over (payload unread).
struct Incoming {
  ComMessage m;
  Incoming(int type, const ComValue& src, const ComValue& dst, uint16_t id, const std::string& payload = "") {
    ComMessage_Initialize(&m, type, -1);
    m.proto = ComMessage_ProtoType_VOVI;
    m.state = ComMessage_State_RECEIVED;
    m.src = src;
    m.dst = dst;
    m.id = U16(id);
    Buffer_AddBuffer(&m.body, payload.data(), (uint32_t)payload.size());
  }
  ~Incoming() { ComMessage_Dispose(&m); }
};

// A pull as the network layer does it: a scratch record over a 500-byte area.
struct Pulled {
  uint8_t area[500];
  ComMessage m;
  Pulled() {
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, area, sizeof area);
  }
  ~Pulled() { ComMessage_Dispose(&m); }
  std::string Body() const { return std::string((const char*)m.body.data, m.body.length); }
};

class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, vOviTransport_Initialize(&t));
    vOviTransport_SetClock(&t, Clock::Now, &clock);
  }
  void TearDown() override { vOviTransport_Dispose(&t); }

  ComMessage* Create(int type, const ComValue& src, const ComValue& dst) {
    ComMessage* m = nullptr;
    EXPECT_EQ(0, vOviTransport_CreateMessage(&t, type, -1, &m));
    m->proto = ComMessage_ProtoType_VOVI;
    m->src = src;
    m->dst = dst;
    return m;
  }
  ComMessage* Send(int type, uint64_t timeout, int retries, Events* e = nullptr) {
    ComMessage* m = Create(type, me, peer);
    if (e) ComMessage_SetCallback(m, Events::Callback, e);
    EXPECT_EQ(0, vOviTransport_SendMessage(&t, m, timeout, retries));
    return m;
  }
  int Pull(Pulled* p) { return vOviTransport_NextMessage(&t, &p->m, clock.t); }
  int PullType() {
    Pulled p;
    return Pull(&p) == 1 ? p.m.type : -1;
  }
  void Work() { vOviTransport_Work(&t, nullptr, clock.t); }

  Clock clock;
  vOviTransport t;
  ComValue me = Str("me");
  ComValue peer = Str("peer");
};

TEST_F(TransportTest, IdsCountUpAndWrap) {
  ComMessage* a = Create(ComMessage_Type_UnAck, me, peer);
  ComMessage* b = Create(ComMessage_Type_Request, me, peer);
  EXPECT_EQ(ComValue_Type_UI16, a->id.type);
  EXPECT_EQ(0, a->id.payload.ui16);
  EXPECT_EQ(1, b->id.payload.ui16);
  EXPECT_EQ(ComMessage_State_INIT, a->state);
  t.nextMessageId = 65535;
  EXPECT_EQ(65535, Create(ComMessage_Type_UnAck, me, peer)->id.payload.ui16);
  EXPECT_EQ(0, Create(ComMessage_Type_UnAck, me, peer)->id.payload.ui16);
  EXPECT_EQ(1, vOviTransport_GetNextMessageID(&t));
  EXPECT_EQ(2, Create(ComMessage_Type_UnAck, me, peer)->id.payload.ui16);
  ComValue s;
  vOviTransport_GetNextSegmentID(&t, &s);
  EXPECT_EQ(ComValue_Type_UI16, s.type);
  EXPECT_EQ(1, s.payload.ui16);
  vOviTransport_GetNextSegmentID(&t, &s);
  EXPECT_EQ(2, s.payload.ui16);
}

TEST_F(TransportTest, LastPlacesAreReservedForServiceTraffic) {
  ComMessage* m = nullptr;
  for (int i = 0; i < 224; i++) ASSERT_EQ(0, vOviTransport_CreateMessage(&t, ComMessage_Type_Request, 0, &m)) << i;
  for (int type = ComMessage_Type_UnAck; type <= ComMessage_Type_ConfirmSegmentResponse; type++)
    EXPECT_EQ(1, vOviTransport_CreateMessage(&t, type, 0, &m)) << type;
  EXPECT_EQ(1, vOviTransport_CreateMessage(&t, ComMessage_Type_NONE, 0, &m));
  for (int i = 0; i < 32; i++) {
    int type = ComMessage_Type_Service + i % 4;
    ASSERT_EQ(0, vOviTransport_CreateMessage(&t, type, 0, &m)) << i;
  }
  EXPECT_EQ(256, t.outgoing.count);
  for (int type = ComMessage_Type_Service; type <= ComMessage_Type_ConfirmServiceResponse; type++)
    EXPECT_EQ(1, vOviTransport_CreateMessage(&t, type, 0, &m)) << type;
  // A response to a request is refused the same way.
  Incoming req(ComMessage_Type_Request, peer, me, 1);
  EXPECT_EQ(1, vOviTransport_CreateReponseMessage(&t, 0, &req.m, &m));
  // Freed places are taken again.
  vOviTransport_DestroyMessage(&t, (ComMessage*)t.outgoing.first->item);
  Work();
  EXPECT_EQ(255, t.outgoing.count);
  EXPECT_EQ(0, vOviTransport_CreateMessage(&t, ComMessage_Type_ServiceRequest, 0, &m));
}

TEST_F(TransportTest, CreationWithoutMemoryFails) {
  ComMessage* m = nullptr;
  WAllocator_FailAfter(0);
  EXPECT_EQ(-1, vOviTransport_CreateMessage(&t, ComMessage_Type_UnAck, 16, &m));
  WAllocator_FailAfter(1);  // the record, not its body
  EXPECT_EQ(-1, vOviTransport_CreateMessage(&t, ComMessage_Type_UnAck, 16, &m));
  LogCapture log;
  WAllocator_FailAfter(2);  // record and body, not the list node
  EXPECT_EQ(-2, vOviTransport_CreateMessage(&t, ComMessage_Type_UnAck, 16, &m));
  EXPECT_TRUE(log.Contains("vOviTransport|FAILED 1!"));
  Incoming req(ComMessage_Type_Request, peer, me, 1);
  WAllocator_FailAfter(2);
  EXPECT_EQ(-3, vOviTransport_CreateReponseMessage(&t, 16, &req.m, &m));
  EXPECT_TRUE(log.Contains("vOviTransport|FAILED 2!"));
  WAllocator_FailAfter(-1);
  EXPECT_EQ(0, t.outgoing.count);
}

TEST_F(TransportTest, SendMessageStartsOnceWithTimeoutAtLeast100) {
  ComMessage* m = Create(ComMessage_Type_Request, me, peer);
  clock.t = 1234;
  ASSERT_EQ(0, vOviTransport_SendMessage(&t, m, 30, 1));
  EXPECT_EQ(ComMessage_State_ENQUEUED, m->state);
  EXPECT_EQ(1234u, m->time);
  EXPECT_EQ(100u, m->timeout);
  EXPECT_EQ(0u, m->attempts);  // retries below 2 count as none
  EXPECT_EQ(0u, m->resendAt);
  EXPECT_EQ(1, vOviTransport_SendMessage(&t, m, 5000, 3));
  EXPECT_EQ(100u, m->timeout);

  ComMessage* r = Create(ComMessage_Type_Request, me, peer);
  ASSERT_EQ(0, vOviTransport_SendMessage(&t, r, 3000, 3));
  EXPECT_EQ(3u, r->attempts);
  EXPECT_EQ(1234u + 1000u, r->resendAt);
}

TEST_F(TransportTest, MessagesThatNeedNoReplyLeaveAfterOnePull) {
  Events e1, e2, e3;
  Send(ComMessage_Type_Service, 1000, 0, &e1);
  Send(ComMessage_Type_UnAck, 1000, 0, &e2);
  ComMessage* req = Send(ComMessage_Type_Request, 1000, 0, &e3);
  Pulled p;
  ASSERT_EQ(1, Pull(&p));
  EXPECT_EQ(ComMessage_Type_Service, p.m.type);
  EXPECT_EQ(1000u, p.m.timeout);
  EXPECT_EQ(ComMessage_Type_UnAck, PullType());
  EXPECT_EQ(ComMessage_Type_Request, PullType());
  EXPECT_EQ(-1, PullType());
  EXPECT_EQ(ComMessage_State_WAITING, req->state);
  Work();
  EXPECT_EQ(1, t.outgoing.count);
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_REMOVED}), e1.events);
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_REMOVED}), e2.events);
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT}), e3.events);
}

TEST_F(TransportTest, PullCopiesHeaderAndWholeBody) {
  ComMessage* m = Create(ComMessage_Type_UnAck, me, peer);
  m->function = Str("Core");
  Buffer_AddBuffer(&m->body, "abcdef", 6);
  Buffer_ForwardRead(&m->body, 2);
  vOviTransport_SendMessage(&t, m, 500, 0);
  Pulled p;
  ASSERT_EQ(1, Pull(&p));
  EXPECT_EQ("abcdef", p.Body());
  EXPECT_EQ(0, ComValue_Compare(&p.m.function, &m->function));
  EXPECT_EQ(0, ComValue_Compare(&p.m.id, &m->id));
}

TEST_F(TransportTest, TooLargeForTheLayerBelowIsAnError) {
  Events e;
  ComMessage* m = Send(ComMessage_Type_UnAck, 1000, 0, &e);
  std::string big(501, 'b');
  Buffer_AddBuffer(&m->body, big.data(), 501);
  Send(ComMessage_Type_Service, 1000, 0);
  EXPECT_EQ(ComMessage_Type_Service, PullType());
  Work();
  Work();
  EXPECT_EQ((std::vector<int>{ComMessage_Event_ERROR, ComMessage_Event_REMOVED}), e.events);
}

TEST_F(TransportTest, ResendsAreSpreadOverTheTimeout) {
  Events e;
  clock.t = 0;
  ComMessage* m = Send(ComMessage_Type_Request, 2000, 2, &e);
  ASSERT_EQ(ComMessage_Type_Request, PullType());
  clock.t = 999;
  Work();
  EXPECT_EQ(-1, PullType());
  clock.t = 1000;
  Work();
  EXPECT_EQ(ComMessage_State_ENQUEUED, m->state);
  EXPECT_EQ(ComMessage_Type_Request, PullType());
  EXPECT_EQ(1, m->retry);
  clock.t = 1999;
  Work();
  EXPECT_EQ(-1, PullType());
  clock.t = 2000;
  Work();
  Work();
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_TIMEOUT,
                              ComMessage_Event_REMOVED}),
            e.events);
  EXPECT_EQ(0, t.outgoing.count);
}

TEST_F(TransportTest, ResentMessageGoesBehindTheOthers) {
  clock.t = 0;
  ComMessage* first = Send(ComMessage_Type_Request, 3000, 3);
  EXPECT_EQ(ComMessage_Type_Request, PullType());
  clock.t = 1000;
  Send(ComMessage_Type_UnAck, 3000, 0);
  Work();
  EXPECT_EQ(first, t.outgoing.first->next->item);
  EXPECT_EQ(ComMessage_Type_UnAck, PullType());
  EXPECT_EQ(ComMessage_Type_Request, PullType());
}

TEST_F(TransportTest, UnAckWithRetriesIsDoneAfterItsTransmissions) {
  Events e;
  clock.t = 0;
  Send(ComMessage_Type_UnAck, 3000, 3, &e);
  int sent = 0;
  for (clock.t = 0; clock.t <= 3100; clock.t += 50) {
    Work();
    while (PullType() == ComMessage_Type_UnAck) sent++;
  }
  EXPECT_EQ(3, sent);
  EXPECT_EQ(1, e.Count(ComMessage_Event_DONE));
  EXPECT_EQ(0, e.Count(ComMessage_Event_TIMEOUT));
  EXPECT_EQ(2, e.Count(ComMessage_Event_RESENT));
  EXPECT_EQ(0, t.outgoing.count);
}

TEST_F(TransportTest, ExpiredBeforeItsFirstPullIsNotSent) {
  Events e;
  clock.t = 0;
  Send(ComMessage_Type_UnAck, 100, 0, &e);
  clock.t = 100;
  EXPECT_EQ(-1, PullType());
  Work();
  EXPECT_EQ((std::vector<int>{ComMessage_Event_TIMEOUT}), e.events);
}

TEST_F(TransportTest, ResponseCompletesItsRequestAndIsConfirmed) {
  Events e;
  ComMessage* req = Send(ComMessage_Type_Request, 2000, 0, &e);
  req->sequence = U16(5);
  req->function = Str("Core");
  req->channel = Str("Services");
  ASSERT_EQ(ComMessage_Type_Request, PullType());
  uint16_t id = req->id.payload.ui16;

  // Replies that answer something else are ignored.
  struct Case {
    int type;
    ComValue src, dst;
    uint16_t id;
  } wrong[] = {
      {ComMessage_Type_Response, peer, me, (uint16_t)(id + 1)},         // another id
      {ComMessage_Type_Response, Str("other"), me, id},                 // another responder
      {ComMessage_Type_Response, peer, Str("someone"), id},             // for another sender
      {ComMessage_Type_ServiceResponse, peer, me, id},                  // not the awaited type
      {ComMessage_Type_ConfirmResponse, peer, me, id},
  };
  for (const Case& c : wrong) {
    Incoming r(c.type, c.src, c.dst, c.id, "no");
    EXPECT_EQ(0, vOviTransport_MessageReceived(&t, &r.m, clock.t)) << c.type;
  }
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT}), e.events);
  EXPECT_EQ(1, t.outgoing.count);

  Incoming resp(ComMessage_Type_Response, peer, me, id, "answer");
  resp.m.sequence = U16(5);
  resp.m.network = Str("net");
  resp.m.function = Str("Core");
  resp.m.channel = Str("Services");
  resp.m.method = Str("Read");
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &resp.m, clock.t));
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE}), e.events);
  EXPECT_EQ("answer", e.related.back());
  EXPECT_EQ(ComMessage_State_REMOVE, req->state);

  // The ConfirmResponse goes back to the responder with the same id.
  Pulled c;
  ASSERT_EQ(1, Pull(&c));
  EXPECT_EQ(ComMessage_Type_ConfirmResponse, c.m.type);
  EXPECT_EQ(id, c.m.id.payload.ui16);
  EXPECT_EQ(0, ComValue_Compare(&c.m.dst, &peer));
  EXPECT_EQ(0, ComValue_Compare(&c.m.src, &me));
  EXPECT_EQ(0, ComValue_Compare(&c.m.sequence, &resp.m.sequence));
  EXPECT_EQ(0, ComValue_Compare(&c.m.network, &resp.m.network));
  EXPECT_EQ(0, ComValue_Compare(&c.m.function, &resp.m.function));
  EXPECT_EQ(0, ComValue_Compare(&c.m.channel, &resp.m.channel));
  EXPECT_EQ(ComValue_Type_NONE, c.m.method.type);
  EXPECT_EQ(1000u, c.m.timeout);
  EXPECT_EQ(0u, c.Body().size());

  // A second copy after the request was removed is ignored.
  Work();
  Incoming again(ComMessage_Type_Response, peer, me, id, "answer");
  EXPECT_EQ(0, vOviTransport_MessageReceived(&t, &again.m, clock.t));
  EXPECT_EQ(-1, PullType());
  EXPECT_EQ(1, e.Count(ComMessage_Event_RESPONSE));
}

TEST_F(TransportTest, EachReplyTypeGetsItsConfirmation) {
  struct Case {
    int request, reply, confirmation;
  } cases[] = {
      {ComMessage_Type_ServiceRequest, ComMessage_Type_ServiceResponse, ComMessage_Type_ConfirmServiceResponse},
      {ComMessage_Type_Request, ComMessage_Type_Response, ComMessage_Type_ConfirmResponse},
      {ComMessage_Type_SegmentRequest, ComMessage_Type_SegmentResponse, ComMessage_Type_ConfirmSegmentResponse},
  };
  for (const Case& c : cases) {
    ComMessage* m = Send(c.request, 2000, 0);
    m->segment.id = U16(9);
    ASSERT_EQ(c.request, PullType());
    Incoming r(c.reply, peer, me, m->id.payload.ui16);
    r.m.segment.id = U16(9);
    r.m.segment.address = 400;
    r.m.segment.size = 1200;
    EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &r.m, clock.t)) << c.reply;
    Pulled p;
    ASSERT_EQ(1, Pull(&p)) << c.reply;
    EXPECT_EQ(c.confirmation, p.m.type);
    EXPECT_EQ(0, ComValue_Compare(&p.m.segment.id, &r.m.segment.id));
    EXPECT_EQ(400u, p.m.segment.address);
    EXPECT_EQ(1200u, p.m.segment.size);
    Work();
    Work();
  }
  EXPECT_EQ(0, t.outgoing.count);
}

TEST_F(TransportTest, ReplyOverAnotherProtocolIsNotConfirmed) {
  ComMessage* m = Send(ComMessage_Type_Request, 2000, 0);
  PullType();
  Incoming r(ComMessage_Type_Response, peer, me, m->id.payload.ui16);
  r.m.proto = ComMessage_ProtoType_NONE;
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &r.m, clock.t));
  EXPECT_EQ(-1, PullType());
}

TEST_F(TransportTest, SegmentRepliesMatchOnlyTheirSegment) {
  ComMessage* m = Send(ComMessage_Type_SegmentRequest, 2000, 0);
  m->segment.id = U16(4);
  PullType();
  Incoming other(ComMessage_Type_SegmentResponse, peer, me, m->id.payload.ui16);
  other.m.segment.id = U16(5);
  EXPECT_EQ(0, vOviTransport_MessageReceived(&t, &other.m, clock.t));
  Incoming same(ComMessage_Type_SegmentResponse, peer, me, m->id.payload.ui16);
  same.m.segment.id = U16(4);
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &same.m, clock.t));
}

TEST_F(TransportTest, ConfirmationRemovesTheReplyItConfirms) {
  struct Case {
    int sent, confirmation;
  } cases[] = {
      {ComMessage_Type_ServiceResponse, ComMessage_Type_ConfirmServiceResponse},
      {ComMessage_Type_Ack, ComMessage_Type_ConfirmAck},
      {ComMessage_Type_Response, ComMessage_Type_ConfirmResponse},
      {ComMessage_Type_SegmentResponse, ComMessage_Type_ConfirmSegmentResponse},
  };
  for (const Case& c : cases) {
    Events e;
    ComMessage* m = Send(c.sent, 2000, 0, &e);
    ASSERT_EQ(c.sent, PullType());
    EXPECT_EQ(ComMessage_State_WAITING, m->state);
    Incoming conf(c.confirmation, peer, me, m->id.payload.ui16);
    EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &conf.m, clock.t));
    EXPECT_EQ(ComMessage_State_REMOVE, m->state);
    EXPECT_EQ(ComMessage_Event_CONFIRMED, e.events.back());
    EXPECT_EQ(-1, PullType()) << "a confirmation is not confirmed";
    Work();
  }
  // A message handed to a segment sender stays with it.
  ComMessage* seg = Send(ComMessage_Type_Response, 2000, 0);
  PullType();
  seg->state = ComMessage_State_SEGMENTED;
  Incoming conf(ComMessage_Type_ConfirmResponse, peer, me, seg->id.payload.ui16);
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &conf.m, clock.t));
  EXPECT_EQ(ComMessage_State_SEGMENTED, seg->state);
}

TEST_F(TransportTest, CallbackResultSettlesTheRequest) {
  struct Case {
    bool addressed;
    int answer;
    int state;      // after the reply
    bool resendDue; // resend still planned (while waiting)
  } cases[] = {
      {true, 0, ComMessage_State_REMOVE, false},  {true, 1, ComMessage_State_REMOVE, false},
      {true, 2, ComMessage_State_WAITING, true},  {true, 3, ComMessage_State_WAITING, false},
      {true, -1, ComMessage_State_REMOVE, false}, {false, 1, ComMessage_State_REMOVE, false},
      {false, 0, ComMessage_State_WAITING, true}, {false, 2, ComMessage_State_WAITING, true},
  };
  for (const Case& c : cases) {
    Events e;
    e.answer = c.answer;
    ComMessage* m = Create(ComMessage_Type_Request, me, c.addressed ? peer : ComValue{});
    ComMessage_SetCallback(m, Events::Callback, &e);
    vOviTransport_SendMessage(&t, m, 4000, 2);
    ASSERT_EQ(ComMessage_Type_Request, PullType());
    Incoming r(ComMessage_Type_Response, peer, me, m->id.payload.ui16);
    EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &r.m, clock.t));
    EXPECT_EQ(c.state, m->state) << c.addressed << " " << c.answer;
    if (c.state == ComMessage_State_WAITING) {
      EXPECT_EQ(c.resendDue, m->resendAt != 0) << c.addressed << " " << c.answer;
    }
    if (!c.addressed && c.state == ComMessage_State_WAITING) {
      // A request to whoever answers takes more replies.
      Incoming r2(ComMessage_Type_Response, Str("third"), me, m->id.payload.ui16);
      EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &r2.m, clock.t));
      EXPECT_EQ(2, e.Count(ComMessage_Event_RESPONSE));
    }
    while (PullType() == ComMessage_Type_ConfirmResponse) {
    }
    vOviTransport_DestroyMessage(&t, m);
    Work();
    Work();
  }
}

TEST_F(TransportTest, ResponseKeepsTheRequestsAddressing) {
  Incoming req(ComMessage_Type_Request, peer, me, 77, "q");
  req.m.sequence = U16(3);
  req.m.network = Str("net");
  req.m.function = Str("Core");
  req.m.channel = Str("Services");
  req.m.method = Str("Read");
  req.m.segment.id = U16(2);
  req.m.segment.size = 10;
  ComMessage* r = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateReponseMessage(&t, -1, &req.m, &r));
  EXPECT_EQ(ComMessage_Type_Response, r->type);
  EXPECT_EQ(77, r->id.payload.ui16);
  EXPECT_EQ(ComMessage_ProtoType_VOVI, r->proto);
  EXPECT_EQ(0, ComValue_Compare(&r->src, &me));
  EXPECT_EQ(0, ComValue_Compare(&r->dst, &peer));
  for (auto f : {&ComMessage::sequence, &ComMessage::network, &ComMessage::function, &ComMessage::channel,
                 &ComMessage::method})
    EXPECT_EQ(0, ComValue_Compare(&(r->*f), &(req.m.*f)));
  EXPECT_EQ(0, ComValue_Compare(&r->segment.id, &req.m.segment.id));
  EXPECT_EQ(10u, r->segment.size);
  EXPECT_EQ(0, r->cryptography.AES_Required);
  EXPECT_EQ(ComMessage_State_INIT, r->state);

  req.m.cryptography.AES_Decrypted = 1;
  ASSERT_EQ(0, vOviTransport_CreateReponseMessage(&t, 0, &req.m, &r));
  EXPECT_EQ(1, r->cryptography.AES_Required);

  req.m.type = ComMessage_Type_ServiceRequest;
  ASSERT_EQ(0, vOviTransport_CreateReponseMessage(&t, 0, &req.m, &r));
  EXPECT_EQ(ComMessage_Type_ServiceResponse, r->type);
  req.m.type = ComMessage_Type_SegmentRequest;
  ASSERT_EQ(0, vOviTransport_CreateReponseMessage(&t, 0, &req.m, &r));
  EXPECT_EQ(ComMessage_Type_SegmentResponse, r->type);
  for (int type : {ComMessage_Type_UnAck, ComMessage_Type_Ack, ComMessage_Type_Response, ComMessage_Type_Service}) {
    req.m.type = type;
    EXPECT_EQ(-2, vOviTransport_CreateReponseMessage(&t, 0, &req.m, &r)) << type;
  }
}

TEST_F(TransportTest, CopyKeepsTheId) {
  ComMessage* m = Create(ComMessage_Type_Request, me, peer);
  Buffer_AddBuffer(&m->body, "body", 4);
  ComMessage* c = nullptr;
  ASSERT_EQ(0, vOviTransport_CopyMessage(&t, m, &c));
  EXPECT_NE(m, c);
  EXPECT_EQ(0, ComValue_Compare(&m->id, &c->id));
  EXPECT_EQ(4u, c->body.length);
  EXPECT_EQ(2, t.outgoing.count);
}

// A device's upper neighbour: what it takes and what it has to send.
struct DeviceApp {
  int answer = 1;
  std::vector<std::string> payloads;
  std::deque<std::string> toSend;
  static int Received(void* c, ComMessage* m, uint64_t) {
    DeviceApp* a = (DeviceApp*)c;
    // Reads the payload to the end: the transport must give the next device the whole of it.
    std::string p((const char*)m->body.readPtr, m->body.unread);
    Buffer_ForwardRead(&m->body, m->body.unread);
    a->payloads.push_back(p);
    return a->answer;
  }
  static int Next(void* c, ComMessage* m, uint64_t) {
    DeviceApp* a = (DeviceApp*)c;
    if (a->toSend.empty()) return 0;
    m->type = ComMessage_Type_UnAck;
    Buffer_AddBuffer(&m->body, a->toSend.front().data(), (uint32_t)a->toSend.front().size());
    a->toSend.pop_front();
    return 1;
  }
  void Wire(vOviDevice* d) {
    d->upper.context = this;
    d->upper.MessageReceived = Received;
    d->upper.NextMessage = Next;
  }
};

TEST_F(TransportTest, MessagesGoToTheDevicesTheyAreFor) {
  ComValue netA = Str("A"), netB = Str("B");
  ComValue idA = Str("devA"), idB = Str("devB"), idN = Str("devN");
  vOviDevice *a = nullptr, *b = nullptr, *n = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idA, &netA, &a));
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idB, &netB, &b));
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idN, nullptr, &n));
  DeviceApp appA, appB, appN;
  appA.Wire(a);
  appB.Wire(b);
  appN.Wire(n);
  struct Case {
    const char* name;
    ComValue network, src, dst;
    int typeOrZero;
    std::vector<int> got;  // a, b, n
    int result;
  } cases[] = {
      {"broadcast", ComValue{}, Str("x"), ComValue{}, 0, {1, 1, 1}, 1},
      {"network A", netA, Str("x"), ComValue{}, 0, {1, 0, 1}, 1},
      {"to devB", ComValue{}, Str("x"), idB, 0, {0, 1, 0}, 1},
      {"to devB on A", netA, Str("x"), idB, 0, {0, 0, 0}, -3},
      {"from devA", ComValue{}, idA, ComValue{}, 0, {0, 1, 1}, 1},
      {"unknown id", ComValue{}, Str("x"), Str("nobody"), 0, {0, 0, 0}, -3},
      {"service type", ComValue{}, Str("x"), idB, ComMessage_Type_ServiceRequest, {0, 0, 0}, -3},
  };
  for (const Case& c : cases) {
    size_t before[3] = {appA.payloads.size(), appB.payloads.size(), appN.payloads.size()};
    Incoming m(c.typeOrZero ? c.typeOrZero : ComMessage_Type_UnAck, c.src, c.dst, 1, "payload");
    m.m.network = c.network;
    EXPECT_EQ(c.result, vOviTransport_MessageReceived(&t, &m.m, clock.t)) << c.name;
    size_t after[3] = {appA.payloads.size(), appB.payloads.size(), appN.payloads.size()};
    for (int i = 0; i < 3; i++) EXPECT_EQ((size_t)c.got[(size_t)i], after[i] - before[i]) << c.name << " " << i;
  }
  for (const std::string& p : appA.payloads) EXPECT_EQ("payload", p);
  for (const std::string& p : appB.payloads) EXPECT_EQ("payload", p);
  for (const std::string& p : appN.payloads) EXPECT_EQ("payload", p);
}

struct UpperApp {
  int answer = 1;
  int received = 0;
  std::string payload;
  std::deque<std::string> toSend;
  static int Received(void* c, ComMessage* m, uint64_t) {
    UpperApp* u = (UpperApp*)c;
    u->received++;
    u->payload.assign((const char*)m->body.readPtr, m->body.unread);
    return u->answer;
  }
  static int Next(void* c, ComMessage* m, uint64_t) {
    UpperApp* u = (UpperApp*)c;
    if (u->toSend.empty()) return 0;
    m->type = ComMessage_Type_Service;
    Buffer_AddBuffer(&m->body, u->toSend.front().data(), (uint32_t)u->toSend.front().size());
    u->toSend.pop_front();
    return 1;
  }
};

TEST_F(TransportTest, WhatNoDeviceTakesGoesUpAndAcksAreConfirmed) {
  UpperApp up;
  t.upper.context = &up;
  t.upper.MessageReceived = UpperApp::Received;
  Incoming m(ComMessage_Type_UnAck, peer, me, 3, "up");
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &m.m, clock.t));
  EXPECT_EQ("up", up.payload);
  up.answer = 0;
  Incoming refused(ComMessage_Type_UnAck, peer, me, 4, "no");
  EXPECT_EQ(-3, vOviTransport_MessageReceived(&t, &refused.m, clock.t));

  // An Ack nobody takes is not confirmed; a taken one is.
  Incoming ack1(ComMessage_Type_Ack, peer, me, 5);
  EXPECT_EQ(-3, vOviTransport_MessageReceived(&t, &ack1.m, clock.t));
  EXPECT_EQ(-1, PullType());
  up.answer = 1;
  Incoming ack2(ComMessage_Type_Ack, peer, me, 6);
  ack2.m.function = Str("Core");
  ack2.m.segment.id = U16(3);
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &ack2.m, clock.t));
  Pulled p;
  ASSERT_EQ(1, Pull(&p));
  EXPECT_EQ(ComMessage_Type_ConfirmAck, p.m.type);
  EXPECT_EQ(6, p.m.id.payload.ui16);
  EXPECT_EQ(0, ComValue_Compare(&p.m.dst, &peer));
  EXPECT_EQ(0, ComValue_Compare(&p.m.src, &me));
  EXPECT_EQ(0, ComValue_Compare(&p.m.function, &ack2.m.function));
  EXPECT_EQ(ComValue_Type_NONE, p.m.segment.id.type);
  EXPECT_EQ(1000u, p.m.timeout);
  Work();
  EXPECT_EQ(0, t.outgoing.count);
}

TEST_F(TransportTest, TimeValueOfAUTCServiceMessageIsRecorded) {
  UpperApp up;
  t.upper.context = &up;
  t.upper.MessageReceived = UpperApp::Received;
  Incoming m(ComMessage_Type_Service, ComValue{}, ComValue{}, 0);
  ComMessage_SetMethodString(&m.m, "UTC");
  Buffer_AddUInt8(&m.m.body, 1);
  Buffer_AddDouble(&m.m.body, 1700000000123.5);
  EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &m.m, clock.t));
  EXPECT_DOUBLE_EQ(1700000000123.5, t.lastTimeValue);
  EXPECT_EQ(9u, up.payload.size()) << "still dispatched, payload unread";
}

TEST_F(TransportTest, PullsRotateOverDevicesThenTheUpperLayer) {
  ComValue idA = Str("devA"), idB = Str("devB"), net = Str("N");
  vOviDevice *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idA, &net, &a));
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idB, nullptr, &b));
  DeviceApp appA, appB;
  appA.Wire(a);
  appB.Wire(b);
  UpperApp up;
  t.upper.context = &up;
  t.upper.NextMessage = UpperApp::Next;
  appA.toSend = {"a1", "a2"};
  appB.toSend = {"b1", "b2"};
  up.toSend = {"u1", "u2"};
  std::vector<std::string> order;
  for (int i = 0; i < 8; i++) {
    Pulled p;
    if (Pull(&p) == 1) {
      order.push_back(p.Body());
      if (p.Body()[0] == 'a') {
        EXPECT_EQ(0, ComValue_Compare(&p.m.src, &idA));
        EXPECT_EQ(0, ComValue_Compare(&p.m.network, &net));
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"a1", "b1", "u1", "a2", "b2", "u2"}), order);
  // Listed messages come before anything the devices have.
  appA.toSend = {"a3"};
  Send(ComMessage_Type_UnAck, 1000, 0);
  EXPECT_EQ(ComMessage_Type_UnAck, PullType());
  Pulled p;
  ASSERT_EQ(1, Pull(&p));
  EXPECT_EQ("a3", p.Body());
}

// A device none of whose parts can give a message is not handed a record, yet
// its rotation over its sessions moves exactly as an ask would move it.
TEST_F(TransportTest, DeviceWithNothingToGiveTurnsAsAnAskWould) {
  ComValue id = Str("dev"), net = Str("N");
  vOviDevice* d = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &id, &net, &d));
  ComValue fn = Str("F");
  std::vector<vOviSession*> sessions(3, nullptr);
  for (int i = 0; i < 3; i++) {
    const char name[2] = {(char)('a' + i), 0};
    ComValue ch = Str(name);
    ASSERT_EQ(0, vOviDevice_CreateSession(d, "u", &fn, &ch, nullptr, &sessions[i]));
  }
  EXPECT_EQ(0, vOviDevice_HasMessage(d));
  std::vector<LinkedListNode*> asked, passed;
  for (int i = 0; i < 5; i++) {
    Pulled p;
    EXPECT_EQ(0, vOviDevice_NextMessage(d, &p.m, clock.t));
    asked.push_back(d->sessionCursor);
  }
  d->sessionCursor = nullptr;
  for (int i = 0; i < 5; i++) {
    vOviDevice_PassTurn(d);
    passed.push_back(d->sessionCursor);
  }
  EXPECT_EQ(asked, passed);
  // Any producer makes it worth asking.
  vOviSession_SetNextMessage(sessions[2], [](void*, ComMessage*, uint64_t) { return 0; });
  EXPECT_EQ(1, vOviDevice_HasMessage(d));
  vOviSession_SetNextMessage(sessions[2], nullptr);
  DeviceApp app;
  app.Wire(d);
  EXPECT_EQ(1, vOviDevice_HasMessage(d));
  while (d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
}

// The device's count of sessions with a pull source, after every kind of
// change to its sessions, equals what a walk over them finds, and a pull sees a
// producer from the change on.
TEST_F(TransportTest, ProducerCountFollowsEveryChangeToTheSessions) {
  ComValue id = Str("dev"), fn = Str("F");
  vOviDevice* d = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &id, nullptr, &d));
  auto give = [](void*, ComMessage* m, uint64_t) {
    m->type = ComMessage_Type_UnAck;
    return Buffer_AddBuffer(&m->body, "p", 1) == 0 ? 1 : 0;
  };
  vOviSession *s0 = nullptr, *s1 = nullptr, *child = nullptr, *late = nullptr;
  ComValue a = Str("a"), b = Str("b"), c = Str("c");
  struct Step {
    const char* change;
    std::function<void()> apply;
  };
  std::vector<Step> steps = {
      {"two plain sessions", [&] {
         vOviDevice_CreateSession(d, "u", &fn, &a, nullptr, &s0);
         vOviDevice_CreateSession(d, "u", &fn, &b, nullptr, &s1);
       }},
      {"a session gets a source", [&] { vOviSession_SetNextMessage(s1, give); }},
      {"the same source again", [&] { vOviSession_SetNextMessage(s1, give); }},
      {"a spawned session gets one", [&] {
         vOviSession_Spawn(s0, nullptr, nullptr, &c, nullptr, &child);
         vOviSession_SetNextMessage(child, give);
       }},
      {"the first loses its source", [&] { vOviSession_SetNextMessage(s1, nullptr); }},
      {"the spawned one is ended", [&] { vOviSession_Unspawn(s0, child); }},
      {"a producer leaves the list", [&] {
         vOviSession_SetNextMessage(s0, give);
         vOviDevice_RemoveSession(d, s0);
       }},
      {"the removed one changes its source", [&] {
         vOviSession_SetNextMessage(s0, nullptr);
         vOviSession_SetNextMessage(s0, give);
       }},
      {"the removed one is disposed", [&] { vOviSession_Dispose(s0); }},
      {"a new session with a source", [&] {
         vOviDevice_CreateSession(d, "u", &fn, &a, nullptr, &late);
         vOviSession_SetNextMessage(late, give);
       }},
      {"a producer is destroyed", [&] { vOviDevice_DestroySession(d, late); }},
      {"one more, then the device is cleaned up", [&] {
         vOviSession_SetNextMessage(s1, give);
         vOviDevice_Cleanup(d);
       }},
  };
  for (const Step& step : steps) {
    step.apply();
    uint32_t walked = 0;
    for (LinkedListNode* n = d->sessions.first; n != nullptr; n = n->next)
      walked += ((vOviSession*)n->item)->nextMessage != nullptr;
    EXPECT_EQ(walked, d->producers) << step.change;
    EXPECT_EQ(walked > 0 ? 1 : 0, vOviDevice_HasMessage(d)) << step.change;
    // A few pulls: the rotations over devices and sessions may first end a
    // round and start the next.
    int got = 0;
    for (int i = 0; i < 4 && !got; i++) {
      Pulled p;
      got = Pull(&p) == 1 && p.Body() == "p";
    }
    EXPECT_EQ(walked > 0 ? 1 : 0, got) << step.change;
  }
  // s1 was detached by the clean-up and is its own owner's now.
  vOviSession_Dispose(s1);
}

// The transport leaves devices and its outgoing list unvisited while nothing
// there is due. Two equal stacks get the same changes, each followed by passes;
// one walks every device and every listed message on every pass as before. What
// leaves them, every event of every message and when must be the same, and the
// change must be seen by the pass right after it.
TEST(TransportDeviceWork, SkippedDevicesDoWhatTheFullWalkDoes) {
  struct Stack {
    Clock clock;
    vOviTransport t;
    std::vector<vOviDevice*> devices;
    std::vector<vOviSession*> sessions;
    std::vector<std::string> sent;
    std::vector<std::string> events;  // "time event method"
    uint16_t requestId = 0;
    static int Callback(void* c, int event, ComMessage* m, void*, uint64_t) {
      Stack* s = (Stack*)c;
      std::string method = ComValue_ToString(&m->method);
      s->events.push_back(std::to_string(s->clock.t) + " " + std::to_string(event) + " " + method);
      // A timed-out "T" starts a new message from inside the pass.
      if (event == ComMessage_Event_TIMEOUT && method == "STRING(T)") s->Start(0, ComMessage_Type_Service, "T2", 500, 0);
      return 0;
    }
    ComMessage* Start(int device, int type, const char* method, uint64_t timeout, int retries, bool send = true) {
      ComMessage* m = nullptr;
      EXPECT_EQ(0, vOviDevice_CreateMessage(devices[device], type, -1, &m));
      if (m == nullptr) return nullptr;
      ComValue_SetString(&m->method, method, 0);
      m->dst = Str("peer");
      ComMessage_SetCallback(m, Callback, this);
      int started = send ? vOviDevice_SendMessage(devices[device], m, timeout, retries) : 0;
      EXPECT_EQ(0, started);
      return m;
    }
    Stack() {
      vOviTransport_Initialize(&t);
      vOviTransport_SetClock(&t, Clock::Now, &clock);
    }
    ~Stack() { vOviTransport_Dispose(&t); }
    // One pass and everything the link would take from it.
    void Pass(bool fullWalk) {
      if (fullWalk) t.deviceWorkAt = t.outgoingWorkAt = 0;
      vOviTransport_Work(&t, nullptr, clock.t);
      for (;;) {
        Pulled p;
        if (vOviTransport_NextMessage(&t, &p.m, clock.t) != 1) break;
        sent.push_back(std::to_string(clock.t) + " " + ComMessage_TypeToString(p.m.type) + " " +
                       ComValue_ToString(&p.m.method) + " " + std::to_string(p.m.body.length) + "@" +
                       std::to_string(p.m.segment.address));
      }
    }
    vOviSession* AddDevice(const char* name) {
      ComValue id = Str(name), fn = Str("F"), remote = Str("peer");
      vOviDevice* d = nullptr;
      vOviSession* s = nullptr;
      EXPECT_EQ(0, vOviTransport_CreateDevice(&t, &id, nullptr, &d));
      EXPECT_EQ(0, vOviDevice_CreateSession(d, "u", &fn, nullptr, &remote, &s));
      devices.push_back(d);
      sessions.push_back(s);
      return s;
    }
  };
  Stack skip, full;
  auto both = [&](const std::function<void(Stack&)>& change) {
    change(skip);
    change(full);
  };
  auto passes = [&](int count, uint64_t step, const char* after) {
    for (int i = 0; i < count; i++) {
      both([&](Stack& s) { s.clock.t += step; });
      skip.Pass(false);
      full.Pass(true);
      ASSERT_EQ(full.sent, skip.sent) << after;
      ASSERT_EQ(full.events, skip.events) << after;
    }
  };
  struct Change {
    const char* what;
    std::function<void(Stack&)> apply;
  };
  std::vector<Change> changes = {
      {"a device with a session", [](Stack& s) { s.AddDevice("d1"); }},
      {"a second device", [](Stack& s) { s.AddDevice("d2"); }},
      {"a keep-alive due at once, the sessions asked to work now",
       [](Stack& s) {
         vOviSession* x = (vOviSession*)s.devices[0]->sessions.first->item;
         x->nextKeepAlive = 0;
         vOviDevice_WorkSessionsAt(s.devices[0], s.clock.t);
       }},
      {"a message too large for one frame (a segment sender)",
       [](Stack& s) {
         ComMessage* m = nullptr;
         ASSERT_EQ(0, vOviDevice_CreateMessage(s.devices[1], ComMessage_Type_Request, -1, &m));
         std::string big(1200, 'x');
         Buffer_AddBuffer(&m->body, big.data(), (uint32_t)big.size());
         m->dst = Str("peer");
         ASSERT_EQ(0, vOviDevice_SendMessage(s.devices[1], m, 3000, 0));
       }},
      {"a Request with two tries, kept for a reply",
       [](Stack& s) {
         ComMessage* m = s.Start(0, ComMessage_Type_Request, "R", 2000, 2);
         s.requestId = m->id.payload.ui16;
       }},
      {"its Response", [](Stack& s) {
         Incoming in(ComMessage_Type_Response, Str("peer"), Str("d1"), s.requestId);
         in.m.method = Str("R");
         vOviTransport_MessageReceived(&s.t, &in.m, s.clock.t);
       }},
      {"a Service message, removed once it left", [](Stack& s) { s.Start(1, ComMessage_Type_Service, "S", 3000, 0); }},
      {"an UnAck sent three times", [](Stack& s) { s.Start(1, ComMessage_Type_UnAck, "U", 900, 3); }},
      {"a message that times out and starts another", [](Stack& s) { s.Start(0, ComMessage_Type_Ack, "T", 300, 0); }},
      {"a message destroyed before it leaves", [](Stack& s) {
         ComMessage* m = s.Start(0, ComMessage_Type_Ack, "D", 5000, 0);
         vOviTransport_DestroyMessage(&s.t, m);
       }},
      {"a message never sent, destroyed later", [](Stack& s) {
         ComMessage* m = s.Start(1, ComMessage_Type_Request, "I", 0, 0, false);
         s.clock.t += 50;
         vOviTransport_DestroyMessage(&s.t, m);
       }},
      {"a new network id (every session announces itself)",
       [](Stack& s) {
         ComValue net = Str("N2");
         vOviDevice_SetNetworkID(s.devices[0], &net);
       }},
      {"a device marked for removal",
       [](Stack& s) {
         vOviDevice* d = s.devices[1];
         vOviTransport_RemoveDevice(&s.t, &d);
       }},
  };
  passes(3, 7, "start");
  for (const Change& c : changes) {
    both(c.apply);
    passes(1, 1, c.what);  // the pass right after the change
    passes(400, 13, c.what);
  }
  EXPECT_EQ(1, skip.t.devices.count);
  EXPECT_EQ(1, full.t.devices.count);
  EXPECT_GT(skip.sent.size(), 20u);
  EXPECT_GT(skip.events.size(), 10u);
  // Between session work times no device is visited.
  EXPECT_EQ(skip.devices[0]->nextSessionWork, skip.t.deviceWorkAt);
  for (Stack* s : {&skip, &full}) {
    vOviDevice_DestroySession(s->devices[0], s->sessions[0]);
    vOviSession_Dispose(s->sessions[1]);  // its device is gone and left it detached
  }
}

// A producer that fills every header field, then one that sets almost none,
// with a silent device asked between them: the second message carries nothing
// of the first.
TEST_F(TransportTest, ShortMessageAfterALongOneCarriesNothingOfIt) {
  ComValue idA = Str("devA"), idB = Str("devB"), net = Str("N");
  vOviDevice *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idA, &net, &a));
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &idB, &net, &b));
  struct Producer {
    int calls = 0;
    static int Next(void* c, ComMessage* m, uint64_t) {
      Producer* p = (Producer*)c;
      if (p->calls++ == 0) {
        m->type = ComMessage_Type_Request;
        m->content = ComMessage_Content_JSON;
        m->highSpeed = 1;
        m->hops = 2;
        m->timeout = 777;
        ComValue_SetUInt16(&m->id, 42);
        ComValue_SetString(&m->method, std::string(128, 'm').c_str(), 0);
        ComValue_SetUInt16(&m->segment.id, 5);
        m->segment.address = 1;
        m->segment.size = 2;
        m->cryptography.RSA_Signed = 1;
        m->cryptography.AES_Encrypted = 1;
        Buffer_AddBuffer(&m->body, std::string(400, 'L').data(), 400);
      } else {
        m->type = ComMessage_Type_UnAck;
        Buffer_AddBuffer(&m->body, "s", 1);
      }
      return 1;
    }
  } producer;
  a->upper.context = &producer;
  a->upper.NextMessage = Producer::Next;
  Pulled first, second, none;
  ASSERT_EQ(1, Pull(&first));
  EXPECT_EQ(400u, first.m.body.length);
  EXPECT_EQ(0, Pull(&none));  // b has nothing, the cycle ends
  ASSERT_EQ(1, Pull(&second));
  EXPECT_EQ(ComMessage_Type_UnAck, second.m.type);
  EXPECT_EQ("s", second.Body());
  EXPECT_EQ(ComMessage_Content_RAW, second.m.content);
  EXPECT_EQ(0, second.m.highSpeed);
  EXPECT_EQ(0, second.m.hops);
  EXPECT_EQ(0u, second.m.timeout);
  EXPECT_EQ(ComValue_Type_NONE, second.m.id.type);
  EXPECT_EQ(ComValue_Type_NONE, second.m.method.type);
  EXPECT_EQ(ComValue_Type_NONE, second.m.segment.id.type);
  EXPECT_EQ(0u, second.m.segment.address + second.m.segment.size);
  EXPECT_EQ(0, second.m.cryptography.RSA_Signed + second.m.cryptography.AES_Encrypted);
  EXPECT_EQ(2, producer.calls);
}

TEST_F(TransportTest, DevicesAreRemovedOnTheNextPass) {
  ComValue id = Str("dev");
  vOviDevice* d = nullptr;
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, &id, nullptr, &d));
  vOviDevice* found = nullptr;
  ComValue none;
  ComValue_Clear(&none);
  EXPECT_EQ(0, vOviTransport_GetDevice(&t, &id, &none, &found));
  EXPECT_EQ(d, found);
  vOviDevice* keep = d;
  vOviTransport_RemoveDevice(&t, &d);
  EXPECT_EQ(nullptr, d);
  EXPECT_EQ(1, keep->markedForRemoval);
  EXPECT_EQ(-1, PullType());
  Work();
  EXPECT_EQ(0, t.devices.count);
  EXPECT_EQ(1, vOviTransport_GetDevice(&t, &id, &none, &found));
  // A device created without an id gets a random UUID.
  ASSERT_EQ(0, vOviTransport_CreateDevice(&t, nullptr, nullptr, &d));
  EXPECT_EQ(ComValue_Type_UUID, d->ownId.type);
}

TEST_F(TransportTest, RemoveCallbacksByContext) {
  Events e1, e2;
  ComMessage* m = Send(ComMessage_Type_UnAck, 1000, 0, &e1);
  ComMessage_SetCallback(m, Events::Callback, &e2);
  vOviTransport_RemoveCallbacks(&t, &e1);
  PullType();
  EXPECT_TRUE(e1.events.empty());
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT}), e2.events);
}

// The controller's own periodic messages (keep-alive, heartbeat, central data,
// and the confirmation of the heartbeat's reply) on a link that moves one
// message per pass: each costs every reply waiting behind it a pass, so two
// close together cost the replies they both pass two.
class BackgroundTest : public TransportTest {
 protected:
  ComMessage* Own(int type, const char* function, const char* channel, const ComValue& to, uint64_t timeout) {
    ComMessage* m = Create(type, me, to);
    m->function = Str(function);
    if (channel != nullptr) m->channel = Str(channel);
    m->background = 1;
    EXPECT_EQ(0, vOviTransport_SendMessage(&t, m, timeout, 1));
    return m;
  }
  ComMessage* Reply(const ComValue& to, const char* channel = nullptr) {
    ComMessage* m = Create(ComMessage_Type_Response, me, to);
    m->function = Str("Core");
    if (channel != nullptr) m->channel = Str(channel);
    EXPECT_EQ(0, vOviTransport_SendMessage(&t, m, 2000, 1));
    return m;
  }
  // One pass: the clock moves 20 ms, the list is aged, one message leaves.
  // The departure's type, function and destination as "9 Core c2", or "".
  std::string Turn() {
    clock.t += 20;
    Work();
    Pulled p;
    if (Pull(&p) != 1) return "";
    last = p.m;
    last.body = Buffer{};
    std::string what = std::to_string(p.m.type) + " ";
    what += ComValue_ToString_ex(&p.m.function);  // one text at a time: a shared buffer
    what += " ";
    what += ComValue_ToString_ex(&p.m.dst);
    return what;
  }
  ComMessage last;  // header of the last departure
  ComValue router = Str("router");
};

// Four clients keep a request open each, asked again as soon as the reply
// left, so four replies always wait. A heartbeat, a keep-alive two passes
// later, the heartbeat's confirmation, and two keep-alives due in one pass each
// take a place, but none takes a second one from the same reply: no reply
// waits more than its three neighbours and one of them.
TEST_F(BackgroundTest, NoReplyWaitsBehindTwoOwnMessages) {
  const int kClients = 4;
  std::map<uint16_t, int> queuedAt;  // reply id -> pass
  std::vector<ComValue> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(Str(("c" + std::to_string(i)).c_str()));
    queuedAt[Reply(clients.back())->id.payload.ui16] = 0;
  }
  std::map<std::string, int> own;  // own message -> pass it was queued in
  std::map<std::string, int> left;
  int slowest = 0, oneBehind = 0;
  for (int pass = 1; pass <= 300; pass++) {
    if (pass == 100) own["heartbeat"] = pass, Own(ComMessage_Type_Request, "Central", "0", router, 5000);
    if (pass == 102) own["cf ch1"] = pass, Own(ComMessage_Type_Service, "Core", "ch1", Str("app"), 1000);
    if (pass == 200) {
      own["cf ch2"] = own["cf ch3"] = pass;
      Own(ComMessage_Type_Service, "Core", "ch2", Str("app"), 1000);
      Own(ComMessage_Type_Service, "Core", "ch3", Str("app"), 1000);
    }
    std::string what = Turn();
    ASSERT_NE("", what) << pass;
    uint16_t id = last.id.payload.ui16;
    if (last.type == ComMessage_Type_Response) {
      ASSERT_EQ(1u, queuedAt.count(id));
      int waited = pass - queuedAt[id];
      slowest = std::max(slowest, waited);
      oneBehind += waited == kClients + 1;
      // Its client confirms it and asks again at once.
      Incoming c(ComMessage_Type_ConfirmResponse, last.dst, me, id);
      EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &c.m, clock.t));
      queuedAt[Reply(last.dst)->id.payload.ui16] = pass;
    } else if (last.type == ComMessage_Type_Request) {
      left["heartbeat"] = pass;
      // The router answers at once; its reply is confirmed.
      Incoming r(ComMessage_Type_Response, router, me, id);
      r.m.function = Str("Central");
      r.m.channel = Str("0");
      EXPECT_EQ(1, vOviTransport_MessageReceived(&t, &r.m, clock.t));
      own["confirmation"] = pass;
    } else if (last.type == ComMessage_Type_ConfirmResponse) {
      left["confirmation"] = pass;
    } else {
      ASSERT_EQ(ComMessage_Type_Service, last.type) << what;
      left["cf " + std::string(ComValue_ToString_ex(&last.channel))] = pass;
    }
  }
  EXPECT_EQ(kClients + 1, slowest);
  EXPECT_GT(oneBehind, 0);
  // Every own message went, each well within its longest wait.
  ASSERT_EQ(own.size(), left.size());
  for (const auto& [name, at] : own) EXPECT_LE(left[name] - at, 2 * (kClients + 1)) << name;
}

// A reply stream that never ends: the replies queued when one own message
// left go before the next one for 500 ms, then it goes all the same.
TEST_F(BackgroundTest, OwnMessageWaitsNoLongerThanItsBound) {
  Own(ComMessage_Type_Request, "Central", "0", router, 5000);
  uint64_t queued = clock.t;
  ComMessage* cf = Own(ComMessage_Type_Service, "Core", "ch1", Str("app"), 1000);
  for (int i = 0; i < 40; i++) Reply(Str(("c" + std::to_string(i)).c_str()));
  EXPECT_EQ("8 Central router", Turn());
  int replies = 0;
  while (cf->state == ComMessage_State_ENQUEUED) {
    Reply(Str("more"));
    std::string what = Turn();
    ASSERT_NE("", what);
    if (last.type == ComMessage_Type_Response) replies++;
  }
  EXPECT_EQ(ComMessage_Type_Service, last.type);
  EXPECT_GE(clock.t, queued + VOVITRANSPORT_BACKGROUND_WAIT_MS);
  EXPECT_LT(clock.t, queued + VOVITRANSPORT_BACKGROUND_WAIT_MS + 20);
  EXPECT_EQ(23, replies);  // the passes at 40 to 480 ms
  // With nothing else waiting, an own message goes at the next pull.
  while (Turn() != "") {
  }
  Own(ComMessage_Type_Service, "Core", "ch1", Str("app"), 1000);
  EXPECT_EQ("1 Core app", Turn());
}

// What follows a waiting own message of its own session waits with it: a
// session's messages keep their order; another session's reply goes by.
TEST_F(BackgroundTest, ASessionsOwnOrderIsKept) {
  Own(ComMessage_Type_Service, "Core", "chA", Str("app"), 1000);
  Own(ComMessage_Type_Service, "Core", "chS", Str("app"), 1000);
  Reply(Str("s-client"), "chS");
  Reply(Str("y-client"), "chY");
  std::vector<std::string> order;
  for (std::string what; (what = Turn()) != "";) order.push_back(what + " " + ComValue_ToString_ex(&last.channel));
  EXPECT_EQ((std::vector<std::string>{"1 Core app chA", "9 Core y-client chY", "1 Core app chS",
                                      "9 Core s-client chS"}),
            order);
}

// ---- two whole stacks -----------------------------------------------------------

// network + transport + one device, and the application above the device that
// answers every Request with "pong:" and the request's payload.
struct Stack {
  vOviNetwork net;
  vOviTransport tr;
  vOviDevice* dev = nullptr;
  Clock* clock;
  std::vector<std::string> requests;
  Stack(Clock* c, const char* id) : clock(c) {
    vOviNetwork_Initialize(&net);
    vOviTransport_Initialize(&tr);
    vOviTransport_SetClock(&tr, Clock::Now, c);
    net.upper.context = &tr;
    net.upper.NextMessage = vOviTransport_NextMessage;
    net.upper.MessageReceived = vOviTransport_MessageReceived;
    tr.lower.context = &net;
    tr.lower.GetMaxSize = vOviNetwork_GetMaxSize;
    ComValue own = Str(id);
    vOviTransport_CreateDevice(&tr, &own, nullptr, &dev);
    dev->upper.context = this;
    dev->upper.MessageReceived = Answer;
  }
  ~Stack() { vOviTransport_Dispose(&tr); }
  static int Answer(void* c, ComMessage* m, uint64_t) {
    Stack* s = (Stack*)c;
    if (m->type != ComMessage_Type_Request) return 0;
    std::string payload((const char*)m->body.readPtr, m->body.unread);
    s->requests.push_back(payload);
    ComMessage* r = nullptr;
    if (vOviDevice_CreateResponseMessage(s->dev, -1, m, &r) != 0) return 0;
    std::string answer = "pong:" + payload;
    Buffer_AddBuffer(&r->body, answer.data(), (uint32_t)answer.size());
    return vOviDevice_SendMessage(s->dev, r, 2000, 0) == 0 ? 1 : 0;
  }
  // Sends a Request to `to`; its events land in e.
  ComMessage* Request(const char* to, const std::string& payload, Events* e) {
    ComMessage* m = nullptr;
    EXPECT_EQ(0, vOviDevice_CreateMessage(dev, ComMessage_Type_Request, -1, &m));
    m->dst = Str(to);
    ComMessage_SetMethodString(m, "Ping");
    Buffer_AddBuffer(&m->body, payload.data(), (uint32_t)payload.size());
    ComMessage_SetCallback(m, Events::Callback, e);
    EXPECT_EQ(0, vOviDevice_SendMessage(dev, m, 2000, 0));
    return m;
  }
};

// Moves every packet `from` has to `to`, the way a link between them would.
int Carry(Stack* from, Stack* to) {
  int n = 0;
  for (;;) {
    uint8_t frame[505];
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.body, frame, sizeof frame);
    Buffer_ForwardWrite(&out.body, 5);
    if (vOviNetwork_NextMessage(&from->net, &out, from->clock->t) != 1) break;
    ComMessage in;
    ComMessage_Clear(&in);
    in.state = ComMessage_State_RECEIVED;
    Buffer_Set(&in.body, frame, out.body.length);
    Buffer_ForwardWrite(&in.body, out.body.length);
    Buffer_ForwardRead(&in.body, 5);
    vOviNetwork_MessageReceived(&to->net, &in, to->clock->t);
    n++;
  }
  return n;
}

TEST(TransportStacks, RequestAndResponseBackToBack) {
  Clock clock;
  Stack a(&clock, "alpha"), b(&clock, "beta");
  Events e;
  ComMessage* req = a.Request("beta", "hello", &e);
  uint16_t id = req->id.payload.ui16;
  EXPECT_EQ(1, Carry(&a, &b));  // the Request
  ASSERT_EQ(1u, b.requests.size());
  EXPECT_EQ("hello", b.requests[0]);
  EXPECT_EQ(1, Carry(&b, &a));  // the Response
  EXPECT_EQ((std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE}), e.events);
  EXPECT_EQ("pong:hello", e.related.back());
  // The requester confirms; the responder's Response is settled by it.
  ASSERT_EQ(1, b.tr.outgoing.count);
  ComMessage* resp = (ComMessage*)b.tr.outgoing.first->item;
  EXPECT_EQ(ComMessage_Type_Response, resp->type);
  EXPECT_EQ(id, resp->id.payload.ui16);
  EXPECT_EQ(ComMessage_State_WAITING, resp->state);
  EXPECT_EQ(1, Carry(&a, &b));  // the ConfirmResponse
  EXPECT_EQ(ComMessage_State_REMOVE, resp->state);
  vOviTransport_Work(&a.tr, nullptr, clock.t);
  vOviTransport_Work(&b.tr, nullptr, clock.t);
  EXPECT_EQ(0, a.tr.outgoing.count);
  EXPECT_EQ(0, b.tr.outgoing.count);
  EXPECT_EQ(0, Carry(&a, &b) + Carry(&b, &a));
}

TEST(TransportStacks, LostResponseTimesOutOnBothSides) {
  Clock clock;
  Stack a(&clock, "alpha"), b(&clock, "beta");
  Events e;
  a.Request("beta", "x", &e);
  Carry(&a, &b);
  // The Response is lost on the way.
  uint8_t frame[505];
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, frame, sizeof frame);
  ASSERT_EQ(1, vOviNetwork_NextMessage(&b.net, &out, clock.t));
  clock.t += 2000;
  vOviTransport_Work(&a.tr, nullptr, clock.t);
  vOviTransport_Work(&b.tr, nullptr, clock.t);
  EXPECT_EQ(ComMessage_Event_TIMEOUT, e.events.back());
  vOviTransport_Work(&a.tr, nullptr, clock.t);
  vOviTransport_Work(&b.tr, nullptr, clock.t);
  EXPECT_EQ(0, a.tr.outgoing.count);
  EXPECT_EQ(0, b.tr.outgoing.count);
}

// Carrier over a connected socket the test accepted (no connect step).
struct FdCarrier {
  int fd = -1;
  static int Read(void* c, void* b, int n) {
    ssize_t r = recv(((FdCarrier*)c)->fd, b, (size_t)n, MSG_DONTWAIT);
    if (r > 0) return (int)r;
    if (r == 0) return -1;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  static int Write(void* c, const void* d, int n) {
    ssize_t r = send(((FdCarrier*)c)->fd, d, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return (int)r;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  static int Disconnect(void* c) {
    FdCarrier* k = (FdCarrier*)c;
    if (k->fd >= 0) close(k->fd);
    k->fd = -1;
    return 0;
  }
};

TEST(TransportStacks, RequestAndResponseOverLoopbackTCP) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(lfd, (struct sockaddr*)&sa, sizeof sa));
  ASSERT_EQ(0, listen(lfd, 1));
  socklen_t len = sizeof sa;
  getsockname(lfd, (struct sockaddr*)&sa, &len);

  Clock clock;
  clock.t = SystemMonotonicMS(NULL);
  Stack a(&clock, "controller"), b(&clock, "router");
  TCPClient tcp;
  TCPClient_Initialize(&tcp, "127.0.0.1", ntohs(sa.sin_port));
  DataLink la, lb;
  DataLink_Initialize(&la);
  DataLink_SetupTCP(&la, &tcp);
  la.upper = {&a.net, vOviNetwork_NextMessage, vOviNetwork_MessageReceived, nullptr};
  FdCarrier server;
  DataLink_Initialize(&lb);
  DataLinkCarrier c;
  memset(&c, 0, sizeof c);
  c.context = &server;
  c.read = FdCarrier::Read;
  c.write = FdCarrier::Write;
  c.disconnect = FdCarrier::Disconnect;
  lb.upper = {&b.net, vOviNetwork_NextMessage, vOviNetwork_MessageReceived, nullptr};

  Events e;
  a.Request("router", std::string(400, 'r'), &e);
  bool done = false;
  for (int i = 0; i < 5000 && !done; i++) {
    clock.t = SystemMonotonicMS(NULL);
    DataLink_Work(&la, nullptr, clock.t);
    if (server.fd < 0) {
      struct pollfd p = {lfd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        server.fd = accept(lfd, NULL, NULL);
        DataLink_Setup(&lb, &c);
      }
    } else {
      DataLink_Work(&lb, nullptr, clock.t);
    }
    vOviTransport_Work(&a.tr, nullptr, clock.t);
    vOviTransport_Work(&b.tr, nullptr, clock.t);
    done = e.Count(ComMessage_Event_RESPONSE) == 1 && a.tr.outgoing.count == 0 && b.tr.outgoing.count == 0;
    usleep(500);
  }
  EXPECT_TRUE(done);
  ASSERT_EQ(1u, b.requests.size());
  EXPECT_EQ(std::string(400, 'r'), b.requests[0]);
  EXPECT_EQ("pong:" + std::string(400, 'r'), e.related.back());
  EXPECT_EQ(0, e.Count(ComMessage_Event_TIMEOUT));
  EXPECT_EQ(DataLink_State_Connected, la.state);
  DataLink_Dispose(&la);
  DataLink_Dispose(&lb);
  TCPClient_Dispose(&tcp);
  close(lfd);
}

}  // namespace
