#include "wScheduleV2/wScheduleV2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "wScheduleV2/wScheduleV2Json.h"

static const char* kTag = "wScheduleV2";
static uint32_t s_EventsMax = WSCHEDULEV2_EVENTS_MAX_DEFAULT;

const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited",  "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

void wScheduleV2_SetEventLogMax(uint32_t bytes) { s_EventsMax = bytes != 0 ? bytes : WSCHEDULEV2_EVENTS_MAX_DEFAULT; }

static char* Dup(const char* text) {
  size_t n = strlen(text);
  char* c = (char*)wAlloc(n + 1);
  if (c != NULL) memcpy(c, text, n + 1);
  return c;
}

static int Replace(char** field, const char* text) {
  char* c = Dup(text);
  if (c == NULL) return -1;
  wFree(*field);
  *field = c;
  return 0;
}

// ---- items -----------------------------------------------------------------------

int wScheduleV2_GetItem(const wScheduleV2* s, const char* uuidText, wScheduleV2Item** out) {
  if (out != NULL) *out = NULL;
  if (s == NULL || uuidText == NULL) return 1;
  for (LinkedListNode* n = s->items.first; n != NULL; n = n->next) {
    wScheduleV2Item* it = (wScheduleV2Item*)n->item;
    if (strcasecmp(it->uuidText, uuidText) == 0) {
      if (out != NULL) *out = it;
      return 0;
    }
  }
  return 1;
}

int wScheduleV2_AppendItem(wScheduleV2* s, wScheduleV2Item* it, int quiet) {
  if (LinkedList_AddLast(&s->items, it) != 0) return -1;
  it->schedule = s;
  if (!quiet) {
    it->dirty = 1;
    s->dirty = 1;
  }
  return 0;
}

int wScheduleV2_RemoveItem(wScheduleV2* s, wScheduleV2Item* it, int quiet) {
  if (LinkedList_Remove(&s->items, it) == NULL) return -1;
  if (!quiet) {
    it->dirty = 1;
    s->dirty = 1;
  }
  s->current = NULL;
  s->active = 0;
  s->started = 0;
  s->timeToStart = -1;
  s->timeToEnd = -1;
  return 0;
}

int wScheduleV2_CreateItem(wScheduleV2* s, const json_value* json, wScheduleV2Item** out, int quiet) {
  if (out != NULL) *out = NULL;
  const char* id = wScheduleV2Json_String(wScheduleV2Json_Get(json, "uuid"));
  wScheduleV2Item* it = NULL;
  if (id != NULL && uuid_Validate(id) && wScheduleV2_GetItem(s, id, &it) == 0) {
    if (out != NULL) *out = it;
    return 1;
  }
  int r = wScheduleV2Item_Initialize(s, json, &it);
  if (r < 0) return -1;
  if (wScheduleV2_AppendItem(s, it, quiet) != 0) {
    wScheduleV2Item_Dispose(it);
    return -1;
  }
  if (out != NULL) *out = it;
  return r == 1 ? 2 : 0;  // 2: read with normalisation (internal)
}

int wScheduleV2_ArchiveItem(wScheduleV2* s, wScheduleV2Item* it) {
  (void)s;
  (void)it;
  return 0;
}

void wScheduleV2_SetOutputName(wScheduleV2* s, const char* name, uint8_t on) {
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++)
    if (strcmp(s->outputs[i].name, name) == 0) s->outputs[i].on = on;
}

static void FreeItems(wScheduleV2* s) {
  wScheduleV2Item* it;
  while ((it = (wScheduleV2Item*)LinkedList_RemoveFirst(&s->items)) != NULL) wScheduleV2Item_Dispose(it);
  s->current = NULL;
}

// ---- file form -------------------------------------------------------------------

