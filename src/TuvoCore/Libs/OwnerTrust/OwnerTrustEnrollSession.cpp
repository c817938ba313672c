// The enrolment rendezvous: a temporary cloud network named after the setup
// code, one session on it, and the first app to complete the first protocol
// step bound as the only peer.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustEnroll.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "Uuid/Uuid.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

#define TAG OWNERTRUST_TAG

namespace {

struct Rendezvous {
  uint8_t open;
  uint8_t networkId[16];
  ComValue networkValue;
  CloudClientNetwork* network;
  CloudClientSession* session;
  ComValue boundPeer;
  uint8_t frame[OWNERTRUST_ENROLL_FRAME_SIZE];
  uint8_t inReceive;
  uint8_t closeDeferred;
};

Rendezvous s_R;

vOviSession* Session() { return s_R.session != NULL ? s_R.session->session : NULL; }

void WipeFrame() { explicit_bzero(s_R.frame, sizeof s_R.frame); }

// Up to four queued frames towards the bound peer.
void SendQueued(uint64_t now) {
  vOviSession* session = Session();
  for (int i = 0; i < OWNERTRUST_ENROLL_SENDS_PER_STEP; i++) {
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, s_R.frame, sizeof s_R.frame);
    m.type = ComMessage_Type_UnAck;
    if (OwnerTrust_Enrollment_NextMessage(&m, NULL, now) != 1) return;
    uint32_t length = Buffer_GetWriteAddress(&m.body);
    if (s_R.boundPeer.type == ComValue_Type_NONE || m.method.type != ComValue_Type_STRING || session == NULL) {
      NLOG(NLOG_WRN, TAG, "EnrollSession: a reply with no bound peer was dropped");
      WipeFrame();
      return;
    }
    ComMessage* out = NULL;
    if (vOviSession_CreateMessage(session, &s_R.boundPeer, ComMessage_Type_UnAck, m.method.payload.text, (int)length,
                                  &out) != 0 ||
        out == NULL) {
      NLOG(NLOG_WRN, TAG, "EnrollSession: could not create the outbound message (queue full?)");
      WipeFrame();
      return;
    }
    out->content = ComMessage_Content_RAW;
    if (Buffer_AddBuffer(&out->body, s_R.frame, length) != 0) {
      vOviSession_DestroyMessage(session, out);
      WipeFrame();
      return;
    }
    WipeFrame();
    int limit = session->device != NULL ? vOviTransport_GetMaxSize(session->device->transport, out) : 500;
    // Longer bodies go out segmented by the message stack; give them more tries.
    int retries = (int)length > limit - 12 ? 3 : 1;
    int rc = vOviSession_SendMessage(session, out, OWNERTRUST_ENROLL_SEND_TIMEOUT_MS, retries, NULL, NULL);
    if (rc != 0) {
      NLOG(NLOG_WRN, TAG, "EnrollSession: vOviSession_SendMessage(%s, %i B): %i", m.method.payload.text, (int)length,
           rc);
      vOviSession_DestroyMessage(session, out);
      return;
    }
  }
}

void CloseNow() {
  s_R.closeDeferred = 0;
  if (!s_R.open) return;
  OwnerTrust_Enrollment_Reset();
  OwnerTrust_Enrollment_SetTransportPredicate(NULL, NULL);
  vOviSession* session = Session();
  if (session != NULL) {
    session->context = NULL;
    session->nextMessage = NULL;
    session->messageReceived = NULL;
    session->jsonReceived = NULL;
  }
  WipeFrame();
  ComValue_Clear(&s_R.boundPeer);
  ComValue_Clear(&s_R.networkValue);
  memset(s_R.networkId, 0, sizeof s_R.networkId);
  CloudClientNetwork* network = s_R.network;
  s_R.session = NULL;
  s_R.network = NULL;
  s_R.open = 0;
  // The client disposes the network with its session.
  if (network != NULL) CloudClient_RemoveNetwork(network->client, &network);
}

}  // namespace

int OwnerTrust_EnrollSession_NetworkIdFromCode(const char* code, uint8_t out[16]) {
  if (code == NULL || out == NULL || !OwnerTrust_Passcode_IsCanonical(code)) return -1;
  uuid ns, id;
  if (uuid_Parse(&ns, OWNERTRUST_ENROLL_NAMESPACE) != 0) return -2;
  if (uuid_GenerateV5(&id, ns.data, code, OWNERTRUST_PASSCODE_LENGTH) != 0) return -2;
  memcpy(out, id.data, 16);
  return 0;
}

