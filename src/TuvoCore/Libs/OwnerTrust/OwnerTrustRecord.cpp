// The ownership record: up to 8 owners with their key blobs, the shares and
// rights regions and the module state, kept in memory and written through the
// store before any change counts. Every change snapshots what it touches and
// puts it back when the write fails.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComID.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustStore.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

#define TAG OWNERTRUST_TAG
#define PURGE_MAX 256  // removals in one purge; a folder holding more is not ours to empty

typedef struct OwnerSlot {
  uint8_t uuid[16];
  uint32_t state;  // 1 pending, 2 verified
  uint8_t keyType;
  uint8_t* key;
  uint16_t keyLength;
  uint8_t* cert;  // slot 0 only, while verified
  uint16_t certLength;
} OwnerSlot;

// What a change may touch, and what it puts back when the write fails.
typedef struct RecordState {
  int count;
  OwnerSlot owners[OWNERTRUST_OWNERS_MAX];
  uint8_t* shares;
  uint32_t sharesLength;
  uint8_t* rights;
  uint32_t rightsLength;
  int persistError;
  uint64_t nextRetry;
  int failures;
} RecordState;

static struct {
  RecordState r;
  uint8_t moduleState[OWNERTRUST_MODULE_STATE_SIZE];
  uint8_t moduleSet;
  uint64_t sequence;
  uint8_t initialised;
  uint8_t locked;
} s_Rec;

int OwnerTrust_UuidIsEmpty(const uint8_t uuid[16]) {
  if (uuid == NULL) return 1;
  for (int i = 0; i < 16; i++)
    if (uuid[i] != 0) return 0;
  return 1;
}

uint64_t OwnerTrust_Record_Sequence(void) { return s_Rec.sequence; }
void OwnerTrust_Record_SetSequence(uint64_t sequence) { s_Rec.sequence = sequence; }

void OwnerTrust_Record_Saved(uint64_t sequence) {
  s_Rec.sequence = sequence;
  s_Rec.r.persistError = 0;
  s_Rec.r.nextRetry = 0;
  s_Rec.r.failures = 0;
}

void OwnerTrust_Record_SchedulePersist(int error) {
  s_Rec.r.persistError = error != 0 ? error : -1;
  s_Rec.r.nextRetry = 0;
}

// ---------------------------------------------------------------------------
// helpers

static uint8_t* CopyBytes(const uint8_t* data, uint32_t n) {
  if (data == NULL || n == 0) return NULL;
  uint8_t* p = (uint8_t*)WAllocator_Alloc(n);
  if (p != NULL) memcpy(p, data, n);
  return p;
}

static int Holds(const RecordState* s, const uint8_t* p) {
  if (p == s->shares || p == s->rights) return 1;
  for (int i = 0; i < OWNERTRUST_OWNERS_MAX; i++)
    if (p == s->owners[i].key || p == s->owners[i].cert) return 1;
  return 0;
}

static void FreeIfDropped(const RecordState* keep, uint8_t* p) {
  if (p != NULL && !Holds(keep, p)) WAllocator_Free(p);
}

// Frees every block `drop` refers to that `keep` does not.
static void FreeDropped(const RecordState* keep, const RecordState* drop) {
  FreeIfDropped(keep, drop->shares);
  FreeIfDropped(keep, drop->rights);
  for (int i = 0; i < OWNERTRUST_OWNERS_MAX; i++) {
    FreeIfDropped(keep, drop->owners[i].key);
    FreeIfDropped(keep, drop->owners[i].cert);
  }
}

// Gives up a change: what it allocated goes, the snapshot comes back.
static void Rollback(const RecordState* snapshot) {
  FreeDropped(snapshot, &s_Rec.r);
  s_Rec.r = *snapshot;
}

// Keeps a change: what it replaced goes.
static void Commit(const RecordState* snapshot) { FreeDropped(&s_Rec.r, snapshot); }

static void InvalidateCaches(void) {
  OwnerTrust_Authorize_InvalidatePin();
  OwnerTrust_Share_Invalidate();
}

static const uint8_t* AuthorizingBlob(const OwnerSlot* o, uint16_t* length) {
  if (o->state == OWNERTRUST_STATE_VERIFIED && o->cert != NULL && o->certLength > 0) {
    *length = o->certLength;
    return o->cert;
  }
  *length = o->key != NULL ? o->keyLength : 0;
  return o->key;
}

