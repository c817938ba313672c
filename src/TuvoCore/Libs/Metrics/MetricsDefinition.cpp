#include "Metrics/MetricsDefinition.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "CalendarInterval/CalendarInterval.h"
#include "DateTimeMS/DateTimeMS.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Progress/Progress.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "strlib/strlib.h"

#define TAG "Metrics"

static char* CopyText(const char* text) {
  if (text == NULL) text = "";
  size_t n = strlen(text) + 1;
  char* copy = (char*)WAllocator_Alloc(n);
  if (copy != NULL) memcpy(copy, text, n);
  return copy;
}

static const char* DisplayName(const MetricsDefinition* d) {
  return d->name != NULL && d->name[0] != 0 ? d->name : d->id.text;
}

static int BudgetLeft(const uint32_t* budget) { return budget == NULL || *budget > 0; }

// --- computations -----------------------------------------------------------

void MetricsComputation_Reset(MetricsComputation* c) {
  if (c == NULL) return;
  c->inProgress = 0;
  MetricsAggregate_CursorReset(&c->cursor);
}

void MetricsComputation_Free(MetricsComputation* c) {
  if (c == NULL) return;
  WAllocator_Free(c->stats);
  c->stats = NULL;
  c->statsCount = 0;
  MetricsComputation_Reset(c);
}

int MetricsComputation_Begin(MetricsComputation* c, int count, uint64_t start, uint64_t end, uint64_t now) {
  if (c->stats == NULL || c->statsCount != count) {
    WAllocator_Free(c->stats);
    c->statsCount = 0;
    c->stats = (MetricsSourceAggregate*)WAllocator_Calloc(sizeof(MetricsSourceAggregate) * (size_t)(count > 0 ? count : 1));
    if (c->stats == NULL) {
      c->inProgress = 0;
      return -1;
    }
    c->statsCount = count;
  }
  MetricsAggregate_CursorReset(&c->cursor);
  c->slotStart = start;
  c->slotEnd = end;
  c->now = now;
  c->inProgress = 1;
  return 0;
}

int MetricsComputation_Step(MetricsDefinition* d, MetricsComputation* c, uint32_t* budget) {
  // The aggregation reads 0 as "unlimited": an exhausted shared budget must stop here.
  if (budget != NULL && *budget == 0) return 1;
  uint32_t used = 0;
  int r = MetricsAggregate_Step(&c->cursor, d->sourceSeries, d->sourceCount, c->slotStart, c->slotEnd, c->now, 0,
                                budget != NULL ? *budget : 0, &used, c->stats);
  if (budget != NULL) *budget = used >= *budget ? 0 : *budget - used;
  return r;
}

// Evaluates a completed computation: 1 and *value (0 when not finite), else 0.
static int Evaluate(const MetricsDefinition* d, const MetricsComputation* c, float* value) {
  if (!MetricsExpression_CanEvaluate(d->expression, c->stats, c->statsCount)) return 0;
  float v = MetricsExpression_Evaluate(d->expression, c->stats, c->statsCount);
  *value = std::isfinite(v) ? v : 0.0f;
  return 1;
}

// --- slots ------------------------------------------------------------------

uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* d, uint64_t t) {
  if (d == NULL) return t;
  return CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, t);
}

uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* d, uint64_t t) {
  if (d == NULL) return t;
  return CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, t);
}

// The first slot start at or after t.
static uint64_t SlotAtOrAfter(const MetricsDefinition* d, uint64_t t) {
  uint64_t s = MetricsDefinition_AlignSlotStart(d, t);
  return s < t ? MetricsDefinition_NextSlotBoundary(d, s) : s;
}

static int64_t Truncate(float v, double lo, double hi) {
  double x = std::trunc((double)v);
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return (int64_t)x;
}

static uint64_t TruncateUnsigned(float v, double hi) {
  double x = std::trunc((double)v);
  if (!(x > 0)) return 0;
  if (x >= hi) return (uint64_t)hi == 0 ? UINT64_MAX : (uint64_t)hi;
  return (uint64_t)x;
}

