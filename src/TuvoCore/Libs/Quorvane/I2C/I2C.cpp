#include "Quorvane/I2C/I2C.h"

int g_TC_PlaceHolder_Value_INT = 0;
static void NoHook(void) {}
void (*g_TC_PlaceHolder_Function_VOID)(void) = NoHook;
uint8_t g_I2C_SpeedFast = 1;

static void hook(void) {
  if (g_TC_PlaceHolder_Function_VOID != nullptr) g_TC_PlaceHolder_Function_VOID();
}
static void line(int v) { g_TC_PlaceHolder_Value_INT = v; }
static int sample(void) { return g_TC_PlaceHolder_Value_INT; }

void I2C_Delay(void) {
  int n = g_I2C_SpeedFast ? 16 : 63;
  for (int i = 0; i < n; i++) __asm__ volatile("nop");
}

int I2C_Initialize(I2C* bus) {
  if (bus != nullptr) bus->busy = 0;
  return 0;
}

void I2C_Dispose(void) {}

static void start(void) {
  line(1);
  I2C_Delay();
  line(0);
  I2C_Delay();
}

static void stop(void) {
  line(0);
  I2C_Delay();
  line(1);
  I2C_Delay();
}

static void pulse(void) {
  I2C_Delay();
  line(1);
  I2C_Delay();
  I2C_Delay();
  line(0);
  I2C_Delay();
}

// 1 NACK, 0 ACK.
static int ackCheck(void) {
  line(1);
  I2C_Delay();
  if (sample() != 0) return 1;
  pulse();
  I2C_Delay();
  return 0;
}

int I2C_WriteByte(I2C* bus, uint8_t byte) {
  (void)bus;
  for (int i = 7; i >= 0; i--) {
    line((byte >> i) & 1);
    I2C_Delay();
    pulse();
  }
  line(1);
  return 0;
}

static uint8_t readByte(int ack) {
  uint8_t v = 0;
  line(1);
  for (int i = 7; i >= 0; i--) {
    v = (uint8_t)(v | ((sample() & 1) << i));
    pulse();
  }
  line(ack ? 0 : 1);
  pulse();
  return v;
}

int I2C_BeginTransmission(I2C* bus, uint8_t address, int read) {
  if (bus != nullptr && bus->busy) return 2;
  hook();
  start();
  I2C_WriteByte(bus, (uint8_t)((address & 0xFE) | (read ? 1 : 0)));
  if (ackCheck()) {
    stop();
    hook();
    return 1;
  }
  if (bus != nullptr) bus->busy = 1;
  hook();
  return 0;
}

int I2C_EndTransmission(I2C* bus) {
  stop();
  if (bus != nullptr) bus->busy = 0;
  return 0;
}

static int finish(int rc) {
  stop();
  hook();
  return rc;
}

int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, int length) {
  hook();
  start();
  I2C_WriteByte(bus, (uint8_t)(address & 0xFE));
  if (ackCheck()) return finish(1);
  for (int i = 0; i < length && data != nullptr; i++) {
    I2C_WriteByte(bus, data[i]);
    if (ackCheck()) return finish(2);
  }
  return finish(0);
}

int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, int regBytes, const uint8_t* data, int length) {
  hook();
  start();
  I2C_WriteByte(bus, (uint8_t)(address & 0xFE));
  if (ackCheck()) return finish(1);
  for (int i = regBytes - 1; i >= 0; i--) {
    I2C_WriteByte(bus, (uint8_t)(reg >> (8 * i)));
    if (ackCheck()) return finish(2);
  }
  for (int i = 0; i < length && data != nullptr; i++) {
    I2C_WriteByte(bus, data[i]);
    if (ackCheck()) return finish(3);
  }
  return finish(0);
}

static int readAfterAddress(I2C* bus, uint8_t address, uint8_t* out, int count, int extraDelays) {
  start();  // repeated start
  for (int i = 0; i < extraDelays; i++) I2C_Delay();
  I2C_WriteByte(bus, (uint8_t)(address | 1));
  if (ackCheck()) return finish(3);
  for (int i = 0; i < extraDelays + 1 && extraDelays > 0; i++) I2C_Delay();
  for (int i = 0; i < count; i++) {
    uint8_t v = readByte(i + 1 < count);
    if (out != nullptr) out[i] = v;
  }
  return finish(0);
}

int I2C_Read(I2C* bus, uint8_t address, uint8_t* out, int count) {
  hook();
  start();
  I2C_WriteByte(bus, (uint8_t)(address & 0xFE));
  if (ackCheck()) return finish(1);
  return readAfterAddress(bus, address, out, count, 0);
}

int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* out, int count) {
  int rc = I2C_BeginTransmission(bus, address, 0);
  if (rc != 0) return rc;
  I2C_WriteByte(bus, reg);
  ackCheck();
  I2C_EndTransmission(bus);
  return I2C_Read(bus, address, out, count);
}

int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, int regBytes, uint8_t* out, int count) {
  hook();
  start();
  I2C_WriteByte(bus, (uint8_t)(address & 0xFE));
  if (ackCheck()) return finish(1);
  for (int i = regBytes - 1; i >= 0; i--) {
    I2C_WriteByte(bus, (uint8_t)(reg >> (8 * i)));
    if (ackCheck()) return finish(2);
  }
  return readAfterAddress(bus, address, out, count, 2);
}
