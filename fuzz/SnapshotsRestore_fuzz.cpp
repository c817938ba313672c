// Fuzz target: what a restore resumes from at the backup service's start, as
// a damaged card or a power cut leaves it ("restore.json", "plan.jsonl", the
// staged files, "index.jsonl"), and the manifest pages and chunks a store
// hands a restore that is then cut off while committing.
//
// Input: byte 0 bits 0-1 choose the service's roots and exclusions
// (kConfigs); bit 2 puts a link to a decoy folder outside the card at "a/lnk";
// bit 3 makes staged file 0 a link to a decoy file; bit 5 puts a file where
// the folder "a/sub" was; bit 6 (resume) makes the restore area a link to a
// decoy folder that holds what the rest of the input puts in it; bit 7
// (resume) writes the journal even when empty. The rest is split at NUL bytes.
// Bit 4 clear (resume): journal, plan, index, staged files 0 to 3; the service
// starts on them.
// Bit 4 set (staged): index, manifest page (the "manifest" reply's data), then
// chunks the harness answers "get" with; a restore of the page (bit 5: of the
// path "a") runs to the commit phase (bit 6: every "get" is answered with the
// first chunk; bit 7: one commit turn runs), the power goes, the service starts.
// Checked beyond "no fault": a restore resumed with a committing journal ends
// "done", "partial" or "failed" within a bounded number of turns, others end
// nothing; no restore area, open file or new link is left; nothing outside
// the restored roots changes, excluded files inside them neither, and nothing
// appears beside the card; a restore that fails before committing leaves the
// card as it was. The journal, manifest and plan the restore writes read
// back as the state and the store's entries they came from (staged files of
// the entry's size and digest), and the index reads back as it was saved.
#include <ftw.h>

#include <map>

#include "FuzzRestore.h"

namespace {

using namespace fuzz::restore;

void Mismatch(const char* what) {
  fprintf(stderr, "SnapshotsRestore: %s\n", what);
  abort();
}

// ---- the tree beside and on the card ----

struct Watch {
  const SnapshotsService* s;
  std::string path;  // restore path ("" = all roots)
};
Watch g_watch;
std::map<std::string, std::string>* g_tree;
bool g_whole;  // every path, also those the restore may change

// Card paths a restore may change: in the roots (and the restore path), not
// excluded by the built-ins or the configuration; the service folder.
bool MayChange(const std::string& rel) {
  if (rel == "apps" || SnapshotsPath_Covers(SNAPSHOTS_SERVICE_FOLDER, rel.c_str())) return true;
  if (g_whole) return false;
  if (!SnapshotsPath_SelectedByAny(g_watch.s->paths, rel.c_str())) return false;
  if (!g_watch.path.empty() && !SnapshotsPath_Covers(g_watch.path.c_str(), rel.c_str())) return false;
  return !SnapshotsPath_Excluded(rel.c_str(), 0, g_watch.s->exclude, nullptr);
}

// The made root: the card's folder and everything beside it, two levels up.
std::string Top() { return Base().substr(0, Base().rfind('/')); }

int Note(const char* path, const struct stat* st, int type, struct FTW*) {
  std::string rel = path + Top().size();
  if (rel.empty()) return 0;
  rel = rel.substr(1);
  char link[512] = {0};
  if (type == FTW_SL) {
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n > 0) link[n] = 0;
    (*g_tree)["link:" + rel] = link;
  }
  if (rel.compare(0, 7, "w/card/") == 0 && MayChange(rel.substr(7))) return 0;
  std::string d = std::to_string(st->st_mode) + "/" + link;
  if (S_ISREG(st->st_mode)) d += std::to_string(st->st_size) + "/" + std::to_string(st->st_mtime) + "/" + Read(path);
  (*g_tree)[rel] = d;
  return 0;
}

std::map<std::string, std::string> Tree(bool whole) {
  std::map<std::string, std::string> tree;
  g_tree = &tree;
  g_whole = whole;
  nftw(Top().c_str(), Note, 16, FTW_PHYS);
  return tree;
}

void Compare(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
             const char* what) {
  for (const auto& [path, d] : after) {
    if (path.compare(0, 5, "link:") == 0) {
      auto was = before.find(path);
      if (was == before.end() || was->second != d) {
        fprintf(stderr, "SnapshotsRestore: %s -> %s\n", path.c_str(), d.c_str());
        Mismatch("a link appeared on the card or beside it");
      }
      continue;
    }
    auto was = before.find(path);
    if (was == before.end() || was->second != d) {
      fprintf(stderr, "SnapshotsRestore: %s: %s\n", what, path.c_str());
      Mismatch(what);
    }
  }
  for (const auto& [path, d] : before)
    if (path.compare(0, 5, "link:") != 0 && after.find(path) == after.end()) {
      fprintf(stderr, "SnapshotsRestore: %s: %s gone\n", what, path.c_str());
      Mismatch(what);
    }
}

