#include "DeviceCalendar/DeviceCalendarState.h"

#include <cstdlib>
#include <cstring>

#include "DeviceCalendar/DeviceCalendarBas.h"
#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "DeviceCalendar/DeviceCalendarRRule.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"

static const char* kTag = "DeviceCalendar";

int (*g_DeviceCalendar_SyncHook)(DeviceCalendar* calendar, uint64_t instant) = NULL;
int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar* calendar, const char* customer, const char* resources,
                                    int daysAhead) = NULL;

static uint64_t s_StepBudget = DEVICECALENDAR_STATE_STEP_BUDGET;

void DeviceCalendarState_SetStepBudget(uint64_t steps) {
  s_StepBudget = steps != 0 ? steps : DEVICECALENDAR_STATE_STEP_BUDGET;
}

void DeviceCalendarState_None(DeviceCalendarState* s) {
  if (s == NULL) return;
  memset(s, 0, sizeof(*s));
  s->level = 1;
}

int DeviceCalendarState_ControlHeat(int heat) { return heat < -3 ? 0 : heat; }

void DeviceCalendarState_Invalidate(DeviceCalendar* c) {
  if (c != NULL && c->stateCache != NULL) c->stateCache->inputsValid = false;
}

void DeviceCalendarState_FreeCache(DeviceCalendar* c) {
  if (c == NULL || c->stateCache == NULL) return;
  wFree(c->stateCache->summaries);
  wFree(c->stateCache);
  c->stateCache = NULL;
}

uint32_t DeviceCalendarState_Computations(const DeviceCalendar* c) {
  return c != NULL && c->stateCache != NULL ? c->stateCache->computations : 0;
}

bool DeviceCalendar_IsOnline(const DeviceCalendar* c, uint64_t instant, bool clockSet) {
  if (c == NULL || !clockSet) return false;
  if (c->connection == NULL) return true;
  if (DeviceCalendar_GetBas(c, NULL) != 0) return false;
  if (c->synced == 0 || c->synced > instant) return false;
  return instant - c->synced < c->onlineTimeout;
}

int DeviceCalendar_RequestSync(DeviceCalendar* c, uint64_t instant) {
  if (c == NULL) return -1;
  if (DeviceCalendar_GetBas(c, NULL) != 0) return -2;
  if (g_DeviceCalendar_SyncHook == NULL) return -3;
  return g_DeviceCalendar_SyncHook(c, instant);
}

int DeviceCalendar_MigrateBlockConstants(DeviceCalendar* c, const char* customer, const char* resources,
                                         int daysAhead) {
  if (c == NULL) return -1;
  if (c->connection != NULL || c->migrated || customer == NULL || customer[0] == 0 || resources == NULL ||
      resources[0] == 0)
    return 0;
  if (g_DeviceCalendar_MigrateHook == NULL) return -3;
  return g_DeviceCalendar_MigrateHook(c, customer, resources, daysAhead);
}

// ---- one computation ---------------------------------------------------------

typedef struct WorkPick {
  int32_t heat, rawHeat;
  uint64_t start, end;
  int32_t file;
  uint32_t sequence;
  char summary[DEVICECALENDAR_STATE_SUMMARY + 1];
} WorkPick;

typedef struct ChainEntry {
  uint64_t start, end;
} ChainEntry;

typedef struct Work {
  DeviceCalendar* calendar;
  const char* region;
  uint64_t instant;
  uint64_t horizonEnd;
  bool diagnostics;
  // Each file is parsed once per computation: chain passes reuse the events.
  DeviceCalendarIcsEvent* events;
  int8_t* parsed;  // 0 not yet, 1 an event, 2 skipped
  int32_t capacity;  // files the two arrays hold (a rescan fails the pass)
  int32_t file;
  uint32_t sequence;
  uint64_t* overrideIds;
  int32_t overrideCount, overrideCapacity;
  uint32_t kind;
  uint8_t level;
  uint64_t earliest;
  uint64_t pickEnd;
  uint64_t nextChange;
  WorkPick picks[DEVICECALENDAR_STATE_PICKS];
  int32_t pickCount;
  bool picksOverflow;
  uint64_t cursor;
  bool chainMode;
  ChainEntry chain[DEVICECALENDAR_STATE_CHAIN];
  int32_t chainCount;
  bool chainOverflow;
  uint32_t skipped;
} Work;

