#pragma once
// A small vOvi endpoint for the stand-ins: numbers its messages, waits for the
// reply each type calls for, confirms replies and acknowledged messages, and
// moves bodies too large for one frame in segments, both ways. The router
// stand-in's own servers and the test client are built on it.
//
// Replies and confirmations by type: ServiceRequest (2) -> ServiceResponse (3),
// confirmed with 4; Request (8) -> Response (9), confirmed with 10; Ack (6) ->
// ConfirmAck (7); SegmentRequest (11) -> SegmentResponse (12), confirmed with 13.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/VoviWire.h"

namespace tuvotest {

using MsClock = std::function<uint64_t()>;
// Monotonic milliseconds of the machine.
uint64_t SteadyMs();

class VoviPeer {
 public:
  enum Event {
    kReply = 0,      // the reply arrived (argument: the reply)
    kTimeout = 1,    // no reply within the timeout
    kConfirmed = 2,  // an Ack was confirmed
    kFailed = 3,     // a segmented send gave up
  };
  using SendFn = std::function<void(const WireMessage&)>;
  using ReplyFn = std::function<void(int event, const WireMessage* reply)>;
  // A received message that is not a reply; true when it was taken (a taken Ack
  // is confirmed).
  using HandlerFn = std::function<bool(const WireMessage&)>;

  VoviPeer(const ComValue& ownId, SendFn send);
  void SetClock(MsClock clock) { clock_ = std::move(clock); }
  void SetHandler(HandlerFn handler) { handler_ = std::move(handler); }
  const ComValue& ownId() const { return ownId_; }
  // Largest frame body of the link below (500).
  void SetMaxBody(size_t n) { maxBody_ = n; }
  uint64_t Now() const { return clock_ ? clock_() : SteadyMs(); }

  // Stamps the source (and a fresh id and sequence where m has none) and sends m,
  // in segments when its body does not fit one frame. onReply hears of the reply
  // or confirmation the type calls for, or of the timeout.
  void Send(WireMessage m, uint64_t timeoutMs, ReplyFn onReply = nullptr);
  // The reply to a received message (see MakeReply), sent at once.
  void Answer(const WireMessage& request, uint8_t type, const std::string& body, uint8_t content = kContentRaw);
  // A message from the wire addressed to this endpoint (or to everyone).
  void Receive(const WireMessage& m);
  // Timeouts and the segment senders' steps.
  void Poll();

  size_t PendingReplies() const { return pending_.size(); }
  // Counters for tests.
  uint32_t segmentedSends = 0;    // messages sent in segments
  uint32_t assembled = 0;         // segmented messages received whole
  uint32_t confirmationsSent = 0;
  uint32_t segmentsRefused = 0;   // segment requests answered with a refusal

 private:
  struct Pending {
    ComValue id;
    uint8_t awaited;
    ComValue dst;
    ComValue segmentId;
    uint64_t deadline;
    ReplyFn fn;
  };
  struct Receiver {
    WireMessage message;
    bool done = false;
    uint64_t expires = 0;
  };
  struct Sender;

  void SendWhole(WireMessage& m, uint64_t timeoutMs, ReplyFn onReply);
  void StartSegments(WireMessage m, uint64_t timeoutMs, ReplyFn onReply);
  void SenderStep(const std::shared_ptr<Sender>& s);
  void SegmentReceived(const WireMessage& m);
  WireMessage SegmentMessage(const WireMessage& of, const ComValue& segmentId) const;

  ComValue ownId_;
  SendFn send_;
  HandlerFn handler_;
  MsClock clock_;
  size_t maxBody_ = kFrameMaxBody;
  uint16_t nextId_ = 1;
  uint16_t nextSegmentId_ = 0;
  uint64_t nextSequence_ = 0;
  std::vector<Pending> pending_;
  std::map<std::string, Receiver> receivers_;
  std::vector<std::shared_ptr<Sender>> senders_;
};

}  // namespace tuvotest
