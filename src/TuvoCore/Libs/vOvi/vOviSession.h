#pragma once
// A named conversation on one vOvi device: identified by its function and
// channel, optionally bound to one remote id. Modules build their messages
// through it (function, channel and destination stamped), and it hands every
// message the device routes to it on after decryption and the signature check:
// to the spawned session named by the channel, else to the JSON handler (whose
// result becomes the reply {"code": result, "data": value} of a Request), else
// to the raw-message handler.
//
// Each session keeps itself alive towards its remote with a Service "CF" on its
// first work pass, every 1000 ms during its first 10 s, then every 10000 ms
// (2000 ms once it holds a key; a keep-alive that had to wait behind another
// session's makes the next interval once shorter, so sessions made together do
// not keep sending theirs in one stretch), and carries the encryption machinery:
//  - client: "Encrypt" offers a fresh AES-256 key and a 16-byte session id,
//    RSA-encrypted under the server's key; the server answers with the function
//    of an encrypted child session through which all later traffic goes;
//  - server: a peer's "Encrypt" makes a keyed session (random UUID function, no
//    channel, the peer as remote id) whose decrypted messages continue on the
//    serving session; "EncryptRelease" and 10 s without traffic end it.
// Encrypted bodies are a random 16-byte IV and the AES-256-CBC ciphertext
// (PKCS#7) of the plain body. Any body may start with a signature block:
// signing key uuid (16), length byte (0 = 256), PKCS#1 v1.5 signature over the
// bare SHA-256 of the rest of the body.
// Log tag: "vOviSession".
#include <cstdint>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "EventHooks/EventHooks.h"
#include "LinkedList/LinkedList.h"
#include "Uuid/Uuid.h"

typedef struct json_t json_t;
typedef struct vOviDevice vOviDevice;
typedef struct vOviSession vOviSession;
struct ComPrivateKey;

// Session events, raised on the session's own hooks.
enum {
  vOviSession_Event_PeerEncrypt = 0,     // a peer opens an encrypted session here; negative hooks refuse (arg: new session)
  vOviSession_Event_PeerEnded = 1,       // a server-side encrypted session ended (arg: that session, already disposing)
  vOviSession_Event_Encrypted = 2,       // encryption established (arg: the encrypted child, or the keyed session itself)
  vOviSession_Event_EncryptFailed = 3,   // an encryption request ended without success (arg: the session)
  vOviSession_Event_ChildExpired = 4,    // the encrypted child expired (arg: the session)
  vOviSession_Event_WantsPublicKey = 5,  // the server wants this device's public key (arg: the session)
  vOviSession_Event_Changed = 7,         // function or channel changed, or the remote was validated
  vOviSession_Event_Disposed = 8,        // the session is being disposed
};

// cryptoState
enum {
  vOviSession_Crypto_None = 0,
  vOviSession_Crypto_Wanted = 1,
  vOviSession_Crypto_Requested = 2,
  vOviSession_Crypto_Encrypted = 3,  // the encrypted child holds the key
  vOviSession_Crypto_Keyed = 4,      // this session holds a key
};

// validateState
enum {
  vOviSession_Validate_None = 0,
  vOviSession_Validate_Pending = 1,
  vOviSession_Validate_Valid = 2,
  vOviSession_Validate_Wrong = 3,
  vOviSession_Validate_Failed = 4,
};

#define VOVISESSION_KEY_SIZE 32
#define VOVISESSION_IV_SIZE 16
#define VOVISESSION_ID_SIZE 16
#define VOVISESSION_EXPIRY_MS 10000
#define VOVISESSION_REPLY_TIMEOUT_MS 2000
// Server-side encrypted sessions a serving session keeps, per remote and in all.
#define VOVISESSION_DEFAULT_PEER_SESSIONS_PER_REMOTE 8
#define VOVISESSION_DEFAULT_PEER_SESSIONS_TOTAL 64

typedef int (*vOviSession_NextMessageFunc)(void* context, ComMessage* message, uint64_t now);
typedef int (*vOviSession_MessageReceivedFunc)(void* context, ComMessage* message, uint64_t now);
// out starts as NULL; a value stored there is taken over by the session.
typedef int (*vOviSession_JSONReceivedFunc)(void* context, ComMessage* message, json_t* json, json_t** out,
                                            uint64_t now);

struct vOviSession {
  uint8_t heapOwned;
  uint8_t disposing;     // the next work pass disposes the session
  uint8_t signedByPeer;  // server side: the opening request was signed by its own sender's key
  vOviDevice* device;
  vOviSession* parent;  // spawned sessions only
  uuid utilizer;        // all zero when none
  ComValue function;
  ComValue channel;   // NONE for none
  ComValue remoteId;  // NONE accepts any sender
  void* context;
  vOviSession_NextMessageFunc nextMessage;
  vOviSession_MessageReceivedFunc messageReceived;
  vOviSession_JSONReceivedFunc jsonReceived;
  uint64_t createdAt;
  uint64_t nextKeepAlive;  // 0 = at once
  uint8_t keepAliveHeld;   // the due keep-alive waited behind another session's
  uint64_t expiresAt;      // 0 = never
  uint64_t nextEncryptAttempt;
  int32_t cryptoState;
  uint8_t requestKey[VOVISESSION_KEY_SIZE];
  uint32_t requestKeyLength;
  uint8_t requestKeyMade;
  uint8_t sessionKey[VOVISESSION_KEY_SIZE];
  uint32_t sessionKeyLength;
  uint8_t lastIv[VOVISESSION_IV_SIZE];
  LinkedList peerSessions;      // server side: the encrypted sessions peers opened here
  vOviSession* encryptedChild;  // client side
  uint8_t challenge[16];
  int32_t validateState;
  uint8_t sessionId[VOVISESSION_ID_SIZE];
  uint8_t sessionIdKind;  // 1 own id, 2 supplied by the peer, 0 none
  EventHooks hooks;       // owner = the session
  LinkedList spawned;     // vOviSession*, routed to by channel
  vOviSession* server;    // a server-side encrypted session: the session it serves
};

