// Where a metric resumes after a restart, the rewind on rewritten sources, the
// repair queue of slots that could not be computed, and the day check of a
// single-meter consumption metric.
#include <cmath>
#include <cstring>

#include "CalendarInterval/CalendarInterval.h"
#include "Metrics/MetricsDefinition.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Metrics"

static const char* DisplayName(const MetricsDefinition* d) {
  return d->name != NULL && d->name[0] != 0 ? d->name : d->id.text;
}

static int Exhausted(const uint32_t* budget) { return budget != NULL && *budget == 0; }

int32_t MetricsDefinition_SourceWrites(const MetricsDefinition* d) {
  uint32_t sum = 0;
  for (int i = 0; i < d->sourceCount; i++)
    if (d->sources[i].series != NULL) sum += (uint32_t)d->sources[i].series->writeCounter;
  // The sum is compared for equality only; it never reads -1 (the "not yet" mark).
  int32_t s = (int32_t)sum;
  return s == -1 ? 0 : s;
}

// --- queue ------------------------------------------------------------------

static void RemoveAt(MetricsDefinition* d, int32_t i) {
  if (i < 0 || i >= d->repairCount) return;
  memmove(&d->repairQueue[i], &d->repairQueue[i + 1], sizeof(uint64_t) * (size_t)(d->repairCount - i - 1));
  d->repairCount--;
  if (i < d->repairPosition) d->repairPosition--;
}

int MetricsDefinition_RepairAdd(MetricsDefinition* d, uint64_t t) {
  if (d == NULL) return 1;
  int32_t i = d->repairCount;
  while (i > 0 && d->repairQueue[i - 1] > t) i--;
  if (i > 0 && d->repairQueue[i - 1] == t) return 1;
  if (d->repairCount >= METRICS_REPAIR_MAX) {
    if (i == 0) return 1;  // older than everything a full queue holds
    RemoveAt(d, 0);
    i--;
  }
  if (d->repairCount == d->repairCapacity) {
    int32_t capacity = d->repairCapacity == 0 ? METRICS_REPAIR_INITIAL : d->repairCapacity * 2;
    if (capacity > METRICS_REPAIR_MAX) capacity = METRICS_REPAIR_MAX;
    void* p = d->repairQueue;
    if (WAllocator_Realloc(&p, sizeof(uint64_t) * (size_t)d->repairCapacity, sizeof(uint64_t) * (size_t)capacity) !=
        0)
      return 1;
    d->repairQueue = (uint64_t*)p;
    d->repairCapacity = capacity;
  }
  memmove(&d->repairQueue[i + 1], &d->repairQueue[i], sizeof(uint64_t) * (size_t)(d->repairCount - i));
  d->repairQueue[i] = t;
  d->repairCount++;
  if (i < d->repairPosition) d->repairPosition++;
  return 0;
}

void MetricsDefinition_RepairDropFrom(MetricsDefinition* d, uint64_t t) {
  if (d == NULL) return;
  int32_t n = d->repairCount;
  while (n > 0 && d->repairQueue[n - 1] >= t) n--;
  d->repairCount = n;
  if (d->repairPosition > n) d->repairPosition = n;
  if (d->repair.inProgress && d->repair.slotStart >= t) MetricsComputation_Reset(&d->repair);
}

// --- next slot and rewind ---------------------------------------------------

int MetricsDefinition_DetermineNextSlot(MetricsDefinition* d, uint64_t now) {
  if (d == NULL || d->output == NULL) return -1;
  TimeSeries* ts = d->output;
  uint64_t current = MetricsDefinition_AlignSlotStart(d, now);
  uint64_t from = TimeSeries_GetEndTime(ts);
  if (current > from) from = current;
  ComValue v;
  memset(&v, 0, sizeof v);
  uint64_t t = from;
  if (TimeSeries_GetValue(ts, &t, &v, 1) != 0) {
    d->slotCursor = ts->header.start != 0 ? ts->header.start : current;
    return 0;
  }
  uint64_t newest = MetricsDefinition_AlignSlotStart(d, t);
  d->slotCursor = MetricsDefinition_NextSlotBoundary(d, newest);
  d->liveValue = ComValue_ToFloat(&v);
  d->liveValid = 1;
  d->highWater = d->slotCursor;
  if (d->repairWindow == 0) return 0;
  uint64_t lower = ts->header.start;
  if (now > d->repairWindow && now - d->repairWindow > lower) lower = now - d->repairWindow;
  uint64_t slot = newest;
  for (int i = 0; i < METRICS_GAP_SCAN_SLOTS && slot > 0; i++) {
    uint64_t prev = MetricsDefinition_AlignSlotStart(d, slot - 1);
    if (prev >= slot || prev < lower) break;
    uint64_t at = prev;
    if (TimeSeries_GetValue(ts, &at, &v, 0) != 0) MetricsDefinition_RepairAdd(d, prev);
    slot = prev;
  }
  return 0;
}

