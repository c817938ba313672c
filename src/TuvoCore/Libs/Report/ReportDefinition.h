#pragma once
// One report: a JSON file "reports/<id>.json" naming source series, columns
// (metric expressions over the sources) and a calendar interval. Generating
// it for a period P writes one output "reports/output/<id>/<local start of
// P>.json" whose rows are the last "periods" periods ending with P, oldest
// first, each with its state ("open" while the period runs, "incomplete" when
// a source lacks samples, else "closed") and one value per column (null when
// the column cannot be evaluated; never NaN or infinity).
//
// Generation is resumable at every row and inside a row's aggregation: one
// GenStep uses at most the read budget it is given (the engine shares 512
// series reads per turn among all reports); up to 8 series handles are
// gathered without allocation.
//
// Output names are local date-times "YYYY-MM-DD_HH-MM-SS", so the greatest
// name is the newest output. A fixed interval's period in the hour that the
// autumn change repeats is named "YYYY-MM-DD_HHb-MM-SS" (b after the hour), so
// it neither replaces the output of the hour before nor sorts out of time.
//
// Single-threaded. Log tag: "ReportDefinition".
#include <jansson.h>

#include <cstdint>

#include "Metrics/MetricsAggregate.h"
#include "Metrics/MetricsExpression.h"
#include "TimeSeries/TimeSeries.h"
#include "Uuid/Uuid.h"

struct VirtualPoint;

#define REPORTS_FOLDER "reports"
#define REPORTS_OUTPUT_FOLDER "reports/output"
#define REPORT_NO_NAME "(unnamed)"
#define REPORT_DEFAULT_PERIODS 12
#define REPORT_MAX_PERIODS 1000
// Handles gathered on the stack per aggregation step.
#define REPORT_STACK_SOURCES 8
#define REPORT_PATH_MAX 256
#define REPORT_POINT_NAME_MAX 192
#define REPORT_PROGRESS_TASK_MAX 47
#define REPORT_LABEL_SIZE 48
// Rewrite anchors look back at most this many slots.
#define REPORT_REWRITE_LOOKBACK 1024
// A rewrite is acted on once the source was quiet this long, or at the latest this long after it began.
#define REPORT_REWRITE_QUIET_MS 60000
#define REPORT_REWRITE_MAX_WAIT_MS 900000
// Trigger writes closer than this restart the walk once.
#define REPORT_TRIGGER_DEBOUNCE_MS 999
#define REPORT_STEP_MS 1000
// Boundary passes after placing the next boundary from the wall clock.
#define REPORT_BOUNDARY_PASSES 4

typedef struct ReportSource {
  char* name;      // the expressions' name ("id")
  char* seriesId;  // "ts"
  TimeSeries* series;  // reader hold, taken by the schedule
  int32_t watch;       // -1 none
} ReportSource;

typedef struct ReportColumn {
  char* id;
  char* label;
  char* unit;
  char* expressionText;
  MetricsExpression* expression;
} ReportColumn;