static void Skip(Work* w, int index, int reason) {
  w->skipped++;
  if (w->diagnostics)
    NLOG(NLOG_WRN, kTag, "%s: %s skipped for control (%d)", w->calendar->id, w->calendar->files[index].name, reason);
}

// 0 the event of the file; 1 skipped; -4.
static int Parse(Work* w, int index) {
  if (index >= w->capacity) return 1;
  if (w->parsed[index] == 1) return 0;
  if (w->parsed[index] == 2) return 1;
  DeviceCalendar* c = w->calendar;
  const char* name = c->files[index].name;
  size_t n = strlen(name);
  const char* tilde = strchr(name, '~');
  size_t key = tilde != NULL ? (size_t)(tilde - name) : n;
  if (key > 141) key = 141;
  if (n >= 4 && key > n - 4) key = n - 4;
  char uid[142];
  memcpy(uid, name, key);
  uid[key] = 0;
  char* text = NULL;
  uint32_t length = 0;
  int r = DeviceCalendar_ReadFile(c, index, &text, &length);
  if (r == -4) return -4;
  if (r != 0) {
    w->parsed[index] = 2;
    Skip(w, index, r);
    return 1;
  }
  DeviceCalendarIcsEvent* e = &w->events[index];
  r = DeviceCalendarIcs_Parse(e, text, (int)length, uid, w->region);
  wFree(text);
  if (r == -3) return -4;
  if (r != 0) {
    w->parsed[index] = 2;
    Skip(w, index, r);
    return 1;
  }
  if (w->diagnostics) {
    if (e->warnings & DEVICECALENDAR_ICS_W_FOREIGN_TZID)
      NLOG(NLOG_WRN, kTag, "%s: %s: TZID \"%s\" is not the device's zone, read as local wall time", c->id, name,
           e->tzid);
    if (e->warnings & DEVICECALENDAR_ICS_W_RULE_UNSUPPORTED)
      NLOG(NLOG_WRN, kTag, "%s: %s: RRULE outside the supported subset, only DTSTART controls", c->id, name);
    if (e->warnings & DEVICECALENDAR_ICS_W_EXDATES_DROPPED)
      NLOG(NLOG_WRN, kTag, "%s: %s: more than %d EXDATEs, the earliest are ignored", c->id, name,
           DEVICECALENDAR_ICS_MAX_EXDATES);
  }
  w->parsed[index] = 1;
  return 0;
}

static int PickBefore(const WorkPick* a, uint64_t start, int32_t file, uint32_t sequence) {
  if (a->start != start) return a->start < start;
  if (a->file != file) return a->file < file;
  return a->sequence < sequence;
}

static void AddPick(Work* w, const DeviceCalendarOccurrence* o, uint64_t end) {
  int at = w->pickCount;
  while (at > 0 && !PickBefore(&w->picks[at - 1], o->start, w->file, w->sequence)) at--;
  if (w->pickCount == DEVICECALENDAR_STATE_PICKS) {
    w->picksOverflow = true;
    if (at == DEVICECALENDAR_STATE_PICKS) return;  // the new one sorts last
    w->pickCount--;
  }
  memmove(&w->picks[at + 1], &w->picks[at], sizeof(WorkPick) * (size_t)(w->pickCount - at));
  WorkPick* p = &w->picks[at];
  int32_t heat = o->event != NULL ? o->event->heat : 0;
  p->heat = DeviceCalendarState_ControlHeat(heat);
  p->rawHeat = heat;
  p->start = o->start;
  p->end = end;
  p->file = w->file;
  p->sequence = w->sequence;
  p->summary[0] = 0;
  if (o->event != NULL) {
    size_t n = strlen(o->event->summary);
    if (n > DEVICECALENDAR_STATE_SUMMARY) n = DEVICECALENDAR_STATE_SUMMARY;
    memcpy(p->summary, o->event->summary, n);
    p->summary[n] = 0;
  }
  w->pickCount++;
}

static void AddChain(Work* w, uint64_t start, uint64_t end) {
  int at = w->chainCount;
  while (at > 0 && w->chain[at - 1].start > start) at--;
  if (w->chainCount == DEVICECALENDAR_STATE_CHAIN) {
    w->chainOverflow = true;
    if (at == DEVICECALENDAR_STATE_CHAIN) return;
    w->chainCount--;
  }
  memmove(&w->chain[at + 1], &w->chain[at], sizeof(ChainEntry) * (size_t)(w->chainCount - at));
  w->chain[at].start = start;
  w->chain[at].end = end;
  w->chainCount++;
}

