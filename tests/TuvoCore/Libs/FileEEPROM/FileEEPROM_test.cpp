#include "FileEEPROM/FileEEPROM.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"

namespace {

using tuvotest::LogCapture;
using tuvotest::ReadFile;
using tuvotest::WriteFile;

std::string Pattern(size_t n, int seed = 1) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back((char)((i * 7 + (size_t)seed) & 0xFF));
  return s;
}

// The storage root is the working folder: each test runs in a fresh one and
// names its files relative to it.
class FileEEPROMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    FileEEPROM_Dispose(&ee_);
    ASSERT_EQ(chdir(old_), 0);
  }
  std::string Content(const std::string& rel) {
    std::string s;
    return ReadFile(dir_.file(rel), &s) ? s : "<missing>";
  }
  // Opens "ee.bin" holding bytes.
  void OpenWith(const std::string& bytes) {
    ASSERT_TRUE(WriteFile(dir_.file("ee.bin"), bytes));
    ASSERT_EQ(FileEEPROM_Initialize(&ee_, "ee.bin"), bytes.empty() ? 1 : 0);
    ASSERT_EQ(ee_.size, bytes.size());
  }
  tuvotest::TempDir dir_;
  char old_[4096];
  FileEEPROM ee_{};
};

TEST_F(FileEEPROMTest, InitializeCreatesAMissingFileAndOpensAnExistingOne) {
  ASSERT_EQ(mkdir(dir_.file("ts").c_str(), 0755), 0);
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, "ts//new.bin"), 1);
  EXPECT_TRUE(tuvotest::FileExists(dir_.file("ts/new.bin")));
  EXPECT_EQ(Content("ts/new.bin"), "");
  EXPECT_STREQ(ee_.path, "ts//new.bin");
  EXPECT_EQ(FileEEPROM_Open(&ee_), 0);  // already open
  FileEEPROM_Dispose(&ee_);

  // An empty existing file opens as empty too; one with content reports it.
  ASSERT_TRUE(WriteFile(dir_.file("empty.bin"), ""));
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, "empty.bin"), 1);
  FileEEPROM_Dispose(&ee_);
  OpenWith(Pattern(33));
  EXPECT_EQ(Content("ee.bin"), Pattern(33));  // opening changes nothing
}

TEST_F(FileEEPROMTest, UnopenableFileFailsLoggedWithItsResolvedPath) {
  LogCapture log;
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, "nofolder//ee.bin"), -2);
  EXPECT_EQ(ee_.file, nullptr);
  EXPECT_EQ(ee_.path, nullptr);
  EXPECT_TRUE(log.Contains("FileEEPROM|Failed to open nofolder/ee.bin")) << log.lines().size();
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, NULL), -1);

  FileEEPROM* p = reinterpret_cast<FileEEPROM*>(0x1);
  EXPECT_EQ(FileEEPROM_InitializePtr("nofolder/ee.bin", &p), -2);
  EXPECT_EQ(p, reinterpret_cast<FileEEPROM*>(0x1));  // nothing stored
}

// The store is written in place: a link at its name (to a file elsewhere, or
// dangling) is refused and nothing is made or changed through it.
TEST_F(FileEEPROMTest, ALinkAtTheFileIsNeverWrittenThrough) {
  ASSERT_TRUE(WriteFile(dir_.file("elsewhere.bin"), Pattern(8)));
  ASSERT_EQ(symlink("elsewhere.bin", dir_.file("linked.bin").c_str()), 0);
  ASSERT_EQ(symlink("missing.bin", dir_.file("dangling.bin").c_str()), 0);
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, "linked.bin"), -2);
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, "dangling.bin"), -2);
  EXPECT_EQ(Content("elsewhere.bin"), Pattern(8));
  EXPECT_FALSE(tuvotest::FileExists(dir_.file("missing.bin")));
}

