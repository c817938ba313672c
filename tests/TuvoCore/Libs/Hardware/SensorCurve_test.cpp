// Sensor curves in a temporary storage root: interpolation, parsing, unsafe
// names that never reach the file system, the registry and failure limits,
// install and delete, and the listing.
#include "Hardware/SensorCurve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "JSON/jansson_extend.h"
#include "HardwareImageRig.h"
#include "NetTestSupport.h"
#include "WAllocator/WAllocator.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

class SensorCurveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(mkdir("sensors", 0755), 0);
  }
  void TearDown() override { SensorCurve_Dispose(); }
  void Curve(const std::string& name, const std::string& json) {
    ASSERT_TRUE(WriteFile(dir_.file("sensors/" + name + ".json"), json));
  }
  size_t Loads(const std::string& name) { return log_.Count("SensorCurve|SensorCurve: load sensors/" + name + ".json failed"); }

  StorageRoot dir_;
  LogCapture log_;
};

const char* kPt = R"({"start": -50, "step": 10, "values": [803.1, 842.7, 882.2]})";

TEST_F(SensorCurveTest, LookupInterpolatesAndClampsRisingAndFallingTables) {
  Curve("PT1000", kPt);
  const SensorCurve* c = SensorCurve_GetByName("PT1000");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->measurement, "Ohm");
  EXPECT_EQ(c->count, 3);
  struct {
    float x, y;
  } rising[] = {{842.7f, -40.0f}, {862.45f, -35.0f}, {700.0f, -50.0f}, {900.0f, -30.0f}, {803.1f, -50.0f}, {882.2f, -30.0f}};
  for (const auto& p : rising) EXPECT_NEAR(SensorCurve_Lookup(c, p.x), p.y, 1e-3) << p.x;

  // An NTC: resistance falls as the temperature rises.
  Curve("NTC", R"({"start": 0, "step": 25, "values": [30000, 10000, 4000], "measurement": "Ohm"})");
  c = SensorCurve_GetByName("NTC");
  ASSERT_NE(c, nullptr);
  struct {
    float x, y;
  } falling[] = {{40000.0f, 0.0f}, {30000.0f, 0.0f}, {20000.0f, 12.5f}, {7000.0f, 37.5f}, {100.0f, 50.0f}};
  for (const auto& p : falling) EXPECT_NEAR(SensorCurve_Lookup(c, p.x), p.y, 1e-3) << p.x;

  // Without a usable table the raw value passes; a flat step gives the segment start.
  EXPECT_EQ(SensorCurve_Lookup(nullptr, 12.5f), 12.5f);
  float one = 5.0f;
  SensorCurve single = {"s", "Ohm", 0.0f, 1.0f, 1, &one};
  EXPECT_EQ(SensorCurve_Lookup(&single, 7.0f), 7.0f);
  float flat[] = {1.0f, 1.0f, 2.0f};
  SensorCurve withFlat = {"f", "Ohm", 10.0f, 1.0f, 3, flat};
  EXPECT_EQ(SensorCurve_Lookup(&withFlat, 1.5f), 11.5f);
  // A table that is not monotonic takes the first segment that encloses x;
  // a value no segment encloses (NaN) gives the last output.
  float zigzag[] = {0.0f, 10.0f, 5.0f, 20.0f};
  SensorCurve bumpy = {"z", "Ohm", 0.0f, 1.0f, 4, zigzag};
  EXPECT_EQ(SensorCurve_Lookup(&bumpy, 7.5f), 0.75f);
  EXPECT_EQ(SensorCurve_Lookup(&bumpy, std::nanf("")), 3.0f);
}

