#include "JSON/jansson_extend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "WAllocator/WAllocator.h"

namespace {

const char* kDoc = R"({"i": 42, "neg": -7, "r": 3.9, "rn": -2.5, "s": "2.5", "sbad": "2.5x", "sempty": "",
  "t": true, "f": false, "z": 0, "rz": 0.0, "o": {"k": 1}, "a": [1], "n": null, "big": 5000000000, "rbig": 1e20,
  "rfar": 1e39, "rlow": -1e300, "redge": 3.4e38})";

class JanssonReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = jansson_parse(kDoc);
    ASSERT_NE(nullptr, doc_);
  }
  void TearDown() override { jansson_free(doc_); }
  json_t* doc_ = nullptr;
};

}  // namespace

TEST_F(JanssonReaders, NumbersByName) {
  struct {
    const char* reader;
    const char* name;
    int status;
    double want;  // when status is 0
  } cases[] = {
      {"Int", "i", 0, 42},       {"Int", "r", 0, 3},          {"Int", "rn", 0, -2},
      {"Int", "big", 0, 705032704},                             {"Int", "rbig", 0, INT_MAX},
      {"Int", "s", -3, 0},       {"Int", "t", -3, 0},         {"Int", "n", -3, 0},
      {"Int", "o", -3, 0},       {"Int", "nope", -2, 0},
      {"UInt", "i", 0, 42},      {"UInt", "neg", 0, 4294967289.0}, {"UInt", "r", 0, 3},
      {"UInt", "rbig", 0, 4294967295.0},                        {"UInt", "s", -3, 0},
      {"UInt64", "big", 0, 5000000000.0},                       {"UInt64", "r", 0, 3},
      {"UInt64", "neg", 0, 18446744073709551609.0},             {"UInt64", "a", -3, 0},
      {"Dbl", "r", 0, 3.9},      {"Dbl", "i", 0, 42},         {"Dbl", "s", 0, 2.5},
      {"Dbl", "sbad", -4, 0},    {"Dbl", "sempty", -4, 0},    {"Dbl", "t", -3, 0},
      {"Dbl", "nope", -2, 0},
      {"Float", "r", 0, (double)3.9f},                          {"Float", "i", 0, 42},
      {"Float", "s", -3, 0},     {"Float", "nope", -2, 0},
      // Past the float range a number would read as an infinity.
      {"Float", "rfar", -5, 0},  {"Float", "rlow", -5, 0},    {"Float", "redge", 0, (double)3.4e38f},
      {"Lng", "neg", 0, -7},     {"Lng", "s", -3, 0},
      {"ULng", "i", 0, 42},      {"ULng", "big", 0, 705032704},
      {"Bool", "t", 0, 1},       {"Bool", "f", 0, 0},         {"Bool", "i", 0, 1},
      {"Bool", "z", 0, 0},       {"Bool", "neg", 0, 0},       {"Bool", "r", 0, 1},
      {"Bool", "rn", 0, 0},      {"Bool", "rz", 0, 0},        {"Bool", "s", -3, 0},
      {"Bool", "n", -3, 0},      {"Bool", "nope", -2, 0},
  };
  for (auto c : cases) {
    std::string r = c.reader;
    double got = -12345;
    int status = 99;
    if (r == "Int") {
      int x = -12345;
      status = jansson_extend_getIntValueByName(doc_, c.name, &x);
      got = x;
    } else if (r == "UInt") {
      unsigned x = 12345;
      status = jansson_extend_getUIntValueByName(doc_, c.name, &x);
      got = status == 0 ? (double)x : -12345.0;
    } else if (r == "UInt64") {
      uint64_t x = 12345;
      status = jansson_extend_getUInt64ValueByName(doc_, c.name, &x);
      got = status == 0 ? (double)x : -12345;
    } else if (r == "Dbl") {
      double x = -12345;
      status = jansson_extend_getDblValueByName(doc_, c.name, &x);
      got = x;
    } else if (r == "Float") {
      float x = -12345;
      status = jansson_extend_getFloatValueByName(doc_, c.name, &x);
      got = x;
    } else if (r == "Lng") {
      long x = -12345;
      status = jansson_extend_getLngValueByName(doc_, c.name, &x);
      got = (double)x;
    } else if (r == "ULng") {
      unsigned long x = 12345;
      status = jansson_extend_getULngValueByName(doc_, c.name, &x);
      got = status == 0 ? (double)x : -12345;
    } else if (r == "Bool") {
      uint8_t x = 77;
      status = jansson_extend_getBoolValueByName(doc_, c.name, &x);
      got = status == 0 ? (double)x : -12345.0;
      if (status != 0) {
        EXPECT_EQ(77, x) << "out untouched on failure";
      }
    }
    EXPECT_EQ(c.status, status) << r << " " << c.name;
    if (c.status == 0) {
      EXPECT_EQ(c.want, got) << r << " " << c.name;
    } else {
      EXPECT_EQ(-12345, got) << r << " " << c.name << ": out untouched on failure";
    }
  }

  // Without a name the value itself is read; a NULL object is -3.
  json_t* seven = json_integer(7);
  int x = 0;
  EXPECT_EQ(0, jansson_extend_getIntValueByName(seven, NULL, &x));
  EXPECT_EQ(7, x);
  json_decref(seven);
  EXPECT_EQ(-3, jansson_extend_getIntValueByName(NULL, NULL, &x));
  EXPECT_EQ(-3, jansson_extend_getIntValueByName(NULL, "i", &x));
  double d;
  EXPECT_EQ(-3, jansson_extend_getDblValueByName(NULL, "r", &d));
}

