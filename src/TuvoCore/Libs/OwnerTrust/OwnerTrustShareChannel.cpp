// The share channel "STRING(OwnerTrust)" under the Core session: grants,
// revocations, recipients' keys, the listing, the network move and the owner
// key rotation ("transfer").
#include <jansson.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComKey.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "OwnerTrust/OwnerTrustShareInternal.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "base64/base64.h"
#include "vOvi/vOviSession.h"

#define TAG OWNERTRUST_TAG
#define ARG_CAPACITY_RECORD 1413  // grant, revocation and transfer arguments
#define ARG_CAPACITY_KEY 1024
#define ARG_CAPACITY_SIGNATURE 256

static vOviSession* s_Session;
static const uint8_t kZero[16] = {0};

// --- transfer records ------------------------------------------------------------------------


int OwnerTrust_Share_SerializeTransfer(const OwnerTrustTransfer* t, uint8_t* out, int capacity) {
  if (t == NULL || out == NULL || t->keyLength > OWNERTRUST_TRANSFER_KEY_MAX) return -1;
  int total = OWNERTRUST_TRANSFER_FIXED + t->keyLength;
  if (capacity < total) return -1;
  memset(out, 0, (size_t)total);
  out[0] = t->version;
  memcpy(out + 1, t->device, 16);
  memcpy(out + 17, t->secondOwner, 16);
  memcpy(out + 33, t->newOwnerId, 16);
  // At most 64 characters; byte 113 stays the terminating NUL.
  memcpy(out + 49, t->newOwnerMail, strnlen(t->newOwnerMail, 64));
  OwnerTrust_PutLE(out + 114, t->keyLength, 2);
  memcpy(out + 116, t->key, t->keyLength);
  int at = 116 + t->keyLength;
  OwnerTrust_PutLE(out + at, t->issuedAt, 8);
  OwnerTrust_PutLE(out + at + 8, t->expiresAt, 8);
  out[at + 16] = (uint8_t)t->signatureType;
  memcpy(out + at + 17, t->signature, 256);
  return total;
}

int OwnerTrust_Share_ParseTransfer(OwnerTrustTransfer* t, const uint8_t* b, int length) {
  if (t == NULL || b == NULL || length < OWNERTRUST_TRANSFER_FIXED) return -1;
  int n = (int)OwnerTrust_GetLE(b + 114, 2);
  if (n > OWNERTRUST_TRANSFER_KEY_MAX) return -2;
  if (length != OWNERTRUST_TRANSFER_FIXED + n) return -3;
  memset(t, 0, sizeof *t);
  t->version = b[0];
  memcpy(t->device, b + 1, 16);
  memcpy(t->secondOwner, b + 17, 16);
  memcpy(t->newOwnerId, b + 33, 16);
  memcpy(t->newOwnerMail, b + 49, 64);
  t->keyLength = (uint16_t)n;
  memcpy(t->key, b + 116, (size_t)n);
  t->issuedAt = OwnerTrust_GetLE(b + 116 + n, 8);
  t->expiresAt = OwnerTrust_GetLE(b + 124 + n, 8);
  t->signatureType = b[132 + n];
  memcpy(t->signature, b + 133 + n, 256);
  return 0;
}

int OwnerTrust_Share_TransferSignBody(const OwnerTrustTransfer* t, uint8_t* out, int capacity) {
  if (t == NULL || out == NULL) return -1;
  int body = 14 + 132 + t->keyLength;
  if (capacity < body) return -2;
  uint8_t rec[OWNERTRUST_TRANSFER_FIXED + OWNERTRUST_TRANSFER_KEY_MAX];
  if (OwnerTrust_Share_SerializeTransfer(t, rec, sizeof rec) <= 0) return -3;
  memcpy(out, OWNERTRUST_TRANSFER_LABEL, 14);
  memcpy(out + 14, rec, (size_t)(132 + t->keyLength));
  return body;
}

static int SamePublicKey(ComKey* a, ComKey* b) {
  uint8_t x[512], y[512];
  size_t nx = 0, ny = 0;
  if (a == NULL || b == NULL || ComKey_ToBytes(a, COMKEY_KIND_PUBLIC, x, sizeof x, &nx) != 0 ||
      ComKey_ToBytes(b, COMKEY_KIND_PUBLIC, y, sizeof y, &ny) != 0)
    return 0;
  return nx > 0 && nx == ny && memcmp(x, y, nx) == 0;
}

