#pragma once
// Register mapping shared by master and slave devices: a point maps to one to
// four 16-bit registers, combined by a mode ("raw16", "uint32_be", ...,
// "float64_le"); "be" means the first register holds the most significant 16
// bits. Integer and single-float modes go through a 32-bit float with scale
// and offset on reading; 64-bit integer modes stay exact unless scaled;
// double modes always give a DOUBLE.
// No allocation. Log tag: "Modbus".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"

struct VirtualPoint;

#define MODBUSPOINT_REGISTERS 4
#define MODBUS_POINTS_MAX 64

enum {
  MODBUS_COMBINE_RAW16 = 0,
  MODBUS_COMBINE_RAW16S = 1,
  MODBUS_COMBINE_UINT32_BE = 10,
  MODBUS_COMBINE_UINT32_LE = 11,
  MODBUS_COMBINE_INT32_BE = 12,
  MODBUS_COMBINE_INT32_LE = 13,
  MODBUS_COMBINE_FLOAT32_BE = 20,
  MODBUS_COMBINE_FLOAT32_LE = 21,
  MODBUS_COMBINE_UINT64_BE = 30,
  MODBUS_COMBINE_UINT64_LE = 31,
  MODBUS_COMBINE_INT64_BE = 32,
  MODBUS_COMBINE_INT64_LE = 33,
  MODBUS_COMBINE_FLOAT64_BE = 40,
  MODBUS_COMBINE_FLOAT64_LE = 41,
};

typedef struct ModbusRegister {
  uint8_t function;
  uint16_t address;
  uint16_t value;
  uint8_t received;
  int32_t errorLogged;  // the daemon's error last logged for this register (0 none), until it answers
} ModbusRegister;

typedef struct ModbusPoint {
  struct VirtualPoint* point;  // owned by the device
  int combine;
  float scale;  // never 0
  float offset;
  uint32_t pollInterval;  // ms; 0 in slave devices
  ModbusRegister registers[MODBUSPOINT_REGISTERS];
  int registerCount;  // 1..4
  uint8_t writePending;  // master devices: a written value still owes its register writes
} ModbusPoint;

// The mode of a text (NULL: raw16); an unknown text is logged and gives raw16.
int ModbusCombine_Parse(const char* text);
// 2 for the 32-bit modes, 4 for the 64-bit ones, else 1.
int ModbusCombine_RegisterCount(int mode);
// The registers' value in the point's present type (double modes: DOUBLE,
// 64-bit integer modes: UI64 / I64). outValue starts as the point's current
// value's type (NONE without a point). 0, -1 a missing argument.
int ModbusPoint_CombineToComValue(const ModbusPoint* mp, ComValue* outValue);
// The registers that carry value. 0, -1 a missing argument.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint* mp, const ComValue* value, uint16_t outRegisters[4]);
// Fills the mapping from a point definition ("combine", "scale", "offset",
// "poll_interval" for a master device, "registers" or "modbus_function" /
// "modbus_address"); warns when the count does not suit the mode. The point
// is not touched. 0; -1 a number that does not fit its field (logged).
int ModbusPoint_FromJson(ModbusPoint* mp, const json_t* def, int master, const char* name);
// The same check of a definition's numbers, without a mapping or a warning.
int ModbusPoint_CheckJson(const json_t* def, int master, const char* name);
// The integer under key into *out: fallback when absent or not a number. 0;
// -1 for a number that is not an integer within [lo, hi] (a fraction, NaN,
// an infinity, out of range), logged as "<who>: '<key>' must be ..." with
// *out left at fallback.
int ModbusJson_Int(const json_t* obj, const char* key, int64_t lo, int64_t hi, int64_t fallback, int64_t* out,
                   const char* who);
// 1 when every register has been received at least once.
int ModbusPoint_Complete(const ModbusPoint* mp);

// Every register entry of a device's slots, sorted by function and address
// (slot order kept among equals), so a frame's register finds its entry by a
// binary search instead of a walk over every slot.
typedef struct ModbusRegisterIndex {
  uint32_t key;  // function << 16 | address
  uint8_t slot;
  uint8_t reg;
} ModbusRegisterIndex;
#define MODBUS_INDEX_MAX (MODBUS_POINTS_MAX * MODBUSPOINT_REGISTERS)
// The entry count.
int ModbusIndex_Build(const ModbusPoint* slots, int count, ModbusRegisterIndex* index);
// Position of the first entry, in slot and register order, of that register; -1.
int ModbusIndex_Find(const ModbusRegisterIndex* index, int count, uint8_t function, uint16_t address);
