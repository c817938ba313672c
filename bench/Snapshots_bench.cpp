// Cost of the backup's local work.
// 1. Chunking and hashing a 64 MiB file (SnapshotsChunker: the gear cut, one
//    SHA-256 per chunk and one over the file, so two digest passes), beside
//    `sha256sum` of the same file (one pass), in MiB/s.
// 2. A scan of an unchanged tree of 10000 files (SnapshotsIndex_ScanBegin /
//    Step / End, nothing re-hashed), beside a bare walk that only stats every
//    entry (opendir, readdir, fstatat), in ms.
// Run: build/release/bench/Snapshots_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "Snapshots/SnapshotsChunker.h"
#include "Snapshots/SnapshotsIndex.h"

namespace {

std::string g_dir;
std::map<std::string, double> g_seconds;
constexpr size_t kBig = 64u << 20;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Prepare() {
  char tmpl[] = "/tmp/snapshots_bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  if (chdir(g_dir.c_str()) != 0) abort();
  std::mt19937 rng(7);
  FILE* f = fopen("big.bin", "wb");
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < kBig / block.size(); i++) {
    for (char& c : block) c = (char)rng();
    fwrite(block.data(), 1, block.size(), f);
  }
  fclose(f);
  mkdir("tree", 0755);
  for (int d = 0; d < 100; d++) {
    std::string dir = "tree/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 100; i++) {
      FILE* g = fopen((dir + "/f" + std::to_string(i)).c_str(), "wb");
      fprintf(g, "file %d %d\n", d, i);
      fclose(g);
    }
  }
}

void Note(const char* name, double started, benchmark::State& state) {
  if (state.iterations() > 0) g_seconds[name] = (Now() - started) / (double)state.iterations();
}

void BM_Chunker64MiB(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) {
    SnapshotsChunker c;
    SnapshotsChunker_Open(&c, "big.bin");
    uint8_t h[32];
    uint32_t n;
    while (SnapshotsChunker_Next(&c, h, &n) == 1) {
    }
    SnapshotsChunker_FileHash(&c, h);
    benchmark::DoNotOptimize(h);
    SnapshotsChunker_Close(&c);
  }
  Note("chunker", started, state);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBig);
}

void BM_sha256sum64MiB(benchmark::State& state) {
  double started = Now();
  for (auto _ : state)
    if (system("sha256sum big.bin >/dev/null") != 0) state.SkipWithError("sha256sum failed");
  Note("sha256sum", started, state);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBig);
}

SnapshotsIndex g_index;

void BM_ScanUnchanged10000(benchmark::State& state) {
  json_t* roots = json_pack("[s]", "tree");
  SnapshotsScan scan;
  double started = Now();
  for (auto _ : state) {
    SnapshotsIndex_ScanBegin(&g_index, &scan, roots, nullptr, 0);
    while (SnapshotsIndex_ScanStep(&g_index, &scan, 32, 65536) == 1) {
    }
    SnapshotsIndex_ScanEnd(&scan);
  }
  Note("scan", started, state);
  json_decref(roots);
}

int StatWalk(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      n += StatWalk(dir + "/" + e->d_name);
    else
      n++;
  }
  closedir(d);
  return n;
}

void BM_StatWalk10000(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(StatWalk("tree"));
  Note("statwalk", started, state);
}

BENCHMARK(BM_Chunker64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sha256sum64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanUnchanged10000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatWalk10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  Prepare();
  SnapshotsIndex_Initialize(&g_index);
  {
    // The first scan hashes everything; the measured ones find nothing changed.
    json_t* roots = json_pack("[s]", "tree");
    SnapshotsScan scan;
    SnapshotsIndex_ScanBegin(&g_index, &scan, roots, nullptr, 0);
    while (SnapshotsIndex_ScanStep(&g_index, &scan, 32, 65536) == 1) {
    }
    SnapshotsIndex_ScanEnd(&scan);
    json_decref(roots);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double mib = (double)kBig / (1 << 20);
  if (g_seconds.count("chunker") && g_seconds.count("sha256sum"))
    printf("chunk+hash 64 MiB: %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2f\n", mib / g_seconds["chunker"],
           mib / g_seconds["sha256sum"], g_seconds["sha256sum"] / g_seconds["chunker"]);
  if (g_seconds.count("scan") && g_seconds.count("statwalk"))
    printf("unchanged scan of 10000 files: %.1f ms, bare stat walk %.1f ms, ratio %.2f\n", g_seconds["scan"] * 1e3,
           g_seconds["statwalk"] * 1e3, g_seconds["scan"] / g_seconds["statwalk"]);
  SnapshotsIndex_Clear(&g_index);
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (system(cmd.c_str()) != 0) return 1;
  return 0;
}