int OwnerTrust_Share_Transfer(const uint8_t* bytes, int length) {
  OwnerTrustTransfer* t = (OwnerTrustTransfer*)WAllocator_Calloc(sizeof(OwnerTrustTransfer));
  if (t == NULL) return -15;
  int rc = 0;
  uint8_t device[16];
  uint8_t signer[16] = {0};
  ComPublicKey key;
  ComPublicKey_Initialize(&key, NULL, 0);
  int keyParsed = 0;
  if (OwnerTrust_Share_ParseTransfer(t, bytes, length) != 0 || t->version != 1) {
    rc = -1;
  } else if (OwnerTrust_GetState() != OWNERTRUST_STATE_VERIFIED) {
    rc = -5;
  } else if (OwnerTrust_Share_DeviceUuid(device) != 0 || memcmp(device, t->device, 16) != 0) {
    rc = -2;
  } else if (memcmp(t->newOwnerId, kZero, 16) == 0 || t->newOwnerMail[0] == 0) {
    rc = -1;
  } else if ((rc = OwnerTrust_Share_ExpiryCheck(t->expiresAt)) != 0) {
  } else if (OwnerTrust_OwnerCount() < 1) {
    rc = -12;
  } else if (t->signatureType != 1 && t->signatureType != 2) {
    rc = -1;
  } else if (t->keyLength == 0) {
    rc = -13;
  }
  if (rc != 0) goto done;
  keyParsed = OwnerTrust_Key_FromBlob(&key, t->key, t->keyLength) > 0 && ComPublicKey_IsValid(&key);
  // The owner's current key again is no rotation, whoever signed it.
  if (keyParsed && OwnerTrust_IsOwnerUuid(t->newOwnerId) &&
      SamePublicKey(ComPublicKey_GetKey(&key), OwnerTrust_GetPinnedSignerKey(t->newOwnerId))) {
    rc = -14;
    goto done;
  }
  {
    uint8_t body[14 + 132 + OWNERTRUST_TRANSFER_KEY_MAX];
    int n = OwnerTrust_Share_TransferSignBody(t, body, sizeof body);
    size_t sigLength = t->signatureType == 1 ? 128 : 256;
    int tried = 0, found = 0;
    for (int i = 0; i < OwnerTrust_OwnerCount() && !found; i++) {
      OwnerTrustOwnerView o;
      if (OwnerTrust_GetOwner(i, &o) != 0) continue;
      ComKey* k = OwnerTrust_GetPinnedSignerKey(o.uuid);
      if (k == NULL) continue;
      tried++;
      if (n <= 0 || ComKey_VerifySignature(k, body, (size_t)n, t->signature, sigLength) != 0) continue;
      if (o.state != OWNERTRUST_STATE_VERIFIED) {
        rc = -5;
        goto done;
      }
      memcpy(signer, o.uuid, 16);
      found = 1;
    }
    if (tried == 0) {
      rc = -12;
      goto done;
    }
    if (!found) {
      NLOG(NLOG_WRN, TAG, "Owner transfer refused: no verified owner's signature covers it");
      rc = -4;
      goto done;
    }
  }
  if (!keyParsed) {
    NLOG(NLOG_WRN, TAG, "Owner transfer refused: the embedded owner key does not parse");
    rc = -13;
  } else if (key.version < 3 || !OwnerTrust_Key_IsOwnerType(key.keyType)) {
    NLOG(NLOG_WRN, TAG, "Owner transfer refused: the embedded key is not an owner-class key (v%u type %u)",
         (unsigned)key.version, (unsigned)key.keyType);
    rc = -13;
  } else if (memcmp(key.uuid.data, t->newOwnerId, 16) != 0) {
    NLOG(NLOG_WRN, TAG, "Owner transfer refused: the embedded key is not newOwnerId's");
    rc = -13;
  } else if (strcasecmp(key.mail, t->newOwnerMail) != 0) {
    NLOG(NLOG_WRN, TAG, "Owner transfer refused: newOwnerMail does not match the embedded key's mail");
    rc = -13;
  } else if (!OwnerTrust_IsOwnerUuid(t->newOwnerId)) {
    NLOG(NLOG_WRN, TAG,
         "Owner transfer is disabled: only a key rotation for the same uuid is accepted; ownership changes by "
         "factory reset (single-owner) or at the device with the enrolment window open (multi-owner)");
    rc = -20;
  } else if (memcmp(signer, t->newOwnerId, 16) != 0) {
    char text[UUID_TEXT_SIZE];
    uuid_ToString(t->newOwnerId, text);
    NLOG(NLOG_WRN, TAG,
         "Owner transfer refused: %s is a co-owner's identity — an owner may not replace another owner's key", text);
    rc = -14;
  } else {
    int r = OwnerTrust_ReplaceOwnerKeyEx(t->newOwnerId, &key, OWNERTRUST_REPLACE_ALLOW_PENDING);
    if (r != 0) {
      NLOG(NLOG_ERR, TAG, "Owner transfer could not be applied (%i) — nothing changed", r);
      rc = r == -3 ? -14 : r == -4 ? -13 : -15;
    } else {
      OwnerTrust_Authorize_InvalidatePin();
      OwnerTrust_Share_Invalidate();
      OwnerTrust_Share_NotifyChange(NULL, 5);
    }
  }
done:
  ComPublicKey_Dispose(&key);
  memset(t, 0, sizeof *t);
  WAllocator_Free(t);
  return rc;
}

