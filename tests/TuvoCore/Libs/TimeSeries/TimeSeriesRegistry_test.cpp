// The shared series registry: one writer, many readers, the last release
// closes; and the stop signals, in child processes and in the real program.
#include "TimeSeries/TimeSeriesRegistry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "NetTestSupport.h"
#include "ProcessTestSupport.h"
#include "TimeSeriesRig.h"

using namespace tuvotest;

namespace {

const char* kId = "34d178b3-a6ae-f9d2-0b4a-3873c64ed5f9";
const char* kIds[] = {"34d178b3-a6ae-f9d2-0b4a-3873c64ed5f9", "0f7b6f0e-8d55-4a8e-9c55-1e0b2f9d3a10",
                      "c0ffee00-1111-2222-3333-444444444444"};
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void DefaultStopSignals() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
}

class TimeSeriesRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TimeSeriesRegistry_Dispose();
    // The handlers outlive the registry by design; this process keeps none.
    DefaultStopSignals();
  }
  TimeSeriesRig rig_;
};

TEST_F(TimeSeriesRegistryTest, OneWriterManyReadersAndBalancedReleases) {
  EXPECT_EQ(0, TimeSeriesRegistry_Initialize());
  EXPECT_EQ(1, TimeSeriesRegistry_Initialize());
  TimeSeries* w = NULL;
  ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &w));
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(0, TimeSeries_Create(w, 60000, 1000, ComValue_Type_FLOAT));
  TimeSeries* again = (TimeSeries*)1;
  EXPECT_EQ(-1, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &again));
  EXPECT_EQ((TimeSeries*)1, again);  // nothing changes
  TimeSeries* r = NULL;
  EXPECT_EQ(0, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_READER, &r));
  EXPECT_EQ(w, r);  // one shared handle
  EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(kId));
  EXPECT_EQ(-3, TimeSeriesRegistry_Acquire(NULL, TIMESERIESREGISTRY_READER, &r));
  EXPECT_EQ(-3, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_READER, NULL));

  // The last reader goes while the writer stays: still open.
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_READER));
  EXPECT_EQ(-3, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_READER));
  TimeSeries* found = NULL;
  EXPECT_EQ(0, TimeSeriesRegistry_Find(kId, &found));
  EXPECT_EQ(w, found);
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_WRITER));
  EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, NULL));
  EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(kId));

  LogCapture log;
  EXPECT_EQ(-1, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_WRITER));
  EXPECT_TRUE(log.Contains(std::string("TimeSeriesRegistry|TimeSeriesRegistry: Release for unknown UUID ") + kId));
  EXPECT_EQ(-1, TimeSeriesRegistry_Release(NULL, TIMESERIESREGISTRY_WRITER));

  // Reopened, the series is there and the writer role is free again.
  ASSERT_EQ(0, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &w));
  EXPECT_EQ(60000u, w->header.start);
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_WRITER));
  ASSERT_EQ(0, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_READER, &r));
  EXPECT_EQ(-2, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_WRITER));
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_READER));
}

TEST_F(TimeSeriesRegistryTest, ReaderOfANewSeriesSeesOneAndLeavesTheEmptyFile) {
  TimeSeries* a = NULL;
  TimeSeries* b = NULL;
  // The registry is made on first use.
  ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_READER, &a));
  EXPECT_EQ(1, TimeSeriesRegistry_Initialize());
  ASSERT_EQ(0, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_READER, &b));  // only the first sees 1
  EXPECT_EQ(a, b);
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_READER));
  EXPECT_EQ(0, TimeSeriesRegistry_Find(kId, NULL));
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_READER));
  EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, NULL));
  EXPECT_TRUE(rig_.Exists(TimeSeriesRig::SeriesPath(kId)));
  EXPECT_EQ("", rig_.Bytes(TimeSeriesRig::SeriesPath(kId)));
  // An upper-case text names the same series.
  ASSERT_EQ(1, TimeSeriesRegistry_Acquire("34D178B3-A6AE-F9D2-0B4A-3873C64ED5F9", TIMESERIESREGISTRY_WRITER, &a));
  EXPECT_EQ(-1, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &b));
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_WRITER));
}

