#pragma once
// Ownership and access control as the rest of the controller sees it: the
// ownership record (up to 8 owners, the root ACL, the share and module
// regions, kept in "/etc/tuvo/owner.trust"), ACL texts and the group ACLs of
// "rights.groups.json", and the rights gate in front of every request; the
// unlock window (the enrolment window) and the enrolment rendezvous.
//
// The gate fails closed: an Unowned controller lets everyone list and read
// (L, R, scope 0) and nobody write, configure, delete or run; a controller
// whose stored record is damaged runs locked (every decision refused) until
// a factory reset. Certificates are checked up to the vendor master key (or,
// for shares, this device's own key); a master-signed owner key lands
// Verified. The enrolment protocol and its rendezvous: OwnerTrustEnroll.h.
// Attestation and shares: OwnerTrustShare.h.
// Log tag: "OwnerTrust".
#include <cstddef>
#include <cstdint>

struct ComMessage;
struct ComKey;
struct ComPublicKey;
struct uuid;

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

// Results of Rights_Match and of a chain walk.
enum {
  RIGHTS_DENIED = 0,
  RIGHTS_NOT_MENTIONED = 1,
  RIGHTS_GRANTED = 2,
};

#define OWNERTRUST_DEVICE_TYPE "a3d1e733-06cb-4741-8570-15393e262402"
#define OWNERTRUST_ACL_MAX 1024  // an ACL text with its NUL fits in this
#define OWNERTRUST_CHAIN_MAX 4
#define OWNERTRUST_MAIL_MAX 64
#define OWNERTRUST_OWNERS_MAX 8
#define OWNERTRUST_BLOB_MAX 1024        // a serialised owner key record
#define OWNERTRUST_MODULE_STATE_SIZE 64
#define OWNERTRUST_PASSCODE_LENGTH 16
#define OWNERTRUST_PASSCODE_ALPHABET "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
#define OWNERTRUST_UM_HOLD_MS 120000
#define OWNERTRUST_GROUPS_FILE "rights.groups.json"  // relative: the working folder
// Save retries: 5 s doubling per failure, the count stops at 7 (320 s), capped at 600 s.
#define OWNERTRUST_RETRY_FIRST_MS 5000
#define OWNERTRUST_RETRY_MAX_MS 600000
#define OWNERTRUST_RETRY_COUNT_MAX 7
// Refusals are logged at most once in this time; the others are counted.
#define OWNERTRUST_DENIAL_LOG_MS 1000
// Flags of OwnerTrust_ReplaceOwnerKeyEx.
#define OWNERTRUST_REPLACE_CLEAR_REGIONS 1  // also clear the shares and rights regions
#define OWNERTRUST_REPLACE_ALLOW_PENDING 2  // a signature that does not verify now lands Pending

// The ACL texts that decide one request, most specific first; filled only by
// OwnerTrust_RightsChain_Make / _Root / _Insert and kept on the caller's stack.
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

// What a serialised key record says, read without importing its RSA key.
typedef struct OwnerTrustKeySummary {
  uint8_t version;
  uint8_t uuid[16];
  char mail[OWNERTRUST_MAIL_MAX + 1];
  uint8_t keyType;   // 0 below version 3
  uint8_t isSigned;  // 1 when the record carries a signature
} OwnerTrustKeySummary;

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
// 0 loaded or freshly created; -2 no stored record and the fresh one was not
// written (Unowned from memory, retried by OwnerTrust_Work); -1 a stored record
// exists but none is usable or it could not be taken over: running locked.
int OwnerTrust_Initialize(void);
// 1 while running locked (every gate decision refused, nothing written).
int OwnerTrust_IsLocked(void);
// Frees owners, regions, group ACLs and the pin table; the record is cleared.
void OwnerTrust_Dispose(void);
// 1 every Verified owner's certificate verified; -1 an owner was downgraded;
// -2 judged later (clock unset); 0 not Verified.
int OwnerTrust_CloudSync_BootVerify(void);
int OwnerTrust_Attest_Initialize(void);
void OwnerTrust_Factory_Initialize(void);
// 0, 1 when the share channel exists, else the spawn error.
int OwnerTrust_Share_Initialize(void);
// Retries a pending record save; the time of the next attempt (0 = none pending).
uint64_t OwnerTrust_Work(uint64_t now);
// The monotonic time it next needs to run (0 = nothing scheduled).
uint64_t OwnerTrust_CloudSync_Work(uint64_t now);
// Asks the cloud sync to look for share recipients' mail certificates soon.
void OwnerTrust_CloudSync_KickShareSync(void);
void OwnerTrust_UM_Work(uint64_t now);

