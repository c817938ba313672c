#include "Communication/ComID.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Uuid/Uuid.h"
#include "hex/hex.h"

char g_ComID_StringBuffer[COMID_STRING_SIZE];

void ComID_Clear(ComID* id) {
  if (id) memset(id, 0, sizeof(*id));
}

void ComID_Set(ComID* dst, const ComID* src) {
  if (!dst || !src) return;
  *dst = *src;
}

void ComID_Copy(const ComID* src, ComID* dst) {
  if (!dst || !src) return;
  memcpy(dst, src, sizeof(*dst));
}

void ComID_Pack(const ComID* id, uint8_t out[COMID_PACKED_SIZE]) {
  if (!id || !out) return;
  memcpy(out, id->typePrefix, 4);
  out[4] = (uint8_t)(id->index >> 8);
  out[5] = (uint8_t)(id->index & 0xFF);
  out[6] = (uint8_t)(id->kind & 0xFF);
  out[7] = (uint8_t)(id->valueType & 0xFF);
  out[8] = 0;
  out[9] = (uint8_t)(id->flag0 | (id->flag1 << 1) | (id->flag2 << 2));
  memcpy(out + 10, id->address, 6);
}

int ComID_Unpack(const uint8_t in[COMID_PACKED_SIZE], ComID* id) {
  if (!in || !id) return 0;
  memcpy(id->typePrefix, in, 4);
  id->index = (uint16_t)((in[4] << 8) | in[5]);
  if (in[6] >= 10) return 0;
  id->kind = in[6];
  if (in[7] > 17 || (in[6] == 0 && in[7] != 0)) return 0;
  id->valueType = in[7];
  if (in[8] != 0) return 0;
  if (in[9] >= 8) return 0;
  id->flag0 = in[9] & 1;
  id->flag1 = (in[9] >> 1) & 1;
  id->flag2 = (in[9] >> 2) & 1;
  id->flagsReserved = 0;
  memcpy(id->address, in + 10, 6);
  return 1;
}

int ComID_Parse(const char* text, ComID* id) {
  if (!text || !id || strlen(text) != 36) return 0;
  uint8_t packed[COMID_PACKED_SIZE];
  int k = 0;
  for (int pos = 0; pos < 36;) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return 0;
      pos++;
      continue;
    }
    // Two hex digits exactly: a scan alone would also take blanks, signs or "0x".
    if (!isxdigit((unsigned char)text[pos]) || !isxdigit((unsigned char)text[pos + 1])) return 0;
    char pair[3] = {text[pos], text[pos + 1], '\0'};
    packed[k++] = (uint8_t)strtoul(pair, NULL, 16);
    pos += 2;
  }
  return ComID_Unpack(packed, id);
}

const char* ComID_ToString(const ComID* id) {
  uint8_t p[COMID_PACKED_SIZE] = {0};
  ComID_Pack(id, p);
  snprintf(g_ComID_StringBuffer, sizeof(g_ComID_StringBuffer),
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", p[0], p[1], p[2],
           p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  return g_ComID_StringBuffer;
}

const char* ComID_ToShortString(const ComID* id) {
  uint8_t p[COMID_PACKED_SIZE] = {0};
  ComID_Pack(id, p);
  snprintf(g_ComID_StringBuffer, sizeof(g_ComID_StringBuffer), "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x",
           p[0], p[1], p[2], p[3], p[10], p[11], p[12], p[13], p[14], p[15]);
  return g_ComID_StringBuffer;
}

void ComID_ToUUID(const ComID* id, struct uuid* out) {
  if (!id || !out) return;
  uint8_t p[COMID_PACKED_SIZE];
  ComID_Pack(id, p);
  uuid_Set(out, p);
}

int ComID_ToComValue(const ComID* id, ComValue* value) {
  if (!id) return -1;
  snprintf(g_StringBuffer, sizeof(g_StringBuffer), "UUID(%s)", ComID_ToString(id));
  return ComValue_Parse(g_StringBuffer, value);
}

int ComID_FromComValue(ComID* id, const ComValue* value) {
  if (!id || !value) return -1;
  if (value->type != ComValue_Type_UUID) return -2;
  return ComID_Unpack(value->payload.uuid, id) ? 0 : -3;
}

int ComID_Compare(const ComID* a, const ComID* b) {
  if (!a || !b) return 0;
  uint8_t pa[COMID_PACKED_SIZE];
  uint8_t pb[COMID_PACKED_SIZE];
  ComID_Pack(a, pa);
  ComID_Pack(b, pb);
  return memcmp(pa, pb, sizeof(pa)) == 0 ? 1 : 0;
}

void ComID_Printf(const ComID* id) { (void)id; }
