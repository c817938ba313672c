// The real program killed at each file step of its first start's key making
// (strace's fault injection delivers SIGKILL on entry to the chosen system call
// on the chosen file), then started again: the next start must end with a
// usable, consistent key set and an encrypted session must open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <string>
#include <vector>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const std::string kCerts = "/etc/tuvo/certs/";
const std::string kPublic = kCerts + RIG_DEVICE_ID ".public";
const std::string kPrivate = kCerts + RIG_DEVICE_ID ".private";

struct KillStep {
  const char* name;
  std::string path;      // the file the system call works on, as the program names it
  const char* syscalls;  // strace syscall set
};

const char* kCreate = "open,openat,creat";
const char* kWrite = "write,writev,pwrite64";
const char* kPlace = "rename,renameat,renameat2,link,linkat";

std::vector<KillStep> Steps() {
  return {
      {"PublicScratchCreate", kPublic + ".tmp", kCreate},  {"PublicScratchWrite", kPublic + ".tmp", kWrite},
      {"PublicScratchRename", kPublic + ".tmp", kPlace},   {"WrapKeyCreate", "/etc/wrap.key.tmp", kCreate},
      {"WrapKeyWrite", "/etc/wrap.key.tmp", kWrite},       {"WrapKeyPlace", "/etc/wrap.key.tmp", kPlace},
      {"PrivateScratchCreate", kPrivate + ".tmp", kCreate}, {"PrivateScratchWrite", kPrivate + ".tmp", kWrite},
      {"PrivateScratchRename", kPrivate + ".tmp", kPlace},
  };
}

class KeyMakingKilled : public ::testing::TestWithParam<KillStep> {
 protected:
  // Every private-key file on disk (set aside, scratch or in place) holds a
  // locked record: lock type 1 at offset 21 (version, length, uuid, empty mail,
  // key type).
  void ExpectNoPlainPrivateKey() {
    std::string folder = rig_.box.Etc("tuvo/certs");
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.find(".private") == std::string::npos) continue;
      Bytes b = ReadBytes(folder + "/" + name);
      if (b.empty()) continue;  // created, nothing written yet
      ASSERT_GT(b.size(), 21u) << name;
      EXPECT_EQ(1, b[21]) << name << " is not locked";
    }
    closedir(d);
  }

  ControllerRig rig_;
};

TEST_P(KeyMakingKilled, TheNextStartEndsWithAUsablePairAndAnEncryptedSession) {
  const KillStep& step = GetParam();
  ASSERT_TRUE(rig_.SetUp());
  std::vector<std::string> argv = {"/usr/bin/strace",
                                   "-f",
                                   "-qq",
                                   "-o",
                                   "/dev/null",
                                   "-P",
                                   step.path,
                                   "-e",
                                   std::string("inject=") + step.syscalls + ":signal=KILL:when=1",
                                   TUVO_PROGRAM_PATH,
                                   "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(rig_.router.port())};
  ASSERT_GT(rig_.box.Start(argv), 0);
  // The first start dies at the chosen step; strace then ends as well.
  int status = 0;
  ASSERT_TRUE(WaitChildExit(rig_.box.pid(), &status, 120000)) << rig_.box.Output();
  rig_.box.Kill();
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
      << "status " << status << "\n"
      << rig_.box.Output();
  ExpectNoPlainPrivateKey();

  ASSERT_TRUE(rig_.StartAndConnect()) << rig_.box.Output();
  ASSERT_TRUE(rig_.Encrypt(rig_.Core())) << rig_.box.Output();
  EXPECT_EQ(32u, ReadBytes(rig_.box.Etc("wrap.key")).size());
  EXPECT_FALSE(FileExists(rig_.box.Etc("wrap.key.tmp")));
  Bytes priv = ReadBytes(rig_.box.Etc("tuvo/certs/" RIG_DEVICE_ID ".private"));
  ASSERT_GT(priv.size(), 21u);
  EXPECT_EQ(1, priv[21]);
  ExpectNoPlainPrivateKey();
}

INSTANTIATE_TEST_SUITE_P(EachStep, KeyMakingKilled, ::testing::ValuesIn(Steps()),
                         [](const ::testing::TestParamInfo<KillStep>& i) { return std::string(i.param.name); });

// The state an earlier build left after a kill between creating "/etc/wrap.key"
// and writing it: an empty wrap-key file beside a whole public record.
TEST(KeyMakingHealed, AnEmptyWrapKeyFileBesideAPublicRecordIsSetAsideAndReplaced) {
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp());
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.ReadNetwork(nullptr, 60000)) << rig.box.Output();
  ASSERT_TRUE(rig.WaitFor([&] { return FileExists(rig.box.Etc("tuvo/certs/" RIG_DEVICE_ID ".private")); }, 60000));
  ASSERT_TRUE(rig.box.Quit());
  // Changed from inside the sandbox: the overlay's upper layer is not written
  // behind its back.
  ASSERT_GT(rig.box.Start({"/bin/sh", "-c", "rm " + kPrivate + " && : > /etc/wrap.key"}), 0);
  int status = -1;
  ASSERT_TRUE(WaitChildExit(rig.box.pid(), &status, 10000));
  rig.box.Kill();
  ASSERT_EQ(0, status);
  ASSERT_EQ(0u, ReadBytes(rig.box.Etc("wrap.key")).size());
  Bytes stalePublic = ReadBytes(rig.box.Etc("tuvo/certs/" RIG_DEVICE_ID ".public"));

  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output() << FileText(rig.box.StorageFile("N_cur.log"));
  EXPECT_EQ(32u, ReadBytes(rig.box.Etc("wrap.key")).size());
  EXPECT_TRUE(FileExists(rig.box.Etc("wrap.key.bad")));
  EXPECT_EQ(stalePublic, ReadBytes(rig.box.Etc("tuvo/certs/" RIG_DEVICE_ID ".public.bad")));
  EXPECT_NE(stalePublic, ReadBytes(rig.box.Etc("tuvo/certs/" RIG_DEVICE_ID ".public")));
  ASSERT_TRUE(rig.box.Quit());
  std::string log = FileText(rig.box.StorageFile("N_cur.log"));
  EXPECT_NE(std::string::npos, log.find("Invalid wrap key file size for \"/etc/wrap.key\": 0")) << log;
  EXPECT_NE(std::string::npos, log.find("Set the unreadable key aside as \"/etc/wrap.key.bad\"")) << log;
}

}  // namespace
