// Seeds of the restore target: the index a backup scan of the harness's tree
// writes, manifest pages in the store's form of files chunked as the backup
// chunks them (unchanged, only the mode changed, new content, a file the card
// lacks, a large file of several chunks), and the journal, plan and staged
// files a restore of such a page writes before the power goes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzRestore.h"
#include "FuzzSeeds.h"

namespace {

using namespace fuzz::restore;

const char kTarget[] = "SnapshotsRestore";

void Die(const char* what) {
  fprintf(stderr, "SnapshotsRestore seeds: %s\n", what);
  exit(1);
}

std::string Joined(uint8_t flags, const std::vector<std::string>& parts) {
  std::string s(1, (char)flags);
  for (size_t i = 0; i < parts.size(); i++) s += (i ? std::string(1, '\0') : "") + parts[i];
  return s;
}

// The index of a backup scan of the card, as saved.
std::string ScannedIndex(SnapshotsService* s) {
  SnapshotsIndex index;
  SnapshotsIndex_Initialize(&index);
  snprintf(index.server, sizeof index.server, "%s", kServer);
  SnapshotsScan scan;
  if (SnapshotsIndex_ScanBegin(&index, &scan, s->paths, s->exclude, 0) != 0) Die("no scan");
  while (SnapshotsIndex_ScanStep(&index, &scan, 32, 65536) > 0) {
  }
  SnapshotsIndex_ScanEnd(&scan);
  if (SnapshotsIndex_Save(&index, SNAPSHOTS_INDEX_FILE) != 0) Die("the index was not saved");
  SnapshotsIndex_Clear(&index);
  return Read(SNAPSHOTS_INDEX_FILE);
}

std::string Compact(json_t* j) {
  char* t = json_dumps(j, JSON_COMPACT);
  std::string s = t;
  free(t);
  return s;
}

void Case(SnapshotsService* s, const char* name, int config, const char* roots, bool path, int bigSize) {
  LocalTree(false, false);
  Configure(s, config);
  const std::string index = ScannedIndex(s);
  std::vector<std::string> chunks;
  json_t* files = json_array();
  const int64_t t = 1766000000;
  json_array_append_new(files, Entry("a/f0", "zero", t, 0644, &chunks));           // unchanged
  json_array_append_new(files, Entry("a/sub/f1", "one", t, 0644, &chunks));        // the mode differs
  json_array_append_new(files, Entry("b/g", "gee, restored", t - 60, 0640, &chunks));  // other content
  json_array_append_new(files, Entry("a/new", "not on the card", t, 0600, &chunks));
  std::string big;
  for (int i = 0; i < bigSize; i++) big.push_back((char)('a' + (i * 7 + i / 13) % 26));
  json_array_append_new(files, Entry("b/sub/h", big, t, 0644, &chunks));
  json_array_append_new(files, Entry("a/x.key", "excluded", t, 0644, &chunks));
  json_t* page = json_pack("{s:o,s:[s],s:o,s:n}", "paths", json_loads(roots, 0, nullptr), "exclude", "*.tmp",
                           "files", files, "next");
  std::vector<std::string> parts = {index, Compact(page)};
  parts.insert(parts.end(), chunks.begin(), chunks.end());
  const uint8_t base = (uint8_t)(config | (path ? 0x20 : 0));
  fuzz::WriteSeed(kTarget, (std::string("manifest-") + name).c_str(), Joined(base | 0x10, parts));
  fuzz::WriteSeed(kTarget, (std::string("manifest-commit-turn-") + name).c_str(), Joined(base | 0x90, parts));

  // The same restore up to the commit phase: what a power cut leaves behind.
  uint64_t now = 20000000;
  SnapshotsService_StartAt(s, now);
  json_t* params = json_pack("{s:s}", "snapshot", kSnapshot);
  if (path) json_object_set_new(params, "path", json_string("a"));
  if (DriveToCommit(s, params, page, chunks, false, &now, nullptr) != SNAPSHOTS_PHASE_RESTORE_COMMIT)
    Die(s->restore.errorText);
  json_decref(params);
  json_decref(page);
  // The restore's random id made fixed, so that the seeds are the same every time.
  std::string journal = Read(SNAPSHOTS_RESTORE_JOURNAL);
  size_t at = journal.find(s->restore.restoreId);
  if (at == std::string::npos) Die("the journal holds no restore id");
  journal.replace(at, strlen(s->restore.restoreId), "53bca418-9068-4b33-a815-4c292615f9e3");
  std::vector<std::string> left = {journal, Read(SNAPSHOTS_RESTORE_PLAN), index};
  for (unsigned n = 0; n < s->restore.stagedCount && n < 4; n++) left.push_back(Read(Staged(n)));
  PowerCut(s);
  SnapshotsRestore_Cleanup(s, 1);
  fuzz::WriteSeed(kTarget, (std::string("resume-") + name).c_str(), Joined(base & 3, left));
  fuzz::WriteSeed(kTarget, (std::string("resume-link-") + name).c_str(), Joined((base & 3) | 4 | 8, left));
  fuzz::WriteSeed(kTarget, (std::string("resume-file-for-folder-") + name).c_str(), Joined((base & 3) | 0x20, left));
}

void Write() {
  char old[4096];
  if (getcwd(old, sizeof old) == nullptr) Die("no working folder");
  SnapshotsService* s = StartService();
  Case(s, "all", 0, "[\"a\",\"b\"]", false, 40000);
  Case(s, "path", 0, "[\"a\",\"b\"]", true, 3000);
  Case(s, "wildcard", 1, "[\"a/sub\",\"b/*\"]", false, 3000);
  Case(s, "star", 3, "[\"*\"]", false, 3000);
  std::string journal = "{\"phase\":\"stage\",\"restoreId\":\"x\",\"snapshot\":\"y\"}";
  fuzz::WriteSeed(kTarget, "resume-staging", Joined(0, {journal, "", "", "half"}));
  StopService();
  if (chdir(old) != 0) Die("the working folder is gone");
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