const uint8_t* OwnerTrust_Record_AuthorizingBlob(int index, uint16_t* length) {
  if (index < 0 || index >= s_Rec.r.count || length == NULL) return NULL;
  return AuthorizingBlob(&s_Rec.r.owners[index], length);
}

static OwnerTrustState DerivedState(void) {
  if (s_Rec.r.count == 0) return OWNERTRUST_STATE_UNOWNED;
  for (int i = 0; i < s_Rec.r.count; i++)
    if (s_Rec.r.owners[i].state == OWNERTRUST_STATE_VERIFIED) return OWNERTRUST_STATE_VERIFIED;
  return OWNERTRUST_STATE_PENDING;
}

// Slot 0 keeps its certificate beside the claimed key while verified; no
// other slot has one. 0, or -5 without memory.
static int NormaliseSlots(void) {
  OwnerSlot* first = &s_Rec.r.owners[0];
  if (s_Rec.r.count > 0) {
    if (first->state == OWNERTRUST_STATE_VERIFIED && first->cert == NULL && first->key != NULL) {
      first->cert = CopyBytes(first->key, first->keyLength);
      if (first->cert == NULL) return -5;
      first->certLength = first->keyLength;
    } else if (first->state != OWNERTRUST_STATE_VERIFIED) {
      first->cert = NULL;  // freed by Commit when it was the record's
      first->certLength = 0;
    }
  }
  for (int i = 1; i < OWNERTRUST_OWNERS_MAX; i++) {
    s_Rec.r.owners[i].cert = NULL;
    s_Rec.r.owners[i].certLength = 0;
  }
  return 0;
}

static void BuildStoreRecord(OwnerTrustStoreRecord* out) {
  OwnerTrust_Store_RecordDefault(out);
  out->state = (uint8_t)DerivedState();
  out->sequence = s_Rec.sequence;
  memcpy(out->moduleState, s_Rec.moduleState, sizeof out->moduleState);
  out->shares = s_Rec.r.shares;
  out->sharesLength = s_Rec.r.sharesLength;
  out->rights = s_Rec.r.rights;
  out->rightsLength = s_Rec.r.rightsLength;
  out->ownerCount = (uint8_t)s_Rec.r.count;
  if (s_Rec.r.count > 0) {
    const OwnerSlot* first = &s_Rec.r.owners[0];
    memcpy(out->ownerUuid, first->uuid, 16);
    out->keyBlob = first->key;
    out->keyLength = first->key != NULL ? first->keyLength : 0;
    out->certBlob = first->cert;
    out->certLength = first->cert != NULL ? first->certLength : 0;
    out->firstState = (uint8_t)first->state;
    uint16_t n = 0;
    out->firstBlob = AuthorizingBlob(first, &n);
    out->firstLength = n;
  }
  for (int i = 1; i < s_Rec.r.count; i++) {
    out->owners[i - 1].state = (uint8_t)s_Rec.r.owners[i].state;
    out->owners[i - 1].blob = s_Rec.r.owners[i].key;
    out->owners[i - 1].length = s_Rec.r.owners[i].keyLength;
  }
}

// Writes the whole record. A locked start writes nothing: the damaged files
// stay as they are for a later start or a factory reset.
static int Persist(void) {
  if (s_Rec.locked) return -9;
  OwnerTrustStoreRecord record;
  BuildStoreRecord(&record);
  return OwnerTrust_Store_Save(&record);
}

// A write that stays in memory and is retried on the next pass.
static int PersistOrRetry(void) {
  int rc = Persist();
  if (rc != 0 && !s_Rec.locked) OwnerTrust_Record_SchedulePersist(rc);
  return rc;
}

// Writes a change: kept (what it replaced freed) and 0, or put back to the
// snapshot, logged as "<what> could not be persisted: <code> — rolled back"
// (what NULL: not logged) and the write's code.
static int WriteOrRollback(const RecordState* snapshot, const char* what) {
  int rc = Persist();
  if (rc == 0) {
    Commit(snapshot);
    return 0;
  }
  Rollback(snapshot);
  if (what != NULL) NLOG(NLOG_ERR, TAG, "%s could not be persisted: %i — rolled back", what, rc);
  return rc;
}

