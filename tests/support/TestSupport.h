#pragma once
// Small helpers shared by the tests.
#include <random>
#include <string>
#include <vector>

namespace tuvotest {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures.
bool WriteFile(const std::string& path, const std::string& bytes);
bool ReadFile(const std::string& path, std::string* bytes);
bool FileExists(const std::string& path);

// Every entry below dir (links not followed), one line each, sorted: kind, mode,
// path and, for a file its content, for a link its target. Two equal listings
// mean nothing in the tree was written, renamed, removed or added.
std::string TreeOf(const std::string& dir);

// n bytes drawn one by one from rng (the same seed gives the same bytes).
std::string RandomBytes(std::mt19937& rng, size_t n);
// Writes each input to its own file dir/in0, dir/in1, ... for a reference tool
// to read; the paths in order, empty when a file could not be written.
std::vector<std::string> WriteInputFiles(const TempDir& dir, const std::vector<std::string>& inputs);

// Sets TZ to a zone for its lifetime and puts the old zone back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  bool had_;
  std::string old_;
};

// Runs a shell command, returns its exit status and (optionally) its standard output.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// Runs a Python script with Debian's /usr/bin/python3 (whose python3-* modules
// import), from a file in a fresh temporary folder; its exit status (-1 when the
// script file cannot be written) and, optionally, its standard output.
int RunPython(const std::string& script, std::string* out = nullptr);

// Runs a Python script (Debian's python3) with one query per line on its standard
// input; its answers, one line per query (missing answers are empty).
std::vector<std::string> AskPythonLines(const std::string& script, const std::vector<std::string>& queries);

}  // namespace tuvotest
