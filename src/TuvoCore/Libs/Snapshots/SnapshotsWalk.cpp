#include "Snapshots/SnapshotsWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Folder/Folder.h"
#include "WAllocator/WAllocator.h"

static json_t* CopyList(const json_t* list) {
  if (list == NULL || !json_is_array(list)) return NULL;
  return json_deep_copy(list);
}

SnapshotsWalk* SnapshotsWalk_Create(const json_t* roots, const json_t* excludeA, const json_t* excludeB, int emitDirs,
                                    int applyExclusions) {
  if (roots != NULL && !json_is_array(roots)) return NULL;
  SnapshotsWalk* walk = (SnapshotsWalk*)wCalloc(1, sizeof(SnapshotsWalk));
  if (walk == NULL) return NULL;
  walk->roots = roots != NULL ? json_deep_copy(roots) : json_array();
  walk->excludeA = CopyList(excludeA);
  walk->excludeB = CopyList(excludeB);
  walk->stack = (SnapshotsWalkFrame*)wCalloc(16, sizeof(SnapshotsWalkFrame));
  if (walk->stack != NULL) walk->stackCapacity = 16;
  if (walk->roots == NULL || walk->stack == NULL || (excludeA != NULL && json_is_array(excludeA) && !walk->excludeA) ||
      (excludeB != NULL && json_is_array(excludeB) && !walk->excludeB)) {
    SnapshotsWalk_Destroy(walk);
    return NULL;
  }
  walk->emitDirs = emitDirs ? 1 : 0;
  walk->applyExclusions = applyExclusions ? 1 : 0;
  return walk;
}

static int Excluded(SnapshotsWalk* walk, const char* path, int isDir) {
  return walk->applyExclusions && SnapshotsPath_Excluded(path, isDir, walk->excludeA, walk->excludeB);
}

static int Push(SnapshotsWalk* walk, const char* path, uint8_t depth) {
  if (walk->stackCount == walk->stackCapacity) {
    uint32_t next = walk->stackCapacity * 2;
    SnapshotsWalkFrame* grown = (SnapshotsWalkFrame*)wRealloc(walk->stack, next * sizeof(SnapshotsWalkFrame));
    if (grown == NULL) return -1;
    walk->stack = grown;
    walk->stackCapacity = next;
  }
  size_t len = strlen(path) + 1;
  char* copy = (char*)wAlloc(len);
  if (copy == NULL) return -1;
  memcpy(copy, path, len);
  walk->stack[walk->stackCount].path = copy;
  walk->stack[walk->stackCount].depth = depth;
  walk->stackCount++;
  return 0;
}

static void CloseReader(SnapshotsWalk* walk) {
  if (walk->reader != NULL) closedir(walk->reader);
  walk->reader = NULL;
  walk->readerOpen = 0;
}

