// The sealed requests of local enrolment: claim, owner addition and removal,
// device description, network move, attestation, ownership proof, Wi-Fi.
// Each queues exactly one sealed reply or fails the session.
#include <jansson.h>
#include <strings.h>

#include <cstring>

#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "Communication/ComValue.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustEnroll.h"
#include "OwnerTrust/OwnerTrustEnrollInternal.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

#define TAG OWNERTRUST_TAG

static_assert(sizeof(OWNERTRUST_OWNER_PROOF_LABEL) - 1 == OWNERTRUST_OWNER_PROOF_LABEL_SIZE, "owner-proof label");

namespace {

const uint8_t kZeroUuid[16] = {0};

int Reply(const char* name, const uint8_t* bytes, int length) {
  return OwnerTrust_Enroll_QueueSealed(name, bytes, length) == 0 ? 1 : -1;
}

int ReplyStatus(const char* name, uint8_t status) { return Reply(name, &status, 1); }

int ReplyStatusUuid(const char* name, uint8_t status, const uint8_t uuid[16]) {
  uint8_t out[17];
  out[0] = status;
  memcpy(out + 1, uuid, 16);
  return Reply(name, out, sizeof out);
}

void DeviceUuid(uint8_t out[16]) {
  ComValue v;
  memset(out, 0, 16);
  ComValue_Clear(&v);
  if (ComID_ToComValue(&g_TuvoCore.deviceId, &v) > 0 && v.type == ComValue_Type_UUID) memcpy(out, v.payload.uuid, 16);
}

int Claim(const uint8_t* plain, int length) {
  OwnerTrustEnrollFlags* f = OwnerTrust_Enroll_Flags();
  int multi = OwnerTrust_Module_MultiOwner();
  int status = 0;
  ComPublicKey key;
  memset(&key, 0, sizeof key);
  if (f->claimHandled || (!multi && OwnerTrust_GetState() != OWNERTRUST_STATE_UNOWNED)) {
    status = 2;
  } else if (!OwnerTrust_UM_IsOpen()) {
    status = 1;
  } else {
    int rc = OwnerTrust_Key_ParseOwnerKey(&key, plain, length, multi);
    if (rc != 0) {
      NLOG(NLOG_WRN, TAG, "Enrollment: owner key intake refused (%i)", rc);
      status = 3;
    } else if (multi) {
      rc = OwnerTrust_AddOwner(&key);
      if (rc == -4 || rc == -6) {
        status = 3;
      } else if (rc != 0 && rc != -3) {
        NLOG(NLOG_ERR, TAG, "Enrollment: could not add the owner (%i)", rc);
        status = 4;
      }
    } else {
      rc = OwnerTrust_SetPendingOwner(&key);
      if (rc != 0) {
        NLOG(NLOG_ERR, TAG, "Enrollment: could not persist the pending owner (%i)", rc);
        status = 4;
      }
    }
  }
  uint8_t owner[16];
  memcpy(owner, status == 0 ? key.uuid.data : kZeroUuid, 16);
  ComPublicKey_Dispose(&key);
  f->claimHandled = 1;
  if (status == 0) f->ownerAdded = 1;
  OwnerTrust_Enroll_SetState(multi ? OWNERTRUST_ENROLL_SECURED : OWNERTRUST_ENROLL_CLAIMED);
  int rc = ReplyStatusUuid("OtClaimAck", (uint8_t)status, owner);
  // A single-owner device has its owner now: the window closes (the carrier
  // still sends the queued reply).
  if (status == 0 && !multi) OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CLAIM);
  return rc;
}

int OwnerAdd(const uint8_t* plain, int length) {
  if (length < 1 || length > OWNERTRUST_BLOB_MAX) return OwnerTrust_Enroll_Fail();
  uint8_t owner[16] = {0};
  int status;
  if (!OwnerTrust_Module_MultiOwner()) {
    status = 4;
  } else if (!OwnerTrust_UM_IsOpen()) {
    status = 5;
  } else {
    ComPublicKey key;
    memset(&key, 0, sizeof key);
    int rc = OwnerTrust_Key_ParseOwnerKey(&key, plain, length, 1);
    if (rc != -1 && rc != -2) memcpy(owner, key.uuid.data, 16);
    if (rc != 0) {
      NLOG(NLOG_WRN, TAG, "Enrollment: OtOwnerAdd intake refused (%i)", rc);
      status = 2;
    } else {
      rc = OwnerTrust_AddOwner(&key);
      if (rc == 0) {
        OwnerTrustOwnerView view;
        int index = OwnerTrust_FindOwner(owner);
        status = index >= 0 && OwnerTrust_GetOwner(index, &view) == 0 && view.state == OWNERTRUST_STATE_VERIFIED
                     ? 0
                     : 1;
        OwnerTrust_Enroll_Flags()->ownerAdded = 1;
      } else {
        status = rc == -7 ? 6 : (rc == -4 || rc == -6) ? 2 : rc == -3 ? 3 : 7;
        NLOG(NLOG_WRN, TAG, "Enrollment: OtOwnerAdd for %s refused (%i -> status %i)", key.uuid.text, rc, status);
      }
    }
    ComPublicKey_Dispose(&key);
  }
  return ReplyStatusUuid("OtOwnerAck", (uint8_t)status, owner);
}

