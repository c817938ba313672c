// Communication stacks built from blocks: SerialCarrier and TCPCarrier open
// byte streams, vOviDataLink frames vOvi messages over a carrier, UDPDataLink
// over broadcast or multicast datagrams, and vOviNetwork puts the network
// layer on a data link (or on another vOviNetwork). Both sides of a
// NETWORK_LINE rewrite their fields on every Work, so wiring settles within
// one run whatever the block order.
//
// A network layer made here never takes "UTC" time messages: a peer on a
// logic-built stack is no trusted time source. A SerialCarrier opens only a
// character device, and never the board's or the panel's own line.
#include "Logics/Blocks/Communication/LogicsCommunication.h"

#include <sys/stat.h>

#include <initializer_list>

#include "Logics/Blocks/LogicsBlockKit.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "Serial/Serial.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"
#include "UDP/UDPBroadcast.h"
#include "UDP/UDPMulticast.h"
#include "vOvi/vOviLink.h"
#include "vOvi/vOviNetwork.h"

#define TAG "Logics"

namespace {

struct SerialCarrier {
  LogicBlock* block;
  CARRIER_LINE Carrier;
  wString Port;
  uint32_t Baud;
  uint8_t Parity;
  uint32_t StopBits;
  uint32_t DataBits;
  Serial port;
  uint8_t refusalLogged;
};
const LogicsPin kSerialOutputs[] = {LOGICS_PIN(SerialCarrier, "CARRIER_LINE", "Carrier", Carrier)};

struct TCPCarrier {
  LogicBlock* block;
  CARRIER_LINE Carrier;
  uint8_t Error;
  TCPClient* client;
};
const LogicsPin kTcpOutputs[] = {
    LOGICS_PIN(TCPCarrier, "CARRIER_LINE", "Carrier", Carrier),
    LOGICS_PIN(TCPCarrier, "BOOL", "Error", Error),
};

struct UDPDataLink {
  LogicBlock* block;
  NETWORK_LINE Network;
  uint8_t Error;
  UDPEndpoint* endpoint;  // a UDPBroadcast or a UDPMulticast
  uint8_t multicast;
};
const LogicsPin kUdpOutputs[] = {
    LOGICS_PIN(UDPDataLink, "NETWORK_LINE", "Network", Network),
    LOGICS_PIN(UDPDataLink, "BOOL", "Error", Error),
};

struct DataLink {
  LogicBlock* block;
  LogicSlot CarrierIn;
  LogicSlot DisableRX;
  LogicSlot DisableTX;
  NETWORK_LINE Network;
  uint8_t Error;
  StateMachineTask* task;
  vOviLink link;
  uint8_t initialised;
};
const LogicsPin kLinkInputs[] = {
    LOGICS_PIN(DataLink, "CARRIER_LINE", "Carrier", CarrierIn),
    LOGICS_PIN(DataLink, "BOOL", "DisableRX", DisableRX),
    LOGICS_PIN(DataLink, "BOOL", "DisableTX", DisableTX),
};
const LogicsPin kLinkOutputs[] = {
    LOGICS_PIN(DataLink, "NETWORK_LINE", "Network", Network),
    LOGICS_PIN(DataLink, "BOOL", "Error", Error),
};

struct Network {
  LogicBlock* block;
  LogicSlot NetworkIn;
  NETWORK_LINE NetworkOut;
  uint8_t Error;
  vOviNetwork* network;
};
const LogicsPin kNetworkInputs[] = {LOGICS_PIN(Network, "NETWORK_LINE", "Network", NetworkIn)};
const LogicsPin kNetworkOutputs[] = {
    LOGICS_PIN(Network, "NETWORK_LINE", "Network", NetworkOut),
    LOGICS_PIN(Network, "BOOL", "Error", Error),
};

// The number under key, or the default for a missing or non-numeric one.
uint32_t numberOf(LogicBlock* block, const char* key, uint32_t fallback) {
  double d = fallback;
  if (LogicBlock_GetConstant_WLDEC(block, key, &d) == 0 || !(d >= 0 && d < 4294967296.0)) return fallback;
  return (uint32_t)d;
}

// 1 when path names the same device as one of the lines the controller drives.
int isControllerLine(const char* path, const struct stat* st) {
  for (const char* own : {PLATFORM_PATH_TTY_BOARD, PLATFORM_PATH_TTY_PANEL}) {
    const char* resolved = Platform_Path(own);
    if (resolved == NULL) continue;
    if (strcmp(resolved, path) == 0) return 1;
    struct stat o;
    if (stat(resolved, &o) == 0 && S_ISCHR(o.st_mode) && o.st_rdev == st->st_rdev) return 1;
  }
  return 0;
}

// The carrier's Open: only a character device that is not the board's or
// the panel's line; a refusal fails like a missing port, so the data link
// simply retries.
int serialOpen(void* context) {
  Serial* port = (Serial*)context;
  const char* path = port->device.text != NULL ? port->device.text : "";
  struct stat st;
  if (path[0] == 0 || stat(path, &st) != 0 || !S_ISCHR(st.st_mode) || isControllerLine(path, &st)) {
    SerialCarrier* owner = (SerialCarrier*)((char*)port - offsetof(SerialCarrier, port));
    if (!owner->refusalLogged) {
      owner->refusalLogged = 1;
      NLOG(NLOG_WRN, TAG, "LogicsSerialCarrier: refused port \"%s\": not a character device of its own", path);
    }
    return -1;
  }
  return Serial_Open(port);
}
int serialFlushRX(void* context) { return Serial_FlushRX((Serial*)context); }
int serialFlushTX(void* context) { return Serial_FlushTX((Serial*)context); }
int serialBaud(void* context) { return Serial_GetBaudRate((const Serial*)context); }

int tcpOpen(void* context) { return TCPClient_Connect((TCPClient*)context); }
int tcpRead(void* context, void* buffer, int size) { return TCPClient_Read((TCPClient*)context, buffer, size); }
int tcpWrite(void* context, const void* data, int length) {
  return TCPClient_Write((TCPClient*)context, data, length);
}
int tcpClose(void* context) { return TCPClient_Disconnect((TCPClient*)context); }

void linkTask(StateMachineTask* task, uint64_t now) {
  DataLink* d = (DataLink*)task->context;
  if (d != NULL && d->initialised) vOviLink_Work(&d->link, NULL, now);
}

}  // namespace

