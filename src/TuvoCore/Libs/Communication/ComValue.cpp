#include "Communication/ComValue.h"

#include <jansson.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "hex/hex.h"
#include "memory/memory.h"

const char* const ComValue_Type_PRI[ComValue_Type_COUNT] = {
    "NONE", "UI8",    "UI16",   "UI32",   "UI64",   "I8",   "I16", "I32", "I64",
    "BOOL", "FLOAT",  "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

const uint16_t ComValue_Type_BitSize[ComValue_Type_COUNT] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

ComValue g_ComValue;

namespace {

// Float to integer with defined results: the fraction is dropped, values
// beyond the target's range give its nearest limit and NaN gives 0. A plain
// cast is undefined there and differs between processors.
template <typename T>
T Saturate(double x) {
  if (std::isnan(x)) return 0;
  constexpr double lo = (double)std::numeric_limits<T>::min();
  constexpr double hi = (double)std::numeric_limits<T>::max();
  if (x <= lo) return std::numeric_limits<T>::min();
  if (x >= hi) return std::numeric_limits<T>::max();
  return (T)x;
}

bool IsKnown(int type) { return type >= 0 && type < ComValue_Type_COUNT; }

size_t TextLength(const ComValue* v) { return strnlen(v->payload.text, COMVALUE_STRING_MAX); }

size_t BufferSize(const ComValue* v) {
  return v->size > COMVALUE_DATA_SIZE ? COMVALUE_DATA_SIZE : v->size;
}

// Bytes of the fixed byte form; -1 for an unknown type.
int FixedFormSize(int type) {
  switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return 2;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT:
    case ComValue_Type_IP: return 4;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: return 8;
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: return COMVALUE_DATA_SIZE;
    case ComValue_Type_UUID: return 16;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return 6;
    default: return -1;
  }
}

// Writes the value text (no type name) into out; BOOL as "true"/"false" when
// lowerBool, else "True"/"False".
void FormatValue(const ComValue* v, char* out, size_t room, bool lowerBool) {
  const uint8_t* p = v->payload.bytes;
  switch (v->type) {
    case ComValue_Type_UI8: snprintf(out, room, "%u", (unsigned)v->payload.ui8); break;
    case ComValue_Type_UI16: snprintf(out, room, "%u", (unsigned)v->payload.ui16); break;
    case ComValue_Type_UI32: snprintf(out, room, "%u", v->payload.ui32); break;
    case ComValue_Type_UI64: snprintf(out, room, "%llu", (unsigned long long)v->payload.ui64); break;
    case ComValue_Type_I8: snprintf(out, room, "%i", (int)v->payload.i8); break;
    case ComValue_Type_I16: snprintf(out, room, "%i", (int)v->payload.i16); break;
    case ComValue_Type_I32: snprintf(out, room, "%i", v->payload.i32); break;
    case ComValue_Type_I64: snprintf(out, room, "%lli", (long long)v->payload.i64); break;
    case ComValue_Type_BOOL:
      snprintf(out, room, "%s",
               v->payload.b == 1 ? (lowerBool ? "true" : "True") : (lowerBool ? "false" : "False"));
      break;
    case ComValue_Type_FLOAT: snprintf(out, room, "%2.2f", (double)v->payload.f); break;
    case ComValue_Type_DOUBLE: snprintf(out, room, "%2.4lf", v->payload.d); break;
    case ComValue_Type_STRING: snprintf(out, room, "%.*s", (int)TextLength(v), v->payload.text); break;
    case ComValue_Type_BUFFER: {
      static const char digits[] = "0123456789abcdef";
      size_t n = BufferSize(v);
      size_t k = 0;
      for (size_t i = 0; i < n && k + 2 < room; i++) {
        out[k++] = digits[p[i] >> 4];
        out[k++] = digits[p[i] & 0x0F];
      }
      out[k] = '\0';
      break;
    }
    case ComValue_Type_UUID: {
      char text[UUID_TEXT_SIZE];
      uuid_ToString(p, text);
      snprintf(out, room, "%s", text);
      break;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
      snprintf(out, room, "%02x%02x%02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
      break;
    case ComValue_Type_IP: snprintf(out, room, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]); break;
    default: out[0] = '\0'; break;
  }
}

// Scans a number of the value text with format (its last conversion is %n);
// 0 ok, 1 scan failed, 2 not all n characters consumed.
template <typename T>
int ScanOne(const char* valueText, int n, const char* format, T* out) {
  int consumed = -1;
  if (sscanf(valueText, format, out, &consumed) != 1) return 1;
  return consumed == n ? 0 : 2;
}

// An integer of the value text within [low, high] (signed) or [0, uhigh]
// (unsigned); 0 ok, 1 no number or outside its type, 2 not all n characters
// consumed. A value outside the type is refused, never wrapped: "UI8(300)" is
// not 44. Signed types take the C prefixes (0x, 0) as %i did, unsigned ones
// decimal, as %u did.
int ScanInteger(const char* valueText, int n, bool isSigned, long long low, long long high,
                unsigned long long uhigh, long long* sout, unsigned long long* uout) {
  char copy[64];
  if (n <= 0 || n >= (int)sizeof copy) return 1;
  memcpy(copy, valueText, (size_t)n);
  copy[n] = '\0';
  char* end = NULL;
  errno = 0;
  if (isSigned) {
    long long x = strtoll(copy, &end, 0);
    if (end == copy || errno == ERANGE || x < low || x > high) return 1;
    *sout = x;
  } else {
    const char* p = copy;
    while (isspace((unsigned char)*p)) p++;
    if (*p == '-') return 1;  // strtoull would wrap it
    unsigned long long x = strtoull(copy, &end, 10);
    if (end == copy || errno == ERANGE || x > uhigh) return 1;
    *uout = x;
  }
  return end == copy + n ? 0 : 2;
}

// Parses hex byte pairs of the value text into exactly 6 bytes;
// 0 ok, 1 not 6 bytes, 2 not all characters consumed.
int ParseSixBytes(const char* valueText, int n, uint8_t out[6]) {
  char local[256];
  char* copy = local;
  if ((size_t)n >= sizeof(local)) {
    copy = (char*)WAllocator_Alloc((size_t)n + 1);
    if (!copy) return 1;
  }
  memcpy(copy, valueText, (size_t)n);
  copy[n] = '\0';
  int consumed = 0;
  uint8_t bytes[6] = {0};
  int count = hex_parse_string(copy, bytes, 6, &consumed);
  if (copy != local) WAllocator_Free(copy);
  if (count != 6) return 1;
  if (consumed != n) return 2;
  memcpy(out, bytes, 6);
  return 0;
}

// Stores a 32- or 64-bit result of Increment/Multiply in the value's width.
void StoreInteger(ComValue* v, double x) {
  switch (v->type) {
    case ComValue_Type_UI8: v->payload.ui8 = (uint8_t)Saturate<uint32_t>(x); break;
    case ComValue_Type_UI16: v->payload.ui16 = (uint16_t)Saturate<uint32_t>(x); break;
    case ComValue_Type_UI32: v->payload.ui32 = Saturate<uint32_t>(x); break;
    case ComValue_Type_UI64: v->payload.ui64 = Saturate<uint64_t>(x); break;
    case ComValue_Type_I8: v->payload.i8 = (int8_t)Saturate<int32_t>(x); break;
    case ComValue_Type_I16: v->payload.i16 = (int16_t)Saturate<int32_t>(x); break;
    case ComValue_Type_I32: v->payload.i32 = Saturate<int32_t>(x); break;
    case ComValue_Type_I64: v->payload.i64 = Saturate<int64_t>(x); break;
    default: break;
  }
}

double IntegerAsDouble(const ComValue* v) {
  switch (v->type) {
    case ComValue_Type_UI8: return v->payload.ui8;
    case ComValue_Type_UI16: return v->payload.ui16;
    case ComValue_Type_UI32: return v->payload.ui32;
    case ComValue_Type_UI64: return (double)v->payload.ui64;
    case ComValue_Type_I8: return v->payload.i8;
    case ComValue_Type_I16: return v->payload.i16;
    case ComValue_Type_I32: return v->payload.i32;
    case ComValue_Type_I64: return (double)v->payload.i64;
    default: return 0.0;
  }
}

bool IsInteger(int type) { return type >= ComValue_Type_UI8 && type <= ComValue_Type_I64; }

// One step of Increment (multiply false) or Multiply (true).
void Arithmetic(ComValue* v, double d, bool multiply) {
  if (!v) return;
  if (IsInteger(v->type)) {
    double x = IntegerAsDouble(v);
    StoreInteger(v, multiply ? x * d : x + d);
  } else if (v->type == ComValue_Type_FLOAT) {
    double x = (double)v->payload.f;
    v->payload.f = (float)(multiply ? x * d : x + d);
  } else if (v->type == ComValue_Type_DOUBLE) {
    v->payload.d = multiply ? v->payload.d * d : v->payload.d + d;
  }
}

}  // namespace

// --- types ------------------------------------------------------------------

const char* ComValue_Type_ToString(int code) {
  return IsKnown(code) ? ComValue_Type_PRI[code] : "UNKNOWN";
}

int ComValue_Type_Parse(const char* name) {
  if (!name) return ComValue_Type_NONE;
  for (int i = 0; i < ComValue_Type_COUNT; i++) {
    if (strcmp(name, ComValue_Type_PRI[i]) == 0) return i;
  }
  return ComValue_Type_NONE;
}

int ComValue_GetBitSize(int code) { return IsKnown(code) ? ComValue_Type_BitSize[code] : 0; }

int ComValue_IsNumber(const ComValue* v) {
  if (!v) return 0;
  return (IsInteger(v->type) || v->type == ComValue_Type_FLOAT || v->type == ComValue_Type_DOUBLE) ? 1 : 0;
}

int ComValue_GetSize(ComValue* v) {
  if (!v || !IsKnown(v->type) || v->type == ComValue_Type_NONE) return 0;
  switch (v->type) {
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
      v->payload.text[COMVALUE_STRING_MAX] = '\0';
      return (int)strlen(v->payload.text) + 1;
    case ComValue_Type_BUFFER: return v->size;
    default: v->size = (uint8_t)(ComValue_Type_BitSize[v->type] / 8); return v->size;
  }
}

// --- setting ----------------------------------------------------------------

void ComValue_Clear(ComValue* v) {
  if (v) memset(v, 0, sizeof(*v));
}

void ComValue_SetUInt8(ComValue* v, uint8_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_UI8;
  v->size = 1;
  v->payload.ui8 = n;
}

int ComValue_SetString(ComValue* v, const char* text, int cut) {
  if (!v) return -1;
  if (!text) text = "";
  size_t n = strnlen(text, COMVALUE_STRING_MAX + 1);
  if (n > COMVALUE_STRING_MAX) {
    if (!cut) return -1;
    n = COMVALUE_STRING_MAX;
    // Never inside a character: a split UTF-8 sequence is no text JSON can carry.
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  }
  // The source may be this value's own text (or g_StringBuffer): copy first.
  char copy[COMVALUE_DATA_SIZE];
  memcpy(copy, text, n);
  copy[n] = '\0';
  ComValue_Clear(v);
  v->type = ComValue_Type_STRING;
  v->size = (uint8_t)(n + 1);
  memcpy(v->payload.text, copy, n + 1);
  return 0;
}

namespace {

// A number stored into the value's own type (SetFloat and SetDouble without
// the retyping flag); a STRING takes the number's text in textFormat.
void StoreNumber(ComValue* v, double x, const char* textFormat) {
  if (IsInteger(v->type)) {
    StoreInteger(v, x);
    return;
  }
  switch (v->type) {
    case ComValue_Type_BOOL: v->payload.b = x >= 1.0 ? 1 : 0; break;
    case ComValue_Type_FLOAT: v->payload.f = (float)x; break;
    case ComValue_Type_DOUBLE: v->payload.d = x; break;
    case ComValue_Type_STRING: {
      // A finite double prints in at most ~320 characters; SetString cuts to 128.
      char text[400];
      snprintf(text, sizeof(text), textFormat, x);
      ComValue_SetString(v, text, 1);
      break;
    }
    default: break;
  }
}

}  // namespace

void ComValue_SetFloat(ComValue* v, float f, int asFloat) {
  if (!v) return;
  if (asFloat) {
    ComValue_Clear(v);
    v->type = ComValue_Type_FLOAT;
    v->size = 4;
    v->payload.f = f;
    return;
  }
  StoreNumber(v, (double)f, "%2.2f");
}

void ComValue_SetDouble(ComValue* v, double d, int asDouble) {
  if (!v) return;
  if (asDouble) {
    ComValue_Clear(v);
    v->type = ComValue_Type_DOUBLE;
    v->size = 8;
    v->payload.d = d;
    return;
  }
  StoreNumber(v, d, "%2.4lf");
}

int ComValue_SetSmart(ComValue* dst, const ComValue* src) {
  if (!dst || !src) return -1;
  switch (dst->type) {
    case ComValue_Type_UI8: dst->payload.ui8 = (uint8_t)ComValue_ToUInt32(src); return 0;
    case ComValue_Type_UI16: dst->payload.ui16 = (uint16_t)ComValue_ToUInt32(src); return 0;
    case ComValue_Type_UI32: dst->payload.ui32 = ComValue_ToUInt32(src); return 0;
    case ComValue_Type_UI64: dst->payload.ui64 = ComValue_ToUInt64(src); return 0;
    case ComValue_Type_I8: dst->payload.i8 = (int8_t)ComValue_ToInt32(src); return 0;
    case ComValue_Type_I16: dst->payload.i16 = (int16_t)ComValue_ToInt32(src); return 0;
    case ComValue_Type_I32: dst->payload.i32 = ComValue_ToInt32(src); return 0;
    case ComValue_Type_I64: dst->payload.i64 = ComValue_ToInt64(src); return 0;
    case ComValue_Type_BOOL: dst->payload.b = (uint8_t)(ComValue_ToBool(src) ? 1 : 0); return 0;
    case ComValue_Type_FLOAT: dst->payload.f = ComValue_ToFloat(src); return 0;
    case ComValue_Type_DOUBLE: dst->payload.d = ComValue_ToDouble(src); return 0;
    case ComValue_Type_STRING: ComValue_SetString(dst, ComValue_ToString_ex(src), 1); return 0;
    default: return -1;
  }
}

void ComValue_Randomize(ComValue* v, int type) {
  if (!v) return;
  uuid u;
  uuid_Generate(&u);
  ComValue_Clear(v);
  v->type = (uint8_t)type;
  size_t n = 0;
  switch (type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: n = 1; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: n = 2; break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT:
    case ComValue_Type_IP: n = 4; break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: n = 8; break;
    case ComValue_Type_UUID: n = 16; break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: n = 6; break;
    case ComValue_Type_BOOL: v->payload.b = u.data[0] > 128 ? 1 : 0; break;
    default: break;
  }
  memcpy(v->payload.bytes, u.data, n);
  if (type != ComValue_Type_STRING && type != ComValue_Type_BUFFER) {
    v->size = (uint8_t)(ComValue_GetBitSize(type) / 8);
  }
}

void ComValue_SetUInt16(ComValue* v, uint16_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_UI16;
  v->size = 2;
  v->payload.ui16 = n;
}

void ComValue_SetUInt32(ComValue* v, uint32_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_UI32;
  v->size = 4;
  v->payload.ui32 = n;
}

void ComValue_SetUInt64(ComValue* v, uint64_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_UI64;
  v->size = 8;
  v->payload.ui64 = n;
}

void ComValue_SetInt8(ComValue* v, int8_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_I8;
  v->size = 1;
  v->payload.i8 = n;
}

void ComValue_SetInt16(ComValue* v, int16_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_I16;
  v->size = 2;
  v->payload.i16 = n;
}

void ComValue_SetInt32(ComValue* v, int32_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_I32;
  v->size = 4;
  v->payload.i32 = n;
}

void ComValue_SetInt64(ComValue* v, int64_t n) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_I64;
  v->size = 8;
  v->payload.i64 = n;
}

