// The I/O-board blocks against a real board object made in process (the
// board settings image in the rig's storage root, no serial link): finding,
// owning and releasing I/Os, reported values, wanted values, the sensor-type
// conversions and the RGB bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "Hardware/Hardware.h"
#include "Hardware/HardwareStorage.h"
#include "Hardware/SensorCurve.h"
#include "LogicJson.h"
#include "LogicRig.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

// g_Hardware over an image in the storage root, with the I/Os a test adds.
class Board {
 public:
  ~Board() { Stop(); }
  bool Start() {
    if (HardwareStorage_Start(&storage_, HARDWARESTORAGE_FILE) != 0) return false;
    return Hardware_InitializeGlobal(HARDWARE_MODE_CONTROLLER, nullptr, &storage_.fs) == 0;
  }
  void Stop() {
    Hardware_DisposeGlobal();
    HardwareStorage_Stop(&storage_);
  }
  // The board makes its I/Os at start; one of that index is redefined.
  Peripheral* Add(uint16_t index, uint8_t type, uint8_t id, uint8_t direction, const char* name) {
    Peripheral* p = Hardware_GetPeripheral(g_Hardware, index);
    if (p == nullptr) {
      int rc = Peripheral_InitializePtr(g_Hardware, index, &p);
      if (rc < 0 || p == nullptr)  // a new I/O joins the board's list itself
        return (ADD_FAILURE() << "peripheral " << index << ": " << rc), nullptr;
    }
    int rc = Peripheral_Setup(p, id, type, direction, name);
    if (rc != 0) return (ADD_FAILURE() << "setup " << index << ": " << rc), nullptr;
    return p;
  }

 private:
  HardwareStorage storage_{};
};

ComValue Bool(bool b) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetBool(&v, b);
  return v;
}
ComValue Float(float f) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetFloat(&v, f, 1);
  return v;
}
ComValue Double(double d) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, d, 1);
  return v;
}
ComValue UI8(uint8_t n) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetUInt8(&v, n);
  return v;
}

std::string Hex(const ComValue& v) {
  std::string s;
  char b[4];
  for (int i = 0; i < v.size; i++) {
    snprintf(b, sizeof b, "%02X", v.payload.bytes[i]);
    s += (i ? " " : "") + std::string(b);
  }
  return std::string(ComValue_Type_ToString(v.type)) + " " + s;
}

// 1 BooleanInput, 4 DecimalInput, 6 StringInput.
std::string Sources() { return LogicJoin({LogicBlockJson(1, 2), LogicBlockJson(4, 4), LogicBlockJson(6, 6)}); }

}  // namespace

TEST(LogicsHardware, WithoutABoardThenOneThatAppears) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(nullptr, g_Hardware);
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 101, "{\"Channel\":1}"), LogicBlockJson(11, 102, "{\"Channel\":1}"),
       LogicBlockJson(12, 103, "{\"Channel\":1}", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(13, 105, "{\"Channel\":0}"), LogicBlockJson(14, 106, "", LogicWire("BOOL", "Input", 1))})));
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1);
  EXPECT_FALSE(rig.Bool(logic, 10, "Output"));
  EXPECT_TRUE(rig.Bool(logic, 10, "Error"));
  EXPECT_EQ(0, rig.Dec(logic, 11, "Output"));
  EXPECT_TRUE(rig.Bool(logic, 11, "Error"));
  EXPECT_TRUE(rig.Bool(logic, 12, "Error"));
  EXPECT_FALSE(rig.Bool(logic, 12, "Feedback"));
  EXPECT_TRUE(rig.Bool(logic, 14, "Error"));

  Board board;
  ASSERT_TRUE(board.Start());
  Peripheral* in = board.Add(0, PERIPHERAL_TYPE_DIGITAL_INPUT, 1, PERIPHERAL_DIRECTION_MRSW, "DI1");
  Peripheral* out = board.Add(1, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, PERIPHERAL_DIRECTION_MWSR, "DO1");
  Peripheral* logo = board.Add(2, PERIPHERAL_TYPE_RGB, 0, PERIPHERAL_DIRECTION_MWSR, "INT/Logo");
  ASSERT_TRUE(in && out && logo);
  ComValue on = Bool(true);
  Peripheral_SetRemote(in, &on);
  Peripheral_SetRemote(out, &on);
  rig.SetBool(logic, 1, true);
  rig.Pass(logic, 2);
  EXPECT_TRUE(rig.Bool(logic, 10, "Output"));
  EXPECT_FALSE(rig.Bool(logic, 10, "Error"));
  EXPECT_NE(nullptr, in->owner);
  EXPECT_EQ("BOOL(True)", std::string(ComValue_ToString(&out->value)));
  EXPECT_TRUE(rig.Bool(logic, 12, "Feedback"));
  EXPECT_FALSE(rig.Bool(logic, 12, "Error"));
  EXPECT_EQ(ComValue_Type_BUFFER, logo->value.type);  // RGB found its LED
  for (int id : {10, 11, 12, 14}) EXPECT_FALSE(rig.Bool(logic, id, "Overriden")) << id;
  // The board goes while the blocks hold its I/Os: they forget them, nothing dangles.
  board.Stop();
  rig.Pass(logic, 3);
  EXPECT_TRUE(rig.Bool(logic, 10, "Error"));
  EXPECT_TRUE(rig.Bool(logic, 12, "Error"));
  rig.Unload(logic);
}

