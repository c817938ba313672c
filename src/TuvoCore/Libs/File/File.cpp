#include "File/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "WStackRun/WStackRun.h"
#include "hex/hex.h"
#include "md5/md5.h"
#include "strlib/strlib.h"

// Copies the resolved form of path into out (two resolved paths are needed at once
// for renames and copies, and g_FolderBuffer holds only one).
static void resolveInto(const char* path, char out[FOLDER_BUFFER_SIZE]) {
  snprintf(out, FOLDER_BUFFER_SIZE, "%s", Folder_GetFullPath(path));
}

int File_Open(FILE** out, const char* path, const char* mode) {
  if (out == NULL) return -1;
  *out = NULL;
  if (path == NULL || mode == NULL) return -1;
  const char* full = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("File_Open", full);
  FILE* f = fopen(full, mode);
  if (f == NULL) return -1;
  *out = f;
  return 0;
}

void File_Close(FILE* stream) {
  if (stream == NULL) return;
  fflush(stream);
  fclose(stream);
}

int File_Exist(const char* path) {
  if (path == NULL) return 0;
  struct stat st;
  return stat(Folder_GetFullPath(path), &st) == 0 ? 1 : 0;
}

void File_SetPosition(FILE* stream, int offset) {
  if (stream != NULL) fseek(stream, offset, SEEK_SET);
}

uint32_t File_GetSize(FILE* stream) {
  if (stream == NULL) return 0;
  long size = -1;
  if (fseek(stream, 0, SEEK_END) == 0) size = ftell(stream);
  fseek(stream, 0, SEEK_SET);
  return size > 0 ? (uint32_t)size : 0;
}

int File_Read(FILE* stream, void* buffer, int length) {
  if (stream == NULL || buffer == NULL || length < 0) {
    errno = -2;
    return -1;
  }
  size_t n = fread(buffer, 1, (size_t)length, stream);
  if (n == 0 && length > 0) {
    if (ferror(stream)) {
      errno = -2;
      return -1;
    }
    if (feof(stream)) errno = -7;
  }
  return (int)n;
}

int File_ReadAll(FILE* stream, void* buffer, int maximum) {
  if (stream == NULL) return -1;
  if (fseek(stream, 0, SEEK_END) != 0) return -1;
  long size = ftell(stream);
  if (size < 0 || fseek(stream, 0, SEEK_SET) != 0) return -1;
  if (buffer == NULL) return 1;
  if (size == 0 || maximum <= 0) return 0;
  size_t want = (size_t)size < (size_t)maximum ? (size_t)size : (size_t)maximum;
  size_t got = 0;
  while (got < want) {
    size_t n = fread((char*)buffer + got, 1, want - got, stream);
    if (n == 0) {
      if (ferror(stream)) return -2;
      break;  // the file shrank; what was read is the result
    }
    got += n;
  }
  return (int)got;
}

// Whole-file read into a heap block of size + extra bytes; NULL on any failure.
static char* readWhole(const char* path, const char* mode, uint32_t maximum, uint32_t extra, uint32_t* outSize,
                       int logOpen) {
  if (outSize != NULL) *outSize = 0;
  FILE* f = NULL;
  if (File_Open(&f, path, mode) != 0) {
    if (logOpen) NLOG(NLOG_ERR, "File", "Failed to open file: \"%s\"", path);
    return NULL;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0 || (uint64_t)size > maximum || (uint64_t)size + extra > 0x7FFFFFFFull) {
    fclose(f);
    return NULL;
  }
  char* block = (char*)WAllocator_Alloc((size_t)size + extra);
  if (block == NULL) {
    fclose(f);
    return NULL;
  }
  size_t got = 0;
  while (got < (size_t)size) {
    size_t n = fread(block + got, 1, (size_t)size - got, f);
    if (n == 0) break;
    got += n;
  }
  fclose(f);
  if (got != (size_t)size) {
    WAllocator_Free(block);
    return NULL;
  }
  if (outSize != NULL) *outSize = (uint32_t)size;
  return block;
}

