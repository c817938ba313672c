#include "Snapshots/SnapshotsIndex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Snapshots"

void SnapshotsIndex_Initialize(SnapshotsIndex* index) {
  if (index != NULL) memset(index, 0, sizeof *index);
}

static void FreeEntry(SnapshotsIndexEntry* e) {
  if (e == NULL) return;
  wFree(e->path);
  wFree(e->chunks);
  wFree(e);
}

void SnapshotsIndex_Clear(SnapshotsIndex* index) {
  if (index == NULL) return;
  for (uint32_t i = 0; i < index->count; i++) FreeEntry(index->entries[i]);
  wFree(index->entries);
  index->entries = NULL;
  index->count = 0;
  index->capacity = 0;
}

SnapshotsIndexEntry* SnapshotsIndex_Find(const SnapshotsIndex* index, const char* path, uint32_t* position) {
  if (index == NULL || path == NULL) return NULL;
  uint32_t lo = 0, hi = index->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = strcmp(index->entries[mid]->path, path);
    if (c == 0) {
      if (position != NULL) *position = mid;
      return index->entries[mid];
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (position != NULL) *position = lo;
  return NULL;
}

SnapshotsIndexEntry* SnapshotsIndex_Upsert(SnapshotsIndex* index, const char* path) {
  if (index == NULL || path == NULL) return NULL;
  uint32_t at = 0;
  SnapshotsIndexEntry* e = SnapshotsIndex_Find(index, path, &at);
  if (e != NULL) return e;
  if (index->count == index->capacity) {
    uint32_t next = index->capacity == 0 ? 64 : index->capacity * 2;
    SnapshotsIndexEntry** grown =
        (SnapshotsIndexEntry**)wRealloc(index->entries, (size_t)next * sizeof(SnapshotsIndexEntry*));
    if (grown == NULL) return NULL;
    index->entries = grown;
    index->capacity = next;
  }
  e = (SnapshotsIndexEntry*)wCalloc(1, sizeof(SnapshotsIndexEntry));
  if (e == NULL) return NULL;
  size_t n = strlen(path) + 1;
  e->path = (char*)wAlloc(n);
  if (e->path == NULL) {
    wFree(e);
    return NULL;
  }
  memcpy(e->path, path, n);
  memmove(index->entries + at + 1, index->entries + at, (size_t)(index->count - at) * sizeof(SnapshotsIndexEntry*));
  index->entries[at] = e;
  index->count++;
  return e;
}

void SnapshotsIndex_RemoveAt(SnapshotsIndex* index, uint32_t position) {
  if (index == NULL || position >= index->count) return;
  FreeEntry(index->entries[position]);
  memmove(index->entries + position, index->entries + position + 1,
          (size_t)(index->count - position - 1) * sizeof(SnapshotsIndexEntry*));
  index->count--;
}

int SnapshotsIndex_SetChunks(SnapshotsIndexEntry* entry, const SnapshotsChunkRef* chunks, uint32_t count) {
  if (entry == NULL) return -1;
  SnapshotsChunkRef* copy = NULL;
  if (count > 0) {
    copy = (SnapshotsChunkRef*)wAlloc((size_t)count * sizeof(SnapshotsChunkRef));
    if (copy == NULL) return -1;
    memcpy(copy, chunks, (size_t)count * sizeof(SnapshotsChunkRef));
  }
  wFree(entry->chunks);
  entry->chunks = copy;
  entry->chunkCount = count;
  return 0;
}

void SnapshotsIndex_Committed(SnapshotsIndex* index, const char* snapshotId, uint64_t time) {
  if (index == NULL) return;
  for (uint32_t i = index->count; i-- > 0;) {
    if (index->entries[i]->gone)
      SnapshotsIndex_RemoveAt(index, i);
    else
      index->entries[i]->committed = 1;
  }
  snprintf(index->last, sizeof index->last, "%s", snapshotId != NULL ? snapshotId : "");
  index->lastTime = time;
}

SnapshotsIndexEntry* SnapshotsIndex_FindChunk(const SnapshotsIndex* index, const uint8_t hash[32], uint64_t* offset,
                                              uint32_t* length) {
  if (index == NULL || hash == NULL) return NULL;
  for (uint32_t i = 0; i < index->count; i++) {
    SnapshotsIndexEntry* e = index->entries[i];
    if (e->gone || e->changed) continue;
    uint64_t at = 0;
    for (uint32_t k = 0; k < e->chunkCount; k++) {
      if (memcmp(e->chunks[k].hash, hash, 32) == 0) {
        if (offset != NULL) *offset = at;
        if (length != NULL) *length = e->chunks[k].length;
        return e;
      }
      at += e->chunks[k].length;
    }
  }
  return NULL;
}

int SnapshotsIndex_ReadLine(FILE* file, char** buffer, size_t* capacity) {
  if (file == NULL || buffer == NULL || capacity == NULL) return 0;
  if (*buffer == NULL || *capacity == 0) {
    *buffer = (char*)wAlloc(1024);
    if (*buffer == NULL) return -1;
    *capacity = 1024;
  }
  size_t n = 0;
  int c;
  while ((c = fgetc(file)) != EOF) {
    if (c == '\n') break;
    if (*capacity - n < 2) {
      char* grown = (char*)wRealloc(*buffer, *capacity * 2);
      if (grown == NULL) return -1;
      *buffer = grown;
      *capacity *= 2;
    }
    (*buffer)[n++] = (char)c;
  }
  (*buffer)[n] = '\0';
  if (c == EOF && n == 0) return 0;
  return 1;
}

// An entry line's fields, checked. 0 accepted, -1 dropped.
static int TakeEntry(SnapshotsIndex* index, json_t* o) {
  const char* path = json_string_value(json_object_get(o, "p"));
  if (!json_is_object(o) || !SnapshotsPath_Valid(path)) return -1;
  uint8_t hash[32];
  if (SnapshotsChunker_ParseHex(json_string_value(json_object_get(o, "h")), hash) != 0) return -1;
  json_t* c = json_object_get(o, "c");
  json_t* s = json_object_get(o, "s");
  if (!json_is_array(c) || !json_is_integer(s) || json_integer_value(s) < 0) return -1;
  size_t count = json_array_size(c);
  SnapshotsChunkRef* refs = count > 0 ? (SnapshotsChunkRef*)wAlloc(count * sizeof(SnapshotsChunkRef)) : NULL;
  if (count > 0 && refs == NULL) return -1;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; i++) {
    json_t* pair = json_array_get(c, i);
    json_t* len = json_array_get(pair, 1);
    if (!json_is_array(pair) || json_array_size(pair) != 2 || !json_is_integer(len) ||
        json_integer_value(len) < 1 || json_integer_value(len) > SNAPSHOTS_CHUNK_MAX ||
        SnapshotsChunker_ParseHex(json_string_value(json_array_get(pair, 0)), refs[i].hash) != 0) {
      wFree(refs);
      return -1;
    }
    refs[i].length = (uint32_t)json_integer_value(len);
    sum += refs[i].length;
  }
  if (sum != (uint64_t)json_integer_value(s)) {
    wFree(refs);
    return -1;
  }
  SnapshotsIndexEntry* e = SnapshotsIndex_Upsert(index, path);
  if (e == NULL) {
    wFree(refs);
    return -1;
  }
  wFree(e->chunks);
  e->chunks = refs;
  e->chunkCount = (uint32_t)count;
  e->size = sum;
  e->mtime = (int64_t)json_integer_value(json_object_get(o, "m"));
  e->mode = (uint32_t)json_integer_value(json_object_get(o, "md"));
  memcpy(e->hash, hash, 32);
  e->committed = json_integer_value(json_object_get(o, "k")) == 1 ? 1 : 0;
  e->gone = (json_integer_value(json_object_get(o, "g")) == 1 && e->committed) ? 1 : 0;
  e->hashed = 1;
  e->seen = e->changed = 0;
  return 0;
}

