// Seeds of the I/O settings target: every type's binary form as the program
// writes it (from JSON read by FromJSON), older versions of the analog forms,
// the forms older writers left (a sensor cut inside a character, an infinite
// float), and JSON objects of each type with their edge cases (a 24-character
// sensor past 24 bytes, numbers at and past the float range).
#include <jansson.h>

#include <string>

#include "FuzzSeeds.h"
#include "Hardware/Peripheral_Functions.h"

namespace {

// Byte 0 of an input: the type's place in the target's list, bit 7 for JSON.
char Selector(int type, bool json) {
  const int order[] = {PERIPHERAL_TYPE_DIGITAL_INPUT, PERIPHERAL_TYPE_DIGITAL_OUTPUT, PERIPHERAL_TYPE_ANALOG_INPUT,
                       PERIPHERAL_TYPE_ANALOG_OUTPUT, PERIPHERAL_TYPE_RGB,           PERIPHERAL_TYPE_RTC};
  for (int i = 0; i < 6; i++)
    if (order[i] == type) return (char)(i | (json ? 0x80 : 0));
  return 0;
}

// The binary form FromJSON writes for a JSON text.
std::string Binary(int type, const char* text) {
  json_t* j = json_loads(text, 0, nullptr);
  Buffer b;
  std::string s;
  if (j != nullptr && Buffer_Allocate(&b, 16, 1) == 0) {
    if (Peripheral_Functions_FromJSON[type](j, &b) == 0) s.assign((const char*)b.data, b.length);
    Buffer_Free(&b);
  }
  json_decref(j);
  return s;
}

void Write() {
  struct {
    const char* name;
    int type;
    const char* json;
  } objects[] = {
      {"digital", PERIPHERAL_TYPE_DIGITAL_INPUT,
       R"({"inverted":true,"minOnTime":5000,"maxOnTime":60000,"minOffTime":0,"maxOffTime":9223372036854775807})"},
      {"digital-output", PERIPHERAL_TYPE_DIGITAL_OUTPUT, R"({"inverted":false,"minOffTime":250})"},
      {"analog-input-curve", PERIPHERAL_TYPE_ANALOG_INPUT,
       R"({"sensor":"PT1000","unit":5,"linear":{"inMin":0,"inMax":10,"outMin":0,"outMax":100},"filter":{"value":3,"threshold":4,"aggression":5}})"},
      {"analog-input-linear", PERIPHERAL_TYPE_ANALOG_INPUT,
       R"({"sensor":"Linear","measurement":"mA","unit":3,"linear":{"inMin":4,"inMax":20,"outMin":-50,"outMax":150}})"},
      {"analog-input-long-sensor", PERIPHERAL_TYPE_ANALOG_INPUT,
       "{\"sensor\":\"Ulkoanturi, pohjoissein\xC3\xA4\",\"linear\":{\"inMax\":3.4028234663852886e38}}"},
      {"analog-output", PERIPHERAL_TYPE_ANALOG_OUTPUT,
       R"({"conversion":"Linear","unit":7,"linear":{"inMin":100,"inMax":0,"outMin":-1.5,"outMax":10}})"},
      {"rgb", PERIPHERAL_TYPE_RGB, "{}"},
      {"rtc", PERIPHERAL_TYPE_RTC, R"({"interval":900})"},
  };
  for (const auto& o : objects) {
    fuzz::WriteSeed("PeripheralSettings", (std::string("json-") + o.name).c_str(),
                    std::string(1, Selector(o.type, true)) + o.json);
    fuzz::WriteSeed("PeripheralSettings", (std::string("binary-") + o.name).c_str(),
                    std::string(1, Selector(o.type, false)) + Binary(o.type, o.json));
  }
  fuzz::WriteSeed("PeripheralSettings", "json-past-float",
                  std::string(1, Selector(PERIPHERAL_TYPE_ANALOG_INPUT, true)) + R"({"linear":{"inMax":1e39,"inMin":-1e39}})");
  const char ai = Selector(PERIPHERAL_TYPE_ANALOG_INPUT, false);
  const char ao = Selector(PERIPHERAL_TYPE_ANALOG_OUTPUT, false);
  const std::string filter(12, '\0');
  fuzz::WriteSeed("PeripheralSettings", "binary-analog-input-1", std::string(1, ai) + std::string("\x01\x02", 2) + filter);
  fuzz::WriteSeed("PeripheralSettings", "binary-analog-input-3",
                  std::string(1, ai) + std::string("\x03\x00\x02\x05", 4) +
                      std::string("\x3F\x80\x00\x00\x40\x00\x00\x00\x40\x40\x00\x00\x40\x80\x00\x00", 16) + filter);
  // An older writer's cut sensor and an infinity it stored for 1e39.
  fuzz::WriteSeed("PeripheralSettings", "binary-analog-input-old-writer",
                  std::string(1, ai) + std::string("\x04\x01", 2) + "Ulkoanturi, pohjoissein\xC3" + std::string(1, '\0') +
                      std::string("\x05\x00\x00\x00\x00\x7F\x80\x00\x00\x00\x00\x00\x00\x42\xC8\x00\x00", 17) + filter);
  fuzz::WriteSeed("PeripheralSettings", "binary-analog-output-1", std::string(1, ao) + std::string("\x01", 1) + filter);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
