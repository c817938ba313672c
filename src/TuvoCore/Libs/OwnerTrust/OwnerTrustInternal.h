#pragma once
// What the parts of the ownership module share among themselves and nobody
// else calls: the record's sequence and retry fields as the store updates them.
#include <cstdint>

#define OWNERTRUST_TAG "OwnerTrust"

// Sequence of the last record written or read.
uint64_t OwnerTrust_Record_Sequence(void);
void OwnerTrust_Record_SetSequence(uint64_t sequence);
// A save went through: takes its sequence and clears the pending retry.
void OwnerTrust_Record_Saved(uint64_t sequence);
// A write that must be retried on the next pass (self-heal of the store).
void OwnerTrust_Record_SchedulePersist(int error);
// 1 for an all-zero uuid (or NULL).
int OwnerTrust_UuidIsEmpty(const uint8_t uuid[16]);
// The blob an owner's signatures are verified against (its certificate while
// verified, else its key), owned by the record; NULL for a bad index.
const uint8_t* OwnerTrust_Record_AuthorizingBlob(int index, uint16_t* length);
// Monotonic ms of the gate and the window (OwnerTrust_SetClock in tests).
uint64_t OwnerTrust_MonotonicNow(void);
// 1 once the core's device id is set (not all zero).
int OwnerTrust_DeviceIdIsSet(void);
// Tests: forgets the denial-log state and the pin table.
void OwnerTrust_Gate_ResetForTests(void);
// Wall clock of the expiry checks, ms since 1970 (OwnerTrust_SetWallClock in tests).
uint64_t OwnerTrust_WallNowMS(void);
// The shares region as the record holds it (NULL, 0 when empty).
void OwnerTrust_GetSharesRegion(const uint8_t** bytes, uint32_t* length);
