#pragma once
// Single-bit helpers for flag bytes and 16-bit words. Bit 0 is the least
// significant bit.
#include <cstddef>
#include <cstdint>

// Bit n (0..31) of value: 0 or 1.
int BitHelper_GetBit(int32_t value, int n);
// Sets bit n (0..7) of *byte when on is exactly 1, clears it for any other value.
void BitHelper_SetBit(uint8_t* byte, int n, int on);
int BitHelper_GetBit16(uint16_t value, int n);
void BitHelper_SetBit16(uint16_t* word, int n, int on);
// Debugging aid: builds the bit text of the bytes and discards it.
void BitHelper_printfBits(const void* data, size_t n);
// 1 when this machine stores numbers least significant byte first (the device: 0).
int isLittleEndian(void);
