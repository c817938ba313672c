#include "Mcp/McpManifest.h"

#include <cstdio>
#include <cstring>

#include "Communication/ComKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "sha256/sha256.h"

#define TAG "McpManifest"

namespace {

struct CachedToken {
  uint8_t hash[32];
  uint32_t scope;
  uint64_t expiresAt;
};

struct CacheSlot {
  uint8_t used;
  uint8_t id[16];
  uint8_t owner[16];
  uint32_t version;
  uint8_t siteCount;
  uint8_t networks[MCPMANIFEST_SITES][16];
  uint8_t tokenCount;
  CachedToken tokens[MCPMANIFEST_TOKENS];
  uint64_t tick;
};

struct VerdictSlot {
  uint8_t used;
  uint8_t id[16];
  uint8_t hash[32];
  uint32_t scope;
  uint64_t expiresAt;
  uint64_t tick;
};

McpManifestSeen s_seen[MCPMANIFEST_SEEN];
int s_seenCount = 0;
CacheSlot s_cache[MCPMANIFEST_CACHE];
VerdictSlot s_verdicts[MCPMANIFEST_VERDICTS];
uint64_t s_cacheTick = 0;
uint64_t s_verdictTick = 0;

uint64_t SystemWall(void) { return SystemTimeMS(NULL); }
int SystemSet(void) { return g_SystemTimeMS_IsSet != 0; }
uint64_t (*s_wall)(void) = SystemWall;
int (*s_isSet)(void) = SystemSet;

const uint8_t kZero[16] = {0};

bool isZero(const uint8_t id[16]) { return memcmp(id, kZero, 16) == 0; }
bool same(const uint8_t a[16], const uint8_t b[16]) { return memcmp(a, b, 16) == 0; }

const char* idText(const uint8_t id[16], char out[37]) {
  uuid_ToString(id, out);
  return out;
}

void refused(int code, const uint8_t* id) {
  char text[37];
  if (id != NULL && !isZero(id))
    NLOG(NLOG_WRN, TAG, "MCP request refused: %s (%s)", McpManifest_ReasonString(code), idText(id, text));
  else
    NLOG(NLOG_WRN, TAG, "MCP request refused: %s", McpManifest_ReasonString(code));
}

void dropVerdicts(const uint8_t id[16]) {
  for (VerdictSlot& v : s_verdicts)
    if (v.used && same(v.id, id)) memset(&v, 0, sizeof v);
}

McpManifestSeen* findSeen(const uint8_t id[16]) {
  for (int i = 0; i < s_seenCount; i++)
    if (same(s_seen[i].id, id)) return &s_seen[i];
  return NULL;
}

// Found, appended, or the not-blocked row used longest ago reused; NULL when
// every row is blocked.
McpManifestSeen* takeSeen(const uint8_t id[16], uint64_t now, bool* created) {
  *created = false;
  McpManifestSeen* row = findSeen(id);
  if (row != NULL) return row;
  if (s_seenCount < MCPMANIFEST_SEEN) {
    row = &s_seen[s_seenCount++];
  } else {
    for (int i = 0; i < s_seenCount; i++)
      if (!s_seen[i].blocked && (row == NULL || s_seen[i].lastUse < row->lastUse)) row = &s_seen[i];
    if (row == NULL) return NULL;
    char text[37];
    NLOG(NLOG_WRN, TAG, "The manifest table is full: dropping %s (its version high-water mark goes with it)",
         idText(row->id, text));
    dropVerdicts(row->id);
  }
  memset(row, 0, sizeof *row);
  memcpy(row->id, id, 16);
  row->firstSeen = now;
  *created = true;
  return row;
}

CacheSlot* findCache(const uint8_t id[16]) {
  for (CacheSlot& c : s_cache)
    if (c.used && same(c.id, id)) return &c;
  return NULL;
}

bool parseUuidText(const json_t* value, uint8_t out[16]) {
  const char* text = json_string_value(value);
  uuid u;
  if (text == NULL || !uuid_Validate(text) || !uuid_tryParse(&u, text)) return false;
  memcpy(out, u.data, 16);
  return true;
}

bool unsignedOf(const json_t* value, uint64_t max, uint64_t* out) {
  if (!json_is_integer(value)) return false;
  json_int_t n = json_integer_value(value);
  if (n < 0 || (uint64_t)n > max) return false;
  *out = (uint64_t)n;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool textField(const json_t* value, char* out) {
  const char* text = json_string_value(value);
  if (text == NULL || strlen(text) > MCPMANIFEST_TEXT_MAX) return false;
  snprintf(out, MCPMANIFEST_TEXT_MAX + 1, "%s", text);
  return true;
}

void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

const char* McpManifest_ReasonString(int code) {
  switch (code) {
    case 0: return "";
    case -1: return "badFormat";
    case -2: return "badEncoding";
    case -3: return "manifestNeeded";
    case -4: return "manifestFormat";
    case -5: return "staleManifest";
    case -6: return "wrongSigner";
    case -7: return "noOwnerKey";
    case -8: return "notVerified";
    case -9: return "badSignature";
    case -10: return "blocked";
    case -11: return "wrongSite";
    case -12: return "unknownSecret";
    case -13: return "timeUnknown";
    case -14: return "expired";
    case -15: return "scope";
    case -16: return "manifestsFull";
    case -17: return "internal";
    default: return "refused";
  }
}

void McpManifest_SetClock(uint64_t (*wallMs)(void), int (*isSet)(void)) {
  s_wall = wallMs != NULL ? wallMs : SystemWall;
  s_isSet = isSet != NULL ? isSet : SystemSet;
}

int McpManifest_ClockSet(void) { return s_isSet() ? 1 : 0; }
uint64_t McpManifest_NowSeconds(void) { return s_isSet() ? s_wall() / 1000 : 0; }

int McpManifest_Base64Decode(const char* text, uint8_t* out, int capacity, int expected) {
  if (text == NULL) return -1;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '=') n--;
  if (n == 0) return -2;
  size_t encodedCapacity = 4 * (((size_t)capacity + 2) / 3);
  if (n > encodedCapacity + 8) return -4;
  for (size_t i = 0; i < n; i++)
    if (base64Value(text[i]) < 0) return -6;
  // A single character left over holds no whole byte.
  if (n % 4 == 1) return -6;
  size_t length = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
  if (expected > 0 && length != (size_t)expected) return -3;
  if (length > (size_t)capacity) return -4;
  if (out == NULL) return -5;
  uint32_t acc = 0;
  int bits = 0;
  size_t written = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 6) | (uint32_t)base64Value(text[i]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = (uint8_t)(acc >> bits);
    }
  }
  return (int)written;
}