static void RemoveCachedKeyFile(const uint8_t uuid[16]) {
  char text[UUID_TEXT_SIZE];
  uuid_ToString(uuid, text);
  char name[sizeof(PLATFORM_PATH_CERTS) + UUID_TEXT_SIZE + 8];
  snprintf(name, sizeof name, "%s/%s.public", PLATFORM_PATH_CERTS, text);
  char path[1024];
  if (Platform_ResolvePath(name, path, sizeof path) == 0) unlink(path);
}

// Blob of a key record: 0 and a new block; -5 on any failure.
static int Serialise(ComPublicKey* key, uint8_t** blob, uint16_t* length) {
  uint8_t buffer[OWNERTRUST_BLOB_MAX];
  size_t n = sizeof buffer;
  int rc = ComPublicKey_ToBytes(key, buffer, &n);
  if (rc < 0 || n < 1 || n > OWNERTRUST_BLOB_MAX) {
    NLOG(NLOG_ERR, TAG, "ComPublicKey_ToBuffer(%i): %i", OWNERTRUST_BLOB_MAX, rc < 0 ? rc : (int)n);
    return -5;
  }
  *blob = CopyBytes(buffer, (uint32_t)n);
  if (*blob == NULL) return -5;
  *length = (uint16_t)n;
  return 0;
}

// Every way in: a loaded record with a uuid (-1) of an owner-class type, or of
// type 0 where a local claim allows it (-4).
static int Admit(ComPublicKey* key, int allowTypeZero) {
  if (key == NULL || !ComPublicKey_IsValid(key) || uuid_IsEmpty(&key->uuid)) return -1;
  if (key->keyType == 0 && allowTypeZero) return 0;
  if (!OwnerTrust_Key_IsOwnerType(key->keyType)) {
    NLOG(NLOG_WRN, TAG, "Owner key refused: keyType %u is not owner-class (Owner/Account/Team)",
         (unsigned)key->keyType);
    return -4;
  }
  return 0;
}

// The state a key lands in: 0 and *state, or -6 for a signature that does not
// chain to the master key (unless it may land pending).
static int Classify(ComPublicKey* key, int allowPending, uint32_t* state) {
  if (!key->isSigned) {
    *state = OWNERTRUST_STATE_PENDING;
    return 0;
  }
  int rc = OwnerTrust_VerifyOwnerCert(key);
  if (rc == 0) {
    *state = OWNERTRUST_STATE_VERIFIED;
    return 0;
  }
  if (allowPending) {
    NLOG(NLOG_WRN, TAG, "Owner key carries a signature that does not verify now (%i) — landing Pending", rc);
    *state = OWNERTRUST_STATE_PENDING;
    return 0;
  }
  NLOG(NLOG_WRN, TAG, "Owner key refused: it carries a signature that does not chain to the masterkey (%i)", rc);
  return -6;
}

static int ParseBlob(const uint8_t* blob, uint16_t length, ComPublicKey** out) {
  if (out == NULL) return -2;
  *out = NULL;
  if (blob == NULL || length == 0) return -1;
  ComPublicKey* key = NULL;
  if (ComPublicKey_InitializePtr(NULL, 0, &key) < 0 || key == NULL) return -3;
  int rc = OwnerTrust_Key_FromBlob(key, blob, length);
  if (rc < 0) {
    NLOG(NLOG_ERR, TAG, "ComPublicKey_FromBytes: %i", rc);
    ComPublicKey_DisposePtr(&key);
    return -4;
  }
  *out = key;
  return 0;
}

// ---------------------------------------------------------------------------
// queries

OwnerTrustState OwnerTrust_GetState(void) { return DerivedState(); }
int OwnerTrust_IsOwned(void) { return s_Rec.r.count > 0 ? 1 : 0; }
int OwnerTrust_OwnerCount(void) { return s_Rec.r.count; }
int OwnerTrust_IsLocked(void) { return s_Rec.locked; }

int OwnerTrust_FindOwner(const uint8_t uuid[16]) {
  if (OwnerTrust_UuidIsEmpty(uuid)) return -1;
  for (int i = 0; i < s_Rec.r.count; i++)
    if (memcmp(s_Rec.r.owners[i].uuid, uuid, 16) == 0) return i;
  return -1;
}

