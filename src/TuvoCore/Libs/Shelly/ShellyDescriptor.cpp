#include "Shelly/ShellyDescriptor.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JSON/JSON.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "ShellyDescriptor"

static json_t* g_catalog = NULL;
static json_t* g_devices = NULL;  // borrowed from g_catalog
static json_t* g_genericGen1 = NULL;
static json_t* g_genericGen2 = NULL;

// The "match" constraints of each descriptor, read once at load so that
// matching compares plain texts instead of looking keys up.
typedef struct ShellyMatchEntry {
  json_t* descriptor;
  uint8_t hasGen;
  int gen;
  const char* text[4];  // type, app, model, profile: NULL absent; kNever for a non-text
} ShellyMatchEntry;
static const char kNever[] = "";
static const char* const kMatchKeys[4] = {"type", "app", "model", "profile"};
static const int kMatchWeights[4] = {4, 3, 8, 2};
static ShellyMatchEntry* g_matches = NULL;
static size_t g_matchCount = 0;

static const char* kGenericGen1 =
    "{\"name\":\"Shelly (generic)\",\"image\":\"shelly_generic\",\"points\":[{\"name\":\"relay0\","
    "\"out\":{\"type\":9,\"set\":\"/relay/0?turn={on:off}\"},"
    "\"in\":{\"type\":9,\"poll\":\"/status\",\"path\":\"relays/0/ison\",\"interval\":2000}}]}";
static const char* kGenericGen2 =
    "{\"name\":\"Shelly (generic)\",\"image\":\"shelly_generic\",\"points\":[{\"name\":\"switch0\","
    "\"out\":{\"type\":9,\"set\":\"/rpc/Switch.Set?id=0&on={true:false}\"},"
    "\"in\":{\"type\":9,\"poll\":\"/rpc/Switch.GetStatus?id=0\",\"path\":\"output\",\"interval\":2000}}]}";

int ShellyDescriptor_Load(void) { return ShellyDescriptor_LoadString(g_ShellyCatalogText); }

void ShellyDescriptor_Dispose(void) {
  if (g_catalog != NULL) json_decref(g_catalog);
  if (g_genericGen1 != NULL) json_decref(g_genericGen1);
  if (g_genericGen2 != NULL) json_decref(g_genericGen2);
  g_catalog = g_devices = g_genericGen1 = g_genericGen2 = NULL;
  WAllocator_Free(g_matches);
  g_matches = NULL;
  g_matchCount = 0;
}

int ShellyDescriptor_LoadString(const char* text) {
  ShellyDescriptor_Dispose();
  json_t* doc = text != NULL ? json_loads(text, 0, NULL) : NULL;
  if (doc == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to parse catalog");
    return -1;
  }
  json_t* devices = json_object_get(doc, "devices");
  if (!json_is_array(devices)) {
    NLOG(NLOG_ERR, TAG, "Catalog has no 'devices' array");
    json_decref(doc);
    return -2;
  }
  size_t count = json_array_size(devices);
  ShellyMatchEntry* matches = (ShellyMatchEntry*)WAllocator_Calloc((count > 0 ? count : 1) * sizeof(ShellyMatchEntry));
  if (matches == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to parse catalog");
    json_decref(doc);
    return -1;
  }
  size_t i, n = 0;
  json_t* d;
  json_array_foreach(devices, i, d) {
    json_t* match = json_object_get(d, "match");
    if (!json_is_object(match)) continue;
    ShellyMatchEntry* e = &matches[n++];
    e->descriptor = d;
    json_t* gen = json_object_get(match, "gen");
    // A generation beyond int matches none (its low bits could match one).
    e->hasGen = json_is_integer(gen) ? 1 : 0;
    e->gen = e->hasGen ? (int)JSON_getIntRange(match, "gen", INT32_MIN, INT32_MAX, INT32_MIN, NULL) : 0;
    for (int k = 0; k < 4; k++) {
      json_t* c = json_object_get(match, kMatchKeys[k]);
      e->text[k] = c == NULL ? NULL : json_is_string(c) ? json_string_value(c) : kNever;
    }
  }
  g_matches = matches;
  g_matchCount = n;
  g_catalog = doc;
  g_devices = devices;
  g_genericGen1 = json_loads(kGenericGen1, 0, NULL);
  g_genericGen2 = json_loads(kGenericGen2, 0, NULL);
  return 0;
}

