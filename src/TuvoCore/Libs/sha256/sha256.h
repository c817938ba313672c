#pragma once
// SHA-256 (FIPS 180-4) of memory and files. Digests come from mbedtls.
#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>

#define SHA256_DIGEST_SIZE 32

typedef struct sha256_hash_context {
  mbedtls_sha256_context ctx;
} sha256_hash_context;

// 0, or -1 for a NULL context (or data with a length). The context is not wiped.
int sha256_hash_init(sha256_hash_context* context);
int sha256_hash_update(sha256_hash_context* context, const void* data, size_t length);
int sha256_hash_final(sha256_hash_context* context, uint8_t digest[SHA256_DIGEST_SIZE]);
// The compression step over one 64-byte block.
int sha256_hash_transform(sha256_hash_context* context, const uint8_t block[64]);

// SHA-256 of a file; the path is used as given. 0, -1 the file cannot be opened
// (it is opened for update, so it must be writable), -2 the file could not be
// read to its measured size.
int sha256_hash_file(const char* path, uint8_t digest[SHA256_DIGEST_SIZE]);
