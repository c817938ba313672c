#include "Storage_Migrate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Communication/ComID.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TuvoController.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

#define TAG "Storage"
#define MIGRATE_PATH_LEN 1024
#define MIGRATE_WRAP_KEY_SIZE 32
// Key, certificate and ownership files are small; anything larger is not one of them.
#define MIGRATE_FILE_MAX (1024 * 1024)

static const char* const s_OwnerTrustFiles[] = {"owner.trust", "owner.trust.bak", "owner.trust.tmp"};

// What sits at a path, without following a link there.
enum { ENTRY_NONE = 0, ENTRY_REGULAR = 1, ENTRY_OTHER = 2 };

static int entryKind(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? ENTRY_NONE : ENTRY_OTHER;
  return S_ISREG(st.st_mode) ? ENTRY_REGULAR : ENTRY_OTHER;
}

// The scratch copy lives beside the target under a hidden name, so that it is
// never mistaken for a key or record file (nor for the record's own ".tmp").
static int scratchPath(const char* target, char* out, size_t size) {
  const char* slash = strrchr(target, '/');
  int n = slash != NULL ? snprintf(out, size, "%.*s/.%s.migrating", (int)(slash - target), target, slash + 1)
                        : snprintf(out, size, ".%s.migrating", target);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

static void syncFolderOf(const char* path) {
  char folder[MIGRATE_PATH_LEN];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (slash == NULL) return;
  if (slash == folder) slash[1] = 0;
  else *slash = 0;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

static int writeAll(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done > 1024 ? 1024 : length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

// Places the scratch copy at target unless something appeared there meanwhile.
static int placeNoReplace(const char* scratch, const char* target) {
  // A hard link never replaces an existing entry; the scratch name is dropped after.
  if (link(scratch, target) == 0) {
    unlink(scratch);
    return 0;
  }
  if (errno == EEXIST) return 1;
  // File systems without hard links: check once more, then rename.
  if (entryKind(target) != ENTRY_NONE) return 1;
  return rename(scratch, target) == 0 ? 0 : -1;
}

static int copyResolved(const char* source, const char* target) {
  if (entryKind(target) != ENTRY_NONE) return 1;  // present (or something foreign): never overwritten
  if (entryKind(source) != ENTRY_REGULAR) return 1;

  int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    NLOG(NLOG_ERR, TAG, "migrate: open %s failed errno=%d", source, errno);
    return -1;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MIGRATE_FILE_MAX) {
    NLOG(NLOG_ERR, TAG, "migrate: read %s failed errno=%d", source, errno);
    close(in);
    return -3;
  }

  char scratch[MIGRATE_PATH_LEN];
  if (scratchPath(target, scratch, sizeof scratch) != 0) {
    close(in);
    return -2;
  }
  unlink(scratch);  // a leftover of an interrupted run (or a planted entry)
  int out = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    NLOG(NLOG_ERR, TAG, "migrate: create %s failed errno=%d", target, errno);
    close(in);
    return -2;
  }
  fchmod(out, 0600);  // whatever the umask

  int rc = 0;
  uint8_t piece[1024];
  for (;;) {
    ssize_t n = read(in, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      NLOG(NLOG_ERR, TAG, "migrate: read %s failed errno=%d", source, errno);
      rc = -3;
      break;
    }
    if (n == 0) break;
    if (writeAll(out, piece, (size_t)n) != 0) {
      NLOG(NLOG_ERR, TAG, "migrate: write %s failed errno=%d", target, errno);
      rc = -4;
      break;
    }
  }
  if (rc == 0 && fsync(out) != 0) {
    NLOG(NLOG_ERR, TAG, "migrate: fsync %s failed errno=%d", target, errno);
    rc = -5;
  }
  if (close(out) != 0 && rc == 0) rc = -4;
  close(in);
  if (rc == 0) {
    int placed = placeNoReplace(scratch, target);
    if (placed < 0) rc = -6;
    else if (placed > 0) rc = 1;
  }
  if (rc != 0) unlink(scratch);
  if (rc == 0) syncFolderOf(target);
  if (rc < 0) NLOG(NLOG_ERR, TAG, "migrate: copy %s -> %s FAILED (SD copy left in place, will retry next start)",
                   source, target);
  return rc;
}

int Migrate_CopyFile(const char* source, const char* target) {
  if (source == NULL || target == NULL) return -1;
  char src[MIGRATE_PATH_LEN], dst[MIGRATE_PATH_LEN];
  if (Platform_ResolvePath(source, src, sizeof src) != 0 || Platform_ResolvePath(target, dst, sizeof dst) != 0)
    return -1;
  return copyResolved(src, dst);
}

// A wrap key is exactly 32 bytes; a shorter or longer card file is damaged, and
// once copied it would block every later copy (the flash key is never replaced).
static int wrapKeySourceSound(const char* source) {
  struct stat st;
  if (lstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return 1;  // nothing to copy: no complaint
  if (st.st_size != MIGRATE_WRAP_KEY_SIZE) {
    NLOG(NLOG_ERR, TAG, "migrate: %s is %lld bytes, not a wrap key; not copied", source, (long long)st.st_size);
    return 0;
  }
  return 1;
}

static void migrateCerts(const char* deviceId) {
  char folder[MIGRATE_PATH_LEN], certs[MIGRATE_PATH_LEN], own[MIGRATE_PATH_LEN];
  Platform_ResolvePath(PLATFORM_PATH_OLD_STORAGE "/certs", folder, sizeof folder);
  Platform_ResolvePath(PLATFORM_PATH_CERTS, certs, sizeof certs);
  snprintf(own, sizeof own, "%s.private", deviceId);
  char ownTarget[MIGRATE_PATH_LEN];
  if (snprintf(ownTarget, sizeof ownTarget, "%s/%s", certs, own) >= (int)sizeof ownTarget) return;
  if (entryKind(ownTarget) != ENTRY_NONE) return;  // the flash holds this device's key: done before
  struct stat st;
  if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return;

  DIR* dir = opendir(folder);
  if (dir == NULL) {
    NLOG(NLOG_ERR, TAG, "migrate: opendir " PLATFORM_PATH_OLD_STORAGE "/certs failed errno=%d", errno);
    return;
  }
  int ownFound = 0, failed = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    // The device's own private key goes last: its presence on the flash is what
    // marks the folder as migrated, so an interrupted run must not have placed it
    // before the other files.
    if (strcmp(e->d_name, own) == 0) {
      ownFound = 1;
      continue;
    }
    char src[MIGRATE_PATH_LEN], dst[MIGRATE_PATH_LEN];
    if (snprintf(src, sizeof src, "%s/%s", folder, e->d_name) >= (int)sizeof src) continue;
    if (snprintf(dst, sizeof dst, "%s/%s", certs, e->d_name) >= (int)sizeof dst) continue;
    if (copyResolved(src, dst) < 0) failed++;
  }
  closedir(dir);
  // After a failed copy the folder must still count as not migrated, so that
  // the next start retries it.
  if (ownFound && failed > 0)
    NLOG(NLOG_ERR, TAG, "migrate: %i certificate copies failed; %s left on the card until they succeed", failed, own);
  else if (ownFound) {
    char src[MIGRATE_PATH_LEN];
    if (snprintf(src, sizeof src, "%s/%s", folder, own) < (int)sizeof src) copyResolved(src, ownTarget);
  }
}

static void fsyncFolder(const char* systemPath) {
  char path[MIGRATE_PATH_LEN];
  if (Platform_ResolvePath(systemPath, path, sizeof path) != 0) return;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    NLOG(NLOG_WRN, TAG, "migrate: fsync dir %s: open failed errno=%d", systemPath, errno);
    return;
  }
  if (fsync(fd) != 0) NLOG(NLOG_WRN, TAG, "migrate: fsync dir %s failed errno=%d", systemPath, errno);
  close(fd);
}

