#pragma once
// The controller's one connection to the cloud router (g_CloudClient): a TCP
// client under a vOvi data link, a network layer on top (which takes the
// router's "UTC" time messages), attached to the bus "MainBus" as the interface
// "Cloud". Every cloud network the controller takes part in is a
// CloudClientNetwork with its own device on the bus transport (own id = the
// controller's device id); every conversation is a session on such a device,
// wrapped as a CloudClientSession.
//
// The client keeps the router informed: on its default network
// (0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38) the central session ("STRING(Central)",
// channel "UI8(0)", remote 53455256-0000-0000-0000-345a606ee010) sends a
// "Heartbeat" request (01 and the MD5 of the central data's JSON text) about
// 1000 ms after start and then every 10000 ms; a reply 01 xx 01 asks for the
// central data, which goes out as "Data" (Ack: 01, the hash, the text with its
// zero byte).
//
// Supervision: the data link itself reconnects after 6000 ms of silence or of
// no write progress. On top, CloudClient_CheckLink forces a reconnect when the
// link has been up 30000 ms while neither a heartbeat reply nor the end-to-end
// session has come through for 30000 ms; forced reconnects come at least 30,
// 60, 120, 240 and then 300 s apart, and the pause falls back to 30 s once, at
// least 120 s after the last forced reconnect, the end-to-end flag is 1 and a
// reply (or the link-up) lies less than 30 s back.
//
// All times are monotonic ms handed in by the caller (the task passes the
// worker's time), so tests drive the client with their own clock.
// Log tags: "CloudClient", "CloudClientNetwork", "CloudClientSession".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"

struct StateMachineTask;
struct TCPClient;
struct DataLink;
struct vOviNetwork;
struct vOviDevice;
struct vOviSession;
struct BridgeInterface;

#define CLOUDCLIENT_DEFAULT_PORT 8080
#define CLOUDCLIENT_DEFAULT_NETWORK "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)"
#define CLOUDCLIENT_CENTRAL_FUNCTION "STRING(Central)"
#define CLOUDCLIENT_CENTRAL_CHANNEL "UI8(0)"
#define CLOUDCLIENT_CENTRAL_REMOTE "UUID(53455256-0000-0000-0000-345a606ee010)"
#define CLOUDCLIENT_INTERFACE_NAME "Cloud"
#define CLOUDCLIENT_SLOW_WORK_MS 100
#define CLOUDCLIENT_FIRST_HEARTBEAT_MS 1000
#define CLOUDCLIENT_HEARTBEAT_MS 10000
#define CLOUDCLIENT_HEARTBEAT_TIMEOUT_MS 5000
#define CLOUDCLIENT_DATA_TIMEOUT_MS 10000
#define CLOUDCLIENT_SILENCE_LIMIT_MS 30000
#define CLOUDCLIENT_BACKOFF_MIN_MS 30000
#define CLOUDCLIENT_BACKOFF_MAX_MS 300000
#define CLOUDCLIENT_BACKOFF_RESET_MS 120000
#define CLOUDCLIENT_HASH_SIZE 16

typedef struct CloudClient CloudClient;
typedef struct CloudClientNetwork CloudClientNetwork;
typedef struct CloudClientSession CloudClientSession;

struct CloudClientSession {
  uint8_t initialized;
  CloudClientNetwork* network;
  struct vOviSession* session;
};

struct CloudClientNetwork {
  uint8_t initialized;
  uint8_t heapOwned;
  CloudClient* client;
  ComValue networkId;
  struct vOviDevice* device;  // on the main bus's transport
  LinkedList sessions;        // CloudClientSession*
};

struct CloudClient {
  uint8_t initialized;
  uint8_t heapOwned;
  // Read on every main-loop pass (the work pass and the link check), so they
  // share the record's first cache line.
  uint8_t dataRequested;
  struct DataLink* dataLink;
  uint64_t nextSlowWork;
  uint64_t linkUpSince;         // 0 while the link is not connected
  uint64_t endToEndBadSince;    // 0 while the end-to-end flag is 1
  uint64_t lastHeartbeatReply;
  uint64_t backoff;
  struct TCPClient* tcp;
  struct vOviNetwork* network;
  struct BridgeInterface* busInterface;  // "Cloud" on the main bus
  ComValue deviceId;                     // own id of every cloud network's device
  LinkedList networks;                   // CloudClientNetwork*, the default network included
  struct StateMachineTask* task;         // priority task: CloudClient_Work every pass
  json_t* centralData;                   // filled by the core
  uint8_t centralDataHash[CLOUDCLIENT_HASH_SIZE];
  CloudClientNetwork* defaultNetwork;
  CloudClientSession* centralSession;
  uint64_t nextHeartbeat;       // 0 until the first slow pass
  uint64_t earliestForcedReconnect;
  uint64_t lastForcedReconnect;
  uint32_t forcedReconnects;
  // Counters (diagnostics).
  uint32_t heartbeatsSent;
  uint32_t heartbeatReplies;
  uint32_t dataSent;
};

