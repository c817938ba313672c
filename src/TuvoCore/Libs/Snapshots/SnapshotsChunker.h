#pragma once
// Content-defined chunking of one file for the backup: chunks of 2048 to
// 32768 bytes (normal size 8192) cut by a gear rolling hash, the SHA-256 of
// every chunk and of the whole file, and the 64-digit lower-case hex form of
// such digests. One Next call reads at most 32768 bytes and hashes one chunk.
#include <cstdint>

#include "sha256/sha256.h"

#define SNAPSHOTS_CHUNK_MIN 2048
#define SNAPSHOTS_CHUNK_NORMAL 8192
#define SNAPSHOTS_CHUNK_MAX 32768

extern const uint32_t SnapshotsChunker_Gear[256];

typedef struct SnapshotsChunker {
  int fd;            // -1 when closed
  uint8_t* buffer;   // SNAPSHOTS_CHUNK_MAX bytes, owned
  int32_t fill;
  uint8_t eof;
  uint64_t total;
  sha256_hash_context fileHash;
} SnapshotsChunker;

// 0; -2 no memory for the buffer; -1 the file cannot be opened (or is not a
// regular file; links are never followed).
int SnapshotsChunker_Open(SnapshotsChunker* chunker, const char* path);
// 1 with the next chunk; 0 end of file; -1 not open; -2 read error; -3 impossible cut.
int SnapshotsChunker_Next(SnapshotsChunker* chunker, uint8_t hash[32], uint32_t* length);
// Digest of everything chunked so far (the chunker stays usable).
void SnapshotsChunker_FileHash(const SnapshotsChunker* chunker, uint8_t hash[32]);
// Safe to call twice.
void SnapshotsChunker_Close(SnapshotsChunker* chunker);
// Length of the next chunk of the available bytes.
int32_t SnapshotsChunker_Cut(const uint8_t* data, int32_t available);
void SnapshotsChunker_Sha256(const void* data, uint32_t length, uint8_t hash[32]);
void SnapshotsChunker_Hex(const uint8_t hash[32], char text[65]);
// 0 for exactly 64 characters of "0123456789abcdef", else -1 (also NULL).
int SnapshotsChunker_ParseHex(const char* text, uint8_t hash[32]);