int MetricsDefinition_WriteSlot(MetricsDefinition* d, uint64_t slotStart, uint64_t slotEnd, float value) {
  if (d == NULL || d->output == NULL) return -10;
  if (!std::isfinite(value)) value = 0.0f;
  ComValue v;
  memset(&v, 0, sizeof v);
  switch (d->outputType) {
    case ComValue_Type_UI8: ComValue_SetUInt8(&v, (uint8_t)TruncateUnsigned(value, 255.0)); break;
    case ComValue_Type_UI16: ComValue_SetUInt16(&v, (uint16_t)TruncateUnsigned(value, 65535.0)); break;
    case ComValue_Type_UI32: ComValue_SetUInt32(&v, (uint32_t)TruncateUnsigned(value, 4294967295.0)); break;
    case ComValue_Type_UI64:
      // 2^64 is not representable as an integer target: clamp just below it.
      ComValue_SetUInt64(&v, (double)value >= 18446744073709551615.0 ? UINT64_MAX : TruncateUnsigned(value, 1e300));
      break;
    case ComValue_Type_I8: ComValue_SetInt8(&v, (int8_t)Truncate(value, -128.0, 127.0)); break;
    case ComValue_Type_I16: ComValue_SetInt16(&v, (int16_t)Truncate(value, -32768.0, 32767.0)); break;
    case ComValue_Type_I32: ComValue_SetInt32(&v, (int32_t)Truncate(value, -2147483648.0, 2147483647.0)); break;
    case ComValue_Type_I64:
      if ((double)value >= 9223372036854775807.0) {
        ComValue_SetInt64(&v, INT64_MAX);
      } else if ((double)value <= -9223372036854775808.0) {
        ComValue_SetInt64(&v, INT64_MIN);
      } else {
        ComValue_SetInt64(&v, (int64_t)std::trunc((double)value));
      }
      break;
    case ComValue_Type_BOOL: ComValue_SetBool(&v, value != 0.0f); break;
    case ComValue_Type_DOUBLE: ComValue_SetDouble(&v, (double)value, 1); break;
    default: ComValue_SetFloat(&v, value, 1); break;
  }
  uint64_t t = slotStart;
  int r = TimeSeries_SetValue(d->output, &t, &v, 1);
  if (r < 0) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': TimeSeries_SetValue failed (%i)", DisplayName(d), r);
    return r;
  }
  // Consumers of this metric recompute what they derived from an earlier slot.
  if (r == 0 && slotStart < d->highWater) TimeSeries_NotifyRewrite(d->output, slotStart);
  if (slotEnd > d->highWater) d->highWater = slotEnd;
  return r;
}

uint64_t MetricsDefinition_CalendarGrid(void) {
  // The local midnights of two years, one per month: every offset the zone
  // uses now (standard and summer time) shows in them.
  const uint64_t hour = 3600000;
  uint64_t grid = hour;
  uint64_t nowMs = SystemTimeMS(NULL);
  time_t now = (time_t)(nowMs / 1000);
  struct tm base;
  if (localtime_r(&now, &base) == NULL) return hour;
  for (int m = 0; m < 24; m++) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = base.tm_year - 1 + m / 12;
    tm.tm_mon = m % 12;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1 || t < 0) continue;
    uint64_t r = ((uint64_t)t * 1000) % hour;
    // gcd(grid, r)
    uint64_t a = grid, b = r;
    while (b != 0) {
      uint64_t c = a % b;
      a = b;
      b = c;
    }
    grid = a;
  }
  return grid < 1000 ? 1000 : grid;
}

// --- initialise -------------------------------------------------------------

static uint8_t ParseOutputType(const char* text) {
  static const struct {
    const char* name;
    uint8_t type;
  } kTypes[] = {
      {"FLOAT", ComValue_Type_FLOAT}, {"DOUBLE", ComValue_Type_DOUBLE}, {"INT8", ComValue_Type_I8},
      {"INT16", ComValue_Type_I16},   {"INT32", ComValue_Type_I32},     {"INT64", ComValue_Type_I64},
      {"UINT8", ComValue_Type_UI8},   {"UINT16", ComValue_Type_UI16},   {"UINT32", ComValue_Type_UI32},
      {"UINT64", ComValue_Type_UI64}, {"BOOL", ComValue_Type_BOOL},
  };
  if (text != NULL)
    for (const auto& row : kTypes)
      if (strcmp(row.name, text) == 0) return row.type;
  return ComValue_Type_FLOAT;
}

static uint64_t ReadMs(const json_t* json, const char* key, uint64_t fallback) {
  json_t* v = json_object_get(json, key);
  if (!json_is_integer(v) || json_integer_value(v) < 0) return fallback;
  return (uint64_t)json_integer_value(v);
}

