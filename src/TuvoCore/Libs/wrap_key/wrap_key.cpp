#include "wrap_key/wrap_key.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "ZQM_RSA/ZQM_RSA.h"

#define TAG "wrapkey"
#define PATH_LEN 1024

static void wipe(volatile uint8_t* p, size_t n) {
  while (n-- > 0) *p++ = 0;
}

static int exists(const char* path) {
  struct stat st;
  return stat(Folder_GetFullPath(path), &st) == 0;
}

static void globalPath(char* out) { snprintf(out, PATH_LEN, "%s", Platform_Path(PLATFORM_PATH_WRAP_KEY)); }

static int basePath(const char* base, char* out) {
  if (base == NULL || base[0] == 0) return -1;
  snprintf(out, PATH_LEN, "%s.key", base);
  return 0;
}

int wrap_key_read(const char* base, uint8_t key[WRAP_KEY_SIZE]) {
  if (key == NULL) return -3;
  char path[PATH_LEN];
  globalPath(path);
  if (!exists(path)) {
    if (basePath(base, path) != 0 || !exists(path)) return 1;
  }
  FILE* f = NULL;
  int size = 0;
  if (File_Open(&f, path, "r+b") == 0) {
    size = (int)File_GetSize(f);
    File_Close(f);
  }
  if (size != WRAP_KEY_SIZE) {
    NLOG(NLOG_ERR, TAG, "Invalid wrap key file size for \"%s\": %i", path, size);
    return -2;
  }
  if (File_Open(&f, path, "r+b") != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to open wrap key file \"%s\": %i", path, errno);
    return -3;
  }
  uint8_t scratch[WRAP_KEY_SIZE];
  int n = (int)fread(scratch, 1, sizeof(scratch), f);
  File_Close(f);
  if (n != WRAP_KEY_SIZE) {
    wipe(scratch, sizeof(scratch));
    NLOG(NLOG_ERR, TAG, "Failed to read wrap key file \"%s\": %i", path, n);
    return -4;
  }
  memcpy(key, scratch, WRAP_KEY_SIZE);
  wipe(scratch, sizeof(scratch));
  return 0;
}

int wrap_key_generate(const char* base, uint8_t key[WRAP_KEY_SIZE]) {
  if (key == NULL) return -1;
  if (wrap_key_read(base, key) == 0) return 0;
  uint8_t scratch[WRAP_KEY_SIZE];
  int rc = s_read_ZQM_ChosenRandomFunc(scratch, sizeof(scratch));
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to generate random wrap key: %i", rc);
    return -1;
  }
  memcpy(key, scratch, WRAP_KEY_SIZE);
  wipe(scratch, sizeof(scratch));
  return 1;
}

// Puts the key at the global path only whole: an owner-only scratch copy made
// fresh (never through a link), fsynced, then moved into place without
// replacing whatever already sits there, and the folder fsynced. A power cut
// at any point leaves either no key file or the whole key, never an empty one
// that a later start cannot recover from.
// 0 placed; 1 the path is taken; -1 scratch not created (or the path is taken
// by something that is not a file); -2 write or sync failed.
static int placeWhole(const char* path, const uint8_t key[WRAP_KEY_SIZE]) {
  char scratch[PATH_LEN + 8], full[PATH_LEN], fullScratch[PATH_LEN + 8];
  snprintf(scratch, sizeof scratch, "%s.tmp", path);
  // A leftover scratch copy never held a key that anything was locked with.
  File_Remove(scratch);
  FILE* f = NULL;
  if (File_OpenPrivateNew(&f, scratch) != 0) return -1;
  int n = (int)fwrite(key, 1, WRAP_KEY_SIZE, f);
  int synced = fflush(f) == 0 && fsync(fileno(f)) == 0;
  File_Close(f);
  if (n != WRAP_KEY_SIZE || !synced) {
    File_Remove(scratch);
    return -2;
  }
  snprintf(full, sizeof full, "%s", Folder_GetFullPath(path));
  snprintf(fullScratch, sizeof fullScratch, "%s", Folder_GetFullPath(scratch));
  int rc = renameat2(AT_FDCWD, fullScratch, AT_FDCWD, full, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: link never replaces either.
    rc = link(fullScratch, full);
    if (rc == 0) unlink(fullScratch);
  }
  if (rc != 0) {
    int err = errno;
    unlink(fullScratch);
    errno = err;
    if (err == EEXIST && exists(path)) return 1;
    return -1;  // also a dangling link planted at the name: never written through
  }
  File_SyncParentDirectory(path);
  return 0;
}

int wrap_key_write(const char* base, const uint8_t key[WRAP_KEY_SIZE]) {
  if (key == NULL) return -2;
  char path[PATH_LEN];
  globalPath(path);
  if (exists(path)) {
    NLOG(NLOG_WRN, TAG, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!", path);
    return 1;
  }
  int rc = placeWhole(path, key);
  if (rc == 1) {
    NLOG(NLOG_WRN, TAG, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!", path);
    return 1;
  }
  if (rc == -2) {
    NLOG(NLOG_ERR, TAG, "Failed to write wrap key file \"%s\": %i", path, errno);
    return -2;
  }
  if (rc == 0) return 0;
  NLOG(NLOG_WRN, TAG,
       "Failed to create global wrap key file at \"%s\". Will attempt to create device-specific file instead. "
       "Error: %i",
       path, errno);
  if (basePath(base, path) != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to create wrap key file \"%s\": %i", path, EINVAL);
    return -1;
  }
  // The device-specific file may be replaced: an atomic owner-only copy takes
  // the name, whatever sits there (a link included) is replaced, not written
  // through.
  rc = File_WriteAtomicPrivate(path, key, WRAP_KEY_SIZE);
  if (rc == -1 || rc == -2) {
    NLOG(NLOG_ERR, TAG, "Failed to create wrap key file \"%s\": %i", path, errno);
    return -1;
  }
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to write wrap key file \"%s\": %i", path, rc);
    return -2;
  }
  return 0;
}

// The file wrap_key_read takes: the global one when it exists, else the base's.
const char* wrap_key_file(const char* base, char* out, size_t size) {
  if (out == NULL || size == 0) return NULL;
  char path[PATH_LEN];
  globalPath(path);
  if (!exists(path) && (basePath(base, path) != 0 || !exists(path))) return NULL;
  snprintf(out, size, "%s", path);
  return out;
}
