#pragma once
// The backup service "Snapshots".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int SnapshotsService_Initialize(void);
// Nothing to free yet.
void SnapshotsService_Dispose(void);
