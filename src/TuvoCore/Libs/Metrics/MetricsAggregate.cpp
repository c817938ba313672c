#include "MetricsAggregate.h"

#include <cfloat>
#include <cstring>

namespace {

bool BudgetUsed(uint32_t budget, uint32_t reads) { return budget != 0 && reads >= budget; }

// The interval comes from a series file's header: a step that would pass the
// last instant stops there instead of wrapping back to the past, where a walk
// would begin again and never end.
uint64_t StepFrom(uint64_t t, uint64_t step) { return step > UINT64_MAX - t ? UINT64_MAX : t + step; }

void ProbeStart(MetricsMeterProbe* p, uint64_t target) {
  memset(p, 0, sizeof *p);
  p->stage = METRICS_PROBE_BACK;
  p->target = target;
  p->beforeTime = target;
}

// 0 with the result in the probe, 1 when the budget ran out first (call again).
int ProbeRun(MetricsMeterProbe* p, TimeSeries* ts, uint64_t interval, uint64_t now, uint32_t budget,
             uint32_t* reads) {
  if (p->stage == METRICS_PROBE_BACK) {
    if (BudgetUsed(budget, *reads)) return 1;
    uint64_t t = p->beforeTime;
    ComValue v;
    uint32_t examined = 0;
    int r = TimeSeries_GetValueBudgeted(ts, &t, &v, 1, budget != 0 ? budget - *reads : 0, &examined);
    *reads += examined;
    if (r == 1) {
      p->beforeTime = t;
      return 1;
    }
    if (r == 0) {
      p->beforeFound = 1;
      p->beforeTime = t;
      p->beforeValue = ComValue_ToFloat(&v);
    }
    uint64_t start = ts->header.start;
    if (p->target <= start) {
      p->afterTime = start;
    } else {
      uint64_t d = p->target - start;
      uint64_t k = d / interval + (d % interval != 0 ? 1 : 0);
      p->afterTime = k > (UINT64_MAX - start) / interval ? UINT64_MAX : start + k * interval;
    }
    p->stage = METRICS_PROBE_FORWARD;
  }
  if (p->stage == METRICS_PROBE_FORWARD) {
    for (;;) {
      if (BudgetUsed(budget, *reads)) return 1;
      // Nothing can lie beyond the series' end either: a meter that stopped
      // logging must not cost one read per empty slot up to now.
      if (p->afterTime > now || p->afterTime >= TimeSeries_GetEndTime(ts)) break;
      uint64_t t = p->afterTime;
      ComValue v;
      int r = TimeSeries_GetValue(ts, &t, &v, 0);
      (*reads)++;
      if (r == 0) {
        p->afterFound = 1;
        p->afterValue = ComValue_ToFloat(&v);
        break;
      }
      if (p->afterTime == UINT64_MAX) break;
      p->afterTime = StepFrom(p->afterTime, interval);
    }
    p->stage = METRICS_PROBE_DONE;
    if (p->afterFound) {
      p->resultValid = 1;
      if (!p->beforeFound || p->beforeTime >= p->afterTime) {
        p->result = p->afterValue;
      } else {
        double b = p->beforeValue, a = p->afterValue;
        double f = (double)(p->target - p->beforeTime) / (double)(p->afterTime - p->beforeTime);
        p->result = (float)(b + (a - b) * f);
      }
    }
  }
  return 0;
}

void PrepareSource(MetricsAggregateCursor* c, TimeSeries* const* series, int count, uint64_t slotStart) {
  TimeSeries* ts = series != NULL && c->sourceIndex < count ? series[c->sourceIndex] : NULL;
  c->phase = METRICS_PHASE_SCAN;
  c->scanTime = slotStart;
  c->interval = ts != NULL ? ts->header.interval : 0;
  c->hasFirst = 0;
  c->first = c->last = c->sum = 0;
  c->min = FLT_MAX;
  c->max = -FLT_MAX;
  c->count = 0;
  memset(&c->probe, 0, sizeof c->probe);
  c->endValid = c->startValid = 0;
  c->endValue = c->startValue = 0;
}

}  // namespace

void MetricsAggregate_CursorReset(MetricsAggregateCursor* cursor) {
  if (cursor != NULL) memset(cursor, 0, sizeof *cursor);
}

