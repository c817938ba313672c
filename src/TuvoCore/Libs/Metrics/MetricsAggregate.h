#pragma once
// One number per slot [start, end) needs statistics of each source series in
// that slot: first, last, min, max, sum, count, and for a cumulative meter the
// consumption "delta" between readings interpolated at the slot's start and
// end. MetricsAggregate_Step gathers them sample by sample and stops whenever
// the caller's read budget is used, so a long slot spreads over many main-loop
// turns; the cursor holds exactly where it stopped (scan time, probe stage,
// walk-back position), so a resumed step repeats no read.
//
// Cost: one series read per slot sample scanned, plus per source two meter
// probes (a walk back to the nearest sample at or before the boundary, and a
// forward search, up to "now" and the series' end, for the first sample at or
// after it). Nothing is allocated.
//
// Sample values are read as float (BOOL 0 or 1); arithmetic is single
// precision, the interpolation double. Times are wall-clock ms since 1970.
#include <cstdint>

#include "TimeSeries/TimeSeries.h"

// Statistics of one source over one slot; callers hold one per source, in
// source order, and the cursor zeroes them when a slot starts.
typedef struct MetricsSourceAggregate {
  float delta;  // meter at the end - meter at the start (deltaValid)
  float last;
  float first;
  float avg;    // sum / count
  float min;
  float max;
  float sum;
  int32_t count;      // samples present
  uint32_t expected;  // slot length / source interval, rounded down
  uint8_t deltaValid;
  uint8_t hasValues;   // count > 0
  uint8_t incomplete;  // count < expected
} MetricsSourceAggregate;

#define METRICS_PROBE_BACK 0
#define METRICS_PROBE_FORWARD 1
#define METRICS_PROBE_DONE 2

// One interpolated meter reading at target.
typedef struct MetricsMeterProbe {
  uint8_t stage;  // METRICS_PROBE_*
  uint64_t target;
  uint8_t beforeFound;
  uint64_t beforeTime;  // where the walk back resumes until a sample is found
  float beforeValue;
  uint8_t afterFound;
  uint64_t afterTime;  // the next slot the forward search reads
  float afterValue;
  uint8_t resultValid;
  float result;
} MetricsMeterProbe;

#define METRICS_PHASE_SCAN 0
#define METRICS_PHASE_METER_END 1
#define METRICS_PHASE_METER_START 2
#define METRICS_PHASE_FINISH 3

// The resumable state of one slot computation; zero it with
// MetricsAggregate_CursorReset before each slot.
typedef struct MetricsAggregateCursor {
  uint8_t started;
  int32_t sourceIndex;
  uint8_t phase;  // METRICS_PHASE_*
  uint64_t scanTime;
  uint64_t interval;  // of the current source; 0 = skipped
  uint8_t hasFirst;
  float first;
  float last;
  float min;
  float max;
  float sum;
  int32_t count;
  MetricsMeterProbe probe;
  uint8_t endValid;
  float endValue;
  uint8_t startValid;
  float startValue;
} MetricsAggregateCursor;

void MetricsAggregate_CursorReset(MetricsAggregateCursor* cursor);
// Works on slot [slotStart, slotEnd) of series[0..count) (an entry may be NULL:
// its record stays zero) into stats[0..count). budget: series reads allowed in
// this call, 0 = unlimited; *readsUsed (may be NULL) = reads made, set on every
// exit. 0 slot complete (and on every later call until reset); 1 budget used
// up: call again with the same cursor and arguments; 4 not yet due (now <
// slotEnd + grace), nothing changed; -1 no cursor or no stats.
int MetricsAggregate_Step(MetricsAggregateCursor* cursor, TimeSeries* const* series, int count, uint64_t slotStart,
                          uint64_t slotEnd, uint64_t now, uint64_t grace, uint32_t budget, uint32_t* readsUsed,
                          MetricsSourceAggregate* stats);
// One whole step with a fresh cursor and no budget: the Step result.
int MetricsAggregate_Slot(TimeSeries* const* series, int count, uint64_t slotStart, uint64_t slotEnd, uint64_t now,
                          uint64_t grace, MetricsSourceAggregate* stats);
// 0 .. 1: 0 without a cursor, sources or start; (index + f) / count while
// scanning, f the part of the slot scanned; (index + 1) / count in the meter
// phases; 1 once every source is done.
float MetricsAggregate_CursorProgress(const MetricsAggregateCursor* cursor, int count, uint64_t slotStart,
                                      uint64_t slotEnd);
// The meter reading at target from the nearest samples around it (none after
// target that is later than now counts): 1 and *value, else 0 (also for no
// series or interval 0).
int MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t target, uint64_t now, uint64_t interval,
                                      float* value);
// Where a rewritten history must be recomputed from: the time of the last
// present sample strictly before t, or, when budget (0 = unlimited) walk-back
// reads run out first, the time the walk reached; t when neither lies before t.
uint64_t MetricsAggregate_ChangeAnchor(TimeSeries* series, uint64_t t, uint32_t budget);
