#include "Snapshots/SnapshotsClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "EventHooks/EventHooks.h"
#include "NLog/NLog.h"
#include "TuvoCore.h"
#include "portability/portability.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviSession.h"

#define TAG "Snapshots"

static SnapshotsClient* s_Active = NULL;

void SnapshotsClient_Initialize(SnapshotsClient* client) {
  if (client == NULL) return;
  memset(client, 0, sizeof *client);
  client->nextRequestId = 1;
  client->needsHello = 1;
  s_Active = client;
}

SnapshotsClient* SnapshotsClient_Active(void) { return s_Active; }

void SnapshotsClient_Detach(SnapshotsClient* client) {
  if (client != NULL && s_Active == client) s_Active = NULL;
}

static vOviSession* Session(const SnapshotsClient* client) {
  return client->session != NULL ? client->session->session : NULL;
}

int32_t SnapshotsClient_SessionEvent(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* argument) {
  SnapshotsClient* client = (SnapshotsClient*)entry->context;
  if (client == NULL) return 0;
  switch (event) {
    case vOviSession_Event_Encrypted:
      client->encrypted = (vOviSession*)argument;
      client->needsHello = 1;
      client->encryptions++;
      break;
    case vOviSession_Event_EncryptFailed:
    case vOviSession_Event_ChildExpired:
      client->encrypted = NULL;
      break;
    case vOviSession_Event_Disposed:
      EventHooks_Unhook(hooks, entry);
      client->hook = NULL;
      client->encrypted = NULL;
      client->session = NULL;
      break;
    default:
      break;
  }
  return 0;
}

static void CloseSession(SnapshotsClient* client) {
  vOviSession* s = Session(client);
  if (s != NULL) {
    if (client->hook != NULL) EventHooks_Unhook(&s->hooks, client->hook);
    vOviSession_RemoveCallbacks(s, client);
  }
  client->hook = NULL;
  client->encrypted = NULL;
  if (client->session != NULL && client->network != NULL && g_CloudClient != NULL)
    CloudClientNetwork_CloseSession(client->network, client->session);
  client->session = NULL;
  if (client->networkOwned && client->network != NULL && g_CloudClient != NULL)
    CloudClient_RemoveNetwork(NULL, &client->network);
  client->network = NULL;
  client->networkOwned = 0;
}

static int OpenSession(SnapshotsClient* client) {
  if (g_CloudClient == NULL) return -1;
  char text[64];
  ComValue networkId, remote, function, channel;
  ComValue_Clear(&networkId);
  ComValue_Clear(&remote);
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  snprintf(text, sizeof text, "UUID(%s)", client->networkId);
  if (ComValue_Parse(text, &networkId) <= 0 || networkId.type != ComValue_Type_UUID) return -2;
  CloudClientNetwork* network = NULL;
  if (CloudClient_GetNetwork(NULL, &networkId, &network) != 0 || network == NULL) {
    if (CloudClient_NewNetwork(NULL, &networkId, &network) != 0 || network == NULL) return -3;
    client->networkOwned = 1;
  }
  client->network = network;
  snprintf(text, sizeof text, "UUID(%s)", client->server);
  if (ComValue_Parse(text, &remote) <= 0 || remote.type != ComValue_Type_UUID) return -4;
  ComValue_SetString(&function, "Core", 0);
  ComValue_SetString(&channel, "Snapshots", 0);
  CloudClientSession* cs = NULL;
  if (CloudClientNetwork_OpenSession(network, &function, &channel, &remote, &cs) != 0 || cs == NULL ||
      cs->session == NULL)
    return -5;
  client->session = cs;
  client->hook = EventHooks_Hook(&cs->session->hooks, client, SnapshotsClient_SessionEvent);
  vOviSession_Encrypt(cs->session);
  return 0;
}

int SnapshotsClient_Open(SnapshotsClient* client, const char* server, const char* networkId) {
  if (client == NULL || server == NULL || networkId == NULL) return -1;
  s_Active = client;
  if (client->transportSend != NULL) {
    snprintf(client->server, sizeof client->server, "%s", server);
    snprintf(client->networkId, sizeof client->networkId, "%s", networkId);
    return 0;
  }
  if (client->session != NULL && strcmp(client->server, server) == 0 && strcmp(client->networkId, networkId) == 0)
    return 0;
  SnapshotsClient_Close(client);
  snprintf(client->server, sizeof client->server, "%s", server);
  snprintf(client->networkId, sizeof client->networkId, "%s", networkId);
  client->needsHello = 1;
  client->openedAt = SystemMonotonicMS(NULL);
  int r = OpenSession(client);
  if (r != 0) {
    NLOG(NLOG_WRN, TAG, "could not open a session to %s on network %s: %i", server, networkId, r);
    CloseSession(client);
  }
  return r;
}

