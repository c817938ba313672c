#include "Auth/Auth_Client.h"

#include <cstdio>
#include <cstring>

#include "Buffer/Buffer.h"
#include "EventHooks/EventHooks.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

#define TAG "Auth_Client"
#define KEYTAG "Auth_ClientKey"

Auth_Client* g_AuthClient = NULL;

// Back-off of saving the pinned server key: failures in a row and the number
// of coming "PubKey" requests to skip.
static uint32_t s_ServerKeySaveFailures = 0;
static uint32_t s_ServerKeySkip = 0;
// Refused "PubKey" answers in a row (no key offered, a record that does not
// parse or is not the master-signed server key): they skip requests like
// failed saves do, and only the first of a run is logged. The session layer
// asks every 5 s while the key is missing, which would otherwise be a refused
// answer and a log line every 5 s for as long as the server offers a bad key.
static uint32_t s_ServerKeyRefusals = 0;

static void clientWork(StateMachineTask* task, uint64_t now);
static void dropMails(Auth_Client* client);
static int32_t sessionEvent(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* argument);

static uint64_t monotonicNow(void) { return SystemMonotonicMS(NULL); }

// Text of a ComValue copied out of the shared buffer.
static void valueText(const ComValue* v, char* out, size_t size) {
  snprintf(out, size, "%s", v != NULL ? ComValue_ToString(v) : "NONE()");
}

static int parseBareUuid(const char* text, ComValue* out) {
  uuid u;
  if (text == NULL || uuid_ParseL(&u, text) != 36 || text[36] != 0) return -1;
  ComValue_SetUUID(out, u.data);
  return 0;
}

// --- life cycle ------------------------------------------------------------------

int Auth_Client_Initialize(Auth_Client* client) {
  if (client == NULL) return -2;
  uint8_t heap = client->heapOwned;
  memset(client, 0, sizeof *client);
  client->heapOwned = heap;
  LinkedList_Initialize(&client->keys);
  LinkedList_Initialize(&client->mails);
  if (Folder_CreateRecursive(Platform_Path(PLATFORM_PATH_CERTS)) < 0) return -1;
  if (parseBareUuid(Auth_Client_CONFIG_SERVERID, &client->serverId) != 0) {
    NLOG(NLOG_ERR, TAG, "Auth_Client: failed to parse CONFIG_SERVERID \"%s\" (must be a bare uuid)",
         Auth_Client_CONFIG_SERVERID);
    return -2;
  }
  if (parseBareUuid(Auth_Client_CONFIG_NETWORK, &client->networkId) != 0) {
    NLOG(NLOG_ERR, TAG, "Auth_Client: failed to parse CONFIG_NETWORK \"%s\" (must be a bare uuid)",
         Auth_Client_CONFIG_NETWORK);
    return -3;
  }
  client->task = StateMachineWorker_CreateTask(client, clientWork, "Auth_Client", "");
  client->nextStep = 0;
  return 0;
}

int Auth_Client_InitializePtr(Auth_Client** out) {
  if (out == NULL) return -2;
  *out = NULL;
  Auth_Client* client = (Auth_Client*)WAllocator_Calloc(sizeof(Auth_Client));
  if (client == NULL) return -1;
  client->heapOwned = 1;
  int rc = Auth_Client_Initialize(client);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Auth_Client_Initialize failed: %i — the auth client will be unavailable", rc);
    Auth_Client_Dispose(client);
    return -2;
  }
  *out = client;
  return 0;
}

int Auth_Client_InitializeGlobal(void) {
  if (g_AuthClient != NULL) return 0;
  int rc = Auth_Client_InitializePtr(&g_AuthClient);
  if (rc == -1) return -1;
  return rc != 0 ? -2 : 0;
}

static void closeCloud(Auth_Client* client);

static void closeSession(Auth_Client* client) {
  if (client->session != NULL && client->hook != NULL) EventHooks_Unhook(&client->session->hooks, client->hook);
  client->hook = NULL;
  client->encryptedSession = NULL;
  client->session = NULL;
  closeCloud(client);
}

void Auth_Client_Dispose(Auth_Client* client) {
  if (client == NULL) return;
  // Keys first: their pending callbacks live on the session's messages.
  while (client->keys.count > 0) {
    Auth_ClientKey* key = (Auth_ClientKey*)LinkedList_RemoveFirst(&client->keys);
    Auth_ClientKey_DisposePtr(&key);
  }
  LinkedList_Dispose(&client->keys);
  dropMails(client);
  if (client->session != NULL) vOviSession_RemoveCallbacks(client->session, client);
  closeSession(client);
  if (client->task != NULL) StateMachineWorker_DeleteTask(client->task);
  client->task = NULL;
  uint8_t heap = client->heapOwned;
  memset(client, 0, sizeof *client);
  if (heap) WAllocator_Free(client);
}

void Auth_Client_DisposePtr(Auth_Client** client) {
  if (client == NULL || *client == NULL) return;
  Auth_Client* c = *client;
  *client = NULL;
  Auth_Client_Dispose(c);
}

void Auth_Client_DisposeGlobal(void) { Auth_Client_DisposePtr(&g_AuthClient); }

// --- the connection ----------------------------------------------------------------

