#include "OwnerTrust/OwnerTrust.h"

#include <cstdio>
#include <cstring>

#include "Communication/ComID.h"
#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"

#define TAG "OwnerTrust"

static const char kLetters[] = "LRWCD";

// No ownership record exists yet, so the controller is Unowned for the whole
// run; the state below is what the window and module registration keep.
static struct {
  uint8_t registered;
  OwnerTrust_Module module;
  OwnerTrust_ModuleSave save;
  OwnerTrust_ModuleRestore restore;
  uint8_t restored;
  uint64_t maxHold;
  OwnerTrust_UM_Listener listener;
  void* listenerContext;
  OwnerTrust_UM_HoldPredicate hold;
  void* holdContext;
  uint64_t lastDenial;  // monotonic ms of the last denial line, 0 never
  uint32_t suppressed;
} s_OT;

void OwnerTrust_ResetForTests(void) { memset(&s_OT, 0, sizeof s_OT); }

// ---------------------------------------------------------------------------
// start-up and per-pass steps

void OwnerTrust_Initialize(void) {}
int OwnerTrust_CloudSync_BootVerify(void) { return 0; }  // nothing owned, nothing to re-verify
int OwnerTrust_Attest_Initialize(void) { return 0; }
void OwnerTrust_Factory_Initialize(void) {}
// The share channel carries share and transfer requests of owners; an
// unowned controller has nobody who could send them.
int OwnerTrust_Share_Initialize(void) { return 0; }
uint64_t OwnerTrust_Work(uint64_t now) { return 0; }
int OwnerTrust_CloudSync_Work(uint64_t now) { return 0; }
void OwnerTrust_UM_Work(uint64_t now) {}

// ---------------------------------------------------------------------------
// unlock window: without the enrolment machinery it never opens

int OwnerTrust_UM_ButtonTrampoline(void* context, int presses, uint64_t firstPressMs) { return 0; }

int OwnerTrust_UM_SetButtonMaxHold(uint64_t ms) {
  s_OT.maxHold = ms;
  return 0;
}

int OwnerTrust_UM_IsOpen(void) { return 0; }
void OwnerTrust_UM_Close(int reason) {}

int OwnerTrust_UM_SetListener(OwnerTrust_UM_Listener listener, void* context) {
  s_OT.listener = listener;
  s_OT.listenerContext = listener != NULL ? context : NULL;
  return 0;
}

int OwnerTrust_UM_SetHoldPredicate(OwnerTrust_UM_HoldPredicate predicate, void* context) {
  s_OT.hold = predicate;
  s_OT.holdContext = predicate != NULL ? context : NULL;
  return 0;
}

// ---------------------------------------------------------------------------
// device-type module

int OwnerTrust_RegisterModule(const OwnerTrust_Module* module) {
  if (module == NULL || module->admit == NULL || module->resetAllowed == NULL) {
    printf("❌ OwnerTrust: module registration refused — admit/resetAllowed are mandatory\n");
    return -1;
  }
  if (s_OT.registered) {
    printf("❌ OwnerTrust: module registration refused — a module is already registered\n");
    return -2;
  }
  uuid type;
  if (uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE) != 0) {
    printf("❌ OwnerTrust: module registration refused — TUVOCORE_DEVICE_TYPE is not a uuid\n");
    return -3;
  }
  if (memcmp(type.data, module->deviceType, 16) != 0) {
    printf("❌ OwnerTrust: module registration refused — deviceType does not match this build\n");
    return -3;
  }
  if (module->multiOwner && !module->permissive) {
    printf("❌ OwnerTrust: module registration refused — multiOwner requires permissive\n");
    return -4;
  }
  if (module->alwaysOpen && !module->multiOwner) {
    printf("❌ OwnerTrust: module registration refused — alwaysOpen requires multiOwner\n");
    return -5;
  }
  s_OT.module = *module;
  s_OT.registered = 1;
  printf("✅ OwnerTrust: module registered for type %s%s%s%s\n", type.text,
         module->permissive ? " — PERMISSIVE admission" : "",
         module->multiOwner ? " — MULTI-OWNER session UM" : "",
         module->alwaysOpen ? " — ALWAYS-OPEN UM, passcode is the only gate" : "");
  fflush(stdout);
  return 0;
}