int McpManifest_Parse(McpManifest* m, const json_t* json) {
  if (m == NULL) return -4;
  memset(m, 0, sizeof *m);
  if (!json_is_object(json)) return -4;
  uint64_t n = 0;
  if (!unsignedOf(json_object_get(json, "v"), 255, &n) || n != 1) return -4;
  m->v = (uint8_t)n;
  if (!parseUuidText(json_object_get(json, "manifestId"), m->id) || isZero(m->id)) return -4;
  if (!unsignedOf(json_object_get(json, "version"), 0xFFFFFFFFu, &n) || n == 0) return -4;
  m->version = (uint32_t)n;
  if (!parseUuidText(json_object_get(json, "signerId"), m->signerId) || isZero(m->signerId)) return -4;
  const json_t* sites = json_object_get(json, "sites");
  if (!json_is_array(sites) || json_array_size(sites) < 1 || json_array_size(sites) > MCPMANIFEST_SITES) return -4;
  size_t i;
  json_t* e;
  json_array_foreach(sites, i, e) {
    McpManifestSite* s = &m->sites[i];
    if (!json_is_object(e) || !textField(json_object_get(e, "name"), s->name) ||
        !parseUuidText(json_object_get(e, "network"), s->network) || isZero(s->network))
      return -4;
  }
  m->siteCount = (uint8_t)json_array_size(sites);
  const json_t* tokens = json_object_get(json, "tokens");
  if (tokens != NULL) {
    if (!json_is_array(tokens) || json_array_size(tokens) > MCPMANIFEST_TOKENS) return -4;
    json_array_foreach(tokens, i, e) {
      McpManifestToken* t = &m->tokens[i];
      if (!json_is_object(e)) return -4;
      const char* hash = json_string_value(json_object_get(e, "hash"));
      if (hash == NULL || strlen(hash) != 64) return -4;
      for (int k = 0; k < 32; k++) {
        int hi = hexValue(hash[2 * k]), lo = hexValue(hash[2 * k + 1]);
        if (hi < 0 || lo < 0) return -4;
        t->hash[k] = (uint8_t)(hi << 4 | lo);
      }
      if (!unsignedOf(json_object_get(e, "scope"), 3, &n) || n < 1) return -4;
      t->scope = (uint32_t)n;
      const json_t* expires = json_object_get(e, "expiresAt");
      if (expires != NULL && !unsignedOf(expires, UINT64_MAX, &t->expiresAt)) return -4;
      const json_t* label = json_object_get(e, "label");
      if (label != NULL && !textField(label, t->label)) return -4;
    }
    m->tokenCount = (uint8_t)json_array_size(tokens);
  }
  const json_t* signSize = json_object_get(json, "signSize");
  if (signSize != NULL) {
    if (!unsignedOf(signSize, 2, &n) || n < 1) return -4;
    m->signSize = (uint8_t)n;
  }
  const json_t* signature = json_object_get(json, "signature");
  if (signature != NULL) {
    int length = McpManifest_Base64Decode(json_string_value(signature), m->signature, MCPMANIFEST_SIGNATURE_MAX, 0);
    if (length < 1) return -4;
    m->signatureLength = length;
  }
  return 0;
}

