#pragma once
// Reliability and dispatch layer of the vOvi stack. Owns every outgoing message
// from creation until it is freed: numbers messages with 16-bit ids, queues and
// sends them in order, waits for the reply or confirmation their type calls for,
// resends those with retries, times them out, and reports each step through the
// message's event callbacks. Received replies are paired with the messages they
// answer and confirmed; everything else goes to the device endpoints.
//
// Type  after sending   completed by            the receiver confirms with
//  1    removed
//  2    waits           3 ServiceResponse
//  3    waits           4                       4
//  5    removed
//  6    waits           7 ConfirmAck            7 (when a device took it)
//  8    waits           9 Response
//  9    waits           10                      10
//  11   waits           12 (same segment id)
//  12   waits           13 (same segment id)    13
//  4, 7, 10, 13 are removed after sending. A message with retries always waits.
//
// The outgoing list holds at most 256 messages; types 1 to 4 (service traffic)
// may use the last 32 places, every other type only the first 224.
#include <cstdint>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "vOvi/vOviNeighbour.h"

typedef struct vOviDevice vOviDevice;

#define VOVITRANSPORT_LIMIT 256
#define VOVITRANSPORT_SERVICE_RESERVE 32
#define VOVITRANSPORT_MIN_TIMEOUT_MS 100
#define VOVITRANSPORT_CONFIRM_TIMEOUT_MS 1000
// The longest a background message (ComMessage.background) lets other messages
// go first, from when it was queued: room for the few that fall due together
// (two key polls, their confirmations and a keep-alive each wait one round of
// the replies), yet half the shortest timeout of such a message (1000 ms, a
// keep-alive or a confirmation) and far inside the 10 s a peer keeps a silent
// session, so none is lost or late for its peer.
#define VOVITRANSPORT_BACKGROUND_WAIT_MS 500
// At most this many messages are passed over in one pull; beyond it the
// oldest passed-over message goes.
#define VOVITRANSPORT_BACKGROUND_HELD_MAX 8
// Least time between an own (background) message and a session's 10 s
// keep-alive: ten bus passes, so at most every other round of queued replies
// (four or five passes) meets an own message, while the forty or so
// keep-alives of a controller's sessions use only 8 s of their 10 s round.
#define VOVITRANSPORT_KEEPALIVE_GAP_MS 200

// Monotonic clock in ms; SystemMonotonicMS unless a test gives its own.
typedef uint64_t (*vOviTransport_ClockFunc)(void* context);

typedef struct vOviTransport {
  vOviUpperNeighbour upper;     // optional consumer of what no device takes, and extra source
  vOviLowerNeighbour lower;     // network layer or bus
  LinkedList outgoing;          // owned ComMessage*, in sending order
  uint32_t limit;               // 256
  uint16_t nextMessageId;
  ComValue nextSegmentId;       // UI16; raised before each use
  LinkedList devices;           // vOviDevice*
  LinkedListNode* deviceCursor; // where the rotation over devices for outgoing messages goes on
  double lastTimeValue;         // value of the last format-1 "UTC" Service message seen
  vOviTransport_ClockFunc clock;
  void* clockContext;
  uint32_t keepAlivesSpread;    // held-back keep-alives given a new phase so far
  uint32_t backgroundHold;      // messages still to leave before the next background one may
  // No device needs its work pass before this time (0: at the next pass); the
  // devices lower it through vOviTransport_DeviceWorkDue whenever work appears.
  uint64_t deviceWorkAt;
  // No listed message needs the work pass before this time (0: the next pass):
  // its deadline or resend comes no earlier. Every change of a listed message's
  // state or times that can bring work forward lowers it (vOviTransport_OutgoingDue);
  // while a message is SEGMENTED (a segment transfer moves it) every pass walks.
  uint64_t outgoingWorkAt;
  uint64_t backgroundLeftAt;    // when the last background message left (0: none yet)
} vOviTransport;

// Empty lists, limit 256, counters 0, no neighbours. 0, -1 NULL.
int vOviTransport_Initialize(vOviTransport* transport);
// -1 no memory, -2 initialiser failed; 0.
int vOviTransport_InitializePtr(vOviTransport** out);
// Replaces the clock that stamps sent messages (NULL: SystemMonotonicMS).
void vOviTransport_SetClock(vOviTransport* transport, vOviTransport_ClockFunc clock, void* context);
uint64_t vOviTransport_Now(const vOviTransport* transport);
// The lower GetMaxSize for this message, 500 without a lower neighbour.
int vOviTransport_GetMaxSize(void* transport, ComMessage* message);
// bodySize as ComMessage_InitializePtr. 0 created (state INIT, next id); 1 the
// list is full for this type; -1 no memory; -2 the list refused it.
int vOviTransport_CreateMessage(vOviTransport* transport, int type, int bodySize, ComMessage** out);
// Same type and body size, everything copied, the id included. 0, -1.
int vOviTransport_CopyMessage(vOviTransport* transport, ComMessage* message, ComMessage** out);
// Reply to a received request (8 -> 9, 11 -> 12, 2 -> 3): id, sequence, network,
// function, channel, method, segment and protocol kept, source and destination
// swapped; AES_Required when the request was AES-decrypted. 0; -2 not a request
// type; 1 full; -1 no memory; -3 the list refused it.
int vOviTransport_CreateReponseMessage(vOviTransport* transport, int bodySize, ComMessage* request,
                                       ComMessage** out);
