#include "TimeSeries/TimeSeriesRegistry.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "Daemon/Daemon.h"
#include "LinkedList/LinkedList.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "TimeSeriesRegistry"

typedef struct TimeSeriesRegistryEntry {
  TimeSeries* handle;  // owned
  uuid id;
  int32_t readers;
  uint8_t writer;
} TimeSeriesRegistryEntry;

typedef struct TimeSeriesRegistry {
  LinkedList entries;
} TimeSeriesRegistry;

static TimeSeriesRegistry* s_Registry = NULL;

// What the handler may touch: two flags. The series are flushed by the main
// loop, never inside the handler, which may interrupt the loop halfway through
// changing the entry list or a stdio stream.
static volatile sig_atomic_t s_Live = 0;     // 1 while a registry exists
static volatile sig_atomic_t s_Pending = 0;  // the stop signal waiting for the loop

static const int s_StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

static void (*volatile s_EndHook)(int sig) = NULL;

void TimeSeriesRegistry_SetEndHook(void (*hook)(int sig)) { s_EndHook = hook; }

static void EndBySignal(int sig) {
  void (*hook)(int) = s_EndHook;
  if (hook != NULL) hook(sig);
  Daemon_InstallHandler(sig, SIG_DFL);
  raise(sig);
}

static void OnStopSignal(int sig) {
  // Nothing open, or the loop has not come round since the last signal (it may
  // be stuck): end now, as the signal would have without this handler. While
  // this handler runs the signal is blocked, so the raise lands when it returns.
  if (!s_Live || s_Pending != 0) {
    EndBySignal(sig);
    return;
  }
  s_Pending = sig;
}

int TimeSeriesRegistry_TakeSignal(int sig) {
  if (!s_Live || s_Pending != 0) return 0;
  s_Pending = sig;
  return 1;
}

static void InstallHandlers(void) {
  for (int sig : s_StopSignals) {
    struct sigaction current;
    if (sigaction(sig, NULL, &current) != 0) continue;
    // A handler someone set before, or an ignored signal, is left alone. Ours
    // restarts the calls it interrupts (SA_RESTART): the process goes on after
    // it until the loop acts, and those calls should not fail with EINTR.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    Daemon_InstallHandler(sig, OnStopSignal);
  }
}

int TimeSeriesRegistry_Initialize(void) {
  if (s_Registry != NULL) return 1;
  TimeSeriesRegistry* r = (TimeSeriesRegistry*)WAllocator_Calloc(sizeof(TimeSeriesRegistry));
  if (r == NULL) return -1;
  LinkedList_Initialize(&r->entries);
  s_Registry = r;
  s_Live = 1;
  InstallHandlers();
  return 0;
}

// The entry of a uuid text, matched on the parsed bytes (an upper-case text
// names the same file); NULL when none.
static TimeSeriesRegistryEntry* FindEntry(const char* uuidText) {
  if (s_Registry == NULL || uuidText == NULL) return NULL;
  uuid id;
  if (!uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return NULL;
  for (LinkedListNode* n = s_Registry->entries.first; n != NULL; n = n->next) {
    TimeSeriesRegistryEntry* e = (TimeSeriesRegistryEntry*)n->item;
    if (memcmp(e->id.data, id.data, UUID_SIZE) == 0) return e;
  }
  return NULL;
}

int TimeSeriesRegistry_Acquire(const char* uuidText, int mode, TimeSeries** out) {
  if (uuidText == NULL || out == NULL) return -3;
  if (s_Registry == NULL && TimeSeriesRegistry_Initialize() < 0) return -2;
  int writer = mode == TIMESERIESREGISTRY_WRITER;
  TimeSeriesRegistryEntry* e = FindEntry(uuidText);
  if (e != NULL) {
    if (writer) {
      if (e->writer) return -1;
      e->writer = 1;
    } else {
      e->readers++;
    }
    *out = e->handle;
    return 0;
  }

  TimeSeries* handle = NULL;
  int r = TimeSeries_InitializePtr(uuidText, &handle);
  if (r < 0) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesRegistry: Failed to open TimeSeries %s: %i", uuidText, r);
    return -2;
  }
  e = (TimeSeriesRegistryEntry*)WAllocator_Calloc(sizeof(TimeSeriesRegistryEntry));
  if (e == NULL || LinkedList_AddLast(&s_Registry->entries, e) != 0) {
    WAllocator_Free(e);
    TimeSeries_DisposePtr(&handle);
    return -2;
  }
  e->handle = handle;
  uuid_Copy(&e->id, &handle->id);
  e->readers = writer ? 0 : 1;
  e->writer = writer ? 1 : 0;
  *out = handle;
  return r;
}

