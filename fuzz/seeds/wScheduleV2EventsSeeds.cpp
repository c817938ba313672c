// Seeds of the week-schedule event log target: logs the program itself wrote
// (wScheduleV2_WriteEvent in a scratch storage root), whole, torn inside a
// line and between its CR and LF, then events with and without the item, a
// cut inside one of them, and a small cap that trims.
#include <json-parser/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSeeds.h"
#include "Platform/Platform.h"
#include "wScheduleV2/wScheduleV2.h"

namespace {

const char kSchedule[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Events the program writes for a schedule without items, read back as bytes.
std::string Logged(int count) {
  char old[PATH_MAX];
  char pattern[] = "/tmp/tuvo-seeds-XXXXXX";
  if (getcwd(old, sizeof old) == nullptr || mkdtemp(pattern) == nullptr || chdir(pattern) != 0 ||
      mkdir("Schedules", 0755) != 0)
    exit(1);
  char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1] = {"Pump"};
  wScheduleV2* s = nullptr;
  if (wScheduleV2_Initialize(nullptr, kSchedule, "Heating", outputs, &s) != 0) exit(1);
  for (int i = 0; i < count; i++) {
    Platform_HoldRealtimeMS((1767592000ull + 60ull * i) * 1000);
    wScheduleV2_WriteEvent(s, nullptr, i % 2 ? wScheduleV2Event_ItemUnactivated : wScheduleV2Event_ItemActivated);
  }
  wScheduleV2_Dispose(s);
  std::string bytes;
  FILE* f = fopen((std::string("Schedules/") + kSchedule + ".events").c_str(), "rb");
  if (f == nullptr) exit(1);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  fclose(f);
  std::string command = std::string("rm -rf '") + pattern + "'";
  if (chdir(old) != 0 || system(command.c_str()) != 0) exit(1);
  return bytes;
}

std::string Input(uint8_t cap, const std::string& log, const std::string& steps) {
  std::string in;
  in += (char)cap;
  in += (char)(log.size() >> 8);
  in += (char)(log.size() & 0xFF);
  return in + log + steps;
}

void Write() {
  const std::string log = Logged(6);
  const std::string steps = std::string("\x03\x83\x04", 3);
  fuzz::WriteSeed("wScheduleV2Events", "whole", Input(0, log, steps));
  fuzz::WriteSeed("wScheduleV2Events", "torn-inside-a-line", Input(0, log.substr(0, log.size() - 12), steps));
  fuzz::WriteSeed("wScheduleV2Events", "torn-between-cr-and-lf", Input(0, log.substr(0, log.size() - 1), steps));
  fuzz::WriteSeed("wScheduleV2Events", "cut-then-events", Input(0, log, std::string("\x03\xC5\x83\xC1\x04", 5)));
  fuzz::WriteSeed("wScheduleV2Events", "trimmed", Input(1, Logged(12), std::string("\x03\x83\x04\x83\x03\x84", 6)));
  fuzz::WriteSeed("wScheduleV2Events", "empty", Input(0, "", steps));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