// --- SerialCarrier --------------------------------------------------------------------------------

int Logics_SerialCarrier_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_SerialCarrier_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kSerialOutputs, 1, context, type, name, out);
}

int Logics_SerialCarrier_Initialize(LogicBlock* block, void** context) {
  SerialCarrier* s = LOGICS_NEW_CONTEXT(SerialCarrier, SerialCarrier, block);
  if (s == NULL) return -1;
  const char* path = "";
  LogicBlock_GetConstant_STRING(block, "Port", &path);
  s->Baud = numberOf(block, "Baud", 115200);
  s->StopBits = numberOf(block, "StopBits", 1);
  s->DataBits = numberOf(block, "DataBits", 8);
  json_t* parity = NULL;
  if (LogicBlock_GetConstant(block, "Parity", &parity) != 0 && json_is_boolean(parity)) s->Parity = json_is_true(parity);
  if (wString_Initialize(&s->Port, 8) != 0 || wString_Set(&s->Port, path) != 0 ||
      Serial_Initialize(&s->port, path, (int)s->Baud, s->Parity ? 'y' : 'n', (uint8_t)s->DataBits,
                        (uint8_t)s->StopBits) != 0) {
    wString_Dispose(&s->Port);
    WAllocator_Free(s);
    return -1;
  }
  s->Carrier = CARRIER_LINE{&s->port,       serialOpen,        serialFlushRX, serialFlushTX, Serial_PortRead,
                            Serial_PortWrite, Serial_PortClose, serialBaud};
  *context = s;
  return 0;
}

