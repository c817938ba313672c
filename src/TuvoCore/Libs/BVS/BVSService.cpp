#include "BVS/BVSService.h"

int BVSService_Initialize(void) { return 0; }

void BVSService_Dispose(void) {}
