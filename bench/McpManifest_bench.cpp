// Cost of deciding an MCP request's token.
//
// 1. Project: McpManifest_Authorize of a token whose verdict is cached (the
//    token decoded, its secret hashed, the verdict found).
// 2. Project: McpManifest_Authorize on a verdict-cache miss (nine tokens in
//    turn against eight verdict slots: every call searches the manifest's 32
//    token hashes and stores a new verdict).
// 3. Project: McpManifest_Install of a manifest with 8 sites and 32 tokens
//    (transcript built, RSA-2048 signature verified with the owner's pinned
//    key, seen row and cache slot updated).
//    Reference for all three, same run: ComKey_VerifySignature alone over the
//    same 3511-byte transcript with the same key.
// Keys are made with openssl at start; the owner is verified by a master key
// made then, in a temporary root.
// Run: build/release/bench/McpManifest_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "Mcp/McpManifest.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "base64/base64.h"
#include "cloud/AuthServerStandIn.h"
#include "sha256/sha256.h"

using tuvotest::MakePublicRecord;
using tuvotest::SharedTestKey;
using tuvotest::TestKeyPair;

namespace {

std::map<std::string, double> g_rate;
const char* kMaster = "4d415354-4552-4000-8000-0000000000aa";
const char* kOwner = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
const char* kNetwork = "6a0e2c4d-8b1f-4e3a-9c5d-7f1e2d3c4b5a";
McpManifest g_manifest;
uint8_t g_transcript[MCPMANIFEST_TRANSCRIPT_MAX];
int g_transcriptLength = 0;
ComKey* g_pinned = nullptr;
std::string g_tokens[MCPMANIFEST_TOKENS];
std::string g_dir;

double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Seconds() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

ComPublicKey* Parse(const std::string& record) {
  ComPublicKey* p = nullptr;
  ComPublicKey_InitializePtr(nullptr, 0, &p);
  size_t n = record.size();
  if (p != nullptr && ComPublicKey_FromBytes(p, (const uint8_t*)record.data(), &n) < 0) ComPublicKey_DisposePtr(&p);
  return p;
}

bool Prepare() {
  char tmpl[] = "/tmp/mcpmanifest-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  if (system(("mkdir -p " + g_dir + "/etc/tuvo/certs").c_str()) != 0 || Platform_SetRoot(g_dir.c_str()) != 0 ||
      chdir(g_dir.c_str()) != 0 || OwnerTrust_Initialize() != 0)
    return false;
  const TestKeyPair* master = SharedTestKey(2048, 0);
  const TestKeyPair* owner = SharedTestKey(2048, 3);
  if (master == nullptr || owner == nullptr) return false;
  std::string masterRecord = MakePublicRecord(*master, kMaster, 255, kMaster, master);
  if (ComPublicKey_SetMasterRecord((const uint8_t*)masterRecord.data(), masterRecord.size()) != 0) return false;
  ComPublicKey* pending = Parse(MakePublicRecord(*owner, kOwner, 2, "", nullptr, "owner@example.test"));
  ComPublicKey* cert = Parse(MakePublicRecord(*owner, kOwner, 2, kMaster, master, "owner@example.test"));
  bool ok = pending != nullptr && cert != nullptr && OwnerTrust_SetPendingOwner(pending) == 0 &&
            OwnerTrust_SetVerifiedOwner(cert) == 0;
  ComPublicKey_DisposePtr(&pending);
  ComPublicKey_DisposePtr(&cert);
  if (!ok) return false;
  uuid owner_id, network;
  uuid_tryParse(&owner_id, kOwner);
  uuid_tryParse(&network, kNetwork);
  g_pinned = OwnerTrust_GetPinnedSignerKey(owner_id.data);
  if (g_pinned == nullptr) return false;
  ComValue_SetUUID(&g_TuvoCore.networkId, network.data);

