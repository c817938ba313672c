// The supervisor run as real processes: the DaemonProbe driver forks, detaches
// and supervises its worker; the test (a child subreaper) inherits the
// supervisor, signals it and reads /proc and the supervisor log.
#include "Daemon/Daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const std::string kProbe = std::string(TUVO_BINARY_DIR) + "/tests/DaemonProbe";

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BecomeSubreaper());
    log_ = dir_.file("daemon.log");
  }
  void TearDown() override { KillAllDescendants(dir_.path()); }

  // Starts the probe; the starter must exit 0 and leave a supervisor named
  // name + "Health" with one worker named name.
  void Start(std::vector<std::string> options, const std::string& name = "Probe") {
    std::vector<std::string> argv = {kProbe, "name=" + name, "log=" + log_};
    argv.insert(argv.end(), options.begin(), options.end());
    name_ = name;
    pid_t starter = Spawn(argv);
    ASSERT_GT(starter, 0);
    int status = -1;
    ASSERT_TRUE(WaitChildExit(starter, &status, 10000));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    std::string health = (name + "Health").substr(0, 15);
    ASSERT_TRUE(WaitUntil([&] { return ProcChildrenNamed(getpid(), health).size() == 1; }, 10000));
    supervisor_ = ProcChildrenNamed(getpid(), health)[0];
    // A worker that ends by itself lives only moments: the log names it.
    ASSERT_TRUE(WaitUntil([&] { return !StartedWorkers().empty(); }, 10000)) << Log();
    worker_ = StartedWorkers()[0];
  }

  // Workers in the order the supervisor forked them.
  std::vector<pid_t> StartedWorkers() {
    std::vector<pid_t> out;
    std::string log = Log();
    const std::string key = "Started a new child process ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
      out.push_back((pid_t)std::stoi(log.substr(at + key.size())));
    return out;
  }

  std::vector<pid_t> Workers() { return ProcChildrenNamed(supervisor_, name_.substr(0, 15)); }

  // A worker other than old, once there is one.
  pid_t WaitNewWorker(pid_t old, int timeoutMs) {
    pid_t found = -1;
    WaitUntil(
        [&] {
          std::vector<pid_t> w = Workers();
          if (w.size() == 1 && w[0] != old) found = w[0];
          return found > 0;
        },
        timeoutMs);
    return found;
  }

  int WaitSupervisorExit() {
    int status = -1;
    if (!WaitChildExit(supervisor_, &status, 20000)) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  std::string Log() { return FileText(log_); }
  std::string Pid(pid_t p) { return std::to_string(p); }

  TempDir dir_;
  std::string log_;
  std::string name_;
  pid_t supervisor_ = -1;
  pid_t worker_ = -1;
};

TEST_F(DaemonProcess, SupervisorDetachesAndKeepsOneNamedWorker) {
  Start({"timeout=2000"});
  ASSERT_EQ(std::vector<pid_t>{worker_}, Workers());
  EXPECT_EQ("ProbeHealth", ProcComm(supervisor_));
  EXPECT_EQ(supervisor_, ProcSession(supervisor_)) << "supervisor is not a session leader";
  EXPECT_EQ("Probe", ProcComm(worker_));
  EXPECT_EQ(supervisor_, ProcSession(worker_));
  for (pid_t p : {supervisor_, worker_})
    for (int fd = 0; fd < 3; fd++) EXPECT_EQ("/dev/null", ProcFdTarget(p, fd)) << "pid " << p << " fd " << fd;

  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Starting Probe in daemon mode..."));
  EXPECT_NE(std::string::npos, log.find("ProbeHealth(" + Pid(supervisor_) + "): Started\r\n"));
  EXPECT_NE(std::string::npos, log.find("Probe(" + Pid(worker_) + "): Started. ppid " + Pid(supervisor_)));
  EXPECT_NE(std::string::npos, log.find("Started a new child process " + Pid(worker_)));
  // Lines are "YYYY-MM-DD HH:MM:SS - message\r\n".
  ASSERT_GE(log.size(), 22u);
  EXPECT_EQ(' ', log[10]);
  EXPECT_EQ(" - ", log.substr(19, 3));

  // Heartbeats keep a working worker in place across several timeouts.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  ASSERT_EQ(std::vector<pid_t>{worker_}, Workers());
  EXPECT_EQ(std::string::npos, Log().find("Child signal timeout!"));
}

TEST_F(DaemonProcess, ProcessNamesAreCutToFifteenCharacters) {
  Start({"timeout=2000"}, "ABCDEFGHIJKLM");
  EXPECT_EQ("ABCDEFGHIJKLMHe", ProcComm(supervisor_));
  EXPECT_EQ("ABCDEFGHIJKLM", ProcComm(worker_));
}