int MetricsAggregate_Step(MetricsAggregateCursor* c, TimeSeries* const* series, int count, uint64_t slotStart,
                          uint64_t slotEnd, uint64_t now, uint64_t grace, uint32_t budget, uint32_t* readsUsed,
                          MetricsSourceAggregate* stats) {
  uint32_t reads = 0;
  if (readsUsed != NULL) *readsUsed = 0;
  if (c == NULL || stats == NULL) return -1;
  if (now < slotEnd + grace) return 4;
  if (count < 0) count = 0;
  if (!c->started) {
    if (count > 0) memset(stats, 0, sizeof(MetricsSourceAggregate) * (size_t)count);
    c->started = 1;
    c->sourceIndex = 0;
    PrepareSource(c, series, count, slotStart);
  }
  int result = 0;
  while (c->sourceIndex < count) {
    TimeSeries* ts = series != NULL ? series[c->sourceIndex] : NULL;
    if (ts == NULL || c->interval == 0) {
      c->sourceIndex++;
      PrepareSource(c, series, count, slotStart);
      continue;
    }
    if (c->phase == METRICS_PHASE_SCAN) {
      while (c->scanTime < slotEnd) {
        if (BudgetUsed(budget, reads)) {
          result = 1;
          goto out;
        }
        uint64_t t = c->scanTime;
        ComValue v;
        int r = TimeSeries_GetValue(ts, &t, &v, 0);
        reads++;
        if (r == 0) {
          float x = ComValue_ToFloat(&v);
          if (!c->hasFirst) c->hasFirst = 1, c->first = x;
          c->last = x;
          if (x < c->min) c->min = x;
          if (x > c->max) c->max = x;
          c->sum += x;
          c->count++;
        }
        c->scanTime = StepFrom(c->scanTime, c->interval);
      }
      c->phase = METRICS_PHASE_METER_END;
      ProbeStart(&c->probe, slotEnd);
    }
    if (c->phase == METRICS_PHASE_METER_END) {
      if (ProbeRun(&c->probe, ts, c->interval, now, budget, &reads) == 1) {
        result = 1;
        goto out;
      }
      c->endValid = c->probe.resultValid;
      c->endValue = c->probe.result;
      if (c->endValid) {
        c->phase = METRICS_PHASE_METER_START;
        ProbeStart(&c->probe, slotStart);
      } else {
        c->phase = METRICS_PHASE_FINISH;
      }
    }
    if (c->phase == METRICS_PHASE_METER_START) {
      if (ProbeRun(&c->probe, ts, c->interval, now, budget, &reads) == 1) {
        result = 1;
        goto out;
      }
      c->startValid = c->probe.resultValid;
      c->startValue = c->probe.result;
      c->phase = METRICS_PHASE_FINISH;
    }
    MetricsSourceAggregate* s = &stats[c->sourceIndex];
    if (c->count > 0) {
      s->hasValues = 1;
      s->first = c->first;
      s->last = c->last;
      s->min = c->min;
      s->max = c->max;
      s->sum = c->sum;
      s->count = c->count;
      s->avg = c->sum / (float)c->count;
    }
    s->expected = slotEnd > slotStart ? (uint32_t)((slotEnd - slotStart) / c->interval) : 0;
    s->incomplete = (uint32_t)c->count < s->expected ? 1 : 0;
    if (c->endValid && c->startValid) {
      s->delta = c->endValue - c->startValue;
      s->deltaValid = 1;
    }
    c->sourceIndex++;
    PrepareSource(c, series, count, slotStart);
  }
out:
  if (readsUsed != NULL) *readsUsed = reads;
  return result;
}

int MetricsAggregate_Slot(TimeSeries* const* series, int count, uint64_t slotStart, uint64_t slotEnd, uint64_t now,
                          uint64_t grace, MetricsSourceAggregate* stats) {
  MetricsAggregateCursor cursor;
  MetricsAggregate_CursorReset(&cursor);
  return MetricsAggregate_Step(&cursor, series, count, slotStart, slotEnd, now, grace, 0, NULL, stats);
}

float MetricsAggregate_CursorProgress(const MetricsAggregateCursor* c, int count, uint64_t slotStart,
                                      uint64_t slotEnd) {
  if (c == NULL || count <= 0 || !c->started) return 0;
  if (c->sourceIndex >= count) return 1.0f;
  if (c->phase == METRICS_PHASE_SCAN && slotStart < slotEnd) {
    double f = 0;
    if (c->scanTime > slotStart) {
      f = c->scanTime < slotEnd ? (double)(c->scanTime - slotStart) / (double)(slotEnd - slotStart) : 1.0;
    }
    return (float)((c->sourceIndex + f) / count);
  }
  return (float)(c->sourceIndex + 1) / (float)count;
}

int MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t target, uint64_t now, uint64_t interval,
                                      float* value) {
  if (series == NULL || interval == 0) return 0;
  MetricsMeterProbe p;
  ProbeStart(&p, target);
  uint32_t reads = 0;
  ProbeRun(&p, series, interval, now, 0, &reads);
  if (!p.resultValid) return 0;
  if (value != NULL) *value = p.result;
  return 1;
}

uint64_t MetricsAggregate_ChangeAnchor(TimeSeries* series, uint64_t t, uint32_t budget) {
  if (series == NULL || series->header.interval == 0 || t == 0 || series->header.start >= t) return t;
  uint64_t at = t - 1;
  ComValue v;
  int r = TimeSeries_GetValueBudgeted(series, &at, &v, 1, budget, NULL);
  if ((r == 0 || r == 1) && at < t) return at;
  return t;
}
