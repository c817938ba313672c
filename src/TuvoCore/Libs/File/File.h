#pragma once
// File helpers. Every path is resolved through Folder_GetFullPath.
#include <cstdint>
#include <cstdio>

// Opens the resolved path with a standard mode text. 0 and *out, or -1.
int File_Open(FILE** out, const char* path, const char* mode);
// Flushes and closes.
void File_Close(FILE* stream);
