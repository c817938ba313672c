#include "vOvi/vOviDevice.h"

#include <jansson.h>

#include <cstring>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviSegment.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

static const char* kTag = "vOviDevice";

static vOviDevice_ConfigSource s_ConfigSource = NULL;

void vOviDevice_SetConfigSource(vOviDevice_ConfigSource source) { s_ConfigSource = source; }

static int Present(const ComValue* v) { return v != NULL && v->type != ComValue_Type_NONE; }
static int Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

static int MethodIs(const ComMessage* m, const char* name) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, name) == 0;
}

int vOviDevice_Initialize(vOviDevice* device, vOviTransport* transport, const ComValue* ownId,
                          const ComValue* networkId) {
  if (device == NULL) return -1;
  memset(device, 0, sizeof *device);
  device->transport = transport;
  if (ownId != NULL) device->ownId = *ownId;
  else ComValue_Randomize(&device->ownId, ComValue_Type_UUID);
  if (networkId != NULL) device->networkId = *networkId;
  else ComValue_Clear(&device->networkId);
  device->serviceFunctions = 1;
  LinkedList_Initialize(&device->sessions);
  LinkedList_Initialize(&device->receivers);
  LinkedList_Initialize(&device->senders);
  return 0;
}

int vOviDevice_InitializePtr(vOviTransport* transport, const ComValue* ownId, const ComValue* networkId,
                             vOviDevice** out) {
  if (out == NULL) return -2;
  *out = NULL;
  vOviDevice* device = (vOviDevice*)WAllocator_Alloc(sizeof(vOviDevice));
  if (device == NULL) return -1;
  if (vOviDevice_Initialize(device, transport, ownId, networkId) != 0) {
    WAllocator_Free(device);
    return -2;
  }
  *out = device;
  return 0;
}

void vOviDevice_SetNetworkID(vOviDevice* device, const ComValue* networkId) {
  if (device == NULL) return;
  if (networkId != NULL) device->networkId = *networkId;
  else ComValue_Clear(&device->networkId);
  for (LinkedListNode* n = device->sessions.first; n != NULL; n = n->next)
    ((vOviSession*)n->item)->nextKeepAlive = 0;
}

// --- sessions -----------------------------------------------------------------

int vOviDevice_CreateSession(vOviDevice* device, const char* utilizer, const ComValue* function,
                             const ComValue* channel, const ComValue* remoteId, vOviSession** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL) return -1;
  vOviSession* s = NULL;
  if (vOviSession_InitializePtr(device, utilizer, function, channel, remoteId, &s) != 0 || s == NULL) return -1;
  if (LinkedList_AddLast(&device->sessions, s) != 0) {
    s->device = NULL;
    vOviSession_Dispose(s);
    return -2;
  }
  if (s->nextMessage != NULL) device->producers++;
  if (out != NULL) *out = s;
  return 0;
}

int vOviDevice_GetSession(vOviDevice* device, const char* utilizer, const ComValue* function,
                          const ComValue* channel, const ComValue* remoteId, vOviSession** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL) return 1;
  uuid wanted;
  int byUtilizer = utilizer != NULL && uuid_Parse(&wanted, utilizer) == 0;
  ComValue none;
  ComValue_Clear(&none);
  for (LinkedListNode* n = device->sessions.first; n != NULL; n = n->next) {
    vOviSession* s = (vOviSession*)n->item;
    if (byUtilizer && uuid_Compare(&s->utilizer, &wanted) != 0) continue;
    if (!Equal(&s->function, function ? function : &none)) continue;
    if (!Equal(&s->channel, channel ? channel : &none)) continue;
    if (!Equal(&s->remoteId, remoteId ? remoteId : &none)) continue;
    if (out != NULL) *out = s;
    return 0;
  }
  return 1;
}

int vOviDevice_GetEncryptedSession(vOviDevice* device, const ComValue* function, const ComValue* remoteId,
                                   vOviSession** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || !Present(function) || !Present(remoteId)) return 1;
  for (LinkedListNode* n = device->sessions.first; n != NULL; n = n->next) {
    vOviSession* s = (vOviSession*)n->item;
    if (s->disposing || Present(&s->channel) || s->cryptoState != vOviSession_Crypto_Keyed) continue;
    if (!Equal(&s->function, function) || !Equal(&s->remoteId, remoteId)) continue;
    if (out != NULL) *out = s;
    return 0;
  }
  return 1;
}

