#include "vOvi/Client/CloudClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "Bridge/Bridge.h"
#include "Buffer/Buffer.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "md5/md5.h"
#include "vOvi/DataLink.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

CloudClient* g_CloudClient = NULL;
CloudClientNetwork* g_CloudNetwork = NULL;

static CloudClient* Resolve(CloudClient* client) { return client != NULL ? client : g_CloudClient; }

static vOviTransport* BusTransport(void) {
  if (g_BusHandler == NULL || g_BusHandler->mainBus == NULL) return NULL;
  return g_BusHandler->mainBus->transport;
}

int DataLink_GetMaxSize(void* dataLink, ComMessage* message) {
  (void)dataLink;
  (void)message;
  return DATALINK_MAX_BODY;
}

// --- client -----------------------------------------------------------------

int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* deviceId) {
  if (g_CloudClient != NULL) return 1;
  CloudClient* client = NULL;
  if (CloudClient_InitializePtr(host, port, deviceId, &client) != 0 || client == NULL) return -1;
  g_CloudClient = client;
  return 0;
}

int CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* deviceId, CloudClient** out) {
  CloudClient* client = (CloudClient*)WAllocator_Alloc(sizeof(CloudClient));
  if (client == NULL) return -1;
  if (CloudClient_Initialize(client, host, port, deviceId) != 0) {
    WAllocator_Free(client);
    return -2;
  }
  client->heapOwned = 1;
  if (out != NULL) *out = client;
  return 0;
}

// The data link's connect, and then no coalescing of small writes: frames go
// out in pieces of at most 200 bytes per pass, and with Nagle's rule each piece
// after the first would wait for the router's (delayed) acknowledgement.
static int ConnectNoDelay(void* tcp) {
  int r = DataLink_TCPConnect(tcp);
  TCPClient* client = (TCPClient*)tcp;
  if (r == TRANSPORT_CONNECT_READY && client != NULL && client->socket != NULL) {
    int one = 1;
    setsockopt(Socket_GetFD(client->socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return r;
}

// Steps 2 to 4 of the wiring; the first layer that cannot be made ends it.
static void BuildStack(CloudClient* client, const char* host, uint16_t port) {
  if (TCPClient_InitializePtr(host, port, &client->tcp) != 0) {
    client->tcp = NULL;
    return;
  }
  if (DataLink_InitializePtr(&client->dataLink) != 0) {
    client->dataLink = NULL;
    return;
  }
  DataLink_SetupTCP(client->dataLink, client->tcp);
  client->dataLink->carrier.connect = ConnectNoDelay;
  if (vOviNetwork_InitializePtr(&client->network) != 0) {
    client->network = NULL;
    return;
  }
  // The router's "UTC" messages set the wall clock (a host build keeps the step
  // in process).
  vOviNetwork_SetAcceptTime(client->network, 1);
  client->dataLink->upper.context = client->network;
  client->dataLink->upper.NextMessage = vOviNetwork_NextMessage;
  client->dataLink->upper.MessageReceived = vOviNetwork_MessageReceived;
  client->dataLink->upper.HasMessage = vOviNetwork_HasMessage;
  client->network->lower.context = client->dataLink;
  client->network->lower.GetMaxSize = DataLink_GetMaxSize;
  if (g_BusHandler == NULL || g_BusHandler->mainBus == NULL ||
      Bridge_CreateInterface(g_BusHandler->mainBus, CLOUDCLIENT_INTERFACE_NAME, 0, &client->busInterface) != 0) {
    client->busInterface = NULL;
    return;
  }
  client->network->upper.context = client->busInterface;
  client->network->upper.NextMessage = BridgeInterface_NextMessage;
  client->network->upper.MessageReceived = BridgeInterface_MessageReceived;
  client->network->upper.HasMessage = BridgeInterface_HasMessage;
  // The network layer only wraps what the interface queued, so both layers
  // below it know from the queue's count alone that nothing waits.
  client->network->upper.waiting = BridgeInterface_Waiting(client->busInterface);
  client->dataLink->upper.waiting = client->network->upper.waiting;
  client->busInterface->lower.context = client->network;
  client->busInterface->lower.GetMaxSize = vOviNetwork_GetMaxSize;
}

int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* deviceId) {
  if (client == NULL) return 0;
  memset(client, 0, sizeof *client);
  if (deviceId != NULL) client->deviceId = *deviceId;
  BuildStack(client, host, port);
  client->task = StateMachineWorker_CreatePrio(client, CloudClient_TaskWork);
  LinkedList_Initialize(&client->networks);
  client->centralData = json_object();
  client->initialized = 1;

  ComValue id;
  if (ComValue_Parse(CLOUDCLIENT_DEFAULT_NETWORK, &id) > 0 &&
      CloudClient_NewNetwork(client, &id, &client->defaultNetwork) == 0) {
    ComValue function, channel, remote;
    ComValue_Parse(CLOUDCLIENT_CENTRAL_FUNCTION, &function);
    ComValue_Parse(CLOUDCLIENT_CENTRAL_CHANNEL, &channel);
    ComValue_Parse(CLOUDCLIENT_CENTRAL_REMOTE, &remote);
    CloudClientNetwork_OpenSession(client->defaultNetwork, &function, &channel, &remote, &client->centralSession);
  }
  client->backoff = CLOUDCLIENT_BACKOFF_MIN_MS;
  return 0;
}

int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  client = Resolve(client);
  if (client == NULL) return -1;
  CloudClientNetwork* network = NULL;
  if (CloudClientNetwork_InitializePtr(client, networkId, &network) != 0 || network == NULL) return -2;
  if (LinkedList_AddLast(&client->networks, network) != 0) {
    CloudClientNetwork_DisposePtr(&network);
    return -2;
  }
  if (out != NULL) *out = network;
  return 0;
}

int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  client = Resolve(client);
  if (client == NULL) return -1;
  if (networkId == NULL) return 1;
  for (LinkedListNode* n = client->networks.first; n != NULL; n = n->next) {
    CloudClientNetwork* network = (CloudClientNetwork*)n->item;
    if (ComValue_Compare(&network->networkId, networkId) == 0) {
      if (out != NULL) *out = network;
      return 0;
    }
  }
  return 1;
}

