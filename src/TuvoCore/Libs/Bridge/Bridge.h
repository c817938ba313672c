#pragma once
// Message buses. A bus (Bridge) joins several message paths, each attached
// through a BridgeInterface; a message that arrives on one interface is offered
// to every other one. Each bus has its own transport behind the built-in
// interface "BUS", so device endpoints and sessions live on the bus and reach
// every path joined to it. The controller has one bus, "MainBus", held by the
// bus handler g_BusHandler and worked by its normal task "BridgeHandler"; the
// cloud client attaches the router connection to it as the interface "Cloud".
//
// Outgoing: session -> device -> bus transport -> "BUS" (pulled one message per
// bus work pass, stamped with the interface's sequence) -> queue of every other
// interface -> the path pulls it. Incoming: the path pushes into its interface
// -> the bus offers it to the others -> "BUS" hands it to the transport.
// A message that arrives with a hop count of 4 or more, or without network and
// destination, is dropped; an interface queue holds at most 512 messages and is
// emptied when a new one would exceed that.
// Log tags: "BridgeHandler", "BridgeInterface".
#include <cstdint>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "vOvi/vOviNeighbour.h"
#include "vOvi/vOviTransport.h"
#include "wQueue/wQueue.h"

struct StateMachineTask;

#define BRIDGE_DEFAULT_NAME "MainBus"
#define BRIDGE_BUS_INTERFACE "BUS"
#define BRIDGEINTERFACE_DEFAULT_NAME "interface"
#define BRIDGEINTERFACE_QUEUE_LIMIT 512
#define BRIDGE_HOP_LIMIT 4
#define BRIDGE_MAX_SIZE 500

typedef struct Bridge Bridge;
typedef struct BridgeInterface BridgeInterface;

// A learned route (nothing in this system learns routes yet).
typedef struct BridgeRoute {
  ComValue network;
  ComValue source;
  uint8_t hops;
  uint64_t sequence;
  uint64_t time;  // message time when learned or improved
} BridgeRoute;

struct BridgeInterface {
  Bridge* bus;
  int32_t internal;       // 1 for "BUS"; internal interfaces carry no routes
  ComValue networkId;     // NONE unless set; the bus does not consult it
  char* name;             // owned copy
  int32_t queueLimit;     // 512
  uint8_t enabled;        // 1 at creation
  vOviUpperNeighbour upper;  // "BUS" only: the bus transport
  vOviLowerNeighbour lower;  // set by the path's owner
  Queue queue;               // owned ComMessage copies waiting for the path
  ComMessage scratch;        // growable body; what "BUS" pulls from its transport
  LinkedList routes;         // BridgeRoute*
  ComValue sequence;         // UI64; stamped into every message the interface pulls
  uint32_t dropped;          // messages lost to a full queue (diagnostics)
};

struct Bridge {
  ComValue name;
  LinkedList interfaces;         // BridgeInterface*, "BUS" first
  BridgeInterface* busInterface;
  vOviTransport* transport;      // the bus's own transport
};

typedef struct BridgeHandler {
  ComValue name;  // STRING "MainBus"
  Bridge* mainBus;
  struct StateMachineTask* task;  // normal task "BridgeHandler"
  LinkedList buses;               // Bridge*
} BridgeHandler;

extern BridgeHandler* g_BusHandler;

// --- handler ----------------------------------------------------------------
// 1 when the handler exists; -1 no memory; 0 created (with the main bus).
int BridgeHandler_Initialize(void);
// 0 found (*out), 1 none.
int BridgeHandler_GetBus(const ComValue* name, Bridge** out);
// 1 the existing bus; 0 created and listed; -1 creation failed; -2 list refused.
int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out);
// Every bus's work pass.
void BridgeHandler_Work(uint64_t now);
void BridgeHandler_TaskWork(struct StateMachineTask* task, uint64_t now);
void BridgeHandler_DestroyBus(Bridge* bus);
LinkedList* BridgeHandler_GetList(void);
// 0 (also without a handler); 1 when buses remain listed.
int BridgeHandler_Dispose(void);