// The folder of the index is the service's own: no level of it may be a link,
// for a read as for a write.
static int OwnFolderOf(const char* path) {
  char folder[1024];
  int n = snprintf(folder, sizeof folder, "%s", path);
  char* slash = n > 0 && (size_t)n < sizeof folder ? strrchr(folder, '/') : NULL;
  if (slash == NULL || slash == folder) return 1;
  *slash = '\0';
  return Folder_CheckNoLink(folder) == 0;
}

int SnapshotsIndex_Load(SnapshotsIndex* index, const char* path, const char* server) {
  if (index == NULL || path == NULL) return -1;
  SnapshotsIndex_Clear(index);
  index->last[0] = '\0';
  index->lastTime = 0;
  snprintf(index->server, sizeof index->server, "%s", server != NULL ? server : "");
  if (!OwnFolderOf(path)) return -1;
  // Never read through a link at the index's name either.
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  FILE* f = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : NULL;
  if (f == NULL) {
    int missing = fd < 0 && errno == ENOENT;
    if (fd >= 0) close(fd);
    return missing ? 1 : -1;
  }
  char* line = NULL;
  size_t capacity = 0;
  int header = 0, matches = 0, dropped = 0, result = 0, r;
  while ((r = SnapshotsIndex_ReadLine(f, &line, &capacity)) == 1) {
    if (line[0] == '\0') continue;
    json_t* o = json_loads(line, JSON_REJECT_DUPLICATES, NULL);
    if (!header) {
      json_t* v = json_object_get(o, "v");
      if (!json_is_object(o) || !json_is_integer(v) || json_integer_value(v) != 1) {
        json_decref(o);
        NLOG(NLOG_WRN, TAG, "index %s has no valid header, starting from an empty index", path);
        SnapshotsIndex_Clear(index);
        wFree(line);
        fclose(f);
        return 1;
      }
      header = 1;
      const char* s = json_string_value(json_object_get(o, "server"));
      matches = s != NULL && strcmp(s, index->server) == 0;
      const char* last = json_string_value(json_object_get(o, "last"));
      if (matches && last != NULL && strlen(last) < 40) {
        snprintf(index->last, sizeof index->last, "%s", last);
        json_t* t = json_object_get(o, "lastTime");
        index->lastTime = json_is_integer(t) && json_integer_value(t) > 0 ? (uint64_t)json_integer_value(t) : 0;
      }
      json_decref(o);
      continue;
    }
    if (o == NULL || TakeEntry(index, o) != 0) dropped++;
    json_decref(o);
  }
  if (r < 0 || ferror(f)) result = -1;
  wFree(line);
  fclose(f);
  if (!header) {
    SnapshotsIndex_Clear(index);
    return result < 0 ? -1 : 1;
  }
  if (dropped > 0) NLOG(NLOG_WRN, TAG, "index %s: %i unreadable entries dropped (they are rehashed)", path, dropped);
  if (!matches) {
    // Another store: everything goes up again, the hashing work is kept.
    index->last[0] = '\0';
    index->lastTime = 0;
    for (uint32_t i = index->count; i-- > 0;) {
      if (index->entries[i]->gone)
        SnapshotsIndex_RemoveAt(index, i);
      else
        index->entries[i]->committed = 0;
    }
  }
  return result;
}

