#include "Report/ReportDefinition.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CalendarInterval/CalendarInterval.h"
#include "DateTimeMS/DateTimeMS.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "Progress/Progress.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

#define TAG "ReportDefinition"

static char* CopyText(const char* text) {
  if (text == NULL) text = "";
  size_t n = strlen(text) + 1;
  char* copy = (char*)WAllocator_Alloc(n);
  if (copy != NULL) memcpy(copy, text, n);
  return copy;
}

static const char* DisplayName(const ReportDefinition* d) {
  return d->name != NULL && d->name[0] != 0 ? d->name : d->id.text;
}

static uint64_t Align(const ReportDefinition* d, uint64_t t) {
  return CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, t);
}

static uint64_t Next(const ReportDefinition* d, uint64_t t) {
  return CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, t);
}

// --- reading ----------------------------------------------------------------

static void FreeParts(ReportDefinition* d) {
  ReportDefinition_GenAbort(d);
  if (d->sources != NULL) {
    for (int i = 0; i < d->sourceCount; i++) {
      ReportSource* s = &d->sources[i];
      if (s->series != NULL) {
        if (s->watch >= 0) TimeSeries_Unwatch(s->series, s->watch);
        TimeSeriesRegistry_Release(s->seriesId, TIMESERIESREGISTRY_READER);
      }
      WAllocator_Free(s->name);
      WAllocator_Free(s->seriesId);
    }
  }
  WAllocator_Free(d->sources);
  d->sources = NULL;
  d->sourceCount = 0;
  if (d->columns != NULL) {
    for (int i = 0; i < d->columnCount; i++) {
      ReportColumn* c = &d->columns[i];
      WAllocator_Free(c->id);
      WAllocator_Free(c->label);
      WAllocator_Free(c->unit);
      WAllocator_Free(c->expressionText);
      MetricsExpression_Dispose(c->expression);
    }
  }
  WAllocator_Free(d->columns);
  d->columns = NULL;
  d->columnCount = 0;
  WAllocator_Free(d->name);
  d->name = NULL;
}

static int Fail(ReportDefinition* d, int code) {
  FreeParts(d);
  memset(d, 0, sizeof *d);
  return code;
}

static const char* Text(const json_t* object, const char* key) { return json_string_value(json_object_get(object, key)); }

// Each column's expression over the source names: 0, or -12 (logged).
static int ParseColumns(ReportDefinition* d, const char* const* names) {
  for (int i = 0; i < d->columnCount; i++) {
    ReportColumn* col = &d->columns[i];
    if (col->expressionText == NULL) {
      NLOG(NLOG_ERR, TAG, "'%s': Column[%i] missing expression", DisplayName(d), i);
      return -12;
    }
    col->expression = MetricsExpression_Parse(col->expressionText, names, d->sourceCount);
    if (col->expression == NULL) {
      NLOG(NLOG_ERR, TAG, "'%s': Failed to parse column[%i] expression \"%s\"", DisplayName(d), i,
           col->expressionText);
      return -12;
    }
  }
  return 0;
}

