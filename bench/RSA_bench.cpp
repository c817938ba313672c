// RSA-2048 and private-key unlocking, beside openssl on this machine.
//
// 1. Project: ComKey_CreateSignature (SHA-256 + PKCS #1 v1.5, the private
//    operation) and ComKey_VerifySignature of a 36-byte message (openssl
//    speed's buffer), ComKey_Encrypt and ComKey_Decrypt of the 52-byte
//    session-key block, per second of this thread's CPU time, on the
//    math back end the build chose; and ComPrivateKey_UnlockWithPassphrase of a
//    lock-type-2 record at 200000 iterations (PBKDF2-HMAC-SHA256, AES-256, key
//    import), with its PBKDF2 alone beside it.
// 2. Reference, same run: `openssl speed rsa2048` (one process, one thread;
//    sign/s and verify/s per second of user CPU time, which is how openssl
//    speed divides unless told -elapsed, hence CPU time on our side too; this
//    openssl prints no encrypt or decrypt figures, so encryption is set beside
//    verification and decryption beside signing: the same public and private
//    operation) and `openssl kdf` PBKDF2 HMAC-SHA256 at 200000 iterations (its
//    CPU time less that of the same command at one iteration, which is the
//    process's own start). Both sides are measured in alternating rounds and
//    the medians shown with the spread of the rounds' own ratios, so a change
//    in the machine's load meets both alike.
// 3. Why: the same libtomcrypt calls on the other math descriptor (libtommath
//    or GNU MP, both in Debian's libtomcrypt), over GNU MP the powers by its
//    own mpz_powm, and mbedtls's own PBKDF2 (four
//    compressions per iteration, the derivation the records used before).
//
// Run: build/release/bench/RSA_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "File/File.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "ZQM_RSA/ZQM_RSA.h"

#include "MatterCrypto/MatterCrypto.h"

// Both of Debian's libtomcrypt descriptors; the project names only its own.
extern "C" const ltc_math_descriptor gmp_desc;
extern "C" const ltc_math_descriptor ltm_desc;

namespace {

constexpr uint32_t kIterations = 200000;
constexpr double kSeconds = 1.0;
// The project's figures and openssl's are taken in alternating rounds, so a
// change in the machine's load meets both alike; medians over the rounds.
constexpr int kRounds = 5;
constexpr int kUnlockRounds = 5;


// This thread's CPU time: what openssl speed divides by, and robust against a
// loaded machine taking the processor away.
double Cpu() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == NULL) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  uint32_t n = 0;
  uint8_t* data = (uint8_t*)File_ReadAllToHeap(path.c_str(), 1u << 20, &n);
  std::vector<uint8_t> out;
  if (data != NULL) out.assign(data, data + n);
  WAllocator_Free(data);
  return out;
}

// Calls f until kSeconds of CPU time have passed; calls per CPU second, -1 when
// f failed. The thread's CPU clock is a system call of about a microsecond, a
// few per cent of a public operation, which openssl speed does not pay per
// call (it counts until an alarm): the clock is read every `batch` calls.
template <typename F>
double PerSecond(F f, int batch) {
  double t0 = Cpu(), t;
  long n = 0;
  do {
    for (int i = 0; i < batch; i++)
      if (!f()) return -1;
    n += batch;
    t = Cpu();
  } while (t - t0 < kSeconds);
  return (double)n / (t - t0);
}
constexpr int kPublicBatch = 16;  // about 0.4 ms per clock read
constexpr int kPrivateBatch = 1;  // about 0.7 ms per call

struct RsaFigures {
  double sign = -1, verify = -1, encrypt = -1, decrypt = -1;
};

