// Owner key records: the certificate checks up to the master key or this
// device's own key, the intake check of owner keys offered at enrolment, the
// light reader that looks into a serialised record without importing its RSA
// key, and the blob parser.
#include <cstdio>
#include <cstring>

#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "portability/portability.h"

#define TAG OWNERTRUST_TAG

static uint64_t (*s_WallClock)(void);

void OwnerTrust_SetWallClock(uint64_t (*clock)(void)) { s_WallClock = clock; }

static uint64_t WallNowMS(void) { return s_WallClock != NULL ? s_WallClock() : SystemTimeMS(NULL); }
uint64_t OwnerTrust_WallNowMS(void) { return WallNowMS(); }

int OwnerTrust_Key_IsOwnerType(uint8_t keyType) { return keyType == 2 || keyType == 3 || keyType == 5 ? 1 : 0; }

int OwnerTrust_VerifyCertChainSet(struct ComPublicKey* record, uint32_t typeMask, const char* label) {
  if (record == NULL || !ComPublicKey_IsValid(record)) return -1;
  if (!record->isSigned) return -2;
  uuid master;
  if (ComPublicKey_GetMasterUUID(&master) != 0) return -4;
  if (uuid_Compare(&record->signer, &master) != 0) return -3;
  if (record->version < 3) return -6;
  // A device certificate names no person; every other class must name one.
  if (typeMask == OWNERTRUST_CERT_MASK_DEVICE) {
    if (record->mail[0] != 0) return -10;
  } else if (record->mail[0] == 0) {
    return -7;
  }
  ComPublicKey key;
  int rc = ComPublicKey_Initialize(&key, master.text, 0);
  if (rc != 1 || !ComPublicKey_IsValid(&key)) {
    NLOG(NLOG_ERR, TAG, "Master public key (%s) unavailable (result=%i) — cannot verify certs", master.text, rc);
    ComPublicKey_Dispose(&key);
    return -4;
  }
  rc = ComPublicKey_Verify(record, ComPublicKey_GetKey(&key));
  ComPublicKey_Dispose(&key);
  if (rc != 0) {
    NLOG(NLOG_WRN, TAG, "Cert signature rejected: %i", rc);
    return -5;
  }
  if (record->keyType >= 32 || ((typeMask >> record->keyType) & 1u) == 0) {
    NLOG(NLOG_WRN, TAG, "Cert %s: keyType %u refused by the %s predicate", record->uuid.text,
         (unsigned)record->keyType, label != NULL ? label : "?");
    return -11;
  }
  if (record->expires == 0) return 0;
  if (!g_SystemTimeMS_IsSet) return -9;  // a verdict for later: the caller may retry once the clock is set
  return record->expires < WallNowMS() ? -8 : 0;
}

int OwnerTrust_VerifyOwnerCert(struct ComPublicKey* record) {
  return OwnerTrust_VerifyCertChainSet(record, OWNERTRUST_CERT_MASK_OWNER, "owner-class");
}

int OwnerTrust_VerifyShareMailCert(struct ComPublicKey* record) {
  return OwnerTrust_VerifyCertChainSet(record, OWNERTRUST_CERT_MASK_SHARE_MAIL, "share-mail");
}

int OwnerTrust_VerifyDeviceCert(struct ComPublicKey* record) {
  return OwnerTrust_VerifyCertChainSet(record, OWNERTRUST_CERT_MASK_DEVICE, "device");
}

int OwnerTrust_DeviceIdIsSet(void) {
  static const uint8_t zero[COMID_PACKED_SIZE] = {0};
  uint8_t packed[COMID_PACKED_SIZE];
  ComID_Pack(&g_TuvoCore.deviceId, packed);
  return memcmp(packed, zero, sizeof packed) != 0 ? 1 : 0;
}

