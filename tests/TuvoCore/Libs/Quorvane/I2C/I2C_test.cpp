#include "Quorvane/I2C/I2C.h"

#include <gtest/gtest.h>

namespace {

int g_hooks = 0;
void CountHook() { g_hooks++; }

TEST(I2CTest, PlaceholderLinesNeverAcknowledgeAndABusyBusIsRefused) {
  I2C bus;
  ASSERT_EQ(0, I2C_Initialize(&bus));
  g_TC_PlaceHolder_Function_VOID = CountHook;
  g_hooks = 0;
  const uint8_t data[3] = {1, 2, 3};
  // The line reads back as released: the address byte is not acknowledged.
  EXPECT_EQ(1, I2C_Write(&bus, 0x72, data, 3));
  EXPECT_EQ(2, g_hooks);  // before and after, nothing in between
  EXPECT_EQ(1, I2C_WriteBuffer(&bus, 0x72, 0x80, 1, data, 3));
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(1, I2C_Read(&bus, 0x72, out, 4));
  EXPECT_EQ(9, out[0]);  // nothing read
  EXPECT_EQ(1, I2C_ReadFromReg(&bus, 0x72, 0x92, out, 1));
  EXPECT_EQ(1, I2C_BeginTransmission(&bus, 0x72, 0));
  EXPECT_EQ(0, bus.busy);
  bus.busy = 1;
  g_hooks = 0;
  int line = g_TC_PlaceHolder_Value_INT = 5;
  EXPECT_EQ(2, I2C_BeginTransmission(&bus, 0x72, 0));
  EXPECT_EQ(0, g_hooks);                        // the lines untouched
  EXPECT_EQ(line, g_TC_PlaceHolder_Value_INT);
  EXPECT_EQ(0, I2C_EndTransmission(&bus));
  EXPECT_EQ(0, bus.busy);
  EXPECT_EQ(0, I2C_WriteByte(&bus, 0xA5));
  EXPECT_EQ(1, g_TC_PlaceHolder_Value_INT);  // released after the byte
  g_TC_PlaceHolder_Function_VOID = nullptr;
}

}  // namespace