static int WriteText(FILE* f, const char* text) {
  size_t n = strlen(text);
  if (fwrite(text, 1, n, f) != n || fputc('\n', f) == EOF) return -2;
  return 0;
}

static int WriteLines(const SnapshotsIndex* index, FILE* f) {
  json_t* h = json_object();
  if (h == NULL) return -3;
  json_object_set_new(h, "v", json_integer(1));
  json_object_set_new(h, "server", json_string(index->server));
  json_object_set_new(h, "last", index->last[0] != '\0' ? json_string(index->last) : json_null());
  json_object_set_new(h, "lastTime", json_integer((json_int_t)index->lastTime));
  char* text = json_dumps(h, JSON_COMPACT);
  json_decref(h);
  if (text == NULL) return -1;
  int r = WriteText(f, text);
  free(text);
  if (r != 0) return r;
  char hex[65];
  for (uint32_t i = 0; i < index->count; i++) {
    const SnapshotsIndexEntry* e = index->entries[i];
    if (!e->hashed) continue;
    json_t* o = json_object();
    json_t* c = json_array();
    if (o == NULL || c == NULL) {
      json_decref(o);
      json_decref(c);
      return -3;
    }
    json_object_set_new(o, "p", json_string(e->path));
    json_object_set_new(o, "s", json_integer((json_int_t)e->size));
    json_object_set_new(o, "m", json_integer((json_int_t)e->mtime));
    json_object_set_new(o, "md", json_integer((json_int_t)e->mode));
    SnapshotsChunker_Hex(e->hash, hex);
    json_object_set_new(o, "h", json_string(hex));
    for (uint32_t k = 0; k < e->chunkCount; k++) {
      SnapshotsChunker_Hex(e->chunks[k].hash, hex);
      json_array_append_new(c, json_pack("[s,I]", hex, (json_int_t)e->chunks[k].length));
    }
    json_object_set_new(o, "c", c);
    json_object_set_new(o, "k", json_integer(e->committed ? 1 : 0));
    if (e->gone) json_object_set_new(o, "g", json_integer(1));
    text = json_dumps(o, JSON_COMPACT);
    json_decref(o);
    if (text == NULL) return -1;
    r = WriteText(f, text);
    free(text);
    if (r != 0) return r;
  }
  return 0;
}