// ---- the index ----

std::string Describe(const SnapshotsIndex& index) {
  std::string out;
  for (uint32_t i = 0; i < index.count; i++) {
    const SnapshotsIndexEntry* e = index.entries[i];
    if (!e->hashed) continue;  // not saved: the next scan hashes it
    out += std::string(e->path) + "|" + std::to_string(e->size) + "|" + std::to_string(e->mtime) + "|" +
           std::to_string(e->mode) + "|" + std::string((const char*)e->hash, 32) + "|" + std::to_string(e->committed) +
           std::to_string(e->gone);
    for (uint32_t k = 0; k < e->chunkCount; k++)
      out += std::string((const char*)e->chunks[k].hash, 32) + std::to_string(e->chunks[k].length);
    out += "\n";
  }
  return out;
}

// What was saved loads to the same entries.
void IndexReadsBack(const SnapshotsIndex& saved, const char* path) {
  SnapshotsIndex again;
  SnapshotsIndex_Initialize(&again);
  SnapshotsIndex_Load(&again, path, saved.server);
  bool same = Describe(again) == Describe(saved) && strcmp(again.last, saved.last) == 0 &&
              again.lastTime == saved.lastTime;
  SnapshotsIndex_Clear(&again);
  if (!same) Mismatch("a saved index reads back differently");
}

void IndexRoundTrip() {
  const char* scratch = SNAPSHOTS_SERVICE_FOLDER "/roundtrip.jsonl";
  SnapshotsIndex index;
  SnapshotsIndex_Initialize(&index);
  SnapshotsIndex_Load(&index, SNAPSHOTS_INDEX_FILE, kServer);
  if (SnapshotsIndex_Save(&index, scratch) == 0) {
    IndexReadsBack(index, scratch);
    std::string first = Read(scratch);
    SnapshotsIndex_Load(&index, scratch, kServer);
    SnapshotsIndex_Save(&index, scratch);
    if (Read(scratch) != first) Mismatch("an index saved again is not the same bytes");
  }
  SnapshotsIndex_Clear(&index);
  unlink(scratch);
}

// ---- what the restore writes ----

std::vector<json_t*> Lines(const char* path) {
  std::vector<json_t*> out;
  std::string text = Read(path);
  if (text == "<missing>") Mismatch("a file of the restore area is missing");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) Mismatch("a line of the restore area has no line feed");
    json_t* j = json_loadb(text.data() + at, end - at, 0, nullptr);
    if (!json_is_object(j)) Mismatch("a line the restore wrote does not read back");
    out.push_back(j);
    at = end + 1;
  }
  return out;
}

void Free(std::vector<json_t*>& v) {
  for (json_t* j : v) json_decref(j);
  v.clear();
}

void JournalReadsBack(const SnapshotsService* s, const char* phase) {
  const SnapshotsRestoreState* r = &s->restore;
  json_t* j = json_loads(Read(SNAPSHOTS_RESTORE_JOURNAL).c_str(), 0, nullptr);
  const char* id = json_string_value(json_object_get(j, "restoreId"));
  const char* snapshot = json_string_value(json_object_get(j, "snapshot"));
  const char* path = json_string_value(json_object_get(j, "path"));
  const char* got = json_string_value(json_object_get(j, "phase"));
  bool same = got != nullptr && strcmp(got, phase) == 0 && id != nullptr && strcmp(id, r->restoreId) == 0 &&
              snapshot != nullptr && strcmp(snapshot, r->snapshot) == 0 && path != nullptr &&
              strcmp(path, r->path) == 0 && json_is_boolean(json_object_get(j, "restart")) &&
              json_is_true(json_object_get(j, "restart")) == (r->restart != 0) &&
              json_equal(json_object_get(j, "paths"), r->snapshotPaths) &&
              json_equal(json_object_get(j, "exclude"), r->snapshotExclude);
  json_decref(j);
  if (!same) Mismatch("the journal does not read back as the restore's state");
}

bool InPage(json_t* page, json_t* line) {
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(page, "files"), i, e) {
    if (json_equal(e, line)) return true;
  }
  return false;
}

std::string Sha(const std::string& bytes) {
  uint8_t d[32];
  char hex[65];
  SnapshotsChunker_Sha256(bytes.data(), (uint32_t)bytes.size(), d);
  SnapshotsChunker_Hex(d, hex);
  return hex;
}