static void trimLine(const char* begin, const char* end, const char** outBegin, const char** outEnd) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) begin++;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) end--;
  *outBegin = begin;
  *outEnd = end;
}

int Migrate_EnsureConfLine(const char* path, const char* line) {
  if (path == NULL || line == NULL || line[0] == 0) return -1;
  size_t wanted = strlen(line);
  char* text = NULL;
  size_t length = 0;
  mode_t mode = 0644;

  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MIGRATE_FILE_MAX) {
      NLOG(NLOG_ERR, TAG, "migrate: open %s for append failed errno=%d", path, errno);
      close(fd);
      return -1;
    }
    mode = st.st_mode & 07777;
    text = (char*)WAllocator_Alloc((size_t)st.st_size + wanted + 3);
    if (text == NULL) {
      close(fd);
      return -1;
    }
    for (;;) {
      ssize_t n = read(fd, text + length, (size_t)st.st_size - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += (size_t)n;
      if (length == (size_t)st.st_size) break;
    }
    close(fd);
  } else if (errno == ENOENT) {
    text = (char*)WAllocator_Alloc(wanted + 3);
    if (text == NULL) return -1;
  } else {
    NLOG(NLOG_ERR, TAG, "migrate: open %s for append failed errno=%d", path, errno);
    return -1;
  }

  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
    const char* lineEnd = nl != NULL ? nl : end;
    const char *b, *e;
    trimLine(p, lineEnd, &b, &e);
    if ((size_t)(e - b) == wanted && memcmp(b, line, wanted) == 0) {
      WAllocator_Free(text);
      return 0;
    }
    p = nl != NULL ? nl + 1 : end;
  }

  if (length > 0 && text[length - 1] != '\n') text[length++] = '\n';
  memcpy(text + length, line, wanted);
  length += wanted;
  text[length++] = '\n';

  // Replaced whole so that a power loss leaves the old or the new list, never half a line.
  int rc = File_WriteAtomicTmp(path, text, (int64_t)length);
  WAllocator_Free(text);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "migrate: append to %s failed errno=%d", path, errno);
    return -2;
  }
  chmod(path, mode);
  return 0;
}

