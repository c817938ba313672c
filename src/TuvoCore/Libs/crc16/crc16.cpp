#include "crc16/crc16.h"

namespace {

constexpr uint32_t TableEntry(uint32_t i) {
  uint32_t r = i;
  for (int k = 0; k < 8; k++) r = (r & 1u) ? (r >> 1) ^ 0x8408u : (r >> 1);
  return r & 0xFFFFu;
}

struct Table {
  uint32_t v[256];
  constexpr Table() : v() {
    for (uint32_t i = 0; i < 256; i++) v[i] = TableEntry(i);
  }
};

constexpr Table kTable;

// Slicing by eight: slice[k][b] is the register change of byte b followed by k
// zero bytes, so eight bytes fold into the register with eight look-ups and no
// dependency between them. Bytes are loaded one by one, so the result does not
// depend on the processor's byte order.
struct Slices {
  uint16_t v[8][256];
  constexpr Slices() : v() {
    for (uint32_t i = 0; i < 256; i++) v[0][i] = (uint16_t)kTable.v[i];
    for (int k = 1; k < 8; k++)
      for (uint32_t i = 0; i < 256; i++) v[k][i] = (uint16_t)((v[k - 1][i] >> 8) ^ v[0][v[k - 1][i] & 0xFFu]);
  }
};

constexpr Slices kSlices;

}  // namespace

const uint32_t crc16_table[256] = {
#define E(i) kTable.v[i]
#define R8(b) E(b), E(b + 1), E(b + 2), E(b + 3), E(b + 4), E(b + 5), E(b + 6), E(b + 7)
#define R64(b) R8(b), R8(b + 8), R8(b + 16), R8(b + 24), R8(b + 32), R8(b + 40), R8(b + 48), R8(b + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef E
};

uint16_t crc16(uint16_t init, const void* data, size_t length) {
  const uint8_t* p = (const uint8_t*)data;
  uint16_t reg = init;
  if (p) {
    const uint16_t(*t)[256] = kSlices.v;
    for (; length >= 8; length -= 8, p += 8) {
      reg = (uint16_t)(t[7][(p[0] ^ reg) & 0xFFu] ^ t[6][(p[1] ^ (reg >> 8)) & 0xFFu] ^ t[5][p[2]] ^ t[4][p[3]] ^
                       t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (size_t i = 0; i < length; i++) reg = (uint16_t)((reg >> 8) ^ t[0][(reg ^ p[i]) & 0xFFu]);
  }
  return (uint16_t)(~reg & init);
}

uint16_t crc16_no_table(uint16_t reg, const void* data, size_t length) {
  const uint8_t* p = (const uint8_t*)data;
  if (!p) return reg;
  for (size_t i = 0; i < length; i++) {
    reg ^= (uint16_t)(p[i] << 8);
    for (int k = 0; k < 8; k++) reg = (reg & 0x8000u) ? (uint16_t)((reg << 1) ^ 0x1021u) : (uint16_t)(reg << 1);
  }
  return reg;
}
