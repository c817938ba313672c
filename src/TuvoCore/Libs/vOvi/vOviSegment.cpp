#include "vOvi/vOviSegment.h"

#include <cstring>

#include "Buffer/Buffer.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviTransport.h"

static const char* kSenderTag = "vOviSegmentSender";
static const char* kReceiverTag = "vOviSegmentReceiver";

const char* const vOviSegmentSender_State_PRI[vOviSegmentSender_State_COUNT] = {
    "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done", "Timeout", "Error", "Remove", "Dispose"};
const char* const vOviSegmentSender_DeniedReason_PRI[vOviSegmentSender_DeniedReason_COUNT] = {
    "NoReason", "OutOfMemory", "TooLarge", "UnSupported"};
const char* const vOviSegmentReceiver_State_PRI[vOviSegmentReceiver_State_COUNT] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose"};

static const vOviSegment_Limits kDefaultLimits = {VOVISEGMENT_DEFAULT_MAX_TOTAL, VOVISEGMENT_DEFAULT_MAX_TIMEOUT_MS,
                                                  VOVISEGMENT_DEFAULT_RECEIVERS_PER_SOURCE};
static vOviSegment_Limits s_Limits = kDefaultLimits;

void vOviSegment_SetLimits(const vOviSegment_Limits* limits) { s_Limits = limits != NULL ? *limits : kDefaultLimits; }

void vOviSegment_GetLimits(vOviSegment_Limits* out) {
  if (out != NULL) *out = s_Limits;
}

static const char* SenderStateName(int state) {
  return (state >= 0 && state < vOviSegmentSender_State_COUNT) ? vOviSegmentSender_State_PRI[state] : "UNKNOWN";
}
static const char* ReceiverStateName(int state) {
  return (state >= 0 && state < vOviSegmentReceiver_State_COUNT) ? vOviSegmentReceiver_State_PRI[state] : "UNKNOWN";
}

// =============================================================================
// Sender
// =============================================================================

int vOviSegmentSender_Initialize(vOviSegmentSender* s, vOviDevice* device, const ComValue* segmentId,
                                 ComMessage* message) {
  if (s == NULL) return -1;
  memset(s, 0, sizeof *s);
  if (segmentId == NULL || segmentId->type == ComValue_Type_NONE || message == NULL) return -1;
  s->device = device;
  s->segmentId = *segmentId;
  s->message = message;
  s->state = vOviSegmentSender_State_Initiated;
  s->startAddress = Buffer_GetReadAddress(&message->body);
  message->state = ComMessage_State_SEGMENTED;
  return 0;
}

int vOviSegmentSender_InitializePtr(vOviDevice* device, const ComValue* segmentId, ComMessage* message,
                                    vOviSegmentSender** out) {
  if (out == NULL) return -2;
  *out = NULL;
  vOviSegmentSender* s = (vOviSegmentSender*)WAllocator_Alloc(sizeof(vOviSegmentSender));
  if (s == NULL) return -1;
  if (vOviSegmentSender_Initialize(s, device, segmentId, message) != 0) {
    WAllocator_Free(s);
    return -2;
  }
  *out = s;
  return 0;
}

static vOviTransport* SenderTransport(const vOviSegmentSender* s) {
  return s->device != NULL ? s->device->transport : NULL;
}

static void Renew(vOviSegmentSender* s, uint64_t now) {
  uint64_t timeout = s->message != NULL ? s->message->timeout : 0;
  s->deadline = now + 2000 + 2 * timeout;
}

static void After(vOviSegmentSender* s, int state, uint64_t now, uint64_t delay) {
  s->state = state;
  s->waitUntil = now + delay;
}

static void RaiseOnMessage(vOviSegmentSender* s, int event, void* related, uint64_t now) {
  if (s->message != NULL) ComMessage_EventCallback(s->message, event, related, now);
}

// The message is the transport's: it is only touched while the transport still
// lists it in the state this sender gave it.
static int MessageStillHeld(vOviSegmentSender* s) {
  vOviTransport* t = SenderTransport(s);
  if (s->message == NULL || t == NULL) return 0;
  if (LinkedList_IndexOf(&t->outgoing, s->message) < 0) return 0;
  return s->message->state == ComMessage_State_SEGMENTED;
}

static uint32_t TotalLength(const vOviSegmentSender* s) {
  uint32_t length = s->message->body.length;
  return length > s->startAddress ? length - s->startAddress : 0;
}

