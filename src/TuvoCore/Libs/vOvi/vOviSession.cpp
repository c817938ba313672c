#include "vOvi/vOviSession.h"

#include <jansson.h>

#include <cstring>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "ZQM_AESEncryption/ZQM_AESEncryption.h"
#include "WAllocator/WAllocator.h"
#include "ZQM_RSA/ZQM_RSA.h"
#include "portability/portability.h"
#include "sha256/sha256.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviTransport.h"

static const char* kTag = "vOviSession";

static int Present(const ComValue* v) { return v != NULL && v->type != ComValue_Type_NONE; }
static int Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

static int MethodIs(const ComMessage* m, const char* name) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, name) == 0;
}

static uint64_t DeviceNow(vOviDevice* device) {
  return (device != NULL && device->transport != NULL) ? vOviTransport_Now(device->transport)
                                                       : SystemMonotonicMS(NULL);
}

// The utilizer as text, NULL when none.
static const char* UtilizerText(const vOviSession* s) { return uuid_IsEmpty(&s->utilizer) ? NULL : s->utilizer.text; }

int vOviSession_Initialize(vOviSession* s, vOviDevice* device, const char* utilizer, const ComValue* function,
                           const ComValue* channel, const ComValue* remoteId) {
  if (s == NULL) return -1;
  memset(s, 0, sizeof *s);
  s->device = device;
  if (utilizer == NULL || uuid_Parse(&s->utilizer, utilizer) != 0) uuid_Clear(&s->utilizer);
  if (function != NULL) s->function = *function;
  else ComValue_Clear(&s->function);
  if (channel != NULL) s->channel = *channel;
  else ComValue_Clear(&s->channel);
  if (remoteId != NULL) s->remoteId = *remoteId;
  else ComValue_Clear(&s->remoteId);
  s->createdAt = DeviceNow(device);
  s_read_ZQM_ChosenRandomFunc(s->sessionId, VOVISESSION_ID_SIZE);
  s->sessionIdKind = 1;
  EventHooks_Initialize(&s->hooks, s);
  LinkedList_Initialize(&s->spawned);
  LinkedList_Initialize(&s->peerSessions);
  return 0;
}

int vOviSession_InitializePtr(vOviDevice* device, const char* utilizer, const ComValue* function,
                              const ComValue* channel, const ComValue* remoteId, vOviSession** out) {
  if (out == NULL) return -2;
  *out = NULL;
  vOviSession* s = (vOviSession*)WAllocator_Alloc(sizeof(vOviSession));
  if (s == NULL) return -1;
  if (vOviSession_Initialize(s, device, utilizer, function, channel, remoteId) != 0) {
    WAllocator_Free(s);
    return -2;
  }
  s->heapOwned = 1;
  *out = s;
  return 0;
}

static void DestroyThrough(vOviDevice* device, vOviSession* s) {
  if (device != NULL) vOviDevice_DestroySession(device, s);
  else vOviSession_Dispose(s);
}

void vOviSession_Dispose(vOviSession* s) {
  if (s == NULL) return;
  EventHooks_NewEvent(&s->hooks, vOviSession_Event_Disposed, s);
  vOviDevice* device = s->device;
  if (s->encryptedChild != NULL) vOviSession_SendEncryptRelease(s, s->encryptedChild);
  while (s->peerSessions.count > 0) {
    vOviSession* peer = (vOviSession*)LinkedList_RemoveFirst(&s->peerSessions);
    peer->server = NULL;
    DestroyThrough(device, peer);
  }
  LinkedList_Dispose(&s->peerSessions);
  if (s->encryptedChild != NULL) {
    vOviSession* child = s->encryptedChild;
    s->encryptedChild = NULL;
    DestroyThrough(device, child);
  }
  EventHooks_Dispose(&s->hooks);
  // Spawned sessions outlive this one; they must not point back at it.
  for (LinkedListNode* n = s->spawned.first; n != NULL; n = n->next) ((vOviSession*)n->item)->parent = NULL;
  LinkedList_Dispose(&s->spawned);
  if (s->parent != NULL) LinkedList_Remove(&s->parent->spawned, s);
  if (s->server != NULL) LinkedList_Remove(&s->server->peerSessions, s);
  // Pending messages must not call back into the freed record.
  if (device != NULL) {
    vOviDevice_RemoveCallbacks(device, s);
    vOviDevice_RemoveSession(device, s);
  }
  uint8_t heap = s->heapOwned;
  memset(s, 0, sizeof *s);  // key material included
  if (heap) WAllocator_Free(s);
}

int vOviSession_Spawn(vOviSession* parent, const char* utilizer, const ComValue* function, const ComValue* channel,
                      const ComValue* remoteId, vOviSession** out) {
  if (out != NULL) *out = NULL;
  if (parent == NULL) return -1;
  if (parent->device == NULL) return -2;
  if (channel != NULL && channel->type == ComValue_Type_NONE) return -3;
  vOviSession* child = NULL;
  if (vOviDevice_CreateSession(parent->device, utilizer != NULL ? utilizer : UtilizerText(parent),
                               function != NULL ? function : &parent->function, channel,
                               remoteId != NULL ? remoteId : &parent->remoteId, &child) != 0 ||
      child == NULL)
    return -1;
  if (LinkedList_AddLast(&parent->spawned, child) != 0) {
    vOviDevice_DestroySession(parent->device, child);
    return -1;
  }
  child->parent = parent;
  if (out != NULL) *out = child;
  return 0;
}

void vOviSession_Unspawn(vOviSession* parent, vOviSession* child) {
  if (child == NULL) return;
  vOviDevice* device = parent != NULL ? parent->device : child->device;
  if (parent != NULL) LinkedList_Remove(&parent->spawned, child);
  child->parent = NULL;
  DestroyThrough(device, child);
}

int vOviSession_SetRemoteID(vOviSession* s, const ComValue* id) {
  if (s == NULL) return 0;
  ComValue value;
  if (id != NULL) value = *id;
  else ComValue_Clear(&value);
  if (Equal(&s->remoteId, &value)) return 1;
  s->remoteId = value;
  s->nextKeepAlive = 0;
  return 0;
}

void vOviSession_Set(vOviSession* s, const ComValue* function, const ComValue* channel) {
  if (s == NULL) return;
  int changed = 0;
  if (function != NULL && !Equal(&s->function, function)) {
    s->function = *function;
    changed = 1;
  }
  if (channel != NULL && !Equal(&s->channel, channel)) {
    s->channel = *channel;
    changed = 1;
  }
  if (!changed) return;
  s->nextKeepAlive = 0;
  EventHooks_NewEvent(&s->hooks, vOviSession_Event_Changed, s);
}

// --- building messages ---------------------------------------------------------

