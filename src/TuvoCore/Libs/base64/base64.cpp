#include "base64/base64.h"

#include <cstddef>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

const char* global_base64_chars = kAlphabet;

int base64_length(int n) {
  if (n <= 0) return 0;
  return n * 4 / 3 + ((n % 3) ? 4 - n % 3 : 0);
}

int base64_is_base64(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_findChar(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

int base64_encode_s(const void* data, int n, char* out, int outSize) {
  if (!out || n < 0 || (!data && n > 0)) return -1;
  if (outSize > 0 && outSize <= base64_length(n)) return -1;
  const uint8_t* p = (const uint8_t*)data;
  int o = 0;
  int i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = ((uint32_t)p[i] << 16) | ((uint32_t)p[i + 1] << 8) | p[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  int rest = n - i;
  if (rest > 0) {
    uint32_t v = (uint32_t)p[i] << 16;
    if (rest == 2) v |= (uint32_t)p[i + 1] << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

int base64_encode_w(const void* data, int n, char* out) { return base64_encode_s(data, n, out, 0); }

int base64_decode_s(const char* text, int n, uint8_t* out, int outSize) {
  if (!text || !out || n < 0) return -1;
  int o = 0;
  uint32_t acc = 0;
  int have = 0;
  for (int i = 0; i < n; i++) {
    char c = text[i];
    if (c == '=' || !base64_is_base64((unsigned char)c)) break;
    acc = (acc << 6) | (uint32_t)base64_findChar((unsigned char)c);
    if (++have == 4) {
      uint8_t b[3] = {(uint8_t)(acc >> 16), (uint8_t)(acc >> 8), (uint8_t)acc};
      for (int k = 0; k < 3; k++) {
        if (outSize > 0 && o >= outSize) return -1;
        out[o++] = b[k];
      }
      acc = 0;
      have = 0;
    }
  }
  // A final partial group of 2 or 3 characters carries 1 or 2 bytes.
  if (have >= 2) {
    acc <<= 6 * (4 - have);
    uint8_t b[2] = {(uint8_t)(acc >> 16), (uint8_t)(acc >> 8)};
    for (int k = 0; k < have - 1; k++) {
      if (outSize > 0 && o >= outSize) return -1;
      out[o++] = b[k];
    }
  }
  return o;
}

int base64_decode_w(const char* text, int n, uint8_t* out) { return base64_decode_s(text, n, out, 0); }

namespace {

char* Translate(char* out, const char* text, const char from[3], const char to[3]) {
  if (!out) return out;
  if (!text) {
    out[0] = '\0';
    return out;
  }
  size_t i = 0;
  for (; text[i] != '\0'; i++) {
    char c = text[i];
    for (int k = 0; k < 3; k++) {
      if (c == from[k]) {
        c = to[k];
        break;
      }
    }
    out[i] = c;
  }
  out[i] = '\0';
  return out;
}

}  // namespace

char* base64_escape_url(char* out, const char* text) {
  static const char from[3] = {'+', '/', '='};
  static const char to[3] = {'-', '.', '_'};
  return Translate(out, text, from, to);
}

char* base64_unescape_url(char* out, const char* text) {
  static const char from[3] = {'-', '.', '_'};
  static const char to[3] = {'+', '/', '='};
  return Translate(out, text, from, to);
}