int Storage_Migrate_RunWithMac(const uint8_t* mac) {
  char certs[MIGRATE_PATH_LEN];
  Platform_ResolvePath(PLATFORM_PATH_CERTS, certs, sizeof certs);
  if (Folder_CreateRecursive(certs) < 0 || entryKind(certs) != ENTRY_OTHER) {
    NLOG(NLOG_ERR, TAG, "migrate: cannot create " PLATFORM_PATH_CERTS " — flash not writable? Skipping file migration");
  } else {
    if (mac == NULL) {
      NLOG(NLOG_ERR, TAG, "migrate: no MAC on eth0 — skipping the uuid-named files (wrap key, cert check)");
    } else {
      // The device id as the core forms it, with index 0.
      uuid type;
      uuid_Parse(&type, TUVOCORE_DEVICE_TYPE);
      ComID id;
      ComID_Clear(&id);
      memcpy(id.typePrefix, type.data, 4);
      memcpy(id.address, mac, 6);
      char deviceId[COMID_STRING_SIZE];
      snprintf(deviceId, sizeof deviceId, "%s", ComID_ToString(&id));

      char src[MIGRATE_PATH_LEN], dst[MIGRATE_PATH_LEN], name[MIGRATE_PATH_LEN];
      snprintf(name, sizeof name, PLATFORM_PATH_OLD_STORAGE "/%s.key", deviceId);
      Platform_ResolvePath(name, src, sizeof src);
      Platform_ResolvePath(PLATFORM_PATH_WRAP_KEY, dst, sizeof dst);
      if (entryKind(dst) == ENTRY_NONE && wrapKeySourceSound(src)) copyResolved(src, dst);
      migrateCerts(deviceId);
    }

    for (size_t i = 0; i < sizeof s_OwnerTrustFiles / sizeof s_OwnerTrustFiles[0]; i++) {
      char src[MIGRATE_PATH_LEN], dst[MIGRATE_PATH_LEN], name[MIGRATE_PATH_LEN];
      snprintf(name, sizeof name, PLATFORM_PATH_OLD_STORAGE "/%s", s_OwnerTrustFiles[i]);
      Platform_ResolvePath(name, src, sizeof src);
      snprintf(name, sizeof name, PLATFORM_PATH_ETC_TUVO "/%s", s_OwnerTrustFiles[i]);
      Platform_ResolvePath(name, dst, sizeof dst);
      copyResolved(src, dst);
    }

    fsyncFolder(PLATFORM_PATH_CERTS);
    fsyncFolder(PLATFORM_PATH_ETC_TUVO);
    fsyncFolder(PLATFORM_PATH_ETC);
  }

  char conf[MIGRATE_PATH_LEN];
  if (Platform_ResolvePath(PLATFORM_PATH_SYSUPGRADE_CONF, conf, sizeof conf) == 0) {
    Migrate_EnsureConfLine(conf, PLATFORM_PATH_ETC_TUVO "/");
    Migrate_EnsureConfLine(conf, PLATFORM_PATH_WRAP_KEY);
  }
  return 0;
}

int Storage_Migrate_Run(void) {
  uint8_t mac[6];
  if (get_mac_address("eth0", mac) != 0) return Storage_Migrate_RunWithMac(NULL);
  return Storage_Migrate_RunWithMac(mac);
}
