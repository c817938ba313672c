// The per-type operation tables, the unit table, the shared JSON and binary
// helpers, and the small types (digital, RGB, RTC). Analog types are in
// Peripheral_Analog.cpp.
#include "Hardware/Peripheral_Functions.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Hardware/Peripheral_FunctionsInternal.h"
#include "JSON/JSON.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

const char* const ComUnit_PRI[PERIPHERAL_UNIT_COUNT] = {
    "",  "V",  "Ω",  "mA", "A",   "°C", "F",   "%",  "lux", "W", "kW", "MW", "Wh", "kWh",
    "MWh", "Hz", "ppm", "Pa", "kPa", "ms", "s", "m",  "h",   "d", "w",  "M",  "y"};

const char* ComUnit_Text(unsigned index) { return index < PERIPHERAL_UNIT_COUNT ? ComUnit_PRI[index] : ""; }

// --- shared helpers -----------------------------------------------------------

uint64_t PeripheralJSON_UInt(json_t* object, const char* key, uint64_t max) {
  json_t* v = json_object_get(object, key);
  if (!json_is_integer(v)) return 0;
  json_int_t n = json_integer_value(v);
  if (n < 0) return 0;
  return (uint64_t)n > max ? max : (uint64_t)n;
}

int PeripheralJSON_Float(json_t* object, const char* key, float def, float* out) {
  int rc = JSON_NumberToFloat(json_object_get(object, key), out);
  if (rc == -3) return -2;
  if (rc != 0) *out = def;
  return 0;
}

void Peripheral_CopyText(char* dst, size_t size, const char* text, size_t length) {
  size_t n = strWholeChars(text, length < size - 1 ? length : size - 1);
  memcpy(dst, text, n);
  dst[n] = 0;
  NLog_Sink_VOvi_MakeUtf8(dst, (uint32_t)n);
}

json_t* PeripheralJSON_Linear(float inMin, float inMax, float outMin, float outMax) {
  return json_pack("{s:f, s:f, s:f, s:f}", "inMin", (double)inMin, "inMax", (double)inMax, "outMin", (double)outMin,
                   "outMax", (double)outMax);
}

json_t* PeripheralJSON_Filter(uint32_t value, uint32_t threshold, uint32_t aggression) {
  return json_pack("{s:I, s:I, s:I}", "value", (json_int_t)value, "threshold", (json_int_t)threshold, "aggression",
                   (json_int_t)aggression);
}

int Peripheral_ReadScaling(Buffer* buffer, float* scaling) {
  if (buffer == NULL || buffer->unread < 16) return -1;
  float read[4];
  for (int i = 0; i < 4; i++) {
    Buffer_ReadFloat(buffer, &read[i]);
    if (std::isnan(read[i])) return -3;
    if (std::isinf(read[i])) read[i] = std::copysign(FLT_MAX, read[i]);
  }
  memcpy(scaling, read, sizeof read);
  return 0;
}

int Peripheral_ReadFilter(Buffer* buffer, uint32_t* filter) {
  if (buffer == NULL || buffer->unread < 12) return -1;
  for (int i = 0; i < 3; i++) Buffer_ReadUInt32(buffer, &filter[i]);
  return 0;
}

int Peripheral_WriteScaling(Buffer* buffer, const float* scaling) {
  for (int i = 0; i < 4; i++)
    if (Buffer_AddFloat(buffer, scaling[i]) != 0) return -1;
  return 0;
}

int Peripheral_WriteFilter(Buffer* buffer, const uint32_t* filter) {
  for (int i = 0; i < 3; i++)
    if (Buffer_AddUInt32(buffer, filter[i]) != 0) return -1;
  return 0;
}

int PeripheralJSON_ReadScaling(json_t* json, const float* defaults, float* scaling) {
  static const char* const keys[4] = {"inMin", "inMax", "outMin", "outMax"};
  json_t* linear = json_object_get(json, "linear");
  for (int i = 0; i < 4; i++)
    if (PeripheralJSON_Float(linear, keys[i], defaults[i], &scaling[i]) != 0) return -2;
  return 0;
}

void PeripheralJSON_ReadFilter(json_t* json, uint32_t* filter) {
  json_t* f = json_object_get(json, "filter");
  filter[0] = (uint32_t)PeripheralJSON_UInt(f, "value", UINT32_MAX);
  filter[1] = (uint32_t)PeripheralJSON_UInt(f, "threshold", UINT32_MAX);
  filter[2] = (uint32_t)PeripheralJSON_UInt(f, "aggression", UINT32_MAX);
}

