#include "Communication/ComPublicKey.h"

#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TuvoBuildConfig.h"
#include "WAllocator/WAllocator.h"
#include "ZQM_RSA/ZQM_RSA.h"
#include "crc16/crc16.h"
#include "hex/hex.h"
#include "md5/md5.h"

#define TAG "ComPublicKey"
#define SIGN_WORK_SIZE 2048
#define DER_MAX 1024
#define PATH_MAX_LEN 256

// The built-in master record (empty when the build names none).
static const uint8_t s_BuiltInMaster[] = {
#include "TuvoMasterKey.inc"
    0};
static const size_t s_BuiltInMasterLength = sizeof(s_BuiltInMaster) - 1;

static uint8_t* s_MasterOverride = NULL;
static size_t s_MasterOverrideLength = 0;
#if TUVO_MASTER_PUBLIC_KEY_RUNTIME
static uint8_t s_MasterFile[COMPUBLICKEY_FILE_MAX];
#endif

int ComPublicKey_SetMasterRecord(const uint8_t* data, size_t length) {
  if (data == NULL) {
    if (s_MasterOverride != NULL) WAllocator_Free(s_MasterOverride);
    s_MasterOverride = NULL;
    s_MasterOverrideLength = 0;
    return 0;
  }
  if (length < 19 || length > COMPUBLICKEY_FILE_MAX) return -1;
  uint8_t* copy = (uint8_t*)WAllocator_Alloc(length);
  if (copy == NULL) return -2;
  memcpy(copy, data, length);
  if (s_MasterOverride != NULL) WAllocator_Free(s_MasterOverride);
  s_MasterOverride = copy;
  s_MasterOverrideLength = length;
  return 0;
}

int ComPublicKey_GetMasterRecord(const uint8_t** data, size_t* length) {
  if (s_MasterOverride != NULL) {
    *data = s_MasterOverride;
    *length = s_MasterOverrideLength;
    return 0;
  }
  if (s_BuiltInMasterLength > 0) {
    *data = s_BuiltInMaster;
    *length = s_BuiltInMasterLength;
    return 0;
  }
#if TUVO_MASTER_PUBLIC_KEY_RUNTIME
  uint32_t size = 0;
  void* bytes = File_ReadAllToHeap(Platform_Path(PLATFORM_PATH_MASTER_KEY), COMPUBLICKEY_FILE_MAX, &size);
  if (bytes != NULL) {
    memcpy(s_MasterFile, bytes, size);
    WAllocator_Free(bytes);
    if (size >= 19) {
      *data = s_MasterFile;
      *length = size;
      return 0;
    }
  }
#endif
  *data = NULL;
  *length = 0;
  return -1;
}

int ComPublicKey_GetMasterUUID(uuid* out) {
  if (out == NULL) return -1;
  const uint8_t* data;
  size_t length;
  if (ComPublicKey_GetMasterRecord(&data, &length) != 0) {
    uuid_Clear(out);
    return -1;
  }
  uuid_Set(out, data + 3);
  return 0;
}

// --- bounded field access ----------------------------------------------------

typedef ComKeyReader Reader;

static int readBytes(Reader* r, void* dst, size_t n) { return ComKeyReader_Bytes(r, dst, n); }
static int readU8(Reader* r, uint8_t* v) { return ComKeyReader_Bytes(r, v, 1); }
static int readU16(Reader* r, uint16_t* v) { return ComKeyReader_U16(r, v); }
static int readU64(Reader* r, uint64_t* v) {
  uint8_t b[8];
  if (readBytes(r, b, 8) != 0) return -1;
  uint64_t x = 0;
  for (int i = 0; i < 8; i++) x = (x << 8) | b[i];
  *v = x;
  return 0;
}

static uint8_t* putU8(uint8_t* p, uint8_t v) {
  *p = v;
  return p + 1;
}
static uint8_t* putU16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
  return p + 2;
}
static uint8_t* putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i));
  return p + 8;
}
static uint8_t* putBytes(uint8_t* p, const void* src, size_t n) {
  if (n > 0) memcpy(p, src, n);
  return p + n;
}