void MetricsDefinition_StoreStartTime(MetricsDefinition* d) {
  char text[32];
  // A start the local text would move (milliseconds, the repeated autumn hour)
  // is kept as ms: a moved start recreates the output series.
  if (DateTimeMS_FormatLocalExact(d->startTime, text, sizeof text) == 0) {
    json_object_set_new(d->json, "startTime", json_string(text));
  } else {
    json_object_set_new(d->json, "startTime", json_integer((json_int_t)d->startTime));
  }
}

static void FreeParts(MetricsDefinition* d) {
  MetricsExpression_Dispose(d->expression);
  d->expression = NULL;
  if (d->sources != NULL) {
    for (int i = 0; i < d->sourceCount; i++) {
      MetricsSource* s = &d->sources[i];
      if (s->series != NULL) {
        if (s->watcher >= 0) TimeSeries_Unwatch(s->series, s->watcher);
        TimeSeriesRegistry_Release(s->seriesId, TIMESERIESREGISTRY_READER);
      }
      WAllocator_Free(s->name);
      WAllocator_Free(s->address);
      WAllocator_Free(s->seriesId);
    }
  }
  WAllocator_Free(d->sources);
  d->sources = NULL;
  WAllocator_Free(d->sourceSeries);
  d->sourceSeries = NULL;
  d->sourceCount = 0;
  WAllocator_Free(d->expressionText);
  d->expressionText = NULL;
  WAllocator_Free(d->name);
  d->name = NULL;
  MetricsComputation_Free(&d->slot);
  MetricsComputation_Free(&d->live);
  MetricsComputation_Free(&d->repair);
  WAllocator_Free(d->repairQueue);
  d->repairQueue = NULL;
  d->repairCount = d->repairCapacity = 0;
}

static int Fail(MetricsDefinition* d, int code) {
  FreeParts(d);
  memset(d, 0, sizeof *d);
  return code;
}

