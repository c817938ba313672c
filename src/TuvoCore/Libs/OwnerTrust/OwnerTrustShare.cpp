// Share grants and revocations: the records, the table kept in the shares
// region of the ownership record, and the reader decision of the gate.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "OwnerTrust/OwnerTrustShareInternal.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"
#include "md5/md5.h"
#include "portability/portability.h"

#define TAG OWNERTRUST_TAG

typedef struct ShareCache {
  uint8_t valid;
  uint8_t signer[16];
  uint8_t grantId[16];
  uint8_t fileMd5[16];
} ShareCache;

static ShareTable s_Table;
static ShareCache s_Cache;
static OwnerTrust_ShareChangeCallback s_Callback;
static void* s_CallbackContext;

static const uint8_t kZero[16] = {0};

// --- records -----------------------------------------------------------------------

// A mail field: as received while it still holds the mail's text (what follows
// the text is signed too), else the text zero-padded.
void OwnerTrust_Share_PutMailField(uint8_t out[65], const char* mail, const uint8_t received[65]) {
  if (strncmp((const char*)received, mail, 64) == 0) {
    memcpy(out, received, 65);
  } else {
    // At most 64 characters; the slot's 65th byte stays the terminating NUL.
    memset(out, 0, 65);
    memcpy(out, mail, strnlen(mail, 64));
  }
}

int OwnerTrust_Share_SerializeGrant(const OwnerTrustShareGrant* g, uint8_t* out, int capacity) {
  if (g == NULL || out == NULL || capacity < OWNERTRUST_GRANT_SIZE) return -1;
  memset(out, 0, OWNERTRUST_GRANT_SIZE);
  int at = 0;
  out[at++] = g->version;
  memcpy(out + at, g->grantId, 16), at += 16;
  OwnerTrust_PutLE(out + at, g->epoch, 4), at += 4;
  memcpy(out + at, g->device, 16), at += 16;
  memcpy(out + at, g->recipient, 16), at += 16;
  OwnerTrust_Share_PutMailField(out + at, g->mail, g->mailField), at += 65;
  memcpy(out + at, g->pin, 16), at += 16;
  OwnerTrust_PutLE(out + at, g->scope, 4), at += 4;
  OwnerTrust_PutLE(out + at, g->issuedAt, 8), at += 8;
  OwnerTrust_PutLE(out + at, g->expiresAt, 8), at += 8;
  out[at++] = (uint8_t)g->signatureType;
  memcpy(out + at, g->signature, 256), at += 256;
  memcpy(out + at, g->reserved, 5), at += 5;
  if (at != OWNERTRUST_GRANT_SIZE) {
    NLOG(NLOG_ERR, TAG, "Grant serialize length mismatch: %i", at);
    return -2;
  }
  return OWNERTRUST_GRANT_SIZE;
}

int OwnerTrust_Share_ParseGrant(OwnerTrustShareGrant* g, const uint8_t* b, int length) {
  if (g == NULL || b == NULL || length != OWNERTRUST_GRANT_SIZE) return -1;
  memset(g, 0, sizeof *g);
  g->version = b[0];
  memcpy(g->grantId, b + 1, 16);
  uuid_ToString(g->grantId, g->grantIdText);
  g->epoch = (uint32_t)OwnerTrust_GetLE(b + 17, 4);
  memcpy(g->device, b + 21, 16);
  memcpy(g->recipient, b + 37, 16);
  memcpy(g->mail, b + 53, 64);
  g->mail[64] = 0;
  memcpy(g->mailField, b + 53, 65);
  memcpy(g->pin, b + 118, 16);
  g->scope = (uint32_t)OwnerTrust_GetLE(b + 134, 4);
  g->issuedAt = OwnerTrust_GetLE(b + 138, 8);
  g->expiresAt = OwnerTrust_GetLE(b + 146, 8);
  g->signatureType = b[154];
  memcpy(g->signature, b + 155, 256);
  memcpy(g->reserved, b + 411, 5);
  return 0;
}

int OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant* g, uint8_t* out, int capacity) {
  if (g == NULL || out == NULL) return -1;
  if (capacity < OWNERTRUST_GRANT_BODY_SIZE) return -2;
  uint8_t rec[OWNERTRUST_GRANT_SIZE];
  if (OwnerTrust_Share_SerializeGrant(g, rec, sizeof rec) != OWNERTRUST_GRANT_SIZE) return -3;
  memcpy(out, OWNERTRUST_GRANT_LABEL, 15);
  memcpy(out + 15, rec, OWNERTRUST_GRANT_SIGNED);
  return OWNERTRUST_GRANT_BODY_SIZE;
}

int OwnerTrust_Share_SerializeRevoke(const OwnerTrustShareRevoke* r, uint8_t* out, int capacity) {
  if (r == NULL || out == NULL || capacity < OWNERTRUST_REVOKE_SIZE) return -1;
  memset(out, 0, OWNERTRUST_REVOKE_SIZE);
  out[0] = r->version;
  memcpy(out + 1, r->device, 16);
  memcpy(out + 17, r->grantId, 16);
  OwnerTrust_PutLE(out + 33, r->epoch, 4);
  OwnerTrust_PutLE(out + 37, r->issuedAt, 8);
  out[45] = (uint8_t)r->signatureType;
  memcpy(out + 46, r->signature, 256);
  return OWNERTRUST_REVOKE_SIZE;
}

int OwnerTrust_Share_ParseRevoke(OwnerTrustShareRevoke* r, const uint8_t* b, int length) {
  if (r == NULL || b == NULL || length != OWNERTRUST_REVOKE_SIZE) return -1;
  memset(r, 0, sizeof *r);
  r->version = b[0];
  memcpy(r->device, b + 1, 16);
  memcpy(r->grantId, b + 17, 16);
  r->epoch = (uint32_t)OwnerTrust_GetLE(b + 33, 4);
  r->issuedAt = OwnerTrust_GetLE(b + 37, 8);
  r->signatureType = b[45];
  memcpy(r->signature, b + 46, 256);
  return 0;
}

int OwnerTrust_Share_RevokeSignBody(const OwnerTrustShareRevoke* r, uint8_t* out, int capacity) {
  if (r == NULL || out == NULL) return -1;
  if (capacity <= 60) return -2;
  uint8_t rec[OWNERTRUST_REVOKE_SIZE];
  if (OwnerTrust_Share_SerializeRevoke(r, rec, sizeof rec) != OWNERTRUST_REVOKE_SIZE) return -1;
  memcpy(out, OWNERTRUST_REVOKE_LABEL, 16);
  memcpy(out + 16, rec, OWNERTRUST_REVOKE_SIGNED);
  return OWNERTRUST_REVOKE_BODY_SIZE;
}

// --- clock and identity ---------------------------------------------------------------

int OwnerTrust_Share_ExpiryCheck(uint64_t expiresAt) {
  if (expiresAt == 0) return 0;
  if (!g_SystemTimeMS_IsSet) return -9;
  return OwnerTrust_WallNowMS() / 1000 >= expiresAt ? -8 : 0;
}

int OwnerTrust_Share_DeviceUuid(uint8_t out[16]) {
  if (!OwnerTrust_DeviceIdIsSet()) return -1;
  uuid u;
  ComID_ToUUID(&g_TuvoCore.deviceId, &u);
  memcpy(out, u.data, 16);
  return 0;
}

// --- the table -------------------------------------------------------------------------

static void DropCache(void) { memset(&s_Cache, 0, sizeof s_Cache); }
void OwnerTrust_Share_DropCache(void) { DropCache(); }

void OwnerTrust_Share_Invalidate(void) {
  memset(&s_Table, 0, sizeof s_Table);
  DropCache();
}