int SnapshotsClient_Ready(const SnapshotsClient* client) {
  if (client == NULL) return 0;
  if (client->transportSend != NULL)
    return client->transportReady != NULL ? client->transportReady(client->transportContext) : 1;
  vOviSession* s = Session(client);
  return (s != NULL && client->encrypted != NULL && s->cryptoState == vOviSession_Crypto_Encrypted) ? 1 : 0;
}

int SnapshotsClient_InFlight(const SnapshotsClient* client) {
  if (client == NULL) return 0;
  int n = 0;
  for (int i = 0; i < SNAPSHOTS_CLIENT_SLOTS; i++) n += client->pending[i].requestId != 0 ? 1 : 0;
  return n;
}

void SnapshotsClient_Deliver(SnapshotsClient* client, uint32_t requestId, int code, json_t* data, const uint8_t* raw,
                             uint32_t rawLength) {
  if (client == NULL || requestId == 0) return;
  for (int i = 0; i < SNAPSHOTS_CLIENT_SLOTS; i++) {
    if (client->pending[i].requestId != requestId) continue;
    SnapshotsClientSlot slot = client->pending[i];
    memset(&client->pending[i], 0, sizeof client->pending[i]);
    if (slot.callback != NULL) slot.callback(slot.context, slot.tag, code, data, raw, rawLength);
    return;
  }
}

static int MessageCallback(void* context, int event, ComMessage* message, void* argument, uint64_t now) {
  SnapshotsClient* client = s_Active;
  uint32_t id = (uint32_t)(uintptr_t)context;
  if (client == NULL) return 0;
  if (event == ComMessage_Event_RESPONSE) {
    ComMessage* reply = (ComMessage*)argument;
    // Only the store's own answer, decrypted on the encrypted session, is
    // one: a plain or undecryptable reply could name snapshots, chunks or
    // refusals for anyone on the route.
    if (reply == NULL || !reply->cryptography.AES_Decrypted) {
      SnapshotsClient_Deliver(client, id, SNAPSHOTS_NO_ANSWER, NULL, NULL, 0);
      return 0;
    }
    if (reply->content != ComMessage_Content_JSON) {
      SnapshotsClient_Deliver(client, id, 0, NULL, reply->body.readPtr, reply->body.unread);
      return 0;
    }
    json_t* j = ComMessage_ReadJSON(reply);
    json_t* code = json_object_get(j, "code");
    // A code beyond int is no answer: its low 32 bits could read as success.
    if (!json_is_integer(code) || json_integer_value(code) < INT32_MIN || json_integer_value(code) > INT32_MAX)
      SnapshotsClient_Deliver(client, id, SNAPSHOTS_NO_ANSWER, NULL, NULL, 0);
    else
      SnapshotsClient_Deliver(client, id, (int)json_integer_value(code), json_object_get(j, "data"), NULL, 0);
    json_decref(j);
    return 0;
  }
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR || event == ComMessage_Event_REMOVED)
    SnapshotsClient_Deliver(client, id, SNAPSHOTS_NO_ANSWER, NULL, NULL, 0);
  return 0;
}

static ComPrivateKey* DeviceKey(void) {
  const char* id = ComID_ToString(&g_TuvoCore.deviceId);
  char idText[40];
  snprintf(idText, sizeof idText, "%s", id);
  Auth_ClientKey* key = NULL;
  if (Auth_Client_GetKey(idText, &key) != 0 || key == NULL || key->privateKey == NULL) {
    key = NULL;
    if (Auth_Client_AddKey(idText, 0, &key) != 0) key = NULL;
  }
  return key != NULL ? key->privateKey : NULL;
}

