#pragma once
// SHA-1 (FIPS 180-1), used only inside HMAC-SHA1 (RFC 2104). Digests come from mbedtls.
#include <mbedtls/sha1.h>

#include <cstddef>
#include <cstdint>

#define SHA1_DIGEST_SIZE 20

typedef struct sha1_context {
  mbedtls_sha1_context ctx;
} sha1_context;

// 0, or -1 for a NULL context (or data with a length).
int sha1_init(sha1_context* context);
int sha1_update(sha1_context* context, const void* data, size_t length);
int sha1_final(sha1_context* context, uint8_t digest[SHA1_DIGEST_SIZE]);
// Compression step over the context's own 64-byte block buffer.
int sha1_transform(sha1_context* context);

// HMAC-SHA1. out is zeroed over outLength bytes and then receives the first
// min(outLength, 20) bytes of the MAC. 0, or -1 for bad arguments or a failure.
int TuvoCore_hmac_sha1(const void* key, size_t keyLength, const void* data, size_t dataLength, uint8_t* out,
                       size_t outLength);
