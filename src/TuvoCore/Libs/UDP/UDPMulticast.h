#pragma once
// vOvi datagrams on an IPv4 multicast group (see UDPEndpoint.h). The group is
// joined on the default interface; after an error both sockets are reopened
// 4000 ms later.
#include "UDP/UDPEndpoint.h"

typedef UDPEndpoint UDPMulticast;

// 0; -1 when the group text is not a dotted IPv4 address (no task is made), -3
// when the task cannot be created.
int UDPMulticast_Initialize(UDPMulticast* endpoint, const char* group, uint16_t port);
// 0, -1 no memory, -2 initialiser failed.
int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out);
void UDPMulticast_Work(UDPMulticast* endpoint, uint64_t now);
void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now);
// The largest body the layer above may send: the lower neighbour's answer, else 200.
int UDPMulticast_GetMaxSize(void* endpoint, ComMessage* message);
int UDPMulticast_HandlePacket(UDPMulticast* endpoint, uint8_t* body, uint16_t length, uint64_t now);
void UDPMulticast_Dispose(UDPMulticast* endpoint);
void UDPMulticast_DisposePtr(UDPMulticast** endpoint);
