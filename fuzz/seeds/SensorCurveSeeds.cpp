// Seeds of the sensor curve target: curve files as clients install them (a
// rising PT1000 table, a falling NTC, a current curve with a display name),
// one with a text among the values, and files with numbers past a float
// (start, step, a value, a last output that overflows), a long measurement
// cut inside a character, too few values and no object at all.
#include <string>

#include "FuzzSeeds.h"

namespace {

void Write() {
  const struct {
    const char* name;
    const char* text;
  } seeds[] = {
      {"pt1000", R"({"start":-50,"step":10,"values":[803.1,842.7,882.2,921.6,960.9,1000,1039,1077.9]})"},
      {"ntc", R"({"start":-20,"step":5,"values":[97070,72929,55330,42315,32650,25388,19900,15708,12490,10000],"measurement":"Ohm"})"},
      {"current", R"({"start":0,"step":12.5,"values":[4,8,12,16,20],"measurement":"mA","name":"Pressure 0-50 bar"})"},
      {"text-value", R"({"start":0,"step":1,"values":[1,"x",3]})"},
      {"far-start", R"({"start":1e39,"step":1,"values":[1,2]})"},
      {"far-step", R"({"start":0,"step":-1e300,"values":[1,2]})"},
      {"far-value", R"({"start":0,"step":1,"values":[1,3.5e38,-1e39]})"},
      {"far-end", R"({"start":3e38,"step":3e38,"values":[1,2,3]})"},
      {"float-edge", R"({"start":3.4e38,"step":-3.4e38,"values":[-3.4e38,3.4e38]})"},
      {"long-measurement", R"({"start":0,"step":1,"values":[1,2],"measurement":"\u00e5\u00e5\u00e5\u00e5\u00e5\u00e5"})"},
      {"one-value", R"({"start":0,"step":1,"values":[1]})"},
      {"array", "[1,2,3]"},
  };
  for (const auto& s : seeds) fuzz::WriteSeed("SensorCurve", s.name, s.text);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
