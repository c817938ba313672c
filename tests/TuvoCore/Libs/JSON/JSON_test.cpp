#include "JSON/JSON.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "NLog/NLog.h"
#include "TestSupport.h"

namespace {

json_t* Parse(const std::string& text) {
  json_error_t error;
  json_t* v = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(nullptr, v) << text << ": " << error.text;
  return v;
}

std::string Dump(const json_t* v, size_t flags = JSON_COMPACT) {
  char* text = json_dumps(v, flags | JSON_ENCODE_ANY);
  std::string s = text ? text : "(null)";
  free(text);
  return s;
}

const char* kDoc = R"({
  "timezone": {"TZ": "CET"},
  "a/b": 1,
  "a": {"b": 2, "c": {"d": "deep"}},
  "n": {"i": 42, "s": "42", "r": 3.9, "rn": -3.9, "t": true, "f": false, "big": 300, "neg": -1,
        "arr": [1, 2], "s12a": "12a", "sabc": "abc", "huge": 5000000000, "rhuge": 1e30, "sr": "2.5",
        "shuge": "5000000000", "snhuge": "-5000000000",
        "z": null}
})";

}  // namespace

TEST(JSONPath, StringLookups) {
  json_t* doc = Parse(kDoc);
  struct {
    const char* doc;  // NULL: the shared document
    const char* path;
    const char* want;
    int status;
  } cases[] = {
      {R"({"timezone":{"TZ":"CET"}})", "timezone/TZ", "CET", 0},
      {R"({"timezone":{}})", "timezone/TZ", "dflt", -1},
      {R"({"timezone":{"TZ":5}})", "timezone/TZ", "dflt", -2},
      {NULL, "/timezone/TZ", "CET", 0},          // one leading slash is skipped
      {NULL, "timezone/TZ/more", "dflt", -1},    // below a string there is nothing
      {NULL, "a/c/d", "deep", 0},
      {NULL, "/a/c/d", "deep", 0},
      {NULL, "//timezone/TZ", "dflt", -1},       // an empty segment
      {NULL, "timezone///TZ", "dflt", -1},
      {NULL, "a", "dflt", -2},                   // an object, not a string
      {NULL, "", "dflt", -1},
      {NULL, "missing/TZ", "dflt", -1},
      {NULL, "n/arr/0", "dflt", -1},             // arrays are not indexed
  };
  for (auto c : cases) {
    json_t* root = c.doc ? Parse(c.doc) : json_incref(doc);
    int status = 99;
    EXPECT_STREQ(c.want, JSON_getString(root, c.path, "dflt", &status)) << c.path;
    EXPECT_EQ(c.status, status) << c.path;
    EXPECT_STREQ(c.want, JSON_getString(root, c.path, "dflt", NULL)) << "a NULL status is allowed";
    json_decref(root);
  }
  int status = 99;
  EXPECT_STREQ("dflt", JSON_getString(NULL, "timezone/TZ", "dflt", &status));
  EXPECT_EQ(-1, status);
  EXPECT_EQ(nullptr, JSON_getObject(doc, NULL));
  json_decref(doc);
}

