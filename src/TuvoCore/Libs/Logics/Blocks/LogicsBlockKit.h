#pragma once
// What the block types under Blocks/ share: their five operations declared by
// name (the registry lists them), pin tables that map a pin's type text and
// name to a field of the block's context, and readers of input slots.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Logics/Logic.h"
#include "Logics/LogicBlocks.h"
#include "WAllocator/WAllocator.h"
#include "wString/wString.h"

// Boolean logic.
LOGICS_BLOCK_OPS(AND)
LOGICS_BLOCK_OPS(OR)
LOGICS_BLOCK_OPS(XOR)
LOGICS_BLOCK_OPS(NOT)
LOGICS_BLOCK_OPS(Inverter)
// Switching and selection.
LOGICS_BLOCK_OPS(ToggleSwitch)
LOGICS_BLOCK_OPS(DecimalSelector)
LOGICS_BLOCK_OPS(StringSelector)
LOGICS_BLOCK_OPS(BinaryAlarm)
LOGICS_BLOCK_OPS(OnOff)
LOGICS_BLOCK_OPS(16Bitstate)
LOGICS_BLOCK_OPS(Hand0Auto)
// Conversion, memory and text.
LOGICS_BLOCK_OPS(SecondsToString)
LOGICS_BLOCK_OPS(Converter)
LOGICS_BLOCK_OPS(TimeToString)
LOGICS_BLOCK_OPS(Memory)
LOGICS_BLOCK_OPS(StringConcat)
// Timers and pulses.
LOGICS_BLOCK_OPS(Timer)
LOGICS_BLOCK_OPS(Pulser)
LOGICS_BLOCK_OPS(PWM)
LOGICS_BLOCK_OPS(MinOnMinOff)
// Math and analog, without memory.
LOGICS_BLOCK_OPS(Math)
LOGICS_BLOCK_OPS(If)
LOGICS_BLOCK_OPS(Span)
LOGICS_BLOCK_OPS(Min)
LOGICS_BLOCK_OPS(Max)
LOGICS_BLOCK_OPS(Dewpoint)
LOGICS_BLOCK_OPS(Constant)
LOGICS_BLOCK_OPS(AnalogScaler)
LOGICS_BLOCK_OPS(Average)
// Counters, damper, filter and sine.
LOGICS_BLOCK_OPS(PulseCounter)
LOGICS_BLOCK_OPS(Damper)
LOGICS_BLOCK_OPS(InstantaneousCounter)
LOGICS_BLOCK_OPS(SineWave)
LOGICS_BLOCK_OPS(AnalogFilter)
// SineWave's sample: advances *phase (degrees) by frequency × elapsed seconds.
double generate_sine_wave(double amplitude, double frequency, double offset, double elapsed, double* phase);
// Control.
LOGICS_BLOCK_OPS(Thermostat)
LOGICS_BLOCK_OPS(PIDRegulator)
// Dimmer and stage sequencers.
LOGICS_BLOCK_OPS(BinarySequencer)
LOGICS_BLOCK_OPS(Dimmer)
LOGICS_BLOCK_OPS(Sequencer)
// Clocks, the time counter and sun times.
LOGICS_BLOCK_OPS(SystemTime)
LOGICS_BLOCK_OPS(SystemMonotonic)
LOGICS_BLOCK_OPS(Solar)
LOGICS_BLOCK_OPS(TimeCounter)
LOGICS_BLOCK_OPS(TimeSinceBoot)
LOGICS_BLOCK_OPS(TimeSinceStart)
// Actuator and multi-stage.
LOGICS_BLOCK_OPS(IncreaseDecrease)
LOGICS_BLOCK_OPS(MultiStage)
// The I/O board's inputs and outputs.
LOGICS_BLOCK_OPS(DigitalInput)
LOGICS_BLOCK_OPS(AnalogInput)
LOGICS_BLOCK_OPS(DigitalOutput)
LOGICS_BLOCK_OPS(AnalogOutput)
LOGICS_BLOCK_OPS(RGB)
LOGICS_BLOCK_OPS(InternalDigtalOutput)
// Communication stacks.
LOGICS_BLOCK_OPS(SerialCarrier)
LOGICS_BLOCK_OPS(TCPCarrier)
LOGICS_BLOCK_OPS(vOviDataLink)
LOGICS_BLOCK_OPS(UDPDataLink)
LOGICS_BLOCK_OPS(vOviNetwork)
// SensorType values (0 to 21; 22 or more count as 0) to the analog input's measurement type.
#define LOGICS_AIN_STYPES 22
extern const uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_AIN_STYPES];
// One LED's red, green and blue from "#RRGGBB" (input text when connected, else the constant); 3.
int Logics_RGB_SetColor(uint8_t out[3], const wString* input, const wString* constant);