void ComValue_SetBool(ComValue* v, int on) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_BOOL;
  v->payload.b = on ? 1 : 0;
}

int ComValue_SetBuffer(ComValue* v, const void* bytes, size_t n) {
  if (!v || n > COMVALUE_DATA_SIZE || (!bytes && n > 0)) return -1;
  uint8_t copy[COMVALUE_DATA_SIZE];
  if (n) memcpy(copy, bytes, n);
  ComValue_Clear(v);
  v->type = ComValue_Type_BUFFER;
  v->size = (uint8_t)n;
  if (n) memcpy(v->payload.bytes, copy, n);
  return 0;
}

namespace {

// The fixed-length byte types; the source may lie inside the value: copy first.
void SetFixedBytes(ComValue* v, int type, const uint8_t* bytes, size_t n) {
  if (!v || !bytes) return;
  uint8_t copy[16];
  memcpy(copy, bytes, n);
  ComValue_Clear(v);
  v->type = (uint8_t)type;
  v->size = (uint8_t)n;
  memcpy(v->payload.bytes, copy, n);
}

}  // namespace

void ComValue_SetUUID(ComValue* v, const uint8_t bytes[16]) { SetFixedBytes(v, ComValue_Type_UUID, bytes, 16); }

void ComValue_SetE48ID(ComValue* v, const uint8_t bytes[6]) { SetFixedBytes(v, ComValue_Type_E48ID, bytes, 6); }