static const char* missingReason(const Auth_Client* client) {
  if (client->network == NULL) return "no cloud network could be opened";
  if (client->session == NULL) return "no session to the server could be opened";
  if (client->pubKeyTimeouts != 0) return "the server does not answer (its PubKey requests time out)";
  return "the session never became encrypted";
}

// The cloud network of the auth server (found or created) and the session on it.
static int openNetwork(Auth_Client* client) {
  if (g_CloudClient == NULL) return -1;
  CloudClientNetwork* network = NULL;
  if (CloudClient_GetNetwork(NULL, &client->networkId, &network) != 0 &&
      CloudClient_NewNetwork(NULL, &client->networkId, &network) != 0)
    return -1;
  client->network = network;
  return network != NULL ? 0 : -1;
}

static int openCloudSession(Auth_Client* client) {
  ComValue function, channel;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  ComValue_SetString(&function, "Core", 0);
  ComValue_SetString(&channel, "Auth", 0);
  CloudClientSession* cs = NULL;
  if (CloudClientNetwork_OpenSession(client->network, &function, &channel, &client->serverId, &cs) != 0 ||
      cs == NULL || cs->session == NULL)
    return -1;
  client->cloudSession = cs;
  client->session = cs->session;
  return 0;
}

static void closeCloud(Auth_Client* client) {
  if (client->cloudSession != NULL && client->network != NULL)
    CloudClientNetwork_CloseSession(client->network, client->cloudSession);
  client->cloudSession = NULL;
  if (client->network != NULL && g_CloudClient != NULL) CloudClient_RemoveNetwork(NULL, &client->network);
  client->network = NULL;
}

static void openStep(Auth_Client* client, uint64_t now) {
  client->nextStep = now + AUTH_CLIENT_STEP_MS;
  if (client->network == NULL && openNetwork(client) != 0) return;
  if (client->network != NULL && client->session == NULL) {
    if (openCloudSession(client) != 0 || client->session == NULL) return;
    client->hook = EventHooks_Hook(&client->session->hooks, client, sessionEvent);
    vOviSession_Encrypt(client->session);
  }
}

static void watchStep(Auth_Client* client, uint64_t now) {
  if (client->encryptedSession != NULL && client->session != NULL &&
      client->session->cryptoState == vOviSession_Crypto_Encrypted) {
    client->missingSince = 0;
    client->warned = 0;
    client->pubKeyTimeouts = 0;
    return;
  }
  if (client->missingSince == 0) {
    client->missingSince = now;
    client->nextWarning = now + AUTH_CLIENT_FIRST_WARNING_MS;
    return;
  }
  if (now < client->nextWarning) return;
  client->nextWarning = now + AUTH_CLIENT_WARNING_MS;
  client->warned = 1;
  char server[64], network[64];
  valueText(&client->serverId, server, sizeof server);
  valueText(&client->networkId, network, sizeof network);
  NLOG(NLOG_ERR, TAG,
       "No encrypted session to the auth server %s on network %s for %llu s: %s (%u unanswered PubKey requests). "
       "Keys this device does not hold cannot be fetched, so encryption to other services (pike, ...) will not "
       "start. Check Auth_Client_CONFIG_SERVERID and Auth_Client_CONFIG_NETWORK in config and that the server is "
       "reachable.",
       server, network, (unsigned long long)((now - client->missingSince) / 1000), missingReason(client),
       (unsigned)client->pubKeyTimeouts);
}

static void clientWork(StateMachineTask* task, uint64_t now) {
  Auth_Client* client = (Auth_Client*)task->context;
  if (client == NULL) return;
  if (now >= client->nextStep) openStep(client, now);
  watchStep(client, now);
  for (LinkedListNode* n = client->keys.first; n != NULL;) {
    LinkedListNode* next = n->next;
    Auth_ClientKey_Work((Auth_ClientKey*)n->item, now);
    n = next;
  }
}

// The server asked for the device's public key in place of accepting the
// encryption request: upload it ("SetPublicKey", Ack, no reply handling).
static void uploadPublicKey(Auth_Client* client) {
  char own[64] = "NONE()";
  vOviDevice* device = client->session != NULL ? client->session->device : NULL;
  if (device != NULL) valueText(&device->ownId, own, sizeof own);
  NLOG(NLOG_WRN, TAG, "Remote auth server wants this device public key. (%s)", own);
  Auth_ClientKey* key = NULL;
  uuid id;
  int haveKey = device != NULL && ComValue_ToUUID(&device->ownId, &id) == 0 &&
                Auth_Client_AddKey(id.text, 1, &key) == 0 && key != NULL && ComPublicKey_IsValid(key->publicKey);
  if (client->network == NULL || !haveKey) {
    NLOG(NLOG_WRN, TAG, "Warning! Remote auth server wants this device public key, but we do not have it!");
    return;
  }
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(client->session, &client->serverId, ComMessage_Type_Ack, "SetPublicKey", -1, &m) !=
          0 ||
      m == NULL)
    return;
  if (Buffer_AddUInt8(&m->body, 3) != 0 || ComPublicKey_ToBuffer(key->publicKey, &m->body, NULL) != 0) {
    vOviSession_DestroyMessage(client->session, m);
    return;
  }
  if (vOviSession_SendMessage(client->session, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_SETPUBLICKEY_ATTEMPTS,
                              NULL, NULL) != 0) {
    vOviSession_DestroyMessage(client->session, m);
    return;
  }
  client->nextStep = monotonicNow() + AUTH_CLIENT_REQUEST_TIMEOUT_MS;
}

