#include "OwnerTrust/OwnerTrustStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "Platform/Platform.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"

#define TAG OWNERTRUST_TAG
#define PATH_SIZE 1024

static uint16_t GetU16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

static uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

static uint8_t* PutU16(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
  return p + 2;
}

static uint8_t* PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) *p++ = (uint8_t)(v >> (8 * i));
  return p;
}

static uint8_t* PutBytes(uint8_t* p, const uint8_t* data, uint32_t n) {
  if (n > 0) memcpy(p, data, n);
  return p + n;
}

static int IsZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return 0;
  return 1;
}

void OwnerTrust_Store_RecordDefault(OwnerTrustStoreRecord* record) {
  if (record != NULL) memset(record, 0, sizeof *record);
}

// Version 3 only where version 2 cannot say it: several owners, or a first
// owner whose key type is neither unknown nor Owner.
static int VersionFor(const OwnerTrustStoreRecord* r) {
  if (r->ownerCount >= 2) return 3;
  if (r->ownerCount == 1) {
    OwnerTrustKeySummary s;
    if (r->firstBlob != NULL && OwnerTrust_Key_Peek(r->firstBlob, (int)r->firstLength, &s) == 0 && s.version >= 3 &&
        s.keyType != 0 && s.keyType != 2)
      return 3;
  }
  return 2;
}

static int HeaderLength(int version) { return version == 1 ? 40 : version == 2 ? 42 : 44; }

// The checks an owner entry after the first must pass, when written and when read.
static int CheckOwnerBlob(const uint8_t* blob, uint32_t length, const uint8_t first[16], const uint8_t* seen,
                          int seenCount, uint8_t uuidOut[16]) {
  OwnerTrustKeySummary s;
  if (OwnerTrust_Key_Peek(blob, (int)length, &s) != 0) return -24;
  if (s.version < 3 || !OwnerTrust_Key_IsOwnerType(s.keyType) || IsZero(s.uuid, 16)) return -25;
  if (memcmp(s.uuid, first, 16) == 0) return -26;
  for (int i = 0; i < seenCount; i++)
    if (memcmp(s.uuid, seen + 16 * i, 16) == 0) return -26;
  memcpy(uuidOut, s.uuid, 16);
  return 0;
}

int OwnerTrust_Store_RecordSize(const OwnerTrustStoreRecord* r) {
  if (r == NULL) return -1;
  if (r->keyLength > OWNERTRUST_BLOB_MAX) return -2;
  if (r->certLength > OWNERTRUST_BLOB_MAX) return -3;
  if (r->rightsLength > OWNERTRUST_ACL_MAX) return -5;
  if (r->ownerCount > OWNERTRUST_OWNERS_MAX) return -20;
  if (r->ownerCount > 0 && r->state == OWNERTRUST_STATE_UNOWNED) return -21;
  uint8_t seen[16 * OWNERTRUST_OWNERS_MAX];
  uint64_t extra = 0;
  for (int i = 1; i < r->ownerCount; i++) {
    const OwnerTrustStoreOwner* o = &r->owners[i - 1];
    if (o->state != OWNERTRUST_STATE_PENDING && o->state != OWNERTRUST_STATE_VERIFIED) return -22;
    if (o->blob == NULL || o->length < 1 || o->length > OWNERTRUST_BLOB_MAX) return -23;
    int rc = CheckOwnerBlob(o->blob, o->length, r->ownerUuid, seen, i - 1, seen + 16 * (i - 1));
    if (rc != 0) return rc;
    extra += 4 + o->length;
  }
  uint64_t size = (uint64_t)HeaderLength(VersionFor(r)) + r->keyLength + r->certLength +
                  OWNERTRUST_MODULE_STATE_SIZE + r->sharesLength + r->rightsLength + 2 + extra;
  if (size > OWNERTRUST_STORE_MAX) return -4;
  return (int)size;
}

