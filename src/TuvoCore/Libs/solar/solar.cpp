#include "solar/solar.h"

#include <cmath>

#include "clock/clock.h"
#include "time/time.h"

#define SOLAR_PI 3.14159265358979323846
#define SOLAR_EPOCH_2000 946728000.0      // 2000-01-01 12:00:00 UTC
#define SOLAR_CENTURY_SECONDS 3155673600.0  // 36524 days
#define SOLAR_CENTURY_DAYS 36524.0
#define SOLAR_CENTURY_HOURS 876576.0

// The event codes of CalcTime.
#define SOLAR_STAYS_DOWN 0.0
#define SOLAR_STAYS_UP 180.0

double radian(double degrees) { return degrees * SOLAR_PI / 180.0; }
double degree(double radians) { return radians * 180.0 / SOLAR_PI; }

int64_t AbsTime(int year, int month, int day, int hour, int minute) {
  // my_timegm wants the month in 0-11; move whole years out of it first.
  int64_t m0 = (int64_t)month - 1;
  int64_t carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  struct tm t = {};
  t.tm_year = (int)((int64_t)year + carry - 1900);
  t.tm_mon = (int)(m0 - carry * 12);
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return my_timegm(&t);
}

static double Solar_Wrap360(double a) {
  a = std::fmod(a, 360.0);
  if (a < 0) a += 360.0;
  return a;
}

double CalcTime(double T, double latitude, double longitude, int rise, double estimate) {
  double previous = estimate;
  double U = estimate;
  double phi = radian(latitude);
  for (int pass = 0; pass < SOLAR_MAX_PASSES; pass++) {
    double L = Solar_Wrap360(280.46 + 35999.7856376 * T);
    double g = Solar_Wrap360(357.528 + 35998.0653572 * T);
    double gr = radian(g);
    double lambda = radian(L + 1.915 * std::sin(gr) + 0.02 * std::sin(2 * gr));
    double epsilon = radian(23.439 - 0.0146096 * T);
    double y = std::tan(epsilon / 2);
    y *= y;
    double ra = degree(lambda - y * std::sin(2 * lambda) + (y * y / 2) * std::sin(4 * lambda));
    double E = L - ra;
    double delta = std::asin(std::sin(epsilon) * std::sin(lambda));
    double R = 1.00014 - 0.01671 * std::cos(gr) - 0.00014 * std::cos(2 * gr);
    double h0 = radian(-(0.2666 / R + 34.0 / 60.0));
    double cosH = std::sin(h0) / (std::cos(delta) * std::cos(phi)) - std::tan(delta) * std::tan(phi);
    if (!(cosH < 1.0)) return SOLAR_STAYS_DOWN;  // also NaN (a pole)
    if (cosH <= -1.0) return SOLAR_STAYS_UP;
    double H = degree(std::acos(cosH));
    if (H == 0.0) return SOLAR_STAYS_DOWN;
    U = 12.0 - (E + longitude + (rise ? H : -H)) / 15.0;
    double dU = U - previous;
    T += dU / SOLAR_CENTURY_HOURS;
    if (std::fabs(dU) < 1.0 / 600.0) return U;
    previous = U;
  }
  return U;
}

static int Solar_IsUp(double t) { return std::fabs(t) == SOLAR_STAYS_UP; }

int RiseSet(int year, int month, int day, double latitude, double longitude, double* hours, int rise, double zoneHours) {
  double U0 = 12.0 - longitude / 15.0;
  double T = ((double)AbsTime(year, month, day, (int)U0, 0) - SOLAR_EPOCH_2000) / SOLAR_CENTURY_SECONDS;
  double t = CalcTime(T, latitude, longitude, rise, U0);
  if (t == SOLAR_STAYS_DOWN) return 2;
  double use;
  if (Solar_IsUp(t)) {
    // Up all day by this date's sun; the previous day's event may still fall on this local day.
    double p = CalcTime(T - 1.0 / SOLAR_CENTURY_DAYS, latitude, longitude, rise, U0);
    if (p == SOLAR_STAYS_DOWN) return 2;
    if (Solar_IsUp(p)) return 1;
    if (zoneHours + p < 24.0) return 1;
    use = p - 24.0;
  } else if (t + zoneHours > 24.0) {
    double p = CalcTime(T - 1.0 / SOLAR_CENTURY_DAYS, latitude, longitude, rise, U0);
    if (p == SOLAR_STAYS_DOWN) return 2;
    if (Solar_IsUp(p)) return 1;
    if (p + zoneHours < 24.0) return rise ? 1 : 2;
    use = p;
  } else if (t + zoneHours < 0.0) {
    double n = CalcTime(T + 1.0 / SOLAR_CENTURY_DAYS, latitude, longitude, rise, U0);
    // The next day may have no event at all; its codes count as for the previous day.
    if (n == SOLAR_STAYS_DOWN) return 2;
    if (Solar_IsUp(n)) return 1;
    if (n + zoneHours > 0.0) return rise ? 1 : 2;
    use = n;
  } else {
    use = t;
  }
  double local = zoneHours + use;
  if (!std::isfinite(local)) return 2;
  local = std::fmod(local, 24.0);
  if (local < 0) local += 24.0;
  if (local >= 24.0) local = 0.0;
  if (hours != nullptr) *hours = local;
  return 0;
}

int sunTime(int year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute,
            int* second) {
  double hours = 0;
  int r = RiseSet(year, month, day, latitude, longitude, &hours, rise, 0.0);
  int h = 0, m = 0, s = 0, result = 0;
  if (r == 1) {
    result = 2;
  } else if (r == 2) {
    result = 1;
  } else {
    int secs = (int)(hours * 3600.0);
    h = secs / 3600;
    m = secs % 3600 / 60;
    s = secs % 60;
  }
  if (hour != nullptr) *hour = h;
  if (minute != nullptr) *minute = m;
  if (second != nullptr) *second = s;
  return result;
}

int isNightPeriod(double epochSeconds, double latitude, double longitude) {
  int year, month, day, hour, minute, second;
  if (Clock_PrintDate(epochSeconds, &year, &month, &day, &hour, &minute, &second) != 0) return 0;
  double now = hour + minute / 60.0 + second / 3600.0;
  double r = 0, s = 0;
  int code = RiseSet(year, month, day, latitude, longitude, &r, 1, 0.0);
  if (code == 1) return 0;
  if (code == 2) return 1;
  code = RiseSet(year, month, day, latitude, longitude, &s, 0, 0.0);
  if (code == 1) return 0;
  if (code == 2) return 1;
  if (r < s) return now < r || now >= s ? 1 : 0;
  return now >= s && now < r ? 1 : 0;
}
