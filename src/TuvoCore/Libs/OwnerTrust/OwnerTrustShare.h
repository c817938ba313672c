#pragma once
// Device attestation and shares.
//
// Attestation: the device's own key pair ("/etc/tuvo/certs/<id>.private" and
// ".public"), whose public record the factory replaces by a certificate of the
// vendor master key naming this unit; checked at start-up and kept for the
// enrolling app's "OtAttestReq". The unlocked key also signs share certificates.
//
// Shares: owner-signed grants (416 bytes) and revocations (302 bytes), kept in
// the shares region of the ownership record (16 + 416 G + 16 T bytes; at most
// 8 grants and 16 revoked ids under one share epoch). A live grant lets its
// recipient list and read wherever no ACL names it. A recipient binds its key
// to a grant with a self-signature: a vendor identity certificate is kept as
// submitted, a plain key is signed by this device until the grant ends.
// Integers of grants, revocations and the region are little-endian.
// Log tag: "OwnerTrust".
#include <cstddef>
#include <cstdint>

#include <jansson.h>

struct ComKey;
struct ComMessage;
struct ComPublicKey;
struct uuid;

#define OWNERTRUST_ATTEST_CERT_MAX 1024
#define OWNERTRUST_ATTEST_LABEL "TUVO-ATTEST-CHAL-1"  // 18 bytes, also the apps'
#define OWNERTRUST_CHALLENGE_MIN 16
#define OWNERTRUST_CHALLENGE_MAX 64

#define OWNERTRUST_GRANT_SIZE 416
#define OWNERTRUST_GRANT_SIGNED 154     // record bytes covered by the signature
#define OWNERTRUST_GRANT_BODY_SIZE 169  // label + signed bytes
#define OWNERTRUST_GRANT_LABEL "TUVO-SHARE-GRNT"  // 15 bytes, also the apps'
#define OWNERTRUST_REVOKE_SIZE 302
#define OWNERTRUST_REVOKE_SIGNED 45
#define OWNERTRUST_REVOKE_BODY_SIZE 61
#define OWNERTRUST_REVOKE_LABEL "TUVO-SHARE-RVOKE"  // 16 bytes, also the apps'
#define OWNERTRUST_SHARES_MAX 8
#define OWNERTRUST_TOMBSTONES_MAX 16
#define OWNERTRUST_SHARES_REGION_MAX 3600
#define OWNERTRUST_TRANSFER_FIXED 389  // a transfer record without its key blob
#define OWNERTRUST_TRANSFER_KEY_MAX 1024
#define OWNERTRUST_TRANSFER_LABEL "TUVO-OWNER-XFR"  // 14 bytes, also the apps'
// A recipient may enrol within 7 days of the grant's issue.
#define OWNERTRUST_INVITE_WINDOW_S 604800ull

typedef struct OwnerTrustShareGrant {
  uint8_t version;
  uint8_t grantId[16];
  char grantIdText[37];
  uint32_t epoch;
  uint8_t device[16];
  uint8_t recipient[16];  // all zero: an invite by mail
  char mail[65];
  uint8_t pin[16];  // MD5 of the recipient's key record; all zero = not pinned
  uint32_t scope;   // 1..3; 2 is never live
  uint64_t issuedAt;   // s since 1970
  uint64_t expiresAt;  // s since 1970, 0 = never
  uint32_t signatureType;  // 1: 128 bytes, 2: 256 bytes
  uint8_t signature[256];
  // The bytes no field carries, as received (the mail field after its text,
  // the reserved tail), so that the record is signed-checked and stored as
  // it came; zero for a grant made from its fields.
  uint8_t mailField[65];
  uint8_t reserved[5];
} OwnerTrustShareGrant;

typedef struct OwnerTrustShareRevoke {
  uint8_t version;
  uint8_t device[16];
  uint8_t grantId[16];  // all zero: revoke all, epoch = the new epoch
  uint32_t epoch;
  uint64_t issuedAt;
  uint32_t signatureType;
  uint8_t signature[256];
} OwnerTrustShareRevoke;

