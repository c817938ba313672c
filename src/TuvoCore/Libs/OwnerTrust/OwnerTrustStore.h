#pragma once
// The ownership record's file "/etc/tuvo/owner.trust", written so that a power
// cut at any moment leaves a readable record: every save writes the whole
// record to "owner.trust.tmp" and syncs it, keeps the previous primary as
// "owner.trust.bak" and renames the new one into place. Each record carries a
// sequence number; at start-up the newest valid one of the three files wins
// and the store repairs itself from it.
//
// File (big-endian): "OTR1", version (writes 2 or 3), state, 2 reserved,
// sequence (8), first owner's uuid (16), K, C, M, S, [R from version 2], [N and
// a reserved byte in version 3]; then the first owner's key blob (K), its
// certificate blob (C), the module state (M, written 64), the shares region
// (S), the rights region (R); in version 3 one entry per further owner
// (reserved 0, state, L (2), L blob bytes); last the CRC16 (initial value
// 0x5A5A) of every byte from offset 4 up to it. 42 to 16384 bytes.
// Log tag: "OwnerTrust".
#include <cstddef>
#include <cstdint>

#include "OwnerTrust/OwnerTrust.h"

#define OWNERTRUST_STORE_PATH "/etc/tuvo/owner.trust"
#define OWNERTRUST_STORE_BACKUP_PATH "/etc/tuvo/owner.trust.bak"
#define OWNERTRUST_STORE_SCRATCH_PATH "/etc/tuvo/owner.trust.tmp"
#define OWNERTRUST_STORE_MIN 42
#define OWNERTRUST_STORE_MAX 16384
#define OWNERTRUST_STORE_CRC_INIT 0x5A5A

typedef struct OwnerTrustStoreOwner {
  uint8_t state;  // 1 pending, 2 verified
  const uint8_t* blob;
  uint32_t length;
} OwnerTrustStoreOwner;

// The record as exchanged with the ownership record. Blobs and regions are
// views: into the caller's memory for a save, into the load buffer after a load.
typedef struct OwnerTrustStoreRecord {
  uint8_t state;
  uint64_t sequence;
  uint8_t ownerUuid[16];
  const uint8_t* keyBlob;
  uint32_t keyLength;
  const uint8_t* certBlob;
  uint32_t certLength;
  uint8_t moduleState[OWNERTRUST_MODULE_STATE_SIZE];
  const uint8_t* shares;
  uint32_t sharesLength;
  const uint8_t* rights;
  uint32_t rightsLength;
  uint8_t ownerCount;
  uint8_t firstState;
  const uint8_t* firstBlob;  // the first owner's authorizing blob
  uint32_t firstLength;
  OwnerTrustStoreOwner owners[OWNERTRUST_OWNERS_MAX - 1];  // owners 2 to 8
} OwnerTrustStoreRecord;

// Writes the record with the next sequence number (record->sequence takes it):
// 0; -1 NULL; -2 refused by the size rules; -3 no memory; -4 serialisation
// failed or its bytes do not read back as the record (nothing written); -5 the scratch file was not written completely; -6 the primary could
// not become the backup; -7 the scratch file could not become the primary.
int OwnerTrust_Store_Save(OwnerTrustStoreRecord* record);
// 0 with the newest valid record, its views into *buffer (release with
// OwnerTrust_Store_DisposeBuffer); 1 no file holds a valid record; -1 NULL
// arguments; -2 / -3 a buffer could not be allocated.
int OwnerTrust_Store_Load(OwnerTrustStoreRecord* out, uint8_t** buffer);
void OwnerTrust_Store_DisposeBuffer(uint8_t* buffer);
// A fresh Unowned record through OwnerTrust_Store_Save; its result.
int OwnerTrust_Store_Reset(void);
void OwnerTrust_Store_RecordDefault(OwnerTrustStoreRecord* record);
// The record size; -1 NULL; -2 key blob, -3 certificate blob, -5 rights region
// over 1024; -20 more than 8 owners; -21 owners while Unowned; for each further
// owner -22 state, -23 blob missing or of a bad length, -24 a blob that does not
// peek, -25 not a version-3 owner-class key with a uuid, -26 a repeated uuid;
// -4 a total above 16384.
int OwnerTrust_Store_RecordSize(const OwnerTrustStoreRecord* record);
// The size written; -1 NULL; -2 size rules; -3 capacity too small; -4 state
// above 2; -5 a length without bytes; -6 written length differs from the size.
int OwnerTrust_Store_Serialize(const OwnerTrustStoreRecord* record, uint8_t* out, int capacity);
// 0; -1 NULL; -2 size; -3 magic; -4 version; -5 state; -6 M over 64; -7 K or C
// over 1024; -10 R over 1024; -8 the lengths do not add up to the size; -9 CRC;
// version 3: -12 N over 8, -13 N and state disagree (or the owners' state does
// not match the header), -14 no first-owner blob, -15 no first-owner uuid,
// -16 an entry runs into the CRC, -17 reserved byte, -18 entry state, -19 L,
// -24 to -26 as for RecordSize.
int OwnerTrust_Store_Deserialize(OwnerTrustStoreRecord* out, const uint8_t* bytes, int size);
