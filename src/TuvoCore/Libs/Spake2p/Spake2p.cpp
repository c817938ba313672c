#include "Spake2p/Spake2p.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "MatterCrypto/MatterCrypto.h"

// RFC 9383, P-256: the compressed forms 02886e2f... and 03d8bbd6... written out.
const uint8_t Spake2p_M[65] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f,
    0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b,
    0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
const uint8_t Spake2p_N[65] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07,
    0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b,
    0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

static const char prefix[] = "CHIP PAKE V1 Commissioning";
static const char kConfirmationKeys[] = "ConfirmationKeys";
static const char kSessionKeys[] = "SessionKeys";

// Ten fields of which eight are points or scalars: 10 x 8 + 32 + 6 x 65 + 32.
#define TT_SIZE 534

static void wipe(void* p, size_t n) { mbedtls_platform_zeroize(p, n); }

static bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++) diff |= (uint8_t)(a[i] ^ b[i]);
  return diff == 0;
}

static size_t tt_append(uint8_t* tt, size_t pos, const uint8_t* data, size_t length) {
  uint64_t len = length;
  for (int i = 0; i < 8; i++) tt[pos + i] = (uint8_t)(len >> (8 * i));
  pos += 8;
  if (length > 0) memcpy(tt + pos, data, length);
  return pos + length;
}

// Transcript and key schedule: Ke, and the confirmations both sides expect.
static int spake2p_derive(const uint8_t* context, const uint8_t* X, const uint8_t* Y, const uint8_t* Z,
                          const uint8_t* V, const uint8_t* w0, uint8_t* cA, uint8_t* cB, uint8_t* Ke) {
  uint8_t tt[TT_SIZE];
  size_t pos = 0;
  pos = tt_append(tt, pos, context, 32);
  pos = tt_append(tt, pos, NULL, 0);
  pos = tt_append(tt, pos, NULL, 0);
  pos = tt_append(tt, pos, Spake2p_M, 65);
  pos = tt_append(tt, pos, Spake2p_N, 65);
  pos = tt_append(tt, pos, X, 65);
  pos = tt_append(tt, pos, Y, 65);
  pos = tt_append(tt, pos, Z, 65);
  pos = tt_append(tt, pos, V, 65);
  pos = tt_append(tt, pos, w0, 32);
  uint8_t h[32], kc[32];
  int rc = SPAKE2P_OK;
  if (MatterCrypto_SHA256(tt, pos, h) != 0 ||
      MatterCrypto_HKDF_SHA256(h, 16, NULL, 0, (const uint8_t*)kConfirmationKeys, sizeof(kConfirmationKeys) - 1,
                               kc, sizeof(kc)) != 0 ||
      MatterCrypto_HMAC_SHA256(kc, 16, Y, 65, cA) != 0 || MatterCrypto_HMAC_SHA256(kc + 16, 16, X, 65, cB) != 0)
    rc = SPAKE2P_ECRYPTO;
  else
    memcpy(Ke, h + 16, 16);
  wipe(tt, sizeof(tt));
  wipe(h, sizeof(h));
  wipe(kc, sizeof(kc));
  return rc;
}

static int session_keys_from_ke(const uint8_t* Ke, uint8_t* out48) {
  return MatterCrypto_HKDF_SHA256(Ke, 16, NULL, 0, (const uint8_t*)kSessionKeys, sizeof(kSessionKeys) - 1, out48,
                                  SPAKE2P_SESSION_KEYS_SIZE) == 0
             ? SPAKE2P_OK
             : SPAKE2P_ECRYPTO;
}

// P - w0 x Q (Q = M or N).
static int unblind(const uint8_t* P, const uint8_t* w0, const uint8_t* Q, uint8_t* out) {
  uint8_t t[65];
  int rc = MatterCrypto_P256_Mul(w0, Q, t);
  if (rc == 0) rc = MatterCrypto_P256_PointSub(P, t, out);
  return rc;
}

// s x G + w0 x Q.
static int blind_share(const uint8_t* s, const uint8_t* w0, const uint8_t* Q, uint8_t* out) {
  uint8_t a[65], b[65];
  int rc = MatterCrypto_P256_MulG(s, a);
  if (rc == 0) rc = MatterCrypto_P256_Mul(w0, Q, b);
  if (rc == 0) rc = MatterCrypto_P256_PointAdd(a, b, out);
  return rc;
}

