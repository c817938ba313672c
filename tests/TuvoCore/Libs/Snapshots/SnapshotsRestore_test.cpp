// The restore against the backup-store stand-in, each case in a private mount
// namespace on a tmpfs storage root (the decoy folders behind links are on
// the same tmpfs): start checks, plans, commit and mirror, failures, a
// restore cut off while committing and finished at the next start, and the
// link, set-id and altered-plan guards. Checks inside the namespace are
// collected into its report (no gtest assertions in the child).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Folder/Folder.h"
#include "MountNamespace.h"
#include "Services/Services.h"
#include "Snapshots/SnapshotsService.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "cloud/BackupStoreStandIn.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char* kServer = "5e7e0000-1111-4222-8333-444455556666";

// One storage root inside the namespace with the service and the store.
struct World {
  std::string* report;
  int failures = 0;
  SnapshotsService* s = nullptr;
  BackupStoreStandIn* store = nullptr;
  uint64_t now = 10000000;

  void Check(bool ok, int line, const std::string& what) {
    if (ok) return;
    failures++;
    *report += "line " + std::to_string(line) + ": " + what + "\n";
  }
  static void Mk(const std::string& rel, const std::string& bytes) {
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) mkdir(rel.substr(0, i).c_str(), 0755);
    WriteFile(rel, bytes);
  }
  static std::string Read(const std::string& rel) {
    std::string b;
    if (!ReadFile(rel, &b)) return "<missing>";
    return b;
  }
  void Boot(const std::string& app) {
    SnapshotsService_Initialize();
    s = g_SnapshotsService;
    store->Attach(&s->client);
    json_t* j = json_loads(app.c_str(), 0, nullptr);
    Service_SetConfig(s->service, j);
    SnapshotsService_StartAt(s, now);
  }
  void Shutdown() {
    store->Detach();
    SnapshotsService_Dispose();
    s = nullptr;
  }
  void Turn() {
    SnapshotsService_Tick(now);
    store->Poll();
    now += 10;
  }
  bool Run(int turns = 200000) {
    for (int i = 0; i < turns; i++) {
      Turn();
      if (s->job.kind == SNAPSHOTS_JOB_NONE) return true;
    }
    return false;
  }
  int Call(const std::string& method, const std::string& params, std::string* out = nullptr) {
    json_t* p = json_loads(params.c_str(), 0, nullptr);
    json_t* o = nullptr;
    int r = SnapshotsService_Call(method.c_str(), p, &o, now);
    if (out != nullptr) {
      char* t = o != nullptr ? json_dumps(o, JSON_COMPACT) : nullptr;
      *out = t != nullptr ? t : "";
      free(t);
    }
    json_decref(p);
    json_decref(o);
    return r;
  }
  bool Backup() { return Call("snapshotNow", "{}") == 0 && Run() && !s->lastError.set; }
  std::string Restore(const std::string& params) {
    std::string out;
    int r = Call("restore", params, &out);
    if (r != 0) return "code " + std::to_string(r);
    Run();
    return s->restore.state;
  }
  std::string Status() {
    std::string out;
    Call("restoreStatus", "{}", &out);
    return out;
  }
  std::vector<std::string> PlanActions() {
    std::vector<std::string> out;
    std::ifstream in(SNAPSHOTS_RESTORE_PLAN);
    for (std::string l; std::getline(in, l);) {
      json_t* j = json_loads(l.c_str(), 0, nullptr);
      out.push_back(std::string(json_string_value(json_object_get(j, "a"))) + ":" +
                    json_string_value(json_object_get(json_object_get(j, "e"), "path")));
      json_decref(j);
    }
    return out;
  }
};