int vOviSession_CreateMessage(vOviSession* s, const ComValue* destination, int type, const char* method,
                              int bodySize, ComMessage** out) {
  if (out != NULL) *out = NULL;
  if (s == NULL || out == NULL) return -1;
  if (s->encryptedChild != NULL) return vOviSession_CreateMessage(s->encryptedChild, destination, type, method, bodySize, out);
  if (s->device == NULL) return -2;
  ComMessage* m = NULL;
  if (vOviDevice_CreateMessage(s->device, type, bodySize, &m) != 0 || m == NULL) return -1;
  m->proto = ComMessage_ProtoType_VOVI;
  if (destination != NULL) m->dst = *destination;
  else if (Present(&s->remoteId)) m->dst = s->remoteId;
  m->function = s->function;
  m->channel = s->channel;
  if (method != NULL && ComMessage_SetMethodString(m, method) != 0) {
    vOviDevice_DestroyMessage(s->device, m);
    return -3;
  }
  *out = m;
  return 0;
}

int vOviSession_CreateResponseMessage(vOviSession* s, int bodySize, ComMessage* request, ComMessage** out) {
  if (out != NULL) *out = NULL;
  if (s == NULL) return -4;
  vOviDevice* device = s->encryptedChild != NULL ? s->encryptedChild->device : s->device;
  if (device == NULL) return -4;
  return vOviDevice_CreateResponseMessage(device, bodySize, request, out);
}

int vOviSession_CreateJSONMessage(vOviSession* s, const ComValue* destination, int type, const char* method,
                                  const json_t* json, ComMessage** out) {
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, destination, type, method, -1, &m) != 0 || m == NULL) return -1;
  int rc = ComMessage_SetJSON(m, json);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "ComMessage_SetJSON: %i", rc);
    vOviSession_DestroyMessage(s, m);
    return -2;
  }
  *out = m;
  return 0;
}

int vOviSession_CreateReponseJSONMessage(vOviSession* s, const json_t* json, ComMessage* request, ComMessage** out) {
  if (out != NULL) *out = NULL;
  ComMessage* m = NULL;
  if (vOviSession_CreateResponseMessage(s, -1, request, &m) != 0 || m == NULL) return -1;
  int rc = ComMessage_SetJSON(m, json);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "ComMessage_SetJSON: %i", rc);
    vOviSession_DestroyMessage(s, m);
    return -2;
  }
  *out = m;
  return 0;
}

void vOviSession_DestroyMessage(vOviSession* s, ComMessage* m) {
  if (s == NULL || m == NULL) return;
  vOviDevice* device = s->device != NULL ? s->device : (s->encryptedChild != NULL ? s->encryptedChild->device : NULL);
  vOviDevice_DestroyMessage(device, m);
}

// --- sending -----------------------------------------------------------------------

// The body becomes IV + AES-256-CBC ciphertext of all its written bytes.
static int EncryptBody(vOviSession* s, ComMessage* m) {
  Buffer* body = &m->body;
  uint8_t filler[15];
  const uint8_t* plain = body->data;
  uint32_t n = body->length;
  if (n == 0) {
    // An empty body would give a ciphertext of pure padding.
    s_read_ZQM_ChosenRandomFunc(filler, sizeof filler);
    plain = filler;
    n = sizeof filler;
  }
  s_read_ZQM_ChosenRandomFunc(s->lastIv, VOVISESSION_IV_SIZE);
  size_t capacity = (size_t)n + 16;
  uint8_t* out = (uint8_t*)WAllocator_Alloc(capacity);
  if (out == NULL) return -1;
  ZQM_AESKey key;
  memcpy(key.key, s->sessionKey, VOVISESSION_KEY_SIZE);
  key.keyLength = VOVISESSION_KEY_SIZE;
  memcpy(key.iv, s->lastIv, VOVISESSION_IV_SIZE);
  size_t outLength = capacity;
  int rc = ZQM_AESEncryption_QuickEncrypt(&key, plain, n, out, &outLength);
  ZQM_AESKey_Clear(&key);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "ZQM_AESEncryption_QuickEncrypt: %i", rc);
    WAllocator_Free(out);
    return -6;
  }
  if (body->data != NULL) memset(body->data, 0, body->length);
  Buffer_Reset(body);
  uint32_t need = (uint32_t)(VOVISESSION_IV_SIZE + outLength);
  if ((body->capacity < need && Buffer_ExpandTo(body, need) != 0) ||
      Buffer_AddBuffer(body, s->lastIv, VOVISESSION_IV_SIZE) != 0 ||
      Buffer_AddBuffer(body, out, (uint32_t)outLength) != 0) {
    WAllocator_Free(out);
    return -7;
  }
  WAllocator_Free(out);
  m->cryptography.AES_Encrypted = 1;
  if (m->type == ComMessage_Type_Request && ComMessage_SetCallback(m, vOviSession_EncryptedMessageCallback, s) != 0)
    return -7;
  return 0;
}

int vOviSession_SendMessage(vOviSession* s, ComMessage* m, uint64_t timeout, int32_t attempts,
                            ComMessage_CallbackFunction callback, void* context) {
  if (s == NULL || m == NULL) return -1;
  if (m->type == ComMessage_Type_Service && MethodIs(m, "CF")) {
    // The keep-alive is never encrypted and nobody waits for it.
    if (s->device == NULL) return -2;
    return vOviDevice_SendMessage(s->device, m, timeout, attempts);
  }
  if (s->encryptedChild != NULL) {
    int rc = vOviSession_SendMessage(s->encryptedChild, m, timeout, attempts, callback, context);
    if (rc != 0) {
      NLOG(NLOG_ERR, kTag, "EncryptedSession > vOviSession_SendMessage: %i", rc);
      return -1;
    }
    return 0;
  }
  if (s->device == NULL) return -2;
  if (m->cryptography.AES_Required && s->cryptoState != vOviSession_Crypto_Keyed) {
    vOviSession* keyed = NULL;
    if (vOviDevice_GetEncryptedSession(s->device, &m->function, &m->dst, &keyed) != 0 || keyed == NULL ||
        keyed == s) {
      char function[160];
      snprintf(function, sizeof function, "%s", ComValue_ToString(&m->function));
      NLOG(NLOG_WRN, kTag,
           "Refusing a plaintext reply to an encrypted request: no live encrypted session for function %s", function);
      NLOG(NLOG_WRN, kTag, "  dst %s", ComValue_ToString(&m->dst));
      return -8;
    }
    return vOviSession_SendMessage(keyed, m, timeout, attempts, callback, context);
  }
  if (callback != NULL) ComMessage_SetCallback(m, callback, context);
  if (s->cryptoState == vOviSession_Crypto_Keyed) {
    int rc = EncryptBody(s, m);
    if (rc != 0) return rc;
  }
  int rc = vOviDevice_SendMessage(s->device, m, timeout, attempts);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "vOviDevice_SendMessage: %i", rc);
    return -7;
  }
  return 0;
}

