#include "Folder/Folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "NLog/NLog.h"
#include "WStackRun/WStackRun.h"
#include "wString/wString.h"

char g_FolderBuffer[FOLDER_BUFFER_SIZE];

// The text put in front of every relative path: empty, so relative paths
// resolve against the working folder (the storage root).
static const char kStorageRoot[] = "";

static size_t collapseSlashes(char* text) {
  char* w = text;
  for (const char* r = text; *r; r++) {
    if (*r == '/' && w > text && w[-1] == '/') continue;
    *w++ = *r;
  }
  *w = 0;
  return (size_t)(w - text);
}

void Folder_RemoveDoubleSlashes(void) { collapseSlashes(g_FolderBuffer); }

char* Folder_GetFullPath(const char* path) {
  if (path == NULL) return g_FolderBuffer;
  // Built aside first: the path may itself live in the buffer.
  char work[FOLDER_PATH_MAX + FOLDER_BUFFER_SIZE];
  int n = snprintf(work, sizeof(work), "%s%s", path[0] == '/' ? "" : kStorageRoot, path);
  size_t length = (n < 0 || (size_t)n >= sizeof(work)) ? sizeof(work) : collapseSlashes(work);
  if (length >= FOLDER_BUFFER_SIZE) {
    // A path cut short would name some other file or folder; give one that
    // every operation refuses instead.
    g_FolderBuffer[0] = 0;
    return g_FolderBuffer;
  }
  memcpy(g_FolderBuffer, work, length + 1);
  return g_FolderBuffer;
}

