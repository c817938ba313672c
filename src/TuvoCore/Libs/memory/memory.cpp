#include "memory/memory.h"

#include <cstring>

namespace {

uint64_t ReadBE(const void* src, int width) {
  const uint8_t* p = (const uint8_t*)src;
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = (v << 8) | p[i];
  return v;
}

uint64_t ReadLE(const void* src, int width) {
  const uint8_t* p = (const uint8_t*)src;
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

int WriteBE(uint64_t v, void* dst, int width) {
  uint8_t* p = (uint8_t*)dst;
  for (int i = width - 1; i >= 0; i--) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
  return width;
}

int WriteLE(uint64_t v, void* dst, int width) {
  uint8_t* p = (uint8_t*)dst;
  for (int i = 0; i < width; i++) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
  return width;
}

}  // namespace

size_t Memory_SetZero(void* p, size_t n) {
  if (p && n) memset(p, 0, n);
  return n;
}

size_t Memory_Set(void* p, uint8_t fill, size_t n) {
  if (p && n) memset(p, fill, n);
  return n;
}

size_t Memory_Copy(void* dst, const void* src, size_t n) {
  if (dst && src && n) memmove(dst, src, n);
  return n;
}

void Memory_CopyS(void* dst, size_t dstOffset, const void* src, size_t srcOffset, size_t n) {
  if (!dst || !src) return;
  uint8_t* d = (uint8_t*)dst + dstOffset;
  const uint8_t* s = (const uint8_t*)src + srcOffset;
  for (size_t i = 0; i < n; i++) d[i] = s[i];
}

long Memory_Find(const void* p, uint8_t byte, size_t n) {
  if (!p) return -1;
  const uint8_t* b = (const uint8_t*)p;
  for (size_t i = 0; i < n; i++)
    if (b[i] == byte) return (long)i;
  return -1;
}

int Memory_ParseUInt8(const void* src, uint8_t* value) { *value = (uint8_t)ReadBE(src, 1); return 1; }
int Memory_ParseInt8(const void* src, int8_t* value) { *value = (int8_t)(uint8_t)ReadBE(src, 1); return 1; }
int Memory_ParseUInt16(const void* src, uint16_t* value) { *value = (uint16_t)ReadBE(src, 2); return 2; }
int Memory_ParseInt16(const void* src, int16_t* value) { *value = (int16_t)(uint16_t)ReadBE(src, 2); return 2; }
int Memory_ParseUInt32(const void* src, uint32_t* value) { *value = (uint32_t)ReadBE(src, 4); return 4; }
int Memory_ParseInt32(const void* src, int32_t* value) { *value = (int32_t)(uint32_t)ReadBE(src, 4); return 4; }
int Memory_ParseUInt64(const void* src, uint64_t* value) { *value = ReadBE(src, 8); return 8; }
int Memory_ParseInt64(const void* src, int64_t* value) { *value = (int64_t)ReadBE(src, 8); return 8; }

int Memory_ParseFloat32(const void* src, float* value) {
  uint32_t bits = (uint32_t)ReadBE(src, 4);
  memcpy(value, &bits, 4);
  return 4;
}

int Memory_ParseDouble64(const void* src, double* value) {
  uint64_t bits = ReadBE(src, 8);
  memcpy(value, &bits, 8);
  return 8;
}

int Memory_ParseUInt16LE(const void* src, uint16_t* value) { *value = (uint16_t)ReadLE(src, 2); return 2; }
int Memory_ParseInt16LE(const void* src, int16_t* value) { *value = (int16_t)(uint16_t)ReadLE(src, 2); return 2; }
int Memory_ParseUInt32LE(const void* src, uint32_t* value) { *value = (uint32_t)ReadLE(src, 4); return 4; }
int Memory_ParseInt32LE(const void* src, int32_t* value) { *value = (int32_t)(uint32_t)ReadLE(src, 4); return 4; }
int Memory_ParseUInt64LE(const void* src, uint64_t* value) { *value = ReadLE(src, 8); return 8; }
int Memory_ParseInt64LE(const void* src, int64_t* value) { *value = (int64_t)ReadLE(src, 8); return 8; }

int Memory_ParseRealFloat32LE(const void* src, float* value) {
  uint32_t bits = (uint32_t)ReadLE(src, 4);
  memcpy(value, &bits, 4);
  return 4;
}

int Memory_UInt8ToBuffer(const uint8_t* value, void* dst) { return WriteBE(*value, dst, 1); }
int Memory_Int8ToBuffer(const int8_t* value, void* dst) { return WriteBE((uint8_t)*value, dst, 1); }
int Memory_UInt16ToBuffer(const uint16_t* value, void* dst) { return WriteBE(*value, dst, 2); }
int Memory_Int16ToBuffer(const int16_t* value, void* dst) { return WriteBE((uint16_t)*value, dst, 2); }
int Memory_UInt24ToBuffer(const uint32_t* value, void* dst) { return WriteBE(*value & 0xFFFFFFu, dst, 3); }
int Memory_UInt32ToBuffer(const uint32_t* value, void* dst) { return WriteBE(*value, dst, 4); }
int Memory_Int32ToBuffer(const int32_t* value, void* dst) { return WriteBE((uint32_t)*value, dst, 4); }
int Memory_UInt64ToBuffer(const uint64_t* value, void* dst) { return WriteBE(*value, dst, 8); }
int Memory_Int64ToBuffer(const int64_t* value, void* dst) { return WriteBE((uint64_t)*value, dst, 8); }

int Memory_Float32ToBuffer(const float* value, void* dst) {
  uint32_t bits;
  memcpy(&bits, value, 4);
  return WriteBE(bits, dst, 4);
}

int Memory_Double64ToBuffer(const double* value, void* dst) {
  uint64_t bits;
  memcpy(&bits, value, 8);
  return WriteBE(bits, dst, 8);
}

int Memory_UInt16ToBufferLE(const uint16_t* value, void* dst) { return WriteLE(*value, dst, 2); }
int Memory_Int16ToBufferLE(const int16_t* value, void* dst) { return WriteLE((uint16_t)*value, dst, 2); }
int Memory_UInt24ToBufferLE(const uint32_t* value, void* dst) { return WriteLE(*value & 0xFFFFFFu, dst, 3); }
int Memory_UInt32ToBufferLE(const uint32_t* value, void* dst) { return WriteLE(*value, dst, 4); }
int Memory_Int32ToBufferLE(const int32_t* value, void* dst) { return WriteLE((uint32_t)*value, dst, 4); }
int Memory_UInt64ToBufferLE(const uint64_t* value, void* dst) { return WriteLE(*value, dst, 8); }
int Memory_Int64ToBufferLE(const int64_t* value, void* dst) { return WriteLE((uint64_t)*value, dst, 8); }
