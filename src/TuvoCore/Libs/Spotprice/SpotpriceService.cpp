#include "Spotprice/SpotpriceService.h"

int SpotpriceService_Initialize(void) { return 0; }

void SpotpriceService_Dispose(void) {}
