#pragma once
// The command-line store: every module asks it for an option by name.
// Options are "name", "name=value" or "name:value"; the first entry is always
// "app_path" (the program path), followed by one entry per argv element.
#include <cstdint>

#include "LinkedList/LinkedList.h"

#define ARGS_DEFAULT_APP_PATH "./TuvoController"

// One heap block: the two pointers, then name, NUL, value, NUL.
typedef struct ArgsEntry {
  char* name;
  char* value;
} ArgsEntry;

typedef struct Args {
  char empty[1];       // answered for an absent option and for a bare one
  LinkedList entries;  // ArgsEntry*, command-line order
} Args;

extern Args g_Args;

// Fills the store from the command line (an earlier content is dropped first).
// The argument strings themselves are left unchanged. 0, -1 without memory.
int Args_Init(int argc, char** argv);
// Appends copies of name and value (NULL value = empty). 0, -1 without memory or name.
int Args_Add(const char* name, const char* value);
// Value of the first entry with exactly that name; the empty text when absent.
const char* Args_Read(const char* name);
// 1 when an entry with that name exists, else 0.
int Args_Exist(const char* name);
// The entry itself, or NULL.
ArgsEntry* Args_Get(const char* name);
void Args_Dispose(void);
