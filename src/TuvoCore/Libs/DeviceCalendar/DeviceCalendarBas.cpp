#include "DeviceCalendar/DeviceCalendarBas.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"

static const char* kTag = "DeviceCalendar";

static uint32_t s_Generation = 0;

uint32_t DeviceCalendar_NextGeneration(void) {
  if (++s_Generation == 0) s_Generation = 1;
  return s_Generation;
}

// ---- the connection record ---------------------------------------------------

int DeviceCalendar_IsProviderID(const char* text) {
  if (text == NULL) return 0;
  size_t n = strlen(text);
  if (n < 1 || n > DEVICECALENDAR_BAS_PROVIDER_MAX) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return 0;
  }
  return 1;
}

int DeviceCalendar_BasFromJSON(const json_t* json, DeviceCalendarBas* record) {
  DeviceCalendarBas r;
  memset(&r, 0, sizeof(r));
  if (!json_is_object(json)) return -1;
  const char* provider = json_string_value(json_object_get(json, "provider"));
  const char* customer = json_string_value(json_object_get(json, "customer"));
  json_t* resources = json_object_get(json, "resources");
  if (!DeviceCalendar_IsProviderID(provider) || !DeviceCalendar_IsUUID(customer) || !json_is_array(resources))
    return -1;
  size_t count = json_array_size(resources);
  if (count < 1 || count > DEVICECALENDAR_BAS_RESOURCES) return -1;
  for (size_t i = 0; i < count; i++) {
    const char* id = json_string_value(json_array_get(resources, i));
    if (!DeviceCalendar_IsUUID(id)) return -1;
    for (size_t j = 0; j < i; j++)
      if (strcasecmp(r.resources[j], id) == 0) return -1;
    memcpy(r.resources[i], id, 37);
  }
  r.resourceCount = (uint32_t)count;
  json_t* days = json_object_get(json, "daysAhead");
  if (days == NULL || json_is_null(days)) {
    r.daysAhead = DEVICECALENDAR_BAS_DAYS_DEFAULT;
  } else if (json_is_integer(days) && json_integer_value(days) >= 1 &&
             json_integer_value(days) <= DEVICECALENDAR_BAS_DAYS_MAX) {
    r.daysAhead = (int32_t)json_integer_value(days);
  } else {
    return -1;
  }
  json_t* synced = json_object_get(json, "synced");
  r.synced = json_is_integer(synced) && json_integer_value(synced) > 0 ? (uint64_t)json_integer_value(synced) : 0;
  snprintf(r.provider, sizeof(r.provider), "%s", provider);
  memcpy(r.customer, customer, 37);
  if (record != NULL) *record = r;
  return 0;
}

json_t* DeviceCalendar_BasToJSON(const DeviceCalendarBas* record) {
  if (record == NULL) return NULL;
  json_t* o = json_object();
  json_t* list = json_array();
  if (o == NULL || list == NULL) {
    json_decref(o);
    json_decref(list);
    return NULL;
  }
  uint32_t n = record->resourceCount <= DEVICECALENDAR_BAS_RESOURCES ? record->resourceCount : 0;
  char text[37];
  for (uint32_t i = 0; i < n; i++) {
    snprintf(text, sizeof(text), "%s", record->resources[i]);
    json_array_append_new(list, json_string(text));
  }
  char provider[DEVICECALENDAR_BAS_PROVIDER_MAX + 1];
  snprintf(provider, sizeof(provider), "%s", record->provider);
  snprintf(text, sizeof(text), "%s", record->customer);
  int bad = json_object_set_new(o, "provider", json_string(provider)) != 0;
  bad |= json_object_set_new(o, "customer", json_string(text)) != 0;
  bad |= json_object_set_new(o, "resources", list) != 0;
  bad |= json_object_set_new(o, "daysAhead", json_integer(record->daysAhead)) != 0;
  bad |= json_object_set_new(o, "synced", json_integer((json_int_t)record->synced)) != 0;
  if (bad) {
    json_decref(o);
    return NULL;
  }
  return o;
}