static int32_t sessionEvent(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* argument) {
  Auth_Client* client = (Auth_Client*)entry->context;
  if (client == NULL) return 0;
  switch (event) {
    case vOviSession_Event_Encrypted:
      client->encryptedSession = (vOviSession*)argument;
      break;
    case vOviSession_Event_EncryptFailed:
    case vOviSession_Event_ChildExpired:
      client->encryptedSession = NULL;
      break;
    case vOviSession_Event_Disposed:
      // The session goes away under us; the next step opens a new one.
      EventHooks_Unhook(hooks, entry);
      client->hook = NULL;
      client->encryptedSession = NULL;
      client->session = NULL;
      client->cloudSession = NULL;
      break;
    case vOviSession_Event_WantsPublicKey:
      uploadPublicKey(client);
      break;
    default:
      break;
  }
  return 0;
}

// --- pinning the server key ----------------------------------------------------------

// The master record as a key: 0 and the record (the caller disposes it), else the
// result of loading it (logged by the caller).
static int loadMaster(ComPublicKey** out, char* masterText, size_t size) {
  *out = NULL;
  uuid master;
  int rc = ComPublicKey_GetMasterUUID(&master);
  snprintf(masterText, size, "%s", rc == 0 ? master.text : "(none)");
  if (rc != 0) return rc;
  ComPublicKey* record = NULL;
  rc = ComPublicKey_InitializePtr(master.text, COMKEY_TYPE_NONE, &record);
  if (rc <= 0 || record == NULL || !ComPublicKey_IsValid(record)) {
    ComPublicKey_DisposePtr(&record);
    return rc <= 0 ? (rc == 0 ? -1 : rc) : -1;
  }
  *out = record;
  return 0;
}

static void serverKeyRefused(void) {
  if (s_ServerKeyRefusals < AUTH_CLIENT_MAX_SAVE_FAILURES) s_ServerKeyRefusals++;
  uint32_t skip = (1u << s_ServerKeyRefusals) - 1;
  s_ServerKeySkip = skip < AUTH_CLIENT_MAX_SKIP ? skip : AUTH_CLIENT_MAX_SKIP;
}

// The first refusal of a run says why; the others only skip requests.
#define REFUSAL_LOG(level, ...) \
  if (s_ServerKeyRefusals == 0) NLOG(level, TAG, __VA_ARGS__)

static void acceptServerKey(Auth_Client* client, ComMessage* response) {
  Buffer* b = &response->body;
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadInt8(b, &code) != 0) {
    REFUSAL_LOG(NLOG_WRN, "PubKey: unreadable answer from the auth server (version %u)", (unsigned)version);
    serverKeyRefused();
    return;
  }
  if (code != 0) {
    REFUSAL_LOG(NLOG_WRN, "Auth server has no public key to offer (code=%i)", (int)code);
    serverKeyRefused();
    return;
  }
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, NULL, COMKEY_TYPE_NONE) < 0) return;
  if (ComPublicKey_FromBuffer(&record, b) != 0) {
    ComPublicKey_Dispose(&record);
    REFUSAL_LOG(NLOG_WRN, "PubKey: unreadable answer from the auth server (the key record does not parse)");
    serverKeyRefused();
    return;
  }
  uuid server;
  ComValue_ToUUID(&client->serverId, &server);
  char id[40];
  snprintf(id, sizeof id, "%s", record.uuid.text);
  ComPublicKey* master = NULL;
  char masterText[40];
  int rc;
  int refused = 1;
  if (uuid_Compare(&record.uuid, &server) != 0) {
    REFUSAL_LOG(NLOG_WRN, "Refusing server key: id is %s, expected %s", id, server.text);
  } else if ((rc = loadMaster(&master, masterText, sizeof masterText)) != 0) {
    REFUSAL_LOG(NLOG_ERR, "Master public key (%s) unavailable (result=%i) — refusing server key", masterText, rc);
  } else if (!record.isSigned || record.selfSigned) {
    REFUSAL_LOG(NLOG_WRN, "Refusing server key %s: not signed by the masterkey", id);
  } else if (ComPublicKey_Verify(&record, ComPublicKey_GetKey(master)) != 0 || !record.verified) {
    REFUSAL_LOG(NLOG_WRN, "Refusing server key %s: failed verification against the masterkey", id);
  } else if ((rc = ComPublicKey_Save(&record)) == 0) {
    refused = 0;
    s_ServerKeySaveFailures = 0;
    s_ServerKeyRefusals = 0;
    s_ServerKeySkip = 0;
  } else {
    refused = 0;
    if (s_ServerKeySaveFailures < AUTH_CLIENT_MAX_SAVE_FAILURES) s_ServerKeySaveFailures++;
    uint32_t skip = (1u << s_ServerKeySaveFailures) - 1;
    s_ServerKeySkip = skip < AUTH_CLIENT_MAX_SKIP ? skip : AUTH_CLIENT_MAX_SKIP;
    NLOG(NLOG_ERR, TAG, "ComPublicKey_Save: %i (failure %u in a row, skipping the next %u requests)", rc,
         (unsigned)s_ServerKeySaveFailures, (unsigned)s_ServerKeySkip);
  }
  if (refused) serverKeyRefused();
  ComPublicKey_DisposePtr(&master);
  ComPublicKey_Dispose(&record);
}

