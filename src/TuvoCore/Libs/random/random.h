#pragma once
// Small pseudo-random helpers (standard library generator and libuuid). Not for
// keys, salts, IVs or session ids: those come from the cryptographic sources.
#include <cstddef>
#include <cstdint>

// Monotonic ms with which rand() was seeded; 0 = not seeded yet.
extern uint64_t g_LastRandomSeedNumber;

// min + rand() mod (max - min): max itself is never returned. min when max
// equals min or is min - 1. Seeds the generator on first use.
uint8_t getRandomUInt8(uint8_t min, uint8_t max);
uint16_t getRandomUInt16(uint16_t min, uint16_t max);
// min when max equals min, 0.0 when max is below min, else a value in [min, max).
float getRandomFloat(float min, float max);
// n bytes from fresh libuuid random uuids, bytes 0 to 14 of each. 0.
int generateRandom(void* buffer, size_t n);
// n bytes of rand() values (low byte each). 0.
int Random_Buffer(void* buffer, size_t n);
// 8 bytes: high half of the monotonic ms count, two random 16-bit values, mixed.
void GenerateUniqueID(uint8_t out[8]);