void ComValue_SetMAC(ComValue* v, const uint8_t bytes[6]) { SetFixedBytes(v, ComValue_Type_MAC, bytes, 6); }

void ComValue_SetIP(ComValue* v, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (!v) return;
  ComValue_Clear(v);
  v->type = ComValue_Type_IP;
  v->size = 4;
  v->payload.ip[0] = a;
  v->payload.ip[1] = b;
  v->payload.ip[2] = c;
  v->payload.ip[3] = d;
}

// --- text -------------------------------------------------------------------

const char* ComValue_ToString(const ComValue* v) {
  if (!v) {
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "NULL()");
    return g_StringBuffer;
  }
  // The value may itself live in g_StringBuffer's neighbourhood; format the
  // value text apart first (at most 129 * 2 characters).
  char value[512];
  FormatValue(v, value, sizeof(value), false);
  snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s(%s)", ComValue_Type_ToString(v->type), value);
  return g_StringBuffer;
}

const char* ComValue_ToString_ex(const ComValue* v) {
  if (!v) {
    g_StringBuffer[0] = '\0';
    return g_StringBuffer;
  }
  char value[512];
  FormatValue(v, value, sizeof(value), true);
  snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s", value);
  return g_StringBuffer;
}

const char* ComValue_RandomizeToString(int type) {
  ComValue v;
  ComValue_Randomize(&v, type);
  return ComValue_ToString(&v);
}

