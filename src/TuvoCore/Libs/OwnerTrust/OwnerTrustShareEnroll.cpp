// Share recipients: binding a recipient's key to its grant (an identity
// certificate kept as submitted, a plain key signed by this device until the
// grant ends), verified mails and the alarm mail list.
#include <jansson.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "File/File.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "OwnerTrust/OwnerTrustShareInternal.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

#define TAG OWNERTRUST_TAG
#define KEY_FILE_MAX 4096
#define PATH_MAX_LEN 320

static const uint8_t kZero[16] = {0};

static int IsZero(const uint8_t u[16]) { return memcmp(u, kZero, 16) == 0; }

static const char* KeyPath(const char* uuidText, char* out, size_t size) {
  snprintf(out, size, "%s", ComPublicKey_GetPath(uuidText));
  return out;
}

static const char* MailPath(const char* uuidText, char* out, size_t size) {
  snprintf(out, size, "%s/%s.mail", Platform_Path(PLATFORM_PATH_CERTS), uuidText);
  return out;
}

// A record file read whole (1..4096 bytes) and parsed; 1 with a valid key, else
// 0 (the record is left empty). Damaged files are left where they are.
static int ReadRecord(const char* path, ComPublicKey* out) {
  ComPublicKey_Initialize(out, NULL, 0);
  FILE* f = NULL;
  if (File_Open(&f, path, "rb") != 0 || f == NULL) return 0;
  long size = (long)File_GetSize(f);
  uint8_t* b = size > 0 && size <= KEY_FILE_MAX ? (uint8_t*)WAllocator_Alloc((size_t)size) : NULL;
  int ok = b != NULL && (long)fread(b, 1, (size_t)size, f) == size;
  File_Close(f);
  if (ok) {
    size_t n = (size_t)size;
    ok = ComPublicKey_FromBytes(out, b, &n) > 0 && ComPublicKey_IsValid(out);
  }
  WAllocator_Free(b);
  if (!ok) {
    ComPublicKey_Dispose(out);
    ComPublicKey_Initialize(out, NULL, 0);
  }
  return ok;
}

static int ReadKeyFile(const uint8_t recipient[16], ComPublicKey* out) {
  char text[UUID_TEXT_SIZE], path[PATH_MAX_LEN];
  uuid_ToString(recipient, text);
  return ReadRecord(KeyPath(text, path, sizeof path), out);
}

// Two keys are the same when their public DER is byte-identical.
static int SameKey(const ComPublicKey* a, const ComPublicKey* b) {
  uint8_t x[512], y[512];
  size_t nx = 0, ny = 0;
  if (ComPublicKey_GetKey(a) == NULL || ComPublicKey_GetKey(b) == NULL) return 0;
  if (ComKey_ToBytes(ComPublicKey_GetKey(a), COMKEY_KIND_PUBLIC, x, sizeof x, &nx) != 0 ||
      ComKey_ToBytes(ComPublicKey_GetKey(b), COMKEY_KIND_PUBLIC, y, sizeof y, &ny) != 0)
    return 0;
  return nx > 0 && nx == ny && memcmp(x, y, nx) == 0;
}

static int IsIdentityShape(const ComPublicKey* r, const uint8_t u[16]) {
  return ComPublicKey_IsValid(r) && !IsZero(u) && OwnerTrust_Key_IsOwnerType(r->keyType) && r->isSigned &&
         memcmp(r->uuid.data, u, 16) == 0;
}