int MetricsDefinition_Initialize(MetricsDefinition* d, json_t* json) {
  if (d == NULL || json == NULL) return -1;
  memset(d, 0, sizeof *d);
  if (!json_is_object(json)) return -1;
  d->json = json;
  d->dayCheckSource = -1;
  d->repairWriteSum = -1;
  const char* idText = json_string_value(json_object_get(json, "id"));
  if (idText == NULL) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition: Missing 'id' field");
    return Fail(d, -2);
  }
  if (!uuid_Validate(idText) || uuid_Parse(&d->id, idText) != 0) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition: Invalid id '%s'", idText);
    return Fail(d, -3);
  }
  const char* name = json_string_value(json_object_get(json, "name"));
  d->name = CopyText(name != NULL ? name : METRICS_NO_NAME);
  if (d->name == NULL) return Fail(d, -7);
  json_t* enabled = json_object_get(json, "enabled");
  d->enabled = json_is_boolean(enabled) ? (uint8_t)json_is_true(enabled) : 1;
  d->pollInterval = ReadMs(json, "pollInterval", 0);
  if (d->pollInterval == 0) d->pollInterval = METRICS_DEFAULT_POLL_MS;

  json_t* interval = json_object_get(json, "interval");
  if (interval == NULL) {
    d->intervalKind = CALENDAR_INTERVAL_FIXED;
    d->intervalLength = METRICS_DEFAULT_INTERVAL_MS;
  } else if (CalendarInterval_Parse(interval, &d->intervalKind, &d->intervalLength) != 0) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': Failed to parse interval", DisplayName(d));
    return Fail(d, -4);
  } else if (d->intervalKind == CALENDAR_INTERVAL_FIXED && d->intervalLength == 0) {
    return Fail(d, -4);
  }
  d->outputInterval =
      d->intervalKind == CALENDAR_INTERVAL_FIXED ? d->intervalLength : MetricsDefinition_CalendarGrid();

  json_t* start = json_object_get(json, "startTime");
  uint64_t startMs = 0;
  if (json_is_string(start)) {
    if (DateTimeMS_ParseLocalToEpoch(json_string_value(start), &startMs) != 0) startMs = 0;
  } else if (json_is_integer(start) && json_integer_value(start) > 0) {
    startMs = (uint64_t)json_integer_value(start);
  }
  if (startMs != 0) {
    d->startTime = MetricsDefinition_AlignSlotStart(d, startMs);
    MetricsDefinition_StoreStartTime(d);
  }
  json_t* late = json_object_get(json, "maxLatenessIntervals");
  d->maxLatenessIntervals = json_is_integer(late) && json_integer_value(late) > 0
                                ? (int32_t)(json_integer_value(late) > 1000000 ? 1000000 : json_integer_value(late))
                                : 0;
  d->scheduleOffset = ReadMs(json, "scheduleOffsetMs", 0);
  d->repairWindow = ReadMs(json, "repairWindowMs", METRICS_DEFAULT_REPAIR_WINDOW_MS);

  json_t* sources = json_object_get(json, "sources");
  if (!json_is_array(sources)) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': Missing or invalid 'sources' array", DisplayName(d));
    return Fail(d, -5);
  }
  size_t n = json_array_size(sources);
  if (n == 0) return Fail(d, -6);
  // Every listed source counts: the file and the message already bound the list.
  if (n > (size_t)INT32_MAX) return Fail(d, -7);
  d->sources = (MetricsSource*)WAllocator_Calloc(sizeof(MetricsSource) * n);
  d->sourceSeries = (TimeSeries**)WAllocator_Calloc(sizeof(TimeSeries*) * n);
  if (d->sources == NULL || d->sourceSeries == NULL) return Fail(d, -7);
  d->sourceCount = (int32_t)n;
  for (size_t i = 0; i < n; i++) {
    json_t* entry = json_array_get(sources, i);
    MetricsSource* s = &d->sources[i];
    s->watcher = -1;
    s->name = CopyText(json_string_value(json_object_get(entry, "id")));
    s->address = CopyText(json_string_value(json_object_get(entry, "source")));
    if (s->name == NULL || s->address == NULL) return Fail(d, -7);
  }
  const char* expression = json_string_value(json_object_get(json, "expression"));
  if (expression == NULL) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': Missing 'expression'", DisplayName(d));
    return Fail(d, -8);
  }
  d->expressionText = CopyText(expression);
  if (d->expressionText == NULL) return Fail(d, -7);
  const char** names = (const char**)WAllocator_Alloc(sizeof(const char*) * n);
  if (names == NULL) return Fail(d, -7);
  for (size_t i = 0; i < n; i++) names[i] = d->sources[i].name;
  d->expression = MetricsExpression_Parse(expression, names, (int)n);
  WAllocator_Free(names);
  if (d->expression == NULL) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': Failed to parse expression \"%s\"", DisplayName(d), expression);
    return Fail(d, -9);
  }
  if (d->expression->kind == METRICS_EXPRESSION_FUNCTION && d->expression->function == METRICS_FUNCTION_DELTA &&
      d->expression->source >= 0 && d->expression->source < d->sourceCount)
    d->dayCheckSource = d->expression->source;

  json_t* output = json_object_get(json, "output");
  const char* unit = json_string_value(json_object_get(output, "unit"));
  if (unit != NULL) {
    // Cut to the series' 8 bytes on a whole character: the unit goes into JSON.
    size_t n = strWholeChars(unit, strnlen(unit, TIMESERIES_UNIT_SIZE));
    memcpy(d->outputUnit, unit, n);
    d->outputUnit[n] = 0;
  }
  d->outputType = ParseOutputType(json_string_value(json_object_get(output, "type")));
  char seed[64];
  snprintf(seed, sizeof seed, "metric:%s", d->id.text);
  uuid_GenerateHash(&d->outputId, seed);
  return 0;
}

int MetricsDefinition_InitializePtr(json_t* json, MetricsDefinition** out) {
  if (out == NULL) return -1;
  *out = NULL;
  MetricsDefinition* d = (MetricsDefinition*)WAllocator_Calloc(sizeof(MetricsDefinition));
  if (d == NULL) return -7;
  int r = MetricsDefinition_Initialize(d, json);
  if (r != 0) {
    WAllocator_Free(d);
    return r;
  }
  *out = d;
  return 0;
}

// --- set-up -----------------------------------------------------------------

