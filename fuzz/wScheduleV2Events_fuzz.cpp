// A week schedule's event log "Schedules/<uuid>.events" as a power cut leaves
// it, then new events. Input: one byte choosing the cap (0: the default, else
// 200 + 16 * byte bytes), two bytes (big-endian) of log length, the log's
// bytes, then one byte per step: 0xC0 | n cuts the last n bytes off the file
// (a power cut inside a write), any other byte writes an event (its low bits
// the event, 0x80 with the schedule's item, else without one).
//
// Checked beyond "no fault": every event is written whole on a line of its
// own after what the log held (a torn last line is ended, never glued to),
// nothing before it changes, and a trim keeps a tail of whole lines that ends
// with the new event.
#include <json-parser/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "wScheduleV2/wScheduleV2.h"
#include "wScheduleV2/wScheduleV2Item.h"

// json-parser and jansson do not mix in one file, so not FuzzSupport.h.
namespace {

const char kSchedule[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const char kItem[] =
    "{\"uuid\":\"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\",\"title\":\"T\",\"description\":\"\",\"startDate\":"
    "\"2024-01-01\",\"holidays\":\"ignore\",\"priority\":0,\"outputs\":[\"Pump\"],\"value\":{\"enabled\":true,"
    "\"value\":1.0},\"excludes\":{\"range\":[],\"event\":[]},\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":"
    "[\"mon\"],\"time\":[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}],\"range\":[]}}";

void DiscardLine(NLogSink*, const NLogRecord* record) {
  char line[NLOG_FORMAT_BUFFER_SIZE];
  NLog_FormatLine(record, line, sizeof line);
}

std::string g_Root;
wScheduleV2* g_Schedule;

void RemoveRoot() {
  std::string command = "rm -rf '" + g_Root + "'";
  if (system(command.c_str()) != 0) {
  }
}

void Setup() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  // In memory where the machine has it: a trim replaces the log with an fsync.
  struct stat shm;
  bool inMemory = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode);
  std::string pattern = std::string(inMemory ? "/dev/shm" : "/tmp") + "/tuvo-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_Root = pattern;
  atexit(RemoveRoot);
  Platform_SetRoot(g_Root.c_str());
  // The schedule's files are named relative to the storage root, the working folder.
  if (chdir(g_Root.c_str()) != 0 || mkdir("Schedules", 0755) != 0) abort();
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_TRC);
  static NLogSink sink{};
  sink.name = "fuzz";
  sink.minLevel = NLOG_TRC;
  sink.write = DiscardLine;
  NLog_AddSink(&sink);
  char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1] = {"Pump"};
  if (wScheduleV2_Initialize(nullptr, kSchedule, "Heating", outputs, &g_Schedule) != 0) abort();
  json_value* doc = json_parse(kItem, strlen(kItem));
  if (doc == nullptr || wScheduleV2_CreateItem(g_Schedule, doc, nullptr, 0) != 0) abort();
  json_value_free(doc);
}

const std::string& Path() {
  static const std::string path = std::string("Schedules/") + kSchedule + ".events";
  return path;
}

std::string Read() {
  std::string s;
  FILE* f = fopen(Path().c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  fclose(f);
  return s;
}

void Put(const std::string& bytes) {
  FILE* f = fopen(Path().c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
}

[[noreturn]] void Fail(const char* what, const std::string& before, const std::string& after) {
  fprintf(stderr, "wScheduleV2Events: %s\n--- before (%zu)\n%s\n--- after (%zu)\n%s\n", what, before.size(),
          before.c_str(), after.size(), after.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  if (size < 3) return 0;
  uint32_t cap = data[0] == 0 ? 0 : 200u + 16u * data[0];
  wScheduleV2_SetEventLogMax(cap);
  size_t length = (size_t)data[1] << 8 | data[2];
  if (length > size - 3) length = size - 3;
  Put(std::string((const char*)data + 3, length));
  const wScheduleV2Item* item = (const wScheduleV2Item*)g_Schedule->items.first->item;
  uint64_t second = 1767600000;
  for (size_t i = 3 + length; i < size; i++) {
    std::string before = Read();
    if ((data[i] & 0xC0) == 0xC0) {
      size_t cut = data[i] & 0x3F;
      Put(before.substr(0, before.size() > cut ? before.size() - cut : 0));
      continue;
    }
    int event = data[i] & 0x07;
    bool withItem = (data[i] & 0x80) != 0;
    Platform_HoldRealtimeMS(second++ * 1000);
    if (wScheduleV2_WriteEvent(g_Schedule, withItem ? item : nullptr, event) != 0)
      Fail("an event was not written", before, Read());
    char line[128];
    snprintf(line, sizeof line, "1,%u,%s,%s\r\n", (unsigned)(second - 1), wScheduleV2_EventStr[event <= 6 ? event : 0],
             withItem ? item->uuidText : "NULL");
    // What the log must hold: the old bytes, the end of a torn line, the event.
    std::string whole = before;
    if (!whole.empty() && whole.back() != '\n') whole += whole.back() == '\r' ? "\n" : "\r\n";
    whole += line;
    std::string after = Read();
    if (after == whole) continue;
    uint32_t limit = cap == 0 ? WSCHEDULEV2_EVENTS_MAX_DEFAULT : cap;
    if (whole.size() <= limit) Fail("the log is not its old bytes and the new line", before, after);
    // Trimmed: a tail of whole lines of what it would have held, the new line last.
    if (after.size() >= whole.size() || whole.compare(whole.size() - after.size(), after.size(), after) != 0 ||
        whole[whole.size() - after.size() - 1] != '\n' || after.size() < strlen(line))
      Fail("the trim did not keep the newest whole lines", before, after);
  }
  return 0;
}
