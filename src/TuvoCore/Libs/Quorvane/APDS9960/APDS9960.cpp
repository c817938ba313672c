#include "Quorvane/APDS9960/APDS9960.h"

#include <cstring>

#include "portability/portability.h"

void APDS9960_Initialize(APDS9960* dev, uint8_t address) {
  memset(dev, 0, sizeof *dev);
  I2C_Initialize(&dev->bus);
  dev->address = address;
}

void APDS9960_Delay(uint32_t ms) {
  uint64_t end = SystemMonotonicMS(NULL) + ms;
  while (SystemMonotonicMS(NULL) < end) {
  }
}

int APDS9960_write(APDS9960* dev, uint8_t reg, const uint8_t* data, int length) {
  if (!dev->writeEnabled) return 0;
  uint8_t fast = g_I2C_SpeedFast;
  g_I2C_SpeedFast = 0;
  int rc = I2C_WriteBuffer(&dev->bus, (uint8_t)(dev->address << 1), reg, 1, data, length);
  g_I2C_SpeedFast = fast;
  return rc == 0 ? length : 0;
}

int APDS9960_read(APDS9960* dev, uint8_t reg, uint8_t* out, int length) {
  if (!dev->readEnabled) return 0;
  uint8_t fast = g_I2C_SpeedFast;
  g_I2C_SpeedFast = 0;
  int rc = I2C_ReadBuffer(&dev->bus, (uint8_t)(dev->address << 1), reg, 1, out, length);
  g_I2C_SpeedFast = fast;
  return rc == 0 ? length : 0;
}

void APDS9960_write8(APDS9960* dev, uint8_t reg, uint8_t value) {
  dev->written[reg] = value;
  APDS9960_write(dev, reg, &value, 1);
}

uint8_t APDS9960_read8(APDS9960* dev, uint8_t reg) {
  uint8_t v = dev->written[reg];
  APDS9960_read(dev, reg, &v, 1);
  return v;
}

uint16_t APDS9960_read16(APDS9960* dev, uint8_t reg) {
  uint8_t b[2] = {dev->written[reg], dev->written[(uint8_t)(reg + 1)]};
  APDS9960_read(dev, reg, b, 2);
  return (uint16_t)((b[0] << 8) | b[1]);
}

uint16_t APDS9960_read16R(APDS9960* dev, uint8_t reg) {
  uint8_t b[2] = {dev->written[reg], dev->written[(uint8_t)(reg + 1)]};
  APDS9960_read(dev, reg, b, 2);
  return (uint16_t)((b[1] << 8) | b[0]);
}

