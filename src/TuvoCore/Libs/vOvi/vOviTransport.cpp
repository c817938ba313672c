#include "vOvi/vOviTransport.h"

#include <cstring>

#include "Buffer/Buffer.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/vOviDevice.h"

// The reply type a message waits for after it was sent; 0 when it does not wait.
static int AwaitedType(int type) {
  switch (type) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    default: return 0;
  }
}

static int IsConfirmation(int type) {
  return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
         type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

static int IsReply(int type) {
  return type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_Response ||
         type == ComMessage_Type_SegmentResponse || IsConfirmation(type);
}

static int IsServiceType(int type) {
  return type >= ComMessage_Type_Service && type <= ComMessage_Type_ConfirmServiceResponse;
}

static int Present(const ComValue* v) { return v->type != ComValue_Type_NONE; }

static int Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

static uint64_t DefaultClock(void* context) {
  (void)context;
  return SystemMonotonicMS(NULL);
}

int vOviTransport_Initialize(vOviTransport* t) {
  if (t == NULL) return -1;
  memset(t, 0, sizeof *t);
  LinkedList_Initialize(&t->outgoing);
  LinkedList_Initialize(&t->devices);
  t->limit = VOVITRANSPORT_LIMIT;
  t->nextMessageId = 0;
  ComValue_SetUInt16(&t->nextSegmentId, 0);
  t->clock = DefaultClock;
  return 0;
}

int vOviTransport_InitializePtr(vOviTransport** out) {
  if (out == NULL) return -2;
  vOviTransport* t = (vOviTransport*)WAllocator_Alloc(sizeof(vOviTransport));
  if (t == NULL) return -1;
  if (vOviTransport_Initialize(t) != 0) {
    WAllocator_Free(t);
    return -2;
  }
  *out = t;
  return 0;
}

void vOviTransport_SetClock(vOviTransport* t, vOviTransport_ClockFunc clock, void* context) {
  if (t == NULL) return;
  t->clock = clock != NULL ? clock : DefaultClock;
  t->clockContext = clock != NULL ? context : NULL;
}

uint64_t vOviTransport_Now(const vOviTransport* t) {
  if (t == NULL || t->clock == NULL) return SystemMonotonicMS(NULL);
  return t->clock(t->clockContext);
}

int vOviTransport_GetMaxSize(void* context, ComMessage* message) {
  vOviTransport* t = (vOviTransport*)context;
  return t != NULL ? vOviLowerNeighbour_GetMaxSize(&t->lower, message) : VOVI_MAX_BODY;
}

static int Full(const vOviTransport* t, int type) {
  uint32_t count = (uint32_t)t->outgoing.count;
  if (IsServiceType(type)) return count >= t->limit;
  uint32_t share = t->limit > VOVITRANSPORT_SERVICE_RESERVE ? t->limit - VOVITRANSPORT_SERVICE_RESERVE : 0;
  return count >= share;
}

// Creates and lists a message. 0, 1 full, -1 no memory, -2 the list refused it.
static int NewMessage(vOviTransport* t, int type, int bodySize, ComMessage** out) {
  if (Full(t, type)) return 1;
  ComMessage* m = NULL;
  if (ComMessage_InitializePtr(type, bodySize, &m) != 0 || m == NULL) return -1;
  if (LinkedList_AddLast(&t->outgoing, m) != 0) {
    ComMessage_DisposePtr(&m);
    return -2;
  }
  m->state = ComMessage_State_INIT;
  ComValue_SetUInt16(&m->id, t->nextMessageId);
  t->nextMessageId = (uint16_t)(t->nextMessageId + 1);
  *out = m;
  return 0;
}

int vOviTransport_CreateMessage(vOviTransport* t, int type, int bodySize, ComMessage** out) {
  if (t == NULL || out == NULL) return -1;
  int r = NewMessage(t, type, bodySize, out);
  if (r == -2) NLOG(NLOG_ERR, "vOviTransport", "FAILED 1!");
  return r;
}

int vOviTransport_CopyMessage(vOviTransport* t, ComMessage* message, ComMessage** out) {
  if (t == NULL || message == NULL || out == NULL) return -1;
  int bodySize = message->body.autoGrow ? -1 : (int)message->body.capacity;
  ComMessage* m = NULL;
  if (vOviTransport_CreateMessage(t, message->type, bodySize, &m) != 0) return -1;
  if (ComMessage_Copy(m, message) != 0) {
    vOviTransport_DestroyMessage(t, m);
    return -1;
  }
  m->state = message->state;
  m->timeout = message->timeout;
  m->time = message->time;
  m->attempts = message->attempts;
  m->resendAt = message->resendAt;
  memcpy(m->callbacks, message->callbacks, sizeof m->callbacks);
  vOviTransport_OutgoingDue(t, 0);
  *out = m;
  return 0;
}

int vOviTransport_CreateReponseMessage(vOviTransport* t, int bodySize, ComMessage* request, ComMessage** out) {
  if (t == NULL || request == NULL || out == NULL) return -1;
  int type;
  switch (request->type) {
    case ComMessage_Type_Request: type = ComMessage_Type_Response; break;
    case ComMessage_Type_SegmentRequest: type = ComMessage_Type_SegmentResponse; break;
    case ComMessage_Type_ServiceRequest: type = ComMessage_Type_ServiceResponse; break;
    default: return -2;
  }
  ComMessage* m = NULL;
  int r = NewMessage(t, type, bodySize, &m);
  if (r == 1 || r == -1) return r;
  if (r != 0) {
    NLOG(NLOG_ERR, "vOviTransport", "FAILED 2!");
    return -3;
  }
  m->proto = request->proto;
  m->id = request->id;
  m->sequence = request->sequence;
  m->network = request->network;
  m->function = request->function;
  m->channel = request->channel;
  m->method = request->method;
  m->segment = request->segment;
  m->src = request->dst;
  m->dst = request->src;
  if (request->cryptography.AES_Decrypted) m->cryptography.AES_Required = 1;
  *out = m;
  return 0;
}

int vOviTransport_SendMessage(vOviTransport* t, ComMessage* m, uint64_t timeout, int32_t retries) {
  if (t == NULL || m == NULL) return -1;
  if (m->state != ComMessage_State_INIT) return 1;
  m->time = vOviTransport_Now(t);
  m->timeout = timeout < VOVITRANSPORT_MIN_TIMEOUT_MS ? VOVITRANSPORT_MIN_TIMEOUT_MS : timeout;
  m->attempts = retries >= 2 ? (uint32_t)retries : 0;
  m->retry = 0;
  m->resendAt = m->attempts > 0 ? m->time + m->timeout / m->attempts : 0;
  m->state = ComMessage_State_ENQUEUED;
  vOviTransport_OutgoingDue(t, m->resendAt != 0 && m->resendAt < m->time + m->timeout ? m->resendAt
                                                                                    : m->time + m->timeout);
  return 0;
}

void vOviTransport_DestroyMessage(vOviTransport* t, ComMessage* m) {
  if (m == NULL) return;
  m->state = ComMessage_State_REMOVE;
  vOviTransport_OutgoingDue(t, 0);
}

int vOviTransport_GetRequestMessage(vOviTransport* t, ComMessage* reply, ComMessage** out) {
  if (t == NULL || reply == NULL) return 1;
  for (LinkedListNode* n = t->outgoing.first; n != NULL; n = n->next) {
    ComMessage* m = (ComMessage*)n->item;
    if (!Equal(&m->src, &reply->dst)) continue;
    if (AwaitedType(m->type) != reply->type) continue;
    if ((m->type == ComMessage_Type_SegmentRequest || m->type == ComMessage_Type_SegmentResponse) &&
        !Equal(&m->segment.id, &reply->segment.id))
      continue;
    if (!Equal(&m->id, &reply->id)) continue;
    if (Present(&m->dst) && !Equal(&m->dst, &reply->src)) continue;
    if (out != NULL) *out = m;
    return 0;
  }
  return 1;
}

static uint64_t Deadline(const ComMessage* m) { return m->time + m->timeout; }

// Copies a device's or the upper layer's message out of the scratch record.
static int Supply(ComMessage* out, ComMessage* scratch) {
  if (ComMessage_Copy(out, scratch) != 0) {
    NLOG(NLOG_ERR, "vOviTransport", "Outgoing %s of %u body bytes does not fit the layer below, dropped",
         ComMessage_TypeToString(scratch->type), (unsigned)scratch->body.length);
    return 0;
  }
  out->timeout = scratch->timeout;
  return 1;
}

static int Sendable(const ComMessage* m, uint64_t now) {
  return m->state == ComMessage_State_ENQUEUED && Deadline(m) > now;
}

static int SameSession(const ComMessage* a, const ComMessage* b) {
  return Equal(&a->network, &b->network) && Equal(&a->src, &b->src) && Equal(&a->function, &b->function) &&
         Equal(&a->channel, &b->channel);
}

// The listed message to send now, or NULL: the first sendable one, passing over
// background messages while the hold lasts (each within its wait) and whatever
// of their sessions follows them; when only those are left, the first of them.
static ComMessage* NextListed(vOviTransport* t, uint64_t now) {
  ComMessage* held[VOVITRANSPORT_BACKGROUND_HELD_MAX];
  int count = 0;
  for (LinkedListNode* n = t->outgoing.first; n != NULL; n = n->next) {
    ComMessage* m = (ComMessage*)n->item;
    if (!Sendable(m, now)) continue;
    int wait = m->background && t->backgroundHold > 0 && now < m->time + VOVITRANSPORT_BACKGROUND_WAIT_MS;
    for (int i = 0; i < count && !wait; i++) wait = SameSession(held[i], m);
    if (!wait) return m;
    held[count++] = m;
    if (count == VOVITRANSPORT_BACKGROUND_HELD_MAX) break;
  }
  return count > 0 ? held[0] : NULL;
}

// Counts down the hold for a message that leaves; a background message starts
// a new one over every other message queued behind or beside it.
static void Departed(vOviTransport* t, const ComMessage* m, uint64_t now) {
  if (m == NULL || !m->background) {
    if (t->backgroundHold > 0) t->backgroundHold--;
    return;
  }
  t->backgroundLeftAt = now;
  uint32_t queued = 0;
  for (LinkedListNode* n = t->outgoing.first; n != NULL; n = n->next) {
    const ComMessage* o = (const ComMessage*)n->item;
    if (o != m && !o->background && Sendable(o, now)) queued++;
  }
  t->backgroundHold = queued;
}

int vOviTransport_NextMessage(void* context, ComMessage* out, uint64_t now) {
  vOviTransport* t = (vOviTransport*)context;
  if (t == NULL || out == NULL) return 0;
  ComMessage* m;
  while ((m = NextListed(t, now)) != NULL) {
    if (ComMessage_Copy(out, m) != 0) {
      // It can never be sent through this layer: report it as failed.
      NLOG(NLOG_ERR, "vOviTransport", "%s of %u body bytes does not fit the layer below",
           ComMessage_TypeToString(m->type), (unsigned)m->body.length);
      m->state = ComMessage_State_ERROR;
      vOviTransport_OutgoingDue(t, 0);
      continue;
    }
    out->timeout = m->timeout;
    m->state = (m->attempts > 0 || AwaitedType(m->type) != 0) ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
    Departed(t, m, now);
    if (m->state == ComMessage_State_REMOVE) vOviTransport_OutgoingDue(t, 0);
    ComMessage_EventCallback(m, m->retry > 0 ? ComMessage_Event_RESENT : ComMessage_Event_SENT, NULL, now);
    return 1;
  }

  uint8_t area[VOVI_MAX_BODY];
  ComMessage scratch;
  // Devices in turn from the cursor, then once the layer above, then a new cycle.
  while (t->deviceCursor != NULL) {
    vOviDevice* d = (vOviDevice*)t->deviceCursor->item;
    t->deviceCursor = t->deviceCursor->next;
    if (d->markedForRemoval) continue;
    if (!vOviDevice_HasMessage(d)) {
      // Nothing of the device could fill a record, so none is wiped for it;
      // its rotation over its sessions still moves as the ask would move it.
      vOviDevice_PassTurn(d);
      continue;
    }
    ComMessage_Clear(&scratch);
    Buffer_Set(&scratch.body, area, sizeof area);
    if (vOviDevice_NextMessage(d, &scratch, now) == 1) {
      int r = Supply(out, &scratch);
      ComMessage_Dispose(&scratch);
      if (r == 1) {
        Departed(t, NULL, now);
        return 1;
      }
    }
    ComMessage_Dispose(&scratch);
  }
  int result = 0;
  if (vOviUpperNeighbour_HasMessage(&t->upper)) {
    ComMessage_Clear(&scratch);
    Buffer_Set(&scratch.body, area, sizeof area);
    if (t->upper.NextMessage(t->upper.context, &scratch, now) == 1) result = Supply(out, &scratch);
    ComMessage_Dispose(&scratch);
    if (result == 1) Departed(t, NULL, now);
  }
  t->deviceCursor = t->devices.first;
  return result;
}

// Sends a confirmation back for a received reply or Ack. 0 started (or marked
// REMOVE when it could not be started), else the creation result. The
// confirmation of a reply to a background message is background too.
static int Confirm(vOviTransport* t, const ComMessage* received, int type, int withSegment, int background) {
  ComMessage* c = NULL;
  int r = vOviTransport_CreateMessage(t, type, 0, &c);
  if (r != 0) return r;
  c->background = background ? 1 : 0;
  c->proto = ComMessage_ProtoType_VOVI;
  c->id = received->id;
  c->sequence = received->sequence;
  c->network = received->network;
  c->function = received->function;
  c->channel = received->channel;
  if (withSegment) c->segment = received->segment;
  c->src = received->dst;
  c->dst = received->src;
  if (vOviTransport_SendMessage(t, c, VOVITRANSPORT_CONFIRM_TIMEOUT_MS, 0) != 0) vOviTransport_DestroyMessage(t, c);
  return 0;
}

static int ReplyReceived(vOviTransport* t, ComMessage* reply, uint64_t now) {
  ComMessage* m = NULL;
  if (vOviTransport_GetRequestMessage(t, reply, &m) != 0 || m->state == ComMessage_State_REMOVE) return 0;
  int confirmation = IsConfirmation(reply->type);
  int r = ComMessage_EventCallback(m, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE, reply, now);
  // The callbacks and the settling below may end the message or any other.
  vOviTransport_OutgoingDue(t, 0);
  if (confirmation) {
    if (m->state != ComMessage_State_SEGMENTED) m->state = ComMessage_State_REMOVE;
    return 1;
  }
  if (reply->proto == ComMessage_ProtoType_VOVI) {
    int type = reply->type == ComMessage_Type_ServiceResponse ? ComMessage_Type_ConfirmServiceResponse
               : reply->type == ComMessage_Type_Response      ? ComMessage_Type_ConfirmResponse
                                                              : ComMessage_Type_ConfirmSegmentResponse;
    Confirm(t, reply, type, 1, m->background);
  }
  if (m->state == ComMessage_State_SEGMENTED) return 1;
  if (Present(&m->dst)) {
    if (r == 2) {
      // keeps waiting
    } else if (r == 3) {
      m->state = ComMessage_State_WAITING;
      m->resendAt = 0;
    } else {
      m->state = ComMessage_State_REMOVE;
    }
  } else if (r == 1) {
    // A request to whoever answers waits for more replies unless told otherwise.
    m->state = ComMessage_State_REMOVE;
  }
  return 1;
}

static int IsTimeRecord(const ComMessage* m) {
  return m->type == ComMessage_Type_Service && !Present(&m->network) && !Present(&m->src) && !Present(&m->dst) &&
         m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, "UTC") == 0;
}

