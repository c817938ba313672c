#pragma once
// The weather forecast service "Weather".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int WeatherService_Initialize(void);
// Nothing to free yet.
void WeatherService_Dispose(void);
