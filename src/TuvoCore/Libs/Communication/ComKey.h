#pragma once
// The one RSA key object of the system (libtomcrypt over GNU MP or libtommath,
// chosen at build time by TUVO_RSA_MATH): key generation, PKCS #1 v1.5
// encryption and decryption, and PKCS #1 v1.5 signatures over a bare SHA-256
// digest (no DigestInfo). Results are 0 or negative.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <tomcrypt.h>

enum {
  COMKEY_KIND_EMPTY = 0,
  COMKEY_KIND_PUBLIC = 1,
  COMKEY_KIND_PRIVATE = 2,
};

// Indexed by the key-size index 0 (none), 1, 2.
extern const uint16_t ComKey_Size_Value[3];       // bits
extern const uint16_t ComKey_Sign_Size_Value[3];  // signature bytes

typedef struct ComKey {
  uint8_t heapOwned;  // made by ComKey_InitializePtr; Dispose frees the object
  uint8_t kind;       // COMKEY_KIND_*
  rsa_key rsa;
} ComKey;

// Sets up the RSA library (-1 on failure) and marks the key empty.
int ComKey_Initialize(ComKey* key);
// Allocates (-1), initialises (-2, object freed) and marks heap-owned.
int ComKey_InitializePtr(ComKey** key);
// New key of 1024 (index 1) or 2048 (index 2) bits, exponent 65537, from the
// library's Yarrow state. -2 index 0, -1 above 2 or when generation fails.
int ComKey_Generate(ComKey* key, int sizeIndex);
// Imports PKCS#1 public or private DER, or SubjectPublicKeyInfo. -1 on failure.
int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t length);
// kind 1 public (PKCS#1 RSAPublicKey), 2 private (RSAPrivateKey), DER.
// -1 other kind, -2 empty key, -3 export failed (also capacity too small).
int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, size_t capacity, size_t* length);
// outLength: capacity in, length out. -1 empty key, -2 failure.
int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength);
// -1 empty key, -2 failure, -3 bad padding.
int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength);
// signatureLength: capacity in, length out. -1 unless the key is private;
// SHA-256 -2 start, -3 process, -4 finish; -5 signing.
int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t length, uint8_t* signature,
                           size_t* signatureLength);
// 0 valid; -1 unless the key object is public; -2 to -4 hashing;
// -5 verification error; -6 signature does not match.
int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t length, const uint8_t* signature,
                           size_t signatureLength);
// Releases the RSA key (the library clears the numbers); frees a heap-owned object.
void ComKey_Dispose(ComKey* key);
void ComKey_DisposePtr(ComKey** key);

// Helpers for the key records.
int ComKey_IsEmpty(const ComKey* key);  // 1 for NULL or an empty key
int ComKey_IsPrivate(const ComKey* key);
// Modulus size index (1 for 1024, 2 for 2048 bits), 0 for another size or no key.
int ComKey_GetSizeIndex(const ComKey* key);

// Shared type rule of the key records: a stored type of 0 takes the expected
// one; an expected type of 0 accepts any; otherwise they must be equal (-1).
// On success the reconciled type is written back to *typeField.
int ComKey_KeyType_Reconcile(uint8_t* typeField, uint8_t expected);
// The same rule, with the refusal logged under the record's tag as
// "Key <id> is type <stored>, caller expected <expected>".
int ComKey_KeyType_Accept(uint8_t* typeField, uint8_t expected, const char* tag, const char* idText);

// Copies a mail text of at most maximum characters into a field of maximum + 1
// bytes (NULL: empty), zero-filling the rest: 0; -1 when it is longer (field kept).
int ComKey_SetMailText(char* field, size_t maximum, const char* text);

// The frame of a key record: version, body length L (2), L body bytes, CRC16
// (initial value crcInit) of the body. 0 with the version and L; -1 NULL or
// fewer than 5 bytes, -2 version not 1 to 3, -3 body longer than the data,
// -4 CRC mismatch.
int ComKey_RecordFrame(const uint8_t* data, size_t length, uint16_t crcInit, int8_t* version, size_t* body);

// Bounded reading of a record body. Each step 0, or -1 when the field would run
// past the end (nothing is taken); a NULL dst skips the bytes.
typedef struct ComKeyReader {
  const uint8_t* p;
  const uint8_t* end;
} ComKeyReader;
int ComKeyReader_Bytes(ComKeyReader* reader, void* dst, size_t n);
int ComKeyReader_U16(ComKeyReader* reader, uint16_t* value);  // big-endian

// Copies a key file's path into out: 0, -1 when it does not fit (a cut path
// would name another file).
int ComKey_CopyPath(char* out, size_t size, const char* path);
// Opens a key file after finishing an interrupted replace of it: 0 with the
// stream and its size; -1 cannot open, -2 empty (the stream is closed again).
int ComKey_OpenRecordFile(const char* path, const char* mode, FILE** stream, uint32_t* size);
