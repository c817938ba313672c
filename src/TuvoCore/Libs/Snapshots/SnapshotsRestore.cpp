// The restore job (phases 11 to 15): manifest, staging into the restore area,
// the journaled move into place, the mirror pass and the index update.
// Every write, mode change, rename and removal on the card resolves the path
// from the storage root down one component at a time without following a
// link (openat with O_NOFOLLOW, then renameat, fchmod, futimens, unlinkat on
// what was opened), and every path is checked against the scope and the
// exclusions right before it is touched, also when a journal is resumed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "Progress/Progress.h"
#include "Snapshots/SnapshotsService.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

#define TAG "Snapshots"

// ---- link-safe file operations on paths relative to the storage root ----

// The folder holding the last component, opened component by component from
// the storage root without following links; create makes missing folders.
// The descriptor (caller closes) or -1; *leaf points into path.
static int OpenParent(const char* path, int create, const char** leaf) {
  if (path == NULL || path[0] == '\0' || strlen(path) >= FOLDER_PATH_MAX) return -1;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  char part[FOLDER_PATH_MAX];
  const char* p = path;
  for (;;) {
    const char* slash = strchr(p, '/');
    if (slash == NULL) break;
    size_t n = (size_t)(slash - p);
    memcpy(part, p, n);
    part[n] = '\0';
    int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, part, 0755) != 0 && errno != EEXIST) {
        close(fd);
        return -1;
      }
      next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(fd);
    if (next < 0) return -1;
    fd = next;
    p = slash + 1;
  }
  *leaf = p;
  return fd;
}

// lstat of the path reached without links: 0, -1 (missing or behind a link).
static int SafeLstat(const char* path, struct stat* st) {
  const char* leaf = NULL;
  int fd = OpenParent(path, 0, &leaf);
  if (fd < 0) return -1;
  int r = fstatat(fd, leaf, st, AT_SYMLINK_NOFOLLOW);
  close(fd);
  return r == 0 ? 0 : -1;
}

// Removes a file, a link itself or (dir) an empty folder: 0 or -1.
static int SafeRemove(const char* path, int dir) {
  const char* leaf = NULL;
  int fd = OpenParent(path, 0, &leaf);
  if (fd < 0) return -1;
  int r = unlinkat(fd, leaf, dir ? AT_REMOVEDIR : 0);
  close(fd);
  return r == 0 ? 0 : -1;
}

// Time and permission bits of a regular file; mode & 0777 only, so a mode
// from the store never makes a set-id or sticky file. 0 or -1.
static int SafeSetMeta(const char* path, int64_t mtime, uint32_t mode) {
  const char* leaf = NULL;
  int dir = OpenParent(path, 0, &leaf);
  if (dir < 0) return -1;
  int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return -1;
  struct stat st;
  int r = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    struct timespec times[2];
    times[0].tv_sec = (time_t)mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    r = (fchmod(fd, (mode_t)(mode & 0777)) == 0 && futimens(fd, times) == 0) ? 0 : -1;
  }
  close(fd);
  return r;
}

// Moves the staged file onto the target; parents are made without links. 0 or -1.
static int SafeRenameInto(const char* staged, const char* target) {
  const char *fromLeaf = NULL, *toLeaf = NULL;
  int from = OpenParent(staged, 0, &fromLeaf);
  if (from < 0) return -1;
  int to = OpenParent(target, 1, &toLeaf);
  if (to < 0) {
    close(from);
    return -1;
  }
  int r = renameat(from, fromLeaf, to, toLeaf);
  if (r == 0) fsync(to);
  close(from);
  close(to);
  return r == 0 ? 0 : -1;
}

// Removes everything inside the open folder (closed here): links themselves,
// never what they point to, and whatever the walk of the roots would skip
// (pipes, names it does not take), so nothing keeps the folder alive. Folders
// below depth levels stay. 0 when the folder is empty afterwards.
static int EmptyFolder(int fd, int depth) {
  DIR* d = fdopendir(fd);
  if (d == NULL) {
    close(fd);
    return -1;
  }
  int result = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) continue;
    int sub = depth > 0 ? openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (sub < 0 || EmptyFolder(sub, depth - 1) != 0 || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) result = -1;
  }
  closedir(d);
  return result;
}

// The restore area goes whole; a link or file standing in its place goes
// itself. Nothing is removed through a link above it.
static void RemoveArea(void) {
  const char* leaf = NULL;
  int parent = OpenParent(SNAPSHOTS_RESTORE_DIR, 0, &leaf);
  if (parent < 0) return;
  struct stat st;
  if (fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(parent, leaf, 0);
    } else {
      int fd = openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && EmptyFolder(fd, SNAPSHOTS_WALK_MAX_DEPTH) == 0) unlinkat(parent, leaf, AT_REMOVEDIR);
    }
  }
  close(parent);
}

// ---- scope ----

static int InScope(const SnapshotsService* s, const char* path) {
  const SnapshotsRestoreState* r = &s->restore;
  if (!SnapshotsPath_SelectedByAny(s->paths, path) || !SnapshotsPath_SelectedByAny(r->snapshotPaths, path)) return 0;
  return r->path[0] == '\0' || SnapshotsPath_Covers(r->path, path);
}

static int ExcludedFile(const SnapshotsService* s, const char* path) {
  return SnapshotsPath_Excluded(path, 0, s->exclude, s->restore.snapshotExclude) ||
         SnapshotsPath_Excluded(path, 0, s->restore.snapshotExclude, NULL);
}

// A path may be written, set or removed in phases 13 to 15.
static int Allowed(const SnapshotsService* s, const char* path) {
  if (SnapshotsPath_Valid(path) && InScope(s, path) && !ExcludedFile(s, path)) return 1;
  NLOG(NLOG_WRN, TAG, "restore: %s is outside the restored scope or excluded, skipped", path != NULL ? path : "?");
  return 0;
}

// ---- state ----

