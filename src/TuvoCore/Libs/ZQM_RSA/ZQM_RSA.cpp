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

#include <bsd/stdlib.h>

#include <cstdlib>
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
// block is wiped before it goes back.
static void* gmpAllocate(size_t size) {
  void* p = malloc(size);
  if (p == NULL) abort();  // GNU MP cannot take a failed allocation
  return p;
}

static void* gmpReallocate(void* old, size_t oldSize, size_t newSize) {
  void* p = gmpAllocate(newSize);
  if (old != NULL) {
    memcpy(p, old, oldSize < newSize ? oldSize : newSize);
    zeromem(old, oldSize);
    free(old);
  }
  return p;
}

static void gmpFree(void* p, size_t size) {
  if (p == NULL) return;
  zeromem(p, size);
  free(p);
}
#endif

static void selectMath(void) {
#if TUVO_RSA_MATH_GMP
  ltc_mp = gmp_desc;
  ltc_mp.rand = gmpRandom;
  ltc_mp.unsigned_read = gmpReadBytes;
  ltc_mp.unsigned_write = gmpWriteBytes;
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