int OwnerTrust_Store_Serialize(const OwnerTrustStoreRecord* r, uint8_t* out, int capacity) {
  if (r == NULL || out == NULL) return -1;
  int size = OwnerTrust_Store_RecordSize(r);
  if (size < 0) return -2;
  if (capacity < size) return -3;
  if (r->state > OWNERTRUST_STATE_VERIFIED) return -4;
  if ((r->keyLength > 0 && r->keyBlob == NULL) || (r->certLength > 0 && r->certBlob == NULL) ||
      (r->sharesLength > 0 && r->shares == NULL) || (r->rightsLength > 0 && r->rights == NULL))
    return -5;
  int version = VersionFor(r);
  uint8_t* p = out;
  memcpy(p, "OTR1", 4);
  p += 4;
  *p++ = (uint8_t)version;
  *p++ = r->state;
  *p++ = 0;
  *p++ = 0;
  p = PutU64(p, r->sequence);
  p = PutBytes(p, r->ownerUuid, 16);
  p = PutU16(p, r->keyLength);
  p = PutU16(p, r->certLength);
  p = PutU16(p, OWNERTRUST_MODULE_STATE_SIZE);
  p = PutU16(p, r->sharesLength);
  p = PutU16(p, r->rightsLength);
  if (version == 3) {
    *p++ = r->ownerCount;
    *p++ = 0;
  }
  p = PutBytes(p, r->keyBlob, r->keyLength);
  p = PutBytes(p, r->certBlob, r->certLength);
  p = PutBytes(p, r->moduleState, OWNERTRUST_MODULE_STATE_SIZE);
  p = PutBytes(p, r->shares, r->sharesLength);
  p = PutBytes(p, r->rights, r->rightsLength);
  if (version == 3) {
    for (int i = 1; i < r->ownerCount; i++) {
      const OwnerTrustStoreOwner* o = &r->owners[i - 1];
      *p++ = 0;
      *p++ = o->state;
      p = PutU16(p, o->length);
      p = PutBytes(p, o->blob, o->length);
    }
  }
  int written = (int)(p - out) + 2;
  if (written != size) {
    NLOG(NLOG_ERR, TAG, "Serialize length mismatch: %i vs %i", written, size);
    return -6;
  }
  PutU16(p, crc16(OWNERTRUST_STORE_CRC_INIT, out + 4, (size_t)(size - 6)));
  return size;
}

