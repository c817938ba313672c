#include "wrap_key/wrap_key.h"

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

// The key file is a secret: it is created new, readable by its owner only, and
// never through a link planted at its name.
static FILE* createPrivate(const char* path) {
  FILE* f = NULL;
  return File_OpenPrivateNew(&f, path) == 0 ? f : NULL;
}

int wrap_key_write(const char* base, const uint8_t key[WRAP_KEY_SIZE]) {
  if (key == NULL) return -2;
  char path[PATH_LEN];
  globalPath(path);
  if (exists(path)) {
    NLOG(NLOG_WRN, TAG, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!", path);
    return 1;
  }
  FILE* f = createPrivate(path);
  if (f == NULL) {
    NLOG(NLOG_WRN, TAG,
         "Failed to create global wrap key file at \"%s\". Will attempt to create device-specific file instead. "
         "Error: %i",
         path, errno);
    if (basePath(base, path) == 0) {
      // The device-specific file may be replaced; whatever sits at its name
      // (a link included) is removed, not written through.
      File_Remove(path);
      f = createPrivate(path);
    }
    if (f == NULL) {
      NLOG(NLOG_ERR, TAG, "Failed to create wrap key file \"%s\": %i", path, errno);
      return -1;
    }
  }
  int n = (int)fwrite(key, 1, WRAP_KEY_SIZE, f);
  // The locked device key is useless without this file: make it durable.
  int synced = fflush(f) == 0 && fsync(fileno(f)) == 0;
  File_Close(f);
  if (n != WRAP_KEY_SIZE || !synced) {
    NLOG(NLOG_ERR, TAG, "Failed to write wrap key file \"%s\": %i", path, n);
    return -2;
  }
  return 0;
}
