// Backup path rules as tables, and the walk over a made tree with links, a
// pipe and a deep chain of folders.
#include "Snapshots/SnapshotsPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Snapshots/SnapshotsWalk.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

TEST(SnapshotsPathTest, Validity) {
  struct Case {
    std::string path;
    int plain, config;
  } cases[] = {
      {"a/b", 1, 1},         {"a.b/c", 1, 1},   {"a/b*.txt", 0, 1},    {"a/b?", 0, 1},
      {"", 0, 0},            {"/a", 0, 0},      {"a/", 0, 0},          {"a//b", 0, 0},
      {"a/./b", 0, 0},       {"a/../b", 0, 0},  {"a\\b", 0, 0},        {"a*/b", 0, 0},
      {".", 0, 0},           {"..", 0, 0},      {std::string(255, 'x'), 1, 1},
      {std::string(256, 'x'), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.plain, SnapshotsPath_Valid(c.path.c_str()));
    EXPECT_EQ(c.config, SnapshotsPath_ValidConfigPath(c.path.c_str()));
  }
  EXPECT_EQ(0, SnapshotsPath_Valid(nullptr));
  EXPECT_EQ(0, SnapshotsPath_ValidConfigPath(nullptr));
}

TEST(SnapshotsPathTest, Glob) {
  struct Case {
    const char *pattern, *text;
    int match;
  } cases[] = {
      {"*.log", "x.log", 1}, {"*.log", "d/x.log", 0}, {"?", "/", 0},       {"a?b", "a/b", 0},
      {"a?b", "axb", 1},     {"a*b*c", "aXbYc", 1},   {"*", "", 1},        {"a*", "a/b", 0},
      {"*c", "abc", 1},      {"a*b", "ab", 1},        {"a*b", "abx", 0},   {"abc", "abcd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(c.match, SnapshotsPath_Glob(c.pattern, strlen(c.pattern), c.text, strlen(c.text)));
  }
}

TEST(SnapshotsPathTest, Exclusions) {
  json_t* configured = json_pack("[s]", "x/y");
  struct Case {
    const char* path;
    int isDir;
    int excluded;
  } cases[] = {
      {"tmp", 1, 1},
      {"tmp/x", 0, 1},
      {"tmp", 0, 0},  // a file named tmp
      {"a/tmp/b", 0, 1},
      {"x/y", 0, 1},
      {"x/y/z", 0, 1},
      {"a/x/y", 0, 0},
      {"a/.git/config", 0, 1},
      {"certs/ca.pem", 0, 1},
      {"keys/device.key", 0, 1},
      {"owner.trust.bak", 0, 1},
      {"k/1.pwd", 0, 1},
      {"a.tmp", 0, 1},
      {"apps/5aee4368-c611-410b-abf4-4422939b5c0c/config.json", 0, 1},
      {"apps/5aee4368-c611-410b-abf4-4422939b5c0c/other.json", 0, 0},
      {"apps/97c98d9a-ae4a-4945-9945-fe612965794f/config.json", 0, 0},
      {"apps/97c98d9a-ae4a-4945-9945-fe612965794f/index.jsonl", 0, 1},
      {"apps/97c98d9a-ae4a-4945-9945-fe612965794f/restore/files/1", 0, 1},
      {"apps/97c98d9a-ae4a-4945-9945-fe612965794f", 1, 0},
      {"apps/97c98d9a-ae4a-4945-9945-fe612965794f/restore", 1, 1},
      {"logs/a.txt", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.excluded, SnapshotsPath_Excluded(c.path, c.isDir, configured, nullptr));
  }
  EXPECT_EQ(1, SnapshotsPath_Excluded(nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(0, SnapshotsPath_PatternMatch("/", "a", 1));
  EXPECT_EQ(0, SnapshotsPath_PatternMatch("", "a", 0));
  json_decref(configured);
}

TEST(SnapshotsPathTest, Selection) {
  struct Case {
    const char *root, *path;
    int selected;
  } cases[] = {
      {"logs/*.txt", "logs/a.txt", 1}, {"logs/*.txt", "logs/a.txt/b", 1}, {"logs/*.txt", "logs/a.log", 0},
      {"logs/*.txt", "logs", 0},       {"logs/*.txt", "x/logs/a.txt", 0}, {"a", "a", 1},
      {"a", "a/b", 1},                 {"a", "ab", 0},                    {"*.json", "c.json", 1},
      {"*.json", "d/c.json", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " -> " + c.path);
    EXPECT_EQ(c.selected, SnapshotsPath_Selected(c.root, c.path));
  }
  json_t* roots = json_pack("[s,s]", "x", "logs/*.txt");
  EXPECT_EQ(1, SnapshotsPath_SelectedByAny(roots, "logs/q.txt"));
  EXPECT_EQ(0, SnapshotsPath_SelectedByAny(roots, "y"));
  EXPECT_EQ(0, SnapshotsPath_SelectedByAny(nullptr, "x"));
  json_decref(roots);
}

// A storage root made for the test; the process works inside it.
class SnapshotsWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(root_.path().c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, chdir(cwd_)); }
  void Mk(const std::string& rel, const std::string& bytes = "x") {
    RunCommand("mkdir -p \"$(dirname '" + rel + "')\"");
    ASSERT_TRUE(WriteFile(rel, bytes));
  }
  // Every entry of a walk over roots, and the skipped links.
  std::vector<std::string> Walk(json_t* roots, int emitDirs, int* links = nullptr, json_t* exclude = nullptr) {
    std::vector<std::string> out;
    SnapshotsWalk* w = SnapshotsWalk_Create(roots, exclude, nullptr, emitDirs, 1);
    EXPECT_NE(nullptr, w);
    SnapshotsWalkEntry e;
    while (SnapshotsWalk_Next(w, &e) == 1) out.push_back(std::string(e.isDir ? "d:" : "") + e.path);
    if (links != nullptr) *links = SnapshotsWalk_LinksSkipped(w);
    SnapshotsWalk_Destroy(w);
    json_decref(roots);
    json_decref(exclude);
    return out;
  }
  TempDir root_;
  char cwd_[1024];
};

TEST_F(SnapshotsWalkTest, LinksAreCountedOnceAndNeverFollowed) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("secret"), "s"));
  Mk("a/f1");
  Mk("real/f2");
  ASSERT_EQ(0, symlink(outside.path().c_str(), "a/out"));          // a folder link inside the tree
  ASSERT_EQ(0, symlink("/nonexistent/target", "a/dangling"));      // a dangling one
  ASSERT_EQ(0, symlink((root_.path() + "/real").c_str(), "lroot"));  // a link as a root
  ASSERT_EQ(0, symlink((root_.path() + "/real/f2").c_str(), "a/lfile"));
  int links = 0;
  std::vector<std::string> got = Walk(json_pack("[s,s]", "a", "lroot"), 0, &links);
  EXPECT_EQ(std::vector<std::string>{"a/f1"}, got);
  EXPECT_EQ(4, links);
  // A root below a linked folder is not walked either.
  got = Walk(json_pack("[s]", "lroot/f2"), 0, &links);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(1, links);
}