static size_t mailLength(const ComPublicKey* record) { return strnlen(record->mail, COMPUBLICKEY_MAIL_MAX); }

static int sizeIndexFromBits(uint16_t bits) {
  if (bits == 1024) return 1;
  if (bits == 2048) return 2;
  return -1;
}

// --- life cycle ----------------------------------------------------------------

// Initialisation takes fresh storage: whatever the record held is not looked at
// (a holder disposes a used record first).
static void clearRecord(ComPublicKey* record, uint8_t keyType) {
  memset(record, 0, sizeof(*record));
  record->version = 2;
  record->keyType = keyType;
  uuid_Clear(&record->uuid);
  uuid_Clear(&record->signer);
}

int ComPublicKey_Initialize(ComPublicKey* record, const char* uuidText, uint8_t keyType) {
  if (record == NULL) return -1;
  // Cleared before anything can fail: holders dispose the record on every path.
  clearRecord(record, keyType);
  if (ZQM_RSA_InitializeLib() != 0) return -1;
  if (uuidText == NULL) return 0;
  if (uuid_Parse(&record->uuid, uuidText) != 0) {
    NLOG(NLOG_ERR, TAG, "uuid_Parse failed for id: \"%s\"", uuidText);
    return -2;
  }
  uuid master;
  if (ComPublicKey_GetMasterUUID(&master) == 0 && uuid_Compare(&master, &record->uuid) == 0) {
    const uint8_t* data;
    size_t length;
    ComPublicKey_GetMasterRecord(&data, &length);
    int rc = ComPublicKey_FromBytes(record, data, &length);
    if (rc < 0) {
      NLOG(NLOG_ERR, TAG, "ComPublicKey_FromBytes(masterkey): %i", rc);
      return -3;
    }
  } else {
    if (ComPublicKey_LoadFromFile(record, NULL) != 0) return 0;
  }
  if (ComKey_KeyType_Accept(&record->keyType, keyType, TAG, record->uuid.text) != 0) {
    ComKey_DisposePtr(&record->key);
    return -4;
  }
  return 1;
}

int ComPublicKey_InitializePtr(const char* uuidText, uint8_t keyType, ComPublicKey** record) {
  if (record == NULL) return -1;
  *record = NULL;
  ComPublicKey* r = (ComPublicKey*)WAllocator_Calloc(sizeof(ComPublicKey));
  if (r == NULL) return -1;
  int rc = ComPublicKey_Initialize(r, uuidText, keyType);
  if (rc < 0) {
    ComKey_DisposePtr(&r->key);
    WAllocator_Free(r);
    return -2;
  }
  r->heapOwned = 1;
  *record = r;
  return rc;
}

void ComPublicKey_Dispose(ComPublicKey* record) {
  if (record == NULL) return;
  ComKey_DisposePtr(&record->key);
  if (record->heapOwned) WAllocator_Free(record);
}

void ComPublicKey_DisposePtr(ComPublicKey** record) {
  if (record == NULL || *record == NULL) return;
  ComPublicKey* r = *record;
  *record = NULL;
  ComPublicKey_Dispose(r);
}

// --- serialisation ---------------------------------------------------------------

int ComPublicKey_GetBytesSize(const ComPublicKey* record) {
  if (record == NULL) return 0;
  int size = 31 + (int)mailLength(record) + record->derLength;
  if (record->version == 3) size += 1;
  if (record->isSigned && record->signSize >= 1 && record->signSize <= 2)
    size += 16 + ComKey_Sign_Size_Value[record->signSize];
  return size;
}

// Re-exports the public DER so derLength always describes the key held.
static int exportDer(ComPublicKey* record, uint8_t* der, size_t capacity, size_t* length) {
  if (ComKey_ToBytes(record->key, COMKEY_KIND_PUBLIC, der, capacity, length) != 0) return -1;
  if (*length > 0xFFFF) return -1;
  record->derLength = (uint16_t)*length;
  return 0;
}

