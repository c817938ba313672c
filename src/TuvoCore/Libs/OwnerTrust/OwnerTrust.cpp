// Module registration and the unlock window.
#include "OwnerTrust/OwnerTrust.h"

#include <cstdio>
#include <cstring>

#include "OwnerTrust/OwnerTrustInternal.h"
#include "Uuid/Uuid.h"

#define TAG OWNERTRUST_TAG

// What the module registration and the unlock window keep; the record, the
// groups and the gate keep their own.
typedef struct OwnerTrustWindow {
  uint8_t registered;
  OwnerTrust_Module module;
  OwnerTrust_ModuleSave save;
  OwnerTrust_ModuleRestore restore;
  uint8_t restored;
  uint64_t firstBootCheck;  // monotonic ms, 0 = not yet
  uint8_t bannerDone;
  int state;           // 0 closed, 1 open
  uint64_t closeTime;  // monotonic ms; 0 while closed
  uint32_t clicks;
  uint64_t minHold;
  uint64_t maxHold;  // 0 = no limit
  OwnerTrust_UM_Listener listener;
  void* listenerContext;
  OwnerTrust_UM_HoldPredicate hold;
  void* holdContext;
} OwnerTrustWindow;

static const OwnerTrustWindow kInitialWindow = {.clicks = 1};
static OwnerTrustWindow s_OT = kInitialWindow;

void OwnerTrust_ResetForTests(void) {
  s_OT = kInitialWindow;
  OwnerTrust_Passcode_DisarmSessionVerifier();
  OwnerTrust_Dispose();
  OwnerTrust_Gate_ResetForTests();
}

// ---------------------------------------------------------------------------
// unlock window

// Who may open it, in this order: a registered module whose state was
// restored, a store that is not locked (a damaged record must not be claimed
// over), an Unowned controller unless the module takes further owners, and
// the module's own word.
static int Admit(void) {
  if (!s_OT.registered || !s_OT.restored) return 0;
  if (OwnerTrust_IsLocked()) return 0;
  if (!s_OT.module.multiOwner && OwnerTrust_GetState() != OWNERTRUST_STATE_UNOWNED) return 0;
  return s_OT.module.admit(s_OT.module.context) == 1 ? 1 : 0;
}

static void Open(uint64_t now) {
  s_OT.closeTime = now + OWNERTRUST_UM_HOLD_MS;
  if (s_OT.state == 1) return;
  s_OT.state = 1;
  if (s_OT.listener != NULL) s_OT.listener(s_OT.listenerContext, 1, 0);
}

int OwnerTrust_UM_OnButton(int clicks, uint64_t holdMs) {
  if (clicks < 0 || (uint32_t)clicks != s_OT.clicks) return 0;
  if (holdMs < s_OT.minHold) return 0;
  if (s_OT.maxHold != 0 && holdMs >= s_OT.maxHold) return 0;
  if (!Admit()) return 0;
  Open(OwnerTrust_MonotonicNow());
  return 1;
}

int OwnerTrust_UM_ButtonTrampoline(void* context, int presses, uint64_t firstPressMs) {
  (void)context;
  return OwnerTrust_UM_OnButton(presses, firstPressMs);
}

void OwnerTrust_UM_Work(uint64_t now) {
  OwnerTrust_Module_BootCheck(now);
  if (s_OT.registered && s_OT.module.alwaysOpen) {
    // The setup code is the only gate here: no time-out.
    if (s_OT.state == 0 && now >= OWNERTRUST_UM_ALWAYS_OPEN_DELAY_MS && Admit()) Open(now);
    return;
  }
  if (s_OT.state != 1) return;
  if (s_OT.hold != NULL && s_OT.hold(s_OT.holdContext) == 1) {
    s_OT.closeTime = now + OWNERTRUST_UM_HOLD_MS;
  } else if (now >= s_OT.closeTime) {
    OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_TIMEOUT);
  }
}

int OwnerTrust_UM_IsOpen(void) { return s_OT.state == 1 ? 1 : 0; }
int OwnerTrust_UM_GetState(void) { return s_OT.state; }

void OwnerTrust_UM_Close(int reason) {
  if (s_OT.state != 1) return;
  s_OT.state = 0;
  s_OT.closeTime = 0;
  if (s_OT.listener != NULL) s_OT.listener(s_OT.listenerContext, 0, reason);
}

void OwnerTrust_UM_CloseOnClaim(void) { OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CLAIM); }

int OwnerTrust_UM_SetButtonPattern(int clicks, uint64_t minHoldMs) {
  if (clicks <= 0) return -1;
  s_OT.clicks = (uint32_t)clicks;
  s_OT.minHold = minHoldMs;
  return 0;
}

int OwnerTrust_UM_SetButtonMaxHold(uint64_t ms) {
  if (ms != 0 && ms <= s_OT.minHold) return -1;
  s_OT.maxHold = ms;
  return 0;
}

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

int OwnerTrust_Module_IsRestored(void) { return s_OT.restored; }
int OwnerTrust_Module_MultiOwner(void) { return s_OT.registered && s_OT.module.multiOwner == 1 ? 1 : 0; }
int OwnerTrust_Module_AlwaysOpen(void) { return s_OT.registered && s_OT.module.alwaysOpen == 1 ? 1 : 0; }

int OwnerTrust_Module_StateChanged(void) {
  if (!s_OT.registered || s_OT.save == NULL) return -1;
  uint8_t state[OWNERTRUST_MODULE_STATE_SIZE] = {0};
  int n = s_OT.save(s_OT.module.context, state, OWNERTRUST_MODULE_STATE_SIZE);
  if (n > OWNERTRUST_MODULE_STATE_SIZE) return -2;
  return OwnerTrust_SetModuleState(state);
}

void OwnerTrust_Module_BootCheck(uint64_t now) {
  if (s_OT.bannerDone) return;
  if (s_OT.firstBootCheck == 0) s_OT.firstBootCheck = now != 0 ? now : 1;
  if (now < s_OT.firstBootCheck || now - s_OT.firstBootCheck < OWNERTRUST_BOOT_CHECK_MS) return;
  s_OT.bannerDone = 1;
  if (!s_OT.registered) {
    printf("❌ OwnerTrust: NO MODULE REGISTERED — UnsafeMode permanently closed, enrollment impossible\n");
    fflush(stdout);
  }
}

// ---------------------------------------------------------------------------
// shares

int OwnerTrust_Share_Authorizes(const uint8_t uuid[16], int flag) {
  if (flag != 0) return 0;
  return OwnerTrust_Share_ResolveForAuthorize(uuid, 0);
}