int wScheduleV2_GetData(const wScheduleV2* s, int withItems, wString* t) {
  int ok = wString_sprintf(t, "{\"version\":%d,\"uuid\":\"%s\",\"name\":", WSCHEDULEV2_VERSION, s->uuidText) >= 0 &&
           wScheduleV2_PutJSONString(t, s->name) == 0 &&
           wString_sprintf(t, ",\"value\":{\"enabled\":%s,\"unit\":", s->valueEnabled ? "true" : "false") >= 0 &&
           wScheduleV2_PutJSONString(t, s->unit) == 0 &&
           wString_Put(t, ",\"max\":") == 0 && wScheduleV2_PutNumber(t, s->max) == 0 &&
           wString_Put(t, ",\"min\":") == 0 && wScheduleV2_PutNumber(t, s->min) == 0 &&
           wString_Put(t, "},\"outputs\":[") == 0;
  for (int i = 0; ok && i < WSCHEDULEV2_OUTPUTS; i++)
    ok = (i == 0 || wString_Put(t, ",") == 0) && wScheduleV2_PutJSONString(t, s->outputs[i].name) == 0;
  ok = ok && wString_Put(t, "]") == 0;
  if (ok && withItems) {
    ok = wString_Put(t, ",\"items\":[") == 0;
    int first = 1;
    for (LinkedListNode* n = s->items.first; ok && n != NULL; n = n->next) {
      ok = (first || wString_Put(t, ",") == 0) && wScheduleV2Item_Write((wScheduleV2Item*)n->item, t) == 0;
      first = 0;
    }
    ok = ok && wString_Put(t, "]") == 0;
  }
  ok = ok && wString_Put(t, "}") == 0;
  return ok ? 0 : -1;
}

int wScheduleV2_Save(wScheduleV2* s) {
  wString t;
  if (wString_Initialize(&t, 4096) != 0) return -1;
  if (wScheduleV2_GetData(s, 1, &t) != 0) {
    wString_Dispose(&t);
    return -2;
  }
  // A file the next start would refuse to read is never written: the stored
  // one stays and the change stays pending (a client's change is undone).
  if (t.length > WSCHEDULEV2_MAX_FILE) {
    if (!s->saveRefused)
      NLOG(NLOG_ERR, kTag, "%s: not saved, its %u bytes are over the %u a start reads", s->path, (unsigned)t.length,
           WSCHEDULEV2_MAX_FILE);
    s->saveRefused = 1;
    wString_Dispose(&t);
    return -2;
  }
  s->saveRefused = 0;
  // Replaced atomically: a power cut leaves the old file or the new one (or a
  // whole scratch copy, which the next load promotes).
  // Never through a link in place of the folder, which would write outside the storage root.
  int r = Folder_CreateNoLink(WSCHEDULEV2_FOLDER) < 0 ? -2 : File_WriteAtomicTmp(s->path, t.data, (int64_t)t.length);
  wString_Dispose(&t);
  if (r != 0) {
    if (!s->writeFailed) NLOG(NLOG_ERR, kTag, "%s: could not be written (%i)", s->path, r);
    s->writeFailed = 1;
    return -3;
  }
  if (s->writeFailed) NLOG(NLOG_WRN, kTag, "%s: written again", s->path);
  s->writeFailed = 0;
  s->saveBackoff = 0;
  s->saveRetryAt = 0;
  s->dirty = 0;
  for (LinkedListNode* n = s->items.first; n != NULL; n = n->next) ((wScheduleV2Item*)n->item)->dirty = 0;
  return 0;
}

static void ReadValue(wScheduleV2* s, const json_value* value, int* changed, int* missing) {
  const json_value* enabled = wScheduleV2Json_Get(value, "enabled");
  const json_value* unit = wScheduleV2Json_Get(value, "unit");
  const json_value* max = wScheduleV2Json_Get(value, "max");
  const json_value* min = wScheduleV2Json_Get(value, "min");
  if (enabled != NULL && enabled->type == json_boolean) {
    if (s->valueEnabled != (enabled->u.boolean ? 1 : 0)) *changed = 1;
    s->valueEnabled = enabled->u.boolean ? 1 : 0;
  } else {
    *missing = 1;
  }
  const char* u = wScheduleV2Json_String(unit);
  if (u != NULL) {
    if (strcmp(u, s->unit) != 0) {
      *changed = 1;
      Replace(&s->unit, u);
    }
  } else {
    *missing = 1;
  }
  const json_value* numbers[2] = {max, min};
  double* fields[2] = {&s->max, &s->min};
  for (int i = 0; i < 2; i++) {
    const json_value* n = numbers[i];
    if (n != NULL && (n->type == json_double || n->type == json_integer)) {
      double v = n->type == json_double ? n->u.dbl : (double)n->u.integer;
      if (v != *fields[i]) *changed = 1;
      *fields[i] = v;
    } else {
      *missing = 1;
    }
  }
}

