// The rights gate: whether a message's validated signer may use a permission
// on an object (its chain of ACLs) or pass a scope, the pinned owner keys the
// session layer verifies signatures against, and the rate-limited denial log.
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

#define TAG OWNERTRUST_TAG

static const char kLetters[] = "LRWCD";

typedef struct PinSlot {
  ComPublicKey* record;
  uint8_t* blob;  // copy of the authorizing blob the record was parsed from
  uint16_t length;
} PinSlot;

static struct {
  PinSlot pins[OWNERTRUST_OWNERS_MAX];
  uint64_t lastDenial;  // monotonic ms of the last denial line, 0 never
  uint32_t suppressed;
  uint64_t (*clock)(void);
} s_Gate;

void OwnerTrust_SetClock(uint64_t (*clock)(void)) { s_Gate.clock = clock; }

uint64_t OwnerTrust_MonotonicNow(void) { return s_Gate.clock != NULL ? s_Gate.clock() : SystemMonotonicMS(NULL); }
static uint64_t Now(void) { return OwnerTrust_MonotonicNow(); }

// The validated signer, or NULL for a message without one.
static const uint8_t* SignerOf(const ComMessage* message) {
  if (!message->cryptography.RSA_Validated || OwnerTrust_UuidIsEmpty(message->cryptography.signerId)) return NULL;
  return message->cryptography.signerId;
}

// ---------------------------------------------------------------------------
// chains

void OwnerTrust_RightsChain_Make(RightsChain* chain, const char* objectAcl, const char* parentAcl, char kind,
                                 const char* name, const char* subName) {
  if (chain == NULL) return;
  memset(chain, 0, sizeof *chain);
  if (objectAcl != NULL && objectAcl[0] != 0) chain->acl[chain->count++] = objectAcl;
  if (parentAcl != NULL && parentAcl[0] != 0) chain->acl[chain->count++] = parentAcl;
  const char* root = OwnerTrust_Rights_RootAcl();
  if (root != NULL && root[0] != 0) chain->acl[chain->count++] = root;
  chain->kind = kind;
  chain->name = name;
  chain->subName = subName;
}

void OwnerTrust_RightsChain_Root(RightsChain* chain, const char* channel) {
  if (channel != NULL) {
    OwnerTrust_RightsChain_Make(chain, NULL, NULL, 'X', channel, NULL);
  } else {
    OwnerTrust_RightsChain_Make(chain, NULL, NULL, 'R', NULL, NULL);
  }
}

void OwnerTrust_RightsChain_Insert(RightsChain* chain, const char* acl) {
  if (chain == NULL || acl == NULL || acl[0] == 0) return;
  if (chain->count >= OWNERTRUST_CHAIN_MAX) {
    NLOG(NLOG_ERR, TAG, "RightsChain_Insert: the chain is full (%i) — a segment was dropped", (int)chain->count);
    return;
  }
  const char* root = OwnerTrust_Rights_RootAcl();
  if (chain->count > 0 && root != NULL && chain->acl[chain->count - 1] == root) {
    chain->acl[chain->count] = root;
    chain->acl[chain->count - 1] = acl;
  } else {
    chain->acl[chain->count] = acl;
  }
  chain->count++;
}

static int MatchChainText(const char* signerText, int permission, const RightsChain* chain) {
  if (chain == NULL) return RIGHTS_NOT_MENTIONED;
  int result = RIGHTS_NOT_MENTIONED;
  int n = chain->count < OWNERTRUST_CHAIN_MAX ? chain->count : OWNERTRUST_CHAIN_MAX;
  for (int i = 0; i < n; i++) {
    const char* acl = chain->acl[i];
    if (acl == NULL || acl[0] == 0) continue;
    int r = Rights_MatchText(signerText, acl, permission);
    if (r == RIGHTS_DENIED) return RIGHTS_DENIED;
    if (r == RIGHTS_GRANTED) result = RIGHTS_GRANTED;
  }
  return result;
}

int OwnerTrust_Rights_MatchChain(const uint8_t signer[16], int permission, const RightsChain* chain) {
  if (OwnerTrust_UuidIsEmpty(signer)) return RIGHTS_DENIED;
  char text[UUID_TEXT_SIZE];
  uuid_ToString(signer, text);
  return MatchChainText(text, permission, chain);
}

// ---------------------------------------------------------------------------
// decisions