int Spake2p_Verifier_Begin(Spake2p_Verifier* state, const uint8_t* context32, const uint8_t* w0,
                           const uint8_t* L65) {
  if (state == NULL || context32 == NULL || w0 == NULL || L65 == NULL) return SPAKE2P_EINVAL;
  wipe(state, sizeof(*state));
  memcpy(state->context, context32, 32);
  memcpy(state->w0, w0, 32);
  memcpy(state->L, L65, 65);
  return SPAKE2P_OK;
}

int Spake2p_Verifier_Process(Spake2p_Verifier* state, const uint8_t* X65, const uint8_t* y32, uint8_t* Yout65,
                             uint8_t* cBout32) {
  if (state == NULL || X65 == NULL || Yout65 == NULL || cBout32 == NULL) return SPAKE2P_EINVAL;
  if (MatterCrypto_P256_PointValid(X65) != 0) return SPAKE2P_EINVAL;
  // A repeated exchange starts over: nothing of an earlier one stays usable.
  state->processed = 0;
  uint8_t y[32], Y[65], Z[65], V[65], T[65];
  int rc = SPAKE2P_OK;
  if (y32 != NULL)
    memcpy(y, y32, 32);
  else if (MatterCrypto_P256_RandomScalar(y) != 0)
    rc = SPAKE2P_ECRYPTO;
  if (rc == 0 && blind_share(y, state->w0, Spake2p_N, Y) != 0) rc = SPAKE2P_ECRYPTO;
  if (rc == 0 && (unblind(X65, state->w0, Spake2p_M, T) != 0 || MatterCrypto_P256_Mul(y, T, Z) != 0 ||
                  MatterCrypto_P256_Mul(y, state->L, V) != 0))
    rc = SPAKE2P_ECRYPTO;
  if (rc == 0) {
    memcpy(state->X, X65, 65);
    memcpy(state->Y, Y, 65);
    rc = spake2p_derive(state->context, state->X, state->Y, Z, V, state->w0, state->cA, state->cB, state->Ke);
  }
  if (rc == 0) {
    memcpy(Yout65, state->Y, 65);
    memcpy(cBout32, state->cB, 32);
    state->processed = 1;
  }
  wipe(y, sizeof(y));
  wipe(Z, sizeof(Z));
  wipe(V, sizeof(V));
  wipe(T, sizeof(T));
  return rc;
}

int Spake2p_Verifier_Confirm(Spake2p_Verifier* state, const uint8_t* cA32) {
  if (state == NULL || cA32 == NULL) return SPAKE2P_EINVAL;
  if (!state->processed) return SPAKE2P_EORDER;
  return equal_ct(state->cA, cA32, 32) ? SPAKE2P_OK : SPAKE2P_EMISMATCH;
}

int Spake2p_Verifier_SessionKeys(Spake2p_Verifier* state, uint8_t* out48) {
  if (state == NULL || out48 == NULL) return SPAKE2P_EINVAL;
  if (!state->processed) return SPAKE2P_EORDER;
  return session_keys_from_ke(state->Ke, out48);
}

int Spake2p_Prover_Begin(Spake2p_Prover* state, const uint8_t* context32, const uint8_t* w0, const uint8_t* w1) {
  if (state == NULL || context32 == NULL || w0 == NULL || w1 == NULL) return SPAKE2P_EINVAL;
  wipe(state, sizeof(*state));
  memcpy(state->context, context32, 32);
  memcpy(state->w0, w0, 32);
  memcpy(state->w1, w1, 32);
  return SPAKE2P_OK;
}

int Spake2p_Prover_MakeShare(Spake2p_Prover* state, const uint8_t* x32, uint8_t* Xout65) {
  if (state == NULL || Xout65 == NULL) return SPAKE2P_EINVAL;
  state->shareMade = 0;
  state->processed = 0;
  if (x32 != NULL)
    memcpy(state->x, x32, 32);
  else if (MatterCrypto_P256_RandomScalar(state->x) != 0)
    return SPAKE2P_ECRYPTO;
  if (blind_share(state->x, state->w0, Spake2p_M, state->X) != 0) {
    wipe(state->x, sizeof(state->x));
    return SPAKE2P_ECRYPTO;
  }
  memcpy(Xout65, state->X, 65);
  state->shareMade = 1;
  return SPAKE2P_OK;
}

