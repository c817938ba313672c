#include "VirtualDevice/ProcessStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "ProcessStore"

#define PROCESSSTORE_NAME_MAX 64
#define PROCESSSTORE_CONTROLLERS_MAX 64
#define PROCESSSTORE_CONTROLLER_TEXT_MAX 36
#define PROCESSSTORE_BLOCKS_MAX 64
#define PROCESSSTORE_CONNECTIONS_MAX 128
#define PROCESSSTORE_TEXT_MAX 96
#define PROCESSSTORE_STEP_MAX 63
#define PROCESSSTORE_ROW_MAX 4095
#define PROCESSSTORE_PATH_MAX 128

int ProcessStore_IsValidId(const char* text) {
  if (text == NULL || strlen(text) != 36) return 0;
  for (int i = 0; i < 36; i++) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return 0;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return 0;
    }
  }
  return 1;
}

static void filePath(const char* id, char* out, size_t size) {
  snprintf(out, size, "%s/%s.json", PROCESSSTORE_FOLDER, id);
}

static void scratchPath(const char* id, char* out, size_t size) {
  snprintf(out, size, "%s/%s.tmp", PROCESSSTORE_FOLDER, id);
}

// The stored object of a file of 1 to 8192 bytes, else NULL. Only a regular
// file is stored: a link is never read through, neither at the file (the
// listing skips it too) nor in place of the folder, as saves refuse it.
static json_t* readStored(const char* path) {
  struct stat st;
  if (Folder_CheckNoLink(PROCESSSTORE_FOLDER) != 0) return NULL;
  if (lstat(Folder_GetFullPath(path), &st) != 0 || !S_ISREG(st.st_mode)) return NULL;
  uint32_t size = 0;
  char* bytes = (char*)File_ReadAllToHeap(path, PROCESSSTORE_FILE_MAX, &size);
  if (bytes == NULL) return NULL;
  json_error_t error;
  json_t* json = json_loadb(bytes, size, 0, &error);
  WAllocator_Free(bytes);
  if (!json_is_object(json)) {
    json_decref(json);
    return NULL;
  }
  return json;
}

static json_int_t storedRev(const json_t* stored) {
  json_t* rev = json_object_get(stored, "rev");
  return json_is_integer(rev) ? json_integer_value(rev) : 0;
}

static int isTombstone(const json_t* stored) { return json_is_true(json_object_get(stored, "deleted")); }

// A stored file of the folder: a regular file (links are not followed) named
// "<valid id>.json". Copies the id out.
static int storeEntry(const FolderItem* item, char id[37]) {
  if (strlen(item->entryName) != 41 || strcmp(item->entryName + 36, ".json") != 0) return 0;
  memcpy(id, item->entryName, 36);
  id[36] = 0;
  if (!ProcessStore_IsValidId(id)) return 0;
  struct stat st;
  return lstat(item->entryPath, &st) == 0 && S_ISREG(st.st_mode);
}

int ProcessStore_Initialize(void) {
  if (Folder_CreateNoLink(PROCESSSTORE_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "Failed to create folder: %s", PROCESSSTORE_FOLDER);
    return -1;
  }
  return 0;
}

int ProcessStore_List(const json_t* body, json_t** out) {
  (void)body;
  json_t* list = json_array();
  FolderIterator it;
  if (list != NULL && Folder_CheckNoLink(PROCESSSTORE_FOLDER) == 0 && Folder_Open(&it, PROCESSSTORE_FOLDER) == 0) {
    for (; Folder_HasNext(&it); Folder_Next(&it)) {
      FolderItem item;
      char id[37];
      if (Folder_ReadItem(&it, &item) != 0 || !storeEntry(&item, id)) continue;
      char path[PROCESSSTORE_PATH_MAX];
      filePath(id, path, sizeof path);
      json_t* stored = readStored(path);
      if (stored == NULL) {
        NLOG(NLOG_WRN, TAG, "processList: %s is unreadable, skipped", item.entryName);
        continue;
      }
      json_t* entry = json_pack("{s:s, s:I}", "id", id, "rev", storedRev(stored));
      if (isTombstone(stored)) {
        json_object_set_new(entry, "deleted", json_true());
      } else {
        const char* name = json_string_value(json_object_get(stored, "name"));
        json_object_set_new(entry, "name", json_string(name != NULL ? name : ""));
      }
      json_array_append_new(list, entry);
      json_decref(stored);
    }
    Folder_Close(&it);
  }
  if (out != NULL) *out = json_pack("{s:o}", "processes", list != NULL ? list : json_array());
  return 0;
}

