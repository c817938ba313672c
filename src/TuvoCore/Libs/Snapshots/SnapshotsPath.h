#pragma once
// Rules for the relative paths the backup handles: validity, wildcard patterns,
// selection by the configured roots, exclusion by built-in and configured
// patterns, and thin file operations on such paths. Every path is relative to
// the storage root and resolved with Folder_GetFullPath only when a file is
// touched. Nothing here allocates or keeps state.
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#define SNAPSHOTS_PATH_MAX 255
// The backup service's own folder; only its "config.json" is ever backed up.
#define SNAPSHOTS_SERVICE_FOLDER "apps/97c98d9a-ae4a-4945-9945-fe612965794f"

// Built-in exclusions, always applied first. Besides keys, ownership records,
// certificates and scratch files they keep out the passphrase files that unlock
// private keys ("*.pwd") and the booking service's configuration, which holds
// every booking provider's client key in clear.
#define SNAPSHOTS_BUILTIN_COUNT 8
extern const char* const SnapshotsPath_BuiltIn[SNAPSHOTS_BUILTIN_COUNT];

typedef struct SnapshotsStat {
  uint8_t exists;
  uint8_t isDir;
  uint8_t isFile;
  uint64_t size;
  int64_t mtime;  // seconds since 1970
  uint32_t mode;  // low 12 bits of the file mode
} SnapshotsStat;

// 1 when the path obeys the rules (plain: no wildcard; config: wildcards in the
// last component only), else 0; NULL gives 0.
int SnapshotsPath_Valid(const char* path);
int SnapshotsPath_ValidConfigPath(const char* path);
// 1 when the last component holds "*" or "?".
int SnapshotsPath_HasWildcard(const char* path);
// 1 when the whole text matches the whole pattern ("*" and "?" never match "/").
int SnapshotsPath_Glob(const char* pattern, size_t patternLength, const char* text, size_t textLength);
// 1 when path equals prefix or continues it with "/"; NULL gives 0.
int SnapshotsPath_Covers(const char* prefix, const char* path);
// 1 when an exclusion pattern matches ("x/" directories only, "a/b" anchored,
// "name" any component).
int SnapshotsPath_PatternMatch(const char* pattern, const char* path, int isDir);
// 1 when excluded by the built-ins, the service-folder rule or either list
// (JSON arrays of pattern strings, or NULL). A NULL path counts as excluded.
int SnapshotsPath_Excluded(const char* path, int isDir, const json_t* excludeA, const json_t* excludeB);
// 1 when the configuration path root selects the path.
int SnapshotsPath_Selected(const char* root, const char* path);
// 1 when any string of the array selects the path; 0 for NULL or a non-array.
int SnapshotsPath_SelectedByAny(const json_t* roots, const char* path);

// Stat following links: 0 (exists = 0 when absent or a parent is no
// directory), -1 any other failure.
int SnapshotsPath_StatPath(const char* path, SnapshotsStat* stat);
// 1 when the path itself is a symbolic link.
int SnapshotsPath_IsLink(const char* path);
// 1 when the path or any folder above it (below the storage root) is a
// symbolic link, else 0.
int SnapshotsPath_HasLinkOnPath(const char* path);
// Sets atime and mtime (seconds); with applyMode also the permission bits
// (mode & 0777: set-id and sticky bits are never applied). -2 mode failed,
// -1 time failed, 0.
int SnapshotsPath_SetMeta(const char* path, int64_t mtime, uint32_t mode, int applyMode);
// Creates the folders above the last "/": -1 empty or longer than 318
// characters, -2 creation failed, 0.
int SnapshotsPath_CreateParents(const char* path);
// A file or an empty folder: 0 or -1.
int SnapshotsPath_Remove(const char* path);
// 0, or -1 (logged ERR "rename(%s, %s) failed: %s").
int SnapshotsPath_Rename(const char* from, const char* to);
// Removes a folder tree without following links (the plain form ignores the
// exclusions, the other keeps excluded files and their folders). The result of
// removing the path itself: 0 or -1.
int SnapshotsPath_RemoveTree(const char* path);
int SnapshotsPath_RemoveTreeExcluding(const char* path, const json_t* excludeA, const json_t* excludeB);