// The file table applied to the schedule: 0, 1 normalised, -2 version above 2.
static int Read(wScheduleV2* s, const json_value* doc) {
  if (doc == NULL || doc->type != json_object) return -2;
  const json_value* version = wScheduleV2Json_Get(doc, "version");
  int64_t v = version != NULL && version->type == json_integer ? version->u.integer : 0;
  if (v > WSCHEDULEV2_VERSION) return -2;
  int normalised = v != WSCHEDULEV2_VERSION;
  const char* id = wScheduleV2Json_String(wScheduleV2Json_Get(doc, "uuid"));
  if (id == NULL || strcasecmp(id, s->uuidText) != 0) normalised = 1;  // the file's name is the uuid
  const char* name = wScheduleV2Json_String(wScheduleV2Json_Get(doc, "name"));
  if (Replace(&s->name, name != NULL ? name : "New schedule") != 0) return -1;
  if (name == NULL) normalised = 1;
  int changed = 0, missing = 0;
  ReadValue(s, wScheduleV2Json_Get(doc, "value"), &changed, &missing);
  if (missing) normalised = 1;
  const json_value* outputs = wScheduleV2Json_Get(doc, "outputs");
  if (outputs != NULL && outputs->type == json_array) {
    if (outputs->u.array.length != WSCHEDULEV2_OUTPUTS) normalised = 1;
    for (unsigned i = 0; i < WSCHEDULEV2_OUTPUTS; i++) {
      const char* o = wScheduleV2Json_String(wScheduleV2Json_At(outputs, i));
      snprintf(s->outputs[i].name, sizeof(s->outputs[i].name), "%s", o != NULL ? o : "");
    }
  } else {
    normalised = 1;
  }
  const json_value* items = wScheduleV2Json_Get(doc, "items");
  if (items == NULL || items->type != json_array) normalised = 1;
  int failed = 0;
  for (unsigned i = 0; i < wScheduleV2Json_Length(items); i++) {
    int r = wScheduleV2_CreateItem(s, wScheduleV2Json_At(items, i), NULL, 1);
    if (r < 0 || r == 1) failed = 1;  // refused, or a repeated uuid
    if (r == 2) normalised = 1;
  }
  if (failed) {
    NLOG(NLOG_ERR, kTag, "Warning! Found errors in wScheduleV2 \"%s\"!", s->uuidText);
    normalised = 1;
  }
  return normalised;
}

static json_value* Parse(const char* text, size_t length) {
  json_settings settings;
  memset(&settings, 0, sizeof(settings));
  char error[json_error_max];
  error[0] = 0;
  json_value* doc = json_parse_ex(&settings, text, length, error);
  if (doc == NULL) NLOG(NLOG_ERR, kTag, "JSON error: %s", error);
  return doc;
}

int wScheduleV2_Load(wScheduleV2* s) {
  File_RecoverTmp(s->path);
  // Never read through a link at the file's name, which no save leaves.
  struct stat st;
  if (lstat(Folder_GetFullPath(s->path), &st) != 0 || !S_ISREG(st.st_mode)) return -2;
  uint32_t size = 0;
  char* text = (char*)File_ReadAllToHeap(s->path, WSCHEDULEV2_MAX_FILE, &size);
  if (text == NULL) return -2;
  json_value* doc = Parse(text, size);
  wFree(text);
  if (doc == NULL) return -3;
  FreeItems(s);
  int r = Read(s, doc);
  json_value_free(doc);
  return r;
}

// Name and value of a client's write: -2 unless "version" is 2, -1 out of memory, else 0.
static int ApplyData(wScheduleV2* s, const json_value* doc, int* changed) {
  const json_value* version = wScheduleV2Json_Get(doc, "version");
  if (version == NULL || version->type != json_integer || version->u.integer != WSCHEDULEV2_VERSION) return -2;
  int missing = 0;
  const char* name = wScheduleV2Json_String(wScheduleV2Json_Get(doc, "name"));
  if (name != NULL && strcmp(name, s->name) != 0) {
    if (Replace(&s->name, name) != 0) return -1;
    *changed = 1;
  }
  const json_value* value = wScheduleV2Json_Get(doc, "value");
  if (value != NULL) ReadValue(s, value, changed, &missing);
  return 0;
}

