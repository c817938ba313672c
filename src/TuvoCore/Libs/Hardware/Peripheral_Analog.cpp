// Analog input and output settings: binary forms with their older versions,
// JSON forms and the conversions.
#include <cmath>
#include <cstring>

#include "Hardware/Peripheral_Functions.h"
#include "Hardware/Peripheral_FunctionsInternal.h"
#include "Hardware/SensorCurve.h"

#define ANALOG_INPUT_VERSION 4
#define ANALOG_OUTPUT_VERSION 2
#define CONVERSION_LINEAR 1

static const float kInputScaling[4] = {0.0f, 10.0f, 0.0f, 100.0f};
static const float kOutputScaling[4] = {0.0f, 100.0f, 0.0f, 10.0f};

// Sensor codes of analog input records of versions 2 and 3.
static const char* SensorFromCode(uint8_t code) {
  static const char* const names[] = {"None", "Linear", "PT1000", "PT100", "NTC15k", "NI1000LG"};
  return code < sizeof names / sizeof names[0] ? names[code] : "None";
}

static const char* MeasurementName(uint8_t measurement) {
  switch (measurement) {
    case PERIPHERAL_MEASUREMENT_OHM:
      return "Ohm";
    case PERIPHERAL_MEASUREMENT_MA:
      return "mA";
    default:
      return "Voltage";
  }
}

uint8_t Peripheral_AnalogInput_MeasurementFromName(const char* text) {
  if (text == NULL) return PERIPHERAL_MEASUREMENT_VOLTAGE;
  if (strcmp(text, "Ohm") == 0) return PERIPHERAL_MEASUREMENT_OHM;
  if (strcmp(text, "mA") == 0) return PERIPHERAL_MEASUREMENT_MA;
  return PERIPHERAL_MEASUREMENT_VOLTAGE;
}

// Both analog types carry a unit, the four scaling floats and the three filter
// words under the same names.
template <typename Settings>
static void SetScalingAndFilter(Settings* s, const float* scaling, const uint32_t* filter) {
  s->inMin = scaling[0];
  s->inMax = scaling[1];
  s->outMin = scaling[2];
  s->outMax = scaling[3];
  s->value = filter[0];
  s->threshold = filter[1];
  s->aggression = filter[2];
}

// "unit" (0 to 26, else 0), "linear" (the type's defaults for missing members) and "filter".
// 0, or -2 when a scaling number lies outside the float range.
template <typename Settings>
static int CommonFromJSON(json_t* json, const float* defaults, Settings* s) {
  json_t* unit = json_object_get(json, "unit");
  if (json_is_integer(unit) && json_integer_value(unit) >= 0 && json_integer_value(unit) < PERIPHERAL_UNIT_COUNT)
    s->unit = (uint8_t)json_integer_value(unit);
  float scaling[4];
  uint32_t filter[3];
  if (PeripheralJSON_ReadScaling(json, defaults, scaling) != 0) return -2;
  PeripheralJSON_ReadFilter(json, filter);
  SetScalingAndFilter(s, scaling, filter);
  return 0;
}

// A unit byte past the table is shown as 0 and reads back as 0: read it so.
static uint8_t UnitInTable(uint8_t unit) { return unit < PERIPHERAL_UNIT_COUNT ? unit : 0; }

template <typename Settings>
static int WriteScalingAndFilter(Buffer* buffer, const Settings* s) {
  const float scaling[4] = {s->inMin, s->inMax, s->outMin, s->outMax};
  const uint32_t filter[3] = {s->value, s->threshold, s->aggression};
  return Peripheral_WriteScaling(buffer, scaling) == 0 && Peripheral_WriteFilter(buffer, filter) == 0 ? 0 : -1;
}

// --- analog input ---------------------------------------------------------------

int Peripheral_AnalogInput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogInput** out) {
  return Peripheral_NewSettings(peripheral, sizeof(Peripheral_AnalogInput), (void**)out);
}