// --- unlock window ------------------------------------------------------------
#define OWNERTRUST_UM_ALWAYS_OPEN_DELAY_MS 60000  // monotonic uptime before an always-open window opens
// Close reasons passed to the listener.
#define OWNERTRUST_UM_CLOSE_CLAIM 0
#define OWNERTRUST_UM_CLOSE_TIMEOUT 1
#define OWNERTRUST_UM_CLOSE_CONTROLLER 2
// Button callback: (context ignored, presses, first-press hold in ms); OwnerTrust_UM_OnButton.
int OwnerTrust_UM_ButtonTrampoline(void* context, int presses, uint64_t firstPressMs);
// 1 opened or its close time renewed (now + 120 s); 0 the press does not match
// the pattern or admission refuses (no module, state not restored, store
// locked, owned while the module takes no further owner, admit not 1).
int OwnerTrust_UM_OnButton(int clicks, uint64_t holdMs);
// -1 clicks 0 or less (nothing changed); else 0. The default is 1 click, no minimum.
int OwnerTrust_UM_SetButtonPattern(int clicks, uint64_t minHoldMs);
// 0 = no limit. 0, or -1 when the value is not above the minimum hold.
int OwnerTrust_UM_SetButtonMaxHold(uint64_t ms);
int OwnerTrust_UM_IsOpen(void);
int OwnerTrust_UM_GetState(void);  // 0 closed, 1 open
// Closes an open window and tells the listener (event 0, reason); nothing when closed.
void OwnerTrust_UM_Close(int reason);
void OwnerTrust_UM_CloseOnClaim(void);
int OwnerTrust_UM_SetListener(OwnerTrust_UM_Listener listener, void* context);
// While open, a predicate answering 1 keeps renewing the close time.
int OwnerTrust_UM_SetHoldPredicate(OwnerTrust_UM_HoldPredicate predicate, void* context);

// --- device-type module ------------------------------------------------------------
// 0; -1 NULL or admit/resetAllowed missing; -2 already registered; -3 other
// device type; -4 multiOwner without permissive; -5 alwaysOpen without multiOwner.
int OwnerTrust_RegisterModule(const OwnerTrust_Module* module);
const OwnerTrust_Module* OwnerTrust_GetModule(void);
// 3 multi-owner module, else 4.
int OwnerTrust_Module_Capabilities(void);
// Installs the operations and restores the stored module state at once.
// 0; -1 no module or an operation missing; -2 the stored state cannot be read.
int OwnerTrust_Module_SetPersistence(OwnerTrust_ModuleSave save, OwnerTrust_ModuleRestore restore);
// 1 after a successful OwnerTrust_Module_SetPersistence; the window waits for it.
int OwnerTrust_Module_IsRestored(void);
// 1 when a module is registered and has that flag.
int OwnerTrust_Module_MultiOwner(void);
int OwnerTrust_Module_AlwaysOpen(void);
// Saves the module's state into the record at once: the write result; -1 no
// module or no save operation; -2 the save reported more than 64 bytes.
int OwnerTrust_Module_StateChanged(void);
// Every window step: 10 s after the first call, warns once when no module registered.
#define OWNERTRUST_BOOT_CHECK_MS 10000
void OwnerTrust_Module_BootCheck(uint64_t now);

// --- owners: queries ---------------------------------------------------------------
OwnerTrustState OwnerTrust_GetState(void);
int OwnerTrust_IsOwned(void);
int OwnerTrust_OwnerCount(void);
// Slot index of the owner, -1 for NULL, the all-zero uuid or no match.
int OwnerTrust_FindOwner(const uint8_t uuid[16]);
int OwnerTrust_IsOwnerUuid(const uint8_t uuid[16]);
// 0 and the first owner's uuid; -1 NULL or no owner.
int OwnerTrust_GetOwnerId(uint8_t out[16]);
// 0; -1 NULL view or index out of range.
int OwnerTrust_GetOwner(int index, OwnerTrustOwnerView* out);
// A new record the caller disposes, parsed from the owner's authorizing blob:
// 0; -1 bad index or no blob; -2 NULL out; -3 no memory; -4 the blob does not parse.
int OwnerTrust_GetOwnerKey(int index, struct ComPublicKey** out);
// The same for the first owner's certificate blob and its claimed key blob.
int OwnerTrust_GetOwnerCert(struct ComPublicKey** out);
int OwnerTrust_GetPendingKey(struct ComPublicKey** out);
// The rights region as stored (either out may be NULL); 0.
int OwnerTrust_GetRights(const uint8_t** text, uint32_t* length);
// Copies the 64-byte module state: 1 it was set, 0 not, -1 NULL.
int OwnerTrust_GetModuleState(uint8_t out[OWNERTRUST_MODULE_STATE_SIZE]);