void WrittenReadsBack(SnapshotsService* s, int phase, json_t* page) {
  const SnapshotsRestoreState* r = &s->restore;
  if (phase == SNAPSHOTS_PHASE_STAGE) {
    JournalReadsBack(s, "stage");
    std::vector<json_t*> manifest = Lines(SNAPSHOTS_RESTORE_MANIFEST);
    if (manifest.size() != r->total) Mismatch("the stored manifest does not hold the counted entries");
    for (json_t* e : manifest)
      if (!InPage(page, e)) Mismatch("a stored manifest entry is not the store's entry");
    Free(manifest);
    return;
  }
  if (phase != SNAPSHOTS_PHASE_RESTORE_COMMIT) return;
  JournalReadsBack(s, "commit");
  std::vector<json_t*> manifest = Lines(SNAPSHOTS_RESTORE_MANIFEST);
  std::vector<json_t*> plan = Lines(SNAPSHOTS_RESTORE_PLAN);
  if (plan.size() != manifest.size()) Mismatch("the plan does not hold one line per manifest entry");
  json_int_t staged = 0;
  for (size_t i = 0; i < plan.size(); i++) {
    json_t* e = json_object_get(plan[i], "e");
    if (!json_equal(e, manifest[i])) Mismatch("a plan line's entry is not its manifest entry");
    const char* a = json_string_value(json_object_get(plan[i], "a"));
    if (a == nullptr || (strcmp(a, "u") != 0 && strcmp(a, "m") != 0 && strcmp(a, "w") != 0))
      Mismatch("a plan line has no known action");
    if (strcmp(a, "w") != 0) continue;
    if (json_integer_value(json_object_get(plan[i], "n")) != staged) Mismatch("staged files are not numbered in order");
    json_t* lengths = json_object_get(plan[i], "l");
    if (json_array_size(lengths) != json_array_size(json_object_get(e, "chunks")))
      Mismatch("a plan line's lengths do not match its chunks");
    json_int_t sum = 0;
    size_t k;
    json_t* l;
    json_array_foreach(lengths, k, l) sum += json_integer_value(l);
    std::string bytes = Read(Staged((unsigned)staged));
    if (sum != json_integer_value(json_object_get(e, "size")) || (json_int_t)bytes.size() != sum ||
        Sha(bytes) != json_string_value(json_object_get(e, "sha256")))
      Mismatch("a staged file is not what its plan line says");
    staged++;
  }
  if (staged != (json_int_t)r->stagedCount) Mismatch("the plan names another number of staged files");
  Free(plan);
  Free(manifest);
}

// ---- runs ----

const int kMaxTurns = 100000;

// The service's start on what the card holds, then turns until the job ends.
void StartAndRun(SnapshotsService* s, uint64_t* now, bool committing) {
  SnapshotsService_StartAt(s, *now);
  if (committing != (s->job.kind == SNAPSHOTS_JOB_RESTORE))
    Mismatch(committing ? "a committing journal was not resumed" : "a journal that is not committing was resumed");
  int turns = 0;
  while (s->job.kind == SNAPSHOTS_JOB_RESTORE) {
    if (++turns > kMaxTurns) Mismatch("a resumed restore does not end");
    *now += 10;
    SnapshotsService_Tick(*now);
  }
  if (s->job.kind != SNAPSHOTS_JOB_NONE) Mismatch("another job runs after the restore");
  const SnapshotsRestoreState* r = &s->restore;
  if (committing) {
    if (strcmp(r->state, "done") != 0 && strcmp(r->state, "partial") != 0 && strcmp(r->state, "failed") != 0)
      Mismatch("a resumed restore ended neither done, partial nor failed");
    if (strcmp(r->state, "done") != 0 && r->errorText[0] == '\0') Mismatch("a failed restore says no error");
    if (strcmp(r->state, "done") == 0) IndexReadsBack(s->index, SNAPSHOTS_INDEX_FILE);
  }
  if (r->reader != nullptr || r->writer != nullptr || r->stagedFd >= 0 || r->mirrorWalk != nullptr)
    Mismatch("an ended restore keeps a file or walk open");
  struct stat st;
  if (lstat(SNAPSHOTS_RESTORE_DIR, &st) == 0) Mismatch("a restore area was left behind");
  g_TuvoCore.restartAt = 0;
}

bool Committing(const std::string& journal) {
  json_t* j = json_loads(journal.c_str(), 0, nullptr);
  const char* phase = json_string_value(json_object_get(j, "phase"));
  bool yes = phase != nullptr && strcmp(phase, "commit") == 0;
  json_decref(j);
  return yes;
}