static int pubKeyCallback(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  Auth_Client* client = (Auth_Client*)context;
  if (client == NULL || client != g_AuthClient) return 0;
  if (event == ComMessage_Event_TIMEOUT) {
    client->pubKeyTimeouts++;
  } else if (event == ComMessage_Event_RESPONSE && argument != NULL) {
    acceptServerKey(client, (ComMessage*)argument);
  }
  return 0;
}

int Auth_Client_RequestServerKey(vOviSession* session) {
  if (session == NULL) return 1;
  ComValue server;
  ComValue_Clear(&server);
  if (parseBareUuid(Auth_Client_CONFIG_SERVERID, &server) != 0) return -1;
  if (session->remoteId.type != ComValue_Type_UUID || ComValue_Compare(&session->remoteId, &server) != 0) return 1;
  if (s_ServerKeySkip > 0) {
    s_ServerKeySkip--;
    return 2;
  }
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(session, &session->remoteId, ComMessage_Type_ServiceRequest, "PubKey", -1, &m) !=
          0 ||
      m == NULL)
    return -2;
  if (Buffer_AddUInt8(&m->body, 1) != 0) {
    vOviSession_DestroyMessage(session, m);
    return -2;
  }
  if (vOviSession_SendMessage(session, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1, pubKeyCallback, g_AuthClient) != 0) {
    vOviSession_DestroyMessage(session, m);
    return -3;
  }
  return 0;
}

// --- keys ------------------------------------------------------------------------------

// Opens (or reopens) both records from the key files.
static int openRecords(Auth_ClientKey* key) {
  ComPrivateKey_DisposePtr(&key->privateKey);
  ComPublicKey_DisposePtr(&key->publicKey);
  if (ComPrivateKey_InitializePtr(key->id.text, COMKEY_TYPE_NONE, &key->privateKey) < 0) return -1;
  if (ComPublicKey_InitializePtr(key->id.text, COMKEY_TYPE_NONE, &key->publicKey) < 0) return -2;
  return 0;
}

int Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* uuidText, int flag) {
  if (key == NULL) return -1;
  memset(key, 0, sizeof *key);
  key->client = client;
  key->flag = (uint8_t)flag;
  key->interval = AUTH_CLIENTKEY_INTERVAL_MS;
  key->state = AUTH_CLIENTKEY_IDLE;
  if (uuidText == NULL || uuid_Parse(&key->id, uuidText) != 0) return -1;
  return openRecords(key);
}

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* uuidText, int flag, Auth_ClientKey** out) {
  if (out == NULL) return -2;
  *out = NULL;
  Auth_ClientKey* key = (Auth_ClientKey*)WAllocator_Calloc(sizeof(Auth_ClientKey));
  if (key == NULL) return -1;
  if (Auth_ClientKey_Initialize(key, client, uuidText, flag) != 0) {
    Auth_ClientKey_Dispose(key);
    WAllocator_Free(key);
    return -2;
  }
  *out = key;
  return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* key) {
  if (key == NULL) return;
  Auth_Client* client = key->client;
  if (client != NULL) {
    if (client->session != NULL) vOviSession_RemoveCallbacks(client->session, key);
    if (client->encryptedSession != NULL) vOviSession_RemoveCallbacks(client->encryptedSession, key);
  }
  ComPrivateKey_DisposePtr(&key->privateKey);
  ComPublicKey_DisposePtr(&key->publicKey);
  memset(key, 0, sizeof *key);
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** key) {
  if (key == NULL || *key == NULL) return;
  Auth_ClientKey_Dispose(*key);
  WAllocator_Free(*key);
  *key = NULL;
}

int Auth_ClientKey_Delete(Auth_ClientKey* key) {
  if (key == NULL) return -1;
  char path[1024];
  int rc = 0;
  snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(key->id.text));
  if (File_Exist(path) && File_Remove(path) != 0) rc = -1;
  snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(key->id.text));
  if (File_Exist(path) && File_Remove(path) != 0 && rc == 0) rc = -2;
  return rc;
}

static Auth_ClientKey* findKey(Auth_Client* client, const uuid* id) {
  for (LinkedListNode* n = client->keys.first; n != NULL; n = n->next) {
    Auth_ClientKey* key = (Auth_ClientKey*)n->item;
    if (uuid_Compare(&key->id, id) == 0) return key;
  }
  return NULL;
}

int Auth_Client_GetKey(const char* uuidText, Auth_ClientKey** out) {
  if (out != NULL) *out = NULL;
  if (g_AuthClient == NULL && Auth_Client_InitializeGlobal() != 0) {
    NLOG(NLOG_ERR, TAG, "Auth client unavailable — cannot look up key \"%s\"", uuidText ? uuidText : "(null)");
    return -1;
  }
  uuid id;
  if (uuidText == NULL || uuid_Parse(&id, uuidText) != 0) return 1;
  Auth_ClientKey* key = findKey(g_AuthClient, &id);
  if (key == NULL) return 1;
  if (out != NULL) *out = key;
  return 0;
}

