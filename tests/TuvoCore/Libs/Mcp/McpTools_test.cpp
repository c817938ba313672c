// The JSON-RPC dispatcher and the five tools in process, on devices of a test
// model: requests and their replies as text, table by table.
#include "Mcp/McpTools.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "TuvoCore.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    rig.AddModel("TEST");
    ASSERT_EQ(0, rig.Create("TEST",
                            "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"hall\",\"data\":{\"points\":["
                            "{\"name\":\"F\",\"type\":10,\"mcp\":true},"
                            "{\"name\":\"S\",\"type\":12,\"mcp\":true,\"value\":\"STRING(x)\"},"
                            "{\"name\":\"B\",\"type\":9,\"mcp\":true},"
                            "{\"name\":\"O\",\"type\":7,\"direction\":1,\"mcp\":true},"
                            "{\"name\":\"M\",\"type\":16,\"mcp\":true},"
                            "{\"name\":\"H\",\"type\":7}]}}"));
    ASSERT_EQ(0, rig.Create("TEST",
                            "{\"id\":\"abcd1111-2222-4333-8444-555555555555\",\"name\":\"hall\",\"data\":{\"points\":["
                            "{\"name\":\"X\",\"type\":7,\"mcp\":true}]}}"));
    ASSERT_EQ(0, rig.Create("TEST", "{\"name\":\"hidden\",\"data\":{\"points\":[{\"name\":\"Y\",\"type\":7}]}}"));
    full.scope = 3;
    reader.scope = 1;
  }
  std::string Rpc(const std::string& request, const McpVerdict* verdict = nullptr) {
    json_t* rpc = json_loads(request.c_str(), JSON_DECODE_ANY, nullptr);
    json_t* reply = nullptr;
    int rc = McpTools_Dispatch(verdict != nullptr ? verdict : &full, rpc, &reply);
    json_decref(rpc);
    std::string out = rc != 0 ? "rc " + std::to_string(rc) : reply == nullptr ? "none" : VirtualDeviceRig::Compact(reply);
    json_decref(reply);
    return out;
  }
  // The text of a tool's result, "!" in front when it is an error.
  std::string Call(const std::string& tool, const std::string& args) {
    json_t* a = json_loads(args.c_str(), 0, nullptr);
    json_t* r = nullptr;
    int rc = McpTools_Call(&full, tool.c_str(), a, &r);
    json_decref(a);
    if (rc != 0) return "rc " + std::to_string(rc);
    std::string text = json_string_value(json_object_get(json_array_get(json_object_get(r, "content"), 0), "text"));
    if (json_is_true(json_object_get(r, "isError"))) text = "!" + text;
    json_decref(r);
    return text;
  }
  VirtualDeviceRig rig;
  McpVerdict full{}, reader{};
};

TEST_F(McpToolsTest, TheDispatcherAnswersAsJsonRpc) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"[1]", "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request: not a JSON-RPC object\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {"{\"id\":1}", "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request: jsonrpc must be \\\"2.0\\\"\"},\"id\":1,\"jsonrpc\":\"2.0\"}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\"}", "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request: no method\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}", "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", "none"},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"notifications/cancelled\"}", "none"},
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"resources/list\"}",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: resources/list\"},\"id\":4,\"jsonrpc\":\"2.0\"}"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"resources/list\"}", "none"},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{}}",
       "{\"error\":{\"code\":-32602,\"message\":\"Invalid params: no tool name\"},\"id\":5,\"jsonrpc\":\"2.0\"}"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}",
       "{\"error\":{\"code\":-32602,\"message\":\"Invalid params: unknown tool \\\"nope\\\"\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"read_point\",\"arguments\":{}}}",
       "{\"error\":{\"code\":-32602,\"message\":\"Invalid params for \\\"read_point\\\"\"},\"id\":6,\"jsonrpc\":\"2.0\"}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}",
       "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2024-11-05\","
       "\"serverInfo\":{\"name\":\"Tuvo Device\",\"version\":\"2.5.48\"}}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\"}}",
       "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2025-06-18\","
       "\"serverInfo\":{\"name\":\"Tuvo Device\",\"version\":\"2.5.48\"}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, Rpc(c.request)) << c.request;
  // A tool outside the token's scope ends the dispatch with -1.
  EXPECT_EQ("rc -1", Rpc("{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"write_point\","
                         "\"arguments\":{\"point\":\"hall/F\",\"value\":1}}}",
                         &reader));
  std::string tools = Rpc("{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"tools/list\"}", &reader);
  EXPECT_NE(std::string::npos, tools.find("\"name\":\"read_point\"")) << tools;
  EXPECT_EQ(std::string::npos, tools.find("\"name\":\"write_point\"")) << tools;
  EXPECT_EQ(6, McpTools_ExposedPoints());
}

