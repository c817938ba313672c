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
    for (size_t i = 0; i < length; i++)
      reg = (uint16_t)((reg >> 8) ^ (crc16_table[(reg ^ p[i]) & 0xFFu] & 0xFFFFu));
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
