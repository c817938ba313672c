// Setup codes, passcode verifiers and the verifier side of the PAKE session.
#include "OwnerTrust/OwnerTrustPasscode.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComID.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "crc16/crc16.h"

#define TAG OWNERTRUST_TAG
#define FILE_MIN (107 + OWNERTRUST_PASSCODE_SALT_MIN)
#define FILE_MAX (107 + OWNERTRUST_PASSCODE_SALT_MAX)
#define CONTEXT_MAX 164

static_assert(sizeof(OWNERTRUST_PAKE_CONTEXT_LABEL) - 1 == 27, "context label length");
static_assert(sizeof(OWNERTRUST_PAKE_KEY_INFO) - 1 == 34, "key info length");

static struct {
  OwnerTrust_PasscodeVerifier verifier;
  uint8_t armed;
} s_Session;

static void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// ---------------------------------------------------------------------------
// codes

int OwnerTrust_Passcode_IsCanonical(const char* text) {
  if (text == NULL || strlen(text) != OWNERTRUST_PASSCODE_LENGTH) return 0;
  for (const char* p = text; *p != 0; p++)
    if (strchr(OWNERTRUST_PASSCODE_ALPHABET, *p) == NULL) return 0;
  return 1;
}

int OwnerTrust_Passcode_Normalize(const char* text, char out[OWNERTRUST_PASSCODE_LENGTH + 1]) {
  if (out != NULL) memset(out, 0, OWNERTRUST_PASSCODE_LENGTH + 1);
  if (text == NULL || out == NULL) return -1;
  int n = 0;
  for (const char* p = text; *p != 0; p++) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (strchr(OWNERTRUST_PASSCODE_ALPHABET, c) == NULL || n == OWNERTRUST_PASSCODE_LENGTH) {
      Wipe(out, OWNERTRUST_PASSCODE_LENGTH + 1);
      return -1;
    }
    out[n++] = c;
  }
  if (n != OWNERTRUST_PASSCODE_LENGTH) {
    Wipe(out, OWNERTRUST_PASSCODE_LENGTH + 1);
    return -1;
  }
  return 0;
}

int OwnerTrust_Passcode_Derive(const char* code, const uint8_t* salt, int saltLength, uint32_t iterations,
                               uint8_t w0[32], uint8_t L[65]) {
  if (code == NULL || salt == NULL || w0 == NULL || L == NULL) return -1;
  if (saltLength < OWNERTRUST_PASSCODE_SALT_MIN || saltLength > OWNERTRUST_PASSCODE_SALT_MAX) return -1;
  if (iterations < OWNERTRUST_PASSCODE_MIN_ITERATIONS || !OwnerTrust_Passcode_IsCanonical(code)) return -1;
  uint8_t ws[80], w1[32];
  int result = 0;
  int rc = MatterCrypto_PBKDF2_HMAC_SHA256((const uint8_t*)code, OWNERTRUST_PASSCODE_LENGTH, salt,
                                           (size_t)saltLength, iterations, ws, sizeof ws);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Passcode PBKDF2 failed: %i", rc);
    result = -5;
  } else if (MatterCrypto_P256_ScalarReduce(ws, 40, w0) != 0 || MatterCrypto_P256_ScalarReduce(ws + 40, 40, w1) != 0) {
    NLOG(NLOG_ERR, TAG, "Passcode scalar reduction failed");
    result = -5;
  } else if (MatterCrypto_P256_MulG(w1, L) != 0) {
    NLOG(NLOG_ERR, TAG, "Passcode L = w1*G failed");
    result = -5;
  }
  Wipe(ws, sizeof ws);
  Wipe(w1, sizeof w1);
  if (result != 0) {
    Wipe(w0, 32);
    Wipe(L, 65);
  }
  return result;
}

// ---------------------------------------------------------------------------
// verifiers

int OwnerTrust_Passcode_Validate(const OwnerTrust_PasscodeVerifier* v) {
  if (v == NULL) return -1;
  if (v->version != 1) return -2;
  if (v->scheme != 1) return -3;
  if (v->saltLength < OWNERTRUST_PASSCODE_SALT_MIN || v->saltLength > OWNERTRUST_PASSCODE_SALT_MAX) return -4;
  if (v->iterations < OWNERTRUST_PASSCODE_MIN_ITERATIONS) return -5;
  uint8_t any = 0;
  for (size_t i = 0; i < sizeof v->w0; i++) any |= v->w0[i];
  if (any == 0) return -6;
  if (MatterCrypto_P256_PointValid(v->L) != 0) return -7;
  return 0;
}

int OwnerTrust_Passcode_ArmSessionVerifier(const OwnerTrust_PasscodeVerifier* verifier) {
  int rc = OwnerTrust_Passcode_Validate(verifier);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Refusing to arm an invalid session verifier (%i)", rc);
    return -1;
  }
  s_Session.verifier = *verifier;
  s_Session.armed = 1;
  return 0;
}

