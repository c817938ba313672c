#include "Communication/ComKey.h"

#include <cstring>

#include "File/File.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "Watchdog/Watchdog.h"
#include "ZQM_RSA/ZQM_RSA.h"
#include "crc16/crc16.h"

#define TAG "ComKey"

const uint16_t ComKey_Size_Value[3] = {0, 1024, 2048};
const uint16_t ComKey_Sign_Size_Value[3] = {0, 128, 256};

static void releaseKey(ComKey* key) {
  if (key->kind != COMKEY_KIND_EMPTY) rsa_free(&key->rsa);
  memset(&key->rsa, 0, sizeof(key->rsa));
  key->kind = COMKEY_KIND_EMPTY;
}

int ComKey_Initialize(ComKey* key) {
  if (key == NULL) return -1;
  // Marked empty before anything can fail: holders dispose the key on every path.
  memset(key, 0, sizeof(*key));
  key->kind = COMKEY_KIND_EMPTY;
  if (ZQM_RSA_InitializeLib() != 0) return -1;
  return 0;
}

int ComKey_InitializePtr(ComKey** key) {
  if (key == NULL) return -1;
  *key = NULL;
  ComKey* k = (ComKey*)WAllocator_Calloc(sizeof(ComKey));
  if (k == NULL) return -1;
  if (ComKey_Initialize(k) != 0) {
    WAllocator_Free(k);
    return -2;
  }
  k->heapOwned = 1;
  *key = k;
  return 0;
}

int ComKey_Generate(ComKey* key, int sizeIndex) {
  if (sizeIndex == 0) return -2;
  if (key == NULL || sizeIndex < 0 || sizeIndex > 2) return -1;
  if (ZQM_RSA_InitializeLib() != 0) return -1;
  releaseKey(key);
  Watchdog_Busy("RSA key generation", 300);
  int rc = rsa_make_key(&g_ZQM_Internal.yarrow, g_ZQM_Internal.yarrowIndex, ComKey_Size_Value[sizeIndex] / 8, 65537,
                        &key->rsa);
  Watchdog_Done();
  if (rc != CRYPT_OK) {
    memset(&key->rsa, 0, sizeof(key->rsa));
    return -1;
  }
  key->kind = COMKEY_KIND_PRIVATE;
  return 0;
}

static int isOddAboveOne(void* a) {
  return a != NULL && ltc_mp.compare_d(a, 1) == LTC_MP_GT && (ltc_mp.get_digit(a, 0) & 1) != 0;
}

// Numbers the arithmetic can work with: DER integers may be zero, negative or
// even, and GNU MP aborts the process on a modulus of zero or a negative
// exponent without an inverse. The modulus and the public exponent must be
// odd and above 1, the exponent below the modulus; a private key's exponent
// positive and its CRT numbers not negative (zero ones mean none).
static int usableNumbers(const rsa_key* k) {
  if (!isOddAboveOne(k->N) || !isOddAboveOne(k->e) || ltc_mp.compare(k->e, k->N) != LTC_MP_LT) return 0;
  if (k->type != PK_PRIVATE) return 1;
  if (k->d == NULL || ltc_mp.compare_d(k->d, 0) != LTC_MP_GT) return 0;
  void* crt[] = {k->p, k->q, k->dP, k->dQ, k->qP};
  for (void* v : crt)
    if (v != NULL && ltc_mp.compare_d(v, 0) == LTC_MP_LT) return 0;
  return 1;
}

int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t length) {
  if (key == NULL) return -1;
  releaseKey(key);
  if (der == NULL || length == 0) return -1;
  if (ZQM_RSA_InitializeLib() != 0) return -1;
  if (rsa_import(der, (unsigned long)length, &key->rsa) != CRYPT_OK) {
    memset(&key->rsa, 0, sizeof(key->rsa));
    return -1;
  }
  if (!usableNumbers(&key->rsa)) {
    NLOG(NLOG_ERR, TAG, "Refused an RSA key with an unusable modulus or exponent");
    rsa_free(&key->rsa);
    memset(&key->rsa, 0, sizeof(key->rsa));
    return -1;
  }
  key->kind = key->rsa.type == PK_PRIVATE ? COMKEY_KIND_PRIVATE : COMKEY_KIND_PUBLIC;
  return 0;
}