static int NewSegmentMessage(vOviSegmentSender* s, int bodySize, uint32_t address, uint32_t size, ComMessage** out) {
  *out = NULL;
  ComMessage* m = s->message;
  ComMessage* sm = NULL;
  if (vOviDevice_CreateMessage(s->device, ComMessage_Type_SegmentRequest, bodySize, &sm) != 0 || sm == NULL)
    return -1;
  sm->highSpeed = m->highSpeed;
  sm->proto = m->proto;
  sm->content = m->content;
  sm->sequence = m->sequence;
  sm->network = m->network;
  sm->dst = m->dst;
  sm->function = m->function;
  sm->channel = m->channel;
  sm->method = m->method;
  sm->hops = m->hops;
  sm->retry = m->retry;
  sm->cryptography = m->cryptography;
  sm->cryptography.AES_Required = 0;
  sm->src = s->device->ownId;
  sm->segment.id = s->segmentId;
  sm->segment.address = address;
  sm->segment.size = size;
  *out = sm;
  return 0;
}

// 0 started; 1 could not be created (retry soon); -1 could not be started.
static int StartSegment(vOviSegmentSender* s, ComMessage* sm, ComMessage_CallbackFunction callback, uint64_t now) {
  vOviTransport* t = SenderTransport(s);
  ComMessage_SetCallback(sm, callback, s);
  if (vOviTransport_SendMessage(t, sm, s->message->timeout, (int32_t)s->message->attempts) != 0) {
    vOviTransport_DestroyMessage(t, sm);
    NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender error! State: %s", SenderStateName(s->state));
    s->waitUntil = now + 1000;
    return -1;
  }
  s->busy++;
  return 0;
}

static void SendRequest(vOviSegmentSender* s, uint64_t now) {
  ComMessage* sm = NULL;
  if (NewSegmentMessage(s, 128, 0, TotalLength(s), &sm) != 0) {
    s->waitUntil = now + 100;
    return;
  }
  uint32_t receiveTimeout = ((uint32_t)(s->message->timeout & 0xFFFFFFFFu) + 1000u) * 2u;
  int rc = Buffer_AddUInt8(&sm->body, VOVISEGMENT_VERSION);
  rc |= Buffer_AddUInt8(&sm->body, (uint8_t)s->message->type);
  rc |= Buffer_AddComValue(&sm->body, &s->message->id);
  rc |= Buffer_AddUInt32(&sm->body, receiveTimeout);
  if (rc != 0) {
    vOviTransport_DestroyMessage(SenderTransport(s), sm);
    s->waitUntil = now + 100;
    return;
  }
  if (StartSegment(s, sm, vOviSegmentSender_RequestCallback, now) != 0) return;
  RaiseOnMessage(s, ComMessage_Event_REQUESTING, sm, now);
  s->state = vOviSegmentSender_State_Requesting;
}

static void SendTransfer(vOviSegmentSender* s, uint64_t now) {
  Buffer* body = &s->message->body;
  if (body->unread == 0) {
    s->state = vOviSegmentSender_State_Confirm;
    return;
  }
  uint32_t offset = Buffer_GetReadAddress(body) - s->startAddress;
  ComMessage* sm = NULL;
  if (NewSegmentMessage(s, -1, offset + 1, 0, &sm) != 0) {
    s->waitUntil = now + 100;
    return;
  }
  int room = vOviTransport_GetMaxSize(SenderTransport(s), sm) - 1;
  if (room <= 0) {
    vOviTransport_DestroyMessage(SenderTransport(s), sm);
    NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender error! State: %s", SenderStateName(s->state));
    s->state = vOviSegmentSender_State_Error;
    return;
  }
  uint32_t chunk = body->unread < (uint32_t)room ? body->unread : (uint32_t)room;
  if (Buffer_AddUInt8(&sm->body, VOVISEGMENT_VERSION) != 0 || Buffer_AddBuffer(&sm->body, body->readPtr, chunk) != 0) {
    vOviTransport_DestroyMessage(SenderTransport(s), sm);
    s->waitUntil = now + 100;
    return;
  }
  s->lastChunk = chunk;
  if (StartSegment(s, sm, vOviSegmentSender_TransferCallback, now) != 0) return;
  RaiseOnMessage(s, ComMessage_Event_TRANSFERING, sm, now);
  s->state = vOviSegmentSender_State_Transfering;
}

