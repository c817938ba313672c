#pragma once
// Ownership and access control as the rest of the controller sees it: the
// ownership state, the owner list, ACL texts and the rights gate in front of
// every request, the unlock window and the enrolment rendezvous.
//
// This module currently answers as a controller that has never been claimed
// (state Unowned): no owners, no stored ACLs, the unlock window never opens,
// and every permission decision allows while the administrator scope is
// refused. The pure helpers (ACL canonical form, rights chains, setup-code
// alphabet, module registration) already behave as they will once the
// ownership record, enrolment and shares exist behind these same names.
// Log tag: "OwnerTrust".
#include <cstddef>
#include <cstdint>

struct ComMessage;
struct ComKey;
struct ComPublicKey;

// Ownership states.
enum {
  OWNERTRUST_STATE_UNOWNED = 0,
  OWNERTRUST_STATE_PENDING = 1,   // owners, none verified
  OWNERTRUST_STATE_VERIFIED = 2,  // an owner confirmed by a master-signed certificate
};
typedef int OwnerTrustState;

// Permission indexes ("LRWCD") and the rights levels of methods.
enum {
  RIGHTS_PERMISSION_L = 0,  // list or discover
  RIGHTS_PERMISSION_R = 1,  // read
  RIGHTS_PERMISSION_W = 2,  // operate
  RIGHTS_PERMISSION_C = 3,  // configure
  RIGHTS_PERMISSION_D = 4,  // delete
};

#define OWNERTRUST_DEVICE_TYPE "a3d1e733-06cb-4741-8570-15393e262402"
#define OWNERTRUST_ACL_MAX 1024  // an ACL text with its NUL fits in this
#define OWNERTRUST_CHAIN_MAX 4
#define OWNERTRUST_MAIL_MAX 64
#define OWNERTRUST_PASSCODE_LENGTH 16
#define OWNERTRUST_PASSCODE_ALPHABET "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
#define OWNERTRUST_UM_HOLD_MS 120000

// The ACL texts that decide one request, most specific first; filled only by
// OwnerTrust_RightsChain_Make / _Insert and kept on the caller's stack.
typedef struct RightsChain {
  const char* acl[OWNERTRUST_CHAIN_MAX];
  uint8_t count;
  char kind;            // 'D' device, 'G' group, 'P' point, 'S' service, 'X' channel, 'R' root
  const char* name;     // for denial log lines only
  const char* subName;  // for denial log lines only
} RightsChain;

// One row of a channel's method table; the table ends with a row whose name is NULL.
typedef struct OwnerTrust_MethodLevel {
  const char* method;
  int level;  // permission index 0..4
} OwnerTrust_MethodLevel;

typedef struct OwnerTrustOwnerView {
  uint8_t uuid[16];
  uint32_t state;  // 1 pending, 2 verified
  uint8_t keyType;
  char mail[OWNERTRUST_MAIL_MAX + 1];
} OwnerTrustOwnerView;

// The device-type module the program registers once at start-up.
typedef struct OwnerTrust_Module {
  uint8_t deviceType[16];
  uint8_t permissive;
  int (*admit)(void* context);         // 1 admits opening the unlock window
  int (*resetAllowed)(void* context);  // 1 allows a factory reset
  void* context;
  uint8_t multiOwner;
  uint8_t alwaysOpen;
} OwnerTrust_Module;

typedef int (*OwnerTrust_ModuleSave)(void* context, uint8_t* buffer, int size);
typedef void (*OwnerTrust_ModuleRestore)(void* context, const uint8_t* state, int wasSet);
// Unlock-window listener: event 1 opened; event 0 closed with the reason
// (0 claim, 1 time-out, 2 closed by the controller).
typedef void (*OwnerTrust_UM_Listener)(void* context, int event, int reason);
typedef int (*OwnerTrust_UM_HoldPredicate)(void* context);

// --- start-up and per-pass steps --------------------------------------------
void OwnerTrust_Initialize(void);
int OwnerTrust_CloudSync_BootVerify(void);
int OwnerTrust_Attest_Initialize(void);
void OwnerTrust_Factory_Initialize(void);
// 0, 1 when the share channel exists, else the spawn error.
int OwnerTrust_Share_Initialize(void);
// Next retry time of a pending record save (0 = none pending).
uint64_t OwnerTrust_Work(uint64_t now);
int OwnerTrust_CloudSync_Work(uint64_t now);
void OwnerTrust_UM_Work(uint64_t now);

// --- unlock window ------------------------------------------------------------
// Button callback: (context, presses, first-press hold in ms); 0 or the opening's result.
int OwnerTrust_UM_ButtonTrampoline(void* context, int presses, uint64_t firstPressMs);
// 0 = no limit. 0, or -1 when the value is not above the minimum hold.
int OwnerTrust_UM_SetButtonMaxHold(uint64_t ms);
int OwnerTrust_UM_IsOpen(void);
void OwnerTrust_UM_Close(int reason);
int OwnerTrust_UM_SetListener(OwnerTrust_UM_Listener listener, void* context);
int OwnerTrust_UM_SetHoldPredicate(OwnerTrust_UM_HoldPredicate predicate, void* context);

