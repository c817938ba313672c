// When a report is (re)generated: the walk from its start (or the current
// period) to now, restarted at every period boundary plus the schedule offset,
// at a trigger and after a settled rewrite of a source's history; one period
// decision or one budgeted generation step per engine turn.
#include <cstdio>
#include <cstring>

#include "CalendarInterval/CalendarInterval.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "Progress/Progress.h"
#include "Report/ReportDefinition.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "VirtualDevice/VirtualPoint.h"
#include "portability/portability.h"

#define TAG "ReportDefinition"

static const char* DisplayName(const ReportDefinition* d) {
  return d->name != NULL && d->name[0] != 0 ? d->name : d->id.text;
}

static uint64_t Align(const ReportDefinition* d, uint64_t t) {
  return CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, t);
}

static uint64_t Next(const ReportDefinition* d, uint64_t t) {
  return CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, t);
}

// 0 every source has its series.
static int AcquireSources(ReportDefinition* d) {
  int missing = 0;
  for (int i = 0; i < d->sourceCount; i++) {
    ReportSource* s = &d->sources[i];
    if (s->series != NULL) continue;
    if (s->seriesId == NULL || s->seriesId[0] == 0) {
      NLOG(NLOG_WRN, TAG, "'%s': Source[%i] has no ts UUID", DisplayName(d), i);
      missing++;
      continue;
    }
    TimeSeries* ts = NULL;
    int r = TimeSeriesRegistry_Acquire(s->seriesId, TIMESERIESREGISTRY_READER, &ts);
    if (r == 1) {
      // No such series yet: nothing to read until its writer makes it.
      TimeSeriesRegistry_Release(s->seriesId, TIMESERIESREGISTRY_READER);
      missing++;
      continue;
    }
    if (r < 0 || ts == NULL) {
      NLOG(NLOG_ERR, TAG, "'%s': Source[%i] '%s' acquire failed (%i)", DisplayName(d), i, s->seriesId, r);
      missing++;
      continue;
    }
    s->series = ts;
    // Sources on one series share its watcher: the series has few slots for all its consumers.
    int shared = 0;
    for (int j = 0; j < d->sourceCount && !shared; j++)
      shared = j != i && d->sources[j].series == ts && d->sources[j].watch >= 0;
    s->watch = shared ? -1 : TimeSeries_Watch(ts);
  }
  return missing;
}

static uint64_t AddOffset(const ReportDefinition* d, uint64_t t) {
  return d->scheduleOffset > UINT64_MAX - t ? UINT64_MAX : t + d->scheduleOffset;
}

static int BoundaryPassed(const ReportDefinition* d, uint64_t wall) { return wall >= AddOffset(d, d->nextBoundary); }

// Moves the next boundary to the first one the wall clock has not reached.
// Every boundary is a period start, so the first one after wall - offset is
// the end of the period holding it: placed in one step, not walked there
// period by period (a short interval after a clock step of years would take
// billions of passes). A zone whose midnight falls into a gap may leave it a
// period short; the few passes after it, or the next call, finish it.
// The boundary whose walk (at it plus the offset) comes next after wall,
// the first one on the forward path: the end of the period holding wall - offset.
static uint64_t BoundaryAfter(const ReportDefinition* d, uint64_t wall) {
  uint64_t behind = wall > d->scheduleOffset ? wall - d->scheduleOffset : 0;
  return Next(d, Align(d, behind));
}

static void PlaceBoundary(ReportDefinition* d, uint64_t wall) {
  uint64_t b = BoundaryAfter(d, wall);
  if (b > d->nextBoundary) d->nextBoundary = b;
  for (int i = 0; i < REPORT_BOUNDARY_PASSES && BoundaryPassed(d, wall); i++) {
    uint64_t n = Next(d, d->nextBoundary);
    if (n <= d->nextBoundary) break;
    d->nextBoundary = n;
  }
}

static void Restart(ReportDefinition* d, uint64_t S, uint64_t now) {
  ReportDefinition_GenAbort(d);
  d->cursor = S;
  d->caughtUp = 0;
  d->nextStep = now;
}

static void Trigger(ReportDefinition* d, uint64_t wall, uint64_t S, uint64_t now) {
  VirtualPoint* p = d->triggerPoint;
  if (p == NULL) return;
  int on = ComValue_ToBool(&p->written);
  if (on) {
    int rising = !d->triggerSeen || !d->triggerPrevious;
    int spaced = d->lastTrigger == 0 || wall < d->lastTrigger || wall - d->lastTrigger > REPORT_TRIGGER_DEBOUNCE_MS;
    if (rising && spaced) {
      d->lastTrigger = wall;
      Restart(d, S, now);
    }
    if (!VirtualPoint_IsConnected(p, NULL)) {
      ComValue_SetBool(&p->written, 0);
      on = 0;
    }
  }
  d->triggerPrevious = (uint8_t)on;
  d->triggerSeen = 1;
}

static void TakeRewrites(ReportDefinition* d, uint64_t wall, uint64_t cur) {
  for (int i = 0; i < d->sourceCount; i++) {
    ReportSource* s = &d->sources[i];
    uint64_t from = 0;
    if (s->series == NULL || s->watch < 0 || !TimeSeries_TakeRewrite(s->series, s->watch, &from)) continue;
    uint64_t anchor = MetricsAggregate_ChangeAnchor(s->series, from, REPORT_REWRITE_LOOKBACK);
    if (anchor >= cur) continue;  // the current period is generated anyway
    if (!d->rewritePending) {
      d->rewritePending = 1;
      d->rewriteAnchor = anchor;
      d->rewriteFirstSeen = wall;
    } else if (anchor < d->rewriteAnchor) {
      d->rewriteAnchor = anchor;
    }
    d->rewriteLastSeen = wall;
  }
}

