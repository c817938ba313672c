#pragma once
// P-256, SHA-256, HMAC, HKDF, PBKDF2 and AES-128-CCM over mbedtls, in fixed-size
// byte arrays: scalars are 32 bytes big-endian (mod the group order n), points
// 65 bytes uncompressed (0x04, X, Y), ECDSA signatures 64 bytes (r then s), key
// pairs 97 bytes (private scalar then public point). The library's objects never
// leave this module.
//
// Results of every function:
//   0 success
//  -1 invalid argument (NULL pointer, NULL buffer with a length, invalid point)
//  -2 the operation failed
//  -3 the random generator is unavailable
//  -4 authentication failure (CCM tag, ECDSA signature)
//
// Single-threaded: the process-wide generator is shared without a lock.
#include <cstddef>
#include <cstdint>

#define MATTERCRYPTO_OK 0
#define MATTERCRYPTO_EINVAL -1
#define MATTERCRYPTO_EFAIL -2
#define MATTERCRYPTO_ERNG -3
#define MATTERCRYPTO_EAUTH -4

#define MATTERCRYPTO_P256_SCALAR_SIZE 32
#define MATTERCRYPTO_P256_POINT_SIZE 65
#define MATTERCRYPTO_P256_SIGNATURE_SIZE 64
#define MATTERCRYPTO_P256_KEYPAIR_SIZE 97

// Seeds the CTR-DRBG once from the entropy source; 0 also when already seeded,
// -2 when seeding fails.
int MatterCrypto_Initialize(void);
void MatterCrypto_Dispose(void);
// At most 1024 bytes per call (the generator's own request limit; more is -2).
int MatterCrypto_RandomBytes(uint8_t* out, size_t length);

int MatterCrypto_SHA256(const uint8_t* data, size_t length, uint8_t* out32);
int MatterCrypto_HMAC_SHA256(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                             uint8_t* out32);
// Extract then expand; no salt (NULL, 0) means a salt of 32 zero bytes. -2 for
// outLength above 255 x 32.
int MatterCrypto_HKDF_SHA256(const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength,
                             const uint8_t* info, size_t infoLength, uint8_t* out, size_t outLength);
int MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                                    size_t saltLength, uint32_t iterations, uint8_t* out, size_t outLength);

// Nonce lengths 7..13 and tag lengths 4, 6, ..., 16 are what CCM allows; others are -2.
int MatterCrypto_AES128CCM_Encrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLength,
                                   const uint8_t* aad, size_t aadLength, const uint8_t* plaintext, size_t length,
                                   uint8_t* ciphertextOut, uint8_t* tagOut, size_t tagLength);
// The tag comes before the output buffer. -4 when the tag does not match; the
// output is then zeroed, never released.
int MatterCrypto_AES128CCM_Decrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLength,
                                   const uint8_t* aad, size_t aadLength, const uint8_t* ciphertext, size_t length,
                                   const uint8_t* tag, size_t tagLength, uint8_t* plaintextOut);

int MatterCrypto_P256_GenerateKeypair(uint8_t* out97);
// The X coordinate of private x peer.
int MatterCrypto_P256_ECDH(const uint8_t* private32, const uint8_t* peerPoint65, uint8_t* sharedOut32);
// Deterministic ECDSA (RFC 6979) over SHA-256 of the message.
int MatterCrypto_P256_ECDSA_Sign(const uint8_t* private32, const uint8_t* message, size_t messageLength,
                                 uint8_t* signatureOut64);
// 0 valid, -4 invalid signature.
int MatterCrypto_P256_ECDSA_Verify(const uint8_t* point65, const uint8_t* message, size_t messageLength,
                                   const uint8_t* signature64);

// scalar x G; a zero scalar (or one not below n) gives -2.
int MatterCrypto_P256_MulG(const uint8_t* scalar32, uint8_t* pointOut65);
// scalar x point; the point must lie on the curve (-1 otherwise).
int MatterCrypto_P256_Mul(const uint8_t* scalar32, const uint8_t* point65, uint8_t* pointOut65);
// a + b and a - b; -2 when the result is the neutral element.
int MatterCrypto_P256_PointAdd(const uint8_t* a65, const uint8_t* b65, uint8_t* out65);
int MatterCrypto_P256_PointSub(const uint8_t* a65, const uint8_t* b65, uint8_t* out65);
// The big-endian integer data modulo n.
int MatterCrypto_P256_ScalarReduce(const uint8_t* data, size_t length, uint8_t* out32);
// 0 when the bytes decode to a point on the curve (never the neutral element).
int MatterCrypto_P256_PointValid(const uint8_t* point65);
// Uniform in [1, n - 1].
int MatterCrypto_P256_RandomScalar(uint8_t* out32);