int OwnerRemove(const uint8_t* plain, int length) {
  if (length != 16) return OwnerTrust_Enroll_Fail();
  int status;
  if (!OwnerTrust_Module_MultiOwner()) {
    status = 4;
  } else if (!OwnerTrust_UM_IsOpen()) {
    status = 5;
  } else {
    int rc = OwnerTrust_RemoveOwner(plain);
    status = rc == 0 ? 0 : rc == -1 ? 8 : 7;
    if (status != 0) {
      char text[UUID_TEXT_SIZE];
      uuid_ToString(plain, text);
      NLOG(NLOG_WRN, TAG, "Enrollment: OtOwnerRemove for %s refused (%i -> status %i)", text, rc, status);
    }
  }
  return ReplyStatusUuid("OtOwnerAck", (uint8_t)status, plain);
}

int Info() {
  int limit = OwnerTrust_Enroll_EgressLimit();
  uint8_t* out = (uint8_t*)WAllocator_Calloc((size_t)limit);
  if (out == NULL) return OwnerTrust_Enroll_Fail();
  int n = 0;
  DeviceUuid(out);
  n = 16;
  if (g_TuvoCore.networkId.type == ComValue_Type_UUID) memcpy(out + n, g_TuvoCore.networkId.payload.uuid, 16);
  n += 16;
  out[n++] = (uint8_t)OwnerTrust_GetState();
  json_t* config = NULL;
  const char* name = "";
  if (g_TuvoCore.config != NULL) {
    config = json_incref(g_TuvoCore.config);
    const char* text = json_string_value(json_object_get(config, "name"));
    if (text != NULL) name = text;
  }
  size_t nameLength = strlen(name);
  if (nameLength > 64) nameLength = 64;
  out[n++] = (uint8_t)nameLength;
  memcpy(out + n, name, nameLength);
  n += (int)nameLength;
  json_decref(config);
  int count = OwnerTrust_OwnerCount();
  out[n++] = (uint8_t)count;
  for (int i = 0; i < count; i++) {
    OwnerTrustOwnerView view;
    if (OwnerTrust_GetOwner(i, &view) != 0) continue;
    size_t mail = strlen(view.mail);
    if (n + 19 + (int)mail > limit) {
      WAllocator_Free(out);
      return OwnerTrust_Enroll_Fail();
    }
    memcpy(out + n, view.uuid, 16);
    n += 16;
    out[n++] = view.keyType;
    out[n++] = (uint8_t)view.state;
    out[n++] = (uint8_t)mail;
    memcpy(out + n, view.mail, mail);
    n += (int)mail;
  }
  if (n < limit) {
    out[n++] = (uint8_t)(OwnerTrust_Module_Capabilities() | 0x30);
  } else {
    NLOG(NLOG_WRN, TAG, "Enrollment: OtInfoRsp capabilities byte omitted — no room after the owner list");
  }
  int rc = Reply("OtInfoRsp", out, n);
  WAllocator_Free(out);
  return rc;
}

int SetNetwork(const uint8_t* plain, int length) {
  OwnerTrustEnrollFlags* f = OwnerTrust_Enroll_Flags();
  int status = 0;
  if (!OwnerTrust_UM_IsOpen() && !f->ownerAdded && !f->ownerProved) {
    status = 2;
  } else if (length != 16) {
    NLOG(NLOG_WRN, TAG, "Enrollment: OtSetNetwork refused — %i byte payload, expected %i", length, 16);
    status = 1;
  } else if (memcmp(plain, kZeroUuid, 16) == 0) {
    NLOG(NLOG_WRN, TAG, "Enrollment: OtSetNetwork refused — all-zero network id");
    status = 1;
  } else if (TuvoCore_SetNetworkId(plain) != 0) {
    status = 3;
  }
  int rc = ReplyStatus("OtSetNetworkAck", (uint8_t)status);
  if (rc == 1 && status == 0) TuvoCore_Reboot(3000, TUVOCORE_REBOOT_NETWORK_CHANGE);
  return rc;
}