// --- device-type module ------------------------------------------------------------
// 0; -1 NULL or admit/resetAllowed missing; -2 already registered; -3 other
// device type; -4 multiOwner without permissive; -5 alwaysOpen without multiOwner.
int OwnerTrust_RegisterModule(const OwnerTrust_Module* module);
const OwnerTrust_Module* OwnerTrust_GetModule(void);
// 3 multi-owner module, else 4.
int OwnerTrust_Module_Capabilities(void);
// 0; -1 no module or an operation missing; -2 the stored state cannot be read.
int OwnerTrust_Module_SetPersistence(OwnerTrust_ModuleSave save, OwnerTrust_ModuleRestore restore);

// --- owners ----------------------------------------------------------------------
int OwnerTrust_Reset(void);
// Number removed; -1 no device id, -2 nothing removed, -3 a file cannot be removed.
int OwnerTrust_PurgeForeignCerts(void);
OwnerTrustState OwnerTrust_GetState(void);
int OwnerTrust_GetOwnerId(uint8_t out[16]);
int OwnerTrust_OwnerCount(void);
int OwnerTrust_GetOwner(int index, OwnerTrustOwnerView* out);
// 0 and a new record the caller disposes; -1 bad index, -2 NULL out.
int OwnerTrust_GetOwnerKey(int index, struct ComPublicKey** out);
// 0 when the record verifies as an owner-class certificate up to the master key.
int OwnerTrust_VerifyOwnerCert(struct ComPublicKey* record);
int OwnerTrust_Key_IsOwnerType(uint8_t keyType);
int OwnerTrust_IsOwnerUuid(const uint8_t uuid[16]);
struct ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t uuid[16]);
int OwnerTrust_CloudSync_GetDeniedCerts(void);

// --- shares ----------------------------------------------------------------------
int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size);
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t uuid[16]);

// --- ACLs ----------------------------------------------------------------------
const char* OwnerTrust_Rights_RootAcl(void);
const char* OwnerTrust_Rights_GroupAcl(int index);  // 0 "devices", 1 "services"
int OwnerTrust_Rights_GroupFromName(const char* name, int* group);
// A new canonical text (caller frees with WAllocator_Free); 0, -1 malformed slot
// or NULL out, -2 input of 1024 characters or more, -3 out of memory.
int OwnerTrust_Rights_Canonicalize(const char* text, char** out);
int OwnerTrust_Rights_SetString(const char* text);
int OwnerTrust_Rights_SetGroupAcl(int group, const char* canonical);

// --- rights chains and the gate ----------------------------------------------------
void OwnerTrust_RightsChain_Make(RightsChain* chain, const char* objectAcl, const char* parentAcl, char kind,
                                 const char* name, const char* subName);
void OwnerTrust_RightsChain_Insert(RightsChain* chain, const char* acl);
// 1 allowed, 0 refused (logged).
int OwnerTrust_AuthorizeMessage(const struct ComMessage* message, int scope);
int OwnerTrust_AuthorizeMessageOp(const struct ComMessage* message, int permission, const RightsChain* chain);
// The same decision without a denial log line (filters listings).
int OwnerTrust_AuthorizeMessageOpQuiet(const struct ComMessage* message, int permission, const RightsChain* chain);
int OwnerTrust_AuthorizeMessageRoot(const struct ComMessage* message, int permission, const char* channel);
int OwnerTrust_IsAdminMessage(const struct ComMessage* message);
// 0 allowed, -403 refused.
int OwnerTrust_GateChannelMethod(const struct ComMessage* message, const char* method,
                                 const OwnerTrust_MethodLevel* table, const char* channel);
// Methods that only a verified owner may use, whatever the rights chain says
// (the remote shell's "run", the software update's "start" and the like): 0 when
// OwnerTrust_IsAdminMessage passes, else -403 and a WRN line under the caller's
// tag naming the channel, the method, the sender (src) and the verified signer.
int OwnerTrust_GateOwnerMethod(const struct ComMessage* message, const char* tag, const char* channel,
                               const char* method);

// --- setup code and enrolment -------------------------------------------------------
int OwnerTrust_Passcode_IsCanonical(const char* text);
int OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations);
void OwnerTrust_Passcode_DisarmSessionVerifier(void);
// 0; -1 bad code, -2 MTU refused, -3 no cloud client or network, -4 session not opened.
int OwnerTrust_EnrollSession_Open(const char* code);
void OwnerTrust_EnrollSession_Close(void);
int OwnerTrust_EnrollSession_IsOpen(void);
void OwnerTrust_EnrollSession_Work(uint64_t now);
int OwnerTrust_EnrollSession_HoldPredicate(void);

// Test hook: forgets the registered module and the window settings.
void OwnerTrust_ResetForTests(void);
