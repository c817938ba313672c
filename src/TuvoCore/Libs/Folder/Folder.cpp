#include "Folder/Folder.h"

#include <cstdio>
#include <cstring>

char g_FolderBuffer[FOLDER_BUFFER_SIZE];

// The text put in front of every relative path: empty, so relative paths
// resolve against the working folder.
static const char kStorageRoot[] = "";

void Folder_RemoveDoubleSlashes(void) {
  char* w = g_FolderBuffer;
  for (const char* r = g_FolderBuffer; *r; r++) {
    if (*r == '/' && w > g_FolderBuffer && w[-1] == '/') continue;
    *w++ = *r;
  }
  *w = 0;
}

char* Folder_GetFullPath(const char* path) {
  if (path == NULL) return g_FolderBuffer;
  if (path[0] != '/') {
    // The path may itself live in the buffer (a relative result fed back in).
    char copy[FOLDER_BUFFER_SIZE];
    snprintf(copy, sizeof(copy), "%s", path);
    snprintf(g_FolderBuffer, sizeof(g_FolderBuffer), "%s%s", kStorageRoot, copy);
  } else if (path != g_FolderBuffer) {
    snprintf(g_FolderBuffer, sizeof(g_FolderBuffer), "%s", path);
  }
  Folder_RemoveDoubleSlashes();
  return g_FolderBuffer;
}