void OwnerTrust_Passcode_DisarmSessionVerifier(void) {
  Wipe(&s_Session.verifier, sizeof s_Session.verifier);
  s_Session.armed = 0;
}

int OwnerTrust_Passcode_SessionVerifierArmed(void) { return s_Session.armed; }

int OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations) {
  if (code == NULL || iterations < OWNERTRUST_PASSCODE_MIN_ITERATIONS) return -1;
  char canonical[OWNERTRUST_PASSCODE_LENGTH + 1];
  int rc = OwnerTrust_Passcode_Normalize(code, canonical);
  if (rc != 0) return rc;
  OwnerTrust_PasscodeVerifier v;
  memset(&v, 0, sizeof v);
  v.version = 1;
  v.scheme = 1;
  v.saltLength = OWNERTRUST_PASSCODE_SALT_MIN;
  v.iterations = iterations;
  if (MatterCrypto_RandomBytes(v.salt, v.saltLength) != 0) {
    rc = -5;
  } else if ((rc = OwnerTrust_Passcode_Derive(canonical, v.salt, v.saltLength, iterations, v.w0, v.L)) == 0) {
    rc = OwnerTrust_Passcode_ArmSessionVerifier(&v);
  }
  Wipe(canonical, sizeof canonical);
  Wipe(&v, sizeof v);
  return rc;
}

int OwnerTrust_Passcode_SerializeVerifier(const OwnerTrust_PasscodeVerifier* v, uint8_t* out, int capacity) {
  if (out == NULL || OwnerTrust_Passcode_Validate(v) != 0) return -1;
  int n = 107 + v->saltLength;
  if (capacity < n) return -1;
  out[0] = v->version;
  out[1] = v->scheme;
  out[2] = v->saltLength;
  out[3] = 0;
  for (int i = 0; i < 4; i++) out[4 + i] = (uint8_t)(v->iterations >> (8 * i));
  memcpy(out + 8, v->w0, 32);
  memcpy(out + 40, v->L, 65);
  memcpy(out + 105, v->salt, v->saltLength);
  uint16_t crc = crc16(OWNERTRUST_VERIFIER_CRC_INIT, out, (size_t)(105 + v->saltLength));
  out[105 + v->saltLength] = (uint8_t)(crc & 0xFF);
  out[106 + v->saltLength] = (uint8_t)(crc >> 8);
  return n;
}

// The check code of a file's bytes: 0, -3 salt length, -4 size, -5 CRC,
// -12..-17 the record's validation.
static int ParseVerifier(const uint8_t* b, int size, OwnerTrust_PasscodeVerifier* out) {
  int s = b[2];
  if (s < OWNERTRUST_PASSCODE_SALT_MIN || s > OWNERTRUST_PASSCODE_SALT_MAX) return -3;
  if (size != 107 + s) return -4;
  uint16_t stored = (uint16_t)(b[105 + s] | (b[106 + s] << 8));
  if (crc16(OWNERTRUST_VERIFIER_CRC_INIT, b, (size_t)(105 + s)) != stored) return -5;
  out->version = b[0];
  out->scheme = b[1];
  out->saltLength = (uint8_t)s;
  out->iterations = (uint32_t)b[4] | ((uint32_t)b[5] << 8) | ((uint32_t)b[6] << 16) | ((uint32_t)b[7] << 24);
  memcpy(out->w0, b + 8, 32);
  memcpy(out->L, b + 40, 65);
  memcpy(out->salt, b + 105, (size_t)s);
  int rc = OwnerTrust_Passcode_Validate(out);
  return rc != 0 ? rc - 10 : 0;
}

int OwnerTrust_Passcode_LoadVerifier(OwnerTrust_PasscodeVerifier* out) {
  if (out == NULL) return -1;
  memset(out, 0, sizeof *out);
  FILE* f = fopen(Platform_Path(OWNERTRUST_VERIFIER_PATH), "rb");
  if (f == NULL) return -2;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < FILE_MIN || st.st_size > FILE_MAX) {
    NLOG(NLOG_ERR, TAG, "Commissioning verifier has an impossible size (%u bytes)", (unsigned)st.st_size);
    fclose(f);
    return -3;
  }
  uint8_t b[FILE_MAX];
  int size = (int)st.st_size;
  int got = (int)fread(b, 1, (size_t)size, f);
  fclose(f);
  int rc = 0;
  if (got != size) {
    NLOG(NLOG_ERR, TAG, "Short read on the commissioning verifier (%i of %u)", got, (unsigned)size);
    rc = -3;
  } else if ((rc = ParseVerifier(b, size, out)) != 0) {
    NLOG(NLOG_ERR, TAG, "Commissioning verifier is invalid (%i) — this unit cannot be enrolled", rc);
    memset(out, 0, sizeof *out);
    rc = -3;
  }
  Wipe(b, sizeof b);
  return rc;
}

