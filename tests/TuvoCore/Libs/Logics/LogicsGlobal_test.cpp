// Boundary blocks: published points, links between blocks of one application,
// and the inline page with its pins.
#include <gtest/gtest.h>

#include <string>

#include "LogicRig.h"
#include "Logics/LogicBlocks.h"
#include "VirtualDevice/VirtualManager.h"

using namespace tuvotest;

namespace {

const char* kId = "6f2d1b4c-8e3a-4d7f-0b9c-123456789abc";

std::string Uuid(int id) { return BlockUuid(id); }

std::string Block(int id, int type, const std::string& constants, const std::string& extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + Uuid(id) +
         "\",\"constant\":{" + constants + "}" + extra + "}";
}

std::string Wire(const char* type, const char* name, const char* output, int block) {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

std::string App(const std::string& blocks, const char* name = "Parent") {
  return std::string("{\"version\":3,\"name\":\"") + name + "\",\"block\":[" + blocks + "]}";
}

VirtualPoint* Point(const char* name) {
  VirtualPoint* p = nullptr;
  VirtualManager_GetPoint((std::string(kId) + "." + name).c_str(), &p);
  return p;
}

}  // namespace

// Scope 3 to 5 publish points on the application's device; other scopes and
// pages never do.
TEST(LogicsGlobal, PublishedPoints) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  std::string blocks =
      Block(1, 4, "\"Scope\":3,\"Name\":\"In\",\"Value\":21.5,\"Description\":\"Room\",\"ExposeToMCP\":true,"
                  "\"LogInterval\":0") + "," +
      Block(2, 2, "\"Scope\":4,\"Name\":\"Pulse\",\"Pulse\":true") + "," +
      Block(3, 2, "\"Scope\":5,\"Name\":\"Plain\",\"Value\":true") + "," +
      Block(4, 6, "\"Scope\":3,\"Name\":\"Text\",\"Value\":\"hello\"") + "," +
      Block(5, 4, "\"Scope\":7,\"Name\":\"Seven\"") + "," +
      Block(6, 5, "\"Scope\":2,\"Name\":\"Two\"") + "," +
      Block(7, 7, "\"Scope\":3,\"Name\":\"TextOut\"", ",\"input\":[" + Wire("STRING", "Input", "Output", 4) + "]") +
      "," +
      Block(8, 0, "\"Name\":\"Page\"",
            ",\"pageData\":" + App(Block(1, 4, "\"Scope\":3,\"Name\":\"Inner\"")));
  ASSERT_EQ(0, rig.Register(kId, "Points", App(blocks)));
  Logic* app = rig.App(kId);
  ASSERT_NE(nullptr, app);

  VirtualPoint* in = Point("In");
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(0u, in->direction);
  EXPECT_STREQ("DOUBLE(21.5000)", ComValue_ToString(&in->value));
  EXPECT_STREQ("Room", in->description);
  EXPECT_EQ(1, in->mcp);
  VirtualPoint* pulse = Point("Pulse");
  ASSERT_NE(nullptr, pulse);
  EXPECT_STREQ("BOOL(True)", ComValue_ToString(&pulse->pulse));
  EXPECT_STREQ("BOOL(False)", ComValue_ToString(&pulse->defaultValue));
  VirtualPoint* plain = Point("Plain");
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(ComValue_Type_NONE, plain->pulse.type);
  EXPECT_STREQ("BOOL(True)", ComValue_ToString(&plain->value));
  EXPECT_EQ(nullptr, Point("Seven"));
  EXPECT_EQ(nullptr, Point("Two"));

  // The inner page: built on the first pass, never publishing.
  rig.Pass(app, 1.0);
  EXPECT_EQ(nullptr, Point("Inner"));
  EXPECT_EQ("hello", rig.String(app, 4, "Output"));
  EXPECT_STREQ("STRING(hello)", ComValue_ToString(&Point("TextOut")->value));

  // A written value reaches the block on its next pass; a pulse shows and then falls back.
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, 22.5, 1);
  ASSERT_EQ(0, VirtualPoint_WriteValue(in, &v));
  ASSERT_EQ(0, VirtualPoint_ReceivedValue(pulse, nullptr));
  rig.Pass(app, 1.1);
  EXPECT_EQ(22.5, rig.Dec(app, 1, "Output"));
  EXPECT_TRUE(rig.Bool(app, 2, "Output"));
  EXPECT_STREQ("BOOL(True)", ComValue_ToString(&pulse->value));
  rig.vd.Advance(VIRTUALPOINT_PULSE_MS + 10);
  rig.vd.Step();
  rig.Pass(app, 1.5);
  EXPECT_FALSE(rig.Bool(app, 2, "Output"));
  EXPECT_STREQ("BOOL(False)", ComValue_ToString(&pulse->value));

  // Unregistering takes the points with the application.
  EXPECT_EQ(0, LogicsService_UnregisterLogic(kId));
  EXPECT_EQ(nullptr, Point("In"));
}

