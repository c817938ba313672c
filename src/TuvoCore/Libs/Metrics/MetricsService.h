#pragma once
// The computed-metrics service "Metrics".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int MetricsService_Initialize(void);
// Nothing to free yet.
void MetricsService_Dispose(void);
