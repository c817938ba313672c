// Fuzz target: the settings of the I/O types as a board "Peripheral" message
// or a stored "/PIO" file hands them over (the binary form after the record's
// header), and as a client commits them in the board's device data (JSON).
//
// Input: byte 0 names the type (its low 7 bits modulo 6: digital input,
// digital output, analog input, analog output, RGB, RTC); bit 7 set: the rest
// is the text of the JSON "settings" object, clear: the rest is the binary form.
// One sensor curve is installed ("PT1000", measuring mA).
// Checked beyond "no fault": a binary form that does not read leaves the
// settings as they were; a refused JSON object writes nothing, an accepted one
// reads; accepted settings fit the bytes the file writer reserves and show as
// a JSON object whose text FromJSON reads back to the same settings (an analog
// input whose sensor names a curve takes its measurement from that curve, or
// Ohm without one, as FromJSON does); a second round changes nothing.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Hardware/Peripheral_Functions.h"
#include "Hardware/SensorCurve.h"

namespace {

const int kTypes[6] = {PERIPHERAL_TYPE_DIGITAL_INPUT, PERIPHERAL_TYPE_DIGITAL_OUTPUT, PERIPHERAL_TYPE_ANALOG_INPUT,
                       PERIPHERAL_TYPE_ANALOG_OUTPUT, PERIPHERAL_TYPE_RGB,           PERIPHERAL_TYPE_RTC};

// Settings of their own that every input starts from, so "unchanged" means something.
const char* OldSettings(int type) {
  switch (type) {
    case PERIPHERAL_TYPE_ANALOG_INPUT:
      return R"({"sensor":"Kept","measurement":"mA","unit":7,"linear":{"inMin":1,"inMax":2,"outMin":3,"outMax":4},)"
             R"("filter":{"value":5,"threshold":6,"aggression":7}})";
    case PERIPHERAL_TYPE_ANALOG_OUTPUT:
      return R"({"conversion":"Linear","unit":7,"linear":{"inMin":1,"inMax":2,"outMin":3,"outMax":4},)"
             R"("filter":{"value":5,"threshold":6,"aggression":7}})";
    case PERIPHERAL_TYPE_RTC:
      return R"({"interval":77})";
    case PERIPHERAL_TYPE_RGB:
      return "{}";
    default:
      return R"({"inverted":true,"minOnTime":1,"maxOnTime":2,"minOffTime":3,"maxOffTime":4})";
  }
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

[[noreturn]] void Fail(const char* what, int type, const std::string& a, const std::string& b) {
  fprintf(stderr, "PeripheralSettings: %s (type %d)\n--- first\n%s\n--- second\n%s\n", what, type, a.c_str(),
          b.c_str());
  abort();
}

void Setup() {
  fuzz::Setup();
  if (chdir(fuzz::Storage().c_str()) != 0) abort();
  mkdir("sensors", 0755);
  json_t* curve = json_loads(R"({"start":-50,"step":10,"values":[4,8,12,20],"measurement":"mA"})", 0, nullptr);
  if (curve == nullptr || SensorCurve_Install("PT1000", curve) != 0) abort();
  json_decref(curve);
}

void* Fresh(int type) {
  void* object = nullptr;
  if (Peripheral_Functions_Init[type](nullptr, &object) != 0 || object == nullptr) abort();
  return object;
}

void Dispose(int type, void* object) { Peripheral_Functions_Dispose[type](&object); }

std::string Encode(int type, void* object) {
  Buffer b;
  if (Buffer_Allocate(&b, 16, 1) != 0 || Peripheral_Functions_Write[type](object, &b) != 0) abort();
  std::string s((const char*)b.data, b.length);
  Buffer_Free(&b);
  return s;
}

int Read(int type, void* object, const std::string& bytes) {
  Buffer b;
  if (Buffer_Allocate(&b, (uint32_t)bytes.size() + 1, 1) != 0) abort();
  Buffer_AddBuffer(&b, bytes.data(), (uint32_t)bytes.size());
  int rc = Peripheral_Functions_Read[type](object, &b);
  Buffer_Free(&b);
  return rc;
}

// FromJSON of a text: its result, the bytes in *out.
int FromText(int type, const std::string& text, std::string* out) {
  json_t* j = json_loadb(text.data(), text.size(), 0, nullptr);
  if (j == nullptr) return -100;
  Buffer b;
  if (Buffer_Allocate(&b, 16, 1) != 0) abort();
  int rc = Peripheral_Functions_FromJSON[type](j, &b);
  out->assign((const char*)b.data, b.length);
  Buffer_Free(&b);
  json_decref(j);
  return rc;
}

// The settings as the device data shows them: the text of ToJSON's object.
std::string Shown(int type, void* object) {
  json_t* j = Peripheral_Functions_ToJSON[type](object);
  if (!json_is_object(j)) Fail("ToJSON gives no object", type, Hex(Encode(type, object)), "");
  char* text = json_dumps(j, JSON_COMPACT);
  json_decref(j);
  if (text == nullptr) Fail("the shown settings do not dump", type, Hex(Encode(type, object)), "");
  std::string s = text;
  jansson_FreeText(text);
  return s;
}

// The settings FromJSON makes of what these show: the same, but an analog
// input with a curve's name measures what the curve says.
std::string AsReadBack(int type, void* object) {
  if (type != PERIPHERAL_TYPE_ANALOG_INPUT) return Encode(type, object);
  Peripheral_AnalogInput s = *(const Peripheral_AnalogInput*)object;
  if (strcmp(s.sensor, "None") != 0 && strcmp(s.sensor, "Linear") != 0) {
    const SensorCurve* curve = SensorCurve_GetByName(s.sensor);
    s.measurement = curve != nullptr ? Peripheral_AnalogInput_MeasurementFromName(curve->measurement)
                                     : (uint8_t)PERIPHERAL_MEASUREMENT_OHM;
  }
  return Encode(type, &s);
}

// Shown, read back through FromJSON and Read: the new settings object.
void* RoundTrip(int type, void* object, std::string* text) {
  *text = Shown(type, object);
  std::string bytes;
  int rc = FromText(type, *text, &bytes);
  if (rc != 0) Fail("the shown settings are refused", type, *text, std::to_string(rc));
  void* again = Fresh(type);
  rc = Read(type, again, bytes);
  if (rc != 0) Fail("what FromJSON wrote does not read", type, *text, Hex(bytes) + " " + std::to_string(rc));
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const int type = kTypes[(data[0] & 0x7F) % 6];
  const bool json = (data[0] & 0x80) != 0;
  const std::string rest((const char*)data + 1, size - 1);

  void* object = Fresh(type);
  std::string old;
  if (FromText(type, OldSettings(type), &old) != 0 || Read(type, object, old) != 0) abort();
  const std::string before = Encode(type, object);
  int rc;
  if (json) {
    std::string bytes;
    rc = FromText(type, rest, &bytes);
    if (rc == -100) {
      Dispose(type, object);
      return 0;
    }
    if (rc != 0 && !bytes.empty()) Fail("a refused JSON object wrote bytes", type, rest, Hex(bytes));
    if (rc == 0 && Read(type, object, bytes) != 0) Fail("what FromJSON wrote does not read", type, rest, Hex(bytes));
  } else {
    rc = Read(type, object, rest);
    if (rc != 0 && Encode(type, object) != before)
      Fail("a record that does not read changed the settings", type, Hex(before), Hex(Encode(type, object)));
  }
  if (rc != 0) {
    Dispose(type, object);
    return 0;
  }

  const std::string accepted = Encode(type, object);
  if (accepted.size() > Peripheral_Function_FileSize[type])
    Fail("the settings outgrow what the file writer reserves", type, Hex(accepted), "");
  std::string text;
  void* again = RoundTrip(type, object, &text);
  if (Encode(type, again) != AsReadBack(type, object))
    Fail("the shown settings read back as others", type, text, Hex(Encode(type, again)));
  std::string text2;
  void* third = RoundTrip(type, again, &text2);
  if (Encode(type, third) != Encode(type, again) || Shown(type, third) != text2)
    Fail("a second round changed the settings", type, text2, Shown(type, third));
  Dispose(type, third);
  Dispose(type, again);
  Dispose(type, object);
  return 0;
}
