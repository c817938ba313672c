#pragma once
// Sensor curves: a table of raw values (a resistance, a current, a voltage)
// taken at evenly spaced output values (a temperature), read from
// "sensors/<name>.json" in the storage root and kept loaded in a small
// process-wide registry. Analog inputs and logic blocks convert through them.
//
// Curve file: {"start": number, "step": number, "values": [2 to 65535 numbers;
// a non-number reads 0], "measurement": text (default "Ohm"), "name": display
// name for the listing}.
//
// A name is safe when present, not empty, at most 24 characters, without '/'
// or '\\', and neither "." nor ".."; an unsafe name never reaches the file
// system. Curve files are opened without following links.
//
// Registry: up to 32 curves in load order and up to 32 names whose load failed
// (not tried again until a listing, install or delete clears that memory).
// Log tag "SensorCurve".
#include <jansson.h>

#include <cstdint>

#define SENSORCURVE_NAME_MAX 24
#define SENSORCURVE_MEASUREMENT_MAX 11
#define SENSORCURVE_MAX_LOADED 32
#define SENSORCURVE_MAX_FAILED 32
#define SENSORCURVE_MIN_VALUES 2
#define SENSORCURVE_MAX_VALUES 65535
#define SENSORCURVE_FOLDER "sensors"
// A full table of 65535 values as text stays well below this.
#define SENSORCURVE_FILE_MAX (4u << 20)

typedef struct SensorCurve {
  char name[SENSORCURVE_NAME_MAX + 1];
  char measurement[SENSORCURVE_MEASUREMENT_MAX + 1];
  float start;  // output value of values[0]
  float step;   // output step per entry
  uint16_t count;
  float* values;  // owned, count raw values
} SensorCurve;

// The loaded curve of that name, loading it on first use; NULL for an unsafe
// name, a remembered failure, a failed load or a full registry. The record
// stays valid (an install replaces its contents in place) until SensorCurve_Dispose.
SensorCurve* SensorCurve_GetByName(const char* name);
// Raw value to output value: clamped to the table's ends, linear between the
// two entries that enclose x; x itself without a curve or with fewer than 2 entries.
float SensorCurve_Lookup(const SensorCurve* curve, float x);
// [{"name", "display", "measurement"}] of every curve file, in folder order;
// clears the failure memory. A new reference (an empty array when there are none).
json_t* SensorCurve_ListJSON(void);
// Validates and stores a curve file (JSON indented by 2); a loaded curve of
// that name takes the new table at once. 0, -1 unsafe name, -2 not an object,
// -3 not a valid curve, -4 the file cannot be written.
int SensorCurve_Install(const char* name, json_t* json);
// Removes the curve file (a loaded curve stays loaded): 0, -1 unsafe name, -2 removal failed.
int SensorCurve_Delete(const char* name);
// Fills curve from a JSON object: 0, -2 start/step/values missing or of
// another type, or a number past the float range (start, step, a value, or
// the last output start + (count - 1) x step), -3 a value count outside 2 to 65535, -4 no memory. The curve
// owns its values afterwards.
int SensorCurve_Parse(json_t* json, const char* name, SensorCurve* curve);
// Reads and parses the curve file: 0, -1 it cannot be read or is not JSON, else Parse's result.
int SensorCurve_LoadByName(const char* name, SensorCurve* curve);
// 1 safe, 0 not.
int SensorCurve_NameIsSafe(const char* name);
// Frees every loaded curve and empties the registry and the failure memory.
void SensorCurve_Dispose(void);