TEST_F(SnapshotsWalkTest, DepthPipesAndOrder) {
  std::string deep = "t";
  for (int i = 2; i <= 17; i++) deep += "/d" + std::to_string(i);
  // t is depth 1, so t/d2/.../d16 is the deepest folder entered.
  Mk(deep + "/too-deep");
  std::string ok = deep.substr(0, deep.rfind('/'));
  Mk(ok + "/deepest");
  Mk("t/top");
  ASSERT_EQ(0, mkfifo("t/pipe", 0600));
  std::vector<std::string> got = Walk(json_pack("[s]", "t"), 0);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("t/top", got[0]) << "a folder's files come before its subfolders";
  EXPECT_EQ(ok + "/deepest", got[1]);

  // Pending folders last in, first out: b's tree is finished before c is entered.
  Mk("o/f");
  Mk("o/b/1");
  Mk("o/b/x/2");
  Mk("o/c/3");
  got = Walk(json_pack("[s]", "o"), 1);
  ASSERT_EQ(7u, got.size());
  auto at = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  EXPECT_LT(at("o/f"), at("o/b/1"));
  EXPECT_LT(at("o/f"), at("o/c/3"));
  EXPECT_LT(at("o/b/1"), at("o/b/x/2")) << "files before the subfolders found beside them";
  // The folder found (pushed) last is read first, and its whole tree before the other.
  bool cLast = at("d:o/c") > at("d:o/b");
  EXPECT_EQ(cLast, at("o/c/3") < at("o/b/1"));
  if (!cLast) {
    EXPECT_LT(at("o/b/x/2"), at("o/c/3"));
  }
}

TEST_F(SnapshotsWalkTest, WildcardRootsExclusionsAndOneEntryPerStep) {
  Mk("logs/a.txt");
  Mk("logs/b.log");
  Mk("logs/d.txt/inner");
  Mk("logs/tmp.txt/x.tmp");
  Mk("k/device.key");
  Mk("k/ok");
  Mk("k/skip/me");
  std::vector<std::string> got = Walk(json_pack("[s,s]", "logs/*.txt", "k"), 1, nullptr, json_pack("[s]", "skip/"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"k/ok", "logs/a.txt", "logs/d.txt/inner"}), got);

  // A root that is a plain file is returned; one that does not exist is skipped.
  got = Walk(json_pack("[s,s,i]", "k/ok", "missing", 7), 0);
  EXPECT_EQ(std::vector<std::string>{"k/ok"}, got);
}

TEST_F(SnapshotsWalkTest, RemoveTreeKeepsExcludedFilesAndLinkTargets) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("keep"), "k"));
  Mk("r/a/1");
  Mk("r/a/b/2");
  Mk("r/c.key");
  ASSERT_EQ(0, symlink(outside.path().c_str(), "r/a/link"));
  EXPECT_NE(0, SnapshotsPath_RemoveTreeExcluding("r", nullptr, nullptr));
  EXPECT_TRUE(FileExists("r/c.key"));
  EXPECT_FALSE(FileExists("r/a/1"));
  EXPECT_FALSE(FileExists("r/a/b"));
  EXPECT_TRUE(FileExists(outside.file("keep")));
  unlink("r/a/link");
  EXPECT_EQ(0, SnapshotsPath_RemoveTree("r"));
  EXPECT_FALSE(FileExists("r"));
}

TEST_F(SnapshotsWalkTest, SetMetaNeverAppliesSetIdBits) {
  Mk("f");
  EXPECT_EQ(0, SnapshotsPath_SetMeta("f", 1000000, 04755, 1));
  SnapshotsStat st;
  ASSERT_EQ(0, SnapshotsPath_StatPath("f", &st));
  EXPECT_EQ(0755u, st.mode);
  EXPECT_EQ(1000000, st.mtime);
  ASSERT_EQ(0, SnapshotsPath_StatPath("nope/f", &st));
  EXPECT_EQ(0, st.exists);
  Mk("plain");
  ASSERT_EQ(0, SnapshotsPath_StatPath("plain/x", &st));  // a file as a parent
  EXPECT_EQ(0, st.exists);
  EXPECT_EQ(0, SnapshotsPath_CreateParents("p/q/r/file"));
  struct stat s;
  EXPECT_EQ(0, stat("p/q/r", &s));
  EXPECT_EQ(-1, SnapshotsPath_CreateParents(""));
}

}  // namespace