static void SendConfirm(vOviSegmentSender* s, uint64_t now) {
  ComMessage* sm = NULL;
  if (NewSegmentMessage(s, 8, 1, TotalLength(s), &sm) != 0) {
    s->waitUntil = now + 100;
    return;
  }
  if (Buffer_AddUInt8(&sm->body, VOVISEGMENT_VERSION) != 0) {
    vOviTransport_DestroyMessage(SenderTransport(s), sm);
    s->waitUntil = now + 100;
    return;
  }
  if (StartSegment(s, sm, vOviSegmentSender_ConfirmCallback, now) != 0) return;
  RaiseOnMessage(s, ComMessage_Event_TRANSFERING, sm, now);
  s->state = vOviSegmentSender_State_Confirming;
}

void vOviSegmentSender_Work(vOviSegmentSender* s, void* unused, uint64_t now) {
  (void)unused;
  if (s == NULL || s->state == vOviSegmentSender_State_Dispose) return;
  if (s->message != NULL && !MessageStillHeld(s)) s->message = NULL;
  if (s->message == NULL) s->state = vOviSegmentSender_State_Remove;
  if (s->deadline == 0) Renew(s, now);
  if (now >= s->deadline) {
    if (s->state != vOviSegmentSender_State_Remove) s->state = vOviSegmentSender_State_Timeout;
  } else if (s->waitUntil > now) {
    return;
  }
  s->waitUntil = 0;
  switch (s->state) {
    case vOviSegmentSender_State_Remove:
      if (s->busy > 0) return;
      if (s->message != NULL) {
        int type = s->message->type;
        if (s->watching) ComMessage_RemoveCallback(s->message, s);
        // A delivered message that expects a reply or confirmation keeps waiting
        // for it under its own timeout, unless it came already. One that timed out
        // or failed has had its events and is done, like every other.
        int waits = type == ComMessage_Type_ServiceRequest || type == ComMessage_Type_Ack ||
                    type == ComMessage_Type_Request;
        s->message->state =
            waits && s->confirmed && !s->answered ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
        s->message = NULL;
      }
      s->state = vOviSegmentSender_State_Dispose;
      return;
    case vOviSegmentSender_State_Initiated:
      Renew(s, now);
      s->watching = ComMessage_SetCallback(s->message, vOviSegmentSender_MessageCallback, s) == 0;
      RaiseOnMessage(s, ComMessage_Event_SEGMENTED, NULL, now);
      s->state = vOviSegmentSender_State_Request;
      return;
    case vOviSegmentSender_State_Request:
      SendRequest(s, now);
      return;
    case vOviSegmentSender_State_Transfer:
      SendTransfer(s, now);
      return;
    case vOviSegmentSender_State_Confirm:
      SendConfirm(s, now);
      return;
    case vOviSegmentSender_State_Done:
      s->confirmed = 1;
      RaiseOnMessage(s, ComMessage_Event_CONFIRMED, NULL, now);
      s->state = vOviSegmentSender_State_Remove;
      return;
    case vOviSegmentSender_State_Timeout:
      RaiseOnMessage(s, ComMessage_Event_TIMEOUT, NULL, now);
      s->state = vOviSegmentSender_State_Remove;
      return;
    case vOviSegmentSender_State_Error:
      RaiseOnMessage(s, ComMessage_Event_ERROR, NULL, now);
      s->state = vOviSegmentSender_State_Remove;
      return;
    default:
      return;  // waiting for a callback
  }
}

int vOviSegmentSender_MessageCallback(void* context, int event, ComMessage* message, void* related, uint64_t now) {
  vOviSegmentSender* s = (vOviSegmentSender*)context;
  if (s != NULL && (event == ComMessage_Event_RESPONSE || event == ComMessage_Event_CONFIRMED) && related != NULL)
    s->answered = 1;
  return 0;
}

