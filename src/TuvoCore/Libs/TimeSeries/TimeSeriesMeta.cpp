#include "TimeSeries/TimeSeriesMeta.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "TimeSeries/TimeSeries.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

#define TAG "TimeSeriesMeta"
#define META_EXTENSION ".json"
// A uuid text and the extension: the only names the listing looks at.
#define META_NAME_LENGTH (36 + 5)

#define KEY_NAME "name"
#define KEY_DESCRIPTION "description"
#define KEY_INSIGHTS "insights"
#define KEY_VISUAL "visual"

typedef char MetaPath[96];

// The uuid text goes into a path: only a well-formed uuid may.
static int MetaPathOf(const char* uuidText, MetaPath out) {
  if (uuidText == NULL || uuidText[0] == 0 || !uuid_Validate(uuidText)) return -1;
  snprintf(out, sizeof(MetaPath), "%s/%s%s", TIMESERIES_FOLDER, uuidText, META_EXTENSION);
  return 0;
}

// Load results.
#define LOAD_OK 0
#define LOAD_ABSENT 1     // no file, or its top level is not an object
#define LOAD_BROKEN 2     // the file does not parse (error text filled)

// Never read through a link in place of the folder, as writes and removals
// refuse it, nor through one at the file's name, which no write leaves: that
// meta is not this store's.
static int Load(const MetaPath path, json_t** out, json_error_t* error) {
  *out = NULL;
  memset(error, 0, sizeof(*error));
  if (Folder_CheckNoLink(TIMESERIES_FOLDER) != 0) {
    snprintf(error->text, sizeof error->text, "a link stands in place of the folder");
    return LOAD_BROKEN;
  }
  if (!File_Exist(path)) return LOAD_ABSENT;
  // A pipe in the series folder would stall every listing of the series.
  json_t* root = jansson_load_regular(path, 0, error);
  if (root == NULL) return LOAD_BROKEN;
  if (!json_is_object(root)) {
    json_decref(root);
    return LOAD_ABSENT;
  }
  *out = root;
  return LOAD_OK;
}

// For the setters and clears: a file that does not parse counts as absent.
static int LoadForChange(const char* uuidText, const MetaPath path, json_t** out) {
  json_error_t error;
  int r = Load(path, out, &error);
  if (r == LOAD_BROKEN) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesMeta load(%s): %s", uuidText, error.text);
    return LOAD_ABSENT;
  }
  return r;
}

static int WriteObject(const char* uuidText, const MetaPath path, json_t* root) {
  if (Folder_CreateNoLink(TIMESERIES_FOLDER) < 0) return -2;
  char* text = json_dumps(root, JSON_INDENT(4));
  if (text == NULL) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", uuidText, -1);
    return -4;
  }
  // Scratch "<path>.tmp", fsync, rename, folder fsync: a cut leaves the old
  // file or the new one, never a part of either.
  int r = File_WriteAtomicTmp(path, text, (int64_t)strlen(text));
  jansson_FreeText(text);
  if (r == 0) return 0;
  if (r == -6) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_WriteObject(%s): rename failed", uuidText);
    return -5;
  }
  NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", uuidText, r);
  return -4;
}

// Sets (non-empty text) or removes (empty or NULL) a text key: 0, -1 a text the
// JSON library refuses (not UTF-8), -3 no memory.
static int PutText(json_t* root, const char* key, const char* text) {
  if (text == NULL || text[0] == 0) {
    json_object_del(root, key);
    return 0;
  }
  json_t* value = json_string(text);
  if (value == NULL) {
    // Refused either for want of memory or because the text is not UTF-8 (which
    // would make the whole file unreadable later); the unchecked form tells.
    json_t* probe = json_string_nocheck(text);
    if (probe == NULL) return -3;
    json_decref(probe);
    return -1;
  }
  return json_object_set_new(root, key, value) == 0 ? 0 : -3;
}

int TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description) {
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  json_t* root = NULL;
  if (LoadForChange(uuidText, path, &root) != LOAD_OK) root = json_object();
  if (root == NULL) return -3;
  int r = PutText(root, KEY_NAME, name);
  if (r == 0) r = PutText(root, KEY_DESCRIPTION, description);
  if (r == -1) NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_Set(%s): name or description is not UTF-8", uuidText);
  if (r == 0) r = WriteObject(uuidText, path, root);
  json_decref(root);
  return r;
}

static char* CopyText(json_t* root, const char* key) {
  const char* text = json_string_value(json_object_get(root, key));
  return text != NULL ? strdup_(text) : NULL;
}

int TimeSeriesMeta_Get(const char* uuidText, char** name, char** description) {
  if (name != NULL) *name = NULL;
  if (description != NULL) *description = NULL;
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  json_t* root = NULL;
  json_error_t error;
  int r = Load(path, &root, &error);
  if (r == LOAD_ABSENT) return 1;
  if (r == LOAD_BROKEN) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_Get(%s): load failed: %s", uuidText, error.text);
    return -2;
  }
  if (name != NULL) *name = CopyText(root, KEY_NAME);
  if (description != NULL) *description = CopyText(root, KEY_DESCRIPTION);
  json_decref(root);
  return 0;
}

