// The engine: which documents load, how input entries wire, the tick, and
// block state files.
#include "Logics/Logic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "LogicRig.h"
#include "Logics/LogicBlocks.h"
#include "StateMachineWorker/StateMachineWorker.h"

using namespace tuvotest;

namespace {

std::string Uuid(int id) { return BlockUuid(id); }

// A block object; extra holds further members (",\"input\":[...]").
std::string Block(int id, int type, const std::string& extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + Uuid(id) + "\"" +
         extra + "}";
}

std::string Input(const char* type, const char* name, const char* output, int block) {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

std::string App(const std::string& blocks, const std::string& extra = "") {
  return "{\"version\":3,\"name\":\"Heat\"" + extra + ",\"block\":[" + blocks + "]}";
}

const char* kReadFail = "Failed to read Logics application! Errorcode: ";

}  // namespace

// What a document must carry to load, and what is left out of it.
TEST(Logic, DocumentsLoadOrAreRefused) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  struct Case {
    const char* what;
    std::string json;
    int rc;        // Logic_Initialize
    int logged;    // the error code in the log, 0 none
    int blocks;
    const char* name;
  } cases[] = {
      {"version 2", "{\"version\":2,\"block\":[]}", -3, -2, 0, nullptr},
      {"no version", "{\"block\":[]}", -3, -2, 0, nullptr},
      {"version as text", "{\"version\":\"3\",\"block\":[]}", 0, 0, 0, "NoName!"},
      {"version as a real", "{\"version\":3.7,\"block\":[]}", 0, 0, 0, "NoName!"},
      {"version as a real beyond long", "{\"version\":1e300,\"block\":[]}", -3, -2, 0, nullptr},
      {"version as a text beyond long", "{\"version\":\"-1e300\",\"block\":[]}", -3, -2, 0, nullptr},
      {"enabled without blocks", "{\"version\":3}", -3, -4, 0, nullptr},
      {"disabled without blocks", "{\"version\":3,\"enabled\":false,\"name\":\"Off\"}", 0, 0, 0, "Off"},
      {"an unknown type between two good blocks",
       App(Block(1, 4) + "," + Block(2, 605) + "," + Block(3, 5)), 0, 0, 2, "Heat"},
      {"blocks without id, type or uuid",
       App("{\"type\":4,\"uuid\":\"" + Uuid(1) + "\"},{\"id\":2,\"uuid\":\"" + Uuid(2) + "\"},{\"id\":3,\"type\":4}," +
           "{\"id\":-1,\"type\":4,\"uuid\":\"" + Uuid(4) + "\"}," + Block(5, 7)),
       0, 0, 1, "Heat"},
  };
  for (const Case& c : cases) {
    int before2 = rig.LogCount(std::string(kReadFail) + "-2"), before4 = rig.LogCount(std::string(kReadFail) + "-4");
    int rc = 1;
    Logic* logic = rig.Load(c.json, &rc);
    EXPECT_EQ(c.rc, rc) << c.what;
    EXPECT_EQ(c.logged == -2 ? 1 : 0, rig.LogCount(std::string(kReadFail) + "-2") - before2) << c.what;
    EXPECT_EQ(c.logged == -4 ? 1 : 0, rig.LogCount(std::string(kReadFail) + "-4") - before4) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(nullptr, logic) << c.what;
      continue;
    }
    ASSERT_NE(nullptr, logic) << c.what;
    EXPECT_EQ(c.blocks, logic->blocks.count) << c.what;
    EXPECT_STREQ(c.name, logic->name.text) << c.what;
    EXPECT_NE(nullptr, logic->task) << c.what;
    EXPECT_EQ(std::string("Logic/") + logic->id.text, logic->task->name.text) << c.what;
  }
  // Document order is kept around the dropped block; "enabled" false still runs blocks.
  Logic* logic = rig.Load(App(Block(1, 4) + "," + Block(2, 605) + "," + Block(3, 5), ",\"enabled\":false"));
  ASSERT_NE(nullptr, logic);
  ASSERT_EQ(2, logic->blocks.count);
  EXPECT_EQ(1u, ((LogicBlock*)LinkedList_Get(&logic->blocks, 0))->id);
  EXPECT_EQ(3u, ((LogicBlock*)LinkedList_Get(&logic->blocks, 1))->id);
  EXPECT_EQ(0, logic->enabled);
  // "id" as a uuid names the application; anything else gives a fresh one per load.
  Logic* named = rig.Load(App("", ",\"id\":\"0A1B2C3D-0000-4000-8000-00000000ABCD\""));
  ASSERT_NE(nullptr, named);
  EXPECT_STREQ("0a1b2c3d-0000-4000-8000-00000000abcd", named->id.text);
  Logic* a = rig.Load(App("", ",\"id\":\"L1\""));
  Logic* b = rig.Load(App("", ",\"id\":\"L1\""));
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_TRUE(uuid_Validate(a->id.text));
  EXPECT_STRNE(a->id.text, b->id.text);
}