int DeviceCalendar_GetBas(const DeviceCalendar* calendar, DeviceCalendarBas* record) {
  if (calendar == NULL || calendar->connection == NULL) return -2;
  if (DeviceCalendar_BasFromJSON(calendar->connection, record) != 0) return -1;
  if (record != NULL) record->synced = calendar->synced;
  return 0;
}

int DeviceCalendar_BasSameSource(const DeviceCalendarBas* a, const DeviceCalendarBas* b) {
  if (a == NULL || b == NULL) return 0;
  if (strcmp(a->provider, b->provider) != 0 || strcasecmp(a->customer, b->customer) != 0) return 0;
  if (a->resourceCount != b->resourceCount || a->resourceCount > DEVICECALENDAR_BAS_RESOURCES) return 0;
  for (uint32_t i = 0; i < a->resourceCount; i++) {
    int found = 0;
    for (uint32_t j = 0; j < b->resourceCount && !found; j++) found = strcasecmp(a->resources[i], b->resources[j]) == 0;
    if (!found) return 0;
  }
  return 1;
}

void DeviceCalendar_SetBasStatus(DeviceCalendar* calendar, int32_t status, const char* error) {
  if (calendar == NULL) return;
  calendar->lastStatus = status;
  if (error == NULL || error[0] == 0) {
    wFree(calendar->lastError);
    calendar->lastError = NULL;
    return;
  }
  size_t n = strlen(error);
  if (n > DEVICECALENDAR_BAS_ERROR_MAX) {
    n = DEVICECALENDAR_BAS_ERROR_MAX;
    // Back to the start of a UTF-8 sequence: the cut never splits a character.
    while (n > 0 && ((unsigned char)error[n] & 0xC0) == 0x80) n--;
  }
  if (calendar->lastError != NULL && strlen(calendar->lastError) == n && memcmp(calendar->lastError, error, n) == 0)
    return;
  char* copy = (char*)wAlloc(n + 1);
  if (copy == NULL) return;
  memcpy(copy, error, n);
  copy[n] = 0;
  wFree(calendar->lastError);
  calendar->lastError = copy;
}

int DeviceCalendar_BasFileName(const char* id, char* out) {
  if (out == NULL) return -1;
  out[0] = 0;
  if (id == NULL) return -1;
  size_t n = strlen(id);
  if (n < 1 || n > 116) return -1;
  char name[DEVICECALENDAR_BAS_NAME_SIZE];
  memcpy(name, "bas-", 4);
  for (size_t i = 0; i < n; i++) name[4 + i] = (id[i] >= 'A' && id[i] <= 'Z') ? (char)(id[i] + 32) : id[i];
  if (!DeviceCalendar_IsKey(name, (int)n + 4)) return -1;
  memcpy(name + 4 + n, ".ics", 5);
  memcpy(out, name, n + 9);
  return 0;
}

// ---- changing the connection ---------------------------------------------------

static int BookingFileCount(const DeviceCalendar* c) {
  int n = 0;
  for (int i = 0; i < c->fileCount; i++) n += c->files[i].booking;
  return n;
}

static void DropIndexEntry(DeviceCalendar* c, int index) {
  wFree(c->files[index].name);
  memmove(c->files + index, c->files + index + 1, sizeof(DeviceCalendarFile) * (size_t)(c->fileCount - index - 1));
  c->fileCount--;
}

// One journaled change: scratch files .t0.. renamed to their names, the
// description (revision plus 1, no txid) and the removals. *decided as from the seal.
static int JournaledChange(DeviceCalendar* c, const char* const* names, uint32_t scratch, json_t* removes,
                           int* decided) {
  *decided = 0;
  json_t* journal = json_object();
  json_t* renames = json_array();
  char* description = DeviceCalendar_DescriptionText(c, c->revision + 1, NULL);
  int r = (journal == NULL || renames == NULL || description == NULL) ? -4 : 0;
  for (uint32_t i = 0; i < scratch && r == 0; i++) {
    char name[24];
    snprintf(name, sizeof(name), ".t%lu", (unsigned long)i);
    if (json_array_append_new(renames, json_pack("[ss]", name, names[i])) != 0) r = -4;
  }
  if (r == 0 && json_array_append_new(renames, json_pack("[ss]", ".tcal", DEVICECALENDAR_DESCRIPTION)) != 0) r = -4;
  if (r == 0) {
    json_object_set_new(journal, "txid", json_null());
    json_object_set_new(journal, "revision", json_integer((json_int_t)(c->revision + 1)));
    json_object_set(journal, "renames", renames);
    json_object_set(journal, "removes", removes);
    r = DeviceCalendar_Seal(c, scratch, description, journal, decided);
  } else {
    DeviceCalendar_DropScratch(c->folder, scratch);
  }
  json_decref(renames);
  json_decref(journal);
  jansson_FreeText(description);
  return r;
}