TEST(JSONPath, MemberNamedLikeAPathWinsAndLongSegmentsStop) {
  json_t* doc = Parse(kDoc);
  int status = 99;
  EXPECT_EQ(1, JSON_getInt(doc, "a/b", 0, &status)) << "the member \"a/b\" before a, then b";
  EXPECT_EQ(0, status);
  json_t* nested = Parse(R"({"a": {"b": 2}})");
  EXPECT_EQ(2, JSON_getInt(nested, "a/b", 0, &status));
  json_decref(nested);

  // A segment is copied into the 4096-byte scratch buffer: 4095 characters fit.
  json_t* wide = json_object();
  std::string fits(4095, 'k'), tooLong(4096, 'k');
  json_object_set_new(wide, fits.c_str(), Parse(R"({"x": 7})"));
  json_object_set_new(wide, tooLong.c_str(), Parse(R"({"x": 8})"));
  EXPECT_EQ(7, JSON_getInt(wide, (fits + "/x").c_str(), 0, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, JSON_getInt(wide, (tooLong + "/x").c_str(), 0, &status));
  EXPECT_EQ(-1, status);
  json_decref(wide);
  json_decref(doc);
}

TEST(JSONPath, NumberAndBoolGetters) {
  json_t* doc = Parse(kDoc);
  struct {
    const char* getter;
    const char* path;
    double want;  // every expected value here is exact in a double
    int status;
  } cases[] = {
      {"Int", "n/i", 42, 0},
      {"Int", "n/s", 42, 0},              // a string through atoi
      {"Int", "n/r", 3, 0},               // a real truncated toward zero
      {"Int", "n/rn", -3, 0},
      {"Int", "n/s12a", 12, 0},           // atoi takes the leading digits
      {"Int", "n/sabc", 0, 0},
      {"Int", "n/shuge", INT_MAX, 0},     // a text beyond int saturates as a real does
      {"Int", "n/snhuge", INT_MIN, 0},
      {"Int", "n/huge", 705032704, 0},    // low 32 bits of 5000000000
      {"Int", "n/rhuge", INT_MAX, 0},     // a real too large saturates
      {"Int", "n/t", -5, -2},
      {"Int", "n/z", -5, -2},
      {"Int", "n/nothing", -5, -1},
      {"UInt8", "n/big", 44, 0},          // 300 cut to 8 bits
      {"UInt8", "n/neg", 255, 0},
      {"UInt8", "n/s", 9, -2},            // only integers
      {"UInt8", "n/r", 9, -2},
      {"UInt32", "n/huge", 705032704, 0},
      {"UInt32", "n/neg", 4294967295.0, 0},
      {"UInt32", "n/sr", 9, -2},
      {"UInt64", "n/huge", 5000000000.0, 0},
      {"UInt64", "n/neg", 18446744073709551615.0, 0},
      {"UInt64", "n/r", 9, -2},
      {"Double", "n/i", 42, 0},
      {"Double", "n/r", 3.9, 0},
      {"Double", "n/sr", 2.5, 0},         // a string through atof
      {"Double", "n/t", 9, -2},
      {"Double", "n/arr", 9, -2},
      {"Bool", "n/t", 1, 0},
      {"Bool", "n/f", 0, 0},
      {"Bool", "n/i", 7, -2},             // only true and false
      {"Bool", "n/s", 7, -2},
      {"Bool", "gone", 7, -1},
  };
  for (auto c : cases) {
    int status = 99;
    double got = 0;
    std::string g = c.getter;
    if (g == "Int") got = JSON_getInt(doc, c.path, (int)c.want, &status);
    if (g == "UInt8") got = JSON_getUInt8(doc, c.path, (uint8_t)c.want, &status);
    if (g == "UInt32") got = JSON_getUInt32(doc, c.path, (uint32_t)c.want, &status);
    if (g == "UInt64") got = (double)JSON_getUInt64(doc, c.path, (uint64_t)c.want, &status);
    if (g == "Double") got = JSON_getDouble(doc, c.path, c.want, &status);
    if (g == "Bool") got = JSON_getBool(doc, c.path, (int)c.want, &status);
    EXPECT_EQ(c.want, got) << g << " " << c.path;
    EXPECT_EQ(c.status, status) << g << " " << c.path;
  }
  // Default values come back unchanged.
  int status = 0;
  EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull, JSON_getUInt64(doc, "n/t", 0xFFFFFFFFFFFFFFF0ull, &status));
  EXPECT_EQ(-2, status);

  json_t* fallback = json_array();
  EXPECT_EQ(json_object_get(json_object_get(doc, "n"), "arr"), JSON_getArray(doc, "n/arr", fallback, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(fallback, JSON_getArray(doc, "timezone", fallback, &status));
  EXPECT_EQ(-2, status);
  EXPECT_EQ(fallback, JSON_getArray(doc, "none", fallback, &status));
  EXPECT_EQ(-1, status);
  json_decref(fallback);
  json_decref(doc);
}

// Whatever a stored number is, it comes back within the asked range or is
// refused with -3: no cast of a value outside the field (UBSan watches).
TEST(JSONPath, IntRangeReadsWithinTheRangeOrRefuses) {
  struct {
    const char* number;
    int64_t lo, hi;
    int64_t want;  // the default (-7) when refused
    int status;
  } cases[] = {
      {"2147483647", 0, UINT32_MAX, 2147483647, 0},
      {"2147483648", 0, UINT32_MAX, 2147483648, 0},
      {"4294967295", 0, UINT32_MAX, 4294967295, 0},
      {"4294967296", 0, UINT32_MAX, -7, -3},
      {"-1", 0, UINT32_MAX, -7, -3},
      {"-1", -1, 0, -1, 0},
      {"1e300", 0, UINT32_MAX, -7, -3},
      {"-1e300", INT64_MIN, INT64_MAX, -7, -3},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX, 0},
      {"9223372036854775808.0", INT64_MIN, INT64_MAX, -7, -3},  // 2^63 as a real: one past the top
      {"-9223372036854775808.0", INT64_MIN, INT64_MAX, INT64_MIN, 0},
      {"0.5", 0, 10, -7, -3},                                  // a fraction is no integer
      {"3.0", 0, 10, 3, 0},                                    // an integral real is
      {"255", 0, 255, 255, 0},
      {"256", 0, 255, -7, -3},
      {"\"12\"", 0, 255, -7, -2},                             // only numbers
      {"true", 0, 255, -7, -2},
  };
  for (const auto& c : cases) {
    json_t* doc = Parse(std::string("{\"v\":") + c.number + "}");
    int status = 99;
    EXPECT_EQ(c.want, JSON_getIntRange(doc, "v", c.lo, c.hi, -7, &status)) << c.number;
    EXPECT_EQ(c.status, status) << c.number;
    json_decref(doc);
  }
  // (jansson holds no NaN or infinity: it neither parses nor makes one.)
  json_t* doc = json_object();
  int status = 0;
  EXPECT_EQ(-7, JSON_getIntRange(doc, "gone", 0, 1, -7, &status));
  EXPECT_EQ(-1, status);
  EXPECT_EQ(-7, JSON_getIntRange(nullptr, "v", 0, 1, -7, nullptr));
  json_decref(doc);
}

// A number for a float field is taken within the float range and refused
// past it, where the narrowing would give an infinity.
TEST(JSONPath, NumberToFloatReadsWithinTheFloatRangeOrRefuses) {
  struct {
    const char* number;
    int status;
    float want;  // 7 (untouched) when refused
  } cases[] = {
      {"1e39", -3, 7.0f},
      {"-1e39", -3, 7.0f},
      {"1e300", -3, 7.0f},
      {"3.4e38", 0, 3.4e38f},
      {"-3.4028234663852886e38", 0, -FLT_MAX},
      {"1e-50", 0, 0.0f},  // an underflow is a tiny number, not a fault
      {"12", 0, 12.0f},
      {"-2.5", 0, -2.5f},
      {"\"1\"", -2, 7.0f},
      {"null", -2, 7.0f},
  };
  for (const auto& c : cases) {
    json_t* doc = Parse(std::string("{\"v\":") + c.number + "}");
    float out = 7.0f;
    EXPECT_EQ(c.status, JSON_NumberToFloat(json_object_get(doc, "v"), &out)) << c.number;
    EXPECT_EQ(c.want, out) << c.number;
    json_decref(doc);
  }
  float out = 7.0f;
  EXPECT_EQ(-2, JSON_NumberToFloat(nullptr, &out));
  EXPECT_EQ(7.0f, out);
}

TEST(JSONUpdate, MergesAsJqDoes) {
  tuvotest::TempDir dir;
  struct {
    const char* destination;
    const char* source;
  } cases[] = {
      {R"({"a":{"y":2},"b":[2,3]})", R"({"a":{"x":1},"b":[1]})"},
      {R"({"a":{"b":{"c":1,"d":2}},"k":0})", R"({"a":{"b":{"d":3,"e":4}}})"},
      {R"({"a":{"x":1}})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"x":1}})"},
      {R"({"a":1,"b":2})", R"({"a":null})"},
      {R"({"a":1})", R"({})"},
      {R"({})", R"({"a":{"b":[1,{"c":2}]}})"},
      {R"({"l":[{"a":1}]})", R"({"l":[{"b":2}]})"},
      {R"({"ä":1,"o":{"é":{"x":[]}}})", R"({"ö":{"é":2},"o":{"é":{"y":{}}}})"},
      {R"({"a":{"b":{}}})", R"({"a":{"b":{"c":{"d":{"e":true}}}}})"},
      {R"({"log":{"level":"WRN"},"timezone":{"TZ":"CET"},"index":0})",
       R"({"log":{"level":"ERR","keep":1},"timezone":"UTC","index":3})"},
  };
  int i = 0;
  for (auto c : cases) {
    json_t* destination = Parse(c.destination);
    json_t* source = Parse(c.source);
    std::string sourceBefore = Dump(source);
    ASSERT_EQ(0, JSON_update(source, destination)) << c.source;
    EXPECT_EQ(sourceBefore, Dump(source)) << "the source keeps its members";
    json_decref(source);  // what the destination holds must outlive the source
    std::string merged = Dump(destination, JSON_COMPACT | JSON_SORT_KEYS);
    json_decref(destination);

    std::string d = dir.file("d" + std::to_string(i) + ".json"), s = dir.file("s" + std::to_string(i) + ".json");
    ASSERT_TRUE(tuvotest::WriteFile(d, c.destination));
    ASSERT_TRUE(tuvotest::WriteFile(s, c.source));
    std::string jq;
    ASSERT_EQ(0, tuvotest::RunCommand("jq -c -S -s '.[0] * .[1]' " + d + " " + s, &jq));
    while (!jq.empty() && jq.back() == '\n') jq.pop_back();
    // jq writes the same document; compare through one serialiser.
    json_t* fromJq = Parse(jq);
    EXPECT_EQ(Dump(fromJq, JSON_COMPACT | JSON_SORT_KEYS), merged) << c.destination << " * " << c.source;
    json_decref(fromJq);
    i++;
  }

  // Members keep the destination's order; new ones follow in the source's order.
  json_t* destination = Parse(R"({"a":{"y":2},"b":[2,3]})");
  json_t* source = Parse(R"({"a":{"x":1},"b":[1],"c":0})");
  JSON_update(source, destination);
  EXPECT_EQ(R"({"a":{"y":2,"x":1},"b":[1],"c":0})", Dump(destination));
  json_decref(source);
  json_decref(destination);
}

TEST(JSONUpdate, RefusesWhatIsNotAnObject) {
  json_t* object = Parse(R"({"a":1})");
  json_t* array = Parse("[1]");
  json_t* text = Parse(R"("x")");
  struct {
    json_t* source;
    json_t* destination;
  } cases[] = {{NULL, object}, {object, NULL}, {array, object}, {object, array}, {text, object}, {NULL, NULL}};
  for (auto c : cases) EXPECT_EQ(-1, JSON_update(c.source, c.destination));
  EXPECT_EQ(R"({"a":1})", Dump(object));
  EXPECT_EQ(0, JSON_update(object, object)) << "merging into itself changes nothing";
  EXPECT_EQ(R"({"a":1})", Dump(object));
  json_decref(object);
  json_decref(array);
  json_decref(text);
}

namespace {
std::vector<std::string> g_Logged;
void keep(NLogSink*, const NLogRecord* r) {
  g_Logged.push_back(std::string(NLog_LevelString(r->level)) + " " + (r->tag ? r->tag : "-") + " " + r->message);
}
}  // namespace

TEST(JSONPrintf, LogsOnlyWhenDumpingFails) {
  static NLogSink sink = {"test", NLOG_TRC, keep, NULL, NULL};
  NLog_Shutdown();
  NLog_Initialize();
  NLog_AddSink(&sink);
  json_t* v = Parse(R"({"a":[1,2,{"b":"c"}]})");
  JSON_Printf(v);
  EXPECT_TRUE(g_Logged.empty());
  JSON_Printf(NULL);
  ASSERT_EQ(1u, g_Logged.size());
  EXPECT_EQ("ERR JSON JSON_Printf: failed to dump JSON", g_Logged[0]);
  json_decref(v);
  NLog_Shutdown();
}