int Peripheral_AnalogInput_Function_Init(Peripheral* peripheral, void** object) {
  return Peripheral_AnalogInput_InitializePtr(peripheral, (Peripheral_AnalogInput**)object);
}

// The sensor text of a version 4 record: at most 25 bytes with its NUL. 0, or
// -1 without its NUL. A character split at its end (older writers cut names of
// 24 bytes so) is dropped, a byte of no character shows as '?'; an empty text
// means "None".
static int ReadSensorText(Buffer* buffer, char* sensor) {
  uint8_t bytes[PERIPHERAL_SENSOR_MAX + 1];
  uint32_t n = Buffer_ReadBuffer_Peek(buffer, bytes, sizeof bytes);
  const uint8_t* end = (const uint8_t*)memchr(bytes, 0, n);
  if (end == NULL) return -1;
  size_t length = (size_t)(end - bytes);
  Peripheral_CopyText(sensor, PERIPHERAL_SENSOR_MAX + 1, (const char*)bytes, length);
  if (sensor[0] == 0) strcpy(sensor, "None");
  Buffer_ForwardRead(buffer, (uint32_t)(length + 1));
  return 0;
}

int Peripheral_AnalogInput_Function_Read(void* object, Buffer* buffer) {
  Peripheral_AnalogInput* target = (Peripheral_AnalogInput*)object;
  uint8_t version = 0;
  if (target == NULL || buffer == NULL || Buffer_ReadUInt8(buffer, &version) != 0) return -1;
  if (version < 1 || version > ANALOG_INPUT_VERSION) return -2;
  // Decoded into a copy, so a record cut short changes nothing.
  Peripheral_AnalogInput s = *target;
  strcpy(s.sensor, "None");
  s.unit = 0;
  float scaling[4];
  memcpy(scaling, kInputScaling, sizeof scaling);
  uint32_t filter[3] = {0, 0, 0};

  if (Buffer_ReadUInt8(buffer, &s.measurement) != 0) return -1;
  // A measurement not in the table is shown as "Voltage", which reads back as 0.
  if (s.measurement > PERIPHERAL_MEASUREMENT_MA) s.measurement = PERIPHERAL_MEASUREMENT_VOLTAGE;
  if (version == 2 || version == 3) {
    uint8_t code = 0;
    if (Buffer_ReadUInt8(buffer, &code) != 0) return -1;
    strcpy(s.sensor, SensorFromCode(code));
    if (version == 3 && Buffer_ReadUInt8(buffer, &s.unit) != 0) return -1;
  } else if (version == 4) {
    int rc = ReadSensorText(buffer, s.sensor);
    if (rc != 0) return rc;
    if (Buffer_ReadUInt8(buffer, &s.unit) != 0) return -1;
  }
  s.unit = UnitInTable(s.unit);
  if (version >= 2) {
    int rc = Peripheral_ReadScaling(buffer, scaling);
    if (rc != 0) return rc;
  }
  if (Peripheral_ReadFilter(buffer, filter) != 0) return -1;
  SetScalingAndFilter(&s, scaling, filter);
  *target = s;
  return 0;
}

int Peripheral_AnalogInput_Function_Write(void* object, Buffer* buffer) {
  const Peripheral_AnalogInput* s = (const Peripheral_AnalogInput*)object;
  if (s == NULL || buffer == NULL) return -1;
  char sensor[PERIPHERAL_SENSOR_MAX + 1];
  memcpy(sensor, s->sensor, PERIPHERAL_SENSOR_MAX);
  sensor[PERIPHERAL_SENSOR_MAX] = 0;
  // Fresh settings hold an empty sensor, which means "None": written so, they
  // read back as they show.
  if (sensor[0] == 0) strcpy(sensor, "None");
  if (Buffer_AddUInt8(buffer, ANALOG_INPUT_VERSION) != 0 || Buffer_AddUInt8(buffer, s->measurement) != 0 ||
      Buffer_AddString(buffer, sensor) != 0 || Buffer_AddUInt8(buffer, s->unit) != 0 ||
      WriteScalingAndFilter(buffer, s) != 0)
    return -1;
  return 0;
}