int ProcessStore_Get(const json_t* body, json_t** out) {
  const char* id = json_string_value(json_object_get(body, "id"));
  if (!ProcessStore_IsValidId(id)) return -1;
  char path[PROCESSSTORE_PATH_MAX];
  filePath(id, path, sizeof path);
  json_t* stored = readStored(path);
  if (stored == NULL) return -2;
  if (out != NULL) {
    *out = stored;
  } else {
    json_decref(stored);
  }
  return 0;
}

// --- checks -----------------------------------------------------------------------------------

static int textWithin(const json_t* value, size_t most) {
  return json_is_string(value) && json_string_length(value) >= 1 && json_string_length(value) <= most;
}

static int integerWithin(const json_t* value, json_int_t least, json_int_t most) {
  return json_is_integer(value) && json_integer_value(value) >= least && json_integer_value(value) <= most;
}

// The name of the first failing field into field (empty when all pass).
static void checkDefinition(const json_t* process, char* field, size_t size) {
  static const char* const kKeys[] = {"v", "id", "name", "rev", "controllers", "blocks", "connections"};
  field[0] = 0;
  const char* key;
  json_t* value;
  json_object_foreach((json_t*)process, key, value) {
    int known = 0;
    for (const char* k : kKeys) known |= strcmp(k, key) == 0;
    if (!known) {
      snprintf(field, size, "%s", key);
      return;
    }
  }
  if (!integerWithin(json_object_get(process, "v"), 1, 1)) {
    snprintf(field, size, "v");
    return;
  }
  if (!textWithin(json_object_get(process, "name"), PROCESSSTORE_NAME_MAX)) {
    snprintf(field, size, "name");
    return;
  }
  if (!integerWithin(json_object_get(process, "rev"), 1, PROCESSSTORE_REV_MAX)) {
    snprintf(field, size, "rev");
    return;
  }
  size_t i;
  json_t* controllers = json_object_get(process, "controllers");
  if (controllers != NULL) {
    if (!json_is_array(controllers) || json_array_size(controllers) > PROCESSSTORE_CONTROLLERS_MAX) {
      snprintf(field, size, "controllers");
      return;
    }
    json_array_foreach(controllers, i, value) {
      if (!textWithin(value, PROCESSSTORE_CONTROLLER_TEXT_MAX)) {
        snprintf(field, size, "controllers[%u]", (unsigned)i);
        return;
      }
    }
  }
  json_t* blocks = json_object_get(process, "blocks");
  if (!json_is_array(blocks) || json_array_size(blocks) > PROCESSSTORE_BLOCKS_MAX) {
    snprintf(field, size, "blocks");
    return;
  }
  json_array_foreach(blocks, i, value) {
    if (!json_is_object(value)) {
      snprintf(field, size, "blocks[%u]", (unsigned)i);
      return;
    }
    const char* kind = json_string_value(json_object_get(value, "kind"));
    int logic = kind != NULL && strcmp(kind, "logic") == 0;
    int onPoint = kind != NULL && (strcmp(kind, "event") == 0 || strcmp(kind, "action") == 0);
    if (!logic && !onPoint) {
      snprintf(field, size, "blocks[%u].%s", (unsigned)i, "kind");
      return;
    }
    const char* member;
    json_t* m;
    json_object_foreach(value, member, m) {
      int allowed = strcmp(member, "kind") == 0 || strcmp(member, "row") == 0 ||
                    (logic && (strcmp(member, "device") == 0 || strcmp(member, "step") == 0)) ||
                    (onPoint && strcmp(member, "point") == 0);
      if (!allowed) {
        snprintf(field, size, "blocks[%u].%s", (unsigned)i, member);
        return;
      }
    }
    const char* failing = NULL;
    if (logic) {
      if (!textWithin(json_object_get(value, "device"), PROCESSSTORE_TEXT_MAX)) failing = "device";
      else if (!integerWithin(json_object_get(value, "step"), 0, PROCESSSTORE_STEP_MAX)) failing = "step";
    } else if (!textWithin(json_object_get(value, "point"), PROCESSSTORE_TEXT_MAX)) {
      failing = "point";
    }
    if (failing == NULL && !integerWithin(json_object_get(value, "row"), 0, PROCESSSTORE_ROW_MAX)) failing = "row";
    if (failing != NULL) {
      snprintf(field, size, "blocks[%u].%s", (unsigned)i, failing);
      return;
    }
  }
  json_t* connections = json_object_get(process, "connections");
  if (connections == NULL) return;
  if (!json_is_array(connections) || json_array_size(connections) > PROCESSSTORE_CONNECTIONS_MAX) {
    snprintf(field, size, "connections");
    return;
  }
  json_array_foreach(connections, i, value) {
    if (!json_is_object(value)) {
      snprintf(field, size, "connections[%u]", (unsigned)i);
      return;
    }
    const char* member;
    json_t* m;
    json_object_foreach(value, member, m) {
      if (strcmp(member, "src") != 0 && strcmp(member, "dst") != 0) {
        snprintf(field, size, "connections[%u].%s", (unsigned)i, member);
        return;
      }
    }
    for (const char* end : {"src", "dst"}) {
      if (!textWithin(json_object_get(value, end), PROCESSSTORE_TEXT_MAX)) {
        snprintf(field, size, "connections[%u].%s", (unsigned)i, end);
        return;
      }
    }
    const char* src = json_string_value(json_object_get(value, "src"));
    const char* dst = json_string_value(json_object_get(value, "dst"));
    for (size_t j = 0; j < i; j++) {
      json_t* earlier = json_array_get(connections, j);
      if (strcmp(src, json_string_value(json_object_get(earlier, "src"))) == 0 &&
          strcmp(dst, json_string_value(json_object_get(earlier, "dst"))) == 0) {
        snprintf(field, size, "connections[%u]", (unsigned)i);
        return;
      }
    }
  }
}

