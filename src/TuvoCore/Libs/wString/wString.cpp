#include "wString/wString.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "File/File.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "strcase/strcase.h"

char g_StringBuffer[STRING_BUFFER_SIZE];

// ---------------------------------------------------------------------------
// internals

static void setBlock(wString* s, char* block) {
  s->data = block;
  s->text = block;
  s->bytes = (uint8_t*)block;
}

static void setLength(wString* s, uint32_t length) {
  s->length = length;
  s->size = length;
}

static int usable(const wString* s) { return s != NULL && s->data != NULL && s->growthStep > 0; }

// True when p points into the string's own block (an append of its own text).
static int insideBlock(const wString* s, const void* p) {
  uintptr_t a = (uintptr_t)p, b = (uintptr_t)s->data;
  return a >= b && a <= b + s->capacity;
}

// Growth rule of wString_ExtendBuffer, computed against `length` (the current
// length, or 0 for operations that replace the text). The whole current text is
// kept, so a failure leaves the string as it was.
static int growFor(wString* s, uint32_t length, uint32_t needed) {
  if ((uint64_t)s->capacity - length >= (uint64_t)needed + 2) return 0;
  uint64_t step = s->growthStep;
  uint64_t addition = needed < step ? step : step * ((uint64_t)needed / step + 1);
  uint64_t capacity = (uint64_t)s->capacity + addition;
  if (capacity >= 0xFFFFFFFFull) return -1;
  char* block = (char*)WAllocator_Calloc((size_t)capacity + 1);
  if (block == NULL) return -1;
  memcpy(block, s->data, s->length);
  WAllocator_Free(s->data);
  setBlock(s, block);
  s->capacity = (uint32_t)capacity;
  return 0;
}

// Replaces the whole text by n bytes of src (src may not point into the block).
static int replaceText(wString* s, const char* src, uint32_t n) {
  if (growFor(s, 0, n) != 0) return -1;
  memcpy(s->data, src, n);
  if (s->length > n) memset(s->data + n, 0, s->length - n);
  s->data[n] = 0;
  setLength(s, n);
  return 0;
}

// ---------------------------------------------------------------------------
// core

int wString_Initialize(wString* string, uint32_t n) {
  if (string == NULL) return -1;
  // Empty before anything can fail, so a refused string still disposes cleanly.
  memset(string, 0, sizeof(*string));
  if (n == 0) n = 1;
  if (n == 0xFFFFFFFFu) return -1;
  char* block = (char*)WAllocator_Calloc((size_t)n + 1);
  if (block == NULL) return -1;
  setBlock(string, block);
  string->capacity = n;
  string->growthStep = n;
  setLength(string, 0);
  string->file = NULL;
  string->encoding = 0;
  return 0;
}

// A length of 0 means data is a NUL-terminated text: its length then, -1 when
// that does not fit 32 bits.
static int textLength(const void* data, uint32_t* length) {
  if (*length != 0) return 0;
  size_t n = strlen((const char*)data);
  if (n >= 0xFFFFFFFFu) return -1;
  *length = (uint32_t)n;
  return 0;
}

int wString_ExtendBuffer(wString* string, uint32_t needed) {
  if (!usable(string)) return -1;
  return growFor(string, string->length, needed);
}

int wString_Append(wString* string, const void* data, uint32_t length) {
  if (data == NULL) return 0;
  if (!usable(string)) return -1;
  if (textLength(data, &length) != 0) return -1;
  if (length == 0) return 0;
  // The source may be the string's own text; keep its offset across growth.
  int own = insideBlock(string, data);
  size_t offset = own ? (size_t)((const char*)data - string->data) : 0;
  if (growFor(string, string->length, length) != 0) return -1;
  if (own) data = string->data + offset;
  memmove(string->data + string->length, data, length);
  setLength(string, string->length + length);
  string->data[string->length] = 0;
  return 0;
}

int wString_Put(wString* string, const char* text) {
  if (text == NULL) return 0;
  return wString_Append(string, text, 0);
}

int wString_Concat(wString* string, const wString* other) {
  if (other == NULL || other->data == NULL || other->length == 0) return 0;
  return wString_Append(string, other->data, other->length);
}

void wString_Clear(wString* string) {
  if (!usable(string)) return;
  memset(string->data, 0, (size_t)string->capacity + 1);
  setLength(string, 0);
}

