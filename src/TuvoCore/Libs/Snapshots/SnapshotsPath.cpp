#include "Snapshots/SnapshotsPath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Snapshots/SnapshotsWalk.h"
#include "WAllocator/WAllocator.h"

#define TAG "Snapshots"

const char* const SnapshotsPath_BuiltIn[SNAPSHOTS_BUILTIN_COUNT] = {
    "*.key", "owner.trust*", "certs/", "tmp/", "*.tmp", ".*", "*.pwd",
    "apps/5aee4368-c611-410b-abf4-4422939b5c0c/config.json",
};

static int ValidPath(const char* path, int allowWildcard) {
  if (path == NULL) return 0;
  size_t n = strlen(path);
  if (n == 0 || n > SNAPSHOTS_PATH_MAX || path[0] == '/' || path[n - 1] == '/') return 0;
  const char* last = strrchr(path, '/');
  size_t lastStart = last == NULL ? 0 : (size_t)(last - path) + 1;
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    char c = path[i];
    if (c == '\\') return 0;
    if ((c == '*' || c == '?') && (!allowWildcard || i < lastStart)) return 0;
    if (c == '/' || c == '\0') {
      size_t len = i - start;
      if (len == 0) return 0;
      if (len == 1 && path[start] == '.') return 0;
      if (len == 2 && path[start] == '.' && path[start + 1] == '.') return 0;
      start = i + 1;
    }
  }
  return 1;
}

int SnapshotsPath_Valid(const char* path) { return ValidPath(path, 0); }

int SnapshotsPath_ValidConfigPath(const char* path) { return ValidPath(path, 1); }

int SnapshotsPath_HasWildcard(const char* path) {
  if (path == NULL) return 0;
  const char* last = strrchr(path, '/');
  last = last == NULL ? path : last + 1;
  return strpbrk(last, "*?") != NULL ? 1 : 0;
}

int SnapshotsPath_Glob(const char* pattern, size_t pn, const char* text, size_t tn) {
  if (pattern == NULL || text == NULL) return 0;
  size_t p = 0, t = 0;
  size_t starP = (size_t)-1, starT = 0;
  while (t < tn) {
    if (p < pn && pattern[p] == '*') {
      starP = p;
      starT = t;
      p++;
      continue;
    }
    if (p < pn && ((pattern[p] == '?' && text[t] != '/') || (pattern[p] != '?' && pattern[p] == text[t]))) {
      p++;
      t++;
      continue;
    }
    // Mismatch: let the last "*" take one more character, never a "/".
    if (starP == (size_t)-1 || text[starT] == '/') return 0;
    starT++;
    t = starT;
    p = starP + 1;
  }
  while (p < pn && pattern[p] == '*') p++;
  return p == pn ? 1 : 0;
}

int SnapshotsPath_Covers(const char* prefix, const char* path) {
  if (prefix == NULL || path == NULL) return 0;
  size_t n = strlen(prefix);
  if (strncmp(prefix, path, n) != 0) return 0;
  return (path[n] == '\0' || path[n] == '/') ? 1 : 0;
}

int SnapshotsPath_PatternMatch(const char* pattern, const char* path, int isDir) {
  if (pattern == NULL || path == NULL || pattern[0] == '\0' || path[0] == '\0') return 0;
  size_t pn = strlen(pattern);
  int dirOnly = 0;
  if (pattern[pn - 1] == '/') {
    dirOnly = 1;
    pn--;
    if (pn == 0) return 0;
  }
  int lastAllowed = !dirOnly || isDir;
  size_t n = strlen(path);
  if (memchr(pattern, '/', pn) != NULL) {
    // Anchored at the storage root: an ancestor folder or the whole path.
    for (size_t i = 0; i < n; i++)
      if (path[i] == '/' && SnapshotsPath_Glob(pattern, pn, path, i)) return 1;
    return lastAllowed && SnapshotsPath_Glob(pattern, pn, path, n);
  }
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    if (path[i] != '/' && path[i] != '\0') continue;
    int isLast = path[i] == '\0';
    if ((!isLast || lastAllowed) && SnapshotsPath_Glob(pattern, pn, path + start, i - start)) return 1;
    start = i + 1;
  }
  return 0;
}

