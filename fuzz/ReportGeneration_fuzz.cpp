// Report generation on a wall clock the input holds and steps, as a board or
// the network correcting a wrong clock does: the text of a report definition
// file as the engine loads it from "reports", then a program of steps between
// the report engine's turns. Three series exist for the whole run: hourly
// samples from 2024-01-01 to 2024-05-01 10:00Z, 1 s samples over the half hour
// before 2024-05-01 10:30Z, and a ring of 96 quarter hours ending there; the
// device manager runs, so the report has its trigger point.
//
// Input: byte 0 the time zone (see fuzz::kZones), a big-endian length (2), the
// definition text, then steps, each an op byte and its operands:
//   op & 3 == 0  the wall clock steps by a signed 64-bit count of ms (8),
//                kept within 1970-01-01 00:00:01Z and 9999-12-31Z
//   op & 3 == 1  (op >> 3) + 1 engine turns, the monotonic clock moving by
//                1000 ms per turn (by 1 ms when op & 4)
//   op & 3 == 2  series choice (1) and slots back from the wall clock (2): that
//                sample, when present, is written again with its own value (a
//                rewrite of the series' history; the content stays)
//   op & 3 == 3  the trigger point is written true
// The wall clock starts at 2024-05-01 10:30Z; at the end up to 64 more turns
// let a walk finish.
//
// Checked beyond "no fault":
// - a definition that loads is saved and the written file loads again to the
//   same report with the same JSON object, and saves to the same file;
// - every turn returns within its work: at most the step's 512 series reads,
//   plus one bounded look-back of 1024 slots per source for a rewrite, and at
//   most 2 * periods + 16 period computations (align or next boundary);
// - once caught up, with no schedule offset and no start time after the wall
//   clock's period, the output of the wall clock's period is there and its
//   last row is that period (from 1971 on: a period begun before 1970 has no
//   name);
// - every output file is whole: a JSON object with "id", "name", "generated",
//   "startTime" (only with a start time), "interval", "periods", "columns",
//   "rows" and "state" in this order, at most "periods" rows of one value
//   (a real or null) per column, each row "open", "closed" or "incomplete",
//   and the file's state the one its rows give; no scratch file is left.
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CalendarInterval/CalendarInterval.h"
#include "DateTimeMS/DateTimeMS.h"
#include "Folder/Folder.h"
#include "FuzzDevices.h"
#include "FuzzSupport.h"
#include "Platform/Platform.h"
#include "Progress/Progress.h"
#include "Report/ReportEngine.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualPoint.h"
#include "portability/portability.h"

// Series reads and period computations, counted at the link (fuzz/CMakeLists.txt wraps them).
#define TUVO_COUNT_READS
#define TUVO_COUNT_PERIODS
#include "../tests/support/CallCounters.h"