static void CloseEntry(TimeSeriesRegistryEntry* e) {
  LinkedList_Remove(&s_Registry->entries, e);
  TimeSeries_DisposePtr(&e->handle);
  WAllocator_Free(e);
}

int TimeSeriesRegistry_Release(const char* uuidText, int mode) {
  if (uuidText == NULL) return -1;
  TimeSeriesRegistryEntry* e = FindEntry(uuidText);
  if (e == NULL) {
    NLOG(NLOG_ERR, TAG, "TimeSeriesRegistry: Release for unknown UUID %s", uuidText);
    return -1;
  }
  if (mode == TIMESERIESREGISTRY_WRITER) {
    if (!e->writer) return -2;
    e->writer = 0;
  } else {
    if (e->readers <= 0) return -3;
    e->readers--;
  }
  if (!e->writer && e->readers == 0) CloseEntry(e);
  return 0;
}

int TimeSeriesRegistry_HasWriter(const char* uuidText) {
  TimeSeriesRegistryEntry* e = FindEntry(uuidText);
  return e != NULL && e->writer ? 1 : 0;
}

int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** out) {
  TimeSeriesRegistryEntry* e = FindEntry(uuidText);
  if (e == NULL) return 1;
  if (out != NULL) *out = e->handle;
  return 0;
}

void TimeSeriesRegistry_FlushAll(void) {
  if (s_Registry == NULL) return;
  for (LinkedListNode* n = s_Registry->entries.first; n != NULL; n = n->next) {
    TimeSeriesRegistryEntry* e = (TimeSeriesRegistryEntry*)n->item;
    TimeSeries_Sync(e->handle);
  }
}

// Flushes what is open, then lets the signal end the process its own way.
static void ActOnSignal(int sig) {
  int open = s_Registry != NULL ? s_Registry->entries.count : 0;
  TimeSeriesRegistry_FlushAll();
  NLOG(NLOG_WRN, TAG, "Signal %i: %i series flushed, ending the process", sig, open);
  NLog_FlushAll();
  fflush(NULL);
  s_Pending = 0;
  EndBySignal(sig);
}

int TimeSeriesRegistry_CheckSignal(void) {
  int sig = s_Pending;
  if (sig == 0) return 0;
  ActOnSignal(sig);
  return 1;  // only when the signal is blocked or caught elsewhere
}

void TimeSeriesRegistry_Dispose(void) {
  if (s_Registry == NULL) return;
  TimeSeriesRegistryEntry* e;
  while ((e = (TimeSeriesRegistryEntry*)LinkedList_RemoveFirst(&s_Registry->entries)) != NULL) {
    NLOG(NLOG_WRN, TAG, "Dangling entry for %s at shutdown (writer=%i, readers=%i)", e->id.text, e->writer ? 1 : 0,
         e->readers);
    TimeSeries_DisposePtr(&e->handle);
    WAllocator_Free(e);
  }
  LinkedList_Dispose(&s_Registry->entries);
  WAllocator_Free(s_Registry);
  s_Registry = NULL;
  s_Live = 0;
  // A signal that came while the loop was already shutting down.
  if (s_Pending != 0) ActOnSignal(s_Pending);
}
