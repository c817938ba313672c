// The big-number back end is fixed when this file is compiled:
// TUVO_RSA_MATH_GMP=1 selects libtomcrypt's GNU MP descriptor, 0 libtommath.
// Only this file names a descriptor, so switching rebuilds nothing else.
#ifndef TUVO_RSA_MATH_GMP
#define TUVO_RSA_MATH_GMP 1
#endif
#if TUVO_RSA_MATH_GMP
#define GMP_DESC
#include <gmp.h>
#else
#define LTM_DESC
#endif

#include "ZQM_RSA/ZQM_RSA.h"

#include <cstdlib>  // arc4random_buf (glibc)
#include <cstring>

ZQM_RSA_Internal g_ZQM_Internal;
uint8_t g_ZQM_RSALib_Initialized = 0;

#if TUVO_RSA_MATH_GMP
// The private operation blinds with a random number of the modulus's digit
// count. GNU MP's descriptor would draw it from GMP's fixed-seed generator,
// which makes the blinding predictable; draw it from the system's source, as
// libtommath does.
static int gmpRandom(void* a, int digits) {
  if (a == NULL || digits <= 0 || digits > 128) return CRYPT_INVALID_ARG;  // up to 8192-bit keys
  // Cleared first: the system's source fills all n bytes, but nothing here
  // would notice if it did not, and uninitialised stack must never blind.
  uint8_t bytes[128 * sizeof(mp_limb_t)] = {};
  size_t n = (size_t)digits * sizeof(mp_limb_t);
  s_read_ZQM_ChosenRandomFunc(bytes, n);
  bytes[0] |= 1;  // a full-length number, never zero
  mpz_import((mpz_ptr)a, n, 1, 1, 1, 0, bytes);
  zeromem(bytes, n);
  return CRYPT_OK;
}

// Big-endian bytes to and from the number's limbs directly. GNU MP's byte-wise
// mpz_import and mpz_export, which the descriptor uses, cost a few per cent of
// every public operation (the export alone about 1.5 us for 2048 bits); the
// values are the same: the magnitude, most significant byte first, no leading
// zero bytes written.
static int gmpReadBytes(void* dst, unsigned char* src, unsigned long length) {
  if (dst == NULL || (src == NULL && length > 0)) return CRYPT_INVALID_ARG;
  mpz_ptr a = (mpz_ptr)dst;
  if (length == 0) {
    mpz_set_ui(a, 0);
    return CRYPT_OK;
  }
  const size_t limbBytes = sizeof(mp_limb_t);
  mp_size_t limbs = (mp_size_t)((length + limbBytes - 1) / limbBytes);
  mp_limb_t* w = mpz_limbs_write(a, limbs);
  // Limb i holds the bytes that end limbBytes * i before the string's end.
  const unsigned char* end = src + length;
  for (mp_size_t i = 0; i < limbs; i++) {
    const unsigned char* last = end - (size_t)i * limbBytes;
    size_t n = (size_t)(last - src) < limbBytes ? (size_t)(last - src) : limbBytes;
    mp_limb_t v = 0;
    for (size_t k = n; k > 0; k--) v = (v << 8) | last[-(ptrdiff_t)k];
    w[i] = v;
  }
  mpz_limbs_finish(a, limbs);
  return CRYPT_OK;
}

static int gmpWriteBytes(void* src, unsigned char* dst) {
  if (src == NULL || dst == NULL) return CRYPT_INVALID_ARG;
  mpz_srcptr a = (mpz_srcptr)src;
  if (mpz_sgn(a) == 0) return CRYPT_OK;
  const size_t limbBytes = sizeof(mp_limb_t);
  const mp_limb_t* w = mpz_limbs_read(a);
  size_t limbs = mpz_size(a);
  // The top limb without its leading zero bytes, then the others whole.
  mp_limb_t top = w[limbs - 1];
  size_t topBytes = 0;
  for (mp_limb_t v = top; v != 0; v >>= 8) topBytes++;
  unsigned char* p = dst;
  for (size_t k = topBytes; k > 0; k--) *p++ = (unsigned char)(top >> (8 * (k - 1)));
  for (size_t i = limbs - 1; i > 0; i--) {
    mp_limb_t v = w[i - 1];
    for (size_t k = limbBytes; k > 0; k--) *p++ = (unsigned char)(v >> (8 * (k - 1)));
  }
  return CRYPT_OK;
}

// GNU MP frees and moves its numbers without clearing them, where libtommath
// clears every number it releases: a private key's exponents and primes would
// stay in freed memory. Its allocation functions are told the sizes, so every
// block is wiped before it goes back (explicit_bzero: libtomcrypt's byte-wise
// zeromem cost a few per cent of every public operation here).
static void* gmpAllocate(size_t size) {
  void* p = malloc(size);
  if (p == NULL) abort();  // GNU MP cannot take a failed allocation
  return p;
}

