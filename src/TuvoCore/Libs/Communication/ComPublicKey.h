#pragma once
// Public-key records: an RSA public key with its identity (uuid), owner mail,
// key type, expiry and optionally the signature of another key over these
// (a certificate). Stored one per file in the certs folder as "<uuid>.public".
//
// Record (big-endian): version, body length L, uuid, [mail length, mail]
// (versions 2, 3), [key type] (version 3), expiry (8), key bits (2), DER
// length D (2), PKCS#1 RSAPublicKey DER, signature bits (2), [signer uuid,
// signature] when signed, then CRC16 (initial value 0xAFAF) of the L body bytes.
//
// The signature is PKCS#1 v1.5 over the bare SHA-256 of: uuid, [mail length,
// mail, key type] (version 3), expiry, public DER.
#include <cstddef>
#include <cstdint>

#include "Buffer/Buffer.h"
#include "Communication/ComKey.h"
#include "Uuid/Uuid.h"

#define COMPUBLICKEY_MAIL_MAX 64
#define COMPUBLICKEY_FILE_MAX 4096
#define COMPUBLICKEY_CRC_INIT 0xAFAF

// Key types.
enum {
  COMKEY_TYPE_NONE = 0,    // below version 3; takes the type the caller expects
  COMKEY_TYPE_DEVICE = 1,  // the controller's own device key
  COMKEY_TYPE_OWNER = 2,   // 2, 3 and 5: the owner class
  COMKEY_TYPE_ACCOUNT = 3,
  COMKEY_TYPE_SHARE = 4,
  COMKEY_TYPE_TEAM = 5,
  COMKEY_TYPE_MASTER = 255,
};

typedef struct ComPublicKey {
  uint8_t heapOwned;
  uint8_t version;  // 2 or 3 (0 is written as 2)
  struct uuid uuid;  // identity of the key; also its file name
  char mail[COMPUBLICKEY_MAIL_MAX + 1];
  uint8_t keyType;
  uint64_t expires;  // ms since 1970, 0 = never
  uint8_t keySize;   // index 1 (1024) or 2 (2048)
  uint16_t derLength;
  ComKey* key;  // owned
  struct uuid signer;
  uint8_t signSize;  // index 0 unsigned, 1 or 2
  uint8_t signature[256];
  uint8_t isSigned;
  uint8_t verified;
  uint8_t selfSigned;
} ComPublicKey;

// 0 empty record (no uuid, or no usable file), 1 key loaded and type accepted,
// -1 RSA library, -2 bad uuid text, -3 master record unreadable, -4 type mismatch.
int ComPublicKey_Initialize(ComPublicKey* record, const char* uuidText, uint8_t keyType);
// As above, allocated and heap-owned; -1 allocation, -2 any negative result.
int ComPublicKey_InitializePtr(const char* uuidText, uint8_t keyType, ComPublicKey** record);

// 0, -1 cannot open, -2 empty file (removed), -4 short read, -5 does not parse (removed).
int ComPublicKey_Load(ComPublicKey* record);
int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path);
// 0, -2 serialisation failed, -3 write failed, -4 path of 256 characters or more.
int ComPublicKey_Save(ComPublicKey* record);
int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path);

// length: capacity in, record length out. The record length, or -1 no key,
// -3 capacity too small, -4 key export failed, -5 inconsistent length.
int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, size_t* length);
// length: available in, consumed out. The consumed length, or -1 fewer than 5
// bytes, -2 version, -3 body length, -4 CRC, -5 key size, -6 key object,
// -7 key import, -8 signature size, -10 a field runs past the body, -11 a
// version-3 mail longer than 64. A refused record holds no key afterwards.
int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* data, size_t* length);
// 0, -1 no key, -3 no room, -4 growth failed, -5 serialisation failed, -6 position not advanced.
int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* length);
// 0, -1 parse failed, -2 advance failed.
int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer);
// 0, or the failing step's negative code.
int ComPublicKey_Copy(ComPublicKey* destination, ComPublicKey* source);
// The body length L the record will have (from the current derLength).
int ComPublicKey_GetBytesSize(const ComPublicKey* record);

// Stores expires and signs with signerKey (private). 0, -1 no key, -2 export
// failed, -3 signing failed, -4 unexpected signature size.
int ComPublicKey_Sign(ComPublicKey* record, uint64_t expires, const uuid* signerUuid, ComKey* signerKey);
// 0 valid, -1 no key, -2 export failed, -5 unsigned, -6 does not verify
// (signerKey must be a public key object).
int ComPublicKey_Verify(ComPublicKey* record, ComKey* signerKey);

// Certificate check for the trust decisions of other modules: the record is
// signed by the expected signer (uuid and key) and has not expired.
// 0, -1 no key, -5 unsigned, -6 signature does not verify, -7 signed by another
// uuid, -8 expired (expires is not 0 and lies before nowMS), -9 the wall clock
// is not set yet (clockSet 0) while the record has an expiry.
int ComPublicKey_VerifyCertificate(ComPublicKey* record, const uuid* signerUuid, ComKey* signerKey,
                                   uint64_t nowMS, int clockSet);
// 1 when the record has an expiry that lies before nowMS, else 0.
int ComPublicKey_IsExpired(const ComPublicKey* record, uint64_t nowMS);

// "<certs>/<uuid>.public" in g_StringBuffer.
const char* ComPublicKey_GetPath(const char* uuidText);
// The master record's uuid; 0, or -1 (uuid cleared) when no master record is available.
int ComPublicKey_GetMasterUUID(uuid* out);
int ComPublicKey_IsValid(const ComPublicKey* record);
ComKey* ComPublicKey_GetKey(const ComPublicKey* record);
int ComPublicKey_SetVersion(ComPublicKey* record, uint8_t version);
int ComPublicKey_SetMail(ComPublicKey* record, const char* text);
// MD5 of the serialised record (zeroed first); -1 when it does not serialise.
int ComPublicKey_GetHash(ComPublicKey* record, uint8_t md5[16]);
int ComPublicKey_GetHashFromFile(const char* uuidText, uint8_t md5[16]);
// 0 when the stored file's MD5 equals md5, else -1.
int ComPublicKey_ValidateHashFromFile(const char* uuidText, const uint8_t md5[16]);
// 0 found, 1 no record with that mail, -1 set-up failed.
int ComPublicKey_MailToID(const char* mail, uuid* out);
void ComPublicKey_Printf(void* ignored, const ComPublicKey* record);
void ComPublicKey_Dispose(ComPublicKey* record);
void ComPublicKey_DisposePtr(ComPublicKey** record);

// The master record (the trust anchor) is built in from the build setting
// TUVO_MASTER_PUBLIC_KEY_FILE. A program may replace it in-process (tests give
// the program a master record made at test time); the bytes are copied.
// NULL restores the built-in record. 0, -1 not a plausible record, -2 no memory.
int ComPublicKey_SetMasterRecord(const uint8_t* data, size_t length);
// The master record in use (override, built-in or, in builds that allow it, the
// record file); 0 and its bytes, -1 none.
int ComPublicKey_GetMasterRecord(const uint8_t** data, size_t* length);