uint32_t APDS9960_read32(APDS9960* dev, uint8_t reg) {
  uint8_t b[4];
  for (int i = 0; i < 4; i++) b[i] = dev->written[(uint8_t)(reg + i)];
  APDS9960_read(dev, reg, b, 4);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static uint8_t bit(uint8_t v, int n, int on) { return on ? (uint8_t)(v | (1u << n)) : (uint8_t)(v & ~(1u << n)); }

void APDS9960_enable(APDS9960* dev, int on) {
  dev->enable = bit(dev->enable, 0, on);  // PON
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
}
void APDS9960_enableProximity(APDS9960* dev, int on) {
  dev->enable = bit(dev->enable, 2, on);  // PEN
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
}
void APDS9960_enableProximityInterrupt(APDS9960* dev) {
  dev->enable = bit(dev->enable, 5, 1);  // PIEN
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
  APDS9960_clearInterrupt(dev);
}
void APDS9960_disableProximityInterrupt(APDS9960* dev) {
  dev->enable = bit(dev->enable, 5, 0);
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
}
void APDS9960_resetCounts(APDS9960* dev) {
  dev->gestCnt = dev->upCnt = dev->downCnt = dev->leftCnt = dev->rightCnt = 0;
}
void APDS9960_enableGesture(APDS9960* dev, int on) {
  if (!on) {
    dev->gconf4 = bit(dev->gconf4, 0, 0);  // GMODE
    APDS9960_write8(dev, APDS9960_GCONF4, dev->gconf4);
  }
  dev->enable = bit(dev->enable, 6, on);  // GEN
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
  APDS9960_resetCounts(dev);
}
void APDS9960_enableColor(APDS9960* dev, int on) {
  dev->enable = bit(dev->enable, 1, on);  // AEN
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
}
void APDS9960_enableColorInterrupt(APDS9960* dev) {
  dev->enable = bit(dev->enable, 4, 1);  // AIEN
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
}
void APDS9960_disableColorInterrupt(APDS9960* dev) {
  dev->enable = bit(dev->enable, 4, 0);
  APDS9960_write8(dev, APDS9960_ENABLE, dev->enable);
}

void APDS9960_setADCIntegrationTime(APDS9960* dev, uint16_t ms) {
  float t = 256.0f - (float)ms / 2.78f;
  if (t > 255) t = 255;
  if (t < 0) t = 0;
  APDS9960_write8(dev, APDS9960_ATIME, (uint8_t)t);
}
float APDS9960_getADCIntegrationTime(APDS9960* dev) {
  return (256.0f - (float)APDS9960_read8(dev, APDS9960_ATIME)) * 2.78f;
}
void APDS9960_setADCGain(APDS9960* dev, uint8_t gain) {
  dev->control = (uint8_t)((dev->control & ~0x03) | (gain & 0x03));
  APDS9960_write8(dev, APDS9960_CONTROL, dev->control);
}
uint8_t APDS9960_getADCGain(APDS9960* dev) { return (uint8_t)(APDS9960_read8(dev, APDS9960_CONTROL) & 0x03); }
void APDS9960_setProxGain(APDS9960* dev, uint8_t gain) {
  dev->control = (uint8_t)((dev->control & ~0x0C) | ((gain & 0x03) << 2));
  APDS9960_write8(dev, APDS9960_CONTROL, dev->control);
}
uint8_t APDS9960_getProxGain(APDS9960* dev) { return (uint8_t)(APDS9960_read8(dev, APDS9960_CONTROL) & 0x0C); }
void APDS9960_setLED(APDS9960* dev, uint8_t drive, uint8_t boost) {
  dev->config2 = (uint8_t)((dev->config2 & ~0x30) | ((boost & 0x03) << 4));
  APDS9960_write8(dev, APDS9960_CONFIG2, dev->config2);
  dev->control = (uint8_t)((dev->control & ~0xC0) | ((drive & 0x03) << 6));
  APDS9960_write8(dev, APDS9960_CONTROL, dev->control);
}
void APDS9960_setProxPulse(APDS9960* dev, uint8_t length, uint8_t count) {
  if (count < 1) count = 1;
  if (count > 64) count = 64;
  dev->ppulse = (uint8_t)(((count - 1) & 0x3F) | ((length & 0x03) << 6));
  APDS9960_write8(dev, APDS9960_PPULSE, dev->ppulse);
}
void APDS9960_setProximityInterruptThreshold(APDS9960* dev, uint8_t low, uint8_t high, uint8_t persistence) {
  APDS9960_write8(dev, APDS9960_PILT, low);
  APDS9960_write8(dev, APDS9960_PIHT, high);
  if (persistence > 7) persistence = 7;
  dev->pers = (uint8_t)((dev->pers & 0x0F) | (persistence << 4));
  APDS9960_write8(dev, APDS9960_PERS, dev->pers);
}
void APDS9960_setIntLimits(APDS9960* dev, uint16_t low, uint16_t high) {
  APDS9960_write8(dev, APDS9960_AILTL, (uint8_t)(low & 0xFF));
  APDS9960_write8(dev, APDS9960_AILTH, (uint8_t)(low >> 8));
  APDS9960_write8(dev, APDS9960_AIHTL, (uint8_t)(high & 0xFF));
  APDS9960_write8(dev, APDS9960_AIHTH, (uint8_t)(high >> 8));
}
void APDS9960_setGestureDimensions(APDS9960* dev, uint8_t dims) {
  dev->gconf3 = (uint8_t)(dims & 0x03);
  APDS9960_write8(dev, APDS9960_GCONF3, dev->gconf3);
}
void APDS9960_setGestureFIFOThreshold(APDS9960* dev, uint8_t threshold) {
  dev->gconf1 = (uint8_t)((dev->gconf1 & 0x3F) | ((threshold & 0x03) << 6));
  APDS9960_write8(dev, APDS9960_GCONF1, dev->gconf1);
}
void APDS9960_setGestureGain(APDS9960* dev, uint8_t gain) {
  dev->gconf2 = (uint8_t)((dev->gconf2 & ~0x60) | ((gain & 0x03) << 5));
  APDS9960_write8(dev, APDS9960_GCONF2, dev->gconf2);
}
void APDS9960_setGestureProximityThreshold(APDS9960* dev, uint8_t threshold) {
  APDS9960_write8(dev, APDS9960_GPENTH, threshold);
}
void APDS9960_setGestureOffset(APDS9960* dev, uint8_t up, uint8_t down, uint8_t left, uint8_t right) {
  APDS9960_write8(dev, APDS9960_GOFFSET_U, up);
  APDS9960_write8(dev, APDS9960_GOFFSET_D, down);
  APDS9960_write8(dev, APDS9960_GOFFSET_L, left);
  APDS9960_write8(dev, APDS9960_GOFFSET_R, right);
}
void APDS9960_clearInterrupt(APDS9960* dev) { APDS9960_write(dev, APDS9960_AICLEAR, NULL, 0); }

uint8_t APDS9960_readProximity(APDS9960* dev) { return APDS9960_read8(dev, APDS9960_PDATA); }
int APDS9960_getProximityInterrupt(APDS9960* dev) {
  dev->status = APDS9960_read8(dev, APDS9960_STATUS);
  return (dev->status >> 5) & 1;  // PINT
}
int APDS9960_colorDataReady(APDS9960* dev) {
  dev->status = APDS9960_read8(dev, APDS9960_STATUS);
  return dev->status & 1;  // AVALID
}
int APDS9960_gestureValid(APDS9960* dev) {
  dev->gstatus = APDS9960_read8(dev, APDS9960_GSTATUS);
  return dev->gstatus & 1;  // GVALID
}
void APDS9960_getColorData(APDS9960* dev, uint16_t* red, uint16_t* green, uint16_t* blue, uint16_t* clear) {
  if (clear != NULL) *clear = APDS9960_read16R(dev, APDS9960_CDATAL);
  if (red != NULL) *red = APDS9960_read16R(dev, APDS9960_RDATAL);
  if (green != NULL) *green = APDS9960_read16R(dev, APDS9960_GDATAL);
  if (blue != NULL) *blue = APDS9960_read16R(dev, APDS9960_BDATAL);
}

int APDS9960_Begin(APDS9960* dev, uint16_t integrationMs, uint8_t gain) {
  if (APDS9960_read8(dev, APDS9960_ID) != APDS9960_ID_VALUE) return 1;
  APDS9960_setADCIntegrationTime(dev, integrationMs);
  APDS9960_setADCGain(dev, gain);
  APDS9960_enableGesture(dev, 0);
  APDS9960_enableProximity(dev, 0);
  APDS9960_enableColor(dev, 0);
  APDS9960_disableColorInterrupt(dev);
  APDS9960_disableProximityInterrupt(dev);
  APDS9960_clearInterrupt(dev);
  APDS9960_enable(dev, 0);
  APDS9960_Delay(10);
  APDS9960_enable(dev, 1);
  APDS9960_Delay(10);
  APDS9960_setGestureDimensions(dev, 0);
  APDS9960_setGestureFIFOThreshold(dev, 1);
  APDS9960_setGestureGain(dev, 2);
  APDS9960_setGestureProximityThreshold(dev, 50);
  APDS9960_setProxGain(dev, 0);
  APDS9960_resetCounts(dev);
  dev->gpulse = 0xC9;  // 32 us pulses, 10 pulses
  APDS9960_write8(dev, APDS9960_GPULSE, dev->gpulse);
  return 0;
}

int APDS9960_readGesture(APDS9960* dev) {
  int result = APDS9960_NONE;
  for (;;) {
    if (!APDS9960_gestureValid(dev)) return APDS9960_NONE;
    APDS9960_Delay(30);
    uint8_t level = APDS9960_read8(dev, APDS9960_GFLVL);
    uint8_t buf[256];
    memset(buf, 0, sizeof buf);
    APDS9960_read(dev, APDS9960_GFIFO_U, buf, level);
    int ud = (int)buf[0] - (int)buf[1];
    int lr = (int)buf[2] - (int)buf[3];
    if (ud >= -13 && ud <= 13) ud = 0;
    if (lr >= -13 && lr <= 13) lr = 0;
    if (ud < 0) {
      if (dev->downCnt) result = APDS9960_UP; else dev->upCnt++;
    } else if (ud > 0) {
      if (dev->upCnt) result = APDS9960_DOWN; else dev->downCnt++;
    }
    if (lr < 0) {
      if (dev->rightCnt) result = APDS9960_LEFT; else dev->leftCnt++;
    } else if (lr > 0) {
      if (dev->leftCnt) result = APDS9960_RIGHT; else dev->rightCnt++;
    }
    uint64_t now = SystemMonotonicMS(NULL);
    if (ud != 0 || lr != 0) dev->gestureTime = now;
    if (result != APDS9960_NONE || now - dev->gestureTime > 300) {
      APDS9960_resetCounts(dev);
      return result;
    }
  }
}

uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b) {
  float X = (-0.14282f * r) + (1.54924f * g) + (-0.95641f * b);
  float Y = (-0.32466f * r) + (1.57837f * g) + (-0.73191f * b);
  float Z = (-0.68202f * r) + (0.77073f * g) + (0.56332f * b);
  float xc = X / (X + Y + Z);
  float yc = Y / (X + Y + Z);
  float n = (xc - 0.3320f) / (0.1858f - yc);
  float cct = (449.0f * n * n * n) + (3525.0f * n * n) + (6823.3f * n) + 5520.33f;
  return (uint16_t)(int32_t)cct;
}

uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b) {
  float Y = (-0.32466f * r) + (1.57837f * g) + (-0.73191f * b);
  return (uint16_t)(int32_t)Y;
}