int ComValue_Parse(const char* text, ComValue* out) {
  if (!text) return -1;
  const char* open = strchr(text, '(');
  if (!open) return -2;
  size_t nameLength = (size_t)(open - text);
  if (nameLength < 1 || nameLength > 15) return -3;
  int type = -1;
  for (int i = 0; i < ComValue_Type_COUNT; i++) {
    const char* name = ComValue_Type_PRI[i];
    if (strlen(name) == nameLength && memcmp(name, text, nameLength) == 0) {
      type = i;
      break;
    }
  }
  if (type < 0) return -4;
  const char* valueText = open + 1;
  const char* close = strchr(valueText, ')');
  if (!close) return -5;
  int n = (int)(close - valueText);

  ComValue v;
  ComValue_Clear(&v);
  v.type = (uint8_t)type;
  int r = 0;
  long long sx = 0;
  unsigned long long ux = 0;
  switch (type) {
    case ComValue_Type_NONE: break;
    case ComValue_Type_UI8:
      r = ScanInteger(valueText, n, false, 0, 0, UINT8_MAX, &sx, &ux);
      v.payload.ui8 = (uint8_t)ux;
      if (r) return r == 1 ? -6 : -7;
      break;
    case ComValue_Type_UI16:
      r = ScanInteger(valueText, n, false, 0, 0, UINT16_MAX, &sx, &ux);
      v.payload.ui16 = (uint16_t)ux;
      if (r) return r == 1 ? -8 : -9;
      break;
    case ComValue_Type_UI32:
      r = ScanInteger(valueText, n, false, 0, 0, UINT32_MAX, &sx, &ux);
      v.payload.ui32 = (uint32_t)ux;
      if (r) return r == 1 ? -10 : -11;
      break;
    case ComValue_Type_UI64: {
      unsigned long long x = 0;
      r = ScanInteger(valueText, n, false, 0, 0, ULLONG_MAX, &sx, &x);
      if (r) return r == 1 ? -12 : -13;
      v.payload.ui64 = x;
      break;
    }
    case ComValue_Type_I8:
      r = ScanInteger(valueText, n, true, INT8_MIN, INT8_MAX, 0, &sx, &ux);
      v.payload.i8 = (int8_t)sx;
      if (r) return r == 1 ? -14 : -15;
      break;
    case ComValue_Type_I16:
      r = ScanInteger(valueText, n, true, INT16_MIN, INT16_MAX, 0, &sx, &ux);
      v.payload.i16 = (int16_t)sx;
      if (r) return r == 1 ? -16 : -17;
      break;
    case ComValue_Type_I32:
      r = ScanInteger(valueText, n, true, INT32_MIN, INT32_MAX, 0, &sx, &ux);
      v.payload.i32 = (int32_t)sx;
      if (r) return r == 1 ? -18 : -19;
      break;
    case ComValue_Type_I64: {
      long long x = 0;
      r = ScanInteger(valueText, n, true, LLONG_MIN, LLONG_MAX, 0, &x, &ux);
      if (r) return r == 1 ? -20 : -21;
      v.payload.i64 = x;
      break;
    }
    case ComValue_Type_BOOL:
      if (n == 4) {
        if (strncmp(valueText, "true", 4) != 0 && strncmp(valueText, "True", 4) != 0) return -22;
        v.payload.b = 1;
      } else if (n == 5) {
        if (strncmp(valueText, "false", 5) != 0 && strncmp(valueText, "False", 5) != 0) return -23;
        v.payload.b = 0;
      } else {
        return -24;
      }
      break;
    case ComValue_Type_FLOAT:
      r = ScanOne(valueText, n, "%f%n", &v.payload.f);
      if (r) return r == 1 ? -25 : -26;
      // A number past the float range scans as an infinity: refused, as an
      // integer outside its type is. "inf" itself (the printed infinity) stays.
      if (std::isinf(v.payload.f) && memchr(valueText, 'n', (size_t)n) == NULL &&
          memchr(valueText, 'N', (size_t)n) == NULL)
        return -25;
      break;
    case ComValue_Type_DOUBLE:
      r = ScanOne(valueText, n, "%lf%n", &v.payload.d);
      if (r) return r == 1 ? -27 : -28;
      break;
    case ComValue_Type_STRING: {
      size_t k = n > COMVALUE_STRING_MAX ? COMVALUE_STRING_MAX : (size_t)n;
      memcpy(v.payload.text, valueText, k);
      break;
    }
    case ComValue_Type_BUFFER: return -29;
    case ComValue_Type_UUID: {
      // Only the value text takes part: the parser looks at its first 36 characters.
      char copy[40];
      size_t k = n >= (int)sizeof(copy) ? sizeof(copy) - 1 : (size_t)n;
      memcpy(copy, valueText, k);
      copy[k] = '\0';
      uuid u;
      uuid_Clear(&u);
      if (uuid_Parse(&u, copy) != 0) return -30;
      memcpy(v.payload.uuid, u.data, 16);
      break;
    }
    case ComValue_Type_E48ID:
      r = ParseSixBytes(valueText, n, v.payload.e48id);
      if (r) return r == 1 ? -31 : -32;
      break;
    case ComValue_Type_MAC:
      r = ParseSixBytes(valueText, n, v.payload.mac);
      if (r) return r == 1 ? -33 : -34;
      break;
    case ComValue_Type_IP: {
      int consumed = -1;
      unsigned o[4];
      if (sscanf(valueText, "%3u.%3u.%3u.%3u%n", &o[0], &o[1], &o[2], &o[3], &consumed) != 4) return -35;
      if (o[0] > 255 || o[1] > 255 || o[2] > 255 || o[3] > 255) return -35;  // never wrapped
      if (consumed != n) return -36;
      for (int i = 0; i < 4; i++) v.payload.ip[i] = (uint8_t)o[i];
      break;
    }
    default: break;
  }
  v.size = (uint8_t)(ComValue_Type_BitSize[type] / 8);
  if (out) *out = v;
  return (int)(close - text) + 1;
}