int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, size_t* length) {
  if (!ComPublicKey_IsValid(record)) return -1;
  if (out == NULL || length == NULL) return -3;
  uint8_t der[DER_MAX];
  size_t derLength = 0;
  if (exportDer(record, der, sizeof(der), &derLength) != 0) return -4;
  int sizeIndex = record->keySize;
  if (sizeIndex < 1 || sizeIndex > 2) sizeIndex = ComKey_GetSizeIndex(record->key);
  if (sizeIndex == 0) return -4;
  int body = ComPublicKey_GetBytesSize(record);
  size_t total = (size_t)body + 5;
  if (*length < total) return -3;

  int isSigned = record->isSigned && record->signSize >= 1 && record->signSize <= 2;
  size_t mail = mailLength(record);
  uint8_t* p = out;
  p = putU8(p, record->version == 3 ? 3 : 2);
  p = putU16(p, (uint16_t)body);
  p = putBytes(p, record->uuid.data, 16);
  p = putU8(p, (uint8_t)mail);
  p = putBytes(p, record->mail, mail);
  if (record->version == 3) p = putU8(p, record->keyType);
  p = putU64(p, record->expires);
  p = putU16(p, ComKey_Size_Value[sizeIndex]);
  p = putU16(p, (uint16_t)derLength);
  p = putBytes(p, der, derLength);
  p = putU16(p, isSigned ? ComKey_Size_Value[record->signSize] : 0);
  if (isSigned) {
    p = putBytes(p, record->signer.data, 16);
    p = putBytes(p, record->signature, ComKey_Sign_Size_Value[record->signSize]);
  }
  p = putU16(p, crc16(COMPUBLICKEY_CRC_INIT, out + 3, (size_t)body));
  if ((size_t)(p - out) != total) return -5;
  *length = total;
  return (int)total;
}

static int parse(ComPublicKey* record, const uint8_t* data, size_t length) {
  int8_t version = 0;
  size_t body = 0;
  int frame = ComKey_RecordFrame(data, length, COMPUBLICKEY_CRC_INIT, &version, &body);
  if (frame != 0) return frame;

  Reader r = {data + 3, data + 3 + body};
  record->version = version == 1 ? 2 : (uint8_t)version;
  uint8_t id[16];
  if (readBytes(&r, id, 16) != 0) return -10;
  uuid_Set(&record->uuid, id);
  memset(record->mail, 0, sizeof(record->mail));
  if (version >= 2) {
    uint8_t m;
    if (readU8(&r, &m) != 0) return -10;
    if (m > COMPUBLICKEY_MAIL_MAX) {
      if (version == 3) return -11;
      if (readBytes(&r, NULL, m) != 0) return -10;
    } else if (readBytes(&r, record->mail, m) != 0) {
      return -10;
    }
  }
  record->keyType = 0;
  if (version == 3 && readU8(&r, &record->keyType) != 0) return -10;
  if (readU64(&r, &record->expires) != 0) return -10;
  uint16_t bits, derLength;
  if (readU16(&r, &bits) != 0) return -10;
  int sizeIndex = sizeIndexFromBits(bits);
  if (sizeIndex < 0) return -5;
  record->keySize = (uint8_t)sizeIndex;
  if (readU16(&r, &derLength) != 0) return -10;
  record->derLength = derLength;
  const uint8_t* der = r.p;
  if (readBytes(&r, NULL, derLength) != 0) return -10;
  if (record->key == NULL && ComKey_InitializePtr(&record->key) != 0) return -6;
  if (ComKey_FromBytes(record->key, der, derLength) != 0) return -7;

  record->isSigned = 0;
  record->verified = 0;
  record->selfSigned = 0;
  uint16_t signBits;
  if (readU16(&r, &signBits) != 0) return -10;
  if (signBits == 0) {
    record->signSize = 0;
  } else {
    int s = sizeIndexFromBits(signBits);
    if (s < 0) return -8;
    record->signSize = (uint8_t)s;
    uint8_t signer[16];
    if (readBytes(&r, signer, 16) != 0) return -10;
    uuid_Set(&record->signer, signer);
    if (readBytes(&r, record->signature, ComKey_Sign_Size_Value[s]) != 0) return -10;
    record->isSigned = 1;
    if (uuid_Compare(&record->signer, &record->uuid) == 0) {
      if (ComPublicKey_Verify(record, record->key) != 0) record->selfSigned = 0;
    }
  }
  return (int)(body + 5);
}