static void CloseFiles(SnapshotsRestoreState* r) {
  if (r->reader != NULL) fclose(r->reader);
  if (r->writer != NULL) fclose(r->writer);
  r->reader = r->writer = NULL;
  if (r->stagedFd >= 0) close(r->stagedFd);
  r->stagedFd = -1;
}

void SnapshotsRestore_Cleanup(SnapshotsService* s, int removeArea) {
  if (s == NULL) return;
  SnapshotsRestoreState* r = &s->restore;
  CloseFiles(r);
  json_decref(r->current);
  r->current = NULL;
  json_decref(r->stagedLengths);
  r->stagedLengths = NULL;
  SnapshotsWalk_Destroy(r->mirrorWalk);
  r->mirrorWalk = NULL;
  for (uint32_t i = 0; i < r->keepCount; i++) wFree(r->keep[i]);
  wFree(r->keep);
  r->keep = NULL;
  r->keepCount = r->keepCapacity = 0;
  r->keepComplete = 0;
  json_decref(r->mirrorDirs);
  r->mirrorDirs = NULL;
  json_decref(r->snapshotPaths);
  json_decref(r->snapshotExclude);
  r->snapshotPaths = r->snapshotExclude = NULL;
  wFree(r->line);
  r->line = NULL;
  r->lineCapacity = 0;
  if (removeArea) {
    SafeRemove(SNAPSHOTS_RESTORE_JOURNAL, 0);
    RemoveArea();
  }
}

static void ZeroState(SnapshotsRestoreState* r) {
  memset(r, 0, sizeof *r);
  r->stagedFd = -1;
}

void SnapshotsRestore_Fail(SnapshotsService* s, const char* state, int code, const char* text, const char* path) {
  SnapshotsRestoreState* r = &s->restore;
  snprintf(r->state, sizeof r->state, "%s", state);
  r->errorCode = code;
  snprintf(r->errorText, sizeof r->errorText, "%s", text);
  snprintf(r->errorPath, sizeof r->errorPath, "%s", path != NULL ? path : "");
  // Either may hold a path cut inside a character: the status shows both as JSON.
  NLog_Sink_VOvi_MakeUtf8(r->errorText, (uint32_t)strlen(r->errorText));
  NLog_Sink_VOvi_MakeUtf8(r->errorPath, (uint32_t)strlen(r->errorPath));
  NLOG(NLOG_ERR, TAG, "restore %s of %s: %s: %s%s%s", r->restoreId, r->snapshot, state, text,
       r->errorPath[0] != '\0' ? " " : "", r->errorPath);
  SnapshotsRestore_Cleanup(s, 1);
  SnapshotsService_EndJob(s);
}

void SnapshotsRestore_Stopped(SnapshotsService* s) {
  SnapshotsRestoreState* r = &s->restore;
  if (s->job.phase >= SNAPSHOTS_PHASE_RESTORE_COMMIT) {
    snprintf(r->state, sizeof r->state, "partial");
    r->errorCode = -5;
    snprintf(r->errorText, sizeof r->errorText, "%s",
             "the service was stopped while committing; it finishes at the next start");
    SnapshotsRestore_Cleanup(s, 0);
  } else {
    snprintf(r->state, sizeof r->state, "failed");
    r->errorCode = -5;
    snprintf(r->errorText, sizeof r->errorText, "%s", "the service was stopped");
    SnapshotsRestore_Cleanup(s, 1);
  }
}

static int WriteJournal(SnapshotsService* s, const char* phase) {
  SnapshotsRestoreState* r = &s->restore;
  json_t* j = json_pack("{s:s,s:s,s:s,s:s,s:b,s:O,s:O}", "phase", phase, "restoreId", r->restoreId, "snapshot",
                        r->snapshot, "path", r->path, "restart", r->restart, "paths", r->snapshotPaths, "exclude",
                        r->snapshotExclude);
  char* text = j != NULL ? json_dumps(j, JSON_COMPACT) : NULL;
  json_decref(j);
  if (text == NULL) return -1;
  int rc = File_WriteAtomic(SNAPSHOTS_RESTORE_JOURNAL, text, (int64_t)strlen(text));
  free(text);
  return rc == 0 ? 0 : -1;
}

static int WriteLine(FILE* f, json_t* j) {
  char* text = json_dumps(j, JSON_COMPACT);
  if (text == NULL) return -1;
  int ok = fputs(text, f) >= 0 && fputc('\n', f) != EOF;
  free(text);
  return ok ? 0 : -1;
}

static int CloseSynced(FILE** f) {
  if (*f == NULL) return -1;
  int ok = fflush(*f) == 0 && fsync(fileno(*f)) == 0;
  ok = (fclose(*f) == 0) && ok;
  *f = NULL;
  return ok ? 0 : -1;
}

// The area's own files only: never through a link at the name, never waiting on a pipe there.
static FILE* OpenArea(const char* path, const char* mode) {
  int writing = mode[0] == 'w';
  int flags = writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  int fd = open(Folder_GetFullPath(path), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat st;
  FILE* f = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, mode) : NULL;
  if (f == NULL && fd >= 0) close(fd);
  return f;
}

static void StagedPath(uint32_t n, char* out, size_t size) { snprintf(out, size, SNAPSHOTS_RESTORE_FILES "/%u", n); }

// ---- start, status, resume ----

static int ValidSnapshotId(const char* id) {
  if (id == NULL) return 0;
  size_t n = strlen(id);
  if (n < 16 || n > 39) return 0;
  for (size_t i = 0; i < n; i++)
    if (!((id[i] >= '0' && id[i] <= '9') || id[i] == 'T' || id[i] == 'Z' || id[i] == '-')) return 0;
  return 1;
}

static void BeginProgress(SnapshotsService* s, const char* text) {
  char task[64];
  snprintf(task, sizeof task, "Restore %s", s->restore.snapshot);
  s->job.progressId = Progress_Begin("Snapshots", task);
  SnapshotsService_Progress(s, text, 0, s->now, 1);
}

