#pragma once
// An iterative walk over the backup's configured roots. It yields regular
// files (and, on request, folders found inside folders) as paths relative to
// the storage root with their stat data. Symbolic links are never followed and
// are counted; pipes, sockets and devices are skipped, as are folders deeper
// than 16 levels. One folder is open at a time and pending folders wait on an
// explicit stack (last in, first out), so memory stays bounded by depth x width
// of path texts. One Next call costs at most one directory entry.
#include <dirent.h>
#include <jansson.h>

#include <cstdint>

#include "Snapshots/SnapshotsPath.h"

#define SNAPSHOTS_WALK_MAX_DEPTH 16

typedef struct SnapshotsWalkEntry {
  char path[SNAPSHOTS_PATH_MAX + 1];
  uint8_t isDir;
  SnapshotsStat stat;
} SnapshotsWalkEntry;

typedef struct SnapshotsWalkFrame {
  char* path;  // owned
  uint8_t depth;
} SnapshotsWalkFrame;

typedef struct SnapshotsWalk {
  json_t* roots;     // private copies
  json_t* excludeA;
  json_t* excludeB;
  uint8_t emitDirs;
  uint8_t applyExclusions;
  int32_t linksSkipped;
  uint32_t rootIndex;
  SnapshotsWalkFrame* stack;
  uint32_t stackCount;
  uint32_t stackCapacity;
  DIR* reader;
  uint8_t readerOpen;
  char currentDir[SNAPSHOTS_PATH_MAX + 1];
  uint8_t currentDepth;
  char pattern[SNAPSHOTS_PATH_MAX + 1];
} SnapshotsWalk;

// Copies the arrays (anything that is not an array counts as none). NULL when
// memory runs out or roots are given but not an array.
SnapshotsWalk* SnapshotsWalk_Create(const json_t* roots, const json_t* excludeA, const json_t* excludeB, int emitDirs,
                                    int applyExclusions);
// 1 with the next entry, 0 when the walk is complete (or NULL).
int SnapshotsWalk_Next(SnapshotsWalk* walk, SnapshotsWalkEntry* entry);
int SnapshotsWalk_LinksSkipped(const SnapshotsWalk* walk);
void SnapshotsWalk_Destroy(SnapshotsWalk* walk);
