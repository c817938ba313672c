#include "JSON/json_extend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "JSON/JSON_Number.h"

static int member(const json_value* object, const char* name, const json_value** value) {
  if (object == NULL) return -3;
  if (object->type != json_object) return -1;
  if (name == NULL) return -2;
  size_t length = strlen(name);
  for (unsigned int i = 0; i < object->u.object.length; i++) {
    const json_object_entry* e = &object->u.object.values[i];
    if (e->name_length == length && memcmp(e->name, name, length) == 0) {
      *value = e->value;
      return *value != NULL ? 0 : -2;
    }
  }
  return -2;
}

// A text converts only when it is not empty and the number uses all of it.
static int wholeText(const char* s, const char* end) { return end != s && *end == 0; }

int json_extend_getNodeByName(const json_value* object, const char* name, const json_value** out) {
  if (out != NULL) *out = NULL;
  const json_value* v;
  int r = member(object, name, &v);
  if (r == 0 && out != NULL) *out = v;
  return r;
}

int json_extend_getIntValueByName(const json_value* object, const char* name, int* out) {
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  int x;
  if (v->type == json_integer) {
    x = (int)(uint32_t)((uint64_t)v->u.integer & 0xFFFFFFFFu);
  } else if (v->type == json_double) {
    x = JSON_DoubleToInt32(v->u.dbl);
  } else if (v->type == json_string) {
    char* end = NULL;
    x = (int)strtol(v->u.string.ptr, &end, 10);
    if (!wholeText(v->u.string.ptr, end)) return -4;
  } else {
    return -3;
  }
  if (out != NULL) *out = x;
  return 0;
}

int json_extend_getUIntValueByName(const json_value* object, const char* name, unsigned int* out) {
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  unsigned int x;
  if (v->type == json_integer) {
    x = (uint32_t)((uint64_t)v->u.integer & 0xFFFFFFFFu);
  } else if (v->type == json_double) {
    x = JSON_DoubleToUInt32(v->u.dbl);
  } else if (v->type == json_string) {
    char* end = NULL;
    x = (unsigned int)strtoul(v->u.string.ptr, &end, 10);
    if (!wholeText(v->u.string.ptr, end)) return -4;
  } else {
    return -3;
  }
  if (out != NULL) *out = x;
  return 0;
}

int json_extend_getUInt64ValueByName(const json_value* object, const char* name, uint64_t* out) {
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  uint64_t x;
  if (v->type == json_integer) {
    x = (uint64_t)v->u.integer;
  } else if (v->type == json_double) {
    x = JSON_DoubleToUInt64(v->u.dbl);
  } else if (v->type == json_string) {
    // All 64 bits: a 32-bit conversion would clamp larger counts and times.
    char* end = NULL;
    x = (uint64_t)strtoull(v->u.string.ptr, &end, 10);
    if (!wholeText(v->u.string.ptr, end)) return -4;
  } else {
    return -3;
  }
  if (out != NULL) *out = x;
  return 0;
}

int json_extend_getDblValueByName(const json_value* object, const char* name, double* out) {
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  double x;
  if (v->type == json_double) {
    x = v->u.dbl;
  } else if (v->type == json_integer) {
    x = (double)v->u.integer;
  } else if (v->type == json_string) {
    char* end = NULL;
    x = strtod(v->u.string.ptr, &end);
    if (!wholeText(v->u.string.ptr, end)) return -4;
  } else {
    return -3;
  }
  if (out != NULL) *out = x;
  return 0;
}

int json_extend_getFloatValueByName(const json_value* object, const char* name, float* out) {
  double x;
  int r = json_extend_getDblValueByName(object, name, &x);
  if (r != 0) return r;
  float f;
  if (JSON_DoubleToFloat(x, &f) != 0) return -5;
  if (out != NULL) *out = f;
  return 0;
}

int json_extend_getLngValueByName(const json_value* object, const char* name, long* out) {
  int x;
  int r = json_extend_getIntValueByName(object, name, &x);
  if (r == 0 && out != NULL) *out = x;
  return r;
}

int json_extend_getULngValueByName(const json_value* object, const char* name, unsigned long* out) {
  unsigned int x;
  int r = json_extend_getUIntValueByName(object, name, &x);
  if (r == 0 && out != NULL) *out = x;
  return r;
}

int json_extend_getBoolValueByName(const json_value* object, const char* name, uint8_t* out) {
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  uint8_t x;
  if (v->type == json_boolean) {
    x = v->u.boolean == 1 ? 1 : 0;
  } else if (v->type == json_integer) {
    x = v->u.integer > 0 ? 1 : 0;
  } else if (v->type == json_double) {
    x = v->u.dbl > 0.0 ? 1 : 0;
  } else if (v->type == json_string) {
    const char* s = v->u.string.ptr;
    if (strcmp(s, "True") == 0 || strcmp(s, "true") == 0) x = 1;
    else if (strcmp(s, "False") == 0 || strcmp(s, "false") == 0) x = 0;
    else return -4;
  } else {
    return -3;
  }
  if (out != NULL) *out = x;
  return 0;
}

int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out) {
  if (out != NULL) *out = NULL;
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  if (v->type != json_string) return -3;
  if (out != NULL) *out = v->u.string.ptr;
  return 0;
}

int json_extend_getArrayByName(const json_value* object, const char* name, const json_value** out) {
  const json_value* v;
  int r = member(object, name, &v);
  if (r != 0) return r;
  if (v->type != json_array) return -3;
  if (out != NULL) *out = v;
  return 0;
}

#define JSON_EXTEND_TWIN(reader, T)                                                           \
  int reader##_(const json_value* const* objects, int count, const char* name, T* out) {      \
    int r = -1;                                                                               \
    if (objects == NULL) return r;                                                            \
    for (int i = 0; i < count; i++) {                                                         \
      if (objects[i] == NULL) continue;                                                       \
      r = reader(objects[i], name, out);                                                      \
      if (r == 0) break;                                                                      \
    }                                                                                         \
    return r;                                                                                 \
  }
JSON_EXTEND_TWIN(json_extend_getNodeByName, const json_value*)
JSON_EXTEND_TWIN(json_extend_getIntValueByName, int)
JSON_EXTEND_TWIN(json_extend_getUIntValueByName, unsigned int)
JSON_EXTEND_TWIN(json_extend_getUInt64ValueByName, uint64_t)
JSON_EXTEND_TWIN(json_extend_getDblValueByName, double)
JSON_EXTEND_TWIN(json_extend_getFloatValueByName, float)
JSON_EXTEND_TWIN(json_extend_getLngValueByName, long)
JSON_EXTEND_TWIN(json_extend_getULngValueByName, unsigned long)
JSON_EXTEND_TWIN(json_extend_getBoolValueByName, uint8_t)
JSON_EXTEND_TWIN(json_extend_getStringValueByName, const char*)
JSON_EXTEND_TWIN(json_extend_getArrayByName, const json_value*)