// Permission decision: 1 allowed, 0 denied.
static int AuthorizeOp(const uint8_t* signer, int permission, const RightsChain* chain) {
  if (OwnerTrust_IsLocked()) return 0;
  int state = OwnerTrust_GetState();
  // Before a claim anyone may look, nobody may change or run anything.
  if (state == OWNERTRUST_STATE_UNOWNED) return permission == RIGHTS_PERMISSION_L || permission == RIGHTS_PERMISSION_R;
  if (state != OWNERTRUST_STATE_PENDING && state != OWNERTRUST_STATE_VERIFIED) {
    NLOG(NLOG_ERR, TAG, "AuthorizeOp: unknown ownership state %i — denying", state);
    return 0;
  }
  if (signer == NULL) return 0;
  if (OwnerTrust_IsOwnerUuid(signer)) return 1;
  if (permission < 0 || permission > 4) return 0;
  RightsChain root;
  if (chain == NULL) {
    OwnerTrust_RightsChain_Root(&root, NULL);
    chain = &root;
  }
  char text[UUID_TEXT_SIZE];
  uuid_ToString(signer, text);
  int r = MatchChainText(text, permission, chain);
  if (r == RIGHTS_GRANTED) return 1;
  if (r == RIGHTS_DENIED) return 0;
  return permission <= RIGHTS_PERMISSION_R && OwnerTrust_Share_ResolveForAuthorize(signer, 0) == 1;
}

// Scope decision: 1 allowed, 0 denied.
static int Authorize(const uint8_t* signer, int scope) {
  if (OwnerTrust_IsLocked()) return 0;
  int state = OwnerTrust_GetState();
  if (state != OWNERTRUST_STATE_UNOWNED && state != OWNERTRUST_STATE_PENDING && state != OWNERTRUST_STATE_VERIFIED) {
    NLOG(NLOG_ERR, TAG, "Authorize: unknown ownership state %i — denying", state);
    return 0;
  }
  if (scope == 0) {
    if (state == OWNERTRUST_STATE_UNOWNED) return 1;
    if (signer == NULL) return 0;
    if (OwnerTrust_IsOwnerUuid(signer)) return 1;
    for (int p = 0; p <= 4; p++)
      if (AuthorizeOp(signer, p, NULL)) return 1;
    return 0;
  }
  if (scope != 1 && scope != 2) return 0;
  if (state != OWNERTRUST_STATE_VERIFIED) return 0;
  int index = OwnerTrust_FindOwner(signer);
  OwnerTrustOwnerView view;
  return index >= 0 && OwnerTrust_GetOwner(index, &view) == 0 && view.state == OWNERTRUST_STATE_VERIFIED;
}

static const char* KindText(char kind) {
  switch (kind) {
    case 'D':
      return ", device ";
    case 'G':
      return ", group ";
    case 'P':
      return ", point ";
    case 'S':
      return ", service ";
    case 'X':
      return ", channel ";
    default:
      return ", object root";
  }
}

// At most one line a second; the others are counted into the next line.
static void LogDenial(const ComMessage* message, const uint8_t* signer, const char* label, char code,
                      const RightsChain* chain) {
  uint64_t now = Now();
  if (s_Gate.lastDenial != 0 && now < s_Gate.lastDenial + OWNERTRUST_DENIAL_LOG_MS) {
    s_Gate.suppressed++;
    return;
  }
  if (NLog_ShouldLog(NLOG_WRN, TAG)) {
    char suffix[48] = "";
    if (s_Gate.suppressed > 0)
      snprintf(suffix, sizeof suffix, " (+%u denials suppressed)", (unsigned)s_Gate.suppressed);
    char signerText[UUID_TEXT_SIZE] = "(unsigned)";
    if (signer != NULL) uuid_ToString(signer, signerText);
    char method[COMVALUE_DATA_SIZE];
    snprintf(method, sizeof method, "%s",
             message->method.type == ComValue_Type_STRING ? message->method.payload.text
                                                          : ComValue_Type_ToString(message->method.type));
    char src[160];
    snprintf(src, sizeof src, "%s", ComValue_ToString(&message->src));
    NLog_Write(NLOG_WRN, TAG, __FILE__, __LINE__,
               "Denied: signer %s, %s%c, ownership state %i, method %s, src %s%s%s%s%s%s%s", signerText, label, code,
               (int)OwnerTrust_GetState(), method, src, chain != NULL ? KindText(chain->kind) : "",
               chain != NULL && chain->name != NULL ? chain->name : "",
               chain != NULL && chain->subName != NULL ? "/" : "",
               chain != NULL && chain->subName != NULL ? chain->subName : "",
               signer != NULL ? "" : " — the request carried no validated signature", suffix);
  }
  s_Gate.lastDenial = now != 0 ? now : 1;
  s_Gate.suppressed = 0;
}

int OwnerTrust_AuthorizeMessageOpQuiet(const ComMessage* message, int permission, const RightsChain* chain) {
  if (message == NULL) return 0;
  return AuthorizeOp(SignerOf(message), permission, chain);
}

int OwnerTrust_AuthorizeMessageOp(const ComMessage* message, int permission, const RightsChain* chain) {
  if (message == NULL) return 0;
  const uint8_t* signer = SignerOf(message);
  if (AuthorizeOp(signer, permission, chain)) return 1;
  LogDenial(message, signer, "perm ", permission >= 0 && permission <= 4 ? kLetters[permission] : '?', chain);
  return 0;
}