int vOviSession_SendSignedMessage(vOviSession* s, struct ComPrivateKey* record, ComMessage* m, uint64_t timeout,
                                  int32_t attempts, ComMessage_CallbackFunction callback, void* context) {
  if (record == NULL) return -1;
  if (s == NULL || m == NULL) return -5;
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  if (key == NULL) return -2;
  uint8_t signature[1024];
  size_t signatureLength = sizeof signature;
  Buffer* body = &m->body;
  int rc = ComKey_CreateSignature(key, body->readPtr, body->unread, signature, &signatureLength);
  if (rc != 0 || (signatureLength != 128 && signatureLength != 256)) {
    NLOG(NLOG_ERR, kTag, "ComKey_CreateSignature(%i): size = %i", rc, (int)signatureLength);
    return -3;
  }
  uint32_t block = 16 + 1 + (uint32_t)signatureLength;
  uint32_t readAddress = Buffer_GetReadAddress(body);
  rc = Buffer_PushDataForward(body, block);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "Buffer_PushDataForward(%u): %i", (unsigned)block, rc);
    return -4;
  }
  Buffer_WriteBuffer(body, 0, record->uuid.data, 16);
  Buffer_WriteUInt8(body, 16, (uint8_t)(signatureLength & 0xFF));
  Buffer_WriteBuffer(body, 17, signature, (uint32_t)signatureLength);
  Buffer_SetReadAddress(body, readAddress);
  m->cryptography.RSA_Signed = 1;
  rc = vOviSession_SendMessage(s, m, timeout, attempts, callback, context);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "vOviSession_SendMessage: %i", rc);
    return -5;
  }
  return 0;
}

// --- receiving ---------------------------------------------------------------------

static void HandleEncrypt(vOviSession* s, ComMessage* m, uint64_t now);
static void HandleEncryptRelease(vOviSession* s, ComMessage* m);
static void HandlePubKey(vOviSession* s, ComMessage* m);

static int HandleJSON(vOviSession* s, ComMessage* m, uint64_t now, int* handled) {
  *handled = 0;
  json_t* json = ComMessage_ReadJSON(m);
  if (json == NULL) {
    NLOG(NLOG_ERR, kTag, "Failed to read JSON from message!");
    return 0;
  }
  *handled = 1;
  json_t* out = NULL;
  int result = s->jsonReceived(s->context, m, json, &out, now);
  json_decref(json);
  if (result == 0 && out == NULL) return 0;
  if (m->type != ComMessage_Type_Request) {
    if (out != NULL) json_decref(out);
    return 1;
  }
  json_t* reply = json_object();
  if (reply == NULL) {
    if (out != NULL) json_decref(out);
    return 1;
  }
  json_object_set_new(reply, "code", json_integer(result));
  if (out != NULL) json_object_set_new(reply, "data", out);
  ComMessage* response = NULL;
  int rc = vOviSession_CreateReponseJSONMessage(s, reply, m, &response);
  json_decref(reply);
  if (rc != 0 || response == NULL) {
    NLOG(NLOG_ERR, kTag, "Failed to create JSON response message! Errorcode: %i", rc);
    return 1;
  }
  rc = vOviSession_SendMessage(s, response, VOVISESSION_REPLY_TIMEOUT_MS, 1, NULL, NULL);
  if (rc != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to send response message! Errorcode: %i", rc);
    vOviSession_DestroyMessage(s, response);
  }
  return 1;
}

int vOviSession_MessageReceived(vOviSession* s, ComMessage* m, uint64_t now) {
  if (s == NULL || m == NULL) return 0;
  if (Present(&s->remoteId) && !Equal(&m->src, &s->remoteId)) return 0;
  ComMessage* msg = m;
  ComMessage* copy = NULL;
  int result = 0;

  if (msg->cryptography.AES_Encrypted && !msg->cryptography.AES_Decrypted) {
    if (vOviSession_DecryptMessage(s, msg, &copy) != 0 || copy == NULL) return 0;  // dropped after its log line
    msg = copy;
    if (s->expiresAt != 0) s->expiresAt = now + VOVISESSION_EXPIRY_MS;
  }
  if (msg->cryptography.RSA_Signed && !msg->cryptography.RSA_Validated) {
    if (vOviSession_CheckSignature(s, msg) != 0) goto done;
    // Later stages see a copy whose signature did not verify as unsigned.
    if (msg == copy && !msg->cryptography.RSA_Validated) msg->cryptography.RSA_Signed = 0;
  }
  if (msg->cryptography.RSA_Encrypted && !msg->cryptography.RSA_Decrypted) {
    ComMessage* plain = NULL;
    if (vOviSession_DecryptMessage(s, msg, &plain) != 0 || plain == NULL) goto done;
    if (copy != NULL) ComMessage_DisposePtr(&copy);
    copy = plain;
    msg = plain;
  }

  if (msg->type >= ComMessage_Type_Service && msg->type <= ComMessage_Type_ConfirmServiceResponse) {
    if (msg->method.type != ComValue_Type_STRING) goto done;
    if (MethodIs(msg, "CF")) {
      if (s->expiresAt != 0) s->expiresAt = now + VOVISESSION_EXPIRY_MS;
    } else if (MethodIs(msg, "Encrypt")) {
      HandleEncrypt(s, msg, now);
      result = 1;
    } else if (MethodIs(msg, "EncryptRelease")) {
      HandleEncryptRelease(s, msg);
      result = 1;
    } else if (MethodIs(msg, "PubKey")) {
      HandlePubKey(s, msg);
      result = 1;
    }
    goto done;
  }

  if (Present(&msg->channel)) {
    for (LinkedListNode* n = s->spawned.first; n != NULL; n = n->next) {
      vOviSession* child = (vOviSession*)n->item;
      if (!Equal(&child->channel, &msg->channel)) continue;
      vOviSession_MessageReceived(child, msg, now);
      result = 1;
      goto done;
    }
  }
  if (msg->content == ComMessage_Content_JSON && s->jsonReceived != NULL) {
    int handled = 0;
    int rc = HandleJSON(s, msg, now, &handled);
    if (handled) {
      result = rc;
      goto done;
    }
  }
  if (s->messageReceived != NULL) result = s->messageReceived(s->context, msg, now);

done:
  if (copy != NULL) ComMessage_DisposePtr(&copy);
  return result;
}

void vOviSession_SetNextMessage(vOviSession* s, vOviSession_NextMessageFunc nextMessage) {
  if (s == NULL) return;
  int had = s->nextMessage != NULL, has = nextMessage != NULL;
  s->nextMessage = nextMessage;
  vOviDevice* d = s->device;
  // Only a session in its device's list counts (a removed one may still name it).
  if (had == has || d == NULL || LinkedList_IndexOf(&d->sessions, s) < 0) return;
  if (has) d->producers++;
  else if (d->producers > 0) d->producers--;
}

int vOviSession_NextMessage(vOviSession* s, ComMessage* m, uint64_t now) {
  if (s == NULL || s->nextMessage == NULL) return 0;
  int rc = s->nextMessage(s->context, m, now);
  if (rc == 1) {
    m->function = s->function;
    m->channel = s->channel;
    m->dst = s->remoteId;
  }
  return rc;
}

static void EncryptionStep(vOviSession* s, uint64_t now);