const OwnerTrust_Module* OwnerTrust_GetModule(void) { return s_OT.registered ? &s_OT.module : NULL; }

int OwnerTrust_Module_Capabilities(void) { return s_OT.registered && s_OT.module.multiOwner ? 3 : 4; }

int OwnerTrust_Module_SetPersistence(OwnerTrust_ModuleSave save, OwnerTrust_ModuleRestore restore) {
  if (!s_OT.registered || save == NULL || restore == NULL) return -1;
  s_OT.save = save;
  s_OT.restore = restore;
  // No ownership record yet: a fresh record holds 64 zero bytes, never set.
  uint8_t state[64];
  memset(state, 0, sizeof state);
  restore(s_OT.module.context, state, 0);
  s_OT.restored = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// owners: none

int OwnerTrust_Reset(void) { return 0; }

int OwnerTrust_PurgeForeignCerts(void) {
  static const uint8_t zero[COMID_PACKED_SIZE] = {0};
  uint8_t packed[COMID_PACKED_SIZE];
  ComID_Pack(&g_TuvoCore.deviceId, packed);
  if (memcmp(packed, zero, sizeof packed) == 0) return -1;
  char own[COMID_STRING_SIZE];
  snprintf(own, sizeof own, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  char folder[FOLDER_BUFFER_SIZE];
  if (Platform_ResolvePath(PLATFORM_PATH_CERTS, folder, sizeof folder) != 0) return -2;

  FolderIterator it;
  if (Folder_Open(&it, folder) != 0) return -2;
  int removed = 0, failed = 0;
  while (Folder_HasNext(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) == 0 && item.isRegularFile &&
        strncmp(item.entryName, own, strlen(own)) != 0 && strncmp(item.entryName, "commissioning.", 14) != 0) {
      if (File_Remove(item.entryPath) == 0) {
        removed++;
      } else {
        failed = 1;
      }
    }
    Folder_Next(&it);
  }
  Folder_Close(&it);
  if (failed) return -3;
  return removed > 0 ? removed : -2;
}

OwnerTrustState OwnerTrust_GetState(void) { return OWNERTRUST_STATE_UNOWNED; }

int OwnerTrust_GetOwnerId(uint8_t out[16]) { return -1; }
int OwnerTrust_OwnerCount(void) { return 0; }
int OwnerTrust_GetOwner(int index, OwnerTrustOwnerView* out) { return -1; }

int OwnerTrust_GetOwnerKey(int index, struct ComPublicKey** out) {
  if (out != NULL) *out = NULL;
  if (index < 0 || index >= OwnerTrust_OwnerCount()) return -1;
  return -2;
}

// No certificate is trusted as an owner's before the certificate checks exist.
int OwnerTrust_VerifyOwnerCert(struct ComPublicKey* record) { return -1; }

int OwnerTrust_Key_IsOwnerType(uint8_t keyType) { return keyType == 2 || keyType == 3 || keyType == 5 ? 1 : 0; }
int OwnerTrust_IsOwnerUuid(const uint8_t uuid[16]) { return 0; }
struct ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t uuid[16]) { return NULL; }
int OwnerTrust_CloudSync_GetDeniedCerts(void) { return 0; }

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size) {
  if (text == NULL || size == 0) return -1;
  text[0] = 0;
  return 0;
}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t uuid[16]) { return 0; }

// ---------------------------------------------------------------------------
// ACL texts

const char* OwnerTrust_Rights_RootAcl(void) { return NULL; }
const char* OwnerTrust_Rights_GroupAcl(int index) { return NULL; }

int OwnerTrust_Rights_GroupFromName(const char* name, int* group) {
  if (name == NULL || group == NULL) return -1;
  if (strcmp(name, "devices") == 0) {
    *group = 0;
    return 0;
  }
  if (strcmp(name, "services") == 0) {
    *group = 1;
    return 0;
  }
  return -1;
}

