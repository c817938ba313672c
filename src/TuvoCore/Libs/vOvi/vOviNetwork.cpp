#include "vOvi/vOviNetwork.h"

#include <cmath>
#include <cstring>

#include "Buffer/Buffer.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

int vOviNetwork_Initialize(vOviNetwork* network) {
  if (network == NULL) return -1;
  memset(network, 0, sizeof *network);
  network->printLevel = 0;
  // Only the cloud link may set the clock; its owner turns this on.
  network->acceptTime = 0;
  return 0;
}

int vOviNetwork_InitializePtr(vOviNetwork** out) {
  if (out == NULL) return -2;
  vOviNetwork* network = (vOviNetwork*)WAllocator_Alloc(sizeof(vOviNetwork));
  if (network == NULL) return -1;
  if (vOviNetwork_Initialize(network) != 0) {
    WAllocator_Free(network);
    return -2;
  }
  *out = network;
  return 0;
}

void vOviNetwork_SetAcceptTime(vOviNetwork* network, int on) {
  if (network != NULL) network->acceptTime = on ? 1 : 0;
}

static int Present(const ComValue* v) { return v->type != ComValue_Type_NONE; }

static int HasCrypto(const ComMessage* m) {
  return m->cryptography.RSA_Signed || m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted;
}

int vOviNetwork_GetHeaderSize(ComMessage* m) {
  if (m == NULL) return 0;
  if (m->sequence.type == ComValue_Type_NONE) ComValue_SetUInt64(&m->sequence, 0);
  int size = VOVINETWORK_FIXED_HEADER;
  ComValue* fields[] = {&m->id, &m->sequence, &m->network, &m->src, &m->dst, &m->function, &m->channel, &m->method};
  for (ComValue* v : fields)
    if (Present(v) || v == &m->sequence) size += 1 + ComValue_GetSize(v);
  if (Present(&m->segment.id)) size += 1 + ComValue_GetSize(&m->segment.id) + 8;
  if (HasCrypto(m)) size += 2;
  return size;
}

int vOviNetwork_GetMaxSize(void* context, ComMessage* message) {
  vOviNetwork* network = (vOviNetwork*)context;
  int max = network != NULL ? vOviLowerNeighbour_GetMaxSize(&network->lower, message) : 500;
  int room = max - vOviNetwork_GetHeaderSize(message);
  return room > 0 ? room : 0;
}

int vOviNetwork_BuildMessage(vOviNetwork* network, ComMessage* out, ComMessage* in) {
  (void)network;
  if (out == NULL || in == NULL) return -15;
  ComMessage_Set(out, in);
  uint8_t f1 = VOVINETWORK_F1_SEQUENCE;
  if (Present(&in->id)) f1 |= VOVINETWORK_F1_ID;
  if (Present(&in->network)) f1 |= VOVINETWORK_F1_NETWORK;
  if (Present(&in->src)) f1 |= VOVINETWORK_F1_SRC;
  if (Present(&in->dst)) f1 |= VOVINETWORK_F1_DST;
  if (Present(&in->function)) f1 |= VOVINETWORK_F1_FUNCTION;
  if (Present(&in->channel)) f1 |= VOVINETWORK_F1_CHANNEL;
  if (Present(&in->method)) f1 |= VOVINETWORK_F1_METHOD;
  uint8_t f2 = 0;
  if (Present(&in->segment.id)) f2 |= VOVINETWORK_F2_SEGMENT;
  if (in->highSpeed) f2 |= VOVINETWORK_F2_HIGHSPEED;
  if (HasCrypto(in)) f2 |= VOVINETWORK_F2_CRYPTO;
  uint8_t fixed[VOVINETWORK_FIXED_HEADER] = {VOVINETWORK_VERSION, f1, f2, (uint8_t)(in->hops + 1),
                                             (uint8_t)in->type,   (uint8_t)in->proto, (uint8_t)in->content};
  Buffer* b = &out->body;
  int r = 0;
  if (Buffer_AddBuffer(b, fixed, sizeof fixed) != 0) r = -15;
  // Written in header order; the codes name the field that did not fit.
  const struct {
    const ComValue* v;
    uint8_t flag;
    int code;
  } values[] = {{&in->id, VOVINETWORK_F1_ID, -1},
                {&in->sequence, VOVINETWORK_F1_SEQUENCE, -2},
                {&in->network, VOVINETWORK_F1_NETWORK, -3},
                {&in->src, VOVINETWORK_F1_SRC, -6},
                {&in->dst, VOVINETWORK_F1_DST, -7},
                {&in->function, VOVINETWORK_F1_FUNCTION, -4},
                {&in->channel, VOVINETWORK_F1_CHANNEL, -5},
                {&in->method, VOVINETWORK_F1_METHOD, -8}};
  for (size_t i = 0; r == 0 && i < sizeof values / sizeof values[0]; i++)
    if ((f1 & values[i].flag) && Buffer_AddComValue(b, values[i].v) != 0) r = values[i].code;
  if (r == 0 && (f2 & VOVINETWORK_F2_SEGMENT)) {
    if (Buffer_AddComValue(b, &in->segment.id) != 0) r = -9;
    else if (Buffer_AddUInt32(b, in->segment.address) != 0) r = -10;
    else if (Buffer_AddUInt32(b, in->segment.size) != 0) r = -11;
  }
  if (r == 0 && (f2 & VOVINETWORK_F2_CRYPTO)) {
    uint8_t bits = (uint8_t)((in->cryptography.RSA_Signed ? 1 : 0) | (in->cryptography.RSA_Encrypted ? 2 : 0) |
                             (in->cryptography.AES_Encrypted ? 4 : 0));
    if (Buffer_AddUInt8(b, 1) != 0) r = -12;
    else if (Buffer_AddUInt8(b, bits) != 0) r = -13;
  }
  if (r == 0 && Buffer_AddBuffer(b, in->body.data, in->body.length) != 0) r = -14;
  if (r != 0) ComMessage_Print("vOviNetwork_BuildMessage", out);
  return r;
}

