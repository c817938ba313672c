#include "JSON/json_extend.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kDoc[] = R"({"i": 42, "neg": -1, "d": 3.9, "dn": -2.5, "s12": "12", "s12a": "12a", "sempty": "",
  "sneg": "-8", "sd": "2.5", "sdx": "2.5x", "sbig": "5000000000", "big": 5000000000,
  "bt": true, "bf": false, "sTrue": "True", "strue": "true", "sFalse": "False", "sfalse": "false",
  "sTRUE": "TRUE", "syes": "yes", "two": 2, "zero": 0, "half": 0.5, "dz": 0.0, "n": null,
  "arr": [1, 2], "obj": {"k": 1}, "dup": 1, "dup": 2, "dfar": 1e39, "sfar": "-1e300", "dedge": 3.4e38})";

class JsonParserReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = json_parse(kDoc, strlen(kDoc));
    ASSERT_NE(nullptr, doc_);
  }
  void TearDown() override { json_value_free(doc_); }
  json_value* doc_ = nullptr;
};

}  // namespace

TEST_F(JsonParserReaders, NumbersAndTexts) {
  struct {
    const char* reader;
    const char* name;
    int status;
    double want;
  } cases[] = {
      {"Int", "i", 0, 42},          {"Int", "d", 0, 3},          {"Int", "dn", 0, -2},
      {"Int", "s12", 0, 12},        {"Int", "sneg", 0, -8},      {"Int", "s12a", -4, 0},
      {"Int", "sempty", -4, 0},     {"Int", "sd", -4, 0},        {"Int", "big", 0, 705032704},
      {"Int", "bt", -3, 0},         {"Int", "n", -3, 0},         {"Int", "arr", -3, 0},
      {"Int", "obj", -3, 0},        {"Int", "nope", -2, 0},      {"Int", "dup", 0, 1},
      {"UInt", "i", 0, 42},         {"UInt", "neg", 0, 4294967295.0}, {"UInt", "s12", 0, 12},
      {"UInt", "s12a", -4, 0},      {"UInt", "d", 0, 3},
      {"UInt64", "big", 0, 5000000000.0},  {"UInt64", "sbig", 0, 5000000000.0},
      {"UInt64", "d", 0, 3},        {"UInt64", "sd", -4, 0},     {"UInt64", "bt", -3, 0},
      {"Dbl", "d", 0, 3.9},         {"Dbl", "i", 0, 42},         {"Dbl", "sd", 0, 2.5},
      {"Dbl", "sdx", -4, 0},        {"Dbl", "sempty", -4, 0},    {"Dbl", "n", -3, 0},
      {"Float", "sd", 0, 2.5},      {"Float", "half", 0, 0.5},   {"Float", "sdx", -4, 0},
      {"Float", "dfar", -5, 0},     {"Float", "sfar", -5, 0},    {"Float", "dedge", 0, (double)3.4e38f},
      {"Lng", "neg", 0, -1},        {"Lng", "s12a", -4, 0},
      {"ULng", "i", 0, 42},         {"ULng", "obj", -3, 0},
      {"Bool", "bt", 0, 1},         {"Bool", "bf", 0, 0},        {"Bool", "two", 0, 1},
      {"Bool", "neg", 0, 0},        {"Bool", "zero", 0, 0},      {"Bool", "half", 0, 1},
      {"Bool", "dz", 0, 0},         {"Bool", "dn", 0, 0},        {"Bool", "sTrue", 0, 1},
      {"Bool", "strue", 0, 1},      {"Bool", "sFalse", 0, 0},    {"Bool", "sfalse", 0, 0},
      {"Bool", "sTRUE", -4, 0},     {"Bool", "syes", -4, 0},     {"Bool", "sempty", -4, 0},
      {"Bool", "n", -3, 0},         {"Bool", "arr", -3, 0},      {"Bool", "nope", -2, 0},
  };
  for (auto c : cases) {
    std::string r = c.reader;
    int status = 99;
    double got = -12345;
    if (r == "Int") {
      int x = -12345;
      status = json_extend_getIntValueByName(doc_, c.name, &x);
      got = x;
    } else if (r == "UInt") {
      unsigned x = 0;
      status = json_extend_getUIntValueByName(doc_, c.name, &x);
      if (status == 0) got = x;
    } else if (r == "UInt64") {
      uint64_t x = 0;
      status = json_extend_getUInt64ValueByName(doc_, c.name, &x);
      if (status == 0) got = (double)x;
    } else if (r == "Dbl") {
      double x = -12345;
      status = json_extend_getDblValueByName(doc_, c.name, &x);
      got = x;
    } else if (r == "Float") {
      float x = -12345;
      status = json_extend_getFloatValueByName(doc_, c.name, &x);
      got = x;
    } else if (r == "Lng") {
      long x = -12345;
      status = json_extend_getLngValueByName(doc_, c.name, &x);
      got = (double)x;
    } else if (r == "ULng") {
      unsigned long x = 0;
      status = json_extend_getULngValueByName(doc_, c.name, &x);
      if (status == 0) got = (double)x;
    } else if (r == "Bool") {
      uint8_t x = 77;
      status = json_extend_getBoolValueByName(doc_, c.name, &x);
      got = status == 0 ? (double)x : (x == 77 ? -12345.0 : -1.0);
    }
    EXPECT_EQ(c.status, status) << r << " " << c.name;
    if (c.status == 0) {
      EXPECT_EQ(c.want, got) << r << " " << c.name;
    } else {
      EXPECT_EQ(-12345, got) << r << " " << c.name << ": out untouched on failure";
    }
  }
}