// One level: 0 made, 1 already a folder, -1 refused, -2 a link in the way
// (only when links are refused).
static int createLevel(const char* path, int refuseLink) {
  const char* full = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("Folder_Create", full);
  if (mkdir(full, 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (refuseLink && lstat(full, &st) == 0 && S_ISLNK(st.st_mode)) {
      NLOG(NLOG_ERR, "Folder", "mkdir(%s) refused: a link is in the way", full);
      return -2;
    }
    if (stat(full, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    err = ENOTDIR;  // a file of that name is in the way
  }
  NLOG(NLOG_ERR, "Folder", "mkdir(%s) failed: %i", full, err);
  return -1;
}

static int createLevels(const char* path, int refuseLinks) {
  if (path == NULL || path[0] == 0) return -1;
  size_t n = strlen(path);
  if (n > FOLDER_BUFFER_SIZE - 1) return -1;
  char copy[FOLDER_BUFFER_SIZE];
  memcpy(copy, path, n + 1);
  // Levels above an absolute path are the system's own (the storage root may
  // itself be a link on the device); below the root every level is ours.
  int checkLevels = refuseLinks && path[0] != '/';
  for (size_t i = 1; i < n; i++) {
    if (copy[i] != '/' && copy[i] != '\\') continue;
    char saved = copy[i];
    copy[i] = 0;
    int r = createLevel(copy, checkLevels);
    copy[i] = saved;
    if (r < 0) return r;
  }
  return createLevel(copy, refuseLinks);
}

int Folder_Create(const char* path) {
  int r = createLevels(path, 0);
  return r < 0 ? -1 : r;
}

int Folder_CreateNoLink(const char* path) { return createLevels(path, 1); }

// One level for a read: 0 a folder or missing (1 when missing), -2 a link.
static int checkLevel(const char* path) {
  const char* full = Folder_GetFullPath(path);
  struct stat st;
  if (lstat(full, &st) != 0) return 1;
  if (!S_ISLNK(st.st_mode)) return 0;
  NLOG(NLOG_ERR, "Folder", "%s refused: a link is in the way", full);
  return -2;
}

int Folder_CheckNoLink(const char* path) {
  if (path == NULL || path[0] == 0) return -1;
  size_t n = strlen(path);
  if (n > FOLDER_BUFFER_SIZE - 1) return -1;
  char copy[FOLDER_BUFFER_SIZE];
  memcpy(copy, path, n + 1);
  if (path[0] != '/') {
    for (size_t i = 1; i < n; i++) {
      if (copy[i] != '/' && copy[i] != '\\') continue;
      char saved = copy[i];
      copy[i] = 0;
      int r = checkLevel(copy);
      copy[i] = saved;
      if (r != 0) return r < 0 ? r : 0;
    }
  }
  int r = checkLevel(copy);
  return r < 0 ? r : 0;
}

int Folder_CreateRecursive(const char* path) {
  if (path == NULL) return -1;
  char copy[FOLDER_BUFFER_SIZE];
  snprintf(copy, sizeof(copy), "%s", Folder_GetFullPath(path));
  size_t n = strlen(copy);
  if (n == 0 || n >= 2048) return -1;
  for (size_t i = 1; i < n; i++) {
    if (copy[i] != '/') continue;
    copy[i] = 0;
    Folder_Create(copy);
    copy[i] = '/';
  }
  Folder_Create(copy);
  return 0;
}

int Folder_Exists(const char* path) {
  if (path == NULL) return 0;
  DIR* d = opendir(Folder_GetFullPath(path));
  if (d == NULL) return 0;
  closedir(d);
  return 1;
}

int Folder_isEmpty(const char* path) {
  if (path == NULL) return 1;
  DIR* d = opendir(Folder_GetFullPath(path));
  if (d == NULL) return 1;
  int empty = 1;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = 0;
      break;
    }
  }
  closedir(d);
  return empty;
}

// ---------------------------------------------------------------------------
// iteration

int Folder_Open(FolderIterator* iterator, const char* path) {
  if (iterator == NULL) return -1;
  memset(iterator, 0, sizeof(*iterator));
  if (path == NULL || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  if (strlen(path) >= FOLDER_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* full = Folder_GetFullPath(path);
  size_t n = strlen(full);
  if (n == 0) {
    errno = ENAMETOOLONG;  // resolved form did not fit
    return -1;
  }
  memcpy(iterator->folderPath, full, n + 1);
  iterator->dir = opendir(iterator->folderPath);
  if (iterator->dir == NULL) {
    errno = ENOENT;
    return -1;
  }
  iterator->entry = readdir(iterator->dir);
  iterator->hasNext = iterator->entry != NULL ? 1 : 0;
  return 0;
}

int Folder_HasNext(const FolderIterator* iterator) { return iterator != NULL ? iterator->hasNext : 0; }

int Folder_ReadItem(FolderIterator* iterator, FolderItem* item) {
  if (iterator == NULL || item == NULL || !iterator->hasNext || iterator->entry == NULL) return -1;
  const char* name = iterator->entry->d_name;
  size_t nl = strlen(name);
  if (nl >= FOLDER_NAME_MAX) return -1;
  int n = snprintf(item->entryPath, sizeof(item->entryPath), "%s/%s", iterator->folderPath, name);
  if (n < 0 || (size_t)n >= sizeof(item->entryPath)) return -1;
  memcpy(item->entryName, name, nl + 1);
  const char* dot = strrchr(item->entryName, '.');
  item->extension = dot != NULL ? dot + 1 : item->entryName + nl;
  if (stat(item->entryPath, &item->status) != 0) return -1;
  item->isDirectory = S_ISDIR(item->status.st_mode) ? 1 : 0;
  item->isRegularFile = S_ISREG(item->status.st_mode) ? 1 : 0;
  item->directory = (uint8_t)item->isDirectory;
  item->path = item->entryPath[0] == '/' ? item->entryPath + 1 : item->entryPath;
  item->name = item->entryName;
  return 0;
}

int Folder_Next(FolderIterator* iterator) {
  if (iterator == NULL || !iterator->hasNext || iterator->dir == NULL) return -1;
  iterator->entry = readdir(iterator->dir);
  iterator->hasNext = iterator->entry != NULL ? 1 : 0;
  return 0;
}

void Folder_Close(FolderIterator* iterator) {
  if (iterator == NULL) return;
  if (iterator->dir != NULL) closedir(iterator->dir);
  memset(iterator, 0, sizeof(*iterator));
}

static int isDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// ---------------------------------------------------------------------------
// trees

int Folder_RemoveAll(const char* path) {
  FolderIterator it;
  if (Folder_Open(&it, path) != 0) return 0;
  int result = 0;
  while (Folder_HasNext(&it)) {
    FolderItem item;
    const char* name = it.entry->d_name;
    if (!isDotEntry(name)) {
      int read = Folder_ReadItem(&it, &item);
      // Entries are addressed by their full path (an absolute folder's items too),
      // and a symbolic link is removed as a link, never followed into its target.
      struct stat own;
      int isLink = 0;
      if (read == 0) {
        isLink = lstat(item.entryPath, &own) == 0 && S_ISLNK(own.st_mode);
      } else {
        char entryPath[FOLDER_PATH_MAX];
        int n = snprintf(entryPath, sizeof(entryPath), "%s/%s", it.folderPath, name);
        if (n > 0 && (size_t)n < sizeof(entryPath) && lstat(entryPath, &own) == 0 && S_ISLNK(own.st_mode)) {
          // a dangling link: its status cannot be read through it, but it can go
          if (File_Remove(entryPath) != 0) {
            result = -2;
            break;
          }
        }
      }
      if (read == 0) {
        if (item.isDirectory && !isLink) {
          if (Folder_Remove(item.entryPath) != 0) {
            result = -1;
            break;
          }
        } else if (File_Remove(item.entryPath) != 0) {
          result = -2;
          break;
        }
      }
    }
    Folder_Next(&it);
  }
  Folder_Close(&it);
  return result;
}

int Folder_Remove(const char* path) {
  if (path == NULL) return -2;
  int r = Folder_RemoveAll(path);
  if (r != 0) {
    NLOG(NLOG_ERR, "Folder", "Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", path, r);
    return -1;
  }
  return rmdir(Folder_GetFullPath(path)) == 0 ? 0 : -2;
}

int Folder_Copy(const char* from, const char* to) {
  if (from == NULL || to == NULL) return -1;
  Folder_Create(to);
  char destRoot[FOLDER_BUFFER_SIZE];
  snprintf(destRoot, sizeof(destRoot), "%s", Folder_GetFullPath(to));
  FolderIterator it;
  if (Folder_Open(&it, from) != 0) return -1;
  int result = 0;
  wString dest;
  if (wString_Initialize(&dest, 1024) != 0) {
    Folder_Close(&it);
    return -1;
  }
  while (result == 0 && Folder_HasNext(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) == 0 && !isDotEntry(item.entryName)) {
      wString_Set(&dest, destRoot);
      if (!wString_EndsWith(&dest, "/")) wString_Put(&dest, "/");
      wString_Put(&dest, item.entryName);
      if (item.isDirectory) {
        // Created without the trailing '/', which would always report "already
        // there" and stop the copy at the first subfolder.
        int made = Folder_Create(dest.data);
        wString_Put(&dest, "/");
        if (Folder_Copy(item.entryPath, dest.data) != 0)
          result = -2;
        else
          result = made != 0 ? -1 : 0;
      } else if (File_Copy(item.entryPath, dest.data) != 0) {
        result = -3;
      }
    }
    Folder_Next(&it);
  }
  wString_Dispose(&dest);
  Folder_Close(&it);
  return result;
}

int Folder_Move(const char* from, const char* to) {
  if (from == NULL || to == NULL) return -1;
  return rename(from, to) == 0 ? 0 : -1;
}

int Folder_Rename(const char* from, const char* to) { return Folder_Move(from, to); }
