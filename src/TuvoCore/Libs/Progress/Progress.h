#pragma once
// The process-wide table of long operations in progress (backups, restores,
// metric rebuilds, report runs): 16 entries and a generation counter that moves
// whenever something a viewer would see changes. Entries not updated for
// 120000 ms are expired by Progress_Work. Log tag: "Progress".
#include <jansson.h>

#include <cstdint>

#define PROGRESS_MAX_ENTRIES 16
#define PROGRESS_MODULE_SIZE 32   // 31 characters and the NUL
#define PROGRESS_TEXT_SIZE 48     // 47 characters and the NUL
#define PROGRESS_STALE_MS 120000
#define PROGRESS_STEP 0.005f

typedef struct ProgressEntry {
  uint32_t id;  // 0 = free slot
  char module[PROGRESS_MODULE_SIZE];
  char task[PROGRESS_TEXT_SIZE];
  char current[PROGRESS_TEXT_SIZE];
  float currentProgress;
  float totalProgress;
  uint64_t started;  // monotonic ms
  uint64_t updated;  // monotonic ms
} ProgressEntry;

typedef struct Progress {
  uint8_t initialised;
  ProgressEntry entries[PROGRESS_MAX_ENTRIES];
  uint32_t nextId;
  uint32_t generation;
} Progress;

extern Progress g_Progress;

// 1 when already initialised, else clears the table and returns 0.
int Progress_InitializeGlobal(void);
void Progress_DisposeGlobal(void);
// The new entry's id, 0 when all entries are in use.
int Progress_Begin(const char* module, const char* task);
// current NULL keeps the text; a negative (or NaN) fraction keeps the stored one.
void Progress_Update(int id, const char* current, float currentProgress, float totalProgress);
void Progress_SetTask(int id, const char* task);
// Clears *id; NULL is ignored.
void Progress_End(int* id);
int Progress_IsActive(int id);
int Progress_Count(void);
// The index-th used entry in slot order, NULL when there is none.
const ProgressEntry* Progress_At(int index);
uint32_t Progress_Generation(void);
void Progress_Work(uint64_t now);
// {"generation", "items": [{"id","module","task","current","currentProgress","totalProgress","elapsed"}]}
json_t* Progress_ToJSON(void);

// Tests: the monotonic clock of the table; NULL restores SystemMonotonicMS.
void Progress_SetClock(uint64_t (*monotonic)(void));
