#include "ZQM_AESEncryption/ZQM_AESEncryption.h"

#include <cstring>
#include <tomcrypt.h>

#include "WAllocator/WAllocator.h"

#define AES_BLOCK 16

struct ZQM_AESEncryptContext {
  symmetric_CBC cbc;
  int cipher;
  // One block in use; the rest is room reserved for padding.
  uint8_t pending[AES_BLOCK + 160];
  uint8_t block[AES_BLOCK];
  size_t pendingCount;
};

static void wipe(void* p, size_t n) {
  if (p != NULL && n > 0) zeromem(p, n);
}

int ZQM_AESEncrypt_Initialize(ZQM_AESEncrypt* handle, const ZQM_AESKey* aesKey) {
  if (handle == NULL || aesKey == NULL) return 1;
  *handle = NULL;
  if (aesKey->keyLength == 0 || aesKey->keyLength > sizeof(aesKey->key)) return 1;
  ZQM_AESEncryptContext* ctx = (ZQM_AESEncryptContext*)WAllocator_Calloc(sizeof(ZQM_AESEncryptContext));
  if (ctx == NULL) return 1;
  // The index comes from the registration, not from a name lookup: the library
  // treats descriptors of the same cipher id as one, so an earlier registration
  // of the same AES under the name "rijndael" (Yarrow does that) is the one in use.
  ctx->cipher = register_cipher(&aes_desc);
  if (ctx->cipher < 0 ||
      cbc_start(ctx->cipher, aesKey->iv, aesKey->key, (int)aesKey->keyLength, 0, &ctx->cbc) != CRYPT_OK) {
    wipe(ctx, sizeof(*ctx));
    WAllocator_Free(ctx);
    return 1;
  }
  *handle = ctx;
  return 0;
}

int ZQM_AESEncrypt_EncryptBytes(ZQM_AESEncrypt* handle, const uint8_t* in, size_t length, uint8_t* out,
                                size_t* outLength) {
  if (handle == NULL || *handle == NULL || outLength == NULL) return 1;
  ZQM_AESEncryptContext* ctx = *handle;
  size_t capacity = *outLength;
  size_t written = 0;
  *outLength = 0;
  if (length > 0 && in == NULL) return 1;
  size_t pos = 0;
  while (pos < length) {
    size_t take = AES_BLOCK - ctx->pendingCount;
    if (take > length - pos) take = length - pos;
    memcpy(ctx->pending + ctx->pendingCount, in + pos, take);
    ctx->pendingCount += take;
    pos += take;
    if (ctx->pendingCount < AES_BLOCK) break;
    if (capacity - written < AES_BLOCK) {
      *outLength = written;
      return 3;
    }
    if (cbc_encrypt(ctx->pending, ctx->block, AES_BLOCK, &ctx->cbc) != CRYPT_OK) {
      *outLength = written;
      return 1;
    }
    memcpy(out + written, ctx->block, AES_BLOCK);
    written += AES_BLOCK;
    ctx->pendingCount = 0;
  }
  *outLength = written;
  return 0;
}

int ZQM_AESEncrypt_FinishEncryption(ZQM_AESEncrypt* handle, uint8_t* out, size_t* outLength) {
  if (handle == NULL || *handle == NULL || outLength == NULL) return 1;
  ZQM_AESEncryptContext* ctx = *handle;
  size_t capacity = *outLength;
  *outLength = 0;
  if (ctx->pendingCount >= AES_BLOCK) return 1;
  uint8_t pad = (uint8_t)(AES_BLOCK - ctx->pendingCount);
  memset(ctx->pending + ctx->pendingCount, pad, pad);
  if (capacity < AES_BLOCK) return 3;
  if (cbc_encrypt(ctx->pending, ctx->block, AES_BLOCK, &ctx->cbc) != CRYPT_OK) return 2;
  memcpy(out, ctx->block, AES_BLOCK);
  ctx->pendingCount = 0;
  *outLength = AES_BLOCK;
  return 0;
}

int ZQM_AESEncrypt_DecryptBytes(ZQM_AESEncrypt* handle, const uint8_t* in, size_t length, uint8_t* out,
                                size_t* outLength) {
  if (handle == NULL || *handle == NULL || outLength == NULL) return 1;
  ZQM_AESEncryptContext* ctx = *handle;
  size_t capacity = *outLength;
  size_t written = 0;
  *outLength = 0;
  if (length > 0 && in == NULL) return 1;
  size_t pos = 0;
  for (;;) {
    size_t take = AES_BLOCK - ctx->pendingCount;
    if (take > length - pos) take = length - pos;
    if (take > 0) memcpy(ctx->pending + ctx->pendingCount, in + pos, take);
    ctx->pendingCount += take;
    pos += take;
    if (ctx->pendingCount == 0) return 1;
    // A partial block waits for more input; the last whole block waits for the
    // finish step, which owns the padding.
    if (ctx->pendingCount < AES_BLOCK || pos == length) break;
    if (capacity - written < AES_BLOCK) {
      *outLength = written;
      return 3;
    }
    if (cbc_decrypt(ctx->pending, ctx->block, AES_BLOCK, &ctx->cbc) != CRYPT_OK) {
      *outLength = written;
      return 1;
    }
    memcpy(out + written, ctx->block, AES_BLOCK);
    wipe(ctx->block, AES_BLOCK);
    written += AES_BLOCK;
    ctx->pendingCount = 0;
  }
  *outLength = written;
  return 0;
}