int Peripheral_NewSettings(Peripheral* peripheral, size_t size, void** out) {
  if (out == NULL) return -2;
  void* object = WAllocator_Calloc(size);
  if (object == NULL) return -1;
  *(Peripheral**)object = peripheral;
  *out = object;
  return 0;
}

void Peripheral_FreeSettings(void** object) {
  if (object == NULL) return;
  WAllocator_Free(*object);
  *object = NULL;
}

static int WorkNothing(void* object, uint64_t now) {
  (void)object;
  (void)now;
  return 0;
}

// --- digital inputs and outputs -------------------------------------------------

#define DIGITAL_VERSION 1
// The JSON integers of times stay non-negative.
#define DIGITAL_TIME_MAX ((uint64_t)INT64_MAX)

int Peripheral_DigitalInput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalInput** out) {
  return Peripheral_NewSettings(peripheral, sizeof(Peripheral_DigitalInput), (void**)out);
}

int Peripheral_DigitalOutput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalOutput** out) {
  return Peripheral_NewSettings(peripheral, sizeof(Peripheral_DigitalOutput), (void**)out);
}

int Peripheral_DigitalInput_Function_Init(Peripheral* peripheral, void** object) {
  return Peripheral_DigitalInput_InitializePtr(peripheral, (Peripheral_DigitalInput**)object);
}

int Peripheral_DigitalInput_Function_Read(void* object, Buffer* buffer) {
  Peripheral_Digital* s = (Peripheral_Digital*)object;
  uint8_t version = 0;
  if (s == NULL || buffer == NULL || Buffer_ReadUInt8(buffer, &version) != 0) return -1;
  if (version != DIGITAL_VERSION) return -2;
  if (buffer->unread < 1 + 4 * 8) return -1;
  Buffer_ReadUInt8(buffer, &s->inverted);
  // Only bit 0 means anything, and a time past the largest JSON integer is
  // shown as that integer: read both as shown, so they read back the same.
  s->inverted &= 1;
  uint64_t* times[4] = {&s->minOnTime, &s->maxOnTime, &s->minOffTime, &s->maxOffTime};
  for (uint64_t* t : times) {
    Buffer_ReadUInt64(buffer, t);
    if (*t > DIGITAL_TIME_MAX) *t = DIGITAL_TIME_MAX;
  }
  return 0;
}

int Peripheral_DigitalInput_Function_Write(void* object, Buffer* buffer) {
  const Peripheral_Digital* s = (const Peripheral_Digital*)object;
  if (s == NULL || buffer == NULL) return -1;
  if (Buffer_AddUInt8(buffer, DIGITAL_VERSION) != 0 || Buffer_AddUInt8(buffer, s->inverted) != 0 ||
      Buffer_AddUInt64(buffer, s->minOnTime) != 0 || Buffer_AddUInt64(buffer, s->maxOnTime) != 0 ||
      Buffer_AddUInt64(buffer, s->minOffTime) != 0 || Buffer_AddUInt64(buffer, s->maxOffTime) != 0)
    return -1;
  return 0;
}

int Peripheral_DigitalInput_Function_Work(void* object, uint64_t now) { return WorkNothing(object, now); }

void Peripheral_DigitalInput_Function_Dispose(void** object) { Peripheral_FreeSettings(object); }

static json_int_t TimeJSON(uint64_t ms) { return (json_int_t)(ms > DIGITAL_TIME_MAX ? DIGITAL_TIME_MAX : ms); }

json_t* Peripheral_DigitalInput_Function_ToJSON(void* object) {
  const Peripheral_Digital* s = (const Peripheral_Digital*)object;
  if (s == NULL) return json_object();
  return json_pack("{s:b, s:I, s:I, s:I, s:I}", "inverted", (int)(s->inverted & 1), "minOnTime", TimeJSON(s->minOnTime),
                   "maxOnTime", TimeJSON(s->maxOnTime), "minOffTime", TimeJSON(s->minOffTime), "maxOffTime",
                   TimeJSON(s->maxOffTime));
}