int vOviNetwork_HasMessage(void* context) {
  vOviNetwork* network = (vOviNetwork*)context;
  return network != NULL && vOviUpperNeighbour_HasMessage(&network->upper);
}

int vOviNetwork_NextMessage(void* context, ComMessage* out, uint64_t now) {
  vOviNetwork* network = (vOviNetwork*)context;
  // Nothing waits above: the scratch record is not even set up.
  if (network == NULL || out == NULL || !vOviUpperNeighbour_HasMessage(&network->upper)) return 0;
  uint8_t area[500];
  ComMessage scratch;
  ComMessage_Initialize(&scratch, ComMessage_Type_UnAck, 0);
  Buffer_Set(&scratch.body, area, sizeof area);
  int result = 0;
  if (network->upper.NextMessage(network->upper.context, &scratch, now) == 1) {
    if (vOviNetwork_BuildMessage(network, out, &scratch) == 0) {
      if (network->printLevel >= 4 || (network->printLevel == 3 && out->type != ComMessage_Type_Service))
        ComMessage_Print("vOviNetwork_NextMessage", out);
      result = 1;
    } else {
      NLOG(NLOG_ERR, "vOviNetwork", "Outgoing %s of %u body bytes does not fit the link, dropped",
           ComMessage_TypeToString(scratch.type), (unsigned)scratch.body.length);
    }
  }
  ComMessage_Dispose(&scratch);
  return result;
}

static int IsTimeMessage(const ComMessage* m) {
  return m->type == ComMessage_Type_Service && !Present(&m->network) && !Present(&m->src) && !Present(&m->dst) &&
         m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, "UTC") == 0;
}

// Reads the time of a time message and sets the wall clock when it is plausible.
static void TakeTime(vOviNetwork* network, ComMessage* m, uint64_t now) {
  uint8_t format = 0;
  if (Buffer_ReadUInt8(&m->body, &format) != 0) return;
  uint64_t t = 0;
  if (format == 1) {
    double d = 0;
    if (Buffer_ReadDouble(&m->body, &d) != 0) return;
    // A double outside 0..2^64 has no u64 form; NaN and infinities are no time.
    if (!std::isfinite(d) || d < 1.0 || d >= 18446744073709551616.0) {
      network->refusedTimes++;
      NLOG(NLOG_WRN, "vOviNetwork", "Time message refused: %g is no time", d);
      return;
    }
    t = (uint64_t)d;
  } else if (format == 2) {
    if (Buffer_ReadUInt64(&m->body, &t) != 0) return;
  } else {
    return;
  }
  if (t < VOVINETWORK_EARLIEST_TIME_MS) {
    network->refusedTimes++;
    NLOG(NLOG_WRN, "vOviNetwork", "Time message refused: %llu ms lies before %llu ms", (unsigned long long)t,
         (unsigned long long)VOVINETWORK_EARLIEST_TIME_MS);
    return;
  }
  int64_t offset = (int64_t)(SystemTimeMS(NULL) - t);
  vOviNetworkUTCStats* s = &network->utc;
  if (s->count == 0) {
    s->minOffset = offset;
    s->maxOffset = offset;
  } else {
    if (offset < s->minOffset) s->minOffset = offset;
    if (offset > s->maxOffset) s->maxOffset = offset;
  }
  s->count++;
  s->lastOffset = offset;
  s->lastTime = now;
  SetSystemTimeMS(&t);
}

