#include "Hardware/HWFS/HWFS.h"

#include <cerrno>
#include <cstring>

#include "WAllocator/WAllocator.h"

const char* const HWFS_Error_String[HWFS_ERR_COUNT] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

const char* HWFS_ErrorText(int code) {
  if (code < 0 || code >= HWFS_ERR_COUNT) return "Unknown error";
  return HWFS_Error_String[code];
}

// One path or name text at a time, shared by the accessors.
static char s_PathBuffer[HWFS_PATH_MAX + 1];

static int Fail(int code) {
  errno = code;
  return -1;
}

// --- blocks ------------------------------------------------------------------

// A chain link is a data block or 0; anything else (the start block, a table
// block, past the image) is damage.
static int IsDataBlock(const HWFS* fs, uint32_t block) {
  return block >= HWFS_FIRST_DATA_BLOCK && block < fs->memory->blockCount;
}

static int IsLink(const HWFS* fs, uint32_t block) { return block == 0 || IsDataBlock(fs, block); }

// One data block: its next link and its 56 bytes. -1 with 11 (unreadable or a
// link out of range) or 16 (not a data block).
static int ReadData(HWFS* fs, uint32_t block, uint16_t* next, uint8_t* data) {
  if (!IsDataBlock(fs, block)) return Fail(HWFS_ERR_READ);
  uint8_t* p = NULL;
  if (HardwareMemory_ReadBlock(fs->memory, block, &p) != 0) return Fail(HWFS_ERR_READ);
  if (p[0] != HWFS_BLOCK_TYPE_DATA) return Fail(HWFS_ERR_BLOCK_TYPE);
  uint16_t link = (uint16_t)((p[1] << 8) | p[2]);
  if (!IsLink(fs, link)) return Fail(HWFS_ERR_READ);
  *next = link;
  if (data != NULL) memcpy(data, p + 3, HWFS_DATA_SIZE);
  return 0;
}

// data NULL: an empty block. -1 with 10.
static int WriteData(HWFS* fs, uint32_t block, uint16_t next, const uint8_t* data) {
  uint8_t* p = HardwareMemory_GetWriteBuffer(fs->memory);
  p[0] = HWFS_BLOCK_TYPE_DATA;
  p[1] = (uint8_t)(next >> 8);
  p[2] = (uint8_t)(next & 0xFF);
  if (data != NULL) memcpy(p + 3, data, HWFS_DATA_SIZE);
  return HardwareMemory_WriteBlock(fs->memory, block) == 0 ? 0 : Fail(HWFS_ERR_WRITE);
}

// A free data block searched from start, written as an empty data block: the
// block, or -1 with 4 or 10. The search never hands out the start or table blocks.
static int TakeBlock(HWFS* fs, uint32_t start) {
  if (start < HWFS_FIRST_DATA_BLOCK) start = HWFS_FIRST_DATA_BLOCK;
  uint32_t block = HardwareMemory_GetFreeBlock(fs->memory, start);
  // The search wraps to block 1; below the data area means none from 43 up,
  // unless the search began above 43.
  if (block != 0 && !IsDataBlock(fs, block)) block = HardwareMemory_GetFreeBlock(fs->memory, HWFS_FIRST_DATA_BLOCK);
  if (block == 0 || !IsDataBlock(fs, block)) return Fail(HWFS_ERR_OUT_OF_SPACE);
  if (WriteData(fs, block, 0, NULL) != 0) return -1;
  return (int)block;
}

// Blocks seen by one walk, so a cyclic chain stops at its first repeat.
typedef struct ChainGuard {
  uint8_t seen[(HARDWAREMEMORY_IMAGE_SIZE / HARDWAREMEMORY_BLOCK_SIZE + 7) / 8];
} ChainGuard;

static int Visit(HWFS* fs, ChainGuard* guard, uint32_t block) {
  if (block >= sizeof guard->seen * 8u || block >= fs->memory->blockCount) return Fail(HWFS_ERR_READ);
  uint8_t bit = (uint8_t)(1u << (block & 7));
  if (guard->seen[block >> 3] & bit) return Fail(HWFS_ERR_READ);
  guard->seen[block >> 3] |= bit;
  return 0;
}

// --- the table ---------------------------------------------------------------