int OwnerTrust_IsOwnerUuid(const uint8_t uuid[16]) { return OwnerTrust_FindOwner(uuid) >= 0 ? 1 : 0; }

int OwnerTrust_GetOwnerId(uint8_t out[16]) {
  if (out == NULL || s_Rec.r.count == 0) return -1;
  memcpy(out, s_Rec.r.owners[0].uuid, 16);
  return 0;
}

int OwnerTrust_GetOwner(int index, OwnerTrustOwnerView* out) {
  if (out == NULL || index < 0 || index >= s_Rec.r.count) return -1;
  const OwnerSlot* o = &s_Rec.r.owners[index];
  memset(out, 0, sizeof *out);
  memcpy(out->uuid, o->uuid, 16);
  out->state = o->state;
  out->keyType = o->keyType;
  uint16_t n = 0;
  const uint8_t* blob = AuthorizingBlob(o, &n);
  OwnerTrustKeySummary s;
  if (blob != NULL && OwnerTrust_Key_Peek(blob, n, &s) == 0) memcpy(out->mail, s.mail, sizeof out->mail);
  return 0;
}

int OwnerTrust_GetOwnerKey(int index, ComPublicKey** out) {
  if (out != NULL) *out = NULL;
  if (index < 0 || index >= s_Rec.r.count) return -1;
  if (out == NULL) return -2;
  uint16_t n = 0;
  const uint8_t* blob = AuthorizingBlob(&s_Rec.r.owners[index], &n);
  return ParseBlob(blob, n, out);
}

int OwnerTrust_GetOwnerCert(ComPublicKey** out) {
  if (out == NULL) return -2;
  *out = NULL;
  if (s_Rec.r.count == 0) return -1;
  return ParseBlob(s_Rec.r.owners[0].cert, s_Rec.r.owners[0].certLength, out);
}

int OwnerTrust_GetPendingKey(ComPublicKey** out) {
  if (out == NULL) return -2;
  *out = NULL;
  if (s_Rec.r.count == 0) return -1;
  return ParseBlob(s_Rec.r.owners[0].key, s_Rec.r.owners[0].keyLength, out);
}

int OwnerTrust_GetRights(const uint8_t** text, uint32_t* length) {
  if (text != NULL) *text = s_Rec.r.rights;
  if (length != NULL) *length = s_Rec.r.rightsLength;
  return 0;
}

int OwnerTrust_GetModuleState(uint8_t out[OWNERTRUST_MODULE_STATE_SIZE]) {
  if (out == NULL) return -1;
  memcpy(out, s_Rec.moduleState, OWNERTRUST_MODULE_STATE_SIZE);
  return s_Rec.moduleSet ? 1 : 0;
}

// ---------------------------------------------------------------------------
// changes

// The add-owner path; claim: a local claim (key type 0 admitted, its own
// refusal texts). On a failed write: -8.
static int AddOwnerAs(ComPublicKey* key, int claim) {
  int rc = Admit(key, claim);
  if (rc != 0) return rc;
  if (s_Rec.r.count >= OWNERTRUST_OWNERS_MAX) {
    NLOG(NLOG_WRN, TAG, "AddOwner refused: the owner list is full (%i)", OWNERTRUST_OWNERS_MAX);
    return -7;
  }
  if (OwnerTrust_FindOwner(key->uuid.data) >= 0) {
    NLOG(NLOG_WRN, TAG, "AddOwner refused: %s is already an owner", key->uuid.text);
    return -3;
  }
  uint32_t state = 0;
  rc = Classify(key, 0, &state);
  if (rc != 0) return rc;
  uint8_t* blob = NULL;
  uint16_t length = 0;
  if (Serialise(key, &blob, &length) != 0) return -5;

  RecordState snapshot = s_Rec.r;
  OwnerSlot* slot = &s_Rec.r.owners[s_Rec.r.count];
  memset(slot, 0, sizeof *slot);
  memcpy(slot->uuid, key->uuid.data, 16);
  slot->state = state;
  slot->keyType = key->keyType;
  slot->key = blob;
  slot->keyLength = length;
  s_Rec.r.count++;
  if (NormaliseSlots() != 0) {
    Rollback(&snapshot);
    return -5;
  }
  if (WriteOrRollback(&snapshot, claim ? NULL : "AddOwner") != 0) {
    if (claim) NLOG(NLOG_ERR, TAG, "SetPendingOwner could not be persisted — rolled back");
    return -8;
  }
  InvalidateCaches();
  return 0;
}