int Auth_Client_AddKey(const char* uuidText, int flag, Auth_ClientKey** out) {
  if (out != NULL) *out = NULL;
  if (g_AuthClient == NULL && Auth_Client_InitializeGlobal() != 0) {
    NLOG(NLOG_ERR, TAG, "Auth client unavailable — cannot add key \"%s\"", uuidText ? uuidText : "(null)");
    return -1;
  }
  uuid id;
  if (uuidText == NULL || uuid_Parse(&id, uuidText) != 0) return -2;
  Auth_ClientKey* key = findKey(g_AuthClient, &id);
  if (key != NULL) {
    // A listed key picks up what changed on disk since it was added.
    if (openRecords(key) != 0) return -2;
  } else {
    if (Auth_ClientKey_InitializePtr(g_AuthClient, id.text, flag, &key) != 0) return -2;
    if (LinkedList_AddLast(&g_AuthClient->keys, key) != 0) {
      Auth_ClientKey_DisposePtr(&key);
      return -2;
    }
  }
  if (out != NULL) *out = key;
  return 0;
}

ComKey* Auth_Client_AddAndUnlockKey(const char* uuidText, int flag) {
  Auth_ClientKey* key = NULL;
  if (Auth_Client_AddKey(uuidText, flag, &key) != 0 || key == NULL || key->privateKey == NULL) return NULL;
  if (!ComPrivateKey_IsValid(key->privateKey)) return NULL;
  return ComPrivateKey_SoftUnlock(key->privateKey);
}

void Auth_Client_RemoveKey(const char* uuidText) {
  Auth_ClientKey* key = NULL;
  if (Auth_Client_GetKey(uuidText, &key) != 0 || key == NULL) return;
  LinkedList_Remove(&g_AuthClient->keys, key);
  Auth_ClientKey_Delete(key);
  Auth_ClientKey_DisposePtr(&key);
}

// --- key polling ------------------------------------------------------------------------

int Auth_Client_WriteGetKey(Buffer* body, const Auth_ClientKey* key) {
  if (body == NULL || key == NULL) return -1;
  int havePublic = key->publicKey != NULL && ComPublicKey_IsValid(key->publicKey);
  int havePrivate = havePublic && key->privateKey != NULL && ComPrivateKey_IsValid(key->privateKey);
  uint8_t held = havePrivate ? 1 : (havePublic ? 2 : 0);
  uint8_t privateDigest[16] = {0};
  uint8_t publicDigest[16] = {0};
  if (held == 1) ComPrivateKey_GetHash(key->privateKey, privateDigest);
  if (held != 0) ComPublicKey_GetHash(key->publicKey, publicDigest);
  int isSigned = held != 0 && key->publicKey->isSigned;
  int selfSigned = held != 0 && key->publicKey->selfSigned;
  if (Buffer_AddUInt8(body, 2) != 0 || Buffer_AddBuffer(body, key->id.data, 16) != 0 ||
      Buffer_AddUInt8(body, held) != 0 || Buffer_AddUInt8(body, isSigned ? 1 : 0) != 0 ||
      Buffer_AddUInt8(body, selfSigned ? 1 : 0) != 0 || Buffer_AddBuffer(body, privateDigest, 16) != 0 ||
      Buffer_AddBuffer(body, publicDigest, 16) != 0)
    return -1;
  return 0;
}

static int sameKeyMaterial(ComKey* a, ComKey* b) {
  static uint8_t da[2048], db[2048];
  size_t na = 0, nb = 0;
  if (a == NULL || b == NULL) return 0;
  if (ComKey_ToBytes(a, COMKEY_KIND_PUBLIC, da, sizeof da, &na) != 0) return 0;
  if (ComKey_ToBytes(b, COMKEY_KIND_PUBLIC, db, sizeof db, &nb) != 0) return 0;
  return na == nb && memcmp(da, db, na) == 0;
}

static int isDeviceId(const uuid* id) {
  uuid device;
  ComID_ToUUID(&g_TuvoCore.deviceId, &device);
  return uuid_Compare(&device, id) == 0;
}

// The checks before a fetched public record may replace the held one. 0 to save.
// A refused record counts in the key's refusals: the first of a run says why,
// the others only stretch the poll (see keyInterval).
#define REFUSED_LOG(key, level, ...) \
  if ((key)->refusals == 0) NLOG(level, KEYTAG, __VA_ARGS__)