int SnapshotsRestore_Start(SnapshotsService* s, json_t* params, json_t** out, uint64_t now) {
  if (s->server[0] == '\0' || s->network[0] == '\0' || json_array_size(s->paths) == 0) return -2;
  if (s->job.kind == SNAPSHOTS_JOB_RESTORE) return -3;
  const char* snapshot = json_string_value(json_object_get(params, "snapshot"));
  if (!ValidSnapshotId(snapshot)) return -1;
  json_t* p = json_object_get(params, "path");
  const char* path = "";
  if (p != NULL && !json_is_null(p)) {
    if (!json_is_string(p)) return -1;
    path = json_string_value(p);
    if (path[0] != '\0') {
      if (!SnapshotsPath_Valid(path)) return -1;
      if (SnapshotsPath_Excluded(path, 0, s->exclude, NULL) || SnapshotsPath_Excluded(path, 1, s->exclude, NULL))
        return -4;
      if (!SnapshotsPath_SelectedByAny(s->paths, path)) return -4;
    }
  }
  json_t* restart = json_object_get(params, "restart");
  if (restart != NULL && !json_is_boolean(restart)) return -1;
  char snapshotCopy[40], pathCopy[256];
  snprintf(snapshotCopy, sizeof snapshotCopy, "%s", snapshot);
  snprintf(pathCopy, sizeof pathCopy, "%s", path);
  SnapshotsService_EndJob(s);
  SnapshotsRestore_Cleanup(s, 1);
  SnapshotsRestoreState* r = &s->restore;
  ZeroState(r);
  uuid u;
  uuid_Generate(&u);
  snprintf(r->restoreId, sizeof r->restoreId, "%s", u.text);
  snprintf(r->snapshot, sizeof r->snapshot, "%s", snapshotCopy);
  snprintf(r->path, sizeof r->path, "%s", pathCopy);
  r->restart = json_is_true(restart) ? 1 : 0;
  snprintf(r->state, sizeof r->state, "manifest");
  if (Folder_CreateRecursive(SNAPSHOTS_RESTORE_FILES) != 0 && !Folder_Exists(SNAPSHOTS_RESTORE_FILES)) {
    snprintf(r->state, sizeof r->state, "failed");
    r->errorCode = -5;
    snprintf(r->errorText, sizeof r->errorText, "the restore area could not be created");
    return -5;
  }
  SnapshotsService_StartJob(s, SNAPSHOTS_JOB_RESTORE, now);
  BeginProgress(s, "Fetching the manifest");
  *out = json_pack("{s:b,s:s}", "started", 1, "restoreId", r->restoreId);
  return *out != NULL ? 0 : -5;
}

json_t* SnapshotsRestore_Status(SnapshotsService* s) {
  SnapshotsRestoreState* r = &s->restore;
  json_t* o = json_object();
  json_object_set_new(o, "restoreId", r->restoreId[0] ? json_string(r->restoreId) : json_null());
  json_object_set_new(o, "snapshot", r->snapshot[0] ? json_string(r->snapshot) : json_null());
  json_object_set_new(o, "path", json_string(r->path));
  json_object_set_new(o, "state", json_string(r->state[0] ? r->state : "idle"));
  json_object_set_new(o, "files",
                      json_pack("{s:i,s:i,s:i,s:i,s:i}", "total", r->total, "done", r->done, "unchanged",
                                r->unchanged, "written", r->written, "deleted", r->deleted));
  json_object_set_new(o, "bytes",
                      json_pack("{s:I,s:I,s:I}", "needed", (json_int_t)r->needed, "fetched", (json_int_t)r->fetched,
                                "reused", (json_int_t)r->reused));
  if (r->errorText[0] != '\0') {
    json_t* e = json_pack("{s:i,s:s}", "code", r->errorCode, "text", r->errorText);
    if (r->errorPath[0] != '\0') json_object_set_new(e, "path", json_string(r->errorPath));
    json_object_set_new(o, "error", e);
  } else {
    json_object_set_new(o, "error", json_null());
  }
  json_object_set_new(o, "restartAt", r->restartAt ? json_integer((json_int_t)r->restartAt) : json_null());
  return o;
}

static json_t* ArrayOrEmpty(json_t* v) { return json_is_array(v) ? json_deep_copy(v) : json_array(); }

void SnapshotsRestore_Resume(SnapshotsService* s, uint64_t now) {
  struct stat st;
  if (SafeLstat(SNAPSHOTS_RESTORE_DIR, &st) == 0 && !S_ISDIR(st.st_mode)) {
    // Never a restore of ours: the journal and plan would be read from
    // wherever the link points.
    NLOG(NLOG_WRN, TAG, "restore: %s is not a folder, removed", SNAPSHOTS_RESTORE_DIR);
    RemoveArea();
    return;
  }
  // Anything but a plain file at the journal's name is no journal of ours.
  if (SafeLstat(SNAPSHOTS_RESTORE_JOURNAL, &st) != 0 || !S_ISREG(st.st_mode)) {
    RemoveArea();
    return;
  }
  json_t* j = jansson_load_regular(SNAPSHOTS_RESTORE_JOURNAL, 0, NULL);
  const char* phase = json_string_value(json_object_get(j, "phase"));
  if (phase == NULL || strcmp(phase, "commit") != 0) {
    json_decref(j);
    NLOG(NLOG_WRN, TAG, "restore: an unfinished restore (staging) was discarded");
    SnapshotsRestore_Cleanup(s, 1);
    return;
  }
  SnapshotsService_EndJob(s);
  SnapshotsRestore_Cleanup(s, 0);
  SnapshotsRestoreState* r = &s->restore;
  ZeroState(r);
  const char* id = json_string_value(json_object_get(j, "restoreId"));
  const char* snapshot = json_string_value(json_object_get(j, "snapshot"));
  const char* path = json_string_value(json_object_get(j, "path"));
  snprintf(r->restoreId, sizeof r->restoreId, "%s", id != NULL ? id : "");
  snprintf(r->snapshot, sizeof r->snapshot, "%s", snapshot != NULL ? snapshot : "");
  snprintf(r->path, sizeof r->path, "%s", path != NULL && SnapshotsPath_Valid(path) ? path : "");
  r->restart = json_is_true(json_object_get(j, "restart")) ? 1 : 0;
  r->snapshotPaths = ArrayOrEmpty(json_object_get(j, "paths"));
  r->snapshotExclude = ArrayOrEmpty(json_object_get(j, "exclude"));
  json_decref(j);
  SnapshotsService_StartJob(s, SNAPSHOTS_JOB_RESTORE, now);
  s->job.phase = SNAPSHOTS_PHASE_RESTORE_COMMIT;
  snprintf(r->state, sizeof r->state, "committing");
  r->reader = OpenArea(SNAPSHOTS_RESTORE_PLAN, "rb");
  if (r->reader == NULL) {
    SnapshotsRestore_Fail(s, "failed", -5, "the restore plan is missing", "");
    return;
  }
  NLOG(NLOG_WRN, TAG, "restore %s of %s was cut off while committing; finishing it", r->restoreId, r->snapshot);
  BeginProgress(s, "Finishing");
}