RsaFigures MeasureRsa(const std::vector<uint8_t>& privateDer) {
  RsaFigures f;
  ComKey priv, pub;
  ComKey_Initialize(&priv);
  ComKey_Initialize(&pub);
  uint8_t der[1024];
  size_t derLength = 0;
  if (ComKey_FromBytes(&priv, privateDer.data(), privateDer.size()) != 0 ||
      ComKey_ToBytes(&priv, COMKEY_KIND_PUBLIC, der, sizeof der, &derLength) != 0 ||
      ComKey_FromBytes(&pub, der, derLength) != 0) {
    ComKey_Dispose(&priv);
    ComKey_Dispose(&pub);
    return f;
  }
  // openssl speed signs and verifies a 36-byte buffer as it is; ours hashes
  // its message first, and 36 bytes keep that to one SHA-256 block.
  const uint8_t message[36] = "Request body the owner signs";
  uint8_t signature[256];
  size_t signatureLength = sizeof signature;
  f.sign = PerSecond([&] {
    signatureLength = sizeof signature;
    return ComKey_CreateSignature(&priv, message, sizeof message, signature, &signatureLength) == 0;
  }, kPrivateBatch);
  f.verify = PerSecond(
      [&] { return ComKey_VerifySignature(&pub, message, sizeof message, signature, signatureLength) == 0; },
      kPublicBatch);
  uint8_t block[52], cipher[256], plain[256];
  for (size_t i = 0; i < sizeof block; i++) block[i] = (uint8_t)(i * 31 + 7);
  size_t cipherLength = sizeof cipher;
  f.encrypt = PerSecond([&] {
    cipherLength = sizeof cipher;
    return ComKey_Encrypt(&pub, block, sizeof block, cipher, &cipherLength) == 0;
  }, kPublicBatch);
  f.decrypt = PerSecond([&] {
    size_t n = sizeof plain;
    return ComKey_Decrypt(&priv, cipher, cipherLength, plain, &n) == 0 && n == sizeof block &&
           memcmp(plain, block, n) == 0;
  }, kPrivateBatch);
  ComKey_Dispose(&priv);
  ComKey_Dispose(&pub);
  return f;
}

struct UnlockFigures {
  double unlock = -1, pbkdf2 = -1, mbedtls = -1;  // CPU seconds each
};

double CpuOf(const std::function<bool()>& f) {
  double t0 = Cpu();
  if (!f()) return -1;
  return Cpu() - t0;
}

double Min(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  for (double x : v)
    if (x < 0) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A lock-type-2 record of the key, and the ways to time one unlock of it, one
// PBKDF2 of the same work as the record does it, and one mbedtls PBKDF2 of it
// (the two derivations must agree).
struct UnlockBench {
  ComPrivateKey r;
  bool ready = false;
  const char* pass = "correct horse battery staple";
  uint8_t mine[32], theirs[32];
  mbedtls_md_context_t md;

  explicit UnlockBench(const std::vector<uint8_t>& privateDer) {
    mbedtls_md_init(&md);
    if (ComPrivateKey_Initialize(&r, NULL, 2) != 0) return;
    memcpy(r.keyBytes, privateDer.data(), privateDer.size());
    r.keyBytesLength = (uint16_t)privateDer.size();
    r.keySize = 2;
    r.keyType = 2;
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    ready = ComPrivateKey_SoftUnlock(&r) != NULL && ComPrivateKey_LockWithPassphraseType(&r, pass, 2, kIterations) == 0 &&
            info != NULL && mbedtls_md_setup(&md, info, 1) == 0;
    ComPrivateKey_SoftLock(&r);
  }
  ~UnlockBench() {
    mbedtls_md_free(&md);
    ComPrivateKey_Dispose(&r);
  }
  double Unlock() {
    return CpuOf([&] {
      if (!ready || ComPrivateKey_UnlockWithPassphrase(&r, pass, 1) == NULL) return false;
      ComPrivateKey_SoftLock(&r);
      return true;
    });
  }
  double Pbkdf2() {
    return CpuOf([&] {
      return ready && MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)pass, strlen(pass), r.salt, sizeof r.salt,
                                                      kIterations, mine, sizeof mine) == 0;
    });
  }
  double Mbedtls() {
    return CpuOf([&] {
      return ready &&
             mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char*)pass, strlen(pass), r.salt, sizeof r.salt,
                                       kIterations, sizeof theirs, theirs) == 0 &&
             memcmp(mine, theirs, sizeof mine) == 0;
    });
  }
};

