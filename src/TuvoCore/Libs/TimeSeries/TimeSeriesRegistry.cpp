#include "TimeSeries/TimeSeriesRegistry.h"

int TimeSeriesRegistry_Initialize(void) { return 0; }

void TimeSeriesRegistry_Dispose(void) {}
