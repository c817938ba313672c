#include "WAllocator/WAllocator.h"

#include <cstdlib>
#include <cstring>

// Negative: no failures; otherwise the number of allocations still granted.
static int32_t s_FailAfter = -1;

static bool Granted(void) {
  if (s_FailAfter < 0) return true;
  if (s_FailAfter == 0) return false;
  s_FailAfter--;
  return true;
}

void WAllocator_FailAfter(int32_t n) { s_FailAfter = n < 0 ? -1 : n; }

void* WAllocator_Alloc(size_t size) { return Granted() ? malloc(size) : NULL; }

void* WAllocator_Calloc(size_t size) { return Granted() ? calloc(1, size) : NULL; }

void WAllocator_Free(void* p) {
  if (p != NULL) free(p);
}

int WAllocator_Realloc(void** p, size_t oldLength, size_t newSize) {
  if (p == NULL) return -1;
  if (oldLength >= newSize) return 0;
  void* n = WAllocator_Alloc(newSize);
  if (n == NULL) return -1;
  if (*p != NULL && oldLength > 0) memcpy(n, *p, oldLength);
  free(*p);
  *p = n;
  return 0;
}

void* wAlloc(size_t size) { return WAllocator_Alloc(size); }

void* wRealloc(void* p, size_t size) { return Granted() ? realloc(p, size) : NULL; }

void* wCalloc(size_t count, size_t size) {
  size_t total;
  // The product is checked without wrapping: two large factors must not slip
  // through as a small block.
  if (__builtin_mul_overflow(count, size, &total) || total > 0xFFFFFFFFull) return NULL;
  return Granted() ? calloc(count, size) : NULL;
}

void wFree(void* p) { WAllocator_Free(p); }