void vOviDevice_RemoveSession(vOviDevice* device, vOviSession* session) {
  if (device == NULL || session == NULL) return;
  if (LinkedList_Remove(&device->sessions, session) != NULL) {
    device->sessionsLeft++;
    if (session->nextMessage != NULL && device->producers > 0) device->producers--;
  }
  device->sessionCursor = NULL;
}

void vOviDevice_DestroySession(vOviDevice* device, vOviSession* session) {
  if (session == NULL) return;
  vOviDevice_RemoveSession(device, session);
  vOviSession_Dispose(session);
}

// --- messages -------------------------------------------------------------------

int vOviDevice_CreateMessage(vOviDevice* device, int type, int bodySize, ComMessage** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || device->transport == NULL) return -2;
  ComMessage* m = NULL;
  if (vOviTransport_CreateMessage(device->transport, type, bodySize, &m) != 0 || m == NULL) return -1;
  m->proto = ComMessage_ProtoType_VOVI;
  m->src = device->ownId;
  m->network = device->networkId;
  if (out != NULL) *out = m;
  else vOviTransport_DestroyMessage(device->transport, m);
  return 0;
}

int vOviDevice_CreateResponseMessage(vOviDevice* device, int bodySize, ComMessage* request, ComMessage** out) {
  if (device == NULL || device->transport == NULL) return -2;
  return vOviTransport_CreateReponseMessage(device->transport, bodySize, request, out);
}

void vOviDevice_DestroyMessage(vOviDevice* device, ComMessage* message) {
  if (device != NULL && device->transport != NULL) vOviTransport_DestroyMessage(device->transport, message);
}

int vOviDevice_SendMessage(vOviDevice* device, ComMessage* m, uint64_t timeout, int32_t retries) {
  if (device == NULL || device->transport == NULL) return -2;
  if (m == NULL) return -1;
  if (m->state != ComMessage_State_INIT) return 1;
  if (m->cryptography.AES_Required && !m->cryptography.AES_Encrypted) {
    NLOG(NLOG_ERR, kTag, "Refusing to send a plaintext reply that answers an encrypted request: %s",
         ComValue_ToString(&m->method));
    return -4;
  }
  m->src = device->ownId;
  int max = vOviTransport_GetMaxSize(device->transport, m);
  int room = max - VOVIDEVICE_SEGMENT_FIELDS;
  uint32_t length = m->body.length;
  int whole = room > 0 ? length <= (uint32_t)room : (max >= 0 && length <= (uint32_t)max);
  if (whole) return vOviTransport_SendMessage(device->transport, m, timeout, retries) == 0 ? 0 : -3;
  if (room <= 0) {
    // Segment messages carry this header and more, so no frame below could
    // carry any of this body: refused rather than queued and lost.
    NLOG(NLOG_ERR, kTag, "No room for a body of %u bytes below this header (%i): %s", (unsigned)length, max,
         ComValue_ToString(&m->method));
    return -5;
  }
  if (!Present(&device->ownId)) return 2;
  if (!Present(&m->dst)) return 3;
  if (m->type == ComMessage_Type_UnAck) m->type = ComMessage_Type_Ack;
  m->time = vOviTransport_Now(device->transport);
  m->timeout = timeout < VOVITRANSPORT_MIN_TIMEOUT_MS ? VOVITRANSPORT_MIN_TIMEOUT_MS : timeout;
  m->attempts = retries >= 2 ? (uint32_t)retries : 0;
  m->retry = 0;
  m->resendAt = 0;
  return vOviDevice_CreateSenderSegment(device, NULL, m, NULL) == 0 ? 0 : -1;
}

int vOviDevice_HasMessage(const vOviDevice* device) {
  if (device == NULL) return 0;
  return device->producers > 0 || vOviUpperNeighbour_HasMessage(&device->upper);
}

void vOviDevice_WorkSessionsAt(vOviDevice* device, uint64_t at) {
  if (device == NULL) return;
  if (at < device->nextSessionWork) device->nextSessionWork = at;
  if (device->transport != NULL) vOviTransport_DeviceWorkDue(device->transport, at);
}

uint64_t vOviDevice_WorkDue(const vOviDevice* device) {
  if (device->markedForRemoval || device->receivers.first != NULL || device->senders.first != NULL) return 0;
  return device->nextSessionWork;
}

void vOviDevice_PassTurn(vOviDevice* device) {
  if (device == NULL) return;
  device->sessionCursor = device->sessionCursor != NULL ? NULL : device->sessions.first;
}

