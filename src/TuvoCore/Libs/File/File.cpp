#include "File/File.h"

#include "Folder/Folder.h"

int File_Open(FILE** out, const char* path, const char* mode) {
  if (out == NULL) return -1;
  *out = NULL;
  if (path == NULL || mode == NULL) return -1;
  FILE* f = fopen(Folder_GetFullPath(path), mode);
  if (f == NULL) return -1;
  *out = f;
  return 0;
}

void File_Close(FILE* stream) {
  if (stream == NULL) return;
  fflush(stream);
  fclose(stream);
}
