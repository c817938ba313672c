// Cost of a backup job of the service "Snapshots", in process against the
// backup-store stand-in (answers at the next turn, as over a network; no
// encryption or router on the way):
// 1. A first backup of 64 MiB in 256 files of mixed sizes, in MiB/s, beside a
//    plain loopback TCP copy of the same bytes (write to 127.0.0.1, read back).
// 2. An unchanged second backup of a tree of 10000 small files, in seconds.
// 3. The restore of those 64 MiB when every chunk is fetched from the store
//    (local files and index gone), in MiB/s beside the first backup, and the
//    same restore when every chunk is held by a local file (only the file
//    times differ, so every file is staged from local chunks).
// Run: build/release/bench/SnapshotsBackup_bench (inside tests/netns.sh)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Services/Services.h"
#include "Snapshots/SnapshotsService.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "cloud/BackupStoreStandIn.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Seconds of one backup job (snapshotNow and turns until it ends).
double RunBackup(tuvotest::BackupStoreStandIn& store, uint64_t& now) {
  json_t* out = nullptr;
  SnapshotsService_Call("snapshotNow", nullptr, &out, now);
  json_decref(out);
  double t0 = Now();
  while (g_SnapshotsService->job.kind != SNAPSHOTS_JOB_NONE) {
    SnapshotsService_Tick(now);
    store.Poll();
    now += 1;
  }
  return Now() - t0;
}

// Seconds of one restore of the snapshot.
double RunRestore(tuvotest::BackupStoreStandIn& store, uint64_t& now, const char* snapshot) {
  json_t* params = json_pack("{s:s}", "snapshot", snapshot);
  json_t* out = nullptr;
  double t0 = Now();
  SnapshotsService_Call("restore", params, &out, now);
  json_decref(out);
  json_decref(params);
  while (g_SnapshotsService->job.kind != SNAPSHOTS_JOB_NONE) {
    SnapshotsService_Tick(now);
    store.Poll();
    now += 1;
  }
  return Now() - t0;
}

double TcpCopySeconds(const std::string& bytes) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(server, (sockaddr*)&a, &len);
  listen(server, 1);
  double t0 = Now();
  std::thread reader([&] {
    int c = accept(server, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    while (read(c, buf.data(), buf.size()) > 0) {
    }
    close(c);
  });
  int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, (sockaddr*)&a, sizeof a);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(client, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(client);
  reader.join();
  close(server);
  return Now() - t0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/snapshots_backup_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  if (chdir(dir.c_str()) != 0) return 1;
  std::mt19937 rng(11);
  mkdir("big", 0755);
  std::string all;
  const size_t total = 64u << 20;
  for (int i = 0; i < 256; i++) {
    size_t size = i < 255 ? 4096 + rng() % (2 * total / 256 - 8192) : 0;
    if (i == 255) size = total > all.size() ? total - all.size() : 1;
    if (all.size() + size > total) size = total - all.size();
    std::string bytes(size, '\0');
    for (char& c : bytes) c = (char)rng();
    Write("big/f" + std::to_string(i), bytes);
    all += bytes;
    if (all.size() >= total) break;
  }
  mkdir("many", 0755);
  for (int d = 0; d < 100; d++) {
    std::string sub = "many/d" + std::to_string(d);
    mkdir(sub.c_str(), 0755);
    for (int i = 0; i < 100; i++) Write(sub + "/f" + std::to_string(i), "file " + std::to_string(d * 100 + i));
  }
  g_TuvoCore.config = json_pack("{s:s}", "name", "bench");
  StateMachineWorker_Initialize();
  Services_InitializeGlobal();
  SnapshotsService_Initialize();
  tuvotest::BackupStoreStandIn store;
  store.Attach(&g_SnapshotsService->client);
  uint64_t now = 1000000;
  const char* server = "5e7e0000-1111-4222-8333-444455556666";

  Service_SetConfig(g_SnapshotsService->service,
                    json_pack("{s:[s],s:s}", "paths", "big", "server", server));
  SnapshotsService_StartAt(g_SnapshotsService, now);
  double first = RunBackup(store, now);
  double tcp = TcpCopySeconds(all);
  std::string snapshot = store.snapshots().empty() ? "" : store.snapshots().back().id;
  if (system("touch -d '2001-01-01' big/*") != 0) return 1;
  double local = RunRestore(store, now, snapshot.c_str());
  std::string localState = g_SnapshotsService->restore.state;
  if (system("rm -f big/*") != 0) return 1;
  SnapshotsIndex_Clear(&g_SnapshotsService->index);
  double fetched = RunRestore(store, now, snapshot.c_str());
  std::string fetchedState = g_SnapshotsService->restore.state;
  uint64_t fetchedBytes = g_SnapshotsService->restore.fetched;
  SnapshotsService_Stop(g_SnapshotsService);

  Service_SetConfig(g_SnapshotsService->service,
                    json_pack("{s:[s],s:s}", "paths", "many", "server", server));
  SnapshotsService_StartAt(g_SnapshotsService, now);
  double seed = RunBackup(store, now);
  double second = RunBackup(store, now);
  bool ok = !g_SnapshotsService->lastError.set;

  double mib = (double)all.size() / (1 << 20);
  printf("first backup of %.0f MiB in 256 files: %.1f MiB/s, loopback TCP copy %.1f MiB/s, ratio %.3f\n", mib,
         mib / first, mib / tcp, tcp / first);
  printf("restore of %.0f MiB, every chunk fetched: %.1f MiB/s (%s, %.0f MiB fetched), beside the first backup %.1f MiB/s, ratio %.2f\n",
         mib, mib / fetched, fetchedState.c_str(), (double)fetchedBytes / (1 << 20), mib / first, first / fetched);
  printf("restore of %.0f MiB, every chunk held locally: %.1f MiB/s (%s)\n", mib, mib / local, localState.c_str());
  printf("backup of 10000 small files: first %.2f s, unchanged second %.2f s%s\n", seed, second,
         ok ? "" : " (the job failed)");
  store.Detach();
  SnapshotsService_Dispose();
  Services_DisposeGlobal();
  StateMachineWorker_Dispose();
  std::string cmd = "rm -rf '" + dir + "'";
  return system(cmd.c_str()) == 0 && ok ? 0 : 1;
}