// 0 when every source holds its series.
static int ResolveSources(MetricsDefinition* d) {
  int missing = 0;
  for (int i = 0; i < d->sourceCount; i++) {
    MetricsSource* s = &d->sources[i];
    if (s->series != NULL) continue;
    if (s->address[0] == 0) {
      NLOG(NLOG_WRN, TAG, "MetricsDefinition '%s': Source[%i] has no address", DisplayName(d), i);
      missing++;
      continue;
    }
    WAllocator_Free(s->seriesId);
    s->seriesId = NULL;
    if (strchr(s->address, '.') != NULL) {
      VirtualPoint* point = NULL;
      // A point that does not log (yet) is tried again at the next poll.
      if (VirtualManager_GetPoint(s->address, &point) != 0 || point == NULL || !point->loggingActive) {
        missing++;
        continue;
      }
      s->seriesId = CopyText(point->logUuid.text);
    } else {
      s->seriesId = CopyText(s->address);
    }
    if (s->seriesId == NULL) {
      missing++;
      continue;
    }
    TimeSeries* ts = NULL;
    int r = TimeSeriesRegistry_Acquire(s->seriesId, TIMESERIESREGISTRY_READER, &ts);
    if (r == 1) {
      TimeSeriesRegistry_Release(s->seriesId, TIMESERIESREGISTRY_READER);
      missing++;
      continue;
    }
    if (r != 0 || ts == NULL) {
      NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': Source[%i] '%s' acquire failed (%i)", DisplayName(d), i,
           s->address, r);
      missing++;
      continue;
    }
    s->series = ts;
    // Sources on one series share its watcher: the series has few slots for
    // all its consumers, and one rewrite notice rewinds the metric for all.
    int shared = 0;
    for (int j = 0; j < d->sourceCount && !shared; j++)
      shared = j != i && d->sources[j].series == ts && d->sources[j].watcher >= 0;
    s->watcher = shared ? -1 : TimeSeries_Watch(ts);
    d->sourceSeries[i] = ts;
  }
  return missing == 0 ? 0 : -1;
}

static void ReleaseOutput(MetricsDefinition* d) {
  if (d->writerHeld) {
    TimeSeries_Sync(d->output);
    TimeSeriesRegistry_Release(d->outputId.text, TIMESERIESREGISTRY_WRITER);
  }
  d->writerHeld = 0;
  d->output = NULL;
}

static int SetUpOutput(MetricsDefinition* d, uint64_t now) {
  TimeSeries* ts = NULL;
  int r = TimeSeriesRegistry_Acquire(d->outputId.text, TIMESERIESREGISTRY_WRITER, &ts);
  if (r < 0 || ts == NULL) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': TimeSeriesRegistry_Acquire failed (%i)", DisplayName(d), r);
    return -1;
  }
  d->output = ts;
  d->writerHeld = 1;
  uint64_t target = MetricsDefinition_AlignSlotStart(d, d->startTime != 0 ? d->startTime : now);
  if (r == 1) {
    int c = TimeSeries_Create(ts, target, d->outputInterval, d->outputType);
    if (c != 0) {
      NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': TimeSeries_Create failed (%i)", DisplayName(d), c);
      ReleaseOutput(d);
      return -1;
    }
    TimeSeries_SetUnit(ts, d->outputUnit);
  } else {
    const TimeSeriesHeader* h = &ts->header;
    // A series of another type would refuse every sample: it is made anew too.
    int keep = (d->startTime == 0 || target == h->start) && h->interval == d->outputInterval &&
               h->type == d->outputType && h->interval != 0;
    if (!keep) {
      uint64_t start = d->startTime != 0 || h->start == 0 ? target : MetricsDefinition_AlignSlotStart(d, h->start);
      int c = TimeSeries_Create(ts, start, d->outputInterval, d->outputType);
      if (c != 0) {
        NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': TimeSeries_Create (reset) failed (%i)", DisplayName(d), c);
        ReleaseOutput(d);
        return -1;
      }
      TimeSeries_SetUnit(ts, d->outputUnit);
      d->liveValid = 0;
    }
  }
  TimeSeriesMeta_Set(d->outputId.text, d->name, d->expressionText);
  MetricsDefinition_DetermineNextSlot(d, now);
  d->initialized = 1;
  return 0;
}

// --- work -------------------------------------------------------------------

static void ReadTrigger(MetricsDefinition* d, uint64_t now, uint64_t monotonicNow) {
  VirtualPoint* p = d->triggerPoint;
  if (p == NULL) return;
  ComValue v;
  memset(&v, 0, sizeof v);
  VirtualPoint_GetValue(p, &v);
  int on = ComValue_ToBool(&v) ? 1 : 0;
  if (on && (!d->triggerKnown || !d->triggerState)) {
    if (d->lastTrigger == 0 || now < d->lastTrigger || now - d->lastTrigger >= METRICS_TRIGGER_DEBOUNCE_MS) {
      d->lastTrigger = now;
      d->recomputeRequested = 1;
      d->nextPoll = monotonicNow;
    }
  }
  if (on && !VirtualPoint_IsConnected(p, NULL)) {
    // A client's single write acts as one press; a connection drives the point itself.
    ComValue off;
    memset(&off, 0, sizeof off);
    ComValue_SetBool(&off, 0);
    p->written = off;
    p->value = off;
    // The point's own edge detection must see the next single write as a new press too.
    p->lastReceived = off;
    p->pulseEnd = 0;
    on = 0;
  }
  d->triggerKnown = 1;
  d->triggerState = (uint8_t)on;
}