// Entry reader: subject (an optional "A-", "G-", "N-" or "U-" class prefix is
// dropped), '#', five slots, closed by ';' or a sixth slot character. Returns
// the position after the entry, NULL when no further well-formed entry follows.
static const char* Rights_GetNext(const char* p, uuid* subject, char slots[6]) {
  if (p == NULL) return NULL;
  for (;;) {
    char subj[39];
    int subjectLength = 0, slotCount = 0, inSlots = 0, closed = 0;
    while (*p != 0 && !closed) {
      char c = *p;
      if (!inSlots) {
        if (c == ';') {
          p++;
        } else if (c == '#') {
          inSlots = 1;
          p++;
        } else if (subjectLength < 38) {
          subj[subjectLength++] = c;
          p++;
        } else if (p[1] == '#') {
          p++;  // a 39th character right before '#' is dropped
        } else {
          return NULL;  // an overlong subject ends the parse
        }
      } else if (c == ';') {
        closed = 1;
        p++;
      } else {
        if (slotCount < 5) slots[slotCount] = c;
        slotCount++;
        p++;
        if (slotCount == 6) closed = 1;
      }
    }
    if (!closed) return NULL;
    subj[subjectLength] = 0;
    const char* s = subj;
    if (subjectLength >= 2 && (s[0] == 'A' || s[0] == 'G' || s[0] == 'N' || s[0] == 'U') && s[1] == '-') s += 2;
    if (slotCount >= 5 && strlen(s) == 36 && uuid_Parse(subject, s) == 0) {
      slots[5] = 0;
      return p;
    }
    // dropped silently; go on with the next entry
  }
}

// Removes every entry of subject, then appends "subject#slots;".
static int Rights_Set(char* acl, size_t size, const char* subject, const char* slots) {
  size_t n = strlen(subject);
  char* read = acl;
  char* write = acl;
  while (*read != 0) {
    char* end = strchr(read, ';');
    size_t piece = end != NULL ? (size_t)(end - read) + 1 : strlen(read);
    int drop = piece > n && strncmp(read, subject, n) == 0 && read[n] == '#';
    if (!drop) {
      memmove(write, read, piece);
      write += piece;
    }
    read += piece;
  }
  *write = 0;
  size_t used = (size_t)(write - acl);
  int k = snprintf(write, size - used, "%s#%s;", subject, slots);
  if (k < 0 || (size_t)k >= size - used) {
    *write = 0;
    return -1;
  }
  return 0;
}

int OwnerTrust_Rights_Canonicalize(const char* text, char** out) {
  if (out == NULL) return -1;
  *out = NULL;
  if (text != NULL && strlen(text) >= OWNERTRUST_ACL_MAX) return -2;
  char* acl = (char*)WAllocator_Alloc(OWNERTRUST_ACL_MAX);
  if (acl == NULL) return -3;
  acl[0] = 0;
  const char* p = text != NULL ? text : "";
  uuid subject;
  char slots[6];
  while ((p = Rights_GetNext(p, &subject, slots)) != NULL) {
    for (int i = 0; i < 5; i++) {
      if (slots[i] != kLetters[i] && slots[i] != 'X' && slots[i] != '!') {
        NLOG(NLOG_WRN, TAG, "Rights refused: malformed permission slot in the ACL");
        WAllocator_Free(acl);
        return -1;
      }
    }
    if (Rights_Set(acl, OWNERTRUST_ACL_MAX, subject.text, slots) != 0) {
      WAllocator_Free(acl);
      return -2;
    }
  }
  *out = acl;
  return 0;
}

// The root ACL lives in the ownership record, which does not exist yet.
int OwnerTrust_Rights_SetString(const char* text) {
  char* canonical = NULL;
  int r = OwnerTrust_Rights_Canonicalize(text, &canonical);
  if (r == -1) NLOG(NLOG_WRN, TAG, "SetRights refused: malformed ACL");
  if (r != 0) return r;
  WAllocator_Free(canonical);
  return -3;
}