int wString_SetBuffer(wString* string, const void* data, uint32_t length) {
  if (data == NULL) return 0;
  if (!usable(string)) return -1;
  if (textLength(data, &length) != 0) return -1;
  if (insideBlock(string, data)) {
    // Setting a string to a part of itself: the part is moved to the front.
    size_t offset = (size_t)((const char*)data - string->data);
    if (offset + length > string->length) length = (uint32_t)(string->length > offset ? string->length - offset : 0);
    memmove(string->data, data, length);
    memset(string->data + length, 0, (size_t)string->capacity + 1 - length);
    setLength(string, length);
    return 0;
  }
  // Make room first, so a memory shortage leaves the old text whole.
  if (growFor(string, 0, length) != 0) return -1;
  memset(string->data, 0, (size_t)string->capacity + 1);
  memcpy(string->data, data, length);
  setLength(string, length);
  return 0;
}

int wString_Set(wString* string, const char* text) {
  if (text == NULL) return 0;
  return wString_SetBuffer(string, text, 0);
}

int wString_vsprintf(wString* string, const char* format, va_list args) {
  if (!usable(string) || format == NULL) return -1;
  // First try in the free space as the growth rule counts it.
  size_t room = string->capacity >= string->length + 1 ? (size_t)string->capacity - string->length - 1 : 0;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(room > 0 ? string->data + string->length : NULL, room, format, copy);
  va_end(copy);
  if (n < 0) {
    if (room > 0) string->data[string->length] = 0;
    return -2;
  }
  if ((size_t)n >= room) {
    if (room > 0) memset(string->data + string->length, 0, room);
    if (growFor(string, string->length, (uint32_t)n) != 0) return -1;
    // After growth the block has at least n + 1 bytes from the end of the text
    // (the terminating slot included); use all of them.
    room = (size_t)string->capacity + 1 - string->length;
    va_copy(copy, args);
    int m = vsnprintf(string->data + string->length, room, format, copy);
    va_end(copy);
    if (m < 0 || (size_t)m >= room) {
      string->data[string->length] = 0;
      return -2;
    }
    n = m;
  }
  setLength(string, string->length + (uint32_t)n);
  string->data[string->length] = 0;
  return 0;
}

int wString_sprintf(wString* string, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = wString_vsprintf(string, format, args);
  va_end(args);
  return r;
}

void wString_Dispose(wString* string) {
  if (string == NULL) return;
  if (string->file != NULL) {
    fclose(string->file);
    string->file = NULL;
  }
  WAllocator_Free(string->data);
  setBlock(string, NULL);
  string->capacity = 0;
  setLength(string, 0);
}

// ---------------------------------------------------------------------------
// editing and searching

int wString_TrimStart(wString* string, uint32_t n) {
  if (!usable(string)) return -1;
  uint32_t k = n < string->length ? n : string->length;
  if (k == 0) return 0;
  uint32_t rest = string->length - k;
  memmove(string->data, string->data + k, rest);
  memset(string->data + rest, 0, k);
  setLength(string, rest);
  return 0;
}

int wString_TrimEnd(wString* string, uint32_t n) {
  if (!usable(string)) return -1;
  uint32_t k = n < string->length ? n : string->length;
  if (k == 0) return 0;
  uint32_t rest = string->length - k;
  memset(string->data + rest, 0, k);
  setLength(string, rest);
  return 0;
}

int wString_SplitCount(const wString* string, const char* separator) {
  if (string == NULL || string->data == NULL || separator == NULL || separator[0] == 0) return 1;
  size_t sl = strlen(separator);
  int count = 1;
  for (uint32_t i = 0; i + sl <= string->length; i++)
    if (memcmp(string->data + i, separator, sl) == 0) count++;
  return count;
}

