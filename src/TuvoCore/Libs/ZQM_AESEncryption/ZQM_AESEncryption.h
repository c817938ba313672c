#pragma once
// AES-CBC with PKCS#7 padding over libtomcrypt: a streaming context for one
// message in one direction, one-call forms, and the PBKDF2 key derivations.
// Nothing here logs; callers report the codes.
#include <cstddef>
#include <cstdint>

typedef struct ZQM_AESKey {
  uint8_t key[32];
  uint32_t keyLength;  // key bytes in use (32 from the derivations here)
  uint8_t iv[16];      // CBC initial vector, set by the caller
} ZQM_AESKey;

// Opaque streaming context; the caller keeps only this pointer (NULL when closed).
typedef struct ZQM_AESEncryptContext* ZQM_AESEncrypt;

// Allocates the context and starts CBC with the record's key, key length and IV.
// 0, non-zero on failure (the context is then released and the slot stays NULL).
int ZQM_AESEncrypt_Initialize(ZQM_AESEncrypt* handle, const ZQM_AESKey* aesKey);

// outLength: capacity in, bytes written out.
// 0, 1 cipher error, 3 output full.
int ZQM_AESEncrypt_EncryptBytes(ZQM_AESEncrypt* handle, const uint8_t* in, size_t length, uint8_t* out,
                                size_t* outLength);
// Pads the pending bytes to one block and writes it (16 bytes).
// 0, 1 padding error, 2 cipher error, 3 output full.
int ZQM_AESEncrypt_FinishEncryption(ZQM_AESEncrypt* handle, uint8_t* out, size_t* outLength);
// Keeps the last whole block back for the finish step.
// 0, 1 empty input or cipher error, 3 output full.
int ZQM_AESEncrypt_DecryptBytes(ZQM_AESEncrypt* handle, const uint8_t* in, size_t length, uint8_t* out,
                                size_t* outLength);
// Decrypts the held block and strips the padding.
// 0, 1 cipher error (also when the held input is not one whole block), 2 bad padding, 3 output full.
int ZQM_AESEncrypt_FinishDecryption(ZQM_AESEncrypt* handle, uint8_t* out, size_t* outLength);
// Ends CBC, wipes and frees the context, clears the slot; 1 when the slot was empty, else 0.
int ZQM_AESEncrypt_Dispose(ZQM_AESEncrypt* handle);

// One call: outLength is the capacity in and the total length out.
// 0, -1 set-up, -2 block step, -3 final block, -4 close.
// Size the output as length + 16 (encryption) or length (decryption).
int ZQM_AESEncryption_QuickEncrypt(const ZQM_AESKey* aesKey, const uint8_t* in, size_t length, uint8_t* out,
                                   size_t* outLength);
int ZQM_AESEncryption_QuickDecrypt(const ZQM_AESKey* aesKey, const uint8_t* in, size_t length, uint8_t* out,
                                   size_t* outLength);

// PBKDF2 (PKCS #5 v2) with HMAC-MD5, 32 bytes into key and keyLength; the IV is
// untouched. 0, 1 on failure or a NULL record.
int ZQM_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt, size_t saltLength,
                                        uint32_t iterations, ZQM_AESKey* aesKey);
// The same with 32 key bytes as the password.
int ZQM_AESKeyGenerateKey(const uint8_t* key32, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                          ZQM_AESKey* aesKey);

// Overwrites the whole record with zeros.
void ZQM_AESKey_Clear(ZQM_AESKey* aesKey);
