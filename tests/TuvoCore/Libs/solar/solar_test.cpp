#include "solar/solar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NoaaSun.h"
#include "TestSupport.h"

namespace {

class Noaa {
 public:
  // Runs every query at once; the answers come back line by line.
  std::vector<std::string> Ask(const std::vector<std::string>& queries) {
    std::vector<std::string> lines = tuvotest::AskPythonLines(tuvotest::kNoaaScript, queries);
    EXPECT_EQ(queries.size(), lines.size());
    lines.resize(queries.size());
    return lines;
  }
};

struct Place {
  const char* name;
  double lat, lon, zone;  // zone: the place's standard offset in hours (east positive)
  double toleranceMin;
};

const Place kPlaces[] = {
    {"Zurich", 47.37, 8.54, 1, 1},        {"Helsinki", 60.17, 24.94, 2, 1},  {"New York", 40.71, -74.01, -5, 1},
    {"Sydney", -33.87, 151.21, 10, 1},    {"Quito", -0.18, -78.47, -5, 1},   {"Honolulu", 21.31, -157.86, -10, 1},
    {"Cape Town", -33.92, 18.42, 2, 1},   {"Reykjavik", 64.15, -21.94, 0, 2}, {"Null Island", 0, 0, 0, 1},
    {"Auckland", -36.85, 174.76, 12, 1},  {"Kiritimati", 1.87, -157.4, 14, 1},  // a day ahead of its longitude
    {"Anchorage", 61.22, -149.9, -9, 1},
};

struct Day {
  int y, m, d;
};
const Day kDays[] = {{2024, 1, 1}, {2024, 2, 29}, {2024, 3, 20}, {2024, 6, 21}, {2024, 9, 22},
                     {2024, 12, 21}, {2023, 7, 15}, {2025, 11, 3}, {2000, 2, 29}, {2030, 4, 30},
                     // Reykjavik's sunset steps over midnight in mid-June: 15 June has none.
                     {2024, 6, 14}, {2024, 6, 15}, {2024, 6, 16}};

// Distance of two hours of the day on the 24-hour circle, in minutes.
double CircularMinutes(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 24.0);
  return std::min(d, 24.0 - d) * 60.0;
}

}  // namespace

TEST(SunTimes, RiseAndSetAgreeWithNoaaInUtcAndLocalTime) {
  std::vector<std::string> queries;
  for (const auto& p : kPlaces)
    for (const auto& d : kDays)
      for (double zone : {0.0, p.zone}) {
        char q[128];
        snprintf(q, sizeof q, "E %d %d %d %.4f %.4f %.1f", d.y, d.m, d.d, p.lat, p.lon, zone);
        queries.push_back(q);
      }
  auto answers = Noaa().Ask(queries);
  size_t i = 0;
  int compared = 0, nones = 0;
  double worst = 0;
  for (const auto& p : kPlaces)
    for (const auto& d : kDays)
      for (double zone : {0.0, p.zone}) {
        std::istringstream a(answers[i++]);
        std::string want[2];
        a >> want[0] >> want[1];
        for (int rise = 1; rise >= 0; rise--) {
          const std::string& w = want[rise ? 0 : 1];
          std::string where = std::string(p.name) + " " + std::to_string(d.y) + "-" + std::to_string(d.m) + "-" +
                              std::to_string(d.d) + (rise ? " rise" : " set") + " zone " + std::to_string(zone);
          double hours = -1;
          int rc = RiseSet(d.y, d.m, d.d, p.lat, p.lon, &hours, rise, zone);
          ASSERT_TRUE(w != "up" && w != "down") << where << ": no polar day in this table";
          if (w == "none") {
            // The event of this solar day falls on a neighbouring local date.
            EXPECT_NE(0, rc) << where << " " << hours;
            nones++;
            continue;
          }
          ASSERT_EQ(0, rc) << where;
          EXPECT_GE(hours, 0.0);
          EXPECT_LT(hours, 24.0);
          double off = CircularMinutes(hours, std::stod(w));
          EXPECT_LE(off, p.toleranceMin) << where << ": " << hours << " against " << w;
          worst = std::max(worst, off);
          if (zone == 0.0) {
            int h, m, s;
            ASSERT_EQ(0, sunTime(d.y, d.m, d.d, p.lat, p.lon, rise, &h, &m, &s)) << where;
            EXPECT_EQ((int)(hours * 3600.0), h * 3600 + m * 60 + s) << where << ": truncated to whole seconds";
          }
          compared++;
        }
      }
  EXPECT_GT(compared, 450);
  EXPECT_GE(nones, 1);
  printf("worst difference from NOAA: %.2f min over %d events, %d on a neighbouring date\n", worst, compared, nones);
}

TEST(SunTimes, EquinoxAtTheOriginIsNearSixAndEighteen) {
  int h, m, s;
  ASSERT_EQ(0, sunTime(2024, 3, 20, 0, 0, 1, &h, &m, &s));
  double rise = h + m / 60.0 + s / 3600.0;
  ASSERT_EQ(0, sunTime(2024, 3, 20, 0, 0, 0, &h, &m, &s));
  double set = h + m / 60.0 + s / 3600.0;
  EXPECT_LE(std::fabs(rise - 6.0) * 60, 10.0) << rise;
  // The equation of time (about -7.5 min) moves noon late, so sunset lands
  // just beyond ten minutes after 18:00 (NOAA: 18:10:33).
  EXPECT_LE(std::fabs(set - 18.0) * 60, 11.0) << set;
  // Refraction and the sun's radius lengthen the day by some 7 minutes.
  EXPECT_GT((set - rise) * 60, 12 * 60 + 5.0);
  EXPECT_LT((set - rise) * 60, 12 * 60 + 10.0);
}

