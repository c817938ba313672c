#pragma once
// Helpers over jansson: the merge, a dot-path walk, member readers by name with
// numeric status codes, and small parse, release, load and dump wrappers.
//
// Readers by name (`name` NULL reads `object` itself):
//   0 found and converted, -2 no member of that name, -3 a NULL object or a
//   member of a kind the reader does not convert, -4 a text that does not
//   convert completely, -5 (float reader) a number past the float range,
//   which would read as an infinity. The string reader answers -1 for a value that is not a
//   string (or a NULL object without a name).
// Each reader has a twin with a trailing underscore that takes an array of
// objects and tries each non-NULL one in turn until one answers 0; it returns
// the last answer, or -1 when none was tried.
#include <jansson.h>

#include <cstdint>

extern const char g_jansson_EmptyString[];

// Routes jansson's allocations through WAllocator.
void jansson_UseProgramAllocator(void);
// Frees a text that jansson allocated (json_dumps).
void jansson_FreeText(char* text);

int jansson_update(json_t* source, json_t* destination);
// Dot-separated walk: at an array a segment is an index, at an object the rest
// of the path is first tried as one member name, then the segment up to the dot.
json_t* jansson_getPath(json_t* root, const char* path);

int jansson_extend_getNodeByName(json_t* object, const char* name, json_t** out);
int jansson_extend_getIntValueByName(json_t* object, const char* name, int* out);
int jansson_extend_getUIntValueByName(json_t* object, const char* name, unsigned int* out);
int jansson_extend_getUInt64ValueByName(json_t* object, const char* name, uint64_t* out);
int jansson_extend_getDblValueByName(json_t* object, const char* name, double* out);
int jansson_extend_getFloatValueByName(json_t* object, const char* name, float* out);
int jansson_extend_getLngValueByName(json_t* object, const char* name, long* out);
int jansson_extend_getULngValueByName(json_t* object, const char* name, unsigned long* out);
int jansson_extend_getBoolValueByName(json_t* object, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName(json_t* object, const char* name, const char** out);
// -2 when the named member is missing; 0 otherwise, out set only for an array.
int jansson_extend_getArrayByName(json_t* object, const char* name, json_t** out);

int jansson_extend_getNodeByName_(json_t* const* objects, int count, const char* name, json_t** out);
int jansson_extend_getIntValueByName_(json_t* const* objects, int count, const char* name, int* out);
int jansson_extend_getUIntValueByName_(json_t* const* objects, int count, const char* name, unsigned int* out);
int jansson_extend_getUInt64ValueByName_(json_t* const* objects, int count, const char* name, uint64_t* out);
int jansson_extend_getDblValueByName_(json_t* const* objects, int count, const char* name, double* out);
int jansson_extend_getFloatValueByName_(json_t* const* objects, int count, const char* name, float* out);
int jansson_extend_getLngValueByName_(json_t* const* objects, int count, const char* name, long* out);
int jansson_extend_getULngValueByName_(json_t* const* objects, int count, const char* name, unsigned long* out);
int jansson_extend_getBoolValueByName_(json_t* const* objects, int count, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName_(json_t* const* objects, int count, const char* name, const char** out);
int jansson_extend_getArrayByName_(json_t* const* objects, int count, const char* name, json_t** out);

// 0 the member exists with that kind, -2 it has another kind, -1 it is missing.
int jansson_extend_check(json_t* object, const char* name, json_type kind);

// Parses with no flags: the new value or NULL.
json_t* jansson_parse(const char* text);
// Releases one reference; NULL is ignored.
void jansson_free(json_t* value);
// The named string's text, or g_jansson_EmptyString.
const char* jansson_readString(json_t* object, const char* name);
// The named string's text or NULL.
const char* js_getString(json_t* object, const char* name);
// Dumps (indent 1) and discards.
void jansson_printf(void* ignored, json_t* value);

const char* jansson_loadString(json_t* object, const char* path, const char* def);
int jansson_loadInt(json_t* object, const char* path, int def);
json_t* jansson_loadArray(json_t* object, const char* path, json_t* def);
int jansson_loadBool(json_t* object, const char* path, int def);
unsigned int jansson_loadUInt(json_t* object, const char* path, unsigned int def);
json_t* jansson_loadObject(json_t* object, const char* path, json_t* def);
// def also for a number past the float range.
float jansson_loadFloat(json_t* object, const char* path, float def);

// Whole-file load and dump with the path resolved under the storage root.
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error);
// The same for a store's own file: opened without following a link at its
// name, and only a regular file (NULL for anything else, the text in error).
json_t* jansson_load_file_nolink(const char* path, size_t flags, json_error_t* error);
int jansson_dump_file(const json_t* value, const char* path, size_t flags);