void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network) {
  client = Resolve(client);
  if (network == NULL || *network == NULL) return;
  CloudClientNetwork* victim = *network;  // network may be one of the fields cleared below
  *network = NULL;
  if (client != NULL) {
    LinkedList_Remove(&client->networks, victim);
    if (client->defaultNetwork == victim) {
      client->defaultNetwork = NULL;
      client->centralSession = NULL;
    }
  }
  if (g_CloudNetwork == victim) g_CloudNetwork = NULL;
  CloudClientNetwork_DisposePtr(&victim);
}

void CloudClient_WorkNetworks(CloudClient* client) {
  client = Resolve(client);
  if (client == NULL) return;
  for (LinkedListNode* n = client->networks.first; n != NULL;) {
    LinkedListNode* next = n->next;
    CloudClientNetwork_Work((CloudClientNetwork*)n->item);
    n = next;
  }
}

int CloudClient_IsLinkUp(const CloudClient* client) {
  if (client == NULL || client->dataLink == NULL) return 0;
  return client->dataLink->state == DataLink_State_Connected || client->dataLink->state == DataLink_State_NothingToDo;
}

// The JSON text of the central data ("Data" carries exactly this text); NULL
// when there is none. Release with jansson_FreeText.
static char* CentralText(CloudClient* client) {
  return client->centralData != NULL ? json_dumps(client->centralData, 0) : NULL;
}

static void SendCentralData(CloudClient* client) {
  char* text = CentralText(client);
  if (text == NULL) return;
  // The hash goes out with the text it was made from, so the router can always
  // check one against the other, even when the data changed without a rebuild
  // notice; the next heartbeat then carries the same hash.
  MD5_Hash(text, strlen(text), client->centralDataHash);
  ComMessage* m = NULL;
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Ack, "Data", -1, &m) != 0 ||
      m == NULL) {
    jansson_FreeText(text);
    return;
  }
  m->background = 1;  // replies to the clients waiting on the link go first, for a moment
  int fill = Buffer_AddUInt8(&m->body, 1);
  if (fill == 0) fill = Buffer_AddBuffer(&m->body, client->centralDataHash, CLOUDCLIENT_HASH_SIZE);
  if (fill == 0) fill = Buffer_AddString(&m->body, text);
  jansson_FreeText(text);
  if (fill != 0 ||
      CloudClientSession_SendMessage(client->centralSession, m, CLOUDCLIENT_DATA_TIMEOUT_MS, 1, NULL, NULL) != 0) {
    vOviSession_DestroyMessage(client->centralSession->session, m);
    return;
  }
  client->dataRequested = 0;
  client->dataSent++;
}