// This device's uuid from the core's device id; -1 while it is not known.
static int DeviceUuid(uuid* out) {
  if (!OwnerTrust_DeviceIdIsSet()) return -1;
  ComID_ToUUID(&g_TuvoCore.deviceId, out);
  return 0;
}

static int ShareCertPrecheck(struct ComPublicKey* record, uuid* device) {
  if (record == NULL || !ComPublicKey_IsValid(record)) return -1;
  if (!record->isSigned) return -2;
  if (DeviceUuid(device) != 0) return -4;
  if (uuid_Compare(&record->signer, device) != 0) return -3;
  if (record->version < 3) return -6;
  if (record->mail[0] == 0) return -7;
  return 0;
}

static int ShareCertCheck(struct ComPublicKey* record, const uuid* device, struct ComPublicKey* deviceKey) {
  if (deviceKey == NULL || !ComPublicKey_IsValid(deviceKey) || uuid_Compare(&deviceKey->uuid, device) != 0) {
    NLOG(NLOG_ERR, TAG, "Share cert: device public key (%s) not supplied — cannot verify", device->text);
    return -4;
  }
  int rc = ComPublicKey_Verify(record, ComPublicKey_GetKey(deviceKey));
  if (rc != 0) {
    NLOG(NLOG_WRN, TAG, "Share cert %s: device-signature verify rejected (%i)", record->uuid.text, rc);
    return -5;
  }
  if (record->keyType != COMKEY_TYPE_SHARE) {
    NLOG(NLOG_WRN, TAG, "Share cert %s: keyType %u is not Share", record->uuid.text, (unsigned)record->keyType);
    return -11;
  }
  if (record->expires == 0) return 0;
  if (!g_SystemTimeMS_IsSet) return -9;
  // Share ends count in seconds, and the last second is already past the end.
  return WallNowMS() / 1000 >= record->expires ? -8 : 0;
}

int OwnerTrust_VerifyShareCertWith(struct ComPublicKey* record, struct ComPublicKey* deviceKey) {
  uuid device;
  int rc = ShareCertPrecheck(record, &device);
  if (rc != 0) return rc;
  return ShareCertCheck(record, &device, deviceKey);
}

int OwnerTrust_VerifyShareCert(struct ComPublicKey* record) {
  uuid device;
  int rc = ShareCertPrecheck(record, &device);
  if (rc != 0) return rc;
  ComPublicKey key;
  rc = ComPublicKey_Initialize(&key, device.text, COMKEY_TYPE_DEVICE);
  if (rc != 1 || !ComPublicKey_IsValid(&key)) {
    NLOG(NLOG_ERR, TAG, "Share cert: device public key (%s) unavailable — cannot verify", device.text);
    ComPublicKey_Dispose(&key);
    return -4;
  }
  rc = ShareCertCheck(record, &device, &key);
  ComPublicKey_Dispose(&key);
  return rc;
}

int OwnerTrust_CertMatchesPending(struct ComPublicKey* certificate, struct ComPublicKey* pending) {
  if (!ComPublicKey_IsValid(certificate) || !ComPublicKey_IsValid(pending)) return 0;
  if (uuid_Compare(&certificate->uuid, &pending->uuid) != 0) return 0;
  if (strcmp(certificate->mail, pending->mail) != 0) return 0;
  uint8_t a[512], b[512];
  size_t na = 0, nb = 0;
  if (ComKey_ToBytes(certificate->key, COMKEY_KIND_PUBLIC, a, sizeof a, &na) != 0 ||
      ComKey_ToBytes(pending->key, COMKEY_KIND_PUBLIC, b, sizeof b, &nb) != 0)
    return 0;
  return na == nb && memcmp(a, b, na) == 0 ? 1 : 0;
}

static int IsMasterUuid(const uuid* id) {
  uuid master;
  return ComPublicKey_GetMasterUUID(&master) == 0 && uuid_Compare(&master, id) == 0;
}

