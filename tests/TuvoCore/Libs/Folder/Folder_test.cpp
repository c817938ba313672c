#include "Folder/Folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "File/File.h"
#include "TestSupport.h"

namespace {

using tuvotest::FileExists;
using tuvotest::ReadFile;
using tuvotest::RunCommand;
using tuvotest::WriteFile;

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The storage root is the working folder: every test runs inside a fresh one.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
  // A small tree: files at two depths, an empty folder, a file without extension.
  void MakeTree(const std::string& root) {
    ASSERT_EQ(RunCommand("mkdir -p " + root + "/a/b " + root + "/empty"), 0);
    ASSERT_TRUE(WriteFile(root + "/top.json", "{\"x\":1}"));
    ASSERT_TRUE(WriteFile(root + "/a/mid.txt", std::string(9000, 'm')));
    ASSERT_TRUE(WriteFile(root + "/a/b/deep", "deep"));
  }
  tuvotest::TempDir dir_;
  char old_[4096];
};

TEST_F(FolderTest, CreateLevelByLevel) {
  struct Case {
    const char* path;
    int result;
    const char* mustExist;
  } cases[] = {
      {"a/b/c", 0, "a/b/c"},
      {"a/b/c", 1, "a/b/c"},
      {"a/b/c/", 1, "a/b/c"},   // trailing '/': the last level reports it is there
      {"x/y/", 1, "x/y"},
      {"w\\v", 0, "w"},         // a backslash also cuts a level
      {"", -1, NULL},
      {NULL, -1, NULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "NULL");
    EXPECT_EQ(Folder_Create(c.path), c.result);
    if (c.mustExist) {
      EXPECT_TRUE(IsDir(dir_.file(c.mustExist)));
    }
  }
  // Absolute paths are used as they are; a leading '/' never makes an empty level.
  std::string abs = dir_.file("abs/one/two");
  EXPECT_EQ(Folder_Create(abs.c_str()), 0);
  EXPECT_TRUE(IsDir(abs));
  // A file in the way fails, at the last level and in the middle.
  ASSERT_TRUE(WriteFile(dir_.file("plain"), "f"));
  EXPECT_EQ(Folder_Create("plain"), -1);
  EXPECT_EQ(Folder_Create("plain/sub"), -1);
  EXPECT_EQ(Folder_Create(std::string(1024, 'l').c_str()), -1);
  // The recursive form ignores the levels' results.
  EXPECT_EQ(Folder_CreateRecursive("r/s/t"), 0);
  EXPECT_TRUE(IsDir(dir_.file("r/s/t")));
  EXPECT_EQ(Folder_CreateRecursive("r/s/t"), 0);
  EXPECT_EQ(Folder_CreateRecursive(""), -1);
}

TEST_F(FolderTest, ExistsAndEmpty) {
  MakeTree("t");
  EXPECT_EQ(Folder_Exists("t"), 1);
  EXPECT_EQ(Folder_Exists("t/top.json"), 0);
  EXPECT_EQ(Folder_Exists("nothing"), 0);
  EXPECT_EQ(Folder_isEmpty("t/empty"), 1);
  EXPECT_EQ(Folder_isEmpty("t"), 0);
  EXPECT_EQ(Folder_isEmpty("nothing"), 1);
}

