#include "FileEEPROM/FileEEPROM.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

#define TAG "FileEEPROM"
#define FILEEEPROM_RETRIES 10
#define FILEEEPROM_FILL_CHUNK 16
#define FILEEEPROM_FORMAT_CHUNK 64
#define FILEEEPROM_MAX_LENGTH 0x7FFFFFFFu

int FileEEPROM_Initialize(FileEEPROM* record, const char* path) {
  if (record == NULL) return -1;
  record->path = NULL;
  record->file = NULL;
  record->size = 0;
  if (path == NULL) return -1;
  record->path = strdup_(path);
  if (record->path == NULL) return -1;
  int result = FileEEPROM_Open(record);
  if (result < 0) {
    // A failed initialisation leaves nothing to dispose.
    WAllocator_Free(record->path);
    record->path = NULL;
    return -2;
  }
  return result;
}

int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out) {
  if (out == NULL) return -1;
  FileEEPROM* record = (FileEEPROM*)WAllocator_Alloc(sizeof(FileEEPROM));
  if (record == NULL) return -1;
  int result = FileEEPROM_Initialize(record, path);
  if (result < 0) {
    FileEEPROM_Dispose(record);
    WAllocator_Free(record);
    return result == -1 ? -1 : -2;
  }
  *out = record;
  return result;
}