int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, size_t capacity, size_t* length) {
  if (kind != COMKEY_KIND_PUBLIC && kind != COMKEY_KIND_PRIVATE) return -1;
  if (ComKey_IsEmpty(key)) return -2;
  if (out == NULL || length == NULL) return -3;
  unsigned long n = (unsigned long)capacity;
  // rsa_export does not change the key; its prototype is just not const.
  if (rsa_export(out, &n, kind == COMKEY_KIND_PUBLIC ? PK_PUBLIC : PK_PRIVATE, (rsa_key*)&key->rsa) != CRYPT_OK)
    return -3;
  *length = n;
  return 0;
}

int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) {
  if (ComKey_IsEmpty(key)) return -1;
  if (in == NULL || out == NULL || outLength == NULL) return -2;
  unsigned long n = (unsigned long)*outLength;
  if (rsa_encrypt_key_ex(in, (unsigned long)inLength, out, &n, NULL, 0, &g_ZQM_Internal.yarrow,
                         g_ZQM_Internal.yarrowIndex, g_ZQM_Internal.sha1Index, LTC_PKCS_1_V1_5,
                         &key->rsa) != CRYPT_OK)
    return -2;
  *outLength = n;
  return 0;
}

int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* outLength) {
  if (ComKey_IsEmpty(key)) return -1;
  if (in == NULL || out == NULL || outLength == NULL) return -2;
  if (inLength != (size_t)rsa_get_size(&key->rsa)) return -2;
  unsigned long n = (unsigned long)*outLength;
  int ok = 0;
  int rc = rsa_decrypt_key_ex(in, (unsigned long)inLength, out, &n, NULL, 0, g_ZQM_Internal.sha1Index,
                              LTC_PKCS_1_V1_5, &ok, &key->rsa);
  if (rc == CRYPT_INVALID_PACKET) return -3;
  if (rc != CRYPT_OK) return -2;
  if (!ok) return -3;
  *outLength = n;
  return 0;
}

static int sha256(const uint8_t* data, size_t length, uint8_t digest[32]) {
  hash_state md;
  if (sha256_init(&md) != CRYPT_OK) return -2;
  if (length > 0 && sha256_process(&md, data, (unsigned long)length) != CRYPT_OK) return -3;
  if (sha256_done(&md, digest) != CRYPT_OK) return -4;
  return 0;
}

int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t length, uint8_t* signature,
                           size_t* signatureLength) {
  if (!ComKey_IsPrivate(key)) return -1;
  if ((data == NULL && length > 0) || signature == NULL || signatureLength == NULL) return -1;
  uint8_t digest[32];
  int rc = sha256(data, length, digest);
  if (rc != 0) return rc;
  unsigned long n = (unsigned long)*signatureLength;
  rc = rsa_sign_hash_ex(digest, sizeof(digest), signature, &n, LTC_PKCS_1_V1_5_NA1, NULL, 0,
                        g_ZQM_Internal.sha1Index, 0, &key->rsa);
  if (rc != CRYPT_OK) return -5;
  *signatureLength = n;
  return 0;
}

int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t length, const uint8_t* signature,
                           size_t signatureLength) {
  if (key == NULL || key->kind != COMKEY_KIND_PUBLIC) return -1;
  if ((data == NULL && length > 0) || signature == NULL) return -5;
  uint8_t digest[32];
  int rc = sha256(data, length, digest);
  if (rc != 0) return rc;
  if (signatureLength != (size_t)rsa_get_size(&key->rsa)) return -5;
  int ok = 0;
  rc = rsa_verify_hash_ex(signature, (unsigned long)signatureLength, digest, sizeof(digest), LTC_PKCS_1_V1_5_NA1,
                          g_ZQM_Internal.sha1Index, 0, &ok, &key->rsa);
  // A block whose padding does not decode is a signature that does not match.
  if (rc == CRYPT_INVALID_PACKET) return -6;
  if (rc != CRYPT_OK) return -5;
  return ok ? 0 : -6;
}

