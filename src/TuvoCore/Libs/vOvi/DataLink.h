#pragma once
// vOvi link frames over a connection-oriented carrier (the router connection's
// TCPClient). Runs a connection state machine: connect, stay connected while
// frames arrive, notice a dead, closed or stalled connection, disconnect, pause,
// connect again. Everything is driven by DataLink_Work from the owner's task;
// nothing blocks.
//
// Frame (big-endian): kind (0xFF data, 0xAA keepalive, 0xAB send request, 0xAC
// send grant), body length L (0..500), crc16(0xFFFF) of bytes 0..2, L body bytes,
// crc16(0xFFFF) of the body only when L > 0.
//
// Timings: 6000 ms without a valid received frame or without write progress
// drops the connection; a read or write error drops it at once; Timeout/Error
// pause 100 ms, Disconnected 1000 ms before the next connect (doubling up to
// 30 s while connects are refused in a row); a connect that is still pending is
// asked again every 100 ms; a keepalive goes out 2000 ms after
// the last frame prepared. Per pass at most 507 bytes are read and 200 written.
#include <cstdint>

#include "Communication/ComMessage.h"
#include "vOvi/vOviNeighbour.h"

typedef struct TCPClient TCPClient;

#define DATALINK_HEADER_SIZE 5
#define DATALINK_MAX_BODY 500
#define DATALINK_FRAME_SIZE 507  // header + 500 body bytes + body CRC
#define DATALINK_READ_SIZE 507
#define DATALINK_WRITE_CHUNK 200
#define DATALINK_SILENCE_MS 6000
#define DATALINK_WRITE_STALL_MS 6000
#define DATALINK_KEEPALIVE_MS 2000
#define DATALINK_CONNECT_RETRY_MS 100
#define DATALINK_FAILURE_PAUSE_MS 100
#define DATALINK_RECONNECT_PAUSE_MS 1000
// Connects refused in a row: the pause before the next one doubles from
// DATALINK_RECONNECT_PAUSE_MS with each further refusal up to this, so a
// router that refuses is not asked every second; a connect resets it.
#define DATALINK_CONNECT_BACKOFF_MAX_MS 30000
#define DATALINK_HANDSHAKE_MS 500
#define DATALINK_CRC_INIT 0xFFFF

enum {
  DATALINK_KIND_DATA = 0xFF,
  DATALINK_KIND_KEEPALIVE = 0xAA,
  DATALINK_KIND_SEND_REQUEST = 0xAB,
  DATALINK_KIND_SEND_GRANT = 0xAC,
};

typedef enum DataLink_State {
  DataLink_State_Idle = 0,
  DataLink_State_Connecting = 1,
  DataLink_State_Connected = 2,
  DataLink_State_NothingToDo = 3,
  DataLink_State_Disconnect = 4,
  DataLink_State_Disconnected = 5,
  DataLink_State_Timeout = 6,
  DataLink_State_Error = 7,
} DataLink_State;

typedef enum DataLink_ReadState {
  DataLink_ReadState_Idle = 0,
  DataLink_ReadState_Preamble = 1,
  DataLink_ReadState_Header = 2,
  DataLink_ReadState_Body = 3,
  DataLink_ReadState_CRC = 4,
  DataLink_ReadState_CRCFailed = 5,
} DataLink_ReadState;

// Carrier operations. connect: 0 connected, 1 disconnected, 2 still connecting
// (ask again), 3 failed. read/write: bytes moved; 0 when nothing could be done
// now; negative when the connection failed or the peer closed it.
typedef int (*DataLink_ConnectFunc)(void* context);
typedef int (*DataLink_ReadFunc)(void* context, void* buffer, int size);
typedef int (*DataLink_WriteFunc)(void* context, const void* data, int length);
typedef void (*DataLink_WorkHookFunc)(void* context, void* unused, uint64_t now);
typedef int (*DataLink_DisconnectFunc)(void* context);