static void AbandonComputations(MetricsDefinition* d) {
  MetricsComputation_Reset(&d->slot);
  MetricsComputation_Reset(&d->live);
}

static void TakeRewrites(MetricsDefinition* d) {
  int found = 0;
  uint64_t earliest = 0;
  for (int i = 0; i < d->sourceCount; i++) {
    MetricsSource* s = &d->sources[i];
    uint64_t t = 0;
    if (s->series == NULL || s->watcher < 0 || !TimeSeries_TakeRewrite(s->series, s->watcher, &t)) continue;
    // The last sample before the rewrite may have been interpolated with it.
    uint64_t anchor = MetricsAggregate_ChangeAnchor(s->series, t, METRICS_REWRITE_BUDGET);
    if (!found || anchor < earliest) earliest = anchor;
    found = 1;
  }
  if (found) MetricsDefinition_Rewind(d, earliest);
}

static uint64_t LargestSourceInterval(const MetricsDefinition* d) {
  uint64_t m = 0;
  for (int i = 0; i < d->sourceCount; i++)
    if (d->sources[i].series != NULL && d->sources[i].series->header.interval > m)
      m = d->sources[i].series->header.interval;
  return m;
}

// 1 when more work is pending.
static int SlotLoop(MetricsDefinition* d, uint64_t now, uint32_t* budget) {
  if (d->slotCursor >= now) return 0;
  uint64_t start = d->slotCursor;
  uint64_t end = MetricsDefinition_NextSlotBoundary(d, start);
  if (end <= start || end + d->scheduleOffset > now) return 0;
  // A due slot that finds the pass's budget spent by other metrics is pending:
  // waiting a whole poll interval for it would let a heavy metric starve this one.
  if (!BudgetLeft(budget)) return 1;
  if (!d->slot.inProgress || d->slot.slotStart != start) {
    if (MetricsComputation_Begin(&d->slot, d->sourceCount, start, end, now) != 0) {
      NLOG(NLOG_ERR, TAG, "MetricsDefinition '%s': Failed to allocate slot data. Will retry.", DisplayName(d));
      return 0;
    }
  }
  int r = MetricsComputation_Step(d, &d->slot, budget);
  if (r == 1) return 1;
  if (r != 0) {
    MetricsComputation_Reset(&d->slot);
    return 0;
  }
  float value = 0;
  if (Evaluate(d, &d->slot, &value)) {
    if (MetricsDefinition_WriteSlot(d, start, end, value) < 0) {
      MetricsComputation_Reset(&d->slot);
      return 0;
    }
    d->liveValue = value;
    d->liveValid = 1;
  } else if (now < end + (uint64_t)d->maxLatenessIntervals * LargestSourceInterval(d)) {
    // Late data may still come: the slot is computed again at a later poll.
    MetricsComputation_Reset(&d->slot);
    return 0;
  } else {
    TimeSeries_ClearValue(d->output, start);
    if (end > d->highWater) d->highWater = end;
    if (d->repairWindow != 0 && start + d->repairWindow > now) MetricsDefinition_RepairAdd(d, start);
  }
  MetricsComputation_Reset(&d->slot);
  d->slotCursor = end;
  return 1;
}

static void UpdateProgress(MetricsDefinition* d, uint64_t now) {
  uint64_t next = MetricsDefinition_NextSlotBoundary(d, d->slotCursor);
  uint64_t length = next > d->slotCursor ? next - d->slotCursor : 0;
  int lagging = now > d->slotCursor && now - d->slotCursor > 2 * length && next + d->scheduleOffset <= now;
  if (!lagging) {
    if (d->progressId != 0) Progress_End(&d->progressId);
    return;
  }
  if (d->progressId == 0) {
    // A long name is cut on purpose: the task text holds at most 47 characters.
    static const char kPrefix[] = "Calculating ";
    char task[METRICS_PROGRESS_TASK_MAX + 1];
    const int room = (int)(METRICS_PROGRESS_TASK_MAX - (sizeof kPrefix - 1));
    snprintf(task, sizeof task, "%s%.*s", kPrefix, room, DisplayName(d));
    d->progressId = Progress_Begin("Metrics", task);
    d->progressOrigin = d->slotCursor;
  }
  if (d->progressId == 0) return;
  char label[METRICS_LABEL_SIZE];
  CalendarInterval_Label(d->intervalKind, d->intervalLength, d->slotCursor, label, sizeof label);
  float current = d->slot.inProgress
                      ? MetricsAggregate_CursorProgress(&d->slot.cursor, d->sourceCount, d->slot.slotStart,
                                                        d->slot.slotEnd)
                      : 0.0f;
  float total = 0;
  if (d->slotCursor > d->progressOrigin && now > d->progressOrigin)
    total = (float)((double)(d->slotCursor - d->progressOrigin) / (double)(now - d->progressOrigin));
  Progress_Update(d->progressId, label, current, total);
}

