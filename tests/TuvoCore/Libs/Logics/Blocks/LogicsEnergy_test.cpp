// Spotprice, SpotpriceDisplacement, SpotpriceSelector and Weather against the
// real shared stores: prices taken into the spot-price series by the test,
// forecasts parsed into the weather store; the stand-ins are the servers so
// that nothing leaves the namespace. Zone Europe/Stockholm; the wall clock
// moves only through the rig.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <ctime>
#include <algorithm>
#include <functional>
#include <string>

#include "EnergyRig.h"
#include "Logics/Logic.h"
#include "Logics/Logics.h"
#include "Spotprice/Spotprice.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "Weather/Weather.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

// A forecast: hourly slots from start (UTC s); temperature at slot i is i, the
// current temperature 100.
std::string Forecast(uint64_t currentTime, uint64_t start) {
  json_t* current = json_pack("{s:I,s:i,s:f,s:i}", "time", (json_int_t)currentTime, "interval", 900,
                              "temperature_2m", 100.0, "precipitation_probability", 40);
  json_t* times = json_array();
  json_t* temps = json_array();
  json_t* probs = json_array();
  for (int i = 0; i < 72; i++) {
    json_array_append_new(times, json_integer((json_int_t)(start + 3600ull * i)));
    json_array_append_new(temps, json_real(i));
    json_array_append_new(probs, json_integer((i % 10) * 10));
  }
  json_t* hourly = json_pack("{s:o,s:o,s:o}", "time", times, "temperature_2m", temps, "precipitation_probability", probs);
  json_t* doc = json_pack("{s:o,s:o,s:i}", "current", current, "hourly", hourly, "utc_offset_seconds", 7200);
  char* text = json_dumps(doc, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(doc);
  return s;
}

std::string Uuid(int id) {
  char b[40];
  snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", id);
  return b;
}

class EnergyBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prices_.Start("price_standin.py"));
    ASSERT_TRUE(forecast_.Start("forecast_standin.py"));
    ASSERT_EQ(0, Spotprice_SetServer(prices_.Base().c_str()));
    ASSERT_EQ(0, Weather_SetServer(forecast_.Base().c_str()));
    rig_.SetWall(LocalMs(2024, 5, 1, 10, 7));
    ASSERT_EQ(0, RunCommand("mkdir -p '" + rig_.series.Full(LOGICS_FOLDER) + "'"));  // as the service makes it
    wString_Initialize(&module_.folder, 16);
    wString_Set(&module_.folder, LOGICS_FOLDER);
    LinkedList_Initialize(&module_.applications);
  }
  void TearDown() override {
    for (Logic* l : loaded_) Logic_Dispose(l);
    EXPECT_EQ(nullptr, g_Spotprice);  // the blocks were its only users
    EXPECT_EQ(nullptr, g_Weather);
    TimeSeriesRegistry_Dispose();  // the price series goes with its store
    Spotprice_SetServer(nullptr);
    Weather_SetServer(nullptr);
    wString_Dispose(&module_.folder);
  }
  // An application of blocks 1 (a DecimalInput), 2 and 3 (DecimalInputs) and the block under test.
  Logic* Load(const std::string& block) {
    std::string doc = "{\"version\":3,\"name\":\"E\",\"block\":[";
    for (int id : {1, 2, 3, 4, 5, 6, 7, 8})
      doc += "{\"id\":" + std::to_string(id) + ",\"type\":4,\"uuid\":\"" + Uuid(id) + "\"},";
    doc += "{\"id\":9,\"type\":2,\"uuid\":\"" + Uuid(9) + "\"},";
    doc += block + "]}";
    json_t* json = json_loads(doc.c_str(), 0, nullptr);
    Logic* logic = nullptr;
    EXPECT_EQ(0, Logic_Initialize(&module_, nullptr, json, nullptr, nullptr, &logic)) << doc;
    json_decref(json);
    if (logic != nullptr) loaded_.push_back(logic);
    return logic;
  }
  void Unload(Logic* logic) {
    loaded_.erase(std::find(loaded_.begin(), loaded_.end(), logic));
    Logic_Dispose(logic);
  }
  void Pass(Logic* logic) { Logic_Work(logic, (double)(tick_ + 1), tick_), tick_++; }
  void* Out(Logic* logic, const char* type, const char* pin, uint32_t id = 10) {
    void* p = nullptr;
    LogicBlock_GetOutput(Logic_GetBlock(logic, id), type, pin, &p);
    return p;
  }
  double Dec(Logic* logic, const char* pin, uint32_t id = 10) {
    double* d = (double*)Out(logic, "DEC", pin, id);
    return d != nullptr ? *d : NAN;
  }
  bool Bool(Logic* logic, const char* pin) {
    uint8_t* b = (uint8_t*)Out(logic, "BOOL", pin);
    return b != nullptr && *b == 1;
  }
  std::string Text(Logic* logic, const char* pin) {
    wString* s = (wString*)Out(logic, "STRING", pin);
    return s != nullptr && s->text != nullptr ? s->text : "";
  }
  void Set(Logic* logic, uint32_t id, double v) { *(double*)Out(logic, "DEC", "Output", id) = v; }
  void Take(const std::string& body) { ASSERT_GE(Spotprice_TakePrices(g_Spotprice, body.data(), body.size()), 0); }
  static std::string Wire(const char* name, int from) {
    return std::string("{\"type\":\"DEC\",\"name\":\"") + name + "\",\"output\":\"Output\",\"block\":" +
           std::to_string(from) + "}";
  }
  static std::string Block(int type, const std::string& constants, const std::string& inputs = "") {
    return "{\"id\":10,\"type\":" + std::to_string(type) + ",\"uuid\":\"" + Uuid(10) + "\",\"constant\":" +
           constants + ",\"input\":[" + inputs + "]}";
  }

  EnergyRig rig_{json_pack("{s:i,s:{s:f,s:f}}", "area", 4, "location", "lat", 59.3293, "lon", 18.0686)};
  HttpsStandIn prices_, forecast_;
  Logics module_{};
  std::vector<Logic*> loaded_;
  int32_t tick_ = 0;
};

}  // namespace

