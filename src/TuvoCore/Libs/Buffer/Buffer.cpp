#include "Buffer/Buffer.h"

#include <cstdio>
#include <cstring>

#include "WAllocator/WAllocator.h"
#include "hex/hex.h"
#include "md5/md5.h"
#include "memory/memory.h"

namespace {

uint32_t FreeRoom(const Buffer* b) { return b->capacity - b->length; }

uint32_t ReadOffset(const Buffer* b) { return (uint32_t)(b->readPtr - b->data); }

// Makes room for n more appended bytes: 0, -1 no room and not growing, -2 growth failed.
int Reserve(Buffer* b, uint32_t n) {
  if (FreeRoom(b) >= n) return 0;
  if (!b->autoGrow) return -1;
  return Buffer_Expand(b, n) == 0 ? 0 : -2;
}

// Appends n bytes that are known to fit.
void Put(Buffer* b, const void* bytes, uint32_t n) {
  if (n == 0) return;
  memcpy(b->writePtr, bytes, n);
  b->writePtr += n;
  b->length += n;
  b->unread += n;
}

// Appends a fixed-width field: 0, -1.
int AddFixed(Buffer* b, const uint8_t* bytes, uint32_t n) {
  if (!b) return -1;
  if (Reserve(b, n) != 0) return -1;
  Put(b, bytes, n);
  return 0;
}

// Writes n bytes at offset within the capacity: n, -1.
int WriteAt(Buffer* b, uint32_t offset, const void* bytes, uint32_t n) {
  if (!b || (!bytes && n > 0)) return -1;
  if (Buffer_ValidateSize(b, offset, n) != 0) return -1;
  if (n) memcpy(b->data + offset, bytes, n);
  return (int)n;
}

// Takes n unread bytes off the front: 0, 1 when fewer are unread.
int Take(Buffer* b, void* out, uint32_t n) {
  if (!b || b->unread < n) return 1;
  if (n) memcpy(out, b->readPtr, n);
  b->readPtr += n;
  b->unread -= n;
  return 0;
}

// Bytes of a value on the wire (type byte included); -1 for a value that
// cannot be sent.
int WireSize(const ComValue* v) {
  switch (v->type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: return 1;
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: return 2;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return 3;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT: return 5;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: return 9;
    case ComValue_Type_STRING: return 1 + (int)strnlen(v->payload.text, 127) + 1;
    case ComValue_Type_BUFFER: return v->size > COMVALUE_DATA_SIZE ? -1 : 2 + v->size;
    case ComValue_Type_UUID: return 17;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return 7;
    default: return -1;
  }
}

}  // namespace

// --- life cycle and positions -----------------------------------------------

int Buffer_Allocate(Buffer* b, uint32_t size, int grow) {
  if (!b) return -1;
  memset(b, 0, sizeof(*b));
  // Never a NULL block, so positions are always valid pointers.
  uint8_t* block = (uint8_t*)WAllocator_Alloc(size ? size : 1);
  if (!block) return -1;
  b->data = block;
  b->capacity = size;
  b->writePtr = block;
  b->readPtr = block;
  b->owned = 1;
  b->autoGrow = grow ? 1 : 0;
  b->expandSize = BUFFER_DEFAULT_EXPAND;
  return 0;
}

int Buffer_Set(Buffer* b, void* memory, uint32_t size) {
  if (!b) return -1;
  memset(b, 0, sizeof(*b));  // empty even when refused: holders free it on every path
  if (!memory) return -2;
  b->data = (uint8_t*)memory;
  b->capacity = size;
  b->writePtr = b->data;
  b->readPtr = b->data;
  return 0;
}

void Buffer_Free(Buffer* b) {
  if (!b) return;
  if (b->owned && b->data) {
    WAllocator_Free(b->data);
    b->data = NULL;
    b->owned = 0;
  }
  b->capacity = 0;
  b->length = 0;
  b->unread = 0;
  b->writePtr = b->data;
  b->readPtr = b->data;
}

