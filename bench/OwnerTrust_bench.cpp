// Cost of the rights gate and of an ownership record save.
//
// 1. Project: OwnerTrust_AuthorizeMessageOpQuiet for a signed non-owner over a
//    chain of four ACLs (object, parent, group, root) of about 1000 bytes each,
//    the signer's entry last in the last one, so every text is scanned whole.
// 2. Reference, same run, same texts: a memcmp of the signer's uuid text
//    against the subject of every entry of the four texts.
// 3. Project: OwnerTrust_Store_Save of a 3 KiB record (scratch file, write,
//    flush, fsync, primary to backup, scratch to primary, folder fsync).
// 4. Reference, same run, same folder: open, write of 3 KiB, fsync, close,
//    rename over a file and a folder fsync.
// Run: build/release/bench/OwnerTrust_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustStore.h"
#include "Platform/Platform.h"
#include "Uuid/Uuid.h"

namespace {

constexpr int kEntries = 23;  // 23 entries of 43 characters: 989 bytes
constexpr size_t kRecordSize = 3072;

std::string g_dir;
std::map<std::string, double> g_ns;  // ns per operation of the last run of each benchmark
std::vector<std::string> g_acls;
std::string g_signer;
ComMessage g_message;
bool g_ready = false;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  state.SetItemsProcessed((int64_t)state.iterations());
  if (state.iterations() > 0) g_ns[name] = (Now() - started) * 1e9 / (double)state.iterations();
}

std::string UuidText() {
  uuid u;
  uuid_Generate(&u);
  return u.text;
}

// An owner (so the controller is owned), four ACLs and a signed non-owner.
bool Prepare() {
  if (OwnerTrust_Initialize() != 0) return false;
  ComPrivateKey key;
  ComPublicKey pub;
  std::string owner = UuidText();
  if (ComPrivateKey_Initialize(&key, nullptr, 2) < 0 || ComPrivateKey_Generate(&key, 1, owner.c_str(), 2) != 0 ||
      ComPublicKey_Initialize(&pub, nullptr, 2) < 0 || ComPrivateKey_ExportPublicKey(&key, &pub) != 0 ||
      OwnerTrust_SetPendingOwner(&pub) != 0)
    return false;
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&key);
  g_signer = UuidText();
  for (int a = 0; a < 4; a++) {
    std::string acl;
    for (int i = 0; i < kEntries; i++) acl += (a == 3 && i == kEntries - 1 ? g_signer : UuidText()) + "#LR!!!;";
    g_acls.push_back(acl);
  }
  if (OwnerTrust_Rights_SetString(g_acls[3].c_str()) != 0) return false;
  ComMessage_Initialize(&g_message, ComMessage_Type_Request, 0);
  ComMessage_SetMethodString(&g_message, "Read");
  uuid s;
  uuid_Parse(&s, g_signer.c_str());
  g_message.cryptography.RSA_Validated = 1;
  memcpy(g_message.cryptography.signerId, s.data, 16);
  return true;
}

void BM_AuthorizeMessageOp(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) {
    RightsChain chain;
    OwnerTrust_RightsChain_Make(&chain, g_acls[0].c_str(), g_acls[1].c_str(), 'P', "device", "point");
    OwnerTrust_RightsChain_Insert(&chain, g_acls[2].c_str());
    benchmark::DoNotOptimize(OwnerTrust_AuthorizeMessageOpQuiet(&g_message, RIGHTS_PERMISSION_R, &chain));
  }
  Note(state, "gate", started);
}

void BM_MemcmpScan(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) {
    int found = 0;
    for (const std::string& acl : g_acls)
      for (size_t at = 0; at + 43 <= acl.size(); at += 43) found += memcmp(acl.data() + at, g_signer.data(), 36) == 0;
    benchmark::DoNotOptimize(found);
  }
  Note(state, "memcmp", started);
}

void BM_StoreSave(benchmark::State& state) {
  static std::string shares(kRecordSize - 42 - 64 - 2, 's');
  OwnerTrustStoreRecord r;
  OwnerTrust_Store_RecordDefault(&r);
  r.shares = (const uint8_t*)shares.data();
  r.sharesLength = (uint32_t)shares.size();
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(OwnerTrust_Store_Save(&r));
  Note(state, "save", started);
}

void BM_WriteFsyncRename(benchmark::State& state) {
  std::string data(kRecordSize, 'r');
  std::string scratch = g_dir + "/raw.tmp", target = g_dir + "/raw", folder = g_dir;
  double started = Now();
  for (auto _ : state) {
    int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize(write(fd, data.data(), data.size()));
    fsync(fd);
    close(fd);
    rename(scratch.c_str(), target.c_str());
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(dir);
    close(dir);
  }
  Note(state, "raw", started);
}

BENCHMARK(BM_AuthorizeMessageOp)->MinTime(0.5);
BENCHMARK(BM_MemcmpScan)->MinTime(0.5);
BENCHMARK(BM_StoreSave)->MinTime(1.0);
BENCHMARK(BM_WriteFsyncRename)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/OwnerTrust_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_dir = tmpl;
  std::string etc = g_dir + "/etc";
  mkdir(etc.c_str(), 0700);
  mkdir((etc + "/tuvo").c_str(), 0700);
  Platform_SetRoot(g_dir.c_str());
  NLog_Initialize();
  g_ready = Prepare();
  if (!g_ready) {
    fprintf(stderr, "could not set up the ownership record\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("Rights gate over four ACLs of %zu bytes (signed non-owner, entry last):\n", g_acls[0].size());
  printf("  OwnerTrust_AuthorizeMessageOp %8.0f ns (%.0f decisions/s)   memcmp scan %8.0f ns   ratio %.1f\n",
         g_ns["gate"], g_ns["gate"] > 0 ? 1e9 / g_ns["gate"] : 0, g_ns["memcmp"],
         g_ns["memcmp"] > 0 ? g_ns["gate"] / g_ns["memcmp"] : 0);
  printf("Record save of %zu bytes:\n", kRecordSize);
  printf("  OwnerTrust_Store_Save %10.0f ns   write+fsync+rename %10.0f ns   ratio %.2f\n", g_ns["save"], g_ns["raw"],
         g_ns["raw"] > 0 ? g_ns["save"] / g_ns["raw"] : 0);
  ComMessage_Dispose(&g_message);
  OwnerTrust_Dispose();
  Platform_SetRoot(nullptr);
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
  return 0;
}
