// The commit journal under power loss: a forked child fails, or is killed at,
// every file-system step of a commit with two puts and a remove; reopening
// shows the old state (before ".journal") or the new one (after), with no
// scratch file left. Also malformed journals and the description's scratch copy.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "DeviceCalendar/DeviceCalendar.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kId = "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b";

std::string Ics(const std::string& uid, const std::string& summary) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20250301T100000Z\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
}

struct Steps {
  int count = 0;
  int at = 0;      // the step to act on (1-based), 0 none
  int kill = 0;    // SIGKILL there instead of failing it
  std::string journalAt;  // the step that renamed the journal into place
};

int OnStep(void* context, const char* step, const char* path) {
  Steps* s = (Steps*)context;
  s->count++;
  if (std::string(step) == "rename" && std::string(path).find("/.journal") != std::string::npos)
    s->journalAt = std::to_string(s->count);
  if (s->count != s->at) return 0;
  if (s->kill) raise(SIGKILL);
  return 1;
}

class DeviceCalendarJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    folder_ = std::string("calendars/") + kId;
  }
  void TearDown() override {
    DeviceCalendar_SetStepHook(NULL, NULL);
    EXPECT_EQ(0, chdir(old_.c_str()));
  }
  std::string Path(const std::string& n) { return dir_.file(folder_ + "/" + n); }
  std::string Read(const std::string& n) {
    std::string s;
    return ReadFile(Path(n), &s) ? s : "<missing>";
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    DIR* d = opendir(Path("").c_str());
    if (d == NULL) return out;
    for (dirent* e; (e = readdir(d)) != NULL;)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
    return out;
  }
  // The starting state: a.ics, b.ics and c.ics at revision 1.
  void Seed() {
    DeviceCalendar* c = NULL;
    ASSERT_EQ(0, DeviceCalendar_Open(kId, NULL, 1000, &c));
    std::string a = Ics("a", "old"), b = Ics("b", "old"), cc = Ics("c", "old");
    DeviceCalendarOp ops[] = {{1, "a.ics", a.data(), (uint32_t)a.size(), NULL},
                              {1, "b.ics", b.data(), (uint32_t)b.size(), NULL},
                              {1, "c.ics", cc.data(), (uint32_t)cc.size(), NULL}};
    ASSERT_EQ(0, DeviceCalendar_Commit(c, ops, 3, "seed", 0, 0, 0, NULL, NULL));
    DeviceCalendar_Dispose(c);
  }
  // Two puts (a changed, d new) and a remove (c), in this process.
  int Change(Steps* steps) {
    DeviceCalendar* c = NULL;
    if (DeviceCalendar_Open(kId, NULL, 1000, &c) != 0) return 100;
    std::string a = Ics("a", "new"), d = Ics("d", "new");
    DeviceCalendarOp ops[] = {{1, "a.ics", a.data(), (uint32_t)a.size(), NULL},
                              {1, "d.ics", d.data(), (uint32_t)d.size(), NULL},
                              {2, "c.ics", NULL, 0, NULL}};
    DeviceCalendar_SetStepHook(OnStep, steps);
    int r = DeviceCalendar_Commit(c, ops, 3, "change", 0, 0, 0, NULL, NULL);
    DeviceCalendar_SetStepHook(NULL, NULL);
    DeviceCalendar_Dispose(c);
    return r;
  }

  TempDir dir_;
  std::string old_;
  std::string folder_;
};

