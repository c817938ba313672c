#include "ZQM_RSA/ZQM_RSA.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

TEST(ZQM_RSA, SetsUpOnceWithYarrowAndSha1) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  EXPECT_EQ(1, g_ZQM_RSALib_Initialized);
  EXPECT_EQ(find_prng("yarrow"), g_ZQM_Internal.yarrowIndex);
  EXPECT_EQ(find_hash("sha1"), g_ZQM_Internal.sha1Index);
  EXPECT_GE(g_ZQM_Internal.yarrowIndex, 0);
  EXPECT_GE(g_ZQM_Internal.sha1Index, 0);
  EXPECT_NE(nullptr, ltc_mp.name);
  // The generator is ready: it yields bytes, and a second set-up keeps its state.
  uint8_t a[32] = {0}, b[32] = {0};
  ASSERT_EQ(sizeof a, yarrow_read(a, sizeof a, &g_ZQM_Internal.yarrow));
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  ASSERT_EQ(sizeof b, yarrow_read(b, sizeof b, &g_ZQM_Internal.yarrow));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

TEST(ZQM_RSA, RandomSourceFillsWholeBuffer) {
  // Two draws of 64 bytes agreeing, or a byte position staying at its marker in
  // every one of several draws, would mean the buffer was not (fully) filled.
  uint8_t first[64], second[64];
  memset(first, 0, sizeof first);
  memset(second, 0, sizeof second);
  EXPECT_EQ(0, s_read_ZQM_ChosenRandomFunc(first, sizeof first));
  EXPECT_EQ(0, s_read_ZQM_ChosenRandomFunc(second, sizeof second));
  EXPECT_NE(0, memcmp(first, second, sizeof first));
  int untouched[64] = {0};
  for (int round = 0; round < 8; round++) {
    uint8_t buf[64];
    memset(buf, 0xA5, sizeof buf);
    s_read_ZQM_ChosenRandomFunc(buf, sizeof buf);
    for (int i = 0; i < 64; i++) untouched[i] += (buf[i] == 0xA5);
  }
  for (int i = 0; i < 64; i++) EXPECT_LT(untouched[i], 8) << i;
  EXPECT_EQ(0, s_read_ZQM_ChosenRandomFunc(NULL, 0));
}

// The private operation blinds with the math descriptor's random numbers. They
// must come from the system's source: two processes forked from one state (as
// the daemon forks) draw different numbers, of the full requested length.
TEST(ZQM_RSA, BlindingNumbersDifferAcrossForkedProcesses) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  const int digits = 2048 / ltc_mp.bits_per_digit;
  std::vector<uint8_t> drawn[2];
  for (auto& d : drawn) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      void* a = NULL;
      uint8_t out[1024] = {0};
      uint32_t n = 0;
      if (ltc_mp.init(&a) == CRYPT_OK && ltc_mp.rand(a, digits) == CRYPT_OK) {
        n = (uint32_t)ltc_mp.unsigned_size(a);
        if (n > sizeof out || ltc_mp.unsigned_write(a, out) != CRYPT_OK) n = 0;
      }
      ssize_t w = write(fds[1], &n, sizeof n);
      w += write(fds[1], out, n);
      _exit(w == (ssize_t)(sizeof n + n) ? 0 : 1);
    }
    close(fds[1]);
    uint32_t n = 0;
    ASSERT_EQ((ssize_t)sizeof n, read(fds[0], &n, sizeof n));
    d.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fds[0], d.data() + got, n - got);
      if (r <= 0) break;
      got += (size_t)r;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(n, got);
    // Full length: the top digit is not zero.
    EXPECT_GT(n, (uint32_t)((digits - 1) * ltc_mp.bits_per_digit / 8)) << ltc_mp.name;
  }
  EXPECT_NE(drawn[0], drawn[1]) << ltc_mp.name;
}

