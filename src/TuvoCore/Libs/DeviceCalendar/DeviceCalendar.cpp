#include "DeviceCalendar/DeviceCalendar.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "File/File.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"

static const char* kTag = "DeviceCalendar";
static const char* kDefaultName = "Calendar";

// ---- names and values ------------------------------------------------------

static char* Dup(const char* text) {
  size_t n = strlen(text);
  char* out = (char*)wAlloc(n + 1);
  if (out != NULL) memcpy(out, text, n + 1);
  return out;
}

static int IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int DeviceCalendar_IsUUID(const char* text) {
  if (text == NULL) return 0;
  for (int i = 0; i < 36; i++) {
    if (text[i] == 0) return 0;
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return 0;
    } else if (!IsHex(text[i])) {
      return 0;
    }
  }
  return text[36] == 0;
}

// Next code point of valid UTF-8 (shortest form, no surrogates): its length, or 0.
static int Utf8At(const unsigned char* p, size_t n, uint32_t* cp) {
  unsigned char c = p[0];
  if (c < 0x80) return *cp = c, 1;
  int k;
  uint32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    k = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    k = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if ((size_t)k > n) return 0;
  for (int i = 1; i < k; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return k;
}

int DeviceCalendar_IsUtf8(const char* text, size_t n) {
  const unsigned char* p = (const unsigned char*)text;
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    int k = Utf8At(p + i, n - i, &cp);
    if (k == 0) return 0;
    i += (size_t)k;
  }
  return 1;
}

int DeviceCalendar_IsDisplayName(const char* text) {
  if (text == NULL) return 0;
  size_t n = strlen(text);
  if (n < 1 || n > 128 || !DeviceCalendar_IsUtf8(text, n)) return 0;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) return 0;
  return 1;
}

int DeviceCalendar_IsTxID(const char* text) {
  if (text == NULL) return 0;
  size_t n = strlen(text);
  if (n < 1 || n > 64) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.' || c == ':'))
      return 0;
  }
  return 1;
}

static int KeyChar(char c, int first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') return 1;
  return !first && c == '.';
}

int DeviceCalendar_IsKey(const char* text, int length) {
  if (text == NULL || length < 1 || length > 120) return 0;
  for (int i = 0; i < length; i++)
    if (!KeyChar(text[i], i == 0)) return 0;
  return 1;
}

// Stem length of an event file name (5..141 characters ending in ".ics"), or -1.
static int StemLength(const char* name) {
  if (name == NULL) return -1;
  size_t n = strlen(name);
  if (n < 5 || n > 141 || memcmp(name + n - 4, ".ics", 4) != 0) return -1;
  return (int)n - 4;
}

static int AllDigits(const char* p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return 0;
  return 1;
}

int DeviceCalendar_CheckLocalName(const char* name, int* keyLength, int* isOverride) {
  int stem = StemLength(name);
  if (stem < 0) return -1;
  if (strncasecmp(name, "bas-", 4) == 0) return -2;
  const char* tilde = (const char*)memchr(name, '~', (size_t)stem);
  int key = tilde != NULL ? (int)(tilde - name) : stem;
  if (!DeviceCalendar_IsKey(name, key)) return -1;
  if (tilde != NULL) {
    const char* rest = tilde + 1;
    int rn = stem - key - 1;
    int ok = (rn == 8 && AllDigits(rest, 8)) ||
             (rn == 16 && AllDigits(rest, 8) && rest[8] == 'T' && AllDigits(rest + 9, 6) && rest[15] == 'Z');
    if (!ok) return -1;
  }
  if (keyLength != NULL) *keyLength = key;
  if (isOverride != NULL) *isOverride = tilde != NULL;
  return 0;
}

int DeviceCalendar_IsBasName(const char* name) {
  int stem = StemLength(name);
  return stem > 4 && strncmp(name, "bas-", 4) == 0 && DeviceCalendar_IsKey(name, stem);
}

static size_t WithoutIcs(const char* s) {
  size_t n = strlen(s);
  return (n >= 4 && memcmp(s + n - 4, ".ics", 4) == 0) ? n - 4 : n;
}

int DeviceCalendar_CompareNames(const char* a, const char* b) {
  size_t la = WithoutIcs(a), lb = WithoutIcs(b);
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; i++) {
    // '~' sorts below every key character: an override follows its event.
    int ca = a[i] == '~' ? 1 : (unsigned char)a[i];
    int cb = b[i] == '~' ? 1 : (unsigned char)b[i];
    if (ca != cb) return ca - cb;
  }
  if (la != lb) return la < lb ? -1 : 1;
  return strcmp(a, b);
}

