#include "Bash/Bash.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "OwnerTrustTestSupport.h"
#include "ServiceSessionRig.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

std::string JsonString(const std::string& text) {
  json_t* s = json_string(text.c_str());
  std::string out = ServiceSessionRig::Compact(s);
  json_decref(s);
  return out;
}

// The remote shell on a real Core session; requests come from a client stack.
class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.Open("STRING(BASH)"));
    ASSERT_EQ(0, Bash_Init());
    ASSERT_NE(nullptr, g_Bash);
    ASSERT_NE(nullptr, g_Bash->session);
  }
  void TearDown() override {
    Bash_Dispose();
    Auth_Client_DisposeGlobal();
  }
  // Requests from now on go out signed by the owner.
  void SignAsOwner() { rig.signer = owner.privateKey(); }
  TempDir dir;
  ServiceSessionRig rig;
  TestOwner owner{3};
};

// The controller is Unowned: nobody is a verified owner, so "run" is refused
// to every caller before its body is even looked at; "status" keeps its level.
TEST_F(BashTest, StatusAnswersAndRunIsRefusedToEveryCallerWhileUnowned) {
  std::string marker = dir.file("ran");
  std::string touch = "{\"cmd\":\"touch " + marker + "\"}";
  VoviLogCapture log;
  struct Case {
    const char* method;
    std::string body;
    int code;
    std::string data;
  } cases[] = {
      {"status", "{}", 1, "{\"status\":\"ok\"}"},
      {"run", touch, -403, ""},
      {"run", "{\"cmd\":\"echo hello\"}", -403, ""},
      {"run", "{}", -403, ""},
      {"run", "{\"cmd\":5}", -403, ""},
  };
  for (const Case& c : cases) {
    RigReply r;
    ASSERT_TRUE(rig.Request(true, c.method, c.body.c_str(), &r, 5000)) << c.body;
    ASSERT_TRUE(r.came) << c.body;
    EXPECT_TRUE(r.encrypted) << "the answer to an encrypted request travels encrypted: " << c.body;
    EXPECT_EQ(c.code, r.code) << c.body;
    EXPECT_EQ(c.data, r.data) << c.body;
  }
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st)) << "no command ran";
  // The rights gate refuses first (level C); the command never reaches a log.
  EXPECT_GE(log.Count("Denied: signer (unsigned), perm C, ownership state 0, method run"), 1);
  EXPECT_EQ(0, log.Count(marker));
  EXPECT_EQ(0, log.Count("echo hello"));
}

// A pending owner passes the rights chain, but a command needs a verified one.
TEST_F(BashTest, APendingOwnersRunIsRefusedByTheOwnerCheck) {
  ASSERT_TRUE(owner.Claim());
  SignAsOwner();
  std::string marker = dir.file("ran");
  VoviLogCapture log;
  RigReply r;
  ASSERT_TRUE(rig.Request(true, "run", ("{\"cmd\":\"touch " + marker + "\"}").c_str(), &r, 5000));
  ASSERT_TRUE(r.came);
  EXPECT_EQ(-403, r.code);
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st)) << "no command ran";
  EXPECT_EQ(1, log.Count(std::string("Bash \"run\" refused: src ") + ComValue_ToString(&rig.client) + " (signer " +
                         owner.uuidText() + ") is not a verified owner, ownership state 1"));
  EXPECT_EQ(0, log.Count(marker));
}