// Input entries: silent skips, the two logged failures, the first of two equal
// ids, and the last entry for one input.
TEST(Logic, InputEntriesWireOrLogWhy) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  // 1, 2: DecimalInputs; 3: a second block with id 2; 10..14: DecimalOutputs.
  std::string blocks =
      Block(1, 4) + "," + Block(2, 4) + "," + Block(2, 6) + "," +
      Block(10, 5, ",\"input\":[" + Input("DEC", "Input", "Output", 99) + "]") + "," +
      Block(11, 5, ",\"input\":[" + Input("BOOL", "Input", "Output", 1) + "]") + "," +
      Block(12, 5, ",\"input\":[" + Input("DEC", "Input", "Nothing", 1) + "]") + "," +
      Block(13, 5, ",\"input\":[" + Input("DEC", "Input", "Output", 2) + "]") + "," +
      Block(14, 5, ",\"input\":[" + Input("DEC", "Input", "Output", 1) + "," + Input("DEC", "Input", "Output", 2) +
                       ",{\"type\":\"DEC\",\"name\":\"Input\"}]");
  Logic* logic = rig.Load(App(blocks));
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(0, rig.LogCount("block #99"));
  EXPECT_EQ(nullptr, rig.Slot(logic, 10, "DEC", "Input"));
  EXPECT_EQ(1, rig.LogCount("Failed to connect output \"Output\" from block #1 to input \"Input\" of block #11 "
                            "(GetInput returned False)"));
  EXPECT_EQ(nullptr, rig.Slot(logic, 11, "DEC", "Input"));
  EXPECT_EQ(1, rig.LogCount("Failed to connect output \"Nothing\" from block #1 to input \"Input\" of block #12 "
                            "(GetOutput returned False)"));
  EXPECT_EQ(nullptr, rig.Slot(logic, 12, "DEC", "Input"));
  // Id 2 is first the DecimalInput: the StringInput of the same id is never asked.
  EXPECT_EQ(rig.Out(logic, 2, "DEC", "Output"), rig.Slot(logic, 13, "DEC", "Input"));
  EXPECT_EQ(rig.Out(logic, 2, "DEC", "Output"), rig.Slot(logic, 14, "DEC", "Input"));

  // Values flow along the wires on a pass.
  ASSERT_TRUE(rig.SetDec(logic, 2, 7.25));
  rig.Pass(logic, 1.0);
  EXPECT_EQ(7.25, rig.Dec(logic, 13));
  EXPECT_EQ(7.25, rig.Dec(logic, 14));
  EXPECT_EQ(0.0, rig.Dec(logic, 10));  // unconnected: unchanged

  // Wiring again follows outputs that exist now, and a failing output empties a slot.
  LogicBlock* b12 = Logic_GetBlock(logic, 12);
  LogicSlot* slot = nullptr;
  ASSERT_EQ(1, LogicBlock_GetInput(b12, "DEC", "Input", &slot));
  *slot = rig.Out(logic, 1, "DEC", "Output");
  Logic_ConnectBlocks(logic);
  EXPECT_EQ(nullptr, *slot);
}

// Ticks come at least a tick interval apart, counted from the pass that
// carried the last one, and restart at 1 with every load.
TEST(Logic, TickFollowsThePassTimes) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string doc = App(Block(1, 4));
  Logic* logic = rig.Load(doc);
  ASSERT_NE(nullptr, logic);
  const double at[] = {10.0, 10.4, 10.99, 11.0, 11.5, 12.1, 12.2, 13.1};
  const int ticks[] = {1, -1, -1, 2, -1, 3, -1, 4};
  for (size_t i = 0; i < sizeof at / sizeof at[0]; i++) EXPECT_EQ(ticks[i], rig.Pass(logic, at[i])) << at[i];
  rig.Unload(logic);
  logic = rig.Load(doc);
  ASSERT_NE(nullptr, logic);
  EXPECT_EQ(1, rig.Pass(logic, 50.0));
  EXPECT_EQ(-1, rig.Pass(logic, 50.5));
}