// What a client's change replaces, held until the change is saved or undone.
typedef struct Before {
  char* name;
  char* unit;
  uint8_t valueEnabled;
  double max;
  double min;
  int withItems;
  LinkedList items;
  uint8_t dirty;
  uint8_t active;
  uint8_t started;
  wScheduleV2Item* current;
  int64_t timeToStart;
  int64_t timeToEnd;
} Before;

// Holds the schedule's present state; with items, they are moved aside and the
// schedule's list is left empty. 0, or -1 out of memory (nothing changed).
static int Hold(wScheduleV2* s, int withItems, Before* b) {
  memset(b, 0, sizeof *b);
  b->name = Dup(s->name);
  b->unit = Dup(s->unit);
  if (b->name == NULL || b->unit == NULL) {
    wFree(b->name);
    wFree(b->unit);
    return -1;
  }
  b->valueEnabled = s->valueEnabled;
  b->max = s->max;
  b->min = s->min;
  b->dirty = s->dirty;
  b->active = s->active;
  b->started = s->started;
  b->current = s->current;
  b->timeToStart = s->timeToStart;
  b->timeToEnd = s->timeToEnd;
  b->withItems = withItems;
  LinkedList_Initialize(&b->items);
  if (withItems) {
    b->items = s->items;
    LinkedList_Initialize(&s->items);
    s->current = NULL;
  }
  return 0;
}

// Ends a held change after its save gave r: kept when it was written or when
// only the write failed (it stays pending); undone when its file form could
// not be made, so nothing stays in memory that could never be saved.
static int Settle(wScheduleV2* s, Before* b, int r) {
  int undo = r == -1 || r == -2;
  if (undo) {
    s->saveRefused = 0;  // the next client's refusal is logged again
    wFree(s->name);
    wFree(s->unit);
    s->name = b->name;
    s->unit = b->unit;
    s->valueEnabled = b->valueEnabled;
    s->max = b->max;
    s->min = b->min;
    if (b->withItems) {
      FreeItems(s);
      s->items = b->items;
    }
    s->dirty = b->dirty;
    s->active = b->active;
    s->started = b->started;
    s->current = b->current;
    s->timeToStart = b->timeToStart;
    s->timeToEnd = b->timeToEnd;
  } else {
    wFree(b->name);
    wFree(b->unit);
    wScheduleV2Item* it;
    while ((it = (wScheduleV2Item*)LinkedList_RemoveFirst(&b->items)) != NULL) wScheduleV2Item_Dispose(it);
    LinkedList_Dispose(&b->items);
  }
  return r == 0 ? 0 : -3;
}

int wScheduleV2_SetData(wScheduleV2* s, const json_value* doc) {
  Before b;
  if (Hold(s, 0, &b) != 0) return -3;
  int changed = 0;
  int r = ApplyData(s, doc, &changed);
  // Unchanged against memory is unchanged only when the file holds memory: an
  // earlier write that failed is owed, and the same request again makes it.
  if (r != 0 || (!changed && !s->dirty)) {
    Settle(s, &b, -1);
    return r == -2 ? -2 : r != 0 ? -3 : 1;
  }
  s->dirty = 1;  // a failed write is retried by the work
  return Settle(s, &b, wScheduleV2_Save(s));
}

int wScheduleV2_ApplyWrite(wScheduleV2* s, const char* text) {
  if (s == NULL || text == NULL) return -2;
  json_value* doc = Parse(text, strlen(text));
  if (doc == NULL) return -2;
  const json_value* items = wScheduleV2Json_Get(doc, "items");
  int withItems = items != NULL && items->type == json_array;
  Before b;
  if (Hold(s, withItems, &b) != 0) {
    json_value_free(doc);
    return -3;
  }
  int changed = 0;
  int r = ApplyData(s, doc, &changed);
  if (r != 0) {
    Settle(s, &b, -1);
    json_value_free(doc);
    return r == -2 ? -2 : -3;
  }
  if (changed) s->dirty = 1;
  if (withItems) {
    s->active = s->started = 0;
    s->timeToStart = s->timeToEnd = -1;
    for (unsigned i = 0; i < items->u.array.length; i++) {
      int c = wScheduleV2_CreateItem(s, items->u.array.values[i], NULL, 0);
      if (c < 0) NLOG(NLOG_ERR, "wSchedulesV2", "wSchedulesV2_ApplyWrite: CreateItem[%u] failed: %i", i, c);
    }
    s->dirty = 1;
  }
  json_value_free(doc);
  return Settle(s, &b, s->dirty ? wScheduleV2_Save(s) : 0);
}

