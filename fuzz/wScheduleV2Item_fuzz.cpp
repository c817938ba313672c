// Week-schedule items as a schedule file or a client's "write" holds them: the
// input is one item's JSON text, read with the second JSON parser as the
// schedule does, in a time zone with daylight saving (Europe/Stockholm).
//
// Checked beyond "no fault": the item is written, the written text reads back
// as an item (nothing refused, nothing to normalise) that writes the same text
// again, with the same dates. Then one occurrence search and a short listing
// run on the item.
#include <json-parser/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NLog/NLog.h"
#include "wScheduleV2/wScheduleV2Item.h"

// json-parser and jansson do not mix in one file, so not FuzzSupport.h: the
// item code touches no file, and its log lines are formatted and dropped here.
namespace {

void DiscardLine(NLogSink*, const NLogRecord* record) {
  char line[NLOG_FORMAT_BUFFER_SIZE];
  NLog_FormatLine(record, line, sizeof line);
}

void Setup() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_TRC);
  static NLogSink sink{};
  sink.name = "fuzz";
  sink.minLevel = NLOG_TRC;
  sink.write = DiscardLine;
  NLog_AddSink(&sink);
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
}

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "wScheduleV2Item: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

std::string Written(wScheduleV2Item* item) {
  wString t;
  if (wString_Initialize(&t, 256) != 0) abort();
  if (wScheduleV2Item_Write(item, &t) != 0) abort();
  std::string s(t.data, t.length);
  wString_Dispose(&t);
  return s;
}

// Reads an item from text: the result of Initialize (the item or NULL).
int Read(const std::string& text, wScheduleV2Item** item) {
  *item = nullptr;
  json_value* doc = json_parse(text.data(), text.size());
  if (doc == nullptr) return -100;
  int rc = wScheduleV2Item_Initialize(nullptr, doc, item);
  json_value_free(doc);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size > 65536) return 0;
  wScheduleV2Item* first = nullptr;
  if (Read(std::string((const char*)data, size), &first) < 0 || first == nullptr) return 0;
  const std::string written = Written(first);
  wScheduleV2Item* second = nullptr;
  int rc = Read(written, &second);
  if (rc != 0 || second == nullptr)
    Fail(rc < 0 ? "the written item is refused" : "the written item reads as changed", written,
         second != nullptr ? Written(second) : std::to_string(rc));
  const std::string again = Written(second);
  if (again != written) Fail("the item read back writes another text", written, again);
  if (second->startDate.epoch != first->startDate.epoch || second->endDate.epoch != first->endDate.epoch ||
      second->excludeRangeCount != first->excludeRangeCount || second->excludeEventCount != first->excludeEventCount)
    Fail("the item read back has other dates", written, again);

  // The computation on what was read: one search from a fixed time, a short listing.
  wScheduleV2Occurrence o;
  wScheduleV2Item_Process(second, 1704096000, &o, 1);
  wString events;
  if (wString_Initialize(&events, 256) == 0) {
    (void)wScheduleV2Item_GetEvents(second, "2024-01-01", "2024-01-15", 4, 0, 1, &events);
    wString_Dispose(&events);
  }
  wScheduleV2Item_Dispose(first);
  wScheduleV2Item_Dispose(second);
  return 0;
}