// --- bus --------------------------------------------------------------------
// name NULL: "MainBus". 0; -1 the "BUS" interface failed; -2 the transport failed.
int Bridge_Initialize(Bridge* bus, const ComValue* name);
// 0; -1 no memory; -2 the initialiser failed.
int Bridge_InitializePtr(const ComValue* name, Bridge** out);
// 0; -1 creation failed; -2 list refused.
int Bridge_CreateInterface(Bridge* bus, const char* name, int internal, BridgeInterface** out);
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** iface);
// Smallest BridgeInterface_GetMaxSize over all interfaces, at most 500
// (context: the bus; the transport's lower GetMaxSize).
int Bridge_GetMaxSize(void* bus, ComMessage* message);
// Offers the message to every interface but the source. 1 offered; 0 not
// routable (neither network nor destination).
int Bridge_MessageReceived(Bridge* bus, BridgeInterface* source, ComMessage* message, uint64_t now);
// Always 0: nothing originates at the bus itself.
int Bridge_NextMessage(void* bus, ComMessage* message, uint64_t now);
// Transport work pass, then every interface's work pass.
void Bridge_Work(Bridge* bus, void* unused, uint64_t now);
// The non-internal interface with the fewest-hop route for the message's
// network and destination (ties: the earliest learned). 0 found, 1 none.
int Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out);
void Bridge_Dispose(Bridge* bus);
void Bridge_DisposePtr(Bridge** bus);

// --- interface --------------------------------------------------------------
// name NULL: "interface". 0; -1 bad argument or no memory for the name or the
// scratch message.
int BridgeInterface_Initialize(BridgeInterface* iface, Bridge* bus, const char* name, int internal);
// 0; -1 no memory; -2 the initialiser failed.
int BridgeInterface_InitializePtr(Bridge* bus, const char* name, int internal, BridgeInterface** out);
void BridgeInterface_SetEnabled(BridgeInterface* iface, int enabled);
void BridgeInterface_SetNetworkID(BridgeInterface* iface, const ComValue* networkId);
// The lower neighbour's GetMaxSize, 500 without one (context: the interface).
int BridgeInterface_GetMaxSize(void* iface, ComMessage* message);
// The path's push (context: the interface): 1 offered, else 0.
int BridgeInterface_MessageReceived(void* iface, ComMessage* message, uint64_t now);
// The path's pull (context: the interface): the oldest queued message copied
// into out (header and body); 1, or 0 when nothing waits.
int BridgeInterface_NextMessage(void* iface, ComMessage* out, uint64_t now);
// The path's look before a pull: 0 when nothing is queued (or disabled).
int BridgeInterface_HasMessage(void* iface);
// The queue's count, above 0 while anything is queued: the one word a lower
// layer needs to read to know that a pull would find nothing.
const int32_t* BridgeInterface_Waiting(const BridgeInterface* iface);
// 1 taken (or silently lost without memory); 0 refused; for "BUS" the
// transport's answer.
int BridgeInterface_QueueMessage(BridgeInterface* iface, ComMessage* message, uint64_t now);
void BridgeInterface_ClearQueue(BridgeInterface* iface);
int BridgeInterface_QueueCount(const BridgeInterface* iface);
void BridgeInterface_Work(BridgeInterface* iface, void* unused, uint64_t now);
// 0 found, 1 none.
int BridgeInterface_GetRoute(BridgeInterface* iface, const ComValue* network, const ComValue* source,
                             BridgeRoute** out);
// 0 added; 1 known (updated when it came with fewer hops); 2 older than the
// route; -1 the message has no network or source; -2 no memory.
int BridgeInterface_SetRoute(BridgeInterface* iface, ComMessage* message, BridgeRoute** out);
void BridgeInterface_RemoveRoute(BridgeInterface* iface, BridgeRoute* route);
void BridgeInterface_Dispose(BridgeInterface* iface);
void BridgeInterface_DisposePtr(BridgeInterface** iface);