TEST_F(TimeSeriesRegistryTest, UnopenableSeriesIsLoggedAndLeavesNoEntry) {
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kId), std::string(68, '\x03')));  // CRC cannot match
  LogCapture log;
  TimeSeries* t = (TimeSeries*)1;
  EXPECT_EQ(-2, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &t));
  EXPECT_EQ((TimeSeries*)1, t);
  EXPECT_TRUE(log.Contains(std::string("TimeSeriesRegistry: Failed to open TimeSeries ") + kId + ": -2"));
  EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, NULL));
  EXPECT_EQ(-2, TimeSeriesRegistry_Acquire("not-a-uuid", TIMESERIESREGISTRY_READER, &t));
  // The damaged file was moved aside, so the next acquire starts afresh.
  EXPECT_EQ(1, TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &t));
  EXPECT_EQ(std::string(68, '\x03'), rig_.Bytes(std::string("TS/") + kId + ".ts.damaged"));
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, TIMESERIESREGISTRY_WRITER));
}

TEST_F(TimeSeriesRegistryTest, DisposeWarnsOfWhatIsStillHeldAndStartsAfresh) {
  TimeSeries* t = NULL;
  ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kIds[0], TIMESERIESREGISTRY_READER, &t));
  ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kIds[1], TIMESERIESREGISTRY_WRITER, &t));
  ASSERT_EQ(0, TimeSeries_Create(t, 1000, 1000, ComValue_Type_UI8));
  ASSERT_EQ(0, TimeSeriesRegistry_Acquire(kIds[1], TIMESERIESREGISTRY_READER, &t));
  LogCapture log;
  TimeSeriesRegistry_Dispose();
  EXPECT_TRUE(log.Contains(std::string("TimeSeriesRegistry|Dangling entry for ") + kIds[0] +
                           " at shutdown (writer=0, readers=1)"));
  EXPECT_TRUE(log.Contains(std::string("TimeSeriesRegistry|Dangling entry for ") + kIds[1] +
                           " at shutdown (writer=1, readers=1)"));
  EXPECT_EQ(1, TimeSeriesRegistry_Find(kIds[0], NULL));
  EXPECT_EQ(0, TimeSeriesRegistry_Initialize());
  EXPECT_EQ(0, TimeSeriesRegistry_Acquire(kIds[1], TIMESERIESREGISTRY_WRITER, &t));
  EXPECT_EQ(0, TimeSeriesRegistry_Release(kIds[1], TIMESERIESREGISTRY_WRITER));
}

// --- stop signals, each in a child process of its own -----------------------

// Runs body in a child (its result is the exit code) and returns the wait
// status, or -1 when the child did not end within 30 s.
int InChild(const std::function<int()>& body, const std::function<void(pid_t)>& parent = nullptr) {
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    DefaultStopSignals();
    _exit(body());
  }
  if (pid < 0) return -1;
  if (parent) parent(pid);
  int status = 0;
  if (!WaitChildExit(pid, &status, 30000)) {
    kill(pid, SIGKILL);
    WaitChildExit(pid, &status, 5000);
    return -1;
  }
  return status;
}

bool EndedBy(int status, int sig) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// Whether sig waits for delivery to pid (thread or process queue).
bool SignalPending(pid_t pid, int sig) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return false;
  char line[256];
  bool pending = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "SigPnd:", 7) == 0 || strncmp(line, "ShdPnd:", 7) == 0) {
      unsigned long long mask = strtoull(line + 7, NULL, 16);
      if (mask & (1ULL << (sig - 1))) pending = true;
    }
  }
  fclose(f);
  return pending;
}

// Reads one byte from fd (non-blocking) within 20 s.
bool AwaitByte(int fd, char* c) {
  bool closed = false;
  bool got = WaitUntil(
      [&] {
        ssize_t n = read(fd, c, 1);
        if (n == 0) closed = true;
        return n == 1 || closed;
      },
      20000);
  return got && !closed;
}

// Runs body(readyFd) in a child; once it writes a byte to readyFd the child
// gets sig. The wait status, or -1.
int SignalledChild(const std::function<int(int)>& body, int sig) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int status = InChild(
      [&] {
        close(fds[0]);
        return body(fds[1]);
      },
      [&](pid_t pid) {
        close(fds[1]);
        char c = 0;
        EXPECT_TRUE(AwaitByte(fds[0], &c));
        kill(pid, sig);
      });
  close(fds[0]);
  return status;
}