int vOviSegmentSender_RequestCallback(void* context, int event, ComMessage* message, void* related, uint64_t now) {
  vOviSegmentSender* s = (vOviSegmentSender*)context;
  if (s == NULL) return 0;
  switch (event) {
    case ComMessage_Event_REMOVED:
      if (s->busy > 0) s->busy--;
      return 0;
    case ComMessage_Event_RESPONSE: {
      if (s->state != vOviSegmentSender_State_Requesting || related == NULL) return 0;
      Buffer* b = &((ComMessage*)related)->body;
      uint8_t status = 0, allow = 0, reason = 0;
      if (Buffer_ReadUInt8(b, &status) != 0) {
        NLOG(NLOG_ERR, kSenderTag, "vOviSegment_RequestCallback: Buffer_Read success error!");
      } else if (status == 0) {
        if (Buffer_ReadUInt8(b, &allow) != 0) {
          NLOG(NLOG_ERR, kSenderTag, "vOviSegment_RequestCallback: Buffer_Read allow error!");
        } else {
          s->allow = allow;
          if (allow == 0) {
            Renew(s, now);
            s->state = vOviSegmentSender_State_Transfer;
            return 1;
          }
          if (allow == 1) {
            if (Buffer_ReadUInt8(b, &reason) != 0) {
              NLOG(NLOG_ERR, kSenderTag, "vOviSegment_RequestCallback: Buffer_Read reason error!");
            } else if (reason < vOviSegmentSender_DeniedReason_COUNT) {
              RaiseOnMessage(s, ComMessage_Event_ERROR, related, now);
            }
          }
        }
      }
      After(s, vOviSegmentSender_State_Request, now, 1000);
      return 0;
    }
    case ComMessage_Event_ERROR:
      NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender_RequestCallback: ComMessage_Event_ERROR");
      [[fallthrough]];
    case ComMessage_Event_TIMEOUT:
      if (s->state == vOviSegmentSender_State_Requesting) After(s, vOviSegmentSender_State_Request, now, 1000);
      return 0;
    default:
      return 0;
  }
}

int vOviSegmentSender_TransferCallback(void* context, int event, ComMessage* message, void* related, uint64_t now) {
  vOviSegmentSender* s = (vOviSegmentSender*)context;
  if (s == NULL) return 0;
  switch (event) {
    case ComMessage_Event_REMOVED:
      if (s->busy > 0) s->busy--;
      return 0;
    case ComMessage_Event_RESPONSE: {
      if (s->state != vOviSegmentSender_State_Transfering || related == NULL) return 0;
      Buffer* b = &((ComMessage*)related)->body;
      uint8_t status = 0;
      uint32_t written = 0;
      if (Buffer_ReadUInt8(b, &status) != 0) {
        NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender_TransferCallback: Buffer_Read success error!");
      } else if (status == 0 && Buffer_ReadUInt32(b, &written) != 0) {
        NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender_TransferCallback: Buffer_Read bytesWritten error!");
        status = 0xFF;
      } else if (status == 0 && written > 0 && s->message != NULL) {
        // The receiver cannot have written more than this transfer carried.
        if (written > s->lastChunk) written = s->lastChunk;
        if (Buffer_ForwardRead(&s->message->body, written) == 0) {
          Renew(s, now);
          s->state = vOviSegmentSender_State_Transfer;
          return 1;
        }
      }
      After(s, vOviSegmentSender_State_Error, now, 100);
      return 0;
    }
    case ComMessage_Event_ERROR:
      NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender_TransferCallback: ComMessage_Event_ERROR");
      [[fallthrough]];
    case ComMessage_Event_TIMEOUT:
      if (s->state == vOviSegmentSender_State_Transfering) After(s, vOviSegmentSender_State_Transfer, now, 100);
      return 0;
    default:
      return 0;
  }
}

int vOviSegmentSender_ConfirmCallback(void* context, int event, ComMessage* message, void* related, uint64_t now) {
  vOviSegmentSender* s = (vOviSegmentSender*)context;
  if (s == NULL) return 0;
  switch (event) {
    case ComMessage_Event_REMOVED:
      if (s->busy > 0) s->busy--;
      return 0;
    case ComMessage_Event_RESPONSE: {
      if (s->state != vOviSegmentSender_State_Confirming || related == NULL) return 0;
      Buffer* b = &((ComMessage*)related)->body;
      uint8_t status = 0;
      if (Buffer_ReadUInt8(b, &status) != 0) {
        NLOG(NLOG_ERR, kSenderTag, "vOviSegmentSender_ConfirmCallback: Buffer_Read success error!");
        After(s, vOviSegmentSender_State_Confirm, now, 100);
        return 0;
      }
      if (status == 0) {
        s->state = vOviSegmentSender_State_Done;
        return 1;
      }
      // The whole transfer starts over, from the first byte.
      if (s->message != NULL) Buffer_SetReadAddress(&s->message->body, s->startAddress);
      After(s, vOviSegmentSender_State_Request, now, 100);
      return 1;
    }
    case ComMessage_Event_TIMEOUT:
    case ComMessage_Event_ERROR:
      if (s->state == vOviSegmentSender_State_Confirming) After(s, vOviSegmentSender_State_Confirm, now, 100);
      return 0;
    default:
      return 0;
  }
}

void vOviSegmentSender_RemoveCallbacks(vOviSegmentSender* s, void* context) {
  if (s != NULL && s->message != NULL && MessageStillHeld(s)) ComMessage_RemoveCallback(s->message, context);
}

