// RSA-2048 and private-key unlocking, beside openssl on this machine.
//
// 1. Project: ComKey_CreateSignature (SHA-256 + PKCS #1 v1.5, the private
//    operation), ComKey_VerifySignature, ComKey_Encrypt and ComKey_Decrypt of the
//    52-byte session-key block, per second; and ComPrivateKey_UnlockWithPassphrase
//    of a lock-type-2 record at 200000 iterations (PBKDF2-HMAC-SHA256, AES-256,
//    key import), with its PBKDF2 alone beside it.
// 2. Reference, same run: `openssl speed rsa2048` (sign/s and verify/s; this
//    openssl prints no encrypt or decrypt figures, so encryption is set beside
//    verification and decryption beside signing: the same public and private
//    operation) and `openssl kdf` PBKDF2 HMAC-SHA256 at 200000 iterations (the
//    median of several runs less the same command at one iteration, which is
//    the process's own start).
// 3. Why: the same libtomcrypt calls with its GMP math descriptor (Debian's
//    libtomcrypt carries it) in place of libtommath, which the project uses.
//
// Run: build/release/bench/RSA_bench
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

extern "C" const ltc_math_descriptor gmp_desc;

namespace {

constexpr uint32_t kIterations = 200000;
constexpr double kSeconds = 2.0;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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

// Calls f until kSeconds have passed; calls per second, -1 when f failed.
template <typename F>
double PerSecond(F f) {
  double t0 = Now(), t;
  long n = 0;
  do {
    if (!f()) return -1;
    n++;
    t = Now();
  } while (t - t0 < kSeconds);
  return (double)n / (t - t0);
}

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
  const uint8_t message[64] = "Request body that the owner signs, as a session does it";
  uint8_t signature[256];
  size_t signatureLength = sizeof signature;
  f.sign = PerSecond([&] {
    signatureLength = sizeof signature;
    return ComKey_CreateSignature(&priv, message, sizeof message, signature, &signatureLength) == 0;
  });
  f.verify = PerSecond(
      [&] { return ComKey_VerifySignature(&pub, message, sizeof message, signature, signatureLength) == 0; });
  uint8_t block[52], cipher[256], plain[256];
  for (size_t i = 0; i < sizeof block; i++) block[i] = (uint8_t)(i * 31 + 7);
  size_t cipherLength = sizeof cipher;
  f.encrypt = PerSecond([&] {
    cipherLength = sizeof cipher;
    return ComKey_Encrypt(&pub, block, sizeof block, cipher, &cipherLength) == 0;
  });
  f.decrypt = PerSecond([&] {
    size_t n = sizeof plain;
    return ComKey_Decrypt(&priv, cipher, cipherLength, plain, &n) == 0 && n == sizeof block &&
           memcmp(plain, block, n) == 0;
  });
  ComKey_Dispose(&priv);
  ComKey_Dispose(&pub);
  return f;
}

// Seconds per unlock of a lock-type-2 record, and per PBKDF2 of the same work.
void MeasureUnlock(const std::vector<uint8_t>& privateDer, double* unlock, double* pbkdf2) {
  *unlock = *pbkdf2 = -1;
  ComPrivateKey r;
  if (ComPrivateKey_Initialize(&r, NULL, 2) != 0) return;
  memcpy(r.keyBytes, privateDer.data(), privateDer.size());
  r.keyBytesLength = (uint16_t)privateDer.size();
  r.keySize = 2;
  r.keyType = 2;
  const char* pass = "correct horse battery staple";
  if (ComPrivateKey_SoftUnlock(&r) == NULL || ComPrivateKey_LockWithPassphraseType(&r, pass, 2, kIterations) != 0) {
    ComPrivateKey_Dispose(&r);
    return;
  }
  ComPrivateKey_SoftLock(&r);
  std::vector<double> times;
  for (int i = 0; i < 5; i++) {
    double t0 = Now();
    ComKey* key = ComPrivateKey_UnlockWithPassphrase(&r, pass, 1);
    double t = Now() - t0;
    if (key == NULL) break;
    times.push_back(t);
    ComPrivateKey_SoftLock(&r);
  }
  std::sort(times.begin(), times.end());
  if (times.size() == 5) *unlock = times[2];
  // The derivation alone, as the record does it (mbedtls PBKDF2, 64-byte salt).
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  uint8_t out[32];
  times.clear();
  if (info != NULL && mbedtls_md_setup(&md, info, 1) == 0) {
    for (int i = 0; i < 5; i++) {
      double t0 = Now();
      if (mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char*)pass, strlen(pass), r.salt, sizeof r.salt, kIterations,
                                    sizeof out, out) != 0)
        break;
      times.push_back(Now() - t0);
    }
  }
  mbedtls_md_free(&md);
  std::sort(times.begin(), times.end());
  if (times.size() == 5) *pbkdf2 = times[2];
  ComPrivateKey_Dispose(&r);
}