int OwnerTrust_Passcode_IsProvisioned(void) {
  if (s_Session.armed) return 1;
  OwnerTrust_PasscodeVerifier v;
  int ok = OwnerTrust_Passcode_LoadVerifier(&v) == 0 && OwnerTrust_Passcode_Validate(&v) == 0;
  Wipe(&v, sizeof v);
  return ok ? 1 : 0;
}

// The scratch copy is made fresh and owner-only; whatever was left at its
// name is removed first, never written through.
static int WriteVerifierFile(const uint8_t* bytes, int n) {
  char folder[1024], scratch[1024], path[1024];
  if (Platform_ResolvePath(PLATFORM_PATH_CERTS, folder, sizeof folder) != 0 ||
      Platform_ResolvePath(OWNERTRUST_VERIFIER_SCRATCH_PATH, scratch, sizeof scratch) != 0 ||
      Platform_ResolvePath(OWNERTRUST_VERIFIER_PATH, path, sizeof path) != 0)
    return -8;
  if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
    NLOG(NLOG_ERR, TAG, "Could not open the verifier scratch file: %s", strerror(errno));
    return -8;
  }
  unlink(scratch);
  int fd = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (f == NULL) {
    NLOG(NLOG_ERR, TAG, "Could not open the verifier scratch file: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return -8;
  }
  int rc = 0;
  if (fwrite(bytes, 1, (size_t)n, f) != (size_t)n) {
    NLOG(NLOG_ERR, TAG, "Short write to the verifier scratch file");
    rc = -8;
  } else if (fflush(f) != 0) {
    NLOG(NLOG_ERR, TAG, "fflush on the verifier scratch file failed: %s", strerror(errno));
    rc = -8;
  } else if (fsync(fileno(f)) != 0) {
    NLOG(NLOG_ERR, TAG, "fsync on the verifier scratch file failed: %s", strerror(errno));
    rc = -8;
  }
  fclose(f);
  if (rc == 0 && rename(scratch, path) != 0) {
    NLOG(NLOG_ERR, TAG, "Could not promote the verifier scratch file: %s", strerror(errno));
    rc = -8;
  }
  if (rc != 0) {
    unlink(scratch);
    return rc;
  }
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

int OwnerTrust_Passcode_WriteVerifier(const OwnerTrust_PasscodeVerifier* verifier) {
  int rc = OwnerTrust_Passcode_Validate(verifier);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Refusing to provision an invalid commissioning verifier (%i)", rc);
    return -1;
  }
  int state = OwnerTrust_GetState();
  if (OwnerTrust_Passcode_IsProvisioned() && state != OWNERTRUST_STATE_UNOWNED) {
    NLOG(NLOG_ERR, TAG, "Refusing to replace the commissioning verifier: the device is owned (state %i)", state);
    return -7;
  }
  uint8_t bytes[FILE_MAX];
  int n = OwnerTrust_Passcode_SerializeVerifier(verifier, bytes, sizeof bytes);
  if (n != 107 + verifier->saltLength) {
    NLOG(NLOG_ERR, TAG, "Verifier serialize length mismatch: %i vs %i", n, 107 + verifier->saltLength);
    NLOG(NLOG_ERR, TAG, "Could not serialize the commissioning verifier: %i", n);
    Wipe(bytes, sizeof bytes);
    return -1;
  }
  rc = WriteVerifierFile(bytes, n);
  Wipe(bytes, sizeof bytes);
  return rc;
}

// ---------------------------------------------------------------------------
// session

void OwnerTrust_Passcode_EndSession(OwnerTrust_PasscodeSession* session) {
  if (session != NULL) Wipe(session, sizeof *session);
}

