// The forecast provider reads the shared weather store.
#include <cmath>

#include "OptimumStart/OptimumStart_Sun.h"
#include "Weather/Weather.h"

namespace {
// Weather store variables used here.
constexpr int kTemperature = Weather_Temperature;
constexpr int kWind = Weather_WindSpeed;  // m/s
constexpr int kCloud = Weather_CloudCover;  // percent
constexpr int kHourly = Weather_Mode_Hour;
}  // namespace

int OptimumStart_WeatherForecast(void* context, uint64_t time, OptimumStart_ForecastSample* sample) {
  float temperature = 0.0f;
  int rc = Weather_GetValueAt(kTemperature, kHourly, time, &temperature);
  if (rc < 0 || !sample) return rc;
  sample->outdoor = temperature;
  float wind = 0.0f;
  sample->wind = Weather_GetValueAt(kWind, kHourly, time, &wind) >= 0 ? (double)wind : NAN;
  sample->solar = NAN;
  float cloud = 0.0f;
  if (context && Weather_GetValueAt(kCloud, kHourly, time, &cloud) >= 0) {
    const double* location = static_cast<const double*>(context);
    sample->solar = OptimumStart_SolarProxy(cloud / 100.0, OptimumStart_SunElevation(location[0], location[1], time));
  }
  return rc;
}
