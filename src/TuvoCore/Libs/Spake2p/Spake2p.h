#pragma once
// SPAKE2+ on P-256 with SHA-256, HKDF and HMAC, as used for commissioning: the
// points M and N of RFC 9383, a transcript with a 32-byte context hash and empty
// identities, and the split-hash key schedule (Ka, Ke = halves of SHA-256(TT);
// KcA || KcB = HKDF(Ka, "ConfirmationKeys"); cA = HMAC(KcA, Y), cB = HMAC(KcB, X)).
// The controller is the verifier: it holds w0 and L = w1 x G, never w1.
//
// Results: 0 success, -1 invalid argument or point, -2 a cryptographic step
// failed, -3 confirmation mismatch, -4 a step before its prerequisite.
#include <cstddef>
#include <cstdint>

#define SPAKE2P_OK 0
#define SPAKE2P_EINVAL -1
#define SPAKE2P_ECRYPTO -2
#define SPAKE2P_EMISMATCH -3
#define SPAKE2P_EORDER -4

#define SPAKE2P_SESSION_KEYS_SIZE 48
// Longest data Spake2p_Context takes after its prefix (both parts together).
#define SPAKE2P_CONTEXT_MAX_DATA 742

extern const uint8_t Spake2p_M[65];
extern const uint8_t Spake2p_N[65];

typedef struct Spake2p_Verifier {
  uint8_t context[32];
  uint8_t w0[32];
  uint8_t L[65];
  uint8_t X[65];
  uint8_t Y[65];
  uint8_t cA[32];  // the prover's confirmation expected
  uint8_t cB[32];  // own confirmation
  uint8_t Ke[16];
  uint8_t processed;
} Spake2p_Verifier;

typedef struct Spake2p_Prover {
  uint8_t context[32];
  uint8_t w0[32];
  uint8_t w1[32];
  uint8_t x[32];
  uint8_t X[65];
  uint8_t Y[65];
  uint8_t cB[32];  // the verifier's confirmation expected
  uint8_t cA[32];  // own confirmation
  uint8_t Ke[16];
  uint8_t shareMade;
  uint8_t processed;
} Spake2p_Prover;

int Spake2p_Verifier_Begin(Spake2p_Verifier* state, const uint8_t* context32, const uint8_t* w0, const uint8_t* L65);
// y NULL: a fresh random scalar. Writes Y and cB; y is wiped in every case.
int Spake2p_Verifier_Process(Spake2p_Verifier* state, const uint8_t* X65, const uint8_t* y32, uint8_t* Yout65,
                             uint8_t* cBout32);
// Constant-time compare of all 32 bytes: 0 equal, -3 different.
int Spake2p_Verifier_Confirm(Spake2p_Verifier* state, const uint8_t* cA32);
int Spake2p_Verifier_SessionKeys(Spake2p_Verifier* state, uint8_t* out48);

int Spake2p_Prover_Begin(Spake2p_Prover* state, const uint8_t* context32, const uint8_t* w0, const uint8_t* w1);
int Spake2p_Prover_MakeShare(Spake2p_Prover* state, const uint8_t* x32, uint8_t* Xout65);
int Spake2p_Prover_Process(Spake2p_Prover* state, const uint8_t* Y65, const uint8_t* cB32, uint8_t* cAout32);
int Spake2p_Prover_SessionKeys(Spake2p_Prover* state, uint8_t* out48);

// PBKDF2-HMAC-SHA-256 of the passcode (4 bytes little-endian), 80 bytes:
// w0 = first 40 mod n, w1 = last 40 mod n.
int Spake2p_DeriveW0W1(uint32_t passcode, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                       uint8_t* w0out32, uint8_t* w1out32);
int Spake2p_DeriveW0L(uint32_t passcode, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                      uint8_t* w0out32, uint8_t* Lout65);
// SHA-256("CHIP PAKE V1 Commissioning" || data1 || data2).
int Spake2p_Context(const uint8_t* data1, size_t length1, const uint8_t* data2, size_t length2, uint8_t* out32);