// ---- phase 11: manifest ----

static int ValidEntry(json_t* e) {
  if (!json_is_object(e) || !SnapshotsPath_Valid(json_string_value(json_object_get(e, "path")))) return 0;
  json_t* size = json_object_get(e, "size");
  if (!json_is_integer(size) || json_integer_value(size) < 0) return 0;
  if (!json_is_integer(json_object_get(e, "mtime")) || !json_is_integer(json_object_get(e, "mode"))) return 0;
  if (SnapshotsChunker_ParseHex(json_string_value(json_object_get(e, "sha256")), NULL) != 0) return 0;
  json_t* chunks = json_object_get(e, "chunks");
  if (!json_is_array(chunks)) return 0;
  size_t i;
  json_t* c;
  json_array_foreach(chunks, i, c) {
    if (SnapshotsChunker_ParseHex(json_string_value(c), NULL) != 0) return 0;
  }
  return 1;
}

static void ManifestReply(SnapshotsService* s, int code, json_t* data) {
  SnapshotsRestoreState* r = &s->restore;
  if (code == -4) {
    SnapshotsRestore_Fail(s, "failed", -4, "server: snapshot not found", "");
    return;
  }
  if (code != 0) {
    char text[64];
    snprintf(text, sizeof text, "server: manifest refused (%i)", code);
    SnapshotsRestore_Fail(s, "failed", code, text, "");
    return;
  }
  if (!r->manifestStarted) {
    r->manifestStarted = 1;
    json_decref(r->snapshotPaths);
    json_decref(r->snapshotExclude);
    r->snapshotPaths = ArrayOrEmpty(json_object_get(data, "paths"));
    r->snapshotExclude = ArrayOrEmpty(json_object_get(data, "exclude"));
    if (r->path[0] != '\0' && !SnapshotsPath_SelectedByAny(r->snapshotPaths, r->path)) {
      SnapshotsRestore_Fail(s, "failed", -4, "the path is not covered by the snapshot's paths", r->path);
      return;
    }
    r->writer = OpenArea(SNAPSHOTS_RESTORE_MANIFEST, "wb");
    if (r->writer == NULL) {
      SnapshotsRestore_Fail(s, "failed", -5, "the manifest could not be stored", "");
      return;
    }
  }
  json_t* files = json_object_get(data, "files");
  size_t i;
  json_t* e;
  json_array_foreach(files, i, e) {
    if (!ValidEntry(e)) {
      SnapshotsRestore_Fail(s, "failed", -1, "the server sent a malformed manifest entry", "");
      return;
    }
  }
  json_array_foreach(files, i, e) {
    const char* path = json_string_value(json_object_get(e, "path"));
    if (!InScope(s, path) || ExcludedFile(s, path) || SnapshotsPath_HasLinkOnPath(path)) continue;
    if (WriteLine(r->writer, e) != 0) {
      SnapshotsRestore_Fail(s, "failed", -5, "the manifest could not be stored", "");
      return;
    }
    r->total++;
    r->needed += (uint64_t)json_integer_value(json_object_get(e, "size"));
  }
  json_t* next = json_object_get(data, "next");
  // An offset beyond 32 bits would wrap below the one asked and walk the pages forever.
  if (json_is_integer(next) && json_integer_value(next) > UINT32_MAX) {
    SnapshotsRestore_Fail(s, "failed", -1, "the server sent a manifest offset beyond 32 bits", "");
    return;
  }
  if (json_is_integer(next) && json_integer_value(next) > (json_int_t)r->manifestOffset) {
    r->manifestOffset = (uint32_t)json_integer_value(next);
    return;
  }
  if (CloseSynced(&r->writer) != 0 || WriteJournal(s, "stage") != 0) {
    SnapshotsRestore_Fail(s, "failed", -5, "the manifest could not be stored", "");
    return;
  }
  r->reader = OpenArea(SNAPSHOTS_RESTORE_MANIFEST, "rb");
  r->writer = OpenArea(SNAPSHOTS_RESTORE_PLAN, "wb");
  if (r->reader == NULL || r->writer == NULL) {
    SnapshotsRestore_Fail(s, "failed", -5, "the restore area is not usable", "");
    return;
  }
  s->job.phase = SNAPSHOTS_PHASE_STAGE;
  snprintf(r->state, sizeof r->state, "staging");
  r->done = 0;
  SnapshotsService_Progress(s, "Staging", 0, s->now, 1);
}

// ---- phase 12: stage ----

static int AppendStaged(SnapshotsService* s, const uint8_t* bytes, uint32_t length) {
  SnapshotsRestoreState* r = &s->restore;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = write(r->stagedFd, bytes + done, length - done);
    if (n <= 0) return -1;
    done += (uint32_t)n;
  }
  sha256_hash_update(&r->stagedHash, bytes, length);
  r->stagedBytes += length;
  json_array_append_new(r->stagedLengths, json_integer(length));
  r->chunkIndex++;
  return 0;
}

static json_t* PlanLine(const char* action, json_t* entry, int number, json_t* lengths) {
  json_t* o = json_object();
  json_object_set_new(o, "a", json_string(action));
  if (number >= 0) {
    json_object_set_new(o, "n", json_integer(number));
    json_object_set(o, "l", lengths);
  }
  json_object_set(o, "e", entry);
  return o;
}