static void SendHeartbeat(CloudClient* client) {
  if (client->centralSession == NULL) return;
  ComMessage* m = NULL;
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Request, "Heartbeat",
                                       1 + CLOUDCLIENT_HASH_SIZE, &m) != 0 ||
      m == NULL)
    return;
  m->background = 1;  // as the central data
  if (Buffer_AddUInt8(&m->body, 1) != 0 ||
      Buffer_AddBuffer(&m->body, client->centralDataHash, CLOUDCLIENT_HASH_SIZE) != 0 ||
      CloudClientSession_SendMessage(client->centralSession, m, CLOUDCLIENT_HEARTBEAT_TIMEOUT_MS, 1,
                                     TuvoCentralHeartbeat_Callback, client) != 0) {
    vOviSession_DestroyMessage(client->centralSession->session, m);
    return;
  }
  client->heartbeatsSent++;
}

void CloudClient_Work(CloudClient* client, void* unused, uint64_t now) {
  (void)unused;
  client = Resolve(client);
  if (client == NULL || !client->initialized) return;
  if (client->dataLink != NULL) DataLink_Work(client->dataLink, NULL, now);
  if (CloudClient_IsLinkUp(client)) {
    if (client->linkUpSince == 0) client->linkUpSince = now;
  } else {
    client->linkUpSince = 0;
  }
  if (now < client->nextSlowWork) return;
  client->nextSlowWork = now + CLOUDCLIENT_SLOW_WORK_MS;
  CloudClient_WorkNetworks(client);
  if (client->dataRequested) {
    if (client->centralSession != NULL) SendCentralData(client);
    return;  // heartbeats wait while the data is asked for
  }
  if (client->nextHeartbeat != 0 && now < client->nextHeartbeat) return;
  if (client->nextHeartbeat == 0) {
    client->nextHeartbeat = now + CLOUDCLIENT_FIRST_HEARTBEAT_MS;
    return;
  }
  client->nextHeartbeat = now + CLOUDCLIENT_HEARTBEAT_MS;
  SendHeartbeat(client);
}

void CloudClient_TaskWork(StateMachineTask* task, uint64_t now) {
  CloudClient_Work(task != NULL ? (CloudClient*)task->context : NULL, NULL, now);
}

int CloudClient_CentralData_Updated(CloudClient* client) {
  client = Resolve(client);
  if (client == NULL) return -1;
  char* text = CentralText(client);
  if (text == NULL) return -1;
  MD5_Hash(text, strlen(text), client->centralDataHash);
  jansson_FreeText(text);
  return 0;
}

int CloudClient_SetCentralData(CloudClient* client, json_t* data) {
  client = Resolve(client);
  if (client == NULL) return -1;
  json_t* next = data != NULL ? json_incref(data) : json_object();
  if (next == NULL) return -1;
  json_decref(client->centralData);
  client->centralData = next;
  return CloudClient_CentralData_Updated(client);
}

int TuvoCentralHeartbeat_Callback(void* context, int event, ComMessage* message, void* related, uint64_t now) {
  (void)message;
  CloudClient* client = (CloudClient*)context;
  if (client == NULL || event != ComMessage_Event_RESPONSE) return 0;
  client->lastHeartbeatReply = now;
  client->heartbeatReplies++;
  ComMessage* response = (ComMessage*)related;
  if (response != NULL && response->body.unread >= 3) {
    const uint8_t* p = Buffer_GetReadPtr(&response->body);
    if (p[0] == 1 && p[2] == 1) client->dataRequested = 1;
  }
  return 0;
}

uint64_t CloudClient_ServerSilentFor(CloudClient* client, uint64_t now) {
  client = Resolve(client);
  if (client == NULL || client->linkUpSince == 0) return 0;
  uint64_t since = client->linkUpSince > client->lastHeartbeatReply ? client->linkUpSince : client->lastHeartbeatReply;
  return since < now ? now - since : 0;
}