// One pin: its type text, its name and the offset of its field in the
// context (an input's LogicSlot, or an output's value).
typedef struct LogicsPin {
  const char* type;
  const char* name;
  size_t offset;
} LogicsPin;

#define LOGICS_PIN(Ctx, type, name, field) {type, name, offsetof(Ctx, field)}
#define LOGICS_PIN_COUNT(table) (sizeof(table) / sizeof((table)[0]))

// 1 and the field's address when a row matches both texts, else 0.
static inline int LogicsPin_Find(const LogicsPin* pins, size_t count, void* context, const char* type,
                                 const char* name, void** out) {
  if (context == NULL || type == NULL || name == NULL) return 0;
  for (size_t i = 0; i < count; i++) {
    if (strcmp(pins[i].name, name) != 0 || strcmp(pins[i].type, type) != 0) continue;
    if (out != NULL) *out = (char*)context + pins[i].offset;
    return 1;
  }
  return 0;
}

// The operations of a type whose pins are two tables, for GetInputPtr and
// GetOutputPtr of Logics_<Name>_...
#define LOGICS_PIN_OPS(Name, inputs, outputs)                                                             \
  int Logics_##Name##_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { \
    return LogicsPin_Find(inputs, LOGICS_PIN_COUNT(inputs), context, type, name, (void**)out);           \
  }                                                                                                       \
  int Logics_##Name##_GetOutputPtr(void* context, const char* type, const char* name, void** out) {     \
    return LogicsPin_Find(outputs, LOGICS_PIN_COUNT(outputs), context, type, name, out);                 \
  }

// Allocates a zeroed context whose first field is the owning block and binds
// the type's four operations to the block. NULL without memory.
template <typename Ctx>
static inline Ctx* LogicsBlock_NewContext(LogicBlock* block, LogicBlock_GetInputFn in, LogicBlock_GetOutputFn out,
                                          LogicBlock_WorkFn work, LogicBlock_DisposeFn dispose) {
  Ctx* c = (Ctx*)WAllocator_Calloc(sizeof(Ctx));
  if (c == NULL) return NULL;
  c->block = block;
  block->GetInput = in;
  block->GetOutput = out;
  block->Work = work;
  block->Dispose = dispose;
  return c;
}
#define LOGICS_NEW_CONTEXT(Ctx, Name, block)                                                             \
  LogicsBlock_NewContext<Ctx>(block, Logics_##Name##_GetInputPtr, Logics_##Name##_GetOutputPtr, \
                              Logics_##Name##_Work, Logics_##Name##_Dispose)

// Slot readers: the connected value, or the fallback while unconnected.
static inline uint8_t LogicsSlot_Byte(LogicSlot slot, uint8_t fallback) {
  return slot != NULL ? *(const uint8_t*)slot : fallback;
}
static inline double LogicsSlot_Dec(LogicSlot slot, double fallback) {
  return slot != NULL ? *(const double*)slot : fallback;
}
// The text of a connected STRING slot ("" for an empty one), else NULL.
static inline const char* LogicsSlot_Text(LogicSlot slot) {
  if (slot == NULL) return NULL;
  const char* t = ((const wString*)slot)->text;
  return t != NULL ? t : "";
}
// 1 only for a connected input that holds exactly 1.
static inline int LogicsSlot_IsTrue(LogicSlot slot) { return slot != NULL && *(const uint8_t*)slot == 1; }

// Sets a text output when it differs (no write, no growth otherwise). 0, -1.
static inline int LogicsText_Update(wString* out, const char* text) {
  if (out->text != NULL && strcmp(out->text, text) == 0) return 0;
  return wString_Set(out, text);
}
