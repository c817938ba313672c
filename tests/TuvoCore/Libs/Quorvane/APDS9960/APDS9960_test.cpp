#include "Quorvane/APDS9960/APDS9960.h"

#include <gtest/gtest.h>

namespace {

TEST(APDS9960Test, ComposedRegistersAndFormulas) {
  APDS9960 dev;
  APDS9960_Initialize(&dev, APDS9960_ADDRESS);
  EXPECT_EQ(0u, dev.writeEnabled);
  EXPECT_EQ(0u, dev.readEnabled);
  APDS9960_setProxPulse(&dev, 0, 100);
  EXPECT_EQ(63, dev.ppulse);
  APDS9960_setProxPulse(&dev, 2, 0);  // 0 taken as 1
  EXPECT_EQ(0x80, dev.ppulse);
  APDS9960_setADCIntegrationTime(&dev, 10);
  EXPECT_EQ(252, dev.written[APDS9960_ATIME]);
  EXPECT_NEAR(11.12f, APDS9960_getADCIntegrationTime(&dev), 0.001f);
  APDS9960_setADCIntegrationTime(&dev, 2000);  // clipped
  EXPECT_EQ(0, dev.written[APDS9960_ATIME]);
  APDS9960_setADCGain(&dev, 3);
  APDS9960_setProxGain(&dev, 2);
  EXPECT_EQ(3, APDS9960_getADCGain(&dev));
  EXPECT_EQ(0x08, APDS9960_getProxGain(&dev));
  APDS9960_setProximityInterruptThreshold(&dev, 1, 2, 12);
  EXPECT_EQ(7 << 4, dev.pers);
  // Without a genuine part (reads disabled, nothing answers) Begin refuses.
  EXPECT_EQ(1, APDS9960_Begin(&dev, 10, 1));
  EXPECT_EQ(APDS9960_NONE, APDS9960_readGesture(&dev));
  struct Case {
    uint16_t r, g, b, cct, lux;
  } cases[] = {{100, 100, 100, 8890, 52}, {200, 150, 100, 2872, 98}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.cct, APDS9960_calculateColorTemperature(c.r, c.g, c.b)) << c.r << " " << c.g << " " << c.b;
    EXPECT_EQ(c.lux, APDS9960_calculateLux(c.r, c.g, c.b));
  }
}

}  // namespace