void CloudClient_CheckLink(CloudClient* client, int endToEnd, uint64_t now) {
  client = Resolve(client);
  if (client == NULL || client->dataLink == NULL) return;
  if (endToEnd) {
    // No bad time, so nothing can force a reconnect: only the back-off may
    // fall back (the usual pass: it is already at its least).
    client->endToEndBadSince = 0;
    if (client->linkUpSince == 0 || client->backoff <= CLOUDCLIENT_BACKOFF_MIN_MS) return;
    if (CloudClient_ServerSilentFor(client, now) < CLOUDCLIENT_SILENCE_LIMIT_MS &&
        now - client->lastForcedReconnect >= CLOUDCLIENT_BACKOFF_RESET_MS)
      client->backoff = CLOUDCLIENT_BACKOFF_MIN_MS;
    return;
  }
  if (client->endToEndBadSince == 0) client->endToEndBadSince = now;
  if (client->linkUpSince == 0) return;
  uint64_t up = now > client->linkUpSince ? now - client->linkUpSince : 0;
  uint64_t silent = CloudClient_ServerSilentFor(client, now);
  uint64_t bad = 0;
  if (client->endToEndBadSince != 0) {
    uint64_t since =
        client->linkUpSince > client->endToEndBadSince ? client->linkUpSince : client->endToEndBadSince;
    bad = now > since ? now - since : 0;
  }
  if (up >= CLOUDCLIENT_SILENCE_LIMIT_MS && silent >= CLOUDCLIENT_SILENCE_LIMIT_MS &&
      bad >= CLOUDCLIENT_SILENCE_LIMIT_MS)
    CloudClient_Reconnect(client, "no server reply end to end on a live link", now);
}

int CloudClient_Reconnect(CloudClient* client, const char* reason, uint64_t now) {
  client = Resolve(client);
  if (client == NULL || client->dataLink == NULL) return -1;
  if (now < client->earliestForcedReconnect) return 1;
  if (client->backoff < CLOUDCLIENT_BACKOFF_MIN_MS) client->backoff = CLOUDCLIENT_BACKOFF_MIN_MS;
  client->forcedReconnects++;
  NLOG(NLOG_WRN, "CloudClient", "Forcing router reconnect #%u: %s (next forced reconnect earliest in %u s)",
       client->forcedReconnects, reason != NULL ? reason : "-", (unsigned)(client->backoff / 1000));
  DataLink_Reconnect(client->dataLink);
  client->linkUpSince = 0;
  client->lastForcedReconnect = now;
  client->earliestForcedReconnect = now + client->backoff;
  client->backoff *= 2;
  if (client->backoff > CLOUDCLIENT_BACKOFF_MAX_MS) client->backoff = CLOUDCLIENT_BACKOFF_MAX_MS;
  return 0;
}

void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkId) {
  client = Resolve(client);
  if (client != NULL && client->busInterface != NULL) BridgeInterface_SetNetworkID(client->busInterface, networkId);
}

void CloudClient_Dispose(CloudClient* client) {
  client = Resolve(client);
  if (client == NULL || !client->initialized) return;
  if (client->defaultNetwork != NULL) {
    if (client->centralSession != NULL)
      CloudClientNetwork_CloseSession(client->defaultNetwork, client->centralSession);
    client->centralSession = NULL;
    CloudClient_RemoveNetwork(client, &client->defaultNetwork);
  }
  StateMachineWorker_DeleteTask(client->task);
  client->task = NULL;
  CloudClientNetwork* network;
  while ((network = (CloudClientNetwork*)LinkedList_RemoveFirst(&client->networks)) != NULL) {
    if (g_CloudNetwork == network) g_CloudNetwork = NULL;
    CloudClientNetwork_DisposePtr(&network);
  }
  // The core's own network is not listed but lives on this client's bus: it
  // goes now, while its device still exists.
  if (g_CloudNetwork != NULL && g_CloudNetwork->client == client) CloudClientNetwork_DisposePtr(&g_CloudNetwork);
  LinkedList_Dispose(&client->networks);
  if (client->dataLink != NULL) {
    client->dataLink->upper.context = NULL;
    client->dataLink->upper.NextMessage = NULL;
    client->dataLink->upper.MessageReceived = NULL;
    client->dataLink->upper.HasMessage = NULL;
    client->dataLink->upper.waiting = NULL;
  }
  vOviNetwork_DisposePtr(&client->network);
  if (client->busInterface != NULL) {
    Bridge* bus = client->busInterface->bus;
    Bridge_DestroyInterface(bus, &client->busInterface);
  }
  DataLink_DisposePtr(&client->dataLink);
  TCPClient_DisposePtr(&client->tcp);
  BridgeHandler_Dispose();
  json_decref(client->centralData);
  client->centralData = NULL;
  client->initialized = 0;
}