static void* gmpReallocate(void* old, size_t oldSize, size_t newSize) {
  void* p = gmpAllocate(newSize);
  if (old != NULL) {
    memcpy(p, old, oldSize < newSize ? oldSize : newSize);
    explicit_bzero(old, oldSize);
    free(old);
  }
  return p;
}

static void gmpFree(void* p, size_t size) {
  if (p == NULL) return;
  explicit_bzero(p, size);
  free(p);
}

// Raising to a small public exponent: every verification and encryption, and
// twice per private operation (the blinding number and the check of the CRT
// result). GNU MP's mpz_powm sets its Montgomery arithmetic up anew on every
// call (the modulus's inverse limb, the base's conversion by a long division,
// a window table) and has no way to keep it; here the set-up is kept per
// modulus value, and the power is a plain chain of Montgomery squarings and
// multiplications on GNU MP's own limb routines. Secret exponents never come
// here: they keep the descriptor's mpz_powm.
static_assert(GMP_NAIL_BITS == 0, "limb arithmetic below assumes full limbs");

// Moduli kept at once: the master key, the device key and a few owners' and
// peers' keys are the ones a controller meets again and again; an entry is
// two numbers of the modulus's size.
#define MONT_CACHE_ENTRIES 8
// Up to 8192-bit moduli; larger ones take mpz_powm (the scratch is on the stack).
#define MONT_MAX_LIMBS (8192 / GMP_NUMB_BITS)

typedef struct MontModulus {
  mp_size_t n;        // limbs of the modulus; 0 = free entry
  mp_limb_t inverse;  // -1/m mod 2^GMP_NUMB_BITS
  uint64_t used;      // stamp of the last use, for replacing the oldest
  mp_limb_t* m;       // n limbs of the modulus, then n limbs of R^2 mod m (R = 2^(n * GMP_NUMB_BITS))
} MontModulus;

static MontModulus s_montModuli[MONT_CACHE_ENTRIES];
static uint64_t s_montClock = 0;
static int (*s_gmpExptmod)(void* a, void* b, void* c, void* d) = NULL;

// The set-up for an odd modulus above 1 of at most MONT_MAX_LIMBS limbs, found
// by its value or made in the place of the oldest entry; NULL when no memory.
static const MontModulus* montModulus(mpz_srcptr mod) {
  mp_size_t n = (mp_size_t)mpz_size(mod);
  const mp_limb_t* limbs = mpz_limbs_read(mod);
  MontModulus* oldest = &s_montModuli[0];
  for (MontModulus& e : s_montModuli) {
    if (e.n == n && mpn_cmp(e.m, limbs, n) == 0) {
      e.used = ++s_montClock;
      return &e;
    }
    if (e.used < oldest->used) oldest = &e;
  }
  mp_limb_t* block = (mp_limb_t*)malloc(2 * (size_t)n * sizeof(mp_limb_t));
  if (block == NULL) return NULL;
  // Newton's iteration doubles the correct low bits of 1/m0 from 3 (m0 * m0 = 1 mod 8).
  mp_limb_t m0 = limbs[0], inv = m0;
  for (int i = 0; i < 6; i++) inv *= 2 - m0 * inv;
  mpz_t r2;
  mpz_init(r2);
  mpz_setbit(r2, 2 * (mp_bitcnt_t)n * GMP_NUMB_BITS);
  mpz_tdiv_r(r2, r2, mod);
  memcpy(block, limbs, (size_t)n * sizeof(mp_limb_t));
  memset(block + n, 0, (size_t)n * sizeof(mp_limb_t));
  memcpy(block + n, mpz_limbs_read(r2), mpz_size(r2) * sizeof(mp_limb_t));
  mpz_clear(r2);
  free(oldest->m);
  oldest->m = block;
  oldest->n = n;
  oldest->inverse = (mp_limb_t)0 - inv;
  oldest->used = ++s_montClock;
  return oldest;
}

// r = t / R mod m, fully reduced, for t < m * R (2n limbs, overwritten). Each
// step's carry lands in the limb it has just cleared and all are added at the
// end: no later step reads the limbs they belong to.
static void montReduce(mp_limb_t* r, mp_limb_t* t, const MontModulus* mm) {
  const mp_size_t n = mm->n;
  const mp_limb_t* m = mm->m;
  for (mp_size_t i = 0; i < n; i++) t[i] = mpn_addmul_1(t + i, m, n, t[i] * mm->inverse);
  mp_limb_t carry = mpn_add_n(r, t + n, t, n);
  if (carry != 0 || mpn_cmp(r, m, n) >= 0) mpn_sub_n(r, r, m, n);
}