TEST_F(DeviceCalendarJournal, EveryStepFailedOrKilledLeavesOldOrNewState) {
  Seed();
  std::string seeded = Read("calendar.json");
  // A clean run counts the steps: .t0, .t1, .tcal, .jtmp, the journal rename,
  // three renames, one remove and the journal's removal.
  Steps count;
  {
    TempDir copy;
    ASSERT_EQ(0, RunCommand("cp -a " + dir_.path() + "/calendars " + copy.path() + "/"));
    ASSERT_EQ(0, Change(&count));
    std::string newDescription = Read("calendar.json");
    ASSERT_EQ(0, RunCommand("rm -rf " + dir_.path() + "/calendars && cp -a " + copy.path() + "/calendars " +
                            dir_.path() + "/"));
    EXPECT_NE(std::string::npos, newDescription.find("\"revision\": 2"));
  }
  ASSERT_EQ(10, count.count);
  ASSERT_EQ("5", count.journalAt);
  const std::set<std::string> oldFiles = {"a.ics", "b.ics", "c.ics", "calendar.json"};
  const std::set<std::string> newFiles = {"a.ics", "b.ics", "d.ics", "calendar.json"};
  TempDir pristine;
  ASSERT_EQ(0, RunCommand("cp -a " + dir_.path() + "/calendars " + pristine.path() + "/"));
  for (int kill = 0; kill <= 1; kill++) {
    for (int n = 1; n <= count.count; n++) {
      SCOPED_TRACE((kill ? "killed at step " : "failed step ") + std::to_string(n));
      ASSERT_EQ(0, RunCommand("rm -rf " + dir_.path() + "/calendars && cp -a " + pristine.path() + "/calendars " +
                              dir_.path() + "/"));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        Steps s;
        s.at = n;
        s.kill = kill;
        int r = Change(&s);
        _exit(r == 0 ? 0 : (r < 0 ? -r : r) & 0x7F);
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      if (kill) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        // Before the journal is in place the commit fails; after it, it counts as done.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(n <= 5 ? 7 : 0, WEXITSTATUS(status));
      }
      DeviceCalendar* c = NULL;
      ASSERT_EQ(0, DeviceCalendar_Open(kId, NULL, 1000, &c));
      // Failing or killing step 5 stops the journal's own rename: not decided.
      bool decided = n > 5;
      EXPECT_EQ(decided ? newFiles : oldFiles, Files());
      EXPECT_EQ(decided ? 2u : 1u, c->revision);
      EXPECT_EQ(decided ? Ics("a", "new") : Ics("a", "old"), Read("a.ics"));
      if (!decided) {
        EXPECT_EQ(seeded, Read("calendar.json"));
      }
      EXPECT_EQ(decided ? 0 : -2, DeviceCalendar_FindTx(c, "change", NULL));
      EXPECT_EQ(decided, DeviceCalendar_Find(c, "c.ics") < 0);
      DeviceCalendar_Dispose(c);
    }
  }
}

TEST_F(DeviceCalendarJournal, UnfinishedJournalStaysPendingAndIsFinishedFirst) {
  Seed();
  DeviceCalendar* c = NULL;
  ASSERT_EQ(0, DeviceCalendar_Open(kId, NULL, 1000, &c));
  // Fail the journal's removal in the apply and in its retry.
  struct Fail {
    static int Hook(void*, const char* step, const char* path) {
      return std::string(step) == "remove" && std::string(path).find("/.journal") != std::string::npos;
    }
  };
  std::string a = Ics("a", "new");
  DeviceCalendarOp op{1, "a.ics", a.data(), (uint32_t)a.size(), NULL};
  DeviceCalendar_SetStepHook(Fail::Hook, NULL);
  EXPECT_EQ(0, DeviceCalendar_Commit(c, &op, 1, "tx", 0, 0, 0, NULL, NULL));
  EXPECT_EQ(1, c->journalPending);
  EXPECT_TRUE(FileExists(Path(".journal")));
  // While it keeps failing, every operation answers -7.
  char* text = NULL;
  uint32_t length = 0;
  EXPECT_EQ(-7, DeviceCalendar_ReadFile(c, 0, &text, &length));
  EXPECT_EQ(-7, DeviceCalendar_Commit(c, &op, 1, "tx2", 0, 0, 0, NULL, NULL));
  DeviceCalendar_SetStepHook(NULL, NULL);
  EXPECT_EQ(0, DeviceCalendar_FinishJournal(c));
  EXPECT_EQ(0, c->journalPending);
  EXPECT_FALSE(FileExists(Path(".journal")));
  EXPECT_EQ(2u, c->revision);
  EXPECT_EQ(a, Read("a.ics"));
  // A seal started while a journal is in place fails and changes nothing.
  ASSERT_TRUE(WriteFile(Path(".journal"), "{\"renames\":[],\"removes\":[]}"));
  json_t* j = json_pack("{s:[],s:[]}", "renames", "removes");
  int decided = 1;
  EXPECT_EQ(-7, DeviceCalendar_Seal(c, 0, "{}", j, &decided));
  EXPECT_EQ(0, decided);
  json_decref(j);
  EXPECT_EQ((std::set<std::string>{".journal", "a.ics", "b.ics", "c.ics", "calendar.json"}), Files());
  // A journal this record did not write is finished before a commit.
  EXPECT_EQ(0, DeviceCalendar_Commit(c, &op, 1, "tx3", 0, 0, 0, NULL, NULL));
  EXPECT_FALSE(FileExists(Path(".journal")));
  DeviceCalendar_Dispose(c);
}

