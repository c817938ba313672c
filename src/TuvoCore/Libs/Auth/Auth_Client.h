#pragma once
// The auth-server client g_AuthClient. It keeps an encrypted session
// "STRING(Auth)" to the auth server on the auth network, pins the server's own
// key after checking it against the master key ("PubKey" on the plain session),
// uploads the device's public key when the server asks for it ("SetPublicKey"),
// and keeps a list of keys (Auth_ClientKey) whose public part it polls from the
// server ("GetKey"). It also carries e-mail ("SendMail", with a minute of
// waiting for the session) and notifications ("SendNotification") for other
// modules. Its encrypted session is the system's cloud-connected signal.
//
// Payloads are byte-packed: big-endian integers, zero-terminated texts, raw
// 16-byte uuids and key records in their own formats, each opened by a version
// byte. Every key user goes through Auth_Client_AddKey / Auth_Client_GetKey,
// which create the client on first use.
// Log tags: "Auth_Client", "Auth_ClientKey".
#include <cstdint>

#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "TuvoBuildConfig.h"
#include "Uuid/Uuid.h"

struct vOviSession;
struct CloudClientNetwork;
struct CloudClientSession;
struct StateMachineTask;
struct EventHookEntry;
struct Auth_Client;

// The server's identity and its network: build settings (bare uuid texts).
#define Auth_Client_CONFIG_SERVERID TUVO_AUTH_SERVER_ID
#define Auth_Client_CONFIG_NETWORK TUVO_AUTH_NETWORK_ID

#define AUTH_CLIENT_STEP_MS 1000
#define AUTH_CLIENT_FIRST_WARNING_MS 30000
#define AUTH_CLIENT_WARNING_MS 60000
#define AUTH_CLIENT_REQUEST_TIMEOUT_MS 4000
#define AUTH_CLIENT_SETPUBLICKEY_ATTEMPTS 4
#define AUTH_CLIENT_MAX_SAVE_FAILURES 16
#define AUTH_CLIENT_MAX_SKIP 120
#define AUTH_CLIENT_MAIL_RETRIES 60
#define AUTH_CLIENT_MAIL_DELAY_MS 1000
#define AUTH_CLIENTKEY_INTERVAL_MS 60000
#define AUTH_CLIENTKEY_MAX_INTERVAL_MS 3600000
#define AUTH_CLIENTKEY_INFLIGHT_MS 30000
#define AUTH_CLIENTKEY_ATTEMPTS 4
#define AUTH_CLIENT_NOTIFICATION_MAX_TEXTS 255

// Fetch states of a listed key.
enum {
  AUTH_CLIENTKEY_IDLE = 0,
  AUTH_CLIENTKEY_INFLIGHT = 1,
};

typedef struct Auth_ClientKey {
  struct Auth_Client* client;
  uuid id;
  ComPrivateKey* privateKey;  // empty record when there is no private file
  ComPublicKey* publicKey;    // empty record when there is no public file
  uint8_t flag;               // the caller's flag (1: the device's own or a session peer's key)
  uint8_t state;              // AUTH_CLIENTKEY_*
  uint32_t interval;          // base interval, 60000 ms
  uint64_t lastRequest;       // monotonic ms of the last request (or of its end)
  uint8_t failures;           // failed saves in a row (0..255)
  uint8_t refusals;           // refused records in a row (0..255): stretch the poll as failures do, logged once
} Auth_ClientKey;

typedef struct Auth_Client {
  uint8_t heapOwned;
  struct CloudClientNetwork* network;       // the auth network
  struct CloudClientSession* cloudSession;  // "STRING(Core)" / "STRING(Auth)" to the server
  struct vOviSession* session;              // its vOvi session (NULL without one)
  struct EventHookEntry* hook;              // registration on the session's events
  struct vOviSession* encryptedSession;     // the encrypted child while encrypted, else NULL
  LinkedList keys;                          // Auth_ClientKey*
  LinkedList mails;                         // queued "SendMail" jobs (waiting for the session)
  struct StateMachineTask* task;            // "Auth_Client"
  uint64_t nextStep;                        // monotonic ms of the next connection step
  ComValue serverId;                        // UUID
  ComValue networkId;                       // UUID
  uint64_t missingSince;                    // since when the encrypted session is missing (0 = not)
  uint64_t nextWarning;
  uint8_t warned;
  uint32_t pubKeyTimeouts;  // "PubKey" requests that timed out
} Auth_Client;

