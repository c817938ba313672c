#include "Communication/ComPrivateKey.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "WAllocator/WAllocator.h"
#include "ZQM_AESEncryption/ZQM_AESEncryption.h"
#include "ZQM_RSA/ZQM_RSA.h"
#include "crc16/crc16.h"
#include "hex/hex.h"
#include "md5/md5.h"
#include "wrap_key/wrap_key.h"

#define TAG "ComPrivateKey"
#define PATH_MAX_LEN 256
#define PATH_BUF 1024
#define FILE_MAX 4096
#define READ_MAX (3 + 65535 + 2)
#define SCRATCH_SIZE 2048

const char ComPrivateKey_CharacterSet[] =
    "!#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}";

static void wipe(void* p, size_t n) {
  volatile uint8_t* v = (volatile uint8_t*)p;
  while (n-- > 0) *v++ = 0;
}

static void wipeText(char* text) {
  if (text == NULL) return;
  wipe(text, strlen(text));
  WAllocator_Free(text);
}

static int isLocked(uint32_t lockType) {
  return lockType == COMPRIVATEKEY_LOCK_WRAPKEY || lockType == COMPRIVATEKEY_LOCK_PASSPHRASE;
}

static int isPlain(uint32_t lockType) {
  return lockType == COMPRIVATEKEY_LOCK_PLAIN || lockType == COMPRIVATEKEY_LOCK_UNSET;
}

static size_t mailLength(const ComPrivateKey* record) { return strnlen(record->mail, COMPUBLICKEY_MAIL_MAX); }

// The record holds a private key: an import that gives anything else is refused.
static ComKey* importPrivate(const uint8_t* der, size_t length) {
  ComKey* key = NULL;
  if (ComKey_InitializePtr(&key) != 0) return NULL;
  if (ComKey_FromBytes(key, der, length) != 0 || !ComKey_IsPrivate(key)) {
    ComKey_DisposePtr(&key);
    return NULL;
  }
  return key;
}

// --- life cycle -------------------------------------------------------------------

int ComPrivateKey_Initialize(ComPrivateKey* record, const char* uuidText, uint8_t keyType) {
  if (record == NULL) return -1;
  // Cleared before anything can fail: holders dispose the record on every path.
  memset(record, 0, sizeof(*record));
  record->lockType = COMPRIVATEKEY_LOCK_UNSET;
  record->keyType = keyType;
  uuid_Clear(&record->uuid);
  if (ZQM_RSA_InitializeLib() != 0) return -1;
  if (uuidText == NULL) return 0;
  if (uuid_Parse(&record->uuid, uuidText) != 0) return -2;
  if (ComPrivateKey_Load(record) != 0) return 0;
  if (ComKey_KeyType_Accept(&record->keyType, keyType, TAG, record->uuid.text) != 0) {
    ComKey_DisposePtr(&record->key);
    return -4;
  }
  return 1;
}

int ComPrivateKey_InitializePtr(const char* uuidText, uint8_t keyType, ComPrivateKey** record) {
  if (record == NULL) return -1;
  *record = NULL;
  ComPrivateKey* r = (ComPrivateKey*)WAllocator_Calloc(sizeof(ComPrivateKey));
  if (r == NULL) return -1;
  int rc = ComPrivateKey_Initialize(r, uuidText, keyType);
  if (rc < 0) {
    ComPrivateKey_Dispose(r);
    WAllocator_Free(r);
    return -2;
  }
  r->heapOwned = 1;
  *record = r;
  return rc;
}

void ComPrivateKey_Dispose(ComPrivateKey* record) {
  if (record == NULL) return;
  ComKey_DisposePtr(&record->key);
  wipe(record->keyBytes, sizeof(record->keyBytes));
  wipe(record->iv, sizeof(record->iv));
  wipe(record->salt, sizeof(record->salt));
  record->keyBytesLength = 0;
  record->keySize = 0;
  if (record->heapOwned) WAllocator_Free(record);
}

void ComPrivateKey_DisposePtr(ComPrivateKey** record) {
  if (record == NULL || *record == NULL) return;
  ComPrivateKey* r = *record;
  *record = NULL;
  ComPrivateKey_Dispose(r);
}