// openssl speed: "rsa 2048 bits 0.000283s 0.000019s   3529.0  52254.0".
bool OpensslSpeed(double* sign, double* verify) {
  std::string out = Output("openssl speed -seconds 3 rsa2048 2>/dev/null");
  size_t at = out.find("rsa 2048 bits");
  if (at == std::string::npos) return false;
  double a, b;
  return sscanf(out.c_str() + at, "rsa 2048 bits %*fs %*fs %lf %lf", &a, &b) == 2 && (*sign = a, *verify = b, true);
}

double TimeCommand(const std::string& cmd) {
  std::vector<double> t;
  for (int i = 0; i < 5; i++) {
    double t0 = Now();
    if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
    t.push_back(Now() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

double OpensslKdf(uint32_t iterations) {
  return TimeCommand("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:correcthorse "
                     "-kdfopt hexsalt:" +
                     std::string(128, 'a') + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
}

void Line(const char* what, double mine, double ref, const char* refName, bool goal) {
  printf("  %-9s %9.1f /s   %-26s %9.1f /s   ratio %.3f%s\n", what, mine, refName, ref, ref > 0 ? mine / ref : 0,
         goal ? " (goal >= 0.8)" : "");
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

  RsaFigures ltm = MeasureRsa(privateDer);
  double unlock = -1, pbkdf2 = -1;
  MeasureUnlock(privateDer, &unlock, &pbkdf2);
  // The same calls on GMP; keys are made under the descriptor that holds them.
  ltc_mp = gmp_desc;
  RsaFigures gmp = MeasureRsa(privateDer);
  ltc_mp = ltm_desc;

  double osSign = -1, osVerify = -1;
  OpensslSpeed(&osSign, &osVerify);
  double kdfFull = OpensslKdf(kIterations), kdfStart = OpensslKdf(1);
  double osKdf = kdfFull > 0 && kdfStart >= 0 ? kdfFull - kdfStart : -1;

  printf("RSA-2048 (project: libtomcrypt on libtommath; reference: openssl speed rsa2048 in this run):\n");
  Line("sign", ltm.sign, osSign, "openssl sign", true);
  Line("verify", ltm.verify, osVerify, "openssl verify", true);
  Line("encrypt", ltm.encrypt, osVerify, "openssl verify (public op)", true);
  Line("decrypt", ltm.decrypt, osSign, "openssl sign (private op)", true);
  printf("The same libtomcrypt calls on its GMP math descriptor (not what the program uses):\n");
  Line("sign", gmp.sign, osSign, "openssl sign", false);
  Line("verify", gmp.verify, osVerify, "openssl verify", false);
  Line("encrypt", gmp.encrypt, osVerify, "openssl verify (public op)", false);
  Line("decrypt", gmp.decrypt, osSign, "openssl sign (private op)", false);
  printf("Lock-type-2 private-key unlock, PBKDF2-HMAC-SHA256 %u iterations (median of 5):\n", kIterations);
  printf("  ComPrivateKey_UnlockWithPassphrase %8.1f ms   its PBKDF2 alone (mbedtls) %8.1f ms\n", unlock * 1e3,
         pbkdf2 * 1e3);
  printf("  openssl kdf PBKDF2 %8.1f ms (%.1f ms less %.1f ms process start)   ratio unlock/openssl %.2f, "
         "PBKDF2/openssl %.2f\n",
         osKdf * 1e3, kdfFull * 1e3, kdfStart * 1e3, osKdf > 0 ? unlock / osKdf : 0, osKdf > 0 ? pbkdf2 / osKdf : 0);
  return 0;
}
