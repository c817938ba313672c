#include "JSON/jansson_extend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Folder/Folder.h"
#include "JSON/JSON.h"
#include "JSON/JSON_Number.h"
#include "WAllocator/WAllocator.h"

const char g_jansson_EmptyString[] = "";

void jansson_UseProgramAllocator(void) { json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free); }

void jansson_FreeText(char* text) {
  if (text == NULL) return;
  json_malloc_t m;
  json_free_t f;
  json_get_alloc_funcs(&m, &f);
  if (f != NULL) f(text);
  else free(text);
}

int jansson_update(json_t* source, json_t* destination) { return JSON_update(source, destination); }

json_t* jansson_getPath(json_t* root, const char* path) {
  if (root == NULL || path == NULL) return NULL;
  json_t* current = root;
  const char* rest = path;
  while (current != NULL && *rest != 0) {
    const char* dot = strchr(rest, '.');
    size_t length = dot != NULL ? (size_t)(dot - rest) : strlen(rest);
    if (json_is_array(current)) {
      // As atoi, but an index beyond int is out of range instead of undefined.
      long long index = strtoll(rest, NULL, 10);
      if (index < 0 || (unsigned long long)index >= json_array_size(current)) return NULL;
      current = json_array_get(current, (size_t)index);
    } else if (json_is_object(current)) {
      json_t* whole = json_object_get(current, rest);
      if (whole != NULL) return whole;  // a member whose name holds the dots
      current = json_object_getn(current, rest, length);
    } else {
      return NULL;
    }
    if (dot == NULL) break;
    rest = dot + 1;
  }
  return current;
}

// The value a reader converts: the named member, or the object itself.
static int resolve(json_t* object, const char* name, json_t** value) {
  if (object == NULL) return -3;
  if (name == NULL) {
    *value = object;
    return 0;
  }
  *value = json_object_get(object, name);
  return *value != NULL ? 0 : -2;
}

int jansson_extend_getNodeByName(json_t* object, const char* name, json_t** out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  if (!json_is_object(v)) return -3;
  if (out != NULL) *out = v;
  return 0;
}

int jansson_extend_getIntValueByName(json_t* object, const char* name, int* out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  int x;
  if (json_is_integer(v)) x = (int)(uint32_t)((uint64_t)json_integer_value(v) & 0xFFFFFFFFu);
  else if (json_is_real(v)) x = JSON_DoubleToInt32(json_real_value(v));
  else return -3;
  if (out != NULL) *out = x;
  return 0;
}

int jansson_extend_getUIntValueByName(json_t* object, const char* name, unsigned int* out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  unsigned int x;
  if (json_is_integer(v)) x = (uint32_t)((uint64_t)json_integer_value(v) & 0xFFFFFFFFu);
  else if (json_is_real(v)) x = JSON_DoubleToUInt32(json_real_value(v));
  else return -3;
  if (out != NULL) *out = x;
  return 0;
}

int jansson_extend_getUInt64ValueByName(json_t* object, const char* name, uint64_t* out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  uint64_t x;
  if (json_is_integer(v)) x = (uint64_t)json_integer_value(v);
  else if (json_is_real(v)) x = JSON_DoubleToUInt64(json_real_value(v));
  else return -3;
  if (out != NULL) *out = x;
  return 0;
}

int jansson_extend_getDblValueByName(json_t* object, const char* name, double* out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  double x;
  if (json_is_real(v)) {
    x = json_real_value(v);
  } else if (json_is_integer(v)) {
    x = (double)json_integer_value(v);
  } else if (json_is_string(v)) {
    const char* s = json_string_value(v);
    char* end = NULL;
    x = strtod(s, &end);
    if (end == s || *end != 0) return -4;
  } else {
    return -3;
  }
  if (out != NULL) *out = x;
  return 0;
}

int jansson_extend_getFloatValueByName(json_t* object, const char* name, float* out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  float x;
  int rc = JSON_NumberToFloat(v, &x);
  if (rc != 0) return rc == -3 ? -5 : -3;
  if (out != NULL) *out = x;
  return 0;
}

int jansson_extend_getLngValueByName(json_t* object, const char* name, long* out) {
  int x;
  int r = jansson_extend_getIntValueByName(object, name, &x);
  if (r == 0 && out != NULL) *out = x;
  return r;
}

int jansson_extend_getULngValueByName(json_t* object, const char* name, unsigned long* out) {
  unsigned int x;
  int r = jansson_extend_getUIntValueByName(object, name, &x);
  if (r == 0 && out != NULL) *out = x;
  return r;
}

int jansson_extend_getBoolValueByName(json_t* object, const char* name, uint8_t* out) {
  json_t* v;
  int r = resolve(object, name, &v);
  if (r != 0) return r;
  uint8_t x;
  if (json_is_true(v)) x = 1;
  else if (json_is_false(v)) x = 0;
  else if (json_is_integer(v)) x = json_integer_value(v) > 0 ? 1 : 0;
  else if (json_is_real(v)) x = json_real_value(v) > 0.0 ? 1 : 0;
  else return -3;
  if (out != NULL) *out = x;
  return 0;
}