// d = base^e mod m for 0 <= base < m and an odd e >= 3, left to right: the
// base in Montgomery form (base * R) for all but the last bit, whose
// multiplication by the plain base also leaves the Montgomery form.
static void montPower(mpz_ptr d, mpz_srcptr base, uint64_t e, const MontModulus* mm) {
  const mp_size_t n = mm->n;
  const size_t bytes = (size_t)n * sizeof(mp_limb_t);
  mp_limb_t scratch[5 * MONT_MAX_LIMBS];
  mp_limb_t *x = scratch, *xm = x + n, *acc = xm + n, *t = acc + n;
  memset(x, 0, bytes);
  memcpy(x, mpz_limbs_read(base), mpz_size(base) * sizeof(mp_limb_t));
  mpn_mul_n(t, x, mm->m + n, n);
  montReduce(xm, t, mm);
  memcpy(acc, xm, bytes);
  int top = 63;
  while (((e >> top) & 1) == 0) top--;
  for (int bit = top - 1; bit >= 1; bit--) {
    mpn_sqr(t, acc, n);
    montReduce(acc, t, mm);
    if ((e >> bit) & 1) {
      mpn_mul_n(t, acc, xm, n);
      montReduce(acc, t, mm);
    }
  }
  mpn_sqr(t, acc, n);
  montReduce(acc, t, mm);
  mpn_mul_n(t, acc, x, n);
  montReduce(acc, t, mm);
  // Written last: d may be the base itself.
  memcpy(mpz_limbs_write(d, n), acc, bytes);
  mpz_limbs_finish(d, n);
  // The private operation passes its secret blinding number through here.
  explicit_bzero(scratch, 5 * bytes);
}

// The descriptor's exptmod (d = a^b mod c): small odd exponents of a reduced
// base through the kept set-up; everything else, and any case it cannot take,
// through GNU MP's mpz_powm exactly as before.
static int gmpExptmod(void* a, void* b, void* c, void* d) {
  if (a == NULL || b == NULL || c == NULL || d == NULL) return CRYPT_INVALID_ARG;
  mpz_srcptr base = (mpz_srcptr)a, exponent = (mpz_srcptr)b, mod = (mpz_srcptr)c;
  if (mpz_sgn(exponent) > 0 && mpz_odd_p(exponent) && mpz_sizeinbase(exponent, 2) <= 64 &&
      mpz_cmp_ui(exponent, 1) > 0 && mpz_sgn(mod) > 0 && mpz_odd_p(mod) && mpz_cmp_ui(mod, 1) > 0 &&
      mpz_size(mod) <= MONT_MAX_LIMBS && mpz_sgn(base) >= 0 && mpz_cmp(base, mod) < 0) {
    uint64_t e = mpz_getlimbn(exponent, 0);
#if GMP_NUMB_BITS < 64
    e |= (uint64_t)mpz_getlimbn(exponent, 1) << GMP_NUMB_BITS;
#endif
    const MontModulus* mm = montModulus(mod);
    if (mm != NULL) {
      montPower((mpz_ptr)d, base, e, mm);
      return CRYPT_OK;
    }
  }
  return s_gmpExptmod(a, b, c, d);
}
#endif

static void selectMath(void) {
#if TUVO_RSA_MATH_GMP
  ltc_mp = gmp_desc;
  ltc_mp.rand = gmpRandom;
  ltc_mp.unsigned_read = gmpReadBytes;
  ltc_mp.unsigned_write = gmpWriteBytes;
  s_gmpExptmod = gmp_desc.exptmod;
  ltc_mp.exptmod = gmpExptmod;
  mp_set_memory_functions(gmpAllocate, gmpReallocate, gmpFree);
#else
  ltc_mp = ltm_desc;
#endif
}

int ZQM_RSA_InitializeLib(void) {
  if (g_ZQM_RSALib_Initialized) return 0;
  selectMath();
  memset(&g_ZQM_Internal, 0, sizeof(g_ZQM_Internal));
  g_ZQM_Internal.yarrowIndex = -1;
  g_ZQM_Internal.sha1Index = -1;
  if (register_prng(&yarrow_desc) == -1) return -1;
  if (register_hash(&sha1_desc) == -1) return -2;
  g_ZQM_Internal.yarrowIndex = find_prng("yarrow");
  g_ZQM_Internal.sha1Index = find_hash("sha1");
  if (g_ZQM_Internal.yarrowIndex < 0) return -1;
  if (g_ZQM_Internal.sha1Index < 0) return -2;

  uint8_t seed[16];
  s_read_ZQM_ChosenRandomFunc(seed, sizeof(seed));
  int rc = yarrow_start(&g_ZQM_Internal.yarrow);
  if (rc == CRYPT_OK) rc = yarrow_add_entropy(seed, sizeof(seed), &g_ZQM_Internal.yarrow);
  if (rc == CRYPT_OK) rc = yarrow_ready(&g_ZQM_Internal.yarrow);
  zeromem(seed, sizeof(seed));
  if (rc != CRYPT_OK) return -1;
  g_ZQM_RSALib_Initialized = 1;
  return 0;
}

int s_read_ZQM_ChosenRandomFunc(void* buffer, size_t length) {
  if (buffer != NULL && length > 0) arc4random_buf(buffer, length);
  return 0;
}