static int Send(SnapshotsClient* client, const char* method, const json_t* json, const uint8_t* raw,
                uint32_t rawLength, int isSigned, SnapshotsClientCallback callback, void* context, uint32_t tag) {
  if (!SnapshotsClient_Ready(client)) return SNAPSHOTS_NOT_READY;
  int slot = -1;
  for (int i = 0; i < SNAPSHOTS_CLIENT_SLOTS && slot < 0; i++)
    if (client->pending[i].requestId == 0) slot = i;
  if (slot < 0) return -2;
  uint32_t id = client->nextRequestId++;
  if (client->nextRequestId == 0) client->nextRequestId = 1;
  client->pending[slot] = {id, callback, context, tag};
  if (client->transportSend != NULL) {
    int r = client->transportSend(client->transportContext, id, method, json, raw, rawLength, isSigned);
    if (r != 0) {
      memset(&client->pending[slot], 0, sizeof client->pending[slot]);
      return r < 0 ? r : -1;
    }
    if (raw != NULL) {
      client->bytesSent += rawLength;
    } else {
      char* text = json_dumps(json, JSON_COMPACT);
      if (text != NULL) client->bytesSent += strlen(text);
      free(text);
    }
  } else {
    vOviSession* s = Session(client);
    ComMessage* m = NULL;
    uint64_t timeout = raw != NULL ? SNAPSHOTS_CLIENT_PUT_TIMEOUT_MS : SNAPSHOTS_CLIENT_JSON_TIMEOUT_MS;
    int r = 0;
    if (raw != NULL) {
      if (vOviSession_CreateMessage(s, &s->remoteId, ComMessage_Type_Request, method, -1, &m) != 0 || m == NULL)
        r = -1;
      else if (Buffer_AddBuffer(&m->body, raw, rawLength) != 0)
        r = -2;
    } else if (vOviSession_CreateJSONMessage(s, &s->remoteId, ComMessage_Type_Request, method, json, &m) != 0 ||
               m == NULL) {
      r = -1;
    }
    ComPrivateKey* key = NULL;
    if (r == 0 && isSigned) {
      key = DeviceKey();
      if (key == NULL) {
        NLOG(NLOG_ERR, TAG, "the device key is not available, %s cannot be signed", method);
        r = -3;
      }
    }
    if (r == 0) {
      client->bytesSent += m->body.length;
      void* ctx = (void*)(uintptr_t)id;
      int sent = isSigned ? vOviSession_SendSignedMessage(s, key, m, timeout, 2, MessageCallback, ctx)
                          : vOviSession_SendMessage(s, m, timeout, 2, MessageCallback, ctx);
      if (sent != 0)
        r = -4;
      else
        m = NULL;
    }
    if (m != NULL) vOviSession_DestroyMessage(s, m);
    if (r != 0) {
      memset(&client->pending[slot], 0, sizeof client->pending[slot]);
      return r;
    }
  }
  if (isSigned && strcmp(method, "hello") == 0) client->needsHello = 0;
  return 0;
}

int SnapshotsClient_Request(SnapshotsClient* client, const char* method, const json_t* json, int isSigned,
                            SnapshotsClientCallback callback, void* context, uint32_t tag) {
  if (client == NULL || method == NULL || json == NULL) return -1;
  return Send(client, method, json, NULL, 0, isSigned, callback, context, tag);
}

int SnapshotsClient_Put(SnapshotsClient* client, const uint8_t* data, uint32_t length, SnapshotsClientCallback callback,
                        void* context, uint32_t tag) {
  if (client == NULL || data == NULL || length == 0) return -1;
  return Send(client, "put", NULL, data, length, 0, callback, context, tag);
}

void SnapshotsClient_Close(SnapshotsClient* client) {
  if (client == NULL) return;
  for (int i = 0; i < SNAPSHOTS_CLIENT_SLOTS; i++) {
    if (client->pending[i].requestId == 0) continue;
    SnapshotsClientSlot slot = client->pending[i];
    memset(&client->pending[i], 0, sizeof client->pending[i]);
    if (slot.callback != NULL) slot.callback(slot.context, slot.tag, SNAPSHOTS_NO_ANSWER, NULL, NULL, 0);
  }
  if (client->transportSend == NULL) CloseSession(client);
  client->needsHello = 1;
}

void SnapshotsClient_Forget(SnapshotsClient* client) {
  if (client == NULL) return;
  memset(client->pending, 0, sizeof client->pending);
}