int ComPrivateKey_Generate(ComPrivateKey* record, int sizeIndex, const char* uuidText, uint8_t keyType) {
  if (record == NULL || sizeIndex < 0 || sizeIndex > 2) return -1;
  if (keyType == 0) {
    NLOG(NLOG_ERR, TAG, "ComPrivateKey_Generate without a keyType");
    return -5;
  }
  if (uuidText != NULL) {
    uuid id;
    uuid_Clear(&id);
    if (uuid_Parse(&id, uuidText) != 0) return -1;
    uuid_Copy(&record->uuid, &id);
  } else if (uuid_IsEmpty(&record->uuid)) {
    uuid_Generate(&record->uuid);
  }
  if (record->key == NULL && ComKey_InitializePtr(&record->key) != 0) return -2;
  if (ComKey_Generate(record->key, sizeIndex) != 0) {
    ComKey_DisposePtr(&record->key);
    return -3;
  }
  size_t n = 0;
  if (ComKey_ToBytes(record->key, COMKEY_KIND_PRIVATE, record->keyBytes, sizeof(record->keyBytes), &n) != 0) {
    ComKey_DisposePtr(&record->key);
    wipe(record->keyBytes, sizeof(record->keyBytes));
    record->keyBytesLength = 0;
    return -4;
  }
  record->keyBytesLength = (uint16_t)n;
  record->keySize = (uint8_t)sizeIndex;
  record->keyType = keyType;
  if (isLocked(record->lockType)) record->lockType = COMPRIVATEKEY_LOCK_PLAIN;
  wipe(record->iv, sizeof(record->iv));
  wipe(record->salt, sizeof(record->salt));
  record->iterations = 0;
  return 0;
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicRecord) {
  if (publicRecord == NULL) return -3;
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  if (key == NULL) return -1;
  uint8_t der[4096];
  size_t n = 0;
  if (ComKey_ToBytes(key, COMKEY_KIND_PUBLIC, der, sizeof(der), &n) != 0) return -2;
  uuid_Copy(&publicRecord->uuid, &record->uuid);
  publicRecord->keySize = record->keySize;
  publicRecord->keyType = record->keyType;
  if (record->keyType != 0) publicRecord->version = 3;
  if (publicRecord->key == NULL && ComKey_InitializePtr(&publicRecord->key) != 0) return -3;
  if (ComKey_FromBytes(publicRecord->key, der, n) != 0) return -4;
  publicRecord->derLength = (uint16_t)n;
  return 0;
}

// --- key derivation and the AES steps -------------------------------------------------

static int pbkdf2Sha256(const char* passphrase, const uint8_t* salt, uint32_t iterations, ZQM_AESKey* aes) {
  if (MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)passphrase, strlen(passphrase), salt, COMPRIVATEKEY_SALT_SIZE,
                                      iterations, aes->key, 32) != MATTERCRYPTO_OK) {
    wipe(aes->key, sizeof(aes->key));
    return -1;
  }
  aes->keyLength = 32;
  return 0;
}

// The AES key of a lock type: exactly one of wrapKey and passphrase is given.
static int deriveKey(const ComPrivateKey* record, uint32_t lockType, const uint8_t* wrapKey, const char* passphrase,
                     ZQM_AESKey* aes) {
  ZQM_AESKey_Clear(aes);
  if (lockType == COMPRIVATEKEY_LOCK_PASSPHRASE) {
    if (passphrase == NULL) return -1;
    return pbkdf2Sha256(passphrase, record->salt, record->iterations, aes);
  }
  int rc = wrapKey != NULL ? ZQM_AESKeyGenerateKey(wrapKey, record->salt, COMPRIVATEKEY_SALT_SIZE,
                                                   COMPRIVATEKEY_WRAP_ITERATIONS, aes)
                           : ZQM_AESKeyGenerateKeyFromPassphrase(passphrase, record->salt, COMPRIVATEKEY_SALT_SIZE,
                                                                 COMPRIVATEKEY_WRAP_ITERATIONS, aes);
  return rc == 0 ? 0 : -1;
}

