// Sun elevation against NOAA's solar-position equations, the solar proxy, and
// the forecast provider over a filled weather store.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "EnergyRig.h"
#include "OptimumStart/OptimumStart_Sun.h"
#include "TestSupport.h"
#include "Weather/Weather.h"

namespace {

// NOAA "General Solar Position Calculations" (the spreadsheet's equations),
// geometric elevation without refraction.
const char* kNoaa = R"PY(
import sys
from math import sin, cos, tan, asin, acos, radians as rad, degrees as deg
for line in sys.stdin:
    lat, lon, t = line.split(); lat = float(lat); lon = float(lon); t = int(t)
    jc = (t / 86400.0 + 2440587.5 - 2451545.0) / 36525.0
    L = (280.46646 + jc * (36000.76983 + jc * 0.0003032)) % 360
    M = 357.52911 + jc * (35999.05029 - 0.0001537 * jc)
    e = 0.016708634 - jc * (0.000042037 + 0.0000001267 * jc)
    C = sin(rad(M)) * (1.914602 - jc * (0.004817 + 0.000014 * jc)) + sin(rad(2 * M)) * (0.019993 - 0.000101 * jc) + sin(rad(3 * M)) * 0.000289
    app = L + C - 0.00569 - 0.00478 * sin(rad(125.04 - 1934.136 * jc))
    eps0 = 23 + (26 + (21.448 - jc * (46.815 + jc * (0.00059 - jc * 0.001813))) / 60) / 60
    eps = eps0 + 0.00256 * cos(rad(125.04 - 1934.136 * jc))
    decl = deg(asin(sin(rad(eps)) * sin(rad(app))))
    y = tan(rad(eps / 2)) ** 2
    eqt = 4 * deg(y * sin(2 * rad(L)) - 2 * e * sin(rad(M)) + 4 * e * y * sin(rad(M)) * cos(2 * rad(L)) - 0.5 * y * y * sin(4 * rad(L)) - 1.25 * e * e * sin(2 * rad(M)))
    tst = ((t % 86400) / 60.0 + eqt + 4 * lon) % 1440
    ha = tst / 4 - 180 if tst / 4 >= 0 else tst / 4 + 180
    c = sin(rad(lat)) * sin(rad(decl)) + cos(rad(lat)) * cos(rad(decl)) * cos(rad(ha))
    print(repr(90 - deg(acos(max(-1.0, min(1.0, c))))))
)PY";

TEST(OptimumStartSun, ElevationAgreesWithNoaa) {
  EXPECT_NEAR(66.95, OptimumStart_SunElevation(0.0, 0.0, 946728000), 0.005);
  std::mt19937 rng(20240601);
  std::uniform_real_distribution<double> lat(-70.0, 70.0), lon(-180.0, 180.0);
  std::uniform_int_distribution<uint64_t> when(946684800ull, 2082758400ull);  // 2000 .. 2036
  struct Q {
    double lat, lon;
    uint64_t t;
  };
  std::vector<Q> qs;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; i++) {
    Q q = {lat(rng), lon(rng), when(rng)};
    qs.push_back(q);
    std::ostringstream s;
    s.precision(17);
    s << q.lat << " " << q.lon << " " << q.t;
    lines.push_back(s.str());
  }
  auto answers = tuvotest::AskPythonLines(kNoaa, lines);
  ASSERT_EQ(lines.size(), answers.size());
  double worst = 0.0;
  for (size_t i = 0; i < qs.size(); i++) {
    double d = std::fabs(OptimumStart_SunElevation(qs[i].lat, qs[i].lon, qs[i].t) - std::stod(answers[i]));
    worst = std::max(worst, d);
    EXPECT_LT(d, 0.02) << lines[i];
  }
  RecordProperty("worst_degrees", std::to_string(worst));
  EXPECT_TRUE(std::isnan(OptimumStart_SunElevation(NAN, 0.0, 946728000)));
  EXPECT_TRUE(std::isnan(OptimumStart_SunElevation(10.0, INFINITY, 946728000)));
}

