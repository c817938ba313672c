#pragma once
// Member readers by name over json-parser objects. The member is the first
// entry whose name equals the given name byte for byte.
//   0 found and converted, -1 the object is not an object, -2 no member of
//   that name, -3 a NULL object or a member of a kind the reader does not
//   convert, -4 a text that does not convert completely, -5 (float reader) a
//   number past the float range, which would read as an infinity.
// Each reader has a twin with a trailing underscore that takes an array of
// objects and tries each non-NULL one in turn until one answers 0; it returns
// the last answer, or -1 when none was tried.
//
// json-parser and jansson name the same things (json_type, json_object, ...):
// their headers cannot be included in one source file.
#include <json-parser/json.h>

#include <cstdint>

// Any kind; out cleared first.
int json_extend_getNodeByName(const json_value* object, const char* name, const json_value** out);
// Integer (low 32 bits), double (truncated), or a base-10 text.
int json_extend_getIntValueByName(const json_value* object, const char* name, int* out);
int json_extend_getUIntValueByName(const json_value* object, const char* name, unsigned int* out);
int json_extend_getUInt64ValueByName(const json_value* object, const char* name, uint64_t* out);
// Double, integer, or a text read with strtod.
int json_extend_getDblValueByName(const json_value* object, const char* name, double* out);
int json_extend_getFloatValueByName(const json_value* object, const char* name, float* out);
int json_extend_getLngValueByName(const json_value* object, const char* name, long* out);
int json_extend_getULngValueByName(const json_value* object, const char* name, unsigned long* out);
// Boolean, a number above 0, or the texts "True"/"true" and "False"/"false".
int json_extend_getBoolValueByName(const json_value* object, const char* name, uint8_t* out);
// Out cleared first; the text of a string member.
int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out);
int json_extend_getArrayByName(const json_value* object, const char* name, const json_value** out);

int json_extend_getNodeByName_(const json_value* const* objects, int count, const char* name,
                               const json_value** out);
int json_extend_getIntValueByName_(const json_value* const* objects, int count, const char* name, int* out);
int json_extend_getUIntValueByName_(const json_value* const* objects, int count, const char* name,
                                    unsigned int* out);
int json_extend_getUInt64ValueByName_(const json_value* const* objects, int count, const char* name,
                                      uint64_t* out);
int json_extend_getDblValueByName_(const json_value* const* objects, int count, const char* name, double* out);
int json_extend_getFloatValueByName_(const json_value* const* objects, int count, const char* name, float* out);
int json_extend_getLngValueByName_(const json_value* const* objects, int count, const char* name, long* out);
int json_extend_getULngValueByName_(const json_value* const* objects, int count, const char* name,
                                    unsigned long* out);
int json_extend_getBoolValueByName_(const json_value* const* objects, int count, const char* name, uint8_t* out);
int json_extend_getStringValueByName_(const json_value* const* objects, int count, const char* name,
                                      const char** out);
int json_extend_getArrayByName_(const json_value* const* objects, int count, const char* name,
                                const json_value** out);