// --- network move ------------------------------------------------------------------------------

int OwnerTrust_Share_SetNetwork(const ComMessage* message, const char* text) {
  // Moving the controller to another cloud network is an owner's decision:
  // a validated signer who owns it, never while Unowned or locked.
  if (message == NULL || !message->cryptography.AES_Decrypted || OwnerTrust_IsLocked() ||
      !OwnerTrust_IsOwned() || !message->cryptography.RSA_Validated ||
      !OwnerTrust_IsOwnerUuid(message->cryptography.signerId) || OwnerTrust_AuthorizeMessage(message, 0) != 1)
    return -403;
  uuid id;
  int parsed = text != NULL && uuid_Parse(&id, text) == 0;
  if (!parsed && text != NULL) {
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(text, &v) > 0 && v.type == ComValue_Type_UUID) {
      uuid_Set(&id, v.payload.uuid);
      parsed = 1;
    }
  }
  if (!parsed || memcmp(id.data, kZero, 16) == 0) {
    NLOG(NLOG_WRN, TAG, "setnetwork refused — missing, unparseable or all-zero network id");
    return -1;
  }
  if (g_TuvoCore.networkId.type == ComValue_Type_UUID && memcmp(g_TuvoCore.networkId.payload.uuid, id.data, 16) == 0)
    return -22;
  if (TuvoCore_SetNetworkId(id.data) != 0) return -15;
  TuvoCore_Reboot(3000, TUVOCORE_REBOOT_NETWORK_CHANGE);
  return 0;
}

// --- the channel ---------------------------------------------------------------------------------

const char* OwnerTrust_Share_ErrorText(int code) {
  static const char* const kTexts[] = {"bad format",     "wrong device",    "unknown scope",        "bad signature",
                                       "not verified",   "revoked",         "stale epoch",          "expired",
                                       "clock unknown",  "table full",      "tombstones full",      "no owner key",
                                       "bad owner key",  "same owner",      "persist failed",       "cloud required",
                                       "no invite",      "invite expired",  "already enrolled",     "transfer unsupported",
                                       "is owner",       "same network"};
  if (code <= -1 && code >= -22) return kTexts[-code - 1];
  return "refused";
}

static json_t* Result(int code) {
  if (code == 0) return json_pack("{s:i}", "result", 0);
  return json_pack("{s:i s:s}", "result", code, "error", OwnerTrust_Share_ErrorText(code));
}

// Decodes a base64url member into a new buffer: its length, -1 missing or bad,
// -15 no memory.
static int Arg(json_t* body, const char* name, int capacity, uint8_t** out) {
  *out = NULL;
  const char* text = json_string_value(json_object_get(body, name));
  if (text == NULL) return -1;
  size_t n = strlen(text);
  if ((int)n > base64_length(capacity) + 8) return -1;
  char* copy = (char*)WAllocator_Alloc(n + 1);
  uint8_t* bytes = (uint8_t*)WAllocator_Alloc((size_t)capacity);
  if (copy == NULL || bytes == NULL) {
    WAllocator_Free(copy);
    WAllocator_Free(bytes);
    return -15;
  }
  for (size_t i = 0; i <= n; i++) copy[i] = text[i] == '-' ? '+' : text[i] == '_' ? '/' : text[i];
  int got = base64_decode_s(copy, (int)n, bytes, capacity);
  WAllocator_Free(copy);
  if (got < 1) {
    WAllocator_Free(bytes);
    return -1;
  }
  *out = bytes;
  return got;
}

static json_t* Listing(void) {
  json_t* grants = json_array();
  ShareTable* t = OwnerTrust_Share_Table();
  int count = t->count;
  uint32_t epoch = t->epoch;
  OwnerTrustShareGrant copy[OWNERTRUST_SHARES_MAX];
  memcpy(copy, t->grants, sizeof copy);  // reading key files may reload the table
  for (int i = 0; i < count; i++) {
    const OwnerTrustShareGrant* g = &copy[i];
    char recipient[UUID_TEXT_SIZE], mail[OWNERTRUST_MAIL_MAX + 1];
    uuid_ToString(g->recipient, recipient);
    int verified = OwnerTrust_Share_GetVerifiedMail(g, mail, sizeof mail) == 1;
    json_array_append_new(grants, json_pack("{s:s s:s s:s s:I s:I s:I s:b s:b}", "grantId", g->grantIdText,
                                            "recipient", recipient, "mail", g->mail, "scope", (json_int_t)g->scope,
                                            "issuedAt", (json_int_t)g->issuedAt, "expiresAt",
                                            (json_int_t)g->expiresAt, "enrolled", OwnerTrust_Share_IsEnrolled(g),
                                            "mailVerified", verified));
  }
  return json_pack("{s:i s:I s:o}", "result", 0, "epoch", (json_int_t)epoch, "grants", grants);
}