void vOviSession_Work(vOviSession* s, uint64_t now) {
  if (s == NULL) return;
  if (s->disposing) {
    vOviSession_Dispose(s);
    return;
  }
  if (now >= s->nextKeepAlive) {
    // Sessions made in one pass stay in step, so their keep-alives fall due
    // together; one waits to go out at a time and the rest follow on the
    // device's next passes, each behind at most one reply.
    vOviDevice* d = s->device;
    if (d != NULL && vOviTransport_KeepAliveWaiting(d->transport)) {
      vOviDevice_WorkSessionsAt(d, now);
      s->keepAliveHeld = 1;
      return;
    }
    // A keep-alive of the 10 s round keeps its distance from the last own
    // message: it waits out the gap, for at most the gap past its due time,
    // and its next one is due from when it left. A row of them due closer
    // together so moves apart by up to the gap each round, never shortening
    // an interval, until each has room; a keep-alive with room keeps its time.
    int round = now >= s->createdAt + 10000 && s->cryptoState != vOviSession_Crypto_Keyed && s->nextKeepAlive != 0;
    if (d != NULL && round && now < s->nextKeepAlive + VOVITRANSPORT_KEEPALIVE_GAP_MS &&
        vOviTransport_OwnMessageRecent(d->transport, now)) {
      vOviDevice_WorkSessionsAt(d, now);
      return;
    }
    s->nextKeepAlive = now + 100;
    ComMessage* m = NULL;
    if (vOviSession_CreateMessage(s, NULL, ComMessage_Type_Service, "CF", -1, &m) != 0 || m == NULL) return;
    m->background = 1;  // a reply waiting on the link goes first, for a moment
    if (vOviSession_SendMessage(s, m, 1000, 1, NULL, NULL) == 0) {
      uint64_t every = now < s->createdAt + 10000 ? 1000 : (s->cryptoState == vOviSession_Crypto_Keyed ? 2000 : 10000);
      // Held back, it would meet the same sessions again next round, and the
      // whole row would take every other place on the link for as long as it
      // lasts; one shorter interval puts it elsewhere in the round for good.
      if (s->keepAliveHeld && d != NULL) every = vOviTransport_SpreadKeepAlive(d->transport, every, 1000);
      s->keepAliveHeld = 0;
      s->nextKeepAlive = now + every;
    } else {
      vOviSession_DestroyMessage(s, m);
    }
    return;
  }
  for (LinkedListNode* n = s->peerSessions.first; n != NULL;) {
    LinkedListNode* next = n->next;
    vOviSession* peer = (vOviSession*)n->item;
    if (peer->expiresAt != 0 && now >= peer->expiresAt) {
      NLOG(NLOG_WRN, kTag, "%p Spawed session (%p) %s timeout", (void*)s, (void*)peer, ComValue_ToString(&peer->function));
      peer->disposing = 1;
      LinkedList_Remove(&s->peerSessions, peer);
      peer->server = NULL;
      EventHooks_NewEvent(&s->hooks, vOviSession_Event_PeerEnded, peer);
    }
    n = next;
  }
  if (s->cryptoState >= vOviSession_Crypto_Wanted && s->cryptoState <= vOviSession_Crypto_Encrypted)
    EncryptionStep(s, now);
}

void vOviSession_RemoveCallbacks(vOviSession* s, void* context) {
  if (s == NULL) return;
  vOviDevice_RemoveCallbacks(s->device, context);
  if (s->encryptedChild != NULL) vOviDevice_RemoveCallbacks(s->encryptedChild->device, context);
  for (LinkedListNode* n = s->peerSessions.first; n != NULL; n = n->next)
    vOviDevice_RemoveCallbacks(((vOviSession*)n->item)->device, context);
}

int vOviSession_NestedMessage(void) { return 0; }

// =============================================================================
// Encryption and signatures
// =============================================================================

static int IsUUID(const ComValue* v) { return v != NULL && v->type == ComValue_Type_UUID; }

static void UUIDText(const ComValue* v, char text[UUID_TEXT_SIZE]) { uuid_ToString(v->payload.uuid, text); }

static void KeyHash(const uint8_t key[VOVISESSION_KEY_SIZE], uint8_t digest[SHA256_DIGEST_SIZE]) {
  sha256_hash_context context;
  sha256_hash_init(&context);
  sha256_hash_update(&context, key, VOVISESSION_KEY_SIZE);
  sha256_hash_final(&context, digest);
  mbedtls_sha256_free(&context.ctx);
}

static uint32_t s_PeerSessionsPerRemote = VOVISESSION_DEFAULT_PEER_SESSIONS_PER_REMOTE;
static uint32_t s_PeerSessionsTotal = VOVISESSION_DEFAULT_PEER_SESSIONS_TOTAL;

void vOviSession_SetPeerSessionLimits(uint32_t perRemote, uint32_t total) {
  if (perRemote != 0) s_PeerSessionsPerRemote = perRemote;
  if (total != 0) s_PeerSessionsTotal = total;
}

void vOviSession_GetPeerSessionLimits(uint32_t* perRemote, uint32_t* total) {
  if (perRemote != NULL) *perRemote = s_PeerSessionsPerRemote;
  if (total != NULL) *total = s_PeerSessionsTotal;
}