int vOviTransport_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  vOviTransport* t = (vOviTransport*)context;
  if (t == NULL || m == NULL) return 0;
  if (IsReply(m->type)) return ReplyReceived(t, m, now);

  uint32_t readAt = Buffer_GetReadAddress(&m->body);
  if (IsTimeRecord(m)) {
    uint8_t format = 0;
    double d = 0;
    if (Buffer_ReadUInt8(&m->body, &format) == 0 && format == 1 && Buffer_ReadDouble(&m->body, &d) == 0)
      t->lastTimeValue = d;
    Buffer_SetReadAddress(&m->body, readAt);
  }

  int taken = 0;
  for (LinkedListNode* n = t->devices.first; n != NULL; n = n->next) {
    vOviDevice* d = (vOviDevice*)n->item;
    if (d->markedForRemoval) continue;
    if (Present(&d->networkId) && Present(&m->network) && !Equal(&d->networkId, &m->network)) continue;
    // A device never receives its own messages.
    if (Present(&d->ownId) && Equal(&d->ownId, &m->src)) continue;
    if (Present(&m->dst) && !Equal(&m->dst, &d->ownId)) continue;
    if (vOviDevice_MessageReceived(d, m, now) == 1) taken = 1;
    if (Buffer_SetReadAddress(&m->body, readAt) != 0) ComMessage_Print("1. Bridge_MessageReceived", m);
  }
  if (!taken) {
    if (vOviUpperNeighbour_MessageReceived(&t->upper, m, now) != 1) return -3;
    Buffer_SetReadAddress(&m->body, readAt);
  }
  if (m->type == ComMessage_Type_Ack && Confirm(t, m, ComMessage_Type_ConfirmAck, 0, 0) != 0) return -3;
  return 1;
}