std::string JournalPath(const std::string& journal) {
  json_t* j = json_loads(journal.c_str(), 0, nullptr);
  const char* p = json_string_value(json_object_get(j, "path"));
  std::string out = p != nullptr && SnapshotsPath_Valid(p) ? p : "";
  json_decref(j);
  return out;
}

void Resume(SnapshotsService* s, uint8_t flags, const std::vector<std::string>& parts, uint64_t* now) {
  const std::string& journal = parts[0];
  if (flags & 0x40) {
    // The restore area is a link to a folder beside the card.
    fuzz::restore::Mk(Decoy() + "/area/files/x", "");
    if (symlink((Decoy() + "/area").c_str(), SNAPSHOTS_RESTORE_DIR) != 0) abort();
  }
  if (!journal.empty() || flags & 0x80) fuzz::restore::Mk(SNAPSHOTS_RESTORE_JOURNAL, journal);
  if (parts.size() > 1) fuzz::restore::Mk(SNAPSHOTS_RESTORE_PLAN, parts[1]);
  if (parts.size() > 2 && !parts[2].empty()) fuzz::restore::Mk(SNAPSHOTS_INDEX_FILE, parts[2]);
  for (size_t i = 3; i < parts.size() && i < 7; i++) fuzz::restore::Mk(Staged((unsigned)(i - 3)), parts[i]);
  if (flags & 8) {
    unlink(Staged(0).c_str());
    fuzz::restore::Mk(SNAPSHOTS_RESTORE_FILES "/x", "");
    if (symlink((Decoy() + "/f0").c_str(), Staged(0).c_str()) != 0) abort();
  }
  IndexRoundTrip();
  g_watch = {s, JournalPath(journal)};
  auto before = Tree(false);
  StartAndRun(s, now, Committing(journal) && (flags & 0x40) == 0);
  Compare(before, Tree(false), "a path outside the restored roots changed");
}

void FromManifest(SnapshotsService* s, uint8_t flags, const std::vector<std::string>& parts, uint64_t* now) {
  if (!parts[0].empty()) fuzz::restore::Mk(SNAPSHOTS_INDEX_FILE, parts[0]);
  IndexRoundTrip();
  json_t* page = parts.size() > 1 ? json_loads(parts[1].c_str(), 0, nullptr) : nullptr;
  if (!json_is_object(page)) {
    json_decref(page);
    return;
  }
  std::vector<std::string> chunks(parts.begin() + (parts.size() > 2 ? 2 : parts.size()), parts.end());
  // The service as it runs before the restore: started, its index loaded.
  SnapshotsService_StartAt(s, *now);
  json_t* params = json_pack("{s:s}", "snapshot", kSnapshot);
  if (flags & 0x20) json_object_set_new(params, "path", json_string("a"));
  g_watch = {s, (flags & 0x20) ? "a" : ""};
  auto whole = Tree(true);
  auto before = Tree(false);
  int phase = DriveToCommit(s, params, page, chunks, (flags & 0x40) != 0, now, WrittenReadsBack);
  json_decref(params);
  json_decref(page);
  if (phase != SNAPSHOTS_PHASE_RESTORE_COMMIT) {
    if (s->job.kind != SNAPSHOTS_JOB_NONE) Mismatch("a restore stays in staging");
    if (strcmp(s->restore.state, "failed") != 0) Mismatch("a restore that ended before committing is not failed");
    struct stat st;
    if (lstat(SNAPSHOTS_RESTORE_DIR, &st) == 0) Mismatch("a failed restore left its area");
    Compare(whole, Tree(true), "a restore that failed before committing changed the card");
    SnapshotsService_Stop(s);
    return;
  }
  if (flags & 0x80) {
    *now += 10;
    SnapshotsService_Tick(*now);
  }
  bool committing = s->job.kind == SNAPSHOTS_JOB_RESTORE;
  PowerCut(s);
  StartAndRun(s, now, committing);
  Compare(before, Tree(false), "a path outside the restored roots changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  SnapshotsService* s = StartService();
  uint8_t flags = data[0];
  LocalTree((flags & 4) != 0, (flags & 0x20) != 0 && (flags & 0x10) == 0);
  Configure(s, flags & 3);
  std::vector<std::string> parts;
  size_t start = 1;
  for (size_t i = 1; i <= size; i++) {
    if (i == size || data[i] == 0) {
      parts.emplace_back((const char*)data + start, i - start);
      start = i + 1;
    }
  }
  static uint64_t now = 10000000;
  if (flags & 0x10)
    FromManifest(s, flags, parts, &now);
  else
    Resume(s, flags, parts, &now);
  SnapshotsService_Stop(s);
  s->restore.state[0] = '\0';
  return 0;
}