int OwnerTrust_Rights_SetGroupAcl(int group, const char* canonical) {
  if (group != 0 && group != 1) return -1;
  return -3;
}

// ---------------------------------------------------------------------------
// rights chains and the gate

void OwnerTrust_RightsChain_Make(RightsChain* chain, const char* objectAcl, const char* parentAcl, char kind,
                                 const char* name, const char* subName) {
  if (chain == NULL) return;
  memset(chain, 0, sizeof *chain);
  if (objectAcl != NULL && objectAcl[0] != 0) chain->acl[chain->count++] = objectAcl;
  if (parentAcl != NULL && parentAcl[0] != 0) chain->acl[chain->count++] = parentAcl;
  const char* root = OwnerTrust_Rights_RootAcl();
  if (root != NULL && root[0] != 0) chain->acl[chain->count++] = root;
  chain->kind = kind;
  chain->name = name;
  chain->subName = subName;
}

void OwnerTrust_RightsChain_Insert(RightsChain* chain, const char* acl) {
  if (chain == NULL || acl == NULL || acl[0] == 0) return;
  if (chain->count >= OWNERTRUST_CHAIN_MAX) {
    NLOG(NLOG_ERR, TAG, "RightsChain_Insert: the chain is full (%i) — a segment was dropped", (int)chain->count);
    return;
  }
  const char* root = OwnerTrust_Rights_RootAcl();
  if (chain->count > 0 && root != NULL && chain->acl[chain->count - 1] == root) {
    chain->acl[chain->count] = root;
    chain->acl[chain->count - 1] = acl;
  } else {
    chain->acl[chain->count] = acl;
  }
  chain->count++;
}

static const char* KindText(char kind) {
  switch (kind) {
    case 'D':
      return ", device ";
    case 'G':
      return ", group ";
    case 'P':
      return ", point ";
    case 'S':
      return ", service ";
    case 'X':
      return ", channel ";
    default:
      return ", object root";
  }
}

// At most one line a second; the others are counted into the next line.
static void LogDenial(const ComMessage* message, const char* label, char code, const RightsChain* chain) {
  uint64_t now = SystemMonotonicMS(NULL);
  if (s_OT.lastDenial != 0 && now < s_OT.lastDenial + 1000) {
    s_OT.suppressed++;
    return;
  }
  char suffix[48] = "";
  if (s_OT.suppressed > 0) snprintf(suffix, sizeof suffix, " (+%u denials suppressed)", (unsigned)s_OT.suppressed);
  int signedMessage = message->cryptography.RSA_Validated &&
                      uuid_ValidateData(message->cryptography.signerId, 16);
  char signer[UUID_TEXT_SIZE] = "(unsigned)";
  if (signedMessage) uuid_ToString(message->cryptography.signerId, signer);
  char method[COMVALUE_DATA_SIZE];
  snprintf(method, sizeof method, "%s",
           message->method.type == ComValue_Type_STRING ? message->method.payload.text
                                                        : ComValue_Type_ToString(message->method.type));
  if (NLog_ShouldLog(NLOG_WRN, TAG)) {
    char src[160];
    snprintf(src, sizeof src, "%s", ComValue_ToString(&message->src));
    NLog_Write(NLOG_WRN, TAG, __FILE__, __LINE__,
               "Denied: signer %s, %s%c, ownership state %i, method %s, src %s%s%s%s%s%s%s", signer, label, code,
               (int)OwnerTrust_GetState(), method, src, chain != NULL ? KindText(chain->kind) : "",
               chain != NULL && chain->name != NULL ? chain->name : "",
               chain != NULL && chain->subName != NULL ? "/" : "",
               chain != NULL && chain->subName != NULL ? chain->subName : "",
               signedMessage ? "" : " — the request carried no validated signature", suffix);
  }
  s_OT.lastDenial = now != 0 ? now : 1;
  s_OT.suppressed = 0;
}