int ComValue_ParseJSON(const json_t* json, const char* key, ComValue* out) {
  ComValue_Clear(out);
  if (!json || !key || !json_is_object(json)) return -1;
  const char* text = json_string_value(json_object_get(json, key));
  if (!text) return -1;
  return ComValue_Parse(text, out);
}

ComValue* ComValue_QuickParse(const char* text) {
  int r = ComValue_Parse(text, &g_ComValue);
  if (r < 0) {
    NLOG(NLOG_ERR, "ComValue", "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i",
         text ? text : "(null)", r);
    return NULL;
  }
  return &g_ComValue;
}

// --- comparison and arithmetic ----------------------------------------------

int ComValue_Compare(const ComValue* a, const ComValue* b) {
  if (!a || !b) return (a == b) ? 0 : 1;
  if (a->type != b->type) {
    // Equal infinities are equal too (their difference is not a number).
    if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE) {
      float nb = (float)b->payload.d;
      return (a->payload.f == nb || fabsf(a->payload.f - nb) <= 0.01f) ? 0 : 1;
    }
    if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT) {
      double wb = (double)b->payload.f;
      return (a->payload.d == wb || fabs(a->payload.d - wb) <= 0.0001) ? 0 : 1;
    }
    return 1;
  }
  switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: return a->payload.ui8 == b->payload.ui8 ? 0 : 1;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return a->payload.ui16 == b->payload.ui16 ? 0 : 1;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return a->payload.ui32 == b->payload.ui32 ? 0 : 1;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return a->payload.ui64 == b->payload.ui64 ? 0 : 1;
    case ComValue_Type_FLOAT: {
      if (a->payload.f == b->payload.f) return 0;
      float diff = a->payload.f - b->payload.f;
      return fabsf(diff) < 0.01f ? 0 : 1;
    }
    case ComValue_Type_DOUBLE:
      return (a->payload.d == b->payload.d || fabs(a->payload.d - b->payload.d) < 0.0001) ? 0 : 1;
    case ComValue_Type_STRING:
      return strncmp(a->payload.text, b->payload.text, COMVALUE_STRING_MAX) == 0 ? 0 : 1;
    case ComValue_Type_BUFFER:
      if (a->size != b->size) return 1;
      return memcmp(a->payload.bytes, b->payload.bytes, BufferSize(a)) == 0 ? 0 : 1;
    case ComValue_Type_UUID: return memcmp(a->payload.uuid, b->payload.uuid, 16) == 0 ? 0 : 1;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return memcmp(a->payload.mac, b->payload.mac, 6) == 0 ? 0 : 1;
    case ComValue_Type_IP: return memcmp(a->payload.ip, b->payload.ip, 4) == 0 ? 0 : 1;
    default: return 0;  // NONE, or the same unknown code
  }
}