TEST_F(McpToolsTest, ToolsNameDevicesAndPointsAndMapValues) {
  struct Case {
    const char* tool;
    const char* args;
    const char* text;
  } cases[] = {
      {"list_devices", "{}", "hall  5 points\nhall#abcd  1 points\n"},
      {"list_points", "{\"device\":\"hall#abcd\"}", "hall#abcd: 1 points\nX  in  I32  0\n"},
      {"list_points", "{\"device\":\"hidden\"}",
       "!Unknown device \"hidden\". Call list_devices for the devices that expose points."},
      {"read_point", "{\"point\":\"hall/S\"}", "x"},
      {"read_point", "{\"point\":\"11111111-2222-4333-8444-555555555555.S\"}", "x"},
      {"read_point", "{\"point\":\"hall/H\"}", "!Unknown point \"hall/H\". Call list_points for the exposed points."},
      {"write_point", "{\"point\":\"hall/F\",\"value\":42}", "Wrote 42.00 to hall/F."},
      {"write_point", "{\"point\":\"hall/F\",\"value\":true}", "!\"hall/F\" takes a number value (FLOAT)."},
      {"write_point", "{\"point\":\"hall/B\",\"value\":true}", "Wrote true to hall/B."},
      {"write_point", "{\"point\":\"hall/B\",\"value\":1}", "!\"hall/B\" takes a boolean value (BOOL)."},
      {"write_point", "{\"point\":\"hall/S\",\"value\":\"a)b\"}", "!A string value for \"hall/S\" cannot contain ')'."},
      {"write_point", "{\"point\":\"hall/O\",\"value\":1}",
       "!\"hall/O\" is an output and cannot be written. Use read_point to read it."},
      {"write_point", "{\"point\":\"hall/M\",\"value\":\"x\"}", "!\"hall/M\" holds a MAC, which MCP cannot write."},
      {"write_point", "{\"point\":\"hall#abcd/X\",\"value\":3000000000}", "!Could not parse a I32 value for \"hall#abcd/X\"."},
      {"write_point", "{\"point\":\"hall/F\",\"value\":null}", "rc -3"},
      {"pulse_point", "{\"point\":\"hall/F\"}", "!\"hall/F\" is not a pulse point. Use write_point to set its value."},
      {"list_points", "[]", "rc -3"},
      {"nope", "{}", "rc -2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Call(c.tool, c.args)) << c.tool << " " << c.args;
  VirtualPoint* f = nullptr;
  ASSERT_EQ(0, VirtualManager_GetPoint("11111111-2222-4333-8444-555555555555.F", &f));
  EXPECT_STREQ("FLOAT(42.00)", ComValue_ToString(&f->written));
  // A string longer than 128 bytes is refused before anything is written.
  EXPECT_EQ("!A string value for \"hall/S\" is at most 128 bytes.",
            Call("write_point", "{\"point\":\"hall/S\",\"value\":\"" + std::string(129, 'a') + "\"}"));
}

// A point holding NaN or an infinity shows the value null, and its node stays.
TEST_F(McpToolsTest, ANumberJSONCannotHoldReadsAsNull) {
  ASSERT_EQ(0, rig.Create("TEST", "{\"name\":\"odd\",\"data\":{\"points\":["
                                  "{\"name\":\"I\",\"type\":10,\"mcp\":true,\"value\":\"FLOAT(inf)\"},"
                                  "{\"name\":\"N\",\"type\":11,\"mcp\":true,\"value\":\"DOUBLE(nan)\"}]}}"));
  for (const char* id : {"odd/I", "odd/N"}) {
    json_t* a = json_pack("{s:s}", "point", id);
    json_t* r = nullptr;
    ASSERT_EQ(0, McpTools_Call(&full, "read_point", a, &r)) << id;
    json_decref(a);
    json_t* node = json_object_get(r, "structuredContent");
    ASSERT_TRUE(json_is_object(node)) << id << " " << VirtualDeviceRig::Compact(r);
    EXPECT_TRUE(json_is_null(json_object_get(node, "value"))) << id;
    EXPECT_EQ(id == std::string("odd/I") ? "inf" : "nan", Call("read_point", std::string("{\"point\":\"") + id + "\"}"));
    json_decref(r);
  }
}

// Texts cut to their room in a listing end on whole characters: a cut inside
// one would leave a text the JSON writer refuses, and no reply at all.
TEST_F(McpToolsTest, ListingsCutLongTextsOnWholeCharacters) {
  std::string wide;
  for (int i = 0; i < 60; i++) wide += "\xC3\xA4";
  // The description's room (96 bytes) ends inside its 48th "ä"; the many lines
  // of the second device pass the 511 bytes of a result's text.
  std::string points;
  for (int i = 0; i < 30; i++)
    points += std::string(i > 0 ? "," : "") + "{\"name\":\"L\xC3\xA4mp\xC3\xB6" + std::to_string(i) +
              "\",\"type\":10,\"mcp\":true,\"unit\":\"\xC2\xB0" "C\"}";
  const std::string desc = "{\"name\":\"desc\",\"data\":{\"points\":[{\"name\":\"D\",\"type\":7,\"mcp\":true,"
                           "\"description\":\"x" + wide + "\"}]}}";
  const std::string many = "{\"name\":\"many\",\"data\":{\"points\":[" + points + "]}}";
  ASSERT_EQ(0, rig.Create("TEST", desc.c_str()));
  ASSERT_EQ(0, rig.Create("TEST", many.c_str()));
  const std::string one = Call("list_points", "{\"device\":\"desc\"}");
  EXPECT_EQ("desc: 1 points\nD  in  I32  0  x" + wide.substr(0, 94) + "?\n", one);
  const std::string listed = Call("list_points", "{\"device\":\"many\"}");
  EXPECT_EQ(0u, listed.find("many: 30 points\n")) << listed;
  EXPECT_GE(listed.size(), 500u);
  EXPECT_LE(listed.size(), 511u);
}

}  // namespace