static void ParseRegion(const uint8_t* b, uint32_t n) {
  if (n < 16 || n > OWNERTRUST_SHARES_REGION_MAX) {
    NLOG(NLOG_WRN, TAG, "Shares region has an impossible length (%i) — loading empty", (int)n);
    return;
  }
  if (b[0] != 1) {
    NLOG(NLOG_WRN, TAG, "Shares region version %u is not %u — loading empty", (unsigned)b[0], 1u);
    return;
  }
  unsigned grants = b[5], tombs = b[6];
  if (grants > OWNERTRUST_SHARES_MAX || tombs > OWNERTRUST_TOMBSTONES_MAX) {
    NLOG(NLOG_WRN, TAG, "Shares region declares %u grants / %u tombstones — over the bound, loading empty", grants,
         tombs);
    return;
  }
  int expected = 16 + OWNERTRUST_GRANT_SIZE * (int)grants + 16 * (int)tombs;
  if ((int)n != expected) {
    NLOG(NLOG_WRN, TAG, "Shares region length %i does not match its counts (%i) — loading empty", (int)n, expected);
    return;
  }
  ShareTable t;
  memset(&t, 0, sizeof t);
  for (unsigned i = 0; i < grants; i++) {
    if (OwnerTrust_Share_ParseGrant(&t.grants[i], b + 16 + OWNERTRUST_GRANT_SIZE * i, OWNERTRUST_GRANT_SIZE) != 0) {
      NLOG(NLOG_WRN, TAG, "Shares region grant %i is unparseable — loading empty", (int)i);
      return;
    }
  }
  const uint8_t* tp = b + 16 + OWNERTRUST_GRANT_SIZE * grants;
  for (unsigned i = 0; i < tombs; i++) memcpy(t.tombstones[i], tp + 16 * i, 16);
  t.epoch = (uint32_t)OwnerTrust_GetLE(b + 1, 4);
  t.count = (int)grants;
  t.tombCount = (int)tombs;
  t.loaded = 1;
  t.length = s_Table.length;
  t.crc = s_Table.crc;
  s_Table = t;
}

ShareTable* OwnerTrust_Share_Table(void) {
  const uint8_t* region = NULL;
  uint32_t n = 0;
  OwnerTrust_GetSharesRegion(&region, &n);
  uint16_t crc = region != NULL && n > 0 ? crc16(1, region, n) : 0;
  if (s_Table.loaded && s_Table.length == n && s_Table.crc == crc) return &s_Table;
  memset(&s_Table, 0, sizeof s_Table);
  s_Table.loaded = 1;
  s_Table.length = n;
  s_Table.crc = crc;
  DropCache();
  if (region != NULL && n > 0) ParseRegion(region, n);
  s_Table.loaded = 1;
  return &s_Table;
}

int OwnerTrust_Share_Commit(const ShareTable* copy) {
  int n = 16 + OWNERTRUST_GRANT_SIZE * copy->count + 16 * copy->tombCount;
  if (n > OWNERTRUST_SHARES_REGION_MAX) {
    NLOG(NLOG_ERR, TAG, "Could not pack the shares region: %i", -1);
    return -15;
  }
  uint8_t* b = (uint8_t*)WAllocator_Calloc((size_t)n);
  if (b == NULL) {
    NLOG(NLOG_ERR, TAG, "Could not pack the shares region: %i", -3);
    return -15;
  }
  b[0] = 1;
  OwnerTrust_PutLE(b + 1, copy->epoch, 4);
  b[5] = (uint8_t)copy->count;
  b[6] = (uint8_t)copy->tombCount;
  for (int i = 0; i < copy->count; i++) {
    int rc = OwnerTrust_Share_SerializeGrant(&copy->grants[i], b + 16 + OWNERTRUST_GRANT_SIZE * i,
                                             OWNERTRUST_GRANT_SIZE);
    if (rc != OWNERTRUST_GRANT_SIZE) {
      NLOG(NLOG_ERR, TAG, "Could not pack the shares region: %i", rc);
      WAllocator_Free(b);
      return -15;
    }
  }
  uint8_t* tp = b + 16 + OWNERTRUST_GRANT_SIZE * copy->count;
  for (int i = 0; i < copy->tombCount; i++) memcpy(tp + 16 * i, copy->tombstones[i], 16);
  int rc = OwnerTrust_SetSharesRegion(b, (uint32_t)n);
  WAllocator_Free(b);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Could not persist the shares region: %i", rc);
    return -15;
  }
  OwnerTrust_Share_Invalidate();
  OwnerTrust_Share_Table();
  return 0;
}