static uint32_t TableBlockOf(int index) { return (uint32_t)(index / HWFS_ENTRIES_PER_BLOCK + 1); }

static int WriteTableBlock(HWFS* fs, uint32_t block) {
  uint8_t* p = HardwareMemory_GetWriteBuffer(fs->memory);
  for (int slot = 0; slot < HWFS_ENTRIES_PER_BLOCK; slot++) {
    const HWFS_Entry* e = &fs->table[(block - 1) * HWFS_ENTRIES_PER_BLOCK + (uint32_t)slot];
    uint8_t* q = p + slot * HWFS_ENTRY_SIZE;
    q[0] = e->type;
    q[1] = (uint8_t)(e->parent >> 8);
    q[2] = (uint8_t)(e->parent & 0xFF);
    q[3] = (uint8_t)(e->firstBlock >> 8);
    q[4] = (uint8_t)(e->firstBlock & 0xFF);
    memcpy(q + 5, e->name, strnlen(e->name, HWFS_NAME_MAX));
    q[13] = (uint8_t)(e->size >> 24);
    q[14] = (uint8_t)(e->size >> 16);
    q[15] = (uint8_t)(e->size >> 8);
    q[16] = (uint8_t)(e->size & 0xFF);
  }
  return HardwareMemory_WriteBlock(fs->memory, block) == 0 ? 0 : Fail(HWFS_ERR_WRITE);
}

static int WriteEntry(HWFS* fs, int index) { return WriteTableBlock(fs, TableBlockOf(index)); }

// Loads one table block into its three entries: 0, or -1 when it does not read
// sound or holds a used entry whose type, parent or first block is out of
// range (the entries are then left free).
static int LoadTableBlock(HWFS* fs, uint32_t block) {
  HWFS_Entry* entries = &fs->table[(block - 1) * HWFS_ENTRIES_PER_BLOCK];
  memset(entries, 0, sizeof(HWFS_Entry) * HWFS_ENTRIES_PER_BLOCK);
  uint8_t* p = NULL;
  if (HardwareMemory_ReadBlock(fs->memory, block, &p) != 0) return -1;
  HWFS_Entry loaded[HWFS_ENTRIES_PER_BLOCK];
  memset(loaded, 0, sizeof loaded);
  for (int slot = 0; slot < HWFS_ENTRIES_PER_BLOCK; slot++) {
    const uint8_t* q = p + slot * HWFS_ENTRY_SIZE;
    HWFS_Entry* e = &loaded[slot];
    if (q[0] == HWFS_ENTRY_FREE) continue;  // nothing of a free entry is followed
    e->type = q[0];
    e->parent = (uint16_t)((q[1] << 8) | q[2]);
    e->firstBlock = (uint16_t)((q[3] << 8) | q[4]);
    memcpy(e->name, q + 5, HWFS_NAME_MAX);
    e->name[HWFS_NAME_MAX] = 0;
    e->size = ((uint32_t)q[13] << 24) | ((uint32_t)q[14] << 16) | ((uint32_t)q[15] << 8) | q[16];
    if (e->type > HWFS_ENTRY_FILE || e->parent >= HWFS_TABLE_SIZE || !IsLink(fs, e->firstBlock)) return -1;
  }
  memcpy(entries, loaded, sizeof loaded);
  return 0;
}

static int IsRootEntry(const HWFS_Entry* e) {
  return e->type == HWFS_ENTRY_DIRECTORY && e->parent == 0 && strcmp(e->name, "/") == 0;
}

static void FreeHandles(HWFS* fs) {
  for (int i = 0; i < HWFS_HANDLES; i++) {
    fs->handles[i].index = -1;
    fs->handles[i].isDirectory = 0;
    fs->handles[i].writable = 0;
    fs->handles[i].offset = 0;
  }
}