static void Take(Work* w, const DeviceCalendarOccurrence* o) {
  uint64_t start = o->start, end = o->end;
  if (o->allDay && start < end) {
    // An all-day event ends at a local midnight, also across a daylight-saving change.
    uint64_t n = (end - start + 43200000ull) / 86400000ull;
    if (n >= 1) {
      DeviceCalendarLocalParts p;
      DeviceCalendarRRule_LocalParts(start, &p);
      uint64_t midnight = DeviceCalendarRRule_LocalInstant(p.year, p.month, (int64_t)p.day + (int64_t)n, 0, 0, 0);
      if (midnight > start) end = midnight;
    }
  }
  int32_t heat = o->event != NULL ? o->event->heat : 0;
  if (start >= end || w->instant >= end || start >= w->horizonEnd || heat == -2) return;
  w->sequence++;
  if (end > w->cursor) AddChain(w, start, end);
  if (w->chainMode) return;
  if (w->instant < start) {
    if (start < w->nextChange) w->nextChange = start;
    if (w->kind == DeviceCalendarState_KindActive) return;
    if (w->kind == DeviceCalendarState_KindNone || start < w->earliest) {
      w->kind = DeviceCalendarState_KindUpcoming;
      w->earliest = start;
      w->pickCount = 0;
      w->picksOverflow = false;
      w->pickEnd = 0;
    }
    if (start > w->earliest) return;
  } else {
    if (end < w->nextChange) w->nextChange = end;
    if (w->kind != DeviceCalendarState_KindActive) {
      w->kind = DeviceCalendarState_KindActive;
      w->pickCount = 0;
      w->picksOverflow = false;
      w->pickEnd = 0;
    }
    if (heat == -1) w->level = 0;
  }
  if (end > w->pickEnd) w->pickEnd = end;
  AddPick(w, o, end);
}

