// The software update's download file and install: a private folder and a
// fresh file whatever was planted in /tmp, the digest checked on the descriptor
// that is then copied, and a program file that is replaced whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "CryptoTestSupport.h"
#include "NLog/NLog.h"
#include "NetTestSupport.h"
#include "ProcessTestSupport.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "ota/OTA.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

// The MD5 of a file as md5sum gives it.
Bytes Md5Of(const std::string& path) {
  std::string out;
  if (RunCommand("md5sum '" + path + "'", &out) != 0 || out.size() < 32) return {};
  return FromHex(out.substr(0, 32));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// "Run" of a program file: what the shell script prints.
std::string RunProgram(const std::string& path) {
  std::string out;
  if (RunCommand("'" + path + "'", &out) != 0) return "(did not run)";
  return out;
}

// A shell script that prints its name, padded past several copy pieces.
std::string Script(const std::string& word, size_t padding) {
  return "#!/bin/sh\necho " + word + "\nexit 0\n" + std::string(padding, '#') + "\n";
}

// Downloads from Python's http.server into a storage root in a temporary folder.
class OTADownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("root/tmp"));
    std::filesystem::create_directories(dir_.file("www"));
    std::filesystem::create_directories(dir_.file("app"));
    ASSERT_EQ(0, Platform_SetRoot(dir_.file("root").c_str()));
    NLog_Initialize();
    NLog_SetGlobalLevel(NLOG_TRC);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    port_ = FreeLoopbackPort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                               "--directory", dir_.file("www")},
                              dir_.file("server.log")));
    ASSERT_TRUE(WaitTcpListening(port_));
    target_ = dir_.file("app/TuvoController");
    ASSERT_TRUE(WriteFile(target_, Script("old", 10)));
    ASSERT_EQ(0, chmod(target_.c_str(), 0755));
    OTA_Download_SetTarget(target_.c_str());
  }
  void TearDown() override {
    OTA_Download_Reset();
    Pump([] { return false; }, 200);
    OTA_Download_SetTarget(nullptr);
    StateMachineWorker_Dispose();
    g_TuvoCore.restartAt = 0;
    g_TuvoCore.rebootReason = 0;
    NLog_Shutdown();
    Platform_SetRoot(nullptr);
  }
  // Worker passes on the real monotonic clock until done() or ms of real time passed.
  bool Pump(const std::function<bool()>& done, int ms = 10000) {
    uint64_t end = SystemMonotonicMS(NULL) + (uint64_t)ms;
    for (;;) {
      uint64_t now = SystemMonotonicMS(NULL);
      StateMachineWorker_Work(&now);
      if (done()) return true;
      if (now >= end) return false;
      usleep(500);
    }
  }
  // Publishes the build and runs one download of it to its end.
  int Download(const std::string& build) {
    EXPECT_TRUE(WriteFile(dir_.file("www/build.bin"), build));
    Bytes md5 = Md5Of(dir_.file("www/build.bin"));
    EXPECT_EQ(16u, md5.size());
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/build.bin";
    if (OTA_Download_Start(url.c_str(), md5.data()) != 0) return -1;
    // The file exists from the start: private, in a private folder.
    EXPECT_EQ(0700u, ModeOf(Folder()));
    EXPECT_EQ(0600u, ModeOf(File()));
    EXPECT_TRUE(Pump([] { return OTA_Download_Status(nullptr) != OTA_State_Downloading; }));
    return OTA_Download_Status(nullptr);
  }
  std::string Folder() { return dir_.file("root/tmp/tuvo-software"); }
  std::string File() { return Folder() + "/software.bin"; }

  TempDir dir_;
  ServerProcess server_;
  uint16_t port_ = 0;
  std::string target_;
  LogCapture logs_;
};