int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out) {
  if (!a || !b || !out) return 1;
  if (a->type != b->type) return 1;
  // Unsigned arithmetic: wraps in the type's width for signed types too.
  switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: out->payload.ui8 = (uint8_t)(a->payload.ui8 - b->payload.ui8); break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: out->payload.ui16 = (uint16_t)(a->payload.ui16 - b->payload.ui16); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: out->payload.ui32 = a->payload.ui32 - b->payload.ui32; break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: out->payload.ui64 = a->payload.ui64 - b->payload.ui64; break;
    case ComValue_Type_BOOL: out->payload.b = a->payload.b != b->payload.b ? 1 : 0; break;
    case ComValue_Type_FLOAT: out->payload.f = a->payload.f - b->payload.f; break;
    case ComValue_Type_DOUBLE: out->payload.d = a->payload.d - b->payload.d; break;
    default: break;
  }
  return 0;
}

void ComValue_Increment(ComValue* v, double d) { Arithmetic(v, d, false); }

void ComValue_Decrement(ComValue* v, int n) { Arithmetic(v, -(double)n, false); }

void ComValue_Multiply(ComValue* v, double d) { Arithmetic(v, d, true); }

// --- reading as a number ----------------------------------------------------

int32_t ComValue_ToInt32(const ComValue* v) {
  if (!v) return 0;
  switch (v->type) {
    case ComValue_Type_FLOAT: return Saturate<int32_t>((double)v->payload.f);
    case ComValue_Type_DOUBLE: return Saturate<int32_t>(v->payload.d);
    default: return (int32_t)ComValue_ToUInt32(v);
  }
}

