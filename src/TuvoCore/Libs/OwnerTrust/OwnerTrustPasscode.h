#pragma once
// The setup code and the passcode session of local enrolment. The app proves
// that it knows the 16-character setup code by a SPAKE2+ exchange on P-256 in
// which the controller is the verifier: it keeps only w0 and L = w1 x G with
// the salt and iteration count that made them, never the code.
//
// A verifier comes from RAM (armed from a fresh code each time the enrolment
// window opens) or, when none is armed, from the provisioned file
// "/etc/tuvo/certs/commissioning.verifier" (written once by the factory
// console): version 1, scheme 1, salt length S (16..32), reserved, iterations
// (4, little-endian), w0 (32), L (65), salt (S), CRC16 (seed 0x5AC3) of the
// bytes before it, little-endian; 107 + S bytes.
//
// Every secret intermediate is wiped, on success and on failure.
// Log tag: "OwnerTrust".
#include <cstdint>

#include "OwnerTrust/OwnerTrust.h"
#include "Spake2p/Spake2p.h"

#define OWNERTRUST_VERIFIER_PATH "/etc/tuvo/certs/commissioning.verifier"
#define OWNERTRUST_VERIFIER_SCRATCH_PATH "/etc/tuvo/certs/commissioning.verifier.tmp"
#define OWNERTRUST_VERIFIER_CRC_INIT 0x5AC3
#define OWNERTRUST_PASSCODE_MIN_ITERATIONS 10000
#define OWNERTRUST_PASSCODE_SALT_MIN 16
#define OWNERTRUST_PASSCODE_SALT_MAX 32
#define OWNERTRUST_PASSCODE_SHARE_SIZE 65     // the prover's share X
#define OWNERTRUST_PASSCODE_REPLY_SIZE 97     // Y and the verifier's confirmation cB
#define OWNERTRUST_PASSCODE_CONFIRM_SIZE 32   // the prover's confirmation cA
#define OWNERTRUST_PASSCODE_KEY_SIZE 32       // first half: from the app, second: to the app
// Fixed labels both sides use: the PAKE context (27 bytes) and the session-key info (34 bytes).
#define OWNERTRUST_PAKE_CONTEXT_LABEL "TuvoController PAKE context"
#define OWNERTRUST_PAKE_KEY_INFO "TuvoController PAKE session key v1"

typedef struct OwnerTrust_PasscodeVerifier {
  uint8_t version;     // 1
  uint8_t scheme;      // 1
  uint8_t saltLength;  // 16..32
  uint32_t iterations; // at least 10000
  uint8_t w0[32];
  uint8_t L[65];
  uint8_t salt[OWNERTRUST_PASSCODE_SALT_MAX];
} OwnerTrust_PasscodeVerifier;

// Session states.
enum {
  OWNERTRUST_PAKE_IDLE = 0,
  OWNERTRUST_PAKE_BEGUN = 1,      // waiting for the prover's share
  OWNERTRUST_PAKE_SHARED = 2,     // waiting for the prover's confirmation
  OWNERTRUST_PAKE_CONFIRMED = 3,
  OWNERTRUST_PAKE_REFUSED = 4,    // no key material left; only End or a new Begin leaves it
};

typedef struct OwnerTrust_PasscodeSession {
  int state;
  OwnerTrust_PasscodeVerifier verifier;
  uint8_t contextHash[32];
  Spake2p_Verifier spake;
} OwnerTrust_PasscodeSession;

// 0 valid; -1 NULL; -2 version; -3 scheme; -4 salt length; -5 iterations;
// -6 w0 all zero; -7 L not a P-256 point.
int OwnerTrust_Passcode_Validate(const OwnerTrust_PasscodeVerifier* verifier);
// Typed or read code to its canonical 16 characters and a NUL (blanks and '-'
// dropped, lower case raised, I and L read as 1, O as 0): 0; -1 NULL, a
// character outside the alphabet, or not exactly 16 characters (out zeroed).
int OwnerTrust_Passcode_Normalize(const char* text, char out[OWNERTRUST_PASSCODE_LENGTH + 1]);
// PBKDF2-HMAC-SHA-256 (80 bytes) of the canonical code: w0 and w1 are the
// halves mod n, L = w1 x G. 0; -1 bad arguments (salt 16..32, at least 10000
// iterations, canonical code); -5 a primitive failed (outputs wiped).
int OwnerTrust_Passcode_Derive(const char* code, const uint8_t* salt, int saltLength, uint32_t iterations,
                               uint8_t w0[32], uint8_t L[65]);
// 0 armed (copied); -1 NULL or invalid.
int OwnerTrust_Passcode_ArmSessionVerifier(const OwnerTrust_PasscodeVerifier* verifier);
int OwnerTrust_Passcode_SessionVerifierArmed(void);
// 1 when a session verifier is armed or the file loads and validates.
int OwnerTrust_Passcode_IsProvisioned(void);
// 0; -1 NULL; -2 the file cannot be opened; -3 any other failure (logged, out zeroed).
int OwnerTrust_Passcode_LoadVerifier(OwnerTrust_PasscodeVerifier* out);
// The file's bytes of a valid record: their length (107 + S); -1 invalid or no room.
int OwnerTrust_Passcode_SerializeVerifier(const OwnerTrust_PasscodeVerifier* verifier, uint8_t* out, int capacity);
// 0 written; -1 invalid record; -7 a verifier is provisioned and the device is
// not Unowned; -8 the file could not be written.
int OwnerTrust_Passcode_WriteVerifier(const OwnerTrust_PasscodeVerifier* verifier);

// With the armed session verifier, else the file's: -1 NULL; LoadVerifier's
// error (session wiped); else BeginSessionWith's result.
int OwnerTrust_Passcode_BeginSession(OwnerTrust_PasscodeSession* session);
// 0 (state 1); -1 NULL; -3 invalid verifier; -5 no device id, context too
// long or a SPAKE2+ failure (session wiped).
int OwnerTrust_Passcode_BeginSessionWith(OwnerTrust_PasscodeSession* session,
                                         const OwnerTrust_PasscodeVerifier* verifier);
// The two PAKE steps: in state 1 the 65-byte share X gives Y || cB (97 bytes,
// output must hold them); in state 2 the 32-byte confirmation cA gives no
// output. 0; -1 bad arguments; -4 wrong state or length (a wrong length refuses
// the session); -5 share rejected; -6 confirmation mismatch (both refuse).
int OwnerTrust_Passcode_Step(OwnerTrust_PasscodeSession* session, const uint8_t* input, int inputLength,
                             uint8_t* output, int* outputLength);
// HKDF-SHA-256(Ke, salt = context hash, info label), 32 bytes, once confirmed:
// 0; -1 NULL; -4 not confirmed; -5 derivation failed (out wiped).
int OwnerTrust_Passcode_SessionKey(OwnerTrust_PasscodeSession* session, uint8_t out[OWNERTRUST_PASSCODE_KEY_SIZE]);
void OwnerTrust_Passcode_EndSession(OwnerTrust_PasscodeSession* session);
