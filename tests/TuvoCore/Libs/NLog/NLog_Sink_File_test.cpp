#include "NLog/NLog_Sink_File.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "NLog/NLog_Sink_RamRing.h"
#include "TestSupport.h"
#include "portability/portability.h"

using tuvotest::FileExists;
using tuvotest::ReadFile;
using tuvotest::WriteFile;

namespace {

// Each test runs in its own storage root (the working folder).
class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(oldCwd_, sizeof oldCwd_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    NLog_Shutdown();
    NLog_Initialize();
    NLog_Sink_RamRing_Initialize(NLOG_TRC);
    NLog_Sink_File_Initialize(NLOG_INF);
  }
  void TearDown() override {
    NLog_Shutdown();
    NLog_Sink_File_Initialize(NLOG_INF);  // closes the file
    NLog_Shutdown();
    ASSERT_EQ(0, chdir(oldCwd_));
  }
  std::string Current() {
    std::string s;
    ReadFile(dir_.file(NLOG_FILE_CURRENT), &s);
    return s;
  }
  std::string Previous() {
    std::string s;
    ReadFile(dir_.file(NLOG_FILE_PREVIOUS), &s);
    return s;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Hands the sink a record directly, with a chosen monotonic time.
  static void Put(int level, const char* message, uint64_t monotonic, const char* tag = "T") {
    NLogRecord r = {};
    r.monotonicMS = monotonic;
    r.wallMS = 1714564800123ull;
    r.level = level;
    r.tag = tag;
    r.file = "f.cpp";
    r.line = 9;
    r.message = message;
    r.messageLength = (uint16_t)strlen(message);
    NLog_Sink_File_Write(&g_NLog_Sink_File, &r);
  }
  static std::string Notice(uint64_t bytes) {
    return "--- NLog: ~" + std::to_string(bytes) + " bytes of buffered log lines lost here ---\n";
  }

  tuvotest::TempDir dir_;
  char oldCwd_[PATH_MAX];
};

const std::regex kInfoLine(R"(\{\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\}\{INF\}\{Disk\} info line)");
const std::regex kErrorLine(
    R"(\{\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\}\{ERR\}\{Disk\} error line \(.*NLog_Sink_File_test\.cpp:\d+\))");

}  // namespace

TEST_F(FileSinkTest, LevelsBatchingAndImmediateErrors) {
  NLog_SetGlobalLevel(NLOG_TRC);
  NLOG(NLOG_DBG, "Disk", "debug line");
  NLOG(NLOG_INF, "Disk", "info line");
  EXPECT_EQ(2u, NLog_Sink_RamRing_Count()) << "both reach the RAM ring";
  EXPECT_FALSE(FileExists(dir_.file(NLOG_FILE_CURRENT))) << "the file opens at the first flush";
  NLOG(NLOG_ERR, "Disk", "error line");
  // The error is written at once, after the buffered lines, each with a newline.
  std::string text = Current();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(2u, lines.size()) << text;
  EXPECT_TRUE(std::regex_match(lines[0], kInfoLine)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kErrorLine)) << lines[1];
  EXPECT_EQ(std::string::npos, text.find("debug")) << "the file takes INF and above";
}

TEST_F(FileSinkTest, APeersLineBreaksStayInsideItsOwnLine) {
  NLog_SetGlobalLevel(NLOG_TRC);
  const char* url = "https://x.example/b\n{2026-01-01 00:00:00.000}{ERR}{Core} forged line\r\nmore";
  NLOG(NLOG_WRN, "Bundles", "refused the bundle URL %s", url);
  NLOG(NLOG_ERR, "Disk", "error line");
  std::vector<std::string> lines = Lines(Current());
  ASSERT_EQ(2u, lines.size()) << Current();
  EXPECT_NE(std::string::npos, lines[0].find("x.example/b\\n{2026-01-01 00:00:00.000}{ERR}{Core} forged line\\r\\nmore"))
      << lines[0];
  EXPECT_EQ(0u, lines[0].find('{'));
  EXPECT_TRUE(std::regex_match(lines[1], kErrorLine)) << lines[1];
}

