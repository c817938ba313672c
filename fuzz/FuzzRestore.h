#pragma once
// The restore's world for its fuzz target and seed writer: a storage card
// below the made root ("<root>/w/card", the process's working folder, so an
// escape by ".." still lands inside the made root), a decoy folder beside it
// that links on the card point to, the backup service configured with one of
// a few sets of roots, a small local tree, and the manifest-to-commit part of
// a restore driven without a store (the harness answers its "get" requests).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Progress/Progress.h"
#include "Services/Services.h"
#include "Snapshots/SnapshotsService.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "portability/portability.h"

namespace fuzz {
namespace restore {

const char kServer[] = "5e7e0000-1111-4222-8333-444455556666";
const char kSnapshot[] = "20261227T000001Z";

// Roots and exclusions of the service, chosen by the input.
struct Config {
  const char* paths;
  const char* exclude;
};
const Config kConfigs[4] = {
    {"[\"a\",\"b\"]", "[]"},
    {"[\"a/sub\",\"b/*\"]", "[\"*.skip\"]"},
    {"[\"a\"]", "[\"sub/\"]"},
    {"[\"*\"]", "[\"outside\"]"},
};

// "<made root>/w": the card and the decoy live below it.
inline const std::string& Base() {
  static std::string base;
  if (base.empty()) {
    // Every journal, plan and index write syncs: on tmpfs that costs nothing.
    static std::string root;
    char pattern[] = "/dev/shm/tuvo-fuzz-restore-XXXXXX";
    const char* made = mkdtemp(pattern);
    root = made != nullptr ? made : Root() + "/shm";
    if (made == nullptr && mkdir(root.c_str(), 0755) != 0) abort();
    atexit([] {
      if (chdir("/") != 0) {
      }
      std::string command = "rm -rf '" + root + "'";
      if (system(command.c_str()) != 0) {
      }
    });
    base = root + "/w";
    if (mkdir(base.c_str(), 0755) != 0 || mkdir((base + "/card").c_str(), 0755) != 0) abort();
  }
  return base;
}
inline std::string Card() { return Base() + "/card"; }
inline std::string Decoy() { return Base() + "/decoy"; }

inline void Mk(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1))
    mkdir(path.substr(0, i).c_str(), 0755);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return;
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) abort();
  fchmod(fd, mode);
  // A fixed time, so that an index written once still matches the tree.
  struct timespec times[2] = {{1766000000, 0}, {1766000000, 0}};
  futimens(fd, times);
  close(fd);
}