int jansson_extend_getStringValueByName(json_t* object, const char* name, const char** out) {
  json_t* v;
  if (name != NULL) {
    v = json_object_get(object, name);
    if (v == NULL) return -2;
  } else {
    if (object == NULL) return -1;
    v = object;
  }
  if (!json_is_string(v)) return -1;
  if (out != NULL) *out = json_string_value(v);
  return 0;
}

int jansson_extend_getArrayByName(json_t* object, const char* name, json_t** out) {
  json_t* v = object;
  if (name != NULL) {
    v = json_object_get(object, name);
    if (v == NULL) return -2;
  }
  if (json_is_array(v) && out != NULL) *out = v;
  return 0;
}

// The array-of-objects twins.
#define JANSSON_TWIN(reader, T)                                                        \
  int reader##_(json_t* const* objects, int count, const char* name, T* out) {         \
    int r = -1;                                                                        \
    if (objects == NULL) return r;                                                     \
    for (int i = 0; i < count; i++) {                                                  \
      if (objects[i] == NULL) continue;                                                \
      r = reader(objects[i], name, out);                                               \
      if (r == 0) break;                                                               \
    }                                                                                  \
    return r;                                                                          \
  }
JANSSON_TWIN(jansson_extend_getNodeByName, json_t*)
JANSSON_TWIN(jansson_extend_getIntValueByName, int)
JANSSON_TWIN(jansson_extend_getUIntValueByName, unsigned int)
JANSSON_TWIN(jansson_extend_getUInt64ValueByName, uint64_t)
JANSSON_TWIN(jansson_extend_getDblValueByName, double)
JANSSON_TWIN(jansson_extend_getFloatValueByName, float)
JANSSON_TWIN(jansson_extend_getLngValueByName, long)
JANSSON_TWIN(jansson_extend_getULngValueByName, unsigned long)
JANSSON_TWIN(jansson_extend_getBoolValueByName, uint8_t)
JANSSON_TWIN(jansson_extend_getStringValueByName, const char*)
JANSSON_TWIN(jansson_extend_getArrayByName, json_t*)

int jansson_extend_check(json_t* object, const char* name, json_type kind) {
  json_t* v = json_object_get(object, name);
  if (v == NULL) return -1;
  return json_typeof(v) == kind ? 0 : -2;
}

json_t* jansson_parse(const char* text) {
  if (text == NULL) return NULL;
  return json_loads(text, 0, NULL);
}

void jansson_free(json_t* value) { json_decref(value); }

const char* jansson_readString(json_t* object, const char* name) {
  const char* s = json_string_value(json_object_get(object, name));
  return s != NULL ? s : g_jansson_EmptyString;
}

const char* js_getString(json_t* object, const char* name) { return json_string_value(json_object_get(object, name)); }

void jansson_printf(void* ignored, json_t* value) { jansson_FreeText(json_dumps(value, JSON_INDENT(1))); }

const char* jansson_loadString(json_t* object, const char* path, const char* def) {
  return JSON_getString(object, path, def, NULL);
}

int jansson_loadInt(json_t* object, const char* path, int def) { return JSON_getInt(object, path, def, NULL); }

json_t* jansson_loadArray(json_t* object, const char* path, json_t* def) {
  return JSON_getArray(object, path, def, NULL);
}

int jansson_loadBool(json_t* object, const char* path, int def) { return JSON_getBool(object, path, def, NULL); }

unsigned int jansson_loadUInt(json_t* object, const char* path, unsigned int def) {
  return (unsigned int)JSON_getInt(object, path, (int)def, NULL);
}

json_t* jansson_loadObject(json_t* object, const char* path, json_t* def) {
  json_t* v = JSON_getObject(object, path);
  return v != NULL ? v : def;
}

float jansson_loadFloat(json_t* object, const char* path, float def) {
  float f;
  return JSON_DoubleToFloat(JSON_getDouble(object, path, (double)def, NULL), &f) == 0 ? f : def;
}

json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error) {
  if (path == NULL) return NULL;
  return json_load_file(Folder_GetFullPath(path), flags, error);
}

json_t* jansson_load_regular(const char* path, size_t flags, json_error_t* error) {
  if (path == NULL) return NULL;
  // Non-blocking, so that a fifo planted at the name cannot hold up the caller.
  const char* full = Folder_GetFullPath(path);
  int fd = open(full, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != NULL) {
      memset(error, 0, sizeof *error);
      // Worded as the JSON library's own loader, whose place this takes in logs.
      if (fd < 0)
        snprintf(error->text, sizeof error->text, "unable to open %s: %s", full, strerror(errno));
      else
        snprintf(error->text, sizeof error->text, "%s is not a regular file", full);
    }
    if (fd >= 0) close(fd);
    return NULL;
  }
  json_t* root = json_loadfd(fd, flags, error);
  close(fd);
  return root;
}

int jansson_dump_file(const json_t* value, const char* path, size_t flags) {
  if (path == NULL) return -1;
  return json_dump_file(value, Folder_GetFullPath(path), flags);
}