int SnapshotsIndex_Save(const SnapshotsIndex* index, const char* path) {
  if (index == NULL || path == NULL) return -1;
  char scratch[1024];
  if (strlen(path) + 4 >= sizeof scratch) return -1;
  if (!OwnFolderOf(path)) return -2;
  snprintf(scratch, sizeof scratch, "%s.tmp", path);
  char full[FOLDER_PATH_MAX];
  snprintf(full, sizeof full, "%s", Folder_GetFullPath(scratch));
  // Made fresh: a leftover scratch copy, or a link planted at its name, goes
  // first, so nothing is written through a link or renamed into place.
  unlink(full);
  int fd = open(full, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (f == NULL) {
    if (fd >= 0) close(fd);
    NLOG(NLOG_ERR, TAG, "index: could not open %s", scratch);
    return -2;
  }
  int r = WriteLines(index, f);
  if (r == 0 && fflush(f) != 0) r = -4;
  if (r == 0 && fsync(fileno(f)) != 0) r = -5;
  if (fclose(f) != 0 && r == 0) r = -4;
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "index: writing %s failed: %i", scratch, r);
    unlink(full);
    return r;
  }
  if (SnapshotsPath_Rename(scratch, path) != 0) {
    unlink(Folder_GetFullPath(scratch));
    return -6;
  }
  File_SyncParentDirectory(path);
  return 0;
}

int SnapshotsIndex_ScanBegin(SnapshotsIndex* index, SnapshotsScan* scan, const json_t* roots, const json_t* exclude,
                             uint64_t maxFileSize) {
  if (index == NULL || scan == NULL) return -1;
  memset(scan, 0, sizeof *scan);
  scan->chunker.fd = -1;
  for (uint32_t i = 0; i < index->count; i++) index->entries[i]->seen = index->entries[i]->changed = 0;
  scan->walk = SnapshotsWalk_Create(roots, exclude, NULL, 0, 1);
  if (scan->walk == NULL) return -1;
  scan->maxFileSize = maxFileSize;
  scan->state = SNAPSHOTS_SCAN_WALKING;
  return 0;
}

// A file that is no longer there (or unreadable): a committed entry becomes a
// tombstone, an uncommitted one goes.
static void Vanish(SnapshotsIndex* index, uint32_t position) {
  SnapshotsIndexEntry* e = index->entries[position];
  if (e->committed) {
    e->gone = 1;
    e->seen = 1;
    e->changed = 0;
  } else {
    SnapshotsIndex_RemoveAt(index, position);
  }
}

static int Walking(SnapshotsIndex* index, SnapshotsScan* scan, uint32_t walkEntries) {
  for (uint32_t n = 0; n < walkEntries; n++) {
    SnapshotsWalkEntry we;
    if (SnapshotsWalk_Next(scan->walk, &we) != 1) {
      index->linksSkipped = SnapshotsWalk_LinksSkipped(scan->walk);
      SnapshotsWalk_Destroy(scan->walk);
      scan->walk = NULL;
      for (uint32_t i = index->count; i-- > 0;)
        if (!index->entries[i]->seen) Vanish(index, i);
      scan->state = SNAPSHOTS_SCAN_HASHING;
      scan->cursor = 0;
      return 1;
    }
    if (we.isDir) continue;
    scan->filesSeen++;
    SnapshotsIndexEntry* e = SnapshotsIndex_Find(index, we.path, NULL);
    if (e != NULL && e->seen) continue;
    if (scan->maxFileSize != 0 && we.stat.size > scan->maxFileSize) {
      if (scan->tooLarge == NULL) scan->tooLarge = json_array();
      if (scan->tooLarge != NULL && json_array_size(scan->tooLarge) < SNAPSHOTS_TOO_LARGE_MAX)
        json_array_append_new(scan->tooLarge, json_string(we.path));
      continue;
    }
    if (e != NULL) {
      e->seen = 1;
      e->gone = 0;
      if (!e->hashed || we.stat.size != e->size || we.stat.mtime != e->mtime || we.stat.mode != e->mode) {
        e->pendingSize = we.stat.size;
        e->pendingMtime = we.stat.mtime;
        e->pendingMode = we.stat.mode;
        e->changed = 1;
      }
      continue;
    }
    e = SnapshotsIndex_Upsert(index, we.path);
    if (e == NULL) return -1;
    e->pendingSize = we.stat.size;
    e->pendingMtime = we.stat.mtime;
    e->pendingMode = we.stat.mode;
    e->seen = 1;
    e->changed = 1;
  }
  return 1;
}