int Peripheral_DigitalInput_Function_FromJSON(json_t* json, Buffer* buffer) {
  if (!json_is_object(json) || buffer == NULL) return -1;
  json_t* inverted = json_object_get(json, "inverted");
  Peripheral_Digital s;
  memset(&s, 0, sizeof s);
  s.inverted = json_is_true(inverted) || (json_is_integer(inverted) && json_integer_value(inverted) != 0);
  s.minOnTime = PeripheralJSON_UInt(json, "minOnTime", DIGITAL_TIME_MAX);
  s.maxOnTime = PeripheralJSON_UInt(json, "maxOnTime", DIGITAL_TIME_MAX);
  s.minOffTime = PeripheralJSON_UInt(json, "minOffTime", DIGITAL_TIME_MAX);
  s.maxOffTime = PeripheralJSON_UInt(json, "maxOffTime", DIGITAL_TIME_MAX);
  return Peripheral_DigitalInput_Function_Write(&s, buffer);
}

int Peripheral_DigitalOutput_Function_Init(Peripheral* peripheral, void** object) {
  return Peripheral_DigitalOutput_InitializePtr(peripheral, (Peripheral_DigitalOutput**)object);
}
int Peripheral_DigitalOutput_Function_Read(void* object, Buffer* buffer) {
  return Peripheral_DigitalInput_Function_Read(object, buffer);
}
int Peripheral_DigitalOutput_Function_Write(void* object, Buffer* buffer) {
  return Peripheral_DigitalInput_Function_Write(object, buffer);
}
int Peripheral_DigitalOutput_Function_Work(void* object, uint64_t now) { return WorkNothing(object, now); }
void Peripheral_DigitalOutput_Function_Dispose(void** object) { Peripheral_FreeSettings(object); }
json_t* Peripheral_DigitalOutput_Function_ToJSON(void* object) { return Peripheral_DigitalInput_Function_ToJSON(object); }
int Peripheral_DigitalOutput_Function_FromJSON(json_t* json, Buffer* buffer) {
  return Peripheral_DigitalInput_Function_FromJSON(json, buffer);
}

// Steps shared by inputs and outputs: the first call takes the value; a state
// is held for its minimum time and dropped after its maximum (0: none).
static uint8_t DigitalFilter(Peripheral_Digital* s, uint8_t value, uint64_t now) {
  if (!s->initialised) {
    s->initialised = 1;
    s->state = value;
    s->lastChange = now;
    return s->state;
  }
  uint64_t elapsed = now >= s->lastChange ? now - s->lastChange : 0;
  uint8_t next = s->state;
  if (s->state) {
    if ((s->maxOnTime != 0 && elapsed >= s->maxOnTime) || (!value && elapsed >= s->minOnTime)) next = 0;
  } else {
    if ((s->maxOffTime != 0 && elapsed >= s->maxOffTime) || (value && elapsed >= s->minOffTime)) next = 1;
  }
  if (next != s->state) {
    s->state = next;
    s->lastChange = now;
  }
  return s->state;
}

uint8_t Peripheral_DigitalInput_Apply(Peripheral_DigitalInput* settings, uint8_t raw, uint64_t now) {
  uint8_t value = raw ? 1 : 0;
  if (settings == NULL) return value;
  if (settings->inverted & 1) value = !value;
  return DigitalFilter(settings, value, now);
}

uint8_t Peripheral_DigitalOutput_Apply(Peripheral_DigitalOutput* settings, uint8_t wanted, uint64_t now) {
  uint8_t value = wanted ? 1 : 0;
  if (settings == NULL) return value;
  uint8_t state = DigitalFilter(settings, value, now);
  return (settings->inverted & 1) ? !state : state;
}

// --- RGB and RTC --------------------------------------------------------------------

#define SMALL_VERSION 1

int Peripheral_RGB_InitializePtr(Peripheral* peripheral, Peripheral_RGB** out) {
  return Peripheral_NewSettings(peripheral, sizeof(Peripheral_RGB), (void**)out);
}
int Peripheral_RGB_Function_Init(Peripheral* peripheral, void** object) {
  return Peripheral_RGB_InitializePtr(peripheral, (Peripheral_RGB**)object);
}
int Peripheral_RGB_Function_Read(void* object, Buffer* buffer) {
  uint8_t version = 0;
  if (object == NULL || buffer == NULL || Buffer_ReadUInt8(buffer, &version) != 0 || version != SMALL_VERSION)
    return -1;
  return 0;
}
int Peripheral_RGB_Function_Write(void* object, Buffer* buffer) {
  if (object == NULL || buffer == NULL) return -1;
  return Buffer_AddUInt8(buffer, SMALL_VERSION) == 0 ? 0 : -1;
}
int Peripheral_RGB_Function_Work(void* object, uint64_t now) { return WorkNothing(object, now); }
void Peripheral_RGB_Function_Dispose(void** object) { Peripheral_FreeSettings(object); }
json_t* Peripheral_RGB_Function_ToJSON(void* object) {
  (void)object;
  return json_object();
}
int Peripheral_RGB_Function_FromJSON(json_t* json, Buffer* buffer) {
  if (!json_is_object(json) || buffer == NULL) return -1;
  return Buffer_AddUInt8(buffer, SMALL_VERSION) == 0 ? 0 : -1;
}

