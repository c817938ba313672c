// The sandbox a process test runs the program in: what the machine's /etc
// holds of a controller must not show through, and nothing started inside may
// outlive it.
#include "ControllerSandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

TEST(ControllerSandboxTest, NothingStartedInsideOutlivesIt) {
  TempDir dir;
  pid_t left = -1;
  {
    ControllerSandbox box(dir.path());
    ASSERT_TRUE(box.Enter());
    // A killed parent leaves its child behind, as a killed strace leaves its tracee.
    std::string pidFile = box.StorageFile("left.pid");
    ASSERT_GT(box.Start({"/bin/sh", "-c", "sleep 600 & echo $! > left.pid; exec sleep 600"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return FileText(pidFile).size() > 1; }, 10000));
    left = (pid_t)std::stol(FileText(pidFile));
    box.Kill();
    ASSERT_TRUE(ProcAlive(left));
  }
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(left); }, 10000));
  if (ProcAlive(left)) kill(left, SIGKILL);
}

}  // namespace
