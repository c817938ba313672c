// I/O type settings: byte-exact binary forms (new and old versions), JSON both
// ways with the FromJSON rules, the operation tables, the conversions and the
// digital filter over a driven monotonic time.
#include "Hardware/Peripheral_Functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Hardware/SensorCurve.h"
#include "JSON/jansson_extend.h"
#include "HardwareImageRig.h"
#include "NetTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

// The written bytes of a Buffer.
std::string Written(const Buffer& b) { return std::string((const char*)b.data, b.length); }

struct Buf {
  Buf() { Buffer_Allocate(&b, 16, 1); }
  explicit Buf(const std::string& bytes) {
    Buffer_Allocate(&b, (uint32_t)bytes.size() + 1, 1);
    Buffer_AddBuffer(&b, bytes.data(), (uint32_t)bytes.size());
  }
  ~Buf() { Buffer_Free(&b); }
  Buffer b{};
};

std::string Encode(int type, void* object) {
  Buf out;
  EXPECT_EQ(Peripheral_Functions_Write[type](object, &out.b), 0);
  return ToHex(Written(out.b));
}

std::string FromJSON(int type, const char* json) {
  json_t* j = jansson_parse(json);
  EXPECT_NE(j, nullptr) << json;
  Buf out;
  int r = Peripheral_Functions_FromJSON[type](j, &out.b);
  json_decref(j);
  return r == 0 ? ToHex(Written(out.b)) : "<" + std::to_string(r) + ">";
}

std::string Compact(json_t* json) {
  char* text = json_dumps(json, JSON_COMPACT);
  std::string s = text ? text : "";
  jansson_FreeText(text);
  json_decref(json);
  return s;
}

const char* kAnalogInputVector =
    "04 01 50 54 31 30 30 30 00 05 00 00 00 00 41 20 00 00 00 00 00 00 42 C8 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00";

class PeripheralSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(mkdir("sensors", 0755), 0);
  }
  void TearDown() override { SensorCurve_Dispose(); }
  StorageRoot dir_;
};

