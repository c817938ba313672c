#pragma once
// Lowest layer of the vOvi stack on a byte port (serial line, TCP carrier,
// scripted port in tests): cuts the byte stream into frames, checks them, hands
// data frames up as messages, pulls the next outgoing message from the layer
// above when it has room, keeps the port open and the line alive.
//
// Link frame (big-endian): kind (0xFF data, 0xAA keepalive, 0xAB send request,
// 0xAC send grant), body length L (0..500), crc16(0xFFFF) of bytes 0..2, L body
// bytes, and crc16(0xFFFF) of the body only when L > 0. The same frame travels
// on TCP and, one per datagram, on UDP.
#include <cstdint>

#include "vOvi/vOviNeighbour.h"

#define VOVILINK_HEADER_SIZE 5
#define VOVILINK_MAX_BODY 500
#define VOVILINK_FRAME_SIZE 509
#define VOVILINK_MAX_FRAME (VOVILINK_HEADER_SIZE + VOVILINK_MAX_BODY + 2)
#define VOVILINK_READ_SIZE 512
#define VOVILINK_SILENCE_MS 6000
#define VOVILINK_IDLE_MS 1000
#define VOVILINK_HANDSHAKE_MS 1000
#define VOVILINK_CRC_INIT 0xFFFF

enum {
  VOVILINK_KIND_DATA = 0xFF,
  VOVILINK_KIND_KEEPALIVE = 0xAA,
  VOVILINK_KIND_SEND_REQUEST = 0xAB,
  VOVILINK_KIND_SEND_GRANT = 0xAC,
};

// Receive states.
enum {
  VOVILINK_RX_RESET = 0,
  VOVILINK_RX_HUNT = 1,
  VOVILINK_RX_HEADER = 2,
  VOVILINK_RX_BODY = 3,
  VOVILINK_RX_BODY_CRC = 4,
  VOVILINK_RX_ERROR = 5,
  VOVILINK_RX_COMPLETE = 6,
};

// State hook events.
enum {
  VOVILINK_EVENT_OPENED = 0,
  VOVILINK_EVENT_CLOSED = 1,
};

typedef struct vOviLinkBuffer {
  uint8_t enabled;  // 1 at creation; 0 switches this direction off
  uint8_t ready;    // transmit: a prepared frame waits to be written
  uint8_t kind;
  uint8_t frame[VOVILINK_FRAME_SIZE];
  uint8_t* cursor;  // receive: next free byte; transmit: next byte to write
  uint16_t length;  // receive: body length from the header; transmit: bytes still to write
  uint32_t calls, bytes, frames, errors;              // current second
  uint32_t lastCalls, lastBytes, lastFrames, lastErrors;  // last second
} vOviLinkBuffer;

// Port operations. open: 0 open, 2 still opening, anything else failed.
// read/write: bytes moved, 0 or less for none.
typedef int (*vOviLink_OpenFunc)(void* context);
typedef int (*vOviLink_ReadFunc)(void* context, void* buffer, int size);
typedef int (*vOviLink_WriteFunc)(void* context, const void* data, int length);
typedef int (*vOviLink_CloseFunc)(void* context);
typedef void (*vOviLink_StateHookFunc)(void* context, int event, uint64_t now);

typedef struct vOviLink {
  uint8_t debug;           // 1: hex dump of every frame read and written
  int32_t receiveState;    // VOVILINK_RX_*
  void* portContext;
  vOviLink_OpenFunc open;
  vOviLink_ReadFunc read;
  vOviLink_WriteFunc write;
  vOviLink_CloseFunc close;
  vOviUpperNeighbour upper;
  vOviLowerNeighbour lower;
  void* stateHookContext;
  vOviLink_StateHookFunc stateHook;
  int32_t maxBody;         // 500
  uint8_t isOpen;          // the port is open
  uint8_t transmitHold;    // owner's switch: 1 drops prepared frames, sends nothing
  uint32_t framesReceived; // valid frames of any kind since creation
  // What every pass looks at comes before the two frame buffers, so an idle
  // pass (a closed port, or nothing to read or send) stays in the first lines.
  uint64_t receiveDeadline;       // end of the silence allowance
  uint64_t transmitIdleDeadline;  // now + 1000 after every prepared frame
  uint8_t peerHandshake;   // a send request has been received at least once
  uint8_t requestSent;     // this link sent 0xAB and waits for 0xAC
  uint8_t grantOwed;       // the peer's 0xAB is not answered yet
  uint8_t grantReceived;   // the peer answered 0xAC
  uint64_t handshakeDeadline;
  uint64_t statisticsDeadline;
  vOviLinkBuffer rx;
  vOviLinkBuffer tx;
} vOviLink;

// Clears the link: maximum body 500, both buffers enabled, open when no open
// operation is given, deadlines from the monotonic clock. 0, -1 bad argument.
int vOviLink_Initialize(vOviLink* link, void* portContext, vOviLink_OpenFunc open, vOviLink_ReadFunc read,
                        vOviLink_WriteFunc write, vOviLink_CloseFunc close);
// -1 no memory, else the initialiser's result (memory freed when it failed).
int vOviLink_InitializePtr(void* portContext, vOviLink_OpenFunc open, vOviLink_ReadFunc read,
                           vOviLink_WriteFunc write, vOviLink_CloseFunc close, vOviLink** out);
// One pass: open or reopen the port, read, deliver, transmit. `unused` is ignored.
void vOviLink_Work(vOviLink* link, void* unused, uint64_t now);
// The layer above installs this as its lower GetMaxSize (context: the link).
int vOviLink_GetMaxSize(void* link, ComMessage* message);
// Frame builder, shared with the UDP endpoints.
void vOviLink_ResetBuffer(vOviLinkBuffer* buffer);
// Turns the body at frame offset 5 (its length in buffer->length) into a whole
// frame of that kind: header, header CRC, body CRC when the body is not empty;
// length becomes the frame size, ready 1, cursor at the frame start.
void vOviLink_PrepareBuffer(vOviLinkBuffer* buffer, uint8_t kind);
// The two halves of a pass (internal; the pass calls them).
int vOviLink_ProcessRead(vOviLink* link, uint64_t now);
int vOviLink_ProcessWrite(vOviLink* link, uint64_t now);
void vOviLink_Dispose(vOviLink* link);
void vOviLink_DisposePtr(vOviLink** link);
