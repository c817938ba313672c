#pragma once
// Moves a message whose body does not fit one frame as a series of
// SegmentRequest messages (each answered by a SegmentResponse):
//   request   address 0, size = total body length; body 01, type, message id
//             (ComValue), u32 receive timeout = (timeout + 1000) * 2
//   transfer  address = chunk offset + 1, size 0; body 01, chunk
//   confirm   address 1, size = total; body 01
// The sender advances by the byte count the receiver reports, so a lost or
// repeated transfer only repeats bytes. The receiver writes the chunks into a
// message of the announced size and, on the confirm, hands it to its transport
// as if it had arrived whole.
//
// The receiving side does not trust the announced figures: the total is capped
// (1 MiB by default), chunks beyond it are refused, the receive timeout is
// capped, only a few unfinished receivers are kept per source, and a message
// with unwritten ranges is not delivered (the confirm is answered with a
// non-zero status, so the sender starts over).
// Log tags: "vOviSegmentSender", "vOviSegmentReceiver".
#include <cstdint>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"

typedef struct vOviDevice vOviDevice;

enum {
  vOviSegmentSender_State_Initiated = 0,
  vOviSegmentSender_State_Request = 1,
  vOviSegmentSender_State_Requesting = 2,
  vOviSegmentSender_State_Transfer = 3,
  vOviSegmentSender_State_Transfering = 4,
  vOviSegmentSender_State_Confirm = 5,
  vOviSegmentSender_State_Confirming = 6,
  vOviSegmentSender_State_Done = 7,
  vOviSegmentSender_State_Timeout = 8,
  vOviSegmentSender_State_Error = 9,
  vOviSegmentSender_State_Remove = 10,
  vOviSegmentSender_State_Dispose = 11,
};
#define vOviSegmentSender_State_COUNT 12
extern const char* const vOviSegmentSender_State_PRI[vOviSegmentSender_State_COUNT];

enum {
  vOviSegmentSender_DeniedReason_NoReason = 0,
  vOviSegmentSender_DeniedReason_OutOfMemory = 1,
  vOviSegmentSender_DeniedReason_TooLarge = 2,
  vOviSegmentSender_DeniedReason_UnSupported = 3,
};
#define vOviSegmentSender_DeniedReason_COUNT 4
extern const char* const vOviSegmentSender_DeniedReason_PRI[vOviSegmentSender_DeniedReason_COUNT];

enum {
  vOviSegmentReceiver_State_Initiated = 0,
  vOviSegmentReceiver_State_Requested = 1,
  vOviSegmentReceiver_State_Receiving = 2,
  vOviSegmentReceiver_State_Done = 3,
  vOviSegmentReceiver_State_Timeout = 4,
  vOviSegmentReceiver_State_Error = 5,
  vOviSegmentReceiver_State_Remove = 6,
  vOviSegmentReceiver_State_Dispose = 7,
};
#define vOviSegmentReceiver_State_COUNT 8
extern const char* const vOviSegmentReceiver_State_PRI[vOviSegmentReceiver_State_COUNT];

// Answer statuses of the receiver.
enum {
  vOviSegment_RequestStatus_Accepted = 0,
  vOviSegment_RequestStatus_Unreadable = 2,
  vOviSegment_RequestStatus_Version = 3,
  vOviSegment_RequestStatus_Type = 4,
  vOviSegment_RequestStatus_NoMemory = 5,
  vOviSegment_RequestStatus_Refused = 6,
  vOviSegment_TransferStatus_Written = 0,
  vOviSegment_TransferStatus_Unreadable = 1,
  vOviSegment_TransferStatus_Version = 2,
  vOviSegment_TransferStatus_NotStored = 3,
  vOviSegment_ConfirmStatus_Delivered = 0,
  vOviSegment_ConfirmStatus_Unreadable = 1,
  vOviSegment_ConfirmStatus_Version = 2,
  vOviSegment_ConfirmStatus_Incomplete = 3,  // ranges of the body were never written
};

#define VOVISEGMENT_VERSION 1
#define VOVISEGMENT_DEFAULT_MAX_TOTAL (1024u * 1024u)
#define VOVISEGMENT_DEFAULT_MAX_TIMEOUT_MS 60000u
#define VOVISEGMENT_DEFAULT_RECEIVERS_PER_SOURCE 4u
// Separate written ranges a receiver keeps track of; a chunk that would need more is refused.
#define VOVISEGMENT_MAX_RANGES 32

