#include "MatterCrypto/MatterCrypto.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>

static uint8_t s_seeded = 0;
static mbedtls_ctr_drbg_context s_ctr_drbg;
static mbedtls_entropy_context s_entropy;
// 17 bytes; only makes this generator's stream differ from other users of the source.
static const char pers[] = "tuvo-matter-drbg1";

static bool missing(const void* p, size_t length) { return p == NULL && length > 0; }

int MatterCrypto_Initialize(void) {
  if (s_seeded) return MATTERCRYPTO_OK;
  mbedtls_entropy_init(&s_entropy);
  mbedtls_ctr_drbg_init(&s_ctr_drbg);
  if (mbedtls_ctr_drbg_seed(&s_ctr_drbg, mbedtls_entropy_func, &s_entropy, (const unsigned char*)pers,
                            sizeof(pers) - 1) != 0) {
    mbedtls_ctr_drbg_free(&s_ctr_drbg);
    mbedtls_entropy_free(&s_entropy);
    return MATTERCRYPTO_EFAIL;
  }
  s_seeded = 1;
  return MATTERCRYPTO_OK;
}

void MatterCrypto_Dispose(void) {
  if (!s_seeded) return;
  mbedtls_ctr_drbg_free(&s_ctr_drbg);
  mbedtls_entropy_free(&s_entropy);
  s_seeded = 0;
}

static int crypto_ensure_rng(void) { return MatterCrypto_Initialize() == 0 ? 0 : MATTERCRYPTO_ERNG; }

int MatterCrypto_RandomBytes(uint8_t* out, size_t length) {
  if (missing(out, length)) return MATTERCRYPTO_EINVAL;
  if (length == 0) return MATTERCRYPTO_OK;
  if (MatterCrypto_Initialize() != 0) return MATTERCRYPTO_EFAIL;
  return mbedtls_ctr_drbg_random(&s_ctr_drbg, out, length) == 0 ? MATTERCRYPTO_OK : MATTERCRYPTO_EFAIL;
}

int MatterCrypto_SHA256(const uint8_t* data, size_t length, uint8_t* out32) {
  if (out32 == NULL || missing(data, length)) return MATTERCRYPTO_EINVAL;
  return mbedtls_sha256_ret(data, length, out32, 0) == 0 ? MATTERCRYPTO_OK : MATTERCRYPTO_EFAIL;
}

