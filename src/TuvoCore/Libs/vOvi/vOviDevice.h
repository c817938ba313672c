#pragma once
// One addressable endpoint on a transport: its own id (the source of everything
// it sends) and optionally a network id, stamped on every outgoing message. It
// carries the sessions that talk through it, the segment senders and receivers
// of messages too large for one frame, and two built-in service functions any
// peer may call:
//   "Discover"  reply: 01, a 16-byte identity (the own id when it is a UUID,
//               else zeros), the configured "name" and "area" as texts, then
//               per offered session its utilizer uuid, function and channel;
//   "Sign"      request 01, L, L bytes. The device key never signs peer data:
//               the answer is the signed byte -4 when the key's signature would
//               be 256 bytes or longer, else -3.
// Log tag: "vOviDevice".
#include <cstdint>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "vOvi/vOviNeighbour.h"

typedef struct vOviTransport vOviTransport;
typedef struct vOviSession vOviSession;
typedef struct vOviSegmentSender vOviSegmentSender;
typedef struct vOviSegmentReceiver vOviSegmentReceiver;
typedef struct json_t json_t;

// Room kept for the segment fields when deciding whether a body fits one frame.
#define VOVIDEVICE_SEGMENT_FIELDS 12
#define VOVIDEVICE_SESSION_WORK_MS 100
#define VOVIDEVICE_DISCOVER_VERSION 1
#define VOVIDEVICE_SIGN_VERSION 1
// The configured name when no configuration is known.
#define VOVIDEVICE_DEFAULT_NAME "VQX01"

typedef struct vOviDevice {
  uint8_t markedForRemoval;  // set by vOviDevice_Dispose; the transport's next pass cleans up
  vOviTransport* transport;
  ComValue networkId;        // NONE, or the network the device belongs to
  ComValue ownId;            // a fresh random UUID when none is given
  vOviUpperNeighbour upper;  // extra message source and consumer
  uint8_t serviceFunctions;  // 1 at creation: "Discover" and "Sign" answer
  LinkedList sessions;       // vOviSession*, creation order
  LinkedListNode* sessionCursor;
  uint64_t nextSessionWork;  // lowered only through vOviDevice_WorkSessionsAt
  // Listed sessions whose nextMessage is set (vOviSession_SetNextMessage keeps
  // it), so an idle pull answers without walking the sessions.
  uint32_t producers;
  uint32_t sessionsLeft;     // removals from `sessions` so far
  LinkedList receivers;  // vOviSegmentReceiver*
  LinkedList senders;    // vOviSegmentSender*
} vOviDevice;

// The controller configuration that "Discover" reads its "name" and "area"
// from (the core sets it; none: "VQX01" and an empty area).
typedef const json_t* (*vOviDevice_ConfigSource)(void);
void vOviDevice_SetConfigSource(vOviDevice_ConfigSource source);

// ownId NULL: a random UUID; networkId NULL: NONE. 0, -1 NULL device.
int vOviDevice_Initialize(vOviDevice* device, vOviTransport* transport, const ComValue* ownId,
                          const ComValue* networkId);
// -1 no memory, -2 initialiser failed; 0.
int vOviDevice_InitializePtr(vOviTransport* transport, const ComValue* ownId, const ComValue* networkId,
                             vOviDevice** out);
// Also makes every session announce itself ("CF") at its next work pass.
void vOviDevice_SetNetworkID(vOviDevice* device, const ComValue* networkId);

// 0; -1 creation failed; -2 the list refused it (the session is disposed).
int vOviDevice_CreateSession(vOviDevice* device, const char* utilizer, const ComValue* function,
                             const ComValue* channel, const ComValue* remoteId, vOviSession** out);
// 0 found, 1 none.
int vOviDevice_GetSession(vOviDevice* device, const char* utilizer, const ComValue* function,
                          const ComValue* channel, const ComValue* remoteId, vOviSession** out);
// A live keyed session (not disposing, no channel) with this function and remote id.
// 0 found; 1 none, or either argument NULL or NONE.
int vOviDevice_GetEncryptedSession(vOviDevice* device, const ComValue* function, const ComValue* remoteId,
                                   vOviSession** out);
void vOviDevice_RemoveSession(vOviDevice* device, vOviSession* session);
void vOviDevice_DestroySession(vOviDevice* device, vOviSession* session);

// Transport message with protocol VOVI, source own id, network the network id.
// 0; -2 no transport; -1 any other failure.
int vOviDevice_CreateMessage(vOviDevice* device, int type, int bodySize, ComMessage** out);
// vOviTransport_CreateReponseMessage's results; -2 no transport.
int vOviDevice_CreateResponseMessage(vOviDevice* device, int bodySize, ComMessage* request, ComMessage** out);
void vOviDevice_DestroyMessage(vOviDevice* device, ComMessage* message);
// 0 started (whole or in segments); 1 not in state INIT; 2 too large and no own
// id; 3 too large and no destination; -1 no segment sender; -2 no transport;
// -3 the transport refused; -4 a plaintext reply to an encrypted request
// (logged); -5 the layers below leave no room for this body (logged).
int vOviDevice_SendMessage(vOviDevice* device, ComMessage* message, uint64_t timeout, int32_t retries);
// The transport's pull: 1 when out holds a message (source and network stamped).
int vOviDevice_NextMessage(vOviDevice* device, ComMessage* out, uint64_t now);
// 0 when no producer of the device (its layer above, a session's own
// nextMessage) could write into a record handed to vOviDevice_NextMessage.
int vOviDevice_HasMessage(const vOviDevice* device);
// The session work pass is due at `at` or earlier (also tells the transport).
void vOviDevice_WorkSessionsAt(vOviDevice* device, uint64_t at);
// When the device next needs its work pass: 0 while segment transfers run or
// it is marked for removal (every pass), else the next session work time.
uint64_t vOviDevice_WorkDue(const vOviDevice* device);
// What vOviDevice_NextMessage does to the rotation when nothing can answer
// (vOviDevice_HasMessage 0): the walk over the sessions ends or starts anew.
void vOviDevice_PassTurn(vOviDevice* device);
// The transport's push: 1 taken, 0 not.
int vOviDevice_MessageReceived(vOviDevice* device, ComMessage* message, uint64_t now);
void vOviDevice_Work(vOviDevice* device, void* unused, uint64_t now);
void vOviDevice_RemoveCallbacks(vOviDevice* device, void* context);

// segmentId NULL: the transport's next one. 0; -1 creation failed; -2 no
// transport or the list refused it.
int vOviDevice_CreateSenderSegment(vOviDevice* device, const ComValue* segmentId, ComMessage* message,
                                   vOviSegmentSender** out);
int vOviDevice_GetSenderSegment(vOviDevice* device, const ComValue* segmentId, vOviSegmentSender** out);
// 0; -1 creation failed (not a request); -2 the list refused it; -3 this source
// already has as many unfinished receivers as allowed (logged).
int vOviDevice_CreateReceiverSegment(vOviDevice* device, ComMessage* first, vOviSegmentReceiver** out);
// The receiver with the same segment id and source; 0 found, 1 none.
int vOviDevice_GetReceiverSegment(vOviDevice* device, ComMessage* segment, vOviSegmentReceiver** out);

// Marks the device for removal; its transport cleans it up and releases it.
void vOviDevice_Dispose(vOviDevice* device);
// Detaches the sessions (they stay with their owners), frees receivers and
// senders, clears the removal mark.
void vOviDevice_Cleanup(vOviDevice* device);
void vOviDevice_DisposePtr(vOviDevice** device);
