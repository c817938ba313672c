#include "UDP/UDPBroadcast.h"

void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now) {
  if (task != NULL) UDPEndpoint_Work((UDPEndpoint*)task->context, now);
}

int UDPBroadcast_Initialize(UDPBroadcast* endpoint, const char* address, uint16_t port) {
  return UDPEndpoint_InitializeTask(endpoint, address, port, 1, UDPBroadcast_WorkTask);
}

int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out) {
  return UDPEndpoint_InitializeTaskPtr(address, port, 1, UDPBroadcast_WorkTask, out);
}

void UDPBroadcast_Work(UDPBroadcast* endpoint, uint64_t now) { UDPEndpoint_Work(endpoint, now); }

int UDPBroadcast_GetMaxSize(void* endpoint, ComMessage* message) { return UDPEndpoint_GetMaxSize(endpoint, message); }

int UDPBroadcast_HandlePacket(UDPBroadcast* endpoint, uint8_t* body, uint16_t length, uint64_t now) {
  return UDPEndpoint_HandlePacket(endpoint, body, length, now);
}

void UDPBroadcast_Dispose(UDPBroadcast* endpoint) { UDPEndpoint_Dispose(endpoint); }

void UDPBroadcast_DisposePtr(UDPBroadcast** endpoint) { UDPEndpoint_DisposePtr(endpoint); }
