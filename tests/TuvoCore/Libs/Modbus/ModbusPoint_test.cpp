// Register mapping both ways, one table of cases; byte patterns checked against
// Python's struct where they are IEEE numbers.
#include "Modbus/ModbusPoint.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"
#include "VirtualDevice/VirtualPoint.h"

using namespace tuvotest;

namespace {

struct Mapping {
  ModbusPoint mp{};
  VirtualPoint point{};
  Mapping(const char* combine, int pointType, std::vector<uint16_t> regs, float scale = 1.0f, float offset = 0.0f) {
    point.value.type = (uint8_t)pointType;
    mp.point = &point;
    mp.combine = ModbusCombine_Parse(combine);
    mp.scale = scale;
    mp.offset = offset;
    mp.registerCount = (int)regs.size();
    for (size_t i = 0; i < regs.size(); i++) mp.registers[i].value = regs[i];
  }
  ComValue Read() const {
    ComValue v;
    ModbusPoint_CombineToComValue(&mp, &v);
    return v;
  }
  std::vector<uint16_t> Write(const ComValue& v) const {
    uint16_t r[4];
    ModbusPoint_DecomposeFromComValue(&mp, &v, r);
    return std::vector<uint16_t>(r, r + mp.registerCount);
  }
};

ComValue Float(float f) {
  ComValue v;
  ComValue_SetFloat(&v, f, 1);
  return v;
}

ComValue Double(double d) {
  ComValue v;
  ComValue_SetDouble(&v, d, 1);
  return v;
}

TEST(ModbusPoint, RegistersCombineIntoTheExpectedValue) {
  struct Case {
    const char* combine;
    int pointType;
    std::vector<uint16_t> regs;
    float scale;
    const char* text;  // ComValue_ToString of the result
  } cases[] = {
      {"uint32_be", ComValue_Type_UI32, {1, 2}, 1, "UI32(65538)"},
      {"uint32_le", ComValue_Type_UI32, {1, 2}, 1, "UI32(131073)"},
      {"uint32_be", ComValue_Type_UI32, {0x0100, 0x0001}, 1, "UI32(16777216)"},  // 2^24 + 1 through a float
      {"raw16s", ComValue_Type_I16, {0xFFFF}, 1, "I16(-1)"},
      {"raw16", ComValue_Type_UI16, {0xFFFF}, 1, "UI16(65535)"},
      {"int32_be", ComValue_Type_I32, {0xFFFF, 0xFFFE}, 1, "I32(-2)"},
      {"int32_le", ComValue_Type_I32, {0xFFFE, 0xFFFF}, 1, "I32(-2)"},
      {"uint64_be", ComValue_Type_UI64, {0x0123, 0x4567, 0x89AB, 0xCDEF}, 1, "UI64(81985529216486895)"},
      {"uint64_le", ComValue_Type_UI64, {0xCDEF, 0x89AB, 0x4567, 0x0123}, 1, "UI64(81985529216486895)"},
      {"uint64_be", ComValue_Type_UI64, {0x0123, 0x4567, 0x89AB, 0xCDEF}, 0.5f, "UI64(40992765600858112)"},
      {"int64_be", ComValue_Type_I64, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, 1, "I64(-2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.combine) + " " + c.text);
    Mapping m(c.combine, c.pointType, c.regs, c.scale);
    ComValue v = m.Read();
    EXPECT_STREQ(c.text, ComValue_ToString(&v));
  }
  // Floats and doubles, exactly.
  Mapping be("float32_be", ComValue_Type_FLOAT, {0x41AC, 0});
  EXPECT_EQ(ComValue_Type_FLOAT, be.Read().type);
  EXPECT_EQ(21.5f, be.Read().payload.f);
  Mapping le("float32_le", ComValue_Type_FLOAT, {0, 0x41AC});
  EXPECT_EQ(21.5f, le.Read().payload.f);
  Mapping big("uint32_be", ComValue_Type_FLOAT, {0x0100, 0x0001});
  EXPECT_EQ(16777216.0f, big.Read().payload.f);
  // A double mode gives a DOUBLE whatever the point's type.
  Mapping d("float64_be", ComValue_Type_FLOAT, {0x4093, 0x4A45, 0x6D5C, 0xFAAD});
  ComValue dv = d.Read();
  EXPECT_EQ(ComValue_Type_DOUBLE, dv.type);
  EXPECT_EQ(1234.5678, dv.payload.d);
  Mapping dl("float64_le", ComValue_Type_DOUBLE, {0xFAAD, 0x6D5C, 0x4A45, 0x4093});
  EXPECT_EQ(1234.5678, dl.Read().payload.d);
  // Scale and offset on reading a 16-bit register.
  Mapping scaled("raw16", ComValue_Type_FLOAT, {215}, 0.1f, -1.0f);
  EXPECT_FLOAT_EQ(20.5f, scaled.Read().payload.f);
  // The bit patterns agree with Python's struct.
  std::string out;
  ASSERT_EQ(0, RunPython("import struct\nprint(struct.pack('>f', 21.5).hex(), struct.pack('>d', 1234.5678).hex())\n",
                         &out));
  EXPECT_EQ("41ac0000 40934a456d5cfaad\n", out);
}

TEST(ModbusPoint, ValuesSplitIntoTheExpectedRegisters) {
  struct Case {
    const char* combine;
    ComValue value;
    float scale, offset;
    std::vector<uint16_t> regs;
  } cases[] = {
      // Single precision on purpose: in double 25 / 0.1f is 249.99..., cut to 249.
      {"raw16", Double(25.0), 0.1f, 0, {250}},
      {"raw16s", Double(-1.0), 1, 0, {0xFFFF}},
      {"raw16", Double(21.0), 0.5f, 1, {40}},
      {"int32_be", Double(25.0), 10, 0, {0, 25}},  // no scale for integer modes
      {"int32_le", Double(-2.0), 1, 0, {0xFFFE, 0xFFFF}},
      {"uint32_be", Double(65538.0), 1, 0, {1, 2}},
      {"uint32_le", Double(65538.0), 1, 0, {2, 1}},
      {"float32_be", Float(21.5f), 1, 0, {0x41AC, 0}},
      {"float32_le", Float(43.0f), 2, 0, {0, 0x41AC}},
      {"float64_be", Double(1234.5678), 1, 0, {0x4093, 0x4A45, 0x6D5C, 0xFAAD}},
      {"float64_le", Double(1234.5678), 1, 0, {0xFAAD, 0x6D5C, 0x4A45, 0x4093}},
      {"int64_be", Double(-2.0), 1, 0, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combine);
    Mapping m(c.combine, c.value.type, std::vector<uint16_t>(c.regs.size(), 0), c.scale, c.offset);
    EXPECT_EQ(c.regs, m.Write(c.value));
  }
  ComValue big;
  ComValue_SetUInt64(&big, 81985529216486895ull);
  Mapping u("uint64_be", ComValue_Type_UI64, {0, 0, 0, 0});
  EXPECT_EQ((std::vector<uint16_t>{0x0123, 0x4567, 0x89AB, 0xCDEF}), u.Write(big));
  Mapping ul("uint64_le", ComValue_Type_UI64, {0, 0, 0, 0});
  EXPECT_EQ((std::vector<uint16_t>{0xCDEF, 0x89AB, 0x4567, 0x0123}), ul.Write(big));
  // Out of range stays defined.
  Mapping r("raw16", ComValue_Type_DOUBLE, {0});
  EXPECT_EQ((std::vector<uint16_t>{0xFFFF}), r.Write(Double(1e30)));
}

TEST(ModbusPoint, DefinitionsAndCombineTexts) {
  LogCapture log;
  EXPECT_EQ(MODBUS_COMBINE_RAW16, ModbusCombine_Parse(nullptr));
  EXPECT_EQ(MODBUS_COMBINE_FLOAT64_LE, ModbusCombine_Parse("float64_le"));
  EXPECT_EQ(MODBUS_COMBINE_RAW16, ModbusCombine_Parse("UINT32_BE"));
  EXPECT_TRUE(log.Contains("ModbusCombine_Parse: Unknown combine mode 'UINT32_BE', defaulting to raw16"));
  EXPECT_EQ(2, ModbusCombine_RegisterCount(MODBUS_COMBINE_FLOAT32_LE));
  EXPECT_EQ(4, ModbusCombine_RegisterCount(MODBUS_COMBINE_INT64_BE));
  EXPECT_EQ(1, ModbusCombine_RegisterCount(MODBUS_COMBINE_RAW16S));

  json_t* def = json_loads(
      "{\"name\":\"p\",\"combine\":\"uint32_be\",\"scale\":0,\"offset\":2.5,\"registers\":[{\"address\":7},"
      "{\"function\":4,\"address\":9},{},{},{\"address\":99}]}",
      0, nullptr);
  ModbusPoint mp{};
  ModbusPoint_FromJson(&mp, def, 1, "p");
  EXPECT_EQ(1.0f, mp.scale);  // 0 acts as 1
  EXPECT_EQ(2.5f, mp.offset);
  EXPECT_EQ(1000u, mp.pollInterval);
  ASSERT_EQ(4, mp.registerCount);  // the first four only
  EXPECT_EQ(3, mp.registers[0].function);
  EXPECT_EQ(7, mp.registers[0].address);
  EXPECT_EQ(4, mp.registers[1].function);
  EXPECT_EQ(0, mp.registers[2].address);
  EXPECT_TRUE(log.Contains("Point 'p' combine mode expects 2 registers but got 4"));
  json_decref(def);
  def = json_loads("{\"name\":\"q\",\"modbus_function\":1,\"modbus_address\":12,\"poll_interval\":250}", 0, nullptr);
  ModbusPoint_FromJson(&mp, def, 0, "q");
  EXPECT_EQ(1, mp.registerCount);
  EXPECT_EQ(1, mp.registers[0].function);
  EXPECT_EQ(12, mp.registers[0].address);
  EXPECT_EQ(0u, mp.pollInterval);  // slave devices do not poll
  json_decref(def);
}

// A scale or offset past the float range is refused by both readers; at the
// edge of the range it is taken as given.
TEST(ModbusPoint, ScaleAndOffsetAreReadWithinTheFloatRange) {
  LogCapture log;
  struct {
    const char* member;
    int result;
    float scale, offset;
  } cases[] = {
      {"\"scale\":1e39", -1, 0, 0},          {"\"scale\":-1e39", -1, 0, 0},
      {"\"offset\":1e300", -1, 0, 0},        {"\"offset\":-1e39", -1, 0, 0},
      {"\"scale\":3.4e38", 0, 3.4e38f, 0.0f}, {"\"offset\":-3.4e38", 0, 1.0f, -3.4e38f},
      {"\"scale\":\"2\"", 0, 1.0f, 0.0f},     // not a number: the default, as before
  };
  for (const auto& c : cases) {
    std::string text = std::string("{\"name\":\"p\",") + c.member + "}";
    json_t* def = json_loads(text.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, def) << text;
    ModbusPoint mp{};
    EXPECT_EQ(c.result, ModbusPoint_CheckJson(def, 1, "p")) << text;
    EXPECT_EQ(c.result, ModbusPoint_FromJson(&mp, def, 1, "p")) << text;
    if (c.result == 0) {
      EXPECT_EQ(c.scale, mp.scale) << text;
      EXPECT_EQ(c.offset, mp.offset) << text;
      // What is held writes back as JSON and reads back the same.
      json_t* back = json_pack("{s:f,s:f}", "scale", (double)mp.scale, "offset", (double)mp.offset);
      ASSERT_NE(nullptr, back);
      ModbusPoint again{};
      EXPECT_EQ(0, ModbusPoint_FromJson(&again, back, 1, "p"));
      EXPECT_EQ(mp.scale, again.scale);
      EXPECT_EQ(mp.offset, again.offset);
      json_decref(back);
    } else {
      EXPECT_EQ(2u, log.Count("Modbus|Point 'p': '")) << text;
    }
    log.Clear();
    json_decref(def);
  }
}

}  // namespace