// A line a power cut tore at the end of the file is ended before the first
// new line, so that the new one is not glued to it.
TEST_F(FileSinkTest, ATornLastLineIsEndedBeforeTheNextLine) {
  NLog_Shutdown();
  NLog_Sink_File_Initialize(NLOG_INF);  // closes the file
  NLog_Shutdown();
  ASSERT_TRUE(WriteFile(dir_.file(NLOG_FILE_CURRENT), "{2026-01-01 00:00:00.000}{INF}{Old} whole\n{2026-01-0"));
  NLog_Initialize();
  NLog_Sink_File_Initialize(NLOG_INF);
  NLOG(NLOG_ERR, "Disk", "error line");
  std::vector<std::string> lines = Lines(Current());
  ASSERT_EQ(3u, lines.size()) << Current();
  EXPECT_EQ("{2026-01-0", lines[1]);
  EXPECT_TRUE(std::regex_match(lines[2], kErrorLine)) << lines[2];
}

TEST_F(FileSinkTest, OrdinaryLinesWaitThirtySeconds) {
  const uint64_t t = 5000000;
  Put(NLOG_INF, "first", t);
  Put(NLOG_WRN, "second", t + 29999);
  NLog_Sink_File_Work(t + 29999);
  EXPECT_FALSE(FileExists(dir_.file(NLOG_FILE_CURRENT)));
  NLog_Sink_File_Work(t + 30000);
  std::vector<std::string> lines = Lines(Current());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("{2024-05-01 12:00:00.123}{INF}{T} first", lines[0]);
  EXPECT_EQ("{2024-05-01 12:00:00.123}{WRN}{T} second (f.cpp:9)", lines[1]);

  // A line arriving 30 s after the oldest buffered one flushes by itself.
  Put(NLOG_INF, "third", t + 40000);
  Put(NLOG_INF, "fourth", t + 70000);
  EXPECT_EQ(4u, Lines(Current()).size());
  // Records without a monotonic time never trigger that rule.
  Put(NLOG_INF, "fifth", 0);
  Put(NLOG_INF, "sixth", 0);
  EXPECT_EQ(4u, Lines(Current()).size());
  NLog_FlushAll();
  EXPECT_EQ(6u, Lines(Current()).size());
  EXPECT_EQ(0u, NLog_Sink_File_DroppedCount());
}

TEST_F(FileSinkTest, FailedOpenKeepsLinesAndRetriesLater) {
  ASSERT_EQ(0, mkdir(dir_.file(NLOG_FILE_CURRENT).c_str(), 0755));
  const uint64_t t = 1000000;
  Put(NLOG_INF, "kept", t);
  Put(NLOG_ERR, "kept too", t + 1);  // an immediate flush that cannot open
  NLog_Sink_File_Work(t + 30000);    // fails again: next try 30 s from now
  ASSERT_EQ(0, rmdir(dir_.file(NLOG_FILE_CURRENT).c_str()));
  NLog_Sink_File_Work(t + 59999);
  EXPECT_FALSE(FileExists(dir_.file(NLOG_FILE_CURRENT)));
  NLog_Sink_File_Work(t + 60000);
  std::vector<std::string> lines = Lines(Current());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, NLog_Sink_File_DroppedCount()) << "nothing was lost";
}

// A link at the log's name, to a file or a folder outside the storage root
// (or dangling): the lines go to a fresh file of the root's own.
TEST_F(FileSinkTest, ALinkAtTheLogsNameIsNeverWrittenThrough) {
  tuvotest::TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("victim"), "kept"));
  for (const std::string& target : {outside.file("victim"), outside.path(), outside.file("missing")}) {
    SCOPED_TRACE(target);
    NLog_Sink_File_Initialize(NLOG_INF);  // closes the file
    unlink(dir_.file(NLOG_FILE_CURRENT).c_str());
    ASSERT_EQ(0, symlink(target.c_str(), dir_.file(NLOG_FILE_CURRENT).c_str()));
    Put(NLOG_ERR, "line", 1000);
    struct stat st;
    ASSERT_EQ(0, lstat(dir_.file(NLOG_FILE_CURRENT).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, Lines(Current()).size());
    std::string kept;
    ASSERT_TRUE(ReadFile(outside.file("victim"), &kept));
    EXPECT_EQ("kept", kept);
    EXPECT_FALSE(FileExists(outside.file("missing")));
  }
}