// Opens a folder without following a link at its last component; a folder
// that cannot be opened reads as empty.
static void OpenReader(SnapshotsWalk* walk, const char* dir, uint8_t depth, const char* pattern) {
  snprintf(walk->currentDir, sizeof walk->currentDir, "%s", dir);
  snprintf(walk->pattern, sizeof walk->pattern, "%s", pattern);
  walk->currentDepth = depth;
  walk->readerOpen = 1;
  int fd = open(Folder_GetFullPath(dir[0] == '\0' ? "." : dir), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  walk->reader = fdopendir(fd);
  if (walk->reader == NULL) close(fd);
}

static void ToEntry(SnapshotsWalkEntry* entry, const char* path, int isDir, const struct stat* st) {
  snprintf(entry->path, sizeof entry->path, "%s", path);
  entry->isDir = isDir ? 1 : 0;
  entry->stat.exists = 1;
  entry->stat.isDir = S_ISDIR(st->st_mode) ? 1 : 0;
  entry->stat.isFile = S_ISREG(st->st_mode) ? 1 : 0;
  entry->stat.size = (uint64_t)st->st_size;
  entry->stat.mtime = (int64_t)st->st_mtime;
  entry->stat.mode = (uint32_t)(st->st_mode & 07777);
}

// One directory entry of the open folder: 1 returned an entry, 0 skipped,
// -1 the folder is done.
static int ReadOne(SnapshotsWalk* walk, SnapshotsWalkEntry* entry) {
  if (walk->reader == NULL) return -1;
  struct dirent* d = readdir(walk->reader);
  if (d == NULL) return -1;
  const char* name = d->d_name;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  if (walk->pattern[0] != '\0' && !SnapshotsPath_Glob(walk->pattern, strlen(walk->pattern), name, strlen(name)))
    return 0;
  char path[SNAPSHOTS_PATH_MAX + 1];
  size_t dn = strlen(walk->currentDir), nn = strlen(name);
  if ((dn > 0 ? dn + 1 : 0) + nn > SNAPSHOTS_PATH_MAX) return 0;
  size_t at = 0;
  if (dn > 0) {
    memcpy(path, walk->currentDir, dn);
    path[dn] = '/';
    at = dn + 1;
  }
  memcpy(path + at, name, nn + 1);
  struct stat st;
  // Examined relative to the open folder, never through a link.
  if (fstatat(dirfd(walk->reader), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISLNK(st.st_mode)) {
    walk->linksSkipped++;
    return 0;
  }
  if (!SnapshotsPath_Valid(path)) return 0;
  if (S_ISDIR(st.st_mode)) {
    uint32_t depth = (uint32_t)walk->currentDepth + 1;
    if (depth > SNAPSHOTS_WALK_MAX_DEPTH || Excluded(walk, path, 1)) return 0;
    if (Push(walk, path, (uint8_t)depth) != 0) return 0;
    if (walk->emitDirs && walk->pattern[0] == '\0') {
      ToEntry(entry, path, 1, &st);
      return 1;
    }
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    if (Excluded(walk, path, 0)) return 0;
    ToEntry(entry, path, 0, &st);
    return 1;
  }
  return 0;
}

// Takes the next root: 1 returned an entry, 0 go on, -1 no root left.
static int NextRoot(SnapshotsWalk* walk, SnapshotsWalkEntry* entry) {
  if (walk->rootIndex >= json_array_size(walk->roots)) return -1;
  json_t* v = json_array_get(walk->roots, walk->rootIndex++);
  const char* root = json_string_value(v);
  if (root == NULL || !SnapshotsPath_ValidConfigPath(root)) return 0;
  if (SnapshotsPath_HasWildcard(root)) {
    char dir[SNAPSHOTS_PATH_MAX + 1] = "";
    const char* slash = strrchr(root, '/');
    if (slash != NULL) {
      memcpy(dir, root, (size_t)(slash - root));
      dir[slash - root] = '\0';
      if (Excluded(walk, dir, 1)) return 0;
      if (SnapshotsPath_HasLinkOnPath(dir)) {
        walk->linksSkipped++;
        return 0;
      }
    }
    OpenReader(walk, dir, 0, slash != NULL ? slash + 1 : root);
    return 0;
  }
  if (SnapshotsPath_HasLinkOnPath(root)) {
    walk->linksSkipped++;
    return 0;
  }
  struct stat st;
  if (lstat(Folder_GetFullPath(root), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (!Excluded(walk, root, 1)) Push(walk, root, 1);
    return 0;
  }
  if (S_ISREG(st.st_mode) && !Excluded(walk, root, 0)) {
    ToEntry(entry, root, 0, &st);
    return 1;
  }
  return 0;
}

int SnapshotsWalk_Next(SnapshotsWalk* walk, SnapshotsWalkEntry* entry) {
  if (walk == NULL || entry == NULL) return 0;
  for (;;) {
    if (walk->readerOpen) {
      int r = ReadOne(walk, entry);
      if (r == 1) return 1;
      if (r < 0) CloseReader(walk);
      continue;
    }
    if (walk->stackCount > 0) {
      SnapshotsWalkFrame frame = walk->stack[--walk->stackCount];
      OpenReader(walk, frame.path, frame.depth, "");
      wFree(frame.path);
      continue;
    }
    int r = NextRoot(walk, entry);
    if (r == 1) return 1;
    if (r < 0) return 0;
  }
}

int SnapshotsWalk_LinksSkipped(const SnapshotsWalk* walk) { return walk == NULL ? 0 : walk->linksSkipped; }

void SnapshotsWalk_Destroy(SnapshotsWalk* walk) {
  if (walk == NULL) return;
  CloseReader(walk);
  // A walk whose creation failed has no stack and so no frames.
  if (walk->stack != NULL)
    for (uint32_t i = 0; i < walk->stackCount; i++) wFree(walk->stack[i].path);
  wFree(walk->stack);
  json_decref(walk->roots);
  json_decref(walk->excludeA);
  json_decref(walk->excludeB);
  wFree(walk);
}
