#include "cloud/VoviPeer.h"

#include <chrono>
#include <cstring>

namespace tuvotest {

uint64_t SteadyMs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static uint8_t AwaitedType(uint8_t type) {
  switch (type) {
    case kTypeServiceRequest: return kTypeServiceResponse;
    case kTypeAck: return kTypeConfirmAck;
    case kTypeRequest: return kTypeResponse;
    case kTypeSegmentRequest: return kTypeSegmentResponse;
    default: return 0;
  }
}

static void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)((v >> shift) & 0xFF));
}

static uint32_t GetU32(const std::string& s, size_t at) {
  const uint8_t* p = (const uint8_t*)s.data() + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// One outgoing message moved in segments: request, transfers, confirm.
struct VoviPeer::Sender {
  enum { kRequest, kTransfer, kConfirm, kDone, kFailed };
  WireMessage message;
  ComValue segmentId;
  uint64_t timeout = 0;
  size_t offset = 0;
  int state = kRequest;
  int retries = 0;
  ReplyFn onFailure;
};

VoviPeer::VoviPeer(const ComValue& ownId, SendFn send) : ownId_(ownId), send_(std::move(send)) {}

void VoviPeer::Send(WireMessage m, uint64_t timeoutMs, ReplyFn onReply) {
  m.src = ownId_;
  if (!Present(m.id)) ComValue_SetUInt16(&m.id, nextId_++);
  if (!Present(m.sequence)) ComValue_SetUInt64(&m.sequence, nextSequence_++);
  // The controller's rule: a body that leaves 12 bytes of the frame free goes whole.
  size_t header = HeaderSize(m);
  size_t room = maxBody_ > header + 12 ? maxBody_ - header - 12 : 0;
  if (m.type == kTypeSegmentRequest || m.body.size() <= room || !Present(m.dst)) {
    SendWhole(m, timeoutMs, std::move(onReply));
    return;
  }
  if (m.type == kTypeUnAck) m.type = kTypeAck;
  StartSegments(std::move(m), timeoutMs, std::move(onReply));
}

void VoviPeer::SendWhole(WireMessage& m, uint64_t timeoutMs, ReplyFn onReply) {
  uint8_t awaited = AwaitedType(m.type);
  if (awaited != 0 && onReply)
    pending_.push_back(Pending{m.id, awaited, m.dst, m.segmentId, Now() + timeoutMs, std::move(onReply)});
  send_(m);
}

void VoviPeer::Answer(const WireMessage& request, uint8_t type, const std::string& body, uint8_t content) {
  WireMessage r = MakeReply(request, type, ownId_);
  r.body = body;
  r.content = content;
  r.src = ownId_;
  send_(r);
}

WireMessage VoviPeer::SegmentMessage(const WireMessage& of, const ComValue& segmentId) const {
  WireMessage s;
  s.type = kTypeSegmentRequest;
  s.src = ownId_;
  s.highSpeed = of.highSpeed;
  s.proto = of.proto;
  s.content = of.content;
  s.sequence = of.sequence;
  s.network = of.network;
  s.dst = of.dst;
  s.function = of.function;
  s.channel = of.channel;
  s.method = of.method;
  s.hops = of.hops;
  s.rsaSigned = of.rsaSigned;
  s.rsaEncrypted = of.rsaEncrypted;
  s.aesEncrypted = of.aesEncrypted;
  s.segmentId = segmentId;
  return s;
}

void VoviPeer::StartSegments(WireMessage m, uint64_t timeoutMs, ReplyFn onReply) {
  auto s = std::make_shared<Sender>();
  ComValue_SetUInt16(&s->segmentId, ++nextSegmentId_);
  s->timeout = timeoutMs;
  // The reply to the whole message is awaited under its own id, as if it had
  // gone in one frame; a failed transfer reports through the same function.
  uint8_t awaited = AwaitedType(m.type);
  if (awaited != 0 && onReply) {
    pending_.push_back(Pending{m.id, awaited, m.dst, ComValue{}, Now() + timeoutMs + 2000, std::move(onReply)});
    ComValue id = m.id;
    s->onFailure = [this, id, awaited](int event, const WireMessage* reply) {
      for (size_t i = 0; i < pending_.size(); i++)
        if (pending_[i].awaited == awaited && SameValue(pending_[i].id, id)) {
          ReplyFn fn = std::move(pending_[i].fn);
          pending_.erase(pending_.begin() + (long)i);
          if (fn) fn(event, reply);
          return;
        }
    };
  }
  s->message = std::move(m);
  senders_.push_back(s);
  segmentedSends++;
  SenderStep(s);
}

void VoviPeer::SenderStep(const std::shared_ptr<Sender>& s) {
  WireMessage seg = SegmentMessage(s->message, s->segmentId);
  // Id and sequence first: the chunk fills what the whole header leaves.
  ComValue_SetUInt16(&seg.id, nextId_++);
  ComValue_SetUInt64(&seg.sequence, nextSequence_++);
  uint32_t total = (uint32_t)s->message.body.size();
  if (s->state == Sender::kRequest) {
    seg.segmentAddress = 0;
    seg.segmentSize = total;
    seg.body.push_back(1);
    seg.body.push_back((char)s->message.type);
    PutValue(seg.body, s->message.id);
    PutU32(seg.body, (uint32_t)(((uint32_t)s->timeout + 1000u) * 2u));
  } else if (s->state == Sender::kTransfer) {
    seg.segmentAddress = (uint32_t)s->offset + 1;
    seg.segmentSize = 0;
    size_t header = HeaderSize(seg);
    size_t chunk = maxBody_ > header + 1 ? maxBody_ - header - 1 : 1;
    seg.body.push_back(1);
    seg.body += s->message.body.substr(s->offset, chunk);
  } else if (s->state == Sender::kConfirm) {
    seg.segmentAddress = 1;
    seg.segmentSize = total;
    seg.body.push_back(1);
  } else {
    return;
  }
  std::weak_ptr<Sender> weak = s;
  Send(seg, 1000, [this, weak](int event, const WireMessage* reply) {
    std::shared_ptr<Sender> s = weak.lock();
    if (!s) return;
    if (event != kReply || reply == nullptr || reply->body.empty() || reply->body[0] != 0) {
      // A lost step or a refusal: that step again, a few times.
      if (++s->retries > 5) {
        s->state = Sender::kFailed;
        if (s->onFailure) s->onFailure(kFailed, nullptr);
        return;
      }
      SenderStep(s);
      return;
    }
    s->retries = 0;
    if (s->state == Sender::kRequest) {
      if (reply->body.size() < 2 || reply->body[1] != 0) {
        s->state = Sender::kFailed;
        if (s->onFailure) s->onFailure(kFailed, nullptr);
        return;
      }
      s->state = Sender::kTransfer;
    } else if (s->state == Sender::kTransfer) {
      if (reply->body.size() < 5) return;
      uint32_t written = GetU32(reply->body, 1);
      if (written == 0) return;
      s->offset += written;
      if (s->offset >= s->message.body.size()) s->state = Sender::kConfirm;
    } else if (s->state == Sender::kConfirm) {
      s->state = Sender::kDone;
      return;
    }
    SenderStep(s);
  });
}

void VoviPeer::Receive(const WireMessage& m) {
  if (Present(m.dst) && !SameValue(m.dst, ownId_)) return;
  switch (m.type) {
    case kTypeServiceResponse:
    case kTypeResponse:
    case kTypeSegmentResponse:
    case kTypeConfirmAck: {
      for (size_t i = 0; i < pending_.size(); i++) {
        Pending& p = pending_[i];
        if (p.awaited != m.type || !SameValue(p.id, m.id)) continue;
        if (Present(p.dst) && !SameValue(p.dst, m.src)) continue;
        if (m.type == kTypeSegmentResponse && !SameValue(p.segmentId, m.segmentId)) continue;
        ReplyFn fn = std::move(p.fn);
        pending_.erase(pending_.begin() + (long)i);
        if (m.type != kTypeConfirmAck && m.proto == kProtoVovi) {
          uint8_t confirm = m.type == kTypeServiceResponse ? kTypeConfirmServiceResponse
                            : m.type == kTypeResponse      ? kTypeConfirmResponse
                                                           : kTypeConfirmSegmentResponse;
          WireMessage c = MakeReply(m, confirm, ownId_);
          c.method = ComValue{};
          send_(c);
          confirmationsSent++;
        }
        if (fn) fn(m.type == kTypeConfirmAck ? kConfirmed : kReply, &m);
        return;
      }
      return;
    }
    case kTypeConfirmServiceResponse:
    case kTypeConfirmResponse:
    case kTypeConfirmSegmentResponse:
      return;
    case kTypeSegmentRequest:
      SegmentReceived(m);
      return;
    default: {
      bool taken = handler_ ? handler_(m) : false;
      if (taken && m.type == kTypeAck) {
        WireMessage c = MakeReply(m, kTypeConfirmAck, ownId_);
        c.method = ComValue{};
        send_(c);
        confirmationsSent++;
      }
      return;
    }
  }
}

void VoviPeer::SegmentReceived(const WireMessage& m) {
  std::string key = ValueKey(m.segmentId) + ValueKey(m.src);
  auto it = receivers_.find(key);
  auto answer = [&](const std::string& body) {
    WireMessage r = MakeReply(m, kTypeSegmentResponse, ownId_);
    r.body = body;
    send_(r);
  };
  const std::string& b = m.body;
  if (m.segmentAddress == 0 && m.segmentSize != 0) {  // request
    if (it != receivers_.end()) {
      answer(it->second.done ? std::string(1, 6) : std::string(2, 0));
      return;
    }
    if (b.empty()) return answer(std::string(1, 2));
    if ((uint8_t)b[0] != 1) return answer(std::string(1, 3));
    if (b.size() < 2 || (uint8_t)b[1] >= 14) return answer(std::string(1, 4));
    WireMessage whole = m;
    whole.type = (uint8_t)b[1];
    const uint8_t* p = (const uint8_t*)b.data() + 2;
    if (GetValue(p, (const uint8_t*)b.data() + b.size(), &whole.id) != 0) return answer(std::string(1, 2));
    if (whole.type == kTypeResponse) {
      bool awaited = false;
      for (const Pending& q : pending_)
        if (q.awaited == kTypeResponse && SameValue(q.id, whole.id)) awaited = true;
      if (!awaited) {
        segmentsRefused++;
        return answer(std::string(1, 6));
      }
    }
    whole.segmentId = ComValue{};
    whole.segmentAddress = whole.segmentSize = 0;
    whole.body.assign(m.segmentSize, '\0');
    Receiver r;
    r.message = std::move(whole);
    r.expires = Now() + 30000;
    receivers_[key] = std::move(r);
    answer(std::string(2, 0));
    return;
  }
  if (it == receivers_.end()) return;  // a transfer or confirm without its request
  Receiver& r = it->second;
  if (m.segmentAddress != 0 && m.segmentSize == 0) {  // transfer
    if (r.done) return;
    if (b.empty()) return answer(std::string(1, 1));
    if ((uint8_t)b[0] != 1) return answer(std::string(1, 2));
    size_t at = m.segmentAddress - 1, n = b.size() - 1;
    if (r.message.body.size() < at + n) r.message.body.resize(at + n, '\0');
    r.message.body.replace(at, n, b, 1, n);
    std::string ok(1, 0);
    PutU32(ok, (uint32_t)n);
    r.expires = Now() + 30000;
    answer(ok);
    return;
  }
  if (m.segmentAddress != 0 && m.segmentSize != 0) {  // confirm
    if (b.empty()) return answer(std::string(1, 1));
    if ((uint8_t)b[0] != 1) return answer(std::string(1, 2));
    if (r.done) return answer(std::string(1, 0));
    r.done = true;
    r.message.body.resize(m.segmentSize, '\0');
    r.expires = Now() + 10000;
    answer(std::string(1, 0));
    assembled++;
    WireMessage whole = r.message;
    Receive(whole);
  }
}

void VoviPeer::Poll() {
  uint64_t now = Now();
  for (size_t i = 0; i < pending_.size();) {
    if (pending_[i].deadline > now) {
      i++;
      continue;
    }
    ReplyFn fn = std::move(pending_[i].fn);
    pending_.erase(pending_.begin() + (long)i);
    if (fn) fn(kTimeout, nullptr);
    i = 0;  // the callback may have changed the list
  }
  for (auto it = receivers_.begin(); it != receivers_.end();)
    it = it->second.expires <= now ? receivers_.erase(it) : std::next(it);
  for (size_t i = 0; i < senders_.size();)
    if (senders_[i]->state == Sender::kDone || senders_[i]->state == Sender::kFailed)
      senders_.erase(senders_.begin() + (long)i);
    else
      i++;
}

}  // namespace tuvotest