// Finishes the staged file of the current entry: 0, or failed (job ended).
static int FinishStaged(SnapshotsService* s) {
  SnapshotsRestoreState* r = &s->restore;
  const char* path = json_string_value(json_object_get(r->current, "path"));
  int ok = fsync(r->stagedFd) == 0;
  ok = close(r->stagedFd) == 0 && ok;
  r->stagedFd = -1;
  if (!ok) {
    SnapshotsRestore_Fail(s, "failed", -5, "writing a staged file failed", path);
    return -1;
  }
  uint8_t d[32], want[32];
  sha256_hash_final(&r->stagedHash, d);
  SnapshotsChunker_ParseHex(json_string_value(json_object_get(r->current, "sha256")), want);
  if (memcmp(d, want, 32) != 0 || r->stagedBytes != (uint64_t)json_integer_value(json_object_get(r->current, "size"))) {
    SnapshotsRestore_Fail(s, "failed", -5, "a restored file does not match its size or sha256", path);
    return -1;
  }
  json_t* line = PlanLine("w", r->current, (int)r->stagedCount, r->stagedLengths);
  int w = WriteLine(r->writer, line);
  json_decref(line);
  if (w != 0) {
    SnapshotsRestore_Fail(s, "failed", -5, "the restore plan could not be written", "");
    return -1;
  }
  r->stagedCount++;
  r->done++;
  json_decref(r->current);
  r->current = NULL;
  json_decref(r->stagedLengths);
  r->stagedLengths = NULL;
  return 0;
}