TEST_F(PeripheralSettingsTest, TablesCoverTheSixTypesWithSettings) {
  const int withSettings[] = {2, 3, 5, 6, 9, 10};
  const uint16_t sizes[PERIPHERAL_TYPE_COUNT] = {0, 0, 34, 34, 0, 64, 31, 0, 0, 1, 3};
  Peripheral* owner = reinterpret_cast<Peripheral*>(0x1234);
  for (int type = 0; type < PERIPHERAL_TYPE_COUNT; type++) {
    bool has = false;
    for (int t : withSettings) has |= t == type;
    EXPECT_EQ(Peripheral_Function_FileSize[type], sizes[type]) << type;
    EXPECT_EQ(Peripheral_Functions_Init[type] != nullptr, has) << type;
    EXPECT_EQ(Peripheral_Functions_Read[type] != nullptr, has) << type;
    EXPECT_EQ(Peripheral_Functions_FromJSON[type] != nullptr, has) << type;
    if (!has) continue;
    void* object = nullptr;
    ASSERT_EQ(Peripheral_Functions_Init[type](owner, &object), 0) << type;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(*(Peripheral**)object, owner);  // the back reference
    EXPECT_EQ(Peripheral_Functions_Work[type](object, 1234), 0);
    // Zeroed settings encode within the size the file writer reserves.
    Buf out;
    ASSERT_EQ(Peripheral_Functions_Write[type](object, &out.b), 0);
    EXPECT_LE(out.b.length, sizes[type]) << type;
    json_t* json = Peripheral_Functions_ToJSON[type](object);
    EXPECT_TRUE(json_is_object(json)) << type;
    json_decref(json);
    Peripheral_Functions_Dispose[type](&object);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_STREQ(ComUnit_Text(0), "");
  EXPECT_STREQ(ComUnit_Text(2), "Ω");
  EXPECT_STREQ(ComUnit_Text(5), "°C");
  EXPECT_STREQ(ComUnit_Text(26), "y");
  EXPECT_STREQ(ComUnit_Text(27), "");
}

TEST_F(PeripheralSettingsTest, WrittenFormsAreByteExact) {
  Peripheral_AnalogInput ai{};
  ai.measurement = PERIPHERAL_MEASUREMENT_OHM;
  strcpy(ai.sensor, "PT1000");
  ai.unit = 5;
  ai.inMax = 10;
  ai.outMax = 100;
  EXPECT_EQ(Encode(PERIPHERAL_TYPE_ANALOG_INPUT, &ai), kAnalogInputVector);
  // The longest sensor name fits the reserved size.
  strcpy(ai.sensor, std::string(24, 'S').c_str());
  Buf longest;
  ASSERT_EQ(Peripheral_AnalogInput_Function_Write(&ai, &longest.b), 0);
  EXPECT_EQ(longest.b.length, 56u);

  Peripheral_Digital di{};
  di.inverted = 1;
  di.minOnTime = 5000;
  di.maxOnTime = 60000;
  di.maxOffTime = 0x0102030405060708ull;
  EXPECT_EQ(Encode(PERIPHERAL_TYPE_DIGITAL_INPUT, &di),
            "01 01 00 00 00 00 00 00 13 88 00 00 00 00 00 00 EA 60 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08");
  EXPECT_EQ(Encode(PERIPHERAL_TYPE_DIGITAL_OUTPUT, &di), Encode(PERIPHERAL_TYPE_DIGITAL_INPUT, &di));

  Peripheral_AnalogOutput ao{};
  ao.conversion = 1;
  ao.unit = 7;
  ao.inMax = 100;
  ao.outMax = 10;
  ao.outMin = -1.5f;
  ao.value = 1;
  ao.threshold = 2;
  ao.aggression = 0xA0B0C0D0u;
  EXPECT_EQ(Encode(PERIPHERAL_TYPE_ANALOG_OUTPUT, &ao),
            "02 01 07 00 00 00 00 42 C8 00 00 BF C0 00 00 41 20 00 00 00 00 00 01 00 00 00 02 A0 B0 C0 D0");

  Peripheral_RGB rgb{};
  EXPECT_EQ(Encode(PERIPHERAL_TYPE_RGB, &rgb), "01");
  Peripheral_RTC rtc{};
  rtc.interval = 300;
  EXPECT_EQ(Encode(PERIPHERAL_TYPE_RTC, &rtc), "01 01 2C");
}

TEST_F(PeripheralSettingsTest, EveryVersionReadsWithTheDefaultsItLacks) {
  struct Case {
    const char* what;
    int type;
    const char* bytes;
    int result;
    const char* json;  // ToJSON afterwards, when read
  } cases[] = {
      {"analog input 4", 5, kAnalogInputVector, 0,
       R"({"measurement":"Ohm","sensor":"PT1000","unit":5,"linear":{"inMin":0.0,"inMax":10.0,"outMin":0.0,"outMax":100.0},"filter":{"value":0,"threshold":0,"aggression":0}})"},
      {"analog input 1", 5, "01 02 00 00 00 01 00 00 00 02 00 00 00 03", 0,
       R"({"measurement":"mA","sensor":"None","unit":0,"linear":{"inMin":0.0,"inMax":10.0,"outMin":0.0,"outMax":100.0},"filter":{"value":1,"threshold":2,"aggression":3}})"},
      {"analog input 2, sensor code 2", 5,
       "02 01 02 3F 80 00 00 40 00 00 00 40 40 00 00 40 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0,
       R"({"measurement":"Ohm","sensor":"PT1000","unit":0,"linear":{"inMin":1.0,"inMax":2.0,"outMin":3.0,"outMax":4.0},"filter":{"value":0,"threshold":0,"aggression":0}})"},
      {"analog input 3, sensor code 5", 5,
       "03 00 05 07 3F 80 00 00 40 00 00 00 40 40 00 00 40 80 00 00 00 00 00 09 00 00 00 00 00 00 00 00", 0,
       R"({"measurement":"Voltage","sensor":"NI1000LG","unit":7,"linear":{"inMin":1.0,"inMax":2.0,"outMin":3.0,"outMax":4.0},"filter":{"value":9,"threshold":0,"aggression":0}})"},
      {"analog input 2, sensor code 9", 5,
       "02 01 09 3F 80 00 00 40 00 00 00 40 40 00 00 40 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0,
       R"({"measurement":"Ohm","sensor":"None","unit":0,"linear":{"inMin":1.0,"inMax":2.0,"outMin":3.0,"outMax":4.0},"filter":{"value":0,"threshold":0,"aggression":0}})"},
      {"analog input 5", 5, "05 01", -2, nullptr},
      {"analog input 0", 5, "00 01", -2, nullptr},
      {"analog input empty", 5, "", -1, nullptr},
      {"analog input 4 cut short", 5, "04 01 50 54 31 30 30 30 00 05 00 00", -1, nullptr},
      {"analog input 4 sensor without its NUL", 5,
       "04 01 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 00 05", -1, nullptr},
      {"analog output 1", 6, "01 00 00 00 04 00 00 00 05 00 00 00 06", 0,
       R"({"conversion":"None","unit":0,"linear":{"inMin":0.0,"inMax":100.0,"outMin":0.0,"outMax":10.0},"filter":{"value":4,"threshold":5,"aggression":6}})"},
      {"analog output 3", 6, "03", -2, nullptr},
      {"analog output 2 cut short", 6, "02 01 07 00 00", -1, nullptr},
      {"digital 1", 2, "01 01 00 00 00 00 00 00 13 88 00 00 00 00 00 00 EA 60 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07",
       0, R"({"inverted":true,"minOnTime":5000,"maxOnTime":60000,"minOffTime":0,"maxOffTime":7})"},
      {"digital 2", 3, "02 00", -2, nullptr},
      {"digital empty", 3, "", -1, nullptr},
      {"digital cut short", 2, "01 01 00 00", -1, nullptr},
      {"RGB 1", 9, "01", 0, "{}"},
      {"RGB 2", 9, "02", -1, nullptr},
      {"RTC 1", 10, "01 00 3C", 0, R"({"interval":60})"},
      {"RTC 2", 10, "02 00 3C", -1, nullptr},
      {"RTC empty", 10, "", -1, nullptr},
  };
  for (const auto& c : cases) {
    void* object = nullptr;
    ASSERT_EQ(Peripheral_Functions_Init[c.type](nullptr, &object), 0);
    if (c.type == PERIPHERAL_TYPE_ANALOG_INPUT) strcpy(((Peripheral_AnalogInput*)object)->sensor, "Kept");
    Buf in(HexBytes(c.bytes));
    EXPECT_EQ(Peripheral_Functions_Read[c.type](object, &in.b), c.result) << c.what;
    if (c.json != nullptr) {
      EXPECT_EQ(Compact(Peripheral_Functions_ToJSON[c.type](object)), c.json) << c.what;
    } else if (c.type == PERIPHERAL_TYPE_ANALOG_INPUT) {
      EXPECT_STREQ(((Peripheral_AnalogInput*)object)->sensor, "Kept") << c.what;  // a failed read changes nothing
    }
    Peripheral_Functions_Dispose[c.type](&object);
  }
}

TEST_F(PeripheralSettingsTest, FromJSONEncodesByTheRules) {
  // A curve that measures a current, and one whose measurement is not one we know.
  ASSERT_TRUE(WriteFile(dir_.file("sensors/CUR.json"), R"({"start": 0, "step": 1, "values": [4, 20], "measurement": "mA"})"));
  ASSERT_TRUE(WriteFile(dir_.file("sensors/VOLT.json"), R"({"start": 0, "step": 1, "values": [0, 5], "measurement": "V"})"));
  const std::string defaultsIn = "00 00 00 00 41 20 00 00 00 00 00 00 42 C8 00 00";
  const std::string zeros12 = "00 00 00 00 00 00 00 00 00 00 00 00";
  struct Case {
    const char* what;
    int type;
    const char* json;
    std::string bytes;
  } cases[] = {
      {"the vector", 5,
       R"({"measurement":"Ohm","sensor":"PT1000","unit":5,"linear":{"inMin":0,"inMax":10,"outMin":0,"outMax":100},"filter":{"value":0,"threshold":0,"aggression":0}})",
       kAnalogInputVector},
      // No curve "PT1000" here: an input with a sensor name reads a resistance.
      {"sensor without a curve", 5, R"({"sensor":"PT1000","measurement":"mA"})",
       "04 01 50 54 31 30 30 30 00 00 " + defaultsIn + " " + zeros12},
      {"curve measuring mA", 5, R"({"sensor":"CUR","measurement":"Ohm"})", "04 02 43 55 52 00 00 " + defaultsIn + " " + zeros12},
      {"curve measuring another unit", 5, R"({"sensor":"VOLT"})", "04 00 56 4F 4C 54 00 00 " + defaultsIn + " " + zeros12},
      {"unit 27", 5, R"({"unit":27})", "04 00 4E 6F 6E 65 00 00 " + defaultsIn + " " + zeros12},
      {"unit -1", 5, R"({"unit":-1})", "04 00 4E 6F 6E 65 00 00 " + defaultsIn + " " + zeros12},
      {"empty sensor", 5, R"({"sensor":"","measurement":"mA"})", "04 02 4E 6F 6E 65 00 00 " + defaultsIn + " " + zeros12},
      {"linear with mA", 5, R"({"sensor":"Linear","measurement":"mA","unit":3})",
       "04 02 4C 69 6E 65 61 72 00 03 " + defaultsIn + " " + zeros12},
      {"measurement not known", 5, R"({"measurement":"ohm"})", "04 00 4E 6F 6E 65 00 00 " + defaultsIn + " " + zeros12},
      {"sensor cut to 24", 5, R"({"sensor":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})",
       "04 01 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57 58 00 00 " + defaultsIn + " " + zeros12},
      {"linear in part, reals and integers", 5, R"({"linear":{"inMax":2.5,"outMax":1},"filter":{"value":7,"threshold":"8","aggression":-3}})",
       "04 00 4E 6F 6E 65 00 00 00 00 00 00 40 20 00 00 00 00 00 00 3F 80 00 00 00 00 00 07 00 00 00 00 00 00 00 00"},
      {"digital true", 2, R"({"inverted":true,"minOnTime":5000,"maxOnTime":60000})",
       "01 01 00 00 00 00 00 00 13 88 00 00 00 00 00 00 EA 60 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"digital integer", 3, R"({"inverted":2,"minOffTime":"5000","maxOffTime":1.5})",
       "01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"digital false forms", 2, R"({"inverted":"yes","minOnTime":-5})",
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"output linear", 6, R"({"conversion":"Linear","unit":4})",
       "02 01 04 00 00 00 00 42 C8 00 00 00 00 00 00 41 20 00 00 " + zeros12},
      {"output linear in lower case", 6, R"({"conversion":"linear","linear":{"outMin":-1}})",
       "02 00 00 00 00 00 00 42 C8 00 00 BF 80 00 00 41 20 00 00 " + zeros12},
      {"rgb", 9, "{}", "01"},
      {"rtc", 10, R"({"interval":60})", "01 00 3C"},
      {"rtc missing", 10, R"({})", "01 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromJSON(c.type, c.json), ToHex(HexBytes(c.bytes))) << c.what;
  // Anything but an object writes nothing.
  json_t* others[] = {json_array(), json_integer(3), json_string("x"), nullptr};
  for (json_t* other : others) {
    for (int type : {2, 3, 5, 6, 9, 10}) {
      Buf out;
      EXPECT_EQ(Peripheral_Functions_FromJSON[type](other, &out.b), -1) << type;
      EXPECT_EQ(out.b.length, 0u);
    }
    json_decref(other);
  }
}

TEST_F(PeripheralSettingsTest, ToJSONAndFromJSONRoundTrip) {
  Peripheral_AnalogInput ai{};
  ai.measurement = PERIPHERAL_MEASUREMENT_MA;
  strcpy(ai.sensor, "Linear");
  ai.unit = 3;
  ai.inMin = 4;
  ai.inMax = 20;
  ai.outMin = -50;
  ai.outMax = 150;
  ai.value = 5;
  ai.threshold = 6;
  ai.aggression = 7;
  Peripheral_AnalogOutput ao{};
  ao.conversion = 1;
  ao.unit = 1;
  ao.inMin = 0;
  ao.inMax = 100;
  ao.outMin = 0.25f;
  ao.outMax = 10;
  Peripheral_Digital di{};
  di.inverted = 1;
  di.minOnTime = 100;
  di.maxOffTime = 3600000;
  Peripheral_RTC rtc{};
  rtc.interval = 900;
  struct {
    int type;
    void* object;
  } objects[] = {{5, &ai}, {6, &ao}, {2, &di}, {3, &di}, {10, &rtc}};
  for (const auto& o : objects) {
    json_t* json = Peripheral_Functions_ToJSON[o.type](o.object);
    Buf out;
    ASSERT_EQ(Peripheral_Functions_FromJSON[o.type](json, &out.b), 0) << o.type;
    json_decref(json);
    EXPECT_EQ(ToHex(Written(out.b)), Encode(o.type, o.object)) << o.type;
  }
}

// Settings that the JSON form cannot carry as given, from a client's JSON and
// from a binary record (a stored file, a board message). Each is refused with
// the old settings kept, or accepted; accepted settings show as a JSON object
// whose text reads back to the same settings.
TEST_F(PeripheralSettingsTest, WhatIsAcceptedShowsAndReadsBackTheSame) {
  // The settings every case starts from.
  const std::string floats1234 = "3F 80 00 00 40 00 00 00 40 40 00 00 40 80 00 00";
  const std::string filter567 = "00 00 00 05 00 00 00 06 00 00 00 07";
  auto ai4 = [&](const std::string& measurement, const std::string& sensor, const std::string& unit,
                 const std::string& floats) {
    return HexBytes("04 " + measurement) + sensor + '\0' + HexBytes(unit + " " + floats + " " + filter567);
  };
  std::map<int, std::string> old = {
      {5, ai4("01", "Kept", "07", floats1234)},
      {6, HexBytes("02 01 07 " + floats1234 + " " + filter567)},
      {2, HexBytes("01 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04")},
  };
  // Old writers cut this 24-character name (25 bytes) inside its "ä".
  const std::string outdoor = "Ulkoanturi, pohjoissein\xC3\xA4";
  std::string twoByte, threeByte;
  for (int i = 0; i < 24; i++) twoByte += "\xC3\xA4";
  for (int i = 0; i < 8; i++) threeByte += "\xE2\x82\xAC";
  const std::string fourByteAcross = "abcdefghijklmnopqrstu\xF0\x9F\x98\x80x";
  const std::string nan = "7F C0 00 00", inf = "7F 80 00 00", minusInf = "FF 80 00 00";

  struct Case {
    const char* what;
    int type;
    bool json;          // input is JSON text, else the binary form
    std::string input;
    int result;          // of FromJSON, or of Read
    std::vector<std::string> shows;  // parts of the ToJSON text when accepted
  };
  std::vector<Case> cases = {
      {"24 characters, 25 bytes: cut on a whole character", 5, true, R"({"sensor":")" + outdoor + R"("})", 0,
       {R"("sensor":"Ulkoanturi, pohjoissein")"}},
      {"24 two-byte characters keep 12", 5, true, R"({"sensor":")" + twoByte + R"("})", 0,
       {R"("sensor":")" + twoByte.substr(0, 24) + "\""}},
      {"eight three-byte characters fill the 24 bytes whole", 5, true, R"({"sensor":")" + threeByte + R"("})", 0,
       {R"("sensor":")" + threeByte + "\""}},
      {"a four-byte character across the 24th byte is left out", 5, true,
       R"({"sensor":")" + fourByteAcross + R"("})", 0, {R"("sensor":"abcdefghijklmnopqrstu")"}},
      {"inMax 1e39", 5, true, R"({"linear":{"inMax":1e39}})", -2, {}},
      {"inMin -1e39", 5, true, R"({"linear":{"inMin":-1e39}})", -2, {}},
      {"outMax 1e308, a double but past float", 5, true, R"({"linear":{"outMax":1e308}})", -2, {}},
      {"outMin the largest float", 5, true, R"({"linear":{"outMin":-3.4028234663852886e38}})", 0,
       {R"("outMin":-3.4028234663852886e38)"}},
      {"inMin 1e-50 becomes 0", 5, true, R"({"linear":{"inMin":1e-50}})", 0, {R"("inMin":0.0)"}},
      {"output outMax -1e39", 6, true, R"({"conversion":"Linear","linear":{"outMax":-1e39}})", -2, {}},
      {"output inMax -3e38", 6, true, R"({"linear":{"inMax":-3e38}})", 0, {R"("inMax":-3.0000000054977558e38)"}},

      {"record: inMin NaN", 5, false, ai4("00", "Linear", "00", nan + " 40 00 00 00 40 40 00 00 40 80 00 00"), -3, {}},
      {"record version 2: outMax NaN", 5, false,
       HexBytes("02 00 01 3F 80 00 00 40 00 00 00 40 40 00 00 " + nan + " " + filter567), -3, {}},
      {"record: inMax +inf shows the largest float", 5, false,
       ai4("00", "Linear", "00", "3F 80 00 00 " + inf + " 40 40 00 00 40 80 00 00"), 0,
       {R"("inMax":3.4028234663852886e38)"}},
      {"record: outMin -inf", 5, false, ai4("00", "Linear", "00", "3F 80 00 00 40 00 00 00 " + minusInf + " 40 80 00 00"),
       0, {R"("outMin":-3.4028234663852886e38)"}},
      {"record: sensor an older writer cut inside a character", 5, false,
       ai4("01", outdoor.substr(0, 24), "05", floats1234), 0, {R"("sensor":"Ulkoanturi, pohjoissein")"}},
      {"record: sensor with a byte of no character", 5, false, ai4("01", "PT\xFF" "1000", "05", floats1234), 0,
       {R"("sensor":"PT?1000")"}},
      {"record: empty sensor", 5, false, ai4("02", "", "05", floats1234), 0,
       {R"("sensor":"None")", R"("measurement":"mA")"}},
      {"record: measurement and unit past their tables", 5, false, ai4("09", "Linear", "C8", floats1234), 0,
       {R"("measurement":"Voltage")", R"("unit":0)"}},
      {"output record: outMax NaN", 6, false, HexBytes("02 01 00 00 00 00 00 42 C8 00 00 00 00 00 00 " + nan + " " + filter567),
       -3, {}},
      {"output record: inMin +inf, conversion 5", 6, false,
       HexBytes("02 05 1B " + inf + " 42 C8 00 00 00 00 00 00 41 20 00 00 " + filter567), 0,
       {R"("conversion":"None")", R"("unit":0)", R"("inMin":3.4028234663852886e38)"}},
      {"digital record: other bits of inverted, a time past INT64_MAX", 2, false,
       HexBytes("01 FE 00 00 00 00 00 00 00 01 FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 03 80 00 00 00 00 00 00 00"), 0,
       {R"("inverted":false)", R"("maxOnTime":9223372036854775807)", R"("maxOffTime":9223372036854775807)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    void* object = nullptr;
    ASSERT_EQ(Peripheral_Functions_Init[c.type](nullptr, &object), 0);
    Buf start(old[c.type]);
    ASSERT_EQ(Peripheral_Functions_Read[c.type](object, &start.b), 0);
    const std::string before = Encode(c.type, object);
    int rc;
    if (c.json) {
      json_t* j = jansson_parse(c.input.c_str());
      ASSERT_NE(j, nullptr);
      Buf encoded;
      rc = Peripheral_Functions_FromJSON[c.type](j, &encoded.b);
      json_decref(j);
      if (rc != 0) {
        EXPECT_EQ(encoded.b.length, 0u);  // nothing written
      } else {
        ASSERT_EQ(Peripheral_Functions_Read[c.type](object, &encoded.b), 0);
      }
    } else {
      Buf in(c.input);
      rc = Peripheral_Functions_Read[c.type](object, &in.b);
    }
    EXPECT_EQ(rc, c.result);
    if (rc != 0) {
      EXPECT_EQ(Encode(c.type, object), before);  // the old settings kept
    } else {
      // As the device data shows it: dumped to text, parsed, read back.
      json_t* shown = Peripheral_Functions_ToJSON[c.type](object);
      ASSERT_TRUE(json_is_object(shown));
      char* text = json_dumps(shown, JSON_COMPACT);
      json_decref(shown);
      ASSERT_NE(text, nullptr);
      const std::string seen = text;
      jansson_FreeText(text);
      for (const auto& part : c.shows) EXPECT_NE(seen.find(part), std::string::npos) << seen << " lacks " << part;
      json_t* back = jansson_parse(seen.c_str());
      Buf encoded;
      ASSERT_EQ(Peripheral_Functions_FromJSON[c.type](back, &encoded.b), 0) << seen;
      json_decref(back);
      void* again = nullptr;
      ASSERT_EQ(Peripheral_Functions_Init[c.type](nullptr, &again), 0);
      EXPECT_EQ(Peripheral_Functions_Read[c.type](again, &encoded.b), 0);
      EXPECT_EQ(Encode(c.type, again), Encode(c.type, object)) << seen;
      Peripheral_Functions_Dispose[c.type](&again);
    }
    Peripheral_Functions_Dispose[c.type](&object);
  }
  // No JSON text or value holds a NaN or an infinity: jansson refuses them, so
  // a number past the float range is what reaches FromJSON.
  for (const char* text : {R"({"inMax":NaN})", R"({"inMax":Infinity})", R"({"inMax":1e400})"})
    EXPECT_EQ(jansson_parse(text), nullptr) << text;
  EXPECT_EQ(json_real(NAN), nullptr);
}

TEST_F(PeripheralSettingsTest, AnalogConversions) {
  Peripheral_AnalogInput ai{};
  strcpy(ai.sensor, "Linear");
  ai.inMax = 10;
  ai.outMax = 100;
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&ai, 2.5), 25.0f);
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&ai, 12), 120.0f);  // not clamped
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&ai, -1), -10.0f);
  ai.inMin = ai.inMax = 3;
  ai.outMin = 7;
  for (double raw : {0.0, 3.0, 1e6}) EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&ai, raw), 7.0f);
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(nullptr, 1.25), 1.25f);
  for (const char* raw : {"None", ""}) {
    strcpy(ai.sensor, raw);
    EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&ai, 842.7), 842.7f) << raw;
  }
  strcpy(ai.sensor, "NOCURVE");
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&ai, 842.7), 842.7f);
  ASSERT_TRUE(WriteFile(dir_.file("sensors/PT1000.json"), R"({"start": -50, "step": 10, "values": [803.1, 842.7, 882.2]})"));
  strcpy(ai.sensor, "PT1000");
  EXPECT_NEAR(Peripheral_AnalogInput_Convert(&ai, 862.45), -35.0f, 1e-3);

  Peripheral_AnalogOutput ao{};
  ao.conversion = 1;
  ao.inMax = 100;
  ao.outMax = 10;
  struct {
    double in;
    float out;
  } linear[] = {{50, 5}, {150, 10}, {-5, 0}, {0, 0}, {100, 10}};
  for (const auto& p : linear) EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, p.in), p.out) << p.in;
  // A falling input range clamps the same way.
  ao.inMin = 100;
  ao.inMax = 0;
  ao.outMin = 0;
  ao.outMax = 10;
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, 25), 7.5f);
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, 500), 0.0f);
  ao.inMin = ao.inMax = 5;
  ao.outMin = 2;
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, 9), 2.0f);
  // A value that is no number clamps to the start of the range: outMin.
  ao.inMin = 100;
  ao.inMax = 0;
  ao.outMin = 3;
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, NAN), 3.0f);
  ao.inMin = 0;
  ao.inMax = 100;
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, NAN), 3.0f);
  ao.conversion = 0;
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&ao, 123.5), 123.5f);
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(nullptr, 1.5), 1.5f);

  EXPECT_EQ(Peripheral_AnalogInput_MeasurementFromName("Ohm"), 1);
  EXPECT_EQ(Peripheral_AnalogInput_MeasurementFromName("mA"), 2);
  EXPECT_EQ(Peripheral_AnalogInput_MeasurementFromName("Voltage"), 0);
  EXPECT_EQ(Peripheral_AnalogInput_MeasurementFromName(nullptr), 0);
}

