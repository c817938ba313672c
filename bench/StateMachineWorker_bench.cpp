// Cost of the cooperative main loop.
//
// 1. Idle loop: 20 suspended tasks under the core's throttle (50 cycles/s,
//    tolerance 5, step 10 us, period 1000 ms), measured with getrusage over a
//    few seconds in a fresh process, beside an empty loop that only calls
//    usleep with the same sleep per pass.
// 2. One pass over 1000 suspended tasks (sleep left out), beside the cost of
//    usleep(0), the least a pass of the real loop also pays.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "StateMachineWorker/StateMachineWorker.h"
#include "portability/portability.h"

extern char** environ;

namespace {

constexpr int kIdleTasks = 20;
constexpr double kMeasureSeconds = 4.0;

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

long MaxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long VmRssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), f) != NULL)
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  fclose(f);
  return kib;
}

double NowSeconds() { return (double)SystemMonotonicMS(NULL) / 1000.0; }

void SuspendSelf(StateMachineTask* task, uint64_t) { StateMachineWorker_SuspendTask(task, 0); }

// Child: the real throttled loop. Prints "cpu% maxrssKiB vmrssKiB passes/s cycles/s sleepUs".
int IdleWorkerChild() {
  StateMachineWorker_Initialize();
  for (int i = 0; i < kIdleTasks; i++) StateMachineWorker_CreateTask(NULL, SuspendSelf, "Idle", NULL);
  // Reach the working point quickly with a coarse step, then hand over to the
  // core's own settings for the measurement.
  StateMachineWorker_SetThrottle(1, 50, 5, 100, 250);
  double t0 = NowSeconds();
  while (NowSeconds() - t0 < 4.0) StateMachineWorker_Work(NULL);
  g_StateMachineWorker.step = 10;
  g_StateMachineWorker.period = 1000;
  g_StateMachineWorker.nextEvaluation = SystemMonotonicMS(NULL) + 1000;
  g_StateMachineWorker.cyclesCounted = 0;
  uint64_t passes = 0, cycles = 0;
  double c0 = CpuSeconds(), w0 = NowSeconds();
  while (NowSeconds() - w0 < kMeasureSeconds) {
    StateMachineWorker_Work(NULL);
    passes++;
    if (g_StateMachineWorker.cursor == NULL) cycles++;
  }
  double cpu = CpuSeconds() - c0, wall = NowSeconds() - w0;
  printf("%.4f %ld %ld %.1f %.1f %u\n", cpu / wall * 100.0, MaxRssKiB(), VmRssKiB(), passes / wall, cycles / wall,
         g_StateMachineWorker.sleepMicros);
  StateMachineWorker_Dispose();
  return 0;
}

// Child: nothing but usleep at the given pace.
int UsleepChild(unsigned micros) {
  uint64_t passes = 0;
  double c0 = CpuSeconds(), w0 = NowSeconds();
  while (NowSeconds() - w0 < kMeasureSeconds) {
    usleep(micros);
    passes++;
  }
  double cpu = CpuSeconds() - c0, wall = NowSeconds() - w0;
  printf("%.4f %ld %ld %.1f 0 %u\n", cpu / wall * 100.0, MaxRssKiB(), VmRssKiB(), passes / wall, micros);
  return 0;
}

struct Figures {
  double cpuPercent = -1, passesPerSecond = 0, cyclesPerSecond = 0;
  long maxRssKiB = -1, vmRssKiB = -1;
  unsigned sleepMicros = 0;
};

// Runs this program again as a fresh process in the given child mode.
bool RunChild(const char* self, const std::string& mode, const std::string& arg, Figures* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char* argv[] = {(char*)self, (char*)mode.c_str(), (char*)arg.c_str(), NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, self, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[256] = {0};
  ssize_t n = 0, got;
  while ((got = read(fds[0], buf + n, sizeof(buf) - 1 - n)) > 0) n += got;
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return sscanf(buf, "%lf %ld %ld %lf %lf %u", &out->cpuPercent, &out->maxRssKiB, &out->vmRssKiB,
                &out->passesPerSecond, &out->cyclesPerSecond, &out->sleepMicros) == 6;
}

void IdleLoopReport(const char* self) {
  Figures worker, reference;
  if (!RunChild(self, "--idle-worker", "", &worker)) {
    fprintf(stderr, "idle worker run failed\n");
    return;
  }
  RunChild(self, "--idle-usleep", std::to_string(worker.sleepMicros), &reference);
  printf("Idle loop, %d suspended tasks, core throttle, %.0f s measured:\n", kIdleTasks, kMeasureSeconds);
  printf("  worker loop : CPU %6.3f%% of one core (target < 1%%), max RSS %5.2f MiB, RSS %5.2f MiB "
         "(target < 4 MiB), %.0f passes/s, %.1f cycles/s, sleep %u us\n",
         worker.cpuPercent, worker.maxRssKiB / 1024.0, worker.vmRssKiB / 1024.0, worker.passesPerSecond,
         worker.cyclesPerSecond, worker.sleepMicros);
  printf("  usleep loop : CPU %6.3f%% of one core, max RSS %5.2f MiB, RSS %5.2f MiB, %.0f passes/s at usleep(%u)\n",
         reference.cpuPercent, reference.maxRssKiB / 1024.0, reference.vmRssKiB / 1024.0,
         reference.passesPerSecond, reference.sleepMicros);
  if (reference.cpuPercent > 0)
    printf("  ratio       : worker / usleep loop CPU = %.2f; one usleep wake-up costs %.1f us of CPU here\n",
           worker.cpuPercent / reference.cpuPercent,
           reference.passesPerSecond > 0 ? reference.cpuPercent / 100.0 / reference.passesPerSecond * 1e6 : 0.0);
  fflush(stdout);
}

void NoSleep(uint32_t) {}

// One pass over 1000 suspended tasks: the priority walk, the cursor step and
// the suspension check, without the throttle sleep.
void BM_Pass_1000Suspended(benchmark::State& state) {
  StateMachineWorkerClock clock = {NULL, NULL, NULL, NoSleep};
  StateMachineWorker_SetClock(&clock);
  StateMachineWorker_Initialize();
  for (int i = 0; i < 1000; i++)
    StateMachineWorker_SuspendTask(StateMachineWorker_CreateTask(NULL, SuspendSelf, "Idle", NULL), 0);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work(NULL));
  StateMachineWorker_Dispose();
  StateMachineWorker_SetClock(NULL);
}
BENCHMARK(BM_Pass_1000Suspended);

// The same pass with the real yield of an unthrottled loop, usleep(0).
void BM_Pass_1000Suspended_Usleep0(benchmark::State& state) {
  StateMachineWorker_Initialize();
  for (int i = 0; i < 1000; i++)
    StateMachineWorker_SuspendTask(StateMachineWorker_CreateTask(NULL, SuspendSelf, "Idle", NULL), 0);
  for (auto _ : state) benchmark::DoNotOptimize(StateMachineWorker_Work(NULL));
  StateMachineWorker_Dispose();
}
BENCHMARK(BM_Pass_1000Suspended_Usleep0);

// Reference: an empty loop paced by usleep(0).
void BM_Reference_EmptyUsleep0Loop(benchmark::State& state) {
  for (auto _ : state) usleep(0);
}
BENCHMARK(BM_Reference_EmptyUsleep0Loop);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--idle-worker") == 0) return IdleWorkerChild();
  if (argc >= 3 && strcmp(argv[1], "--idle-usleep") == 0) return UsleepChild((unsigned)strtoul(argv[2], NULL, 10));
  IdleLoopReport("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
