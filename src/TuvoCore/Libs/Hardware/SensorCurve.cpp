#include "Hardware/SensorCurve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/JSON.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

#define TAG "SensorCurve"
// "sensors/" + name + ".json"
#define CURVE_PATH_SIZE (sizeof SENSORCURVE_FOLDER + SENSORCURVE_NAME_MAX + 8)

static SensorCurve s_Curves[SENSORCURVE_MAX_LOADED];
static int s_CurveCount = 0;
static char s_Failed[SENSORCURVE_MAX_FAILED][SENSORCURVE_NAME_MAX + 1];
static int s_FailedCount = 0;

int SensorCurve_NameIsSafe(const char* name) {
  if (name == NULL || name[0] == 0) return 0;
  if (strnlen(name, SENSORCURVE_NAME_MAX + 1) > SENSORCURVE_NAME_MAX) return 0;
  if (strchr(name, '/') != NULL || strchr(name, '\\') != NULL) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return 1;
}

static void CurvePath(const char* name, char* path) { snprintf(path, CURVE_PATH_SIZE, "%s/%s.json", SENSORCURVE_FOLDER, name); }

static void ForgetFailures(void) { s_FailedCount = 0; }

static void FreeCurve(SensorCurve* curve) {
  WAllocator_Free(curve->values);
  memset(curve, 0, sizeof *curve);
}

// The JSON of a curve file, opened without following a link (in place of the
// folder, as install and delete refuse, or of the file) and only when it is a
// regular file of sensible size; NULL with the reason in error.
static json_t* LoadFile(const char* path, char* error, size_t errorSize) {
  if (Folder_CheckNoLink(SENSORCURVE_FOLDER) != 0) {
    snprintf(error, errorSize, "a link stands in place of the folder");
    return NULL;
  }
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    snprintf(error, errorSize, "%s", strerror(errno));
    return NULL;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    snprintf(error, errorSize, "%s", strerror(errno));
    close(fd);
    return NULL;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || (uint64_t)st.st_size > SENSORCURVE_FILE_MAX) {
    snprintf(error, errorSize, "not a regular file of 1 byte to 4 MiB");
    close(fd);
    return NULL;
  }
  size_t size = (size_t)st.st_size;
  char* text = (char*)WAllocator_Alloc(size);
  if (text == NULL) {
    snprintf(error, errorSize, "out of memory");
    close(fd);
    return NULL;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  if (done != size) {
    snprintf(error, errorSize, "short read");
    WAllocator_Free(text);
    return NULL;
  }
  json_error_t jerr;
  json_t* json = json_loadb(text, size, 0, &jerr);
  WAllocator_Free(text);
  if (json == NULL) snprintf(error, errorSize, "%s", jerr.text);
  return json;
}

int SensorCurve_Parse(json_t* json, const char* name, SensorCurve* curve) {
  const char* shown = name != NULL ? name : "(null)";
  json_t* start = json_object_get(json, "start");
  json_t* step = json_object_get(json, "step");
  json_t* values = json_object_get(json, "values");
  if (curve == NULL || !json_is_number(start) || !json_is_number(step) || !json_is_array(values)) {
    NLOG(NLOG_ERR, TAG, "SensorCurve: '%s' missing/invalid start/step/values", shown);
    return -2;
  }
  size_t count = json_array_size(values);
  if (count < SENSORCURVE_MIN_VALUES || count > SENSORCURVE_MAX_VALUES) {
    NLOG(NLOG_ERR, TAG, "SensorCurve: '%s' has invalid value count %zu", shown, count);
    return -3;
  }
  // Every number must fit a float: past its range it would read as an
  // infinity, and so would every output of the curve.
  float first = 0.0f, increment = 0.0f;
  if (JSON_NumberToFloat(start, &first) != 0 || JSON_NumberToFloat(step, &increment) != 0 ||
      !std::isfinite(first + (float)(count - 1) * increment)) {
    NLOG(NLOG_ERR, TAG, "SensorCurve: '%s' start/step outside the float range", shown);
    return -2;
  }
  float* table = (float*)WAllocator_Alloc(count * sizeof(float));
  if (table == NULL) return -4;
  for (size_t i = 0; i < count; i++) {
    json_t* v = json_array_get(values, i);
    table[i] = 0.0f;
    if (JSON_NumberToFloat(v, &table[i]) == -3) {
      NLOG(NLOG_ERR, TAG, "SensorCurve: '%s' value %zu outside the float range", shown, i);
      WAllocator_Free(table);
      return -2;
    }
  }
  memset(curve, 0, sizeof *curve);
  snprintf(curve->name, sizeof curve->name, "%s", name != NULL ? name : "");
  json_t* measurement = json_object_get(json, "measurement");
  // Cut to 11 bytes on a whole character.
  const char* m = json_is_string(measurement) ? json_string_value(measurement) : "Ohm";
  size_t n = strnlen(m, sizeof curve->measurement - 1);
  n = strWholeChars(m, n);
  memcpy(curve->measurement, m, n);
  curve->measurement[n] = 0;
  curve->start = first;
  curve->step = increment;
  curve->count = (uint16_t)count;
  curve->values = table;
  return 0;
}

