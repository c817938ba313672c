// The sandbox of ./run.sh (tests/run-inside.sh): options given to it reach the
// program in place of the sandbox's own values, and a clean start of the
// program there, beside the sandbox's stand-ins, logs no ERR line but those
// its case calls for.
//
// The start is watched for TUVO_SANDBOX_WATCH_SECONDS of real time (default
// 120: the first two minutes of a clean start).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TestSupport.h"
#include "TuvoBuildConfig.h"

using namespace tuvotest;

namespace {

const std::string kScript = std::string(TUVO_TESTS_DIR) + "/run-inside.sh";

class RunSandbox : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(BecomeSubreaper()); }
  void TearDown() override { KillAllDescendants(dir_.path()); }

  TempDir dir_;
};

// What the stand-in program was started with, its own path left out.
std::vector<std::string> ArgvOf(const std::string& output) {
  std::vector<std::string> argv;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("argv ", 0) == 0) argv.push_back(line.substr(5));
  return argv;
}

TEST_F(RunSandbox, OptionsGivenTakeThePlaceOfTheSandboxOwn) {
  struct Case {
    std::vector<std::string> given, expected;
  };
  const std::vector<Case> cases = {
      {{}, {"rp-router=127.0.0.1", "rp-router-port=8080"}},
      {{"rp-router-port=9999"}, {"rp-router=127.0.0.1", "rp-router-port=9999"}},
      {{"rp-router-port:9999"}, {"rp-router=127.0.0.1", "rp-router-port:9999"}},
      {{"x=1", "rp-router=10.1.2.3"}, {"rp-router-port=8080", "x=1", "rp-router=10.1.2.3"}},
      // Split at the "=" first, so this names "rp-router:a", not rp-router.
      {{"rp-router:a=b", "rp-router-portx=1"},
       {"rp-router=127.0.0.1", "rp-router-port=8080", "rp-router:a=b", "rp-router-portx=1"}},
      // The detached start gets the same command line.
      {{"daemon", "rp-router-port=1"}, {"rp-router=127.0.0.1", "daemon", "rp-router-port=1"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string run = dir_.file("run" + std::to_string(n++));
    // Started from the checkout by relative paths, as a user types it.
    std::vector<std::string> argv = {"tests/run-inside.sh", "--dir", run, "tests/support/tools/print_argv.sh"};
    argv.insert(argv.end(), c.given.begin(), c.given.end());
    std::string outPath = run + ".out";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    SpawnOptions o;
    o.stdoutFd = out;
    o.cwd = TUVO_SOURCE_DIR;
    pid_t pid = Spawn(argv, o);
    close(out);
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(WaitChildExit(pid, &status, 30000));
    std::string output = FileText(outPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(c.expected, ArgvOf(output)) << output;
  }
}

// The namespace script itself, started by a relative path with a working
// folder to change into, still finds the checkout it binds back.
TEST_F(RunSandbox, NamespaceScriptRunsFromARelativePath) {
  ASSERT_EQ(0, RunCommand("mkdir -p '" + dir_.file("w") + "'"));
  std::string out;
  EXPECT_EQ(0, RunCommand("cd '" TUVO_SOURCE_DIR "' && tests/netns.sh --sandbox '" + dir_.file("s") + "' --cwd '" +
                              dir_.file("w") + "' -- /bin/pwd 2>&1",
                          &out))
      << out;
  EXPECT_EQ(dir_.file("w") + "\n", out);
}

// The ERR lines a clean start in the sandbox is meant to log, each with the
// reason it is an error in this case (the sandbox has no GPIO class and no
// device certificate; its I/O board and front panel are stand-ins that log
// nothing false).
struct Allowed {
  const char* pattern;  // matched against "{Tag} message", the time cut off
  const char* reason;
  int most = 0;  // how often it may come in the watch; 0: any number
};
const Allowed kAllowed[] = {
    {R"(\{StatusLed\} channel [0-2] \(gpio(22|18|23)\) unavailable: -?[0-9]+)",
     "no GPIO class: the status LEDs cannot be exported"},
    {R"(\{Button\} Button_InitiateLinux: gpio24 export failed \(-?[0-9]+\); the button will never fire)",
     "no GPIO class: the service button cannot be exported"},
    {R"(\{TuvoController\} Button_InitiateLinux\(gpio24\) failed \(-1\) — the button will never fire and UM can never open)",
     "the controller service's own word on the missing button"},
    {R"(\{OwnerTrust\} factory\.cert: refused — fails the masterkey chain \(-?[0-9]+\))",
     "the device's key record is its own, not signed by the master key at the factory"},
    {R"(\{OwnerTrust\} ❌ OwnerTrust: device attestation cert missing/invalid)",
     "no master-signed device certificate in the sandbox"},
    {R"(\{SysfsGpio\} gpio(22|18|23|24): export failed errno=-?[0-9]+)",
     "no GPIO class: the line export itself fails, logged before its caller's word"},
    {R"(\{Service\} Service_LoadConfig\([0-9a-f-]{36}\): Failed to load config\.json > unable to open (.*/)?apps/[0-9a-f-]{36}/config\.json: No such file or directory)",
     "a first start: no service has its configuration file yet, each is written at once"},
    {R"(\{vOviSession\} Failed to establish encrypted session to UUID\()" TUVO_AUTH_SERVER_ID R"(\))",
     "the auth server's first answer asks for the device's key first; every request "
     "that ends without a session is logged, and the next one succeeds",
     2},
};

const Allowed* FindAllowed(const std::string& line) {
  for (const Allowed& a : kAllowed)
    if (std::regex_search(line, std::regex(std::string("^") + a.pattern))) return &a;
  return nullptr;
}

int WatchSeconds() {
  const char* text = getenv("TUVO_SANDBOX_WATCH_SECONDS");
  int s = text != nullptr ? atoi(text) : 0;
  return s > 0 ? s : 120;
}

TEST_F(RunSandbox, CleanStartLogsOnlyTheErrLinesItsCaseCallsFor) {
  const std::string run = dir_.file("run");
  int keys[2];
  ASSERT_EQ(0, pipe2(keys, O_CLOEXEC));
  std::string outPath = dir_.file("run.out");
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  SpawnOptions o;
  o.stdinFd = keys[0];
  o.stdoutFd = out;
  pid_t pid = Spawn({kScript, "--dir", run, TUVO_PROGRAM_PATH}, o);
  close(keys[0]);
  close(out);
  ASSERT_GT(pid, 0);
  // The whole time in real time; the program must still be running at its end.
  EXPECT_FALSE(WaitUntil([&] { return !ProcAlive(pid); }, WatchSeconds() * 1000)) << FileText(outPath);
  // Read before the quit: the board and the panel are the stand-in's, the
  // controller's heartbeats keep coming and it brings the panel's display up.
  const std::string board = FileText(run + "/sandbox/tmp/board.log");
  ASSERT_EQ(1, write(keys[1], "q", 1));
  int status = -1;
  EXPECT_TRUE(WaitChildExit(pid, &status, 30000));
  close(keys[1]);

  const std::string output = FileText(outPath);
  const std::string router = FileText(run + "/sandbox/tmp/router.log");
  EXPECT_NE(std::string::npos, output.find("has joined the router")) << output << router;
  // The auth server answers behind the router, so nothing the program sends it
  // goes unrouted.
  EXPECT_EQ(std::string::npos, router.find("no route to UUID(" TUVO_AUTH_SERVER_ID ")")) << router;

  EXPECT_NE(std::string::npos, board.find("board: linked")) << board;
  EXPECT_EQ(std::string::npos, board.find("heartbeats stopped")) << board;
  EXPECT_NE(std::string::npos, board.find("panel: display on")) << board;

  const std::string log = FileText(run + "/storage/N_prev.log") + FileText(run + "/storage/N_cur.log");
  // Each unexpected text once, with how often it came.
  std::map<std::string, int> unexpected;
  std::map<const Allowed*, int> seen;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("}{ERR}");
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + 6);
    const Allowed* a = FindAllowed(text);
    if (a == nullptr) unexpected[text]++;
    else seen[a]++;
  }
  for (const auto& u : unexpected) ADD_FAILURE() << "ERR line (" << u.second << "x): " << u.first;
  for (const auto& [a, count] : seen) {
    if (a->most > 0) {
      EXPECT_LE(count, a->most) << "more often than its case explains: " << a->pattern;
    }
  }
}

}  // namespace
