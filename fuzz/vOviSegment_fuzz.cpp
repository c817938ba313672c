// Segmented transfers with a peer that lies: segment requests, data chunks and
// confirms (receiver side) and the answers to them (sender side), between two
// real stacks back to back, with the harness in the middle changing what
// crosses.
//
// Input: a program of steps, each an op byte and its operands:
//   0x00-0x3F inject into the receiver: segment id (1), address (4), size (4),
//             body length (1), body; from the sender's id
//   0x40-0x7F the sender's session sends a Request of (u16 (2) & 0x3FFF) bytes
//   0x80-0xBF move up to (op & 0x3F) + 1 messages; a mask byte (1) says which
//             of them get their body replaced by a length byte and that many bytes
//   0xC0-0xFF the clock moves by (op & 0x3F) * 100 ms and both stacks work
// At the end the clock runs on until every receiver and sender has timed out.
// The receiver limits are lowered (64 KiB, 5 s) so that an input runs quickly;
// the checks against them are the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "FuzzStack.h"
#include "FuzzSupport.h"
#include "vOvi/vOviSegment.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size, at = 0;
  bool More() const { return at < size; }
  uint8_t U8() { return at < size ? data[at++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | U8();
    return v;
  }
  std::string Bytes(size_t n) {
    if (n > size - at) n = size - at;
    std::string s((const char*)data + at, n);
    at += n;
    return s;
  }
};

struct Side {
  vOviTransport transport;
  vOviNetwork network;
  vOviDevice* device = nullptr;
  vOviSession* session = nullptr;
};

uint64_t s_now;
uint64_t Clock(void*) { return s_now; }

int Received(void*, ComMessage*, uint64_t) { return 1; }

void Build(Side& s, const char* ownText, const char* remoteText) {
  vOviTransport_Initialize(&s.transport);
  vOviNetwork_Initialize(&s.network);
  vOviTransport_SetClock(&s.transport, Clock, nullptr);
  s.transport.lower.context = &s.network;
  s.transport.lower.GetMaxSize = vOviNetwork_GetMaxSize;
  s.network.upper.context = &s.transport;
  s.network.upper.NextMessage = vOviTransport_NextMessage;
  s.network.upper.MessageReceived = vOviTransport_MessageReceived;
  ComValue own, net, remote, core;
  ComValue_Parse(ownText, &own);
  ComValue_Parse(fuzz::kNetworkId, &net);
  ComValue_SetString(&core, "Core", 0);
  if (remoteText != nullptr) ComValue_Parse(remoteText, &remote);
  if (vOviTransport_CreateDevice(&s.transport, &own, &net, &s.device) == 0 &&
      vOviDevice_CreateSession(s.device, nullptr, &core, nullptr, remoteText != nullptr ? &remote : nullptr,
                               &s.session) == 0)
    s.session->messageReceived = Received;
}

void Tear(Side& s) {
  while (s.device != nullptr && s.device->sessions.count > 0)
    vOviDevice_DestroySession(s.device, (vOviSession*)s.device->sessions.first->item);
  vOviTransport_Dispose(&s.transport);
  vOviNetwork_Dispose(&s.network);
}

// One message from one side to the other through both network layers; the body
// may be swapped on the way. 1 when one crossed.
int Move(Side& from, Side& to, const std::string* replacement) {
  uint8_t area[500];
  ComMessage scratch;
  ComMessage_Initialize(&scratch, ComMessage_Type_UnAck, 0);
  Buffer_Set(&scratch.body, area, sizeof area);
  if (vOviTransport_NextMessage(&from.transport, &scratch, s_now) != 1) return 0;
  if (replacement != nullptr) {
    Buffer_Set(&scratch.body, area, sizeof area);
    Buffer_AddBuffer(&scratch.body, replacement->data(), (uint32_t)replacement->size());
  }
  ComMessage packet;
  ComMessage_Initialize(&packet, ComMessage_Type_UnAck, -1);
  if (vOviNetwork_BuildMessage(&from.network, &packet, &scratch) == 0)
    vOviNetwork_MessageReceived(&to.network, &packet, s_now);
  ComMessage_Dispose(&packet);
  return 1;
}

void Tick(Side& a, Side& b, uint64_t ms) {
  s_now += ms;
  vOviTransport_Work(&a.transport, nullptr, s_now);
  vOviTransport_Work(&b.transport, nullptr, s_now);
  for (int i = 0; i < 2000; i++)
    if (Move(a, b, nullptr) + Move(b, a, nullptr) == 0) break;
}

void Inject(Side& b, Reader& in) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
  ComValue_SetUInt16(&m.id, (uint16_t)(0x4000 + in.U8()));
  ComValue_Parse(fuzz::kPeerId, &m.src);
  ComValue_Parse(fuzz::kOwnId, &m.dst);
  ComValue_SetString(&m.function, "Core", 0);
  m.proto = ComMessage_ProtoType_VOVI;
  ComValue_SetUInt16(&m.segment.id, (uint16_t)(0x7000 + in.U8()));
  m.segment.address = in.U32();
  m.segment.size = in.U32();
  std::string body = in.Bytes(in.U8());
  Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
  vOviDevice_MessageReceived(b.device, &m, s_now);
  ComMessage_Dispose(&m);
}

void SendBig(Side& a, Reader& in) {
  uint32_t length = ((uint32_t)in.U8() << 8 | in.U8()) & 0x3FFF;
  ComValue dst;
  ComValue_Parse(fuzz::kOwnId, &dst);
  ComMessage* m = nullptr;
  if (vOviSession_CreateMessage(a.session, &dst, ComMessage_Type_Request, "put", -1, &m) != 0) return;
  static std::string pattern;
  if (pattern.empty())
    for (uint32_t i = 0; i < 0x4000; i++) pattern.push_back((char)(i * 7 + i / 251));
  Buffer_AddBuffer(&m->body, pattern.data(), length);
  if (vOviSession_SendMessage(a.session, m, 2000, 1, nullptr, nullptr) != 0) vOviSession_DestroyMessage(a.session, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static const vOviSegment_Limits limits = {64 * 1024, 5000, VOVISEGMENT_DEFAULT_RECEIVERS_PER_SOURCE};
  vOviSegment_SetLimits(&limits);
  s_now = 1000000;
  Side a, b;
  Build(a, fuzz::kPeerId, fuzz::kOwnId);
  Build(b, fuzz::kOwnId, nullptr);
  Reader in{data, size};
  for (int steps = 0; in.More() && steps < 200; steps++) {
    uint8_t op = in.U8();
    if (op < 0x40) {
      Inject(b, in);
    } else if (op < 0x80) {
      SendBig(a, in);
    } else if (op < 0xC0) {
      int count = (op & 0x3F) + 1;
      uint8_t mask = in.U8();
      for (int i = 0; i < count; i++) {
        bool swap = (mask >> (i & 7)) & 1;
        std::string body;
        if (swap) body = in.Bytes(in.U8());
        // Alternate directions: requests one way, their answers the other.
        int moved = (i & 1) ? Move(b, a, swap ? &body : nullptr) : Move(a, b, swap ? &body : nullptr);
        if (!moved && !((i & 1) ? Move(a, b, nullptr) : Move(b, a, nullptr))) break;
      }
    } else {
      Tick(a, b, (uint64_t)(op & 0x3F) * 100);
    }
  }
  for (int i = 0; i < 12; i++) Tick(a, b, 1000);
  Tear(a);
  Tear(b);
  Auth_Client_DisposeGlobal();
  return 0;
}
