#include <cmath>

#include "OptimumStart/OptimumStart_Sun.h"

namespace {
constexpr double kRad = 0.017453292519943295;
}

double OptimumStart_SunElevation(double latitude, double longitude, uint64_t time) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return NAN;
  double d = (double)time / 86400.0 - 10957.5;  // days from 2000-01-01 12:00 UTC
  double g = std::fmod(357.529 + 0.98560028 * d, 360.0);
  double q = std::fmod(280.459 + 0.98564736 * d, 360.0);
  double lambda = (q + 1.915 * std::sin(g * kRad) + 0.02 * std::sin(2.0 * g * kRad)) * kRad;
  double eps = (23.439 - 0.00000036 * d) * kRad;
  double alpha = std::atan2(std::cos(eps) * std::sin(lambda), std::cos(lambda));
  double delta = std::asin(std::sin(eps) * std::sin(lambda));
  double theta = std::fmod(18.697374558 + 24.06570982441908 * d, 24.0);
  double H = (15.0 * theta + longitude) * kRad - alpha;
  double phi = latitude * kRad;
  double sh = std::cos(phi) * std::cos(delta) * std::cos(H) + std::sin(phi) * std::sin(delta);
  if (sh > 1.0) sh = 1.0;
  if (sh < -1.0) sh = -1.0;
  return std::asin(sh) / kRad;
}

double OptimumStart_SolarProxy(double cloud, double elevation) {
  if (!std::isfinite(elevation) || elevation <= 0.0) return 0.0;
  double c = std::isfinite(cloud) ? (cloud < 0.0 ? 0.0 : (cloud > 1.0 ? 1.0 : cloud)) : 0.0;
  double v = std::sin(elevation * kRad) * (1.0 - 0.75 * std::pow(c, 3.4));
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}