void Buffer_Reset(Buffer* b) {
  if (!b) return;
  b->length = 0;
  b->unread = 0;
  b->writePtr = b->data;
  b->readPtr = b->data;
}

void Buffer_SetExandSize(Buffer* b, uint32_t n) {
  if (b) b->expandSize = n;
}

int Buffer_Expand(Buffer* b, uint32_t n) {
  if (!b) return -1;
  if (!b->owned) return -2;
  uint32_t grow = n > b->expandSize ? n : b->expandSize;
  if (grow == 0) return 0;
  uint64_t wanted = (uint64_t)b->capacity + grow;
  if (wanted > UINT32_MAX) return -1;
  uint8_t* block = (uint8_t*)WAllocator_Alloc((size_t)wanted);
  if (!block) return -1;
  uint32_t readOffset = 0;
  // Only a buffer that has its block can hold bytes: a freed or emptied one
  // has neither block nor length.
  if (b->data != NULL) {
    readOffset = ReadOffset(b);
    memcpy(block, b->data, b->length);
  }
  WAllocator_Free(b->data);
  b->data = block;
  b->capacity = (uint32_t)wanted;
  b->writePtr = block + b->length;
  b->readPtr = block + readOffset;
  return 0;
}

int Buffer_ExpandTo(Buffer* b, uint32_t capacity) {
  if (!b) return -1;
  if (b->capacity >= capacity) return 0;
  return Buffer_Expand(b, capacity - b->capacity);
}

int Buffer_ValidateSize(Buffer* b, uint32_t offset, uint32_t n) {
  if (!b) return -1;
  uint64_t end = (uint64_t)offset + n;
  if (end <= b->capacity) return 0;
  if (!b->autoGrow || end > UINT32_MAX) return -1;
  return Buffer_Expand(b, (uint32_t)(end - b->capacity)) == 0 ? 0 : -1;
}

void Buffer_ResetRead(Buffer* b) {
  if (!b) return;
  b->readPtr = b->data;
  b->unread = b->length;
}

int Buffer_SetReadPtr(Buffer* b, const uint8_t* p) {
  if (!b || p < b->data) return -1;
  if (p > b->writePtr) return -2;
  b->readPtr = b->data + (p - b->data);
  b->unread = (uint32_t)(b->writePtr - b->readPtr);
  return 0;
}

int Buffer_SetReadAddress(Buffer* b, uint32_t offset) {
  if (!b) return -1;
  // Kept within the written bytes so the positions stay consistent.
  if (offset > b->length) offset = b->length;
  b->readPtr = b->data + offset;
  b->unread = b->length - offset;
  return 0;
}

uint8_t* Buffer_GetReadPtr(const Buffer* b) { return b ? b->readPtr : NULL; }

uint32_t Buffer_GetReadAddress(const Buffer* b) { return b ? ReadOffset(b) : 0; }

uint32_t Buffer_GetWriteAddress(const Buffer* b) { return b ? b->length : 0; }

int Buffer_ReverseRead(Buffer* b, uint32_t n) {
  if (!b) return -1;
  uint32_t offset = ReadOffset(b);
  if (n > offset) n = offset;
  b->readPtr -= n;
  b->unread += n;
  return 0;
}

int Buffer_ForwardRead(Buffer* b, uint32_t n) {
  if (!b || b->unread < n) return 1;
  b->readPtr += n;
  b->unread -= n;
  return 0;
}

int Buffer_ForwardWrite(Buffer* b, uint32_t n) {
  if (!b || FreeRoom(b) < n) return -1;
  b->writePtr += n;
  b->length += n;
  b->unread += n;
  return 0;
}

int Buffer_ReverseWrite(Buffer* b, uint32_t n) {
  if (!b || b->length < n) return -1;
  b->writePtr -= n;
  b->length -= n;
  b->unread = b->unread > n ? b->unread - n : 0;
  if (b->readPtr > b->writePtr) b->readPtr = b->writePtr;
  return 0;
}