// Starts a created message: timeout at least 100 ms, retries below 2 count as 0,
// with retries a resend every timeout / retries. 0; 1 not in state INIT.
int vOviTransport_SendMessage(vOviTransport* transport, ComMessage* message, uint64_t timeout, int32_t retries);
// Marks it REMOVE; the next work pass raises REMOVED and frees it.
void vOviTransport_DestroyMessage(vOviTransport* transport, ComMessage* message);
// The outgoing message the reply answers. 0 found, 1 none.
int vOviTransport_GetRequestMessage(vOviTransport* transport, ComMessage* reply, ComMessage** out);
// Pull of the lower layer: 1 with a message copied into out, else 0. Messages
// leave in list order, except that a background message waits, when it left
// after the previous one, until every other message queued when that one left
// has gone (at most VOVITRANSPORT_BACKGROUND_WAIT_MS): the link moves one
// message per bus pass, so each own message costs every queued reply a pass,
// and two close together would cost the same replies two. A message of the
// same session as one waiting waits with it, so a session's order is kept.
int vOviTransport_NextMessage(void* transport, ComMessage* out, uint64_t now);
// Push of the lower layer: 1 taken, 0 a reply that matches nothing, -3 nobody
// took it (or its ConfirmAck could not be created).
int vOviTransport_MessageReceived(void* transport, ComMessage* message, uint64_t now);
// A listed message needs the work pass at `at` or earlier (0: the next pass).
void vOviTransport_OutgoingDue(vOviTransport* transport, uint64_t at);
// A device of this transport needs its work pass at `at` or earlier.
void vOviTransport_DeviceWorkDue(vOviTransport* transport, uint64_t at);
// Ages the outgoing list and works every device whose work is due (a device
// with nothing due, vOviDevice_WorkDue, is not visited); every main-loop pass.
void vOviTransport_Work(vOviTransport* transport, void* unused, uint64_t now);
// 1 while a session keep-alive (Service "CF") is in the outgoing list and has
// not gone out yet, else 0. Sessions hold theirs back meanwhile: the link moves
// one message per bus pass, in order, and a row of keep-alives that fell due
// together would otherwise stand in front of every reply. Walks the list.
int vOviTransport_KeepAliveWaiting(const vOviTransport* transport);
// 1 while the last background message left less than
// VOVITRANSPORT_KEEPALIVE_GAP_MS before `now`, else 0. A keep-alive due then
// waits out the gap: keep-alives that come due one link round after another
// are never held behind one another, so without it a row of them a round apart
// would put an own message into every round of replies for as long as it
// lasts, and keep its place in the 10 s round for good.
int vOviTransport_OwnMessageRecent(const vOviTransport* transport, uint64_t now);
// The interval until the next keep-alive of a session that was held back:
// `every` shortened by a share of (every - least) that changes in golden-ratio
// steps from one such session to the next (the first keeps `every`). Sessions
// that fell due together then fall due apart, spread over the interval, instead
// of meeting again at every round; a session alone is never held back and keeps
// its cadence, and no interval grows.
uint64_t vOviTransport_SpreadKeepAlive(vOviTransport* transport, uint64_t every, uint64_t least);
void vOviTransport_RemoveCallbacks(vOviTransport* transport, void* context);
uint16_t vOviTransport_GetNextMessageID(vOviTransport* transport);
void vOviTransport_GetNextSegmentID(vOviTransport* transport, ComValue* out);
// 0; -1 creation failed; -2 the list refused it (the device is cleaned up).
int vOviTransport_CreateDevice(vOviTransport* transport, const ComValue* ownId, const ComValue* networkId,
                               vOviDevice** out);
// First device with both ids equal. 0 found, 1 none.
int vOviTransport_GetDevice(vOviTransport* transport, const ComValue* ownId, const ComValue* networkId,
                            vOviDevice** out);
// Marks it for removal and clears the caller's pointer; the next work pass frees it.
void vOviTransport_RemoveDevice(vOviTransport* transport, vOviDevice** device);
// Releases every device and frees every listed message, without events.
void vOviTransport_Dispose(vOviTransport* transport);
void vOviTransport_DisposePtr(vOviTransport** transport);
