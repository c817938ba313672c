#include "JSON/JSON.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JSON/JSON_Number.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "wString/wString.h"

static const char* const TAG = "JSON";

json_t* JSON_getObject(const json_t* root, const char* path) {
  if (root == NULL || path == NULL) return NULL;
  const json_t* current = root;
  const char* rest = path;
  for (;;) {
    json_t* whole = json_object_get(current, rest);
    if (whole != NULL) return whole;
    if (rest[0] == '/') rest++;
    const char* slash = strchr(rest, '/');
    if (slash == NULL) return json_object_get(current, rest);
    size_t length = (size_t)(slash - rest);
    if (length == 0 || length >= STRING_BUFFER_SIZE) return NULL;
    memcpy(g_StringBuffer, rest, length);
    g_StringBuffer[length] = 0;
    current = json_object_get(current, g_StringBuffer);
    if (current == NULL) return NULL;
    rest = slash + 1;
  }
}

// Finds the value and sets the status for "missing" or "found"; the getter
// then downgrades "found" to -2 when the kind does not fit.
static json_t* lookup(const json_t* root, const char* path, int* status) {
  json_t* v = JSON_getObject(root, path);
  if (status != NULL) *status = v != NULL ? 0 : -1;
  return v;
}

static void wrongKind(int* status) {
  if (status != NULL) *status = -2;
}

const char* JSON_getString(const json_t* root, const char* path, const char* def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (!json_is_string(v)) {
    wrongKind(status);
    return def;
  }
  return json_string_value(v);
}

uint8_t JSON_getUInt8(const json_t* root, const char* path, uint8_t def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (!json_is_integer(v)) {
    wrongKind(status);
    return def;
  }
  return (uint8_t)((uint64_t)json_integer_value(v) & 0xFF);
}

uint32_t JSON_getUInt32(const json_t* root, const char* path, uint32_t def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (!json_is_integer(v)) {
    wrongKind(status);
    return def;
  }
  return (uint32_t)((uint64_t)json_integer_value(v) & 0xFFFFFFFFu);
}

uint64_t JSON_getUInt64(const json_t* root, const char* path, uint64_t def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (!json_is_integer(v)) {
    wrongKind(status);
    return def;
  }
  return (uint64_t)json_integer_value(v);
}

int JSON_getInt(const json_t* root, const char* path, int def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (json_is_integer(v)) return (int)(uint32_t)((uint64_t)json_integer_value(v) & 0xFFFFFFFFu);
  if (json_is_real(v)) return JSON_DoubleToInt32(json_real_value(v));
  if (json_is_string(v)) {
    // As atoi would, but a text beyond int saturates instead of being cut.
    long x = strtol(json_string_value(v), NULL, 10);
    return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : (int)x;
  }
  wrongKind(status);
  return def;
}

double JSON_getDouble(const json_t* root, const char* path, double def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (json_is_real(v)) return json_real_value(v);
  if (json_is_integer(v)) return (double)json_integer_value(v);
  if (json_is_string(v)) return strtod(json_string_value(v), NULL);
  wrongKind(status);
  return def;
}

int64_t JSON_getIntRange(const json_t* root, const char* path, int64_t lo, int64_t hi, int64_t def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  int64_t x;
  if (json_is_integer(v)) {
    x = (int64_t)json_integer_value(v);
  } else if (json_is_real(v)) {
    double d = json_real_value(v);
    // The bounds are exact doubles; checked before the cast, which is undefined outside them.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) {
      if (status != NULL) *status = -3;
      return def;
    }
    x = (int64_t)d;
  } else {
    wrongKind(status);
    return def;
  }
  if (x < lo || x > hi) {
    if (status != NULL) *status = -3;
    return def;
  }
  return x;
}

int JSON_NumberToFloat(const json_t* value, float* out) {
  if (!json_is_number(value)) return -2;
  return JSON_DoubleToFloat(json_number_value(value), out);
}

int JSON_getBool(const json_t* root, const char* path, int def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (json_is_true(v)) return 1;
  if (json_is_false(v)) return 0;
  wrongKind(status);
  return def;
}

json_t* JSON_getArray(const json_t* root, const char* path, json_t* def, int* status) {
  json_t* v = lookup(root, path, status);
  if (v == NULL) return def;
  if (!json_is_array(v)) {
    wrongKind(status);
    return def;
  }
  return v;
}

int JSON_update(json_t* source, json_t* destination) {
  if (!json_is_object(source) || !json_is_object(destination)) return -1;
  const char* key;
  json_t* value;
  json_object_foreach(source, key, value) {
    json_t* existing = json_object_get(destination, key);
    if (json_is_object(value) && json_is_object(existing)) {
      JSON_update(value, existing);
    } else {
      json_object_set(destination, key, value);
    }
  }
  return 0;
}

void JSON_Printf(const json_t* value) {
  char* text = json_dumps(value, JSON_INDENT(1));
  if (text == NULL) {
    NLOG(NLOG_ERR, TAG, "JSON_Printf: failed to dump JSON");
    return;
  }
  jansson_FreeText(text);
}