TEST(SunTimes, PolarDayAndNight) {
  const double lat = 78.22, lon = 15.65;  // Longyearbyen
  struct {
    Day day;
    int code;   // of sunTime: 1 down all day, 2 up all day
    int night;  // of isNightPeriod at every hour
  } cases[] = {{{2024, 6, 21}, 2, 0}, {{2024, 6, 30}, 2, 0}, {{2024, 12, 21}, 1, 1}, {{2024, 12, 28}, 1, 1}};
  for (auto c : cases) {
    for (int rise = 0; rise <= 1; rise++) {
      int h = 9, m = 9, s = 9;
      EXPECT_EQ(c.code, sunTime(c.day.y, c.day.m, c.day.d, lat, lon, rise, &h, &m, &s)) << c.day.m << " " << rise;
      EXPECT_EQ(0, h + m + s);
      double hours = -1;
      EXPECT_EQ(c.code == 2 ? 1 : 2, RiseSet(c.day.y, c.day.m, c.day.d, lat, lon, &hours, rise, 1.0));
    }
    struct tm tm = {};
    tm.tm_year = c.day.y - 1900;
    tm.tm_mon = c.day.m - 1;
    tm.tm_mday = c.day.d;
    double midnight = (double)timegm(&tm);
    for (int hour = 0; hour < 24; hour++)
      EXPECT_EQ(c.night, isNightPeriod(midnight + hour * 3600.0 + 1234, lat, lon)) << c.day.m << " " << hour;
  }
}

TEST(SunTimes, NightPeriodFollowsTheSunsAltitude) {
  // Every 20 minutes over several days per place, night is the sun below
  // -0.833 degrees; instants within half a degree of the horizon are skipped.
  std::vector<std::string> queries;
  std::vector<double> instants;
  std::vector<const Place*> places;
  for (const auto& p : kPlaces) {
    if (std::fabs(p.lat) > 62) continue;
    for (const auto& d : kDays) {
      struct tm tm = {};
      tm.tm_year = d.y - 1900;
      tm.tm_mon = d.m - 1;
      tm.tm_mday = d.d;
      double midnight = (double)timegm(&tm);
      for (int k = 0; k < 72; k++) {
        double t = midnight + k * 1200.0 + 7;
        char q[128];
        snprintf(q, sizeof q, "A %.0f %.4f %.4f", t, p.lat, p.lon);
        queries.push_back(q);
        instants.push_back(t);
        places.push_back(&p);
      }
    }
  }
  auto answers = Noaa().Ask(queries);
  int compared = 0, nights = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    double altitude = std::stod(answers[i]);
    if (std::fabs(altitude + 0.833) < 0.5) continue;
    int want = altitude < -0.833 ? 1 : 0;
    EXPECT_EQ(want, isNightPeriod(instants[i], places[i]->lat, places[i]->lon))
        << places[i]->name << " at " << (int64_t)instants[i] << " altitude " << altitude;
    compared++;
    nights += want;
  }
  EXPECT_GT(compared, 5000);
  EXPECT_GT(nights, 2000);
}

TEST(SunTimes, FarEastSunsetComesBeforeSunriseInUtc) {
  int h, m, s;
  ASSERT_EQ(0, sunTime(2024, 6, 15, -33.87, 151.21, 1, &h, &m, &s));
  double rise = h + m / 60.0;
  ASSERT_EQ(0, sunTime(2024, 6, 15, -33.87, 151.21, 0, &h, &m, &s));
  double set = h + m / 60.0;
  EXPECT_LT(set, rise);
  // 2024-06-15 03:00 UTC is 13:00 in Sydney, 12:00 UTC is 22:00.
  EXPECT_EQ(0, isNightPeriod(1718420400.0, -33.87, 151.21));
  EXPECT_EQ(1, isNightPeriod(1718452800.0, -33.87, 151.21));
}

TEST(SunTimes, HelpersAndUnsettledIteration) {
  EXPECT_DOUBLE_EQ(M_PI, radian(180.0));
  EXPECT_DOUBLE_EQ(90.0, degree(M_PI / 2));
  struct {
    int y, mo, d, h, mi;
    int64_t want;
  } cases[] = {{1970, 1, 1, 0, 0, 0},          {2000, 1, 1, 12, 0, 946728000},  {2024, 2, 29, 23, 59, 1709251140},
               {2024, 13, 1, 0, 0, 1735689600}, {2024, 3, 0, 24, 0, 1709251200}, {1969, 12, 31, 23, 0, -3600}};
  for (auto c : cases) EXPECT_EQ(c.want, AbsTime(c.y, c.mo, c.d, c.h, c.mi)) << c.y << "-" << c.mo << "-" << c.d;
  // A wild first guess or one that is not a number still ends within the pass limit.
  double T = (AbsTime(2024, 6, 1, 12, 0) - 946728000.0) / 3155673600.0;
  EXPECT_TRUE(std::isfinite(CalcTime(T, 47.37, 8.54, 1, 1e6)));
  EXPECT_EQ(0.0, CalcTime(T, 47.37, 8.54, 1, NAN)) << "no usable result counts as no event";
  EXPECT_EQ(180.0, CalcTime(T, 89.9, 0, 1, 12.0)) << "near the north pole in June: up";
  double Tdec = (AbsTime(2024, 12, 1, 12, 0) - 946728000.0) / 3155673600.0;
  EXPECT_EQ(0.0, CalcTime(Tdec, 89.9, 0, 0, 12.0)) << "and down in December";
}