// A fifo at the log's name takes no line: nobody reads it, and a full one
// would stop the program in its next write. The lines are counted as lost,
// as with a folder there.
TEST_F(FileSinkTest, AFifoAtTheLogsNameNeverStopsTheProgram) {
  ASSERT_EQ(0, mkfifo(dir_.file(NLOG_FILE_CURRENT).c_str(), 0644));
  pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    std::string big(999, 'b');
    // About 100 kB, past what a pipe holds; every error line is flushed at once.
    for (int i = 0; i < 100; i++) Put(NLOG_ERR, big.c_str(), 1000 + (uint64_t)i, NULL);
    _exit(NLog_Sink_File_DroppedCount() > 0 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done == 0 && std::chrono::steady_clock::now() < deadline) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(child, done) << "the writes stopped in the fifo";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the lines were not counted as lost";
  struct stat st;
  ASSERT_EQ(0, lstat(dir_.file(NLOG_FILE_CURRENT).c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileSinkTest, OverflowWhileUnwritableIsCountedAndReported) {
  ASSERT_EQ(0, mkdir(dir_.file(NLOG_FILE_CURRENT).c_str(), 0755));
  std::string big(999, 'b');
  // 1000 bytes a line with its newline: eight fill the buffer, the ninth
  // cannot be written out and the eight are given up.
  for (int i = 0; i < 20; i++) Put(NLOG_INF, big.c_str(), 0, NULL);
  EXPECT_EQ(16000u, NLog_Sink_File_DroppedCount());
  ASSERT_EQ(0, rmdir(dir_.file(NLOG_FILE_CURRENT).c_str()));
  NLog_FlushAll();
  std::string want = Notice(16000);
  for (int i = 0; i < 4; i++) want += big + "\n";
  EXPECT_EQ(want, Current());
  // Reported once only.
  Put(NLOG_INF, "after", 0, NULL);
  NLog_FlushAll();
  EXPECT_EQ(want + "after\n", Current());
}

TEST_F(FileSinkTest, FailedWriteIsCountedAndReportedAfterReopen) {
  // A file that cannot take bytes: with the process's file-size limit at 0
  // every write fails (EFBIG, its signal ignored meanwhile).
  struct sigaction ignore = {}, oldAction;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &oldAction));
  struct rlimit saved, none;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
  Put(NLOG_INF, "lost line", 0);
  NLog_FlushAll();
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  ASSERT_EQ(0, sigaction(SIGXFSZ, &oldAction, NULL));
  uint32_t lost = (uint32_t)strlen("{2024-05-01 12:00:00.123}{INF}{T} lost line\n");
  EXPECT_EQ(lost, NLog_Sink_File_DroppedCount());
  Put(NLOG_INF, "next", 0);
  NLog_FlushAll();
  EXPECT_EQ(Notice(lost) + "{2024-05-01 12:00:00.123}{INF}{T} next\n", Current());
}

TEST_F(FileSinkTest, PreformattedRecordsAndRamRingReplay) {
  Put(NLOG_INF, "as it is", 0, NULL);
  Put(NLOG_INF, "ends with newline\n", 0, NULL);
  Put(NLOG_INF, "", 0, NULL);  // an empty line is ignored
  NLogRecord r = {};
  r.level = NLOG_INF;
  r.message = "length taken from the text";
  NLog_Sink_File_Write(&g_NLog_Sink_File, &r);
  NLog_FlushAll();
  EXPECT_EQ("as it is\nends with newline\nlength taken from the text\n", Current());

  // The ring's replay lands in the file exactly as the ring formatted it.
  NLog_SetGlobalLevel(NLOG_TRC);
  NLog_Sink_RamRing_Initialize(NLOG_TRC);
  NLOG(NLOG_DBG, "Ring", "one");
  NLOG(NLOG_WRN, "Ring", "two");
  ASSERT_EQ(0, unlink(dir_.file(NLOG_FILE_CURRENT).c_str()));
  NLog_Sink_File_Initialize(NLOG_INF);
  NLog_Sink_RamRing_Dump(&g_NLog_Sink_File, NLOG_TRC);
  NLog_FlushAll();
  std::vector<std::string> lines = Lines(Current());
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("}{DBG}{Ring} one"));
  EXPECT_NE(std::string::npos, lines[1].find("}{WRN}{Ring} two ("));
}