// Common locking steps once the AES key source is known. Codes: -4 derivation,
// -5 encryption (the caller maps them).
static int lockWith(ComPrivateKey* record, uint32_t lockType, uint32_t iterations, const char* passphrase) {
  uint32_t previousLock = record->lockType;
  uint32_t previousIterations = record->iterations;
  s_read_ZQM_ChosenRandomFunc(record->salt, sizeof(record->salt));
  if (lockType == COMPRIVATEKEY_LOCK_PASSPHRASE) {
    record->iterations = iterations;
    record->lockType = lockType;
  }
  ZQM_AESKey aes;
  int rc;
  if (passphrase != NULL) {
    rc = deriveKey(record, lockType, NULL, passphrase, &aes);
  } else {
    uint8_t wrap[WRAP_KEY_SIZE];
    int read = wrap_key_read(record->uuid.text, wrap);
    if (read != 0) {
      NLOG(NLOG_ERR, TAG, "Failed to get wrap key: %i", read);
      wipe(wrap, sizeof(wrap));
      return -3;
    }
    rc = deriveKey(record, lockType, wrap, NULL, &aes);
    wipe(wrap, sizeof(wrap));
  }
  if (rc != 0) {
    ZQM_AESKey_Clear(&aes);
    record->lockType = previousLock;
    record->iterations = previousIterations;
    return -4;
  }
  s_read_ZQM_ChosenRandomFunc(record->iv, sizeof(record->iv));
  memcpy(aes.iv, record->iv, sizeof(aes.iv));
  uint8_t scratch[COMPRIVATEKEY_KEYBYTES_MAX + 16];
  size_t n = sizeof(scratch);
  rc = ZQM_AESEncryption_QuickEncrypt(&aes, record->keyBytes, record->keyBytesLength, scratch, &n);
  ZQM_AESKey_Clear(&aes);
  if (rc != 0 || n > COMPRIVATEKEY_KEYBYTES_MAX) {
    wipe(scratch, sizeof(scratch));
    record->lockType = previousLock;
    record->iterations = previousIterations;
    return -5;
  }
  // The plain DER in the record is replaced by its encryption.
  wipe(record->keyBytes, sizeof(record->keyBytes));
  memcpy(record->keyBytes, scratch, n);
  wipe(scratch, sizeof(scratch));
  record->keyBytesLength = (uint16_t)n;
  record->lockType = lockType;
  ComKey_DisposePtr(&record->key);
  return 0;
}

static int lockChecks(const ComPrivateKey* record) {
  if (isLocked(record->lockType)) return -1;
  if (record->key == NULL) return -2;
  return 0;
}

int ComPrivateKey_Lock(ComPrivateKey* record) {
  if (record == NULL) return -2;
  int rc = lockChecks(record);
  if (rc != 0) return rc;
  return lockWith(record, COMPRIVATEKEY_LOCK_WRAPKEY, 0, NULL);
}

int ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase) {
  if (record == NULL) return -2;
  int rc = lockChecks(record);
  if (rc != 0) return rc;
  if (passphrase == NULL || passphrase[0] == 0) return -3;
  return lockWith(record, COMPRIVATEKEY_LOCK_WRAPKEY, 0, passphrase);
}

int ComPrivateKey_LockWithPassphraseType(ComPrivateKey* record, const char* passphrase, uint32_t lockType,
                                         uint32_t iterations) {
  if (lockType == COMPRIVATEKEY_LOCK_WRAPKEY) return ComPrivateKey_LockWithPassphrase(record, passphrase);
  if (lockType != COMPRIVATEKEY_LOCK_PASSPHRASE) return -6;
  if (iterations == 0) iterations = COMPRIVATEKEY_DEFAULT_ITERATIONS;
  if (iterations < COMPRIVATEKEY_MIN_ITERATIONS) return -6;
  if (record == NULL) return -2;
  int rc = lockChecks(record);
  if (rc != 0) return rc;
  if (passphrase == NULL || passphrase[0] == 0) return -3;
  rc = lockWith(record, COMPRIVATEKEY_LOCK_PASSPHRASE, iterations, passphrase);
  return rc == -4 ? -7 : rc;
}

// --- unlocking ------------------------------------------------------------------------