int vOviSession_Encrypt(vOviSession* s) {
  if (s == NULL) return -1;
  if (!IsUUID(&s->remoteId)) {
    NLOG(NLOG_ERR, kTag, "Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&s->remoteId));
    return -3;
  }
  if (s->cryptoState != vOviSession_Crypto_None) return 1;
  s->cryptoState = vOviSession_Crypto_Wanted;
  s->nextEncryptAttempt = 0;
  s->requestKeyMade = 0;
  return 0;
}

int vOviSession_SetEncryptionKey(vOviSession* s, const uint8_t key[VOVISESSION_KEY_SIZE]) {
  if (s == NULL || key == NULL) return -1;
  if (s->cryptoState != vOviSession_Crypto_None) return -1;
  memcpy(s->sessionKey, key, VOVISESSION_KEY_SIZE);
  s->sessionKeyLength = VOVISESSION_KEY_SIZE;
  s->cryptoState = vOviSession_Crypto_Keyed;
  s->nextKeepAlive = 0;
  EventHooks_NewEvent(&s->hooks, vOviSession_Event_Encrypted, s);
  return 0;
}

int vOviSession_DecryptMessage(vOviSession* s, ComMessage* m, ComMessage** out) {
  if (out != NULL) *out = NULL;
  if (s == NULL || m == NULL || out == NULL) return -2;
  ComMessage_Cryptography* c = &m->cryptography;
  if ((!c->RSA_Encrypted && !c->AES_Encrypted) || c->RSA_Decrypted || c->AES_Decrypted) return 1;
  Buffer* in = &m->body;
  ComMessage* copy = NULL;
  if (ComMessage_InitializePtr(m->type, in->length > 0 ? (int)in->length : 1, &copy) != 0 || copy == NULL) return -2;
  ComMessage_Set(copy, m);
  copy->time = m->time;
  copy->timeout = m->timeout;
  size_t outLength = copy->body.capacity;
  int result = 0;
  if (c->RSA_Encrypted) {
    ComKey* key = NULL;
    if (s->device != NULL && IsUUID(&s->device->ownId)) {
      char text[UUID_TEXT_SIZE];
      UUIDText(&s->device->ownId, text);
      key = Auth_Client_AddAndUnlockKey(text, 0);
    }
    if (key == NULL) {
      NLOG(NLOG_ERR, kTag, "Failed to SoftUnlock private key!");
      result = -2;
    } else {
      int sizeIndex = ComKey_GetSizeIndex(key);
      uint32_t block = sizeIndex > 0 ? ComKey_Size_Value[sizeIndex] / 8u : 0;
      // The ciphertext is exactly one block of the key's size.
      int rc = in->unread == block ? ComKey_Decrypt(key, in->readPtr, in->unread, copy->body.data, &outLength) : -4;
      if (rc != 0) {
        NLOG(NLOG_ERR, kTag, "ComKey_Decrypt(%i): %i", rc, (int)in->unread);
        result = -3;
      } else {
        Buffer_ForwardWrite(&copy->body, (uint32_t)outLength);
        copy->cryptography.RSA_Encrypted = 0;
        copy->cryptography.RSA_Decrypted = 1;
      }
    }
  } else {
    if (s->cryptoState != vOviSession_Crypto_Keyed) {
      result = -4;
    } else if (in->unread < VOVISESSION_IV_SIZE) {
      result = -5;
    } else {
      memcpy(s->lastIv, in->readPtr, VOVISESSION_IV_SIZE);
      const uint8_t* cipher = in->readPtr + VOVISESSION_IV_SIZE;
      uint32_t n = in->unread - VOVISESSION_IV_SIZE;
      int rc = -10;  // no whole blocks after the IV
      if (n > 0 && n % 16 == 0) {
        ZQM_AESKey key;
        memcpy(key.key, s->sessionKey, VOVISESSION_KEY_SIZE);
        key.keyLength = VOVISESSION_KEY_SIZE;
        memcpy(key.iv, s->lastIv, VOVISESSION_IV_SIZE);
        rc = ZQM_AESEncryption_QuickDecrypt(&key, cipher, n, copy->body.data, &outLength);
        ZQM_AESKey_Clear(&key);
      }
      if (rc != 0) {
        NLOG(NLOG_ERR, kTag, "ZQM_AESEncryption_QuickDecrypt(%i): %i", (int)n, rc);
        result = -6;
      } else {
        Buffer_ForwardWrite(&copy->body, (uint32_t)outLength);
        copy->cryptography.AES_Encrypted = 0;
        copy->cryptography.AES_Decrypted = 1;
      }
    }
  }
  if (result != 0) {
    ComMessage_DisposePtr(&copy);
    return result;
  }
  *out = copy;
  return 0;
}

int vOviSession_CheckSignature(vOviSession* s, ComMessage* m) {
  (void)s;
  if (m == NULL) return -1;
  Buffer* b = &m->body;
  uint8_t id[16];
  uint8_t sizeByte = 0;
  uint8_t signature[256];
  if (b->unread < 16 || Buffer_ReadBuffer(b, id, 16) != 16) {
    NLOG(NLOG_ERR, kTag, "Failed to read signature id data from message!");
    return -1;
  }
  if (Buffer_ReadUInt8(b, &sizeByte) != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to read signature size from message!");
    return -1;
  }
  uint32_t size = sizeByte == 0 ? 256 : sizeByte;
  if (size != 128 && size != 256) {
    NLOG(NLOG_ERR, kTag, "Invalid signature size: %i", (int)size);
    return -1;
  }
  if (b->unread < size || Buffer_ReadBuffer(b, signature, size) != size) {
    NLOG(NLOG_ERR, kTag, "Failed to read signature from message!");
    return -1;
  }
  const uint8_t* data = b->readPtr;
  uint32_t length = b->unread;
  char text[UUID_TEXT_SIZE];
  uuid_ToString(id, text);
  int verified = 0;
  ComKey* pinned = OwnerTrust_GetPinnedSignerKey(id);
  if (pinned != NULL) {
    int rc = ComKey_VerifySignature(pinned, data, length, signature, size);
    if (rc == 0) verified = 1;
    else NLOG(NLOG_WRN, kTag, "Owner signature failed against the pinned key: %i", rc);
  } else if (OwnerTrust_IsOwnerUuid(id)) {
    NLOG(NLOG_ERR, kTag, "Owner %s has no pinned key — refusing to resolve the owner identity from certs/", text);
  } else {
    // A signer the auth client does not list is looked up from its key file
    // only: a peer must not be able to grow the list of polled keys.
    Auth_ClientKey* listed = NULL;
    ComPublicKey* record = NULL;
    ComPublicKey* loaded = NULL;
    if (Auth_Client_GetKey(text, &listed) == 0 && listed != NULL) record = listed->publicKey;
    if (record == NULL || ComPublicKey_GetKey(record) == NULL) {
      if (ComPublicKey_InitializePtr(text, COMKEY_TYPE_NONE, &loaded) >= 0) record = loaded;
    }
    ComKey* key = record != NULL ? ComPublicKey_GetKey(record) : NULL;
    if (key == NULL) {
      NLOG(NLOG_ERR, kTag, "Failed to get rsaKey from ComPublicKey!");
    } else if (ComKey_VerifySignature(key, data, length, signature, size) == 0) {
      verified = 1;
    }
    ComPublicKey_DisposePtr(&loaded);
  }
  if (verified) {
    m->cryptography.RSA_Validated = 1;
    memcpy(m->cryptography.signerId, id, 16);
  }
  return 0;
}

int vOviSession_EncryptedMessageCallback(void* context, int event, ComMessage* request, void* related, uint64_t now) {
  vOviSession* s = (vOviSession*)context;
  if (s == NULL || event != ComMessage_Event_RESPONSE || related == NULL || request == NULL) return 0;
  ComMessage* response = (ComMessage*)related;
  ComMessage* copy = NULL;
  int rc = vOviSession_DecryptMessage(s, response, &copy);
  if (rc == 1) {
    if (!response->cryptography.AES_Decrypted)
      NLOG(NLOG_WRN, kTag, "Plaintext response to an encrypted request: %s", ComValue_ToString(&response->method));
    return 0;
  }
  if (rc != 0 || copy == NULL) {
    NLOG(NLOG_ERR, kTag, "Undecryptable response to an encrypted request (%i): %s", rc,
         ComValue_ToString(&response->method));
    return 0;
  }
  if (s->expiresAt != 0) s->expiresAt = now + VOVISESSION_EXPIRY_MS;
  // The request's other callbacks see the plain response instead.
  ComMessage_Callback slots[COMMESSAGE_CALLBACK_SLOTS];
  memcpy(slots, request->callbacks, sizeof slots);
  int result = 0;
  for (int i = COMMESSAGE_CALLBACK_SLOTS - 1; i >= 0 && result == 0; i--) {
    if (slots[i].function == NULL) continue;
    if (slots[i].function == vOviSession_EncryptedMessageCallback && slots[i].context == s) continue;
    result = slots[i].function(slots[i].context, ComMessage_Event_RESPONSE, request, copy, now);
  }
  ComMessage_DisposePtr(&copy);
  return result != 0 ? result : 1;
}

void vOviSession_SendEncryptRelease(vOviSession* s, vOviSession* child) {
  if (s == NULL || child == NULL || s->device == NULL || !IsUUID(&s->remoteId)) return;
  ComMessage* m = NULL;
  if (vOviDevice_CreateMessage(s->device, ComMessage_Type_ServiceRequest, -1, &m) != 0 || m == NULL) return;
  m->dst = s->remoteId;
  m->function = s->function;
  m->channel = s->channel;
  ComMessage_SetMethodString(m, "EncryptRelease");
  Buffer* b = &m->body;
  int rc = Buffer_AddUInt8(b, 1);
  rc |= Buffer_AddComValue(b, &child->function);
  if (s->sessionIdKind != 0) {
    rc |= Buffer_AddUInt8(b, VOVISESSION_ID_SIZE);
    rc |= Buffer_AddBuffer(b, s->sessionId, VOVISESSION_ID_SIZE);
    if (child->cryptoState == vOviSession_Crypto_Keyed) {
      uint8_t digest[SHA256_DIGEST_SIZE];
      KeyHash(child->sessionKey, digest);
      rc |= Buffer_AddUInt8(b, 16);
      rc |= Buffer_AddBuffer(b, digest, 16);
    } else {
      rc |= Buffer_AddUInt8(b, 0);
    }
  } else {
    rc |= Buffer_AddUInt8(b, 0);
  }
  if (rc != 0 || vOviDevice_SendMessage(s->device, m, 1000, 1) != 0) vOviDevice_DestroyMessage(s->device, m);
}

// --- server side -----------------------------------------------------------------

static int PeerSessionReceived(void* context, ComMessage* m, uint64_t now) {
  return vOviSession_MessageReceived((vOviSession*)context, m, now);
}

// The answer to "Encrypt": the code, then the function (code 0) or the hooks' result (code -4).
static void AnswerEncrypt(vOviSession* s, ComMessage* request, int8_t code, const ComValue* function, int8_t extra) {
  ComMessage* reply = NULL;
  if (vOviDevice_CreateResponseMessage(s->device, -1, request, &reply) != 0 || reply == NULL) return;
  int rc = Buffer_AddInt8(&reply->body, code);
  if (code == 0 && function != NULL) rc |= Buffer_AddComValue(&reply->body, function);
  if (code == -4) rc |= Buffer_AddInt8(&reply->body, extra);
  if (rc != 0 || vOviDevice_SendMessage(s->device, reply, 1000, 1) != 0) vOviDevice_DestroyMessage(s->device, reply);
}

static void EndPeerSession(vOviSession* s, vOviSession* peer) {
  peer->disposing = 1;
  LinkedList_Remove(&s->peerSessions, peer);
  peer->server = NULL;
  EventHooks_NewEvent(&s->hooks, vOviSession_Event_PeerEnded, peer);
}

static void HandleEncrypt(vOviSession* s, ComMessage* m, uint64_t now) {
  if (!m->cryptography.RSA_Decrypted) {
    NLOG(NLOG_WRN, kTag, "Warning! Received non RSA encrypted message!");
    ComMessage_Print("vOviSession_MessageReceived", m);
    return;
  }
  if (m->type != ComMessage_Type_ServiceRequest || s->device == NULL) return;
  if (m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated) {
    AnswerEncrypt(s, m, 1, NULL, 0);
    return;
  }
  Buffer* b = &m->body;
  uint8_t first = 0, second = 0, keyLength = 0;
  if (Buffer_ReadUInt8(b, &first) != 0 || Buffer_ReadUInt8(b, &second) != 0 || first != 1 || second != 1) return;
  if (Buffer_ReadUInt8(b, &keyLength) != 0 || keyLength != VOVISESSION_KEY_SIZE) {
    AnswerEncrypt(s, m, -1, NULL, 0);
    return;
  }
  uint8_t key[VOVISESSION_KEY_SIZE];
  if (b->unread < VOVISESSION_KEY_SIZE || Buffer_ReadBuffer(b, key, VOVISESSION_KEY_SIZE) != VOVISESSION_KEY_SIZE) {
    AnswerEncrypt(s, m, -2, NULL, 0);
    return;
  }
  uint8_t id[VOVISESSION_ID_SIZE];
  int hasId = 0;
  if (b->unread > 0) {
    uint8_t idLength = 0;
    if (Buffer_ReadUInt8(b, &idLength) == 0 && idLength == VOVISESSION_ID_SIZE && b->unread >= VOVISESSION_ID_SIZE &&
        Buffer_ReadBuffer(b, id, VOVISESSION_ID_SIZE) == VOVISESSION_ID_SIZE)
      hasId = 1;
  }
  uint32_t total = 0, fromRemote = 0;
  for (LinkedListNode* n = s->peerSessions.first; n != NULL; n = n->next) {
    vOviSession* peer = (vOviSession*)n->item;
    total++;
    if (!Equal(&peer->remoteId, &m->src)) continue;
    fromRemote++;
    if (hasId && peer->sessionIdKind == 2 && memcmp(peer->sessionId, id, VOVISESSION_ID_SIZE) == 0 &&
        peer->cryptoState == vOviSession_Crypto_Keyed && memcmp(peer->sessionKey, key, VOVISESSION_KEY_SIZE) == 0) {
      peer->expiresAt = now + VOVISESSION_EXPIRY_MS;
      AnswerEncrypt(s, m, 0, &peer->function, 0);
      memset(key, 0, sizeof key);
      return;
    }
  }
  if (fromRemote >= s_PeerSessionsPerRemote || total >= s_PeerSessionsTotal) {
    NLOG(NLOG_WRN, kTag, "Encrypted session for %s refused: %u of this peer, %u in all", ComValue_ToString(&m->src),
         (unsigned)fromRemote, (unsigned)total);
    AnswerEncrypt(s, m, -3, NULL, 0);
    memset(key, 0, sizeof key);
    return;
  }
  ComValue function;
  ComValue_Randomize(&function, ComValue_Type_UUID);
  vOviSession* peer = NULL;
  if (vOviDevice_CreateSession(s->device, UtilizerText(s), &function, NULL, &m->src, &peer) != 0 || peer == NULL) {
    AnswerEncrypt(s, m, -3, NULL, 0);
    memset(key, 0, sizeof key);
    return;
  }
  vOviSession_SetEncryptionKey(peer, key);
  memset(key, 0, sizeof key);
  if (hasId) {
    memcpy(peer->sessionId, id, VOVISESSION_ID_SIZE);
    peer->sessionIdKind = 2;
  } else {
    memset(peer->sessionId, 0, VOVISESSION_ID_SIZE);
    peer->sessionIdKind = 0;
  }
  peer->signedByPeer = (m->cryptography.RSA_Signed && m->cryptography.RSA_Validated && IsUUID(&m->src) &&
                        memcmp(m->cryptography.signerId, m->src.payload.uuid, 16) == 0)
                           ? 1
                           : 0;
  int32_t hooks = EventHooks_NewEvent(&s->hooks, vOviSession_Event_PeerEncrypt, peer);
  if (hooks < 0) {
    vOviDevice_DestroySession(s->device, peer);
    AnswerEncrypt(s, m, -4, NULL, (int8_t)(hooks < -128 ? -128 : hooks));
    return;
  }
  peer->messageReceived = PeerSessionReceived;
  peer->context = s;
  vOviSession_SetNextMessage(peer, NULL);
  peer->jsonReceived = NULL;
  peer->expiresAt = now + VOVISESSION_EXPIRY_MS;
  peer->server = s;
  if (LinkedList_AddLast(&s->peerSessions, peer) != 0) {
    peer->server = NULL;
    vOviDevice_DestroySession(s->device, peer);
    AnswerEncrypt(s, m, -3, NULL, 0);
    return;
  }
  AnswerEncrypt(s, m, 0, &peer->function, 0);
}

static void HandleEncryptRelease(vOviSession* s, ComMessage* m) {
  if (m->type != ComMessage_Type_ServiceRequest) return;
  Buffer* b = &m->body;
  uint8_t version = 0;
  ComValue function;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  if (Buffer_ReadComValue(b, &function) != 0) return;
  for (LinkedListNode* n = s->peerSessions.first; n != NULL; n = n->next) {
    vOviSession* peer = (vOviSession*)n->item;
    if (Equal(&peer->remoteId, &m->src) && Equal(&peer->function, &function)) {
      EndPeerSession(s, peer);
      return;
    }
  }
  if (b->unread == 0) return;
  uint8_t idLength = 0;
  uint8_t id[VOVISESSION_ID_SIZE];
  if (Buffer_ReadUInt8(b, &idLength) != 0 || idLength != VOVISESSION_ID_SIZE || b->unread < VOVISESSION_ID_SIZE) return;
  Buffer_ReadBuffer(b, id, VOVISESSION_ID_SIZE);
  uint8_t h = 0;
  uint8_t hash[SHA256_DIGEST_SIZE];
  if (b->unread > 0) {
    if (Buffer_ReadUInt8(b, &h) != 0 || h > SHA256_DIGEST_SIZE || h > b->unread) h = 0;
    else if (Buffer_ReadBuffer(b, hash, h) != h) h = 0;
  }
  for (LinkedListNode* n = s->peerSessions.first; n != NULL; n = n->next) {
    vOviSession* peer = (vOviSession*)n->item;
    if (peer->sessionIdKind != 2 || !Equal(&peer->remoteId, &m->src) ||
        memcmp(peer->sessionId, id, VOVISESSION_ID_SIZE) != 0)
      continue;
    if (h != 0) {
      uint8_t digest[SHA256_DIGEST_SIZE];
      KeyHash(peer->sessionKey, digest);
      if (memcmp(digest, hash, h) != 0) continue;
    }
    EndPeerSession(s, peer);
    return;
  }
}

static void HandlePubKey(vOviSession* s, ComMessage* m) {
  if (m->type != ComMessage_Type_ServiceRequest || s->device == NULL || !IsUUID(&s->device->ownId)) return;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return;
  ComMessage* reply = NULL;
  if (vOviDevice_CreateResponseMessage(s->device, -1, m, &reply) != 0 || reply == NULL) return;
  char text[UUID_TEXT_SIZE];
  UUIDText(&s->device->ownId, text);
  ComPublicKey* record = NULL;
  int rc = Buffer_AddUInt8(&reply->body, 1);
  if (ComPublicKey_InitializePtr(text, COMKEY_TYPE_NONE, &record) >= 0 && record != NULL &&
      ComPublicKey_IsValid(record)) {
    uint32_t length = 0;
    rc |= Buffer_AddInt8(&reply->body, 0);
    rc |= ComPublicKey_ToBuffer(record, &reply->body, &length);
  } else {
    rc |= Buffer_AddInt8(&reply->body, 1);
  }
  ComPublicKey_DisposePtr(&record);
  if (rc != 0 || vOviDevice_SendMessage(s->device, reply, 1000, 1) != 0) vOviDevice_DestroyMessage(s->device, reply);
}

// --- client side ---------------------------------------------------------------------

int vOviSession_Encrypt_Callback(void* context, int event, ComMessage* request, void* related, uint64_t now) {
  vOviSession* s = (vOviSession*)context;
  if (s == NULL) return 0;
  char remote[160];
  switch (event) {
    case ComMessage_Event_RESPONSE: {
      if (s->cryptoState != vOviSession_Crypto_Requested || related == NULL) return 0;
      ComMessage* response = (ComMessage*)related;
      int8_t code = 0;
      if (Buffer_ReadInt8(&response->body, &code) != 0) return 0;
      if (code == 0) {
        ComValue function;
        if (Buffer_ReadComValue(&response->body, &function) != 0) {
          NLOG(NLOG_ERR, kTag, "Failed to encrypt session! Failed to read sessionID from response.");
          return 0;
        }
        // The server names the new session by a fresh uuid; anything else could
        // alias one of this device's own sessions.
        if (function.type != ComValue_Type_UUID) {
          NLOG(NLOG_ERR, kTag, "Failed to encrypt session! The function in the response is not a UUID: %s",
               ComValue_ToString(&function));
          return 0;
        }
        if (s->encryptedChild != NULL) {
          s->encryptedChild->disposing = 1;
          s->encryptedChild = NULL;
        }
        vOviSession* child = NULL;
        if (vOviDevice_CreateSession(s->device, UtilizerText(s), &function, NULL, &response->src, &child) != 0 ||
            child == NULL) {
          NLOG(NLOG_ERR, kTag, "Failed to encrypt session! Failed to create a new session.");
          return 0;
        }
        vOviSession_SetEncryptionKey(child, s->requestKey);
        child->context = s->context;
        vOviSession_SetNextMessage(child, s->nextMessage);
        child->messageReceived = s->messageReceived;
        child->jsonReceived = s->jsonReceived;
        child->expiresAt = now + VOVISESSION_EXPIRY_MS;
        s->encryptedChild = child;
        s->cryptoState = vOviSession_Crypto_Encrypted;
        EventHooks_NewEvent(&s->hooks, vOviSession_Event_Encrypted, child);
      } else if (code == 1) {
        s->cryptoState = vOviSession_Crypto_None;
        EventHooks_NewEvent(&s->hooks, vOviSession_Event_WantsPublicKey, s);
      } else {
        NLOG(NLOG_ERR, kTag, "Failed to encrypt session! Remote returned errorcode: %i", code);
      }
      return 0;
    }
    case ComMessage_Event_TIMEOUT:
      if (s->cryptoState != vOviSession_Crypto_Encrypted) {
        snprintf(remote, sizeof remote, "%s", ComValue_ToString(&s->remoteId));
        NLOG(NLOG_ERR, kTag, "Failed to establish encrypted session to %s: Timeout", remote);
      }
      return 0;
    case ComMessage_Event_REMOVED:
      if (s->cryptoState != vOviSession_Crypto_Encrypted) {
        snprintf(remote, sizeof remote, "%s", ComValue_ToString(&s->remoteId));
        NLOG(NLOG_ERR, kTag, "Failed to establish encrypted session to %s", remote);
        s->cryptoState = vOviSession_Crypto_Wanted;
        EventHooks_NewEvent(&s->hooks, vOviSession_Event_EncryptFailed, s);
      }
      return 0;
    default:
      return 0;
  }
}

static void EncryptionStep(vOviSession* s, uint64_t now) {
  vOviSession* child = s->encryptedChild;
  if (child != NULL && child->expiresAt != 0 && now >= child->expiresAt) {
    NLOG(NLOG_WRN, kTag, "EncryptedSession %s timeout", ComValue_ToString(&child->function));
    vOviSession_SendEncryptRelease(s, child);
    child->disposing = 1;
    s->encryptedChild = NULL;
    s->cryptoState = vOviSession_Crypto_Wanted;
    s->requestKeyMade = 0;
    s->nextEncryptAttempt = now + 1000;
    EventHooks_NewEvent(&s->hooks, vOviSession_Event_ChildExpired, s);
  }
  if (s->cryptoState != vOviSession_Crypto_Wanted || now < s->nextEncryptAttempt) return;
  if (!IsUUID(&s->remoteId) || s->device == NULL) return;
  char remote[UUID_TEXT_SIZE];
  UUIDText(&s->remoteId, remote);
  Auth_ClientKey* serverKey = NULL;
  if (Auth_Client_AddKey(remote, 1, &serverKey) != 0 || serverKey == NULL || serverKey->publicKey == NULL) return;
  ComKey* rsa = ComPublicKey_GetKey(serverKey->publicKey);
  if (rsa == NULL) {
    s->nextEncryptAttempt = now + 5000;
    Auth_Client_RequestServerKey(s);
    return;
  }
  s->nextEncryptAttempt = now + 8000;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, &s->remoteId, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m) != 0 ||
      m == NULL) {
    NLOG(NLOG_ERR, kTag, "Failed to create message for encrypting session!");
    return;
  }
  if (!s->requestKeyMade) {
    s_read_ZQM_ChosenRandomFunc(s->requestKey, VOVISESSION_KEY_SIZE);
    s->requestKeyLength = VOVISESSION_KEY_SIZE;
    s->requestKeyMade = 1;
  }
  if (s->sessionIdKind != 1) {
    s_read_ZQM_ChosenRandomFunc(s->sessionId, VOVISESSION_ID_SIZE);
    s->sessionIdKind = 1;
  }
  uint8_t block[52];
  block[0] = 1;
  block[1] = 1;
  block[2] = VOVISESSION_KEY_SIZE;
  memcpy(block + 3, s->requestKey, VOVISESSION_KEY_SIZE);
  block[35] = VOVISESSION_ID_SIZE;
  memcpy(block + 36, s->sessionId, VOVISESSION_ID_SIZE);
  uint8_t cipher[308];
  size_t cipherLength = sizeof cipher;
  int rc = ComKey_Encrypt(rsa, block, sizeof block, cipher, &cipherLength);
  memset(block, 0, sizeof block);
  if (rc != 0 || Buffer_AddBuffer(&m->body, cipher, (uint32_t)cipherLength) != 0) {
    NLOG(NLOG_ERR, kTag, "ComKey_Encrypt: %i", rc);
    vOviSession_DestroyMessage(s, m);
    return;
  }
  m->cryptography.RSA_Encrypted = 1;
  s->cryptoState = vOviSession_Crypto_Requested;
  ComPrivateKey* own = NULL;
  if (IsUUID(&s->device->ownId)) {
    char text[UUID_TEXT_SIZE];
    UUIDText(&s->device->ownId, text);
    Auth_ClientKey* ownKey = NULL;
    if (Auth_Client_AddKey(text, 0, &ownKey) == 0 && ownKey != NULL && ownKey->privateKey != NULL &&
        ComPrivateKey_IsValid(ownKey->privateKey) && ComPrivateKey_SoftUnlock(ownKey->privateKey) != NULL)
      own = ownKey->privateKey;
  }
  rc = own != NULL ? vOviSession_SendSignedMessage(s, own, m, 8000, 4, vOviSession_Encrypt_Callback, s)
                   : vOviSession_SendMessage(s, m, 8000, 1, vOviSession_Encrypt_Callback, s);
  if (rc != 0) {
    s->cryptoState = vOviSession_Crypto_Wanted;
    ComMessage_RemoveCallback(m, s);
    vOviSession_DestroyMessage(s, m);
  }
}