int DeviceCalendar_SetBas(DeviceCalendar* c, const DeviceCalendarBas* record) {
  if (c == NULL) return -1;
  json_t* connection = NULL;
  if (record != NULL) {
    DeviceCalendarBas check = *record;
    check.synced = 0;
    connection = DeviceCalendar_BasToJSON(&check);
    if (connection == NULL) return -4;
    if (DeviceCalendar_BasFromJSON(connection, NULL) != 0) {
      json_decref(connection);
      return -1;
    }
  }
  if (DeviceCalendar_Settle(c, 1) != 0) {
    json_decref(connection);
    return -7;
  }
  DeviceCalendarBas old;
  int same = record != NULL && DeviceCalendar_GetBas(c, &old) == 0 && DeviceCalendar_BasSameSource(&old, record);
  if (same) json_object_set_new(connection, "synced", json_integer((json_int_t)c->synced));

  json_t* oldConnection = c->connection;
  uint8_t oldMigrated = c->migrated;
  c->connection = connection;
  c->migrated = 1;
  int r = 0;
  int removedFiles = 0;
  if (same || BookingFileCount(c) == 0) {
    r = DeviceCalendar_WriteDescription(c);
  } else {
    json_t* removes = json_array();
    for (int i = 0; i < c->fileCount && removes != NULL; i++)
      if (c->files[i].booking && json_array_append_new(removes, json_string(c->files[i].name)) != 0) {
        json_decref(removes);
        removes = NULL;
      }
    int decided = 0;
    r = removes == NULL ? -4 : JournaledChange(c, NULL, 0, removes, &decided);
    json_decref(removes);
    if (decided) {
      if (r != 0) {
        NLOG(NLOG_ERR, kTag,
             "%s: the BAS files' removal is decided but its journal could not be finished (%d); it is finished before "
             "the next operation",
             c->id, r);
        c->journalPending = 1;
        r = 0;
      }
      for (int i = c->fileCount - 1; i >= 0; i--)
        if (c->files[i].booking) DropIndexEntry(c, i);
      c->revision++;
      removedFiles = 1;
    }
  }
  if (r != 0) {
    c->connection = oldConnection;
    c->migrated = oldMigrated;
    json_decref(connection);
    return r == -4 ? -4 : -7;
  }
  (void)removedFiles;
  json_decref(oldConnection);
  c->connectionGeneration = DeviceCalendar_NextGeneration();
  if (!same) {
    c->synced = 0;
    DeviceCalendar_SetBasStatus(c, 0, NULL);
  }
  return 0;
}

// ---- replacing the booking files -----------------------------------------------

typedef struct Taken {
  char name[DEVICECALENDAR_BAS_NAME_SIZE];
  uint32_t crc;  // of the name
  uint64_t start, end, created;
  int32_t heat;
  char* resource;
  char* summary;
  char* signature;
  uint8_t taken;
} Taken;

typedef struct NameKey {
  uint32_t crc;
  uint32_t position;
  const char* name;
} NameKey;

static int CompareKeys(const void* a, const void* b) {
  const NameKey* x = (const NameKey*)a;
  const NameKey* y = (const NameKey*)b;
  if (x->crc != y->crc) return x->crc < y->crc ? -1 : 1;
  int d = strcmp(x->name, y->name);
  if (d != 0) return d;
  return x->position < y->position ? -1 : (x->position > y->position ? 1 : 0);
}

// Position of the first booking with that name, or -1.
static int Lookup(const NameKey* keys, uint32_t n, const char* name) {
  uint32_t crc = crc32(0, name, strlen(name));
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    int d = keys[mid].crc != crc ? (keys[mid].crc < crc ? -1 : 1) : strcmp(keys[mid].name, name);
    if (d < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < n && keys[lo].crc == crc && strcmp(keys[lo].name, name) == 0) return (int)keys[lo].position;
  return -1;
}

