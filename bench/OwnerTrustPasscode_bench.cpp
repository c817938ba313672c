// Cost of arming the setup code and of one PAKE session.
//
// 1. Project: OwnerTrust_Passcode_ArmFromCode with 10000 iterations (normalise,
//    random salt, PBKDF2 of 80 bytes, two reductions, w1 x G, validation).
// 2. Reference, same run: MatterCrypto_PBKDF2_HMAC_SHA256 of the same code,
//    10000 iterations, 80 bytes, alone. The controller warns above 1500 ms.
// 3. Project: one passcode session on the verifier side: BeginSessionWith,
//    the share step, the confirmation step and SessionKey.
// 4. Reference, same run, same shares: the bare Spake2p_Verifier_Begin,
//    _Process and _Confirm calls.
// The prover's side (share and confirmation, made with Spake2p_Prover_*) is
// outside the timed part of both.
// Run: build/release/bench/OwnerTrustPasscode_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Communication/ComID.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "Spake2p/Spake2p.h"
#include "TuvoCore.h"

namespace {

const char kCode[] = "0123456789ABCDEF";
std::map<std::string, double> g_ns;
OwnerTrust_PasscodeVerifier g_verifier;
uint8_t g_w1[32];

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool Prepare() {
  memset(&g_verifier, 0, sizeof g_verifier);
  g_verifier.version = 1;
  g_verifier.scheme = 1;
  g_verifier.saltLength = 16;
  g_verifier.iterations = 10000;
  for (int i = 0; i < 16; i++) g_verifier.salt[i] = (uint8_t)i;
  uint8_t ws[80];
  if (MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)kCode, 16, g_verifier.salt, 16, 10000, ws, 80) != 0 ||
      MatterCrypto_P256_ScalarReduce(ws, 40, g_verifier.w0) != 0 ||
      MatterCrypto_P256_ScalarReduce(ws + 40, 40, g_w1) != 0 || MatterCrypto_P256_MulG(g_w1, g_verifier.L) != 0)
    return false;
  return ComID_Parse("a3d1e733-0001-0000-0000-0242ac110002", &g_TuvoCore.deviceId) == 1;
}

void BM_ArmFromCode(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) benchmark::DoNotOptimize(OwnerTrust_Passcode_ArmFromCode(kCode, 10000));
  g_ns["arm"] = (Now() - t) * 1e9 / (double)state.iterations();
}

void BM_Pbkdf2(benchmark::State& state) {
  uint8_t out[80];
  double t = Now();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)kCode, 16, g_verifier.salt, 16, 10000, out, 80));
  g_ns["pbkdf2"] = (Now() - t) * 1e9 / (double)state.iterations();
}

// The prover's share for a session whose context hash is context.
void ProverShare(Spake2p_Prover* p, const uint8_t* context, uint8_t* X) {
  Spake2p_Prover_Begin(p, context, g_verifier.w0, g_w1);
  Spake2p_Prover_MakeShare(p, NULL, X);
}

void BM_Session(benchmark::State& state) {
  double timed = 0;
  for (auto _ : state) {
    double t = Now();
    OwnerTrust_PasscodeSession s;
    OwnerTrust_Passcode_BeginSessionWith(&s, &g_verifier);
    timed += Now() - t;
    state.PauseTiming();
    Spake2p_Prover p;
    uint8_t X[65], cA[32], out[97], key[32];
    ProverShare(&p, s.contextHash, X);
    state.ResumeTiming();
    t = Now();
    int n = 0;
    OwnerTrust_Passcode_Step(&s, X, 65, out, &n);
    timed += Now() - t;
    state.PauseTiming();
    Spake2p_Prover_Process(&p, out, out + 65, cA);
    state.ResumeTiming();
    t = Now();
    OwnerTrust_Passcode_Step(&s, cA, 32, out, &n);
    if (OwnerTrust_Passcode_SessionKey(&s, key) != 0) state.SkipWithError("session refused");
    OwnerTrust_Passcode_EndSession(&s);
    timed += Now() - t;
  }
  g_ns["session"] = timed * 1e9 / (double)state.iterations();
}

void BM_BareVerifier(benchmark::State& state) {
  uint8_t context[32] = {1};
  double timed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Spake2p_Prover p;
    uint8_t X[65], cA[32], Y[65], cB[32];
    ProverShare(&p, context, X);
    state.ResumeTiming();
    double t = Now();
    Spake2p_Verifier v;
    Spake2p_Verifier_Begin(&v, context, g_verifier.w0, g_verifier.L);
    Spake2p_Verifier_Process(&v, X, NULL, Y, cB);
    timed += Now() - t;
    state.PauseTiming();
    Spake2p_Prover_Process(&p, Y, cB, cA);
    state.ResumeTiming();
    t = Now();
    if (Spake2p_Verifier_Confirm(&v, cA) != 0) state.SkipWithError("confirmation refused");
    timed += Now() - t;
  }
  g_ns["bare"] = timed * 1e9 / (double)state.iterations();
}

BENCHMARK(BM_ArmFromCode)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Session)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVerifier)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  NLog_Initialize();
  if (!Prepare()) {
    fprintf(stderr, "could not derive the test verifier\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("Setup code armed with 10000 iterations:\n");
  printf("  OwnerTrust_Passcode_ArmFromCode %8.2f ms   PBKDF2 alone %8.2f ms   ratio %.2f\n", g_ns["arm"] / 1e6,
         g_ns["pbkdf2"] / 1e6, g_ns["pbkdf2"] > 0 ? g_ns["arm"] / g_ns["pbkdf2"] : 0);
  printf("PAKE session, verifier side (begin, share, confirmation, key):\n");
  printf("  OwnerTrust_Passcode_* %10.0f us   bare Spake2p_Verifier_* %10.0f us   ratio %.2f\n", g_ns["session"] / 1e3,
         g_ns["bare"] / 1e3, g_ns["bare"] > 0 ? g_ns["session"] / g_ns["bare"] : 0);
  OwnerTrust_Passcode_DisarmSessionVerifier();
  return 0;
}