TEST_F(FileSinkTest, RotatesPast1048575Bytes) {
  // "O" stands for the file's old content; "-" for a file that does not exist.
  struct {
    uint64_t startSize;
    const char* prevAfterOne;
    const char* curAfterOne;
    const char* prevAfterTwo;
    const char* curAfterTwo;
  } cases[] = {
      {1048571, "-", "Oone\n", "Oone\ntwo\n", "-"},  // 1048575 bytes: not yet
      {1048572, "Oone\n", "-", "Oone\n", "two\n"},   // reaches 1048576: written, then rotated
      {1048576, "O", "one\n", "O", "one\ntwo\n"},    // already too big when opened
      {1048576 + 500, "O", "one\n", "O", "one\ntwo\n"},
  };
  auto expand = [](const char* pattern, const std::string& old) {
    std::string p = pattern;
    if (p == "-") return std::string("-");
    if (!p.empty() && p[0] == 'O') return old + p.substr(1);
    return p;
  };
  auto read = [&](const char* name) {
    std::string s;
    return ReadFile(dir_.file(name), &s) ? s : std::string("-");
  };
  for (auto c : cases) {
    unlink(dir_.file(NLOG_FILE_PREVIOUS).c_str());
    std::string old(c.startSize, 'o');
    old.back() = '\n';
    ASSERT_TRUE(WriteFile(dir_.file(NLOG_FILE_CURRENT), old));
    NLog_Sink_File_Initialize(NLOG_INF);
    Put(NLOG_INF, "one", 0, NULL);
    NLog_FlushAll();
    EXPECT_TRUE(expand(c.prevAfterOne, old) == read(NLOG_FILE_PREVIOUS)) << c.startSize;
    EXPECT_TRUE(expand(c.curAfterOne, old) == read(NLOG_FILE_CURRENT)) << c.startSize;
    Put(NLOG_INF, "two", 0, NULL);
    NLog_FlushAll();
    EXPECT_TRUE(expand(c.prevAfterTwo, old) == read(NLOG_FILE_PREVIOUS)) << c.startSize;
    EXPECT_TRUE(expand(c.curAfterTwo, old) == read(NLOG_FILE_CURRENT)) << c.startSize;
  }
  EXPECT_EQ(0u, NLog_Sink_File_DroppedCount());
}

TEST_F(FileSinkTest, UnrenameableFileIsEmptiedAtTwoMegabytes) {
  // A non-empty folder named N_prev.log can neither be replaced nor removed.
  ASSERT_EQ(0, mkdir(dir_.file(NLOG_FILE_PREVIOUS).c_str(), 0755));
  ASSERT_TRUE(WriteFile(dir_.file(std::string(NLOG_FILE_PREVIOUS) + "/keep"), "x"));

  // Below 2097152 bytes the current file keeps growing.
  std::string old = std::string(1048576 + 99, 'o') + "\n";
  ASSERT_TRUE(WriteFile(dir_.file(NLOG_FILE_CURRENT), old));
  NLog_Sink_File_Initialize(NLOG_INF);
  Put(NLOG_INF, "grows", 0, NULL);
  NLog_FlushAll();
  EXPECT_EQ(old + "grows\n", Current());
  EXPECT_EQ(0u, NLog_Sink_File_DroppedCount());

  // Reaching 2097152 bytes empties it and counts what it held as lost.
  std::string fill = std::string(2097152 - Current().size() - 2, 'f') + "\n";
  ASSERT_TRUE(WriteFile(dir_.file(NLOG_FILE_CURRENT), Current() + fill));
  NLog_Sink_File_Initialize(NLOG_INF);
  Put(NLOG_INF, "x", 0, NULL);  // 2 bytes: the file reaches 2097153
  NLog_FlushAll();
  EXPECT_EQ("", Current());
  EXPECT_EQ(2097153u, NLog_Sink_File_DroppedCount());
  Put(NLOG_INF, "after", 0, NULL);
  NLog_FlushAll();
  EXPECT_EQ(Notice(2097153) + "after\n", Current());
  EXPECT_TRUE(FileExists(dir_.file(std::string(NLOG_FILE_PREVIOUS) + "/keep")));
}

TEST_F(FileSinkTest, WritePathUsesNoHeap) {
  if (!tuvotest::HeapCounter::Available()) GTEST_SKIP() << "no allocation hooks in this build";
  // Close to the rotation size, so that opening, writing, fsync and rotating
  // all happen inside the counted calls.
  ASSERT_TRUE(WriteFile(dir_.file(NLOG_FILE_CURRENT), std::string(1048576 - 200, 'o')));
  NLog_SetGlobalLevel(NLOG_TRC);
  tuvotest::HeapCounter::Start();
  for (int i = 0; i < 50; i++) NLOG(NLOG_INF, "Disk", "line %d", i);
  NLOG(NLOG_ERR, "Disk", "error %s", "now");
  for (int i = 0; i < 50; i++) NLOG(NLOG_WRN, "Disk", "line %d", i);
  NLog_FlushAll();
  NLog_Sink_File_Work(SystemMonotonicMS(NULL) + 60000);
  size_t allocations = tuvotest::HeapCounter::Stop();
  EXPECT_EQ(0u, allocations);
  EXPECT_TRUE(FileExists(dir_.file(NLOG_FILE_PREVIOUS)));
  EXPECT_EQ(50u, Lines(Current()).size());
}
