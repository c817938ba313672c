#include "Bridge/Bridge.h"

#include <cstring>

#include "Buffer/Buffer.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"

BridgeHandler* g_BusHandler = NULL;

static void DefaultName(ComValue* v) { ComValue_SetString(v, BRIDGE_DEFAULT_NAME, 0); }

// --- handler ------------------------------------------------------------------

int BridgeHandler_Initialize(void) {
  if (g_BusHandler != NULL) return 1;
  BridgeHandler* h = (BridgeHandler*)WAllocator_Calloc(sizeof(BridgeHandler));
  if (h == NULL) return -1;
  DefaultName(&h->name);
  LinkedList_Initialize(&h->buses);
  g_BusHandler = h;
  h->task = StateMachineWorker_CreateTask(h, BridgeHandler_TaskWork, "BridgeHandler", NULL);
  if (h->task == NULL) NLOG(NLOG_ERR, "BridgeHandler", "BridgeHandler_Initialize: no task");
  BridgeHandler_GetOrCreateBus(&h->name, &h->mainBus);
  return 0;
}

int BridgeHandler_GetBus(const ComValue* name, Bridge** out) {
  if (g_BusHandler == NULL || name == NULL) return 1;
  for (LinkedListNode* n = g_BusHandler->buses.first; n != NULL; n = n->next) {
    Bridge* bus = (Bridge*)n->item;
    if (ComValue_Compare(&bus->name, name) == 0) {
      if (out != NULL) *out = bus;
      return 0;
    }
  }
  return 1;
}

int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out) {
  if (g_BusHandler == NULL) return -1;
  Bridge* bus = NULL;
  if (BridgeHandler_GetBus(name, &bus) == 0) {
    if (out != NULL) *out = bus;
    return 1;
  }
  if (Bridge_InitializePtr(name, &bus) != 0 || bus == NULL) return -1;
  if (LinkedList_AddLast(&g_BusHandler->buses, bus) != 0) {
    NLOG(NLOG_ERR, "BridgeHandler", "FAILED7!");
    Bridge_DisposePtr(&bus);
    return -2;
  }
  if (out != NULL) *out = bus;
  return 0;
}

void BridgeHandler_Work(uint64_t now) {
  if (g_BusHandler == NULL) return;
  for (LinkedListNode* n = g_BusHandler->buses.first; n != NULL;) {
    LinkedListNode* next = n->next;
    Bridge_Work((Bridge*)n->item, NULL, now);
    n = next;
  }
}

void BridgeHandler_TaskWork(StateMachineTask* task, uint64_t now) {
  (void)task;
  BridgeHandler_Work(now);
}

void BridgeHandler_DestroyBus(Bridge* bus) {
  if (g_BusHandler == NULL || bus == NULL) return;
  LinkedList_Remove(&g_BusHandler->buses, bus);
  if (g_BusHandler->mainBus == bus) g_BusHandler->mainBus = NULL;
  Bridge_DisposePtr(&bus);
}

LinkedList* BridgeHandler_GetList(void) { return g_BusHandler != NULL ? &g_BusHandler->buses : NULL; }

int BridgeHandler_Dispose(void) {
  BridgeHandler* h = g_BusHandler;
  if (h == NULL) return 0;
  Bridge* bus;
  while ((bus = (Bridge*)LinkedList_RemoveFirst(&h->buses)) != NULL) Bridge_DisposePtr(&bus);
  h->mainBus = NULL;
  if (h->buses.count > 0) return 1;
  LinkedList_Dispose(&h->buses);
  StateMachineWorker_DeleteTask(h->task);
  WAllocator_Free(h);
  g_BusHandler = NULL;
  return 0;
}

// --- bus ----------------------------------------------------------------------

int Bridge_Initialize(Bridge* bus, const ComValue* name) {
  if (bus == NULL) return -1;
  memset(bus, 0, sizeof *bus);
  if (name != NULL) bus->name = *name;
  else DefaultName(&bus->name);
  LinkedList_Initialize(&bus->interfaces);
  if (Bridge_CreateInterface(bus, BRIDGE_BUS_INTERFACE, 1, &bus->busInterface) != 0) return -1;
  if (vOviTransport_InitializePtr(&bus->transport) != 0) {
    Bridge_DestroyInterface(bus, &bus->busInterface);
    return -2;
  }
  bus->busInterface->upper.context = bus->transport;
  bus->busInterface->upper.NextMessage = vOviTransport_NextMessage;
  bus->busInterface->upper.MessageReceived = vOviTransport_MessageReceived;
  bus->transport->lower.context = bus;
  bus->transport->lower.GetMaxSize = Bridge_GetMaxSize;
  return 0;
}