// 0 the record may replace the held one, 1 it is the held one, 2 refused (logged).
static int mayReplace(Auth_ClientKey* key, ComPublicKey* got) {
  ComPublicKey* held = key->publicKey;
  const char* id = key->id.text;
  int heldValid = held != NULL && ComPublicKey_IsValid(held);
  if (heldValid) {
    uint8_t a[16], b[16];
    if (ComPublicKey_GetHash(held, a) == 0 && ComPublicKey_GetHash(got, b) == 0 && memcmp(a, b, 16) == 0) return 1;
  }
  uuid device;
  ComID_ToUUID(&g_TuvoCore.deviceId, &device);
  if (heldValid && held->keyType == COMKEY_TYPE_SHARE && held->version >= 3 && held->isSigned &&
      uuid_Compare(&held->signer, &device) == 0) {
    REFUSED_LOG(key, NLOG_WRN, "GetKey: refusing to overwrite the device-signed Share cert %s with the auth server's copy",
         id);
    return 2;
  }
  if (heldValid && held->version >= 3 && held->isSigned && OwnerTrust_Key_IsOwnerType(held->keyType) == 1 &&
      OwnerTrust_IsOwnerUuid(key->id.data) == 0) {
    if (!sameKeyMaterial(ComPublicKey_GetKey(held), ComPublicKey_GetKey(got)) &&
        OwnerTrust_Share_RecipientHasLiveGrant(key->id.data) == 1 && OwnerTrust_VerifyOwnerCert(held) == 0) {
      REFUSED_LOG(key, NLOG_WRN,
           "GetKey: refusing to overwrite the root-signed identity cert %s that authorises a live share with a copy "
           "carrying a different key",
           id);
      return 2;
    }
  }
  if (isDeviceId(&key->id)) {
    if (!got->isSigned || got->selfSigned) {
      REFUSED_LOG(key, NLOG_WRN, "GetKey: refusing own key %s — not masterkey-signed", id);
      return 2;
    }
    ComPublicKey* master = NULL;
    char masterText[40];
    int rc = loadMaster(&master, masterText, sizeof masterText);
    if (rc != 0) {
      REFUSED_LOG(key, NLOG_ERR, "GetKey: master public key (%s) unavailable (%i) — refusing own key", masterText, rc);
      return 2;
    }
    rc = ComPublicKey_Verify(got, ComPublicKey_GetKey(master));
    ComPublicKey_DisposePtr(&master);
    if (rc != 0) {
      REFUSED_LOG(key, NLOG_WRN, "GetKey: refusing own key %s — signature does not verify against the baked root", id);
      return 2;
    }
    ComPublicKey* local = NULL;
    if (ComPublicKey_InitializePtr(device.text, COMKEY_TYPE_DEVICE, &local) != 1 || !ComPublicKey_IsValid(local)) {
      ComPublicKey_DisposePtr(&local);
      REFUSED_LOG(key, NLOG_WRN, "GetKey: refusing own key %s — no local key to compare against", id);
      return 2;
    }
    int same = sameKeyMaterial(ComPublicKey_GetKey(local), ComPublicKey_GetKey(got));
    ComPublicKey_DisposePtr(&local);
    if (!same) {
      REFUSED_LOG(key, NLOG_WRN,
           "GetKey: REFUSING own key %s — the RSA material differs from the key on disk (key substitution, or a "
           "stale server copy)",
           id);
      return 2;
    }
  }
  uuid server;
  if (key->client != NULL && ComValue_ToUUID(&key->client->serverId, &server) == 0 &&
      uuid_Compare(&server, &key->id) == 0) {
    REFUSED_LOG(key, NLOG_WRN, "GetKey: refusing to overwrite the pinned auth-server key %s via GetKey", id);
    return 2;
  }
  return 0;
}

static void keyRefused(Auth_ClientKey* key) {
  if (key->refusals < 255) key->refusals++;
}

static void acceptGetKey(Auth_ClientKey* key, ComMessage* response) {
  Buffer* b = &response->body;
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) return;
  if (version != 1 && version != 2) {
    REFUSED_LOG(key, NLOG_ERR, "Received unknown response version! > %u", (unsigned)version);
    keyRefused(key);
    return;
  }
  if (Buffer_ReadInt8(b, &code) != 0 || code != 0) return;
  uint8_t has = 1;
  if (version == 2 && Buffer_ReadUInt8(b, &has) != 0) return;
  if (has != 0) {
    // The device never takes a private key from the server: read past it.
    ComPrivateKey* ignored = NULL;
    if (ComPrivateKey_InitializePtr(NULL, COMKEY_TYPE_NONE, &ignored) != 0) return;
    int rc = ComPrivateKey_FromBuffer(ignored, b);
    ComPrivateKey_DisposePtr(&ignored);
    if (rc != 0) return;
  }
  has = 1;
  if (version == 2 && (Buffer_ReadUInt8(b, &has) != 0 || has == 0)) return;
  ComPublicKey got;
  if (ComPublicKey_Initialize(&got, NULL, COMKEY_TYPE_NONE) < 0) return;
  if (ComPublicKey_FromBuffer(&got, b) != 0) {
    ComPublicKey_Dispose(&got);
    return;
  }
  if (uuid_Compare(&got.uuid, &key->id) != 0) {
    char gotText[40];
    snprintf(gotText, sizeof gotText, "%s", got.uuid.text);
    REFUSED_LOG(key, NLOG_WRN, "GetKey: received public key id %s != requested %s — discarding", gotText,
                key->id.text);
    keyRefused(key);
    ComPublicKey_Dispose(&got);
    return;
  }
  int may = mayReplace(key, &got);
  if (may == 2) keyRefused(key);
  else key->refusals = 0;
  if (may == 0) {
    int rc = ComPublicKey_Save(&got);
    if (rc == 0) {
      key->failures = 0;
      ComPublicKey_DisposePtr(&key->publicKey);
      ComPublicKey_InitializePtr(key->id.text, COMKEY_TYPE_NONE, &key->publicKey);
    } else {
      if (key->failures < 255) key->failures++;
      NLOG(NLOG_WRN, KEYTAG, "ComPublicKey_Save: %i (failure %u in a row for %s)", rc, (unsigned)key->failures,
           key->id.text);
    }
  }
  ComPublicKey_Dispose(&got);
}