static int AddChunk(SnapshotsScan* scan, const uint8_t hash[32], uint32_t length) {
  if (scan->chunkListCount == scan->chunkListCapacity) {
    uint32_t next = scan->chunkListCapacity == 0 ? 16 : scan->chunkListCapacity * 2;
    SnapshotsChunkRef* grown = (SnapshotsChunkRef*)wRealloc(scan->chunkList, (size_t)next * sizeof(SnapshotsChunkRef));
    if (grown == NULL) return -1;
    scan->chunkList = grown;
    scan->chunkListCapacity = next;
  }
  memcpy(scan->chunkList[scan->chunkListCount].hash, hash, 32);
  scan->chunkList[scan->chunkListCount].length = length;
  scan->chunkListCount++;
  return 0;
}

static int Hashing(SnapshotsIndex* index, SnapshotsScan* scan, uint64_t byteBudget) {
  uint64_t spent = 0;
  while (spent < byteBudget) {
    if (!scan->chunkerOpen) {
      while (scan->cursor < index->count && !index->entries[scan->cursor]->changed) scan->cursor++;
      if (scan->cursor >= index->count) {
        scan->state = SNAPSHOTS_SCAN_DONE;
        return 0;
      }
      SnapshotsIndexEntry* e = index->entries[scan->cursor];
      if (SnapshotsChunker_Open(&scan->chunker, e->path) != 0) {
        NLOG(NLOG_WRN, TAG, "scan: %s could not be opened, treated as absent", e->path);
        Vanish(index, scan->cursor);
        if (scan->cursor < index->count && index->entries[scan->cursor] == e) scan->cursor++;
        continue;
      }
      scan->chunkerOpen = 1;
      scan->chunkListCount = 0;
    }
    SnapshotsIndexEntry* e = index->entries[scan->cursor];
    uint8_t hash[32];
    uint32_t length = 0;
    int r = SnapshotsChunker_Next(&scan->chunker, hash, &length);
    if (r == 1) {
      if (AddChunk(scan, hash, length) != 0) return -1;
      scan->bytesHashed += length;
      spent += length;
      continue;
    }
    if (r == 0) {
      if (SnapshotsIndex_SetChunks(e, scan->chunkList, scan->chunkListCount) != 0) return -1;
      SnapshotsChunker_FileHash(&scan->chunker, e->hash);
      e->size = scan->chunker.total;
      e->mtime = e->pendingMtime;
      e->mode = e->pendingMode;
      e->hashed = 1;
      e->committed = 0;
      e->gone = 0;
      e->changed = 0;
      scan->filesHashed++;
      SnapshotsChunker_Close(&scan->chunker);
      scan->chunkerOpen = 0;
      scan->cursor++;
      continue;
    }
    NLOG(NLOG_WRN, TAG, "scan: reading %s failed, treated as absent", e->path);
    SnapshotsChunker_Close(&scan->chunker);
    scan->chunkerOpen = 0;
    Vanish(index, scan->cursor);
    if (scan->cursor < index->count && index->entries[scan->cursor] == e) scan->cursor++;
  }
  return 1;
}

int SnapshotsIndex_ScanStep(SnapshotsIndex* index, SnapshotsScan* scan, uint32_t walkEntries, uint64_t byteBudget) {
  if (index == NULL || scan == NULL) return -1;
  switch (scan->state) {
    case SNAPSHOTS_SCAN_WALKING:
      return Walking(index, scan, walkEntries);
    case SNAPSHOTS_SCAN_HASHING:
      return Hashing(index, scan, byteBudget);
    case SNAPSHOTS_SCAN_DONE:
      return 0;
    default:
      return -1;
  }
}

void SnapshotsIndex_ScanEnd(SnapshotsScan* scan) {
  if (scan == NULL) return;
  SnapshotsWalk_Destroy(scan->walk);
  scan->walk = NULL;
  if (scan->chunkerOpen) SnapshotsChunker_Close(&scan->chunker);
  scan->chunkerOpen = 0;
  wFree(scan->chunkList);
  scan->chunkList = NULL;
  scan->chunkListCount = scan->chunkListCapacity = 0;
  json_decref(scan->tooLarge);
  scan->tooLarge = NULL;
  scan->state = SNAPSHOTS_SCAN_IDLE;
}