TEST_F(FileEEPROMTest, ReadsAtOffsetsWithMissingBytesAsZero) {
  const std::string file = Pattern(104);
  OpenWith(file);
  struct Case {
    uint32_t offset, length;
    int result;
    std::string expect;  // the whole buffer afterwards
  } cases[] = {
      {0, 104, 104, file},
      {100, 10, 4, file.substr(100) + std::string(6, '\0')},
      {103, 1, 1, file.substr(103)},
      {20, 8, 8, file.substr(20, 8)},
      {104, 1, -2, std::string(1, '\0')},
      {200, 10, -2, std::string(10, '\0')},
      {0xFFFFFFFFu, 4, -2, std::string(4, '\0')},
      {0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    std::string buf(c.length, '\xEE');  // stale content must not show through
    EXPECT_EQ(FileEEPROM_Read(&ee_, c.offset, buf.data(), c.length), c.result);
    EXPECT_EQ(buf, c.expect);
  }
}

TEST_F(FileEEPROMTest, ReadPastTheKnownEndSeesWhatOthersAppended) {
  OpenWith("abcd");
  FILE* other = fopen(dir_.file("ee.bin").c_str(), "ab");
  ASSERT_NE(other, nullptr);
  fputs("efgh", other);
  fclose(other);
  char buf[8] = {};
  EXPECT_EQ(FileEEPROM_Read(&ee_, 4, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 8), std::string("efgh") + std::string(4, '\0'));
  EXPECT_EQ(ee_.size, 8u);
}

TEST_F(FileEEPROMTest, WritesAtOffsetsZeroFillingGaps) {
  OpenWith(Pattern(10));
  EXPECT_EQ(FileEEPROM_Write(&ee_, 50, "WXYZ", 4), 4);
  EXPECT_EQ(ee_.size, 54u);
  EXPECT_EQ(Content("ee.bin"), Pattern(10) + std::string(40, '\0') + "WXYZ");

  // NULL data writes zeros (in more than one chunk), here past the end again.
  EXPECT_EQ(FileEEPROM_Write(&ee_, 60, NULL, 40), 40);
  EXPECT_EQ(ee_.size, 100u);
  EXPECT_EQ(Content("ee.bin"), Pattern(10) + std::string(40, '\0') + "WXYZ" + std::string(46, '\0'));

  // Overwriting inside keeps everything around it.
  EXPECT_EQ(FileEEPROM_Write(&ee_, 2, "ab", 2), 2);
  EXPECT_EQ(ee_.size, 100u);
  std::string expect = Pattern(10) + std::string(40, '\0') + "WXYZ" + std::string(46, '\0');
  expect[2] = 'a';
  expect[3] = 'b';
  EXPECT_EQ(Content("ee.bin"), expect);

  // Writing exactly at the end appends without a gap; zero length inside changes nothing.
  EXPECT_EQ(FileEEPROM_Write(&ee_, 100, "!", 1), 1);
  EXPECT_EQ(FileEEPROM_Write(&ee_, 5, "?", 0), 0);
  EXPECT_EQ(Content("ee.bin"), expect + "!");

  // What was written reads back through the record.
  std::string back(4, '\0');
  EXPECT_EQ(FileEEPROM_Read(&ee_, 50, back.data(), 4), 4);
  EXPECT_EQ(back, "WXYZ");
}

TEST_F(FileEEPROMTest, DataSurvivesCloseAndReopen) {
  EXPECT_EQ(FileEEPROM_Initialize(&ee_, "ee.bin"), 1);
  const std::string block = Pattern(300, 5);
  EXPECT_EQ(FileEEPROM_Write(&ee_, 1000, block.data(), (uint32_t)block.size()), 300);
  FileEEPROM_Dispose(&ee_);

  ASSERT_EQ(FileEEPROM_Initialize(&ee_, "ee.bin"), 0);
  EXPECT_EQ(ee_.size, 1300u);
  std::string back(300, '\0');
  EXPECT_EQ(FileEEPROM_Read(&ee_, 1000, back.data(), 300), 300);
  EXPECT_EQ(back, block);
  std::string gap(1000, '\x55');
  EXPECT_EQ(FileEEPROM_Read(&ee_, 0, gap.data(), 1000), 1000);
  EXPECT_EQ(gap, std::string(1000, '\0'));

  // Close and Open on the same record, then the Ptr forms.
  FileEEPROM_Close(&ee_);
  EXPECT_EQ(FileEEPROM_Open(&ee_), 0);
  EXPECT_EQ(FileEEPROM_Read(&ee_, 1299, back.data(), 1), 1);
  EXPECT_EQ(back[0], block[299]);
  FileEEPROM* p = nullptr;
  ASSERT_EQ(FileEEPROM_InitializePtr("ee.bin", &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size, 1300u);
  FileEEPROM_DisposePtr(&p);
  EXPECT_EQ(p, nullptr);
  FileEEPROM_DisposePtr(&p);
}

TEST_F(FileEEPROMTest, FormatZeroesAndSetsTheLength) {
  OpenWith(Pattern(300));
  EXPECT_EQ(FileEEPROM_Format(&ee_, 0, 100), 0);
  EXPECT_EQ(ee_.size, 100u);
  EXPECT_EQ(Content("ee.bin"), std::string(100, '\0'));

  // Formatting past the end lengthens the file.
  ASSERT_EQ(FileEEPROM_Write(&ee_, 0, "keep", 4), 4);
  EXPECT_EQ(FileEEPROM_Format(&ee_, 90, 70), 0);
  EXPECT_EQ(ee_.size, 160u);
  EXPECT_EQ(Content("ee.bin"), std::string("keep") + std::string(156, '\0'));
}

TEST_F(FileEEPROMTest, ClosedRecordRefusesEveryOperation) {
  OpenWith(Pattern(20));
  FileEEPROM_Close(&ee_);
  EXPECT_EQ(ee_.file, nullptr);
  LogCapture log;
  char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(FileEEPROM_Read(&ee_, 0, buf, 4), -1);
  EXPECT_EQ(FileEEPROM_Write(&ee_, 0, "x", 1), -1);
  EXPECT_EQ(log.Count("FileEEPROM|FileEEPROM_Write failed: File not opened!"), 1u);
  EXPECT_EQ(FileEEPROM_Format(&ee_, 0, 4), -1);
  FileEEPROM_SetPosition(&ee_, 3);
  FileEEPROM_Flush(&ee_);
  FileEEPROM_Close(&ee_);
  EXPECT_EQ(Content("ee.bin"), Pattern(20));  // nothing touched the file

  FileEEPROM never{};
  EXPECT_EQ(FileEEPROM_Read(&never, 0, buf, 4), -1);
  EXPECT_EQ(FileEEPROM_Write(&never, 0, buf, 4), -1);
  EXPECT_EQ(FileEEPROM_Format(&never, 0, 4), -1);
  EXPECT_EQ(FileEEPROM_Open(&never), -1);
  FileEEPROM_Dispose(&never);
}

}  // namespace