void* File_ReadAllToHeap(const char* path, uint32_t maximum, uint32_t* outSize) {
  if (outSize != NULL) *outSize = 0;
  if (path == NULL || maximum == 0) return NULL;
  uint32_t size = 0;
  char* block = readWhole(path, "rb", maximum, 0, &size, 0);
  if (block != NULL && size == 0) {
    WAllocator_Free(block);
    return NULL;
  }
  if (block != NULL && outSize != NULL) *outSize = size;
  return block;
}

void* File_ReadRegularToHeap(const char* path, uint32_t maximum, uint32_t* outSize) {
  if (outSize != NULL) *outSize = 0;
  if (path == NULL || maximum == 0) return NULL;
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  char* block = NULL;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (uint64_t)st.st_size <= maximum)
    block = (char*)WAllocator_Alloc((size_t)st.st_size);
  size_t got = 0;
  while (block != NULL && got < (size_t)st.st_size) {
    ssize_t n = read(fd, block + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (block != NULL && got != (size_t)st.st_size) {
    WAllocator_Free(block);
    block = NULL;
  }
  if (block != NULL && outSize != NULL) *outSize = (uint32_t)got;
  return block;
}

static char* readText(const char* path, int logOpen) {
  if (path == NULL) return NULL;
  uint32_t size = 0;
  char* text = readWhole(path, "r", 0x7FFFFFFE, 1, &size, logOpen);
  if (text != NULL) text[size] = 0;
  return text;
}

char* File_ReadPathToString(const char* path) { return readText(path, 1); }

char* File_LoadString(const char* path) { return readText(path, 0); }

int File_WriteAll(FILE* stream, const void* data, int length) {
  if (stream == NULL || (data == NULL && length > 0) || length < 0) return -1;
  int done = 0;
  while (done < length) {
    size_t n = fwrite((const char*)data + done, 1, (size_t)(length - done), stream);
    if (n == 0) return -1;
    done += (int)n;
  }
  return done;
}

int File_WriteStringToPath(const char* path, const char* text, int append) {
  if (path == NULL || text == NULL) return -1;
  FILE* f = NULL;
  if (File_Open(&f, path, append == 1 ? "a" : "w") != 0) return -1;
  size_t n = strlen(text);
  size_t w = n > 0 ? fwrite(text, 1, n, f) : 0;
  // A full disk is seen only when the buffered bytes reach the file.
  int flushed = fflush(f);
  int closed = fclose(f);
  return (w != n || flushed != 0 || closed != 0) ? -2 : 0;
}

int File_Remove(const char* path) {
  if (path == NULL) return -1;
  const char* full = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("File_Remove", full);
  return remove(full) == 0 ? 0 : -1;
}

int File_Rename(const char* from, const char* to) {
  if (from == NULL || to == NULL) return -1;
  char a[FOLDER_BUFFER_SIZE], b[FOLDER_BUFFER_SIZE];
  resolveInto(from, a);
  resolveInto(to, b);
  WStackRun_GuardFilesystem("File_Rename", a);
  int r = rename(a, b);
  if (r != 0) {
    NLOG(NLOG_ERR, "File", "Rename failed: %s", strerror(errno));
    return r;
  }
  return 0;
}

int File_Move(const char* from, const char* to) { return File_Rename(from, to); }

int File_Copy(const char* from, const char* to) {
  if (from == NULL || to == NULL) return -1;
  FILE* src = NULL;
  if (File_Open(&src, from, "r") != 0) return -1;
  char dest[FOLDER_BUFFER_SIZE], aside[FOLDER_BUFFER_SIZE + 8];
  resolveInto(to, dest);
  snprintf(aside, sizeof(aside), "%s%s", dest, ".tmp");
  // Keep the previous destination aside until the copy is known to be whole.
  File_Rename(dest, aside);
  FILE* dst = NULL;
  if (File_Open(&dst, dest, "w") != 0) {
    fclose(src);
    File_Rename(aside, dest);
    return -2;
  }
  long size = -1;
  if (fseek(src, 0, SEEK_END) == 0) size = ftell(src);
  fseek(src, 0, SEEK_SET);
  int result = 0;
  if (size < 0) {
    NLOG(NLOG_ERR, "File", "Read from file \"%s\" failed! (%i)", from, 0);
    result = -4;
  }
  char chunk[4096];
  long copied = 0;
  while (result == 0 && copied < size) {
    size_t want = (size_t)(size - copied) < sizeof(chunk) ? (size_t)(size - copied) : sizeof(chunk);
    size_t n = fread(chunk, 1, want, src);
    if (n == 0) {
      NLOG(NLOG_ERR, "File", "Read from file \"%s\" failed! (%i)", from, (int)copied);
      result = -4;
      break;
    }
    size_t w = 0;
    while (w < n) {
      size_t m = fwrite(chunk + w, 1, n - w, dst);
      if (m == 0) break;
      w += m;
    }
    if (w < n) {
      NLOG(NLOG_ERR, "File", "Write to file \"%s\" failed! (%i)", to, (int)copied);
      result = -3;
      break;
    }
    copied += (long)n;
  }
  fclose(src);
  // Buffered bytes that cannot reach the file (a full disk) make the copy incomplete.
  int flushed = fflush(dst);
  int closed = fclose(dst);
  if (result == 0 && (flushed != 0 || closed != 0)) {
    NLOG(NLOG_ERR, "File", "Write to file \"%s\" failed! (%i)", to, (int)copied);
    result = -3;
  }
  if (result == -3 || result == -4) {
    NLOG(NLOG_ERR, "File", "File_Copy failed, attempting to remove incomplete destination file: \"%s\"", to);
    remove(dest);
    File_Rename(aside, dest);
  }
  return result;
}

// The end of a hash: a file opened for it is closed, a caller's stream goes back
// to where it was.
static void hashDone(FILE* f, FILE* stream, long position) {
  if (stream == NULL) {
    fclose(f);
  } else {
    clearerr(stream);
    fseek(stream, position < 0 ? 0 : position, SEEK_SET);
  }
}

int File_Hash(FILE* stream, const char* path, uint8_t digest[16]) {
  if (digest == NULL) return -1;
  FILE* f = stream;
  if (f == NULL) {
    if (path == NULL) return -1;
    if (File_Open(&f, path, "rb") != 0) return -2;
  }
  long position = stream != NULL ? ftell(stream) : 0;
  if (fseek(f, 0, SEEK_SET) != 0) {
    if (stream == NULL) fclose(f);
    return -3;
  }
  MD5_Context md5;
  MD5_Init(&md5);
  uint8_t chunk[8192];
  for (;;) {
    size_t n = fread(chunk, 1, sizeof(chunk), f);
    if (n > 0) MD5_Update(&md5, chunk, n);
    if (n < sizeof(chunk)) {
      if (ferror(f)) {
        uint8_t discard[16];
        MD5_Final(discard, &md5);
        hashDone(f, stream, position);
        return -5;
      }
      break;
    }
  }
  MD5_Final(digest, &md5);
  hashDone(f, stream, position);
  return 0;
}

int File_Validate(FILE* stream, const uint8_t* expected, const char* expectedHex) {
  uint8_t digest[16];
  if (stream == NULL || File_Hash(stream, NULL, digest) != 0) return -1;
  uint8_t want[16];
  if (expectedHex != NULL) {
    memset(want, 0, sizeof(want));
    if (hex_parse(expectedHex, 0, want, 16) != 16) return 1;
  } else if (expected != NULL) {
    memcpy(want, expected, 16);
  } else {
    return 1;
  }
  return memcmp(digest, want, 16) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// atomic replace

void File_SyncParentDirectory(const char* path) {
  if (path == NULL) return;
  char folder[FOLDER_BUFFER_SIZE];
  resolveInto(path, folder);
  char* slash = strrchr(folder, '/');
  if (slash == NULL) {
    snprintf(folder, sizeof(folder), ".");
  } else if (slash == folder) {
    folder[1] = 0;
  } else {
    *slash = 0;
  }
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int File_OpenPrivateNew(FILE** out, const char* path) {
  if (out == NULL) return -1;
  *out = NULL;
  if (path == NULL) return -1;
  const char* full = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("File_OpenPrivateNew", full);
  // O_EXCL with O_CREAT never follows a link at the path: a planted link makes
  // the open fail instead of writing the secret where the link points.
  int fd = open(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  fchmod(fd, 0600);  // whatever the umask
  FILE* f = fdopen(fd, "wb");
  if (f == NULL) {
    close(fd);
    return -1;
  }
  *out = f;
  return 0;
}

static int writeAtomic(const char* path, const char* scratch, const void* data, int64_t length, int secret) {
  if (path == NULL || scratch == NULL || length < 0 || (data == NULL && length > 0)) return -1;
  FILE* f = NULL;
  // The scratch copy is made fresh: a leftover (or planted) entry is removed
  // first, so a link at the scratch name is neither written through nor
  // renamed into place (a folder there is left, and the open fails).
  struct stat st;
  if (secret || (lstat(Folder_GetFullPath(scratch), &st) == 0 && !S_ISDIR(st.st_mode))) File_Remove(scratch);
  if ((secret ? File_OpenPrivateNew(&f, scratch) : File_Open(&f, scratch, "wb")) != 0) {
    NLOG(NLOG_ERR, "File", "File_WriteAtomic: could not open \"%s\": %s", scratch, strerror(errno));
    return -2;
  }
  if (length > 0) {
    int64_t done = 0;
    while (done < length) {
      size_t n = fwrite((const char*)data + done, 1, (size_t)(length - done), f);
      if (n == 0) break;
      done += (int64_t)n;
    }
    if (done < length) {
      NLOG(NLOG_ERR, "File", "File_WriteAtomic: short write to \"%s\"", scratch);
      fclose(f);
      File_Remove(scratch);
      return -3;
    }
  }
  if (fflush(f) != 0) {
    NLOG(NLOG_ERR, "File", "File_WriteAtomic: fflush(\"%s\") failed: %s", scratch, strerror(errno));
    fclose(f);
    File_Remove(scratch);
    return -4;
  }
  if (fsync(fileno(f)) != 0) {
    NLOG(NLOG_ERR, "File", "File_WriteAtomic: fsync(\"%s\") failed: %s", scratch, strerror(errno));
    fclose(f);
    File_Remove(scratch);
    return -5;
  }
  if (fclose(f) != 0) {
    File_Remove(scratch);
    return -4;
  }
  if (File_Rename(scratch, path) != 0) {
    File_Remove(scratch);
    return -6;
  }
  File_SyncParentDirectory(path);
  return 0;
}

int File_WriteAtomicAs(const char* path, const char* scratch, const void* data, int64_t length) {
  return writeAtomic(path, scratch, data, length, 0);
}

// A scratch name always fits one folder entry: when "<base>.tmp" would pass the
// limit, the base is cut on a whole UTF-8 character and a digest of the whole
// base keeps names of different files apart ("<cut>~<16 hex>.tmp").
int File_ScratchName(const char* path, int dropExtension, char* out, size_t size) {
  if (path == NULL || out == NULL) return -1;
  size_t n = strlen(path);
  if (n < 1 || n > FILE_ATOMIC_PATH_MAX) return -1;
  const char* slash = strrchr(path, '/');
  const char* name = slash != NULL ? slash + 1 : path;
  size_t baseLength = n;
  if (dropExtension) {
    const char* dot = strrchr(name, '.');
    if (dot != NULL) baseLength = (size_t)(dot - path);
  }
  size_t nameLength = baseLength - (size_t)(name - path);
  // A name the file system refuses anyway keeps the plain form: its replace
  // fails at the scratch copy, before anything is written.
  if (nameLength + 4 <= FILE_NAME_LIMIT || n - (size_t)(name - path) > FILE_NAME_LIMIT) {
    int w = snprintf(out, size, "%.*s.tmp", (int)baseLength, path);
    return w > 0 && (size_t)w < size ? 0 : -1;
  }
  uint8_t digest[MD5_DIGEST_SIZE];
  if (MD5_Hash(name, nameLength, digest) != 0) return -1;
  size_t keep = strWholeChars(name, FILE_NAME_LIMIT - 4 - 1 - 16);
  int w = snprintf(out, size, "%.*s~%02x%02x%02x%02x%02x%02x%02x%02x.tmp", (int)((size_t)(name - path) + keep), path,
                   digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
  return w > 0 && (size_t)w < size ? 0 : -1;
}

int File_WriteAtomicPrivate(const char* path, const void* data, int64_t length) {
  if (path == NULL || length < 0 || (data == NULL && length > 0)) return -1;
  char scratch[FILE_ATOMIC_PATH_MAX + 8];
  if (File_ScratchName(path, 0, scratch, sizeof scratch) != 0) return -1;
  return writeAtomic(path, scratch, data, length, 1);
}

int File_WriteAtomic(const char* path, const void* data, int64_t length) {
  if (path == NULL || length < 0 || (data == NULL && length > 0)) return -1;
  char scratch[FILE_ATOMIC_PATH_MAX + 8];
  if (File_ScratchName(path, 1, scratch, sizeof scratch) != 0) return -1;
  if (strcmp(scratch, path) == 0) return -1;
  return File_WriteAtomicAs(path, scratch, data, length);
}

int File_WriteAtomicTmp(const char* path, const void* data, int64_t length) {
  if (path == NULL || length < 0 || (data == NULL && length > 0)) return -1;
  char scratch[FILE_ATOMIC_PATH_MAX + 8];
  if (File_ScratchName(path, 0, scratch, sizeof scratch) != 0) return -1;
  return File_WriteAtomicAs(path, scratch, data, length);
}

int File_RecoverTmp(const char* path) {
  char scratch[FILE_ATOMIC_PATH_MAX + 8];
  if (File_ScratchName(path, 0, scratch, sizeof scratch) != 0) return -1;
  if (File_Exist(path)) return 0;
  // Only a regular file was ever written there: a link would be promoted into
  // the file's place.
  struct stat st;
  if (lstat(Folder_GetFullPath(scratch), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (File_Rename(scratch, path) != 0) return -2;
  File_SyncParentDirectory(path);
  NLOG(NLOG_WRN, "File", "File_RecoverTmp: \"%s\" was missing — promoted its complete scratch copy", path);
  return 1;
}

int File_Executable(const char* path) {
  if (path == NULL) return -1;
  return chmod(Folder_GetFullPath(path), 0700) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// fixed-width fields, most significant byte first

static int writeBE(FILE* stream, uint64_t value, int width) {
  if (stream == NULL) return -1;
  uint8_t b[8];
  for (int i = 0; i < width; i++) b[i] = (uint8_t)(value >> (8 * (width - 1 - i)));
  return fwrite(b, 1, (size_t)width, stream) == (size_t)width ? width : -1;
}

static int readBE(FILE* stream, uint64_t* value, int width) {
  if (stream == NULL || value == NULL) return -1;
  uint8_t b[8];
  if (fread(b, 1, (size_t)width, stream) != (size_t)width) return -1;
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = (v << 8) | b[i];
  *value = v;
  return width;
}

int File_WriteUInt8(FILE* stream, uint8_t value) { return writeBE(stream, value, 1); }
int File_WriteInt8(FILE* stream, int8_t value) { return writeBE(stream, (uint8_t)value, 1); }
int File_WriteUInt16(FILE* stream, uint16_t value) { return writeBE(stream, value, 2); }
int File_WriteInt16(FILE* stream, int16_t value) { return writeBE(stream, (uint16_t)value, 2); }
int File_WriteUInt32(FILE* stream, uint32_t value) { return writeBE(stream, value, 4); }
int File_WriteInt32(FILE* stream, int32_t value) { return writeBE(stream, (uint32_t)value, 4); }
int File_WriteUInt64(FILE* stream, uint64_t value) { return writeBE(stream, value, 8); }
int File_WriteInt64(FILE* stream, int64_t value) { return writeBE(stream, (uint64_t)value, 8); }
int File_WriteFloat(FILE* stream, float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  return writeBE(stream, bits, 4);
}
int File_WriteDouble(FILE* stream, double value) {
  uint64_t bits;
  memcpy(&bits, &value, 8);
  return writeBE(stream, bits, 8);
}

#define FILE_READ_AS(T, width)                   \
  uint64_t v = 0;                                \
  int r = readBE(stream, &v, width);             \
  if (r < 0 || value == NULL) return -1;         \
  *value = (T)v;                                 \
  return r

int File_ReadUInt8(FILE* stream, uint8_t* value) { FILE_READ_AS(uint8_t, 1); }
int File_ReadInt8(FILE* stream, int8_t* value) { FILE_READ_AS(int8_t, 1); }
int File_ReadUInt16(FILE* stream, uint16_t* value) { FILE_READ_AS(uint16_t, 2); }
int File_ReadInt16(FILE* stream, int16_t* value) { FILE_READ_AS(int16_t, 2); }
int File_ReadUInt32(FILE* stream, uint32_t* value) { FILE_READ_AS(uint32_t, 4); }
int File_ReadInt32(FILE* stream, int32_t* value) { FILE_READ_AS(int32_t, 4); }
int File_ReadUInt64(FILE* stream, uint64_t* value) { FILE_READ_AS(uint64_t, 8); }
int File_ReadInt64(FILE* stream, int64_t* value) { FILE_READ_AS(int64_t, 8); }
int File_ReadFloat(FILE* stream, float* value) {
  uint64_t v = 0;
  if (value == NULL || readBE(stream, &v, 4) < 0) return -1;
  uint32_t bits = (uint32_t)v;
  memcpy(value, &bits, 4);
  return 4;
}
int File_ReadDouble(FILE* stream, double* value) {
  uint64_t v = 0;
  if (value == NULL || readBE(stream, &v, 8) < 0) return -1;
  memcpy(value, &v, 8);
  return 8;
}

int File_WriteString(FILE* stream, const char* text) {
  if (stream == NULL || text == NULL) return -1;
  size_t n = strlen(text) + 1;
  return fwrite(text, 1, n, stream) == n ? (int)n : -1;
}

int File_ReadString(FILE* stream, char* buffer, int n) {
  if (stream == NULL || buffer == NULL || n < 0) return -1;
  size_t got = n > 0 ? fread(buffer, 1, (size_t)n, stream) : 0;
  buffer[got] = 0;
  return got > 0 ? (int)got : -1;
}

int File_EndTornLine(int fd, const char* ending) {
  if (fd < 0 || ending == NULL) return -1;
  size_t len = strlen(ending);
  char tail[8];
  if (len == 0 || len > sizeof tail) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
  size_t have = (uint64_t)st.st_size < len ? (size_t)st.st_size : len;
  ssize_t n;
  do n = pread(fd, tail, have, st.st_size - (off_t)have);
  while (n < 0 && errno == EINTR);
  if (n != (ssize_t)have) return -1;
  if (tail[have - 1] == '\n' || (have == len && memcmp(tail, ending, len) == 0)) return 0;
  // The part of the ending that made it before the cut (CR of CR LF).
  size_t done = 0;
  for (size_t k = len - 1; k > 0; k--) {
    if (k <= have && memcmp(tail + have - k, ending, k) == 0) {
      done = k;
      break;
    }
  }
  const char* rest = ending + done;
  size_t left = len - done;
  while (left > 0) {
    ssize_t w = write(fd, rest, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    rest += w;
    left -= (size_t)w;
  }
  return 1;
}
