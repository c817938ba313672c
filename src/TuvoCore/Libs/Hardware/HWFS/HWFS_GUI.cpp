// The board file system's text command shell. It keeps the current directory
// and one open file; what a command builds (the "ls" tree, the "read" dump)
// goes to lastOutput and is not shown.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Hardware/HWFS/HWFS.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

#define TAG "HWFS"
#define GUI_MAX_ARGS 8
// A path the shell builds: current path, "/", a name, and room to tell that it was too long.
#define GUI_PATH_SIZE (HWFS_PATH_MAX + HWFS_NAME_MAX + 4)

int HWFS_NewGUI(HWFS* fs, HWFS_GUI* shell) {
  if (shell == NULL) return -1;
  memset(shell, 0, sizeof *shell);
  shell->fs = fs;
  shell->file = -1;
  shell->directory = HWFS_Open(fs, "/", "d");
  if (shell->directory < 0) {
    errno = HWFS_ERR_ROOT_NOT_FOUND;
    return -1;
  }
  return 0;
}

void HWFS_GUI_Dispose(HWFS_GUI* shell) {
  if (shell == NULL) return;
  if (shell->file >= 0) HWFS_Close(shell->fs, shell->file);
  if (shell->directory >= 0) HWFS_Close(shell->fs, shell->directory);
  shell->file = -1;
  shell->directory = -1;
}

// Splits at spaces outside double quotes (a quote toggles quoting and is
// dropped), in place. The count of arguments.
static int Split(char* line, char** args) {
  int count = 0;
  char* in = line;
  while (*in != 0 && count < GUI_MAX_ARGS) {
    while (*in == ' ') in++;
    if (*in == 0) break;
    char* out = in;
    args[count++] = out;
    int quoted = 0;
    while (*in != 0 && (quoted || *in != ' ')) {
      if (*in == '"')
        quoted = !quoted;
      else
        *out++ = *in;
      in++;
    }
    if (*in != 0) in++;
    *out = 0;
  }
  return count;
}