TEST(LogicsHardware, OwnershipReportedAndWantedValues) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Board board;
  ASSERT_TRUE(board.Start());
  Peripheral* in = board.Add(0, PERIPHERAL_TYPE_DIGITAL_INPUT, 2, PERIPHERAL_DIRECTION_MRSW, "DI2");
  Peripheral* out = board.Add(1, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 3, PERIPHERAL_DIRECTION_MWSR, "DO3");
  Peripheral* aout = board.Add(2, PERIPHERAL_TYPE_ANALOG_OUTPUT, 1, PERIPHERAL_DIRECTION_MWSR, "AO1");
  Peripheral* a5v = board.Add(3, PERIPHERAL_TYPE_DIGITAL_INTERNAL, 0, PERIPHERAL_DIRECTION_MWSR, "INT/A5V_OUT_ENABLE");
  ASSERT_TRUE(in && out && aout && a5v);
  Logic* first = rig.Load(LogicApp(LogicJoin(
      {Sources(), LogicBlockJson(10, 103, "{\"Channel\":3}", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(11, 101, "{\"Channel\":2}"),
       LogicBlockJson(12, 104, "{\"Channel\":1}", LogicWire("DEC", "Input", 4)),
       LogicBlockJson(13, 106, "{\"Channel\":1}", LogicWire("BOOL", "Input", 1)),
       LogicBlockJson(14, 106, "{\"Channel\":2}", LogicWire("BOOL", "Input", 1))})));
  ASSERT_NE(nullptr, first);
  Logic* second = rig.Load(LogicApp(
      LogicJoin({Sources(), LogicBlockJson(10, 103, "{\"Channel\":3}", LogicWire("BOOL", "Input", 1))})));
  ASSERT_NE(nullptr, second);
  rig.SetBool(first, 1, true);
  rig.SetBool(second, 1, false);
  rig.SetDec(first, 4, 12.5);
  ComValue on = Bool(true), byte = UI8(1), fl = Float(3.25f);
  Peripheral_SetRemote(in, &on);
  Peripheral_SetRemote(out, &on);
  Peripheral_SetRemote(aout, &fl);
  for (double t : {1.0, 2.0}) {
    rig.Pass(first, t);
    rig.Pass(second, t);
    EXPECT_EQ("BOOL(True)", std::string(ComValue_ToString(&out->value))) << t;  // the first drives it
    EXPECT_TRUE(rig.Bool(second, 10, "Error")) << t;
    EXPECT_FALSE(rig.Bool(first, 10, "Error")) << t;
  }
  EXPECT_TRUE(rig.Bool(first, 11, "Output"));
  EXPECT_FALSE(rig.Bool(first, 11, "Error"));
  EXPECT_EQ(ComValue_Type_FLOAT, aout->value.type);
  EXPECT_EQ(12.5f, aout->value.payload.f);
  EXPECT_EQ(3.25, rig.Dec(first, 12, "Feedback"));
  EXPECT_FALSE(rig.Bool(first, 12, "Error"));
  EXPECT_EQ("BOOL(True)", std::string(ComValue_ToString(&a5v->value)));
  EXPECT_TRUE(rig.Bool(first, 14, "Error"));
  // Reports of another type.
  Peripheral_SetRemote(in, &byte);
  Peripheral_SetRemote(aout, &on);
  rig.Pass(first, 3);
  EXPECT_FALSE(rig.Bool(first, 11, "Output"));
  EXPECT_TRUE(rig.Bool(first, 11, "Error"));
  EXPECT_EQ(0, rig.Dec(first, 12, "Feedback"));
  EXPECT_TRUE(rig.Bool(first, 12, "Error"));
  // Removing the first application releases the output; the second takes it.
  rig.Unload(first);
  EXPECT_EQ(nullptr, out->owner);
  EXPECT_EQ(nullptr, a5v->owner);
  rig.Pass(second, 4);
  EXPECT_FALSE(rig.Bool(second, 10, "Error"));
  EXPECT_EQ("BOOL(False)", std::string(ComValue_ToString(&out->value)));
}

