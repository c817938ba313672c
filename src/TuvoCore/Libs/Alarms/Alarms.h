#pragma once
// Alarms over point values.
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int Alarms_Initialize(void);
// Nothing to free yet.
void Alarms_Dispose(void);