int OwnerTrust_Store_Deserialize(OwnerTrustStoreRecord* r, const uint8_t* b, int size) {
  if (r == NULL || b == NULL) return -1;
  if (size < OWNERTRUST_STORE_MIN || size > OWNERTRUST_STORE_MAX) return -2;
  if (memcmp(b, "OTR1", 4) != 0) return -3;
  int version = b[4];
  if (version == 0 || version > 3) return -4;
  int state = b[5];
  if (state > OWNERTRUST_STATE_VERIFIED) return -5;
  int header = HeaderLength(version);
  if (size < header + 2) return -8;
  int count = version == 3 ? b[42] : state != OWNERTRUST_STATE_UNOWNED ? 1 : 0;
  if (version == 3) {
    if (count > OWNERTRUST_OWNERS_MAX) return -12;
    if ((count == 0) != (state == OWNERTRUST_STATE_UNOWNED)) return -13;
  }
  uint32_t k = GetU16(b + 32), c = GetU16(b + 34), m = GetU16(b + 36), s = GetU16(b + 38);
  uint32_t rights = version >= 2 ? GetU16(b + 40) : 0;
  if (m > OWNERTRUST_MODULE_STATE_SIZE) return -6;
  if (k > OWNERTRUST_BLOB_MAX || c > OWNERTRUST_BLOB_MAX) return -7;
  if (rights > OWNERTRUST_ACL_MAX) return -10;
  uint32_t base = (uint32_t)header + k + c + m + s + rights + 2;
  if (version < 3 ? (uint32_t)size != base : (uint32_t)size < base) return -8;
  if (crc16(OWNERTRUST_STORE_CRC_INIT, b + 4, (size_t)(size - 6)) != GetU16(b + size - 2)) return -9;
  if (version == 3 && count > 0) {
    if (k == 0 && c == 0) return -14;
    if (IsZero(b + 16, 16)) return -15;
  }

  OwnerTrustStoreRecord out;
  memset(&out, 0, sizeof out);
  out.state = (uint8_t)state;
  out.sequence = GetU64(b + 8);
  memcpy(out.ownerUuid, b + 16, 16);
  const uint8_t* p = b + header;
  out.keyBlob = k > 0 ? p : NULL;
  out.keyLength = k;
  p += k;
  out.certBlob = c > 0 ? p : NULL;
  out.certLength = c;
  p += c;
  memcpy(out.moduleState, p, m);
  p += m;
  out.shares = s > 0 ? p : NULL;
  out.sharesLength = s;
  p += s;
  out.rights = rights > 0 ? p : NULL;
  out.rightsLength = rights;
  p += rights;
  out.ownerCount = (uint8_t)count;
  if (count > 0) {
    out.firstState = (uint8_t)(version < 3 ? state : c > 0 ? (int)OWNERTRUST_STATE_VERIFIED : (int)OWNERTRUST_STATE_PENDING);
    out.firstBlob = c > 0 ? out.certBlob : out.keyBlob;
    out.firstLength = c > 0 ? c : k;
  }
  if (version == 3) {
    const uint8_t* end = b + size - 2;
    uint8_t seen[16 * OWNERTRUST_OWNERS_MAX];
    int derived = out.firstState;
    for (int i = 1; i < count; i++) {
      if (end - p < 4) return -16;
      if (p[0] != 0) return -17;
      uint8_t ownerState = p[1];
      if (ownerState != OWNERTRUST_STATE_PENDING && ownerState != OWNERTRUST_STATE_VERIFIED) return -18;
      uint32_t length = GetU16(p + 2);
      if (length < 1 || length > OWNERTRUST_BLOB_MAX) return -19;
      if ((uint32_t)(end - p - 4) < length) return -16;
      int rc = CheckOwnerBlob(p + 4, length, out.ownerUuid, seen, i - 1, seen + 16 * (i - 1));
      if (rc != 0) return rc;
      out.owners[i - 1].state = ownerState;
      out.owners[i - 1].blob = p + 4;
      out.owners[i - 1].length = length;
      if (ownerState == OWNERTRUST_STATE_VERIFIED) derived = OWNERTRUST_STATE_VERIFIED;
      p += 4 + length;
    }
    if (p != end) return -8;
    if (count > 0 && derived != state) return -13;
  }
  *r = out;
  return 0;
}

// ---------------------------------------------------------------------------
// files

typedef struct StorePaths {
  char primary[PATH_SIZE];
  char backup[PATH_SIZE];
  char scratch[PATH_SIZE];
  char folder[PATH_SIZE];
} StorePaths;

static int ResolvePaths(StorePaths* p) {
  if (Platform_ResolvePath(OWNERTRUST_STORE_PATH, p->primary, sizeof p->primary) != 0 ||
      Platform_ResolvePath(OWNERTRUST_STORE_BACKUP_PATH, p->backup, sizeof p->backup) != 0 ||
      Platform_ResolvePath(OWNERTRUST_STORE_SCRATCH_PATH, p->scratch, sizeof p->scratch) != 0 ||
      Platform_ResolvePath(PLATFORM_PATH_ETC_TUVO, p->folder, sizeof p->folder) != 0)
    return -1;
  return 0;
}

