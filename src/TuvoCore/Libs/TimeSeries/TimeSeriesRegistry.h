#pragma once
// Registry of the time series shared between their writer and readers.
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int TimeSeriesRegistry_Initialize(void);
// Nothing to free yet.
void TimeSeriesRegistry_Dispose(void);