// A field name cut to its length ends before a character it would split: a
// cut inside a UTF-8 sequence is no text the reply can carry.
static void endOnCharacter(char* field) {
  size_t n = strlen(field);
  size_t lead = n;
  while (lead > 0 && ((unsigned char)field[lead - 1] & 0xC0) == 0x80) lead--;
  if (lead == 0) return;
  unsigned char c = (unsigned char)field[lead - 1];
  size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n - (lead - 1) < need) field[lead - 1] = 0;
}

static int refuse(json_t** out, const char* field) {
  if (out != NULL) *out = json_pack("{s:s}", "field", field);
  return -3;
}

// A scratch copy from a write that never finished.
static void removeStray(const char* id) {
  char scratch[PROCESSSTORE_PATH_MAX];
  scratchPath(id, scratch, sizeof scratch);
  struct stat st;
  if (lstat(Folder_GetFullPath(scratch), &st) != 0) return;
  NLOG(NLOG_WRN, TAG, "Removing a stray %s", scratch);
  File_Remove(scratch);
}

// 1 and the stored rev when the id's file exists and its rev is not below rev.
static int stale(const char* path, json_int_t rev, json_t** out) {
  if (!File_Exist(path)) return 0;
  json_t* stored = readStored(path);
  json_int_t have = storedRev(stored);
  json_decref(stored);
  if (have < rev) return 0;
  if (out != NULL) *out = json_pack("{s:I}", "rev", have);
  return 1;
}

typedef struct Tombstone {
  time_t modified;
  char id[37];
} Tombstone;

// Before a new id is written: the oldest tombstones go until 63 files remain.
// 0; -5 full of live definitions; -6 the folder cannot be walked.
static int makeRoom(void) {
  Tombstone tombstones[PROCESSSTORE_CAPACITY];
  int found = 0;
  int files = 0;
  FolderIterator it;
  if (Folder_Open(&it, PROCESSSTORE_FOLDER) != 0) return -6;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    char id[37];
    if (Folder_ReadItem(&it, &item) != 0 || !storeEntry(&item, id)) continue;
    files++;
    if (found >= PROCESSSTORE_CAPACITY) continue;
    char path[PROCESSSTORE_PATH_MAX];
    filePath(id, path, sizeof path);
    json_t* stored = readStored(path);
    if (isTombstone(stored)) {
      tombstones[found].modified = item.status.st_mtime;
      memcpy(tombstones[found].id, id, sizeof id);
      found++;
    }
    json_decref(stored);
  }
  Folder_Close(&it);
  if (files < PROCESSSTORE_CAPACITY) return 0;
  std::sort(tombstones, tombstones + found, [](const Tombstone& a, const Tombstone& b) {
    return a.modified != b.modified ? a.modified < b.modified : strcmp(a.id, b.id) < 0;
  });
  for (int i = 0; i < found && files > PROCESSSTORE_CAPACITY - 1; i++) {
    char path[PROCESSSTORE_PATH_MAX];
    filePath(tombstones[i].id, path, sizeof path);
    if (File_Remove(path) == 0) files--;
  }
  return files <= PROCESSSTORE_CAPACITY - 1 ? 0 : -5;
}