// Owner key rotation record.
typedef struct OwnerTrustTransfer {
  uint8_t version;
  uint8_t device[16];
  uint8_t secondOwner[16];  // signed, not compared
  uint8_t newOwnerId[16];
  char newOwnerMail[65];
  uint16_t keyLength;
  uint8_t key[OWNERTRUST_TRANSFER_KEY_MAX];
  uint64_t issuedAt;
  uint64_t expiresAt;  // s since 1970, 0 = never
  uint32_t signatureType;
  uint8_t signature[256];
  uint8_t mailField[65];  // the mail field as received, as for grants
} OwnerTrustTransfer;

// --- attestation -------------------------------------------------------------------
// 0 key unlocked and certificate passed; -7 key; -2 certificate missing; -3..-6 refused.
int OwnerTrust_Attest_Initialize(void);
// 0 with the borrowed unlocked key and the device uuid (either may be NULL); -1 both NULL; -7 no key.
int OwnerTrust_Attest_GetDeviceSigner(struct ComKey** key, struct uuid* id);
// 0 with the kept certificate (borrowed); -1 NULL outs; -2 none passed.
int OwnerTrust_Attest_GetCertBytes(const uint8_t** bytes, int* length);
// capacity: in/out. 0; -1 bad arguments; -3 serialisation; -7 no device id or public record.
int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* bytes, int* capacity);
// 0 or the self-check result; -1 length outside 1..1024; -7 not initialised or no
// key; -3..-6 refused (nothing changed); -9 file failure.
int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int length);
// Reads and parses this unit's certificate file into record: 0; -1 NULL; -2 no
// id or no file; -3 bad size, short read or no parse.
int OwnerTrust_Attest_LoadCert(struct ComPublicKey* record);
// size: in/out. 0; -1 length outside 16..64 or size 0 or less; -7 no key; -8 signing failed.
int OwnerTrust_Attest_SignChallenge(const uint8_t* challenge, int length, uint8_t* signature, int* size);
// 0 valid; -1 bad arguments; -8 not valid.
int OwnerTrust_Attest_VerifyChallenge(struct ComPublicKey* devicePublic, const uint8_t device[16],
                                      const uint8_t* challenge, int length, const uint8_t* signature,
                                      int signatureLength);
int OwnerTrust_Attest_IsValid(void);
int OwnerTrust_Attest_SelfCheckResult(void);  // -2 before initialisation
void OwnerTrust_Attest_Dispose(void);

// --- grants and revocations ------------------------------------------------------------
// 0 installed or already present; -1 bad format; -2 other device; -3 scope; -4 no
// verified owner's signature; -5 not Verified; -6 revoked; -7 stale epoch; -8
// expired; -9 clock unset; -10 table full; -12 no owner key; -15 not persisted.
int OwnerTrust_Share_Install(const uint8_t* grant, int length);
// 0; -1 bad format; -5 not owned; -2 other device; -12 no owner key; -4 bad
// signature; -7 stale epoch; -11 tombstones full; -15 not persisted.
int OwnerTrust_Share_Revoke(const uint8_t* revocation, int length);
int OwnerTrust_Share_Count(void);
uint32_t OwnerTrust_Share_GetEpoch(void);
// 0; -1 bad index or NULL.
int OwnerTrust_Share_GetByIndex(int index, OwnerTrustShareGrant* out);
// 1 when a live grant names that recipient uuid.
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t recipient[16]);
// 1 when the signer may list and read through a live grant (flag must be 0).
int OwnerTrust_Share_ResolveForAuthorize(const uint8_t signer[16], int flag);
void OwnerTrust_Share_Invalidate(void);
// Tells the core that access changed, then the change callback.
void OwnerTrust_Share_NotifyChange(void* ignored, int value);
typedef void (*OwnerTrust_ShareChangeCallback)(void* context, int value);
void OwnerTrust_Share_SetChangeCallback(OwnerTrust_ShareChangeCallback callback, void* context);
// 416; -1 bad arguments; -2 internal length error.
int OwnerTrust_Share_SerializeGrant(const OwnerTrustShareGrant* grant, uint8_t* out, int capacity);
// 0; -1 unless exactly 416 bytes.
int OwnerTrust_Share_ParseGrant(OwnerTrustShareGrant* out, const uint8_t* bytes, int length);
// 169; -1 NULL; -2 capacity; -3 serialisation.
int OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant* grant, uint8_t* out, int capacity);
int OwnerTrust_Share_SerializeRevoke(const OwnerTrustShareRevoke* revoke, uint8_t* out, int capacity);
int OwnerTrust_Share_ParseRevoke(OwnerTrustShareRevoke* out, const uint8_t* bytes, int length);
int OwnerTrust_Share_RevokeSignBody(const OwnerTrustShareRevoke* revoke, uint8_t* out, int capacity);