int ZQM_AESEncrypt_FinishDecryption(ZQM_AESEncrypt* handle, uint8_t* out, size_t* outLength) {
  if (handle == NULL || *handle == NULL || outLength == NULL) return 1;
  ZQM_AESEncryptContext* ctx = *handle;
  size_t capacity = *outLength;
  *outLength = 0;
  if (ctx->pendingCount != AES_BLOCK) return 1;
  if (cbc_decrypt(ctx->pending, ctx->block, AES_BLOCK, &ctx->cbc) != CRYPT_OK) return 1;
  ctx->pendingCount = 0;
  uint8_t pad = ctx->block[AES_BLOCK - 1];
  int bad = (pad == 0 || pad > AES_BLOCK);
  if (!bad) {
    for (size_t i = AES_BLOCK - pad; i < AES_BLOCK; i++) bad |= (ctx->block[i] != pad);
  }
  if (bad) {
    wipe(ctx->block, AES_BLOCK);
    return 2;
  }
  size_t n = AES_BLOCK - pad;
  if (capacity < n) {
    wipe(ctx->block, AES_BLOCK);
    return 3;
  }
  if (n > 0) memcpy(out, ctx->block, n);
  wipe(ctx->block, AES_BLOCK);
  *outLength = n;
  return 0;
}

int ZQM_AESEncrypt_Dispose(ZQM_AESEncrypt* handle) {
  if (handle == NULL || *handle == NULL) return 1;
  ZQM_AESEncryptContext* ctx = *handle;
  cbc_done(&ctx->cbc);
  // The context holds the expanded key schedule and plaintext blocks.
  wipe(ctx, sizeof(*ctx));
  WAllocator_Free(ctx);
  *handle = NULL;
  return 0;
}

typedef int (*BytesStep)(ZQM_AESEncrypt*, const uint8_t*, size_t, uint8_t*, size_t*);
typedef int (*FinishStep)(ZQM_AESEncrypt*, uint8_t*, size_t*);

static int quick(const ZQM_AESKey* aesKey, const uint8_t* in, size_t length, uint8_t* out, size_t* outLength,
                 BytesStep bytes, FinishStep finish) {
  if (outLength == NULL) return -1;
  size_t capacity = *outLength;
  *outLength = 0;
  ZQM_AESEncrypt ctx = NULL;
  if (ZQM_AESEncrypt_Initialize(&ctx, aesKey) != 0) return -1;
  size_t first = capacity;
  if (bytes(&ctx, in, length, out, &first) != 0) {
    ZQM_AESEncrypt_Dispose(&ctx);
    return -2;
  }
  size_t last = capacity - first;
  if (finish(&ctx, out + first, &last) != 0) {
    ZQM_AESEncrypt_Dispose(&ctx);
    return -3;
  }
  if (ZQM_AESEncrypt_Dispose(&ctx) != 0) return -4;
  *outLength = first + last;
  return 0;
}

int ZQM_AESEncryption_QuickEncrypt(const ZQM_AESKey* aesKey, const uint8_t* in, size_t length, uint8_t* out,
                                   size_t* outLength) {
  return quick(aesKey, in, length, out, outLength, ZQM_AESEncrypt_EncryptBytes, ZQM_AESEncrypt_FinishEncryption);
}

int ZQM_AESEncryption_QuickDecrypt(const ZQM_AESKey* aesKey, const uint8_t* in, size_t length, uint8_t* out,
                                   size_t* outLength) {
  return quick(aesKey, in, length, out, outLength, ZQM_AESEncrypt_DecryptBytes, ZQM_AESEncrypt_FinishDecryption);
}

static int derive(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                  uint32_t iterations, ZQM_AESKey* aesKey) {
  if (aesKey == NULL || password == NULL || (salt == NULL && saltLength > 0) || iterations == 0) return 1;
  int md5 = register_hash(&md5_desc);
  if (md5 < 0) return 1;
  uint8_t out[32];
  unsigned long outLength = sizeof(out);
  int rc = pkcs_5_alg2(password, (unsigned long)passwordLength, salt, (unsigned long)saltLength, (int)iterations,
                       md5, out, &outLength);
  if (rc != CRYPT_OK || outLength == 0 || outLength > sizeof(aesKey->key)) {
    wipe(out, sizeof(out));
    return 1;
  }
  memcpy(aesKey->key, out, outLength);
  aesKey->keyLength = (uint32_t)outLength;
  wipe(out, sizeof(out));
  return 0;
}

int ZQM_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt, size_t saltLength,
                                        uint32_t iterations, ZQM_AESKey* aesKey) {
  if (passphrase == NULL) return 1;
  return derive((const uint8_t*)passphrase, strlen(passphrase), salt, saltLength, iterations, aesKey);
}

int ZQM_AESKeyGenerateKey(const uint8_t* key32, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                          ZQM_AESKey* aesKey) {
  return derive(key32, 32, salt, saltLength, iterations, aesKey);
}

void ZQM_AESKey_Clear(ZQM_AESKey* aesKey) {
  if (aesKey != NULL) zeromem(aesKey, sizeof(*aesKey));
}