int TimeSeriesMeta_Delete(const char* uuidText) {
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  if (!File_Exist(path)) return 1;
  if (Folder_CreateNoLink(TIMESERIES_FOLDER) < 0 || File_Remove(path) != 0) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_Delete(%s): remove failed", uuidText);
    return -2;
  }
  return 0;
}

int TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y) {
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  // JSON has no form for them.
  if (!std::isfinite(x) || !std::isfinite(y)) return -1;
  json_t* root = NULL;
  if (LoadForChange(uuidText, path, &root) != LOAD_OK) root = json_object();
  if (root == NULL) return -3;
  json_t* insights = json_pack("{s:f, s:f}", "x", x, "y", y);
  int r = -3;
  if (insights != NULL && json_object_set_new(root, KEY_INSIGHTS, insights) == 0)
    r = WriteObject(uuidText, path, root);
  json_decref(root);
  return r;
}

int TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y) {
  if (x != NULL) *x = 0;
  if (y != NULL) *y = 0;
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  json_t* root = NULL;
  if (LoadForChange(uuidText, path, &root) != LOAD_OK) return 1;
  json_t* insights = json_object_get(root, KEY_INSIGHTS);
  int r = 1;
  if (json_is_object(insights)) {
    // json_number_value reads integers and reals alike, and 0 for anything else.
    if (x != NULL) *x = json_number_value(json_object_get(insights, "x"));
    if (y != NULL) *y = json_number_value(json_object_get(insights, "y"));
    r = 0;
  }
  json_decref(root);
  return r;
}

static int ClearKey(const char* uuidText, const char* key) {
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  // Refused, not "nothing to clear": the key may well be in the file.
  if (Folder_CheckNoLink(TIMESERIES_FOLDER) != 0) return -2;
  json_t* root = NULL;
  if (LoadForChange(uuidText, path, &root) != LOAD_OK) return 1;
  if (json_object_get(root, key) == NULL) {
    json_decref(root);
    return 1;
  }
  json_object_del(root, key);
  int r = json_object_size(root) == 0 ? TimeSeriesMeta_Delete(uuidText) : WriteObject(uuidText, path, root);
  json_decref(root);
  return r;
}

int TimeSeriesMeta_ClearInsights(const char* uuidText) { return ClearKey(uuidText, KEY_INSIGHTS); }

int TimeSeriesMeta_ClearVisual(const char* uuidText) { return ClearKey(uuidText, KEY_VISUAL); }

int TimeSeriesMeta_SetVisual(const char* uuidText, const char* style) {
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  if (style == NULL || style[0] == 0) {
    int r = TimeSeriesMeta_ClearVisual(uuidText);
    return r == 1 ? 0 : r;
  }
  json_t* root = NULL;
  if (LoadForChange(uuidText, path, &root) != LOAD_OK) root = json_object();
  if (root == NULL) return -3;
  int r = PutText(root, KEY_VISUAL, style);
  if (r == -1) NLOG(NLOG_ERR, TAG, "TimeSeriesMeta_SetVisual(%s): style is not UTF-8", uuidText);
  if (r == 0) r = WriteObject(uuidText, path, root);
  json_decref(root);
  return r;
}

int TimeSeriesMeta_GetVisual(const char* uuidText, char** style) {
  if (style != NULL) *style = NULL;
  MetaPath path;
  if (MetaPathOf(uuidText, path) != 0) return -1;
  json_t* root = NULL;
  if (LoadForChange(uuidText, path, &root) != LOAD_OK) return 1;
  const char* text = json_string_value(json_object_get(root, KEY_VISUAL));
  int r = 1;
  if (text != NULL && text[0] != 0) {
    r = 0;
    if (style != NULL) {
      *style = strdup_(text);
      if (*style == NULL) r = -3;
    }
  }
  json_decref(root);
  return r;
}

int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateCallback callback, void* user) {
  if (callback == NULL) return -1;
  FolderIterator it;
  if (Folder_CheckNoLink(TIMESERIES_FOLDER) != 0 || Folder_Open(&it, TIMESERIES_FOLDER) != 0) return -2;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    const char* entry = it.entry->d_name;
    size_t length = strlen(entry);
    if (length != META_NAME_LENGTH || strcmp(entry + 36, META_EXTENSION) != 0) continue;
    FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    char id[37];
    memcpy(id, entry, 36);
    id[36] = 0;
    if (!uuid_Validate(id)) continue;
    char data[96];
    snprintf(data, sizeof data, "%s/%s%s", TIMESERIES_FOLDER, id, TIMESERIES_EXTENSION);
    if (!File_Exist(data)) continue;
    char* name = NULL;
    char* description = NULL;
    if (TimeSeriesMeta_Get(id, &name, &description) == 0) callback(id, name, description, user);
    WAllocator_Free(name);
    WAllocator_Free(description);
  }
  Folder_Close(&it);
  return 0;
}