// --- owners: changes (each written through the store before it counts) ---------------
// 0; -1 NULL or not valid; -4 key type not owner-class; -7 list full; -3 already an
// owner; -6 signed but not chaining to the master key; -5 serialisation or memory; -8 not persisted.
int OwnerTrust_AddOwner(struct ComPublicKey* key);
// Local claim: 0; -1 NULL, not valid or empty uuid; -2 already owned; -4 signed or
// refused; -5 serialisation; -6 not persisted.
int OwnerTrust_SetPendingOwner(struct ComPublicKey* key);
// Promotion by a master-signed certificate the caller verified: 0; -1 NULL or not
// valid; -2 no owner or not pending; -4 unsigned; -3 another identity; -5; -6 not persisted.
int OwnerTrust_SetVerifiedOwner(struct ComPublicKey* cert);
// 0; -1 not an owner or key refused; -4 key type refused; -3 the new uuid is another
// owner's; -6 signed but not chaining (unless OWNERTRUST_REPLACE_ALLOW_PENDING); -5; -8 not persisted.
int OwnerTrust_ReplaceOwnerKeyEx(const uint8_t uuid[16], struct ComPublicKey* key, int flags);
int OwnerTrust_ReplaceOwnerKey(const uint8_t uuid[16], struct ComPublicKey* key);
// 0; -1 not a verified owner; else the write error (kept in memory, retried).
int OwnerTrust_DowngradeOwner(const uint8_t uuid[16]);
// 0; -1 not an owner; -5 memory; -8 not persisted. The last removal also clears
// both regions and purges the foreign certificate files.
int OwnerTrust_RemoveOwner(const uint8_t uuid[16]);
// length 0 clears. 0; -1 NULL bytes with a length; -5 no memory; -6 not persisted.
int OwnerTrust_SetSharesRegion(const uint8_t* bytes, uint32_t length);
// As above; -2 longer than 1024.
int OwnerTrust_SetRightsRegion(const uint8_t* bytes, uint32_t length);
// The write result (a failure stays in memory and is retried); -1 NULL.
int OwnerTrust_SetModuleState(const uint8_t state[OWNERTRUST_MODULE_STATE_SIZE]);
// Factory reset: a fresh Unowned record, groups cleared. 0, or the store's error
// (nothing changed). Also the way out of a locked start.
int OwnerTrust_Reset(void);
// Removes the other identities' files from "/etc/tuvo/certs" (keeps the device's
// own and "commissioning." ones): the number removed; -1 no device id; -2 folder
// unreadable before anything was removed; -3 the first removal failed.
int OwnerTrust_PurgeForeignCerts(void);

