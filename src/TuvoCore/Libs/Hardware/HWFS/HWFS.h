#pragma once
// The board file system inside the settings image: block 0 is the start block,
// blocks 1 to 42 hold a fixed table of 126 entries (three per block), and a
// file is a chain of data blocks of 56 bytes each taken from block 43 upward.
// Paths are '/'-separated names of at most 8 characters; up to 16 handles.
// The board keeps "device" and "/PIO/%u.pio" here.
//
// Image layout (payloads of HardwareMemory blocks; numbers big-endian):
//   block 0:     u8 version 1, u32 magic 0x5455564F ("TUVO"), rest zero
//   blocks 1-42: 3 entries of 17 bytes (u8 type, u16 parent, u16 first block,
//                8 bytes name zero-padded, u32 size), last 8 bytes zero
//   data block:  u8 type 3, u16 next (0 for the last), 56 data bytes
//
// The block CRC is weak (see HardwareMemory.h), so a sound block is not taken
// as proof: every field that is followed is checked (entry type at most 2,
// parent below 126, first and next blocks 0 or 43 to the last block, chain
// blocks of type 3). A value out of range is damage, never a link: a table
// block holding one is dropped like an unreadable one, and a chain that holds
// one fails with code 11 or 16. Parent walks stop after 126 steps and chain
// walks after one visit per block, so a damaged table or a cyclic chain fails
// instead of hanging.
//
// A failing operation returns a negative result and leaves its code (below)
// in errno; that and the shared path buffer are valid until the next call.
// Operations never log; the shell does, under "HWFS".
#include <cstdint>

#include "Hardware/HardwareMemory.h"

#define HWFS_VERSION 1
#define HWFS_MAGIC 0x5455564Fu
#define HWFS_TABLE_SIZE 126
#define HWFS_TABLE_BLOCKS 42
#define HWFS_ENTRIES_PER_BLOCK 3
#define HWFS_ENTRY_SIZE 17
#define HWFS_FIRST_DATA_BLOCK (1 + HWFS_TABLE_BLOCKS)
#define HWFS_DATA_SIZE 56
#define HWFS_NAME_MAX 8
#define HWFS_HANDLES 16
#define HWFS_PATH_MAX 256  // the shared path buffer holds this and a terminator
#define HWFS_BLOCK_TYPE_DATA 3

enum {
  HWFS_ENTRY_FREE = 0,
  HWFS_ENTRY_DIRECTORY = 1,
  HWFS_ENTRY_FILE = 2,
};

// Error codes left in errno.
enum {
  HWFS_OK = 0,
  HWFS_ERR_GENERAL = 1,          // the start block cannot be read
  HWFS_ERR_OUT_OF_TABLE = 2,     // no free table entry
  HWFS_ERR_NOT_FOUND = 3,        // a path component is missing
  HWFS_ERR_OUT_OF_SPACE = 4,     // no free block
  HWFS_ERR_NAME_TOO_LONG = 5,    // a name over 8 characters, a full path over 256
  HWFS_ERR_INVALID_MODE = 6,     // no 'w', 'r', 'a' or 'd'
  HWFS_ERR_INVALID_PATH = 7,     // an empty path
  HWFS_ERR_INVALID_PARENT = 8,   // a parent out of range, or parents that never reach the root
  HWFS_ERR_OUT_OF_MEMORY = 9,
  HWFS_ERR_WRITE = 10,           // a table or data block cannot be written
  HWFS_ERR_READ = 11,            // a data block cannot be read, or a chain link is out of range
  HWFS_ERR_VERSION = 12,
  HWFS_ERR_SANITY = 13,
  HWFS_ERR_ALREADY_OPEN = 14,    // a second writable handle on one entry
  HWFS_ERR_INVALID_OPERATION = 15,
  HWFS_ERR_BLOCK_TYPE = 16,      // a chain block is not of type 3
  HWFS_ERR_EOF = 17,
  HWFS_ERR_SOF = 18,             // not set by any operation
  HWFS_ERR_ROOT_NOT_FOUND = 19,  // the shell cannot open "/"
  HWFS_ERR_TOO_MANY_FILES = 20,  // all 16 handles in use
  HWFS_ERR_INDEX = 21,           // a handle number out of range
  HWFS_ERR_COUNT
};

// Texts of the codes, indexed by code.
extern const char* const HWFS_Error_String[HWFS_ERR_COUNT];
// The text of a code; "Unknown error" outside the table.
const char* HWFS_ErrorText(int code);

typedef struct HWFS_Entry {
  uint8_t type;         // HWFS_ENTRY_*
  uint16_t parent;      // table index of the parent directory (the root is its own)
  uint16_t firstBlock;  // 0 when none
  char name[HWFS_NAME_MAX + 1];
  uint32_t size;
} HWFS_Entry;

typedef struct HWFS_Handle {
  int index;  // table entry, -1 when the handle is free
  uint8_t isDirectory;
  uint8_t writable;
  uint32_t offset;  // next read or write
} HWFS_Handle;

typedef struct HWFS {
  HardwareMemory* memory;
  uint8_t version;
  uint32_t magic;
  HWFS_Entry table[HWFS_TABLE_SIZE];  // the truth while running; written through
  HWFS_Handle handles[HWFS_HANDLES];
} HWFS;