int Peripheral_AnalogInput_Function_Work(void* object, uint64_t now) {
  (void)object;
  (void)now;
  return 0;
}

void Peripheral_AnalogInput_Function_Dispose(void** object) { Peripheral_FreeSettings(object); }

json_t* Peripheral_AnalogInput_Function_ToJSON(void* object) {
  const Peripheral_AnalogInput* s = (const Peripheral_AnalogInput*)object;
  if (s == NULL) return json_object();
  char sensor[PERIPHERAL_SENSOR_MAX + 1];
  memcpy(sensor, s->sensor, PERIPHERAL_SENSOR_MAX);
  sensor[PERIPHERAL_SENSOR_MAX] = 0;
  // Fresh settings hold an empty sensor, which means "None".
  if (sensor[0] == 0) strcpy(sensor, "None");
  return json_pack("{s:s, s:s, s:I, s:o, s:o}", "measurement", MeasurementName(s->measurement), "sensor", sensor,
                   "unit", (json_int_t)s->unit, "linear", PeripheralJSON_Linear(s->inMin, s->inMax, s->outMin, s->outMax),
                   "filter", PeripheralJSON_Filter(s->value, s->threshold, s->aggression));
}

int Peripheral_AnalogInput_Function_FromJSON(json_t* json, Buffer* buffer) {
  if (!json_is_object(json) || buffer == NULL) return -1;
  Peripheral_AnalogInput s;
  memset(&s, 0, sizeof s);
  json_t* sensor = json_object_get(json, "sensor");
  const char* name = json_is_string(sensor) ? json_string_value(sensor) : NULL;
  if (name == NULL || name[0] == 0) name = "None";
  // A longer name is cut to the bytes the record holds, on a whole character.
  Peripheral_CopyText(s.sensor, sizeof s.sensor, name, strlen(name));
  if (strcmp(s.sensor, "None") == 0 || strcmp(s.sensor, "Linear") == 0) {
    json_t* measurement = json_object_get(json, "measurement");
    s.measurement = Peripheral_AnalogInput_MeasurementFromName(json_is_string(measurement) ? json_string_value(measurement) : NULL);
  } else {
    // A curve says what it measures; without one the input reads a resistance.
    const SensorCurve* curve = SensorCurve_GetByName(s.sensor);
    s.measurement = curve != NULL ? Peripheral_AnalogInput_MeasurementFromName(curve->measurement)
                                  : (uint8_t)PERIPHERAL_MEASUREMENT_OHM;
  }
  if (CommonFromJSON(json, kInputScaling, &s) != 0) return -2;
  return Peripheral_AnalogInput_Function_Write(&s, buffer);
}

float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* settings, double raw) {
  if (settings == NULL || settings->sensor[0] == 0 || strcmp(settings->sensor, "None") == 0) return (float)raw;
  if (strcmp(settings->sensor, "Linear") == 0) {
    double inMin = settings->inMin, inMax = settings->inMax, outMin = settings->outMin, outMax = settings->outMax;
    if (inMax == inMin) return (float)outMin;
    return (float)(outMin + (outMax - outMin) * (raw - inMin) / (inMax - inMin));
  }
  const SensorCurve* curve = SensorCurve_GetByName(settings->sensor);
  return curve != NULL ? SensorCurve_Lookup(curve, (float)raw) : (float)raw;
}

// --- analog output --------------------------------------------------------------

int Peripheral_AnalogOutput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogOutput** out) {
  return Peripheral_NewSettings(peripheral, sizeof(Peripheral_AnalogOutput), (void**)out);
}

int Peripheral_AnalogOutput_Function_Init(Peripheral* peripheral, void** object) {
  return Peripheral_AnalogOutput_InitializePtr(peripheral, (Peripheral_AnalogOutput**)object);
}