TEST(PeripheralDigitalFilter, StepsOverADrivenMonotonicTime) {
  struct Step {
    uint64_t now;
    uint8_t raw;
    uint8_t state;
  };
  struct Case {
    const char* what;
    Peripheral_Digital settings;
    bool output;
    std::vector<Step> steps;
  };
  auto with = [](uint8_t inverted, uint64_t minOn, uint64_t maxOn, uint64_t minOff, uint64_t maxOff) {
    Peripheral_Digital s{};
    s.inverted = inverted;
    s.minOnTime = minOn;
    s.maxOnTime = maxOn;
    s.minOffTime = minOff;
    s.maxOffTime = maxOff;
    return s;
  };
  std::vector<Case> cases = {
      {"no limits follows at once", with(0, 0, 0, 0, 0), false, {{0, 0, 0}, {10, 1, 1}, {10, 0, 0}, {11, 1, 1}}},
      {"minOnTime holds a 1 s pulse on for 5 s",
       with(0, 5000, 0, 0, 0),
       false,
       {{0, 0, 0}, {1000, 1, 1}, {2000, 0, 1}, {5999, 0, 1}, {6000, 0, 0}, {6001, 0, 0}}},
      {"maxOnTime drops a stuck input, minOffTime 0 brings it back at once",
       with(0, 0, 60000, 0, 0),
       false,
       {{0, 1, 1}, {59999, 1, 1}, {60000, 1, 0}, {60001, 1, 1}, {120000, 1, 1}, {120001, 1, 0}}},
      {"minOffTime holds off",
       with(0, 0, 0, 3000, 0),
       false,
       {{0, 1, 1}, {100, 0, 0}, {200, 1, 0}, {3099, 1, 0}, {3100, 1, 1}}},
      {"maxOffTime turns on without an input",
       with(0, 0, 0, 0, 10000),
       false,
       {{0, 0, 0}, {9999, 0, 0}, {10000, 0, 1}, {10001, 0, 0}}},
      {"inverted input", with(1, 0, 0, 0, 0), false, {{0, 1, 0}, {5, 0, 1}, {6, 1, 0}}},
      {"inverted output inverts the filtered state",
       with(1, 2000, 0, 0, 0),
       true,
       {{0, 0, 1}, {10, 1, 0}, {20, 0, 0}, {2010, 0, 1}}},
  };
  for (auto& c : cases) {
    for (const auto& s : c.steps) {
      uint8_t got = c.output ? Peripheral_DigitalOutput_Apply(&c.settings, s.raw, s.now)
                             : Peripheral_DigitalInput_Apply(&c.settings, s.raw, s.now);
      EXPECT_EQ(got, s.state) << c.what << " at " << s.now;
    }
  }
  EXPECT_EQ(Peripheral_DigitalInput_Apply(nullptr, 7, 0), 1);
  EXPECT_EQ(Peripheral_DigitalOutput_Apply(nullptr, 0, 0), 0);
}

}  // namespace