int vOviDevice_NextMessage(vOviDevice* device, ComMessage* out, uint64_t now) {
  if (device == NULL || out == NULL) return 0;
  int supplied = 0;
  if (device->sessionCursor != NULL) {
    while (device->sessionCursor != NULL) {
      vOviSession* s = (vOviSession*)device->sessionCursor->item;
      device->sessionCursor = device->sessionCursor->next;
      if (vOviSession_NextMessage(s, out, now) == 1) {
        supplied = 1;
        break;
      }
    }
  } else {
    device->sessionCursor = device->sessions.first;
    supplied = vOviUpperNeighbour_NextMessage(&device->upper, out, now) == 1;
  }
  if (!supplied) return 0;
  out->src = device->ownId;
  out->network = device->networkId;
  return 1;
}

// --- built-in functions -------------------------------------------------------

static void AnswerDiscover(vOviDevice* device, ComMessage* request) {
  ComMessage* reply = NULL;
  if (vOviDevice_CreateResponseMessage(device, -1, request, &reply) != 0 || reply == NULL) return;
  Buffer* b = &reply->body;
  uint8_t identity[16] = {0};
  if (device->ownId.type == ComValue_Type_UUID) memcpy(identity, device->ownId.payload.uuid, 16);
  const char* name = VOVIDEVICE_DEFAULT_NAME;
  const char* area = "";
  const json_t* config = s_ConfigSource != NULL ? s_ConfigSource() : NULL;
  if (config != NULL) {
    const json_t* v = json_object_get(config, "name");
    if (json_is_string(v)) name = json_string_value(v);
    v = json_object_get(config, "area");
    if (json_is_string(v)) area = json_string_value(v);
  }
  int rc = Buffer_AddUInt8(b, VOVIDEVICE_DISCOVER_VERSION);
  rc |= Buffer_AddBuffer(b, identity, 16);
  rc |= Buffer_AddString(b, name);
  rc |= Buffer_AddString(b, area);
  for (LinkedListNode* n = device->sessions.first; n != NULL && rc == 0; n = n->next) {
    vOviSession* s = (vOviSession*)n->item;
    if (Present(&s->remoteId) && !Equal(&s->remoteId, &request->src)) continue;
    rc |= Buffer_AddBuffer(b, s->utilizer.data, 16);
    rc |= Buffer_AddComValue(b, &s->function);
    rc |= Buffer_AddComValue(b, &s->channel);
  }
  if (rc != 0 || vOviDevice_SendMessage(device, reply, 1000, 1) != 0) vOviDevice_DestroyMessage(device, reply);
}

// The device key does not sign bytes a peer chooses: such a signature could
// stand for anything the key vouches for elsewhere. The request is answered
// with the refusal the length rule gives a 2048-bit key (-4), or -3.
static int AnswerSign(vOviDevice* device, ComMessage* request) {
  Buffer* b = &request->body;
  uint32_t start = Buffer_GetReadAddress(b);
  uint8_t version = 0, length = 0;
  int result = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != VOVIDEVICE_SIGN_VERSION) {
    result = -1;
  } else if (Buffer_ReadUInt8(b, &length) != 0 || length > b->unread) {
    result = -1;
  }
  Buffer_SetReadAddress(b, start);
  if (result != 0) return 0;  // not answered
  if (device->ownId.type != ComValue_Type_UUID) return 1;
  char text[UUID_TEXT_SIZE];
  uuid_ToString(device->ownId.payload.uuid, text);
  Auth_ClientKey* key = NULL;
  if (Auth_Client_AddKey(text, 0, &key) != 0 || key == NULL || key->privateKey == NULL ||
      !ComPrivateKey_IsValid(key->privateKey))
    return 1;  // no usable key: no answer
  int sizeIndex = key->privateKey->keySize;
  int signatureBytes = (sizeIndex >= 1 && sizeIndex <= 2) ? ComKey_Sign_Size_Value[sizeIndex] : 0;
  int8_t code = signatureBytes >= 256 ? -4 : -3;
  NLOG(NLOG_WRN, kTag, "Refusing to sign %u peer bytes for %s with the device key (%i)", (unsigned)length,
       ComValue_ToString(&request->src), code);
  ComMessage* reply = NULL;
  if (vOviDevice_CreateResponseMessage(device, 8, request, &reply) != 0 || reply == NULL) return 1;
  if (Buffer_AddInt8(&reply->body, code) != 0 || vOviDevice_SendMessage(device, reply, 1000, 1) != 0)
    vOviDevice_DestroyMessage(device, reply);
  return 1;
}