int vOviTransport_KeepAliveWaiting(const vOviTransport* t) {
  if (t == NULL) return 0;
  for (const LinkedListNode* n = t->outgoing.first; n != NULL; n = n->next) {
    const ComMessage* m = (const ComMessage*)n->item;
    if (m->state == ComMessage_State_ENQUEUED && m->type == ComMessage_Type_Service &&
        m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, "CF") == 0)
      return 1;
  }
  return 0;
}

int vOviTransport_OwnMessageRecent(const vOviTransport* t, uint64_t now) {
  if (t == NULL || t->backgroundLeftAt == 0) return 0;
  return now < t->backgroundLeftAt + VOVITRANSPORT_KEEPALIVE_GAP_MS;
}

uint64_t vOviTransport_SpreadKeepAlive(vOviTransport* t, uint64_t every, uint64_t least) {
  if (t == NULL || every <= least) return every;
  // Fibonacci hashing: consecutive counts land far apart on the interval.
  uint32_t share = t->keepAlivesSpread++ * 2654435769u;
  uint64_t span = every - least;
  if (span > 0xffffffffu) span = 0xffffffffu;  // the product stays within 64 bits
  return every - (((uint64_t)share * span) >> 32);
}

// When the work pass next has anything to do with a listed message.
static uint64_t NextDue(const ComMessage* m) {
  switch (m->state) {
    case ComMessage_State_INIT: return UINT64_MAX;  // its sending starts it (vOviTransport_SendMessage)
    case ComMessage_State_SEGMENTED:                // moved by a segment transfer: every pass
    case ComMessage_State_REMOVE:
    case ComMessage_State_ERROR: return 0;
    default: return m->resendAt != 0 && m->resendAt < Deadline(m) ? m->resendAt : Deadline(m);
  }
}