int wString_Split(const wString* string, const char* separator, wString** out) {
  if (out == NULL) return -1;
  *out = NULL;
  if (string == NULL || string->data == NULL || string->length == 0) return 0;
  int slots = wString_SplitCount(string, separator);
  wString* parts = (wString*)WAllocator_Calloc(sizeof(wString) * (size_t)slots);
  if (parts == NULL) return -1;
  size_t sl = (separator == NULL) ? 0 : strlen(separator);
  int count = 0;
  uint32_t start = 0;
  while (start < string->length) {
    uint32_t end = string->length;
    if (sl > 0) {
      for (uint32_t i = start; i + sl <= string->length; i++) {
        if (memcmp(string->data + i, separator, sl) == 0) {
          end = i;
          break;
        }
      }
    }
    if (wString_Initialize(&parts[count], 64) != 0 ||
        (end > start && wString_Append(&parts[count], string->data + start, end - start) != 0)) {
      for (int i = 0; i <= count; i++) wString_Dispose(&parts[i]);
      WAllocator_Free(parts);
      return -2;
    }
    count++;
    if (end == string->length) break;
    start = end + (uint32_t)sl;
  }
  *out = parts;
  return count;
}

int wString_ReplaceChar(wString* string, char oldChar, char newChar, int which) {
  if (!usable(string)) return -1;
  if (which == 0) {
    int count = 0;
    for (uint32_t i = 0; i < string->length; i++)
      if (string->data[i] == oldChar) {
        string->data[i] = newChar;
        count++;
      }
    return count;
  }
  if (which > 0) {
    int seen = 0;
    for (uint32_t i = 0; i < string->length; i++)
      if (string->data[i] == oldChar && ++seen == which) {
        string->data[i] = newChar;
        return (int)i;
      }
    return -1;
  }
  for (uint32_t i = string->length; i > 0; i--)
    if (string->data[i - 1] == oldChar) {
      string->data[i - 1] = newChar;
      return (int)(i - 1);
    }
  return -1;
}

int wString_ReplaceAll(wString* string, const char* pattern, const char* replacement) {
  if (!usable(string) || pattern == NULL || pattern[0] == 0) return 0;
  if (replacement == NULL) replacement = "";
  size_t pl = strlen(pattern), rl = strlen(replacement);
  size_t count = 0;
  for (size_t i = 0; i + pl <= string->length;) {
    if (memcmp(string->data + i, pattern, pl) == 0) {
      count++;
      i += pl;
    } else {
      i++;
    }
  }
  if (count == 0) return 0;
  uint64_t newLength = (uint64_t)string->length - count * pl + count * rl;
  if (newLength >= 0xFFFFFFF0ull) return -1;
  char* block = (char*)WAllocator_Alloc((size_t)newLength + 1);
  if (block == NULL) return -1;
  size_t w = 0;
  for (size_t i = 0; i < string->length;) {
    if (i + pl <= string->length && memcmp(string->data + i, pattern, pl) == 0) {
      memcpy(block + w, replacement, rl);
      w += rl;
      i += pl;
    } else {
      block[w++] = string->data[i++];
    }
  }
  block[w] = 0;
  int r = replaceText(string, block, (uint32_t)w);
  WAllocator_Free(block);
  return r == 0 ? (int)count : -1;
}

int wString_FindChar(const wString* string, char c) {
  if (string == NULL || string->data == NULL) return -1;
  for (uint32_t i = 0; i < string->length; i++)
    if (string->data[i] == c) return (int)i;
  return -1;
}

int wString_Compare(const wString* string, const char* text) {
  const char* a = (string != NULL && string->data != NULL) ? string->data : "";
  return strcmp(a, text != NULL ? text : "");
}

int wString_CaseCompare(const wString* string, const char* text) {
  if (text == NULL) return 0;
  const char* a = (string != NULL && string->data != NULL) ? string->data : "";
  size_t n = strlen(text);
  for (size_t i = 0; i < n; i++) {
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)text[i])) return (int)(i + 1);
    if (a[i] == 0) return (int)(i + 1);
  }
  return 0;
}

int wString_Contains(const wString* string, const char* pattern) {
  if (string == NULL || string->data == NULL || pattern == NULL) return 0;
  return strstr(string->data, pattern) != NULL ? 1 : 0;
}

int wString_StartsWith(const wString* string, const char* text) {
  if (string == NULL || string->data == NULL || text == NULL) return 0;
  size_t n = strlen(text);
  return n <= string->length && memcmp(string->data, text, n) == 0 ? 1 : 0;
}

int wString_EndsWith(const wString* string, const char* text) {
  if (string == NULL || string->data == NULL || text == NULL) return 0;
  size_t n = strlen(text);
  return n <= string->length && memcmp(string->data + string->length - n, text, n) == 0 ? 1 : 0;
}

