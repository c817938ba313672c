// The built-in catalog: descriptor choice by identity, the generic
// descriptors, broken catalog texts, set templates (with values that try to
// change the request line) and values taken from status answers.
#include "Shelly/ShellyDescriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

ShellyIdentity Identity(int gen, const char* type, const char* model, const char* profile = "", const char* app = "") {
  ShellyIdentity id;
  memset(&id, 0, sizeof id);
  id.gen = gen;
  snprintf(id.type, sizeof id.type, "%s", type);
  snprintf(id.model, sizeof id.model, "%s", model);
  snprintf(id.profile, sizeof id.profile, "%s", profile);
  snprintf(id.app, sizeof id.app, "%s", app);
  return id;
}

std::string Text(json_t* d, const char* key) {
  const char* v = json_string_value(json_object_get(d, key));
  return v != nullptr ? v : "";
}

std::string FirstPoint(json_t* d) { return Text(json_array_get(json_object_get(d, "points"), 0), "name"); }

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ShellyDescriptor_Load()); }
  void TearDown() override { ShellyDescriptor_Dispose(); }
};

TEST_F(Catalog, HoldsEveryKindAndEachKeySelectsItsOwnDescriptor) {
  json_t* doc = json_loads(g_ShellyCatalogText, 0, nullptr);
  ASSERT_NE(nullptr, doc);
  json_t* devices = json_object_get(doc, "devices");
  ASSERT_EQ(147u, json_array_size(devices));
  size_t points = 0, covers = 0, i;
  json_t* d;
  json_array_foreach(devices, i, d) {
    json_t* match = json_object_get(d, "match");
    points += json_array_size(json_object_get(d, "points"));
    if (Text(match, "profile") == "cover") covers++;
    ShellyIdentity id = Identity((int)json_integer_value(json_object_get(match, "gen")), Text(match, "type").c_str(),
                                 Text(match, "model").c_str(), Text(match, "profile").c_str());
    json_t* chosen = ShellyDescriptor_Match(&id);
    // Kinds listed twice under one key (same name) are equal choices; the name decides.
    EXPECT_EQ(Text(d, "name"), Text(chosen, "name")) << Text(match, "type") << Text(match, "model");
    EXPECT_EQ(Text(d, "image"), Text(chosen, "image"));
  }
  EXPECT_EQ(571u, points);
  EXPECT_EQ(15u, covers);
  json_decref(doc);
}

TEST_F(Catalog, ProfileScoresOverThePlainModelAndUnknownKindsGetTheGenericOnes) {
  struct Case {
    ShellyIdentity id;
    const char* name;
    const char* point;
  } cases[] = {
      {Identity(2, "", "SNSW-002P16EU", "cover"), "Shelly Plus 2PM (Cover)", "cover0_cmd"},
      {Identity(2, "", "SNSW-002P16EU", "switch"), "Shelly Plus 2PM", "switch0"},
      {Identity(3, "", "S3XX-UNKNOWN"), "Shelly (generic)", "switch0"},
      {Identity(1, "SHXX-9", ""), "Shelly (generic)", "relay0"},
      {Identity(1, "SHSW-PM", ""), "Shelly 1PM", "relay0"},
  };
  for (auto& c : cases) {
    json_t* d = ShellyDescriptor_Match(&c.id);
    EXPECT_EQ(c.name, Text(d, "name")) << c.id.model << c.id.type;
    EXPECT_EQ(c.point, FirstPoint(d));
  }
}

TEST_F(Catalog, BrokenTextsLeaveNoCatalog) {
  ShellyIdentity id = Identity(1, "SHSW-1", "");
  EXPECT_EQ(-1, ShellyDescriptor_LoadString("{\"devices\":"));
  EXPECT_EQ(nullptr, ShellyDescriptor_Match(&id));
  EXPECT_EQ(-2, ShellyDescriptor_LoadString("{\"version\":1}"));
  EXPECT_EQ(nullptr, ShellyDescriptor_Match(&id));
  EXPECT_EQ(0, ShellyDescriptor_LoadString("{\"devices\":[]}"));
  EXPECT_EQ("relay0", FirstPoint(ShellyDescriptor_Match(&id)));
}

std::string Format(const char* templ, const char* valueText) {
  ComValue v;
  EXPECT_GT(ComValue_Parse(valueText, &v), 0) << valueText;
  char out[256];
  EXPECT_EQ(0, ShellyDescriptor_FormatURL(out, sizeof out, templ, &v));
  return out;
}

