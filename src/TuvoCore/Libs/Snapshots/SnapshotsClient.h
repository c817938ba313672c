#pragma once
// The controller's one session to the backup store: "STRING(Core)" to the
// store's "STRING(Snapshots)" on the store's cloud network, encrypted, with at
// most 8 outstanding requests. JSON requests get a JSON reply ({"code","data"}),
// "put" carries raw chunk bytes, "get" is answered with raw bytes. Every
// request ends in exactly one callback: the reply, -1000 when no usable answer
// came (timeout, error, close, a reply that did not come decrypted), or none
// after SnapshotsClient_Forget.
// Signed requests ("hello", "access") carry the device key's signature.
#include <jansson.h>

#include <cstdint>

#define SNAPSHOTS_CLIENT_SLOTS 8
#define SNAPSHOTS_CLIENT_JSON_TIMEOUT_MS 20000
#define SNAPSHOTS_CLIENT_PUT_TIMEOUT_MS 60000
#define SNAPSHOTS_NO_ANSWER (-1000)
#define SNAPSHOTS_NOT_READY (-1001)

struct CloudClientNetwork;
struct CloudClientSession;
struct EventHookEntry;
struct vOviSession;

// (context, tag, code, data (borrowed) or NULL, raw bytes or NULL, raw length)
typedef void (*SnapshotsClientCallback)(void* context, uint32_t tag, int code, json_t* data, const uint8_t* raw,
                                        uint32_t rawLength);
// Injected transport (tests): send(context, request id, method, json, raw,
// rawLength, signed) -> 0 or an error; ready(context) -> 1 when usable.
typedef int (*SnapshotsClientSend)(void* context, uint32_t requestId, const char* method, const json_t* json,
                                   const uint8_t* raw, uint32_t rawLength, int isSigned);
typedef int (*SnapshotsClientReady)(void* context);

typedef struct SnapshotsClientSlot {
  uint32_t requestId;  // 0 = free
  SnapshotsClientCallback callback;
  void* context;
  uint32_t tag;
} SnapshotsClientSlot;

typedef struct SnapshotsClient {
  void* transportContext;
  SnapshotsClientSend transportSend;
  SnapshotsClientReady transportReady;
  struct CloudClientNetwork* network;
  uint8_t networkOwned;
  struct CloudClientSession* session;
  struct EventHookEntry* hook;
  struct vOviSession* encrypted;
  char server[40];
  char networkId[40];
  uint64_t openedAt;
  uint8_t needsHello;
  int32_t encryptions;
  SnapshotsClientSlot pending[SNAPSHOTS_CLIENT_SLOTS];
  uint32_t nextRequestId;
  uint64_t bytesSent;
} SnapshotsClient;

// Zeroes the record and makes it the active client.
void SnapshotsClient_Initialize(SnapshotsClient* client);
// 0; -1 no cloud client, -2 bad network id, -3 network not made, -4 bad
// server id, -5 session not opened (logged WRN).
int SnapshotsClient_Open(SnapshotsClient* client, const char* server, const char* networkId);
int SnapshotsClient_Ready(const SnapshotsClient* client);
// 0 sent; -1001 not ready; -2 all slots busy (or body not appended); -1 no
// message / bad arguments; -3 no device key; -4 refused by the session.
int SnapshotsClient_Request(SnapshotsClient* client, const char* method, const json_t* json, int isSigned,
                            SnapshotsClientCallback callback, void* context, uint32_t tag);
int SnapshotsClient_Put(SnapshotsClient* client, const uint8_t* data, uint32_t length, SnapshotsClientCallback callback,
                        void* context, uint32_t tag);
int SnapshotsClient_InFlight(const SnapshotsClient* client);
// Ends the request of that id with the answer; unknown ids are ignored.
void SnapshotsClient_Deliver(SnapshotsClient* client, uint32_t requestId, int code, json_t* data, const uint8_t* raw,
                             uint32_t rawLength);
// Every outstanding request ends with -1000; the session is closed; needsHello = 1.
void SnapshotsClient_Close(SnapshotsClient* client);
// Frees every slot without calling back.
void SnapshotsClient_Forget(SnapshotsClient* client);
void SnapshotsClient_Detach(SnapshotsClient* client);
SnapshotsClient* SnapshotsClient_Active(void);
// The session's event hook (context = the client): a renewed encryption sets
// needsHello again; exposed for tests.
struct EventHooks;
int32_t SnapshotsClient_SessionEvent(struct EventHooks* hooks, int32_t event, struct EventHookEntry* entry,
                                     void* argument);