// --- recipients' keys and verified mails -------------------------------------------------
// 0; -1 bad arguments or key; -4 possession proof, identity certificate or key pin;
// -8/-9 identity certificate expired / clock unset; -15 persist or signing;
// -17 no invite; -18 invite older than 7 days; -19 already enrolled; -21 an owner.
int OwnerTrust_Share_Enroll(const uint8_t recipient[16], const uint8_t* key, int keyLength,
                            const uint8_t* signature, int signatureLength);
// Installs the grant (when new) and binds its recipient's key in one step:
// the codes of install and enrolment.
int OwnerTrust_Share_RegisterShare(const uint8_t* grant, int grantLength, const uint8_t* key, int keyLength,
                                   const uint8_t* signature, int signatureLength);
int OwnerTrust_Share_IsEnrolled(const OwnerTrustShareGrant* grant);
// 1 copied; 0 none; -1 bad arguments; -2 does not fit; -3 no memory.
int OwnerTrust_Share_GetVerifiedMail(const OwnerTrustShareGrant* grant, char* out, size_t size);
// 0 and the mails of unexpired grants joined by ';'; -1 bad arguments; -2 does not fit (emptied).
int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size);
int OwnerTrust_Share_HasMailCert(const uint8_t recipient[16]);
// 1 with the next recipient needing a mail certificate; 0 at the end; -1 bad arguments.
int OwnerTrust_Share_NextUnverifiedMail(int* cursor, uint8_t out[16]);
// 0; -1 invalid; -17 no grant or bound key; -4 refused; -15 not saved.
int OwnerTrust_Share_StoreMailCert(struct ComPublicKey* cert);
// Drops the authorization cache only.
void OwnerTrust_Share_DropCache(void);

// --- the share channel "STRING(OwnerTrust)" ------------------------------------------------
// Spawns the channel under the Core session: 0; 1 it exists; else the spawn error.
int OwnerTrust_Share_Initialize(void);
void OwnerTrust_Share_Dispose(void);
// The channel's JSON handler: "share" (cmd install, revoke, enroll,
// registershare, setnetwork, list) and "transfer"; result objects as data.
int OwnerTrust_Share_JSON_Received(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                  uint64_t now);
// The "error" text of a result code: the table's for -1..-22, else "refused".
const char* OwnerTrust_Share_ErrorText(int code);
// A Verified owner rotating its own key: 0 or the refusal code.
int OwnerTrust_Share_Transfer(const uint8_t* record, int length);
// An owner moves the controller to another cloud network (restart after 3 s):
// 0; -403 not an owner's encrypted, signed request; -1 bad id; -22 same network; -15 not stored.
int OwnerTrust_Share_SetNetwork(const struct ComMessage* message, const char* network);
// 389 + n; -1 bad arguments.
int OwnerTrust_Share_SerializeTransfer(const OwnerTrustTransfer* t, uint8_t* out, int capacity);
// 0; -1 shorter than 389; -2 key longer than 1024; -3 length not 389 + n.
int OwnerTrust_Share_ParseTransfer(OwnerTrustTransfer* t, const uint8_t* bytes, int length);
// 146 + n; -1 NULL; -2 capacity; -3 serialisation.
int OwnerTrust_Share_TransferSignBody(const OwnerTrustTransfer* t, uint8_t* out, int capacity);

// --- cloud sync of owner and share certificates ------------------------------------------------
// 0 promoted; -1 Unowned or not Pending; -2 NULL or not a good owner
// certificate; -3 refused (no such owner, no pending key, mismatch); -4 not written.
int OwnerTrust_PromotePendingWithCert(struct ComPublicKey* cert);
void OwnerTrust_CloudSync_Dispose(void);
