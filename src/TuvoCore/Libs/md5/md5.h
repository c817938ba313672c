#pragma once
// MD5 (RFC 1321) for file and record fingerprints, download checks and
// hash-named uuids. The digest itself comes from mbedtls.
#include <mbedtls/md5.h>

#include <cstddef>
#include <cstdint>

#define MD5_DIGEST_SIZE 16

typedef struct MD5_Context {
  mbedtls_md5_context ctx;
} MD5_Context;

// 0, or -1 for a NULL context (or data with a length).
int MD5_Init(MD5_Context* context);
int MD5_Update(MD5_Context* context, const void* data, size_t length);
// Digest first. Finishes and then overwrites the whole context with zeros.
int MD5_Final(uint8_t digest[MD5_DIGEST_SIZE], MD5_Context* context);

// One-call digest of a memory block; 0 or -1.
int MD5_Hash(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]);

// 32 lower-case hex digits in g_StringBuffer (valid until its next use).
const char* MD5_HashToString(const void* data, size_t length);
// The file's digest as hex in g_StringBuffer; when the file cannot be hashed
// (logged) the text is that of 16 zero bytes.
const char* MD5_HashFileToString(const char* path);
// 0 when both files can be hashed and their digests are equal; memcmp-style
// non-zero when they differ; -1 when either file cannot be hashed.
int MD5_CompareFiles(const char* pathA, const char* pathB);
// 1 the file's digest equals md5, 0 it differs, 255 the file cannot be hashed.
int MD5_ValidateFile(const char* path, const uint8_t md5[MD5_DIGEST_SIZE]);