void MetricsDefinition_Rewind(MetricsDefinition* d, uint64_t t) {
  if (d == NULL) return;
  uint64_t lower = d->output != NULL ? d->output->header.start : 0;
  if (d->startTime > lower) lower = d->startTime;
  if (t < lower) t = lower;
  uint64_t s = MetricsDefinition_AlignSlotStart(d, t);
  if (s < lower) s = MetricsDefinition_NextSlotBoundary(d, s);
  if (s >= d->slotCursor) return;
  d->slotCursor = s;
  // Samples the day's sum has read may be computed anew.
  if (s < d->daySumAt) d->daySumAt = 0;
  MetricsComputation_Reset(&d->slot);
  MetricsComputation_Reset(&d->live);
  MetricsDefinition_RepairDropFrom(d, s);
}

// --- repair pass ------------------------------------------------------------

static void EndPass(MetricsDefinition* d) {
  d->repairRunning = 0;
  d->repairPosition = 0;
  MetricsComputation_Reset(&d->repair);
}

int MetricsDefinition_RepairWork(MetricsDefinition* d, uint64_t now, uint32_t* budget) {
  if (d == NULL || d->output == NULL) return 0;
  if (d->repairCount == 0) {
    EndPass(d);
    return 0;
  }
  if (!d->repairRunning) {
    int32_t sum = MetricsDefinition_SourceWrites(d);
    if (sum == d->repairWriteSum || now < d->repairNextPass) return 0;
    d->repairWriteSum = sum;
    d->repairNextPass = now + METRICS_REPAIR_PASS_MS;
    d->repairRunning = 1;
    d->repairPosition = 0;
    MetricsComputation_Reset(&d->repair);
    while (d->repairCount > 0 && d->repairQueue[0] + d->repairWindow <= now) RemoveAt(d, 0);
  }
  while (d->repairRunning) {
    if (d->repairPosition >= d->repairCount) {
      EndPass(d);
      break;
    }
    if (Exhausted(budget)) return 1;
    uint64_t start = d->repairQueue[d->repairPosition];
    if (start >= d->slotCursor) {
      // The slot loop computes these.
      MetricsDefinition_RepairDropFrom(d, start);
      continue;
    }
    uint64_t end = MetricsDefinition_NextSlotBoundary(d, start);
    if (!d->repair.inProgress || d->repair.slotStart != start) {
      if (MetricsComputation_Begin(&d->repair, d->sourceCount, start, end, now) != 0) return 0;
    }
    int r = MetricsComputation_Step(d, &d->repair, budget);
    if (r == 1) return 1;
    if (r == 0 && MetricsExpression_CanEvaluate(d->expression, d->repair.stats, d->repair.statsCount)) {
      float v = MetricsExpression_Evaluate(d->expression, d->repair.stats, d->repair.statsCount);
      if (!std::isfinite(v)) v = 0.0f;
      if (MetricsDefinition_WriteSlot(d, start, end, v) >= 0) {
        MetricsComputation_Reset(&d->repair);
        RemoveAt(d, d->repairPosition);
        continue;
      }
    }
    MetricsComputation_Reset(&d->repair);
    d->repairPosition++;
  }
  if (d->repairCount == 0) EndPass(d);
  return 0;
}

// --- day check --------------------------------------------------------------

static uint64_t DayStart(uint64_t t) { return CalendarInterval_AlignStart(CALENDAR_INTERVAL_DAILY, 0, t); }
static uint64_t DayNext(uint64_t t) { return CalendarInterval_NextBoundary(CALENDAR_INTERVAL_DAILY, 0, t); }

static int HasQueued(const MetricsDefinition* d, uint64_t from, uint64_t to) {
  for (int32_t i = 0; i < d->repairCount; i++)
    if (d->repairQueue[i] >= from && d->repairQueue[i] < to) return 1;
  return 0;
}