// 1 when more work is pending.
static int LiveWork(MetricsDefinition* d, uint64_t now, uint32_t* budget) {
  uint64_t next = MetricsDefinition_NextSlotBoundary(d, d->slotCursor);
  if (!(d->slotCursor < now && now < next)) {
    MetricsComputation_Reset(&d->live);
    return 0;
  }
  if (!BudgetLeft(budget)) return 1;
  if (!d->live.inProgress || d->live.slotStart != d->slotCursor) {
    if (MetricsComputation_Begin(&d->live, d->sourceCount, d->slotCursor, now, now) != 0) return 0;
  }
  int r = MetricsComputation_Step(d, &d->live, budget);
  if (r == 1) return 1;
  if (r == 0) {
    float value = 0;
    if (Evaluate(d, &d->live, &value)) {
      d->liveValue = value;
      d->liveValid = 1;
    }
  }
  MetricsComputation_Reset(&d->live);
  return 0;
}

void MetricsDefinition_Work(MetricsDefinition* d, uint64_t monotonicNow, uint32_t* budget) {
  if (d == NULL || !d->enabled || !g_SystemTimeMS_IsSet) return;
  uint64_t now = SystemTimeMS(NULL);
  ReadTrigger(d, now, monotonicNow);
  if (monotonicNow < d->nextPoll) return;
  d->nextPoll = monotonicNow + d->pollInterval;
  if (!d->initialized) {
    if (ResolveSources(d) != 0) return;
    if (SetUpOutput(d, now) != 0) return;
  }
  TakeRewrites(d);
  if (d->recomputeRequested) {
    d->recomputeRequested = 0;
    uint64_t from = d->startTime != 0 ? d->startTime : d->output->header.start;
    d->slotCursor = SlotAtOrAfter(d, from);
    d->liveValid = 0;
    AbandonComputations(d);
    MetricsDefinition_RepairDropFrom(d, d->slotCursor);
  }
  int pending = SlotLoop(d, now, budget);
  if (MetricsDefinition_RepairWork(d, now, budget)) pending = 1;
  uint64_t cursor = d->slotCursor;
  MetricsDefinition_DayCheck(d, now, budget);
  // A day check that rewound has slots to recompute at once.
  if (d->slotCursor < cursor) pending = 1;
  UpdateProgress(d, now);
  if (LiveWork(d, now, budget)) pending = 1;
  if (pending) d->nextPoll = monotonicNow;
  MetricsDefinition_PublishValue(d);
}

// --- file, points, replies --------------------------------------------------

int MetricsDefinition_Save(MetricsDefinition* d) {
  if (d == NULL || d->json == NULL) return -1;
  char path[128];
  snprintf(path, sizeof path, "%s/%s.json", METRICS_FOLDER, d->id.text);
  char* text = Folder_CreateNoLink(METRICS_FOLDER) >= 0 ? json_dumps(d->json, JSON_INDENT(2)) : NULL;
  int r = text != NULL ? File_WriteAtomicTmp(path, text, (int64_t)strlen(text)) : -1;
  free(text);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "MetricsDefinition_Save: Failed to write %s", path);
    return -2;
  }
  return 0;
}

static void Publish(VirtualPoint* point, float value, uint8_t valid) {
  if (point == NULL || !valid) return;
  ComValue v;
  memset(&v, 0, sizeof v);
  ComValue_SetDouble(&v, (double)value, 1);
  VirtualPoint_SetValue(point, &v);
}

void MetricsDefinition_PublishValue(MetricsDefinition* d) {
  if (d != NULL) Publish(d->livePoint, d->liveValue, d->liveValid);
}

