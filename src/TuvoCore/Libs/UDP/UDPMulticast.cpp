#include "UDP/UDPMulticast.h"

void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now) {
  if (task != NULL) UDPEndpoint_Work((UDPEndpoint*)task->context, now);
}

int UDPMulticast_Initialize(UDPMulticast* endpoint, const char* address, uint16_t port) {
  return UDPEndpoint_InitializeTask(endpoint, address, port, 0, UDPMulticast_WorkTask);
}

int UDPMulticast_InitializePtr(const char* address, uint16_t port, UDPMulticast** out) {
  return UDPEndpoint_InitializeTaskPtr(address, port, 0, UDPMulticast_WorkTask, out);
}

void UDPMulticast_Work(UDPMulticast* endpoint, uint64_t now) { UDPEndpoint_Work(endpoint, now); }

int UDPMulticast_GetMaxSize(void* endpoint, ComMessage* message) { return UDPEndpoint_GetMaxSize(endpoint, message); }

int UDPMulticast_HandlePacket(UDPMulticast* endpoint, uint8_t* body, uint16_t length, uint64_t now) {
  return UDPEndpoint_HandlePacket(endpoint, body, length, now);
}

void UDPMulticast_Dispose(UDPMulticast* endpoint) { UDPEndpoint_Dispose(endpoint); }

void UDPMulticast_DisposePtr(UDPMulticast** endpoint) { UDPEndpoint_DisposePtr(endpoint); }