// Decrypts the stored key bytes and imports them; a hard unlock then stores
// the plain DER. Scratch plaintext is wiped on every path.
static ComKey* decryptAndImport(ComPrivateKey* record, ZQM_AESKey* aes, int soft) {
  memcpy(aes->iv, record->iv, sizeof(aes->iv));
  uint8_t scratch[SCRATCH_SIZE];
  size_t n = sizeof(scratch);
  int rc = ZQM_AESEncryption_QuickDecrypt(aes, record->keyBytes, record->keyBytesLength, scratch, &n);
  ZQM_AESKey_Clear(aes);
  ComKey* key = rc == 0 ? importPrivate(scratch, n) : NULL;
  if (key == NULL) {
    wipe(scratch, sizeof(scratch));
    NLOG(NLOG_ERR, TAG, "Failed to unlock private key %s!", record->uuid.text);
    return NULL;
  }
  if (!soft) {
    wipe(record->keyBytes, sizeof(record->keyBytes));
    memcpy(record->keyBytes, scratch, n);
    record->keyBytesLength = (uint16_t)n;
    record->lockType = COMPRIVATEKEY_LOCK_PLAIN;
    wipe(record->iv, sizeof(record->iv));
    wipe(record->salt, sizeof(record->salt));
    record->iterations = 0;
  }
  wipe(scratch, sizeof(scratch));
  record->key = key;
  return key;
}

static ComKey* unlockWithText(ComPrivateKey* record, const char* passphrase, int soft) {
  ZQM_AESKey aes;
  uint32_t derivation =
      record->lockType == COMPRIVATEKEY_LOCK_PASSPHRASE ? COMPRIVATEKEY_LOCK_PASSPHRASE : COMPRIVATEKEY_LOCK_WRAPKEY;
  if (deriveKey(record, derivation, NULL, passphrase, &aes) != 0) {
    ZQM_AESKey_Clear(&aes);
    return NULL;
  }
  return decryptAndImport(record, &aes, soft);
}

// The passphrase file "<uuid>.pwd" below the storage root: its whole content.
// 0 and a heap text, 1 no such file, -1 unreadable.
static int readPassphraseFile(const ComPrivateKey* record, char** text, char* path, size_t pathSize) {
  snprintf(path, pathSize, "%s.pwd", record->uuid.text);
  *text = NULL;
  if (!File_Exist(path)) return 1;
  *text = File_LoadString(path);
  return *text != NULL ? 0 : -1;
}

static ComKey* unlock(ComPrivateKey* record, const char* passphrase, int soft) {
  if (record == NULL) return NULL;
  if (record->key != NULL) {
    if (soft || isPlain(record->lockType)) return record->key;
    ComKey_DisposePtr(&record->key);
  }
  if (isPlain(record->lockType)) {
    record->key = importPrivate(record->keyBytes, record->keyBytesLength);
    return record->key;
  }
  if (passphrase != NULL) return unlockWithText(record, passphrase, soft);

  char path[PATH_BUF];
  char* text = NULL;
  if (record->lockType == COMPRIVATEKEY_LOCK_PASSPHRASE) {
    int rc = readPassphraseFile(record, &text, path, sizeof(path));
    if (rc == 1) {
      NLOG(NLOG_ERR, TAG, "Private key %s is passphrase-locked (type 2) and no passphrase file %s exists",
           record->uuid.text, path);
      return NULL;
    }
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "Failed to read passphrase from file: %s", path);
      return NULL;
    }
    ComKey* key = unlockWithText(record, text, soft);
    wipeText(text);
    return key;
  }

  uint8_t wrap[WRAP_KEY_SIZE];
  int read = wrap_key_read(record->uuid.text, wrap);
  if (read != 0) {
    wipe(wrap, sizeof(wrap));
    NLOG(NLOG_ERR, TAG, "Failed to get wrap key: %i", read);
    int rc = readPassphraseFile(record, &text, path, sizeof(path));
    if (rc == 1) return NULL;
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "Failed to read passphrase from file: %s", path);
      return NULL;
    }
    ComKey* key = unlockWithText(record, text, soft);
    wipeText(text);
    return key;
  }
  ZQM_AESKey aes;
  int rc = deriveKey(record, COMPRIVATEKEY_LOCK_WRAPKEY, wrap, NULL, &aes);
  wipe(wrap, sizeof(wrap));
  if (rc != 0) {
    ZQM_AESKey_Clear(&aes);
    return NULL;
  }
  return decryptAndImport(record, &aes, soft);
}

ComKey* ComPrivateKey_Unlock(ComPrivateKey* record) { return unlock(record, NULL, 0); }

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record) { return unlock(record, NULL, 1); }

ComKey* ComPrivateKey_UnlockWithPassphrase(ComPrivateKey* record, const char* passphrase, int soft) {
  if (record == NULL) return NULL;
  if (passphrase == NULL && !isPlain(record->lockType)) return NULL;
  return unlock(record, passphrase, soft);
}