TEST_F(SensorCurveTest, ParseResultsAndLoggedReasons) {
  struct Case {
    const char* json;
    int result;
    const char* logged;
  } cases[] = {
      {R"({"start": 0, "step": 1, "values": [1]})", -3, "SensorCurve|SensorCurve: 'c' has invalid value count 1"},
      {R"({"start": 0, "step": 1, "values": []})", -3, "SensorCurve|SensorCurve: 'c' has invalid value count 0"},
      {R"({"step": 1, "values": [1, 2]})", -2, "SensorCurve|SensorCurve: 'c' missing/invalid start/step/values"},
      {R"({"start": "0", "step": 1, "values": [1, 2]})", -2, "missing/invalid"},
      {R"({"start": 0, "step": 1, "values": {"a": 1}})", -2, "missing/invalid"},
      {R"({"start": 0, "step": 1.5, "values": [1, "x", 3], "measurement": "mA is a long text"})", 0, nullptr},
  };
  for (const auto& c : cases) {
    json_t* json = jansson_parse(c.json);
    ASSERT_NE(json, nullptr) << c.json;
    SensorCurve curve{};
    log_.Clear();
    EXPECT_EQ(SensorCurve_Parse(json, "c", &curve), c.result) << c.json;
    if (c.logged != nullptr) {
      EXPECT_EQ(log_.levelLines().size(), 1u) << c.json;
      EXPECT_TRUE(log_.Contains(c.logged)) << c.json;
      if (!log_.levelLines().empty()) {
        EXPECT_EQ(log_.levelLines()[0].substr(0, 16), "SensorCurve|ERR|");
      }
    } else {
      ASSERT_EQ(curve.count, 3);
      EXPECT_EQ(curve.values[1], 0.0f);  // the text reads as 0
      EXPECT_EQ(curve.step, 1.5f);
      EXPECT_STREQ(curve.measurement, "mA is a lon");  // 11 characters
      WAllocator_Free(curve.values);
    }
    json_decref(json);
  }

  // 65535 values are the most a curve holds.
  std::string many = R"({"start": 0, "step": 1, "values": [)";
  for (int i = 0; i < 65536; i++) many += (i ? ",1" : "1");
  many += "]}";
  json_t* json = jansson_parse(many.c_str());
  SensorCurve curve{};
  EXPECT_EQ(SensorCurve_Parse(json, "c", &curve), -3);
  json_array_remove(json_object_get(json, "values"), 0);
  EXPECT_EQ(SensorCurve_Parse(json, "c", &curve), 0);
  EXPECT_EQ(curve.count, 65535);
  WAllocator_Free(curve.values);
  json_decref(json);
}