uint32_t ComValue_ToUInt32(const ComValue* v) {
  if (!v) return 0;
  switch (v->type) {
    case ComValue_Type_UI8: return v->payload.ui8;
    case ComValue_Type_UI16: return v->payload.ui16;
    case ComValue_Type_UI32: return v->payload.ui32;
    case ComValue_Type_UI64: return (uint32_t)v->payload.ui64;
    case ComValue_Type_I8: return (uint32_t)(int32_t)v->payload.i8;
    case ComValue_Type_I16: return (uint32_t)(int32_t)v->payload.i16;
    case ComValue_Type_I32: return (uint32_t)v->payload.i32;
    case ComValue_Type_I64: return (uint32_t)v->payload.i64;
    case ComValue_Type_BOOL: return v->payload.b == 1 ? 1 : 0;
    case ComValue_Type_FLOAT: return Saturate<uint32_t>((double)v->payload.f);
    case ComValue_Type_DOUBLE: return Saturate<uint32_t>(v->payload.d);
    default: return 0;
  }
}

int64_t ComValue_ToInt64(const ComValue* v) {
  if (!v) return 0;
  switch (v->type) {
    case ComValue_Type_UI8: return v->payload.ui8;
    case ComValue_Type_UI16: return v->payload.ui16;
    case ComValue_Type_UI32: return v->payload.ui32;
    case ComValue_Type_UI64: return (int64_t)v->payload.ui64;
    case ComValue_Type_I8: return v->payload.i8;
    case ComValue_Type_I16: return v->payload.i16;
    case ComValue_Type_I32: return v->payload.i32;
    case ComValue_Type_I64: return v->payload.i64;
    case ComValue_Type_BOOL: return v->payload.b == 1 ? 1 : 0;
    case ComValue_Type_FLOAT: return Saturate<int64_t>((double)v->payload.f);
    case ComValue_Type_DOUBLE: return Saturate<int64_t>(v->payload.d);
    default: return 0;
  }
}

uint64_t ComValue_ToUInt64(const ComValue* v) {
  if (!v) return 0;
  switch (v->type) {
    case ComValue_Type_FLOAT: return Saturate<uint64_t>((double)v->payload.f);
    case ComValue_Type_DOUBLE: return Saturate<uint64_t>(v->payload.d);
    default: return (uint64_t)ComValue_ToInt64(v);
  }
}