int HWFS_Make(HWFS* fs, int parent, const char* name, int isDirectory) {
  if (fs == NULL || parent < 0 || parent >= HWFS_TABLE_SIZE) return Fail(HWFS_ERR_INVALID_PARENT);
  if (name == NULL || name[0] == 0) return Fail(HWFS_ERR_INVALID_PATH) - 1;
  if (strlen(name) > HWFS_NAME_MAX) return Fail(HWFS_ERR_NAME_TOO_LONG) - 1;
  int index = -1;
  for (int i = 0; i < HWFS_TABLE_SIZE; i++) {
    if (fs->table[i].type == HWFS_ENTRY_FREE) {
      index = i;
      break;
    }
  }
  if (index < 0) return Fail(HWFS_ERR_OUT_OF_TABLE) - 2;
  HWFS_Entry* e = &fs->table[index];
  memset(e, 0, sizeof *e);
  e->type = isDirectory ? HWFS_ENTRY_DIRECTORY : HWFS_ENTRY_FILE;
  e->parent = (uint16_t)parent;
  strcpy(e->name, name);
  if (WriteEntry(fs, index) != 0) {
    memset(e, 0, sizeof *e);
    return Fail(HWFS_ERR_WRITE) - 3;
  }
  return index;
}

int HWFS_Format(HWFS* fs) {
  if (fs == NULL || fs->memory == NULL) return Fail(HWFS_ERR_WRITE);
  HardwareMemory_Format(fs->memory);
  uint8_t* p = HardwareMemory_GetWriteBuffer(fs->memory);
  p[0] = HWFS_VERSION;
  p[1] = (uint8_t)(HWFS_MAGIC >> 24);
  p[2] = (uint8_t)(HWFS_MAGIC >> 16);
  p[3] = (uint8_t)(HWFS_MAGIC >> 8);
  p[4] = (uint8_t)(HWFS_MAGIC & 0xFF);
  HardwareMemory_WriteBlock(fs->memory, 0);  // a bad start block shows at the next start
  memset(fs->table, 0, sizeof fs->table);
  // Handles on the old image would point at entries that no longer exist.
  FreeHandles(fs);
  for (uint32_t b = 1; b <= HWFS_TABLE_BLOCKS; b++)
    if (WriteTableBlock(fs, b) != 0) return -1;
  if (HWFS_Make(fs, 0, "/", 1) != 0) return -1;
  fs->version = HWFS_VERSION;
  fs->magic = HWFS_MAGIC;
  return 0;
}

int HWFS_Initialize(HWFS* fs, HardwareMemory* memory) {
  if (fs == NULL) return -1;
  memset(fs, 0, sizeof *fs);
  fs->memory = memory;
  FreeHandles(fs);
  if (memory == NULL) return Fail(HWFS_ERR_GENERAL);

  uint8_t* p = NULL;
  int code = HWFS_OK;
  if (HardwareMemory_ReadBlock(memory, 0, &p) != 0) {
    code = HWFS_ERR_GENERAL;
  } else {
    fs->version = p[0];
    fs->magic = ((uint32_t)p[1] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 8) | p[4];
    if (fs->version != HWFS_VERSION)
      code = HWFS_ERR_VERSION;
    else if (fs->magic != HWFS_MAGIC)
      code = HWFS_ERR_SANITY;
  }
  if (code != HWFS_OK) {
    errno = code;
    return HWFS_Format(fs) == 0 ? 0 : -1;
  }

  int result = 0;
  for (uint32_t b = 1; b <= HWFS_TABLE_BLOCKS; b++) {
    if (LoadTableBlock(fs, b) != 0 && WriteTableBlock(fs, b) != 0) result = -1;
  }
  // A lost root block takes the root with it; the root is made again in entry
  // 0, so the entries below it that survived stay reachable.
  if (!IsRootEntry(&fs->table[0])) {
    HWFS_Entry* root = &fs->table[0];
    memset(root, 0, sizeof *root);
    root->type = HWFS_ENTRY_DIRECTORY;
    strcpy(root->name, "/");
    if (WriteEntry(fs, 0) != 0) result = -1;
  }
  return result;
}

int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out) {
  if (out == NULL) return Fail(HWFS_ERR_OUT_OF_MEMORY);
  HWFS* fs = (HWFS*)WAllocator_Alloc(sizeof(HWFS));
  if (fs == NULL) return Fail(HWFS_ERR_OUT_OF_MEMORY);
  int result = HWFS_Initialize(fs, memory);
  *out = fs;
  return result;
}

void HWFS_Dispose(HWFS* fs) {
  if (fs == NULL) return;
  fs->memory = NULL;
  FreeHandles(fs);
}

void HWFS_DisposePtr(HWFS** fs) {
  if (fs == NULL || *fs == NULL) return;
  HWFS_Dispose(*fs);
  WAllocator_Free(*fs);
  *fs = NULL;
}

