#pragma once
// What the share parts (grants, recipients' keys, the share channel) share
// among themselves.
#include <cstdint>

#include "OwnerTrust/OwnerTrustShare.h"

typedef struct ShareTable {
  uint8_t loaded;
  uint32_t epoch;
  int count;
  int tombCount;
  OwnerTrustShareGrant grants[OWNERTRUST_SHARES_MAX];
  uint8_t tombstones[OWNERTRUST_TOMBSTONES_MAX][16];
  uint32_t length;  // of the region it was loaded from
  uint16_t crc;
} ShareTable;

// Little-endian fields of grants, revocations, transfers and the region.
inline void OwnerTrust_PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint64_t OwnerTrust_GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// The table, loaded from the record when that changed.
ShareTable* OwnerTrust_Share_Table(void);
// Writes a changed copy through the record; 0 or -15 (nothing changed).
int OwnerTrust_Share_Commit(const ShareTable* copy);
int OwnerTrust_Share_IsTombstoned(const ShareTable* t, const uint8_t id[16]);
int OwnerTrust_Share_FindGrant(const ShareTable* t, const uint8_t id[16]);
int OwnerTrust_Share_IsLive(const ShareTable* t, const OwnerTrustShareGrant* g);
// The first live grant naming the recipient uuid, NULL when none.
const OwnerTrustShareGrant* OwnerTrust_Share_LiveFor(const uint8_t recipient[16]);
// The grant checks of install and registration: 0 or the failing code.
int OwnerTrust_Share_Validate(const OwnerTrustShareGrant* g);
// 0 no expiry or not reached; -9 the wall clock is not set; -8 reached.
int OwnerTrust_Share_ExpiryCheck(uint64_t expiresAt);
int OwnerTrust_Share_DeviceUuid(uint8_t out[16]);
// Writes a 65-byte mail field of a grant or transfer: the received field while
// it holds the mail's text, else the text zero-padded.
void OwnerTrust_Share_PutMailField(uint8_t out[65], const char* mail, const uint8_t received[65]);