// 0, -4 larger than a file may be, -6 not serialised or not written.
static int writeCompact(const char* path, const json_t* json) {
  char* text = json_dumps(json, JSON_COMPACT);
  if (text == NULL) return -6;
  size_t length = strlen(text);
  int rc = 0;
  if (length > PROCESSSTORE_FILE_MAX) {
    rc = -4;
  } else {
    int written = File_WriteAtomic(path, text, (int64_t)length);
    if (written != 0) {
      NLOG(NLOG_ERR, TAG, "Could not write %s: %i", path, written);
      rc = -6;
    }
  }
  jansson_FreeText(text);
  return rc;
}

int ProcessStore_Save(const json_t* body, json_t** out) {
  json_t* process = json_object_get(body, "process");
  if (!json_is_object(process)) return refuse(out, "process");
  const char* id = json_string_value(json_object_get(process, "id"));
  if (!ProcessStore_IsValidId(id)) return -1;
  char field[PROCESSSTORE_FIELD_MAX + 1];
  checkDefinition(process, field, sizeof field);
  endOnCharacter(field);
  if (field[0] != 0) {
    NLOG(NLOG_WRN, TAG, "processSave %s: invalid field \"%s\"", id, field);
    return refuse(out, field);
  }
  json_int_t rev = json_integer_value(json_object_get(process, "rev"));
  // A link in place of the folder would take every write and removal outside the storage root.
  if (Folder_CreateNoLink(PROCESSSTORE_FOLDER) < 0) return -6;
  char path[PROCESSSTORE_PATH_MAX];
  filePath(id, path, sizeof path);
  removeStray(id);
  if (stale(path, rev, out)) return 1;

  char* text = json_dumps(process, JSON_COMPACT);
  if (text == NULL) return -6;
  size_t length = strlen(text);
  jansson_FreeText(text);
  if (length > PROCESSSTORE_FILE_MAX) return -4;
  if (!File_Exist(path)) {
    int room = makeRoom();
    if (room != 0) return room;
  }
  int rc = writeCompact(path, process);
  if (rc != 0) return rc;
  if (out != NULL) *out = json_pack("{s:I}", "rev", rev);
  return 0;
}

int ProcessStore_Delete(const json_t* body, json_t** out) {
  const char* id = json_string_value(json_object_get(body, "id"));
  if (!ProcessStore_IsValidId(id)) return -1;
  json_t* revValue = json_object_get(body, "rev");
  if (!integerWithin(revValue, 1, PROCESSSTORE_REV_MAX)) return refuse(out, "rev");
  json_t* tombstone = json_object_get(body, "tombstone");
  if (!json_is_boolean(tombstone)) return refuse(out, "tombstone");
  json_int_t rev = json_integer_value(revValue);
  // A link in place of the folder would take every write and removal outside the storage root.
  if (Folder_CreateNoLink(PROCESSSTORE_FOLDER) < 0) return -6;
  char path[PROCESSSTORE_PATH_MAX];
  filePath(id, path, sizeof path);
  removeStray(id);
  if (stale(path, rev, out)) return 1;

  if (json_is_true(tombstone)) {
    if (!File_Exist(path)) {
      int room = makeRoom();
      if (room != 0) return room;
    }
    json_t* record = json_pack("{s:i, s:s, s:I, s:b}", "v", 1, "id", id, "rev", rev, "deleted", 1);
    if (record == NULL) return -6;
    int rc = writeCompact(path, record);
    json_decref(record);
    if (rc != 0) return rc;
  } else if (File_Exist(path) && File_Remove(path) != 0) {
    return -6;
  }
  if (out != NULL) *out = json_object();
  return 0;
}