typedef struct ReportDefinition {
  uuid id;
  char* name;
  uint8_t enabled;
  int32_t intervalKind;
  uint64_t intervalLength;
  int32_t periods;
  uint64_t startTime;  // wall ms, 0 = none
  uint64_t scheduleOffset;
  ReportSource* sources;
  int32_t sourceCount;
  ReportColumn* columns;
  int32_t columnCount;
  // schedule
  uint8_t initialized;
  uint64_t nextBoundary;
  uint64_t lastGenerated;  // wall ms, 0 = never
  uint64_t cursor;
  uint8_t caughtUp;
  uint64_t nextStep;  // monotonic
  struct VirtualPoint* triggerPoint;
  struct VirtualPoint* lastGeneratedPoint;
  uint8_t triggerPrevious;
  uint8_t triggerSeen;
  uint64_t lastTrigger;  // wall ms, 0 = none accepted
  uint64_t lastWall;     // wall ms at the previous schedule step
  // generation
  uint8_t running;
  uint64_t periodStart;
  uint64_t generationTime;
  uint64_t* boundaries;  // periods + 1
  uint8_t* usedSources;
  json_t* output;
  json_t* rows;  // borrowed from output
  MetricsSourceAggregate* stats;
  int32_t statsCount;
  MetricsAggregateCursor cursorState;
  uint8_t aggregationStarted;
  uint64_t aggregationStart;
  uint64_t aggregationEnd;
  int32_t currentRow;
  uint8_t anyIncomplete;
  uint8_t anyOpen;
  // rewrites
  uint8_t rewritePending;
  uint64_t rewriteAnchor;
  uint64_t rewriteFirstSeen;
  uint64_t rewriteLastSeen;
  uint8_t redoSet;
  uint64_t redoStart;
  uint64_t redoEnd;
  // progress
  int progressId;
  uint64_t progressStart;
  json_t* json;  // owned, "startTime" normalised
} ReportDefinition;

// Takes over json on success (nothing kept on failure). 0; -1 NULL or no
// memory; -2 no "id"; -3 "id" not a uuid; -4 bad "interval"; -5 fixed 0; -6
// "sources" missing; -7 empty; -8 no memory; -9 "columns" missing; -10 empty;
// -11 no memory; -12 a column without a parsing expression.
int ReportDefinition_Initialize(ReportDefinition* definition, json_t* json);
int ReportDefinition_InitializePtr(json_t* json, ReportDefinition** out);
// "reports/<id>.json", two-space indent, replaced atomically: 0, -1, -3.
int ReportDefinition_Save(ReportDefinition* definition);
void ReportDefinition_Dispose(ReportDefinition* definition);
void ReportDefinition_DisposePtr(ReportDefinition** definition);

// P: start of the output's last period. 0; -1; -2 / -3 no memory.
int ReportDefinition_GenBegin(ReportDefinition* definition, uint64_t periodStart);
// budget: reads left (shared; NULL = unlimited). 1 rows remain, else GenWrite's result.
int ReportDefinition_GenStep(ReportDefinition* definition, uint32_t* budget);
// 0 written; -4 the folder or path failed; -5 the file failed.
int ReportDefinition_GenWrite(ReportDefinition* definition);
void ReportDefinition_GenAbort(ReportDefinition* definition);
// The output of the period holding the wall-clock now, in one call.
int ReportDefinition_Generate(ReportDefinition* definition);
void ReportDefinition_Invalidate(ReportDefinition* definition);

// "reports/output/<id>/<name>.json" of the output ending with the period at
// periodStart: 0, -1 it does not fit.
int ReportDefinition_OutputPath(const char* id, uint64_t periodStart, char* buffer, int size);
// The newest output of a report (id must be a uuid text): 0; -1 bad
// arguments; -3 no folder (or a link in place of one of its levels); -4 no
// file (links at file names are passed over).
int ReportDefinition_LatestOutputPathForId(const char* id, char* buffer, int size);
// An output file of report id as JSON, never read through a link (in place of
// "reports", "reports/output", the report's folder or the file), as the
// writes and removals refuse them; NULL otherwise.
json_t* ReportDefinition_LoadOutput(const char* id, const char* path);
void ReportDefinition_DeleteOutput(ReportDefinition* definition);
json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* definition);
json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* definition);
// "reports/<name or id>/trigger" and ".../lastGenerated".
char* ReportDefinition_TriggerPointName(const ReportDefinition* definition, char* buffer, int size);
char* ReportDefinition_LastGeneratedPointName(const ReportDefinition* definition, char* buffer, int size);
void ReportDefinition_PublishLastGenerated(ReportDefinition* definition);

// The engine's schedule of one report (monotonic now; budget shared).
void ReportDefinition_Work(ReportDefinition* definition, uint64_t now, uint32_t* budget);
void ReportDefinition_ReportProgress(ReportDefinition* definition, uint64_t wall);
