#pragma once
// Helpers for tests that run whole processes (the program, or small drivers
// under tests/support/tools/): start them, find their descendants through
// /proc, read what the kernel says about them, and end every one of them.
//
// A test that uses these makes its own process a child subreaper
// (BecomeSubreaper), so that daemons which detach (fork, setsid, the starter
// exits) are re-parented to the test, can be reaped by it and are found again
// after they re-execute themselves.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tuvotest {

// prctl(PR_SET_CHILD_SUBREAPER); true when it took.
bool BecomeSubreaper();

struct SpawnOptions {
  std::string cwd;      // empty: the test's own
  int stdinFd = -1;     // -1: /dev/null
  int stdoutFd = -1;    // -1: /dev/null
  int stderrFd = -1;    // -1: same as stdout
};
// fork + execv of argv[0]; the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());

// The argument vector that runs argv inside a private network namespace and a
// sandbox of the system folders (tests/netns.sh --sandbox DIR --cwd CWD).
std::vector<std::string> InSandbox(const std::string& sandboxDir, const std::string& cwd,
                                   const std::vector<std::string>& argv);

// Polls pred every 20 ms until it holds or timeoutMs passed; its last answer.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// Waits for a child of the test to end (polling, up to timeoutMs). true with
// its waitpid status.
bool WaitChildExit(pid_t pid, int* status, int timeoutMs);

// What /proc says about a process. Empty / -1 / 0 when it does not exist.
std::string ProcComm(pid_t pid);
std::string ProcCmdline(pid_t pid);  // raw bytes, NUL-separated
pid_t ProcParent(pid_t pid);
pid_t ProcSession(pid_t pid);
char ProcState(pid_t pid);  // 'R', 'S', 'T', 'Z', ...; 0 when gone
std::string ProcFdTarget(pid_t pid, int fd);
bool ProcAlive(pid_t pid);  // exists and is no zombie

// Direct children (zombies included when withZombies).
std::vector<pid_t> ProcChildren(pid_t parent, bool withZombies = false);
// Live children of parent with that comm.
std::vector<pid_t> ProcChildrenNamed(pid_t parent, const std::string& comm);
// All descendants of root (children first found, depth first).
std::vector<pid_t> ProcDescendants(pid_t root);

// SIGKILLs every descendant of the test (repeatedly, until none is left) and
// reaps the test's own children. With a marker (a test's own temporary
// folder), also every process whose command line or working folder names it,
// wherever it has been re-parented to.
void KillAllDescendants(const std::string& marker = "");

// Bytes of a file, "" when it cannot be read.
std::string FileText(const std::string& path);
// Occurrences of needle in hay.
size_t CountOf(const std::string& hay, const std::string& needle);

}  // namespace tuvotest