// The local file is already what the entry describes (by the index).
static SnapshotsIndexEntry* AlreadyRight(SnapshotsService* s, json_t* e, const char* path) {
  struct stat st;
  if (SafeLstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return NULL;
  SnapshotsIndexEntry* ie = SnapshotsIndex_Find(&s->index, path, NULL);
  if (ie == NULL || !ie->hashed || ie->gone || ie->changed) return NULL;
  if ((uint64_t)st.st_size != ie->size || (int64_t)st.st_mtime != ie->mtime || (uint32_t)(st.st_mode & 07777) != ie->mode)
    return NULL;
  uint8_t want[32];
  if (SnapshotsChunker_ParseHex(json_string_value(json_object_get(e, "sha256")), want) != 0) return NULL;
  if (ie->size != (uint64_t)json_integer_value(json_object_get(e, "size")) || memcmp(ie->hash, want, 32) != 0)
    return NULL;
  return ie;
}

static void StageTurn(SnapshotsService* s) {
  SnapshotsRestoreState* r = &s->restore;
  SnapshotsJob* job = &s->job;
  if (r->waiting) return;
  if (job->chunkBuffer == NULL) {
    job->chunkBuffer = (uint8_t*)wAlloc(SNAPSHOTS_CHUNK_MAX);
    if (job->chunkBuffer == NULL) {
      SnapshotsRestore_Fail(s, "failed", -5, "out of memory", "");
      return;
    }
  }
  uint64_t budget = 0;
  while (budget < SNAPSHOTS_RESTORE_STAGE_BUDGET) {
    if (r->current == NULL) {
      int got = SnapshotsIndex_ReadLine(r->reader, &r->line, &r->lineCapacity);
      if (got < 0 || (got == 0 && ferror(r->reader))) {
        SnapshotsRestore_Fail(s, "failed", -5, "staging failed", "");
        return;
      }
      if (got == 0) {
        fclose(r->reader);
        r->reader = NULL;
        if (CloseSynced(&r->writer) != 0 || WriteJournal(s, "commit") != 0 ||
            (r->reader = OpenArea(SNAPSHOTS_RESTORE_PLAN, "rb")) == NULL) {
          SnapshotsRestore_Fail(s, "failed", -5, "the restore plan could not be written", "");
          return;
        }
        job->phase = SNAPSHOTS_PHASE_RESTORE_COMMIT;
        snprintf(r->state, sizeof r->state, "committing");
        r->done = 0;
        SnapshotsService_Progress(s, "Committing", 0.5, s->now, 1);
        return;
      }
      if (r->line[0] == '\0') continue;
      json_t* e = json_loads(r->line, 0, NULL);
      if (!ValidEntry(e)) {
        json_decref(e);
        SnapshotsRestore_Fail(s, "failed", -5, "staging failed", "");
        return;
      }
      const char* path = json_string_value(json_object_get(e, "path"));
      SnapshotsIndexEntry* ie = AlreadyRight(s, e, path);
      if (ie != NULL) {
        int same = (int64_t)json_integer_value(json_object_get(e, "mtime")) == ie->mtime &&
                   (uint32_t)json_integer_value(json_object_get(e, "mode")) == ie->mode;
        json_t* line = PlanLine(same ? "u" : "m", e, -1, NULL);
        int w = WriteLine(r->writer, line);
        json_decref(line);
        json_decref(e);
        if (w != 0) {
          SnapshotsRestore_Fail(s, "failed", -5, "staging failed", "");
          return;
        }
        if (same) r->unchanged++;
        r->done++;
        budget += 512;
        continue;
      }
      char staged[96];
      StagedPath(r->stagedCount, staged, sizeof staged);
      r->stagedFd = open(Folder_GetFullPath(staged), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (r->stagedFd < 0) {
        json_decref(e);
        SnapshotsRestore_Fail(s, "failed", -5, "staging failed", "");
        return;
      }
      sha256_hash_init(&r->stagedHash);
      r->stagedBytes = 0;
      r->stagedLengths = json_array();
      r->chunkIndex = 0;
      r->current = e;
    }
    json_t* chunks = json_object_get(r->current, "chunks");
    const char* path = json_string_value(json_object_get(r->current, "path"));
    if (r->chunkIndex >= json_array_size(chunks)) {
      if (FinishStaged(s) != 0) return;
      continue;
    }
    uint8_t hash[32];
    SnapshotsChunker_ParseHex(json_string_value(json_array_get(chunks, r->chunkIndex)), hash);
    uint64_t offset = 0;
    uint32_t length = 0;
    SnapshotsIndexEntry* holder = SnapshotsIndex_FindChunk(&s->index, hash, &offset, &length);
    if (holder != NULL && SnapshotsService_ReadLocalChunk(holder->path, offset, length, hash, job->chunkBuffer) == 0) {
      if (AppendStaged(s, job->chunkBuffer, length) != 0) {
        SnapshotsRestore_Fail(s, "failed", -5, "writing a staged file failed", path);
        return;
      }
      r->reused += length;
      budget += length;
      continue;
    }
    memcpy(r->awaited, hash, 32);
    r->waiting = 1;
    SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_GET, "get",
                              json_pack("{s:s,s:s,s:s}", "snapshot", r->snapshot, "hash",
                                        json_string_value(json_array_get(chunks, r->chunkIndex)), "encoding", "raw"),
                              0);
    char text[48];
    snprintf(text, sizeof text, "Staging %u/%u", r->done, r->total);
    SnapshotsService_Progress(s, text, r->total ? 0.5 * r->done / r->total : 0, s->now, 0);
    return;
  }
}

static void GetReply(SnapshotsService* s, int code, const uint8_t* raw, uint32_t rawLength) {
  SnapshotsRestoreState* r = &s->restore;
  if (!r->waiting || r->current == NULL) return;
  r->waiting = 0;
  const char* path = json_string_value(json_object_get(r->current, "path"));
  if (code == 0 && raw != NULL && rawLength >= 1 && rawLength <= SNAPSHOTS_CHUNK_MAX) {
    uint8_t d[32];
    SnapshotsChunker_Sha256(raw, rawLength, d);
    if (memcmp(d, r->awaited, 32) != 0) {
      SnapshotsRestore_Fail(s, "failed", -5, "a chunk from the server does not match its id", path);
      return;
    }
    if (AppendStaged(s, raw, rawLength) != 0) {
      SnapshotsRestore_Fail(s, "failed", -5, "writing a staged file failed", path);
      return;
    }
    r->fetched += rawLength;
    return;
  }
  char text[64];
  int c = code != 0 ? code : -5;
  snprintf(text, sizeof text, "server: chunk not available (%i)", c);
  SnapshotsRestore_Fail(s, "failed", c, text, path);
}

void SnapshotsRestore_OnResponse(SnapshotsService* s, int kind, int code, json_t* data, const uint8_t* raw,
                                 uint32_t rawLength, uint64_t now) {
  (void)now;
  if (kind == SNAPSHOTS_REQ_MANIFEST)
    ManifestReply(s, code, data);
  else if (kind == SNAPSHOTS_REQ_GET)
    GetReply(s, code, raw, rawLength);
}

// ---- phase 13: commit ----

// Clears non-folders (files, links) standing where the target needs folders.
static void ClearTheWay(SnapshotsService* s, const char* target) {
  char part[FOLDER_PATH_MAX];
  for (const char* p = strchr(target, '/'); p != NULL; p = strchr(p + 1, '/')) {
    size_t n = (size_t)(p - target);
    memcpy(part, target, n);
    part[n] = '\0';
    struct stat st;
    const char* leaf = NULL;
    int fd = OpenParent(part, 0, &leaf);
    if (fd < 0) return;
    int r = fstatat(fd, leaf, &st, AT_SYMLINK_NOFOLLOW);
    close(fd);
    if (r != 0) return;  // missing from here down: created below
    if (S_ISDIR(st.st_mode)) continue;
    if (SnapshotsPath_Excluded(part, 0, s->exclude, s->restore.snapshotExclude)) return;
    if (SafeRemove(part, 0) == 0) s->restore.deleted++;
    return;
  }
}

// One "w" or "m" line. 0 done (or skipped), -1 failed (job ended).
static int CommitLine(SnapshotsService* s, json_t* line) {
  SnapshotsRestoreState* r = &s->restore;
  const char* action = json_string_value(json_object_get(line, "a"));
  json_t* e = json_object_get(line, "e");
  const char* path = json_string_value(json_object_get(e, "path"));
  int64_t mtime = (int64_t)json_integer_value(json_object_get(e, "mtime"));
  uint32_t mode = (uint32_t)json_integer_value(json_object_get(e, "mode"));
  if (action == NULL || strcmp(action, "u") == 0) return 0;
  if (!Allowed(s, path)) return 0;
  if (SnapshotsPath_HasLinkOnPath(path)) {
    NLOG(NLOG_WRN, TAG, "restore: %s runs through a link, skipped", path);
    return 0;
  }
  if (strcmp(action, "m") == 0) {
    SafeSetMeta(path, mtime, mode);
    r->written++;
    return 0;
  }
  if (strcmp(action, "w") != 0) return 0;
  char staged[96];
  // A number beyond 32 bits names no staged file (its low bits would name another's).
  json_t* number = json_object_get(line, "n");
  if (!json_is_integer(number) || json_integer_value(number) < 0 || json_integer_value(number) > UINT32_MAX) {
    SnapshotsRestore_Fail(s, "partial", -5, "a staged file is missing", path);
    return -1;
  }
  StagedPath((uint32_t)json_integer_value(number), staged, sizeof staged);
  struct stat st;
  int present = SafeLstat(staged, &st) == 0;
  if (present && !S_ISREG(st.st_mode)) {
    // Only a regular file is ever staged: a link moved into place would let
    // the next writer of the path write wherever it points.
    SnapshotsRestore_Fail(s, "partial", -5, "a staged file is missing", path);
    return -1;
  }
  if (!present) {
    if (SafeLstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      SafeSetMeta(path, mtime, mode);  // moved into place before an interruption
      r->written++;
      return 0;
    }
    SnapshotsRestore_Fail(s, "partial", -5, "a staged file is missing", path);
    return -1;
  }
  if (SafeLstat(path, &st) == 0 && S_ISDIR(st.st_mode))
    SnapshotsPath_RemoveTreeExcluding(path, s->exclude, r->snapshotExclude);
  if (SafeRenameInto(staged, path) != 0) {
    ClearTheWay(s, path);
    if (SafeRenameInto(staged, path) != 0) {
      SnapshotsRestore_Fail(s, "partial", -5, "renaming a restored file into place failed", path);
      return -1;
    }
  }
  SafeSetMeta(path, mtime, mode);
  r->written++;
  return 0;
}

static void CommitTurn(SnapshotsService* s) {
  SnapshotsRestoreState* r = &s->restore;
  for (int i = 0; i < SNAPSHOTS_RESTORE_COMMIT_LINES; i++) {
    int got = SnapshotsIndex_ReadLine(r->reader, &r->line, &r->lineCapacity);
    if (got < 0 || (got == 0 && ferror(r->reader))) {
      SnapshotsRestore_Fail(s, "partial", -5, "the restore plan is unreadable", "");
      return;
    }
    if (got == 0) {
      fclose(r->reader);
      r->reader = NULL;
      s->job.phase = SNAPSHOTS_PHASE_MIRROR;
      return;
    }
    if (r->line[0] == '\0') continue;
    json_t* line = json_loads(r->line, 0, NULL);
    if (!SnapshotsPath_Valid(json_string_value(json_object_get(json_object_get(line, "e"), "path")))) {
      json_decref(line);
      SnapshotsRestore_Fail(s, "partial", -5, "the restore plan is unreadable", "");
      return;
    }
    int rc = CommitLine(s, line);
    json_decref(line);
    if (rc != 0) return;
    r->done++;
  }
  char text[48];
  snprintf(text, sizeof text, "Committing %u", r->done);
  SnapshotsService_Progress(s, text, 0.6, s->now, 0);
}

// ---- phase 14: mirror ----

static int KeepCompare(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

static int Kept(const SnapshotsRestoreState* r, const char* path) {
  // An empty list has no array at all.
  return r->keepCount > 0 && bsearch(&path, r->keep, r->keepCount, sizeof(char*), KeepCompare) != NULL;
}

// Strictly below the root (for a wildcard root: below the entry it matched).
static int StrictlyBelow(const char* root, const char* path) {
  if (!SnapshotsPath_Selected(root, path)) return 0;
  if (!SnapshotsPath_HasWildcard(root)) return strlen(path) > strlen(root);
  const char* slash = strrchr(root, '/');
  const char* rest = slash != NULL ? path + (slash - root) + 1 : path;
  return strchr(rest, '/') != NULL;
}

static int StrictlyBelowAny(const json_t* roots, const char* path) {
  size_t i;
  json_t* v;
  json_array_foreach(roots, i, v) {
    if (json_is_string(v) && StrictlyBelow(json_string_value(v), path)) return 1;
  }
  return 0;
}

static void MirrorTurn(SnapshotsService* s) {
  SnapshotsRestoreState* r = &s->restore;
  if (!r->keepComplete) {
    if (r->reader == NULL && (r->reader = OpenArea(SNAPSHOTS_RESTORE_PLAN, "rb")) == NULL) {
      SnapshotsRestore_Fail(s, "partial", -5, "the mirror pass could not start", "");
      return;
    }
    for (int i = 0; i < SNAPSHOTS_RESTORE_KEEP_LINES; i++) {
      int got = SnapshotsIndex_ReadLine(r->reader, &r->line, &r->lineCapacity);
      if (got < 0 || (got == 0 && ferror(r->reader))) {
        SnapshotsRestore_Fail(s, "partial", -5, "the mirror pass could not start", "");
        return;
      }
      if (got == 0) {
        fclose(r->reader);
        r->reader = NULL;
        if (r->keepCount > 1) qsort(r->keep, r->keepCount, sizeof(char*), KeepCompare);
        r->keepComplete = 1;
        break;
      }
      json_t* line = json_loads(r->line, 0, NULL);
      const char* path = json_string_value(json_object_get(json_object_get(line, "e"), "path"));
      if (path != NULL) {
        if (r->keepCount == r->keepCapacity) {
          uint32_t next = r->keepCapacity == 0 ? 64 : r->keepCapacity * 2;
          char** grown = (char**)wRealloc(r->keep, (size_t)next * sizeof(char*));
          if (grown == NULL) {
            json_decref(line);
            SnapshotsRestore_Fail(s, "partial", -5, "out of memory", "");
            return;
          }
          r->keep = grown;
          r->keepCapacity = next;
        }
        size_t n = strlen(path) + 1;
        r->keep[r->keepCount] = (char*)wAlloc(n);
        if (r->keep[r->keepCount] != NULL) memcpy(r->keep[r->keepCount++], path, n);
      }
      json_decref(line);
    }
    return;
  }
  if (r->mirrorWalk == NULL) {
    json_t* roots = r->path[0] != '\0' ? json_pack("[s]", r->path) : json_incref(s->paths);
    r->mirrorWalk = SnapshotsWalk_Create(roots, s->exclude, r->snapshotExclude, 1, 1);
    json_decref(roots);
    r->mirrorDirs = json_array();
    if (r->mirrorWalk == NULL || r->mirrorDirs == NULL) {
      SnapshotsRestore_Fail(s, "partial", -5, "out of memory", "");
      return;
    }
    SnapshotsService_Progress(s, "Removing extra files", 0.8, s->now, 1);
  }
  for (int i = 0; i < SNAPSHOTS_RESTORE_WALK_ENTRIES; i++) {
    SnapshotsWalkEntry e;
    if (SnapshotsWalk_Next(r->mirrorWalk, &e) != 1) {
      SnapshotsWalk_Destroy(r->mirrorWalk);
      r->mirrorWalk = NULL;
      for (size_t k = json_array_size(r->mirrorDirs); k-- > 0;)
        SafeRemove(json_string_value(json_array_get(r->mirrorDirs, k)), 1);
      json_decref(r->mirrorDirs);
      r->mirrorDirs = NULL;
      for (uint32_t k = 0; k < r->keepCount; k++) wFree(r->keep[k]);
      wFree(r->keep);
      r->keep = NULL;
      r->keepCount = r->keepCapacity = 0;
      s->job.phase = SNAPSHOTS_PHASE_REINDEX;
      return;
    }
    if (!InScope(s, e.path)) continue;
    if (e.isDir) {
      if (StrictlyBelowAny(s->paths, e.path) && StrictlyBelowAny(r->snapshotPaths, e.path))
        json_array_append_new(r->mirrorDirs, json_string(e.path));
      continue;
    }
    if (Kept(r, e.path) || ExcludedFile(s, e.path)) continue;
    if (SafeRemove(e.path, 0) == 0)
      r->deleted++;
    else
      NLOG(NLOG_WRN, TAG, "restore: %s could not be removed", e.path);
  }
}

// ---- phase 15: reindex ----

static void ReindexLine(SnapshotsService* s, json_t* line) {
  const char* action = json_string_value(json_object_get(line, "a"));
  if (action == NULL || (strcmp(action, "w") != 0 && strcmp(action, "m") != 0)) return;
  json_t* e = json_object_get(line, "e");
  const char* path = json_string_value(json_object_get(e, "path"));
  if (!Allowed(s, path) || SnapshotsPath_HasLinkOnPath(path)) return;
  struct stat st;
  if (SafeLstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  SnapshotsIndexEntry* ie = SnapshotsIndex_Upsert(&s->index, path);
  if (ie == NULL) return;
  if (strcmp(action, "w") == 0) {
    json_t* chunks = json_object_get(e, "chunks");
    json_t* lengths = json_object_get(line, "l");
    size_t n = json_array_size(chunks);
    int ok = n == json_array_size(lengths) &&
             SnapshotsChunker_ParseHex(json_string_value(json_object_get(e, "sha256")), ie->hash) == 0;
    SnapshotsChunkRef* refs = n > 0 ? (SnapshotsChunkRef*)wAlloc(n * sizeof(SnapshotsChunkRef)) : NULL;
    if (n > 0 && refs == NULL) ok = 0;
    for (size_t i = 0; ok && i < n; i++) {
      json_int_t len = json_integer_value(json_array_get(lengths, i));
      ok = SnapshotsChunker_ParseHex(json_string_value(json_array_get(chunks, i)), refs[i].hash) == 0 && len >= 1 &&
           len <= SNAPSHOTS_CHUNK_MAX;
      if (ok) refs[i].length = (uint32_t)len;
    }
    if (ok && SnapshotsIndex_SetChunks(ie, refs, (uint32_t)n) == 0) {
      ie->hashed = 1;
    } else {
      ie->hashed = 0;
    }
    wFree(refs);
  }
  ie->size = (uint64_t)st.st_size;
  ie->mtime = (int64_t)st.st_mtime;
  ie->mode = (uint32_t)(st.st_mode & 07777);
  ie->committed = ie->gone = ie->changed = 0;
  // Chunks that do not add up to the file on the card describe some other
  // content: the next scan hashes the file again (and the index file could
  // not hold such an entry anyway).
  uint64_t sum = 0;
  for (uint32_t i = 0; i < ie->chunkCount; i++) sum += ie->chunks[i].length;
  if (sum != ie->size) ie->hashed = 0;
}

static void ReindexTurn(SnapshotsService* s, uint64_t now) {
  SnapshotsRestoreState* r = &s->restore;
  if (r->reader == NULL && (r->reader = OpenArea(SNAPSHOTS_RESTORE_PLAN, "rb")) == NULL) {
    SnapshotsRestore_Fail(s, "partial", -5, "the restore plan is missing", "");
    return;
  }
  for (int i = 0; i < SNAPSHOTS_RESTORE_INDEX_LINES; i++) {
    int got = SnapshotsIndex_ReadLine(r->reader, &r->line, &r->lineCapacity);
    if (got > 0) {
      json_t* line = json_loads(r->line, 0, NULL);
      if (line != NULL) ReindexLine(s, line);
      json_decref(line);
      continue;
    }
    fclose(r->reader);
    r->reader = NULL;
    SnapshotsIndex_Save(&s->index, SNAPSHOTS_INDEX_FILE);
    snprintf(r->state, sizeof r->state, "done");
    NLOG(NLOG_INF, TAG, "restore %s of %s done: %u written, %u unchanged, %u deleted", r->restoreId, r->snapshot,
         r->written, r->unchanged, r->deleted);
    SnapshotsRestore_Cleanup(s, 1);
    SnapshotsService_EndJob(s);
    s->nextBackupAt = now + SNAPSHOTS_FIRST_BACKUP_MS;
    if (r->restart) {
      r->restartAt = SystemTimeMS(NULL) + SNAPSHOTS_RESTART_MS;
      NLOG(NLOG_WRN, TAG, "restore %s: restarting in 5 s so services read their restored files", r->restoreId);
      TuvoCore_Reboot(SNAPSHOTS_RESTART_MS, TUVOCORE_REBOOT_RESTORE);
    }
    return;
  }
}

void SnapshotsRestore_Step(SnapshotsService* s, uint64_t now) {
  SnapshotsRestoreState* r = &s->restore;
  switch (s->job.phase) {
    case SNAPSHOTS_PHASE_MANIFEST: {
      json_t* body = json_pack("{s:s}", "snapshot", r->snapshot);
      if (r->path[0] != '\0') json_object_set_new(body, "path", json_string(r->path));
      json_object_set_new(body, "offset", json_integer(r->manifestOffset));
      json_object_set_new(body, "limit", json_integer(100));
      SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_MANIFEST, "manifest", body, 0);
      break;
    }
    case SNAPSHOTS_PHASE_STAGE:
      StageTurn(s);
      break;
    case SNAPSHOTS_PHASE_RESTORE_COMMIT:
      CommitTurn(s);
      break;
    case SNAPSHOTS_PHASE_MIRROR:
      MirrorTurn(s);
      break;
    case SNAPSHOTS_PHASE_REINDEX:
      ReindexTurn(s, now);
      break;
    default:
      break;
  }
}