void vOviSegmentSender_Dispose(vOviSegmentSender* s) {
  if (s != NULL) s->state = vOviSegmentSender_State_Dispose;
}

void vOviSegmentSender_DisposePtr(vOviSegmentSender** s) {
  if (s == NULL || *s == NULL) return;
  vOviSegmentSender* sender = *s;
  vOviTransport* t = SenderTransport(sender);
  // A message still in the sender's hands (its device went away) is given up
  // rather than left segmented in the transport for good.
  if (sender->message != NULL && MessageStillHeld(sender)) sender->message->state = ComMessage_State_REMOVE;
  sender->message = NULL;
  // No segment message may call back into the freed record.
  if (t != NULL) vOviTransport_RemoveCallbacks(t, sender);
  sender->state = vOviSegmentSender_State_Dispose;
  WAllocator_Free(sender);
  *s = NULL;
}

// =============================================================================
// Receiver
// =============================================================================

int vOviSegmentReceiver_Initialize(vOviSegmentReceiver* r, vOviDevice* device, ComMessage* first) {
  if (r == NULL) return -1;
  memset(r, 0, sizeof *r);
  if (first == NULL || first->segment.address != 0 || first->segment.size == 0) return -1;
  r->device = device;
  r->state = vOviSegmentReceiver_State_Initiated;
  r->previousState = r->state;
  r->timeout = 2000;
  return 0;
}

int vOviSegmentReceiver_InitializePtr(vOviDevice* device, ComMessage* first, vOviSegmentReceiver** out) {
  if (out == NULL) return -2;
  *out = NULL;
  vOviSegmentReceiver* r = (vOviSegmentReceiver*)WAllocator_Alloc(sizeof(vOviSegmentReceiver));
  if (r == NULL) return -1;
  if (vOviSegmentReceiver_Initialize(r, device, first) != 0) {
    WAllocator_Free(r);
    return -2;
  }
  *out = r;
  return 0;
}

static vOviTransport* ReceiverTransport(const vOviSegmentReceiver* r) {
  return r->device != NULL ? r->device->transport : NULL;
}

static void SetState(vOviSegmentReceiver* r, int state) {
  if (r->state == state) return;
  r->previousState = r->state;
  r->state = state;
}

int vOviSegmentReceiver_IsCollecting(const vOviSegmentReceiver* r) {
  if (r == NULL || r->delivered) return 0;
  return r->state == vOviSegmentReceiver_State_Initiated || r->state == vOviSegmentReceiver_State_Requested ||
         r->state == vOviSegmentReceiver_State_Receiving;
}

ComMessage* vOviSegmentReceiver_ResolveRequestMessage(vOviSegmentReceiver* r) {
  if (r == NULL || r->request == NULL) return NULL;
  ComMessage* found = NULL;
  vOviTransport* t = ReceiverTransport(r);
  if (t != NULL && r->message != NULL && vOviTransport_GetRequestMessage(t, r->message, &found) == 0 &&
      found == r->request && found->state != ComMessage_State_REMOVE)
    return found;
  r->request = NULL;
  r->requestHeld = 0;
  return NULL;
}

void vOviSegmentReceiver_RemoveCallbacks(vOviSegmentReceiver* r, void* context) {
  ComMessage* request = vOviSegmentReceiver_ResolveRequestMessage(r);
  if (request != NULL) ComMessage_RemoveCallback(request, context);
}

// Written ranges, kept sorted and merged. 0, -1 no slot left.
static int AddRange(vOviSegmentReceiver* r, uint32_t start, uint32_t end) {
  if (end <= start) return 0;
  vOviSegmentRange merged[VOVISEGMENT_MAX_RANGES + 1];
  int n = 0, placed = 0;
  for (int i = 0; i < r->rangeCount; i++) {
    vOviSegmentRange cur = r->ranges[i];
    if (cur.end < start) {
      merged[n++] = cur;
    } else if (cur.start > end) {
      if (!placed) {
        merged[n++] = {start, end};
        placed = 1;
      }
      merged[n++] = cur;
    } else {
      if (cur.start < start) start = cur.start;
      if (cur.end > end) end = cur.end;
    }
  }
  if (!placed) merged[n++] = {start, end};
  if (n > VOVISEGMENT_MAX_RANGES) return -1;
  memcpy(r->ranges, merged, sizeof(vOviSegmentRange) * n);
  r->rangeCount = (uint8_t)n;
  return 0;
}

