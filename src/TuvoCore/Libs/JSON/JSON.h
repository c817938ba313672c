#pragma once
// Slash-path lookups into jansson trees with a default and a status, and the
// recursive object merge.
//
// Status written by the getters (status may be NULL):
//   0  found with an accepted kind: the converted value
//  -1  nothing at the path: the default
//  -2  a value of another kind at the path: the default
// Returned values and texts belong to the tree. Path segments are copied into
// g_StringBuffer, so a path must not live in that buffer.
#include <jansson.h>

#include <cstdint>

// The value at a slash path: "timezone/TZ" is member TZ of object timezone; one
// leading '/' is skipped at every level; a member whose own name holds the
// rest of the path ("a/b") is found before the nested one.
json_t* JSON_getObject(const json_t* root, const char* path);
const char* JSON_getString(const json_t* root, const char* path, const char* def, int* status);
// Integers only, cut to the low 8 / 32 bits, or all 64.
uint8_t JSON_getUInt8(const json_t* root, const char* path, uint8_t def, int* status);
uint32_t JSON_getUInt32(const json_t* root, const char* path, uint32_t def, int* status);
uint64_t JSON_getUInt64(const json_t* root, const char* path, uint64_t def, int* status);
// An integer (low 32 bits), a real truncated toward zero, or a string read with atoi.
int JSON_getInt(const json_t* root, const char* path, int def, int* status);
// A real, an integer, or a string read with atof.
double JSON_getDouble(const json_t* root, const char* path, double def, int* status);
// An integral number (an integer, or a real without a fraction) within
// [lo, hi]. Status -3 (and the default) for any other number: a fraction,
// NaN, an infinity or a value outside the range, which a cast into the
// caller's narrower field would wrap or leave undefined.
int64_t JSON_getIntRange(const json_t* root, const char* path, int64_t lo, int64_t hi, int64_t def, int* status);
// A number (an integer or a real) as a float: 0; -2 (out untouched) for
// anything else; -3 (out untouched) for a number past the float range.
int JSON_NumberToFloat(const json_t* value, float* out);
// true 1, false 0; no other kind.
int JSON_getBool(const json_t* root, const char* path, int def, int* status);
json_t* JSON_getArray(const json_t* root, const char* path, json_t* def, int* status);

// Merges source into destination: members that are objects on both sides are
// merged recursively, every other member of source replaces (arrays included).
// 0, or -1 when either is NULL or not an object.
int JSON_update(json_t* source, json_t* destination);

// Dumps the value (indent 1) and discards the text; logs when that fails.
void JSON_Printf(const json_t* value);
