#include "sha1/sha1.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>

int sha1_init(sha1_context* context) {
  if (!context) return -1;
  mbedtls_sha1_init(&context->ctx);
  return mbedtls_sha1_starts_ret(&context->ctx) == 0 ? 0 : -1;
}

int sha1_update(sha1_context* context, const void* data, size_t length) {
  if (!context || (!data && length > 0)) return -1;
  if (length == 0) return 0;
  return mbedtls_sha1_update_ret(&context->ctx, (const unsigned char*)data, length) == 0 ? 0 : -1;
}

int sha1_final(sha1_context* context, uint8_t digest[SHA1_DIGEST_SIZE]) {
  if (!context || !digest) return -1;
  return mbedtls_sha1_finish_ret(&context->ctx, digest) == 0 ? 0 : -1;
}

int sha1_transform(sha1_context* context) {
  if (!context) return -1;
  return mbedtls_internal_sha1_process(&context->ctx, context->ctx.buffer) == 0 ? 0 : -1;
}

int TuvoCore_hmac_sha1(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* out,
                       size_t outLength) {
  if (!out) return -1;
  memset(out, 0, outLength);
  if ((!key && keyLength > 0) || (!data && dataLength > 0)) return -1;
  static const unsigned char empty[1] = {0};
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  if (!info) return -1;
  uint8_t mac[SHA1_DIGEST_SIZE];
  // Keys longer than the 64-byte block are replaced by their digest; shorter
  // ones are filled with zeros (RFC 2104), which the library does.
  int rc = mbedtls_md_hmac(info, key ? (const unsigned char*)key : empty, keyLength,
                           data ? (const unsigned char*)data : empty, dataLength, mac);
  if (rc == 0) memcpy(out, mac, outLength < sizeof mac ? outLength : sizeof mac);
  mbedtls_platform_zeroize(mac, sizeof mac);
  return rc == 0 ? 0 : -1;
}
