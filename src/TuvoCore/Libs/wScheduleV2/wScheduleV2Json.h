#pragma once
// Member access over json-parser values, for the week-schedule files. Internal
// to the module: json-parser's names clash with jansson's, so only the files
// that read schedules include it.
#include <json-parser/json.h>

#include <cstring>

// The member of that name, or NULL (also for a NULL or non-object value).
inline const json_value* wScheduleV2Json_Get(const json_value* object, const char* name) {
  if (object == NULL || object->type != json_object) return NULL;
  for (unsigned i = 0; i < object->u.object.length; i++)
    if (strcmp(object->u.object.values[i].name, name) == 0) return object->u.object.values[i].value;
  return NULL;
}

// The text of a string value, or NULL.
inline const char* wScheduleV2Json_String(const json_value* value) {
  return value != NULL && value->type == json_string ? value->u.string.ptr : NULL;
}

inline unsigned wScheduleV2Json_Length(const json_value* array) {
  return array != NULL && array->type == json_array ? array->u.array.length : 0;
}

inline const json_value* wScheduleV2Json_At(const json_value* array, unsigned index) {
  return index < wScheduleV2Json_Length(array) ? array->u.array.values[index] : NULL;
}