// --- remote validation -----------------------------------------------------------------

int vOviSession_ValidateRemote(vOviSession* s, int restart, uint64_t timeout) {
  if (s == NULL) return vOviSession_Validate_Failed;
  if (s->validateState != vOviSession_Validate_None) {
    if (!restart || s->validateState == vOviSession_Validate_Pending) return s->validateState;
    s->validateState = vOviSession_Validate_None;
  }
  if (!Present(&s->remoteId)) return vOviSession_Validate_Failed;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, NULL, ComMessage_Type_ServiceRequest, "Sign", -1, &m) != 0 || m == NULL)
    return vOviSession_Validate_Failed;
  s_read_ZQM_ChosenRandomFunc(s->challenge, sizeof s->challenge);
  int rc = Buffer_AddUInt8(&m->body, 1);
  rc |= Buffer_AddUInt8(&m->body, 16);
  rc |= Buffer_AddBuffer(&m->body, s->challenge, sizeof s->challenge);
  if ((timeout >> 32) == 0 && timeout < 1000) timeout = 1000;
  int32_t attempts = (int32_t)(timeout / 1000 > 0x7fffffff ? 0x7fffffff : timeout / 1000);
  if (rc != 0 || vOviSession_SendMessage(s, m, timeout, attempts, vOviSession_ValidateRemote_Callback, s) != 0) {
    ComMessage_RemoveCallback(m, s);
    vOviSession_DestroyMessage(s, m);
    return vOviSession_Validate_Failed;
  }
  s->validateState = vOviSession_Validate_Pending;
  return 1;
}