int DeviceCalendar_FileKeyFor(const char* uid, int length, char* out) {
  if (uid == NULL || out == NULL || length < 0) return -1;
  out[0] = 0;
  if (DeviceCalendar_IsKey(uid, length)) {
    memcpy(out, uid, (size_t)length);
    out[length] = 0;
    return 0;
  }
  const unsigned char* p = (const unsigned char*)uid;
  uint32_t a = 2166136261u, b = 1523705862u;
  for (int i = 0; i < length;) {
    uint32_t cp;
    int k = Utf8At(p + i, (size_t)(length - i), &cp);
    if (k == 0) return -1;
    i += k;
    uint32_t units[2];
    int n = 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[0] = 0xD800 + (cp >> 10);
      units[1] = 0xDC00 + (cp & 0x3FF);
      n = 2;
    } else {
      units[0] = cp;
    }
    for (int u = 0; u < n; u++) {
      a = (a ^ units[u]) * 16777619u;
      b = (b ^ units[u]) * 1540483477u;
    }
  }
  snprintf(out, 121, "x%08lx%08lx", (unsigned long)a, (unsigned long)b);
  return 0;
}

void DeviceCalendar_Etag(uint32_t crc, uint32_t size, char* out) {
  snprintf(out, DEVICECALENDAR_ETAG_SIZE, "%08lx-%lu", (unsigned long)crc, (unsigned long)size);
}

void DeviceCalendar_EtagOf(const char* text, uint32_t length, char* out) {
  DeviceCalendar_Etag(crc32(0, text, length), length, out);
}

static uint64_t TxHash(const char* txid) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = (const unsigned char*)txid; *p; p++) h = (h ^ *p) * 1099511628211ull;
  return h;
}

// ---- description -------------------------------------------------------------

// The description text with the given revision and, when given, one more txid.
char* DeviceCalendar_DescriptionText(const DeviceCalendar* c, uint64_t revision, const char* txid) {
  json_t* o = json_object();
  json_t* txids = json_array();
  if (o == NULL || txids == NULL) {
    json_decref(o);
    json_decref(txids);
    return NULL;
  }
  int first = 0;
  if (txid != NULL && c->transactionCount == DEVICECALENDAR_TXIDS) first = 1;
  for (int i = first; i < c->transactionCount; i++)
    json_array_append_new(txids, json_pack("{s:s,s:I}", "txid", c->transactions[i].txid, "revision",
                                           (json_int_t)c->transactions[i].revision));
  if (txid != NULL) json_array_append_new(txids, json_pack("{s:s,s:I}", "txid", txid, "revision", (json_int_t)revision));
  json_object_set_new(o, "version", json_integer(1));
  json_object_set_new(o, "id", json_string(c->id));
  json_object_set_new(o, "name", json_string(c->name != NULL ? c->name : kDefaultName));
  json_object_set_new(o, "created", json_integer((json_int_t)c->created));
  json_object_set_new(o, "revision", json_integer((json_int_t)revision));
  json_object_set(o, "bas", c->connection != NULL ? c->connection : json_null());
  json_object_set_new(o, "txids", txids);
  json_object_set_new(o, "userName", json_boolean(c->userName));
  json_object_set_new(o, "migrated", json_boolean(c->migrated));
  char* text = json_dumps(o, JSON_INDENT(1));
  json_decref(o);
  return text;
}

int DeviceCalendar_WriteDescription(DeviceCalendar* c) {
  char* text = DeviceCalendar_DescriptionText(c, c->revision, NULL);
  if (text == NULL) return -4;
  char path[512];
  int r = DeviceCalendar_Path(path, sizeof(path), c->folder, DEVICECALENDAR_DESCRIPTION) == 0
              ? File_WriteAtomic(path, text, (int64_t)strlen(text))
              : -1;
  jansson_FreeText(text);
  return r == 0 ? 0 : -7;
}