// Limits on server-side encrypted sessions (per serving session). 0 keeps a value.
void vOviSession_SetPeerSessionLimits(uint32_t perRemote, uint32_t total);
void vOviSession_GetPeerSessionLimits(uint32_t* perRemote, uint32_t* total);

// NULL values stand for none (NONE); utilizer NULL or not a uuid text: all zero.
int vOviSession_Initialize(vOviSession* s, vOviDevice* device, const char* utilizer, const ComValue* function,
                           const ComValue* channel, const ComValue* remoteId);
// 0, -1 no memory, -2 initialisation failed.
int vOviSession_InitializePtr(vOviDevice* device, const char* utilizer, const ComValue* function,
                              const ComValue* channel, const ComValue* remoteId, vOviSession** out);
void vOviSession_Dispose(vOviSession* s);
// Parent's utilizer, function and remote id where NULL is given. 0; -1 creation
// failed; -2 the parent has no device; -3 a channel value is given but is NONE.
int vOviSession_Spawn(vOviSession* parent, const char* utilizer, const ComValue* function, const ComValue* channel,
                      const ComValue* remoteId, vOviSession** out);
void vOviSession_Unspawn(vOviSession* parent, vOviSession* child);
// 1 when already equal, else 0 (the next "CF" is due at once).
int vOviSession_SetRemoteID(vOviSession* s, const ComValue* id);
void vOviSession_Set(vOviSession* s, const ComValue* function, const ComValue* channel);

// bodySize as ComMessage_InitializePtr (-1 growing). 0; -1 the device did not
// build it; -2 no device; -3 method longer than 128 characters.
int vOviSession_CreateMessage(vOviSession* s, const ComValue* destination, int type, const char* method,
                              int bodySize, ComMessage** out);
// 0 or the device's code; -4 no device.
int vOviSession_CreateResponseMessage(vOviSession* s, int bodySize, ComMessage* request, ComMessage** out);
// 0; -1 creation failed; -2 the JSON was not stored.
int vOviSession_CreateJSONMessage(vOviSession* s, const ComValue* destination, int type, const char* method,
                                  const json_t* json, ComMessage** out);
int vOviSession_CreateReponseJSONMessage(vOviSession* s, const json_t* json, ComMessage* request, ComMessage** out);
void vOviSession_DestroyMessage(vOviSession* s, ComMessage* m);
// 0; -1 sending through the encrypted child failed; -2 no device; -6/-7 the
// encryption failed (-1 no memory for it); -7 the device refused; -8 a reply
// that must travel encrypted has no encrypted session to go through.
int vOviSession_SendMessage(vOviSession* s, ComMessage* m, uint64_t timeout, int32_t attempts,
                            ComMessage_CallbackFunction callback, void* context);
// 0; -1 no key record; -2 the key does not unlock; -3 signing failed; -4 no
// room for the block; -5 sending failed.
int vOviSession_SendSignedMessage(vOviSession* s, struct ComPrivateKey* key, ComMessage* m, uint64_t timeout,
                                  int32_t attempts, ComMessage_CallbackFunction callback, void* context);
// 1 handled, 0 not handled, or the raw-message handler's result.
int vOviSession_MessageReceived(vOviSession* s, ComMessage* m, uint64_t now);
int vOviSession_NextMessage(vOviSession* s, ComMessage* m, uint64_t now);
// Sets or clears the pull source; its device counts the sessions that have one,
// so this is the one way to change `nextMessage` of a session on a device.
void vOviSession_SetNextMessage(vOviSession* s, vOviSession_NextMessageFunc nextMessage);
void vOviSession_Work(vOviSession* s, uint64_t now);
void vOviSession_RemoveCallbacks(vOviSession* s, void* context);
int vOviSession_NestedMessage(void);

// --- encryption and signatures -------------------------------------------------
// 0; 1 already asked (state not 0); -3 the remote id is not a UUID.
int vOviSession_Encrypt(vOviSession* s);
// 0; -1 the session is not in state 0.
int vOviSession_SetEncryptionKey(vOviSession* s, const uint8_t key[VOVISESSION_KEY_SIZE]);
// 0 with the copy; 1 nothing to decrypt; -2 no device key; -3 RSA failed;
// -4 no session key; -5 no IV; -6 AES failed (also a malformed ciphertext).
int vOviSession_DecryptMessage(vOviSession* s, ComMessage* m, ComMessage** copy);
int vOviSession_EncryptedMessageCallback(void* s, int event, ComMessage* request, void* response, uint64_t now);
int vOviSession_Encrypt_Callback(void* s, int event, ComMessage* request, void* response, uint64_t now);
void vOviSession_SendEncryptRelease(vOviSession* s, vOviSession* child);
// The validation state, 1 when a challenge was sent, 4 when none could be sent.
int vOviSession_ValidateRemote(vOviSession* s, int restart, uint64_t timeout);
int vOviSession_ValidateRemote_Callback(void* s, int event, ComMessage* request, void* response, uint64_t now);
// Verifies the signature block at the read position of a message marked
// RSA_Signed and not yet validated (the read position moves past the block).
// 0 checked (RSA_Validated and signerId set when it verified), -1 malformed.
int vOviSession_CheckSignature(vOviSession* s, ComMessage* m);