int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* data, size_t* length) {
  if (record == NULL || length == NULL) return -1;
  int rc = parse(record, data, *length);
  if (rc < 0) {
    // A refused record must not look usable.
    ComKey_DisposePtr(&record->key);
    record->isSigned = 0;
    record->verified = 0;
    record->selfSigned = 0;
    record->signSize = 0;
    return rc;
  }
  *length = (size_t)rc;
  return rc;
}

int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* length) {
  if (!ComPublicKey_IsValid(record)) return -1;
  if (buffer == NULL) return -3;
  uint8_t der[DER_MAX];
  size_t derLength;
  if (exportDer(record, der, sizeof(der), &derLength) != 0) return -5;
  uint32_t need = (uint32_t)ComPublicKey_GetBytesSize(record) + 5;
  if (buffer->data == NULL || buffer->capacity - buffer->length < need) {
    if (!buffer->autoGrow) return -3;
    if (Buffer_ValidateSize(buffer, buffer->length, need) != 0) return -4;
  }
  size_t n = buffer->capacity - buffer->length;
  if (ComPublicKey_ToBytes(record, buffer->writePtr, &n) < 0) return -5;
  if (Buffer_ForwardWrite(buffer, (uint32_t)n) != 0) return -6;
  if (length != NULL) *length = (uint32_t)n;
  return 0;
}

int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer) {
  if (record == NULL || buffer == NULL) return -1;
  size_t n = buffer->unread;
  if (ComPublicKey_FromBytes(record, Buffer_GetReadPtr(buffer), &n) < 0) return -1;
  if (Buffer_ForwardRead(buffer, (uint32_t)n) != 0) return -2;
  return 0;
}

int ComPublicKey_Copy(ComPublicKey* destination, ComPublicKey* source) {
  if (destination == NULL || source == NULL) return -1;
  Buffer b;
  if (Buffer_Allocate(&b, 1024, 1) != 0) return -1;
  int rc = ComPublicKey_ToBuffer(source, &b, NULL);
  if (rc == 0) rc = ComPublicKey_FromBuffer(destination, &b);
  Buffer_Free(&b);
  if (rc != 0) return rc;
  destination->keyType = source->keyType;
  return 0;
}

// --- signatures ----------------------------------------------------------------

static int signedData(ComPublicKey* record, uint8_t* work, size_t* length) {
  size_t pos = 0;
  memcpy(work, record->uuid.data, 16);
  pos += 16;
  if (record->version == 3) {
    size_t mail = mailLength(record);
    work[pos++] = (uint8_t)mail;
    memcpy(work + pos, record->mail, mail);
    pos += mail;
    work[pos++] = record->keyType;
  }
  putU64(work + pos, record->expires);
  pos += 8;
  size_t der = 0;
  if (exportDer(record, work + pos, SIGN_WORK_SIZE - pos, &der) != 0) return -2;
  *length = pos + der;
  return 0;
}

static int signVerify(ComPublicKey* record, int sign, uint64_t expires, const uuid* signerUuid, ComKey* key) {
  if (!ComPublicKey_IsValid(record)) return -1;
  if (sign) record->expires = expires;
  uint8_t work[SIGN_WORK_SIZE];
  size_t n = 0;
  if (signedData(record, work, &n) != 0) return -2;
  if (sign) {
    if (signerUuid == NULL) return -3;
    uint8_t sig[256];
    size_t sigLength = sizeof(sig);
    if (ComKey_CreateSignature(key, work, n, sig, &sigLength) != 0) return -3;
    if (sigLength == 128) {
      record->signSize = 1;
    } else if (sigLength == 256) {
      record->signSize = 2;
    } else {
      return -4;
    }
    memcpy(record->signature, sig, sigLength);
    uuid_Copy(&record->signer, signerUuid);
    record->isSigned = 1;
  } else {
    if (!record->isSigned || record->signSize == 0 || record->signSize > 2) return -5;
    if (ComKey_VerifySignature(key, work, n, record->signature, ComKey_Sign_Size_Value[record->signSize]) != 0)
      return -6;
    record->verified = 1;
  }
  record->selfSigned = uuid_Compare(&record->signer, &record->uuid) == 0;
  return 0;
}