void vOviTransport_OutgoingDue(vOviTransport* t, uint64_t at) {
  if (t != NULL && at < t->outgoingWorkAt) t->outgoingWorkAt = at;
}

// The walks of a pass in which something is due. Kept out of line so that the
// usual pass does not pay for this one's frame.
__attribute__((noinline)) static void WorkDue(vOviTransport* t, uint64_t now) {
  LinkedListNode* n = NULL;
  // Until the earliest deadline or resend kept for the list, a walk would find
  // nothing to do: the message records stay untouched.
  if (now >= t->outgoingWorkAt) {
    t->outgoingWorkAt = UINT64_MAX;  // what the events below start or end lowers it again
    n = t->outgoing.first;
  }
  while (n != NULL) {
    LinkedListNode* next = n->next;
    ComMessage* m = (ComMessage*)n->item;
    switch (m->state) {
      case ComMessage_State_INIT:
      case ComMessage_State_SEGMENTED: break;
      case ComMessage_State_REMOVE:
        ComMessage_EventCallback(m, ComMessage_Event_REMOVED, NULL, now);
        LinkedList_Remove(&t->outgoing, m);
        ComMessage_DisposePtr(&m);
        break;
      case ComMessage_State_ERROR:
        ComMessage_EventCallback(m, ComMessage_Event_ERROR, NULL, now);
        m->state = ComMessage_State_REMOVE;
        break;
      default:
        if (now >= Deadline(m)) {
          // A message that needs no reply and has made all its transmissions is done, not late.
          int done = AwaitedType(m->type) == 0 && m->attempts > 0 && (uint32_t)m->retry + 1 >= m->attempts;
          ComMessage_EventCallback(m, done ? ComMessage_Event_DONE : ComMessage_Event_TIMEOUT, NULL, now);
          m->state = ComMessage_State_REMOVE;
        } else if (m->state == ComMessage_State_WAITING && m->resendAt != 0 && now >= m->resendAt) {
          m->retry++;
          if (m->retry >= m->attempts) {
            m->resendAt = 0;
            m->state = ComMessage_State_REMOVE;
          } else {
            m->resendAt = now + m->timeout / m->attempts;
            m->state = ComMessage_State_ENQUEUED;
            LinkedList_MoveToEnd(&t->outgoing, m);
          }
        }
        break;
    }
    if (m != NULL) vOviTransport_OutgoingDue(t, NextDue(m));
    n = next;
  }

  // Until the earliest time a device asked for, a visit would only find every
  // device with nothing due (vOviDevice_WorkDue): the device records stay untouched.
  if (now < t->deviceWorkAt) return;
  t->deviceWorkAt = UINT64_MAX;  // work found during the walk lowers it again
  n = t->devices.first;
  while (n != NULL) {
    LinkedListNode* next = n->next;
    vOviDevice* d = (vOviDevice*)n->item;
    if (d->markedForRemoval) {
      vOviDevice_Cleanup(d);
      LinkedList_Remove(&t->devices, d);
      vOviDevice_DisposePtr(&d);
      t->deviceCursor = t->devices.first;
    } else {
      vOviDevice_Work(d, NULL, now);
      vOviTransport_DeviceWorkDue(t, vOviDevice_WorkDue(d));
    }
    n = next;
  }
}