static int getKeyCallback(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  Auth_ClientKey* key = (Auth_ClientKey*)context;
  if (key == NULL) return 0;
  if (event == ComMessage_Event_RESPONSE && argument != NULL) {
    // Only a decrypted answer counts: the key material must come over the
    // encrypted session.
    ComMessage* response = (ComMessage*)argument;
    if (response->cryptography.AES_Decrypted) acceptGetKey(key, response);
  } else if (event == ComMessage_Event_REMOVED) {
    key->state = AUTH_CLIENTKEY_IDLE;
    key->lastRequest = now;
  }
  return 0;
}

static uint64_t keyInterval(const Auth_ClientKey* key) {
  // Failed saves and refused records in a row stretch the poll alike.
  uint32_t misses = (uint32_t)key->failures + key->refusals;
  uint32_t shift = misses < 6 ? misses : 6;
  uint64_t interval = (uint64_t)key->interval << shift;
  if (misses != 0 && interval > AUTH_CLIENTKEY_MAX_INTERVAL_MS) interval = AUTH_CLIENTKEY_MAX_INTERVAL_MS;
  return interval;
}

void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t now) {
  if (key == NULL || key->client == NULL) return;
  Auth_Client* client = key->client;
  if (key->state == AUTH_CLIENTKEY_INFLIGHT) {
    if (client->encryptedSession == NULL || now >= key->lastRequest + AUTH_CLIENTKEY_INFLIGHT_MS)
      key->state = AUTH_CLIENTKEY_IDLE;
    return;
  }
  if (client->encryptedSession == NULL) return;
  if (key->lastRequest != 0 && now < key->lastRequest + keyInterval(key)) return;
  key->lastRequest = now;
  vOviSession* s = client->encryptedSession;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, &client->serverId, ComMessage_Type_Request, "GetKey", -1, &m) != 0 || m == NULL)
    return;
  // A periodic poll: the replies to clients waiting on the router link go
  // first, for a moment (vOviTransport), so polls due together do not both
  // stand in front of the same replies.
  m->background = 1;
  if (Auth_Client_WriteGetKey(&m->body, key) != 0 ||
      vOviSession_SendMessage(s, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENTKEY_ATTEMPTS, getKeyCallback, key) !=
          0) {
    vOviSession_DestroyMessage(s, m);
    return;
  }
  key->state = AUTH_CLIENTKEY_INFLIGHT;
}

// --- mail ---------------------------------------------------------------------------------

typedef struct Auth_MailJob {
  Auth_Client* client;
  char* to;
  char* subject;
  char* body;
  uint32_t attempts;
} Auth_MailJob;

static char* copyText(const char* text) {
  size_t n = text != NULL ? strlen(text) : 0;
  char* copy = (char*)WAllocator_Alloc(n + 1);
  if (copy == NULL) return NULL;
  if (n > 0) memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

static void freeJob(Auth_MailJob* job) {
  if (job == NULL) return;
  if (job->client != NULL) LinkedList_Remove(&job->client->mails, job);
  WAllocator_Free(job->to);
  WAllocator_Free(job->subject);
  WAllocator_Free(job->body);
  WAllocator_Free(job);
}

int Auth_Client_WriteMail(Buffer* body, const char* to, const char* subject, const char* text) {
  if (body == NULL) return -1;
  if (Buffer_AddUInt8(body, 1) != 0 || Buffer_AddString(body, to != NULL ? to : "") != 0 ||
      Buffer_AddString(body, subject != NULL ? subject : "") != 0 ||
      Buffer_AddString(body, text != NULL ? text : "") != 0)
    return -1;
  return 0;
}

static void mailTimer(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t next);

// At dispose: queued mail goes with the client (its timers first).
static void dropMails(Auth_Client* client) {
  while (client->mails.count > 0) {
    Auth_MailJob* job = (Auth_MailJob*)LinkedList_GetFirst(&client->mails);
    if (g_Scheduler != NULL) Scheduler_Remove(job);
    freeJob(job);
  }
  LinkedList_Dispose(&client->mails);
}

static int armMail(Auth_MailJob* job) {
  return Scheduler_New(job, mailTimer, AUTH_CLIENT_MAIL_DELAY_MS, 0) != NULL ? 0 : -1;
}

static void sendMailNow(Auth_MailJob* job) {
  Auth_Client* client = job->client;
  vOviSession* s = client->encryptedSession;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, &client->serverId, ComMessage_Type_Request, "SendMail", -1, &m) != 0 || m == NULL)
    return;
  if (Auth_Client_WriteMail(&m->body, job->to, job->subject, job->body) != 0 ||
      vOviSession_SendMessage(s, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1, NULL, NULL) != 0)
    vOviSession_DestroyMessage(s, m);
}