// ---- event log -------------------------------------------------------------------

// Keeps the newest whole lines within three quarters of the cap, so the log is
// not rewritten at every event once it is full. Only that tail is read, so a
// log of any size (a bigger cap earlier, a copied-in file) is trimmed too.
static void TrimLog(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  uint32_t keep = s_EventsMax / 4 * 3;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size <= keep) {
    close(fd);
    return;
  }
  // One byte before the tail tells whether the tail begins a line.
  char* text = (char*)wAlloc((size_t)keep + 1);
  off_t at = st.st_size - (off_t)keep - 1;
  size_t size = 0;
  while (text != NULL && size < (size_t)keep + 1) {
    ssize_t n = pread(fd, text + size, (size_t)keep + 1 - size, at + (off_t)size);
    if (n <= 0) break;
    size += (size_t)n;
  }
  close(fd);
  if (text == NULL || size != (size_t)keep + 1) {
    wFree(text);
    return;
  }
  size_t from = 1;
  while (from < size && text[from - 1] != '\n') from++;
  File_WriteAtomicTmp(path, text + from, (int64_t)(size - from));
  wFree(text);
}

int wScheduleV2_WriteEvent(wScheduleV2* s, const wScheduleV2Item* it, int event) {
  if (s == NULL) return -1;
  char path[80];
  snprintf(path, sizeof(path), "%s/%s.events", WSCHEDULEV2_FOLDER, s->uuidText);
  char line[128];
  int n = snprintf(line, sizeof(line), "%i,%u,%s,%s\r\n", 1, (unsigned)(SystemTimeMS(NULL) / 1000),
                   wScheduleV2_EventStr[event >= 0 && event <= 6 ? event : 0], it != NULL ? it->uuidText : "NULL");
  if (Folder_CreateNoLink(WSCHEDULEV2_FOLDER) < 0) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  // Only a plain file holds the log: an event written into a pipe or a device
  // in its place would be gone, not logged.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // A line a power cut tore is ended first, or the new event would be glued to it.
  int ok = File_EndTornLine(fd, "\r\n") >= 0 && write(fd, line, (size_t)n) == n;
  int over = fstat(fd, &st) == 0 && (uint64_t)st.st_size > s_EventsMax;
  close(fd);
  if (over) TrimLog(path);
  return ok ? 0 : -1;
}

// ---- lifecycle -------------------------------------------------------------------

int wScheduleV2_Initialize(struct wSchedulesV2* collection, const char* uuidText, const char* name,
                           const char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1], wScheduleV2** out) {
  if (out != NULL) *out = NULL;
  if (out == NULL) return -1;
  wScheduleV2* s = (wScheduleV2*)wCalloc(1, sizeof(wScheduleV2));
  if (s == NULL) return -1;
  s->collection = collection;
  uuid u;
  if (uuidText == NULL || !uuid_Validate(uuidText) || uuid_Parse(&u, uuidText) != 0) uuid_Generate(&u);
  uuid_Export(s->uuid, &u);
  uuid_ToString(s->uuid, s->uuidText);
  snprintf(s->path, sizeof(s->path), "%s/%s.json", WSCHEDULEV2_FOLDER, s->uuidText);
  s->name = Dup(name != NULL && name[0] != 0 ? name : "New schedule");
  s->unit = Dup("");
  LinkedList_Initialize(&s->items);
  s->timeToStart = s->timeToEnd = -1;
  for (int i = 0; outputs != NULL && i < WSCHEDULEV2_OUTPUTS; i++)
    snprintf(s->outputs[i].name, sizeof(s->outputs[i].name), "%s", outputs[i]);
  if (s->name == NULL || s->unit == NULL) {
    wScheduleV2_Dispose(s);
    return -1;
  }
  // Loading promotes a scratch copy and saves: never through a link in place of the folder.
  if (Folder_CreateNoLink(WSCHEDULEV2_FOLDER) < 0) {
    wScheduleV2_Dispose(s);
    return -1;
  }
  int r;
  struct stat st;
  int exists = lstat(s->path, &st) == 0 || File_RecoverTmp(s->path) == 1;
  if (!exists) {
    r = wScheduleV2_Save(s);
  } else {
    r = wScheduleV2_Load(s);
    if (r == 1) {
      // Saved in the normalised form; a failed save is retried by the work.
      s->dirty = 1;
      wScheduleV2_Save(s);
      r = 0;
    }
    if (r == -1) {
      wScheduleV2_Dispose(s);
      return -1;
    }
  }
  if (r < 0) {
    wScheduleV2_Dispose(s);
    return -2;
  }
  *out = s;
  return 0;
}