int Buffer_PushDataForward(Buffer* b, uint32_t n) {
  if (!b) return -1;
  if (n == 0) return 0;
  if (FreeRoom(b) < n) {
    if (!b->autoGrow) return -1;
    if (Buffer_Expand(b, n) != 0) return -2;
  }
  uint32_t readOffset = ReadOffset(b);
  if (b->length) memmove(b->data + n, b->data, b->length);
  memset(b->data, 0, n);
  b->length += n;
  b->writePtr = b->data + b->length;
  b->readPtr = b->data + readOffset;
  b->unread = b->length - readOffset;
  return 0;
}

// --- appending ----------------------------------------------------------------

int Buffer_AddUInt8(Buffer* b, uint8_t v) { return AddFixed(b, &v, 1); }

int Buffer_AddUChar(Buffer* b, unsigned char v) { return AddFixed(b, &v, 1); }

int Buffer_AddInt8(Buffer* b, int8_t v) {
  uint8_t x = (uint8_t)v;
  return AddFixed(b, &x, 1);
}

int Buffer_AddChar(Buffer* b, char v) {
  uint8_t x = (uint8_t)v;
  return AddFixed(b, &x, 1);
}

int Buffer_AddBool(Buffer* b, int v) {
  uint8_t x = v == 1 ? 1 : 0;
  return AddFixed(b, &x, 1);
}

int Buffer_AddUInt16(Buffer* b, uint16_t v) {
  uint8_t x[2];
  Memory_UInt16ToBuffer(&v, x);
  return AddFixed(b, x, 2);
}

int Buffer_AddInt16(Buffer* b, int16_t v) {
  uint8_t x[2];
  Memory_Int16ToBuffer(&v, x);
  return AddFixed(b, x, 2);
}

int Buffer_AddUInt32(Buffer* b, uint32_t v) {
  uint8_t x[4];
  Memory_UInt32ToBuffer(&v, x);
  return AddFixed(b, x, 4);
}

int Buffer_AddInt32(Buffer* b, int32_t v) {
  uint8_t x[4];
  Memory_Int32ToBuffer(&v, x);
  return AddFixed(b, x, 4);
}

int Buffer_AddUInt64(Buffer* b, uint64_t v) {
  uint8_t x[8];
  Memory_UInt64ToBuffer(&v, x);
  return AddFixed(b, x, 8);
}

int Buffer_AddInt64(Buffer* b, int64_t v) {
  uint8_t x[8];
  Memory_Int64ToBuffer(&v, x);
  return AddFixed(b, x, 8);
}

int Buffer_AddFloat(Buffer* b, float v) {
  uint8_t x[4];
  Memory_Float32ToBuffer(&v, x);
  return AddFixed(b, x, 4);
}

int Buffer_AddDouble(Buffer* b, double v) {
  uint8_t x[8];
  Memory_Double64ToBuffer(&v, x);
  return AddFixed(b, x, 8);
}

int Buffer_AddBuffer(Buffer* b, const void* bytes, uint32_t n) {
  if (!b) return -1;
  if (n == 0) return 0;
  if (!bytes) return -1;
  int r = Reserve(b, n);
  if (r != 0) return r;
  Put(b, bytes, n);
  return 0;
}

int Buffer_AddString(Buffer* b, const char* text) {
  if (!b || !text) return -1;
  size_t n = strlen(text) + 1;
  if (n > UINT32_MAX) return -1;
  return Buffer_AddBuffer(b, text, (uint32_t)n);
}

int Buffer_AddBuffer_Debug(Buffer* b, const void* bytes, uint32_t n, const char* where) {
  (void)where;
  return Buffer_AddBuffer(b, bytes, n);
}

int Buffer_AddString_Debug(Buffer* b, const char* text, const char* where) {
  (void)where;
  return Buffer_AddString(b, text);
}