// openssl speed: "rsa 2048 bits 0.000283s 0.000019s   3529.0  52254.0".
bool OpensslSpeed(double* sign, double* verify) {
  std::string out = Output("openssl speed -seconds 1 rsa2048 2>/dev/null");
  size_t at = out.find("rsa 2048 bits");
  if (at == std::string::npos) return false;
  double a, b;
  return sscanf(out.c_str() + at, "rsa 2048 bits %*fs %*fs %lf %lf", &a, &b) == 2 && (*sign = a, *verify = b, true);
}

// CPU time (user and system) of a command's processes, -1 when it fails.
double CommandCpu(const std::string& cmd) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null 2>&1").c_str(), (char*)NULL);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec * 1e-6;
}

double OpensslKdf(uint32_t iterations) {
  return CommandCpu("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:correcthorse "
                    "-kdfopt hexsalt:" +
                    std::string(128, 'a') + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
}

void Line(const char* what, double mine, double ref, const char* refName, double goal) {
  printf("  %-9s %9.1f /s   %-26s %9.1f /s   ratio %.3f", what, mine, refName, ref, ref > 0 ? mine / ref : 0);
  if (goal > 0) printf(" (goal >= %.2f)", goal);
  printf("\n");
}

}  // namespace

int main() {
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_OFF);
  char tmpl[] = "/tmp/rsa-bench-XXXXXX";
  if (mkdtemp(tmpl) == NULL) return 1;
  std::string dir = tmpl;
  std::string pem = dir + "/k.pem", der = dir + "/k.der";
  std::vector<uint8_t> privateDer;
  if (system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem +
              " >/dev/null 2>&1 && openssl rsa -in " + pem + " -traditional -outform DER -out " + der +
              " >/dev/null 2>&1")
                 .c_str()) == 0)
    privateDer = ReadAll(der);
  system(("rm -rf " + dir).c_str());
  if (privateDer.empty() || ZQM_RSA_InitializeLib() != 0) {
    fprintf(stderr, "cannot make the key (openssl) or set up the RSA library\n");
    return 1;
  }

  // The project's descriptor is the one the set-up chose; the other is put in
  // place only around its own measurement (keys are made under the descriptor
  // that holds them).
  bool gmp = strcmp(ltc_mp.name, gmp_desc.name) == 0;
  std::vector<double> sign, verify, encrypt, decrypt, osSigns, osVerifies, signRatio, verifyRatio;
  for (int round = 0; round < kRounds; round++) {
    RsaFigures f = MeasureRsa(privateDer);
    double s = -1, v = -1;
    OpensslSpeed(&s, &v);
    sign.push_back(f.sign);
    verify.push_back(f.verify);
    encrypt.push_back(f.encrypt);
    decrypt.push_back(f.decrypt);
    osSigns.push_back(s);
    osVerifies.push_back(v);
    signRatio.push_back(s > 0 ? f.sign / s : -1);
    verifyRatio.push_back(v > 0 ? f.verify / v : -1);
  }
  RsaFigures mine;
  mine.sign = Median(sign);
  mine.verify = Median(verify);
  mine.encrypt = Median(encrypt);
  mine.decrypt = Median(decrypt);
  double osSign = Median(osSigns), osVerify = Median(osVerifies);

  std::vector<double> unlocks, pbkdf2s, mbedtlss, kdfFulls, kdfStarts, unlockRatio;
  {
    UnlockBench u(privateDer);
    for (int round = 0; round < kUnlockRounds; round++) {
      unlocks.push_back(u.Unlock());
      pbkdf2s.push_back(u.Pbkdf2());
      mbedtlss.push_back(u.Mbedtls());
      double full = OpensslKdf(kIterations), start = OpensslKdf(1);
      kdfFulls.push_back(full);
      kdfStarts.push_back(start);
      unlockRatio.push_back(full > 0 && start >= 0 && full > start ? unlocks.back() / (full - start) : -1);
    }
  }
  UnlockFigures unlock;
  unlock.unlock = Median(unlocks);
  unlock.pbkdf2 = Median(pbkdf2s);
  unlock.mbedtls = Median(mbedtlss);
  double kdfFull = Median(kdfFulls), kdfStart = Median(kdfStarts);
  double osKdf = kdfFull > 0 && kdfStart >= 0 ? kdfFull - kdfStart : -1;

  // The other back end, once, against the same openssl figures.
  ltc_math_descriptor project = ltc_mp;
  ltc_mp = gmp ? ltm_desc : gmp_desc;
  RsaFigures other = MeasureRsa(privateDer);
  // And over GNU MP, the powers by the descriptor's own mpz_powm, which sets
  // Montgomery arithmetic up anew on every call (what the set-up's exptmod
  // replaces for small public exponents).
  RsaFigures shipped;
  if (gmp) {
    ltc_mp = project;
    ltc_mp.exptmod = gmp_desc.exptmod;
    shipped = MeasureRsa(privateDer);
  }
  ltc_mp = project;

  printf("RSA-2048 (project: libtomcrypt on %s; reference: openssl speed rsa2048, one thread, in this run;\n"
         "per CPU second, medians of %d alternating rounds):\n",
         project.name, kRounds);
  Line("sign", mine.sign, osSign, "openssl sign", 0.45);
  Line("verify", mine.verify, osVerify, "openssl verify", 0.75);
  printf("  the rounds' own ratios: sign median %.3f (%.3f-%.3f), verify median %.3f (%.3f-%.3f)\n",
         Median(signRatio), Min(signRatio), Max(signRatio), Median(verifyRatio), Min(verifyRatio), Max(verifyRatio));
  Line("encrypt", mine.encrypt, osVerify, "openssl verify (public op)", 0);
  Line("decrypt", mine.decrypt, osSign, "openssl sign (private op)", 0);
  printf("The same libtomcrypt calls on %s (the other back end, TUVO_RSA_MATH=%s):\n",
         gmp ? ltm_desc.name : gmp_desc.name, gmp ? "ltm" : "gmp");
  Line("sign", other.sign, osSign, "openssl sign", 0);
  Line("verify", other.verify, osVerify, "openssl verify", 0);
  Line("encrypt", other.encrypt, osVerify, "openssl verify (public op)", 0);
  Line("decrypt", other.decrypt, osSign, "openssl sign (private op)", 0);
  if (gmp) {
    printf("The project's descriptor with GNU MP's mpz_powm for every power (exptmod as Debian ships it):\n");
    Line("sign", shipped.sign, osSign, "openssl sign", 0);
    Line("verify", shipped.verify, osVerify, "openssl verify", 0);
  }
  printf("Lock-type-2 private-key unlock, PBKDF2-HMAC-SHA256 %u iterations (median CPU time of %d alternating "
         "rounds):\n",
         kIterations, kUnlockRounds);
  printf("  ComPrivateKey_UnlockWithPassphrase %8.1f ms   its PBKDF2 alone %8.1f ms   mbedtls's PBKDF2 %8.1f ms\n",
         unlock.unlock * 1e3, unlock.pbkdf2 * 1e3, unlock.mbedtls * 1e3);
  printf("  openssl kdf PBKDF2 %8.1f ms (%.1f ms less %.1f ms process start)\n", osKdf * 1e3, kdfFull * 1e3,
         kdfStart * 1e3);
  printf("  ratio unlock/openssl %.2f (goal <= 2.00; the rounds' own ratios: median %.2f, %.2f-%.2f), "
         "PBKDF2/openssl %.2f, mbedtls/openssl %.2f\n",
         osKdf > 0 ? unlock.unlock / osKdf : 0, Median(unlockRatio), Min(unlockRatio), Max(unlockRatio),
         osKdf > 0 ? unlock.pbkdf2 / osKdf : 0,
         osKdf > 0 ? unlock.mbedtls / osKdf : 0);
  return 0;
}
