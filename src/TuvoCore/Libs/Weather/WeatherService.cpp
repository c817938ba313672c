#include "Weather/WeatherService.h"

int WeatherService_Initialize(void) { return 0; }

void WeatherService_Dispose(void) {}