static int Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The scratch copy is made fresh and owner-only; whatever was left at its
// name (an old scratch copy, a link) is removed first, never written through.
static int WriteScratch(const char* path, const uint8_t* data, int n) {
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (f == NULL) {
    NLOG(NLOG_ERR, TAG, "Could not open \"%s\" for writing: %s", path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  int rc = 0;
  if (fwrite(data, 1, (size_t)n, f) != (size_t)n) {
    NLOG(NLOG_ERR, TAG, "Short write to \"%s\"", path);
    rc = -2;
  } else if (fflush(f) != 0) {
    NLOG(NLOG_ERR, TAG, "fflush(\"%s\") failed: %s", path, strerror(errno));
    rc = -3;
  } else if (fsync(fileno(f)) != 0) {
    NLOG(NLOG_ERR, TAG, "fsync(\"%s\") failed: %s", path, strerror(errno));
    rc = -4;
  }
  fclose(f);
  // A partial copy is of no use to a later load; the space is.
  if (rc != 0) unlink(path);
  return rc;
}

// The previous primary becomes the backup (one rename, so a backup is there
// at every moment), the scratch copy becomes the primary.
static int Promote(const StorePaths* p) {
  if (Exists(p->primary) && rename(p->primary, p->backup) != 0) {
    NLOG(NLOG_ERR, TAG, "Could not demote the primary record: %s", strerror(errno));
    return -6;
  }
  if (rename(p->scratch, p->primary) != 0) {
    NLOG(NLOG_ERR, TAG, "Could not promote the scratch record: %s", strerror(errno));
    return -7;
  }
  int fd = open(p->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return 0;
}

// Version 3 tells the first owner's state by its certificate blob alone: a
// verified first owner without one (a version-2 record of an Account or Team
// key) keeps its key in both places, a pending one's certificate is not
// written, as every change of the ownership record leaves slot 0.
static void NormaliseFirstOwner(OwnerTrustStoreRecord* r) {
  if (r->ownerCount == 0 || VersionFor(r) != 3) return;
  if (r->firstState == OWNERTRUST_STATE_VERIFIED && r->certLength == 0 && r->keyLength > 0) {
    r->certBlob = r->keyBlob;
    r->certLength = r->keyLength;
  } else if (r->firstState != OWNERTRUST_STATE_VERIFIED) {
    r->certBlob = NULL;
    r->certLength = 0;
  }
}

static int SameBytes(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  return na == nb && (na == 0 || memcmp(a, b, na) == 0);
}

// What the next load would take over from the bytes is what was meant to be written.
static int ReadsBackAs(const OwnerTrustStoreRecord* r, const OwnerTrustStoreRecord* back) {
  if (back->state != r->state || back->sequence != r->sequence || back->ownerCount != r->ownerCount ||
      memcmp(back->ownerUuid, r->ownerUuid, 16) != 0 ||
      memcmp(back->moduleState, r->moduleState, OWNERTRUST_MODULE_STATE_SIZE) != 0 ||
      !SameBytes(back->keyBlob, back->keyLength, r->keyBlob, r->keyLength) ||
      !SameBytes(back->certBlob, back->certLength, r->certBlob, r->certLength) ||
      !SameBytes(back->shares, back->sharesLength, r->shares, r->sharesLength) ||
      !SameBytes(back->rights, back->rightsLength, r->rights, r->rightsLength))
    return 0;
  if (r->ownerCount > 0 && back->firstState != r->firstState) return 0;
  for (int i = 1; i < r->ownerCount; i++) {
    const OwnerTrustStoreOwner *a = &r->owners[i - 1], *b = &back->owners[i - 1];
    if (a->state != b->state || !SameBytes(a->blob, a->length, b->blob, b->length)) return 0;
  }
  return 1;
}

int OwnerTrust_Store_Save(OwnerTrustStoreRecord* record) {
  if (record == NULL) return -1;
  OwnerTrustStoreRecord copy = *record;
  copy.sequence = OwnerTrust_Record_Sequence() + 1;
  NormaliseFirstOwner(&copy);
  int size = OwnerTrust_Store_RecordSize(&copy);
  if (size < 0) {
    NLOG(NLOG_ERR, TAG, "Record refused by the size caps: %i", size);
    return -2;
  }
  StorePaths paths;
  if (ResolvePaths(&paths) != 0) return -5;
  uint8_t* bytes = (uint8_t*)WAllocator_Alloc((size_t)size);
  if (bytes == NULL) return -3;
  int n = OwnerTrust_Store_Serialize(&copy, bytes, size);
  if (n < 0) {
    NLOG(NLOG_ERR, TAG, "OwnerTrust_Store_Serialize: %i", n);
    WAllocator_Free(bytes);
    return -4;
  }
  // A record the reader would refuse must never replace one it takes: the
  // files stay as they are and the change is not made.
  OwnerTrustStoreRecord back;
  int rc = OwnerTrust_Store_Deserialize(&back, bytes, n);
  if (rc != 0 || !ReadsBackAs(&copy, &back)) {
    if (rc != 0)
      NLOG(NLOG_ERR, TAG, "The serialised record does not read back (%i) — the stored record is kept", rc);
    else
      NLOG(NLOG_ERR, TAG, "The serialised record reads back differently — the stored record is kept");
    WAllocator_Free(bytes);
    return -4;
  }
  rc = WriteScratch(paths.scratch, bytes, n);
  WAllocator_Free(bytes);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Could not write the scratch record: %i", rc);
    return -5;
  }
  rc = Promote(&paths);
  if (rc != 0) return rc;
  record->sequence = copy.sequence;
  OwnerTrust_Record_Saved(copy.sequence);
  return 0;
}

int OwnerTrust_Store_Reset(void) {
  OwnerTrustStoreRecord record;
  OwnerTrust_Store_RecordDefault(&record);
  int rc = OwnerTrust_Store_Save(&record);
  if (rc != 0) NLOG(NLOG_ERR, TAG, "Reset could not be persisted: %i", rc);
  return rc;
}

// Whole regular file of a plausible size into buffer: its size, or -1.
static int ReadCandidate(const char* path, uint8_t* buffer) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= OWNERTRUST_STORE_MIN &&
      st.st_size <= OWNERTRUST_STORE_MAX) {
    ssize_t got = 0, want = (ssize_t)st.st_size;
    while (got < want) {
      ssize_t r = read(fd, buffer + got, (size_t)(want - got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    if (got == want) n = (int)want;
  }
  close(fd);
  return n;
}

void OwnerTrust_Store_DisposeBuffer(uint8_t* buffer) { WAllocator_Free(buffer); }

int OwnerTrust_Store_Load(OwnerTrustStoreRecord* out, uint8_t** buffer) {
  if (out == NULL || buffer == NULL) return -1;
  *buffer = NULL;
  StorePaths paths;
  if (ResolvePaths(&paths) != 0) return 1;
  uint8_t* work = (uint8_t*)WAllocator_Alloc(OWNERTRUST_STORE_MAX);
  if (work == NULL) return -2;
  uint8_t* kept = (uint8_t*)WAllocator_Alloc(OWNERTRUST_STORE_MAX);
  if (kept == NULL) {
    WAllocator_Free(work);
    return -3;
  }
  const char* files[3] = {paths.primary, paths.backup, paths.scratch};
  int chosen = -1;
  OwnerTrustStoreRecord candidate;
  for (int i = 0; i < 3; i++) {
    int n = ReadCandidate(files[i], work);
    if (n < 0) continue;
    OwnerTrustStoreRecord r;
    int rc = OwnerTrust_Store_Deserialize(&r, work, n);
    if (rc != 0) {
      NLOG(NLOG_WRN, TAG, "Discarding \"%s\": invalid record (%i)", files[i], rc);
      continue;
    }
    // A tie keeps the earlier file.
    if (chosen < 0 || r.sequence > candidate.sequence) {
      memcpy(kept, work, (size_t)n);
      OwnerTrust_Store_Deserialize(&candidate, kept, n);
      chosen = i;
    }
  }
  WAllocator_Free(work);
  if (chosen < 0) {
    WAllocator_Free(kept);
    return 1;
  }
  OwnerTrust_Record_SetSequence(candidate.sequence);
  if (chosen == 0) {
    unlink(paths.scratch);
  } else {
    NLOG(NLOG_WRN, TAG, "Recovering the store from \"%s\" (sequence %llu)", files[chosen],
         (unsigned long long)candidate.sequence);
    int rc;
    if (chosen == 2) {
      rc = Promote(&paths);
    } else {
      rc = OwnerTrust_Store_Save(&candidate);
      if (rc == 0) unlink(paths.scratch);
    }
    if (rc != 0) {
      NLOG(NLOG_ERR, TAG, "Self-heal failed: %i — scheduling a retry", rc);
      OwnerTrust_Record_SchedulePersist(rc);
    }
  }
  *out = candidate;
  *buffer = kept;
  return 0;
}
