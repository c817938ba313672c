#pragma once
// 16-bit checksum of framed messages and stored records. Each format names the
// initial value it uses; that value both seeds the register and masks the result.
#include <cstddef>
#include <cstdint>

// Reflected CCITT table (polynomial 0x8408) in the low 16 bits; upper bits 0.
extern const uint32_t crc16_table[256];

// Table CRC: register = init, one table step per byte, result (NOT register) AND init.
// With 0xFFFF this is CRC-16/X-25. Worked eight bytes at a time (slicing by
// eight), with exactly the register of the byte-by-byte rule.
uint16_t crc16(uint16_t init, const void* data, size_t length);

// Bitwise CRC with polynomial 0x1021, most significant bit first, no final
// inversion (0xFFFF: CRC-16/IBM-3740, 0: CRC-16/XMODEM).
uint16_t crc16_no_table(uint16_t reg, const void* data, size_t length);