static void SettleRewrites(ReportDefinition* d, uint64_t wall, uint64_t S, uint64_t now) {
  if (!d->rewritePending) return;
  if (wall < d->rewriteLastSeen + REPORT_REWRITE_QUIET_MS && wall < d->rewriteFirstSeen + REPORT_REWRITE_MAX_WAIT_MS)
    return;
  d->rewritePending = 0;
  uint64_t t = Align(d, d->rewriteAnchor);
  if (t < S) t = S;
  uint64_t z = t;
  for (int k = 1; k < d->periods; k++) z = Next(d, z);
  if (!d->redoSet) {
    d->redoSet = 1;
    d->redoStart = t;
    d->redoEnd = z;
  } else {
    if (t < d->redoStart) d->redoStart = t;
    if (z > d->redoEnd) d->redoEnd = z;
  }
  if (d->running) {
    if (d->periodStart >= t) {
      ReportDefinition_GenAbort(d);
      if (t < d->cursor) d->cursor = t;
    }
  } else if (d->caughtUp || t < d->cursor) {
    d->cursor = t;
  }
  d->caughtUp = 0;
  d->nextStep = now;
}

// 1 when the existing output of the period at the cursor is closed.
static int OutputClosed(const ReportDefinition* d, uint64_t periodStart) {
  char path[REPORT_PATH_MAX];
  if (ReportDefinition_OutputPath(d->id.text, periodStart, path, sizeof path) != 0) return 0;
  json_t* file = ReportDefinition_LoadOutput(d->id.text, path);
  int closed = file != NULL && json_is_string(json_object_get(file, "state")) &&
               strcmp(json_string_value(json_object_get(file, "state")), "closed") == 0;
  json_decref(file);
  return closed;
}

void ReportDefinition_Work(ReportDefinition* d, uint64_t now, uint32_t* budget) {
  if (d == NULL || !d->enabled || !g_SystemTimeMS_IsSet) return;
  uint64_t wall = SystemTimeMS(NULL);
  uint64_t cur = Align(d, wall);
  uint64_t S = d->startTime != 0 ? d->startTime : cur;
  if (!d->initialized) {
    if (AcquireSources(d) != 0) return;
    d->nextBoundary = Next(d, cur);
    d->cursor = S;
    d->caughtUp = 0;
    d->nextStep = now;
    d->initialized = 1;
  }
  Trigger(d, wall, S, now);
  if (BoundaryPassed(d, wall)) {
    PlaceBoundary(d, wall);
    Restart(d, S, now);
  } else if (wall < d->lastWall && d->nextBoundary > BoundaryAfter(d, wall)) {
    // A clock that went back leaves the boundary beyond the one the forward
    // path would wait for: waiting for it would hold the report that long.
    // Placed as the forward path places it, offset included, so the walk due
    // at the next boundary plus offset still runs.
    d->nextBoundary = BoundaryAfter(d, wall);
    Restart(d, S, now);
  }
  d->lastWall = wall;
  TakeRewrites(d, wall, cur);
  SettleRewrites(d, wall, S, now);
  if (now < d->nextStep) return;
  d->nextStep = now + REPORT_STEP_MS;
  int acted = 0;
  if (d->running) {
    if (ReportDefinition_GenStep(d, budget) != 1) d->cursor = Next(d, d->cursor);
    acted = 1;
  } else if (!d->caughtUp && d->cursor <= cur) {
    int redo = d->redoSet && d->redoStart <= d->cursor && d->cursor <= d->redoEnd;
    if (d->cursor != cur && !redo && OutputClosed(d, d->cursor)) {
      d->cursor = Next(d, d->cursor);
    } else if (ReportDefinition_GenBegin(d, d->cursor) != 0 || ReportDefinition_GenStep(d, budget) != 1) {
      d->cursor = Next(d, d->cursor);
    }
    acted = 1;
  }
  if (d->cursor > cur && !d->running) {
    d->caughtUp = 1;
    d->redoSet = 0;
  }
  ReportDefinition_ReportProgress(d, wall);
  if (acted && (!d->caughtUp || d->running)) d->nextStep = now;
}

void ReportDefinition_ReportProgress(ReportDefinition* d, uint64_t wall) {
  if (d == NULL) return;
  uint64_t next = Next(d, d->cursor);
  uint64_t u = next > d->cursor ? next - d->cursor : 0;
  int show = !d->caughtUp && u > 0 && d->cursor < wall && wall - d->cursor > 2 * u;
  if (!show) {
    if (d->progressId != 0) Progress_End(&d->progressId);
    d->progressStart = 0;
    return;
  }
  if (d->progressId == 0) {
    char task[REPORT_PROGRESS_TASK_MAX + 1];
    snprintf(task, sizeof task, "Generating %s", DisplayName(d));
    d->progressId = Progress_Begin("Reports", task);
    if (d->progressId == 0) return;
    d->progressStart = d->cursor;
  }
  char label[REPORT_LABEL_SIZE];
  CalendarInterval_Label(d->intervalKind, d->intervalLength, d->cursor, label, sizeof label);
  float total = 0;
  if (d->cursor >= d->progressStart && wall > d->progressStart)
    total = (float)((double)(d->cursor - d->progressStart) / (double)(wall - d->progressStart));
  float current = 0;
  if (d->running && d->periods > 0) {
    float part = d->aggregationStarted ? MetricsAggregate_CursorProgress(&d->cursorState, d->sourceCount,
                                                                          d->aggregationStart, d->aggregationEnd)
                                       : 0.0f;
    current = ((float)d->currentRow + part) / (float)d->periods;
    if (current > 1) current = 1;
  }
  Progress_Update(d->progressId, label, current, total);
}