// 1 identity certificate, 0 plain key, negative: refused.
static int Classify(ComPublicKey* r, const uint8_t u[16]) {
  if (IsIdentityShape(r, u)) {
    int rc = OwnerTrust_VerifyOwnerCert(r);
    if (rc == 0) return 1;
    if (rc == -9) return -9;
    if (rc == -8) {
      NLOG(NLOG_WRN, TAG, "Share bind refused: identity cert %s has expired", r->uuid.text);
      return -8;
    }
    NLOG(NLOG_WRN, TAG, "Share bind refused: identity cert %s does not chain to the root (%i)", r->uuid.text, rc);
    return -4;
  }
  if (ComPublicKey_IsValid(r) && r->isSigned && OwnerTrust_Key_IsOwnerType(r->keyType)) {
    char text[UUID_TEXT_SIZE];
    if (IsZero(u))
      snprintf(text, sizeof text, "(none)");
    else
      uuid_ToString(u, text);
    NLOG(NLOG_WRN, TAG, "Share bind refused: a signed owner-class key for %s was submitted under %s", r->uuid.text,
         text);
    return -1;
  }
  return 0;
}

static int SignedByDevice(const ComPublicKey* r) {
  uint8_t device[16];
  return r->isSigned && r->version >= 3 && r->keyType == COMKEY_TYPE_SHARE &&
         OwnerTrust_Share_DeviceUuid(device) == 0 && memcmp(r->signer.data, device, 16) == 0;
}

// 1 when the recipient already has a bound key that this submission may not
// replace; *identity says whether the file holds an identity certificate.
static int ExistingBinding(ComPublicKey* existing, int haveExisting, int submittedIdentity, const uint8_t u[16],
                           int* identity) {
  *identity = 0;
  if (!haveExisting) return 0;
  if (SignedByDevice(existing)) {
    uint8_t device[16];
    OwnerTrust_Share_DeviceUuid(device);
    char text[UUID_TEXT_SIZE];
    uuid_ToString(device, text);
    ComPublicKey dev;
    int have = ComPublicKey_Initialize(&dev, text, COMKEY_TYPE_DEVICE) == 1 && ComPublicKey_IsValid(&dev);
    int rc = have ? OwnerTrust_VerifyShareCertWith(existing, &dev) : -4;
    ComPublicKey_Dispose(&dev);
    if (rc == 0) return 1;
    if (!have || rc == -4 || rc == -9) {
      NLOG(NLOG_WRN, TAG,
           "Share bind: certs/%s.public looks device-signed but cannot be verified now (%i) — treating it as bound "
           "(fail closed)",
           existing->uuid.text, rc);
      return 1;
    }
    return 0;
  }
  if (IsIdentityShape(existing, u) && OwnerTrust_VerifyOwnerCert(existing) == 0) {
    *identity = 1;
    return submittedIdentity ? 0 : 1;
  }
  return 0;
}

// The self-signature over the recipient uuid and the key's public DER.
static int Possession(ComPublicKey* r, const uint8_t u[16], const uint8_t* sig, int sigLength) {
  uint8_t data[16 + 512];
  size_t n = 0;
  if (ComKey_ToBytes(ComPublicKey_GetKey(r), COMKEY_KIND_PUBLIC, data + 16, sizeof data - 16, &n) != 0 || n == 0)
    return -1;
  memcpy(data, u, 16);
  return ComKey_VerifySignature(ComPublicKey_GetKey(r), data, 16 + n, sig, (size_t)sigLength) == 0 ? 0 : -4;
}

// A pinned grant takes only the record whose hash is the pin.
static int PinMatches(const OwnerTrustShareGrant* g, ComPublicKey* submitted) {
  if (IsZero(g->pin)) return 1;
  uint8_t md5[16];
  return ComPublicKey_GetHash(submitted, md5) == 0 && memcmp(md5, g->pin, 16) == 0;
}

static void AsPlainShare(ComPublicKey* r, const uint8_t u[16], const char* mail) {
  uuid_Set(&r->uuid, u);
  ComPublicKey_SetVersion(r, 3);
  r->keyType = COMKEY_TYPE_SHARE;
  ComPublicKey_SetMail(r, mail);
}