// Every number of a curve must fit a float: past its range it is refused
// (an install keeps the old file and loaded table, a file does not load), and
// what is accepted reads back the same from the written file.
TEST_F(SensorCurveTest, NumbersPastTheFloatRangeAreRefused) {
  json_t* good = jansson_parse(kPt);
  ASSERT_EQ(SensorCurve_Install("range", good), 0);
  json_decref(good);
  SensorCurve* loaded = SensorCurve_GetByName("range");
  ASSERT_NE(loaded, nullptr);
  std::string before;
  ASSERT_TRUE(ReadFile(dir_.file("sensors/range.json"), &before));
  struct {
    const char* json;
    int result;  // of SensorCurve_Parse
    const char* logged;
  } cases[] = {
      {R"({"start": 1e39, "step": 1, "values": [1, 2]})", -2, "'c' start/step outside the float range"},
      {R"({"start": 0, "step": -1e39, "values": [1, 2]})", -2, "'c' start/step outside the float range"},
      {R"({"start": 1e300, "step": 1, "values": [1, 2]})", -2, "'c' start/step outside the float range"},
      {R"({"start": 3e38, "step": 3e38, "values": [1, 2]})", -2, "'c' start/step outside the float range"},
      {R"({"start": 0, "step": 1, "values": [1, 1e39]})", -2, "'c' value 1 outside the float range"},
      {R"({"start": 0, "step": 1, "values": [-1e39, 2]})", -2, "'c' value 0 outside the float range"},
      {R"({"start": 3.4e38, "step": -3.4e38, "values": [-3.4e38, 3.4e38]})", 0, nullptr},
  };
  for (const auto& c : cases) {
    json_t* json = jansson_parse(c.json);
    ASSERT_NE(json, nullptr) << c.json;
    SensorCurve curve{};
    log_.Clear();
    ASSERT_EQ(SensorCurve_Parse(json, "c", &curve), c.result) << c.json;
    if (c.result != 0) {
      EXPECT_TRUE(log_.Contains(std::string("SensorCurve|SensorCurve: ") + c.logged)) << c.json;
      EXPECT_EQ(SensorCurve_Install("range", json), -3) << c.json;
      std::string after;
      ASSERT_TRUE(ReadFile(dir_.file("sensors/range.json"), &after));
      EXPECT_EQ(after, before) << c.json;
      EXPECT_NEAR(SensorCurve_Lookup(loaded, 862.45f), -35.0f, 1e-3) << c.json;
      // The same text as a file does not load.
      Curve("far", c.json);
      EXPECT_EQ(SensorCurve_LoadByName("far", &curve), -2) << c.json;
    } else {
      EXPECT_EQ(curve.start, 3.4e38f);
      EXPECT_EQ(curve.values[0], -3.4e38f);
      // Entries a whole float range apart still interpolate to a finite value.
      EXPECT_TRUE(std::isfinite(SensorCurve_Lookup(&curve, 1e38f)));
      WAllocator_Free(curve.values);
      ASSERT_EQ(SensorCurve_Install("range", json), 0);
      SensorCurve back{};
      ASSERT_EQ(SensorCurve_LoadByName("range", &back), 0);
      EXPECT_EQ(back.start, 3.4e38f);
      EXPECT_EQ(back.step, -3.4e38f);
      EXPECT_EQ(back.values[1], 3.4e38f);
      WAllocator_Free(back.values);
    }
    json_decref(json);
  }
  // The measurement is cut to 11 bytes on a whole character.
  json_t* json = jansson_parse(R"({"start": 0, "step": 1, "values": [1, 2], "measurement": "\u00e5\u00e5\u00e5\u00e5\u00e5\u00e5"})");
  SensorCurve curve{};
  ASSERT_EQ(SensorCurve_Parse(json, "c", &curve), 0);
  EXPECT_STREQ(curve.measurement, "\u00e5\u00e5\u00e5\u00e5\u00e5");
  WAllocator_Free(curve.values);
  json_decref(json);
}