int Buffer_Addvsprintf(Buffer* b, const char* format, va_list args) {
  if (!b || !format) return -1;
  va_list measure;
  va_copy(measure, args);
  int n = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (n < 0) return -1;
  if ((uint64_t)n + 1 > FreeRoom(b)) {
    if (!b->autoGrow) return -2;
    if ((uint64_t)n + 1 > UINT32_MAX || Buffer_Expand(b, (uint32_t)n + 1) != 0) return -3;
  }
  va_list write;
  va_copy(write, args);
  int m = vsnprintf((char*)b->writePtr, FreeRoom(b), format, write);
  va_end(write);
  if (m < 0 || m != n) return -4;
  b->writePtr += n;
  b->length += (uint32_t)n;
  b->unread += (uint32_t)n;
  return n;
}

int Buffer_Addsprintf(Buffer* b, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = Buffer_Addvsprintf(b, format, args);
  va_end(args);
  return r;
}

uint32_t Buffer_AddBufferFill(Buffer* b, const void* bytes, uint32_t n) {
  if (!b || !bytes) return 0;
  uint32_t k = n < FreeRoom(b) ? n : FreeRoom(b);
  Put(b, bytes, k);
  return k;
}

int Buffer_AddComID(Buffer* b, const ComID* id) {
  if (!b || !id) return -1;
  uint8_t packed[COMID_PACKED_SIZE];
  ComID_Pack(id, packed);
  return AddFixed(b, packed, COMID_PACKED_SIZE);
}

int Buffer_AddComValue(Buffer* b, const ComValue* v) {
  if (!b || !v) return -1;
  int total = WireSize(v);
  if (total < 0) return -3;
  // Room for the whole value first, so a refusal appends nothing.
  if (Reserve(b, (uint32_t)total) != 0) return -1;
  uint8_t wire[2 + COMVALUE_DATA_SIZE];
  wire[0] = v->type;
  const uint8_t* p = v->payload.bytes;
  switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: wire[1] = v->payload.ui8; break;
    case ComValue_Type_BOOL: wire[1] = v->payload.b == 1 ? 1 : 0; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Memory_UInt16ToBuffer(&v->payload.ui16, wire + 1); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: Memory_UInt32ToBuffer(&v->payload.ui32, wire + 1); break;
    case ComValue_Type_FLOAT: Memory_Float32ToBuffer(&v->payload.f, wire + 1); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: Memory_UInt64ToBuffer(&v->payload.ui64, wire + 1); break;
    case ComValue_Type_DOUBLE: Memory_Double64ToBuffer(&v->payload.d, wire + 1); break;
    case ComValue_Type_STRING:
      memcpy(wire + 1, p, (size_t)total - 2);
      wire[total - 1] = 0;
      break;
    case ComValue_Type_BUFFER:
      wire[1] = v->size;
      if (v->size) memcpy(wire + 2, p, v->size);
      break;
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: memcpy(wire + 1, p, (size_t)total - 1); break;
    default: break;  // NONE and IP: the type byte alone
  }
  Put(b, wire, (uint32_t)total);
  return 0;
}

// --- writing in place -----------------------------------------------------------

int Buffer_WriteBuffer(Buffer* b, uint32_t offset, const void* bytes, uint32_t n) {
  return WriteAt(b, offset, bytes, n);
}

int Buffer_WriteString(Buffer* b, uint32_t offset, const char* text) {
  if (!text) return -1;
  size_t n = strlen(text) + 1;
  if (n > UINT32_MAX) return -1;
  return WriteAt(b, offset, text, (uint32_t)n);
}

int Buffer_WriteUInt8(Buffer* b, uint32_t offset, uint8_t v) { return WriteAt(b, offset, &v, 1); }

int Buffer_WriteUChar(Buffer* b, uint32_t offset, unsigned char v) { return WriteAt(b, offset, &v, 1); }

int Buffer_WriteInt8(Buffer* b, uint32_t offset, int8_t v) {
  uint8_t x = (uint8_t)v;
  return WriteAt(b, offset, &x, 1);
}

int Buffer_WriteChar(Buffer* b, uint32_t offset, char v) {
  uint8_t x = (uint8_t)v;
  return WriteAt(b, offset, &x, 1);
}

int Buffer_WriteBool(Buffer* b, uint32_t offset, int v) {
  uint8_t x = v == 1 ? 1 : 0;
  return WriteAt(b, offset, &x, 1);
}

