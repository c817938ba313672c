// Stands in for "/bin/sh" as the factory reset's launcher: records how it was
// started and runs nothing. Into the file named by TUVO_LAUNCHER_RECORD it
// writes one line per argument ("arg <text>"), one per open descriptor
// ("fd <n>", the listing's own left out) and the script's mode and length.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = getenv("TUVO_LAUNCHER_RECORD");
  if (record == nullptr) return 2;
  std::string out;
  for (int i = 0; i < argc; i++) out += std::string("arg ") + argv[i] + "\n";
  DIR* d = opendir("/proc/self/fd");
  int own = d != nullptr ? dirfd(d) : -1;
  while (d != nullptr) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    out += std::string("fd ") + e->d_name + "\n";
  }
  if (d != nullptr) closedir(d);
  struct stat st;
  if (argc > 1 && stat(argv[1], &st) == 0)
    out += "mode " + std::to_string(st.st_mode & 07777) + " size " + std::to_string((long long)st.st_size) + "\n";
  std::string scratch = std::string(record) + ".part";
  FILE* f = fopen(scratch.c_str(), "w");
  if (f == nullptr) return 3;
  fputs(out.c_str(), f);
  fclose(f);
  return rename(scratch.c_str(), record) == 0 ? 0 : 4;
}