int OwnerTrust_Passcode_BeginSessionWith(OwnerTrust_PasscodeSession* session,
                                         const OwnerTrust_PasscodeVerifier* verifier) {
  if (session == NULL || verifier == NULL) return -1;
  Wipe(session, sizeof *session);
  if (OwnerTrust_Passcode_Validate(verifier) != 0) return -3;
  session->verifier = *verifier;

  if (!OwnerTrust_DeviceIdIsSet()) {
    NLOG(NLOG_ERR, TAG, "PAKE context needs the device id, which is not set");
    Wipe(session, sizeof *session);
    return -5;
  }
  const char* id = ComID_ToShortString(&g_TuvoCore.deviceId);
  size_t label = sizeof(OWNERTRUST_PAKE_CONTEXT_LABEL) - 1, idLength = strlen(id);
  size_t total = label + idLength + verifier->saltLength + 4;
  if (total > CONTEXT_MAX) {
    NLOG(NLOG_ERR, TAG, "PAKE context inputs do not fit (%i bytes)", (int)total);
    Wipe(session, sizeof *session);
    return -5;
  }
  uint8_t context[CONTEXT_MAX];
  size_t pos = 0;
  memcpy(context, OWNERTRUST_PAKE_CONTEXT_LABEL, label);
  pos += label;
  memcpy(context + pos, id, idLength);
  pos += idLength;
  memcpy(context + pos, verifier->salt, verifier->saltLength);
  pos += verifier->saltLength;
  for (int i = 0; i < 4; i++) context[pos++] = (uint8_t)(verifier->iterations >> (8 * i));
  if (MatterCrypto_SHA256(context, pos, session->contextHash) != 0) {
    NLOG(NLOG_ERR, TAG, "PAKE context hash failed");
    Wipe(session, sizeof *session);
    return -5;
  }
  if (Spake2p_Verifier_Begin(&session->spake, session->contextHash, session->verifier.w0, session->verifier.L) !=
      SPAKE2P_OK) {
    NLOG(NLOG_ERR, TAG, "SPAKE2+ verifier could not be started");
    Wipe(session, sizeof *session);
    return -5;
  }
  session->state = OWNERTRUST_PAKE_BEGUN;
  return 0;
}

int OwnerTrust_Passcode_BeginSession(OwnerTrust_PasscodeSession* session) {
  if (session == NULL) return -1;
  if (s_Session.armed) return OwnerTrust_Passcode_BeginSessionWith(session, &s_Session.verifier);
  OwnerTrust_PasscodeVerifier scratch;
  int rc = OwnerTrust_Passcode_LoadVerifier(&scratch);
  if (rc != 0) {
    Wipe(session, sizeof *session);
  } else {
    rc = OwnerTrust_Passcode_BeginSessionWith(session, &scratch);
  }
  Wipe(&scratch, sizeof scratch);
  return rc;
}

// A refused session keeps no key material and leaves state 4 only by End or Begin.
static void Refuse(OwnerTrust_PasscodeSession* session) {
  Wipe(&session->spake, sizeof session->spake);
  Wipe(session->verifier.w0, sizeof session->verifier.w0);
  Wipe(session->verifier.L, sizeof session->verifier.L);
  session->state = OWNERTRUST_PAKE_REFUSED;
}

int OwnerTrust_Passcode_Step(OwnerTrust_PasscodeSession* session, const uint8_t* input, int inputLength,
                             uint8_t* output, int* outputLength) {
  if (outputLength != NULL) *outputLength = 0;
  if (session == NULL || input == NULL || output == NULL || outputLength == NULL) return -1;
  int state = session->state;
  if (state == OWNERTRUST_PAKE_BEGUN && inputLength == OWNERTRUST_PASSCODE_SHARE_SIZE) {
    if (Spake2p_Verifier_Process(&session->spake, input, NULL, output, output + 65) != SPAKE2P_OK) {
      Wipe(output, OWNERTRUST_PASSCODE_REPLY_SIZE);
      Refuse(session);
      NLOG(NLOG_WRN, TAG, "PAKE: the prover share was rejected");
      return -5;
    }
    *outputLength = OWNERTRUST_PASSCODE_REPLY_SIZE;
    session->state = OWNERTRUST_PAKE_SHARED;
    return 0;
  }
  if (state == OWNERTRUST_PAKE_SHARED && inputLength == OWNERTRUST_PASSCODE_CONFIRM_SIZE) {
    if (Spake2p_Verifier_Confirm(&session->spake, input) != SPAKE2P_OK) {
      Refuse(session);
      NLOG(NLOG_WRN, TAG, "PAKE: prover confirmation mismatch — session refused");
      return -6;
    }
    session->state = OWNERTRUST_PAKE_CONFIRMED;
    return 0;
  }
  if (state == OWNERTRUST_PAKE_BEGUN || state == OWNERTRUST_PAKE_SHARED) Refuse(session);
  return -4;
}

int OwnerTrust_Passcode_SessionKey(OwnerTrust_PasscodeSession* session, uint8_t out[OWNERTRUST_PASSCODE_KEY_SIZE]) {
  if (session == NULL || out == NULL) return -1;
  if (session->state != OWNERTRUST_PAKE_CONFIRMED) return -4;
  if (MatterCrypto_HKDF_SHA256(session->spake.Ke, sizeof session->spake.Ke, session->contextHash,
                               sizeof session->contextHash, (const uint8_t*)OWNERTRUST_PAKE_KEY_INFO,
                               sizeof(OWNERTRUST_PAKE_KEY_INFO) - 1, out, OWNERTRUST_PASSCODE_KEY_SIZE) != 0) {
    Wipe(out, OWNERTRUST_PASSCODE_KEY_SIZE);
    NLOG(NLOG_ERR, TAG, "PAKE session-key derivation failed");
    return -5;
  }
  return 0;
}
