// Cloud sync: asks the auth server ("GetPublicKey") for master-signed
// certificates of Pending owners and for share recipients' mail certificates,
// one request at a time; re-verifies the Verified owners' certificates at
// start-up and once the wall clock is set.
#include <cstdio>
#include <cstring>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"

#define TAG OWNERTRUST_TAG
#define SYNC_FIRST_MS 30000    // after the first pass that finds work
#define SYNC_NEXT_MS 10000     // to the next identity in the same round
#define SYNC_ROUND_MS 900000   // to the next round, and after a failed send
#define SYNC_TIMEOUT_MS 4000
#define SYNC_TRIES 4
#define SYNC_REPLY_MAX 1024

typedef struct CloudSync {
  uint64_t ownerNext;
  int ownerCursor;
  uint64_t shareNext;
  int shareCursor;
  uint8_t sharePolled[16];
  uint8_t inFlight;
  uint8_t* staged;
  int stagedLength;
  uint8_t stagedShare;
  uint8_t deferred;
  uint8_t clearLogged;  // a refused clear reply was logged; the server's own ends the episode
  uint32_t denied;
} CloudSync;

static CloudSync s_Sync;
// Distinct addresses mark what a request asked for.
static uint8_t s_OwnerMark, s_ShareMark;

int OwnerTrust_CloudSync_GetDeniedCerts(void) { return (int)s_Sync.denied; }

void OwnerTrust_CloudSync_KickShareSync(void) {
  s_Sync.shareNext = 0;
  s_Sync.shareCursor = 0;
}

void OwnerTrust_CloudSync_Dispose(void) {
  WAllocator_Free(s_Sync.staged);
  memset(&s_Sync, 0, sizeof s_Sync);
}

static void Unstage(void) {
  WAllocator_Free(s_Sync.staged);
  s_Sync.staged = NULL;
  s_Sync.stagedLength = 0;
}

// --- promotion and boot verification ---------------------------------------------------------

int OwnerTrust_PromotePendingWithCert(ComPublicKey* cert) {
  if (cert == NULL) return -2;
  if (OwnerTrust_GetState() == OWNERTRUST_STATE_UNOWNED) return -1;
  int rc = OwnerTrust_VerifyOwnerCert(cert);
  if (rc != 0) {
    if (rc != -9) NLOG(NLOG_WRN, TAG, "Owner cert rejected by the masterkey chain check: %i", rc);
    return -2;
  }
  int index = OwnerTrust_FindOwner(cert->uuid.data);
  if (index < 0) {
    s_Sync.denied++;
    NLOG(NLOG_WRN, TAG,
         "Refused a masterkey-signed cert for %s: this device is owned by other identities (deniedCerts=%u)",
         cert->uuid.text, (unsigned)s_Sync.denied);
    return -3;
  }
  OwnerTrustOwnerView o;
  if (OwnerTrust_GetOwner(index, &o) != 0 || o.state != OWNERTRUST_STATE_PENDING) return -1;
  ComPublicKey* pending = NULL;
  rc = OwnerTrust_GetOwnerKey(index, &pending);
  if (rc != 0 || pending == NULL) {
    NLOG(NLOG_ERR, TAG, "Pending owner %s has no readable pending key (%i) — refusing to promote", cert->uuid.text,
         rc);
    ComPublicKey_DisposePtr(&pending);
    return -3;
  }
  int match = OwnerTrust_CertMatchesPending(cert, pending);
  ComPublicKey_DisposePtr(&pending);
  if (!match) {
    s_Sync.denied++;
    NLOG(NLOG_WRN, TAG,
         "Refused a masterkey-signed cert for %s: it does not match the pending key of that owner (deniedCerts=%u)",
         cert->uuid.text, (unsigned)s_Sync.denied);
    return -3;
  }
  rc = OwnerTrust_SetVerifiedOwner(cert);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Could not persist the verified owner (%i) — staying Pending, will retry", rc);
    return -4;
  }
  OwnerTrust_Authorize_InvalidatePin();
  OwnerTrust_Share_NotifyChange(NULL, 6);
  return 0;
}