extern Auth_Client* g_AuthClient;

// 0 (also when it exists), -1 no memory, -2 the client cannot be initialised.
int Auth_Client_InitializeGlobal(void);
void Auth_Client_DisposeGlobal(void);
// 0; -1 the certs folder cannot be created; -2 the server id does not parse;
// -3 the network id does not parse.
int Auth_Client_Initialize(Auth_Client* client);
// 0, -1 no memory, -2 initialisation failed.
int Auth_Client_InitializePtr(Auth_Client** out);
// Frees every key (pending callbacks removed), unhooks and closes the session,
// removes the network, deletes the task.
void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);

// 1 while the encrypted session to the auth server is up (NULL: the global client).
// Asked on every main-loop pass, so a look at one field, not a call.
static inline int Auth_Client_IsOnline(const Auth_Client* client) {
  if (client == nullptr) client = g_AuthClient;
  return client != nullptr && client->encryptedSession != nullptr ? 1 : 0;
}

// A listed key; no file access. 0 found, 1 not listed, -1 client unavailable.
int Auth_Client_GetKey(const char* uuidText, Auth_ClientKey** out);
// Lists the key (creating the client on first use) or reloads the files of a
// listed one. 0; -1 client unavailable; -2 the uuid does not parse or a record
// cannot be opened.
int Auth_Client_AddKey(const char* uuidText, int flag, Auth_ClientKey** out);
// The key's usable private RSA key after a soft unlock, or NULL. The key object
// belongs to the listed record and is valid until that key is next reloaded.
ComKey* Auth_Client_AddAndUnlockKey(const char* uuidText, int flag);
// Removes the listed key and deletes both of its key files.
void Auth_Client_RemoveKey(const char* uuidText);
// Pins the auth server's key: 0 "PubKey" sent, 1 the session's remote is not the
// auth server, 2 skipped (back-off after refused answers or failed saves), -1 the server id does not parse, -2 the
// message cannot be created, -3 it cannot be sent.
int Auth_Client_RequestServerKey(struct vOviSession* session);

// NULL client: the global one. 0 queued; -1 no network; -2 no session; -3 no
// memory; -4 a text cannot be copied; -5 the timer cannot be created.
int Auth_Client_SendMail(Auth_Client* client, const char* to, const char* subject, const char* body);
// Version 2 with count extra texts (cut to 255; NULL texts are sent as "").
// 0 sent; -1 no network; -2 no session; -3 the message cannot be created; -4 it
// cannot be sent.
int Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t recipient[16], const char* subject,
                                   const char* body, const char* const* texts, int count);
// Version 1 (no extra texts); the same results.
int Auth_Client_SendNotification(Auth_Client* client, const uint8_t recipient[16], const char* subject,
                                 const char* body);

// -1 the uuid does not parse or the private record cannot be opened, -2 the
// public record cannot be opened; 0.
int Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* uuidText, int flag);
// -1 no memory, -2 initialisation failed.
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* uuidText, int flag, Auth_ClientKey** out);
// The key's polling step (see the module comment).
void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t now);
// Removes the public-key and private-key files: 0, -1 the public file was not
// removed, -2 the private file was not removed.
int Auth_ClientKey_Delete(Auth_ClientKey* key);
// Removes the message callbacks registered for the key, frees both records.
void Auth_ClientKey_Dispose(Auth_ClientKey* key);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** key);

// The payload writers. Each appends to a growing buffer: 0, -1 on failure.
struct Buffer;
int Auth_Client_WriteGetKey(struct Buffer* body, const Auth_ClientKey* key);
int Auth_Client_WriteNotification(struct Buffer* body, int version, const uint8_t recipient[16],
                                  const char* subject, const char* body_, const char* const* texts, int count);
int Auth_Client_WriteMail(struct Buffer* body, const char* to, const char* subject, const char* text);
