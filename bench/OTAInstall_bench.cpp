// Cost of a software update's download and install.
//
// 1. Project: OTA_Download_Start of an 8 MiB build served by Python's
//    http.server on loopback, worked until it is installed: the download into
//    a fresh 0600 file in the private download folder, the MD5 read back from
//    that descriptor, the copy from it to "<program>.new", fchmod,
//    fsync, rename over the program and the folder fsync.
// 2. Project, install step alone: OTA_Install from an open descriptor of the
//    downloaded file.
// 3. Reference, same run, same file and folder: `cp` of the build over a
//    program file followed by `sync` of that file.
// Run inside the private network namespace:
//   tests/netns.sh -- build/release/bench/OTAInstall_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "md5/md5.h"
#include "ota/OTA.h"
#include "portability/portability.h"

namespace {

constexpr size_t kBuildSize = 8u << 20;

std::string g_dir;
std::string g_url;
uint8_t g_md5[16];
std::map<std::string, double> g_ms;  // ms per run of the last run of each benchmark

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  if (state.iterations() > 0) g_ms[name] = (Now() - started) * 1000.0 / (double)state.iterations();
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, (sockaddr*)&a, sizeof a);
  getsockname(fd, (sockaddr*)&a, &n);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  for (int i = 0; i < 500; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, (sockaddr*)&a, sizeof a);
    close(fd);
    if (rc == 0) return true;
    usleep(10000);
  }
  return false;
}

pid_t StartServer(uint16_t port, const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string p = std::to_string(port);
    execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory",
          folder.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

void BM_OTA_DownloadAndInstall(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) {
    if (OTA_Download_Start(g_url.c_str(), g_md5) != 0) {
      state.SkipWithError("download not started");
      break;
    }
    while (OTA_Download_Status(nullptr) == OTA_State_Downloading) {
      uint64_t now = SystemMonotonicMS(NULL);
      StateMachineWorker_Work(&now);
    }
    if (OTA_Download_Status(nullptr) != OTA_State_Installed) {
      state.SkipWithError("not installed");
      break;
    }
    OTA_Download_Reset();
    g_TuvoCore.restartAt = 0;
  }
  Note(state, "download+install", started);
}

void BM_OTA_Install(benchmark::State& state) {
  int fd = open((g_dir + "/www/build.bin").c_str(), O_RDONLY);
  std::string target = g_dir + "/app/TuvoController";
  double started = Now();
  for (auto _ : state) {
    if (OTA_Install(fd, g_md5, target.c_str()) != 0) {
      state.SkipWithError("install failed");
      break;
    }
  }
  Note(state, "install", started);
  close(fd);
}

void BM_cp_sync(benchmark::State& state) {
  std::string cmd = "cp '" + g_dir + "/www/build.bin' '" + g_dir + "/app/TuvoController.cp' && sync '" + g_dir +
                    "/app/TuvoController.cp'";
  double started = Now();
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
  }
  Note(state, "cp+sync", started);
}

BENCHMARK(BM_OTA_DownloadAndInstall)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OTA_Install)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_cp_sync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/OTAInstall_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_dir = tmpl;
  // The download folder lives below this root, never in the machine's /tmp.
  Platform_SetRoot(g_dir.c_str());
  std::string mk = "mkdir -p '" + g_dir + "/tmp' '" + g_dir + "/www' '" + g_dir + "/app'";
  if (system(mk.c_str()) != 0) return 1;
  std::string build(kBuildSize, 0);
  srand(7);
  for (char& c : build) c = (char)(rand() & 0xff);
  FILE* f = fopen((g_dir + "/www/build.bin").c_str(), "wb");
  if (f == nullptr || fwrite(build.data(), 1, build.size(), f) != build.size()) return 1;
  fclose(f);
  MD5_Hash(build.data(), build.size(), g_md5);
  OTA_Download_SetTarget((g_dir + "/app/TuvoController").c_str());

  uint16_t port = FreePort();
  pid_t server = StartServer(port, g_dir + "/www");
  if (server <= 0 || !Listening(port)) {
    fprintf(stderr, "no HTTP server\n");
    return 1;
  }
  g_url = "http://127.0.0.1:" + std::to_string(port) + "/build.bin";
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_ERR);
  StateMachineWorker_Initialize();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("8 MiB build, loopback HTTP, same folder:\n");
  double ref = g_ms["cp+sync"];
  printf("  download+install %8.1f ms   cp+sync %8.1f ms   ratio %.2f\n", g_ms["download+install"], ref,
         ref > 0 ? g_ms["download+install"] / ref : 0);
  printf("  install alone    %8.1f ms   cp+sync %8.1f ms   ratio %.2f\n", g_ms["install"], ref,
         ref > 0 ? g_ms["install"] / ref : 0);

  StateMachineWorker_Dispose();
  NLog_Shutdown();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::string rm = "rm -rf '" + g_dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