TEST_F(BashTest, AVerifiedOwnersSignedRunAnswersOverTheEncryptedSession) {
  ASSERT_TRUE(owner.ClaimVerified());
  SignAsOwner();
  std::string seq;
  for (int i = 1; i <= 900; i++) seq += std::to_string(i) + "\n";  // over 3000 bytes, several frames
  std::string marker = dir.file("ran");
  VoviLogCapture log;
  struct Case {
    const char* method;
    std::string body;
    int code;
    std::string data;
  } cases[] = {
      {"status", "{}", 1, "{\"status\":\"ok\"}"},
      {"run", "{\"cmd\":\"touch " + marker + "\"}", 0, "{\"output\":\"\",\"status\":\"ok\"}"},
      {"run", "{\"cmd\":\"echo hello\"}", 0, "{\"output\":\"hello\\n\",\"status\":\"ok\"}"},
      {"run", "{\"cmd\":\"echo out; echo err >&2\"}", 0, "{\"output\":\"out\\n\",\"status\":\"ok\"}"},
      {"run", "{\"cmd\":\"seq 1 900\"}", 0, "{\"output\":" + JsonString(seq) + ",\"status\":\"ok\"}"},
      {"run", "{\"cmd\":\"printf 'caf\\\\351\\\\n'\"}", 0, "{\"output\":\"caf?\\n\",\"status\":\"ok\"}"},
      {"run", "{}", 1, "{\"error\":\"Missing 'cmd' parameter\"}"},
      {"run", "{\"cmd\":5}", 1, "{\"error\":\"Missing 'cmd' parameter\"}"},
  };
  for (const Case& c : cases) {
    RigReply r;
    ASSERT_TRUE(rig.Request(true, c.method, c.body.c_str(), &r, 5000)) << c.body;
    ASSERT_TRUE(r.came) << c.body;
    EXPECT_TRUE(r.encrypted) << c.body;
    EXPECT_EQ(c.code, r.code) << c.body;
    EXPECT_EQ(c.data, r.data) << c.body;
  }
  struct stat st;
  EXPECT_EQ(0, stat(marker.c_str(), &st)) << "the command ran";
  std::vector<VoviCrossing> replies = rig.p.Crossed("", 0, ComMessage_Type_Response);
  EXPECT_EQ(7u, replies.size());  // the long one travels as segments instead
  std::vector<VoviCrossing> segments = rig.p.Crossed("run", 0, ComMessage_Type_SegmentRequest);
  EXPECT_GE(segments.size(), 2u);
  replies.insert(replies.end(), segments.begin(), segments.end());
  for (const VoviCrossing& c : replies) EXPECT_EQ(1u, c.aesEncrypted) << c.Method();
  EXPECT_EQ(0, log.Count("refused"));
  EXPECT_EQ(0, log.Count("hello"));
}

TEST_F(BashTest, ClearTextRequestsAreRefusedAndRunNothing) {
  std::string marker = dir.file("ran");
  VoviLogCapture log;
  for (const char* method : {"run", "status", "bogus"}) {
    RigReply r;
    std::string body = "{\"cmd\":\"touch " + marker + "\"}";
    ASSERT_TRUE(rig.Request(false, method, body.c_str(), &r));
    ASSERT_TRUE(r.came) << method;
    EXPECT_EQ(-1, r.code) << method;
    EXPECT_EQ("", r.data) << method;
    EXPECT_FALSE(r.encrypted);
  }
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st)) << "no command ran";
  EXPECT_EQ(3, log.Count("Received message not decrypted"));
  EXPECT_EQ(0, log.Count(marker)) << "the command line is not logged";
}

TEST_F(BashTest, UnknownMethodsAndNonRequestsGetNoReply) {
  // An unlisted method needs C: without a signer the gate answers.
  RigReply r;
  ASSERT_TRUE(rig.Request(true, "bogus", "{\"cmd\":\"true\"}", &r));
  ASSERT_TRUE(r.came);
  EXPECT_EQ(-403, r.code);
  ASSERT_TRUE(owner.ClaimVerified());
  SignAsOwner();
  size_t before = rig.p.Crossed("bogus", 0, ComMessage_Type_Response).size();
  ASSERT_TRUE(rig.Request(true, "bogus", "{\"cmd\":\"true\"}", &r));
  EXPECT_FALSE(r.came);
  EXPECT_EQ(before, rig.p.Crossed("bogus", 0, ComMessage_Type_Response).size());
  // A "run" sent as UnAck runs (it passed both checks) but answers nothing.
  std::string marker = dir.file("unack");
  std::string body = "{\"cmd\":\"touch " + marker + "\"}";
  ASSERT_TRUE(rig.Request(true, "run", body.c_str(), &r, 500, ComMessage_Type_UnAck));
  struct stat st;
  EXPECT_EQ(0, stat(marker.c_str(), &st));
  EXPECT_TRUE(rig.p.Crossed("run", 0, ComMessage_Type_Response).empty());
}

TEST_F(BashTest, InitWithoutCoreSessionStillSucceedsAndDisposeEndsTheSession) {
  EXPECT_EQ(1, Bash_Init());
  vOviSession* s = g_Bash->session;
  EXPECT_EQ(0, strcmp("BASH", s->channel.payload.text));
  int before = rig.da->sessions.count;
  Bash_Dispose();
  EXPECT_EQ(nullptr, g_Bash);
  EXPECT_EQ(before - 1, rig.da->sessions.count);
  g_TuvoCore.coreSession = nullptr;
  EXPECT_EQ(0, Bash_Init());
  EXPECT_EQ(nullptr, g_Bash->session);
  Bash_Dispose();
  g_TuvoCore.coreSession = rig.core;
}