int ReportDefinition_Initialize(ReportDefinition* d, json_t* json) {
  if (d == NULL || json == NULL) return -1;
  memset(d, 0, sizeof *d);
  if (!json_is_object(json)) return -1;
  d->json = json;
  const char* idText = Text(json, "id");
  if (idText == NULL) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition: Missing 'id' field");
    return Fail(d, -2);
  }
  if (!uuid_Validate(idText) || uuid_Parse(&d->id, idText) != 0) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition: Invalid id '%s'", idText);
    return Fail(d, -3);
  }
  const char* name = Text(json, "name");
  d->name = CopyText(name != NULL ? name : REPORT_NO_NAME);
  if (d->name == NULL) return Fail(d, -1);
  json_t* enabled = json_object_get(json, "enabled");
  d->enabled = json_is_boolean(enabled) ? (uint8_t)json_is_true(enabled) : 1;
  json_t* interval = json_object_get(json, "interval");
  if (interval == NULL) {
    d->intervalKind = CALENDAR_INTERVAL_MONTHLY;
    d->intervalLength = 0;
  } else if (CalendarInterval_Parse(interval, &d->intervalKind, &d->intervalLength) != 0) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition '%s': Failed to parse interval", DisplayName(d));
    return Fail(d, -4);
  }
  if (d->intervalKind == CALENDAR_INTERVAL_FIXED && d->intervalLength == 0) return Fail(d, -5);
  json_t* periods = json_object_get(json, "periods");
  json_int_t p = json_is_integer(periods) ? json_integer_value(periods) : REPORT_DEFAULT_PERIODS;
  d->periods = p <= 0 ? 1 : p > REPORT_MAX_PERIODS ? REPORT_MAX_PERIODS : (int32_t)p;

  json_t* start = json_object_get(json, "startTime");
  uint64_t startMs = 0;
  if (json_is_string(start)) {
    if (DateTimeMS_ParseLocalToEpoch(json_string_value(start), &startMs) != 0) startMs = 0;
  } else if (json_is_integer(start) && json_integer_value(start) > 0) {
    startMs = (uint64_t)json_integer_value(start);
  }
  if (startMs != 0) {
    d->startTime = Align(d, startMs);
    char text[32];
    // A start the local text would move (milliseconds, the repeated autumn hour) stays ms.
    if (DateTimeMS_FormatLocalExact(d->startTime, text, sizeof text) == 0)
      json_object_set_new(json, "startTime", json_string(text));
    else
      json_object_set_new(json, "startTime", json_integer((json_int_t)d->startTime));
  }
  json_t* offset = json_object_get(json, "scheduleOffsetMs");
  d->scheduleOffset = json_is_integer(offset) && json_integer_value(offset) > 0 ? (uint64_t)json_integer_value(offset) : 0;

  json_t* sources = json_object_get(json, "sources");
  if (!json_is_array(sources)) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition '%s': Missing or invalid 'sources' array", DisplayName(d));
    return Fail(d, -6);
  }
  size_t n = json_array_size(sources);
  if (n == 0) return Fail(d, -7);
  // Every listed source counts: the file and the message already bound the list.
  if (n > (size_t)INT32_MAX) return Fail(d, -8);
  d->sources = (ReportSource*)WAllocator_Calloc(sizeof(ReportSource) * n);
  if (d->sources == NULL) return Fail(d, -8);
  d->sourceCount = (int32_t)n;
  for (size_t i = 0; i < n; i++) {
    json_t* s = json_array_get(sources, i);
    d->sources[i].watch = -1;
    d->sources[i].name = CopyText(Text(s, "id"));
    d->sources[i].seriesId = CopyText(Text(s, "ts"));
    if (d->sources[i].name == NULL || d->sources[i].seriesId == NULL) return Fail(d, -8);
  }

  json_t* columns = json_object_get(json, "columns");
  if (!json_is_array(columns)) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition '%s': Missing or invalid 'columns' array", DisplayName(d));
    return Fail(d, -9);
  }
  size_t m = json_array_size(columns);
  if (m == 0) return Fail(d, -10);
  d->columns = (ReportColumn*)WAllocator_Calloc(sizeof(ReportColumn) * m);
  if (d->columns == NULL) return Fail(d, -11);
  d->columnCount = (int32_t)m;
  for (size_t i = 0; i < m; i++) {
    json_t* c = json_array_get(columns, i);
    ReportColumn* col = &d->columns[i];
    col->id = CopyText(Text(c, "id"));
    col->label = CopyText(Text(c, "label"));
    col->unit = CopyText(Text(c, "unit"));
    const char* expression = Text(c, "expression");
    col->expressionText = expression != NULL ? CopyText(expression) : NULL;
    if (col->id == NULL || col->label == NULL || col->unit == NULL) return Fail(d, -11);
  }
  const char** names = (const char**)WAllocator_Alloc(sizeof(const char*) * n);
  if (names == NULL) return Fail(d, -12);
  for (int i = 0; i < d->sourceCount; i++) names[i] = d->sources[i].name;
  int r = ParseColumns(d, names);
  WAllocator_Free(names);
  return r == 0 ? 0 : Fail(d, r);
}

