#pragma once
// Every heap block of the program is taken and given back here.
#include <cstddef>
#include <cstdint>

void* WAllocator_Alloc(size_t size);
void* WAllocator_Calloc(size_t size);
void WAllocator_Free(void* p);
// Grow-only: copies oldLength bytes into a new block of newSize bytes.
// 0 done (or nothing to do), -1 without memory (block and pointer unchanged).
int WAllocator_Realloc(void** p, size_t oldLength, size_t newSize);

void* wAlloc(size_t size);
void* wRealloc(void* p, size_t size);
// NULL also when count x size does not fit in 32 bits.
void* wCalloc(size_t count, size_t size);
void wFree(void* p);

// Tests: let `n` more allocations succeed, then make every following one fail
// as an exhausted heap would, until called again with a negative n (the default).
void WAllocator_FailAfter(int32_t n);