typedef struct DataLinkCarrier {
  void* context;
  DataLink_ConnectFunc connect;        // NULL: connected at once
  DataLink_ReadFunc read;              // NULL: nothing is read
  DataLink_WriteFunc write;            // NULL: frames are discarded
  void* reserved;                      // never called
  DataLink_WorkHookFunc workHook;      // end of every pass not skipped by a wait; may be NULL
  DataLink_DisconnectFunc disconnect;  // may be NULL
} DataLinkCarrier;

typedef struct DataLinkMessageBuffer {
  uint8_t kind;
  uint16_t length;  // body length of the frame
  uint16_t size;    // receive: frame bytes stored; transmit: whole frame size
  uint16_t sent;    // transmit: frame bytes already written
  uint8_t messageClean;  // message is as a reset leaves it (not handed out since)
  uint8_t frame[DATALINK_FRAME_SIZE];
  // Receive: the body handed up in place. Transmit: the upper layer writes its
  // body straight behind the 5 header bytes; the room is exactly 500 bytes.
  ComMessage message;
} DataLinkMessageBuffer;

typedef struct DataLink {
  DataLinkCarrier carrier;
  int32_t state;              // DataLink_State
  int32_t previousState;
  int32_t readState;          // DataLink_ReadState
  int32_t previousReadState;
  uint8_t receiveEnabled;     // 1 at creation; 0 stops reading
  uint8_t readThisPass;       // the last read returned bytes
  vOviUpperNeighbour upper;
  uint64_t waitUntil;         // 0, or the time before which a pass does nothing
  uint64_t receiveDeadline;   // 0 until connected; now + 6000 after every valid frame
  uint64_t keepaliveDeadline;
  uint64_t lastWriteProgress; // 0 = not measuring
  // tx first: an idle pass looks at its header (nothing pending) right after
  // the deadlines above; rx is touched only when bytes arrive.
  DataLinkMessageBuffer tx;
  DataLinkMessageBuffer rx;
  uint8_t handshakeMode;      // never switched on in this system
  uint8_t sendRequestReceived;
  uint8_t sendGrantReceived;
  uint64_t handshakeDeadline;
  // Counters since creation (diagnostics).
  uint32_t framesReceived;    // valid frames of every kind
  uint32_t framesSent;        // frames completely written
  uint32_t errors;            // CRC failures, oversized and refused frames
  uint32_t connects;          // successful connects
  uint32_t connectFailures;   // connects refused since the last one that went through (the first is logged)
} DataLink;

// Clears the link: state Idle, receiving on, both buffers reset. 0, -1 NULL.
int DataLink_Initialize(DataLink* link);
// -1 for a NULL out pointer or no memory; 0.
int DataLink_InitializePtr(DataLink** out);
// Copies the carrier (NULL: none). Without a connect operation the link is
// Connected at once. 0, -1 NULL link.
int DataLink_Setup(DataLink* link, const DataLinkCarrier* carrier);
// Fills the carrier with the TCP adapters below for this client.
int DataLink_SetupTCP(DataLink* link, TCPClient* client);
// One step of the state machine; `unused` is ignored. Nothing for NULL.
void DataLink_Work(DataLink* link, void* unused, uint64_t now);
// From Connecting, Connected or NothingToDo: the next pass disconnects and the
// link connects again. Otherwise nothing.
void DataLink_Reconnect(DataLink* link);
// Disconnects, forgets the carrier, state Idle.
void DataLink_Dispose(DataLink* link);
void DataLink_DisposePtr(DataLink** link);
const char* DataLink_StateToString(int state);
const char* DataLink_ReadStateToString(int state);

// TCPClient adapters (context: the TCPClient). Connect reports 2 until the
// non-blocking connect has completed and 3 when it failed; Read reports a peer
// that closed the connection as -1, not as "nothing to read".
int DataLink_TCPConnect(void* client);
int DataLink_TCPRead(void* client, void* buffer, int size);
int DataLink_TCPWrite(void* client, const void* data, int length);
int DataLink_TCPDisconnect(void* client);
