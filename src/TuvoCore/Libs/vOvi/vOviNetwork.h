#pragma once
// Network layer of the vOvi stack: between a link (framed link or TCP data link)
// and the routing layer (transport or bus interface). Turns the header fields of
// a message into the compact network header at the start of every data-frame
// body, and back; consumes the "UTC" time messages itself.
//
// Header (big-endian; ComValues in their wire form, type byte then payload):
//   01                   version
//   flags1               bit0 id, bit1 sequence (always), bit2 network, bit3 src,
//                        bit4 dst, bit5 function, bit6 channel, bit7 method
//   flags2               bit0 segment fields, bit1 high speed, bit2 crypto byte
//   hops + 1, type, proto, content
//   present values in that order (id, sequence, network, src, dst, function,
//   channel, method); segment id, u32 address, u32 size; 01 and the crypto bits
//   (bit0 RSA_Signed, bit1 RSA_Encrypted, bit2 AES_Encrypted); then the body.
//
// A Service message "UTC" without network, source and destination carries the
// time: format byte 1 and a double, or 2 and a u64, of ms since 1970. Only a
// layer whose acceptTime is on (the cloud link's) sets the clock with it; every
// layer swallows it.
#include <cstdint>

#include "Communication/ComMessage.h"
#include "vOvi/vOviNeighbour.h"

#define VOVINETWORK_VERSION 1
#define VOVINETWORK_FIXED_HEADER 7

// Earliest wall-clock time a time message may set (ms since 1970); anything
// before it comes from a peer whose own clock is not set. A build may pass a
// later value.
#ifndef VOVINETWORK_EARLIEST_TIME_MS
#define VOVINETWORK_EARLIEST_TIME_MS 1672531200000ULL  // 2023-01-01T00:00:00Z
#endif

enum {
  VOVINETWORK_F1_ID = 0x01,
  VOVINETWORK_F1_SEQUENCE = 0x02,
  VOVINETWORK_F1_NETWORK = 0x04,
  VOVINETWORK_F1_SRC = 0x08,
  VOVINETWORK_F1_DST = 0x10,
  VOVINETWORK_F1_FUNCTION = 0x20,
  VOVINETWORK_F1_CHANNEL = 0x40,
  VOVINETWORK_F1_METHOD = 0x80,
  VOVINETWORK_F2_SEGMENT = 0x01,
  VOVINETWORK_F2_HIGHSPEED = 0x02,
  VOVINETWORK_F2_CRYPTO = 0x04,
};

typedef struct vOviNetworkUTCStats {
  uint32_t count;
  int64_t lastOffset;  // wall clock minus received time, ms, just before the clock is set
  int64_t minOffset;
  int64_t maxOffset;
  uint64_t lastTime;   // monotonic ms of the last time message taken
} vOviNetworkUTCStats;

typedef struct vOviNetwork {
  vOviUpperNeighbour upper;  // routing layer
  vOviLowerNeighbour lower;  // link
  uint8_t printLevel;        // 3: dump every outgoing message but Service; 4 and above: every one
  uint8_t acceptTime;        // 1: "UTC" messages set the wall clock; 0 at creation
  vOviNetworkUTCStats utc;
  uint32_t refusedTimes;     // time messages whose value was not plausible
} vOviNetwork;

// Neighbours and statistics cleared, print level 0, time acceptance off. 0, -1 NULL.
int vOviNetwork_Initialize(vOviNetwork* network);
// -1 no memory, -2 initialiser failed; 0.
int vOviNetwork_InitializePtr(vOviNetwork** out);
// Only the owner of the cloud link turns this on.
void vOviNetwork_SetAcceptTime(vOviNetwork* network, int on);
// Header bytes this message needs. A NONE sequence is counted as, and becomes,
// UI64 0, so the size stays true when the message is built afterwards.
int vOviNetwork_GetHeaderSize(ComMessage* message);
// Lower maximum (500 without a lower neighbour) minus the header size, at least 0.
int vOviNetwork_GetMaxSize(void* network, ComMessage* message);
// Header fields of in copied to out; header and all of in's body appended to
// out's body. 0 or the failing step: -1 id, -2 sequence, -3 network, -6 source,
// -7 destination, -4 function, -5 channel, -8 method, -9 segment id, -10 segment
// address, -11 segment size, -12/-13 crypto bytes, -14 body, -15 fixed header.
int vOviNetwork_BuildMessage(vOviNetwork* network, ComMessage* out, ComMessage* in);
// The link's pull: 1 when out holds a packet, else 0.
int vOviNetwork_NextMessage(void* network, ComMessage* out, uint64_t now);
// The link's look before a pull: 0 when the layer above has nothing to send.
int vOviNetwork_HasMessage(void* network);
// The link's push: parses the header in place (read position left at the first
// payload byte) and hands the message up. 1 taken (time messages always), 0 not
// taken or version 0, negative for a malformed header: -1 flags, -2 hop/type/
// proto/content, -3 content, -4 id, -5 sequence, -6 network, -7 source,
// -8 destination, -9 function, -10 channel, -11 method, -12 segment id,
// -13 segment address, -14 segment size, -15 crypto marker missing, -16 marker
// not 1, -17 crypto bits missing, -18 unknown crypto bits.
int vOviNetwork_MessageReceived(void* network, ComMessage* message, uint64_t now);
// Copies the time statistics out and sets their count to 0.
void vOviNetwork_TakeUTCStats(vOviNetwork* network, vOviNetworkUTCStats* out);
void vOviNetwork_Dispose(vOviNetwork* network);
void vOviNetwork_DisposePtr(vOviNetwork** network);
