#include "Uuid/Uuid.h"

#include <mbedtls/sha1.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstring>

#include "hex/hex.h"
#include "md5/md5.h"

uint8_t* uuid_GetData(uuid* u) { return u ? u->data : NULL; }

void uuid_Update(uuid* u) {
  if (u) uuid_ToString(u->data, u->text);
}

void uuid_Set(uuid* u, const uint8_t bytes[UUID_SIZE]) {
  if (!u || !bytes) return;
  memmove(u->data, bytes, UUID_SIZE);
  uuid_Update(u);
}

void uuid_SetData(uuid* u, const void* bytes, size_t n) {
  if (!u || !bytes) return;
  memmove(u->data, bytes, n < UUID_SIZE ? n : UUID_SIZE);
  uuid_Update(u);
}

void uuid_Copy(uuid* destination, const uuid* source) {
  if (source) uuid_Set(destination, source->data);
}

void uuid_Export(uint8_t destination[UUID_SIZE], const uuid* u) {
  if (destination && u) memmove(destination, u->data, UUID_SIZE);
}

void uuid_Clear(uuid* u) {
  if (!u) return;
  memset(u->data, 0, UUID_SIZE);
  uuid_Update(u);
}

int uuid_IsEmpty(const uuid* u) {
  if (!u) return 1;
  for (int i = 0; i < UUID_SIZE; i++)
    if (u->data[i]) return 0;
  return 1;
}

int uuid_Compare(const uuid* a, const uuid* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  int r = memcmp(a->data, b->data, UUID_SIZE);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void uuid_Generate(uuid* u) {
  if (!u) return;
  uuid_t raw;
  uuid_generate_random(raw);
  memcpy(u->data, raw, UUID_SIZE);
  uuid_Update(u);
}

void uuid_GenerateHash(uuid* u, const char* text) {
  if (!u) return;
  uint8_t digest[MD5_DIGEST_SIZE] = {0};
  MD5_Hash(text, text ? strlen(text) : 0, digest);
  uuid_Set(u, digest);
}

int uuid_GenerateV5(uuid* u, const uint8_t nameSpace[UUID_SIZE], const void* name, int length) {
  if (!u || !nameSpace || length < 0 || (!name && length > 0)) return -1;
  mbedtls_sha1_context c;
  uint8_t digest[20];
  mbedtls_sha1_init(&c);
  int rc = mbedtls_sha1_starts_ret(&c);
  if (rc == 0) rc = mbedtls_sha1_update_ret(&c, nameSpace, UUID_SIZE);
  if (rc == 0 && length > 0) rc = mbedtls_sha1_update_ret(&c, (const unsigned char*)name, (size_t)length);
  if (rc == 0) rc = mbedtls_sha1_finish_ret(&c, digest);
  mbedtls_sha1_free(&c);
  if (rc != 0) return -2;
  digest[6] = (uint8_t)((digest[6] & 0x0F) | 0x50);
  digest[8] = (uint8_t)((digest[8] & 0x3F) | 0x80);
  uuid_Set(u, digest);
  return 0;
}

void uuid_ToString(const uint8_t data[UUID_SIZE], char* out) {
  static const char digits[] = "0123456789abcdef";
  if (!data || !out) return;
  int o = 0;
  for (int i = 0; i < UUID_SIZE; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = digits[data[i] >> 4];
    out[o++] = digits[data[i] & 0x0F];
  }
  out[o] = '\0';
}

void uuid_ToStringEx(const uint8_t data[UUID_SIZE], char* out) {
  static const char digits[] = "0123456789abcdef";
  if (!data || !out) return;
  for (int i = 0; i < UUID_SIZE; i++) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  out[2 * UUID_SIZE] = '\0';
}

int uuid_ParseL(uuid* u, const char* text) {
  if (!u || !text) return -1;
  size_t len = strlen(text);
  if (len < 36) return -1;
  if (text[8] != '-' && text[13] != '-' && text[18] != '-' && text[23] != '-') return -2;
  // Parse into a copy so that a failure leaves bytes and text as they were.
  uint8_t bytes[UUID_SIZE];
  memcpy(bytes, u->data, UUID_SIZE);
  size_t limit = len & ~(size_t)1;
  size_t pos = 0;
  int count = 0;
  while (text[pos] != '\0' && text[pos + 1] != '\0' && pos < limit && count < UUID_SIZE) {
    if (text[pos] == '-') {
      pos++;
      continue;
    }
    // One or two hex digits make the byte; no sign, blank or "0x" prefix.
    int hi = hex_digit(text[pos]);
    if (hi < 0) return -3;
    int lo = hex_digit(text[pos + 1]);
    bytes[count++] = (uint8_t)(lo < 0 ? hi : hi * 16 + lo);
    pos += 2;
  }
  memcpy(u->data, bytes, UUID_SIZE);
  uuid_Update(u);
  return (int)pos;
}

int uuid_Parse(uuid* u, const char* text) { return uuid_ParseL(u, text) == 36 ? 0 : 1; }

int uuid_tryParse(uuid* u, const char* text) { return uuid_Parse(u, text) == 0 ? 1 : 0; }

int uuid_Validate(const char* text) {
  if (!text || strlen(text) != 36) return 0;
  for (int i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return 0;
    } else if (!isxdigit((unsigned char)text[i])) {
      return 0;
    }
  }
  return 1;
}

int uuid_ValidateData(const void* bytes, size_t n) {
  if (!bytes || n != UUID_SIZE) return 0;
  const uint8_t* p = (const uint8_t*)bytes;
  for (size_t i = 0; i < n; i++)
    if (p[i]) return 1;
  return 0;
}