// Device signature for a plain key, then the recipient's key file. 0 or -15.
static int SignAndSave(ComPublicKey* r, int identity, const OwnerTrustShareGrant* g, const char* who) {
  if (!identity) {
    ComKey* key = NULL;
    uuid device;
    if (OwnerTrust_Attest_GetDeviceSigner(&key, &device) != 0 || key == NULL) {
      NLOG(NLOG_ERR, TAG, "%s: no device signer — cannot bind (fail closed)", who);
      return -15;
    }
    if (ComPublicKey_Sign(r, g->expiresAt, &device, key) != 0) {
      NLOG(NLOG_ERR, TAG, "%s: device signature over the recipient key failed", who);
      return -15;
    }
  }
  if (ComPublicKey_Save(r) != 0) {
    NLOG(NLOG_ERR, TAG, "%s: could not persist the bound cert", who);
    return -15;
  }
  return 0;
}

static void Bound(int identity) {
  OwnerTrust_Share_DropCache();
  OwnerTrust_Share_NotifyChange(NULL, 3);
  if (!identity) OwnerTrust_CloudSync_KickShareSync();
}

int OwnerTrust_Share_Enroll(const uint8_t u[16], const uint8_t* key, int keyLength, const uint8_t* sig,
                            int sigLength) {
  if (u == NULL || IsZero(u) || key == NULL || keyLength <= 0 || sig == NULL || sigLength <= 0) return -1;
  ComPublicKey existing, r;
  int haveExisting = ReadKeyFile(u, &existing);
  ComPublicKey_Initialize(&r, NULL, 0);
  int rc = 0, identity = 0, existingIdentity = 0;
  uint8_t submittedMd5[16];
  const OwnerTrustShareGrant* g = NULL;
  if (OwnerTrust_Key_FromBlob(&r, key, keyLength) <= 0 || !ComPublicKey_IsValid(&r)) {
    NLOG(NLOG_WRN, TAG, "Share enroll refused: the recipient public key does not parse");
    rc = -1;
    goto done;
  }
  if (ComPublicKey_GetHash(&r, submittedMd5) != 0) memset(submittedMd5, 0xFF, sizeof submittedMd5);
  rc = Classify(&r, u);
  if (rc < 0) goto done;
  identity = rc;
  g = OwnerTrust_Share_LiveFor(u);
  if (g == NULL) {
    rc = -17;
    goto done;
  }
  if (OwnerTrust_IsOwnerUuid(u)) {
    char text[UUID_TEXT_SIZE];
    uuid_ToString(u, text);
    NLOG(NLOG_WRN, TAG, "Share enroll refused: %s is an owner of this device (a self-share)", text);
    rc = -21;
    goto done;
  }
  if (!IsZero(g->pin) && memcmp(submittedMd5, g->pin, 16) != 0) {
    NLOG(NLOG_WRN, TAG, "Share enroll refused: the submitted key is not the one grant %s is pinned to",
         g->grantIdText);
    rc = -4;
    goto done;
  }
  if (!identity) AsPlainShare(&r, u, g->mail);
  if (!g_SystemTimeMS_IsSet || OwnerTrust_WallNowMS() / 1000 >= g->issuedAt + OWNERTRUST_INVITE_WINDOW_S) {
    rc = -18;
    goto done;
  }
  if (ExistingBinding(&existing, haveExisting, identity, u, &existingIdentity)) {
    rc = -19;
    goto done;
  }
  rc = Possession(&r, u, sig, sigLength);
  if (rc != 0) {
    if (rc == -4) NLOG(NLOG_WRN, TAG, "Share enroll refused: not self-signed by the submitted key (possession)");
    goto done;
  }
  {
    OwnerTrustShareGrant copy = *g;  // the table may reload while saving
    rc = SignAndSave(&r, identity, &copy, "Share enroll");
  }
  if (rc == 0) Bound(identity);
done:
  ComPublicKey_Dispose(&r);
  ComPublicKey_Dispose(&existing);
  return rc;
}