static int SingleBlob(json_t* body, const char* name, int (*apply)(const uint8_t*, int)) {
  uint8_t* b = NULL;
  int n = Arg(body, name, ARG_CAPACITY_RECORD, &b);
  if (n < 0) return n;
  int rc = apply(b, n);
  WAllocator_Free(b);
  return rc;
}

static int EnrollCmd(json_t* body) {
  uuid u;
  const char* text = json_string_value(json_object_get(body, "uuid"));
  if (text == NULL || uuid_Parse(&u, text) != 0) return -1;
  uint8_t *key = NULL, *sig = NULL;
  int nk = Arg(body, "pubkey", ARG_CAPACITY_KEY, &key);
  int ns = nk > 0 ? Arg(body, "selfSig", ARG_CAPACITY_SIGNATURE, &sig) : -1;
  int rc = nk < 0 ? nk : ns < 0 ? ns : OwnerTrust_Share_Enroll(u.data, key, nk, sig, ns);
  WAllocator_Free(key);
  WAllocator_Free(sig);
  return rc;
}

static int RegisterCmd(json_t* body) {
  uint8_t *grant = NULL, *key = NULL, *sig = NULL;
  int ng = Arg(body, "grant", OWNERTRUST_GRANT_SIZE, &grant);
  int nk = ng > 0 ? Arg(body, "pubkey", ARG_CAPACITY_KEY, &key) : -1;
  int ns = nk > 0 ? Arg(body, "selfSig", ARG_CAPACITY_SIGNATURE, &sig) : -1;
  int rc = ng < 0 ? ng : nk < 0 ? nk : ns < 0 ? ns : OwnerTrust_Share_RegisterShare(grant, ng, key, nk, sig, ns);
  WAllocator_Free(grant);
  WAllocator_Free(key);
  WAllocator_Free(sig);
  return rc;
}

int OwnerTrust_Share_JSON_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)context;
  (void)now;
  if (out != NULL) *out = NULL;
  if (message == NULL || out == NULL || message->method.type != ComValue_Type_STRING) return -1;
  const char* method = message->method.payload.text;
  if (strcmp(method, "transfer") == 0) {
    *out = Result(SingleBlob(body, "grant", OwnerTrust_Share_Transfer));
    return 0;
  }
  if (strcmp(method, "share") != 0) return -1;
  const char* cmd = json_string_value(json_object_get(body, "cmd"));
  if (cmd == NULL) return -1;
  if (strcmp(cmd, "install") == 0) {
    *out = Result(SingleBlob(body, "grant", OwnerTrust_Share_Install));
  } else if (strcmp(cmd, "revoke") == 0) {
    *out = Result(SingleBlob(body, "instruction", OwnerTrust_Share_Revoke));
  } else if (strcmp(cmd, "enroll") == 0) {
    *out = Result(EnrollCmd(body));
  } else if (strcmp(cmd, "registershare") == 0) {
    *out = Result(RegisterCmd(body));
  } else if (strcmp(cmd, "setnetwork") == 0) {
    int rc = OwnerTrust_Share_SetNetwork(message, json_string_value(json_object_get(body, "network")));
    if (rc == -403) return -403;
    *out = Result(rc);
  } else if (strcmp(cmd, "list") == 0) {
    if (OwnerTrust_AuthorizeMessage(message, 1) != 1) return -403;
    *out = Listing();
  } else {
    return -1;
  }
  return 0;
}

int OwnerTrust_Share_Initialize(void) {
  OwnerTrust_Share_Invalidate();
  if (s_Session != NULL) return 1;
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue* parsed = ComValue_QuickParse("STRING(OwnerTrust)");
  if (parsed != NULL) channel = *parsed;
  vOviSession* session = NULL;
  int rc = TuvoCore_SpawnSession(&channel, "OwnerTrust", &session);
  if (rc != 0 || session == NULL) {
    NLOG(NLOG_WRN, TAG, "TuvoCore_SpawnSession(OwnerTrust): %i — no remote share channel", rc);
    return rc != 0 ? rc : -1;
  }
  session->context = NULL;
  session->messageReceived = NULL;
  session->jsonReceived = OwnerTrust_Share_JSON_Received;
  s_Session = session;
  return 0;
}

void OwnerTrust_Share_Dispose(void) {
  if (s_Session != NULL) TuvoCore_UnSpawnSession(s_Session);
  s_Session = NULL;
  OwnerTrust_Share_Invalidate();
  OwnerTrust_Share_SetChangeCallback(NULL, NULL);
}