TEST_F(FolderTest, IterationListsWhatTheDirectoryHolds) {
  MakeTree("t");
  std::string ls;
  ASSERT_EQ(RunCommand("ls -a " + dir_.file("t"), &ls), 0);
  std::set<std::string> expectNames;
  std::istringstream in(ls);
  for (std::string n; in >> n;) expectNames.insert(n);

  FolderIterator it;
  ASSERT_EQ(Folder_Open(&it, "t"), 0);
  std::set<std::string> names;
  while (Folder_HasNext(&it)) {
    FolderItem item;
    ASSERT_EQ(Folder_ReadItem(&it, &item), 0);
    names.insert(item.name);
    std::string name = item.name;
    EXPECT_EQ(std::string(item.path), "t/" + name);
    EXPECT_EQ(item.directory, (uint8_t)item.isDirectory);
    if (name == "top.json") {
      EXPECT_STREQ(item.extension, "json");
      EXPECT_EQ(item.isRegularFile, 1);
      EXPECT_EQ(item.status.st_size, 7);
    } else if (name == "a" || name == "empty" || name == "." || name == "..") {
      EXPECT_EQ(item.isDirectory, 1);
      EXPECT_STREQ(item.extension, "");
    } else {
      ADD_FAILURE() << "unexpected " << name;
    }
    Folder_Next(&it);
  }
  FolderItem after;
  EXPECT_EQ(Folder_ReadItem(&it, &after), -1);
  EXPECT_EQ(Folder_Next(&it), -1);
  Folder_Close(&it);
  Folder_Close(NULL);
  EXPECT_EQ(names, expectNames);

  // An absolute folder: item paths drop the leading '/'.
  ASSERT_EQ(Folder_Open(&it, dir_.file("t/a/b").c_str()), 0);
  bool seen = false;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) == 0 && std::string(item.name) == "deep") {
      seen = true;
      EXPECT_EQ("/" + std::string(item.path), dir_.file("t/a/b/deep"));
    }
  }
  Folder_Close(&it);
  EXPECT_TRUE(seen);

  errno = 0;
  EXPECT_EQ(Folder_Open(&it, "nothing"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Folder_Open(&it, ""), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Folder_Open(&it, std::string(4096, 'n').c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(Folder_Open(&it, "t/top.json"), -1);
}

TEST_F(FolderTest, RemoveTrees) {
  EXPECT_EQ(Folder_RemoveAll("nothing"), 0);
  MakeTree("t");
  EXPECT_EQ(Folder_RemoveAll("t"), 0);
  EXPECT_TRUE(IsDir(dir_.file("t")));
  EXPECT_EQ(Folder_isEmpty("t"), 1);
  MakeTree("t");
  EXPECT_EQ(Folder_Remove("t"), 0);
  EXPECT_FALSE(FileExists(dir_.file("t")));
  EXPECT_EQ(Folder_Remove("t"), -2);
  // An absolute folder, from a working folder elsewhere.
  MakeTree(dir_.file("abs"));
  ASSERT_EQ(mkdir("elsewhere", 0777), 0);
  ASSERT_EQ(chdir("elsewhere"), 0);
  EXPECT_EQ(Folder_Remove(dir_.file("abs").c_str()), 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_FALSE(FileExists(dir_.file("abs")));
}

TEST_F(FolderTest, RemoveNeverFollowsLinksOutOfTheTree) {
  MakeTree("keep");
  MakeTree("t");
  ASSERT_EQ(symlink(dir_.file("keep").c_str(), dir_.file("t/link-to-folder").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("keep/top.json").c_str(), dir_.file("t/a/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", dir_.file("t/dangling").c_str()), 0);
  EXPECT_EQ(Folder_Remove("t"), 0);
  EXPECT_FALSE(FileExists(dir_.file("t")));
  std::string diff;
  MakeTree("fresh");
  EXPECT_EQ(RunCommand("diff -r " + dir_.file("keep") + " " + dir_.file("fresh"), &diff), 0) << diff;
}

// A store's own folder: a link at any level below the root is refused and
// nothing is made beyond it; real folders and absolute parents behave as Create.
TEST_F(FolderTest, CreateNoLinkRefusesALinkAtAnyLevelBelowTheRoot) {
  ASSERT_EQ(RunCommand("mkdir -p outside real/sub"), 0);
  ASSERT_EQ(symlink(dir_.file("outside").c_str(), dir_.file("real/link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("outside").c_str(), dir_.file("top").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", dir_.file("real/dangling").c_str()), 0);
  struct Case {
    const char* path;
    int result;
    int check;  // Folder_CheckNoLink, which makes nothing
  } cases[] = {
      {"real/sub", 1, 0},   {"real/new", 0, 0}, {"real/link", -2, -2}, {"real/link/x", -2, -2},
      {"top/x", -2, -2},    {"top", -2, -2},    {"real/dangling", -2, -2}, {"", -1, -1},
      {"none/x", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Folder_CheckNoLink(c.path), c.check);
  }
  EXPECT_FALSE(FileExists(dir_.file("real/new"))) << "a check makes nothing";
  EXPECT_FALSE(FileExists(dir_.file("none")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Folder_CreateNoLink(c.path), c.result);
  }
  std::string listing;
  EXPECT_EQ(RunCommand("find " + dir_.file("outside") + " -mindepth 1", &listing), 0);
  EXPECT_EQ(listing, "");
  // An absolute path's parents are the system's: only its last level is checked.
  ASSERT_EQ(symlink(dir_.file("real").c_str(), dir_.file("abs").c_str()), 0);
  EXPECT_EQ(Folder_CreateNoLink(dir_.file("abs/sub2").c_str()), 0);
  EXPECT_EQ(Folder_CreateNoLink(dir_.file("real/link").c_str()), -2);
  EXPECT_EQ(Folder_CheckNoLink(dir_.file("abs/sub2").c_str()), 0);
  EXPECT_EQ(Folder_CheckNoLink(dir_.file("real/link").c_str()), -2);
  // Plain Create still takes a link to a folder, as its callers expect.
  EXPECT_EQ(Folder_Create("real/link"), 1);
}

TEST_F(FolderTest, CopyTree) {
  MakeTree("src");
  EXPECT_EQ(Folder_Copy("src", "dst"), 0);
  std::string diff;
  EXPECT_EQ(RunCommand("diff -r " + dir_.file("src") + " " + dir_.file("dst"), &diff), 0) << diff;
  // Into a destination whose subfolder already exists: reported as -1.
  EXPECT_EQ(Folder_Copy("src", "dst"), -1);
  // A source that is no folder.
  EXPECT_EQ(Folder_Copy("nothing", "dst2"), -1);
  // A file that cannot be copied gives -3: here its destination name would not
  // fit a path, which must fail rather than write to a cut-off name.
  std::string deep = "d";
  for (int i = 0; i < 4; i++) deep += "/" + std::string(200, (char)('p' + i));
  ASSERT_EQ(Folder_Create(deep.c_str()), 0);
  std::string longName(250, 'f');
  ASSERT_TRUE(WriteFile(dir_.file("src/" + longName), "x"));
  ASSERT_EQ(RunCommand("rm -r " + dir_.file("src/a") + " " + dir_.file("src/empty")), 0);
  EXPECT_EQ(Folder_Copy("src", deep.c_str()), -3);
  EXPECT_FALSE(FileExists(dir_.file((deep + "/" + longName).substr(0, 1023))));
}

TEST_F(FolderTest, MoveAndRename) {
  MakeTree("m");
  EXPECT_EQ(Folder_Move("m", "n"), 0);
  EXPECT_TRUE(IsDir(dir_.file("n/a/b")));
  EXPECT_EQ(Folder_Rename("n", "o"), 0);
  EXPECT_EQ(Folder_Rename("n", "p"), -1);
}

}  // namespace