int SensorCurve_LoadByName(const char* name, SensorCurve* curve) {
  if (!SensorCurve_NameIsSafe(name)) return -1;
  char path[CURVE_PATH_SIZE];
  CurvePath(name, path);
  char error[JSON_ERROR_TEXT_LENGTH];
  json_t* json = LoadFile(path, error, sizeof error);
  if (json == NULL) {
    NLOG(NLOG_WRN, TAG, "SensorCurve: load %s failed: %s", path, error);
    return -1;
  }
  int r = SensorCurve_Parse(json, name, curve);
  json_decref(json);
  return r;
}

static SensorCurve* FindLoaded(const char* name) {
  for (int i = 0; i < s_CurveCount; i++)
    if (strcmp(s_Curves[i].name, name) == 0) return &s_Curves[i];
  return NULL;
}

SensorCurve* SensorCurve_GetByName(const char* name) {
  if (!SensorCurve_NameIsSafe(name)) return NULL;
  SensorCurve* loaded = FindLoaded(name);
  if (loaded != NULL) return loaded;
  for (int i = 0; i < s_FailedCount; i++)
    if (strcmp(s_Failed[i], name) == 0) return NULL;
  if (s_CurveCount >= SENSORCURVE_MAX_LOADED) {
    NLOG(NLOG_WRN, TAG, "SensorCurve: registry full (%d), cannot load '%s'", SENSORCURVE_MAX_LOADED, name);
    return NULL;
  }
  SensorCurve* slot = &s_Curves[s_CurveCount];
  if (SensorCurve_LoadByName(name, slot) == 0) {
    s_CurveCount++;
    return slot;
  }
  memset(slot, 0, sizeof *slot);
  if (s_FailedCount < SENSORCURVE_MAX_FAILED) {
    snprintf(s_Failed[s_FailedCount], sizeof s_Failed[0], "%s", name);
    s_FailedCount++;
  }
  return NULL;
}

float SensorCurve_Lookup(const SensorCurve* curve, float x) {
  if (curve == NULL || curve->values == NULL || curve->count < 2) return x;
  const float* v = curve->values;
  int n = curve->count;
  float first = curve->start;
  float last = curve->start + (float)(n - 1) * curve->step;
  if (v[0] > v[n - 1]) {
    if (x >= v[0]) return first;
    if (x <= v[n - 1]) return last;
  } else {
    if (x <= v[0]) return first;
    if (x >= v[n - 1]) return last;
  }
  for (int i = 0; i + 1 < n; i++) {
    float a = v[i], b = v[i + 1];
    if ((x >= a && x <= b) || (x <= a && x >= b)) {
      float y0 = curve->start + (float)i * curve->step;
      float y1 = y0 + curve->step;
      float f = b == a ? 0.0f : (x - a) / (b - a);
      // Entries far apart overflow the float differences: the ratio is taken in double then.
      if (!std::isfinite(f)) f = (float)(((double)x - a) / ((double)b - a));
      return y0 + (y1 - y0) * f;
    }
  }
  // Not monotonic and no segment encloses x.
  return last;
}