static void Output(HWFS_GUI* shell, size_t* used, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void Output(HWFS_GUI* shell, size_t* used, const char* format, ...) {
  if (*used >= sizeof shell->lastOutput - 1) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(shell->lastOutput + *used, sizeof shell->lastOutput - *used, format, args);
  va_end(args);
  if (n > 0) *used += (size_t)n;
  if (*used > sizeof shell->lastOutput - 1) *used = sizeof shell->lastOutput - 1;
}

// The current directory's path plus "/" (unless it is the root) plus name: 0, or -1 (code 5 or 8).
static int ChildPath(HWFS_GUI* shell, const char* name, char* out) {
  const char* here = HWFS_GetPath(shell->fs, shell->directory);
  if (here == NULL) return -1;
  int n = snprintf(out, GUI_PATH_SIZE, "%s%s%s", here, strcmp(here, "/") == 0 ? "" : "/", name);
  if (n < 0 || n > HWFS_PATH_MAX) {
    errno = HWFS_ERR_NAME_TOO_LONG;
    return -1;
  }
  return 0;
}

// The tree below a directory, one indented line per entry. Every entry is
// visited once at most, and never the root below itself, so a damaged table
// whose parents loop cannot make the walk run on.
static void Tree(HWFS_GUI* shell, int directory, int depth, uint8_t* seen, size_t* used) {
  HWFS* fs = shell->fs;
  int last = -1;
  for (int i = 0; i < HWFS_TABLE_SIZE; i++)
    if (i != directory && !seen[i] && fs->table[i].type != HWFS_ENTRY_FREE && fs->table[i].parent == directory) last = i;
  for (int i = 0; i <= last; i++) {
    const HWFS_Entry* e = &fs->table[i];
    if (i == directory || seen[i] || e->type == HWFS_ENTRY_FREE || e->parent != directory) continue;
    seen[i] = 1;
    for (int level = 0; level < depth; level++) Output(shell, used, " │   ");
    Output(shell, used, "%s%s\n", i == last ? " └──" : " ├──", e->name);
    if (e->type == HWFS_ENTRY_DIRECTORY) {
      shell->directories++;
      Tree(shell, i, depth + 1, seen, used);
    } else {
      shell->files++;
    }
  }
}

static int List(HWFS_GUI* shell) {
  HWFS* fs = shell->fs;
  if (HWFS_GetSize(fs, shell->directory) < 0) return -1;
  shell->files = shell->directories = shell->freeEntries = 0;
  for (int i = 0; i < HWFS_TABLE_SIZE; i++)
    if (fs->table[i].type == HWFS_ENTRY_FREE) shell->freeEntries++;
  uint8_t seen[HWFS_TABLE_SIZE];
  memset(seen, 0, sizeof seen);
  int start = fs->handles[shell->directory].index;
  seen[start] = 1;
  size_t used = 0;
  shell->lastOutput[0] = 0;
  Tree(shell, start, 0, seen, &used);
  return 0;
}

static int ChangeDirectory(HWFS_GUI* shell, const char* name) {
  char path[GUI_PATH_SIZE];
  if (name == NULL) {
    strcpy(path, "/");
  } else if (strcmp(name, "..") == 0) {
    const char* parent = HWFS_GetParentPath(shell->fs, shell->directory);
    if (parent == NULL) return -1;
    snprintf(path, sizeof path, "%s", parent);
  } else if (ChildPath(shell, name, path) != 0) {
    return -1;
  }
  int handle = HWFS_Open(shell->fs, path, "d");
  if (handle < 0) return -1;
  HWFS_Close(shell->fs, shell->directory);
  shell->directory = handle;
  return 0;
}

static int ReadDump(HWFS_GUI* shell, const char* count) {
  int size = HWFS_GetSize(shell->fs, shell->file);
  if (size < 0) return -1;
  unsigned long n = count != NULL ? strtoul(count, NULL, 0) : 0;
  if (n > (unsigned long)size) n = (unsigned long)size;
  uint8_t* bytes = (uint8_t*)WAllocator_Alloc(n > 0 ? n : 1);
  if (bytes == NULL) {
    errno = HWFS_ERR_OUT_OF_MEMORY;
    return -1;
  }
  int got = HWFS_Read(shell->fs, shell->file, bytes, (uint32_t)n);
  if (got >= 0) {
    size_t used = 0;
    shell->lastOutput[0] = 0;
    for (int i = 0; i < got; i++) Output(shell, &used, "%02X%s", bytes[i], (i % 16 == 15 || i + 1 == got) ? "\n" : " ");
  }
  WAllocator_Free(bytes);
  return got < 0 ? -1 : 0;
}

static int Run(HWFS_GUI* shell, int argc, char** argv) {
  HWFS* fs = shell->fs;
  const char* command = argv[0];
  const char* arg1 = argc > 1 ? argv[1] : NULL;
  const char* arg2 = argc > 2 ? argv[2] : NULL;
  char path[GUI_PATH_SIZE];

  if (strcmp(command, "format") == 0) {
    int r = HWFS_Format(fs);
    // Formatting frees every handle: start again at the root.
    shell->file = -1;
    shell->directory = HWFS_Open(fs, "/", "d");
    return r < 0 || shell->directory < 0 ? -1 : 0;
  }
  if (strcmp(command, "ls") == 0) return List(shell);
  if (strcmp(command, "cd") == 0) return ChangeDirectory(shell, arg1);
  if (strcmp(command, "mkdir") == 0) {
    if (arg1 == NULL) return errno = HWFS_ERR_INVALID_PATH, -1;
    if (ChildPath(shell, arg1, path) != 0) return -1;
    return HWFS_MakeDir(fs, path);
  }
  if (strcmp(command, "open") == 0) {
    if (shell->file >= 0) return errno = HWFS_ERR_ALREADY_OPEN, -1;
    if (arg1 == NULL) return errno = HWFS_ERR_INVALID_PATH, -1;
    if (ChildPath(shell, arg1, path) != 0) return -1;
    int handle = HWFS_Open(fs, path, arg2);
    if (handle < 0) return -1;
    shell->file = handle;
    return 0;
  }
  if (strcmp(command, "write") == 0) {
    const char* text = arg1 != NULL ? arg1 : "";
    return HWFS_Write(fs, shell->file, text, (uint32_t)strlen(text));
  }
  if (strcmp(command, "read") == 0) return ReadDump(shell, arg1);
  if (strcmp(command, "seek") == 0)
    return HWFS_Seek(fs, shell->file, arg1 != NULL ? (uint32_t)strtoul(arg1, NULL, 0) : 0);
  if (strcmp(command, "fill") == 0) {
    uint8_t byte = arg1 != NULL ? (uint8_t)strtoul(arg1, NULL, 0) : 0;
    return HWFS_Fill(fs, shell->file, byte, arg2 != NULL ? (uint32_t)strtoul(arg2, NULL, 0) : 0);
  }
  if (strcmp(command, "delete") == 0) {
    if (HWFS_Delete(fs, shell->file) != 0) return -1;
    shell->file = -1;
    return 0;
  }
  if (strcmp(command, "close") == 0) {
    int r = HWFS_Close(fs, shell->file);
    shell->file = -1;
    return r;
  }
  if (strcmp(command, "free") == 0) {
    shell->freeBlocks = HardwareMemory_CountFreeBlocks(fs->memory);
    snprintf(shell->lastOutput, sizeof shell->lastOutput, "%u\n", (unsigned)shell->freeBlocks);
    return 0;
  }
  if (strcmp(command, "offset") == 0 || strcmp(command, "size") == 0 || strcmp(command, "block") == 0 ||
      strcmp(command, "file") == 0 || strcmp(command, "directory") == 0)
    return 0;
  NLOG(NLOG_ERR, TAG, "Unknown command \"%s\"", command);
  return 0;
}

int HWFS_GUI_RunCommand(HWFS_GUI* shell, const char* line) {
  if (shell == NULL || line == NULL) return -1;
  char* copy = strdup_(line);
  if (copy == NULL) return -1;
  char* argv[GUI_MAX_ARGS];
  int argc = Split(copy, argv);
  int result = 0;
  if (argc == 0) {
    result = -1;
  } else if (strcmp(argv[0], "q") == 0 || strcmp(argv[0], "quit") == 0 || strcmp(argv[0], "exit") == 0) {
    result = 1;
  } else if (Run(shell, argc, argv) < 0) {
    int code = errno;
    NLOG(NLOG_ERR, TAG, "error: %s", HWFS_ErrorText(code));
  }
  WAllocator_Free(copy);
  return result;
}
