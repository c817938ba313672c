#include "UDP/UDPEndpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"
#include "vOvi/vOviLink.h"

static const char* Tag(const UDPEndpoint* e) { return e->broadcast ? "UDPBroadcast" : "UDPMulticast"; }

static void CloseFd(int32_t* fd) {
  if (*fd >= 0) {
    StateMachineWorker_Unwatch(*fd);
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
  }
  *fd = -1;
}

static void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

static void Address(struct sockaddr_in* a, uint32_t hostOrder, uint16_t port) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(hostOrder);
  a->sin_port = htons(port);
}

int UDPEndpoint_Initialize(UDPEndpoint* e, const char* address, uint16_t port, uint8_t broadcast) {
  if (e == NULL) return -1;
  memset(e, 0, sizeof *e);
  e->receiveFd = -1;
  e->sendFd = -1;
  e->broadcast = broadcast;
  e->port = port;
  struct in_addr group;
  memset(&group, 0, sizeof group);
  if (!broadcast) {
    if (address == NULL || inet_pton(AF_INET, address, &group) != 1) return -1;
  }
  const char* text = address != NULL ? address : "";
  if (wString_Initialize(&e->address, (uint32_t)strlen(text) + 1) != 0) return -1;
  wString_Set(&e->address, text);
  if (broadcast) {
    Address(&e->bindAddress, INADDR_BROADCAST, port);
    Address(&e->destination, INADDR_BROADCAST, port);
  } else {
    Address(&e->bindAddress, INADDR_ANY, port);
    Address(&e->destination, ntohl(group.s_addr), port);
  }
  e->state = UDPENDPOINT_STATE_START;
  return 0;
}

int UDPEndpoint_InitializeTask(UDPEndpoint* e, const char* address, uint16_t port, uint8_t broadcast,
                               StateMachineTaskWork work) {
  int r = UDPEndpoint_Initialize(e, address, port, broadcast);
  if (r != 0) return r;
  e->task = StateMachineWorker_CreateTask(e, work, Tag(e), "");
  if (e->task == NULL) {
    UDPEndpoint_Dispose(e);
    return -3;
  }
  return 0;
}

int UDPEndpoint_InitializeTaskPtr(const char* address, uint16_t port, uint8_t broadcast, StateMachineTaskWork work,
                                  UDPEndpoint** out) {
  if (out == NULL) return -2;
  UDPEndpoint* e = (UDPEndpoint*)WAllocator_Alloc(sizeof(UDPEndpoint));
  if (e == NULL) return -1;
  if (UDPEndpoint_InitializeTask(e, address, port, broadcast, work) != 0) {
    // The initialiser left nothing behind; the record goes back once, here.
    WAllocator_Free(e);
    return -2;
  }
  *out = e;
  return 0;
}

int UDPEndpoint_GetMaxSize(void* context, ComMessage* message) {
  UDPEndpoint* e = (UDPEndpoint*)context;
  if (e != NULL && e->lower.GetMaxSize != NULL) return e->lower.GetMaxSize(e->lower.context, message);
  return UDPENDPOINT_MAX_BODY;
}

int UDPEndpoint_HandlePacket(UDPEndpoint* e, uint8_t* body, uint16_t length, uint64_t now) {
  if (e == NULL || e->upper.MessageReceived == NULL) return 0;
  // The body is handed up in place; message and body are valid only during the call.
  ComMessage m;
  ComMessage_Clear(&m);
  m.state = ComMessage_State_RECEIVED;
  m.time = now;
  Buffer_Set(&m.body, body, length);
  Buffer_ForwardWrite(&m.body, length);
  return e->upper.MessageReceived(e->upper.context, &m, now);
}

static int Fail(UDPEndpoint* e, int step, int saveErrno) {
  e->errorStep = step;
  if (saveErrno) e->errorNumber = errno;
  e->state = UDPENDPOINT_STATE_ERROR;
  return -1;
}

static int OpenReceive(UDPEndpoint* e) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(e, UDPENDPOINT_ERROR_RECEIVE_SOCKET, 0);
  e->receiveFd = fd;
  SetNonBlocking(fd);
  int one = 1;
  int option = e->broadcast ? SO_BROADCAST : SO_REUSEADDR;
  if (setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) != 0) return Fail(e, UDPENDPOINT_ERROR_OPTION, 1);
  if (bind(fd, (const struct sockaddr*)&e->bindAddress, sizeof e->bindAddress) != 0)
    return Fail(e, UDPENDPOINT_ERROR_BIND, 1);
  if (!e->broadcast) {
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr = e->destination.sin_addr;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return Fail(e, UDPENDPOINT_ERROR_JOIN, 1);
  }
  return 0;
}

static int OpenSend(UDPEndpoint* e) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(e, UDPENDPOINT_ERROR_SEND_SOCKET, 1);
  e->sendFd = fd;
  SetNonBlocking(fd);
  int one = 1;
  if (e->broadcast) {
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
      return Fail(e, UDPENDPOINT_ERROR_SEND_SOCKET, 1);
  } else {
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return 0;
}