// Scope 0 passes for everyone while Unowned; the administrator scopes need a
// verified owner, which an unowned controller does not have.
int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope) {
  if (message == NULL) return 0;
  if (scope == 0) return 1;
  LogDenial(message, "scope ", (char)('0' + scope), NULL);
  return 0;
}

// An Unowned controller allows every permission to everyone.
int OwnerTrust_AuthorizeMessageOp(const ComMessage* message, int permission, const RightsChain* chain) {
  return message != NULL ? 1 : 0;
}

int OwnerTrust_AuthorizeMessageOpQuiet(const ComMessage* message, int permission, const RightsChain* chain) {
  return message != NULL ? 1 : 0;
}

int OwnerTrust_AuthorizeMessageRoot(const ComMessage* message, int permission, const char* channel) {
  if (message == NULL) return 0;
  RightsChain chain;
  if (channel != NULL) {
    OwnerTrust_RightsChain_Make(&chain, NULL, NULL, 'X', channel, NULL);
  } else {
    OwnerTrust_RightsChain_Make(&chain, NULL, NULL, 'R', NULL, NULL);
  }
  return OwnerTrust_AuthorizeMessageOp(message, permission, &chain);
}

int OwnerTrust_IsAdminMessage(const ComMessage* message) { return 0; }

int OwnerTrust_GateChannelMethod(const ComMessage* message, const char* method, const OwnerTrust_MethodLevel* table,
                                 const char* channel) {
  if (message == NULL) return -403;
  int level = RIGHTS_PERMISSION_C;
  if (method != NULL && table != NULL) {
    for (const OwnerTrust_MethodLevel* row = table; row->method != NULL; row++) {
      if (strcmp(row->method, method) == 0) {
        level = row->level;
        break;
      }
    }
  }
  return OwnerTrust_AuthorizeMessageRoot(message, level, channel) == 1 ? 0 : -403;
}

int OwnerTrust_GateOwnerMethod(const ComMessage* message, const char* tag, const char* channel, const char* method) {
  if (message != NULL && OwnerTrust_IsAdminMessage(message)) return 0;
  // Every refusal is logged: these methods run commands or replace the program.
  if (message == NULL) {
    NLOG(NLOG_WRN, tag != NULL ? tag : TAG, "%s \"%s\" refused: no request", channel != NULL ? channel : "",
         method != NULL ? method : "");
    return -403;
  }
  char signer[UUID_TEXT_SIZE] = "none verified";
  if (message->cryptography.RSA_Validated && uuid_ValidateData(message->cryptography.signerId, 16))
    uuid_ToString(message->cryptography.signerId, signer);
  NLOG(NLOG_WRN, tag != NULL ? tag : TAG,
       "%s \"%s\" refused: src %s (signer %s) is not a verified owner, ownership state %i", channel != NULL ? channel : "",
       method != NULL ? method : "", ComValue_ToString(&message->src), signer, (int)OwnerTrust_GetState());
  return -403;
}

// ---------------------------------------------------------------------------
// setup code and enrolment: no rendezvous without the cloud client

int OwnerTrust_Passcode_IsCanonical(const char* text) {
  if (text == NULL || strlen(text) != OWNERTRUST_PASSCODE_LENGTH) return 0;
  for (const char* p = text; *p != 0; p++)
    if (strchr(OWNERTRUST_PASSCODE_ALPHABET, *p) == NULL) return 0;
  return 1;
}

int OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations) {
  if (code == NULL || iterations < 10000) return -1;
  if (!OwnerTrust_Passcode_IsCanonical(code)) return -2;
  return -4;  // nothing to arm the verifier into yet
}

void OwnerTrust_Passcode_DisarmSessionVerifier(void) {}

int OwnerTrust_EnrollSession_Open(const char* code) {
  if (!OwnerTrust_Passcode_IsCanonical(code)) return -1;
  return -3;
}

void OwnerTrust_EnrollSession_Close(void) {}
int OwnerTrust_EnrollSession_IsOpen(void) { return 0; }
void OwnerTrust_EnrollSession_Work(uint64_t now) {}
int OwnerTrust_EnrollSession_HoldPredicate(void) { return 0; }
