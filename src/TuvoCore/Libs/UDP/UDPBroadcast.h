#pragma once
// vOvi datagrams on the limited broadcast address 255.255.255.255 (see
// UDPEndpoint.h), whatever address text the endpoint was given; after an error
// both sockets are reopened 1000 ms later.
#include "UDP/UDPEndpoint.h"

typedef UDPEndpoint UDPBroadcast;

// Always 0 for a good record (-3 when the task cannot be created).
int UDPBroadcast_Initialize(UDPBroadcast* endpoint, const char* address, uint16_t port);
// 0, -1 no memory, -2 initialiser failed.
int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out);
void UDPBroadcast_Work(UDPBroadcast* endpoint, uint64_t now);
void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now);
int UDPBroadcast_GetMaxSize(void* endpoint, ComMessage* message);
int UDPBroadcast_HandlePacket(UDPBroadcast* endpoint, uint8_t* body, uint16_t length, uint64_t now);
void UDPBroadcast_Dispose(UDPBroadcast* endpoint);
void UDPBroadcast_DisposePtr(UDPBroadcast** endpoint);