void wScheduleV2_Dispose(wScheduleV2* s) {
  if (s == NULL) return;
  FreeItems(s);
  LinkedList_Dispose(&s->items);
  wFree(s->name);
  wFree(s->unit);
  wFree(s);
}

void wScheduleV2_Work(wScheduleV2* s, uint64_t now) {
  if (s == NULL) return;
  if (s->nextWork == 0) {
    s->nextWork = now + 1000;
    return;
  }
  if (now < s->nextWork) return;
  if (s->disabled) {
    s->active = s->started = 0;
    s->current = NULL;
    s->timeToStart = s->timeToEnd = -1;
    return;
  }
  s->nextWork = now + 1000;
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++) s->outputs[i].on = 0;
  s->current = NULL;
  int64_t t = (int64_t)(SystemTimeMS(NULL) / 1000);
  LinkedListNode* n = s->items.first;
  while (n != NULL) {
    LinkedListNode* next = n->next;
    wScheduleV2Item* it = (wScheduleV2Item*)n->item;
    wScheduleV2Item_Work(it, t, now);
    if (it->state == wScheduleV2ItemState_Unactive || it->state == wScheduleV2ItemState_Active) {
      if (s->current == NULL || it->currentStart.epoch < s->current->currentStart.epoch) s->current = it;
    }
    if (it->state == wScheduleV2ItemState_Active)
      for (uint32_t k = 0; k < it->outputCount; k++) wScheduleV2_SetOutputName(s, it->outputs[k], 1);
    if (it->dirty) s->dirty = 1;
    if (it->state == wScheduleV2ItemState_Ended) {
      wScheduleV2Item* current = s->current;
      wScheduleV2_RemoveItem(s, it, 0);
      s->current = current;
      wScheduleV2Item_Dispose(it);
    }
    n = next;
  }
  s->mask = 0;
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++)
    if (s->outputs[i].on) s->mask |= (uint8_t)(1u << i);
  if (s->current != NULL) {
    s->active = 1;
    int64_t start = s->current->currentStart.epoch, end = s->current->currentEnd.epoch;
    if (t < start) {
      s->timeToStart = start - t;
      s->started = 0;
    } else {
      s->timeToStart = 0;
      s->started = 1;
    }
    if (end <= t) {
      s->started = 0;
      s->timeToEnd = 0;
    } else {
      s->timeToEnd = end - t;
    }
  } else {
    s->active = s->started = 0;
    s->timeToStart = s->timeToEnd = -1;
  }
  if (s->dirty && now >= s->saveRetryAt) {
    if (wScheduleV2_Save(s) != 0) {
      if (s->saveBackoff < WSCHEDULEV2_SAVE_BACKOFF_MIN_MS) s->saveBackoff = WSCHEDULEV2_SAVE_BACKOFF_MIN_MS;
      s->saveRetryAt = now + s->saveBackoff;
      s->saveBackoff = s->saveBackoff >= WSCHEDULEV2_SAVE_BACKOFF_MAX_MS / 2 ? WSCHEDULEV2_SAVE_BACKOFF_MAX_MS
                                                                              : s->saveBackoff * 2;
    }
  }
}
