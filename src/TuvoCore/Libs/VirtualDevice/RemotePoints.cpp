#include "VirtualDevice/RemotePoints.h"

#include <cstddef>

int RemotePoints_Initialize(struct vOviSession* session) { return session != NULL ? 0 : -1; }

void RemotePoints_Dispose(void) {}

void RemotePoints_Work(uint64_t now) { (void)now; }

int RemotePoints_Send(const char* destination, const ComValue* value) {
  if (destination == NULL || value == NULL) return -1;
  return -2;
}

int RemotePoints_GetCached(const char* source, ComValue* out) {
  if (source == NULL || out == NULL) return -1;
  return -100;
}

void RemotePoints_NotifyLocalChange(void) {}