void vOviTransport_Work(vOviTransport* t, void* unused, uint64_t now) {
  (void)unused;
  // The usual pass (nothing due in the list nor on a device) is two compares.
  if (t != NULL && (now >= t->outgoingWorkAt || now >= t->deviceWorkAt)) WorkDue(t, now);
}

void vOviTransport_DeviceWorkDue(vOviTransport* t, uint64_t at) {
  if (t != NULL && at < t->deviceWorkAt) t->deviceWorkAt = at;
}

void vOviTransport_RemoveCallbacks(vOviTransport* t, void* context) {
  if (t == NULL) return;
  for (LinkedListNode* n = t->outgoing.first; n != NULL; n = n->next)
    ComMessage_RemoveCallback((ComMessage*)n->item, context);
}

uint16_t vOviTransport_GetNextMessageID(vOviTransport* t) {
  if (t == NULL) return 0;
  uint16_t id = t->nextMessageId;
  t->nextMessageId = (uint16_t)(id + 1);
  return id;
}

void vOviTransport_GetNextSegmentID(vOviTransport* t, ComValue* out) {
  if (t == NULL) return;
  ComValue_SetUInt16(&t->nextSegmentId, (uint16_t)(t->nextSegmentId.payload.ui16 + 1));
  if (out != NULL) *out = t->nextSegmentId;
}