int Bridge_InitializePtr(const ComValue* name, Bridge** out) {
  Bridge* bus = (Bridge*)WAllocator_Alloc(sizeof(Bridge));
  if (bus == NULL) return -1;
  if (Bridge_Initialize(bus, name) != 0) {
    WAllocator_Free(bus);
    return -2;
  }
  if (out != NULL) *out = bus;
  return 0;
}

int Bridge_CreateInterface(Bridge* bus, const char* name, int internal, BridgeInterface** out) {
  if (bus == NULL) return -1;
  BridgeInterface* iface = NULL;
  if (BridgeInterface_InitializePtr(bus, name, internal, &iface) != 0 || iface == NULL) return -1;
  if (LinkedList_AddLast(&bus->interfaces, iface) != 0) {
    BridgeInterface_DisposePtr(&iface);
    return -2;
  }
  if (out != NULL) *out = iface;
  return 0;
}

void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** iface) {
  if (iface == NULL || *iface == NULL) return;
  BridgeInterface* victim = *iface;  // iface may be the bus's own field
  *iface = NULL;
  if (bus != NULL) {
    LinkedList_Remove(&bus->interfaces, victim);
    if (bus->busInterface == victim) bus->busInterface = NULL;
  }
  BridgeInterface_DisposePtr(&victim);
}

int Bridge_GetMaxSize(void* context, ComMessage* message) {
  Bridge* bus = (Bridge*)context;
  int size = BRIDGE_MAX_SIZE;
  if (bus == NULL) return size;
  for (LinkedListNode* n = bus->interfaces.first; n != NULL; n = n->next) {
    int s = BridgeInterface_GetMaxSize(n->item, message);
    if (s < size) size = s;
  }
  return size;
}

int Bridge_MessageReceived(Bridge* bus, BridgeInterface* source, ComMessage* m, uint64_t now) {
  if (bus == NULL || m == NULL) return 0;
  if (m->network.type == ComValue_Type_NONE && m->dst.type == ComValue_Type_NONE) return 0;
  uint32_t readAt = Buffer_GetReadAddress(&m->body);
  for (LinkedListNode* n = bus->interfaces.first; n != NULL;) {
    LinkedListNode* next = n->next;
    BridgeInterface* iface = (BridgeInterface*)n->item;
    if (iface != source) {
      BridgeInterface_QueueMessage(iface, m, now);
      Buffer_SetReadAddress(&m->body, readAt);
    }
    n = next;
  }
  return 1;
}

int Bridge_NextMessage(void* bus, ComMessage* message, uint64_t now) {
  (void)bus;
  (void)message;
  (void)now;
  return 0;
}

void Bridge_Work(Bridge* bus, void* unused, uint64_t now) {
  (void)unused;
  if (bus == NULL) return;
  if (bus->transport != NULL) vOviTransport_Work(bus->transport, NULL, now);
  for (LinkedListNode* n = bus->interfaces.first; n != NULL;) {
    LinkedListNode* next = n->next;
    BridgeInterface_Work((BridgeInterface*)n->item, NULL, now);
    n = next;
  }
}

int Bridge_GetBestInterface(Bridge* bus, ComMessage* m, BridgeInterface** out) {
  if (bus == NULL || m == NULL) return 1;
  BridgeInterface* best = NULL;
  BridgeRoute* bestRoute = NULL;
  for (LinkedListNode* n = bus->interfaces.first; n != NULL; n = n->next) {
    BridgeInterface* iface = (BridgeInterface*)n->item;
    BridgeRoute* r = NULL;
    if (iface->internal || BridgeInterface_GetRoute(iface, &m->network, &m->dst, &r) != 0) continue;
    if (bestRoute == NULL || r->hops < bestRoute->hops || (r->hops == bestRoute->hops && r->time < bestRoute->time)) {
      best = iface;
      bestRoute = r;
    }
  }
  if (best == NULL) return 1;
  if (out != NULL) *out = best;
  return 0;
}

void Bridge_Dispose(Bridge* bus) {
  if (bus == NULL) return;
  Bridge_DestroyInterface(bus, &bus->busInterface);
  vOviTransport_DisposePtr(&bus->transport);
  // Interfaces their owners have not destroyed yet forget the bus, so a late
  // destroy does not reach into freed memory.
  for (LinkedListNode* n = bus->interfaces.first; n != NULL; n = n->next) ((BridgeInterface*)n->item)->bus = NULL;
  LinkedList_Clear(&bus->interfaces);
}

void Bridge_DisposePtr(Bridge** bus) {
  if (bus == NULL || *bus == NULL) return;
  Bridge_Dispose(*bus);
  WAllocator_Free(*bus);
  *bus = NULL;
}