float ComValue_ToFloat(const ComValue* v) {
  if (!v) return 0.0f;
  if (v->type == ComValue_Type_FLOAT) return v->payload.f;
  return (float)ComValue_ToDouble(v);
}

double ComValue_ToDouble(const ComValue* v) {
  if (!v) return 0.0;
  switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_UI16:
    case ComValue_Type_UI32:
    case ComValue_Type_UI64:
    case ComValue_Type_I8:
    case ComValue_Type_I16:
    case ComValue_Type_I32:
    case ComValue_Type_I64: return IntegerAsDouble(v);
    case ComValue_Type_BOOL: return v->payload.b == 1 ? 1.0 : 0.0;
    case ComValue_Type_FLOAT: return (double)v->payload.f;
    case ComValue_Type_DOUBLE: return v->payload.d;
    default: return 0.0;
  }
}

int ComValue_ToBool(const ComValue* v) {
  if (!v) return 0;
  switch (v->type) {
    case ComValue_Type_UI8: return v->payload.ui8 != 0;
    case ComValue_Type_UI16: return v->payload.ui16 != 0;
    case ComValue_Type_UI32: return v->payload.ui32 != 0;
    case ComValue_Type_UI64: return v->payload.ui64 != 0;
    case ComValue_Type_I8: return v->payload.i8 > 0;
    case ComValue_Type_I16: return v->payload.i16 > 0;
    case ComValue_Type_I32: return v->payload.i32 > 0;
    case ComValue_Type_I64: return v->payload.i64 > 0;
    case ComValue_Type_BOOL: return v->payload.b == 1 ? 1 : 0;
    case ComValue_Type_FLOAT: return v->payload.f >= 1.0f;
    case ComValue_Type_DOUBLE: return v->payload.d >= 1.0;
    case ComValue_Type_STRING: {
      size_t n = TextLength(v);
      return (n == 4 && (memcmp(v->payload.text, "true", 4) == 0 || memcmp(v->payload.text, "True", 4) == 0)) ? 1 : 0;
    }
    default: return 0;
  }
}

int ComValue_ToUUID(const ComValue* v, struct uuid* out) {
  if (!out) return -1;
  if (!v || v->type != ComValue_Type_UUID) return -2;
  uuid_Set(out, v->payload.uuid);
  return 0;
}

// --- fixed byte form ----------------------------------------------------------

int ComValue_WriteToBuffer(const ComValue* v, uint8_t* out, size_t room) {
  if (!v) return -1;
  int n = FixedFormSize(v->type);
  if (n < 0) return -1;
  if (room < (size_t)n || (!out && n > 0)) return -2;
  const uint8_t* p = v->payload.bytes;
  switch (v->type) {
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Memory_UInt16ToBuffer(&v->payload.ui16, out); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: Memory_UInt32ToBuffer(&v->payload.ui32, out); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: Memory_UInt64ToBuffer(&v->payload.ui64, out); break;
    case ComValue_Type_FLOAT: Memory_Float32ToBuffer(&v->payload.f, out); break;
    case ComValue_Type_DOUBLE: Memory_Double64ToBuffer(&v->payload.d, out); break;
    case ComValue_Type_BOOL: out[0] = v->payload.b == 1 ? 1 : 0; break;
    default: if (n) memcpy(out, p, (size_t)n); break;
  }
  return n;
}

int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* in, size_t avail) {
  if (!v) return -1;
  int n = FixedFormSize(v->type);
  if (n < 0) return -1;
  if (avail < (size_t)n || (!in && n > 0)) return -2;
  switch (v->type) {
    case ComValue_Type_UI16:
    case ComValue_Type_I16: Memory_ParseUInt16(in, &v->payload.ui16); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: Memory_ParseUInt32(in, &v->payload.ui32); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: Memory_ParseUInt64(in, &v->payload.ui64); break;
    case ComValue_Type_FLOAT: Memory_ParseFloat32(in, &v->payload.f); break;
    case ComValue_Type_DOUBLE: Memory_ParseDouble64(in, &v->payload.d); break;
    case ComValue_Type_BOOL: v->payload.b = in[0] == 1 ? 1 : 0; break;
    default: if (n) memcpy(v->payload.bytes, in, (size_t)n); break;
  }
  if (v->type == ComValue_Type_STRING) {
    v->size = (uint8_t)(TextLength(v) + 1);
  } else if (v->type != ComValue_Type_BUFFER) {
    v->size = (uint8_t)(ComValue_Type_BitSize[v->type] / 8);
  }
  return n;
}