int Spake2p_Prover_Process(Spake2p_Prover* state, const uint8_t* Y65, const uint8_t* cB32, uint8_t* cAout32) {
  if (state == NULL || Y65 == NULL || cB32 == NULL || cAout32 == NULL) return SPAKE2P_EINVAL;
  if (MatterCrypto_P256_PointValid(Y65) != 0) return SPAKE2P_EINVAL;
  if (!state->shareMade) return SPAKE2P_EORDER;
  state->processed = 0;
  uint8_t T[65], Z[65], V[65];
  int rc = SPAKE2P_OK;
  if (unblind(Y65, state->w0, Spake2p_N, T) != 0 || MatterCrypto_P256_Mul(state->x, T, Z) != 0 ||
      MatterCrypto_P256_Mul(state->w1, T, V) != 0)
    rc = SPAKE2P_ECRYPTO;
  if (rc == 0) {
    memcpy(state->Y, Y65, 65);
    rc = spake2p_derive(state->context, state->X, state->Y, Z, V, state->w0, state->cA, state->cB, state->Ke);
  }
  if (rc == 0 && !equal_ct(state->cB, cB32, 32)) rc = SPAKE2P_EMISMATCH;
  if (rc == 0) {
    memcpy(cAout32, state->cA, 32);
    state->processed = 1;
  } else {
    // Keys of a failed exchange must not be taken for agreed ones.
    wipe(state->Ke, sizeof(state->Ke));
    wipe(state->cA, sizeof(state->cA));
  }
  wipe(T, sizeof(T));
  wipe(Z, sizeof(Z));
  wipe(V, sizeof(V));
  return rc;
}

int Spake2p_Prover_SessionKeys(Spake2p_Prover* state, uint8_t* out48) {
  if (state == NULL || out48 == NULL) return SPAKE2P_EINVAL;
  if (!state->processed) return SPAKE2P_EORDER;
  return session_keys_from_ke(state->Ke, out48);
}

int Spake2p_DeriveW0W1(uint32_t passcode, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                       uint8_t* w0out32, uint8_t* w1out32) {
  if (w0out32 == NULL || w1out32 == NULL || (salt == NULL && saltLength > 0) || iterations == 0)
    return SPAKE2P_EINVAL;
  uint8_t pin[4] = {(uint8_t)passcode, (uint8_t)(passcode >> 8), (uint8_t)(passcode >> 16),
                    (uint8_t)(passcode >> 24)};
  uint8_t ws[80];
  int rc = SPAKE2P_OK;
  if (MatterCrypto_PBKDF2_HMAC_SHA256(pin, sizeof(pin), salt, saltLength, iterations, ws, sizeof(ws)) != 0 ||
      MatterCrypto_P256_ScalarReduce(ws, 40, w0out32) != 0 ||
      MatterCrypto_P256_ScalarReduce(ws + 40, 40, w1out32) != 0)
    rc = SPAKE2P_ECRYPTO;
  wipe(ws, sizeof(ws));
  wipe(pin, sizeof(pin));
  return rc;
}

int Spake2p_DeriveW0L(uint32_t passcode, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                      uint8_t* w0out32, uint8_t* Lout65) {
  if (Lout65 == NULL) return SPAKE2P_EINVAL;
  uint8_t w1[32];
  int rc = Spake2p_DeriveW0W1(passcode, salt, saltLength, iterations, w0out32, w1);
  if (rc == 0 && MatterCrypto_P256_MulG(w1, Lout65) != 0) rc = SPAKE2P_ECRYPTO;
  wipe(w1, sizeof(w1));
  return rc;
}

int Spake2p_Context(const uint8_t* data1, size_t length1, const uint8_t* data2, size_t length2, uint8_t* out32) {
  if (out32 == NULL || (data1 == NULL && length1 > 0) || (data2 == NULL && length2 > 0) ||
      length1 > SPAKE2P_CONTEXT_MAX_DATA || length2 > SPAKE2P_CONTEXT_MAX_DATA - length1)
    return SPAKE2P_EINVAL;
  uint8_t buf[sizeof(prefix) - 1 + SPAKE2P_CONTEXT_MAX_DATA];
  size_t pos = sizeof(prefix) - 1;
  memcpy(buf, prefix, pos);
  if (length1 > 0) memcpy(buf + pos, data1, length1);
  pos += length1;
  if (length2 > 0) memcpy(buf + pos, data2, length2);
  pos += length2;
  return MatterCrypto_SHA256(buf, pos, out32) == 0 ? SPAKE2P_OK : SPAKE2P_ECRYPTO;
}