static int ListMatches(const json_t* list, const char* path, int isDir) {
  if (list == NULL || !json_is_array(list)) return 0;
  size_t i;
  json_t* v;
  json_array_foreach(list, i, v) {
    if (json_is_string(v) && SnapshotsPath_PatternMatch(json_string_value(v), path, isDir)) return 1;
  }
  return 0;
}

int SnapshotsPath_Excluded(const char* path, int isDir, const json_t* excludeA, const json_t* excludeB) {
  if (path == NULL) return 1;
  for (int i = 0; i < SNAPSHOTS_BUILTIN_COUNT; i++)
    if (SnapshotsPath_PatternMatch(SnapshotsPath_BuiltIn[i], path, isDir)) return 1;
  // The service folder: only the folder itself (as a folder) and its configuration.
  if (SnapshotsPath_Covers(SNAPSHOTS_SERVICE_FOLDER, path)) {
    const char* rest = path + strlen(SNAPSHOTS_SERVICE_FOLDER);
    if (rest[0] == '\0') {
      if (!isDir) return 1;
    } else if (!(strcmp(rest, "/config.json") == 0 && !isDir)) {
      return 1;
    }
  }
  if (ListMatches(excludeA, path, isDir)) return 1;
  if (ListMatches(excludeB, path, isDir)) return 1;
  return 0;
}

int SnapshotsPath_Selected(const char* root, const char* path) {
  if (root == NULL || path == NULL) return 0;
  if (!SnapshotsPath_HasWildcard(root)) return SnapshotsPath_Covers(root, path);
  const char* slash = strrchr(root, '/');
  const char* name = root;
  const char* rest = path;
  if (slash != NULL) {
    size_t d = (size_t)(slash - root);
    if (strncmp(root, path, d) != 0 || path[d] != '/') return 0;
    name = slash + 1;
    rest = path + d + 1;
  }
  const char* end = strchr(rest, '/');
  size_t len = end == NULL ? strlen(rest) : (size_t)(end - rest);
  if (len == 0) return 0;
  return SnapshotsPath_Glob(name, strlen(name), rest, len);
}

int SnapshotsPath_SelectedByAny(const json_t* roots, const char* path) {
  if (roots == NULL || !json_is_array(roots)) return 0;
  size_t i;
  json_t* v;
  json_array_foreach(roots, i, v) {
    if (json_is_string(v) && SnapshotsPath_Selected(json_string_value(v), path)) return 1;
  }
  return 0;
}

static void FillStat(const struct stat* st, SnapshotsStat* out) {
  out->exists = 1;
  out->isDir = S_ISDIR(st->st_mode) ? 1 : 0;
  out->isFile = S_ISREG(st->st_mode) ? 1 : 0;
  out->size = (uint64_t)st->st_size;
  out->mtime = (int64_t)st->st_mtime;
  out->mode = (uint32_t)(st->st_mode & 07777);
}

int SnapshotsPath_StatPath(const char* path, SnapshotsStat* out) {
  if (out == NULL) return -1;
  memset(out, 0, sizeof *out);
  if (path == NULL) return -1;
  struct stat st;
  if (stat(Folder_GetFullPath(path), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  FillStat(&st, out);
  return 0;
}

int SnapshotsPath_IsLink(const char* path) {
  if (path == NULL) return 0;
  struct stat st;
  return (lstat(Folder_GetFullPath(path), &st) == 0 && S_ISLNK(st.st_mode)) ? 1 : 0;
}

int SnapshotsPath_HasLinkOnPath(const char* path) {
  if (path == NULL) return 0;
  char part[SNAPSHOTS_PATH_MAX + 1];
  size_t n = strlen(path);
  if (n > SNAPSHOTS_PATH_MAX) return 1;
  for (size_t i = 0; i <= n; i++) {
    if (path[i] != '/' && path[i] != '\0') continue;
    if (i == 0) continue;
    memcpy(part, path, i);
    part[i] = '\0';
    if (SnapshotsPath_IsLink(part)) return 1;
  }
  return 0;
}

int SnapshotsPath_SetMeta(const char* path, int64_t mtime, uint32_t mode, int applyMode) {
  if (path == NULL) return -1;
  char full[FOLDER_PATH_MAX];
  snprintf(full, sizeof full, "%s", Folder_GetFullPath(path));
  int result = 0;
  struct timespec times[2];
  times[0].tv_sec = (time_t)mtime;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, full, times, AT_SYMLINK_NOFOLLOW) != 0) result = -1;
  // Permission bits only: a mode from the store never makes set-id or sticky files.
  if (applyMode && fchmodat(AT_FDCWD, full, (mode_t)(mode & 0777), 0) != 0) result = -2;
  return result;
}