TEST(ShellyTemplate, FillsPlaceholdersAndEscapesValueTexts) {
  EXPECT_EQ("/relay/0?turn=off", Format("/relay/0?turn={on:off}", "UI8(0)"));
  EXPECT_EQ("/relay/0?turn=on", Format("/relay/0?turn={on:off}", "BOOL(true)"));
  EXPECT_EQ("/thermostats/0?target_t=21.5", Format("/thermostats/0?target_t={value}", "FLOAT(21.5)"));
  EXPECT_EQ("/rpc/Cover.Open?id=0", Format("/rpc/Cover.{value}?id=0", "STRING(Open)"));
  EXPECT_EQ("/rpc/Switch.Set?id=0&on=false", Format("/rpc/Switch.Set?id=0&on={true:false}", "BOOL(false)"));
  EXPECT_EQ("/x?b=-5&n=", Format("/x?b={value}&n={nothing}", "I32(-5)"));
  EXPECT_EQ("/open{", Format("/open{", "UI8(1)"));
  // A text cannot add a header, a path or a query of its own.
  ComValue v;
  ComValue_SetString(&v, "Open\r\nX: y", 1);
  char out[256];
  ASSERT_EQ(0, ShellyDescriptor_FormatURL(out, sizeof out, "/rpc/Cover.{value}?id=0", &v));
  EXPECT_STREQ("/rpc/Cover.Open%0D%0AX%3A%20y?id=0", out);
  ComValue_SetString(&v, "a/b?c&d#e,f~g", 1);
  ASSERT_EQ(0, ShellyDescriptor_FormatURL(out, sizeof out, "{value}", &v));
  EXPECT_STREQ("a%2Fb%3Fc%26d%23e,f~g", out);
  // Output cut to its size, never inside an escape.
  ComValue_SetString(&v, "ab&cd", 1);
  ASSERT_EQ(0, ShellyDescriptor_FormatURL(out, 5, "{value}", &v));
  EXPECT_STREQ("ab", out);
}

TEST(ShellyValue, TakesValuesByPathAsThePointsType) {
  json_t* status = json_loads(
      "{\"relays\":[{\"ison\":true}],\"meters\":[{\"power\":1234.567}],\"empty\":[],\"tmp\":{\"value\":21},"
      "\"sensor\":{\"state\":\"open\"},\"bat\":{\"value\":87.9},\"flag\":\"yes\"}",
      0, nullptr);
  ComValue v;
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "relays/0/ison", ComValue_Type_BOOL, &v));
  EXPECT_EQ(1, v.payload.b);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "meters/0/power", ComValue_Type_FLOAT, &v));
  EXPECT_EQ(ComValue_Type_FLOAT, v.type);
  EXPECT_FLOAT_EQ(1234.57f, v.payload.f);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "//tmp//value", ComValue_Type_FLOAT, &v));
  EXPECT_FLOAT_EQ(21.0f, v.payload.f);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "bat/value", ComValue_Type_UI8, &v));
  EXPECT_EQ(87, v.payload.ui8);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "sensor/state", ComValue_Type_STRING, &v));
  EXPECT_STREQ("open", v.payload.text);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "flag", ComValue_Type_BOOL, &v));
  EXPECT_EQ(0, v.payload.b);
  EXPECT_EQ(-2, ShellyDescriptor_ExtractValue(status, "empty/0/ison", ComValue_Type_BOOL, &v));
  EXPECT_EQ(-2, ShellyDescriptor_ExtractValue(status, "relays/x", ComValue_Type_BOOL, &v));
  EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(nullptr, "relays", ComValue_Type_BOOL, &v));
  EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(status, nullptr, ComValue_Type_BOOL, &v));
  json_decref(status);

  // A reading past the float range is refused for a FLOAT point (the value
  // kept) and taken by a DOUBLE one.
  status = json_loads("{\"far\":1e39,\"low\":-1e300,\"edge\":3.4e38}", 0, nullptr);
  ComValue_SetFloat(&v, 5.0f, 1);
  EXPECT_EQ(-25, ShellyDescriptor_ExtractValue(status, "far", ComValue_Type_FLOAT, &v));
  EXPECT_EQ(-25, ShellyDescriptor_ExtractValue(status, "low", ComValue_Type_FLOAT, &v));
  EXPECT_EQ(5.0f, v.payload.f);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "edge", ComValue_Type_FLOAT, &v));
  EXPECT_FLOAT_EQ(3.4e38f, v.payload.f);
  ASSERT_EQ(0, ShellyDescriptor_ExtractValue(status, "far", ComValue_Type_DOUBLE, &v));
  EXPECT_DOUBLE_EQ(1e39, v.payload.d);
  json_decref(status);
}

TEST(ShellyIdentityParse, CopiesFieldsAndUpperCasesTheMac) {
  ShellyIdentity id;
  ASSERT_EQ(0, ShellyIdentity_Parse("{\"gen\":2,\"app\":\"Plus1PM\",\"model\":\"SNSW-001P16EU\",\"mac\":\"a8032abe54dc\","
                                    "\"auth_en\":true}",
                                    &id));
  EXPECT_EQ(2, id.gen);
  EXPECT_STREQ("A8032ABE54DC", id.mac);
  EXPECT_STREQ("Plus1PM", id.app);
  EXPECT_EQ(1, id.auth);
  ASSERT_EQ(0, ShellyIdentity_Parse("{\"type\":\"SHSW-1\",\"mac\":\"aabbccddeeff0011\",\"auth\":false,\"auth_en\":true}",
                                    &id));
  EXPECT_EQ(1, id.gen);
  EXPECT_STREQ("AABBCCDDEEFF", id.mac);  // cut to 12
  EXPECT_EQ(0, id.auth);                 // "auth" comes before "auth_en"
  EXPECT_EQ(-1, ShellyIdentity_Parse("not json", &id));
  EXPECT_STREQ("", id.mac);
}

}  // namespace