int McpManifest_Transcript(const McpManifest* m, uint8_t* out, size_t capacity) {
  if (m == NULL || out == NULL || m->siteCount > MCPMANIFEST_SITES || m->tokenCount > MCPMANIFEST_TOKENS) return -4;
  size_t total = 55 + 64 * (size_t)m->siteCount + 92 * (size_t)m->tokenCount;
  if (capacity < total) return -4;
  memset(out, 0, total);
  size_t p = 0;
  memcpy(out, MCPMANIFEST_LABEL, MCPMANIFEST_LABEL_SIZE);
  p += MCPMANIFEST_LABEL_SIZE;
  size_t header = p;
  out[p++] = m->v;
  memcpy(out + p, m->id, 16);
  p += 16;
  putU32(out + p, m->version);
  p += 4;
  memcpy(out + p, m->signerId, 16);
  p += 16;
  out[p++] = m->siteCount;
  out[p++] = m->tokenCount;
  if (p - header != 39) {
    NLOG(NLOG_ERR, TAG, "Manifest header length mismatch: %i", (int)(p - header));
    return -17;
  }
  for (int i = 0; i < m->siteCount; i++) {
    size_t n = strnlen(m->sites[i].name, MCPMANIFEST_TEXT_MAX + 1);
    if (n > MCPMANIFEST_TEXT_MAX) return -4;
    memcpy(out + p, m->sites[i].name, n);
    p += MCPMANIFEST_TEXT_MAX;
    memcpy(out + p, m->sites[i].network, 16);
    p += 16;
  }
  for (int i = 0; i < m->tokenCount; i++) {
    const McpManifestToken* t = &m->tokens[i];
    memcpy(out + p, t->hash, 32);
    p += 32;
    putU32(out + p, t->scope);
    p += 4;
    putU64(out + p, t->expiresAt);
    p += 8;
    size_t n = strnlen(t->label, MCPMANIFEST_TEXT_MAX + 1);
    if (n > MCPMANIFEST_TEXT_MAX) return -4;
    memcpy(out + p, t->label, n);
    p += MCPMANIFEST_TEXT_MAX;
  }
  if (p != total) {
    NLOG(NLOG_ERR, TAG, "Manifest transcript length mismatch: %i", (int)p);
    return -17;
  }
  return (int)p;
}