int Buffer_WriteUInt16(Buffer* b, uint32_t offset, uint16_t v) {
  uint8_t x[2];
  Memory_UInt16ToBuffer(&v, x);
  return WriteAt(b, offset, x, 2);
}

int Buffer_WriteInt16(Buffer* b, uint32_t offset, int16_t v) {
  uint8_t x[2];
  Memory_Int16ToBuffer(&v, x);
  return WriteAt(b, offset, x, 2);
}

int Buffer_WriteUInt32(Buffer* b, uint32_t offset, uint32_t v) {
  uint8_t x[4];
  Memory_UInt32ToBuffer(&v, x);
  return WriteAt(b, offset, x, 4);
}

int Buffer_WriteInt32(Buffer* b, uint32_t offset, int32_t v) {
  uint8_t x[4];
  Memory_Int32ToBuffer(&v, x);
  return WriteAt(b, offset, x, 4);
}

int Buffer_WriteFloat(Buffer* b, uint32_t offset, float v) {
  uint8_t x[4];
  Memory_Float32ToBuffer(&v, x);
  return WriteAt(b, offset, x, 4);
}

int Buffer_WriteUInt64(Buffer* b, uint32_t offset, uint64_t v) {
  uint8_t x[8];
  Memory_UInt64ToBuffer(&v, x);
  return WriteAt(b, offset, x, 8);
}

int Buffer_WriteInt64(Buffer* b, uint32_t offset, int64_t v) {
  uint8_t x[8];
  Memory_Int64ToBuffer(&v, x);
  return WriteAt(b, offset, x, 8);
}

int Buffer_WriteDouble(Buffer* b, uint32_t offset, double v) {
  uint8_t x[8];
  Memory_Double64ToBuffer(&v, x);
  return WriteAt(b, offset, x, 8);
}

// --- reading --------------------------------------------------------------------

int Buffer_ReadUInt8(Buffer* b, uint8_t* v) {
  uint8_t x[1];
  if (!v || Take(b, x, 1)) return 1;
  *v = x[0];
  return 0;
}

int Buffer_ReadInt8(Buffer* b, int8_t* v) {
  uint8_t x[1];
  if (!v || Take(b, x, 1)) return 1;
  *v = (int8_t)x[0];
  return 0;
}

int Buffer_ReadBool(Buffer* b, uint8_t* v) {
  uint8_t x[1];
  if (!v || Take(b, x, 1)) return 1;
  *v = x[0] == 1 ? 1 : 0;
  return 0;
}

int Buffer_ReadUInt16(Buffer* b, uint16_t* v) {
  uint8_t x[2];
  if (!v || Take(b, x, 2)) return 1;
  if (b->littleEndian) Memory_ParseUInt16LE(x, v);
  else Memory_ParseUInt16(x, v);
  return 0;
}

int Buffer_ReadInt16(Buffer* b, int16_t* v) {
  uint8_t x[2];
  if (!v || Take(b, x, 2)) return 1;
  if (b->littleEndian) Memory_ParseInt16LE(x, v);
  else Memory_ParseInt16(x, v);
  return 0;
}

int Buffer_ReadUInt32(Buffer* b, uint32_t* v) {
  uint8_t x[4];
  if (!v || Take(b, x, 4)) return 1;
  if (b->littleEndian) Memory_ParseUInt32LE(x, v);
  else Memory_ParseUInt32(x, v);
  return 0;
}

int Buffer_ReadInt32(Buffer* b, int32_t* v) {
  uint8_t x[4];
  if (!v || Take(b, x, 4)) return 1;
  if (b->littleEndian) Memory_ParseInt32LE(x, v);
  else Memory_ParseInt32(x, v);
  return 0;
}

int Buffer_ReadUInt64(Buffer* b, uint64_t* v) {
  uint8_t x[8];
  if (!v || Take(b, x, 8)) return 1;
  if (b->littleEndian) Memory_ParseUInt64LE(x, v);
  else Memory_ParseUInt64(x, v);
  return 0;
}