// --- paths -------------------------------------------------------------------

int HWFS_TableFindName(HWFS* fs, int parent, const char* name) {
  if (fs == NULL || name == NULL) return -1;
  for (int i = 0; i < HWFS_TABLE_SIZE; i++) {
    const HWFS_Entry* e = &fs->table[i];
    if (e->type != HWFS_ENTRY_FREE && e->parent == parent && i != parent && strcmp(e->name, name) == 0) return i;
  }
  return -1;
}

// Next component of *path (empty ones skipped) into name: its length, 0 at the
// end, -1 when it is longer than a name.
static int NextComponent(const char** path, char* name) {
  const char* s = *path;
  while (*s == '/') s++;
  const char* end = s;
  while (*end != 0 && *end != '/') end++;
  size_t n = (size_t)(end - s);
  *path = end;
  if (n > HWFS_NAME_MAX) return -1;
  memcpy(name, s, n);
  name[n] = 0;
  return (int)n;
}

int HWFS_TableFindPath(HWFS* fs, int start, const char* path, int create, int lastIsDirectory) {
  if (fs == NULL || path == NULL || path[0] == 0) return Fail(HWFS_ERR_INVALID_PATH);
  if (start < 0 || start >= HWFS_TABLE_SIZE) return Fail(HWFS_ERR_INVALID_PARENT);
  if (strcmp(path, "/") == 0) return 0;
  // Every component is checked before anything is made, so a long name late in
  // the path leaves no directories behind.
  char name[HWFS_NAME_MAX + 1];
  const char* rest = path;
  int n;
  while ((n = NextComponent(&rest, name)) > 0) {
  }
  if (n < 0) return Fail(HWFS_ERR_NAME_TOO_LONG);

  int current = start;
  rest = path;
  while (NextComponent(&rest, name) > 0) {
    int found = HWFS_TableFindName(fs, current, name);
    if (found < 0) {
      if (!create) return Fail(HWFS_ERR_NOT_FOUND);
      char probe[HWFS_NAME_MAX + 1];
      const char* after = rest;
      int last = NextComponent(&after, probe) == 0;
      found = HWFS_Make(fs, current, name, !last || lastIsDirectory);
      if (found < 0) return -1;
    }
    current = found;
  }
  return current;
}

int HWFS_MakeDir(HWFS* fs, const char* path) { return HWFS_TableFindPath(fs, 0, path, 1, 1) >= 0 ? 0 : -1; }

const char* HWFS_GetEntryPath(HWFS* fs, int index) {
  if (fs == NULL || index < 0 || index >= HWFS_TABLE_SIZE || fs->table[index].type == HWFS_ENTRY_FREE) {
    errno = HWFS_ERR_INVALID_PARENT;
    return NULL;
  }
  // Up to the root, at most one step per entry: parents that loop or end at a
  // free entry never reach it.
  int chain[HWFS_TABLE_SIZE];
  int depth = 0;
  for (int current = index; current != 0; current = fs->table[current].parent) {
    if (depth >= HWFS_TABLE_SIZE || current >= HWFS_TABLE_SIZE || fs->table[current].type == HWFS_ENTRY_FREE) {
      errno = HWFS_ERR_INVALID_PARENT;
      return NULL;
    }
    chain[depth++] = current;
  }
  size_t length = 0;
  s_PathBuffer[0] = 0;
  if (depth == 0) {
    strcpy(s_PathBuffer, "/");
    return s_PathBuffer;
  }
  for (int i = depth - 1; i >= 0; i--) {
    const char* name = fs->table[chain[i]].name;
    size_t n = strnlen(name, HWFS_NAME_MAX);
    if (length + 1 + n > HWFS_PATH_MAX) {
      s_PathBuffer[0] = 0;
      errno = HWFS_ERR_NAME_TOO_LONG;
      return NULL;
    }
    s_PathBuffer[length++] = '/';
    memcpy(s_PathBuffer + length, name, n);
    length += n;
  }
  s_PathBuffer[length] = 0;
  return s_PathBuffer;
}

// --- handles -----------------------------------------------------------------

