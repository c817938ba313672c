#pragma once
// How the layers of the vOvi stack are wired together. Every layer holds one
// upper-neighbour record and one lower-neighbour record, filled by whoever wires
// the stack. Outgoing traffic is pulled from the layer above (NextMessage) when a
// link has room for a frame, never pushed; received traffic is pushed up
// (MessageReceived); GetMaxSize tells a layer how much body fits below it.
// An empty slot means there is no neighbour: nothing to send, a received message
// is dropped, and 500 bytes fit.
#include <cstdint>

typedef struct ComMessage ComMessage;

#define VOVI_MAX_BODY 500

// The upper layer fills the given message (the lower layer owns the record and
// its body memory) and returns 1, anything else when it has nothing to send.
typedef int (*vOvi_NextMessageFunc)(void* context, ComMessage* message, uint64_t now);
// A received message handed up; 1 means taken. Valid only during the call.
typedef int (*vOvi_MessageReceivedFunc)(void* context, ComMessage* message, uint64_t now);
// Largest body the lower layer can carry for this message.
typedef int (*vOvi_GetMaxSizeFunc)(void* context, ComMessage* message);
// Optional cheap look before a pull: 0 when the layer above certainly has
// nothing to send now, so the layer below need not prepare a record to ask.
typedef int (*vOvi_HasMessageFunc)(void* context);

typedef struct vOviUpperNeighbour {
  void* context;
  vOvi_NextMessageFunc NextMessage;
  vOvi_MessageReceivedFunc MessageReceived;
  void* reserved;  // always left empty
  // NULL: no such look, every pull asks NextMessage.
  vOvi_HasMessageFunc HasMessage;
  // NULL, or a count that the layer with the messages (possibly one further
  // up, through layers that only pass them on) keeps above 0 while anything
  // waits there: the look then reads it in place of calling HasMessage.
  const int32_t* waiting;
} vOviUpperNeighbour;

typedef struct vOviLowerNeighbour {
  void* context;
  vOvi_GetMaxSizeFunc GetMaxSize;
} vOviLowerNeighbour;

// The neighbour's answer, or 0 (nothing) without one.
static inline int vOviUpperNeighbour_NextMessage(const vOviUpperNeighbour* n, ComMessage* m, uint64_t now) {
  return (n != nullptr && n->NextMessage != nullptr) ? n->NextMessage(n->context, m, now) : 0;
}
// 0 when a pull would certainly yield nothing (no neighbour, or its look says
// so); 1 when it is worth asking.
static inline int vOviUpperNeighbour_HasMessage(const vOviUpperNeighbour* n) {
  if (n == nullptr || n->NextMessage == nullptr) return 0;
  if (n->waiting != nullptr) return *n->waiting > 0;
  return n->HasMessage == nullptr || n->HasMessage(n->context) != 0;
}
// The neighbour's answer, or 0 (dropped) without one.
static inline int vOviUpperNeighbour_MessageReceived(const vOviUpperNeighbour* n, ComMessage* m, uint64_t now) {
  return (n != nullptr && n->MessageReceived != nullptr) ? n->MessageReceived(n->context, m, now) : 0;
}
// The neighbour's answer, or VOVI_MAX_BODY without one.
static inline int vOviLowerNeighbour_GetMaxSize(const vOviLowerNeighbour* n, ComMessage* m) {
  return (n != nullptr && n->GetMaxSize != nullptr) ? n->GetMaxSize(n->context, m) : VOVI_MAX_BODY;
}