int Buffer_ReadInt64(Buffer* b, int64_t* v) {
  uint8_t x[8];
  if (!v || Take(b, x, 8)) return 1;
  if (b->littleEndian) Memory_ParseInt64LE(x, v);
  else Memory_ParseInt64(x, v);
  return 0;
}

int Buffer_ReadFloat(Buffer* b, float* v) {
  uint8_t x[4];
  if (!v || Take(b, x, 4)) return 1;
  if (b->littleEndian) Memory_ParseRealFloat32LE(x, v);
  else Memory_ParseFloat32(x, v);
  return 0;
}

int Buffer_ReadDouble(Buffer* b, double* v) {
  uint8_t x[8];
  if (!v || Take(b, x, 8)) return 1;
  Memory_ParseDouble64(x, v);
  return 0;
}

uint32_t Buffer_ReadBuffer(Buffer* b, void* dst, uint32_t n) {
  if (!b || !dst) return 0;
  uint32_t k = n < b->unread ? n : b->unread;
  Take(b, dst, k);
  return k;
}

uint32_t Buffer_ReadBuffer_Peek(Buffer* b, void* dst, uint32_t n) {
  if (!b || !dst || n == 0 || b->unread == 0) return 0;
  uint32_t k = n < b->unread ? n : b->unread;
  memcpy(dst, b->readPtr, k);
  return k;
}

int Buffer_ReadString(Buffer* b, const char** text) {
  if (!b) return 1;
  const uint8_t* zero = b->unread ? (const uint8_t*)memchr(b->readPtr, 0, b->unread) : NULL;
  if (!zero) {
    b->readPtr += b->unread;
    b->unread = 0;
    if (text) *text = NULL;
    return 1;
  }
  if (text) *text = (const char*)b->readPtr;
  uint32_t n = (uint32_t)(zero - b->readPtr) + 1;
  b->readPtr += n;
  b->unread -= n;
  return 0;
}

int Buffer_ReadStringBuffer(Buffer* b, char* dst, uint32_t dstSize) {
  if (!b || !dst || dstSize == 0) return 1;
  uint32_t i = 0;
  for (;;) {
    if (i + 1 >= dstSize || b->unread == 0) {
      dst[i] = '\0';
      return 1;
    }
    char c = (char)*b->readPtr++;
    b->unread--;
    dst[i++] = c;
    if (c == '\0') return 0;
  }
}

int Buffer_ReadComID(Buffer* b, ComID* id) {
  if (!b || !id || b->unread < COMID_PACKED_SIZE) return -1;
  if (!ComID_Unpack(b->readPtr, id)) return -3;
  b->readPtr += COMID_PACKED_SIZE;
  b->unread -= COMID_PACKED_SIZE;
  return 0;
}

int Buffer_ReadComValue(Buffer* b, ComValue* v) {
  if (!b || !v) return -1;
  if (b->unread == 0) return -2;
  ComValue_Clear(v);
  uint8_t type = 0;
  Buffer_ReadUInt8(b, &type);
  v->type = type;
  return Buffer_LoadFromBuffer(b, v);
}

