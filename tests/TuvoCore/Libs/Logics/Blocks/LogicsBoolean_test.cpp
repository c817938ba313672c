// AND, OR, XOR, NOT and Inverter: unconnected inputs, inversions, bytes other
// than 0 and 1, and how constants are read.
#include <gtest/gtest.h>

#include "LogicJson.h"
#include "LogicRig.h"

using namespace tuvotest;

namespace {

const int kNone = -1;  // the input is not connected

struct GateCase {
  const char* what;
  int type;
  std::string constants;  // "constant" object text
  std::string persistent; // "persistent" object text
  int in1, in2;           // bytes of the two sources, or kNone
  int output;
};

// Blocks 1 and 2 are the sources; 10 the block under test.
Logic* LoadGate(LogicRig& rig, const GateCase& c) {
  std::string wires;
  if (c.in1 != kNone) wires = LogicWire("BOOL", c.type == 204 || c.type == 304 ? "Input" : "Input1", 1);
  if (c.in2 != kNone) wires = LogicJoin({wires, LogicWire("BOOL", "Input2", 2)});
  std::string extra = c.persistent.empty() ? "" : ",\"persistent\":" + c.persistent;
  return rig.Load(LogicApp(LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(2, 2),
                                      LogicBlockJson(10, c.type, c.constants, wires, extra)})));
}

void SetByte(LogicRig& rig, Logic* logic, int id, int value) {
  if (value == kNone) return;
  uint8_t* p = (uint8_t*)rig.Out(logic, id, "BOOL", "Output");
  ASSERT_NE(nullptr, p);
  *p = (uint8_t)value;
}

}  // namespace

TEST(LogicsBoolean, OutputsByTable) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  const GateCase cases[] = {
      {"AND both unconnected", 201, "", "", kNone, kNone, 0},
      {"AND both unconnected, InvertOutput", 201, "{\"InvertOutput\":true}", "", kNone, kNone, 1},
      {"AND true true", 201, "", "", 1, 1, 1},
      {"AND true false", 201, "", "", 1, 0, 0},
      {"AND takes 2 as false", 201, "", "", 2, 1, 0},
      {"AND Input2 unconnected, InvertInput2", 201, "{\"InvertInput2\":true}", "", 1, kNone, 1},
      {"OR both unconnected", 202, "", "", kNone, kNone, 0},
      {"OR Input1 unconnected, InvertInput1, Input2 false", 202, "{\"InvertInput1\":true}", "", kNone, 0, 1},
      {"OR Input1 unconnected, InvertInput1, Input2 true", 202, "{\"InvertInput1\":true}", "", kNone, 1, 1},
      {"OR takes 2 as false", 202, "", "", 2, 0, 0},
      {"OR inverted 2 is false too", 202, "{\"InvertInput1\":true}", "", 2, 0, 0},
      {"OR false true", 202, "", "", 0, 1, 1},
      {"XOR equal", 203, "", "", 1, 1, 0},
      {"XOR differ", 203, "", "", 1, 0, 1},
      {"XOR compares the bytes: 2 and 1 differ", 203, "", "", 2, 1, 1},
      {"XOR inverted output", 203, "{\"InvertOutput\":true}", "", 0, 0, 1},
      {"constant 1 is true", 201, "{\"InvertOutput\":1}", "", 1, 1, 0},
      {"constant 0.5 is true", 201, "{\"InvertOutput\":0.5}", "", 1, 1, 0},
      {"constant \"true\" falls back to false", 201, "{\"InvertOutput\":\"true\"}", "", 1, 1, 1},
      {"persistent wins over constant", 201, "{\"InvertOutput\":true}", "{\"InvertOutput\":false}", 1, 1, 1},
      {"NOT unconnected is false", 204, "", "", kNone, kNone, 0},
      {"NOT of true", 204, "", "", 1, kNone, 0},
      {"NOT of false", 204, "", "", 0, kNone, 1},
      {"NOT of 2", 204, "", "", 2, kNone, 1},
      {"Inverter unconnected keeps false", 304, "", "", kNone, kNone, 0},
      {"Inverter of true", 304, "", "", 1, kNone, 0},
      {"Inverter of false", 304, "", "", 0, kNone, 1},
  };
  for (const GateCase& c : cases) {
    Logic* logic = LoadGate(rig, c);
    ASSERT_NE(nullptr, logic) << c.what;
    ASSERT_EQ(3, logic->blocks.count) << c.what;
    EXPECT_FALSE(rig.Bool(logic, 10, "Output")) << c.what << ": false before the first pass";
    SetByte(rig, logic, 1, c.in1);
    SetByte(rig, logic, 2, c.in2);
    rig.Pass(logic, 1.0);
    EXPECT_EQ(c.output, *(uint8_t*)rig.Out(logic, 10, "BOOL", "Output")) << c.what;
    rig.Pass(logic, 1.5);
    EXPECT_EQ(c.output, *(uint8_t*)rig.Out(logic, 10, "BOOL", "Output")) << c.what << " (second pass)";
    rig.Unload(logic);
  }
}

