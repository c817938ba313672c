// Module registration, the unlock window, setup codes and enrolment, and
// the places of the share and cloud-sync parts that are not built yet.
#include "OwnerTrust/OwnerTrust.h"

#include <cstdio>
#include <cstring>

#include "OwnerTrust/OwnerTrustInternal.h"
#include "Uuid/Uuid.h"

#define TAG OWNERTRUST_TAG

// What the module registration and the unlock window keep; the record, the
// groups and the gate keep their own.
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
} s_OT;

void OwnerTrust_ResetForTests(void) {
  memset(&s_OT, 0, sizeof s_OT);
  OwnerTrust_Dispose();
  OwnerTrust_Gate_ResetForTests();
}

// ---------------------------------------------------------------------------
// start-up and per-pass steps of what is not built yet

int OwnerTrust_CloudSync_BootVerify(void) { return 0; }  // no certificate checks yet
int OwnerTrust_Attest_Initialize(void) { return 0; }
void OwnerTrust_Factory_Initialize(void) {}
// The share channel carries share and transfer requests, which are not built yet.
int OwnerTrust_Share_Initialize(void) { return 0; }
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
  uint8_t state[OWNERTRUST_MODULE_STATE_SIZE];
  int wasSet = OwnerTrust_GetModuleState(state);
  if (wasSet < 0) return -2;
  restore(s_OT.module.context, state, wasSet);
  s_OT.restored = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// shares and cloud sync: no share grants and no denied certificates yet

int OwnerTrust_CloudSync_GetDeniedCerts(void) { return 0; }

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size) {
  if (text == NULL || size == 0) return -1;
  text[0] = 0;
  return 0;
}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t uuid[16]) { return 0; }
int OwnerTrust_Share_ResolveForAuthorize(const uint8_t uuid[16], int flag) { return 0; }
void OwnerTrust_Share_Invalidate(void) {}

int OwnerTrust_Share_Authorizes(const uint8_t uuid[16], int flag) {
  if (flag != 0) return 0;
  return OwnerTrust_Share_ResolveForAuthorize(uuid, 0);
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