// The checks after a successful parse; the record keeps no key when they refuse.
static int OwnerKeyIntake(struct ComPublicKey* out, int allowSigned) {
  if (!ComPublicKey_IsValid(out)) return -1;
  if (out->version < 3) return -3;
  if (!OwnerTrust_Key_IsOwnerType(out->keyType)) {
    NLOG(NLOG_WRN, TAG, "Owner key intake: keyType %u is not owner-class (Owner/Account/Team)",
         (unsigned)out->keyType);
    return -8;
  }
  if (out->isSigned && !allowSigned) return -4;
  if (out->mail[0] == 0) return -5;
  // The size code is what the record claims; the imported key is what it holds.
  if (out->keySize < 2 || ComKey_GetSizeIndex(out->key) < 2) return -6;
  if (uuid_IsEmpty(&out->uuid) || IsMasterUuid(&out->uuid)) return -7;
  return 0;
}

int OwnerTrust_Key_ParseOwnerKey(struct ComPublicKey* out, const uint8_t* bytes, int length, int allowSigned) {
  if (out == NULL || bytes == NULL || length <= 0) return -1;
  int rc = OwnerTrust_Key_FromBlob(out, bytes, length);
  if (rc < 0) {
    NLOG(NLOG_WRN, TAG, "Owner key intake: parse refused (%i)", rc);
    return -2;
  }
  rc = OwnerKeyIntake(out, allowSigned);
  if (rc != 0) ComKey_DisposePtr(&out->key);
  return rc;
}

int OwnerTrust_Key_ParseUnsignedOwnerKey(struct ComPublicKey* out, const uint8_t* bytes, int length) {
  return OwnerTrust_Key_ParseOwnerKey(out, bytes, length, 0);
}

int OwnerTrust_Key_ToBlob(struct ComPublicKey* record, uint8_t* out, int capacity) {
  if (record == NULL || out == NULL || capacity <= 0) return -1;
  size_t n = (size_t)capacity;
  return ComPublicKey_ToBytes(record, out, &n);
}

int OwnerTrust_Key_Peek(const uint8_t* bytes, int length, OwnerTrustKeySummary* out) {
  if (bytes == NULL || out == NULL || length < 5) return -1;
  memset(out, 0, sizeof *out);
  int8_t version = 0;
  size_t body = 0;
  int rc = ComKey_RecordFrame(bytes, (size_t)length, COMPUBLICKEY_CRC_INIT, &version, &body);
  if (rc != 0) return rc;
  ComKeyReader r = {bytes + 3, bytes + 3 + body};
  out->version = (uint8_t)version;
  if (ComKeyReader_Bytes(&r, out->uuid, 16) != 0) return -10;
  if (version >= 2) {
    uint8_t mail = 0;
    if (ComKeyReader_Bytes(&r, &mail, 1) != 0) return -10;
    if (mail > OWNERTRUST_MAIL_MAX) {
      if (version >= 3) return -11;
      if (ComKeyReader_Bytes(&r, NULL, mail) != 0) return -10;
    } else {
      if (ComKeyReader_Bytes(&r, out->mail, mail) != 0) return -10;
      out->mail[mail] = 0;
    }
  }
  if (version >= 3 && ComKeyReader_Bytes(&r, &out->keyType, 1) != 0) return -10;
  uint16_t der = 0, signature = 0;
  if (ComKeyReader_Bytes(&r, NULL, 10) != 0 || ComKeyReader_U16(&r, &der) != 0 ||
      ComKeyReader_Bytes(&r, NULL, der) != 0 || ComKeyReader_U16(&r, &signature) != 0)
    return -10;
  out->isSigned = signature != 0 ? 1 : 0;
  return 0;
}

int OwnerTrust_Key_FromBlob(struct ComPublicKey* out, const uint8_t* bytes, int length) {
  if (out == NULL || bytes == NULL || length <= 0) return -1;
  size_t n = (size_t)length;
  return ComPublicKey_FromBytes(out, bytes, &n);
}
