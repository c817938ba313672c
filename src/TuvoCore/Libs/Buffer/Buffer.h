#pragma once
// Byte buffer under every byte-packed format: separate read and write positions
// over one block that is either owned (allocator, optionally growing) or
// wrapped (a caller's fixed array, never freed or grown).
//
// Appends are always big-endian. Reads consume what they read; a read that
// finds too few unread bytes consumes nothing and returns 1.
// Invariant: data <= readPtr <= writePtr == data + length <= data + capacity,
//            unread == writePtr - readPtr.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Communication/ComID.h"
#include "Communication/ComValue.h"

#define BUFFER_DEFAULT_EXPAND 64

typedef struct Buffer {
  uint8_t* data;
  uint32_t capacity;
  uint8_t* writePtr;
  uint8_t* readPtr;
  uint32_t length;
  uint32_t unread;
  uint8_t owned;
  uint8_t autoGrow;
  int32_t littleEndian;  // nonzero: integer and float reads take little-endian data
  uint32_t expandSize;   // least bytes one growth adds
} Buffer;

// --- life cycle and positions -----------------------------------------------
int Buffer_Allocate(Buffer* b, uint32_t size, int grow);  // 0, -1 no memory
int Buffer_Set(Buffer* b, void* memory, uint32_t size);   // 0, -2 no memory given
void Buffer_Free(Buffer* b);
void Buffer_Reset(Buffer* b);
void Buffer_SetExandSize(Buffer* b, uint32_t n);
int Buffer_Expand(Buffer* b, uint32_t n);  // 0, -1 no memory, -2 not owned
int Buffer_ExpandTo(Buffer* b, uint32_t capacity);
int Buffer_ValidateSize(Buffer* b, uint32_t offset, uint32_t n);  // 0, -1
void Buffer_ResetRead(Buffer* b);
int Buffer_SetReadPtr(Buffer* b, const uint8_t* p);  // 0, -1 before data, -2 beyond written
int Buffer_SetReadAddress(Buffer* b, uint32_t offset);
uint8_t* Buffer_GetReadPtr(const Buffer* b);
uint32_t Buffer_GetReadAddress(const Buffer* b);
uint32_t Buffer_GetWriteAddress(const Buffer* b);
int Buffer_ReverseRead(Buffer* b, uint32_t n);
int Buffer_ForwardRead(Buffer* b, uint32_t n);    // 0, 1 fewer unread
int Buffer_ForwardWrite(Buffer* b, uint32_t n);   // 0, -1 beyond capacity
int Buffer_ReverseWrite(Buffer* b, uint32_t n);   // 0, -1 fewer written
int Buffer_PushDataForward(Buffer* b, uint32_t n);  // 0, -1 no room, -2 growth failed

