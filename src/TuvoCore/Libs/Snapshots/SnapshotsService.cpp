#include "Snapshots/SnapshotsService.h"

int SnapshotsService_Initialize(void) { return 0; }

void SnapshotsService_Dispose(void) {}