int McpManifest_VerifySignature(const McpManifest* m, uint8_t owner[16]) {
  if (m == NULL || (m->signSize != 1 && m->signSize != 2)) return -4;
  int count = OwnerTrust_OwnerCount();
  if (count <= 0) return -7;
  uint8_t* transcript = (uint8_t*)WAllocator_Alloc(MCPMANIFEST_TRANSCRIPT_MAX);
  if (transcript == NULL) return -17;
  int length = McpManifest_Transcript(m, transcript, MCPMANIFEST_TRANSCRIPT_MAX);
  if (length < 0) {
    WAllocator_Free(transcript);
    return length == -17 ? -17 : -4;
  }
  // Exactly the bytes signSize names: a signature of another length never
  // verifies, and nothing past it is read.
  size_t expected = m->signSize == 1 ? 128 : 256;
  bool lengthOk = m->signatureLength == (int)expected;
  int tried = 0;
  bool pendingValid = false;
  int result = -9;
  for (int pass = 0; pass < 2 && result != 0; pass++) {
    for (int i = 0; i < count; i++) {
      OwnerTrustOwnerView view;
      if (OwnerTrust_GetOwner(i, &view) != 0) continue;
      bool named = same(view.uuid, m->signerId);
      if ((pass == 0) != named) continue;
      if (OwnerTrust_FindOwner(view.uuid) < 0) continue;
      ComKey* key = OwnerTrust_GetPinnedSignerKey(view.uuid);
      if (key == NULL) continue;
      tried++;
      if (!lengthOk || ComKey_VerifySignature(key, transcript, (size_t)length, m->signature, expected) != 0) continue;
      if (view.state == OWNERTRUST_STATE_VERIFIED) {
        if (owner != NULL) memcpy(owner, view.uuid, 16);
        result = 0;
        break;
      }
      pendingValid = true;
    }
  }
  WAllocator_Free(transcript);
  if (result == 0) return 0;
  if (pendingValid) return -8;
  if (tried == 0) return -7;
  return -9;
}

int McpManifest_Install(const McpManifest* m, int* changed) {
  if (changed != NULL) *changed = 0;
  if (m == NULL) return -4;
  bool ok = m->v == 1 && !isZero(m->id) && m->version != 0 && m->siteCount >= 1 &&
            m->siteCount <= MCPMANIFEST_SITES && m->tokenCount <= MCPMANIFEST_TOKENS &&
            (m->signSize == 1 || m->signSize == 2);
  for (int i = 0; ok && i < m->siteCount; i++) ok = !isZero(m->sites[i].network);
  for (int i = 0; ok && i < m->tokenCount; i++) ok = m->tokens[i].scope >= 1 && m->tokens[i].scope <= 3;
  if (!ok) {
    refused(-4, m->id);
    return -4;
  }
  uint8_t owner[16];
  int rc = McpManifest_VerifySignature(m, owner);
  if (rc != 0) {
    refused(rc, m->id);
    return rc;
  }
  McpManifestSeen* row = findSeen(m->id);
  if (row != NULL) {
    rc = 0;
    if (!isZero(row->owner) && !same(row->owner, owner))
      rc = -6;
    else if (m->version < row->version)
      rc = -5;
    else if (row->blocked)
      rc = -10;
    if (rc != 0) {
      refused(rc, m->id);
      return rc;
    }
  } else {
    bool created = false;
    row = takeSeen(m->id, McpManifest_NowSeconds(), &created);
    if (row == NULL) {
      refused(-16, m->id);
      return -16;
    }
    if (changed != NULL) *changed = 1;
  }
  uint32_t previous = row->version;
  memcpy(row->owner, owner, 16);
  if (m->version > row->version) {
    row->version = m->version;
    if (changed != NULL) *changed = 1;
  }
  dropVerdicts(m->id);

  CacheSlot* slot = findCache(m->id);
  if (slot == NULL) {
    if (!s_cache[0].used)
      slot = &s_cache[0];
    else if (!s_cache[1].used)
      slot = &s_cache[1];
    else
      slot = s_cache[1].tick < s_cache[0].tick ? &s_cache[1] : &s_cache[0];
    if (slot->used) dropVerdicts(slot->id);
  }
  memset(slot, 0, sizeof *slot);
  slot->used = 1;
  memcpy(slot->id, m->id, 16);
  memcpy(slot->owner, owner, 16);
  slot->version = m->version;
  slot->siteCount = m->siteCount;
  for (int i = 0; i < m->siteCount; i++) memcpy(slot->networks[i], m->sites[i].network, 16);
  slot->tokenCount = m->tokenCount;
  for (int i = 0; i < m->tokenCount; i++) {
    memcpy(slot->tokens[i].hash, m->tokens[i].hash, 32);
    slot->tokens[i].scope = m->tokens[i].scope;
    slot->tokens[i].expiresAt = m->tokens[i].expiresAt;
  }
  slot->tick = ++s_cacheTick;
  char text[37], ownerText[37];
  NLOG(NLOG_WRN, TAG, "MCP manifest %s: %s v%u (was v%u, %i sites, %i tokens, signer %.8s)",
       previous == 0 ? "installed" : previous < m->version ? "upgraded" : "re-sent", idText(m->id, text),
       (unsigned)m->version, (unsigned)previous, (int)m->siteCount, (int)m->tokenCount, idText(owner, ownerText));
  return 0;
}