  // The largest manifest: 8 sites, 32 tokens.
  McpManifest& m = g_manifest;
  memset(&m, 0, sizeof m);
  m.v = 1;
  for (int i = 0; i < 16; i++) m.id[i] = (uint8_t)(0x60 + i);
  m.version = 1;
  memcpy(m.signerId, owner_id.data, 16);
  m.siteCount = MCPMANIFEST_SITES;
  for (int i = 0; i < MCPMANIFEST_SITES; i++) {
    snprintf(m.sites[i].name, sizeof m.sites[i].name, "site %d", i);
    memcpy(m.sites[i].network, network.data, 16);
    m.sites[i].network[15] = (uint8_t)(m.sites[i].network[15] + i);
  }
  m.tokenCount = MCPMANIFEST_TOKENS;
  for (int i = 0; i < MCPMANIFEST_TOKENS; i++) {
    uint8_t raw[48];
    memcpy(raw, m.id, 16);
    for (int k = 0; k < 32; k++) raw[16 + k] = (uint8_t)(i * 7 + k);
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, raw + 16, 32);
    sha256_hash_final(&ctx, m.tokens[i].hash);
    m.tokens[i].scope = 3;
    char text[80];
    base64_encode_s(raw, 48, text, sizeof text);
    g_tokens[i] = text;
  }
  m.signSize = 2;
  g_transcriptLength = McpManifest_Transcript(&m, g_transcript, sizeof g_transcript);
  size_t length = sizeof m.signature;
  if (g_transcriptLength != MCPMANIFEST_TRANSCRIPT_MAX ||
      ComKey_CreateSignature(owner->key, g_transcript, (size_t)g_transcriptLength, m.signature, &length) != 0 ||
      length != 256)
    return false;
  m.signatureLength = 256;
  int changed = 0;
  return McpManifest_Install(&m, &changed) == 0;
}

void BM_AuthorizeHit(benchmark::State& state) {
  McpVerdict v;
  uint32_t have = 0;
  int bad = 0;
  double started = Seconds();
  for (auto _ : state) bad += McpManifest_Authorize(g_tokens[0].c_str(), 1, &v, &have) != 0;
  Note(state, "hit", started);
  if (bad) state.SkipWithError("refused");
}

void BM_AuthorizeMiss(benchmark::State& state) {
  McpVerdict v;
  uint32_t have = 0;
  int bad = 0;
  int next = 0;
  double started = Seconds();
  for (auto _ : state) {
    // The last tokens of the list, nine in turn: the oldest verdict is always the one needed.
    bad += McpManifest_Authorize(g_tokens[MCPMANIFEST_TOKENS - 9 + next].c_str(), 1, &v, &have) != 0;
    next = (next + 1) % 9;
  }
  Note(state, "miss", started);
  if (bad) state.SkipWithError("refused");
}

void BM_Install(benchmark::State& state) {
  int bad = 0;
  double started = Seconds();
  for (auto _ : state) {
    int changed = 0;
    bad += McpManifest_Install(&g_manifest, &changed) != 0;
  }
  Note(state, "install", started);
  if (bad) state.SkipWithError("refused");
}

void BM_VerifySignature(benchmark::State& state) {
  int bad = 0;
  double started = Seconds();
  for (auto _ : state)
    bad += ComKey_VerifySignature(g_pinned, g_transcript, (size_t)g_transcriptLength, g_manifest.signature, 256) != 0;
  Note(state, "verify", started);
  if (bad) state.SkipWithError("did not verify");
}

BENCHMARK(BM_AuthorizeHit)->MinTime(0.3);
BENCHMARK(BM_AuthorizeMiss)->MinTime(0.3);
BENCHMARK(BM_Install)->MinTime(0.3);
BENCHMARK(BM_VerifySignature)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  // Every installation logs "re-sent"; the log stays quiet here.
  NLog_SetGlobalLevel(NLOG_ERR);
  if (!Prepare()) {
    fprintf(stderr, "the owner or the manifest could not be set up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ref = g_rate["verify"];
  printf("MCP authorizations per second, beside ComKey_VerifySignature (RSA-2048, %d-byte transcript) %.0f/s:\n",
         g_transcriptLength, ref);
  printf("  verdict-cache hit   %10.0f /s   ratio %.1f\n", g_rate["hit"], ref > 0 ? g_rate["hit"] / ref : 0);
  printf("  verdict-cache miss  %10.0f /s   ratio %.1f\n", g_rate["miss"], ref > 0 ? g_rate["miss"] / ref : 0);
  printf("  manifest install    %10.0f /s   ratio %.2f\n", g_rate["install"], ref > 0 ? g_rate["install"] / ref : 0);
  OwnerTrust_Dispose();
  ComPublicKey_SetMasterRecord(nullptr, 0);
  Platform_SetRoot(nullptr);
  if (chdir("/") == 0 && !g_dir.empty()) {
    int rc = system(("rm -rf " + g_dir).c_str());
    (void)rc;
  }
  return 0;
}