int OwnerTrust_AddOwner(ComPublicKey* key) { return AddOwnerAs(key, 0); }

int OwnerTrust_SetPendingOwner(ComPublicKey* key) {
  if (key == NULL || !ComPublicKey_IsValid(key) || uuid_IsEmpty(&key->uuid)) return -1;
  if (s_Rec.r.count > 0) {
    NLOG(NLOG_WRN, TAG, "SetPendingOwner refused: the device is already owned (state %i)", (int)DerivedState());
    return -2;
  }
  if (key->isSigned) {
    NLOG(NLOG_WRN, TAG, "SetPendingOwner refused: the claimed key carries a signature");
    return -4;
  }
  int rc = AddOwnerAs(key, 1);
  if (rc == 0 || rc == -1 || rc == -5) return rc;
  return rc == -8 ? -6 : -4;
}

int OwnerTrust_SetVerifiedOwner(ComPublicKey* cert) {
  if (cert == NULL || !ComPublicKey_IsValid(cert)) return -1;
  if (s_Rec.r.count == 0) {
    NLOG(NLOG_WRN, TAG, "SetVerifiedOwner refused: not pending (state %i)", 0);
    return -2;
  }
  if (!cert->isSigned) {
    NLOG(NLOG_WRN, TAG, "SetVerifiedOwner refused: the cert carries no signature");
    return -4;
  }
  int index = OwnerTrust_FindOwner(cert->uuid.data);
  if (index < 0) {
    NLOG(NLOG_WRN, TAG, "SetVerifiedOwner refused: the cert is for another identity");
    return -3;
  }
  if (s_Rec.r.owners[index].state != OWNERTRUST_STATE_PENDING) {
    NLOG(NLOG_WRN, TAG, "SetVerifiedOwner refused: not pending (state %i)", (int)s_Rec.r.owners[index].state);
    return -2;
  }
  uint8_t* blob = NULL;
  uint16_t length = 0;
  if (Serialise(cert, &blob, &length) != 0) return -5;
  RecordState snapshot = s_Rec.r;
  OwnerSlot* slot = &s_Rec.r.owners[index];
  if (index == 0) {
    slot->cert = blob;  // the claimed key stays as the key blob
    slot->certLength = length;
  } else {
    slot->key = blob;
    slot->keyLength = length;
  }
  slot->state = OWNERTRUST_STATE_VERIFIED;
  if (cert->keyType != 0) slot->keyType = cert->keyType;
  if (WriteOrRollback(&snapshot, "SetVerifiedOwner") != 0) return -6;
  InvalidateCaches();
  return 0;
}

int OwnerTrust_ReplaceOwnerKeyEx(const uint8_t uuid[16], ComPublicKey* key, int flags) {
  int index = OwnerTrust_FindOwner(uuid);
  if (index < 0) return -1;
  int rc = Admit(key, 0);
  if (rc != 0) return rc;
  int other = OwnerTrust_FindOwner(key->uuid.data);
  if (other >= 0 && other != index) {
    NLOG(NLOG_WRN, TAG, "ReplaceOwnerKey refused: %s is already another owner", key->uuid.text);
    return -3;
  }
  uint32_t state = 0;
  rc = Classify(key, (flags & OWNERTRUST_REPLACE_ALLOW_PENDING) != 0, &state);
  if (rc != 0) return rc;
  uint8_t* blob = NULL;
  uint16_t length = 0;
  if (Serialise(key, &blob, &length) != 0) return -5;

  uint8_t oldUuid[16];
  memcpy(oldUuid, s_Rec.r.owners[index].uuid, 16);
  RecordState snapshot = s_Rec.r;
  OwnerSlot* slot = &s_Rec.r.owners[index];
  memcpy(slot->uuid, key->uuid.data, 16);
  slot->state = state;
  slot->keyType = key->keyType;
  slot->key = blob;
  slot->keyLength = length;
  slot->cert = NULL;  // the old key's certificate goes with it
  slot->certLength = 0;
  if (flags & OWNERTRUST_REPLACE_CLEAR_REGIONS) {
    s_Rec.r.shares = NULL;
    s_Rec.r.sharesLength = 0;
    s_Rec.r.rights = NULL;
    s_Rec.r.rightsLength = 0;
  }
  if (NormaliseSlots() != 0) {
    Rollback(&snapshot);
    return -5;
  }
  if (WriteOrRollback(&snapshot, "ReplaceOwnerKey") != 0) return -8;
  InvalidateCaches();
  RemoveCachedKeyFile(oldUuid);
  return 0;
}