#define CHECK(w, cond) (w).Check((cond), __LINE__, #cond)
template <typename T>
std::string ToText(const T& v) {
  std::ostringstream o;
  o << v;
  std::string s = o.str();
  return s.size() > 80 ? s.substr(0, 80) + "..." : s;
}
// Each side is evaluated once.
#define CHECK_EQ(w, a, b)                                                                                   \
  do {                                                                                                      \
    auto a_ = (a);                                                                                          \
    auto b_ = (b);                                                                                          \
    (w).Check(a_ == b_, __LINE__, std::string(#a " == " #b ": ") + ToText(a_) + " vs " + ToText(b_));       \
  } while (0)

std::string App(const std::string& paths, const std::string& exclude = "[]") {
  return std::string("{\"paths\":") + paths + ",\"exclude\":" + exclude + ",\"server\":\"" + kServer + "\"}";
}

// Runs body in a private mount namespace with a tmpfs storage root.
void InNamespace(const std::function<void(World&)>& body) {
  TempDir root;
  auto result = RunInPrivateMountNamespace([&](std::string* report) -> int {
    if (MountTmpfs(root.path(), 256u << 20) != 0 || chdir(root.path().c_str()) != 0) {
      *report = "no tmpfs";
      return 2;
    }
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = json_pack("{s:s}", "name", "VQX01");
    g_SystemTimeMS_IsSet = 1;
    StateMachineWorker_Initialize();
    Services_InitializeGlobal();
    BackupStoreStandIn store;
    World w;
    w.report = report;
    w.store = &store;
    body(w);
    if (w.s != nullptr) w.Shutdown();
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    return w.failures == 0 ? 0 : 1;
  });
  if (!result.started) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, result.status) << result.report;
}

TEST(SnapshotsRestoreTest, StartChecksAndStates) {
  InNamespace([](World& w) {
    w.Boot(std::string("{\"paths\":[\"a\"],\"server\":\"\"}"));
    CHECK_EQ(w, -2, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}"));
    w.Shutdown();
    World::Mk("a/f", "one");
    w.Boot(App("[\"a\"]", "[\"skip/\"]"));
    CHECK(w, w.Backup());
    CHECK(w, w.Status().find("\"state\":\"idle\"") != std::string::npos);
    CHECK(w, w.Status().find("\"error\":null") != std::string::npos);
    struct Case {
      const char* params;
      int code;
    } cases[] = {
        {"{\"snapshot\":\"20261227T00001Z\"}", -1},                             // 15 characters
        {"{\"snapshot\":\"20261227t000001Z\"}", -1},                            // lower case
        {"{\"snapshot\":\"20261227T000001Z\",\"path\":\"a/*\"}", -1},          // wildcard
        {"{\"snapshot\":\"20261227T000001Z\",\"path\":7}", -1},
        {"{\"snapshot\":\"20261227T000001Z\",\"restart\":\"yes\"}", -1},
        {"{\"snapshot\":\"20261227T000001Z\",\"path\":\"a/k.key\"}", -4},      // excluded
        {"{\"snapshot\":\"20261227T000001Z\",\"path\":\"a/skip\"}", -4},       // excluded folder
        {"{\"snapshot\":\"20261227T000001Z\",\"path\":\"elsewhere\"}", -4},    // not selected
    };
    for (const Case& c : cases) CHECK_EQ(w, c.code, w.Call("restore", c.params));
    std::string out;
    CHECK_EQ(w, 0, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}", &out));
    CHECK(w, out.find("{\"started\":true,\"restoreId\":\"") == 0);
    CHECK_EQ(w, -3, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}"));
    std::vector<std::string> states;
    for (int i = 0; i < 100000 && w.s->job.kind != SNAPSHOTS_JOB_NONE; i++) {
      w.Turn();
      if (states.empty() || states.back() != w.s->restore.state) states.push_back(w.s->restore.state);
    }
    std::string seq;
    for (auto& s : states) seq += s + " ";
    CHECK_EQ(w, std::string("manifest staging committing done "), seq);
    std::string st = w.Status();
    CHECK(w, st.find("\"files\":{\"total\":1,\"done\":1,\"unchanged\":1,\"written\":0,\"deleted\":0}") != std::string::npos);
    CHECK(w, st.find("\"restartAt\":null") != std::string::npos);
    CHECK(w, !Folder_Exists(SNAPSHOTS_RESTORE_DIR));
  });
}

TEST(SnapshotsRestoreTest, PlansUseLocalChunksAndFetchTheRest) {
  InNamespace([](World& w) {
    std::string big(40000, 'r');
    World::Mk("a/same", "same content");
    World::Mk("a/mode", "mode content");
    World::Mk("a/orig", big);
    World::Mk("a/copy", big);
    World::Mk("a/changed", std::string(20000, 'c'));
    w.Boot(App("[\"a\"]"));
    CHECK(w, w.Backup());  // 20261227T000001Z
    // Identical card: only "u" lines, nothing fetched or removed; the plan is
    // looked at by stopping before the area goes.
    CHECK_EQ(w, std::string("done"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    CHECK_EQ(w, 0u, w.store->Count("get"));
    CHECK_EQ(w, 5u, w.s->restore.unchanged);
    CHECK_EQ(w, 0u, w.s->restore.deleted);
    CHECK_EQ(w, 0u, w.s->restore.written);
    // Then: a mode changed and backed up, a copy and a file rewritten and backed up.
    chmod("a/mode", 0600);
    World::Mk("a/copy", "short now");
    World::Mk("a/changed", std::string(20001, 'd'));  // another size: the scan sees the change
    CHECK(w, w.Backup());  // 20261227T000002Z
    w.store->ClearRequests();
    CHECK_EQ(w, std::string("done"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    struct stat st;
    stat("a/mode", &st);
    CHECK_EQ(w, 0644u, (unsigned)(st.st_mode & 0777));
    CHECK_EQ(w, big, World::Read("a/copy"));
    CHECK_EQ(w, std::string(20000, 'c'), World::Read("a/changed"));
    CHECK_EQ(w, (uint64_t)40000, w.s->restore.reused);   // a/copy from a/orig's chunks
    CHECK_EQ(w, (uint64_t)20000, w.s->restore.fetched);  // a/changed from the store
    CHECK_EQ(w, 1u, w.store->Count("get"));
    CHECK_EQ(w, 3u, w.s->restore.written);  // mode ("m"), copy and changed ("w")
    // The restored files are uncommitted in the index, and a backup is due in a minute.
    SnapshotsIndexEntry* e = SnapshotsIndex_Find(&w.s->index, "a/changed", nullptr);
    CHECK(w, e != nullptr && !e->committed && e->hashed);
    CHECK_EQ(w, w.now + 60000 - 10, w.s->nextBackupAt);
  });
}

TEST(SnapshotsRestoreTest, CommitAndMirror) {
  InNamespace([](World& w) {
    World::Mk("a/d", "was a file");
    World::Mk("a/keep", "kept");
    World::Mk("b/outside", "not restored");
    w.Boot(App("[\"a\",\"b\"]"));
    CHECK(w, w.Backup());
    World::Mk("a/extra", "goes");
    World::Mk("a/sub/extra2", "goes too");
    World::Mk("a/x.key", "excluded, stays");
    World::Mk("b/new", "outside the restored path");
    CHECK_EQ(w, std::string("done"), w.Restore("{\"snapshot\":\"20261227T000001Z\",\"path\":\"a\",\"restart\":true}"));
    CHECK(w, !FileExists("a/extra"));
    CHECK(w, !FileExists("a/sub"));
    CHECK_EQ(w, std::string("excluded, stays"), World::Read("a/x.key"));
    CHECK_EQ(w, std::string("outside the restored path"), World::Read("b/new"));
    CHECK(w, FileExists(SNAPSHOTS_SERVICE_FOLDER "/config.json"));
    CHECK(w, w.s->restore.restartAt != 0);
    CHECK(w, g_TuvoCore.restartAt != 0);
    CHECK(w, w.Status().find("\"restartAt\":null") == std::string::npos);
    // A folder where the snapshot has a file: replaced, but an excluded file inside it stays,
    // so the file cannot be moved in and the restore ends "partial".
    unlink("a/d");
    World::Mk("a/d/plain", "x");
    CHECK_EQ(w, std::string("done"), w.Restore("{\"snapshot\":\"20261227T000001Z\",\"path\":\"a\"}"));
    CHECK_EQ(w, std::string("was a file"), World::Read("a/d"));
    unlink("a/d");
    World::Mk("a/d/plain", "x");
    World::Mk("a/d/secret.key", "stays");
    CHECK_EQ(w, std::string("partial"), w.Restore("{\"snapshot\":\"20261227T000001Z\",\"path\":\"a\"}"));
    CHECK_EQ(w, std::string("stays"), World::Read("a/d/secret.key"));
    CHECK(w, !FileExists("a/d/plain"));
    CHECK(w, w.Status().find("renaming a restored file into place failed") != std::string::npos);
  });
}

// Every file below the storage root (the service folder left out), with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir = ".") {
  std::map<std::string, std::string> out;
  std::string list;
  RunCommand("cd '" + dir + "' && find . -path ./apps -prune -o -type f -print -o -type l -print | sort", &list);
  std::istringstream in(list);
  for (std::string p; std::getline(in, p);) {
    std::string b;
    ReadFile(dir + "/" + p, &b);
    struct stat st;
    lstat((dir + "/" + p).c_str(), &st);
    out[p] = b + "|" + std::to_string(st.st_mode);
  }
  return out;
}

TEST(SnapshotsRestoreTest, FailuresLeaveTheCardAsItWas) {
  InNamespace([](World& w) {
    World::Mk("a/f", std::string(30000, 'f'));
    World::Mk("a/g", "g");
    w.Boot(App("[\"a\"]"));
    CHECK(w, w.Backup());
    World::Mk("a/f", std::string(30000, 'x'));  // forces a "get"
    SnapshotsIndexEntry* e = SnapshotsIndex_Find(&w.s->index, "a/f", nullptr);
    e->changed = 1;
    World::Mk("a/extra", "stays on failure");
    auto before = Tree();
    w.store->wrongDigest = true;
    CHECK_EQ(w, std::string("failed"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    CHECK(w, w.Status().find("a chunk from the server does not match its id") != std::string::npos);
    CHECK(w, Tree() == before);
    CHECK(w, !Folder_Exists(SNAPSHOTS_RESTORE_DIR));
    w.store->wrongDigest = false;
    w.store->badEntry = true;
    CHECK_EQ(w, std::string("failed"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    CHECK_EQ(w, -1, w.s->restore.errorCode);
    CHECK(w, w.Status().find("the server sent a malformed manifest entry") != std::string::npos);
    w.store->badEntry = false;
    w.store->Override("manifest", -4);
    CHECK_EQ(w, std::string("failed"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    CHECK_EQ(w, -4, w.s->restore.errorCode);
    CHECK(w, w.Status().find("\"text\":\"server: snapshot not found\"") != std::string::npos);
    CHECK(w, Tree() == before);
    // A page offset beyond 32 bits would wrap to 4 and walk the pages again.
    w.store->Override("manifest", 0, "{\"paths\":[\"a\"],\"exclude\":[],\"files\":[],\"next\":4294967300}");
    CHECK_EQ(w, std::string("failed"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    CHECK(w, w.Status().find("the server sent a manifest offset beyond 32 bits") != std::string::npos);
    CHECK(w, Tree() == before);
    // A stop while staging removes the area.
    CHECK_EQ(w, 0, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}"));
    for (int i = 0; i < 10000 && w.s->job.phase != SNAPSHOTS_PHASE_STAGE; i++) w.Turn();
    SnapshotsService_Stop(w.s);
    CHECK_EQ(w, std::string("failed"), std::string(w.s->restore.state));
    CHECK(w, w.Status().find("the service was stopped") != std::string::npos);
    CHECK(w, !Folder_Exists(SNAPSHOTS_RESTORE_DIR));
    CHECK(w, Tree() == before);
  });
}

TEST(SnapshotsRestoreTest, ACutCommitIsFinishedAtTheNextStart) {
  for (int cut : {0, 1, 3}) {
    SCOPED_TRACE(cut);
    InNamespace([cut](World& w) {
      for (int i = 0; i < 40; i++) World::Mk("a/f" + std::to_string(i), "content " + std::to_string(i));
      w.Boot(App("[\"a\"]"));
      CHECK(w, w.Backup());
      for (int i = 0; i < 40; i += 2) World::Mk("a/f" + std::to_string(i), "edited " + std::to_string(i));
      for (int i = 0; i < 40; i += 2) SnapshotsIndex_Find(&w.s->index, ("a/f" + std::to_string(i)).c_str(), nullptr)->changed = 1;
      World::Mk("a/extra", "extra");
      std::string expected;
      for (int i = 0; i < 40; i++) expected += World::Read("a/f" + std::to_string(i)) == "" ? "" : "content " + std::to_string(i) + ";";
      CHECK_EQ(w, 0, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}"));
      for (int i = 0; i < 100000 && w.s->job.phase != SNAPSHOTS_PHASE_RESTORE_COMMIT; i++) w.Turn();
      for (int i = 0; i < cut; i++) w.Turn();  // some commit turns (16 lines each)
      CHECK(w, World::Read(SNAPSHOTS_RESTORE_JOURNAL).find("\"phase\":\"commit\"") != std::string::npos);
      // The power goes: nothing more runs, the next start finds the journal.
      w.store->Detach();
      w.s->job.kind = SNAPSHOTS_JOB_NONE;  // the cut process left no job behind
      SnapshotsRestore_Cleanup(w.s, 0);
      SnapshotsService_Dispose();
      w.s = nullptr;
      w.Boot(App("[\"a\"]"));
      CHECK(w, w.s->job.kind == SNAPSHOTS_JOB_RESTORE && w.s->job.phase == SNAPSHOTS_PHASE_RESTORE_COMMIT);
      CHECK(w, w.Run());
      CHECK_EQ(w, std::string("done"), std::string(w.s->restore.state));
      std::string got;
      for (int i = 0; i < 40; i++) got += World::Read("a/f" + std::to_string(i)) + ";";
      CHECK_EQ(w, expected, got);
      CHECK(w, !FileExists("a/extra"));
      CHECK(w, !Folder_Exists(SNAPSHOTS_RESTORE_DIR));
      SnapshotsIndexEntry* e = SnapshotsIndex_Find(&w.s->index, "a/f0", nullptr);
      CHECK(w, e != nullptr && !e->committed && e->hashed);
    });
  }
}

// A card altered between the power cut and the next start: the staged
// files, the area itself or the plan are not what the restore left.
TEST(SnapshotsRestoreTest, AnAlteredAreaIsResumedWithoutLeavingTheRoots) {
  enum Alter { kStagedLink, kStagedSize, kLinkInArea, kAreaIsLink, kEmptyPlan, kJournalLink, kPlanLink };
  for (Alter alter : {kStagedLink, kStagedSize, kLinkInArea, kAreaIsLink, kEmptyPlan, kJournalLink, kPlanLink}) {
    SCOPED_TRACE(alter);
    TempDir outside;  // beyond the storage root: a real copy of the area's file is moved here
    const std::string moved = outside.path() + "/moved";
    InNamespace([alter, &moved](World& w) {
      for (int i = 0; i < 4; i++) World::Mk("a/f" + std::to_string(i), "content " + std::to_string(i));
      World::Mk("decoy/f", "outside the roots");
      w.Boot(App("[\"a\"]"));
      CHECK(w, w.Backup());
      for (int i = 0; i < 4; i++) {
        World::Mk("a/f" + std::to_string(i), "edited " + std::to_string(i));
        SnapshotsIndex_Find(&w.s->index, ("a/f" + std::to_string(i)).c_str(), nullptr)->changed = 1;
      }
      CHECK_EQ(w, 0, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}"));
      for (int i = 0; i < 100000 && w.s->job.phase != SNAPSHOTS_PHASE_RESTORE_COMMIT; i++) w.Turn();
      std::string target;  // the path staged file 0 goes to
      for (const std::string& a : w.PlanActions())
        if (a.compare(0, 2, "w:") == 0 && target.empty()) target = a.substr(2);
      CHECK(w, !target.empty());
      w.store->Detach();
      w.s->job.kind = SNAPSHOTS_JOB_NONE;
      SnapshotsRestore_Cleanup(w.s, 0);
      SnapshotsService_Dispose();
      w.s = nullptr;
      const std::string staged0 = SNAPSHOTS_RESTORE_FILES "/0";
      switch (alter) {
        case kStagedLink:
          unlink(staged0.c_str());
          CHECK(w, symlink("../../../../decoy/f", staged0.c_str()) == 0);
          break;
        case kStagedSize:
          World::Mk(staged0, World::Read(staged0) + "+");
          break;
        case kLinkInArea:
          CHECK(w, symlink("../../../../decoy", SNAPSHOTS_RESTORE_FILES "/junk") == 0);
          CHECK(w, mkfifo(SNAPSHOTS_RESTORE_DIR "/pipe", 0600) == 0);
          World::Mk(SNAPSHOTS_RESTORE_FILES "/odd\\name", "");
          break;
        case kAreaIsLink:
          CHECK(w, rename(SNAPSHOTS_RESTORE_DIR, "decoy/area") == 0);
          CHECK(w, symlink("../../decoy/area", SNAPSHOTS_RESTORE_DIR) == 0);
          break;
        case kEmptyPlan:
          World::Mk(SNAPSHOTS_RESTORE_PLAN, "");
          break;
        case kJournalLink:
        case kPlanLink: {
          const char* name = alter == kJournalLink ? SNAPSHOTS_RESTORE_JOURNAL : SNAPSHOTS_RESTORE_PLAN;
          WriteFile(moved, World::Read(name));
          unlink(name);
          CHECK(w, symlink(moved.c_str(), name) == 0);
          break;
        }
      }
      const std::string movedBefore = World::Read(moved);
      w.Boot(App("[\"a\"]"));
      CHECK(w, w.Run());
      struct stat st;
      CHECK(w, lstat(SNAPSHOTS_RESTORE_DIR, &st) != 0);
      CHECK_EQ(w, std::string("outside the roots"), World::Read("decoy/f"));
      CHECK(w, lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode));
      std::string state = w.s->restore.state;
      switch (alter) {
        case kStagedLink:
          CHECK_EQ(w, std::string("partial"), state);
          CHECK(w, w.Status().find("a staged file is missing") != std::string::npos);
          break;
        case kStagedSize: {
          CHECK_EQ(w, std::string("done"), state);
          // Its chunks describe other content: hashed again by the next scan.
          SnapshotsIndexEntry* e = SnapshotsIndex_Find(&w.s->index, target.c_str(), nullptr);
          CHECK(w, e != nullptr && !e->hashed);
          break;
        }
        case kLinkInArea:
        case kEmptyPlan:
          CHECK_EQ(w, std::string("done"), state);
          break;
        case kJournalLink:
        case kPlanLink:
          // As with no journal or no plan: nothing committed from what the link leads to.
          CHECK_EQ(w, std::string(alter == kJournalLink ? "idle" : "failed"), state);
          CHECK_EQ(w, std::string("edited 0"), World::Read("a/f0"));
          CHECK_EQ(w, movedBefore, World::Read(moved));
          CHECK(w, movedBefore.size() > 0);
          break;
        case kAreaIsLink:
          // Never resumed from wherever the link points, and nothing removed there.
          CHECK(w, w.s->job.kind == SNAPSHOTS_JOB_NONE);
          CHECK(w, World::Read("decoy/area/restore.json").find("\"phase\":\"commit\"") != std::string::npos);
          CHECK(w, FileExists("decoy/area/plan.jsonl"));
          break;
      }
    });
  }
}

TEST(SnapshotsRestoreTest, AStagingJournalIsDiscarded) {
  InNamespace([](World& w) {
    World::Mk(SNAPSHOTS_RESTORE_JOURNAL, "{\"phase\":\"stage\",\"restoreId\":\"x\",\"snapshot\":\"y\"}");
    World::Mk(SNAPSHOTS_RESTORE_FILES "/0", "half");
    w.Boot(App("[\"a\"]"));
    CHECK(w, w.s->job.kind == SNAPSHOTS_JOB_NONE);
    CHECK(w, !Folder_Exists(SNAPSHOTS_RESTORE_DIR));
  });
}

TEST(SnapshotsRestoreTest, LinksSetIdBitsAndAlteredPlansAreRefused) {
  InNamespace([](World& w) {
    World::Mk("a/b/f", "real");
    World::Mk("a/b/suid", "tool");
    chmod("a/b/suid", 04755);
    World::Mk("c/f", "c");
    w.Boot(App("[\"a/b\",\"c\"]"));
    CHECK(w, w.Backup());
    // "a" becomes a link to a decoy folder that also has b/f.
    World::Mk("decoy/b/f", "decoy");
    World::Mk("decoy/b/other", "decoy other");
    auto decoy = Tree("decoy");
    RunCommand("rm -rf a && ln -s \"$PWD/decoy\" a");
    CHECK_EQ(w, std::string("done"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    CHECK(w, Tree("decoy") == decoy);
    // Set-id bits from the store are never applied.
    RunCommand("rm -f a && mkdir -p a/b");
    CHECK_EQ(w, std::string("done"), w.Restore("{\"snapshot\":\"20261227T000001Z\"}"));
    struct stat st;
    CHECK(w, stat("a/b/suid", &st) == 0);
    CHECK_EQ(w, 0755u, (unsigned)(st.st_mode & 07777));
    // A plan altered on the card before the next start: paths outside the
    // scope or excluded are skipped when the commit is resumed.
    unlink("c/f");
    CHECK_EQ(w, 0, w.Call("restore", "{\"snapshot\":\"20261227T000001Z\"}"));
    for (int i = 0; i < 100000 && w.s->job.phase != SNAPSHOTS_PHASE_RESTORE_COMMIT; i++) w.Turn();
    std::string plan = World::Read(SNAPSHOTS_RESTORE_PLAN);
    size_t at = plan.find("\"path\":\"c/f\"");
    CHECK(w, at != std::string::npos);
    std::string evil = plan;
    for (const char* p : {"evil/f", "c/g.key"}) {
      std::string line = plan.substr(plan.rfind('\n', at) == std::string::npos ? 0 : plan.rfind('\n', at) + 1);
      line = line.substr(0, line.find('\n') + 1);
      size_t q = line.find("c/f");
      evil += line.substr(0, q) + p + line.substr(q + 3);
    }
    w.store->Detach();
    w.s->job.kind = SNAPSHOTS_JOB_NONE;
    SnapshotsRestore_Cleanup(w.s, 0);
    SnapshotsService_Dispose();
    w.s = nullptr;
    World::Mk(SNAPSHOTS_RESTORE_PLAN, evil);
    w.Boot(App("[\"a/b\",\"c\"]"));
    CHECK(w, w.Run());
    CHECK_EQ(w, std::string("done"), std::string(w.s->restore.state));
    CHECK_EQ(w, std::string("c"), World::Read("c/f"));
    CHECK(w, !FileExists("evil/f"));
    CHECK(w, !FileExists("c/g.key"));
  });
}

}  // namespace