void MetricsDefinition_PublishDeviation(MetricsDefinition* d) {
  if (d != NULL) Publish(d->deviationPoint, d->deviationValue, d->deviationValid);
}

int MetricsDefinition_HasCheck(const MetricsDefinition* d) { return d != NULL && d->dayCheckSource >= 0; }

static char* PointName(const MetricsDefinition* d, const char* kind, char* buffer, int size) {
  if (buffer == NULL || size <= 0) return buffer;
  buffer[0] = 0;
  if (d == NULL) return buffer;
  int n = snprintf(buffer, (size_t)size, "metrics/%s/%s", DisplayName(d), kind);
  if (n < 0 || n >= size) buffer[0] = 0;
  return buffer;
}

char* MetricsDefinition_LivePointName(const MetricsDefinition* d, char* buffer, int size) {
  return PointName(d, "live", buffer, size);
}
char* MetricsDefinition_TriggerPointName(const MetricsDefinition* d, char* buffer, int size) {
  return PointName(d, "trigger", buffer, size);
}
char* MetricsDefinition_DeviationPointName(const MetricsDefinition* d, char* buffer, int size) {
  return PointName(d, "deviation", buffer, size);
}

// A value of a series (whose sources are points, which may hold NaN or an
// infinity) as JSON: null where JSON has no number, not a lost member.
static json_t* NumberJSON(double x) { return std::isfinite(x) ? json_real(x) : json_null(); }

json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* d) {
  if (d == NULL) return NULL;
  json_t* o = json_object();
  if (o == NULL) return NULL;
  json_object_set_new(o, "id", json_string(d->id.text));
  json_object_set_new(o, "name", json_string(d->name != NULL ? d->name : ""));
  json_object_set_new(o, "enabled", json_boolean(d->enabled));
  if (d->intervalKind == CALENDAR_INTERVAL_FIXED)
    json_object_set_new(o, "interval", json_integer((json_int_t)d->intervalLength));
  else
    json_object_set_new(o, "interval", json_string(CalendarInterval_TypeName(d->intervalKind)));
  if (d->output != NULL) {
    uint64_t t = SystemTimeMS(NULL);
    ComValue v;
    memset(&v, 0, sizeof v);
    if (TimeSeries_GetValue(d->output, &t, &v, 1) == 0) {
      json_object_set_new(o, "lastValue", NumberJSON(ComValue_ToDouble(&v)));
      json_object_set_new(o, "lastTime", json_integer((json_int_t)t));
    }
  }
  return o;
}

json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* d, int historyCount) {
  if (d == NULL) return NULL;
  json_t* o = json_object();
  if (o == NULL) return NULL;
  json_object_set(o, "definition", d->json != NULL ? d->json : json_null());
  if (d->output == NULL || historyCount <= 0) return o;
  json_t* history = json_array();
  uint64_t t = MetricsDefinition_AlignSlotStart(d, SystemTimeMS(NULL));
  for (int i = 0; i < historyCount && history != NULL; i++) {
    ComValue v;
    memset(&v, 0, sizeof v);
    uint64_t at = t;
    if (TimeSeries_GetValue(d->output, &at, &v, 1) != 0) break;
    json_array_append_new(history, json_pack("{s:I,s:o}", "time", (json_int_t)at, "value", NumberJSON(ComValue_ToDouble(&v))));
    if (at == 0 || at <= d->output->header.start) break;
    t = at - 1;
  }
  if (history != NULL) json_object_set_new(o, "history", history);
  return o;
}

void MetricsDefinition_Sync(MetricsDefinition* d) {
  if (d != NULL && d->output != NULL) TimeSeries_Sync(d->output);
}

int MetricsDefinition_DeleteOutput(MetricsDefinition* d) {
  if (d == NULL || d->output == NULL) return -1;
  int r = TimeSeries_Delete(d->output);
  ReleaseOutput(d);
  d->initialized = 0;
  return r;
}

void MetricsDefinition_Dispose(MetricsDefinition* d) {
  if (d == NULL) return;
  ReleaseOutput(d);
  if (d->progressId != 0) Progress_End(&d->progressId);
  FreeParts(d);
  json_decref(d->json);
  memset(d, 0, sizeof *d);
}

void MetricsDefinition_DisposePtr(MetricsDefinition** d) {
  if (d == NULL || *d == NULL) return;
  MetricsDefinition_Dispose(*d);
  WAllocator_Free(*d);
  *d = NULL;
}