int OwnerTrust_Share_IsTombstoned(const ShareTable* t, const uint8_t id[16]) {
  for (int i = 0; i < t->tombCount; i++)
    if (memcmp(t->tombstones[i], id, 16) == 0) return 1;
  return 0;
}

int OwnerTrust_Share_FindGrant(const ShareTable* t, const uint8_t id[16]) {
  for (int i = 0; i < t->count; i++)
    if (memcmp(t->grants[i].grantId, id, 16) == 0) return i;
  return -1;
}

int OwnerTrust_Share_IsLive(const ShareTable* t, const OwnerTrustShareGrant* g) {
  if (g->epoch != t->epoch || OwnerTrust_Share_IsTombstoned(t, g->grantId)) return 0;
  if (OwnerTrust_Share_ExpiryCheck(g->expiresAt) != 0) return 0;
  return g->scope == 1 || g->scope == 3;
}

const OwnerTrustShareGrant* OwnerTrust_Share_LiveFor(const uint8_t recipient[16]) {
  if (recipient == NULL || memcmp(recipient, kZero, 16) == 0) return NULL;
  ShareTable* t = OwnerTrust_Share_Table();
  for (int i = 0; i < t->count; i++) {
    const OwnerTrustShareGrant* g = &t->grants[i];
    if (memcmp(g->recipient, kZero, 16) != 0 && memcmp(g->recipient, recipient, 16) == 0 &&
        OwnerTrust_Share_IsLive(t, g))
      return g;
  }
  return NULL;
}

// --- validation, install, revoke --------------------------------------------------------

int OwnerTrust_Share_Validate(const OwnerTrustShareGrant* g) {
  if (g->version != 1) return -1;
  if (OwnerTrust_GetState() != OWNERTRUST_STATE_VERIFIED) return -5;
  uint8_t device[16];
  if (OwnerTrust_Share_DeviceUuid(device) != 0 || memcmp(device, g->device, 16) != 0) return -2;
  if (g->scope < 1 || g->scope > 3) return -3;
  if (g->mail[0] == 0 || memcmp(g->grantId, kZero, 16) == 0) return -1;
  if (g->signatureType != 1 && g->signatureType != 2) return -1;
  int rc = OwnerTrust_Share_ExpiryCheck(g->expiresAt);
  if (rc != 0) return rc;
  uint8_t body[OWNERTRUST_GRANT_BODY_SIZE];
  if (OwnerTrust_Share_GrantSignBody(g, body, sizeof body) != OWNERTRUST_GRANT_BODY_SIZE) return -1;
  size_t sigLength = g->signatureType == 1 ? 128 : 256;
  int tried = 0;
  for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
    OwnerTrustOwnerView o;
    if (OwnerTrust_GetOwner(i, &o) != 0) continue;
    ComKey* key = OwnerTrust_GetPinnedSignerKey(o.uuid);
    if (key == NULL) continue;
    tried++;
    if (ComKey_VerifySignature(key, body, sizeof body, g->signature, sigLength) != 0) continue;
    return o.state == OWNERTRUST_STATE_VERIFIED ? 0 : -5;
  }
  if (tried == 0) return -12;
  NLOG(NLOG_WRN, TAG, "Share grant refused: no verified owner's signature covers it");
  return -4;
}

