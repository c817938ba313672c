// Cost of one enrolment and of sealed requests once it is secured.
//
// 1. Project: one enrolment in process, "OtParams" to "OtStatus" 00, through
//    OwnerTrust_Enrollment_MessageReceived / _NextMessage (reply buffers,
//    wiping, PAKE steps and the session key included).
// 2. Reference, same run, same shares: the bare Spake2p_Verifier_Begin,
//    _Process and _Confirm calls.
// 3. Project: sealed "OtInfo" round trips: the app seals, the protocol opens,
//    answers and seals, the app opens (MatterCrypto_AES128CCM_* on the app side).
// 4. Reference, same run: the four AES-128-CCM calls of one round trip alone,
//    same key, sizes and additional data.
// The prover's side (share and confirmation) is outside the timed part of 1 and 2.
// Run: build/release/bench/OwnerTrustEnrollment_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComID.h"
#include "Communication/ComMessage.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrustEnroll.h"
#include "OwnerTrust/OwnerTrustEnrollInternal.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "Spake2p/Spake2p.h"
#include "TuvoCore.h"

namespace {

const char kCode[] = "0123456789ABCDEF";
std::map<std::string, double> g_ns;
OwnerTrust_PasscodeVerifier g_verifier;
uint8_t g_w1[32];
uint8_t g_context[32];
uint8_t g_frame[OWNERTRUST_ENROLL_FRAME_SIZE];
int g_replyLength = 0;
uint64_t g_now = 1000;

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
  if (ComID_Parse("a3d1e733-0001-0000-0000-0242ac110002", &g_TuvoCore.deviceId) != 1) return false;
  // The PAKE context: label, short id, salt, iterations (little-endian).
  std::string context = OWNERTRUST_PAKE_CONTEXT_LABEL;
  context += ComID_ToShortString(&g_TuvoCore.deviceId);
  context.append((const char*)g_verifier.salt, 16);
  uint32_t it = g_verifier.iterations;
  for (int i = 0; i < 4; i++) context.push_back((char)(it >> (8 * i)));
  MatterCrypto_SHA256((const uint8_t*)context.data(), context.size(), g_context);
  return OwnerTrust_Passcode_ArmSessionVerifier(&g_verifier) == 0 && OwnerTrust_Enrollment_Init() == 0 &&
         OwnerTrust_Enrollment_SetMtu(OWNERTRUST_ENROLL_SESSION_MTU) == 0;
}

// Delivers a message, then pulls the reply into g_frame: the reply's first payload byte.
int Step(const char* name, const uint8_t* payload, int length) {
  ComMessage m;
  ComMessage_Clear(&m);
  uint8_t body[OWNERTRUST_ENROLL_FRAME_SIZE];
  body[0] = 1;
  if (length > 0) memcpy(body + 1, payload, (size_t)length);
  Buffer_Set(&m.body, body, sizeof body);
  Buffer_ForwardWrite(&m.body, (uint32_t)length + 1);
  ComMessage_SetMethodString(&m, name);
  OwnerTrust_Enrollment_MessageReceived(&m, nullptr, g_now);
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, g_frame, sizeof g_frame);
  if (OwnerTrust_Enrollment_NextMessage(&out, nullptr, g_now) != 1) return -1;
  g_replyLength = (int)Buffer_GetWriteAddress(&out.body);
  return g_replyLength > 1 ? g_frame[1] : -1;
}

void BM_Enrolment(benchmark::State& state) {
  double timed = 0;
  for (auto _ : state) {
    double t = Now();
    Step("OtParams", nullptr, 0);
    timed += Now() - t;
    state.PauseTiming();
    Spake2p_Prover p;
    uint8_t X[65], cA[32], Y[65], cB[32];
    Spake2p_Prover_Begin(&p, g_context, g_verifier.w0, g_w1);
    Spake2p_Prover_MakeShare(&p, NULL, X);
    state.ResumeTiming();
    t = Now();
    Step("OtPake1", X, 65);
    timed += Now() - t;
    state.PauseTiming();
    memcpy(Y, g_frame + 1, 65);
    memcpy(cB, g_frame + 66, 32);
    Spake2p_Prover_Process(&p, Y, cB, cA);
    state.ResumeTiming();
    t = Now();
    if (Step("OtPake3", cA, 32) != 0) state.SkipWithError("enrolment refused");
    timed += Now() - t;
    state.PauseTiming();
    OwnerTrust_Enrollment_NextMessage(nullptr, nullptr, g_now);
    state.ResumeTiming();
  }
  g_ns["enrol"] = timed * 1e9 / (double)state.iterations();
}