// 0 read; 1 missing or unreadable; 2 corrupt; -4 no memory.
int DeviceCalendar_LoadDescription(DeviceCalendar* c) {
  char path[512];
  if (DeviceCalendar_Path(path, sizeof(path), c->folder, DEVICECALENDAR_DESCRIPTION) != 0) return 1;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 1;
  }
  if (st.st_size > DEVICECALENDAR_MAX_DESCRIPTION) {
    close(fd);
    return 2;
  }
  char* buf = (char*)wAlloc((size_t)st.st_size + 1);
  if (buf == NULL) {
    close(fd);
    return -4;
  }
  ssize_t n = read(fd, buf, (size_t)st.st_size);
  close(fd);
  if (n < 0) {
    wFree(buf);
    return 1;
  }
  json_t* o = json_loadb(buf, (size_t)n, 0, NULL);
  wFree(buf);
  json_t* version = json_object_get(o, "version");
  json_t* revision = json_object_get(o, "revision");
  if (!json_is_object(o) || !json_is_integer(version) || json_integer_value(version) != 1 ||
      !json_is_integer(revision) || json_integer_value(revision) < 0) {
    json_decref(o);
    return 2;
  }
  const char* id = json_string_value(json_object_get(o, "id"));
  if (id == NULL || strcasecmp(id, c->id) != 0)
    NLOG(NLOG_WRN, kTag, "%s: calendar.json names another id, corrected", c->id);
  const char* name = json_string_value(json_object_get(o, "name"));
  if (!DeviceCalendar_IsDisplayName(name)) {
    NLOG(NLOG_WRN, kTag, "%s: calendar.json has no valid name, using \"%s\"", c->id, kDefaultName);
    name = kDefaultName;
  }
  char* copy = Dup(name);
  if (copy == NULL) {
    json_decref(o);
    return -4;
  }
  json_t* bas = json_object_get(o, "bas");
  json_t* connection = json_is_object(bas) ? json_deep_copy(bas) : NULL;
  wFree(c->name);
  c->name = copy;
  json_decref(c->connection);
  c->connection = connection;
  c->connectionGeneration = DeviceCalendar_NextGeneration();
  json_t* synced = json_object_get(connection, "synced");
  c->synced = (json_is_integer(synced) && json_integer_value(synced) > 0) ? (uint64_t)json_integer_value(synced) : 0;
  json_t* created = json_object_get(o, "created");
  c->created = (json_is_integer(created) && json_integer_value(created) > 0) ? (uint64_t)json_integer_value(created) : 0;
  c->revision = (uint64_t)json_integer_value(revision);
  c->userName = json_is_true(json_object_get(o, "userName"));
  c->migrated = json_is_true(json_object_get(o, "migrated"));
  c->transactionCount = 0;
  json_t* txids = json_object_get(o, "txids");
  size_t total = json_is_array(txids) ? json_array_size(txids) : 0;
  for (size_t i = total > DEVICECALENDAR_TXIDS ? total - DEVICECALENDAR_TXIDS : 0; i < total; i++) {
    json_t* e = json_array_get(txids, i);
    const char* t = json_string_value(json_object_get(e, "txid"));
    json_t* r = json_object_get(e, "revision");
    if (!DeviceCalendar_IsTxID(t) || !json_is_integer(r) || json_integer_value(r) < 0) continue;
    DeviceCalendarTx* tx = &c->transactions[c->transactionCount++];
    snprintf(tx->txid, sizeof(tx->txid), "%s", t);
    tx->revision = (uint64_t)json_integer_value(r);
  }
  json_decref(o);
  return 0;
}

// ---- index -------------------------------------------------------------------

static void ClearIndex(DeviceCalendar* c) {
  for (int i = 0; i < c->fileCount; i++) wFree(c->files[i].name);
  c->fileCount = 0;
}

int DeviceCalendar_Reserve(DeviceCalendar* c, int needed) {
  if (needed <= c->fileCapacity) return 0;
  int capacity = c->fileCapacity > 0 ? c->fileCapacity : 16;
  while (capacity < needed) capacity *= 2;
  DeviceCalendarFile* files = (DeviceCalendarFile*)wCalloc((size_t)capacity, sizeof(DeviceCalendarFile));
  if (files == NULL) return -4;
  if (c->fileCount > 0) memcpy(files, c->files, sizeof(DeviceCalendarFile) * (size_t)c->fileCount);
  wFree(c->files);
  c->files = files;
  c->fileCapacity = capacity;
  return 0;
}

static int CompareEntries(const void* a, const void* b) {
  return DeviceCalendar_CompareNames(((const DeviceCalendarFile*)a)->name, ((const DeviceCalendarFile*)b)->name);
}

// Reads a file of at most 8192 bytes: 0 and its content; -6 larger; -7 unreadable; -4.
static int ReadSmall(int dirFd, const char* path, char** text, uint32_t* length) {
  *text = NULL;
  *length = 0;
  int fd = dirFd >= 0 ? openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                      : open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -7;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -7;
  }
  if (st.st_size > DEVICECALENDAR_MAX_FILE) {
    close(fd);
    return -6;
  }
  char* buf = (char*)wAlloc((size_t)st.st_size + 1);
  if (buf == NULL) {
    close(fd);
    return -4;
  }
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd, buf + done, (size_t)st.st_size + 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      wFree(buf);
      return -7;
    }
    if (n == 0) break;
    done += (size_t)n;
    if (done > (size_t)st.st_size) {  // grew while read
      close(fd);
      wFree(buf);
      return -6;
    }
  }
  close(fd);
  buf[done] = 0;
  *text = buf;
  *length = (uint32_t)done;
  return 0;
}