int OwnerTrust_ReplaceOwnerKey(const uint8_t uuid[16], ComPublicKey* key) {
  return OwnerTrust_ReplaceOwnerKeyEx(uuid, key, 0);
}

int OwnerTrust_DowngradeOwner(const uint8_t uuid[16]) {
  int index = OwnerTrust_FindOwner(uuid);
  if (index < 0 || s_Rec.r.owners[index].state != OWNERTRUST_STATE_VERIFIED) return -1;
  RecordState snapshot = s_Rec.r;
  s_Rec.r.owners[index].state = OWNERTRUST_STATE_PENDING;
  NormaliseSlots();  // only drops slot 0's certificate
  Commit(&snapshot);
  InvalidateCaches();
  int rc = PersistOrRetry();
  if (rc != 0) {
    char text[UUID_TEXT_SIZE];
    uuid_ToString(uuid, text);
    NLOG(NLOG_ERR, TAG, "Could not persist the downgrade of %s (%i) — running Pending from RAM", text, rc);
  }
  return rc;
}

int OwnerTrust_RemoveOwner(const uint8_t uuid[16]) {
  int index = OwnerTrust_FindOwner(uuid);
  if (index < 0) return -1;
  uint8_t removed[16];
  memcpy(removed, uuid, 16);
  RecordState snapshot = s_Rec.r;
  for (int i = index; i + 1 < s_Rec.r.count; i++) s_Rec.r.owners[i] = s_Rec.r.owners[i + 1];
  s_Rec.r.count--;
  memset(&s_Rec.r.owners[s_Rec.r.count], 0, sizeof(OwnerSlot));
  int last = s_Rec.r.count == 0;
  if (last) {
    s_Rec.r.shares = NULL;
    s_Rec.r.sharesLength = 0;
    s_Rec.r.rights = NULL;
    s_Rec.r.rightsLength = 0;
  }
  if (NormaliseSlots() != 0) {
    Rollback(&snapshot);
    return -5;
  }
  if (WriteOrRollback(&snapshot, "RemoveOwner") != 0) return -8;
  InvalidateCaches();
  if (last) {
    OwnerTrust_PurgeForeignCerts();
  } else {
    RemoveCachedKeyFile(removed);
  }
  return 0;
}

// A region change; -6 when it is not written (the old region stays).
static int SetRegion(uint8_t** field, uint32_t* fieldLength, const uint8_t* bytes, uint32_t length,
                     const char* what) {
  uint8_t* copy = NULL;
  if (length > 0) {
    copy = CopyBytes(bytes, length);
    if (copy == NULL) return -5;
  }
  RecordState snapshot = s_Rec.r;
  *field = copy;
  *fieldLength = length;
  return WriteOrRollback(&snapshot, what) != 0 ? -6 : 0;
}

void OwnerTrust_GetSharesRegion(const uint8_t** bytes, uint32_t* length) {
  if (bytes != NULL) *bytes = s_Rec.r.shares;
  if (length != NULL) *length = s_Rec.r.shares != NULL ? s_Rec.r.sharesLength : 0;
}

int OwnerTrust_SetSharesRegion(const uint8_t* bytes, uint32_t length) {
  if (bytes == NULL && length > 0) return -1;
  return SetRegion(&s_Rec.r.shares, &s_Rec.r.sharesLength, bytes, length, "SetSharesRegion");
}

int OwnerTrust_SetRightsRegion(const uint8_t* bytes, uint32_t length) {
  if (bytes == NULL && length > 0) return -1;
  if (length > OWNERTRUST_ACL_MAX) return -2;
  return SetRegion(&s_Rec.r.rights, &s_Rec.r.rightsLength, bytes, length, "SetRightsRegion");
}