int vOviSession_ValidateRemote_Callback(void* context, int event, ComMessage* request, void* related, uint64_t now) {
  vOviSession* s = (vOviSession*)context;
  if (s == NULL) return 0;
  if (event == ComMessage_Event_REMOVED) {
    if (s->validateState == vOviSession_Validate_Pending) s->validateState = vOviSession_Validate_Failed;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || related == NULL) return 0;
  Buffer* b = &((ComMessage*)related)->body;
  int8_t code = 0;
  if (Buffer_ReadInt8(b, &code) != 0 || code != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to validate remote! Remote response error: %i", code);
    s->validateState = vOviSession_Validate_Failed;
    return 0;
  }
  uint8_t length = 0;
  uint8_t signature[255];
  if (Buffer_ReadUInt8(b, &length) != 0 || length == 0 || b->unread < length ||
      Buffer_ReadBuffer(b, signature, length) != length) {
    s->validateState = vOviSession_Validate_Failed;
    return 0;
  }
  ComKey* key = NULL;
  Auth_ClientKey* remoteKey = NULL;
  if (IsUUID(&s->remoteId)) {
    char text[UUID_TEXT_SIZE];
    UUIDText(&s->remoteId, text);
    if (Auth_Client_AddKey(text, 1, &remoteKey) == 0 && remoteKey != NULL && remoteKey->publicKey != NULL)
      key = ComPublicKey_GetKey(remoteKey->publicKey);
  }
  if (key == NULL) {
    NLOG(NLOG_ERR, kTag, "Failed to get rsaKey from ComPublicKey!");
    s->validateState = vOviSession_Validate_Failed;
    return 0;
  }
  if (ComKey_VerifySignature(key, s->challenge, sizeof s->challenge, signature, length) == 0) {
    s->validateState = vOviSession_Validate_Valid;
    EventHooks_NewEvent(&s->hooks, vOviSession_Event_Changed, s);
  } else {
    s->validateState = vOviSession_Validate_Wrong;
  }
  return 0;
}