int DeviceCalendar_Scan(DeviceCalendar* c) {
  ClearIndex(c);
  c->scanCount++;
  DIR* dir = opendir(c->folder);
  if (dir == NULL) return -7;
  uint32_t skipped = 0;
  int r = 0;
  struct dirent* e;
  while (r == 0 && (e = readdir(dir)) != NULL) {
    const char* name = e->d_name;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int over = 0;
    int local = DeviceCalendar_CheckLocalName(name, NULL, &over) == 0;
    int booking = !local && DeviceCalendar_IsBasName(name);
    if (!local && !booking) {
      if (strcmp(name, DEVICECALENDAR_DESCRIPTION) != 0 && strcmp(name, "calendar.corrupt") != 0)
        NLOG(NLOG_WRN, kTag, "%s: \"%s\" is not a calendar file name, ignored", c->id, name);
      continue;
    }
    if (c->fileCount >= DEVICECALENDAR_MAX_FILES) {
      skipped++;
      continue;
    }
    char* text = NULL;
    uint32_t length = 0;
    int rr = ReadSmall(dirfd(dir), name, &text, &length);
    if (rr == -4) {
      r = -4;
      break;
    }
    if (rr != 0) {
      NLOG(NLOG_WRN, kTag, "%s: \"%s\" is unreadable or larger than %d bytes, ignored", c->id, name,
           DEVICECALENDAR_MAX_FILE);
      continue;
    }
    char* copy = Dup(name);
    if (copy == NULL || DeviceCalendar_Reserve(c, c->fileCount + 1) != 0) {
      wFree(copy);
      wFree(text);
      r = -4;
      break;
    }
    DeviceCalendarFile* f = &c->files[c->fileCount++];
    f->name = copy;
    f->crc = crc32(0, text, length);
    f->size = length;
    f->booking = (uint8_t)booking;
    f->override = (uint8_t)(local && over);
    wFree(text);
  }
  closedir(dir);
  if (r != 0) {
    ClearIndex(c);
    return r;
  }
  if (skipped > 0)
    NLOG(NLOG_WRN, kTag, "%s: more than %d files, %u not indexed", c->id, DEVICECALENDAR_MAX_FILES, skipped);
  if (c->fileCount > 1) qsort(c->files, (size_t)c->fileCount, sizeof(DeviceCalendarFile), CompareEntries);
  return 0;
}