namespace {

const uint64_t kWall = 1714559400000ull;  // 2024-05-01 10:30Z
const uint64_t kMinWall = 1000;
const uint64_t kMaxWall = 253402300799999ull;  // 9999-12-31 23:59:59.999Z
const uint64_t kNamedWall = 31622400000ull;    // 1971-01-02 00:00Z

struct Series {
  const char* id;
  uint64_t start;
  uint64_t interval;
  uint64_t end;   // samples in [start, end)
  uint64_t ring;  // slots of a ring, 0 linear
};
const Series kSeries[] = {
    {"5e1c0a2b-7d3f-4a6e-9b8c-1d2e3f4a5b01", 1704067200000ull, 3600000, 1714557600000ull, 0},
    {"5e1c0a2b-7d3f-4a6e-9b8c-1d2e3f4a5b02", kWall - 1800000, 1000, kWall, 0},
    {"5e1c0a2b-7d3f-4a6e-9b8c-1d2e3f4a5b03", kWall - 96 * 900000ull, 900000, kWall, 96},
};
const int kSeriesCount = (int)(sizeof kSeries / sizeof kSeries[0]);

[[noreturn]] void Fail(const char* what, const std::string& a = "", const std::string& b = "") {
  fprintf(stderr, "ReportGeneration: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

float SampleValue(uint64_t slot) { return (float)(slot % 7) + 0.5f; }

struct World {
  TimeSeries* series[kSeriesCount] = {};
  bool ok = false;
  World() {
    fuzz::Devices& devices = fuzz::TheDevices();  // the working folder is the storage root
    if (!devices.ok || mkdir("TS", 0755) != 0) return;
    Progress_InitializeGlobal();
    for (int i = 0; i < kSeriesCount; i++) {
      const Series& s = kSeries[i];
      TimeSeries* ts = nullptr;
      if (TimeSeriesRegistry_Acquire(s.id, TIMESERIESREGISTRY_WRITER, &ts) < 0 || ts == nullptr) return;
      int rc = TimeSeries_Create(ts, s.start, s.interval, ComValue_Type_FLOAT);
      if (rc == 0 && s.ring != 0) rc = TimeSeries_SetCircular(ts, s.ring, s.start);
      for (uint64_t t = s.start; rc == 0 && t < s.end; t += s.interval) {
        ComValue v;
        ComValue_SetFloat(&v, SampleValue((t - s.start) / s.interval), 1);
        uint64_t at = t;
        rc = TimeSeries_SetValue(ts, &at, &v, 1);
      }
      if (rc != 0) return;
      series[i] = ts;  // the writer's hold lasts the run
    }
    ok = true;
  }
};

std::string Dump(const json_t* j) {
  char* text = json_dumps(j, JSON_INDENT(2) | JSON_ENCODE_ANY);
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

// Everything the definition took from its file.
std::string State(const ReportDefinition* d) {
  char head[256];
  snprintf(head, sizeof head, "id=%s enabled=%u kind=%d length=%llu periods=%d start=%llu offset=%llu\n", d->id.text,
           d->enabled, (int)d->intervalKind, (unsigned long long)d->intervalLength, (int)d->periods,
           (unsigned long long)d->startTime, (unsigned long long)d->scheduleOffset);
  std::string s = head;
  s += std::string("name=") + (d->name != nullptr ? d->name : "<none>") + "\n";
  for (int i = 0; i < d->sourceCount; i++)
    s += std::string("source ") + d->sources[i].name + " " + d->sources[i].seriesId + "\n";
  for (int i = 0; i < d->columnCount; i++)
    s += std::string("column ") + d->columns[i].id + "|" + d->columns[i].label + "|" + d->columns[i].unit + "|" +
         d->columns[i].expressionText + "\n";
  return s;
}

ReportDefinition* Read(const std::string& text) {
  json_t* json = json_loadb(text.data(), text.size(), 0, nullptr);
  if (json == nullptr) return nullptr;
  ReportDefinition* d = nullptr;
  if (ReportDefinition_InitializePtr(json, &d) != 0) {
    json_decref(json);
    return nullptr;
  }
  return d;
}

// The definition file round trip, beside the engine's copy.
void RoundTrip(ReportDefinition* d) {
  const std::string path = std::string(REPORTS_FOLDER) + "/" + d->id.text + ".json";
  const std::string loaded = State(d), object = Dump(d->json);
  if (ReportDefinition_Save(d) != 0) Fail("a loaded definition does not save", loaded);
  const std::string written = fuzz::FileBytes(path.c_str());
  ReportDefinition* again = Read(written);
  if (again == nullptr) Fail("what was saved does not load", loaded, written);
  if (State(again) != loaded) Fail("the reloaded definition differs", loaded, State(again));
  if (Dump(again->json) != object) Fail("the reloaded definition object differs", object, Dump(again->json));
  if (ReportDefinition_Save(again) != 0) Fail("the reloaded definition does not save", written);
  const std::string twice = fuzz::FileBytes(path.c_str());
  if (twice != written) Fail("the second save writes another file", written, twice);
  ReportDefinition_DisposePtr(&again);
}

std::string LocalText(uint64_t t) {
  char text[32];
  if (DateTimeMS_FormatLocalDateTime(t, text, sizeof text) == 0) return text;
  return std::to_string(t);
}

std::string PeriodStart(const json_t* row) {
  const json_t* start = json_object_get(json_object_get(row, "period"), "start");
  if (json_is_string(start)) return json_string_value(start);
  if (json_is_integer(start)) return std::to_string((unsigned long long)json_integer_value(start));
  return "<none>";
}

// One output file, whole as the generation writes it.
void CheckOutput(const ReportDefinition* d, const std::string& path) {
  json_error_t error;
  json_t* out = json_load_file(path.c_str(), 0, &error);
  if (!json_is_object(out)) Fail("an output file does not load", path, error.text);
  const std::string text = Dump(out);
  std::string keys;
  for (void* it = json_object_iter(out); it != nullptr; it = json_object_iter_next(out, it))
    keys += std::string(json_object_iter_key(it)) + " ";
  const std::string expected = std::string("id name generated ") + (d->startTime != 0 ? "startTime " : "") +
                               "interval periods columns rows state ";
  if (keys != expected) Fail("an output's keys", keys, expected);
  if (!json_is_string(json_object_get(out, "id")) || strcmp(json_string_value(json_object_get(out, "id")), d->id.text))
    Fail("an output of another report", text);
  if (json_integer_value(json_object_get(out, "periods")) != d->periods) Fail("an output's periods", text);
  if ((int)json_array_size(json_object_get(out, "columns")) != d->columnCount) Fail("an output's columns", text);
  json_t* rows = json_object_get(out, "rows");
  if (!json_is_array(rows) || json_array_size(rows) > (size_t)d->periods) Fail("an output's rows", text);
  bool incomplete = false, open = false;
  size_t i;
  json_t* row;
  json_array_foreach(rows, i, row) {
    const char* state = json_string_value(json_object_get(row, "state"));
    if (state == nullptr) Fail("a row without state", text);
    if (strcmp(state, "incomplete") == 0)
      incomplete = true;
    else if (strcmp(state, "open") == 0)
      open = true;
    else if (strcmp(state, "closed") != 0)
      Fail("a row's state", text);
    json_t* values = json_object_get(row, "values");
    if ((int)json_array_size(values) != d->columnCount) Fail("a row's values", text);
    size_t k;
    json_t* v;
    json_array_foreach(values, k, v) if (!json_is_real(v) && !json_is_null(v)) Fail("a row's value", text);
  }
  const char* state = json_string_value(json_object_get(out, "state"));
  const char* want = incomplete ? "incomplete" : open ? "open" : "closed";
  if (state == nullptr || strcmp(state, want) != 0) Fail("an output's state is not its rows'", text, want);
  json_decref(out);
}

void CheckOutputs(const ReportDefinition* d) {
  const std::string folder = std::string(REPORTS_OUTPUT_FOLDER) + "/" + d->id.text;
  FolderIterator it;
  if (Folder_Open(&it, folder.c_str()) != 0) return;
  while (Folder_HasNext(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) == 0) {
      const std::string name = item.entryName;
      if (name == "." || name == "..") {
        Folder_Next(&it);
        continue;
      }
      if (item.isDirectory) Fail("a folder among the outputs", name);
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) Fail("a file that is no output", name);
      CheckOutput(d, folder + "/" + name);
    }
    Folder_Next(&it);
  }
  Folder_Close(&it);
}

// Caught up: the output of the wall clock's period is there, ending with it.
// Not in the first year after 1970: a period that began before it (a week or
// a month in a zone west of UTC) has no instant to name it by.
void CheckCurrent(const ReportDefinition* d, uint64_t wall) {
  if (wall < kNamedWall) return;
  if (!d->enabled || !d->initialized || !d->caughtUp || d->running || d->scheduleOffset != 0) return;
  uint64_t cur = CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, wall);
  if (d->startTime > cur) return;
  char path[REPORT_PATH_MAX];
  if (ReportDefinition_OutputPath(d->id.text, cur, path, sizeof path) != 0) Fail("no output path");
  json_t* out = json_load_file(path, 0, nullptr);
  if (out == nullptr) Fail("caught up without the current output", path, LocalText(wall));
  json_t* rows = json_object_get(out, "rows");
  std::string last = json_array_size(rows) > 0 ? PeriodStart(json_array_get(rows, json_array_size(rows) - 1)) : "";
  json_decref(out);
  if (last != LocalText(cur)) Fail("the current output ends with another period", last, LocalText(cur));
}

void Turn(ReportEngine* engine, ReportDefinition* d, uint64_t now, uint64_t wall) {
  callcount::Count([&] { ReportEngine_Work(engine, now); });
  const uint64_t reads = REPORTS_TURN_BUDGET + (uint64_t)REPORT_REWRITE_LOOKBACK * (uint64_t)d->sourceCount;
  if (callcount::reads > reads) Fail("a turn read more than its budget", std::to_string(callcount::reads), std::to_string(reads));
  const uint64_t steps = 2 * (uint64_t)d->periods + 16;
  if (callcount::periodSteps > steps)
    Fail("a turn made more period computations than a generation", std::to_string(callcount::periodSteps),
         std::to_string(steps));
  CheckCurrent(d, wall);
}

void Rewrite(World& w, uint8_t choice, uint64_t back, uint64_t wall) {
  const Series& s = kSeries[choice % kSeriesCount];
  if (wall < s.start) return;
  uint64_t slot = (wall - s.start) / s.interval;
  if (back > slot) return;
  slot -= back;
  uint64_t t = s.start + slot * s.interval;
  ComValue v;
  if (TimeSeries_GetValue(w.series[choice % kSeriesCount], &t, &v, 0) != 0) return;  // only a present sample
  ComValue_SetFloat(&v, SampleValue(slot), 1);
  t = s.start + slot * s.interval;
  TimeSeries_SetValue(w.series[choice % kSeriesCount], &t, &v, 1);
}

void Clear() {
  FolderIterator it;
  if (Folder_Open(&it, REPORTS_FOLDER) == 0) {
    while (Folder_HasNext(&it)) {
      FolderItem item;
      if (Folder_ReadItem(&it, &item) == 0 && !item.isDirectory)
        remove((std::string(REPORTS_FOLDER) + "/" + item.entryName).c_str());
      Folder_Next(&it);
    }
    Folder_Close(&it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // the series and the device manager live for the whole run
  if (!world->ok) abort();
  if (size < 3) return 0;
  fuzz::Reader in{data, size};
  fuzz::SetZone(in.U8());
  g_TuvoCore.timeZoneApplied = 1;
  g_SystemTimeMS_IsSet = 1;
  size_t length = (size_t)in.U(2);
  if (length > size - in.at) length = size - in.at;
  const std::string text((const char*)data + in.at, length);
  in.at += length;

  uint64_t wall = kWall;
  Platform_HoldRealtimeMS(wall);
  Clear();
  mkdir(REPORTS_FOLDER, 0755);
  FILE* f = fopen(REPORTS_FOLDER "/input.json", "wb");
  if (f == nullptr) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  ReportEngine* engine = nullptr;
  if (ReportEngine_Initialize(&engine) != 0) abort();
  ReportDefinition* d = engine->definitions.count > 0 ? (ReportDefinition*)engine->definitions.first->item : nullptr;
  if (d != nullptr) {
    RoundTrip(d);
    uint64_t now = 5000000;
    while (in.More()) {
      uint8_t op = in.U8();
      switch (op & 3) {
        case 0: {
          int64_t step = (int64_t)in.U(8);
          __int128 to = (__int128)wall + step;
          wall = to < (__int128)kMinWall ? kMinWall : to > (__int128)kMaxWall ? kMaxWall : (uint64_t)to;
          Platform_HoldRealtimeMS(wall);
          break;
        }
        case 1:
          for (int i = 0; i <= (op >> 3); i++) Turn(engine, d, now += (op & 4) ? 1 : 1000, wall);
          break;
        case 2: {
          uint8_t choice = in.U8();
          Rewrite(*world, choice, in.U(2), wall);
          break;
        }
        default:
          if (d->triggerPoint != nullptr) ComValue_SetBool(&d->triggerPoint->written, 1);
          break;
      }
    }
    for (int i = 0; i < 64 && d->enabled && !(d->initialized && d->caughtUp && !d->running); i++)
      Turn(engine, d, now += 1000, wall);
    CheckOutputs(d);
    ReportDefinition_DeleteOutput(d);
    ReportEngine_RemovePoint(engine, d);
  }
  ReportEngine_Dispose(engine);
  Clear();
  Platform_HoldRealtimeMS(0);
  return 0;
}