TEST_F(SensorCurveTest, UnsafeNamesNeverReachTheFileSystem) {
  // Each would-be file holds a valid curve; none may be loaded.
  ASSERT_EQ(mkdir("sensors/a", 0755), 0);
  const std::string long25(25, 'n');
  for (const std::string& file : {std::string("a/b"), std::string(""), std::string("."), std::string(".."), long25})
    Curve(file, kPt);
  ASSERT_TRUE(WriteFile(dir_.file("sensors/a\\b.json"), kPt));
  for (const char* name : {"a/b", "", ".", "..", "a\\b", long25.c_str(), (const char*)nullptr}) {
    EXPECT_EQ(SensorCurve_GetByName(name), nullptr) << (name ? name : "(null)");
    EXPECT_EQ(SensorCurve_NameIsSafe(name), 0);
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.lines()[0];
  // 24 characters is still a name.
  Curve(std::string(24, 'n'), kPt);
  EXPECT_NE(SensorCurve_GetByName(std::string(24, 'n').c_str()), nullptr);
  // A link in the folder is not followed.
  ASSERT_TRUE(WriteFile(dir_.file("elsewhere.json"), kPt));
  ASSERT_EQ(symlink(dir_.file("elsewhere.json").c_str(), dir_.file("sensors/linked.json").c_str()), 0);
  EXPECT_EQ(SensorCurve_GetByName("linked"), nullptr);
  EXPECT_EQ(Loads("linked"), 1u);
}

TEST_F(SensorCurveTest, RegistryHoldsThirtyTwoCurvesAndThirtyTwoFailures) {
  // Failures are remembered up to 32 names; a 33rd is tried on every call.
  for (int i = 0; i < 32; i++) {
    std::string name = "missing" + std::to_string(i);
    EXPECT_EQ(SensorCurve_GetByName(name.c_str()), nullptr);
    EXPECT_EQ(SensorCurve_GetByName(name.c_str()), nullptr);
    EXPECT_EQ(Loads(name), 1u) << name;
  }
  for (int call = 1; call <= 3; call++) {
    EXPECT_EQ(SensorCurve_GetByName("missing32"), nullptr);
    EXPECT_EQ(Loads("missing32"), (size_t)call);
  }
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve: load sensors/missing0.json failed: No such file or directory"));
  // A listing clears the memory: the names are tried again.
  json_decref(SensorCurve_ListJSON());
  EXPECT_EQ(SensorCurve_GetByName("missing0"), nullptr);
  EXPECT_EQ(Loads("missing0"), 2u);

  for (int i = 0; i < 33; i++) Curve("c" + std::to_string(i), kPt);
  for (int i = 0; i < 32; i++) ASSERT_NE(SensorCurve_GetByName(("c" + std::to_string(i)).c_str()), nullptr) << i;
  SensorCurve* first = SensorCurve_GetByName("c0");
  EXPECT_EQ(SensorCurve_GetByName("c0"), first);
  EXPECT_EQ(SensorCurve_GetByName("c32"), nullptr);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve: registry full (32), cannot load 'c32'"));
}

TEST_F(SensorCurveTest, InstallWritesIndentedJsonAndReplacesALoadedCurveAtOnce) {
  const char* v1 = R"({"start": 0, "step": 10, "values": [100, 200], "measurement": "mA", "name": "Probe"})";
  json_t* json = jansson_parse(v1);
  ASSERT_EQ(SensorCurve_Install("probe", json), 0);
  std::string written;
  ASSERT_TRUE(ReadFile(dir_.file("sensors/probe.json"), &written));
  std::string python;
  ASSERT_EQ(RunPython("import json\nprint(json.dumps(" + std::string("json.loads('") + v1 + "'), indent=2))", &python), 0);
  EXPECT_EQ(written + "\n", python);
  json_decref(json);

  SensorCurve* c = SensorCurve_GetByName("probe");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->measurement, "mA");
  EXPECT_NEAR(SensorCurve_Lookup(c, 150.0f), 5.0f, 1e-4);
  // A new table takes effect on the very next lookup, through the same record.
  json = jansson_parse(R"({"start": 100, "step": 10, "values": [100, 200]})");
  ASSERT_EQ(SensorCurve_Install("probe", json), 0);
  json_decref(json);
  EXPECT_EQ(SensorCurve_GetByName("probe"), c);
  EXPECT_NEAR(SensorCurve_Lookup(c, 150.0f), 105.0f, 1e-4);
  EXPECT_STREQ(c->measurement, "Ohm");

  // Deleting removes the file and leaves the loaded curve in use.
  ASSERT_EQ(SensorCurve_Delete("probe"), 0);
  EXPECT_FALSE(FileExists(dir_.file("sensors/probe.json")));
  EXPECT_EQ(SensorCurve_GetByName("probe"), c);
  EXPECT_EQ(SensorCurve_Delete("probe"), -2);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Delete: remove sensors/probe.json failed"));

  // An install makes a remembered failure loadable at once.
  EXPECT_EQ(SensorCurve_GetByName("late"), nullptr);
  json = jansson_parse(kPt);
  ASSERT_EQ(SensorCurve_Install("late", json), 0);
  json_decref(json);
  EXPECT_NE(SensorCurve_GetByName("late"), nullptr);
}