int ShellyDescriptor_IsLoaded(void) { return g_catalog != NULL; }

json_t* ShellyDescriptor_Match(const ShellyIdentity* identity) {
  if (g_catalog == NULL || identity == NULL) return NULL;
  const char* fields[4] = {identity->type, identity->app, identity->model, identity->profile};
  json_t* best = NULL;
  int bestScore = -1;
  for (size_t i = 0; i < g_matchCount; i++) {
    const ShellyMatchEntry* e = &g_matches[i];
    int score = 0;
    if (e->hasGen) {
      if (e->gen != identity->gen) continue;
      score += 1;
    }
    int k = 0;
    for (; k < 4; k++) {
      if (e->text[k] == NULL) continue;
      if (e->text[k] == kNever || strcmp(e->text[k], fields[k]) != 0) break;
      score += kMatchWeights[k];
    }
    if (k < 4) continue;
    if (score > bestScore) {
      best = e->descriptor;
      bestScore = score;
    }
  }
  if (best != NULL) return best;
  return identity->gen == 1 ? g_genericGen1 : g_genericGen2;
}

static int Unreserved(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ',';
}

// The "{value}" text, percent-encoded; never cut inside an escape.
static void ValueText(char* out, int size, const ComValue* value) {
  char raw[COMVALUE_DATA_SIZE + 32];
  raw[0] = 0;
  if (value != NULL) {
    switch (value->type) {
      case ComValue_Type_BOOL: snprintf(raw, sizeof(raw), "%s", ComValue_ToBool(value) ? "true" : "false"); break;
      case ComValue_Type_FLOAT:
      case ComValue_Type_DOUBLE: snprintf(raw, sizeof(raw), "%g", ComValue_ToDouble(value)); break;
      case ComValue_Type_STRING: snprintf(raw, sizeof(raw), "%s", value->payload.text); break;
      default: snprintf(raw, sizeof(raw), "%lld", (long long)ComValue_ToInt64(value)); break;
    }
  }
  static const char hex[] = "0123456789ABCDEF";
  int n = 0;
  for (const unsigned char* p = (const unsigned char*)raw; *p != 0; p++) {
    if (Unreserved(*p)) {
      if (n + 1 >= size) break;
      out[n++] = (char)*p;
    } else {
      if (n + 3 >= size) break;
      out[n++] = '%';
      out[n++] = hex[*p >> 4];
      out[n++] = hex[*p & 15];
    }
  }
  out[n] = 0;
}

int ShellyDescriptor_FormatURL(char* out, int size, const char* templ, const ComValue* value) {
  if (out == NULL || size <= 0) return -1;
  out[0] = 0;
  if (templ == NULL) return -1;
  int n = 0;
  for (const char* p = templ; *p != 0 && n < size - 1;) {
    const char* close = *p == '{' ? strchr(p + 1, '}') : NULL;
    if (close == NULL) {
      out[n++] = *p++;
      continue;
    }
    char content[SHELLYDESCRIPTOR_PLACEHOLDER_MAX + 1];
    size_t len = (size_t)(close - p - 1);
    if (len > SHELLYDESCRIPTOR_PLACEHOLDER_MAX) len = SHELLYDESCRIPTOR_PLACEHOLDER_MAX;
    memcpy(content, p + 1, len);
    content[len] = 0;
    char repl[SHELLYDESCRIPTOR_REPLACEMENT_MAX + 1];
    repl[0] = 0;
    char* colon = strchr(content, ':');
    int escaped = strcmp(content, "value") == 0;
    if (escaped) {
      ValueText(repl, sizeof(repl), value);
    } else if (colon != NULL) {
      *colon = 0;
      const char* pick = (value != NULL && ComValue_ToBool(value)) ? content : colon + 1;
      snprintf(repl, sizeof(repl), "%s", pick);
    }
    for (const char* r = repl; *r != 0 && n < size - 1; r++) {
      if (escaped && *r == '%' && n + 3 > size - 1) break;  // never half an escape
      out[n++] = *r;
    }
    p = close + 1;
  }
  out[n] = 0;
  return 0;
}

