#include "Metrics/MetricsService.h"

int MetricsService_Initialize(void) { return 0; }

void MetricsService_Dispose(void) {}