int ComPublicKey_Sign(ComPublicKey* record, uint64_t expires, const uuid* signerUuid, ComKey* signerKey) {
  return signVerify(record, 1, expires, signerUuid, signerKey);
}

int ComPublicKey_Verify(ComPublicKey* record, ComKey* signerKey) { return signVerify(record, 0, 0, NULL, signerKey); }

int ComPublicKey_IsExpired(const ComPublicKey* record, uint64_t nowMS) {
  return record != NULL && record->expires != 0 && record->expires < nowMS;
}

int ComPublicKey_VerifyCertificate(ComPublicKey* record, const uuid* signerUuid, ComKey* signerKey, uint64_t nowMS,
                                   int clockSet) {
  if (!ComPublicKey_IsValid(record)) return -1;
  if (!record->isSigned) return -5;
  if (signerUuid == NULL || uuid_Compare(&record->signer, signerUuid) != 0) return -7;
  int rc = ComPublicKey_Verify(record, signerKey);
  if (rc != 0) return rc;
  if (record->expires != 0) {
    if (!clockSet) return -9;
    if (ComPublicKey_IsExpired(record, nowMS)) return -8;
  }
  return 0;
}

// --- files -----------------------------------------------------------------------

const char* ComPublicKey_GetPath(const char* uuidText) {
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s/%s.public", Platform_Path(PLATFORM_PATH_CERTS),
           uuidText != NULL ? uuidText : "");
  return g_StringBuffer;
}

static void removeBadFile(const char* path) {
  if (File_Remove(path) != 0) NLOG(NLOG_ERR, TAG, "Failed to remove file: %s", path);
}

int ComPublicKey_Load(ComPublicKey* record) { return ComPublicKey_LoadFromFile(record, NULL); }

int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path) {
  if (record == NULL) return -1;
  char file[PATH_MAX_LEN * 4];
  if (ComKey_CopyPath(file, sizeof(file), path != NULL ? path : ComPublicKey_GetPath(record->uuid.text)) != 0)
    return -1;
  FILE* f = NULL;
  uint32_t size = 0;
  int opened = ComKey_OpenRecordFile(file, "r+b", &f, &size);
  if (opened == -2) removeBadFile(file);
  if (opened != 0) return opened;
  uint8_t data[COMPUBLICKEY_FILE_MAX];
  int want = size < sizeof(data) ? (int)size : (int)sizeof(data);
  int n = File_ReadAll(f, data, want);
  File_Close(f);
  if (n < want) return -4;
  size_t length = (size_t)n;
  int rc = ComPublicKey_FromBytes(record, data, &length);
  if (rc < 0) {
    // Only a record that is itself bad goes; running out of memory for the key
    // object says nothing about the file.
    if (rc != -6) removeBadFile(file);
    return -5;
  }
  return 0;
}

int ComPublicKey_Save(ComPublicKey* record) { return ComPublicKey_SaveToFile(record, NULL); }

int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path) {
  if (record == NULL) return -2;
  char file[PATH_MAX_LEN];
  if (ComKey_CopyPath(file, sizeof(file), path != NULL ? path : ComPublicKey_GetPath(record->uuid.text)) != 0)
    return -4;
  uint8_t data[COMPUBLICKEY_FILE_MAX];
  size_t length = sizeof(data);
  if (ComPublicKey_ToBytes(record, data, &length) < 0) return -2;
  if (File_WriteAtomicTmp(file, data, (int64_t)length) != 0) return -3;
  return 0;
}