int McpManifest_Authorize(const char* token, uint32_t minimumVersion, McpVerdict* verdict, uint32_t* cachedVersion) {
  if (verdict != NULL) memset(verdict, 0, sizeof *verdict);
  if (cachedVersion != NULL) *cachedVersion = 0;
  uint8_t bytes[MCPMANIFEST_TOKEN_BYTES];
  if (token == NULL || token[0] == 0 ||
      McpManifest_Base64Decode(token, bytes, sizeof bytes, MCPMANIFEST_TOKEN_BYTES) != MCPMANIFEST_TOKEN_BYTES) {
    refused(-2, NULL);
    return -2;
  }
  const uint8_t* id = bytes;
  const uint8_t* secret = bytes + 16;
  if (isZero(id)) {
    refused(-1, NULL);
    return -1;
  }
  CacheSlot* slot = findCache(id);
  if (slot != NULL && cachedVersion != NULL) *cachedVersion = slot->version;
  if (slot == NULL || slot->version < minimumVersion) return -3;
  McpManifestSeen* row = findSeen(id);
  if (row != NULL && row->blocked) {
    refused(-10, id);
    return -10;
  }
  bool site = false;
  if (g_TuvoCore.networkId.type == ComValue_Type_UUID)
    for (int i = 0; i < slot->siteCount && !site; i++) site = same(slot->networks[i], g_TuvoCore.networkId.payload.uuid);
  if (!site) {
    refused(-11, id);
    return -11;
  }
  uint8_t hash[32];
  sha256_hash_context ctx;
  if (sha256_hash_init(&ctx) != 0 || sha256_hash_update(&ctx, secret, 32) != 0 || sha256_hash_final(&ctx, hash) != 0) {
    refused(-17, id);
    return -17;
  }
  VerdictSlot* found = NULL;
  for (VerdictSlot& v : s_verdicts)
    if (v.used && same(v.id, id) && memcmp(v.hash, hash, 32) == 0) found = &v;
  if (found != NULL) {
    found->tick = ++s_verdictTick;
  } else {
    const CachedToken* t = NULL;
    for (int i = 0; i < slot->tokenCount && t == NULL; i++)
      if (memcmp(slot->tokens[i].hash, hash, 32) == 0) t = &slot->tokens[i];
    if (t == NULL) {
      refused(-12, id);
      return -12;
    }
    for (VerdictSlot& v : s_verdicts)
      if (!v.used) {
        found = &v;
        break;
      }
    if (found == NULL) {
      found = &s_verdicts[0];
      for (VerdictSlot& v : s_verdicts)
        if (v.tick < found->tick) found = &v;
    }
    memset(found, 0, sizeof *found);
    found->used = 1;
    memcpy(found->id, id, 16);
    memcpy(found->hash, hash, 32);
    found->scope = t->scope;
    found->expiresAt = t->expiresAt;
    found->tick = ++s_verdictTick;
  }
  if (found->expiresAt != 0) {
    if (!s_isSet()) {
      refused(-13, id);
      return -13;
    }
    if (s_wall() / 1000 >= found->expiresAt) {
      refused(-14, id);
      return -14;
    }
  }
  slot->tick = ++s_cacheTick;
  if (verdict != NULL) {
    memcpy(verdict->id, id, 16);
    memcpy(verdict->owner, slot->owner, 16);
    verdict->version = slot->version;
    verdict->scope = found->scope;
    verdict->expiresAt = found->expiresAt;
  }
  return 0;
}

int McpManifest_HasScope(const McpVerdict* verdict, uint32_t bits) {
  if (verdict == NULL) return 0;
  return (bits & ~verdict->scope) == 0 ? 1 : 0;
}

int McpManifest_NoteUse(const McpVerdict* verdict, uint64_t now) {
  if (verdict == NULL) return -1;
  bool created = false;
  McpManifestSeen* row = takeSeen(verdict->id, now, &created);
  if (row == NULL) return -2;
  memcpy(row->owner, verdict->owner, 16);
  if (verdict->version > row->version) row->version = verdict->version;
  row->lastUse = now;
  row->calls++;
  return 0;
}

