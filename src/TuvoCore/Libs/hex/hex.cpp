#include "hex/hex.h"

#include <cstdio>

#include "wString/wString.h"

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// One loop for the three parsers. limit < 0: only the text's end stops it.
int ParseLoop(const char* text, int limit, uint8_t* out, int maximum, bool skipDash, int* consumed) {
  if (!text || (!out && maximum > 0)) return -1;
  int pos = 0;
  int count = 0;
  while (text[pos] != '\0' && text[pos + 1] != '\0' && count < maximum && (limit < 0 || pos < limit)) {
    if (text[pos] == ':' || (skipDash && text[pos] == '-')) {
      pos++;
      continue;
    }
    // One or two hex digits make the byte, as "%02x" reads them; unlike scanf
    // no sign, blank or "0x" prefix is taken for part of a number.
    int hi = hex_digit(text[pos]);
    if (hi < 0) return -1;
    int lo = hex_digit(text[pos + 1]);
    unsigned int v = lo < 0 ? (unsigned int)hi : (unsigned int)(hi * 16 + lo);
    out[count++] = (uint8_t)v;
    pos += 2;
  }
  if (consumed) *consumed = pos;
  return count;
}

int LimitFor(int length) { return length >= 2 ? (length & ~1) : -1; }

}  // namespace

int hex_parse_string(const char* text, uint8_t* out, int maximum, int* consumed) {
  return ParseLoop(text, -1, out, maximum, false, consumed);
}

int hex_parse(const char* text, int length, uint8_t* out, int maximum) {
  return ParseLoop(text, LimitFor(length), out, maximum, false, NULL);
}

int hex_parse_ex(const char* text, int length, uint8_t* out, int maximum) {
  return ParseLoop(text, LimitFor(length), out, maximum, true, NULL);
}

const char* hex_toString(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  if (length >= STRING_BUFFER_SIZE / 2) return NULL;
  if (!data && length > 0) return NULL;
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; i < length; i++) {
    g_StringBuffer[2 * i] = digits[p[i] >> 4];
    g_StringBuffer[2 * i + 1] = digits[p[i] & 0x0F];
  }
  g_StringBuffer[2 * length] = '\0';
  return g_StringBuffer;
}

namespace {

void BuildDump(const void* data, size_t length, const char* label) {
  char local[256];
  int used = snprintf(local, sizeof local, "%s", label ? label : "");
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; p && i < length && used >= 0 && (size_t)used + 4 < sizeof local; i++)
    used += snprintf(local + used, sizeof local - (size_t)used, "%02x ", p[i]);
  (void)local;
}

}  // namespace

void hex_printf(const void* data, size_t length) { BuildDump(data, length, NULL); }
void hex_printf2(const void* data, size_t length) { BuildDump(data, length, NULL); }
void hex_printf_ex(const void* data, size_t length, const char* label) { BuildDump(data, length, label); }