TEST_F(EnergyBlocks, SpotpriceFigures) {
  Logic* live = Load(Block(1401, "{\"Type\":8}"));
  ASSERT_NE(nullptr, live);
  ASSERT_NE(nullptr, g_Spotprice);
  Take(PriceDay(2024, 5, 1, [](int i) { return i; }));
  Take(PriceDay(2024, 5, 2, [](int i) { return 200 + i; }));
  Spotprice_Update(g_Spotprice);
  Pass(live);
  EXPECT_NEAR(95, Dec(live, "Price"), 1e-3);
  EXPECT_EQ((double)(LocalMs(2024, 5, 1, 23, 45) / 1000), Dec(live, "Time"));
  EXPECT_NEAR(Dec(live, "Time") - (double)(SystemTimeMS(nullptr) / 1000), Dec(live, "TimeToPrice"), 1);
  EXPECT_FALSE(Bool(live, "Error"));
  struct Case {
    const char* constants;
    std::string inputs;
    double type;
    double price, time;
    bool error;
  } cases[] = {
      {"{\"Type\":6}", "", 0, 47.5, 0, false},
      {"{\"Type\":0}", Wire("Type", 1), 20, 40, 0, false},  // a pin of 20 acts as 0
      {"{\"Type\":5}", Wire("Type", 1), 12.7, 295, (double)(LocalMs(2024, 5, 2, 23, 45) / 1000), false},
      {"{\"Type\":20}", "", 0, 0, 0, true},
      {"{\"Type\":17}", "", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    Logic* logic = Load(Block(1401, c.constants, c.inputs));
    ASSERT_NE(nullptr, logic);
    if (!c.inputs.empty()) Set(logic, 1, c.type);
    Pass(logic);
    EXPECT_NEAR(c.price, Dec(logic, "Price"), 1e-3) << c.constants << " " << c.type;
    EXPECT_EQ(c.time, Dec(logic, "Time")) << c.constants << " " << c.type;
    EXPECT_EQ(c.error, Bool(logic, "Error")) << c.constants << " " << c.type;
    Unload(logic);
  }

  // A span: its figures are computed once per change of start, end or type.
  Logic* span = Load(Block(1401, "{\"Type\":1}", Wire("StartTime", 2) + "," + Wire("EndTime", 3)));
  ASSERT_NE(nullptr, span);
  Set(span, 2, (double)(LocalMs(2024, 5, 1, 10, 20) / 1000));
  Set(span, 3, (double)(LocalMs(2024, 5, 1, 12, 5) / 1000));
  Pass(span);
  EXPECT_NEAR(40, Dec(span, "Price"), 1e-3);
  EXPECT_EQ((double)(LocalMs(2024, 5, 1, 10, 0) / 1000), Dec(span, "Time"));
  Take(PriceDay(2024, 5, 1, [](int i) { return 1000 - i; }));
  Pass(span);
  EXPECT_NEAR(40, Dec(span, "Price"), 1e-3);  // held
  Set(span, 3, (double)(LocalMs(2024, 5, 1, 13, 0) / 1000));
  Pass(span);
  EXPECT_NEAR(1000 - 51, Dec(span, "Price"), 1e-3);  // 12:45 is the cheapest of 10:00 to 13:00 now
  // Ten minutes apart inside one hour: an empty span.
  Set(span, 2, (double)(LocalMs(2024, 5, 1, 10, 20) / 1000));
  Set(span, 3, (double)(LocalMs(2024, 5, 1, 10, 30) / 1000));
  Pass(span);
  EXPECT_TRUE(Bool(span, "Error"));
  EXPECT_EQ(0, Dec(span, "Price"));
  Unload(span);

  // Type 0 over a span whose first quarter has no price: Error and 0, not the mid-range.
  Take(PriceDay(2024, 5, 3, [](int i) { return i == 40 ? -1 : i; }));
  Logic* first = Load(Block(1401, "{\"Type\":0}", Wire("StartTime", 2) + "," + Wire("EndTime", 3)));
  ASSERT_NE(nullptr, first);
  Set(first, 2, (double)(LocalMs(2024, 5, 3, 10, 0) / 1000));
  Set(first, 3, (double)(LocalMs(2024, 5, 3, 12, 0) / 1000));
  Pass(first);
  EXPECT_TRUE(Bool(first, "Error"));
  EXPECT_EQ(0, Dec(first, "Price"));

  // No store: Error and zeros.
  Spotprice* store = g_Spotprice;
  g_Spotprice = nullptr;
  Pass(live);
  g_Spotprice = store;
  EXPECT_TRUE(Bool(live, "Error"));
  EXPECT_EQ(0, Dec(live, "Price"));
  EXPECT_EQ(0, Dec(live, "Time"));
}

// A span that starts in the hour the autumn change repeats starts at that
// hour, not at the first of the two, whatever local time was converted last.
TEST_F(EnergyBlocks, SpotpriceSpanStartingInTheRepeatedHour) {
  rig_.SetWall(UtcMs(2024, 10, 27, 3, 30));
  Logic* span = Load(Block(1401, "{\"Type\":1}", Wire("StartTime", 2) + "," + Wire("EndTime", 3)));
  ASSERT_NE(nullptr, span);
  Take(PriceDay(2024, 10, 27, [](int i) { return 100 + i; }));  // quarter 0 at 2024-10-26 22:00 UTC
  Spotprice_Update(g_Spotprice);
  Set(span, 2, (double)(UtcMs(2024, 10, 27, 1, 20) / 1000));  // 02:20 CET, the second 02:20
  Set(span, 3, (double)(UtcMs(2024, 10, 27, 3, 0) / 1000));
  for (int month : {6, 11}) {
    struct tm other = {};
    other.tm_year = 124, other.tm_mon = month, other.tm_mday = 1, other.tm_hour = 12, other.tm_isdst = -1;
    mktime(&other);  // the platform's guess for the next conversion
    Set(span, 2, (double)(UtcMs(2024, 10, 27, 1, 20 + month) / 1000));
    Pass(span);
    EXPECT_EQ((double)(UtcMs(2024, 10, 27, 1, 0) / 1000), Dec(span, "Time")) << month;
    EXPECT_NEAR(112, Dec(span, "Price"), 1e-3) << month;
  }
}

TEST_F(EnergyBlocks, SpotpriceDisplacement) {
  Logic* logic = Load(Block(1402, "{}"));
  ASSERT_NE(nullptr, logic);

  // Today from 10 (00:00) to 30 (23:45), 15 at 12:00, 20 elsewhere; no prices tomorrow.
  Take(PriceDay(2024, 5, 1, [](int i) { return i == 0 ? 10 : i == 95 ? 30 : i == 48 ? 15 : 20; }));
  struct Case {
    int hour, minute;
    double value, higher, lower;
  } cases[] = {{0, 5, 100, 100, 0}, {23, 50, -100, 0, 100}, {10, 7, 0, 0, 0}, {12, 1, 50, 50, 0}};
  for (const Case& c : cases) {
    rig_.SetWall(LocalMs(2024, 5, 1, c.hour, c.minute));
    Spotprice_Update(g_Spotprice);
    Pass(logic);
    EXPECT_NEAR(c.value, Dec(logic, "Value"), 1e-3) << c.hour;
    EXPECT_NEAR(c.higher, Dec(logic, "Higher"), 1e-3) << c.hour;
    EXPECT_NEAR(c.lower, Dec(logic, "Lower"), 1e-3) << c.hour;
    EXPECT_FALSE(Bool(logic, "Error"));
  }
  Take(PriceDay(2024, 5, 1, [](int) { return 25; }));
  Spotprice_Update(g_Spotprice);
  Pass(logic);
  EXPECT_EQ(0, Dec(logic, "Value"));
  EXPECT_EQ(0, Dec(logic, "Higher"));
  EXPECT_EQ(0, Dec(logic, "Lower"));
}

TEST_F(EnergyBlocks, SpotpriceSelector) {
  // The test holds the store too: between two blocks it would go, and the
  // prices are taken while none is loaded.
  int holder = 0;
  ASSERT_EQ(0, Spotprice_InitializeGlobal(&holder));
  Logic* logic = Load(Block(1403, "{\"Quarters\":4}", Wire("Time", 1)));
  ASSERT_NE(nullptr, logic);
  Take(PriceDay(2024, 5, 1, [](int i) { return (i * 37) % 96; }));
  Set(logic, 1, (double)(LocalMs(2024, 5, 1, 10, 7) / 1000));
  Pass(logic);
  std::string map = Text(logic, "MapToday");
  ASSERT_EQ(96u, map.size());
  for (int i = 0; i < 96; i++) EXPECT_EQ((i * 37) % 96 < 4 ? '1' : '0', map[i]) << i;
  EXPECT_EQ(std::string(96, '?'), Text(logic, "MapTomorrow"));
  EXPECT_FALSE(Bool(logic, "Error"));
  Unload(logic);

  struct Case {
    const char* quarters;
    int ones;
  } counts[] = {{"150", 96}, {"0", 0}, {"2.9", 2}, {"-3", 0}};
  for (const Case& c : counts) {
    logic = Load(Block(1403, std::string("{\"Quarters\":") + c.quarters + "}", Wire("Time", 1)));
    ASSERT_NE(nullptr, logic);
    Set(logic, 1, (double)(LocalMs(2024, 5, 1, 10, 7) / 1000));
    Pass(logic);
    map = Text(logic, "MapToday");
    EXPECT_EQ(c.ones, (int)std::count(map.begin(), map.end(), '1')) << c.quarters;
    if (c.ones == 0) {
      EXPECT_FALSE(Bool(logic, "Output")) << c.quarters;
    }
    Unload(logic);
  }

  // 14:07 local with 14:00 and 14:15 the cheapest.
  Take(PriceDay(2024, 5, 1, [](int i) { return i == 56 || i == 57 ? 1 : 50 + i; }));
  logic = Load(Block(1403, "{\"Quarters\":2}", Wire("Time", 1)));
  ASSERT_NE(nullptr, logic);
  Set(logic, 1, 1714565220);
  Pass(logic);
  EXPECT_TRUE(Bool(logic, "Output"));
  EXPECT_EQ(1714564800, Dec(logic, "NextOn"));
  EXPECT_EQ(0, Dec(logic, "TimeToNextOn"));
  EXPECT_EQ(1714566600, Dec(logic, "NextOff"));
  EXPECT_EQ(1380, Dec(logic, "TimeToNextOff"));
  // At 13:50 the next on is 14:00.
  Set(logic, 1, 1714564800 - 600);
  Pass(logic);
  EXPECT_FALSE(Bool(logic, "Output"));
  EXPECT_EQ(600, Dec(logic, "TimeToNextOn"));
  EXPECT_EQ(1714563900, Dec(logic, "NextOff"));  // 13:45, the current quarter
  EXPECT_EQ(0, Dec(logic, "TimeToNextOff"));

  // A day without prices.
  Set(logic, 1, (double)(LocalMs(2024, 6, 10, 9, 20) / 1000));
  Pass(logic);
  EXPECT_EQ(std::string(96, '?'), Text(logic, "MapToday"));
  EXPECT_FALSE(Bool(logic, "Output"));
  EXPECT_EQ(-1.0, Dec(logic, "NextOn"));
  EXPECT_EQ(-1.0, Dec(logic, "TimeToNextOn"));
  EXPECT_EQ((double)(LocalMs(2024, 6, 10, 9, 15) / 1000), Dec(logic, "NextOff"));
  EXPECT_EQ(0, Dec(logic, "TimeToNextOff"));

  // The day the clocks go forward (23 hours): the current quarter is found by
  // its start, not by its hour and minute.
  Take(PriceDay(2024, 3, 31, [](int i) { return i == 52 || i == 53 ? 1 : 50 + i; }));  // 14:00, 14:15 local
  Set(logic, 1, (double)(LocalMs(2024, 3, 31, 14, 7) / 1000));
  Pass(logic);
  EXPECT_TRUE(Bool(logic, "Output"));
  EXPECT_EQ((double)(LocalMs(2024, 3, 31, 14, 0) / 1000), Dec(logic, "NextOn"));
  EXPECT_EQ((double)(LocalMs(2024, 3, 31, 14, 30) / 1000), Dec(logic, "NextOff"));
  Set(logic, 1, (double)(LocalMs(2024, 3, 31, 15, 7) / 1000));
  Pass(logic);
  EXPECT_FALSE(Bool(logic, "Output"));
  Spotprice_DisposeGlobal(&holder);
}

TEST_F(EnergyBlocks, SelectorWithoutASeries) {
  rig_.SetWall(UtcMs(2019, 5, 1, 10, 0));  // the series is not made before the clock is valid
  Logic* logic = Load(Block(1403, "{}"));
  ASSERT_NE(nullptr, logic);
  ASSERT_EQ(nullptr, g_Spotprice->series);
  Pass(logic);
  EXPECT_EQ("", Text(logic, "MapToday"));
  EXPECT_EQ("", Text(logic, "MapTomorrow"));
  EXPECT_FALSE(Bool(logic, "Output"));
  EXPECT_FALSE(Bool(logic, "Error"));
}

TEST_F(EnergyBlocks, Weather) {
  uint64_t now = SystemTimeMS(nullptr) / 1000;
  uint64_t hour = now - now % 3600;
  Logic* logic = Load(Block(1601, "{\"Type\":0,\"Mode\":0,\"TimeDisplacement\":3600}"));
  ASSERT_NE(nullptr, logic);
  ASSERT_NE(nullptr, g_Weather);
  Pass(logic);  // no forecast yet
  EXPECT_FALSE(Bool(logic, "Valid"));
  EXPECT_EQ(900, Dec(logic, "Interval"));
  std::string fresh = Forecast(now, hour);
  ASSERT_EQ(0, Weather_Parse(g_Weather, fresh.data(), fresh.size()));
  Pass(logic);
  EXPECT_EQ(1, Dec(logic, "Output"));  // the next hour's slot
  EXPECT_TRUE(Bool(logic, "Valid"));
  EXPECT_FALSE(Bool(logic, "Error"));
  EXPECT_EQ((double)now, Dec(logic, "Time"));
  EXPECT_EQ(10, Dec(logic, "Probability"));
  // A stale forecast: the value is taken, Valid is false.
  std::string stale = Forecast(now - 4 * 3600, hour - 4 * 3600);
  ASSERT_EQ(0, Weather_Parse(g_Weather, stale.data(), stale.size()));
  Pass(logic);
  EXPECT_EQ(5, Dec(logic, "Output"));
  EXPECT_FALSE(Bool(logic, "Valid"));
  ASSERT_EQ(0, Weather_Parse(g_Weather, fresh.data(), fresh.size()));
  Pass(logic);
  Unload(logic);
  // The state file holds the six outputs; a reload shows them until its first lookup.
  json_t* state = json_load_file(rig_.series.Full(std::string("storage/") + Uuid(10) + ".json").c_str(), 0, nullptr);
  ASSERT_NE(nullptr, state);
  for (const char* key : {"Output", "Time", "Interval", "Probability"})
    EXPECT_TRUE(json_is_number(json_object_get(state, key))) << key;
  EXPECT_TRUE(json_is_true(json_object_get(state, "Valid")));
  EXPECT_TRUE(json_is_false(json_object_get(state, "Error")));
  json_decref(state);
  logic = Load(Block(1601, "{\"Type\":0,\"Mode\":0}", Wire("Time", 1) + "," + Wire("TimeDisplacement", 2)));
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(1, Dec(logic, "Output"));
  EXPECT_EQ((double)now, Dec(logic, "Time"));
  EXPECT_TRUE(Bool(logic, "Valid"));
  // A Time pin of 100 with a displacement of -200: the sum is not above 0, so
  // now (the store came anew with the block: its forecast again).
  ASSERT_EQ(0, Weather_Parse(g_Weather, fresh.data(), fresh.size()));
  Set(logic, 1, 100);
  Set(logic, 2, -200);
  Pass(logic);
  EXPECT_EQ(100, Dec(logic, "Output"));  // the current value
}

// --- PredictiveOptimumStart ---------------------------------------------------------------------

namespace {

// TimeToNext 1, TimeToEnd 2, BookedSetpoint 3, IndoorTemp 4, HeatDemand 5,
// HeatPower 6 (each only when named), Reset on 9.
std::string PosInputs(std::initializer_list<const char*> names) {
  static const std::pair<const char*, int> kPins[] = {{"TimeToNext", 1}, {"TimeToEnd", 2}, {"BookedSetpoint", 3},
                                                       {"IndoorTemp", 4}, {"HeatDemand", 5}, {"HeatPower", 6},
                                                       {"OutdoorTemp", 7}};
  std::string s;
  for (const char* n : names) {
    if (std::string(n) == "Reset") {
      s += std::string(s.empty() ? "" : ",") + "{\"type\":\"BOOL\",\"name\":\"Reset\",\"output\":\"Output\",\"block\":9}";
      continue;
    }
    for (const auto& p : kPins)
      if (std::string(p.first) == n)
        s += std::string(s.empty() ? "" : ",") + "{\"type\":\"DEC\",\"name\":\"" + n +
             "\",\"output\":\"Output\",\"block\":" + std::to_string(p.second) + "}";
  }
  return s;
}

}  // namespace

#include "Logics/Blocks/LogicsBlockKit.h"
#include "NetTestSupport.h"
#include "OptimumStart/OptimumStart_Model.h"
#include "OptimumStart/OptimumStart_Plan.h"

TEST_F(EnergyBlocks, OptimumStartMissingInputsAndDemand) {
  Logic* logic = Load(Block(616, "{\"InstalledPower\":10}",
                            PosInputs({"TimeToNext", "TimeToEnd", "BookedSetpoint", "HeatDemand", "HeatPower"})));
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ("Starting", Text(logic, "Status"));
  Pass(logic);
  EXPECT_EQ("Missing input: IndoorTemp", Text(logic, "Status"));
  EXPECT_FALSE(Bool(logic, "Optimize"));
  EXPECT_EQ(-1.0, Dec(logic, "TimeToStart"));
  Unload(logic);
  logic = Load(Block(616, "{}", PosInputs({"TimeToEnd", "BookedSetpoint", "HeatDemand"})));
  ASSERT_NE(nullptr, logic);
  Pass(logic);
  EXPECT_EQ("Missing input: TimeToNext", Text(logic, "Status"));
  Unload(logic);

  // HeatPower over InstalledPower replaces HeatDemand (limited to 100).
  logic = Load(Block(616, "{\"InstalledPower\":10}",
                     PosInputs({"TimeToNext", "TimeToEnd", "BookedSetpoint", "IndoorTemp", "HeatDemand", "HeatPower"})));
  ASSERT_NE(nullptr, logic);
  void* pos = Logic_GetBlock(logic, 10)->context;
  Set(logic, 1, 86400);
  Set(logic, 2, 90000);
  Set(logic, 3, 21);
  Set(logic, 4, 19);
  Set(logic, 5, 7);
  for (double power : {5.0, 20.0}) {
    Set(logic, 6, power);
    Pass(logic);
    EXPECT_EQ(power == 5.0 ? 50.0 : 100.0, Logics_PredictiveOptimumStart_LastOutput(pos)->heatDemand) << power;
    EXPECT_EQ(power == 5.0 ? 0.5 : 1.0, Logics_PredictiveOptimumStart_Model(pos)->lastHeatDemand) << power;  // a fraction
  }
}

TEST_F(EnergyBlocks, OptimumStartStatusTexts) {
  char text[32];
  struct Case {
    double seconds;
    const char* shown;
  } durations[] = {{7500, "2 h 5 min"}, {3500, "59 min"}, {0, "0 min"}, {61, "2 min"}, {-5, "0 min"}, {1e12, "1666 h 39 min"}};
  for (const Case& c : durations) {
    Logics_PredictiveOptimumStart_Duration(c.seconds, text, sizeof text);
    EXPECT_STREQ(c.shown, text) << c.seconds;
  }
  Logic* logic = Load(Block(616, "{}", PosInputs({"TimeToNext", "TimeToEnd", "BookedSetpoint", "IndoorTemp", "HeatDemand"})));
  ASSERT_NE(nullptr, logic);
  void* pos = Logic_GetBlock(logic, 10)->context;
  OptimumStart_PlanOutput out{};
  out.occupancyUpcoming = 1;
  out.willReach = 1;
  out.modelReady = 1;
  out.timeToStart = 7500;
  out.timeToStop = NAN;
  out.requiredTime = 3600;
  out.masonryTemperature = NAN;
  Logics_PredictiveOptimumStart_TakeOutput(pos, &out, 19.5);
  EXPECT_EQ("Start in 2 h 5 min", Text(logic, "Status"));
  EXPECT_EQ(7500, Dec(logic, "TimeToStart"));
  EXPECT_EQ(-1.0, Dec(logic, "TimeToStop"));
  EXPECT_EQ(3600, Dec(logic, "RequiredTime"));
  EXPECT_EQ(19.5, Dec(logic, "MasonryTemp"));
  out.modelReady = 0;
  out.timeToStart = 3500;
  Logics_PredictiveOptimumStart_TakeOutput(pos, &out, 19.5);
  EXPECT_EQ("Learning, start in 59 min", Text(logic, "Status"));
  out.willReach = 0;
  out.lateness = 12.5;  // minutes
  Logics_PredictiveOptimumStart_TakeOutput(pos, &out, 19.5);
  EXPECT_EQ("Start in 59 min, late by 13 min", Text(logic, "Status"));
  EXPECT_EQ(750, Dec(logic, "Lateness"));
  OptimumStart_PlanOutput others[4] = {};
  others[0].occupancyUnknown = 1;
  others[1].occupied = 1, others[1].EarlyStop = 1;
  others[2].Optimize = 1, others[2].willReach = 1;
  others[3].modelReady = 1;
  const char* shown[] = {"Occupancy unknown", "Early stop", "Optimizing", "No booking"};
  for (int i = 0; i < 4; i++) {
    Logics_PredictiveOptimumStart_TakeOutput(pos, &others[i], 20);
    EXPECT_EQ(shown[i], Text(logic, "Status"));
  }
  Logics_PredictiveOptimumStart_TakeOutput(pos, &others[2], 20);
  EXPECT_EQ(0, Dec(logic, "TimeToStart"));  // while optimizing
  Logics_PredictiveOptimumStart_TakeOutput(pos, &others[3], 20);
  // The same text again does not rewrite the output.
  wString* status = (wString*)Out(logic, "STRING", "Status");
  wString_Set(status, "untouched");
  Logics_PredictiveOptimumStart_TakeOutput(pos, &others[3], 20);
  EXPECT_EQ("untouched", Text(logic, "Status"));
}

TEST_F(EnergyBlocks, OptimumStartResetClockSunAndModelFile) {
  const std::string inputs =
      PosInputs({"TimeToNext", "TimeToEnd", "BookedSetpoint", "IndoorTemp", "HeatDemand", "OutdoorTemp", "Reset"});
  std::string file = rig_.series.Full("POS/" + Uuid(10) + ".pos");
  Logic* logic = Load(Block(616, "{}", inputs));
  ASSERT_NE(nullptr, logic);
  void* pos = Logic_GetBlock(logic, 10)->context;
  Set(logic, 1, 86400);
  Set(logic, 2, 90000);
  Set(logic, 3, 21);
  Set(logic, 4, 19);
  Set(logic, 5, 30);
  Set(logic, 7, 5);
  // Without a trusted wall clock the wall time passed on is 0.
  uint8_t isSet = g_SystemTimeMS_IsSet;
  g_SystemTimeMS_IsSet = 0;
  // Model steps two minutes apart (it learns over minutes, not seconds).
  for (int i = 1; i <= 10; i++) Logic_Work(logic, 120.0 * i, tick_++);
  EXPECT_EQ(0u, Logics_PredictiveOptimumStart_Model(pos)->lastWallClock);
  EXPECT_GT(Logics_PredictiveOptimumStart_Model(pos)->lastStepTime, 0u);
  g_SystemTimeMS_IsSet = isSet;
  // Disposal saves the model; a reload adopts it.
  EXPECT_EQ(1, Logics_PredictiveOptimumStart_Model(pos)->dirty) << Logics_PredictiveOptimumStart_Model(pos)->path;
  Unload(logic);
  ASSERT_TRUE(FileExists(file));
  logic = Load(Block(616, "{}", inputs));
  ASSERT_NE(nullptr, logic);
  pos = Logic_GetBlock(logic, 10)->context;
  EXPECT_EQ(1, Logics_PredictiveOptimumStart_Model(pos)->loaded);
  for (int id : {1, 2, 3, 4, 5, 7})
    Set(logic, id, id == 1 ? 86400 : id == 2 ? 90000 : id == 3 ? 21 : id == 4 ? 19 : id == 5 ? 30 : 5);
  // A Reset held true resets once; a new press again.
  uint8_t* reset = (uint8_t*)Out(logic, "BOOL", "Output", 9);
  *reset = 1;
  Pass(logic);
  EXPECT_FALSE(FileExists(file));
  ASSERT_TRUE(WriteFile(file, "stand-in"));
  Pass(logic);
  Pass(logic);
  EXPECT_TRUE(FileExists(file));  // held: no second reset
  *reset = 0;
  Pass(logic);
  *reset = 1;
  Pass(logic);
  EXPECT_FALSE(FileExists(file));
  Unload(logic);

  // UseSun without a location (latitude 0): one warning at creation.
  rig_.SetConfig(json_pack("{s:{s:i,s:f}}", "location", "lat", 0, "lon", 18.0686));
  LogCapture log;
  logic = Load(Block(616, "{\"UseSun\":true}", inputs));
  ASSERT_NE(nullptr, logic);
  Pass(logic);
  Pass(logic);
  EXPECT_EQ(1u, log.Count("UseSun: no location in the configuration, no solar gain"));
}
