#include "Replay/Replay.h"

int Replay_Initialize(void) { return 0; }