// --- small helpers -----------------------------------------------------------------

int ComPublicKey_IsValid(const ComPublicKey* record) { return record != NULL && !ComKey_IsEmpty(record->key); }

ComKey* ComPublicKey_GetKey(const ComPublicKey* record) {
  return ComPublicKey_IsValid(record) ? record->key : NULL;
}

int ComPublicKey_SetVersion(ComPublicKey* record, uint8_t version) {
  if (record == NULL || (version != 2 && version != 3)) return -1;
  record->version = version;
  return 0;
}

int ComPublicKey_SetMail(ComPublicKey* record, const char* text) {
  if (record == NULL) return -1;
  return ComKey_SetMailText(record->mail, COMPUBLICKEY_MAIL_MAX, text);
}

int ComPublicKey_GetHash(ComPublicKey* record, uint8_t md5[16]) {
  if (md5 == NULL) return -1;
  memset(md5, 0, 16);
  uint8_t data[COMPUBLICKEY_FILE_MAX];
  size_t length = sizeof(data);
  if (ComPublicKey_ToBytes(record, data, &length) < 0) return -1;
  return MD5_Hash(data, length, md5) == 0 ? 0 : -1;
}

int ComPublicKey_GetHashFromFile(const char* uuidText, uint8_t md5[16]) {
  char file[PATH_MAX_LEN * 4];
  if (ComKey_CopyPath(file, sizeof(file), ComPublicKey_GetPath(uuidText)) != 0) return -1;
  return File_Hash(NULL, file, md5);
}

int ComPublicKey_ValidateHashFromFile(const char* uuidText, const uint8_t md5[16]) {
  uint8_t digest[16];
  if (md5 == NULL || ComPublicKey_GetHashFromFile(uuidText, digest) != 0) return -1;
  return memcmp(digest, md5, 16) == 0 ? 0 : -1;
}

int ComPublicKey_MailToID(const char* mail, uuid* out) {
  if (mail == NULL || out == NULL) return -1;
  ComPublicKey scratch;
  memset(&scratch, 0, sizeof(scratch));
  if (ComPublicKey_Initialize(&scratch, NULL, 0) != 0) return -1;
  char folder[PATH_MAX_LEN * 4];
  snprintf(folder, sizeof(folder), "%s", Folder_GetFullPath(Platform_Path(PLATFORM_PATH_CERTS)));
  int result = 1;
  FolderIterator* it = (FolderIterator*)WAllocator_Calloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Calloc(sizeof(FolderItem));
  if (it == NULL || item == NULL) {
    result = -1;
  } else if (Folder_Open(it, folder) == 0) {
    while (result == 1 && Folder_HasNext(it)) {
      if (Folder_ReadItem(it, item) == 0 && !item->isDirectory) {
        size_t n = strlen(item->entryName);
        if (n >= 8 && strcmp(item->entryName + n - 7, ".public") == 0 &&
            ComPublicKey_LoadFromFile(&scratch, item->entryPath) == 0 && strcmp(scratch.mail, mail) == 0) {
          uuid_Copy(out, &scratch.uuid);
          result = 0;
        }
      }
      Folder_Next(it);
    }
    Folder_Close(it);
  }
  WAllocator_Free(it);
  WAllocator_Free(item);
  ComPublicKey_Dispose(&scratch);
  return result;
}

void ComPublicKey_Printf(void* ignored, const ComPublicKey* record) {
  (void)ignored;
  if (record == NULL) return;
  if (record->signSize > 2) {
    NLOG(NLOG_ERR, TAG, "signSize: Unknown!");
  } else if (record->signSize > 0) {
    hex_printf(record->signature, ComKey_Sign_Size_Value[record->signSize]);
  }
  uint8_t der[DER_MAX];
  size_t n = 0;
  if (!ComKey_IsEmpty(record->key) && ComKey_ToBytes(record->key, COMKEY_KIND_PUBLIC, der, sizeof(der), &n) == 0)
    hex_printf(der, n);
}