void ComPrivateKey_SoftLock(ComPrivateKey* record) {
  if (record != NULL) ComKey_DisposePtr(&record->key);
}

int ComPrivateKey_IsUnlocked(const ComPrivateKey* record) { return record != NULL && record->key != NULL; }

int ComPrivateKey_IsValid(const ComPrivateKey* record) {
  return record != NULL && (record->keySize == 1 || record->keySize == 2);
}

int ComPrivateKey_SetMail(ComPrivateKey* record, const char* text) {
  if (record == NULL) return -1;
  return ComKey_SetMailText(record->mail, COMPUBLICKEY_MAIL_MAX, text);
}

// --- serialisation --------------------------------------------------------------------

int ComPrivateKey_GetBytesSize(const ComPrivateKey* record) {
  if (record == NULL) return 0;
  int size = 23 + (int)mailLength(record) + record->keyBytesLength;
  if (record->lockType == COMPRIVATEKEY_LOCK_WRAPKEY) size += 80;
  if (record->lockType == COMPRIVATEKEY_LOCK_PASSPHRASE) size += 84;
  return size;
}

int ComPrivateKey_ToBytes(const ComPrivateKey* record, uint8_t* out, size_t* length) {
  if (!ComPrivateKey_IsValid(record)) return -1;
  int body = ComPrivateKey_GetBytesSize(record);
  size_t total = (size_t)body + 5;
  if (out == NULL || length == NULL || *length < total) return -3;
  size_t mail = mailLength(record);
  uint8_t* p = out;
  *p++ = 3;
  *p++ = (uint8_t)(body >> 8);
  *p++ = (uint8_t)body;
  memcpy(p, record->uuid.data, 16);
  p += 16;
  *p++ = (uint8_t)mail;
  memcpy(p, record->mail, mail);
  p += mail;
  *p++ = record->keyType;
  *p++ = (uint8_t)record->lockType;
  uint16_t bits = ComKey_Size_Value[record->keySize];
  *p++ = (uint8_t)(bits >> 8);
  *p++ = (uint8_t)bits;
  *p++ = (uint8_t)(record->keyBytesLength >> 8);
  *p++ = (uint8_t)record->keyBytesLength;
  memcpy(p, record->keyBytes, record->keyBytesLength);
  p += record->keyBytesLength;
  if (isLocked(record->lockType)) {
    memcpy(p, record->iv, 16);
    p += 16;
    memcpy(p, record->salt, COMPRIVATEKEY_SALT_SIZE);
    p += COMPRIVATEKEY_SALT_SIZE;
  }
  if (record->lockType == COMPRIVATEKEY_LOCK_PASSPHRASE) {
    for (int i = 0; i < 4; i++) *p++ = (uint8_t)(record->iterations >> (24 - 8 * i));
  }
  uint16_t crc = crc16(COMPRIVATEKEY_CRC_INIT, out + 3, (size_t)body);
  *p++ = (uint8_t)(crc >> 8);
  *p++ = (uint8_t)crc;
  if ((size_t)(p - out) != total) return -4;
  *length = total;
  return (int)total;
}

static int take(ComKeyReader* r, void* dst, size_t n) { return ComKeyReader_Bytes(r, dst, n); }

