#pragma once
// One metric: a JSON file "metrics/<id>.json" naming source series (a point
// address "<device uuid>.<point>" whose point logs, or a series uuid), an
// expression over their slot statistics and a slot length. Every slot of the
// calendar interval is aggregated, evaluated and written as one sample at the
// slot start into the metric's own output series (uuid = MD5 of
// "metric:<id>"), where reports, replay and other metrics read it.
//
// Beside the slot loop a metric keeps:
// - a live value (the slot in progress, else the last slot written) for its
//   point "metrics/<name>/live", and a trigger point that recomputes it all;
// - the rewind of its cursor when a source's history is rewritten;
// - a repair queue of slots that could not be computed, retried while they lie
//   inside the repair window and some source has been written since the last
//   pass (at most once a minute);
// - for a single delta(meter) metric, the day check: a day's slots must sum to
//   the meter's advance that day; a day that does not is recomputed once and
//   the remaining deviation published on "metrics/<name>/deviation".
//
// Work is bounded by a read budget shared by every metric of the engine's turn
// (one series read per slot sample scanned, plus the meter probes; see
// MetricsAggregate.h). Sample times and slot boundaries use the wall clock,
// poll times the monotonic clock; nothing runs before the wall clock is set.
//
// Output conversion: the float result is truncated toward zero for the integer
// types and clamped to the type's range (negative to 0 for unsigned types); a
// BOOL output stores true for any result other than 0; a result that is not
// finite is stored as 0.
//
// Calendar slots (daily, weekly, ...) use an output grid that holds every local
// midnight of the zone: one hour where the zone's offsets are whole hours (the
// grid existing series use), 30 or 15 minutes in zones such as +5:30 or +5:45.
//
// Single-threaded. Log tag: "Metrics".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"
#include "Metrics/MetricsAggregate.h"
#include "Metrics/MetricsExpression.h"
#include "TimeSeries/TimeSeries.h"
#include "Uuid/Uuid.h"

struct VirtualPoint;

#define METRICS_FOLDER "metrics"
#define METRICS_DEFAULT_POLL_MS 60000
#define METRICS_DEFAULT_INTERVAL_MS 900000
#define METRICS_DEFAULT_REPAIR_WINDOW_MS 604800000ull
#define METRICS_NO_NAME "(unnamed)"
// A client's repeated trigger writes within this time recompute once.
#define METRICS_TRIGGER_DEBOUNCE_MS 1000
// Rewrite anchors walk back at most this far; the gap scan at restart examines
// at most this many slots; the repair queue holds at most this many slots.
#define METRICS_REWRITE_BUDGET 1024
#define METRICS_GAP_SCAN_SLOTS 1024
#define METRICS_REPAIR_MAX 1024
#define METRICS_REPAIR_INITIAL 16
// Repair passes run at most this often (and only when a source was written).
#define METRICS_REPAIR_PASS_MS 60000
// A day is checked this long after its end, when late meter readings are in.
#define METRICS_DAYCHECK_DELAY_MS 900000
#define METRICS_PROGRESS_TASK_MAX 47
#define METRICS_LABEL_SIZE 48
#define METRICS_POINT_NAME_MAX 160

typedef struct MetricsSource {
  char* name;     // the expression's name ("id")
  char* address;  // point address or series uuid ("source")
  char* seriesId; // resolved series uuid text, or NULL
  TimeSeries* series;  // reader hold
  int32_t watcher;     // -1 none
} MetricsSource;

// One resumable slot aggregation (the slot loop, the live value and the
// repair pass each have one).
typedef struct MetricsComputation {
  MetricsSourceAggregate* stats;  // one per source
  int32_t statsCount;
  MetricsAggregateCursor cursor;
  uint8_t inProgress;
  uint64_t slotStart;
  uint64_t slotEnd;
  uint64_t now;  // wall clock fixed when the computation began
} MetricsComputation;

typedef struct MetricsDefinition {
  uuid id;
  char* name;
  uint8_t enabled;
  int32_t intervalKind;
  uint64_t intervalLength;
  uint64_t pollInterval;
  uint64_t nextPoll;  // monotonic
  uint64_t startTime;  // 0 = none
  int32_t maxLatenessIntervals;
  uint64_t scheduleOffset;
  MetricsSource* sources;
  int32_t sourceCount;
  TimeSeries** sourceSeries;  // the sources' handles in order, for the aggregation
  MetricsExpression* expression;
  char* expressionText;
  TimeSeries* output;
  uuid outputId;
  uint8_t writerHeld;
  uint8_t outputType;
  char outputUnit[TIMESERIES_UNIT_SIZE + 1];
  uint64_t outputInterval;  // grid of the output series
  uint64_t slotCursor;
  uint8_t initialized;
  struct VirtualPoint* livePoint;
  struct VirtualPoint* triggerPoint;
  float liveValue;
  uint8_t liveValid;
  uint8_t triggerKnown;
  uint8_t triggerState;
  uint64_t lastTrigger;  // wall clock, 0 = none accepted
  uint8_t recomputeRequested;
  MetricsComputation slot;
  MetricsComputation live;
  int progressId;
  uint64_t progressOrigin;
  uint64_t repairWindow;
  uint64_t highWater;
  uint64_t* repairQueue;
  int32_t repairCount;
  int32_t repairCapacity;
  uint8_t repairRunning;
  int32_t repairPosition;
  int32_t repairWriteSum;  // -1 at load
  uint64_t repairNextPass;  // wall clock
  MetricsComputation repair;
  int32_t dayCheckSource;  // -1 none
  uint64_t dayCursor;       // 0 = not chosen
  uint64_t dayRecomputed;
  // The day's sum of output samples so far: it resumes at the next call where
  // the budget ended it (0 = none begun).
  uint64_t daySumAt;
  double daySum;
  int32_t dayMissing;
  struct VirtualPoint* deviationPoint;
  float deviationValue;
  uint8_t deviationValid;
  json_t* json;  // held
} MetricsDefinition;

