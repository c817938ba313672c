#pragma once
// The scheduled-report service "Report".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int ReportService_Initialize(void);
// Nothing to free yet.
void ReportService_Dispose(void);