static const mbedtls_md_info_t* sha256_info(void) { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

int MatterCrypto_HMAC_SHA256(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                             uint8_t* out32) {
  if (out32 == NULL || missing(key, keyLength) || missing(data, dataLength)) return MATTERCRYPTO_EINVAL;
  static const uint8_t empty[1] = {0};
  return mbedtls_md_hmac(sha256_info(), key ? key : empty, keyLength, data ? data : empty, dataLength, out32) == 0
             ? MATTERCRYPTO_OK
             : MATTERCRYPTO_EFAIL;
}

int MatterCrypto_HKDF_SHA256(const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength,
                             const uint8_t* info, size_t infoLength, uint8_t* out, size_t outLength) {
  if (out == NULL || outLength == 0 || missing(ikm, ikmLength) || missing(salt, saltLength) ||
      missing(info, infoLength))
    return MATTERCRYPTO_EINVAL;
  if (outLength > 255 * 32) return MATTERCRYPTO_EFAIL;
  static const uint8_t empty[1] = {0};
  return mbedtls_hkdf(sha256_info(), salt, saltLength, ikm ? ikm : empty, ikmLength, info ? info : empty, infoLength,
                      out, outLength) == 0
             ? MATTERCRYPTO_OK
             : MATTERCRYPTO_EFAIL;
}

// The compression state as the digest's big-endian bytes.
static void stateBytes(const mbedtls_sha256_context* ctx, uint8_t* out32) {
  for (int i = 0; i < 8; i++) {
    out32[4 * i] = (uint8_t)(ctx->state[i] >> 24);
    out32[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
    out32[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
    out32[4 * i + 3] = (uint8_t)ctx->state[i];
  }
}

// PBKDF2 (RFC 8018) over HMAC-SHA-256 (RFC 2104). The states after the
// inner and outer key blocks are computed once; every later iteration hashes a
// 32-byte value after that 64-byte block, which is one final block of 96
// bytes' padding, so it costs exactly two compressions of a prepared block.
static int pbkdf2Sha256(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                        uint32_t iterations, uint8_t* out, size_t outLength) {
  uint8_t key[64] = {0}, pad[64], block[64] = {0}, u[32], t[32], counter[4];
  mbedtls_sha256_context inner, outer, work;
  mbedtls_sha256_init(&inner);
  mbedtls_sha256_init(&outer);
  mbedtls_sha256_init(&work);
  int rc = 0;
  if (passwordLength > sizeof key)
    rc = mbedtls_sha256_ret(password, passwordLength, key, 0);
  else if (passwordLength > 0)
    memcpy(key, password, passwordLength);
  for (size_t i = 0; i < sizeof pad; i++) pad[i] = (uint8_t)(key[i] ^ 0x36);
  if (rc == 0) rc = mbedtls_sha256_starts_ret(&inner, 0);
  if (rc == 0) rc = mbedtls_sha256_update_ret(&inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; i++) pad[i] = (uint8_t)(key[i] ^ 0x5c);
  if (rc == 0) rc = mbedtls_sha256_starts_ret(&outer, 0);
  if (rc == 0) rc = mbedtls_sha256_update_ret(&outer, pad, sizeof pad);
  // The padding of a 96-byte message: 0x80, zeros, the length in bits (768).
  block[32] = 0x80;
  block[62] = 0x03;
  for (uint32_t index = 1; rc == 0 && outLength > 0; index++) {
    counter[0] = (uint8_t)(index >> 24);
    counter[1] = (uint8_t)(index >> 16);
    counter[2] = (uint8_t)(index >> 8);
    counter[3] = (uint8_t)index;
    mbedtls_sha256_clone(&work, &inner);
    rc = mbedtls_sha256_update_ret(&work, salt, saltLength);
    if (rc == 0) rc = mbedtls_sha256_update_ret(&work, counter, sizeof counter);
    if (rc == 0) rc = mbedtls_sha256_finish_ret(&work, u);
    mbedtls_sha256_clone(&work, &outer);
    if (rc == 0) rc = mbedtls_sha256_update_ret(&work, u, sizeof u);
    if (rc == 0) rc = mbedtls_sha256_finish_ret(&work, u);
    memcpy(t, u, sizeof t);
    for (uint32_t j = 1; rc == 0 && j < iterations; j++) {
      memcpy(block, u, sizeof u);
      mbedtls_sha256_clone(&work, &inner);
      rc = mbedtls_internal_sha256_process(&work, block);
      stateBytes(&work, block);
      mbedtls_sha256_clone(&work, &outer);
      if (rc == 0) rc = mbedtls_internal_sha256_process(&work, block);
      stateBytes(&work, u);
      for (size_t k = 0; k < sizeof t; k++) t[k] ^= u[k];
    }
    size_t n = outLength < sizeof t ? outLength : sizeof t;
    if (rc == 0) memcpy(out, t, n);
    out += n;
    outLength -= n;
  }
  mbedtls_platform_zeroize(key, sizeof key);
  mbedtls_platform_zeroize(pad, sizeof pad);
  mbedtls_platform_zeroize(block, sizeof block);
  mbedtls_platform_zeroize(u, sizeof u);
  mbedtls_platform_zeroize(t, sizeof t);
  mbedtls_sha256_free(&inner);
  mbedtls_sha256_free(&outer);
  mbedtls_sha256_free(&work);
  return rc;
}

int MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                                    size_t saltLength, uint32_t iterations, uint8_t* out, size_t outLength) {
  if (out == NULL || outLength == 0 || iterations == 0 || missing(password, passwordLength) ||
      missing(salt, saltLength))
    return MATTERCRYPTO_EINVAL;
  // The block index is 32 bits wide.
  if (outLength / 32 >= 0xFFFFFFFFu) return MATTERCRYPTO_EFAIL;
  static const uint8_t empty[1] = {0};
  int rc = pbkdf2Sha256(password ? password : empty, passwordLength, salt ? salt : empty, saltLength, iterations,
                        out, outLength);
  if (rc != 0) mbedtls_platform_zeroize(out, outLength);
  return rc == 0 ? MATTERCRYPTO_OK : MATTERCRYPTO_EFAIL;
}

static bool ccm_args_bad(const uint8_t* key16, const uint8_t* nonce, size_t nonceLength, const uint8_t* aad,
                         size_t aadLength, const uint8_t* in, const uint8_t* out, size_t length, const uint8_t* tag,
                         size_t tagLength) {
  return key16 == NULL || nonce == NULL || nonceLength == 0 || tag == NULL || tagLength == 0 ||
         missing(aad, aadLength) || missing(in, length) || missing(out, length);
}

int MatterCrypto_AES128CCM_Encrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLength,
                                   const uint8_t* aad, size_t aadLength, const uint8_t* plaintext, size_t length,
                                   uint8_t* ciphertextOut, uint8_t* tagOut, size_t tagLength) {
  if (ccm_args_bad(key16, nonce, nonceLength, aad, aadLength, plaintext, ciphertextOut, length, tagOut, tagLength))
    return MATTERCRYPTO_EINVAL;
  static uint8_t empty[1] = {0};
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int rc = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key16, 128);
  if (rc == 0)
    rc = mbedtls_ccm_encrypt_and_tag(&ccm, length, nonce, nonceLength, aad ? aad : empty, aadLength,
                                     plaintext ? plaintext : empty, ciphertextOut ? ciphertextOut : empty, tagOut,
                                     tagLength);
  mbedtls_ccm_free(&ccm);
  return rc == 0 ? MATTERCRYPTO_OK : MATTERCRYPTO_EFAIL;
}