static HWFS_Handle* GetHandle(HWFS* fs, int handle) {
  if (fs == NULL || handle < 0 || handle >= HWFS_HANDLES) {
    errno = HWFS_ERR_INDEX;
    return NULL;
  }
  HWFS_Handle* h = &fs->handles[handle];
  if (h->index < 0 || h->index >= HWFS_TABLE_SIZE || fs->table[h->index].type == HWFS_ENTRY_FREE) {
    errno = HWFS_ERR_INVALID_OPERATION;
    return NULL;
  }
  return h;
}

// A handle that reads or writes file data: a file entry, not opened as a directory.
static HWFS_Handle* GetFileHandle(HWFS* fs, int handle, int writable) {
  HWFS_Handle* h = GetHandle(fs, handle);
  if (h == NULL) return NULL;
  if (h->isDirectory || fs->table[h->index].type != HWFS_ENTRY_FILE || (h->writable != 0) != (writable != 0)) {
    errno = HWFS_ERR_INVALID_OPERATION;
    return NULL;
  }
  return h;
}

// Frees a chain as far as it reads; a damaged link ends it. 0, or -1 with 11
// or 16 at the first block that does not read as a data block.
static int FreeChain(HWFS* fs, uint16_t first) {
  ChainGuard guard;
  memset(&guard, 0, sizeof guard);
  uint16_t block = first;
  while (block != 0) {
    uint16_t next = 0;
    if (Visit(fs, &guard, block) != 0 || ReadData(fs, block, &next, NULL) != 0) return -1;
    HardwareMemory_ClearBlock(fs->memory, block);
    block = next;
  }
  return 0;
}

// The block of chain index `index` of an entry; with extend, missing blocks
// (and a missing first block) are taken and linked. -1 with 17 when the chain
// ends first, 11 or 16 for damage, 4 or 10 when extending fails.
static int WalkTo(HWFS* fs, int entryIndex, uint32_t index, int extend) {
  HWFS_Entry* e = &fs->table[entryIndex];
  if (index >= fs->memory->blockCount) return Fail(extend ? HWFS_ERR_OUT_OF_SPACE : HWFS_ERR_EOF);
  if (e->firstBlock == 0) {
    if (!extend) return Fail(HWFS_ERR_EOF);
    int first = TakeBlock(fs, HWFS_FIRST_DATA_BLOCK);
    if (first < 0) return -1;
    e->firstBlock = (uint16_t)first;
    if (WriteEntry(fs, entryIndex) != 0) return -1;
  }
  ChainGuard guard;
  memset(&guard, 0, sizeof guard);
  uint16_t block = e->firstBlock;
  if (Visit(fs, &guard, block) != 0) return -1;
  uint8_t data[HWFS_DATA_SIZE];
  for (uint32_t i = 0; i < index; i++) {
    uint16_t next = 0;
    if (ReadData(fs, block, &next, data) != 0) return -1;
    if (next == 0) {
      if (!extend) return Fail(HWFS_ERR_EOF);
      int taken = TakeBlock(fs, block);
      if (taken < 0) return -1;
      next = (uint16_t)taken;
      if (WriteData(fs, block, next, data) != 0) return -1;
    }
    if (Visit(fs, &guard, next) != 0) return -1;
    block = next;
  }
  return block;
}

