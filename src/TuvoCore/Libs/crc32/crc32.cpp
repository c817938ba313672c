#include "crc32/crc32.h"

#include <zlib.h>

namespace {

struct Table {
  uint32_t v[256];
  constexpr Table() : v() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t r = i;
      for (int k = 0; k < 8; k++) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
      v[i] = r;
    }
  }
};

constexpr Table kTable;

}  // namespace

const uint32_t crc32_table[256] = {
#define E(i) kTable.v[i]
#define R8(b) E(b), E(b + 1), E(b + 2), E(b + 3), E(b + 4), E(b + 5), E(b + 6), E(b + 7)
#define R64(b) R8(b), R8(b + 8), R8(b + 16), R8(b + 24), R8(b + 32), R8(b + 40), R8(b + 48), R8(b + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef E
};

// zlib's own routine does the work (same register rule, faster loop); the table
// stays for the formats that name it.
uint32_t crc32(uint32_t previous, const void* data, size_t length) {
  if (data == NULL || length == 0) return previous;
  return (uint32_t)crc32_z(previous, (const Bytef*)data, length);
}
