#pragma once
// Growable NUL-terminated text. The block always holds capacity + 1 bytes and
// grows in whole multiples of the capacity given at initialisation.
//
// data, text and bytes are three views of the same block, length and size two
// copies of the text length: every operation keeps them equal, because some
// readers take text/size and others data/length.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The system's shared 4096-byte scratch text buffer; valid only until its next user.
#define STRING_BUFFER_SIZE 4096
extern char g_StringBuffer[STRING_BUFFER_SIZE];

typedef struct wString {
  char* data;          // the text block (capacity + 1 bytes), NUL-terminated at length
  char* text;          // same block
  uint8_t* bytes;      // same block
  uint32_t capacity;   // usable bytes, not counting the terminating NUL
  uint32_t growthStep; // initial capacity; growth adds whole multiples of it
  uint32_t length;     // characters in the text
  uint32_t size;       // second copy of length
  FILE* file;          // line-reading file (wString_OpenFile)
  int encoding;        // 0 as is; 1 ISO-8859-1 (wString_ConvertEncoding makes UTF-8)
} wString;

// --- core ---------------------------------------------------------------
// n >= 1 (0 is taken as 1). 0, -1 without memory.
int wString_Initialize(wString* string, uint32_t n);
// Room for `needed` more characters. 0, -1 without memory (old text kept).
int wString_ExtendBuffer(wString* string, uint32_t needed);
// length 0: data is a NUL-terminated text. NULL data appends nothing (0). -1 without memory.
int wString_Append(wString* string, const void* data, uint32_t length);
int wString_Put(wString* string, const char* text);
int wString_Concat(wString* string, const wString* other);
void wString_Clear(wString* string);
// NULL text: unchanged, 0.
int wString_Set(wString* string, const char* text);
int wString_SetBuffer(wString* string, const void* data, uint32_t length);
// printf-style append: 0, -1 without memory, -2 format error.
int wString_sprintf(wString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int wString_vsprintf(wString* string, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void wString_Dispose(wString* string);

// --- editing and searching ----------------------------------------------
int wString_TrimStart(wString* string, uint32_t n);
int wString_TrimEnd(wString* string, uint32_t n);
int wString_SplitCount(const wString* string, const char* separator);
// Parts in *out (array of wString, each initialised with 64); the caller disposes
// each part and frees the array with WAllocator_Free. Count, -1 / -2 on memory.
int wString_Split(const wString* string, const char* separator, wString** out);
// which 0: all (count); n > 0: n-th (index or -1); < 0: last (index or -1).
int wString_ReplaceChar(wString* string, char oldChar, char newChar, int which);
// Number of replacements, -1 without memory.
int wString_ReplaceAll(wString* string, const char* pattern, const char* replacement);
int wString_FindChar(const wString* string, char c);
int wString_Compare(const wString* string, const char* text);
// 0 when the first strlen(text) characters match ignoring case, else the 1-based
// position of the first difference.
int wString_CaseCompare(const wString* string, const char* text);
int wString_Contains(const wString* string, const char* pattern);
int wString_StartsWith(const wString* string, const char* text);
int wString_EndsWith(const wString* string, const char* text);
int wString_toLower(wString* string);
int wString_toUpper(wString* string);
// `var name = "value";` -> out = value. 0 found, 1 not found.
int wString_GetJSStringValue(const wString* string, const char* name, wString* out);
// `var name = 12;` -> *out = 12. 0 found, 1 not found.
int wString_GetJSIntValue(const wString* string, const char* name, int* out);

// --- encodings ----------------------------------------------------------
int wString_AppendAsBase64(wString* string, const void* data, uint32_t n);
// Decodes n characters of base64 and appends the bytes: 0, -1 memory, or the
// decoder's negative result.
int wString_AppendBase64(wString* string, const char* text, uint32_t n);
// Escapes \b \t \n \f \r " / and backslash. 0, -1 without memory (text unchanged).
int wString_ToJSONSafe(wString* string);
// Keeps only the bytes of a fixed safe set; the number of bytes dropped.
int wString_RemoveJSONUnsafe(wString* string);
// 1 nothing done unless encoding == 1 and flag == 0; 0 converted; -1 no room.
int wString_ConvertEncoding(wString* string, int flag);
// In-place ISO-8859-1 -> UTF-8 in a block of `capacity` bytes: 0 done, else the
// size needed (UTF-8 length + 1), text untouched.
uint32_t Internal_wString_iso8859_1_to_utf8(char* text, uint32_t capacity);

// --- files (paths resolved under the storage root; limits in seconds, 0 = 5) ---
// 0, -2 open failed, -3 write failed, -4 time limit reached.
int wString_SaveToFile(const wString* string, const char* path, uint32_t timeLimit);
int wString_AppendToFile(const wString* string, const char* path, uint32_t timeLimit);
int wString_SaveToFilename(const wString* string, const char* folder, const char* name, uint32_t timeLimit);
// 0, -1 open failed, -2 empty file or memory short, -3 read failed, -4 time limit.
int wString_ReadFromFile(wString* string, const char* path, uint32_t timeLimit);
int wString_ReadFromFilename(wString* string, const char* folder, const char* name, uint32_t timeLimit);
// 0, 1 a file is already open, -1 open failed.
int wString_OpenFile(wString* string, const char* path);
// Appends the next line: characters appended, -1 end of file, -2 read error.
int wString_ReadLine(wString* string);
// 0, 1 none open.
int wString_CloseFile(wString* string);
void wString_Print(const wString* string, int ignored, int flag);