// --- key records and certificates ----------------------------------------------------
// Key-type masks of the master-key checks (bit n admits key type n).
#define OWNERTRUST_CERT_MASK_OWNER 0x2C       // 2, 3, 5; a mail is required
#define OWNERTRUST_CERT_MASK_SHARE_MAIL 0x3C  // 2, 3, 4, 5; a mail is required
#define OWNERTRUST_CERT_MASK_DEVICE 0x02      // 1; the mail must be empty
// A record signed by the vendor master key whose type is in the mask. 0 valid;
// -1 NULL or no key; -2 unsigned; -3 another signer; -4 no master key; -6 record
// version below 3; -7 no mail (-10 a mail on a device certificate); -5 the
// signature does not verify; -11 key type refused; -9 the record has an end
// and the wall clock is not set yet (decide later); -8 expired (end in ms,
// valid up to and including it; 0 = no end).
int OwnerTrust_VerifyCertChainSet(struct ComPublicKey* record, uint32_t typeMask, const char* label);
int OwnerTrust_VerifyOwnerCert(struct ComPublicKey* record);
int OwnerTrust_VerifyShareMailCert(struct ComPublicKey* record);
int OwnerTrust_VerifyDeviceCert(struct ComPublicKey* record);
// A share certificate (key type 4) signed by this device's own key, from the
// certificate store or supplied: 0; -1, -2, -3, -5, -6, -7, -9, -11 as above;
// -4 the device id or its public key is not available; -8 expired (end in
// seconds, already expired in its last second).
int OwnerTrust_VerifyShareCert(struct ComPublicKey* record);
int OwnerTrust_VerifyShareCertWith(struct ComPublicKey* record, struct ComPublicKey* deviceKey);
// 1 when both hold a key, the same uuid, mail and RSA public key; else 0.
int OwnerTrust_CertMatchesPending(struct ComPublicKey* certificate, struct ComPublicKey* pending);
int OwnerTrust_Key_IsOwnerType(uint8_t keyType);
// Intake of an owner key an enrolling app offers, into out (initialised by the
// caller, who owns the filled record): 0; -1 NULL, length 0 or no key; -2 does
// not parse; -3 record version below 3; -8 not owner-class; -4 signed while not
// allowed; -5 no mail; -6 below 2048 bits; -7 empty or the master's uuid. A
// refused record keeps no key.
int OwnerTrust_Key_ParseOwnerKey(struct ComPublicKey* out, const uint8_t* bytes, int length, int allowSigned);
int OwnerTrust_Key_ParseUnsignedOwnerKey(struct ComPublicKey* out, const uint8_t* bytes, int length);
// -1 NULL or no room, else ComPublicKey_ToBytes.
int OwnerTrust_Key_ToBlob(struct ComPublicKey* record, uint8_t* out, int capacity);
// Tests: the wall clock (ms since 1970) of the expiry checks (NULL: the system's).
void OwnerTrust_SetWallClock(uint64_t (*clock)(void));
// 0 and the summary; -1 NULL or fewer than 5 bytes; -2 version; -3 body length;
// -4 CRC; -10 a field runs past the body; -11 a version-3 mail over 64 characters.
int OwnerTrust_Key_Peek(const uint8_t* bytes, int length, OwnerTrustKeySummary* out);
// -1 NULL or length 0 or less, else ComPublicKey_FromBytes (consumed length or its error).
int OwnerTrust_Key_FromBlob(struct ComPublicKey* out, const uint8_t* bytes, int length);
// The RSA key an owner's signatures are verified against (owned by the pin
// table, use at once), NULL when the uuid is no owner or no key is usable.
struct ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t uuid[16]);
// Empties the pin table (every change of an owner's key material).
void OwnerTrust_Authorize_InvalidatePin(void);
int OwnerTrust_CloudSync_GetDeniedCerts(void);

// --- shares ----------------------------------------------------------------------
int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size);
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t uuid[16]);
// 1 when the signer may list and read through a live grant (flag must be 0).
int OwnerTrust_Share_ResolveForAuthorize(const uint8_t uuid[16], int flag);
// Forgets the share table and cache (every change of the record).
void OwnerTrust_Share_Invalidate(void);
// 0 when flag is non-zero, else the live-share test.
int OwnerTrust_Share_Authorizes(const uint8_t uuid[16], int flag);

// --- ACL texts ------------------------------------------------------------------------
// Entry reader: the position after the entry delivered (subject uuid and five
// slots with a NUL), NULL when no further well-formed entry follows.
const char* Rights_GetNext(const char* text, struct uuid* subject, char slots[6]);
// RIGHTS_DENIED, RIGHTS_NOT_MENTIONED or RIGHTS_GRANTED for the signer (or the
// wildcard subject) and the permission index.
int Rights_Match(const uint8_t signer[16], const char* acl, int permission);
// The same with the signer's lower-case uuid text.
int Rights_MatchText(const char* signerText, const char* acl, int permission);
// Number of entries of the subject removed (textual match); 0 for NULL arguments.
int Rights_Remove(char* acl, const char* subject);
// Replaces the subject's entries by "subject#slots;" at the end: 0, -1 NULL or no room.
int Rights_Set(char* acl, size_t size, const char* subject, const char* slots);