int DeviceCalendar_Find(const DeviceCalendar* c, const char* name) {
  if (c == NULL || name == NULL) return -1;
  int lo = 0, hi = c->fileCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int d = DeviceCalendar_CompareNames(c->files[mid].name, name);
    if (d == 0) return mid;
    if (d < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

int DeviceCalendar_OverrideCount(const DeviceCalendar* c, int index) {
  if (c == NULL || index < 0 || index >= c->fileCount) return 0;
  const DeviceCalendarFile* f = &c->files[index];
  if (f->booking || f->override) return 0;
  size_t stem = strlen(f->name) - 4;
  int n = 0;
  for (int i = index + 1; i < c->fileCount; i++) {
    const char* other = c->files[i].name;
    if (strncmp(other, f->name, stem) != 0 || other[stem] != '~') break;
    n++;
  }
  return n;
}

// ---- open and close ----------------------------------------------------------

void DeviceCalendar_Dispose(DeviceCalendar* c) {
  if (c == NULL) return;
  ClearIndex(c);
  wFree(c->files);
  wFree(c->name);
  json_decref(c->connection);
  wFree(c->lastError);
  DeviceCalendarState_FreeCache(c);
  wFree(c);
}

// What stands at a calendar folder (or at "calendars"): 0 a real folder, 1 nothing,
// -1 anything else. A link there is refused: every write, rename and removal of
// the store goes into the folder, and through a link that would be outside the
// storage root.
static int FolderState(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : -1;
  if (S_ISDIR(st.st_mode)) return 0;
  if (S_ISLNK(st.st_mode)) NLOG(NLOG_ERR, kTag, "%s is a link, not followed", path);
  return -1;
}

static int MakeFolder(const char* path) {
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return FolderState(path) == 0 ? 0 : -1;
  return -1;
}

int DeviceCalendar_CheckFolder(const char* folder) {
  int root = FolderState(DEVICECALENDAR_ROOT);
  return root == 0 ? FolderState(folder) : root;
}

static int FolderOf(const char* id, char* out, size_t size) {
  char lower[37];
  for (int i = 0; i < 37; i++) lower[i] = (id[i] >= 'A' && id[i] <= 'Z') ? (char)(id[i] + 32) : id[i];
  int n = snprintf(out, size, "%s/%s", DEVICECALENDAR_ROOT, lower);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int DeviceCalendar_Open(const char* id, const char* displayName, uint64_t nowMs, DeviceCalendar** out) {
  if (out != NULL) *out = NULL;
  if (!DeviceCalendar_IsUUID(id) || out == NULL) return -1;
  DeviceCalendar* c = (DeviceCalendar*)wCalloc(1, sizeof(DeviceCalendar));
  if (c == NULL) return -4;
  for (int i = 0; i < 36; i++) c->id[i] = (id[i] >= 'A' && id[i] <= 'Z') ? (char)(id[i] + 32) : id[i];
  if (FolderOf(id, c->folder, sizeof(c->folder)) != 0) {
    wFree(c);
    return -1;
  }
  if (MakeFolder(DEVICECALENDAR_ROOT) != 0 || MakeFolder(c->folder) != 0) {
    NLOG(NLOG_ERR, kTag, "could not create %s", c->folder);
    wFree(c);
    return -7;
  }
  int r = DeviceCalendar_RecoverDir(c->folder);
  if (r == 0) {
    int loaded = DeviceCalendar_LoadDescription(c);
    if (loaded < 0) {
      r = loaded;
    } else if (loaded > 0) {
      if (loaded == 2) {
        char from[512], to[512];
        DeviceCalendar_Path(from, sizeof(from), c->folder, DEVICECALENDAR_DESCRIPTION);
        DeviceCalendar_Path(to, sizeof(to), c->folder, "calendar.corrupt");
        rename(from, to);
        c->revision = nowMs / 1000 > 0 ? nowMs / 1000 : 1;
        NLOG(NLOG_ERR, kTag, "%s: calendar.json unreadable, rebuilt (revision %llu)", c->id,
             (unsigned long long)c->revision);
      } else {
        c->revision = 0;
      }
      c->created = nowMs;
      c->transactionCount = 0;
      c->userName = 0;
      c->migrated = 0;
      json_decref(c->connection);
      c->connection = NULL;
      wFree(c->name);
      c->name = Dup(DeviceCalendar_IsDisplayName(displayName) ? displayName : kDefaultName);
      r = c->name == NULL ? -4 : DeviceCalendar_WriteDescription(c);
    }
  }
  if (r == 0) r = DeviceCalendar_Scan(c);
  if (r != 0) {
    DeviceCalendar_Dispose(c);
    return r == -4 ? -4 : -7;
  }
  *out = c;
  return 0;
}

int DeviceCalendar_Recover(const char* id) {
  if (!DeviceCalendar_IsUUID(id)) return -1;
  char folder[256];
  if (FolderOf(id, folder, sizeof(folder)) != 0) return -1;
  int state = DeviceCalendar_CheckFolder(folder);
  if (state == 1) return 0;
  if (state != 0) return -7;
  return DeviceCalendar_RecoverDir(folder);
}

int DeviceCalendar_FinishJournal(DeviceCalendar* c) {
  if (c == NULL) return -1;
  return DeviceCalendar_Settle(c, 1);
}

// ---- reads -------------------------------------------------------------------

int DeviceCalendar_ReadFile(DeviceCalendar* c, int index, char** text, uint32_t* length) {
  if (c == NULL || text == NULL || length == NULL) return -1;
  *text = NULL;
  *length = 0;
  if (c->journalPending || c->reloadNeeded) {
    uint32_t scans = c->scanCount;
    if (DeviceCalendar_Settle(c, 0) != 0 || scans != c->scanCount) return -7;
  }
  if (index < 0 || index >= c->fileCount) return -1;
  DeviceCalendarFile* f = &c->files[index];
  char path[512];
  if (DeviceCalendar_Path(path, sizeof(path), c->folder, f->name) != 0) return -7;
  int r = ReadSmall(-1, path, text, length);
  if (r != 0) return r;
  uint32_t crc = crc32(0, *text, *length);
  if (crc != f->crc || *length != f->size) {
    NLOG(NLOG_WRN, kTag, "%s: %s changed on disk, index corrected", c->id, f->name);
    f->crc = crc;
    f->size = *length;
  }
  return 0;
}

int DeviceCalendar_ParseFile(DeviceCalendar* c, int index, const char* region, DeviceCalendarIcsEvent* event) {
  if (c == NULL || event == NULL || index < 0 || index >= c->fileCount) return -1;
  char uid[160];
  snprintf(uid, sizeof(uid), "%s", c->files[index].name);
  char* cut = strchr(uid, '~');
  if (cut == NULL) cut = uid + WithoutIcs(uid);
  *cut = 0;
  char* text = NULL;
  uint32_t length = 0;
  int r = DeviceCalendar_ReadFile(c, index, &text, &length);
  if (r != 0) return r;
  r = DeviceCalendarIcs_Parse(event, text, (int)length, uid, region);
  wFree(text);
  return r;
}

// ---- names and transactions ----------------------------------------------------

static int StoreName(DeviceCalendar* c, const char* name, int user) {
  if (c == NULL || !DeviceCalendar_IsDisplayName(name)) return -1;
  if (!user && c->userName) return 1;
  if (c->name != NULL && strcmp(c->name, name) == 0) {
    if (!user || c->userName) return 0;
  } else if (DeviceCalendar_Settle(c, 1) != 0) {
    return -7;
  }
  char* copy = Dup(name);
  if (copy == NULL) return -4;
  char* oldName = c->name;
  uint8_t oldUser = c->userName;
  c->name = copy;
  if (user) c->userName = 1;
  int r = DeviceCalendar_WriteDescription(c);
  if (r != 0) {
    c->name = oldName;
    c->userName = oldUser;
    wFree(copy);
    return r;
  }
  wFree(oldName);
  return 0;
}

int DeviceCalendar_SetName(DeviceCalendar* c, const char* name) { return StoreName(c, name, 1); }

int DeviceCalendar_SetAutoName(DeviceCalendar* c, const char* name) { return StoreName(c, name, 0); }

int DeviceCalendar_FindTx(const DeviceCalendar* c, const char* txid, uint64_t* revision) {
  if (c == NULL || txid == NULL) return -2;
  for (int i = c->transactionCount - 1; i >= 0; i--)
    if (strcmp(c->transactions[i].txid, txid) == 0) {
      if (revision != NULL) *revision = c->transactions[i].revision;
      return 0;
    }
  return -2;
}

int DeviceCalendar_IsBurnedTx(const DeviceCalendar* c, const char* txid) {
  if (c == NULL || txid == NULL) return 0;
  uint64_t h = TxHash(txid);
  for (int i = 0; i < c->burnedCount; i++)
    if (c->burned[i] == h) return 1;
  return 0;
}

int DeviceCalendar_QueryTx(DeviceCalendar* c, const char* txid, uint64_t* revision) {
  if (c == NULL || !DeviceCalendar_IsTxID(txid)) return -1;
  if (DeviceCalendar_FindTx(c, txid, revision) == 0) return 0;
  if (DeviceCalendar_IsBurnedTx(c, txid)) return -2;
  // A journal on disk may still hold that commit.
  if (DeviceCalendar_Settle(c, 1) != 0) return -7;
  if (DeviceCalendar_FindTx(c, txid, revision) == 0) return 0;
  if (c->burnedCount == DEVICECALENDAR_BURNED) {
    memmove(c->burned, c->burned + 1, sizeof(uint64_t) * (DEVICECALENDAR_BURNED - 1));
    c->burnedCount--;
  }
  c->burned[c->burnedCount++] = TxHash(txid);
  return -2;
}

// ---- commit --------------------------------------------------------------------

typedef struct PlanEntry {
  const char* name;
  int index;        // position in the index, or -1
  int present;      // the file exists after the batch
  int put;          // with new content from this batch
  const char* content;
  uint32_t length;
  uint32_t crc;
  uint8_t booking;
  uint8_t override;
  char* ownName;    // the name copied for a new index entry
} PlanEntry;

static int Fail(DeviceCalendarCommitResult* r, int code, int op, const char* message) {
  r->code = code;
  r->operation = op;
  r->message = message;
  return code;
}

static const char* ParseMessage(int r) {
  switch (r) {
    case -4:
      return "no complete VEVENT";
    case -5:
      return "no valid DTSTART";
    case -6:
      return "UID too long";
    default:
      return "invalid .ics";
  }
}

// Checks one put's content; 0 or the failing code (message set).
static int CheckPut(const DeviceCalendarOp* op, int i, const char* name, int keyLength, int isOverride,
                    int bookingMode, const char* region, DeviceCalendarCommitResult* res, DeviceCalendarIcsEvent* e) {
  if (op->content == NULL || op->length == 0) return Fail(res, -1, i, "empty .ics");
  if (op->length > DEVICECALENDAR_MAX_FILE) return Fail(res, -6, i, "file larger than 8192 bytes");
  if (memchr(op->content, 0, op->length) != NULL || !DeviceCalendar_IsUtf8(op->content, op->length))
    return Fail(res, -1, i, "the .ics is not UTF-8 text");
  int r = DeviceCalendarIcs_Parse(e, op->content, (int)op->length, NULL, region);
  if (r == -3) return Fail(res, -4, i, "out of memory");
  if (r != 0) return Fail(res, -1, i, ParseMessage(r));
  if (e->warnings & DEVICECALENDAR_ICS_W_NO_UID) return Fail(res, -1, i, "UID required");
  char key[121];
  if (DeviceCalendar_FileKeyFor(e->uid, (int)strlen(e->uid), key) != 0 || (int)strlen(key) != keyLength ||
      memcmp(key, name, (size_t)keyLength) != 0)
    return Fail(res, -1, i, "the UID does not match the file name");
  if (bookingMode) {
    if (e->isOverride) return Fail(res, -1, i, "a BAS event cannot be an override");
    return 0;
  }
  if (isOverride && !e->isOverride) return Fail(res, -1, i, "an override file (<key>~<stamp>.ics) needs a RECURRENCE-ID");
  if (!isOverride && e->isOverride) return Fail(res, -1, i, "a RECURRENCE-ID belongs in <key>~<stamp>.ics");
  if (e->fromBookingSystem) return Fail(res, -8, i, "X-TUVO-SOURCE:BAS is reserved for the booking system");
  return 0;
}

// Builds the plan of the batch; 0 or the failing code.
static int Plan(DeviceCalendar* c, const DeviceCalendarOp* ops, int count, int bookingMode, const char* region,
                PlanEntry* plan, int* planCount, DeviceCalendarCommitResult* res) {
  DeviceCalendarIcsEvent* e = (DeviceCalendarIcsEvent*)wAlloc(sizeof(DeviceCalendarIcsEvent));
  if (e == NULL) return Fail(res, -4, -1, "out of memory");
  int r = 0;
  for (int i = 0; i < count && r == 0; i++) {
    const DeviceCalendarOp* op = &ops[i];
    if (op->kind != DeviceCalendarOp_Put && op->kind != DeviceCalendarOp_Remove) {
      r = Fail(res, -1, i, "op must be put or remove");
      break;
    }
    int keyLength = 0, isOverride = 0;
    if (bookingMode) {
      if (!DeviceCalendar_IsBasName(op->name)) {
        r = Fail(res, -1, i, "invalid BAS file name");
        break;
      }
      keyLength = StemLength(op->name);
    } else {
      int k = DeviceCalendar_CheckLocalName(op->name, &keyLength, &isOverride);
      if (k == -2) {
        r = Fail(res, -8, i, "bas- names are reserved for the booking system");
        break;
      }
      if (k != 0) {
        r = Fail(res, -1, i, "invalid file name");
        break;
      }
    }
    PlanEntry* p = NULL;
    for (int j = 0; j < *planCount; j++)
      if (strcmp(plan[j].name, op->name) == 0) p = &plan[j];
    if (p == NULL) {
      int index = DeviceCalendar_Find(c, op->name);
      if (index < 0) {
        int clash = 0;
        for (int j = 0; j < c->fileCount && !clash; j++) clash = strcasecmp(c->files[j].name, op->name) == 0;
        for (int j = 0; j < *planCount && !clash; j++) clash = strcasecmp(plan[j].name, op->name) == 0;
        if (clash) {
          r = Fail(res, -1, i, "the name differs only in case from another file");
          break;
        }
      }
      p = &plan[(*planCount)++];
      memset(p, 0, sizeof(*p));
      p->name = op->name;
      p->index = index;
      p->present = index >= 0;
      if (index >= 0) {
        p->crc = c->files[index].crc;
        p->length = c->files[index].size;
      }
      p->booking = (uint8_t)bookingMode;
      p->override = (uint8_t)isOverride;
    }
    if (op->ifMatch != NULL) {
      if (!p->present) {
        r = Fail(res, -409, i, "the file does not exist (ifMatch)");
        break;
      }
      char etag[DEVICECALENDAR_ETAG_SIZE];
      DeviceCalendar_Etag(p->crc, p->length, etag);
      if (strcmp(etag, op->ifMatch) != 0) {
        snprintf(res->etag, sizeof(res->etag), "%s", etag);
        r = Fail(res, -409, i, "the file has changed (ifMatch)");
        break;
      }
    }
    if (op->kind == DeviceCalendarOp_Put) {
      r = CheckPut(op, i, op->name, keyLength, isOverride, bookingMode, region, res, e);
      if (r != 0) break;
      p->present = 1;
      p->put = 1;
      p->content = op->content;
      p->length = op->length;
      p->crc = crc32(0, op->content, op->length);
    } else {
      p->present = 0;
      p->put = 0;
    }
  }
  wFree(e);
  return r;
}

static void FreePlan(PlanEntry* plan, int n) {
  for (int i = 0; i < n; i++) wFree(plan[i].ownName);
  wFree(plan);
}

// Writes the scratch files and seals the change; *decided as from the seal.
static int Write(DeviceCalendar* c, PlanEntry* plan, int n, const char* txid, uint64_t revision, int* decided) {
  *decided = 0;
  json_t* journal = json_object();
  json_t* renames = json_array();
  json_t* removes = json_array();
  char* description = DeviceCalendar_DescriptionText(c, revision, txid);
  int r = (journal == NULL || renames == NULL || removes == NULL || description == NULL) ? -4 : 0;
  uint32_t scratch = 0;
  for (int i = 0; i < n && r == 0; i++) {
    if (plan[i].put) {
      char name[24], path[512];
      snprintf(name, sizeof(name), ".t%lu", (unsigned long)scratch);
      if (DeviceCalendar_Path(path, sizeof(path), c->folder, name) != 0) r = -7;
      if (r == 0) r = DeviceCalendar_WriteDurable(path, plan[i].content, plan[i].length);
      scratch++;
      json_array_append_new(renames, json_pack("[ss]", name, plan[i].name));
    } else if (!plan[i].present) {
      json_array_append_new(removes, json_string(plan[i].name));
    }
  }
  if (r == 0) {
    json_array_append_new(renames, json_pack("[ss]", ".tcal", DEVICECALENDAR_DESCRIPTION));
    json_object_set_new(journal, "txid", txid != NULL ? json_string(txid) : json_null());
    json_object_set_new(journal, "revision", json_integer((json_int_t)revision));
    json_object_set(journal, "renames", renames);
    json_object_set(journal, "removes", removes);
    r = DeviceCalendar_Seal(c, scratch, description, journal, decided);
  } else {
    DeviceCalendar_DropScratch(c->folder, scratch);
  }
  json_decref(renames);
  json_decref(removes);
  json_decref(journal);
  jansson_FreeText(description);
  return r;
}

// Puts the decided batch into the in-memory index (memory reserved before).
static void ApplyPlan(DeviceCalendar* c, PlanEntry* plan, int n) {
  for (int i = 0; i < n; i++) {
    PlanEntry* p = &plan[i];
    int index = DeviceCalendar_Find(c, p->name);
    if (p->present && index >= 0) {
      c->files[index].crc = p->crc;
      c->files[index].size = p->length;
    } else if (p->present) {
      int at = 0;
      while (at < c->fileCount && DeviceCalendar_CompareNames(c->files[at].name, p->name) < 0) at++;
      memmove(c->files + at + 1, c->files + at, sizeof(DeviceCalendarFile) * (size_t)(c->fileCount - at));
      DeviceCalendarFile* f = &c->files[at];
      f->name = p->ownName;
      p->ownName = NULL;
      f->crc = p->crc;
      f->size = p->length;
      f->booking = p->booking;
      f->override = p->override;
      c->fileCount++;
    } else if (index >= 0) {
      wFree(c->files[index].name);
      memmove(c->files + index, c->files + index + 1, sizeof(DeviceCalendarFile) * (size_t)(c->fileCount - index - 1));
      c->fileCount--;
    }
  }
}

int DeviceCalendar_Commit(DeviceCalendar* c, const DeviceCalendarOp* ops, int count, const char* txid,
                          uint8_t hasRevisionCondition, uint64_t conditionRevision, int bookingMode,
                          const char* region, DeviceCalendarCommitResult* result) {
  DeviceCalendarCommitResult local;
  DeviceCalendarCommitResult* res = result != NULL ? result : &local;
  memset(res, 0, sizeof(*res));
  res->operation = -1;
  if (c == NULL) return Fail(res, -1, -1, "no calendar");
  res->revision = c->revision;
  if (txid != NULL && !DeviceCalendar_IsTxID(txid)) return Fail(res, -1, -1, "invalid txid");
  if (txid == NULL && !bookingMode) return Fail(res, -1, -1, "txid required");
  if (txid != NULL && DeviceCalendar_FindTx(c, txid, &res->revision) == 0) return 1;
  if (txid != NULL && DeviceCalendar_IsBurnedTx(c, txid)) return Fail(res, -10, -1, "txid was declared unknown");
  if (ops == NULL || count <= 0) return Fail(res, -1, -1, "no operations");
  if (count > DEVICECALENDAR_MAX_OPS) return Fail(res, -6, -1, "more than 512 operations");
  uint64_t bytes = 0;
  for (int i = 0; i < count; i++)
    if (ops[i].kind == DeviceCalendarOp_Put) bytes += ops[i].length;
  if (bytes > DEVICECALENDAR_MAX_COMMIT_BYTES) return Fail(res, -6, -1, "more than 131072 bytes of .ics in one commit");

  if (DeviceCalendar_Settle(c, 1) != 0)
    return Fail(res, -7, -1, "an earlier commit could not be finished on disk; nothing was changed");
  res->revision = c->revision;
  if (txid != NULL && DeviceCalendar_FindTx(c, txid, &res->revision) == 0) return 1;
  if (hasRevisionCondition && c->revision != conditionRevision)
    return Fail(res, -409, -1, "the calendar has changed (ifRevision)");

  PlanEntry* plan = (PlanEntry*)wCalloc((size_t)count, sizeof(PlanEntry));
  if (plan == NULL) return Fail(res, -4, -1, "out of memory");
  int n = 0;
  int r = Plan(c, ops, count, bookingMode, region, plan, &n, res);
  if (r != 0) {
    FreePlan(plan, n);
    return r;
  }
  int after = c->fileCount;
  for (int i = 0; i < n; i++) {
    if (plan[i].present && plan[i].index < 0) after++;
    if (!plan[i].present && plan[i].index >= 0) after--;
  }
  if (after > DEVICECALENDAR_MAX_FILES) {
    FreePlan(plan, n);
    return Fail(res, -6, -1, "more than 512 files in the calendar");
  }
  r = DeviceCalendar_Reserve(c, after);
  for (int i = 0; i < n && r == 0; i++)
    if (plan[i].present && plan[i].index < 0 && (plan[i].ownName = Dup(plan[i].name)) == NULL) r = -4;
  if (r != 0) {
    FreePlan(plan, n);
    return Fail(res, -4, -1, "out of memory");
  }

  uint64_t revision = c->revision + 1;
  int decided = 0;
  r = Write(c, plan, n, txid, revision, &decided);
  if (!decided) {
    FreePlan(plan, n);
    return Fail(res, r == -4 ? -4 : -7, -1, "the calendar could not be written");
  }
  if (r != 0) {
    NLOG(NLOG_ERR, kTag, "%s: commit %s is decided but its journal could not be finished (%d); it is finished before "
         "the next operation", c->id, txid != NULL ? txid : "-", r);
    c->journalPending = 1;
  }
  ApplyPlan(c, plan, n);
  FreePlan(plan, n);
  c->revision = revision;
  if (txid != NULL) {
    if (c->transactionCount == DEVICECALENDAR_TXIDS) {
      memmove(c->transactions, c->transactions + 1, sizeof(DeviceCalendarTx) * (DEVICECALENDAR_TXIDS - 1));
      c->transactionCount--;
    }
    DeviceCalendarTx* tx = &c->transactions[c->transactionCount++];
    snprintf(tx->txid, sizeof(tx->txid), "%s", txid);
    tx->revision = revision;
  }
  res->revision = revision;
  return 0;
}
