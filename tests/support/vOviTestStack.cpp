#include "vOviTestStack.h"

#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "NLog/NLog.h"

namespace tuvotest {

static uint64_t StackClock(void* context) { return *(uint64_t*)context; }

VoviStack::VoviStack(uint64_t* c) : clock(c) {
  vOviTransport_Initialize(&transport);
  vOviNetwork_Initialize(&network);
  vOviTransport_SetClock(&transport, StackClock, clock);
  transport.lower.context = &network;
  transport.lower.GetMaxSize = vOviNetwork_GetMaxSize;
  network.upper.context = &transport;
  network.upper.NextMessage = vOviTransport_NextMessage;
  network.upper.MessageReceived = vOviTransport_MessageReceived;
}

VoviStack::~VoviStack() {
  vOviTransport_Dispose(&transport);
  vOviNetwork_Dispose(&network);
}

vOviDevice* VoviStack::AddDevice(const ComValue* ownId, const ComValue* networkId) {
  vOviDevice* d = nullptr;
  if (vOviTransport_CreateDevice(&transport, ownId, networkId, &d) != 0) return nullptr;
  return d;
}

void VoviStack::Work() { vOviTransport_Work(&transport, nullptr, *clock); }

VoviPair::VoviPair() {}

int VoviPair::Move(int direction) {
  VoviStack& from = direction == 0 ? a : b;
  VoviStack& to = direction == 0 ? b : a;
  uint8_t area[500];
  ComMessage scratch;
  ComMessage_Initialize(&scratch, ComMessage_Type_UnAck, 0);
  Buffer_Set(&scratch.body, area, sizeof area);
  int moved = 0;
  if (vOviTransport_NextMessage(&from.transport, &scratch, now) == 1) {
    moved = 1;
    if (!filter || filter(direction, &scratch)) {
      VoviCrossing c;
      c.direction = direction;
      c.time = now;
      c.type = scratch.type;
      c.content = scratch.content;
      c.id = scratch.id;
      c.src = scratch.src;
      c.dst = scratch.dst;
      c.function = scratch.function;
      c.channel = scratch.channel;
      c.method = scratch.method;
      c.segmentId = scratch.segment.id;
      c.segmentAddress = scratch.segment.address;
      c.segmentSize = scratch.segment.size;
      c.rsaSigned = scratch.cryptography.RSA_Signed;
      c.rsaEncrypted = scratch.cryptography.RSA_Encrypted;
      c.aesEncrypted = scratch.cryptography.AES_Encrypted;
      c.body.assign((const char*)scratch.body.data, scratch.body.length);
      log.push_back(c);
      ComMessage packet;
      ComMessage_Initialize(&packet, ComMessage_Type_UnAck, -1);
      if (vOviNetwork_BuildMessage(&from.network, &packet, &scratch) == 0)
        vOviNetwork_MessageReceived(&to.network, &packet, now);
      ComMessage_Dispose(&packet);
    }
  }
  ComMessage_Dispose(&scratch);
  return moved;
}

int VoviPair::Pump() {
  int total = 0;
  for (int rounds = 0; rounds < 10000; rounds++) {
    int moved = Move(0) + Move(1);
    if (moved == 0) break;
    total += moved;
  }
  return total;
}

void VoviPair::Tick() {
  a.Work();
  b.Work();
  Pump();
}

void VoviPair::Run(uint64_t ms, uint64_t step) {
  uint64_t end = now + ms;
  while (now < end) {
    now += step;
    Tick();
  }
}

std::vector<VoviCrossing> VoviPair::Crossed(const std::string& method, int direction, int type) const {
  std::vector<VoviCrossing> out;
  for (const auto& c : log) {
    if (!method.empty() && c.Method() != method) continue;
    if (direction >= 0 && c.direction != direction) continue;
    if (type >= 0 && c.type != type) continue;
    out.push_back(c);
  }
  return out;
}

static VoviLogCapture* s_capture = nullptr;
static NLogSink s_sink{};

static void CaptureWrite(NLogSink*, const NLogRecord* r) {
  if (s_capture == nullptr) return;
  s_capture->lines.push_back(std::string(r->tag ? r->tag : "") + "|" + NLog_LevelString(r->level) + "|" +
                             std::string(r->message, r->messageLength));
}

VoviLogCapture::VoviLogCapture() {
  s_capture = this;
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_TRC);
  s_sink = NLogSink{};
  s_sink.name = "capture";
  s_sink.minLevel = NLOG_TRC;
  s_sink.write = CaptureWrite;
  NLog_AddSink(&s_sink);
}

VoviLogCapture::~VoviLogCapture() {
  NLog_Shutdown();
  s_capture = nullptr;
}

int VoviLogCapture::Count(const std::string& text) const {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) n++;
  return n;
}

bool InstallKeyRecords(const std::string& keyDir, const std::string& name, const char* uuidText, bool withPrivate,
                       bool withPublic, uint8_t keyType) {
  Bytes der = ReadBytes(keyDir + "/" + name + ".priv.der");
  ComPrivateKey r;
  if (der.empty() || ComPrivateKey_Initialize(&r, NULL, keyType) != 0) return false;
  bool ok = der.size() <= sizeof(r.keyBytes);
  if (ok) {
    memcpy(r.keyBytes, der.data(), der.size());
    r.keyBytesLength = (uint16_t)der.size();
    r.keySize = der.size() > 800 ? 2 : 1;
    r.keyType = keyType;
    ok = uuid_Parse(&r.uuid, uuidText) == 0 && ComPrivateKey_SoftUnlock(&r) != NULL;
  }
  if (ok && withPrivate) ok = ComPrivateKey_Save(&r) == 0;
  if (ok && withPublic) {
    ComPublicKey pub;
    ok = ComPublicKey_Initialize(&pub, NULL, keyType) == 0 && ComPrivateKey_ExportPublicKey(&r, &pub) == 0 &&
         ComPublicKey_Save(&pub) == 0;
    ComPublicKey_Dispose(&pub);
  }
  ComPrivateKey_Dispose(&r);
  return ok;
}

ComValue UuidValue(const char* text) {
  ComValue v;
  std::string t = std::string("UUID(") + text + ")";
  ComValue_Parse(t.c_str(), &v);
  return v;
}

ComValue StringValue(const char* text) {
  ComValue v;
  ComValue_SetString(&v, text, 0);
  return v;
}

}  // namespace tuvotest
