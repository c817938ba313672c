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
void* wCalloc(size_t count, size_t size);
void wFree(void* p);