int ReportDefinition_InitializePtr(json_t* json, ReportDefinition** out) {
  if (out == NULL) return -1;
  *out = NULL;
  ReportDefinition* d = (ReportDefinition*)WAllocator_Calloc(sizeof(ReportDefinition));
  if (d == NULL) return -1;
  int r = ReportDefinition_Initialize(d, json);
  if (r != 0) {
    WAllocator_Free(d);
    return r;
  }
  *out = d;
  return 0;
}

static int WriteJSON(const char* path, const json_t* json) {
  char* text = json_dumps(json, JSON_INDENT(2));
  int r = text != NULL ? File_WriteAtomicTmp(path, text, (int64_t)strlen(text)) : -1;
  free(text);
  return r;
}

int ReportDefinition_Save(ReportDefinition* d) {
  if (d == NULL || d->json == NULL) return -1;
  char path[REPORT_PATH_MAX];
  snprintf(path, sizeof path, "%s/%s.json", REPORTS_FOLDER, d->id.text);
  if (Folder_CreateNoLink(REPORTS_FOLDER) < 0 || WriteJSON(path, d->json) != 0) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition_Save: Failed to write %s", path);
    return -3;
  }
  return 0;
}

void ReportDefinition_Dispose(ReportDefinition* d) {
  if (d == NULL) return;
  if (d->progressId != 0) Progress_End(&d->progressId);
  FreeParts(d);
  json_decref(d->json);
  memset(d, 0, sizeof *d);
}

void ReportDefinition_DisposePtr(ReportDefinition** d) {
  if (d == NULL || *d == NULL) return;
  ReportDefinition_Dispose(*d);
  WAllocator_Free(*d);
  *d = NULL;
}

// --- texts ------------------------------------------------------------------

// Local "YYYY-MM-DD HH:MM:SS" of t, or the epoch ms as an integer.
static json_t* LocalText(uint64_t t) {
  char text[32];
  if (DateTimeMS_FormatLocalDateTime(t, text, sizeof text) == 0) return json_string(text);
  return json_integer((json_int_t)t);
}

static json_t* IntervalJSON(const ReportDefinition* d) {
  if (d->intervalKind == CALENDAR_INTERVAL_FIXED) return json_integer((json_int_t)d->intervalLength);
  return json_string(CalendarInterval_TypeName(d->intervalKind));
}

int ReportDefinition_OutputPath(const char* id, uint64_t periodStart, char* buffer, int size) {
  if (id == NULL || buffer == NULL || size <= 0) return -1;
  char text[32], before[32], name[40];
  int n;
  if (DateTimeMS_FormatLocalDateTime(periodStart, text, sizeof text) != 0) {
    n = snprintf(buffer, (size_t)size, "%s/%s/%llu.json", REPORTS_OUTPUT_FOLDER, id, (unsigned long long)periodStart);
    return n > 0 && n < size ? 0 : -1;
  }
  // The hour the autumn change repeats: the local hour an hour earlier reads the same.
  int repeated = periodStart >= 3600000 && DateTimeMS_FormatLocalDateTime(periodStart - 3600000, before, sizeof before) == 0 &&
                 strncmp(before, text, 13) == 0;
  for (char* p = text; *p != 0; p++) {
    if (*p == ' ') *p = '_';
    if (*p == ':') *p = '-';
  }
  if (repeated)
    snprintf(name, sizeof name, "%.13sb%s", text, text + 13);
  else
    snprintf(name, sizeof name, "%s", text);
  n = snprintf(buffer, (size_t)size, "%s/%s/%s.json", REPORTS_OUTPUT_FOLDER, id, name);
  return n > 0 && n < size ? 0 : -1;
}

// 1 when no level of the report's output folder is a link.
static int OwnOutputFolder(const char* folder) { return Folder_CheckNoLink(folder) == 0; }

