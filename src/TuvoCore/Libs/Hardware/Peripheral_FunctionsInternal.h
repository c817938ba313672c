#pragma once
// Helpers the I/O type settings share; not part of the module's interface.
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Buffer/Buffer.h"
#include "Hardware/Peripheral_Functions.h"

// An integer member clamped into 0..max; missing, not an integer or negative: 0.
uint64_t PeripheralJSON_UInt(json_t* object, const char* key, uint64_t max);
// A number member (integer or real), else def: 0, or -2 when the number lies
// outside the float range (it would be stored as an infinity the JSON form
// cannot show); *out is set only on 0.
int PeripheralJSON_Float(json_t* object, const char* key, float def, float* out);

// Copies at most size - 1 bytes of text into dst (size >= 1), ending on a whole
// character (strWholeChars: also a character an older writer cut at its end is
// dropped); any other byte that is no part of a UTF-8 character becomes '?'.
// The JSON writer refuses a text that is no UTF-8; a record holding one is
// kept, its text shown as near as it can be.
void Peripheral_CopyText(char* dst, size_t size, const char* text, size_t length);
// {"inMin", "inMax", "outMin", "outMax"} and {"value", "threshold", "aggression"}.
json_t* PeripheralJSON_Linear(float inMin, float inMax, float outMin, float outMax);
json_t* PeripheralJSON_Filter(uint32_t value, uint32_t threshold, uint32_t aggression);

// The four scaling floats and the three filter words in their binary order:
// reads 0, -1 when cut short, -3 when a float is not a number (nothing stored
// then); an infinite float reads as the largest float of its sign, which the
// JSON form can show (older writers stored 1e39 that way). Writes 0 or -1.
int Peripheral_ReadScaling(Buffer* buffer, float* scaling);
int Peripheral_ReadFilter(Buffer* buffer, uint32_t* filter);
int Peripheral_WriteScaling(Buffer* buffer, const float* scaling);
int Peripheral_WriteFilter(Buffer* buffer, const uint32_t* filter);
// From the JSON "linear" and "filter" members, with the type's defaults for
// missing scaling members: 0, or -2 when a member lies outside the float range.
int PeripheralJSON_ReadScaling(json_t* json, const float* defaults, float* scaling);
void PeripheralJSON_ReadFilter(json_t* json, uint32_t* filter);

// A zeroed settings object of size bytes whose first member is the back
// reference: 0, -1 no memory, -2 no out pointer. Freeing clears the pointer.
int Peripheral_NewSettings(Peripheral* peripheral, size_t size, void** out);
void Peripheral_FreeSettings(void** object);