// The Inverter keeps its last output while unconnected; NOT falls to false.
TEST(LogicsBoolean, UnconnectedAfterAValue) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Logic* logic = rig.Load(LogicApp(LogicJoin({LogicBlockJson(1, 2),
                                              LogicBlockJson(10, 304, "", LogicWire("BOOL", "Input", 1)),
                                              LogicBlockJson(11, 204, "", LogicWire("BOOL", "Input", 1))})));
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1.0);
  EXPECT_TRUE(rig.Bool(logic, 10, "Output"));
  EXPECT_TRUE(rig.Bool(logic, 11, "Output"));
  // Unwire both (as a reconnection that no longer finds the source would).
  LogicSlot* slot = nullptr;
  ASSERT_EQ(1, LogicBlock_GetInput(Logic_GetBlock(logic, 10), "BOOL", "Input", &slot));
  *slot = nullptr;
  ASSERT_EQ(1, LogicBlock_GetInput(Logic_GetBlock(logic, 11), "BOOL", "Input", &slot));
  *slot = nullptr;
  rig.Pass(logic, 1.5);
  EXPECT_TRUE(rig.Bool(logic, 10, "Output"));
  EXPECT_FALSE(rig.Bool(logic, 11, "Output"));
}

// Pins are matched by name and type; a mismatch is refused and logged.
TEST(LogicsBoolean, PinsMatchNameAndType) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Logic* logic = rig.Load(LogicApp(LogicJoin({LogicBlockJson(1, 201), LogicBlockJson(2, 204),
                                              LogicBlockJson(5, 5, "", LogicWire("DEC", "Input", 1))})));
  ASSERT_NE(nullptr, logic);
  EXPECT_NE(nullptr, rig.Out(logic, 1, "BOOL", "Output"));
  EXPECT_EQ(nullptr, rig.Out(logic, 1, "DEC", "Output"));
  EXPECT_EQ(nullptr, rig.Out(logic, 1, "BOOL", "output"));
  LogicSlot* slot = nullptr;
  EXPECT_EQ(1, LogicBlock_GetInput(Logic_GetBlock(logic, 1), "BOOL", "Input2", &slot));
  EXPECT_EQ(0, LogicBlock_GetInput(Logic_GetBlock(logic, 1), "DEC", "Input2", &slot));
  EXPECT_EQ(0, LogicBlock_GetInput(Logic_GetBlock(logic, 1), "BOOL", "Input", &slot));
  EXPECT_EQ(0, LogicBlock_GetInput(Logic_GetBlock(logic, 2), "BOOL", "Input1", &slot));
  EXPECT_EQ(1, rig.LogCount("Failed to connect output \"Output\" from block #1 to input \"Input\" of block #5 "
                            "(GetOutput returned False)"));
}
