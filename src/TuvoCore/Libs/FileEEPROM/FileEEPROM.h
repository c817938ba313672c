#pragma once
// A file used like an EEPROM: read and written at byte offsets. Bytes the file
// does not hold read as zero; a write past the end zero-fills the gap. The path
// is resolved under the storage root (Folder_GetFullPath). The file stays open
// for the record's life and the record tracks its length, so ordinary reads and
// writes cost one seek and one transfer; only Format and Flush pay for fsync.
// Log tag: "FileEEPROM".
#include <cstdint>
#include <cstdio>

typedef struct FileEEPROM {
  char* path;     // copy of the path passed in
  FILE* file;     // opened for update; NULL while closed
  uint64_t size;  // file length as last known to the record
} FileEEPROM;

// Copies the path and opens the file: 0 opened with content, 1 opened empty
// (created when missing), -1 the path cannot be copied, -2 the file cannot be
// opened. After a failure the record holds nothing (disposing it is harmless).
int FileEEPROM_Initialize(FileEEPROM* record, const char* path);
// Allocates and initialises a record into *out: 0 or 1 as above; -1 no memory,
// -2 the file cannot be opened (nothing stored, memory freed).
int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out);
// 0 when already open or opened with content, 1 opened empty, -1 failed (logged).
int FileEEPROM_Open(FileEEPROM* record);
void FileEEPROM_SetPosition(FileEEPROM* record, uint32_t offset);
// Fills buffer with length zero bytes, then reads what the file holds there.
// Bytes read; -1 not open, -2 offset at or past the end (or the length cannot
// be checked), -3 the file keeps giving nothing, -4 read error.
int FileEEPROM_Read(FileEEPROM* record, uint32_t offset, void* buffer, uint32_t length);
// Writes data (NULL: zero bytes) at offset, zero-filling any gap before it.
// Bytes written (the length); -1 not open, -2 the file keeps taking nothing,
// -3 write error or a length that cannot be reported.
int FileEEPROM_Write(FileEEPROM* record, uint32_t offset, const void* data, uint32_t length);
// Writes length zero bytes at offset and makes offset + length the file's length
// (a longer file is cut). 0; -1 not open, -2 write error, -3 truncate failed.
int FileEEPROM_Format(FileEEPROM* record, uint32_t offset, uint32_t length);
// Flushes the stream and syncs the file to the storage device; nothing when closed.
void FileEEPROM_Flush(FileEEPROM* record);
void FileEEPROM_Close(FileEEPROM* record);
void FileEEPROM_Dispose(FileEEPROM* record);
void FileEEPROM_DisposePtr(FileEEPROM** record);