static int parse(ComPrivateKey* record, const uint8_t* data, size_t length) {
  int8_t version = 0;
  size_t body = 0;
  int frame = ComKey_RecordFrame(data, length, COMPRIVATEKEY_CRC_INIT, &version, &body);
  if (frame != 0) return frame;

  ComKeyReader r = {data + 3, data + 3 + body};
  uint8_t id[16];
  if (take(&r, id, 16) != 0) return -10;
  uuid_Set(&record->uuid, id);
  memset(record->mail, 0, sizeof(record->mail));
  if (version >= 2) {
    uint8_t m;
    if (take(&r, &m, 1) != 0) return -10;
    if (take(&r, m <= COMPUBLICKEY_MAIL_MAX ? record->mail : NULL, m) != 0) return -10;
  }
  record->keyType = 0;
  if (version == 3 && take(&r, &record->keyType, 1) != 0) return -10;
  uint8_t lock;
  if (take(&r, &lock, 1) != 0) return -10;
  record->lockType = lock;
  uint16_t bits, keyLength;
  if (ComKeyReader_U16(&r, &bits) != 0) return -10;
  if (bits == 1024) {
    record->keySize = 1;
  } else if (bits == 2048) {
    record->keySize = 2;
  } else {
    return -5;
  }
  if (ComKeyReader_U16(&r, &keyLength) != 0) return -10;
  if (keyLength > COMPRIVATEKEY_KEYBYTES_MAX) return -6;
  wipe(record->keyBytes, sizeof(record->keyBytes));
  if (take(&r, record->keyBytes, keyLength) != 0) return -10;
  record->keyBytesLength = keyLength;

  if (lock == COMPRIVATEKEY_LOCK_WRAPKEY) {
    if (take(&r, record->iv, 16) != 0 || take(&r, record->salt, COMPRIVATEKEY_SALT_SIZE) != 0) return -10;
    ComKey_DisposePtr(&record->key);
  } else if (lock == COMPRIVATEKEY_LOCK_PASSPHRASE) {
    if ((size_t)(r.end - r.p) < 84) return -8;
    uint8_t it[4];
    take(&r, record->iv, 16);
    take(&r, record->salt, COMPRIVATEKEY_SALT_SIZE);
    take(&r, it, 4);
    record->iterations = ((uint32_t)it[0] << 24) | ((uint32_t)it[1] << 16) | ((uint32_t)it[2] << 8) | it[3];
    if (record->iterations < COMPRIVATEKEY_MIN_ITERATIONS) {
      NLOG(NLOG_WRN, TAG, "Refusing private key %s: lock type 2 with %u iterations (< %u)", record->uuid.text,
           (unsigned)record->iterations, (unsigned)COMPRIVATEKEY_MIN_ITERATIONS);
      return -9;
    }
    ComKey_DisposePtr(&record->key);
  } else {
    wipe(record->iv, sizeof(record->iv));
    wipe(record->salt, sizeof(record->salt));
    ComKey_DisposePtr(&record->key);
    record->key = importPrivate(record->keyBytes, record->keyBytesLength);
    if (record->key == NULL) return -7;
  }
  return (int)(body + 5);
}

int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* data, size_t* length) {
  if (record == NULL || length == NULL) return -1;
  int rc = parse(record, data, *length);
  if (rc < 0) {
    // A refused record must not look usable, nor keep key material.
    ComKey_DisposePtr(&record->key);
    wipe(record->keyBytes, sizeof(record->keyBytes));
    record->keyBytesLength = 0;
    record->keySize = 0;
    return rc;
  }
  *length = (size_t)rc;
  return rc;
}

int ComPrivateKey_ToBuffer(const ComPrivateKey* record, Buffer* buffer, uint32_t* length) {
  if (record == NULL || buffer == NULL) return -5;
  if (buffer->writePtr != buffer->data + buffer->length) return -4;
  uint32_t need = (uint32_t)ComPrivateKey_GetBytesSize(record) + 5;
  if (buffer->data == NULL || buffer->capacity - buffer->length < need) {
    if (!buffer->autoGrow) return -2;
    if (Buffer_ValidateSize(buffer, buffer->length, need) != 0) return -3;
  }
  size_t n = buffer->capacity - buffer->length;
  if (ComPrivateKey_ToBytes(record, buffer->writePtr, &n) < 0) return -5;
  if (Buffer_ForwardWrite(buffer, (uint32_t)n) != 0) return -6;
  if (length != NULL) *length = (uint32_t)n;
  return 0;
}

int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer) {
  if (record == NULL || buffer == NULL) return -1;
  size_t n = buffer->unread;
  if (ComPrivateKey_FromBytes(record, Buffer_GetReadPtr(buffer), &n) < 0) return -1;
  if (Buffer_ForwardRead(buffer, (uint32_t)n) != 0) return -2;
  return 0;
}

// --- files ------------------------------------------------------------------------------

const char* ComPrivateKey_GetPath(const char* uuidText) {
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s/%s.private", Platform_Path(PLATFORM_PATH_CERTS),
           uuidText != NULL ? uuidText : "");
  return g_StringBuffer;
}

int ComPrivateKey_Load(ComPrivateKey* record) { return ComPrivateKey_LoadFromFile(record, NULL); }