static char* DupOrNull(const char* text) {
  if (text == NULL || text[0] == 0) return NULL;
  size_t n = strlen(text);
  char* out = (char*)wAlloc(n + 1);
  if (out != NULL) memcpy(out, text, n + 1);
  return out;
}

static int ValidTime(uint64_t ms) { return ms >= 1 && ms < DEVICECALENDAR_TIME_END; }

// The event text of a booking into buffer (8193 bytes): its length, or -1.
static int BookingText(const Taken* t, char* buffer) {
  DeviceCalendarIcsProperty props[3];
  int n = 0;
  char created[17];
  props[n].name = "X-TUVO-BAS-RESOURCE";
  props[n++].value = t->resource != NULL ? t->resource : "";
  if (t->signature != NULL) {
    props[n].name = "X-TUVO-BAS-SIGNATURE";
    props[n++].value = t->signature;
  }
  if (ValidTime(t->created)) {
    DeviceCalendarIcs_FormatUtc(t->created, created);
    props[n].name = "X-TUVO-BAS-CREATED";
    props[n++].value = created;
  }
  char uid[DEVICECALENDAR_BAS_NAME_SIZE];
  size_t stem = strlen(t->name) - 4;
  memcpy(uid, t->name, stem);
  uid[stem] = 0;
  DeviceCalendarIcsOutEvent e;
  memset(&e, 0, sizeof(e));
  e.uid = uid;
  e.stamp = ValidTime(t->created) ? t->created : t->start;
  e.start = t->start;
  e.end = t->end;
  e.summary = t->summary;
  e.heat = t->heat;
  e.fromBookingSystem = 1;
  e.properties = props;
  e.propertyCount = n;
  int length = 0;
  if (DeviceCalendarIcs_Write(&e, buffer, DEVICECALENDAR_MAX_FILE + 1, &length) != 0) return -1;
  if (length < 1 || length > DEVICECALENDAR_MAX_FILE || !DeviceCalendar_IsUtf8(buffer, (size_t)length)) return -1;
  return length;
}

// 1 when the written text reads back as this booking's event.
static int ReadsBack(const char* text, int length, const Taken* t, DeviceCalendarIcsEvent* e) {
  if (DeviceCalendarIcs_Parse(e, text, length, NULL, NULL) != 0) return 0;
  if ((e->warnings & DEVICECALENDAR_ICS_W_NO_UID) || !e->fromBookingSystem || e->isOverride) return 0;
  char key[121];
  size_t stem = strlen(t->name) - 4;
  return DeviceCalendar_FileKeyFor(e->uid, (int)strlen(e->uid), key) == 0 && strlen(key) == stem &&
         memcmp(key, t->name, stem) == 0;
}

typedef struct Replace {
  Taken* list;
  uint32_t count;
  NameKey* keys;
  uint32_t keyCount;
  char** scratchNames;  // names the scratch files become
  uint32_t* scratchCrc;
  uint32_t* scratchSize;
  uint32_t scratch;
  json_t* removes;
  DeviceCalendarIcsEvent* event;
  char* buffer;
} Replace;

static void FreeReplace(Replace* x) {
  for (uint32_t i = 0; i < x->count; i++) {
    wFree(x->list[i].resource);
    wFree(x->list[i].summary);
    wFree(x->list[i].signature);
  }
  wFree(x->list);
  wFree(x->keys);
  wFree(x->scratchNames);
  wFree(x->scratchCrc);
  wFree(x->scratchSize);
  json_decref(x->removes);
  wFree(x->event);
  wFree(x->buffer);
}

static int AddRemove(Replace* x, const char* name) {
  return json_array_append_new(x->removes, json_string(name)) == 0 ? 0 : -4;
}

static int InRemoves(const Replace* x, const char* name) {
  size_t i;
  json_t* v;
  json_array_foreach(x->removes, i, v) if (strcmp(json_string_value(v), name) == 0) return 1;
  return 0;
}

