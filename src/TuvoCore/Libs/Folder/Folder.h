#pragma once
// Storage root and folders. Relative paths resolve against the process's working
// folder (the storage root); absolute paths are used as they are.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

#define FOLDER_BUFFER_SIZE 1024
#define FOLDER_PATH_MAX 4096
#define FOLDER_NAME_MAX 256

// Every resolved path is returned here; valid until the next call of a file or folder operation.
extern char g_FolderBuffer[FOLDER_BUFFER_SIZE];

typedef struct FolderIterator {
  char folderPath[FOLDER_PATH_MAX];
  int hasNext;
  DIR* dir;
  struct dirent* entry;
} FolderIterator;

typedef struct FolderItem {
  char entryPath[FOLDER_PATH_MAX];
  char entryName[FOLDER_NAME_MAX];
  const char* extension;  // after the last '.' of the name, or the name's empty end
  int isDirectory;
  int isRegularFile;
  struct stat status;
  uint8_t directory;      // byte copy of isDirectory
  const char* path;       // entryPath past a leading '/'
  const char* name;       // entryName
} FolderItem;

// Resolved path in g_FolderBuffer; NULL returns the buffer unchanged.
char* Folder_GetFullPath(const char* path);
void Folder_RemoveDoubleSlashes(void);
// 0 last level made, 1 it existed, -1 bad path or a level mkdir refused.
int Folder_Create(const char* path);
// As Folder_Create for a folder that is a store's own: 0 made, 1 it existed,
// -1 bad path or a level mkdir refused, -2 a link stands at a level of a relative
// path (or at the last level of an absolute one), so nothing is made through it.
int Folder_CreateNoLink(const char* path);
// The same refusal for a read, making nothing: 0 when no level checked as
// Folder_CreateNoLink checks them is a link (a missing level ends the walk),
// -2 when one is (logged), -1 bad path.
int Folder_CheckNoLink(const char* path);
// -1 empty or too long resolved path, else 0.
int Folder_CreateRecursive(const char* path);
int Folder_Exists(const char* path);
int Folder_isEmpty(const char* path);

int Folder_Open(FolderIterator* iterator, const char* path);
int Folder_HasNext(const FolderIterator* iterator);
int Folder_ReadItem(FolderIterator* iterator, FolderItem* item);
int Folder_Next(FolderIterator* iterator);
void Folder_Close(FolderIterator* iterator);

// Empties the folder (it stays): 0, -1 a subfolder failed, -2 a file failed.
int Folder_RemoveAll(const char* path);
// Empties and removes the folder: 0, -1 emptying failed, -2 removing it failed.
int Folder_Remove(const char* path);
// 0, -1 a subfolder could not be made fresh, -2 a nested copy failed, -3 a file copy failed.
int Folder_Copy(const char* from, const char* to);
int Folder_Move(const char* from, const char* to);
int Folder_Rename(const char* from, const char* to);