// --- interface --------------------------------------------------------------

int BridgeInterface_Initialize(BridgeInterface* iface, Bridge* bus, const char* name, int internal) {
  if (iface == NULL) return -1;
  memset(iface, 0, sizeof *iface);
  if (name == NULL) name = BRIDGEINTERFACE_DEFAULT_NAME;
  size_t len = strlen(name);
  iface->name = (char*)WAllocator_Alloc(len + 1);
  if (iface->name == NULL) return -1;
  memcpy(iface->name, name, len + 1);
  if (ComMessage_Initialize(&iface->scratch, ComMessage_Type_NONE, -1) != 0) {
    WAllocator_Free(iface->name);
    iface->name = NULL;
    return -1;
  }
  iface->bus = bus;
  iface->internal = internal ? 1 : 0;
  ComValue_Clear(&iface->networkId);
  iface->queueLimit = BRIDGEINTERFACE_QUEUE_LIMIT;
  iface->enabled = 1;
  Queue_Init(&iface->queue);
  LinkedList_Initialize(&iface->routes);
  ComValue_SetUInt64(&iface->sequence, 0);
  return 0;
}

int BridgeInterface_InitializePtr(Bridge* bus, const char* name, int internal, BridgeInterface** out) {
  BridgeInterface* iface = (BridgeInterface*)WAllocator_Alloc(sizeof(BridgeInterface));
  if (iface == NULL) return -1;
  if (BridgeInterface_Initialize(iface, bus, name, internal) != 0) {
    WAllocator_Free(iface);
    return -2;
  }
  if (out != NULL) *out = iface;
  return 0;
}

void BridgeInterface_SetEnabled(BridgeInterface* iface, int enabled) {
  if (iface != NULL) iface->enabled = enabled ? 1 : 0;
}

void BridgeInterface_SetNetworkID(BridgeInterface* iface, const ComValue* networkId) {
  if (iface == NULL) return;
  if (networkId != NULL) iface->networkId = *networkId;
  else ComValue_Clear(&iface->networkId);
}

int BridgeInterface_GetMaxSize(void* context, ComMessage* message) {
  BridgeInterface* iface = (BridgeInterface*)context;
  return iface != NULL ? vOviLowerNeighbour_GetMaxSize(&iface->lower, message) : BRIDGE_MAX_SIZE;
}

int BridgeInterface_MessageReceived(void* context, ComMessage* message, uint64_t now) {
  BridgeInterface* iface = (BridgeInterface*)context;
  if (iface == NULL || message == NULL || !iface->enabled || iface->bus == NULL) return 0;
  if (message->hops >= BRIDGE_HOP_LIMIT) return 0;
  return Bridge_MessageReceived(iface->bus, iface, message, now);
}

int BridgeInterface_NextMessage(void* context, ComMessage* out, uint64_t now) {
  (void)now;
  BridgeInterface* iface = (BridgeInterface*)context;
  if (iface == NULL || out == NULL || !iface->enabled) return 0;
  for (;;) {
    ComMessage* m = (ComMessage*)Queue_Pop(&iface->queue);
    if (m == NULL) return 0;
    int r = ComMessage_Copy(out, m);
    ComMessage_DisposePtr(&m);
    if (r == 0) return 1;
    // A body larger than the path's frame cannot be sent whole; it is dropped
    // rather than sent cut short.
    iface->dropped++;
    NLOG(NLOG_ERR, "BridgeInterface", "Message too large for %s dropped (%i)", iface->name, r);
  }
}

int BridgeInterface_HasMessage(void* context) {
  const BridgeInterface* iface = (const BridgeInterface*)context;
  return iface != NULL && iface->enabled && iface->queue.head != NULL;
}

const int32_t* BridgeInterface_Waiting(const BridgeInterface* iface) {
  return iface != NULL ? &iface->queue.count : NULL;
}

int BridgeInterface_QueueMessage(BridgeInterface* iface, ComMessage* message, uint64_t now) {
  if (iface == NULL || message == NULL || !iface->enabled) return 0;
  if (iface->upper.MessageReceived != NULL) return iface->upper.MessageReceived(iface->upper.context, message, now);
  if (iface->queue.count >= iface->queueLimit) {
    iface->dropped += (uint32_t)iface->queue.count;
    BridgeInterface_ClearQueue(iface);
  }
  uint32_t unread = message->body.unread;
  ComMessage* copy = NULL;
  if (ComMessage_InitializePtr(message->type, unread > 0 ? (int)unread : 0, &copy) != 0 || copy == NULL) {
    iface->dropped++;
    return 1;
  }
  ComMessage_Set(copy, message);
  if (unread > 0 && Buffer_AddBuffer(&copy->body, Buffer_GetReadPtr(&message->body), unread) != 0) {
    ComMessage_DisposePtr(&copy);
    iface->dropped++;
    return 1;
  }
  if (Queue_Enqueue(&iface->queue, copy) == NULL) {
    NLOG(NLOG_ERR, "BridgeInterface", "BridgeInput message lost! Failed to queue!");
    ComMessage_DisposePtr(&copy);
    return 0;
  }
  return 1;
}

