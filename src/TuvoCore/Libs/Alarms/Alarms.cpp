#include "Alarms/Alarms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/JSON.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"
#include "vOvi/vOviSession.h"

static const char* kTag = "Alarms";

Alarms* g_Alarms = NULL;

const OwnerTrust_MethodLevel g_Alarms_Methods[] = {
    {"list", 0}, {"read", 1},  {"write", 2},   {"sign", 2},   {"unsign", 2},
    {"block", 3}, {"unblock", 3}, {"delete", 4}, {NULL, 0},
};

int Alarms_IsValidID(const char* id) {
  if (id == NULL || id[0] == 0 || strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return 0;
  size_t n = strlen(id);
  return n <= ALARMS_ID_MAX && strchr(id, '/') == NULL;
}

// Every path to a definition file (save, removal, the merge at a block's
// creation, the load at start) goes through here: refused while a link stands
// in place of the folder, which would take it outside the storage root.
static int StoreFolder(void) { return Folder_CreateNoLink(ALARMS_FOLDER) >= 0 ? 0 : -1; }

static int PathOf(const char* id, char* out, size_t size) {
  if (StoreFolder() != 0) return -1;
  int n = snprintf(out, size, "%s/%s.alarm", ALARMS_FOLDER, id);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

// A definition is written back to the file it was loaded from: a file whose
// "id" differs from its name would otherwise stay beside "<id>.alarm" and
// bring its old state back at the next start.
static int FileOf(const AlarmDefinition* d, char* out, size_t size) {
  if (d->file == NULL) return PathOf(d->id, out, size);
  if (StoreFolder() != 0) return -1;
  int n = snprintf(out, size, "%s/%s", ALARMS_FOLDER, d->file);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

// A definition file as JSON, never read through a link at its name; NULL
// otherwise (a missing file included).
static json_t* LoadStored(const char* path) { return jansson_load_regular(path, 0, NULL); }

AlarmDefinition* Alarms_FindDefinition(const char* id) {
  if (g_Alarms == NULL || id == NULL) return NULL;
  for (LinkedListNode* n = g_Alarms->definitions.first; n != NULL; n = n->next) {
    AlarmDefinition* d = (AlarmDefinition*)n->item;
    if (strcmp(d->id, id) == 0) return d;
  }
  return NULL;
}

// ---- files -----------------------------------------------------------------------

static int Save(AlarmDefinition* d) {
  char path[300];
  json_t* o = AlarmDefinition_ToJSON(d);
  char* text = o != NULL ? json_dumps(o, JSON_INDENT(1)) : NULL;
  json_decref(o);
  // The scratch copy ends in ".tmp", so a torn one is never loaded as an alarm.
  int r = text != NULL && FileOf(d, path, sizeof(path)) == 0 ? File_WriteAtomicTmp(path, text, (int64_t)strlen(text))
                                                                   : -1;
  jansson_FreeText(text);
  return r;
}

// A definition stays dirty until its file is written: a failed save is tried
// again with the next batch instead of being lost at the next start. So does
// a removed dynamic one whose last changes are owed to its file: it is freed
// once they are written.
int Alarms_SaveDirtyDefinitions(void) {
  if (g_Alarms == NULL) return 0;
  int failed = 0;
  for (LinkedListNode* n = g_Alarms->definitions.first; n != NULL; n = n->next) {
    AlarmDefinition* d = (AlarmDefinition*)n->item;
    if (!d->dirty) continue;
    if (Save(d) != 0) {
      NLOG(NLOG_ERR, kTag, "Alarms: Failed to save definition %s", d->id);
      failed++;
    } else {
      AlarmDefinition_ClearDirty(d);
    }
  }
  for (LinkedListNode* n = g_Alarms->owed.first; n != NULL;) {
    AlarmDefinition* d = (AlarmDefinition*)n->item;
    n = n->next;
    if (Save(d) != 0) {
      NLOG(NLOG_ERR, kTag, "Alarms: Failed to save definition %s", d->id);
      failed++;
    } else {
      LinkedList_Remove(&g_Alarms->owed, d);
      AlarmDefinition_Dispose(d);
    }
  }
  return failed;
}

static AlarmDefinition* FindOwed(const char* id) {
  for (LinkedListNode* n = g_Alarms->owed.first; n != NULL; n = n->next)
    if (strcmp(((AlarmDefinition*)n->item)->id, id) == 0) return (AlarmDefinition*)n->item;
  return NULL;
}

// Nothing is loaded through a link: not in place of the folder (the same
// refusal as every write), nor in place of a file.
static void LoadFromDisk(void) {
  if (StoreFolder() != 0) {
    NLOG(NLOG_ERR, kTag, "Alarms: a link stands in place of %s, nothing loaded", ALARMS_FOLDER);
    return;
  }
  int fd = open(Folder_GetFullPath(ALARMS_FOLDER), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : NULL;
  if (dir == NULL) {
    if (fd >= 0) close(fd);
    return;
  }
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    size_t n = strlen(e->d_name);
    if (n <= 6 || strcmp(e->d_name + n - 6, ".alarm") != 0) continue;
    char path[300];
    if (snprintf(path, sizeof(path), "%s/%s", ALARMS_FOLDER, e->d_name) >= (int)sizeof(path)) continue;
    json_t* o = LoadStored(path);
    if (!json_is_object(o) || json_is_true(json_object_get(o, "dynamic"))) {
      json_decref(o);
      continue;
    }
    if (json_object_get(o, "id") == NULL) {
      char name[256];
      snprintf(name, sizeof(name), "%s", e->d_name);
      char* dot = strrchr(name, '.');
      if (dot != NULL) *dot = 0;
      json_object_set_new(o, "id", json_string(name));
    }
    AlarmDefinition* d = NULL;
    const char* id = json_string_value(json_object_get(o, "id"));
    if (!Alarms_IsValidID(id)) {
      NLOG(NLOG_WRN, kTag, "%s: the id cannot name an alarm file, not loaded", path);
    } else if (AlarmDefinition_Create(o, &d) == 0) {
      size_t idLength = strlen(d->id);
      if (n != idLength + 6 || strncmp(e->d_name, d->id, idLength) != 0) {
        d->file = strdup_(e->d_name);
        if (d->file == NULL) {
          AlarmDefinition_Dispose(d);
          d = NULL;
        }
      }
      if (d != NULL && LinkedList_AddLast(&g_Alarms->definitions, d) != 0) AlarmDefinition_Dispose(d);
    }
    json_decref(o);
  }
  closedir(dir);
}

// ---- store -----------------------------------------------------------------------

int Alarms_Initialize(void) {
  if (g_Alarms != NULL) return 1;
  Alarms* a = (Alarms*)wCalloc(1, sizeof(Alarms));
  if (a == NULL) return -1;
  LinkedList_Initialize(&a->definitions);
  LinkedList_Initialize(&a->owed);
  g_Alarms = a;
  LoadFromDisk();
  ComValue* channel = ComValue_QuickParse("STRING(ALARMS)");
  if (channel != NULL && TuvoCore_SpawnSession(channel, "00000000-0000-0000-0000-000000000000", &a->session) == 0 &&
      a->session != NULL) {
    a->session->context = a;
    a->session->messageReceived = NULL;
    a->session->jsonReceived = Alarms_JSONMessageReceived;
  } else {
    a->session = NULL;
  }
  a->task = StateMachineWorker_CreateTask(a, Alarms_TaskFunc, "Alarms", NULL);
  return 0;
}

void Alarms_Dispose(void) {
  Alarms* a = g_Alarms;
  if (a == NULL) return;
  Alarms_SaveDirtyDefinitions();
  // The session ends with the store, so no request reaches the freed record.
  if (a->session != NULL) TuvoCore_UnSpawnSession(a->session);
  AlarmDefinition* d;
  while ((d = (AlarmDefinition*)LinkedList_RemoveFirst(&a->definitions)) != NULL) AlarmDefinition_Dispose(d);
  LinkedList_Dispose(&a->definitions);
  while ((d = (AlarmDefinition*)LinkedList_RemoveFirst(&a->owed)) != NULL) AlarmDefinition_Dispose(d);
  LinkedList_Dispose(&a->owed);
  if (a->task != NULL) StateMachineWorker_DeleteTask(a->task);
  g_Alarms = NULL;
  wFree(a);
}

void Alarms_TaskFunc(StateMachineTask* task, uint64_t now) {
  Alarms* a = (Alarms*)task->context;
  if (a == NULL || a != g_Alarms) return;
  if (now < a->nextTick) return;
  a->nextTick = now + ALARMS_TICK_MS;
  for (LinkedListNode* n = a->definitions.first; n != NULL; n = n->next) {
    AlarmDefinition* d = (AlarmDefinition*)n->item;
    if (d->nextEval > now) continue;
    AlarmDefinition_Evaluate(d, now);
    if (d->dirty) a->dirty = 1;
  }
  if (a->dirty && now >= a->nextSave) {
    a->dirty = Alarms_SaveDirtyDefinitions() > 0 ? 1 : 0;
    a->nextSave = now + ALARMS_SAVE_MS;
  }
}

// ---- dynamic interface -----------------------------------------------------------

int Alarms_CreateDefinition(const json_t* json) {
  if (g_Alarms == NULL) return -1;
  if (json == NULL) return -2;
  const char* id = json_string_value(json_object_get(json, "id"));
  if (id == NULL || !Alarms_IsValidID(id)) return -3;
  if (Alarms_FindDefinition(id) != NULL) return -4;
  // "<id>.alarm" may be the file of a loaded definition with another "id":
  // two definitions would then write one file.
  char name[ALARMS_ID_MAX + sizeof ".alarm"];
  snprintf(name, sizeof name, "%s.alarm", id);
  for (LinkedListNode* n = g_Alarms->definitions.first; n != NULL; n = n->next) {
    const AlarmDefinition* other = (const AlarmDefinition*)n->item;
    if (other->file != NULL && strcmp(other->file, name) == 0) {
      NLOG(NLOG_ERR, kTag, "Alarms: %s is the file of definition %s; %s not created", name, other->id, id);
      return -4;
    }
  }
  // What a removed definition still owes its file is newer than the file.
  AlarmDefinition* owed = FindOwed(id);
  json_t* merged = NULL;
  if (json_is_true(json_object_get(json, "dynamic"))) {
    char path[300];
    json_t* stored = owed != NULL ? AlarmDefinition_ToJSON(owed) : PathOf(id, path, sizeof(path)) == 0 ? LoadStored(path)
                                                                                                       : NULL;
    if (json_is_object(stored)) {
      JSON_update((json_t*)json, stored);
      merged = stored;
    } else {
      json_decref(stored);
    }
  }
  AlarmDefinition* d = NULL;
  int r = AlarmDefinition_Create(merged != NULL ? merged : json, &d);
  json_decref(merged);
  if (r != 0 || d == NULL) return -5;
  if (LinkedList_AddLast(&g_Alarms->definitions, d) != 0) {
    AlarmDefinition_Dispose(d);
    return -5;
  }
  if (owed != NULL) {
    // The new one takes over the debt: its file is written with the next batch.
    LinkedList_Remove(&g_Alarms->owed, owed);
    AlarmDefinition_Dispose(owed);
    d->dirty = 1;
    g_Alarms->dirty = 1;
  }
  return 0;
}

int Alarms_RemoveDefinition(const char* id) {
  if (g_Alarms == NULL) return -1;
  if (id == NULL) return -2;
  AlarmDefinition* d = Alarms_FindDefinition(id);
  if (d == NULL) return -3;
  if (!d->dynamic) return -4;
  // Its file stays for the block's next creation: what was acknowledged or
  // blocked since the last batch goes into it first, and when that write
  // fails it stays owed, written by a later batch or taken back by the block.
  LinkedList_Remove(&g_Alarms->definitions, d);
  if (d->dirty && Save(d) != 0) {
    NLOG(NLOG_ERR, kTag, "Alarms: Failed to save definition %s", d->id);
    if (LinkedList_AddLast(&g_Alarms->owed, d) == 0) {
      g_Alarms->dirty = 1;
      return 0;
    }
  }
  AlarmDefinition_Dispose(d);
  return 0;
}

int Alarms_SetState(const char* id, uint8_t value) {
  if (g_Alarms == NULL) return -1;
  if (id == NULL) return -2;
  AlarmDefinition* d = Alarms_FindDefinition(id);
  if (d == NULL) return -3;
  AlarmDefinition_SetState(d, value);
  return 0;
}

static int Apply(const char* id, int (*op)(AlarmDefinition*)) {
  if (g_Alarms == NULL) return -1;
  AlarmDefinition* d = Alarms_FindDefinition(id);
  if (d == NULL || op(d) != 0) return -2;
  g_Alarms->dirty = 1;
  return 0;
}

int Alarms_Sign(const char* id) { return Apply(id, AlarmDefinition_Sign); }
int Alarms_Unsign(const char* id) { return Apply(id, AlarmDefinition_Unsign); }
int Alarms_Block(const char* id) { return Apply(id, AlarmDefinition_Block); }
int Alarms_Unblock(const char* id) { return Apply(id, AlarmDefinition_Unblock); }

int Alarms_SetDelay(const char* id, uint32_t ms) {
  if (g_Alarms == NULL) return -1;
  AlarmDefinition* d = Alarms_FindDefinition(id);
  if (d == NULL) return -2;
  AlarmDefinition_SetDelay(d, ms);
  return 0;
}

int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, int32_t* counter) {
  if (g_Alarms == NULL) return -1;
  AlarmDefinition* d = Alarms_FindDefinition(id);
  if (d == NULL) return -2;
  if (alarming != NULL) *alarming = d->alarming;
  if (isSigned != NULL) *isSigned = d->isSigned;
  if (blocked != NULL) *blocked = d->blocked;
  if (counter != NULL) *counter = (int32_t)d->counter;
  return 0;
}

int Alarms_GetRemainingDelay(const char* id, uint64_t now, uint64_t* out) {
  if (g_Alarms == NULL) return -1;
  AlarmDefinition* d = Alarms_FindDefinition(id);
  if (d == NULL) return -2;
  if (out != NULL) *out = AlarmDefinition_GetRemainingDelay(d, now);
  return 0;
}

// ---- session ---------------------------------------------------------------------

static int Fail(json_t** out, const char* text) {
  *out = json_string(text);
  return -1;
}

static int Ok(json_t** out) {
  *out = json_pack("{s:b}", "ok", 1);
  return 0;
}

int Alarms_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  Alarms* a = (Alarms*)context;
  if (message == NULL || message->method.type != ComValue_Type_STRING) return -1;
  if (a == NULL || a != g_Alarms) return -1;  // the store is gone
  const char* method = message->method.payload.text;
  // A clear request may have been read or changed on its way: refused as the gate refuses.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
    NLOG(NLOG_WRN, kTag, "Alarms: \"%s\" refused: the request did not arrive decrypted", method);
    return -403;
  }
  int gate = OwnerTrust_GateChannelMethod(message, method, g_Alarms_Methods, "Alarms");
  if (gate != 0) return gate;
  json_t* local = NULL;
  if (out == NULL) out = &local;
  int r = -1;
  if (strcmp(method, "list") == 0) {
    json_t* list = json_array();
    for (LinkedListNode* n = a->definitions.first; list != NULL && n != NULL; n = n->next) {
      AlarmDefinition* d = (AlarmDefinition*)n->item;
      json_t* e = AlarmDefinition_ToListJSON(d);
      if (e == NULL) {
        NLOG(NLOG_ERR, kTag, "Alarms_JSONMessageReceived: Failed to convert definition %s to JSON", d->id);
        continue;
      }
      json_array_append_new(list, e);
    }
    *out = list;
    r = 0;
  } else if (strcmp(method, "read") == 0 || strcmp(method, "write") == 0 || strcmp(method, "sign") == 0 ||
             strcmp(method, "unsign") == 0 || strcmp(method, "block") == 0 || strcmp(method, "unblock") == 0 ||
             strcmp(method, "delete") == 0) {
    const char* id = json_string_value(json_object_get(body, "id"));
    AlarmDefinition* d = id != NULL ? Alarms_FindDefinition(id) : NULL;
    if (id == NULL) {
      r = Fail(out, "Missing id");
    } else if (d == NULL) {
      r = Fail(out, "Definition not found");
    } else if (strcmp(method, "read") == 0) {
      *out = AlarmDefinition_ToJSON(d);
      r = 0;
    } else if (strcmp(method, "write") == 0) {
      int u = AlarmDefinition_UpdateFromJSON(d, body);
      if (u == -2) {
        r = Fail(out, "Dynamic definitions are read-only");
      } else if (u != 0) {
        r = Fail(out, "Update failed");
      } else {
        a->dirty = 1;
        *out = AlarmDefinition_ToJSON(d);
        r = 0;
      }
    } else if (strcmp(method, "sign") == 0) {
      r = AlarmDefinition_Sign(d) == 0 ? (a->dirty = 1, Ok(out)) : Fail(out, "Cannot sign: alarm is not active");
    } else if (strcmp(method, "unsign") == 0) {
      AlarmDefinition_Unsign(d);
      a->dirty = 1;
      r = Ok(out);
    } else if (strcmp(method, "block") == 0) {
      AlarmDefinition_Block(d);
      a->dirty = 1;
      r = Ok(out);
    } else if (strcmp(method, "unblock") == 0) {
      AlarmDefinition_Unblock(d);
      a->dirty = 1;
      r = Ok(out);
    } else if (d->dynamic) {
      r = Fail(out, "Dynamic definitions cannot be deleted");
    } else {
      // A file that is missing is as good as removed; one that stays (or that
      // a link in place of the folder keeps out of reach) would bring the
      // definition back at the next start, so that is no success.
      char path[300];
      struct stat st;
      if (FileOf(d, path, sizeof(path)) != 0 ||
          (File_Remove(path) != 0 && (lstat(Folder_GetFullPath(path), &st) == 0 || errno != ENOENT))) {
        NLOG(NLOG_ERR, kTag, "Alarms: Failed to delete definition %s", d->id);
        r = Fail(out, "Delete failed");
      } else {
        LinkedList_Remove(&a->definitions, d);
        AlarmDefinition_Dispose(d);
        r = Ok(out);
      }
    }
  }
  json_decref(local);
  return r;
}