int MatterCrypto_AES128CCM_Decrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLength,
                                   const uint8_t* aad, size_t aadLength, const uint8_t* ciphertext, size_t length,
                                   const uint8_t* tag, size_t tagLength, uint8_t* plaintextOut) {
  if (ccm_args_bad(key16, nonce, nonceLength, aad, aadLength, ciphertext, plaintextOut, length, tag, tagLength))
    return MATTERCRYPTO_EINVAL;
  static uint8_t empty[1] = {0};
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int rc = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key16, 128);
  if (rc == 0)
    rc = mbedtls_ccm_auth_decrypt(&ccm, length, nonce, nonceLength, aad ? aad : empty, aadLength,
                                  ciphertext ? ciphertext : empty, plaintextOut ? plaintextOut : empty, tag,
                                  tagLength);
  mbedtls_ccm_free(&ccm);
  if (rc == MBEDTLS_ERR_CCM_AUTH_FAILED) {
    // mbedtls already wipes the output; keep that promise even if it changes.
    if (plaintextOut != NULL) mbedtls_platform_zeroize(plaintextOut, length);
    return MATTERCRYPTO_EAUTH;
  }
  return rc == 0 ? MATTERCRYPTO_OK : MATTERCRYPTO_EFAIL;
}

// ---- P-256 ----

static int p256_group_load(mbedtls_ecp_group* grp) {
  return mbedtls_ecp_group_load(grp, MBEDTLS_ECP_DP_SECP256R1) == 0 ? 0 : MATTERCRYPTO_EFAIL;
}

// Decodes an uncompressed point and checks that it lies on the curve.
static int p256_point_read(const mbedtls_ecp_group* grp, mbedtls_ecp_point* pt, const uint8_t* in65) {
  if (in65[0] != 0x04) return MATTERCRYPTO_EINVAL;
  if (mbedtls_ecp_point_read_binary(grp, pt, in65, MATTERCRYPTO_P256_POINT_SIZE) != 0) return MATTERCRYPTO_EINVAL;
  if (mbedtls_ecp_check_pubkey(grp, pt) != 0) return MATTERCRYPTO_EINVAL;
  return 0;
}

// The neutral element writes as one byte and is refused.
static int p256_point_write(const mbedtls_ecp_group* grp, const mbedtls_ecp_point* pt, uint8_t* out65) {
  uint8_t tmp[MATTERCRYPTO_P256_POINT_SIZE];
  size_t olen = 0;
  if (mbedtls_ecp_point_write_binary(grp, pt, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, tmp, sizeof(tmp)) != 0 ||
      olen != MATTERCRYPTO_P256_POINT_SIZE)
    return MATTERCRYPTO_EFAIL;
  memcpy(out65, tmp, sizeof(tmp));
  return 0;
}

static int p256_scalar_write(const mbedtls_mpi* x, uint8_t* out32) {
  return mbedtls_mpi_write_binary(x, out32, MATTERCRYPTO_P256_SCALAR_SIZE) == 0 ? 0 : MATTERCRYPTO_EFAIL;
}

int MatterCrypto_P256_PointValid(const uint8_t* point65) {
  if (point65 == NULL) return MATTERCRYPTO_EINVAL;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point pt;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&pt);
  int rc = p256_group_load(&grp);
  if (rc == 0) rc = p256_point_read(&grp, &pt, point65);
  mbedtls_ecp_point_free(&pt);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