TEST(LogicsHardware, AnalogInputSensorTypes) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  SensorCurve_Dispose();
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.vd.Path("sensors") + "'"));
  ASSERT_TRUE(WriteFile(rig.vd.Path("sensors/PT1000.json"), "{\"start\":0,\"step\":10,\"values\":[1000,1039,1078]}"));
  Board board;
  ASSERT_TRUE(board.Start());
  Peripheral* ain[5];
  for (int i = 0; i < 5; i++) {
    char name[8];
    snprintf(name, sizeof name, "AI%d", i + 1);
    ain[i] = board.Add((uint16_t)i, PERIPHERAL_TYPE_ANALOG_INPUT, (uint8_t)(i + 1), PERIPHERAL_DIRECTION_MRSW, name);
    ASSERT_NE(nullptr, ain[i]);
  }
  auto measurement = [](Peripheral* p) { return ((Peripheral_AnalogInput*)p->settings)->measurement; };
  ComValue four = Float(4.0f), sevens = Float(7.77f), raw = Float(1019.5f), dbl = Double(1.1);
  Peripheral_SetRemote(ain[0], &four);
  Peripheral_SetRemote(ain[1], &sevens);
  Peripheral_SetRemote(ain[2], &sevens);
  Peripheral_SetRemote(ain[3], &raw);
  Peripheral_SetRemote(ain[4], &dbl);
  auto app = [](int type4) {
    return LogicApp(LogicJoin({Sources(), LogicBlockJson(10, 102, "{\"Channel\":1,\"SensorType\":5}"),
                               LogicBlockJson(11, 102, "{\"Channel\":2,\"SensorType\":6}"),
                               LogicBlockJson(12, 102, "{\"Channel\":3,\"SensorType\":30}"),
                               LogicBlockJson(13, 102, "{\"Channel\":4,\"SensorType\":" + std::to_string(type4) + "}"),
                               LogicBlockJson(14, 102, "{\"Channel\":5,\"SensorType\":7}")}));
  };
  Logic* logic = rig.Load(app(0));
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1);
  EXPECT_EQ(20.0, rig.Dec(logic, 10, "Output"));
  EXPECT_EQ(4.0, rig.Dec(logic, 10, "Raw"));
  EXPECT_EQ(77.69999694824219, rig.Dec(logic, 11, "Output"));
  EXPECT_EQ((double)7.77f, rig.Dec(logic, 12, "Output"));  // 30 counts as 0: Raw
  EXPECT_EQ(0, measurement(ain[2]));
  EXPECT_EQ((double)1019.5f, rig.Dec(logic, 13, "Output"));
  EXPECT_EQ((double)1.1f, rig.Dec(logic, 14, "Output"));  // no NI1000LG curve: single-precision Raw
  EXPECT_EQ(1.1, rig.Dec(logic, 14, "Raw"));
  EXPECT_EQ(1, measurement(ain[4]));  // SensorType 7 measures ohms
  for (int id = 10; id <= 14; id++) EXPECT_FALSE(rig.Bool(logic, id, "Error")) << id;
  rig.Unload(logic);

  // SensorType 0 to 3 between two loads: measurement 1 written, stamped,
  // saved once, sent again; the curve converts.
  EXPECT_EQ(0, measurement(ain[3]));
  ain[3]->syncState = PERIPHERAL_SYNC_DONE;
  uint64_t before = ain[3]->saveTime;
  logic = rig.Load(app(3));
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1);
  EXPECT_EQ(1, measurement(ain[3]));
  EXPECT_EQ(PERIPHERAL_SYNC_NEEDED, ain[3]->syncState);
  uint64_t stamped = ain[3]->saveTime;
  EXPECT_GT(stamped, before);
  EXPECT_NEAR(5.0, rig.Dec(logic, 13, "Output"), 1e-4);
  ain[3]->syncState = PERIPHERAL_SYNC_DONE;
  rig.Pass(logic, 2);
  EXPECT_EQ(stamped, ain[3]->saveTime);
  EXPECT_EQ(PERIPHERAL_SYNC_DONE, ain[3]->syncState);
  rig.Unload(logic);
  // The setting is on the board's file system: a fresh read of the record has it.
  Peripheral copy;
  ASSERT_EQ(0, Peripheral_Initialize(&copy, g_Hardware, 3));
  EXPECT_EQ(1, ((Peripheral_AnalogInput*)copy.settings)->measurement);
  Peripheral_Dispose(&copy);
  // Unchanged after a reload: nothing written.
  logic = rig.Load(app(3));
  ASSERT_NE(nullptr, logic);
  rig.Pass(logic, 1);
  EXPECT_EQ(stamped, ain[3]->saveTime);
  EXPECT_EQ(PERIPHERAL_SYNC_DONE, ain[3]->syncState);
  rig.Unload(logic);
  SensorCurve_Dispose();
}