static uint16_t GetU16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Receives and checks one datagram; a good frame's body goes up.
static void Receive(UDPEndpoint* e, uint64_t now) {
  uint8_t datagram[UDPENDPOINT_DATAGRAM_SIZE];
  if (!StateMachineWorker_ReadReady(e->receiveFd)) return;
  // MSG_TRUNC gives the datagram's real length, so that a longer one is not
  // mistaken for the frame in its first 507 bytes.
  ssize_t n = recv(e->receiveFd, datagram, sizeof datagram, MSG_TRUNC);
  if (n < 0) return;
  if (n == 0 && e->broadcast) return;
  const char* tag = Tag(e);
  if (n < VOVILINK_HEADER_SIZE) {
    NLOG(NLOG_ERR, tag, "Read size error (%i)!", (int)n);
    return;
  }
  if (datagram[0] != VOVILINK_KIND_DATA) {
    NLOG(NLOG_ERR, tag, "Preamble error!");
    return;
  }
  if (GetU16(datagram + 3) != crc16(VOVILINK_CRC_INIT, datagram, 3)) {
    NLOG(NLOG_ERR, tag, "CRC_HEADER ERROR!");
    return;
  }
  uint16_t length = GetU16(datagram + 1);
  ssize_t expected = length == 0 ? VOVILINK_HEADER_SIZE : (ssize_t)length + VOVILINK_HEADER_SIZE + 2;
  if (length > VOVILINK_MAX_BODY || n != expected) {
    NLOG(NLOG_ERR, tag, "Size error!");
    return;
  }
  if (length > 0 &&
      GetU16(datagram + VOVILINK_HEADER_SIZE + length) != crc16(VOVILINK_CRC_INIT, datagram + VOVILINK_HEADER_SIZE, length)) {
    NLOG(NLOG_ERR, tag, "CRC_BODY ERROR!");
    return;
  }
  UDPEndpoint_HandlePacket(e, datagram + VOVILINK_HEADER_SIZE, length, now);
}

// Pulls one message from above and sends it as one datagram.
static void Send(UDPEndpoint* e, uint64_t now) {
  if (e->upper.NextMessage == NULL) return;
  vOviLinkBuffer frame;
  vOviLink_ResetBuffer(&frame);
  uint8_t* area = frame.frame + VOVILINK_HEADER_SIZE;
  ComMessage m;
  ComMessage_Clear(&m);
  m.proto = ComMessage_ProtoType_VOVI;
  Buffer_Set(&m.body, area, VOVILINK_MAX_BODY);
  if (e->upper.NextMessage(e->upper.context, &m, now) != 1) return;
  uint32_t length = m.body.length;
  if (length > VOVILINK_MAX_BODY) return;
  if (m.body.data != area && length > 0) memmove(area, m.body.data, length);
  frame.length = (uint16_t)length;
  vOviLink_PrepareBuffer(&frame, VOVILINK_KIND_DATA);
  if (frame.length == 0) return;
  ssize_t sent = sendto(e->sendFd, frame.frame, frame.length, MSG_NOSIGNAL,
                        (const struct sockaddr*)&e->destination, sizeof e->destination);
  // A send that fails outright loses the message; a short one is an error.
  if (sent >= 0 && sent != (ssize_t)frame.length) e->state = UDPENDPOINT_STATE_ERROR;
}

void UDPEndpoint_Work(UDPEndpoint* e, uint64_t now) {
  if (e == NULL) return;
  switch (e->state) {
    case UDPENDPOINT_STATE_START:
      e->state = UDPENDPOINT_STATE_OPEN_RECEIVE;
      break;
    case UDPENDPOINT_STATE_OPEN_RECEIVE:
      if (e->receiveFd >= 0) {
        e->state = UDPENDPOINT_STATE_CLOSE;
        break;
      }
      if (OpenReceive(e) == 0) e->state = UDPENDPOINT_STATE_OPEN_SEND;
      break;
    case UDPENDPOINT_STATE_OPEN_SEND:
      if (e->sendFd >= 0) {
        e->state = UDPENDPOINT_STATE_CLOSE;
        break;
      }
      if (OpenSend(e) == 0) e->state = UDPENDPOINT_STATE_RECEIVE;
      break;
    case UDPENDPOINT_STATE_RECEIVE:
      Receive(e, now);
      e->state = UDPENDPOINT_STATE_SEND;
      break;
    case UDPENDPOINT_STATE_SEND:
      Send(e, now);
      if (e->state == UDPENDPOINT_STATE_SEND) e->state = UDPENDPOINT_STATE_RECEIVE;
      break;
    case UDPENDPOINT_STATE_ERROR:
      NLOG(NLOG_ERR, Tag(e), e->broadcast ? "UDPBroadcast_State_Error: %i (%s)" : "UDPMulticast_State_Error: %i (%s)",
           e->errorStep, strerror(e->errorNumber));
      e->retryTime = now + (e->broadcast ? UDPBROADCAST_RETRY_MS : UDPMULTICAST_RETRY_MS);
      e->state = UDPENDPOINT_STATE_WAIT;
      break;
    case UDPENDPOINT_STATE_WAIT:
      if (now >= e->retryTime) e->state = UDPENDPOINT_STATE_CLOSE;
      break;
    case UDPENDPOINT_STATE_CLOSE:
      CloseFd(&e->receiveFd);
      CloseFd(&e->sendFd);
      e->state = UDPENDPOINT_STATE_START;
      break;
    default:
      e->state = UDPENDPOINT_STATE_ERROR;
      break;
  }
}

void UDPEndpoint_Dispose(UDPEndpoint* e) {
  if (e == NULL) return;
  CloseFd(&e->receiveFd);
  CloseFd(&e->sendFd);
  if (e->task != NULL) StateMachineWorker_DeleteTask(e->task);
  e->task = NULL;
  wString_Dispose(&e->address);
}

void UDPEndpoint_DisposePtr(UDPEndpoint** e) {
  if (e == NULL || *e == NULL) return;
  UDPEndpoint_Dispose(*e);
  WAllocator_Free(*e);
  *e = NULL;
}