// Keeps json (one reference taken over on success). 0; -1 NULL argument; -2 no
// "id"; -3 "id" not a uuid; -4 bad or zero interval; -5 "sources" missing or
// not an array; -6 "sources" empty; -7 no memory; -8 no "expression"; -9 the
// expression does not parse. On failure nothing is held and json stays the
// caller's.
int MetricsDefinition_Initialize(MetricsDefinition* definition, json_t* json);
// Allocates and initialises; the initialise result (nothing kept on failure).
int MetricsDefinition_InitializePtr(json_t* json, MetricsDefinition** out);
// One turn: trigger, poll, set-up, rewrites, recompute, one slot at most,
// repairs, day check, progress, live value. budget: reads left for this turn
// of the engine, shared by all metrics (NULL = unlimited).
void MetricsDefinition_Work(MetricsDefinition* definition, uint64_t monotonicNow, uint32_t* budget);
// "metrics/<id>.json", indent 2, written atomically: 0; -1 nothing to write;
// -2 write failed (logged).
int MetricsDefinition_Save(MetricsDefinition* definition);
uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* definition, uint64_t t);
uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* definition, uint64_t t);
// Writes the start time into the JSON object: local text where that reads back
// as the same instant, else integer ms.
void MetricsDefinition_StoreStartTime(MetricsDefinition* definition);
void MetricsDefinition_PublishValue(MetricsDefinition* definition);
void MetricsDefinition_PublishDeviation(MetricsDefinition* definition);
// 1 when the expression is one "delta" of one source.
int MetricsDefinition_HasCheck(const MetricsDefinition* definition);
// "metrics/<name or id>/live", ".../trigger", ".../deviation"; empty for NULL.
char* MetricsDefinition_LivePointName(const MetricsDefinition* definition, char* buffer, int size);
char* MetricsDefinition_TriggerPointName(const MetricsDefinition* definition, char* buffer, int size);
char* MetricsDefinition_DeviationPointName(const MetricsDefinition* definition, char* buffer, int size);
// {"id", "name", "enabled", "interval", "lastValue", "lastTime"} (new reference).
json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* definition);
// {"definition", "history": [{"time", "value"}...]} newest first, at most
// historyCount entries; no "history" without an output series or for a count
// of 0 or less.
json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* definition, int historyCount);
void MetricsDefinition_Sync(MetricsDefinition* definition);
// Deletes the output series and its meta, drops the writer hold: the
// TimeSeries_Delete result, -1 without an output series.
int MetricsDefinition_DeleteOutput(MetricsDefinition* definition);
void MetricsDefinition_Dispose(MetricsDefinition* definition);
void MetricsDefinition_DisposePtr(MetricsDefinition** definition);

// Converts the result to the output type and stores it at slotStart
// (overwrite): the TimeSeries_SetValue result (-10 no output series). A new
// sample before the high-water mark tells the output's watchers.
int MetricsDefinition_WriteSlot(MetricsDefinition* definition, uint64_t slotStart, uint64_t slotEnd, float value);
// The grid of a calendar metric's output in the process zone (see above).
uint64_t MetricsDefinition_CalendarGrid(void);

// --- repair and day check ---------------------------------------------------
// Where computing resumes after set-up: after the newest output sample, with
// the gaps inside the repair window queued. 0; -1 no output series.
int MetricsDefinition_DetermineNextSlot(MetricsDefinition* definition, uint64_t now);
// Moves the slot cursor back to the slot holding t (never before the output
// start or the configured start); nothing when that is not earlier.
void MetricsDefinition_Rewind(MetricsDefinition* definition, uint64_t t);
// Sorted insert without duplicates, bounded to METRICS_REPAIR_MAX: 0 added,
// 1 not added (present, older than a full queue, or no memory).
int MetricsDefinition_RepairAdd(MetricsDefinition* definition, uint64_t slotStart);
// Removes every entry at or after t.
void MetricsDefinition_RepairDropFrom(MetricsDefinition* definition, uint64_t t);
// The repair pass of one turn (wall clock now); 1 when it stopped for the budget.
int MetricsDefinition_RepairWork(MetricsDefinition* definition, uint64_t now, uint32_t* budget);
// The day check of one turn (wall clock now).
void MetricsDefinition_DayCheck(MetricsDefinition* definition, uint64_t now, uint32_t* budget);
// Sum of the sources' write counters.
int32_t MetricsDefinition_SourceWrites(const MetricsDefinition* definition);

// Shared by the slot loop, the live value and the repair pass.
void MetricsComputation_Reset(MetricsComputation* computation);
void MetricsComputation_Free(MetricsComputation* computation);
// Begins [start, end) (sized to count sources): 0, -1 no memory.
int MetricsComputation_Begin(MetricsComputation* computation, int count, uint64_t start, uint64_t end, uint64_t now);
// One budgeted step over the definition's sources: the MetricsAggregate_Step
// result; the reads are taken from *budget (not below 0).
int MetricsComputation_Step(MetricsDefinition* definition, MetricsComputation* computation, uint32_t* budget);