int OwnerTrust_Share_RegisterShare(const uint8_t* grant, int grantLength, const uint8_t* key, int keyLength,
                                   const uint8_t* sig, int sigLength) {
  OwnerTrustShareGrant g;
  if (OwnerTrust_Share_ParseGrant(&g, grant, grantLength) != 0) return -1;
  if (key == NULL || keyLength <= 0 || sig == NULL || sigLength <= 0) return -1;
  int rc = OwnerTrust_Share_Validate(&g);
  if (rc != 0) return rc;
  if (IsZero(g.recipient)) return -1;
  char text[UUID_TEXT_SIZE], path[PATH_MAX_LEN];
  uuid_ToString(g.recipient, text);
  if (OwnerTrust_IsOwnerUuid(g.recipient)) {
    NLOG(NLOG_WRN, TAG, "RegisterShare refused: recipient %s is an owner of this device (a self-share)", text);
    return -21;
  }
  ShareTable* t = OwnerTrust_Share_Table();
  if (OwnerTrust_Share_IsTombstoned(t, g.grantId)) return -6;
  if (g.epoch != t->epoch) return -7;
  int present = OwnerTrust_Share_FindGrant(t, g.grantId) >= 0;
  if (!present && t->count >= OWNERTRUST_SHARES_MAX) {
    NLOG(NLOG_WRN, TAG, "RegisterShare: table is full (%i grants) — refusing (never evicting)", t->count);
    return -10;
  }
  ComPublicKey existing, r;
  int haveExisting = ReadKeyFile(g.recipient, &existing);
  ComPublicKey_Initialize(&r, NULL, 0);
  int identity = 0, existingIdentity = 0;
  if (OwnerTrust_Key_FromBlob(&r, key, keyLength) <= 0 || !ComPublicKey_IsValid(&r)) {
    NLOG(NLOG_WRN, TAG, "RegisterShare refused: the recipient public key does not parse");
    rc = -1;
    goto done;
  }
  if (!PinMatches(&g, &r)) {
    NLOG(NLOG_WRN, TAG, "RegisterShare refused: the submitted key is not the one grant %s is pinned to",
         g.grantIdText);
    rc = -4;
    goto done;
  }
  rc = Classify(&r, g.recipient);
  if (rc < 0) goto done;
  identity = rc;
  if (!identity) AsPlainShare(&r, g.recipient, g.mail);
  if (ExistingBinding(&existing, haveExisting, identity, g.recipient, &existingIdentity)) {
    rc = -19;
    goto done;
  }
  rc = Possession(&r, g.recipient, sig, sigLength);
  if (rc != 0) {
    if (rc == -4) NLOG(NLOG_WRN, TAG, "RegisterShare refused: not self-signed by the submitted key (possession)");
    goto done;
  }
  rc = SignAndSave(&r, identity, &g, "RegisterShare");
  if (rc != 0) goto done;
  if (!present) {
    ShareTable copy = *OwnerTrust_Share_Table();
    copy.grants[copy.count++] = g;
    rc = OwnerTrust_Share_Commit(&copy);
    if (rc != 0) {
      if (!existingIdentity) {
        // The file was written for this grant only: it goes again, and an
        // earlier file it replaced is not brought back (it was not bound).
        File_Remove(KeyPath(text, path, sizeof path));
        NLOG(NLOG_ERR, TAG, "RegisterShare: grant commit failed (%i) — rolled back the bound cert", rc);
      } else {
        NLOG(NLOG_ERR, TAG,
             "RegisterShare: grant commit failed (%i) — the identity cert for %s stays on file (it may back another "
             "grant)",
             rc, text);
      }
      goto done;
    }
  }
  Bound(identity);
done:
  ComPublicKey_Dispose(&r);
  ComPublicKey_Dispose(&existing);
  return rc;
}

// --- enrolled and verified mails ---------------------------------------------------------------

// 1 share certificate of this device, 2 identity certificate; 0 not enrolled.
// The record is left empty on every path that does not load a key file: every
// caller disposes it, an invite by mail (no recipient uuid) included.
static int EnrolledKind(const OwnerTrustShareGrant* g, ComPublicKey* rec) {
  ComPublicKey_Initialize(rec, NULL, 0);
  if (IsZero(g->recipient) || !ReadKeyFile(g->recipient, rec)) return 0;
  if (OwnerTrust_VerifyShareCert(rec) == 0) return 1;
  if (IsIdentityShape(rec, g->recipient) && OwnerTrust_VerifyOwnerCert(rec) == 0) return 2;
  return 0;
}

