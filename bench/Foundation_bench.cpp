// Checksums and atomic file replacement of the runtime foundation.
//
// 1. crc16 over 64 KiB buffers (the table CRC every link frame and stored record
//    pays), beside zlib's crc32 of the same bytes. Goal: at least a third of
//    crc32's throughput. The 507-byte frame size is shown as well.
// 2. File_WriteAtomic of a 4 KiB file (scratch file, write, fsync, rename,
//    folder fsync), beside the same steps written by hand with open, write,
//    fsync, close, rename and an fsync of the folder. Goal: at most 1.2 times.
//    The two are measured in alternating rounds in the same folder, so that the
//    disk's own variation falls on both alike; the figure is the median round.
//
// Run: build/release/bench/Foundation_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "File/File.h"
#include "Platform/Platform.h"
#include "crc16/crc16.h"

namespace {

std::map<std::string, double> g_bytesPerSecond;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1);
  for (auto& b : v) b = (uint8_t)rng();
  return v;
}

void Note(benchmark::State& state, const std::string& name, size_t bytes) {
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

template <typename F>
void Throughput(benchmark::State& state, const std::string& name, F f) {
  size_t n = (size_t)state.range(0);
  std::vector<uint8_t> data = RandomBytes(n);
  double t0 = Now();
  for (auto _ : state) benchmark::DoNotOptimize(f(data.data(), n));
  double elapsed = Now() - t0;
  Note(state, name, n);
  if (elapsed > 0) g_bytesPerSecond[name + " " + std::to_string(n)] = (double)state.iterations() * n / elapsed;
}

void BM_crc16(benchmark::State& state) {
  Throughput(state, "crc16", [](const uint8_t* p, size_t n) { return crc16(0xFFFF, p, n); });
}
void BM_zlib_crc32(benchmark::State& state) {
  Throughput(state, "crc32", [](const uint8_t* p, size_t n) { return crc32(0, p, (uInt)n); });
}
BENCHMARK(BM_crc16)->Arg(65536)->Arg(507);
BENCHMARK(BM_zlib_crc32)->Arg(65536)->Arg(507);

// --- atomic replace ----------------------------------------------------------

int HandWritten(const std::string& dir, const std::string& path, const std::string& scratch, const uint8_t* data,
                size_t n) {
  int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w <= 0) break;
    done += (size_t)w;
  }
  if (done != n || fsync(fd) != 0) {
    close(fd);
    return -1;
  }
  if (close(fd) != 0 || rename(scratch.c_str(), path.c_str()) != 0) return -1;
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return -1;
  fsync(d);
  close(d);
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void AtomicWriteReport() {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/Foundation_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "no temporary folder\n");
    return;
  }
  std::string dir = tmpl;
  std::string mine = dir + "/mine.json", theirs = dir + "/theirs.json", scratch = dir + "/theirs.tmp";
  std::vector<uint8_t> data = RandomBytes(4096);
  const int kRounds = 15, kPerRound = 20;
  std::vector<double> project, reference;
  int failures = 0;
  for (int round = 0; round < kRounds; round++) {
    // Alternate which goes first, so that neither always follows the other's flush.
    for (int side = 0; side < 2; side++) {
      bool projectTurn = (side == 0) == (round % 2 == 0);
      double t0 = Now();
      for (int i = 0; i < kPerRound; i++) {
        int rc = projectTurn ? File_WriteAtomic(mine.c_str(), data.data(), (int64_t)data.size())
                             : HandWritten(dir, theirs, scratch, data.data(), data.size());
        if (rc != 0) failures++;
      }
      double perWrite = (Now() - t0) / kPerRound * 1e6;
      (projectTurn ? project : reference).push_back(perWrite);
    }
  }
  double p = Median(project), r = Median(reference);
  printf("File_WriteAtomic, 4 KiB, median of %d rounds of %d writes (%d failures):\n", kRounds, kPerRound, failures);
  printf("  File_WriteAtomic %9.1f us/write   hand-written write+fsync+rename+folder fsync %9.1f us/write   "
         "ratio %.2f (goal <= 1.2)\n",
         p, r, r > 0 ? p / r : 0);
  unlink(mine.c_str());
  unlink(theirs.c_str());
  unlink(scratch.c_str());
  std::string other = dir + "/mine.tmp";
  unlink(other.c_str());
  rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nChecksum throughput (project / reference measured in this run):\n");
  for (int n : {65536, 507}) {
    std::string k = " " + std::to_string(n);
    double a = g_bytesPerSecond["crc16" + k], b = g_bytesPerSecond["crc32" + k];
    if (b > 0)
      printf("  %6d-byte buffers: crc16 %8.1f MB/s   zlib crc32 %8.1f MB/s   ratio %.2f%s\n", n, a / 1e6, b / 1e6,
             a / b, n == 65536 ? " (goal >= 0.33)" : "");
  }
  AtomicWriteReport();
  return 0;
}