void Logics_SerialCarrier_Work(void* context, double now, int32_t tick) {}

void Logics_SerialCarrier_Dispose(void* context) {
  SerialCarrier* s = (SerialCarrier*)context;
  Serial_Dispose(&s->port);
  wString_Dispose(&s->Port);
  WAllocator_Free(s);
}

// --- TCPCarrier -----------------------------------------------------------------------------------

int Logics_TCPCarrier_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_TCPCarrier_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kTcpOutputs, LOGICS_PIN_COUNT(kTcpOutputs), context, type, name, out);
}

int Logics_TCPCarrier_Initialize(LogicBlock* block, void** context) {
  TCPCarrier* t = LOGICS_NEW_CONTEXT(TCPCarrier, TCPCarrier, block);
  if (t == NULL) return -1;
  const char* address = "";
  LogicBlock_GetConstant_STRING(block, "Address", &address);
  uint32_t port = numberOf(block, "Port", 80);
  if (TCPClient_InitializePtr(address, (uint16_t)port, &t->client) != 0 || t->client == NULL) {
    t->client = NULL;
    t->Error = 1;  // the record stays empty: no context, no functions
  } else {
    t->Carrier = CARRIER_LINE{t->client, tcpOpen, NULL, NULL, tcpRead, tcpWrite, tcpClose, NULL};
  }
  *context = t;
  return 0;
}

void Logics_TCPCarrier_Work(void* context, double now, int32_t tick) {}

void Logics_TCPCarrier_Dispose(void* context) {
  TCPCarrier* t = (TCPCarrier*)context;
  if (t->client != NULL) TCPClient_DisposePtr(&t->client);
  WAllocator_Free(t);
}

// --- UDPDataLink ----------------------------------------------------------------------------------

int Logics_UDPDataLink_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_UDPDataLink_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kUdpOutputs, LOGICS_PIN_COUNT(kUdpOutputs), context, type, name, out);
}

int Logics_UDPDataLink_Initialize(LogicBlock* block, void** context) {
  UDPDataLink* u = LOGICS_NEW_CONTEXT(UDPDataLink, UDPDataLink, block);
  if (u == NULL) return -1;
  const char* group = "";
  LogicBlock_GetConstant_STRING(block, "GroupIP", &group);
  uint16_t port = (uint16_t)numberOf(block, "Port", 47241);
  u->multicast = group[0] != 0;
  int rc = u->multicast ? UDPMulticast_InitializePtr(group, port, &u->endpoint)
                        : UDPBroadcast_InitializePtr("", port, &u->endpoint);
  if (rc != 0 || u->endpoint == NULL) {
    NLOG(NLOG_ERR, TAG, "LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i",
         u->multicast ? "UDPMulticast" : "UDPBroadcast", rc);
    u->endpoint = NULL;
    u->Error = 1;
  }
  *context = u;
  return 0;
}

void Logics_UDPDataLink_Work(void* context, double now, int32_t tick) {
  UDPDataLink* u = (UDPDataLink*)context;
  if (u->Error) return;
  NETWORK_LINE_CopyUpper(&u->Network, &u->endpoint->upper);
  u->Network.lowerContext = u->endpoint;
  u->Network.lowerGetMaxSize = u->multicast ? UDPMulticast_GetMaxSize : UDPBroadcast_GetMaxSize;
  uint64_t ms = now > 0 ? (uint64_t)(now * 1000.0) : 0;
  if (u->multicast)
    UDPMulticast_Work(u->endpoint, ms);
  else
    UDPBroadcast_Work(u->endpoint, ms);
}

