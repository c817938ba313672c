#include "md5/md5.h"

#include <cstring>

#include "File/File.h"
#include "NLog/NLog.h"
#include "hex/hex.h"

int MD5_Init(MD5_Context* context) {
  if (!context) return -1;
  mbedtls_md5_init(&context->ctx);
  return mbedtls_md5_starts_ret(&context->ctx) == 0 ? 0 : -1;
}

int MD5_Update(MD5_Context* context, const void* data, size_t length) {
  if (!context || (!data && length > 0)) return -1;
  if (length == 0) return 0;
  return mbedtls_md5_update_ret(&context->ctx, (const unsigned char*)data, length) == 0 ? 0 : -1;
}

int MD5_Final(uint8_t digest[MD5_DIGEST_SIZE], MD5_Context* context) {
  if (!context) return -1;
  int rc = -1;
  if (digest) rc = mbedtls_md5_finish_ret(&context->ctx, digest) == 0 ? 0 : -1;
  mbedtls_md5_free(&context->ctx);
  memset(context, 0, sizeof *context);
  return rc;
}

int MD5_Hash(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]) {
  MD5_Context c;
  if (MD5_Init(&c) != 0) return -1;
  if (MD5_Update(&c, data, length) != 0) {
    MD5_Final(NULL, &c);
    return -1;
  }
  return MD5_Final(digest, &c);
}

const char* MD5_HashToString(const void* data, size_t length) {
  uint8_t digest[MD5_DIGEST_SIZE] = {0};
  MD5_Hash(data, length, digest);
  return hex_toString(digest, sizeof digest);
}

namespace {

// Whole files are hashed by the file layer (paths resolved under the storage root).
int HashFile(const char* path, uint8_t digest[MD5_DIGEST_SIZE]) { return File_Hash(NULL, path, digest); }

}  // namespace

const char* MD5_HashFileToString(const char* path) {
  uint8_t digest[MD5_DIGEST_SIZE] = {0};
  int rc = HashFile(path, digest);
  if (rc != 0) {
    memset(digest, 0, sizeof digest);
    NLOG(NLOG_WRN, "MD5", "Cannot hash file \"%s\" (%i)", path ? path : "(null)", rc);
  }
  return hex_toString(digest, sizeof digest);
}

int MD5_CompareFiles(const char* pathA, const char* pathB) {
  uint8_t a[MD5_DIGEST_SIZE] = {0};
  uint8_t b[MD5_DIGEST_SIZE] = {0};
  // An unreadable file is never "equal" to anything: its contents are unknown.
  if (HashFile(pathA, a) != 0 || HashFile(pathB, b) != 0) return -1;
  return memcmp(a, b, sizeof a);
}

int MD5_ValidateFile(const char* path, const uint8_t md5[MD5_DIGEST_SIZE]) {
  uint8_t digest[MD5_DIGEST_SIZE];
  if (!md5 || HashFile(path, digest) != 0) return 255;
  return memcmp(digest, md5, sizeof digest) == 0 ? 1 : 0;
}