void BridgeInterface_ClearQueue(BridgeInterface* iface) {
  if (iface == NULL) return;
  ComMessage* m;
  while ((m = (ComMessage*)Queue_Pop(&iface->queue)) != NULL) ComMessage_DisposePtr(&m);
}

int BridgeInterface_QueueCount(const BridgeInterface* iface) { return iface != NULL ? iface->queue.count : 0; }

void BridgeInterface_Work(BridgeInterface* iface, void* unused, uint64_t now) {
  (void)unused;
  if (iface == NULL || !iface->enabled || iface->upper.NextMessage == NULL) return;
  ComMessage* s = &iface->scratch;
  // A fresh header each time; the body memory stays.
  Buffer body = s->body;
  ComMessage_Clear(s);
  s->body = body;
  Buffer_Reset(&s->body);
  if (iface->upper.NextMessage(iface->upper.context, s, now) < 1) return;
  s->sequence = iface->sequence;
  ComValue_SetUInt64(&iface->sequence, iface->sequence.payload.ui64 + 1);
  if (iface->bus != NULL) Bridge_MessageReceived(iface->bus, iface, s, now);
}

int BridgeInterface_GetRoute(BridgeInterface* iface, const ComValue* network, const ComValue* source,
                             BridgeRoute** out) {
  if (iface == NULL || network == NULL || source == NULL) return 1;
  for (LinkedListNode* n = iface->routes.first; n != NULL; n = n->next) {
    BridgeRoute* r = (BridgeRoute*)n->item;
    if (ComValue_Compare(&r->network, network) == 0 && ComValue_Compare(&r->source, source) == 0) {
      if (out != NULL) *out = r;
      return 0;
    }
  }
  return 1;
}

int BridgeInterface_SetRoute(BridgeInterface* iface, ComMessage* m, BridgeRoute** out) {
  if (iface == NULL || m == NULL || m->network.type == ComValue_Type_NONE || m->src.type == ComValue_Type_NONE)
    return -1;
  uint64_t sequence = m->sequence.type == ComValue_Type_UI64 ? m->sequence.payload.ui64 : 0;
  BridgeRoute* r = NULL;
  if (BridgeInterface_GetRoute(iface, &m->network, &m->src, &r) != 0) {
    r = (BridgeRoute*)WAllocator_Calloc(sizeof(BridgeRoute));
    if (r == NULL) return -2;
    r->network = m->network;
    r->source = m->src;
    r->hops = m->hops;
    r->sequence = sequence;
    r->time = m->time;
    if (LinkedList_AddLast(&iface->routes, r) != 0) {
      WAllocator_Free(r);
      return -2;
    }
    ComMessage_Print("Adding route", m);
    if (out != NULL) *out = r;
    return 0;
  }
  if (out != NULL) *out = r;
  if (sequence < r->sequence) return 2;
  if (m->hops < r->hops) {
    r->hops = m->hops;
    r->sequence = sequence;
    r->time = m->time;
    ComMessage_Print("Updated route", m);
  }
  return 1;
}

void BridgeInterface_RemoveRoute(BridgeInterface* iface, BridgeRoute* route) {
  if (iface == NULL || route == NULL) return;
  if (LinkedList_Remove(&iface->routes, route) != NULL) WAllocator_Free(route);
}

void BridgeInterface_Dispose(BridgeInterface* iface) {
  if (iface == NULL) return;
  ComMessage_Dispose(&iface->scratch);
  BridgeInterface_ClearQueue(iface);
  Queue_Dispose(&iface->queue);
  WAllocator_Free(iface->name);
  iface->name = NULL;
  BridgeRoute* r;
  while ((r = (BridgeRoute*)LinkedList_RemoveFirst(&iface->routes)) != NULL) WAllocator_Free(r);
  LinkedList_Dispose(&iface->routes);
  memset(&iface->upper, 0, sizeof iface->upper);
  memset(&iface->lower, 0, sizeof iface->lower);
  iface->bus = NULL;
}

void BridgeInterface_DisposePtr(BridgeInterface** iface) {
  if (iface == NULL || *iface == NULL) return;
  BridgeInterface_Dispose(*iface);
  WAllocator_Free(*iface);
  *iface = NULL;
}