int OwnerTrust_Share_IsEnrolled(const OwnerTrustShareGrant* g) {
  if (g == NULL) return 0;
  ComPublicKey rec;
  int kind = EnrolledKind(g, &rec);
  ComPublicKey_Dispose(&rec);
  return kind != 0 ? 1 : 0;
}

static int CopyMail(const char* mail, char* out, size_t size) {
  size_t n = strlen(mail);
  if (n == 0) return 0;
  if (size <= n) return -2;
  memcpy(out, mail, n + 1);
  return 1;
}

int OwnerTrust_Share_GetVerifiedMail(const OwnerTrustShareGrant* g, char* out, size_t size) {
  if (g == NULL || out == NULL || size == 0) return -1;
  out[0] = 0;
  ComPublicKey rec;
  int kind = EnrolledKind(g, &rec);
  int result = 0;
  if (kind == 2) {
    result = CopyMail(rec.mail, out, size);
  } else if (kind == 1) {
    char text[UUID_TEXT_SIZE], path[PATH_MAX_LEN];
    uuid_ToString(g->recipient, text);
    ComPublicKey mail;
    if (ReadRecord(MailPath(text, path, sizeof path), &mail) && OwnerTrust_VerifyShareMailCert(&mail) == 0 &&
        memcmp(mail.uuid.data, g->recipient, 16) == 0 && SameKey(&mail, &rec))
      result = CopyMail(mail.mail, out, size);
    ComPublicKey_Dispose(&mail);
  }
  ComPublicKey_Dispose(&rec);
  return result;
}

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size) {
  if (text == NULL || size == 0) return -1;
  text[0] = 0;
  ShareTable* t = OwnerTrust_Share_Table();
  int count = t->count;
  OwnerTrustShareGrant grants[OWNERTRUST_SHARES_MAX];
  memcpy(grants, t->grants, sizeof grants);  // reading key files may reload the table
  size_t used = 0;
  for (int i = 0; i < count; i++) {
    if (OwnerTrust_Share_ExpiryCheck(grants[i].expiresAt) != 0) continue;
    char mail[OWNERTRUST_MAIL_MAX + 1];
    if (OwnerTrust_Share_GetVerifiedMail(&grants[i], mail, sizeof mail) != 1) continue;
    size_t n = strlen(mail) + (used > 0 ? 1 : 0);
    if (used + n + 1 > size) {
      text[0] = 0;
      return -2;
    }
    if (used > 0) text[used++] = ';';
    memcpy(text + used, mail, strlen(mail) + 1);
    used += strlen(mail);
  }
  return 0;
}

int OwnerTrust_Share_HasMailCert(const uint8_t u[16]) {
  if (u == NULL || IsZero(u)) return 0;
  char text[UUID_TEXT_SIZE], path[PATH_MAX_LEN];
  uuid_ToString(u, text);
  if (File_Exist(MailPath(text, path, sizeof path))) return 1;
  // An identity certificate carries its own verified mail: the header says so.
  FILE* f = NULL;
  if (File_Open(&f, KeyPath(text, path, sizeof path), "rb") != 0 || f == NULL) return 0;
  uint8_t b[KEY_FILE_MAX];
  int n = (int)fread(b, 1, sizeof b, f);
  File_Close(f);
  OwnerTrustKeySummary s;
  if (OwnerTrust_Key_Peek(b, n, &s) != 0) return 0;
  return s.isSigned && s.version >= 3 && OwnerTrust_Key_IsOwnerType(s.keyType) && memcmp(s.uuid, u, 16) == 0;
}