int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path) {
  if (record == NULL) return -1;
  char file[PATH_BUF];
  if (ComKey_CopyPath(file, sizeof(file), path != NULL ? path : ComPrivateKey_GetPath(record->uuid.text)) != 0)
    return -1;
  FILE* f = NULL;
  uint32_t size = 0;
  int opened = ComKey_OpenRecordFile(file, "rb", &f, &size);
  if (opened != 0) return opened;
  // Nothing beyond the largest body a record can describe is looked at.
  uint32_t want = size < READ_MAX ? size : READ_MAX;
  uint8_t* data = (uint8_t*)WAllocator_Alloc(want);
  if (data == NULL) {
    File_Close(f);
    return -3;
  }
  int n = File_ReadAll(f, data, (int)want);
  File_Close(f);
  int rc = 0;
  if (n < (int)want) {
    rc = -4;
  } else {
    size_t length = want;
    if (ComPrivateKey_FromBytes(record, data, &length) < 0) rc = -5;
  }
  wipe(data, want);
  WAllocator_Free(data);
  return rc;
}

int ComPrivateKey_Save(ComPrivateKey* record) { return ComPrivateKey_SaveToFile(record, NULL); }

int ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path) {
  if (record == NULL) return -2;
  char file[PATH_MAX_LEN];
  if (ComKey_CopyPath(file, sizeof(file), path != NULL ? path : ComPrivateKey_GetPath(record->uuid.text)) != 0)
    return -4;
  uint8_t data[FILE_MAX];
  size_t length = sizeof(data);
  if (ComPrivateKey_ToBytes(record, data, &length) < 0) return -2;
  // Key files are secrets: readable by their owner only, scratch copy included,
  // and never written through a link planted at the scratch name.
  int rc = File_WriteAtomicPrivate(file, data, (int64_t)length);
  wipe(data, length);
  return rc == 0 ? 0 : -3;
}

int ComPrivateKey_GetHash(const ComPrivateKey* record, uint8_t md5[16]) {
  if (md5 == NULL) return -1;
  memset(md5, 0, 16);
  uint8_t data[FILE_MAX];
  size_t length = sizeof(data);
  int rc = ComPrivateKey_ToBytes(record, data, &length) < 0 ? -1 : (MD5_Hash(data, length, md5) == 0 ? 0 : -1);
  wipe(data, sizeof(data));
  return rc;
}

int ComPrivateKey_GetHashFromFile(const char* uuidText, uint8_t md5[16]) {
  char file[PATH_BUF];
  if (ComKey_CopyPath(file, sizeof(file), ComPrivateKey_GetPath(uuidText)) != 0) return -1;
  return File_Hash(NULL, file, md5);
}

int ComPrivateKey_ValidateHashFromFile(const char* uuidText, const uint8_t md5[16]) {
  uint8_t digest[16];
  if (md5 == NULL || ComPrivateKey_GetHashFromFile(uuidText, digest) != 0) return -1;
  return memcmp(digest, md5, 16) == 0 ? 0 : -1;
}

void ComPrivateKey_GeneratePassphrase(char* buffer, size_t length) {
  if (buffer == NULL) return;
  const size_t count = sizeof(ComPrivateKey_CharacterSet) - 1;  // 89
  const unsigned limit = (unsigned)(256 / count * count);      // no modulo bias
  uint8_t pool[64];
  size_t used = sizeof(pool);
  size_t i = 0;
  while (i < length) {
    if (used == sizeof(pool)) {
      s_read_ZQM_ChosenRandomFunc(pool, sizeof(pool));
      used = 0;
    }
    uint8_t b = pool[used++];
    if (b < limit) buffer[i++] = ComPrivateKey_CharacterSet[b % count];
  }
  wipe(pool, sizeof(pool));
}

void ComPrivateKey_Printf(void* ignored, const ComPrivateKey* record) {
  (void)ignored;
  if (record == NULL) return;
  switch (record->lockType) {
    case COMPRIVATEKEY_LOCK_PLAIN:
    case COMPRIVATEKEY_LOCK_UNSET:
      break;
    case COMPRIVATEKEY_LOCK_WRAPKEY:
    case COMPRIVATEKEY_LOCK_PASSPHRASE:
      hex_printf_ex(record->iv, sizeof(record->iv), "iv");
      hex_printf_ex(record->salt, sizeof(record->salt), "salt");
      break;
    default:
      NLOG(NLOG_ERR, TAG, "lock_type: Unknown!");
      break;
  }
  // The key bytes themselves are not rendered: a plain record's are the secret.
}