void CloudClient_DisposePtr(CloudClient** client) {
  if (client == NULL || *client == NULL) return;
  CloudClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = NULL;
}

void CloudClient_DisposeGlobal(void) {
  CloudClient* client = g_CloudClient;
  if (client == NULL) return;
  CloudClient_Dispose(client);
  WAllocator_Free(client);
  g_CloudClient = NULL;
}

// --- networks -----------------------------------------------------------------

int CloudClientNetwork_InitializeGlobal(const ComValue* networkId) {
  if (g_CloudNetwork != NULL) return 1;
  if (g_CloudClient == NULL) return -1;
  int r = CloudClientNetwork_InitializePtr(g_CloudClient, networkId, &g_CloudNetwork);
  if (r != 0) {
    NLOG(NLOG_ERR, "CloudClientNetwork", "CloudClientNetwork_InitializePtr: %i", r);
    g_CloudNetwork = NULL;
    return -2;
  }
  return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  CloudClientNetwork* network = (CloudClientNetwork*)WAllocator_Alloc(sizeof(CloudClientNetwork));
  if (network == NULL) return -1;
  int r = CloudClientNetwork_Initialize(network, client, networkId);
  if (r != 0) {
    NLOG(NLOG_ERR, "CloudClientNetwork", "CloudClientNetwork_Initialize: %i", r);
    WAllocator_Free(network);
    return -2;
  }
  network->heapOwned = 1;
  if (out != NULL) *out = network;
  return 0;
}

int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkId) {
  if (network == NULL) return -1;
  memset(network, 0, sizeof *network);
  network->client = client;
  if (networkId != NULL) network->networkId = *networkId;
  LinkedList_Initialize(&network->sessions);
  vOviTransport* transport = BusTransport();
  int r = transport != NULL ? vOviTransport_CreateDevice(transport, client != NULL ? &client->deviceId : NULL,
                                                         &network->networkId, &network->device)
                            : -3;
  if (r != 0 || network->device == NULL) {
    NLOG(NLOG_ERR, "CloudClientNetwork", "vOviTransport_CreateDevice: %i", r);
    network->device = NULL;
    return -1;
  }
  network->initialized = 1;
  return 0;
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remoteId, CloudClientSession** out) {
  if (network == NULL) return -1;
  CloudClientSession* session = NULL;
  int r = CloudClientSession_InitializePtr(network, function, channel, remoteId, &session);
  if (r != 0 || session == NULL) {
    NLOG(NLOG_ERR, "CloudClientSession", "CloudClientSession_InitializePtr: %i", r);
    return -1;
  }
  if (LinkedList_AddLast(&network->sessions, session) != 0) {
    NLOG(NLOG_ERR, "CloudClientSession", "CloudClientSession_InitializePtr: %i", -3);
    CloudClientSession_DisposePtr(&session);
    return -1;
  }
  if (out != NULL) *out = session;
  return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session) {
  if (network == NULL || session == NULL) return;
  LinkedList_Remove(&network->sessions, session);
  CloudClientSession_DisposePtr(&session);
}

int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out) {
  if (network == NULL) return 1;
  for (LinkedListNode* n = network->sessions.first; n != NULL; n = n->next) {
    CloudClientSession* s = (CloudClientSession*)n->item;
    if (function == NULL || (s->session != NULL && ComValue_Compare(&s->session->function, function) == 0)) {
      if (out != NULL) *out = s;
      return 0;
    }
  }
  return 1;
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session) {
  if (network != NULL && session != NULL) LinkedList_Remove(&network->sessions, session);
}

