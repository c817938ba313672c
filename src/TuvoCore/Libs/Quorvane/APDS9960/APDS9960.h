#pragma once
// Driver for the APDS-9960 gesture, proximity, ambient-light and colour sensor
// on the bit-banged I2C master. As built its transfers are disabled (nothing
// sets the write- and read-enabled words), so it touches no bus; the registers
// it composes are kept in shadow bytes, and a register it wrote reads back as
// written while reads are disabled. No other part of the system calls it.
#include <cstdint>

#include "Quorvane/I2C/I2C.h"

#define APDS9960_ADDRESS 0x39
#define APDS9960_ID_VALUE 0xAB

enum {
  APDS9960_ENABLE = 0x80, APDS9960_ATIME = 0x81, APDS9960_AILTL = 0x84, APDS9960_AILTH = 0x85,
  APDS9960_AIHTL = 0x86, APDS9960_AIHTH = 0x87, APDS9960_PILT = 0x89, APDS9960_PIHT = 0x8B,
  APDS9960_PERS = 0x8C, APDS9960_CONFIG1 = 0x8D, APDS9960_PPULSE = 0x8E, APDS9960_CONTROL = 0x8F,
  APDS9960_CONFIG2 = 0x90, APDS9960_ID = 0x92, APDS9960_STATUS = 0x93, APDS9960_CDATAL = 0x94,
  APDS9960_RDATAL = 0x96, APDS9960_GDATAL = 0x98, APDS9960_BDATAL = 0x9A, APDS9960_PDATA = 0x9C,
  APDS9960_CONFIG3 = 0x9F, APDS9960_GPENTH = 0xA0, APDS9960_GCONF1 = 0xA2, APDS9960_GCONF2 = 0xA3,
  APDS9960_GOFFSET_U = 0xA4, APDS9960_GOFFSET_D = 0xA5, APDS9960_GPULSE = 0xA6, APDS9960_GOFFSET_L = 0xA7,
  APDS9960_GOFFSET_R = 0xA9, APDS9960_GCONF3 = 0xAA, APDS9960_GCONF4 = 0xAB, APDS9960_GFLVL = 0xAE,
  APDS9960_GSTATUS = 0xAF, APDS9960_AICLEAR = 0xE7, APDS9960_GFIFO_U = 0xFC,
};

enum { APDS9960_NONE = 0, APDS9960_UP = 1, APDS9960_DOWN = 2, APDS9960_LEFT = 3, APDS9960_RIGHT = 4 };

typedef struct APDS9960 {
  I2C bus;
  uint32_t writeEnabled;
  uint32_t readEnabled;
  uint8_t address;
  uint8_t gestCnt, upCnt, downCnt, leftCnt, rightCnt;
  uint8_t enable, pers, config1, ppulse, control, config2, status, config3;
  uint8_t gconf1, gconf2, gpulse, gconf3, gconf4, gstatus;
  uint8_t written[256];  // last byte written per register (read back while reads are disabled)
  uint64_t gestureTime;
} APDS9960;

void APDS9960_Initialize(APDS9960* dev, uint8_t address);
// 0; 1 the ID register is not 0xAB.
int APDS9960_Begin(APDS9960* dev, uint16_t integrationMs, uint8_t gain);
// Transfers: bytes moved, 0 while disabled.
int APDS9960_write(APDS9960* dev, uint8_t reg, const uint8_t* data, int length);
int APDS9960_read(APDS9960* dev, uint8_t reg, uint8_t* out, int length);
void APDS9960_write8(APDS9960* dev, uint8_t reg, uint8_t value);
uint8_t APDS9960_read8(APDS9960* dev, uint8_t reg);
uint16_t APDS9960_read16(APDS9960* dev, uint8_t reg);   // high byte first
uint16_t APDS9960_read16R(APDS9960* dev, uint8_t reg);  // low byte first
uint32_t APDS9960_read32(APDS9960* dev, uint8_t reg);
void APDS9960_Delay(uint32_t ms);

void APDS9960_enable(APDS9960* dev, int on);
void APDS9960_enableProximity(APDS9960* dev, int on);
void APDS9960_enableProximityInterrupt(APDS9960* dev);
void APDS9960_disableProximityInterrupt(APDS9960* dev);
void APDS9960_enableGesture(APDS9960* dev, int on);
void APDS9960_enableColor(APDS9960* dev, int on);
void APDS9960_enableColorInterrupt(APDS9960* dev);
void APDS9960_disableColorInterrupt(APDS9960* dev);
void APDS9960_setADCIntegrationTime(APDS9960* dev, uint16_t ms);
float APDS9960_getADCIntegrationTime(APDS9960* dev);
void APDS9960_setADCGain(APDS9960* dev, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960* dev);
void APDS9960_setProxGain(APDS9960* dev, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960* dev);
void APDS9960_setLED(APDS9960* dev, uint8_t drive, uint8_t boost);
void APDS9960_setProxPulse(APDS9960* dev, uint8_t length, uint8_t count);
void APDS9960_setProximityInterruptThreshold(APDS9960* dev, uint8_t low, uint8_t high, uint8_t persistence);
void APDS9960_setIntLimits(APDS9960* dev, uint16_t low, uint16_t high);
void APDS9960_setGestureDimensions(APDS9960* dev, uint8_t dims);
void APDS9960_setGestureFIFOThreshold(APDS9960* dev, uint8_t threshold);
void APDS9960_setGestureGain(APDS9960* dev, uint8_t gain);
void APDS9960_setGestureProximityThreshold(APDS9960* dev, uint8_t threshold);
void APDS9960_setGestureOffset(APDS9960* dev, uint8_t up, uint8_t down, uint8_t left, uint8_t right);
void APDS9960_clearInterrupt(APDS9960* dev);
void APDS9960_resetCounts(APDS9960* dev);
uint8_t APDS9960_readProximity(APDS9960* dev);
int APDS9960_getProximityInterrupt(APDS9960* dev);
int APDS9960_colorDataReady(APDS9960* dev);
int APDS9960_gestureValid(APDS9960* dev);
void APDS9960_getColorData(APDS9960* dev, uint16_t* red, uint16_t* green, uint16_t* blue, uint16_t* clear);
// APDS9960_NONE..APDS9960_RIGHT.
int APDS9960_readGesture(APDS9960* dev);
// McCamy's colour temperature in kelvin and the illuminance Y, both truncated to 16 bits.
uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b);
uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b);