// --- the bounds of one run -----------------------------------------------------------

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 2000; i++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f) return true;
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'Z' || all[close + 2] == 'X'))
      return true;
    usleep(1000);
  }
  return false;
}

TEST(BashRun, OutputIsReturnedWholeUpToTheBound) {
  int truncated = -1;
  char* text = Bash_RunBounded("head -c 5000 /dev/zero | tr '\\0' b", 10000, 5000, &truncated);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(std::string(5000, 'b'), text) << "exactly the bound is not cut";
  EXPECT_EQ(0, truncated);
  WAllocator_Free(text);
  text = Bash_RunBounded("head -c 5000 /dev/zero | tr '\\0' b; echo more", 10000, 1000, &truncated);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(std::string(1000, 'b'), text);
  EXPECT_EQ(1, truncated);
  WAllocator_Free(text);
  text = Bash_Run("exit 3");
  ASSERT_NE(nullptr, text) << "the exit status is not reported";
  EXPECT_STREQ("", text);
  WAllocator_Free(text);
}

TEST(BashRun, LongOutputComesWholeOrCutAtTheDefaultBoundAndIsNeverLogged) {
  TempDir d;
  std::string file = d.file("random.txt");
  // About 60000 characters that do not compress much: many doublings of the buffer.
  ASSERT_EQ(0, RunCommand("head -c 45000 /dev/urandom | base64 -w0 > " + file));
  std::string expected;
  ASSERT_TRUE(ReadFile(file, &expected));
  VoviLogCapture log;
  char* text = Bash_Run(("cat " + file).c_str());
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(expected, text);
  WAllocator_Free(text);
  int truncated = -1;
  text = Bash_RunBounded("head -c 70000 /dev/zero | tr '\\0' a", BASH_TIMEOUT_MS, BASH_OUTPUT_MAX, &truncated);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(std::string(BASH_OUTPUT_MAX, 'a'), text);
  EXPECT_EQ(1, truncated);
  WAllocator_Free(text);
  text = Bash_Run("echo TOPSECRET-4711");
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("TOPSECRET-4711\n", text);
  WAllocator_Free(text);
  EXPECT_EQ(0, log.Count("TOPSECRET-4711"));
  EXPECT_EQ(0, log.Count(expected.substr(0, 40)));
}

TEST(BashRun, TheCommandInheritsNoDescriptorOfTheController) {
  TempDir d;
  int opened = open(d.file("held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(opened, 0);
  int fd = fcntl(opened, F_DUPFD, 50);  // no close-on-exec, above what ls opens itself
  close(opened);
  ASSERT_GE(fd, 50);
  std::string cmd = "ls /proc/self/fd";
  char* text = Bash_Run(cmd.c_str());
  close(fd);
  ASSERT_NE(nullptr, text);
  // ls sees its standard streams and the folder it reads, nothing of ours.
  std::string listed = text;
  WAllocator_Free(text);
  EXPECT_EQ(std::string::npos, ("\n" + listed).find("\n" + std::to_string(fd) + "\n")) << listed;
}

TEST(BashRun, ACommandThatDoesNotEndIsStoppedWithWhatItStarted) {
  TempDir d;
  std::string pidFile = d.file("pid");
  // The child keeps the output open; the shell waits for it.
  std::string cmd = "sleep 60 & echo $! > " + pidFile + "; wait";
  char* text = Bash_RunBounded(cmd.c_str(), 300, 1000, nullptr);
  EXPECT_EQ(nullptr, text);
  std::string pid;
  ASSERT_TRUE(ReadFile(pidFile, &pid));
  EXPECT_TRUE(ProcessGone((pid_t)atoi(pid.c_str())));
  // A command that closes its output but goes on running is stopped too.
  cmd = "exec >&-; echo $$ > " + pidFile + "; sleep 60";
  text = Bash_RunBounded(cmd.c_str(), 300, 1000, nullptr);
  EXPECT_EQ(nullptr, text);
  ASSERT_TRUE(ReadFile(pidFile, &pid));
  EXPECT_TRUE(ProcessGone((pid_t)atoi(pid.c_str())));
}

}  // namespace