namespace {
int g_runs = 0;
void CountingWork(void*, double, int32_t) { g_runs++; }
}  // namespace

// A divider-1 block runs on tick passes only; its state is flushed on every pass.
TEST(Logic, DividerOneRunsOnTicksWhileStateStillFlushes) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Logic* logic = rig.Load(App(Block(1, 4)));
  ASSERT_NE(nullptr, logic);
  LogicBlock* block = Logic_GetBlock(logic, 1);
  block->divider = 1;
  block->Work = CountingWork;
  g_runs = 0;
  EXPECT_EQ(1, rig.Pass(logic, 1.0));
  EXPECT_EQ(1, g_runs);
  ASSERT_EQ(0, LogicBlock_SetStorageValue(block, "k", json_integer(5), 1));
  EXPECT_EQ(-1, rig.Pass(logic, 1.5));
  EXPECT_EQ(1, g_runs);
  EXPECT_EQ("{\n \"k\": 5\n}", rig.State(Uuid(1)));
  EXPECT_EQ(2, rig.Pass(logic, 2.0));
  EXPECT_EQ(2, g_runs);
}

// When state is written: the first ordinary change at once, later ones at most
// once per 60 s; save-now on the next pass and on every pass while it fails.
TEST(Logic, StateFilesAreWrittenByTheSaveInterval) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  // An upper-case uuid names its file in lower case.
  std::string upper = "0000000A-0000-4000-8000-0000000000AB";
  Logic* logic = rig.Load(App("{\"id\":1,\"type\":4,\"uuid\":\"" + upper + "\"}," + Block(2, 4)));
  ASSERT_NE(nullptr, logic);
  LogicBlock* block = Logic_GetBlock(logic, 1);
  std::string lower = "0000000a-0000-4000-8000-0000000000ab";
  EXPECT_STREQ(lower.c_str(), block->id_uuid.text);

  json_t* v = nullptr;
  EXPECT_EQ(-1, LogicBlock_GetStorageValue(block, "a", &v));  // no file yet
  ASSERT_EQ(0, LogicBlock_SetStorageValue(block, "a", json_integer(1), 0));
  EXPECT_EQ(-2, LogicBlock_GetStorageValue(block, "b", &v));
  EXPECT_EQ("", rig.State(lower));
  rig.Pass(logic, 100.0);
  EXPECT_EQ("{\n \"a\": 1\n}", rig.State(lower));
  EXPECT_FALSE(rig.vd.Exists("storage/" + lower + ".tmp"));
  ASSERT_EQ(0, LogicBlock_SetStorageValue(block, "a", json_integer(2), 0));
  rig.Pass(logic, 110.0);
  rig.Pass(logic, 159.9);
  EXPECT_EQ("{\n \"a\": 1\n}", rig.State(lower));
  rig.Pass(logic, 160.0);
  EXPECT_EQ("{\n \"a\": 2\n}", rig.State(lower));
  // Equal numbers change nothing.
  EXPECT_EQ(0, LogicBlock_SetStorage_WLDEC(block, "d", 1.5, 0));
  EXPECT_EQ(1, LogicBlock_SetStorage_WLDEC(block, "d", 1.5, 0));
  double d = 0;
  EXPECT_EQ(0, LogicBlock_GetStorage_WLDEC(block, "d", &d));
  EXPECT_EQ(1.5, d);

  // Save-now while the file cannot be replaced (a folder in its place): tried on every pass.
  LogicBlock* other = Logic_GetBlock(logic, 2);
  ASSERT_EQ(0, mkdir(rig.vd.Path("storage/" + Uuid(2) + ".json").c_str(), 0755));
  ASSERT_EQ(0, LogicBlock_SetStorageValue(other, "x", json_true(), 1));
  for (double t : {200.0, 200.1, 200.2}) {
    rig.Pass(logic, t);
    EXPECT_EQ(1, other->saveNow) << t;
    EXPECT_EQ(1, other->dirty) << t;
  }
  ASSERT_EQ(0, rmdir(rig.vd.Path("storage/" + Uuid(2) + ".json").c_str()));
  rig.Pass(logic, 200.3);
  EXPECT_EQ(0, other->saveNow);
  EXPECT_EQ("{\n \"x\": true\n}", rig.State(Uuid(2)));

  // A change that the interval still holds back is written at disposal, and
  // the next load reads it.
  ASSERT_EQ(0, LogicBlock_SetStorageValue(block, "a", json_integer(3), 0));
  rig.Pass(logic, 170.0);
  EXPECT_EQ(std::string::npos, rig.State(lower).find("3"));
  rig.Unload(logic);
  EXPECT_NE(std::string::npos, rig.State(lower).find("\"a\": 3"));
  logic = rig.Load(App("{\"id\":1,\"type\":4,\"uuid\":\"" + upper + "\"}"));
  ASSERT_NE(nullptr, logic);
  uint8_t flag = 0;
  EXPECT_EQ(0, LogicBlock_GetStorage_Bool(Logic_GetBlock(logic, 1), "a", &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(0, LogicBlock_GetStorageValue(Logic_GetBlock(logic, 1), "a", &v));
  EXPECT_EQ(3, json_integer_value(v));
}

// Typed constant lookups: "persistent" before "constant", conversions, and the
// caller's preset kept when a value does not convert.
TEST(Logic, ConstantLookupsConvertOrKeepThePreset) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Logic* logic = rig.Load(App(Block(
      1, 4,
      ",\"constant\":{\"n\":\"2.5\",\"i\":3,\"r\":0.5,\"s\":\"x\",\"t\":true,\"neg\":-1,\"bad\":\"2.5x\",\"p\":1},"
      "\"persistent\":{\"p\":9}")));
  ASSERT_NE(nullptr, logic);
  LogicBlock* b = Logic_GetBlock(logic, 1);
  double d = -1;
  EXPECT_EQ(1, LogicBlock_GetConstant_WLDEC(b, "n", &d));
  EXPECT_EQ(2.5, d);
  EXPECT_EQ(2, LogicBlock_GetConstant_WLDEC(b, "p", &d));
  EXPECT_EQ(9.0, d);
  d = -1;
  EXPECT_EQ(0, LogicBlock_GetConstant_WLDEC(b, "bad", &d));
  EXPECT_EQ(0, LogicBlock_GetConstant_WLDEC(b, "t", &d));
  EXPECT_EQ(0, LogicBlock_GetConstant_WLDEC(b, "absent", &d));
  EXPECT_EQ(-1.0, d);
  uint8_t flag = 7;
  EXPECT_EQ(1, LogicBlock_GetConstant_BOOL(b, "r", &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(1, LogicBlock_GetConstant_BOOL(b, "neg", &flag));
  EXPECT_EQ(0, flag);
  flag = 7;
  EXPECT_EQ(0, LogicBlock_GetConstant_BOOL(b, "s", &flag));
  EXPECT_EQ(7, flag);
  uint32_t e = 42;
  EXPECT_EQ(1, LogicBlock_GetConstant_ENUM(b, "r", &e));
  EXPECT_EQ(0u, e);
  e = 42;
  EXPECT_EQ(0, LogicBlock_GetConstant_ENUM(b, "neg", &e));
  EXPECT_EQ(42u, e);
  const char* s = "preset";
  EXPECT_EQ(0, LogicBlock_GetConstant_STRING(b, "i", &s));
  EXPECT_STREQ("preset", s);
  EXPECT_EQ(1, LogicBlock_GetConstant_STRING(b, "s", &s));
  EXPECT_STREQ("x", s);
}

// A link in place of the state folder, to a folder outside the storage root
// holding a block's state: the state is not read through it, a save-now is
// not written through it, and the folder it leads to stays as it was.
TEST(Logic, BlockStateIsNeverReadOrWrittenThroughALink) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file(Uuid(1) + ".json"), "{\"a\": 9}"));
  ASSERT_EQ(0, RunCommand("rm -rf '" + rig.vd.Path("storage") + "' && ln -s '" + outside.path() + "' '" +
                          rig.vd.Path("storage") + "'"));
  const std::string before = TreeOf(outside.path());
  Logic* logic = rig.Load(App(Block(1, 4)));
  ASSERT_NE(nullptr, logic);
  LogicBlock* block = Logic_GetBlock(logic, 1);
  json_t* v = nullptr;
  EXPECT_EQ(-1, LogicBlock_GetStorageValue(block, "a", &v)) << "not read through the link";
  ASSERT_EQ(0, LogicBlock_SetStorageValue(block, "a", json_integer(1), 1));
  rig.Pass(logic, 100.0);
  rig.Unload(logic);
  EXPECT_EQ(before, TreeOf(outside.path()));
}