int ShellyDescriptor_ExtractValue(const json_t* json, const char* path, int type, ComValue* out) {
  if (json == NULL || path == NULL || out == NULL) return -1;
  char copy[SHELLYDESCRIPTOR_PATH_MAX + 1];
  snprintf(copy, sizeof(copy), "%s", path);
  const json_t* node = json;
  char* save = NULL;
  for (char* piece = strtok_r(copy, "/", &save); piece != NULL; piece = strtok_r(NULL, "/", &save)) {
    if (json_is_array(node)) {
      char* end = NULL;
      unsigned long index = strtoul(piece, &end, 10);
      node = (end != piece && *end == 0) ? json_array_get(node, index) : NULL;
    } else {
      node = json_object_get(node, piece);
    }
    if (node == NULL) return -2;
  }
  char text[COMVALUE_DATA_SIZE + 64];
  if (type == ComValue_Type_STRING) {
    snprintf(text, sizeof(text), "STRING(%s)", json_is_string(node) ? json_string_value(node) : "");
  } else if (type == ComValue_Type_BOOL) {
    int on = json_is_true(node) || (json_is_integer(node) && json_integer_value(node) != 0) ||
             (json_is_real(node) && json_real_value(node) != 0.0);
    snprintf(text, sizeof(text), "BOOL(%s)", on ? "true" : "false");
  } else if (type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE) {
    double d = json_is_real(node) ? json_real_value(node)
               : json_is_integer(node) ? (double)json_integer_value(node)
               : json_is_true(node) ? 1.0
                                    : 0.0;
    snprintf(text, sizeof(text), "%s(%g)", ComValue_Type_ToString(type), d);
  } else {
    long long v = 0;
    if (json_is_integer(node)) {
      v = (long long)json_integer_value(node);
    } else if (json_is_real(node)) {
      double d = json_real_value(node);
      // Cut toward zero; outside the 64-bit range the value saturates.
      v = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : (long long)d;
    } else if (json_is_true(node)) {
      v = 1;
    }
    const char* name = (type >= ComValue_Type_UI8 && type <= ComValue_Type_I64) ? ComValue_Type_ToString(type) : "STRING";
    snprintf(text, sizeof(text), "%s(%lld)", name, v);
  }
  int rc = ComValue_Parse(text, out);
  return rc < 0 ? rc : 0;
}

static void CopyField(char* out, size_t room, json_t* doc, const char* key) {
  json_t* v = json_object_get(doc, key);
  snprintf(out, room, "%s", json_is_string(v) ? json_string_value(v) : "");
}

int ShellyIdentity_Parse(const char* text, ShellyIdentity* out) {
  if (out == NULL) return -1;
  memset(out, 0, sizeof(*out));
  out->gen = 1;
  json_t* doc = text != NULL ? json_loads(text, 0, NULL) : NULL;
  if (!json_is_object(doc)) {
    if (doc != NULL) json_decref(doc);
    return -1;
  }
  json_t* gen = json_object_get(doc, "gen");
  // The device's answer: a generation beyond int is none.
  if (json_is_integer(gen)) out->gen = (int)JSON_getIntRange(doc, "gen", INT32_MIN, INT32_MAX, out->gen, NULL);
  CopyField(out->type, sizeof(out->type), doc, "type");
  CopyField(out->app, sizeof(out->app), doc, "app");
  CopyField(out->model, sizeof(out->model), doc, "model");
  CopyField(out->profile, sizeof(out->profile), doc, "profile");
  CopyField(out->mac, sizeof(out->mac), doc, "mac");
  for (char* p = out->mac; *p != 0; p++) *p = (char)toupper((unsigned char)*p);
  json_t* auth = json_object_get(doc, "auth");
  if (auth == NULL) auth = json_object_get(doc, "auth_en");
  out->auth = json_is_true(auth) ? 1 : 0;
  json_decref(doc);
  return 0;
}