int OwnerTrust_CloudSync_BootVerify(void) {
  if (OwnerTrust_GetState() != OWNERTRUST_STATE_VERIFIED) return 0;
  int downgraded = 0, deferred = 0;
  for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
    OwnerTrustOwnerView o;
    if (OwnerTrust_GetOwner(i, &o) != 0 || o.state != OWNERTRUST_STATE_VERIFIED) continue;
    char text[UUID_TEXT_SIZE];
    uuid_ToString(o.uuid, text);
    ComPublicKey* cert = NULL;
    int rc = OwnerTrust_GetOwnerKey(i, &cert);
    if (rc != 0 || cert == NULL) {
      NLOG(NLOG_ERR, TAG, "Verified owner %s with no readable owner cert (%i) — downgrading to Pending", text, rc);
    } else {
      rc = OwnerTrust_VerifyOwnerCert(cert);
      if (rc == -9) deferred++;
      if (rc != 0 && rc != -9)
        NLOG(NLOG_WRN, TAG,
             "STORED OWNER CERT FOR %s FAILED RE-VERIFICATION AGAINST THE MASTERKEY (%i) — downgrading that owner "
             "to Pending",
             text, rc);
    }
    ComPublicKey_DisposePtr(&cert);
    if (rc != 0 && rc != -9) {
      OwnerTrust_DowngradeOwner(o.uuid);
      downgraded++;
      i = -1;  // the slots may have been rearranged: look again from the start
    }
  }
  OwnerTrust_Authorize_InvalidatePin();
  if (downgraded > 0) {
    s_Sync.deferred = 0;
    ComPublicKey* key = NULL;
    if (OwnerTrust_OwnerCount() > 0 && OwnerTrust_GetPendingKey(&key) != 0)
      NLOG(NLOG_ERR, TAG, "Downgraded but no pending key remains — the device is unusable remotely until a factory reset");
    ComPublicKey_DisposePtr(&key);
    return -1;
  }
  if (deferred > 0) {
    s_Sync.deferred = 1;
    return -2;
  }
  s_Sync.deferred = 0;
  return 1;
}

// --- requests ------------------------------------------------------------------------------------

static int Completed(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  (void)request;
  (void)now;
  if (event == ComMessage_Event_REMOVED) {
    s_Sync.inFlight = 0;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || argument == NULL) return 0;
  s_Sync.inFlight = 0;
  ComMessage* m = (ComMessage*)argument;
  // A key is the server's only when it came over the encrypted session: a
  // plain or undecryptable reply could be anyone's on the route.
  if (!m->cryptography.AES_Decrypted) {
    if (!s_Sync.clearLogged)
      NLOG(NLOG_WRN, TAG, "GetPublicKey: refused a reply that did not come decrypted (%s)",
           m->cryptography.AES_Encrypted ? "undecryptable" : "plain");
    s_Sync.clearLogged = 1;
    return 0;
  }
  s_Sync.clearLogged = 0;
  uint32_t n = m->body.unread;
  const uint8_t* b = (const uint8_t*)Buffer_GetReadPtr(&m->body);
  if (n < 1 || b == NULL) return 0;
  if (b[0] != 1) {
    NLOG(NLOG_WRN, TAG, "GetPublicKey: unknown response version %u", (unsigned)b[0]);
    return 0;
  }
  if (n < 2 || b[1] != 0) return 0;
  uint32_t payload = n - 2;
  if (payload < 1 || payload > SYNC_REPLY_MAX) {
    NLOG(NLOG_WRN, TAG, "GetPublicKey: refusing a %u byte payload", (unsigned)payload);
    return 0;
  }
  uint8_t* copy = (uint8_t*)WAllocator_Alloc(payload);
  if (copy == NULL) return 0;
  memcpy(copy, b + 2, payload);
  Unstage();
  s_Sync.staged = copy;
  s_Sync.stagedLength = (int)payload;
  s_Sync.stagedShare = context == &s_ShareMark;
  return 0;
}

// 0 sent; -1 no session; -2 not sent.
static int Ask(const uint8_t id[16], int share) {
  Auth_Client* client = g_AuthClient;
  if (client == NULL || client->session == NULL) return -1;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(client->session, &client->serverId, ComMessage_Type_Request, "GetPublicKey", -1,
                                &m) != 0 ||
      m == NULL)
    return -2;
  if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, id, 16) != 0 ||
      vOviSession_SendMessage(client->session, m, SYNC_TIMEOUT_MS, SYNC_TRIES, Completed,
                              share ? (void*)&s_ShareMark : (void*)&s_OwnerMark) != 0) {
    vOviSession_DestroyMessage(client->session, m);
    return -2;
  }
  s_Sync.inFlight = 1;
  return 0;
}