int McpManifest_Block(const uint8_t id[16]) {
  if (id == NULL || isZero(id)) return -1;
  bool created = false;
  McpManifestSeen* row = takeSeen(id, McpManifest_NowSeconds(), &created);
  if (row == NULL) {
    NLOG(NLOG_WRN, TAG, "Every manifest row is already blocked (%i) - refusing; the escape is unblock", s_seenCount);
    return -16;
  }
  row->blocked = 1;
  dropVerdicts(id);
  return 0;
}

int McpManifest_Unblock(const uint8_t id[16]) {
  if (id == NULL || isZero(id)) return -1;
  McpManifestSeen* row = findSeen(id);
  if (row != NULL) {
    row->blocked = 0;
    dropVerdicts(id);
  }
  return 0;
}

int McpManifest_SeenCount(void) { return s_seenCount; }

int McpManifest_GetSeen(int index, McpManifestSeen* out) {
  if (out == NULL || index < 0 || index >= s_seenCount) return -1;
  *out = s_seen[index];
  return 0;
}

int McpManifest_HasSeen(const uint8_t id[16]) { return id != NULL && findSeen(id) != NULL ? 1 : 0; }

int McpManifest_CachedCounts(const uint8_t id[16], int* sites, int* tokens) {
  CacheSlot* slot = id != NULL ? findCache(id) : NULL;
  if (slot == NULL) return -1;
  if (sites != NULL) *sites = slot->siteCount;
  if (tokens != NULL) *tokens = slot->tokenCount;
  return 0;
}

int McpManifest_ExportState(json_t** out) {
  if (out == NULL) return -1;
  *out = NULL;
  json_t* rows = json_array();
  if (rows == NULL) return -2;
  for (int i = 0; i < s_seenCount; i++) {
    char id[37], owner[37];
    json_t* row = json_pack("{s:s, s:s, s:I, s:b, s:I, s:I, s:I}", "manifestId", idText(s_seen[i].id, id), "signerId",
                            idText(s_seen[i].owner, owner), "version", (json_int_t)s_seen[i].version, "blocked",
                            s_seen[i].blocked, "firstSeen", (json_int_t)s_seen[i].firstSeen, "lastUse",
                            (json_int_t)s_seen[i].lastUse, "calls", (json_int_t)s_seen[i].calls);
    if (row == NULL || json_array_append_new(rows, row) != 0) {
      json_decref(rows);
      return -3;
    }
  }
  *out = json_pack("{s:o}", "manifests", rows);
  return *out != NULL ? 0 : -3;
}

int McpManifest_ImportState(const json_t* json) {
  if (json == NULL) return -1;
  memset(s_seen, 0, sizeof s_seen);
  s_seenCount = 0;
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(json, "manifests"), i, e) {
    if (s_seenCount >= MCPMANIFEST_SEEN) break;
    McpManifestSeen row;
    memset(&row, 0, sizeof row);
    if (!json_is_object(e) || !parseUuidText(json_object_get(e, "manifestId"), row.id) || isZero(row.id)) continue;
    if (!parseUuidText(json_object_get(e, "signerId"), row.owner)) memset(row.owner, 0, 16);
    uint64_t n = 0;
    if (unsignedOf(json_object_get(e, "version"), 0xFFFFFFFFu, &n)) row.version = (uint32_t)n;
    row.blocked = json_is_true(json_object_get(e, "blocked")) ? 1 : 0;
    if (unsignedOf(json_object_get(e, "firstSeen"), UINT64_MAX, &n)) row.firstSeen = n;
    if (unsignedOf(json_object_get(e, "lastUse"), UINT64_MAX, &n)) row.lastUse = n;
    if (unsignedOf(json_object_get(e, "calls"), 0xFFFFFFFFu, &n)) row.calls = (uint32_t)n;
    s_seen[s_seenCount++] = row;
  }
  McpManifest_ClearCache();
  return 0;
}

void McpManifest_ClearCache(void) {
  memset(s_cache, 0, sizeof s_cache);
  memset(s_verdicts, 0, sizeof s_verdicts);
}

void McpManifest_Reset(void) {
  McpManifest_ClearCache();
  memset(s_seen, 0, sizeof s_seen);
  s_seenCount = 0;
  s_cacheTick = 0;
  s_verdictTick = 0;
}