int OwnerTrust_AuthorizeMessageRoot(const ComMessage* message, int permission, const char* channel) {
  if (message == NULL) return 0;
  RightsChain chain;
  OwnerTrust_RightsChain_Root(&chain, channel);
  return OwnerTrust_AuthorizeMessageOp(message, permission, &chain);
}

int OwnerTrust_GateChannelMethod(const ComMessage* message, const char* method, const OwnerTrust_MethodLevel* table,
                                 const char* channel) {
  if (message == NULL) return -403;
  int level = RIGHTS_PERMISSION_C;
  if (method != NULL && table != NULL) {
    for (const OwnerTrust_MethodLevel* row = table; row->method != NULL; row++) {
      if (strcmp(row->method, method) == 0) {
        level = row->level;
        break;
      }
    }
  }
  return OwnerTrust_AuthorizeMessageRoot(message, level, channel) == 1 ? 0 : -403;
}

int OwnerTrust_GateOwnerMethod(const ComMessage* message, const char* tag, const char* channel, const char* method) {
  if (message != NULL && OwnerTrust_IsAdminMessage(message)) return 0;
  // Every refusal is logged: these methods run commands or replace the program.
  if (message == NULL) {
    NLOG(NLOG_WRN, tag != NULL ? tag : TAG, "%s \"%s\" refused: no request", channel != NULL ? channel : "",
         method != NULL ? method : "");
    return -403;
  }
  char signer[UUID_TEXT_SIZE] = "none verified";
  if (SignerOf(message) != NULL) uuid_ToString(SignerOf(message), signer);
  NLOG(NLOG_WRN, tag != NULL ? tag : TAG,
       "%s \"%s\" refused: src %s (signer %s) is not a verified owner, ownership state %i", channel != NULL ? channel : "",
       method != NULL ? method : "", ComValue_ToString(&message->src), signer, (int)OwnerTrust_GetState());
  return -403;
}

int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope) {
  if (message == NULL) return 0;
  const uint8_t* signer = SignerOf(message);
  if (Authorize(signer, scope)) return 1;
  LogDenial(message, signer, "scope ", (char)('0' + scope), NULL);
  return 0;
}

int OwnerTrust_IsAdminMessage(const ComMessage* message) {
  if (message == NULL) return 0;
  return Authorize(SignerOf(message), 1);
}

// ---------------------------------------------------------------------------
// pinned owner keys

static void EmptyPin(PinSlot* slot) {
  ComPublicKey_DisposePtr(&slot->record);
  WAllocator_Free(slot->blob);
  slot->blob = NULL;
  slot->length = 0;
}

void OwnerTrust_Authorize_InvalidatePin(void) {
  for (int i = 0; i < OWNERTRUST_OWNERS_MAX; i++) EmptyPin(&s_Gate.pins[i]);
}

void OwnerTrust_Gate_ResetForTests(void) {
  OwnerTrust_Authorize_InvalidatePin();
  s_Gate.lastDenial = 0;
  s_Gate.suppressed = 0;
  s_Gate.clock = NULL;
}

ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t uuid[16]) {
  int index = OwnerTrust_FindOwner(uuid);
  if (index < 0 || index >= OWNERTRUST_OWNERS_MAX) return NULL;
  uint16_t length = 0;
  const uint8_t* blob = OwnerTrust_Record_AuthorizingBlob(index, &length);
  if (blob == NULL || length == 0) {
    NLOG(NLOG_ERR, TAG, "The owner has no pinned key material — signatures cannot be verified");
    return NULL;
  }
  PinSlot* slot = &s_Gate.pins[index];
  // The blob is compared, not the uuid: a changed record replaces the pin.
  if (slot->record != NULL && slot->length == length && memcmp(slot->blob, blob, length) == 0)
    return ComPublicKey_GetKey(slot->record);
  EmptyPin(slot);
  ComPublicKey* parsed = NULL;
  int rc = OwnerTrust_GetOwnerKey(index, &parsed);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Could not parse the stored owner key for pinning: %i", rc);
    return NULL;
  }
  if (ComPublicKey_GetKey(parsed) == NULL) {
    NLOG(NLOG_ERR, TAG, "The stored owner key carries no RSA key");
    ComPublicKey_DisposePtr(&parsed);
    return NULL;
  }
  slot->blob = (uint8_t*)WAllocator_Alloc(length);
  if (slot->blob == NULL) {
    ComPublicKey_DisposePtr(&parsed);
    return NULL;
  }
  memcpy(slot->blob, blob, length);
  slot->length = length;
  slot->record = parsed;
  return ComPublicKey_GetKey(parsed);
}
