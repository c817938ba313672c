#pragma once
// Private-key records: an RSA private key with its identity, owner mail and key
// type, kept at rest plain or locked with AES-256-CBC (PKCS#7) under a key
// derived by PBKDF2:
//   lock type 1: HMAC-MD5, 1024 iterations, password = the 32-byte wrap key
//                (or a passphrase), the record's 64-byte salt;
//   lock type 2: HMAC-SHA256, the record's iteration count (at least 10000,
//                default 200000), password = a passphrase.
// A soft unlock decrypts into a key object and leaves the stored form locked;
// a hard unlock also turns the stored form into plain DER. Nothing is written
// until the holder saves. Stored as "<uuid>.private" in the certs folder.
//
// Record (big-endian): version (3), body length L, uuid, mail length, mail, key
// type, lock type, key bits, key-bytes length K, key bytes, [IV, salt] (lock
// types 1, 2), [iterations] (lock type 2), CRC16 (0xFAFA) of the body.
#include <cstddef>
#include <cstdint>

#include "Buffer/Buffer.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "Uuid/Uuid.h"

#define COMPRIVATEKEY_KEYBYTES_MAX 1224
#define COMPRIVATEKEY_CRC_INIT 0xFAFA
#define COMPRIVATEKEY_MIN_ITERATIONS 10000
#define COMPRIVATEKEY_DEFAULT_ITERATIONS 200000
#define COMPRIVATEKEY_WRAP_ITERATIONS 1024
#define COMPRIVATEKEY_SALT_SIZE 64

enum {
  COMPRIVATEKEY_LOCK_PLAIN = 0,
  COMPRIVATEKEY_LOCK_WRAPKEY = 1,  // the wrap key, or a passphrase through the same derivation
  COMPRIVATEKEY_LOCK_PASSPHRASE = 2,
  COMPRIVATEKEY_LOCK_UNSET = 255,  // plain; the value after initialisation
};

// The 89 printable ASCII characters other than space " % \ ` ~, in ASCII order.
extern const char ComPrivateKey_CharacterSet[];

typedef struct ComPrivateKey {
  uint8_t heapOwned;
  struct uuid uuid;  // its text names the key, wrap-key and passphrase files
  char mail[COMPUBLICKEY_MAIL_MAX + 1];
  uint8_t keyType;
  uint8_t keySize;  // index 1 or 2; 0 no key yet
  uint16_t keyBytesLength;
  uint8_t keyBytes[COMPRIVATEKEY_KEYBYTES_MAX];  // plain RSAPrivateKey DER or its encryption
  ComKey* key;                                   // the unlocked key, owned
  uint32_t lockType;
  uint8_t iv[16];
  uint8_t salt[COMPRIVATEKEY_SALT_SIZE];
  uint32_t iterations;
} ComPrivateKey;

// -1 RSA library; with a uuid text: -2 does not parse, 0 the file does not load,
// 1 loaded and the type matches, -4 type mismatch (logged, key released).
int ComPrivateKey_Initialize(ComPrivateKey* record, const char* uuidText, uint8_t keyType);
// -1 allocation, -2 any negative result.
int ComPrivateKey_InitializePtr(const char* uuidText, uint8_t keyType, ComPrivateKey** record);
// New key (exponent 65537) with the given uuid, the record's, or a new random one.
// -1 index above 2 or bad uuid, -2 key object, -3 generation (also index 0),
// -4 export, -5 key type 0.
int ComPrivateKey_Generate(ComPrivateKey* record, int sizeIndex, const char* uuidText, uint8_t keyType);
// Soft-unlocks (-1), then fills publicRecord: uuid, key size, key type,
// version 3 for a typed key, key (-3 object, -4 import) and DER length (-2 export).
int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicRecord);

// Lock type 1 with the wrap key: -1 already locked, -2 no unlocked key, -3 no
// wrap key, -4 derivation, -5 encryption.
int ComPrivateKey_Lock(ComPrivateKey* record);
// Lock type 1 with a passphrase: -1, -2, -3 empty or NULL passphrase, -4, -5.
int ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase);
// Lock type 1 as above; lock type 2 with iterations (0 = 200000, below 10000
// -6); another lock type -6; -7 derivation, -5 encryption.
int ComPrivateKey_LockWithPassphraseType(ComPrivateKey* record, const char* passphrase, uint32_t lockType,
                                         uint32_t iterations);
ComKey* ComPrivateKey_Unlock(ComPrivateKey* record);
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record);
// NULL passphrase gives NULL; a plain record unlocks without it.
ComKey* ComPrivateKey_UnlockWithPassphrase(ComPrivateKey* record, const char* passphrase, int soft);
// Drops the unlocked key object; the stored form is untouched.
void ComPrivateKey_SoftLock(ComPrivateKey* record);
int ComPrivateKey_IsUnlocked(const ComPrivateKey* record);
int ComPrivateKey_IsValid(const ComPrivateKey* record);
int ComPrivateKey_SetMail(ComPrivateKey* record, const char* text);

// "<certs>/<uuid>.private" in g_StringBuffer.
const char* ComPrivateKey_GetPath(const char* uuidText);
// 0, -1 cannot open, -2 empty, -3 no memory, -4 short read, -5 does not parse
// (the file is left in place).
int ComPrivateKey_Load(ComPrivateKey* record);
int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path);
// 0, -2 serialisation failed, -3 write failed, -4 path of 256 characters or more.
// The file is readable by its owner only.
int ComPrivateKey_Save(ComPrivateKey* record);
int ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path);
// The record length; -1 no key size, -3 capacity too small, -4 inconsistent length.
int ComPrivateKey_ToBytes(const ComPrivateKey* record, uint8_t* out, size_t* length);
// The consumed length; -1 fewer than 5 bytes, -2 version, -3 body length, -4 CRC,
// -5 key size, -6 key bytes above 1224, -7 plain key does not import, -8 lock
// parameters missing, -9 lock type 2 below 10000 iterations, -10 a field runs
// past the body. A refused record holds no key afterwards.
int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* data, size_t* length);
// 0, -2 no room, -3 growth failed, -4 bad write position, -5 serialisation,
// -6 position not advanced.
int ComPrivateKey_ToBuffer(const ComPrivateKey* record, Buffer* buffer, uint32_t* length);
// 0, -1 parse failed, -2 advance failed.
int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer);
int ComPrivateKey_GetBytesSize(const ComPrivateKey* record);
int ComPrivateKey_GetHash(const ComPrivateKey* record, uint8_t md5[16]);
int ComPrivateKey_GetHashFromFile(const char* uuidText, uint8_t md5[16]);
int ComPrivateKey_ValidateHashFromFile(const char* uuidText, const uint8_t md5[16]);
// Exactly length random characters of ComPrivateKey_CharacterSet (no terminator).
void ComPrivateKey_GeneratePassphrase(char* buffer, size_t length);
void ComPrivateKey_Printf(void* ignored, const ComPrivateKey* record);
// Releases the key object and overwrites the record's key material.
void ComPrivateKey_Dispose(ComPrivateKey* record);
void ComPrivateKey_DisposePtr(ComPrivateKey** record);
