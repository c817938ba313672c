// Cost of the gate's share decision for a reader who holds a grant.
//
// 1. Project: OwnerTrust_Share_ResolveForAuthorize with a warm cache (the MD5
//    of the signer's key file still matches the cached decision).
// 2. Project: the same with a cold cache (dropped before each call): the key
//    file is loaded, its device signature verified and the grants scanned.
// 3. Reference, same run: one ComKey_VerifySignature of a 2048-bit RSA
//    signature alone.
// Set-up (keys made in process): a master key, a Verified owner certified by
// it, the device key, a scope-1 grant signed by the owner and the recipient's
// key file as a share certificate of the device, all on a temporary root.
// Run: build/release/bench/OwnerTrustShare_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"

namespace {

const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";

std::map<std::string, double> g_ns;
uint8_t g_recipient[16];
ComPublicKey g_ownerPub;
uint8_t g_body[OWNERTRUST_GRANT_BODY_SIZE];
uint8_t g_sig[256];
size_t g_sigLength = 0;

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

// A 2048-bit private record of that uuid and type, and its public record.
bool MakePair(const std::string& id, uint8_t type, ComPrivateKey* key, ComPublicKey* pub) {
  return ComPrivateKey_Initialize(key, nullptr, type) >= 0 && ComPrivateKey_Generate(key, 2, id.c_str(), type) == 0 &&
         ComPublicKey_Initialize(pub, nullptr, type) >= 0 && ComPrivateKey_ExportPublicKey(key, pub) == 0;
}

bool Prepare() {
  if (ComID_Parse(kDevice, &g_TuvoCore.deviceId) <= 0) return false;
  ComPrivateKey master, owner, device, recipient;
  ComPublicKey masterPub, devicePub, recipientPub;
  std::string masterId = UuidText(), ownerId = UuidText(), recipientId = UuidText();
  if (!MakePair(masterId, 255, &master, &masterPub) || !MakePair(ownerId, 2, &owner, &g_ownerPub) ||
      !MakePair(kDevice, 1, &device, &devicePub) || !MakePair(recipientId, 4, &recipient, &recipientPub))
    return false;
  uint8_t buf[4096];
  size_t n = sizeof buf;
  if (ComPublicKey_Sign(&masterPub, 0, &masterPub.uuid, ComPrivateKey_SoftUnlock(&master)) != 0 ||
      ComPublicKey_ToBytes(&masterPub, buf, &n) <= 0 || ComPublicKey_SetMasterRecord(buf, n) != 0)
    return false;
  // The owner: claimed, then promoted by its master-signed certificate.
  ComPublicKey_SetMail(&g_ownerPub, "owner@example.test");
  if (OwnerTrust_Initialize() != 0 || OwnerTrust_SetPendingOwner(&g_ownerPub) != 0) return false;
  ComPublicKey cert;
  ComPublicKey_Initialize(&cert, nullptr, 2);
  if (ComPublicKey_Copy(&cert, &g_ownerPub) != 0 ||
      ComPublicKey_Sign(&cert, 0, &masterPub.uuid, ComPrivateKey_SoftUnlock(&master)) != 0 ||
      OwnerTrust_SetVerifiedOwner(&cert) != 0)
    return false;
  ComPublicKey_Dispose(&cert);
  // The device's key files and the recipient's share certificate.
  if (ComPublicKey_Save(&devicePub) != 0) return false;
  ComPublicKey_SetMail(&recipientPub, "reader@example.test");
  uuid deviceUuid;
  uuid_Parse(&deviceUuid, kDevice);
  if (ComPublicKey_Sign(&recipientPub, 0, &deviceUuid, ComPrivateKey_SoftUnlock(&device)) != 0 ||
      ComPublicKey_Save(&recipientPub) != 0)
    return false;
  memcpy(g_recipient, recipientPub.uuid.data, 16);
  // The grant.
  OwnerTrustShareGrant g;
  memset(&g, 0, sizeof g);
  g.version = 1;
  uuid gid;
  uuid_Generate(&gid);
  memcpy(g.grantId, gid.data, 16);
  memcpy(g.device, deviceUuid.data, 16);
  memcpy(g.recipient, g_recipient, 16);
  snprintf(g.mail, sizeof g.mail, "reader@example.test");
  g.scope = 1;
  g.issuedAt = 1700000000;
  g.signatureType = 2;
  if (OwnerTrust_Share_GrantSignBody(&g, g_body, sizeof g_body) != OWNERTRUST_GRANT_BODY_SIZE) return false;
  g_sigLength = sizeof g_sig;
  if (ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&owner), g_body, sizeof g_body, g_sig, &g_sigLength) != 0)
    return false;
  memcpy(g.signature, g_sig, g_sigLength);
  uint8_t record[OWNERTRUST_GRANT_SIZE];
  if (OwnerTrust_Share_SerializeGrant(&g, record, sizeof record) != OWNERTRUST_GRANT_SIZE ||
      OwnerTrust_Share_Install(record, sizeof record) != 0)
    return false;
  ComPrivateKey_Dispose(&master);
  ComPrivateKey_Dispose(&owner);
  ComPrivateKey_Dispose(&device);
  ComPrivateKey_Dispose(&recipient);
  ComPublicKey_Dispose(&masterPub);
  ComPublicKey_Dispose(&devicePub);
  ComPublicKey_Dispose(&recipientPub);
  return OwnerTrust_Share_ResolveForAuthorize(g_recipient, 0) == 1;
}

void BM_ResolveWarm(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(OwnerTrust_Share_ResolveForAuthorize(g_recipient, 0));
  Note(state, "warm", started);
}

void BM_ResolveCold(benchmark::State& state) {
  double started = Now();
  for (auto _ : state) {
    OwnerTrust_Share_DropCache();
    benchmark::DoNotOptimize(OwnerTrust_Share_ResolveForAuthorize(g_recipient, 0));
  }
  Note(state, "cold", started);
}

void BM_VerifySignature(benchmark::State& state) {
  ComKey* key = ComPublicKey_GetKey(&g_ownerPub);
  double started = Now();
  for (auto _ : state) benchmark::DoNotOptimize(ComKey_VerifySignature(key, g_body, sizeof g_body, g_sig, g_sigLength));
  Note(state, "verify", started);
}

BENCHMARK(BM_ResolveWarm)->MinTime(0.5);
BENCHMARK(BM_ResolveCold)->MinTime(0.5);
BENCHMARK(BM_VerifySignature)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/OwnerTrustShare_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  std::string dir = tmpl;
  mkdir((dir + "/etc").c_str(), 0700);
  mkdir((dir + "/etc/tuvo").c_str(), 0700);
  mkdir((dir + "/etc/tuvo/certs").c_str(), 0700);
  Platform_SetRoot(dir.c_str());
  NLog_Initialize();
  if (!Prepare()) {
    fprintf(stderr, "could not set up the owner, device, grant and recipient\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("Share decision for a reader with a live grant (2048-bit keys):\n");
  printf("  ResolveForAuthorize warm %9.0f ns   cold %9.0f ns   ComKey_VerifySignature %9.0f ns\n", g_ns["warm"],
         g_ns["cold"], g_ns["verify"]);
  printf("  ratio warm/verify %.2f   cold/verify %.2f\n", g_ns["verify"] > 0 ? g_ns["warm"] / g_ns["verify"] : 0,
         g_ns["verify"] > 0 ? g_ns["cold"] / g_ns["verify"] : 0);
  OwnerTrust_Dispose();
  ComPublicKey_Dispose(&g_ownerPub);
  ComPublicKey_SetMasterRecord(nullptr, 0);
  Platform_SetRoot(nullptr);
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