int vOviDevice_MessageReceived(vOviDevice* device, ComMessage* m, uint64_t now) {
  if (device == NULL || m == NULL) return 0;
  if (device->serviceFunctions && m->type == ComMessage_Type_ServiceRequest &&
      m->method.type == ComValue_Type_STRING) {
    if (MethodIs(m, "Discover")) {
      AnswerDiscover(device, m);
    } else if (MethodIs(m, "Sign")) {
      if (AnswerSign(device, m) == 0) return 0;
    }
  }
  if (m->type == ComMessage_Type_SegmentRequest) {
    vOviSegmentReceiver* r = NULL;
    if (vOviDevice_GetReceiverSegment(device, m, &r) != 0) {
      if (vOviDevice_CreateReceiverSegment(device, m, &r) != 0) r = NULL;
    }
    // A segment that belongs to no transfer is no message of its own.
    if (r == NULL) return 0;
    return vOviSegmentReceiver_MessageReceived(r, m, now);
  }
  for (LinkedListNode* n = device->sessions.first; n != NULL; n = n->next) {
    vOviSession* s = (vOviSession*)n->item;
    if (s->disposing || !Equal(&s->function, &m->function)) continue;
    if (Equal(&s->channel, &m->channel) || (m->cryptography.AES_Encrypted && !Present(&s->channel))) {
      vOviSession_MessageReceived(s, m, now);
      return 1;
    }
  }
  if (m->type >= ComMessage_Type_Service && m->type <= ComMessage_Type_ConfirmServiceResponse) return 0;
  return vOviUpperNeighbour_MessageReceived(&device->upper, m, now);
}

// --- work ---------------------------------------------------------------------------

// Session work may end other sessions of this device (an expired child, the
// encrypted sessions of a disposed parent), so the pass works on a snapshot and
// skips sessions that have left the list meanwhile.
static void WorkSessions(vOviDevice* device, uint64_t now) {
  int32_t count = device->sessions.count;
  uint32_t left = device->sessionsLeft;
  if (count <= 0) return;
  vOviSession* stack[16];
  vOviSession** snapshot = count <= 16 ? stack : (vOviSession**)WAllocator_Alloc(sizeof(vOviSession*) * count);
  if (snapshot == NULL) return;
  int32_t i = 0;
  for (LinkedListNode* n = device->sessions.first; n != NULL && i < count; n = n->next) snapshot[i++] = (vOviSession*)n->item;
  for (int32_t k = 0; k < i; k++) {
    // While no session has left the list, every one of the snapshot is still in it.
    if (device->sessionsLeft != left && LinkedList_IndexOf(&device->sessions, snapshot[k]) < 0) continue;
    vOviSession_Work(snapshot[k], now);
  }
  if (snapshot != stack) WAllocator_Free(snapshot);
}

void vOviDevice_Work(vOviDevice* device, void* unused, uint64_t now) {
  (void)unused;
  if (device == NULL) return;
  if (now >= device->nextSessionWork) {
    device->nextSessionWork = now + VOVIDEVICE_SESSION_WORK_MS;
    WorkSessions(device, now);
  }
  for (LinkedListNode* n = device->receivers.first; n != NULL; n = n->next) {
    vOviSegmentReceiver* r = (vOviSegmentReceiver*)n->item;
    vOviSegmentReceiver_Work(r, NULL, now);
    if (r->state == vOviSegmentReceiver_State_Dispose) {
      LinkedList_Remove(&device->receivers, r);
      vOviSegmentReceiver_DisposePtr(&r);
      break;
    }
  }
  for (LinkedListNode* n = device->senders.first; n != NULL; n = n->next) {
    vOviSegmentSender* s = (vOviSegmentSender*)n->item;
    vOviSegmentSender_Work(s, NULL, now);
    if (s->state == vOviSegmentSender_State_Dispose) {
      LinkedList_Remove(&device->senders, s);
      vOviSegmentSender_DisposePtr(&s);
      break;
    }
  }
}

void vOviDevice_RemoveCallbacks(vOviDevice* device, void* context) {
  if (device == NULL) return;
  for (LinkedListNode* n = device->receivers.first; n != NULL; n = n->next)
    vOviSegmentReceiver_RemoveCallbacks((vOviSegmentReceiver*)n->item, context);
  if (device->transport != NULL) vOviTransport_RemoveCallbacks(device->transport, context);
}

// --- segments ---------------------------------------------------------------------