// Index updates of a decided replacement (room reserved before).
static void ApplyReplace(DeviceCalendar* c, Replace* x, char** owned) {
  size_t i;
  json_t* v;
  json_array_foreach(x->removes, i, v) {
    int at = DeviceCalendar_Find(c, json_string_value(v));
    if (at >= 0) DropIndexEntry(c, at);
  }
  for (uint32_t k = 0; k < x->scratch; k++) {
    int at = DeviceCalendar_Find(c, x->scratchNames[k]);
    if (at >= 0) {
      c->files[at].crc = x->scratchCrc[k];
      c->files[at].size = x->scratchSize[k];
      continue;
    }
    int pos = 0;
    while (pos < c->fileCount && DeviceCalendar_CompareNames(c->files[pos].name, x->scratchNames[k]) < 0) pos++;
    memmove(c->files + pos + 1, c->files + pos, sizeof(DeviceCalendarFile) * (size_t)(c->fileCount - pos));
    DeviceCalendarFile* f = &c->files[pos];
    f->name = owned[k];
    owned[k] = NULL;
    f->crc = x->scratchCrc[k];
    f->size = x->scratchSize[k];
    f->booking = 1;
    f->override = 0;
    c->fileCount++;
  }
}

int DeviceCalendar_ReplaceBasEvents(DeviceCalendar* c, const DeviceCalendarBasSource* source, uint64_t from,
                                    uint64_t to, uint64_t syncTime, DeviceCalendarBasReplaceResult* result) {
  DeviceCalendarBasReplaceResult local;
  DeviceCalendarBasReplaceResult* res = result != NULL ? result : &local;
  memset(res, 0, sizeof(*res));
  if (c == NULL || source == NULL || source->count > DEVICECALENDAR_BAS_MAX_BOOKINGS ||
      (source->count > 0 && source->get == NULL) || to < from)
    return -1;
  if (DeviceCalendar_Settle(c, 1) != 0) return -7;
  int locals = c->fileCount - BookingFileCount(c);
  uint32_t room = locals >= DEVICECALENDAR_MAX_FILES ? 0 : (uint32_t)(DEVICECALENDAR_MAX_FILES - locals);

  Replace x;
  memset(&x, 0, sizeof(x));
  int r = 0;
  x.list = (Taken*)wCalloc(source->count > 0 ? source->count : 1, sizeof(Taken));
  x.keys = (NameKey*)wCalloc(source->count > 0 ? source->count : 1, sizeof(NameKey));
  x.removes = json_array();
  x.event = (DeviceCalendarIcsEvent*)wAlloc(sizeof(DeviceCalendarIcsEvent));
  x.buffer = (char*)wAlloc(DEVICECALENDAR_MAX_FILE + 1);
  if (x.list == NULL || x.keys == NULL || x.removes == NULL || x.event == NULL || x.buffer == NULL) r = -4;

  // 2. Every booking once, in list order; the valid ones must be sorted by start.
  uint64_t lastStart = 0;
  for (uint32_t i = 0; i < source->count && r == 0; i++) {
    DeviceCalendarBasBooking b;
    memset(&b, 0, sizeof(b));
    Taken* t = &x.list[x.count];
    if (source->get(source->context, i, &b) != 0 || DeviceCalendar_BasFileName(b.id, t->name) != 0 ||
        b.start >= b.end || b.end >= DEVICECALENDAR_TIME_END) {
      res->invalid++;
      continue;
    }
    if (x.count > 0 && b.start < lastStart) {
      NLOG(NLOG_ERR, kTag, "%s: the BAS list is not sorted on the start, nothing replaced", c->id);
      r = -1;
      break;
    }
    lastStart = b.start;
    t->start = b.start;
    t->end = b.end;
    t->created = b.created;
    t->heat = b.heat;
    t->crc = crc32(0, t->name, strlen(t->name));
    t->resource = DupOrNull(b.resource);
    t->summary = DupOrNull(b.summary);
    t->signature = DupOrNull(b.signature);
    if ((b.resource != NULL && b.resource[0] && t->resource == NULL) ||
        (b.summary != NULL && b.summary[0] && t->summary == NULL) ||
        (b.signature != NULL && b.signature[0] && t->signature == NULL)) {
      x.count++;
      r = -4;
      break;
    }
    x.count++;
  }
  // 3. Duplicates: the first of a name counts.
  if (r == 0) {
    for (uint32_t i = 0; i < x.count; i++) x.keys[i] = {x.list[i].crc, i, x.list[i].name};
    qsort(x.keys, x.count, sizeof(NameKey), CompareKeys);
    uint32_t out = 0;
    for (uint32_t i = 0; i < x.count; i++) {
      if (out > 0 && x.keys[out - 1].crc == x.keys[i].crc && strcmp(x.keys[out - 1].name, x.keys[i].name) == 0) {
        x.list[x.keys[i].position].name[0] = 0;  // a duplicate: never taken
        res->invalid++;
        continue;
      }
      x.keys[out++] = x.keys[i];
    }
    x.keyCount = out;
  }
  // 4. Taken while there is room.
  uint32_t taken = 0;
  for (uint32_t i = 0; i < x.count && r == 0; i++) {
    if (x.list[i].name[0] == 0) continue;
    if (taken < room) {
      x.list[i].taken = 1;
      taken++;
    } else {
      res->dropped++;
    }
  }
  // 5. Booking files no valid booking names: kept beyond the window, else removed.
  int* keptFiles = NULL;
  uint64_t* keptStarts = NULL;
  uint32_t keptCount = 0;
  if (r == 0) {
    keptFiles = (int*)wCalloc((size_t)c->fileCount + 1, sizeof(int));
    keptStarts = (uint64_t*)wCalloc((size_t)c->fileCount + 1, sizeof(uint64_t));
    if (keptFiles == NULL || keptStarts == NULL) r = -4;
  }
  for (int i = 0; i < c->fileCount && r == 0; i++) {
    if (!c->files[i].booking || Lookup(x.keys, x.keyCount, c->files[i].name) >= 0) continue;
    int p = DeviceCalendar_ParseFile(c, i, NULL, x.event);
    if (p == -3 || p == -4) {
      r = -4;
      break;
    }
    if (p == 0 && (int64_t)x.event->start >= 0 && x.event->start >= to) {
      keptFiles[keptCount] = i;
      keptStarts[keptCount++] = x.event->start;
    } else {
      r = AddRemove(&x, c->files[i].name);
    }
  }
  // 6. Over the limit: the latest starts are left out, a kept file on a tie.
  uint32_t dropped = 0;
  while (r == 0 && keptCount + taken > room) {
    int lastTaken = -1;
    for (uint32_t i = 0; i < x.count; i++)
      if (x.list[i].taken) lastTaken = (int)i;  // sorted by start: the last one starts latest
    int lastKept = -1;
    for (uint32_t k = 0; k < keptCount; k++)
      if (lastKept < 0 || keptStarts[k] > keptStarts[lastKept]) lastKept = (int)k;
    if (lastKept >= 0 && (lastTaken < 0 || keptStarts[lastKept] >= x.list[lastTaken].start)) {
      r = AddRemove(&x, c->files[keptFiles[lastKept]].name);
      keptFiles[lastKept] = keptFiles[keptCount - 1];
      keptStarts[lastKept] = keptStarts[keptCount - 1];
      keptCount--;
    } else {
      x.list[lastTaken].taken = 0;
      taken--;
    }
    dropped++;
  }
  res->dropped += dropped;
  res->kept = keptCount;
  wFree(keptFiles);
  wFree(keptStarts);
  if (r == 0 && res->dropped > 0)
    NLOG(NLOG_WRN, kTag, "%s: more than %d files (%u local): %u BAS bookings with the latest starts dropped", c->id,
         DEVICECALENDAR_MAX_FILES, (unsigned)locals, (unsigned)res->dropped);
  // 7. Valid but not taken: its file goes.
  for (uint32_t i = 0; i < x.count && r == 0; i++)
    if (x.list[i].name[0] != 0 && !x.list[i].taken && DeviceCalendar_Find(c, x.list[i].name) >= 0)
      r = AddRemove(&x, x.list[i].name);
  // 8. The event files.
  if (r == 0) {
    x.scratchNames = (char**)wCalloc(taken + 1, sizeof(char*));
    x.scratchCrc = (uint32_t*)wCalloc(taken + 1, sizeof(uint32_t));
    x.scratchSize = (uint32_t*)wCalloc(taken + 1, sizeof(uint32_t));
    if (x.scratchNames == NULL || x.scratchCrc == NULL || x.scratchSize == NULL) r = -4;
  }
  for (uint32_t i = 0; i < x.count && r == 0; i++) {
    Taken* t = &x.list[i];
    if (!t->taken) continue;
    int at = DeviceCalendar_Find(c, t->name);
    int length = BookingText(t, x.buffer);
    if (length < 0 || !ReadsBack(x.buffer, length, t, x.event)) {
      res->invalid++;
      if (at >= 0 && !InRemoves(&x, t->name)) r = AddRemove(&x, t->name);
      continue;
    }
    uint32_t crc = crc32(0, x.buffer, (size_t)length);
    if (at >= 0 && c->files[at].crc == crc && c->files[at].size == (uint32_t)length) {
      res->unchanged++;
      continue;
    }
    char name[24], path[512];
    snprintf(name, sizeof(name), ".t%lu", (unsigned long)x.scratch);
    if (DeviceCalendar_Path(path, sizeof(path), c->folder, name) != 0 ||
        DeviceCalendar_WriteDurable(path, x.buffer, (uint32_t)length) != 0) {
      r = -7;
      break;
    }
    x.scratchNames[x.scratch] = t->name;
    x.scratchCrc[x.scratch] = crc;
    x.scratchSize[x.scratch] = (uint32_t)length;
    x.scratch++;
  }
  if (r != 0) {
    DeviceCalendar_DropScratch(c->folder, x.scratch);
    FreeReplace(&x);
    return r;
  }
  res->written = x.scratch;
  res->removed = (uint32_t)json_array_size(x.removes);

  json_t* connection = c->connection != NULL ? json_deep_copy(c->connection) : NULL;
  if (c->connection != NULL && connection == NULL) r = -4;
  if (connection != NULL) json_object_set_new(connection, "synced", json_integer((json_int_t)syncTime));
  if (r == 0 && (x.scratch > 0 || res->removed > 0)) {
    // 9. One journaled change; the index gets room and names before it is decided.
    char** owned = (char**)wCalloc(x.scratch + 1, sizeof(char*));
    if (owned == NULL || DeviceCalendar_Reserve(c, c->fileCount + (int)x.scratch) != 0) r = -4;
    for (uint32_t k = 0; k < x.scratch && r == 0; k++)
      if (DeviceCalendar_Find(c, x.scratchNames[k]) < 0 && (owned[k] = DupOrNull(x.scratchNames[k])) == NULL) r = -4;
    int decided = 0;
    json_t* oldConnection = c->connection;
    if (r == 0) {
      c->connection = connection;
      r = JournaledChange(c, (const char* const*)x.scratchNames, x.scratch, x.removes, &decided);
      c->connection = oldConnection;
    } else {
      DeviceCalendar_DropScratch(c->folder, x.scratch);
    }
    if (decided) {
      if (r != 0) {
        NLOG(NLOG_ERR, kTag,
             "%s: the BAS replacement is decided but its journal could not be finished (%d); it is finished before "
             "the next operation",
             c->id, r);
        c->journalPending = 1;
        r = 0;
      }
      ApplyReplace(c, &x, owned);
      c->revision++;
      c->synced = syncTime;
      c->connection = connection;
      connection = NULL;
      json_decref(oldConnection);
      res->changed = 1;
    } else {
      r = r == -4 ? -4 : -7;
    }
    if (owned != NULL)
      for (uint32_t k = 0; k < x.scratch; k++) wFree(owned[k]);
    wFree(owned);
  } else if (r == 0) {
    // 10. Nothing changed on disk: only the sync time.
    c->synced = syncTime;
    if (connection != NULL) {
      json_decref(c->connection);
      c->connection = connection;
      connection = NULL;
    }
    if (DeviceCalendar_WriteDescription(c) != 0)
      NLOG(NLOG_WRN, kTag, "%s: bas.synced could not be written (the files are up to date)", c->id);
  }
  json_decref(connection);
  FreeReplace(&x);
  return r;
}
