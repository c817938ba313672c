#include "WAllocator/WAllocator.h"

#include <cstdlib>
#include <cstring>

void* WAllocator_Alloc(size_t size) { return malloc(size); }

void* WAllocator_Calloc(size_t size) { return calloc(1, size); }

void WAllocator_Free(void* p) {
  if (p != NULL) free(p);
}

int WAllocator_Realloc(void** p, size_t oldLength, size_t newSize) {
  if (p == NULL) return -1;
  if (oldLength >= newSize) return 0;
  void* n = malloc(newSize);
  if (n == NULL) return -1;
  if (*p != NULL && oldLength > 0) memcpy(n, *p, oldLength);
  free(*p);
  *p = n;
  return 0;
}

void* wAlloc(size_t size) { return WAllocator_Alloc(size); }

void* wRealloc(void* p, size_t size) { return realloc(p, size); }

void* wCalloc(size_t count, size_t size) {
  uint64_t total = (uint64_t)count * (uint64_t)size;
  if (total > 0xFFFFFFFFull) return NULL;
  return calloc(count, size);
}

void wFree(void* p) { WAllocator_Free(p); }