TEST(LogicsHardware, RgbBytes) {
  LogicRig rig;
  ASSERT_TRUE(rig.ok());
  Board board;
  ASSERT_TRUE(board.Start());
  Peripheral* logo = board.Add(0, PERIPHERAL_TYPE_RGB, 0, PERIPHERAL_DIRECTION_MWSR, "INT/Logo");
  Peripheral* knob = board.Add(1, PERIPHERAL_TYPE_RGB, 1, PERIPHERAL_DIRECTION_MWSR, "INT/Knob");
  ASSERT_TRUE(logo && knob);
  const std::string zeros9 = " 00 00 00 00 00 00 00 00 00";
  Logic* logic = rig.Load(LogicApp(LogicJoin(
      {Sources(),
       LogicBlockJson(10, 105,
                      "{\"Channel\":0,\"Effect\":2,\"Speed\":1.5,\"Brightness\":50,\"Color_LED1\":\"#FF8000\","
                      "\"Color_LED2\":\"FF8000\",\"Color_LED3\":\"#12\"}",
                      LogicWire("BOOL", "Activate", 1)),
       LogicBlockJson(11, 105, "{\"Channel\":1,\"Color_LED4\":\"#0000FF\"}",
                      LogicJoin({LogicWire("DEC", "Speed", 4), LogicWire("STRING", "Color_LED1", 6)}))})));
  ASSERT_NE(nullptr, logic);
  rig.SetBool(logic, 1, true);
  rig.SetDec(logic, 4, 75);
  rig.SetString(logic, 6, "#a0B1c2");
  rig.Pass(logic, 1);
  EXPECT_EQ("BUFFER 02 05 DC 7F FF 80 00" + zeros9, Hex(logo->value));
  EXPECT_EQ("BUFFER 01 EA 60 FF A0 B1 C2 00 00 00 00 00 00 00 00 FF", Hex(knob->value));
  // An unchanged value is not sent again.
  logo->nextSendTime = 12345;
  rig.Pass(logic, 2);
  EXPECT_EQ(12345u, logo->nextSendTime);
  rig.SetBool(logic, 1, false);
  rig.Pass(logic, 3);
  EXPECT_EQ("BUFFER 00 00 00 00 00 00 00" + zeros9, Hex(logo->value));
  EXPECT_EQ(0u, logo->nextSendTime);
  // A Speed that is not a number counts as 0 (no undefined conversion).
  rig.SetDec(logic, 4, NAN);
  rig.Pass(logic, 4);
  EXPECT_EQ(0x00, knob->value.payload.bytes[1]);
  EXPECT_EQ(0x00, knob->value.payload.bytes[2]);
  uint8_t rgb[3];
  EXPECT_EQ(3, Logics_RGB_SetColor(rgb, nullptr, nullptr));
  EXPECT_EQ(0, rgb[0] + rgb[1] + rgb[2]);
}
