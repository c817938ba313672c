#include "sha256/sha256.h"

#include <cstdio>

int sha256_hash_init(sha256_hash_context* context) {
  if (!context) return -1;
  mbedtls_sha256_init(&context->ctx);
  return mbedtls_sha256_starts_ret(&context->ctx, 0) == 0 ? 0 : -1;
}

int sha256_hash_update(sha256_hash_context* context, const void* data, size_t length) {
  if (!context || (!data && length > 0)) return -1;
  if (length == 0) return 0;
  return mbedtls_sha256_update_ret(&context->ctx, (const unsigned char*)data, length) == 0 ? 0 : -1;
}

int sha256_hash_final(sha256_hash_context* context, uint8_t digest[SHA256_DIGEST_SIZE]) {
  if (!context || !digest) return -1;
  return mbedtls_sha256_finish_ret(&context->ctx, digest) == 0 ? 0 : -1;
}

int sha256_hash_transform(sha256_hash_context* context, const uint8_t block[64]) {
  if (!context || !block) return -1;
  return mbedtls_internal_sha256_process(&context->ctx, block) == 0 ? 0 : -1;
}

int sha256_hash_file(const char* path, uint8_t digest[SHA256_DIGEST_SIZE]) {
  if (!path || !digest) return -1;
  FILE* f = fopen(path, "r+b");
  if (!f) return -1;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return -2;
  }
  sha256_hash_context c;
  sha256_hash_init(&c);
  uint8_t piece[64];
  long left = size;
  while (left > 0) {
    size_t want = left < (long)sizeof piece ? (size_t)left : sizeof piece;
    size_t got = fread(piece, 1, want, f);
    // The file shrank or a read failed: end instead of waiting for bytes that never come.
    if (got == 0) {
      fclose(f);
      return -2;
    }
    sha256_hash_update(&c, piece, got);
    left -= (long)got;
  }
  fclose(f);
  return sha256_hash_final(&c, digest);
}