// out = m x a + k x b, both points validated first.
static int p256_muladd(const uint8_t* a65, const mbedtls_mpi* m, const uint8_t* b65, const mbedtls_mpi* k,
                       uint8_t* out65) {
  mbedtls_ecp_group grp;
  mbedtls_ecp_point a, b, r;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&a);
  mbedtls_ecp_point_init(&b);
  mbedtls_ecp_point_init(&r);
  int rc = p256_group_load(&grp);
  if (rc == 0) rc = p256_point_read(&grp, &a, a65);
  if (rc == 0) rc = p256_point_read(&grp, &b, b65);
  if (rc == 0 && mbedtls_ecp_muladd(&grp, &r, m, &a, k, &b) != 0) rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_point_write(&grp, &r, out65);
  mbedtls_ecp_point_free(&r);
  mbedtls_ecp_point_free(&b);
  mbedtls_ecp_point_free(&a);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_PointAdd(const uint8_t* a65, const uint8_t* b65, uint8_t* out65) {
  if (a65 == NULL || b65 == NULL || out65 == NULL) return MATTERCRYPTO_EINVAL;
  mbedtls_mpi one;
  mbedtls_mpi_init(&one);
  int rc = mbedtls_mpi_lset(&one, 1) == 0 ? p256_muladd(a65, &one, b65, &one, out65) : MATTERCRYPTO_EFAIL;
  mbedtls_mpi_free(&one);
  return rc;
}

int MatterCrypto_P256_PointSub(const uint8_t* a65, const uint8_t* b65, uint8_t* out65) {
  if (a65 == NULL || b65 == NULL || out65 == NULL) return MATTERCRYPTO_EINVAL;
  mbedtls_ecp_group grp;
  mbedtls_mpi one, nm1;
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&one);
  mbedtls_mpi_init(&nm1);
  int rc = p256_group_load(&grp);
  if (rc == 0 && (mbedtls_mpi_lset(&one, 1) != 0 || mbedtls_mpi_sub_int(&nm1, &grp.N, 1) != 0))
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_muladd(a65, &one, b65, &nm1, out65);
  mbedtls_mpi_free(&nm1);
  mbedtls_mpi_free(&one);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

// scalar x point (point NULL: the generator).
static int p256_mul(const uint8_t* scalar32, const uint8_t* point65, uint8_t* out65) {
  if (crypto_ensure_rng() != 0) return MATTERCRYPTO_ERNG;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point p, r;
  mbedtls_mpi k;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&p);
  mbedtls_ecp_point_init(&r);
  mbedtls_mpi_init(&k);
  int rc = p256_group_load(&grp);
  if (rc == 0 && point65 != NULL) rc = p256_point_read(&grp, &p, point65);
  if (rc == 0 && mbedtls_mpi_read_binary(&k, scalar32, MATTERCRYPTO_P256_SCALAR_SIZE) != 0) rc = MATTERCRYPTO_EFAIL;
  // mbedtls refuses a zero scalar or one not below n: either is a failure here.
  if (rc == 0 && mbedtls_ecp_mul(&grp, &r, &k, point65 != NULL ? &p : &grp.G, mbedtls_ctr_drbg_random,
                                 &s_ctr_drbg) != 0)
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_point_write(&grp, &r, out65);
  mbedtls_mpi_free(&k);
  mbedtls_ecp_point_free(&r);
  mbedtls_ecp_point_free(&p);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_MulG(const uint8_t* scalar32, uint8_t* pointOut65) {
  if (scalar32 == NULL || pointOut65 == NULL) return MATTERCRYPTO_EINVAL;
  return p256_mul(scalar32, NULL, pointOut65);
}

int MatterCrypto_P256_Mul(const uint8_t* scalar32, const uint8_t* point65, uint8_t* pointOut65) {
  if (scalar32 == NULL || point65 == NULL || pointOut65 == NULL) return MATTERCRYPTO_EINVAL;
  return p256_mul(scalar32, point65, pointOut65);
}