int wString_toLower(wString* string) {
  if (!usable(string)) return 0;
  return toLowerCase(string->data);
}

int wString_toUpper(wString* string) {
  if (!usable(string)) return 0;
  return toUpperCase(string->data);
}

// Finds "<blank>var <name> = " (+ the quote when quoted) and returns the index
// just past it, or -1.
static long findJSDeclaration(const wString* s, const char* name, int quoted) {
  if (s == NULL || s->data == NULL || name == NULL) return -1;
  size_t nl = strlen(name);
  long stop = (long)s->length - (long)(11 + nl);
  for (long i = 0; i < stop; i++) {
    char c = s->data[i];
    if (c != ' ' && c != '\t' && c != '\n') continue;
    const char* p = s->data + i + 1;
    if (memcmp(p, "var ", 4) != 0) continue;
    p += 4;
    if (memcmp(p, name, nl) != 0) continue;
    p += nl;
    if (memcmp(p, " = ", 3) != 0) continue;
    p += 3;
    if (quoted) {
      if (*p != '"') continue;
      p++;
    }
    return (long)(p - s->data);
  }
  return -1;
}

int wString_GetJSStringValue(const wString* string, const char* name, wString* out) {
  long start = findJSDeclaration(string, name, 1);
  if (start < 0 || out == NULL) return 1;
  for (uint32_t i = (uint32_t)start; i + 1 < string->length; i++) {
    if (string->data[i] == '"' && string->data[i + 1] == ';') {
      if (wString_SetBuffer(out, string->data + start, i - (uint32_t)start) != 0) return 1;
      if (i == (uint32_t)start) wString_Clear(out);
      return 0;
    }
  }
  return 1;
}

