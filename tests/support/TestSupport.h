#pragma once
// Small helpers shared by the tests.
#include <string>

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

// Runs a shell command, returns its exit status and (optionally) its standard output.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// Runs a Python script with Debian's /usr/bin/python3 (whose python3-* modules
// import), from a file in a fresh temporary folder; its exit status (-1 when the
// script file cannot be written) and, optionally, its standard output.
int RunPython(const std::string& script, std::string* out = nullptr);

}  // namespace tuvotest
