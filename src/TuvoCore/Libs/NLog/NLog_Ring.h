#pragma once
// The byte ring the in-memory log sinks keep their lines in. Entries follow each
// other without gaps and wrap around the end byte by byte:
//   level (1 byte), text length n (2 bytes, low byte first), n text bytes.
// The owner supplies the storage; nothing here allocates. The RAM ring sink
// ("ramring") keeps 10240 bytes; the cloud stream sink ("vovi", module
// NLog_Sink_VOvi, 131072 bytes) numbers its entries and follows evictions
// through NLogRingAppend.
#include <cstdint>

#define NLOG_RING_ENTRY_HEADER 3

typedef struct NLogRing {
  uint8_t* data;
  uint32_t size;     // bytes of data
  uint32_t head;     // write offset
  uint32_t tail;     // offset of the oldest entry
  uint32_t used;     // bytes occupied
  uint32_t count;    // entries held
  uint32_t dropped;  // entries lost (evicted, refused)
} NLogRing;

// Takes the storage and empties the ring (every counter 0).
void NLogRing_Initialize(NLogRing* ring, uint8_t* data, uint32_t size);
// Empties the ring; dropped is kept.
void NLogRing_Reset(NLogRing* ring);

// What one append did to the entries already held, so that a sink numbering its
// entries can follow.
typedef struct NLogRingAppend {
  uint32_t evicted;    // oldest entries evicted one by one
  uint8_t reset;       // 1: the ring was found inconsistent and emptied
  uint32_t discarded;  // entries still counted when it was emptied
} NLogRingAppend;

// Appends one line of n characters, evicting the oldest entries until it fits.
// 0, or -1 when the line can never fit (it is refused and counted as dropped).
int NLogRing_Append(NLogRing* ring, int level, const char* text, uint32_t n, NLogRingAppend* what);

// The entry at offset (which must be an entry start) when at least its header and
// all of its text lie within `remaining` bytes: its size (header + n), the level,
// the text length n, and up to outSize - 1 characters of text copied into out
// (NUL-terminated; out may be NULL). 0 when the entry is not whole.
uint32_t NLogRing_Read(const NLogRing* ring, uint32_t offset, uint32_t remaining, int* level, uint32_t* length,
                       char* out, uint32_t outSize);