// Reads the start block and the table; an unsound start block (codes 1, 12,
// 13) formats the image; a table block that is unsound or holds an entry out of
// range is written back empty (it loses its three entries), and a lost root is
// made again. 0, or -1 when formatting or rewriting fails.
int HWFS_Initialize(HWFS* fs, HardwareMemory* memory);
// Allocates first: 0, -1 (code 9 when it cannot allocate).
int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
void HWFS_Dispose(HWFS* fs);
void HWFS_DisposePtr(HWFS** fs);

// Clears the image, writes the start block and 42 empty table blocks and makes
// the root in entry 0. 0, or -1 (code 10) when a table block cannot be written.
int HWFS_Format(HWFS* fs);

// Modes: 'w' write (truncate), 'a' append, 'r' read, 'd' directory; 'w' and
// 'a' make the handle writable and create what is missing. The handle (the
// free one with the highest number), or -1 (codes 3, 4, 5, 6, 7, 10, 14, 20).
int HWFS_Open(HWFS* fs, const char* path, const char* mode);
// Copies at most length bytes from the offset, never past the file's size, and
// advances the offset: the count, or -1 (15 writable or directory handle, 17 at
// the end, 11 or 16 a damaged chain, 21 bad handle).
int HWFS_Read(HWFS* fs, int handle, void* buffer, uint32_t length);
// Writes at the offset, growing the file and its chain: 0 or -1 (4, 10, 11, 15, 16, 21).
int HWFS_Write(HWFS* fs, int handle, const void* data, uint32_t length);
// count copies of byte, at most 56 per write: 0 or -1.
int HWFS_Fill(HWFS* fs, int handle, uint8_t byte, uint32_t count);
// Forward by delta: 0 (errno 0), or -1 with code 17 and the offset at the size
// when it would pass the end; 15 for a directory handle.
int HWFS_Seek(HWFS* fs, int handle, uint32_t delta);
// Frees the handle: 0, -1 with code 21 out of range.
int HWFS_Close(HWFS* fs, int handle);
// Removes the handle's entry (a file's chain too; a file must be open
// writable), writes the table and frees the handle: 0 or -1. A directory goes
// without looking at its children; the root is never removed (code 15).
int HWFS_Delete(HWFS* fs, int handle);
// Creates every missing directory of the path: 0 or -1.
int HWFS_MakeDir(HWFS* fs, const char* path);
// Takes the first free entry for name under parent and writes its table block:
// the index, -1 (8) parent out of range, -2 (5) name over 8 characters (7
// empty), -3 (2) table full, -4 (10) the table block cannot be written.
int HWFS_Make(HWFS* fs, int parent, const char* name, int isDirectory);
// The entry of a path below start (empty components skipped; "/" alone is the
// root): the index or -1 (7 empty, 5 a component over 8, 3 missing without
// create). With create, missing components are made: directories, the last a
// file unless lastIsDirectory.
int HWFS_TableFindPath(HWFS* fs, int start, const char* path, int create, int lastIsDirectory);
// The first entry in use with that parent and name (the root is not its own child), or -1.
int HWFS_TableFindName(HWFS* fs, int parent, const char* name);

// Accessors by handle (-1 or NULL with code 21 or 15 for a bad handle).
int HWFS_GetSize(HWFS* fs, int handle);
// Texts in one shared buffer of 257 bytes, valid until the next such call;
// NULL with code 8 when the parents do not reach the root within 126 steps, or
// 5 when the path would pass 256 characters.
const char* HWFS_GetPath(HWFS* fs, int handle);
const char* HWFS_GetParentPath(HWFS* fs, int handle);
const char* HWFS_GetName(HWFS* fs, int handle);
// The full path of a table entry, as HWFS_GetPath.
const char* HWFS_GetEntryPath(HWFS* fs, int index);
int64_t HWFS_GetOffset(HWFS* fs, int handle);
int HWFS_GetStartBlock(HWFS* fs, int handle);
// 1 root, 0 not, -1 bad handle.
int HWFS_IsRoot(HWFS* fs, int handle);
int64_t HWFS_GetBlockIndexByOffset(HWFS* fs, int handle);
// The block number of chain block index of the handle's file, extending the
// chain with empty blocks when extend is set; -1 (4, 10, 11, 16, or 17 past
// the end without extend).
int HWFS_GetBlockByIndex(HWFS* fs, int handle, uint32_t index, int extend);

// --- the text command shell -------------------------------------------------
// Output the commands build ("ls" tree, "read" hex dump, "free" count) is kept
// in lastOutput and never shown.
#define HWFS_GUI_OUTPUT_MAX 8192

typedef struct HWFS_GUI {
  HWFS* fs;
  int directory;  // handle of the current directory
  int file;       // handle of the open file, -1 when none
  uint32_t files, directories, freeEntries;  // counted by the last "ls"
  uint32_t freeBlocks;                       // counted by the last "free"
  char lastOutput[HWFS_GUI_OUTPUT_MAX];
} HWFS_GUI;

// Opens "/" as the current directory: 0, or -1 (code 19).
int HWFS_NewGUI(HWFS* fs, HWFS_GUI* shell);
// Closes the shell's handles.
void HWFS_GUI_Dispose(HWFS_GUI* shell);
// One command line: -1 empty, 1 "q", "quit" or "exit", 0 otherwise. Failures
// log "error: %s" and unknown commands "Unknown command \"%s\"", both at ERR.
int HWFS_GUI_RunCommand(HWFS_GUI* shell, const char* line);