int HWFS_Open(HWFS* fs, const char* path, const char* mode) {
  if (fs == NULL) return Fail(HWFS_ERR_INVALID_PATH);
  if (mode == NULL || (!strchr(mode, 'w') && !strchr(mode, 'r') && !strchr(mode, 'a') && !strchr(mode, 'd')))
    return Fail(HWFS_ERR_INVALID_MODE);
  int directory = strchr(mode, 'd') != NULL;
  int truncate = strchr(mode, 'w') != NULL;
  int writable = truncate || strchr(mode, 'a') != NULL;

  int index = HWFS_TableFindPath(fs, 0, path, 0, directory);
  if (index < 0) {
    if (errno != HWFS_ERR_NOT_FOUND || !writable) return -1;
    index = HWFS_TableFindPath(fs, 0, path, 1, directory);
    if (index < 0) return -1;
  }

  int taken = -1;
  for (int i = HWFS_HANDLES - 1; i >= 0; i--) {
    const HWFS_Handle* h = &fs->handles[i];
    if (h->index == index && h->writable && writable) return Fail(HWFS_ERR_ALREADY_OPEN);
    if (h->index < 0 && taken < 0) taken = i;
  }
  if (taken < 0) return Fail(HWFS_ERR_TOO_MANY_FILES);

  HWFS_Handle* h = &fs->handles[taken];
  HWFS_Entry* e = &fs->table[index];
  h->index = index;
  h->isDirectory = (uint8_t)directory;
  h->writable = (uint8_t)writable;
  h->offset = 0;
  if (truncate && !directory && e->type == HWFS_ENTRY_FILE) {
    // A damaged old chain is freed as far as it reads: rewriting the file is
    // how it is repaired.
    FreeChain(fs, e->firstBlock);
    e->firstBlock = 0;
    e->size = 0;
    int first = TakeBlock(fs, HWFS_FIRST_DATA_BLOCK);
    if (first >= 0) e->firstBlock = (uint16_t)first;
    if (first < 0 || WriteEntry(fs, index) != 0) {
      int code = errno;
      h->index = -1;
      return Fail(code);
    }
  } else if (writable && !truncate) {
    h->offset = e->size;
  }
  return taken;
}

int HWFS_Close(HWFS* fs, int handle) {
  if (fs == NULL || handle < 0 || handle >= HWFS_HANDLES) return Fail(HWFS_ERR_INDEX);
  HWFS_Handle* h = &fs->handles[handle];
  h->index = -1;
  h->isDirectory = 0;
  h->writable = 0;
  h->offset = 0;
  return 0;
}

int HWFS_Read(HWFS* fs, int handle, void* buffer, uint32_t length) {
  HWFS_Handle* h = GetFileHandle(fs, handle, 0);
  if (h == NULL) return -1;
  const HWFS_Entry* e = &fs->table[h->index];
  if (h->offset >= e->size) return Fail(HWFS_ERR_EOF);
  if (length == 0) return 0;
  if (buffer == NULL) return Fail(HWFS_ERR_INVALID_OPERATION);
  uint32_t want = e->size - h->offset;
  if (want > length) want = length;
  // The size promises the blocks: a chain that ends early is damage.
  int block = WalkTo(fs, h->index, h->offset / HWFS_DATA_SIZE, 0);
  if (block < 0) return Fail(errno == HWFS_ERR_EOF ? HWFS_ERR_READ : errno);

  ChainGuard guard;
  memset(&guard, 0, sizeof guard);
  uint8_t* out = (uint8_t*)buffer;
  uint32_t done = 0;
  uint32_t position = h->offset % HWFS_DATA_SIZE;
  uint8_t data[HWFS_DATA_SIZE];
  while (done < want) {
    uint16_t next = 0;
    if (Visit(fs, &guard, (uint32_t)block) != 0 || ReadData(fs, (uint32_t)block, &next, data) != 0) return -1;
    uint32_t n = HWFS_DATA_SIZE - position;
    if (n > want - done) n = want - done;
    memcpy(out + done, data + position, n);
    done += n;
    h->offset += n;
    position = 0;
    if (done < want && next == 0) return Fail(HWFS_ERR_READ);
    block = next;
  }
  return (int)done;
}

int HWFS_Write(HWFS* fs, int handle, const void* data, uint32_t length) {
  HWFS_Handle* h = GetFileHandle(fs, handle, 1);
  if (h == NULL) return -1;
  if (length == 0) return 0;
  if (data == NULL) return Fail(HWFS_ERR_INVALID_OPERATION);
  HWFS_Entry* e = &fs->table[h->index];
  uint64_t end = (uint64_t)h->offset + length;
  // More than the whole data area can never fit: fail before the size is raised.
  uint32_t dataBlocks = fs->memory->blockCount > HWFS_FIRST_DATA_BLOCK ? fs->memory->blockCount - HWFS_FIRST_DATA_BLOCK : 0;
  if (end > (uint64_t)dataBlocks * HWFS_DATA_SIZE) return Fail(HWFS_ERR_OUT_OF_SPACE);
  if (end > e->size) {
    e->size = (uint32_t)end;
    if (WriteEntry(fs, h->index) != 0) return -1;
  }
  int found = WalkTo(fs, h->index, h->offset / HWFS_DATA_SIZE, 1);
  if (found < 0) return -1;

  ChainGuard guard;
  memset(&guard, 0, sizeof guard);
  const uint8_t* in = (const uint8_t*)data;
  uint32_t remaining = length;
  uint32_t position = h->offset % HWFS_DATA_SIZE;
  uint16_t block = (uint16_t)found;
  uint8_t bytes[HWFS_DATA_SIZE];
  while (remaining > 0) {
    uint16_t next = 0;
    if (Visit(fs, &guard, block) != 0 || ReadData(fs, block, &next, bytes) != 0) return -1;
    uint32_t n = HWFS_DATA_SIZE - position;
    if (n > remaining) n = remaining;
    if (remaining + position > HWFS_DATA_SIZE && next == 0) {
      int taken = TakeBlock(fs, block);
      if (taken < 0) return -1;
      next = (uint16_t)taken;
    }
    memcpy(bytes + position, in, n);
    if (WriteData(fs, block, next, bytes) != 0) return -1;
    h->offset += n;
    in += n;
    remaining -= n;
    position = 0;
    block = next;
  }
  return 0;
}