int SnapshotsPath_CreateParents(const char* path) {
  if (path == NULL) return -1;
  size_t n = strlen(path);
  if (n == 0 || n > 318) return -1;
  const char* slash = strrchr(path, '/');
  if (slash == NULL) return 0;
  char parent[320];
  memcpy(parent, path, (size_t)(slash - path));
  parent[slash - path] = '\0';
  for (size_t i = 1; i <= strlen(parent); i++) {
    if (parent[i] != '/' && parent[i] != '\0') continue;
    char saved = parent[i];
    parent[i] = '\0';
    int r = Folder_Create(parent);
    parent[i] = saved;
    if (r < 0) return -2;
  }
  return 0;
}

int SnapshotsPath_Remove(const char* path) {
  if (path == NULL) return -1;
  return remove(Folder_GetFullPath(path)) == 0 ? 0 : -1;
}

int SnapshotsPath_Rename(const char* from, const char* to) {
  if (from == NULL || to == NULL) return -1;
  char a[FOLDER_PATH_MAX], b[FOLDER_PATH_MAX];
  snprintf(a, sizeof a, "%s", Folder_GetFullPath(from));
  snprintf(b, sizeof b, "%s", Folder_GetFullPath(to));
  if (rename(a, b) != 0) {
    NLOG(NLOG_ERR, TAG, "rename(%s, %s) failed: %s", a, b, strerror(errno));
    return -1;
  }
  return 0;
}

static int RemoveTree(const char* path, int applyExclusions, const json_t* excludeA, const json_t* excludeB) {
  if (path == NULL || path[0] == '\0') return -1;
  // Never remove through a link, at the path or above it.
  if (SnapshotsPath_HasLinkOnPath(path)) return -1;
  json_t* roots = json_pack("[s]", path);
  if (roots == NULL) return -1;
  SnapshotsWalk* walk = SnapshotsWalk_Create(roots, excludeA, excludeB, 1, applyExclusions);
  json_decref(roots);
  if (walk == NULL) return -1;
  char** dirs = NULL;
  size_t count = 0, capacity = 0;
  SnapshotsWalkEntry entry;
  while (SnapshotsWalk_Next(walk, &entry) == 1) {
    if (!entry.isDir) {
      SnapshotsPath_Remove(entry.path);
      continue;
    }
    if (count == capacity) {
      size_t next = capacity == 0 ? 16 : capacity * 2;
      char** grown = (char**)wRealloc(dirs, next * sizeof *dirs);
      if (grown == NULL) continue;
      dirs = grown;
      capacity = next;
    }
    size_t len = strlen(entry.path) + 1;
    dirs[count] = (char*)wAlloc(len);
    if (dirs[count] != NULL) memcpy(dirs[count++], entry.path, len);
  }
  SnapshotsWalk_Destroy(walk);
  while (count > 0) {
    count--;
    SnapshotsPath_Remove(dirs[count]);
    wFree(dirs[count]);
  }
  wFree(dirs);
  return SnapshotsPath_Remove(path);
}

int SnapshotsPath_RemoveTree(const char* path) { return RemoveTree(path, 0, NULL, NULL); }

int SnapshotsPath_RemoveTreeExcluding(const char* path, const json_t* excludeA, const json_t* excludeB) {
  return RemoveTree(path, 1, excludeA, excludeB);
}