int MatterCrypto_P256_ScalarReduce(const uint8_t* data, size_t length, uint8_t* out32) {
  if (out32 == NULL || missing(data, length)) return MATTERCRYPTO_EINVAL;
  mbedtls_ecp_group grp;
  mbedtls_mpi a, r;
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&a);
  mbedtls_mpi_init(&r);
  int rc = p256_group_load(&grp);
  if (rc == 0 && (mbedtls_mpi_read_binary(&a, data, length) != 0 || mbedtls_mpi_mod_mpi(&r, &a, &grp.N) != 0))
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_scalar_write(&r, out32);
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&a);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_RandomScalar(uint8_t* out32) {
  if (out32 == NULL) return MATTERCRYPTO_EINVAL;
  if (crypto_ensure_rng() != 0) return MATTERCRYPTO_ERNG;
  mbedtls_ecp_group grp;
  mbedtls_mpi d;
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&d);
  int rc = p256_group_load(&grp);
  if (rc == 0 && mbedtls_ecp_gen_privkey(&grp, &d, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0)
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_scalar_write(&d, out32);
  mbedtls_mpi_free(&d);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_GenerateKeypair(uint8_t* out97) {
  if (out97 == NULL) return MATTERCRYPTO_EINVAL;
  if (crypto_ensure_rng() != 0) return MATTERCRYPTO_ERNG;
  mbedtls_ecp_group grp;
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&d);
  mbedtls_ecp_point_init(&q);
  int rc = p256_group_load(&grp);
  if (rc == 0 && mbedtls_ecp_gen_keypair(&grp, &d, &q, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0)
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_scalar_write(&d, out97);
  if (rc == 0) rc = p256_point_write(&grp, &q, out97 + MATTERCRYPTO_P256_SCALAR_SIZE);
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&d);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_ECDH(const uint8_t* private32, const uint8_t* peerPoint65, uint8_t* sharedOut32) {
  if (private32 == NULL || peerPoint65 == NULL || sharedOut32 == NULL) return MATTERCRYPTO_EINVAL;
  if (crypto_ensure_rng() != 0) return MATTERCRYPTO_ERNG;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi d, z;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  int rc = p256_group_load(&grp);
  if (rc == 0) rc = p256_point_read(&grp, &q, peerPoint65);
  if (rc == 0 && (mbedtls_mpi_read_binary(&d, private32, MATTERCRYPTO_P256_SCALAR_SIZE) != 0 ||
                  mbedtls_ecp_check_privkey(&grp, &d) != 0 ||
                  mbedtls_ecdh_compute_shared(&grp, &z, &q, &d, mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0))
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_scalar_write(&z, sharedOut32);
  mbedtls_mpi_free(&z);
  mbedtls_mpi_free(&d);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_ECDSA_Sign(const uint8_t* private32, const uint8_t* message, size_t messageLength,
                                 uint8_t* signatureOut64) {
  if (private32 == NULL || signatureOut64 == NULL || missing(message, messageLength)) return MATTERCRYPTO_EINVAL;
  if (crypto_ensure_rng() != 0) return MATTERCRYPTO_ERNG;
  uint8_t hash[32];
  if (MatterCrypto_SHA256(message, messageLength, hash) != 0) return MATTERCRYPTO_EFAIL;
  mbedtls_ecp_group grp;
  mbedtls_mpi d, r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  int rc = p256_group_load(&grp);
  if (rc == 0 && (mbedtls_mpi_read_binary(&d, private32, MATTERCRYPTO_P256_SCALAR_SIZE) != 0 ||
                  mbedtls_ecp_check_privkey(&grp, &d) != 0 ||
                  mbedtls_ecdsa_sign_det_ext(&grp, &r, &s, &d, hash, sizeof(hash), MBEDTLS_MD_SHA256,
                                             mbedtls_ctr_drbg_random, &s_ctr_drbg) != 0))
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) rc = p256_scalar_write(&r, signatureOut64);
  if (rc == 0) rc = p256_scalar_write(&s, signatureOut64 + 32);
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&d);
  mbedtls_ecp_group_free(&grp);
  return rc;
}

int MatterCrypto_P256_ECDSA_Verify(const uint8_t* point65, const uint8_t* message, size_t messageLength,
                                   const uint8_t* signature64) {
  if (point65 == NULL || signature64 == NULL || missing(message, messageLength)) return MATTERCRYPTO_EINVAL;
  uint8_t hash[32];
  if (MatterCrypto_SHA256(message, messageLength, hash) != 0) return MATTERCRYPTO_EFAIL;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  int rc = p256_group_load(&grp);
  if (rc == 0) rc = p256_point_read(&grp, &q, point65);
  if (rc == 0 && (mbedtls_mpi_read_binary(&r, signature64, 32) != 0 ||
                  mbedtls_mpi_read_binary(&s, signature64 + 32, 32) != 0))
    rc = MATTERCRYPTO_EFAIL;
  if (rc == 0) {
    int v = mbedtls_ecdsa_verify(&grp, hash, sizeof(hash), &q, &r, &s);
    if (v == MBEDTLS_ERR_ECP_VERIFY_FAILED)
      rc = MATTERCRYPTO_EAUTH;
    else if (v != 0)
      rc = MATTERCRYPTO_EFAIL;
  }
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return rc;
}
