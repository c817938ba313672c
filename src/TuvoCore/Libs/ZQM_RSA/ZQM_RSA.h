#pragma once
// libtomcrypt set-up for the RSA operations (the math back end chosen at build
// time, GNU MP or libtommath; the Yarrow generator; SHA-1 as the hash index of
// the RSA calls) and the system's single source of random bytes for keys,
// salts, IVs, session ids, wrap keys and the RSA blinding numbers. Over GNU MP,
// powers to a small public exponent keep their Montgomery set-up for the last
// few moduli (by value); secret exponents go through mpz_powm as shipped.
#include <cstddef>
#include <cstdint>
#include <tomcrypt.h>

typedef struct ZQM_RSA_Internal {
  prng_state yarrow;
  int yarrowIndex;
  int sha1Index;
} ZQM_RSA_Internal;

extern ZQM_RSA_Internal g_ZQM_Internal;
extern uint8_t g_ZQM_RSALib_Initialized;

// Once per process: 0, -1 Yarrow not registered (or not startable), -2 SHA-1 not
// registered. A failed call leaves the library uninitialised so the next call retries.
int ZQM_RSA_InitializeLib(void);

// Fills the buffer from the operating system's generator (arc4random_buf); always 0.
int s_read_ZQM_ChosenRandomFunc(void* buffer, size_t length);
