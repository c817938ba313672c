#pragma once
// Byte-order helpers: move numbers between variables and byte arrays in a stated
// order (big-endian by default, "LE" names little-endian). Readers take (bytes,
// address of the variable) and return the bytes consumed; writers take (address
// of the variable, bytes) and return the bytes written. No length checks: the
// caller guarantees room for the width.
#include <cstddef>
#include <cstdint>

size_t Memory_SetZero(void* p, size_t n);
size_t Memory_Set(void* p, uint8_t fill, size_t n);
size_t Memory_Copy(void* dst, const void* src, size_t n);
// Byte by byte from the first, so an overlapping forward copy repeats a pattern.
void Memory_CopyS(void* dst, size_t dstOffset, const void* src, size_t srcOffset, size_t n);
// Index of the first byte equal to `byte` within n bytes, -1 when none.
long Memory_Find(const void* p, uint8_t byte, size_t n);

int Memory_ParseUInt8(const void* src, uint8_t* value);
int Memory_ParseInt8(const void* src, int8_t* value);
int Memory_ParseUInt16(const void* src, uint16_t* value);
int Memory_ParseInt16(const void* src, int16_t* value);
int Memory_ParseUInt32(const void* src, uint32_t* value);
int Memory_ParseInt32(const void* src, int32_t* value);
int Memory_ParseUInt64(const void* src, uint64_t* value);
int Memory_ParseInt64(const void* src, int64_t* value);
int Memory_ParseFloat32(const void* src, float* value);
int Memory_ParseDouble64(const void* src, double* value);

int Memory_ParseUInt16LE(const void* src, uint16_t* value);
int Memory_ParseInt16LE(const void* src, int16_t* value);
int Memory_ParseUInt32LE(const void* src, uint32_t* value);
int Memory_ParseInt32LE(const void* src, int32_t* value);
int Memory_ParseUInt64LE(const void* src, uint64_t* value);
int Memory_ParseInt64LE(const void* src, int64_t* value);
int Memory_ParseRealFloat32LE(const void* src, float* value);

int Memory_UInt8ToBuffer(const uint8_t* value, void* dst);
int Memory_Int8ToBuffer(const int8_t* value, void* dst);
int Memory_UInt16ToBuffer(const uint16_t* value, void* dst);
int Memory_Int16ToBuffer(const int16_t* value, void* dst);
// Low three bytes (bits 23..0); bits 31..24 are ignored.
int Memory_UInt24ToBuffer(const uint32_t* value, void* dst);
int Memory_UInt32ToBuffer(const uint32_t* value, void* dst);
int Memory_Int32ToBuffer(const int32_t* value, void* dst);
int Memory_UInt64ToBuffer(const uint64_t* value, void* dst);
int Memory_Int64ToBuffer(const int64_t* value, void* dst);
int Memory_Float32ToBuffer(const float* value, void* dst);
int Memory_Double64ToBuffer(const double* value, void* dst);

int Memory_UInt16ToBufferLE(const uint16_t* value, void* dst);
int Memory_Int16ToBufferLE(const int16_t* value, void* dst);
int Memory_UInt24ToBufferLE(const uint32_t* value, void* dst);
int Memory_UInt32ToBufferLE(const uint32_t* value, void* dst);
int Memory_Int32ToBufferLE(const int32_t* value, void* dst);
int Memory_UInt64ToBufferLE(const uint64_t* value, void* dst);
int Memory_Int64ToBufferLE(const int64_t* value, void* dst);