int vOviDevice_CreateSenderSegment(vOviDevice* device, const ComValue* segmentId, ComMessage* message,
                                   vOviSegmentSender** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || device->transport == NULL) return -2;
  ComValue id;
  if (segmentId != NULL) id = *segmentId;
  else vOviTransport_GetNextSegmentID(device->transport, &id);
  vOviSegmentSender* sender = NULL;
  if (vOviSegmentSender_InitializePtr(device, &id, message, &sender) != 0 || sender == NULL) return -1;
  if (LinkedList_AddLast(&device->senders, sender) != 0) {
    message->state = ComMessage_State_INIT;
    sender->message = NULL;
    vOviSegmentSender_DisposePtr(&sender);
    return -2;
  }
  // The sender moves its message outside the transport's own steps.
  vOviTransport_DeviceWorkDue(device->transport, 0);
  vOviTransport_OutgoingDue(device->transport, 0);
  if (out != NULL) *out = sender;
  return 0;
}

int vOviDevice_GetSenderSegment(vOviDevice* device, const ComValue* segmentId, vOviSegmentSender** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || segmentId == NULL) return 1;
  for (LinkedListNode* n = device->senders.first; n != NULL; n = n->next) {
    vOviSegmentSender* s = (vOviSegmentSender*)n->item;
    if (!Equal(&s->segmentId, segmentId)) continue;
    if (out != NULL) *out = s;
    return 0;
  }
  return 1;
}

int vOviDevice_CreateReceiverSegment(vOviDevice* device, ComMessage* first, vOviSegmentReceiver** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || first == NULL) return -1;
  if (first->segment.address != 0 || first->segment.size == 0) return -1;
  vOviSegment_Limits limits;
  vOviSegment_GetLimits(&limits);
  uint32_t open = 0;
  for (LinkedListNode* n = device->receivers.first; n != NULL; n = n->next) {
    vOviSegmentReceiver* r = (vOviSegmentReceiver*)n->item;
    if (r->message != NULL && vOviSegmentReceiver_IsCollecting(r) && Equal(&r->message->src, &first->src)) open++;
  }
  if (open >= limits.receiversPerSource) {
    NLOG(NLOG_WRN, kTag, "Segmented message from %s refused: %u transfers of this source unfinished",
         ComValue_ToString(&first->src), (unsigned)open);
    return -3;
  }
  vOviSegmentReceiver* r = NULL;
  if (vOviSegmentReceiver_InitializePtr(device, first, &r) != 0 || r == NULL) return -1;
  if (LinkedList_AddLast(&device->receivers, r) != 0) {
    vOviSegmentReceiver_DisposePtr(&r);
    return -2;
  }
  // The receiver holds the request it answers outside the transport's own steps.
  vOviTransport_DeviceWorkDue(device->transport, 0);
  vOviTransport_OutgoingDue(device->transport, 0);
  if (out != NULL) *out = r;
  return 0;
}

int vOviDevice_GetReceiverSegment(vOviDevice* device, ComMessage* segment, vOviSegmentReceiver** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || segment == NULL) return 1;
  for (LinkedListNode* n = device->receivers.first; n != NULL; n = n->next) {
    vOviSegmentReceiver* r = (vOviSegmentReceiver*)n->item;
    if (r->message == NULL) continue;
    if (!Equal(&r->message->segment.id, &segment->segment.id) || !Equal(&r->message->src, &segment->src)) continue;
    if (out != NULL) *out = r;
    return 0;
  }
  return 1;
}

// --- life cycle ---------------------------------------------------------------------

void vOviDevice_Dispose(vOviDevice* device) {
  if (device == NULL) return;
  device->markedForRemoval = 1;
  if (device->transport != NULL) vOviTransport_DeviceWorkDue(device->transport, 0);
}

void vOviDevice_Cleanup(vOviDevice* device) {
  if (device == NULL) return;
  for (LinkedListNode* n = device->sessions.first; n != NULL; n = n->next) ((vOviSession*)n->item)->device = NULL;
  if (device->sessions.count > 0) device->sessionsLeft++;
  LinkedList_Clear(&device->sessions);
  device->sessionCursor = NULL;
  device->producers = 0;
  while (device->receivers.count > 0) {
    vOviSegmentReceiver* r = (vOviSegmentReceiver*)LinkedList_RemoveFirst(&device->receivers);
    vOviSegmentReceiver_DisposePtr(&r);
  }
  while (device->senders.count > 0) {
    vOviSegmentSender* s = (vOviSegmentSender*)LinkedList_RemoveFirst(&device->senders);
    vOviSegmentSender_DisposePtr(&s);
  }
  LinkedList_Clear(&device->receivers);
  LinkedList_Clear(&device->senders);
  device->markedForRemoval = 0;
}

void vOviDevice_DisposePtr(vOviDevice** device) {
  if (device == NULL || *device == NULL) return;
  vOviDevice_Cleanup(*device);
  WAllocator_Free(*device);
  *device = NULL;
}
