#include "NLog/NLog_Ring.h"

#include <cstring>

void NLogRing_Initialize(NLogRing* ring, uint8_t* data, uint32_t size) {
  ring->data = data;
  ring->size = size;
  ring->dropped = 0;
  NLogRing_Reset(ring);
}

void NLogRing_Reset(NLogRing* ring) {
  ring->head = 0;
  ring->tail = 0;
  ring->used = 0;
  ring->count = 0;
}

static uint8_t byteAt(const NLogRing* ring, uint32_t offset) { return ring->data[offset % ring->size]; }

static uint32_t lengthAt(const NLogRing* ring, uint32_t offset) {
  return (uint32_t)byteAt(ring, offset + 1) | ((uint32_t)byteAt(ring, offset + 2) << 8);
}

static void put(NLogRing* ring, const void* bytes, uint32_t n) {
  const uint8_t* b = (const uint8_t*)bytes;
  while (n > 0) {
    uint32_t room = ring->size - ring->head;
    uint32_t k = n < room ? n : room;
    memcpy(ring->data + ring->head, b, k);
    ring->head = (ring->head + k) % ring->size;
    b += k;
    n -= k;
  }
}

int NLogRing_Append(NLogRing* ring, int level, const char* text, uint32_t n, NLogRingAppend* what) {
  NLogRingAppend local;
  if (what == NULL) what = &local;
  what->evicted = 0;
  what->reset = 0;
  what->discarded = 0;
  if (ring == NULL || ring->data == NULL || ring->size == 0) return -1;
  if (n > 0xFFFF || (uint64_t)n + NLOG_RING_ENTRY_HEADER > ring->size || (text == NULL && n > 0)) {
    // Writing it would run over its own start.
    ring->dropped++;
    return -1;
  }
  while ((uint64_t)ring->used + n + NLOG_RING_ENTRY_HEADER > ring->size) {
    if (ring->count == 0 || ring->used < NLOG_RING_ENTRY_HEADER) {
      what->reset = 1;
      what->discarded = ring->count;
      NLogRing_Reset(ring);
      break;
    }
    uint32_t entry = lengthAt(ring, ring->tail) + NLOG_RING_ENTRY_HEADER;
    if (entry > ring->used) entry = ring->used;
    ring->tail = (ring->tail + entry) % ring->size;
    ring->used -= entry;
    ring->count--;
    ring->dropped++;
    what->evicted++;
  }
  uint8_t header[NLOG_RING_ENTRY_HEADER] = {(uint8_t)level, (uint8_t)(n & 0xFF), (uint8_t)(n >> 8)};
  put(ring, header, sizeof header);
  if (n > 0) put(ring, text, n);
  ring->used += n + NLOG_RING_ENTRY_HEADER;
  ring->count++;
  return 0;
}

uint32_t NLogRing_Read(const NLogRing* ring, uint32_t offset, uint32_t remaining, int* level, uint32_t* length,
                       char* out, uint32_t outSize) {
  if (ring == NULL || ring->size == 0 || remaining < NLOG_RING_ENTRY_HEADER) return 0;
  uint32_t n = lengthAt(ring, offset);
  if (n + NLOG_RING_ENTRY_HEADER > remaining) return 0;
  if (level != NULL) *level = (int)(int8_t)byteAt(ring, offset);
  if (length != NULL) *length = n;
  if (out != NULL && outSize > 0) {
    uint32_t k = n < outSize - 1 ? n : outSize - 1;
    uint32_t from = (offset + NLOG_RING_ENTRY_HEADER) % ring->size;
    uint32_t first = ring->size - from;
    if (first > k) first = k;
    memcpy(out, ring->data + from, first);
    memcpy(out + first, ring->data, k - first);
    out[k] = 0;
  }
  return n + NLOG_RING_ENTRY_HEADER;
}