TEST(OptimumStartSun, SolarProxyFromCloudAndElevation) {
  const double s30 = std::sin(30.0 * M_PI / 180.0);
  EXPECT_NEAR(0.25 * s30, OptimumStart_SolarProxy(1.0, 30.0), 1e-12);
  EXPECT_NEAR(s30, OptimumStart_SolarProxy(0.0, 30.0), 1e-12);
  EXPECT_NEAR(s30, OptimumStart_SolarProxy(NAN, 30.0), 1e-12);
  EXPECT_NEAR(0.25 * s30, OptimumStart_SolarProxy(7.0, 30.0), 1e-12);
  EXPECT_NEAR(s30 * (1 - 0.75 * std::pow(0.5, 3.4)), OptimumStart_SolarProxy(0.5, 30.0), 1e-12);
  EXPECT_EQ(0.0, OptimumStart_SolarProxy(0.0, -3.0));
  EXPECT_EQ(0.0, OptimumStart_SolarProxy(0.0, NAN));
  EXPECT_EQ(0.0, OptimumStart_SolarProxy(0.0, OptimumStart_SunElevation(NAN, 0.0, 946728000)));
}

TEST(OptimumStartSun, ProviderReadsTheWeatherStore) {
  tuvotest::EnergyRig rig(nullptr);
  const uint64_t base = 1717200000;  // 2024-06-01 00:00 UTC
  rig.SetWall(base * 1000 + 600000);
  OptimumStart_ForecastSample s = {1, 2, 3};
  EXPECT_EQ(-1, OptimumStart_WeatherForecast(nullptr, base, &s));  // no store
  EXPECT_EQ(1.0, s.outdoor);
  int user = 0;
  ASSERT_EQ(0, Weather_InitializeGlobal(&user));
  Weather* w = g_Weather;
  w->hourCount = 24;
  w->time = base + 600;
  w->interval = 900;
  for (int i = 0; i < 24; i++) {
    w->hourTimes[i] = base + 3600ull * i;
    w->hourly[Weather_Temperature][i] = 10.0f + i;
    w->hourlyValid[Weather_Temperature][i] = 1;
    w->hourly[Weather_CloudCover][i] = 100.0f;
    w->hourlyValid[Weather_CloudCover][i] = 1;
  }
  w->hourly[Weather_WindSpeed][5] = 4.5f;
  w->hourlyValid[Weather_WindSpeed][5] = 1;
  const double stockholm[2] = {59.33, 18.07};
  const uint64_t noon = base + 12 * 3600;
  // No wind value: the temperature still comes, with the store's status.
  ASSERT_EQ(0, OptimumStart_WeatherForecast((void*)stockholm, noon, &s));
  EXPECT_EQ(22.0, s.outdoor);
  EXPECT_TRUE(std::isnan(s.wind));
  EXPECT_NEAR(OptimumStart_SolarProxy(1.0, OptimumStart_SunElevation(59.33, 18.07, noon)), s.solar, 1e-12);
  EXPECT_GT(s.solar, 0.1);
  ASSERT_EQ(0, OptimumStart_WeatherForecast(nullptr, base + 5 * 3600 + 100, &s));
  EXPECT_EQ(15.0, s.outdoor);
  EXPECT_EQ(4.5, s.wind);
  EXPECT_TRUE(std::isnan(s.solar));  // no location given
  // A location of NaN (the block without the sun term): proxy 0.
  const double none[2] = {NAN, NAN};
  ASSERT_EQ(0, OptimumStart_WeatherForecast((void*)none, noon, &s));
  EXPECT_EQ(0.0, s.solar);
  // Beyond the slots: the store's -4, the sample untouched.
  s.outdoor = -99;
  EXPECT_EQ(-4, OptimumStart_WeatherForecast(nullptr, base + 30 * 3600, &s));
  EXPECT_EQ(-99, s.outdoor);
  EXPECT_EQ(0, OptimumStart_WeatherForecast(nullptr, noon, nullptr));
  // Stale data: values with result 1.
  rig.SetWall((base + 600 + 2 * 900 + 61) * 1000);
  EXPECT_EQ(1, OptimumStart_WeatherForecast(nullptr, noon, &s));
  EXPECT_EQ(22.0, s.outdoor);
  Weather_DisposeGlobal(&user);
}

}  // namespace