int ReportDefinition_LatestOutputPathForId(const char* id, char* buffer, int size) {
  // Only a uuid names a folder below the outputs: no other text may walk elsewhere.
  if (id == NULL || buffer == NULL || size <= 0 || !uuid_Validate(id)) return -1;
  char folder[REPORT_PATH_MAX];
  snprintf(folder, sizeof folder, "%s/%s", REPORTS_OUTPUT_FOLDER, id);
  FolderIterator it;
  if (!OwnOutputFolder(folder) || Folder_Open(&it, folder) != 0) return -3;
  char best[128] = "";
  while (Folder_HasNext(&it)) {
    FolderItem item;
    struct stat st;
    // Only plain files: a link or pipe as the newest output would be read by
    // every notification that sends it.
    if (Folder_ReadItem(&it, &item) == 0 && lstat(item.entryPath, &st) == 0 && S_ISREG(st.st_mode)) {
      // Names are taken to 127 characters.
      char entry[128];
      size_t len = strnlen(item.entryName, sizeof entry - 1);
      memcpy(entry, item.entryName, len);
      entry[len] = 0;
      const char* dot = strrchr(entry, '.');
      if (dot != NULL && strcmp(dot, ".json") == 0 && strcmp(entry, best) > 0) memcpy(best, entry, len + 1);
    }
    Folder_Next(&it);
  }
  Folder_Close(&it);
  if (best[0] == 0) return -4;
  int n = snprintf(buffer, (size_t)size, "%s/%s", folder, best);
  return n > 0 && n < size ? 0 : -1;
}

json_t* ReportDefinition_LoadOutput(const char* id, const char* path) {
  if (id == NULL || path == NULL || !uuid_Validate(id)) return NULL;
  char folder[REPORT_PATH_MAX];
  snprintf(folder, sizeof folder, "%s/%s", REPORTS_OUTPUT_FOLDER, id);
  return OwnOutputFolder(folder) ? jansson_load_regular(path, 0, NULL) : NULL;
}

void ReportDefinition_DeleteOutput(ReportDefinition* d) {
  if (d == NULL) return;
  char folder[REPORT_PATH_MAX];
  snprintf(folder, sizeof folder, "%s/%s", REPORTS_OUTPUT_FOLDER, d->id.text);
  // A link at any level would empty a folder outside the storage root.
  if (Folder_CreateNoLink(folder) < 0) return;
  Folder_RemoveAll(folder);
  Folder_Remove(folder);
}

static char* PointName(const ReportDefinition* d, const char* leaf, char* buffer, int size) {
  if (buffer == NULL || size <= 0) return buffer;
  buffer[0] = 0;
  if (d != NULL) snprintf(buffer, (size_t)size, "reports/%s/%s", DisplayName(d), leaf);
  return buffer;
}

char* ReportDefinition_TriggerPointName(const ReportDefinition* d, char* buffer, int size) {
  return PointName(d, "trigger", buffer, size);
}

char* ReportDefinition_LastGeneratedPointName(const ReportDefinition* d, char* buffer, int size) {
  return PointName(d, "lastGenerated", buffer, size);
}

void ReportDefinition_PublishLastGenerated(ReportDefinition* d) {
  if (d == NULL || d->lastGeneratedPoint == NULL || d->lastGenerated == 0) return;
  ComValue v;
  memset(&v, 0, sizeof v);
  ComValue_SetUInt64(&v, d->lastGenerated);
  VirtualPoint_SetValue(d->lastGeneratedPoint, &v);
}

json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* d) {
  if (d == NULL) return NULL;
  return json_pack("{s:s, s:s, s:b, s:o, s:i, s:I}", "id", d->id.text, "name", d->name != NULL ? d->name : "",
                   "enabled", d->enabled, "interval", IntervalJSON(d), "periods", d->periods, "lastGenerated",
                   (json_int_t)d->lastGenerated);
}

json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* d) {
  if (d == NULL) return NULL;
  json_t* out = json_pack("{s:O, s:I}", "definition", d->json, "lastGenerated", (json_int_t)d->lastGenerated);
  char path[REPORT_PATH_MAX];
  if (out != NULL && ReportDefinition_LatestOutputPathForId(d->id.text, path, sizeof path) == 0) {
    json_t* output = ReportDefinition_LoadOutput(d->id.text, path);
    if (output != NULL) json_object_set_new(out, "output", output);
  }
  return out;
}

