#pragma once
// Shared set-up of the fuzz targets: a private platform root (nothing outside
// it is read or written), every log line formatted and thrown away (so the
// formatting of outside text runs too, without flooding the run's output), and
// jansson on the program's allocator, as in the controller.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"

namespace fuzz {

// TUVO_FUZZ_LOG=1 shows the lines on standard error (to see what a harness reaches).
inline void DiscardLine(NLogSink*, const NLogRecord* record) {
  char line[NLOG_FORMAT_BUFFER_SIZE];
  NLog_FormatLine(record, line, sizeof line);
  static const bool show = getenv("TUVO_FUZZ_LOG") != nullptr;
  if (show) fprintf(stderr, "%s\n", line);
}

// The made root of this process, e.g. "/tmp/tuvo-fuzz-XXXXXX".
inline const std::string& Root() {
  static std::string root;
  if (root.empty()) {
    char pattern[] = "/tmp/tuvo-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) abort();
    root = made;
  }
  return root;
}

inline void RemoveRoot() {
  std::string command = "rm -rf '" + Root() + "'";
  if (system(command.c_str()) != 0) {
  }
}

inline void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  // Some refusals print the refused text on standard output; libFuzzer reports on
  // standard error, which stays.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  Platform_SetRoot(Root().c_str());
  atexit(RemoveRoot);
  jansson_UseProgramAllocator();
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_TRC);
  static NLogSink sink{};
  sink.name = "fuzz";
  sink.minLevel = NLOG_TRC;
  sink.write = DiscardLine;
  NLog_AddSink(&sink);
}

// A storage root in memory, made once and removed at exit: a target that
// makes it its working folder writes its files there (each replaced with
// fsync, which a disk makes slow).
inline const std::string& Storage() {
  static std::string storage;
  if (storage.empty()) {
    char pattern[] = "/dev/shm/tuvo-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    storage = made != nullptr ? made : Root() + "/storage";
    if (made == nullptr) mkdir(storage.c_str(), 0755);
    atexit([] {
      std::string command = "rm -rf '" + Storage() + "'";
      if (system(command.c_str()) != 0) {
      }
    });
  }
  return storage;
}

// Big-endian appends for building seed-like structures inside a target.
inline void PutU16(std::string& s, uint16_t v) {
  s.push_back((char)(v >> 8));
  s.push_back((char)v);
}
inline void PutU32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back((char)(v >> shift));
}

// Fields of an input read in order, big-endian; 0 past its end.
struct Reader {
  const uint8_t* data;
  size_t size, at = 0;
  bool More() const { return at < size; }
  uint8_t U8() { return at < size ? data[at++] : 0; }
  uint64_t U(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | U8();
    return v;
  }
};

// Time zones an input byte picks: POSIX rules, so no zone file is read;
// summer time both ways round the year, a half-hour and a quarter-hour
// offset, and changes at local midnight.
inline const char* const kZones[] = {
    "UTC0",
    "EET-2EEST,M3.5.0/3,M10.5.0/4",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "ACST-9:30ACDT,M10.1.0,M4.1.0/3",
    "<+0545>-5:45",
    "<-04>4<-03>,M9.1.6/24,M4.1.6/24",
};
inline void SetZone(uint8_t choice) {
  setenv("TZ", kZones[choice % (sizeof kZones / sizeof kZones[0])], 1);
  tzset();
}

// A whole file's bytes, or missing when it cannot be opened.
inline std::string ReadWhole(const std::string& path, const char* missing = "<missing>") {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return missing;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// The whole content of a file; empty when it cannot be read.
inline std::string FileBytes(const char* path) { return ReadWhole(path, ""); }

}  // namespace fuzz