int HWFS_Fill(HWFS* fs, int handle, uint8_t byte, uint32_t count) {
  uint8_t chunk[HWFS_DATA_SIZE];
  memset(chunk, byte, sizeof chunk);
  if (GetFileHandle(fs, handle, 1) == NULL) return -1;
  while (count > 0) {
    uint32_t n = count > HWFS_DATA_SIZE ? HWFS_DATA_SIZE : count;
    if (HWFS_Write(fs, handle, chunk, n) != 0) return -1;
    count -= n;
  }
  return 0;
}

int HWFS_Seek(HWFS* fs, int handle, uint32_t delta) {
  HWFS_Handle* h = GetHandle(fs, handle);
  if (h == NULL) return -1;
  if (h->isDirectory) return Fail(HWFS_ERR_INVALID_OPERATION);
  uint32_t size = fs->table[h->index].size;
  if ((uint64_t)h->offset + delta > size) {
    h->offset = size;
    return Fail(HWFS_ERR_EOF);
  }
  h->offset += delta;
  errno = HWFS_OK;
  return 0;
}

int HWFS_Delete(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  if (h == NULL) return -1;
  if (h->index == 0) return Fail(HWFS_ERR_INVALID_OPERATION);
  HWFS_Entry* e = &fs->table[h->index];
  if (e->type == HWFS_ENTRY_FILE) {
    if (!h->writable) return Fail(HWFS_ERR_INVALID_OPERATION);
    if (FreeChain(fs, e->firstBlock) != 0) return Fail(HWFS_ERR_READ);
  }
  int index = h->index;
  memset(e, 0, sizeof *e);
  HWFS_Close(fs, handle);
  return WriteEntry(fs, index);
}

// --- accessors ---------------------------------------------------------------

int HWFS_GetSize(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? -1 : (int)fs->table[h->index].size;
}

const char* HWFS_GetPath(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? NULL : HWFS_GetEntryPath(fs, h->index);
}

const char* HWFS_GetParentPath(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? NULL : HWFS_GetEntryPath(fs, fs->table[h->index].parent);
}

const char* HWFS_GetName(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  if (h == NULL) return NULL;
  strcpy(s_PathBuffer, fs->table[h->index].name);
  return s_PathBuffer;
}

int64_t HWFS_GetOffset(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? -1 : (int64_t)h->offset;
}

int HWFS_GetStartBlock(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? -1 : (int)fs->table[h->index].firstBlock;
}

int HWFS_IsRoot(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? -1 : h->index == 0;
}

int64_t HWFS_GetBlockIndexByOffset(HWFS* fs, int handle) {
  HWFS_Handle* h = GetHandle(fs, handle);
  return h == NULL ? -1 : (int64_t)(h->offset / HWFS_DATA_SIZE);
}

int HWFS_GetBlockByIndex(HWFS* fs, int handle, uint32_t index, int extend) {
  HWFS_Handle* h = GetHandle(fs, handle);
  if (h == NULL) return -1;
  if (h->isDirectory || fs->table[h->index].type != HWFS_ENTRY_FILE || (extend && !h->writable))
    return Fail(HWFS_ERR_INVALID_OPERATION);
  return WalkTo(fs, h->index, index, extend);
}
