#include "UDP/UDPMulticast.h"

#include <cstring>

#include "WAllocator/WAllocator.h"

void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now) {
  if (task != NULL) UDPEndpoint_Work((UDPEndpoint*)task->context, now);
}

int UDPMulticast_Initialize(UDPMulticast* endpoint, const char* address, uint16_t port) {
  int r = UDPEndpoint_Initialize(endpoint, address, port, 0);
  if (r != 0) return r;
  endpoint->task = StateMachineWorker_CreateTask(endpoint, UDPMulticast_WorkTask, "UDPMulticast", "");
  if (endpoint->task == NULL) {
    UDPEndpoint_Dispose(endpoint);
    return -3;
  }
  return 0;
}

int UDPMulticast_InitializePtr(const char* address, uint16_t port, UDPMulticast** out) {
  if (out == NULL) return -2;
  UDPMulticast* endpoint = (UDPMulticast*)WAllocator_Alloc(sizeof(UDPMulticast));
  if (endpoint == NULL) return -1;
  if (UDPMulticast_Initialize(endpoint, address, port) != 0) {
    // The initialiser left nothing behind; the record goes back once, here.
    WAllocator_Free(endpoint);
    return -2;
  }
  *out = endpoint;
  return 0;
}

void UDPMulticast_Work(UDPMulticast* endpoint, uint64_t now) { UDPEndpoint_Work(endpoint, now); }

int UDPMulticast_GetMaxSize(void* endpoint, ComMessage* message) { return UDPEndpoint_GetMaxSize(endpoint, message); }

int UDPMulticast_HandlePacket(UDPMulticast* endpoint, uint8_t* body, uint16_t length, uint64_t now) {
  return UDPEndpoint_HandlePacket(endpoint, body, length, now);
}

void UDPMulticast_Dispose(UDPMulticast* endpoint) { UDPEndpoint_Dispose(endpoint); }

void UDPMulticast_DisposePtr(UDPMulticast** endpoint) {
  if (endpoint == NULL || *endpoint == NULL) return;
  UDPEndpoint_Dispose(*endpoint);
  WAllocator_Free(*endpoint);
  *endpoint = NULL;
}