TEST_F(OTADownloadTest, WhateverIsPlantedAtTheDownloadPathIsRemovedNeverFollowedOrReused) {
  const std::string victim = dir_.file("victim");
  const std::string victimDir = dir_.file("victim-dir");
  std::filesystem::create_directories(victimDir);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"nothing", [] {}},
      {"a link at the file",
       [&] {
         std::filesystem::create_directories(Folder());
         ASSERT_EQ(0, symlink(victim.c_str(), File().c_str()));
       }},
      {"a dangling link at the file",
       [&] {
         std::filesystem::create_directories(Folder());
         ASSERT_EQ(0, symlink(dir_.file("nowhere").c_str(), File().c_str()));
       }},
      {"a file left at the file",
       [&] {
         std::filesystem::create_directories(Folder());
         ASSERT_TRUE(WriteFile(File(), "planted"));
         ASSERT_EQ(0, chmod(File().c_str(), 0666));
       }},
      {"a link at the folder", [&] { ASSERT_EQ(0, symlink(victimDir.c_str(), Folder().c_str())); }},
      {"a file at the folder", [&] { ASSERT_TRUE(WriteFile(Folder(), "planted")); }},
      {"an open folder",
       [&] {
         std::filesystem::create_directories(Folder());
         ASSERT_EQ(0, chmod(Folder().c_str(), 0777));
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Folder());
    ASSERT_TRUE(WriteFile(victim, "victim\n"));
    ASSERT_TRUE(WriteFile(target_, Script("old", 10)));
    c.plant();
    // A descriptor on what was planted shows whether its file was reused.
    int planted = open(File().c_str(), O_RDONLY | O_NOFOLLOW);
    std::string build = Script("new" + std::to_string(++round), 200000);
    ASSERT_EQ(OTA_State_Installed, Download(build)) << logs_.lines().size();
    EXPECT_EQ(build, FileText(target_));
    EXPECT_EQ("new" + std::to_string(round) + "\n", RunProgram(target_));
    EXPECT_EQ("victim\n", FileText(victim)) << "the link's target is left alone";
    EXPECT_TRUE(std::filesystem::is_empty(victimDir));
    struct stat st;
    ASSERT_EQ(0, lstat(Folder().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_FALSE(FileExists(File())) << "the download goes once it is installed";
    if (planted >= 0) {
      char buf[16] = {0};
      EXPECT_EQ(7, pread(planted, buf, sizeof buf, 0));
      EXPECT_STREQ("planted", buf) << "the planted file was not written";
      close(planted);
    }
    g_TuvoCore.restartAt = 0;
  }
}

TEST_F(OTADownloadTest, AFolderOfSomeoneElseIsRefusedAndLeftAlone) {
  std::filesystem::create_directories(Folder());
  ASSERT_TRUE(WriteFile(File(), "theirs"));
  ASSERT_EQ(0, chown(Folder().c_str(), 65534, 65534));
  Bytes md5(16, 0x11);
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/build.bin";
  EXPECT_EQ(-1, OTA_Download_Start(url.c_str(), md5.data()));
  EXPECT_EQ(OTA_State_Idle, OTA_Download_Status(nullptr));
  EXPECT_EQ("theirs", FileText(File()));
  EXPECT_TRUE(logs_.Contains("is not the controller's own folder, download refused"));
  EXPECT_EQ(Script("old", 10), FileText(target_));
}

TEST_F(OTADownloadTest, AWrongDigestOrAnOversizedBuildInstallsNothing) {
  ASSERT_TRUE(WriteFile(dir_.file("www/build.bin"), Script("new", 1000)));
  Bytes md5 = Md5Of(dir_.file("www/build.bin"));
  md5[0] ^= 1;
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/build.bin";
  ASSERT_EQ(0, OTA_Download_Start(url.c_str(), md5.data()));
  ASSERT_TRUE(Pump([] { return OTA_Download_Status(nullptr) != OTA_State_Downloading; }));
  EXPECT_EQ(OTA_State_Dropped, OTA_Download_Status(nullptr));
  EXPECT_TRUE(logs_.Contains("does not match the expected MD5, not installed"));
  // A sparse file says its length at once; nothing past the bound is taken in.
  ASSERT_EQ(0, truncate(dir_.file("www/build.bin").c_str(), (off_t)OTA_DOWNLOAD_MAX + 1));
  ASSERT_EQ(0, OTA_Download_Start(url.c_str(), md5.data()));
  ASSERT_TRUE(Pump([] { return OTA_Download_Status(nullptr) != OTA_State_Downloading; }, 60000));
  EXPECT_EQ(OTA_State_Dropped, OTA_Download_Status(nullptr));
  EXPECT_TRUE(logs_.Contains("the build is larger than"));
  EXPECT_EQ(Script("old", 10), FileText(target_));
  EXPECT_FALSE(FileExists(File()));
  EXPECT_FALSE(FileExists(target_ + ".new"));
  EXPECT_EQ(0u, g_TuvoCore.restartAt);
}

// --- the install on its own -------------------------------------------------------

class OTAInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.file("TuvoController");
    ASSERT_TRUE(WriteFile(target_, Script("old", 10)));
    ASSERT_EQ(0, chmod(target_.c_str(), 0755));
    build_ = Script("new", 3 * OTA_INSTALL_PIECE + 123);
    ASSERT_TRUE(WriteFile(dir_.file("build"), build_));
    md5_ = Md5Of(dir_.file("build"));
    ASSERT_EQ(16u, md5_.size());
  }
  void TearDown() override { OTA_Download_SetCopyHook(nullptr); }
  TempDir dir_;
  std::string target_, build_;
  Bytes md5_;
};