int wString_GetJSIntValue(const wString* string, const char* name, int* out) {
  long start = findJSDeclaration(string, name, 0);
  if (start < 0 || out == NULL) return 1;
  for (uint32_t i = (uint32_t)start; i < string->length; i++) {
    if (string->data[i] == ';') {
      char digits[32];
      size_t n = i - (size_t)start;
      if (n >= sizeof(digits)) n = sizeof(digits) - 1;
      memcpy(digits, string->data + start, n);
      digits[n] = 0;
      // atoi is undefined beyond int: saturated instead.
      long long v = strtoll(digits, NULL, 10);
      *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// encodings

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int wString_AppendAsBase64(wString* string, const void* data, uint32_t n) {
  if (!usable(string)) return -1;
  if (data == NULL || n == 0) return 0;
  uint64_t encoded = ((uint64_t)n + 2) / 3 * 4;
  if (encoded >= 0xFFFFFFF0ull) return -1;
  if (growFor(string, string->length, (uint32_t)encoded) != 0) return -1;
  const uint8_t* in = (const uint8_t*)data;
  char* w = string->data + string->length;
  uint32_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
    *w++ = kBase64[(v >> 18) & 63];
    *w++ = kBase64[(v >> 12) & 63];
    *w++ = kBase64[(v >> 6) & 63];
    *w++ = kBase64[v & 63];
  }
  if (i < n) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
    *w++ = kBase64[(v >> 18) & 63];
    *w++ = kBase64[(v >> 12) & 63];
    *w++ = (i + 1 < n) ? kBase64[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  setLength(string, string->length + (uint32_t)encoded);
  string->data[string->length] = 0;
  return 0;
}

int wString_AppendBase64(wString* string, const char* text, uint32_t n) {
  if (!usable(string)) return -1;
  if (text == NULL || n == 0) return 0;
  uint32_t maxOut = n / 4 * 3 + 3;
  if (growFor(string, string->length, maxOut) != 0) return -1;
  uint8_t* w = string->bytes + string->length;
  uint32_t count = 0, acc = 0;
  int bits = 0;
  for (uint32_t i = 0; i < n; i++) {
    int v = base64Value((unsigned char)text[i]);
    if (v < 0) break;  // '=' or the first non-alphabet character ends the text
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      w[count++] = (uint8_t)(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  setLength(string, string->length + count);
  string->data[string->length] = 0;
  return 0;
}

int wString_ToJSONSafe(wString* string) {
  if (!usable(string)) return -1;
  uint32_t extra = 0;
  for (uint32_t i = 0; i < string->length; i++) {
    switch (string->data[i]) {
      case '\b': case '\t': case '\n': case '\f': case '\r': case '"': case '/': case '\\':
        extra++;
        break;
      default:
        break;
    }
  }
  if (extra == 0) return 0;
  uint64_t n = (uint64_t)string->length + extra;
  if (n >= 0xFFFFFFF0ull) return -1;
  char* block = (char*)WAllocator_Alloc((size_t)n + 1);
  if (block == NULL) return -1;
  size_t w = 0;
  for (uint32_t i = 0; i < string->length; i++) {
    char c = string->data[i], e = 0;
    switch (c) {
      case '\b': e = 'b'; break;
      case '\t': e = 't'; break;
      case '\n': e = 'n'; break;
      case '\f': e = 'f'; break;
      case '\r': e = 'r'; break;
      case '"': e = '"'; break;
      case '/': e = '/'; break;
      case '\\': e = '\\'; break;
      default: break;
    }
    if (e != 0) {
      block[w++] = '\\';
      block[w++] = e;
    } else {
      block[w++] = c;
    }
  }
  block[w] = 0;
  int r = replaceText(string, block, (uint32_t)w);
  WAllocator_Free(block);
  return r;
}

int wString_RemoveJSONUnsafe(wString* string) {
  static const char kSafe[] =
      " !$#%&'()*+'-,./°0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZÅÄÖ[]_abcdefghijklmnopqrstuvwxyzåäö{|}~";
  if (!usable(string)) return -1;
  uint8_t keep[256] = {0};
  for (const char* p = kSafe; *p; p++) keep[(uint8_t)*p] = 1;
  uint32_t w = 0;
  for (uint32_t i = 0; i < string->length; i++)
    if (keep[(uint8_t)string->data[i]]) string->data[w++] = string->data[i];
  uint32_t dropped = string->length - w;
  memset(string->data + w, 0, dropped);
  setLength(string, w);
  return (int)dropped;
}

uint32_t Internal_wString_iso8859_1_to_utf8(char* text, uint32_t capacity) {
  if (text == NULL) return 1;
  size_t len = strlen(text);
  size_t out = len;
  for (size_t i = 0; i < len; i++)
    if ((uint8_t)text[i] >= 0x80) out++;
  if (out >= capacity) return (uint32_t)(out + 1);
  text[out] = 0;
  long r = (long)len - 1, w = (long)out - 1;
  while (r >= 0 && w > r) {
    uint8_t c = (uint8_t)text[r--];
    if (c >= 0x80) {
      text[w--] = (char)(0x80 | (c & 0x3F));
      text[w--] = (char)(0xC0 | (c >> 6));
    } else {
      text[w--] = (char)c;
    }
  }
  return 0;
}

int wString_ConvertEncoding(wString* string, int flag) {
  if (!usable(string) || string->encoding != 1 || flag != 0) return 1;
  uint32_t need = Internal_wString_iso8859_1_to_utf8(string->data, string->capacity + 1);
  if (need != 0) {
    if (need - 1 > string->length && growFor(string, string->length, need - 1 - string->length) != 0) return -1;
    need = Internal_wString_iso8859_1_to_utf8(string->data, string->capacity + 1);
    if (need != 0) return -1;
  }
  setLength(string, (uint32_t)strlen(string->data));
  // The text is UTF-8 now; a second call must not convert it again.
  string->encoding = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// files

static int saveWithMode(const wString* string, const char* path, uint32_t timeLimit, const char* mode) {
  if (string == NULL || path == NULL) return -2;
  if (timeLimit == 0) timeLimit = 5;
  FILE* f = NULL;
  if (File_Open(&f, path, mode) != 0 || f == NULL) return -2;
  uint64_t start = SystemMonotonicMS(NULL) / 1000;
  const char* p = string->data != NULL ? string->data : "";
  size_t remaining = string->data != NULL ? string->length : 0;
  int emptyWrites = 0;
  while (remaining > 0) {
    if (SystemMonotonicMS(NULL) / 1000 >= start + timeLimit) {
      fflush(f);
      fclose(f);
      return -4;
    }
    size_t n = fwrite(p, 1, remaining, f);
    if (n == 0) {
      if (++emptyWrites > 11) {
        fclose(f);
        return -3;
      }
      clearerr(f);
      continue;
    }
    p += n;
    remaining -= n;
  }
  // A full disk shows up only when the buffered bytes reach the file.
  int flushed = fflush(f);
  int closed = fclose(f);
  return (flushed != 0 || closed != 0) ? -3 : 0;
}

int wString_SaveToFile(const wString* string, const char* path, uint32_t timeLimit) {
  return saveWithMode(string, path, timeLimit, "w+b");
}

int wString_AppendToFile(const wString* string, const char* path, uint32_t timeLimit) {
  return saveWithMode(string, path, timeLimit, "a+b");
}

int wString_SaveToFilename(const wString* string, const char* folder, const char* name, uint32_t timeLimit) {
  if (folder == NULL || name == NULL) return -2;
  char path[2048];
  int n = snprintf(path, sizeof(path), "%s/%s", folder, name);
  if (n < 0 || (size_t)n >= sizeof(path)) return -2;  // never write to a cut-off name
  return wString_SaveToFile(string, path, timeLimit);
}

// Opens a regular file for reading; directories are refused.
static FILE* openForReading(const char* path) {
  FILE* f = NULL;
  if (File_Open(&f, path, "rb") != 0 || f == NULL) return NULL;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return NULL;
  }
  return f;
}

int wString_ReadFromFile(wString* string, const char* path, uint32_t timeLimit) {
  if (!usable(string) || path == NULL) return -1;
  if (timeLimit == 0) timeLimit = 5;
  FILE* f = openForReading(path);
  if (f == NULL) return -1;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size <= 0) {
    fclose(f);
    return size == 0 ? -2 : -3;
  }
  if ((uint64_t)size >= 0xFFFFFFF0ull - string->capacity ||
      growFor(string, string->length, (uint32_t)size - 1) != 0) {
    fclose(f);
    return -2;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return -3;
  }
  uint64_t start = SystemMonotonicMS(NULL) / 1000;
  size_t remaining = (size_t)size;
  int emptyReads = 0;
  while (remaining > 0) {
    if (SystemMonotonicMS(NULL) / 1000 >= start + timeLimit) {
      string->data[string->length] = 0;
      fclose(f);
      return -4;
    }
    size_t n = fread(string->data + string->length, 1, remaining, f);
    if (n == 0) {
      if (++emptyReads > 11) {
        string->data[string->length] = 0;
        fclose(f);
        return -3;
      }
      clearerr(f);
      continue;
    }
    emptyReads = 0;
    setLength(string, string->length + (uint32_t)n);
    remaining -= n;
  }
  string->data[string->length] = 0;
  fclose(f);
  return 0;
}

int wString_ReadFromFilename(wString* string, const char* folder, const char* name, uint32_t timeLimit) {
  if (folder == NULL || name == NULL) return -1;
  char path[2048];
  int n = snprintf(path, sizeof(path), "%s/%s", folder, name);
  if (n < 0 || (size_t)n >= sizeof(path)) return -1;
  return wString_ReadFromFile(string, path, timeLimit);
}

int wString_OpenFile(wString* string, const char* path) {
  if (string == NULL || path == NULL) return -1;
  if (string->file != NULL) return 1;
  string->file = openForReading(path);
  return string->file != NULL ? 0 : -1;
}

int wString_ReadLine(wString* string) {
  if (string == NULL || string->file == NULL) return -2;
  FILE* f = string->file;
  int count = 0;
  for (;;) {
    int c = fgetc(f);
    if (c == EOF) return ferror(f) ? -2 : -1;
    if (c == '\r' || c == '\n') {
      int d = fgetc(f);
      if (d != EOF && !((c == '\r' && d == '\n') || (c == '\n' && d == '\r'))) ungetc(d, f);
      if (d == EOF) clearerr(f);
      return count;
    }
    char b = (char)c;
    if (wString_Append(string, &b, 1) != 0) return -2;
    count++;
  }
}

int wString_CloseFile(wString* string) {
  if (string == NULL || string->file == NULL) return 1;
  fclose(string->file);
  string->file = NULL;
  return 0;
}

void wString_Print(const wString* string, int ignored, int flag) {
  (void)string;
  (void)ignored;
  (void)flag;
}
