#pragma once
// A software (bit-banged) I2C master that toggles the bus lines through
// program-wide hooks. In this system the hooks are placeholders: one variable
// stands for both lines, so every transaction reads back its own released line
// and ends with the address byte not acknowledged. No other part calls it.
//
// Results: 0 success, 1 address byte not acknowledged, 2 a register or data
// byte not acknowledged (I2C_Write, the register bytes of I2C_WriteBuffer) or
// the bus busy (I2C_BeginTransmission), 3 a data byte not acknowledged in
// I2C_WriteBuffer or the read address not acknowledged in the reads.
#include <cstdint>

typedef struct I2C {
  uint8_t busy;  // between a successful I2C_BeginTransmission and I2C_EndTransmission
} I2C;

// The bus line: every line change writes it, every sample reads it.
extern int g_TC_PlaceHolder_Value_INT;
// Called before and after each transaction.
extern void (*g_TC_PlaceHolder_Function_VOID)(void);
// 1: the short half-period delay (16 no-operations), 0: the long one (63).
extern uint8_t g_I2C_SpeedFast;

int I2C_Initialize(I2C* bus);
void I2C_Dispose(void);
void I2C_Delay(void);
int I2C_BeginTransmission(I2C* bus, uint8_t address, int read);
int I2C_EndTransmission(I2C* bus);
int I2C_WriteByte(I2C* bus, uint8_t byte);
int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, int length);
int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, int regBytes, const uint8_t* data, int length);
int I2C_Read(I2C* bus, uint8_t address, uint8_t* out, int count);
int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* out, int count);
int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, int regBytes, uint8_t* out, int count);