static int HasOverrideId(const Work* w, uint64_t id) {
  int lo = 0, hi = w->overrideCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int64_t v = (int64_t)w->overrideIds[mid];
    if (v == (int64_t)id) return 1;
    if (v < (int64_t)id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 0;
}

static int OnOccurrence(void* context, const DeviceCalendarOccurrence* o) {
  Work* w = (Work*)context;
  if (o->recurring && !o->override && HasOverrideId(w, o->recurrenceId)) return 0;
  Take(w, o);
  return 0;
}

static int CompareInt64(const void* a, const void* b) {
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

static int IsExdate(const DeviceCalendarIcsEvent* e, uint64_t id) {
  for (int i = 0; i < e->exdateCount; i++)
    if (e->exdates[i] == id) return 1;
  return 0;
}

// 0; -4 no memory; -6 the step budget is spent; -7 the folder was rescanned.
static int Pass(Work* w) {
  DeviceCalendar* c = w->calendar;
  w->chainCount = 0;
  w->chainOverflow = false;
  w->sequence = 0;
  uint32_t scans = c->scanCount;
  for (int i = 0; i < c->fileCount && i < w->capacity; i++) {
    if (strchr(c->files[i].name, '~') != NULL) continue;
    int overrides = DeviceCalendar_OverrideCount(c, i);
    int r = Parse(w, i);
    if (r < 0) return r;
    if (r > 0) continue;
    const DeviceCalendarIcsEvent* master = &w->events[i];
    w->file = i;
    if (master->isOverride) {
      if (w->parsed[i] == 1) {
        w->parsed[i] = 2;
        Skip(w, i, -1);
      }
      continue;
    }
    uint64_t duration = master->end > master->start ? master->end - master->start : 0;
    uint64_t windowStart = w->instant > duration ? w->instant - duration : 0;
    w->overrideCount = 0;
    if (master->hasRule) {
      for (int k = i + overrides; k > i; k--) {
        if (k >= c->fileCount) continue;
        int pr = Parse(w, k);
        if (pr < 0) return pr;
        if (pr > 0) continue;
        const DeviceCalendarIcsEvent* o = &w->events[k];
        if (!o->isOverride || strcmp(o->uid, master->uid) != 0) continue;
        int seen = 0;
        for (int j = 0; j < w->overrideCount && !seen; j++) seen = w->overrideIds[j] == o->recurrenceId;
        if (seen || w->overrideCount >= w->overrideCapacity) continue;
        w->overrideIds[w->overrideCount++] = o->recurrenceId;
        if (IsExdate(master, o->recurrenceId)) continue;
        if ((int64_t)o->start < 0 || (int64_t)o->end < 0 || (int64_t)o->recurrenceId < 0) continue;
        uint64_t last = o->end > o->start + 1 ? o->end : o->start + 1;
        if (o->start < w->horizonEnd && last > windowStart) {
          DeviceCalendarOccurrence occ;
          memset(&occ, 0, sizeof(occ));
          occ.start = o->start;
          occ.end = o->end;
          occ.recurring = 1;
          occ.recurrenceId = o->recurrenceId;
          occ.override = 1;
          occ.allDay = o->allDay;
          occ.event = o;
          w->file = k;
          Take(w, &occ);
          w->file = i;
        }
      }
      qsort(w->overrideIds, (size_t)w->overrideCount, sizeof(uint64_t), CompareInt64);
    }
    int x = DeviceCalendarRRule_Expand(master, NULL, 0, windowStart, w->horizonEnd, OnOccurrence, w);
    if (x == -3) return -4;
    if (x == -4) return -6;
    if (scans != c->scanCount) return -7;
  }
  return 0;
}

static uint32_t ZoneKey(const char* region) {
  const char* tz = getenv("TZ");
  uint32_t crc = 0;
  if (tz != NULL) crc = crc32(crc, tz, strlen(tz));
  crc = crc32(crc, "\n", 1);
  if (region != NULL) crc = crc32(crc, region, strlen(region));
  return crc;
}

// Runs the passes; 0 and the chain end, or the failing result.
static int Compute(Work* w, uint64_t* chainEnd) {
  int r = Pass(w);
  if (r != 0) return r;
  *chainEnd = w->pickEnd;
  if (w->kind == DeviceCalendarState_KindNone) return 0;
  for (int pass = 1;; pass++) {
    int gap = 0;
    for (int i = 0; i < w->chainCount && !gap; i++) {
      if (w->chain[i].start > *chainEnd) {
        gap = 1;
      } else if (w->chain[i].end > *chainEnd) {
        *chainEnd = w->chain[i].end;
      }
    }
    if (gap || !w->chainOverflow) return 0;
    if (pass >= DEVICECALENDAR_STATE_PASSES) {
      NLOG(NLOG_WRN, kTag, "%s: the chain runs through more than %d occurrences; it ends here", w->calendar->id,
           DEVICECALENDAR_STATE_PASSES * DEVICECALENDAR_STATE_CHAIN);
      return 0;
    }
    w->chainMode = true;
    w->cursor = *chainEnd;
    r = Pass(w);
    if (r != 0) return r;
  }
}

// Stores a successful computation in the cache: 0, or -4 (previous state kept).
static int Store(DeviceCalendarStateCache* cache, const Work* w, uint64_t chainEnd) {
  size_t bytes = 1;
  for (int i = 0; i < w->pickCount; i++) bytes += strlen(w->picks[i].summary) + 1;
  char* block = (char*)wAlloc(bytes);
  if (block == NULL) return -4;
  DeviceCalendarState* s = &cache->state;
  DeviceCalendarState_None(s);
  s->kind = w->kind;
  if (w->kind != DeviceCalendarState_KindNone) {
    s->active = w->kind == DeviceCalendarState_KindActive;
    s->level = s->active ? w->level : 1;
    s->since = w->picks[0].start;
    s->until = chainEnd;
    s->pickCount = (uint32_t)w->pickCount;
    s->picksOverflow = w->picksOverflow;
  }
  char* at = block;
  for (int i = 0; i < w->pickCount; i++) {
    size_t n = strlen(w->picks[i].summary);
    memcpy(at, w->picks[i].summary, n + 1);
    s->picks[i].heat = w->picks[i].heat;
    s->picks[i].rawHeat = w->picks[i].rawHeat;
    s->picks[i].start = w->picks[i].start;
    s->picks[i].end = w->picks[i].end;
    s->picks[i].summary = at;
    at += n + 1;
  }
  wFree(cache->summaries);
  cache->summaries = block;
  return 0;
}

int DeviceCalendar_GetState(DeviceCalendar* c, uint64_t instant, bool clockSet, const char* region,
                            DeviceCalendarState* out) {
  if (out == NULL) return -1;
  DeviceCalendarState_None(out);
  if (c == NULL) return -1;
  if (!clockSet) return 0;
  if (c->stateCache == NULL) {
    c->stateCache = (DeviceCalendarStateCache*)wCalloc(1, sizeof(DeviceCalendarStateCache));
    if (c->stateCache == NULL) {
      out->online = DeviceCalendar_IsOnline(c, instant, clockSet);
      return -4;
    }
  }
  DeviceCalendarStateCache* cache = c->stateCache;
  uint32_t zone = ZoneKey(region);
  int result = 0;
  bool cached = cache->inputsValid && cache->revision == c->revision && cache->fileCount == (uint32_t)c->fileCount &&
                cache->scanCount == c->scanCount && cache->zoneKey == zone && instant >= cache->computedAt &&
                instant < cache->validUntil;
  if (!cached) {
    cache->computations++;
    int r = 0;
    Work* w = NULL;
    if (DeviceCalendar_FinishJournal(c) != 0) {
      r = -7;
    } else {
      w = (Work*)wCalloc(1, sizeof(Work));
      int files = c->fileCount > 0 ? c->fileCount : 1;
      int overrides = 0;
      for (int i = 0; i < c->fileCount; i++) overrides += c->files[i].override;
      if (overrides > DEVICECALENDAR_STATE_OVERRIDE_IDS) overrides = DEVICECALENDAR_STATE_OVERRIDE_IDS;
      if (w != NULL) {
        w->events = (DeviceCalendarIcsEvent*)wAlloc(sizeof(DeviceCalendarIcsEvent) * (size_t)files);
        w->parsed = (int8_t*)wCalloc((size_t)files, 1);
        w->overrideIds = (uint64_t*)wCalloc((size_t)(overrides > 0 ? overrides : 1), sizeof(uint64_t));
        w->overrideCapacity = overrides;
        w->capacity = files;
      }
      if (w == NULL || w->events == NULL || w->parsed == NULL || w->overrideIds == NULL) r = -4;
    }
    uint64_t chainEnd = 0;
    if (r == 0) {
      w->calendar = c;
      w->region = region;
      w->instant = instant;
      w->horizonEnd = instant + DEVICECALENDAR_STATE_HORIZON_MS;
      w->diagnostics = !cache->diagnosed || cache->diagnosedRevision != c->revision;
      w->level = 1;
      w->nextChange = UINT64_MAX;
      w->cursor = instant;
      uint64_t budget = s_StepBudget;
      DeviceCalendarRRule_SetBudget(&budget);
      r = Compute(w, &chainEnd);
      DeviceCalendarRRule_SetBudget(NULL);
      if (r == -6 && !cache->failureLogged)
        NLOG(NLOG_WRN, kTag, "%s: the control state needs more than %llu recurrence steps", c->id,
             (unsigned long long)s_StepBudget);
    }
    if (r == 0) r = Store(cache, w, chainEnd);
    if (r == 0) {
      uint64_t hour = instant + DEVICECALENDAR_STATE_VALID_MS;
      cache->validUntil = w->nextChange < hour ? w->nextChange : hour;
      cache->hasState = true;
      cache->diagnosed = true;
      cache->diagnosedRevision = c->revision;
    }
    if (w != NULL) {
      wFree(w->events);
      wFree(w->parsed);
      wFree(w->overrideIds);
      wFree(w);
    }
    cache->inputsValid = true;
    cache->revision = c->revision;
    cache->fileCount = (uint32_t)c->fileCount;
    cache->scanCount = c->scanCount;
    cache->zoneKey = zone;
    cache->computedAt = instant;
    if (r != 0) {
      if (!cache->failureLogged)
        NLOG(NLOG_ERR, kTag, "%s: the control state could not be computed (%d), %s kept, retried in %llu s", c->id, r,
             cache->hasState ? "the previous state" : "no booking",
             (unsigned long long)(DEVICECALENDAR_STATE_RETRY_MS / 1000));
      cache->failureLogged = true;
      cache->validUntil = instant + DEVICECALENDAR_STATE_RETRY_MS;
      result = -4;
    } else {
      cache->failureLogged = false;
    }
  }
  if (cache->hasState) {
    *out = cache->state;
    if (out->kind != DeviceCalendarState_KindNone) {
      out->toStart = !out->active && instant < out->since ? out->since - instant : 0;
      out->toEnd = instant < out->until ? out->until - instant : 0;
    }
  }
  out->online = DeviceCalendar_IsOnline(c, instant, clockSet);
  return result;
}