int Buffer_LoadFromBuffer(Buffer* b, ComValue* v) {
  if (!b || !v) return -1;
  if (v->type >= ComValue_Type_COUNT) return -3;
  v->size = (uint8_t)(ComValue_Type_BitSize[v->type] / 8);
  switch (v->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8: return Buffer_ReadUInt8(b, &v->payload.ui8);
    case ComValue_Type_UI16: return Buffer_ReadUInt16(b, &v->payload.ui16);
    case ComValue_Type_UI32: return Buffer_ReadUInt32(b, &v->payload.ui32);
    case ComValue_Type_UI64: return Buffer_ReadUInt64(b, &v->payload.ui64);
    case ComValue_Type_I8: return Buffer_ReadInt8(b, &v->payload.i8);
    case ComValue_Type_I16: return Buffer_ReadInt16(b, &v->payload.i16);
    case ComValue_Type_I32: return Buffer_ReadInt32(b, &v->payload.i32);
    case ComValue_Type_I64: return Buffer_ReadInt64(b, &v->payload.i64);
    case ComValue_Type_FLOAT: return Buffer_ReadFloat(b, &v->payload.f);
    case ComValue_Type_DOUBLE: return Buffer_ReadDouble(b, &v->payload.d);
    case ComValue_Type_BOOL: {
      uint8_t x = 0;
      if (Buffer_ReadUInt8(b, &x)) return -1;
      v->payload.b = x ? 1 : 0;
      return 0;
    }
    case ComValue_Type_STRING: {
      memset(v->payload.text, 0, sizeof(v->payload.text));
      v->size = 0;
      uint32_t count = 0;
      for (;;) {
        uint8_t c = 0;
        if (Buffer_ReadUInt8(b, &c)) {
          memset(v->payload.text, 0, sizeof(v->payload.text));
          v->size = 0;
          return -1;
        }
        if (c == 0 || count >= COMVALUE_STRING_MAX) break;  // c taken as the terminator
        v->payload.text[count++] = (char)c;
      }
      v->size = (uint8_t)(count + 1);
      return 0;
    }
    case ComValue_Type_BUFFER: {
      uint8_t n = 0;
      v->size = 0;
      if (Buffer_ReadUInt8(b, &n)) return -1;
      // A refused length is not kept: size must stay within the byte area.
      if (n >= 130) return 1;
      if (b->unread < n) return -1;
      Take(b, v->payload.bytes, n);
      v->size = n;
      return 0;
    }
    case ComValue_Type_UUID: return Take(b, v->payload.uuid, 16) ? -1 : 0;
    case ComValue_Type_E48ID: return Take(b, v->payload.e48id, 6) ? -1 : 0;
    case ComValue_Type_MAC: return Take(b, v->payload.mac, 6) ? -1 : 0;
    case ComValue_Type_IP: return 0;
    default: return -3;
  }
}

// --- search, hash and files -----------------------------------------------------

int Buffer_EndsWith(const Buffer* b, const void* bytes, uint32_t n) {
  if (n == 0) return 1;
  if (!b || !bytes || b->length < n) return 0;
  return memcmp(b->writePtr - n, bytes, n) == 0 ? 1 : 0;
}

uint8_t* Buffer_FindString(Buffer* b, const char* text) {
  if (!b || !text) return NULL;
  size_t n = strlen(text);
  if (n > b->unread) return NULL;
  for (uint32_t i = 0; i + n <= b->unread; i++) {
    if (memcmp(b->readPtr + i, text, n) == 0) {
      b->readPtr += i;
      b->unread -= i;
      return b->readPtr;
    }
  }
  return NULL;
}

void Buffer_GetHash(const Buffer* b, uint8_t out[16]) {
  if (!out) return;
  if (!b) {
    memset(out, 0, 16);
    return;
  }
  MD5_Hash(b->data, b->length, out);
}

void Buffer_Print(const Buffer* b) {
  if (b) hex_printf(b->data, b->length);
}

int Buffer_WriteToFile(const Buffer* b, const char* path) {
  if (!b || !path) return -1;
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  uint32_t done = 0;
  int r = 0;
  while (done < b->length) {
    size_t k = fwrite(b->data + done, 1, b->length - done, f);
    if (k == 0) {  // no progress (a full disk): give up rather than spin
      r = -3;
      break;
    }
    done += (uint32_t)k;
  }
  if (fclose(f) != 0 && r == 0) r = -2;
  return r;
}

int Buffer_ReadFromFile(Buffer* b, const char* path) {
  if (!b || !path) return -1;
  FILE* f = fopen(path, "r+b");
  if (!f) return -1;
  uint8_t piece[255];
  int r = 0;
  for (;;) {
    size_t k = fread(piece, 1, sizeof(piece), f);
    if (k > 0 && Buffer_AddBuffer(b, piece, (uint32_t)k) != 0) {
      r = -3;
      break;
    }
    if (k < sizeof(piece)) {
      if (ferror(f)) r = -3;
      break;
    }
  }
  if (fclose(f) != 0 && r == 0) r = -2;
  return r;
}