void Logics_UDPDataLink_Dispose(void* context) {
  UDPDataLink* u = (UDPDataLink*)context;
  if (u->endpoint != NULL) {
    if (u->multicast)
      UDPMulticast_DisposePtr(&u->endpoint);
    else
      UDPBroadcast_DisposePtr(&u->endpoint);
  }
  WAllocator_Free(u);
}

// --- vOviDataLink ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(vOviDataLink, kLinkInputs, kLinkOutputs)

int Logics_vOviDataLink_Initialize(LogicBlock* block, void** context) {
  DataLink* d = LOGICS_NEW_CONTEXT(DataLink, vOviDataLink, block);
  if (d == NULL) return -1;
  *context = d;
  return 0;
}

void Logics_vOviDataLink_Work(void* context, double now, int32_t tick) {
  DataLink* d = (DataLink*)context;
  if (d->Error) return;
  if (!d->initialised) {
    const CARRIER_LINE* c = (const CARRIER_LINE*)d->CarrierIn;
    if (c == NULL || c->Read == NULL || c->Write == NULL) return;  // no usable carrier: nothing starts
    if (vOviLink_Initialize(&d->link, c->context, c->Open, c->Read, c->Write, c->Close) != 0) {
      d->Error = 1;
      return;
    }
    d->task = StateMachineWorker_CreatePrio(d, linkTask);
    if (d->task == NULL) {
      vOviLink_Dispose(&d->link);
      d->Error = 1;
      return;
    }
    d->initialised = 1;
  }
  NETWORK_LINE_CopyUpper(&d->Network, &d->link.upper);
  d->Network.lowerContext = &d->link;
  d->Network.lowerGetMaxSize = vOviLink_GetMaxSize;
  if (d->DisableRX != NULL) d->link.rx.enabled = *(const uint8_t*)d->DisableRX == 0 ? 1 : 0;
  if (d->DisableTX != NULL) d->link.tx.enabled = *(const uint8_t*)d->DisableTX == 0 ? 1 : 0;
}

void Logics_vOviDataLink_Dispose(void* context) {
  DataLink* d = (DataLink*)context;
  if (d->task != NULL) StateMachineWorker_DeleteTask(d->task);
  if (d->initialised) vOviLink_Dispose(&d->link);
  WAllocator_Free(d);
}

// --- vOviNetwork ----------------------------------------------------------------------------------

LOGICS_PIN_OPS(vOviNetwork, kNetworkInputs, kNetworkOutputs)

int Logics_vOviNetwork_Initialize(LogicBlock* block, void** context) {
  Network* n = LOGICS_NEW_CONTEXT(Network, vOviNetwork, block);
  if (n == NULL) return -1;
  if (vOviNetwork_InitializePtr(&n->network) != 0 || n->network == NULL) {
    n->network = NULL;
    n->Error = 1;
  } else {
    vOviNetwork_SetAcceptTime(n->network, 0);  // never a time source
  }
  *context = n;
  return 0;
}

void Logics_vOviNetwork_Work(void* context, double now, int32_t tick) {
  Network* n = (Network*)context;
  if (n->Error) return;
  if (n->NetworkIn != NULL) {
    NETWORK_LINE* below = (NETWORK_LINE*)n->NetworkIn;
    below->upperContext = n->network;
    below->upperNextMessage = vOviNetwork_NextMessage;
    below->upperMessageReceived = vOviNetwork_MessageReceived;
    below->upperReserved = NULL;
    n->network->lower.context = below->lowerContext;
    n->network->lower.GetMaxSize = below->lowerGetMaxSize;
  }
  NETWORK_LINE_CopyUpper(&n->NetworkOut, &n->network->upper);
  n->NetworkOut.lowerContext = n->network;
  n->NetworkOut.lowerGetMaxSize = vOviNetwork_GetMaxSize;
}

void Logics_vOviNetwork_Dispose(void* context) {
  Network* n = (Network*)context;
  if (n->network != NULL) vOviNetwork_DisposePtr(&n->network);
  WAllocator_Free(n);
}
