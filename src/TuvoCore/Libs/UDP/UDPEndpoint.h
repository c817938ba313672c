#pragma once
// Bottom layer of a vOvi stack over UDP: a worker task that receives framed vOvi
// datagrams (exactly one data frame each) from an IPv4 multicast group or from the
// limited broadcast address, hands each good frame's body up, and sends the next
// message pulled from the layer above framed the same way. UDPMulticast and
// UDPBroadcast share this record and state machine.
#include <netinet/in.h>

#include <cstdint>

#include "StateMachineWorker/StateMachineWorker.h"
#include "vOvi/vOviNeighbour.h"
#include "wString/wString.h"

#define UDPENDPOINT_DATAGRAM_SIZE 507
#define UDPENDPOINT_MAX_BODY 200
#define UDPMULTICAST_RETRY_MS 4000
#define UDPBROADCAST_RETRY_MS 1000

enum {
  UDPENDPOINT_STATE_START = 1,
  UDPENDPOINT_STATE_OPEN_RECEIVE = 2,
  UDPENDPOINT_STATE_OPEN_SEND = 3,
  UDPENDPOINT_STATE_RECEIVE = 4,
  UDPENDPOINT_STATE_SEND = 5,
  UDPENDPOINT_STATE_ERROR = 6,
  UDPENDPOINT_STATE_WAIT = 7,
  UDPENDPOINT_STATE_CLOSE = 8,
};

// Error steps of the state-error log line.
enum {
  UDPENDPOINT_ERROR_SEND_SOCKET = 1,
  UDPENDPOINT_ERROR_JOIN = 3,
  UDPENDPOINT_ERROR_BIND = 4,
  UDPENDPOINT_ERROR_OPTION = 5,
  UDPENDPOINT_ERROR_RECEIVE_SOCKET = 6,
};

typedef struct UDPEndpoint {
  StateMachineTask* task;          // "UDPMulticast" or "UDPBroadcast"
  int32_t state;                   // UDPENDPOINT_STATE_*
  wString address;                 // multicast group (dotted IPv4); a broadcast endpoint keeps the text unused
  uint16_t port;
  uint64_t retryTime;              // monotonic ms
  int32_t receiveFd;               // -1 when closed
  struct sockaddr_in bindAddress;  // multicast: any address; broadcast: 255.255.255.255
  int32_t sendFd;                  // -1 when closed
  struct sockaddr_in destination;  // the group or 255.255.255.255, and the port
  vOviUpperNeighbour upper;
  vOviLowerNeighbour lower;
  int32_t errorStep;
  int32_t errorNumber;
  uint8_t broadcast;               // 1 for a broadcast endpoint
} UDPEndpoint;

// Shared implementation (the UDPMulticast_* and UDPBroadcast_* functions call these).
int UDPEndpoint_Initialize(UDPEndpoint* endpoint, const char* address, uint16_t port, uint8_t broadcast);
// The record, then its worker task running work, named "UDPBroadcast" or
// "UDPMulticast" after the kind: 0; the record's -1, or -3 when the task cannot be
// created (the record is disposed again).
int UDPEndpoint_InitializeTask(UDPEndpoint* endpoint, const char* address, uint16_t port, uint8_t broadcast,
                               StateMachineTaskWork work);
// Allocating form: 0, -1 no memory, -2 initialiser failed (record freed).
int UDPEndpoint_InitializeTaskPtr(const char* address, uint16_t port, uint8_t broadcast, StateMachineTaskWork work,
                                  UDPEndpoint** out);
void UDPEndpoint_Work(UDPEndpoint* endpoint, uint64_t now);
int UDPEndpoint_GetMaxSize(void* endpoint, ComMessage* message);
int UDPEndpoint_HandlePacket(UDPEndpoint* endpoint, uint8_t* body, uint16_t length, uint64_t now);
void UDPEndpoint_Dispose(UDPEndpoint* endpoint);
void UDPEndpoint_DisposePtr(UDPEndpoint** endpoint);