// Scope 1 reads the "Value" of the output block that "link" names; a block of
// another type fails quietly, a uuid no block has fails with a log line.
TEST(LogicsGlobal, LinkedInputs) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  std::string blocks =
      Block(1, 6, "") + "," +
      Block(2, 7, "", ",\"input\":[" + Wire("STRING", "Input", "Output", 1) + "]") + "," +
      Block(3, 6, "\"Scope\":1", ",\"link\":\"" + Uuid(2) + "\"") + "," +
      Block(4, 7, "", ",\"input\":[" + Wire("STRING", "Input", "Output", 3) + "]") + "," +
      Block(5, 3, "") + "," +
      Block(6, 4, "\"Scope\":1", ",\"link\":\"" + Uuid(5) + "\"") + "," +
      Block(7, 5, "", ",\"input\":[" + Wire("DEC", "Input", "Output", 6) + "]") + "," +
      Block(8, 4, "\"Scope\":1", ",\"link\":\"" + Uuid(99) + "\"") + "," +
      Block(9, 5, "", ",\"input\":[" + Wire("DEC", "Input", "Output", 8) + "]") + "," +
      Block(10, 4, "\"Scope\":1", ",\"link\":\"" + Uuid(98) + "\"");
  Logic* app = rig.Load(App(blocks));
  ASSERT_NE(nullptr, app);
  // Consumers of the linked StringInput read the StringOutput's value itself.
  EXPECT_EQ(rig.Out(app, 2, "STRING", "Value"), rig.Slot(app, 4, "STRING", "Input"));
  ASSERT_TRUE(rig.SetString(app, 1, "linked text"));
  rig.Pass(app, 1.0);
  EXPECT_EQ("linked text", rig.String(app, 4));
  EXPECT_EQ("linked text", rig.String(app, 3, "Output"));
  EXPECT_EQ(1, rig.LogCount("Logics_DecimalInput: Failed to find linked block!"));
  EXPECT_EQ(0, rig.LogCount("Failed to get output from linked block"));
  EXPECT_EQ(0, rig.LogCount(Uuid(98)));  // never read, never resolved
  EXPECT_EQ(0.0, rig.Dec(app, 7));
  EXPECT_EQ(0.0, rig.Dec(app, 9));
}

// The page: off without pages or pins, a refused "pageData" flagged (logged once
// per series), pins reaching page blocks by type and "Name", and switching
// off and on again.
TEST(LogicsGlobal, InlinePage) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  std::string page = App(Block(1, 4, "\"Name\":\"A\"") + "," +
                             Block(2, 5, "\"Name\":\"B\"", ",\"input\":[" + Wire("DEC", "Input", "Output", 1) + "]"),
                         "Inner");
  std::string blocks =
      Block(1, 2, "") + "," + Block(2, 4, "") + "," +
      Block(3, 0, "\"Name\":\"Page\"",
            ",\"input\":[" + Wire("BOOL", "PageEnable", "Output", 1) + "," + Wire("DEC", "A", "Output", 2) +
                "],\"pageData\":" + page) +
      "," + Block(4, 5, "", ",\"input\":[" + Wire("DEC", "Input", "B", 3) + "]") + "," +
      Block(5, 0, "\"Enabled\":false", ",\"pageData\":" + page) + "," +
      Block(6, 0, "", ",\"pageData\":{\"version\":2,\"block\":[]}") + "," +
      Block(7, 3, "", ",\"input\":[" + Wire("BOOL", "Input", "PageError", 6) + "]");
  Logic* app = rig.Load(App(blocks));
  ASSERT_NE(nullptr, app);
  // The first wiring cannot reach page pins.
  EXPECT_EQ(1, rig.LogCount("to input \"A\" of block #3 (GetInput returned False)"));
  EXPECT_EQ(1, rig.LogCount("Failed to connect output \"B\" from block #3 to input \"Input\" of block #4 "
                            "(GetOutput returned False)"));

  ASSERT_TRUE(rig.SetBool(app, 1, true));
  ASSERT_TRUE(rig.SetDec(app, 2, 4.5));
  for (int i = 0; i < 50; i++) rig.Pass(app, 1.0 + i * 0.02);
  Logics_InlinePageContext* on = (Logics_InlinePageContext*)Logic_GetBlock(app, 3)->context;
  ASSERT_NE(nullptr, on->page);
  EXPECT_STREQ("Parent/Inner", Logic_GetFullName(on->page));
  EXPECT_TRUE(uuid_IsEmpty(&on->page->id));
  EXPECT_EQ(nullptr, on->page->task);
  EXPECT_EQ(4.5, rig.Dec(app, 4));
  EXPECT_EQ(4.5, rig.Dec(app, 3, "B"));
  EXPECT_TRUE(rig.Bool(app, 3, "PageEnabled"));

  // "Enabled" false: no page, both flags false, no page pins.
  Logics_InlinePageContext* off = (Logics_InlinePageContext*)Logic_GetBlock(app, 5)->context;
  EXPECT_EQ(nullptr, off->page);
  EXPECT_FALSE(rig.Bool(app, 5, "PageEnabled"));
  EXPECT_FALSE(rig.Bool(app, 5, "PageError"));
  EXPECT_EQ(nullptr, rig.Out(app, 5, "DEC", "B"));

  // A refused page: PageError, retried on every pass, logged once.
  EXPECT_TRUE(rig.Bool(app, 6, "PageError"));
  EXPECT_TRUE(rig.Bool(app, 7));
  EXPECT_EQ(1, rig.LogCount("Failed to read Logics application! Errorcode: -2"));

  // Off: the page goes and no parent slot points into it; on again: wired anew.
  ASSERT_TRUE(rig.SetBool(app, 1, false));
  rig.Pass(app, 3.0);
  EXPECT_EQ(nullptr, on->page);
  EXPECT_EQ(nullptr, rig.Slot(app, 4, "DEC", "Input"));
  rig.Pass(app, 3.1);
  EXPECT_EQ(4.5, rig.Dec(app, 4));  // keeps the last value it took
  ASSERT_TRUE(rig.SetBool(app, 1, true));
  ASSERT_TRUE(rig.SetDec(app, 2, 6.0));
  rig.Pass(app, 3.2);
  rig.Pass(app, 3.3);
  ASSERT_NE(nullptr, on->page);
  EXPECT_EQ(6.0, rig.Dec(app, 4));
  rig.Unload(app);
}
