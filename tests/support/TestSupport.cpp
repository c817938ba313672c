#include "TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tuvotest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tuvotest.XXXXXX";
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), (std::streamsize)bytes.size());
  return (bool)f;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *bytes = ss.str();
  return true;
}

std::string TreeOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + fs::relative(p, dir, ec).string();
    std::string body;
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(p, ec).string();
    } else if (S_ISREG(st.st_mode) && ReadFile(p.string(), &body)) {
      line += " = " + body;
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = (char)rng();
  return s;
}

std::vector<std::string> WriteInputFiles(const TempDir& dir, const std::vector<std::string>& inputs) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < inputs.size(); i++) {
    paths.push_back(dir.file("in" + std::to_string(i)));
    if (!WriteFile(paths.back(), inputs[i])) return std::vector<std::string>();
  }
  return paths;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

ZoneGuard::ZoneGuard(const char* zone) {
  const char* old = getenv("TZ");
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ZoneGuard::~ZoneGuard() {
  if (had_) setenv("TZ", old_.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string acc;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) acc.append(buf, n);
  int st = pclose(p);
  if (out) *out = acc;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int RunPython(const std::string& script, std::string* out) {
  TempDir dir;
  if (dir.path().empty() || !WriteFile(dir.file("script.py"), script)) return -1;
  return RunCommand("/usr/bin/python3 " + dir.file("script.py"), out);
}

std::vector<std::string> AskPythonLines(const std::string& script, const std::vector<std::string>& queries) {
  TempDir dir;
  std::string in;
  for (const auto& q : queries) in += q + "\n";
  std::string out;
  if (!WriteFile(dir.file("ask.py"), script) || !WriteFile(dir.file("in.txt"), in) ||
      RunCommand("/usr/bin/python3 " + dir.file("ask.py") + " < " + dir.file("in.txt"), &out) != 0)
    out.clear();
  std::vector<std::string> lines;
  std::istringstream s(out);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

}  // namespace tuvotest
