#pragma once
// Standard 32-bit checksum (CRC-32/ISO-HDLC). Start from 0; pass a previous
// result to continue it over the next piece.
#include <cstddef>
#include <cstdint>

extern const uint32_t crc32_table[256];

uint32_t crc32(uint32_t previous, const void* data, size_t length);