TEST_F(TimeSeriesRegistryTest, SigtermEndsTheProcessBySigtermWithEverySeriesComplete) {
  int status = SignalledChild(
      [&](int ready) {
        if (TimeSeriesRegistry_Initialize() != 0) return 10;
        TimeSeries* ts[3];
        for (int i = 0; i < 3; i++) {
          if (TimeSeriesRegistry_Acquire(kIds[i], TIMESERIESREGISTRY_WRITER, &ts[i]) != 1) return 11;
          if (TimeSeries_Create(ts[i], 1000000, 1000, ComValue_Type_UI32) != 0) return 12;
        }
        // The main loop: one sample per series and pass, then the signal check.
        for (uint32_t k = 0; k < 1000000; k++) {
          for (int i = 0; i < 3; i++) {
            ComValue v{};
            ComValue_SetUInt32(&v, k * 3 + (uint32_t)i);
            uint64_t t = 1000000 + (uint64_t)k * 1000;
            if (TimeSeries_SetValue(ts[i], &t, &v, 1) != 0) return 13;
          }
          if (k == 20 && write(ready, "r", 1) != 1) return 14;
          TimeSeriesRegistry_CheckSignal();
        }
        return 15;
      },
      SIGTERM);
  ASSERT_TRUE(EndedBy(status, SIGTERM)) << status;

  // Every series holds a gapless run of its samples, the same length or one
  // short of the others (the pass that the signal interrupted).
  uint32_t lengths[3];
  for (int i = 0; i < 3; i++) {
    TimeSeries ts;
    ASSERT_EQ(0, TimeSeries_Initialize(&ts, kIds[i]));
    uint32_t k = 0;
    for (;; k++) {
      ComValue v{};
      uint64_t t = 1000000 + (uint64_t)k * 1000;
      if (TimeSeries_GetValue(&ts, &t, &v, 0) != 0) break;
      ASSERT_EQ(k * 3 + (uint32_t)i, v.payload.ui32) << i << " " << k;
    }
    lengths[i] = k;
    uint64_t t = 1000000 + (uint64_t)(k + 1) * 1000;
    ComValue v{};
    EXPECT_NE(0, TimeSeries_GetValue(&ts, &t, &v, 0));
    TimeSeries_Dispose(&ts);
    EXPECT_GE(k, 21u);
  }
  EXPECT_LE(lengths[0] - lengths[2], 1u);
}

TEST_F(TimeSeriesRegistryTest, HandlersSetBeforeTheRegistryStayAndNothingIsFlushedForThem) {
  static volatile sig_atomic_t got = 0;
  int status = SignalledChild(
      [&](int ready) {
        struct sigaction own;
        memset(&own, 0, sizeof own);
        own.sa_handler = [](int) { got = 1; };
        sigaction(SIGTERM, &own, NULL);
        signal(SIGHUP, SIG_IGN);
        if (TimeSeriesRegistry_Initialize() != 0) return 10;
        struct sigaction now;
        sigaction(SIGTERM, NULL, &now);
        if (now.sa_handler != own.sa_handler) return 11;
        sigaction(SIGHUP, NULL, &now);
        if (now.sa_handler != SIG_IGN) return 12;
        sigaction(SIGINT, NULL, &now);
        if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) return 13;  // the registry's
        TimeSeries* ts = NULL;
        if (TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &ts) != 1) return 14;
        if (write(ready, "r", 1) != 1) return 15;
        for (int i = 0; i < 3000 && !got; i++) {
          if (TimeSeriesRegistry_CheckSignal() != 0) return 16;
          usleep(10000);
        }
        if (!got) return 17;
        // The signal was this module's to handle, not the registry's.
        if (TimeSeriesRegistry_CheckSignal() != 0) return 18;
        return 42;
      },
      SIGTERM);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
  EXPECT_EQ(42, WEXITSTATUS(status));
}