int OwnerTrust_Share_NextUnverifiedMail(int* cursor, uint8_t out[16]) {
  if (cursor == NULL || out == NULL || *cursor < 0) return -1;
  ShareTable* t = OwnerTrust_Share_Table();
  for (int i = *cursor; i < t->count; i++) {
    const OwnerTrustShareGrant* g = &t->grants[i];
    if (IsZero(g->recipient) || OwnerTrust_Share_ExpiryCheck(g->expiresAt) != 0) continue;
    char text[UUID_TEXT_SIZE], path[PATH_MAX_LEN];
    uuid_ToString(g->recipient, text);
    if (!File_Exist(KeyPath(text, path, sizeof path))) continue;
    uint8_t recipient[16];
    memcpy(recipient, g->recipient, 16);
    if (OwnerTrust_Share_HasMailCert(recipient)) continue;
    memcpy(out, recipient, 16);
    *cursor = i + 1;
    return 1;
  }
  *cursor = t->count;
  return 0;
}

static void TellOwner(const OwnerTrustShareGrant* g) {
  if (g_AuthClient == NULL || OwnerTrust_GetState() != OWNERTRUST_STATE_VERIFIED) return;
  ComPublicKey* cert = NULL;
  if (OwnerTrust_GetOwnerCert(&cert) != 0 || cert == NULL || cert->mail[0] == 0) {
    ComPublicKey_DisposePtr(&cert);
    return;
  }
  char to[OWNERTRUST_MAIL_MAX + 1];
  snprintf(to, sizeof to, "%s", cert->mail);
  ComPublicKey_DisposePtr(&cert);
  const char* who = g->mail[0] != 0 ? g->mail : "A shared user";
  const char* name = json_string_value(json_object_get(g_TuvoCore.config, "name"));
  char body[512];
  if (name != NULL && name[0] != 0)
    snprintf(body, sizeof body,
             "\"%s\" has confirmed their email address and will now also receive alarm notifications from your "
             "device \"%s\".",
             who, name);
  else
    snprintf(body, sizeof body,
             "\"%s\" has confirmed their email address and will now also receive alarm notifications from your "
             "device.",
             who);
  int rc = Auth_Client_SendMail(NULL, to, "A shared user now receives alarms", body);
  if (rc != 0) {
    char text[UUID_TEXT_SIZE];
    uuid_ToString(g->recipient, text);
    NLOG(NLOG_WRN, TAG, "Share %s: could not mail the owner about the confirmed recipient (%i) — continuing", text,
         rc);
  }
}

int OwnerTrust_Share_StoreMailCert(ComPublicKey* cert) {
  if (cert == NULL || !ComPublicKey_IsValid(cert)) return -1;
  ShareTable* t = OwnerTrust_Share_Table();
  const OwnerTrustShareGrant* found = NULL;
  for (int i = 0; i < t->count && found == NULL; i++)
    if (!IsZero(t->grants[i].recipient) && memcmp(t->grants[i].recipient, cert->uuid.data, 16) == 0)
      found = &t->grants[i];
  if (found == NULL) return -17;
  OwnerTrustShareGrant g = *found;
  ComPublicKey bound;
  int kind = EnrolledKind(&g, &bound);
  int rc = 0;
  if (kind == 0) {
    rc = -17;
  } else if (kind == 2) {
    rc = 0;  // an identity certificate carries its own verified mail
  } else if ((rc = OwnerTrust_VerifyShareMailCert(cert)) != 0) {
    NLOG(NLOG_WRN, TAG, "Share mail cert %s rejected by the masterkey chain check: %i", cert->uuid.text, rc);
    rc = -4;
  } else if (!SameKey(cert, &bound)) {
    NLOG(NLOG_WRN, TAG, "Share mail cert %s carries a DIFFERENT key than the one enrolled — refused", cert->uuid.text);
    rc = -4;
  } else {
    char path[PATH_MAX_LEN];
    if (ComPublicKey_SaveToFile(cert, MailPath(cert->uuid.text, path, sizeof path)) != 0) {
      rc = -15;
    } else {
      OwnerTrust_Share_NotifyChange(NULL, 4);
      TellOwner(&g);
    }
  }
  ComPublicKey_Dispose(&bound);
  return rc;
}