extern CloudClient* g_CloudClient;
extern CloudClientNetwork* g_CloudNetwork;

// --- client -----------------------------------------------------------------
// 1 when g_CloudClient exists; -1 creation failed; 0 created. deviceId: the
// controller's id (a UUID value). Needs the bus handler (BridgeHandler_Initialize).
int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* deviceId);
// 0; -1 no memory; -2 the initialiser failed.
int CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* deviceId, CloudClient** out);
// Builds and wires the stack; 0 (a layer that cannot be made stays empty).
int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* deviceId);
// client NULL: the global one. 0; -1 without a client; -2 creation failed.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// 0 found; 1 not found; -1 without a client.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Unlinks and destroys the network (its sessions too) and clears the pointer.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
void CloudClient_WorkNetworks(CloudClient* client);
// One pass: the data link every pass, the rest at most every 100 ms.
void CloudClient_Work(CloudClient* client, void* unused, uint64_t now);
void CloudClient_TaskWork(struct StateMachineTask* task, uint64_t now);
// Recomputes the hash over the JSON text of the central data. 0; -1 no text.
int CloudClient_CentralData_Updated(CloudClient* client);
// Replaces the central data (a reference is taken; NULL: an empty object) and
// recomputes the hash. 0, -1.
int CloudClient_SetCentralData(CloudClient* client, json_t* data);
// Link supervision, every main-loop pass; endToEnd: the auth client's online flag.
void CloudClient_CheckLink(CloudClient* client, int endToEnd, uint64_t now);
// 0 while the link is down; else ms since the later of link-up and the last
// heartbeat reply.
uint64_t CloudClient_ServerSilentFor(CloudClient* client, uint64_t now);
// -1 without client or data link; 1 refused (too early); 0 done.
int CloudClient_Reconnect(CloudClient* client, const char* reason, uint64_t now);
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkId);
// 1 while the data link is connected.
int CloudClient_IsLinkUp(const CloudClient* client);
void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
void CloudClient_DisposeGlobal(void);
// The heartbeat's event callback (context: the client); always 0.
int TuvoCentralHeartbeat_Callback(void* client, int event, ComMessage* message, void* related, uint64_t now);
// 500: what the router link carries in one frame (context ignored).
int DataLink_GetMaxSize(void* dataLink, ComMessage* message);

// --- networks -----------------------------------------------------------------
// g_CloudNetwork on the global client (not listed). 0; 1 exists; -1 without a
// client; -2 failed.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkId);
// 0; -1 no memory; -2 the initialiser failed.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// The device on the main bus's transport. 0; -1 it could not be made.
int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkId);
// A session (function, channel or NULL, remote id or NULL) on the network's
// device, listed. 0; -1 failed.
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remoteId, CloudClientSession** out);
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// function NULL: any. 0 found, 1 none.
int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out);
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkId);
void CloudClientNetwork_Work(CloudClientNetwork* network);
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
void CloudClientNetwork_DisposeGlobal(void);

// --- sessions -----------------------------------------------------------------
// 0; -1 failed.
int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remoteId);
// 0; -1 no memory; -2 failed.
int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remoteId, CloudClientSession** out);
// A message addressed to the session's remote id. 0; -1.
int CloudClientSession_CreateMessage(CloudClientSession* session, int type, const char* method, int bodySize,
                                     ComMessage** out);
// 0; -1.
int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeout,
                                   int32_t retries, ComMessage_CallbackFunction callback, void* context);
// 1 without a session; 0 set; -1 not a uuid text (logged).
int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* uuidText);
// Installs context and JSON handler; clears the pull and raw handlers.
void CloudClientSession_OnMessage(CloudClientSession* session, void* context,
                                  int (*jsonReceived)(void* context, ComMessage* message, json_t* json, json_t** out,
                                                      uint64_t now));
int CloudClientSession_Work(CloudClientSession* session);
void CloudClientSession_Dispose(CloudClientSession* session);
void CloudClientSession_DisposePtr(CloudClientSession** session);