TEST_F(JsonParserReaders, ObjectChecksNodesStringsAndArrays) {
  const json_value* array = NULL;
  ASSERT_EQ(0, json_extend_getArrayByName(doc_, "arr", &array));
  ASSERT_EQ(json_array, array->type);
  int x = 5;
  EXPECT_EQ(-1, json_extend_getIntValueByName(array, "i", &x)) << "an array is not an object";
  EXPECT_EQ(-3, json_extend_getIntValueByName(NULL, "i", &x));
  EXPECT_EQ(-2, json_extend_getIntValueByName(doc_, NULL, &x));
  EXPECT_EQ(5, x);
  EXPECT_EQ(-3, json_extend_getArrayByName(doc_, "obj", &array));
  EXPECT_EQ(-2, json_extend_getArrayByName(doc_, "nope", &array));

  const json_value* node = doc_;
  EXPECT_EQ(0, json_extend_getNodeByName(doc_, "n", &node));
  EXPECT_EQ(json_null, node->type) << "a node of any kind";
  EXPECT_EQ(-2, json_extend_getNodeByName(doc_, "nope", &node));
  EXPECT_EQ(nullptr, node) << "out is cleared first";

  const char* text = "junk";
  EXPECT_EQ(0, json_extend_getStringValueByName(doc_, "sd", &text));
  EXPECT_STREQ("2.5", text);
  text = "junk";
  EXPECT_EQ(-3, json_extend_getStringValueByName(doc_, "i", &text));
  EXPECT_EQ(nullptr, text) << "out is cleared first";
  text = "junk";
  EXPECT_EQ(-1, json_extend_getStringValueByName(array, "x", &text));
  EXPECT_EQ(nullptr, text);
}

TEST(JsonParserNames, MatchByteForByte) {
  // A name with a zero byte inside, a prefix and an equal-length neighbour.
  const char doc[] = "{\"a\\u0000b\": 1, \"ab\": 2, \"a\": 3, \"\\u00e9\": 4}";
  json_value* v = json_parse(doc, sizeof doc - 1);
  ASSERT_NE(nullptr, v);
  struct {
    const char* name;
    int status;
    int want;
  } cases[] = {{"a", 0, 3}, {"ab", 0, 2}, {"\xC3\xA9", 0, 4}, {"A", -2, 0}, {"", -2, 0}, {"abc", -2, 0}};
  for (auto c : cases) {
    int x = 0;
    EXPECT_EQ(c.status, json_extend_getIntValueByName(v, c.name, &x)) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(c.want, x) << c.name;
    }
  }
  json_value_free(v);
}

TEST(JsonParserTwins, TryEachObjectInTurn) {
  const char a[] = R"({"x": 1})";
  const char b[] = R"({"y": "2", "x": "one"})";
  const char c[] = R"([1])";
  json_value* first = json_parse(a, strlen(a));
  json_value* second = json_parse(b, strlen(b));
  json_value* array = json_parse(c, strlen(c));
  struct {
    std::vector<const json_value*> objects;
    const char* name;
    int status;
    int want;
  } cases[] = {
      {{NULL, first, second}, "y", 0, 2},
      {{second, first}, "x", 0, 1},  // "one" does not convert: the next object answers
      {{first, second}, "x", 0, 1},
      {{second}, "x", -4, -1},
      {{first, array}, "y", -1, -1},  // the last answer
      {{NULL}, "x", -1, -1},
      {{}, "x", -1, -1},
  };
  for (auto& k : cases) {
    int x = -1;
    EXPECT_EQ(k.status, json_extend_getIntValueByName_(k.objects.data(), (int)k.objects.size(), k.name, &x))
        << k.name;
    EXPECT_EQ(k.want, x);
  }
  uint8_t flag = 0;
  const json_value* pair[] = {first, second};
  EXPECT_EQ(-2, json_extend_getBoolValueByName_(pair, 2, "z", &flag));
  const char* text = NULL;
  EXPECT_EQ(0, json_extend_getStringValueByName_(pair, 2, "y", &text));
  EXPECT_STREQ("2", text);
  json_value_free(first);
  json_value_free(second);
  json_value_free(array);
}