TEST_F(JanssonReaders, NodesStringsArraysAndChecks) {
  json_t* out = NULL;
  EXPECT_EQ(0, jansson_extend_getNodeByName(doc_, "o", &out));
  EXPECT_EQ(json_object_get(doc_, "o"), out);
  EXPECT_EQ(-3, jansson_extend_getNodeByName(doc_, "a", &out)) << "the node must be an object";
  EXPECT_EQ(-2, jansson_extend_getNodeByName(doc_, "nope", &out));
  EXPECT_EQ(0, jansson_extend_getNodeByName(doc_, NULL, &out));
  EXPECT_EQ(doc_, out) << "no name: the object itself";
  EXPECT_EQ(-3, jansson_extend_getNodeByName(NULL, NULL, &out));

  const char* text = "untouched";
  struct {
    json_t* object;
    const char* name;
    int status;
    const char* want;
  } strings[] = {{doc_, "s", 0, "2.5"},      {doc_, "i", -1, "untouched"}, {doc_, "nope", -2, "untouched"},
                 {NULL, NULL, -1, "untouched"}, {NULL, "s", -2, "untouched"}};
  for (auto c : strings) {
    text = "untouched";
    EXPECT_EQ(c.status, jansson_extend_getStringValueByName(c.object, c.name, &text)) << (c.name ? c.name : "-");
    EXPECT_STREQ(c.want, text);
  }

  json_t* array = NULL;
  EXPECT_EQ(0, jansson_extend_getArrayByName(doc_, "a", &array));
  EXPECT_EQ(json_object_get(doc_, "a"), array);
  json_t* keep = doc_;
  EXPECT_EQ(0, jansson_extend_getArrayByName(doc_, "s", &keep)) << "a string member answers 0";
  EXPECT_EQ(doc_, keep) << "and leaves out unchanged";
  EXPECT_EQ(-2, jansson_extend_getArrayByName(doc_, "nope", &keep));
  EXPECT_EQ(0, jansson_extend_getArrayByName(NULL, NULL, &keep));
  EXPECT_EQ(doc_, keep);

  struct {
    const char* name;
    json_type kind;
    int want;
  } checks[] = {{"i", JSON_INTEGER, 0}, {"i", JSON_REAL, -2}, {"o", JSON_OBJECT, 0}, {"t", JSON_TRUE, 0},
                {"n", JSON_NULL, 0},    {"nope", JSON_NULL, -1}};
  for (auto c : checks) EXPECT_EQ(c.want, jansson_extend_check(doc_, c.name, c.kind)) << c.name;

  EXPECT_STREQ("2.5", jansson_readString(doc_, "s"));
  EXPECT_EQ(g_jansson_EmptyString, jansson_readString(doc_, "i"));
  EXPECT_EQ(g_jansson_EmptyString, jansson_readString(NULL, "s"));
  EXPECT_STREQ("2.5", js_getString(doc_, "s"));
  EXPECT_EQ(nullptr, js_getString(doc_, "i"));
}

TEST_F(JanssonReaders, TwinsTryEachObjectInTurn) {
  json_t* first = jansson_parse(R"({"x": 1})");
  json_t* second = jansson_parse(R"({"y": 2, "x": "text"})");
  json_t* third = jansson_parse(R"({"y": 3})");
  struct {
    std::vector<json_t*> objects;
    const char* name;
    int status;
    int want;
  } cases[] = {
      {{NULL, first, third}, "y", 0, 3},    // the first object with the member
      {{second, third}, "y", 0, 2},         // stops at the first success
      {{second, first}, "x", 0, 1},         // a wrong kind moves on to the next
      {{first, NULL}, "y", -2, -1},         // the last answer
      {{first, second}, "z", -2, -1},
      {{NULL, NULL}, "y", -1, -1},          // none tried
      {{}, "y", -1, -1},
  };
  for (auto& c : cases) {
    int x = -1;
    EXPECT_EQ(c.status, jansson_extend_getIntValueByName_(c.objects.data(), (int)c.objects.size(), c.name, &x))
        << c.name;
    EXPECT_EQ(c.want, x);
  }
  const char* s = NULL;
  json_t* pair[] = {first, second};
  EXPECT_EQ(0, jansson_extend_getStringValueByName_(pair, 2, "x", &s));
  EXPECT_STREQ("text", s);
  EXPECT_EQ(-1, jansson_extend_getIntValueByName_(NULL, 3, "x", NULL));
  jansson_free(first);
  jansson_free(second);
  jansson_free(third);
}