// --- appending: 0, or -1 when the bytes do not fit / growth failed ----------
int Buffer_AddUInt8(Buffer* b, uint8_t v);
int Buffer_AddUChar(Buffer* b, unsigned char v);
int Buffer_AddInt8(Buffer* b, int8_t v);
int Buffer_AddChar(Buffer* b, char v);
int Buffer_AddBool(Buffer* b, int v);  // 1 when v is exactly 1, else 0
int Buffer_AddUInt16(Buffer* b, uint16_t v);
int Buffer_AddInt16(Buffer* b, int16_t v);
int Buffer_AddUInt32(Buffer* b, uint32_t v);
int Buffer_AddInt32(Buffer* b, int32_t v);
int Buffer_AddUInt64(Buffer* b, uint64_t v);
int Buffer_AddInt64(Buffer* b, int64_t v);
int Buffer_AddFloat(Buffer* b, float v);
int Buffer_AddDouble(Buffer* b, double v);
// 0, -1 full and not growing, -2 growth failed.
int Buffer_AddBuffer(Buffer* b, const void* bytes, uint32_t n);
int Buffer_AddString(Buffer* b, const char* text);  // text and its zero byte
int Buffer_AddBuffer_Debug(Buffer* b, const void* bytes, uint32_t n, const char* where);
int Buffer_AddString_Debug(Buffer* b, const char* text, const char* where);
// Text length; -1 format error, -2 no room and not growing, -3 growth failed,
// -4 format error on the second try. The zero after the text is not counted.
int Buffer_Addsprintf(Buffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Buffer_Addvsprintf(Buffer* b, const char* format, va_list args);
uint32_t Buffer_AddBufferFill(Buffer* b, const void* bytes, uint32_t n);  // count appended
int Buffer_AddComID(Buffer* b, const ComID* id);
int Buffer_AddComValue(Buffer* b, const ComValue* v);

// --- writing in place (positions and length unchanged; -1 outside capacity) --
int Buffer_WriteBuffer(Buffer* b, uint32_t offset, const void* bytes, uint32_t n);
int Buffer_WriteString(Buffer* b, uint32_t offset, const char* text);
int Buffer_WriteUInt8(Buffer* b, uint32_t offset, uint8_t v);
int Buffer_WriteUChar(Buffer* b, uint32_t offset, unsigned char v);
int Buffer_WriteInt8(Buffer* b, uint32_t offset, int8_t v);
int Buffer_WriteChar(Buffer* b, uint32_t offset, char v);
int Buffer_WriteBool(Buffer* b, uint32_t offset, int v);
int Buffer_WriteUInt16(Buffer* b, uint32_t offset, uint16_t v);
int Buffer_WriteInt16(Buffer* b, uint32_t offset, int16_t v);
int Buffer_WriteUInt32(Buffer* b, uint32_t offset, uint32_t v);
int Buffer_WriteInt32(Buffer* b, uint32_t offset, int32_t v);
int Buffer_WriteFloat(Buffer* b, uint32_t offset, float v);
int Buffer_WriteUInt64(Buffer* b, uint32_t offset, uint64_t v);
int Buffer_WriteInt64(Buffer* b, uint32_t offset, int64_t v);
int Buffer_WriteDouble(Buffer* b, uint32_t offset, double v);

// --- reading: 0, or 1 when too few bytes are unread (nothing consumed) -------
int Buffer_ReadUInt8(Buffer* b, uint8_t* v);
int Buffer_ReadInt8(Buffer* b, int8_t* v);
int Buffer_ReadBool(Buffer* b, uint8_t* v);  // true (1) only when the byte is 1
int Buffer_ReadUInt16(Buffer* b, uint16_t* v);
int Buffer_ReadInt16(Buffer* b, int16_t* v);
int Buffer_ReadUInt32(Buffer* b, uint32_t* v);
int Buffer_ReadInt32(Buffer* b, int32_t* v);
int Buffer_ReadUInt64(Buffer* b, uint64_t* v);
int Buffer_ReadInt64(Buffer* b, int64_t* v);
int Buffer_ReadFloat(Buffer* b, float* v);
int Buffer_ReadDouble(Buffer* b, double* v);  // always big-endian
uint32_t Buffer_ReadBuffer(Buffer* b, void* dst, uint32_t n);       // min(n, unread)
uint32_t Buffer_ReadBuffer_Peek(Buffer* b, void* dst, uint32_t n);  // without consuming
// Points text at the zero-terminated text at the read position and consumes it (0);
// without a zero byte in the unread bytes consumes them all, text NULL, 1.
int Buffer_ReadString(Buffer* b, const char** text);
// Copies up to and including the zero byte (0); when dst is full or the unread
// bytes end first, terminates dst and returns 1.
int Buffer_ReadStringBuffer(Buffer* b, char* dst, uint32_t dstSize);
int Buffer_ReadComID(Buffer* b, ComID* id);  // 0, -1 fewer than 16, -3 refused
// -2 nothing unread, -3 type code above 17 (type byte consumed), -1 truncated
// STRING/BOOL/BUFFER/UUID/E48ID/MAC, 1 truncated number or BUFFER length >= 130.
int Buffer_ReadComValue(Buffer* b, ComValue* v);
int Buffer_LoadFromBuffer(Buffer* b, ComValue* v);  // payload of a value whose type is set

// --- search, hash and files -------------------------------------------------
int Buffer_EndsWith(const Buffer* b, const void* bytes, uint32_t n);
// Moves the read position to the first hit within the unread bytes and returns
// it; NULL (position kept) when absent.
uint8_t* Buffer_FindString(Buffer* b, const char* text);
void Buffer_GetHash(const Buffer* b, uint8_t out[16]);  // MD5 of the written bytes
void Buffer_Print(const Buffer* b);                     // debugging; prints nothing
// 0, -1 open failed, -2 close failed, -3 a write made no progress.
int Buffer_WriteToFile(const Buffer* b, const char* path);
// 0, -1 open failed, -2 close failed, -3 a read or an append failed.
int Buffer_ReadFromFile(Buffer* b, const char* path);
