#pragma once
// Points of devices that live on other controllers of the same network: the
// device manager hands every value whose destination device is not local to
// RemotePoints_Send and asks RemotePoints_GetCached for every such source.
//
// Present form: no exchange with peers runs yet. Nothing is queued or cached,
// so a remote destination is refused (-2, "no state") and a remote source has
// no fresh value (-100); the rest does nothing.
// Log tag: "RemotePoints".
#include <cstdint>

#include "Communication/ComValue.h"

struct vOviSession;

// The session the manager opened for peers. 0, -1 NULL session.
int RemotePoints_Initialize(struct vOviSession* session);
void RemotePoints_Dispose(void);
void RemotePoints_Work(uint64_t now);
// 0 queued; -1 NULL argument; -2 no exchange running.
int RemotePoints_Send(const char* destination, const ComValue* value);
// 0 with a fresh value; -100 none; -1 NULL argument.
int RemotePoints_GetCached(const char* source, ComValue* out);
// The local device set changed (announce it soon).
void RemotePoints_NotifyLocalChange(void);