static void mailTimer(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t next) {
  Auth_MailJob* job = (Auth_MailJob*)context;
  if (job == NULL) return;
  Auth_Client* client = job->client;
  if (client->session == NULL || client->encryptedSession == NULL) {
    if (++job->attempts < AUTH_CLIENT_MAIL_RETRIES && armMail(job) == 0) return;
    NLOG(NLOG_ERR, TAG, "SendMail: auth session not online after 60s, dropping mail to %s", job->to);
    freeJob(job);
    return;
  }
  sendMailNow(job);
  freeJob(job);
}

int Auth_Client_SendMail(Auth_Client* client, const char* to, const char* subject, const char* body) {
  if (client == NULL) client = g_AuthClient;
  if (client == NULL || client->network == NULL) return -1;
  if (client->session == NULL) return -2;
  Auth_MailJob* job = (Auth_MailJob*)WAllocator_Calloc(sizeof(Auth_MailJob));
  if (job == NULL) return -3;
  job->to = copyText(to);
  job->subject = copyText(subject);
  job->body = copyText(body);
  if (job->to == NULL || job->subject == NULL || job->body == NULL) {
    freeJob(job);
    return -4;
  }
  job->client = client;
  if (LinkedList_AddLast(&client->mails, job) != 0) {
    job->client = NULL;
    freeJob(job);
    return -3;
  }
  if (armMail(job) != 0) {
    freeJob(job);
    return -5;
  }
  return 0;
}

// --- notifications ------------------------------------------------------------------------

int Auth_Client_WriteNotification(Buffer* b, int version, const uint8_t recipient[16], const char* subject,
                                  const char* body, const char* const* texts, int count) {
  static const uint8_t none[16] = {0};
  if (b == NULL) return -1;
  if (Buffer_AddUInt8(b, (uint8_t)version) != 0 || Buffer_AddBuffer(b, recipient != NULL ? recipient : none, 16) != 0 ||
      Buffer_AddString(b, subject != NULL ? subject : "") != 0 || Buffer_AddString(b, body != NULL ? body : "") != 0)
    return -1;
  if (version < 2) return 0;
  if (texts == NULL || count < 0) count = 0;
  if (count > AUTH_CLIENT_NOTIFICATION_MAX_TEXTS) count = AUTH_CLIENT_NOTIFICATION_MAX_TEXTS;
  if (Buffer_AddUInt8(b, (uint8_t)count) != 0) return -1;
  for (int i = 0; i < count; i++)
    if (Buffer_AddString(b, texts[i] != NULL ? texts[i] : "") != 0) return -1;
  return 0;
}

static int notificationCallback(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  if (event == ComMessage_Event_RESPONSE && argument != NULL) {
    // Only the server's own word, decrypted, says how the delivery went; the
    // session has already logged a reply that came otherwise.
    if (!((ComMessage*)argument)->cryptography.AES_Decrypted) return 0;
    Buffer* b = &((ComMessage*)argument)->body;
    uint8_t version = 0;
    int8_t code = 0;
    if (Buffer_ReadUInt8(b, &version) == 0 && Buffer_ReadInt8(b, &code) == 0 && code != 0)
      NLOG(NLOG_ERR, TAG, "SendNotification: server returned error (code=%i)", (int)code);
  } else if (event == ComMessage_Event_TIMEOUT) {
    NLOG(NLOG_WRN, TAG,
         "SendNotification: no server response (timeout) — message did not reach/complete at the server");
  } else if (event == ComMessage_Event_ERROR) {
    NLOG(NLOG_ERR, TAG, "SendNotification: transport error sending to server");
  }
  return 0;
}

static int sendNotification(Auth_Client* client, int version, const uint8_t recipient[16], const char* subject,
                            const char* body, const char* const* texts, int count) {
  if (client == NULL) client = g_AuthClient;
  if (client == NULL || client->network == NULL) return -1;
  if (client->session == NULL) return -2;
  // Notifications carry the owner's mail texts: they travel on the encrypted
  // session, as mail does, never in plain.
  vOviSession* s = client->encryptedSession;
  if (s == NULL) {
    NLOG(NLOG_WRN, TAG, "SendNotification: the auth session is not encrypted yet — not sent in plain");
    return -2;
  }
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, &client->serverId, ComMessage_Type_Request, "SendNotification", -1, &m) != 0 ||
      m == NULL)
    return -3;
  if (Auth_Client_WriteNotification(&m->body, version, recipient, subject, body, texts, count) != 0) {
    vOviSession_DestroyMessage(s, m);
    return -3;
  }
  if (vOviSession_SendMessage(s, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1, notificationCallback, client) != 0) {
    vOviSession_DestroyMessage(s, m);
    return -4;
  }
  return 0;
}

int Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t recipient[16], const char* subject,
                                   const char* body, const char* const* texts, int count) {
  return sendNotification(client, 2, recipient, subject, body, texts, count);
}

int Auth_Client_SendNotification(Auth_Client* client, const uint8_t recipient[16], const char* subject,
                                 const char* body) {
  return sendNotification(client, 1, recipient, subject, body, NULL, 0);
}