static int Complete(const vOviSegmentReceiver* r) {
  return r->rangeCount == 1 && r->ranges[0].start == 0 && r->ranges[0].end == r->total;
}

static void SetBodyLength(Buffer* b, uint32_t length) {
  uint32_t read = Buffer_GetReadAddress(b);
  if (read > length) read = length;
  b->length = length;
  b->writePtr = b->data + length;
  b->readPtr = b->data + read;
  b->unread = length - read;
}

// 0 when the reply went out, else -2 / -3 after the log line.
static int Answer(vOviSegmentReceiver* r, ComMessage* m, const uint8_t* body, uint32_t n, const char* createError,
                  const char* queueError) {
  ComMessage* reply = NULL;
  if (vOviDevice_CreateResponseMessage(r->device, 16, m, &reply) != 0 || reply == NULL) {
    NLOG(NLOG_ERR, kReceiverTag, "%s", createError);
    return -2;
  }
  if (Buffer_AddBuffer(&reply->body, body, n) != 0 || vOviDevice_SendMessage(r->device, reply, 1000, 1) != 0) {
    NLOG(NLOG_ERR, kReceiverTag, "%s", queueError);
    vOviDevice_DestroyMessage(r->device, reply);
    return -3;
  }
  return 0;
}

static void HoldRequest(vOviSegmentReceiver* r, uint64_t now) {
  ComMessage* request = vOviSegmentReceiver_ResolveRequestMessage(r);
  if (request == NULL) return;
  if (!r->requestHeld) {
    request->state = ComMessage_State_SEGMENTED;
    r->requestHeld = 1;
  }
  ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, r->message, now);
  request->time = now;
}

static int HandleRequest(vOviSegmentReceiver* r, ComMessage* m, uint64_t now) {
  uint8_t answer[3] = {0, 0, 0};
  uint32_t answerLength = 2;
  if (r->message != NULL) {
    if (r->state != vOviSegmentReceiver_State_Requested && r->state != vOviSegmentReceiver_State_Receiving) {
      answer[0] = vOviSegment_RequestStatus_Refused;
      answerLength = 1;
    }
  } else {
    Buffer* b = &m->body;
    uint8_t version = 0, type = 0;
    uint32_t receiveTimeout = 0;
    ComValue id;
    ComValue_Clear(&id);
    uint8_t status = vOviSegment_RequestStatus_Accepted;
    if (Buffer_ReadUInt8(b, &version) != 0) status = vOviSegment_RequestStatus_Unreadable;
    else if (version != VOVISEGMENT_VERSION) status = vOviSegment_RequestStatus_Version;
    else if (Buffer_ReadUInt8(b, &type) != 0) status = vOviSegment_RequestStatus_Unreadable;
    else if (type >= ComMessage_Type_COUNT) status = vOviSegment_RequestStatus_Type;
    else if (Buffer_ReadComValue(b, &id) != 0 || Buffer_ReadUInt32(b, &receiveTimeout) != 0)
      status = vOviSegment_RequestStatus_Unreadable;
    if (status == vOviSegment_RequestStatus_Accepted && m->segment.size > s_Limits.maxTotalSize) {
      NLOG(NLOG_WRN, kReceiverTag, "Segmented message of %u bytes from %s refused (at most %u)",
           (unsigned)m->segment.size, ComValue_ToString(&m->src), (unsigned)s_Limits.maxTotalSize);
      answer[1] = 1;  // denied
      answer[2] = vOviSegmentSender_DeniedReason_TooLarge;
      answerLength = 3;
      SetState(r, vOviSegmentReceiver_State_Error);
    } else if (status == vOviSegment_RequestStatus_Accepted) {
      ComMessage* a = NULL;
      if (ComMessage_InitializePtr(type, (int)m->segment.size, &a) != 0 || a == NULL) {
        status = vOviSegment_RequestStatus_NoMemory;
      } else {
        // Positions no transfer writes hold zeros.
        memset(a->body.data, 0, a->body.capacity);
        a->highSpeed = m->highSpeed;
        a->proto = m->proto;
        a->content = m->content;
        a->sequence = m->sequence;
        a->network = m->network;
        a->src = m->src;
        a->dst = m->dst;
        a->function = m->function;
        a->channel = m->channel;
        a->method = m->method;
        a->segment = m->segment;
        a->hops = m->hops;
        a->retry = m->retry;
        a->cryptography = m->cryptography;
        a->id = id;
        r->message = a;
        r->total = m->segment.size;
        r->timeout = receiveTimeout < s_Limits.maxReceiveTimeout ? receiveTimeout : s_Limits.maxReceiveTimeout;
        SetState(r, vOviSegmentReceiver_State_Requested);
        if (type == ComMessage_Type_Response) {
          ComMessage* request = NULL;
          vOviTransport* t = ReceiverTransport(r);
          if (t == NULL || vOviTransport_GetRequestMessage(t, a, &request) != 0 || request == NULL ||
              request->state == ComMessage_State_REMOVE) {
            SetState(r, vOviSegmentReceiver_State_Error);
            status = vOviSegment_RequestStatus_Refused;
          } else {
            request->state = ComMessage_State_SEGMENTED;
            r->request = request;
            r->requestHeld = 1;
            ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, a, now);
          }
        }
      }
    }
    if (status != vOviSegment_RequestStatus_Accepted) {
      if (r->state == vOviSegmentReceiver_State_Initiated) SetState(r, vOviSegmentReceiver_State_Error);
      answer[0] = status;
      answerLength = 1;
    }
  }
  int rc = Answer(r, m, answer, answerLength, "Failed to initialize vOviSegment. Failed to create response message!",
                  "Failed to initialize vOviSegment. Failed to add response message to queue!");
  if (rc != 0) return rc;
  r->deadline = now + r->timeout;
  ComMessage* request = vOviSegmentReceiver_ResolveRequestMessage(r);
  if (request != NULL) request->time = now;
  return 1;
}