static void TakeStaged(void) {
  uint8_t* bytes = s_Sync.staged;
  int length = s_Sync.stagedLength;
  int share = s_Sync.stagedShare;
  s_Sync.staged = NULL;
  s_Sync.stagedLength = 0;
  ComPublicKey record;
  ComPublicKey_Initialize(&record, NULL, 0);
  int rc = OwnerTrust_Key_FromBlob(&record, bytes, length);
  WAllocator_Free(bytes);
  if (rc <= 0) {
    NLOG(NLOG_WRN, TAG, "GetPublicKey: could not parse the returned key (%i)", rc);
  } else if (!share) {
    OwnerTrust_PromotePendingWithCert(&record);
  } else if (memcmp(record.uuid.data, s_Sync.sharePolled, 16) == 0) {
    OwnerTrust_Share_StoreMailCert(&record);
  } else {
    char asked[UUID_TEXT_SIZE];
    uuid_ToString(s_Sync.sharePolled, asked);
    NLOG(NLOG_WRN, TAG, "GetPublicKey: share reply names %s, asked for %s — dropped", record.uuid.text, asked);
  }
  ComPublicKey_Dispose(&record);
}

// The next Pending owner from the cursor on (the cursor moves past it); -1 none.
static int NextPending(int from) {
  for (int i = from; i < OwnerTrust_OwnerCount(); i++) {
    OwnerTrustOwnerView o;
    if (OwnerTrust_GetOwner(i, &o) == 0 && o.state == OWNERTRUST_STATE_PENDING) return i;
  }
  return -1;
}

static void PollOwners(uint64_t now) {
  if (NextPending(0) < 0) {
    s_Sync.ownerNext = 0;
    s_Sync.ownerCursor = 0;
    return;
  }
  if (s_Sync.ownerNext == 0) {
    s_Sync.ownerNext = now + SYNC_FIRST_MS;
    return;
  }
  if (now < s_Sync.ownerNext) return;
  int index = NextPending(s_Sync.ownerCursor);
  if (index < 0) {
    s_Sync.ownerCursor = 0;
    s_Sync.ownerNext = now + SYNC_ROUND_MS;
    return;
  }
  s_Sync.ownerCursor = index + 1;
  OwnerTrustOwnerView o;
  OwnerTrust_GetOwner(index, &o);
  if (Ask(o.uuid, 0) != 0) {
    s_Sync.ownerNext = now + SYNC_ROUND_MS;
  } else if (NextPending(s_Sync.ownerCursor) >= 0) {
    s_Sync.ownerNext = now + SYNC_NEXT_MS;
  } else {
    s_Sync.ownerCursor = 0;
    s_Sync.ownerNext = now + SYNC_ROUND_MS;
  }
}

static void PollShares(uint64_t now) {
  if (OwnerTrust_GetState() != OWNERTRUST_STATE_VERIFIED) {
    s_Sync.shareNext = 0;
    return;
  }
  if (s_Sync.shareNext == 0) {
    s_Sync.shareNext = now + SYNC_FIRST_MS;
    return;
  }
  if (now < s_Sync.shareNext || s_Sync.inFlight) return;
  uint8_t id[16];
  if (OwnerTrust_Share_NextUnverifiedMail(&s_Sync.shareCursor, id) == 1) {
    memcpy(s_Sync.sharePolled, id, 16);
    s_Sync.shareNext = now + (Ask(id, 1) == 0 ? SYNC_NEXT_MS : SYNC_ROUND_MS);
  } else {
    s_Sync.shareCursor = 0;
    s_Sync.shareNext = now + SYNC_ROUND_MS;
  }
}

uint64_t OwnerTrust_CloudSync_Work(uint64_t now) {
  if (s_Sync.deferred && OwnerTrust_GetState() == OWNERTRUST_STATE_VERIFIED && g_SystemTimeMS_IsSet)
    OwnerTrust_CloudSync_BootVerify();
  if (s_Sync.staged != NULL) TakeStaged();
  int state = OwnerTrust_GetState();
  if (state != OWNERTRUST_STATE_PENDING && state != OWNERTRUST_STATE_VERIFIED) {
    s_Sync.ownerNext = 0;
    s_Sync.shareNext = 0;
    s_Sync.ownerCursor = 0;
    return 0;
  }
  if (g_AuthClient == NULL || g_AuthClient->session == NULL) {
    s_Sync.ownerNext = 0;
    s_Sync.shareNext = 0;
    s_Sync.inFlight = 0;
    return 0;
  }
  if (s_Sync.inFlight) return 0;
  PollOwners(now);
  PollShares(now);
  uint64_t next = s_Sync.shareNext;
  if (s_Sync.ownerNext != 0 && (next == 0 || s_Sync.ownerNext < next)) next = s_Sync.ownerNext;
  return next;
}