// Big-endian bytes into the back end's numbers and out again: leading zero
// bytes are not written back, lengths across limb boundaries keep every byte,
// and a short string has the value its bytes say.
TEST(ZQM_RSA, NumbersReadAndWriteBigEndianBytes) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  void* a = NULL;
  void* b = NULL;
  ASSERT_EQ(CRYPT_OK, ltc_mp.init(&a));
  ASSERT_EQ(CRYPT_OK, ltc_mp.init(&b));
  for (size_t length : {1, 7, 8, 9, 31, 32, 33, 255, 256, 257, 512}) {
    for (size_t zeros : {0, 1, 9}) {
      std::vector<uint8_t> in(zeros + length);
      for (size_t i = 0; i < length; i++) in[zeros + i] = (uint8_t)(i * 131 + length + 1);
      in[zeros] |= 0x01;  // the first byte after the zeros is not zero
      ASSERT_EQ(CRYPT_OK, ltc_mp.unsigned_read(a, in.data(), (unsigned long)in.size()));
      EXPECT_EQ(length, ltc_mp.unsigned_size(a)) << length << " " << zeros;
      std::vector<uint8_t> out(length + 8, 0xEE);
      ASSERT_EQ(CRYPT_OK, ltc_mp.unsigned_write(a, out.data()));
      EXPECT_TRUE(std::equal(in.begin() + zeros, in.end(), out.begin())) << length << " " << zeros;
      EXPECT_EQ(0xEE, out[length]) << "wrote past the number's length";
    }
  }
  const uint8_t small[] = {0x00, 0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(CRYPT_OK, ltc_mp.unsigned_read(a, (unsigned char*)small, sizeof small));
  ASSERT_EQ(CRYPT_OK, ltc_mp.set_int(b, 0x12345678ul));
  EXPECT_EQ(LTC_MP_EQ, ltc_mp.compare(a, b));
  ASSERT_EQ(CRYPT_OK, ltc_mp.unsigned_read(a, (unsigned char*)small, 0));
  EXPECT_EQ(LTC_MP_EQ, ltc_mp.compare_d(a, 0));
  ltc_mp.deinit(a);
  ltc_mp.deinit(b);
}

// Over GNU MP the numbers live in blocks that the set-up's allocation functions
// wipe when they are freed or moved: a moved block keeps its content, and
// numbers that grow through many moves keep their value.
TEST(ZQM_RSA, GnuMpBlocksMoveWithTheirContent) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  if (strcmp(ltc_mp.name, "GNU MP") != 0) GTEST_SKIP() << "libtommath clears its own numbers";
  void* (*allocate)(size_t) = NULL;
  void* (*reallocate)(void*, size_t, size_t) = NULL;
  void (*release)(void*, size_t) = NULL;
  mp_get_memory_functions(&allocate, &reallocate, &release);
  uint8_t* p = (uint8_t*)allocate(64);
  for (int i = 0; i < 64; i++) p[i] = (uint8_t)(i + 1);
  p = (uint8_t*)reallocate(p, 64, 300);
  for (int i = 0; i < 64; i++) ASSERT_EQ(i + 1, p[i]);
  p = (uint8_t*)reallocate(p, 300, 16);
  for (int i = 0; i < 16; i++) ASSERT_EQ(i + 1, p[i]);
  release(p, 16);

  void* a = NULL;
  ASSERT_EQ(CRYPT_OK, ltc_mp.init(&a));
  ASSERT_EQ(CRYPT_OK, ltc_mp.set_int(a, 3));
  for (int i = 0; i < 12; i++) ASSERT_EQ(CRYPT_OK, ltc_mp.mul(a, a, a));  // 3^4096
  std::vector<uint8_t> bytes(ltc_mp.unsigned_size(a));
  ASSERT_EQ(CRYPT_OK, ltc_mp.unsigned_write(a, bytes.data()));
  // 3^4096 mod 2^64 by repeated squaring in 64-bit arithmetic.
  uint64_t low = 3;
  for (int i = 0; i < 12; i++) low *= low;
  uint64_t got = 0;
  for (size_t i = bytes.size() - 8; i < bytes.size(); i++) got = (got << 8) | bytes[i];
  EXPECT_EQ(low, got);
  EXPECT_EQ(6493, ltc_mp.count_bits(a));  // floor(4096 * log2(3)) + 1
  ltc_mp.deinit(a);
}

// GNU MP's descriptor as Debian ships it: its exptmod is mpz_powm.
extern "C" const ltc_math_descriptor gmp_desc;