int OwnerTrust_EnrollSession_Open(const char* code) {
  if (s_R.open) {
    s_R.inReceive = 0;
    CloseNow();
  }
  uint8_t id[16];
  if (OwnerTrust_EnrollSession_NetworkIdFromCode(code, id) != 0) return -1;
  OwnerTrust_Enrollment_Reset();
  if (OwnerTrust_Enrollment_Init() != 0 || OwnerTrust_Enrollment_SetMtu(OWNERTRUST_ENROLL_SESSION_MTU) != 0) {
    NLOG(NLOG_ERR, TAG, "EnrollSession: could not set the session MTU");
    return -2;
  }
  char text[UUID_TEXT_SIZE], value[UUID_TEXT_SIZE + 8];
  uuid_ToString(id, text);
  snprintf(value, sizeof value, "UUID(%s)", text);
  ComValue networkValue;
  if (ComValue_Parse(value, &networkValue) <= 0 || networkValue.type != ComValue_Type_UUID) return -1;
  CloudClientNetwork* network = NULL;
  int rc = CloudClient_GetNetwork(NULL, &networkValue, &network);
  if (rc == 1) rc = CloudClient_NewNetwork(NULL, &networkValue, &network);
  if (rc != 0 || network == NULL) {
    NLOG(NLOG_WRN, TAG, "EnrollSession: no cloud client / could not join the temporary network");
    return -3;
  }
  ComValue function, channel;
  ComValue_Parse(OWNERTRUST_ENROLL_FUNCTION, &function);
  ComValue_Parse(OWNERTRUST_ENROLL_CHANNEL, &channel);
  CloudClientSession* session = NULL;
  if (CloudClientNetwork_OpenSession(network, &function, &channel, NULL, &session) != 0 || session == NULL ||
      session->session == NULL) {
    NLOG(NLOG_ERR, TAG, "EnrollSession: could not open the session");
    CloudClient_RemoveNetwork(network->client, &network);
    return -4;
  }
  vOviSession* s = session->session;
  s->context = NULL;
  s->nextMessage = NULL;
  s->messageReceived = OwnerTrust_EnrollSession_Received;
  s->jsonReceived = NULL;
  WipeFrame();
  ComValue_Clear(&s_R.boundPeer);
  memcpy(s_R.networkId, id, 16);
  s_R.networkValue = networkValue;
  s_R.network = network;
  s_R.session = session;
  s_R.closeDeferred = 0;
  s_R.open = 1;
  OwnerTrust_Enrollment_SetTransportPredicate(OwnerTrust_EnrollSession_TransportPredicate, NULL);
  return 0;
}

void OwnerTrust_EnrollSession_Close(void) {
  // Never under the session's own handler: the next work step closes.
  if (s_R.inReceive) {
    s_R.closeDeferred = 1;
    return;
  }
  CloseNow();
}

void OwnerTrust_EnrollSession_Work(uint64_t now) {
  if (s_R.closeDeferred) {
    // What the last request queued (a claim's answer) still goes out first.
    if (s_R.open && Session() != NULL) SendQueued(now);
    CloseNow();
    return;
  }
  if (!s_R.open || Session() == NULL) return;
  if (!OwnerTrust_UM_IsOpen()) {
    CloseNow();
    return;
  }
  SendQueued(now);
}

int OwnerTrust_EnrollSession_IsOpen(void) { return s_R.open; }

int OwnerTrust_EnrollSession_GetNetworkId(uint8_t out[16]) {
  if (!s_R.open || out == NULL) return -1;
  memcpy(out, s_R.networkId, 16);
  return 0;
}

int OwnerTrust_EnrollSession_HoldPredicate(void* context) {
  (void)context;
  return OwnerTrust_Enrollment_SessionActive();
}

int OwnerTrust_EnrollSession_TransportPredicate(void* context) {
  (void)context;
  return s_R.open;
}

int OwnerTrust_EnrollSession_Received(void* context, ComMessage* message, uint64_t now) {
  (void)context;
  if (!s_R.open || Session() == NULL || message == NULL) return 0;
  if (message->network.type != ComValue_Type_UUID || ComValue_Compare(&message->network, &s_R.networkValue) != 0)
    return 0;
  if (message->src.type != ComValue_Type_UUID) return 0;
  if (!OwnerTrust_UM_IsOpen()) return 0;
  if (s_R.boundPeer.type != ComValue_Type_NONE && ComValue_Compare(&message->src, &s_R.boundPeer) != 0) return 0;
  s_R.inReceive = 1;
  int rc = OwnerTrust_Enrollment_MessageReceived(message, NULL, now);
  s_R.inReceive = 0;
  if (rc == 1 && s_R.boundPeer.type == ComValue_Type_NONE && !s_R.closeDeferred) {
    s_R.boundPeer = message->src;
    vOviSession_SetRemoteID(Session(), &message->src);
  }
  return rc > 0 ? 1 : 0;
}