TEST_F(TimeSeriesRegistryTest, SecondSignalEndsAStuckLoopAndASignalWithoutRegistryActsAtOnce) {
  // The loop never comes round to the check: the second signal ends it.
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  int status = InChild(
      [&] {
        close(pipefd[0]);
        TimeSeriesRegistry_Initialize();
        if (write(pipefd[1], "r", 1) != 1) return 10;
        for (int i = 0; i < 3000; i++) {
          // A sleep cut short says the handler ran.
          if (usleep(10000) != 0 && errno == EINTR && write(pipefd[1], "s", 1) != 1) return 11;
        }
        return 12;
      },
      [&](pid_t pid) {
        close(pipefd[1]);
        char c = 0;
        ASSERT_TRUE(AwaitByte(pipefd[0], &c));
        kill(pid, SIGINT);
        // The handler has run once the signal is no longer pending. A sleep
        // cut short says so too, but on a loaded machine the signal can land
        // between two sleeps; and a second signal sent while the first is
        // still pending would merge with it.
        ASSERT_TRUE(WaitUntil(
            [&] {
              if (read(pipefd[0], &c, 1) == 1) return true;
              return !SignalPending(pid, SIGINT);
            },
            20000));
        EXPECT_TRUE(ProcAlive(pid));  // the first one only was recorded
        kill(pid, SIGINT);
      });
  close(pipefd[0]);
  EXPECT_TRUE(EndedBy(status, SIGINT)) << status;

  status = InChild([] {
    TimeSeriesRegistry_Initialize();
    TimeSeriesRegistry_Dispose();
    raise(SIGHUP);
    return 10;
  });
  EXPECT_TRUE(EndedBy(status, SIGHUP)) << status;
}

TEST_F(TimeSeriesRegistryTest, SignalPendingAtDisposeEndsTheProcessAfterTheSeriesAreClosed) {
  int status = InChild([] {
    TimeSeries* ts = NULL;
    if (TimeSeriesRegistry_Acquire(kId, TIMESERIESREGISTRY_WRITER, &ts) != 1) return 10;
    if (TimeSeries_Create(ts, 5000, 1000, ComValue_Type_UI8) != 0) return 11;
    raise(SIGTERM);  // recorded only
    ComValue v{};
    ComValue_SetUInt8(&v, 77);
    uint64_t t = 5000;
    if (TimeSeries_SetValue(ts, &t, &v, 1) != 0) return 12;
    TimeSeriesRegistry_Dispose();
    return 13;
  });
  ASSERT_TRUE(EndedBy(status, SIGTERM)) << status;
  TimeSeries ts;
  ASSERT_EQ(0, TimeSeries_Initialize(&ts, kId));
  ComValue v{};
  uint64_t t = 5000;
  ASSERT_EQ(0, TimeSeries_GetValue(&ts, &t, &v, 0));
  EXPECT_EQ(77, v.payload.ui8);
  TimeSeries_Dispose(&ts);
}

// --- the real program ------------------------------------------------------

TEST(TimeSeriesProgram, EndsBySigtermAfterFlushingItsSeries) {
  ASSERT_TRUE(BecomeSubreaper());
  TempDir dir;
  const std::string sandbox = dir.file("sandbox"), storage = sandbox + "/storage";
  ASSERT_EQ(0, RunCommand("mkdir -p '" + storage + "' '" + sandbox + "/tmp' '" + sandbox + "/gpio'"));
  // The service is up once it has set up its status LEDs and button (on the
  // sandbox's GPIO folder, or, with no GPIO class on the machine, failed to).
  const bool haveGpio = access("/sys/class/gpio", F_OK) == 0;
  ASSERT_TRUE(WriteFile(sandbox + "/gpio/export", ""));
  for (int line : {22, 18, 23, 24}) {
    std::string g = sandbox + "/gpio/gpio" + std::to_string(line);
    ASSERT_EQ(0, mkdir(g.c_str(), 0755));
    for (const char* f : {"direction", "active_low", "value"})
      ASSERT_TRUE(WriteFile(g + "/" + f, line == 24 && f[0] == 'v' ? "0" : ""));
  }
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  SpawnOptions o;
  o.stdinFd = slave;
  pid_t pid = Spawn(InSandbox(sandbox, storage, {TUVO_PROGRAM_PATH}), o);
  close(slave);
  ASSERT_GT(pid, 0);
  auto log = [&] { return FileText(storage + "/N_cur.log"); };
  bool up = WaitUntil(
      [&] {
        return haveGpio ? FileText(sandbox + "/gpio/gpio24/direction") == "in"
                        : log().find("Button_InitiateLinux(gpio24) failed") != std::string::npos;
      },
      30000);
  if (up) {
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = WaitChildExit(pid, &status, 20000);
    EXPECT_TRUE(ended);
    if (ended) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    EXPECT_NE(std::string::npos, log().find("{TimeSeriesRegistry} Signal 15: 0 series flushed, ending the process"))
        << log();
  }
  close(master);
  KillAllDescendants(dir.path());
  ASSERT_TRUE(up) << log();
}

}  // namespace
