#pragma once
// Settings of the I/O types that carry their own: digital inputs and outputs
// (inversion, on/off timing), analog inputs (measurement, sensor, unit, linear
// scaling, filter), analog outputs (conversion, unit, scaling, filter), RGB and
// the real-time clock. Each has a settings object, a binary form (after the
// I/O's header in "/PIO/%u.pio" and in "Peripheral" messages), a JSON form for
// the board's device data, and the conversions and filters the controller
// applies. The I/O record reaches them only through the tables below, indexed
// by the type number (0 to 10); types without settings have empty slots.
//
// Binary forms (big-endian, texts NUL-terminated), written at the newest version:
//   digital        u8 1, u8 inverted, u64 minOnTime, maxOnTime, minOffTime, maxOffTime
//   analog input   u8 4, u8 measurement, sensor text (at most 25 bytes with its
//                  NUL), u8 unit, float inMin, inMax, outMin, outMax, u32 value,
//                  threshold, aggression (versions 1 to 3 are read too)
//   analog output  u8 2, u8 conversion, u8 unit, the four floats, the three u32 (1 read too)
//   RGB            u8 1
//   RTC            u8 1, u16 interval
// Read results: 0, -1 empty or cut short, -2 a version it does not know, -3 a
// float that is not a number (the JSON form has none). What is read is what
// ToJSON shows: an empty sensor as "None", a sensor without a last character
// that was cut and with '?' for bytes of no character, an infinite float as
// the largest float, a measurement, unit or conversion outside its table as 0,
// digital "inverted" as its bit 0, a time as at most INT64_MAX.
#include <jansson.h>

#include <cstdint>

#include "Buffer/Buffer.h"

// The I/O record that owns a settings object; the board object defines it.
typedef struct Peripheral Peripheral;

enum {
  PERIPHERAL_TYPE_NONE = 0,
  PERIPHERAL_TYPE_DATA = 1,
  PERIPHERAL_TYPE_DIGITAL_INPUT = 2,
  PERIPHERAL_TYPE_DIGITAL_OUTPUT = 3,
  PERIPHERAL_TYPE_DIGITAL_INTERNAL = 4,
  PERIPHERAL_TYPE_ANALOG_INPUT = 5,
  PERIPHERAL_TYPE_ANALOG_OUTPUT = 6,
  PERIPHERAL_TYPE_ANALOG_INTERNAL = 7,
  PERIPHERAL_TYPE_SERIAL = 8,
  PERIPHERAL_TYPE_RGB = 9,
  PERIPHERAL_TYPE_RTC = 10,
  PERIPHERAL_TYPE_COUNT = 11,
};

enum {
  PERIPHERAL_MEASUREMENT_VOLTAGE = 0,
  PERIPHERAL_MEASUREMENT_OHM = 1,
  PERIPHERAL_MEASUREMENT_MA = 2,
};

#define PERIPHERAL_SENSOR_MAX 24
#define PERIPHERAL_UNIT_COUNT 27

// Unit texts by index; an index over 26 has the empty text (ComUnit_Text).
extern const char* const ComUnit_PRI[PERIPHERAL_UNIT_COUNT];
const char* ComUnit_Text(unsigned index);

// Digital inputs and outputs share one layout; the filter state is the controller's own.
typedef struct Peripheral_Digital {
  Peripheral* peripheral;
  uint8_t inverted;  // bit 0
  uint64_t minOnTime, maxOnTime, minOffTime, maxOffTime;  // ms; a maximum of 0 is off
  uint8_t initialised;
  uint8_t state;
  uint64_t lastChange;  // monotonic ms
} Peripheral_Digital;
typedef Peripheral_Digital Peripheral_DigitalInput;
typedef Peripheral_Digital Peripheral_DigitalOutput;

typedef struct Peripheral_AnalogInput {
  Peripheral* peripheral;
  uint8_t measurement;  // PERIPHERAL_MEASUREMENT_*
  char sensor[PERIPHERAL_SENSOR_MAX + 1];  // "None", "Linear" or a sensor-curve name
  uint8_t unit;
  float inMin, inMax, outMin, outMax;
  uint32_t value, threshold, aggression;  // kept and exchanged with the board
} Peripheral_AnalogInput;

typedef struct Peripheral_AnalogOutput {
  Peripheral* peripheral;
  uint8_t conversion;  // 1 "Linear", otherwise "None"
  uint8_t unit;
  float inMin, inMax, outMin, outMax;
  uint32_t value, threshold, aggression;
} Peripheral_AnalogOutput;

typedef struct Peripheral_RGB {
  Peripheral* peripheral;
} Peripheral_RGB;

typedef struct Peripheral_RTC {
  Peripheral* peripheral;
  uint16_t interval;
} Peripheral_RTC;

// --- the operation tables -----------------------------------------------------
// Init: allocates the type's object with the back reference and zeroed
//   settings: 0, -1 no memory, -2 init failed.
// Read / Write: decode / append the binary form. Work: 0 for every type.
// Dispose: frees the object and clears the pointer. ToJSON: a new object.
// FromJSON: encodes a JSON object straight into the binary form (0, -1 not an
//   object or the buffer is full, -2 a "linear" number outside the float range,
//   nothing written then). A "sensor" longer than 24 bytes is cut on a whole
//   character.
typedef int (*Peripheral_Function_Init)(Peripheral* peripheral, void** object);
typedef int (*Peripheral_Function_Read)(void* object, Buffer* buffer);
typedef int (*Peripheral_Function_Write)(void* object, Buffer* buffer);
typedef int (*Peripheral_Function_Work)(void* object, uint64_t now);
typedef void (*Peripheral_Function_Dispose)(void** object);
typedef json_t* (*Peripheral_Function_ToJSON)(void* object);
typedef int (*Peripheral_Function_FromJSON)(json_t* json, Buffer* buffer);

