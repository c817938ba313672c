#pragma once
// The booking service "BVS".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int BVSService_Initialize(void);
// Nothing to free yet.
void BVSService_Dispose(void);