TEST_F(DeviceCalendarJournal, MalformedJournalsAreRemovedUntouched) {
  Seed();
  std::string description = Read("calendar.json");
  const char* journals[] = {
      "{\"txid\":null,\"revision\":5,\"renames\":[[\"calendar.json\",\"a.ics\"]],\"removes\":[]}",
      "{\"txid\":null,\"revision\":5,\"renames\":[[\".t0\",\"b.ics\"]],\"removes\":[\"calendar.json\"]}",
      "{\"txid\":null,\"revision\":5,\"renames\":[[\".t0\",\"../x.ics\"]],\"removes\":[]}",
      "{\"txid\":null,\"revision\":5,\"renames\":[[\".t1234567\",\"b.ics\"]],\"removes\":[]}",
      "{\"txid\":null,\"revision\":5,\"renames\":[]}",
      "not json at all",
  };
  for (const char* j : journals) {
    SCOPED_TRACE(j);
    ASSERT_TRUE(WriteFile(Path(".journal"), j));
    ASSERT_TRUE(WriteFile(Path(".t0"), "scratch"));
    ASSERT_EQ(0, DeviceCalendar_Recover(kId));
    EXPECT_EQ((std::set<std::string>{"a.ics", "b.ics", "c.ics", "calendar.json"}), Files());
    EXPECT_EQ(description, Read("calendar.json"));
    EXPECT_EQ(Ics("b", "old"), Read("b.ics"));
  }
  // The same journal applied twice gives the same files.
  ASSERT_TRUE(WriteFile(Path(".t0"), "new b"));
  json_t* j = json_loads("{\"renames\":[[\".t0\",\"b.ics\"]],\"removes\":[\"c.ics\"]}", 0, NULL);
  ASSERT_TRUE(WriteFile(Path(".journal"), "x"));
  EXPECT_EQ(0, DeviceCalendar_ApplyJournal(folder_.c_str(), j));
  ASSERT_TRUE(WriteFile(Path(".journal"), "x"));
  EXPECT_EQ(0, DeviceCalendar_ApplyJournal(folder_.c_str(), j));
  json_decref(j);
  EXPECT_EQ((std::set<std::string>{"a.ics", "b.ics", "calendar.json"}), Files());
  EXPECT_EQ("new b", Read("b.ics"));
  EXPECT_EQ(0, DeviceCalendar_Recover("0b7e5f52-3a0c-4d9e-9f7b-000000000000"));  // no folder
  EXPECT_EQ(-1, DeviceCalendar_Recover("nope"));
}

TEST_F(DeviceCalendarJournal, DescriptionScratchCopyIsRestoredOrRemoved) {
  Seed();
  std::string description = Read("calendar.json");
  ASSERT_EQ(0, rename(Path("calendar.json").c_str(), Path("calendar.tmp").c_str()));
  DeviceCalendar* c = NULL;
  ASSERT_EQ(0, DeviceCalendar_Open(kId, NULL, 1000, &c));
  EXPECT_EQ(1u, c->revision);
  EXPECT_EQ(description, Read("calendar.json"));
  DeviceCalendar_Dispose(c);
  ASSERT_TRUE(WriteFile(Path("calendar.tmp"), "older"));
  ASSERT_TRUE(WriteFile(Path(".jtmp"), "partial"));
  ASSERT_EQ(0, DeviceCalendar_Recover(kId));
  EXPECT_EQ((std::set<std::string>{"a.ics", "b.ics", "c.ics", "calendar.json"}), Files());
  EXPECT_EQ(description, Read("calendar.json"));
}

}  // namespace