int AttestReq() {
  OwnerTrust_Enroll_Flags()->peerSegments = 1;
  const uint8_t* cert = NULL;
  int length = 0;
  if (OwnerTrust_Attest_GetCertBytes(&cert, &length) != 0 || cert == NULL || length <= 0) length = 0;
  int limit = OwnerTrust_Enroll_EgressLimit();
  if (length > 0 && length + 3 >= limit) {
    NLOG(NLOG_WRN, TAG, "Enrollment: the attestation cert (%i B) does not fit this carrier — answering without it",
         length);
    length = 0;
  }
  uint8_t* out = (uint8_t*)WAllocator_Calloc((size_t)length + 4);
  if (out == NULL) return OwnerTrust_Enroll_Fail();
  out[0] = (uint8_t)(length >> 8);
  out[1] = (uint8_t)length;
  if (length > 0) memcpy(out + 2, cert, (size_t)length);
  int rc = Reply("OtAttest", out, length + 4);
  WAllocator_Free(out);
  return rc;
}

int OwnerProof(const uint8_t* plain, int length) {
  OwnerTrustEnrollFlags* f = OwnerTrust_Enroll_Flags();
  if (f->proofAttempted) return ReplyStatus("OtOwnerProofAck", 4);
  f->proofAttempted = 1;
  int sigLength = length >= 18 ? (plain[16] << 8) | plain[17] : -1;
  if (length < 18 || (sigLength != 128 && sigLength != 256) || length != 18 + sigLength) {
    NLOG(NLOG_WRN, TAG, "Enrollment: OtOwnerProof refused — %i byte payload, sigLen %i (badShape)", length,
         sigLength);
    return ReplyStatus("OtOwnerProofAck", 3);
  }
  int index = OwnerTrust_FindOwner(plain);
  if (index < 0) return ReplyStatus("OtOwnerProofAck", 1);
  uint8_t transcript[OWNERTRUST_OWNER_PROOF_LABEL_SIZE + 16 + 16 + 32];
  memcpy(transcript, OWNERTRUST_OWNER_PROOF_LABEL, OWNERTRUST_OWNER_PROOF_LABEL_SIZE);
  uint8_t* tag = transcript + OWNERTRUST_OWNER_PROOF_LABEL_SIZE + 32;
  if (MatterCrypto_HMAC_SHA256(OwnerTrust_Enroll_SessionKey(), 32, (const uint8_t*)OWNERTRUST_OWNER_PROOF_LABEL,
                               OWNERTRUST_OWNER_PROOF_LABEL_SIZE, tag) != 0) {
    explicit_bzero(transcript, sizeof transcript);
    NLOG(NLOG_ERR, TAG, "Enrollment: OtOwnerProof — the session HMAC could not be computed");
    return ReplyStatus("OtOwnerProofAck", 2);
  }
  DeviceUuid(transcript + OWNERTRUST_OWNER_PROOF_LABEL_SIZE);
  memcpy(transcript + OWNERTRUST_OWNER_PROOF_LABEL_SIZE + 16, plain, 16);
  ComPublicKey* key = NULL;
  int ok = OwnerTrust_GetOwnerKey(index, &key) == 0 && key != NULL && key->key != NULL &&
           ComKey_VerifySignature(key->key, transcript, sizeof transcript, plain + 18, (size_t)sigLength) == 0;
  ComPublicKey_DisposePtr(&key);
  explicit_bzero(transcript, sizeof transcript);
  if (!ok) {
    char text[UUID_TEXT_SIZE];
    uuid_ToString(plain, text);
    NLOG(NLOG_WRN, TAG, "Enrollment: OtOwnerProof for %s refused (badSignature)", text);
    return ReplyStatus("OtOwnerProofAck", 2);
  }
  f->ownerProved = 1;
  return ReplyStatus("OtOwnerProofAck", 0);
}

int WifiConnect(const uint8_t* plain, int length) {
  if (length < 2) return OwnerTrust_Enroll_Fail();
  int ssid = plain[0];
  if (ssid > 32 || 1 + ssid >= length) return OwnerTrust_Enroll_Fail();
  int password = plain[1 + ssid];
  if (password > 64 || length != 2 + ssid + password) return OwnerTrust_Enroll_Fail();
  // The controller joins no Wi-Fi network; the plaintext is wiped by the caller.
  return ReplyStatus("OtWifiAck", 2);
}

}  // namespace

int OwnerTrust_Enroll_Dispatch(const char* name, const uint8_t* plain, int length, uint64_t now) {
  (void)now;
  if (strcmp(name, "OtClaim") == 0) return Claim(plain, length);
  if (strcmp(name, "OtOwnerAdd") == 0) return OwnerAdd(plain, length);
  if (strcmp(name, "OtOwnerRemove") == 0) return OwnerRemove(plain, length);
  if (strcmp(name, "OtInfo") == 0) return Info();
  if (strcmp(name, "OtSetNetwork") == 0) return SetNetwork(plain, length);
  if (strcmp(name, "OtAttestReq") == 0) return AttestReq();
  if (strcmp(name, "OtOwnerProof") == 0) return OwnerProof(plain, length);
  if (strcmp(name, "OtWifiConnect") == 0) return WifiConnect(plain, length);
  return OwnerTrust_Enroll_Fail();
}

