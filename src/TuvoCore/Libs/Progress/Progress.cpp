#include "Progress/Progress.h"

#include <cmath>
#include <cstring>

#include "NLog/NLog.h"
#include "strlib/strlib.h"
#include "portability/portability.h"

#define TAG "Progress"

Progress g_Progress;

static uint64_t (*s_Clock)(void) = nullptr;

void Progress_SetClock(uint64_t (*monotonic)(void)) { s_Clock = monotonic; }

static uint64_t Now(void) { return s_Clock != nullptr ? s_Clock() : SystemMonotonicMS(NULL); }

static void CopyText(char* dst, size_t size, const char* src) {
  if (src == NULL) src = "";
  // A cut text ends before a split character, so it stays valid UTF-8; so
  // does one a caller already cut to the same room ("Generating <name>").
  size_t n = strWholeChars(src, strnlen(src, size - 1));
  memcpy(dst, src, n);
  dst[n] = 0;
}

int Progress_InitializeGlobal(void) {
  if (g_Progress.initialised) return 1;
  memset(&g_Progress, 0, sizeof g_Progress);
  g_Progress.initialised = 1;
  g_Progress.nextId = 1;
  g_Progress.generation = 1;
  return 0;
}

void Progress_DisposeGlobal(void) { memset(&g_Progress, 0, sizeof g_Progress); }

static ProgressEntry* Find(int id) {
  if (id == 0 || !g_Progress.initialised) return NULL;
  for (ProgressEntry& e : g_Progress.entries)
    if (e.id != 0 && e.id == (uint32_t)id) return &e;
  return NULL;
}

int Progress_Begin(const char* module, const char* task) {
  Progress_InitializeGlobal();
  for (ProgressEntry& e : g_Progress.entries) {
    if (e.id != 0) continue;
    memset(&e, 0, sizeof e);
    if (g_Progress.nextId == 0) g_Progress.nextId = 1;
    // An id still held by a long-lived entry after the counter wrapped is skipped.
    while (Find((int)g_Progress.nextId) != NULL || (int)g_Progress.nextId <= 0) {
      g_Progress.nextId++;
      if ((int)g_Progress.nextId <= 0) g_Progress.nextId = 1;
    }
    e.id = g_Progress.nextId++;
    CopyText(e.module, sizeof e.module, module);
    CopyText(e.task, sizeof e.task, task);
    e.started = e.updated = Now();
    g_Progress.generation++;
    return (int)e.id;
  }
  return 0;
}

// Stores one fraction; 1 when a viewer should see the change.
static int SetFraction(float* stored, float value) {
  if (std::isnan(value) || value < 0.0f) return 0;
  if (value > 1.0f) value = 1.0f;
  float old = *stored;
  *stored = value;
  if (value == old) return 0;
  if (value == 0.0f || value == 1.0f) return 1;
  return std::fabs(value - old) >= PROGRESS_STEP ? 1 : 0;
}

void Progress_Update(int id, const char* current, float currentProgress, float totalProgress) {
  ProgressEntry* e = Find(id);
  if (e == NULL) return;
  int changed = 0;
  if (current != NULL) {
    char text[PROGRESS_TEXT_SIZE];
    CopyText(text, sizeof text, current);
    if (strcmp(text, e->current) != 0) {
      memcpy(e->current, text, sizeof text);
      changed = 1;
    }
  }
  changed |= SetFraction(&e->currentProgress, currentProgress);
  changed |= SetFraction(&e->totalProgress, totalProgress);
  e->updated = Now();
  if (changed) g_Progress.generation++;
}

void Progress_SetTask(int id, const char* task) {
  ProgressEntry* e = Find(id);
  if (e == NULL) return;
  char text[PROGRESS_TEXT_SIZE];
  CopyText(text, sizeof text, task);
  if (strcmp(text, e->task) != 0) {
    memcpy(e->task, text, sizeof text);
    g_Progress.generation++;
  }
  e->updated = Now();
}

void Progress_End(int* id) {
  if (id == NULL) return;
  ProgressEntry* e = Find(*id);
  *id = 0;
  if (e == NULL) return;
  memset(e, 0, sizeof *e);
  g_Progress.generation++;
}

int Progress_IsActive(int id) { return Find(id) != NULL ? 1 : 0; }

int Progress_Count(void) {
  if (!g_Progress.initialised) return 0;
  int n = 0;
  for (const ProgressEntry& e : g_Progress.entries)
    if (e.id != 0) n++;
  return n;
}

const ProgressEntry* Progress_At(int index) {
  if (index < 0 || !g_Progress.initialised) return NULL;
  for (const ProgressEntry& e : g_Progress.entries) {
    if (e.id == 0) continue;
    if (index-- == 0) return &e;
  }
  return NULL;
}

uint32_t Progress_Generation(void) { return g_Progress.generation; }

void Progress_Work(uint64_t now) {
  if (!g_Progress.initialised) return;
  for (ProgressEntry& e : g_Progress.entries) {
    if (e.id == 0 || e.updated > now || now - e.updated < PROGRESS_STALE_MS) continue;
    NLOG(NLOG_WRN, TAG, "Progress: expiring stale entry '%s' / '%s' (no update for %llu ms)", e.module, e.task,
         (unsigned long long)(now - e.updated));
    memset(&e, 0, sizeof e);
    g_Progress.generation++;
  }
}

json_t* Progress_ToJSON(void) {
  Progress_InitializeGlobal();
  json_t* items = json_array();
  json_t* root = json_object();
  if (items == NULL || root == NULL) {
    json_decref(items);
    json_decref(root);
    return NULL;
  }
  uint64_t now = Now();
  for (const ProgressEntry& e : g_Progress.entries) {
    if (e.id == 0) continue;
    json_t* item = json_pack("{s:I s:s s:s s:s s:f s:f s:I}", "id", (json_int_t)e.id, "module", e.module, "task",
                             e.task, "current", e.current, "currentProgress", (double)e.currentProgress,
                             "totalProgress", (double)e.totalProgress, "elapsed",
                             (json_int_t)(now >= e.started ? now - e.started : 0));
    if (item != NULL) json_array_append_new(items, item);
  }
  json_object_set_new(root, "generation", json_integer((json_int_t)g_Progress.generation));
  json_object_set_new(root, "items", items);
  return root;
}
