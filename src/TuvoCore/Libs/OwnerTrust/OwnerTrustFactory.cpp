// The manufacturing console: one command line in, one reply line out. It has
// no authentication of its own, so nothing in the controller feeds it: no
// session, file, socket, command-line option or console key reaches
// OwnerTrust_Factory_Execute. A production station links it in its own tool.
#include <cstdio>
#include <cstring>

#include "Communication/ComPublicKey.h"
#include "File/File.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustFactory.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "Platform/Platform.h"
#include "Uuid/Uuid.h"
#include "base64/base64.h"

#define TAG OWNERTRUST_TAG
#define FACTORY_BLOB_MAX 1024
#define FACTORY_VERIFIER_MIN 119
#define FACTORY_VERIFIER_MAX 135

static uint8_t s_Wiped;
static OwnerTrust_PasscodeSession s_Pake;
static uint8_t s_PakeRunning;

static const char kHelp[] =
    "factory console commands:\n"
    "  help | ?                 this text\n"
    "  factory.pubkey           the unit's public key record (base64)\n"
    "  factory.root             the master key's uuid\n"
    "  factory.cert <base64>    install the attestation certificate\n"
    "  factory.verifier <b64>   write the commissioning verifier (once)\n"
    "  factory.pake.begin       start a test SPAKE2+ exchange\n"
    "  factory.pake.step <b64>  feed the exchange one message\n"
    "  factory.wipe             reset the ownership state\n"
    "  factory.audit            secure boot and flash encryption state";

static const char kAudit[] =
    "audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0";

void OwnerTrust_Factory_Initialize(void) {
  s_Wiped = 0;
  if (s_PakeRunning) OwnerTrust_Passcode_EndSession(&s_Pake);
  s_PakeRunning = 0;
}

int OwnerTrust_Factory_WipedThisBoot(void) { return s_Wiped; }

static void Wipe(volatile uint8_t* p, size_t n) {
  while (n-- > 0) *p++ = 0;
}

// The command word at the start of the line, ended by the line's end, a blank
// or a tab; *arg points past the blanks after it.
static int Matches(const char* line, const char* word, const char** arg) {
  size_t n = strlen(word);
  if (strncmp(line, word, n) != 0) return 0;
  char next = line[n];
  if (next != 0 && next != ' ' && next != '\t') return 0;
  const char* p = line + n;
  while (*p == ' ' || *p == '\t') p++;
  *arg = p;
  return 1;
}

static int Decode(const char* text, uint8_t* out, int capacity) {
  int n = base64_decode_s(text, (int)strlen(text), out, capacity);
  return n < 1 ? -4 : n;
}

static int Encode(const uint8_t* bytes, int length, char* out, size_t size) {
  return base64_encode_s(bytes, length, out, (int)size) < 0 ? -5 : 0;
}

static int PubKey(char* out, size_t size) {
  uint8_t bytes[FACTORY_BLOB_MAX];
  int n = sizeof bytes;
  if (OwnerTrust_Attest_GetDevicePublicKey(bytes, &n) != 0) return -5;
  return Encode(bytes, n, out, size);
}

static int Root(char* out, size_t size) {
  uuid master;
  if (ComPublicKey_GetMasterUUID(&master) != 0) return -5;
  snprintf(out, size, "%s", master.text);
  return 0;
}

static int Cert(const char* arg) {
  uint8_t bytes[FACTORY_BLOB_MAX];
  int n = Decode(arg, bytes, sizeof bytes);
  if (n < 0) return n;
  return OwnerTrust_Attest_StoreCert(bytes, n) == 0 ? 0 : -5;
}

static int Verifier(const char* arg) {
  if (OwnerTrust_Passcode_IsProvisioned()) {
    NLOG(NLOG_ERR, TAG, "factory.verifier: refused — this unit is already provisioned");
    return -3;
  }
  uint8_t blob[FACTORY_BLOB_MAX];
  int n = base64_decode_s(arg, (int)strlen(arg), blob, sizeof blob);
  int rc = 0;
  OwnerTrust_PasscodeVerifier v;
  memset(&v, 0, sizeof v);
  if (n < FACTORY_VERIFIER_MIN || n > FACTORY_VERIFIER_MAX || blob[1] < OWNERTRUST_PASSCODE_SALT_MIN ||
      blob[1] > OWNERTRUST_PASSCODE_SALT_MAX || n != 103 + blob[1]) {
    rc = -4;
  } else {
    v.version = blob[0];
    v.scheme = 1;
    v.saltLength = blob[1];
    v.iterations = (uint32_t)blob[2] | (uint32_t)blob[3] << 8 | (uint32_t)blob[4] << 16 | (uint32_t)blob[5] << 24;
    memcpy(v.w0, blob + 6, 32);
    memcpy(v.L, blob + 38, 65);
    memcpy(v.salt, blob + 103, v.saltLength);
    rc = OwnerTrust_Passcode_WriteVerifier(&v) == 0 ? 0 : -5;
  }
  Wipe(blob, sizeof blob);
  Wipe((uint8_t*)&v, sizeof v);
  return rc;
}