void BM_BareVerifier(benchmark::State& state) {
  double timed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Spake2p_Prover p;
    uint8_t X[65], cA[32], Y[65], cB[32];
    Spake2p_Prover_Begin(&p, g_context, g_verifier.w0, g_w1);
    Spake2p_Prover_MakeShare(&p, NULL, X);
    state.ResumeTiming();
    double t = Now();
    Spake2p_Verifier v;
    Spake2p_Verifier_Begin(&v, g_context, g_verifier.w0, g_verifier.L);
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

void Nonce(uint8_t* n, uint8_t direction, uint64_t counter) {
  memset(n, 0, 13);
  n[0] = direction;
  for (int i = 0; i < 8; i++) n[1 + i] = (uint8_t)(counter >> (56 - 8 * i));
}

void BM_SealedRoundTrip(benchmark::State& state) {
  // A secured session (one enrolment, untimed).
  Spake2p_Prover p;
  uint8_t X[65], cA[32];
  Step("OtParams", nullptr, 0);
  Spake2p_Prover_Begin(&p, g_context, g_verifier.w0, g_w1);
  Spake2p_Prover_MakeShare(&p, NULL, X);
  Step("OtPake1", X, 65);
  Spake2p_Prover_Process(&p, g_frame + 1, g_frame + 66, cA);
  Step("OtPake3", cA, 32);
  ComMessage drain;
  ComMessage_Clear(&drain);
  Buffer_Set(&drain.body, g_frame, sizeof g_frame);
  OwnerTrust_Enrollment_NextMessage(&drain, nullptr, g_now);  // the announcement
  uint8_t key[32];
  memcpy(key, OwnerTrust_Enroll_SessionKey(), 32);
  uint64_t counter = 0;
  int plainLength = 0;
  for (auto _ : state) {
    uint8_t frame[24], nonce[13];
    Nonce(nonce, 1, counter);
    for (int i = 0; i < 8; i++) frame[i] = (uint8_t)(counter >> (56 - 8 * i));
    MatterCrypto_AES128CCM_Encrypt(key, nonce, 13, (const uint8_t*)"OtInfo", 6, nullptr, 0, frame + 8, frame + 8, 16);
    counter++;
    if (Step("OtInfo", frame, 24) < 0) state.SkipWithError("no reply");
    uint8_t* reply = g_frame + 1;
    int n = g_replyLength - 1 - 24;
    uint64_t c = 0;
    for (int i = 0; i < 8; i++) c = (c << 8) | reply[i];
    uint8_t plain[2048];
    Nonce(nonce, 2, c);
    if (MatterCrypto_AES128CCM_Decrypt(key + 16, nonce, 13, (const uint8_t*)"OtInfoRsp", 9, reply + 8, (size_t)n,
                                       reply + 8 + n, 16, plain) != 0)
      state.SkipWithError("reply does not open");
    plainLength = n;
  }
  g_ns["trip"] = (double)state.iterations();
  g_ns["plain"] = plainLength;
}

void BM_BareCcm(benchmark::State& state) {
  uint8_t key[32] = {7}, nonce[13] = {1}, tag[16], plain[2048] = {0}, sealed[2048];
  int n = (int)g_ns["plain"];
  for (auto _ : state) {
    // App seal, controller open, controller seal, app open.
    MatterCrypto_AES128CCM_Encrypt(key, nonce, 13, (const uint8_t*)"OtInfo", 6, nullptr, 0, sealed, tag, 16);
    MatterCrypto_AES128CCM_Decrypt(key, nonce, 13, (const uint8_t*)"OtInfo", 6, sealed, 0, tag, 16, plain);
    MatterCrypto_AES128CCM_Encrypt(key + 16, nonce, 13, (const uint8_t*)"OtInfoRsp", 9, plain, (size_t)n, sealed, tag,
                                   16);
    benchmark::DoNotOptimize(MatterCrypto_AES128CCM_Decrypt(key + 16, nonce, 13, (const uint8_t*)"OtInfoRsp", 9,
                                                            sealed, (size_t)n, tag, 16, plain));
  }
}

BENCHMARK(BM_Enrolment)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareVerifier)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealedRoundTrip)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCcm)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) rates[r.benchmark_name()] = r.iterations / r.real_accumulated_time;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  NLog_Initialize();
  if (!Prepare()) {
    fprintf(stderr, "could not prepare the enrolment\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  double trips = collector.rates["BM_SealedRoundTrip/min_time:1.000"];
  double bare = collector.rates["BM_BareCcm/min_time:1.000"];
  printf("One enrolment, OtParams to OtStatus 00 (verifier side):\n");
  printf("  OwnerTrust_Enrollment_* %10.0f us   bare Spake2p_Verifier_* %10.0f us   ratio %.2f\n", g_ns["enrol"] / 1e3,
         g_ns["bare"] / 1e3, g_ns["bare"] > 0 ? g_ns["enrol"] / g_ns["bare"] : 0);
  printf("Sealed OtInfo round trips (%d-byte reply):\n", (int)g_ns["plain"]);
  printf("  protocol %10.0f /s   the four AES-128-CCM calls alone %10.0f /s   ratio %.2f\n", trips, bare,
         bare > 0 ? trips / bare : 0);
  OwnerTrust_Passcode_DisarmSessionVerifier();
  return 0;
}
