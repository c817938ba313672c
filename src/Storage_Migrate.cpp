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
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TuvoController.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "strlib/strlib.h"

#define TAG "Storage"
#define MIGRATE_PATH_LEN 1024
#define MIGRATE_WRAP_KEY_SIZE 32
#define MIGRATE_PIECE 1024
// Longest name a folder entry may have (the flash's file systems, like the card's).
#define MIGRATE_NAME_MAX 255
#define MIGRATE_SCRATCH_EXTRA (sizeof "." - 1 + sizeof ".migrating" - 1)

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
// A name too long for the marks is cut (on a whole character): one copy runs at
// a time, so two cut names that meet only replace a leftover.
static int scratchPath(const char* target, char* out, size_t size) {
  const char* slash = strrchr(target, '/');
  const char* name = slash != NULL ? slash + 1 : target;
  size_t keep = strlen(name);
  if (keep > MIGRATE_NAME_MAX - MIGRATE_SCRATCH_EXTRA) {
    keep = strWholeChars(name, MIGRATE_NAME_MAX - MIGRATE_SCRATCH_EXTRA);
  }
  int n = snprintf(out, size, "%.*s.%.*s.migrating", (int)(name - target), target, (int)keep, name);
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
    ssize_t n = write(fd, data + done, length - done > MIGRATE_PIECE ? MIGRATE_PIECE : length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

// Copies what is left of in to out in pieces, so that no file is too large for
// a buffer. 0, -3 read failed, -4 write failed (errno tells why).
static int copyStream(int in, int out) {
  uint8_t piece[MIGRATE_PIECE];
  for (;;) {
    ssize_t n = read(in, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -3;
    if (n == 0) return 0;
    if (writeAll(out, piece, (size_t)n) != 0) return -4;
  }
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

  // O_NONBLOCK: a fifo swapped in after the check must not hang the start.
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    NLOG(NLOG_ERR, TAG, "migrate: open %s failed errno=%d", source, errno);
    return -1;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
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

  int rc = copyStream(in, out);
  if (rc == -3) NLOG(NLOG_ERR, TAG, "migrate: read %s failed errno=%d", source, errno);
  if (rc == -4) NLOG(NLOG_ERR, TAG, "migrate: write %s failed errno=%d", target, errno);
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
    if (snprintf(src, sizeof src, "%s/%s", folder, e->d_name) >= (int)sizeof src ||
        snprintf(dst, sizeof dst, "%s/%s", certs, e->d_name) >= (int)sizeof dst) {
      NLOG(NLOG_ERR, TAG, "migrate: " PLATFORM_PATH_OLD_STORAGE "/certs/%s: path too long, not copied", e->d_name);
      failed++;
      continue;
    }
    if (copyResolved(src, dst) < 0) failed++;
  }
  closedir(dir);
  if (!ownFound) return;
  // A file that fails here may fail at every start; holding the device's key
  // back for it would keep the key on the card for good. The failed files stay
  // on the card, each named in its own line above.
  if (failed > 0)
    NLOG(NLOG_ERR, TAG, "migrate: %i certificate copies failed and are left on the card; migrating %s all the same",
         failed, own);
  char src[MIGRATE_PATH_LEN];
  if (snprintf(src, sizeof src, "%s/%s", folder, own) < (int)sizeof src) copyResolved(src, ownTarget);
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

// Compares the lines of a text fed in pieces with one wanted line, each line
// without its leading spaces and tabs and its trailing spaces, tabs and CR, so
// that no line is too long to be judged.
typedef struct {
  const char* line;
  size_t wanted;
  size_t have;     // characters of the line matched so far
  size_t blanks;   // blanks after them, inside the line only if more follows
  int blanksMatch; // those blanks are the line's next characters
  int started;     // past the leading blanks
  int mismatch;
  int found;
  int open;        // the text fed so far does not end with a newline
} LineMatch;

static void lineMatch_Feed(LineMatch* m, const char* data, size_t length) {
  for (size_t i = 0; i < length && !m->found; i++) {
    char c = data[i];
    m->open = c != '\n';
    if (c == '\n') {
      if (!m->mismatch && m->have == m->wanted) m->found = 1;
      m->have = m->blanks = 0;
      m->started = m->mismatch = 0;
    } else if (m->mismatch || (!m->started && (c == ' ' || c == '\t'))) {
      continue;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (m->blanks == 0) m->blanksMatch = 1;
      size_t at = m->have + m->blanks;
      if (at >= m->wanted || m->line[at] != c) m->blanksMatch = 0;
      m->blanks++;
    } else {
      m->started = 1;
      // The blanks before this character were inside the line after all.
      if (m->blanks > 0 && !m->blanksMatch) m->mismatch = 1;
      m->have += m->blanks;
      m->blanks = 0;
      if (!m->mismatch && m->have < m->wanted && m->line[m->have] == c) m->have++;
      else m->mismatch = 1;
    }
  }
}

int Migrate_EnsureConfLine(const char* path, const char* line) {
  if (path == NULL || line == NULL || line[0] == 0) return -1;
  size_t wanted = strlen(line);
  mode_t mode = 0644;
  LineMatch match;
  memset(&match, 0, sizeof match);
  match.line = line;
  match.wanted = wanted;

  // Read in pieces: a long keep-list must not keep the line out at every start.
  // O_NONBLOCK: a fifo in the file's place must not hang the start.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      NLOG(NLOG_ERR, TAG, "migrate: open %s for append failed errno=%d", path, errno);
      close(fd);
      return -1;
    }
    mode = st.st_mode & 07777;
    char piece[MIGRATE_PIECE];
    for (;;) {
      ssize_t n = read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        NLOG(NLOG_ERR, TAG, "migrate: open %s for append failed errno=%d", path, errno);
        close(fd);
        return -1;
      }
      if (n == 0) break;
      lineMatch_Feed(&match, piece, (size_t)n);
      if (match.found) break;
    }
    if (!match.found && !match.mismatch && match.have == wanted) match.found = 1;  // a last line without newline
    if (match.found) {
      close(fd);
      return 0;
    }
  } else if (errno != ENOENT) {
    NLOG(NLOG_ERR, TAG, "migrate: open %s for append failed errno=%d", path, errno);
    return -1;
  }

  // Replaced whole so that a power loss leaves the old or the new list, never
  // half a line: the old text is copied to a fresh scratch file, the line added.
  char scratch[MIGRATE_PATH_LEN];
  int out = -1, failedErrno = 0;
  if (snprintf(scratch, sizeof scratch, "%s.tmp", path) >= (int)sizeof scratch) {
    failedErrno = ENAMETOOLONG;
  } else {
    struct stat st;
    if (lstat(scratch, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(scratch);  // a leftover or a planted link
    out = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) failedErrno = errno != 0 ? errno : EIO;
  }
  if (out >= 0) {
    fchmod(out, mode);  // whatever the umask
    int ok = fd < 0 || (lseek(fd, 0, SEEK_SET) == 0 && copyStream(fd, out) == 0);
    ok = ok && (!match.open || writeAll(out, (const uint8_t*)"\n", 1) == 0);
    ok = ok && writeAll(out, (const uint8_t*)line, wanted) == 0 && writeAll(out, (const uint8_t*)"\n", 1) == 0;
    ok = ok && fsync(out) == 0;
    if (!ok) failedErrno = errno != 0 ? errno : EIO;
    if (close(out) != 0 && ok) failedErrno = errno != 0 ? errno : EIO;
    if (failedErrno == 0 && rename(scratch, path) != 0) failedErrno = errno != 0 ? errno : EIO;
    if (failedErrno != 0) unlink(scratch);
  }
  if (fd >= 0) close(fd);
  if (failedErrno != 0) {
    NLOG(NLOG_ERR, TAG, "migrate: append to %s failed errno=%d", path, failedErrno);
    return -2;
  }
  syncFolderOf(path);
  return 0;
}

void Migrate_DeviceIdText(const uint8_t* mac, char* out, size_t size) {
  // As the core forms it, with index 0.
  uuid type;
  uuid_Parse(&type, TUVOCORE_DEVICE_TYPE);
  ComID id;
  ComID_Clear(&id);
  memcpy(id.typePrefix, type.data, 4);
  memcpy(id.address, mac, 6);
  snprintf(out, size, "%s", ComID_ToString(&id));
}

int Storage_Migrate_RunWithMac(const uint8_t* mac) {
  char etcTuvo[MIGRATE_PATH_LEN], certs[MIGRATE_PATH_LEN];
  Platform_ResolvePath(PLATFORM_PATH_ETC_TUVO, etcTuvo, sizeof etcTuvo);
  Platform_ResolvePath(PLATFORM_PATH_CERTS, certs, sizeof certs);
  // Both folders receive copies of the secrets: a link at either is not
  // written through.
  if (Folder_CreateNoLink(etcTuvo) < 0 || Folder_CreateNoLink(certs) < 0) {
    NLOG(NLOG_ERR, TAG, "migrate: cannot create " PLATFORM_PATH_CERTS " — flash not writable? Skipping file migration");
  } else {
    if (mac == NULL) {
      NLOG(NLOG_ERR, TAG, "migrate: no MAC on eth0 — skipping the uuid-named files (wrap key, cert check)");
    } else {
      char deviceId[COMID_STRING_SIZE];
      Migrate_DeviceIdText(mac, deviceId, sizeof deviceId);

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
