#include "Report/ReportService.h"

int ReportService_Initialize(void) { return 0; }

void ReportService_Dispose(void) {}
