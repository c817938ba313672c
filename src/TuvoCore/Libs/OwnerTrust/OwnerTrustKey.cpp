// Owner key records: the light reader that looks into a serialised record
// without importing its RSA key, and the blob parser.
#include <cstring>

#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "OwnerTrust/OwnerTrust.h"

int OwnerTrust_Key_IsOwnerType(uint8_t keyType) { return keyType == 2 || keyType == 3 || keyType == 5 ? 1 : 0; }

// No certificate is trusted as an owner's before the certificate checks exist,
// so admission refuses every signed owner key.
int OwnerTrust_VerifyOwnerCert(struct ComPublicKey* record) { return -1; }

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