void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkId) {
  if (network == NULL) return;
  if (networkId != NULL) network->networkId = *networkId;
  else ComValue_Clear(&network->networkId);
  if (network->device != NULL) vOviDevice_SetNetworkID(network->device, &network->networkId);
}

void CloudClientNetwork_Work(CloudClientNetwork* network) {
  if (network == NULL) return;
  for (LinkedListNode* n = network->sessions.first; n != NULL;) {
    LinkedListNode* next = n->next;
    CloudClientSession_Work((CloudClientSession*)n->item);
    n = next;
  }
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network) {
  if (network == NULL) return;
  CloudClientSession* s;
  while ((s = (CloudClientSession*)LinkedList_RemoveFirst(&network->sessions)) != NULL)
    CloudClientSession_DisposePtr(&s);
  LinkedList_Dispose(&network->sessions);
  if (network->device != NULL) {
    vOviTransport* transport = network->device->transport;
    if (transport != NULL) vOviTransport_RemoveDevice(transport, &network->device);
    network->device = NULL;
  }
  network->initialized = 0;
  network->client = NULL;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** network) {
  if (network == NULL || *network == NULL) return;
  CloudClientNetwork_Dispose(*network);
  WAllocator_Free(*network);
  *network = NULL;
}

void CloudClientNetwork_DisposeGlobal(void) { CloudClientNetwork_DisposePtr(&g_CloudNetwork); }

// --- sessions -----------------------------------------------------------------

int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remoteId) {
  if (session == NULL) return -1;
  memset(session, 0, sizeof *session);
  session->network = network;
  if (network == NULL || network->device == NULL) return -1;
  if (vOviDevice_CreateSession(network->device, NULL, function, channel, remoteId, &session->session) != 0 ||
      session->session == NULL) {
    session->session = NULL;
    return -1;
  }
  session->initialized = 1;
  return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remoteId, CloudClientSession** out) {
  CloudClientSession* session = (CloudClientSession*)WAllocator_Alloc(sizeof(CloudClientSession));
  if (session == NULL) return -1;
  if (CloudClientSession_Initialize(session, network, function, channel, remoteId) != 0) {
    WAllocator_Free(session);
    return -2;
  }
  if (out != NULL) *out = session;
  return 0;
}

int CloudClientSession_CreateMessage(CloudClientSession* session, int type, const char* method, int bodySize,
                                     ComMessage** out) {
  if (session == NULL || session->session == NULL) return -1;
  return vOviSession_CreateMessage(session->session, NULL, type, method, bodySize, out) == 0 ? 0 : -1;
}

int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeout,
                                   int32_t retries, ComMessage_CallbackFunction callback, void* context) {
  if (session == NULL || session->session == NULL) return -1;
  return vOviSession_SendMessage(session->session, message, timeout, retries, callback, context) == 0 ? 0 : -1;
}

int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* uuidText) {
  if (session == NULL || session->session == NULL) return 1;
  int r = uuidText != NULL ? uuid_Parse(&session->session->utilizer, uuidText) : -1;
  if (r != 0) {
    NLOG(NLOG_ERR, "CloudClientSession", "uuid_Parse(%s) failed: %i", uuidText != NULL ? uuidText : "", r);
    return -1;
  }
  return 0;
}

void CloudClientSession_OnMessage(CloudClientSession* session, void* context,
                                  int (*jsonReceived)(void* context, ComMessage* message, json_t* json, json_t** out,
                                                      uint64_t now)) {
  if (session == NULL || session->session == NULL) return;
  session->session->context = context;
  session->session->jsonReceived = jsonReceived;
  vOviSession_SetNextMessage(session->session, NULL);
  session->session->messageReceived = NULL;
}

int CloudClientSession_Work(CloudClientSession* session) {
  (void)session;
  return 0;
}

void CloudClientSession_Dispose(CloudClientSession* session) {
  if (session == NULL) return;
  if (session->session != NULL) {
    vOviDevice* device = session->session->device;
    if (device != NULL) vOviDevice_DestroySession(device, session->session);
    else vOviSession_Dispose(session->session);
  }
  session->session = NULL;
  session->initialized = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** session) {
  if (session == NULL || *session == NULL) return;
  CloudClientSession_Dispose(*session);
  WAllocator_Free(*session);
  *session = NULL;
}