static void EndPake(void) {
  if (s_PakeRunning) OwnerTrust_Passcode_EndSession(&s_Pake);
  s_PakeRunning = 0;
}

static int PakeBegin(void) {
  EndPake();
  if (OwnerTrust_Passcode_BeginSession(&s_Pake) != 0) return -5;
  s_PakeRunning = 1;
  return 0;
}

static int PakeStep(const char* arg, char* out, size_t size) {
  uint8_t in[FACTORY_BLOB_MAX], answer[OWNERTRUST_PASSCODE_REPLY_SIZE];
  int n = Decode(arg, in, sizeof in);
  if (n < 0) return n;
  int length = sizeof answer;
  int rc = s_PakeRunning ? OwnerTrust_Passcode_Step(&s_Pake, in, n, answer, &length) : -1;
  Wipe(in, sizeof in);
  if (rc != 0) {
    EndPake();
    return -5;
  }
  if (length <= 0) {
    EndPake();
    return 0;
  }
  rc = Encode(answer, length, out, size);
  Wipe(answer, sizeof answer);
  return rc;
}

static int WipeCommand(void) {
  const OwnerTrust_Module* module = OwnerTrust_GetModule();
  int allowed = OwnerTrust_GetState() == OWNERTRUST_STATE_UNOWNED ||
                (module != NULL && module->resetAllowed != NULL && module->resetAllowed(module->context) != 0);
  if (!allowed) {
    NLOG(NLOG_ERR, TAG, "factory.wipe: refused — the module's reset conditions are not met");
    return -3;
  }
  s_Wiped = 1;
  int rc = OwnerTrust_Reset();
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "factory.wipe: OwnerTrust_Reset failed (%i)", rc);
    return -5;
  }
  File_Remove(Platform_Path(OWNERTRUST_VERIFIER_PATH));
  File_Remove(Platform_Path(OWNERTRUST_VERIFIER_SCRATCH_PATH));
  return 0;
}

static void Reply(char* reply, size_t size, int rc, const char* output) {
  if (reply == NULL || size == 0) return;
  if (rc != 0)
    snprintf(reply, size, "ERR %i", rc);
  else if (output != NULL && output[0] != 0)
    snprintf(reply, size, "OK %s", output);
  else
    snprintf(reply, size, "OK");
}

int OwnerTrust_Factory_Execute(const char* line, char* reply, size_t size) {
  if (line == NULL || strlen(line) >= OWNERTRUST_FACTORY_LINE_MAX) {
    Reply(reply, size, -1, NULL);
    return -1;
  }
  char copy[OWNERTRUST_FACTORY_LINE_MAX];
  snprintf(copy, sizeof copy, "%s", line);
  size_t n = strlen(copy);
  while (n > 0 && (copy[n - 1] == ' ' || copy[n - 1] == '\t' || copy[n - 1] == '\r' || copy[n - 1] == '\n'))
    copy[--n] = 0;
  const char* p = copy;
  while (*p == ' ' || *p == '\t') p++;
  static char output[4096];
  output[0] = 0;
  const char* arg = NULL;
  int rc;
  if (Matches(p, "help", &arg) || Matches(p, "?", &arg)) {
    snprintf(output, sizeof output, "%s", kHelp);
    rc = 0;
  } else if (Matches(p, "factory.pubkey", &arg)) {
    rc = PubKey(output, sizeof output);
  } else if (Matches(p, "factory.root", &arg)) {
    rc = Root(output, sizeof output);
  } else if (Matches(p, "factory.cert", &arg)) {
    rc = arg[0] == 0 ? -1 : Cert(arg);
  } else if (Matches(p, "factory.verifier", &arg)) {
    rc = arg[0] == 0 ? -1 : Verifier(arg);
  } else if (Matches(p, "factory.pake.begin", &arg)) {
    rc = PakeBegin();
  } else if (Matches(p, "factory.pake.step", &arg)) {
    rc = arg[0] == 0 ? -1 : PakeStep(arg, output, sizeof output);
  } else if (Matches(p, "factory.wipe", &arg)) {
    rc = WipeCommand();
  } else if (Matches(p, "factory.audit", &arg)) {
    snprintf(output, sizeof output, "%s", kAudit);
    rc = 0;
  } else {
    rc = -2;
  }
  Reply(reply, size, rc, rc == 0 ? output : NULL);
  Wipe((uint8_t*)copy, sizeof copy);
  return rc;
}