inline int RemoveOne(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level > 0) remove(path);
  return 0;
}
// Everything below a folder, links not followed; the folder stays.
inline void Wipe(const std::string& dir) {
  chmod(dir.c_str(), 0755);
  nftw(dir.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The local tree of every run: files in and out of the roots, excluded files,
// and the decoy (outside the card) with the same names.
inline void LocalTree(bool linkToDecoy, bool fileForFolder) {
  Wipe(Card());
  // Whatever else is beside the card (the decoy, anything that escaped it).
  if (DIR* d = opendir(Base().c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "card") continue;
      std::string path = Base() + "/" + name;
      Wipe(path);
      remove(path.c_str());
    }
    closedir(d);
  }
  const std::string c = Card() + "/";
  Mk(c + "a/f0", "zero");
  Mk(c + "a/x.key", "a key stays");
  Mk(c + "a/y.skip", "skipped");
  if (fileForFolder)
    Mk(c + "a/sub", "a file where a folder was");
  else
    Mk(c + "a/sub/f1", "one", 0600);
  Mk(c + "b/g", "gee");
  Mk(c + "b/sub/h", std::string(3000, 'h'));
  Mk(c + "outside/o", "not restored");
  Mk(c + "t.txt", "top");
  Mk(c + SNAPSHOTS_SERVICE_FOLDER "/config.json", "{}");
  Mk(Decoy() + "/f0", "decoy zero");
  Mk(Decoy() + "/sub/f1", "decoy one");
  if (linkToDecoy && symlink(Decoy().c_str(), (c + "a/lnk").c_str()) != 0) abort();
}

// Starts the process-wide parts once and the service; chdir into the card.
inline SnapshotsService* StartService() {
  static SnapshotsService* s = nullptr;
  if (s != nullptr) return s;
  Setup();
  if (chdir(Card().c_str()) != 0) abort();
  json_decref(g_TuvoCore.config);
  g_TuvoCore.config = json_pack("{s:s}", "name", "VQX01");
  g_SystemTimeMS_IsSet = 1;
  StateMachineWorker_Initialize();
  Services_InitializeGlobal();
  Progress_InitializeGlobal();
  if (SnapshotsService_Initialize() != 0) abort();
  s = g_SnapshotsService;
  return s;
}

// The seed writer's end: the service and the process-wide parts go.
inline void StopService() {
  SnapshotsService_Dispose();
  Services_DisposeGlobal();
  StateMachineWorker_Dispose();
}

inline void Configure(SnapshotsService* s, int which) {
  const Config& c = kConfigs[which & 3];
  std::string text = std::string("{\"paths\":") + c.paths + ",\"exclude\":" + c.exclude + ",\"server\":\"" + kServer +
                     "\",\"interval\":86400}";
  json_t* app = SnapshotsService_Configure(s, json_loads(text.c_str(), 0, nullptr));
  json_decref(app);
}

// Area and index paths, relative to the card.
inline std::string Staged(unsigned n) { return std::string(SNAPSHOTS_RESTORE_FILES "/") + std::to_string(n); }

inline std::string Read(const std::string& path) { return ReadWhole(path); }

// A manifest entry of the given content, chunked as the backup chunks it.
inline json_t* Entry(const char* path, const std::string& content, int64_t mtime, int mode,
                     std::vector<std::string>* chunks) {
  json_t* list = json_array();
  const uint8_t* p = (const uint8_t*)content.data();
  int32_t left = (int32_t)content.size();
  char hex[65];
  uint8_t h[32];
  while (left > 0) {
    int32_t n = SnapshotsChunker_Cut(p, left < SNAPSHOTS_CHUNK_MAX ? left : SNAPSHOTS_CHUNK_MAX);
    SnapshotsChunker_Sha256(p, (uint32_t)n, h);
    SnapshotsChunker_Hex(h, hex);
    json_array_append_new(list, json_string(hex));
    if (chunks != nullptr) chunks->push_back(std::string((const char*)p, (size_t)n));
    p += n;
    left -= n;
  }
  SnapshotsChunker_Sha256(content.data(), (uint32_t)content.size(), h);
  SnapshotsChunker_Hex(h, hex);
  return json_pack("{s:s,s:I,s:I,s:i,s:s,s:o}", "path", path, "size", (json_int_t)content.size(), "mtime",
                   (json_int_t)mtime, "mode", mode, "sha256", hex, "chunks", list);
}

// A restore started and driven from its first manifest page up to the
// commit phase, the harness answering each "get" from chunks (by digest;
// wrongChunk answers the first chunk whatever was asked). Each step is
// handed to check (may be NULL) with the phase it reached. The phase the
// job stands in (0 when it ended).
typedef void (*PhaseCheck)(SnapshotsService* s, int phase, json_t* page);
inline int DriveToCommit(SnapshotsService* s, json_t* params, json_t* page, const std::vector<std::string>& chunks,
                         bool wrongChunk, uint64_t* now, PhaseCheck check) {
  json_t* out = nullptr;
  int rc = SnapshotsRestore_Start(s, params, &out, *now);
  json_decref(out);
  if (rc != 0) return 0;
  // The hello and session are the client's business: the job stands where the
  // store's hello reply would put it.
  s->job.phase = SNAPSHOTS_PHASE_MANIFEST;
  snprintf(s->restore.state, sizeof s->restore.state, "manifest");
  // One page; a "next" past the offset asks for the same page again, once.
  for (int pages = 0; pages < 2 && s->job.kind == SNAPSHOTS_JOB_RESTORE && s->job.phase == SNAPSHOTS_PHASE_MANIFEST;
       pages++)
    SnapshotsRestore_OnResponse(s, SNAPSHOTS_REQ_MANIFEST, 0, page, nullptr, 0, *now);
  if (s->job.kind == SNAPSHOTS_JOB_RESTORE && s->job.phase == SNAPSHOTS_PHASE_MANIFEST)
    SnapshotsRestore_OnResponse(s, SNAPSHOTS_REQ_MANIFEST, 0, json_object(), nullptr, 0, *now);
  if (s->job.kind != SNAPSHOTS_JOB_RESTORE) return 0;
  if (check != nullptr) check(s, s->job.phase, page);
  for (int turns = 0; turns < 200000 && s->job.kind == SNAPSHOTS_JOB_RESTORE &&
                      s->job.phase == SNAPSHOTS_PHASE_STAGE;
       turns++) {
    *now += 10;
    s->now = *now;
    SnapshotsRestore_Step(s, *now);
    if (s->job.kind != SNAPSHOTS_JOB_RESTORE || !s->restore.waiting) continue;
    const std::string* answer = nullptr;
    for (const std::string& c : chunks) {
      uint8_t d[32];
      SnapshotsChunker_Sha256(c.data(), (uint32_t)c.size(), d);
      if (memcmp(d, s->restore.awaited, 32) == 0 || (wrongChunk && answer == nullptr)) answer = &c;
    }
    if (answer != nullptr)
      SnapshotsRestore_OnResponse(s, SNAPSHOTS_REQ_GET, 0, nullptr, (const uint8_t*)answer->data(),
                                  (uint32_t)answer->size(), *now);
    else
      SnapshotsRestore_OnResponse(s, SNAPSHOTS_REQ_GET, -4, nullptr, nullptr, 0, *now);
  }
  if (s->job.kind != SNAPSHOTS_JOB_RESTORE) return 0;
  if (check != nullptr) check(s, s->job.phase, page);
  return s->job.phase;
}

// The power goes: nothing more runs; the next start finds what is on the card.
inline void PowerCut(SnapshotsService* s) {
  s->job.kind = SNAPSHOTS_JOB_NONE;
  SnapshotsRestore_Cleanup(s, 0);
  SnapshotsService_EndJob(s);
  SnapshotsService_Stop(s);
}

}  // namespace restore
}  // namespace fuzz