// Receiver limits (process-wide settings).
typedef struct vOviSegment_Limits {
  uint32_t maxTotalSize;         // largest announced body accepted, bytes
  uint32_t maxReceiveTimeout;    // the announced receive timeout is cut to this, ms
  uint32_t receiversPerSource;   // unfinished receivers kept per source on one device
} vOviSegment_Limits;

void vOviSegment_SetLimits(const vOviSegment_Limits* limits);  // NULL restores the defaults
void vOviSegment_GetLimits(vOviSegment_Limits* out);

typedef struct vOviSegmentSender {
  uint8_t busy;  // segment messages of this sender in the transport
  vOviDevice* device;
  ComValue segmentId;
  ComMessage* message;  // SEGMENTED, owned by the transport
  int32_t state;
  uint64_t waitUntil;
  uint64_t deadline;
  uint8_t allow;
  uint32_t startAddress;  // read address of the body when the sender took it
  uint32_t lastChunk;     // bytes of the transfer in flight
  uint8_t answered;       // the message's reply (or confirmation) came while it was segmented
  uint8_t watching;       // the sender's own watch callback sits on the message
  uint8_t confirmed;      // the receiver confirmed the whole message
} vOviSegmentSender;

typedef struct vOviSegmentRange {
  uint32_t start;
  uint32_t end;  // exclusive
} vOviSegmentRange;

typedef struct vOviSegmentReceiver {
  vOviDevice* device;
  ComMessage* message;  // under assembly; owned until the receiver is freed
  int32_t state;
  int32_t previousState;
  uint64_t deadline;
  uint64_t waitUntil;
  uint32_t timeout;
  ComMessage* request;  // a segmented Response: the pending Request it answers
  uint8_t requestHeld;
  uint8_t delivered;    // the assembled message went to the transport
  uint32_t total;       // announced body length
  uint8_t rangeCount;
  vOviSegmentRange ranges[VOVISEGMENT_MAX_RANGES];  // written ranges, sorted and merged
} vOviSegmentReceiver;

// -1 without segment id; 0.
int vOviSegmentSender_Initialize(vOviSegmentSender* sender, vOviDevice* device, const ComValue* segmentId,
                                 ComMessage* message);
int vOviSegmentSender_InitializePtr(vOviDevice* device, const ComValue* segmentId, ComMessage* message,
                                    vOviSegmentSender** out);
void vOviSegmentSender_Work(vOviSegmentSender* sender, void* unused, uint64_t now);
// On the message itself: notes a reply that arrives before the message is handed
// back, so that it is then removed instead of waiting for its timeout.
int vOviSegmentSender_MessageCallback(void* sender, int event, ComMessage* message, void* related, uint64_t now);
int vOviSegmentSender_RequestCallback(void* sender, int event, ComMessage* message, void* related, uint64_t now);
int vOviSegmentSender_TransferCallback(void* sender, int event, ComMessage* message, void* related, uint64_t now);
int vOviSegmentSender_ConfirmCallback(void* sender, int event, ComMessage* message, void* related, uint64_t now);
void vOviSegmentSender_RemoveCallbacks(vOviSegmentSender* sender, void* context);
void vOviSegmentSender_Dispose(vOviSegmentSender* sender);
void vOviSegmentSender_DisposePtr(vOviSegmentSender** sender);

// -1 unless the message is a request (address 0, size not 0); 0.
int vOviSegmentReceiver_Initialize(vOviSegmentReceiver* receiver, vOviDevice* device, ComMessage* first);
int vOviSegmentReceiver_InitializePtr(vOviDevice* device, ComMessage* first, vOviSegmentReceiver** out);
// 1 handled; -2 no reply could be created; -3 the reply could not be started.
int vOviSegmentReceiver_MessageReceived(vOviSegmentReceiver* receiver, ComMessage* m, uint64_t now);
void vOviSegmentReceiver_Work(vOviSegmentReceiver* receiver, void* unused, uint64_t now);
ComMessage* vOviSegmentReceiver_ResolveRequestMessage(vOviSegmentReceiver* receiver);
void vOviSegmentReceiver_RemoveCallbacks(vOviSegmentReceiver* receiver, void* context);
// 1 while the receiver still collects (not delivered, not ended).
int vOviSegmentReceiver_IsCollecting(const vOviSegmentReceiver* receiver);
void vOviSegmentReceiver_Dispose(vOviSegmentReceiver* receiver);
void vOviSegmentReceiver_DisposePtr(vOviSegmentReceiver** receiver);
