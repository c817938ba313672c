#pragma once
// History replay for the cloud viewer.
// Not built yet: starting it is accepted and does nothing.

// 0 (nothing to set up yet).
int Replay_Initialize(void);
