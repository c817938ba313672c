#pragma once
// File helpers. Every path is resolved through Folder_GetFullPath (relative paths
// under the storage root, absolute ones as they are). Errors log under "File".
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define FILE_ATOMIC_PATH_MAX 1019  // longest path an atomic replace accepts
#define FILE_NAME_LIMIT 255        // longest name of one folder entry

// Opens the resolved path with a standard mode text. 0 and *out, or -1.
int File_Open(FILE** out, const char* path, const char* mode);
// Flushes and closes; NULL is ignored.
void File_Close(FILE* stream);
// 1 when the resolved path exists, else 0.
int File_Exist(const char* path);
void File_SetPosition(FILE* stream, int offset);
// The file length; the position is left at 0.
uint32_t File_GetSize(FILE* stream);
// One read: the count (errno -7 when nothing was read at end of file), -1 on a
// read error (errno -2).
int File_Read(FILE* stream, void* buffer, int length);
// From the start, min(file length, maximum) bytes: the count (0 empty file),
// -1 length unknown, -2 read error, 1 NULL buffer.
int File_ReadAll(FILE* stream, void* buffer, int maximum);
// Whole file ("rb") in a new heap block (not NUL-terminated) when its length is
// 1..maximum; NULL otherwise. *outSize is 0 except on success. Caller frees.
void* File_ReadAllToHeap(const char* path, uint32_t maximum, uint32_t* outSize);
// As File_ReadAllToHeap for a file the program keeps itself: only a plain file,
// never through a link at its last level and never waiting on a pipe there.
void* File_ReadRegularToHeap(const char* path, uint32_t maximum, uint32_t* outSize);
// Whole file ("r") as a NUL-terminated heap text; logs when it cannot be opened.
char* File_ReadPathToString(const char* path);
// The same without the log.
char* File_LoadString(const char* path);
// Writes until all is written: the count, or -1 as soon as a write writes nothing.
int File_WriteAll(FILE* stream, const void* data, int length);
// Text without its NUL, "a" when append == 1 else "w": 0, -1 open failed, -2 short write.
int File_WriteStringToPath(const char* path, const char* text, int append);
int File_Remove(const char* path);
// Renames (replacing an existing target): 0, or the failing result (logged).
int File_Rename(const char* from, const char* to);
int File_Move(const char* from, const char* to);
// Copies a file; the old destination is kept aside as "<to>.tmp".
// 0, -1 source not opened, -2 destination not opened, -3 write failed, -4 read failed.
int File_Copy(const char* from, const char* to);
// MD5 of a whole file (stream, or path when stream is NULL).
// 0, -1 no stream nor path, -2 open failed, -3 seek failed, -5 read error.
int File_Hash(FILE* stream, const char* path, uint8_t digest[16]);
// -1 when hashing fails; 0 when the digest equals the expected one (hex text
// when given, else the 16 bytes); nonzero otherwise.
int File_Validate(FILE* stream, const uint8_t* expected, const char* expectedHex);

// Atomic replace: write a scratch copy, flush, fsync, close, rename it onto the
// path, fsync the folder. -1 bad argument, -2 scratch not opened, -3 short write,
// -4 flush/close failed, -5 fsync failed, -6 rename failed. On failure the old
// file is untouched and the scratch copy removed.
// Scratch name: the path without its extension plus ".tmp" (config.json -> config.tmp).
int File_WriteAtomic(const char* path, const void* data, int64_t length);
// Scratch name: the path plus ".tmp" (k.public -> k.public.tmp); both shortened
// as File_ScratchName says when that would not fit a file name.
int File_WriteAtomicTmp(const char* path, const void* data, int64_t length);
// The scratch name of an atomic replace into out: "<base>.tmp", the base being
// the path (dropExtension 0) or the path without the extension of its last
// name (1). When that name would pass FILE_NAME_LIMIT while the path's own
// last name does not, the base's last name is cut (on a whole UTF-8
// character) and followed by "~" and 16 hex digits of its MD5, so every path
// that can be written has a scratch name that can be written too.
// 0, or -1 for a NULL or over-long path or a small out.
int File_ScratchName(const char* path, int dropExtension, char* out, size_t size);
// The common step with an explicit scratch name.
int File_WriteAtomicAs(const char* path, const char* scratch, const void* data, int64_t length);
// For secrets (key files): as File_WriteAtomicTmp, but the scratch copy is made
// fresh with mode 0600 and never through a link planted at its name.
int File_WriteAtomicPrivate(const char* path, const void* data, int64_t length);
// For a log appended line by line, fd open for reading and appending: when
// the file does not end a line (a power cut tore its last one), writes what
// is missing of the line ending, so that the next line is a line of its own.
// A file ending in a bare LF ends a line too. Never allocates.
// 0 nothing was torn (or not a regular file), 1 the torn line was ended, -1 error.
int File_EndTornLine(int fd, const char* ending);
// Creates a new file readable by its owner only (0600) for writing; fails when
// anything, a link included, already exists at the path. 0 or -1.
int File_OpenPrivateNew(FILE** out, const char* path);
// fsync of the folder holding path; failures are ignored.
void File_SyncParentDirectory(const char* path);
// A missing path with a "<path>.tmp" copy (File_ScratchName's, as
// File_WriteAtomicTmp leaves it): promotes the copy. 1 promoted, 0 nothing
// to do, -1 bad path, -2 rename failed.
int File_RecoverTmp(const char* path);
// Mode 0700: 0 or -1.
int File_Executable(const char* path);

// Fixed-width big-endian fields on an open stream: a write returns the width,
// a read stores the value and returns the width; -1 when fewer bytes moved.
int File_WriteUInt8(FILE* stream, uint8_t value);
int File_WriteInt8(FILE* stream, int8_t value);
int File_WriteUInt16(FILE* stream, uint16_t value);
int File_WriteInt16(FILE* stream, int16_t value);
int File_WriteUInt32(FILE* stream, uint32_t value);
int File_WriteInt32(FILE* stream, int32_t value);
int File_WriteFloat(FILE* stream, float value);
int File_WriteUInt64(FILE* stream, uint64_t value);
int File_WriteInt64(FILE* stream, int64_t value);
int File_WriteDouble(FILE* stream, double value);
int File_ReadUInt8(FILE* stream, uint8_t* value);
int File_ReadInt8(FILE* stream, int8_t* value);
int File_ReadUInt16(FILE* stream, uint16_t* value);
int File_ReadInt16(FILE* stream, int16_t* value);
int File_ReadUInt32(FILE* stream, uint32_t* value);
int File_ReadInt32(FILE* stream, int32_t* value);
int File_ReadFloat(FILE* stream, float* value);
int File_ReadUInt64(FILE* stream, uint64_t* value);
int File_ReadInt64(FILE* stream, int64_t* value);
int File_ReadDouble(FILE* stream, double* value);
// The text and its NUL: the count, or -1 (NULL text, short write).
int File_WriteString(FILE* stream, const char* text);
// Up to n bytes and a NUL after them (buffer holds n + 1): the count, or -1.
int File_ReadString(FILE* stream, char* buffer, int n);