int Peripheral_RTC_InitializePtr(Peripheral* peripheral, Peripheral_RTC** out) {
  return Peripheral_NewSettings(peripheral, sizeof(Peripheral_RTC), (void**)out);
}
int Peripheral_RTC_Function_Init(Peripheral* peripheral, void** object) {
  return Peripheral_RTC_InitializePtr(peripheral, (Peripheral_RTC**)object);
}
int Peripheral_RTC_Function_Read(void* object, Buffer* buffer) {
  Peripheral_RTC* s = (Peripheral_RTC*)object;
  uint8_t version = 0;
  if (s == NULL || buffer == NULL || Buffer_ReadUInt8(buffer, &version) != 0 || version != SMALL_VERSION) return -1;
  return Buffer_ReadUInt16(buffer, &s->interval) == 0 ? 0 : -1;
}
int Peripheral_RTC_Function_Write(void* object, Buffer* buffer) {
  const Peripheral_RTC* s = (const Peripheral_RTC*)object;
  if (s == NULL || buffer == NULL) return -1;
  return Buffer_AddUInt8(buffer, SMALL_VERSION) == 0 && Buffer_AddUInt16(buffer, s->interval) == 0 ? 0 : -1;
}
int Peripheral_RTC_Function_Work(void* object, uint64_t now) { return WorkNothing(object, now); }
void Peripheral_RTC_Function_Dispose(void** object) { Peripheral_FreeSettings(object); }
json_t* Peripheral_RTC_Function_ToJSON(void* object) {
  const Peripheral_RTC* s = (const Peripheral_RTC*)object;
  return json_pack("{s:I}", "interval", (json_int_t)(s != NULL ? s->interval : 0));
}
int Peripheral_RTC_Function_FromJSON(json_t* json, Buffer* buffer) {
  if (!json_is_object(json) || buffer == NULL) return -1;
  Peripheral_RTC s;
  memset(&s, 0, sizeof s);
  s.interval = (uint16_t)PeripheralJSON_UInt(json, "interval", UINT16_MAX);
  return Peripheral_RTC_Function_Write(&s, buffer);
}

// --- the tables ---------------------------------------------------------------------

#define BY_TYPE(suffix)                                                                                     \
  {NULL,                                                                                                    \
   NULL,                                                                                                    \
   Peripheral_DigitalInput_Function_##suffix,                                                               \
   Peripheral_DigitalOutput_Function_##suffix,                                                              \
   NULL,                                                                                                    \
   Peripheral_AnalogInput_Function_##suffix,                                                                \
   Peripheral_AnalogOutput_Function_##suffix,                                                               \
   NULL,                                                                                                    \
   NULL,                                                                                                    \
   Peripheral_RGB_Function_##suffix,                                                                        \
   Peripheral_RTC_Function_##suffix}

const Peripheral_Function_Init Peripheral_Functions_Init[PERIPHERAL_TYPE_COUNT] = BY_TYPE(Init);
const Peripheral_Function_Read Peripheral_Functions_Read[PERIPHERAL_TYPE_COUNT] = BY_TYPE(Read);
const Peripheral_Function_Write Peripheral_Functions_Write[PERIPHERAL_TYPE_COUNT] = BY_TYPE(Write);
const Peripheral_Function_Work Peripheral_Functions_Work[PERIPHERAL_TYPE_COUNT] = BY_TYPE(Work);
const Peripheral_Function_Dispose Peripheral_Functions_Dispose[PERIPHERAL_TYPE_COUNT] = BY_TYPE(Dispose);
const Peripheral_Function_ToJSON Peripheral_Functions_ToJSON[PERIPHERAL_TYPE_COUNT] = BY_TYPE(ToJSON);
const Peripheral_Function_FromJSON Peripheral_Functions_FromJSON[PERIPHERAL_TYPE_COUNT] = BY_TYPE(FromJSON);
const uint16_t Peripheral_Function_FileSize[PERIPHERAL_TYPE_COUNT] = {0, 0, 34, 34, 0, 64, 31, 0, 0, 1, 3};