int vOviTransport_CreateDevice(vOviTransport* t, const ComValue* ownId, const ComValue* networkId,
                               vOviDevice** out) {
  if (t == NULL) return -1;
  vOviDevice* d = NULL;
  if (vOviDevice_InitializePtr(t, ownId, networkId, &d) != 0 || d == NULL) return -1;
  if (LinkedList_AddLast(&t->devices, d) != 0) {
    vOviDevice_DisposePtr(&d);
    return -2;
  }
  if (t->deviceCursor == NULL) t->deviceCursor = t->devices.first;
  t->deviceWorkAt = 0;
  if (out != NULL) *out = d;
  return 0;
}

int vOviTransport_GetDevice(vOviTransport* t, const ComValue* ownId, const ComValue* networkId, vOviDevice** out) {
  if (t == NULL || ownId == NULL || networkId == NULL) return 1;
  for (LinkedListNode* n = t->devices.first; n != NULL; n = n->next) {
    vOviDevice* d = (vOviDevice*)n->item;
    if (Equal(&d->ownId, ownId) && Equal(&d->networkId, networkId)) {
      if (out != NULL) *out = d;
      return 0;
    }
  }
  return 1;
}

void vOviTransport_RemoveDevice(vOviTransport* t, vOviDevice** device) {
  (void)t;
  if (device == NULL || *device == NULL) return;
  (*device)->markedForRemoval = 1;
  vOviTransport_DeviceWorkDue(t != NULL ? t : (*device)->transport, 0);
  *device = NULL;
}

void vOviTransport_Dispose(vOviTransport* t) {
  if (t == NULL) return;
  while (t->devices.count > 0) {
    vOviDevice* d = (vOviDevice*)LinkedList_RemoveFirst(&t->devices);
    if (d == NULL) break;
    vOviDevice_DisposePtr(&d);
  }
  t->deviceCursor = NULL;
  while (t->outgoing.count > 0) {
    ComMessage* m = (ComMessage*)LinkedList_RemoveFirst(&t->outgoing);
    if (m == NULL) break;
    ComMessage_DisposePtr(&m);
  }
  LinkedList_Dispose(&t->outgoing);
  LinkedList_Dispose(&t->devices);
}

void vOviTransport_DisposePtr(vOviTransport** t) {
  if (t == NULL || *t == NULL) return;
  vOviTransport_Dispose(*t);
  WAllocator_Free(*t);
  *t = NULL;
}
