#pragma once
// Local enrolment: the protocol an enrolling app speaks with the controller,
// its sealed requests, and the rendezvous that carries it on a temporary
// cloud network named after the setup code.
//
// Every message's method is a STRING naming it; its body is a version byte 1
// and the payload. Three clear steps run the SPAKE2+ exchange against the
// passcode verifier ("OtParams" -> "OtParamsRsp", "OtPake1" -> "OtPake2",
// "OtPake3" -> "OtStatus"); then every request and reply is a sealed frame:
// counter (8, big-endian) || AES-128-CCM ciphertext || tag (16), the nonce
// the direction (1 from the app, 2 to it), the counter and four zero bytes,
// the message name the additional data; the session key's first half opens
// frames from the app, its second half seals frames to it. Frames that do not
// fit the carrier move as "OtSeg" segments of 445 bytes (2 to 5 of them,
// 2048 bytes at most) of name length || name || sealed frame.
//
// One pending reply at a time; the carrier collects it with
// OwnerTrust_Enrollment_NextMessage. Key material, plaintexts and every
// scratch buffer are wiped before they are freed or reused.
// Log tag: "OwnerTrust".
#include <cstdint>

struct ComMessage;

#define OWNERTRUST_ENROLL_MTU_DEFAULT 448
#define OWNERTRUST_ENROLL_MTU_MIN 448
#define OWNERTRUST_ENROLL_MTU_MAX 4096
#define OWNERTRUST_ENROLL_SEGMENT_SIZE 445       // a 448-byte MTU less version, index and count
#define OWNERTRUST_ENROLL_SEGMENT_CONTENT_MAX 2048
#define OWNERTRUST_ENROLL_IDLE_MS 60000
#define OWNERTRUST_ENROLL_BACKOFF_FIRST_MS 10000  // doubles per failure ...
#define OWNERTRUST_ENROLL_BACKOFF_MAX_MS 300000   // ... up to five minutes
#define OWNERTRUST_ENROLL_SEAL_OVERHEAD 24        // counter and tag
#define OWNERTRUST_ENROLL_NAME_MAX 15
// The owner-proof transcript starts with this label (the app uses the same).
#define OWNERTRUST_OWNER_PROOF_LABEL "TuvoController owner proof label 1"
#define OWNERTRUST_OWNER_PROOF_LABEL_SIZE 34

// Protocol states.
enum {
  OWNERTRUST_ENROLL_IDLE = 0,
  OWNERTRUST_ENROLL_PARAMS_SENT = 1,
  OWNERTRUST_ENROLL_PAKE_SENT = 2,
  OWNERTRUST_ENROLL_SECURED = 3,
  OWNERTRUST_ENROLL_CLAIMED = 4,  // a claim answered on a single-owner module
  OWNERTRUST_ENROLL_FAILED = 5,
};

// "OtStatus" codes.
enum {
  OWNERTRUST_ENROLL_STATUS_CONFIRMED = 0,
  OWNERTRUST_ENROLL_STATUS_PAKE_FAILED = 1,  // a back-off started
  OWNERTRUST_ENROLL_STATUS_BACKING_OFF = 2,
  OWNERTRUST_ENROLL_STATUS_NO_VERIFIER = 3,  // or the PAKE could not begin
};

// --- protocol -------------------------------------------------------------------
// 1 accepted (a step done or a reply queued); 0 not an enrolment message
// (nothing changed); -1 refused (state 5, or a PAKE failure was answered).
int OwnerTrust_Enrollment_MessageReceived(ComMessage* message, void* unused, uint64_t now);
// 1 when method and body (which wraps the carrier's frame buffer) hold the
// next outbound message; 0 nothing to send.
int OwnerTrust_Enrollment_NextMessage(ComMessage* message, void* unused, uint64_t now);
// 0; -1 the transmit slot cannot be allocated.
int OwnerTrust_Enrollment_Init(void);
// Wipes secrets and buffers; state 0. Failure count and back-off stay.
void OwnerTrust_Enrollment_Reset(void);
// 1 when the state is neither 0 nor 5.
int OwnerTrust_Enrollment_SessionActive(void);
int OwnerTrust_Enrollment_State(void);
// 0 (the context is kept only with a function).
int OwnerTrust_Enrollment_SetTransportPredicate(int (*predicate)(void* context), void* context);
// 0; -1 outside 448..4096; -2 while a session is active; -3 no memory.
int OwnerTrust_Enrollment_SetMtu(int size);
int OwnerTrust_Enrollment_GetMtu(void);
// Tests: also frees the transmit slot, the failure count and the back-off.
void OwnerTrust_Enrollment_ResetForTests(void);

// Which radio role holds the Bluetooth host (1 or 2; 0 nobody).
// 0 held (or already held by that role); -1 bad role or another role holds it.
int TuvoCore_BleRoleAcquire(int role);
void TuvoCore_BleRoleRelease(int role);
int TuvoCore_BleRoleHolder(void);

// --- rendezvous ----------------------------------------------------------------------
// Session "STRING(OwnerTrust)", channel "UI8(0)" on the network whose id is the
// version-5 uuid of the 16 code characters in the namespace below.
#define OWNERTRUST_ENROLL_NAMESPACE "6f1c2a3e-4d5b-4c6a-9e7f-2b3c4d5e6f70"
#define OWNERTRUST_ENROLL_FUNCTION "STRING(OwnerTrust)"
#define OWNERTRUST_ENROLL_CHANNEL "UI8(0)"
#define OWNERTRUST_ENROLL_SESSION_MTU 2048
#define OWNERTRUST_ENROLL_FRAME_SIZE 4097  // version byte and the largest MTU
#define OWNERTRUST_ENROLL_SENDS_PER_STEP 4
#define OWNERTRUST_ENROLL_SEND_TIMEOUT_MS 2000

// 0; -1 NULL or not canonical; -2 the uuid could not be made.
int OwnerTrust_EnrollSession_NetworkIdFromCode(const char* code, uint8_t out[16]);
// (Open, Close, Work, IsOpen and HoldPredicate: OwnerTrust.h.)
// 0 and the id while open; -1 otherwise.
int OwnerTrust_EnrollSession_GetNetworkId(uint8_t out[16]);
// The open flag (the protocol's transport predicate while open).
int OwnerTrust_EnrollSession_TransportPredicate(void* context);
// The session's raw-message handler: 1 when the protocol accepted the message.
int OwnerTrust_EnrollSession_Received(void* context, ComMessage* message, uint64_t now);

// --- attestation (not built: no certificate is held) ----------------------------------
// 0 with the kept certificate (borrowed); -1 NULL outs; -2 none held.
int OwnerTrust_Attest_GetCertBytes(const uint8_t** bytes, int* length);