int OwnerTrust_SetModuleState(const uint8_t state[OWNERTRUST_MODULE_STATE_SIZE]) {
  if (state == NULL) return -1;
  memcpy(s_Rec.moduleState, state, OWNERTRUST_MODULE_STATE_SIZE);
  s_Rec.moduleSet = 1;
  return PersistOrRetry();
}

static void ClearRecord(void) {
  RecordState empty;
  memset(&empty, 0, sizeof empty);
  FreeDropped(&empty, &s_Rec.r);
  memset(&s_Rec, 0, sizeof s_Rec);
}

int OwnerTrust_Reset(void) {
  int rc = OwnerTrust_Store_Reset();
  if (rc != 0) return rc;
  uint64_t sequence = s_Rec.sequence;
  uint8_t initialised = s_Rec.initialised;
  ClearRecord();
  s_Rec.sequence = sequence;
  s_Rec.initialised = initialised;
  OwnerTrust_Rights_GroupsReset();
  InvalidateCaches();
  return 0;
}

void OwnerTrust_Dispose(void) {
  ClearRecord();
  OwnerTrust_Rights_GroupsDispose();
  InvalidateCaches();
}

// ---------------------------------------------------------------------------
// start-up and retries

// Takes over a loaded record: 0, or -1 when a copy could not be made.
static int Adopt(const OwnerTrustStoreRecord* in) {
  s_Rec.sequence = in->sequence;
  memcpy(s_Rec.moduleState, in->moduleState, sizeof s_Rec.moduleState);
  s_Rec.moduleSet = 1;
  int ok = 1;
  s_Rec.r.count = in->ownerCount;
  for (int i = 0; i < in->ownerCount; i++) {
    OwnerSlot* o = &s_Rec.r.owners[i];
    if (i == 0) {
      memcpy(o->uuid, in->ownerUuid, 16);
      o->state = in->firstState;
      o->key = CopyBytes(in->keyBlob, in->keyLength);
      o->keyLength = o->key != NULL ? (uint16_t)in->keyLength : 0;
      o->cert = CopyBytes(in->certBlob, in->certLength);
      o->certLength = o->cert != NULL ? (uint16_t)in->certLength : 0;
      if ((in->keyLength > 0 && o->key == NULL) || (in->certLength > 0 && o->cert == NULL)) ok = 0;
    } else {
      o->state = in->owners[i - 1].state;
      o->key = CopyBytes(in->owners[i - 1].blob, in->owners[i - 1].length);
      o->keyLength = o->key != NULL ? (uint16_t)in->owners[i - 1].length : 0;
      if (o->key == NULL) ok = 0;
    }
    uint16_t n = 0;
    const uint8_t* blob = AuthorizingBlob(o, &n);
    OwnerTrustKeySummary s;
    if (blob != NULL && OwnerTrust_Key_Peek(blob, n, &s) == 0) {
      o->keyType = s.keyType;
      if (i > 0) memcpy(o->uuid, s.uuid, 16);
    }
  }
  s_Rec.r.shares = CopyBytes(in->shares, in->sharesLength);
  s_Rec.r.sharesLength = s_Rec.r.shares != NULL ? in->sharesLength : 0;
  s_Rec.r.rights = CopyBytes(in->rights, in->rightsLength);
  s_Rec.r.rightsLength = s_Rec.r.rights != NULL ? in->rightsLength : 0;
  if ((in->sharesLength > 0 && s_Rec.r.shares == NULL) || (in->rightsLength > 0 && s_Rec.r.rights == NULL)) ok = 0;
  return ok ? 0 : -1;
}

static int StoreFileExists(const char* systemPath) {
  char path[1024];
  struct stat st;
  return Platform_ResolvePath(systemPath, path, sizeof path) == 0 && lstat(path, &st) == 0;
}

// Locked: nothing is written and the gate refuses everything until a factory reset.
static int RunLocked(const char* why) {
  ClearRecord();
  s_Rec.initialised = 1;
  s_Rec.locked = 1;
  NLOG(NLOG_ERR, TAG, "%s — running locked: every request is refused and nothing is written until a factory reset",
       why);
  return -1;
}

