#pragma once
// Weather inputs of the optimum-start model and planner: the sun's elevation,
// a solar-gain proxy from elevation and cloud cover, and the forecast provider
// the planner asks for hourly outdoor temperature, wind and sun.
#include <cstdint>

typedef struct OptimumStart_ForecastSample {
  double outdoor;  // °C
  double wind;     // m/s, NaN unknown
  double solar;    // 0..1, NaN unknown
} OptimumStart_ForecastSample;

// Degrees above the horizon (low-precision solar position), NaN for a
// non-finite latitude or longitude. time in UTC seconds.
double OptimumStart_SunElevation(double latitude, double longitude, uint64_t time);
// sin(elevation) x (1 - 0.75 x cloud^3.4), 0..1; 0 below the horizon or for NaN.
double OptimumStart_SolarProxy(double cloud, double elevation);
// The planner's provider: context points at {latitude, longitude} (or NULL).
// The weather store's temperature lookup result (0 fresh, 1 stale, negative
// none); the sample is filled only when it is not negative.
int OptimumStart_WeatherForecast(void* context, uint64_t time, OptimumStart_ForecastSample* sample);