json_t* SensorCurve_ListJSON(void) {
  ForgetFailures();
  json_t* list = json_array();
  if (list == NULL) return NULL;
  FolderIterator it;
  if (Folder_CheckNoLink(SENSORCURVE_FOLDER) != 0 || Folder_Open(&it, SENSORCURVE_FOLDER) != 0) return list;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    const char* file = it.entry != NULL ? it.entry->d_name : NULL;
    if (file == NULL) continue;
    size_t length = strlen(file);
    if (length < 6 || strcmp(file + length - 5, ".json") != 0) continue;
    char name[SENSORCURVE_NAME_MAX + 1];
    size_t n = length - 5;
    if (n > SENSORCURVE_NAME_MAX) n = SENSORCURVE_NAME_MAX;
    memcpy(name, file, n);
    name[n] = 0;

    char path[FOLDER_NAME_MAX + sizeof SENSORCURVE_FOLDER + 2];
    snprintf(path, sizeof path, "%s/%s", SENSORCURVE_FOLDER, file);
    char error[JSON_ERROR_TEXT_LENGTH];
    json_t* json = LoadFile(path, error, sizeof error);
    if (json == NULL) {
      NLOG(NLOG_WRN, TAG, "SensorCurve: list skip %s: %s", path, error);
      continue;
    }
    json_t* display = json_object_get(json, "name");
    json_t* measurement = json_object_get(json, "measurement");
    json_t* entry = json_pack("{s:s, s:s, s:s}", "name", name, "display",
                              json_is_string(display) ? json_string_value(display) : name, "measurement",
                              json_is_string(measurement) ? json_string_value(measurement) : "Ohm");
    if (entry != NULL) json_array_append_new(list, entry);
    json_decref(json);
  }
  Folder_Close(&it);
  return list;
}

int SensorCurve_Install(const char* name, json_t* json) {
  if (!SensorCurve_NameIsSafe(name)) {
    NLOG(NLOG_ERR, TAG, "SensorCurve_Install: unsafe name '%s'", name != NULL ? name : "(null)");
    return -1;
  }
  if (!json_is_object(json)) {
    NLOG(NLOG_ERR, TAG, "SensorCurve_Install: '%s' curve is not an object", name);
    return -2;
  }
  SensorCurve parsed;
  int r = SensorCurve_Parse(json, name, &parsed);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "SensorCurve_Install: '%s' failed validation (%d)", name, r);
    return -3;
  }
  char path[CURVE_PATH_SIZE];
  CurvePath(name, path);
  char* text = json_dumps(json, JSON_INDENT(2));
  int written = -1;
  if (text != NULL) {
    // Never written through a link in place of the folder.
    if (Folder_CreateNoLink(SENSORCURVE_FOLDER) >= 0) written = File_WriteAtomicTmp(path, text, (int64_t)strlen(text));
    jansson_FreeText(text);
  }
  if (written != 0) {
    NLOG(NLOG_ERR, TAG, "SensorCurve_Install: write %s failed", path);
    FreeCurve(&parsed);
    return -4;
  }
  SensorCurve* loaded = FindLoaded(name);
  if (loaded != NULL) {
    WAllocator_Free(loaded->values);
    *loaded = parsed;
  } else {
    FreeCurve(&parsed);
  }
  ForgetFailures();
  return 0;
}

int SensorCurve_Delete(const char* name) {
  if (!SensorCurve_NameIsSafe(name)) {
    NLOG(NLOG_ERR, TAG, "SensorCurve_Delete: unsafe name '%s'", name != NULL ? name : "(null)");
    return -1;
  }
  char path[CURVE_PATH_SIZE];
  CurvePath(name, path);
  ForgetFailures();
  if (Folder_CreateNoLink(SENSORCURVE_FOLDER) < 0 || File_Remove(path) != 0) {
    NLOG(NLOG_WRN, TAG, "SensorCurve_Delete: remove %s failed", path);
    return -2;
  }
  return 0;
}

void SensorCurve_Dispose(void) {
  for (int i = 0; i < s_CurveCount; i++) FreeCurve(&s_Curves[i]);
  s_CurveCount = 0;
  ForgetFailures();
}
