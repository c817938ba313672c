#pragma once
// The backup index: one entry per regular file under the configured roots
// (size, mtime, mode, SHA-256, chunk list, committed/tombstone flags), kept in
// memory as an array sorted by path (strcmp) and on the card as the JSON-lines
// file "index.jsonl" of the service folder. A scan (Begin / Step / End) walks
// the roots, notices new, changed and vanished files by their stat data and
// re-hashes only what changed. One step costs at most walkEntries directory
// entries, or byteBudget bytes of hashing plus at most one chunk.
#include <jansson.h>

#include <cstdint>
#include <cstdio>

#include "Snapshots/SnapshotsChunker.h"
#include "Snapshots/SnapshotsWalk.h"

#define SNAPSHOTS_INDEX_FILE SNAPSHOTS_SERVICE_FOLDER "/index.jsonl"
#define SNAPSHOTS_INDEX_ID_MAX 39
// tooLarge lists at most this many paths, so a card full of big files cannot
// grow the status without bound.
#define SNAPSHOTS_TOO_LARGE_MAX 64

typedef struct SnapshotsChunkRef {
  uint8_t hash[32];
  uint32_t length;  // 1..32768
} SnapshotsChunkRef;

typedef struct SnapshotsIndexEntry {
  char* path;  // owned
  uint64_t size;
  int64_t mtime;
  uint32_t mode;
  uint8_t hash[32];
  uint32_t chunkCount;
  SnapshotsChunkRef* chunks;  // owned
  uint8_t committed;
  uint8_t gone;
  uint8_t seen;
  uint8_t changed;
  uint8_t hashed;
  uint64_t pendingSize;
  int64_t pendingMtime;
  uint32_t pendingMode;
} SnapshotsIndexEntry;

typedef struct SnapshotsIndex {
  char server[SNAPSHOTS_INDEX_ID_MAX + 1];
  char last[SNAPSHOTS_INDEX_ID_MAX + 1];
  uint64_t lastTime;
  SnapshotsIndexEntry** entries;
  uint32_t count;
  uint32_t capacity;
  int32_t linksSkipped;
} SnapshotsIndex;

enum {
  SNAPSHOTS_SCAN_IDLE = 0,
  SNAPSHOTS_SCAN_WALKING = 1,
  SNAPSHOTS_SCAN_HASHING = 2,
  SNAPSHOTS_SCAN_DONE = 3,
};

typedef struct SnapshotsScan {
  int32_t state;
  SnapshotsWalk* walk;
  uint64_t maxFileSize;  // 0 = no limit
  uint32_t cursor;
  uint8_t chunkerOpen;
  SnapshotsChunker chunker;
  SnapshotsChunkRef* chunkList;
  uint32_t chunkListCount;
  uint32_t chunkListCapacity;
  uint32_t filesSeen;
  uint32_t filesHashed;
  uint64_t bytesHashed;
  json_t* tooLarge;
} SnapshotsScan;

void SnapshotsIndex_Initialize(SnapshotsIndex* index);
void SnapshotsIndex_Clear(SnapshotsIndex* index);
// Binary search: the entry or NULL; position gets its index or the insertion point.
SnapshotsIndexEntry* SnapshotsIndex_Find(const SnapshotsIndex* index, const char* path, uint32_t* position);
// The existing or a new zeroed entry at its sorted place; NULL without memory.
SnapshotsIndexEntry* SnapshotsIndex_Upsert(SnapshotsIndex* index, const char* path);
void SnapshotsIndex_RemoveAt(SnapshotsIndex* index, uint32_t position);
// 0, -1 without memory.
int SnapshotsIndex_SetChunks(SnapshotsIndexEntry* entry, const SnapshotsChunkRef* chunks, uint32_t count);
// After the store accepted a snapshot: tombstones go, the rest is committed.
void SnapshotsIndex_Committed(SnapshotsIndex* index, const char* snapshotId, uint64_t time);
// First entry (neither tombstone nor changed) holding the chunk, with its offset and length.
SnapshotsIndexEntry* SnapshotsIndex_FindChunk(const SnapshotsIndex* index, const uint8_t hash[32], uint64_t* offset,
                                              uint32_t* length);
// One line of any length without its line feed: 1, 0 end of file, -1 no memory.
int SnapshotsIndex_ReadLine(FILE* file, char** buffer, size_t* capacity);
// 0 loaded, 1 started empty, -1 read failure (or a link in place of the
// index or a level of its folder).
int SnapshotsIndex_Load(SnapshotsIndex* index, const char* path, const char* server);
// Atomic (scratch "<path>.tmp", fsync, rename): 0 or -1 to -6 (-2 also for a
// link in place of a level of its folder).
int SnapshotsIndex_Save(const SnapshotsIndex* index, const char* path);

// 0, -1 the walk cannot be created.
int SnapshotsIndex_ScanBegin(SnapshotsIndex* index, SnapshotsScan* scan, const json_t* roots, const json_t* exclude,
                             uint64_t maxFileSize);
// 1 more to do, 0 done, -1 failure (no memory, or not scanning).
int SnapshotsIndex_ScanStep(SnapshotsIndex* index, SnapshotsScan* scan, uint32_t walkEntries, uint64_t byteBudget);
void SnapshotsIndex_ScanEnd(SnapshotsScan* scan);