namespace {

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// ltc_mp.exptmod against mpz_powm for one case, both into fresh numbers and
// in place (the RSA code raises a number into itself).
void ExpectSamePower(mpz_srcptr base, mpz_srcptr exponent, mpz_srcptr mod, const std::string& what) {
  Mpz mine, theirs, inPlace;
  ASSERT_EQ(CRYPT_OK, gmp_desc.exptmod((void*)base, (void*)exponent, (void*)mod, theirs.v)) << what;
  ASSERT_EQ(CRYPT_OK, ltc_mp.exptmod((void*)base, (void*)exponent, (void*)mod, mine.v)) << what;
  EXPECT_EQ(0, mpz_cmp(mine.v, theirs.v)) << what;
  mpz_set(inPlace.v, base);
  ASSERT_EQ(CRYPT_OK, ltc_mp.exptmod(inPlace.v, (void*)exponent, (void*)mod, inPlace.v)) << what;
  EXPECT_EQ(0, mpz_cmp(inPlace.v, theirs.v)) << what;
}

}  // namespace

// The set-up's powers give exactly mpz_powm's results: moduli of one limb to
// 8192 bits and past it, with sparse and all-ones top limbs; the public
// exponents 3 and 65537 and other small odd ones, and exponents the fast way
// does not take (1, even, above 64 bits); bases 0, 1, n-1, random, and the
// unreduced n and above. More moduli than the kept set-ups, twice round, so
// entries are replaced and found again by value.
TEST(ZQM_RSA, PowersMatchGnuMpsOwn) {
  ASSERT_EQ(0, ZQM_RSA_InitializeLib());
  if (strcmp(ltc_mp.name, "GNU MP") != 0) GTEST_SKIP() << "libtommath's descriptor is used as it is";
  gmp_randstate_t random;
  gmp_randinit_default(random);
  gmp_randseed_ui(random, 6317);
  std::vector<Mpz> moduli(14);
  const unsigned long bits[] = {5, 64, 65, 127, 1024, 2047, 2048, 2049, 3072, 4096, 8192, 8256};
  for (size_t i = 0; i < 12; i++) {
    mpz_urandomb(moduli[i].v, random, bits[i]);
    mpz_setbit(moduli[i].v, bits[i] - 1);
    mpz_setbit(moduli[i].v, 0);
  }
  mpz_ui_pow_ui(moduli[12].v, 2, 2048);  // all ones
  mpz_sub_ui(moduli[12].v, moduli[12].v, 1);
  mpz_ui_pow_ui(moduli[13].v, 2, 2048);  // a top limb of 1
  mpz_add_ui(moduli[13].v, moduli[13].v, 1);

  std::vector<Mpz> exponents(8);
  const unsigned long small[] = {3, 17, 65537, 1, 2};
  for (size_t i = 0; i < 5; i++) mpz_set_ui(exponents[i].v, small[i]);
  mpz_ui_pow_ui(exponents[5].v, 2, 64);  // 2^64 - 1: the largest taken the fast way
  mpz_sub_ui(exponents[5].v, exponents[5].v, 1);
  mpz_add_ui(exponents[6].v, exponents[5].v, 2);  // 2^64 + 1: not
  mpz_urandomb(exponents[7].v, random, 1024);
  mpz_setbit(exponents[7].v, 0);

  for (int pass = 0; pass < 2; pass++) {
    for (size_t mi = 0; mi < moduli.size(); mi++) {
      mpz_srcptr n = moduli[mi].v;
      std::vector<Mpz> bases(8);
      mpz_set_ui(bases[0].v, 0);
      mpz_set_ui(bases[1].v, 1);
      mpz_sub_ui(bases[2].v, n, 1);
      mpz_urandomm(bases[3].v, random, n);
      mpz_urandomm(bases[4].v, random, n);
      mpz_tdiv_q_2exp(bases[5].v, n, 1);
      mpz_set(bases[6].v, n);
      mpz_add_ui(bases[7].v, n, 5);
      for (size_t ei = 0; ei < exponents.size(); ei++) {
        // A 1024-bit exponent over the largest moduli only costs time.
        if (ei == 7 && mpz_sizeinbase(n, 2) > 2048) continue;
        for (size_t bi = 0; bi < bases.size(); bi++)
          ExpectSamePower(bases[bi].v, exponents[ei].v, n,
                          "pass " + std::to_string(pass) + " modulus " + std::to_string(mi) + " exponent " +
                              std::to_string(ei) + " base " + std::to_string(bi));
      }
    }
  }
  gmp_randclear(random);
}