int OwnerTrust_Initialize(void) {
  ClearRecord();
  InvalidateCaches();
  s_Rec.initialised = 1;
  OwnerTrustStoreRecord loaded;
  uint8_t* buffer = NULL;
  int rc = OwnerTrust_Store_Load(&loaded, &buffer);
  if (rc != 0) {
    if (rc < 0) NLOG(NLOG_ERR, TAG, "OwnerTrust_Store_Load: %i", rc);
    // Only a store that never held a record starts fresh; a damaged one is
    // kept byte for byte (a lone scratch copy is an unfinished first save).
    if (StoreFileExists(OWNERTRUST_STORE_PATH) || StoreFileExists(OWNERTRUST_STORE_BACKUP_PATH))
      return RunLocked("No stored ownership record is usable");
    s_Rec.sequence = 0;
    rc = PersistOrRetry();
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "Could not persist the fresh record: %i — running Unowned from RAM", rc);
      return -2;
    }
    return 0;
  }
  // A self-heal the load could not finish stays pending for OwnerTrust_Work.
  rc = Adopt(&loaded);
  OwnerTrust_Store_DisposeBuffer(buffer);
  if (rc != 0) return RunLocked("Could not adopt the loaded record");
  return 0;
}

uint64_t OwnerTrust_Work(uint64_t now) {
  if (!s_Rec.initialised || s_Rec.locked || s_Rec.r.persistError == 0) return 0;
  if (s_Rec.r.nextRetry != 0 && now < s_Rec.r.nextRetry) return s_Rec.r.nextRetry;
  int rc = Persist();
  if (rc == 0) return 0;
  if (s_Rec.r.failures < OWNERTRUST_RETRY_COUNT_MAX) s_Rec.r.failures++;
  uint64_t delay = (uint64_t)OWNERTRUST_RETRY_FIRST_MS << (s_Rec.r.failures - 1);
  if (delay > OWNERTRUST_RETRY_MAX_MS) delay = OWNERTRUST_RETRY_MAX_MS;
  s_Rec.r.persistError = rc;
  s_Rec.r.nextRetry = now + delay;
  return s_Rec.r.nextRetry;
}

// ---------------------------------------------------------------------------
// certificate folder

// Files of the device itself: its id text alone or followed by '.'.
static int IsOwnFile(const char* name, const char* own) {
  size_t n = strlen(own);
  return strncasecmp(name, own, n) == 0 && (name[n] == 0 || name[n] == '.');
}

// The first regular file that is neither the device's own nor a commissioning
// file: 1 and its path, 0 none, -1 the folder cannot be read.
static int NextForeign(const char* folder, const char* own, char* path, size_t size) {
  DIR* dir = opendir(folder);
  if (dir == NULL) return -1;
  int found = 0;
  struct dirent* e;
  while (!found && (e = readdir(dir)) != NULL) {
    const char* name = e->d_name;
    if (strlen(name) >= 256 || IsOwnFile(name, own) || strncasecmp(name, "commissioning.", 14) == 0) continue;
    int k = snprintf(path, size, "%s/%s", folder, name);
    struct stat st;
    if (k <= 0 || (size_t)k >= size || lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found = 1;
  }
  closedir(dir);
  return found;
}

int OwnerTrust_PurgeForeignCerts(void) {
  if (!OwnerTrust_DeviceIdIsSet()) return -1;
  char own[COMID_STRING_SIZE];
  snprintf(own, sizeof own, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  if (own[0] == 0) return -1;
  char folder[1024];
  if (Platform_ResolvePath(PLATFORM_PATH_CERTS, folder, sizeof folder) != 0) return -2;
  int removed = 0;
  for (;;) {
    char path[1024 + 256];
    int rc = NextForeign(folder, own, path, sizeof path);
    if (rc < 0) return removed > 0 ? removed : -2;
    if (rc == 0) return removed;
    if (unlink(path) != 0) {
      NLOG(NLOG_WRN, TAG, "Reset: could not remove \"%s\"", path);
      return removed > 0 ? removed : -3;
    }
    if (++removed >= PURGE_MAX) {
      NLOG(NLOG_WRN, TAG, "Reset: stopped after %i certs — more may remain in %s", removed, folder);
      return removed;
    }
  }
}