// Days decided per call at most; the budget bounds the reads anyway.
#define METRICS_DAYCHECK_DAYS_PER_CALL 8

void MetricsDefinition_DayCheck(MetricsDefinition* d, uint64_t now, uint32_t* budget) {
  if (d == NULL || d->dayCheckSource < 0 || d->output == NULL || Exhausted(budget)) return;
  TimeSeries* meter = d->sources[d->dayCheckSource].series;
  if (meter == NULL || meter->header.interval == 0) return;
  uint64_t seriesStart = d->output->header.start;
  if (d->dayCursor == 0) {
    uint64_t window = d->repairWindow != 0 ? d->repairWindow : METRICS_DEFAULT_REPAIR_WINDOW_MS;
    uint64_t base = now > window ? now - window : 0;
    if (seriesStart > base) base = seriesStart;
    uint64_t day = DayStart(base);
    if (day < seriesStart) day = DayNext(day);
    d->dayCursor = day;
  }
  for (int k = 0; k < METRICS_DAYCHECK_DAYS_PER_CALL && !Exhausted(budget); k++) {
    uint64_t day = d->dayCursor;
    uint64_t dayEnd = DayNext(day);
    if (dayEnd <= day) return;
    if (d->slotCursor < dayEnd || now < dayEnd + METRICS_DAYCHECK_DELAY_MS) return;
    if (MetricsDefinition_AlignSlotStart(d, day) != day || MetricsDefinition_AlignSlotStart(d, dayEnd) != dayEnd) {
      d->dayCursor = dayEnd;
      continue;
    }
    int inWindow = d->repairWindow != 0 && now < dayEnd + d->repairWindow;
    if (inWindow && HasQueued(d, day, dayEnd)) return;
    float startReading = 0, endReading = 0;
    uint64_t interval = meter->header.interval;
    if (!MetricsAggregate_InterpolateMeter(meter, day, now, interval, &startReading) ||
        !MetricsAggregate_InterpolateMeter(meter, dayEnd, now, interval, &endReading)) {
      if (inWindow) return;
      d->dayCursor = dayEnd;
      continue;
    }
    // A day of short slots holds far more samples than one turn may read:
    // the sum stops where the budget ends and resumes there.
    if (d->daySumAt < day || d->daySumAt >= dayEnd) {
      d->daySumAt = day;
      d->daySum = 0;
      d->dayMissing = 0;
    }
    uint32_t visited = 0;
    uint64_t t = d->daySumAt;
    while (t < dayEnd && (budget == NULL || visited < *budget)) {
      ComValue v;
      memset(&v, 0, sizeof v);
      uint64_t at = t;
      visited++;
      if (TimeSeries_GetValue(d->output, &at, &v, 0) == 0)
        d->daySum += ComValue_ToDouble(&v);
      else
        d->dayMissing++;
      uint64_t next = MetricsDefinition_NextSlotBoundary(d, t);
      t = next > t ? next : dayEnd;
    }
    if (budget != NULL) *budget = visited >= *budget ? 0 : *budget - visited;
    d->daySumAt = t;
    if (t < dayEnd) return;
    double sum = d->daySum;
    int missing = d->dayMissing;
    d->daySumAt = 0;
    double advance = (double)endReading - (double)startReading;
    double difference = sum - advance;
    double tolerance = std::fabs(advance) * 0.001 + 0.01;
    if (std::fabs(difference) > tolerance) {
      if (d->dayRecomputed != day) {
        d->dayRecomputed = day;
        NLOG(NLOG_WRN, TAG,
             "MetricsDefinition '%s': day %llu sums to %.3f but the meter advanced %.3f (%i slot(s) missing) — "
             "recomputing the day",
             DisplayName(d), (unsigned long long)day, sum, advance, missing);
        MetricsDefinition_Rewind(d, day);
        return;
      }
      NLOG(NLOG_WRN, TAG, "MetricsDefinition '%s': day %llu still deviates by %.3f after recomputing (%i slot(s) missing)",
           DisplayName(d), (unsigned long long)day, difference, missing);
      d->deviationValue = (float)difference;
    } else {
      d->deviationValue = 0.0f;
    }
    d->deviationValid = 1;
    d->dayCursor = dayEnd;
    MetricsDefinition_PublishDeviation(d);
  }
}