// --- generation ---------------------------------------------------------------

void ReportDefinition_GenAbort(ReportDefinition* d) {
  if (d == NULL) return;
  if (d->output != NULL) json_decref(d->output);
  d->output = NULL;
  d->rows = NULL;
  WAllocator_Free(d->boundaries);
  d->boundaries = NULL;
  WAllocator_Free(d->usedSources);
  d->usedSources = NULL;
  WAllocator_Free(d->stats);
  d->stats = NULL;
  d->statsCount = 0;
  d->running = 0;
  d->currentRow = 0;
  d->aggregationStarted = 0;
  d->anyIncomplete = 0;
  d->anyOpen = 0;
  MetricsAggregate_CursorReset(&d->cursorState);
}

int ReportDefinition_GenBegin(ReportDefinition* d, uint64_t periodStart) {
  if (d == NULL) return -1;
  ReportDefinition_GenAbort(d);
  d->generationTime = SystemTimeMS(NULL);
  d->periodStart = periodStart;
  d->boundaries = (uint64_t*)WAllocator_Calloc(sizeof(uint64_t) * (size_t)(d->periods + 1));
  if (d->boundaries == NULL) return -2;
  d->boundaries[d->periods] = Next(d, periodStart);
  for (int k = d->periods; k > 0; k--)
    d->boundaries[k - 1] = d->boundaries[k] > 0 ? Align(d, d->boundaries[k] - 1) : 0;
  d->usedSources = (uint8_t*)WAllocator_Calloc((size_t)d->sourceCount);
  d->stats = (MetricsSourceAggregate*)WAllocator_Calloc(sizeof(MetricsSourceAggregate) * (size_t)d->sourceCount);
  if (d->usedSources == NULL || d->stats == NULL) {
    ReportDefinition_GenAbort(d);
    return -3;
  }
  d->statsCount = d->sourceCount;
  for (int i = 0; i < d->columnCount; i++)
    MetricsExpression_CollectSources(d->columns[i].expression, d->usedSources, d->sourceCount);

  json_t* out = json_object();
  json_t* columns = json_array();
  json_t* rows = json_array();
  if (out == NULL || columns == NULL || rows == NULL) {
    json_decref(out);
    json_decref(columns);
    json_decref(rows);
    ReportDefinition_GenAbort(d);
    return -3;
  }
  json_object_set_new(out, "id", json_string(d->id.text));
  json_object_set_new(out, "name", json_string(d->name != NULL ? d->name : ""));
  json_object_set_new(out, "generated", LocalText(d->generationTime));
  json_t* start = json_object_get(d->json, "startTime");
  if (d->startTime != 0 && start != NULL) json_object_set(out, "startTime", start);
  json_object_set_new(out, "interval", IntervalJSON(d));
  json_object_set_new(out, "periods", json_integer(d->periods));
  for (int i = 0; i < d->columnCount; i++)
    json_array_append_new(columns, json_pack("{s:s, s:s, s:s}", "id", d->columns[i].id, "label", d->columns[i].label,
                                             "unit", d->columns[i].unit));
  json_object_set_new(out, "columns", columns);
  json_object_set_new(out, "rows", rows);
  d->output = out;
  d->rows = rows;
  d->running = 1;
  d->currentRow = 0;
  return 0;
}

static void BuildRow(ReportDefinition* d, uint64_t s, uint64_t e) {
  const char* state = "closed";
  if (d->generationTime < e) {
    state = "open";
    d->anyOpen = 1;
  } else {
    for (int i = 0; i < d->sourceCount; i++) {
      if (!d->usedSources[i]) continue;
      if (d->sources[i].series == NULL || d->stats[i].incomplete) {
        state = "incomplete";
        d->anyIncomplete = 1;
        break;
      }
    }
  }
  json_t* values = json_array();
  for (int i = 0; i < d->columnCount; i++) {
    const MetricsExpression* x = d->columns[i].expression;
    if (!MetricsExpression_CanEvaluate(x, d->stats, d->statsCount)) {
      json_array_append_new(values, json_null());
      continue;
    }
    float v = MetricsExpression_Evaluate(x, d->stats, d->statsCount);
    json_array_append_new(values, json_real(std::isfinite(v) ? (double)v : 0.0));
  }
  json_t* row = json_pack("{s:{s:o, s:o}, s:s, s:o}", "period", "start", LocalText(s), "end", LocalText(e), "state",
                          state, "values", values);
  if (row != NULL) json_array_append_new(d->rows, row);
}