extern const Peripheral_Function_Init Peripheral_Functions_Init[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_Function_Read Peripheral_Functions_Read[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_Function_Write Peripheral_Functions_Write[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_Function_Work Peripheral_Functions_Work[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_Function_Dispose Peripheral_Functions_Dispose[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_Function_ToJSON Peripheral_Functions_ToJSON[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_Function_FromJSON Peripheral_Functions_FromJSON[PERIPHERAL_TYPE_COUNT];
// Bytes the binary form takes at most (the file writer reserves this plus 50).
extern const uint16_t Peripheral_Function_FileSize[PERIPHERAL_TYPE_COUNT];

// Allocating initialisers: 0, -1 no memory, -2 init failed.
int Peripheral_DigitalInput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalInput** out);
int Peripheral_DigitalOutput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalOutput** out);
int Peripheral_AnalogInput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogInput** out);
int Peripheral_AnalogOutput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogOutput** out);
int Peripheral_RGB_InitializePtr(Peripheral* peripheral, Peripheral_RGB** out);
int Peripheral_RTC_InitializePtr(Peripheral* peripheral, Peripheral_RTC** out);

int Peripheral_DigitalInput_Function_Init(Peripheral* peripheral, void** object);
int Peripheral_DigitalInput_Function_Read(void* object, Buffer* buffer);
int Peripheral_DigitalInput_Function_Write(void* object, Buffer* buffer);
int Peripheral_DigitalInput_Function_Work(void* object, uint64_t now);
void Peripheral_DigitalInput_Function_Dispose(void** object);
json_t* Peripheral_DigitalInput_Function_ToJSON(void* object);
int Peripheral_DigitalInput_Function_FromJSON(json_t* json, Buffer* buffer);

int Peripheral_DigitalOutput_Function_Init(Peripheral* peripheral, void** object);
int Peripheral_DigitalOutput_Function_Read(void* object, Buffer* buffer);
int Peripheral_DigitalOutput_Function_Write(void* object, Buffer* buffer);
int Peripheral_DigitalOutput_Function_Work(void* object, uint64_t now);
void Peripheral_DigitalOutput_Function_Dispose(void** object);
json_t* Peripheral_DigitalOutput_Function_ToJSON(void* object);
int Peripheral_DigitalOutput_Function_FromJSON(json_t* json, Buffer* buffer);

int Peripheral_AnalogInput_Function_Init(Peripheral* peripheral, void** object);
int Peripheral_AnalogInput_Function_Read(void* object, Buffer* buffer);
int Peripheral_AnalogInput_Function_Write(void* object, Buffer* buffer);
int Peripheral_AnalogInput_Function_Work(void* object, uint64_t now);
void Peripheral_AnalogInput_Function_Dispose(void** object);
json_t* Peripheral_AnalogInput_Function_ToJSON(void* object);
int Peripheral_AnalogInput_Function_FromJSON(json_t* json, Buffer* buffer);

int Peripheral_AnalogOutput_Function_Init(Peripheral* peripheral, void** object);
int Peripheral_AnalogOutput_Function_Read(void* object, Buffer* buffer);
int Peripheral_AnalogOutput_Function_Write(void* object, Buffer* buffer);
int Peripheral_AnalogOutput_Function_Work(void* object, uint64_t now);
void Peripheral_AnalogOutput_Function_Dispose(void** object);
json_t* Peripheral_AnalogOutput_Function_ToJSON(void* object);
int Peripheral_AnalogOutput_Function_FromJSON(json_t* json, Buffer* buffer);

int Peripheral_RGB_Function_Init(Peripheral* peripheral, void** object);
int Peripheral_RGB_Function_Read(void* object, Buffer* buffer);
int Peripheral_RGB_Function_Write(void* object, Buffer* buffer);
int Peripheral_RGB_Function_Work(void* object, uint64_t now);
void Peripheral_RGB_Function_Dispose(void** object);
json_t* Peripheral_RGB_Function_ToJSON(void* object);
int Peripheral_RGB_Function_FromJSON(json_t* json, Buffer* buffer);

int Peripheral_RTC_Function_Init(Peripheral* peripheral, void** object);
int Peripheral_RTC_Function_Read(void* object, Buffer* buffer);
int Peripheral_RTC_Function_Write(void* object, Buffer* buffer);
int Peripheral_RTC_Function_Work(void* object, uint64_t now);
void Peripheral_RTC_Function_Dispose(void** object);
json_t* Peripheral_RTC_Function_ToJSON(void* object);
int Peripheral_RTC_Function_FromJSON(json_t* json, Buffer* buffer);

// --- conversions and filters ----------------------------------------------------
// Raw value to the FLOAT of an analog input's point: the raw value without
// settings or with sensor "" or "None"; "Linear" scales without clamping
// (outMin when inMax equals inMin); another sensor converts through that
// sensor curve, or gives the raw value when there is none.
float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* settings, double raw);
// The filtered state of a digital input at monotonic time now (ms): inverted
// first, then held on at least minOnTime and off at least minOffTime, and
// dropped after maxOnTime / maxOffTime when those are not 0.
uint8_t Peripheral_DigitalInput_Apply(Peripheral_DigitalInput* settings, uint8_t raw, uint64_t now);
// The same filter on the wanted value, inverted afterwards.
uint8_t Peripheral_DigitalOutput_Apply(Peripheral_DigitalOutput* settings, uint8_t wanted, uint64_t now);
// "Linear": clamped into [inMin, inMax] (either order), then scaled to outMin..outMax.
float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutput* settings, double value);
// 1 "Ohm", 2 "mA", 0 otherwise (also for NULL).
uint8_t Peripheral_AnalogInput_MeasurementFromName(const char* text);
