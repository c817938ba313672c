// The write-ahead journal of calendar folders: new contents go to scratch
// files first, one rename puts the journal of renames and removes in place
// (the change is decided), then it is applied. Applying skips missing sources
// and missing files, so a journal may be applied again after any interruption.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DeviceCalendar/DeviceCalendar.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

static const char* kTag = "DeviceCalendar";

static DeviceCalendar_StepHook g_StepHook = NULL;
static void* g_StepContext = NULL;

void DeviceCalendar_SetStepHook(DeviceCalendar_StepHook hook, void* context) {
  g_StepHook = hook;
  g_StepContext = context;
}

int DeviceCalendar_Path(char* out, size_t size, const char* folder, const char* name) {
  int n = snprintf(out, size, "%s/%s", folder, name);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

static int StepFails(const char* step, const char* path) {
  return g_StepHook != NULL && g_StepHook(g_StepContext, step, path) != 0;
}

static int Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

void DeviceCalendar_SyncDir(const char* folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

int DeviceCalendar_WriteDurable(const char* path, const void* data, uint32_t length) {
  int fd = StepFails("write", path) ? -1 : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    NLOG(NLOG_ERR, kTag, "could not open \"%s\" for writing", path);
    return -7;
  }
  const char* p = (const char*)data;
  uint32_t done = 0;
  int ok = 1;
  while (done < length) {
    ssize_t w = write(fd, p + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = 0;
      break;
    }
    done += (uint32_t)w;
  }
  if (ok && fsync(fd) != 0) ok = 0;
  if (close(fd) != 0) ok = 0;
  if (!ok) {
    NLOG(NLOG_ERR, kTag, "could not write \"%s\"", path);
    unlink(path);
    return -7;
  }
  return 0;
}

void DeviceCalendar_DropScratch(const char* folder, uint32_t scratchCount) {
  char path[512];
  for (uint32_t i = 0; i < scratchCount; i++) {
    char name[24];
    snprintf(name, sizeof(name), ".t%lu", (unsigned long)i);
    if (DeviceCalendar_Path(path, sizeof(path), folder, name) == 0) unlink(path);
  }
  if (DeviceCalendar_Path(path, sizeof(path), folder, ".tcal") == 0) unlink(path);
  if (DeviceCalendar_Path(path, sizeof(path), folder, ".jtmp") == 0) unlink(path);
}

static int IsEventName(const char* name) {
  return DeviceCalendar_CheckLocalName(name, NULL, NULL) == 0 || DeviceCalendar_IsBasName(name);
}

static int IsScratchSource(const char* name) {
  if (strcmp(name, ".tcal") == 0) return 1;
  if (name[0] != '.' || name[1] != 't') return 0;
  size_t n = strlen(name + 2);
  if (n < 1 || n > 6) return 0;
  for (size_t i = 0; i < n; i++)
    if (name[2 + i] < '0' || name[2 + i] > '9') return 0;
  return 1;
}

static int WellFormed(json_t* journal) {
  json_t* renames = json_object_get(journal, "renames");
  json_t* removes = json_object_get(journal, "removes");
  if (!json_is_array(renames) || !json_is_array(removes)) return 0;
  size_t i;
  json_t* v;
  json_array_foreach(renames, i, v) {
    if (!json_is_array(v) || json_array_size(v) != 2) return 0;
    const char* source = json_string_value(json_array_get(v, 0));
    const char* target = json_string_value(json_array_get(v, 1));
    if (source == NULL || target == NULL || !IsScratchSource(source)) return 0;
    if (strcmp(target, DEVICECALENDAR_DESCRIPTION) != 0 && !IsEventName(target)) return 0;
  }
  json_array_foreach(removes, i, v) {
    const char* name = json_string_value(v);
    if (name == NULL || !IsEventName(name)) return 0;
  }
  return 1;
}

int DeviceCalendar_ApplyJournal(const char* folder, json_t* journal) {
  if (folder == NULL || !json_is_object(journal) || !WellFormed(journal)) return -1;
  char from[512], to[512];
  size_t i;
  json_t* v;
  json_array_foreach(json_object_get(journal, "renames"), i, v) {
    if (DeviceCalendar_Path(from, sizeof(from), folder, json_string_value(json_array_get(v, 0))) != 0 ||
        DeviceCalendar_Path(to, sizeof(to), folder, json_string_value(json_array_get(v, 1))) != 0)
      return -7;
    if (!Exists(from)) continue;  // done by an earlier, interrupted run
    if (StepFails("rename", to) || rename(from, to) != 0) {
      NLOG(NLOG_ERR, kTag, "journal %s: could not rename %s", folder, to);
      return -7;
    }
  }
  json_array_foreach(json_object_get(journal, "removes"), i, v) {
    if (DeviceCalendar_Path(to, sizeof(to), folder, json_string_value(v)) != 0) return -7;
    if (!Exists(to)) continue;
    if (StepFails("remove", to) || unlink(to) != 0) {
      NLOG(NLOG_ERR, kTag, "journal %s: could not remove %s", folder, to);
      return -7;
    }
  }
  DeviceCalendar_SyncDir(folder);
  if (DeviceCalendar_Path(to, sizeof(to), folder, ".journal") != 0) return -7;
  if (StepFails("remove", to) || unlink(to) != 0) {
    NLOG(NLOG_ERR, kTag, "journal %s: could not remove the journal", folder);
    return -7;
  }
  DeviceCalendar_SyncDir(folder);
  return 0;
}

int DeviceCalendar_Seal(DeviceCalendar* calendar, uint32_t scratchCount, const char* description, json_t* journal,
                        int* decided) {
  if (decided != NULL) *decided = 0;
  if (calendar == NULL || description == NULL || journal == NULL) return -7;
  const char* folder = calendar->folder;
  char path[512], target[512];
  int r = -7;
  char* text = NULL;
  if (DeviceCalendar_Path(path, sizeof(path), folder, ".tcal") != 0) goto undo;
  if (DeviceCalendar_WriteDurable(path, description, (uint32_t)strlen(description)) != 0) goto undo;
  DeviceCalendar_SyncDir(folder);
  text = json_dumps(journal, JSON_COMPACT);
  if (text == NULL) {
    r = -4;
    goto undo;
  }
  if (DeviceCalendar_Path(path, sizeof(path), folder, ".jtmp") != 0 ||
      DeviceCalendar_WriteDurable(path, text, (uint32_t)strlen(text)) != 0)
    goto undo;
  jansson_FreeText(text);
  text = NULL;
  if (DeviceCalendar_Path(target, sizeof(target), folder, ".journal") != 0) goto undo;
  if (Exists(target)) {
    NLOG(NLOG_ERR, kTag, "%s: a journal is already in place, the commit is refused", calendar->id);
    goto undo;
  }
  if (StepFails("rename", target) || rename(path, target) != 0) goto undo;
  DeviceCalendar_SyncDir(folder);
  if (decided != NULL) *decided = 1;
  r = DeviceCalendar_ApplyJournal(folder, journal);
  if (r == -7) {
    NLOG(NLOG_ERR, kTag, "%s: applying the journal failed, retrying once", calendar->id);
    r = DeviceCalendar_ApplyJournal(folder, journal);
  }
  return r == 0 ? 0 : -7;
undo:
  jansson_FreeText(text);
  DeviceCalendar_DropScratch(folder, scratchCount);
  return r;
}

// The whole journal file (at most 1 MiB): 0 and the text; -1 unreadable; -4.
static int ReadJournal(const char* path, char** out, size_t* length) {
  *out = NULL;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > DEVICECALENDAR_MAX_JOURNAL) {
    close(fd);
    return -1;
  }
  char* buf = (char*)wAlloc((size_t)st.st_size + 1);
  if (buf == NULL) {
    close(fd);
    return -4;
  }
  size_t done = 0;
  while (done < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + done, (size_t)st.st_size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  buf[done] = 0;
  *out = buf;
  *length = done;
  return 0;
}

static int DropJournal(const char* folder, const char* path) {
  int r = unlink(path) == 0 ? 0 : -7;
  DeviceCalendar_SyncDir(folder);
  return r;
}

// The first leftover of an interrupted write in the folder; 1 found, 0 none, -7.
static int FindLeftover(const char* folder, char* name, size_t size) {
  DIR* dir = opendir(folder);
  if (dir == NULL) return -7;
  int found = 0;
  struct dirent* e;
  while (!found && (e = readdir(dir)) != NULL) {
    const char* n = e->d_name;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strcmp(n, ".journal") == 0) continue;
    if (n[0] != '.' && strcmp(n, "calendar.tmp") != 0) continue;
    if (strlen(n) >= 256 || strlen(n) >= size) continue;
    struct stat st;
    if (fstatat(dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    snprintf(name, size, "%s", n);
    found = 1;
  }
  closedir(dir);
  return found;
}

int DeviceCalendar_RecoverDir(const char* folder) {
  if (folder == NULL) return -7;
  char path[512];
  if (DeviceCalendar_Path(path, sizeof(path), folder, ".journal") != 0) return -7;
  if (Exists(path)) {
    char* text = NULL;
    size_t length = 0;
    int r = ReadJournal(path, &text, &length);
    if (r == -4) return -4;
    json_t* journal = r == 0 ? json_loadb(text, length, 0, NULL) : NULL;
    wFree(text);
    if (journal == NULL) {
      NLOG(NLOG_ERR, kTag, "%s: unreadable journal removed", folder);
      if (DropJournal(folder, path) != 0) return -7;
    } else {
      const char* txid = json_string_value(json_object_get(journal, "txid"));
      NLOG(NLOG_WRN, kTag, "%s: finishing the interrupted commit %s", folder, txid != NULL ? txid : "-");
      r = DeviceCalendar_ApplyJournal(folder, journal);
      json_decref(journal);
      if (r == -7) return -7;
      if (r == -1) {
        NLOG(NLOG_ERR, kTag, "%s: malformed journal removed", folder);
        if (DropJournal(folder, path) != 0) return -7;
      }
    }
  }
  for (int round = 0; round < 2048; round++) {
    char name[256];
    int f = FindLeftover(folder, name, sizeof(name));
    if (f < 0) return -7;
    if (f == 0) break;
    if (DeviceCalendar_Path(path, sizeof(path), folder, name) != 0) return -7;
    char description[512];
    if (DeviceCalendar_Path(description, sizeof(description), folder, DEVICECALENDAR_DESCRIPTION) != 0) return -7;
    if (strcmp(name, "calendar.tmp") == 0 && !Exists(description)) {
      NLOG(NLOG_WRN, kTag, "%s: calendar.json restored from calendar.tmp", folder);
      if (rename(path, description) != 0) return -7;
    } else {
      NLOG(NLOG_WRN, kTag, "%s: removing the leftover %s of an interrupted write", folder, name);
      if (unlink(path) != 0) return -7;
    }
  }
  DeviceCalendar_SyncDir(folder);
  return 0;
}

int DeviceCalendar_Settle(DeviceCalendar* calendar, int forced) {
  if (calendar == NULL) return -7;
  // Every writer settles first: a link put in the folder's place since the
  // open stops them here.
  if (DeviceCalendar_CheckFolder(calendar->folder) < 0) return -7;
  if (calendar->journalPending) {
    int r = DeviceCalendar_RecoverDir(calendar->folder);
    if (r != 0) {
      NLOG(NLOG_ERR, kTag, "%s: the journal of an earlier commit still cannot be finished (%d)", calendar->id, r);
      return -7;
    }
    calendar->journalPending = 0;
  } else if (forced || calendar->reloadNeeded) {
    char path[512];
    if (DeviceCalendar_Path(path, sizeof(path), calendar->folder, ".journal") == 0 && Exists(path)) {
      NLOG(NLOG_WRN, kTag, "%s: a journal this calendar did not write is on disk, finished first", calendar->id);
      calendar->reloadNeeded = 1;
      int r = DeviceCalendar_RecoverDir(calendar->folder);
      if (r != 0) {
        NLOG(NLOG_ERR, kTag, "%s: the journal of an earlier commit still cannot be finished (%d)", calendar->id, r);
        return -7;
      }
    }
  }
  if (calendar->reloadNeeded) {
    int r = DeviceCalendar_LoadDescription(calendar);
    if (r == 0) r = DeviceCalendar_Scan(calendar);
    if (r != 0) {
      NLOG(NLOG_ERR, kTag, "%s: could not reload the calendar (%d)", calendar->id, r);
      return -7;
    }
    calendar->reloadNeeded = 0;
  }
  return 0;
}