// What is installed is what the descriptor holds, whatever the path names by then.
TEST_F(OTAInstallTest, TheDescriptorIsCheckedAndCopiedNotThePath) {
  int fd = open(dir_.file("build").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFile(dir_.file("swap"), Script("evil", 10)));
  ASSERT_EQ(0, rename(dir_.file("swap").c_str(), dir_.file("build").c_str()));
  Bytes evil = Md5Of(dir_.file("build"));
  EXPECT_EQ(-2, OTA_Install(fd, evil.data(), target_.c_str())) << "the swapped file's digest is not the descriptor's";
  EXPECT_EQ(Script("old", 10), FileText(target_));
  EXPECT_FALSE(FileExists(target_ + ".new"));
  EXPECT_EQ(0, OTA_Install(fd, md5_.data(), target_.c_str()));
  close(fd);
  EXPECT_EQ(build_, FileText(target_));
  EXPECT_EQ(0755u, ModeOf(target_));
  EXPECT_EQ("new\n", RunProgram(target_));
  EXPECT_FALSE(FileExists(target_ + ".new"));
}

void KillHalfWay(uint64_t copied, uint64_t total) {
  if (copied >= total / 2) raise(SIGKILL);
}

TEST_F(OTAInstallTest, KilledHalfWayTheOldProgramStaysWholeAndRunsAndTheNextInstallWorks) {
  // A link planted at the scratch name, to show that it is never written through.
  ASSERT_TRUE(WriteFile(dir_.file("victim"), "victim\n"));
  ASSERT_EQ(0, symlink(dir_.file("victim").c_str(), (target_ + ".new").c_str()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OTA_Download_SetCopyHook(KillHalfWay);
    int fd = open(dir_.file("build").c_str(), O_RDONLY);
    OTA_Install(fd, md5_.data(), target_.c_str());
    _exit(3);  // not reached when the hook fired
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Script("old", 10), FileText(target_));
  EXPECT_EQ(0755u, ModeOf(target_));
  EXPECT_EQ("old\n", RunProgram(target_));
  EXPECT_EQ("victim\n", FileText(dir_.file("victim")));
  // The half-made copy is a file of its own, cut short.
  struct stat st;
  ASSERT_EQ(0, lstat((target_ + ".new").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_GE((size_t)st.st_size, build_.size() / 2);
  EXPECT_LT((size_t)st.st_size, build_.size());
  // The next install replaces the leftover and the program.
  int fd = open(dir_.file("build").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, OTA_Install(fd, md5_.data(), target_.c_str()));
  close(fd);
  EXPECT_EQ("new\n", RunProgram(target_));
  EXPECT_FALSE(FileExists(target_ + ".new"));
}

TEST_F(OTAInstallTest, AFolderThatRefusesTheScratchCopyLeavesTheProgram) {
  int fd = open(dir_.file("build").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-4, OTA_Install(fd, md5_.data(), dir_.file("missing/TuvoController").c_str()));
  EXPECT_EQ(-1, OTA_Install(-1, md5_.data(), target_.c_str()));
  EXPECT_EQ(-1, OTA_Install(fd, md5_.data(), ""));
  close(fd);
  EXPECT_EQ("old\n", RunProgram(target_));
}

}  // namespace