int vOviNetwork_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  vOviNetwork* network = (vOviNetwork*)context;
  if (network == NULL || m == NULL) return 0;
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version == 0) return 0;
  uint8_t f1 = 0, f2 = 0;
  if (b->unread < 2) return -1;
  Buffer_ReadUInt8(b, &f1);
  Buffer_ReadUInt8(b, &f2);
  if (b->unread < 4) return -2;
  uint8_t hops = 0, type = 0, proto = 0, content = 0;
  Buffer_ReadUInt8(b, &hops);
  Buffer_ReadUInt8(b, &type);
  Buffer_ReadUInt8(b, &proto);
  Buffer_ReadUInt8(b, &content);
  m->hops = hops;
  m->type = type;
  m->proto = proto;
  m->content = content;
  if (content >= ComMessage_Content_COUNT) return -3;
  m->highSpeed = (f2 & VOVINETWORK_F2_HIGHSPEED) ? 1 : 0;
  const struct {
    ComValue* v;
    uint8_t flag;
    int code;
  } values[] = {{&m->id, VOVINETWORK_F1_ID, -4},
                {&m->sequence, VOVINETWORK_F1_SEQUENCE, -5},
                {&m->network, VOVINETWORK_F1_NETWORK, -6},
                {&m->src, VOVINETWORK_F1_SRC, -7},
                {&m->dst, VOVINETWORK_F1_DST, -8},
                {&m->function, VOVINETWORK_F1_FUNCTION, -9},
                {&m->channel, VOVINETWORK_F1_CHANNEL, -10},
                {&m->method, VOVINETWORK_F1_METHOD, -11}};
  for (const auto& f : values) {
    if (!(f1 & f.flag)) {
      ComValue_Clear(f.v);
    } else if (Buffer_ReadComValue(b, f.v) != 0) {
      ComValue_Clear(f.v);  // a refused type byte leaves no unknown type behind
      return f.code;
    }
  }
  if (f2 & VOVINETWORK_F2_SEGMENT) {
    if (Buffer_ReadComValue(b, &m->segment.id) != 0) {
      ComValue_Clear(&m->segment.id);
      return -12;
    }
    if (Buffer_ReadUInt32(b, &m->segment.address) != 0) return -13;
    if (Buffer_ReadUInt32(b, &m->segment.size) != 0) return -14;
  } else {
    ComValue_Clear(&m->segment.id);
    m->segment.address = 0;
    m->segment.size = 0;
  }
  memset(&m->cryptography, 0, sizeof m->cryptography);
  if (f2 & VOVINETWORK_F2_CRYPTO) {
    uint8_t marker = 0, bits = 0;
    if (Buffer_ReadUInt8(b, &marker) != 0) return -15;
    if (marker != 1) return -16;
    if (Buffer_ReadUInt8(b, &bits) != 0) return -17;
    if (bits & 0xF8) return -18;
    m->cryptography.RSA_Signed = (bits & 1) ? 1 : 0;
    m->cryptography.RSA_Encrypted = (bits & 2) ? 1 : 0;
    m->cryptography.AES_Encrypted = (bits & 4) ? 1 : 0;
  }
  if (IsTimeMessage(m)) {
    if (network->acceptTime) TakeTime(network, m, now);
    return 1;
  }
  m->time = now;
  return vOviUpperNeighbour_MessageReceived(&network->upper, m, now) == 1 ? 1 : 0;
}

void vOviNetwork_TakeUTCStats(vOviNetwork* network, vOviNetworkUTCStats* out) {
  if (network == NULL) return;
  if (out != NULL) *out = network->utc;
  network->utc.count = 0;
}

void vOviNetwork_Dispose(vOviNetwork* network) { (void)network; }

void vOviNetwork_DisposePtr(vOviNetwork** network) {
  if (network == NULL || *network == NULL) return;
  vOviNetwork_Dispose(*network);
  WAllocator_Free(*network);
  *network = NULL;
}