int OwnerTrust_Share_Install(const uint8_t* bytes, int length) {
  OwnerTrustShareGrant g;
  if (OwnerTrust_Share_ParseGrant(&g, bytes, length) != 0) return -1;
  int rc = OwnerTrust_Share_Validate(&g);
  if (rc != 0) return rc;
  ShareTable* t = OwnerTrust_Share_Table();
  if (OwnerTrust_Share_IsTombstoned(t, g.grantId)) return -6;
  if (g.epoch != t->epoch) return -7;
  if (OwnerTrust_Share_FindGrant(t, g.grantId) >= 0) return 0;
  if (t->count >= OWNERTRUST_SHARES_MAX) {
    NLOG(NLOG_WRN, TAG, "Share table is full (%i grants) — refusing the install (never evicting)", t->count);
    return -10;
  }
  ShareTable copy = *t;
  copy.grants[copy.count++] = g;
  rc = OwnerTrust_Share_Commit(&copy);
  if (rc != 0) return rc;
  OwnerTrust_Share_NotifyChange(NULL, 1);
  return 0;
}

int OwnerTrust_Share_Revoke(const uint8_t* bytes, int length) {
  OwnerTrustShareRevoke r;
  if (OwnerTrust_Share_ParseRevoke(&r, bytes, length) != 0 || r.version != 1) return -1;
  if (OwnerTrust_OwnerCount() < 1) return -5;
  uint8_t device[16];
  if (OwnerTrust_Share_DeviceUuid(device) != 0 || memcmp(device, r.device, 16) != 0) return -2;
  if (r.signatureType != 1 && r.signatureType != 2) return -1;
  uint8_t body[OWNERTRUST_REVOKE_BODY_SIZE];
  if (OwnerTrust_Share_RevokeSignBody(&r, body, sizeof body) != OWNERTRUST_REVOKE_BODY_SIZE) return -1;
  size_t sigLength = r.signatureType == 1 ? 128 : 256;
  int tried = 0, verified = 0;
  for (int i = 0; i < OwnerTrust_OwnerCount() && !verified; i++) {
    OwnerTrustOwnerView o;
    if (OwnerTrust_GetOwner(i, &o) != 0) continue;
    ComKey* key = OwnerTrust_GetPinnedSignerKey(o.uuid);
    if (key == NULL) continue;
    tried++;
    verified = ComKey_VerifySignature(key, body, sizeof body, r.signature, sigLength) == 0;
  }
  if (tried == 0) return -12;
  if (!verified) {
    NLOG(NLOG_WRN, TAG, "Revocation refused: no owner's signature covers it");
    return -4;
  }
  ShareTable* t = OwnerTrust_Share_Table();
  ShareTable copy = *t;
  if (memcmp(r.grantId, kZero, 16) == 0) {
    if (t->epoch > r.epoch) return -7;
    if (t->epoch == r.epoch) return t->count == 0 && t->tombCount == 0 ? 0 : -7;
    copy.epoch = r.epoch;
    copy.count = 0;
    copy.tombCount = 0;
    memset(copy.grants, 0, sizeof copy.grants);
    memset(copy.tombstones, 0, sizeof copy.tombstones);
  } else {
    if (OwnerTrust_Share_IsTombstoned(t, r.grantId)) return 0;
    if (t->tombCount >= OWNERTRUST_TOMBSTONES_MAX) {
      NLOG(NLOG_WRN, TAG, "Tombstone list is full (%i) — only a revoke-all frees it", t->tombCount);
      return -11;
    }
    int at = OwnerTrust_Share_FindGrant(t, r.grantId);
    if (at >= 0) {
      for (int i = at; i + 1 < copy.count; i++) copy.grants[i] = copy.grants[i + 1];
      copy.count--;
      memset(&copy.grants[copy.count], 0, sizeof copy.grants[0]);
    }
    memcpy(copy.tombstones[copy.tombCount++], r.grantId, 16);
  }
  int rc = OwnerTrust_Share_Commit(&copy);
  if (rc != 0) return rc;
  OwnerTrust_Share_NotifyChange(NULL, 2);
  return 0;
}

int OwnerTrust_Share_Count(void) { return OwnerTrust_Share_Table()->count; }
uint32_t OwnerTrust_Share_GetEpoch(void) { return OwnerTrust_Share_Table()->epoch; }