int FileEEPROM_Open(FileEEPROM* record) {
  if (record == NULL || record->path == NULL) return -1;
  if (record->file != NULL) return 0;
  const char* resolved = Folder_GetFullPath(record->path);
  // Opened without following a link in the file's place: the store is written in place.
  int fd = open(resolved, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* file = fd >= 0 ? fdopen(fd, "r+b") : NULL;
  if (file == NULL && fd >= 0) close(fd);
  if (file == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to open %s", resolved);
    return -1;
  }
  record->file = file;
  fseeko(file, 0, SEEK_END);
  off_t end = ftello(file);
  record->size = end > 0 ? (uint64_t)end : 0;
  return record->size == 0 ? 1 : 0;
}

void FileEEPROM_SetPosition(FileEEPROM* record, uint32_t offset) {
  if (record == NULL || record->file == NULL) return;
  fseeko(record->file, (off_t)offset, SEEK_SET);
}

int FileEEPROM_Read(FileEEPROM* record, uint32_t offset, void* buffer, uint32_t length) {
  if (record == NULL || record->file == NULL) return -1;
  if (buffer == NULL && length > 0) return -4;
  if (length > FILEEEPROM_MAX_LENGTH) {
    NLOG(NLOG_ERR, TAG, "FileEEPROM_Read: length %u too large", length);
    return -2;
  }
  if (length > 0) memset(buffer, 0, length);

  if (record->size <= 0xFFFFFFFFu) {
    if ((uint64_t)offset >= record->size) {
      // Someone may have lengthened the file since we last looked.
      struct stat st;
      if (stat(Folder_GetFullPath(record->path), &st) != 0) return -2;
      record->size = st.st_size > 0 ? (uint64_t)st.st_size : 0;
      if ((uint64_t)offset >= record->size) return -2;
    }
    if ((uint64_t)offset + length > record->size) length = (uint32_t)(record->size - offset);
  }

  if (fseeko(record->file, (off_t)offset, SEEK_SET) != 0) return -4;
  uint8_t* out = (uint8_t*)buffer;
  uint32_t done = 0;
  int idle = 0;
  while (done < length) {
    size_t n = fread(out + done, 1, length - done, record->file);
    done += (uint32_t)n;
    if (done >= length) break;
    if (ferror(record->file)) {
      clearerr(record->file);
      return -4;
    }
    if (feof(record->file)) break;
    if (n == 0) {
      if (++idle >= FILEEEPROM_RETRIES) return -3;
    } else {
      idle = 0;
    }
  }
  return (int)done;
}

int FileEEPROM_Write(FileEEPROM* record, uint32_t offset, const void* data, uint32_t length) {
  if (record == NULL || record->file == NULL) {
    NLOG(NLOG_ERR, TAG, "FileEEPROM_Write failed: File not opened!");
    return -1;
  }
  if (length > FILEEEPROM_MAX_LENGTH) {
    NLOG(NLOG_ERR, TAG, "FileEEPROM_Write: length %u too large", length);
    return -3;
  }
  if (record->size <= 0xFFFFFFFFu && (uint64_t)offset > record->size) {
    int r = FileEEPROM_Format(record, (uint32_t)record->size, (uint32_t)(offset - record->size));
    if (r < 0) return r == -2 ? -3 : r;
    record->size = offset;
  }

  if (fseeko(record->file, (off_t)offset, SEEK_SET) != 0) return -3;
  static const uint8_t zeros[FILEEEPROM_FILL_CHUNK] = {0};
  const uint8_t* in = (const uint8_t*)data;
  uint32_t done = 0;
  int idle = 0;
  while (done < length) {
    uint32_t chunk = length - done;
    const uint8_t* from;
    if (in != NULL) {
      from = in + done;
    } else {
      from = zeros;
      if (chunk > FILEEEPROM_FILL_CHUNK) chunk = FILEEEPROM_FILL_CHUNK;
    }
    size_t n = fwrite(from, 1, chunk, record->file);
    if (ferror(record->file)) {
      clearerr(record->file);
      return -3;
    }
    if (n == 0) {
      if (++idle > FILEEEPROM_RETRIES) return -2;
      continue;
    }
    done += (uint32_t)n;
  }
  if ((uint64_t)offset + done > record->size) record->size = (uint64_t)offset + done;
  if (fflush(record->file) != 0) {
    clearerr(record->file);
    return -3;
  }
  return (int)done;
}

int FileEEPROM_Format(FileEEPROM* record, uint32_t offset, uint32_t length) {
  if (record == NULL || record->file == NULL) return -1;
  if (fseeko(record->file, (off_t)offset, SEEK_SET) != 0) return -2;
  record->size = (uint64_t)offset + length;
  static const uint8_t zeros[FILEEEPROM_FORMAT_CHUNK] = {0};
  uint32_t done = 0;
  while (done < length) {
    uint32_t chunk = length - done;
    if (chunk > FILEEEPROM_FORMAT_CHUNK) chunk = FILEEEPROM_FORMAT_CHUNK;
    size_t n = fwrite(zeros, 1, chunk, record->file);
    if (n == 0 || ferror(record->file)) {
      clearerr(record->file);
      return -2;
    }
    done += (uint32_t)n;
  }
  int fd = fileno(record->file);
  if (fflush(record->file) != 0) {
    clearerr(record->file);
    return -2;
  }
  fsync(fd);
  struct stat st;
  if (fstat(fd, &st) == 0 && (uint64_t)st.st_size > record->size) {
    if (ftruncate(fd, (off_t)record->size) != 0) {
      NLOG(NLOG_ERR, TAG, "FileEEPROM_Format: ftruncate(%s, %u) failed", record->path, (unsigned)record->size);
      return -3;
    }
    fflush(record->file);
    fsync(fd);
  }
  return 0;
}

void FileEEPROM_Flush(FileEEPROM* record) {
  if (record == NULL || record->file == NULL) return;
  fflush(record->file);
  fsync(fileno(record->file));
}

void FileEEPROM_Close(FileEEPROM* record) {
  if (record == NULL || record->file == NULL) return;
  FileEEPROM_Flush(record);
  fclose(record->file);
  record->file = NULL;
}

void FileEEPROM_Dispose(FileEEPROM* record) {
  if (record == NULL) return;
  FileEEPROM_Close(record);
  WAllocator_Free(record->path);
  record->path = NULL;
  record->size = 0;
}

void FileEEPROM_DisposePtr(FileEEPROM** record) {
  if (record == NULL || *record == NULL) return;
  FileEEPROM_Dispose(*record);
  WAllocator_Free(*record);
  *record = NULL;
}