static int HandleTransfer(vOviSegmentReceiver* r, ComMessage* m, uint64_t now) {
  if (r->message == NULL) {
    SetState(r, vOviSegmentReceiver_State_Error);
    return 1;
  }
  if (r->state == vOviSegmentReceiver_State_Initiated) {
    NLOG(NLOG_WRN, kReceiverTag, "Warning! SegmentReceiver received transfer segment before request message!");
    SetState(r, vOviSegmentReceiver_State_Error);
    return 1;
  }
  if (r->state != vOviSegmentReceiver_State_Requested && r->state != vOviSegmentReceiver_State_Receiving) {
    NLOG(NLOG_WRN, kReceiverTag, "Warning! SegmentReceiver received transfer segment when Segment is in state: %s!",
         ReceiverStateName(r->state));
    return 1;
  }
  SetState(r, vOviSegmentReceiver_State_Receiving);
  Buffer* b = &m->body;
  uint8_t answer[5] = {0};
  uint32_t answerLength = 1;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) {
    answer[0] = vOviSegment_TransferStatus_Unreadable;
  } else if (version != VOVISEGMENT_VERSION) {
    answer[0] = vOviSegment_TransferStatus_Version;
  } else {
    uint32_t offset = m->segment.address - 1;
    uint32_t n = b->unread;
    if ((uint64_t)offset + n > r->total) {
      NLOG(NLOG_WRN, kReceiverTag, "Segment chunk of %u bytes at %u from %s lies beyond the announced %u bytes",
           (unsigned)n, (unsigned)offset, ComValue_ToString(&m->src), (unsigned)r->total);
      answer[0] = vOviSegment_TransferStatus_NotStored;
    } else {
      int rc = Buffer_WriteBuffer(&r->message->body, offset, b->readPtr, n) < 0 ? -1 : 0;
      if (rc == 0) rc = AddRange(r, offset, offset + n) == 0 ? 0 : -2;
      if (rc != 0) {
        NLOG(NLOG_ERR, kReceiverTag, "Failed to write received segment into buffer! Errorocode: %i", rc);
        answer[0] = vOviSegment_TransferStatus_NotStored;
      } else {
        if (offset + n > r->message->body.length) SetBodyLength(&r->message->body, offset + n);
        answer[0] = vOviSegment_TransferStatus_Written;
        answer[1] = (uint8_t)(n >> 24);
        answer[2] = (uint8_t)(n >> 16);
        answer[3] = (uint8_t)(n >> 8);
        answer[4] = (uint8_t)n;
        answerLength = 5;
      }
    }
  }
  int rc = Answer(r, m, answer, answerLength,
                  "Failed to initialize vOviSegment. Failed to create SegmentTransfer response message!",
                  "Failed to initialize vOviSegment. Failed to add SegmentTransfer response message to queue!");
  if (rc != 0) return rc;
  r->deadline = now + r->timeout;
  if (r->message->type == ComMessage_Type_Response) HoldRequest(r, now);
  return 1;
}