// Every way a worker can fall silent ends in a new worker once the timeout
// has passed after its last heartbeat.
TEST_F(DaemonProcess, SilentWorkerIsKilledAndReplaced) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool stop;  // SIGSTOP the running worker
  } cases[] = {
      {"stopped worker", {"timeout=1500"}, true},
      {"onInit never returns", {"timeout=1500", "init-hang=1"}, false},
      {"onInit fails", {"timeout=1500", "init=fail"}, false},
      {"work asks to stop", {"timeout=1500", "work-stop=200"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.options);
    if (HasFatalFailure()) return;
    pid_t first = worker_;
    if (c.stop) {
      ASSERT_TRUE(WaitUntil([&] { return Log().find("probe(" + Pid(first) + "): init") != std::string::npos; }, 5000));
      kill(first, SIGSTOP);
    }
    ASSERT_TRUE(WaitUntil([&] { return StartedWorkers().size() >= 2; }, 15000)) << Log();
    std::string log = Log();
    EXPECT_NE(first, StartedWorkers()[1]);
    EXPECT_NE(std::string::npos, log.find("Child signal timeout!")) << log;
    EXPECT_NE(std::string::npos, log.find("killing pid " + Pid(first))) << log;
    EXPECT_FALSE(ProcAlive(first));
    if (std::string(c.what) == "onInit fails") {
      EXPECT_NE(std::string::npos, log.find("Probe(" + Pid(first) + "): onInit failed (-1) — aborting daemon startup"));
    }
    if (std::string(c.what) == "work asks to stop") {
      EXPECT_NE(std::string::npos, log.find("Probe(" + Pid(first) + "): Work requested stop"));
    }
    KillAllDescendants(dir_.path());
    ASSERT_TRUE(WriteFile(log_, ""));
  }
}

TEST_F(DaemonProcess, WorkerStopSignalToSupervisorForksANewWorkerAtOnce) {
  Start({"timeout=60000"});
  kill(supervisor_, SIGRTMIN + 2);
  pid_t second = WaitNewWorker(worker_, 10000);
  ASSERT_GT(second, 0) << Log();
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Stop thread requested"));
  EXPECT_NE(std::string::npos, log.find("killing pid " + Pid(worker_)));
  EXPECT_EQ(std::string::npos, log.find("Child signal timeout!"));
  EXPECT_TRUE(ProcAlive(supervisor_));
}

TEST_F(DaemonProcess, StopSignalEndsWorkerGracefullyThenSupervisor) {
  Start({"timeout=60000"});
  kill(supervisor_, SIGRTMIN + 1);
  EXPECT_EQ(2, WaitSupervisorExit()) << Log();
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Stop health requested"));
  EXPECT_NE(std::string::npos, log.find("shutting down pid " + Pid(worker_)));
  EXPECT_NE(std::string::npos, log.find("Probe(" + Pid(worker_) + "): Stop signal received"));
  EXPECT_NE(std::string::npos, log.find("probe(" + Pid(worker_) + "): dispose"));
  EXPECT_NE(std::string::npos, log.find("Probe(" + Pid(worker_) + "): Exiting"));
  EXPECT_NE(std::string::npos, log.find("Kill/shutdown detected! Exiting application"));
  EXPECT_EQ(std::string::npos, log.find("SIGKILL"));
  EXPECT_FALSE(ProcAlive(worker_));
}

TEST_F(DaemonProcess, HangingDisposeIsKilledAfterFiveSeconds) {
  Start({"timeout=60000", "dispose-hang=1"});
  kill(supervisor_, SIGRTMIN + 1);
  EXPECT_EQ(2, WaitSupervisorExit()) << Log();
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("probe(" + Pid(worker_) + "): dispose"));
  EXPECT_NE(std::string::npos, log.find("child " + Pid(worker_) + " did not exit gracefully, sending SIGKILL"));
  EXPECT_EQ(std::string::npos, log.find("Probe(" + Pid(worker_) + "): Exiting"));
  // The SIGKILL line comes after the five one-second polls.
  size_t down = log.find("shutting down pid");
  size_t killed = log.find("did not exit gracefully");
  ASSERT_NE(std::string::npos, down);
  ASSERT_NE(std::string::npos, killed);
  int downSec = std::stoi(log.substr(log.rfind('\n', down) + 1 + 17, 2));
  int killSec = std::stoi(log.substr(log.rfind('\n', killed) + 1 + 17, 2));
  EXPECT_GE((killSec - downSec + 60) % 60, 4);
  EXPECT_FALSE(ProcAlive(worker_));
}

TEST_F(DaemonProcess, WorkerRestartRequestEndsSupervisorWithRestart) {
  Start({"timeout=60000", "work-restart=300"});
  EXPECT_EQ(1, WaitSupervisorExit()) << Log();
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Probe(" + Pid(worker_) + "): Work requested restart"));
  EXPECT_NE(std::string::npos, log.find("Restart health requested"));
  EXPECT_NE(std::string::npos, log.find("probe(" + Pid(worker_) + "): dispose"));
  EXPECT_NE(std::string::npos, log.find("Restarting health process"));
  EXPECT_NE(std::string::npos, log.find("Daemon_Init returned 1"));
  EXPECT_FALSE(ProcAlive(worker_));
}

TEST_F(DaemonProcess, IgnoredSignalsChangeNothing) {
  Start({"timeout=1500"});
  for (int sig : {SIGTERM, SIGHUP, SIGUSR2, SIGALRM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    kill(supervisor_, sig);
    kill(worker_, sig);
  }
  // The worker ignores the supervisor's own signals too.
  for (int sig : {SIGUSR1, SIGRTMIN, SIGRTMIN + 1}) kill(worker_, sig);
  // Longer than two timeouts: a stopped or dead worker would have been replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_TRUE(ProcAlive(supervisor_));
  EXPECT_EQ(std::vector<pid_t>{worker_}, Workers());
  EXPECT_NE('T', ProcState(worker_));
  EXPECT_NE('T', ProcState(supervisor_));
  std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find("Child signal timeout!")) << log;
  EXPECT_EQ(std::string::npos, log.find("requested")) << log;
}

}  // namespace