int ReportDefinition_GenStep(ReportDefinition* d, uint32_t* budget) {
  if (d == NULL || !d->running) return -1;
  while (d->currentRow < d->periods) {
    uint64_t s = d->boundaries[d->currentRow], e = d->boundaries[d->currentRow + 1];
    if (d->startTime != 0 && s < d->startTime) {
      d->currentRow++;
      continue;
    }
    if (budget != NULL && *budget == 0) return 1;
    if (!d->aggregationStarted) {
      memset(d->stats, 0, sizeof(MetricsSourceAggregate) * (size_t)d->statsCount);
      MetricsAggregate_CursorReset(&d->cursorState);
      d->aggregationStart = s;
      d->aggregationEnd = e;
      d->aggregationStarted = 1;
    }
    TimeSeries* local[REPORT_STACK_SOURCES];
    TimeSeries** handles = d->sourceCount <= REPORT_STACK_SOURCES
                               ? local
                               : (TimeSeries**)WAllocator_Alloc(sizeof(TimeSeries*) * (size_t)d->sourceCount);
    if (handles != NULL) {
      for (int i = 0; i < d->sourceCount; i++) handles[i] = d->sources[i].series;
      uint64_t end = e < d->generationTime ? e : d->generationTime;
      uint32_t used = 0;
      int r = MetricsAggregate_Step(&d->cursorState, handles, d->sourceCount, s, end, d->generationTime, 0,
                                    budget != NULL ? *budget : 0, &used, d->stats);
      if (handles != local) WAllocator_Free(handles);
      if (budget != NULL) *budget = used >= *budget ? 0 : *budget - used;
      if (r == 1) return 1;
    }
    d->aggregationStarted = 0;
    BuildRow(d, s, e);
    d->currentRow++;
  }
  int r = ReportDefinition_GenWrite(d);
  ReportDefinition_GenAbort(d);
  return r;
}

int ReportDefinition_GenWrite(ReportDefinition* d) {
  if (d == NULL || d->output == NULL) return -1;
  json_object_set_new(d->output, "state",
                      json_string(d->anyIncomplete ? "incomplete" : d->anyOpen ? "open" : "closed"));
  char folder[REPORT_PATH_MAX], path[REPORT_PATH_MAX];
  snprintf(folder, sizeof folder, "%s/%s", REPORTS_OUTPUT_FOLDER, d->id.text);
  // Every level is the store's own: a link at any of them is refused.
  if (Folder_CreateNoLink(folder) < 0 ||
      ReportDefinition_OutputPath(d->id.text, d->periodStart, path, sizeof path) != 0) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition '%s': Failed to create output dir %s", DisplayName(d), folder);
    return -4;
  }
  if (WriteJSON(path, d->output) != 0) {
    NLOG(NLOG_ERR, TAG, "ReportDefinition '%s': Failed to write %s", DisplayName(d), path);
    return -5;
  }
  d->lastGenerated = d->generationTime;
  ReportDefinition_PublishLastGenerated(d);
  return 0;
}

int ReportDefinition_Generate(ReportDefinition* d) {
  if (d == NULL) return -1;
  int r = ReportDefinition_GenBegin(d, Align(d, SystemTimeMS(NULL)));
  if (r != 0) return r;
  return ReportDefinition_GenStep(d, NULL);
}

void ReportDefinition_Invalidate(ReportDefinition* d) {
  if (d == NULL) return;
  ReportDefinition_GenAbort(d);
  d->initialized = 0;
  d->nextBoundary = 0;
  d->cursor = 0;
  d->caughtUp = 0;
  d->nextStep = 0;
}
