#pragma once
// The electricity spot-price service "Spotprice".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int SpotpriceService_Initialize(void);
// Nothing to free yet.
void SpotpriceService_Dispose(void);
