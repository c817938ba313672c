#pragma once
// What the enrolment protocol lends its request handlers and nobody else calls.
#include <cstdint>

// Session flags the handlers read and set.
typedef struct OwnerTrustEnrollFlags {
  uint8_t claimHandled;
  uint8_t ownerAdded;
  uint8_t ownerProved;
  uint8_t proofAttempted;
  uint8_t peerSegments;  // the app handles segments
} OwnerTrustEnrollFlags;

OwnerTrustEnrollFlags* OwnerTrust_Enroll_Flags(void);
// The 32-byte session key (valid once keys are ready).
const uint8_t* OwnerTrust_Enroll_SessionKey(void);
void OwnerTrust_Enroll_SetState(int state);
// Largest plaintext one sealed reply may carry.
int OwnerTrust_Enroll_EgressLimit(void);
// Seals and queues a reply: 0; -1 the session failed (state 5).
int OwnerTrust_Enroll_QueueSealed(const char* name, const uint8_t* plain, int length);
// Fails the session: -1.
int OwnerTrust_Enroll_Fail(void);
// The request's handler (name one of the eight sealed requests): 1 answered; -1 failed.
int OwnerTrust_Enroll_Dispatch(const char* name, const uint8_t* plain, int length, uint64_t now);
// 1 when the name is one of the eight sealed requests.
int OwnerTrust_Enroll_IsSealedRequest(const char* name);