static int HandleConfirm(vOviSegmentReceiver* r, ComMessage* m, uint64_t now) {
  if (r->message == NULL) {
    SetState(r, vOviSegmentReceiver_State_Error);
    return 1;
  }
  Buffer* b = &m->body;
  uint8_t status = vOviSegment_ConfirmStatus_Delivered;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) {
    status = vOviSegment_ConfirmStatus_Unreadable;
  } else if (version != VOVISEGMENT_VERSION) {
    status = vOviSegment_ConfirmStatus_Version;
  } else if (r->delivered || r->state == vOviSegmentReceiver_State_Done) {
    // A repeated confirm: answered again, never delivered twice.
  } else if (!Complete(r)) {
    NLOG(NLOG_WRN, kReceiverTag, "Segmented message from %s is incomplete at its confirm (%u ranges)",
         ComValue_ToString(&m->src), (unsigned)r->rangeCount);
    status = vOviSegment_ConfirmStatus_Incomplete;
  } else {
    ComMessage* a = r->message;
    Buffer_SetReadAddress(&a->body, 0);
    SetBodyLength(&a->body, r->total);
    a->state = ComMessage_State_RECEIVED;
    a->time = now;
    ComMessage* request = vOviSegmentReceiver_ResolveRequestMessage(r);
    if (request != NULL && request->state == ComMessage_State_SEGMENTED) {
      request->state = ComMessage_State_WAITING;
      request->time = now;
    }
    r->requestHeld = 0;
    r->request = NULL;
    r->delivered = 1;
    vOviTransport* t = ReceiverTransport(r);
    if (t != NULL) vOviTransport_MessageReceived(t, a, now);
    // Only the header is kept (to answer repeats); the body is no longer needed.
    Buffer_Free(&a->body);
  }
  int rc = Answer(r, m, &status, 1, "Failed to initialize vOviSegment. Failed to create confirm message!",
                  "Failed to initialize vOviSegment. Failed to add confirm message to queue!");
  if (rc != 0) return rc;
  r->deadline = now + r->timeout;
  if (status == vOviSegment_ConfirmStatus_Delivered) SetState(r, vOviSegmentReceiver_State_Done);
  return 1;
}

int vOviSegmentReceiver_MessageReceived(vOviSegmentReceiver* r, ComMessage* m, uint64_t now) {
  if (r == NULL || m == NULL) return 0;
  uint32_t address = m->segment.address, size = m->segment.size;
  if (address == 0 && size != 0) return HandleRequest(r, m, now);
  if (address != 0 && size == 0) return HandleTransfer(r, m, now);
  if (address != 0 && size != 0) return HandleConfirm(r, m, now);
  return 1;  // neither kind: ignored
}

void vOviSegmentReceiver_Work(vOviSegmentReceiver* r, void* unused, uint64_t now) {
  (void)unused;
  if (r == NULL || r->state == vOviSegmentReceiver_State_Dispose) return;
  if (r->deadline == 0) r->deadline = now + r->timeout;
  int expired = now >= r->deadline;
  if (expired) {
    if (r->state != vOviSegmentReceiver_State_Remove && r->state != vOviSegmentReceiver_State_Done)
      SetState(r, vOviSegmentReceiver_State_Timeout);
  } else if (r->waitUntil > now) {
    return;
  }
  switch (r->state) {
    case vOviSegmentReceiver_State_Done:
      // Kept until its deadline, so a repeated confirm is answered.
      if (expired) SetState(r, vOviSegmentReceiver_State_Remove);
      break;
    case vOviSegmentReceiver_State_Timeout:
    case vOviSegmentReceiver_State_Error:
      SetState(r, vOviSegmentReceiver_State_Remove);
      break;
    case vOviSegmentReceiver_State_Remove:
      SetState(r, vOviSegmentReceiver_State_Dispose);
      break;
    default:
      break;
  }
}

void vOviSegmentReceiver_Dispose(vOviSegmentReceiver* r) {
  if (r == NULL) return;
  ComMessage* request = vOviSegmentReceiver_ResolveRequestMessage(r);
  if (request != NULL && r->requestHeld && request->state == ComMessage_State_SEGMENTED)
    request->state = ComMessage_State_WAITING;
  r->request = NULL;
  r->requestHeld = 0;
  ComMessage_DisposePtr(&r->message);
}

void vOviSegmentReceiver_DisposePtr(vOviSegmentReceiver** r) {
  if (r == NULL || *r == NULL) return;
  vOviSegmentReceiver_Dispose(*r);
  WAllocator_Free(*r);
  *r = NULL;
}