TEST_F(SensorCurveTest, InstallAndDeleteRefuseBadInput) {
  json_t* good = jansson_parse(kPt);
  json_t* array = jansson_parse("[1, 2]");
  json_t* bad = jansson_parse(R"({"start": 0, "step": 1, "values": [1]})");
  EXPECT_EQ(SensorCurve_Install(nullptr, good), -1);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Install: unsafe name '(null)'"));
  EXPECT_EQ(SensorCurve_Install("../x", good), -1);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Install: unsafe name '../x'"));
  EXPECT_EQ(SensorCurve_Install("x", array), -2);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Install: 'x' curve is not an object"));
  EXPECT_EQ(SensorCurve_Install("x", bad), -3);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Install: 'x' failed validation (-3)"));
  EXPECT_EQ(SensorCurve_Delete(".."), -1);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Delete: unsafe name '..'"));
  EXPECT_FALSE(FileExists(dir_.file("sensors/x.json")));
  // The folder cannot be made: the write fails.
  ASSERT_EQ(rmdir("sensors"), 0);
  ASSERT_TRUE(WriteFile(dir_.file("sensors"), "not a folder"));
  EXPECT_EQ(SensorCurve_Install("x", good), -4);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve_Install: write sensors/x.json failed"));
  json_decref(good);
  json_decref(array);
  json_decref(bad);
}

// A link in place of "sensors" (to a folder outside the storage root holding a
// curve of the same name): install and delete are refused with an ERR line,
// the folder it leads to stays as it was, and no curve is read through it.
TEST_F(SensorCurveTest, ALinkInPlaceOfTheFolderIsNeverWrittenThrough) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("probe.json"), kPt));
  ASSERT_EQ(rmdir("sensors"), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), "sensors"), 0);
  const std::string before = TreeOf(outside.path());
  json_t* good = jansson_parse(kPt);
  EXPECT_EQ(SensorCurve_Install("probe", good), -4);
  EXPECT_EQ(SensorCurve_Delete("probe"), -2);
  json_decref(good);
  SensorCurve curve;
  memset(&curve, 0, sizeof curve);
  EXPECT_EQ(SensorCurve_LoadByName("probe", &curve), -1);
  json_t* list = SensorCurve_ListJSON();
  EXPECT_EQ(0u, json_array_size(list));
  json_decref(list);
  EXPECT_EQ(before, TreeOf(outside.path()));
  EXPECT_TRUE(log_.Contains("Folder|mkdir(sensors) refused: a link is in the way"));
}

TEST_F(SensorCurveTest, ListingShowsEveryCurveFileWithItsDefaults) {
  Curve("alpha", R"({"start": 0, "step": 1, "values": [1, 2], "name": "Alpha probe", "measurement": "mA"})");
  Curve("beta", R"({"start": 0, "step": 1, "values": [1, 2], "name": 5, "measurement": 7})");
  Curve("a-name-longer-than-twenty-four", kPt);
  Curve("broken", "{not json");
  ASSERT_TRUE(WriteFile(dir_.file("sensors/notes.txt"), kPt));
  ASSERT_TRUE(WriteFile(dir_.file("sensors/.json"), kPt));
  ASSERT_EQ(mkdir("sensors/folder.json", 0755), 0);
  json_t* list = SensorCurve_ListJSON();
  ASSERT_TRUE(json_is_array(list));
  std::set<std::string> entries;
  for (size_t i = 0; i < json_array_size(list); i++) {
    char* text = json_dumps(json_array_get(list, i), JSON_COMPACT);
    entries.insert(text);
    jansson_FreeText(text);
  }
  json_decref(list);
  std::set<std::string> want = {
      R"({"name":"alpha","display":"Alpha probe","measurement":"mA"})",
      R"({"name":"beta","display":"beta","measurement":"Ohm"})",
      R"({"name":"a-name-longer-than-twent","display":"a-name-longer-than-twent","measurement":"Ohm"})",
  };
  EXPECT_EQ(entries, want);
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve: list skip sensors/broken.json: "));
  EXPECT_TRUE(log_.Contains("SensorCurve|SensorCurve: list skip sensors/folder.json: "));
  for (const auto& line : log_.levelLines()) {
    if (line.find("list skip") != std::string::npos) {
      EXPECT_EQ(line.substr(0, 16), "SensorCurve|WRN|");
    }
  }

  // No folder at all: an empty list.
  StorageRoot empty;
  ASSERT_TRUE(empty.ok());
  list = SensorCurve_ListJSON();
  EXPECT_EQ(json_array_size(list), 0u);
  json_decref(list);
}

}  // namespace