int Peripheral_AnalogOutput_Function_Read(void* object, Buffer* buffer) {
  Peripheral_AnalogOutput* target = (Peripheral_AnalogOutput*)object;
  uint8_t version = 0;
  if (target == NULL || buffer == NULL || Buffer_ReadUInt8(buffer, &version) != 0) return -1;
  if (version < 1 || version > ANALOG_OUTPUT_VERSION) return -2;
  Peripheral_AnalogOutput s = *target;
  s.conversion = 0;
  s.unit = 0;
  float scaling[4];
  memcpy(scaling, kOutputScaling, sizeof scaling);
  uint32_t filter[3] = {0, 0, 0};
  if (version == 2) {
    if (Buffer_ReadUInt8(buffer, &s.conversion) != 0 || Buffer_ReadUInt8(buffer, &s.unit) != 0) return -1;
    // Anything but "Linear" is shown as "None", which reads back as 0.
    if (s.conversion != CONVERSION_LINEAR) s.conversion = 0;
    s.unit = UnitInTable(s.unit);
    int rc = Peripheral_ReadScaling(buffer, scaling);
    if (rc != 0) return rc;
  }
  if (Peripheral_ReadFilter(buffer, filter) != 0) return -1;
  SetScalingAndFilter(&s, scaling, filter);
  *target = s;
  return 0;
}

int Peripheral_AnalogOutput_Function_Write(void* object, Buffer* buffer) {
  const Peripheral_AnalogOutput* s = (const Peripheral_AnalogOutput*)object;
  if (s == NULL || buffer == NULL) return -1;
  if (Buffer_AddUInt8(buffer, ANALOG_OUTPUT_VERSION) != 0 || Buffer_AddUInt8(buffer, s->conversion) != 0 ||
      Buffer_AddUInt8(buffer, s->unit) != 0 || WriteScalingAndFilter(buffer, s) != 0)
    return -1;
  return 0;
}

int Peripheral_AnalogOutput_Function_Work(void* object, uint64_t now) {
  (void)object;
  (void)now;
  return 0;
}

void Peripheral_AnalogOutput_Function_Dispose(void** object) { Peripheral_FreeSettings(object); }

json_t* Peripheral_AnalogOutput_Function_ToJSON(void* object) {
  const Peripheral_AnalogOutput* s = (const Peripheral_AnalogOutput*)object;
  if (s == NULL) return json_object();
  return json_pack("{s:s, s:I, s:o, s:o}", "conversion", s->conversion == CONVERSION_LINEAR ? "Linear" : "None",
                   "unit", (json_int_t)s->unit, "linear", PeripheralJSON_Linear(s->inMin, s->inMax, s->outMin, s->outMax),
                   "filter", PeripheralJSON_Filter(s->value, s->threshold, s->aggression));
}

int Peripheral_AnalogOutput_Function_FromJSON(json_t* json, Buffer* buffer) {
  if (!json_is_object(json) || buffer == NULL) return -1;
  Peripheral_AnalogOutput s;
  memset(&s, 0, sizeof s);
  json_t* conversion = json_object_get(json, "conversion");
  s.conversion = json_is_string(conversion) && strcmp(json_string_value(conversion), "Linear") == 0 ? CONVERSION_LINEAR : 0;
  if (CommonFromJSON(json, kOutputScaling, &s) != 0) return -2;
  return Peripheral_AnalogOutput_Function_Write(&s, buffer);
}

float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutput* settings, double value) {
  if (settings == NULL || settings->conversion != CONVERSION_LINEAR) return (float)value;
  double inMin = settings->inMin, inMax = settings->inMax, outMin = settings->outMin, outMax = settings->outMax;
  if (inMax == inMin) return (float)outMin;
  double lo = inMin < inMax ? inMin : inMax;
  double hi = inMin < inMax ? inMax : inMin;
  // A value that is no number has no place in the range: it gives outMin.
  double x = std::isnan(value) ? inMin : (value < lo ? lo : (value > hi ? hi : value));
  return (float)(outMin + (x - inMin) * (outMax - outMin) / (inMax - inMin));
}
