// The enrolment protocol: the PAKE steps, sealed frames, segments, the idle
// expiry and the back-off after failed confirmations.
#include <strings.h>

#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrustEnroll.h"
#include "OwnerTrust/OwnerTrustEnrollInternal.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "WAllocator/WAllocator.h"

#define TAG OWNERTRUST_TAG

namespace {

struct EnrollState {
  int state;
  OwnerTrust_PasscodeSession pake;
  uint8_t key[OWNERTRUST_PASSCODE_KEY_SIZE];
  uint8_t keysReady;
  uint64_t sendCounter;
  uint64_t receiveCounter;
  uint64_t lastActivity;
  uint8_t attestPending;
  OwnerTrustEnrollFlags flags;
  uint8_t* reply;  // the transmit slot
  int replyLength;
  char replyName[OWNERTRUST_ENROLL_NAME_MAX + 1];
  // Outbound transfer in segments.
  uint8_t* outSeg;
  int outSegLength;
  int outSegOffset;
  uint8_t outSegNext;
  uint8_t outSegCount;
  // Inbound transfer in segments.
  uint8_t* inSeg;
  int inSegCapacity;
  int inSegLength;
  uint8_t inSegNext;
  uint8_t inSegCount;
};

EnrollState s_E;
int s_Mtu = OWNERTRUST_ENROLL_MTU_DEFAULT;
uint8_t* s_Slot = NULL;
uint8_t s_Initialised = 0;
int (*s_Transport)(void*) = NULL;
void* s_TransportContext = NULL;
uint32_t s_Failures = 0;
uint64_t s_BackoffEnd = 0;
int s_BleHolder = 0;

const char* const kSealedRequests[] = {"OtClaim",      "OtInfo",      "OtOwnerAdd",   "OtOwnerRemove",
                                       "OtSetNetwork", "OtAttestReq", "OtOwnerProof", "OtWifiConnect"};

void Wipe(void* p, size_t n) {
  if (p != NULL) explicit_bzero(p, n);
}

void FreeWiped(uint8_t** p, int size) {
  if (*p == NULL) return;
  Wipe(*p, (size_t)size);
  WAllocator_Free(*p);
  *p = NULL;
}

void Reset() {
  OwnerTrust_Passcode_EndSession(&s_E.pake);
  Wipe(s_E.key, sizeof s_E.key);
  if (s_Slot != NULL) Wipe(s_Slot, (size_t)s_Mtu);
  FreeWiped(&s_E.outSeg, OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX);
  FreeWiped(&s_E.inSeg, s_E.inSegCapacity);
  Wipe(&s_E, sizeof s_E);
  s_E.reply = s_Slot;
}

int Fail() {
  Reset();
  s_E.state = OWNERTRUST_ENROLL_FAILED;
  return -1;
}

int Active() { return s_E.state != OWNERTRUST_ENROLL_IDLE && s_E.state != OWNERTRUST_ENROLL_FAILED; }

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void Nonce(uint8_t nonce[13], uint8_t direction, uint64_t counter) {
  memset(nonce, 0, 13);
  nonce[0] = direction;
  Put64(nonce + 1, counter);
}

// Queues a clear reply: 0; -1 no slot, too long or a bad name.
int QueueClear(const char* name, const uint8_t* bytes, int length) {
  if (s_Slot == NULL || length < 0 || length > s_Mtu || name == NULL || strlen(name) > OWNERTRUST_ENROLL_NAME_MAX)
    return -1;
  s_E.reply = s_Slot;
  if (length > 0) memmove(s_E.reply, bytes, (size_t)length);
  s_E.replyLength = length;
  strcpy(s_E.replyName, name);
  return 0;
}

int QueueStatus(uint8_t code) { return QueueClear("OtStatus", &code, 1); }

// Seals plain into out (length + 24 bytes): 0; -1.
int Seal(const char* name, const uint8_t* plain, int length, uint8_t* out) {
  if (!s_E.keysReady || length < 0 || length > OwnerTrust_Enroll_EgressLimit()) return -1;
  uint64_t counter = s_E.sendCounter;
  uint8_t nonce[13];
  Nonce(nonce, 2, counter);
  Put64(out, counter);
  int rc = MatterCrypto_AES128CCM_Encrypt(s_E.key + 16, nonce, sizeof nonce, (const uint8_t*)name, strlen(name),
                                          plain, (size_t)length, out + 8, out + 8 + length, 16);
  if (rc != 0) {
    Wipe(out, (size_t)length + OWNERTRUST_ENROLL_SEAL_OVERHEAD);
    return -1;
  }
  s_E.sendCounter = counter + 1;
  return 0;
}

// Opens a frame from the app into a new buffer (the caller wipes and frees
// it): the plaintext length; -1 refused.
int Open(const char* name, const uint8_t* frame, int length, uint8_t** plain) {
  *plain = NULL;
  if (!s_E.keysReady || length < OWNERTRUST_ENROLL_SEAL_OVERHEAD) return -1;
  uint64_t counter = Get64(frame);
  // An older or repeated counter is a replay; the last counter would wrap.
  if (counter < s_E.receiveCounter || counter == UINT64_MAX) return -1;
  int n = length - OWNERTRUST_ENROLL_SEAL_OVERHEAD;
  uint8_t* out = (uint8_t*)WAllocator_Calloc((size_t)n + 1);
  if (out == NULL) return -1;
  uint8_t nonce[13];
  Nonce(nonce, 1, counter);
  int rc = MatterCrypto_AES128CCM_Decrypt(s_E.key, nonce, sizeof nonce, (const uint8_t*)name, strlen(name),
                                          frame + 8, (size_t)n, frame + 8 + n, 16, out);
  if (rc != 0) {
    FreeWiped(&out, n + 1);
    return -1;
  }
  s_E.receiveCounter = counter + 1;
  *plain = out;
  return n;
}

int HandleSealed(const char* name, const uint8_t* frame, int length, uint64_t now) {
  uint8_t* plain = NULL;
  int n = Open(name, frame, length, &plain);
  if (n < 0) return Fail();
  s_E.lastActivity = now;
  int rc = OwnerTrust_Enroll_Dispatch(name, plain, n, now);
  FreeWiped(&plain, n + 1);
  return rc;
}

int HandleParams(uint64_t now) {
  if (s_Transport != NULL && s_Transport(s_TransportContext) == 0) return Fail();
  if (!OwnerTrust_Passcode_IsProvisioned()) {
    Reset();
    s_E.lastActivity = now;
    QueueStatus(OWNERTRUST_ENROLL_STATUS_NO_VERIFIER);
    return 1;
  }
  if (s_BackoffEnd != 0 && now < s_BackoffEnd) {
    Reset();
    s_E.lastActivity = now;
    QueueStatus(OWNERTRUST_ENROLL_STATUS_BACKING_OFF);
    return 1;
  }
  Reset();
  int rc = OwnerTrust_Passcode_BeginSession(&s_E.pake);
  if (rc != 0) {
    NLOG(NLOG_WRN, TAG, "Enrollment: BeginSession refused (%i)", rc);
    Reset();
    s_E.lastActivity = now;
    QueueStatus(OWNERTRUST_ENROLL_STATUS_NO_VERIFIER);
    return 1;
  }
  const OwnerTrust_PasscodeVerifier* v = &s_E.pake.verifier;
  uint8_t out[1 + OWNERTRUST_PASSCODE_SALT_MAX + 4];
  out[0] = v->saltLength;
  memcpy(out + 1, v->salt, v->saltLength);
  uint8_t* p = out + 1 + v->saltLength;
  p[0] = (uint8_t)(v->iterations >> 24);
  p[1] = (uint8_t)(v->iterations >> 16);
  p[2] = (uint8_t)(v->iterations >> 8);
  p[3] = (uint8_t)v->iterations;
  if (QueueClear("OtParamsRsp", out, 5 + v->saltLength) != 0) return Fail();
  s_E.state = OWNERTRUST_ENROLL_PARAMS_SENT;
  s_E.lastActivity = now;
  return 1;
}

int HandlePake1(const uint8_t* payload, int length, uint64_t now) {
  if (s_E.state != OWNERTRUST_ENROLL_PARAMS_SENT || length != OWNERTRUST_PASSCODE_SHARE_SIZE) return Fail();
  uint8_t out[OWNERTRUST_PASSCODE_REPLY_SIZE];
  int n = 0;
  int rc = OwnerTrust_Passcode_Step(&s_E.pake, payload, length, out, &n);
  if (rc != 0 || n != OWNERTRUST_PASSCODE_REPLY_SIZE || QueueClear("OtPake2", out, n) != 0) {
    Wipe(out, sizeof out);
    return Fail();
  }
  Wipe(out, sizeof out);
  s_E.state = OWNERTRUST_ENROLL_PAKE_SENT;
  s_E.lastActivity = now;
  return 1;
}

int HandlePake3(const uint8_t* payload, int length, uint64_t now) {
  if (s_E.state != OWNERTRUST_ENROLL_PAKE_SENT || length != OWNERTRUST_PASSCODE_CONFIRM_SIZE) return Fail();
  uint8_t none[OWNERTRUST_PASSCODE_REPLY_SIZE];
  int n = 0;
  int rc = OwnerTrust_Passcode_Step(&s_E.pake, payload, length, none, &n);
  if (rc != 0) {
    if (s_Failures < 31) s_Failures++;
    uint32_t shift = s_Failures - 1 < 5 ? s_Failures - 1 : 5;
    uint64_t backoff = (uint64_t)OWNERTRUST_ENROLL_BACKOFF_FIRST_MS << shift;
    if (backoff > OWNERTRUST_ENROLL_BACKOFF_MAX_MS) backoff = OWNERTRUST_ENROLL_BACKOFF_MAX_MS;
    s_BackoffEnd = now + backoff;
    NLOG(NLOG_WRN, TAG, "Enrollment: PAKE confirmation failed (%i); backing off %u s", rc,
         (unsigned)(backoff / 1000));
    Reset();
    s_E.state = OWNERTRUST_ENROLL_FAILED;
    s_E.lastActivity = now;
    QueueStatus(OWNERTRUST_ENROLL_STATUS_PAKE_FAILED);
    return -1;
  }
  if (OwnerTrust_Passcode_SessionKey(&s_E.pake, s_E.key) != 0) return Fail();
  // Only the session key is needed from here on.
  OwnerTrust_Passcode_EndSession(&s_E.pake);
  s_Failures = 0;
  s_BackoffEnd = 0;
  s_E.keysReady = 1;
  QueueStatus(OWNERTRUST_ENROLL_STATUS_CONFIRMED);
  s_E.state = OWNERTRUST_ENROLL_SECURED;
  s_E.attestPending = 1;
  s_E.lastActivity = now;
  return 1;
}

int Secured() { return s_E.state == OWNERTRUST_ENROLL_SECURED || s_E.state == OWNERTRUST_ENROLL_CLAIMED; }

int HandleSegment(const uint8_t* payload, int length, uint64_t now) {
  if (!Secured() || !OwnerTrust_Module_MultiOwner() || length < 2) return Fail();
  uint8_t index = payload[0], count = payload[1];
  const uint8_t* bytes = payload + 2;
  int n = length - 2;
  if (count < 2 || count > 5) return Fail();
  if (s_E.inSeg == NULL) {
    if (index != 0) return Fail();
    // At most 2048 bytes of content are segmented, whatever five segments could hold.
    int capacity = count * OWNERTRUST_ENROLL_SEGMENT_SIZE;
    if (capacity > OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX) capacity = OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX;
    s_E.inSeg = (uint8_t*)WAllocator_Calloc((size_t)capacity);
    if (s_E.inSeg == NULL) return Fail();
    s_E.inSegCapacity = capacity;
    s_E.inSegLength = 0;
    s_E.inSegNext = 0;
    s_E.inSegCount = count;
  } else if (index != s_E.inSegNext || count != s_E.inSegCount) {
    return Fail();
  }
  if (n < 1 || n > OWNERTRUST_ENROLL_SEGMENT_SIZE) return Fail();
  if (index + 1 < count && n != OWNERTRUST_ENROLL_SEGMENT_SIZE) return Fail();
  if (s_E.inSegLength + n > s_E.inSegCapacity) return Fail();
  memcpy(s_E.inSeg + s_E.inSegLength, bytes, (size_t)n);
  s_E.inSegLength += n;
  s_E.lastActivity = now;
  s_E.inSegNext++;
  if (index + 1 < count) return 1;

  const uint8_t* content = s_E.inSeg;
  int total = s_E.inSegLength;
  int nameLength = content[0];
  if (nameLength < 1 || nameLength > OWNERTRUST_ENROLL_NAME_MAX || nameLength >= total) return Fail();
  char name[OWNERTRUST_ENROLL_NAME_MAX + 1];
  memcpy(name, content + 1, (size_t)nameLength);
  name[nameLength] = 0;
  if (!OwnerTrust_Enroll_IsSealedRequest(name)) return Fail();
  s_E.flags.peerSegments = 1;
  int frameLength = total - 1 - nameLength;
  if (frameLength < OWNERTRUST_ENROLL_SEAL_OVERHEAD) return Fail();
  uint8_t* plain = NULL;
  int plainLength = Open(name, content + 1 + nameLength, frameLength, &plain);
  if (plainLength < 0) return Fail();
  s_E.lastActivity = now;
  FreeWiped(&s_E.inSeg, s_E.inSegCapacity);
  s_E.inSegCapacity = 0;
  s_E.inSegLength = 0;
  int rc = OwnerTrust_Enroll_Dispatch(name, plain, plainLength, now);
  FreeWiped(&plain, plainLength + 1);
  return rc;
}

int MethodName(const ComMessage* m, char* name) {
  if (m->method.type != ComValue_Type_STRING) return 0;
  const char* text = m->method.payload.text;
  size_t n = strnlen(text, sizeof m->method.payload.text);
  if (n == 0 || n > OWNERTRUST_ENROLL_NAME_MAX) return 0;
  memcpy(name, text, n);
  name[n] = 0;
  if (strcmp(name, "OtParams") == 0 || strcmp(name, "OtPake1") == 0 || strcmp(name, "OtPake3") == 0 ||
      strcmp(name, "OtSeg") == 0)
    return 1;
  return OwnerTrust_Enroll_IsSealedRequest(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// for the request handlers

OwnerTrustEnrollFlags* OwnerTrust_Enroll_Flags(void) { return &s_E.flags; }
const uint8_t* OwnerTrust_Enroll_SessionKey(void) { return s_E.key; }
void OwnerTrust_Enroll_SetState(int state) { s_E.state = state; }
int OwnerTrust_Enroll_Fail(void) { return Fail(); }

int OwnerTrust_Enroll_IsSealedRequest(const char* name) {
  for (const char* r : kSealedRequests)
    if (strcmp(r, name) == 0) return 1;
  return 0;
}

int OwnerTrust_Enroll_EgressLimit(void) {
  int limit = s_Mtu - OWNERTRUST_ENROLL_SEAL_OVERHEAD;
  int segmented = OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX - 40;  // 2008
  if (s_E.flags.peerSegments && limit < segmented) limit = segmented;
  return limit;
}

int OwnerTrust_Enroll_QueueSealed(const char* name, const uint8_t* plain, int length) {
  if (s_E.outSeg != NULL || name == NULL || length < 0) return Fail();
  int frameLength = length + OWNERTRUST_ENROLL_SEAL_OVERHEAD;
  if (!s_E.flags.peerSegments || frameLength <= s_Mtu) {
    if (frameLength > s_Mtu) return Fail();
    uint8_t* scratch = (uint8_t*)WAllocator_Calloc((size_t)s_Mtu);
    if (scratch == NULL) return Fail();
    int rc = Seal(name, plain, length, scratch);
    if (rc == 0) rc = QueueClear(name, scratch, frameLength);
    FreeWiped(&scratch, s_Mtu);
    return rc == 0 ? 0 : Fail();
  }
  size_t nameLength = strlen(name);
  if (nameLength < 1 || nameLength > OWNERTRUST_ENROLL_NAME_MAX) return Fail();
  int contentLength = 1 + (int)nameLength + frameLength;
  if (contentLength > OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX) return Fail();
  s_E.outSeg = (uint8_t*)WAllocator_Calloc(OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX);
  if (s_E.outSeg == NULL) return Fail();
  s_E.outSeg[0] = (uint8_t)nameLength;
  memcpy(s_E.outSeg + 1, name, nameLength);
  if (Seal(name, plain, length, s_E.outSeg + 1 + nameLength) != 0) return Fail();
  s_E.outSegLength = contentLength;
  s_E.outSegOffset = 0;
  s_E.outSegNext = 0;
  s_E.outSegCount =
      (uint8_t)((contentLength + OWNERTRUST_ENROLL_SEGMENT_SIZE - 1) / OWNERTRUST_ENROLL_SEGMENT_SIZE);
  return 0;
}

// ---------------------------------------------------------------------------
// interface

int OwnerTrust_Enrollment_Init(void) {
  Reset();
  if (s_Slot == NULL) {
    s_Slot = (uint8_t*)WAllocator_Calloc((size_t)s_Mtu);
    if (s_Slot == NULL) {
      NLOG(NLOG_ERR, TAG, "Enrollment: could not allocate the %i byte TX slot", s_Mtu);
      return -1;
    }
  }
  s_E.reply = s_Slot;
  s_Initialised = 1;
  return 0;
}

void OwnerTrust_Enrollment_Reset(void) { Reset(); }
int OwnerTrust_Enrollment_SessionActive(void) { return Active(); }
int OwnerTrust_Enrollment_State(void) { return s_E.state; }

int OwnerTrust_Enrollment_SetTransportPredicate(int (*predicate)(void* context), void* context) {
  s_Transport = predicate;
  s_TransportContext = predicate != NULL ? context : NULL;
  return 0;
}

int OwnerTrust_Enrollment_SetMtu(int size) {
  if (size < OWNERTRUST_ENROLL_MTU_MIN || size > OWNERTRUST_ENROLL_MTU_MAX) return -1;
  if (Active()) return -2;
  if (size == s_Mtu && s_Slot != NULL) return 0;
  uint8_t* slot = (uint8_t*)WAllocator_Calloc((size_t)size);
  if (slot == NULL) return -3;
  FreeWiped(&s_Slot, s_Mtu);
  s_Slot = slot;
  s_Mtu = size;
  s_E.reply = s_Slot;
  s_E.replyLength = 0;
  return 0;
}

int OwnerTrust_Enrollment_GetMtu(void) { return s_Mtu; }

void OwnerTrust_Enrollment_ResetForTests(void) {
  Reset();
  FreeWiped(&s_Slot, s_Mtu);
  s_E.reply = NULL;
  s_Mtu = OWNERTRUST_ENROLL_MTU_DEFAULT;
  s_Initialised = 0;
  s_Transport = NULL;
  s_TransportContext = NULL;
  s_Failures = 0;
  s_BackoffEnd = 0;
}

int OwnerTrust_Enrollment_MessageReceived(ComMessage* message, void* unused, uint64_t now) {
  (void)unused;
  char name[OWNERTRUST_ENROLL_NAME_MAX + 1];
  if (message == NULL || !MethodName(message, name)) return 0;
  if (!s_Initialised && OwnerTrust_Enrollment_Init() != 0) return -1;
  const uint8_t* body = Buffer_GetReadPtr(&message->body);
  int length = (int)message->body.unread;
  if (body == NULL || length < 1 || body[0] != 1) return Fail();
  const uint8_t* payload = body + 1;
  length -= 1;
  if (Active() && now - s_E.lastActivity > OWNERTRUST_ENROLL_IDLE_MS) Reset();

  if (strcmp(name, "OtParams") == 0) return HandleParams(now);
  if (strcmp(name, "OtPake1") == 0) return HandlePake1(payload, length, now);
  if (strcmp(name, "OtPake3") == 0) return HandlePake3(payload, length, now);
  if (strcmp(name, "OtSeg") == 0) return HandleSegment(payload, length, now);
  if (!Secured() || length > s_Mtu) return Fail();
  return HandleSealed(name, payload, length, now);
}

int OwnerTrust_Enrollment_NextMessage(ComMessage* message, void* unused, uint64_t now) {
  (void)unused;
  if (!s_Initialised || message == NULL) return 0;
  if (Active() && now - s_E.lastActivity > OWNERTRUST_ENROLL_IDLE_MS) {
    Reset();
    return 0;
  }
  if (s_E.replyLength == 0 && s_E.attestPending && s_E.state == OWNERTRUST_ENROLL_SECURED) {
    s_E.attestPending = 0;
    // A certificate length of 0 and two zero bytes.
    static const uint8_t kNoCertificate[4] = {0, 0, 0, 0};
    if (OwnerTrust_Enroll_QueueSealed("OtAttest", kNoCertificate, sizeof kNoCertificate) != 0) return 0;
  }
  if (s_E.replyLength == 0) {
    if (s_E.outSeg == NULL) return 0;
    int remaining = s_E.outSegLength - s_E.outSegOffset;
    if (remaining <= 0) {
      FreeWiped(&s_E.outSeg, OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX);
      return 0;
    }
    int n = remaining < OWNERTRUST_ENROLL_SEGMENT_SIZE ? remaining : OWNERTRUST_ENROLL_SEGMENT_SIZE;
    if (ComMessage_SetMethodString(message, "OtSeg") != 0 || Buffer_AddUInt8(&message->body, 1) != 0 ||
        Buffer_AddUInt8(&message->body, s_E.outSegNext) != 0 ||
        Buffer_AddUInt8(&message->body, s_E.outSegCount) != 0 ||
        Buffer_AddBuffer(&message->body, s_E.outSeg + s_E.outSegOffset, (uint32_t)n) != 0) {
      Fail();
      return 0;
    }
    s_E.outSegOffset += n;
    s_E.outSegNext++;
    s_E.lastActivity = now;
    if (s_E.outSegOffset >= s_E.outSegLength) FreeWiped(&s_E.outSeg, OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX);
    return 1;
  }
  int ok = ComMessage_SetMethodString(message, s_E.replyName) == 0 && Buffer_AddUInt8(&message->body, 1) == 0 &&
           Buffer_AddBuffer(&message->body, s_E.reply, (uint32_t)s_E.replyLength) == 0;
  Wipe(s_E.reply, (size_t)s_Mtu);
  s_E.replyLength = 0;
  s_E.lastActivity = now;
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Bluetooth host role

int TuvoCore_BleRoleAcquire(int role) {
  if (role != 1 && role != 2) return -1;
  if (s_BleHolder == 0 || s_BleHolder == role) {
    s_BleHolder = role;
    return 0;
  }
  NLOG(NLOG_WRN, TAG, "BLE role %i refused: role %i holds the VuvEDE host", role, s_BleHolder);
  return -1;
}

void TuvoCore_BleRoleRelease(int role) {
  if (s_BleHolder == role) s_BleHolder = 0;
}

int TuvoCore_BleRoleHolder(void) { return s_BleHolder; }