TEST_F(JanssonReaders, PathsAndLoaders) {
  json_t* doc = jansson_parse(R"({"a": {"b": [10, {"c": "x"}]}, "d.e": 1, "f": {"g": 2.5, "h": "-3"}})");
  ASSERT_NE(nullptr, doc);
  struct {
    const char* path;
    const char* want;  // compact dump, or NULL for no value
  } paths[] = {
      {"a.b.1.c", "\"x\""}, {"a.b.0", "10"}, {"a.b.2", NULL}, {"a.b.-1", NULL}, {"d.e", "1"},
      {"a.zz", NULL},       {"a", "{\"b\":[10,{\"c\":\"x\"}]}"}, {"a.b.1.c.d", NULL},
  };
  for (auto p : paths) {
    json_t* v = jansson_getPath(doc, p.path);
    if (p.want == NULL) {
      EXPECT_EQ(nullptr, v) << p.path;
    } else {
      ASSERT_NE(nullptr, v) << p.path;
      char* text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
      EXPECT_STREQ(p.want, text) << p.path;
      free(text);
    }
  }
  EXPECT_EQ(nullptr, jansson_getPath(NULL, "a"));

  json_t* fallback = json_object();
  EXPECT_FLOAT_EQ(2.5f, jansson_loadFloat(doc, "f/g", 1.0f));
  EXPECT_FLOAT_EQ(1.0f, jansson_loadFloat(doc, "f/none", 1.0f));
  json_t* far = jansson_parse(R"({"f": {"far": 1e39, "edge": 3.4e38}})");
  EXPECT_EQ(1.0f, jansson_loadFloat(far, "f/far", 1.0f));
  EXPECT_EQ(3.4e38f, jansson_loadFloat(far, "f/edge", 1.0f));
  jansson_free(far);
  EXPECT_EQ(-3, jansson_loadInt(doc, "f/h", 0));
  EXPECT_EQ((unsigned)-3, jansson_loadUInt(doc, "f/h", 0)) << "the unsigned loader reads as JSON_getInt";
  EXPECT_STREQ("x", jansson_loadString(doc, "a/b", "x"));
  EXPECT_EQ(json_object_get(doc, "f"), jansson_loadObject(doc, "f", fallback));
  EXPECT_EQ(fallback, jansson_loadObject(doc, "none", fallback));
  EXPECT_EQ(json_object_get(json_object_get(doc, "a"), "b"), jansson_loadArray(doc, "a/b", NULL));
  EXPECT_EQ(1, jansson_loadBool(doc, "f/g", 1));
  jansson_printf(NULL, doc);
  jansson_printf(NULL, NULL);
  json_decref(fallback);
  jansson_free(doc);
  jansson_free(NULL);
  EXPECT_EQ(nullptr, jansson_parse("{\"a\":"));
  EXPECT_EQ(nullptr, jansson_parse(NULL));
}

TEST(JanssonFiles, LoadAndDumpUnderTheStorageRoot) {
  tuvotest::TempDir dir;
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  json_t* v = jansson_parse(R"({"name": "VQX01", "index": 3, "list": [true, null, 1.5]})");
  ASSERT_EQ(0, jansson_dump_file(v, "config.json", JSON_INDENT(2)));
  // Read back by an independent parser.
  std::string out;
  EXPECT_EQ(0, tuvotest::RunCommand("/usr/bin/python3 -c 'import json;d=json.load(open(\"" + dir.file("config.json") +
                                        "\"));print(d[\"name\"], d[\"index\"], d[\"list\"])'",
                                    &out));
  EXPECT_EQ("VQX01 3 [True, None, 1.5]\n", out);
  json_error_t error;
  json_t* back = jansson_load_file("config.json", 0, &error);
  ASSERT_NE(nullptr, back);
  EXPECT_TRUE(json_equal(v, back));
  EXPECT_EQ(nullptr, jansson_load_file("missing.json", 0, &error));
  EXPECT_EQ(nullptr, jansson_load_file(NULL, 0, &error));
  json_decref(back);
  json_decref(v);
  ASSERT_EQ(0, chdir(old));
}

TEST(JanssonAllocator, RoutedThroughTheProgramAllocator) {
  jansson_UseProgramAllocator();
  WAllocator_FailAfter(0);
  EXPECT_EQ(nullptr, jansson_parse(R"({"a": [1, 2, 3]})")) << "an exhausted allocator reaches jansson";
  WAllocator_FailAfter(-1);
  json_t* v = jansson_parse(R"({"a": [1, 2, 3]})");
  EXPECT_NE(nullptr, v);
  char* text = json_dumps(v, JSON_COMPACT);
  EXPECT_STREQ(R"({"a":[1,2,3]})", text);
  jansson_FreeText(text);
  jansson_free(v);
  json_set_alloc_funcs(malloc, free);
}

