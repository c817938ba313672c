// The real program as a process, inside its own network namespace (with "eth0")
// and a sandbox of the system folders: the daemon mode with its supervisor,
// restart and stop signals, and the foreground mode with its console keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const std::string kProgram = TUVO_PROGRAM_PATH;

std::string CmdlineOf(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    s += a;
    s.push_back('\0');
  }
  return s;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BecomeSubreaper());
    storage_ = dir_.file("sandbox/storage");
    ASSERT_EQ(0, RunCommand("mkdir -p '" + storage_ + "'"));
  }
  void TearDown() override {
    KillAllDescendants(dir_.path());
    if (ptyMaster_ >= 0) close(ptyMaster_);
    if (ptySlave_ >= 0) close(ptySlave_);
    if (outRead_ >= 0) close(outRead_);
  }

  pid_t StartInSandbox(const std::vector<std::string>& argv, const SpawnOptions& options) {
    return Spawn(InSandbox(dir_.file("sandbox"), storage_, argv), options);
  }

  // Daemon mode: the starter exits 0 and leaves a supervisor with one worker.
  void StartDaemon() {
    pid_t starter = StartInSandbox(argv_, SpawnOptions());
    ASSERT_GT(starter, 0);
    int status = -1;
    ASSERT_TRUE(WaitChildExit(starter, &status, 20000));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    FindSupervisor(-1);
  }

  void FindSupervisor(pid_t notThis) {
    supervisor_ = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (pid_t p : ProcChildrenNamed(getpid(), "TuvoCoreHealth"))
            if (p != notThis) supervisor_ = p;
          return supervisor_ > 0;
        },
        20000));
    ASSERT_TRUE(WaitUntil([&] { return ProcChildrenNamed(supervisor_, "TuvoCore").size() == 1; }, 20000));
    worker_ = ProcChildrenNamed(supervisor_, "TuvoCore")[0];
  }

  int WaitExitCode(pid_t pid, int timeoutMs) {
    int status = -1;
    if (!WaitChildExit(pid, &status, timeoutMs)) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  // Foreground mode: standard input is a terminal (pty), output a pipe.
  // keepSlave: the test keeps its own descriptor of the terminal in ptySlave_.
  pid_t StartForeground(bool keepSlave = false) {
    int slave = -1;
    if (openpty(&ptyMaster_, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    fcntl(ptyMaster_, F_SETFL, O_NONBLOCK);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    outRead_ = pipeFds[0];
    fcntl(outRead_, F_SETFL, O_NONBLOCK);
    SpawnOptions o;
    o.stdinFd = slave;
    o.stdoutFd = pipeFds[1];
    pid_t pid = StartInSandbox({kProgram}, o);
    if (keepSlave) ptySlave_ = slave;
    else close(slave);
    close(pipeFds[1]);
    return pid;
  }

  void Key(char c) { ASSERT_EQ(1, write(ptyMaster_, &c, 1)); }

  const std::string& Output() {
    char buf[4096];
    ssize_t n;
    while ((n = read(outRead_, buf, sizeof buf)) > 0) out_.append(buf, (size_t)n);
    // Keep the terminal's echo from filling up.
    while (read(ptyMaster_, buf, sizeof buf) > 0) {
    }
    return out_;
  }
  size_t Reports() { return CountOf(Output(), "---------------- Tasks ("); }

  TempDir dir_;
  std::string storage_;
  std::vector<std::string> argv_ = {kProgram, "daemon", "rp-router=127.0.0.1", "rp-router-port=18080",
                                    "odd=a:b", "", "two words"};
  pid_t supervisor_ = -1;
  pid_t worker_ = -1;
  int ptyMaster_ = -1;
  int ptySlave_ = -1;
  int outRead_ = -1;
  std::string out_;
};

TEST_F(Program, DaemonModeDetachesIntoSupervisorAndOneWorker) {
  StartDaemon();
  if (HasFatalFailure()) return;
  EXPECT_EQ("TuvoCoreHealth", ProcComm(supervisor_));
  EXPECT_EQ(supervisor_, ProcSession(supervisor_));
  EXPECT_EQ("TuvoCore", ProcComm(worker_));
  for (int fd = 0; fd < 3; fd++) {
    EXPECT_EQ("/dev/null", ProcFdTarget(supervisor_, fd)) << fd;
    EXPECT_EQ("/dev/null", ProcFdTarget(worker_, fd)) << fd;
  }
  EXPECT_EQ(CmdlineOf(argv_), ProcCmdline(supervisor_));
}

TEST_F(Program, RestartSignalReexecutesWithTheSameCommandLine) {
  StartDaemon();
  if (HasFatalFailure()) return;
  pid_t old = supervisor_;
  pid_t oldWorker = worker_;
  std::string cmdline = ProcCmdline(old);
  ASSERT_EQ(CmdlineOf(argv_), cmdline);
  kill(old, SIGRTMIN);
  // The old supervisor re-executes the program, which starts as a starter again
  // and exits 0 once it has forked the new supervisor.
  EXPECT_EQ(0, WaitExitCode(old, 30000));
  FindSupervisor(old);
  if (HasFatalFailure()) return;
  EXPECT_NE(old, supervisor_);
  EXPECT_FALSE(ProcAlive(oldWorker));
  EXPECT_EQ(cmdline, ProcCmdline(supervisor_));
  EXPECT_EQ(cmdline, ProcCmdline(worker_));
  EXPECT_EQ(supervisor_, ProcSession(supervisor_));
}

TEST_F(Program, StopSignalEndsEverythingWithCodeZero) {
  StartDaemon();
  if (HasFatalFailure()) return;
  for (int sig : {SIGTERM, SIGHUP, SIGUSR2}) {
    kill(supervisor_, sig);
    kill(worker_, sig);
  }
  kill(supervisor_, SIGRTMIN + 1);
  EXPECT_EQ(0, WaitExitCode(supervisor_, 30000));
  EXPECT_FALSE(ProcAlive(worker_));
  for (pid_t p : ProcDescendants(getpid())) EXPECT_FALSE(ProcAlive(p)) << ProcComm(p);
}

TEST_F(Program, ForegroundKeysToggleStatisticsAndQuit) {
  pid_t pid = StartForeground();
  ASSERT_GT(pid, 0);
  // Keys without a meaning here, and "c" and "u", leave the program running.
  for (char c : {'x', 'c', 'u', '\n'}) Key(c);
  Key('s');
  ASSERT_TRUE(WaitUntil([&] { return Reports() >= 2; }, 20000)) << Output();
  EXPECT_NE(std::string::npos, Output().find("Main: "));
  EXPECT_NE(std::string::npos, Output().find("Throttling: 50 ("));
  EXPECT_TRUE(ProcAlive(pid));
  Key('s');
  // A report already on its way may still come; after that none.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t seen = Reports();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(seen, Reports());
  Key('q');
  EXPECT_EQ(0, WaitExitCode(pid, 20000));
  EXPECT_NE(std::string::npos, Output().find("ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"));
  // "u" reached the button hook; its line is in the log file after the exit.
  EXPECT_NE(std::string::npos, FileText(storage_ + "/N_cur.log").find("{WRN}{TuvoController} Simulated button press"))
      << FileText(storage_ + "/N_cur.log");
}

TEST_F(Program, ForegroundWithoutEth0EndsWithCodeOne) {
  // A namespace with loopback only, inside the sandbox all the same: the
  // program sets up its folders under /etc before it looks for eth0.
  SpawnOptions o;
  o.cwd = storage_;
  pid_t pid = Spawn(InSandbox(dir_.file("sandbox"), storage_, {"/usr/bin/unshare", "--net", "--", kProgram}), o);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(1, WaitExitCode(pid, 20000));
  EXPECT_NE(std::string::npos, FileText(storage_ + "/N_cur.log").find("{ERR}{TuvoController} Failed to get MAC from eth0."))
      << FileText(storage_ + "/N_cur.log");
}

// The console is set up once for the whole run (single keys, no echo, not
// blocking) and the terminal gets its own settings back however the program
// ends: by "q" or by a fatal signal.
TEST_F(Program, ForegroundGivesTheTerminalBackAsItWas) {
  struct End {
    const char* name;
    int signal;  // 0: the key "q"
  };
  for (End end : {End{"q", 0}, End{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(end.name);
    pid_t pid = StartForeground(true);
    ASSERT_GT(pid, 0);
    struct termios before;
    ASSERT_EQ(0, tcgetattr(ptySlave_, &before));
    ASSERT_TRUE(before.c_lflag & ICANON);
    // Once the program runs, the terminal takes single keys without echo.
    ASSERT_TRUE(WaitUntil(
        [&] {
          struct termios t;
          return tcgetattr(ptySlave_, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
        },
        20000));
    EXPECT_NE(0, fcntl(ptySlave_, F_GETFL) & O_NONBLOCK);
    if (end.signal == 0) {
      Key('q');
      EXPECT_EQ(0, WaitExitCode(pid, 20000));
    } else {
      kill(pid, end.signal);
      EXPECT_EQ(-2000 - end.signal, WaitExitCode(pid, 20000));
    }
    struct termios after;
    ASSERT_EQ(0, tcgetattr(ptySlave_, &after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(0, fcntl(ptySlave_, F_GETFL) & O_NONBLOCK);
    close(ptySlave_);
    ptySlave_ = -1;
    close(ptyMaster_);
    ptyMaster_ = -1;
    close(outRead_);
    outRead_ = -1;
  }
}

// Started in the background of its controlling terminal (as "./run.sh &"), the
// program must not touch the terminal: a read or a mode change from there
// stops it (SIGTTIN, SIGTTOU). Brought to the foreground, it takes the key
// typed meanwhile. A Python session leader owns the terminal and moves the
// program's process group to the foreground when it gets SIGUSR1.
TEST_F(Program, ForegroundProgramInTheBackgroundOfItsTerminalWaitsForTheForeground) {
  int slave = -1;
  ASSERT_EQ(0, openpty(&ptyMaster_, &slave, nullptr, nullptr, nullptr));
  fcntl(ptyMaster_, F_SETFL, O_NONBLOCK);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  const char* script =
      "import os, sys, fcntl, termios, signal\n"
      "os.setsid()\n"
      "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    os.setpgid(0, 0)\n"
      "    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])\n"
      "    os.execv(sys.argv[1], sys.argv[1:])\n"
      "try:\n"
      "    os.setpgid(pid, pid)\n"
      "except OSError:\n"
      "    pass\n"
      "print(pid, flush=True)\n"
      "signal.sigwait([signal.SIGUSR1])\n"
      "os.tcsetpgrp(0, pid)\n"
      "_, status = os.waitpid(pid, 0)\n"
      "sys.exit(os.waitstatus_to_exitcode(status) & 255)\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  for (const std::string& a : InSandbox(dir_.file("sandbox"), storage_, {kProgram})) argv.push_back(a);
  SpawnOptions o;
  o.stdinFd = slave;
  o.stdoutFd = pipeFds[1];
  o.stderrFd = pipeFds[1];
  pid_t leader = Spawn(argv, o);
  close(slave);
  close(pipeFds[1]);
  ASSERT_GT(leader, 0);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && read(pipeFds[0], &c, 1) == 1) line.push_back(c);
  close(pipeFds[0]);
  pid_t program = (pid_t)atoi(line.c_str());
  ASSERT_GT(program, 0) << line;
  ASSERT_TRUE(WaitUntil([&] { return ProcComm(program) == "TuvoController"; }, 20000));
  // Up and running its passes: its log file has the start-up lines.
  ASSERT_TRUE(WaitUntil([&] { return !FileText(storage_ + "/N_cur.log").empty(); }, 20000));
  Key('q');
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_TRUE(ProcAlive(program));
  EXPECT_NE('T', ProcState(program)) << "stopped by job control";
  kill(leader, SIGUSR1);
  EXPECT_EQ(0, WaitExitCode(leader, 20000));
}

}  // namespace