// A new canonical text (caller frees with WAllocator_Free); 0, -1 malformed slot
// or NULL out, -2 input of 1024 characters or more, -3 out of memory.
int OwnerTrust_Rights_Canonicalize(const char* text, char** out);
// Root ACL: 0, -1 malformed, -2 too long, -3 not stored (the old one stays).
int OwnerTrust_Rights_SetString(const char* text);
// The root ACL (owned by the record, valid until it changes), NULL when none.
const char* OwnerTrust_Rights_RootAcl(void);
// 0; -1 NULL buffer or size 0 or less; -2 does not fit.
int OwnerTrust_Rights_GetString(char* buffer, int size);
const char* OwnerTrust_Rights_GroupName(int index);  // 0 "devices", 1 "services"
int OwnerTrust_Rights_GroupFromName(const char* name, int* group);
// The group's canonical ACL, NULL when empty or a bad index. A group whose
// stored ACL could not be read answers an ACL that refuses every signer.
const char* OwnerTrust_Rights_GroupAcl(int index);
// Stores a canonical group ACL (NULL or empty clears it): 0, -1 bad group,
// -3 not stored (the old one stays in force).
int OwnerTrust_Rights_SetGroupAcl(int group, const char* canonical);
void OwnerTrust_Rights_GroupsDispose(void);
// Disposes the groups and removes "rights.groups.json".
void OwnerTrust_Rights_GroupsReset(void);
// 1 when flag is 0, the uuid is not empty and the root ACL alone grants it a permission.
int OwnerTrust_Rights_Authorizes(const uint8_t uuid[16], int flag);

// --- rights chains and the gate ----------------------------------------------------
void OwnerTrust_RightsChain_Make(RightsChain* chain, const char* objectAcl, const char* parentAcl, char kind,
                                 const char* name, const char* subName);
// The root ACL only: kind 'X' with the channel name, else 'R'.
void OwnerTrust_RightsChain_Root(RightsChain* chain, const char* channel);
void OwnerTrust_RightsChain_Insert(RightsChain* chain, const char* acl);
// RIGHTS_DENIED, _NOT_MENTIONED or _GRANTED over the chain (NULL: not mentioned).
int OwnerTrust_Rights_MatchChain(const uint8_t signer[16], int permission, const RightsChain* chain);
// 1 allowed, 0 refused (refusals logged at most once a second).
int OwnerTrust_AuthorizeMessage(const struct ComMessage* message, int scope);
int OwnerTrust_AuthorizeMessageOp(const struct ComMessage* message, int permission, const RightsChain* chain);
// The same decision without the denial log (filters listings).
int OwnerTrust_AuthorizeMessageOpQuiet(const struct ComMessage* message, int permission, const RightsChain* chain);
int OwnerTrust_AuthorizeMessageRoot(const struct ComMessage* message, int permission, const char* channel);
int OwnerTrust_IsAdminMessage(const struct ComMessage* message);
// 0 allowed, -403 refused. Rights only: whether the request arrived decrypted
// is for the session that took it to check first (its handler answers -403 too).
int OwnerTrust_GateChannelMethod(const struct ComMessage* message, const char* method,
                                 const OwnerTrust_MethodLevel* table, const char* channel);
// Methods that only a verified owner may use, whatever the rights chain says
// (the remote shell's "run", the software update's "start" and the like): 0 when
// OwnerTrust_IsAdminMessage passes, else -403 and a WRN line under the caller's
// tag naming the channel, the method, the sender (src) and the verified signer.
int OwnerTrust_GateOwnerMethod(const struct ComMessage* message, const char* tag, const char* channel,
                               const char* method);

// --- setup code and enrolment -------------------------------------------------------
// (The verifier, its file and the PAKE session: OwnerTrustPasscode.h.)
// 1 when the text is exactly 16 characters of the alphabet (no normalising).
int OwnerTrust_Passcode_IsCanonical(const char* text);
// Arms the session verifier from a code in any form that normalises, with a
// fresh 16-byte salt: 0; -1 NULL, fewer than 10000 iterations or a code that
// does not normalise; -5 no random salt; else the derivation's or arming's error.
int OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations);
// Wipes the session verifier; the file verifier counts again.
void OwnerTrust_Passcode_DisarmSessionVerifier(void);
// 0; -1 bad code, -2 MTU refused, -3 no cloud client or network, -4 session not opened.
int OwnerTrust_EnrollSession_Open(const char* code);
void OwnerTrust_EnrollSession_Close(void);
int OwnerTrust_EnrollSession_IsOpen(void);
void OwnerTrust_EnrollSession_Work(uint64_t now);
int OwnerTrust_EnrollSession_HoldPredicate(void* context);

// Tests: the monotonic clock of the denial log (NULL: the system's).
void OwnerTrust_SetClock(uint64_t (*clock)(void));
// Tests: disposes the record and forgets the registered module, the window
// settings and the denial-log state.
void OwnerTrust_ResetForTests(void);
