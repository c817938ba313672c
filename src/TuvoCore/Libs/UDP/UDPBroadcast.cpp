#include "UDP/UDPBroadcast.h"

#include <cstring>

#include "WAllocator/WAllocator.h"

void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now) {
  if (task != NULL) UDPEndpoint_Work((UDPEndpoint*)task->context, now);
}

int UDPBroadcast_Initialize(UDPBroadcast* endpoint, const char* address, uint16_t port) {
  int r = UDPEndpoint_Initialize(endpoint, address, port, 1);
  if (r != 0) return r;
  endpoint->task = StateMachineWorker_CreateTask(endpoint, UDPBroadcast_WorkTask, "UDPBroadcast", "");
  if (endpoint->task == NULL) {
    UDPEndpoint_Dispose(endpoint);
    return -3;
  }
  return 0;
}

int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out) {
  if (out == NULL) return -2;
  UDPBroadcast* endpoint = (UDPBroadcast*)WAllocator_Alloc(sizeof(UDPBroadcast));
  if (endpoint == NULL) return -1;
  if (UDPBroadcast_Initialize(endpoint, address, port) != 0) {
    // The initialiser left nothing behind; the record goes back once, here.
    WAllocator_Free(endpoint);
    return -2;
  }
  *out = endpoint;
  return 0;
}

void UDPBroadcast_Work(UDPBroadcast* endpoint, uint64_t now) { UDPEndpoint_Work(endpoint, now); }

int UDPBroadcast_GetMaxSize(void* endpoint, ComMessage* message) { return UDPEndpoint_GetMaxSize(endpoint, message); }

int UDPBroadcast_HandlePacket(UDPBroadcast* endpoint, uint8_t* body, uint16_t length, uint64_t now) {
  return UDPEndpoint_HandlePacket(endpoint, body, length, now);
}

void UDPBroadcast_Dispose(UDPBroadcast* endpoint) { UDPEndpoint_Dispose(endpoint); }

void UDPBroadcast_DisposePtr(UDPBroadcast** endpoint) {
  if (endpoint == NULL || *endpoint == NULL) return;
  UDPEndpoint_Dispose(*endpoint);
  WAllocator_Free(*endpoint);
  *endpoint = NULL;
}