int OwnerTrust_Share_GetByIndex(int index, OwnerTrustShareGrant* out) {
  ShareTable* t = OwnerTrust_Share_Table();
  if (out == NULL || index < 0 || index >= t->count) return -1;
  *out = t->grants[index];
  return 0;
}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t recipient[16]) {
  return OwnerTrust_Share_LiveFor(recipient) != NULL ? 1 : 0;
}

// --- the reader decision ------------------------------------------------------------------

// MD5 of the signer's stored key file; -1 when it cannot be read.
static int FileMd5(const char* uuidText, uint8_t md5[16]) { return ComPublicKey_GetHashFromFile(uuidText, md5); }

int OwnerTrust_Share_ResolveForAuthorize(const uint8_t signer[16], int flag) {
  if (flag != 0 || signer == NULL || memcmp(signer, kZero, 16) == 0) return 0;
  if (OwnerTrust_GetState() != OWNERTRUST_STATE_VERIFIED || OwnerTrust_IsOwnerUuid(signer)) return 0;
  ShareTable* t = OwnerTrust_Share_Table();
  if (t->count == 0) return 0;
  char text[UUID_TEXT_SIZE];
  uuid_ToString(signer, text);
  uint8_t fileMd5[16];
  int haveFile = FileMd5(text, fileMd5) == 0;
  if (s_Cache.valid && memcmp(s_Cache.signer, signer, 16) == 0 && haveFile &&
      memcmp(s_Cache.fileMd5, fileMd5, 16) == 0) {
    int at = OwnerTrust_Share_FindGrant(t, s_Cache.grantId);
    if (at >= 0 && OwnerTrust_Share_IsLive(t, &t->grants[at])) return 1;
  }
  ComPublicKey rec;
  int rc = ComPublicKey_Initialize(&rec, text, 0);
  if (rc != 1 || !ComPublicKey_IsValid(&rec)) {
    ComPublicKey_Dispose(&rec);
    return 0;
  }
  int owner = OwnerTrust_VerifyOwnerCert(&rec);
  int share = owner == 0 ? 0 : OwnerTrust_VerifyShareCert(&rec);
  if (owner != 0 && share != 0) {
    NLOG(NLOG_WRN, TAG, "Share resolve: %s chains to neither the masterkey (%i) nor this device (%i) — denying", text,
         owner, share);
    ComPublicKey_Dispose(&rec);
    return 0;
  }
  uint8_t recMd5[16];
  if (ComPublicKey_GetHash(&rec, recMd5) != 0) {
    ComPublicKey_Dispose(&rec);
    return 0;
  }
  const OwnerTrustShareGrant* chosen = NULL;
  for (int i = 0; i < t->count && chosen == NULL; i++) {
    const OwnerTrustShareGrant* g = &t->grants[i];
    int match = memcmp(g->recipient, kZero, 16) != 0
                    ? memcmp(g->recipient, signer, 16) == 0
                    : g->mail[0] != 0 && strcasecmp(g->mail, rec.mail) == 0;
    if (!match) continue;
    if (memcmp(g->pin, kZero, 16) != 0 && memcmp(g->pin, recMd5, 16) != 0) {
      NLOG(NLOG_WRN, TAG, "Share grant %s matched %s but its key pin does not — refusing", g->grantIdText, text);
      continue;
    }
    chosen = g;
  }
  ComPublicKey_Dispose(&rec);
  if (chosen == NULL || !OwnerTrust_Share_IsLive(t, chosen)) return 0;
  if (haveFile) {
    s_Cache.valid = 1;
    memcpy(s_Cache.signer, signer, 16);
    memcpy(s_Cache.grantId, chosen->grantId, 16);
    memcpy(s_Cache.fileMd5, fileMd5, 16);
  }
  return 1;
}

void OwnerTrust_Share_NotifyChange(void* ignored, int value) {
  (void)ignored;
  TuvoCore_OnAccessChanged();
  if (s_Callback != NULL) s_Callback(s_CallbackContext, value);
}

void OwnerTrust_Share_SetChangeCallback(OwnerTrust_ShareChangeCallback callback, void* context) {
  s_Callback = callback;
  s_CallbackContext = callback != NULL ? context : NULL;
}