void ComKey_Dispose(ComKey* key) {
  if (key == NULL) return;
  releaseKey(key);
  if (key->heapOwned) WAllocator_Free(key);
}

void ComKey_DisposePtr(ComKey** key) {
  if (key == NULL || *key == NULL) return;
  ComKey* k = *key;
  *key = NULL;
  if (k->heapOwned) {
    ComKey_Dispose(k);
  } else {
    releaseKey(k);
  }
}

int ComKey_IsEmpty(const ComKey* key) { return key == NULL || key->kind == COMKEY_KIND_EMPTY; }

int ComKey_IsPrivate(const ComKey* key) { return key != NULL && key->kind == COMKEY_KIND_PRIVATE; }

int ComKey_GetSizeIndex(const ComKey* key) {
  if (ComKey_IsEmpty(key)) return 0;
  // rsa_get_size does not change the key; its prototype is just not const.
  int bytes = rsa_get_size((rsa_key*)&key->rsa);
  if (bytes == 128) return 1;
  if (bytes == 256) return 2;
  return 0;
}

int ComKey_KeyType_Reconcile(uint8_t* typeField, uint8_t expected) {
  if (typeField == NULL) return -1;
  if (*typeField == 0) {
    *typeField = expected;
    return 0;
  }
  if (expected == 0) return 0;
  return *typeField == expected ? 0 : -1;
}

int ComKey_KeyType_Accept(uint8_t* typeField, uint8_t expected, const char* tag, const char* idText) {
  uint8_t stored = typeField != NULL ? *typeField : 0;
  if (ComKey_KeyType_Reconcile(typeField, expected) == 0) return 0;
  NLOG(NLOG_ERR, tag, "Key %s is type %u, caller expected %u", idText, (unsigned)stored, (unsigned)expected);
  return -1;
}

int ComKey_SetMailText(char* field, size_t maximum, const char* text) {
  if (field == NULL) return -1;
  size_t n = text != NULL ? strlen(text) : 0;
  if (n > maximum) return -1;
  memset(field, 0, maximum + 1);
  if (n > 0) memcpy(field, text, n);
  return 0;
}

int ComKey_RecordFrame(const uint8_t* data, size_t length, uint16_t crcInit, int8_t* version, size_t* body) {
  if (data == NULL || length < 5) return -1;
  *version = (int8_t)data[0];
  if (*version <= 0 || *version > 3) return -2;
  *body = ((size_t)data[1] << 8) | data[2];
  if (*body >= length - 4) return -3;
  uint16_t crc = (uint16_t)((data[3 + *body] << 8) | data[4 + *body]);
  if (crc16(crcInit, data + 3, *body) != crc) return -4;
  return 0;
}

int ComKeyReader_Bytes(ComKeyReader* r, void* dst, size_t n) {
  if ((size_t)(r->end - r->p) < n) return -1;
  if (dst != NULL && n > 0) memcpy(dst, r->p, n);
  r->p += n;
  return 0;
}

int ComKeyReader_U16(ComKeyReader* r, uint16_t* value) {
  uint8_t b[2];
  if (ComKeyReader_Bytes(r, b, 2) != 0) return -1;
  *value = (uint16_t)((b[0] << 8) | b[1]);
  return 0;
}

int ComKey_CopyPath(char* out, size_t size, const char* path) {
  int n = snprintf(out, size, "%s", path);
  if (n >= 0 && (size_t)n < size) return 0;
  out[0] = '\0';
  return -1;
}

int ComKey_OpenRecordFile(const char* path, const char* mode, FILE** stream, uint32_t* size) {
  File_RecoverTmp(path);
  *stream = NULL;
  if (File_Open(stream, path, mode) != 0) return -1;
  *size = File_GetSize(*stream);
  if (*size == 0) {
    File_Close(*stream);
    *stream = NULL;
    return -2;
  }
  return 0;
}
